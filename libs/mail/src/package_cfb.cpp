// Compound-file helpers shared by ZIP-package and legacy inspection: UTF-16 marker search,
// directory-entry lookup by scanning, embedded OLE objects and their packaged file names.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/mail/executable_ext.h"
#include "orvel/mail/package.h"
#include "package_internal.h"

namespace orvel::mail::package {
namespace {

constexpr std::array<std::uint8_t, 8> kCfbSignature = {0xD0, 0xCF, 0x11, 0xE0,
                                                       0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kSlotBytes = 128;
// A slot keeps its name in 64 bytes, which is 31 UTF-16 units and a closing null. The bound also
// keeps the name reads in slot_matches below the length field at offset 64.
constexpr std::size_t kMaxNameUnits = 31;

// Code units of the text, unpaired surrogates replaced by U+FFFD, in Unicode upper case.
icu::UnicodeString upper(icu::UnicodeString text) {
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t unit = text.charAt(i);
    const bool lead =
        U16_IS_LEAD(unit) && i + 1 < text.length() && U16_IS_TRAIL(text.charAt(i + 1));
    // A valid pair is stepped over as a whole, so its trail unit is not met alone on the next turn
    // and replaced. D83D DE00 stays as it is, while a DE00 without its lead becomes FFFD.
    if (lead) {
      ++i;
    } else if (U16_IS_SURROGATE(unit)) {
      text.setCharAt(i, 0xFFFD);
    }
  }
  // The root locale keeps the result independent of the machine; under Turkish rules "i" would not
  // become "I" and names would stop matching.
  return text.toUpper(icu::Locale::getRoot());
}

// Tests one 128-byte directory slot. `units` is the length of the wanted name before upper-casing,
// because that is what the stored length describes and case mapping can change the length.
bool slot_matches(std::span<const std::uint8_t> slot, const icu::UnicodeString& wanted_upper,
                  int32_t units) {
  const std::uint8_t type = slot[66];
  // The object types are 1 for a storage, 2 for a stream and 5 for the root.
  if (type != 1 && type != 2 && type != 5) return false;
  // The stored length is in bytes and includes the closing null: "Workbook" has 8 units, so its
  // slot must say 18.
  if (le16(slot, 64) != 2 * units + 2) return false;
  icu::UnicodeString name;
  for (int32_t i = 0; i < units; ++i) name.append(static_cast<char16_t>(le16(slot, 2 * i)));
  return upper(name) == wanted_upper;
}

bool has_any_entry(std::span<const std::uint8_t> bytes,
                   std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return cfb_find_entry(bytes, n).has_value(); });
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

bool is_embedding_issue(PackageIssue issue) {
  return issue == PackageIssue::kActiveX || issue == PackageIssue::kEmbeddedObject ||
         issue == PackageIssue::kExternalLink;
}

// std::unique removes adjacent duplicates only, so the sort has to come first. Duplicates are
// normal here: scan_objects and scan_cfb_object both add kEmbeddedObject for the same RTF object.
void finish_report(PackageReport& report) {
  std::sort(report.issues.begin(), report.issues.end());
  report.issues.erase(std::unique(report.issues.begin(), report.issues.end()), report.issues.end());
}

bool has_cfb_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kCfbSignature.size() &&
         std::equal(kCfbSignature.begin(), kCfbSignature.end(), bytes.begin());
}

// Widens each char to a pair with a zero high byte ("Hi" becomes 48 00 69 00), so `name` has to be
// ASCII. The match may begin at an odd offset and need not lie in a directory entry. An empty
// pattern would be found in any input, hence the early false.
bool contains_utf16(std::span<const std::uint8_t> bytes, std::string_view name) {
  if (name.empty()) return false;
  std::string pattern;
  for (const char c : name) {
    pattern += c;
    pattern += '\0';
  }
  return as_text(bytes).find(pattern) != std::string_view::npos;
}

bool has_ooxml_encryption(std::span<const std::uint8_t> bytes) {
  return contains_utf16(bytes, "EncryptionInfo") || contains_utf16(bytes, "EncryptedPackage");
}

// Tests every 128-byte slot after the header rather than following the directory chain, and the
// first match in file order wins. This works for 512-byte and 4096-byte sectors, both multiples of
// 128. Offsets count from the start of `bytes`, so an embedded file must be passed from its
// signature onward.
std::optional<CfbEntry> cfb_find_entry(std::span<const std::uint8_t> bytes, std::string_view name) {
  const icu::UnicodeString wanted = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  const int32_t units = wanted.length();
  if (units < 1 || static_cast<std::size_t>(units) > kMaxNameUnits || bytes.size() < kHeaderBytes) {
    return std::nullopt;
  }
  const icu::UnicodeString wanted_upper = upper(wanted);
  // Rounds down to whole slots. With 1000 bytes the end is 896, so slots at 512, 640 and 768 are
  // tested and the last 104 bytes are left out.
  const std::size_t end = bytes.size() / kSlotBytes * kSlotBytes;
  for (std::size_t at = kHeaderBytes; at + kSlotBytes <= end; at += kSlotBytes) {
    const auto slot = bytes.subspan(at, kSlotBytes);
    if (slot_matches(slot, wanted_upper, units)) return CfbEntry{le32(slot, 116), le32(slot, 120)};
  }
  return std::nullopt;
}

bool has_vba_entry(std::span<const std::uint8_t> bytes) {
  return has_any_entry(bytes, {"Macros", "VBA", "_VBA_PROJECT", "_VBA_PROJECT_CUR"});
}

bool has_macro_sheet_record(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return false;
  for (std::size_t p = 0; p + 12 <= b.size(); ++p) {
    // Each byte offset is tried as a record start, without walking the records. The fields are
    // record type 0x0085, visibility 0 to 2 at offset 8, and sheet type 1, a macro sheet, at
    // offset 9.
    if (b[p] != 0x85 || b[p + 1] != 0x00 || b[p + 8] > 2 || b[p + 9] != 1) continue;
    const unsigned n = b[p + 10];
    if (n < 1 || n > 31) continue;
    const unsigned length = le16(b, p + 2);
    // The record body is 8 fixed bytes and the name, at one or two bytes per character. A
    // 6-character name therefore needs a length of 14 or 20, which weeds out most chance matches
    // of the bytes above.
    if (length == n + 8 || length == 2 * n + 8) return true;
  }
  return false;
}

bool is_macro_document_ext(std::string_view lower_ext) {
  static constexpr std::string_view kMacroDocuments[] = {"doc",  "xls",  "ppt",  "docm", "dotm",
                                                         "xlsm", "xltm", "xlam", "pptm", "potm",
                                                         "ppam", "ppsm", "sldm"};
  return std::find(std::begin(kMacroDocuments), std::end(kMacroDocuments), lower_ext) !=
         std::end(kMacroDocuments);
}

// Appends to `issues` without looking at what is there; finish_report later removes repeats.
// Encryption does not end the checks here, unlike in scan_word.
void scan_cfb_object(std::span<const std::uint8_t> bytes, std::vector<PackageIssue>& issues) {
  issues.push_back(PackageIssue::kEmbeddedObject);
  if (has_ooxml_encryption(bytes)) issues.push_back(PackageIssue::kEncrypted);
  // A VBA project, or a workbook with Excel 4 macro sheets.
  if (has_vba_entry(bytes) ||
      (has_any_entry(bytes, {"Workbook", "Book"}) && has_macro_sheet_record(bytes))) {
    issues.push_back(PackageIssue::kMacros);
  }
  // The entry name really begins with byte 01. The escape ends before "O" because that is not a
  // hexadecimal digit. The name check then covers the whole object, not just this stream.
  if (cfb_find_entry(bytes, "\x01Ole10Native") && package_names_danger(bytes)) {
    issues.push_back(PackageIssue::kExecutableContent);
  }
}

// Cuts the bytes at nulls and treats each printable ASCII piece of 3 to 260 characters as a
// possible path. For "C:\tmp\report.DOCM" the base is "report.DOCM" and the extension, lowered to
// "docm", is in the macro list, so the result is true.
bool package_names_danger(std::span<const std::uint8_t> bytes) {
  const std::string_view all = as_text(bytes);
  std::size_t start = 0;
  // A last piece without a null sets `start` to size + 1, which ends the loop. Input that ends in
  // a null gives one more, empty piece, which the length test drops.
  while (start <= all.size()) {
    std::size_t stop = all.find('\0', start);
    if (stop == std::string_view::npos) stop = all.size();
    const std::string_view piece = all.substr(start, stop - start);
    start = stop + 1;
    if (piece.size() < 3 || piece.size() > 260) continue;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
      continue;
    }
    const std::size_t sep = piece.find_last_of("/\\");
    const std::string_view base = sep == std::string_view::npos ? piece : piece.substr(sep + 1);
    const std::size_t dot = base.rfind('.');
    // A name whose only dot comes first, such as ".profile", counts as having no extension.
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view ext = base.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) continue;
    if (!std::all_of(ext.begin(), ext.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      continue;
    }
    const std::string lower = base::ascii_lower(ext);
    if (attachment::is_executable_ext(lower) || is_macro_document_ext(lower)) return true;
  }
  return false;
}

bool executable_magic(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {'M', 'Z'}) || starts_with(bytes, {'#', '!'})) return true;
  // ELF, then Mach-O for 32 and 64 bits in both byte orders, then CA FE BA BE, which universal
  // Mach-O binaries share with Java class files.
  return starts_with(bytes, {0x7F, 0x45, 0x4C, 0x46}) ||
         starts_with(bytes, {0xFE, 0xED, 0xFA, 0xCE}) ||
         starts_with(bytes, {0xFE, 0xED, 0xFA, 0xCF}) ||
         starts_with(bytes, {0xCE, 0xFA, 0xED, 0xFE}) ||
         starts_with(bytes, {0xCF, 0xFA, 0xED, 0xFE}) ||
         starts_with(bytes, {0xCA, 0xFE, 0xBA, 0xBE});
}

}  // namespace orvel::mail::package
