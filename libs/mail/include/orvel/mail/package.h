// What makes an office document risky: macros, scripts, encryption, embedded objects and
// programs, links and templates fetched from the network, containers built to exhaust
// resources. ZIP-based packages (Office Open XML, OpenDocument, iWork) go to `inspect`,
// compound-file and RTF documents to `inspect_legacy`; neither ever fails, every problem
// is an issue of the report. `docx_text` reads the visible text of a clean Word document.
//
//   auto report = package::inspect(bytes);
//   if (!report.issues.empty()) treat_as_risky(report);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/mail/package_issue.h"
#include "orvel/mail/template_path.h"

namespace orvel::mail::package {

// The document structure recognised (stored as 255 when absent).
enum class PackageKind : std::uint8_t {
  kOoxml,
  kOdf,
  kIWork,
  kWordBinary,
  kRtf,
  kExcelBinary,
  kPowerPointBinary,
};

struct PackageReport {
  std::vector<PackageIssue> issues;  // empty means clean
  std::uint64_t entries = 0;         // archive entries; always 0 for legacy documents
  std::optional<PackageKind> kind;   // never absent together with an empty issue list
  bool operator==(const PackageReport&) const = default;
};

// ActiveX controls, embedded objects and external links: issues that alone do not make a
// document risky to open.
[[nodiscard]] bool is_embedding_issue(PackageIssue issue);

// Inspects the bytes of one attachment as a ZIP-based package.
[[nodiscard]] PackageReport inspect(std::span<const std::uint8_t> bytes);

// Inspects the bytes of one attachment as a compound-file or RTF document.
[[nodiscard]] PackageReport inspect_legacy(std::span<const std::uint8_t> bytes);

// Sorts the issues ascending and removes duplicates.
void finish_report(PackageReport& report);

// Whether the UTF-16LE form of the (non-empty, ASCII) name occurs anywhere in the bytes.
[[nodiscard]] bool contains_utf16(std::span<const std::uint8_t> bytes, std::string_view name);

// A compound-file directory entry: its first sector and stream size (low 32 bits).
struct CfbEntry {
  std::uint32_t start_sector = 0;
  std::uint32_t size = 0;
  bool operator==(const CfbEntry&) const = default;
};

// The directory entry of that name (UTF-8, compared case-insensitively), found by scanning
// the 128-byte slots after the header rather than by walking the directory tree.
[[nodiscard]] std::optional<CfbEntry> cfb_find_entry(std::span<const std::uint8_t> bytes,
                                                     std::string_view name);

// Exactly min(limit, size) bytes of the stream starting at `start_sector`, or nothing when
// the sector chain ends early or the stream lives in the mini stream.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> cfb_read_stream(
    std::span<const std::uint8_t> bytes, std::uint32_t start_sector, std::uint32_t size,
    std::uint64_t limit);

// The findings of one OLE object embedded in another document, appended to `issues`.
void scan_cfb_object(std::span<const std::uint8_t> bytes, std::vector<PackageIssue>& issues);

// Whether an OLE package payload in the bytes names a program or a macro-capable document.
[[nodiscard]] bool package_names_danger(std::span<const std::uint8_t> bytes);

// Whether the bytes start with the signature of an executable or a script.
[[nodiscard]] bool executable_magic(std::span<const std::uint8_t> bytes);

// The texts of the "\template" arguments of an RTF document, in document order.
[[nodiscard]] std::vector<std::string> rtf_template_targets(std::span<const std::uint8_t> bytes);

// Tests of a Word binary document, given its "WordDocument" stream's sector and size.
[[nodiscard]] bool fib_encrypted(std::span<const std::uint8_t> bytes, std::uint32_t start_sector,
                                 std::uint32_t size);
[[nodiscard]] std::optional<std::string> word_attached_template(std::span<const std::uint8_t> bytes,
                                                                std::uint32_t start_sector,
                                                                std::uint32_t size);

// One located block of document text: "p3" for a body paragraph, "t1.r2.c3" for a cell.
struct TextBlock {
  std::string location;
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

struct DocxText {
  std::vector<TextBlock> blocks;  // document order

  // "[p1] Hello\n[t1.r1.c1] x\n": one line per block, naming where it stands.
  [[nodiscard]] std::string to_located_text() const;
};

// Why a document gave no text; deliberately without detail (callers treat the attachment
// as one without text).
enum class TextError : std::uint8_t { kNoText };

// The visible text of a Word document; only documents that inspect clean are read.
[[nodiscard]] std::expected<DocxText, TextError> docx_text(std::span<const std::uint8_t> bytes);

}  // namespace orvel::mail::package
