// The plain body processor and the body helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel/sync/body_processor.h"

namespace orvel::sync {
namespace {

using ::testing::IsEmpty;

// Each row feeds one raw message to the processor and names the text it must find. The rows fix
// the parsing order as well as the results: a CRLF blank line is sought before an LF one, the
// first of two equal headers wins, and a part's final line end is cut before quoted-printable is
// decoded.
TEST(PlainBodies, TextFromTheRightPart) {
  struct Case {
    std::string name;
    std::string raw;
    // No value means that no readable text part was found, while an empty string means that a text
    // part was found and its body is empty. The first two rows differ in just this.
    std::optional<std::string> text;
  };
  // In "crlf split first" an LF blank line comes earlier, yet the body starts after the CRLF one,
  // so "not body" counts as header. In "qp stray equals" neither =zz nor the cut-off =4 is a valid
  // escape, so both stay as written. In "folded and repeated headers" the first type, text/html,
  // holds and the later text/plain cannot supply text.
  const std::vector<Case> cases = {
      {"all header", "Subject: x\r\nFrom: a@b", std::nullopt},
      {"blank line, empty body", "Subject: x\r\n\r\n", ""},
      {"blank line, body of line ends only", "Subject: x\n\n\r\n", ""},
      {"crlf split first", "A: 1\n\nnot body\r\n\r\nbody\r\n", "body"},
      {"lf only", "Subject: x\n\nhello\n\n", "hello"},
      {"qp",
       "Content-Type: TEXT/PLAIN; charset=utf-8\r\nContent-Transfer-Encoding: "
       "Quoted-Printable\r\n\r\ncaf=C3=A9 =\r\nbar",
       "café bar"},
      {"qp stray equals", "Content-Transfer-Encoding: quoted-printable\n\na=zz=4", "a=zz=4"},
      {"base64 text", "Content-Transfer-Encoding: base64\n\naGVsbG8=", std::nullopt},
      {"html only", "Content-Type: text/html\n\n<p>x</p>", std::nullopt},
      {"multipart without boundary", "Content-Type: multipart/mixed\n\n--x\n\nhi\n--x--",
       std::nullopt},
      {"invalid utf8", "Subject: x\n\nbad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"folded and repeated headers",
       "Content-Type: text/html\nContent-Type: text/plain\n\tcharset=utf-8\n\nkept first: none",
       std::nullopt},
      {"parameter name in capitals, blanks around it",
       "Content-Type: multipart/alternative; BOUNDARY = \"b\"\n\n--b\nContent-Type: "
       "text/plain\n\nhi\n--b--\n",
       "hi"},
      {"part's line ends cut before its soft breaks are read",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nab=\r\ncd=\r\n\r\n--b--",
       "abcd="},
      {"qp escape ending the body", "Content-Transfer-Encoding: quoted-printable\n\na=41", "aA"},
      {"qp escapes in lower case", "Content-Transfer-Encoding: quoted-printable\n\ncaf=c3=a9",
       "caf\u00e9"},
      {"qp soft break ending the body", "Content-Transfer-Encoding: quoted-printable\n\na=\n", "a"},
      {"fold before any header is ignored", " Content-Type: text/html\n\nkept", "kept"},
      {"fold after a line without a colon is ignored",
       "Not a header\n\tContent-Type: text/html\n\nkept", "kept"},
      {"encoding between blanks of any kind",
       "Content-Transfer-Encoding:\u00a0QUOTED-PRINTABLE\u3000\n\n=C3=A9", "\u00e9"},
  };
  const PlainBodyProcessor processor;
  for (const Case& c : cases) {
    const ProcessedBody body = processor.process(c.raw);
    EXPECT_EQ(body.text_plain, c.text) << c.name;
    // This processor does no quote trimming, so the reply text equals the whole text, and it is
    // missing when the text is missing.
    EXPECT_EQ(body.reply_text, c.text) << c.name;
    // The search body is a plain string rather than an optional, so a message without text gives
    // an empty one.
    EXPECT_EQ(body.fts_body, c.text ? body::normalise_text(*c.text) : "") << c.name;
  }
}

TEST(PlainBodies, NestedMultipartTextAndAttachments) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "preamble\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\nHello  there\r\n"
      "--inner\r\nContent-Type: text/html\r\n\r\n<p>Hello</p>\r\n"
      "--inner--\r\n"
      "--outer\r\n"
      "Content-Type: Application/PDF; name=\"ignored.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"re/port.pdf\"\r\n"
      "Content-ID: <<cid-1>>\r\n\r\n"
      "JVBERi0=\r\n"
      "--outer\r\n"
      "Content-Type: image/png; name=logo.png\r\nContent-Disposition: INLINE\r\n\r\nabc\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n\r\nlater text is not looked at\r\n"
      "--outer--\r\n";
  const ProcessedBody body = PlainBodyProcessor().process(raw);
  // The first text part wins and keeps its double blank; only the search form below folds it. The
  // later text/plain part supplies no text and is not listed as an attachment either, since two
  // rows are expected.
  EXPECT_EQ(body.text_plain, "Hello  there");
  EXPECT_EQ(body.fts_body, "hello there");
  ASSERT_EQ(body.attachments.size(), 2u);
  const AttachmentRow& pdf = body.attachments[0];
  // Part ids count the children of the outer multipart from 1: the alternative is 1, the PDF 2 and
  // the logo 3.
  EXPECT_EQ(pdf.part_id, "2");
  EXPECT_EQ(pdf.filename_raw, "re/port.pdf");
  EXPECT_EQ(pdf.filename_safe, "re_port.pdf");
  EXPECT_EQ(pdf.mime_declared, "application/pdf");
  // The size is that of the body as it stands in the message: eight characters plus the CRLF
  // before the next delimiter make 10.
  EXPECT_EQ(pdf.size, 10);
  EXPECT_EQ(pdf.content_id, "cid-1");
  EXPECT_FALSE(pdf.is_inline);
  EXPECT_EQ(pdf.danger, DangerClass::kSaveOnly);
  EXPECT_EQ(body.attachments[1].part_id, "3");
  // This part's disposition has no filename, so the name comes from the Content-Type; for the PDF
  // the disposition's filename beat "ignored.pdf".
  EXPECT_EQ(body.attachments[1].filename_raw, "logo.png");
  EXPECT_TRUE(body.attachments[1].is_inline);
  EXPECT_EQ(body.html_sanitized, std::nullopt);
  EXPECT_THAT(body.inline_images, IsEmpty());
  EXPECT_EQ(PlainBodyProcessor().versions(), std::make_pair(0u, 0u));
  // The scope leaves no trace in this processor's result.
  EXPECT_EQ(PlainBodyProcessor().process_scoped(raw, "scope"), body);
}

TEST(PlainBodies, UnsupportedEncodingLetsALaterPartSupplyText) {
  // The first text part is base64, which this processor does not decode. It must count as no text
  // rather than as an empty or raw one, or the search would stop before "second".
  const std::string raw =
      "Content-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGk=\n"
      "--b\nContent-Type: text/plain\n\nsecond\n--b--\n";
  EXPECT_EQ(PlainBodyProcessor().process(raw).text_plain, "second");
}

// Mail nested far beyond any real message must not exhaust the stack; the attachments of the
// outer levels are still listed.
TEST(PlainBodies, EndlessNestingIsCutOff) {
  constexpr int kLevels = 60'000;
  std::string raw = "Content-Type: multipart/mixed; boundary=b0z\n\n";
  for (int i = 0; i < kLevels; ++i) {
    // The closing z keeps one boundary from being the start of another: without it, --b1 would
    // also begin --b10.
    const std::string b = "b" + std::to_string(i) + "z";
    // Each level holds a named text part followed by the next multipart. Having a name makes the
    // part an attachment, so its "x" must not turn up as the message text.
    raw += "--" + b + "\nContent-Type: text/plain; name=a" + std::to_string(i) + ".txt\n\nx\n";
    raw +=
        "--" + b + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "z\n\n";
  }
  raw += "--b" + std::to_string(kLevels) + "z\nContent-Type: text/plain\n\ndeep\n";
  const ProcessedBody body = PlainBodyProcessor().process(raw);
  // Levels 0 to 31 are read and give a0.txt to a31.txt. The unnamed text part at level 60,000 lies
  // beyond the cut, so the message has no text.
  EXPECT_EQ(body.text_plain, std::nullopt);
  ASSERT_EQ(body.attachments.size(), 32u);
  EXPECT_EQ(body.attachments.front().filename_raw, "a0.txt");
  EXPECT_EQ(body.attachments.back().filename_raw, "a31.txt");
}

TEST(BodyHelpers, SafeFilenames) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Path separators, the colon, control characters and the direction override each become one
  // underscore; leading dots are dropped, and a name with nothing left becomes "attachment".
  const std::vector<Case> cases = {
      {"..\u202Egnp.exe", "_gnp.exe"},
      {"   ", "attachment"},
      {"", "attachment"},
      {std::string(300, 'a'), std::string(200, 'a')},
      {"a:b\\c\td\x7f.txt", "a_b_c_d_.txt"},
      {" ...hidden ", "hidden"},
      {"\u0085a\u009F.txt", "_a_.txt"},
      // Trimmed before the leading dots go, not again after.
      {"\u3000.\u00a0x\u2028", "\u00a0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(body::safe_filename(c.in), c.want) << c.in;
  // 300 two-byte characters keep 200 characters, not 200 bytes.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(body::safe_filename(wide).size(), 400u);
}

// White space of every kind and length joins the pieces by one blank; damaged bytes are text
// and stay; lower-casing is Unicode's over the joined text (a final sigma before any white
// space), on long lines too.
TEST(BodyHelpers, NormalisedTextKeepsEveryByteButWhiteSpaceAndCase) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // A sigma turns final only after a letter and before a space or the end, so the lone one stays
  // ordinary. A cut sequence such as E2 80 shares its first bytes with a real Unicode space and
  // must not be taken for one. The nul row gives its lengths, since a bare literal would end at
  // the nul; its last two bytes, 0B and 0C, are white space and go, so 13 bytes become 11.
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"only white space", "   \t\r\n \xC2\x85\xE3\x80\x80", ""},
      {"every length of space", "a\u00A0b\u2028c\u3000d\u0085e\u1680f\u202Fg\u2009h\u205Fi",
       "a b c d e f g h i"},
      {"zero widths are not space", "a\u200Bb \uFEFFc", "a\u200Bb \uFEFFc"},
      {"final sigma before every space",
       "\u03A3\u0391\u03A3 \u039F\u0394\u039F\u03A3\u00A0\u0391 \u03A3",
       "\u03C3\u03B1\u03C2 \u03BF\u03B4\u03BF\u03C2 \u03B1 \u03C3"},
      {"cut sequences beside spaces", "\xC2 A\xE2\x80 X\xE2\x80\xA8Y", "\xC2 a\xE2\x80 x y"},
      {"surrogate, bad lead, overlong space, past U+10FFFF",
       "\xED\xA0\x80Z \xFF\xFE"
       "ABC \xC0\xA0"
       "D \xF4\x90\x80\x80"
       "E",
       "\xED\xA0\x80z \xFF\xFE"
       "abc \xC0\xA0"
       "d \xF4\x90\x80\x80"
       "e"},
      {"space leads cut short", "\xE1\x9A \xE3\x80 tail\xC2", "\xE1\x9A \xE3\x80 tail\xC2"},
      {"special casing", "\u0130stanbul Stra\u00DFe STRASSE I\u0307",
       "i\u0307stanbul stra\u00DFe strasse i\u0307"},
      {"no compatibility folding", "\uFB01le \uFF21\uFF22 x\u00B2 Caf\u00C9",
       "\uFB01le \uFF41\uFF42 x\u00B2 caf\u00E9"},
      {"nul and control bytes", std::string("nul\0Byte \x1F\x7F\x0B\x0C", 13),
       std::string("nul\0byte \x1F\x7F", 11)},
  };
  std::string long_line;
  std::string long_want;
  for (int i = 0; i < 40'000; ++i) {
    long_line += "Word\u00A0THE\tcaf\u00C9 ";
    long_want += "word the caf\u00E9 ";
  }
  // The input ends in a blank, which is trimmed, so the last joining blank must go from the
  // expected text too.
  long_want.pop_back();
  cases.push_back({"long mixed line", long_line, long_want});
  cases.push_back({"long ascii word", std::string(300'000, 'Q'), std::string(300'000, 'q')});
  std::string damaged = "\xE2\x80";
  // Each piece ends in a lead byte without its continuation and a cut three-byte sequence, right
  // before a real blank. The blank must still separate the pieces, and the damaged bytes must come
  // through unchanged.
  for (int i = 0; i < 20'000; ++i) damaged += " A\xC3\xE2\x80";
  std::string damaged_want = "\xE2\x80";
  for (int i = 0; i < 20'000; ++i) damaged_want += " a\xC3\xE2\x80";
  cases.push_back({"long damaged line", damaged, damaged_want});
  for (const Case& c : cases) EXPECT_EQ(body::normalise_text(c.in), c.want) << c.name;
}

TEST(BodyHelpers, NormaliseAndHash) {
  EXPECT_EQ(body::normalise_text("  Hello\n\tWORLD  "), "hello world");
  EXPECT_EQ(body::normalise_text("ÀÉ\u3000ΣΑΣ"), "àé σας");
  // The expected values are the well-known SHA-256 digests in lower-case hex. The helper hashes
  // even an empty string; leaving out the hash of a blank message happens in the pipeline, not
  // here.
  EXPECT_EQ(body::body_hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(body::body_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvel::sync
