// The parser's memory comes from the tree's arena, whose chunks are recycled between trees: a
// zeroed piece must read as zero whatever the chunk held before and whatever plain pieces were
// taken around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "dom_tree.h"

namespace orvel::html::dom::detail {
namespace {

// Leaves recycled chunks full of non-zero bytes for the next arenas to take.
void dirty_the_pool() {
  Arena arena;
  for (int i = 0; i < 48; ++i) std::memset(arena.allocate(60'000), 0xCD, 60'000);
}

struct Piece {
  std::size_t size;
  bool zeroed;
  int times = 1;
};

TEST(ArenaTest, ZeroedPiecesReadZeroOnRecycledChunks) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"small pieces across many blocks", {{40, true, 3000}}},
      {"the empty piece", {{0, true, 3}, {0, false}, {0, true}}},
      {"plain pieces run past the zeroed part",
       {{48, true, 5}, {20'000, false}, {48, true}, {9'000, false}, {100, true, 200}}},
      {"a piece straddling a block", {{8'000, true}, {300, true}, {8'100, true, 3}}},
      {"pieces fill one chunk and go on in the next", {{4'000, true, 70}, {16, true, 40}}},
      {"a large piece between small ones", {{64, true, 10}, {100'000, true}, {64, true, 10}}},
      {"a plain piece takes a new chunk", {{60'000, false, 5}, {200, true, 50}}},
  };
  for (const auto& c : cases) {
    dirty_the_pool();
    Arena arena;
    std::size_t checked = 0;
    for (const auto& piece : c.pieces) {
      for (int n = 0; n < piece.times; ++n) {
        auto* p = static_cast<unsigned char*>(piece.zeroed ? arena.allocate_zeroed(piece.size)
                                                           : arena.allocate(piece.size));
        if (piece.zeroed) {
          const bool zero = std::all_of(p, p + piece.size, [](unsigned char b) { return b == 0; });
          EXPECT_TRUE(zero) << c.name << ": piece " << checked;
        }
        // Whatever a piece's owner writes must not reach the pieces handed out after it.
        std::memset(p, 0xAB, piece.size);
        ++checked;
      }
    }
  }
}

}  // namespace
}  // namespace orvel::html::dom::detail
