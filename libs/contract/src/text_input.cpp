// The JSON text input: a one-pass pull reader with line and column positions.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>

#include "codec_internal.h"
#include "orvel/base/ascii.h"

namespace orvel::contract::detail {

// Finds the position by rescanning the consumed bytes. The column is that of the last consumed
// byte, counted from 1: in "[x" a fault at x is raised with pos_ at 2 and reads column 2. This is
// why error paths step over the offending byte before they fail. Columns count bytes, not
// characters, and the scan stops at the text's end because some of those steps go past it.
std::string TextInput::position() const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t k = 0; k < pos_ && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Does not come back to the caller: code after a call reads text_[pos_] on the strength of the
// check that led here.
void TextInput::syntax(std::string message) { fail(DecodeErrorKind::kSyntax, std::move(message)); }

void TextInput::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Call after the top-level value has been read. Whitespace may follow it; the first other byte is
// consumed so that the position names it.
void TextInput::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    fail(DecodeErrorKind::kTrailingCharacters, "trailing characters");
  }
}

// Classifies the next value by its first byte without consuming it, except for numbers, which are
// parsed whole and cached. Repeated calls give the same answer until the matching take call. After
// a key, the first call also consumes the colon.
Token TextInput::peek() {
  if (have_number_) return number_.kind;
  if (colon_pending_) take_colon();
  skip_ws();
  if (pos_ >= text_.size()) syntax("EOF while parsing a value");
  // One byte decides, so "nul" is still reported as null here and fails later in expect_word.
  switch (text_[pos_]) {
    case 'n':
      return Token::kNull;
    case 't':
    case 'f':
      return Token::kBool;
    case '"':
      return Token::kString;
    case '[':
      return Token::kArray;
    case '{':
      return Token::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // Numbers are parsed on peek: their kind depends on the whole token.
      number_ = parse_number();
      have_number_ = true;
      return number_.kind;
    default:
      ++pos_;
      syntax("expected value");
  }
}

// Matches byte by byte and does not look at what follows the word: in "[truex]" the x is left over
// and next_entry rejects it.
void TextInput::expect_word(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) syntax("EOF while parsing a value");
    if (text_[pos_] != c) {
      ++pos_;
      syntax("expected ident");
    }
    ++pos_;
  }
}

// Needs a preceding peek() that returned kBool: it has placed pos_ on the t or f, and the bounds
// are not checked again.
bool TextInput::take_bool() {
  if (text_[pos_] == 't') {
    expect_word("true");
    return true;
  }
  expect_word("false");
  return false;
}

void TextInput::take_null() { expect_word("null"); }

// The digits were consumed by peek(); this hands out the cached value. Clearing have_number_ is
// what lets the next peek() look at the text again instead of returning the same number.
std::uint64_t TextInput::take_uint() {
  have_number_ = false;
  return number_.u;
}
// Values of this kind are below zero, since parse_number reports everything from zero up, "-0"
// included, as kUInt.
std::int64_t TextInput::take_int() {
  have_number_ = false;
  return number_.i;
}
// Accepts all three number kinds, so a field of type double can be written as 3 as well as 3.0.
// Integers too long for a double's 53-bit significand are rounded.
double TextInput::take_float() {
  have_number_ = false;
  switch (number_.kind) {
    case Token::kUInt:
      return static_cast<double>(number_.u);
    case Token::kInt:
      return static_cast<double>(number_.i);
    default:
      return number_.f;
  }
}

namespace {

// Whether a well-formed JSON number that is not zero lies below 1 in magnitude: the place
// of its first significant digit plus its exponent is negative.
bool below_one(const char* first, const char* last) {
  const char* p = first;
  if (*p == '-') ++p;
  // For 0.00123 the fraction loop counts down to -3, and for 123.4 the integer digits give 2. With
  // the exponent added, 123.4e-400 comes to -398 and is below 1, while 0.001e400 comes to 397 and
  // is not.
  std::int64_t place = 0;  // decimal exponent of the first significant digit
  bool found = false;
  std::int64_t int_digits = 0;
  for (; p != last && base::ascii_is_digit(*p); ++p) {
    if (found || *p != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) place = int_digits - 1;
  if (p != last && *p == '.') {
    for (++p; p != last && base::ascii_is_digit(*p); ++p) {
      if (!found) {
        --place;
        if (*p != '0') found = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p != last && *p == '-';
    if (p != last && (*p == '-' || *p == '+')) ++p;
    // Saturates far beyond any double's range.
    for (; p != last; ++p) exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1 << 30);
    if (down) exponent = -exponent;
  }
  return place + exponent < 0;
}

}  // namespace

// Checks the JSON grammar by hand first, because from_chars alone would accept forms such as "01"
// or "1." in part or whole. Expects pos_ on a minus or a digit and leaves it just past the number.
TextInput::Number TextInput::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) syntax("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit()) syntax("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  // A point or an exponent makes the number a float even when its value is whole: 1.0 and 1e2 are
  // both kFloat.
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) syntax("invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) syntax("invalid number");
    while (digit()) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // The kind starts as kFloat, so integers that do not fit fall through to the conversion at the
  // end: 18446744073709551615 stays kUInt, and one more becomes a double.
  Number n{Token::kFloat, 0, 0, 0};
  if (!is_float) {
    if (negative) {
      auto r = std::from_chars(first, last, n.i);
      if (r.ec == std::errc{} && r.ptr == last) {
        n.kind = Token::kInt;
        if (n.i == 0) {  // "-0" is a non-negative integer
          n.kind = Token::kUInt;
          n.u = 0;
        }
        return n;
      }
    } else {
      auto r = std::from_chars(first, last, n.u);
      if (r.ec == std::errc{} && r.ptr == last) {
        n.kind = Token::kUInt;
        return n;
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits are floating point.
  auto r = std::from_chars(first, last, n.f);
  // from_chars reports the same error for too small and too large, so below_one has to tell them
  // apart: 1e-400 becomes zero, while 1e400 goes on to the range error.
  if (r.ec == std::errc::result_out_of_range && r.ptr == last && below_one(first, last)) {
    // Too small for a double: it is zero, as every JSON reader takes it; only a number too
    // large for a double has no value.
    n.f = negative ? -0.0 : 0.0;
    return n;
  }
  if (r.ec == std::errc::result_out_of_range && r.ptr == last && skipping_) {
    // A skipped number is never used: only its grammar counts, not whether a double holds it.
    return n;
  }
  if (r.ec != std::errc{} || r.ptr != last) syntax("number out of range");
  return n;
}

// Reads a string from its opening quote to past its closing one. With skipped set, lone surrogate
// escapes are tolerated because the text is discarded; the grammar and the raw bytes are still
// checked.
std::string TextInput::parse_string(bool skipped) {
  ++pos_;  // opening quote
  std::string out;
  bool raw_utf8 = true;
  while (true) {
    if (pos_ >= text_.size()) syntax("EOF while parsing a string");
    const std::size_t run = pos_;
    // Plain bytes are copied as one run. The cast matters: where char is signed, bytes from 0x80
    // up would be negative and be taken for control characters.
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    const auto raw = text_.substr(run, pos_ - run);
    // A skipped string's raw bytes are checked run by run; escapes cannot split a sequence.
    raw_utf8 = raw_utf8 && (!skipped || base::is_valid_utf8(raw));
    out.append(raw);
    if (pos_ >= text_.size()) syntax("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c != '\\') {
      ++pos_;
      syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    if (pos_ >= text_.size()) syntax("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            syntax("EOF while parsing a string");
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int digit = base::ascii_hex_value(text_[pos_++]);
            if (digit < 0) syntax("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(digit);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        // A low half can only follow a high half, and that case is consumed below, so one met here
        // stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF && !skipped) {
          syntax("lone leading surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (!skipped) syntax("unexpected end of hex escape");
          } else {
            const std::size_t next = pos_;
            pos_ += 2;
            std::uint32_t low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (!skipped) {
              syntax("lone leading surrogate in hex escape");
            } else {
              pos_ = next;  // the escape after a lone surrogate is read on its own
            }
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          base::append_utf8(out, static_cast<char32_t>(cp));
        }
        break;
      }
      default:
        syntax("invalid escape");
    }
  }
  // A skipped string is judged by its raw bytes alone, since out may hold those surrogate bytes;
  // otherwise the whole decoded text must be valid.
  if (skipped ? !raw_utf8 : !base::is_valid_utf8(out)) syntax("invalid unicode code point");
  return out;
}

std::string TextInput::take_string() { return parse_string(); }

void TextInput::enter() {
  ++pos_;  // the position names the bracket that goes one level too deep
  // A budget of 4 allows three open containers and refuses the fourth. This also bounds the
  // recursion of capture_at and capture_json, which open containers through here.
  if (depth_ + 1 >= kNestingBudget) {
    fail(DecodeErrorKind::kRecursionLimit, "recursion limit exceeded");
  }
  ++depth_;
  // One flag per open container, telling next_entry whether a comma is due. It is popped there
  // together with depth_.
  started_.push_back(false);
}

std::size_t TextInput::begin_array() {
  enter();
  // The reader passes over the text once, so the number of entries is not known before the end.
  return kUnknownSize;
}

std::size_t TextInput::begin_object() {
  enter();
  // One key set per open object, dropped by next_key at the closing brace, so equal keys in nested
  // objects do not collide.
  if (every_repeat_refused_) object_keys_.emplace_back();
  return kUnknownSize;
}

// Steps to the next entry of the open container: false (and the container closed) at
// `close`, else past the separator. Shared by arrays and objects, whose texts differ.
bool TextInput::next_entry(char close, const char* eof, const char* expected) {
  skip_ws();
  if (pos_ >= text_.size()) syntax(eof);
  if (text_[pos_] == close) {
    ++pos_;
    started_.pop_back();
    --depth_;
    return false;
  }
  // The first entry needs no comma. In "[1,]" the second call takes the comma, meets the bracket
  // and reports a trailing comma rather than a missing value.
  if (started_.back()) {
    if (text_[pos_] != ',') {
      ++pos_;
      syntax(expected);
    }
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      syntax("trailing comma");
    }
  }
  started_.back() = true;
  return true;
}

bool TextInput::next_element() {
  return next_entry(']', "EOF while parsing a list", "expected `,` or `]`");
}

// After true, the caller must read or skip the value before asking for the next key; the pending
// colon is consumed by the peek() that this involves.
bool TextInput::next_key(std::string& key) {
  if (!next_entry('}', "EOF while parsing an object", "expected `,` or `}`")) {
    if (every_repeat_refused_) object_keys_.pop_back();
    return false;
  }
  if (pos_ >= text_.size()) syntax("EOF while parsing an object");
  if (text_[pos_] != '"') {
    ++pos_;
    syntax("key must be a string");
  }
  key = parse_string();
  if (every_repeat_refused_ && !object_keys_.back().insert(key).second) duplicate_field(key);
  // The colon is read with the value, so that faults found on the key point past it.
  colon_pending_ = true;
  return true;
}

void TextInput::take_colon() {
  colon_pending_ = false;
  skip_ws();
  if (pos_ >= text_.size()) syntax("EOF while parsing an object");
  if (text_[pos_] != ':') {
    ++pos_;
    syntax("expected `:`");
  }
  ++pos_;
}

// For callers that already know something is left over: it moves to the first byte that is not
// whitespace and fails without checking further.
void TextInput::fail_trailing() {
  skip_ws();
  ++pos_;
  fail(DecodeErrorKind::kTrailingCharacters, "trailing characters");
}

// Checks the grammar of one value and leaves pos_ just past it. It keeps its own stack and leaves
// depth_, started_ and object_keys_ alone, so the enclosing containers carry on as before.
void TextInput::skip() {
  // Iterative: a skipped value may nest deeper than the budget.
  struct Open {
    char close;
    bool first;
    std::set<std::string> keys;  // filled only when every repeat is refused
  };
  std::vector<Open> open;
  // Reset on every way out, a refusal included.
  skipping_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{skipping_};
  while (true) {
    const Token t = peek();
    switch (t) {
      case Token::kNull:
        take_null();
        break;
      case Token::kBool:
        take_bool();
        break;
      case Token::kUInt:
      case Token::kInt:
      case Token::kFloat:
        // peek() has already consumed the digits, so dropping the cached number is enough.
        have_number_ = false;
        break;
      case Token::kString:
        parse_string(true);
        break;
      case Token::kArray:
      case Token::kObject:
        // Steps over the bracket directly instead of calling enter(), which would apply the
        // nesting budget.
        ++pos_;
        open.push_back(Open{t == Token::kArray ? ']' : '}', true, {}});
        break;
    }
    // Close finished containers, or move to the next value of the innermost one.
    while (!open.empty()) {
      skip_ws();
      if (pos_ >= text_.size()) syntax("EOF while parsing a value");
      // The reference holds until the break or the continue, because containers are pushed only in
      // the outer loop.
      auto& o = open.back();
      if (text_[pos_] == o.close) {
        ++pos_;
        open.pop_back();
        // A closed container is itself a finished value of its parent, so the parent is looked at
        // next: the end of "[[1]]" closes both levels in this loop.
        continue;
      }
      if (!o.first) {
        if (text_[pos_] != ',') {
          ++pos_;
          syntax(o.close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == o.close) {
          ++pos_;
          syntax("trailing comma");
        }
      }
      o.first = false;
      if (o.close == '}') {
        if (pos_ >= text_.size() || text_[pos_] != '"') {
          ++pos_;
          syntax("key must be a string");
        }
        std::string key = parse_string(true);
        if (every_repeat_refused_ && !o.keys.insert(key).second) duplicate_field(key);
        skip_ws();
        if (pos_ >= text_.size() || text_[pos_] != ':') {
          ++pos_;
          syntax("expected `:`");
        }
        // The colon is consumed here and colon_pending_ is not set, so the next peek() goes
        // straight to the value.
        ++pos_;
      }
      break;
    }
    if (open.empty()) return;
  }
}

Content TextInput::capture() { return capture_at(depth_); }

// Recursive, with the depth bounded by enter(). Signed, unsigned and floating numbers keep their
// own JSON number types.
nlohmann::json TextInput::capture_json() {
  switch (peek()) {
    case Token::kNull:
      take_null();
      return nullptr;
    case Token::kBool:
      return take_bool();
    case Token::kUInt:
      return take_uint();
    case Token::kInt:
      return take_int();
    case Token::kFloat:
      return take_float();
    case Token::kString:
      return parse_string();
    case Token::kArray: {
      auto out = nlohmann::json::array();
      begin_array();
      while (next_element()) out.push_back(capture_json());
      return out;
    }
    case Token::kObject: {
      auto out = nlohmann::json::object();
      begin_object();
      std::string key;
      while (next_key(key)) out[key] = capture_json();  // the last repeat wins
      return out;
    }
  }
  return nullptr;
}

Content TextInput::capture_at(int depth) {
  Content c;
  switch (peek()) {
    case Token::kNull:
      // Nothing is set for null: c stays as it was default-constructed.
      take_null();
      break;
    case Token::kBool:
      c.kind = Content::Kind::kBool;
      c.b = take_bool();
      break;
    case Token::kUInt:
      c.kind = Content::Kind::kUInt;
      c.u = take_uint();
      break;
    case Token::kInt:
      c.kind = Content::Kind::kInt;
      c.i = take_int();
      break;
    case Token::kFloat:
      c.kind = Content::Kind::kFloat;
      c.f = take_float();
      break;
    case Token::kString:
      c.kind = Content::Kind::kString;
      c.s = parse_string();
      break;
    case Token::kArray:
      c.kind = Content::Kind::kSeq;
      begin_array();
      while (next_element()) c.seq.push_back(capture_at(depth + 1));
      break;
    case Token::kObject: {
      c.kind = Content::Kind::kMap;
      begin_object();
      std::string key;
      while (next_key(key)) {
        Content v = capture_at(depth + 1);
        // Entries are appended in text order and repeated keys are all kept, unlike in
        // capture_json. The moved-from key is assigned anew by the next next_key call.
        c.map.emplace_back(std::move(key), std::move(v));
      }
      break;
    }
  }
  return c;
}

}  // namespace orvel::contract::detail
