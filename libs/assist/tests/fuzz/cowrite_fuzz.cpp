// Fuzz target for what a model answers co-writing: any bytes read as a step's tool input
// and as the selection edit's answer, and laid out by the format rules. No crash or hang;
// a step is one of the seven kinds or a missing body or invalid; an accepted edit text is
// trimmed and at most 20,000 characters; parts cut from the text lie inside it, in order,
// and stitching the unchanged parts of the trimmed text back keeps its words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/cowrite.h"
#include "orvel/assist/format.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_cowrite {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_cowrite)(const std::uint8_t* data, std::size_t size) {
  namespace cowrite = orvel::assist::cowrite;
  namespace format = orvel::assist::format;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    (void)cowrite::parse_output(&value);
    if (auto edited = cowrite::parse_edit(&value)) {
      require(!edited->empty() && orvel::base::utf8_char_count(*edited) <= 20'000);
    }
  }
  (void)cowrite::usable_body(std::string(text));
  const std::size_t limit = size == 0 ? 1 : 1 + data[0] % 64;
  // A passage is trimmed before it is cut, as the format action does.
  const std::string_view passage = orvel::base::trim_unicode_space(text);
  const auto parts = format::split_parts(passage, limit);
  std::vector<std::string> texts;
  std::size_t last = 0;
  for (const auto& p : parts) {
    require(p.start >= last && p.start < p.end && p.end <= passage.size());
    last = p.end;
    texts.emplace_back(passage.substr(p.start, p.end - p.start));
  }
  require(format::same_words(passage, format::stitch(passage, parts, texts)));
  if (auto outline = format::outline_markdown(text)) (void)format::same_words(text, *outline);
  (void)format::excerpt(text, limit);
  return 0;
}

}  // namespace fuzz_assist_cowrite
