// The media pass: a message's whitelisted @media and dark-mode rules resolved onto its elements
// as marks. Every limit bounds work on hostile input and either drops a part silently or makes
// the whole result absent.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include "media/media_limits.h"
#include "media/media_stage.h"
#include "media/selector.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/media.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::media {
namespace {

// Turns the media blocks of a message's style elements into numbered marks on elements plus a
// sheet of declarations per mark. Style text is gathered and cut into rules, each rule is matched
// against each element, and the matches of one element are sorted by cascade strength and reduced
// to the declarations that win over its inline style. An element is known throughout by its index
// in dom::elements_below, so marks, strip lists and the Marker's walk must count alike. The Marker
// keeps a cursor that moves only forward, so one Marker serves one walk in ascending index order.
constexpr std::size_t kMaxStyleText = 262144;
// Counts the comma pieces of one selector list, parsed or not: of ten pieces the last two are
// ignored even when earlier ones fail.
constexpr std::size_t kMaxSelectors = 8;
// This cap and the next count kept selectors, not source rules: "a, b { }" uses up two.
constexpr std::size_t kMaxDarkRules = 1000;
constexpr std::size_t kMaxOtherRules = 400;
constexpr std::uint64_t kMaxCost = 40'000'000;
constexpr std::size_t kMaxMatches = 20000;

struct RuleDecl {
  std::string name;
  std::string value;
  bool important = false;
};

// One selector with its own copy of the declarations. `order` is its index in the rule list, which
// serves both as source order in the cascade and as the rule's identity in the cache key of
// prepare_marks.
struct Rule {
  std::vector<RuleDecl> declarations;
  selector::Selector compiled;
  std::size_t descendants = 0;
  std::size_t order = 0;
  std::uint32_t condition = 0;
  Specificity specificity;
};

// `declarations` points into the rule list, which must neither grow nor go away while matches are
// in use.
struct Match {
  std::uint32_t condition;
  Specificity specificity;
  std::size_t order;
  const std::vector<RuleDecl>* declarations;
};

// `all` holds the names the style parser returns, `important` those found by cutting the raw text,
// so the two are filled separately.
struct InlineNames {
  std::vector<std::string> all;
  std::vector<std::string> important;
};

// Returns at least one piece, an empty one for empty text, so callers may read the first without a
// check; "a;;b" gives "a", "" and "b". The pieces are views and live only as long as `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string collect_style_text(const std::vector<std::pair<dom::Node, std::size_t>>& elements) {
  std::string text;
  for (const auto& [element, depth] : elements) {
    if (element.name() != "style") continue;
    // Once the limit is reached no further style element is read. A single element may still
    // overshoot it, which the cut at the end puts right.
    if (text.size() > kMaxStyleText - 1) continue;
    std::vector<dom::Node> stack{element};
    std::vector<dom::Node> order;
    // Text nodes of the subtree in document order.
    while (!stack.empty()) {
      dom::Node node = stack.back();
      stack.pop_back();
      if (node.kind() == dom::NodeKind::kText) {
        text.append(node.text());
        // The newline keeps the end of one text node from fusing with the start of the next into
        // one token.
        text += '\n';
      }
      // Children are pushed last to first, so the first child is popped first.
      for (dom::Node child = node.last_child(); child; child = child.prev_sibling())
        stack.push_back(child);
    }
  }
  if (text.size() > kMaxStyleText) {
    // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // moves back, so no character is halved: a three-byte character starting at 262143 moves the
    // cut there and is dropped whole.
    std::size_t cut = kMaxStyleText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::vector<RuleDecl> read_declarations(std::string_view block, bool dark) {
  std::vector<RuleDecl> out;
  for (const std::string_view piece : split(block, ';')) {
    // The limit counts accepted declarations; rejected pieces do not use it up.
    if (out.size() >= kMaxDeclarations) break;
    const std::size_t colon = piece.find(':');
    // parse_declaration yields just a name and a value, so importance is read from the raw piece.
    const bool important =
        colon != std::string_view::npos && has_important(piece.substr(colon + 1));
    auto declaration = style::parse_declaration(piece);
    if (!declaration) continue;
    if (dark) {
      // The name is taken from the validator, not the parser, since validate_dark turns
      // "background" into "background-color".
      if (auto accepted = validate_dark(declaration->first, declaration->second)) {
        out.push_back({std::move(accepted->first), std::move(accepted->second), important});
      }
    } else if (auto value = validate(declaration->first, declaration->second)) {
      out.push_back({std::move(declaration->first), std::move(*value), important});
    }
  }
  return out;
}

// Counts neighbouring tokens with no ">" on either side, which are the descendant combinators.
// "div > p span" has the pairs div/>, >/p and p/span, and only the last counts, giving 1. The
// result weighs the rule in matching_cost.
std::size_t descendant_count(std::string_view normalised) {
  std::vector<std::string_view> tokens;
  for (auto t : split(normalised, ' ')) {
    if (!t.empty()) tokens.push_back(t);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] != ">" && tokens[i + 1] != ">") ++count;
  }
  return count;
}

// The name of an inline declaration as the important-name lists hold it: trimmed and
// lower-cased as Unicode text.
std::string important_name(std::string_view name) {
  return base::unicode_lower(base::trim_unicode_space(name), base::IllFormedUtf8::kKeep);
}

InlineNames inline_names_of(dom::Node element) {
  InlineNames names;
  const auto style_text = element.attr("style");
  if (!style_text) return names;
  const auto decls = style::memo::declarations(*style_text);
  names.all.reserve(decls->size());
  for (const auto& [name, value] : *decls) names.all.push_back(name);
  // The same split, importance test and name form as in Marker::open, so a name listed here is
  // found again when the style is rewritten.
  for (const std::string_view piece : split(*style_text, ';')) {
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos && has_important(piece.substr(colon + 1))) {
      names.important.push_back(important_name(piece.substr(0, colon)));
    }
  }
  return names;
}

// Both names stand for one property, so a declaration of either overrides the other.
bool wrap_pair(std::string_view a, std::string_view b) {
  const auto wrap = [](std::string_view n) { return n == "overflow-wrap" || n == "word-wrap"; };
  return wrap(a) && wrap(b);
}

// Splits non-important margin and padding shorthands whose sides something else sets: the
// element's inline style, or an important declaration anywhere in the list. Which shorthands
// that holds for is settled before the list is rebuilt, in one pass over it.
std::vector<RuleDecl> split_shorthands(std::vector<RuleDecl> decls, const InlineNames& names) {
  // With inline margin-top, an unsplit margin would be dropped whole by resolve_overrides and the
  // other three sides lost with it. With an important margin-top in the list, an unsplit margin
  // after it would be kept and cover it.
  const auto side_set = [&](std::string_view shorthand) {
    return std::any_of(names.all.begin(), names.all.end(),
                       [&](const std::string& n) { return is_longhand_of(n, shorthand); }) ||
           std::any_of(decls.begin(), decls.end(), [&](const RuleDecl& other) {
             return other.important && is_longhand_of(other.name, shorthand);
           });
  };
  // Both answers are needed before the loop, which moves names out of `decls` and would leave
  // later questions looking at emptied entries.
  const bool margin_sides = side_set("margin");
  const bool padding_sides = side_set("padding");
  std::vector<RuleDecl> out;
  for (auto& d : decls) {
    const bool box = !d.important && ((d.name == "margin" && margin_sides) ||
                                      (d.name == "padding" && padding_sides));
    std::vector<std::string_view> parts;
    if (box) parts = split(d.value, ' ');
    // Validated values have single spaces between words, so the split yields no empty parts. An
    // important shorthand stays whole, as does one with more than four parts.
    if (!box || parts.size() > 4) {
      out.push_back(std::move(d));
      continue;
    }
    const std::size_t n = parts.size();
    // The usual box order: "10px 20px 5px" gives top 10px, right 20px, bottom 5px, and left takes
    // the right value, 20px.
    const std::string_view top = parts[0];
    const std::string_view right = n >= 2 ? parts[1] : top;
    const std::string_view bottom = n >= 3 ? parts[2] : top;
    const std::string_view left = n == 4 ? parts[3] : right;
    for (auto [side, value] :
         {std::pair{"-top", top}, {"-right", right}, {"-bottom", bottom}, {"-left", left}}) {
      out.push_back({d.name + side, std::string(value), false});
    }
  }
  return out;
}

// Keeps a declaration only if nothing stronger sets the same thing. The list must run from weakest
// to strongest, as prepare_marks sorts it. At most one entry per name survives, and importance is
// not carried into the result.
Pairs resolve_overrides(const std::vector<RuleDecl>& list, const InlineNames& names) {
  Pairs out;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const RuleDecl& d = list[k];
    bool dropped = false;
    for (std::size_t later = k + 1; later < list.size() && !dropped; ++later) {
      if (list[later].name != d.name) continue;
      // An important declaration yields just to a later important one of its name, any other to
      // whichever comes later. For "color: red !important" followed by "color: blue", red passes
      // here and blue falls to the check of earlier entries below.
      dropped = d.important ? list[later].important : true;
    }
    if (!d.important) {
      // Looking back is enough for related names: an important shorthand further on already stands
      // after this one in the result.
      for (std::size_t earlier = 0; earlier < k && !dropped; ++earlier) {
        const RuleDecl& e = list[earlier];
        dropped = e.important &&
                  (e.name == d.name || is_longhand_of(d.name, e.name) ||
                   wrap_pair(d.name, e.name) || (e.name == "font" && d.name == "font-size"));
      }
      // Plain media declarations lose to inline style, and the relation is tested both ways:
      // inline "margin" drops margin-top here, and inline "margin-top" drops a margin that was not
      // split. Important declarations skip this test.
      for (const auto& i : names.all) {
        if (dropped) break;
        dropped = i == d.name || is_longhand_of(d.name, i) || is_longhand_of(i, d.name) ||
                  wrap_pair(d.name, i) || (i == "font" && d.name == "font-size");
      }
    }
    if (!dropped) out.emplace_back(d.name, d.value);
  }
  return out;
}

void dark_filter(Pairs& pairs, std::string_view element_name) {
  // The background is settled before anything is erased, because each text colour is judged
  // against it. With no background-color in the list, or one that cannot be composited, the
  // default dark background stands.
  Rgb background = kDarkBackground;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == "background-color") {
      if (auto bg = composite_color(it->second, kDarkBackground)) background = *bg;
      break;
    }
  }
  // Dark rules may change display on images only. A text colour goes if it cannot be composited or
  // its contrast falls below 3: 2.9 is dropped, 3.0 stays.
  std::erase_if(pairs, [&](const auto& pair) {
    if (pair.first == "display") return element_name != "img";
    if (pair.first != "color") return false;
    const auto colour = composite_color(pair.second, background);
    return !colour || contrast_ratio(*colour, background) < 3.0f;
  });
}

bool skipped_element(dom::Node element) {
  const std::string_view n = element.name();
  return n == "head" || n == "meta" || n == "link" || n == "script" || n == "style" ||
         n == "title" || element.has_attr("hidden");
}

// The rules of every media block the message's style text holds, each under its condition
// in `sheet` (at most kMaxConditions conditions; dark and other rules capped apart).
std::vector<Rule> collect_rules(std::string_view style_text, bool dark_declared,
                                MediaSheet& sheet) {
  std::vector<Rule> rules;
  std::size_t dark_rules = 0, other_rules = 0;
  for (const MediaBlock& block : scan_media_blocks(style_text)) {
    std::optional<std::string> condition = parse_condition(block.prelude);
    if (!condition) {
      // A block that is not an ordinary condition may still be a dark one, but it counts only if
      // the message declares dark mode.
      if (!dark_declared || !parse_dark_condition(block.prelude)) continue;
      condition = std::string(kDarkCondition);
    }
    const bool dark = *condition == kDarkCondition;
    auto found = std::find(sheet.conditions.begin(), sheet.conditions.end(), *condition);
    if (found == sheet.conditions.end()) {
      // Skips this block but not the rest: after sixteen conditions a seventeenth is passed over,
      // while a later block repeating a known one is still read. A condition takes its slot even
      // if none of its rules is kept.
      if (sheet.conditions.size() >= kMaxConditions) continue;
      sheet.conditions.push_back(*condition);
      // The iterator is taken afresh because push_back may have moved the vector's storage.
      found = sheet.conditions.end() - 1;
    }
    const auto condition_index = static_cast<std::uint32_t>(found - sheet.conditions.begin());
    for (const RawRule& raw : block.rules) {
      const auto declarations = read_declarations(raw.block, dark);
      if (declarations.empty()) continue;
      const auto pieces = split(raw.selector, ',');
      for (std::size_t p = 0; p < pieces.size() && p < kMaxSelectors; ++p) {
        // Leaves only this selector list. Blocks of the other kind go on until their own cap is
        // reached.
        if ((dark ? dark_rules : other_rules) >= (dark ? kMaxDarkRules : kMaxOtherRules)) break;
        const auto parsed = parse_selector(pieces[p]);
        if (!parsed) continue;
        auto compiled = selector::compile(parsed->first);
        if (!compiled) continue;
        // rules.size() is read before the new rule is added, so `order` equals the rule's index,
        // starting from 0.
        rules.push_back(Rule{declarations, std::move(*compiled), descendant_count(parsed->first),
                             rules.size(), condition_index, parsed->second});
        ++(dark ? dark_rules : other_rules);
      }
    }
  }
  return rules;
}

// What matching every rule against every element costs, saturating instead of overflowing.
std::uint64_t matching_cost(const std::vector<Rule>& rules, std::size_t element_count,
                            std::uint64_t depth_sum) {
  // Each rule costs one step per element, plus the sum of all depths for each descendant
  // combinator, since such a step may climb to any ancestor. With 1000 elements, a depth sum of
  // 8000 and two combinators, a rule costs 2 * 8000 + 1000 = 17000.
  std::uint64_t cost = 0;
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  for (const Rule& rule : rules) {
    // Each sum and product is checked by division or subtraction beforehand, as unsigned
    // arithmetic would wrap to a small cost and slip under the limit.
    const std::uint64_t descendant_cost =
        rule.descendants != 0 && depth_sum > kSaturated / rule.descendants
            ? kSaturated
            : rule.descendants * depth_sum;
    const std::uint64_t rule_cost =
        descendant_cost > kSaturated - element_count ? kSaturated : descendant_cost + element_count;
    cost = rule_cost > kSaturated - cost ? kSaturated : cost + rule_cost;
  }
  return cost;
}

}  // namespace

// Gives nothing when no rule is kept, when the cost or match limit is passed, or when no element
// ends up with a list. The cost is checked before matching starts, so an expensive message is
// given up before the work is done.
std::optional<std::pair<Marker, MediaSheet>> prepare_marks(const dom::Document& doc,
                                                           std::string_view dark_text,
                                                           const SourceElements& source_elements) {
  const auto listed = dom::elements_below(doc.html());
  std::vector<dom::Node> elements;
  std::uint64_t depth_sum = 0;
  for (const auto& [node, depth] : listed) {
    elements.push_back(node);
    depth_sum += depth;
  }
  const std::string style_text = collect_style_text(listed);
  const bool dark_declared = declares_dark(dark_text);

  MediaSheet sheet;
  const std::vector<Rule> rules = collect_rules(style_text, dark_declared, sheet);
  if (rules.empty()) return std::nullopt;

  const std::uint64_t cost = matching_cost(rules, elements.size(), depth_sum);
  if (cost > kMaxCost) return std::nullopt;

  std::map<std::size_t, std::vector<Match>> matches;
  std::size_t match_count = 0;
  for (const Rule& rule : rules) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!selector::matches(rule.compiled, elements[i])) continue;
      // The limit covers all rules and elements together: match 20001 discards the whole result,
      // not just the surplus.
      if (++match_count > kMaxMatches) return std::nullopt;
      matches[i].push_back(Match{rule.condition, rule.specificity, rule.order, &rule.declarations});
    }
  }

  // Inline styles come from the message as received when its tree lines up with the body's.
  std::vector<dom::Node> context = elements;
  if (const auto received = source_elements()) {
    // Element count and the name at each index must agree. A single difference rejects the
    // received list as a whole, because an index would then point to different elements in the two
    // trees.
    bool aligned = received->size() == elements.size();
    for (std::size_t i = 0; aligned && i < elements.size(); ++i) {
      aligned = (*received)[i].name() == elements[i].name();
    }
    if (aligned) context = *received;
  }
  // Only elements some rule matched ever read their inline names. Layout mail repeats one
  // inline style on many elements: each style text is read once.
  std::map<std::optional<std::string_view>, InlineNames> names_by_style;
  const auto names_of = [&](dom::Node element) -> const InlineNames& {
    const auto style_text = element.attr("style");
    auto found = names_by_style.find(style_text);
    if (found == names_by_style.end())
      found = names_by_style.emplace(style_text, inline_names_of(element)).first;
    return found->second;
  };
  // A null entry means the inline names were not read, which the dark step below relies on. The
  // pointers stay valid while names_of adds entries, as std::map does not move its nodes.
  std::vector<const InlineNames*> inline_names(elements.size());
  for (const auto& [index, entries] : matches) inline_names[index] = &names_of(context[index]);

  // The lists follow from the rules matched, the inline style read and the element's name
  // alone, so elements alike in those share one working out.
  using Lists = std::vector<std::pair<std::uint32_t, Pairs>>;
  std::map<std::tuple<std::vector<std::size_t>, const InlineNames*, std::string_view>, Lists>
      lists_by_shape;
  ResultMap results;
  for (auto& [index, entries] : matches) {
    const dom::Node element = elements[index];
    // This must come before the cache lookup: `hidden` is not part of the key, so a hidden element
    // could otherwise take the lists of a visible twin.
    if (skipped_element(element)) continue;
    std::vector<std::size_t> orders;
    orders.reserve(entries.size());
    for (const Match& m : entries) orders.push_back(m.order);
    auto key = std::tuple{std::move(orders), inline_names[index], element.name()};
    if (const auto same = lists_by_shape.find(key); same != lists_by_shape.end()) {
      // An empty list is cached as well, so a shape that came to nothing is not worked out again.
      if (!same->second.empty()) results.emplace(index, same->second);
      continue;
    }
    Lists lists;
    for (std::uint32_t c = 0; c < sheet.conditions.size(); ++c) {
      std::vector<Match> of_condition;
      for (const Match& m : entries) {
        if (m.condition == c) of_condition.push_back(m);
      }
      if (of_condition.empty()) continue;
      // Sorts from weakest to strongest, specificity first and source order second, so the last
      // declaration of a name is the one that wins, as resolve_overrides expects.
      std::stable_sort(of_condition.begin(), of_condition.end(),
                       [](const Match& a, const Match& b) {
                         return std::tie(a.specificity, a.order) < std::tie(b.specificity, b.order);
                       });
      std::vector<RuleDecl> flat;
      for (const Match& m : of_condition)
        flat.insert(flat.end(), m.declarations->begin(), m.declarations->end());
      flat = split_shorthands(std::move(flat), *inline_names[index]);
      Pairs pairs = resolve_overrides(flat, *inline_names[index]);
      if (sheet.conditions[c] == kDarkCondition) dark_filter(pairs, element.name());
      if (!pairs.empty()) lists.emplace_back(c, std::move(pairs));
    }
    // The lists are copied into the results first and moved into the cache afterwards; the other
    // way round the results would get an emptied vector.
    if (!lists.empty()) results.emplace(index, lists);
    lists_by_shape.emplace(std::move(key), std::move(lists));
  }

  const auto dark_at = std::find(sheet.conditions.begin(), sheet.conditions.end(), kDarkCondition);
  std::map<std::size_t, std::vector<std::string>> strip;
  if (dark_at != sheet.conditions.end()) {
    const auto dark_index = static_cast<std::uint32_t>(dark_at - sheet.conditions.begin());
    // Runs once the matched lists are complete and before the strip lists are drawn up, because
    // the colours it adds can conflict with inline style too.
    adapt_dark_colors(elements, dark_index, results);
    for (const auto& [index, lists] : results) {
      const auto dark_list = std::find_if(lists.begin(), lists.end(),
                                          [&](const auto& l) { return l.first == dark_index; });
      if (dark_list == lists.end()) continue;
      // The colour walk may have given a list to an element no rule matched, whose inline
      // context was not read yet.
      const InlineNames& received =
          inline_names[index] != nullptr ? *inline_names[index] : names_of(context[index]);
      std::vector<std::string> names;
      // Looks for important names the body has and the received message lacks. Without an aligned
      // received tree both sides are the same entry, so nothing is stripped.
      for (const auto& name : names_of(elements[index]).important) {
        if (contains(received.important, name)) continue;
        const bool conflict =
            std::any_of(dark_list->second.begin(), dark_list->second.end(), [&](const auto& pair) {
              return pair.first != "display" && conflicts_with(name, pair.first);
            });
        if (conflict) names.push_back(name);
      }
      if (!names.empty()) strip.emplace(index, std::move(names));
    }
  }

  std::map<std::size_t, std::uint32_t> marks;
  for (auto& [index, lists] : results) {
    if (marks.size() >= kMaxMarks) break;
    // Marks are numbered from 0 in the order of the results. Beyond kMaxMarks the remaining
    // elements simply get none.
    const auto mark = static_cast<std::uint32_t>(marks.size());
    marks.emplace(index, mark);
    sheet.rules.emplace(mark, std::move(lists));
  }
  // An element that missed its mark must keep its important flags, since no dark rule will reach
  // it to take over.
  std::erase_if(strip, [&](const auto& entry) { return !marks.contains(entry.first); });
  if (marks.empty()) return std::nullopt;
  return std::pair{Marker(std::move(marks), std::move(strip)), std::move(sheet)};
}

std::optional<std::pair<dom::detail::Written, MediaSheet>> prepare_tree(
    const dom::Document& doc, std::string_view dark_text, const SourceElements& source_elements) {
  auto prepared = prepare_marks(doc, dark_text, source_elements);
  if (!prepared) return std::nullopt;
  return std::pair{dom::detail::write(doc, prepared->first), std::move(prepared->second)};
}

std::optional<std::pair<std::string, MediaSheet>> prepare_with(
    std::string_view body, std::optional<std::string_view> source) {
  const dom::Document doc = dom::Document::parse_fragment(body);
  // Declared outside the callback so that the parsed source lives until prepare_tree has finished
  // with the nodes the callback returns. It is parsed only if the callback is called.
  std::optional<dom::Document> source_doc;
  auto prepared =
      prepare_tree(doc, source ? *source : body, [&]() -> std::optional<std::vector<dom::Node>> {
        if (!source) return std::nullopt;
        source_doc = dom::Document::parse_fragment(*source);
        std::vector<dom::Node> out;
        for (const auto& [node, depth] : dom::elements_below(source_doc->html()))
          out.push_back(node);
        return out;
      });
  if (!prepared) return std::nullopt;
  return std::pair{dom::detail::serialize(prepared->first), std::move(prepared->second)};
}

Marker::Marker(std::map<std::size_t, std::uint32_t> marks,
               std::map<std::size_t, std::vector<std::string>> strip)
    : marks_(std::move(marks)), strip_(std::move(strip)) {
  // Reads the members, since the parameters have been moved from. An index with both a mark and a
  // strip list is entered twice, which the cursor tolerates because it skips only smaller indices.
  for (const auto& [index, mark] : marks_) touched_.push_back(index);
  for (const auto& [index, names] : strip_) touched_.push_back(index);
  std::sort(touched_.begin(), touched_.end());
}

// Most elements carry no mark, old or new, and keep their style.
bool Marker::keeps_as_is(std::uint32_t index, std::string_view name, const dom::Node& node) {
  while (next_touched_ < touched_.size() && touched_[next_touched_] < index) ++next_touched_;
  // After the skip the cursor stands on the first touched index not below this one. An index lower
  // than an earlier one would be missed.
  const bool touched = next_touched_ < touched_.size() && touched_[next_touched_] == index;
  // Style elements must reach open() to be dropped, and elements with a mark attribute from the
  // message to lose it.
  return !touched && name != "style" && !node.has_attr(kMarkAttribute);
}

bool Marker::touches(std::uint32_t index, const dom::Attrs& attrs) {
  while (next_touched_ < touched_.size() && touched_[next_touched_] < index) ++next_touched_;
  if (next_touched_ < touched_.size() && touched_[next_touched_] == index) return true;
  return std::any_of(attrs.begin(), attrs.end(),
                     [](const dom::Attr& attr) { return attr.first == kMarkAttribute; });
}

dom::OpenResult Marker::open(std::uint32_t index, std::string_view name, dom::Attrs& attrs,
                             const dom::Ctx&) {
  if (name == "style") return {{}, dom::Drop{}};
  // A mark that came with the message is removed even if the element gets none, so it cannot pick
  // up rules meant for another element.
  dom::remove(attrs, kMarkAttribute);
  if (auto mark = marks_.find(index); mark != marks_.end()) {
    dom::set(attrs, kMarkAttribute, std::to_string(mark->second));
  }
  const auto strip = strip_.find(index);
  if (strip == strip_.end()) return {};
  // Read in place: the list does not change before the rewritten style is set.
  std::optional<std::string_view> style_text;
  for (const auto& [key, value] : attrs) {
    if (key == "style") {
      style_text = value;
      break;
    }
  }
  if (!style_text) return {};
  std::string rewritten;
  bool first = true;
  for (const std::string_view piece : split(*style_text, ';')) {
    // Separators are put back between pieces, so pieces that are not stripped, empty ones
    // included, come out as they were.
    if (!first) rewritten += ';';
    first = false;
    const std::size_t colon = piece.find(':');
    const bool strips = colon != std::string_view::npos && has_important(piece.substr(colon + 1)) &&
                        contains(strip->second, important_name(piece.substr(0, colon)));
    if (!strips) {
      rewritten.append(piece);
      continue;
    }
    const std::string_view value = piece.substr(colon + 1);
    rewritten.append(piece.substr(0, colon + 1));
    // Cuts at the last "!", which has_important has shown to exist, and trims the space before it:
    // "color: red !important" becomes "color: red".
    rewritten.append(base::trim_unicode_space_end(value.substr(0, value.rfind('!'))));
  }
  dom::set(attrs, "style", rewritten);
  return {};
}

}  // namespace orvel::html::media
