// Word helpers of the triage text rules: full lower-casing, the alphanumeric test (ASCII
// letters and digits, Unicode Alphabetic or Numeric), and splitting text into runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::triage::words {

[[nodiscard]] inline std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

[[nodiscard]] inline bool alnum(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return base::is_unicode_alphabetic(cp) || base::is_unicode_number(cp);
}

[[nodiscard]] inline bool alpha(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return base::is_unicode_alphabetic(cp);
}

// The maximal runs of characters for which `keep` holds, in order.
template <class Keep>
[[nodiscard]] std::vector<std::string> runs(std::string_view text, Keep keep) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, i);
    if (keep(ch.cp)) {
      cur.append(text.substr(i, ch.length));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    i += ch.length;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Runs of alphanumeric characters.
[[nodiscard]] inline std::vector<std::string> alnum_words(std::string_view text) {
  return runs(text, [](char32_t cp) { return alnum(cp); });
}
// Runs of alphanumeric characters and "-".
[[nodiscard]] inline std::vector<std::string> hyphen_words(std::string_view text) {
  return runs(text, [](char32_t cp) { return cp == '-' || alnum(cp); });
}

[[nodiscard]] inline std::size_t chars(std::string_view text) {
  return base::utf8_char_count(text);
}

// Whether the character before `pos` and the one at `end` are not alphanumeric.
[[nodiscard]] inline bool bounded(std::string_view text, std::size_t pos, std::size_t end) {
  if (pos > 0 && alnum(base::decode_utf8_before(text, pos).cp)) return false;
  if (end < text.size() && alnum(base::decode_utf8_lossy(text, end).cp)) return false;
  return true;
}

// Whether `phrase` occurs in `text` as a whole word.
[[nodiscard]] inline bool has_whole(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  for (std::size_t pos = text.find(phrase); pos != std::string_view::npos;
       pos = text.find(phrase, pos + 1)) {
    if (bounded(text, pos, pos + phrase.size())) return true;
  }
  return false;
}

// The words of `text`, split at any white space, joined by one blank, without those for which
// `drop` holds.
template <class Drop>
[[nodiscard]] std::string words_without(std::string_view text, Drop drop) {
  std::string out;
  for (const auto& word : runs(text, [](char32_t cp) { return !base::is_unicode_space(cp); })) {
    if (drop(word)) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Without the words that name a web address (holding "http://" or "https://", or beginning
// with "www.", in any case): a link in a word the model wrote must not reach the owner's notes
// or the prompt.
[[nodiscard]] inline std::string without_link_words(std::string_view text) {
  return words_without(text, [](const std::string& word) {
    const std::string l = lower(word);
    return l.find("http://") != std::string::npos || l.find("https://") != std::string::npos ||
           l.starts_with("www.");
  });
}

}  // namespace orvel::triage::words
