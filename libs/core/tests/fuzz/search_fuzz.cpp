// Fuzz target for the search box: parsing, compiling and rendering any input must not
// crash or hang, spans must lie inside the text and come out sorted, and the compiled
// predicate must survive its JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "orvel/core/search.h"
#include "orvel/core/view.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_search {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <typename Span>
void check_spans(const std::vector<Span>& spans, std::uint32_t length) {
  for (std::size_t i = 0; i < spans.size(); ++i) {
    require(spans[i].start <= spans[i].end && spans[i].end <= length);
    if (i > 0) {
      const auto& a = spans[i - 1];
      const auto& b = spans[i];
      require(a.start < b.start || (a.start == b.start && a.end <= b.end));
    }
  }
}

// The UTF-16 length never exceeds the byte length (a 4-byte sequence is two code units, a
// bad byte one), so spans must end within it.
std::uint32_t utf16_bound(std::string_view text) { return static_cast<std::uint32_t>(text.size()); }

}  // namespace

ORVEL_FUZZ_TARGET(search)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::core;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const search::ParseResult parsed = search::parse(query);
  check_spans(parsed.chips, utf16_bound(query));
  check_spans(parsed.errors, utf16_bound(query));
  (void)search::chips_and_errors_json_text(parsed);

  const search::TimeContext time{time::TimeZone::fixed(-3600 * 5), 1711886400000};
  const view::Pred pred = search::to_predicate(parsed.tree, time);
  nlohmann::json json = pred;
  auto back = view::pred_from_json(json);
  require(back.has_value() && *back == pred);

  (void)search::remote_query(parsed.tree);
  (void)search::compile_rule(query, time);
  return 0;
}

}  // namespace fuzz_search
