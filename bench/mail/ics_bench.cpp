// Invitations built to be expensive, within the size cap: a zone whose observances carry a
// thousand exclusions each and a daily rule that never fires, resolved the way an invitation
// summary resolves a start; one large zone named by every event of the calendar; and a zone
// whose TZID follows a hundred thousand other properties, matched against every event.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "orvel/mail/ics.h"

namespace {

using namespace orvel::mail;

std::string excluding_zone_calendar() {
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\n";
  for (int o = 0; o < 60; ++o) {
    text +=
        "BEGIN:STANDARD\r\nDTSTART:18000101T000000\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=DAILY;UNTIL=18000102T000000\r\nEXDATE:";
    for (int i = 0; i < 1000; ++i) text += i == 0 ? "17000101T000000" : ",17000101T000000";
    text += "\r\nEND:STANDARD\r\n";
  }
  return text + "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";
}

void BM_HostileZoneResolve(benchmark::State& state) {
  const auto calendar = ics::parse(excluding_zone_calendar());
  const ics::EmbeddedZone& zone = calendar->zones.at(0);
  const ics::CivilDateTime wall{ics::CivilDate{2024, 1, 1}, 12, 0, 0, 0};
  for (auto _ : state) benchmark::DoNotOptimize(zone.to_utc_ms(wall));
}
BENCHMARK(BM_HostileZoneResolve)->Unit(benchmark::kMillisecond);

// One zone, then 1990 events whose start names `tzid`: the most events the BEGIN cap leaves.
std::string zone_and_events(std::string_view zone, std::string_view tzid) {
  std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\n" + std::string(zone) + "END:VTIMEZONE\r\n";
  for (int i = 0; i < 1990; ++i) {
    text += "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "\r\nDTSTART;TZID=" + std::string(tzid) +
            ":20240101T000000\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

void BM_HostileSharedZone(benchmark::State& state) {
  const std::string text =
      zone_and_events("TZID:X\r\nX-PAD:" + std::string(800'000, 'a') + "\r\n", "X");
  for (auto _ : state) benchmark::DoNotOptimize(ics::parse(text));
}
BENCHMARK(BM_HostileSharedZone)->Unit(benchmark::kMillisecond);

void BM_HostileZoneLookup(benchmark::State& state) {
  std::string zone;
  for (int i = 0; i < 100'000; ++i) zone += "X:a\r\n";
  const std::string text = zone_and_events(zone + "TZID:X\r\n", "Y");
  for (auto _ : state) benchmark::DoNotOptimize(ics::parse(text));
}
BENCHMARK(BM_HostileZoneLookup)->Unit(benchmark::kMillisecond);

}  // namespace
