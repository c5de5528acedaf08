// Writing text into HTML: the characters that would end or start markup where the text lands
// become character references, everything else (UTF-8 included) is copied as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::base {

// Where the text lands, and so which characters are escaped.
enum class HtmlEscape : std::uint8_t {
  kText,       // element content: & < >
  kAttribute,  // a double-quoted attribute value: & "
  kAnywhere,   // either place: & < > "
};

// Appends `text` to `out` escaped for `where`.
void append_html_escaped(std::string& out, std::string_view text, HtmlEscape where);

}  // namespace orvel::base
