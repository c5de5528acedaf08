// MIME reading of hostile input: deep nesting, part floods, nested encoded messages,
// broken boundaries and bad charsets. Every case must parse and keep its limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::mime {
namespace {

using ::orvel::mail::testing::crlf;
using ::orvel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const MimeLimits kHostileLimits{};

std::string deep_multipart(int levels) {
  std::string head = "From: a@b.test\n";
  std::string tail;
  for (int i = 0; i < levels; ++i) {
    head += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
            std::to_string(i) + "\n";
    tail.insert(0, "\n--b" + std::to_string(i) + "--\n");
  }
  return crlf(head + "Content-Type: text/plain\n\ndeepest" + tail);
}

TEST(MimeHostile, DeepNestingStopsAtTheDepthLimit) {
  auto shallow = parse(deep_multipart(10), kHostileLimits);
  ASSERT_THAT(shallow, IsOk());
  EXPECT_THAT(shallow->body.texts, ElementsAre("deepest"));
  EXPECT_FALSE(shallow->truncated);

  auto deep = parse(deep_multipart(200), kHostileLimits);
  ASSERT_THAT(deep, IsOk());
  EXPECT_TRUE(deep->truncated);
  EXPECT_TRUE(deep->malformed);
  EXPECT_THAT(deep->body.texts, IsEmpty());
  EXPECT_LE(deep->part_count, 33u);
}

TEST(MimeHostile, PartFloodStopsAtThePartLimit) {
  std::string text = "From: a@b.test\nContent-Type: multipart/mixed; boundary=f\n\n";
  for (int i = 0; i < 5000; ++i) text += "--f\nContent-Type: application/octet-stream\n\nx\n";
  text += "--f--\n";
  auto msg = parse(crlf(text), kHostileLimits);
  ASSERT_THAT(msg, IsOk());
  EXPECT_EQ(msg->part_count, 2000u);
  EXPECT_THAT(msg->body.attachments, SizeIs(1999));
  EXPECT_TRUE(msg->truncated);

  MimeLimits one = kHostileLimits;
  one.max_parts = 0;  // raised to 1
  auto single = parse(crlf(text), one);
  ASSERT_THAT(single, IsOk());
  EXPECT_EQ(single->part_count, 1u);
}

// A message/rfc822 part whose body is the base64 form of `inner`.
std::string wrap_base64(const std::string& inner) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < inner.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(inner[i]) << 16;
    if (i + 1 < inner.size()) v |= static_cast<unsigned char>(inner[i + 1]) << 8;
    if (i + 2 < inner.size()) v |= static_cast<unsigned char>(inner[i + 2]);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < inner.size() ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < inner.size() ? kAlphabet[v & 63] : '=';
  }
  return "From: w@b.test\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\n" +
         b64 + "\r\n";
}

TEST(MimeHostile, NestedEncodedMessagesStopAtTheDecodedLimit) {
  std::string raw = "From: core@b.test\r\nSubject: core\r\n\r\ncore";
  for (int i = 0; i < 5; ++i) raw = wrap_base64(raw);
  auto msg = parse(raw, kHostileLimits);
  ASSERT_THAT(msg, IsOk());
  EXPECT_THAT(msg->nested, SizeIs(3));
  EXPECT_TRUE(msg->truncated);
  // The undecoded message part is an attachment of the innermost decoded message.
  ASSERT_THAT(msg->nested.back().body.attachments, SizeIs(1));
  EXPECT_TRUE(msg->nested.back().body.attachments[0].is_message);

  MimeLimits none = kHostileLimits;
  none.max_decoded_messages = 0;
  auto flat = parse(raw, none);
  ASSERT_THAT(flat, IsOk());
  EXPECT_THAT(flat->nested, IsEmpty());
  ASSERT_THAT(flat->body.attachments, SizeIs(1));
  EXPECT_TRUE(flat->body.attachments[0].is_message);
}

TEST(MimeHostile, BrokenBoundariesDegrade) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"no closing delimiter",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=x\n\n--x\n\none\n--x\n\ntwo\n",
       {"one", "two\r\n"}},
      // Nothing can be split off, so the body is kept as one text part.
      {"boundary never used",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=x\n\n--y\n\none\n--y--\n",
       {"--y\r\n\r\none\r\n--y--\r\n"}},
      // Read as one text part, so the text is not lost with the missing parameter.
      {"no boundary parameter",
       "From: a@b.test\nContent-Type: multipart/mixed\n\nbody\n",
       {"body\r\n"}},
      {"empty boundary parameter",
       "From: a@b.test\nContent-Type: multipart/alternative; boundary=\"\"\n\nbody\n",
       {"body\r\n"}},
      {"boundary as a prefix of a longer one",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=x\n\n--x\n"
       "Content-Type: multipart/mixed; boundary=xx\n\n--xx\n\ninner\n--xx--\n--x--\n",
       {"inner"}},
  };
  for (const Case& c : cases) {
    auto msg = parse(crlf(c.text), kHostileLimits);
    ASSERT_THAT(msg, IsOk()) << c.name;
    EXPECT_EQ(msg->body.texts, c.texts) << c.name;
  }
  auto broken = parse(crlf(cases[0].text), kHostileLimits);
  EXPECT_TRUE(broken->malformed);
  EXPECT_FALSE(broken->truncated);
  // The multipart read as text still says it was broken.
  auto no_boundary = parse(crlf(cases[2].text), kHostileLimits);
  EXPECT_TRUE(no_boundary->malformed);
  EXPECT_THAT(no_boundary->body.attachments, IsEmpty());
}

TEST(MimeHostile, BadCharsetsAndBytesAreReplaced) {
  auto msg = parse(crlf("From: a@b.test\nSubject: caf\xE9\nContent-Type: text/plain; "
                        "charset=x-no-such-charset\n\nna\xEFve \xFF\n"),
                   kHostileLimits);
  ASSERT_THAT(msg, IsOk());
  EXPECT_THAT(msg->body.texts, ElementsAre("na\xEF\xBF\xBDve \xEF\xBF\xBD\r\n"));
  EXPECT_TRUE(msg->malformed);
  ASSERT_TRUE(msg->headers.subject.has_value());
}

// A NUL in a header value neither cuts the value short nor reaches the records: it reads as
// U+FFFD, and a NUL before or inside the boundary parameter no longer hides both bodies.
TEST(MimeHostile, NulBytesInHeaderValuesAreReplacedNotCut) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> subject;
    std::vector<std::string> texts;
    std::optional<std::string> display_name;
    std::optional<std::string> filename;
  };
  const std::string two_bodies = "\n--b1\n\none\n--b1\n\ntwo\n--b1--\n";
  const Case cases[] = {
      {"subject",
       "From: a@b.test\nSubject: Hello\0 World\n\nx\n"s,
       "Hello\xEF\xBF\xBD World",
       {"x\r\n"},
       std::nullopt,
       std::nullopt},
      {"content type",
       "From: a@b.test\nContent-Type: multipart/mixed; x=\"a\0b\"; boundary=b1\n"s + two_bodies,
       std::nullopt,
       {"one", "two"},
       std::nullopt,
       std::nullopt},
      {"boundary",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=\"b\0c\"\n\n--b\0c\n\none\n"
       "--b\0c\n\ntwo\n--b\0c--\n"s,
       std::nullopt,
       {"one", "two"},
       std::nullopt,
       std::nullopt},
      {"boundary starting with a NUL",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=\"\0c\"\n\n--\0c\n\none\n"
       "--c\n\nnot a delimiter\n--\0c  \n\ntwo\n--\0c--\n"s,
       std::nullopt,
       {"one\r\n--c\r\n\r\nnot a delimiter", "two"},
       std::nullopt,
       std::nullopt},
      {"damaged byte in the boundary",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=\"b\xFF\"\n\n--b\xFF\n\none\n"
       "--b\xFF\n\ntwo\n--b\xFF--\n"s,
       std::nullopt,
       {"one", "two"},
       std::nullopt,
       std::nullopt},
      {"display name",
       "From: \"Ann\0 Lee\" <ann@b.test>\n\nx\n"s,
       std::nullopt,
       {"x\r\n"},
       "Ann\xEF\xBF\xBD Lee",
       std::nullopt},
      {"file name",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\n\none\n--b1\n"
       "Content-Type: application/pdf\nContent-Disposition: attachment; "
       "filename=\"re\0port.pdf\"\n\n%PDF\n--b1--\n"s,
       std::nullopt,
       {"one"},
       std::nullopt,
       "re\xEF\xBF\xBDport.pdf"},
  };
  for (const Case& c : cases) {
    auto msg = parse(crlf(c.text), kHostileLimits);
    ASSERT_THAT(msg, IsOk()) << c.name;
    EXPECT_EQ(msg->headers.subject, c.subject) << c.name;
    EXPECT_EQ(msg->body.texts, c.texts) << c.name;
    ASSERT_THAT(msg->headers.from, SizeIs(1)) << c.name;
    EXPECT_EQ(msg->headers.from[0].name, c.display_name) << c.name;
    if (c.filename) {
      ASSERT_THAT(msg->body.attachments, SizeIs(1)) << c.name;
      EXPECT_EQ(msg->body.attachments[0].filename, c.filename) << c.name;
    }
  }
}

// A NUL decoded from a body, however it got there (written raw, by its transfer encoding or
// by its charset), reads as U+FFFD as in the headers: the stored text and HTML hold no NUL
// that would end them early for a C string reader.
TEST(MimeHostile, NulBytesInBodiesAreReplacedAsInHeaders) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string part;  // headers and body of the one part
    std::vector<std::string> texts;
    std::vector<std::string> htmls;
  };
  const Case cases[] = {
      {"raw in plain text",
       "Content-Type: text/plain\n\na\0b\n"s,
       {"a\xEF\xBF\xBD"
        "b\r\n"},
       {}},
      {"quoted-printable",
       "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\na=00b\n"s,
       {"a\xEF\xBF\xBD"
        "b\r\n"},
       {}},
      {"base64",
       "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nYQBi\n"s,
       {"a\xEF\xBF\xBD"
        "b"},
       {}},
      {"a charset's U+0000",
       "Content-Type: text/plain; charset=utf-16le\nContent-Transfer-Encoding: base64\n\n"
       "aABpAAAAIQA=\n"s,
       {"hi\xEF\xBF\xBD!"},
       {}},
      {"raw in HTML",
       "Content-Type: text/html\n\n<p>a\0b</p>\n"s,
       {},
       {"<p>a\xEF\xBF\xBD"
        "b</p>\r\n"}},
  };
  for (const Case& c : cases) {
    auto msg = parse(crlf("From: a@b.test\nMIME-Version: 1.0\n" + c.part), kHostileLimits);
    ASSERT_THAT(msg, IsOk()) << c.name;
    EXPECT_EQ(msg->body.texts, c.texts) << c.name;
    EXPECT_EQ(msg->body.htmls, c.htmls) << c.name;
  }
}

// A srcset run with no blank, quote or '>' between its references: each reference runs to
// the run's end, so every one is a suffix of the first. Reading them one by one costs the
// square of the run's length; they must still match exactly.
TEST(MimeHostile, LongReferenceRunsStillMatchExactly) {
  std::string html = "<img srcset=\"";
  for (int i = 0; i < 200'000; ++i) html += ",cid:x";
  html += ",cid:<%79>\">";
  std::string text =
      "From: a@b.test\nContent-Type: multipart/related; boundary=r\n\n--r\n"
      "Content-Type: text/html\n\n" +
      html + "\n";
  for (const char* id : {"<y>", "<x,cid:<y>", "<x>"}) {
    text += std::string("--r\nContent-Type: image/gif\nContent-ID: ") + id + "\n\ng\n";
  }
  text += "--r--\n";
  auto msg = parse(crlf(text), kHostileLimits);
  ASSERT_THAT(msg, IsOk());
  std::vector<std::string> inline_ids;
  for (const auto& part : msg->body.inline_images) inline_ids.push_back(part.content_id);
  // The last reference decodes to "y", the one before it to "x,cid:<y"; none is "x" alone.
  EXPECT_THAT(inline_ids, ElementsAre("y", "x,cid:<y"));
  ASSERT_THAT(msg->body.attachments, SizeIs(1));
  EXPECT_THAT(msg->body.attachments[0].content_id, ::testing::Optional(std::string("x")));
}

TEST(MimeHostile, UnreadableInputs) {
  EXPECT_EQ(parse("", kHostileLimits).error(), MailError::kUnparseable);
  EXPECT_EQ(parse("no header here", kHostileLimits).error(), MailError::kUnparseable);
  EXPECT_EQ(part_bytes("", 0, kHostileLimits), std::nullopt);
}

}  // namespace
}  // namespace orvel::mail::mime
