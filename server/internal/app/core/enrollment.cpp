#include "core/enrollment.h"

#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// Public, and no key. It must never change: replays derive their token again and compare it with a stored digest.
constexpr std::string_view kCredentialLabel = "parlivox/agent-credential/v1:";

constexpr size_t kMinEnrollmentIDLength = 43;
constexpr size_t kMaxEnrollmentIDLength = 128;

}  // namespace

bool validEnrollmentID(std::string_view id) {
  return isURLSafe(id, kMinEnrollmentIDLength, kMaxEnrollmentIDLength);
}

std::string enrolledCredential(std::string_view key, std::string_view suffix) {
  return toHex(hmacSHA256(key, concat(kCredentialLabel, '\0', suffix)));
}

Result<> validateDepartment(const Querier& db, std::string_view org_id, std::string_view department_id) {
  if (department_id.empty()) return {};
  if (hasNUL(department_id) ||
      !TRY(db.exists("SELECT FROM departments WHERE id = $1 AND org_id = $2", department_id, org_id))) {
    return fail(403, "invalid_department", "部门不存在或不属于当前组织");
  }
  return {};
}

}  // namespace parlivox
