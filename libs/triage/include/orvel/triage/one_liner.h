// One-line summaries made glanceable: a reporting lead-in ("The bank says you ...") is
// dropped, the line is held to 100 characters at a clause break, and relative day words are
// written as the day they name counted from the mail's day. The one-time pass rewrites the
// lines stored before these rules.
//
//   std::string line = one_liner::glanceable(one_liner::absolute_days(raw, mail_day));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/core/time.h"
#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::triage::one_liner {

inline constexpr std::string_view kDatesMark = "triage.oneLinerDates.v1";
inline constexpr std::string_view kGlanceableMark = "triage.oneLinerGlanceable.v1";

[[nodiscard]] std::string glanceable(std::string_view text);
[[nodiscard]] std::string absolute_days(std::string_view text, const core::time::CivilDate& day);
// Both one-time passes in the caller's transaction; the number of rows rewritten.
[[nodiscard]] Result<std::int64_t> backfill(store::WriteTx& tx, const core::time::TimeZone& zone);

}  // namespace orvel::triage::one_liner
