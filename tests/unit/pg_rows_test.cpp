#include <algorithm>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "pg/rows.h"

namespace parlivox::pg {
namespace {

struct Source {
  std::string id;
  Time at;
};
BOOST_DESCRIBE_STRUCT(Source, (), (id, at))

// A member of every kind that a row fills, some with defaults of their own and one that no column holds.
struct Item {
  std::string id;
  int64_t seq = 0;
  std::string kind = "text";
  json::Raw body;
  OmitEmpty<std::string> reply_to;
  Time created_at;
  OmitEmpty<IfReadable<Source>> source;
  OmitEmpty<bool> expired;
  std::optional<int32_t> score;
  std::vector<std::string> tags;
  bool unlisted = true;
};
BOOST_DESCRIBE_STRUCT(Item, (), (id, seq, kind, body, reply_to, created_at, source, expired, score, tags, unlisted))

using Cell = std::optional<std::string_view>;

// A result as libpq would give it, made without a server.
Rows rowsOf(const std::vector<std::string_view>& names, const std::vector<std::vector<Cell>>& cells) {
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> columns;
  for (const std::string_view name : names) {
    columns.push_back(PGresAttDesc{.name = const_cast<char*>(name.data()), .typlen = -1, .atttypmod = -1});
  }
  EXPECT_EQ(PQsetResultAttrs(result, static_cast<int>(columns.size()), columns.data()), 1);
  for (int row = 0; row < std::ssize(cells); ++row) {
    for (int column = 0; column < std::ssize(cells[row]); ++column) {
      const Cell& cell = cells[row][column];
      EXPECT_EQ(PQsetvalue(result, row, column, const_cast<char*>(cell ? cell->data() : nullptr),
                    cell ? static_cast<int>(cell->size()) : -1),
          1);
    }
  }
  return Rows(result);
}

// What the handlers wrote before the rows could be written as they stand: read all, cut, turn round, encode.
Result<std::string> readThenEncoded(const Rows& rows, int count, bool reversed) {
  auto items = TRY(rows.all<Item>());
  items.resize(static_cast<size_t>(count));
  if (reversed) std::ranges::reverse(items);
  return json::encode(items);
}

Result<std::string> written(const Rows& rows, int count, bool reversed) {
  return TRY(rows.array<Item>(count, reversed)).text;
}

TEST(Rows, WriteAnArrayAsTheRecordsWouldBeWritten) {
  const std::vector<std::string_view> names{
      "created_at", "id", "seq", "kind", "body", "reply_to", "source", "expired", "score", "tags"};
  const Rows rows = rowsOf(names,
      {
          {"2026-03-01 12:30:45.123456+00", "m1", "1", "text", R"({"text": "a \"quoted\" <b>\u00e9</b>"})", "",
              R"({"id": "m0", "at": "2026-01-02T03:04:05Z", "extra": 1})", "f", "-7", R"({a,"b c","d\"e"})"},
          // NULL leaves every default, written or left out as the record's own would be.
          {"0001-03-01 00:00:00+00 BC", "m2\n\x01\xff", "9223372036854775807", std::nullopt, std::nullopt, std::nullopt,
              std::nullopt, std::nullopt, std::nullopt, std::nullopt},
          // Provenance that no longer fits leaves no value, and an empty text is left out as its default would be.
          {"infinity", "", "0", "", "[1, 2.50, {\"z\": null}]", "m1", R"({"at": "yesterday"})", "t", "0", "{}"},
          // Times in each form that the database writes, a leap day and a year beyond four digits among them.
          {"2024-02-29 23:59:59+00", "m3"},
          {"2026-03-01 12:30:45.5+00", "m4"},
          {"2026-03-01 12:30:45.50+00", "m4"},
          {"2026-03-01 12:30:45.05+00", "m4"},
          {"0001-01-01 00:00:00.123+00", "m4"},
          {"0999-12-31 00:00:00.000001+00", "m5"},
          {"12345-06-07 08:09:10.11+00", "m6"},
          {"2026-03-01 12:30:45.123456+05:30", "m7"},
          {"2026-03-01 12:30:45.123456-03", "m8"},
      });
  for (const int count : {0, 1, 3, 12}) {
    for (const bool reversed : {false, true}) {
      EXPECT_EQ(written(rows, count, reversed).value(), readThenEncoded(rows, count, reversed).value())
          << count << reversed;
    }
  }
  EXPECT_EQ(written(rows, 1, false).value(),
      R"([{"id":"m1","seq":1,"kind":"text","body":{"text":"a \"quoted\" \u003cb\u003e\u00e9\u003c/b\u003e"},)"
      R"("created_at":"2026-03-01T12:30:45.123456Z","source":{"id":"m0","at":"2026-01-02T03:04:05Z"},"score":-7,)"
      R"("tags":["a","b c","d\"e"],"unlisted":true}])");
}

TEST(Rows, WriteNoArrayWhereReadingWouldFail) {
  // A column without a member, and values that do not fit theirs.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{{"stranger", "1"}, {"seq", "1.5"},
      {"created_at", "yesterday"}, {"created_at", "2023-02-29 00:00:00+00"}, {"created_at", "2026-03-01 24:00:00+00"},
      {"created_at", "2026-03-01 12:30:45.+00"}, {"expired", "yes"}};
  for (const auto& [name, value] : cases) {
    const Rows rows = rowsOf({"id", name}, {{"m1", value}});
    EXPECT_FALSE(rows.all<Item>().has_value()) << name;
    const auto array = rows.array<Item>(1);
    ASSERT_FALSE(array.has_value()) << name;
    EXPECT_EQ(array.error().type, "pg::ScanError");
  }
}

}  // namespace
}  // namespace parlivox::pg
