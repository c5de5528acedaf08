// Fuzz target for the readers of model and mail text: dates the model writes, days named in
// to-do and mail text, one-line summaries and to-do cleaning. Any input is read without a
// crash, and every day found lies in the supported calendar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/testing/fuzz_target.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/one_liner.h"
#include "orvel/triage/todos.h"

namespace fuzz_triage_dates {

namespace {

using orvel::triage::Day;

void check(const Day& day) {
  if (!orvel::core::time::is_valid(day)) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(triage_dates)(const std::uint8_t* data, std::size_t size) {
  namespace triage = orvel::triage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto zone = orvel::core::time::TimeZone::utc();
  const Day reference{2025, 3, 12};
  const Day edge{9999, 12, 30};
  (void)triage::extraction::parse_when(text, zone);
  for (const Day& ref : {reference, edge}) {
    if (auto d = triage::todos::stated_due(text, ref)) check(*d);
    for (const auto& d : triage::todos::stated_dues(text, ref)) check(d);
    for (const auto& d : triage::todos::marked_dues(text, ref)) check(d);
    check(triage::dates::fix_day(ref, text, Day{2025, 3, 1}, ref));
    for (const auto& d : triage::dates::event_days(text, "meeting", ref)) check(d);
    (void)triage::dates::states_day(text, ref);
    (void)triage::dates::mail_deadline(text, text, ref);
    (void)triage::one_liner::absolute_days(text, ref);
  }
  (void)triage::dates::tied_event(text);
  (void)triage::dates::meeting_signal(text, text);
  (void)triage::dates::meeting_needs_signal(text, text);
  (void)triage::one_liner::glanceable(text);
  (void)triage::todos::clean_text(text);
  (void)triage::todos::near_duplicate(text, "Send the report on example.com");
  (void)triage::todos::overlapping_task(text, text);
  return 0;
}

}  // namespace fuzz_triage_dates
