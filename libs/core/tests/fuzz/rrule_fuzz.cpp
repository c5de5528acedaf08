// Fuzz target for recurrence lines: reading, expanding, writing back and ending a series
// must not crash or run away on any input; expansions must be ascending, inside their
// window and bounded; a record that writes back must read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/core/rrule.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_rrule {

namespace {

using namespace orvel::core::rrule;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kZones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC",
                                  "No/Such_Zone"};

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

std::int64_t floor_second(std::int64_t ms) {
  const std::int64_t q = ms / 1000;
  return (ms % 1000 < 0 ? q - 1 : q) * 1000;
}

void check_round_trip(const Recurrence& record) {
  const auto written = to_lines(record, false);
  if (!written) return;
  const auto back = parse(*written);
  require(back.has_value() && !back->unsupported);
  require(back->freq == record.freq && back->interval == record.interval);
  require(back->by_day == record.by_day && back->by_month_day == record.by_month_day);
  require(back->count == record.count);
  require(back->until.has_value() == record.until.has_value());
  if (record.until) require(back->until->value() == floor_second(record.until->value()));
}

}  // namespace

ORVEL_FUZZ_TARGET(rrule)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = split_lines(text);
  if (const auto record = parse(lines)) check_round_trip(*record);

  // The anchor and window come from the input's length and first bytes, so the corpus
  // explores zones, all-day series and windows alongside the rule text.
  const std::uint8_t seed = size > 0 ? data[0] : 0;
  SeriesAnchor anchor;
  anchor.time_zone = kZones[seed % 5];
  anchor.all_day = (seed & 0x20) != 0;
  anchor.starts_at = Ts{852076800000 + static_cast<std::int64_t>(size) * 3600000};  // 1997
  anchor.duration = (seed & 0x40) != 0 ? 0 : 3600000;
  const Ts from{anchor.starts_at.value() + static_cast<std::int64_t>(seed) * 86400000 * 30};
  const Ts to{from.value() + 86400000LL * 800};
  if (const auto found = expand(lines, anchor, from, to)) {
    require(found->size() <= 1000);
    for (std::size_t i = 0; i < found->size(); ++i) {
      const std::int64_t t = (*found)[i].value();
      require(t < to.value() && t + std::max<std::int64_t>(anchor.duration, 1) > from.value());
      require(t >= anchor.starts_at.value());
      if (i > 0) require((*found)[i - 1] < (*found)[i]);
    }
  }
  (void)end_before(lines, from, anchor.all_day);
  return 0;
}

}  // namespace fuzz_rrule
