// The units and bounds that receipts, prices and quotas share. Money is counted in millionths of a yuan.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/time.h"

namespace parlivox {

// The largest count or sum of money: every JSON client still reads it exactly.
inline constexpr int64_t kMaxUsageAmount = (int64_t{1} << 53) - 1;

// Hours, since days would stretch and shrink with daylight saving.
inline constexpr Duration kUsageCycle = 168h;

// An absent amount is valid.
bool validUsageAmount(std::optional<int64_t> amount);

// Whether a text can name a provider or a model. Prices are matched to receipts byte for byte.
bool validPriceKey(std::string_view key);

// Selects, from `users`, the agent $1 as a member of organisation $2 may reach it. $3 is true for a platform
// administrator, who reaches every organisation.
inline constexpr std::string_view kReachableEmployee =
    " FROM users WHERE id = $1 AND kind = 'agent' AND deleted_at IS NULL AND (org_id = $2 OR $3) ";

}  // namespace parlivox
