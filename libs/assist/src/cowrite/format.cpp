/*
 * Cuts text into byte ranges that fit a character limit, puts rewritten pieces back between the
 * original gaps, compares two texts word by word without their Markdown, and turns a typed list
 * into a Markdown outline. Splitting goes from coarse to fine, through paragraphs, lines,
 * sentences, words and character chunks, then joins small neighbours again. The word comparison
 * strips each line in a fixed order: leading marks, links, then inline marks, tags and escapes.
 * The outline is read into classified lines, nested with a stack of open levels and then rendered.
 * The functions share no state; ranges are byte offsets into the same text, while limits count
 * characters.
 */
#include "orvel/assist/format.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::format {
namespace {

// Malformed bytes are not white space, so they stay part of a word. The length is set whatever the
// answer, which lets the scan loops step by it right after the test.
bool space_at(std::string_view text, std::size_t i, std::size_t* length = nullptr) {
  const auto c = base::decode_utf8_lossy(text, i);
  if (length != nullptr) *length = c.length;
  return c.well_formed && base::is_unicode_space(c.cp);
}

// Limits are compared with this count, never with the byte length of the range: "né" is three
// bytes but two characters.
std::size_t chars(std::string_view text, Range r) {
  return base::utf8_char_count(text.substr(r.start, r.end - r.start));
}

// The range without white space at both ends.
Range trimmed(std::string_view text, Range r) {
  const auto piece = text.substr(r.start, r.end - r.start);
  const auto t = base::trim_unicode_space(piece);
  // White space alone gives an empty range, which keep() drops and split_parts() takes as nothing
  // to split.
  if (t.empty()) return {r.start, r.start};
  // The trimmed view points into the piece, so the pointer difference is the number of bytes cut
  // from the front.
  const auto start = r.start + static_cast<std::size_t>(t.data() - piece.data());
  return {start, start + t.size()};
}

// The splitters for paragraphs, lines and sentences add their ranges through here, so blank
// stretches never become pieces and the white space between pieces stays outside them.
void keep(std::string_view text, Range r, std::vector<Range>& out) {
  const auto t = trimmed(text, r);
  if (t.end > t.start) out.push_back(t);
}

// Each line of the range with its line feed.
std::vector<Range> line_ranges(std::string_view text, Range r) {
  std::vector<Range> out;
  std::size_t start = r.start;
  while (start < r.end) {
    auto nl = text.find('\n', start);
    // The search runs over the whole text, so a line feed past the range has to be ignored. "a\nb"
    // gives {0,2} and {2,3}: the last line may have no line feed.
    const std::size_t end = nl == std::string_view::npos || nl >= r.end ? r.end : nl + 1;
    out.push_back({start, end});
    start = end;
  }
  return out;
}

// The order matters: refine() adds one to reach the next finer cut and stops at kChunks, so a new
// level belongs at its place between coarse and fine.
enum class Level : std::uint8_t { kParagraphs, kLines, kSentences, kWords, kChunks };

// Characters that may stand between the end mark of a sentence and the white space after it, as in
// (Stop!) or "Yes."
bool closing(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == U'»' || c == U'’' || c == U'”';
}
bool sentence_mark(char32_t c) { return c == '.' || c == '!' || c == '?' || c == U'…'; }

// Returns the pieces in text order without overlap. Only kChunks uses the limit; the other levels
// may return pieces longer than it, which refine() then cuts further.
std::vector<Range> split_at(std::string_view text, Range r, Level level, std::size_t limit) {
  std::vector<Range> out;
  switch (level) {
    case Level::kParagraphs: {
      std::size_t start = r.start;
      for (const auto& line : line_ranges(text, r)) {
        // A line of white space alone ends the paragraph. With several in a row, the stretch from
        // start is blank and keep() drops it.
        if (base::trim_unicode_space(text.substr(line.start, line.end - line.start)).empty()) {
          keep(text, {start, line.end}, out);
          start = line.end;
        }
      }
      keep(text, {start, r.end}, out);
      break;
    }
    case Level::kLines:
      for (const auto& line : line_ranges(text, r)) keep(text, line, out);
      break;
    case Level::kSentences: {
      std::size_t start = r.start;
      std::vector<char32_t> before;  // the characters read so far, for the look back
      for (std::size_t i = r.start; i < r.end;) {
        const auto c = base::decode_utf8_lossy(text, i);
        if (c.well_formed && base::is_unicode_space(c.cp)) {
          // Steps back over closing marks to find the sentence mark. In "Go.) Now" the space finds
          // four characters before it; k falls from 4 to 3 and before[2] is the full stop, so the
          // text is cut there. "3.5" has no white space after the point and stays whole.
          std::size_t k = before.size();
          while (k > 0 && closing(before[k - 1])) --k;
          if (k > 0 && sentence_mark(before[k - 1])) {
            keep(text, {start, i}, out);
            // The next sentence starts at the white space itself; keep() trims it later.
            start = i;
          }
        }
        before.push_back(c.cp);
        i += c.length;
      }
      keep(text, {start, r.end}, out);
      break;
    }
    case Level::kWords: {
      std::size_t i = r.start;
      while (i < r.end) {
        std::size_t len = 0;
        while (i < r.end && space_at(text, i, &len)) i += len;
        const auto start = i;
        while (i < r.end && !space_at(text, i, &len)) i += len;
        if (i > start) out.push_back({start, i});
      }
      break;
    }
    // Last resort for a word longer than the limit: ten characters with a limit of 4 become 4, 4
    // and 2. The limit must be at least 1, or the position would never advance; split_parts() sees
    // to that.
    case Level::kChunks: {
      std::size_t i = r.start;
      while (i < r.end) {
        const auto start = i;
        for (std::size_t n = 0; n < limit && i < r.end; ++n) {
          i += base::decode_utf8_lossy(text, i).length;
        }
        out.push_back({start, i});
      }
      break;
    }
  }
  return out;
}

// Expects a range already cut at the given level. One that fits is added as it is; a longer one is
// cut at the next level, and its pieces go through the same test until they fit.
void refine(std::string_view text, Range r, Level level, std::size_t limit,
            std::vector<Range>& out) {
  if (chars(text, r) <= limit) {
    out.push_back(r);
    return;
  }
  const auto next = static_cast<Level>(static_cast<std::uint8_t>(level) + 1);
  if (next == Level::kChunks) {
    // Chunks are within the limit by construction, so they need no further test. There is also no
    // level after kChunks to go on to.
    for (const auto& piece : split_at(text, r, next, limit)) out.push_back(piece);
    return;
  }
  for (const auto& piece : split_at(text, r, next, limit)) refine(text, piece, next, limit, out);
}

// Takes a whole word: a bullet alone, or one to nine digits with a single "." or ")". "12." and
// "3)" pass; "12" and "1.a" do not. This is wider than classify(), which allows three digits and
// does not take "·".
bool list_marker(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kMarks = {"*", "+", "-", "·",
                                                             "•", "–", "◦", "▪"};
  if (std::find(kMarks.begin(), kMarks.end(), word) != kMarks.end()) return true;
  std::size_t digits = 0;
  while (digits < word.size() && base::ascii_is_digit(word[digits])) ++digits;
  return digits >= 1 && digits <= 9 && word.size() == digits + 1 &&
         (word.back() == '.' || word.back() == ')');
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A line feed at the end of the text adds no empty last line: "a\n" gives only "a". Empty lines
  // in between are kept.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    // A carriage return is dropped only as part of a "\r\n" pair; at the end of a text without a
    // line feed it remains.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Returns a view into s, so a caller can compare data pointers to see whether the word stands at
// the very start. It is empty if s holds only white space.
std::string_view first_run(std::string_view s) {
  std::size_t i = 0;
  std::size_t len = 0;
  while (i < s.size() && space_at(s, i, &len)) i += len;
  const auto start = i;
  while (i < s.size() && !space_at(s, i, &len)) i += len;
  return s.substr(start, i - start);
}

// The line's rest with links reduced to their text (and a destination that differs).
std::string unlink(std::string_view rest) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto k = rest.find("](", pos);
    if (k == std::string_view::npos) {
      out.append(rest.substr(pos));
      return out;
    }
    // The nearest "[" before "](" opens the link, so in "[x] see [a](b)" the earlier bracket pair
    // stays as ordinary text.
    const auto open = rest.substr(pos, k - pos).rfind('[');
    std::optional<std::string_view> link_text;
    if (open != std::string_view::npos) {
      out.append(rest.substr(pos, open));
      link_text = rest.substr(pos + open + 1, k - pos - open - 1);
      out.append(*link_text);
    } else {
      out.append(rest.substr(pos, k - pos));
    }
    auto close = rest.find(')', k + 2);
    const auto dest_end = close == std::string_view::npos ? rest.size() : close;
    // Only the first word counts as the destination, which leaves out a title: (b "t") gives b.
    auto dest = first_run(rest.substr(k + 2, dest_end - k - 2));
    while (!dest.empty() && dest.front() == '<') dest.remove_prefix(1);
    while (!dest.empty() && dest.back() == '>') dest.remove_suffix(1);
    // A destination equal to the link text would only repeat the words. "[a](b)" becomes "a b",
    // while "[a](a)" becomes "a".
    if (link_text && !dest.empty() && dest != base::trim_unicode_space(*link_text)) {
      out += ' ';
      out.append(dest);
    }
    if (close == std::string_view::npos) return out;
    pos = close + 1;
  }
}

// Compares exactly, so the word must already be lower case and free of slashes, as names_tag()
// prepares it.
bool tag_word(std::string_view w) {
  static constexpr std::array<std::string_view, 22> kTags = {
      "p",  "b",  "i",  "u",  "br", "em",  "ul",  "ol",   "li",   "h1",     "h2",
      "h3", "h4", "h5", "h6", "hr", "div", "pre", "span", "code", "strong", "blockquote"};
  return std::find(kTags.begin(), kTags.end(), w) != kTags.end();
}

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Takes one whole character. Emphasis marks vanish and typographic quotes become plain ones, so
// two texts that differ only in these give the same words.
void plain_char(std::string& out, std::string_view piece) {
  if (piece == "*" || piece == "_" || piece == "`" || piece == "~") return;
  if (piece == "‘" || piece == "’" || piece == "‚" || piece == "′") {
    out += '\'';
  } else if (piece == "“" || piece == "”" || piece == "„" || piece == "″" || piece == "«" ||
             piece == "»") {
    out += '"';
  } else {
    out.append(piece);
  }
}

// The next position at or after `from` where `found` holds, remembered between calls: the
// "<" of a line are looked at left to right, so each search goes on where the last one
// stopped and a line full of "<" is read once, not once per "<".
class NextAt {
 public:
  template <class Found>
  std::size_t at(std::string_view s, std::size_t from, Found found) {
    // A found position stays valid until from moves past it. Not found is s.size(), which answers
    // the later calls at once. This holds only if one object is used with the same text, the same
    // test and a from that never goes back.
    if (known_ && pos_ >= from) return pos_;
    std::size_t i = std::max(from, known_ ? scanned_ : from);
    while (i < s.size() && !found(s, i)) i += base::decode_utf8_lossy(s, i).length;
    known_ = true;
    pos_ = i;
    scanned_ = i;
    return pos_;
  }

 private:
  bool known_ = false;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;
};

// Whether the text between "<" and ">" names one of the layout tags: slashes at both ends
// removed, trimmed, its first word lower-cased. Tag names are short, so only the first
// eleven bytes of the word are looked at.
bool names_tag(std::string_view inner) {
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  inner = base::trim_unicode_space_start(inner);
  std::size_t end = 0;
  std::size_t len = 0;
  while (end < inner.size() && end <= 10 && !space_at(inner, end, &len)) end += len;
  if (end > 10) return false;
  return tag_word(base::ascii_lower(inner.substr(0, end)));
}

// Turns a line into the plain text that is compared: layout tags become spaces, bracketed links
// lose their brackets, escapes are resolved and inline marks dropped. The four finders depend on i
// only moving forward.
std::string line_text(std::string_view s) {
  std::string out;
  NextAt close;   // the next ">"
  NextAt space;   // the next white space
  NextAt at;      // the next "@"
  NextAt scheme;  // the next "://"
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      const auto g =
          close.at(s, i + 1, [](std::string_view t, std::size_t k) { return t[k] == '>'; });
      if (g < s.size()) {
        const auto inner = s.substr(i + 1, g - i - 1);
        if (names_tag(inner)) {
          // The space keeps the neighbours apart: "a<br>b" gives two words, not "ab".
          out += ' ';
          i = g + 1;
          continue;
        }
        const bool spaced = space.at(s, i + 1, [](std::string_view t, std::size_t k) {
          return space_at(t, k);
        }) < g;
        const bool mail =
            at.at(s, i + 1, [](std::string_view t, std::size_t k) { return t[k] == '@'; }) < g;
        // The three bytes of "://" must all lie before the ">". If there is none, the position is
        // s.size() and the test fails.
        const bool link = scheme.at(s, i + 1, [](std::string_view t, std::size_t k) {
          return t.substr(k).starts_with("://");
        }) + 3 <= g;
        if (!spaced && (link || mail)) {
          // The address is copied as it stands, without plain_char(), so underscores in it
          // survive.
          out.append(inner);
          i = g + 1;
          continue;
        }
      }
      // Neither tag nor link: the "<" is an ordinary character. Only this one byte is passed, so
      // that what follows is still read for escapes and marks.
      out += '<';
      ++i;
      continue;
    }
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) break;
      if (ascii_punct(s[i + 1])) {
        // An escaped mark takes the same path as a bare one, so "\*" and "*" both vanish from the
        // comparison.
        plain_char(out, s.substr(i + 1, 1));
        i += 2;
        continue;
      }
      out += '\\';
      ++i;
      continue;
    }
    const auto len = base::decode_utf8_lossy(s, i).length;
    plain_char(out, s.substr(i, len));
    i += len;
  }
  return out;
}

// ---- outline ----

enum class Kind : std::uint8_t { kBullet, kNumber, kPlain };

// classify() leaves text empty for a plain line, and outline_markdown() fills it in. For a list
// entry, text holds what follows the marker.
struct Line {
  std::size_t indent = 0;
  Kind kind = Kind::kPlain;
  std::uint32_t number = 0;
  std::string text;
};

// The first of lines is the entry's own text and the others are its continuation lines. There must
// be at least one, since render() reads the front without a check.
struct Item {
  std::vector<std::string> lines;
  std::vector<Item> children;
  std::uint32_t number = 0;
  Kind kind = Kind::kBullet;
};

// Expects tabs already expanded, as only ASCII spaces count for the indent and end the marker. "
// 2) Milk" gives indent 2, number 2 and text "Milk". Early returns leave the kind at kPlain.
Line classify(const std::string& line) {
  Line out;
  while (out.indent < line.size() && line[out.indent] == ' ') ++out.indent;
  const auto blank = line.find(' ', out.indent);
  if (blank == std::string::npos) return out;
  const auto marker = std::string_view(line).substr(out.indent, blank - out.indent);
  auto text = base::trim_unicode_space_start(std::string_view(line).substr(blank + 1));
  if (text.empty()) return out;
  static constexpr std::array<std::string_view, 7> kBullets = {"*", "+", "-", "•", "–", "◦", "▪"};
  if (std::find(kBullets.begin(), kBullets.end(), marker) != kBullets.end()) {
    out.kind = Kind::kBullet;
  } else {
    std::size_t digits = 0;
    while (digits < marker.size() && base::ascii_is_digit(marker[digits])) ++digits;
    // At most three digits, so a line starting with "2024." stays plain text and the conversion
    // below cannot overflow.
    if (digits < 1 || digits > 3 || marker.size() != digits + 1 ||
        (marker.back() != '.' && marker.back() != ')')) {
      return out;
    }
    out.kind = Kind::kNumber;
    out.number = static_cast<std::uint32_t>(std::stoul(std::string(marker.substr(0, digits))));
  }
  out.text = std::string(text);
  return out;
}

// Makes the text show literally in Markdown: "a_b" becomes "a\_b". A pair that is already escaped
// is copied whole, so it does not gain a second backslash.
std::string escape(std::string_view s) {
  std::string out;
  auto special = [](char c) {
    return c == '[' || c == ']' || c == '_' || c == '`' || c == '~' || c == '*';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && (special(s[i + 1]) || s[i + 1] == '\\')) {
        out += c;
        out += s[++i];
      } else {
        out += "\\\\";
      }
    } else if (special(c)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

void render(const std::vector<Item>& items, std::size_t indent, std::string& out) {
  std::optional<Kind> run;
  std::uint32_t number = 0;
  for (const auto& item : items) {
    std::string marker;
    if (item.kind == Kind::kNumber) {
      // The first entry of a numbered run keeps its number and the others count on from it: 3, 5,
      // 5 is written as 3, 4, 5. A bullet at the same level ends the run; children do not, as each
      // call has its own counter.
      number = run == Kind::kNumber ? number + 1 : item.number;
      marker = std::to_string(number) + ". ";
    } else {
      marker = "- ";
    }
    run = item.kind;
    out += std::string(indent, ' ') + marker + escape(item.lines.front()) + "\n";
    // Continuation lines and children align with the text after the marker, which is how Markdown
    // nests them: two columns further in for "- ", four for "10. ".
    const auto inner = indent + marker.size();
    for (std::size_t i = 1; i < item.lines.size(); ++i) {
      out += std::string(inner, ' ') + escape(item.lines[i]) + "\n";
    }
    render(item.children, inner, out);
  }
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on after the inserted text, so a replacement that contains the searched string is not
    // replaced again. The searched string must not be empty, or the loop would not end.
    pos += to.size();
  }
  return s;
}

}  // namespace

// Returns trimmed parts in text order, each within the limit, with a limit of 0 taken as 1. What
// lies between two parts is white space, or nothing where a long word was cut, and stitch() relies
// on these gaps.
std::vector<Range> split_parts(std::string_view text, std::size_t limit) {
  const auto span = trimmed(text, {0, text.size()});
  if (span.end == span.start) return {};
  const std::size_t l = std::max<std::size_t>(limit, 1);
  if (chars(text, span) <= l) return {span};
  std::vector<Range> pieces;
  for (const auto& p : split_at(text, span, Level::kParagraphs, l)) {
    // The paragraphs are cut before refine() runs, because it starts with the level after the one
    // it is given.
    refine(text, p, Level::kParagraphs, l, pieces);
  }
  std::vector<Range> parts;
  Range current = pieces.front();
  std::size_t count = chars(text, current);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Counts the gap as well as the next piece, since both would become part of the range. With a
    // limit of 10, "One. Two." takes 4 + 5 = 9 and is joined; a further " Six." would make 14, so
    // it starts a new part.
    const auto added = chars(text, {current.end, pieces[i].end});
    if (count + added <= l) {
      count += added;
      current.end = pieces[i].end;
    } else {
      parts.push_back(current);
      current = pieces[i];
      count = chars(text, current);
    }
  }
  parts.push_back(current);
  return parts;
}

// Gives the words a reader would see, with the last one of each line marked. Lines that open or
// close a code fence give no words, but the lines between them do.
std::vector<Token> format_tokens(std::string_view text) {
  std::vector<Token> out;
  for (auto line : text_lines(text)) {
    // Only the line's start is trimmed: a backslash before trailing white space is a word of
    // its own, and only one that ends the line reads as a line break.
    auto rest = base::trim_unicode_space_start(line);
    if (rest.starts_with("```") || rest.starts_with("~~~")) continue;
    // Marks can be nested, so stripping repeats until a pass removes nothing. "> - # Hi" loses ">
    // -" in the first pass and " # " in the second, which leaves "Hi".
    for (bool changed = true; changed;) {
      const auto before = rest.size();
      while (!rest.empty()) {
        std::size_t len = 0;
        if (space_at(rest, 0, &len)) {
          rest.remove_prefix(len);
        } else if (rest.front() == '#' || rest.front() == '>') {
          rest.remove_prefix(1);
        } else {
          break;
        }
      }
      const auto word = first_run(rest);
      if (!word.empty() && word.data() == rest.data() && list_marker(word)) {
        rest.remove_prefix(word.size());
      }
      changed = rest.size() != before;
    }
    const auto plain = line_text(unlink(rest));
    const auto first = out.size();
    std::size_t i = 0;
    std::size_t len = 0;
    while (i < plain.size()) {
      while (i < plain.size() && space_at(plain, i, &len)) i += len;
      const auto start = i;
      while (i < plain.size() && !space_at(plain, i, &len)) i += len;
      if (i > start) out.push_back({plain.substr(start, i - start), false});
    }
    // Guards against lines without words, where back() would be a word of an earlier line or would
    // not exist.
    if (out.size() > first) out.back().last_of_line = true;
  }
  return out;
}

// The two arguments are not interchangeable: changed may lack a mark that text has, but not the
// other way round. Case and word order must match.
bool same_words(std::string_view text, std::string_view changed) {
  const auto a = format_tokens(text);
  const auto b = format_tokens(changed);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].word == b[i].word) continue;
    const auto& w = a[i].word;
    // Setting running text as a list may drop the mark at a line's end: "milk, eggs" matches "-
    // milk\n- eggs", as "milk" is the last word of its line and only the comma is gone.
    if (b[i].last_of_line && w.size() == b[i].word.size() + 1 && w.starts_with(b[i].word) &&
        (w.back() == ':' || w.back() == ';' || w.back() == ',')) {
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::string> outline_markdown(std::string_view text) {
  // The pair has to go before the single carriage return. Otherwise "\r\n" would become two line
  // feeds, and the blank line between them would make a following plain line end the outline.
  auto s = replace_all(std::string(text), "\r\n", "\n");
  s = replace_all(std::move(s), "\r", "\n");
  s = replace_all(std::move(s), "\u2028", "\n");
  s = replace_all(std::move(s), "\u00A0", " ");
  s = replace_all(std::move(s), "\u202F", " ");
  std::vector<Line> lines;
  bool after_blank = false;
  std::size_t items = 0;
  std::size_t plain = 0;
  for (auto raw : text_lines(s)) {
    auto expanded = replace_all(std::string(raw), "\t", "    ");
    expanded = std::string(base::trim_unicode_space_end(expanded));
    if (base::trim_unicode_space(expanded).empty()) {
      after_blank = true;
      continue;
    }
    auto line = classify(expanded);
    // A plain line directly below an entry continues it. After a blank line it is a paragraph of
    // its own, so the text as a whole is not a list.
    if (after_blank && !lines.empty() && line.kind == Kind::kPlain) return std::nullopt;
    after_blank = false;
    if (line.kind == Kind::kPlain) {
      line.text = std::string(base::trim_unicode_space(expanded));
      ++plain;
    } else {
      ++items;
    }
    lines.push_back(std::move(line));
  }
  // Needs an entry first, at least two entries, and no more plain lines than entries. The first
  // condition also ensures that a plain line below finds an open entry to join.
  if (lines.empty() || lines.front().kind == Kind::kPlain || items < 2 || items < plain) {
    return std::nullopt;
  }
  struct Open {
    std::size_t indent = 0;
    std::vector<Item> items;
  };
  // The open levels from outer to inner, with strictly growing indents and at least one entry
  // each.
  std::vector<Open> stack;
  // Moves the innermost level under the last entry of the level around it, so at least two levels
  // must be open.
  auto close_top = [&] {
    auto top = std::move(stack.back());
    stack.pop_back();
    auto& parent = stack.back().items.back().children;
    for (auto& item : top.items) parent.push_back(std::move(item));
  };
  for (auto& line : lines) {
    if (line.kind == Kind::kPlain) {
      stack.back().items.back().lines.push_back(std::move(line.text));
      continue;
    }
    Item item;
    item.lines.push_back(std::move(line.text));
    item.number = line.number;
    item.kind = line.kind;
    while (stack.size() > 1 && line.indent < stack.back().indent) close_top();
    if (stack.empty() || line.indent > stack.back().indent) {
      stack.push_back({line.indent, {}});
      stack.back().items.push_back(std::move(item));
    } else {
      stack.back().items.push_back(std::move(item));
    }
  }
  while (stack.size() > 1) close_top();
  std::string out;
  render(stack.front().items, 0, out);
  return std::string(base::trim_unicode_space_end(out));
}

// Expects the ranges from split_parts() for this same text, in order. Text before the first part
// and after the last is not copied, and surplus entries in the longer list are ignored.
std::string stitch(std::string_view text, const std::vector<Range>& parts,
                   const std::vector<std::string>& texts) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto n = std::min(parts.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // White space at the end of a new text would add to the original gap that follows, so it is
    // trimmed.
    out.append(base::trim_unicode_space_end(texts[i]));
    if (i + 1 < n) out.append(text.substr(parts[i].end, parts[i + 1].start - parts[i].end));
  }
  return out;
}

// Joins whole words with single spaces while they fit. The ellipsis is not counted: with a limit
// of 7, "one two three" gives "one two…", eight characters.
std::string excerpt(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  std::size_t len = 0;
  bool first = true;
  bool stopped = false;
  while (i < text.size()) {
    while (i < text.size() && space_at(text, i, &len)) i += len;
    const auto start = i;
    while (i < text.size() && !space_at(text, i, &len)) i += len;
    // Only trailing white space was left, so nothing has been cut off and no ellipsis is due.
    if (i == start) break;
    const auto word = text.substr(start, i - start);
    const auto n = base::utf8_char_count(word);
    if (!first) {
      if (count + 1 + n > limit) {
        stopped = true;
        break;
      }
      out += ' ';
      ++count;
    }
    out.append(word);
    count += n;
    first = false;
  }
  // A first word longer than the limit is cut to it, whether or not words follow.
  if (count > limit) {
    // The limit counts characters but resize() takes bytes, so it is converted first; this also
    // keeps a multi-byte character whole.
    out.resize(base::utf8_prefix_length(out, limit));
    return out + "…";
  }
  if (stopped) out += "…";
  return out;
}

}  // namespace orvel::assist::format
