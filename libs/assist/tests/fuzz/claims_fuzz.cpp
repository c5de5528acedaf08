// Fuzz target for the time-claim reader: any bytes, any moment and offset. No crash or
// hang; claims are sorted, lie inside the text and last one hour; weekday mismatches lie
// inside the text and name a weekday.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orvel/assist/availability.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_claims {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_claims)(const std::uint8_t* data, std::size_t size) {
  namespace availability = orvel::assist::availability;
  if (size < 4) return 0;
  std::int32_t offset = 0;
  std::memcpy(&offset, data, 2);
  offset = offset % (15 * 60);
  const std::int64_t now = 1'800'000'000'000 + static_cast<std::int64_t>(data[2]) * 3'600'000 * 7;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  const auto found = availability::claims(text, now, offset);
  for (std::size_t i = 0; i < found.size(); ++i) {
    require(found[i].start < found[i].end && found[i].end <= text.size());
    require(found[i].to - found[i].from == 3'600'000);
    if (i > 0) {
      require(found[i - 1].start < found[i].start ||
              (found[i - 1].start == found[i].start && found[i - 1].end <= found[i].end));
    }
  }
  for (const auto& m : availability::weekday_mismatches(text, now, offset)) {
    require(m.start < m.end && m.end <= text.size() && m.weekday < 7);
  }
  (void)availability::describe_point(now, offset);
  return 0;
}

}  // namespace fuzz_assist_claims
