// Connecting and reconnecting accounts through the engine's store access on a real store:
// the account row, its group, colour, order and fresh cursor; the address rule, the name
// rule and the caller filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/probe.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace registration {

using engine::Grant;
using engine::Patch;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;

// Checks the address, name, hue and caller rules by direct calls with value tables, and the
// account writes by running them in transactions on the fixture's store. The fixture's connect and
// reconnect build a grant, normalise the address and pass both to the engine inside one write. Its
// account and cursor helpers then read the rows back in a transaction of their own, so the checks
// see what was stored and not just what the write returned. The store tests begin with a connect,
// apart from a setting that has to exist before it, and later steps build on that account.
constexpr std::string_view kScopes = "openid https://www.googleapis.com/auth/gmail.modify";

class AccountRegistration : public SyncStoreTest {
 protected:
  // store() comes from the base class, which C++ constructs before access_, so the store can be
  // used in this initialiser list.
  AccountRegistration()
      : access_(std::make_shared<SqlStore>(store()), std::make_shared<HookHost>(), std::nullopt) {}

  // The scopes and read_only are independent arguments: a test that wants a read-only account has
  // to pass both, since the stored profile follows the scopes and can_write follows the grant.
  Result<AccountRow> connect(std::int64_t id, std::string_view address,
                             std::string_view scopes = kScopes, bool read_only = false) {
    // The grant keeps the address as the test typed it; the normalised form goes to the engine as
    // a separate argument.
    const Grant grant{id, std::string(address), read_only, !read_only};
    return access_.write([&](SyncTx& tx) {
      // 5000 is the time of the connect and comes back as created_at.
      return engine::write_connect(tx, grant, engine::normalize_address(address), scopes, 5000);
    });
  }
  // The id is used twice, in the grant and as the account to reconnect, and the grant is a writing
  // one, which is why can_write turns true again after a reconnect.
  Result<AccountRow> reconnect(std::int64_t id, std::string_view address,
                               std::string_view scopes = kScopes) {
    const Grant grant{id, std::string(address), false, true};
    return access_.write([&](SyncTx& tx) {
      return engine::write_reconnect(tx, AccountId(id), engine::normalize_address(address), grant,
                                     scopes);
    });
  }
  // Two levels come back from the read: the outer result says whether the transaction worked, the
  // inner optional whether the row exists. A failed read is recorded as a test failure before it
  // is turned into nullopt, so it can't pass for a missing row.
  std::optional<AccountRow> account(std::int64_t id) {
    auto row = access_.read([&](SyncTx& tx) { return tx.account(AccountId(id)); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  // Same two levels as account(). The recorded failure matters where a test expects nullopt, as
  // after a deleted cursor row.
  std::optional<CursorRow> cursor(std::int64_t id) {
    auto row = access_.read([&](SyncTx& tx) { return tx.cursor(AccountId(id)); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  engine::StoreAccess access_;
};

TEST(AccountAddress, NormalisedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann@Example.COM", "ann@example.com"},
      {"  <Ann@Example.com>  ", "ann@example.com"},
      {"<< ann@example.com >>", "ann@example.com"},
      {"\t<bob@example.org>\n", "bob@example.org"},
      // Unicode white space around, Unicode letters lowered.
      {"\u3000<\u00d6LAF@Example.COM>\u00a0", "\u00f6laf@example.com"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(engine::normalize_address(in), want) << in;
}

TEST(AccountNames, ValidatedPerField) {
  struct Case {
    std::string name;
    Patch<std::string> in;
    // keep and clear are accepted results too, so a refusal needs a state outside Patch, which the
    // empty optional gives.
    std::optional<Patch<std::string>> want;  // none: refused
    std::string code;
  };
  // The letter takes two bytes in UTF-8, so this is 100 characters in 200 bytes. Its acceptance
  // shows that the limit counts characters, not bytes.
  const std::string cyrillic100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ж";
    return s;
  }();
  // The cases fix the order of the steps. Control characters are looked for before trimming, or
  // "\nAnn" would be trimmed to a valid name. Length is measured after trimming: a space on both
  // sides of 100 letters makes 102 characters, yet the name is accepted.
  const std::vector<Case> cases = {
      {"keep", Patch<std::string>::keep(), Patch<std::string>::keep(), ""},
      {"clear", Patch<std::string>::clear(), Patch<std::string>::clear(), ""},
      {"trimmed", Patch<std::string>::set("  Ана Петровић \u3000"),
       Patch<std::string>::set("Ана Петровић"), ""},
      {"only spaces clear", Patch<std::string>::set("   "), Patch<std::string>::clear(), ""},
      {"100 characters", Patch<std::string>::set(cyrillic100), Patch<std::string>::set(cyrillic100),
       ""},
      {"101 characters", Patch<std::string>::set(cyrillic100 + "x"), std::nullopt, "too_long"},
      {"101 with spaces around", Patch<std::string>::set(" " + cyrillic100 + " "),
       Patch<std::string>::set(cyrillic100), ""},
      {"tab", Patch<std::string>::set("Ann\tWork"), std::nullopt, "invalid_name"},
      {"leading newline", Patch<std::string>::set("\nAnn"), std::nullopt, "invalid_name"},
      {"delete", Patch<std::string>::set("Ann\x7f"), std::nullopt, "invalid_name"},
      {"C1 control", Patch<std::string>::set("Ann\u0085"), std::nullopt, "invalid_name"},
      {"line separator", Patch<std::string>::set("Ann\u2028"), std::nullopt, "invalid_name"},
      {"paragraph separator", Patch<std::string>::set("Ann\u2029"), std::nullopt, "invalid_name"},
      {"not UTF-8", Patch<std::string>::set("Ann\xff"), std::nullopt, "invalid_name"},
  };
  for (const auto& c : cases) {
    auto got = engine::validate_name("displayName", c.in);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want)) << c.name;
      continue;
    }
    // Stops the test here if the name was accepted, because the lines below read the error, which
    // a successful result doesn't hold.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().code, ErrorCode::kValidationFailed) << c.name;
    EXPECT_EQ(got.error().message, "validation failed") << c.name;
    // The details name the field by the text given to validate_name and carry one code for it, so
    // a caller can tell which field was refused and why.
    EXPECT_EQ(got.error().details, contract::error::ErrorDetails(
                                       contract::error::details::Fields{{{"displayName", c.code}}}))
        << c.name;
  }
}

TEST(AccountHue, PaletteChoice) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> used;
    std::optional<std::int64_t> remembered;
    std::int64_t want;
  };
  // A free remembered hue wins, even one such as 42 that is not among the eight. Otherwise the
  // first free hue in palette order is taken: with 255, 155 and 300 in use that is 20, although
  // three hues are gone. When the eight are worn once each the choice returns to 255, and a ninth
  // account wearing 255 moves it on to 155.
  const std::vector<Case> cases = {
      {"first account", {}, std::nullopt, 255},
      {"first two taken", {255, 155}, std::nullopt, 20},
      {"gap in the middle", {255, 155, 300}, std::nullopt, 20},
      {"remembered and free", {255}, 42, 42},
      // A remembered hue that another account wears now is ignored.
      {"remembered but used", {255, 42}, 42, 155},
      {"all eight taken, eight accounts",
       {255, 155, 20, 300, 345, 190, 65, 110},
       std::nullopt,
       255},
      {"all eight taken, nine accounts",
       {255, 155, 20, 300, 345, 190, 65, 110, 255},
       std::nullopt,
       155},
      {"all taken, remembered used", {255, 155, 20, 300, 345, 190, 65, 110}, 20, 255},
  };
  for (const auto& c : cases) {
    std::vector<AccountRow> rows;
    for (auto hue : c.used) {
      // The hue is the one field set; the rows are otherwise identical, so the result can depend
      // on nothing else in them but their number.
      AccountRow row;
      row.color_hue = hue;
      rows.push_back(row);
    }
    EXPECT_EQ(engine::choose_hue(rows, c.remembered), c.want) << c.name;
  }
}

TEST(AccountCallerFilter, ListedAccountsOnly) {
  // A ui caller passes for ids that no test has stored, so the filter answers from the caller and
  // not from the account table.
  const auto everyone = engine::caller_filter(kernel::Caller::ui("main"));
  EXPECT_TRUE(everyone(AccountId(1)));
  EXPECT_TRUE(everyone(AccountId(99)));
  const auto limited = engine::caller_filter(kernel::Caller::workflow(3, {AccountId(2)}));
  EXPECT_TRUE(limited(AccountId(2)));
  EXPECT_FALSE(limited(AccountId(1)));
  // Empty lists mean no access here. Reading them as "no limit" would open account 2 to this
  // caller.
  const auto none = engine::caller_filter(kernel::Caller::mcp(1, {}, {}));
  EXPECT_FALSE(none(AccountId(2)));
}

TEST_F(AccountRegistration, NewAccountGetsRowGroupAndFreshCursor) {
  auto row = connect(7, " <Ann@Example.com> ");
  ASSERT_THAT(row, IsOk());
  auto stored = account(7);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->address, "ann@example.com");
  EXPECT_EQ(stored->provider, "gmail");
  // A new account starts as syncing, not as ok, since its cursor is still at the first phase.
  EXPECT_EQ(stored->status, AccountStatus::kSyncing);
  EXPECT_EQ(stored->status_code, std::nullopt);
  EXPECT_EQ(stored->granted_scopes, kScopes);
  EXPECT_EQ(stored->scope_profile, ScopeProfile::kFull);
  EXPECT_TRUE(stored->can_write);
  EXPECT_EQ(stored->color_hue, 255);
  EXPECT_EQ(stored->ord, 0);
  EXPECT_EQ(stored->created_at, 5000);
  EXPECT_EQ(stored->sync_depth_months, std::optional<std::uint32_t>(3));
  EXPECT_EQ(stored->display_name, std::nullopt);
  EXPECT_EQ(stored->default_identity_id, std::nullopt);
  EXPECT_FALSE(stored->paused);
  EXPECT_TRUE(stored->ai_enabled);
  EXPECT_TRUE(stored->notifications_enabled);
  EXPECT_TRUE(stored->notification_kinds.empty());
  // The returned row must already hold the values settled during the write, such as the group id,
  // order and hue, or it would differ from the stored one.
  EXPECT_EQ(*row, *stored);
  // The group is named after the normalised address, and the id in the query ties it to this
  // account's row.
  EXPECT_EQ(count("SELECT count(*) FROM context_group WHERE name = 'ann@example.com' AND id = " +
                  std::to_string(stored->context_group_id.value())),
            1);
  // No kinds are stored as an empty JSON list rather than as NULL, which account() alone could not
  // show.
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 7 AND notification_kinds_json = '[]'"),
            1);
  EXPECT_THAT(cursor(7), Optional(engine::fresh_cursor(AccountId(7))));
  const auto fresh = *cursor(7);
  // The expected cursor above comes from the engine itself, so these literal values pin down what
  // a fresh cursor holds.
  EXPECT_EQ(fresh.phase, SyncPhase::kProfile);
  EXPECT_EQ(fresh.engine_version, 2);
  EXPECT_EQ(fresh.consecutive_failures, 0);
  EXPECT_FALSE(fresh.sent_scan_complete);
  EXPECT_FALSE(fresh.sent_scan.window);
}

TEST_F(AccountRegistration, SecondAccountTakesNextOrderAndHue) {
  ASSERT_THAT(connect(1, "ann@example.com"), IsOk());
  auto second = connect(2, "bob@example.com", "https://www.googleapis.com/auth/gmail.readonly",
                        /*read_only=*/true);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->ord, 1);
  // The first account wears 255, so the next free hue in palette order is 155.
  EXPECT_EQ(second->color_hue, 155);
  EXPECT_EQ(second->scope_profile, ScopeProfile::kReadonly);
  EXPECT_FALSE(second->can_write);
  EXPECT_NE(second->context_group_id, account(1)->context_group_id);
}

TEST_F(AccountRegistration, RememberedHueIsTakenWhenFree) {
  // The remembered colours are one global JSON object keyed by lower-case address. It is stored
  // before the connects because the hue is chosen during them; without it the second account would
  // get 155.
  exec(R"(INSERT INTO setting(scope, key, value_json, updated_at) VALUES
          ('global', 'runtime.account.colors', '{"bob@example.com": 300}', 0))");
  ASSERT_THAT(connect(1, "ann@example.com"), IsOk());
  EXPECT_THAT(connect(2, "Bob@Example.com"), IsOkAndHolds(Field(&AccountRow::color_hue, 300)));
}

TEST_F(AccountRegistration, KnownAddressUpdatesThatAccountOnly) {
  ASSERT_THAT(connect(1, "ann@example.com"), IsOk());
  // Puts the account into a state that needs a new login and gives it a name, so the test can tell
  // what a repeated connect resets and what it leaves alone.
  ASSERT_THAT(access_.write([](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto row, tx.account(AccountId(1)));
    row->status = AccountStatus::kReauthRequired;
    row->status_code = ErrorCode::kAuthReauthRequired;
    row->display_name = "Ann";
    return tx.put_account(*row);
  }),
              IsOk());
  const auto groups = count("SELECT count(*) FROM context_group");
  // The id offered is 9, but the normalised address matches account 1, and the address decides:
  // account 1 is updated and id 9 stays unused.
  auto again = connect(9, "  <ANN@example.com> ", "https://www.googleapis.com/auth/gmail.readonly",
                       /*read_only=*/true);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->id, AccountId(1));
  const auto stored = account(1);
  EXPECT_EQ(stored->status, AccountStatus::kSyncing);
  EXPECT_EQ(stored->status_code, std::nullopt);
  EXPECT_EQ(stored->granted_scopes, "https://www.googleapis.com/auth/gmail.readonly");
  EXPECT_FALSE(stored->can_write);
  // The name and hue belong to the account and survive, while status, scopes and write access
  // follow the new grant.
  EXPECT_EQ(stored->display_name, std::optional<std::string>("Ann"));
  EXPECT_EQ(stored->color_hue, 255);
  EXPECT_EQ(count("SELECT count(*) FROM context_group"), groups);
  EXPECT_EQ(count("SELECT count(*) FROM account"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_cursor WHERE account_id = 9"), 0);
}

TEST_F(AccountRegistration, TakenIdIsAConflictAndWritesNothing) {
  ASSERT_THAT(connect(1, "ann@example.com"), IsOk());
  const auto groups = count("SELECT count(*) FROM context_group");
  // The address is new, so this is not an update, but the id belongs to another account. Carrying
  // on would overwrite that account.
  EXPECT_THAT(connect(1, "bob@example.com"),
              ErrorIs(SyncError::api(ApiError(ErrorCode::kConflict, "account id already in use"))));
  // A group left behind by the refused connect would belong to no account, so the count has to be
  // the same as before.
  EXPECT_EQ(count("SELECT count(*) FROM context_group"), groups);
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE address = 'bob@example.com'"), 0);
}

TEST_F(AccountRegistration, ReconnectClearsStatusAndStreakButKeepsPosition) {
  ASSERT_THAT(connect(3, "ann@example.com"), IsOk());
  ASSERT_THAT(access_.write([](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(auto row, tx.account(AccountId(3)));
    row->status = AccountStatus::kReauthRequired;
    row->status_code = ErrorCode::kAuthReauthRequired;
    row->can_write = false;
    ORVEL_TRY_VOID(tx.put_account(*row));
    ORVEL_TRY(auto cursor, tx.cursor(AccountId(3)));
    // Phase and history id are the position to be kept; the failure count and error code are the
    // streak to be cleared.
    cursor->phase = SyncPhase::kSteady;
    cursor->history_id = "4711";
    cursor->consecutive_failures = 4;
    cursor->last_error_code = ErrorCode::kAuthReauthRequired;
    return tx.put_cursor(*cursor);
  }),
              IsOk());
  auto row = reconnect(3, "ANN@example.com ");
  ASSERT_THAT(row, IsOk());
  const auto stored = account(3);
  EXPECT_EQ(stored->status, AccountStatus::kSyncing);
  EXPECT_EQ(stored->status_code, std::nullopt);
  EXPECT_TRUE(stored->can_write);
  const auto after = cursor(3);
  // Falling back to the profile phase would start the account's sync from the beginning after a
  // mere new login.
  EXPECT_EQ(after->phase, SyncPhase::kSteady);
  EXPECT_EQ(after->history_id, std::optional<std::string>("4711"));
  EXPECT_EQ(after->consecutive_failures, 0);
  EXPECT_EQ(after->last_error_code, std::nullopt);
}

TEST_F(AccountRegistration, ReconnectFailures) {
  ASSERT_THAT(connect(3, "ann@example.com"), IsOk());
  // The whole row is kept for comparison, so a change to a single field by the refused reconnect
  // would show.
  const auto before = account(3);
  EXPECT_THAT(reconnect(3, "mallory@example.com"),
              ErrorIs(SyncError::api(ApiError(ErrorCode::kValidationFailed,
                                              "reconnected address does not match the account"))));
  EXPECT_EQ(account(3), before);
  // The account is looked up by id, so a known address doesn't help when id 4 has no row.
  EXPECT_THAT(reconnect(4, "ann@example.com"), ErrorIs(SyncError::not_found()));
}

TEST_F(AccountRegistration, ReconnectWithoutCursorSucceeds) {
  ASSERT_THAT(connect(3, "ann@example.com"), IsOk());
  exec("DELETE FROM sync_cursor WHERE account_id = 3");
  EXPECT_THAT(reconnect(3, "ann@example.com"), IsOk());
  // A missing cursor is nothing to reset: the reconnect neither fails nor creates one.
  EXPECT_EQ(cursor(3), std::nullopt);
}

}  // namespace registration
}  // namespace orvel::sync::testing
