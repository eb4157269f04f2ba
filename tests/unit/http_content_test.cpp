/*
 * Tests the parsing of HTTP content: multipart forms, byte ranges and media types, with the file
 * names sent in Content-Disposition. readParts runs a form through MultipartReader in slices of a
 * chosen size and flattens the parts into one string, so a single comparison covers names, file
 * names and contents.
 */
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "http/media_type.h"
#include "http/multipart.h"
#include "http/range.h"
#include "sliced_body.h"

namespace parlivox::http {
namespace {

// Each part as "[name|file name|content]".
Result<std::string> readParts(std::string_view text, size_t step, int64_t limit = 1 << 20) {
  SlicedBody body(text, step);
  // The mixed case and the quoted boundary check that the header is parsed and not compared as
  // text.
  auto reader = TRY(MultipartReader::open("Multipart/Form-Data; boundary=\"XX\"", body, limit));
  std::string seen;
  while (const auto part = TRY(reader.next())) {
    seen += concat("[", part->name, "|", part->file_name, "|", TRY(reader.readAll(text.size())), "]");
  }
  return seen;
}

// The content of part a is full of near misses: --XXY, --XX-, a --XX after a bare line feed, and a
// lone \r right before the real delimiter. All of it must be kept. The file name loses its
// directories, and filename* wins over filename.
constexpr std::string_view kForm =
    "preamble\r\n--XX \r\ncontent-disposition: form-data;\r\n name=a\r\n\r\n\r\n--XXY\r\n--XX-\r\n--X\n--XX\r"
    "\r\n--XX\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n"
    "--XX\r\nContent-Disposition: form-data; name=f; filename=\"../dir/a \\\"b\\\".txt\"\r\n\r\n1"
    "\r\n--XX\r\nContent-Disposition: form-data; name=g; filename*=UTF-8''%E5%9B%BE; filename=x\r\n\r\n"
    "\r\n--XX--";

TEST(Multipart, ReadsTheSameWhereverTheInputIsCut) {
  // Slices run from single bytes to the whole form, so a delimiter split between two reads is
  // covered.
  for (size_t step = 1; step <= kForm.size(); ++step) {
    EXPECT_EQ(readParts(kForm, step).value(),
        "[a||\r\n--XXY\r\n--XX-\r\n--X\n--XX\r][empty||][f|a \"b\".txt|1][g|图|]");
  }
  // Lines end in a bare line feed from the first boundary on, so here \n--XX-- does close the
  // part, unlike the \n--XX within kForm.
  EXPECT_EQ(readParts("--XX\nContent-Disposition: form-data; name=a\n\n1\n--XX--\nepilogue", 3).value(), "[a||1]");
}

TEST(Multipart, RefusesTruncatedMalformedAndOversizedBodies) {
  // Even a form that lacks just its final dash is refused, so a cut upload cannot pass as a
  // shorter one.
  for (size_t length = 0; length < kForm.size(); ++length)
    EXPECT_FALSE(readParts(kForm.substr(0, length), 7)) << length;
  EXPECT_FALSE(readParts("--XX\r\nno colon\r\n\r\n\r\n--XX--", 64));
  EXPECT_FALSE(readParts("--XX\r\n\r\n1\r\n--XX junk\r\n\r\n\r\n--XX--", 64));
  // This body is far below the default limit of 1 MiB; the size of the header alone gets it
  // refused.
  EXPECT_FALSE(readParts(concat("--XX\r\nA: ", std::string(20'000, 'a'), "\r\n\r\n\r\n--XX--"), 4096));
  EXPECT_TRUE(readParts(kForm, 64, std::ssize(kForm)));
  // The limit is inclusive: the exact size passes, and one byte less fails as too large.
  EXPECT_TRUE(isTooLarge(readParts(kForm, 64, std::ssize(kForm) - 1).error()));
}

TEST(Ranges, AreCutToTheContentOrRefused) {
  using Ranges = std::vector<ByteRange>;
  // A range is a start and a length within 10 bytes, so the last 3 are {7, 3}. Ends past the
  // content are cut, even those too big for 64 bits, and ranges wholly outside are dropped if
  // another fits. "0-,0-" asks for 20 bytes of 10 and gives the same empty list as an empty
  // header.
  const std::pair<const char*, Ranges> cases[]{
      {"bytes=0-0", {{0, 1}}},
      {"bytes=7-", {{7, 3}}},
      {"bytes=-3", {{7, 3}}},
      {"bytes=-30", {{0, 10}}},
      {"bytes=8-99999999999999999999", {{8, 2}}},
      {"bytes=5-6, 20-30,,0-1", {{5, 2}, {0, 2}}},
      {"bytes=0-,0-", {}},
  };
  for (const auto& [header, ranges] : cases) EXPECT_EQ(parseRanges(header, 10), ranges) << header;
  for (const char* header : {"bytes=10-", "bytes=-0", "bytes=3-2", "bytes=--1", "bytes=a-b", "bytes=1", "lines=0-1"}) {
    EXPECT_FALSE(parseRanges(header, 10)) << header;
  }
  EXPECT_EQ(parseRanges("", 0), Ranges());
  for (const char* header : {"bytes=0-", "bytes=-1", "bytes=0-0"}) EXPECT_FALSE(parseRanges(header, 0)) << header;
}

TEST(MediaTypes, ParseAndFormat) {
  EXPECT_EQ(parseMediaType(" Text/Plain ; Charset=\"a;b\";").value().parameter("charset"), "a;b");
  for (const char* text :
      {"", "text", "text/", "a/b/c", "a b/c", "a/b; c", "a/b; c=\"d", "a/b; c=1; c=2", "a/b; c=d e"}) {
    EXPECT_FALSE(parseMediaType(text)) << text;
  }
  EXPECT_EQ(attachmentDisposition("a.txt"), "attachment; filename=a.txt");
  EXPECT_EQ(attachmentDisposition("a \"b\""), R"(attachment; filename="a \"b\"")");
  // % and ' are encoded too, since both have a meaning within a filename* value.
  EXPECT_EQ(attachmentDisposition("图 1%'.png"), "attachment; filename*=utf-8''%E5%9B%BE%201%25%27.png");
}

}  // namespace
}  // namespace parlivox::http
