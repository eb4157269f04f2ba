/*
 * Runs an organisation's feedback board: listing and reading posts, creating posts and replies,
 * and changing a post's status. Handlers validate the input before they open a transaction, and
 * look posts up within the caller's organisation. Creation can be repeated: the client's own
 * identifier finds an earlier submission, and a digest of the content tells a retry from a
 * different request. A reply updates its post's counter in the same transaction, which is what
 * lets the list show counts without counting.
 */
#include "feedback/board.h"

#include "core/authentication.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "pg/storable.h"

namespace parlivox {
namespace {

// Characters here are code points, while the cursor limit is in bytes of the encoded text.
constexpr size_t kMaxIDCharacters = 128;
constexpr size_t kMaxTitleCharacters = 200;
constexpr size_t kMaxBodyCharacters = 20'000;
constexpr size_t kMaxSearchCharacters = 500;
constexpr size_t kMaxCursorBytes = 512;
constexpr int64_t kMaxPostsPerPage = 100;

struct FeedbackPost {
  std::string id;
  std::string org_id;
  std::string author_id;
  // Taken from the users table at reading time, so a changed display name shows on old posts too.
  std::string author_name;
  std::string author_kind;
  std::string title;
  std::string body;
  std::string category;
  std::string status;
  Time created_at;
  Time updated_at;
  int64_t reply_count = 0;
};
BOOST_DESCRIBE_STRUCT(FeedbackPost, (),
    (id, org_id, author_id, author_name, author_kind, title, body, category, status, created_at, updated_at,
        reply_count))

struct FeedbackReply {
  std::string id;
  std::string post_id;
  std::string author_id;
  std::string author_name;
  std::string author_kind;
  std::string body;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(FeedbackReply, (), (id, post_id, author_id, author_name, author_kind, body, created_at))

constexpr std::string_view kSelectPosts = R"sql(
    SELECT p.id, p.org_id, p.author_id, author.display_name AS author_name, author.kind AS author_kind,
           p.title, p.body, p.category, p.status, p.created_at, p.updated_at, p.reply_count
    FROM feedback_posts p JOIN users author ON author.id = p.author_id )sql";

// Carries no filter of its own; the caller appends the WHERE clause.
constexpr std::string_view kSelectReplies = R"sql(
    SELECT r.id, r.post_id, r.author_id, author.display_name AS author_name, author.kind AS author_kind,
           r.body, r.created_at
    FROM feedback_replies r JOIN users author ON author.id = r.author_id )sql";

// Stored digests are of this record's encoding, so the order of its members is fixed.
struct PostInput {
  // Part of the digest, like the other members, so changing how any of them is normalised makes
  // retries of stored posts look like conflicts.
  std::string client_post_id;
  std::string title;
  std::string body;
  std::string category;
};
BOOST_DESCRIBE_STRUCT(PostInput, (), (client_post_id, title, body, category))

struct ReplyInput {
  std::string client_reply_id;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(ReplyInput, (), (client_reply_id, body))

struct StatusInput {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StatusInput, (), (status))

// The post or reply that a client identifier has already been used for.
struct Submission {
  std::string id;
  std::string request_hash;
};
BOOST_DESCRIBE_STRUCT(Submission, (), (id, request_hash))

// The creation time and the id of a page's last post.
struct FeedbackCursor {
  Time t;
  std::string i;
};
BOOST_DESCRIBE_STRUCT(FeedbackCursor, (), (t, i))

struct FeedbackPage {
  std::vector<FeedbackPost> items;
  // Set only when at least one more post follows; the client sends it back as `before`.
  OmitEmpty<std::string> next_before;
};
BOOST_DESCRIBE_STRUCT(FeedbackPage, (), (items, next_before))

bool feedbackText(std::string_view text, size_t max_characters) {
  // Length is counted in code points, not bytes: a title of 200 Chinese characters passes although
  // it takes about 600 bytes in UTF-8.
  return storable(text) && !isBlank(text) && countCodePoints(text) <= max_characters;
}

bool validStatus(std::string_view status) {
  return oneOf(status, {"open", "in_progress", "resolved", "closed"});
}

Result<FeedbackPost> findPost(const Querier& db, std::string_view id, const User& reader) {
  // A post of another organisation gives the same 404 as one that does not exist, so the answer
  // does not reveal it.
  auto post =
      TRY(db.optional<FeedbackPost>(concat(kSelectPosts, "WHERE p.id = $1 AND p.org_id = $2"), id, reader.org_id));
  if (!post) return fail(404, "feedback_not_found", "反馈不存在");
  return *std::move(post);
}

Result<int64_t> readLimit(std::string_view text) {
  // An absent limit means the maximum of 100. Values out of range, such as 0 or 101, are refused
  // and not clamped.
  if (text.empty()) return kMaxPostsPerPage;
  const auto limit = parseInteger(text);
  if (!limit || *limit < 1 || *limit > kMaxPostsPerPage) return fail(400, "invalid_limit", "每页反馈数量应为1至100");
  return *limit;
}

std::string encodeCursor(const FeedbackPost& post) {
  // The creation time alone could be shared by several posts, so the id goes along to fix the
  // exact place. `readCursor` reverses this encoding.
  return toBase64(json::encode(FeedbackCursor{.t = post.created_at, .i = post.id}), Base64::url);
}

// Without a cursor, one that lies beyond every post.
Result<FeedbackCursor> readCursor(std::string_view text) {
  if (text.empty()) return FeedbackCursor{.t = *Time::parse("9999-12-31T00:00:00Z")};
  // Text that is too long is not decoded at all; it ends in the same 400 as text that is not valid
  // base64.
  const std::string encoded = text.size() <= kMaxCursorBytes ? fromBase64(text, Base64::url).value_or("") : "";
  auto cursor = json::decodeLenient<FeedbackCursor>(encoded);
  // The cursor comes back from the client, so its members are checked before they reach the query.
  if (!cursor || cursor->t.isZero() || !feedbackText(cursor->i, kMaxIDCharacters)) {
    return fail(400, "invalid_cursor", "反馈分页位置无效");
  }
  return cursor;
}

Result<Response> listFeedback(App& app, Request& request) {
  const std::string& status = request.query("status");
  const std::string& search = request.query("q");
  // An empty status or search means no filter, which the query tests for itself.
  if ((!status.empty() && !validStatus(status)) || !storable(search) ||
      countCodePoints(search) > kMaxSearchCharacters) {
    return fail(400, "invalid_filter", "反馈筛选条件不正确");
  }
  const int64_t limit = TRY(readLimit(request.query("limit")));
  const FeedbackCursor before = TRY(readCursor(request.query("before")));

  const auto db = database(app, request);
  FeedbackPage page;
  // The row comparison uses the same two columns as the sort order, so posts created at the same
  // moment are neither skipped nor repeated between pages. `strpos` looks for the search text
  // literally, so % and _ are no wildcards, and both sides are lowered to ignore case.
  page.items = TRY(db.all<FeedbackPost>(concat(kSelectPosts, R"sql(
      WHERE p.org_id = $1 AND (p.created_at, p.id) < ($2, $3) AND ($4 = '' OR p.status = $4)
        AND ($5 = '' OR strpos(lower(p.title), lower($5)) > 0 OR strpos(lower(p.body), lower($5)) > 0)
      ORDER BY p.created_at DESC, p.id DESC
      LIMIT $6)sql"),
      actor(request).user.org_id, before.t, before.i, status, search, limit + 1));
  // The query asked for one row more than the limit, only to learn whether another page exists.
  // With a limit of 2 and three rows, the third is dropped and the cursor names the second; the
  // next page, strictly before that, starts with the third.
  if (std::ssize(page.items) > limit) {
    page.items.pop_back();
    page.next_before = encodeCursor(page.items.back());
  }
  return writeJSON(200, page);
}

Result<PostInput> readPostInput(const Request& request) {
  auto input = TRY(decode<PostInput>(request));
  // Filled in before the digest is taken, so a retry that spells out "bug" matches a first request
  // that left the category out.
  if (input.category.empty()) input.category = "bug";
  if (!feedbackText(input.client_post_id, kMaxIDCharacters) || !feedbackText(input.title, kMaxTitleCharacters) ||
      !feedbackText(input.body, kMaxBodyCharacters) || !oneOf(input.category, {"bug", "question", "suggestion"})) {
    return fail(400, "invalid_feedback", "反馈需要请求编号、1至200字标题、1至20000字正文和有效分类");
  }
  return input;
}

Result<Response> createFeedback(App& app, Request& request) {
  const User& author = actor(request).user;
  const PostInput input = TRY(readPostInput(request));
  const std::string digest = hash(json::encode(input));

  auto tx = TRY(begin(app, request.context()));
  // The identifier is looked up per organisation and author, so two authors may use the same one
  // without meeting.
  const auto earlier = TRY(tx.optional<Submission>(
      "SELECT id, request_hash FROM feedback_posts WHERE org_id = $1 AND author_id = $2 AND client_post_id = $3",
      author.org_id, author.id, input.client_post_id));
  if (earlier) {
    // The same identifier with the same content returns the stored post with 200, where the first
    // request got 201. With a changed title, say, the digests differ and the request is refused.
    if (earlier->request_hash != digest) return fail(409, "idempotency_conflict", "反馈请求编号已用于不同内容");
    return writeJSON(200, TRY(findPost(tx, earlier->id, author)));
  }

  const std::string id = newID();
  tx.defer(R"sql(
      INSERT INTO feedback_posts (id, org_id, author_id, client_post_id, request_hash, title, body, category)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8))sql",
      id, author.org_id, author.id, input.client_post_id, digest, input.title, input.body, input.category);
  // Read back because the INSERT names neither the status nor the times nor the reply count, which
  // the table supplies. It also finds the author's name.
  const FeedbackPost post = TRY(findPost(tx, id, author));
  TRY(tx.commit());
  return writeJSON(201, post);
}

// Reads from one snapshot, so that the post's count matches its replies without the global lock.
Result<Response> getFeedback(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(app.db.begin(request.context()));
  // PostgreSQL accepts an isolation level only before the first query of a transaction, so this
  // must stay ahead of the lease check. Under the default level each statement would see its own
  // snapshot, and a reply committed in between could appear without being counted.
  tx.defer("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  TRY(agentLease(tx, caller));
  const FeedbackPost post = TRY(findPost(tx, request.path("id"), caller.user));
  const auto replies = TRY(tx.all<FeedbackReply>(
      concat(kSelectReplies, "WHERE r.post_id = $1 AND r.org_id = $2 ORDER BY r.created_at, r.id"), post.id,
      post.org_id));
  TRY(tx.commit());
  return writeJSON(200, json::object("post", post, "replies", replies));
}

Result<FeedbackReply> readReply(const Querier& db, std::string_view id) {
  // There is no organisation filter here, so pass only an id that was found or inserted for the
  // caller's own organisation.
  return db.one<FeedbackReply>(concat(kSelectReplies, "WHERE r.id = $1"), id);
}

Result<Response> replyFeedback(App& app, Request& request) {
  const User& author = actor(request).user;
  const auto input = TRY(decode<ReplyInput>(request));
  if (!feedbackText(input.client_reply_id, kMaxIDCharacters) || !feedbackText(input.body, kMaxBodyCharacters)) {
    return fail(400, "invalid_feedback_reply", "回复需要请求编号和1至20000字正文");
  }
  // Stored digests depend on these two names.
  const std::string digest = hash(json::object("PostID", request.path("id"), "Body", input.body).text);

  auto tx = TRY(begin(app, request.context()));
  // Looked up before the retry check, so the post must be in the author's organisation even when
  // the reply already exists.
  const FeedbackPost post = TRY(findPost(tx, request.path("id"), author));
  const auto earlier = TRY(tx.optional<Submission>(
      "SELECT id, request_hash FROM feedback_replies WHERE org_id = $1 AND author_id = $2 AND client_reply_id = $3",
      author.org_id, author.id, input.client_reply_id));
  if (earlier) {
    // The digest covers the post's id as well as the body, so reusing an identifier for the same
    // words under another post is a conflict.
    if (earlier->request_hash != digest) return fail(409, "idempotency_conflict", "回复请求编号已用于不同内容或帖子");
    return writeJSON(200, TRY(readReply(tx, earlier->id)));
  }

  const std::string id = newID();
  tx.defer(R"sql(
      INSERT INTO feedback_replies (id, post_id, org_id, author_id, client_reply_id, request_hash, body)
      VALUES ($1, $2, $3, $4, $5, $6, $7))sql",
      id, post.id, author.org_id, author.id, input.client_reply_id, digest, input.body);
  // Commits together with the reply, so the count cannot drift from the rows. A retry has returned
  // before this point and is not counted twice.
  tx.defer("UPDATE feedback_posts SET reply_count = reply_count + 1, updated_at = parlivox_now() WHERE id = $1",
      post.id);
  const FeedbackReply reply = TRY(readReply(tx, id));
  TRY(tx.commit());
  return writeJSON(201, reply);
}

Result<Response> updateFeedback(App& app, Request& request) {
  const User& caller = actor(request).user;
  const auto input = TRY(decode<StatusInput>(request));
  if (!validStatus(input.status)) {
    return fail(400, "invalid_feedback_status", "请选择待处理、处理中、已解决或已关闭状态");
  }

  auto tx = TRY(begin(app, request.context()));
  // The lookup comes before the role check, so a caller who is no administrator gets 404 for an
  // unknown post and 403 for a known one.
  FeedbackPost post = TRY(findPost(tx, request.path("id"), caller));
  // `begin` has just confirmed the caller's role against the database.
  if (!caller.isHumanAdmin()) return fail(403, "feedback_admin_required", "仅组织的人类管理员可更新处理状态");
  // Setting the status that a post already has writes nothing and leaves `updated_at` alone. After
  // a real change the post is read again, so the answer carries the new time.
  if (post.status != input.status) {
    tx.defer("UPDATE feedback_posts SET status = $2, updated_at = parlivox_now() WHERE id = $1", post.id, input.status);
    post = TRY(findPost(tx, post.id, caller));
    TRY(tx.commit());
  }
  return writeJSON(200, post);
}

}  // namespace

// The handlers take the caller from the request without checking that there is one, so the router
// given here must have authenticated it.
void registerFeedback(Router& authenticated) {
  authenticated.add("GET /v1/feedback", listFeedback, internal);
  authenticated.add("POST /v1/feedback", createFeedback, internal);
  authenticated.add("GET /v1/feedback/{id}", getFeedback, internal);
  authenticated.add("PATCH /v1/feedback/{id}", updateFeedback, internal);
  authenticated.add("POST /v1/feedback/{id}/replies", replyFeedback, internal);
}

}  // namespace parlivox
