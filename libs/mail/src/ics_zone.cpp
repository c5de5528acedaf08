// Zones defined by a calendar's own VTIMEZONE components.
#include <algorithm>

#include "ics_text.h"
#include "orvel/mail/ics.h"

namespace orvel::mail::ics {
namespace {

constexpr std::int32_t kMaxOffsetSeconds = 93'599;  // 25:59:59

// Gathers dates from all properties of the given name, with one limit for them together. Pieces
// that can't be read are skipped and don't count.
std::vector<CivilDateTime> rule_dates(const RawComponent& child, std::string_view name) {
  std::vector<CivilDateTime> out;
  for (const RawProperty& prop : child.properties) {
    if (prop.name != name) continue;
    for (std::string_view piece : ics_text::split(prop.value, ',')) {
      if (out.size() >= kMaxRuleDates) return out;
      // A period counts by its start.
      piece = piece.substr(0, piece.find('/'));
      if (const auto parsed = tzrule::parse_rule_date(piece)) out.push_back(parsed->first);
    }
  }
  return out;
}

// Needs a readable DTSTART and TZOFFSETTO; without either the observance is left out and the rest
// of the zone still counts.
std::optional<tzrule::Observance> observance_of(const RawComponent& child) {
  const RawProperty* start = child.property("DTSTART");
  const RawProperty* to = child.property("TZOFFSETTO");
  if (!start || !to) return std::nullopt;
  const auto start_time = parse_local_datetime(base::trim_unicode_space(start->value));
  const auto offset_to = tzrule::parse_utc_offset(to->value);
  if (!start_time || !offset_to) return std::nullopt;
  tzrule::Observance obs;
  obs.start = *start_time;
  obs.offset_to = *offset_to;
  // A missing or unreadable TZOFFSETFROM falls back to the offset after the change, as if the
  // clock had not moved.
  obs.offset_from = *offset_to;
  if (const RawProperty* from = child.property("TZOFFSETFROM")) {
    obs.offset_from = tzrule::parse_utc_offset(from->value).value_or(*offset_to);
  }
  if (const RawProperty* rrule = child.property("RRULE")) {
    obs.rule = tzrule::ZoneRule::parse(rrule->value);
  }
  obs.extra_onsets = rule_dates(child, "RDATE");
  obs.excluded_onsets = rule_dates(child, "EXDATE");
  return obs;
}

}  // namespace

std::optional<EmbeddedZone> EmbeddedZone::from_component(const RawComponent& component) {
  const RawProperty* tzid = component.property("TZID");
  if (!tzid) return std::nullopt;
  EmbeddedZone zone{std::string(base::trim_unicode_space(tzid->value)), {}};
  for (const RawComponent& child : component.children) {
    // Counts accepted observances only, so unreadable ones don't use up the limit.
    if (zone.observances.size() >= kMaxObservances) break;
    if (child.name != "STANDARD" && child.name != "DAYLIGHT") continue;
    if (auto obs = observance_of(child)) zone.observances.push_back(std::move(*obs));
  }
  // A zone returned from here has at least one observance, so offset_at can answer from the zone's
  // own data.
  if (zone.observances.empty()) return std::nullopt;
  return zone;
}

// The observance with the latest onset wins. If DAYLIGHT reports 31 March and STANDARD 27 October
// of the year before, the offset_to of DAYLIGHT applies. On equal onsets the one listed first
// stays, as the comparison is strict.
std::int32_t EmbeddedZone::offset_at(const CivilDateTime& wall) const {
  const tzrule::Observance* winner = nullptr;
  std::optional<CivilDateTime> winner_onset;
  for (const tzrule::Observance& obs : observances) {
    const auto onset = obs.latest_onset(wall);
    if (onset && (!winner_onset || *onset > *winner_onset)) {
      winner = &obs;
      winner_onset = onset;
    }
  }
  if (winner) return winner->offset_to;
  if (observances.empty()) return 0;
  // No observance has begun by this time, so the offset in force before the earliest one applies.
  const auto earliest = std::min_element(
      observances.begin(), observances.end(),
      [](const tzrule::Observance& a, const tzrule::Observance& b) { return a.start < b.start; });
  return earliest->offset_from;
}

// Offsets count east of UTC, so they are subtracted: 12:00 at 7200 seconds is 10:00 UTC.
std::optional<std::int64_t> EmbeddedZone::to_utc_ms(const CivilDateTime& wall) const {
  const std::int32_t offset = offset_at(wall);
  if (offset > kMaxOffsetSeconds || offset < -kMaxOffsetSeconds) return std::nullopt;
  const std::int64_t seconds = tzrule::seconds_as_utc(wall) - offset;
  // Taking off the offset can push a time near the edge out of the range civil times cover.
  if (!tzrule::civil_from_seconds(seconds)) return std::nullopt;
  // Fractions of a millisecond are cut off, not rounded.
  return seconds * 1000 + wall.nanosecond / 1'000'000;
}

}  // namespace orvel::mail::ics
