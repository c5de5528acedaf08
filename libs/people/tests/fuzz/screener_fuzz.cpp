// Fuzz target for the two texts the screener reads back from outside: a message's stored
// authentication summary and a page cursor. No crash or hang on any text; what reads writes
// back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/mail/auth.h"
#include "orvel/people/db.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_screener_texts {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(screener_texts)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto summary = orvel::mail::auth::read_summary(text)) {
    namespace auth = orvel::mail::auth;
    const nlohmann::json again = {{"spf", auth::to_text(summary->spf)},
                                  {"dkim", auth::to_text(summary->dkim)},
                                  {"dmarc", auth::to_text(summary->dmarc)},
                                  {"ok", summary->ok}};
    require(auth::read_summary(again.dump()) == summary);
  }
  if (const auto cursor = orvel::people::db::parse_cursor(text)) {
    const std::string written = orvel::people::db::cursor(cursor->first, cursor->second);
    require(orvel::people::db::parse_cursor(written) == cursor);
  }
  return 0;
}

}  // namespace fuzz_screener_texts
