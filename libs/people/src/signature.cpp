// A person's name, title and company read out of a mail signature block, and the name
// normalisations the merge rules compare with. Counts are of characters, not bytes.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/people/enrich.h"

namespace orvel::people::enrich {
namespace {

// Compared with the whole lower-cased line after its closing marks are cut, so entries must be
// lower case and must not end in a comma, full stop or exclamation mark.
constexpr std::array<std::string_view, 16> kSignOffs = {"best",
                                                        "regards",
                                                        "best regards",
                                                        "kind regards",
                                                        "thanks",
                                                        "thank you",
                                                        "cheers",
                                                        "sincerely",
                                                        "с уважением",
                                                        "спасибо",
                                                        "всего доброго",
                                                        "srdačan pozdrav",
                                                        "pozdrav",
                                                        "viele grüße",
                                                        "mit freundlichen grüßen",
                                                        "lg"};

// A leading space marks a form that follows the company's name, a trailing space one that precedes
// it. Entries must be lower case, as the line is lowered before the search.
constexpr std::array<std::string_view, 22> kCompanyForms = {
    " inc",   " inc.", " llc",  " ltd",  " ltd.",   " gmbh", " ag", " corp",
    " corp.", " co.",  " s.a.", " b.v.", " d.o.o.", " plc",  " oy", " ab",
    " sas",   " srl",  "ооо ",  "ао ",   "зао ",    "ип "};

std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

// The words are views into the text, which must outlive them. A byte that is not valid UTF-8
// counts as part of a word, never as a space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::optional<std::size_t> begin;
  while (i < text.size()) {
    const auto ch = base::decode_utf8_lossy(text, i);
    const bool space = ch.well_formed && base::is_unicode_space(ch.cp);
    if (!space && !begin) begin = i;
    if (space && begin) {
      out.push_back(text.substr(*begin, i - *begin));
      begin.reset();
    }
    i += ch.length;
  }
  if (begin) out.push_back(text.substr(*begin));
  return out;
}

// ASCII digits only, so digits of other scripts do not count towards the limit in
// is_signature_line().
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line without separator characters at either end.
std::string_view strip_rule(std::string_view line) {
  // Repeats until a whole pass removes nothing, since taking off one mark can bare another. "-- =
  // Anna = --" becomes "= Anna =" in the first pass and "Anna" in the second.
  for (;;) {
    const auto before = line.size();
    for (std::string_view mark : {"-", "_", "=", " ", "\u2014"}) {
      while (line.starts_with(mark)) line.remove_prefix(mark.size());
      while (line.ends_with(mark)) line.remove_suffix(mark.size());
    }
    if (line.size() == before) return line;
  }
}

// The first of ",", "·" or "|" in the line, with its length.
std::optional<std::pair<std::size_t, std::size_t>> first_split(std::string_view line) {
  // The earliest mark wins, whatever its place in the list: in "CTO | Acme, Inc." the bar at 4
  // beats the comma at 10. The length is returned because "·" takes two bytes.
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::string_view mark : {",", "\u00B7", "|"}) {
    const auto at = line.find(mark);
    if (at != std::string_view::npos && (!best || at < best->first)) best = {at, mark.size()};
  }
  return best;
}

}  // namespace

// Keeps punctuation and word order, unlike norm_name().
std::string norm_line(std::string_view text) { return lower(base::collapse_unicode_space(text)); }

// Gives one key for a name however its words are ordered or punctuated: "O'Brien, Anna-Lee" and
// "Anna-Lee O'Brien" both become "anna-lee o'brien". A name without a letter or digit gives an
// empty string, which callers must not take for a match.
std::string norm_name(std::string_view name) {
  std::string spaced;
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = base::decode_utf8_lossy(name, i);
    const bool keep =
        ch.well_formed && (base::is_unicode_alphanumeric(ch.cp) || ch.cp == '-' || ch.cp == '\'');
    if (keep) {
      spaced.append(name.substr(i, ch.length));
    } else {
      spaced += ' ';
    }
    i += ch.length;
  }
  std::vector<std::string> words;
  // Hyphens and apostrophes count only inside a word, so a lone dash between two names vanishes
  // here.
  for (auto word : words_of(spaced)) {
    while (!word.empty() && (word.front() == '-' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '-' || word.back() == '\'')) word.remove_suffix(1);
    if (word.empty()) continue;
    words.push_back(lower(word));
  }
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Expects a line already trimmed, as parse_signature() passes it. Lines refused here are never
// considered as a name, title or company.
bool is_signature_line(std::string_view line) {
  if (line.empty()) return false;
  if (base::utf8_char_count(line) > 80) return false;
  if (line.find('@') != std::string_view::npos) return false;
  const std::string low = lower(line);
  if (low.find("http") != std::string::npos || low.find("www.") != std::string::npos) return false;
  // Six digits suggest a phone number: "+1 555 0100" has eight and is dropped, while "Suite 12345"
  // has five and stays.
  if (std::count_if(line.begin(), line.end(), is_digit) >= 6) return false;
  if (strip_rule(line).empty()) return false;
  // A view into the lowered copy, which must stay unchanged while it is used. "Thanks!!" is cut to
  // "thanks" and then found in the list.
  std::string_view bare = low;
  while (!bare.empty() && (bare.back() == ',' || bare.back() == '.' || bare.back() == '!')) {
    bare.remove_suffix(1);
  }
  if (std::find(kSignOffs.begin(), kSignOffs.end(), bare) != kSignOffs.end()) return false;
  if (low.starts_with("sent from")) return false;
  return !low.starts_with("\u043e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043e");
}

// Judges shape only: two to four words, each opening with a capital. "Anna M. Lee" passes, "Anna
// de Vries" fails at "de".
bool is_name_line(std::string_view line) {
  const auto words = words_of(line);
  if (words.size() < 2 || words.size() > 4) return false;
  if (base::utf8_char_count(line) > 60) return false;
  for (auto word : words) {
    bool first = true;
    for (std::size_t i = 0; i < word.size();) {
      const auto ch = base::decode_utf8_lossy(word, i);
      if (!ch.well_formed) return false;
      const char32_t cp = ch.cp;
      // This also refuses a word that opens with an apostrophe, hyphen or full stop, though each
      // is allowed further in.
      if (first && !((cp >= 'A' && cp <= 'Z') || base::is_unicode_uppercase(cp))) return false;
      const bool ok = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      base::is_unicode_alphabetic(cp) || cp == '\'' || cp == '-' || cp == '.';
      if (!ok) return false;
      first = false;
      i += ch.length;
    }
  }
  return true;
}

bool is_company_line(std::string_view line) {
  // The added spaces let a form match at either end of the line: "Acme Inc" becomes " acme inc ",
  // which holds " inc ".
  const std::string padded = " " + lower(line) + " ";
  for (std::string_view form : kCompanyForms) {
    std::string_view bare = form;
    while (!bare.empty() && bare.front() == ' ') bare.remove_prefix(1);
    if (padded.find(std::string(form) + " ") != std::string::npos ||
        padded.find(" " + std::string(bare)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Gathers up to eight usable lines, finds the one with the name, then reads title and company from
// at most three lines after it. Without a name line all fields stay empty, even if a company was
// present.
SignatureFields parse_signature(std::string_view block, const std::optional<std::string>& name) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < block.size() && lines.size() < 8) {
    auto end = block.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? block.substr(start) : block.substr(start, end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    // Refused lines do not use up the eight places. Accepted ones are views into the block.
    if (is_signature_line(line)) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  SignatureFields out;
  const std::string n = name ? norm_line(*name) : std::string();
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < lines.size() && !at; ++i) {
    if (!n.empty()) {
      const std::string m = norm_line(lines[i]);
      // A line matches the known name if it equals it, contains it ("Dr. Anna Lee" for "Anna Lee")
      // or is a part of it with at least two words. "Anna Lee" thus matches "Anna Lee Smith", but
      // "Anna" alone does not.
      if (m == n || m.find(n) != std::string::npos ||
          (n.find(m) != std::string::npos && m.find(' ') != std::string::npos)) {
        at = i;
        break;
      }
    }
    // The shape is tested line by line along with the known name, so an earlier line shaped like a
    // name wins over a later one that holds the known name.
    if (is_name_line(lines[i])) at = i;
  }
  if (!at) return out;
  // The name is copied as the signature writes it, not as the caller passed it.
  out.name = std::string(lines[*at]);
  for (std::size_t i = *at + 1; i < lines.size() && i <= *at + 3; ++i) {
    const std::string_view line = lines[i];
    if (!out.title && !out.company) {
      // "CTO, Acme Inc" gives title "CTO" and company "Acme Inc". "Head of Sales, Europe" has no
      // company after the comma, so the line is judged whole below.
      if (auto split = first_split(line)) {
        const auto before = base::trim_unicode_space(line.substr(0, split->first));
        const auto after = base::trim_unicode_space(line.substr(split->first + split->second));
        if (!before.empty() && is_company_line(after)) {
          out.title = std::string(before);
          out.company = std::string(after);
          continue;
        }
      }
    }
    const std::size_t w = words_of(line).size();
    // Once the company is known, no title is taken from the lines after it.
    if (out.company) continue;
    if (is_company_line(line)) {
      out.company = std::string(line);
    } else if (!out.title && w <= 8) {
      // A second line shaped like a name is passed over rather than taken as a title.
      if (!is_name_line(line)) out.title = std::string(line);
    } else if (out.title && w <= 8) {
      // With a title in hand, a short line needs no company form: after "Head of Design", the line
      // "Blue Harbour" becomes the company.
      out.company = std::string(line);
    }
  }
  return out;
}

}  // namespace orvel::people::enrich
