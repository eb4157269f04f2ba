#include "core/reporter.h"

#include <algorithm>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text.h"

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

// Requests meet an outage over and over, and the probes may succeed while they still do: the spell is told once each
// way, by its own name, and ends only once a probe that it would have failed succeeds with nobody meeting it meanwhile.
TEST(Reporter, AnOutageIsToldOnceWhenItBeginsAndOnceWhenItHasEnded) {
  const Result<> succeeded;
  Reporter reporter;
  testing::internal::CaptureStderr();
  for (int request = 0; request < 3; ++request) reporter.met(serverRefused("25006").error());
  reporter.met(errUnavailable(pg::kTurnTimeout, "behind others").error());      // no cause of its own
  reporter.met(errUnavailable(pg::kRequestTimeout, "spent its time").error());  // nor this
  reporter.probe(Reporter::Probe::statement, succeeded);                        // a read tells nothing of writes
  reporter.probe(Reporter::Probe::locked_write, succeeded);                     // but requests still meet it
  std::this_thread::sleep_for(1100ms);
  reporter.probe(Reporter::Probe::locked_write, succeeded);
  reporter.probe(Reporter::Probe::locked_write, succeeded);
  const auto told = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(told.size(), 2) << testing::PrintToString(told);
  EXPECT_TRUE(told[0].contains(
      R"x("level":"warn","msg":"database read-only","error_type":"pg::Error(25006)","sqlstate":"25006"})x"))
      << told[0];
  EXPECT_TRUE(told[1].contains(R"x("level":"info","msg":"database writable again","read_only_seconds":1})x"))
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
          R"x("msg":"database connections all in use","error_type":"pg::PoolTimeout","setting":"DATABASE_POOL_TIMEOUT_SECONDS"})x"},
      {Failure(pg::ofWritersLock(serverRefused("55P03").error(), /*budget_set_limit=*/false)),
          R"x("msg":"database write lock held too long","error_type":"pg::LockTimeout","sqlstate":"55P03","setting":"DATABASE_LOCK_TIMEOUT_SECONDS"})x"},
      {serverRefused("55P03"),
          R"x("msg":"database row lock held too long","error_type":"pg::Error(55P03)","sqlstate":"55P03"})x"},
      {serverRefused("53100"), R"x("msg":"database disk full")x"},
      {serverRefused("53200"), R"x("msg":"database out of memory")x"},
      {serverRefused("53300"), R"x("msg":"database has no connection slot free")x"},
      {serverRefused("53400"), R"x("msg":"database out of resources")x"},
      {serverRefused("57014"), R"x("msg":"database refusing statements")x"},
      {serverRefused("40P01"), R"x("msg":"database refusing statements")x"},
  };
  for (const auto& each : cases) {
    Reporter reporter(0s);
    testing::internal::CaptureStderr();
    reporter.met(each.failure.error());
    reporter.met(each.failure.error());
    const auto told = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(told.size(), 1) << each.begins;
    EXPECT_TRUE(told[0].contains(each.begins)) << told[0];
  }

  // Connections all in use, while the round trips that hold them go unanswered, are the database's fault.
  Reporter reporter(1s);
  testing::internal::CaptureStderr();
  reporter.met(errUnavailable(pg::kPoolTimeout, "busy").error());
  reporter.met(errUnavailable("pg::Timeout", "no answer").error());
  reporter.met(errUnavailable(pg::kPoolTimeout, "busy").error());
  std::this_thread::sleep_for(1100ms);
  reporter.probe(Reporter::Probe::locked_write, Result<>(serverRefused("25006")));
  const auto told = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(told.size(), 3) << testing::PrintToString(told);
  EXPECT_TRUE(told[1].contains(R"x("msg":"database reachable again")x")) << told[1];
  EXPECT_TRUE(told[2].contains(R"x("msg":"database read-only")x")) << told[2];
}

}  // namespace
}  // namespace parlivox
