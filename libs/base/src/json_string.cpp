#include "orvel/base/json_string.h"

namespace orvel::base {

void append_json_string(std::string& out, std::string_view text, JsonShortEscapes short_escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool all = short_escapes == JsonShortEscapes::kAll;
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace orvel::base
