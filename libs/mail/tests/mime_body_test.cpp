// MIME reading of bodies: RFC 2046 structures, inline images, calendars, nested messages,
// part numbering and part_bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::mime {
namespace {

using ::orvel::mail::testing::crlf;
using ::orvel::mail::testing::read_message;
using ::orvel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

// Feeds small hand-written messages to the MIME reader and checks which list of the result each
// part lands in: texts, HTML, calendars, inline images, attachments or nested messages. Tests that
// need only the parsed result go through read_message. The forwarding test calls parse itself,
// because it then hands the same raw bytes and these limits to part_bytes. Part numbers tie the
// checks together: the top-level body is part 0, and containers take a number just as leaves do.
const MimeLimits kBodyLimits{};

TEST(MimeBody, Rfc2046MultipartWithPreambleAndEpilogue) {
  const auto msg = read_message(
      "From: Nathaniel Borenstein <nsb@bellcore.com>\n"
      "To: Ned Freed <ned@innosoft.com>\n"
      "Date: Sun, 21 Mar 1993 23:56:48 -0800 (PST)\n"
      "Subject: Sample message\n"
      "MIME-Version: 1.0\n"
      "Content-type: multipart/mixed; boundary=\"simple boundary\"\n"
      "\n"
      "This is the preamble.  It is to be ignored, though it\n"
      "is a handy place for composition agents to include an\n"
      "explanatory note to non-MIME conformant readers.\n"
      "\n"
      "--simple boundary\n"
      "\n"
      "This is implicitly typed plain US-ASCII text.\n"
      "It does NOT end with a linebreak.\n"
      "--simple boundary\n"
      "Content-type: text/plain; charset=us-ascii\n"
      "\n"
      "This is explicitly typed plain US-ASCII text.\n"
      "It DOES end with a linebreak.\n"
      "\n"
      "--simple boundary--\n"
      "\n"
      "This is the epilogue.  It is also to be ignored.\n");
  // The line break before a delimiter belongs to the delimiter, so the first text ends without
  // one. The second has an empty line before the closing delimiter: one CRLF goes with the
  // delimiter and the other stays in the text.
  EXPECT_THAT(msg.body.texts, ElementsAre("This is implicitly typed plain US-ASCII text.\r\n"
                                          "It does NOT end with a linebreak.",
                                          "This is explicitly typed plain US-ASCII text.\r\n"
                                          "It DOES end with a linebreak.\r\n"));
  // The multipart itself is part 0 and its two texts are parts 1 and 2; preamble and epilogue get
  // no number.
  EXPECT_EQ(msg.part_count, 3u);
  EXPECT_FALSE(msg.malformed);
  // 23:56:48 at -0800 is 07:56:48 UTC on 22 March 1993, which is 732787008 seconds after the
  // epoch, here in milliseconds.
  EXPECT_THAT(msg.headers.date_ms, Optional(732787008000LL));
}

TEST(MimeBody, AlternativeCharsetsAndTransferEncodings) {
  const auto msg = read_message(
      "From: a@b.test\n"
      "Content-Type: multipart/alternative; boundary=b1\n"
      "\n"
      "--b1\n"
      "Content-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "Gr=FC=DFe, soft=\n"
      "break\n"
      "--b1\n"
      "Content-Type: text/html; charset=utf-8\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "PHA+R3LDvMOfZTwvcD4=\n"
      "--b1--\n");
  // Bytes FC and DF become ü and ß in UTF-8, and the trailing "=" joins "soft" and "break" without
  // a line end. Both alternatives are kept, each in its own list, instead of one being picked.
  EXPECT_THAT(msg.body.texts, ElementsAre("Grüße, softbreak"));
  EXPECT_THAT(msg.body.htmls, ElementsAre("<p>Grüße</p>"));
  EXPECT_THAT(msg.body.attachments, IsEmpty());
}

TEST(MimeBody, HtmlOnlyMessageHasNoTexts) {
  const auto msg = read_message("From: a@b.test\nContent-Type: text/html\n\n<b>hi</b>\n");
  EXPECT_THAT(msg.body.texts, IsEmpty());
  // With no multipart around it there is no delimiter to claim the last line break, so it stays in
  // the HTML.
  EXPECT_THAT(msg.body.htmls, ElementsAre("<b>hi</b>\r\n"));
}

// The HTML is part 1 and the images are parts 2 to 7. Each Content-ID is mentioned in the HTML in
// a different way: quoted src in other letter case, inside a comment, in running text, twice in
// one srcset (once percent-encoded), and in a CSS url().
constexpr std::string_view kRelated =
    "From: a@b.test\n"
    "Content-Type: multipart/related; boundary=r\n"
    "\n"
    "--r\n"
    "Content-Type: text/html\n"
    "\n"
    "<IMG SRC=\"CID:Logo@X\"> <!-- <img src=\"cid:hidden@x\"> --> see cid:text@x\n"
    "<img srcset=\"cid:small@x 1x, cid:big%40x 2x\"><div style=\"background:url(cid:bg@x)\">\n"
    "--r\n"
    "Content-Type: image/png\n"
    "Content-ID: <logo@x>\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgo=\n"
    "--r\n"
    "Content-Type: {TYPE}\n"
    "Content-ID: <hidden@x>\n"
    "\n"
    "h\n"
    "--r\n"
    "Content-Type: image/gif\n"
    "Content-ID: <text@x>\n"
    "\n"
    "t\n"
    "--r\n"
    "Content-Type: image/gif\n"
    "Content-ID: <small@x>\n"
    "\n"
    "s\n"
    "--r\n"
    "Content-Type: image/gif\n"
    "Content-ID: <big@x>\n"
    "\n"
    "b\n"
    "--r\n"
    "Content-Type: image/gif\n"
    "Content-ID: <bg@x>\n"
    "\n"
    "g\n"
    "--r--\n";

// Fills the one {TYPE} slot, the type of the hidden@x part; 6 is the length of the placeholder.
std::string related_with(std::string_view type) {
  std::string text(kRelated);
  text.replace(text.find("{TYPE}"), 6, type);
  return text;
}

TEST(MimeBody, CidReferencesMakeImagesInline) {
  const auto msg = read_message(related_with("image/png"));
  std::vector<std::string> inline_ids;
  inline_ids.reserve(msg.body.inline_images.size());
  for (const auto& part : msg.body.inline_images) inline_ids.push_back(part.content_id);
  // Ids are reported without their angle brackets, and big@x matches although the HTML writes it
  // as big%40x.
  EXPECT_THAT(inline_ids, ElementsAre("logo@x", "small@x", "big@x", "bg@x"));
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_THAT(msg.body.inline_images, SizeIs(4));
  EXPECT_EQ(msg.body.inline_images[0].content_type, "image/png");
  // The size counts decoded bytes: 12 base64 characters with one "=" give 8.
  EXPECT_EQ(msg.body.inline_images[0].size, 8u);
  EXPECT_EQ(msg.body.inline_images[0].part, 2u);
  // Referenced only inside a comment or in running text: attachments.
  ASSERT_THAT(msg.body.attachments, SizeIs(2));
  EXPECT_THAT(msg.body.attachments[0].content_id, Optional(std::string("hidden@x")));
  EXPECT_THAT(msg.body.attachments[1].content_id, Optional(std::string("text@x")));
}

// Which contexts of "cid:" reference the image part "<a@x>".
TEST(MimeBody, CidReferenceContextsTable) {
  struct Case {
    const char* html;
    bool inline_image;
  };
  const Case cases[] = {
      {"<img src = \"cid:a@x\">", false},
      {"<img src=\n 'cid:a@x'>", true},
      {"<video poster=cid:a@x>", true},
      {"<td background=\"cid:a@x\">", true},
      {"<div style=\"background:url( cid:a@x )\">", true},
      {"<img src=cid:<a@x>>", true},
      {"<img src=\"cid:%61@x\">", true},
      {"<img src=\"cid:a%40x\">", true},
      {"<img title=cid:a@x>", false},
      {"<p>b, cid:a@x </p>", false},
      {"<p>b, cid:a@x </p><img srcset=\"x.png\">", false},
      {"<img srcset=\"x.png\"><p>b, cid:a@x </p>", true},
      {"<img srcset=\"x.png\"><p>b, cid:a@x</p>", false},
      {"<!-- x --><img src=cid:a@x>", true},
      {"<!--<img src=cid:a@x>", false},
      {"<img src=cid:a@x.png>", false},
  };
  for (const Case& c : cases) {
    const auto msg = read_message(
        std::string("From: a@b.test\nContent-Type: multipart/related; boundary=r\n\n--r\n"
                    "Content-Type: text/html\n\n") +
        c.html + "\n--r\nContent-Type: image/png\nContent-ID: <A@x>\n\npng\n--r--\n");
    // The image has to be in exactly one list, so the two counts are checked as opposites; a part
    // lost or listed twice fails.
    EXPECT_EQ(msg.body.inline_images.size(), c.inline_image ? 1u : 0u) << c.html;
    EXPECT_EQ(msg.body.attachments.size(), c.inline_image ? 0u : 1u) << c.html;
  }
}

TEST(MimeBody, ReferencedPdfStaysAnAttachment) {
  auto text = related_with("image/png");
  // Overwrites just the 23 characters of "Content-Type: image/png" and leaves the Content-ID in
  // place. The id is part of the search text because the hidden@x part has the same type line
  // here.
  text.replace(text.find("Content-Type: image/png\nContent-ID: <logo@x>"), 23,
               "Content-Type: application/pdf");
  const auto msg = read_message(text);
  ASSERT_FALSE(msg.body.attachments.empty());
  // The HTML still refers to this id from an img tag, but only the type has changed from an image,
  // and that alone moves the part to the attachments.
  EXPECT_EQ(msg.body.attachments[0].content_type, "application/pdf");
  EXPECT_THAT(msg.body.attachments[0].content_id, Optional(std::string("logo@x")));
}

TEST(MimeBody, CalendarParts) {
  const auto msg = read_message(
      "From: a@b.test\n"
      "Content-Type: multipart/mixed; boundary=m\n"
      "\n"
      "--m\n"
      "Content-Type: multipart/alternative; boundary=a\n"
      "\n"
      "--a\n"
      "Content-Type: text/plain\n"
      "\n"
      "invite\n"
      "--a\n"
      "Content-Type: text/calendar; method=\" request \"; charset=utf-8\n"
      "\n"
      "BEGIN:VCALENDAR\n"
      "--a--\n"
      "--m\n"
      "Content-Type: text/calendar; method=REPLY; name=invite.ics\n"
      "\n"
      "BEGIN:VCALENDAR\n"
      "--m\n"
      "Content-Type: application/ics\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "QkVHSU46VkNBTEVOREFS\n"
      "--m--\n");
  EXPECT_THAT(msg.body.texts, ElementsAre("invite"));
  ASSERT_THAT(msg.body.calendars, SizeIs(3));
  // Numbers are given depth first: mixed 0, alternative 1, its plain text 2, its calendar 3, then
  // the two later parts 4 and 5.
  EXPECT_EQ(msg.body.calendars[0].part, 3u);
  // The quoted value " request " is trimmed and put in upper case.
  EXPECT_THAT(msg.body.calendars[0].method, Optional(std::string("REQUEST")));
  EXPECT_EQ(msg.body.calendars[0].text, "BEGIN:VCALENDAR");
  EXPECT_EQ(msg.body.calendars[1].part, 4u);
  EXPECT_EQ(msg.body.calendars[2].part, 5u);
  EXPECT_EQ(msg.body.calendars[2].text, "BEGIN:VCALENDAR");
  EXPECT_FALSE(msg.body.calendars[2].method.has_value());
  // Parts 4 and 5 appear both as calendars and as attachments, while the calendar inside the
  // alternative appears only as a calendar.
  ASSERT_THAT(msg.body.attachments, SizeIs(2));
  EXPECT_EQ(msg.body.attachments[0].part, 4u);
  EXPECT_THAT(msg.body.attachments[0].filename, Optional(std::string("invite.ics")));
  EXPECT_EQ(msg.body.attachments[1].content_type, "application/ics");
}

// Numbering carries on into the attached message: outer multipart 0, text 1, message 2, inner
// multipart 3, inner text 4, data.bin 5.
constexpr std::string_view kForward =
    "From: a@b.test\n"
    "Subject: fwd\n"
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "--outer\n"
    "Content-Type: text/plain\n"
    "\n"
    "see below\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.eml\n"
    "\n"
    "From: Inner <inner@c.test>\n"
    "Subject: =?UTF-8?B?aW5uZXI=?=\n"
    "Content-Type: multipart/mixed; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain\n"
    "\n"
    "inner text\n"
    "--inner\n"
    "Content-Type: application/octet-stream\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECAw==\n"
    "--inner--\n"
    "--outer--\n";

TEST(MimeBody, AttachedMessageIsNestedWithFlatPartNumbers) {
  const std::string raw = crlf(kForward);
  auto msg = parse(raw, kBodyLimits);
  ASSERT_THAT(msg, IsOk());
  EXPECT_EQ(msg->part_count, 6u);
  ASSERT_THAT(msg->body.attachments, SizeIs(1));
  const Attachment& forwarded = msg->body.attachments[0];
  EXPECT_EQ(forwarded.part, 2u);
  EXPECT_TRUE(forwarded.is_message);
  EXPECT_THAT(forwarded.filename, Optional(std::string("résumé.eml")));
  ASSERT_THAT(msg->nested, SizeIs(1));
  const NestedMessage& inner = msg->nested[0];
  // Links the nested message to the attachment it came from: both carry part number 2.
  EXPECT_THAT(inner.part, Optional(2u));
  EXPECT_THAT(inner.headers.subject, Optional(std::string("inner")));
  EXPECT_THAT(inner.body.texts, ElementsAre("inner text"));
  ASSERT_THAT(inner.body.attachments, SizeIs(1));
  EXPECT_EQ(inner.body.attachments[0].part, 5u);
  EXPECT_EQ(inner.body.attachments[0].size, 4u);
  // The inner text stays with the nested message and does not leak into the outer body.
  EXPECT_THAT(msg->body.texts, ElementsAre("see below"));

  // The length 4 is needed because the first byte is NUL, which would otherwise give an empty
  // string. Number 5 is the one parse reported, so both functions must count parts alike.
  EXPECT_THAT(part_bytes(raw, 5, kBodyLimits), Optional(std::string("\x00\x01\x02\x03", 4)));
  EXPECT_THAT(part_bytes(raw, 1, kBodyLimits), Optional(std::string("see below")));
  // Numbers start at 0, so part_count is the first one out of range.
  EXPECT_EQ(part_bytes(raw, msg->part_count, kBodyLimits), std::nullopt);
}

TEST(MimeBody, Base64EncodedNestedMessageIsDecoded) {
  // "From: x@y.test\r\nSubject: deep\r\n\r\nhello" in base64.
  const auto msg = read_message(
      "From: a@b.test\n"
      "Content-Type: message/rfc822\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "RnJvbTogeEB5LnRlc3QNClN1YmplY3Q6IGRlZXANCg0KaGVsbG8=\n");
  ASSERT_THAT(msg.nested, SizeIs(1));
  EXPECT_THAT(msg.nested[0].headers.subject, Optional(std::string("deep")));
  EXPECT_THAT(msg.nested[0].body.texts, ElementsAre("hello"));
  // One encoded layer is within the limits; the hostile tests wrap five and do get truncated set.
  EXPECT_FALSE(msg.truncated);
}

}  // namespace
}  // namespace orvel::mail::mime
