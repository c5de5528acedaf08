// aho_corasick.h: multi-pattern search over bytes for the fixed word lists. Entries and text
// are UTF-8, so matches start and end at character boundaries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract {

enum class MatchKind : std::uint8_t {
  // Left to right, the first match to end; the longest of those ending there; no overlap.
  kStandard,
  // The match starting leftmost, the longest of those; the scan resumes after it.
  kLeftmostLongest,
};

struct AcMatch {
  std::size_t start;
  std::size_t end;
  std::size_t pattern;  // index into the entry list
};

class AhoCorasick {
 public:
  AhoCorasick(std::span<const std::string_view> entries, MatchKind kind);

  [[nodiscard]] std::vector<AcMatch> find_all(std::string_view text) const;
  [[nodiscard]] std::string_view entry(std::size_t i) const { return entries_[i]; }
  [[nodiscard]] bool contains_any(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
    std::uint32_t fail = 0;
    std::int32_t out = -1;  // longest entry ending here, through fail links
    std::int32_t own = -1;  // entry ending exactly here
    std::uint32_t depth = 0;
  };
  [[nodiscard]] std::int64_t child(std::uint32_t n, unsigned char b) const;
  void build_steps();
  // Where the automaton goes from node n on byte b, fail links followed: read from the table.
  [[nodiscard]] std::uint32_t step(std::uint32_t n, unsigned char b) const {
    return steps_[n * classes_ + class_of_[b]];
  }

  std::vector<std::string> entries_;
  std::vector<Node> nodes_;
  MatchKind kind_;
  // Each byte some entry holds has a class of its own; every other byte is class 0, on which
  // every node goes back to the root. steps_ holds each node's move on each class.
  std::array<std::uint16_t, 256> class_of_{};
  std::size_t classes_ = 1;
  std::vector<std::uint32_t> steps_;
};

}  // namespace orvel::extract
