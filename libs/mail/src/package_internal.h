// Helpers shared by the ZIP-package, compound-file and RTF inspections.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvel::mail::package {

// Largest input either inspection looks at (51 MiB).
inline constexpr std::size_t kMaxInputBytes = 53'477'376;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Little-endian fields; the caller has checked that they lie within the bytes.
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Whether the bytes start with D0 CF 11 E0 A1 B1 1A E1.
bool has_cfb_signature(std::span<const std::uint8_t> bytes);

// "EncryptionInfo" or "EncryptedPackage": an encrypted Office Open XML document.
bool has_ooxml_encryption(std::span<const std::uint8_t> bytes);

// A "Macros", "VBA", "_VBA_PROJECT" or "_VBA_PROJECT_CUR" directory entry.
bool has_vba_entry(std::span<const std::uint8_t> bytes);

// A BIFF8 sheet record declaring an Excel 4 macro sheet, anywhere in the bytes.
bool has_macro_sheet_record(std::span<const std::uint8_t> bytes);

// Word, Excel and PowerPoint extensions of documents that can carry macros.
bool is_macro_document_ext(std::string_view lower_ext);

}  // namespace orvel::mail::package
