// Colour arithmetic of dark mode: parsing, compositing over a background, WCAG contrast, and
// the walk that keeps text readable on the dark background.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/media.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::media {
namespace {

// Contrast ratios run from 1 for equal colours to 21 for black on white.
constexpr float kMinContrast = 3.0f;
// Both replacement colours must stay in a form parse_color reads, because adapt_dark_colors parses
// the chosen one back into its record.
constexpr std::string_view kLightText = "#e9ebee";
constexpr std::string_view kDarkText2 = "#1f2328";

// Red sits in the lowest byte, green at shift 8 and blue at shift 16; luminance and composite rely
// on that order.
std::uint8_t channel_of(Rgb c, int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); }

std::optional<ParsedColor> parse_hex(std::string_view digits) {
  if (!std::all_of(digits.begin(), digits.end(), base::ascii_is_hex_digit)) {
    return std::nullopt;
  }
  const auto hex = [&](std::size_t i, std::size_t n) {
    const int high = base::ascii_hex_value(digits[i]);
    // A single digit stands for itself doubled, which is a factor of 17: "8" gives 136, the same
    // as "88". So #0f8 reads as 0, 255, 136.
    return static_cast<std::uint8_t>(n == 1 ? high * 17
                                            : high * 16 + base::ascii_hex_value(digits[i + 1]));
  };
  switch (digits.size()) {
    case 3:
    case 4: {
      ParsedColor c{rgb(hex(0, 1), hex(1, 1), hex(2, 1)), 1.0f};
      if (digits.size() == 4) c.alpha = static_cast<float>(hex(3, 1)) / 255.0f;
      return c;
    }
    case 6:
    case 8: {
      ParsedColor c{rgb(hex(0, 2), hex(2, 2), hex(4, 2)), 1.0f};
      if (digits.size() == 8) c.alpha = static_cast<float>(hex(6, 2)) / 255.0f;
      return c;
    }
    default:
      return std::nullopt;
  }
}

// Commas, spaces and slashes all separate and empty parts are dropped, so "1, 2, 3" and "1 2 3 /
// 50%" both read, the latter with an alpha of 0.5.
std::optional<ParsedColor> parse_functional(std::string_view inner) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The index runs one past the end so that the last part is closed like the others.
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == ',' || inner[i] == ' ' || inner[i] == '/') {
      if (i > start) parts.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  std::uint8_t channels[3];
  for (int k = 0; k < 3; ++k) {
    const auto value = unicode::parse_decimal(parts[k]);
    // The range test is negated so that nan, which fails every comparison, is refused as well. A
    // fraction is then cut off: 127.9 becomes 127.
    if (!value || !(*value >= 0 && *value <= 255)) return std::nullopt;
    channels[k] = static_cast<std::uint8_t>(*value);
  }
  ParsedColor color{rgb(channels[0], channels[1], channels[2]), 1.0f};
  if (parts.size() == 4) {
    std::string_view a = parts[3];
    const bool percent = a.ends_with('%');
    if (percent) a.remove_suffix(1);
    auto value = unicode::parse_decimal(a);
    // The number reader also takes the words inf and nan, which no colour writes.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    if (percent) *value /= 100;
    // An alpha out of range is pulled in, not refused: 150% counts as 1.
    color.alpha = static_cast<float>(std::clamp(*value, 0.0, 1.0));
  }
  return color;
}

float linear(std::uint8_t c) {
  // Every element asks for a few contrast ratios: the 256 channel values are worked out once.
  static const std::array<float, 256> kLinear = [] {
    std::array<float, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
      const float s = static_cast<float>(i) / 255.0f;
      // Undoes the sRGB curve, with a straight piece near black and a power above it, so that 0
      // maps to 0 and 255 to 1.
      table[i] = s <= 0.03928f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
    }
    return table;
  }();
  return kLinear[c];
}

float luminance(Rgb c) {
  return 0.2126f * linear(channel_of(c, 0)) + 0.7152f * linear(channel_of(c, 8)) +
         0.0722f * linear(channel_of(c, 16));
}

bool blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII, most of any text, is read without decoding.
    if (const auto c = static_cast<unsigned char>(text[pos]); c < 0x80) {
      if (!base::is_unicode_space(c)) return false;
      ++pos;
      continue;
    }
    const auto d = base::decode_utf8_lossy(text, pos);
    if (!base::is_unicode_space(d.cp)) return false;
    pos += d.length;
  }
  return true;
}

// These elements still get a record in adapt_dark_colors, so children inherit through them; what
// they are spared is the replacement colour.
bool never_coloured(const dom::Node& element) {
  const std::string_view name = element.name();
  return name == "head" || name == "meta" || name == "link" || name == "style" || name == "title" ||
         name == "script" || name == "template" || element.has_attr("hidden");
}

bool has_own_text(const dom::Node& element) {
  // Looks at direct children only. Text deeper down belongs to an inner element, which is judged
  // by its own colours.
  for (dom::Node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.kind() == dom::NodeKind::kText && !blank(child.text())) return true;
  }
  return false;
}

// Colour over `background`: a translucent one mixes with it.
Rgb composite(const ParsedColor& color, Rgb background) {
  if (color.alpha >= 0.999f) return color.rgb;
  const float a = color.alpha;
  const auto mix = [&](int shift) {
    // Half-transparent black over white gives 0.5 * 0 + 0.5 * 255 = 127.5, which rounds to 128 in
    // each channel.
    const float value = a * channel_of(color.rgb, shift) + (1 - a) * channel_of(background, shift);
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
  };
  return rgb(mix(0), mix(8), mix(16));
}

// The colours an element asks for, kept as read: each is parsed once.
struct Candidates {
  std::optional<ParsedColor> text;
  std::optional<ParsedColor> background;
};

// Sources are read from weakest to strongest: the bgcolor attribute, the inline style, then the
// dark list. A later readable colour replaces an earlier one, and an unreadable value leaves the
// earlier one standing.
Candidates candidates_of(const dom::Node& element, const Pairs* dark) {
  Candidates found;
  const auto take = [](std::string_view v, std::optional<ParsedColor>& into) {
    auto color = parse_color(v);
    if (color) into = color;
    return color.has_value();
  };
  if (auto bgcolor = element.attr("bgcolor")) {
    // parse_color compares exact lower-case text, so the raw attribute is trimmed and lowered
    // first.
    take(base::unicode_lower(base::trim_unicode_space(*bgcolor), base::IllFormedUtf8::kKeep),
         found.background);
  }
  if (auto style_text = element.attr("style")) {
    const auto decls = style::memo::declarations(*style_text);
    for (const auto& [name, value] : *decls) {
      const std::string_view n = name;
      if (n == "color") {
        take(value, found.text);
      } else if (n == "background") {
        const std::string_view v = value;
        // Of the shorthand, only the part before the first space is tried as a colour: "#fff
        // url(x)" gives "#fff".
        take(v.substr(0, v.find(' ')), found.background);
      } else if (n == "background-color") {
        take(value, found.background);
      }
    }
  }
  if (dark != nullptr) {
    // Read from the back, so the last readable colour wins, as with repeated declarations in CSS.
    for (auto it = dark->rbegin(); it != dark->rend(); ++it) {
      if (it->first == "background-color" && take(it->second, found.background)) break;
    }
    for (auto it = dark->rbegin(); it != dark->rend(); ++it) {
      if (it->first == "color" && take(it->second, found.text)) break;
    }
  }
  return found;
}

// The element's dark list, made when it has none.
Pairs& dark_list(ResultMap& results, std::size_t index, std::uint32_t dark_index) {
  auto& lists = results[index];
  for (auto& [condition, pairs] : lists) {
    if (condition == dark_index) return pairs;
  }
  // Inserting before the first higher index keeps an element's lists ordered by condition.
  const auto pos =
      std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l.first > dark_index; });
  return lists.insert(pos, {dark_index, Pairs{}})->second;
}

}  // namespace

// Takes trimmed, lower-case text. Other colour names and functions yield nullopt, which callers
// treat as no colour given.
std::optional<ParsedColor> parse_color(std::string_view text) {
  if (text.starts_with('#')) return parse_hex(text.substr(1));
  if (text.starts_with("rgb(") && text.ends_with(')'))
    return parse_functional(text.substr(4, text.size() - 5));
  if (text.starts_with("rgba(") && text.ends_with(')'))
    return parse_functional(text.substr(5, text.size() - 6));
  if (text == "white") return ParsedColor{rgb(255, 255, 255), 1.0f};
  if (text == "black") return ParsedColor{rgb(0, 0, 0), 1.0f};
  // With an alpha of 0 the black has no weight: composite returns the background behind it.
  if (text == "transparent") return ParsedColor{rgb(0, 0, 0), 0.0f};
  return std::nullopt;
}

std::optional<Rgb> composite_color(std::string_view text, Rgb background) {
  const auto color = parse_color(text);
  if (!color) return std::nullopt;
  return composite(*color, background);
}

float contrast_ratio(Rgb a, Rgb b) {
  const float la = luminance(a), lb = luminance(b);
  // Taking the larger luminance on top makes the order of arguments irrelevant. The added 0.05
  // keeps the divisor above zero and gives black on white 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

// Walks the elements once, parents before children, working out the text and background colour
// each one ends up with. Where an element's own text would be hard to read, a colour is added to
// its dark list in `results`.
void adapt_dark_colors(const std::vector<dom::Node>& elements, std::uint32_t dark_index,
                       ResultMap& results) {
  struct Record {
    Rgb text;
    Rgb background;
  };
  // A parent is found by node, not by nesting: a caller's list may leave elements out, and
  // an element below a left-out one must not hide its ancestors from the elements after it.
  std::unordered_map<const void*, std::size_t> index_of;
  index_of.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) index_of.emplace(elements[i].raw(), i);
  // Each pass of the loop adds exactly one record, so records[i] belongs to elements[i] and any
  // index below i can be read.
  std::vector<Record> records;
  records.reserve(elements.size());
  auto next = results.begin();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const dom::Node& element = elements[i];
    const auto parent = index_of.find(element.parent().raw());
    // Only a parent already walked has its colours worked out.
    const Record inherited = parent != index_of.end() && parent->second < i
                                 ? records[parent->second]
                                 : Record{kDarkText, kDarkBackground};
    // The results are in element order too: a cursor finds this element's without a lookup.
    while (next != results.end() && next->first < i) ++next;
    const Pairs* dark = nullptr;
    if (next != results.end() && next->first == i) {
      for (const auto& [condition, pairs] : next->second) {
        if (condition == dark_index) {
          dark = &pairs;
          break;
        }
      }
    }
    const Candidates c = candidates_of(element, dark);
    Record record = inherited;
    // The background has to be settled before the text, because a translucent text colour is mixed
    // with the element's own background, not its parent's.
    if (c.background) record.background = composite(*c.background, inherited.background);
    if (c.text) record.text = composite(*c.text, record.background);
    if (!never_coloured(element) && has_own_text(element) &&
        contrast_ratio(record.text, record.background) < kMinContrast) {
      // Whichever of black and white stands out more decides the tone. On white the ratios are 21
      // and 1, so the dark replacement is chosen; on black it is the light one.
      const bool dark_text = contrast_ratio(record.background, rgb(0, 0, 0)) >
                             contrast_ratio(record.background, rgb(255, 255, 255));
      const std::string_view replacement = dark_text ? kDarkText2 : kLightText;
      // Recording the replacement lets children inherit the readable colour, so they need no entry
      // of their own unless they change a colour.
      if (const auto colour = parse_color(replacement)) record.text = colour->rgb;
      // Added at the end of the list, after any colour already there, where it takes precedence.
      dark_list(results, i, dark_index).emplace_back("color", std::string(replacement));
    }
    records.push_back(record);
  }
}

}  // namespace orvel::html::media
