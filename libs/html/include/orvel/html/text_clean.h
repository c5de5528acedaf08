// text_clean.h: small text helpers the link and hidden-text code share.
#pragma once

#include <string>
#include <string_view>

namespace orvel::html {

// Removes invisible format characters (soft hyphen, zero-width and bidi controls, BOM, ...)
// and control characters other than tab, line feed, vertical tab, form feed, carriage return
// and U+0085.
[[nodiscard]] std::string strip_controls(std::string_view text);
// Removes ! . : ; ? [ ] from both ends.
[[nodiscard]] std::string_view trim_url_punctuation(std::string_view text);

}  // namespace orvel::html
