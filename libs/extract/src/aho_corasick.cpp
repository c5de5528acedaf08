/*
 * Turns the entry list into a byte trie, gives its nodes fail links, then flattens both into a
 * table of moves. The constructor does all of this in that order, and the const searches
 * afterwards only read the result. Standard search and the yes-or-no test walk the table, one
 * lookup per text byte. Leftmost-longest search walks the bare trie instead, starting afresh at
 * each candidate position.
 */
#include "aho_corasick.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace orvel::extract {

AhoCorasick::AhoCorasick(std::span<const std::string_view> entries, MatchKind kind) : kind_(kind) {
  nodes_.emplace_back();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty()) {
      std::fputs("static keywords\n", stderr);
      std::abort();
    }
    entries_.emplace_back(entries[i]);
    std::uint32_t n = 0;
    for (char c : entries[i]) {
      const auto b = static_cast<unsigned char>(c);
      auto found = child(n, b);
      if (found < 0) {
        nodes_.emplace_back();
        const auto id = static_cast<std::uint32_t>(nodes_.size() - 1);
        nodes_[id].depth = nodes_[n].depth + 1;
        // Taken only after emplace_back, which may move the nodes and would leave an earlier
        // reference dangling.
        auto& nx = nodes_[n].next;
        nx.insert(std::lower_bound(nx.begin(), nx.end(), std::pair{b, 0U},
                                   [](auto& a, auto& v) { return a.first < v.first; }),
                  {b, id});
        found = id;
      }
      n = static_cast<std::uint32_t>(found);
    }
    // With duplicate entries the first index is kept, so matches never report the later ones.
    if (nodes_[n].own < 0) nodes_[n].own = static_cast<std::int32_t>(i);
  }
  // Breadth-first fail links; a node's output is its own entry or else its fail node's.
  std::deque<std::uint32_t> queue;
  for (auto& [b, id] : nodes_[0].next) queue.push_back(id);
  // Must precede the walk below, where a negative out means that no entry ends exactly at the
  // node.
  for (auto& nd : nodes_) nd.out = nd.own;
  while (!queue.empty()) {
    const auto n = queue.front();
    queue.pop_front();
    for (auto [b, id] : nodes_[n].next) {
      std::uint32_t f = nodes_[n].fail;
      std::uint32_t target = 0;
      if (n != 0) {
        for (;;) {
          auto c = child(f, b);
          if (c >= 0) {
            target = static_cast<std::uint32_t>(c);
            break;
          }
          if (f == 0) break;
          f = nodes_[f].fail;
        }
      }
      nodes_[id].fail = target;
      // The fail node is shallower, so its out is already final. With entries "abcd" and "bc",
      // node "abc" takes index 1 from node "bc".
      if (nodes_[id].out < 0) nodes_[id].out = nodes_[target].out;
      queue.push_back(id);
    }
  }
  build_steps();
}

void AhoCorasick::build_steps() {
  // Class 0 is reserved for bytes in no entry, so 256 distinct bytes would need 257 classes.
  std::array<unsigned char, 257> byte_of{};  // a class's byte
  for (const auto& e : entries_) {
    for (char c : e) {
      const auto b = static_cast<unsigned char>(c);
      if (class_of_[b] != 0) continue;
      class_of_[b] = static_cast<std::uint16_t>(classes_);
      byte_of[classes_++] = b;
    }
  }
  // Breadth first, so a node's fail node, which is shallower, has its moves already: a byte
  // with no child goes where the fail node goes on it (the root stays at the root).
  steps_.assign(nodes_.size() * classes_, 0);
  std::deque<std::uint32_t> queue{0};
  while (!queue.empty()) {
    const auto n = queue.front();
    queue.pop_front();
    for (std::size_t k = 1; k < classes_; ++k) {
      const auto c = child(n, byte_of[k]);
      steps_[n * classes_ + k] = c >= 0   ? static_cast<std::uint32_t>(c)
                                 : n == 0 ? 0
                                          : steps_[nodes_[n].fail * classes_ + k];
    }
    for (auto [b, id] : nodes_[n].next) queue.push_back(id);
  }
}

// Returns -1 when there is no such child; the signed 64-bit result holds every node id besides.
std::int64_t AhoCorasick::child(std::uint32_t n, unsigned char b) const {
  const auto& nx = nodes_[n].next;
  auto it = std::lower_bound(nx.begin(), nx.end(), std::pair{b, 0U},
                             [](auto& a, auto& v) { return a.first < v.first; });
  if (it == nx.end() || it->first != b) return -1;
  return it->second;
}

std::vector<AcMatch> AhoCorasick::find_all(std::string_view text) const {
  std::vector<AcMatch> out;
  if (kind_ == MatchKind::kStandard) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      n = step(n, static_cast<unsigned char>(text[i]));
      if (nodes_[n].out >= 0) {
        const auto p = static_cast<std::size_t>(nodes_[n].out);
        out.push_back({i + 1 - entries_[p].size(), i + 1, p});
        // Restarting at the root keeps matches from overlapping. With "abcd" and "bc", text "abcd"
        // gives only "bc" at [1, 3).
        n = 0;
      }
    }
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t n = 0;
    std::int32_t best = -1;
    for (std::size_t j = i; j < text.size(); ++j) {
      auto c = child(n, static_cast<unsigned char>(text[j]));
      if (c < 0) break;
      n = static_cast<std::uint32_t>(c);
      // Reads own, not out, because out may name an entry that starts after i. With "ab" and
      // "abcd", text "abce" falls back to "ab" and resumes at 2.
      if (nodes_[n].own >= 0) best = nodes_[n].own;
    }
    if (best >= 0) {
      const auto p = static_cast<std::size_t>(best);
      out.push_back({i, i + entries_[p].size(), p});
      i += entries_[p].size();
    } else {
      ++i;
    }
  }
  return out;
}

// Ignores the match kind, since whether any entry occurs doesn't depend on it, and stops at the
// first hit.
bool AhoCorasick::contains_any(std::string_view text) const {
  std::uint32_t n = 0;
  for (char c : text) {
    n = step(n, static_cast<unsigned char>(c));
    if (nodes_[n].out >= 0) return true;
  }
  return false;
}

}  // namespace orvel::extract
