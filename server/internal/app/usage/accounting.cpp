/*
 * Checks the amounts and price keys of usage accounting.
 */
#include "usage/accounting.h"

#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr size_t kMaxPriceKeyBytes = 256;

}  // namespace

bool validUsageAmount(std::optional<int64_t> amount) {
  return !amount || (*amount >= 0 && *amount <= kMaxUsageAmount);
}

bool validPriceKey(std::string_view key) {
  // Text that trimming would change is refused, so a stray space cannot make a second key.
  return clean(key, kMaxPriceKeyBytes) && trim(key) == key && key.find_first_of("\r\n\t") == std::string_view::npos;
}

}  // namespace parlivox
