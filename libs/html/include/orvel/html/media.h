// media.h: the small, whitelisted part of a message's own media rules that survives into the
// display document. `prepare_with` resolves a message's @media and dark-mode rules onto its
// elements as `data-ov-m` marks and a MediaSheet; `generate` writes the one style element the
// rendered body starts with; `split_own` and `parse_own` read it back from a stored body.
//
//   if (auto prepared = media::prepare_with(body, source)) {
//     auto block = media::generate(prepared->second, marks_in_final_body);
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/html/dom.h"

namespace orvel::html::css {
struct TokenList;
}  // namespace orvel::html::css

namespace orvel::html::media {

// The condition text of dark-mode rules.
inline constexpr std::string_view kDarkCondition = "(prefers-color-scheme:dark)";
// The start tag of the generated block.
inline constexpr std::string_view kBlockStart = "<style data-orvel-media=\"1\">";
inline constexpr std::string_view kDarkPrefix = "[data-ov-dark] ";
inline constexpr std::string_view kMarkAttribute = "data-ov-m";

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct MediaSheet {
  std::vector<std::string> conditions;  // at most 16, first-use order
  // Per mark number: (condition index, resolved declarations) in ascending condition index.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, Pairs>>> rules;
  bool operator==(const MediaSheet&) const = default;
};

// ---- conditions, selectors and dark-mode detection ----------------------------------------

struct RawRule {
  std::string selector;  // untrimmed text before the brace
  std::string block;     // text between the braces
  bool operator==(const RawRule&) const = default;
};
struct MediaBlock {
  std::string prelude;  // text between "@media" and the brace
  std::vector<RawRule> rules;
};

struct Specificity {
  std::uint32_t ids = 0;
  std::uint32_t classes = 0;
  std::uint32_t types = 0;
  auto operator<=>(const Specificity&) const = default;
};

[[nodiscard]] std::vector<MediaBlock> scan_media_blocks(std::string_view style_text);
// Appends the qualified rules of tokens [begin, end) of `text` (at most 800 in `out`).
void scan_rules(const css::TokenList& list, std::string_view text, std::size_t begin,
                std::size_t end, std::vector<RawRule>& out);
[[nodiscard]] std::optional<std::string> parse_condition(std::string_view prelude);
// A (max-width|min-width: length) feature in the tokens [begin, end) of a parenthesis block.
[[nodiscard]] std::optional<std::string> parse_width_feature(const css::TokenList& list,
                                                             std::size_t begin, std::size_t end);
[[nodiscard]] std::string format_number(double number);
[[nodiscard]] bool parse_dark_condition(std::string_view prelude);
[[nodiscard]] bool declares_dark(std::string_view html);
[[nodiscard]] std::optional<std::pair<std::string, Specificity>> parse_selector(
    std::string_view selector);

// ---- declaration validation ---------------------------------------------------------------

[[nodiscard]] std::optional<std::string> validate(std::string_view name, std::string_view value);
[[nodiscard]] std::optional<std::pair<std::string, std::string>> validate_dark(
    std::string_view name, std::string_view value);
[[nodiscard]] bool is_safe_color(std::string_view text);
[[nodiscard]] std::optional<float> parse_length_px(std::string_view text);
[[nodiscard]] std::optional<float> parse_percent(std::string_view text);
[[nodiscard]] bool is_radius_list(std::string_view text);
[[nodiscard]] bool is_longhand_of(std::string_view name, std::string_view shorthand);
[[nodiscard]] bool has_important(std::string_view value);
[[nodiscard]] bool conflicts_with(std::string_view inline_name, std::string_view dark_name);

// ---- dark-mode colour contrast ------------------------------------------------------------

// 24-bit colour, red in the lowest byte.
using Rgb = std::uint32_t;
inline constexpr Rgb kDarkBackground = 0x242120;  // #202124
inline constexpr Rgb kDarkText = 0xeeebe9;        // #e9ebee
[[nodiscard]] constexpr Rgb rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<Rgb>(r) | (static_cast<Rgb>(g) << 8) | (static_cast<Rgb>(b) << 16);
}

struct ParsedColor {
  Rgb rgb = 0;
  float alpha = 1;
};
[[nodiscard]] std::optional<ParsedColor> parse_color(std::string_view text);
[[nodiscard]] std::optional<Rgb> composite_color(std::string_view text, Rgb background);
[[nodiscard]] float contrast_ratio(Rgb a, Rgb b);

// Element index to its (condition index, pairs) lists.
using ResultMap = std::map<std::size_t, std::vector<std::pair<std::uint32_t, Pairs>>>;
// Adds readable text colours to the dark lists where contrast would fall below 3.
void adapt_dark_colors(const std::vector<dom::Node>& elements, std::uint32_t dark_index,
                       ResultMap& results);

// ---- the media pass and the generated block -----------------------------------------------

// Marks the elements a message's media rules affect; nothing when nothing is marked or a
// limit stopped the pass.
[[nodiscard]] std::optional<std::pair<std::string, MediaSheet>> prepare_with(
    std::string_view body, std::optional<std::string_view> source);

// The final rewrite of the media pass: marks and inline !important stripping.
class Marker : public dom::Visitor {
 public:
  Marker(std::map<std::size_t, std::uint32_t> marks,
         std::map<std::size_t, std::vector<std::string>> strip);
  dom::OpenResult open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx& ctx) override;
  bool keeps_as_is(std::uint32_t index, std::string_view name, const dom::Node& node) override;
  // For a walk that makes these changes itself while it rewrites the element (indexes asked
  // in rising order): whether open() would change anything on it.
  [[nodiscard]] bool touches(std::uint32_t index, const dom::Attrs& attrs);

 private:
  std::map<std::size_t, std::uint32_t> marks_;
  std::map<std::size_t, std::vector<std::string>> strip_;
  // The indexes marked or stripped, in order; the walk asks about rising indexes, so a cursor
  // answers without a lookup.
  std::vector<std::size_t> touched_;
  std::size_t next_touched_ = 0;
};

struct MarkStyle {
  std::uint32_t mark = 0;
  std::string style;  // the element's final inline style text
};

[[nodiscard]] std::optional<std::string> generate(const MediaSheet& sheet,
                                                  const std::vector<MarkStyle>& marks);
// (style text of the own block, the rest of the body).
[[nodiscard]] std::pair<std::optional<std::string>, std::string> split_own(std::string_view body);
[[nodiscard]] MediaSheet parse_own(std::string_view style_text);

}  // namespace orvel::html::media
