#include "events/hub.h"

#include "core/authentication.h"
#include "core/transaction.h"
#include "events/watcher.h"
#include "foundation/batcher.h"
#include "identity/presence.h"

namespace parlivox {
namespace {

// Bounds the time that one batch keeps the lock from every other writer. Deliveries are what clients wait for, so the
// other writes come in smaller batches, which a delivery never queues behind for long.
constexpr size_t kMaxBatch = 500;
constexpr size_t kMaxBackgroundBatch = 160;

// Batches pay off with the number of sockets, so the pause in which jobs gather grows with it. A few sockets are
// served at once.
constexpr Duration kPausePerSocket = 1us;
constexpr Duration kLongestPause = 10ms;

// Holds its subscriber, whose caller the positions point to.
struct Job {
  EventHub::Who who;
  int64_t cursor = 0;
};
using Jobs = std::vector<Job>;

// A yes or a no for each job.
using Verdicts = std::vector<bool>;

StreamPositions positionsOf(const Jobs& jobs) {
  StreamPositions positions;
  for (const Job& job : jobs) positions.push_back({&job.who->caller, job.cursor});
  return positions;
}

template <class T>
std::vector<T> chosen(const std::vector<T>& items, const Verdicts& verdicts) {
  std::vector<T> kept;
  for (size_t index = 0; index < items.size(); ++index) {
    if (verdicts[index]) kept.push_back(items[index]);
  }
  return kept;
}

Result<Verdicts> checkCallers(const Querier& db, const Jobs& jobs) {
  std::vector<const Actor*> callers;
  for (const Job& job : jobs) callers.push_back(&job.who->caller);
  return agentLeases(db, callers);
}

// Checks the callers under the lock, and lets `write(tx, valid)` act for those that pass. The others fail alone.
template <class Write>
Result<std::vector<Result<bool>>> writeTogether(App& app, const Context& context, const Jobs& jobs, Write write) {
  auto tx = TRY(begin(app, context));
  const Verdicts valid = TRY(checkCallers(tx, jobs));
  const Verdicts written = TRY(write(tx, valid));
  TRY(tx.commit());

  std::vector<Result<bool>> outcomes;
  size_t next = 0;
  for (const bool passed : valid) outcomes.push_back(passed ? Result<bool>(written[next++]) : errForbidden());
  return outcomes;
}

Result<std::vector<Result<bool>>> deliverTogether(App& app, const Context& context, const Jobs& jobs) {
  const StreamPositions positions = positionsOf(jobs);
  const Verdicts visible = TRY(stillVisible(app, app.db.querier(context), positions));
  return writeTogether(app, context, jobs, [&](Transaction& tx, const Verdicts& valid) -> Result<Verdicts> {
    Verdicts due = chosen(visible, valid);
    recordDelivered(tx, chosen(chosen(positions, valid), due));
    return due;
  });
}

Result<std::vector<Result<bool>>> acknowledgeTogether(App& app, const Context& context, const Jobs& jobs) {
  return writeTogether(app, context, jobs, [&](Transaction& tx, const Verdicts& valid) -> Result<Verdicts> {
    Verdicts accepted;
    for (const auto& cursor : TRY(ack(tx, chosen(positionsOf(jobs), valid)))) accepted.push_back(cursor.has_value());
    return accepted;
  });
}

Result<std::vector<Result<bool>>> touchTogether(App& app, const Context& context, const Jobs& jobs) {
  return writeTogether(app, context, jobs, [&](Transaction& tx, const Verdicts& valid) -> Result<Verdicts> {
    std::vector<Device> seen;
    for (const Job& job : chosen(jobs, valid)) seen.push_back(deviceOf(job.who->caller));
    recordPresence(tx, seen);
    return Verdicts(seen.size(), true);
  });
}

// To a socket it is all one whether its batch failed or only its own part in it.
auto flattened(EventHub::Done<bool> done) {
  return [done = std::move(done)](Result<Result<bool>> outcome) {
    done(outcome ? *std::move(outcome) : Failure(outcome.error()));
  };
}

}  // namespace

// Each kind of work has a thread of its own, so that a wait for the lock holds up no check and no tick.
class EventHub::State {
 private:
  using Writer = Batcher<Job, Result<bool>>;

  App& app_;
  std::atomic<bool> stopping_ = false;
  const Context context_ = Context().withCancellation([this] { return stopping_.load(); });
  const pg::PoolQuerier db_ = app_.db.querier(context_);
  const std::function<Duration()> pause_ = [this] {
    return std::min(kPausePerSocket * static_cast<int64_t>(watcher.size()), kLongestPause);
  };

  Result<std::vector<EventPage>> readPages(const Jobs& jobs) const {
    return readEvents(app_, db_, positionsOf(jobs), kEventsPerRead);
  }

 public:
  explicit State(App& app) : app_(app) {}

  void stop() {
    stopping_ = true;
    checks.stop();
    reads.stop();
    for (Writer* writer : {&deliveries, &acknowledgements, &touches}) writer->stop();
    if (ticker.joinable()) ticker.join();
  }

  Watcher watcher{app_, context_};
  Batcher<Job, bool> checks{[this](const Jobs& jobs) { return checkCallers(db_, jobs); }, kMaxBatch, pause_};
  Batcher<Job, EventPage> reads{[this](const Jobs& jobs) { return readPages(jobs); }, kMaxBatch, pause_};
  Writer deliveries{std::bind_front(deliverTogether, std::ref(app_), context_), kMaxBatch, pause_};
  Writer acknowledgements{std::bind_front(acknowledgeTogether, std::ref(app_), context_), kMaxBackgroundBatch, pause_};
  Writer touches{std::bind_front(touchTogether, std::ref(app_), context_), kMaxBackgroundBatch, pause_};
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

void EventHub::wantTick(const Who& who) {
  state_->watcher.wantTick(who);
}

void EventHub::revalidate(const Who& who, Done<bool> done) {
  state_->checks.submit({who}, std::move(done));
}

void EventHub::read(const Who& who, int64_t cursor, Done<EventPage> done) {
  state_->reads.submit({who, cursor}, std::move(done));
}

void EventHub::deliver(const Who& who, int64_t event_id, Done<bool> done) {
  state_->deliveries.submit({who, event_id}, flattened(std::move(done)));
}

void EventHub::acknowledge(const Who& who, int64_t cursor, Done<bool> done) {
  state_->acknowledgements.submit({who, cursor}, flattened(std::move(done)));
}

void EventHub::touch(const Who& who, Done<bool> done) {
  state_->touches.submit({who}, flattened(std::move(done)));
}

void EventHub::stop() {
  state_->stop();
}

}  // namespace parlivox
