/*
 * Checks the protocol's records by taking one that passes and breaking it in one way at a time, so
 * that a failure points to a single rule. `expectEachChangeFails` does this for validity, for what
 * a host supports, for what a grant covers and for what a connection serves. It first expects the
 * untouched record to pass, since otherwise the refusals would prove nothing. Digests and signed
 * bytes are compared with their length-prefixed text written out, which fixes the order of the
 * members as well as their values.
 */
#include <functional>

#include <gtest/gtest.h>

#include "authorization-protocol/connection.h"
#include "authorization-protocol/form.h"
#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/json.h"

namespace parlivox::authorization {
namespace {

// An ID and a digest differ in length, so tests put one where the other belongs to get a value
// that is well-formed but misplaced.
const std::string kID(32, 'a');
const std::string kDigest(64, 'b');

// Each lambda has a type of its own, so they are held as `std::function`. The parameter below
// wraps this list in `type_identity_t`, which leaves T to be deduced from the record alone and
// lets a braced list of generic lambdas convert.
template <class T>
using Changes = std::initializer_list<std::function<void(T&)>>;

// The record passes the check, and each change alone makes it fail.
template <class T, class Check>
void expectEachChangeFails(const T& good, Check check, std::type_identity_t<Changes<T>> changes) {
  EXPECT_TRUE(std::invoke(check, good));
  for (const auto& change : changes) {
    // A fresh copy each time, or an earlier change could hide that a later one is accepted.
    T changed = good;
    change(changed);
    EXPECT_FALSE(std::invoke(check, changed)) << json::encode(changed);
  }
}

TEST(Operation, IsValidOnlyWhenWellFormedAndKnown) {
  // The display text is exactly 2000 bytes, 9 + 1991, so the single '.' added below goes over the
  // limit. A line feed is allowed in it, but a carriage return or NUL is not.
  const Operation longest{"mail", "mail.read", kID, kDigest, kDigest, "two\nlines" + std::string(1991, '.')};
  expectEachChangeFails(longest, &Operation::valid,
      {
          [](auto& it) { it.adapter = "Mail"; },
          [](auto& it) { it.action = "web.login"; },
          [](auto& it) { it.action = "mail.send"; },
          [](auto& it) { it.resource = kDigest; },
          [](auto& it) { it.resource_version = kID; },
          [](auto& it) { it.constraints_digest = ""; },
          [](auto& it) { it.display += '.'; },
          [](auto& it) { it.display = ""; },
          [](auto& it) { it.display[0] = '\r'; },
          [](auto& it) { it.display[0] = '\0'; },
      });
  // The digest covers all six members in order. The space that begins the last one counts, hence
  // its length of 2.
  EXPECT_EQ((Operation{"a", "b", "c", "d", "e", " f"}.digest()), hash("1:a1:b1:c1:d1:e2: f"));
}

// Passes `valid` and supports the mail, web, file and host adapters. The tests below take one
// thing away from it at a time, so a new requirement must be met here first.
const Capabilities kCapable{
    .protocol_version = 1,
    .platform = "linux",
    .supported_scopes = {"session", "once"},
    .credential_transport = true,
    .protected_storage = "isolated-account",
    .file_operation_enforcement = "protected-service-only",
    .host_approval = true,
    .local_presence_required = true,
};

TEST(Capabilities, DecideWhetherAHostMayPair) {
  // Both scopes are required, and neither a repeated nor an unknown one is accepted. A host that
  // does not require local presence may not pair at all.
  expectEachChangeFails(kCapable, &Capabilities::valid,
      {
          [](auto& it) { it.protocol_version = 2; },
          [](auto& it) { it.platform = "android"; },
          [](auto& it) { it.supported_scopes.pop_back(); },
          [](auto& it) { it.supported_scopes.push_back("once"); },
          [](auto& it) { it.supported_scopes.push_back("ONCE"); },
          [](auto& it) { it.protected_storage = ""; },
          [](auto& it) { it.file_operation_enforcement = ""; },
          [](auto& it) { it.native_auth_types = {"pin"}; },
          [](auto& it) { it.local_presence_required = false; },
      });
}

TEST(Capabilities, GateEachAdapter) {
  const auto supports = [](const char* adapter) {
    // Captures by value, as the returned check outlives the parameter `adapter`.
    return [=](const Capabilities& declared) { return hostSupportsAdapter({.capabilities = declared}, adapter); };
  };
  // The adapters that handle credentials or files need protected storage. Mail and web also need
  // credential transport, and file needs enforcement of file operations.
  const auto unverified = [](Capabilities& it) { it.protected_storage = "unverified"; };
  for (const char* adapter : {"mail", "web"}) {
    expectEachChangeFails(kCapable, supports(adapter), {unverified, [](auto& it) { it.credential_transport = false; }});
  }
  expectEachChangeFails(kCapable, supports("file"),
      {unverified, [](auto& it) { it.file_operation_enforcement = "unavailable"; }});
  expectEachChangeFails(kCapable, supports("host"), {[](auto& it) { it.host_approval = false; }});
  // No `native_auth_types` are declared in `kCapable`, so this adapter is refused without any
  // change.
  EXPECT_FALSE(supports("native")(kCapable));
}

TEST(Grant, MatchesItsOwnPartiesPairingOperationAndScope) {
  const Session session{"session", "org", "agent", "owner", "host", 1, "config"};
  const Request request{.id = "request", .operation_digest = kDigest};
  const auto covers = [&](const Grant& grant) { return grant.matches(session, request); };

  // A persistent grant still covers the request although it came from another session and an
  // earlier request. Changing only its scope to "session" must therefore fail: its session is
  // "elsewhere".
  Grant grant{"grant", "org", "owner", "agent", "host", 1, "config", "elsewhere", "earlier", {}, kDigest, "persistent"};
  expectEachChangeFails(grant, covers,
      {
          [](auto& it) { it.revoked = true; },
          [](auto& it) { it.org_id = "other"; },
          [](auto& it) { it.owner_id = "other"; },
          [](auto& it) { it.agent_id = "other"; },
          [](auto& it) { it.host_id = "other"; },
          [](auto& it) { it.key_version = 2; },
          [](auto& it) { it.config_version = "other"; },
          [](auto& it) { it.operation_digest = "other"; },
          [](auto& it) { it.scope = "session"; },
          [](auto& it) { it.scope = ""; },
      });

  // A session grant needs the same session, but its request may still be the earlier one. That is
  // why changing the scope to "once" fails here.
  grant.scope = "session";
  grant.authorization_session_id = session.id;
  expectEachChangeFails(grant, covers, {[](auto& it) { it.scope = "once"; }});

  // A grant for one use is tied to its request as well, and is spent as soon as `consumed_by`
  // names an invocation.
  grant.scope = "once";
  grant.request_id = request.id;
  expectEachChangeFails(grant, covers, {[](auto& it) { it.consumed_by = "invocation"; }});
}

TEST(Connection, ServesItsProvidersActionsOnItsPresentCredential) {
  // The version of the resource is the hash of the connection's id and credential version, "c" and
  // "12". Raising the version to 13 gives another hash, so an operation approved for the old
  // credential is no longer served.
  const Operation search{"mail", "mail.search", "c", hash("1:c2:12")};
  expectEachChangeFails(Connection{.id = "c", .provider = "imap", .credential_version = 12},
      [&](const Connection& it) { return it.serves(search); },
      {
          [](auto& it) { it.id = "d"; },
          [](auto& it) { it.provider = "dalvo-web"; },
          [](auto& it) { ++it.credential_version; },
      });
}

TEST(SecureForm, IsValidOnlyWhenWellFormed) {
  // Title and target are at their limits of 200 and 500 bytes, so one more 't' in either is
  // refused.
  const SecureForm form{
      .protocol_version = 2,
      .id = kID,
      .key_version = 1,
      .authorization_session_id = kID,
      .authorization_request_id = kID,
      .invocation_id = kID,
      .operation_digest = kDigest,
      .connection_id = kID,
      .credential_version = 1,
      .schema = "otp",
      .schema_digest = hash("3:otp5:value"),
      .title = std::string(200, 't'),
      .target = std::string(500, 't'),
      .purpose = "p",
  };
  expectEachChangeFails(form, &SecureForm::valid,
      {
          [](auto& it) { it.protocol_version = 1; },
          [](auto& it) { it.id = kDigest; },
          [](auto& it) { it.key_version = 0; },
          [](auto& it) { it.credential_version = 0; },
          [](auto& it) { it.operation_digest = kID; },
          [](auto& it) { it.schema = "api_key"; },
          [](auto& it) { it.schema = it.schema_digest = ""; },
          [](auto& it) { it.title += 't'; },
          [](auto& it) { it.target += 't'; },
          [](auto& it) { it.purpose = ""; },
      });
  // The digest covers the actions of a schema as well as its fields: "api_key" has
  // "save_connection" after "value".
  EXPECT_EQ(schemaDigest("api_key"), hash("7:api_key5:value15:save_connection"));
}

TEST(SecureForm, SignsAllItsMembersInOrderButTheSignature) {
  // Filled by position, with a different value in each member, so that one left out or swapped
  // shows in the text. Numbers are written in decimal, and -5 takes two bytes: "2:-5".
  const SecureForm form{
      2, "a", "b", "c", "d", "e", 3, "f", "g", "h", "i", "j", "k", 4, "l", "m", "n", "o", "p", "q", -5, "signature"};
  const std::string_view expected =
      "26:parlivox/credentialform/v21:21:a1:b1:c1:d1:e1:31:f1:g1:h1:i1:j1:k1:41:l1:m1:n1:o1:p1:q2:-5";
  EXPECT_EQ(form.signedBytes(), expected);
  // The context hashes the signed bytes, so a change to any signed member gives another context.
  EXPECT_EQ(form.context(), "parlivox/secureinput/v2:" + hash(expected));
}

TEST(Envelope, IsValidWithinItsSizes) {
  // Base64 of that many bytes, so the sizes below are those after decoding.
  const auto bytes = [](size_t count) { return toBase64(std::string(count, 'x')); };
  EXPECT_TRUE((Envelope{bytes(32), bytes(12), bytes(16400)}.valid()));
  // Seventeen bytes is the shortest ciphertext accepted and 16400 the longest. Its base64 ends in
  // one `=`, which `pop_back` removes, so that case tests missing padding and not a shorter
  // ciphertext.
  expectEachChangeFails(Envelope{bytes(32), bytes(12), bytes(17)}, &Envelope::valid,
      {
          [&](auto& it) { it.public_key = bytes(33); },
          [&](auto& it) { it.nonce = bytes(11); },
          [&](auto& it) { it.ciphertext = bytes(16); },
          [&](auto& it) { it.ciphertext = bytes(16401); },
          [&](auto& it) { it.ciphertext.pop_back(); },
      });
}

}  // namespace
}  // namespace parlivox::authorization
