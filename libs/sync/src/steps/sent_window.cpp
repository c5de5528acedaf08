#include "sent_window.h"

#include <limits>

namespace orvel::sync::phases {
namespace {

constexpr Ts kMin = std::numeric_limits<Ts>::min();
constexpr Ts kMax = std::numeric_limits<Ts>::max();

Ts minus_day(Ts at) { return at < kMin + kSentWindowTolerance ? kMin : at - kSentWindowTolerance; }
Ts plus_day(Ts at) { return at > kMax - kSentWindowTolerance ? kMax : at + kSentWindowTolerance; }

// A window whose end is at or before its start has nothing left to scan.
void complete_if_empty(CursorRow& cursor) {
  const SentScanState& s = cursor.sent_scan;
  if (s.until && s.since && *s.until <= *s.since) {
    cursor.sent_scan_complete = true;
    cursor.sent_page_token.reset();
  }
}

// The scan goes on from where it got to towards the new start.
bool move_start(CursorRow& cursor, std::optional<Ts> wanted) {
  SentScanState& s = cursor.sent_scan;
  if (s.frontier) s.until = s.frontier;
  s.since = wanted;
  cursor.sent_page_token.reset();
  complete_if_empty(cursor);
  return true;
}

bool first_window(CursorRow& cursor, std::optional<Ts> wanted) {
  SentScanState& s = cursor.sent_scan;
  s.window = true;
  if (cursor.sent_scan_complete) {
    // A scan finished before windows existed covered all time.
    s.since.reset();
    s.until.reset();
    return true;
  }
  s.since = wanted;
  if (cursor.sent_scan_started_at) {
    s.until = s.frontier;
    cursor.sent_page_token.reset();
  }
  complete_if_empty(cursor);
  return true;
}

}  // namespace

bool apply_sent_window(CursorRow& cursor, std::optional<Ts> wanted) {
  SentScanState& s = cursor.sent_scan;
  if (!s.window) return first_window(cursor, wanted);
  if (!s.since) return false;
  const Ts since = *s.since;
  const bool widening = !wanted || *wanted < minus_day(since);
  if (!widening) {
    if (cursor.sent_scan_complete || *wanted <= plus_day(since)) return false;
    return move_start(cursor, wanted);
  }
  if (cursor.sent_scan_complete) {
    s.until = since;
    s.since = wanted;
    cursor.sent_scan_complete = false;
    cursor.sent_page_token.reset();
    complete_if_empty(cursor);
    return true;
  }
  return move_start(cursor, wanted);
}

}  // namespace orvel::sync::phases
