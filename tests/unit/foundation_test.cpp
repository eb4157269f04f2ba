/*
 * Covers the building blocks that other code rests on: time, text, encodings, passwords,
 * semaphores, contexts and results. The time tests follow a value from RFC 3339 text to the
 * database's form and back, then push it to the ends of its range. Tables hold near misses beside
 * good input, so a parser that grows more lenient fails here. The later tests check how failures
 * travel: which deadline is reported, which errors the macros replace and how errno is classified.
 */
#include <cerrno>
#include <functional>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/result.h"
#include "foundation/semaphore.h"
#include "foundation/text.h"
#include "foundation/time.h"

namespace parlivox {
namespace {

using namespace std::string_literals;

TEST(Time, KeepsOffsetAndNanoseconds) {
  // Trailing zeros of the fraction go, and -00:00 becomes Z. Digits past the ninth are cut, not
  // rounded: rounding the third case up would end in 790.
  const std::pair<const char*, const char*> cases[]{
      {"2026-01-02T03:04:05.500+08:00", "2026-01-02T03:04:05.5+08:00"},
      {"2024-02-29T23:59:50.000-00:00", "2024-02-29T23:59:50Z"},
      {"9999-12-31T23:59:59.1234567899999999999-09:30", "9999-12-31T23:59:59.123456789-09:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(Time::parse(input).value().format(), output);
  // Equality compares instants, so 08:00 at +08:00 equals midnight UTC. The database test below
  // relies on this, since the form sent is always in UTC.
  EXPECT_EQ(Time::parse("1970-01-01T08:00:00+08:00"), Time::fromUnix(0));
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z")->isZero());
}

TEST(Time, RefusesWhatIsNotRFC3339) {
  for (const char* text : {"", "2026-02-30T00:00:00Z", "2026-00-01T00:00:00Z", "2026-01-01 00:00:00Z",
           "2026-01-01T24:00:00Z", "2026-01-01T00:00:60Z", "2026-01-01T00:00:00", "2026-1-01T00:00:00Z",
           "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0800", "2026-01-01T00:00:00Z\n"}) {
    EXPECT_FALSE(Time::parse(text)) << text;
  }
}

// The database has no year 0, counts the years before it as BC, and goes on past 9999.
TEST(Time, TravelsToTheDatabaseAndBackAcrossItsWholeRange) {
  struct Case {
    const char* rfc3339;
    const char* sent;     // by us
    const char* written;  // by the database
  };
  // Year 0000 is 1 BC to the database. Moving to UTC can also cross a year: 00:30 at +01:00 on the
  // first day of year 0000 is 23:30 on the last day of the year before, hence 2 BC. In the same
  // way 23:00 at -05:00 at the end of 9999 lands in year 10000.
  const Case cases[]{
      {"2026-01-31T23:59:59.123456+08:00", "2026-01-31T15:59:59.123456Z", "2026-01-31 15:59:59.123456+00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00"},
      {"0000-03-01T00:00:00Z", "0001-03-01T00:00:00Z BC", "0001-03-01 00:00:00+00 BC"},
      {"0000-02-29T12:00:00Z", "0001-02-29T12:00:00Z BC", "0001-02-29 12:00:00+00 BC"},
      {"0000-01-01T00:30:00+01:00", "0002-12-31T23:30:00Z BC", "0002-12-31 23:30:00+00 BC"},
      {"9999-12-31T23:00:00.5-05:00", "10000-01-01T04:00:00.5Z", "10000-01-01 04:00:00.5+00"},
  };
  for (const auto& [rfc3339, sent, written] : cases) {
    const Time time = Time::parse(rfc3339).value();
    EXPECT_EQ(time.formatSQL(), sent) << rfc3339;
    EXPECT_EQ(Time::parseSQL(sent), time) << sent;
    EXPECT_EQ(Time::parseSQL(written), time) << written;
  }
  EXPECT_EQ(Time::parseSQL("12345-06-07 08:09:10+00").value().formatSQL(), "12345-06-07T08:09:10Z");

  // Past the years that the standard library's calendar holds, up to where the type saturates, which the database's
  // latest years read as.
  const std::tuple<const char*, const char*, const char*> far_ahead[]{
      {"32768-01-01 00:00:00+00", "32768-01-01T00:00:00Z", "32768-01-01T00:00:00Z"},
      {"33658-09-27 01:46:39.5+00", "33658-09-27T01:46:39.5Z", "33658-09-27T01:46:39.5Z"},
      {"294276-12-31 23:59:59+00", "33658-09-27T01:46:40Z", "infinity"},
      {"infinity", "33658-09-27T01:46:40Z", "infinity"},
  };
  // The type saturates at 33658-09-27T01:46:40Z, which is 10^12 seconds after 1970. Half a second
  // earlier is still an ordinary time; from that point on the value is sent as "infinity".
  for (const auto& [written, rfc3339, sent] : far_ahead) {
    const Time time = Time::parseSQL(written).value();
    EXPECT_EQ(time.format(), rfc3339) << written;
    EXPECT_EQ(time.formatSQL(), sent) << written;
  }
  EXPECT_EQ(Time::parseSQL("2026-01-01 05:45:00+05:45"), Time::parse("2026-01-01T00:00:00Z"));
  // A database offset may carry seconds, and a negative one is added to reach UTC: 00:00:00
  // becomes 03:30:15.
  EXPECT_EQ(Time::parseSQL("2026-01-01 00:00:00-03:30:15"), Time::parse("2026-01-01T03:30:15Z"));

  using Limits = std::numeric_limits<int64_t>;
  for (const char* end : {"infinity", "-infinity"}) EXPECT_EQ(Time::parseSQL(end).value().formatSQL(), end);
  // The extremes of the integer are clamped to the two ends rather than wrapping round.
  EXPECT_EQ(Time::fromUnix(Limits::max()).formatSQL(), "infinity");
  EXPECT_EQ(Time::fromUnix(Limits::min()).formatSQL(), "-infinity");

  // 2 BC is no leap year, though 1 BC is, so its 29 February is refused. Years need at least four
  // digits, and seven are too many.
  for (const char* text : {"", "2026-01-01 00:00:00", "026-01-01 00:00:00+00", "0002-02-29 00:00:00+00 BC",
           "2026-01-01 00:00:00+00 AD", "2026-01-01 00:00:00+00 BC ", "1000000-01-01 00:00:00+00", "infinity "}) {
    EXPECT_FALSE(Time::parseSQL(text)) << text;
  }
}

TEST(Time, ArithmeticCarriesAndNeverOverflows) {
  EXPECT_EQ((Time::fromUnix(1, 200'000'000) - 300ms).format(), "1970-01-01T00:00:00.9Z");
  // The second argument is in nanoseconds, so this takes 900us from 100us and borrows a second:
  // 1,000,000 - 800 = 999,200.
  EXPECT_EQ(Time::fromUnix(2, 100'000) - Time::fromUnix(1, 900'000), 999'200us);
  const Time latest = Time::fromUnix(std::numeric_limits<int64_t>::max());
  // Going a day past the latest time, or spanning the whole range, would come out negative if
  // either step wrapped.
  EXPECT_GT(latest + 24h - Time::fromUnix(std::numeric_limits<int64_t>::min()), 0s);
}

TEST(Text, TrimsUnicodeSpaceAndCountsBytes) {
  EXPECT_EQ(trim("\u3000\u0085 a\u00a0b\t\u2029"), "a\u00a0b");
  // A lone \x85 or \xa0 byte is not the UTF-8 form of U+0085 or U+00A0, so trimming must decode
  // characters and not compare bytes.
  EXPECT_EQ(trim("\x85入\xa0"), "\x85入\xa0");
  // This character takes three bytes, which meets the limit exactly.
  EXPECT_TRUE(clean("名", 3));
  for (const std::string& text : {"名 "s, "\u3000"s, "a\0"s, ""s}) EXPECT_FALSE(clean(text, 3)) << text;
}

TEST(Text, ParsesWholeIntegersOnly) {
  EXPECT_EQ(parseInteger("+5"), 5);
  EXPECT_EQ(parseInteger("-05"), -5);
  // The last number is one more than an int64_t can hold; it is refused, not clamped.
  for (const char* text : {"", " 5", "5 ", "+-5", "+", "1e6", "0x5", "9223372036854775808"}) {
    EXPECT_FALSE(parseInteger(text)) << text;
  }
}

TEST(Encoding, Base64IsStrict) {
  // The bits of fb ff split into 62, 63 and 60. The first two are the places where the alphabets
  // differ: + and / against - and _. The url form also goes without padding.
  EXPECT_EQ(toBase64("\xfb\xff"), "+/8=");
  EXPECT_EQ(toBase64("\xfb\xff", Base64::url), "-_8");
  // Line breaks are passed over even between the padding signs, but only on request: the table
  // below refuses them.
  EXPECT_EQ(fromBase64("Zm9v\r\nYg=\n=", Base64::standard, LineBreaks::skipped), "foob");
  EXPECT_EQ(fromBase64("Zm9vYg", Base64::url), "foob");
  for (const char* text :
      {"Zg", "Zg=", "Zg===", "Z===", "Zg==Zg==", "-_8=", "Zm 9v", "====", "Zm9v\nYg==", "Zg==\r\n"}) {
    EXPECT_FALSE(fromBase64(text)) << text;
  }
  EXPECT_FALSE(fromBase64("Zg==", Base64::url));
}

TEST(Encoding, PercentEncoding) {
  // A space turns into +, so a real + has to become %2B or it would be read back as a space.
  EXPECT_EQ(queryEscape("a b+~名"), "a+b%2B~%E5%90%8D");
  EXPECT_EQ(queryUnescape("a+b%2b%00"), "a b+\0"s);
  for (const char* text : {"%", "%4", "%4g"}) EXPECT_FALSE(percentDecode(text)) << text;
}

TEST(Encoding, HTMLEscapingCoversTextAndAttributes) {
  // Text that already looks escaped is escaped again, so &amp; shows up as those five characters.
  EXPECT_EQ(escapeHTML(R"(<a b='c' d="&amp;">更新)"), "&lt;a b=&#39;c&#39; d=&quot;&amp;amp;&quot;&gt;更新");
}

TEST(Password, EveryByteCounts) {
  // The two passwords differ only after a NUL, where code that treats them as C strings would stop
  // and find them equal.
  const std::string stored = hashPassword("twelve bytes\0one"s).value();
  EXPECT_TRUE(stored.starts_with("$2b$10$"));
  EXPECT_TRUE(checkPassword("twelve bytes\0one"s, stored));
  EXPECT_FALSE(checkPassword("twelve bytes\0two"s, stored));
  // An empty stored hash matches nothing, not even an empty password.
  EXPECT_FALSE(checkPassword("", ""));

  // bcrypt itself disregards whatever follows its 72nd byte, so a password beyond the limit has to
  // be refused before it could match its own beginning.
  const std::string longest(kMaxPasswordBytes, 'x');
  EXPECT_FALSE(checkPassword(longest + "y", hashPassword(longest).value()));
}

TEST(Semaphore, AWaiterThatGivesUpLosesNoPermit) {
  Semaphore semaphore(1);
  Semaphore::Permit held = semaphore.tryAcquire();
  EXPECT_FALSE(semaphore.acquire(Context().withTimeout(5ms)));
  held.reset();
  // If the waiter that timed out had kept a claim, this would come back empty. The refusal that
  // follows shows that no extra permit appeared either.
  held = semaphore.tryAcquire();
  EXPECT_TRUE(held);
  EXPECT_FALSE(semaphore.tryAcquire());
}

// A limit whose passing means an outage fails the wait with that, unless another deadline comes first.
TEST(Context, ALimitFailsWithItsOwnErrorOnlyWhenItComesFirst) {
  const auto outage = std::make_shared<const Error>(errUnavailable("Test", "no answer").error());
  const Context never;
  // Limits add up along the chain and the earliest one decides, with its own error. In the third
  // case the outage belongs to the limit of an hour, so the limit of 1 ms ends the wait as a plain
  // DeadlineExceeded.
  const std::tuple<Context, bool> cases[] = {
      {never.withTimeout(1ms, outage), true},
      {never.withTimeout(1ms, outage).withTimeout(1h), true},
      {never.withTimeout(1h, outage).withTimeout(1ms), false},
      {never.withTimeout(1ms).withTimeout(1h, outage), false},
  };
  for (const auto& [context, unavailable] : cases) {
    // The sleep is far longer than the shortest limit in each case, so it can only end in an
    // error.
    const Error error = context.sleep(1h).error();
    EXPECT_EQ(error.unavailable(), unavailable);
    EXPECT_EQ(error.type, unavailable ? "Test" : "DeadlineExceeded");
  }
}

// An outage is no answer to a check: TRY_OR and TRY_VIA pass it up as it is, and replace any other failure.
TEST(Result, AnOutagePassesThroughTheMacrosThatReplaceFailures) {
  const auto checked = [](Result<> outcome) -> Result<> {
    TRY_OR(outcome, fail(403, "forbidden", "no"));
    return {};
  };
  const auto translated = [](Result<> outcome) -> Result<> {
    TRY_VIA([](const Error&) { return featureFailure(400, "invalid", "no"); }, outcome);
    return {};
  };
  // Each lambda has a type of its own; wrapping both in std::function gives the list a single
  // element type.
  for (const auto& relay : {std::function(checked), std::function(translated)}) {
    EXPECT_TRUE(relay(errUnavailable("Test", "gone")).error().unavailable());
    EXPECT_TRUE(relay(fault("Test", "broken")).error().refused());
    EXPECT_TRUE(relay(errNoRows()).error().refused());
    EXPECT_TRUE(relay({}).has_value());
  }
}

// A full disk is the operator's to fix, and callers tell it apart from other failures of the system.
TEST(SystemFault, NamesAFullFileSystem) {
  // A used-up quota (EDQUOT) counts as a full disk, but a file that is too large (EFBIG) does not,
  // as freeing space would not help.
  const std::tuple<int, bool> cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EFBIG, false}, {EIO, false}};
  for (const auto& [number, full] : cases) {
    // systemFault takes its cause from errno, so nothing that may change errno can come between
    // these two lines.
    errno = number;
    const Error error = systemFault("write").error();
    EXPECT_TRUE(error.faulted()) << number;
    EXPECT_EQ(error.noSpace(), full) << number;
    EXPECT_EQ(error.type, full ? "NoSpace" : "SystemError") << number;
  }
}

}  // namespace
}  // namespace parlivox
