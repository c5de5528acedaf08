// The grounding index of a mail. Words are compared in a normalised form, so a place the
// mail spells with accents (Málaga) is borne out by an answer without them and the other way
// round; each word also counts in pieces (ConfRoom12B holds conf, room, 12 and b).
#include <algorithm>
#include <array>

#include "mail_event_text.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/core/mail_event.h"
#include "text_scan.h"

namespace orvel::core::mail_event {
namespace {

// An inclusive range of code points that share one base letter; a single letter has `first` equal
// to `last`. Each code point maps to exactly one other, so folding never changes the number of
// characters.
struct Fold {
  char32_t first;
  char32_t last;
  char32_t to;
};

// Accented letters and their base letters (after lower-casing); ranges are inclusive.
constexpr std::array<Fold, 48> kFolds = {{
    {0xE0, 0xE5, U'a'},   {0x101, 0x101, U'a'}, {0x103, 0x103, U'a'}, {0x105, 0x105, U'a'},
    {0xE7, 0xE7, U'c'},   {0x107, 0x107, U'c'}, {0x10D, 0x10D, U'c'}, {0x10F, 0x10F, U'd'},
    {0x111, 0x111, U'd'}, {0xE8, 0xEB, U'e'},   {0x113, 0x113, U'e'}, {0x117, 0x117, U'e'},
    {0x119, 0x119, U'e'}, {0x11B, 0x11B, U'e'}, {0xEC, 0xEF, U'i'},   {0x12B, 0x12B, U'i'},
    {0x12F, 0x12F, U'i'}, {0x131, 0x131, U'i'}, {0x13A, 0x13A, U'l'}, {0x13E, 0x13E, U'l'},
    {0x142, 0x142, U'l'}, {0xF1, 0xF1, U'n'},   {0x144, 0x144, U'n'}, {0x148, 0x148, U'n'},
    {0xF2, 0xF6, U'o'},   {0xF8, 0xF8, U'o'},   {0x14D, 0x14D, U'o'}, {0x151, 0x151, U'o'},
    {0x155, 0x155, U'r'}, {0x159, 0x159, U'r'}, {0x15B, 0x15B, U's'}, {0x15F, 0x15F, U's'},
    {0x161, 0x161, U's'}, {0x219, 0x219, U's'}, {0x163, 0x163, U't'}, {0x165, 0x165, U't'},
    {0x21B, 0x21B, U't'}, {0xF9, 0xFC, U'u'},   {0x16B, 0x16B, U'u'}, {0x16F, 0x16F, U'u'},
    {0x171, 0x171, U'u'}, {0x173, 0x173, U'u'}, {0xFD, 0xFD, U'y'},   {0xFF, 0xFF, U'y'},
    {0x17A, 0x17A, U'z'}, {0x17C, 0x17C, U'z'}, {0x17E, 0x17E, U'z'}, {0x451, 0x451, 0x435},
}};

// Entries are in the form that normalise produces, so "españa" must stand here as "espana". Names
// of several words are listed word by word, so "united" counts even without "kingdom".
constexpr std::array<std::string_view, 80> kCountryWords = {
    "spain",       "espana",    "spanien",    "espagne",        "spagna",
    "испания",     "portugal",  "португалия", "france",         "francia",
    "frankreich",  "франция",   "germany",    "alemania",       "deutschland",
    "allemagne",   "germania",  "германия",   "italy",          "italia",
    "italien",     "italie",    "италия",     "united",         "kingdom",
    "uk",          "reino",     "unido",      "великобритания", "states",
    "usa",         "us",        "estados",    "unidos",         "сша",
    "netherlands", "nederland", "paises",     "bajos",          "нидерланды",
    "belgium",     "belgica",   "belgien",    "belgique",       "бельгия",
    "switzerland", "suiza",     "schweiz",    "suisse",         "svizzera",
    "швейцария",   "austria",   "osterreich", "австрия",        "ireland",
    "irlanda",     "ирландия",  "andorra",    "андорра",        "serbia",
    "srbija",      "сербия",    "montenegro", "черногория",     "russia",
    "rusia",       "россия",    "poland",     "polonia",        "polen",
    "польша",      "greece",    "grecia",     "греция",         "canada",
    "канада",      "mexico",    "мексика",    "argentina",      "аргентина",
};

char32_t fold(char32_t c) {
  for (const Fold& f : kFolds) {
    if (c >= f.first && c <= f.last) return f.to;
  }
  return c;
}

// The maximal alphanumeric runs of a text as written.
std::vector<std::u32string> runs(std::u32string_view chars) {
  std::vector<std::u32string> out;
  std::u32string run;
  for (char32_t c : chars) {
    // The replacement character for undecodable bytes ends a run, so broken input cannot become
    // part of a word.
    if (c != text_scan::kReplacement && text_scan::is_alphanumeric(c)) {
      run.push_back(c);
    } else if (!run.empty()) {
      out.push_back(std::move(run));
      // A moved-from string has an unspecified value; clearing it makes it certain that the next
      // run starts empty.
      run.clear();
    }
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

// Beyond the digits, these are the same separators that checked_phone accepts. The two sets need
// to agree: a separator missing here would break a number of the mail into two runs.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' ||
         c == '.' || c == '/';
}

}  // namespace

namespace text {

std::string normalise(std::string_view input) {
  // Lower-casing comes first because the fold table lists only lower-case letters: "MÁLAGA"
  // becomes "málaga", then "malaga".
  std::u32string chars = base::lossy_code_points(contract::text::lower(input));
  for (char32_t& c : chars) c = fold(c);
  return base::encode_utf8(chars);
}

std::vector<std::string> words(std::string_view input) {
  std::vector<std::string> out;
  for (const std::u32string& run : runs(base::lossy_code_points(normalise(input)))) {
    out.push_back(base::encode_utf8(run));
  }
  return out;
}

// Expects a word already normalised, as text::words returns it; "Spain" with a capital is not
// found.
bool is_country_word(std::string_view word) {
  return std::find(kCountryWords.begin(), kCountryWords.end(), word) != kCountryWords.end();
}

}  // namespace text

// Cuts where a numeric character meets a non-numeric one and where a lower-case letter meets an
// upper-case one. "ABCRoom" stays whole, since a step from upper to lower case is no cut.
std::vector<std::string> word_pieces(std::string_view word) {
  const std::u32string chars = base::lossy_code_points(word);
  std::vector<std::string> out;
  std::u32string piece;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0) {
      const char32_t p = chars[i - 1];
      const char32_t c = chars[i];
      const bool p_num = base::has_unicode_numeric_type(p);
      const bool c_num = base::has_unicode_numeric_type(c);
      if ((p_num && !c_num) || (c_num && !p_num) ||
          (base::is_unicode_lowercase(p) && base::is_unicode_uppercase(c))) {
        // The piece is never empty here, as it holds at least the character before the cut.
        out.push_back(base::encode_utf8(piece));
        piece.clear();
      }
    }
    piece.push_back(chars[i]);
  }
  if (!piece.empty()) out.push_back(base::encode_utf8(piece));
  return out;
}

// Builds two views of the mail: a set of normalised words for the grounding tests, and the raw
// text for URLs and numbers.
Source::Source(std::span<const std::string> texts) {
  for (const std::string& t : texts) {
    for (const std::u32string& run : runs(base::lossy_code_points(t))) {
      const std::string written = base::encode_utf8(run);
      // Pieces are cut from the word as written, since lower-casing first would erase the case
      // changes that mark the cuts. "ConfRoom12B" adds conf, room, 12 and b here, and confroom12b
      // below.
      for (const std::string& piece : word_pieces(written)) words_.insert(text::normalise(piece));
      words_.insert(text::normalise(written));
    }
    // Lower-casing can split a run (capital I with a dot gains a combining dot, no letter), so
    // the words of the normalised text join too: the mail then bears out its own words.
    for (std::string& w : text::words(t)) words_.insert(std::move(w));
    text_ += t;
    // The newline is not a number character, so digits at the end of one text never join those at
    // the start of the next.
    text_ += '\n';
  }
}

// Tests words one by one, regardless of their order or distance in the mail. The input's words are
// not cut into pieces: "Room 12" is borne out by "ConfRoom12B", but "Room12" is not borne out by
// "Room 12".
bool Source::grounded(std::string_view input, bool countries_allowed) const {
  const auto ws = text::words(input);
  // Without this, a text with no words would pass, because all_of is true for an empty list.
  if (ws.empty()) return false;
  return std::all_of(ws.begin(), ws.end(), [&](const std::string& w) {
    return words_.contains(w) || (countries_allowed && text::is_country_word(w));
  });
}

bool Source::grounded_name(std::string_view name) const {
  const auto ws = text::words(name);
  if (ws.empty()) return false;
  return std::all_of(ws.begin(), ws.end(), [&](const std::string& w) {
    if (words_.contains(w)) return true;
    // Only words of four characters or more may stand for a longer one: "Alex" is borne out by
    // "Alexander", while "Ann" must occur itself. Characters are counted, not bytes, so Cyrillic
    // words meet the same bound.
    if (base::utf8_char_count(w) < 4) return false;
    return std::any_of(words_.begin(), words_.end(), [&](const std::string& known) {
      return known.size() > w.size() && known.starts_with(w);
    });
  });
}

// Expects bare digits and looks for them in stretches of digits and separators. "+34 600-123-456"
// collects "34600123456", which contains "600123456"; a prefix that the mail lacks makes the
// lookup fail.
bool Source::has_number(std::string_view digits) const {
  // An empty string is found in any string, so it has to be refused first.
  if (digits.empty()) return false;
  std::string run_digits;
  // The extra step at the end closes a run that reaches the end of the text.
  for (std::size_t i = 0; i <= text_.size(); ++i) {
    if (i < text_.size() && is_number_char(text_[i])) {
      if (text_[i] >= '0' && text_[i] <= '9') run_digits.push_back(text_[i]);
      continue;
    }
    if (run_digits.find(digits) != std::string::npos) return true;
    // Starting afresh after each other character, such as a letter or comma, keeps digits on
    // either side of it from forming one number.
    run_digits.clear();
  }
  return false;
}

}  // namespace orvel::core::mail_event
