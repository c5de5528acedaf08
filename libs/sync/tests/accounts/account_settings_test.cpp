// The account settings write and the health bookkeeping writes on a real store: patches
// that keep, set and clear, checks of identities and groups against the caller, the
// window widening, failures and successes, cursor upgrades, the Sent scan widening and
// the ends of a contacts import and of a verifying listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/probe.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace settings_write {

using engine::AccountSettingsPatch;
using engine::Patch;

// Falls on a whole second, so the rounding of the arrival floor to seconds does not show in tests
// that use it.
constexpr Ts kSettingsNow = 1'700'000'000'000;
// A month of the sync window counts as 30 days, 2,592,000,000 ms. That exceeds 32 bits, hence the
// LL.
constexpr std::int64_t kMonthMs = 30LL * 86'400'000;

// Builds a row that is not stored yet; put_identity returns the id the tests go on to use.
IdentityRow identity(std::int64_t account, std::string address) {
  IdentityRow row;
  row.account_id = AccountId(account);
  row.address = std::move(address);
  return row;
}

// Connects accounts 1 and 2 before each test. Account 1 is the one under test by default, and
// account 2 serves as the foreign or hidden one. Reads and writes go through access_, each helper
// call in a read or write of its own, so a test sees what an earlier call stored.
class AccountSettings : public SyncStoreTest {
 protected:
  AccountSettings()
      : access_(std::make_shared<SqlStore>(store()), std::make_shared<HookHost>(), std::nullopt) {
    for (std::int64_t id : {1, 2}) {
      const engine::Grant grant{id, "owner" + std::to_string(id) + "@example.com", false, true};
      auto made = access_.write([&](SyncTx& tx) {
        return engine::write_connect(tx, grant, grant.address, "x/gmail.modify", 0);
      });
      // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
      // used in a constructor.
      EXPECT_TRUE(made.has_value());
    }
  }

  // An account id of 0 in the patch stands for account 1, so cases name an account only when it
  // matters. `now` is overwritten in every case; a test that needs another time has to call
  // write_account_settings itself. The patch is taken by value, which leaves the case tables
  // unchanged.
  Result<AccountRow> apply(AccountSettingsPatch patch,
                           const engine::AccountFilter& visible = engine::every_account()) {
    if (patch.account.value() == 0) patch.account = AccountId(1);
    patch.now = kSettingsNow;
    return access_.write(
        [&](SyncTx& tx) { return engine::write_account_settings(tx, patch, visible); });
  }
  // Stores test state directly, past the rules of the settings write. A failure here is fatal only
  // to this helper: ASSERT returns from edit(), and the test body carries on.
  template <class F>
  void edit(F&& change) {
    ASSERT_THAT(access_.write([&](SyncTx& tx) -> Result<void> { return change(tx); }), IsOk());
  }
  // A missing row fails the test but yields a default row, so the checks that follow do not
  // dereference an empty optional.
  CursorRow cursor(std::int64_t id = 1) {
    auto row = access_.read([&](SyncTx& tx) { return tx.cursor(AccountId(id)); });
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : CursorRow{};
  }
  AccountRow account(std::int64_t id = 1) {
    auto row = access_.read([&](SyncTx& tx) { return tx.account(AccountId(id)); });
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : AccountRow{};
  }
  // Also leaves the listing in the middle of its work, at role 2 with a page token, so that a test
  // can tell a restarted listing (role 0, no token) from an untouched one.
  void set_phase(SyncPhase phase) {
    edit([&](SyncTx& tx) -> Result<void> {
      // ORVEL_TRY handles the error only; the row itself is dereferenced unchecked, which relies
      // on account 1 having a cursor from the setup.
      ORVEL_TRY(auto c, tx.cursor(AccountId(1)));
      c->phase = phase;
      c->ids_role = 2;
      c->ids_page_token = "page-7";
      return tx.put_cursor(*c);
    });
  }

  engine::StoreAccess access_;
};

// An empty patch field keeps the stored value, set replaces it and clear removes it. The first
// write gives all three fields a value, so that keeping and clearing have something to act on.
TEST_F(AccountSettings, NamesAndDepthKeepSetClear) {
  ASSERT_THAT(apply({.display_name = Patch<std::string>::set("Work"),
                     .sender_name = Patch<std::string>::set("Ana"),
                     .sync_depth_months = Patch<std::uint32_t>::set(2)}),
              IsOk());
  struct Case {
    std::string name;
    AccountSettingsPatch patch;
    std::optional<std::string> display, sender;
    std::optional<std::uint32_t> depth;
  };
  // The cases build on one another and cannot be reordered: "clear sender" expects "Home" from the
  // case before it, and "set depth" expects the sender still cleared.
  const std::vector<Case> cases = {
      {"keep all", {}, "Work", "Ana", 2},
      {"set display", {.display_name = Patch<std::string>::set("Home")}, "Home", "Ana", 2},
      {"clear sender", {.sender_name = Patch<std::string>::clear()}, "Home", std::nullopt, 2},
      {"clear depth",
       {.sync_depth_months = Patch<std::uint32_t>::clear()},
       "Home",
       std::nullopt,
       std::nullopt},
      {"set depth", {.sync_depth_months = Patch<std::uint32_t>::set(12)}, "Home", std::nullopt, 12},
  };
  for (const auto& c : cases) {
    auto row = apply(c.patch);
    ASSERT_THAT(row, IsOk()) << c.name;
    EXPECT_EQ(row->display_name, c.display) << c.name;
    EXPECT_EQ(row->sender_name, c.sender) << c.name;
    EXPECT_EQ(row->sync_depth_months, c.depth) << c.name;
    // The returned row must equal the one read back, so callers can use the result without a
    // second read.
    EXPECT_EQ(account(), *row) << c.name;
  }
}

// A group that no account has joined yet is accepted, unlike one whose account is hidden from the
// caller, which the next test refuses.
TEST_F(AccountSettings, OrderAndGroupOfItsOwn) {
  ContextGroupId group;
  edit([&](SyncTx& tx) -> Result<void> {
    ContextGroupRow row;
    row.name = "Shared";
    ORVEL_TRY(group, tx.put_context_group(row));
    return {};
  });
  auto row = apply({.context_group = group, .ord = 5});
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->context_group_id, group);
  EXPECT_EQ(row->ord, 5);
}

// Every case also sets a display name that is valid by itself. The count after the loop finds none
// stored, which shows that a refused patch leaves no partial write.
TEST_F(AccountSettings, RefusedPatchesWriteNothing) {
  IdentityId foreign;
  edit([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(foreign, tx.put_identity(identity(2, "o2@example.com")));
    return {};
  });
  // Account 2's group serves twice: refused when the filter shows only account 1, accepted at the
  // end when every account is visible.
  const auto hidden_group = account(2).context_group_id;
  const auto only_one = [](AccountId id) { return id == AccountId(1); };
  const auto validation = [](std::string_view m) {
    return SyncError::api(ApiError(ErrorCode::kValidationFailed, std::string(m)));
  };
  struct Case {
    std::string name;
    AccountSettingsPatch patch;
    engine::AccountFilter visible;
    SyncError want;
  };
  // A hidden group gives the same error as one that does not exist, and a hidden account the same
  // as a missing one, so the answer does not reveal to a caller that something outside its list
  // exists.
  const std::vector<Case> cases = {
      {"identity of another account",
       {.display_name = Patch<std::string>::set("X"),
        .default_identity = Patch<IdentityId>::set(foreign)},
       engine::every_account(),
       validation("identity does not belong to the account")},
      {"group that does not exist",
       {.display_name = Patch<std::string>::set("X"), .context_group = ContextGroupId(999)},
       engine::every_account(),
       validation("unknown context group")},
      {"group of a hidden account",
       {.display_name = Patch<std::string>::set("X"), .context_group = hidden_group},
       only_one,
       validation("unknown context group")},
      {"account outside the caller's list",
       {.account = AccountId(2), .display_name = Patch<std::string>::set("X")},
       only_one,
       SyncError::not_found()},
      {"missing account",
       {.account = AccountId(44), .display_name = Patch<std::string>::set("X")},
       engine::every_account(),
       SyncError::not_found()},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(apply(c.patch, c.visible), ErrorIs(c.want)) << c.name;
  }
  // Counts over the whole table, so a name written to account 2 by mistake would be noticed too.
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE display_name IS NOT NULL"), 0);
  // A visible account may share its group.
  EXPECT_THAT(apply({.context_group = hidden_group}), IsOk());
}

// The counterpart of the foreign identity refused above: an identity of account 1 itself is
// accepted, and clearing leaves the account with no default.
TEST_F(AccountSettings, DefaultIdentitySetAndClear) {
  IdentityId own;
  edit([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(own, tx.put_identity(identity(1, "o1@example.com")));
    return {};
  });
  EXPECT_THAT(apply({.default_identity = Patch<IdentityId>::set(own)}),
              IsOkAndHolds(::testing::Field(&AccountRow::default_identity_id, own)));
  EXPECT_THAT(apply({.default_identity = Patch<IdentityId>::clear()}),
              IsOkAndHolds(::testing::Field(&AccountRow::default_identity_id, std::nullopt)));
}

TEST_F(AccountSettings, WiderWindowSendsSyncedAccountBackToListing) {
  struct Case {
    std::string name;
    SyncPhase phase;
    Patch<std::uint32_t> depth;
    SyncPhase want_phase;
    // Tells whether the arrival floor is set, which is separate from the phase: a widened
    // reconcile gets the floor but stays in its phase.
    bool relisted;
  };
  // Clearing the depth means all time, so it counts as wider than 3 months. A narrower or equal
  // depth changes neither phase nor floor, and in the profile phase even a wider one does not.
  const std::vector<Case> cases = {
      {"3 to 6 months", SyncPhase::kSteady, Patch<std::uint32_t>::set(6), SyncPhase::kIds, true},
      {"3 months to all time", SyncPhase::kBodies, Patch<std::uint32_t>::clear(), SyncPhase::kIds,
       true},
      {"3 to 2 months", SyncPhase::kSteady, Patch<std::uint32_t>::set(2), SyncPhase::kSteady,
       false},
      {"same depth", SyncPhase::kSteady, Patch<std::uint32_t>::set(3), SyncPhase::kSteady, false},
      {"reconcile keeps its phase", SyncPhase::kReconcile, Patch<std::uint32_t>::set(6),
       SyncPhase::kReconcile, true},
      {"profile is left alone", SyncPhase::kProfile, Patch<std::uint32_t>::set(6),
       SyncPhase::kProfile, false},
  };
  for (const auto& c : cases) {
    // This step can itself be a widening: after "3 to 2 months" it goes from 2 back to 3, which
    // sets a floor and restarts the listing. The floor is therefore cleared and the phase set only
    // afterwards; in the other order, leftovers would reach the case.
    ASSERT_THAT(apply({.sync_depth_months = Patch<std::uint32_t>::set(3)}), IsOk());
    edit([](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
      cur->arrival_floor.at.reset();
      return tx.put_cursor(*cur);
    });
    set_phase(c.phase);
    ASSERT_THAT(apply({.sync_depth_months = c.depth}), IsOk()) << c.name;
    const auto after = cursor();
    EXPECT_EQ(after.phase, c.want_phase) << c.name;
    if (c.relisted) {
      // The floor is the start of the old window of 3 months, not of the new one:
      // 1,700,000,000,000 - 7,776,000,000 = 1,692,224,000,000.
      EXPECT_EQ(after.arrival_floor.at, std::optional<Ts>(kSettingsNow - 3 * kMonthMs)) << c.name;
    } else {
      EXPECT_EQ(after.arrival_floor.at, std::nullopt) << c.name;
    }
    // A listing sent back must start from the first role without a page token; the values left by
    // set_phase would resume it midway.
    if (c.want_phase == SyncPhase::kIds) {
      EXPECT_EQ(after.ids_role, 0u) << c.name;
      EXPECT_EQ(after.ids_page_token, std::nullopt) << c.name;
    }
  }
}

// A floor already stored, here 1,000 ms before now, must survive the depth change and not be moved
// back to an earlier time.
TEST_F(AccountSettings, LaterArrivalFloorStays) {
  set_phase(SyncPhase::kSteady);
  edit([](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
    cur->arrival_floor.at = kSettingsNow - 1000;
    return tx.put_cursor(*cur);
  });
  ASSERT_THAT(apply({.sync_depth_months = Patch<std::uint32_t>::set(6)}), IsOk());
  EXPECT_EQ(cursor().arrival_floor.at, std::optional<Ts>(kSettingsNow - 1000));
}

// The floor is the old window's start in whole seconds, never before the epoch.
TEST_F(AccountSettings, ArrivalFloorInWholeSecondsFromTheEpochOn) {
  struct Case {
    std::string name;
    Ts now;
    std::uint32_t old_months;
    Ts want;
  };
  // In the first case 1,692,224,000,999 is cut to 1,692,224,000,000. In the second, 1,000 months
  // are 2,592,000,000,000 ms, more than `now`, so the floor stops at 0. In the third, the product
  // of about 1.1e19 ms does not fit a signed 64-bit integer, so the result must be 0 without
  // relying on a plain multiplication.
  const std::vector<Case> cases = {
      {"milliseconds dropped", 1'700'000'000'999, 3, 1'700'000'000'000 - 3 * kMonthMs},
      {"window reaching before the epoch", 1'700'000'000'999, 1000, 0},
      {"largest old depth", 1'700'000'000'999, 0xFFFF'FFFFu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old depth is put straight into the row, since going through the settings write could set
    // a floor and move the phase before the case begins.
    edit([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.account(AccountId(1)));
      row->sync_depth_months = c.old_months;
      ORVEL_TRY_VOID(tx.put_account(*row));
      ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
      cur->phase = SyncPhase::kSteady;
      cur->arrival_floor.at.reset();
      return tx.put_cursor(*cur);
    });
    // Bypasses apply(), which would replace `now` and lose the 999 ms under test. Clearing the
    // depth is wider than any number of months, so it widens even the largest old depth.
    AccountSettingsPatch patch{.account = AccountId(1),
                               .sync_depth_months = Patch<std::uint32_t>::clear()};
    patch.now = c.now;
    ASSERT_THAT(access_.write([&](SyncTx& tx) {
      return engine::write_account_settings(tx, patch, engine::every_account());
    }),
                IsOk());
    EXPECT_EQ(cursor().arrival_floor.at, std::optional<Ts>(c.want));
    EXPECT_EQ(cursor().phase, SyncPhase::kIds);
  }
}

TEST_F(AccountSettings, SettingsCopiedOntoTheRecordWithoutSettingsService) {
  // Both flags start off and the kinds hold one entry, so a kept value differs from what a clear
  // would store: flags on, no kinds.
  edit([](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto row, tx.account(AccountId(1)));
    row->ai_enabled = false;
    row->notifications_enabled = false;
    row->notification_kinds = {NotificationKind::kUrgent};
    return tx.put_account(*row);
  });
  // Has no values of its own; its presence in a patch is what lets the colour, flags and kinds of
  // that patch take effect.
  const SettingsPatchInput touched{};
  struct Case {
    std::string name;
    AccountSettingsPatch patch;
    std::int64_t hue;
    bool ai, notifications;
    std::vector<NotificationKind> kinds;
  };
  // Each case starts from the row the previous one left. The second sends values without a
  // settings patch and must change nothing, so the hue is still 255; the third sends the same hue
  // with one and gets 12, which the later cases keep.
  const std::vector<Case> cases = {
      {"keep all", {.settings = touched}, 255, false, false, {NotificationKind::kUrgent}},
      {"no settings patch ignores the values",
       {.ai_enabled = Patch<bool>::set(true), .color_hue = 12},
       255,
       false,
       false,
       {NotificationKind::kUrgent}},
      {"colour and flags set",
       {.ai_enabled = Patch<bool>::set(true),
        .notifications_enabled = Patch<bool>::set(false),
        .color_hue = 12,
        .settings = touched},
       12,
       true,
       false,
       {NotificationKind::kUrgent}},
      {"clear turns flags on, kinds empty",
       {.ai_enabled = Patch<bool>::set(false),
        .notifications_enabled = Patch<bool>::clear(),
        .notification_kinds = Patch<std::vector<NotificationKind>>::clear(),
        .settings = touched},
       12,
       false,
       true,
       {}},
      {"with a caller but no settings service",
       {.ai_enabled = Patch<bool>::clear(),
        .notification_kinds = Patch<std::vector<NotificationKind>>::set(
            {NotificationKind::kUrgent, NotificationKind::kTrackReply}),
        .settings = touched,
        .caller = kernel::Caller::ui("main")},
       12,
       true,
       true,
       {NotificationKind::kUrgent, NotificationKind::kTrackReply}},
  };
  for (const auto& c : cases) {
    auto row = apply(c.patch);
    ASSERT_THAT(row, IsOk()) << c.name;
    EXPECT_EQ(row->color_hue, c.hue) << c.name;
    EXPECT_EQ(row->ai_enabled, c.ai) << c.name;
    EXPECT_EQ(row->notifications_enabled, c.notifications) << c.name;
    EXPECT_EQ(row->notification_kinds, c.kinds) << c.name;
  }
}

// ---- health bookkeeping ---------------------------------------------------------------

TEST_F(AccountSettings, FailureStreakAndStatuses) {
  // `counts` and `sign_in` are handed to write_failure as they are; `streak` and `status` are the
  // expected state after the step.
  struct Step {
    ErrorCode code;
    bool counts, sign_in;
    std::int64_t streak;
    AccountStatus status;
  };
  // The steps form one history. The rate limit does not count, so the streak stays at 1; the third
  // counted failure turns the status to error. A sign-in failure then sets the reauth status, and
  // a later ordinary failure raises the streak to 5 without replacing that status.
  const std::vector<Step> steps = {
      {ErrorCode::kProviderUnavailable, true, false, 1, AccountStatus::kSyncing},
      {ErrorCode::kRateLimited, false, false, 1, AccountStatus::kSyncing},
      {ErrorCode::kProviderUnavailable, true, false, 2, AccountStatus::kSyncing},
      {ErrorCode::kProviderUnavailable, true, false, 3, AccountStatus::kError},
      {ErrorCode::kAuthReauthRequired, true, true, 4, AccountStatus::kReauthRequired},
      {ErrorCode::kProviderUnavailable, true, false, 5, AccountStatus::kReauthRequired},
  };
  for (const auto& s : steps) {
    auto got = access_.write([&](SyncTx& tx) {
      return engine::write_failure(tx, AccountId(1), s.code, s.counts, s.sign_in);
    });
    EXPECT_THAT(got, IsOkAndHolds(engine::FailureRecord{"owner1@example.com", s.streak}));
    EXPECT_EQ(account().status, s.status);
    // The last error is stored for each step, including the rate limit that leaves the streak
    // alone.
    EXPECT_EQ(cursor().last_error_code, std::optional(s.code));
  }
  // The status keeps the code that caused it, although the last step failed with a different one.
  EXPECT_EQ(account().status_code, std::optional(ErrorCode::kAuthReauthRequired));
  // A failure for an account that does not exist is no error: it yields an empty address and a
  // streak of 0.
  EXPECT_THAT(access_.write([](SyncTx& tx) {
    return engine::write_failure(tx, AccountId(9), ErrorCode::kInternal, true, false);
  }),
              IsOkAndHolds(engine::FailureRecord{"", 0}));
}

TEST_F(AccountSettings, SuccessEndsStreakUnlessPausedOrRemoving) {
  struct Case {
    std::string name;
    AccountStatus before;
    bool paused, steady;
    AccountStatus want;
  };
  // With `steady` the status becomes ok, without it syncing. Paused and removing accounts keep
  // their status, yet their streak, last error and success time are updated like the others.
  const std::vector<Case> cases = {
      {"error to ok", AccountStatus::kError, false, true, AccountStatus::kOk},
      {"error to syncing", AccountStatus::kError, false, false, AccountStatus::kSyncing},
      {"paused stays", AccountStatus::kPaused, true, true, AccountStatus::kPaused},
      {"removing stays", AccountStatus::kRemoving, false, true, AccountStatus::kRemoving},
  };
  for (const auto& c : cases) {
    // The failure state is put back before each case, because the previous success has cleared it
    // and the checks would otherwise pass without any write.
    edit([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.account(AccountId(1)));
      row->status = c.before;
      row->status_code = ErrorCode::kInternal;
      row->paused = c.paused;
      ORVEL_TRY_VOID(tx.put_account(*row));
      ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
      cur->consecutive_failures = 4;
      cur->last_error_code = ErrorCode::kInternal;
      return tx.put_cursor(*cur);
    });
    ASSERT_THAT(access_.write([&](SyncTx& tx) {
      return engine::write_success(tx, AccountId(1), kSettingsNow, c.steady);
    }),
                IsOk());
    EXPECT_EQ(account().status, c.want) << c.name;
    EXPECT_EQ(cursor().consecutive_failures, 0) << c.name;
    EXPECT_EQ(cursor().last_error_code, std::nullopt) << c.name;
    EXPECT_EQ(cursor().last_success_at, std::optional(kSettingsNow)) << c.name;
  }
}

TEST_F(AccountSettings, CursorUpgrade) {
  struct Case {
    std::string name;
    SyncPhase phase;
    std::optional<std::string> history;
    SyncPhase want;
    bool expired;
  };
  // A profile cursor only gets the new version. Later phases go to a reconcile, which is marked
  // expired when there is no history id to continue from.
  const std::vector<Case> cases = {
      {"profile stays", SyncPhase::kProfile, std::nullopt, SyncPhase::kProfile, false},
      {"steady with history", SyncPhase::kSteady, "900", SyncPhase::kReconcile, false},
      {"bodies without history", SyncPhase::kBodies, std::nullopt, SyncPhase::kReconcile, true},
  };
  for (const auto& c : cases) {
    edit([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
      cur->phase = c.phase;
      cur->history_id = c.history;
      cur->engine_version = 1;
      // Starts from `started` set and the opposite of the expected `expired`, so a reconcile state
      // left unchanged cannot match.
      cur->reconcile = {.started = true, .expired = !c.expired};
      return tx.put_cursor(*cur);
    });
    // The result is 1, the version stored just above, while the cursor itself now holds 2.
    EXPECT_THAT(
        access_.write([](SyncTx& tx) { return engine::write_cursor_upgrade(tx, AccountId(1)); }),
        IsOkAndHolds(1))
        << c.name;
    const auto after = cursor();
    EXPECT_EQ(after.phase, c.want) << c.name;
    EXPECT_EQ(after.engine_version, 2) << c.name;
    if (c.want == SyncPhase::kReconcile) {
      EXPECT_EQ(after.reconcile, (ReconcileState{.started = false, .expired = c.expired}))
          << c.name;
    }
  }
  // With no cursor row at all, the upgrade creates a fresh one and returns 2, so there is nothing
  // older to convert.
  exec("DELETE FROM sync_cursor WHERE account_id = 2");
  EXPECT_THAT(
      access_.write([](SyncTx& tx) { return engine::write_cursor_upgrade(tx, AccountId(2)); }),
      IsOkAndHolds(2));
  EXPECT_EQ(cursor(2), engine::fresh_cursor(AccountId(2)));
}

// Widening continues a scan limited to a window into the time before it, so mail already covered
// is not scanned again.
TEST_F(AccountSettings, SentScanWidening) {
  const auto widen = [&] {
    return access_.write([](SyncTx& tx) { return engine::write_sent_widening(tx, AccountId(1)); });
  };
  EXPECT_THAT(widen(), IsOkAndHolds(false));  // no window yet
  // A finished scan of the last five months: stopped, complete, and with `since` at its lower end.
  edit([](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
    cur->sent_scan.stopped = true;
    cur->sent_scan.window = true;
    cur->sent_scan.since = kSettingsNow - 5 * kMonthMs;
    cur->sent_scan_complete = true;
    return tx.put_cursor(*cur);
  });
  EXPECT_THAT(widen(), IsOkAndHolds(true));
  const auto after = cursor();
  EXPECT_FALSE(after.sent_scan.stopped);
  EXPECT_EQ(after.sent_scan.since, std::nullopt);
  // The old lower bound becomes the upper bound of the new scan, and `since` is gone, so it runs
  // from there back without limit.
  EXPECT_EQ(after.sent_scan.until, std::optional<Ts>(kSettingsNow - 5 * kMonthMs));
  EXPECT_FALSE(after.sent_scan_complete);
  EXPECT_THAT(widen(), IsOkAndHolds(false));  // all time is final
}

// The two finishes differ in the history id: with none given the old position stays, and with a
// new one it is replaced.
TEST_F(AccountSettings, ReconcileFinish) {
  edit([](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto cur, tx.cursor(AccountId(1)));
    cur->phase = SyncPhase::kReconcile;
    cur->reconcile = {.started = true, .expired = true};
    cur->history_id = "10";
    cur->history_page_token = "p";
    cur->last_applied_record_id = 9;
    return tx.put_cursor(*cur);
  });
  ASSERT_THAT(access_.write([](SyncTx& tx) {
    return engine::write_reconcile_finish(tx, AccountId(1), kSettingsNow, std::nullopt);
  }),
              IsOk());
  auto kept = cursor();
  EXPECT_EQ(kept.phase, SyncPhase::kMetadata);
  EXPECT_EQ(kept.reconcile, ReconcileState{});
  EXPECT_EQ(kept.last_reconcile_at, std::optional(kSettingsNow));
  EXPECT_EQ(kept.history_id, std::optional<std::string>("10"));
  // Record 9 belongs to history "10", and since that id is kept, the progress within it stays
  // valid too.
  EXPECT_EQ(kept.last_applied_record_id, std::optional<std::uint64_t>(9));
  ASSERT_THAT(access_.write([](SyncTx& tx) {
    return engine::write_reconcile_finish(tx, AccountId(1), kSettingsNow, "77");
  }),
              IsOk());
  auto adopted = cursor();
  EXPECT_EQ(adopted.history_id, std::optional<std::string>("77"));
  // The page token and the last applied record refer to the old history, so both are dropped when
  // "77" is adopted; kept, they would mix two positions.
  EXPECT_EQ(adopted.history_page_token, std::nullopt);
  EXPECT_EQ(adopted.last_applied_record_id, std::nullopt);
  // A missing account is an error here, whereas write_failure accepts one.
  EXPECT_THAT(access_.write([](SyncTx& tx) {
    return engine::write_reconcile_finish(tx, AccountId(5), kSettingsNow, std::nullopt);
  }),
              ErrorIs(SyncError::not_found()));
}

TEST_F(AccountSettings, ContactsFinishKeepsListedOnly) {
  edit([](SyncTx& tx) -> Result<void> {
    for (const char* id : {"c1", "c2", "c3"}) {
      ORVEL_TRY_VOID(tx.put_remote_contact(AccountId(1), id, "connections", "{}"));
    }
    return {};
  });
  // No set means that nothing is known about which contacts still exist, so none is removed; a set
  // removes every stored contact it does not name.
  const auto finish = [&](std::optional<std::set<std::string>> listed) {
    return access_.write([&](SyncTx& tx) {
      return engine::write_contacts_finish(tx, AccountId(1), listed, kSettingsNow);
    });
  };
  ASSERT_THAT(finish(std::nullopt), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM remote_contact WHERE account_id = 1"), 3);
  // The sync time is recorded even when no listing was given.
  EXPECT_EQ(cursor().contacts_synced_at, std::optional(kSettingsNow));
  ASSERT_THAT(finish(std::set<std::string>{"c2"}), IsOk());
  // Of c1, c2 and c3 only the listed one may remain, so the count drops from 3 to 1.
  EXPECT_EQ(count("SELECT count(*) FROM remote_contact WHERE account_id = 1"), 1);
}

}  // namespace settings_write
}  // namespace orvel::sync::testing
