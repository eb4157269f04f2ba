/*
 * Drives LoginLimiter with times passed in by hand, so the edges of a window are exact and nothing
 * has to wait.
 */
#include "core/login_limiter.h"

#include <gtest/gtest.h>

namespace parlivox {
namespace {

using namespace std::chrono_literals;

const LoginLimiter::Clock::time_point kStart = LoginLimiter::Clock::now();

TEST(LoginLimiter, AWindowIsFixedAndLastsExactlyAMinute) {
  LoginLimiter limiter;
  for (int attempt = 0; attempt < 12; ++attempt) ASSERT_TRUE(limiter.allow("here", "key", kStart + attempt * 1s));
  // Twelve attempts use up the key for every address. The window runs from the first attempt and
  // still holds at 60 s.
  EXPECT_FALSE(limiter.allow("elsewhere", "key", kStart + 60s));
  EXPECT_TRUE(limiter.allow("here", "key", kStart + 60s + 1ns));
}

TEST(LoginLimiter, OneAddressCannotFillTheTable) {
  LoginLimiter limiter;
  int allowed = 0;
  // The keys all differ, so only the limit on the address can refuse, which it does after 120.
  for (int attempt = 0; attempt < 10'100; ++attempt) allowed += limiter.allow("here", std::to_string(attempt), kStart);
  EXPECT_EQ(allowed, 120);
  EXPECT_TRUE(limiter.allow("elsewhere", "key", kStart));
}

}  // namespace
}  // namespace parlivox
