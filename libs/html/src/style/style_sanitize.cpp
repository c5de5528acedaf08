// Token-level cleaning of inline styles: declarations that load remote content, run legacy
// script hooks or cover the screen are dropped; one background image per declaration may be
// kept under an address the caller chooses.
#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/css.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::style {
namespace {

using css::TokenKind;
using css::TokenList;

constexpr std::array<std::string_view, 13> kUnsafeFunctions = {"url",
                                                               "src",
                                                               "env",
                                                               "attr",
                                                               "image",
                                                               "paint",
                                                               "element",
                                                               "image-set",
                                                               "cross-fade",
                                                               "expression",
                                                               "-moz-element",
                                                               "-webkit-image-set",
                                                               "-webkit-cross-fade"};

constexpr std::array<std::string_view, 4> kDroppedNames = {"behavior", "-moz-binding", "cursor",
                                                           "content"};

constexpr std::size_t kMaxReplacement = 2048;

// The string inside url("..."): exactly one string token with optional white space around it.
std::optional<std::string> single_string(const TokenList& list, std::size_t function) {
  std::optional<std::string> found;
  for (std::size_t i = function + 1; i < list.contents_end(function); ++i) {
    const auto& token = list.tokens[i];
    if (token.kind == TokenKind::kWhitespace) continue;
    if (token.kind != TokenKind::kString || found) return std::nullopt;
    found = token.value;
  }
  return found;
}

bool is_url_function(const css::Token& token) {
  return token.kind == TokenKind::kFunction && base::ascii_iequals(token.value, "url");
}

bool acceptable_replacement(std::string_view text) {
  if (text.empty() || text.size() > kMaxReplacement) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    if (d.cp == '"' || d.cp == '\'' || d.cp == '\\' || d.cp < 0x20 ||
        (d.cp >= 0x7F && d.cp <= 0x9F)) {
      return false;
    }
    pos += d.length;
  }
  return true;
}

// The first identifier among the declaration's own tokens (not inside a function or block),
// lower-cased in ASCII.
std::string name_of(const TokenList& list, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; i = list.block_end(i)) {
    if (list.tokens[i].kind == TokenKind::kIdent) return base::ascii_lower(list.tokens[i].value);
  }
  return {};
}

struct Replacement {
  std::string url;
  std::size_t first = 0;  // token range of the URL in the declaration
  std::size_t after = 0;
};

struct DeclarationVerdict {
  std::string name;
  bool unsafe = false;
  bool url = false;  // a URL was judged, so the verdict may depend on the rewriter
  std::optional<Replacement> replacement;
};

// Judges the top-level tokens [begin, end) of one declaration.
DeclarationVerdict judge(const TokenList& list, std::size_t begin, std::size_t end,
                         const UrlRewriter& rewriter) {
  DeclarationVerdict verdict;
  // Named before any URL is judged: whether one may be kept depends on the name alone.
  verdict.name = name_of(list, begin, end);
  const bool background = verdict.name == "background" || verdict.name == "background-image";
  for (std::size_t i = begin; i < end; i = list.block_end(i)) {
    const css::Token& token = list.tokens[i];
    std::optional<std::string> url;
    if (token.kind == TokenKind::kUrl) {
      url = token.value;
    } else if (is_url_function(token)) {
      url = single_string(list, i);
      if (!url) {
        verdict.unsafe = true;
        continue;
      }
    }
    if (url) {
      verdict.url = true;
      // Offered until one is replaced, also after a refused one; a second URL after a
      // replacement is never offered.
      if (!background || !rewriter || verdict.replacement) {
        verdict.unsafe = true;
        continue;
      }
      auto replaced = rewriter(*url);
      if (!replaced || !acceptable_replacement(*replaced)) {
        verdict.unsafe = true;
        continue;
      }
      verdict.replacement = Replacement{std::move(*replaced), i, list.block_end(i)};
      continue;
    }
    if (is_unsafe_token(token)) verdict.unsafe = true;
    if (list.opens_block(i) && has_unsafe_tokens(list, i + 1, list.contents_end(i))) {
      verdict.unsafe = true;
    }
  }
  return verdict;
}

bool dropped_by_name(std::string_view name) {
  return name.starts_with("-ms-") ||
         std::find(kDroppedNames.begin(), kDroppedNames.end(), name) != kDroppedNames.end();
}

bool has_viewport_height(std::string_view text) {
  const auto shared = memo::tokens(text);
  const TokenList& list = *shared;
  return std::any_of(list.tokens.begin(), list.tokens.end(),
                     [](const css::Token& t) { return uses_viewport_height(t); });
}

// Trims white space and trailing semicolons; appends with a ';' when something is left.
void append_declaration(std::string_view text, std::string& out) {
  const std::size_t css_lead = text.find_first_not_of(" \t\n\r\f");
  const char* css_start = css_lead == std::string_view::npos ? nullptr : text.data() + css_lead;
  text = base::trim_unicode_space(text);
  while (text.ends_with(';')) text.remove_suffix(1);
  text = base::trim_unicode_space(text);
  if (text.empty()) return;
  // White space outside ASCII is part of a CSS name ("\u00A0cursor" names nothing), so the
  // trimming can bare a name that the web view then reads: that name is checked as well.
  if (text.data() != css_start) {
    const TokenList bared = css::tokenize(text);
    if (dropped_by_name(name_of(bared, 0, bared.tokens.size()))) return;
  }
  out.append(text);
  out += ';';
}

// Calls `each(begin, end)` for the token ranges between top-level semicolons.
template <class Each>
void for_each_declaration(const TokenList& list, Each each) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < list.tokens.size(); i = list.block_end(i)) {
    if (list.tokens[i].kind == TokenKind::kSemicolon) {
      each(begin, i);
      begin = i + 1;
    }
  }
  if (begin < list.tokens.size()) each(begin, list.tokens.size());
}

std::string_view source_of(const TokenList& list, std::string_view text, std::size_t begin,
                           std::size_t end) {
  if (begin >= end) return {};
  const std::size_t start = list.tokens[begin].start;
  return text.substr(start, list.tokens[end - 1].end - start);
}

}  // namespace

bool is_unsafe_token(const css::Token& token) {
  switch (token.kind) {
    case TokenKind::kAtKeyword:
    case TokenKind::kUrl:
    case TokenKind::kBadUrl:
    case TokenKind::kBadString:
      return true;
    case TokenKind::kFunction:
      return std::any_of(
          kUnsafeFunctions.begin(), kUnsafeFunctions.end(),
          [&](std::string_view name) { return base::ascii_iequals(token.value, name); });
    default:
      return false;
  }
}

bool has_unsafe_tokens(const TokenList& list, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end && i < list.tokens.size(); ++i) {
    if (is_unsafe_token(list.tokens[i])) return true;
  }
  return false;
}

bool uses_viewport_height(const css::Token& token) {
  if (token.kind != TokenKind::kDimension) return false;
  std::string_view unit = token.value;
  std::string lower = base::ascii_lower(unit);
  std::string_view u = lower;
  if (!u.empty() && (u[0] == 's' || u[0] == 'l' || u[0] == 'd')) {
    const std::string_view rest = u.substr(1);
    if (rest == "vh" || rest == "vb" || rest == "vmin" || rest == "vmax") return true;
  }
  return u == "vh" || u == "vb" || u == "vmin" || u == "vmax";
}

std::optional<std::string> sanitize(std::string_view style, const UrlRewriter& rewriter) {
  if (const auto* known = memo::answer(memo::Answer::kSanitized, style)) return *known;
  bool url = false;
  const auto shared = memo::tokens(style);
  const TokenList& list = *shared;
  std::string out;
  for_each_declaration(list, [&](std::size_t begin, std::size_t end) {
    const DeclarationVerdict verdict = judge(list, begin, end, rewriter);
    url = url || verdict.url;
    if (verdict.unsafe || dropped_by_name(verdict.name)) return;
    const std::string_view text = source_of(list, style, begin, end);
    if (text.find('\\') != std::string_view::npos || has_viewport_height(text)) return;
    // Written as the web view reads it, comments gone, so that what later readers of the stored
    // style judge is what is shown.
    if (!verdict.replacement) {
      append_declaration(css::text_of(list, style, begin, end), out);
      return;
    }
    const Replacement& r = *verdict.replacement;
    std::string rewritten = css::text_of(list, style, begin, r.first);
    rewritten += "url(\"" + r.url + "\")";
    rewritten += css::text_of(list, style, r.after, end);
    append_declaration(rewritten, out);
  });
  std::optional<std::string> result;
  if (!out.empty()) result = std::move(out);
  if (!url) memo::keep(memo::Answer::kSanitized, style, result);
  return result;
}

void collect_urls(const TokenList& list, std::size_t begin, std::size_t end, UrlScan& scan) {
  for (std::size_t i = begin; i < end && i < list.tokens.size(); ++i) {
    const css::Token& token = list.tokens[i];
    if (token.kind == TokenKind::kUrl) {
      scan.urls.push_back(token.value);
    } else if (is_url_function(token)) {
      if (auto url = single_string(list, i)) {
        scan.urls.push_back(std::move(*url));
        i = list.block_end(i) - 1;
      } else {
        scan.unsafe = true;
      }
    } else if (is_unsafe_token(token)) {
      scan.unsafe = true;
    }
  }
}

UrlScan scan_urls(std::string_view css_text) {
  const auto shared = memo::tokens(css_text);
  const TokenList& list = *shared;
  UrlScan scan;
  collect_urls(list, 0, list.tokens.size(), scan);
  return scan;
}

}  // namespace orvel::html::style

namespace orvel::html {

std::optional<std::string> clean_style_attr(std::string_view style,
                                            const style::UrlRewriter& rewriter) {
  return style::sanitize(style, rewriter);
}

std::optional<std::string> strip_declarations_containing(std::string_view style,
                                                         std::string_view needle) {
  const css::TokenList list = css::tokenize(style);
  std::string out;
  std::size_t begin_byte = 0;
  const auto take = [&](std::size_t end_byte) {
    const std::string_view piece = style.substr(begin_byte, end_byte - begin_byte);
    std::string_view trimmed = base::trim_unicode_space(piece);
    while (trimmed.ends_with(';'))
      trimmed = base::trim_unicode_space(trimmed.substr(0, trimmed.size() - 1));
    if (!trimmed.empty() && trimmed.find(needle) == std::string_view::npos) {
      out.append(trimmed);
      out += ';';
    }
  };
  for (std::size_t i = 0; i < list.tokens.size(); i = list.block_end(i)) {
    if (list.tokens[i].kind == css::TokenKind::kSemicolon) {
      take(list.tokens[i].start);
      begin_byte = list.tokens[i].end;
    }
  }
  take(style.size());
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orvel::html
