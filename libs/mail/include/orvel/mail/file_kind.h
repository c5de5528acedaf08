// file_kind.h: the kinds a file from mail is told apart by, shared by the classification and
// its tables.
#pragma once

#include <cstdint>

namespace orvel::mail::attachment {

enum class FileKind : std::uint8_t {
  kPdf,
  kImage,
  kText,
  kMedia,
  kDocument,
  kLegacyDocument,
  kCalendar,
  kMessage,
  kDangerous,
  kUnrecognised,
};

}  // namespace orvel::mail::attachment
