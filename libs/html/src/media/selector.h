// Matching of the selector subset the media pass accepts: type, universal, class and id
// selectors joined by descendant and child combinators.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/dom.h"

namespace orvel::html::selector {

struct Compound {
  std::string type;  // empty or "*": any element
  std::vector<std::string> classes;
  std::vector<std::string> ids;
};

struct Selector {
  std::vector<Compound> compounds;  // left to right
  std::vector<bool> child;          // child[k]: compounds k and k+1 are joined by ">"
};

// Compiles a normalised selector text (compounds separated by spaces, ">" tokens for child
// combinators); nothing for a text outside the subset.
[[nodiscard]] std::optional<Selector> compile(std::string_view text);
[[nodiscard]] bool matches(const Selector& selector, dom::Node element);

}  // namespace orvel::html::selector
