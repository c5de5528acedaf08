// CSS Syntax Level 3 tokenization over bytes. Positions stay those of the source: the input
// preprocessing (CR LF, CR and FF as newlines, NUL as U+FFFD) is applied on the fly.
#include "orvel/html/css.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "unicode.h"

#include "orvel/base/ascii.h"
#include "orvel/base/decimal.h"

namespace orvel::html::css {
namespace {

using base::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_newline(int c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_space(int c) { return is_newline(c) || c == ' ' || c == '\t'; }
// These tests take an int so that -1, the end of input, fails them all. NUL starts a name because
// it is read as U+FFFD, and bytes from 0x80 up do so because non-ASCII characters belong to names.
bool is_name_start(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 || c == 0;
}
bool is_name(int c) { return is_name_start(c) || is_digit(c) || c == '-'; }
bool is_non_printable(int c) {
  return (c >= 0 && c <= 8) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// Expects is_hex(c) to hold; for other input the result means nothing.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one token per call of next over a borrowed view, which must outlive the tokenizer. The
// functions below look ahead with peek and move only pos_.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : s_(text) {}

  bool done() const { return pos_ >= s_.size(); }

  Token next() {
    Token token;
    token.start = pos_;
    // This has to move pos_ by at least one byte, or the loop in tokenize would not end. Each
    // token starts where the last one ended, so the spans cover the source without gaps.
    consume(token);
    token.end = pos_;
    return token;
  }

 private:
  // The byte at pos_ + k, or -1 past the end.
  int peek(std::size_t k = 0) const {
    return pos_ + k < s_.size() ? static_cast<unsigned char>(s_[pos_ + k]) : -1;
  }

  // A newline counts once even when it is CR LF.
  void skip_newline() {
    if (peek() == '\r' && peek(1) == '\n') ++pos_;
    ++pos_;
  }

  // Only a newline after the backslash makes it invalid. A backslash at the very end passes, and
  // consume_escape then gives U+FFFD.
  bool valid_escape(std::size_t k = 0) const { return peek(k) == '\\' && !is_newline(peek(k + 1)); }

  // So -a and --x start a name, but -5 does not.
  bool starts_identifier(std::size_t k = 0) const {
    const int c = peek(k);
    if (c == '-') return is_name_start(peek(k + 1)) || peek(k + 1) == '-' || valid_escape(k + 1);
    if (is_name_start(c)) return c != -1;
    return valid_escape(k);
  }

  // So -3 and +.5 start a number, but a sign alone or a dot without a digit does not.
  bool starts_number(std::size_t k = 0) const {
    int c = peek(k);
    if (c == '+' || c == '-') {
      ++k;
      c = peek(k);
    }
    if (is_digit(c)) return true;
    return c == '.' && is_digit(peek(k + 1));
  }

  // After a backslash (already consumed).
  char32_t consume_escape() {
    const int c = peek();
    if (c == -1) return kReplacement;
    if (is_hex(c)) {
      char32_t value = 0;
      // At most six digits are taken, so value stays below 0x1000000 and cannot overflow. One
      // white space after them belongs to the escape: "\41 B" gives AB.
      for (int n = 0; n < 6 && is_hex(peek()); ++n) value = value * 16 + hex_value(peek()), ++pos_;
      if (is_space(peek())) {
        if (is_newline(peek())) {
          skip_newline();
        } else {
          ++pos_;
        }
      }
      if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return kReplacement;
      return value;
    }
    return consume_code_point();
  }

  // One UTF-8 character; NUL and each byte of a damaged sequence become U+FFFD.
  char32_t consume_code_point() {
    const auto c = base::decode_utf8_lossy(s_, pos_);
    pos_ += c.length;
    return c.cp == 0 ? kReplacement : c.cp;
  }

  std::string consume_name() {
    std::string out;
    while (true) {
      const int c = peek();
      if (c != -1 && is_name(c)) {
        append_utf8(out, consume_code_point());
      } else if (valid_escape()) {
        ++pos_;
        append_utf8(out, consume_escape());
      } else {
        return out;
      }
    }
  }

  void consume_number(Token& token) {
    const std::size_t begin = pos_;
    token.integer = true;
    if (peek() == '+' || peek() == '-') ++pos_;
    while (is_digit(peek())) ++pos_;
    // A dot without a digit behind it is left for the next token, so "1." is a number and a
    // delimiter.
    if (peek() == '.' && is_digit(peek(1))) {
      token.integer = false;
      pos_ += 2;
      while (is_digit(peek())) ++pos_;
    }
    // The e is an exponent only when a digit follows, directly or after a sign. 1e3 is one number,
    // while in 1em the e is left to begin the unit.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      token.integer = false;
      pos_ += is_digit(peek(1)) ? 1 : 2;
      while (is_digit(peek())) ++pos_;
    }
    token.number = base::parse_decimal_double(s_.substr(begin, pos_ - begin)).value_or(0.0);
  }

  void consume_numeric(Token& token) {
    consume_number(token);
    // A minus sign can begin a unit: 1-x is a dimension with the unit -x, whereas 1-2 gives the
    // numbers 1 and -2, because -2 starts no identifier.
    if (starts_identifier()) {
      token.kind = TokenKind::kDimension;
      token.value = consume_name();
    } else if (peek() == '%') {
      ++pos_;
      token.kind = TokenKind::kPercentage;
    } else {
      token.kind = TokenKind::kNumber;
    }
  }

  void consume_string(Token& token, int quote) {
    token.kind = TokenKind::kString;
    ++pos_;
    while (true) {
      const int c = peek();
      if (c == -1) {
        token.unterminated = true;
        return;
      }
      if (c == quote) {
        ++pos_;
        return;
      }
      if (is_newline(c)) {
        // The newline is not consumed. It becomes a white space token, and the text after it is
        // tokenized afresh.
        token.kind = TokenKind::kBadString;
        return;
      }
      if (c == '\\') {
        // A backslash as the last byte adds nothing, and the next round marks the string as
        // unterminated. Before a newline it continues the string, and neither of the two enters
        // the value.
        if (peek(1) == -1) {
          ++pos_;
        } else if (is_newline(peek(1))) {
          ++pos_;
          skip_newline();
        } else {
          ++pos_;
          append_utf8(token.value, consume_escape());
        }
        continue;
      }
      append_utf8(token.value, consume_code_point());
    }
  }

  // Goes past the closing parenthesis, so that the next token starts behind the damaged address.
  // Escapes are read whole because an escaped parenthesis must not end the skip.
  void consume_bad_url_remnants() {
    while (peek() != -1) {
      if (peek() == ')') {
        ++pos_;
        return;
      }
      if (valid_escape()) {
        ++pos_;
        consume_escape();
      } else {
        ++pos_;
      }
    }
  }

  void consume_url(Token& token) {
    token.kind = TokenKind::kUrl;
    while (is_space(peek())) ++pos_;
    while (true) {
      const int c = peek();
      if (c == ')') {
        ++pos_;
        return;
      }
      if (c == -1) {
        token.unterminated = true;
        return;
      }
      // After the address has begun, white space may stand only before the end: url(a b) reads a,
      // meets b, and becomes a bad URL with an empty value.
      if (is_space(c)) {
        while (is_space(peek())) ++pos_;
        if (peek() == ')') {
          ++pos_;
        } else if (peek() == -1) {
          token.unterminated = true;
        } else {
          consume_bad_url_remnants();
          token.kind = TokenKind::kBadUrl;
          token.value.clear();
        }
        return;
      }
      if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
        // NUL counts as non-printable but is read as U+FFFD, so it has to be picked out here
        // before the address is given up as bad.
        if (c == 0) {
          ++pos_;
          append_utf8(token.value, kReplacement);
          continue;
        }
        consume_bad_url_remnants();
        token.kind = TokenKind::kBadUrl;
        token.value.clear();
        return;
      }
      if (c == '\\') {
        if (valid_escape()) {
          ++pos_;
          append_utf8(token.value, consume_escape());
          continue;
        }
        consume_bad_url_remnants();
        token.kind = TokenKind::kBadUrl;
        token.value.clear();
        return;
      }
      append_utf8(token.value, consume_code_point());
    }
  }

  void consume_ident_like(Token& token) {
    token.value = consume_name();
    // The name is compared after decoding, so "u\72l(" is taken as url too.
    if (base::ascii_iequals(token.value, "url") && peek() == '(') {
      ++pos_;
      // Looks past the white space without consuming it, since a quote makes this an ordinary
      // function and the space a token of its own.
      std::size_t k = 0;
      while (is_space(peek(k))) ++k;
      if (peek(k) == '"' || peek(k) == '\'') {
        // Leave the white space before the quote to be read as its own token.
        token.kind = TokenKind::kFunction;
        return;
      }
      // value still holds the name and must be emptied before it collects the address.
      token.value.clear();
      consume_url(token);
      return;
    }
    if (peek() == '(') {
      ++pos_;
      token.kind = TokenKind::kFunction;
      return;
    }
    token.kind = TokenKind::kIdent;
  }

  void delim(Token& token) {
    token.kind = TokenKind::kDelim;
    append_utf8(token.value, consume_code_point());
  }

  void single(Token& token, TokenKind kind) {
    token.kind = kind;
    ++pos_;
  }

  void consume(Token& token) {
    const int c = peek();
    if (c == '/' && peek(1) == '*') {
      token.kind = TokenKind::kComment;
      // The search starts behind the opening pair, so its star cannot serve as part of the closing
      // one. A comment without an end runs to the end of the input.
      const std::size_t close = s_.find("*/", pos_ + 2);
      pos_ = close == std::string_view::npos ? s_.size() : close + 2;
      return;
    }
    if (is_space(c)) {
      token.kind = TokenKind::kWhitespace;
      while (is_space(peek())) ++pos_;
      return;
    }
    switch (c) {
      case '"':
      case '\'':
        return consume_string(token, c);
      case '#':
        if (is_name(peek(1)) || valid_escape(1)) {
          ++pos_;
          token.kind = TokenKind::kHash;
          // Tells #a1 from #1a: both are hashes, but only the first has a name that could stand as
          // an identifier.
          token.id = starts_identifier();
          token.value = consume_name();
          return;
        }
        return delim(token);
      case '(':
        return single(token, TokenKind::kOpenParen);
      case ')':
        return single(token, TokenKind::kCloseParen);
      case '[':
        return single(token, TokenKind::kOpenSquare);
      case ']':
        return single(token, TokenKind::kCloseSquare);
      case '{':
        return single(token, TokenKind::kOpenCurly);
      case '}':
        return single(token, TokenKind::kCloseCurly);
      case ',':
        return single(token, TokenKind::kComma);
      case ':':
        return single(token, TokenKind::kColon);
      case ';':
        return single(token, TokenKind::kSemicolon);
      case '+':
      case '.':
        if (starts_number()) return consume_numeric(token);
        return delim(token);
      case '-':
        // The order counts: the closing mark with two dashes has to be tried before names, because
        // two dashes also start an identifier.
        if (starts_number()) return consume_numeric(token);
        if (peek(1) == '-' && peek(2) == '>') {
          token.kind = TokenKind::kCdc;
          pos_ += 3;
          return;
        }
        if (starts_identifier()) return consume_ident_like(token);
        return delim(token);
      case '<':
        if (s_.substr(pos_, 4) == "<!--") {
          token.kind = TokenKind::kCdo;
          pos_ += 4;
          return;
        }
        return delim(token);
      case '@':
        if (starts_identifier(1)) {
          ++pos_;
          token.kind = TokenKind::kAtKeyword;
          token.value = consume_name();
          return;
        }
        return delim(token);
      case '\\':
        if (valid_escape()) return consume_ident_like(token);
        return delim(token);
      default:
        break;
    }
    if (is_digit(c)) return consume_numeric(token);
    if (is_name_start(c)) return consume_ident_like(token);
    delim(token);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Expects an opener. Functions share the default with plain parentheses, as both close with one.
TokenKind closer_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::kOpenSquare:
      return TokenKind::kCloseSquare;
    case TokenKind::kOpenCurly:
      return TokenKind::kCloseCurly;
    default:
      return TokenKind::kCloseParen;
  }
}

bool is_opener(TokenKind kind) {
  return kind == TokenKind::kFunction || kind == TokenKind::kOpenParen ||
         kind == TokenKind::kOpenSquare || kind == TokenKind::kOpenCurly;
}

}  // namespace

TokenList tokenize(std::string_view text) {
  TokenList list;
  list.tokens.reserve(text.size() / 4 + 4);
  Tokenizer tokenizer(text);
  while (!tokenizer.done()) list.tokens.push_back(tokenizer.next());
  const std::size_t n = list.tokens.size();
  // n, one past the last index, means no partner; it stays for unclosed openers and for tokens
  // that open nothing.
  list.match.assign(n, n);
  std::vector<std::size_t> open;
  // Only the innermost open block can be closed, and a closer of another kind is passed over. In
  // "(])" the parenthesis still finds its partner, while in "([)" both openers stay unmatched.
  for (std::size_t i = 0; i < n; ++i) {
    const TokenKind kind = list.tokens[i].kind;
    if (is_opener(kind)) {
      open.push_back(i);
    } else if (!open.empty() && kind == closer_of(list.tokens[open.back()].kind)) {
      list.match[open.back()] = i;
      open.pop_back();
    }
  }
  return list;
}

namespace {

bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_name(static_cast<unsigned char>(c));
  });
}

}  // namespace

// source must be the text that list was made from, since the spans are positions in it. An end
// past the last token is cut back.
std::string text_of(const TokenList& list, std::string_view source, std::size_t begin,
                    std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end && i < list.tokens.size(); ++i) {
    const Token& token = list.tokens[i];
    const std::string_view span = source.substr(token.start, token.end - token.start);
    if (token.kind == TokenKind::kComment) {
      // The space keeps the neighbours apart: with a comment between them, a and b must not join
      // into ab.
      out += ' ';
    } else if ((token.kind == TokenKind::kIdent || token.kind == TokenKind::kFunction) &&
               span.find('\\') != std::string_view::npos && plain_name(token.value)) {
      // A name written with escapes comes out decoded, so "\63 olor" gives color. If decoding
      // yields a character that names cannot hold, such as a space, the source spelling stays.
      out += token.value;
      if (token.kind == TokenKind::kFunction) out += '(';
    } else {
      out += span;
    }
  }
  return out;
}

bool TokenList::opens_block(std::size_t i) const { return is_opener(tokens[i].kind); }

// One past the closer, or the token count when the block is unclosed. "a(b)c" has four tokens and
// match[0] is 2, so the block at 0 ends at 3.
std::size_t TokenList::block_end(std::size_t i) const {
  if (!opens_block(i)) return i + 1;
  return match[i] >= tokens.size() ? tokens.size() : match[i] + 1;
}

// The contents run from i + 1 up to, but not including, this index: the closer, which is 2 in
// "a(b)c", or the token count when there is none.
std::size_t TokenList::contents_end(std::size_t i) const {
  return opens_block(i) ? match[i] : i + 1;
}

}  // namespace orvel::html::css
