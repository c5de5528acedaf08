// Compound-file documents (Word, Excel and PowerPoint binaries) and the dispatch of legacy
// inspection. Streams are read through the FAT chain named in the header only.
#include <algorithm>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/package.h"
#include "package_internal.h"
#include "package_rtf.h"

namespace orvel::mail::package {
namespace {

// Higher values are markers, such as FFFFFFFE for the end of a chain, and not sector positions.
constexpr std::uint32_t kLastRegularSector = 0xFFFFFFF9;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint64_t kWordHeadBytes = 2048;
// assoc_template reads its first four bytes before it checks any length, so it depends on this
// minimum.
constexpr std::uint32_t kMinAssocBytes = 6;
constexpr std::uint32_t kMaxAssocBytes = 1'048'576;

struct CfbGeometry {
  std::uint64_t sector_size = 0;
  // Streams shorter than this are kept in the mini stream, which cfb_read_stream does not read. It
  // is at least 1, so an empty stream is refused too.
  std::uint32_t mini_cutoff = 1;
};

// The 60 bytes reach to the end of the cutoff field at offset 56. Shifts 9 and 12 give sectors of
// 512 and 4096 bytes; refusing the rest keeps the shift defined and the later divisions away from
// zero.
std::optional<CfbGeometry> geometry(std::span<const std::uint8_t> b) {
  if (b.size() < 60) return std::nullopt;
  const std::uint16_t shift = le16(b, 30);
  if (shift != 9 && shift != 12) return std::nullopt;
  return CfbGeometry{std::uint64_t{1} << shift, std::max<std::uint32_t>(le32(b, 56), 1)};
}

// The list starts at byte 76 and its 109 entries end exactly at byte 512. With 512-byte sectors
// each FAT sector maps 128 sectors, so at most 13,952 sectors can be followed.
std::vector<std::uint32_t> fat_sectors(std::span<const std::uint8_t> b) {
  const std::size_t count = std::min<std::size_t>(le32(b, 44), kHeaderDifatEntries);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < count && 76 + 4 * i + 4 <= b.size(); ++i)
    out.push_back(le32(b, 76 + 4 * i));
  return out;
}

std::string utf16le_text(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t unit = le16(b, i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < b.size()) {
      const char32_t next = le16(b, i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired half falls through
        // and becomes FFFD, and an odd last byte is ignored.
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    base::append_utf8(out, unit);
  }
  return out;
}

// Entry 1 of the associated-strings table: the attached template's path.
std::optional<std::string> assoc_template(std::span<const std::uint8_t> t) {
  // A leading FFFF marks the two-byte form: the count and the per-entry extra size then follow it,
  // and lengths count UTF-16 units. Otherwise the count comes first and both lengths and
  // characters take one byte.
  const bool wide = le16(t, 0) == 0xFFFF;
  if (wide && t.size() <= 7) return std::nullopt;
  const std::size_t header = wide ? 6 : 4;
  const std::uint16_t count = le16(t, wide ? 2 : 0);
  const std::uint16_t extra = le16(t, wide ? 4 : 2);
  if (count < 2) return std::nullopt;
  std::size_t at = header;
  std::span<const std::uint8_t> entry;
  // Entries vary in length, so entry 0 must be measured to find entry 1. In the wide form, with 3
  // characters in entry 0 and no extra bytes, entry 1 starts at 6 + 2 + 6 = 14.
  for (int i = 0; i < 2; ++i) {
    const std::size_t length_bytes = wide ? 2 : 1;
    if (at + length_bytes > t.size()) return std::nullopt;
    const std::size_t chars = wide ? le16(t, at) : t[at];
    const std::size_t body = wide ? 2 * chars : chars;
    if (at + length_bytes + body + extra > t.size()) return std::nullopt;
    entry = t.subspan(at + length_bytes, body);
    at += length_bytes + body + extra;
  }
  return wide ? utf16le_text(entry) : base::lossy_utf8(as_text(entry));
}

// A path that is missing, unreadable or blank raises no issue. Trimming serves the blank test
// only; the local-path test gets the text as stored.
bool external_template(std::span<const std::uint8_t> bytes, const CfbEntry& word) {
  const auto path = word_attached_template(bytes, word.start_sector, word.size);
  return path && !base::trim_unicode_space(*path).empty() && !is_local_template_path(*path);
}

PackageReport scan_word(std::span<const std::uint8_t> bytes, const CfbEntry& word) {
  PackageReport report{{}, 0, PackageKind::kWordBinary};
  // Encryption is reported alone, and the macro, object and template checks are skipped.
  if (fib_encrypted(bytes, word.start_sector, word.size)) {
    report.issues = {PackageIssue::kEncrypted};
    return report;
  }
  if (has_vba_entry(bytes)) report.issues.push_back(PackageIssue::kMacros);
  if (cfb_find_entry(bytes, "ObjectPool")) report.issues.push_back(PackageIssue::kEmbeddedObject);
  if (external_template(bytes, word)) report.issues.push_back(PackageIssue::kExternalTemplate);
  return report;
}

PackageReport scan_compound(std::span<const std::uint8_t> bytes) {
  // This comes before the lookups because an encrypted Office Open XML file is a compound file
  // without the usual document streams, and would otherwise end as kUnknownPackage.
  if (has_ooxml_encryption(bytes))
    return PackageReport{{PackageIssue::kEncrypted}, 0, std::nullopt};
  if (const auto word = cfb_find_entry(bytes, "WordDocument")) return scan_word(bytes, *word);
  const bool workbook = cfb_find_entry(bytes, "Workbook") || cfb_find_entry(bytes, "Book");
  const bool slides = cfb_find_entry(bytes, "PowerPoint Document").has_value();
  // The two are equal when neither stream is present or both are, and in both cases the kind
  // cannot be settled.
  if (workbook == slides) return PackageReport{{PackageIssue::kUnknownPackage}, 0, std::nullopt};
  PackageReport report{
      {}, 0, workbook ? PackageKind::kExcelBinary : PackageKind::kPowerPointBinary};
  if (slides && contains_utf16(bytes, "EncryptedSummary")) {
    report.issues = {PackageIssue::kEncrypted};
    return report;
  }
  if (has_vba_entry(bytes) || (workbook && has_macro_sheet_record(bytes))) {
    report.issues.push_back(PackageIssue::kMacros);
  }
  if (cfb_find_entry(bytes, "ObjectPool")) report.issues.push_back(PackageIssue::kEmbeddedObject);
  return report;
}

}  // namespace

// Returns the first min(limit, size) bytes of a stream, or nothing if the chain ends or leaves the
// file before that many are collected. Partial data is never returned, but a stream shorter than
// `limit` is a success, so callers must check the length they need.
std::optional<std::vector<std::uint8_t>> cfb_read_stream(std::span<const std::uint8_t> bytes,
                                                         std::uint32_t start_sector,
                                                         std::uint32_t size, std::uint64_t limit) {
  const auto geo = geometry(bytes);
  if (!geo || size < geo->mini_cutoff) return std::nullopt;
  const std::vector<std::uint32_t> fat = fat_sectors(bytes);
  const std::uint64_t wanted = std::min<std::uint64_t>(limit, size);
  std::vector<std::uint8_t> out;
  if (wanted == 0) return out;
  const std::uint64_t per_fat = geo->sector_size / 4;
  std::uint64_t sector = start_sector;
  // The step count is bounded so that a chain looping back on itself still ends. For 1000 bytes in
  // 512-byte sectors two steps are enough and three are allowed.
  for (std::uint64_t walked = 0; walked < wanted / geo->sector_size + 2; ++walked) {
    if (sector > kLastRegularSector) break;
    // The header takes the place of one whole sector, so sector 0 starts at one sector size into
    // the file.
    const std::uint64_t offset = (sector + 1) * geo->sector_size;
    if (offset > bytes.size()) break;
    const std::uint64_t end = std::min<std::uint64_t>(offset + geo->sector_size, bytes.size());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(end));
    if (out.size() >= wanted) {
      out.resize(wanted);
      return out;
    }
    const std::uint64_t fat_index = sector / per_fat;
    if (fat_index >= fat.size()) break;
    // With 512-byte sectors a FAT sector holds 128 entries, so the successor of sector 300 is in
    // FAT sector 2, entry 44, byte 176. The sum is done in 64 bits; in 32 bits a FAT entry of
    // FFFFFFFF would wrap to offset 0.
    const std::uint64_t at =
        (std::uint64_t{fat[fat_index]} + 1) * geo->sector_size + (sector % per_fat) * 4;
    if (at + 4 > bytes.size()) break;
    sector = le32(bytes, at);
  }
  return std::nullopt;
}

// Reads the flag straight from the stream's first sector, without following the chain. False also
// covers the cases where the flag cannot be read.
bool fib_encrypted(std::span<const std::uint8_t> bytes, std::uint32_t start_sector,
                   std::uint32_t size) {
  const auto geo = geometry(bytes);
  if (!geo || size < geo->mini_cutoff || start_sector > kLastRegularSector) return false;
  const std::uint64_t at = (std::uint64_t{start_sector} + 1) * geo->sector_size;
  if (at + 12 > bytes.size() || le16(bytes, at) != kWordIdent) return false;
  // Bit 0 of byte 11 is the encryption flag in Word's file header.
  return (bytes[at + 11] & 1) != 0;
}

std::optional<std::string> word_attached_template(std::span<const std::uint8_t> bytes,
                                                  std::uint32_t start_sector, std::uint32_t size) {
  const auto head = cfb_read_stream(bytes, start_sector, size, kWordHeadBytes);
  if (!head || head->size() < 12 || le16(*head, 0) != kWordIdent) return std::nullopt;
  const std::span<const std::uint8_t> w(*head);
  // Bit 1 of the same flag byte tells which of the two table streams this document uses.
  const std::string_view table_name = (w[11] & 2) != 0 ? "1Table" : "0Table";
  if (w.size() < 34) return std::nullopt;
  // Two counted arrays of varying size come before the offset/length pairs, so each position
  // depends on the count before it. With counts 14 and 22, `cslw_at` is 62, `pairs_at` is 152 and
  // pair 32 is at 154 + 256 = 410.
  const std::size_t cslw_at = 34 + 2 * std::size_t{le16(w, 32)};
  if (cslw_at + 2 > w.size()) return std::nullopt;
  const std::size_t pairs_at = cslw_at + 2 + 4 * std::size_t{le16(w, cslw_at)};
  if (pairs_at + 2 > w.size() || le16(w, pairs_at) < 33) return std::nullopt;
  const std::size_t assoc_at = pairs_at + 2 + 8 * 32;
  if (assoc_at + 8 > w.size()) return std::nullopt;
  const std::uint32_t fc = le32(w, assoc_at);
  const std::uint32_t lcb = le32(w, assoc_at + 4);
  if (lcb < kMinAssocBytes || lcb > kMaxAssocBytes) return std::nullopt;
  const auto table_entry = cfb_find_entry(bytes, table_name);
  if (!table_entry) return std::nullopt;
  // Added in 64 bits so that a large `fc` cannot wrap. The table is read from its start, so the
  // limit must include the bytes before `fc`.
  const std::uint64_t needed = std::uint64_t{fc} + lcb;
  const auto table = cfb_read_stream(bytes, table_entry->start_sector, table_entry->size, needed);
  // A table stream shorter than `needed` comes back whole but short; without this test the subspan
  // below would run past it.
  if (!table || table->size() < needed) return std::nullopt;
  return assoc_template(std::span<const std::uint8_t>(*table).subspan(fc, lcb));
}

// The size limit is tested before any scan. Each branch replaces the whole report and then passes
// through finish_report, so the issues come out sorted and without repeats.
PackageReport inspect_legacy(std::span<const std::uint8_t> bytes) {
  PackageReport report;
  if (bytes.size() > kMaxInputBytes) {
    report = PackageReport{{PackageIssue::kTooLarge}, 0, std::nullopt};
  } else if (as_text(bytes).starts_with("{\\rtf")) {
    report = PackageReport{scan_rtf(bytes), 0, PackageKind::kRtf};
  } else if (has_cfb_signature(bytes)) {
    report = scan_compound(bytes);
  } else {
    report = PackageReport{{PackageIssue::kUnreadable}, 0, std::nullopt};
  }
  finish_report(report);
  return report;
}

}  // namespace orvel::mail::package
