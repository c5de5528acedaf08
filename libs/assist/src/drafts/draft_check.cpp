/*
 * Cuts a trailing signature off a reply and recognises sign-off lines, comparing lines in one
 * normalised form. tidy_reply asks strip_signature_tail for the shortened text and then drops the
 * marked spans that reach past the cut. strip_signature_tail first looks for a separator line,
 * then takes lines off from the bottom upwards, then looks for the owner's name after a comma on
 * the last line left. The cut removes text from the end alone, so byte offsets into what remains
 * keep their meaning.
 */
#include "orvel/assist/draft_check.h"

#include <algorithm>
#include <array>
#include <set>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::draft_check {
namespace {

// Entries are compared with the output of normalized_line, so they must be lower case,
// single-spaced and without closing punctuation; "Best regards," would not match here. Their order
// is free. The array size has to grow with each new phrase.
constexpr std::array<std::string_view, 50> kSignOffPhrases = {"best regards",
                                                              "kind regards",
                                                              "warm regards",
                                                              "regards",
                                                              "best wishes",
                                                              "best",
                                                              "cheers",
                                                              "many thanks",
                                                              "thanks a lot",
                                                              "thanks",
                                                              "thank you",
                                                              "thx",
                                                              "br",
                                                              "sincerely",
                                                              "yours sincerely",
                                                              "yours",
                                                              "talk soon",
                                                              "с уважением",
                                                              "спасибо",
                                                              "большое спасибо",
                                                              "благодарю",
                                                              "всего доброго",
                                                              "всего хорошего",
                                                              "до связи",
                                                              "обнимаю",
                                                              "хорошего дня",
                                                              "удачи",
                                                              "пока",
                                                              "mit freundlichen grüßen",
                                                              "viele grüße",
                                                              "beste grüße",
                                                              "liebe grüße",
                                                              "grüße",
                                                              "gruß",
                                                              "danke",
                                                              "lg",
                                                              "vg",
                                                              "srdačan pozdrav",
                                                              "pozdrav",
                                                              "pozdravi",
                                                              "hvala",
                                                              "срдачан поздрав",
                                                              "хвала",
                                                              "saludos",
                                                              "un saludo",
                                                              "gracias",
                                                              "merci",
                                                              "cordialement",
                                                              "--",
                                                              "—"};

// Dashes stay so that a line holding just "--" or "—" normalises to itself and can match the
// phrase table. An underscore goes, so "___" normalises to an empty string.
bool kept_at_ends(char32_t cp) {
  return base::is_unicode_alphanumeric(cp) || cp == U'-' || cp == U'\u2014';
}

// Runs of letters and digits.
std::size_t word_count(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    i += c.length;
    const bool w = base::is_unicode_alphanumeric(c.cp);
    // A word is counted on the step from another character to a letter or digit, so punctuation
    // inside splits it: "anna-maria k." gives 3.
    if (w && !in_word) ++count;
    in_word = w;
  }
  return count;
}

// True for the phrase alone, or the phrase followed by a character that is no letter or digit and
// at most `limit` further words. With limit 2, "best, anna" passes with one word, "bestens" fails
// at the "e", and "thanks for the quick reply" fails with four.
bool starts_with_phrase(std::string_view normal, std::string_view phrase, std::size_t limit) {
  if (normal.empty()) return false;
  if (normal == phrase) return true;
  if (!normal.starts_with(phrase)) return false;
  // Cannot be empty, since the equal case has already returned, so there is a character to decode
  // at 0.
  const auto rest = normal.substr(phrase.size());
  const auto next = base::decode_utf8_lossy(rest, 0);
  if (base::is_unicode_alphanumeric(next.cp)) return false;
  return word_count(rest) <= limit;
}

// Keeps empty lines and returns at least one: "" gives one empty view, "a\n" gives "a" and "". The
// views point into `text`, which strip_signature_tail needs to work out offsets.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Splits on the plain space alone and yields no empty pieces. The views borrow from `text`, so
// that string must outlive them.
std::vector<std::string_view> space_split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const auto j = std::min(text.find(' ', i), text.size());
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// `line` is the owner's (normalised) name, or one of its words of two characters or more.
bool name_line(std::string_view line, const std::string& name) {
  // Without this test a blank line, which normalises to "", would equal a missing name.
  if (name.empty()) return false;
  const auto n = normalized_line(line);
  if (n == name) return true;
  // For "anna k" the line "Anna" matches by its word, while "K" does not, being one character
  // long.
  for (auto word : space_split(name)) {
    if (base::utf8_char_count(word) >= 2 && n == word) return true;
  }
  return false;
}

}  // namespace

// Strips both ends down to a letter, digit or dash, then lower-cases and collapses spaces;
// punctuation further inside stays. " *Best  Regards,*" becomes "best regards", "Best, Anna!"
// becomes "best, anna", and "..." becomes "".
std::string normalized_line(std::string_view line) {
  auto t = base::trim_unicode_space(line);
  while (!t.empty()) {
    const auto c = base::decode_utf8_lossy(t, 0);
    if (kept_at_ends(c.cp)) break;
    t.remove_prefix(c.length);
  }
  while (!t.empty()) {
    const auto c = base::decode_utf8_before(t, t.size());
    if (kept_at_ends(c.cp)) break;
    t.remove_suffix(c.length);
  }
  return base::collapse_unicode_space(base::unicode_lower(t, base::IllFormedUtf8::kKeep));
}

// `max_words` limits the words after the phrase, not the whole line. One fitting phrase is enough:
// with 2, "thanks a lot anna" fails for "thanks" (three words follow) but passes for "thanks a
// lot" (one).
bool begins_with_sign_off(std::string_view line, std::size_t max_words) {
  const auto n = normalized_line(line);
  return std::any_of(kSignOffPhrases.begin(), kSignOffPhrases.end(), [&](std::string_view phrase) {
    return starts_with_phrase(n, phrase, max_words);
  });
}

bool is_sign_off_line(std::string_view line) {
  const auto n = normalized_line(line);
  const auto t = base::trim_unicode_space(line);
  // An initial such as "A." counts as a sign-off. The full stop has to be looked up in the trimmed
  // line because normalising removes it.
  if (base::utf8_char_count(n) == 1 && t.ends_with('.')) return true;
  if (begins_with_sign_off(line, 2)) return true;
  // An empty line would run through the loop below without a turn and be reported as a sign-off.
  if (t.empty()) return false;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = base::decode_utf8_lossy(t, i);
    if (c.cp != U'-' && c.cp != U'\u2014' && c.cp != U'_') return false;
    i += c.length;
  }
  return true;
}

std::string_view strip_signature_tail(std::string_view text, const CheckContext& context) {
  const auto lines = split_lines(text);
  // A line of punctuation such as "..." does not count as content; a line of dashes does.
  const auto content = [](std::string_view l) { return !normalized_line(l).empty(); };
  std::size_t end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto t = base::trim_unicode_space(lines[i]);
    if (t == "--" || t == "\u2014") {
      // Just the first separator is considered, and it cuts if something stands above it:
      // "Hi\n--\nAnna" ends after "Hi", while a text that opens with "--" is left whole at this
      // step.
      if (std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i), content))
        end = i;
      break;
    }
  }
  std::set<std::string> signature_set;
  for (auto l : split_lines(context.signatures)) {
    auto n = normalized_line(l);
    if (!n.empty()) signature_set.insert(std::move(n));
  }
  const std::string name = context.owner_name ? normalized_line(*context.owner_name) : "";
  // The owner's name is removed from the reply only if the signature mentions it, in full or by a
  // word of two characters or more. Otherwise a closing "Anna" stays, as the signature would not
  // supply it.
  bool name_counts = false;
  if (!name.empty()) {
    const auto name_words = space_split(name);
    for (const auto& s : signature_set) {
      if (s.find(name) != std::string::npos) name_counts = true;
      for (auto w : space_split(s)) {
        if (std::any_of(name_words.begin(), name_words.end(), [&](std::string_view nw) {
              return base::utf8_char_count(nw) >= 2 && nw == w;
            }))
          name_counts = true;
      }
    }
  }
  const auto content_above = [&](std::size_t i) {
    return std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i), content);
  };
  // Stops at the first line that is not blank, a name or a signature line, and always leaves a
  // line with content. A sign-off stays even if the signature holds it too: with the signature
  // "Best regards / Anna Keller", the reply "Yes. / Best regards, / Anna Keller" loses its last
  // line alone.
  while (end > 1 && content_above(end - 1)) {
    const auto line = lines[end - 1];
    const auto n = normalized_line(line);
    const bool drop = n.empty() || (name_counts && name_line(line, name)) ||
                      (signature_set.contains(n) && !is_sign_off_line(line));
    if (!drop) break;
    --end;
  }
  if (end == 0) return base::trim_unicode_space_end(text.substr(0, 0));
  const auto last = lines[end - 1];
  // Works because each line is a view into `text`; copied lines would make this subtraction
  // meaningless.
  const auto line_start = static_cast<std::size_t>(last.data() - text.data());
  std::size_t cut = line_start + last.size();
  if (name_counts && is_sign_off_line(last)) {
    const auto comma = last.find(',');
    if (comma != std::string_view::npos) {
      const auto rest = last.substr(comma + 1);
      // "Best, Anna" becomes "Best,": the comma is at 4, so the cut falls 5 bytes into the line.
      if (content(rest) && name_line(rest, name)) cut = line_start + comma + 1;
    }
  }
  return base::trim_unicode_space_end(text.substr(0, cut));
}

std::pair<std::string, std::vector<MarkedSpan>> tidy_reply(std::string_view text,
                                                           const std::vector<MarkedSpan>& spans,
                                                           const CheckContext& check) {
  std::string tidied(strip_signature_tail(text, check));
  std::vector<MarkedSpan> kept;
  for (const auto& span : spans) {
    // `end` is exclusive: with 40 bytes left, a span ending at 40 stays and one ending at 41 is
    // dropped whole, not shortened.
    if (span.end <= tidied.size()) kept.push_back(span);
  }
  return {std::move(tidied), std::move(kept)};
}

}  // namespace orvel::assist::draft_check
