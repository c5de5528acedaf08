/*
 * Turns calendar text into a tree of components in three steps that callers run in order: unfold
 * joins folded lines, nesting_ok bounds depth and number of components without building anything,
 * and read builds the tree. read keeps the open components on a stack, adds each property to the
 * innermost one, and moves a component into its parent at its END. Names are stored in upper case
 * so that later lookups can compare them directly. One malformed line before the first calendar
 * closes fails the whole read.
 */
#include "ics_lexer.h"

#include <vector>

#include "ics_text.h"

namespace orvel::mail::ics_lexer {
namespace {

using ics::RawComponent;
using ics::RawParameter;
using ics::RawProperty;

// unfold has already turned CRLF into LF, so a carriage return found here stood before a CRLF or
// at the very end of the text.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ics_text::is_digit(c) || c == '-' ||
         c == '_';
}

// Strips the marks only as a pair; the size test keeps a lone mark from counting as both ends.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// name *(";" param) ":" value, where parameter values may be quoted.
std::optional<RawProperty> content_line(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && is_name_char(line[pos])) ++pos;
  // A line that ends with its name has no colon and is refused. From here on pos stays inside the
  // line, which the tests of line[pos] below rely on.
  if (pos == 0 || pos == line.size()) return std::nullopt;
  RawProperty prop;
  prop.name = base::ascii_upper(line.substr(0, pos));
  // One round per parameter: DTSTART;X="a:b;c":1 yields the parameter X with value a:b;c and the
  // property value 1.
  while (line[pos] == ';') {
    const std::size_t name_begin = ++pos;
    while (pos < line.size() && is_name_char(line[pos])) ++pos;
    if (pos == name_begin || pos == line.size()) return std::nullopt;
    RawParameter param{base::ascii_upper(line.substr(name_begin, pos - name_begin)), {}};
    // A parameter without "=" is kept with an empty value.
    if (line[pos] == '=') {
      const std::size_t value_begin = ++pos;
      bool quoted = false;
      // Inside quotes ";" and ":" are part of the value. A quote that is never closed runs to the
      // end of the line, which is then refused.
      while (pos < line.size() && (quoted || (line[pos] != ';' && line[pos] != ':'))) {
        if (line[pos] == '"') quoted = !quoted;
        ++pos;
      }
      if (pos == line.size()) return std::nullopt;
      param.value = unquote(line.substr(value_begin, pos - value_begin));
    }
    prop.parameters.push_back(std::move(param));
  }
  if (line[pos] != ':') return std::nullopt;
  // Starts after the first colon outside quotes and keeps later ones, so a "mailto:" value stays
  // whole.
  prop.value = std::string(line.substr(pos + 1));
  return prop;
}

}  // namespace

std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Differs from i only at a line break, where it becomes the index just after the break. In
    // "AB\r\n C" the break at 2 gives next = 4, the blank there is dropped, and the result is
    // "ABC".
    std::size_t next = i;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      next = i + 2;
    } else if (c == '\n') {
      next = i + 1;
    }
    if (next != i && next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
      i = next;  // drop the break and the one blank after it
      continue;
    }
    // Only the carriage return is skipped; the next round copies the line feed. A carriage return
    // without a line feed is copied like other text.
    if (c == '\r' && next == i + 2) continue;  // CRLF becomes LF
    out += c;
  }
  return out;
}

bool nesting_ok(std::string_view unfolded) {
  std::size_t depth = 0;
  std::size_t begins = 0;
  for (std::string_view line : ics_text::split(unfolded, '\n')) {
    line = strip_cr(line);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() >= 6 && base::ascii_istarts_with(line, "begin:")) {
      // Counts siblings as well as nested components. Both counters are raised before the test, so
      // reaching a limit exactly still passes.
      if (++begins > ics::kMaxBeginLines) return false;
      if (++depth > ics::kMaxNesting) return false;
    } else if (line.size() >= 4 && base::ascii_istarts_with(line, "end:")) {
      // Guards the unsigned depth against wrapping on a stray END. Whether the names pair up is
      // left to read.
      if (depth > 0) --depth;
    }
  }
  return true;
}

std::expected<RawComponent, MailError> read(std::string_view unfolded) {
  // The components still open, outermost first.
  std::vector<RawComponent> stack;
  for (std::string_view line : ics_text::split(unfolded, '\n')) {
    line = strip_cr(line);
    if (base::trim_unicode_space(line).empty()) continue;
    auto prop = content_line(line);
    if (!prop) return std::unexpected(MailError::kInvalidCalendar);
    const std::string component = base::ascii_upper(base::trim_unicode_space(prop->value));
    // BEGIN and END take no parameters; one that had them would open components that the
    // nesting check, which counts "BEGIN:" lines, never saw.
    if ((prop->name == "BEGIN" || prop->name == "END") && !prop->parameters.empty()) {
      return std::unexpected(MailError::kInvalidCalendar);
    }
    if (prop->name == "BEGIN") {
      // The outermost component has to be a VCALENDAR, and a property before it is refused further
      // down.
      if (component.empty()) return std::unexpected(MailError::kInvalidCalendar);
      if (stack.empty() && component != "VCALENDAR") {
        return std::unexpected(MailError::kInvalidCalendar);
      }
      stack.push_back(RawComponent{component, {}, {}});
    } else if (prop->name == "END") {
      if (stack.empty() || stack.back().name != component) {
        return std::unexpected(MailError::kInvalidCalendar);
      }
      // Moved out before the pop destroys its slot; after the pop, back() is the parent that
      // receives it.
      RawComponent done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) return done;  // what follows the first calendar is not read
      stack.back().children.push_back(std::move(done));
    } else if (stack.empty()) {
      return std::unexpected(MailError::kInvalidCalendar);
    } else {
      stack.back().properties.push_back(std::move(*prop));
    }
  }
  // Reached when the text runs out with a component still open or without a calendar.
  return std::unexpected(MailError::kInvalidCalendar);
}

}  // namespace orvel::mail::ics_lexer
