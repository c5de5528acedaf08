// Classification with the content: documents are judged by what their inspection finds.
#include <gtest/gtest.h>

#include "orvel/mail/attachment.h"
#include "package_fixture.h"

namespace orvel::mail::attachment {
namespace {

using mail::testing::build_cfb;
using mail::testing::docx;
using mail::testing::to_bytes;

constexpr std::string_view kWordType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

TEST(ClassifyWithBytes, DocumentsAreJudgedByTheirContent) {
  const auto clean = docx();
  // The part holds just the text "vba", so its presence under that name is enough to change the
  // verdict of an otherwise plain package.
  const auto macros = docx("<w:p/>", {{"word/vbaProject.bin", to_bytes("vba")}});
  // An external image link leaves the document openable, unlike the remote template in
  // rtf_template below.
  const auto linked = docx(
      "<w:p/>",
      {{"word/_rels/document.xml.rels",
        to_bytes(mail::testing::relationships(
            R"(<Relationship Id="r" Type="http://x/image" Target="https://t.example/p.png" TargetMode="External"/>)"))}});
  const auto plain_zip = mail::testing::zip_of({{"a.txt", to_bytes("x")}});
  // This and the workbook hold the same 100 zero bytes and differ only in the stream name, so the
  // two verdicts for "old.doc" must come from that name.
  const auto word = build_cfb({{"WordDocument", std::vector<std::uint8_t>(100, 0)}});
  const auto workbook = build_cfb({{"Workbook", std::vector<std::uint8_t>(100, 0)}});
  const auto rtf_object = to_bytes("{\\rtf1{\\*\\objdata 0102030405060708}}");
  const auto rtf_template = to_bytes("{\\rtf1{\\*\\template https://evil.example/t.dotm}}");
  // The first verdict field is false here because the content has been inspected; the
  // ClassifyDanger table expects true with kNotInspected for the same docx name and type without
  // content.
  const auto open = [](DangerReason r, FileKind k) {
    return DangerVerdict{false, DangerClass::kOpenable, r, k};
  };
  const auto save = [](DangerReason r, FileKind k) {
    return DangerVerdict{false, DangerClass::kSaveOnly, r, k};
  };
  using R = DangerReason;
  using K = FileKind;
  // An empty type means none was declared. Several cases reuse the same bytes under another name
  // or type: the clean docx is openable as report.docx, but save-only when declared as
  // application/zip or named photo.jpg. The plain zip named slides.pptx is still a document, yet a
  // risky one, since its only entry is a.txt.
  struct Case {
    const char* label;
    std::string_view name;
    std::string_view type;
    std::vector<std::uint8_t> bytes;
    DangerVerdict want;
  } cases[] = {
      {"clean docx", "report.docx", kWordType, clean, open(R::kCleanPackage, K::kDocument)},
      {"docx with macros", "report.docx", kWordType, macros, save(R::kRiskyPackage, K::kDocument)},
      {"docx with only an external link", "report.docx", kWordType, linked,
       open(R::kCleanPackage, K::kDocument)},
      {"declared as zip", "report.docx", "application/zip", clean,
       save(R::kDangerousType, K::kDangerous)},
      {"zip without document structure", "slides.pptx", "", plain_zip,
       save(R::kRiskyPackage, K::kDocument)},
      {"zip content under an image name", "photo.jpg", "", clean,
       save(R::kDangerousType, K::kDangerous)},
      {"word binary", "old.doc", "application/msword", word,
       open(R::kCleanPackage, K::kLegacyDocument)},
      {"workbook named as word", "old.doc", "", workbook,
       save(R::kTypeMismatch, K::kLegacyDocument)},
      {"workbook", "sheet.XLS", "", workbook, open(R::kCleanPackage, K::kLegacyDocument)},
      {"rtf with an object", "letter.rtf", "application/rtf", rtf_object,
       open(R::kCleanPackage, K::kLegacyDocument)},
      {"rtf with a web template", "letter.rtf", "", rtf_template,
       save(R::kRiskyPackage, K::kLegacyDocument)},
      {"rtf bytes named as a document", "letter.doc", "", rtf_object,
       open(R::kCleanPackage, K::kLegacyDocument)},
      {"text is not inspected", "notes.txt", "text/plain", to_bytes("hello"),
       open(R::kSafeType, K::kText)},
      {"script content", "notes.txt", "", to_bytes("#!/bin/sh"),
       save(R::kDangerousType, K::kDangerous)},
      {"calendar stays in the app", "invite.ics", "application/octet-stream",
       to_bytes("BEGIN:VCALENDAR"),
       DangerVerdict{false, DangerClass::kInApp, R::kInAppType, K::kCalendar}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label tells
  // which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(classify_with_bytes(c.name, c.type, c.bytes), c.want) << c.label;
}

}  // namespace
}  // namespace orvel::mail::attachment
