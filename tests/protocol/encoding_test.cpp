/*
 * Pins down, byte for byte, what the authorization protocol signs and how a signature is checked.
 * Texts are joined with their lengths, a request body is first brought to its canonical JSON, and
 * the result is what `signedBytes` returns for hashing or verifying. Expected values are mostly
 * written out in full, because a change of a single byte would give another hash and make
 * signatures fail.
 */
#include "authorization-protocol/encoding.h"

#include <gtest/gtest.h>

#include "foundation/crypto.h"
#include "foundation/encoding.h"

namespace parlivox::authorization {
namespace {

using namespace std::string_view_literals;

TEST(Fields, PrefixEachTextWithItsLengthInBytes) {
  EXPECT_EQ(fields({"ab", "", "xyz"}), "2:ab0:3:xyz");
  // Bytes count, not characters: the two Chinese ones take three each, and with the colon, the NUL
  // and "ab" that makes 10. The `sv` keeps the text from ending at the NUL.
  EXPECT_EQ(fields({"授权:\0ab"sv}), "10:授权:\0ab"sv);
  EXPECT_EQ(fields({}), "");
}

TEST(Patterns, MatchTheWholeText) {
  const std::string id(32, 'a');
  EXPECT_TRUE(matchesIDPattern(id));
  EXPECT_TRUE(matchesDigestPattern(id + id));
  EXPECT_FALSE(matchesDigestPattern(id));
  // One slip each: too short, too long, a trailing line break, a capital, and a letter beyond f.
  for (const auto& text : {id.substr(1), id + "a", id + "\n", id.substr(1) + "A", id.substr(1) + "g"}) {
    EXPECT_FALSE(matchesIDPattern(text)) << text;
  }
}

TEST(Canonical, HasOneSpellingForEachValue) {
  // Keys sort by their bytes, so "Z" comes before "z" and "é" last, and the later of two equal
  // keys wins even if one is spelled with an escape. Numbers keep their spelling. A lone surrogate
  // or a stray byte becomes U+FFFD, and text after the first value is ignored.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"( { "b": 2, "a": "x<y" } )", R"({"a":"x\u003cy","b":2})"},
      {R"({"a":1,"\u0061":{"z":[1, 2],"y":null}})", R"({"a":{"y":null,"z":[1,2]}})"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {"[1.0, 1e3, -0, 12345678901234567890123]", "[1.0,1e3,-0,12345678901234567890123]"},
      {R"("\u0008\u000C\n\r\t\u001F\/\u007f>&\u2028\u2029")",
          "\"\\b\\f\\n\\r\\t\\u001f/\x7f\\u003e\\u0026\\u2028\\u2029\""},
      {"\"\\ud83d\\ude00 \\ud83d \xff\"", "\"\U0001F600 \uFFFD \uFFFD\""},
      {"{} stray words", "{}"},
      {"null", "null"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(canonical(body).value_or("failed"), expected);
}

TEST(Canonical, RefusesWhatIsNotJSON) {
  for (const char* body : {"", " ", "{", R"({"a":})", "[1,]", "nul"}) {
    const auto result = canonical(body);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().message, "invalid authorization protocol");
  }
}

TEST(SignedBytes, GiveThePublishedCheckValue) {
  // An empty body counts as "{}" here, though `canonical` alone refuses it.
  for (const char* body : {"{}", "", " { } "}) {
    const auto bytes = signedBytes({"o", "a", "h", 1, "POST", "/v1/mail-jobs/claim", body});
    EXPECT_EQ(hash(bytes.value()), "6e8228a245bc0ba02480b02c2721ae4979c332e0cc34e01046372c0ce6107e84");
  }
  EXPECT_FALSE(signedBytes({.body = "{"}));
}

// The second test vector of RFC 8032, whose message is the letter r.
TEST(Verify, AcceptsOnlyTheSignedMessageInStandardPaddedBase64) {
  const std::string key = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
  const std::string signature =
      "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
  EXPECT_TRUE(verify(key, signature, "r"));
  // Line breaks within or after the base64 are skipped.
  EXPECT_TRUE(verify(key + "\r\n", signature.substr(0, 10) + "\n" + signature.substr(10), "r"));

  const std::string key_bytes = fromBase64(key).value();
  EXPECT_FALSE(verify(key, signature, "s"));
  EXPECT_FALSE(verify(key.substr(0, key.size() - 1), signature, "r"));
  // The key contains a `+`, which the URL alphabet writes as `-`.
  EXPECT_FALSE(verify(toBase64(key_bytes, Base64::url) + "=", signature, "r"));
  // Well-formed base64 of a wrong length is refused as well: a key of 33 or 31 bytes, then a
  // signature of 65.
  EXPECT_FALSE(verify(toBase64(key_bytes + "x"), signature, "r"));
  EXPECT_FALSE(verify(toBase64(key_bytes.substr(1)), signature, "r"));
  EXPECT_FALSE(verify(key, toBase64(fromBase64(signature).value() + "x"), "r"));
  EXPECT_FALSE(verify(key, "", "r"));
}

}  // namespace
}  // namespace parlivox::authorization
