// Compound-file and RTF documents, built by the fixture's small writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/mail/notarize.h"
#include "orvel/mail/package.h"
#include "package_fixture.h"

namespace orvel::mail::package {
namespace {

using mail::testing::build_cfb;
using mail::testing::CfbItem;
using mail::testing::to_bytes;
using ::testing::ElementsAre;
using I = PackageIssue;
using K = PackageKind;

std::vector<std::uint8_t> rtf(std::string_view body) {
  return to_bytes("{\\rtf1\\ansi " + std::string(body) + "}");
}

std::string hex(const std::vector<std::uint8_t>& bytes) { return notarize::hex(bytes); }

std::vector<std::uint8_t> word_doc(bool encrypted, std::string_view template_path,
                                   std::vector<CfbItem> extra = {}, std::uint16_t count = 2) {
  const auto table = mail::testing::assoc_table(template_path, count);
  // The header states the table's length without its padding: "Normal.dotm" has 11 characters, so
  // 10 + 22 = 32 of the 4096 bytes.
  const auto used = static_cast<std::uint32_t>(10 + 2 * template_path.size());
  // The `true` for table1 has to match the stream name "1Table"; with `false` the table would be
  // looked for in 0Table.
  std::vector<CfbItem> items{{"WordDocument", mail::testing::word_stream(encrypted, true, 0, used)},
                             {"1Table", table}};
  for (auto& item : extra) items.push_back(std::move(item));
  return build_cfb(items);
}

// A BIFF8 sheet record declaring an Excel 4 macro sheet named "Macro1".
std::vector<std::uint8_t> macro_sheet_record() {
  // The stated length of 14 counts what follows the first four bytes: position 4, state 1, type 1,
  // name length 1, name flags 1 and the six letters.
  std::vector<std::uint8_t> r{0x85, 0x00, 14, 0x00, 0, 0, 0, 0, 0x00, 0x01, 6, 0};
  for (const char c : std::string_view("Macro1")) r.push_back(static_cast<std::uint8_t>(c));
  return r;
}

TEST(LegacyInspect, Rtf) {
  const auto vba_object = build_cfb({{"_VBA_PROJECT_CUR", {}, true}});
  // The explicit length of 12 keeps the NULs that a plain literal conversion would stop at: two
  // bytes, the seven letters of "Package" and three NULs.
  std::vector<std::uint8_t> ole_package = to_bytes(std::string("\x02\x00Package\0\x00\x00", 12));
  for (const char c : std::string_view("invoice.pdf.exe"))
    ole_package.push_back(static_cast<std::uint8_t>(c));
  ole_package.push_back(0);
  // The marker counts only within the object's first 64 offsets.
  const auto marker_at = [&](std::size_t offset) {
    // "Package" begins two bytes into ole_package, so offset - 2 filler bytes put it exactly at
    // `offset`: 61 + 2 = 63 for the last offset that counts.
    std::vector<std::uint8_t> data(offset - 2, 0x20);
    data.insert(data.end(), ole_package.begin(), ole_package.end());
    return rtf("{\\object{\\*\\objdata " + hex(data) + "}}");
  };
  // The budget cases count decoded bytes, two hex digits each. The first object's 16,777,217 bytes
  // exceed 16 MiB, so the program in the second goes unreported. With 16,777,000 bytes, 216
  // remain, enough for the 28-byte packaged program.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    PackageReport want;
  } cases[] = {
      {"upper-case signature", to_bytes("{\\RTF1 x}"), {{I::kUnreadable}, 0, std::nullopt}},
      {"plain", rtf("Hello"), {{}, 0, K::kRtf}},
      {"object with a project",
       rtf("{\\object{\\*\\objdata\n" + hex(vba_object) + "}}"),
       {{I::kMacros, I::kEmbeddedObject}, 0, K::kRtf}},
      {"packaged program",
       rtf("{\\object{\\*\\OBJDATA " + hex(ole_package) + "}}"),
       {{I::kEmbeddedObject, I::kExecutableContent}, 0, K::kRtf}},
      {"marker at the last offset",
       marker_at(63),
       {{I::kEmbeddedObject, I::kExecutableContent}, 0, K::kRtf}},
      {"marker past it", marker_at(64), {{I::kEmbeddedObject}, 0, K::kRtf}},
      {"harmless object",
       rtf("{\\object{\\*\\objdata 0102030405060708}}"),
       {{I::kEmbeddedObject}, 0, K::kRtf}},
      {"second object carries the program",
       rtf("{\\*\\objdata 01020304050607}{\\*\\objdata " + hex(ole_package) + "}"),
       {{I::kEmbeddedObject, I::kExecutableContent}, 0, K::kRtf}},
      {"web template",
       rtf("{\\*\\template https://evil.example/t.dotm}"),
       {{I::kExternalTemplate}, 0, K::kRtf}},
      {"local template", rtf("{\\*\\template C:\\\\Templates\\\\Normal.dotm}"), {{}, 0, K::kRtf}},
      {"not the template word", rtf("\\templatefoo https://x"), {{}, 0, K::kRtf}},
      {"budget spent by the first object",
       rtf("{\\*\\objdata " + std::string(2 * 16'777'216 + 2, '0') + "}{\\*\\objdata " +
           hex(ole_package) + "}"),
       {{I::kEmbeddedObject}, 0, K::kRtf}},
      {"budget left for the second",
       rtf("{\\*\\objdata " + std::string(2 * 16'777'000, '0') + "}{\\*\\objdata " +
           hex(ole_package) + "}"),
       {{I::kEmbeddedObject, I::kExecutableContent}, 0, K::kRtf}},
      {"neither rtf nor compound file",
       to_bytes("plain text"),
       {{I::kUnreadable}, 0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect_legacy(c.bytes), c.want) << c.label;
}

TEST(LegacyInspect, TemplateTargets) {
  struct Case {
    std::string doc;
    // One target per template word, in document order. Nested group text is kept, line breaks and
    // a bad hex escape are dropped, and a template word at the very end of the input still yields
    // an empty target.
    std::vector<std::string> want;
  } cases[] = {
      {"{\\*\\template C:\\\\T\\\\N.dotm}", {"C:\\T\\N.dotm"}},
      {"{\\*\\template x\\u8364?y}", {"x\xE2\x82\xACy"}},
      {"{\\*\\template \\u-200?}", {"\xEF\xBC\xB8"}},
      {"{\\*\\template \\u-10000x}", {"?"}},
      {"{\\*\\template \\u55296?}", {"?"}},
      {"{\\*\\template \\uc1\\u55296 ?z}", {"?z"}},
      {"{\\*\\template a\\'41\\'zzb}", {"aAb"}},
      {"{\\*\\template a{\\b bold}c\r\nd\\}e}", {"aboldcd}e"}},
      {"\\templatefoo x", {}},
      {"\\template", {""}},
      {"{\\template one}{\\template two}", {"one", "two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_template_targets(to_bytes(c.doc)), c.want) << c.doc;
  // A target stops growing at 2048 bytes, however long its group is.
  EXPECT_EQ(rtf_template_targets(to_bytes("{\\template " + std::string(3000, 'a') + "}"))[0].size(),
            2048u);
}

TEST(LegacyInspect, WordDocuments) {
  // Encryption is reported alone, even with a Macros storage present. In "one associated string"
  // the path's bytes are in the table, but a count of 1 puts entry 1 out of range, so no template
  // is reported.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    PackageReport want;
  } cases[] = {
      {"clean", word_doc(false, "Normal.dotm"), {{}, 0, K::kWordBinary}},
      {"encrypted with macros",
       word_doc(true, "", {{"Macros", {}, true}}),
       {{I::kEncrypted}, 0, K::kWordBinary}},
      {"macros and objects",
       word_doc(false, "", {{"Macros", {}, true}, {"ObjectPool", {}, true}}),
       {{I::kMacros, I::kEmbeddedObject}, 0, K::kWordBinary}},
      {"network template",
       word_doc(false, "\\\\server\\templates\\x.dot"),
       {{I::kExternalTemplate}, 0, K::kWordBinary}},
      {"one associated string",
       word_doc(false, "\\\\server\\x.dot", {}, 1),
       {{}, 0, K::kWordBinary}},
      {"encrypted ooxml",
       build_cfb({{"EncryptedPackage", to_bytes("x")}}),
       {{I::kEncrypted}, 0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect_legacy(c.bytes), c.want) << c.label;

  // Streams below the mini-stream cutoff are never read.
  const auto small =
      build_cfb({{"WordDocument", mail::testing::word_stream(true, false, 0, 0)}}, 8192);
  // The 4096-byte stream has its encryption bit set but lies below the stated cutoff of 8192. Its
  // directory entry is still found, so the kind is known, while the bit is not seen.
  const auto entry = cfb_find_entry(small, "WordDocument");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(fib_encrypted(small, entry->start_sector, entry->size));
  EXPECT_EQ(inspect_legacy(small), (PackageReport{{}, 0, K::kWordBinary}));
}

// Entry 1 of the associated strings, in both of the table's forms, wherever the header
// places the table in the table stream.
TEST(LegacyInspect, AttachedTemplateOfEachTableForm) {
  using mail::testing::put16;
  const auto narrow = [](std::uint16_t extra, std::string_view path) {
    // The form with single-byte characters: count 2, size of the extra data, then entry 0 as
    // length 1 and "x". Each entry's text is followed by `extra` bytes that a reader must step
    // over to reach the next length.
    std::vector<std::uint8_t> t{2, 0, static_cast<std::uint8_t>(extra), 0, 1, 'x'};
    t.resize(t.size() + extra, 0);
    t.push_back(static_cast<std::uint8_t>(path.size()));
    t.insert(t.end(), path.begin(), path.end());
    t.resize(t.size() + extra, 0);
    return t;
  };
  // The form with UTF-16 characters: a six-byte header, an empty entry 0, then entry 1 of two
  // units, 'a' and a high surrogate with no partner.
  std::vector<std::uint8_t> lone_surrogate(6 + 2 + 2 + 4, 0);
  put16(lone_surrogate, 0, 0xFFFF);
  put16(lone_surrogate, 2, 2);
  put16(lone_surrogate, 8, 2);
  put16(lone_surrogate, 10, 'a');
  put16(lone_surrogate, 12, 0xD800);
  struct Case {
    const char* label;
    std::vector<std::uint8_t> table;
    std::uint32_t offset;
    std::uint32_t length;  // 0: the table's own
    std::optional<std::string> want;
  };
  // The table takes 4 + 2 + 1 + 11 = 18 bytes and the case states 17. The last character is
  // present in the stream but outside the stated length, so the entry is refused whole and not
  // shortened.
  const auto cut_short = narrow(0, "\\\\srv\\a.dot");
  const Case cases[] = {
      {"bytes", narrow(0, "\\\\srv\\a.dot"), 0, 0, "\\\\srv\\a.dot"},
      {"bytes with extra data", narrow(3, "t.dot"), 0, 0, "t.dot"},
      {"at an offset", narrow(0, "t.dot"), 100, 0, "t.dot"},
      {"bytes not UTF-8", narrow(0, "\xFFt"), 0, 0, "\uFFFDt"},
      {"unpaired surrogate", lone_surrogate, 0, 0, "a\uFFFD"},
      {"entry past the table's length", cut_short, 0,
       static_cast<std::uint32_t>(cut_short.size() - 1), std::nullopt},
      {"length below six", narrow(0, ""), 0, 5, std::nullopt},
      {"length above a mebibyte", narrow(0, "t.dot"), 0, 1'048'577, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> table(c.offset, 0);
    table.insert(table.end(), c.table.begin(), c.table.end());
    // Padded to the cutoff so that the table stream is read at all; the header still states the
    // unpadded length.
    table.resize(std::max<std::size_t>(table.size(), 4096), 0);
    const std::uint32_t length = c.length ? c.length : static_cast<std::uint32_t>(c.table.size());
    // table1 is false here, so the header points to 0Table.
    const auto file =
        build_cfb({{"WordDocument", mail::testing::word_stream(false, false, c.offset, length)},
                   {"0Table", table}});
    const auto word = cfb_find_entry(file, "WordDocument");
    ASSERT_TRUE(word) << c.label;
    EXPECT_EQ(word_attached_template(file, word->start_sector, word->size), c.want) << c.label;
  }
}

TEST(LegacyInspect, WorkbooksAndSlides) {
  std::vector<std::uint8_t> sheet(4096, 0);
  const auto record = macro_sheet_record();
  // Placed 100 bytes in, amid zeros, so the record has to be searched for and cannot be taken from
  // the start of the stream.
  std::copy(record.begin(), record.end(), sheet.begin() + 100);
  // The stream names alone decide the kind, even when the streams are empty, and having both names
  // decides nothing. EncryptedSummary means encryption for slides but not for a workbook, and for
  // encrypted slides the VBA storage is not reported.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    PackageReport want;
  } cases[] = {
      {"both",
       build_cfb({{"Workbook", {}}, {"PowerPoint Document", {}}}),
       {{I::kUnknownPackage}, 0, std::nullopt}},
      {"neither", build_cfb({{"Contents", {}}}), {{I::kUnknownPackage}, 0, std::nullopt}},
      {"workbook",
       build_cfb({{"Workbook", std::vector<std::uint8_t>(4096, 0)}}),
       {{}, 0, K::kExcelBinary}},
      {"macro sheet", build_cfb({{"Book", sheet}}), {{I::kMacros}, 0, K::kExcelBinary}},
      {"workbook with objects",
       build_cfb({{"Workbook", {}}, {"_VBA_PROJECT", {}, true}, {"ObjectPool", {}, true}}),
       {{I::kMacros, I::kEmbeddedObject}, 0, K::kExcelBinary}},
      {"encrypted workbook",
       build_cfb({{"Workbook", {}}, {"EncryptedSummary", {}}}),
       {{}, 0, K::kExcelBinary}},
      {"encrypted slides",
       build_cfb({{"PowerPoint Document", {}}, {"EncryptedSummary", {}}, {"VBA", {}, true}}),
       {{I::kEncrypted}, 0, K::kPowerPointBinary}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect_legacy(c.bytes), c.want) << c.label;
}

TEST(LegacyInspect, StreamsFollowTheSectorChain) {
  // 5000 bytes take ten sectors, the last one holding 392, so a read has to follow the chain and
  // stop inside a sector.
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto cfb = build_cfb({{"Big", data}});
  const auto entry = cfb_find_entry(cfb, "Big");
  ASSERT_TRUE(entry);
  // The last argument caps the bytes returned: 1000 ends within the second sector, and 0 gives an
  // empty stream, which differs from no result.
  EXPECT_EQ(cfb_read_stream(cfb, entry->start_sector, entry->size, 1 << 20), data);
  EXPECT_EQ(cfb_read_stream(cfb, entry->start_sector, entry->size, 1000),
            std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
  EXPECT_EQ(cfb_read_stream(cfb, entry->start_sector, entry->size, 0), std::vector<std::uint8_t>{});
  // A size beyond what the chain holds, and a chain that starts past the end.
  EXPECT_FALSE(cfb_read_stream(cfb, entry->start_sector, 9000, 9000));
  // Ten sectors hold 5120 bytes, so the 9000 asked for above cannot be met and nothing partial is
  // returned. A start past the file, or the end marker as start, also gives no result.
  EXPECT_FALSE(cfb_read_stream(cfb, 5000, 4096, 4096));
  EXPECT_FALSE(cfb_read_stream(cfb, 0xFFFFFFFE, 4096, 4096));
}

// A sector that starts exactly at the end of the file adds no bytes but does not end its
// chain: only one that starts beyond the end does.
TEST(LegacyInspect, ASectorAtTheEndOfTheFileLeadsOnThroughItsChain) {
  // Room for the header and sectors 0 and 1. Sector 2 would start at 3 * 512 = 1536, exactly the
  // file's size. No directory is written, as cfb_read_stream is handed the start sector and size
  // directly.
  std::vector<std::uint8_t> file(512 * 3, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(signature), std::end(signature), file.begin());
  file[30] = 9;                // 512-byte sectors
  put32(44, 1);                // one FAT sector,
  put32(76, 0);                // sector 0
  put32(512 + 4, 0xFFFFFFFE);  // sector 1 ends its chain
  put32(512 + 8, 1);           // sector 2, at the end of the file, leads on to sector 1
  for (std::size_t i = 1024; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> sector_one(file.begin() + 1024, file.end());
  // Sector 2 gives 0 bytes and leads to sector 1, whose 512 bytes complete the stream. Sector 3
  // would start at 2048, past the end, and gives no result.
  EXPECT_EQ(cfb_read_stream(file, 2, 512, 512), sector_one);
  EXPECT_FALSE(cfb_read_stream(file, 3, 512, 512));
}

}  // namespace
}  // namespace orvel::mail::package
