// style.h: inline `style` attributes and colour attributes read without a CSS engine, and the
// token-level style sanitiser and URL scanner.
//
//   for (auto& [name, value] : style::declarations("Color: Red; margin:0 !important")) ...
//   auto kept = style::sanitize(text, [](std::string_view url) { return local_address(url); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::html::css {
struct Token;
struct TokenList;
}  // namespace orvel::html::css

namespace orvel::html::style {

// (name, value), both trimmed and ASCII-lower-cased, "!important" removed from the value.
using Declaration = std::pair<std::string, std::string>;

// The declarations of a style text in source order, duplicates kept.
[[nodiscard]] std::vector<Declaration> declarations(std::string_view style);
// The texts of a style's declarations as the web view reads them: comments are white space,
// and a ';' inside a string, a url(), a function or a comment ends no declaration.
[[nodiscard]] std::vector<std::string> declaration_texts(std::string_view style);
// One piece between semicolons; nothing without a ':' or with an empty name.
[[nodiscard]] std::optional<Declaration> parse_declaration(std::string_view piece);

// CSS pixels of a length: px or no unit as is, pt x 1.333, em and rem x 16.
[[nodiscard]] std::optional<float> length_px(std::string_view value);
// Empty, none, unset, inherit, initial or transparent.
[[nodiscard]] bool is_transparent(std::string_view value);
// The value trimmed and lower-cased when it is a colour fit to keep.
[[nodiscard]] std::optional<std::string> safe_color(std::string_view value);

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};
[[nodiscard]] std::optional<Rgba> parse_rgb(std::string_view value);
// One colour channel of rgb(): a number or a percentage, clamped and rounded.
[[nodiscard]] std::optional<std::uint8_t> channel(std::string_view piece);
// The element clips overflowing content to a set height.
[[nodiscard]] bool clips(std::string_view style);

// Replaces a URL of a background declaration with a local or blocked address, or refuses it.
using UrlRewriter = std::function<std::optional<std::string>(std::string_view url)>;

// Keeps only the safe declarations of a style text, each followed by ';'; nothing when none
// survives. Without a rewriter every declaration that references a URL is dropped.
[[nodiscard]] std::optional<std::string> sanitize(std::string_view style,
                                                  const UrlRewriter& rewriter = nullptr);

struct UrlScan {
  std::vector<std::string> urls;  // in order of appearance
  bool unsafe = false;            // anything unsafe, or a url() that is not a single string
};
[[nodiscard]] UrlScan scan_urls(std::string_view css_text);
void collect_urls(const css::TokenList& list, std::size_t begin, std::size_t end, UrlScan& scan);

// At-keywords, unquoted and bad URLs, bad strings and the functions that load or compute
// content (url, image-set, expression, ...).
[[nodiscard]] bool is_unsafe_token(const css::Token& token);
// Any unsafe token in [begin, end), at any nesting depth.
[[nodiscard]] bool has_unsafe_tokens(const css::TokenList& list, std::size_t begin,
                                     std::size_t end);
// A dimension in vh, vb, vmin or vmax (optionally s, l or d before them).
[[nodiscard]] bool uses_viewport_height(const css::Token& token);

}  // namespace orvel::html::style

namespace orvel::html {

// Cleans an inline style for output (style::sanitize); nothing when no declaration is kept.
[[nodiscard]] std::optional<std::string> clean_style_attr(
    std::string_view style, const style::UrlRewriter& rewriter = nullptr);
// The declarations of a style that do not contain `needle`, each followed by ';'.
[[nodiscard]] std::optional<std::string> strip_declarations_containing(std::string_view style,
                                                                       std::string_view needle);

}  // namespace orvel::html
