/*
 * Cleans text by two independent routes: one copies it without control, zero-width and
 * direction-marking characters, the other narrows a view past the URL punctuation at either end.
 */
#include "orvel/html/text_clean.h"
#include "orvel/base/utf8.h"

#include "unicode.h"

namespace orvel::html {
namespace {

bool invisible(char32_t c) {
  if (c <= 0x08 || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F && c != 0x85)) return true;
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool url_punctuation(char c) {
  return c == '!' || c == '.' || c == ':' || c == ';' || c == '?' || c == '[' || c == ']';
}

}  // namespace

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    // An ill-formed sequence is copied byte for byte, whatever code point the decoder reports for
    // it.
    if (!invisible(d.cp) || !d.well_formed) out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view trim_url_punctuation(std::string_view text) {
  while (!text.empty() && url_punctuation(text.front())) text.remove_prefix(1);
  while (!text.empty() && url_punctuation(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace orvel::html
