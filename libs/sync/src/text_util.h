// Small text rules of the ingest code: trimming and splitting at Unicode white space, stripping
// delimiters. Byte offsets throughout; invalid UTF-8 bytes count as ordinary text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/unicode_space.h"

namespace orvel::sync::text {

// Byte length of the white-space character at `pos`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos);

inline std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }
inline std::string_view trim_start(std::string_view s) { return base::trim_unicode_space_start(s); }
// The pieces between runs of white space, none empty.
inline std::vector<std::string_view> split_spaces(std::string_view s) {
  return base::split_unicode_space(s);
}
// Every leading and trailing `c` removed.
std::string_view strip_all(std::string_view s, char c);
// A Message-ID as copies are matched by it: white space trimmed, surrounding angle
// brackets stripped, trimmed again, lower-cased (full Unicode).
std::string rfc_id_key(std::string_view id);

}  // namespace orvel::sync::text
