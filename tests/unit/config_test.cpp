/*
 * Checks how withDefaults completes a Config. One test hands it values that must be replaced or
 * tidied, the other values at the edge of what is accepted, which must come back unchanged.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace parlivox {
namespace {

TEST(Config, ValuesThatNoSettingCouldGiveAreGivenTheirDefaults) {
  const Config defaults;
  const Config given = withDefaults({
      .file_root = "",
      .max_upload_bytes = -1,
      .heartbeat = 0s,
      .offline_after = -5s,
      .agent_streak_limit = 0,
      .platform_admin_account_ids = {" a ", "", "\t", "b"},
  });
  EXPECT_EQ(given.file_root, defaults.file_root);
  EXPECT_EQ(given.max_upload_bytes, defaults.max_upload_bytes);
  EXPECT_EQ(given.heartbeat, defaults.heartbeat);
  EXPECT_EQ(given.offline_after, defaults.offline_after);
  EXPECT_EQ(given.agent_streak_limit, defaults.agent_streak_limit);
  // " a " is trimmed to "a", while the empty entry and the lone tab are dropped, so four entries
  // leave two.
  EXPECT_EQ(given.platform_admin_account_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(Config, ValuesInRangeAreKeptAsGiven) {
  // Zero is kept for the storage limit and the retention, though a zero heartbeat or streak limit
  // is replaced in the test above.
  const Config given = withDefaults({
      .file_root = "/srv/blobs",
      .max_upload_bytes = 5,
      .file_storage_limit_bytes = 0,
      .file_retention = 0s,
      .heartbeat = 1s,
      .offline_after = 2s,
      .agent_streak_limit = 1,
      .allowed_origins = {" https://a.example", ""},
  });
  EXPECT_EQ(given.file_root, "/srv/blobs");
  EXPECT_EQ(given.max_upload_bytes, 5);
  EXPECT_EQ(given.file_storage_limit_bytes, 0);  // no limit
  EXPECT_EQ(given.file_retention, 0s);           // retention off
  EXPECT_EQ(given.heartbeat, 1s);
  EXPECT_EQ(given.offline_after, 2s);
  EXPECT_EQ(given.agent_streak_limit, 1);
  EXPECT_EQ(given.allowed_origins, (std::vector<std::string>{" https://a.example", ""}));  // as written
}

}  // namespace
}  // namespace parlivox
