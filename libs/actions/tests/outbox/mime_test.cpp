// The machine-written mails, read back with the mail and calendar readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "orvel/actions/mime.h"
#include "orvel/base/base64.h"
#include "orvel/mail/ics.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

namespace orvel::actions::mime {
namespace {

using ::orvel::testing::IsOk;

ReplyHeaders headers() {
  return {.from = "ann@example.com",
          .to = "org@example.org",
          .subject = "Accepted: Planning",
          .message_id_local = "0190a1b2-0000-7000-8000-000000000001",
          .from_name = "Smith, Ann",
          .date = 1'800'000'000'000,
          .in_reply_to = std::nullopt};
}

ItipReply reply() {
  return {.uid = "uid-1@example.org",
          .summary = R"(Budget; Q3, draft\final)",
          .organizer = "\u00a0 org@example.org\t\u2003",
          .attendee = "ann@example.com",
          .partstat = "ACCEPTED",
          .sequence = -3,
          .recurrence_id = std::nullopt,
          .dtstamp = 1'800'000'000'000};
}

// The calendar part of the reply to `r`, as a reader of the mail gets it; empty when the mail
// does not build or read, or holds no single calendar part.
std::string calendar_text_of(const ItipReply& r) {
  auto raw = itip_reply(headers(), r);
  if (!raw) return {};
  auto parsed = mail::mime::parse(*raw, {});
  if (!parsed || parsed->body.calendars.size() != 1) return {};
  return parsed->body.calendars[0].text;
}

TEST(ItipReply, ReadsBackAsOneReplyFromOneSender) {
  auto raw = itip_reply(headers(), reply());
  ASSERT_THAT(raw, IsOk());
  auto parsed = mail::mime::parse(*raw, {});
  ASSERT_THAT(parsed, IsOk());
  // The comma stays inside one display name: one sender, not two.
  ASSERT_EQ(parsed->headers.from.size(), 1u);
  EXPECT_EQ(parsed->headers.from[0].address, "ann@example.com");
  EXPECT_EQ(parsed->headers.from[0].name, "Smith, Ann");
  ASSERT_EQ(parsed->headers.to.size(), 1u);
  EXPECT_EQ(parsed->headers.to[0].address, "org@example.org");
  EXPECT_EQ(parsed->headers.subject, "Accepted: Planning");
  EXPECT_EQ(parsed->headers.auto_submitted, "auto-replied");
  EXPECT_EQ(parsed->headers.message_id, "0190a1b2-0000-7000-8000-000000000001@example.com");
  ASSERT_EQ(parsed->body.calendars.size(), 1u);
  EXPECT_EQ(parsed->body.calendars[0].method, "REPLY");
  EXPECT_EQ(parsed->part_count, 1u);

  auto cal = mail::ics::parse(parsed->body.calendars[0].text);
  ASSERT_THAT(cal, IsOk());
  EXPECT_EQ(cal->method, "REPLY");
  ASSERT_EQ(cal->events.size(), 1u);
  const auto& e = cal->events[0];
  EXPECT_EQ(e.uid, "uid-1@example.org");
  EXPECT_EQ(e.summary, R"(Budget; Q3, draft\final)");
  ASSERT_TRUE(e.organizer.has_value());
  EXPECT_EQ(e.organizer->address, "org@example.org");
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0].partstat, "ACCEPTED");
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_FALSE(e.recurrence_id.has_value());
  EXPECT_NE(parsed->body.calendars[0].text.find("DTSTAMP:20270115T080000Z"), std::string::npos);
}

TEST(ItipReply, LongNonAsciiTextsStayWithinTheEncodedWordLimit) {
  auto h = headers();
  h.subject.clear();
  for (int i = 0; i < 8; ++i) h.subject += "Zusage für Übergabe, ";
  h.subject += "Ende";
  h.from_name = "Jürgen \"JJ\" Ölmann";
  auto raw = plain(h);
  ASSERT_THAT(raw, IsOk());
  std::size_t at = 0;
  while ((at = raw->find("=?UTF-8?B?", at)) != std::string::npos) {
    const auto end = raw->find("?=", at + 10);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 2 - at, 75u);
    at = end;
  }
  auto parsed = mail::mime::parse_headers(*raw + "\r\n", {});
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->subject, h.subject);
  ASSERT_EQ(parsed->from.size(), 1u);
  EXPECT_EQ(parsed->from[0].name, "Jürgen JJ Ölmann");
}

TEST(ItipReply, TextsThatLookEncodedReadBackAsTyped) {
  auto h = headers();
  h.subject = "Accepted: =?UTF-8?B?SGk=?= review";
  h.from_name = "=?utf-8?q?Boss?=";
  auto raw = plain(h);
  ASSERT_THAT(raw, IsOk());
  auto parsed = mail::mime::parse_headers(*raw + "\r\n", {});
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->subject, h.subject);
  ASSERT_EQ(parsed->from.size(), 1u);
  EXPECT_EQ(parsed->from[0].name, "=?utf-8?q?Boss?=");
}

TEST(ItipReply, UnsafeValuesAreRefusedInOrder) {
  struct Case {
    const char* what;
    std::function<void(ReplyHeaders&, ItipReply&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"organizer with a display name",
       [](auto&, auto& r) { r.organizer = "Org <org@example.org>"; }, "invalid address"},
      {"attendee without an at sign", [](auto&, auto& r) { r.attendee = "ann"; },
       "invalid address"},
      {"lower-case partstat", [](auto&, auto& r) { r.partstat = "accepted"; }, "invalid partstat"},
      {"uid with a line break", [](auto&, auto& r) { r.uid = "a\r\nX-Evil: 1"; },
       "header value contains a line break"},
      {"recipient list", [](auto& h, auto&) { h.to = "a@x.org,b@y.org"; }, "invalid address"},
      {"subject with a line break", [](auto& h, auto&) { h.subject = "Hi\r\nBcc: e@x.org"; },
       "header value contains a line break"},
      {"name with a line break", [](auto& h, auto&) { h.from_name = "A\nB"; },
       "header value contains a line break"},
      {"sender with a NUL", [](auto& h, auto&) { h.from = std::string("a@b\0c", 5); },
       "header value contains a line break"},
      {"message id with a line break", [](auto& h, auto&) { h.message_id_local = "id\nX: 1"; },
       "header value contains a line break"},
      {"reply reference with a NUL",
       [](auto& h, auto&) { h.in_reply_to = std::string("<a@b>\0", 6); },
       "header value contains a line break"},
      // Two wrong values at once: the first check in order decides.
      {"organizer and partstat",
       [](auto&, auto& r) {
         r.organizer = "org";
         r.partstat = "maybe";
       },
       "invalid address"},
      {"partstat and uid",
       [](auto&, auto& r) {
         r.partstat = "Accepted";
         r.uid = "a\nb";
       },
       "invalid partstat"},
      {"occurrence and sender",
       [](auto& h, auto& r) {
         r.recurrence_id = "2027\r0115";
         h.from = "ann";
       },
       "header value contains a line break"},
      {"recipient and subject",
       [](auto& h, auto&) {
         h.to = "<org@example.org>";
         h.subject = "a\nb";
       },
       "invalid address"},
      {"sender with a break at its end and a bad recipient",
       [](auto& h, auto&) {
         h.from = "ann@example.com\n";
         h.to = "org@example.org;x@y.z";
       },
       "invalid address"},
  };
  for (const auto& c : cases) {
    auto h = headers();
    auto r = reply();
    c.edit(h, r);
    auto raw = itip_reply(h, r);
    ASSERT_FALSE(raw.has_value()) << c.what;
    EXPECT_EQ(raw.error().code, contract::error::ErrorCode::kValidationFailed) << c.what;
    EXPECT_EQ(raw.error().message, c.message) << c.what;
  }
}

// Addresses lose Unicode white space at both ends and are written trimmed; the Message-ID
// takes the part of the sender after its last at sign; the calendar lines carry the far
// values as they are.
TEST(ItipReply, TrimmedAddressesAndFarValuesAsWritten) {
  struct Case {
    const char* what;
    std::function<void(ReplyHeaders&, ItipReply&)> edit;
    std::vector<std::string> lines;  // each found in the message or its calendar text
  };
  const Case cases[] = {
      {"line and paragraph separators, NEL, ideographic space",
       [](auto& h, auto& r) {
         h.to = "\u0085org@example.org\u2028";
         h.from = "\u3000ann@example.com\u2029";
         r.attendee = "\u000cann@example.com\u0085";
       },
       {"\r\nTo: org@example.org\r\n", " <ann@example.com>\r\n", "@example.com>\r\n",
        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"}},
      {"a sender with two at signs",
       [](auto& h, auto&) {
         h.from = "ann@dept@example.net";
         h.from_name.reset();
       },
       {"From: ann@dept@example.net\r\n",
        "Message-ID: <0190a1b2-0000-7000-8000-000000000001@example.net>\r\n"}},
      {"the largest sequence and an occurrence",
       [](auto&, auto& r) {
         r.sequence = std::numeric_limits<std::int64_t>::max();
         r.recurrence_id = "20270115T090000Z";
         r.partstat = "TENTATIVE";
       },
       {"SEQUENCE:9223372036854775807\r\n", "RECURRENCE-ID:20270115T090000Z\r\n",
        "ATTENDEE;PARTSTAT=TENTATIVE:mailto:ann@example.com\r\n"}},
      {"the smallest sequence",
       [](auto&, auto& r) { r.sequence = std::numeric_limits<std::int64_t>::min(); },
       {"SEQUENCE:0\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = headers();
    auto r = reply();
    c.edit(h, r);
    auto raw = itip_reply(h, r);
    ASSERT_THAT(raw, IsOk());
    auto parsed = mail::mime::parse(*raw, {});
    ASSERT_THAT(parsed, IsOk());
    ASSERT_EQ(parsed->body.calendars.size(), 1u);
    const std::string all = *raw + parsed->body.calendars[0].text;
    for (const auto& line : c.lines) {
      EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    }
  }
}

TEST(PlainMail, BodyLinesOfSeventySixCharacters) {
  EXPECT_EQ(body_text(std::string(57, 'a')).find("\r\n"), std::string::npos);
  const auto two = body_text(std::string(58, 'a'));
  ASSERT_NE(two.find("\r\n"), std::string::npos);
  EXPECT_EQ(two.find("\r\n"), 76u);
  EXPECT_FALSE(two.ends_with("\r\n"));
  EXPECT_EQ(base::base64("hi?"), "aGk/");
  EXPECT_EQ(base::base64("h"), "aA==");
}

TEST(PlainMail, DateOutsideTheRangeIsTheEpoch) {
  auto h = headers();
  h.date = 253'402'207'200'001;
  h.from_name.reset();
  auto raw = plain(h);
  ASSERT_THAT(raw, IsOk());
  EXPECT_NE(raw->find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(raw->find("From: ann@example.com\r\n"), std::string::npos);
}

// The range's last instant is written, the next one is the epoch; a day of the month has no
// leading zero in the Date header, a two-digit one in the time stamp.
TEST(PlainMail, DatesAtTheEdgesOfTheRange) {
  struct Case {
    std::int64_t ms;
    const char* date;
    const char* stamp;
  };
  const Case cases[] = {
      {253'402'207'200'000, "Date: Thu, 30 Dec 9999 22:00:00 +0000\r\n",
       "DTSTAMP:99991230T220000Z\r\n"},
      {253'402'207'200'001, "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n",
       "DTSTAMP:19700101T000000Z\r\n"},
      {1'799'107'200'000, "Date: Tue, 5 Jan 2027 00:00:00 +0000\r\n",
       "DTSTAMP:20270105T000000Z\r\n"},
      {-1, "Date: Wed, 31 Dec 1969 23:59:59 +0000\r\n", "DTSTAMP:19691231T235959Z\r\n"},
      {-62'135'596'800'000, "Date: Mon, 1 Jan 0001 00:00:00 +0000\r\n",
       "DTSTAMP:00010101T000000Z\r\n"},
  };
  for (const auto& c : cases) {
    auto h = headers();
    h.date = c.ms;
    auto r = reply();
    r.dtstamp = c.ms;
    auto raw = itip_reply(h, r);
    ASSERT_THAT(raw, IsOk());
    EXPECT_NE(raw->find(c.date), std::string::npos) << c.ms << *raw;
    auto parsed = mail::mime::parse(*raw, {});
    ASSERT_THAT(parsed, IsOk());
    ASSERT_EQ(parsed->body.calendars.size(), 1u);
    const std::string text = parsed->body.calendars[0].text;
    EXPECT_NE(text.find(c.stamp), std::string::npos) << c.ms << text;
  }
}

// A year before 0 inside the range keeps its sign and four digits in the time stamp, as the
// stamp's year format writes it.
TEST(ItipReply, StampsBeforeTheYearZeroCarryTheirSign) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-62'167'219'200'000, "DTSTAMP:00000101T000000Z\r\n"},
      {-62'167'219'200'001, "DTSTAMP:-00011231T235959Z\r\n"},
      {-62'198'755'200'000, "DTSTAMP:-00010101T000000Z\r\n"},
      {-377'705'023'201'000, "DTSTAMP:-99990102T015959Z\r\n"},
      {-377'705'023'201'001, "DTSTAMP:19700101T000000Z\r\n"},
  };
  for (const auto& [ms, stamp] : cases) {
    auto r = reply();
    r.dtstamp = ms;
    const std::string text = calendar_text_of(r);
    EXPECT_NE(text.find(stamp), std::string::npos) << ms << text;
  }
}

// A line break in a calendar text becomes one escaped newline, whichever form it takes; a
// CR and LF the other way round are two breaks.
TEST(ItipReply, LineBreaksInTextsAreEscapedOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\nb", "SUMMARY:a\\nb\r\n"},         {"a\nb", "SUMMARY:a\\nb\r\n"},
      {"a\rb", "SUMMARY:a\\nb\r\n"},           {"a\n\rb", "SUMMARY:a\\n\\nb\r\n"},
      {"a\\\r\n;", "SUMMARY:a\\\\\\n\\;\r\n"},
  };
  for (const auto& [summary, line] : cases) {
    auto r = reply();
    r.summary = summary;
    const std::string text = calendar_text_of(r);
    EXPECT_NE(text.find(line), std::string::npos) << summary << text;
  }
}

}  // namespace
}  // namespace orvel::actions::mime
