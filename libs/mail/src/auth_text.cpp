/*
 * Small scanners that pull authentication header text apart. Each walks its input once, left to
 * right, and carries the state it needs (comment depth, inside quotes, after a backslash) in
 * locals, so no call depends on another. Routines that must recognise or copy whole characters go
 * through each_char; the splitters on ASCII delimiters work byte by byte. Unbalanced quotes or
 * parentheses raise no error: the state simply lasts to the end of the text.
 */
#include "auth_text.h"

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::auth::detail {
namespace {

// Calls fn(code point, its bytes) for each character.
template <class Fn>
void each_char(std::string_view s, Fn fn) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const base::Utf8Char decoded = base::decode_utf8_lossy(s, pos);
    pos += decoded.length;
    const char32_t c = decoded.cp;
    fn(c, s.substr(start, pos - start));
  }
}

}  // namespace

// Each opening parenthesis leaves a space, nested ones too, so "a(b(c))d" gives "a", two spaces,
// "d". Quotes count only outside comments, and an unclosed comment drops the rest.
std::string strip_comments(std::string_view s) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  bool escaped = false;
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (escaped) {
      if (depth == 0) out += bytes;
      escaped = false;
    } else if (c == '"') {
      if (depth == 0) {
        out += bytes;
        quoted = !quoted;
      }
    } else if (c == '(' && !quoted) {
      out += ' ';
      ++depth;
    } else if (c == ')' && !quoted && depth > 0) {
      --depth;
    } else if (c == '\\') {
      if (depth == 0) out += bytes;
      escaped = true;
    } else if (depth == 0) {
      out += bytes;
    }
  });
  return out;
}

// A backslash escapes only inside quotes here, unlike in split_segments. Quotes and backslashes
// stay in the pieces, and empty input gives one empty piece.
std::vector<std::string> split_unquoted(std::string_view s, char delimiter) {
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  bool escaped = false;
  for (char c : s) {
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == delimiter && !quoted) {
      pieces.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::string unquote(std::string_view s) {
  const std::string_view t = base::trim_unicode_space(s);
  // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  const std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      if (i + 1 < inner.size()) out += inner[++i];
      continue;
    }
    out += inner[i];
  }
  return out;
}

// Nested parentheses are kept and separate comments joined by a space: "pass (a (b)) x (c)" gives
// "a (b) c". The escaping backslash is dropped, the character after it kept.
std::string comment_text(std::string_view s) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  bool escaped = false;
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (escaped) {
      if (depth > 0) out += bytes;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (depth == 0) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '(' && !quoted) {
        if (!out.empty()) out += ' ';
        depth = 1;
      }
    } else if (c == '(') {
      ++depth;
      out += bytes;
    } else if (c == ')') {
      if (--depth > 0) out += bytes;
    } else {
      out += bytes;
    }
  });
  return std::string(base::trim_unicode_space(out));
}

std::vector<std::string> split_segments(std::string_view s) {
  std::vector<std::string> segments;
  std::string current;
  int depth = 0;
  bool quoted = false;
  bool escaped = false;
  // Bytes are enough: no byte of a multi-byte UTF-8 character equals an ASCII delimiter.
  for (char c : s) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"' && depth == 0) {
      quoted = !quoted;
    } else if (c == '(' && !quoted) {
      ++depth;
    } else if (c == ')' && !quoted && depth > 0) {
      --depth;
    } else if (c == ';' && !quoted && depth == 0) {
      segments.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  segments.push_back(std::move(current));
  return segments;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (base::is_unicode_space(c)) {
      // The emptiness test makes a run of white space one break.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += bytes;
    }
  });
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  each_char(s, [&](char32_t c, std::string_view bytes) {
    if (!base::is_unicode_space(c)) out += bytes;
  });
  return out;
}

}  // namespace orvel::mail::auth::detail
