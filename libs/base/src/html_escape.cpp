#include "orvel/base/html_escape.h"

namespace orvel::base {

void append_html_escaped(std::string& out, std::string_view text, HtmlEscape where) {
  const bool text_marks = where != HtmlEscape::kAttribute;
  const bool quote = where != HtmlEscape::kText;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (quote && c == '"') {
      out += "&quot;";
    } else if (text_marks && c == '<') {
      out += "&lt;";
    } else if (text_marks && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

}  // namespace orvel::base
