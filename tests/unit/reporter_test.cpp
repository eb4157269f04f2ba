#include "core/reporter.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace parlivox
