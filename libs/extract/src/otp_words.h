// otp_words.h: what the one-time-code, emphasis and sign-in code share.
#pragma once

#include "aho_corasick.h"
#include "pattern.h"

namespace orvel::extract::otp {

class PhraseList : public AhoCorasick {
 public:
  using AhoCorasick::AhoCorasick;
};

// The shapes a one-time code is written in.
const Regex& code_shape_re();

}  // namespace orvel::extract::otp
