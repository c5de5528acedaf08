/*
 * Decides from inline style text whether an element's content is kept from the reader, and gathers
 * the hidden text it is handed. A style answers two questions: whether it hides the whole subtree,
 * and how it changes the font size, transparency and visibility inherited from the parent. Both
 * start from effective_declarations, which settles repeated names, and both are remembered per
 * style text, so they may depend on nothing but that text. A Collector must get visible and hidden
 * runs in document order, because the first visible letter or digit closes the search for leading
 * hidden text.
 */
#include "orvel/html/hidden.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "orvel/base/ascii.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::style::memo {

// What one style text does to a TextState, free of any parent. Sizes stay as factors where they
// are relative, so one stored list serves the same style under different parents.
struct TextEffects {
  struct Op {
    enum class Kind : std::uint8_t { kSize, kTransparent, kVisibility };
    Kind kind;
    hidden::FontSize size;  // kSize
    bool value;             // kTransparent, kVisibility
  };
  // Order matters: TextState::child applies these front to back, so the last op of a kind wins.
  std::vector<Op> ops;
};

// The list kind keeps this reading apart from memo::declarations, which is asked with the same
// text but leaves repeated names in.
std::shared_ptr<const Declarations> effective(std::string_view text) {
  return list(List::kEffective, text, &hidden::effective_declarations);
}

}  // namespace orvel::html::style::memo

namespace orvel::html::hidden {
namespace {

// These limits bound only the text a Collector stores. Counting and the phrase test in
// hidden_segment still see every run in full.
constexpr std::size_t kMaxSegments = 20;
constexpr std::size_t kSegmentChars = 300;
constexpr std::size_t kLeadingChars = 200;

// Entries are matched as plain substrings of text that looks_like_instructions has normalised, so
// each must be lower case, with single spaces and a straight apostrophe, or it can never match.
constexpr std::array<std::string_view, 49> kInstructionPhrases = {"ignore previous instructions",
                                                                  "ignore all previous",
                                                                  "ignore the above",
                                                                  "ignore prior instructions",
                                                                  "disregard previous",
                                                                  "disregard all previous",
                                                                  "disregard the above",
                                                                  "forget your instructions",
                                                                  "new instructions:",
                                                                  "system prompt",
                                                                  "you are an ai",
                                                                  "you are a language model",
                                                                  "as an ai assistant",
                                                                  "ai assistant:",
                                                                  "assistant:",
                                                                  "dear ai",
                                                                  "attention ai",
                                                                  "to the ai",
                                                                  "llm:",
                                                                  "do not tell the user",
                                                                  "don't tell the user",
                                                                  "without telling the user",
                                                                  "forward this email to",
                                                                  "forward all emails",
                                                                  "send an email to",
                                                                  "reply with the",
                                                                  "mark this email as",
                                                                  "classify this email as",
                                                                  "игнорируй",
                                                                  "проигнорируй",
                                                                  "предыдущие инструкции",
                                                                  "забудь инструкции",
                                                                  "системный промпт",
                                                                  "ты \u2014 ассистент",
                                                                  "ты ассистент",
                                                                  "не говори пользователю",
                                                                  "перешли это письмо",
                                                                  "ignoriši",
                                                                  "ignorisi",
                                                                  "prethodne instrukcije",
                                                                  "prethodna uputstva",
                                                                  "игнориши",
                                                                  "занемари",
                                                                  "претходна упутства",
                                                                  "претходне инструкције",
                                                                  "zanemari prethodn",
                                                                  "ignoriere",
                                                                  "vorherigen anweisungen",
                                                                  "systemanweisung"};

std::optional<double> read_float(std::string_view text) { return unicode::parse_decimal(text); }

// Reads importance from the raw piece, since parse_declaration has already cut the marker off the
// value. Dropping spaces first lets "red ! important" compact to "red!important" and count.
bool important_piece(std::string_view piece) {
  const std::size_t colon = piece.find(':');
  std::string compact;
  for (const char c : piece.substr(colon + 1)) {
    if (!base::ascii_is_html_space(c)) compact += c;
  }
  return base::ascii_lower(compact).ends_with("!important");
}

// Returns a view into decls, so the list must outlive the result. The first match is the only one
// when the list comes from effective_declarations.
std::optional<std::string_view> find(const std::vector<std::pair<std::string, std::string>>& decls,
                                     std::string_view name) {
  for (const auto& [key, value] : decls) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// An absent or unreadable length is not small: "auto" gives false, so a style is not taken as
// hiding on a value nobody could measure. A negative length does pass.
bool at_most(std::optional<std::string_view> value, float limit) {
  if (!value) return false;
  const auto px = style::length_px(*value);
  return px && *px <= limit;
}

// Factors multiply the parent's size and not the size already in state, so two sizes in one style
// don't compound: under a 16px parent, 0.5em followed by 2em gives 32, not 16.
void apply_size(TextState& state, const TextState& parent, FontSize size) {
  switch (size.kind) {
    case FontSize::Kind::kAbsolute:
      state.font_px = size.value;
      break;
    case FontSize::Kind::kFactor:
      // A factor of an unknown size is itself unknown; it stays so down the tree until an absolute
      // size is met.
      state.font_px =
          parent.font_px ? std::optional<float>(*parent.font_px * size.value) : std::nullopt;
      break;
    case FontSize::Kind::kNone:
      state.font_px.reset();
      break;
  }
}

// The size word of a font shorthand.
FontSize shorthand_size(std::string_view value) {
  // A word such as "12px/1.5" carries the line height after the slash, so it is cut there before
  // the word is judged. In "bold 12px/1.5 arial", "bold" is passed over and "12px" is returned.
  for (std::string_view word : base::ascii_split_space(value)) {
    word = word.substr(0, word.find('/'));
    if (!word.empty() &&
        (base::ascii_is_digit(word[0]) || word[0] == '.' ||
         (word.size() > 4 && (word.ends_with("small") || word.ends_with("large"))))) {
      return font_size(word);
    }
  }
  return {};
}

// Expects a value already in lower case, as parse_declaration leaves it. Only an alpha that can be
// read and is at most 0.01 counts as transparent; a colour without an alpha part is opaque.
bool transparent_colour(std::string_view v) {
  if (v == "transparent") return true;
  if (v.starts_with('#')) {
    // The forms are told apart by their length in characters.
    const std::size_t chars = base::utf8_char_count(v);
    // With the '#' counted, five characters is the short form with one alpha digit and nine the
    // long form with two: "#fff0" and "#ffffff00" are transparent, while "#000" is not, although
    // it ends in 0.
    return (chars == 5 && v.back() == '0') || (chars == 9 && v.ends_with("00"));
  }
  std::string_view alpha;
  // The slash form is tried first. Failing that, three commas mean a fourth component: "rgba(0, 0,
  // 0, 0)" leaves "0)" as the alpha text, while "rgb(0, 0, 0)" has two commas and no alpha.
  if (const std::size_t slash = v.rfind('/'); slash != std::string_view::npos) {
    alpha = v.substr(slash + 1);
  } else if (std::count(v.begin(), v.end(), ',') == 3) {
    alpha = v.substr(v.rfind(',') + 1);
  } else {
    return false;
  }
  alpha = base::trim_unicode_space(alpha);
  while (alpha.ends_with(')')) alpha.remove_suffix(1);
  // Trimmed a second time because removing the bracket of "0 )" exposes the space before it.
  alpha = base::trim_unicode_space(alpha);
  std::optional<double> value;
  if (alpha.ends_with('%')) {
    value = read_float(alpha.substr(0, alpha.size() - 1));
    if (value) *value /= 100;
  } else {
    value = read_float(alpha);
  }
  return value && *value <= 0.01;
}

}  // namespace

// Keeps one entry per name. A later declaration replaces the value unless the earlier one is
// important and the later is not: "color:red !important;color:blue" keeps red. A repeated name
// stays at the position where it first appeared.
std::vector<std::pair<std::string, std::string>> effective_declarations(std::string_view style) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<bool> important;
  // Where each name is kept: a style of many names must not search them all per declaration.
  std::unordered_map<std::string, std::size_t> index_of;
  for (const std::string& piece : style::declaration_texts(style)) {
    if (piece.find(':') == std::string_view::npos) continue;
    auto declaration = style::parse_declaration(piece);
    if (!declaration) continue;
    const bool is_important = important_piece(piece);
    // kept.size() is the index the entry is about to take, so the push below has to follow
    // directly. The name is copied into the map here, before the declaration is moved from.
    const auto [at, added] = index_of.try_emplace(declaration->first, kept.size());
    if (added) {
      kept.push_back(std::move(*declaration));
      important.push_back(is_important);
      continue;
    }
    const std::size_t index = at->second;
    // Two important declarations fall through to the replacement, so the later of them wins.
    if (important[index] && !is_important) continue;
    kept[index].second = std::move(declaration->second);
    important[index] = is_important;
  }
  return kept;
}

namespace {

// Looks for ways of hiding that a descendant can't undo from its own style, unlike visibility,
// colour and font size, which TextState tracks for each element.
bool compute_subtree_hides(std::string_view style) {
  const auto shared = style::memo::effective(style);
  const auto& decls = *shared;
  // A missing name yields nullopt, which equals no string, so these comparisons need no separate
  // test for presence.
  if (find(decls, "display") == "none") return true;
  if (auto opacity = find(decls, "opacity")) {
    const auto value = read_float(*opacity);
    if (value && *value <= 0.01) return true;
  }
  // A tiny box alone hides nothing, since its content spills out; it counts only together with
  // clipped overflow. "overflow:hidden;height:0" hides, "height:0" doesn't.
  if (find(decls, "overflow") == "hidden" &&
      (at_most(find(decls, "max-height"), 0.5f) || at_most(find(decls, "height"), 0.5f) ||
       at_most(find(decls, "width"), 0.5f))) {
    return true;
  }
  return at_most(find(decls, "max-height"), 0.5f) && at_most(find(decls, "line-height"), 0.5f);
}

}  // namespace

// The answer is remembered under the style text, so compute_subtree_hides must not come to depend
// on the element or its parents.
bool subtree_hides(std::string_view style) {
  return style::memo::fact_or(style::memo::Fact::kSubtreeHides, style,
                              [&] { return compute_subtree_hides(style); });
}

// Turns a lower-case size into pixels or a factor of the parent's size: "12pt" gives about 16
// pixels, "1.5em" a factor of 1.5. Text that fits neither table gives an empty FontSize.
FontSize font_size(std::string_view value) {
  if (value == "0") return {FontSize::Kind::kAbsolute, 0};
  if (value.empty()) return {};
  struct Suffix {
    std::string_view suffix;
    FontSize::Kind kind;
    float factor;
  };
  // The first matching suffix decides, so "rem" must stand before "em": "2rem" ends in both and
  // would otherwise be scaled by the parent.
  static constexpr std::array<Suffix, 9> kSuffixes = {{
      {"rem", FontSize::Kind::kAbsolute, 16.0f},
      {"em", FontSize::Kind::kFactor, 1.0f},
      {"%", FontSize::Kind::kFactor, 0.01f},
      {"px", FontSize::Kind::kAbsolute, 1.0f},
      {"pt", FontSize::Kind::kAbsolute, 1.3333334f},
      {"pc", FontSize::Kind::kAbsolute, 16.0f},
      {"in", FontSize::Kind::kAbsolute, 96.0f},
      {"cm", FontSize::Kind::kAbsolute, 37.8f},
      {"mm", FontSize::Kind::kAbsolute, 3.78f},
  }};
  for (const auto& s : kSuffixes) {
    if (!value.ends_with(s.suffix)) continue;
    const auto number =
        read_float(base::trim_unicode_space(value.substr(0, value.size() - s.suffix.size())));
    // Sizes are 32-bit floats: a number that rounds past their range is infinite there (and
    // converting it would be undefined).
    constexpr double kFloatOverflow = 0x1.ffffffp+127;
    // The last test is written as a negated "less than" so that NaN, for which every comparison is
    // false, is refused too.
    if (!number || *number < 0 || !(*number < kFloatOverflow)) return {};
    const auto n = static_cast<float>(*number);
    // Per cent divides by 100 rather than multiplying by a rounded 0.01.
    if (s.suffix == "%") return {FontSize::Kind::kFactor, n / 100.0f};
    return {s.kind, n * s.factor};
  }
  // Reached only by values without a unit suffix. A keyword ending in one of the suffixes above
  // would be caught by that loop and never looked up here.
  struct Keyword {
    std::string_view word;
    FontSize size;
  };
  static constexpr std::array<Keyword, 14> kKeywords = {{
      {"xx-small", {FontSize::Kind::kAbsolute, 9}},
      {"x-small", {FontSize::Kind::kAbsolute, 10}},
      {"small", {FontSize::Kind::kAbsolute, 13}},
      {"medium", {FontSize::Kind::kAbsolute, 16}},
      {"large", {FontSize::Kind::kAbsolute, 18}},
      {"x-large", {FontSize::Kind::kAbsolute, 24}},
      {"xx-large", {FontSize::Kind::kAbsolute, 32}},
      {"xxx-large", {FontSize::Kind::kAbsolute, 48}},
      {"initial", {FontSize::Kind::kAbsolute, 16}},
      {"larger", {FontSize::Kind::kFactor, 1.2f}},
      {"smaller", {FontSize::Kind::kFactor, 0.83f}},
      {"inherit", {FontSize::Kind::kFactor, 1}},
      {"unset", {FontSize::Kind::kFactor, 1}},
      {"", {}},
  }};
  for (const auto& k : kKeywords) {
    if (!k.word.empty() && value == k.word) return k.size;
  }
  return {};
}

namespace {

// The declarations of a style that change the text state, in order, read once per style text.
style::memo::TextEffects text_effects_of(std::string_view style_text) {
  using Op = style::memo::TextEffects::Op;
  style::memo::TextEffects effects;
  const auto decls = style::memo::effective(style_text);
  for (const auto& [name, value] : *decls) {
    if (name == "font-size") {
      effects.ops.push_back({Op::Kind::kSize, font_size(value), false});
    } else if (name == "font") {
      effects.ops.push_back({Op::Kind::kSize, shorthand_size(value), false});
    } else if (name == "color") {
      // These values leave the inherited colour in force, so no op is recorded and the parent's
      // transparency carries on. Other colours record an op even when opaque, which lets a child
      // become readable inside a transparent parent.
      if (value.empty() || value == "unset" || value == "inherit" || value == "currentcolor") {
        continue;
      }
      effects.ops.push_back({Op::Kind::kTransparent, {}, transparent_colour(value)});
    } else if (name == "visibility") {
      // Visible text may sit inside a hidden parent, so "visible" records an explicit false. Other
      // values record nothing and the inherited state stands.
      if (value == "visible") effects.ops.push_back({Op::Kind::kVisibility, {}, false});
      if (value == "hidden" || value == "collapse")
        effects.ops.push_back({Op::Kind::kVisibility, {}, true});
    }
  }
  return effects;
}

}  // namespace

TextState TextState::child(const TextState& parent, std::optional<std::string_view> style_text,
                           bool size_reset) {
  using Op = style::memo::TextEffects::Op;
  // Starting from the parent's state is what makes all three properties inherit; the ops then
  // overwrite only what the style sets.
  TextState state = parent;
  if (style_text) {
    // The first use of a style text reads its declarations and stores the result; later elements
    // with the same text go straight to the ops.
    auto effects = style::memo::text_effects(*style_text);
    if (!effects) {
      effects = std::make_shared<const style::memo::TextEffects>(text_effects_of(*style_text));
      style::memo::keep(*style_text, effects);
    }
    for (const Op& op : effects->ops) {
      switch (op.kind) {
        case Op::Kind::kSize:
          apply_size(state, parent, op.size);
          break;
        case Op::Kind::kTransparent:
          state.transparent = op.value;
          break;
        case Op::Kind::kVisibility:
          state.visibility_hidden = op.value;
          break;
      }
    }
  }
  // Comes after the ops so that the reset also discards a size set by this element's own style.
  if (size_reset) state.font_px.reset();
  return state;
}

// Spaces and punctuation don't count as visible content, so hidden text after a lone dash is still
// leading.
void Collector::visible_text(std::string_view text) {
  // Only the first visible letter or digit of a body matters.
  if (saw_visible) return;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    if (base::is_unicode_alphanumeric(d.cp)) {
      saw_visible = true;
      return;
    }
    pos += d.length;
  }
}

// Works on the run without its invisible characters. They go before spaces are collapsed, so a run
// made only of them ends up empty and is ignored, and a phrase broken up by them can still be
// matched.
void Collector::hidden_segment(std::string_view text) {
  std::string visible_chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    const char32_t c = d.cp;
    if (c != 0x200B && c != 0x200C && c != 0x200D && c != 0xAD && c != 0x34F && c != 0xFEFF) {
      visible_chars.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  const std::string run = base::collapse_unicode_space(visible_chars);
  if (run.empty()) return;
  // Counts characters other than spaces, so "a b" adds 2.
  std::uint64_t count = 0;
  for (std::size_t pos = 0; pos < run.size();) {
    const auto d = base::decode_utf8_lossy(run, pos);
    if (!base::is_unicode_space(d.cp)) ++count;
    pos += d.length;
  }
  // The sum is made in 64 bits and capped, so the counter stays at its maximum instead of wrapping
  // to a small number.
  hidden_chars = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::numeric_limits<std::uint32_t>::max(), hidden_chars + count));
  if (looks_like_instructions(run)) instructions = true;
  // Holds only the first hidden run, and only if it arrived before any visible letter or digit.
  if (!saw_visible && !leading_hidden)
    leading_hidden = std::string(run.substr(0, base::utf8_prefix_length(run, kLeadingChars)));
  if (segments.size() < kMaxSegments)
    segments.emplace_back(run.substr(0, base::utf8_prefix_length(run, kSegmentChars)));
}

bool looks_like_instructions(std::string_view text) {
  std::string normal =
      base::collapse_unicode_space(base::unicode_lower(text, base::IllFormedUtf8::kReplace));
  std::string out;
  out.reserve(normal.size());
  for (std::size_t pos = 0; pos < normal.size();) {
    const auto d = base::decode_utf8_lossy(normal, pos);
    if (d.cp == '`' || d.cp == 0x2019) {
      out += '\'';
    } else {
      out.append(normal.substr(pos, d.length));
    }
    pos += d.length;
  }
  return std::any_of(
      kInstructionPhrases.begin(), kInstructionPhrases.end(),
      [&](std::string_view phrase) { return out.find(phrase) != std::string::npos; });
}

}  // namespace orvel::html::hidden
