// What provider events become in calendar rows, and the write bodies of an import run
// straight against the sync store: the first-import and completion marks and the listing
// write's rules for local edits, deletions, tokens and the hook event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/sync/calendar.h"
#include "orvel/sync/calendar_import.h"
#include "orvel/sync/hook_host.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

namespace kp = kernel::provider;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the calendar import at two levels: plain conversions of provider values are called
// directly, while the write bodies run in transactions on a fixture store. The CalendarWrites
// tests share one seeded account and calendar and mostly take the same path: store rows, build a
// listing that snapshots their fingerprints, perhaps change the store again, import, then read
// back rows, token, hook calls or log. The moment of the snapshot decides the outcome, because a
// row that differs from it counts as changed while the provider was asked. bare_event supplies a
// minimal one-hour event to which tests add the fields they are about.
kp::RemoteEvent bare_event(const std::string& id, Ts start) {
  kp::RemoteEvent e;
  e.id = id;
  e.title = "Event " + id;
  e.starts_at = start;
  e.ends_at = start + 3'600'000;
  return e;
}

TEST(CalendarValues, ExtrasFollowTheProviderEvent) {
  kp::RemoteEvent e = bare_event("e1", 1000);
  EXPECT_EQ(calendar::extra_of(e), calendar::EventExtra{}) << "a bare event has no extras";

  e.free = true;
  e.kind = kp::EventKind::kFocusTime;
  e.organizer = kp::RemoteAttendee{.email = "boss@x.org", .name = "Boss", .self = true};
  e.attendees = {kp::RemoteAttendee{.email = "a@x.org", .response_status = "accepted"}};
  e.guests_incomplete = true;
  e.video_link = "https://meet/abc";
  // The two reminder fields end in separate columns: reminder_minutes becomes the number array in
  // reminders_json, reminders becomes reminder_overrides_json. The second list is present but
  // empty, and must come out as "[]" rather than NULL, so that no reminders stays distinct from
  // nothing said about reminders.
  e.reminder_minutes = std::vector<std::uint32_t>{10, 30};
  e.reminders = std::vector<contract::types::sync::EventReminder>{};
  e.ai_event = "+42";
  const calendar::EventExtra extra = calendar::extra_of(e);
  EXPECT_EQ(extra.event_type, "focusTime");
  EXPECT_EQ(extra.transparency, "transparent");
  EXPECT_EQ(extra.organizer_name, "Boss");
  EXPECT_TRUE(extra.organizer_self);
  // Compared as exact text, so key order and the explicit null for a missing name are part of the
  // contract. The text also goes into the event fingerprint; writing the same guests in another
  // form would make an unchanged event look edited.
  EXPECT_EQ(extra.attendees_json,
            R"([{"email":"a@x.org","name":null,"optional":false,"organizer":false,)"
            R"("resource":false,"self":false,"status":"accepted"}])");
  EXPECT_TRUE(extra.attendees_omitted);
  EXPECT_EQ(extra.conference_json, R"({"name":null,"url":"https://meet/abc"})");
  EXPECT_EQ(extra.reminders_json, "[10,30]");
  EXPECT_EQ(extra.reminder_overrides_json, "[]") << "an empty list of explicit reminders";
  EXPECT_EQ(extra.ai_event_id, 42);
}

TEST(CalendarValues, AnOrganizerWithoutAddressStillSaysWhetherItIsTheAccount) {
  kp::RemoteEvent e = bare_event("e1", 1000);
  // The empty address counts as no address and becomes NULL, not an empty string. The name is
  // dropped with it, but the self flag is taken from the organizer on its own.
  e.organizer = kp::RemoteAttendee{.email = "", .name = "Team", .self = true};
  const calendar::EventExtra extra = calendar::extra_of(e);
  EXPECT_EQ(extra.organizer_email, std::nullopt);
  EXPECT_EQ(extra.organizer_name, std::nullopt) << "a name needs an address";
  EXPECT_TRUE(extra.organizer_self) << "the event has an organizer, and it is the account";
}

// The whole text must be one optional sign followed by digits that fit 64 bits. "4x" is refused
// instead of read as 4, and the twenty nines are refused instead of clamped to the largest value.
// "+-1" catches a parser that strips the plus and hands "-1" on to a routine that takes a minus.
TEST(CalendarValues, AiEventIdsAreStrictDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"4x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, value] : cases) EXPECT_EQ(calendar::parse_decimal(text), value) << text;
}

TEST(CalendarValues, MasterSummaryAndRowOfAnAllDayMaster) {
  kp::RemoteEvent master = bare_event("m", 1'700'000'000'000);
  // Without an end the summary still writes the key, as "endsAt":null, so its shape stays the same
  // for each master.
  master.ends_at.reset();
  master.all_day = true;
  EXPECT_EQ(calendar::master_json(master),
            R"({"allDay":true,"endsAt":null,"startsAt":1700000000000,"timeZone":null})");

  kp::RemoteEvent e = bare_event("e", 5);
  e.tentative = true;
  e.my_answer = contract::enums::PartStat::kDeclined;
  const EventRow row = calendar::event_row_of(CalendarId(3), e);
  EXPECT_EQ(row.status, "tentative");
  EXPECT_EQ(row.my_partstat, "declined");
  EXPECT_EQ(row.event_type, "default");
  e.my_answer.reset();
  // No answer gives NULL, which has to stay distinct from the "declined" above.
  EXPECT_EQ(calendar::event_row_of(CalendarId(3), e).my_partstat, std::nullopt);
}

// The grant is a list of scopes split at white space, and each scope is compared whole. A prefix
// test would wrongly accept "calendarx" and "calendar.readonly", which both begin with the
// granting "calendar" scope. The ideographic space shows that the split knows more than ASCII
// blanks.
TEST(CalendarValues, OnlyWholeCalendarWriteScopesGrantWrites) {
  const std::string base = "https://www.googleapis.com/auth/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {base + "calendar.readonly", false},
      {"openid " + base + "calendar.events", true},
      {base + "calendar", true},
      {base + "calendarx", false},
      {base + "gmail.modify\u3000" + base + "calendar", true},  // ideographic space
      {"", false}};
  for (const auto& [scopes, writes] : cases) {
    EXPECT_EQ(calendar::grant_writes_calendar(scopes), writes) << scopes;
  }
}

TEST(CalendarValues, WindowsAndTheirTokens) {
  constexpr Ts kWindowNow = 1'800'000'000'000;
  const calendar::EventWindow window = calendar::event_window(kWindowNow, 0, 0);
  EXPECT_EQ(window, (calendar::EventWindow{kWindowNow, kWindowNow + calendar::kDayMs}))
      << "at least one day ahead";
  CalendarRow row;
  row.sync_token = "t";
  // The stored window is seven days wider at both edges, the largest distance at which its token
  // may still be used. Moving only the end by one more millisecond is then enough to lose the
  // token.
  row.sync_from = window.start - 7 * calendar::kDayMs;
  row.sync_to = window.end + 7 * calendar::kDayMs;
  EXPECT_EQ(calendar::usable_token(row, window), "t") << "seven days is still close";
  row.sync_to = window.end + 7 * calendar::kDayMs + 1;
  EXPECT_EQ(calendar::usable_token(row, window), std::nullopt);
  // A stored window at the clock's far ends is far from this one, not a difference that
  // wraps round to "close".
  struct FarEnd {
    Ts from, to;
  };
  // The first two cases put one edge far off and leave the other exact, so each edge has to be
  // able to refuse the token alone. A plain subtraction would overflow here: window.start minus
  // INT64_MIN does not fit a signed 64-bit number.
  for (const FarEnd& far : {FarEnd{INT64_MIN, window.end}, FarEnd{window.start, INT64_MAX},
                            FarEnd{INT64_MIN, INT64_MAX}}) {
    row.sync_from = far.from;
    row.sync_to = far.to;
    EXPECT_EQ(calendar::usable_token(row, window), std::nullopt) << far.from << ".." << far.to;
  }
  // Here a wrapped difference would look close. The true distance between the starts is 2^64 - 1
  // minus two days, which wraps to two days and one millisecond below zero, well inside the seven
  // days. The ends are equal, so only the comparison of the starts can refuse the token.
  const calendar::EventWindow early = calendar::event_window(INT64_MIN + calendar::kDayMs, 0, 0);
  row.sync_from = INT64_MAX - calendar::kDayMs;
  row.sync_to = early.end;
  EXPECT_EQ(calendar::usable_token(row, early), std::nullopt);
}

// Gives the tests account 1 with one calendar that already holds a sync token. Its helpers each
// run a transaction of their own, so a store_event placed between listing() and import() acts like
// another writer that got in while the provider was being asked.
class CalendarWrites : public SyncStoreTest {
 protected:
  static constexpr AccountId kOwner{1};

  // Runs a body in a write transaction and carries its value out. The store's callback returns
  // only Result<void>, so the value is moved into a local, and an error is passed on so that the
  // transaction reports it and the check below fails the test. T must not be void, since
  // std::optional cannot hold it; bodies with nothing to give therefore return a Result<bool>.
  template <class F>
  auto write(F&& body) {
    using T = typename std::invoke_result_t<F&, SyncTx&>::value_type;
    std::optional<T> out;
    // The empty first argument is the hook list. Tests that watch the hooks call write_dyn
    // themselves with a list of their own.
    auto r = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
      auto v = body(tx);
      if (!v) return std::unexpected(v.error());
      out.emplace(std::move(*v));
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return Result<T>(std::move(*out));
  }

  CalendarWrites() {
    seed_account(1);
    auto id = write([&](SyncTx& tx) {
      CalendarRow row;
      row.account_id = kOwner;
      row.remote_id = "primary";
      // listing(false, ...) names this same text as the token it started from, and the held-back
      // test expects to find it unchanged.
      row.sync_token = "old-token";
      return tx.put_calendar(row);
    });
    calendar_ = id.value_or(CalendarId{});
  }

  // Maps provider id to row fingerprint, the form in which a listing carries its snapshot. It
  // reads the store as it is at the call, so calling it later gives a different baseline.
  std::map<std::string, std::string> fingerprints() {
    std::map<std::string, std::string> out;
    auto rows = write([&](SyncTx& tx) { return tx.event_fingerprints(calendar_); });
    for (auto& fp : *rows) out.emplace(fp.remote_id, fp.fingerprint);
    return out;
  }

  // The default title "t" differs from the "Event <id>" that bare_event sets, so a listed bare
  // event with the same id and start is still a change to the stored row.
  void store_event(const std::string& id, Ts start, std::string title = "t") {
    (void)write([&](SyncTx& tx) {  // write() checks the outcome itself
      EventRow row = calendar::event_row_of(calendar_, bare_event(id, start));
      row.title = std::move(title);
      return tx.put_event(row);
    });
  }

  // Sorted, so expectations name the ids alphabetically and do not depend on the order in which
  // the store returns spans.
  std::vector<std::string> stored() {
    auto spans = write([&](SyncTx& tx) { return tx.event_spans(calendar_); });
    std::vector<std::string> out;
    for (auto& s : *spans) out.push_back(s.remote_id);
    std::ranges::sort(out);
    return out;
  }

  // Builds what a finished provider read hands to the import. Call it after storing the rows the
  // import should know and before the changes that should count as concurrent, since the
  // fingerprints are taken here. A full listing has no starting token; an incremental one names
  // the fixture's.
  calendar::ListedEvents listing(bool full, std::vector<kp::RemoteEvent> events) {
    calendar::ListedEvents listed{.account = kOwner, .calendar = calendar_, .now = 100};
    listed.window = {0, 10'000'000};
    listed.full = full;
    listed.fingerprints = fingerprints();
    listed.events = std::move(events);
    listed.token_from = full ? std::nullopt : std::optional<std::string>("old-token");
    listed.next_token = "new-token";
    return listed;
  }

  Result<calendar::ImportOutcome> import(const calendar::ListedEvents& listed) {
    return write([&](SyncTx& tx) { return calendar::import_listing(tx, listed); });
  }

  CalendarId calendar_;
};

TEST_F(CalendarWrites, IncrementalImportsDropOnlyWhatLeftTheWindow) {
  store_event("inside", 1000);
  // Ends at -6'400'000, before the window opens at 0, so the import drops it although the empty
  // listing says nothing about it. "late" ends even earlier, at -16'400'000, but is missing from
  // the snapshot and therefore stays.
  store_event("before", -10'000'000);
  auto listed = listing(false, {});
  store_event("late", -20'000'000);  // stored while the provider was asked
  ASSERT_THAT(import(listed), IsOk());
  EXPECT_THAT(stored(), ElementsAre("inside", "late"));
}

// The window's edges: the start is inside it, the end is not; an event without an end is
// placed by its start, one without a start by nothing.
TEST_F(CalendarWrites, IncrementalImportsTellTheWindowsEdgesApart) {
  struct Case {
    const char* id;
    std::optional<Ts> starts_at;
    std::optional<Ts> ends_at;
    bool kept;
  };
  // The window runs from 0 to 10'000'000. An end of exactly 0 still touches it while -1 does not;
  // a start of 9'999'999 is inside while 10'000'000 is outside.
  const Case cases[] = {
      {"ends-at-start", -3'600'000, 0, true},
      {"ends-just-before-start", -3'600'000, -1, false},
      {"starts-just-before-end", 9'999'999, 10'003'600'000, true},
      {"starts-at-end", 10'000'000, 10'003'600'000, false},
      {"open-at-start", 0, std::nullopt, true},
      {"open-just-before-start", -1, std::nullopt, false},
      {"no-start", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    (void)write([&](SyncTx& tx) {  // write() checks the outcome itself
      EventRow row = calendar::event_row_of(calendar_, bare_event(c.id, 0));
      row.starts_at = c.starts_at;
      row.ends_at = c.ends_at;
      return tx.put_event(row);
    });
  }
  // The listing is built after the loop, so its snapshot holds all the rows. A row stored later
  // would be kept whatever its times, and the edges would go untested.
  ASSERT_THAT(import(listing(false, {})), IsOk());
  const auto left = stored();
  for (const Case& c : cases) {
    EXPECT_EQ(std::ranges::find(left, std::string(c.id)) != left.end(), c.kept) << c.id;
  }
}

TEST_F(CalendarWrites, FullImportsDropWhatTheListingDoesNotMention) {
  // Starts at 1000, inside the window, so only its absence from the full listing can remove it. In
  // an incremental listing the same silence means unchanged.
  store_event("gone", 1000);
  store_event("kept", 2000);
  auto listed = listing(true, {bare_event("kept", 2000), bare_event("new", 3000)});
  ASSERT_THAT(import(listed), IsOk());
  EXPECT_THAT(stored(), ElementsAre("kept", "new"));
  auto row = write([&](SyncTx& tx) { return tx.calendar(calendar_); });
  EXPECT_EQ((*row)->sync_token, "new-token");
  // A full import records the window it covered. usable_token compares these two values with a
  // later window to decide whether the token still serves.
  EXPECT_EQ((*row)->sync_from, 0);
  EXPECT_EQ((*row)->sync_to, 10'000'000);
}

TEST_F(CalendarWrites, ALocalEditDuringTheListingHoldsTheEventAndTheToken) {
  store_event("edited", 1000, "before");
  store_event("deleted", 2000);
  auto listed = listing(false, {bare_event("edited", 1000), bare_event("deleted", 2000)});
  // Changes the title after the snapshot, so the row's fingerprint no longer matches the
  // listing's. The deletion below leaves a fingerprint without a row. The import must neither
  // overwrite the edit nor bring the deleted event back, and keeping the old token means that the
  // provider's changes are offered again next time.
  store_event("edited", 1000, "edited locally");
  (void)write([&](SyncTx& tx) { return tx.delete_event(calendar_, "deleted"); });
  auto outcome = import(listed);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->held_back, 2u) << "an edit and a deletion made while the provider was asked";
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_event WHERE title = 'edited locally'"), 1);
  EXPECT_THAT(stored(), ElementsAre("edited"));
  auto row = write([&](SyncTx& tx) { return tx.calendar(calendar_); });
  EXPECT_EQ((*row)->sync_token, "old-token");

  // A listing that ends without a token leaves none; an incremental one keeps the stored window.
  (void)write([&](SyncTx& tx) {
    CalendarRow windowed = **row;
    // 5 and 6 are unlike the listing's own 0 and 10'000'000, so an incremental import that stored
    // its window would be noticed.
    windowed.sync_from = 5;
    windowed.sync_to = 6;
    return tx.put_calendar(windowed);
  });
  auto tokenless = listing(false, {});
  tokenless.next_token.reset();
  ASSERT_THAT(import(tokenless), IsOk());
  row = write([&](SyncTx& tx) { return tx.calendar(calendar_); });
  EXPECT_EQ((*row)->sync_token, std::nullopt);
  EXPECT_EQ((*row)->sync_from, 5);
  EXPECT_EQ((*row)->sync_to, 6);
}

TEST_F(CalendarWrites, WorkingLocationEntriesAndCancellationsRemoveStoredCopies) {
  store_event("office", 1000);
  store_event("cancelled", 2000);
  kp::RemoteEvent office = bare_event("office", 1000);
  office.kind = kp::EventKind::kWorkingLocation;
  kp::RemoteEvent cancelled = bare_event("cancelled", 2000);
  cancelled.cancelled = true;
  ASSERT_THAT(import(listing(false, {office, cancelled})), IsOk());
  EXPECT_TRUE(stored().empty());
}

// Keeps what the calendar-change hooks were handed.
class CalendarChanges final : public kernel::IngestHooks {
 public:
  // Appended to on each call, so an id handed over twice would show up as a duplicate.
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> prior_ids;

  std::expected<void, ApiError> on_calendar_change_from(
      store::WriteTx&, std::span<const std::int64_t> event_ids,
      std::span<const kernel::PriorEvent> priors) override {
    ids.insert(ids.end(), event_ids.begin(), event_ids.end());
    for (const auto& prior : priors) prior_ids.push_back(prior.id.value());
    return {};
  }
};

// A working-location entry is never stored, whether it stands alone or repeats: each removes
// its stored copy, hands the hooks that copy's earlier state and is counted in the log.
TEST_F(CalendarWrites, EveryWorkingLocationEntryIsCountedAndHandsItsPriorToTheHooks) {
  store_event("office", 1000);
  store_event("weekly-office", 2000);
  store_event("cancelled", 3000);
  kp::RemoteEvent office = bare_event("office", 1000);
  office.kind = kp::EventKind::kWorkingLocation;
  kp::RemoteEvent weekly = bare_event("weekly-office", 2000);
  weekly.kind = kp::EventKind::kWorkingLocation;
  weekly.recurrence = {"RRULE:FREQ=WEEKLY"};
  kp::RemoteEvent cancelled = bare_event("cancelled", 3000);
  cancelled.cancelled = true;
  // A recurrence on a cancellation changes nothing: the copy is removed and its prior handed over,
  // but the log count stays at 2 because this is no working-location entry.
  cancelled.recurrence = {"RRULE:FREQ=DAILY"};
  const auto id_of = [&](const std::string& remote_id) {
    return count("SELECT id FROM calendar_event WHERE remote_id = '" + remote_id + "'");
  };
  // Looked up before the import, which deletes these rows and with them the link from provider id
  // to row id.
  const std::int64_t ids[] = {id_of("office"), id_of("weekly-office"), id_of("cancelled")};
  const auto listed = listing(false, {office, weekly, cancelled});
  auto hooks = std::make_shared<CalendarChanges>();
  const HookList list{hooks};
  // Has to exist before the import runs to catch the line it logs.
  const orvel::testing::LogCapture logs;
  ASSERT_THAT(store().write_dyn(list,
                                [&](SyncTx& tx) -> Result<void> {
                                  ORVEL_TRY_VOID(calendar::import_listing(tx, listed));
                                  return {};
                                }),
              IsOk());
  EXPECT_TRUE(stored().empty());
  EXPECT_THAT(hooks->ids, ElementsAre(ids[0], ids[1], ids[2]));
  EXPECT_THAT(hooks->prior_ids, ::testing::UnorderedElementsAre(ids[0], ids[1], ids[2]));
  EXPECT_EQ(logs.line("skipped working-location events"),
            "debug orvel_sync::calendar calendar import: skipped working-location events count=2");
}

TEST_F(CalendarWrites, EachTouchedEventReachesTheHooksOnceInTheOrderMet) {
  store_event("a", 1000);
  store_event("b", 2000);
  store_event("gone", 3000);
  kp::RemoteEvent a = bare_event("a", 1000);
  a.title = "moved";
  a.recurring_event_id = "s1";
  kp::RemoteEvent b = a;
  b.id = "b";
  b.starts_at = 2000;
  kp::RemoteEvent cancelled = bare_event("c", 4000);
  cancelled.cancelled = true;
  kp::RemoteEvent d = bare_event("d", 5000);
  d.recurring_event_id = "s2";
  // The second entry for "a" meets a row that the first one has just rewritten and that no longer
  // matches the snapshot. The import must know its own write from a local edit, hence the expected
  // held_back of 0.
  kp::RemoteEvent a_again = a;
  a_again.title = "moved again";
  // Repeats in the listing: a cancellation met twice and an event written twice.
  auto listed = listing(true, {a, d, cancelled, b, cancelled, a_again});
  store_event("c", 4000);  // stored while the provider was asked: only its cancellation removes it
  const auto id_of = [&](const std::string& remote_id) {
    return count("SELECT id FROM calendar_event WHERE remote_id = '" + remote_id + "'");
  };
  const std::int64_t ida = id_of("a"), idb = id_of("b"), idc = id_of("c"), gone = id_of("gone");

  auto hooks = std::make_shared<CalendarChanges>();
  const HookList list{hooks};
  std::optional<calendar::ImportOutcome> outcome;
  ASSERT_THAT(store().write_dyn(list,
                                [&](SyncTx& tx) -> Result<void> {
                                  ORVEL_TRY(outcome, calendar::import_listing(tx, listed));
                                  return {};
                                }),
              IsOk());
  EXPECT_THAT(outcome->recurring_ids, ElementsAre("s1", "s2"));
  EXPECT_EQ(outcome->held_back, 0u);
  // "gone" comes first because rows a full listing leaves out are dropped before the listed events
  // are handled. The rest follow their first appearance: a, d, c, b. The repeated "c" and "a" add
  // nothing. The id of "d" can be read only now, as the import created it.
  EXPECT_THAT(hooks->ids, ElementsAre(gone, ida, id_of("d"), idc, idb));
  // "d" is absent here: it was new, so it had no earlier state.
  EXPECT_THAT(hooks->prior_ids, ::testing::UnorderedElementsAre(ida, idb, idc, gone));
  EXPECT_THAT(stored(), ElementsAre("a", "b", "d"));
}

// A listing that matches what is stored, in full or from a token, writes no event and hands
// the hooks nothing; the token still moves on.
TEST_F(CalendarWrites, ReimportingTheStoredEventsTouchesNothing) {
  // The tentative status has to survive the trip into the row and back into the comparison,
  // otherwise each repeat would count as a change.
  kp::RemoteEvent tentative = bare_event("a", 1000);
  tentative.tentative = true;
  const std::vector<kp::RemoteEvent> events{tentative, bare_event("b", 2000)};
  ASSERT_THAT(import(listing(true, events)), IsOk());
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "from a token");
    auto listed = listing(full, events);
    // Each pass has its own token, so the check below proves that this pass stored it even though
    // no event was written.
    listed.next_token = full ? "after-full" : "after-token";
    auto hooks = std::make_shared<CalendarChanges>();
    const HookList list{hooks};
    std::optional<calendar::ImportOutcome> outcome;
    ASSERT_THAT(store().write_dyn(list,
                                  [&](SyncTx& tx) -> Result<void> {
                                    ORVEL_TRY(outcome, calendar::import_listing(tx, listed));
                                    return {};
                                  }),
                IsOk());
    EXPECT_THAT(hooks->ids, IsEmpty());
    EXPECT_EQ(outcome->held_back, 0u);
    EXPECT_THAT(outcome->recurring_ids, IsEmpty());
    EXPECT_THAT(stored(), ElementsAre("a", "b"));
    auto row = write([&](SyncTx& tx) { return tx.calendar(calendar_); });
    EXPECT_EQ((*row)->sync_token, listed.next_token);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_event WHERE status = 'tentative'"), 1);
}

TEST_F(CalendarWrites, FirstImportAndCompletionMarks) {
  (void)write([&](SyncTx& tx) -> Result<bool> {  // write() checks the outcome itself
    CursorRow row;
    row.account_id = kOwner;
    ORVEL_TRY_VOID(tx.put_cursor(row));
    return true;
  });
  // Asked twice, the mark answers the same: a cursor exists and the value seen is 0. A first
  // import that starts over before it completes thus begins from the same state.
  for (int i = 0; i < 2; ++i) {
    auto mark = write([&](SyncTx& tx) { return calendar::mark_first_import(tx, kOwner); });
    EXPECT_EQ(*mark, (calendar::FirstImportMark{true, 0}));
  }
  const calendar::FirstImportMark seen{true, 0};
  struct Case {
    std::string name;
    std::optional<Ts> stored_before;
    bool incomplete;
    std::optional<Ts> expected;
  };
  // The reader saw 0 at its start. If 0 is still stored, the finish stamps 5000; if the value has
  // become NULL, another writer wants a new read and the NULL stays. An incomplete read clears
  // even the time 77.
  const std::vector<Case> cases = {
      {"complete read stamps the time", 0, false, 5000},
      {"another writer cleared it meanwhile", std::nullopt, false, std::nullopt},
      {"an incomplete read clears it", 77, true, std::nullopt},
  };
  for (const auto& c : cases) {
    (void)write([&](SyncTx& tx) -> Result<bool> {  // write() checks the outcome itself
      ORVEL_TRY(auto cursor, tx.cursor(kOwner));
      cursor->calendars_synced_at = c.stored_before;
      ORVEL_TRY_VOID(tx.put_cursor(*cursor));
      ORVEL_TRY_VOID(calendar::finish_read_mark(tx, kOwner, c.incomplete, seen, 5000));
      return true;
    });
    auto cursor = write([&](SyncTx& tx) { return tx.cursor(kOwner); });
    EXPECT_EQ((*cursor)->calendars_synced_at, c.expected) << c.name;
  }
}

// A read that began before the account had a cursor saw 0; the cursor a later writer made
// is stamped when it still holds NULL or that 0, and left when it holds a time.
TEST_F(CalendarWrites, AReadBegunWithoutACursorStampsTheCursorMadeMeanwhile) {
  exec("DELETE FROM sync_cursor");
  auto mark = write([&](SyncTx& tx) { return calendar::mark_first_import(tx, kOwner); });
  EXPECT_EQ(*mark, (calendar::FirstImportMark{false, 0}));
  // The mark must only report the missing cursor, not create one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_cursor"), 0);
  struct Case {
    std::string name;
    std::optional<Ts> made_with;
    std::optional<Ts> expected;
  };
  // The first case is the opposite of the test above: there a cursor was seen at the start, so
  // NULL meant that someone had cleared it. Here none was seen, so NULL is just how the new row
  // began, and it is stamped.
  const std::vector<Case> cases = {
      {"made with NULL", std::nullopt, 5000},
      {"made with 0", 0, 5000},
      {"made with a time", 77, 77},
  };
  for (const auto& c : cases) {
    (void)write([&](SyncTx& tx) -> Result<bool> {  // write() checks the outcome itself
      CursorRow row;
      row.account_id = kOwner;
      row.calendars_synced_at = c.made_with;
      ORVEL_TRY_VOID(tx.put_cursor(row));
      ORVEL_TRY_VOID(calendar::finish_read_mark(tx, kOwner, false, *mark, 5000));
      return true;
    });
    auto cursor = write([&](SyncTx& tx) { return tx.cursor(kOwner); });
    EXPECT_EQ((*cursor)->calendars_synced_at, c.expected) << c.name;
  }
}

TEST_F(CalendarWrites, AnEmptyListOnAnAccountWithoutCalendarsStoresNone) {
  // Removes the fixture's calendar, so that an empty provider list meets an account with nothing
  // stored. The call must succeed with no rows and not make up a default calendar.
  exec("DELETE FROM calendar");
  auto rows = write([&](SyncTx& tx) {
    return calendar::store_calendar_list(tx, kOwner, std::span<const kp::RemoteCalendar>{}, 0);
  });
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace orvel::sync::testing
