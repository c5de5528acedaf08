// css.h: a CSS Syntax Level 3 tokenizer. Tokens keep their byte span in the source; blocks
// (functions, parentheses, brackets, braces) are matched to their closing token so callers can
// skip a block whole or read its contents as the flat token range inside it.
//
//   css::TokenList list = css::tokenize("color: red; background: url(x)");
//   for (std::size_t i = 0; i < list.tokens.size(); ++i) { ... list.block_end(i) ... }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::html::css {

enum class TokenKind {
  kIdent,
  kFunction,
  kAtKeyword,
  kHash,
  kString,
  kBadString,
  kUrl,
  kBadUrl,
  kDelim,
  kNumber,
  kPercentage,
  kDimension,
  kWhitespace,
  kComment,
  kCdo,
  kCdc,
  kColon,
  kSemicolon,
  kComma,
  kOpenSquare,
  kCloseSquare,
  kOpenParen,
  kCloseParen,
  kOpenCurly,
  kCloseCurly,
};

struct Token {
  TokenKind kind = TokenKind::kDelim;
  std::size_t start = 0;  // byte offsets into the source
  std::size_t end = 0;
  // Name of an ident, function, at-keyword or hash; contents of a string or url; the unit of
  // a dimension; the character of a delim (UTF-8).
  std::string value;
  double number = 0;          // numeric tokens
  bool integer = false;       // numeric tokens: written without fraction or exponent
  bool id = false;            // hash: its name would start an identifier
  bool unterminated = false;  // string or url cut by the end of the input
};

struct TokenList {
  std::vector<Token> tokens;
  // For a function or an opening bracket: index of its closing token, or tokens.size() when
  // the block runs to the end. Other entries are unused.
  std::vector<std::size_t> match;

  [[nodiscard]] bool opens_block(std::size_t i) const;
  // The index after the block that starts at i (past its closing token), or i + 1.
  [[nodiscard]] std::size_t block_end(std::size_t i) const;
  // The token range inside the block that starts at i: [i + 1, contents_end(i)).
  [[nodiscard]] std::size_t contents_end(std::size_t i) const;
};

// Tokenizes the whole text, white space and comments included.
[[nodiscard]] TokenList tokenize(std::string_view text);

// The source of tokens [begin, end) as CSS reads it: a comment is a space, and an escaped
// identifier or function name is written out plainly when it spells a plain name.
[[nodiscard]] std::string text_of(const TokenList& list, std::string_view source, std::size_t begin,
                                  std::size_t end);

}  // namespace orvel::html::css
