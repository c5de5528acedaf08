// The tokenizer against cases of the public css-parsing-tests suite (component value lists,
// CC0; its retired unicode-range cases left out), in that suite's JSON form.
#include "orvel/html/css.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::html::css {
namespace {

using nlohmann::json;

// Returns the suite's array for a numeric token: kind, spelling, value, integer or number, and the
// unit for a dimension. The token keeps no spelling that is used here, so it is cut out of
// `source` by the token's offsets; `source` must be the very text that was tokenized.
json numeric(const Token& token, std::string_view source, const char* kind) {
  std::size_t repr_end = token.end;
  // The token's span includes the per cent sign, one byte, but the suite's spelling does not.
  if (token.kind == TokenKind::kPercentage) repr_end -= 1;
  std::string_view text = source.substr(token.start, repr_end - token.start);
  if (token.kind == TokenKind::kDimension) {
    // The representation is the numeric prefix: sign, digits, fraction, exponent.
    std::size_t k = 0;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    // Dots need no counting: the number in a dimension is followed by its unit, and a unit cannot
    // begin with a dot or a digit.
    while (k < text.size() && (std::isdigit(static_cast<unsigned char>(text[k])) || text[k] == '.'))
      ++k;
    // An e belongs to the number only when a digit follows it, with or without a sign between. In
    // "1em" the m rules that out, so the spelling is "1" and the unit "em"; in "1e3px" the
    // spelling is "1e3".
    if (k + 1 < text.size() && (text[k] == 'e' || text[k] == 'E') &&
        (std::isdigit(static_cast<unsigned char>(text[k + 1])) ||
         ((text[k + 1] == '+' || text[k + 1] == '-') && k + 2 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[k + 2]))))) {
      // Steps over the e and the sign or first digit after it, both checked above; the loop takes
      // the digits that are left.
      k += 2;
      while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
    }
    text = text.substr(0, k);
  }
  json out =
      json::array({kind, std::string(text), token.number, token.integer ? "integer" : "number"});
  if (token.kind == TokenKind::kDimension) out.push_back(token.value);
  return out;
}

// Builds the suite's nested form of the tokens in [begin, end).
json to_suite(const TokenList& list, std::string_view source, std::size_t begin, std::size_t end) {
  json out = json::array();
  for (std::size_t i = begin; i < end;) {
    const Token& t = list.tokens[i];
    // For a token that opens a block this lies past the whole block, whose contents the recursive
    // call below handles. Going on from i + 1 instead would list them a second time.
    const std::size_t next = list.block_end(i);
    switch (t.kind) {
      case TokenKind::kIdent:
        out.push_back({"ident", t.value});
        break;
      case TokenKind::kAtKeyword:
        out.push_back({"at-keyword", t.value});
        break;
      case TokenKind::kHash:
        out.push_back({"hash", t.value, t.id ? "id" : "unrestricted"});
        break;
      case TokenKind::kString:
        out.push_back({"string", t.value});
        // A string cut off by the end of the input yields two items, its value and then the error.
        // An unfinished URL does the same.
        if (t.unterminated) out.push_back({"error", "eof-in-string"});
        break;
      case TokenKind::kBadString:
        out.push_back({"error", "bad-string"});
        break;
      case TokenKind::kUrl:
        out.push_back({"url", t.value});
        if (t.unterminated) out.push_back({"error", "eof-in-url"});
        break;
      case TokenKind::kBadUrl:
        out.push_back({"error", "bad-url"});
        break;
      case TokenKind::kDelim:
        out.push_back(t.value);
        break;
      case TokenKind::kNumber:
        out.push_back(numeric(t, source, "number"));
        break;
      case TokenKind::kPercentage:
        out.push_back(numeric(t, source, "percentage"));
        break;
      case TokenKind::kDimension:
        out.push_back(numeric(t, source, "dimension"));
        break;
      case TokenKind::kWhitespace:
        out.push_back(" ");
        break;
      case TokenKind::kComment:
        // A comment adds nothing, so the spaces on both sides of it become neighbours in `out`,
        // which the merge at the end relies on.
        break;
      case TokenKind::kCdo:
        out.push_back("<!--");
        break;
      case TokenKind::kCdc:
        out.push_back("-->");
        break;
      case TokenKind::kColon:
        out.push_back(":");
        break;
      case TokenKind::kSemicolon:
        out.push_back(";");
        break;
      case TokenKind::kComma:
        out.push_back(",");
        break;
      case TokenKind::kCloseSquare:
        // A closer that ends a block is passed over with that block, so one that arrives here has
        // no opener in this range. The same holds for the two below.
        out.push_back("]");
        break;
      case TokenKind::kCloseParen:
        out.push_back(")");
        break;
      case TokenKind::kCloseCurly:
        out.push_back("}");
        break;
      case TokenKind::kFunction:
      case TokenKind::kOpenParen:
      case TokenKind::kOpenSquare:
      case TokenKind::kOpenCurly: {
        json block = json::array();
        if (t.kind == TokenKind::kFunction) {
          block = {"function", t.value};
        } else {
          // The braces make this a one-element array such as ["()"]. A bare string would make the
          // `push_back` of the contents throw.
          block = {t.kind == TokenKind::kOpenParen    ? "()"
                   : t.kind == TokenKind::kOpenSquare ? "[]"
                                                      : "{}"};
        }
        // Recurses once for each level of nesting and stops before the closer, so the depth of the
        // input is the depth of the stack.
        for (auto& item : to_suite(list, source, i + 1, list.contents_end(i)))
          block.push_back(item);
        out.push_back(block);
        break;
      }
    }
    i = next;
  }
  // The suite collapses white space next to comments into one token.
  json merged = json::array();
  for (auto& item : out) {
    if (item == " " && !merged.empty() && merged.back() == " ") continue;
    merged.push_back(item);
  }
  return merged;
}

// Compares two JSON values and lets numbers differ by less than 1e-9, at any depth of the arrays.
// All else must be equal, so a number never matches a string that spells it.
bool same(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-9;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(CssTokenizer, ComponentValueSuite) {
  // The path is relative, so the test must run from the directory that holds tests/data.
  std::ifstream file("tests/data/css_component_values.json");
  ASSERT_TRUE(file.good());
  const json cases = json::parse(file);
  // The file is one flat array in which each input is followed by its expected result, hence the
  // steps of two. Testing i + 1 keeps an odd last entry from being read as a pair.
  for (std::size_t i = 0; i + 1 < cases.size(); i += 2) {
    const std::string input = cases[i];
    const TokenList list = tokenize(input);
    const json got = to_suite(list, input, 0, list.tokens.size());
    EXPECT_TRUE(same(got, cases[i + 1]))
        << "input: " << input << "\n got: " << got.dump() << "\nwant: " << cases[i + 1].dump();
  }
}

TEST(CssTokenizer, SpansCoverTheSource) {
  const std::string input = "a{b:url( x );c:\"q\"} /* c */ @m 1.5em";
  const TokenList list = tokenize(input);
  std::size_t pos = 0;
  for (const Token& t : list.tokens) {
    // White space and comments are tokens too, so each token must start exactly where the one
    // before it ended. The check after the loop catches a lost tail.
    EXPECT_EQ(t.start, pos);
    pos = t.end;
  }
  EXPECT_EQ(pos, input.size());
}

// Damaged UTF-8 reads as U+FFFD one byte at a time, so token values are always well formed.
TEST(CssTokenizer, DamagedBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string input;
    TokenKind kind;
    std::string value;
  };
  // The literals are split after \xFF and \xBD because a hex escape takes every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"stray byte in a name",
       "a\xFF"
       "b",
       TokenKind::kIdent,
       "a\xEF\xBF\xBD"
       "b"},
      {"surrogate in a name", "x\xED\xA0\x80", TokenKind::kIdent,
       "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong in a string", "'\xC0\xAF'", TokenKind::kString, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"well formed kept", "\xC3\xA9t\xC3\xA9", TokenKind::kIdent, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const TokenList list = tokenize(c.input);
    ASSERT_EQ(list.tokens.size(), 1u) << c.name;
    EXPECT_EQ(list.tokens[0].kind, c.kind) << c.name;
    EXPECT_EQ(list.tokens[0].value, c.value) << c.name;
  }
}

// The desktop shell runs under the user's locale, whose decimal mark may be a comma; numbers
// read the same under it, down to ones too small or too large to hold.
TEST(CssTokenizer, NumbersReadTheSameUnderADecimalCommaLocale) {
  // Copied into a string because a later `setlocale` call may overwrite the text that the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // A failed call leaves the locale as it was, so skipping here has nothing to restore.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  const TokenList list = tokenize("1.5px 12.75% -2.5e1 +.25 1e400 -1e-400");
  // The locale belongs to the whole process, so it is put back before any check can leave the test
  // early.
  std::setlocale(LC_NUMERIC, before.c_str());
  std::vector<double> got;
  for (const Token& token : list.tokens) {
    if (token.kind != TokenKind::kWhitespace) got.push_back(token.number);
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(got, (std::vector<double>{1.5, 12.75, -25.0, 0.25, inf, -0.0}));
  ASSERT_EQ(got.size(), 6u);
  // -0.0 equals 0.0, so the comparison above cannot see the sign that the underflowing number must
  // keep.
  EXPECT_TRUE(std::signbit(got[5]));
}

TEST(CssTokenizer, DeepNestingIsFlat) {
  const std::string input(200000, '(');
  const TokenList list = tokenize(input);
  EXPECT_EQ(list.tokens.size(), input.size());
  // Nothing closes the first parenthesis, so its block runs to the end of the token list.
  EXPECT_EQ(list.block_end(0), input.size());
}

}  // namespace
}  // namespace orvel::html::css
