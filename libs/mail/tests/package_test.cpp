// Inspection of ZIP-based documents, built here with the system's archive writer and with
// libzip.
#include "orvel/mail/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "orvel/mail/notarize.h"
#include "package_fixture.h"

namespace orvel::mail::package {
namespace {

using mail::testing::docx;
using mail::testing::docx_files;
using mail::testing::to_bytes;
using mail::testing::zip_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using I = PackageIssue;

// A directory record with no archive in front of it, for the checks made on the stated count and
// size before entries are read. The directory's offset and the comment length stay 0.
std::vector<std::uint8_t> eocd_only(std::uint16_t count, std::uint32_t directory_size) {
  std::vector<std::uint8_t> b(22, 0);
  b[0] = 'P', b[1] = 'K', b[2] = 5, b[3] = 6;
  // The count is stored twice, for this disk and for the whole archive; both are set alike so that
  // the two agree.
  mail::testing::put16(b, 8, count);
  mail::testing::put16(b, 10, count);
  mail::testing::put32(b, 12, directory_size);
  return b;
}

TEST(PackageScreening, RefusesWhatIsNotAReadableArchive) {
  const auto encrypted = mail::testing::build_cfb({{"EncryptionInfo", to_bytes("x")}});
  const auto plain_cfb = mail::testing::build_cfb({{"WordDocument", to_bytes("x")}});
  auto zip64 = eocd_only(3, 100);
  // The 20-byte ZIP64 locator stands directly before the record. The count of 3 and the size of
  // 100 are ordinary, so the refusal can only come from the locator.
  zip64.insert(zip64.begin(), {'P', 'K', 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The limits are tested from both sides or one past: 2000 entries go on to the reader, which
  // finds no directory, while 2001 are refused with the stated count. The value 0xFFFF is also
  // above 2000 but gives kMalformed, so the ZIP64 check comes before the count check. The
  // directory size is 4 MiB plus one byte.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    PackageReport want;
  } cases[] = {
      {"empty", {}, {{I::kUnreadable}, 0, std::nullopt}},
      {"no directory record", to_bytes(std::string(100, 'a')), {{I::kUnreadable}, 0, std::nullopt}},
      {"encrypted document", encrypted, {{I::kEncrypted}, 0, std::nullopt}},
      {"other compound file", plain_cfb, {{I::kUnreadable}, 0, std::nullopt}},
      {"2001 entries", eocd_only(2001, 10), {{I::kTooManyEntries}, 2001, std::nullopt}},
      {"2000 entries pass to the reader", eocd_only(2000, 10), {{I::kUnreadable}, 0, std::nullopt}},
      {"zip64 count", eocd_only(0xFFFF, 10), {{I::kMalformed}, 0, std::nullopt}},
      {"zip64 size", eocd_only(1, 0xFFFFFFFF), {{I::kMalformed}, 0, std::nullopt}},
      {"zip64 locator", zip64, {{I::kMalformed}, 0, std::nullopt}},
      {"huge directory", eocd_only(1, 4'194'305), {{I::kMalformed}, 0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect(c.bytes), c.want) << c.label;

  std::vector<std::uint8_t> huge = docx();
  // 51 MiB plus one byte. The zeros also push the directory record out of the searched window, yet
  // the answer is kTooLarge and not kUnreadable, so size is judged first.
  huge.resize(53'477'377, 0);
  EXPECT_EQ(inspect(huge), (PackageReport{{I::kTooLarge}, 0, std::nullopt}));
}

// The directory record is looked for in the last 22 + 65,535 bytes, both ends included: a
// record followed by the longest comment is found, one byte further back it is not.
TEST(PackageScreening, TheDirectoryRecordIsLookedForInTheLastWindow) {
  const auto trailed = [](std::size_t junk) {
    auto b = docx();
    // In a record without a comment the last two bytes are the comment length. Setting it to
    // 65,535 makes the appended bytes a valid comment when junk is 0; one more byte moves the
    // record out of the window.
    mail::testing::put16(b, b.size() - 2, 65'535);
    b.insert(b.end(), 65'535 + junk, 'c');
    return b;
  };
  const auto inside = inspect(trailed(0));
  EXPECT_EQ(inside.kind, PackageKind::kOoxml);
  EXPECT_THAT(inside.issues, IsEmpty());
  EXPECT_EQ(inspect(trailed(1)), (PackageReport{{I::kUnreadable}, 0, std::nullopt}));
}

TEST(PackageInspect, CleanDocumentsOfEachKind) {
  // The relative picture address in the content must not count as an external link.
  const auto odt = zip_of(
      {{"mimetype", to_bytes("application/vnd.oasis.opendocument.text")},
       {"META-INF/manifest.xml", to_bytes(R"(<manifest><file-entry full-path="/"/></manifest>)")},
       {"content.xml",
        to_bytes(
            R"(<office:document-content xmlns:office="o" xmlns:xlink="x"><p><image xlink:href="Pictures/1.png"/></p></office:document-content>)")}});
  const auto pages = zip_of({{"Index/Document.iwa", to_bytes("\x01\x02")}});
  // The middle value is the number of entries: three parts in the plain document and in the
  // OpenDocument text, one in the iWork package.
  EXPECT_EQ(inspect(docx()), (PackageReport{{}, 3, PackageKind::kOoxml}));
  EXPECT_EQ(inspect(odt), (PackageReport{{}, 3, PackageKind::kOdf}));
  EXPECT_EQ(inspect(pages), (PackageReport{{}, 1, PackageKind::kIWork}));
  EXPECT_EQ(inspect(zip_of({{"a.txt", to_bytes("x")}})),
            (PackageReport{{I::kUnknownPackage}, 1, std::nullopt}));
}

TEST(PackageInspect, LibzipArchivesReadLikeOurOwn) {
  // The parts under word/ are stored and the others are left to libzip's default compression, so
  // one archive covers both ways of reading.
  std::vector<mail::testing::LibzipEntry> entries;
  for (const auto& f : docx_files())
    entries.push_back({f.name, f.content, f.name.starts_with("word/")});
  EXPECT_EQ(inspect(mail::testing::libzip_archive(entries)),
            (PackageReport{{}, 3, PackageKind::kOoxml}));

  // Found in the order macros, encryption; reported sorted.
  entries.push_back({"word/vbaProject.bin", to_bytes("vba"), false, nullptr});
  // Encrypting a single part is enough to report the package, and its kind is still recognised
  // because the other parts stay readable.
  entries.push_back({"word/media/secret.png", to_bytes("png"), false, "pw"});
  const auto report = inspect(mail::testing::libzip_archive(entries));
  EXPECT_THAT(report.issues, ElementsAre(I::kEncrypted, I::kMacros));
  EXPECT_EQ(report.kind, PackageKind::kOoxml);
}

TEST(PackageInspect, EntryNames) {
  // Only a whole ".." segment escapes, with either slash, so "word/..x" passes.
  // "Word/Document.xml" differs from the document part by case alone and counts as a duplicate.
  // The name holding a NUL needs its length of 11 to survive. "Sheet.xlsm" and "run.EXE" are
  // judged by extension, in any case.
  struct Case {
    std::string name;
    std::vector<PackageIssue> want;
  } cases[] = {
      {"../x.xml", {I::kMalformed}},
      {"/x.xml", {I::kMalformed}},
      {"a\\..\\b", {I::kMalformed}},
      {std::string("word/x\0.xml", 11), {I::kMalformed}},
      {"word/..x", {}},
      {"Word/Document.xml", {I::kMalformed}},
      {"word/vbaProject.bin", {I::kMacros}},
      {"customXml/vbaData.xml", {I::kMacros}},
      {"basic/module.xml", {I::kScripts}},
      {"word/activeX/activeX1.xml", {I::kActiveX}},
      {"word/embeddings/oleObject1.bin", {I::kEmbeddedObject}},
      {"word/embeddings/Sheet.xlsm", {I::kMacros}},
      {"word/media/run.EXE", {I::kExecutableContent}},
  };
  for (const auto& c : cases) {
    // The content is the same harmless word in each case, so the expected issue comes from the
    // name.
    const auto report = inspect(docx("<w:p/>", {{c.name, to_bytes("data")}}));
    EXPECT_EQ(report.issues, c.want) << c.name;
  }
}

// The archive with `from` overwritten by `to` (of the same length): at every occurrence, or at
// the first only, which is the entry's local header (written before the directory).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> b, std::string_view from,
                                  std::string_view to, bool first_only = false) {
  // The bound includes a match that ends on the last byte; input shorter than `from` is returned
  // unchanged.
  for (std::size_t i = 0; i + from.size() <= b.size(); ++i) {
    if (!std::equal(from.begin(), from.end(), b.begin() + static_cast<std::ptrdiff_t>(i))) continue;
    // Nothing moves, so offsets and sizes recorded elsewhere in the archive stay right. A longer
    // `to` would overwrite what follows the name.
    std::copy(to.begin(), to.end(), b.begin() + static_cast<std::ptrdiff_t>(i));
    if (first_only) break;
  }
  return b;
}

std::vector<std::uint8_t> local_signature_broken(std::vector<std::uint8_t> b,
                                                 std::string_view name) {
  // The first occurrence of the name is in the local header, where it starts 30 bytes after the
  // signature. The name must be present in the archive, since the write below is relative to the
  // match.
  const auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
  *(at - 30 + 2) = 7;  // "PK\3\4" becomes "PK\7\4"
  return b;
}

// An archive the reader opens whose entries do not all open: each such entry is malformed and
// the rest of the package is still inspected.
TEST(PackageInspect, EntriesThatDoNotOpenAreMalformed) {
  const auto base =
      docx("<w:p/>", {{"word/media/aa.png", to_bytes("x")}, {"word/media/ab.png", to_bytes("y")}});
  // Replacing every occurrence renames the second image in both its headers, which makes a true
  // duplicate. Replacing the first alone leaves the directory saying aa.png and the local header
  // zz.png.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"duplicate name", patched(base, "word/media/ab.png", "word/media/aa.png")},
      {"local name differs", patched(base, "word/media/aa.png", "word/media/zz.png", true)},
      {"local header signature broken", local_signature_broken(base, "word/media/aa.png")},
  };
  for (const auto& c : cases) {
    // All 5 entries are still counted, and repeated failures would appear as one issue, since the
    // whole report is compared.
    EXPECT_EQ(inspect(c.bytes), (PackageReport{{I::kMalformed}, 5, PackageKind::kOoxml}))
        << c.label;
  }
}

// A stored-only archive written byte by byte, so that an entry can carry an Info-ZIP Unicode
// Path field (0x7075) naming it otherwise than its stored name.
struct RawEntry {
  // Written alike to the local header and the directory, with the UTF-8 flag left clear.
  std::string name;
  std::string content;
  std::string unicode_path;  // empty: no field
};

std::vector<std::uint8_t> raw_zip(const std::vector<RawEntry>& entries) {
  std::vector<std::uint8_t> out;
  // Built alongside the entries and appended after them, because a directory record needs the
  // offset its local header received.
  std::vector<std::uint8_t> directory;
  const auto u16 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto u32 = [&](std::vector<std::uint8_t>& b, std::uint32_t v) {
    u16(b, v & 0xFFFF);
    u16(b, v >> 16);
  };
  const auto crc = [](std::string_view text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  };
  const auto append = [](std::vector<std::uint8_t>& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
  };
  for (const RawEntry& e : entries) {
    std::vector<std::uint8_t> extra;
    if (!e.unicode_path.empty()) {
      u16(extra, 0x7075);
      // The field's size covers a version byte, a four-byte checksum and the path:
      // "word/media/image1.png" has 21 bytes, which gives 26.
      u16(extra, static_cast<std::uint32_t>(5 + e.unicode_path.size()));
      extra.push_back(1);
      // The checksum is that of the stored name. A reader that honours the field compares the two
      // and ignores the field on a mismatch, so a wrong value here would leave the tests nothing
      // to prove.
      u32(extra, crc(e.name));
      append(extra, e.unicode_path);
    }
    // Taken before the local header is appended, so it is the position that the directory record
    // must state.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(e.content.size());
    // Both headers share the fields from the needed version to the extra length. The central form
    // adds a version in front and the comment, disk, attribute and offset fields behind, before
    // the name.
    const auto header = [&](std::vector<std::uint8_t>& b, bool central) {
      u32(b, central ? 0x02014B50 : 0x04034B50);
      if (central) u16(b, 20);
      u16(b, 20);  // version needed
      u16(b, 0);   // flags
      u16(b, 0);   // stored
      u32(b, 0);   // time and date
      u32(b, crc(e.content));
      // Compressed and uncompressed size are equal because the entry is stored.
      u32(b, size);
      u32(b, size);
      u16(b, static_cast<std::uint32_t>(e.name.size()));
      u16(b, static_cast<std::uint32_t>(extra.size()));
      if (central) {
        u16(b, 0);  // comment
        u16(b, 0);  // disk
        u16(b, 0);  // internal attributes
        u32(b, 0);  // external attributes
        u32(b, offset);
      }
      append(b, e.name);
      b.insert(b.end(), extra.begin(), extra.end());
    };
    // The local header goes directly before its content, as the local name and extra data must end
    // where the content begins.
    header(out, false);
    append(out, e.content);
    header(directory, true);
  }
  // The directory starts where the last entry ends; this has to be read before the directory is
  // appended.
  const auto directory_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  u32(out, 0x06054B50);
  // Two 16-bit disk numbers, both 0, written as one 32-bit value.
  u32(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(directory.size()));
  u32(out, directory_at);
  u16(out, 0);
  return out;
}

// An entry is judged, found and read by its stored name: a Unicode Path field that names it
// otherwise hides nothing and lends it no other name.
TEST(PackageInspect, EntriesGoByTheirStoredNames) {
  const auto files = docx_files();
  // The document's own three parts come first, without a Unicode Path field, so each case adds its
  // entries to a clean package.
  const auto as_raw = [&](std::vector<RawEntry> extra) {
    std::vector<RawEntry> entries;
    for (const auto& f : files)
      entries.push_back({f.name, std::string(f.content.begin(), f.content.end()), ""});
    for (auto& e : extra) entries.push_back(std::move(e));
    return raw_zip(entries);
  };
  // In the renamed cases the stored name brings the issue although the field offers a harmless
  // one. The reverse case, an image given a macro project's name, stays clean. Counts are 3 plus
  // the added entries.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    PackageReport want;
  } cases[] = {
      {"plain", as_raw({}), {{}, 3, PackageKind::kOoxml}},
      {"macro project renamed",
       as_raw({{"word/vbaProject.bin", "vba", "word/media/image1.png"}}),
       {{I::kMacros}, 4, PackageKind::kOoxml}},
      {"escaping path renamed",
       as_raw({{"../../evil.xml", "<x/>", "word/evil.xml"}}),
       {{I::kMalformed}, 4, PackageKind::kOoxml}},
      {"program renamed",
       as_raw({{"word/media/run.exe", "data", "word/media/run.png"}}),
       {{I::kExecutableContent}, 4, PackageKind::kOoxml}},
      {"clean part given a macro name",
       as_raw({{"word/media/image1.png", "png", "word/vbaProject.bin"}}),
       {{}, 4, PackageKind::kOoxml}},
      // A name that is not UTF-8 is code page 437: 0x82 is "é", so these two are one name.
      {"code page 437 name",
       as_raw({{"word/media/caf\xc3\xa9.png", "a", ""}, {"word/media/caf\x82.png", "b", ""}}),
       {{I::kMalformed}, 5, PackageKind::kOoxml}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect(c.bytes), c.want) << c.label;

  // The content types part goes by its stored name too, when read as when recognised.
  std::vector<RawEntry> entries;
  for (const auto& f : files)
    entries.push_back({f.name, std::string(f.content.begin(), f.content.end()), ""});
  // Copied before the stored name changes, so the field holds the proper spelling while the stored
  // name is in lower case. The package is still recognised, but the exact part is not found and
  // the report is malformed.
  entries[0].unicode_path = entries[0].name;
  entries[0].name = "[content_types].xml";
  EXPECT_EQ(inspect(raw_zip(entries)), (PackageReport{{I::kMalformed}, 3, PackageKind::kOoxml}));
}

TEST(PackageInspect, CompressionRatioStopsBeforeAnyPartIsParsed) {
  // The content types are deliberately not XML, so the issue shows how far inspection went:
  // kCompressionRatio alone means it stopped first, kMalformed means the part was parsed.
  const auto bomb = [](std::size_t size) {
    return zip_of({{"[Content_Types].xml", to_bytes("<not xml")},
                   {"word/media/blank.bmp", std::vector<std::uint8_t>(size, 0)}});
  };
  EXPECT_EQ(inspect(bomb(2'000'000)).issues, (std::vector{I::kCompressionRatio}));
  // Zeros of exactly 1 MiB shrink just as well as the larger run but pass the ratio check, so
  // parsing is reached.
  EXPECT_EQ(inspect(bomb(1'048'576)).issues, (std::vector{I::kMalformed}));
}

// The sizes the central directory states are summed: 50 MiB in all passes, a byte more is too
// large. The last entry's stated size is raised (it is stored, so its ratio stays low).
TEST(PackageInspect, TotalStatedSizeLimit) {
  std::vector<mail::testing::LibzipEntry> entries;
  // The content sizes of the document's parts, taken off later so that the last entry's stated
  // size brings the sum to exactly the total wanted.
  std::uint64_t others = 0;
  for (const auto& f : docx_files()) {
    entries.push_back({f.name, f.content, true});
    others += f.content.size();
  }
  // Against 300,000 stored bytes the raised size of about 52 million is a ratio near 175, which
  // the check lets through.
  std::vector<std::uint8_t> media(300'000);
  for (std::size_t i = 0; i < media.size(); ++i)
    media[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  entries.push_back({"word/media/scan.bin2", media, true});
  const auto archive = mail::testing::libzip_archive(entries);
  std::size_t last_record = 0;
  // Searches for directory record signatures and keeps the last one, which belongs to the image
  // added last. The bound i + 4 keeps the four-byte comparison inside the archive.
  for (std::size_t i = 0; i + 4 <= archive.size(); ++i) {
    if (archive[i] == 'P' && archive[i + 1] == 'K' && archive[i + 2] == 1 && archive[i + 3] == 2) {
      last_record = i;
    }
  }
  const auto with_total = [&](std::uint64_t total) {
    auto b = archive;
    // Offset 24 of a directory record is the uncompressed size. Only the stated number changes;
    // the content and the local header stay as they were.
    mail::testing::put32(b, last_record + 24, static_cast<std::uint32_t>(total - others));
    return inspect(b).issues;
  };
  EXPECT_THAT(with_total(52'428'800), IsEmpty());
  EXPECT_EQ(with_total(52'428'801), (std::vector{I::kTooLarge}));
}

// Type is the last segment of the officeDocument relationship address. The values go in unescaped.
std::string relationship(std::string_view type, std::string_view target, std::string_view mode) {
  std::string out =
      R"(<Relationship Id="r9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)";
  out += std::string(type) + "\" Target=\"" + std::string(target) + "\"";
  // An empty mode leaves the attribute out altogether, which is the normal form for a target
  // inside the package.
  if (!mode.empty()) out += " TargetMode=\"" + std::string(mode) + "\"";
  return out + "/>";
}

TEST(PackageInspect, Relationships) {
  struct Case {
    std::string rel;
    std::vector<PackageIssue> want;
  } cases[] = {
      {relationship("attachedTemplate", "https://evil.example/t.dotm", "External"),
       {I::kExternalTemplate}},
      {relationship("attachedTemplate", "C:\\Templates\\t.dotm", "external"), {}},
      {relationship("attachedTemplate", "file:///C:/t.dotm", "EXTERNAL"), {}},
      {relationship("attachedTemplate", "\\\\server\\share\\t.dotm", "External"),
       {I::kExternalTemplate}},
      {relationship("attachedTemplate", "file:////server/t.dotm", "External"),
       {I::kExternalTemplate}},
      {relationship("hyperlink", "https://example.com/", "External"), {}},
      {relationship("image", "https://tracker.example/p.png", "External"), {I::kExternalLink}},
      {relationship("image", "https://tracker.example/p.png", "Externally"), {}},
      {relationship("vbaProject", "vbaProject.bin", ""), {I::kMacros}},
      {relationship("oleObject", "embeddings/x.bin", ""), {I::kEmbeddedObject}},
      {relationship("control", "activeX/activeX1.xml", ""), {I::kActiveX}},
  };
  for (const auto& c : cases) {
    const auto rels = mail::testing::relationships(c.rel);
    // The same document is used for each case, with the relationship in a part of its own, so the
    // package's root relationships stay intact.
    const auto report = inspect(docx("<w:p/>", {{"word/_rels/document.xml.rels", to_bytes(rels)}}));
    EXPECT_EQ(report.issues, c.want) << c.rel;
  }
}

// Past 256 relationship parts none is read; below it a part that does not read is counted and
// the next one is still read.
TEST(PackageInspect, RelationshipPartsAreCountedThenReadInTurn) {
  const auto with_parts = [](std::size_t total, bool first_unreadable) {
    // `total` includes the root relationships part that docx() brings, so 256 in total means 255
    // parts in `extra`.
    std::vector<zipw::ZipFile> extra;
    // Markup cut off inside its first tag, placed ahead of the part with the external link to show
    // that reading goes on after a failure.
    if (first_unreadable) extra.push_back({"word/_rels/a.xml.rels", to_bytes("<Relationships")});
    extra.push_back(
        {"word/_rels/b.xml.rels", to_bytes(mail::testing::relationships(relationship(
                                      "image", "https://tracker.example/p.png", "External")))});
    // The document's own part is the first.
    while (extra.size() + 1 < total) {
      // The current size is part of the name, so each filler part is distinct and none is reported
      // as a duplicate.
      extra.push_back({"word/_rels/x" + std::to_string(extra.size()) + ".xml.rels",
                       to_bytes(mail::testing::relationships(""))});
    }
    return inspect(docx("<w:p/>", std::move(extra))).issues;
  };
  // The link is reported at 256 parts. At 257 it is absent, since the limit is applied to the
  // count before reading. With three parts, the root, the broken one and the linked one, both
  // issues appear.
  EXPECT_EQ(with_parts(256, false), (std::vector{I::kExternalLink}));
  EXPECT_EQ(with_parts(257, false), (std::vector{I::kTooManyEntries}));
  EXPECT_EQ(with_parts(3, true), (std::vector{I::kMalformed, I::kExternalLink}));
}

// An attribute named twice under different prefixes counts by its local name, the later one
// replacing the earlier.
TEST(PackageInspect, ARelationshipsLaterAttributeOfOneLocalNameWins) {
  const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The first two pairs turn on TargetMode: the later Internal clears the link, the later External
  // brings it back. The next two turn on Type in the same way, as a hyperlink may be external and
  // an image may not. The trailing space in "External " is not trimmed, so it does not match.
  struct Case {
    std::string attributes;
    std::vector<PackageIssue> want;
  } cases[] = {
      {"TargetMode=\"External\" x:TargetMode=\"Internal\" Type=\"" + type + "image\"", {}},
      {"TargetMode=\"Internal\" x:TargetMode=\"External\" Type=\"" + type + "image\"",
       {I::kExternalLink}},
      {"TargetMode=\"External\" Type=\"" + type + "image\" x:Type=\"" + type + "hyperlink\"", {}},
      {"TargetMode=\"External\" Type=\"" + type + "hyperlink\" x:Type=\"" + type + "image\"",
       {I::kExternalLink}},
      // Exactly the eight letters, in any ASCII case.
      {"TargetMode=\"eXtErNaL\" Type=\"" + type + "image\"", {I::kExternalLink}},
      {"TargetMode=\"External \" Type=\"" + type + "image\"", {}},
  };
  for (const auto& c : cases) {
    // The prefix x is bound to a namespace, so x:TargetMode beside TargetMode is well-formed XML.
    // The target stays external in each case, leaving the attributes under test to decide.
    const std::string rels =
        R"(<Relationships xmlns:x="urn:x"><Relationship Id="r9" Target="https://tracker.example/p.png" )" +
        c.attributes + "/></Relationships>";
    const auto report = inspect(docx("<w:p/>", {{"word/_rels/document.xml.rels", to_bytes(rels)}}));
    EXPECT_EQ(report.issues, c.want) << c.attributes;
  }
}

TEST(PackageInspect, ContentTypes) {
  // Default and Override are both judged by their ContentType; a missing Extension or PartName
  // does not matter. A root other than Types, a document type declaration with entities and a
  // cut-off tag each make the part malformed.
  struct Case {
    std::string types;
    std::vector<PackageIssue> want;
  } cases[] = {
      {R"(<Types><Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/></Types>)",
       {I::kMacros}},
      {R"(<Types><Override ContentType="application/vnd.ms-word.document.macroEnabled.main+xml"/></Types>)",
       {I::kMacros}},
      {R"(<Types><Default ContentType="application/vnd.ms-office.activeX+xml"/></Types>)",
       {I::kActiveX}},
      {R"(<Types><Default ContentType="application/vnd.openxmlformats-officedocument.oleObject"/></Types>)",
       {I::kEmbeddedObject}},
      {R"(<Other/>)", {I::kMalformed}},
      {R"(<!DOCTYPE Types [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><Types a="&b;"/>)",
       {I::kMalformed}},
      {R"(<Types><Default)", {I::kMalformed}},
  };
  for (const auto& c : cases) {
    auto files = docx_files();
    // docx_files puts the content types at index 0, so the replacement keeps the name and position
    // and changes the content alone.
    files[0].content = to_bytes(c.types);
    EXPECT_EQ(inspect(zip_of(files)).issues, c.want) << c.types;
  }
  auto files = docx_files();
  files[0].name = "[content_types].xml";  // recognised, but the exact name is missing
  EXPECT_EQ(inspect(zip_of(files)).issues, (std::vector{I::kMalformed}));
}

std::vector<std::uint8_t> odt_with(std::string_view manifest_extra, std::string_view content) {
  // The manifest extra goes between the manifest tags and the content is used whole, so a case
  // must supply a complete document or a deliberately broken one.
  return zip_of({{"mimetype", to_bytes("application/vnd.oasis.opendocument.text")},
                 {"META-INF/manifest.xml", to_bytes(std::string("<manifest>") +
                                                    std::string(manifest_extra) + "</manifest>")},
                 {"content.xml", to_bytes(content)}});
}

TEST(PackageInspect, OpenDocumentParts) {
  // The root element is left open; each case closes it after its own markup.
  const std::string doc =
      R"(<office:document-content xmlns:office="o" xmlns:xlink="x" xmlns:text="t">)";
  // A relative address passes, and so does an outside one on text:a, which is a hyperlink. "a
  // b:thing" has a space before its colon and ":thing" has nothing there, so neither has a scheme.
  // A single "/" names no server, unlike "//server". The manifest cases keep the content clean, so
  // their issue comes from the file entry.
  struct Case {
    std::string manifest;
    std::string content;
    std::vector<PackageIssue> want;
  } cases[] = {
      {"",
       doc +
           R"(<text:p><draw xlink:href="vnd.sun.star.script:Standard.Module1.Main"/></text:p></office:document-content>)",
       {I::kScripts}},
      {"", doc + R"(<draw xlink:href="Pictures/1.png"/></office:document-content>)", {}},
      {"",
       doc + R"(<draw xlink:href=" HTTPS://example.com/x.png"/></office:document-content>)",
       {I::kExternalLink}},
      {"",
       doc + R"(<draw xlink:href="\\server\x.png"/></office:document-content>)",
       {I::kExternalLink}},
      {"", doc + R"(<text:a xlink:href="https://example.com/"/></office:document-content>)", {}},
      // The address is trimmed of any Unicode white space before it is judged; a scheme is
      // letters, digits, "+", "-" and "." before the first colon.
      {"",
       doc + "<draw "
             "xlink:href=\"\u0085\u2028\u3000//server/x.png\u00A0\"/></office:document-content>",
       {I::kExternalLink}},
      {"",
       doc + "<draw xlink:href=\"\u2007\\\\server\\x.png\"/></office:document-content>",
       {I::kExternalLink}},
      {"",
       doc + "<draw xlink:href=\"\u2028x-y+1.z:thing\"/></office:document-content>",
       {I::kExternalLink}},
      {"", doc + R"(<draw xlink:href="a b:thing"/></office:document-content>)", {}},
      {"", doc + R"(<draw xlink:href=":thing"/></office:document-content>)", {}},
      {"", doc + R"(<draw xlink:href="/"/></office:document-content>)", {}},
      {"", doc + R"(<office:event-listener/></office:document-content>)", {I::kScripts}},
      {"", doc + R"(<unclosed></office:document-content>)", {I::kMalformed}},
      {R"(<file-entry full-path="content.xml"><encryption-data/></file-entry>)",
       doc + "</office:document-content>",
       {I::kEncrypted}},
      {R"(<file-entry full-path="Basic/Standard/Module1.xml"/>)",
       doc + "</office:document-content>",
       {I::kScripts}},
      {R"(<file-entry full-path="Object 1/content.xml"/>)",
       doc + "</office:document-content>",
       {I::kEmbeddedObject}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspect(odt_with(c.manifest, c.content)).issues, c.want) << c.manifest << c.content;
  }
}

TEST(PackageInspect, EmbeddedContent) {
  const auto macro_docx = docx("<w:p/>", {{"word/vbaProject.bin", to_bytes("vba")}});
  const auto plain_zip = zip_of({{"a.txt", to_bytes("x")}});
  const auto activex_docx = docx("<w:p/>", {{"word/activeX/activeX1.xml", to_bytes("<x/>")}});
  const auto activex_macro_docx = docx("<w:p/>", {{"word/activeX/activeX1.xml", to_bytes("<x/>")},
                                                  {"word/vbaProject.bin", to_bytes("vba")}});
  // Two levels deep: the document holds inner.docx, which is really the plain ZIP without a known
  // kind, and is itself embedded by a case below.
  const auto twice = docx("<w:p/>", {{"word/embeddings/inner.docx", plain_zip}});
  const auto vba_object = mail::testing::build_cfb({{"_VBA_PROJECT_CUR", {}, true}});
  // Inside "docx with a control" the ActiveX issue is dropped and nothing remains, so
  // kEmbeddedObject stands in for it. With a macro project beside the control, kMacros remains and
  // is carried alone. A clean embedded document brings no issue at all.
  struct Case {
    const char* label;
    std::vector<zipw::ZipFile> extra;
    std::vector<PackageIssue> want;
  } cases[] = {
      {"docx with macros", {{"word/embeddings/a.docx", macro_docx}}, {I::kMacros}},
      {"clean docx", {{"word/embeddings/a.docx", docx()}}, {}},
      // An embedded package's embedding issues are not carried: it counts as an embedded
      // object when nothing else remains.
      {"docx with a control", {{"word/embeddings/a.docx", activex_docx}}, {I::kEmbeddedObject}},
      {"docx with a control and macros",
       {{"word/embeddings/a.docx", activex_macro_docx}},
       {I::kMacros}},
      {"plain zip", {{"word/embeddings/a.zip", plain_zip}}, {I::kUnknownPackage}},
      {"package inside an embedded package",
       {{"word/embeddings/b.docx", twice}},
       {I::kUnknownPackage}},
      {"ole object with a project",
       {{"word/embeddings/object.dat", vba_object}},
       {I::kMacros, I::kEmbeddedObject}},
      {"program among the embeddings",
       {{"word/embeddings/x.dat", to_bytes("MZ\x90")}},
       {I::kExecutableContent}},
      {"unknown embedded data",
       {{"word/embeddings/x.dat", to_bytes("data")}},
       {I::kEmbeddedObject}},
      {"program among the media", {{"media/run", to_bytes("MZ\x90")}}, {I::kExecutableContent}},
      {"ELF among the media",
       {{"media/run", to_bytes("\x7f"
                               "ELF")}},
       {I::kExecutableContent}},
      // Embedding issues alone leave the scan running; any other issue ends it.
      {"program beside an ActiveX part",
       {{"word/activeX/activeX1.xml", to_bytes("<x/>")}, {"media/run", to_bytes("MZ")}},
       {I::kActiveX, I::kExecutableContent}},
      {"program beside a macro project",
       {{"word/vbaProject.bin", to_bytes("vba")}, {"media/run", to_bytes("MZ")}},
       {I::kMacros}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect(docx("<w:p/>", c.extra)).issues, c.want) << c.label;

  // Markup is not tested for programs.
  auto files = docx_files();
  // Index 2 is the document part. It opens with a program's two letters and is not XML, yet the
  // report stays empty.
  files[2].content = to_bytes("MZ not xml");
  EXPECT_THAT(inspect(zip_of(files)).issues, IsEmpty());
  // An iWork package gets the embedded-content scan only.
  EXPECT_EQ(inspect(zip_of(
                {{"Index/Document.iwa", to_bytes("x")}, {"media/run", to_bytes("#!/bin/sh")}})),
            (PackageReport{{I::kExecutableContent}, 2, PackageKind::kIWork}));
}

TEST(PackageHelpers, LocalTemplatePaths) {
  // Decoding runs three times: "%25252F" becomes "%252F", "%2F" and then "/", which uncovers the
  // server. "%2525252F" ends as "%2F" and is taken for a relative path. A single letter before a
  // colon is a drive, so "C:x.dotm" is local while "mailto:x" is not. "%2" is too short to decode
  // and stays as it is.
  struct Case {
    std::string_view path;
    bool local;
  } cases[] = {
      {"%5C%5Cserver%5Cshare%5Ct.dotm", false},
      {"%255C%255Cserver%255Ct.dotm", false},
      {"", true},
      {"   ", true},
      {"templates/normal.dotm", true},
      {"C:x.dotm", true},
      {"C:\\Templates\\t.dotm", true},
      {"mailto:x", false},
      {"https://example.com/t.dotm", false},
      {"file:///C:/t.dotm", true},
      {"FILE:///c:/t.dotm", true},
      {"file:////server/t.dotm", false},
      {"file:///\\server/t.dotm", false},
      {"//server/t.dotm", false},
      {"/\\server/t.dotm", false},
      // Unicode white space is trimmed, before and after decoding; decoding stops after three
      // passes.
      {"\u00A0\\\\server\\t.dotm", false},
      {"%E3%80%80//server/t.dotm", false},
      {"%25252F%25252Fserver/t.dotm", false},
      {"%2525252F%2525252Fserver/t.dotm", true},
      {"file:///", true},
      {"%2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_template_path(c.path), c.local) << c.path;
}

TEST(PackageHelpers, SignaturesAndPackagedNames) {
  // The ELF literals are split because a hex escape takes in each hex digit that follows, and the
  // E would become part of \x7f. "M" and the three-byte ELF prefix show that input shorter than a
  // signature does not match.
  struct Magic {
    std::string bytes;
    bool executable;
  } magics[] = {{"MZ", true},
                {"M", false},
                {"#!", true},
                {"\x7f"
                 "ELF",
                 true},
                {"\x7f"
                 "EL",
                 false},
                {"\xfe\xed\xfa\xce", true},
                {"\xcf\xfa\xed\xfe", true},
                {"\xca\xfe\xba\xbe", true},
                {"PK\3\4", false}};
  for (const auto& m : magics)
    EXPECT_EQ(executable_magic(to_bytes(m.bytes)), m.executable) << m.bytes;

  using namespace std::string_literals;
  // The `s` suffix keeps the NULs, which divide the bytes into pieces. In "report.pdf\0.exe\0" the
  // second piece is only an extension and names nothing. 256 letters plus ".exe" make the longest
  // piece read, 260 bytes; one more is skipped. The last case shows that an overlong piece does
  // not hide the one before it.
  struct Names {
    std::string bytes;
    bool dangerous;
  } names[] = {
      {"Package\0\0invoice.pdf.exe\0"s, true},
      {"C:\\Users\\x\\evil.JS"s, true},
      {"report.docm"s, true},
      {"report.pdf\0.exe\0"s, false},
      {"x.exe\x01"s, false},
      {"ex"s, false},
      {"archive.verylongext"s, false},
      {"dir.exe/file"s, false},
      // A piece is read at 3 to 260 bytes; a dot that starts the file name names nothing.
      {std::string(256, 'a') + ".exe", true},
      {std::string(257, 'a') + ".exe", false},
      {"\0a.x\0"s, false},
      {"dir/.exe"s, false},
      {"x.sh\0"s + std::string(300, 'a'), true},
  };
  for (const auto& n : names)
    EXPECT_EQ(package_names_danger(to_bytes(n.bytes)), n.dangerous) << n.bytes;

  // The match starts at the third byte, so the whole buffer is searched. The same letters as
  // single bytes do not count, and a buffer shorter than the text must give false without reading
  // past its end.
  EXPECT_TRUE(contains_utf16(to_bytes(std::string("x\0V\0B\0A\0", 8)), "VBA"));
  EXPECT_FALSE(contains_utf16(to_bytes("VBA"), "VBA"));
  EXPECT_FALSE(contains_utf16(to_bytes("V"), "VBA"));
}

// An Excel 4 macro sheet record in an embedded workbook, down to the last offset a whole
// record fits at: the sheet state, the sheet type, the name length and the two record lengths.
TEST(PackageHelpers, MacroSheetRecordsAreFoundUpToTheLastOffset) {
  // Always 12 bytes with one name letter, whatever `n` and `length` claim, so the cases test the
  // declared numbers and not the name itself.
  const auto record = [](std::uint8_t state, std::uint8_t type, std::uint8_t n,
                         std::uint16_t length) {
    return std::vector<std::uint8_t>{0x85,
                                     0x00,
                                     static_cast<std::uint8_t>(length & 0xFF),
                                     static_cast<std::uint8_t>(length >> 8),
                                     0,
                                     0,
                                     0,
                                     0,
                                     state,
                                     type,
                                     n,
                                     'M'};
  };
  // A length must be n + 8 for single-byte names or 2n + 8 for wide ones: 1 gives 9, and 31 gives
  // 70. The names of 0 and 32 carry a fitting n + 8, so their refusal comes from the name length,
  // which must be 1 to 31.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> tail;
    bool macros;
  } cases[] = {
      {"n + 8", record(0, 1, 1, 9), true},
      {"2n + 8", record(2, 1, 31, 70), true},
      {"another length", record(0, 1, 1, 11), false},
      {"state above 2", record(3, 1, 1, 9), false},
      {"a worksheet", record(0, 0, 1, 9), false},
      {"an empty name", record(0, 1, 0, 8), false},
      {"a name of 32", record(0, 1, 32, 40), false},
  };
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      // The record is added after the compound file and not inside its Workbook stream, so it is
      // found by searching the object's raw bytes.
      auto object = mail::testing::build_cfb({{"Workbook", std::vector<std::uint8_t>(64, 0)}});
      // The record ends the object; cut by one byte it no longer fits.
      object.insert(object.end(), c.tail.begin(), c.tail.end() - (whole ? 0 : 1));
      std::vector<PackageIssue> issues;
      scan_cfb_object(object, issues);
      // Looks for kMacros alone, as the scan may add other issues to the list.
      const bool macros = std::find(issues.begin(), issues.end(), I::kMacros) != issues.end();
      EXPECT_EQ(macros, c.macros && whole) << c.label << (whole ? "" : ", cut");
    }
  }
}

TEST(PackageHelpers, CompoundFileEntriesAreFoundByName) {
  // The stream's 600 bytes are below the mini-stream cutoff; finding an entry and its size does
  // not depend on reading its content.
  const auto cfb = mail::testing::build_cfb({{"WordDocument", std::vector<std::uint8_t>(600, 1)},
                                             {"Macros", {}, true},
                                             {"\x01Ole10Native", to_bytes("x")}});
  const auto word = cfb_find_entry(cfb, "worddocument");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->size, 600u);
  EXPECT_TRUE(cfb_find_entry(cfb, "MACROS"));
  EXPECT_TRUE(cfb_find_entry(cfb, "\x01Ole10Native"));
  // A name must match whole, so the start of "Macros" is not enough. An empty name finds nothing,
  // and neither does one of 32 characters, more than a directory entry can hold.
  EXPECT_FALSE(cfb_find_entry(cfb, "Macro"));
  EXPECT_FALSE(cfb_find_entry(cfb, ""));
  EXPECT_FALSE(cfb_find_entry(cfb, std::string(32, 'A')));
  // One byte short of the 512-byte header, so there is no directory to search.
  EXPECT_FALSE(
      cfb_find_entry(std::vector<std::uint8_t>(cfb.begin(), cfb.begin() + 511), "WordDocument"));
}

// Directory names are compared in full Unicode upper case, code unit by code unit as the
// name-length field counts them, an unpaired surrogate read as U+FFFD.
TEST(PackageHelpers, CompoundFileNamesCompareInUnicodeUpperCase) {
  // Renames the only stream inside a finished file, which allows UTF-16 names that CfbItem's
  // single-byte ones cannot express. A name may have up to 31 units.
  const auto named = [](std::u16string name) {
    auto cfb = mail::testing::build_cfb({{"X", to_bytes("x")}});
    for (std::size_t at = 512; at + 128 <= cfb.size(); at += 128) {
      // Entries are 128 bytes, so the walk starts after the header and looks at each slot. The
      // name X together with the stream type 2 passes over the FAT sector and the root entry.
      if (cfb[at] != 'X' || cfb[at + 1] != 0 || cfb[at + 66] != 2) continue;
      for (std::size_t i = 0; i < name.size(); ++i) mail::testing::put16(cfb, at + 2 * i, name[i]);
      // Comparison uses this field, so it has to follow the new name: the 31-letter case gives 64,
      // the full size of the name field.
      mail::testing::put16(cfb, at + 64, static_cast<std::uint32_t>(2 * name.size() + 2));
      break;
    }
    return cfb;
  };
  // The sharp s matches itself but not "SS", which has two units against one. Final and capital
  // sigma share an upper case, as do dotless i and i. The emoji takes two units, a surrogate pair,
  // and must match as such.
  struct Case {
    std::u16string stored;
    std::string asked;
    bool found;
  } cases[] = {
      {u"\u00f6l", "\u00d6L", true},
      {u"\u00df", "\u00df", true},
      {u"SS", "\u00df", false},
      {u"\u03c2", "\u03a3", true},
      {u"\u0131", "i", true},
      {std::u16string(1, char16_t{0xD800}), "\uFFFD", true},
      {u"\U0001F600", "\U0001F600", true},
      {std::u16string(31, u'a'), std::string(31, 'A'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfb_find_entry(named(c.stored), c.asked).has_value(), c.found) << c.asked;
  }
}

TEST(PackageHelpers, FinishedReportsAreSortedAndDistinct) {
  // The second kMacros is dropped and kEncrypted moves to the front, as it is ordered before
  // kMacros.
  PackageReport report{{I::kMacros, I::kEncrypted, I::kMacros}, 0, PackageKind::kOoxml};
  finish_report(report);
  EXPECT_THAT(report.issues, ElementsAre(I::kEncrypted, I::kMacros));
}

}  // namespace
}  // namespace orvel::mail::package
