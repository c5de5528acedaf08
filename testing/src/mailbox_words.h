// A vocabulary shaped like a language's, for mail whose full-text index should meet what a
// real mailbox gives it: thousands of words whose use follows Zipf's law (a few very common,
// most rare), and an open tail of words seen once or twice (names, codes, misspellings).
// The words are made of syllables, so no word list is needed; the same seed gives the same
// words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mailbox_text.h"

namespace orvel::testing::words {

enum class Script { kLatin, kCyrillic };

class Vocabulary {
 public:
  // `size` ranked words; `tail_percent` of the words drawn come from the open tail instead.
  // With `distinct` no two ranked words are the same (a repeat is made again), so that a
  // vocabulary without a tail has exactly `size` words.
  Vocabulary(std::uint64_t seed, Script script, std::size_t size = 8000, unsigned tail_percent = 2,
             bool distinct = false);

  // One word, a common one far more often than a rare one.
  const std::string& word(mail_text::Rng& rng);
  // A sentence of 5 to 22 words: capitalised, a comma now and then, a full stop.
  std::string sentence(mail_text::Rng& rng);
  // A sentence of `words` words.
  std::string sentence(mail_text::Rng& rng, std::size_t words);
  // Sentences until at least `words` words are written, in paragraphs of two to six
  // sentences separated by an empty line (CRLF).
  std::string text(mail_text::Rng& rng, std::size_t words);
  // The same of exactly `words` words: the last sentence ends where they do.
  std::string exact_text(mail_text::Rng& rng, std::size_t words);

 private:
  std::string make_word(std::uint64_t n, bool rare) const;

  Script script_;
  std::vector<std::string> ranked_;
  std::vector<double> cumulative_;  // of the ranked words' weights, 1/rank^s, up to 1
  unsigned tail_percent_;
  std::string tail_word_;
};

}  // namespace orvel::testing::words
