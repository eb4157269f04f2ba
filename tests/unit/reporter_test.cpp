#include "core/reporter.h"

#include <algorithm>
#include <functional>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "foundation/time.h"

namespace parlivox {
namespace {

// The sweeper's tick and passes run side by side and share the message of a stray exception.
TEST(Reporter, TasksThatShareAMessageKeepTheirOwnFailures) {
  const Result<> succeeded;
  const Result<> failed = fault("Broken", "broken");
  Reporter reporter;
  testing::internal::CaptureStderr();
  for (int tick = 0; tick < 3; ++tick) {
    reporter.report("sweep failed", failed, "history");
    reporter.report("sweep failed", succeeded, "retention");
  }
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::ranges::count(told, '\n'), 1) << told;
  EXPECT_TRUE(told.contains(R"("msg":"sweep failed","error_type":"Broken","task":"history"})")) << told;
}

Failure serverRefused(std::string_view sqlstate) {
  Failure failure = errUnavailable(concat("pg::Error(", sqlstate, ")"), "refused");
  failure.error().code = sqlstate;
  return failure;
}

std::vector<std::string> lines(const std::string& told) {
  std::vector<std::string> found;
  for (const auto line : std::views::split(told, '\n')) {
    if (!line.empty()) found.emplace_back(line.begin(), line.end());
  }
  return found;
}

// The reporter's clock, which a test moves on.
struct TestClock {
  Context::Clock::time_point now = Context::Clock::now();
  Reporter::Clock clock() {
    return [this] { return now; };
  }
  void pass(Duration duration) { now += duration; }
};

// The text of a string attribute of a log line.
std::string attribute(const std::string& line, std::string_view key) {
  const std::string opening = concat("\"", key, "\":\"");
  const size_t start = line.find(opening);
  if (start == std::string::npos) return "";
  const size_t from = start + opening.size();
  return line.substr(from, line.find('"', from) - from);
}

// How long before its line a spell began, as the line's `since` tells it.
double toldLate(const std::string& line) {
  const auto written = Time::parse(attribute(line, "time"));
  const auto since = Time::parse(attribute(line, "since"));
  if (!written || !since) return -1;
  return std::chrono::duration<double>(*written - *since).count();
}

// Requests meet an outage over and over, and the probes may succeed while they still do: the spell is told once each
// way, by its own name, and ends only once a probe that it would have failed succeeds with nobody meeting it meanwhile.
// It lasted until that probe's first success after its last meeting.
TEST(Reporter, AnOutageIsToldOnceWhenItBeginsAndOnceWhenItHasEnded) {
  const Result<> succeeded;
  TestClock time;
  Reporter reporter(11s, time.clock());
  testing::internal::CaptureStderr();
  for (int request = 0; request < 3; ++request) reporter.met(serverRefused("25006").error());
  reporter.met(errUnavailable(pg::kTurnTimeout, "behind others").error());      // no cause of its own
  reporter.met(errUnavailable(pg::kRequestTimeout, "spent its time").error());  // nor this
  time.pass(2s);
  reporter.met(serverRefused("25006").error());
  reporter.probe(Reporter::Probe::statement, succeeded);  // a read tells nothing of writes
  time.pass(500ms);
  reporter.probe(Reporter::Probe::locked_write, succeeded);  // its end, but requests may still meet it
  time.pass(400ms);
  reporter.probe(Reporter::Probe::locked_write, succeeded);
  time.pass(200ms);
  reporter.probe(Reporter::Probe::locked_write, succeeded);
  reporter.probe(Reporter::Probe::locked_write, succeeded);
  const auto told = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(told.size(), 2) << testing::PrintToString(told);
  EXPECT_TRUE(told[0].contains(
      R"x("level":"warn","msg":"database read-only","error_type":"pg::Error(25006)","sqlstate":"25006"})x"))
      << told[0];
  EXPECT_TRUE(told[1].contains(R"x("level":"info","msg":"database writable again","read_only_seconds":2})x"))
      << told[1];
}

// Each condition is told by its own name, and the server's own answer shows it reachable.
TEST(Reporter, EachConditionHasItsOwnLine) {
  const struct {
    Failure failure;
    std::string_view begins;
  } cases[] = {
      {errUnavailable("pg::ConnectionError", "gone"),
          R"x("msg":"database unreachable","error_type":"pg::ConnectionError"})x"},
      {errUnavailable(pg::kPoolTimeout, "busy"),
          R"x("msg":"database connections all in use","error_type":"pg::PoolTimeout","setting":"DATABASE_POOL_TIMEOUT_SECONDS")x"},
      {Failure(pg::ofWritersLock(serverRefused("55P03").error(), /*budget_set_limit=*/false)),
          R"x("msg":"database write lock held too long","error_type":"pg::LockTimeout","sqlstate":"55P03","setting":"DATABASE_LOCK_TIMEOUT_SECONDS"})x"},
      {serverRefused("55P03"),
          R"x("msg":"database row lock held too long","error_type":"pg::Error(55P03)","sqlstate":"55P03"})x"},
      {serverRefused("53100"), R"x("msg":"database disk full")x"},
      {serverRefused("53200"), R"x("msg":"database out of memory")x"},
      {serverRefused("53300"), R"x("msg":"database has no connection slot free")x"},
      {serverRefused("53400"), R"x("msg":"database out of resources")x"},
      {serverRefused("57014"), R"x("msg":"database refusing statements","error_type":"pg::Error(57014)")x"},
      {serverRefused("40P01"), R"x("msg":"database refusing statements","error_type":"pg::Error(40P01)")x"},
  };
  for (const auto& each : cases) {
    TestClock time;
    Reporter reporter(1s, time.clock());
    testing::internal::CaptureStderr();
    for (int meeting = 0; meeting < Reporter::kRefusals; ++meeting) {  // as many as refusals need, over as long
      reporter.met(each.failure.error());
      time.pass(Reporter::kLasting / (Reporter::kRefusals - 1));
    }
    const auto told = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(told.size(), 1) << each.begins;
    EXPECT_TRUE(told[0].contains(each.begins)) << told[0];
  }

  // Connections all in use, while the round trips that hold them go unanswered, are the database's fault.
  TestClock time;
  Reporter reporter(1s, time.clock());
  testing::internal::CaptureStderr();
  reporter.met(errUnavailable(pg::kPoolTimeout, "busy").error());
  reporter.met(errUnavailable("pg::Timeout", "no answer").error());
  reporter.met(errUnavailable(pg::kPoolTimeout, "busy").error());
  time.pass(1100ms);
  reporter.probe(Reporter::Probe::locked_write, Result<>(serverRefused("25006")));
  const auto told = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(told.size(), 3) << testing::PrintToString(told);
  EXPECT_TRUE(told[1].contains(R"x("msg":"database reachable again","unreachable_seconds":1})x")) << told[1];
  EXPECT_TRUE(told[2].contains(R"x("msg":"database read-only")x")) << told[2];
}

// The pool is told only once it has been used up for a round trip's limit, and still is, with the time it began.
TEST(Reporter, ConnectionsAllInUseAreToldOnlyWhileThatLasts) {
  const Result<> succeeded;
  const Failure busy = errUnavailable(pg::kPoolTimeout, "busy");
  TestClock time;
  Reporter reporter(11s, time.clock());
  testing::internal::CaptureStderr();
  reporter.met(busy.error());  // one request that waited too long, while the probes get connections around it
  for (int tick = 0; tick < 20; ++tick) {
    time.pass(1s);
    reporter.probe(Reporter::Probe::statement, succeeded);
  }
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), std::vector<std::string>());

  testing::internal::CaptureStderr();
  for (int tick = 0; tick < 13; ++tick) {  // requests and the probe alike wait in vain
    reporter.met(busy.error());
    reporter.probe(Reporter::Probe::statement, Result<>(busy));
    time.pass(1s);
  }
  reporter.probe(Reporter::Probe::statement, succeeded);  // 13 s after the first
  time.pass(1s);
  reporter.probe(Reporter::Probe::statement, succeeded);
  const auto told = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(told.size(), 2) << testing::PrintToString(told);
  EXPECT_TRUE(told[0].contains(R"x("msg":"database connections all in use")x")) << told[0];
  EXPECT_NEAR(toldLate(told[0]), 11, 0.5) << told[0];
  EXPECT_TRUE(told[1].contains(R"x("msg":"database connections free again","all_in_use_seconds":13})x")) << told[1];
}

// Only a condition that has been told explains connections all in use. A refusal that is no spell (yet) neither hides
// the pool nor loses its start, and one that has ended explains nothing although no probe has said so since.
TEST(Reporter, OnlyAToldConditionExplainsConnectionsAllInUse) {
  const Result<> succeeded;
  const Failure busy = errUnavailable(pg::kPoolTimeout, "busy");
  const struct {
    std::string_view name;
    std::function<void(Reporter&, TestClock&)> before;  // what comes before the pool is used up
    int refused_at;                                     // the tick at which a lone refusal comes, if any
    std::vector<std::string_view> told;                 // the lines before the pool's
  } cases[] = {
      {"a refusal before", [](Reporter& reporter, TestClock&) { reporter.met(serverRefused("40P01").error()); }, -1,
          {}},
      {"a refusal meanwhile", [](Reporter&, TestClock&) {}, 2, {}},
      {"an outage that has ended",
          [&succeeded](Reporter& reporter, TestClock& time) {
            reporter.met(errUnavailable("pg::ConnectionError", "gone").error());
            time.pass(500ms);
            reporter.probe(Reporter::Probe::locked_write, succeeded);  // and then the probe is held up
            time.pass(2s);
          },
          -1, {"database unreachable", "database reachable again"}},
  };
  for (const auto& each : cases) {
    TestClock time;
    Reporter reporter(11s, time.clock());
    testing::internal::CaptureStderr();
    each.before(reporter, time);
    for (int tick = 0; tick < 13; ++tick) {  // requests and the probe alike wait in vain
      reporter.met(busy.error());
      if (tick == each.refused_at) reporter.met(serverRefused("57014").error());
      reporter.probe(Reporter::Probe::statement, Result<>(busy));
      time.pass(1s);
    }
    reporter.probe(Reporter::Probe::statement, succeeded);
    time.pass(1s);
    reporter.probe(Reporter::Probe::statement, succeeded);
    const auto told = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(told.size(), each.told.size() + 2) << each.name << testing::PrintToString(told);
    for (size_t line = 0; line < each.told.size(); ++line) {
      EXPECT_TRUE(told[line].contains(concat("\"msg\":\"", each.told[line], "\""))) << each.name << told[line];
    }
    const std::string& begun = told[each.told.size()];
    EXPECT_TRUE(begun.contains(R"x("msg":"database connections all in use")x")) << each.name << begun;
    EXPECT_NEAR(toldLate(begun), 11, 0.5) << each.name << begun;
    EXPECT_TRUE(told.back().contains(R"x("msg":"database connections free again","all_in_use_seconds":13})x"))
        << each.name << told.back();
  }
}

// A pool timeout that a probe has since shown to be over is never told, whatever is met or probed after the time at
// which a pool still used up would have been.
TEST(Reporter, APoolTimeoutThatHasEndedIsNeverTold) {
  const Result<> succeeded;
  TestClock time;
  Reporter reporter(11s, time.clock());
  testing::internal::CaptureStderr();
  reporter.met(errUnavailable(pg::kPoolTimeout, "busy").error());
  time.pass(500ms);
  reporter.probe(Reporter::Probe::statement, succeeded);
  time.pass(11s);
  reporter.met(errUnavailable(pg::kRequestTimeout, "spent its time").error());  // which shows no condition
  reporter.probe(Reporter::Probe::statement, Result<>(fault("Broken", "broken")));
  time.pass(1s);
  reporter.probe(Reporter::Probe::statement, succeeded);
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), std::vector<std::string>());
}

// A condition that the probe cannot disprove, met every few seconds while the probes succeed in between, is one spell
// until it has gone unmet for longer than its gaps and the quiet period; refusals are one too, once they keep coming.
TEST(Reporter, AConditionMetNowAndThenIsOneSpell) {
  const Result<> succeeded;
  const struct {
    std::string_view sqlstate;
    Duration gap;
    std::string_view begins, ends;
    int told_at;  // the meeting whose line tells it
  } cases[] = {
      {"53100", 4s, "database disk full", R"x("msg":"database disk writable again","disk_full_seconds":12})x", 0},
      {"53200", 4s, "database out of memory", R"x("out_of_memory_seconds":12})x", 0},
      {"57014", 4s, "database refusing statements", R"x("refusing_seconds":12})x", 2},
      {"40P01", 10s, "database refusing statements", R"x("refusing_seconds":30})x", 2},
  };
  for (const auto& each : cases) {
    TestClock time;
    Reporter reporter(11s, time.clock());
    testing::internal::CaptureStderr();
    std::vector<size_t> told_by;  // lines after each meeting
    for (int meeting = 0; meeting < 4; ++meeting) {
      reporter.met(serverRefused(each.sqlstate).error());
      told_by.push_back(lines(testing::internal::GetCapturedStderr()).size());
      testing::internal::CaptureStderr();
      for (auto passed = 0s; passed < each.gap; passed += 1s) {
        time.pass(500ms);
        reporter.probe(Reporter::Probe::locked_write, succeeded);
        time.pass(500ms);
      }
    }
    // The last meeting was a gap ago, and its first probe after it half a second later.
    const Duration quiet = std::max(Reporter::kUnprovenQuiet, std::min(2 * each.gap, Reporter::kLongestQuiet));
    for (auto passed = each.gap; passed < quiet + 2s; passed += 1s) {
      time.pass(1s);
      reporter.probe(Reporter::Probe::locked_write, succeeded);
    }
    const auto ended = lines(testing::internal::GetCapturedStderr());
    std::vector<size_t> expected(4, 0);
    expected[each.told_at] = 1;
    EXPECT_EQ(told_by, expected) << each.sqlstate;
    ASSERT_EQ(ended.size(), 1) << each.sqlstate << testing::PrintToString(ended);
    EXPECT_TRUE(ended[0].contains(each.ends)) << ended[0];
  }
}

// The quiet period grows with the gaps, but only so far: meetings that come ever more rarely are spells of their own.
TEST(Reporter, TheQuietPeriodHasABound) {
  const Result<> succeeded;
  TestClock time;
  Reporter reporter(11s, time.clock());
  testing::internal::CaptureStderr();
  for (const Duration gap : {0s, 14s, 27s, 53s, 105s}) {
    for (auto passed = 0s; passed < gap; passed += 1s) {
      time.pass(500ms);
      reporter.probe(Reporter::Probe::locked_write, succeeded);
      time.pass(500ms);
    }
    reporter.met(serverRefused("53100").error());
  }
  const auto told = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(told.size(), 3) << testing::PrintToString(told);
  EXPECT_TRUE(told[0].contains(R"x("msg":"database disk full")x")) << told[0];
  EXPECT_TRUE(told[1].contains(R"x("msg":"database disk writable again","disk_full_seconds":94})x")) << told[1];
  EXPECT_TRUE(told[2].contains(R"x("msg":"database disk full")x")) << told[2];
}

// One deadlock, one cancelled statement, two some seconds apart or a few at once, end before they are a spell, and
// tell nothing.
TEST(Reporter, RefusalsThatDoNotLastTellNothing) {
  const Result<> succeeded;
  const struct {
    std::vector<std::string_view> sqlstates;
    Duration apart;
  } cases[] = {
      {{"40P01"}, 0s},
      {{"57014"}, 0s},
      {{"40P01", "57014"}, 5s},
      {{"40001", "40P01", "57014"}, 100ms},
  };
  TestClock time;
  Reporter reporter(11s, time.clock());
  testing::internal::CaptureStderr();
  for (const auto& each : cases) {
    for (const std::string_view sqlstate : each.sqlstates) {
      reporter.met(serverRefused(sqlstate).error());
      time.pass(each.apart);
    }
    for (auto passed = 0s; passed < Reporter::kUnprovenQuiet + 1s; passed += 1s) {
      time.pass(1s);
      reporter.probe(Reporter::Probe::locked_write, succeeded);
    }
  }
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), std::vector<std::string>());

  // Nor do refusals further apart than the quiet period, while no probe succeeds to end them.
  testing::internal::CaptureStderr();
  for (const Duration gap : {0s, 100s, 3s}) {
    time.pass(gap);
    reporter.met(serverRefused("40P01").error());
  }
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), std::vector<std::string>());
}

}  // namespace
}  // namespace parlivox
