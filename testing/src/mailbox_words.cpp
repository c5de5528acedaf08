/*
 * Builds repeatable made-up prose out of seeded random numbers. Construction fills two parallel
 * tables, the ranked words and their cumulative weights; afterwards sentences and texts are
 * assembled from single draws on those tables, with a share of the draws building a fresh tail
 * word instead. After construction the randomness comes from the generator the caller passes in,
 * so repeatable text needs the same vocabulary and the same sequence of draws. A tail draw
 * overwrites a member, so one vocabulary must not serve two threads at once.
 */
#include "mailbox_words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace orvel::testing::words {
namespace {

// Onsets and vowels of the made-up language; with the codas they make a few thousand
// syllables, so that words of one to four of them rarely collide.
constexpr std::array<std::string_view, 22> kOnsets = {"",   "b",  "d",  "f",  "g",  "k", "l", "m",
                                                      "n",  "p",  "r",  "s",  "t",  "v", "z", "br",
                                                      "st", "tr", "pl", "kr", "sl", "dr"};
constexpr std::array<std::string_view, 6> kVowels = {"a", "e", "i", "o", "u", "ie"};
// Three of the seven entries are empty, so about 3 in 7 syllables end in their vowel.
constexpr std::array<std::string_view, 7> kCodas = {"", "", "", "n", "r", "s", "l"};

// Latin letters of the syllables in Cyrillic.
std::string_view cyrillic_of(char c) {
  switch (c) {
    case 'a':
      return "а";
    case 'b':
      return "б";
    case 'd':
      return "д";
    case 'e':
      return "е";
    case 'f':
      return "ф";
    case 'g':
      return "г";
    case 'i':
      return "и";
    case 'k':
      return "к";
    case 'l':
      return "л";
    case 'm':
      return "м";
    case 'n':
      return "н";
    case 'o':
      return "о";
    case 'p':
      return "п";
    case 'r':
      return "р";
    case 's':
      return "с";
    case 't':
      return "т";
    case 'u':
      return "у";
    case 'v':
      return "в";
    case 'z':
      return "з";
    // Each letter used in the three tables above has a case; a new syllable with another letter
    // needs one too, or that letter vanishes from the Cyrillic word.
    default:
      return {};
  }
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1); 1 itself
// is never reached.
double unit_of(mail_text::Rng& rng) { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }

}  // namespace

Vocabulary::Vocabulary(std::uint64_t seed, Script script, std::size_t size, unsigned tail_percent,
                       bool distinct)
    : script_(script), tail_percent_(tail_percent) {
  mail_text::Rng rng(seed * 0x9E3779B97F4A7C15ULL + 11);
  ranked_.reserve(size);
  std::unordered_set<std::string> seen;
  for (std::size_t k = 0; k < size; ++k) {
    // Common words are short, as in every language.
    std::string w = make_word(rng.next() ^ (k < 200 ? 0 : 1ULL << 63), false);
    // Ends only when an unseen word turns up, so a distinct vocabulary must stay well below the
    // number of words make_word can form.
    while (distinct && !seen.insert(w).second) {
      // Short words run out first: a repeat is made again as a longer one.
      w = make_word(rng.next() | 1ULL << 63, false);
    }
    ranked_.push_back(std::move(w));
  }
  cumulative_.reserve(size);
  double sum = 0;
  for (std::size_t k = 0; k < size; ++k) {
    // Rank 1 weighs 1, rank 2 about 0.476. The running sums ascend, which the binary search in
    // word() needs.
    sum += 1.0 / std::pow(static_cast<double>(k + 1), 1.07);
    cumulative_.push_back(sum);
  }
  for (double& c : cumulative_) c /= sum;
}

// Reads n as mixed-radix digits: first the syllable count, then onset, vowel and coda of each
// syllable. A short word from n = 5 gets 1 + 5 % 2 = 2 syllables; n becomes 1, giving "b" + "a",
// then "a": "baa".
std::string Vocabulary::make_word(std::uint64_t n, bool rare) const {
  // The top bit asks for a longer word: two to four syllables instead of one or two.
  const bool long_word = (n >> 63) != 0 || rare;
  std::size_t syllables = long_word ? 2 + n % 3 : 1 + n % 2;
  n /= 3;
  std::string latin;
  for (; syllables > 0; --syllables) {
    latin += kOnsets[n % kOnsets.size()];
    n /= kOnsets.size();
    latin += kVowels[n % kVowels.size()];
    n /= kVowels.size();
    latin += kCodas[n % kCodas.size()];
    n /= kCodas.size();
  }
  if (script_ == Script::kLatin) return latin;
  std::string out;
  for (const char c : latin) out += cyrillic_of(c);
  return out;
}

// A returned tail word is valid only until the next tail draw, so a caller that keeps it must copy
// it.
const std::string& Vocabulary::word(mail_text::Rng& rng) {
  if (rng.percent(tail_percent_)) {
    // The open tail: words from a space far larger than the ranked ones.
    tail_word_ = make_word(rng.below(400'000) * 0x2545F4914F6CDD1DULL, true);
    return tail_word_;
  }
  const double u = unit_of(rng);
  // Finds the first rank whose cumulative share reaches u. With two words the shares are about
  // 0.677 and 1, so u = 0.5 picks the first and u = 0.8 the second.
  const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
  return ranked_[std::min<std::size_t>(static_cast<std::size_t>(at - cumulative_.begin()),
                                       ranked_.size() - 1)];
}

std::string Vocabulary::sentence(mail_text::Rng& rng) { return sentence(rng, 5 + rng.below(18)); }

std::string Vocabulary::sentence(mail_text::Rng& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += rng.percent(8) ? ", " : " ";
    std::string w = word(rng);
    // Only Latin letters are one byte each here; a Cyrillic letter takes two, so byte arithmetic
    // would break it and the word stays lower case.
    if (i == 0 && script_ == Script::kLatin && !w.empty()) {
      w[0] = static_cast<char>(w[0] - 'a' + 'A');
    }
    out += w;
  }
  return out + (rng.percent(10) ? "?" : ".");
}

std::string Vocabulary::text(mail_text::Rng& rng, std::size_t words) {
  std::string out;
  std::size_t written = 0;
  while (written < words) {
    if (!out.empty()) out += "\r\n\r\n";
    for (std::size_t s = 0, n = 2 + rng.below(5); s < n; ++s) {
      if (s > 0) out += ' ';
      const std::string said = sentence(rng);
      // Words are parted by exactly one space, with or without a comma, so spaces plus one is the
      // word count. The total is checked only between paragraphs, so the text can overshoot by
      // most of a paragraph.
      written += static_cast<std::size_t>(std::count(said.begin(), said.end(), ' ')) + 1;
      out += said;
    }
  }
  return out;
}

std::string Vocabulary::exact_text(mail_text::Rng& rng, std::size_t words) {
  std::string out;
  for (std::size_t left = words; left > 0;) {
    if (!out.empty()) out += "\r\n\r\n";
    for (std::size_t s = 0, n = 2 + rng.below(5); s < n && left > 0; ++s) {
      if (s > 0) out += ' ';
      // The cap can leave a last sentence shorter than five words: of 7 words, a first draw of 5
      // leaves a sentence of 2.
      const std::size_t count = std::min<std::size_t>(left, 5 + rng.below(18));
      out += sentence(rng, count);
      left -= count;
    }
  }
  return out;
}

}  // namespace orvel::testing::words
