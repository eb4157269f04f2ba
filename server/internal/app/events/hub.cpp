#include "events/hub.h"

#include "core/authentication.h"
#include "core/transaction.h"
#include "events/watcher.h"
#include "foundation/batcher.h"
#include "identity/presence.h"

namespace parlivox {
namespace {

// Bounds the time that one batch keeps the lock from every other writer, and the memory of one read.
constexpr size_t kMaxBatch = 500;

// Batches pay off with the number of sockets, so the pause in which jobs gather grows with it. A few sockets are
// served at once.
constexpr Duration kPausePerSocket = 1us;
constexpr Duration kLongestPause = 10ms;

enum class Write { delivery, acknowledgement, presence };

// Holds its subscriber, whose caller the positions point to.
struct Job {
  EventHub::Who who;
  int64_t cursor = 0;
  Write write = Write::presence;

  StreamPosition position() const { return {&who->caller, cursor}; }
};
using Jobs = std::vector<Job>;

// Some jobs of a batch, with their places in it.
struct Selection {
  std::vector<size_t> indexes;
  StreamPositions positions;
};

template <class Predicate>
Selection select(const Jobs& jobs, Write write, Predicate wanted) {
  Selection selection;
  for (size_t index = 0; index < jobs.size(); ++index) {
    if (jobs[index].write != write || !wanted(index)) continue;
    selection.indexes.push_back(index);
    selection.positions.push_back(jobs[index].position());
  }
  return selection;
}

Result<std::vector<bool>> checkCallers(const Querier& db, const Jobs& jobs) {
  std::vector<const Actor*> callers;
  for (const Job& job : jobs) callers.push_back(&job.who->caller);
  return agentLeases(db, callers);
}

Result<std::vector<EventPage>> readPages(const App& app, const Querier& db, const Jobs& jobs) {
  StreamPositions positions;
  for (const Job& job : jobs) positions.push_back(job.position());
  return readEvents(app, db, positions, EventHub::kEventsPerRead);
}

// Whether each write is still called for, which only a delivery may have ceased to be.
Result<std::vector<bool>> stillDue(const App& app, const Querier& db, const Jobs& jobs) {
  const Selection deliveries = select(jobs, Write::delivery, [](size_t) { return true; });
  const std::vector<bool> visible = TRY(stillVisible(app, db, deliveries.positions));
  std::vector<bool> due(jobs.size(), true);
  for (size_t at = 0; at < visible.size(); ++at) due[deliveries.indexes[at]] = visible[at];
  return due;
}

Result<std::vector<Result<bool>>> writeTogether(App& app, const Context& context, const Jobs& jobs) {
  std::vector<bool> written = TRY(stillDue(app, app.db.querier(context), jobs));

  auto tx = TRY(begin(app, context));
  const std::vector<bool> valid = TRY(checkCallers(tx, jobs));
  const auto allowed = [&](size_t index) { return valid[index] && written[index]; };

  recordDelivered(tx, select(jobs, Write::delivery, allowed).positions);

  std::vector<Device> seen;
  for (const StreamPosition& one : select(jobs, Write::presence, allowed).positions)
    seen.push_back(deviceOf(*one.caller));
  recordPresence(tx, seen);

  const Selection acknowledgements = select(jobs, Write::acknowledgement, allowed);
  const auto cursors = TRY(ack(tx, acknowledgements.positions));
  for (size_t at = 0; at < cursors.size(); ++at) written[acknowledgements.indexes[at]] = cursors[at].has_value();
  TRY(tx.commit());

  std::vector<Result<bool>> outcomes;
  for (size_t index = 0; index < jobs.size(); ++index) {
    outcomes.push_back(valid[index] ? Result<bool>(bool(written[index])) : errForbidden());
  }
  return outcomes;
}

}  // namespace

// Each kind of work has a thread of its own, so that a wait for the lock holds up no check and no tick.
class EventHub::State {
 private:
  App& app_;
  std::atomic<bool> stopping_ = false;
  const Context context_ = Context().withCancellation([this] { return stopping_.load(); });
  const pg::PoolQuerier db_ = app_.db.querier(context_);
  const std::function<Duration()> pause_ = [this] {
    return std::min(kPausePerSocket * static_cast<int64_t>(watcher.size()), kLongestPause);
  };

 public:
  explicit State(App& app) : app_(app) {}

  void stop() {
    stopping_ = true;
    checks.stop();
    reads.stop();
    writes.stop();
    if (ticker.joinable()) ticker.join();
  }

  void write(Job job, Done<bool> done) {
    writes.submit(std::move(job), [done = std::move(done)](Result<Result<bool>> outcome) {
      done(outcome ? *std::move(outcome) : Failure(outcome.error()));
    });
  }

  Watcher watcher{app_, context_};
  Batcher<Job, bool> checks{[this](const Jobs& jobs) { return checkCallers(db_, jobs); }, kMaxBatch, pause_};
  Batcher<Job, EventPage> reads{[this](const Jobs& jobs) { return readPages(app_, db_, jobs); }, kMaxBatch, pause_};
  Batcher<Job, Result<bool>> writes{
      [this](const Jobs& jobs) { return writeTogether(app_, context_, jobs); }, kMaxBatch, pause_};
  std::thread ticker{[this] { watcher.run(); }};
};

EventHub::EventHub(App& app) : state_(std::make_unique<State>(app)) {}

EventHub::~EventHub() {
  stop();
}

void EventHub::subscribe(const Who& who) {
  state_->watcher.add(who);
}

void EventHub::unsubscribe(const Who& who) {
  state_->watcher.remove(who);
}

void EventHub::revalidate(const Who& who, Done<bool> done) {
  state_->checks.submit({who}, std::move(done));
}

void EventHub::read(const Who& who, int64_t cursor, Done<EventPage> done) {
  state_->reads.submit({who, cursor}, std::move(done));
}

void EventHub::deliver(const Who& who, int64_t event_id, Done<bool> done) {
  state_->write({who, event_id, Write::delivery}, std::move(done));
}

void EventHub::acknowledge(const Who& who, int64_t cursor, Done<bool> done) {
  state_->write({who, cursor, Write::acknowledgement}, std::move(done));
}

void EventHub::touch(const Who& who, Done<bool> done) {
  state_->write({who, 0, Write::presence}, std::move(done));
}

void EventHub::stop() {
  state_->stop();
}

}  // namespace parlivox
