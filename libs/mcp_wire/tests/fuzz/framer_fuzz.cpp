// Fuzz target: the stdio line framer, with any bytes a server could write, cut into chunks
// at places the input chooses. Lines must never hold a "\n" nor pass the bound, and the
// lines read must be the same whatever the cuts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/mcp_wire/framing.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_mcp_wire_framer {

namespace {

constexpr std::size_t kBound = 64;

std::vector<std::string> lines_of(std::string_view bytes, std::size_t step, bool& failed) {
  orvel::mcp_wire::LineFramer framer(kBound);
  std::vector<std::string> out;
  failed = false;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += step) {
    failed = !framer.feed(bytes.substr(at, step));
    while (auto line = framer.next()) {
      if (line->find('\n') != std::string::npos || line->size() > kBound) __builtin_trap();
      out.push_back(std::move(*line));
    }
  }
  return out;
}

}  // namespace

ORVEL_FUZZ_TARGET(mcp_wire_framer)(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed_whole = false;
  bool failed_cut = false;
  const auto whole = lines_of(bytes, bytes.size() + 1, failed_whole);
  const auto cut = lines_of(bytes, step, failed_cut);
  if (failed_whole != failed_cut) __builtin_trap();
  // A breach may be seen earlier in small chunks; the lines before it agree.
  if (!failed_whole && whole != cut) __builtin_trap();
  for (std::size_t k = 0; k < std::min(whole.size(), cut.size()); ++k) {
    if (whole[k] != cut[k]) __builtin_trap();
  }
  return 0;
}

}  // namespace fuzz_mcp_wire_framer
