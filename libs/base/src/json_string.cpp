#include "orvel/base/json_string.h"

namespace orvel::base {

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text, JsonShortEscapes short_escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool all = short_escapes == JsonShortEscapes::kAll;
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy each run of plain bytes in one append: exports hold strings of hundreds of MB.
    std::size_t end = pos;
    while (end < text.size() && !needs_escape(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.data() + pos, end - pos);
    if (end == text.size()) break;
    const char ch = text[end];
    pos = end + 1;
    switch (ch) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        if (all) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (all) {
          out += "\\f";
          continue;
        }
        break;
      default:
        break;
    }
    const auto c = static_cast<unsigned char>(ch);
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += '"';
}

}  // namespace orvel::base
