// Transfer encodings seen through the public functions: RFC 4648 base64 vectors and
// quoted-printable bodies decoded by part_bytes, and base64 written by build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/mail/build.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

namespace orvel::mail {
namespace {

using ::orvel::mail::testing::crlf;
using ::orvel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Optional;

// Wraps the body in a one-part message and returns what part_bytes yields for part 0, so the
// decoders are reached only through the public call. An empty optional fails the Optional matchers
// used below.
std::optional<std::string> decoded_body(std::string_view encoding, std::string_view body) {
  // Only the header text goes through crlf. The body is appended exactly as given, so cases with a
  // bare \n or a broken line reach the decoder unchanged.
  const std::string raw = crlf(
                              "From: a@b.test\nContent-Type: application/octet-stream\n"
                              "Content-Transfer-Encoding: " +
                              std::string(encoding) + "\n\n") +
                          std::string(body);
  return mime::part_bytes(raw, 0, mime::MimeLimits{});
}

// Both members are C strings and end at the first zero byte, so data that holds zeros has to be
// built as std::string instead.
struct Vector {
  const char* plain;
  const char* encoded;
};

// Lengths 0 to 6 cover each padding case: "foob" is one full group of three plus one byte, giving
// "Zm9v" and then "Yg==". The decoding and the writing tests share this table.
constexpr Vector kBase64[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};

TEST(TransferEncoding, Base64Rfc4648Vectors) {
  for (const Vector& v : kBase64) {
    EXPECT_THAT(decoded_body("base64", v.encoded), Optional(std::string(v.plain))) << v.encoded;
    // The encoding name must match in any case, and a final line break must add nothing to the
    // result.
    EXPECT_THAT(decoded_body("BASE64", std::string(v.encoded) + "\r\n"),
                Optional(std::string(v.plain)));
  }
  // Line breaks and stray characters inside the data are skipped.
  EXPECT_THAT(decoded_body("base64", "Zm9v\r\nYm\r\nFy"), Optional(std::string("foobar")));
  EXPECT_THAT(decoded_body("base64", "Zm9v*YmFy"), Optional(std::string("foobar")));
  // A break, a stray byte or a "=" inside a group of four shifts the later groups.
  const Vector shifted[] = {{"foobar", "Zm9vYm Fy"},     {"foobar", "Z\r\nm9vYmFy"},
                            {"foobar", "Zm9v.YmFyAA=="}, {"foobar", "Zm9=vYmFy"},
                            {"foob", "Zm9vYg=\r\n="},    {"foobarfoobar", "Zm9vYmFy\nZm9vYmFy"}};
  // Only the start of the result is compared, as extra bytes may follow: "Zm9v.YmFyAA==" holds a
  // further group after "foobar".
  for (const Vector& v : shifted) {
    auto body = decoded_body("base64", v.encoded);
    ASSERT_TRUE(body) << v.encoded;
    EXPECT_EQ(body->substr(0, std::string_view(v.plain).size()), v.plain) << v.encoded;
  }
}

// The 356 bytes leave a remainder of 2 when divided by 3, so the data covers every byte value and
// also ends in padding.
TEST(TransferEncoding, Base64EveryByteInLines) {
  std::string plain;
  for (int i = 0; i < 256; ++i) plain += static_cast<char>(i);
  plain += plain.substr(0, 100);
  // The body as written, in lines of 76, and again split at every seventh byte.
  build::OutgoingMessage m;
  m.from = Mailbox{"a@example.com", std::nullopt};
  m.message_id = "x@example.com";
  m.text = "t";
  m.attachments = {{"f.bin", "application/octet-stream", plain}};
  auto bytes = build::build(m);
  ASSERT_THAT(bytes, IsOk());
  // The 10 is the length of "base64\r\n\r\n", which puts start on the first data character. The
  // data ends at the line break before the next boundary; base64 has no "-", so "\r\n--" cannot
  // match inside it.
  const auto start = bytes->find("base64\r\n\r\n") + 10;
  const std::string encoded = bytes->substr(start, bytes->find("\r\n--", start) - start);
  EXPECT_THAT(decoded_body("base64", encoded), Optional(plain));
  std::string compact;
  for (char c : encoded) {
    if (c != '\r' && c != '\n') compact += c;
  }
  std::string split;
  // A break goes in before indexes 6, 13, 20 and so on. Seven is not a multiple of four, so breaks
  // fall inside groups and the decoder must carry a partial group across lines.
  for (std::size_t i = 0; i < compact.size(); ++i)
    split += (i % 7 == 6 ? "\r\n" : "") + std::string(1, compact[i]);
  EXPECT_THAT(decoded_body("base64", split), Optional(plain));
}

TEST(TransferEncoding, Base64Written) {
  for (const Vector& v : kBase64) {
    // The empty vector has no encoded line to search for.
    if (*v.plain == '\0') continue;
    build::OutgoingMessage m;
    m.from = Mailbox{"a@example.com", std::nullopt};
    m.message_id = "x@example.com";
    m.text = "t";
    m.attachments = {{"f.bin", "application/octet-stream", v.plain}};
    auto bytes = build::build(m);
    ASSERT_THAT(bytes, IsOk());
    // The blank line before and the CRLF after pin the whole encoded line, so missing or surplus
    // padding fails.
    EXPECT_THAT(*bytes, HasSubstr("base64\r\n\r\n" + std::string(v.encoded) + "\r\n")) << v.plain;
  }
  build::OutgoingMessage big;
  big.from = Mailbox{"a@example.com", std::nullopt};
  big.message_id = "x@example.com";
  // The count constructor keeps the zero bytes, which a plain literal would cut off.
  big.attachments = {{"f.bin", "application/octet-stream", std::string(100, '\0')}};
  auto bytes = build::build(big);
  ASSERT_THAT(bytes, IsOk());
  // The first 99 bytes give 132 "A"s, split 76 and 56, and the last byte gives "AA==". This checks
  // both the wrap at 76 and the padding on the last line.
  EXPECT_THAT(*bytes, HasSubstr("\r\n" + std::string(76, 'A') + "\r\n" + std::string(56, 'A') +
                                "AA==\r\n"));
}

TEST(TransferEncoding, QuotedPrintableBodies) {
  // Soft breaks vanish even with spaces after the "=", hex digits may be lower case, an invalid
  // escape stays as text, and a lone "=" at the end is dropped.
  const Vector cases[] = {
      {"a=b", "a=3Db"},
      {"soft line", "soft =\r\nline"},
      {"soft line", "soft =  \r\nline"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {"lower \xC3 read too", "lower =c3 read too"},
      {"bad =ZZ stays", "bad =ZZ stays"},
      {"end", "end="},
  };
  for (const Vector& v : cases) {
    EXPECT_THAT(decoded_body("quoted-printable", v.encoded), Optional(std::string(v.plain)))
        << v.encoded;
  }
  // Our own encoder's output decodes back to the text with CRLF line ends.
  const std::string text = "Grüße = \"quoted\"\n." + std::string(100, 'x') + " \nend";
  // The run of 100 characters is too long for one encoded line, and the space before the last line
  // break must survive the round trip.
  EXPECT_THAT(decoded_body("quoted-printable", build::quoted_printable(text)),
              Optional(crlf("Grüße = \"quoted\"\n." + std::string(100, 'x') + " \nend")));
}

TEST(TransferEncoding, UuencodedBodies) {
  struct Row {
    const char* encoding;
    const char* body;
    const char* plain;
  };
  // In the data line "&" is the length, 38 - 32 = 6 bytes, and the next eight characters carry
  // "hello\n"; the "`" line has length zero and closes the data.
  const Row rows[] = {
      {"x-uuencode", "begin 644 hello.txt\r\n&:&5L;&\\*\r\n`\r\nend\r\n", "hello\n"},
      {"X-UUE", "begin 600 hello.txt\n&:&5L;&\\*\n`\nend\n", "hello\n"},
      {"uuencode", "a line before it\r\nbegin 644 h\r\n&:&5L;&\\*\r\n`\r\nend\r\n", "hello\n"},
      // Nothing to decode without its begin line: the body stays as written.
      {"x-uuencode", "&:&5L;&\\*\r\n", "&:&5L;&\\*\r\n"},
  };
  for (const Row& row : rows) {
    EXPECT_THAT(decoded_body(row.encoding, row.body), Optional(std::string(row.plain)))
        << row.encoding << " " << row.body;
  }
}

}  // namespace
}  // namespace orvel::mail
