// The onset search of one observance: the latest local wall time at or before a given one
// at which the observance took effect, by its start, extra onsets and yearly rule.
#include <algorithm>

#include "orvel/mail/tzrule.h"

namespace orvel::mail::tzrule {
namespace {

constexpr std::size_t kSearchBudget = 50'000;
constexpr std::int32_t kYearsBack = 500;

struct OnsetCheck {
  const Observance& obs;
  const CivilDateTime& wall;

  bool excluded(const CivilDateTime& onset) const {
    return std::find(obs.excluded_onsets.begin(), obs.excluded_onsets.end(), onset) !=
           obs.excluded_onsets.end();
  }
  bool within_until(const CivilDateTime& onset) const {
    const Until& until = obs.rule->until;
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
    const auto dates = obs.rule->dates_in_year(obs.start.date, year);
    for (auto it = dates.rbegin(); it != dates.rend(); ++it) {
      const CivilDateTime onset = check.onset_on(*it);
      if (onset > obs.start && onset <= check.wall && !check.excluded(onset) &&
          check.within_until(onset)) {
        keep_later(best, onset);
        return;
      }
    }
    if (dates.size() + 1 >= budget) return;
    budget -= dates.size();
    if (best && best->date.year > year) return;
  }
}

void search_with_count(const OnsetCheck& check, std::optional<CivilDateTime>& best) {
  const Observance& obs = check.obs;
  std::uint32_t occurrence = 1;
  std::size_t budget = kSearchBudget;
  for (std::int32_t year = obs.start.date.year; year <= kMaxYear; ++year) {
    const auto dates = obs.rule->dates_in_year(obs.start.date, year);
    for (const CivilDate& d : dates) {
      if (d <= obs.start.date) continue;
      if (occurrence == *obs.rule->count) return;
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
  const OnsetCheck check{*this, wall};
  std::optional<CivilDateTime> best;
  if (start <= wall && !check.excluded(start)) best = start;
  for (const CivilDateTime& extra : extra_onsets) {
    if (extra <= wall && !check.excluded(extra)) keep_later(best, extra);
  }
  if (!rule || wall < start) return best;
  if (rule->count) {
    search_with_count(check, best);
  } else {
    search_without_count(check, best);
  }
  return best;
}

}  // namespace orvel::mail::tzrule
