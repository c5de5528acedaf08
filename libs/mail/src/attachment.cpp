/*
 * Decides how a mail attachment may be handled, by weighing its file name, its declared MIME type
 * and, when available, its bytes against each other. Each source is reduced to a FileKind, and the
 * list of kinds is then judged in a fixed order: dangerous first, then unrecognised or
 * contradictory, then by the extension's kind. Without inspected bytes an office document stays
 * save-only; with them, its package report settles the verdict. The code keeps no mutable state,
 * and its type lists and signatures come from constant lookups in the tables namespace.
 */
#include "orvel/mail/attachment.h"

#include <algorithm>
#include <vector>

#include "attachment_tables.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/mail/package.h"

namespace orvel::mail::attachment {
namespace {

namespace tables = attachment_tables;

// Bounds the search for zero bytes in supposed text, so a huge attachment costs no more than a
// small one.
constexpr std::size_t kZeroScanBytes = 8192;
constexpr std::string_view kOoxmlPrefix = "application/vnd.openxmlformats-officedocument.";
constexpr std::string_view kOdfPrefix = "application/vnd.oasis.opendocument.";
constexpr std::string_view kApplePrefix = "application/vnd.apple.";

bool in_list(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Both separators count whatever the platform, so "a/b\c.txt" gives "c.txt".
std::string_view last_path_piece(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

// The lower-cased text after the last "." of the name's last piece; empty without one.
std::string extension_of(std::string_view name) {
  // Cutting the folders first keeps a dot in a folder name from counting: "v1.2/readme" has no
  // extension. "Report.PDF" gives "pdf", "a.tar.gz" gives "gz", and a trailing dot gives an empty
  // string.
  const std::string_view piece = last_path_piece(name);
  const std::size_t dot = piece.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ascii_lower(piece.substr(dot + 1));
}

// Always yields a kind: a missing or unlisted extension is kUnrecognised rather than absent, which
// keeps the evidence list from ever being empty.
FileKind extension_kind(std::string_view name) {
  const std::string ext = extension_of(name);
  if (ext.empty()) return FileKind::kUnrecognised;
  for (const auto& row : tables::extension_kinds()) {
    if (in_list(row.names, ext)) return row.kind;
  }
  return FileKind::kUnrecognised;
}

bool is_document_type(std::string_view type) {
  return (type.size() >= kOoxmlPrefix.size() && type.starts_with(kOoxmlPrefix)) ||
         (type.size() >= kOdfPrefix.size() && type.starts_with(kOdfPrefix));
}

// Absent means the declaration says nothing either way (empty or generic type), which differs from
// kUnrecognised, a vote that forces save-only. Parameters are dropped first, so "Text/Plain;
// charset=utf-8" is looked up as "text/plain".
std::optional<FileKind> declared_kind(std::string_view mime_type) {
  const std::string type =
      base::ascii_lower(base::trim_unicode_space(mime_type.substr(0, mime_type.find(';'))));
  if (type.empty()) return std::nullopt;
  for (const auto& row : tables::declared_type_kinds()) {
    if (in_list(row.names, type)) return row.kind;
  }
  if (in_list(tables::generic_types(), type)) return std::nullopt;
  if (is_document_type(type) || type.starts_with(kApplePrefix) ||
      type == "application/x-iwork-pages-sffpages" ||
      type == "application/x-iwork-keynote-sffkey" ||
      type == "application/x-iwork-numbers-sffnumbers") {
    return FileKind::kDocument;
  }
  // This substring search must stay last: a listed type or a document type that happens to contain
  // one of the words has already been given its kind above.
  for (const std::string_view word : tables::dangerous_type_words()) {
    if (type.find(word) != std::string::npos) return FileKind::kDangerous;
  }
  return FileKind::kUnrecognised;
}

// by_ext is the kind of the file's extension, needed because ZIP and compound-file signatures do
// not tell a document from another container. Absent means that no signature matched, so the bytes
// cast no vote.
std::optional<FileKind> content_kind(std::span<const std::uint8_t> content, FileKind by_ext) {
  if (content.size() >= 2 && content[0] == '#' && content[1] == '!') return FileKind::kDangerous;
  const std::string_view type = detect_content_type(content);
  if (type.empty()) return std::nullopt;
  static constexpr std::string_view kImages[] = {"image/png",  "image/gif",  "image/bmp",
                                                 "image/jpeg", "image/webp", "image/heif",
                                                 "image/avif", "image/tiff"};
  static constexpr std::string_view kMedia[] = {"video/mp4",   "video/x-m4v",  "video/quicktime",
                                                "audio/m4a",   "audio/aac",    "audio/mpeg",
                                                "audio/x-wav", "audio/x-aiff", "audio/x-flac"};
  static constexpr std::string_view kLegacy[] = {"application/msword", "application/vnd.ms-excel",
                                                 "application/vnd.ms-powerpoint",
                                                 "application/x-ole-storage", "application/rtf"};
  if (type == "application/pdf") return FileKind::kPdf;
  if (in_list(kImages, type)) return FileKind::kImage;
  // Has to precede the general "image/" test below, which would turn these two into merely
  // unrecognised.
  if (type == "image/svg+xml" || type == "image/vnd.adobe.photoshop") return FileKind::kDangerous;
  if (type.starts_with("image/")) return FileKind::kUnrecognised;
  if (in_list(kMedia, type)) return FileKind::kMedia;
  if (type == "text/calendar") return FileKind::kCalendar;
  if (type == "message/rfc822") return FileKind::kMessage;
  // A ZIP container counts as a document only if the extension already says so; under any other
  // name it is dangerous.
  if (type == "application/zip" || is_document_type(type)) {
    return by_ext == FileKind::kDocument ? FileKind::kDocument : FileKind::kDangerous;
  }
  if (in_list(kLegacy, type)) {
    return by_ext == FileKind::kLegacyDocument ? FileKind::kLegacyDocument : FileKind::kDangerous;
  }
  // A recognised signature with no rule above is treated as dangerous, so a type newly added to
  // the signature table is blocked until it is given a kind here.
  return FileKind::kDangerous;
}

// The extension's kind is always first, and callers rely on that when they read front(). Declared
// type, content and the zero-byte finding follow, each only if it has something to say.
std::vector<FileKind> evidence(std::string_view name, std::string_view mime_type,
                               std::optional<std::span<const std::uint8_t>> content) {
  std::vector<FileKind> kinds{extension_kind(name)};
  if (const auto declared = declared_kind(mime_type)) kinds.push_back(*declared);
  if (!content) return kinds;
  if (const auto by_content = content_kind(*content, kinds.front())) kinds.push_back(*by_content);
  // One source claiming text is enough to trigger the check. A zero byte then adds kUnrecognised
  // instead of replacing a kind, so UTF-16 text with ASCII letters ends as save-only.
  if (std::find(kinds.begin(), kinds.end(), FileKind::kText) != kinds.end()) {
    const auto head = content->first(std::min(content->size(), kZeroScanBytes));
    if (std::find(head.begin(), head.end(), std::uint8_t{0}) != head.end()) {
      kinds.push_back(FileKind::kUnrecognised);
    }
  }
  return kinds;
}

bool contains(const std::vector<FileKind>& kinds, FileKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

DangerVerdict save_only(DangerReason reason, FileKind kind) {
  return DangerVerdict{false, DangerClass::kSaveOnly, reason, kind};
}

// Unrecognised evidence, or sources that disagree beyond mixing PDF, image and text.
std::optional<DangerVerdict> unrecognised_or_mismatch(const std::vector<FileKind>& kinds) {
  if (contains(kinds, FileKind::kUnrecognised)) {
    return save_only(DangerReason::kUnrecognisedType, FileKind::kUnrecognised);
  }
  const FileKind first = kinds.front();
  const bool mismatch = std::any_of(kinds.begin(), kinds.end(), [&](FileKind k) {
    // Depends on the numeric order of FileKind: values below 3 may mix freely, while any
    // difference involving 3 or more is a mismatch. With first = 0, a 2 passes and a 5 does not.
    return k != first && (static_cast<int>(k) >= 3 || static_cast<int>(first) >= 3);
  });
  if (mismatch) return save_only(DangerReason::kTypeMismatch, first);
  return std::nullopt;
}

DangerVerdict by_first_kind(FileKind first) {
  switch (first) {
    case FileKind::kPdf:
    case FileKind::kImage:
    case FileKind::kText:
    case FileKind::kMedia:
      return DangerVerdict{false, DangerClass::kOpenable, DangerReason::kSafeType, first};
    case FileKind::kCalendar:
    case FileKind::kMessage:
      return DangerVerdict{false, DangerClass::kInApp, DangerReason::kInAppType, first};
    // Document kinds land here when no bytes were inspected. This is the only verdict whose first
    // field is true.
    default:
      return DangerVerdict{true, DangerClass::kSaveOnly, DangerReason::kNotInspected, first};
  }
}

// A compound-file or RTF document must be of the type its extension names.
bool legacy_kind_fits(package::PackageKind kind, std::string_view ext) {
  using package::PackageKind;
  // Expects the extension lower-cased and without its dot, as extension_of returns it.
  const auto one_of = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  switch (kind) {
    case PackageKind::kWordBinary:
    case PackageKind::kRtf:
      return one_of({"doc", "dot", "rtf"});
    case PackageKind::kExcelBinary:
      return one_of({"xls", "xlt"});
    case PackageKind::kPowerPointBinary:
      return one_of({"ppt", "pps", "pot"});
    default:
      return true;
  }
}

}  // namespace

std::string_view to_text(DangerClass danger_class) {
  switch (danger_class) {
    case DangerClass::kOpenable:
      return "openable";
    case DangerClass::kInApp:
      return "in_app";
    case DangerClass::kSaveOnly:
      break;
  }
  return "save_only";
}

bool is_media_ext(std::string_view ext) {
  return in_list(tables::media_extensions(), base::ascii_lower(ext));
}

bool is_text_config_ext(std::string_view ext) {
  return in_list(tables::text_config_extensions(), base::ascii_lower(ext));
}

// The first matching row wins, so the table's order matters where signatures overlap. An empty
// result means no match.
std::string_view detect_content_type(std::span<const std::uint8_t> content) {
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  for (const auto& sig : tables::signatures()) {
    // Skips signatures reaching past the end, which also keeps substr from throwing and guarantees
    // a full-length comparison below.
    if (bytes.size() < sig.offset + sig.bytes.size()) continue;
    const std::string_view at = bytes.substr(sig.offset, sig.bytes.size());
    bool match = true;
    for (std::size_t i = 0; i < at.size() && match; ++i) {
      // In a wild signature "?" accepts any byte; elsewhere it stands for itself.
      match = (sig.wild && sig.bytes[i] == '?') || at[i] == sig.bytes[i];
    }
    if (match) return sig.mime_type;
  }
  return {};
}

DangerVerdict classify_danger(std::string_view name, std::string_view mime_type,
                              std::optional<std::span<const std::uint8_t>> content) {
  const std::vector<FileKind> kinds = evidence(name, mime_type, content);
  if (contains(kinds, FileKind::kDangerous)) {
    return save_only(DangerReason::kDangerousType, FileKind::kDangerous);
  }
  if (auto verdict = unrecognised_or_mismatch(kinds)) return *verdict;
  return by_first_kind(kinds.front());
}

DangerVerdict classify_with_bytes(std::string_view name, std::string_view mime_type,
                                  std::span<const std::uint8_t> content) {
  const std::vector<FileKind> kinds = evidence(name, mime_type, content);
  if (contains(kinds, FileKind::kDangerous)) {
    return save_only(DangerReason::kDangerousType, FileKind::kDangerous);
  }
  std::optional<package::PackageReport> report;
  // Any source naming a document triggers the inspection, not just the extension. The legacy
  // reader runs only if none named a ZIP-based one.
  if (contains(kinds, FileKind::kDocument)) {
    report = package::inspect(content);
  } else if (contains(kinds, FileKind::kLegacyDocument)) {
    report = package::inspect_legacy(content);
    // An absent kind passes here but is refused by the final check, which requires one.
    if (report->kind && !legacy_kind_fits(*report->kind, extension_of(name))) {
      return save_only(DangerReason::kTypeMismatch, FileKind::kLegacyDocument);
    }
  }
  if (auto verdict = unrecognised_or_mismatch(kinds)) return *verdict;
  const FileKind first = kinds.front();
  if (first != FileKind::kDocument && first != FileKind::kLegacyDocument)
    return by_first_kind(first);
  // A document kind first means a report was made above; without one, treat it as risky.
  const bool clean =
      report && report->kind &&
      std::all_of(report->issues.begin(), report->issues.end(), package::is_embedding_issue);
  // Embedding issues alone do not block opening: a report with only kExternalLink passes, while
  // adding kMacros makes it risky.
  if (!clean) return save_only(DangerReason::kRiskyPackage, first);
  return DangerVerdict{false, DangerClass::kOpenable, DangerReason::kCleanPackage, first};
}

}  // namespace orvel::mail::attachment
