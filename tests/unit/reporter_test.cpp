#include "core/reporter.h"

#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parlivox {
namespace {

const Result<> kSucceeded;
const Result<> kFailed = fault("Broken", "broken");

// The lines that the reports write to the log.
template <class Reports>
std::vector<std::string> told(Reports reports) {
  Reporter reporter;
  testing::internal::CaptureStderr();
  reports(reporter);
  const std::string written = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (const auto line : std::views::split(written, '\n')) {
    if (!line.empty()) lines.emplace_back(line.begin(), line.end());
  }
  return lines;
}

TEST(Reporter, TasksThatShareAMessageKeepTheirOwnFailures) {
  const auto lines = told([](Reporter& reporter) {
    for (int tick = 0; tick < 3; ++tick) {
      reporter.report("sweep failed", kFailed, "history");
      reporter.report("sweep failed", kSucceeded, "retention");
    }
  });
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with(R"("msg":"sweep failed","error_type":"Broken","task":"history"})")) << lines[0];
}

TEST(Reporter, AFailureIsToldAgainOnceItsTaskHasSucceeded) {
  const auto lines = told([](Reporter& reporter) {
    for (const Result<>* outcome : {&kFailed, &kFailed, &kSucceeded, &kFailed}) {
      reporter.report("activity sweep failed", *outcome);
    }
  });
  EXPECT_EQ(lines.size(), 2U);
}

}  // namespace
}  // namespace parlivox
