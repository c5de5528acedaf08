// The onset search of one observance: the latest local wall time at or before a given one
// at which the observance took effect, by its start, extra onsets and yearly rule.
#include <algorithm>

#include "orvel/mail/tzrule.h"

namespace orvel::mail::tzrule {
namespace {

constexpr std::size_t kSearchBudget = 50'000;
constexpr std::int32_t kYearsBack = 500;

// Excluded onsets sorted for lookup: the search may test tens of thousands of rule dates
// against up to a thousand exclusions, which a linear scan turns into billions of steps.
using Exclusions = std::vector<CivilDateTime>;

Exclusions sorted_exclusions(const Observance& obs) {
  Exclusions out = obs.excluded_onsets;
  std::sort(out.begin(), out.end());
  return out;
}

bool is_excluded(const Exclusions& excluded, const CivilDateTime& onset) {
  return std::binary_search(excluded.begin(), excluded.end(), onset);
}

// The rule search of an observance that has a rule.
struct OnsetCheck {
  const Observance& obs;
  const ZoneRule& rule;
  const CivilDateTime& wall;
  const Exclusions& exclusions;

  bool excluded(const CivilDateTime& onset) const { return is_excluded(exclusions, onset); }
  bool within_until(const CivilDateTime& onset) const {
    const Until& until = rule.until;
    if (const auto* civil = std::get_if<CivilDateTime>(&until)) return *civil >= onset;
    if (const auto* utc = std::get_if<UtcUntil>(&until)) {
      return utc->seconds >= seconds_as_utc(onset) - obs.offset_from;
    }
    return true;
  }
  CivilDateTime onset_on(const CivilDate& d) const {
    CivilDateTime onset = obs.start;
    onset.date = d;
    return onset;
  }
};

void keep_later(std::optional<CivilDateTime>& best, const CivilDateTime& candidate) {
  if (!best || candidate > *best) best = candidate;
}

void search_without_count(const OnsetCheck& check, std::optional<CivilDateTime>& best) {
  const Observance& obs = check.obs;
  const std::int32_t lowest = std::max(obs.start.date.year, check.wall.date.year - kYearsBack);
  std::size_t budget = kSearchBudget;
  for (std::int32_t year = check.wall.date.year; year >= lowest; --year) {
    const auto dates = check.rule.dates_in_year(obs.start.date, year);
    // The latest date of the year that gives a valid onset ends the search.
    const auto latest = std::find_if(dates.rbegin(), dates.rend(), [&](const CivilDate& d) {
      const CivilDateTime onset = check.onset_on(d);
      return onset > obs.start && onset <= check.wall && !check.excluded(onset) &&
             check.within_until(onset);
    });
    if (latest != dates.rend()) {
      keep_later(best, check.onset_on(*latest));
      return;
    }
    if (dates.size() + 1 >= budget) return;
    budget -= dates.size();
    if (best && best->date.year > year) return;
  }
}

void search_with_count(const OnsetCheck& check, std::uint32_t count,
                       std::optional<CivilDateTime>& best) {
  const Observance& obs = check.obs;
  std::uint32_t occurrence = 1;
  std::size_t budget = kSearchBudget;
  for (std::int32_t year = obs.start.date.year; year <= kMaxYear; ++year) {
    const auto dates = check.rule.dates_in_year(obs.start.date, year);
    for (const CivilDate& d : dates) {
      if (d <= obs.start.date) continue;
      if (occurrence == count) return;
      const CivilDateTime onset = check.onset_on(d);
      if (onset > check.wall || !check.within_until(onset)) return;
      // An excluded onset still uses up an occurrence.
      if (!check.excluded(onset)) keep_later(best, onset);
      ++occurrence;
    }
    if (dates.size() + 1 >= budget) return;
    budget -= dates.size();
    if (year == check.wall.date.year) return;
  }
}

}  // namespace

std::optional<CivilDateTime> Observance::latest_onset(const CivilDateTime& wall) const {
  const Exclusions exclusions = sorted_exclusions(*this);
  std::optional<CivilDateTime> best;
  if (start <= wall && !is_excluded(exclusions, start)) best = start;
  for (const CivilDateTime& extra : extra_onsets) {
    if (extra <= wall && !is_excluded(exclusions, extra)) keep_later(best, extra);
  }
  if (!rule || wall < start) return best;
  const ZoneRule distinct = rule->with_distinct_lists();
  const OnsetCheck check{*this, distinct, wall, exclusions};
  if (rule->count) {
    search_with_count(check, *rule->count, best);
  } else {
    search_without_count(check, best);
  }
  return best;
}

}  // namespace orvel::mail::tzrule
