/*
 * Holds mailboxes, mail templates and mail queries to their limits, often by a value just inside
 * and one just outside. A template or query is judged whole by its `valid`, which for a query also
 * depends on the action it is meant for.
 */
#include "authorization-protocol/mail.h"

#include <gtest/gtest.h>

namespace parlivox::authorization {
namespace {

TEST(Mail, OnlyBareAddressesAreMailboxes) {
  for (const char* text : {"a@b", "first.last+tag@mail.example", "名@例.example"})
    EXPECT_TRUE(validMailbox(text)) << text;
  for (const char* text : {"", "a", "@b", "a@", "a@b@c", "a..b@c", ".a@b", "a@b.", " a@b", "A <a@b>", "\"a\"@b",
           "a@b,c@d", "a@b\r\nBcc:c", "a(x)@b"}) {
    EXPECT_FALSE(validMailbox(text)) << text;
  }
  // The limit covers the whole address: 252 + 2 = 254 bytes pass, 255 do not.
  EXPECT_TRUE(validMailbox(std::string(252, 'a') + "@b"));
  EXPECT_FALSE(validMailbox(std::string(253, 'a') + "@b"));
}

TEST(Mail, TemplatesCannotAddHeadersOrRepeatRecipients) {
  EXPECT_TRUE((MailTemplate{{"a@b", "c@d"}, std::string(200, 's'), "one\r\ntwo"}.valid()));
  const MailTemplate refused[]{
      {{}, "s", "b"},
      {{"É@b", "é@B"}, "s", "b"},
      {{"a@b"}, "s\nBcc: c@d", "b"},
      {{"a@b"}, std::string(201, 's'), "b"},
      {{"a@b"}, "s", std::string(8001, 'b')},
      {{"a@b"}, "s", std::string(1, '\0')},
  };
  // The difference of the pointers prints the index of the case.
  for (const MailTemplate& one : refused) EXPECT_FALSE(one.valid()) << &one - refused;
}

TEST(Mail, QueriesAreBoundedInTimeAndFitTheirAction) {
  const auto between = [](const char* since, const char* before) {
    return MailQuery{.from = "a", .since = since, .before = before, .limit = 1};
  };
  // This span is 366 days; one more is refused, as are an empty span and a day that does not
  // exist.
  EXPECT_TRUE(between("2025-01-01", "2026-01-02").valid(kMailSearch));
  EXPECT_FALSE(between("2025-01-01", "2026-01-03").valid(kMailSearch));
  EXPECT_FALSE(between("2025-01-01", "2025-01-01").valid(kMailSearch));
  EXPECT_FALSE(between("2025-02-30", "2025-03-05").valid(kMailSearch));

  MailQuery read = between("2025-01-01", "2025-01-02");
  EXPECT_FALSE(read.valid(kMailRead));
  // A read needs the message's uid and its validity, and a search must not have them.
  read.uid = read.uid_validity = 7;
  EXPECT_TRUE(read.valid(kMailRead));
  EXPECT_FALSE(read.valid(kMailSearch));
}

}  // namespace
}  // namespace parlivox::authorization
