// Measures the server against its targets. Run it with scripts/bench.

#include <atomic>
#include <future>
#include <random>
#include <set>

#include <fmt/core.h>

#include "bench/reference.h"
#include "bench/swarm.h"
#include "foundation/text.h"

namespace parlivox::bench {
namespace {

constexpr int kClients = 16;
constexpr int kManyClients = 64;
constexpr auto kRunTime = 10s;
constexpr int kSockets = 10'000;
// measureIdle counts on a ping to each socket within this time and two seconds more.
constexpr auto kHeartbeat = 30s;
// Taken of the rate at 16 clients: if that is 2,000 sends a second, the sockets are loaded with
// 800.
constexpr double kShareOfSendRate = 0.4;
constexpr int kQueuedWriters = 200;
constexpr int kPageSize = 50;

// What is kept of a send's answer. The id gives the receipts path, and both values are ones that
// the replay on pgbench has to vary.
struct Sent {
  std::string id;
  std::string client_message_id;
};
BOOST_DESCRIBE_STRUCT(Sent, (), (id, client_message_id))

class Report {
 public:
  // The row goes to stderr at once, to be followed during a long run, and is kept for the table
  // that print() writes to stdout at the end. A row marked SHORT does not stop the run or change
  // the exit status.
  void add(std::string_view work, std::string_view measured, std::string_view reference, std::string_view target,
      bool met) {
    const std::string row =
        fmt::format("| {} | {} | {} | {} | {} |\n", work, measured, reference, target, met ? "met" : "SHORT");
    fmt::print(stderr, "  {}", row);
    rows_ += row;
  }

  void print() const { fmt::print("\n| Work | Measured | Reference | Target | |\n|---|---|---|---|---|\n{}", rows_); }

 private:
  std::string rows_;
};

void progress(std::string_view what) {
  fmt::print(stderr, "{}...\n", what);
}

// repeatFor passes the client's index, which serves as the group here, so clients that send at
// once do so in different groups.
void sendText(Client& client, int group) {
  client.send(group);
}

void readPage(Client& client, int group) {
  const std::string page =
      client.get(leaderOf(group), fmt::format("{}?backwards=1&limit={}", messagesPath(group), kPageSize));
  // More messages beyond this page mean that it held its full 50. Without the check, a short
  // history would pass for fast reading.
  require(page.contains(R"("has_more":true)"), "a page of history was not full");
}

// Sends to the groups in turn until each has two pages: for 16 groups that is 16 * 2 * 50 = 1,600
// sends, 100 to each. The second page is what lets readPage find more beyond the first.
void fillHistory(const World& world, int groups) {
  Client client(world.server().port());
  for (int count = 0; count < groups * 2 * kPageSize; ++count) client.send(count % groups);
}

void readSelf(Client& client, int index) {
  client.get(index, "/v1/me");
}

struct Load {
  double rate;  // requests a second
  double p50;   // milliseconds
  double p99;
};

// Settling first keeps the upkeep left by earlier writes out of the timed stretch. Dividing
// kRunTime by 1s gives the plain number 10, so 25,000 finished calls count as 2,500 a second.
Load loadOf(World& world, int clients, const std::function<void(Client&, int)>& step) {
  world.settle();
  const std::vector<double> times = repeatFor(kRunTime, world.server().port(), clients, step);
  return {static_cast<double>(times.size()) / (kRunTime / 1s), percentile(times, 0.5), percentile(times, 0.99)};
}

std::string described(const Load& load) {
  return fmt::format("{:.0f}/s, p50 {:.1f} ms, p99 {:.1f} ms", load.rate, load.p50, load.p99);
}

// The target is a share of the reference: against 1,000 a second, a target of 1.5 is met from
// 1,500 on.
void compareRates(Report& report, std::string_view work, const Load& load, std::string_view reference_name,
    double reference, double target) {
  report.add(work, fmt::format("{}; {:.2f} of it", described(load), load.rate / reference),
      fmt::format("{} {:.0f}/s", reference_name, reference), fmt::format("{} or more", target),
      load.rate >= target * reference);
}

void reportModels(Report& report, const Models& models) {
  const auto row = [&](std::string_view work, double rate) {
    // The models are there to be compared with and have no target, so their rows are met by
    // definition.
    report.add(work, fmt::format("{:.0f}/s", rate), "pgbench, 16 clients", "", true);
  };
  row("Model: the global lock and one insert", models.floor);
  row("Model: a text send to ten members, in 11 round trips", models.send_in_steps);
  row("Model: the same in one round trip", models.send_at_once);
}

// The processor time that the server and the database spend on each call of a stretch of work.
class Cost {
 public:
  // The count starts here, so a Cost is made after settle() and right before the work, and asked
  // for its result as soon as the work ends.
  explicit Cost(const World& world) : world_(world), start_(used()) {}

  std::string per(double calls) const {
    const auto [server, database] = used();
    // Processor seconds over calls, in millionths: 2 seconds over 10,000 calls are 200 µs.
    return fmt::format("server {:.0f} µs, database {:.0f} µs", (server - start_.first) / calls * 1e6,
        (database - start_.second) / calls * 1e6);
  }

  std::string databasePer(double calls) const {
    return fmt::format("database {:.0f} µs", (used().second - start_.second) / calls * 1e6);
  }

 private:
  std::pair<double, double> used() const {
    // cpuSeconds takes in direct children, so the postmaster's figure includes the backends that
    // serve the connections.
    return {cpuSeconds(world_.server().pid()), cpuSeconds(world_.setup().postmaster)};
  }

  // Must stay declared before start_, whose initial value comes from used(), which reads this
  // reference.
  const World& world_;
  const std::pair<double, double> start_;
};

// Gives the rate of sends.
double measureSends(World& world, Report& report) {
  const Models models = modelRates(world, kClients, kRunTime);
  reportModels(report, models);

  const Load sends = loadOf(world, kClients, sendText);
  const double reference_sends = referenceRate(world, kClients, kRunTime, [](Client& client, int group) {
    const auto sent = must(json::decodeLenient<Sent>(client.send(group)));
    // Both ids are new with each message, so they are handed over as values that the replay must
    // not repeat.
    return std::vector{sent.id, sent.client_message_id};
  });
  compareRates(report, "Text sends to groups of ten, 16 clients", sends, "the one-round-trip model",
      models.send_at_once, 1.5);
  compareRates(report, "The same", sends, "pgbench of the server's statements", reference_sends, 0.9);
  const Load many_sends = loadOf(world, kManyClients, sendText);
  report.add("The same, 64 clients", described(many_sends), fmt::format("{:.0f}/s at 16", sends.rate),
      "more than at 16", many_sends.rate > sends.rate);

  compareRates(report, "`GET /v1/me`, 16 clients", loadOf(world, kClients, readSelf), "the lock-and-insert model",
      models.floor, 2);
  return sends.rate;
}

// With the processor time of a page beside each rate, which a busy machine changes less than the rates.
void measurePages(World& world, Report& report) {
  const auto pages_with = [&](int clients) {
    progress(fmt::format("History pages, {} clients", clients));
    world.settle();
    const Cost cost(world);
    // With more clients than groups, several read each group's history.
    const auto step = [](Client& client, int index) { readPage(client, index % kClients); };
    // Here this is the number of calls in the whole run. per() needs it so, and the division by
    // the run's ten seconds comes after.
    const double rate = static_cast<double>(repeatFor(kRunTime, world.server().port(), clients, step).size());
    return std::pair(rate / (kRunTime / 1s), cost.per(rate));
  };
  const auto [pages, cost] = pages_with(kClients);
  const Cost reference_cost(world);
  const double reference = referenceRate(world, kClients, kRunTime, [](Client& client, int group) {
    readPage(client, group);
    // Reading leaves nothing that must differ, so the replay repeats the recorded values as they
    // are.
    return std::vector<std::string>();
  });
  report.add("History pages of 50, 16 clients",
      fmt::format("{:.0f}/s, {:.2f} of it; {}", pages, pages / reference, cost),
      fmt::format("pgbench {:.0f}/s; {}", reference, reference_cost.databasePer(reference * (kRunTime / 1s))),
      "0.6 or more", pages >= 0.6 * reference);

  const auto [more_pages, more_cost] = pages_with(kManyClients);
  report.add("History pages of 50, 64 clients",
      fmt::format("{:.0f}/s, {:.2f} of 16 clients; {}", more_pages, more_pages / pages, more_cost),
      fmt::format("{:.0f}/s with 16", pages), "1.0 or more", more_pages >= pages);
}

// Gives the rate of sends, which the sockets' load takes a share of.
double measureThroughput(const Setup& setup, Report& report) {
  progress("Sends, the caller's own record and history pages, beside pgbench");
  World world(setup, "throughput", kSockets / kGroupSize);
  fillHistory(world, kClients);
  const double sends = measureSends(world, report);
  measurePages(world, report);
  return sends;
}

void measureIdle(const World& world, const Swarm& swarm, Report& report) {
  progress("Idle sockets, through one round of pings");
  const auto used = [&] { return std::pair(cpuSeconds(world.server().pid()), cpuSeconds(world.setup().postmaster)); };
  // 32 seconds, so that a full heartbeat fits in with some room. The cores are processor seconds
  // over this window: 8 seconds used would be 0.25.
  const auto window = kHeartbeat + 2s;
  const auto before = used();
  std::this_thread::sleep_for(window);
  const auto after = used();
  const double server = (after.first - before.first) / (window / 1s);
  const double database = (after.second - before.second) / (window / 1s);

  const Swarm::Tally tally = swarm.tally();
  // A low figure means nothing if the sockets were dead, so it counts only with at least one ping
  // for each socket on average, none ended and no faults.
  const bool sound = tally.pings >= kSockets && tally.endings.empty() && tally.faults == 0;
  report.add("10,000 idle sockets: cores",
      fmt::format("{:.2f} (server {:.2f}, database {:.2f})", server + database, server, database),
      fmt::format("{} pings, {} sockets lost", tally.pings, tally.endings.size()), "under 0.5",
      sound && server + database < 0.5);
  const double memory = residentMegabytes(world.server().pid());
  report.add("10,000 idle sockets: server memory", fmt::format("{:.0f} MB", memory), "", "under 200 MB", memory < 200);
}

// Each message is timed from when it was due, so a server that falls behind gains nothing by it.
int64_t sendAtRate(const World& world, double rate, Duration duration) {
  const Clock::time_point start = Clock::now();
  std::atomic<int64_t> count = 0;
  repeatFor(duration, world.server().port(), kClients, [&](Client& client, int index) {
    // Each client has its own thread, and so its own generator, seeded alike in each run. The 1 is
    // added because this engine treats a seed of 0 as 1, which would give the first two clients
    // the same groups.
    thread_local std::minstd_rand random(static_cast<unsigned>(index) + 1);
    // The clients share one counter, so the schedule is common to them: at 800 sends a second,
    // number 400 is due half a second after the start, whichever client draws it. A client that is
    // late finds the time past and sends at once.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(1s / rate * static_cast<double>(count++));
    std::this_thread::sleep_until(due);
    client.send(static_cast<int>(random() % (kSockets / kGroupSize)), stampedText(due));
  });
  // A number is drawn only for a message that is then sent, and a failed send throws, so this is
  // the exact number of messages sent.
  return count;
}

// The one socket beyond the ten thousand has no messages, and is there to be logged out.
void measureBusy(const World& world, const Swarm& swarm, double rate, Report& report) {
  progress("The same sockets under load");
  constexpr auto kLoadTime = 30s;  // takes in a round of pings
  constexpr auto kLastDeliveries = 3s;
  auto logout = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(kLoadTime / 2);
    // Groups hold consecutive members, so those that sendAtRate writes to end at member kSockets -
    // 1. This member is the first of the extra group, and its logout takes no receipts away from
    // the expected number.
    Client(world.server().port()).post(kSockets, "/v1/auth/logout");
    return Clock::now();
  });
  // Each member of a group is to receive the message, its sender included: 800 a second for 30
  // seconds make 24,000 messages and, in groups of ten, 240,000 receipts.
  const int64_t expected = sendAtRate(world, rate, kLoadTime) * kGroupSize;
  std::this_thread::sleep_for(kLastDeliveries);

  const Swarm::Tally tally = swarm.tally();
  const int64_t missing = expected - std::ssize(tally.delays);
  const double p99 = percentile(tally.delays, 0.99);
  report.add(fmt::format("10,000 acknowledging sockets, {:.0f} sends/s: send to receipt", rate),
      fmt::format("p50 {:.0f} ms, p99 {:.0f} ms", percentile(tally.delays, 0.5), p99),
      fmt::format("{} events, {} missing, {} wrong", expected, missing, tally.faults), "p99 450 ms or less",
      p99 <= 450 && missing == 0 && tally.faults == 0);

  // With exactly one ending, it is taken for that of the logged-out socket; with none or several,
  // the row falls short. The delay runs from the moment the logout was answered, so it can be
  // below zero if the socket closed before that.
  const bool ended_alone = tally.endings.size() == 1;
  const double delay = ended_alone ? milliseconds(tally.endings[0] - logout.get()) : 0;
  report.add("A logout ends its socket meanwhile", ended_alone ? fmt::format("{:.0f} ms", delay) : "no",
      fmt::format("{} sockets ended", tally.endings.size()), "600 ms or less", ended_alone && delay <= 600);
}

void measureSockets(const Setup& setup, double send_rate, Report& report) {
  progress("Opening 10,000 sockets");
  // One group more than the sockets fill, for the member who is logged out.
  const World world(setup, "sockets", kSockets / kGroupSize + 1);
  const Swarm swarm(world.server().port(), kSockets + 1);
  // Idle comes first, since it requires that no socket has ended, and the busy part ends one on
  // purpose.
  measureIdle(world, swarm, report);
  measureBusy(world, swarm, kShareOfSendRate * send_rate, report);
}

// The time that the database spends on the statements of a server that has nothing to do but tick, once a second.
double tickMilliseconds(World& world) {
  const auto active = [&] {
    return must(world.db().one<double>("SELECT active_time FROM pg_stat_database WHERE datname = current_database()"));
  };
  // A connection reports its earlier work only once it has run another query, and then up to ten seconds late.
  active();
  std::this_thread::sleep_for(kRunTime + 2s);
  const double before = active();
  std::this_thread::sleep_for(kRunTime);
  // PostgreSQL gives active_time in milliseconds. A rise of 25 over the ten seconds is 2.5 ms for
  // each of the ten ticks.
  return (active() - before) / (kRunTime / 1s);
}

using Timings = std::vector<std::pair<std::string_view, double>>;

Timings timeSingleRequests(World& world) {
  const uint16_t port = world.server().port();
  const auto median = [&](const std::function<void(Client&, int)>& step) {
    // A single client has index 0, so the steps that take a group use group 0, the one that
    // measureGrowth fills.
    return percentile(repeatFor(3s, port, 1, step), 0.5);
  };
  const auto sent = must(json::decodeLenient<Sent>(Client(port).send(0)));
  const std::string receipts = concat(messagesPath(0), "/", sent.id, "/receipts");
  // The entries of a braced list are evaluated in order. Sending stays last, so that its messages
  // do not lengthen the history while the reads are timed.
  return {
      {"History page", median(readPage)},
      {"Event poll", median([](Client& client, int) { client.get(0, "/v1/events?limit=50"); })},
      {"Receipts", median([&](Client& client, int) { client.get(0, receipts); })},
      {"Send", median(sendText)},
  };
}

void measureGrowth(const Setup& setup, Report& report) {
  const auto time_with = [&](const std::string& name, int64_t messages) {
    progress(fmt::format("Single requests with {} stored messages", messages));
    World world(setup, name, kSockets / kGroupSize);
    // The two pages that fillHistory sends next make up the rest: 900 and 100 for the small world,
    // 999,900 and 100 for the large.
    world.addBacklog(messages - 2 * kPageSize);
    fillHistory(world, 1);
    world.settle();
    // Taken before the requests, while the server has only its ticks to run.
    const double tick = tickMilliseconds(world);
    Timings timings = timeSingleRequests(world);
    timings.emplace_back("Idle sweeper tick", tick);
    return timings;
  };
  const Timings small = time_with("small", 1000);
  const Timings large = time_with("large", 1'000'000);
  for (size_t index = 0; index < small.size(); ++index) {
    // Both lists come from the same function in the same order, so equal positions are the same
    // kind of work. From 2 ms to 2.5 ms is a ratio of 1.25, within the target.
    const auto& [work, time] = large[index];
    const double ratio = time / small[index].second;
    report.add(concat(work, " with 1,000,000 messages"), fmt::format("{:.2f} ms, {:.2f} times it", time, ratio),
        fmt::format("{:.2f} ms with 1,000", small[index].second), "1.5 or less", ratio <= 1.5);
  }
}

void measureContention(const Setup& setup, Report& report) {
  progress("Readers beside 200 writers");
  World world(setup, "contention", kSockets / kGroupSize);
  fillHistory(world, 1);
  world.settle();
  const auto start = [&](int clients, const std::function<void(Client&, int)>& step) {
    // A thread for each load lets the three overlap; each then opens its own connections.
    return std::async(std::launch::async, repeatFor, kRunTime, world.server().port(), clients, step);
  };
  auto writes = start(kQueuedWriters, sendText);
  auto checks = start(1, [](Client& client, int) { client.get(0, "/healthz"); });
  auto pages = start(1, readPage);

  const std::string reference = fmt::format("a writer waits {:.0f} ms", percentile(writes.get(), 0.5));
  // Futures cannot be copied into the list, so it holds pointers to them.
  for (auto [work, times] : {std::pair("`/healthz`", &checks), std::pair("History page", &pages)}) {
    const double p99 = percentile(times->get(), 0.99);
    report.add(concat(work, " beside 200 writers"), fmt::format("p99 {:.1f} ms", p99), reference, "50 ms or less",
        p99 <= 50);
  }
}

void run(const Setup& setup, const std::set<std::string>& chosen) {
  const auto wanted = [&](const char* name) { return chosen.empty() || chosen.contains(name); };
  Report report;
  // The sockets' load is a share of the measured send rate, so asking for "sockets" alone runs the
  // throughput part too, and its rows are reported.
  if (wanted("throughput") || wanted("sockets")) {
    const double send_rate = measureThroughput(setup, report);
    if (wanted("sockets")) measureSockets(setup, send_rate, report);
  }
  if (wanted("contention")) measureContention(setup, report);
  if (wanted("growth")) measureGrowth(setup, report);
  report.print();
}

}  // namespace
}  // namespace parlivox::bench

int main(int count, char** values) {
  const std::vector<std::string> arguments(values + 1, values + count);
  // The first five arguments fill Setup in order, the last of them as a number. Those after them
  // choose the measurements, and none means all of them.
  constexpr int kSetupArguments = 5;
  try {
    parlivox::bench::require(arguments.size() >= kSetupArguments, "run this through scripts/bench");
    parlivox::bench::run({arguments[0], arguments[1], arguments[2], arguments[3], std::stoi(arguments[4])},
        {arguments.begin() + kSetupArguments, arguments.end()});
  } catch (const std::exception& failure) {
    // An exception skips the final table, but the rows finished before it have already gone to
    // stderr.
    fmt::print(stderr, "bench: {}\n", failure.what());
    return EXIT_FAILURE;
  }
}
