// srcset.h: image source sets split into candidates, validated strictly, and written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::html::srcset {

struct Candidate {
  std::string url;         // as written, never empty
  std::string descriptor;  // trimmed; empty when there is none
  bool operator==(const Candidate&) const = default;
};

// Lenient split; never fails.
[[nodiscard]] std::vector<Candidate> parse(std::string_view value);
// 1 to 16 candidates with distinct, well-formed width or density descriptors, or nothing.
[[nodiscard]] std::optional<std::vector<Candidate>> parse_strict(std::string_view value);
[[nodiscard]] std::string serialize(const std::vector<Candidate>& candidates);

}  // namespace orvel::html::srcset
