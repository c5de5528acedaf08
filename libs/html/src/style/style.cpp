// Reading inline styles: declarations, lengths and colours as the rendering stages need them.
#include "orvel/html/style.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "style/style_memo.h"
#include "unicode.h"

#include "orvel/base/ascii.h"

namespace orvel::html::style {
namespace {

constexpr std::string_view kImportant = "important";

// Expects lower-case text. The word goes only if a '!' stands before it, with or without spaces:
// "red ! important" becomes "red", while a value that merely ends in "important" is returned
// whole.
std::string strip_important(std::string value) {
  if (!value.ends_with(kImportant)) return value;
  std::string_view before = base::trim_unicode_space_end(
      std::string_view(value).substr(0, value.size() - kImportant.size()));
  if (!before.ends_with('!')) return value;
  before.remove_suffix(1);
  return std::string(base::trim_unicode_space_end(before));
}

// Rounds halves away from zero and caps at 255 (the value is already clamped at 0).
std::uint8_t round_byte(double value) {
  return static_cast<std::uint8_t>(std::min(255.0, std::round(value)));
}

std::optional<double> read_float(std::string_view text) { return unicode::parse_decimal(text); }

// Reads an alpha on the scale 0 to 1 or as a percentage: "50%" becomes 0.5, then 127.5, and rounds
// to 128. Numbers outside the scale are clamped, not refused.
std::optional<std::uint8_t> alpha_of(std::string_view piece) {
  std::optional<double> value;
  if (piece.ends_with('%')) {
    value = read_float(piece.substr(0, piece.size() - 1));
    if (value) *value /= 100;
  } else {
    value = read_float(piece);
  }
  // NaN has to go before the clamp, which would pass it through to a conversion to an integer that
  // is undefined for it.
  if (!value || std::isnan(*value)) return std::nullopt;
  return round_byte(std::clamp(*value, 0.0, 1.0) * 255);
}

// Takes the digits without the '#'. Short forms double each digit, so "f0a" is read as "ff00aa",
// which is 255, 0, 170. Lengths other than 3, 4, 6 and 8 are refused, among them the empty text.
std::optional<Rgba> parse_hex(std::string_view digits) {
  if (!std::all_of(digits.begin(), digits.end(), base::ascii_is_hex_digit)) {
    return std::nullopt;
  }
  std::string full;
  if (digits.size() == 3 || digits.size() == 4) {
    for (char c : digits) full.append(2, c);
  } else if (digits.size() == 6 || digits.size() == 8) {
    full = digits;
  } else {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(base::ascii_hex_value(full[i * 2]) * 16 +
                                     base::ascii_hex_value(full[i * 2 + 1]));
  };
  Rgba rgba{byte(0), byte(1), byte(2), 255};
  if (full.size() == 8) rgba.alpha = byte(3);
  return rgba;
}

// Runs of separators yield no empty pieces, so "1, 2" split on comma and space gives two. The loop
// goes one step past the end to emit the last piece.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Splits at the first colon, so later colons stay in the value. The whole value is put in lower
// case, strings and URLs included, so it suits comparison and not writing back. An empty value is
// kept; an empty name is refused.
std::optional<Declaration> parse_declaration(std::string_view piece) {
  const std::size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name = base::ascii_lower(base::trim_unicode_space(piece.substr(0, colon)));
  if (name.empty()) return std::nullopt;
  std::string value = base::ascii_lower(base::trim_unicode_space(piece.substr(colon + 1)));
  return Declaration{std::move(name), strip_important(std::move(value))};
}

// Returns raw pieces, some of them empty: "a:b;" gives "a:b" and "". Callers rely on
// parse_declaration to drop those without a colon.
std::vector<std::string> declaration_texts(std::string_view style) {
  std::vector<std::string> out;
  // Without comments, strings, escapes, functions or blocks a ';' always ends a declaration.
  // A '{' or '[' block holds its ';' as the web view reads it, so it takes the token path
  // too: the same declaration must not read differently with a '(' elsewhere in the style.
  if (style.find_first_of("/\"'\\([{") == std::string_view::npos) {
    std::size_t start = 0;
    // The test includes the end of the text; a piece that runs to the end moves start one past it
    // and stops the loop.
    while (start <= style.size()) {
      std::size_t end = style.find(';', start);
      if (end == std::string_view::npos) end = style.size();
      out.emplace_back(style.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  const auto shared = memo::tokens(style);
  const css::TokenList& list = *shared;
  std::size_t begin = 0;
  // Stepping by block_end passes over a block as a whole, so the inner ';' of "a:f(b;c);d:e"
  // doesn't split and two pieces come out.
  for (std::size_t i = 0; i < list.tokens.size(); i = list.block_end(i)) {
    if (list.tokens[i].kind != css::TokenKind::kSemicolon) continue;
    out.push_back(css::text_of(list, style, begin, i));
    begin = i + 1;
  }
  out.push_back(css::text_of(list, style, begin, list.tokens.size()));
  return out;
}

std::vector<Declaration> declarations(std::string_view style) {
  std::vector<Declaration> out;
  for (const std::string& piece : declaration_texts(style)) {
    if (auto declaration = parse_declaration(piece)) out.push_back(std::move(*declaration));
  }
  return out;
}

// Repeated names are all kept here, in order; hidden::effective_declarations is the reading that
// resolves them.
std::shared_ptr<const memo::Declarations> memo::declarations(std::string_view text) {
  return list(List::kDeclarations, text, &style::declarations);
}

// Units must be in lower case, and a bare number is read as pixels. Both em and rem count as 16
// pixels, since no font size is known here: "1.5em" gives 24. Text that isn't a number once the
// unit is off gives nullopt.
std::optional<float> length_px(std::string_view value) {
  value = base::trim_unicode_space(value);
  if (value.empty()) return std::nullopt;
  if (value == "0") return 0.0f;
  float factor = 1.0f;
  if (value.ends_with("px")) {
    value.remove_suffix(2);
  } else if (value.ends_with("pt")) {
    factor = 1.333f;
    // "rem" has to be tested before "em", which it also ends in; otherwise the "r" would be left
    // in the number.
    value.remove_suffix(2);
  } else if (value.ends_with("rem")) {
    factor = 16.0f;
    value.remove_suffix(3);
  } else if (value.ends_with("em")) {
    factor = 16.0f;
    value.remove_suffix(2);
  }
  const auto number = read_float(base::trim_unicode_space(value));
  if (!number) return std::nullopt;
  return static_cast<float>(*number) * factor;
}

// Only keywords and the empty value are recognised; the alpha of a hex or function colour is not
// looked at.
bool is_transparent(std::string_view value) {
  const std::string v = base::ascii_lower(base::trim_unicode_space(value));
  return v.empty() || v == "none" || v == "unset" || v == "inherit" || v == "initial" ||
         v == "transparent";
}

// Passes on only three forms, in lower case: hex, an rgb or hsl function with plain numeric
// arguments, and a single word. Whatever is returned therefore holds no quote, semicolon or nested
// bracket.
std::optional<std::string> safe_color(std::string_view value) {
  value = base::trim_unicode_space(value);
  if (value.empty() || value.size() > 64) return std::nullopt;
  std::string lower = base::ascii_lower(value);
  if (value.front() == '#') {
    const bool hex = std::all_of(value.begin() + 1, value.end(),
                                 [](char c) { return base::ascii_is_hex_digit(c); });
    // Lengths include the '#', so these are the forms with 3, 4, 6 and 8 digits.
    if (hex && (value.size() == 4 || value.size() == 5 || value.size() == 7 || value.size() == 9)) {
      return lower;
    }
    return std::nullopt;
  }
  for (std::string_view prefix : {"rgb(", "rgba(", "hsl(", "hsla("}) {
    if (lower.starts_with(prefix) && lower.ends_with(')') && lower.size() > prefix.size()) {
      const std::string_view inner =
          std::string_view(lower).substr(prefix.size(), lower.size() - prefix.size() - 1);
      // Letters and signs are not in the set, so "hsl(120deg, 50%, 50%)" and nested functions are
      // refused.
      const bool ok = std::all_of(inner.begin(), inner.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '%' || c == ',' || c == '.' || c == '/';
      });
      return ok ? std::optional<std::string>(lower) : std::nullopt;
    }
  }
  // The word isn't checked against the known colour names, only for length and plain letters.
  const bool word = value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
                      return base::ascii_is_alpha(c);
                    });
  return word ? std::optional<std::string>(lower) : std::nullopt;
}

// Reads one colour channel on the scale 0 to 255, clamping what lies outside: "300" gives 255 and
// "-5" gives 0.
std::optional<std::uint8_t> channel(std::string_view piece) {
  std::optional<double> value;
  if (piece.ends_with('%')) {
    value = read_float(piece.substr(0, piece.size() - 1));
    // x 255 / 100 rather than x 2.55, which is not exact: 50% would come to 127.4999... and
    // round down.
    if (value) *value = *value * 255 / 100;
  } else {
    value = read_float(piece);
  }
  if (!value || std::isnan(*value)) return std::nullopt;
  return round_byte(std::clamp(*value, 0.0, 255.0));
}

// Gives nullopt for a colour it can't work out, which includes names outside the short table
// below, so callers can't take nullopt to mean the value is invalid.
std::optional<Rgba> parse_rgb(std::string_view value) {
  std::string v = base::ascii_lower(base::trim_unicode_space(value));
  while (v.ends_with("!important")) v.resize(v.size() - 10);
  // Cutting the marker off "white !important" leaves a space at the end that would defeat the name
  // lookup.
  v = std::string(base::trim_unicode_space(v));
  struct Named {
    std::string_view name;
    Rgba rgba;
  };
  static constexpr std::array<Named, 6> kNamed = {{{"white", {255, 255, 255, 255}},
                                                   {"snow", {255, 250, 250, 255}},
                                                   {"ivory", {255, 255, 240, 255}},
                                                   {"whitesmoke", {245, 245, 245, 255}},
                                                   {"ghostwhite", {248, 248, 255, 255}},
                                                   {"black", {0, 0, 0, 255}}}};
  for (const auto& named : kNamed) {
    if (v == named.name) return named.rgba;
  }
  if (v.starts_with('#')) return parse_hex(std::string_view(v).substr(1));
  std::string_view inner;
  if (v.starts_with("rgb(") && v.ends_with(')')) {
    // The offsets drop the prefix and the closing bracket. The shortest match, "rgb()", leaves an
    // empty text, which fails the count of pieces below.
    inner = std::string_view(v).substr(4, v.size() - 5);
  } else if (v.starts_with("rgba(") && v.ends_with(')')) {
    inner = std::string_view(v).substr(5, v.size() - 6);
  } else {
    return std::nullopt;
  }
  // Commas, spaces and slashes separate alike, so both notations share one path: "rgb(255 0 0 /
  // 50%)" and "rgba(255, 0, 0, 50%)" each give 255, 0, 0 with alpha 128.
  const auto pieces = split_any(inner, ", /");
  if (pieces.size() < 3) return std::nullopt;
  Rgba rgba;
  const auto r = channel(pieces[0]), g = channel(pieces[1]), b = channel(pieces[2]);
  if (!r || !g || !b) return std::nullopt;
  rgba.red = *r;
  rgba.green = *g;
  rgba.blue = *b;
  if (pieces.size() >= 4) {
    const auto a = alpha_of(pieces[3]);
    // An alpha that is present but unreadable refuses the whole colour instead of passing for
    // opaque.
    if (!a) return std::nullopt;
    rgba.alpha = *a;
  }
  return rgba;
}

namespace {

// Needs both a clipping overflow on some axis and a height or max-height that reads as a length:
// "overflow:hidden;height:40px" clips, "overflow:hidden;height:auto" doesn't. The two may come
// from any declarations in the style, as repeated names are not resolved.
bool compute_clips(std::string_view style) {
  const auto shared = memo::declarations(style);
  const auto& decls = *shared;
  const bool overflow_clips = std::any_of(decls.begin(), decls.end(), [](const Declaration& d) {
    if (d.first != "overflow" && d.first != "overflow-x" && d.first != "overflow-y") return false;
    // The shorthand may hold one word per axis, as in "hidden auto", so each word is tested.
    const auto words = base::ascii_split_space(d.second);
    return std::any_of(words.begin(), words.end(),
                       [](std::string_view w) { return w == "clip" || w == "hidden"; });
  });
  if (!overflow_clips) return false;
  return std::any_of(decls.begin(), decls.end(), [](const Declaration& d) {
    return (d.first == "height" || d.first == "max-height") && length_px(d.second).has_value();
  });
}

}  // namespace

// Remembered per style text, so compute_clips must go on depending on that text alone.
bool clips(std::string_view style) {
  return memo::fact_or(memo::Fact::kClips, style, [&] { return compute_clips(style); });
}

}  // namespace orvel::html::style
