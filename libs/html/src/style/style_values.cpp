// Whether the value of a kept style property reads as CSS: the web view drops a declaration
// whose value does not, so keeping it would let a later reader judge a style nobody sees.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/html/css.h"
#include "style/style_properties.h"

namespace orvel::html::outgoing {
namespace {

using css::TokenKind;
using css::TokenList;

// The comparison is exact and the tables are lower case, so a caller has to lower-case a word
// before asking.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Accepted for every property, but only as the whole value: "inherit" passes, while "inherit
// solid" goes on to the property's own test and fails there for border-style.
constexpr std::array<std::string_view, 5> kGlobal = {"inherit", "initial", "unset", "revert",
                                                     "revert-layer"};

// Displays that stand alone as one word. Compounds such as "inline-block" are listed here and not
// among the combinable parts, so "inline-block flex" is refused.
constexpr std::array<std::string_view, 32> kDisplay = {"none",
                                                       "block",
                                                       "inline",
                                                       "inline-block",
                                                       "flex",
                                                       "inline-flex",
                                                       "grid",
                                                       "inline-grid",
                                                       "table",
                                                       "inline-table",
                                                       "table-row",
                                                       "table-cell",
                                                       "table-row-group",
                                                       "table-header-group",
                                                       "table-footer-group",
                                                       "table-column",
                                                       "table-column-group",
                                                       "table-caption",
                                                       "list-item",
                                                       "contents",
                                                       "flow-root",
                                                       "flow",
                                                       "run-in",
                                                       "ruby",
                                                       "ruby-base",
                                                       "ruby-text",
                                                       "ruby-base-container",
                                                       "ruby-text-container",
                                                       "-webkit-box",
                                                       "-webkit-inline-box",
                                                       "-webkit-flex",
                                                       "-webkit-inline-flex"};
// The words that combine into a display of two or three keywords ("inline flow-root").
constexpr std::array<std::string_view, 10> kDisplayParts = {
    "block", "inline", "run-in", "flow", "flow-root", "table", "flex", "grid", "ruby", "list-item"};

// Shared by border-style, which may name several sides at once, and by the one-side properties
// such as border-left-style.
constexpr std::array<std::string_view, 10> kBorderStyles = {
    "none", "hidden", "dotted", "dashed", "solid", "double", "groove", "ridge", "inset", "outset"};

// One row of the keyword table. A value passes when each item has no more than `max_words` words
// and each word is in `words`; the order of the words is not looked at.
struct KeywordProperty {
  std::string_view name;
  // With 2, as for overflow, "hidden auto" passes and a third word fails.
  std::size_t max_words;  // words per comma-separated item
  // When false, a comma counts as a token that is not a word, and the whole value is refused.
  bool list;              // items may be separated by commas
  // An initializer_list only points at its elements. The rows are initialised in place at
  // namespace scope, so their words live as long as the table; a row built from a temporary list
  // would not keep them.
  std::initializer_list<std::string_view> words;
};

// Properties whose every value is a keyword; display and the border styles are read apart.
const std::array<KeywordProperty, 19> kKeywordProperties = {{
    {"visibility", 1, false, {"visible", "hidden", "collapse"}},
    {"overflow", 2, false, {"visible", "hidden", "clip", "scroll", "auto", "overlay"}},
    {"float", 1, false, {"left", "right", "none", "inline-start", "inline-end"}},
    {"clear", 1, false, {"none", "left", "right", "both", "inline-start", "inline-end"}},
    {"box-sizing", 1, false, {"content-box", "border-box"}},
    {"table-layout", 1, false, {"auto", "fixed"}},
    {"border-collapse", 1, false, {"collapse", "separate"}},
    {"text-align",
     1,
     false,
     {"left", "right", "center", "justify", "start", "end", "match-parent", "justify-all",
      "-webkit-center", "-webkit-left", "-webkit-right", "-moz-center"}},
    {"text-transform",
     2,
     false,
     {"none", "capitalize", "uppercase", "lowercase", "full-width", "full-size-kana"}},
    {"white-space",
     2,
     false,
     {"normal", "pre", "nowrap", "pre-wrap", "pre-line", "break-spaces", "collapse", "preserve",
      "preserve-breaks", "preserve-spaces", "wrap"}},
    {"word-break", 1, false, {"normal", "break-all", "keep-all", "break-word", "auto-phrase"}},
    {"word-wrap", 1, false, {"normal", "break-word", "anywhere"}},
    {"overflow-wrap", 1, false, {"normal", "break-word", "anywhere"}},
    {"direction", 1, false, {"ltr", "rtl"}},
    {"font-style", 1, false, {"normal", "italic", "oblique"}},
    {"background-repeat",
     2,
     true,
     {"repeat", "repeat-x", "repeat-y", "no-repeat", "space", "round"}},
    {"mso-line-height-rule", 1, false, {"exactly", "at-least"}},
    {"mso-hide", 1, false, {"all", "none"}},
    {"font-weight", 1, false, {"normal", "bold", "bolder", "lighter"}},
}};

// Looked up with the unit lower-cased, hence "q" here for the unit usually written "Q". A new unit
// must be added in lower case or it will never match.
constexpr std::array<std::string_view, 43> kUnits = {
    "px",  "em",  "rem", "ex",   "rex",  "ch",  "rch", "cap", "ic",   "ric",  "lh",
    "rlh", "pt",  "pc",  "in",   "cm",   "mm",  "q",   "vw",  "vh",   "vmin", "vmax",
    "vb",  "vi",  "svw", "svh",  "lvw",  "lvh", "dvw", "dvh", "cqw",  "cqh",  "cqi",
    "cqb", "deg", "rad", "grad", "turn", "s",   "ms",  "dpi", "dppx", "fr"};

// Tokens that separate words without being part of the value. The keyword split passes over them,
// and value_reads trims them from both ends.
bool skippable(const css::Token& token) {
  return token.kind == TokenKind::kWhitespace || token.kind == TokenKind::kComment;
}

// The words of a keyword value: its top-level tokens apart from white space, comments and
// (when `commas`) the commas between items. Nothing when any is not an identifier.
std::optional<std::vector<std::vector<std::string>>> keyword_items(const TokenList& list,
                                                                   std::size_t begin,
                                                                   std::size_t end, bool commas) {
  // One item is open from the start and no item may stay empty, so a result that exists has at
  // least one item with at least one word. Callers rely on this when they take front() without a
  // check.
  std::vector<std::vector<std::string>> items(1);
  for (std::size_t i = begin; i < end; ++i) {
    const css::Token& token = list.tokens[i];
    if (skippable(token)) continue;
    if (commas && token.kind == TokenKind::kComma) {
      // An empty item here means a leading or doubled comma, as in "repeat-x,,round".
      if (items.back().empty()) return std::nullopt;
      items.emplace_back();
      continue;
    }
    // Numbers, strings, functions and brackets end the split here, and so does a comma when
    // `commas` is false.
    if (token.kind != TokenKind::kIdent) return std::nullopt;
    items.back().push_back(base::ascii_lower(token.value));
  }
  // Catches both an empty value and a trailing comma, since each leaves the last item without a
  // word.
  if (items.back().empty()) return std::nullopt;
  return items;
}

// A single word is checked against the full list; two or three words must each be a combinable
// part and differ from one another. "inline flow-root" passes, "block block" does not. `words` is
// never empty here, as keyword_items refuses an empty value.
bool display_reads(const std::vector<std::string>& words) {
  if (words.size() == 1) return in(kDisplay, words[0]);
  if (words.size() > 3) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!in(kDisplayParts, words[i])) return false;
    // Counts over the whole list, so a repeat is found at its first occurrence. With three words
    // at most, the nested scan costs nothing worth saving.
    if (std::count(words.begin(), words.end(), words[i]) > 1) return false;
  }
  return true;
}

// Any value made of the pieces CSS values are made of, dimensions in known units.
bool generic_reads(const TokenList& list, std::size_t begin, std::size_t end) {
  bool any = false;
  // The step goes through block_end and not by one, so a function is passed as a whole: its
  // arguments are not judged, and only top-level tokens reach the switch.
  for (std::size_t i = begin; i < end; i = list.block_end(i)) {
    const css::Token& token = list.tokens[i];
    switch (token.kind) {
      case TokenKind::kWhitespace:
      case TokenKind::kComment:
      case TokenKind::kComma:
        // Inside the switch, `continue` goes to the loop's step and leaves `any` unset, so a value
        // of nothing but separators does not read.
        continue;
      case TokenKind::kDimension:
        // "12PX" passes after lower-casing; "12pxx" fails the whole value.
        if (!in(kUnits, base::ascii_lower(token.value))) return false;
        break;
      case TokenKind::kDelim:
        // The slash separates parts, as in a font size and line height, and like a comma it does
        // not count as content.
        if (token.value != "/") return false;
        continue;
      case TokenKind::kFunction:
        if (list.match[i] >= list.tokens.size()) return false;  // never closed
        break;
      case TokenKind::kIdent:
      case TokenKind::kNumber:
      case TokenKind::kPercentage:
      case TokenKind::kHash:
      case TokenKind::kString:
      case TokenKind::kUrl:
        break;
      default:
        // Whatever is not named above refuses the value, so a new token kind is rejected until it
        // is given a case.
        return false;
    }
    any = true;
  }
  // False for an empty range or one holding only white space, comments, commas and slashes.
  return any;
}

}  // namespace

// Tests run from the general to the particular: the trailing priority is cut off, a global keyword
// accepted, then display, the border styles and the keyword table decide for the properties they
// know. Only a property none of them claims reaches generic_reads. `property` is compared as given
// with lower-case names.
bool value_reads(std::string_view property, const TokenList& list, std::size_t begin,
                 std::size_t end) {
  // The end may be given beyond the last token; the clamp keeps the token reads below in range.
  end = std::min(end, list.tokens.size());
  // A trailing "! important" is no part of the value.
  std::size_t last = end;
  while (last > begin && skippable(list.tokens[last - 1])) --last;
  // Both "important" and a "!" before it are needed. In "red ! important" the tokens are red,
  // space, !, space, important: `last` is 5, `bang` goes from 4 to 3, token 2 is the "!", and
  // `end` becomes 2. Without the "!", `end` stays and the word is judged as part of the value.
  if (last > begin && list.tokens[last - 1].kind == TokenKind::kIdent &&
      base::ascii_iequals(list.tokens[last - 1].value, "important")) {
    std::size_t bang = last - 1;
    while (bang > begin && skippable(list.tokens[bang - 1])) --bang;
    if (bang > begin && list.tokens[bang - 1].kind == TokenKind::kDelim &&
        list.tokens[bang - 1].value == "!") {
      end = bang - 1;
    }
  }
  // Parsed once without commas and used by the next three tests. Having no result is not yet a
  // refusal, since a value such as "1px" may still read generically.
  const auto single = keyword_items(list, begin, end, false);
  if (single && single->front().size() == 1 && in(kGlobal, single->front()[0])) return true;
  if (property == "display") return single && display_reads(single->front());
  if (property == "border-style" ||
      (property.starts_with("border-") && property.ends_with("-style"))) {
    // border-style takes up to four words, one for each side; a one-side property takes one.
    if (!single || single->front().size() > (property == "border-style" ? 4u : 1u)) return false;
    const auto& words = single->front();
    return std::all_of(words.begin(), words.end(),
                       [](const std::string& w) { return in(kBorderStyles, w); });
  }
  for (const auto& keyword : kKeywordProperties) {
    if (keyword.name != property) continue;
    // The table row holds only the words of font-weight, so a number is judged here first. 400
    // passes, 0 and 1001 fail.
    if (property == "font-weight") {
      // A weight is also a number from 1 to 1000.
      std::size_t i = begin;
      while (i < end && skippable(list.tokens[i])) ++i;
      std::size_t j = end;
      while (j > i && skippable(list.tokens[j - 1])) --j;
      // A lone number is decided here for good; anything else falls through to the keyword test.
      if (j == i + 1 && list.tokens[i].kind == TokenKind::kNumber)
        return list.tokens[i].number >= 1 && list.tokens[i].number <= 1000;
    }
    // Split again because the row decides whether commas separate items. For background-repeat,
    // "repeat-x, no-repeat" gives two items of one word each.
    const auto items = keyword_items(list, begin, end, keyword.list);
    if (!items) return false;
    return std::all_of(items->begin(), items->end(), [&](const std::vector<std::string>& item) {
      return item.size() <= keyword.max_words &&
             std::all_of(item.begin(), item.end(), [&](const std::string& w) {
               return std::find(keyword.words.begin(), keyword.words.end(), w) !=
                      keyword.words.end();
             });
    });
  }
  // Properties without a keyword table are checked for the shape of their tokens alone, not for
  // whether the value suits the property.
  return generic_reads(list, begin, end);
}

}  // namespace orvel::html::outgoing
