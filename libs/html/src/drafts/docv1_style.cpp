// The marks a draft keeps from inline styles (the editor's colour palettes, weight, slant and
// decoration lines) and the attribute readers of draft HTML.
#include <algorithm>
#include <charconv>
#include <span>

#include "drafts/docv1_internal.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/style.h"
#include "unicode.h"

namespace orvel::html::docv1 {
namespace {

namespace mark = contract::docv1::mark;

// Turns inline CSS into draft marks and parses numeric attribute text. style_marks edits the mark
// list it is handed one declaration at a time, in order, so a later palette colour replaces an
// earlier or inherited one. Colours pass through css_color_to_hex, which yields lower-case
// "#rrggbb", before the exact string match against the palettes, so palette entries must be
// written in that same form.
constexpr std::string_view kTextPalette[] = {"#d93025", "#e37400", "#188038", "#1a73e8", "#9334e6"};
constexpr std::string_view kHighlightPalette[] = {"#fff3a3", "#c9f2d0", "#cfe5ff", "#fcd5e5",
                                                  "#ffe0b3"};

bool in_palette(std::string_view colour, std::span<const std::string_view> palette) {
  return std::find(palette.begin(), palette.end(), colour) != palette.end();
}

}  // namespace

// Equality covers the whole mark, value included, so two colours with different values would both
// stay; style_marks therefore drops the old colour first. The sort keeps the list in mark_rank
// order after each insertion.
std::vector<Mark> with_mark(std::vector<Mark> marks, const Mark& m) {
  if (std::find(marks.begin(), marks.end(), m) == marks.end()) marks.push_back(m);
  std::stable_sort(marks.begin(), marks.end(),
                   [](const Mark& a, const Mark& b) { return mark_rank(a) < mark_rank(b); });
  return marks;
}

// Strips one plus sign because from_chars accepts none. The whole text must be digits and max is
// inclusive: "+12" gives 12, while "", "-5", "12px" and overflow give nullopt.
std::optional<unsigned long> parse_unsigned(std::string_view s, unsigned long max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  unsigned long v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::vector<Mark> style_marks(dom::Node element, std::vector<Mark> marks) {
  const auto style_attr = element.attr("style");
  if (!style_attr) return marks;
  const auto drop = [&](const auto& kind) {
    using Kind = std::remove_cvref_t<decltype(kind)>;
    std::erase_if(marks, [](const Mark& m) { return std::holds_alternative<Kind>(m); });
  };
  for (const auto& [property, value] : style::declarations(*style_attr)) {
    if (property == "color") {
      if (const auto c = css_color_to_hex(value); c && in_palette(*c, kTextPalette)) {
        drop(mark::Color{});
        marks = with_mark(std::move(marks), mark::Color{{*c}});
      }
    } else if (property == "background" || property == "background-color") {
      if (const auto c = css_color_to_hex(value); c && in_palette(*c, kHighlightPalette)) {
        drop(mark::Highlight{});
        marks = with_mark(std::move(marks), mark::Highlight{{*c}});
      }
    } else if (property == "font-style") {
      if (value == "italic" || value.starts_with("oblique"))
        marks = with_mark(std::move(marks), mark::Italic{});
    } else if (property == "font-weight") {
      const auto weight = parse_unsigned(value, 65535);
      // 600 and up adds bold, 599 and below removes it even when inherited; a value that is
      // neither keyword nor number leaves the marks alone.
      if (value == "bold" || value == "bolder" || (weight && *weight >= 600)) {
        marks = with_mark(std::move(marks), mark::Bold{});
      } else if (value == "normal" || value == "lighter" || weight) {
        drop(mark::Bold{});
      }
    } else if (property == "text-decoration" || property == "text-decoration-line") {
      // Two separate tests, because one value can name both lines, as in "underline line-through".
      if (value.find("underline") != std::string::npos)
        marks = with_mark(std::move(marks), mark::Underline{});
      if (value.find("line-through") != std::string::npos)
        marks = with_mark(std::move(marks), mark::Strike{});
    }
  }
  return marks;
}

std::optional<std::string> css_color_to_hex(std::string_view value) {
  auto v = base::trim_unicode_space(value);
  while (v.ends_with("!important")) v = base::trim_unicode_space_end(v.substr(0, v.size() - 10));
  v = base::trim_unicode_space(v);
  // Anything but rgb(...) falls through to the hex reader, so named colours and rgba() end as
  // nullopt.
  if (!(v.starts_with("rgb(") && v.ends_with(')') && v.size() > 4)) return normalize_hex_color(v);
  auto inner = v.substr(4, v.size() - 5);
  if (std::count(inner.begin(), inner.end(), ',') != 2) return std::nullopt;
  std::string out = "#";
  for (int i = 0; i < 3; ++i) {
    const auto comma = inner.find(',');
    const auto part = base::trim_unicode_space(inner.substr(0, comma));
    // "rgb(217, 48, 37)" becomes "#d93025": 217 is 13 * 16 + 9, so it writes d, then 9.
    // Percentages and values above 255 reject the whole colour.
    const auto n = parse_unsigned(part, 255);
    if (!n) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[*n >> 4];
    out += kHex[*n & 15];
    inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
  }
  return out;
}

// The digits are checked apart from the sign, so "+-5" fails here instead of reaching from_chars
// as "-5". "-5" is accepted; a value outside int64 gives nullopt.
std::optional<std::int64_t> parse_id_attr(std::string_view text) {
  auto digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace orvel::html::docv1
