// The window of the Sent scan: the range of sent times the scan covers, kept in the
// cursor's Sent-scan state. A window that never existed becomes all time or bounded; a
// bounded one widens (to an earlier start or to all time) and narrows only while the scan
// is incomplete; all time is final. Starts that move by a day or less are ignored, so a
// start worked out from "now" can drift without restarting the scan.
//
//   bool changed = phases::apply_sent_window(cursor, std::nullopt);   // all time
#pragma once

#include <optional>

#include "orvel/sync/model.h"

namespace orvel::sync::phases {

inline constexpr Ts kSentWindowTolerance = 86'400'000;
// One month of "sync.sentScanMonths": 365.25 / 12 days.
inline constexpr Ts kSentMonthMs = 2'629'800'000;

// Applies the wanted start (none: all time) to the cursor; whether the cursor changed.
[[nodiscard]] bool apply_sent_window(CursorRow& cursor, std::optional<Ts> wanted_start);

}  // namespace orvel::sync::phases
