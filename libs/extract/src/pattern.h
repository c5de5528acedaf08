// pattern.h: PCRE2 with UTF and Unicode properties, so \b \d \w \s follow Unicode. Fixed
// patterns are compiled once per process; a pattern that does not compile stops the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract {

struct Group {
  std::size_t start = 0;
  std::size_t end = 0;
  bool matched = false;
};

// Group 0 is the whole match.
struct RegexMatch {
  std::vector<Group> groups;
  [[nodiscard]] std::size_t start() const { return groups[0].start; }
  [[nodiscard]] std::size_t end() const { return groups[0].end; }
  [[nodiscard]] std::string_view text(std::string_view s, std::size_t g = 0) const {
    return s.substr(groups[g].start, groups[g].end - groups[g].start);
  }
};

// The white-space runs of a pattern (`\s+`, `\s*`) and the word run just before one (`\w*\s+`)
// made possessive; runs inside a set, lazy ones and ones already possessive are left. Exact only
// where what follows each run can never be matched by the run itself: then giving characters
// back never finds another match, and over a very long run it would only use up the work limit,
// which ends the whole search with no answer (a match further on would be missed).
[[nodiscard]] std::string possessive(std::string_view pattern);

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match at or after byte offset `from` (look-behind sees the text before it).
  [[nodiscard]] std::optional<RegexMatch> find(std::string_view s, std::size_t from = 0) const;
  // Every non-overlapping match, left to right.
  [[nodiscard]] std::vector<RegexMatch> find_all(std::string_view s) const;
  // Whether there is a match at all; records no groups.
  [[nodiscard]] bool search(std::string_view s) const;

 private:
  // The number of the subject's match (PCRE2's return code) into this thread's match data.
  int match(std::string_view s, std::size_t from) const;

  void* code_;
  std::uint32_t groups_ = 1;  // captures + the whole match
};

}  // namespace orvel::extract
