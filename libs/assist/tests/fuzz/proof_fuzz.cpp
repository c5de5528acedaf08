// Fuzz target for what proofreading reads from the model and the diff it runs on it: the
// grammar answer reader over any JSON text (findings stay inside their blocks, offsets in
// order) and both region functions over any pair of lines (regions lie on character
// boundaries inside both texts, in text order, and never cover equal texts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/proof.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_proof {

namespace {

namespace proof = orvel::assist::proof;

void require(bool condition) {
  if (!condition) std::abort();
}

bool boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void check_region(std::string_view a, std::string_view b, const proof::Region& r) {
  require(r.a0 <= r.a1 && r.a1 <= a.size() && r.b0 <= r.b1 && r.b1 <= b.size());
  if (orvel::base::is_valid_utf8(a)) require(boundary(a, r.a0) && boundary(a, r.a1));
  if (orvel::base::is_valid_utf8(b)) require(boundary(b, r.b0) && boundary(b, r.b1));
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_proof)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Lines: the input cut at its first line feed.
  const auto cut = input.find('\n');
  const auto a = input.substr(0, cut);
  const auto b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const auto regions = proof::changed_regions(a, b);
  require(a != b || regions.empty());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    check_region(a, b, regions[i]);
    // Neighbouring insertions may both be anchored to the word between them.
    if (i > 0) require(regions[i - 1].a0 <= regions[i].a0 && regions[i - 1].b0 <= regions[i].b0);
  }
  if (auto one = proof::changed_region(a, b)) {
    require(a != b);
    check_region(a, b, *one);
  }
  const auto value = nlohmann::json::parse(input, nullptr, false);
  if (value.is_discarded()) return 0;
  auto read = proof::read_grammar(&value);
  if (!read) return 0;
  std::vector<proof::TextBlock> blocks(3);
  blocks[0].text = "I has a dog and teh cat.";
  blocks[0].path = {0};
  blocks[1].path = {1};
  blocks[2].text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80 Anna";
  blocks[2].path = {2};
  proof::rebuild_blank_lines(*read, blocks);
  for (const auto& f : proof::grammar_findings(*read, blocks, "m")) {
    require(f.text_start <= f.text_end);
    require(f.replacement.has_value());
    require(f.block_path.size() == 1 && f.block_path[0] < blocks.size());
  }
  (void)proof::read_reason(&value);
  (void)proof::read_confirm(&value);
  (void)proof::reason_findings(&value, blocks);
  return 0;
}

}  // namespace fuzz_assist_proof
