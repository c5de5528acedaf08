// stem.h: stemmed search terms. Indexing and queries form words and stems the same way, so a
// query word finds the stored stems whatever the language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract::stem {

// One term per word of `text`, in order, duplicates kept, stemmed for `language` (a two-letter
// code; codes without a stemmer leave words as formed).
std::vector<std::string> index_terms(std::string_view text, std::string_view language);
// The terms of index_terms joined by single spaces.
std::string stems_column(std::string_view text, std::string_view language);
// One group per query word: the word itself, its stem in each language, and its
// Serbo-Croatian stem, without repeats.
std::vector<std::vector<std::string>> query_terms(std::string_view query,
                                                  const std::vector<std::string>& languages);

}  // namespace orvel::extract::stem
