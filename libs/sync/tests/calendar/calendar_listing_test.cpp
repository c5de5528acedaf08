// The calendar listing over the sync store: display order across accounts, positions per
// account, write access from role and grant, stored reminders, the selection write and the
// default calendar; and which accounts a refresh may ask.
#include "calendar/calendar_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../fixture.h"
#include "orvel/base/expected.h"
#include "orvel/kernel/clock.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using contract::types::sync::EventReminder;
using contract::types::sync::ReminderMethod;
using ::testing::ElementsAre;

// The tests use this scope as a grant that allows calendar writes, and also splice it into longer
// strings to check where one scope entry ends and the next begins.
const std::string kEventsScope = "https://www.googleapis.com/auth/calendar.events";

// Two seeded accounts set up to differ: account 1 holds the events scope but is displayed second,
// account 2 is displayed first. Calendars come from `add`, and `list` reads them back through the
// code under test.
class CalendarListing : public SyncStoreTest {
 protected:
  CalendarListing() {
    seed_account(1);
    seed_account(2);
    // The `ord` values run against the ids, so a listing sorted by account id instead of `ord`
    // would fail the order test.
    exec("UPDATE account SET ord = 2, granted_scopes = '" + kEventsScope + "' WHERE id = 1");
    exec("UPDATE account SET ord = 1 WHERE id = 2");
  }

  // Stores one calendar in a write transaction of its own and returns the id that `put_calendar`
  // gave it. `position` is the provider's place, which may be missing and differs from the
  // position the listing reports. The row's remaining fields keep their `CalendarRow` defaults;
  // the selection tests count on both selection flags starting as true.
  CalendarId add(std::int64_t account, const std::string& remote_id, bool primary,
                 std::optional<std::int64_t> position, std::optional<std::string> name = "n",
                 std::optional<std::string> role = "owner") {
    CalendarRow row;
    row.account_id = AccountId(account);
    row.remote_id = remote_id;
    row.name = std::move(name);
    row.is_primary = primary;
    row.position = position;
    row.access_role = std::move(role);
    CalendarId id;
    EXPECT_THAT(store().write_dyn({},
                                  [&](SyncTx& tx) -> Result<void> {
                                    // Assigns to the `id` captured by reference, so the value is
                                    // still there after the transaction has ended.
                                    ORVEL_TRY(id, tx.put_calendar(row));
                                    return {};
                                  }),
                IsOk());
    return id;
  }

  // Copies the listing out of the read transaction. A failed read is reported as a test failure
  // and gives an empty vector, so callers that index the result use `at` or check the size first.
  std::vector<calendar::CalendarInfo> list(calendar::AccountVisible visible = every) {
    std::vector<calendar::CalendarInfo> out;
    EXPECT_THAT(store().read_dyn([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, calendar::calendar_list(tx, std::nullopt, visible));
      return {};
    }),
                IsOk());
    return out;
  }

  static bool every(AccountId) { return true; }
};

// Calendars are added in an order that matches neither the expected listing nor the stored
// positions, so insertion order cannot pass by accident.
TEST_F(CalendarListing, OrdersByAccountThenPrimaryThenProviderPlace) {
  const CalendarId a_late = add(1, "a-late", false, std::nullopt);
  const CalendarId a_second = add(1, "a-second", false, 1);
  const CalendarId a_primary = add(1, "a-primary", true, 2, std::nullopt);
  const CalendarId b_only = add(2, "b-only", false, 0);

  const auto listed = list();
  std::vector<std::pair<CalendarId, std::int64_t>> order;
  order.reserve(listed.size());
  // A calendar listed without a position becomes -1, which matches none of the expected pairs.
  for (const auto& c : listed) order.emplace_back(c.calendar_id, c.position.value_or(-1));
  // Account 2 comes first because its `ord` is 1. Within account 1 the primary leads although its
  // stored place is 2, then place 1, then the calendar with no place. Reported positions are
  // renumbered from 0 within each account, so stored 2, 1 and null come out as 0, 1 and 2.
  EXPECT_THAT(order, ElementsAre(std::pair{b_only, 0}, std::pair{a_primary, 0},
                                 std::pair{a_second, 1}, std::pair{a_late, 2}));
  EXPECT_EQ(listed[1].name, "") << "a calendar without a name";
  EXPECT_TRUE(listed[1].writable);
  EXPECT_FALSE(listed[0].writable) << "account 2 has no calendar grant";

  const auto only_two = list([](AccountId id) { return id == AccountId(2); });
  ASSERT_EQ(only_two.size(), 1u);
  EXPECT_EQ(only_two[0].calendar_id, b_only);
}

// Role and scope must both allow writing. The role has to be owner or writer here, and a scope has
// to match as a whole entry: `calendar.eventsx` begins with a good scope and still grants nothing.
TEST_F(CalendarListing, WriteAccessNeedsAWritingRoleAndAWholeCalendarScope) {
  struct Case {
    std::optional<std::string> role;
    std::string scopes;
    bool writable;
  };
  const std::string base = "https://www.googleapis.com/auth/";
  const std::vector<Case> cases = {
      {"owner", base + "calendar.readonly", false},
      {"owner", "openid " + base + "calendar.readonly " + kEventsScope, true},
      {"writer", base + "calendar", true},
      {"owner", base + "calendar.eventsx", false},
      {"reader", kEventsScope, false},
      {std::nullopt, kEventsScope, false},
      // Entries part at any white space, not only the ASCII blank.
      {"owner", "openid\u00a0" + kEventsScope + "\u3000email", true},
      {"owner", "openid\u0085" + base + "calendar\u2028email", true},
      {"owner", "openid\u00a0" + kEventsScope + "x", false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's calendar, so that `at(0)` below is the one added for this case.
    exec("DELETE FROM calendar");
    exec("UPDATE account SET granted_scopes = '" + c.scopes + "' WHERE id = 1");
    add(1, "c", false, 0, "n", c.role);
    EXPECT_EQ(list().at(0).writable, c.writable) << c.role.value_or("none") << " " << c.scopes;
  }
}

// Parsing is all or nothing: `[1,"x"]` yields no reminders rather than the valid 1. Minutes must
// fit an unsigned 32-bit number, so 4294967295 is kept while 4294967296 empties the whole list.
TEST_F(CalendarListing, StoredRemindersArePopupsOrNothing) {
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::uint32_t>>> cases = {
      {"[10,30]", {10, 30}},
      {" [5] ", {5}},
      {std::nullopt, {}},
      {"[1,\"x\"]", {}},
      {"{\"a\":1}", {}},
      {"[-1]", {}},
      // An integer is JSON's: "-0" is the integer 0; a fraction or an exponent is none.
      {"[-0,5]", {0, 5}},
      {"[10.0]", {}},
      {"[4294967295]", {4294967295u}},
      {"[4294967296]", {}},
      {"not json", {}},
      // White space around a stored JSON text is JSON's four characters; any other makes
      // the text no array.
      {"\t\r\n[10]\n ", {10}},
      {"\u00a0[10]\u3000", {}},
      {"\u2028 [5,30]\u0085", {}},
      {"[5]\u00a0", {}},
      {"\u00a0", {}}};
  for (const auto& [stored, minutes] : cases) {
    std::vector<EventReminder> expected;
    // Order matters in the comparison: `[10,30]` must give the popup at 10 before the one at 30.
    for (auto m : minutes) expected.push_back({ReminderMethod::kPopup, m});
    EXPECT_EQ(calendar::default_reminders_of(stored), expected) << stored.value_or("NULL");
  }
}

TEST_F(CalendarListing, SelectionChangesOnlyWhatIsGivenAndOnlyForVisibleAccounts) {
  const CalendarId id = add(1, "c", true, 0);
  // Runs the patch in a write transaction and hands back either the updated calendar or the error.
  // Dereferencing `out` is sound because the transaction can succeed only after the lambda has
  // filled it.
  auto update = [&](calendar::SelectionPatch patch, calendar::AccountVisible visible) {
    std::optional<calendar::CalendarInfo> out;
    auto r = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto info, calendar::update_selection(tx, patch, visible));
      out = std::move(info);
      return {};
    });
    return r ? Result<calendar::CalendarInfo>(*out) : std::unexpected(r.error());
  };
  // Fields not named in the patch stay unset, which means "leave as stored"; an unset flag must
  // not be taken for false.
  auto changed = update({.calendar_id = id, .selected_home = false}, every);
  ASSERT_THAT(changed, IsOk());
  EXPECT_FALSE(changed->selected_home);
  EXPECT_TRUE(changed->selected_availability) << "left as stored";
  // The reply to an update has no position, although 0 is stored: positions are worked out over a
  // whole listing.
  EXPECT_FALSE(changed->position.has_value());

  // A calendar of an account outside the caller's reach gives the same error as the unknown id 999
  // below, so the reply does not reveal that it exists.
  auto other = update({.calendar_id = id, .selected_availability = false},
                      [](AccountId a) { return a == AccountId(2); });
  EXPECT_THAT(other, ErrorIs(SyncError::not_found()));
  EXPECT_THAT(update({.calendar_id = CalendarId(999), .selected_home = true}, every),
              ErrorIs(SyncError::not_found()));
  // Read back with every account visible, to show that the refused patch did not change the row.
  EXPECT_TRUE(list().at(0).selected_availability);
}

// The choice falls through three steps: the configured calendar if writable, then a writable
// primary, then any writable one. In `listed`, 1 is primary but read-only and 2 is writable but
// not primary, so without a usable setting the answer is 3.
TEST(CalendarDefault, ConfiguredThenPrimaryThenAnyWritable) {
  auto info = [](std::int64_t id, bool primary, bool writable) {
    calendar::CalendarInfo c;
    c.calendar_id = CalendarId(id);
    c.primary = primary;
    c.writable = writable;
    return c;
  };
  const std::vector<calendar::CalendarInfo> listed = {info(1, true, false), info(2, false, true),
                                                      info(3, true, true), info(4, false, false)};
  EXPECT_EQ(calendar::choose_default(listed, CalendarId(2)), CalendarId(2));
  EXPECT_EQ(calendar::choose_default(listed, CalendarId(4)), CalendarId(3)) << "not writable";
  EXPECT_EQ(calendar::choose_default(listed, std::nullopt), CalendarId(3));
  const std::vector<calendar::CalendarInfo> no_primary = {info(1, true, false),
                                                          info(2, false, true)};
  EXPECT_EQ(calendar::choose_default(no_primary, std::nullopt), CalendarId(2));
  // A configured id that is not in the list is not returned on trust; with nothing listed there is
  // no default.
  EXPECT_EQ(calendar::choose_default({}, CalendarId(1)), std::nullopt);
}

// Per-account settings, so that a test can tell whose configured default was read.
class ListingSettingsByAccount final : public engine::SyncSettingsSource {
 public:
  // An account without an entry gets plain default settings, which here stands for "no calendar
  // configured".
  engine::SyncSettings settings(AccountId account) const override {
    engine::SyncSettings out;
    if (auto it = defaults.find(account); it != defaults.end()) out.default_calendar = it->second;
    return out;
  }
  // Public so that a test can swap the map between calls; the engine shares this object and needs
  // no rebuild to see the change.
  std::map<AccountId, CalendarId> defaults;
};

// The engine's calendar methods over the store: the selection write within the caller's
// reach, and where new events go.
class CalendarEngineMethods : public CalendarListing {
 protected:
  // The engine gets the fixture's store through a `shared_ptr` that owns nothing, so destroying
  // the engine does not delete the store. The base constructor has already run, so the update here
  // replaces its scopes and grants both accounts, while its `ord` values still hold.
  CalendarEngineMethods()
      : engine_(engine::SyncEngine::builder(
                    std::shared_ptr<SyncStore>(std::shared_ptr<void>(), &store()), nullptr,
                    std::make_shared<kernel::ManualClock>(kEngineStart))
                    .settings(settings_)
                    .build()) {
    // Both accounts may write calendars; account 2 is listed first.
    exec("UPDATE account SET granted_scopes = '" + kEventsScope + "'");
  }

  // Folds "no default" and a failed call into `nullopt`; the expectation inside is what tells them
  // apart, by failing the test on an error.
  std::optional<CalendarId> chosen(const calendar::AccountVisible& visible = every) {
    auto got = engine_->default_calendar(visible);
    EXPECT_THAT(got, IsOk());
    if (!got || !*got) return std::nullopt;
    return (*got)->calendar_id;
  }

  // Must stay declared before `engine_`: members are initialized in declaration order, and the
  // constructor passes this pointer to the engine's builder.
  std::shared_ptr<ListingSettingsByAccount> settings_ =
      std::make_shared<ListingSettingsByAccount>();
  std::shared_ptr<engine::SyncEngine> engine_;
};

TEST_F(CalendarEngineMethods, DefaultCalendarFollowsTheFirstListedAccountsSetting) {
  EXPECT_EQ(chosen(), std::nullopt) << "no calendars";
  const CalendarId b_other = add(2, "b-other", false, 0);
  const CalendarId a_primary = add(1, "a-primary", true, 0);
  const CalendarId a_reader = add(1, "a-reader", false, 1, "n", "reader");
  struct Case {
    std::map<AccountId, CalendarId> defaults;
    std::optional<CalendarId> expected;
    const char* why;
  };
  // Account 2 is listed first, so its setting is the one that counts. `a_reader` is refused for
  // its reader role, and 999 matches no calendar; both fall back to the writable primary, which
  // belongs to the other account.
  const std::vector<Case> cases = {
      {{}, a_primary, "a writable primary wins over a writable one listed earlier"},
      {{{AccountId(2), b_other}}, b_other, "the configured calendar when writable"},
      {{{AccountId(2), a_reader}}, a_primary, "a configured calendar that cannot be written"},
      {{{AccountId(2), CalendarId(999)}}, a_primary, "a configured calendar that is gone"},
      {{{AccountId(1), b_other}}, a_primary, "only the first listed account's setting counts"},
  };
  for (const auto& c : cases) {
    settings_->defaults = c.defaults;
    EXPECT_EQ(chosen(), c.expected) << c.why;
  }
  settings_->defaults = {};
  // With account 1 out of reach there is no primary left, so the choice drops to the writable
  // calendar of account 2.
  EXPECT_EQ(chosen([](AccountId a) { return a == AccountId(2); }), b_other);
  EXPECT_EQ(chosen([](AccountId) { return false; }), std::nullopt);
  exec("UPDATE account SET granted_scopes = ''");
  EXPECT_EQ(chosen(), std::nullopt) << "nothing writable";
}

TEST_F(CalendarEngineMethods, CalendarUpdateWritesOnlyWithinReach) {
  const CalendarId id = add(1, "c", true, 0);
  auto changed =
      engine_->calendar_update({.calendar_id = id, .selected_availability = false}, every);
  ASSERT_THAT(changed, IsOk());
  EXPECT_FALSE(changed->selected_availability);
  // Checks the stored row as well as the reply, since a correct reply alone would not prove that
  // the write was committed.
  EXPECT_FALSE(list().at(0).selected_availability);
  EXPECT_THAT(engine_->calendar_update({.calendar_id = id, .selected_home = false},
                                       [](AccountId a) { return a == AccountId(2); }),
              ErrorIs(SyncError::not_found()));
  EXPECT_TRUE(list().at(0).selected_home);
}

class CalendarRefresh : public CalendarSyncTest {};

// The second number of the tally counts accounts that could not be read; the first stays 0 in all
// cases here. A paused or removing account is skipped without being counted.
TEST_F(CalendarRefresh, CountsAccountsThatCannotBeReadAndSkipsPausedOnes) {
  struct Case {
    std::string status;
    bool paused;
    calendar_poll::RefreshTally expected;
  };
  // Pausing shows up in two ways, as a status and as a flag, and either one alone is enough to
  // skip the account: the third case has status "ok" and is still left out.
  const std::vector<Case> cases = {
      {"paused", false, {0, 0}},          {"removing", false, {0, 0}}, {"ok", true, {0, 0}},
      {"reauth_required", false, {0, 1}}, {"ok", false, {0, 1}},  // no running loop
  };
  for (const auto& c : cases) {
    exec("UPDATE account SET status = '" + c.status + "', paused = " + (c.paused ? "1" : "0") +
         " WHERE id = 1");
    const std::vector<AccountId> accounts = {kAccount};
    EXPECT_EQ(::orvel::testing::run(
                  calendar_poll::refresh(*engine_, *polls_, accounts, std::chrono::seconds(1))),
              c.expected)
        << c.status;
  }
  // An id with no account row counts as unreadable rather than being skipped like a paused
  // account.
  const std::vector<AccountId> missing = {AccountId(77)};
  EXPECT_EQ(::orvel::testing::run(
                calendar_poll::refresh(*engine_, *polls_, missing, std::chrono::seconds(1))),
            (calendar_poll::RefreshTally{0, 1}));
}

TEST_F(CalendarRefresh, ACalendarSyncedCenturiesAgoIsDueForAFullRead) {
  // The age of such a mark does not fit a count of nanoseconds; it is long past 15 minutes.
  const std::vector<Ts> marks = {-8'000'000'000'000, std::numeric_limits<Ts>::min()};
  for (Ts mark : marks) {
    CursorRow row;
    row.account_id = kAccount;
    row.phase = SyncPhase::kSteady;
    row.calendars_synced_at = mark;
    put_cursor(row);
    EXPECT_EQ(polls_->due_now(kAccount), calendar_poll::CalendarDue::due(true)) << mark;
  }
}

// A mark ahead of the clock (the clock was set back) is an age of zero: the account waits a
// whole cadence rather than being polled at once or put off for good.
TEST_F(CalendarRefresh, ACalendarSyncedAheadOfTheClockWaitsOneCadence) {
  const Ts now = engine_->now();
  // The expected wait is taken from the engine's own visibility, so the test does not depend on a
  // fixed cadence.
  const auto cadence = calendar_poll::cadence_of(engine_->visibility(), false);
  // One millisecond, one hour and the largest possible mark must all give the same wait, which
  // shows that the distance ahead is not added to the cadence.
  for (Ts mark : {now + 1, now + 3'600'000, std::numeric_limits<Ts>::max()}) {
    CursorRow row;
    row.account_id = kAccount;
    row.phase = SyncPhase::kSteady;
    row.calendars_synced_at = mark;
    put_cursor(row);
    EXPECT_EQ(polls_->due_now(kAccount), calendar_poll::CalendarDue::in(cadence)) << mark;
  }
}

}  // namespace
}  // namespace orvel::sync::testing
