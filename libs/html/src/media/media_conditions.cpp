// Readers of the style subset the media pass accepts: @media blocks and their rules, width
// conditions, the dark colour scheme, and simple selectors.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/css.h"
#include "orvel/html/media.h"
#include "unicode.h"

namespace orvel::html::media {
namespace {

using css::TokenKind;
using css::TokenList;

// Counted per output vector, so each @media block has its own allowance.
constexpr std::size_t kMaxRules = 800;
constexpr std::size_t kMaxPrelude = 512;
constexpr std::size_t kMaxSelector = 200;
constexpr std::size_t kMaxCompounds = 4;
constexpr std::size_t kMaxName = 64;

// Groups of these kinds are jumped over as one, so a semicolon or curly bracket inside them, as in
// an attribute selector, does not end a selector or a prelude.
bool skips_whole(TokenKind kind) {
  return kind == TokenKind::kFunction || kind == TokenKind::kOpenParen ||
         kind == TokenKind::kOpenSquare;
}

bool is_blank(TokenKind kind) {
  return kind == TokenKind::kWhitespace || kind == TokenKind::kComment;
}

// The next token index at or after i that is neither white space nor a comment.
std::size_t skip_blank(const TokenList& list, std::size_t i, std::size_t end) {
  while (i < end && is_blank(list.tokens[i].kind)) ++i;
  return i;
}

// Byte offset just past the block that opens at i (the end of the text when unclosed).
std::size_t block_text_end(const TokenList& list, std::size_t i, std::size_t text_end) {
  const std::size_t close = list.match[i];
  return close < list.tokens.size() ? list.tokens[close].start : text_end;
}

// Progress through one media query. "screen and (max-width:600px)" passes through kType, kAnd and
// kFeature. A query may end in kType or kFeature; kBad lasts until the next comma.
enum class State { kStart, kOnly, kType, kAnd, kFeature, kBad };

}  // namespace

// Collects the plain rules among tokens begin to end, end excluded. A selector is the raw text
// from the end of the previous rule to the opening bracket, so it may hold white space and
// comments. At-rules are passed over together with their blocks.
void scan_rules(const TokenList& list, std::string_view text, std::size_t begin, std::size_t end,
                std::vector<RawRule>& out) {
  // Serves as the end of an unclosed block, which then reaches to the end of the range and not of
  // the whole text.
  const std::size_t text_end = end > begin ? list.tokens[end - 1].end : text.size();
  std::size_t start = begin < list.tokens.size() ? list.tokens[begin].start : text.size();
  bool at_rule = false;
  for (std::size_t i = begin; i < end;) {
    const css::Token& token = list.tokens[i];
    if (token.kind == TokenKind::kAtKeyword) {
      at_rule = true;
    } else if (token.kind == TokenKind::kSemicolon && at_rule) {
      // A semicolon ends an at-rule without a block, such as @import, and the next selector starts
      // after it. Elsewhere it stays part of the selector text.
      start = token.end;
      at_rule = false;
    } else if (token.kind == TokenKind::kOpenCurly) {
      // An unclosed block may reach beyond the range, so the jump is held to `end`.
      const std::size_t next = std::min(list.block_end(i), end);
      if (!at_rule && out.size() < kMaxRules) {
        out.push_back(RawRule{
            std::string(text.substr(start, token.start - start)),
            std::string(text.substr(token.end, block_text_end(list, i, text_end) - token.end))});
      }
      at_rule = false;
      // Token next - 1 is the last one of the block just passed, normally its closing bracket, and
      // the next selector begins behind it.
      start = next < list.tokens.size() && next > 0 ? list.tokens[next - 1].end : text_end;
      i = next;
      continue;
    }
    i = skips_whole(token.kind) ? list.block_end(i) : i + 1;
  }
}

// Finds @media blocks at the top level and hands the tokens between their brackets to scan_rules.
// The prelude is the raw text between the keyword and the opening bracket, left for the caller to
// judge.
std::vector<MediaBlock> scan_media_blocks(std::string_view style_text) {
  const TokenList list = css::tokenize(style_text);
  std::vector<MediaBlock> blocks;
  enum class Scan { kNone, kMedia, kOther } state = Scan::kNone;
  std::size_t prelude_start = 0;
  for (std::size_t i = 0; i < list.tokens.size();) {
    const css::Token& token = list.tokens[i];
    switch (token.kind) {
      case TokenKind::kAtKeyword:
        state = base::ascii_iequals(token.value, "media") ? Scan::kMedia : Scan::kOther;
        prelude_start = token.end;
        break;
      case TokenKind::kSemicolon:
        state = Scan::kNone;
        break;
      case TokenKind::kOpenCurly:
        if (state == Scan::kMedia) {
          MediaBlock block;
          block.prelude = style_text.substr(prelude_start, token.start - prelude_start);
          scan_rules(list, style_text, i + 1, list.contents_end(i), block.rules);
          blocks.push_back(std::move(block));
        }
        state = Scan::kNone;
        // Every block is jumped over whole, so an @media nested in another block is not reported.
        i = list.block_end(i);
        continue;
      default:
        break;
    }
    i = skips_whole(token.kind) ? list.block_end(i) : i + 1;
  }
  return blocks;
}

std::string format_number(double number) {
  // Adding 0 turns -0 into 0: "0" is the shorter text for the same number, and a canonical
  // condition must not tell -0px from 0px.
  const double rounded = std::round(number * 100) / 100 + 0.0;
  const auto value = static_cast<float>(rounded);
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // Without this test, whole numbers would lose their zeros too, and "600" would become "6".
  if (text.find('.') != std::string::npos) {
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
  }
  return text;
}

// Reads the tokens between the parentheses and returns one spelling for all variants: " Max-Width
// : 600PX " gives "(max-width:600px)". Negative widths, other units and other features give
// nullopt.
std::optional<std::string> parse_width_feature(const TokenList& list, std::size_t begin,
                                               std::size_t end) {
  std::size_t i = skip_blank(list, begin, end);
  if (i >= end || list.tokens[i].kind != TokenKind::kIdent) return std::nullopt;
  const std::string name = base::ascii_lower(list.tokens[i].value);
  if (name != "max-width" && name != "min-width") return std::nullopt;
  i = skip_blank(list, i + 1, end);
  if (i >= end || list.tokens[i].kind != TokenKind::kColon) return std::nullopt;
  i = skip_blank(list, i + 1, end);
  if (i >= end) return std::nullopt;
  const css::Token& value = list.tokens[i];
  std::string unit;
  double limit = 0;
  double number = value.number;
  if (value.kind == TokenKind::kDimension) {
    unit = base::ascii_lower(value.value);
    if (unit == "px") {
      limit = 10000;
    } else if (unit == "em" || unit == "rem") {
      limit = 625;
    } else {
      return std::nullopt;
    }
  } else if (value.kind == TokenKind::kNumber && value.number == 0) {
    // Zero may be written without a unit; it is given px so that "0" and "0px" make the same
    // condition.
    unit = "px";
    limit = 10000;
  } else {
    return std::nullopt;
  }
  if (!(number >= 0 && number <= limit)) return std::nullopt;
  // Anything but blanks after the value refuses the feature, so trailing tokens are not silently
  // lost.
  if (skip_blank(list, i + 1, end) != end) return std::nullopt;
  return "(" + name + ":" + format_number(number) + unit + ")";
}

// Reduces a media query list to one canonical text that can be compared as a string. "only screen
// and (max-width:600px), print" gives "(max-width:600px)": the media type is left out once
// checked, and the query for print is dropped. Nullopt means no query was usable.
std::optional<std::string> parse_condition(std::string_view prelude) {
  if (prelude.size() > kMaxPrelude) return std::nullopt;
  const TokenList list = css::tokenize(prelude);
  std::vector<std::vector<std::string>> finished;
  std::vector<std::string> current;
  State state = State::kStart;
  const auto finish = [&](bool keep) {
    if (keep) finished.push_back(current);
    current.clear();
    state = State::kStart;
  };
  // Stepping with block_end keeps the tokens inside parentheses out of this loop;
  // parse_width_feature reads them.
  for (std::size_t i = 0; i < list.tokens.size(); i = list.block_end(i)) {
    const css::Token& token = list.tokens[i];
    if (is_blank(token.kind)) continue;
    if (token.kind == TokenKind::kComma) {
      // A query that breaks off, as after "and", is dropped alone, and the others in the list
      // still count.
      finish(state == State::kType || state == State::kFeature);
      continue;
    }
    if (state == State::kBad) continue;
    if (token.kind == TokenKind::kIdent) {
      const std::string word = base::ascii_lower(token.value);
      if (word == "only") {
        state = state == State::kStart ? State::kOnly : State::kBad;
      } else if (word == "all" || word == "screen") {
        state = state == State::kStart || state == State::kOnly ? State::kType : State::kBad;
      } else if (word == "and") {
        state = state == State::kType || state == State::kFeature ? State::kAnd : State::kBad;
      } else {
        state = State::kBad;
      }
    } else if (token.kind == TokenKind::kOpenParen &&
               (state == State::kStart || state == State::kAnd)) {
      auto feature = parse_width_feature(list, i + 1, list.contents_end(i));
      if (feature) {
        current.push_back(std::move(*feature));
        state = State::kFeature;
      } else {
        state = State::kBad;
      }
    } else {
      state = State::kBad;
    }
  }
  finish(state == State::kType || state == State::kFeature);
  if (finished.empty()) return std::nullopt;
  // A query without a feature, such as "screen", matches at any width. As the list matches when
  // one of its queries does, the whole is then "all".
  if (std::any_of(finished.begin(), finished.end(), [](const auto& q) { return q.empty(); })) {
    return "all";
  }
  std::vector<std::string> queries;
  for (const auto& features : finished) {
    std::string text;
    for (const auto& f : features) text += (text.empty() ? "" : " and ") + f;
    // Queries that differ only in their media type become equal here, and a repeat right after its
    // twin is left out.
    if (queries.empty() || queries.back() != text) queries.push_back(std::move(text));
  }
  std::string out;
  for (const auto& q : queries) out += (out.empty() ? "" : ", ") + q;
  return out;
}

// Every query in the list has to be one of the accepted forms; a single other one refuses the
// whole, unlike parse_condition, which drops just that query.
bool parse_dark_condition(std::string_view prelude) {
  if (prelude.size() > kMaxPrelude) return false;
  static constexpr std::array<std::string_view, 5> kAccepted = {
      "(prefers-color-scheme:dark)", "alland(prefers-color-scheme:dark)",
      "screenand(prefers-color-scheme:dark)", "onlyalland(prefers-color-scheme:dark)",
      "onlyscreenand(prefers-color-scheme:dark)"};
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = prelude.find(',', start);
    const std::string_view piece =
        prelude.substr(start, comma == std::string_view::npos ? prelude.npos : comma - start);
    // White space is removed before comparing, so "screen and (prefers-color-scheme: dark)" is
    // found as "screenand(prefers-color-scheme:dark)". An empty piece, as after a trailing comma,
    // matches nothing and is refused.
    std::string compact;
    for (std::size_t pos = 0; pos < piece.size();) {
      const auto d = base::decode_utf8_lossy(piece, pos);
      if (!base::is_unicode_space(d.cp)) compact.append(piece.substr(pos, d.length));
      pos += d.length;
    }
    compact = base::ascii_lower(compact);
    if (std::find(kAccepted.begin(), kAccepted.end(), compact) == kAccepted.end()) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Looks in two places for a message that says it handles dark mode itself: first in meta tags,
// then in any color-scheme declaration in the text. Both are plain text searches without parsing
// the HTML.
bool declares_dark(std::string_view html) {
  // Read in place, ignoring ASCII case: the message is long and the places to look at are few.
  const auto lowered = [&](std::size_t at, std::size_t size) {
    return base::ascii_lower(html.substr(at, size));
  };
  // The next ">" only moves forward: a long run of "<meta" without one is read once, not once
  // per tag.
  std::size_t close = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!base::ascii_istarts_with(html.substr(at), "<meta")) continue;
    if (close != std::string_view::npos && close <= at) close = html.find('>', at);
    const std::size_t size = close == std::string_view::npos ? html.size() - at : close - at;
    // An unclosed tag counts as reaching to the end of the text, so it too is passed over when
    // more than 300 bytes remain.
    if (size > 300) continue;
    const std::string tag = lowered(at, size);
    if (tag.find("color-scheme") != std::string::npos &&
        tag.find("prefers-") == std::string::npos && tag.find("dark") != std::string::npos) {
      return true;
    }
  }
  constexpr std::string_view kKey = "color-scheme";
  constexpr std::size_t kDash = 5;  // where the key's '-' sits
  // Searching for the dash visits fewer places than searching for a letter. Starting at offset 5
  // leaves room for "color" before it, so the subtraction below cannot wrap.
  for (std::size_t dash = html.find('-', kDash); dash != std::string_view::npos;
       dash = html.find('-', dash + 1)) {
    const std::size_t at = dash - kDash;
    if (!base::ascii_iequals(html.substr(at, kKey.size()), kKey)) continue;
    // "prefers-color-scheme" asks for the reader's setting and declares nothing about the message.
    if (at >= 8 && base::ascii_iequals(html.substr(at - 8, 8), "prefers-")) continue;
    // Skips spaces and the letter s, so the plural "color-schemes" is accepted too.
    std::size_t p = at + kKey.size();
    while (p < html.size() && (html[p] == ' ' || base::ascii_lower(html[p]) == 's')) ++p;
    if (p >= html.size() || html[p] != ':') continue;
    // Only a value of at most 40 bytes counts: the search for its end looks no further.
    constexpr std::size_t kMaxValue = 40;
    // The window is one byte wider than the limit: a 40-byte value still shows its end mark, while
    // a longer one comes out as 41 and is refused.
    const std::string_view value = html.substr(p + 1, kMaxValue + 1);
    const std::size_t size = std::min(value.find_first_of("\";>}"), value.size());
    if (size <= kMaxValue && lowered(p + 1, size).find("dark") != std::string::npos) return true;
  }
  return false;
}

namespace {

// One compound token; adds to the counts, false when it is outside the subset.
bool read_compound(std::string_view token, Specificity& spec) {
  // The part before the first dot or hash is the element type: "td.a#b" adds one type, one class
  // and one id. An empty type or "*" adds nothing.
  const std::size_t parts = token.find_first_of(".#");
  const std::string_view type = token.substr(0, parts);
  if (!type.empty() && type != "*") {
    if (!base::ascii_is_alpha(type[0])) return false;
    if (!std::all_of(type.begin(), type.end(), base::ascii_is_alnum)) return false;
    ++spec.types;
  }
  std::size_t i = parts == std::string_view::npos ? token.size() : parts;
  while (i < token.size()) {
    const char kind = token[i++];
    const std::size_t start = i;
    while (i < token.size() &&
           (base::ascii_is_alnum(token[i]) || token[i] == '-' || token[i] == '_'))
      ++i;
    const std::string_view name = token.substr(start, i - start);
    // A stray dot or hash leaves an empty name, which is refused here.
    if (name.empty() || name.size() > kMaxName || base::ascii_is_digit(name[0]) ||
        name.starts_with("--"))
      return false;
    // Rules out pseudo-classes and attribute tests: in ".x:hover" the name ends at the colon.
    if (i < token.size() && token[i] != '.' && token[i] != '#') return false;
    (kind == '#' ? spec.ids : spec.classes) += 1;
  }
  return true;
}

}  // namespace

// Returns the selector in even spacing with its specificity: "table>td.a" gives "table > td.a"
// with two types and one class. The spelling of names is kept, and one unsupported part refuses
// the whole selector.
std::optional<std::pair<std::string, Specificity>> parse_selector(std::string_view selector) {
  const std::string_view trimmed = base::trim_unicode_space(selector);
  if (trimmed.empty() || trimmed.size() > kMaxSelector) return std::nullopt;
  std::string spaced;
  // Blanks around ">" make it a word of its own when the text is split, however it was written.
  for (const char c : trimmed) {
    if (c == '>') {
      spaced += " > ";
    } else {
      spaced += c;
    }
  }
  const auto words = base::ascii_split_space(spaced);
  std::vector<std::string> tokens(words.begin(), words.end());
  if (tokens.empty()) return std::nullopt;
  const std::string first = base::ascii_lower(tokens[0]);
  // A leading body is rewritten as html, so "body .x" becomes "html .x" and still counts as one
  // type. Alone, either word is refused.
  if (first == "html" || first == "body") {
    if (tokens.size() == 1) return std::nullopt;
    tokens[0] = "html";
  }
  Specificity spec;
  std::size_t compounds = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == ">") {
      // A ">" needs a compound on both sides, so it may not come first, last or twice in a row.
      if (i == 0 || i + 1 == tokens.size() || tokens[i + 1] == ">") return std::nullopt;
      continue;
    }
    if (!read_compound(tokens[i], spec)) return std::nullopt;
    ++compounds;
  }
  // The ">" signs are not counted: "a > b > c > d" has four compounds and is accepted.
  if (compounds < 1 || compounds > kMaxCompounds) return std::nullopt;
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return std::pair{out, spec};
}

}  // namespace orvel::html::media
