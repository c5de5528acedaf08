// Writing text as a JSON string literal: quotes, backslash and control characters escaped,
// everything else (UTF-8 included) copied as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::base {

// Which control characters get a two-character escape; the others below U+0020 are written
// as \u00XX in lower-case hexadecimal.
enum class JsonShortEscapes : std::uint8_t {
  kAll,         // \b \f \n \r \t
  kLineAndTab,  // \n \r \t only: a fixed text whose bytes must not change (\b is \u0008)
};

// Appends `text` between double quotes to `out`.
void append_json_string(std::string& out, std::string_view text, JsonShortEscapes short_escapes);

}  // namespace orvel::base
