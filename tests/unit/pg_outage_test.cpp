#include <gtest/gtest.h>

#include "foundation/text.h"
#include "pg/connection.h"
#include "pg/outage.h"

namespace parlivox::pg {
namespace {

// The text of a refused connection, as libpq words it in its verbose form, before and after the server's own words.
TEST(StartupState, IsReadFromTheServersRefusalAndFromNothingElse) {
  const struct {
    std::string_view message;
    std::string_view state;
  } cases[] = {
      {R"(connection to server on socket "/run/pg/.s.PGSQL.5432" failed: FATAL:  53300: sorry, too many clients already)",
          "53300"},
      // A translated severity, and the lines that follow.
      {"connection to server at \"db\" (10.0.0.5), port 5432 failed: 致命错误:  57P03: 数据库系统正在启动\n"
       "LOCATION:  ProcessStartupPacket, backend_startup.c:312",
          "57P03"},
      // Two hosts tried in turn: the first refusal counts.
      {"connection to server at \"a\" failed: FATAL:  53300: too many\nconnection to server at \"b\" failed: FATAL:  "
       "28P01: password authentication failed",
          "53300"},
      // No server spoke.
      {R"(connection to server on socket "/tmp/.s.PGSQL.5432" failed: No such file or directory)", ""},
      {"could not translate host name \"db\" to address: Name or service not known", ""},
      // Look-alikes: a terse form without the state, lower case, too short, and a path that holds the pattern's start.
      {"connection to server failed: FATAL:  sorry, too many clients already", ""},
      {"connection to server failed: FATAL:  53a00: odd", ""},
      {"connection to server failed: FATAL:  5330: short", ""},
      {R"(connection to server on socket "/tmp/x:  12345" failed: timeout expired)", ""},
      {"FATAL:  53300", ""},
      {"", ""},
  };
  for (const auto& each : cases) EXPECT_EQ(startupState(each.message), each.state) << each.message;
}

Failure refusedWith(std::string_view sqlstate) {
  Failure failure = errUnavailable(concat("pg::Error(", sqlstate, ")"), "refused");
  failure.error().code = sqlstate;
  return failure;
}

// A lock_timeout is the writers' lock held too long only where it ended the writer's turn; where the request's
// budget set it, and everywhere else, it is not.
TEST(Outage, OfALockNotGrantedNamesWhatEndedTheWait) {
  const Error lock = refusedWith("55P03").error();
  EXPECT_EQ(outageOf(ofWritersLock(lock, /*budget_set_limit=*/false)), Outage::lock_held);
  EXPECT_EQ(outageOf(ofWritersLock(lock, /*budget_set_limit=*/true)), std::nullopt);
  EXPECT_EQ(ofWritersLock(lock, /*budget_set_limit=*/true).type, kRequestTimeout);
  EXPECT_EQ(outageOf(lock), Outage::row_lock_held);

  // Any other failure of the lock's statement is what it was.
  const Error gone = errUnavailable("pg::ConnectionError", "gone").error();
  EXPECT_EQ(ofWritersLock(gone, /*budget_set_limit=*/true).type, "pg::ConnectionError");
  EXPECT_EQ(outageOf(ofWritersLock(refusedWith("57P01").error(), false)), Outage::unreachable);
}

}  // namespace
}  // namespace parlivox::pg
