// Tokenizer of the search grammar. Offsets are UTF-16 code units because the front end
// applies them to its own JavaScript string.
#include "search_lex.h"

#include <array>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"

namespace orvel::core::search::lex {
namespace {

// Any of these marks opens a phrase and any of them closes it, so the pair need not match: «a b"
// reads as the phrase a b.
bool is_quote(char32_t c) {
  return c == U'"' || c == 0x00AB || c == 0x00BB || c == 0x201C || c == 0x201D || c == 0x201E;
}

bool ends_term(char32_t c) { return is_space(c) || c == U'(' || c == U')'; }

// The length of older_than and newer_than. A longer name added to the operator table needs a
// higher limit, or lookup_key would turn it away.
constexpr std::size_t kLongestKey = 10;

// The operator named by the code points [from, to), compared after full lower-casing.
std::optional<Key> lookup_key(const Text& text, std::size_t from, std::size_t to) {
  // Lower-casing never shortens a text in code points, so longer prefixes cannot match.
  if (to - from > kLongestKey) return std::nullopt;
  const std::string prefix = contract::text::lower(text.slice(from, to));
  // kSmaller has to stay the highest Key value, or the names after it would not be tried. An empty
  // prefix, as in ":a", equals none of the names.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(Key::kSmaller); ++i) {
    if (name(static_cast<Key>(i)) == prefix) return static_cast<Key>(i);
  }
  return std::nullopt;
}

class Lexer {
 public:
  explicit Lexer(const Text& text) : text_(text) {}

  std::vector<Tok> run() {
    // Each branch moves i_ forward, directly or inside push_paren or read_term; that is what ends
    // the loop.
    while (i_ < text_.size()) {
      const char32_t c = text_.chars[i_];
      if (is_space(c)) {
        ++i_;
      } else if (c == U'(' || c == U')') {
        push_paren(c == U'(' ? Tok::Kind::kOpen : Tok::Kind::kClose, i_, 1, false);
      } else if (c == U'-' && is_negation(i_)) {
        if (text_.chars[i_ + 1] == U'(') {
          push_paren(Tok::Kind::kOpen, i_, 2, true);
        } else {
          // The span starts at the dash but the value after it: -from:bob at offset 0 gives the
          // value bob with start 0 and end 9.
          read_term(i_, i_ + 1, true);
        }
      } else {
        read_term(i_, i_, false);
      }
    }
    return std::move(toks_);
  }

 private:
  bool is_negation(std::size_t at) const {
    // A dash at the end, or before a space, a close parenthesis or another dash, is plain text, so
    // --a is one word. A true result also tells run that a code point follows the dash.
    if (at + 1 >= text_.size()) return false;
    const char32_t next = text_.chars[at + 1];
    return !is_space(next) && next != U')' && next != U'-';
  }

  void push_paren(Tok::Kind kind, std::size_t at, std::size_t width, bool negated) {
    Tok tok;
    tok.kind = kind;
    tok.start = text_.utf16[at];
    tok.end = text_.utf16[at + width];
    tok.negated = negated;
    toks_.push_back(std::move(tok));
    i_ = at + width;
  }

  // Reads a phrase whose opening quote is at `open`; returns the index after it.
  std::size_t read_phrase(std::size_t open, Tok& tok) {
    std::size_t j = open + 1;
    while (j < text_.size() && !is_quote(text_.chars[j])) ++j;
    tok.value = text_.slice(open + 1, j);
    tok.quoted = true;
    if (j < text_.size()) return j + 1;
    // Without a closing mark the phrase takes the rest of the text, spaces and parentheses
    // included.
    tok.unterminated = true;
    return j;
  }

  std::size_t run_to_term_end(std::size_t from) const {
    while (from < text_.size() && !ends_term(text_.chars[from])) ++from;
    return from;
  }

  void read_term(std::size_t start, std::size_t term, bool negated) {
    Tok tok;
    tok.start = text_.utf16[start];
    tok.negated = negated;
    std::size_t end = 0;
    if (is_quote(text_.chars[term])) {
      end = read_phrase(term, tok);
    } else {
      end = read_word(term, tok);
    }
    tok.end = text_.utf16[end];
    // Only bare upper-case OR and AND connect terms; lower-case, quoted or negated ones stay
    // words.
    if (!tok.key && !tok.quoted && !tok.negated) {
      if (tok.value == "OR") tok.kind = Tok::Kind::kOr;
      if (tok.value == "AND") tok.kind = Tok::Kind::kAnd;
    }
    toks_.push_back(std::move(tok));
    i_ = end;
  }

  // A free word, or key:value when a colon ends a known key.
  std::size_t read_word(std::size_t term, Tok& tok) {
    std::size_t j = term;
    while (j < text_.size() && !ends_term(text_.chars[j])) {
      if (text_.chars[j] == U':') {
        // Each colon tests the whole prefix from the start of the term: from:a:b gives the key
        // from with the value a:b, while x:from:b stays a free word.
        if (auto key = lookup_key(text_, term, j)) {
          tok.key = key;
          const std::size_t value = j + 1;
          if (value < text_.size() && is_quote(text_.chars[value])) {
            // The token ends at the closing quote, so from:"a"b leaves b to be read as a word of
            // its own.
            return read_phrase(value, tok);
          }
          const std::size_t end = run_to_term_end(value);
          tok.value = text_.slice(value, end);
          return end;
        }
      }
      ++j;
    }
    tok.value = text_.slice(term, j);
    return j;
  }

  const Text& text_;
  std::vector<Tok> toks_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_space(char32_t c) { return base::is_unicode_space(c); }

std::string Text::slice(std::size_t from, std::size_t to) const {
  std::string out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) base::append_utf8(out, chars[i]);
  return out;
}

Text decode(std::string_view utf8) {
  Text text;
  text.chars.reserve(utf8.size());
  text.utf16.reserve(utf8.size() + 1);
  // For the code points a, U+1F600, b the offsets are 0, 1, 3, and the closing entry is 4. An
  // empty query still gets its closing 0.
  std::uint32_t offset = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto decoded = base::decode_utf8_lossy(utf8, pos);
    const char32_t c = decoded.cp;
    const std::size_t len = decoded.length;
    text.chars.push_back(c);
    text.utf16.push_back(offset);
    offset += c >= 0x10000 ? 2 : 1;
    pos += len;
  }
  text.utf16.push_back(offset);
  return text;
}

std::vector<Tok> tokenize(const Text& text) { return Lexer(text).run(); }

}  // namespace orvel::core::search::lex
