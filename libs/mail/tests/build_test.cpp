// Outgoing message building: exact bytes of the structures, boundaries, header order,
// quoted-printable and date vectors, and messages read back unchanged.
#include "orvel/mail/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::build {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::SizeIs;

// 1 March 2024, 10:00:00 UTC.
constexpr std::int64_t kMarch1 = 1709287200000LL;

// Starting message for the tests: valid headers, no body and no extra headers, so each test adds
// just the parts it is about. The fixed Message-ID matters, because boundaries are derived from it
// and two tests compare them literally. The offset of -18000 seconds is five hours west, so 10:00
// UTC is written as 05:00:00 -0500.
OutgoingMessage basic() {
  OutgoingMessage m;
  m.from = Mailbox{"me@example.com", "Me Myself"};
  m.to = {Mailbox{"you@example.org", std::nullopt}};
  m.subject = "Hello";
  m.message_id = "abc123.orvel@example.com";
  m.date_ms = kMarch1;
  m.utc_offset_secs = -18000;
  return m;
}

// Pins the whole output of a single-part message, so a change in header order, spacing or line
// ends shows up here first. Extra headers go after the address headers and before MIME-Version.
// The bare LF in the text becomes CRLF, and no line end is added after the last line "Bye.".
TEST(BuildMessage, TextOnlyExactBytes) {
  OutgoingMessage m = basic();
  m.text = "Hi there.\nBye.";
  m.headers = {{"X-Orvel-Send-Id", "s-1"}};
  EXPECT_THAT(build(m), IsOkAndHolds(std::string("From: Me Myself <me@example.com>\r\n"
                                                 "Subject: Hello\r\n"
                                                 "Message-ID: <abc123.orvel@example.com>\r\n"
                                                 "Date: Fri, 1 Mar 2024 05:00:00 -0500\r\n"
                                                 "To: you@example.org\r\n"
                                                 "X-Orvel-Send-Id: s-1\r\n"
                                                 "MIME-Version: 1.0\r\n"
                                                 "Content-Type: text/plain; charset=UTF-8\r\n"
                                                 "Content-Transfer-Encoding: quoted-printable\r\n"
                                                 "\r\n"
                                                 "Hi there.\r\nBye.")));
}

TEST(BuildMessage, HeaderOrderAndOptionalFields) {
  OutgoingMessage m = basic();
  // A display name of nothing but white space counts as no name, so the bare address is written
  // without angle brackets. The Reply-To name below does the same with U+3000 and U+00A0, which a
  // check for ASCII blanks alone would let through as a name.
  m.sender = Mailbox{"assistant@example.com", "  "};
  m.cc = {Mailbox{"c1@example.org", "C One"}, Mailbox{"c2@example.org", std::nullopt}};
  // The Bcc header is written into the built bytes like the other address headers, and its place
  // after Cc is part of the order checked below.
  m.bcc = {Mailbox{"hidden@example.org", std::nullopt}};
  m.reply_to = {Mailbox{"replies@example.com", "\u3000\u00a0"}};
  m.in_reply_to = "parent@example.org";
  m.references = {"root@example.org", "parent@example.org"};
  auto built = build(m);
  ASSERT_THAT(built, IsOk());
  // The leading CRLF lets From, the very first line, be found by the same search as the others.
  // Searching with the CRLF also keeps "To:" from matching inside "Reply-To:" or "In-Reply-To:".
  const auto bytes = std::optional<std::string>("\r\n" + *built);
  const std::vector<std::string> order = {
      "From:", "Subject:", "Message-ID:", "Date:",        "Sender:",     "To:",
      "Cc:",   "Bcc:",     "Reply-To:",   "In-Reply-To:", "References:", "MIME-Version:"};
  // Holds one more than the position of the previous header. From is found at position 0, so
  // comparing bare positions would fail on the first round, while 0 + 1 > 0 passes.
  std::size_t last = 0;
  for (const std::string& name : order) {
    const std::size_t at = bytes->find("\r\n" + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at + 1, last) << name;
    last = at + 1;
  }
  EXPECT_THAT(*bytes, HasSubstr("\r\nSender: assistant@example.com\r\n"));
  EXPECT_THAT(*bytes, HasSubstr("\r\nReply-To: replies@example.com\r\n"));
  EXPECT_THAT(*bytes, HasSubstr("\r\nCc: C One <c1@example.org>, c2@example.org\r\n"));
  EXPECT_THAT(*bytes, HasSubstr("\r\nReferences: <root@example.org> <parent@example.org>\r\n"));

  // An empty list leaves its header out altogether instead of writing an empty "To:". The build
  // itself does not ask for a recipient.
  OutgoingMessage none = basic();
  none.to.clear();
  auto no_recipients = build(none);
  ASSERT_THAT(no_recipients, IsOk());
  EXPECT_THAT(*no_recipients, Not(HasSubstr("\r\nTo:")));
}

// Builds each combination of bodies, images and files, then checks it twice: the Content-Type
// lines are scanned in the raw bytes, and the parser must find the same number of parts. An image
// is kept only beside an HTML body, and a message without any body still gets one empty text/plain
// part.
TEST(BuildMessage, Structures) {
  struct Case {
    const char* name;
    bool text, html, calendar;
    int images, files;
    std::vector<std::string> types;  // content types in part order
  };
  const Case cases[] = {
      {"text and html",
       true,
       true,
       false,
       0,
       0,
       {"multipart/alternative", "text/plain", "text/html"}},
      {"html, two images, one file",
       false,
       true,
       false,
       2,
       1,
       {"multipart/mixed", "multipart/related", "text/html", "image/png", "image/png",
        "application/pdf"}},
      {"text, html, calendar",
       true,
       true,
       true,
       0,
       0,
       {"multipart/alternative", "text/plain", "text/html", "text/calendar"}},
      {"images without html are dropped", true, false, false, 2, 0, {"text/plain"}},
      {"no bodies", false, false, false, 0, 0, {"text/plain"}},
  };
  for (const Case& c : cases) {
    OutgoingMessage m = basic();
    if (c.text) m.text = "plain";
    // The two cid references match the content ids i0@x and i1@x given to the images below. In the
    // cases without images they point at nothing, and the build must still succeed.
    if (c.html) m.html = "<img src=\"cid:i0@x\"><img src=\"cid:i1@x\">";
    if (c.calendar) m.calendar = OutCalendar{"REQUEST", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
    for (int i = 0; i < c.images; ++i) {
      m.inline_images.push_back({"i" + std::to_string(i) + "@x", "image/png", "\x89PNG"});
    }
    for (int i = 0; i < c.files; ++i) m.attachments.push_back({"a.pdf", "application/pdf", "%PDF"});
    auto bytes = build(m);
    ASSERT_THAT(bytes, IsOk()) << c.name;
    std::vector<std::string> types;
    std::size_t pos = 0;
    // Collects the type of each part in the order written. The step of 14 is the length of
    // "Content-Type: ", and the type ends at a semicolon or a CR, whichever comes first, so lines
    // with and without parameters both work. None of the bodies used here may contain that header
    // text, or it would be counted as a part.
    while ((pos = bytes->find("Content-Type: ", pos)) != std::string::npos) {
      pos += 14;
      types.push_back(bytes->substr(pos, bytes->find_first_of(";\r", pos) - pos));
    }
    EXPECT_EQ(types, c.types) << c.name;
    auto read = mime::parse(*bytes, mime::MimeLimits{});
    ASSERT_THAT(read, IsOk()) << c.name;
    // Multipart containers count as parts too: the case with two images and one file has two
    // containers and four leaves, which makes six.
    EXPECT_EQ(read->part_count, c.types.size()) << c.name;
    // Images given without an HTML body must be absent after reading back, not turned into
    // attachments or left loose.
    EXPECT_EQ(read->body.inline_images.size(), c.html ? static_cast<std::size_t>(c.images) : 0u);
    EXPECT_FALSE(read->malformed) << c.name;
  }
}

// An attachment without a name still carries a well-formed filename parameter.
TEST(BuildMessage, AttachmentWithEmptyName) {
  OutgoingMessage m = basic();
  m.text = "t";
  m.attachments = {{"", "application/pdf", "%PDF"}};
  auto bytes = build(m);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_THAT(*bytes, HasSubstr("\r\nContent-Disposition: attachment; filename=\"\"\r\n"));
}

TEST(BuildMessage, CalendarPartCarriesMethodAndCharset) {
  OutgoingMessage m = basic();
  m.text = "t";
  // The calendar text already has CRLF line ends, so it must come back byte for byte. Its method
  // goes into the Content-Type parameter, from which the parser reads it again.
  m.calendar = OutCalendar{"REQUEST", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
  auto bytes = build(m);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_THAT(*bytes, HasSubstr("Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n"));
  auto read = mime::parse(*bytes, mime::MimeLimits{});
  ASSERT_THAT(read, IsOk());
  ASSERT_THAT(read->body.calendars, SizeIs(1));
  EXPECT_EQ(read->body.calendars[0].text, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  EXPECT_THAT(read->body.calendars[0].method, Optional(std::string("REQUEST")));
}

TEST(BuildMessage, DeterministicBoundaries) {
  OutgoingMessage m = basic();
  m.text = "a";
  m.html = "<p>a</p>";
  // Building the same message twice must give identical bytes, which rules out random or
  // time-based boundaries.
  auto first = build(m);
  auto second = build(m);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, *second);
  m.message_id = "other.orvel@example.com";
  auto third = build(m);
  // Returns the first boundary in the bytes, which is that of the outermost multipart. The 10 is
  // the length of boundary=" with its opening quote, and the value runs to the next quote. It
  // needs a multipart message, which is why the messages here have both text and HTML.
  const auto boundary_of = [](const std::string& bytes) {
    const std::size_t at = bytes.find("boundary=\"") + 10;
    return bytes.substr(at, bytes.find('"', at) - at);
  };
  EXPECT_NE(boundary_of(*first), boundary_of(*third));
  // SHA-256 of the Message-ID, a zero byte, the kind word and the counter as four bytes.
  EXPECT_EQ(boundary_of(*first), "orvel_04729eb18e1056e6b4bca626f94d248b");
  // A body holding the first candidate moves the counter on.
  OutgoingMessage clash = basic();
  clash.html = "<p>a</p>";
  clash.text = "quote: " + boundary_of(*first);
  auto moved = build(clash);
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(boundary_of(*moved), "orvel_16fd6088dbdddb34a61aa67a60d111d4");
  // The quoted boundary comes back as plain text in a single body, so the parser did not take it
  // for a delimiter.
  EXPECT_THAT(mime::parse(*moved, mime::MimeLimits{})->body.texts,
              ElementsAre("quote: " + boundary_of(*first)));
}

// Sends awkward values through build and the parser and expects the same values back, so the two
// must agree on encoding, quoting and folding.
TEST(BuildMessage, ReadsBackUnchanged) {
  OutgoingMessage m = basic();
  // The comma in the name would separate two mailboxes if it were written unprotected, and the
  // umlauts need encoding in the same name. The address itself is not ASCII either.
  m.from = Mailbox{"jörg@example.com", "Jörg Müller, Jr."};
  m.to = {Mailbox{"a@example.org", "Ä \"quoted\" name"}, Mailbox{"b@example.org", std::nullopt}};
  m.cc = {Mailbox{"c@example.org", std::nullopt}};
  m.subject = "Grüße — a long subject line that certainly needs folding when it is written out";
  m.in_reply_to = "p@example.org";
  m.references = {"r1@example.org", "p@example.org"};
  // Each line exercises one quoted-printable rule: a leading dot, a trailing space and a line too
  // long for 76 columns.
  m.text = "Line one.\n.dot start\ntrailing space \n" + std::string(120, 'x') + "\n";
  m.html = "<p>caf\xC3\xA9 <img src=\"cid:logo@x\"></p>";
  // The length of 10 is needed because the data ends in two zero bytes. Without it the string
  // would stop at the first zero and hold only 8 bytes.
  m.inline_images = {{"logo@x", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)}};
  m.attachments = {{"résumé final.pdf", "application/pdf", std::string(3000, '\xAB')},
                   {"notes.txt", "text/plain", "plain\r\nnotes\r\n"}};
  m.headers = {{"X-Orvel-Send-Id", "send-42"}};
  auto bytes = build(m);
  ASSERT_THAT(bytes, IsOk());
  auto read = mime::parse(*bytes, mime::MimeLimits{});
  ASSERT_THAT(read, IsOk());
  EXPECT_THAT(read->headers.from, ElementsAre(m.from));
  EXPECT_EQ(read->headers.to, m.to);
  EXPECT_EQ(read->headers.cc, m.cc);
  EXPECT_THAT(read->headers.subject, Optional(m.subject));
  EXPECT_THAT(read->headers.message_id, Optional(m.message_id));
  EXPECT_THAT(read->headers.date_ms, Optional(kMarch1));
  EXPECT_THAT(read->headers.in_reply_to, ElementsAre("p@example.org"));
  EXPECT_EQ(read->headers.references, m.references);
  EXPECT_THAT(read->headers.send_id, Optional(std::string("send-42")));
  // The one permitted difference: bare LFs in the text come back as CRLF. The HTML has no line
  // break, so it is compared as it was given.
  const std::string text_crlf =
      "Line one.\r\n.dot start\r\ntrailing space \r\n" + std::string(120, 'x') + "\r\n";
  EXPECT_THAT(read->body.texts, ElementsAre(text_crlf));
  EXPECT_THAT(read->body.htmls, ElementsAre(*m.html));
  ASSERT_THAT(read->body.inline_images, SizeIs(1));
  EXPECT_EQ(read->body.inline_images[0].content_id, "logo@x");
  EXPECT_EQ(mime::part_bytes(*bytes, read->body.inline_images[0].part, mime::MimeLimits{}),
            m.inline_images[0].data);
  ASSERT_THAT(read->body.attachments, SizeIs(2));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(read->body.attachments[i].filename, Optional(m.attachments[i].name));
    EXPECT_EQ(read->body.attachments[i].content_type, m.attachments[i].content_type);
    EXPECT_EQ(mime::part_bytes(*bytes, read->body.attachments[i].part, mime::MimeLimits{}),
              m.attachments[i].data);
  }
  EXPECT_FALSE(read->malformed);
}

// Text that already looks like an encoded word must itself be encoded, or a reader would decode it
// and show something else. Each string is used as a subject and as a display name, since both are
// decoded on reading. The long one also has to be folded without losing or adding a space.
TEST(BuildMessage, SubjectsThatLookEncodedReadBackAsTyped) {
  for (const std::string& subject : std::vector<std::string>{
           "=?UTF-8?B?SGk=?=", "Re: =?iso-8859-1?q?caf=E9?= price", "a =? b ?= c",
           "Grüße =?utf-8?q?x?= " + std::string(80, 'y'), "Hello"}) {
    OutgoingMessage m = basic();
    m.subject = subject;
    m.to = {Mailbox{"a@example.org", subject}};
    auto bytes = build(m);
    ASSERT_THAT(bytes, IsOk());
    auto read = mime::parse(*bytes, mime::MimeLimits{});
    ASSERT_THAT(read, IsOk());
    EXPECT_THAT(read->headers.subject, Optional(subject));
    EXPECT_EQ(read->headers.to, m.to);
  }
}

TEST(BuildMessage, ValidationFailsTheBuild) {
  OutgoingMessage m = basic();
  // Written as it stands, the text after the CRLF would become a Bcc header of its own. The build
  // reports an error and gives no bytes at all.
  m.subject = "evil\r\nBcc: x@y.test";
  EXPECT_THAT(build(m), ErrorIs(MailError::kHeaderInjection));
}

// Blanks are encoded only at the end of a line or of the input, and a dot only where it comes
// first on an output line, including one begun by a soft break. LF and CRLF both become CRLF,
// while a CR on its own is encoded as data.
TEST(QuotedPrintable, Vectors) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A line holds at most 76 columns, counting the "=" of a soft break. So 80 letters split into 75
  // plus "=" and then 5, while exactly 76 stay whole because nothing follows. An encoded byte is
  // never split: after 74 letters "=C3" would reach column 77, so it moves to the next line.
  const Case cases[] = {
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {std::string(76, 'a'), std::string(76, 'a')},
      {"a \nb", "a=20\r\nb"},
      {"a\t", "a=09"},
      {".start", "=2Estart"},
      {"ä", "=C3=A4"},
      {"a=b", "a=3Db"},
      {"one\r\ntwo\n", "one\r\ntwo\r\n"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {"", ""},
      {std::string(75, 'a') + ".b", std::string(75, 'a') + "=\r\n=2Eb"},
      {std::string(74, 'a') + "\xC3\xA4", std::string(74, 'a') + "=\r\n=C3=A4"},
      // The last token may reach the 76th column; a dot there is not first on its line.
      {std::string(75, 'a') + ".", std::string(75, 'a') + "."},
      {std::string(75, 'a') + " ", std::string(75, 'a') + "=\r\n=20"},
      {"a\r", "a=0D"},
      {"\x7f\x0c", "=7F=0C"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_printable(c.in), c.out) << c.in;
}

TEST(MessageText, DatesAndIds) {
  EXPECT_THAT(rfc5322_date(kMarch1, -18000),
              Optional(std::string("Fri, 1 Mar 2024 05:00:00 -0500")));
  // The 999 milliseconds are dropped, and 19800 seconds is five and a half hours, written as
  // +0530.
  EXPECT_THAT(rfc5322_date(kMarch1 + 999, 19800),
              Optional(std::string("Fri, 1 Mar 2024 15:30:00 +0530")));
  // One millisecond before 1970 belongs to the second before it. Dividing with truncation toward
  // zero would give 00:00:00 on 1 January instead.
  EXPECT_THAT(rfc5322_date(-1, 0), Optional(std::string("Wed, 31 Dec 1969 23:59:59 +0000")));
  EXPECT_EQ(rfc5322_date(kMarch1, 100000), std::nullopt);
  // The zone is written in whole minutes: an offset with seconds would name another instant.
  EXPECT_EQ(rfc5322_date(kMarch1, 3661), std::nullopt);
  EXPECT_EQ(rfc5322_date(kMarch1, -59), std::nullopt);
  // A negative offset is split into hours and minutes by its size: 3660 seconds is one hour and
  // one minute, hence -0101, and 10:00 less 1:01 is 08:59.
  EXPECT_THAT(rfc5322_date(kMarch1, -3660),
              Optional(std::string("Fri, 1 Mar 2024 08:59:00 -0101")));
  // One second past the last instant the zoned form accepts. The table below shows that instant
  // itself, 253402207200000, still written with an offset.
  EXPECT_EQ(rfc5322_date(253402207201000LL, 0), std::nullopt);

  OutgoingMessage m = basic();
  m.text = "x";
  // Alone, rfc5322_date refuses this offset. The build instead writes the same instant in UTC, so
  // a bad offset does not stop a message.
  m.utc_offset_secs = 100000;
  EXPECT_THAT(*build(m), HasSubstr("\r\nDate: Fri, 1 Mar 2024 10:00:00 +0000\r\n"));

  // An instant or offset outside the range of the zoned form falls back to UTC, up to the
  // last second a four-digit year can hold; past it no Date can be written.
  struct DateCase {
    std::int64_t ms;
    std::int32_t offset;
    std::optional<std::string> date;  // none: the build fails
  };
  const DateCase dates[] = {
      {253402300799000LL, 0, "Fri, 31 Dec 9999 23:59:59 +0000"},
      {kMarch1, 3661, "Fri, 1 Mar 2024 10:00:00 +0000"},
      {253402300799999LL, -18000, "Fri, 31 Dec 9999 23:59:59 +0000"},
      {253402207200000LL, 3600, "Thu, 30 Dec 9999 23:00:00 +0100"},
      {-62167219200000LL, -3600, "Sat, 1 Jan 0000 00:00:00 +0000"},
      {253402300800000LL, 0, std::nullopt},
      {-62167219201000LL, 0, std::nullopt},
  };
  // The cases reuse one message, so both the instant and the offset are set on every round. The
  // trace names the instant, as the cases have no label.
  for (const DateCase& c : dates) {
    SCOPED_TRACE(c.ms);
    m.date_ms = c.ms;
    m.utc_offset_secs = c.offset;
    if (!c.date) {
      EXPECT_THAT(build(m), ErrorIs(MailError::kSerialisation));
      continue;
    }
    EXPECT_THAT(build(m), IsOkAndHolds(HasSubstr("\r\nDate: " + *c.date + "\r\n")));
  }

  // The id is followed by ".orvel@" and the domain of the address in lower case. Characters such
  // as braces and spaces are dropped from the id, while "_", "-" and "." stay. An address without
  // a domain still gives an id, under a name ending in ".invalid".
  EXPECT_EQ(message_id("0a1b2c3d", "Me@Example.COM"), "0a1b2c3d.orvel@example.com");
  EXPECT_EQ(message_id("{a b}_c-d.e", "x@y.test"), "ab_c-d.e.orvel@y.test");
  EXPECT_THAT(message_id("u", "nodomain"), ::testing::EndsWith(".invalid"));
  // One millisecond past the zoned range the local offset is reported as 0, that is UTC, rather
  // than as an error.
  EXPECT_EQ(system_offset_secs(253402207200001LL), 0);
}

}  // namespace
}  // namespace orvel::mail::build
