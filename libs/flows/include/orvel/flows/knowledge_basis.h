// What the knowledge base and its kept sources both stand on: a fact as the model states
// it, its cleaning and its end, and the context groups a caller may see.
//
//   if (auto fact = knowledge::usable_fact(raw)) keep(*fact);
//   ORVEL_TRY(auto groups, knowledge::allowed_groups(conn, caller));
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvel/flows/db.h"
#include "orvel/kernel/caller.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::core::time {
class TimeZone;
}  // namespace orvel::core::time

namespace orvel::flows::knowledge {

inline constexpr std::int64_t kCurrentDefaultMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kCurrentLongestMs = 365 * kDayMs;

// The context groups of the accounts the caller may see, ascending.
[[nodiscard]] Result<std::set<std::int64_t>> allowed_groups(const ::orvel::store::Connection& conn,
                                                            const kernel::Caller& caller);

// One fact as the model states it; the tier stays the model's text.
struct ExtractedFact {
  std::optional<std::string> entity_kind;
  std::optional<std::string> entity_name;
  std::string tier;
  std::string text;
  std::optional<std::int64_t> valid_days;
  std::optional<std::string> valid_until;
  friend bool operator==(const ExtractedFact&, const ExtractedFact&) = default;
};

// The fact cleaned, or none when it may not be stored; an unreadable end date is dropped.
[[nodiscard]] std::optional<ExtractedFact> usable_fact(const ExtractedFact& fact);
// The instant a fact stated to hold through the day the text names stops holding: the next
// midnight in the zone. Only RFC 9557 dates and date-times are read.
[[nodiscard]] std::optional<std::int64_t> stated_end(std::string_view text,
                                                     const core::time::TimeZone& zone);

}  // namespace orvel::flows::knowledge
