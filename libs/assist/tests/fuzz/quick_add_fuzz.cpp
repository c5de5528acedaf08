// Fuzz target for quick add's readers: the offline parser over any note and the model
// answer reader over any JSON, each resolved into times. No crash or hang; every reading
// keeps its limits and every event ends after it starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/assist/quick_add.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_quick_add {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const orvel::assist::quick_add::QuickAddAnswer& a) {
  namespace quick_add = orvel::assist::quick_add;
  require(orvel::base::utf8_char_count(a.title) <= 200);
  require(a.people.size() <= 20);
  require(!a.duration_minutes || (*a.duration_minutes >= 1 && *a.duration_minutes <= 10080));
  require(a.confidence >= 0.0F && a.confidence <= 1.0F);
  require(!a.time || (a.time->hour < 24 && a.time->minute < 60));
  const auto zone = *quick_add::TimeZone::named("Europe/Berlin");
  const auto times = quick_add::resolve_times(a, 1'800'000'000'000, zone, 60);
  require(times.end > times.start);
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_quick_add)(const std::uint8_t* data, std::size_t size) {
  namespace quick_add = orvel::assist::quick_add;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto note = quick_add::normalize_note(text);
  check(quick_add::offline(note));
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) {
    if (auto read = quick_add::interpret(json)) check(*read);
  }
  (void)quick_add::parse_day(text);
  (void)quick_add::parse_hm(text);
  return 0;
}

}  // namespace fuzz_assist_quick_add
