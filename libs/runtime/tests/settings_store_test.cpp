// The settings store on a real encrypted database: patches, their recorded changes and
// refusals, the mirrored account columns, undo of recorded changes, and the reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/settings.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/testing/expected.h"
#include "settings/settings.h"

namespace orvel::runtime::settings {
namespace {

using contract::error::ErrorCode;
using contract::types::runtime::SettingChange;
using kernel::FieldEffect;
using nlohmann::json;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using runtime::testing::TempDb;
using ::testing::ElementsAre;
namespace scope = contract::types::runtime::scope;

// The value is JSON text, so a string setting needs its own quotes inside: set("account.color",
// R"("15")") carries a string and not the number 15.
SettingChange set(const std::string& key, const std::string& value_json) {
  return {key, json::parse(value_json)};
}
// A change without a value asks for the scope's row to be removed, so that the global value or the
// default applies again.
SettingChange clear(const std::string& key) { return {key, std::nullopt}; }

SettingsScope account(std::int64_t id) { return scope::Account{contract::ids::AccountId(id)}; }

// Compares the message word for word, so rewording an error in the store means changing it here
// too.
auto api_error(ErrorCode code, const std::string& message) {
  return ErrorIs(::testing::AllOf(::testing::Field(&ApiError::code, code),
                                  ::testing::Field(&ApiError::message, message)));
}

// notification_kinds_json for the catalogue default of notifications.kinds.
constexpr const char* kDefaultKinds =
    R"(["approval_requested","otp","reauth","send_failed","send_unknown","snooze_return",)"
    R"("sync_error","todo_reminder","track_no_reply","track_reply","urgent"])";

// Expects exactly one refused field, named by its place in the patch, as in changes[1] for the
// second change. The error code is not compared.
auto field_error(const std::string& field, const std::string& reason) {
  return ErrorIs(
      ::testing::Field(&ApiError::details,
                       ::testing::Optional(::testing::VariantWith<contract::error::details::Fields>(
                           contract::error::details::Fields{{{field, reason}}}))));
}

// googletest builds a new fixture for each test, so each has its own database and may reuse ids
// such as 1. Tests write through patch, undo or the raw database helpers and then compare what the
// row readers below return.
class SettingsStore : public ::testing::Test {
 protected:
  // Applies one patch in one write transaction and returns the effects it recorded, in a form that
  // undo takes as it is. A refusal comes back as the error.
  std::expected<std::vector<FieldEffect>, ApiError> patch(SettingsScope where,
                                                          std::vector<SettingChange> changes) {
    SettingsPatchInput input{where, std::move(changes)};
    return queries::write_job<std::vector<FieldEffect>>(
        db_.db(), [&](store::WriteTx& tx) -> std::expected<std::vector<FieldEffect>, ApiError> {
          kernel::EffectLog log;
          // Leaves the job early with the error, so the log is taken only after the whole patch
          // has been applied.
          ORVEL_TRY_VOID(apply_patch(tx, input, log));
          return log.take();
        });
  }

  // Undoes the recorded changes, newest first, in one transaction.
  void undo(const std::vector<FieldEffect>& effects) {
    auto done = queries::write_job<void>(
        db_.db(), [&](store::WriteTx& tx) -> std::expected<void, ApiError> {
          // With one key changed from absent to 13 and then to 15, going backwards restores 13 and
          // then removes the row; going forwards would end at 13.
          for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
            // An effect without a before value had no row, and reverting it removes the row again.
            ORVEL_TRY_VOID(revert(tx, it->entity_key, it->before));
          }
          return {};
        });
    // In a helper, ASSERT leaves only the helper; the test that called undo still goes on to its
    // own checks.
    ASSERT_THAT(done, IsOk());
  }

  // Gives the whole table as one text, sorted so that two calls can be compared. It leaves out
  // updated_at, so a test of that column has to query it directly. An empty table gives an empty
  // string.
  std::string settings_rows() const {
    return db_
        .text(
            "SELECT group_concat(scope || ' ' || key || ' ' || value_json, '; ') FROM "
            "(SELECT * FROM setting ORDER BY scope, key)")
        .value_or("");
  }
  // Joins the mirrored columns in the order hue, AI switch, notifications switch, kinds, as in "0
  // 1 1 []". A NULL in one column would turn the whole line into NULL, since that is what ||
  // gives.
  std::string account_row(std::int64_t id) const {
    return db_
        .text(
            "SELECT color_hue || ' ' || ai_enabled || ' ' || notifications_enabled || ' ' || "
            "notification_kinds_json FROM account WHERE id = " +
            std::to_string(id))
        .value_or("");
  }
  // Turns a failed read, and a failure inside effective, into the string "error", so neither can
  // be taken for the JSON null that an unknown key gives.
  json effective_of(const std::string& key, std::optional<std::int64_t> id) const {
    auto value =
        db_.db().read([&](const store::Connection& conn) -> std::expected<json, store::StoreError> {
          auto v = effective(conn, key, id);
          return v ? *v : json("error");
        });
    return value.value_or(json("error"));
  }

  TempDb db_;
};

TEST_F(SettingsStore, StoresCompactSortedTextAndRecordsRealChangesOnly) {
  // Sent with spaces and with spam first, stored without spaces and sorted by key. The effect
  // carries the stored form.
  EXPECT_THAT(patch(scope::Global{}, {set("ai.thresholds", R"({"spam": 0.5, "archive": 1})")}),
              IsOkAndHolds(ElementsAre(FieldEffect{"setting", "global|ai.thresholds", "value",
                                                   std::nullopt, R"({"archive":1,"spam":0.5})"})));
  EXPECT_THAT(patch(scope::Global{}, {set("ai.budget.dailyUsd", "2.0")}), IsOk());
  EXPECT_EQ(db_.stored("global", "ai.budget.dailyUsd"), "2.0");

  // The clock moves so that a needless rewrite would show up as a new updated_at.
  db_.set_now(5000);
  // The same value with its keys in another order gives the same text, so nothing is recorded and
  // the row keeps its old time.
  EXPECT_THAT(patch(scope::Global{}, {set("ai.thresholds", R"({"archive":1,"spam":0.5})")}),
              IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_EQ(db_.text("SELECT updated_at FROM setting WHERE key = 'ai.thresholds'"), "1000");
  // Nothing is stored under this key, so clearing it is no change.
  EXPECT_THAT(patch(scope::Global{}, {clear("ai.enabled")}), IsOkAndHolds(::testing::IsEmpty()));
}

// The stored text of a double is its shortest decimal form: the JSON library's quick
// conversion gives some doubles one digit too many, and equal values must give equal text.
TEST_F(SettingsStore, StoresDoublesInTheirShortestDigits) {
  struct Case {
    const char* key;
    const char* value;
    std::string stored;
  };
  const Case cases[] = {
      {"ai.budget.dailyUsd", "0.848498692458796", "0.848498692458796"},
      {"ai.thresholds", R"({"spam": 0.3990535792111016})", R"({"spam":0.3990535792111016})"},
      {"ai.budget.dailyUsd", "0.0001", "0.0001"},
      {"ai.budget.dailyUsd", "2", "2"},
  };
  // The budget cases share one row, each replacing the one before. Sending the same value a second
  // time must find equal text and record nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_THAT(patch(scope::Global{}, {set(c.key, c.value)}), IsOk());
    EXPECT_EQ(db_.stored("global", c.key), c.stored);
    EXPECT_THAT(patch(scope::Global{}, {set(c.key, c.value)}), IsOkAndHolds(::testing::IsEmpty()));
  }
}

// The second effect starts from the first one's result, not from the state before the patch; undo
// relies on this chain to step back through 13.
TEST_F(SettingsStore, SameKeyTwiceRecordsBothChanges) {
  EXPECT_THAT(
      patch(scope::Global{}, {set("reading.textSize", "13"), set("reading.textSize", "15")}),
      IsOkAndHolds(ElementsAre(
          FieldEffect{"setting", "global|reading.textSize", "value", std::nullopt, "13"},
          FieldEffect{"setting", "global|reading.textSize", "value", "13", "15"})));
  EXPECT_EQ(db_.stored("global", "reading.textSize"), "15");
}

TEST_F(SettingsStore, RefusedPatchesWriteNothing) {
  db_.add_account(1);
  // This account has a row but is being removed, and a patch to it is answered as if it did not
  // exist.
  db_.add_account(2, 0, "removing");
  db_.put("global", "reading.textSize", "13");
  const std::string before = settings_rows();
  struct Refusal {
    const char* name;
    SettingsScope where;
    std::vector<SettingChange> changes;
    // Each case brings its own check, because the matchers for codes and for fields have different
    // types.
    std::function<void(const std::expected<std::vector<FieldEffect>, ApiError>&)> check;
  };
  // Two cases, "validation" and "new shortcut clash", put a valid change ahead of the refused one.
  // Unchanged rows then show that a patch is applied whole or not at all, and the index in the
  // error points at the second change.
  const std::vector<Refusal> refusals = {
      {"validation",
       scope::Global{},
       {set("ai.enabled", "true"), set("reading.textSize", "3")},
       [](const auto& r) { EXPECT_THAT(r, field_error("changes[1]", "out_of_range")); }},
      {"no changes",
       scope::Global{},
       {},
       [](const auto& r) { EXPECT_THAT(r, field_error("changes", "required")); }},
      {"missing account",
       account(9),
       {set("ai.enabled", "false")},
       [](const auto& r) { EXPECT_THAT(r, api_error(ErrorCode::kNotFound, "account not found")); }},
      {"account being removed",
       account(2),
       {set("ai.enabled", "false")},
       [](const auto& r) { EXPECT_THAT(r, api_error(ErrorCode::kNotFound, "account not found")); }},
      {"contact scope",
       scope::Contact{contract::ids::ContactId(1)},
       {set("ai.enabled", "true")},
       [](const auto& r) { EXPECT_THAT(r, field_error("changes[0]", "scope_not_allowed")); }},
      {"new shortcut clash",
       scope::Global{},
       {set("reading.textSize", "16"),
        set("shortcuts.overrides", R"({"thread.archive":["Mod+K"]})")},
       [](const auto& r) { EXPECT_THAT(r, field_error("changes[1]", "shortcut_conflict")); }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    refusal.check(patch(refusal.where, refusal.changes));
    // Compared after each case, so a stray write is reported under the case that made it.
    EXPECT_EQ(settings_rows(), before);
  }
  // The kinds column still holds the [] the account was added with. A global patch that had
  // reached the account rows would have filled in the default kinds, as
  // AccountColumnsFollowTheSettings shows.
  EXPECT_EQ(account_row(1), "0 1 1 []");
}

TEST_F(SettingsStore, ShortcutClashesThatAlreadyExistDoNotBlock) {
  // Written straight into the table, because a patch that brings in this clash is refused, as the
  // test above shows.
  db_.put("global", "shortcuts.overrides", R"({"thread.archive":["Mod+K"]})");
  // The new text repeats the stored clash and adds a binding without one. What counts is whether
  // the patch itself brings in a clash.
  EXPECT_THAT(patch(scope::Global{}, {set("shortcuts.overrides",
                                          R"({"thread.archive":["Mod+K"],"thread.star":["W"]})")}),
              IsOk());
  // Under the stored "gmail" preset G is free of clashes only while the preset stays; a
  // preset cleared in the same patch is checked as "orvel".
  db_.put("global", "shortcuts.preset", R"("gmail")");
  EXPECT_THAT(patch(scope::Global{}, {set("shortcuts.overrides", R"({"go.back":["G"]})")}),
              field_error("changes[0]", "shortcut_conflict"));
  EXPECT_THAT(patch(scope::Global{}, {clear("shortcuts.preset"),
                                      set("shortcuts.overrides", R"({"go.back":["G"]})")}),
              IsOk());
}

TEST_F(SettingsStore, AccountColumnsFollowTheSettings) {
  db_.add_account(1, 210);
  db_.add_account(2, 30);
  // Account 2 has its own value, so the global switch below must leave its AI column at 1.
  db_.put("account:2", "ai.enabled", "true");
  // Subscribed before the patch so that its change cannot be missed.
  auto rx = db_.db().subscribe();

  ASSERT_THAT(patch(scope::Global{}, {set("ai.enabled", "false")}), IsOk());
  EXPECT_EQ(account_row(1), std::string("210 0 1 ") + kDefaultKinds);
  EXPECT_EQ(account_row(2), std::string("30 1 1 ") + kDefaultKinds);
  auto changes = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(changes.has_value());
  const auto& change_set = **changes;
  EXPECT_THAT(change_set.ids.at(kernel::Topic::kSetting), ElementsAre("ai.enabled"));
  // Account 2 is listed although its AI switch did not move: the patch also brought its kinds
  // column from [] to the defaults.
  EXPECT_THAT(change_set.ids.at(kernel::Topic::kAccount), ElementsAre("1", "2"));

  ASSERT_THAT(
      patch(account(1), {set("notifications.kinds", R"({"vip":true,"urgent":true,"otp":false})"),
                         set("notifications.enabled", "false")}),
      IsOk());
  // An account's own kinds replace the default set as a whole. Those set to true are listed in
  // sorted order and "otp", set to false, drops out; the AI column keeps the global false.
  EXPECT_EQ(account_row(1), R"(210 0 0 ["urgent","vip"])");

  auto color = patch(account(1), {set("account.color", R"("15")")});
  // No colour row was stored before, yet the before value is "210": it comes from the account's
  // column, so undo has a hue to go back to.
  ASSERT_THAT(color, IsOkAndHolds(ElementsAre(FieldEffect{"setting", "account:1|account.color",
                                                          "value", R"("210")", R"("15")"})));
  // The trailing space is part of the comparison, so a hue such as 150 would not match.
  EXPECT_EQ(account_row(1).substr(0, 3), "15 ");
  undo(*color);
  EXPECT_EQ(account_row(1).substr(0, 4), "210 ");
  EXPECT_EQ(db_.stored("account:1", "account.color"), R"("210")");
  // The empty colour is accepted and leaves the hue as it is.
  ASSERT_THAT(patch(account(1), {set("account.color", R"("")")}), IsOk());
  EXPECT_EQ(account_row(1).substr(0, 4), "210 ");
}

// A stored colour moves the hue only when it is ASCII digits below 360; a global switch
// reaches accounts being removed too, and scopes that name no account reach none.
TEST_F(SettingsStore, StoredValuesReachTheAccountRowsTheyName) {
  db_.add_account(1, 100);
  db_.add_account(2, 0, "removing");
  // Calls store_value directly, past the checks that patch makes, so that odd values can reach the
  // code that fills the account columns.
  const auto store = [&](const std::string& scope, const std::string& key,
                         std::optional<std::string> text) {
    ASSERT_THAT(
        queries::write_job<void>(
            db_.db(), [&](store::WriteTx& tx) { return store_value(tx, scope, key, text); }),
        IsOk());
  };
  // The rows build on each other: a value that is no usable hue leaves the one before it, so
  // reordering them changes the expected numbers. "359" is the top, "360" leaves 359, and "007"
  // gives 7. The later refusals cover a digit outside ASCII, a sign, spaces, a bare JSON number
  // and a number too long for 64 bits.
  const struct {
    const char* stored;
    const char* hue;
  } colours[] = {
      {R"("359")", "359"},  {R"("360")", "359"},
      {R"("0360")", "359"}, {R"("007")", "7"},
      {"\"\u0661\"", "7"},  {R"("+5")", "7"},
      {"5", "7"},           {R"(" 5")", "7"},
      {"\"5\u00a0\"", "7"}, {R"("99999999999999999999")", "7"},
      {R"("0")", "0"},      {"null", "0"},
  };
  for (const auto& c : colours) {
    store("account:1", "account.color", c.stored);
    EXPECT_EQ(account_row(1).substr(0, account_row(1).find(' ')), c.hue) << c.stored;
  }
  const auto ai_of = [&](int id) {
    return db_.text("SELECT ai_enabled FROM account WHERE id = " + std::to_string(id));
  };
  store("global", "ai.enabled", "false");
  EXPECT_EQ(ai_of(1), "0");
  EXPECT_EQ(ai_of(2), "0");
  // Rows under scopes that name no account change no account row.
  db_.exec("UPDATE account SET ai_enabled = 1");
  store("contact:1", "ai.enabled", "true");
  store("account:x", "ai.enabled", "true");
  // The global value is still false, so refreshing either account from the settings would have put
  // its column back to 0.
  EXPECT_EQ(ai_of(1), "1");
  EXPECT_EQ(ai_of(2), "1");
}

// The AI switch re-projects the AI-sorted conversations of exactly the accounts whose
// effective switch moved.
TEST_F(SettingsStore, TheAiSwitchReprojectsOnlyAccountsWhoseSwitchMoved) {
  db_.add_account(1);
  db_.add_account(2);
  db_.put("account:2", "ai.enabled", "true");
  // Makes one conversation per account, 11 for account 1 and 12 for account 2, each with one
  // message classified by 'llm'. The same number serves as conversation id and message id.
  for (int id : {11, 12}) {
    const std::string n = std::to_string(id);
    const std::string account = id == 11 ? "1" : "2";
    db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (" + n + ", " + account +
             ", 't" + n + "'); INSERT INTO message(id, account_id, conversation_id, remote_id, " +
             "sent_at, internal_at, subject, snippet, is_outgoing, body_state) VALUES (" + n +
             ", " + account + ", " + n + ", 'm" + n + "', 1, 1, 's', 's', 0, 'metadata'); " +
             "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) " +
             "VALUES (" + n + ", 'other', 0, 'llm', 0)");
  }
  auto rx = db_.db().subscribe();
  // Applies a global patch and returns the conversations named in the change it publishes. Each
  // call takes one change from the subscription, so a patch made outside it would put later calls
  // out of step.
  const auto threads_after = [&](std::vector<SettingChange> changes) {
    EXPECT_THAT(patch(scope::Global{}, std::move(changes)), IsOk());
    auto change = rx.recv_for(std::chrono::seconds(5));
    EXPECT_TRUE(change.has_value());
    // A timeout also gives an empty set, which one case below expects; the check above keeps the
    // two apart.
    return change ? (**change).threads : std::set<std::int64_t>{};
  };
  // Account 2 has its own "true" and does not move, so 12 stays out.
  EXPECT_EQ(threads_after({set("ai.enabled", "false")}), std::set<std::int64_t>{11});
  EXPECT_EQ(threads_after({set("notifications.enabled", "false")}), std::set<std::int64_t>{});
  // Clearing brings back the default, which is on, so account 1 moves again.
  EXPECT_EQ(threads_after({clear("ai.enabled")}), std::set<std::int64_t>{11});
}

TEST_F(SettingsStore, UndoRestoresEveryRowAndColumn) {
  db_.add_account(1, 100);
  db_.put("global", "reading.textSize", "13");
  db_.put("account:1", "ai.enabled", "true");
  const std::string rows = settings_rows();

  // The text size goes from 13 to 16 and then to no row, so undo has to pass through 16 to get
  // back to 13.
  auto global = patch(scope::Global{}, {set("reading.textSize", "16"), clear("reading.textSize"),
                                        set("notifications.kinds", R"({"urgent":false})")});
  ASSERT_THAT(global, IsOk());
  auto own = patch(account(1), {clear("ai.enabled"), set("ai.enabled", "false"),
                                set("account.color", R"("5")")});
  ASSERT_THAT(own, IsOk());
  EXPECT_NE(settings_rows(), rows);
  EXPECT_EQ(account_row(1), "5 0 1 []");

  // The patches are undone in the reverse of the order they were made, as are the effects within
  // each.
  undo(*own);
  undo(*global);
  // The colour seed stays behind as the account's own former colour: it is what undo
  // restores the column from.
  EXPECT_EQ(db_.stored("account:1", "account.color"), R"("100")");
  db_.exec("DELETE FROM setting WHERE key = 'account.color'");
  EXPECT_EQ(settings_rows(), rows);
  // The kinds are the defaults and not the [] the account was added with: undo leaves the columns
  // as the settings in force give them.
  EXPECT_EQ(account_row(1), std::string("100 1 1 ") + kDefaultKinds);
}

TEST_F(SettingsStore, TheJournaledEffectAdmitsOnlyTheUsersOwnAccounts) {
  db_.add_account(1);
  db_.add_account(2);
  using contract::actions::ActionKindTag;
  auto run = [&](ActionKindTag kind, PatchCaller caller, SettingsScope where) {
    SettingsPatchInput input{where, {set("ai.enabled", "false")}};
    return queries::write_job<void>(db_.db(), [&](store::WriteTx& tx) {
      kernel::EffectLog log;
      return apply_patch_effect(tx, kind, caller, input, log);
    });
  };
  // A caller marked as the user and admitted to account 1 only. The default PatchCaller further
  // down is refused even for the global scope.
  const PatchCaller user{true, store::AccountFilter::only({1})};
  EXPECT_THAT(run(ActionKindTag::kArchive, user, scope::Global{}),
              api_error(ErrorCode::kInternal, "settings effect on another kind"));
  EXPECT_THAT(run(ActionKindTag::kSettingsPatch, PatchCaller{}, scope::Global{}),
              api_error(ErrorCode::kPermissionDenied, "settings can only be changed by the user"));
  // Account 2 exists, but being outside the caller's filter it gets the same answer as a missing
  // account.
  EXPECT_THAT(run(ActionKindTag::kSettingsPatch, user, account(2)),
              api_error(ErrorCode::kNotFound, "account not found"));
  // Has to stand before the last call, which does write a row.
  EXPECT_EQ(settings_rows(), "");
  EXPECT_THAT(run(ActionKindTag::kSettingsPatch, user, account(1)), IsOk());
  EXPECT_EQ(db_.stored("account:1", "ai.enabled"), "false");
}

TEST_F(SettingsStore, RevertNeedsAScopedKey) {
  auto done = queries::write_job<void>(db_.db(), [](store::WriteTx& tx) {
    // A recorded key is the scope, a '|' and the setting key. This one has a dot in that place, so
    // it cannot be split.
    return revert(tx, "global.ai.enabled", std::string("true"));
  });
  EXPECT_THAT(done, api_error(ErrorCode::kValidationFailed, "bad setting effect key"));
  // Reverting to "no row" succeeds when there is no row to remove.
  ASSERT_THAT(queries::write_job<void>(
                  db_.db(),
                  [](store::WriteTx& tx) { return revert(tx, "global|ai.enabled", std::nullopt); }),
              IsOk());
}

TEST_F(SettingsStore, EffectiveFollowsThePrecedence) {
  db_.add_account(1);
  db_.put("global", "ai.enabled", "false");
  db_.put("account:1", "ai.enabled", "true");
  db_.put("account:1", "ai.provider", R"("openai")");  // not overridable per account
  db_.put("global", "reading.textSize", "not json");
  EXPECT_EQ(effective_of("ai.enabled", 1), json(true));
  // Account 2 was not added and has no row of its own, so the global value answers.
  EXPECT_EQ(effective_of("ai.enabled", 2), json(false));
  EXPECT_EQ(effective_of("ai.enabled", std::nullopt), json(false));
  // The account's stored row is passed over, and with no global row the default answers.
  EXPECT_EQ(effective_of("ai.provider", 1), *contract::settings::default_value("ai.provider"));
  // Stored text that does not parse gives the default, not an error.
  EXPECT_EQ(effective_of("reading.textSize", std::nullopt),
            *contract::settings::default_value("reading.textSize"));
  EXPECT_EQ(effective_of("no.such", 1), json(nullptr));
}

TEST_F(SettingsStore, SnapshotShowsAdmittedAccountsAndContacts) {
  db_.put("global", "ai.enabled", "false");
  db_.put("account:1", "ai.enabled", "true");
  db_.put("account:3", "ai.enabled", "true");
  db_.put("account:2", "runtime.peopleBootstrapped", "true");
  db_.put("account:2", "ai.enabled", "{broken");
  db_.put("contact:4", "ai.enabled", "true");
  db_.put("elsewhere", "ai.enabled", "true");
  auto snap = db_.db().read([](const store::Connection& conn) {
    return snapshot(conn, [](std::int64_t id) { return id == 1 || id == 2; });
  });
  ASSERT_THAT(snap, IsOk());
  // The global part has an entry for each catalogue key, with the default filled in where nothing
  // is stored.
  EXPECT_EQ(snap->global.size(), contract::settings::catalogue().size());
  EXPECT_EQ(snap->global.at("ai.enabled").json(), json(false));
  EXPECT_EQ(snap->global.at("reading.textSize").json(),
            *contract::settings::default_value("reading.textSize"));
  const json wire = to_json(*snap);
  // Account 3 is not admitted. Account 2 is, yet it gets no entry, not even an empty one: neither
  // its runtime key nor its unparseable value is shown.
  EXPECT_EQ(wire["accounts"], json::parse(R"({"1":{"ai.enabled":true}})"));
  // The predicate is about accounts, so contact 4 appears although it accepts just 1 and 2.
  EXPECT_EQ(wire["contacts"], json::parse(R"({"4":{"ai.enabled":true}})"));
  EXPECT_EQ(wire["catalogueVersion"], 1139);
}

TEST_F(SettingsStore, SentScanMonths) {
  auto months = [&] {
    return db_.db().read(
        [](const store::Connection& conn) -> std::expected<std::int64_t, store::StoreError> {
          return sent_scan_months(conn);
        });
  };
  EXPECT_THAT(months(), IsOkAndHolds(24));
  db_.put("global", "sync.sentScanYears", "2.5");
  // 2.5 years times 12 months.
  EXPECT_THAT(months(), IsOkAndHolds(30));
  db_.put("global", "sync.sentScanMonths", "700");
  // Stored months win over the years key, and 700 is limited to 600.
  EXPECT_THAT(months(), IsOkAndHolds(600));
  db_.put("global", "sync.sentScanMonths", "\"x\"");
  // Months that are not a number are passed over, and the 2.5 years still stored answer again.
  EXPECT_THAT(months(), IsOkAndHolds(30));
}

// The window from the stored months, else from the old years key, else the default; a
// finite number of years whose months run past the range is limited, not dropped.
TEST_F(SettingsStore, SentScanMonthsFromEitherKeyAreLimitedAndRounded) {
  // Rounding shows in 2.5 months, which give 3, and in 0.125 years, which are 1.5 months and give
  // 2. 1e308 years times 12 is past the largest double, so the limit must hold for infinity too,
  // before any conversion to an integer.
  const struct {
    const char* months;  // stored "sync.sentScanMonths", or none
    const char* years;   // stored "sync.sentScanYears", or none
    std::int64_t want;
  } cases[] = {
      {nullptr, nullptr, 24},  {"600", nullptr, 600},  {"601", nullptr, 600},
      {"-1", nullptr, 0},      {"2.5", nullptr, 3},    {"-0.5", nullptr, 0},
      {"1e308", nullptr, 600}, {"true", "2", 24},      {"{broken", "2", 24},
      {nullptr, "0.125", 2},   {nullptr, "50", 600},   {nullptr, "1e308", 600},
      {nullptr, "-1e308", 0},  {nullptr, "\"3\"", 24}, {"\"x\"", "1e300", 600},
  };
  for (const auto& c : cases) {
    // Both rows go first, so a case that stores one key does not see the other left from an
    // earlier case.
    db_.exec("DELETE FROM setting WHERE key IN ('sync.sentScanMonths', 'sync.sentScanYears')");
    if (c.months != nullptr) db_.put("global", "sync.sentScanMonths", c.months);
    if (c.years != nullptr) db_.put("global", "sync.sentScanYears", c.years);
    auto months = db_.db().read(
        [](const store::Connection& conn) -> std::expected<std::int64_t, store::StoreError> {
          return sent_scan_months(conn);
        });
    EXPECT_THAT(months, IsOkAndHolds(c.want))
        << (c.months ? c.months : "-") << " " << (c.years ? c.years : "-");
  }
}

TEST(ScopedId, ReadsSignedDecimalsOnly) {
  EXPECT_EQ(scoped_id("account:12", "account:"), 12);
  EXPECT_EQ(scoped_id("account:-3", "account:"), -3);
  EXPECT_EQ(scoped_id("account:+3", "account:"), 3);
  // The lowest 64-bit number has no positive counterpart, so reading the digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(scoped_id("account:-9223372036854775808", "account:"),
            std::numeric_limits<std::int64_t>::min());
  // Nothing after the prefix, trailing text, one past the largest 64-bit number, a space, another
  // prefix and a sign alone: each gives nullopt and not 0 or a partial number.
  for (const char* bad : {"account:", "account:1x", "account:9223372036854775808", "account: 1",
                          "contact:1", "account:+"}) {
    EXPECT_EQ(scoped_id(bad, "account:"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvel::runtime::settings
