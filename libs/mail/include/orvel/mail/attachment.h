// How far a file from mail is trusted, from its name, declared type and leading bytes, and
// file names made safe to write to disk.
//
//   auto verdict = attachment::classify_danger("invoice.pdf", "application/pdf", {});
//   if (verdict.danger_class == attachment::DangerClass::kOpenable) open_externally(path);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/mail/executable_ext.h"
#include "orvel/mail/file_kind.h"

namespace orvel::mail::attachment {

// Stored and sent as "openable", "in_app", "save_only".
enum class DangerClass : std::uint8_t { kOpenable, kInApp, kSaveOnly };

enum class DangerReason : std::uint8_t {
  kSafeType,
  kInAppType,
  kCleanPackage,
  kNotInspected,
  kRiskyPackage,
  kDangerousType,
  kTypeMismatch,
  kUnrecognisedType,
};

struct DangerVerdict {
  bool needs_inspection = false;
  DangerClass danger_class = DangerClass::kSaveOnly;
  DangerReason reason = DangerReason::kUnrecognisedType;
  FileKind kind = FileKind::kUnrecognised;
  bool operator==(const DangerVerdict&) const = default;
};

[[nodiscard]] std::string_view to_text(DangerClass danger_class);

[[nodiscard]] bool is_media_ext(std::string_view ext);
[[nodiscard]] bool is_text_config_ext(std::string_view ext);

// The MIME type the leading bytes name, or empty when no signature matches.
[[nodiscard]] std::string_view detect_content_type(std::span<const std::uint8_t> content);

// Classification from name and declared type, and from the content when given; documents
// come out as needing inspection.
[[nodiscard]] DangerVerdict classify_danger(std::string_view name, std::string_view mime_type,
                                            std::optional<std::span<const std::uint8_t>> content);

// Classification with the content, looking inside document packages: a clean document is
// openable, one with risky content or no document structure is save-only.
[[nodiscard]] DangerVerdict classify_with_bytes(std::string_view name, std::string_view mime_type,
                                                std::span<const std::uint8_t> content);

// A file name safe on every file system written to; never empty.
[[nodiscard]] std::string sanitize_filename(std::string_view name,
                                            std::optional<std::string_view> mime_type);

// "report.pdf", 2 -> "report (2).pdf", kept within 255 bytes.
[[nodiscard]] std::string numbered(std::string_view name, std::uint32_t n);

}  // namespace orvel::mail::attachment
