// The whitelists of media and dark-mode declarations: bounded layout values everywhere,
// colours and a few display values only in dark-mode rules.
#include <algorithm>
#include <array>
#include <cmath>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/media.h"
#include "unicode.h"

namespace orvel::html::media {
namespace {

// Decides which declarations media rules may carry, and answers how property names relate. Both
// validators first normalise the value, then test that form and return it, so the text that was
// checked is the text that is kept. Dark rules go through their own colour and display tests and
// fall back to the shared layout list for other names. Names are compared exactly, so they must
// arrive in lower case. The last functions look at names and importance only, and the cascade and
// strip steps in media_prepare.cpp rest on them.
constexpr std::size_t kMaxValue = 64;

// Trims, lower-cases and collapses runs of space: "  10PX   Auto " becomes "10px auto". Length is
// measured afterwards, so padding does not count towards the limit.
std::optional<std::string> normalise(std::string_view value) {
  const std::string lower = base::ascii_lower(base::trim_unicode_space(value));
  std::string out;
  for (const auto word : base::ascii_split_space(lower)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  if (out.empty() || out.size() > kMaxValue) return std::nullopt;
  return out;
}

// 1 to 8 characters of digits and dots that read as a finite, non-negative number.
std::optional<float> read_number(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  // Signs and exponents are refused here, before parsing, so "-5" and "1e3" fail. That is why no
  // length or percentage in this file can be negative.
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  const auto value = unicode::parse_decimal(text);
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return static_cast<float>(*value);
}

// Both ends are included; text that is not a length is simply false.
bool length_within(std::string_view v, float low, float high) {
  const auto px = parse_length_px(v);
  return px && *px >= low && *px <= high;
}
// `above_zero` refuses "0%", which would collapse a width but is harmless as a min-width.
bool percent_within(std::string_view v, float high, bool above_zero) {
  const auto p = parse_percent(v);
  return p && *p <= high && (above_zero ? *p > 0 : true);
}

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One to four values, each tested alone, so "0 auto" passes for margin. Padding has no auto, and
// one bad part refuses the whole value.
bool side_values(std::string_view v, bool allow_auto) {
  const auto parts = base::ascii_split_space(v);
  if (parts.empty() || parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
    return (allow_auto && p == "auto") || length_within(p, 0, 200) || percent_within(p, 50, false);
  });
}

// Expects a normalised value. Limits apply after conversion to pixels: for width "0.5rem" is 8px
// and passes, "7px" does not.
bool accepts(std::string_view name, std::string_view v) {
  if (name == "width")
    return v == "auto" || length_within(v, 8, 2000) || percent_within(v, 100, true);
  if (name == "max-width")
    return v == "none" || length_within(v, 8, 2000) || percent_within(v, 100, true);
  if (name == "min-width")
    return v == "auto" || length_within(v, 0, 2000) || percent_within(v, 100, false);
  if (name == "font-size") {
    const auto p = parse_percent(v);
    // Relative units take the same route as pixels: "4.5em" is 72px and just passes, "5em" is 80px
    // and fails.
    return length_within(v, 8, 72) || (p && *p >= 50 && *p <= 400);
  }
  if (name == "margin") return side_values(v, true);
  if (name == "padding") return side_values(v, false);
  if (name == "margin-top" || name == "margin-right" || name == "margin-bottom" ||
      name == "margin-left") {
    return v == "auto" || length_within(v, 0, 200) || percent_within(v, 50, false);
  }
  if (name == "padding-top" || name == "padding-right" || name == "padding-bottom" ||
      name == "padding-left") {
    return length_within(v, 0, 200) || percent_within(v, 50, false);
  }
  if (name == "border-radius") return is_radius_list(v);
  // "none" is left out, so an ordinary media rule cannot hide an element. Dark rules never get to
  // this list, as validate_dark settles display itself.
  static constexpr std::array<std::string_view, 9> kDisplay = {
      "block",     "inline",     "inline-block",       "table",
      "table-row", "table-cell", "table-header-group", "table-footer-group",
      "list-item"};
  static constexpr std::array<std::string_view, 3> kFloat = {"left", "right", "none"};
  static constexpr std::array<std::string_view, 4> kClear = {"left", "right", "both", "none"};
  static constexpr std::array<std::string_view, 6> kTextAlign = {"left",    "right", "center",
                                                                 "justify", "start", "end"};
  static constexpr std::array<std::string_view, 4> kVerticalAlign = {"top", "middle", "bottom",
                                                                     "baseline"};
  static constexpr std::array<std::string_view, 4> kWhiteSpace = {"normal", "nowrap", "pre-wrap",
                                                                  "pre-line"};
  static constexpr std::array<std::string_view, 4> kWordBreak = {"normal", "keep-all", "break-all",
                                                                 "break-word"};
  static constexpr std::array<std::string_view, 3> kWordWrap = {"normal", "anywhere", "break-word"};
  static constexpr std::array<std::string_view, 2> kBoxSizing = {"content-box", "border-box"};
  static constexpr std::array<std::string_view, 2> kTableLayout = {"auto", "fixed"};
  if (name == "display") return one_of(v, kDisplay);
  if (name == "float") return one_of(v, kFloat);
  if (name == "clear") return one_of(v, kClear);
  if (name == "text-align") return one_of(v, kTextAlign);
  if (name == "vertical-align") return one_of(v, kVerticalAlign);
  if (name == "white-space") return one_of(v, kWhiteSpace);
  if (name == "word-break") return one_of(v, kWordBreak);
  if (name == "word-wrap" || name == "overflow-wrap") return one_of(v, kWordWrap);
  if (name == "box-sizing") return one_of(v, kBoxSizing);
  if (name == "table-layout") return one_of(v, kTableLayout);
  // A property not named above is refused, so a new one needs a branch here before it can pass.
  return false;
}

}  // namespace

std::optional<float> parse_length_px(std::string_view text) {
  // Zero is the one length allowed without a unit, and only in this spelling: "5" and "0.0" match
  // no suffix and are refused.
  if (text == "0") return 0.0f;
  struct Unit {
    std::string_view suffix;
    float factor;
  };
  // "rem" must stand before "em": "2rem" also ends in "em", and the leftover "2r" would be refused
  // as a number. Both count as 16px whatever the element's font size, and "12pt" gives 15.996px.
  static constexpr std::array<Unit, 4> kUnits = {
      {{"px", 1.0f}, {"rem", 16.0f}, {"em", 16.0f}, {"pt", 1.333f}}};
  for (const auto& unit : kUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    const auto number = read_number(text.substr(0, text.size() - unit.suffix.size()));
    if (!number) return std::nullopt;
    return *number * unit.factor;
  }
  return std::nullopt;
}

std::optional<float> parse_percent(std::string_view text) {
  if (!text.ends_with('%')) return std::nullopt;
  // A lone "%" leaves an empty number, which read_number refuses.
  return read_number(text.substr(0, text.size() - 1));
}

// One to four radii. The form with a slash fails, as "/" is neither a length nor a percentage.
bool is_radius_list(std::string_view text) {
  const auto parts = base::ascii_split_space(text);
  if (parts.empty() || parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return length_within(p, 0, 100) || percent_within(p, 50, false);
  });
}

bool is_safe_color(std::string_view text) {
  if (text.starts_with('#')) {
    const std::string_view digits = text.substr(1);
    // Hex colours have three, four, six or eight digits, the lengths with and without alpha.
    return (digits.size() == 3 || digits.size() == 4 || digits.size() == 6 || digits.size() == 8) &&
           std::all_of(digits.begin(), digits.end(), base::ascii_is_hex_digit);
  }
  for (std::string_view prefix : {"rgb(", "rgba("}) {
    if (text.starts_with(prefix) && text.ends_with(')')) {
      const std::string_view inner = text.substr(prefix.size(), text.size() - prefix.size() - 1);
      if (text.size() < prefix.size() + 1) return false;
      // Tests length and characters only, not how many components there are. Letters and
      // parentheses are excluded, so no nested function can pass.
      return inner.size() <= 40 && std::all_of(inner.begin(), inner.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == ' ' || c == '%' || c == ',' || c == '.' ||
                      c == '/';
             });
    }
  }
  static constexpr std::array<std::string_view, 14> kNames = {
      "red",   "blue",  "gray",   "grey",   "navy",   "teal",   "white",
      "black", "green", "yellow", "orange", "silver", "maroon", "purple"};
  return one_of(text, kNames);
}

// Takes rules outside dark mode, so colours are refused here: accepts() knows no colour property.
std::optional<std::string> validate(std::string_view name, std::string_view value) {
  auto normal = normalise(value);
  if (!normal || !accepts(name, *normal)) return std::nullopt;
  return normal;
}

// Returns the name as well as the value because the name can change on the way. A failed colour or
// display test is final and does not fall through to accepts().
std::optional<std::pair<std::string, std::string>> validate_dark(std::string_view name,
                                                                 std::string_view value) {
  auto normal = normalise(value);
  if (!normal) return std::nullopt;
  const std::string& v = *normal;
  const auto pair = [&](std::string_view out_name,
                        bool ok) -> std::optional<std::pair<std::string, std::string>> {
    if (!ok) return std::nullopt;
    return std::pair{std::string(out_name), v};
  };
  if (name == "color") return pair("color", is_safe_color(v));
  if (name == "display") {
    return pair("display", v == "none" || v == "block" || v == "inline" || v == "inline-block");
  }
  if (name == "background" || name == "background-color") {
    // The shorthand is stored as background-color and passes only when its whole value is one
    // colour or "transparent"; a value with an image or position is refused.
    return pair("background-color", is_safe_color(v) || v == "transparent");
  }
  if (name == "border-color") {
    // Splits at spaces, so each colour must be written without inner ones: "#fff rgb(1,2,3)" is
    // two colours and passes.
    const auto parts = base::ascii_split_space(v);
    return pair("border-color", !parts.empty() && parts.size() <= 4 &&
                                    std::all_of(parts.begin(), parts.end(), is_safe_color));
  }
  if (name == "border-top-color" || name == "border-right-color" || name == "border-bottom-color" ||
      name == "border-left-color") {
    return pair(name, is_safe_color(v));
  }
  if (!accepts(name, v)) return std::nullopt;
  return std::pair{std::string(name), v};
}

// A name is not a longhand of itself, so callers test equality separately. Just the four physical
// sides count: "margin-top" does, "margin-inline" does not.
bool is_longhand_of(std::string_view name, std::string_view shorthand) {
  if (shorthand == "margin" || shorthand == "padding") {
    if (!name.starts_with(shorthand)) return false;
    const std::string_view side = name.substr(shorthand.size());
    return side == "-top" || side == "-left" || side == "-right" || side == "-bottom";
  }
  if (shorthand == "border-radius") {
    return name != "border-radius" && name.starts_with("border-") && name.ends_with("-radius");
  }
  return false;
}

bool has_important(std::string_view value) {
  const std::string lower = base::ascii_lower(base::trim_unicode_space_end(value));
  if (!lower.ends_with("important")) return false;
  // Nine is the length of "important". Space between the mark and the word is allowed, so "red !
  // IMPORTANT" counts, while "red important" does not.
  return base::trim_unicode_space_end(std::string_view(lower).substr(0, lower.size() - 9))
      .ends_with('!');
}

// Tells whether an inline declaration would cover the dark one. Two different sides do not
// conflict: border-top-color leaves border-left-color alone, while border-color conflicts with
// either.
bool conflicts_with(std::string_view inline_name, std::string_view dark_name) {
  if (inline_name == dark_name) return true;
  const auto border_side_colour = [](std::string_view n) {
    return n != "border-color" && n.starts_with("border-") && n.ends_with("-color");
  };
  if ((inline_name == "border-color" && border_side_colour(dark_name)) ||
      (dark_name == "border-color" && border_side_colour(inline_name))) {
    return true;
  }
  // Tested in one direction only, because validate_dark stores "background" as "background-color".
  return inline_name == "background" && dark_name == "background-color";
}

}  // namespace orvel::html::media
