/*
 * Lets an agent's host show that an event reaches it, that its model answers, and that the answer
 * comes back. Creating a test emits a prompt with a fresh random line and stores only that line's
 * hash. Completing it requires that the calling device has acknowledged the event, then compares
 * hashes. A test's state is not stored: each read derives it from completed_at and expires_at, so
 * an unanswered test becomes expired without any write.
 */
#include "runtimes/self_tests.h"

#include "core/emit.h"
#include "core/transaction.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

// Counted in code points, while the reply limit below counts bytes: 128 Chinese characters pass
// here, though they take 384 bytes.
constexpr size_t kMaxClientTestIDCharacters = 128;
// The refusal in createSelfTest spells out this number in its text, so change both together.
constexpr int64_t kMaxTestsPerHour = 5;
constexpr size_t kMaxReplyBytes = 4096;

constexpr std::string_view kInstruction =
    "这是Corvany Agent 接入自测。不要调用任何工具。请仅原样回复下面这一行，不添加解释、引号或 Markdown 标记：\n";

// The order of the cases matters: a test completed in time stays passed after its deadline,
// because completed_at is looked at first.
constexpr std::string_view kTestColumns = R"sql(
    id, event_id, created_at, expires_at, completed_at, expected_reply_hash,
    CASE WHEN completed_at IS NOT NULL THEN 'passed' WHEN expires_at <= parlivox_now() THEN 'expired'
         ELSE 'pending' END AS state)sql";

struct AgentSelfTest {
  std::string id;
  int64_t event_id = 0;
  std::string state;
  Time created_at;
  Time expires_at;
  OmitNull<Time> completed_at;
};
BOOST_DESCRIBE_STRUCT(AgentSelfTest, (), (id, event_id, state, created_at, expires_at, completed_at))

struct StoredTest : AgentSelfTest {
  // Kept out of AgentSelfTest, the type that every handler here writes, so that the hash does not
  // go out with an answer.
  std::string expected_reply_hash;
};
BOOST_DESCRIBE_STRUCT(StoredTest, (AgentSelfTest), (expected_reply_hash))

// Both must have been sent as valid UTF-8, which their repair by the reader would hide.
struct TestInput {
  json::SentText client_test_id;
};
BOOST_DESCRIBE_STRUCT(TestInput, (), (client_test_id))

struct ReplyInput {
  json::SentText reply;
};
BOOST_DESCRIBE_STRUCT(ReplyInput, (), (reply))

Failure testExpired() {
  return fail(410, "self_test_expired", "接入自测已超时，请发起新的自测");
}

Result<> selfTestAgent(const Request& request) {
  if (!actor(request).user.isAgent()) return fail(403, "agent_only", "仅数字员工可进行接入自测");
  return {};
}

// The column is spliced into the SQL text, so it must be a constant of the code, never request
// input. Another agent's test is simply not found.
Result<std::optional<StoredTest>> findTest(const Querier& tx, const User& agent, std::string_view column,
    std::string_view value) {
  return tx.optional<StoredTest>(concat("SELECT", kTestColumns,
                                     " FROM agent_self_tests WHERE org_id = $1 AND user_id = $2 AND ", column, " = $3"),
      agent.org_id, agent.id, value);
}

Result<StoredTest> loadTest(const Querier& tx, const Request& request) {
  auto test = TRY(findTest(tx, actor(request).user, "id", request.path("id")));
  if (!test) return fail(404, "self_test_not_found", "接入自测不存在");
  return *std::move(test);
}

// The event must be emitted before the INSERT, whose subquery takes its id; the other way round,
// the row would point to an older event or to none.
Result<StoredTest> challenge(Transaction& tx, const User& agent, std::string_view client_test_id) {
  const std::string id = newID();
  const std::string expected = "CORVANY_SELF_TEST_OK " + newID();
  emit(tx, agent.org_id, kNoConversation, "agent.self_test",
      json::object("test_id", id, "prompt", concat(kInstruction, expected), "expected_reply", expected), {agent.id});
  // Under the global lock, the agent's newest event is the one just written.
  return tx.one<StoredTest>(concat(R"sql(
      INSERT INTO agent_self_tests (id, org_id, user_id, client_test_id, expected_reply_hash, event_id)
      VALUES ($1, $2, $3, $4, $5, (SELECT max(id) FROM events WHERE user_id = $3))
      RETURNING)sql",
                                kTestColumns),
      id, agent.org_id, agent.id, client_test_id, hash(expected));
}

Result<Response> createSelfTest(App& app, Request& request) {
  const User& agent = actor(request).user;
  TRY(selfTestAgent(request));
  const json::SentText sent = TRY(decode<TestInput>(request)).client_test_id;
  const std::string& key = sent.text;
  if (sent.repaired || isBlank(key) || hasNUL(key) || countCodePoints(key) > kMaxClientTestIDCharacters) {
    return fail(400, "invalid_self_test", "自测请求编号必须为1至128个字符");
  }

  auto tx = TRY(begin(app, request.context()));
  // A repeated client_test_id gets its earlier test back, in whatever state, before the hourly
  // limit is looked at. A retry therefore neither counts nor is refused, but a new attempt after
  // an expiry needs a new id.
  if (const auto earlier = TRY(findTest(tx, agent, "client_test_id", key))) {
    return writeJSON<AgentSelfTest>(200, *earlier);
  }
  const auto recent = TRY(tx.one<int64_t>(R"sql(
      SELECT count(*) FROM agent_self_tests
      WHERE org_id = $1 AND user_id = $2 AND created_at > parlivox_now() - interval '1 hour')sql",
      agent.org_id, agent.id));
  // With four tests in the past hour a fifth is created; with five, passed or not, the next is
  // refused.
  if (recent >= kMaxTestsPerHour) {
    return fail(429, "self_test_rate_limited", "每小时最多发起5次新的接入自测，请稍后再试");
  }
  const StoredTest test = TRY(challenge(tx, agent, key));
  TRY(tx.commit());
  return writeJSON<AgentSelfTest>(201, test);
}

Result<Response> getSelfTest(App& app, Request& request) {
  TRY(selfTestAgent(request));
  const auto tx = TRY(begin(app, request.context()));
  return writeJSON<AgentSelfTest>(200, TRY(loadTest(tx, request)));
}

Result<Response> completeSelfTest(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(selfTestAgent(request));
  const auto input = TRY(decode<ReplyInput>(request));
  if (input.reply.repaired || input.reply.text.size() > kMaxReplyBytes) {
    return fail(400, "invalid_self_test_reply", "自测回复格式不正确");
  }

  auto tx = TRY(begin(app, request.context()));
  const StoredTest test = TRY(loadTest(tx, request));
  if (test.state == "expired") return testExpired();
  // The cursor must have reached the event on the very device that calls: for event 57, an
  // ack_cursor of 57 or more passes and 56 does not.
  const bool received = TRY(tx.exists("SELECT FROM devices WHERE user_id = $1 AND device_id = $2 AND ack_cursor >= $3",
      caller.user.id, caller.device_id, test.event_id));
  if (!received) return fail(409, "self_test_not_received", "请先持久保存并确认收到自测事件，再提交宿主回复");
  // Only the hash is stored, so the reply is hashed too. Surrounding whitespace is trimmed first,
  // but added quotes or Markdown make the reply fail.
  if (!constantTimeEqual(hash(trim(input.reply.text)), test.expected_reply_hash)) {
    return fail(422, "self_test_reply_mismatch", "宿主回复与自测要求不匹配");
  }
  // Comes after the comparison, so repeating the right answer succeeds without a write, while a
  // wrong one is refused even for a passed test.
  if (test.state == "passed") return writeJSON<AgentSelfTest>(200, test);

  // The deadline may pass after the test was loaded, so the write checks it once more; getting no
  // row back is answered as expired.
  const auto passed = TRY(tx.optional<StoredTest>(concat(R"sql(
      UPDATE agent_self_tests SET completed_at = parlivox_now()
      WHERE id = $1 AND expires_at > parlivox_now()
      RETURNING)sql",
                                                      kTestColumns),
      test.id));
  if (!passed) return testExpired();
  TRY(tx.commit());
  return writeJSON<AgentSelfTest>(200, *passed);
}

}  // namespace

void registerSelfTests(Router& authenticated) {
  authenticated.add("POST /v1/agent-self-tests", createSelfTest, internal);
  authenticated.add("GET /v1/agent-self-tests/{id}", getSelfTest, internal);
  authenticated.add("POST /v1/agent-self-tests/{id}/complete", completeSelfTest, internal);
}

}  // namespace parlivox
