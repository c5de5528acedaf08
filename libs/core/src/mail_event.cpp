// The checks of the details a model proposes for an event. Each detail stands or falls on
// its own; nothing the mail does not bear out reaches the calendar.
#include "orvel/core/mail_event.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <set>

#include "mail_event_text.h"
#include "orvel/base/join.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"
#include "text_scan.h"

namespace orvel::core::mail_event {
namespace {

// Limits for place, phone, with, reference and notes count characters; the URL limits count bytes.
// A place over its limit is cut, whereas the other details are dropped whole.
constexpr std::size_t kMaxPlace = 300;
constexpr std::size_t kMaxPhone = 40;
constexpr std::size_t kMinPhoneDigits = 6;
constexpr std::size_t kMaxPhoneDigits = 16;
constexpr std::size_t kMaxWith = 160;
constexpr std::size_t kMaxReference = 60;
constexpr std::size_t kMinUrl = 9;
constexpr std::size_t kMaxUrl = 600;
constexpr std::size_t kMaxNotes = 300;

// Removes white space and the given ASCII characters from both ends.
std::string_view trim_with(std::string_view text, std::string_view chars) {
  // Removing a listed character can expose white space and the other way round, so both steps
  // repeat until a pass removes nothing. With ",;" the text ", ; a" shrinks to " ; a", then " a",
  // then "a".
  for (;;) {
    const std::string_view trimmed = base::trim_unicode_space(text);
    std::string_view t = trimmed;
    while (!t.empty() && chars.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && chars.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    if (t.size() == text.size()) return t;
    text = t;
  }
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one empty piece. The
// pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end counts as a separator so that the last piece is pushed too; testing it first keeps
    // text[i] within range.
    if (i == text.size() || text[i] == separator) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// House numbers, postal codes, floors and rooms: the all-numeric pieces of the words.
std::set<std::string> numbers_of(std::string_view text) {
  // Being a set, it ignores order and repeats. "Calle Mayor 12B, 28013" gives "12" and "28013".
  std::set<std::string> out;
  for (const std::string& word : text::words(text)) {
    for (const std::string& piece : word_pieces(word)) {
      const std::u32string chars = base::lossy_code_points(piece);
      if (std::all_of(chars.begin(), chars.end(), base::has_unicode_numeric_type))
        out.insert(piece);
    }
  }
  return out;
}

// Cuts between code points, so a multi-byte character is never split.
std::string first_chars(std::string_view text, std::size_t limit) {
  const std::u32string chars = base::lossy_code_points(text);
  if (chars.size() <= limit) return std::string(text);
  return base::encode_utf8(std::u32string_view(chars).substr(0, limit));
}

// Returns the number in the answer's own spelling, but only if its digits occur in the mail:
// "(600) 123-456" is looked up as "600123456".
std::optional<std::string> checked_phone(const Source& source, std::string_view value) {
  std::string phone = clean_line(value);
  if (phone.empty() || base::utf8_char_count(phone) > kMaxPhone) return std::nullopt;
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (std::string_view(" ()+-./").find(c) == std::string_view::npos) {
      // A number spread over two lines fails here as well, because clean_line joins lines with a
      // comma.
      return std::nullopt;
    }
  }
  if (digits.size() < kMinPhoneDigits || digits.size() > kMaxPhoneDigits) return std::nullopt;
  if (!source.has_number(digits)) return std::nullopt;
  return phone;
}

std::optional<std::string> checked_url(const Source& source, std::string_view value) {
  const std::string_view url = base::trim_unicode_space(value);
  if (url.size() < kMinUrl || url.size() > kMaxUrl || !url.starts_with("https://")) {
    return std::nullopt;
  }
  // White space anywhere inside rejects the value. It also means that a match below cannot run
  // across the newline that Source puts after each text.
  for (std::size_t pos = 0; pos < url.size();) {
    const auto d = base::decode_utf8_lossy(url, pos);
    if (base::is_unicode_space(d.cp)) return std::nullopt;
    pos += d.length;
  }
  // The search is byte for byte in the mail as written, with no folding of case or accents.
  if (source.text().find(url) == std::string::npos) return std::nullopt;
  return std::string(url);
}

// A cleaned text of at most `limit` characters that passes `check`.
template <class Check>
std::optional<std::string> checked_text(const std::optional<std::string>& value, std::size_t limit,
                                        Check check) {
  if (!value) return std::nullopt;
  std::string text = clean_line(*value);
  // The check runs last and sees the cleaned text, which is the text returned.
  if (text.empty() || base::utf8_char_count(text) > limit || !check(text)) return std::nullopt;
  return text;
}

}  // namespace

// Makes one line out of several. "Calle Mayor 5,\r\n\r\n Madrid;" becomes "Calle Mayor 5, Madrid":
// each line loses its outer commas and semicolons, blank lines vanish, and the rest is joined with
// ", ".
std::string clean_line(std::string_view input) {
  std::vector<std::string> lines;
  for (std::string_view line : split(input, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string collapsed = base::collapse_unicode_space(line);
    const std::string_view cleaned = trim_with(collapsed, ",;");
    // The view points into `collapsed`, which ends with this pass, so the line is copied into the
    // vector.
    if (!cleaned.empty()) lines.emplace_back(cleaned);
  }
  const std::string joined = base::join(lines, ", ");
  return std::string(trim_with(joined, ",;|"));
}

// Turns bracketed additions into parts of their own: "Bar Sol (Sala 2), Madrid" becomes "Bar Sol,
// Sala 2, Madrid". The opening bracket becomes a comma, the closing one a space, and parts left
// empty are removed.
std::string place_line(std::string_view input) {
  std::string text(input);
  for (char& c : text) {
    if (c == '(' || c == '[') c = ',';
    if (c == ')' || c == ']') c = ' ';
  }
  const std::string cleaned = clean_line(text);
  std::vector<std::string> parts;
  for (std::string_view part : split(cleaned, ',')) {
    const std::string_view trimmed = base::trim_unicode_space(part);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  return base::join(parts, ", ");
}

// A part is dropped when each of its words was already seen in the kept parts, even if spread over
// several: "Madrid, Calle Mayor 5, MADRID" loses its last part.
std::string drop_repeated_parts(std::string_view input) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (std::string_view part : split(input, ',')) {
    const std::string_view trimmed = base::trim_unicode_space(part);
    if (trimmed.empty()) continue;
    const auto words = text::words(trimmed);
    const bool repeated =
        !words.empty() &&
        std::all_of(words.begin(), words.end(), [&](const auto& w) { return seen.contains(w); });
    if (repeated) continue;
    seen.insert(words.begin(), words.end());
    kept.emplace_back(trimmed);
  }
  return base::join(kept, ", ");
}

std::optional<std::string> checked_place(const Source& source,
                                         std::optional<std::string_view> place,
                                         std::optional<std::string_view> place_tidy) {
  std::string plain = place ? place_line(*place) : std::string();
  // The place as proposed must be borne out by the mail word for word, with no allowance for
  // country names.
  const bool plain_counts = !plain.empty() && source.grounded(plain, false);
  const std::string tidy = place_tidy ? place_line(*place_tidy) : std::string();
  std::optional<std::string> chosen;
  if (!tidy.empty()) {
    if (plain_counts) {
      // The tidied place is measured against the plain one, not the whole mail, so it cannot bring
      // in words from elsewhere in the mail. Country words are the one addition allowed.
      const std::string only_plain[] = {plain};
      const Source plain_source(only_plain);
      // The numbers must be the same on both sides. For "Calle Mayor 5 Madrid", the tidy "Calle
      // Mayor 5, Madrid, Spain" is accepted, while "Calle Mayor, Madrid" lacks the 5 and the plain
      // place is used.
      const bool tidy_ok =
          plain_source.grounded(tidy, true) && numbers_of(tidy) == numbers_of(plain);
      // With no usable plain place, the tidy one has to stand on the mail alone, and a country the
      // mail does not name then rejects it.
      chosen = tidy_ok ? tidy : plain;
    } else if (source.grounded(tidy, false)) {
      chosen = tidy;
    }
  } else if (plain_counts) {
    chosen = plain;
  }
  if (!chosen) return std::nullopt;
  // Repeats go before the cut, so they do not use up the character limit.
  std::string out = first_chars(drop_repeated_parts(*chosen), kMaxPlace);
  if (out.empty()) return std::nullopt;
  return out;
}

Details checked_details(const Source& source, const Answer& answer) {
  Details out;
  if (answer.phone) out.phone = checked_phone(source, *answer.phone);
  // Names get the looser test, which accepts a shortened word; reference and notes need whole
  // words or pieces from the mail.
  out.with = checked_text(answer.with, kMaxWith,
                          [&](const std::string& t) { return source.grounded_name(t); });
  out.reference = checked_text(answer.reference, kMaxReference,
                               [&](const std::string& t) { return source.grounded(t, false); });
  if (answer.manage_url) out.manage_url = checked_url(source, *answer.manage_url);
  out.notes = checked_text(answer.notes, kMaxNotes,
                           [&](const std::string& t) { return source.grounded(t, false); });
  return out;
}

// Lines come in a fixed order, and the free notes go last without a label. With no detail present
// the result is nullopt, not an empty string.
std::optional<std::string> notes_text(const Details& d) {
  std::vector<std::string> lines;
  if (d.with) lines.push_back("With: " + *d.with);
  if (d.phone) lines.push_back("Phone: " + *d.phone);
  if (d.reference) lines.push_back("Reference: " + *d.reference);
  if (d.manage_url) lines.push_back("Change or cancel: " + *d.manage_url);
  if (d.notes) lines.push_back(*d.notes);
  if (lines.empty()) return std::nullopt;
  return base::join(lines, "\n");
}

}  // namespace orvel::core::mail_event
