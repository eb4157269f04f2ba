/*
 * Pins down the JSON codec: decoding into described structs, encoding, normalizing and indenting.
 * The structs combine the field wrappers, so round trips show what is left out, reset or kept.
 * Further tests cover malformed input, nesting depth, broken UTF-8 and the layout of numbers. Most
 * compare exact output text, so a change in spacing, key order or escaping shows up here.
 */
#include "foundation/json.h"

#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "foundation/text.h"

namespace parlivox {
namespace {

struct Inner {
  // A default other than zero lets the tests tell a field that was reset from one that was merely
  // zeroed.
  int32_t count = 7;
  std::string name;
};
// Boost.Describe knows only the members listed here, so a new field has to be added to the list as
// well.
BOOST_DESCRIBE_STRUCT(Inner, (), (count, name))

struct Outer {
  std::string text;
  Inner inner;
  // Left out when null, but a 0 is written.
  OmitNull<int64_t> optional;
  // Left out when empty, and false counts as empty, as does a list without elements.
  OmitEmpty<bool> flag;
  OmitEmpty<std::vector<std::string>> list;
  OmitEmpty<json::Raw> raw;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (text, inner, optional, flag, list, raw))

struct Patch {
  Nullable<int> value;
};
BOOST_DESCRIBE_STRUCT(Patch, (), (value))

using Cases = std::vector<std::pair<std::string, std::string>>;

std::string normalized(std::string_view text, json::Numbers numbers) {
  json::Reader in(text);
  // normalize reads a single value, so anything after it has to be ruled out separately.
  const auto result = json::normalize(in, numbers);
  return result && in.atEnd() ? *result : "invalid";
}

TEST(Json, RecordsSurviveARoundTrip) {
  // A null puts a field back to its default, even after an earlier value. A repeated object
  // replaces the first instead of merging with it: count was 1, yet comes out as 7. Raw JSON keeps
  // its key order and the digits of its numbers, but loses its spaces and has < escaped.
  const Cases cases{
      {"null", R"({"text":"","inner":{"count":7,"name":""}})"},
      {R"({"inner":{"count":null},"optional":0,"flag":false,"list":[]})",
          R"({"text":"","inner":{"count":7,"name":""},"optional":0})"},
      {R"({"text":"a","text":null,"inner":{"count":1},"inner":{"name":"b"}})",
          R"({"text":"","inner":{"count":7,"name":"b"}})"},
      {R"({"raw": {"z": 1.50, "a": [ 12345678901234567890123, "< \" \u0041" ]}, "flag": true})",
          R"({"text":"","inner":{"count":7,"name":""},"flag":true,)"
          R"("raw":{"z":1.50,"a":[12345678901234567890123,"\u003c \" \u0041"]}})"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(json::encode(json::decode<Outer>(input).value()), output);
}

TEST(Json, RefusesWhatDoesNotFit) {
  // Names are matched by case, and integers take neither a fraction nor an exponent, even where
  // the value is whole. 2147483648 is one more than an int32_t holds. Raw values are checked as
  // well, though they are not decoded further.
  for (const char* input : {"", "[]", R"({"other":1})", R"({"inner":{"other":1}})", R"({"Text":""})", R"({"text":1})",
           R"({"optional":1.0})", R"({"optional":1e3})", R"({"optional":9223372036854775808})",
           R"({"inner":{"count":2147483648}})", R"({"optional":01})", R"({"text":"a",})", R"({"raw":[1,]})",
           R"({"raw":-})", R"({"raw":tru})", "{\"text\":\"\n\"}", R"({"text":"\x"})", R"({"text":"\u12"})"}) {
    const auto decoded = json::decode<Outer>(input);
    ASSERT_FALSE(decoded) << input;
    EXPECT_FALSE(json::isTrailingData(decoded.error())) << input;
  }
  EXPECT_TRUE(json::isTrailingData(json::decode<Outer>("{} {}").error()));
  EXPECT_TRUE(json::decodeLenient<Outer>(R"({"inner":{"other":[1]}} )"));
  // Unknown members may be skipped, but what is skipped must still be well formed; here a bracket
  // is closed by a brace.
  EXPECT_FALSE(json::decodeLenient<Outer>(R"({"other":[1}})"));
}

TEST(Json, TellsAbsentFromNullFromZero) {
  EXPECT_FALSE(json::decode<Patch>("{}")->value.present);
  const Patch null = json::decode<Patch>(R"({"value":null})").value();
  // Null sets present without a value, so an update can clear a field, while an absent one leaves
  // present false.
  EXPECT_TRUE(null.value.present && !null.value.value);
  EXPECT_EQ(json::decode<Patch>(R"({"value":0})")->value.value, 0);
}

TEST(Json, BoundsDepth) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::decode<json::Raw>(nested(json::kMaxDepth)));
  EXPECT_FALSE(json::decode<json::Raw>(nested(json::kMaxDepth + 1)));
  // Half a million levels could exhaust the stack of a recursive reader, so the depth has to be
  // checked on the way down.
  EXPECT_EQ(normalized(nested(500'000), json::Numbers::literal), "invalid");
}

TEST(Json, NormalizesKeysAndStrings) {
  // Keys are sorted and the last of two equal keys wins, so A is 1e3. A lone half of a surrogate
  // pair becomes one U+FFFD, and so does each byte of a broken sequence: \xe4\xb8 gives two,
  // \xed\xa0\x80 three.
  const Cases cases{
      {R"({"é":1,"z":{"b":1.0,"a":-0},"A":1,"A":1e3})", R"({"A":1e3,"z":{"a":-0,"b":1.0},"é":1})"},
      {R"("\u0041\/\b\u001f<>&\u2028\u007f")", "\"A/\\b\\u001f\\u003c\\u003e\\u0026\\u2028\x7f\""},
      {R"("\ud83d\ude00 \ud83d\u0041 \ude00")", "\"😀 \uFFFDA \uFFFD\""},
      {"\"\xff\xe4\xb8 \xed\xa0\x80\"", "\"\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\""},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(normalized(input, json::Numbers::literal), output);
}

// Plain runs are copied several bytes at a time, so every byte is tried at every place in such a run.
TEST(Json, EscapesEachByteWhereverItStands) {
  const auto written = [](std::string_view text) {
    json::Writer out;
    out.string(text);
    const std::string quoted = std::move(out).take();
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz";
  for (int byte = 0; byte < 256; ++byte) {
    const std::string alone(1, static_cast<char>(byte));
    // Places 0 to 17 reach beyond a block of 16 bytes, and at least 9 plain letters still follow
    // the byte.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before = plain.substr(0, at);
      const std::string after = plain.substr(at);
      // The byte written alone serves as the model, so this checks that its place makes no
      // difference, not which escape is right.
      ASSERT_EQ(written(before + alone + after), before + written(alone) + after) << byte << " at " << at;
    }
  }
}

// The database refuses such JSON, so raw values hold what the reader makes of their strings.
TEST(Json, RawValuesReplaceWhatNoUTF8CanHold) {
  const Cases cases{
      {R"({ "a" : "\u00e9\ud83d\ude00" })", R"({ "a" : "\u00e9\ud83d\ude00" })"},
      {R"({"a": "x\ud800y", "b": 1.50})", "{\"a\":\"x\uFFFDy\",\"b\":1.50}"},
      {R"({"\udc00": ["\ud83d\u0041", "\ud83d\ude00"]})", "{\"\uFFFD\":[\"\uFFFD\\u0041\",\"\\ud83d\\ude00\"]}"},
      {"[\"\xff\xe4\xb8\", \"\\udbff\\udfff\\ud800\"]", "[\"\uFFFD\uFFFD\uFFFD\",\"\\udbff\\udfff\uFFFD\"]"},
  };
  for (const auto& [input, output] : cases) {
    const json::Raw raw = json::decode<json::Raw>(input).value();
    EXPECT_EQ(raw.text, output) << input;
    EXPECT_TRUE(validUTF8(raw.text)) << input;
    // Normalizing makes the same replacements, so repairing the text first must not alter the
    // result.
    EXPECT_EQ(normalized(raw.text, json::Numbers::literal), normalized(input, json::Numbers::literal)) << input;
  }
}

TEST(Json, TellsARepairedTextFromOneSentAsItReads) {
  // A U+FFFD that the sender wrote is no repair, although the decoded text could look the same.
  // \xc0\xaf is an overlong form of a slash, which UTF-8 forbids.
  const std::pair<std::string_view, bool> cases[] = {
      {R"("plain \ufffd as sent")", false},
      {R"("\ud83d\ude00")", false},
      {"\"\xff\"", true},
      {"\"\xc0\xaf\"", true},
      {R"("\ud800")", true},
      {R"("a\ude00b")", true},
  };
  for (const auto& [input, repaired] : cases) {
    const auto read = json::decode<json::SentText>(input);
    ASSERT_TRUE(read) << input;
    EXPECT_EQ(read->repaired, repaired) << input;
  }
}

TEST(Json, LaysDoublesOutAsECMAScriptDoes) {
  // Exponents begin at 1e21 and at 1e-7; between them the digits are written out. Negative zero
  // loses its sign, and a number too small for a double becomes 0, while one too large is refused.
  const Cases cases{{"600000", "600000"}, {"50.0", "50"}, {"1e20", "100000000000000000000"}, {"1e21", "1e+21"},
      {"1e-6", "0.000001"}, {"1.5e-7", "1.5e-7"}, {"-12.50", "-12.5"}, {"1e-999", "0"}, {"1e999", "invalid"},
      {"-0", "0"}, {"-0.0", "0"}, {"-0e0", "0"}, {"-1e-999", "0"}, {"-5e-324", "-5e-324"}, {"1E2", "100"},
      {"0.1e1", "1"}, {"1e-7", "1e-7"}, {"0.0000012340", "0.000001234"},
      {"123456789012345678901", "123456789012345680000"}, {"1.7976931348623157e308", "1.7976931348623157e+308"}};
  for (const auto& [input, output] : cases) EXPECT_EQ(normalized(input, json::Numbers::doubles), output);
  // Here a number too large for a double keeps its spelling instead of failing the whole text.
  EXPECT_EQ(normalized("[1e999, -0, 1.50, -1E400]", json::Numbers::doubles_else_literal), "[1e999,0,1.5,-1E400]");

  // The fixed seed makes a failure repeatable. Random bit patterns reach exponents across the
  // whole range, and those that are infinite or NaN are skipped, as JSON cannot express them.
  std::mt19937_64 random(1);
  for (int round = 0; round < 20'000; ++round) {
    const auto value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    ASSERT_EQ(json::decode<double>(json::encode(value)).value(), value);
  }
}

TEST(Json, Indents) {
  // Brackets, commas and colons inside a string must not affect the layout, and an empty object
  // stays on one line.
  EXPECT_EQ(json::indent(R"({"a":[1,{}],"b":"x,\":{"})"),
      "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x,\\\":{\"\n}");
}

}  // namespace
}  // namespace parlivox
