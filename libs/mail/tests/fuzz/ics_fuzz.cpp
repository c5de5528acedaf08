// Fuzz target for calendar reading: any text reads or fails with one of the two kinds, and
// what reads stays inside the caps; every event's times resolve without crashing.
#include <date/tz.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/mail/ics.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_ics {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(ics)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::mail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cal = ics::parse(input);
  if (!cal) {
    require(cal.error() == MailError::kTooLarge || cal.error() == MailError::kInvalidCalendar);
    return 0;
  }
  static const date::time_zone* utc = date::locate_zone("Etc/UTC");
  const ics::ZoneLookup none = [](std::string_view) -> const date::time_zone* { return nullptr; };
  for (const auto& zone : cal->zones) {
    require(!zone.observances.empty() && zone.observances.size() <= ics::kMaxObservances);
  }
  for (const auto& event : cal->events) {
    require(!event.uid.empty() && event.attendees.size() <= ics::kMaxAttendees);
    (void)ics::invite_extraction(*cal, event, {"me@example.com"}, none, *utc);
  }
  return 0;
}

}  // namespace fuzz_ics
