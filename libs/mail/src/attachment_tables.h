// The fixed tables of attachment classification: extensions, declared types and the
// leading-byte signatures of the content-type detector.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvel/mail/file_kind.h"

namespace orvel::mail::attachment_tables {

using attachment::FileKind;

struct KindList {
  FileKind kind;
  std::span<const std::string_view> names;
};

// Extension lists, in lookup order; the first match wins.
std::span<const KindList> extension_kinds();
std::span<const std::string_view> media_extensions();
std::span<const std::string_view> text_config_extensions();
std::span<const std::string_view> executable_extensions();
// Declared types matched exactly, and the generic ones that give no evidence.
std::span<const KindList> declared_type_kinds();
std::span<const std::string_view> generic_types();
std::span<const std::string_view> dangerous_type_words();

// One signature: bytes at an offset ('?' in the pattern matches any byte when wild).
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view mime_type;
  bool wild = false;
};
std::span<const Signature> signatures();

// The extensions registered for a MIME type, most usual first.
std::span<const std::string_view> extensions_for_type(std::string_view mime_type);

}  // namespace orvel::mail::attachment_tables
