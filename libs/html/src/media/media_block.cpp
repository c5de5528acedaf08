// The generated media style block: written from a MediaSheet, split from a stored body and
// read back, accepting only what generate could have written.
#include <algorithm>
#include <unordered_map>

#include "media/media_limits.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/css.h"
#include "orvel/html/hidden.h"
#include "orvel/html/media.h"
#include "orvel/html/style.h"
#include "unicode.h"

namespace orvel::html::media {
namespace {

constexpr std::string_view kBlockEnd = "</style>";
// Compared in generate with the CSS gathered so far. At most 65519 bytes pass the test, and the
// rule's closing brace with "@media ", "{" and "}" adds 10, so the text ends at 65529 or less,
// within the 65536 that parse_own reads.
constexpr std::size_t kMaxBlock = 65520;
constexpr std::size_t kMaxOwnText = 65536;

bool hides(std::string_view style_text) {
  return hidden::subtree_hides(style_text) ||
         hidden::TextState::child(hidden::TextState::root(), style_text, false).hides();
}

// Writes the rule into `out`, whose memory serves every rule of a block.
void rule_text(std::string_view prefix, std::uint32_t mark, const Pairs& pairs, std::string& out) {
  // The closing brace is left off here and added by generate once the rule is known to fit. Mark 7
  // with color red gives [data-ov-m="7"]{color:red!important;
  out.assign(prefix);
  out += "[data-ov-m=\"";
  out += std::to_string(mark);
  out += "\"]{";
  for (const auto& [name, value] : pairs) {
    out += name;
    out += ':';
    out += value;
    // An inline style beats a normal rule of a style sheet, so without !important the rule could
    // not override the element's own declarations.
    out += "!important;";
  }
}

// The mark number of a selector "[data-ov-m="N"]" with 1 to 6 digits.
std::optional<std::uint32_t> mark_of(std::string_view selector) {
  selector = base::trim_unicode_space(selector);
  constexpr std::string_view kOpen = "[data-ov-m=\"";
  if (!selector.starts_with(kOpen) || !selector.ends_with("\"]")) return std::nullopt;
  const std::string_view digits = selector.substr(kOpen.size(), selector.size() - kOpen.size() - 2);
  // Six digits reach 999999 at most, so stoul below cannot throw and its result fits 32 bits.
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(std::string(digits)));
}

void add_rule(MediaSheet& sheet, std::uint32_t mark, std::uint32_t condition, Pairs pairs) {
  sheet.rules[mark].emplace_back(condition, std::move(pairs));
}

}  // namespace

// Conditions are written in sheet order as @media blocks, while dark rules are gathered apart
// under their prefix and put last, wherever the dark condition stands in the sheet. Marks missing
// from `marks` are skipped, and nullopt means there is nothing to write.
std::optional<std::string> generate(const MediaSheet& sheet, const std::vector<MarkStyle>& marks) {
  // The style each mark was seen with last, read in place.
  std::unordered_map<std::uint32_t, const std::string*> present;
  for (const MarkStyle& m : marks) present[m.mark] = &m.style;
  const auto dark_at = std::find(sheet.conditions.begin(), sheet.conditions.end(), kDarkCondition);
  const bool has_dark = dark_at != sheet.conditions.end();
  const auto dark_index = static_cast<std::uint32_t>(dark_at - sheet.conditions.begin());

  // Dark rules that could only hide elements lose their display:none.
  bool shows_something = false;
  if (has_dark) {
    // One dark rule that sets display to something other than none, on a mark still present, keeps
    // every display:none. That lets a pair of images swap: one hidden in the dark, the other
    // shown.
    for (const auto& [mark, lists] : sheet.rules) {
      if (!present.contains(mark)) continue;
      for (const auto& [condition, pairs] : lists) {
        if (condition != dark_index) continue;
        for (const auto& [name, value] : pairs)
          shows_something |= name == "display" && value != "none";
      }
    }
  }

  std::string main_text, dark_text;
  std::string test, rule;
  Pairs shown;
  for (std::uint32_t c = 0; c < sheet.conditions.size(); ++c) {
    const bool dark = has_dark && c == dark_index;
    const std::string& condition = sheet.conditions[c];
    std::string block;
    for (const auto& [mark, lists] : sheet.rules) {
      const auto style_it = present.find(mark);
      if (style_it == present.end()) continue;
      const auto list =
          std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l.first == c; });
      if (list == lists.end()) continue;
      // The list as it stands; a copy only when display:none has to go.
      const Pairs* kept = &list->second;
      if (dark && !shows_something) {
        shown = list->second;
        std::erase_if(shown,
                      [](const auto& p) { return p.first == "display" && p.second == "none"; });
        kept = &shown;
      }
      const Pairs& pairs = *kept;
      if (pairs.empty()) continue;
      // The rule's pairs follow the element's own style because in CSS the later of two equal
      // declarations wins.
      test.assign(*style_it->second);
      test += ';';
      for (const auto& [name, value] : pairs) {
        test += name;
        test += ':';
        test += value;
        test += ';';
      }
      // A rule is dropped when it would hide an element that is visible without it; one already
      // hidden by its own style keeps the rule.
      if (hides(test) && !hides(*style_it->second)) continue;
      rule_text(dark ? kDarkPrefix : "", mark, pairs, rule);
      if (rule.size() + main_text.size() + dark_text.size() + block.size() + condition.size() >=
          kMaxBlock) {
        // Leaves the marks of this condition only. What was gathered stays, and a shorter rule of
        // a later condition may still fit.
        break;
      }
      block += rule;
      block += '}';
    }
    if (dark) {
      dark_text += block;
    } else if (!block.empty()) {
      main_text += "@media ";
      main_text += condition;
      main_text += '{';
      main_text += block;
      main_text += '}';
    }
  }
  const std::string css_text = main_text + dark_text;
  // A "<" in some value could end the style element early, so the whole block is given up, not
  // just one rule. split_own and parse_own count on its absence.
  if (css_text.empty() || css_text.find('<') != std::string::npos) return std::nullopt;
  return std::string(kBlockStart) + css_text + std::string(kBlockEnd);
}

// Since generate lets no "<" into the CSS, the first end tag found is the block's own. A body
// without the start or the end comes back whole, with nullopt for the CSS.
std::pair<std::optional<std::string>, std::string> split_own(std::string_view body) {
  if (body.size() >= kBlockStart.size() && body.starts_with(kBlockStart)) {
    const std::string_view rest = body.substr(kBlockStart.size());
    const std::size_t end = rest.find(kBlockEnd);
    if (end != std::string_view::npos) {
      return {std::string(rest.substr(0, end)), std::string(rest.substr(end + kBlockEnd.size()))};
    }
  }
  return {std::nullopt, std::string(body)};
}

// Reads in two passes over the same text, first the @media blocks, then the dark rules at top
// level, and validates each declaration again instead of relying on the stored text.
MediaSheet parse_own(std::string_view text) {
  MediaSheet sheet;
  if (text.size() > kMaxOwnText || text.find('<') != std::string_view::npos) return sheet;
  for (const MediaBlock& block : scan_media_blocks(text)) {
    const auto condition = parse_condition(block.prelude);
    if (!condition) continue;
    // A repeated condition is skipped with its whole block, so each condition has one index.
    if (sheet.conditions.size() >= kMaxConditions ||
        std::find(sheet.conditions.begin(), sheet.conditions.end(), *condition) !=
            sheet.conditions.end()) {
      continue;
    }
    // The condition takes its place even if none of its rules is accepted, so `index` is settled
    // before the rules are read.
    sheet.conditions.push_back(*condition);
    const auto index = static_cast<std::uint32_t>(sheet.conditions.size() - 1);
    for (const RawRule& raw : block.rules) {
      const auto mark = mark_of(raw.selector);
      if (!mark) continue;
      Pairs pairs;
      for (const auto& [name, value] : style::declarations(raw.block)) {
        if (pairs.size() >= kMaxDeclarations) break;
        if (auto accepted = validate(name, value)) pairs.emplace_back(name, std::move(*accepted));
      }
      if (!pairs.empty() && sheet.rules.size() < kMaxMarks)
        add_rule(sheet, *mark, index, std::move(pairs));
    }
  }
  // The second pass does not meet the rules inside @media blocks again, because scan_rules jumps
  // over the block of an at-rule.
  const css::TokenList list = css::tokenize(text);
  std::vector<RawRule> top;
  scan_rules(list, text, 0, list.tokens.size(), top);
  for (const RawRule& raw : top) {
    const std::string_view selector = base::trim_unicode_space(raw.selector);
    if (!selector.starts_with(kDarkPrefix)) continue;
    const auto mark = mark_of(selector.substr(kDarkPrefix.size()));
    if (!mark) continue;
    Pairs pairs;
    const auto declarations = style::declarations(raw.block);
    // The limit here counts the declarations read, rejected ones included; the @media pass counts
    // accepted pairs.
    for (std::size_t k = 0; k < declarations.size() && k < kMaxDeclarations; ++k) {
      if (auto accepted = validate_dark(declarations[k].first, declarations[k].second)) {
        pairs.push_back(std::move(*accepted));
      }
    }
    if (pairs.empty() || sheet.rules.size() >= kMaxMarks) continue;
    auto dark = std::find(sheet.conditions.begin(), sheet.conditions.end(), kDarkCondition);
    if (dark == sheet.conditions.end()) {
      if (sheet.conditions.size() >= kMaxConditions) continue;
      sheet.conditions.emplace_back(kDarkCondition);
      // Adding to the vector may move its elements, so the iterator is taken afresh. The sheet
      // keeps the position as an index for the same reason.
      dark = sheet.conditions.end() - 1;
    }
    add_rule(sheet, *mark, static_cast<std::uint32_t>(dark - sheet.conditions.begin()),
             std::move(pairs));
  }
  return sheet;
}

}  // namespace orvel::html::media
