/*
 * Exercises the handling of files: their names, blob paths, digest quoting, type detection from
 * leading bytes, probe results, EXIF orientation and the running of child commands. Most tests
 * walk a table of inputs and expected outcomes. Two helpers build input: probed wraps stream
 * fields in probe JSON, and exifSegment lays out one JPEG segment byte by byte. The command test
 * starts a real /bin/sh, so it depends on a POSIX shell and on elapsed time.
 */
#include <gtest/gtest.h>

#include "files/blob_store.h"
#include "files/receipt.h"
#include "foundation/command.h"
#include "foundation/text.h"
#include "media/exif.h"
#include "media/probe.h"
#include "media/sniff.h"

namespace parlivox {
namespace {

using namespace std::string_literals;

TEST(FileNames, CountBytesAndJudgeCodePoints) {
  for (const std::string& name : {std::string(255, 'a'), "..."s, "a.."s, ".a"s, "报告"s, "\xFF"s}) {
    EXPECT_TRUE(validFileName(name)) << name;
  }
  // 253 letters and one character of three UTF-8 bytes make 256 bytes, one over the limit.
  // \xC2\x85 is the control character U+0085. The s suffix keeps the NUL in "a\0b", where a plain
  // literal would end the string at "a".
  for (const std::string& name : {std::string(253, 'a') + "报", ""s, "\u3000"s, "."s, ".."s, "a/b"s, "a\\b"s, "a:b"s,
           "a\tb"s, "a\xC2\x85"s, "a\0b"s}) {
    EXPECT_FALSE(validFileName(name)) << name;
  }
}

TEST(BlobKeys, NameNothingOutsideTheStore) {
  const App app("", {.file_root = "/store"});
  EXPECT_EQ(blobPath(app, "abc").value(), "/store/abc");
  for (const char* key : {"", ".", "a..b", "a/b", "a\\b", "a:b"}) EXPECT_FALSE(blobPath(app, key)) << key;
  EXPECT_TRUE(isTokyoBlob("tokyo_" + std::string(32, 'a')));
  EXPECT_FALSE(isTokyoBlob("tokyo_" + std::string(33, 'a')));
}

TEST(UploadDigest, EscapesWhatIsNotPrintable) {
  // U+FFFD that is really in the text stays as it is, while the invalid byte \xFF is written as
  // \xff, so the two remain distinct.
  EXPECT_EQ(quoteForDigest("a 图😀\uFFFD\"\\\n\a\x7F\0\xFF\u00A0\u3000\U000E0001"s),
      "\"a 图😀\uFFFD\\\"\\\\\\n\\a\\x7f\\x00\\xff\\u00a0\\u3000\\U000e0001\"");
}

TEST(Sniffing, GoesByTheFirstBytes) {
  // The first M4A box gives its size as 0x14, the 20 bytes present, and matches through its second
  // brand, mp42. With 0x18 it claims 24 bytes, so it is incomplete and not recognised. The size is
  // a literal of its own because \x14 would otherwise take the f of ftyp as another hex digit. The
  // NUL after 512 letters lies past the part that is examined.
  const std::pair<std::string, const char*> cases[]{
      {"", "text/plain; charset=utf-8"},
      {"<bold>", "text/plain; charset=utf-8"},
      {"\n <hTmL>", "text/html; charset=utf-8"},
      {"RIFF\1\2\3\4WAVEfmt", "audio/wave"},
      {"\0\0\0\x14"
       "ftypM4A \0\0\0\0mp42"s,
          "video/mp4"},
      {"\0\0\0\x18"
       "ftypM4A \0\0\0\0mp42"s,
          "application/octet-stream"},
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},
      // Both an icon and a whole box of 256 bytes with the brand mp41: images come first.
      {("\0\0\1\0"
        "ftypisom\0\0\0\0mp41"s)
              .append(236, '\0'),
          "image/x-icon"},
  };
  for (const auto& [head, mime] : cases) EXPECT_EQ(sniffContentType(head), mime) << head;

  // The dots fill the place of the box size, which plays no part here: the brand from byte 8 on
  // decides.
  EXPECT_EQ(mediaFormat("video", "....ftypiso6").value().mime, "video/mp4");
  EXPECT_EQ(mediaFormat("video", "....ftypqt  ").value().mime, "video/quicktime");
  for (const char* head : {"....ftypM4A ", "....moov...", "GIF89a......"}) EXPECT_FALSE(mediaFormat("video", head));
}

// The facts as JSON, or the refusal's code.
std::string probed(std::string_view stream, std::string_view kind = "video") {
  // The stream object is left open so that a case can add fields, repeat width or height to
  // override them, or close it with "},{" and begin a second stream.
  const auto media = parseMediaProbe(concat(R"({"format":{"duration":"1.0005"},"streams":[)",
                                         R"({"codec_type":"video","width":4,"height":3,"x":1)", stream, "}]}"),
      kind);
  return media ? json::encode(*media) : media.error().code;
}

TEST(Probe, AppliesRotationAndLimits) {
  const char* upright = R"({"kind":"video","width":4,"height":3,"duration_ms":1001})";
  // A stream's own duration goes before the format's, and "N/A" falls back to 1.0005 s, which
  // gives 1001 ms. Side data outranks the rotate tag, so 180 beats 90 and the sides are not
  // swapped. 16384 x 2442 is 40,009,728 pixels and refused; 2441 rows give 39,993,344 and pass
  // below. 4294967296 squared is 2^64, which would wrap to 0 in 64 bits.
  const std::pair<const char*, const char*> cases[]{
      {R"(,"duration":"N/A","tags":{"rotate":"359.995"})", upright},
      {R"(,"tags":{"rotate":"90"},"side_data_list":[{"rotation":180},{}])", upright},
      {R"(,"duration":"600","side_data_list":[{"rotation":-90}])",
          R"({"kind":"video","width":3,"height":4,"duration_ms":600000})"},
      {R"(,"tags":{"rotate":"30"})", "invalid_media"},
      {R"(,"tags":{"rotate":"nan"})", "invalid_media"},
      {R"(,"disposition":{"attached_pic":1})", "invalid_media"},
      {R"(,"width":"4")", "invalid_media"},
      {"},{", "invalid_media"},
      {R"(,"width":16384,"height":2442)", "media_dimensions"},
      {R"(,"width":4294967296,"height":4294967296)", "media_dimensions"},
      {R"(,"duration":"0")", "media_duration"},
      {R"(,"duration":"600.001")", "media_duration"},
  };
  for (const auto& [stream, outcome] : cases) EXPECT_EQ(probed(stream), outcome) << stream;
  // Rotation is ignored for an image, so the 30 degrees that fail a video pass here, and no
  // duration is reported.
  EXPECT_EQ(probed(R"(,"width":16384,"height":2441,"tags":{"rotate":"30"})", "image"),
      R"({"kind":"image","width":16384,"height":2441})");
}

// The length 0x1E is 30: 2 for itself, 6 for "Exif\0\0", 8 for the TIFF header, 2 for the entry
// count and 12 for the one entry. Adding bytes means changing it. Offset 8 points just past the
// header, and type 3 is a 16-bit number.
std::string exifSegment(char orientation, char type = 3, const std::string& offset = "\x08\0\0\0"s) {
  return concat(
      "\xFF\xE1\0\x1E"
      "Exif\0\0II*\0"s,
      offset, "\1\0\x12\1"s, type, "\0\1\0\0\0"s, orientation, "\0\0\0"s);
}

TEST(Exif, RefusesWhatIsMalformedOrContradictory) {
  // \xFF\xD0 is a marker without a length and the extra \xFF before \xDA is padding, so the parser
  // has to step over both.
  const auto jpeg = [](const std::string& segments) { return "\xFF\xD8\xFF\xD0" + segments + "\xFF\xFF\xDA"; };
  EXPECT_EQ(jpegOrientation(jpeg("")).value(), 1);
  const std::string turned = jpeg(exifSegment(6) + exifSegment(6));
  EXPECT_EQ(jpegOrientation(turned).value(), 6);
  // No shortened file reaches the start of the scan, so even one whose EXIF segments are complete
  // is refused.
  for (size_t length = 0; length < turned.size(); ++length) EXPECT_FALSE(jpegOrientation(turned.substr(0, length)));
  // In turn: two segments that disagree, values either side of 1 to 8, a wrong type, an offset
  // inside the header and one far past the end.
  for (const std::string& segments : {exifSegment(6) + exifSegment(3), exifSegment(0), exifSegment(9),
           exifSegment(6, 4), exifSegment(6, 3, "\4\0\0\0"s), exifSegment(6, 3, "\xFF\xFF\xFF\xFF")}) {
    EXPECT_FALSE(jpegOrientation(jpeg(segments)));
  }
}

TEST(Commands, EndAtTheOutputCapAndTheDeadline) {
  const auto run = [](const char* script, Duration limit = 30s) {
    return runCommand(Context().withTimeout(limit), {"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}}, 4);
  };
  EXPECT_EQ(run("printf 1234").value(), "1234");
  // The limit of 30 s is shorter than the sleep, so waiting for the shell to exit would give
  // DeadlineExceeded instead.
  EXPECT_EQ(run("printf 12345; sleep 60").error().type, "OutputTooLarge");
  EXPECT_EQ(run("printf 1; exit 1").error().type, "CommandFailed");
  EXPECT_EQ(run("sleep 60", 50ms).error().type, "DeadlineExceeded");
  // Closing the output ends the reading at once while the process lives on, so the deadline must
  // cover the wait for its exit too.
  EXPECT_EQ(run("exec >&-; sleep 60", 50ms).error().type, "DeadlineExceeded");
}

}  // namespace
}  // namespace parlivox
