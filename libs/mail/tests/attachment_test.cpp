/*
 * Pins down how attachments are classified and how their file names are made fit for saving. The
 * classification table runs name, declared type and optional content through classify_danger, and
 * separate tests check the signature detector and the extension lists on their own. The remaining
 * tests cover sanitize_filename and numbered, which both keep results within 255 bytes without
 * splitting a character. The cases are independent of each other and share only the small bytes
 * helper and the verdict shorthands.
 */
#include "orvel/mail/attachment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::mail::attachment {
namespace {

// Copies by length, not up to a zero byte, so content with embedded zeros arrives whole. A char
// such as '\xd0' becomes 208 whether char is signed or not.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr auto kOpen = DangerClass::kOpenable;
constexpr auto kInApp = DangerClass::kInApp;
constexpr auto kSave = DangerClass::kSaveOnly;

struct Case {
  const char* name;
  const char* type;
  // Unset means the content is not known, which is a different input from content that is present
  // but empty.
  std::optional<std::string> content;
  DangerVerdict expected;
};

// The rows show that a declared type is weighed against the name, not simply believed: "photo.png"
// as text/plain stays openable, "song.mp3" as image/png is a mismatch, and "invoice" without an
// extension stays unrecognised even as application/pdf.
TEST(ClassifyDanger, Table) {
  // The same zip bytes serve two rows: slides.pptx is a document waiting for inspection, while
  // photo.jpg is dangerous because its content contradicts the name.
  const std::string zip("PK\x03\x04rest", 8);
  const std::string ole("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1....", 12);
  // The zero sits at index 8192, just past the first 8192 bytes, and the file still counts as
  // text. The zero at index 50 below makes the other one unrecognised.
  std::string late_zero(9000, 'a');
  late_zero[8192] = '\0';
  std::string early_zero(100, 'a');
  early_zero[50] = '\0';
  const Case cases[] = {
      {"invoice.PDF",
       "application/pdf; name=x",
       {},
       {false, kOpen, DangerReason::kSafeType, FileKind::kPdf}},
      {"invoice.pdf",
       "\u3000Application/PDF\u00A0; name=x",
       {},
       {false, kOpen, DangerReason::kSafeType, FileKind::kPdf}},
      {"invoice",
       "application/pdf",
       {},
       {false, kSave, DangerReason::kUnrecognisedType, FileKind::kUnrecognised}},
      {"invoice",
       "application/x-msdownload",
       {},
       {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"photo.png", "text/plain", {}, {false, kOpen, DangerReason::kSafeType, FileKind::kImage}},
      {"song.mp3", "image/png", {}, {false, kSave, DangerReason::kTypeMismatch, FileKind::kMedia}},
      {"notes.txt",
       "",
       early_zero,
       {false, kSave, DangerReason::kUnrecognisedType, FileKind::kUnrecognised}},
      {"notes.txt", "", late_zero, {false, kOpen, DangerReason::kSafeType, FileKind::kText}},
      {"report.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       {},
       {true, kSave, DangerReason::kNotInspected, FileKind::kDocument}},
      {"report.docx",
       "application/zip",
       {},
       {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"script.txt",
       "text/plain",
       "#!/bin/sh\n",
       {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"archive.zip", "", {}, {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"slides.pptx", "", zip, {true, kSave, DangerReason::kNotInspected, FileKind::kDocument}},
      {"photo.jpg", "", zip, {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"old.doc", "", ole, {true, kSave, DangerReason::kNotInspected, FileKind::kLegacyDocument}},
      {"old.pdf", "", ole, {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"invite.ics", "", {}, {false, kInApp, DangerReason::kInAppType, FileKind::kCalendar}},
      {"invite.ics",
       "application/octet-stream",
       {},
       {false, kInApp, DangerReason::kInAppType, FileKind::kCalendar}},
      {"mail.eml",
       "message/rfc822",
       {},
       {false, kInApp, DangerReason::kInAppType, FileKind::kMessage}},
      {"dir/.profile",
       "",
       {},
       {false, kSave, DangerReason::kUnrecognisedType, FileKind::kUnrecognised}},
      {"a.json", "application/json", {}, {false, kOpen, DangerReason::kSafeType, FileKind::kText}},
      {"clip.mov",
       "video/quicktime",
       {},
       {false, kOpen, DangerReason::kSafeType, FileKind::kMedia}},
      {"page.pages",
       "application/vnd.apple.pages",
       {},
       {true, kSave, DangerReason::kNotInspected, FileKind::kDocument}},
      {"x.png",
       "",
       "\x89PNG\r\n\x1a\n....",
       {false, kOpen, DangerReason::kSafeType, FileKind::kImage}},
      {"x.png",
       "",
       "<svg xmlns=...",
       {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      {"x.pdf", "", "MZ\x90", {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
      // The declared type is trimmed of Unicode white space and compared in ASCII lower case.
      {"x.pdf",
       "\u3000Application/PDF\u00A0; name=x",
       {},
       {false, kOpen, DangerReason::kSafeType, FileKind::kPdf}},
      {"x.docx",
       "APPLICATION/X-ZIP-COMPRESSED",
       {},
       {false, kSave, DangerReason::kDangerousType, FileKind::kDangerous}},
  };
  for (const auto& c : cases) {
    // The span refers to this vector's storage, so the vector is declared first and lives until
    // the call below has returned.
    std::optional<std::vector<std::uint8_t>> content;
    if (c.content) content = bytes(*c.content);
    std::optional<std::span<const std::uint8_t>> view;
    if (content) view = *content;
    EXPECT_EQ(classify_danger(c.name, c.type, view), c.expected) << c.name << " " << c.type;
  }
}

TEST(ContentDetector, Signatures) {
  // Explicit lengths keep the zero bytes that a plain literal would end at. Some literals are
  // split because a hex escape takes every hex digit after it: "\x18" directly before "ftyp" would
  // swallow the f. The tar mark counts at offset 257, hence the 257 spaces, and an empty type
  // means nothing was detected.
  const std::pair<std::string, std::string_view> cases[] = {
      {"%PDF-1.7", "application/pdf"},
      {std::string("GIF89a", 6), "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/x-wav"},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "image/heif"},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       "video/mp4"},
      {std::string("\x7f"
                   "ELF\x02",
                   5),
       "application/x-elf"},
      {std::string("\x1f\x8b\x08", 3), "application/gzip"},
      {std::string(257, ' ') + "ustar", "application/x-tar"},
      {"{\\rtf1\\ansi", "application/rtf"},
      {"hello world", ""},
      {"", ""},
  };
  for (const auto& [content, type] : cases) {
    EXPECT_EQ(detect_content_type(bytes(content)), type) << type;
  }
}

TEST(Extensions, Lists) {
  for (const char* ext : {"EXE", "Exe", "ps1", "applescript", "so"})
    EXPECT_TRUE(is_executable_ext(ext)) << ext;
  // Only ASCII letters fold: the Kelvin sign lower-cases to "k" in Unicode, never here.
  for (const char* ext : {"exe ", "ps2", "dmg", "pkg", "", "\xc3\xa9xe", "\u017Fh", "LN\u212A"}) {
    EXPECT_FALSE(is_executable_ext(ext)) << ext;
  }
  EXPECT_TRUE(is_media_ext("MOV"));
  EXPECT_FALSE(is_media_ext("mkv"));
  EXPECT_TRUE(is_text_config_ext("Toml"));
  EXPECT_FALSE(is_text_config_ext("xml"));
  EXPECT_EQ(to_text(DangerClass::kInApp), "in_app");
}

TEST(SanitizeFilename, Table) {
  // Only the part after the last slash or backslash survives, so "../../etc/pass:wd" becomes
  // "pass_wd". Forbidden characters turn into one underscore each, whereas invisible ones such as
  // the right-to-left override vanish. In the last row the zero-width space, dots and blank go
  // first and "nul" is found to be reserved afterwards, so that test must see the cleaned name.
  // COM10 is left alone because reserved port names have a single digit.
  const std::tuple<std::string, std::optional<std::string_view>, std::string> cases[] = {
      {"../../etc/pass:wd", std::nullopt, "pass_wd"},
      {"a\\b\\c.txt", std::nullopt, "c.txt"},
      {"  ..  ", std::nullopt, "attachment"},
      {"", "application/pdf", "attachment.pdf"},
      {"", "image/jpeg; q=1", "attachment.jpg"},
      {"", "application/x-unknown", "attachment"},
      {"con.txt", std::nullopt, "_con.txt"},
      {"Lpt1", std::nullopt, "_Lpt1"},
      {"COM10.txt", std::nullopt, "COM10.txt"},
      {"a  b", std::nullopt, "a b"},
      {"a\t\n b\xe2\x80\x83"
       "c",
       std::nullopt, "a b c"},
      {"evil\xe2\x80\xaegpj.exe", std::nullopt, "evilgpj.exe"},
      {"what?*<>|\".txt", std::nullopt, "what______.txt"},
      {"a\u3000\u2028\u00A0b.txt\u2007", std::nullopt, "a b.txt"},
      {"\u200B.. nul.md", std::nullopt, "_nul.md"},
  };
  for (const auto& [name, type, expected] : cases) {
    EXPECT_EQ(sanitize_filename(name, type), expected) << name;
  }
}

TEST(SanitizeFilename, LongNamesKeepExtensionAndCharacters) {
  // The limit is 255 bytes including the extension: 251 + 4.
  EXPECT_EQ(sanitize_filename(std::string(300, 'a') + ".pdf", std::nullopt),
            std::string(251, 'a') + ".pdf");
  // 17 characters are too many for an extension, so the name is cut plainly at 255 bytes and the
  // dot is lost with the rest.
  const std::string long_ext = std::string(300, 'a') + "." + std::string(17, 'x');
  EXPECT_EQ(sanitize_filename(long_ext, std::nullopt), long_ext.substr(0, 255));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // 200 bytes of é
  // ".txt" leaves 251 bytes, but each é takes two, so 125 of them fit and one byte stays unused.
  const std::string cut = sanitize_filename(wide + wide + ".txt", std::nullopt);
  EXPECT_EQ(cut, wide + std::string(wide.data(), 50) + ".txt");  // 250 bytes of é
  // The extension with its dot is 15 bytes, which leaves 240 for the stem; the blanks and dot
  // before it fall beyond the cut.
  EXPECT_EQ(
      sanitize_filename(std::string(250, 'a') + " . .pdfx" + std::string(10, 'y'), std::nullopt),
      std::string(240, 'a') + ".pdfx" + std::string(10, 'y'));
  // Bytes that are not UTF-8 are characters of one byte each: the cut keeps as many as fit.
  const std::string stray(300, '\x80');
  EXPECT_EQ(sanitize_filename(stray, std::nullopt), stray.substr(0, 255));
  EXPECT_EQ(sanitize_filename(stray + ".pdf", std::nullopt), stray.substr(0, 251) + ".pdf");
  // Without an extension the cut name loses its trailing dots and spaces as well.
  EXPECT_EQ(sanitize_filename(std::string(253, 'a') + ". " + std::string(40, 'x'), std::nullopt),
            std::string(253, 'a'));
}

TEST(Numbered, Table) {
  EXPECT_EQ(numbered("report.pdf", 2), "report (2).pdf");
  // A leading dot does not start an extension, so the number goes at the end rather than in front
  // of ".env".
  EXPECT_EQ(numbered(".env", 1), ".env (1)");
  EXPECT_EQ(numbered("archive.tar.gz", 3), "archive.tar (3).gz");
  const std::string long_name = numbered(std::string(300, 'b') + ".pdf", 12);
  // " (12)" takes 5 bytes and ".pdf" 4, so 246 of the 300 letters remain.
  EXPECT_EQ(long_name.size(), 255u);
  EXPECT_TRUE(long_name.ends_with("b (12).pdf"));
  // An extension counts up to 16 bytes; a longer one, or none, puts the number at the end.
  EXPECT_EQ(numbered("a.0123456789abcdef", 1), "a (1).0123456789abcdef");
  EXPECT_EQ(numbered("a.0123456789abcdefg", 1), "a.0123456789abcdefg (1)");
  EXPECT_EQ(numbered("README", 9999), "README (9999)");
  // A lone 0xa0 byte is not UTF-8, so it is neither trimmed as a no-break space nor grouped with
  // its neighbours: 247 + 4 + 4 = 255.
  EXPECT_EQ(numbered(std::string(300, '\xa0') + ".pdf", 1), std::string(247, '\xa0') + " (1).pdf");
  // The cut falls between characters, never inside one.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  const std::string cut = numbered(wide + ".pdf", 1);
  // The suffix " (1).pdf" leaves 247 bytes, room for 123 two-byte characters: 246 + 8 = 254.
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_TRUE(cut.ends_with("\u00e9 (1).pdf"));
}

}  // namespace
}  // namespace orvel::mail::attachment
