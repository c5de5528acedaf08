// The Sent scan window: first application, widening, narrowing, the one-day tolerance and
// the completion test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "steps/sent_window.h"

namespace orvel::sync::testing {
namespace {

// 24 * 60 * 60 * 1000, so Ts values count milliseconds here.
constexpr Ts kWindowDay = 86'400'000;
// Day 1000 lies far from both ends of Ts, so the offsets of up to 50 days used below stay in
// range.
constexpr Ts kT = 1'000 * kWindowDay;

// One call of apply_sent_window: the cursor before it, the wanted start, then the expected return
// value and cursor fields. An empty wanted start asks for all time.
struct WindowCase {
  std::string name;
  CursorRow before;
  std::optional<Ts> wanted;
  bool changed;
  SentScanState scan;
  bool complete;
  bool token_kept;
};

// As since it means no lower bound, as until no upper bound.
constexpr std::optional<Ts> kNone = std::nullopt;
// A start at kFirst + 10 less one day would fall below this value, and kLast - 10 plus one day
// would pass the one below.
constexpr Ts kFirst = std::numeric_limits<Ts>::min();
constexpr Ts kLast = std::numeric_limits<Ts>::max();

// The scan runs from new to old: the frontier is the oldest point reached, so what remains lies
// between since and frontier.
SentScanState state(bool window, std::optional<Ts> since, std::optional<Ts> until,
                    std::optional<Ts> frontier = std::nullopt) {
  SentScanState s;
  s.window = window;
  s.since = since;
  s.until = until;
  s.frontier = frontier;
  return s;
}

// Sets a page token in each cursor, so that a case can tell whether the call dropped it. For an
// unwindowed, incomplete scan, the started mark decides whether the frontier becomes the end of
// the window.
CursorRow scan_cursor(SentScanState scan, bool complete, bool started = false) {
  CursorRow c;
  c.sent_scan = scan;
  c.sent_scan_complete = complete;
  c.sent_page_token = "tok";
  if (started) c.sent_scan_started_at = 1;
  return c;
}

// Cases that report no change keep the page token. Moving the bounds of a window already applied
// drops it, since a token belongs to the listing it came from. A window whose start lies after its
// end has nothing left to scan and counts as complete.
TEST(SentScanWindow, Rules) {
  // With kT as the start, five days remain. Widening by ten days leaves kT - 10 days up to f,
  // while narrowing to kT + 10 days puts the start past f and leaves nothing.
  const Ts f = kT + 5 * kWindowDay;  // where an incomplete scan got to
  // Widening a complete scan from kT to kT - 10 days sets the end to kT, so only the ten new days
  // are scanned and the part after kT is not read twice.
  const std::vector<WindowCase> cases = {
      {"first, complete before windows: all time", scan_cursor(state(false, kNone, kNone), true),
       kT, true, state(true, kNone, kNone), true, true},
      {"first, not started: bounded", scan_cursor(state(false, kNone, kNone), false), kT, true,
       state(true, kT, kNone), false, true},
      {"first, started: ends at the frontier",
       scan_cursor(state(false, kNone, kNone, kT + 50 * kWindowDay), false, true), kT, true,
       state(true, kT, kT + 50 * kWindowDay, kT + 50 * kWindowDay), false, false},
      {"first, started, frontier before start: complete",
       scan_cursor(state(false, kNone, kNone, kT - kWindowDay), false, true), kT, true,
       state(true, kT, kT - kWindowDay, kT - kWindowDay), true, false},
      {"first, not started: the end it had stays",
       scan_cursor(state(false, kNone, kT + 3 * kWindowDay), false), kT, true,
       state(true, kT, kT + 3 * kWindowDay), false, true},
      {"first, not started, end before the start: complete",
       scan_cursor(state(false, kNone, kT - 1), false), kT, true, state(true, kT, kT - 1), true,
       false},
      {"all time is final", scan_cursor(state(true, kNone, kNone), false), kT, false,
       state(true, kNone, kNone), false, true},
      {"a day earlier is no change", scan_cursor(state(true, kT, kNone), true), kT - kWindowDay,
       false, state(true, kT, kNone), true, true},
      {"widen a complete scan", scan_cursor(state(true, kT, kNone), true), kT - 10 * kWindowDay,
       true, state(true, kT - 10 * kWindowDay, kT), false, false},
      {"widen a complete scan to all time", scan_cursor(state(true, kT, kNone), true), kNone, true,
       state(true, kNone, kT), false, false},
      {"widen an incomplete scan from its frontier", scan_cursor(state(true, kT, kNone, f), false),
       kT - 10 * kWindowDay, true, state(true, kT - 10 * kWindowDay, f, f), false, false},
      {"narrowing a complete scan is ignored", scan_cursor(state(true, kT, kNone), true),
       kT + 10 * kWindowDay, false, state(true, kT, kNone), true, true},
      {"a day and a millisecond earlier widens", scan_cursor(state(true, kT, kNone), true),
       kT - kWindowDay - 1, true, state(true, kT - kWindowDay - 1, kT), false, false},
      {"narrowing by a day and a millisecond moves the start",
       scan_cursor(state(true, kT, kNone), false), kT + kWindowDay + 1, true,
       state(true, kT + kWindowDay + 1, kNone), false, false},
      {"narrowing by a day is ignored", scan_cursor(state(true, kT, kNone), false), kT + kWindowDay,
       false, state(true, kT, kNone), false, true},
      {"narrowing an incomplete scan past its frontier completes it",
       scan_cursor(state(true, kT, kNone, f), false), kT + 10 * kWindowDay, true,
       state(true, kT + 10 * kWindowDay, f, f), true, false},
      // The day of tolerance stops at the ends of the clock instead of wrapping.
      {"the first moment is within a day of a start near it",
       scan_cursor(state(true, kFirst + 10, kNone), false), kFirst, false,
       state(true, kFirst + 10, kNone), false, true},
      {"the last moment is within a day of a start near it",
       scan_cursor(state(true, kLast - 10, kNone), false), kLast, false,
       state(true, kLast - 10, kNone), false, true},
  };
  for (const auto& c : cases) {
    // The call edits its argument in place and the table is const, so it works on a copy.
    CursorRow cursor = c.before;
    EXPECT_EQ(phases::apply_sent_window(cursor, c.wanted), c.changed) << c.name;
    // Compares the whole state, so a frontier lost while the bounds move fails here too.
    EXPECT_EQ(cursor.sent_scan, c.scan) << c.name;
    EXPECT_EQ(cursor.sent_scan_complete, c.complete) << c.name;
    EXPECT_EQ(cursor.sent_page_token.has_value(), c.token_kept) << c.name;
  }
}

}  // namespace
}  // namespace orvel::sync::testing
