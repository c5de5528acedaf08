// Calendars, events and series through the sync store.
#include <algorithm>
#include <string>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Exercises the sync store's calendar, event and series methods inside transactions: write()
// bodies change rows, and read() bodies query them or show that a writer is refused there. The
// fixture seeds two accounts and one calendar, which event() rows belong to unless a test moves
// them. Bodies fill locals captured by reference, and ORVEL_TRY leaves a body at the first error,
// so the transaction's result is asserted before those locals are examined. count() and exec()
// reach the tables by SQL, past the store's methods.
class SyncCalendars : public SyncRowsTest {
 protected:
  void SetUp() override {
    seed_account(1);
    // The second account lets tests reuse a provider id under another owner and check which
    // account a prior names.
    seed_account(2);
    auto r = write([&](SyncTx& tx) -> Result<void> {
      CalendarRow row;
      row.account_id = AccountId(1);
      row.remote_id = "primary";
      ORVEL_TRY(calendar_, tx.put_calendar(row));
      return {};
    });
    EXPECT_TRUE(r.has_value());
  }
  // A timed event from 100 to 200 in the fixture's calendar. Passing std::nullopt leaves a time
  // NULL, which the window tests need.
  EventRow event(std::string remote_id, std::optional<Ts> start = 100,
                 std::optional<Ts> end = 200) {
    EventRow row;
    row.calendar_id = calendar_;
    row.remote_id = std::move(remote_id);
    row.starts_at = start;
    row.ends_at = end;
    return row;
  }
  CalendarId calendar_;
};

TEST_F(SyncCalendars, CalendarsUpsertByRemoteIdAndOverwriteLocalChoices) {
  CalendarRow again;
  again.account_id = AccountId(1);
  again.remote_id = "primary";
  again.name = "Work";
  // put_calendar writes the row as given, including choices made locally. A caller that wants to
  // keep them has to read the stored row and carry them over first.
  again.selected_home = false;
  CalendarRow other;
  other.account_id = AccountId(2);
  other.remote_id = "primary";
  CalendarId same;
  CalendarId second;
  std::vector<CalendarRow> all;
  std::vector<CalendarRow> mine;
  std::optional<CalendarRow> one;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // The row carries no id, so it is matched by account and provider id and answers
                // the existing calendar's id. The next line uses the same "primary" under account
                // 2 and gets a calendar of its own.
                ORVEL_TRY(same, tx.put_calendar(again));
                ORVEL_TRY(second, tx.put_calendar(other));
                ORVEL_TRY(all, tx.calendars(std::nullopt));
                ORVEL_TRY(mine, tx.calendars(AccountId(1)));
                ORVEL_TRY(one, tx.calendar(calendar_));
                return {};
              }),
              IsOk());
  EXPECT_EQ(same, calendar_);
  EXPECT_EQ(all.size(), 2u);
  ASSERT_EQ(mine.size(), 1u);
  // The row was sent without an id, so the stored one must be filled in before whole rows can be
  // compared.
  again.id = calendar_;
  EXPECT_EQ(mine[0], again);
  EXPECT_EQ(one, again);
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.put_calendar(again)); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

TEST_F(SyncCalendars, EventsAreWrittenOnlyWhenAColumnDiffers) {
  auto e = event("e1");
  e.title = "Standup";
  std::optional<EventId> first;
  // Starts with a value, so that the std::nullopt expected later can only come from the call. An
  // id means that the row was written, std::nullopt that it already matched.
  std::optional<EventId> unchanged = EventId(1);
  std::optional<EventId> etag_only;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(first, tx.put_event_if_changed(e));
                ORVEL_TRY(unchanged, tx.put_event_if_changed(e));
                // The etag alone is enough to cause a write, yet it does not appear in the
                // fingerprint checked below. Such a write therefore does not make the row look
                // locally edited to an import.
                e.etag = "v2";
                ORVEL_TRY(etag_only, tx.put_event_if_changed(e));
                return {};
              }),
              IsOk());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(unchanged, std::nullopt);
  EXPECT_EQ(etag_only, first);
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE event_type = 'default'"), 1);

  std::vector<EventFingerprint> prints;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(prints, tx.event_fingerprints(calendar_));
                return {};
              }),
              IsOk());
  // Fourteen values in fixed order: the title, start 100, end 200, 0 for not all day, then ten
  // NULL columns that keep their places as null.
  EXPECT_THAT(
      prints,
      ElementsAre(EventFingerprint{
          "e1", R"(["Standup",100,200,0,null,null,null,null,null,null,null,null,null,null])"}));
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.put_event(e)); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

// Each of the 26 columns after the key takes part in the guard, a value going to NULL too;
// an empty event type is the stored "default" and so changes nothing.
TEST_F(SyncCalendars, EveryColumnButTheKeyCountsAsAChange) {
  // Fills the nullable columns, so that a reset() in the table below is a real change from a value
  // to NULL and not from NULL to NULL.
  auto full = event("full");
  full.ical_uid = "uid";
  full.title = "T";
  full.location = "L";
  full.meet_url = "M";
  full.status = "confirmed";
  full.my_partstat = "accepted";
  full.transparency = "opaque";
  full.organizer_email = "o@x";
  full.organizer_name = "O";
  full.attendees_json = "[]";
  full.conference_json = "{}";
  full.start_tz = "UTC";
  full.description = "D";
  full.recurring_event_id = "R";
  full.reminders_json = "{}";
  full.html_link = "H";
  full.orvel_thread = "1";
  full.etag = "E";
  full.reminder_overrides_json = "[]";
  full.ai_event_id = 7;
  struct Case {
    const char* column;
    void (*change)(EventRow&);
  };
  // Each entry changes exactly one column, so a column missing from the comparison fails under its
  // own name. The lambdas capture nothing and so convert to the plain function pointer in Case.
  const std::vector<Case> cases = {
      {"ical_uid", [](EventRow& e) { e.ical_uid.reset(); }},
      {"title", [](EventRow& e) { e.title = "T2"; }},
      {"starts_at", [](EventRow& e) { e.starts_at.reset(); }},
      {"ends_at", [](EventRow& e) { e.ends_at = 201; }},
      {"all_day", [](EventRow& e) { e.all_day = true; }},
      {"location", [](EventRow& e) { e.location.reset(); }},
      {"meet_url", [](EventRow& e) { e.meet_url = "M2"; }},
      {"status", [](EventRow& e) { e.status = "tentative"; }},
      {"my_partstat", [](EventRow& e) { e.my_partstat.reset(); }},
      {"event_type", [](EventRow& e) { e.event_type = "focusTime"; }},
      {"transparency", [](EventRow& e) { e.transparency = "transparent"; }},
      {"organizer_email", [](EventRow& e) { e.organizer_email.reset(); }},
      {"organizer_name", [](EventRow& e) { e.organizer_name = "P"; }},
      {"organizer_self", [](EventRow& e) { e.organizer_self = true; }},
      {"attendees_json", [](EventRow& e) { e.attendees_json = "[{}]"; }},
      {"attendees_omitted", [](EventRow& e) { e.attendees_omitted = true; }},
      {"conference_json", [](EventRow& e) { e.conference_json.reset(); }},
      {"start_tz", [](EventRow& e) { e.start_tz = "Europe/Oslo"; }},
      {"description", [](EventRow& e) { e.description = ""; }},
      {"recurring_event_id", [](EventRow& e) { e.recurring_event_id.reset(); }},
      {"reminders_json", [](EventRow& e) { e.reminders_json = "[]"; }},
      {"html_link", [](EventRow& e) { e.html_link.reset(); }},
      {"orvel_thread", [](EventRow& e) { e.orvel_thread = "2"; }},
      {"etag", [](EventRow& e) { e.etag = "E2"; }},
      {"reminder_overrides_json", [](EventRow& e) { e.reminder_overrides_json.reset(); }},
      {"ai_event_id", [](EventRow& e) { e.ai_event_id.reset(); }},
  };
  ASSERT_EQ(cases.size(), 26u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto changed = full;
    c.change(changed);
    std::optional<EventId> stored;
    std::optional<EventId> differs;
    std::optional<EventId> again = EventId(1);
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  // Also undoes the previous round: the stored row still carries that round's
                  // change, so writing the full row differs and answers an id. In the first round
                  // it inserts the row. The second call must then see the single changed column,
                  // and the third must see no difference.
                  ORVEL_TRY(stored, tx.put_event_if_changed(full));
                  ORVEL_TRY(differs, tx.put_event_if_changed(changed));
                  ORVEL_TRY(again, tx.put_event_if_changed(changed));
                  return {};
                }),
                IsOk());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(differs, stored);
    EXPECT_EQ(again, std::nullopt);
  }
  auto untyped = full;
  untyped.event_type = "default";
  std::optional<EventId> empty_type = EventId(1);
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(done(tx.put_event(untyped)));
                // The row was just stored with "default". Comparing the raw empty text with it
                // would report a change on each write, so the empty type has to be mapped before
                // the comparison.
                untyped.event_type.clear();
                ORVEL_TRY(empty_type, tx.put_event_if_changed(untyped));
                return {};
              }),
              IsOk());
  EXPECT_EQ(empty_type, std::nullopt);
}

TEST_F(SyncCalendars, PriorsTellBusyEventsApart) {
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(done(tx.put_event(event("busy"))));
                auto all_day = event("all-day");
                all_day.all_day = true;
                ORVEL_TRY_VOID(done(tx.put_event(all_day)));
                // Its end of 300 lies after the moment asked for, 50, so only the missing start
                // can keep it out of the window.
                ORVEL_TRY_VOID(done(tx.put_event(event("no-start", std::nullopt, 300))));
                auto free = event("free");
                free.transparency = "transparent";
                ORVEL_TRY_VOID(done(tx.put_event(free)));
                auto place = event("place");
                place.event_type = "workingLocation";
                ORVEL_TRY_VOID(done(tx.put_event(place)));
                ORVEL_TRY_VOID(done(tx.put_event(event("ended", 10, 50))));
                return done(tx.put_event(event("open-ended", 150, std::nullopt)));
              }),
              IsOk());
  std::vector<std::pair<std::string, PriorEvent>> window;
  std::vector<std::pair<std::string, PriorEvent>> listed;
  ASSERT_THAT(
      read([&](SyncTx& tx) -> Result<void> {
        // Without names the call answers the busy window: events still running or to come after
        // 50. "ended" stops exactly at 50 and is out; "open-ended" has no end and is placed by its
        // start of 150.
        ORVEL_TRY(window, tx.event_priors(calendar_, std::nullopt, 50));
        // With names the call answers the rows asked for, busy or not, in the order asked. "gone"
        // matches no row and is skipped without an error.
        ORVEL_TRY(listed,
                  tx.event_priors(calendar_, std::vector<std::string>{"free", "gone", "busy"}, 0));
        return {};
      }),
      IsOk());
  std::vector<std::string> names;
  for (const auto& [name, prior] : window) {
    names.push_back(name);
    EXPECT_TRUE(prior.busy);
    EXPECT_EQ(prior.account, AccountId(1));
  }
  EXPECT_THAT(names, UnorderedElementsAre("busy", "open-ended"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "free");
  EXPECT_FALSE(listed[0].second.busy);
  EXPECT_EQ(listed[1].first, "busy");
  EXPECT_TRUE(listed[1].second.busy);
}

TEST_F(SyncCalendars, SeriesAndDeletions) {
  std::vector<std::string> missing;
  std::vector<EventId> dropped;
  std::vector<EventSpan> spans;
  ASSERT_THAT(
      write([&](SyncTx& tx) -> Result<void> {
        // Two events share series A, one belongs to B, and "c1" has an empty series id, which must
        // not be reported as a missing series. The first element spells out std::pair so that the
        // list's type can be deduced.
        for (auto [id, series] : {std::pair{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"c1", ""}}) {
          auto e = event(id);
          e.recurring_event_id = series;
          ORVEL_TRY_VOID(done(tx.put_event(e)));
        }
        std::vector<std::string> rules = {"RRULE:FREQ=DAILY"};
        // Series A is stored without a master, while B and Z get "{}" as theirs. Z has no event at
        // all.
        ORVEL_TRY_VOID(tx.put_series(calendar_, "A", rules, "e1", std::nullopt, 5));
        ORVEL_TRY_VOID(tx.put_series(calendar_, "B", rules, std::nullopt, "{}", 5));
        ORVEL_TRY_VOID(tx.put_series(calendar_, "Z", rules, std::nullopt, "{}", 5));
        ORVEL_TRY(missing, tx.series_missing(calendar_, 10));
        std::vector<std::string> masters = {"", "b1", "nope"};
        // Only "b1" names a stored event, so one row goes and the empty and unknown names do
        // nothing. This has to come before retain_series: with its last event gone, B is dropped
        // together with Z, and A stays.
        ORVEL_TRY(dropped, tx.drop_series_masters(calendar_, masters));
        ORVEL_TRY_VOID(tx.retain_series(calendar_));
        ORVEL_TRY(spans, tx.event_spans(calendar_));
        return {};
      }),
      IsOk());
  EXPECT_THAT(missing, ElementsAre("A")) << "a series without its master is read again";
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_EQ(spans.size(), 3u);
  // The comparison gives 1 only if A is the sole series left; two names would be joined as "A,B"
  // and give 0.
  EXPECT_EQ(count("SELECT group_concat(remote_id) = 'A' FROM calendar_series"), 1);

  std::optional<EventId> none = EventId(1);
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                // Deleting an event that does not exist has nothing to write, so even a read-only
                // transaction answers std::nullopt. The refusal comes only once a row is found, as
                // with "a1" below.
                ORVEL_TRY(none, tx.delete_event(calendar_, "nope"));
                return {};
              }),
              IsOk());
  EXPECT_EQ(none, std::nullopt);
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.delete_event(calendar_, "a1")); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.delete_calendar(calendar_)); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // The series writers refuse a read-only transaction too, and the stored rule stays.
  const std::vector<std::string> hourly = {"RRULE:FREQ=HOURLY"};
  EXPECT_THAT(read([&](SyncTx& tx) {
                return tx.put_series(calendar_, "A", hourly, std::nullopt, "{}", 9);
              }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.retain_series(calendar_); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // Still the 5 of the first write, not the 9 of the refused one.
  EXPECT_EQ(count("SELECT fetched_at FROM calendar_series WHERE remote_id = 'A'"), 5);
  std::vector<EventId> removed;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // Answers the ids of the events that went with the calendar: a1, a2 and c1. Its
                // series go too.
                ORVEL_TRY(removed, tx.delete_calendar(calendar_));
                return {};
              }),
              IsOk());
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM calendar_series"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM calendar"), 0);
}

// A series stored again without its master is read again; the list is capped in id order.
TEST_F(SyncCalendars, SeriesMissingFollowsTheStoredMasterAndTheLimit) {
  std::vector<std::string> rules = {"RRULE:FREQ=WEEKLY"};
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // Stored out of order, C before A and B, so that a result in series id order
                // cannot come from insertion order.
                for (auto [id, series] : {std::pair{"c1", "C"}, {"a1", "A"}, {"b1", "B"}}) {
                  auto e = event(id);
                  e.recurring_event_id = series;
                  ORVEL_TRY_VOID(done(tx.put_event(e)));
                }
                for (const char* series : {"A", "B", "C"}) {
                  ORVEL_TRY_VOID(tx.put_series(calendar_, series, rules, std::nullopt, "{}", 5));
                }
                // Replaces B's "{}" with no master. The older master must not survive this, or the
                // series would never be listed as missing.
                return tx.put_series(calendar_, "B", rules, "e2", std::nullopt, 6);
              }),
              IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM calendar_series WHERE master_json IS NULL"), 1);
  struct Case {
    std::int64_t limit;
    std::vector<std::string> want;
  };
  exec("UPDATE calendar_series SET master_json = NULL WHERE remote_id = 'C'");
  // B and C lack a master by now. Limit 1 cuts the list after B, 2 fits exactly, and 3 shows that
  // a larger limit adds nothing; A has its master and does not appear.
  for (const auto& c : std::vector<Case>{{1, {"B"}}, {2, {"B", "C"}}, {3, {"B", "C"}}}) {
    std::vector<std::string> missing;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(missing, tx.series_missing(calendar_, c.limit));
                  return {};
                }),
                IsOk());
    EXPECT_EQ(missing, c.want) << "limit " << c.limit;
  }
  // Lines that are no UTF-8 cannot be written as JSON: refused, the stored rule kept.
  std::vector<std::string> broken = {"RRULE:FREQ=DAILY", "EXDATE:\xff"};
  EXPECT_THAT(write([&](SyncTx& tx) {
                return tx.put_series(calendar_, "A", broken, std::nullopt, "{}", 7);
              }),
              ErrorIs(::testing::Eq(SyncError::internal("series lines"))));
  EXPECT_EQ(count("SELECT fetched_at FROM calendar_series WHERE remote_id = 'A'"), 5);
}

// The window holds events that end after the moment, an event without an end by its start;
// an update by an id no row has answers that id and writes nothing.
TEST_F(SyncCalendars, PriorWindowEdgesAndAnUpdateOfNoRow) {
  struct Case {
    const char* name;
    std::optional<Ts> start;
    std::optional<Ts> end;
    bool in_window;
  };
  // The moment is 100 and the comparison is strict: an end of 100 is over, 101 is not. Without an
  // end, the start is held to the same rule.
  const std::vector<Case> cases = {
      {"ends at the moment", 10, 100, false},
      {"ends just after", 10, 101, true},
      {"no end, starts at the moment", 100, std::nullopt, false},
      {"no end, starts just after", 101, std::nullopt, true},
      {"starts before, ends far after", -5, 1'000'000, true},
  };
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                for (const auto& c : cases) {
                  ORVEL_TRY_VOID(done(tx.put_event(event(c.name, c.start, c.end))));
                }
                return {};
              }),
              IsOk());
  std::vector<std::pair<std::string, PriorEvent>> window;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(window, tx.event_priors(calendar_, std::nullopt, 100));
                return {};
              }),
              IsOk());
  for (const auto& c : cases) {
    // The case name doubles as the event's provider id, which is the first half of each returned
    // pair.
    const bool found = std::any_of(window.begin(), window.end(),
                                   [&](const auto& prior) { return prior.first == c.name; });
    EXPECT_EQ(found, c.in_window) << c.name;
  }

  CalendarRow ghost;
  // A row with an id is updated by that id and not matched by provider id. As no row has this one,
  // nothing is inserted and the count stays 1, so an answered id is no proof that the calendar
  // exists.
  ghost.id = CalendarId(calendar_.value() + 1000);
  ghost.account_id = AccountId(1);
  ghost.remote_id = "ghost";
  CalendarId answered;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(answered, tx.put_calendar(ghost));
                return {};
              }),
              IsOk());
  EXPECT_EQ(answered, ghost.id);
  EXPECT_EQ(count("SELECT count(*) FROM calendar"), 1);
}

// The busy window leaves out the events of a calendar that does not count for availability;
// asked by name, such an event is given, not busy.
TEST_F(SyncCalendars, PriorsOfACalendarLeftOutOfAvailability) {
  CalendarId away;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                CalendarRow row;
                row.account_id = AccountId(2);
                row.remote_id = "holidays";
                row.selected_availability = false;
                ORVEL_TRY(away, tx.put_calendar(row));
                auto e = event("h1");
                // event() points at the fixture's calendar, so the row has to be moved to the new
                // one before it is stored.
                e.calendar_id = away;
                return done(tx.put_event(e));
              }),
              IsOk());
  std::vector<std::pair<std::string, PriorEvent>> window;
  std::vector<std::pair<std::string, PriorEvent>> listed;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                // The event runs from 100 to 200 and would be in a window after 0; only the
                // calendar's availability flag keeps it out.
                ORVEL_TRY(window, tx.event_priors(away, std::nullopt, 0));
                ORVEL_TRY(listed, tx.event_priors(away, std::vector<std::string>{"h1"}, 0));
                return {};
              }),
              IsOk());
  EXPECT_THAT(window, IsEmpty());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].second.busy);
  // The account is that of the event's calendar, here 2 and not the fixture's 1.
  EXPECT_EQ(listed[0].second.account, AccountId(2));
}

// Every column of the fingerprint in its place, JSON-holding texts as strings; a renamed
// calendar that takes another calendar's provider id is refused by the database.
TEST_F(SyncCalendars, FingerprintsAndCalendarConflicts) {
  auto e = event("full");
  e.title = "T";
  e.all_day = true;
  e.location = "L";
  e.meet_url = "M";
  e.status = "confirmed";
  e.my_partstat = "accepted";
  e.recurring_event_id = "R";
  // Columns that hold JSON go into the fingerprint as plain strings with their quotes escaped, not
  // as nested arrays or objects. A different spelling of the same JSON therefore gives a different
  // fingerprint.
  e.attendees_json = R"([{"email":"a@x"}])";
  e.conference_json = "{}";
  e.description = "D\n\"q\"";
  e.transparency = "transparent";
  e.start_tz = "Europe/Paris";
  // Set only to show that it is left out: the expected text has no trace of it, so a change of
  // organizer address alone does not alter the fingerprint.
  e.organizer_email = "left@out";
  std::vector<EventFingerprint> prints;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(done(tx.put_event(e)));
                ORVEL_TRY(prints, tx.event_fingerprints(calendar_));
                return {};
              }),
              IsOk());
  EXPECT_THAT(prints, ElementsAre(EventFingerprint{
                          "full", R"(["T",100,200,1,"L","M","confirmed","accepted","R",)"
                                  R"("[{\"email\":\"a@x\"}]","{}","D\n\"q\"","transparent",)"
                                  R"("Europe/Paris"])"}));

  CalendarId second;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                CalendarRow row;
                row.account_id = AccountId(1);
                row.remote_id = "other";
                ORVEL_TRY(second, tx.put_calendar(row));
                return {};
              }),
              IsOk());
  CalendarRow clash;
  // With an id set this is an update of the second calendar. Taking "primary" would give account 1
  // two calendars with one provider id, so the database reports an error instead of merging the
  // rows.
  clash.id = second;
  clash.account_id = AccountId(1);
  clash.remote_id = "primary";
  EXPECT_THAT(write([&](SyncTx& tx) { return done(tx.put_calendar(clash)); }),
              ErrorIs(SyncStoreTextIs(kSqlite)));
}

}  // namespace
}  // namespace orvel::sync::testing
