// Fuzz target for what a model answers translation and research, and for the mail text a
// translation splits: any bytes read as a translation answer for 0 to 7 paragraphs, as the
// research proposal, and split into paragraphs and batches. No crash or hang; a read answer
// has exactly n texts; proposals clean to at most 5 queries of at most 200 characters without
// "@"; paragraphs are at most 200, none blank, and every batch holds at most 30 of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/assist/research.h"
#include "orvel/assist/translate.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_translate {

namespace {

void require_translate(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_translate)(const std::uint8_t* data, std::size_t size) {
  namespace translate = orvel::assist::translate;
  namespace research = orvel::assist::research;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    const std::size_t n = size == 0 ? 0 : data[0] % 8;
    if (auto read = translate::content_targets(value, n)) require_translate(read->size() == n);
    if (auto proposed = research::parse_proposed(&value)) {
      const auto kept = research::clean_queries(proposed->queries);
      require_translate(kept.size() <= 5);
      for (const auto& q : kept) {
        require_translate(!q.empty() && orvel::base::utf8_char_count(q) <= 200 &&
                          q.find('@') == std::string::npos);
      }
    }
  }
  const auto paragraphs = translate::split_paragraphs(text);
  require_translate(paragraphs.size() <= translate::kMaxParagraphs);
  for (const auto& p : paragraphs) {
    require_translate(!orvel::base::trim_unicode_space(p).empty());
  }
  for (const auto& batch : translate::batches(translate::targets(paragraphs), paragraphs)) {
    require_translate(!batch.empty() && batch.size() <= translate::kBatchParagraphs);
  }
  return 0;
}

}  // namespace fuzz_assist_translate
