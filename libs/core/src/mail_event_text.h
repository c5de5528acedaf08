// The word forms the grounding rules compare: normalised text (lower-cased, common
// accents folded) and its words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::core::mail_event::text {

// Full lower-casing, then the Latin accents and Cyrillic io folded to their base letters.
[[nodiscard]] std::string normalise(std::string_view text);
// The maximal runs of alphanumeric characters of the normalised text.
[[nodiscard]] std::vector<std::string> words(std::string_view text);
// Whether the normalised word is one of the country words a tidied place may add.
[[nodiscard]] bool is_country_word(std::string_view word);

}  // namespace orvel::core::mail_event::text
