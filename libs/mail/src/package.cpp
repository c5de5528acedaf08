// Inspection of ZIP-based office documents: cheap screening of the raw bytes before the
// archive is opened, then entry names, document kind, part scans and embedded content.
#include "orvel/mail/package.h"

#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/mail/executable_ext.h"
#include "package_internal.h"
#include "package_scan.h"
#include "package_zip.h"

namespace orvel::mail::package {
namespace {

constexpr std::uint64_t kMaxEntries = 2000;
constexpr std::uint32_t kMaxDirectoryBytes = 4'194'304;
// Limit on the sum of the uncompressed sizes of all readable entries, 50 MiB.
constexpr std::uint64_t kMaxTotalBytes = 52'428'800;
// Entries up to this size, 1 MiB, are exempt from the ratio check, since small repetitive parts
// can compress very well.
constexpr std::uint64_t kRatioFloorBytes = 1'048'576;
constexpr std::uint64_t kMaxRatio = 200;
// One allowance of 64 MiB that inspect() hands by reference from scan to scan, so what one scan
// uses is gone for the next.
constexpr std::uint64_t kReadBudget = 67'108'864;
constexpr std::size_t kHeadBytes = 64;

// Set while an embedded package is inspected, so that one inside it is not opened.
thread_local bool t_nested = false;

// Report for an early exit: one issue, no kind, and zero entries where the count is not known yet.
PackageReport single(PackageIssue issue, std::uint64_t entries = 0) {
  return PackageReport{{issue}, entries, std::nullopt};
}

bool has_issue(const std::vector<PackageIssue>& issues, PackageIssue issue) {
  return std::find(issues.begin(), issues.end(), issue) != issues.end();
}

// Steps on the raw bytes: compound files, size, the end-of-central-directory record.
std::optional<PackageReport> screen(std::span<const std::uint8_t> bytes) {
  // Tested before the size limit, so a compound file over the limit is still reported as encrypted
  // or unreadable, not as too large.
  if (has_cfb_signature(bytes)) {
    return single(has_ooxml_encryption(bytes) ? PackageIssue::kEncrypted
                                              : PackageIssue::kUnreadable);
  }
  if (bytes.size() > kMaxInputBytes) return single(PackageIssue::kTooLarge);
  const auto eocd = find_eocd(bytes);
  if (!eocd) return single(PackageIssue::kUnreadable);
  // In the ZIP end record the total entry count lies at offset 10 and the size of the central
  // directory at offset 12.
  const std::uint16_t count = le16(bytes, *eocd + 10);
  const std::uint32_t directory = le32(bytes, *eocd + 12);
  // The ZIP64 locator is 20 bytes long and sits right before the end record; the first test keeps
  // the subtraction from wrapping below zero.
  const bool zip64_locator = *eocd >= 20 && le32(bytes, *eocd - 20) == 0x07064B50;
  // All-ones fields mean that the real values are in a ZIP64 record. This has to precede the count
  // limit, or 0xFFFF would be reported as too many entries.
  if (count == 0xFFFF || directory == 0xFFFFFFFF || zip64_locator) {
    return single(PackageIssue::kMalformed);
  }
  if (count > kMaxEntries) return single(PackageIssue::kTooManyEntries, count);
  if (directory > kMaxDirectoryBytes) return single(PackageIssue::kMalformed);
  return std::nullopt;
}

// Visits every entry: unreadable ones, encryption, sizes and ratios; gives the names.
std::vector<std::string> entry_pass(const ZipArchive& archive, std::vector<PackageIssue>& issues) {
  std::vector<std::string> names;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto info = archive.entry(i);
    if (!info) {
      issues.push_back(PackageIssue::kMalformed);
      // The entry gives no name, so the returned list can be shorter than the entry count in the
      // report.
      continue;
    }
    if (info->encrypted) issues.push_back(PackageIssue::kEncrypted);
    // The sum sticks at the maximum instead of wrapping, so huge declared sizes cannot bring the
    // total back under the limit.
    total = info->size > UINT64_MAX - total ? UINT64_MAX : total + info->size;
    // At least 1, because a declared compressed size of 0 would divide by zero below.
    const std::uint64_t compressed = std::max<std::uint64_t>(info->compressed_size, 1);
    // Integer division drops the remainder, so the ratio must reach 201: 2,000,000 bytes from
    // 10,000 give 200 and pass, from 9,950 they give 201 and are marked.
    if (info->size > kRatioFloorBytes && info->size / compressed > kMaxRatio) {
      issues.push_back(PackageIssue::kCompressionRatio);
    }
    names.push_back(std::move(info->name));
  }
  if (total > kMaxTotalBytes) issues.push_back(PackageIssue::kTooLarge);
  return names;
}

// True for a leading slash, a NUL byte or a segment that is exactly "..". Both separators split
// segments, so "a\..\b" matches while "a..b" does not.
bool dangerous_path(std::string_view name) {
  if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = name.find_first_of("/\\", start);
    if (name.substr(start, sep == std::string_view::npos ? sep : sep - start) == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

// Expects lower-case names, as the literals below are lower case. One name can raise several
// issues, and an issue may enter the list more than once.
void name_rules(const std::vector<std::string>& lower_names, std::vector<PackageIssue>& issues) {
  const auto add = [&](PackageIssue issue) { issues.push_back(issue); };
  for (const std::string& n : lower_names) {
    const std::size_t slash = n.rfind('/');
    const std::string_view b =
        slash == std::string::npos ? std::string_view(n) : std::string_view(n).substr(slash + 1);
    if (dangerous_path(n)) add(PackageIssue::kMalformed);
    if (b == "vbaproject.bin" || b == "vbadata.xml" ||
        (b.ends_with(".bin") && n.find("vba") != std::string::npos)) {
      add(PackageIssue::kMacros);
    }
    if (n.starts_with("basic/") || n.starts_with("scripts/")) add(PackageIssue::kScripts);
    if (n.find("activex/") != std::string::npos) add(PackageIssue::kActiveX);
    if (b.starts_with("oleobject") ||
        (n.find("/embeddings/") != std::string::npos && b.ends_with(".bin")) ||
        n.starts_with("object ")) {
      add(PackageIssue::kEmbeddedObject);
    }
    const std::size_t dot = b.rfind('.');
    // Skips just the extension checks, which is why they stand last in the loop; a rule that also
    // applies to names without a dot belongs above this line.
    if (dot == std::string_view::npos) continue;
    const std::string_view ext = b.substr(dot + 1);
    if (attachment::is_executable_ext(ext)) add(PackageIssue::kExecutableContent);
    if (n.find("embeddings/") != std::string::npos && is_macro_document_ext(ext))
      add(PackageIssue::kMacros);
  }
  std::vector<std::string> distinct = lower_names;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // The names are already lower case, so two entries that differ only in case, such as
  // "Word/a.xml" and "word/a.xml", count as duplicates too.
  if (distinct.size() < lower_names.size()) issues.push_back(PackageIssue::kMalformed);
}

// Compares whole paths, and the first match wins: a package with both the OOXML and the ODF marker
// files is taken as OOXML.
std::optional<PackageKind> recognise(const std::vector<std::string>& lower_names) {
  const auto has = [&](std::string_view n) {
    return std::find(lower_names.begin(), lower_names.end(), n) != lower_names.end();
  };
  if (has("[content_types].xml")) return PackageKind::kOoxml;
  if (has("mimetype") && has("meta-inf/manifest.xml")) return PackageKind::kOdf;
  if (has("index/document.iwa")) return PackageKind::kIWork;
  return std::nullopt;
}

PackageReport inspect_nested(std::span<const std::uint8_t> bytes) {
  // Ends the recursion inspect, scan_embedded, scan_embedded_entry, inspect_nested at one level: a
  // package inside an embedded package gets this issue unopened.
  if (t_nested) return single(PackageIssue::kUnknownPackage);
  t_nested = true;
  PackageReport report = inspect(bytes);
  t_nested = false;
  return report;
}

// A nested report without issues adds nothing. Other issues pass to the outer list, but embedding
// issues do not; if the nested report held nothing else, a single kEmbeddedObject stands for them.
void merge_nested(const PackageReport& nested, std::vector<PackageIssue>& issues) {
  if (nested.issues.empty()) return;
  bool carried = false;
  for (const PackageIssue issue : nested.issues) {
    if (is_embedding_issue(issue)) continue;
    issues.push_back(issue);
    carried = true;
  }
  if (!carried) issues.push_back(PackageIssue::kEmbeddedObject);
}

// The first matching signature decides. Content that matches none is reported as an embedded
// object, unless its name marks it as markup.
void scan_embedded_entry(std::span<const std::uint8_t> bytes, bool markup,
                         std::vector<PackageIssue>& issues) {
  if (executable_magic(bytes)) {
    issues.push_back(PackageIssue::kExecutableContent);
  } else if (has_cfb_signature(bytes)) {
    scan_cfb_object(bytes, issues);
  } else if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K') {
    merge_nested(inspect_nested(bytes), issues);
  } else if (!markup) {
    issues.push_back(PackageIssue::kEmbeddedObject);
  }
}

// Embedded objects and programs hidden among the parts.
void scan_embedded(const ZipArchive& archive, const std::vector<std::string>& names,
                   std::uint64_t& budget, std::vector<PackageIssue>& issues) {
  for (const std::string& name : names) {
    // The lower-case copy serves the tests only; the archive is read with the name as it was
    // stored.
    const std::string lower = base::ascii_lower(name);
    if (lower.ends_with('/')) continue;
    const bool markup = lower.ends_with(".xml") || lower.ends_with(".rels");
    if (lower.find("embeddings/") != std::string::npos) {
      const EntryRead read = archive.read_entry(name, budget);
      if (!read) {
        // A failed read brings its own issue, while a read that succeeds without content is passed
        // over silently.
        issues.push_back(read.error());
      } else if (const std::optional<std::string>& entry = *read) {
        scan_embedded_entry(as_bytes(*entry), markup, issues);
      }
    } else if (!markup) {
      // Parts outside the embeddings folders are checked by their first 64 bytes only, which is
      // enough for a signature and spares unpacking them.
      const auto head = archive.read_head(name, kHeadBytes);
      if (!head) {
        issues.push_back(PackageIssue::kMalformed);
        continue;
      }
      // Clamped to what is left, since the unsigned budget would otherwise wrap to a huge value.
      budget -= std::min<std::uint64_t>(budget, head->size());
      if (executable_magic(as_bytes(*head))) issues.push_back(PackageIssue::kExecutableContent);
    }
  }
}

}  // namespace

// Goes from cheap to costly: raw bytes, entry list, names, then part contents. A report built here
// passes through finish_report on each return, while the single-issue exits above it do not.
PackageReport inspect(std::span<const std::uint8_t> bytes) {
  if (auto screened = screen(bytes)) return *screened;
  const auto archive = ZipArchive::open(bytes);
  if (!archive) return single(PackageIssue::kUnreadable);
  const std::uint64_t count = archive->entry_count();
  // Checked again on the opened archive, because screen() saw only the count declared in the end
  // record.
  if (count > kMaxEntries) return single(PackageIssue::kTooManyEntries, count);

  PackageReport report;
  report.entries = count;
  const std::vector<std::string> names = entry_pass(*archive, report.issues);
  std::vector<std::string> lower_names;
  lower_names.reserve(names.size());
  for (const std::string& n : names) lower_names.push_back(base::ascii_lower(n));
  name_rules(lower_names, report.issues);
  report.kind = recognise(lower_names);
  if (!report.kind) {
    report.issues.push_back(PackageIssue::kUnknownPackage);
    finish_report(report);
    return report;
  }
  // Sizes over the limits stop the inspection here, before part contents are unpacked; the issues
  // found from names stay in the report.
  if (has_issue(report.issues, PackageIssue::kTooLarge) ||
      has_issue(report.issues, PackageIssue::kCompressionRatio)) {
    finish_report(report);
    return report;
  }
  std::uint64_t budget = kReadBudget;
  if (*report.kind == PackageKind::kOoxml) scan_ooxml(*archive, names, budget, report.issues);
  if (*report.kind == PackageKind::kOdf) scan_odf(*archive, names, budget, report.issues);
  // Also true for an empty list. Once an issue of another sort is known, the embedded parts are
  // not read.
  if (std::all_of(report.issues.begin(), report.issues.end(), is_embedding_issue)) {
    scan_embedded(*archive, names, budget, report.issues);
  }
  finish_report(report);
  return report;
}

}  // namespace orvel::mail::package
