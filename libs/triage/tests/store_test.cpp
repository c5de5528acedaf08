// The triage store helpers, settings, autonomy and eligibility on a real database.
#include <limits>

#include "fixture.h"
#include "orvel/store/connection.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/db.h"

namespace orvel::triage::testing {
namespace {

using contract::enums::Category;
using ::testing::ElementsAre;

// Clipping counts the ellipsis as one of the max characters, so 300 letters at 280 become 279
// letters plus the ellipsis. A text of exactly max characters stays whole ("abc" at 3). At max 0 a
// non-empty text still yields the lone ellipsis, one character more than max, while an empty text
// stays empty.
TEST(ShortText, CleansAndClipsByCharacters) {
  const std::string long300(300, 'x');
  const struct {
    std::string text;
    // A limit in characters, not bytes: four é are eight bytes, and at 3 they give two é and the
    // ellipsis. White space is taken off before the count, so the padded "abcd" at 3 is judged as
    // four characters.
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  a   \t\n b  ", 10, "a b"},
      {long300, 280, std::string(279, 'x') + "\u2026"},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"abcd", 0, "\u2026"},
      {"", 0, ""},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"\u00a0\u3000 ab\u2028\u2007", 10, "ab"},
      {"\u00a0\u3000abcd\u2028", 3, "ab\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::short_text(c.text, c.max), c.want) << c.text;
}

// Every failure leaves as the one database error; the warning names the engine's result code
// and keeps the field, empty, for a failure that did not come from the engine.
TEST(DbSql, TheWarningCarriesTheEngineCodeOrAnEmptyOne) {
  const struct {
    const char* name;
    store::StoreError error;
    // Expected value of the "code" field, as text. It is empty for the two errors that hold no
    // engine result, and the field is present in those cases too.
    std::string code;
  } cases[] = {
      {"busy engine", store::StoreError::sqlite({.engine = true, .primary = 5, .extended = 5}),
       "5"},
      {"missing row", store::StoreError::query("no row"), ""},
      {"closed store", store::StoreError::closed(), ""},
  };
  // A new LogCapture per case keeps find from returning the warning of the case before.
  for (const auto& c : cases) {
    ::orvel::testing::LogCapture logs;
    // The conversion itself writes the warning, so this call has to run while the capture is alive
    // and before the search for the record.
    EXPECT_THAT(db::sql(c.error), ApiErrorIs(ErrorCode::kInternal, "database error")) << c.name;
    const auto record = logs.find("triage sql error");
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->level, log::Level::kWarn) << c.name;
    EXPECT_EQ(record->target, "orvel_triage::db") << c.name;
    // Exactly one field: the store's own text, such as "no row", gets no field beside the code.
    EXPECT_EQ(record->fields.size(), 1U) << c.name;
    EXPECT_EQ(record->field("code"), c.code) << c.name;
  }
}

// The accepted texts are the stored names, which need not match the enumerator: kSpam is read from
// "ai_spam". Matching is case-sensitive, so "Primary" gives nothing rather than the primary
// category.
TEST(ParseCategory, ExactNamesOnly) {
  EXPECT_EQ(db::parse_category("ai_spam"), Category::kSpam);
  EXPECT_EQ(db::parse_category("paper_trail"), Category::kPaperTrail);
  EXPECT_EQ(db::parse_category("Primary"), std::nullopt);
  EXPECT_EQ(db::parse_category(""), std::nullopt);
}

// The result is the intersection of what the caller may see and what was asked for: {1, 2} met
// with {2, 5} leaves {2}. With an unrestricted filter the request alone decides.
TEST(Narrowed, RequestMeetsFilter) {
  using store::AccountFilter;
  EXPECT_EQ(db::narrowed(AccountFilter::all(), std::vector<std::int64_t>{3, 1}),
            AccountFilter::only({1, 3}));
  EXPECT_EQ(db::narrowed(AccountFilter::only({1, 2}), std::vector<std::int64_t>{2, 5}),
            AccountFilter::only({2}));
  // An empty request list asks for no account and must yield an empty filter, not an unrestricted
  // one. That is different from nullopt below, which means nothing was asked and leaves the filter
  // as it is.
  EXPECT_EQ(db::narrowed(AccountFilter::all(), std::vector<std::int64_t>{}),
            AccountFilter::only(std::set<std::int64_t>{}));
  EXPECT_EQ(db::narrowed(AccountFilter::only({1, 2}), std::nullopt), AccountFilter::only({1, 2}));
}

// Account 1 exists before each test body runs, because the tests write the scope 'account:1' and
// rows with account_id 1 straight away.
class TriageDb : public TriageTest {
 protected:
  TriageDb() { add_account(1); }
};

// Covers two separate rules: how an account value is laid over the global one (objects are merged
// by key, other values replace), and how a stored number becomes a signed 64-bit integer without
// leaving its range.
TEST_F(TriageDb, SettingForLaysTheAccountOverTheGlobalValue) {
  set("x.obj", {{"a", 0}, {"b", 2}});
  set("x.obj", {{"a", 1}}, 1);
  set("x.flag", {{"a", 0}});
  set("x.flag", false, 1);
  set("x.num", 2.9);
  set("x.neg", -2.9);
  set("x.digits", "12");
  set("x.huge", 1e30);
  set("x.tiny", -1e30);
  set("x.u64", std::numeric_limits<std::uint64_t>::max());
  set("x.text", 5, 1);
  // An account value that does not read is not stored; a stored null replaces the global.
  set("x.broken", {{"a", 0}});
  // Written with SQL because "{" is not JSON and so has no JSON value that could be passed to set.
  // The account's text fails to read, and the global object shows through.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:1', 'x.broken', "
      "'{', 0)");
  set("x.null", {{"a", 0}});
  set("x.null", nullptr, 1);
  reading([&](const store::Connection& c) {
    EXPECT_EQ(db::setting_for(c, 1, "x.broken"), nlohmann::json({{"a", 0}}));
    EXPECT_EQ(db::setting_for(c, 1, "x.null"), nlohmann::json(nullptr));
    // The account's "a" of 1 wins over the global 0, and "b" of 2 comes from the global object
    // since the account does not name it.
    EXPECT_EQ(db::setting_for(c, 1, "x.obj"), nlohmann::json({{"a", 1}, {"b", 2}}));
    // Without an account the global object comes back alone, untouched by account 1's entry.
    EXPECT_EQ(db::setting_for(c, std::nullopt, "x.obj"), nlohmann::json({{"a", 0}, {"b", 2}}));
    EXPECT_EQ(db::setting_for(c, 1, "x.flag"), nlohmann::json(false));
    // Fractions are cut toward zero: 2.9 gives 2, and -2.9 gives -2 where rounding down would give
    // -3.
    EXPECT_EQ(db::setting_i64(c, "x.num", 7), 2);
    EXPECT_EQ(db::setting_i64(c, "x.neg", 7), -2);
    // A text of digits is not a number here, so the caller's fallback 7 comes back instead of 12.
    EXPECT_EQ(db::setting_i64(c, "x.digits", 7), 7);
    // Values past the range are held at its ends. This has to happen before the conversion, since
    // casting an out-of-range double to an integer is undefined in C++.
    EXPECT_EQ(db::setting_i64(c, "x.huge", 7), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(db::setting_i64(c, "x.tiny", 7), std::numeric_limits<std::int64_t>::min());
    // The largest unsigned value is held at the signed maximum; a plain cast would turn it into
    // -1.
    EXPECT_EQ(db::setting_i64(c, "x.u64", 7), std::numeric_limits<std::int64_t>::max());
    // The account's value is the number 5, which is no text, so the result is the empty string.
    EXPECT_EQ(db::setting_str(c, 1, "x.text"), "");
    EXPECT_EQ(db::rev(c), 0);
    return 0;
  });
}

// Pages carry the store's revision: a text that is not a decimal signed 64-bit number is
// revision 0, however much of it SQL would cast.
TEST_F(TriageDb, TheRevisionIsTheStoresReading) {
  const struct {
    const char* stored;
    // "12abc" and " 7" are the telling cases: an SQL cast would read them as 12 and 7, but both
    // count as 0. The twenty nines are past the largest signed 64-bit number and also give 0
    // instead of being held at the maximum. A leading plus sign is accepted.
    std::int64_t rev;
  } cases[] = {
      {"41", 41}, {"+41", 41}, {"12abc", 0}, {" 7", 0},
      {"5.5", 0}, {"1e3", 0},  {"", 0},      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The cases share one database, so the statement overwrites the row of the case before; a
    // plain INSERT would fail on the key from the second case on.
    exec(std::string("INSERT INTO meta(key, value) VALUES('rev', '") + c.stored +
         "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    reading([&](const store::Connection& conn) {
      EXPECT_EQ(db::rev(conn), c.rev);
      return 0;
    });
  }
}

// Both messages get the same rows, and just one is deleted. The surviving message shows that the
// removal goes by message and does not empty the tables.
TEST_F(TriageDb, DeletingAMessageTakesItsPlacementAndViewAnswersWithIt) {
  auto gone = mail({.thread = "a"});
  auto kept = mail({.thread = "b"});
  for (const auto* m : {&gone, &kept}) {
    const std::string id = std::to_string(m->message);
    classify(m->message, "primary", "llm");
    // One yes answer and one no answer per message, so a removal that looked only at positive
    // answers would leave a row behind and be noticed.
    exec(
        "INSERT INTO view_membership(view_id, message_id, yes, confidence, why, source_version) "
        "VALUES (1, " +
        id + ", 1, 0.5, '', 0), (2, " + id + ", 0, 0.5, '', 0)");
  }
  // A real DELETE, unlike the deleted_at updates in other tests, which keep the message row in
  // place.
  exec("DELETE FROM message WHERE id = " + std::to_string(gone.message));
  // A failing query or a missing value becomes -1, so it cannot pass for the 0 that is expected of
  // the deleted message. The first value_or takes off the failure layer, the second the SQL NULL.
  const auto count = [&](const std::string& sql) {
    return reading([&](const store::Connection& c) -> std::int64_t {
      return c.query_int64(sql).value_or(std::nullopt).value_or(-1);
    });
  };
  const std::string g = std::to_string(gone.message);
  const std::string k = std::to_string(kept.message);
  EXPECT_EQ(count("SELECT count(*) FROM classification WHERE message_id = " + g), 0);
  EXPECT_EQ(count("SELECT count(*) FROM view_membership WHERE message_id = " + g), 0);
  EXPECT_EQ(count("SELECT count(*) FROM classification WHERE message_id = " + k), 1);
  EXPECT_EQ(count("SELECT count(*) FROM view_membership WHERE message_id = " + k), 2);
}

// The row is put together from several tables, and each part has a decoy: the newest message is
// deleted, the draft with the highest id is already sent, and the subject carries two prefixes.
TEST_F(TriageDb, ThreadRowShowsNewestOneLinerOpenDraftAndBaseSubject) {
  auto older = mail({.thread = "a", .at = 10, .subject = "Re: Fwd: Plans"});
  auto newer = mail({.thread = "a", .at = 20, .subject = "Re: Fwd: Plans"});
  // Newest by time but marked deleted below. If deleted messages were not skipped, "deleted line"
  // would appear in place of "new line".
  auto gone = mail({.thread = "a", .at = 30, .subject = "Re: Fwd: Plans"});
  classify(older.message, "primary", "llm", "old line");
  classify(newer.message, "primary", "llm", "new line");
  classify(gone.message, "primary", "llm", "deleted line");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.message));
  const std::string conv = std::to_string(older.conversation);
  // Each entry packs a draft id and its state around a bar. The ids differ in the last digit and
  // updated_at is 0 for the three rows, so time cannot decide between them.
  for (const char* d : {"0190f2a4-7b1c-7cde-8f00-123456789abc|editing",
                        "0190f2a4-7b1c-7cde-8f00-123456789abd|ai_proposed",
                        "0190f2a4-7b1c-7cde-8f00-123456789abe|sent"}) {
    const std::string text(d);
    const auto bar = text.find('|');
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
        "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
        "updated_at) VALUES ('" +
        text.substr(0, bar) + "', 1, " + std::to_string(older.conversation) +
        ", 'new', '[]', '[]', '[]', '{}', 1, '[]', 'user', '" + text.substr(bar + 1) +
        "', 'local_only', 1, 0)");
  }
  auto rows = reading([&](const store::Connection& c) {
    // Conversation 999 does not exist. It is left out of the result without an error, so callers
    // must not match rows to requested ids by position.
    std::vector<std::int64_t> ids = {older.conversation, 999};
    return db::thread_rows(c, ids);
  });
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].one_liner, "new line");
  ASSERT_TRUE((*rows)[0].draft_id.has_value());
  // The ai_proposed draft is chosen over the editing one with the lower id. The sent draft has the
  // highest id of the three and is passed over because it is no longer open.
  EXPECT_EQ((*rows)[0].draft_id->to_string(), "0190f2a4-7b1c-7cde-8f00-123456789abd");
  // "Re: Fwd: Plans" loses both prefixes, not just the first.
  EXPECT_EQ((*rows)[0].subject, "Plans");
}

// A draft that cannot be read leaves the row without one; a one-liner that cannot be read
// fails the row with the database error.
TEST_F(TriageDb, ThreadRowFailsOnTheOneLinerButNotOnTheDraft) {
  const auto m = mail({.thread = "a", .at = 10, .subject = "Plans"});
  classify(m.message, "primary", "llm", "a line");
  const struct {
    const char* name;
    // SQL that damages the database for this case. It runs inside the transaction that then reads
    // the row, so the reader meets the damage and the rollback removes it.
    std::string breaks;
    bool fails;
  } cases[] = {
      {"draft unreadable", "DROP VIEW temp.v_draft", false},
      {"draft id not a uuid",
       "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
       "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
       "updated_at) VALUES ('draft-1', 1, " +
           std::to_string(m.conversation) +
           ", 'new', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'editing', 'local_only', 1, 0)",
       false},
      {"one-liner unreadable", "DROP TABLE classification", true},
  };
  for (const auto& c : cases) {
    // Kept outside the lambda because the transaction ends in an error and its own result says
    // nothing about the row. It starts as a success holding no row, which fails the checks of
    // either kind of case if the lambda never assigns it.
    Result<std::optional<contract::types::query::ThreadRow>> got = std::nullopt;
    (void)writing([&](store::WriteTx& tx) -> Result<void> {
      EXPECT_TRUE(tx.conn().exec(c.breaks).has_value()) << c.name;
      got = db::thread_row(tx.conn(), m.conversation);
      // Returning an error rolls the transaction back. SQLite undoes DROP statements with it, so
      // the next case starts from an undamaged schema.
      return std::unexpected(ApiError{ErrorCode::kInternal, "rolled back"});
    });
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error(), ApiErrorIs(ErrorCode::kInternal, "database error")) << c.name;
    } else {
      // Two layers are checked: the call succeeded, and it found the conversation. Only then is
      // the double dereference below allowed.
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
      EXPECT_EQ((**got).one_liner, "a line") << c.name;
      EXPECT_FALSE((**got).draft_id.has_value()) << c.name;
    }
  }
}

// An account in the state 'removing' is left out of the account list. For senders, a message
// without one and a message id that does not exist both give an empty address, not an error, so a
// caller cannot tell the two apart.
TEST_F(TriageDb, AccountsAndSenders) {
  add_account(2);
  add_account(3);
  exec("UPDATE account SET status = 'removing' WHERE id = 2");
  auto m = mail({.from = "ann@example.com", .from_name = "Ann"});
  auto none = mail({.from = std::nullopt});
  reading([&](const store::Connection& c) {
    EXPECT_THAT(db::all_accounts(c), ::orvel::testing::IsOkAndHolds(ElementsAre(1, 3)));
    auto ann = db::sender_of(c, m.message);
    EXPECT_TRUE(ann.has_value() && ann->address == "ann@example.com");
    EXPECT_THAT(db::sender_of(c, none.message),
                ::orvel::testing::IsOkAndHolds(contract::types::common::AddressRef{}));
    EXPECT_THAT(db::sender_of(c, 12345),
                ::orvel::testing::IsOkAndHolds(contract::types::common::AddressRef{}));
    return 0;
  });
}

}  // namespace
}  // namespace orvel::triage::testing

#include "orvel/core/time.h"
#include "orvel/triage/autonomy.h"
#include "orvel/triage/classify_settings.h"

namespace orvel::triage::testing {
namespace {

using classify::ClassifySettings;

// Loads the settings of account 1 as the classifier would see them. Tests store values first and
// load afterwards; a settings object already loaded does not follow later changes.
class Settings : public TriageTest {
 protected:
  Settings() { add_account(1); }
  // Opens a new read each time, so values stored between two calls show up in the second. The
  // result has no error layer: what cannot be read turns into a fallback.
  ClassifySettings load() {
    return reading([](const store::Connection& c) { return ClassifySettings::load(c, 1); });
  }
};

TEST_F(Settings, NothingStoredGivesTheFallbacks) {
  auto s = load();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.rules_are_final);
  // The seven thresholds are found by position. Together with the threshold test further down,
  // index 0 is primary, 1 notifications, 2 paper_trail, 4 spam and 6 other. Primary falls back to
  // 0 and spam to 0.85, the rest to 0.7.
  EXPECT_EQ(s.thresholds, (std::array<float, 7>{0.0F, 0.7F, 0.7F, 0.7F, 0.85F, 0.7F, 0.7F}));
  EXPECT_FALSE(s.categorize || s.todos || s.one_liners || s.prepare_drafts);
  EXPECT_TRUE(s.suggestion_kinds.empty());
  EXPECT_EQ(s.todo_definition, "");
  // The notes are kept as JSON text, not as a parsed object, which is why they are parsed before
  // the comparison. With nothing stored the text is an empty object.
  EXPECT_EQ(nlohmann::json::parse(s.category_notes), nlohmann::json::object());
  EXPECT_FALSE(s.archive_delivered);
  EXPECT_TRUE(s.outputs().empty());
  EXPECT_EQ(s.autonomy, AutonomyMap());
}

// The account's "off" beats the features that are switched on globally, while keys that are global
// only ignore whatever an account stores under them.
TEST_F(Settings, AccountSwitchOffAndGlobalOnlyKeys) {
  set("ai.categorize", true);
  set("ai.enabled", false, 1);
  set("ai.thresholds", {{"spam", "high"}, {"primary", 1}});
  set("ai.rulesAreFinal", false, 1);
  auto s = load();
  EXPECT_FALSE(s.enabled);
  // Stored as true, yet reported false: with the master switch off the feature flags are cleared
  // too, so callers can test a flag without looking at enabled.
  EXPECT_FALSE(s.categorize);
  EXPECT_TRUE(s.outputs().empty());
  // The two entries are judged apart. The text "high" leaves spam at 0.85, and the integer 1 is
  // accepted for primary as 1.0.
  EXPECT_EQ(s.thresholds, (std::array<float, 7>{1.0F, 0.7F, 0.7F, 0.7F, 0.85F, 0.7F, 0.7F}));
  // The false was stored for account 1, and this key is read from the global scope, so it has no
  // effect.
  EXPECT_TRUE(s.rules_are_final);
  set("ai.thresholds", nlohmann::json::array());
  set("ai.thresholds", {{"spam", 0.1}}, 1);
  // The global value is now a list, which holds no entries, and the account's 0.1 for spam is
  // ignored. Had the account's value been read, this would be 0.1.
  EXPECT_EQ(load().thresholds[4], 0.85F);
}

// Only a JSON false turns the two master switches off and only a text is a definition;
// drafts are prepared only for a mailbox whose row says it can be written.
TEST_F(Settings, MalformedValuesFallBackFieldByField) {
  set("ai.enabled", "false", 1);
  set("ai.rulesAreFinal", 0);
  set("ai.todoDefinition", 5, 1);
  set("ai.userDetails", {{"a", "b"}});
  set("ai.prepareDrafts", true);
  // Prepared drafts need both the setting and a writable mailbox, so the column is set here to let
  // prepare_drafts come out true below.
  exec("UPDATE account SET can_write = 1 WHERE id = 1");
  auto s = load();
  // The stored value is the text "false", not the JSON value false, so the switch stays on. The
  // number 0 leaves rules_are_final on in the same way.
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.rules_are_final);
  EXPECT_EQ(s.todo_definition, "");
  EXPECT_EQ(s.user_details, "");
  EXPECT_TRUE(s.prepare_drafts);
  // Account 99 has no row, so nothing says it can be written. Drafts stay off although the global
  // setting is on, and loading still succeeds.
  auto missing = reading([](const store::Connection& c) { return ClassifySettings::load(c, 99); });
  EXPECT_FALSE(missing.prepare_drafts);
  EXPECT_TRUE(missing.outputs().empty());
}

// A failing account read gives no prepared drafts and no error; the rest still loads.
TEST_F(Settings, ACanWriteReadThatFailsGivesFalse) {
  set("ai.prepareDrafts", true);
  set("ai.categorize", true);
  exec("UPDATE account SET can_write = 1 WHERE id = 1");
  // Carries the loaded settings out of the transaction, whose own result is an error on purpose.
  // It stays empty if the view could not be dropped, which the ASSERT on it catches.
  std::optional<ClassifySettings> seen;
  auto r = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    if (auto dropped = tx.conn().exec("DROP VIEW v_account"); !dropped) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "drop failed"));
    }
    // Must use the transaction's connection: the dropped view is missing there, while another
    // connection would still see the committed schema.
    seen = ClassifySettings::load(tx.conn(), 1);
    return std::unexpected(ApiError(ErrorCode::kInternal, "undo the drop"));
  });
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->prepare_drafts);
  EXPECT_EQ(seen->outputs(), (std::set<std::string>{"categorize"}));
  // The rollback brought the view back, and the same settings now give true. This shows that the
  // earlier false came from the failed read.
  EXPECT_TRUE(load().prepare_drafts);
}

// A switch is on for true, for a text other than "off" or the empty one, and for an object with at
// least one entry that is true: {"a": false} is off, and adding "b": true turns it on. The number
// 1 and an empty object are off.
TEST_F(Settings, FeatureSwitchValues) {
  const struct {
    nlohmann::json value;
    bool on;
  } cases[] = {{true, true},
               {"yes", true},
               {"off", false},
               {"", false},
               {nlohmann::json::object(), false},
               {{{"a", false}}, false},
               {{{"a", false}, {"b", true}}, true},
               {1, false}};
  for (const auto& c : cases) {
    set("ai.categorize", c.value);
    EXPECT_EQ(load().categorize, c.on) << c.value.dump();
  }
}

TEST_F(Settings, DependentSwitchesAndOutputs) {
  set("ai.oneLiners", true);
  set("ai.prepareDrafts", true);
  exec("UPDATE account SET can_write = 0 WHERE id = 1");
  set("ai.suggestionKinds", {{"archive", true}, {"reply", true}, {"snooze", "yes"}});
  auto s = load();
  // One-liners come out of categorising, so with categorize off the flag is false although the
  // setting is true.
  EXPECT_FALSE(s.one_liners);
  // The setting is on but the mailbox is marked as not writable, so there is nowhere to put a
  // draft.
  EXPECT_FALSE(s.prepare_drafts);
  // A kind is taken only when its entry is JSON true. "yes" does not switch on snooze here,
  // although the same text turns on a feature switch such as ai.categorize.
  EXPECT_EQ(s.suggestion_kinds, (std::set<std::string>{"archive", "reply"}));
  // Each enabled kind becomes an output named "review:" plus the kind. The one-liner and draft
  // outputs are missing because the flags they follow are false.
  EXPECT_EQ(s.outputs(), (std::set<std::string>{"review:archive", "review:reply"}));
  set("ai.categorize", true);
  exec("UPDATE account SET can_write = 1 WHERE id = 1");
  // Categorising is now on and the mailbox writable, so the two settings that were held back take
  // effect without being stored again.
  EXPECT_EQ(load().outputs(), (std::set<std::string>{"categorize", "one_liners", "prepare_drafts",
                                                     "review:archive", "review:reply"}));
}

// The output switches read the account's own value only for keys settable per account.
TEST_F(Settings, OutputSwitchesTakeTheAccountsValueOnlyForPerAccountKeys) {
  // Makes the mailbox writable, so that a false prepare_drafts could only come from how the
  // setting's scope is read.
  exec("UPDATE account SET can_write = 1 WHERE id = 1");
  set("ai.categorize", true, 1);
  set("ai.todos", true, 1);
  set("ai.suggestionKinds", {{"archive", true}}, 1);
  set("ai.prepareDrafts", true, 1);
  auto s = load();
  EXPECT_FALSE(s.categorize);
  EXPECT_FALSE(s.todos);
  EXPECT_TRUE(s.suggestion_kinds.empty());
  // Of the four keys stored for the account, this is the one read per account. The other three
  // need a global value and stay off.
  EXPECT_TRUE(s.prepare_drafts);
  EXPECT_EQ(s.outputs(), (std::set<std::string>{"prepare_drafts"}));
  set("ai.todos", true);
  set("ai.enabled", false, 1);
  s = load();
  EXPECT_FALSE(s.todos || s.prepare_drafts || s.enabled);
  EXPECT_TRUE(s.outputs().empty());
}

// Each threshold entry is taken only when it is a JSON number; a text that is no JSON at all
// gives every fallback.
TEST_F(Settings, ThresholdEntriesAreTakenOnlyAsNumbers) {
  const struct {
    // Raw text rather than a JSON value, so that a cut-off document can be stored as well.
    const char* stored;
    // Numbers are taken without a range check: -1 and the largest unsigned 64-bit value pass
    // through. Names must match exactly: "Other" is ignored, and so is "ai_spam", because the key
    // here is "spam" although the category is parsed from "ai_spam". An object wrapped in a JSON
    // string is not unpacked.
    std::array<float, 7> want;
  } cases[] = {
      {R"({"primary":true,"notifications":-1,"paper_trail":18446744073709551615,)"
       R"("bullshit":"0.1","spam":null,"deliveries":{"v":1},"other":0.25})",
       {0.0F, -1.0F, 18446744073709551615.0F, 0.7F, 0.85F, 0.7F, 0.25F}},
      {R"({"spam":1e-3,"Other":0.1,"ai_spam":0.2})", {0.0F, 0.7F, 0.7F, 0.7F, 0.001F, 0.7F, 0.7F}},
      {R"("{\"spam\":0.1}")", {0.0F, 0.7F, 0.7F, 0.7F, 0.85F, 0.7F, 0.7F}},
      {R"({"spam":0.1)", {0.0F, 0.7F, 0.7F, 0.7F, 0.85F, 0.7F, 0.7F}},
  };
  for (const auto& c : cases) {
    // Goes around set because that takes JSON values. REPLACE lets each case overwrite the text of
    // the one before.
    exec(std::string("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
                     "('global', 'ai.thresholds', '") +
         c.stored + "', 0)");
    EXPECT_EQ(load().thresholds, c.want) << c.stored;
  }
}

// All eleven suggestion kinds are read; a name outside them is not a kind.
TEST_F(Settings, EveryOneOfTheElevenSuggestionKindsIsRead) {
  // Two decoys: a known kind in the wrong case and a name that is no kind. Either one being
  // accepted would make the loaded set differ from the wanted one.
  nlohmann::json kinds = {{"Archive", true}, {"todo", true}};
  for (auto kind : classify::kSuggestionKinds) kinds[std::string(kind)] = true;
  set("ai.suggestionKinds", kinds);
  const std::set<std::string> want(classify::kSuggestionKinds.begin(),
                                   classify::kSuggestionKinds.end());
  auto s = load();
  EXPECT_EQ(s.suggestion_kinds, want);
  // The set drops duplicates, so a size of eleven also shows that the list of kinds names none
  // twice.
  EXPECT_EQ(want.size(), 11U);
  std::set<std::string> outputs;
  for (const auto& kind : want) outputs.insert("review:" + kind);
  EXPECT_EQ(s.outputs(), outputs);
}

// The texts, the notes and the autonomy entry are read as the account sees them: its value over
// the global one, objects entry by entry.
TEST_F(Settings, AccountValuesLieOverTheGlobalOnesEntryByEntry) {
  set("ai.categorize", true);
  set("ai.todoDefinition", "global");
  set("ai.todoDefinition", "", 1);
  set("ai.generalInstruction", "global");
  set("ai.categoryNotes", {{"primary", "g"}, {"spam", "g"}});
  set("ai.categoryNotes", {{"spam", "a"}}, 1);
  set("ai.autonomy", {{"archiveDelivered", "off"}});
  set("ai.autonomy", {{"spam", "silent"}}, 1);
  set("ai.enabled", false);
  set("ai.enabled", true, 1);
  auto s = load();
  // An empty text stored for the account is a value of its own and hides the global "global". Only
  // a missing account entry, as for the general instruction, lets the global text through.
  EXPECT_EQ(s.todo_definition, "");
  EXPECT_EQ(s.general_instruction, "global");
  // Merged key by key: "primary" comes from the global notes, and "spam" takes the account's "a"
  // over the global "g".
  EXPECT_EQ(nlohmann::json::parse(s.category_notes),
            nlohmann::json({{"primary", "g"}, {"spam", "a"}}));
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.categorize);
  // The account's autonomy object names only spam, so the global "off" for archiveDelivered still
  // counts and switches it off.
  EXPECT_FALSE(s.archive_delivered);
  set("ai.autonomy", {{"archiveDelivered", "silent"}}, 1);
  set("ai.categoryNotes", "plain", 1);
  s = load();
  EXPECT_TRUE(s.archive_delivered);
  // A value that is no object cannot be merged, so the account's text replaces the global notes as
  // a whole.
  EXPECT_EQ(nlohmann::json::parse(s.category_notes), nlohmann::json("plain"));
}

// With categorising on, delivered mail is archived unless the entry says "off". A missing entry
// and a value that is no level, such as 1, both leave it on.
TEST_F(Settings, ArchiveDeliveredFollowsTheAutonomyEntry) {
  set("ai.categorize", true);
  const struct {
    nlohmann::json entry;
    bool want;
  } cases[] = {{"off", false}, {"silent", true}, {1, true}, {nullptr, true}};
  for (const auto& c : cases) {
    nlohmann::json autonomy = nlohmann::json::object();
    // A null in the table means the key is left out, so the last case tests a missing entry and
    // not a stored null.
    if (!c.entry.is_null()) autonomy["archiveDelivered"] = c.entry;
    set("ai.autonomy", autonomy, 1);
    EXPECT_EQ(load().archive_delivered, c.want) << c.entry.dump();
  }
}

// Each global entry tests one way a level can be written, and the account adds just one key. The
// keys are therefore expected to come from both objects, with an unreadable entry falling back on
// its own without spoiling its neighbours.
TEST_F(Settings, AutonomyMapMergesTheAccountOverTheGlobalObject) {
  set("ai.autonomy", {{"spam", "silent"},
                      {"snooze", "later"},
                      {"trash", true},
                      {"track", "off"},
                      {"block", 1},
                      {"reply", "APPLY"},
                      {"rsvp", nullptr},
                      {"unsubscribe", nlohmann::json::array({"apply"})},
                      {"archiveDelivered", {{"apply", nullptr}}},
                      {"archving", "apply"}});
  set("ai.autonomy", {{"archive", "apply"}}, 1);
  auto map = reading([](const store::Connection& c) { return AutonomyMap::load(c, 1); });
  // From the account's object, while the keys below come from the global one: the two are merged,
  // not swapped.
  EXPECT_EQ(map.get(AutonomyKey::kArchive), Autonomy::kApply);
  EXPECT_EQ(map.get(AutonomyKey::kSpam), Autonomy::kSilent);
  EXPECT_EQ(map.get(AutonomyKey::kSnooze), Autonomy::kSuggest);
  EXPECT_EQ(map.get(AutonomyKey::kTrash), Autonomy::kSuggest);
  // "off" is not one of the levels this map reads, so track keeps its default.
  EXPECT_EQ(map.get(AutonomyKey::kTrack), Autonomy::kSuggest);
  // The one-key object form reads too; a key naming no kind does nothing.
  EXPECT_EQ(map.get(AutonomyKey::kArchiveDelivered), Autonomy::kApply);
  // Only the exact texts read: a number, another case, null or a list keeps the default.
  for (auto key :
       {AutonomyKey::kBlock, AutonomyKey::kReply, AutonomyKey::kRsvp, AutonomyKey::kUnsubscribe}) {
    EXPECT_EQ(map.get(key), Autonomy::kSuggest) << autonomy_key_name(key);
  }
  // No entry was stored for it. Its default is silent where the keys above default to suggest, so
  // an unset key must not be assumed to mean suggest.
  EXPECT_EQ(map.get(AutonomyKey::kCategory), Autonomy::kSilent);
  // The empty braces stand for no account. The account's "apply" for archive is then not seen, and
  // the default comes back.
  auto global = reading([](const store::Connection& c) { return AutonomyMap::load(c, {}); });
  EXPECT_EQ(global.get(AutonomyKey::kArchive), Autonomy::kSuggest);
}

// The stored presets when they read as a non-empty list; the built-in ones otherwise.
TEST_F(Settings, ThePresetsInForce) {
  auto presets = [&] {
    return reading([](const store::Connection& c) { return autonomy::presets(c); });
  };
  const auto builtin = core::time::default_presets();
  EXPECT_EQ(presets(), builtin);
  auto own = builtin;
  // Cut to one preset with a changed id, so the list cannot be mistaken for the built-in one.
  own.resize(1);
  own.front().id = "mine";
  // An empty list, an object, a list whose entry has a numeric id, and a text. In the third case
  // the whole list is given up, not just the entry that fails to read.
  const nlohmann::json cases[] = {nlohmann::json::array(),
                                  {{"id", "x"}},
                                  nlohmann::json::array({{{"id", 1}, {"rule", "x"}}}),
                                  "tomorrow"};
  for (const auto& stored : cases) {
    set("snooze.presets", stored);
    EXPECT_EQ(presets(), builtin) << stored.dump();
  }
  set("snooze.presets", *contract::to_value(own));
  EXPECT_EQ(presets(), own);
}

// Follows a suggested action to the action that would really run. Snoozes depend on the stored
// presets, unsubscribing on the two header texts, and accepting on whether there is an invitation.
// Where the needed input is missing, no action comes back.
TEST_F(Settings, ConcreteActions) {
  using contract::types::triage::SuggestedActionKind;
  using contract::types::triage::VerdictSuggestedAction;
  namespace kind = contract::actions::kind;
  set("snooze.presets", nlohmann::json::array());
  const auto zone = core::time::TimeZone::utc();
  // The parameters after the action stand for the message's side: the List-Unsubscribe text, the
  // List-Unsubscribe-Post text and whether it holds an invitation. Each defaults to absent.
  auto concrete = [&](VerdictSuggestedAction a, std::optional<std::string> unsub = std::nullopt,
                      std::optional<std::string> post = std::nullopt, bool invite = false) {
    return reading([&](const store::Connection& c) {
      return autonomy::concrete(c, a, unsub, post, invite, kNow, zone);
    });
  };
  // Reduces a result to one text: "none" for no action or one that is no snooze, and the empty
  // text for a snooze without a preset id. A wrong kind of action thus fails a comparison instead
  // of throwing from std::get.
  auto preset_of = [](const std::optional<contract::actions::ActionKind>& k) {
    if (!k || !std::holds_alternative<kind::Snooze>(*k)) return std::string("none");
    return std::get<kind::Snooze>(*k).preset.value_or("");
  };
  EXPECT_EQ(preset_of(concrete({SuggestedActionKind::kSnooze, std::nullopt, ""})), "tomorrow");
  EXPECT_EQ(preset_of(concrete({SuggestedActionKind::kSnooze, "nope", ""})), "tomorrow");
  EXPECT_EQ(preset_of(concrete({SuggestedActionKind::kSnooze, "evening", ""})), "evening");
  // Without a "tomorrow" preset an unknown id takes the first preset of the stored list.
  auto presets = core::time::default_presets();
  std::erase_if(presets, [](const auto& p) { return p.id == "tomorrow"; });
  // Moves the first preset to the end, so the stored order differs from the built-in one. The
  // expected answer below can then only be the first of this list.
  std::rotate(presets.begin(), presets.begin() + 1, presets.end());
  set("snooze.presets", *contract::to_value(presets));
  EXPECT_EQ(preset_of(concrete({SuggestedActionKind::kSnooze, "nope", ""})), presets.front().id);
  // A stored value that is no list, or a list with one preset that does not read, gives the
  // built-in presets, whose "tomorrow" an unknown id takes.
  auto with_bad = *contract::to_value(presets);
  // One unreadable entry joins a list that has no "tomorrow". If the good entries were kept, the
  // unknown id would give the first of them, so the answer "tomorrow" shows that the list was
  // dropped whole.
  with_bad.push_back({{"id", "broken"}});
  for (const auto& stored : {with_bad, nlohmann::json::object(), nlohmann::json("tomorrow")}) {
    set("snooze.presets", stored);
    EXPECT_EQ(preset_of(concrete({SuggestedActionKind::kSnooze, "nope", ""})), "tomorrow")
        << stored.dump();
  }
  // A preset that does not resolve is left out: the suggested one, then "tomorrow", are
  // looked for among those that do.
  namespace rule = contract::settings::snooze_rule;
  // The first two presets do not resolve. The suggestion asks for "later", which is gone, then
  // falls to "tomorrow", which is gone too, and so ends at the first one left, "hour".
  const std::vector<contract::settings::SnoozePreset> broken = {
      {"later", std::nullopt, std::nullopt, rule::TomorrowAt{2000}},
      {"tomorrow", std::nullopt, std::nullopt, rule::TomorrowAt{1440}},
      {"hour", std::nullopt, std::nullopt, rule::AfterMinutes{60}},
  };
  set("snooze.presets", *contract::to_value(broken));
  const auto hour = concrete({SuggestedActionKind::kSnooze, "later", ""});
  EXPECT_EQ(preset_of(hour), "hour");
  ASSERT_TRUE(hour && std::holds_alternative<kind::Snooze>(*hour));
  // 60 minutes are 60 * 60 * 1000 = 3'600'000 milliseconds after kNow.
  EXPECT_EQ(std::get<kind::Snooze>(*hour).until, contract::wire::Ts(kNow + 3'600'000));
  set("snooze.presets", nlohmann::json::array());
  EXPECT_EQ(
      concrete({SuggestedActionKind::kUnsubscribe, {}, ""}, "<mailto:off@list.example>"),
      contract::actions::ActionKind(kind::Unsubscribe{contract::enums::UnsubMethod::kMailto}));
  // An https link alone is not enough for one-click. Without the List-Unsubscribe=One-Click text
  // the page is opened in the browser; the next check adds that text and gets one-click.
  EXPECT_EQ(
      concrete({SuggestedActionKind::kUnsubscribe, {}, ""}, "<https://list.example/u>"),
      contract::actions::ActionKind(kind::Unsubscribe{contract::enums::UnsubMethod::kBrowser}));
  EXPECT_EQ(
      concrete({SuggestedActionKind::kUnsubscribe, {}, ""}, "<https://list.example/u>",
               "List-Unsubscribe=One-Click"),
      contract::actions::ActionKind(kind::Unsubscribe{contract::enums::UnsubMethod::kOneClick}));
  // One-click is offered but its only link is plain http: the page is opened instead.
  EXPECT_EQ(
      concrete({SuggestedActionKind::kUnsubscribe, {}, ""}, "<http://list.example/u>",
               "List-Unsubscribe=One-Click"),
      contract::actions::ActionKind(kind::Unsubscribe{contract::enums::UnsubMethod::kBrowser}));
  // Without a header there is no way to unsubscribe, so there is no action at all.
  EXPECT_EQ(concrete({SuggestedActionKind::kUnsubscribe, {}, ""}), std::nullopt);
  EXPECT_EQ(concrete({SuggestedActionKind::kAcceptInvite, {}, ""}), std::nullopt);
  EXPECT_EQ(concrete({SuggestedActionKind::kAcceptInvite, {}, ""}, {}, {}, true),
            contract::actions::ActionKind(kind::Rsvp{contract::enums::PartStat::kAccepted}));
  // A reply has no direct action; reply suggestions go through a draft, as the suggestion tests
  // below show.
  EXPECT_EQ(concrete({SuggestedActionKind::kReply, {}, ""}), std::nullopt);
  EXPECT_EQ(concrete({SuggestedActionKind::kSpamBlock, {}, ""}),
            contract::actions::ActionKind(kind::SpamBlock{}));
}

}  // namespace
}  // namespace orvel::triage::testing

#include "orvel/triage/eligibility.h"

namespace orvel::triage::testing {
namespace {

// Two routes answer whether a message may go to the AI: an SQL condition for picking many
// messages, and a check of a single message that also reads its text and the settings. The helpers
// write the policy and contact rows both routes consult. The routes do not always agree, and the
// tests pin where they part.
class Eligibility : public TriageTest {
 protected:
  Eligibility() { add_account(1); }
  // Finds the id by the normalised address. In these tests the participant comes from a mail with
  // that address, so the mail has to be stored first.
  std::int64_t participant(const std::string& address) {
    return count("SELECT id FROM participant WHERE value_norm = '" + address + "'");
  }
  // A contact holding the addresses, each confirmed or not.
  void contact(std::int64_t id, std::vector<std::pair<std::int64_t, bool>> addresses,
               std::optional<std::int64_t> merged_into = std::nullopt) {
    exec("INSERT INTO contact(id, source, merged_into, device_id, updated_at) VALUES (" +
         std::to_string(id) + ", 'manual', " +
         (merged_into ? std::to_string(*merged_into) : std::string("NULL")) + ", 'd', 0)");
    for (auto [p, confirmed] : addresses) {
      exec("INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (" +
           std::to_string(id) + ", " + std::to_string(p) + ", " + (confirmed ? "1" : "0") + ")");
    }
  }
  void never_ai(std::int64_t p) {
    exec("INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
         std::to_string(p) + ", 1, 'd', 0)");
  }
  // Whether the list condition admits the message.
  bool listed(std::int64_t message) {
    // The condition is spliced in with the aliases of this query and needs both tables, hence the
    // join. The id limits the result to one row, so a count of 1 means the message is admitted.
    return count(
               "SELECT count(*) FROM message m JOIN account a ON a.id = m.account_id WHERE m.id "
               "= " +
               std::to_string(message) + " AND " + eligibility::sql_condition("m", "a")) == 1;
  }
  bool eligible(std::int64_t message) {
    auto r = reading(
        [&](const store::Connection& c) { return eligibility::message_eligible(c, message); });
    // A failed read is reported here as a test failure and then counts as not eligible, so a check
    // that expects false cannot hide it.
    EXPECT_THAT(r, IsOk());
    return r.value_or(false);
  }
};

// The policy sits on one address and the question is about the other; a contact links them. The
// mark carries over only if both links are confirmed and the contact has not been merged into
// another one.
TEST_F(Eligibility, NeverAiCarriesOverConfirmedAddressesOfLiveContacts) {
  const struct {
    const char* name;
    bool first_confirmed;
    bool second_confirmed;
    bool merged;
    bool want_never;
  } cases[] = {
      {"both confirmed", true, true, false, true},
      {"sender unconfirmed", false, true, false, false},
      {"marked unconfirmed", true, false, false, false},
      {"merged contact", true, true, true, false},
  };
  // The cases share one database, so this number gives each its own contact id and, as part of the
  // addresses, its own participants. Without it the policy of the first case would also hold in
  // the later ones.
  std::int64_t next = 10;
  for (const auto& c : cases) {
    const std::string tag = std::to_string(next);
    auto m = mail({.from = "ann" + tag + "@example.com"});
    // Stored only to create the second participant; the message itself is not looked at.
    mail({.from = "ann" + tag + "@other.example"});
    const auto sender = participant("ann" + tag + "@example.com");
    const auto marked = participant("ann" + tag + "@other.example");
    never_ai(marked);
    contact(next, {{sender, c.first_confirmed}, {marked, c.second_confirmed}},
            c.merged ? std::optional<std::int64_t>(1) : std::nullopt);
    ++next;
    // The list condition, the single-message check and the direct question about the sender must
    // agree here. A change to the contact rule has to be made for each route.
    EXPECT_EQ(listed(m.message), !c.want_never) << c.name;
    EXPECT_EQ(eligible(m.message), !c.want_never) << c.name;
    auto direct = reading(
        [&](const store::Connection& conn) { return eligibility::sender_never_ai(conn, sender); });
    EXPECT_THAT(direct, ::orvel::testing::IsOkAndHolds(c.want_never)) << c.name;
  }
  // A message may have no sender. Nobody has then asked to be left out, so the answer is false and
  // not an error.
  auto none = reading([](const store::Connection& conn) {
    return eligibility::sender_never_ai(conn, std::nullopt);
  });
  EXPECT_THAT(none, ::orvel::testing::IsOkAndHolds(false));
}

TEST_F(Eligibility, CodeMailAndTheAccountSwitch) {
  auto plain = mail({.subject = "Lunch"});
  auto coded = mail({.subject = "Lunch"});
  auto subject_code = mail({.subject = "Your verification code"});
  // An extracted magic link marks the message as code mail although its subject is harmless. Since
  // the mark is a row, the list condition can see it as well.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(coded.message) + ", 'magic_link', '{}', 1)");
  EXPECT_TRUE(listed(plain.message));
  EXPECT_FALSE(listed(coded.message));
  EXPECT_FALSE(eligible(coded.message));
  // No extraction row exists for this one; the words in the subject are enough for the
  // single-message check.
  EXPECT_FALSE(eligible(subject_code.message));
  EXPECT_TRUE(eligible(plain.message));
  EXPECT_FALSE(eligible(999));
  // The snippet is read as a body; a deleted message is not read at all.
  auto snippet_code = mail({.subject = "Lunch", .snippet = "Your verification code is 1234"});
  // The list condition does not read the snippet, so it admits this message. Being listed is
  // therefore not enough, and the single-message check must still follow.
  EXPECT_TRUE(listed(snippet_code.message));
  EXPECT_FALSE(eligible(snippet_code.message));
  auto deleted = mail({.subject = "Lunch"});
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(deleted.message));
  EXPECT_FALSE(eligible(deleted.message));
  set("ai.enabled", false, 1);
  // The setting ai.enabled is likewise outside the list condition: the message stays listed while
  // the single-message check refuses it.
  EXPECT_TRUE(listed(plain.message));
  EXPECT_FALSE(eligible(plain.message));
  EXPECT_THAT(reading([](const store::Connection& c) { return eligibility::ai_on(c, 1); }),
              ::orvel::testing::IsOkAndHolds(false));
  set("ai.enabled", "no", 1);
  // Only a JSON false turns the setting off. The text "no" leaves it on.
  EXPECT_TRUE(eligible(plain.message));
  // This is the switch in the account row, not the setting. It is the one the list condition does
  // look at.
  exec("UPDATE account SET ai_enabled = 0");
  EXPECT_FALSE(listed(plain.message));
  // An account that does not exist counts as off.
  EXPECT_THAT(reading([](const store::Connection& c) { return eligibility::ai_on(c, 7); }),
              ::orvel::testing::IsOkAndHolds(false));
  // Aliases become part of the SQL text. One that is no plain name gives the condition "0", which
  // admits no row, instead of being copied in.
  EXPECT_EQ(eligibility::sql_condition("m; DROP", "a"), "0");
}

TEST_F(Eligibility, AddressesByParticipantAndParentDomain) {
  mail({.from = "bob@corp.example"});
  never_ai(participant("bob@corp.example"));
  // A policy for a domain covers the domain itself and those below it. The match is made at a full
  // stop: mail.example.com ends in ".example.com", while badexample.com merely ends in the same
  // letters.
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('example.com', 1)");
  const struct {
    // Addresses as a person might type them. They are trimmed of Unicode white space and lowered
    // before the lookup; entries that are empty or have no at sign are skipped, and an empty list
    // gives false.
    std::vector<std::string> addresses;
    bool want;
  } cases[] = {
      {{"  Bob@Corp.EXAMPLE "}, true},
      {{"x@mail.example.com"}, true},
      {{"x@example.com"}, true},
      {{"x@badexample.com"}, false},
      {{"\u00a0\tBob@Corp.EXAMPLE\u3000"}, true},
      {{"\u0085\fBob@Corp.EXAMPLE\u2028"}, true},
      {{"\u2007"}, false},               // nothing left after the trim: skipped
      {{"x@y@mail.example.com"}, true},  // the domain follows the last at sign
      {{"no-at-sign"}, false},
      {{"", "ok@else.example"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto r = reading([&](const store::Connection& conn) {
      return eligibility::addresses_never_ai(conn, c.addresses);
    });
    EXPECT_THAT(r, ::orvel::testing::IsOkAndHolds(c.want))
        << (c.addresses.empty() ? "" : c.addresses[0]);
  }
}

// An address typed with capitals beyond ASCII still finds its participant, which the store
// keeps fully lower-cased; ß has no single-letter lower-case change and stays as it is.
TEST_F(Eligibility, AddressesWithCapitalsBeyondAsciiFindTheirParticipant) {
  const struct {
    const char* stored;
    const char* typed;
  } cases[] = {
      {"émile@exämple.org", "ÉMILE@EXÄMPLE.ORG"},
      {"σοφία@example.gr", " ΣΟΦΊΑ@example.gr"},
      {"дмитрий@example.ru", "ДМИТРИЙ@EXAMPLE.RU"},
      {"i\u0307nci@example.com.tr", "İNCI@EXAMPLE.COM.TR"},
      {"straße@example.de", "STRAßE@EXAMPLE.DE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto letter = mail({.thread = c.stored, .from = c.stored});
    // Takes the participant's id from the stored message instead of looking the address up as
    // text, so the setup does not lean on the lowering that is being tested.
    exec(
        "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT "
        "from_participant, 1, 'd', 0 FROM message WHERE id = " +
        std::to_string(letter.message));
    auto r = reading([&](const store::Connection& conn) {
      return eligibility::addresses_never_ai(conn, std::vector<std::string>{c.typed});
    });
    EXPECT_THAT(r, ::orvel::testing::IsOkAndHolds(true));
  }
}

// The subject is checked first, then the first 300 characters of each body. With no text at all
// the answer is eligible.
TEST(TextEligible, TriggersInSubjectOrTheStartOfABody) {
  // The 300 letters fill the part that is read, so the phrase begins just past it and is not seen.
  const std::string late = std::string(300, 'a') + " verification code";
  EXPECT_TRUE(eligibility::text_eligible("Lunch", std::vector<std::string>{late}));
  // The head of a body is counted in characters, not bytes: 150 two-byte letters leave the
  // phrase inside the first 300.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\u00e9";
  EXPECT_FALSE(eligibility::text_eligible(
      "Lunch", std::vector<std::string>{accented + " verification code"}));
  EXPECT_FALSE(eligibility::text_eligible("verification code", std::vector<std::string>{}));
  // The first body is harmless and the second decides, so the search must not stop after one body.
  EXPECT_FALSE(eligibility::text_eligible(
      "Lunch", std::vector<std::string>{"hi", "your verification code is 1234"}));
  EXPECT_TRUE(eligibility::text_eligible("", std::vector<std::string>{}));
}

}  // namespace
}  // namespace orvel::triage::testing

#include "orvel/contract/codec.h"
#include "orvel/triage/thread_facts.h"

namespace orvel::triage::testing {
namespace {

using contract::types::body::QuoteSpan;

// One span over the whole text. Offsets are bytes, as size() counts them, and the end is
// exclusive.
std::vector<QuoteSpan> whole(std::string_view text) {
  QuoteSpan s;
  s.span.start = 0;
  s.span.end = text.size();
  return {s};
}

// The table fixes which lines count as naming an author and whether that author is the owner.
// Addresses in the line decide first; the owner's name is asked only if the line has none, and
// then it must have at least three characters and no at sign. A line found with neither still
// counts, as a foreign author.
TEST(QuotedAuthors, AttributionsAndHeaderLines) {
  const std::vector<std::string> own = {"owner1@example.com"};
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> owner_name;
    // One entry for each attribution found, true if it is the owner's. An empty list differs from
    // {false}: it means that no line was taken as an attribution, as for a header line shorter
    // than seven bytes.
    std::vector<bool> want;
  } cases[] = {
      {"own wrote", "> On Mon, owner1@example.com wrote:\n> hi", std::nullopt, {true}},
      {"foreign wrote", "On Mon, Ann <ann@example.com> wrote:", std::nullopt, {false}},
      {"split after bracket",
       "On Mon, Owner One <\nowner1@example.com> wrote:",
       std::nullopt,
       {true}},
      {"bare wrote joins the line before",
       "On Mon, owner1@example.com\nwrote:",
       std::nullopt,
       {true}},
      {"short from", "From: ", std::nullopt, {}},
      {"six byte from", "From:x", std::nullopt, {}},
      {"seven byte from", "from: x", "x-owner", {false}},
      {"header with own", "From: owner1@example.com", std::nullopt, {true}},
      {"name decides without tokens", "Am Montag schrieb Owner One:", "Owner One", {true}},
      {"foreign tokens beat the name", "Owner One <ann@example.com> wrote:", "Owner One", {false}},
      {"short name", "Ow wrote:", "Ow", {false}},
      {"name with at", "owner wrote:", "owner@", {false}},
      {"german", "Ann schrieb:", std::nullopt, {false}},
      // Upper-case starts and ends are lowered as Unicode; tokens split at any white space.
      {"cyrillic header upper case", "ОТ КОГО: OWNER1@EXAMPLE.COM", std::nullopt, {true}},
      {"no-break and ideographic spaces",
       "Am\u00a0Montag\u3000owner1@example.com\u00a0SCHRIEB:",
       std::nullopt,
       {true}},
      {"name in another case", "\u2003> \u03a3IGMA \u00d6ST WROTE:", "\u03c3igma \u00f6st", {true}},
      {"line separators split tokens",
       "On Mon,\u2028owner1@example.com\u0085wrote:",
       std::nullopt,
       {true}},
      {"header in capitals judged by name", "\u0160ALJE: Owner One", "owner one", {true}},
      // The length of a header line counts bytes: two Cyrillic letters are four.
      {"cyrillic header of seven bytes", "\u043e\u0442: x", std::nullopt, {false}},
      {"cyrillic header of six bytes", "\u043e\u0442:x", std::nullopt, {}},
      // The length is the lowered line's: the Kelvin sign's three bytes lower to one.
      {"header shorter once lowered", "FROM:\u212a", std::nullopt, {}},
      {"name lowered on both sides", "FROM: \u212aate", "KATE", {true}},
      {"line ends of CR LF", "On Mon, owner1@example.com wrote:\r\n> hi\r\n", std::nullopt, {true}},
      {"quote marks and spaces mixed before the text",
       "> >\u00a0> owner1@example.com wrote:",
       std::nullopt,
       {true}},
      {"serbian ending",
       "owner1@example.com \u043d\u0430\u043f\u0438\u0441\u0430\u043b\u0430 "
       "\u0458\u0435:",
       std::nullopt,
       {true}},
      {"russian ending with brackets",
       "Ann <ann@example.com> \u043d\u0430\u043f\u0438\u0441\u0430"
       "\u043b(\u0430):",
       std::nullopt,
       {false}},
      {"croatian ending", "Ana <ana@example.com> napisala je:", std::nullopt, {false}},
      {"schrieb inside a line ending in a colon",
       "Am Montag schrieb owner1@example.com:",
       std::nullopt,
       {true}},
      {"schrieb without the closing colon", "owner1@example.com schrieb dies", std::nullopt, {}},
      {"quote mark after the ending", "owner1@example.com wrote: >", std::nullopt, {}},
      {"od header with own", "Od: owner1@example.com", std::nullopt, {true}},
      {"von header of seven bytes", "von:abc", std::nullopt, {false}},
      {"von header of six bytes", "von:ab", std::nullopt, {}},
      {"cyrillic from-whom header alone",
       "\u043e\u0442 \u043a\u043e\u0433\u043e:",
       std::nullopt,
       {false}},
      // Pieces are trimmed of full stops, colons and backticks; an at sign first, or a domain
      // starting with a full stop, is no address.
      {"backticks and stops trimmed", "`owner1@example.com`. wrote:", std::nullopt, {true}},
      {"square brackets split", "[owner1@example.com] wrote:", std::nullopt, {true}},
      {"at sign first is no address", "@owner1@example.com wrote:", "Owner One", {false}},
      {"domain starting with a stop", "owner1@.example.com wrote:", "owner1", {true}},
      // The owner name's length is counted in characters, not bytes.
      {"name of three characters", "Ada wrote:", "Ada", {true}},
      {"name of two characters in four bytes", "\u00d6\u00f6 wrote:", "\u00d6\u00f6", {false}},
      {"name of two characters once trimmed", "Ab wrote:", "\u00a0Ab\u3000", {false}},
  };
  for (const auto& c : cases) {
    std::vector<bool> got;
    for (const auto& a : thread_facts::quoted_authors(c.text, whole(c.text), own, c.owner_name)) {
      got.push_back(a.is_owner);
    }
    // The whole list is compared, so an attribution found twice or a line taken by mistake fails
    // the case as well as a wrong verdict.
    EXPECT_EQ(got, c.want) << c.name;
  }
  std::string many;
  for (int i = 0; i < 12; ++i) many += "owner1@example.com wrote:\n";
  // Twelve attributions go in and ten come out: the result is capped.
  EXPECT_EQ(thread_facts::quoted_authors(many, whole(many), own, std::nullopt).size(), 10U);
  QuoteSpan inside;
  inside.span.start = 1;  // inside the two bytes of é
  // The text is 28 bytes long, so this end lies past it too. That alone would be tolerated; it is
  // the start in the middle of a character that makes the span give nothing.
  inside.span.end = 30;
  const std::string accented = "\u00e9 owner1@example.com wrote:";
  EXPECT_TRUE(
      thread_facts::quoted_authors(accented, std::vector<QuoteSpan>{inside}, own, std::nullopt)
          .empty());
  // Offsets past the text are held at its end; a span that ends before it starts gives nothing.
  QuoteSpan past;
  // Byte 3 is the "o" of owner1: two bytes for é and one for the space.
  past.span.start = 3;
  past.span.end = std::numeric_limits<std::uint64_t>::max();
  QuoteSpan reversed;
  reversed.span.start = 20;
  reversed.span.end = 2;
  // The reversed span comes first and yields nothing, yet the one behind it is still read. One bad
  // span does not end the work.
  EXPECT_EQ(thread_facts::quoted_authors(accented, std::vector<QuoteSpan>{reversed, past}, own,
                                         std::nullopt),
            (std::vector<QuotedAuthor>{{true}}));
  // Lines are joined only within a span: a bare "wrote:" opening the second span is judged
  // alone.
  const std::string two = "owner1@example.com\nwrote:";
  QuoteSpan head;
  head.span.start = 0;
  // The address takes 18 bytes and the line feed one, so the second span begins exactly at
  // "wrote:".
  head.span.end = 19;
  QuoteSpan tail;
  tail.span.start = 19;
  tail.span.end = two.size();
  // The first span has an address but no ending and so gives no entry. The second has the ending
  // but no address, which counts as a foreign author.
  EXPECT_EQ(
      thread_facts::quoted_authors(two, std::vector<QuoteSpan>{head, tail}, own, std::nullopt),
      (std::vector<QuotedAuthor>{{false}}));
  EXPECT_EQ(thread_facts::quoted_authors(two, whole(two), own, std::nullopt),
            (std::vector<QuotedAuthor>{{true}}));
}

// Loads the facts of one message with a fixed owner address and no owner name, so only addresses
// decide whose a quotation is.
class Facts : public TriageTest {
 protected:
  Facts() { add_account(1); }
  Result<ThreadFacts> load(std::int64_t message) {
    return reading([&](const store::Connection& c) {
      const std::vector<std::string> own = {"owner1@example.com"};
      return thread_facts::load(c, message, own, std::nullopt);
    });
  }
};

// Builds one conversation step by step and asks about single messages in it. The facts look
// backwards: they cover the message itself and those before it, leaving out drafts and deleted
// ones.
TEST_F(Facts, EarlierMessagesOfTheConversation) {
  auto first = mail({.thread = "a",
                     .at = 10,
                     .to = {"owner1@example.com", "x@example.com"},
                     .cc = {"y@example.com"}});
  auto facts = load(first.message);
  ASSERT_THAT(facts, IsOk());
  // The message counts itself, so a thread that starts with it has one message and not zero.
  EXPECT_EQ(facts->thread_messages, 1U);
  EXPECT_EQ(facts->owner_messages, 0U);
  // The owner's own address is counted among the recipients.
  EXPECT_EQ(facts->to_count, 2U);
  EXPECT_EQ(facts->cc_count, 1U);
  EXPECT_FALSE(facts->owner_replied_last || facts->owner_replied_to_sender);

  // Ann is only in Bcc. The message counts as one from the owner, but not as a reply to her.
  mail({.thread = "a",
        .at = 20,
        .outgoing = true,
        .labels = {"SENT"},
        .from = "owner1@example.com",
        .bcc = {"ann@example.com"}});
  // Outgoing and addressed to Ann in To, so it would set owner_replied_to_sender if drafts were
  // not left out.
  auto draft = mail({.thread = "a",
                     .at = 25,
                     .outgoing = true,
                     .labels = {"DRAFT"},
                     .from = "owner1@example.com",
                     .to = {"ann@example.com"}});
  auto deleted = mail({.thread = "a", .at = 26, .from = "bob@example.com"});
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(deleted.message));
  auto same_time = mail({.thread = "a", .at = 30});
  // Same time as the one before, so only the order of storing tells them apart: the later one sees
  // its twin as earlier, but not the other way round.
  auto later_same_time = mail({.thread = "a", .at = 30});
  facts = load(later_same_time.message);
  ASSERT_THAT(facts, IsOk());
  EXPECT_EQ(facts->thread_messages, 4U);  // first, the sent one, same_time, itself
  EXPECT_EQ(facts->owner_messages, 1U);
  // The message directly before it is the incoming same_time, not the owner's.
  EXPECT_FALSE(facts->owner_replied_last);
  EXPECT_FALSE(facts->owner_replied_to_sender);  // Bcc only; the draft does not count
  facts = load(same_time.message);
  // The first one, the sent one and itself; its twin with the same time comes after it. The sent
  // one is now directly before, so owner_replied_last turns true.
  EXPECT_EQ(facts->thread_messages, 3U);
  EXPECT_TRUE(facts->owner_replied_last);
  (void)draft;

  // Cc does count as writing to Ann, where Bcc did not.
  mail({.thread = "a",
        .at = 40,
        .outgoing = true,
        .labels = {"SENT"},
        .from = "owner1@example.com",
        .cc = {"ann@example.com"}});
  auto answer = mail({.thread = "a", .at = 50});
  auto anonymous = mail({.thread = "a", .at = 60, .from = std::nullopt});
  EXPECT_TRUE(load(answer.message)->owner_replied_to_sender);
  // Without a sender there is nobody the owner could have answered, although the owner did write
  // in this thread.
  EXPECT_FALSE(load(anonymous.message)->owner_replied_to_sender);
  // An unknown message gives empty facts and not an error, so even thread_messages is 0.
  EXPECT_THAT(load(999), ::orvel::testing::IsOkAndHolds(ThreadFacts{}));
}

TEST_F(Facts, QuotedAuthorsFromTheStoredBody) {
  const std::string text = "Thanks\n> On Mon, owner1@example.com wrote:\n> hi";
  QuoteSpan span;
  // "Thanks" and its line feed take 7 bytes, so the span covers only the quoted part.
  span.span.start = 7;
  span.span.end = text.size();
  auto spans = contract::to_text(std::vector<QuoteSpan>{span});
  ASSERT_TRUE(spans.has_value());
  auto m = mail({.text = text, .quote_spans = *spans});
  // The spans are valid JSON with something after them. The text is then refused as a whole, and
  // loading still succeeds, with no quoted authors.
  auto bad = mail({.text = text, .quote_spans = *spans + " x"});
  auto spaced = mail({.text = text, .quote_spans = " " + *spans + " \n"});
  // Around a stored JSON text only JSON's own white space is white space.
  auto unicode_spaced = mail({.text = text, .quote_spans = *spans + "\u00a0\u3000\u2028"});
  // A form feed is white space to many parsers but not to JSON, which knows only the space, tab,
  // line feed and carriage return.
  auto form_fed = mail({.text = text, .quote_spans = *spans + "\f"});
  auto facts = load(m.message);
  ASSERT_THAT(facts, IsOk());
  EXPECT_EQ(facts->quoted_authors, (std::vector<QuotedAuthor>{{true}}));
  EXPECT_TRUE(load(bad.message)->quoted_authors.empty());
  EXPECT_EQ(load(spaced.message)->quoted_authors, (std::vector<QuotedAuthor>{{true}}));
  EXPECT_TRUE(load(unicode_spaced.message)->quoted_authors.empty());
  EXPECT_TRUE(load(form_fed.message)->quoted_authors.empty());

  auto f = ThreadFacts::features(*facts, 9);
  // Role 9 is not a known one and is given as null; role 1 below reads as "cc".
  EXPECT_TRUE(f["ownerRole"].is_null());
  EXPECT_EQ(f.size(), 8U);
  EXPECT_EQ(f["quotedAuthors"], nlohmann::json::parse(R"([{"isOwner":true}])"));
  EXPECT_EQ(ThreadFacts::features(*facts, 1)["ownerRole"], "cc");
}

}  // namespace
}  // namespace orvel::triage::testing

#include "orvel/kernel/effect_log.h"
#include "orvel/store/sqlx.h"
#include "orvel/triage/decisions.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/rules.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::IsOkAndHolds;

// The common ground of the decision, feedback and suggestion tests. Two accounts exist so that the
// tests can show that one account's rows are left alone when the other is counted or erased.
class Learning : public TriageTest {
 protected:
  Learning() {
    add_account(1);
    add_account(2);
  }
  // Only fills the struct; nothing is stored until record is called. It sets no participant, and
  // the journaled image then has a null participantId.
  ViewDecision decision(const Stored& m, std::string user, std::optional<std::string> ai,
                        std::int64_t account = 1) {
    ViewDecision d;
    d.account_id = account;
    d.message_id = m.message;
    d.conversation_id = m.conversation;
    d.user_view = std::move(user);
    d.ai_view = std::move(ai);
    return d;
  }
  // Stores the decision in a transaction of its own, at the fixed time kNow. Decisions made
  // through it therefore share one time, and the id decides which is the newest.
  std::int64_t record(const ViewDecision& d, kernel::EffectLog* log = nullptr) {
    auto id = writing([&](store::WriteTx& tx) { return decisions::record(tx, d, kNow, log); });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  DecisionStats stats(const store::AccountFilter& f, std::optional<std::int64_t> since = {}) {
    auto s = reading([&](const store::Connection& c) { return decisions::stats(c, f, since); });
    EXPECT_THAT(s, IsOk());
    return s.value_or(DecisionStats{});
  }
};

// What is stored is not quite what was given: texts are cleaned and cut, ids lowered and ratios
// held between 0 and 1. A 100-letter from_value becomes 79 letters and the ellipsis, 80 characters
// in all.
TEST_F(Learning, FeedbackRowsAreClippedAndClamped) {
  feedback::Record r;
  r.account_id = 1;
  r.kind = "recategorize";
  r.from_value = std::string(100, 'f');
  r.note = "  a   note ";
  r.draft_id = "0190F2A4-7B1C-7CDE-8F00-123456789ABC";
  r.edit_ratio = 1.7F;
  auto id = writing([&](store::WriteTx& tx) { return feedback::record(tx, r, kNow); });
  ASSERT_THAT(id, IsOk());
  const std::string where = " FROM feedback WHERE id = " + std::to_string(*id);
  // SQLite's length counts characters for a text, so the three-byte ellipsis counts as one.
  EXPECT_EQ(count("SELECT length(from_value)" + where), 80);
  EXPECT_EQ(count("SELECT count(*)" + where + " AND from_value = '" + std::string(79, 'f') +
                  "\u2026' AND note = 'a note' AND edit_ratio = 1.0 AND draft_id = "
                  "'0190f2a4-7b1c-7cde-8f00-123456789abc' AND created_at = " +
                  std::to_string(kNow)),
            1);
  // Not-a-number has no nearest end to be held at, so it is stored as NULL. A suggestion's
  // confidence treats it differently and becomes 0.
  r.edit_ratio = std::nanf("");
  id = writing([&](store::WriteTx& tx) { return feedback::record(tx, r, kNow); });
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE edit_ratio IS NULL"), 1);

  // The same table reached through the kernel's feedback record, which has its own typed ids and
  // carries extra members as JSON text.
  TriageFeedback sink;
  kernel::FeedbackRecord undo;
  undo.account_id = kernel::AccountId(2);
  undo.message_id = kernel::MessageId(5);
  undo.kind = "undo_ai";
  undo.from_value = "archive";
  auto done = writing([&](store::WriteTx& tx) { return sink.record(tx, undo); });
  EXPECT_THAT(done, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind = 'undo_ai' AND account_id = 2 AND "
                  "message_id = 5 AND from_value = 'archive'"),
            1);

  // A sent AI draft's edit arrives with its draft and edit ratio in the record's details.
  kernel::FeedbackRecord edit;
  edit.account_id = kernel::AccountId(2);
  edit.kind = "draft_edit";
  // Both members end up in columns of their own, and the draft id is lowered there just as on the
  // direct path.
  edit.detail_json = R"({"draftId":"0190F2A4-7B1C-7CDE-8F00-123456789ABC","editRatio":0.25})";
  done = writing([&](store::WriteTx& tx) { return sink.record(tx, edit); });
  EXPECT_THAT(done, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind = 'draft_edit' AND draft_id = "
                  "'0190f2a4-7b1c-7cde-8f00-123456789abc' AND edit_ratio = 0.25"),
            1);
}

// Sender-rule proposals after plain moves: what the owner decided for the sender, a rule
// that already routes it, the same proposal again and two turned down.
class RuleProposals : public Learning {
 protected:
  // Four messages from one sender, each in its own thread, so that decisions about them are about
  // separate messages.
  RuleProposals() {
    for (int i = 0; i < 4; ++i) {
      shop.push_back(
          mail({.thread = "s" + std::to_string(i), .at = kNow - i, .from = "news@shop.example"}));
    }
  }
  // The result has three outcomes: an error, a success without an id when nothing was proposed,
  // and the id of the new suggestion. The effect log is thrown away after each call, since these
  // tests look only at the tables.
  Result<std::optional<std::int64_t>> propose(const Stored& m, const char* route) {
    return writing([&](store::WriteTx& tx) -> Result<std::optional<std::int64_t>> {
      kernel::EffectLog log;
      return feedback::maybe_propose_rule(tx, 1, m.message, route, kNow, log);
    });
  }
  std::vector<Stored> shop;
};

TEST_F(RuleProposals, FollowTheOwnersDecisionsForTheSender) {
  // Joins status and reason so that one comparison covers both. A missing row or a NULL reason
  // gives "none", because joining with NULL in SQL yields NULL.
  const auto status_of = [&](std::int64_t id) {
    return reading([&](const store::Connection& c) {
      auto text = store::Sqlx<&db::sql>::one_text(
          c, "SELECT status || '|' || why FROM suggestion WHERE id = ?1", id);
      return text && *text ? **text : std::string("none");
    });
  };

  // Primary and urgent count as one view: a proposal can follow.
  record(decision(shop[0], "primary", "bullshit"));
  record(decision(shop[1], "urgent", "bullshit"));
  // One decision for primary and one for urgent add up to two for primary. Counted apart they
  // would look like a disagreement.
  EXPECT_THAT(reading([](const store::Connection& c) {
                return feedback::decided_views(c, RuleKind::kSender, "news@shop.example");
              }),
              IsOkAndHolds(std::map<std::string, std::uint32_t>{{"primary", 2}}));
  auto first = propose(shop[1], "primary");
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(status_of(**first).starts_with("pending|Always route news@shop.example to "));
  // source_version holds the id of the message that led to the proposal.
  EXPECT_EQ(count("SELECT source_version FROM suggestion WHERE id = " + std::to_string(**first)),
            shop[1].message);
  // The same proposal again (also once turned down) is not made twice.
  EXPECT_THAT(propose(shop[0], "primary"), IsOkAndHolds(std::nullopt));
  exec("UPDATE suggestion SET status = 'rejected' WHERE id = " + std::to_string(**first));
  EXPECT_THAT(propose(shop[0], "primary"), IsOkAndHolds(std::nullopt));

  // Another route supersedes the open proposal with its own.
  auto to_bullshit = propose(shop[0], "bullshit");
  // The earlier rejection was for the route to primary, and one rejection does not block a
  // proposal for another route.
  ASSERT_THAT(to_bullshit, IsOk());
  ASSERT_TRUE(to_bullshit->has_value());
  auto to_paper = propose(shop[0], "paper_trail");
  ASSERT_THAT(to_paper, IsOk());
  ASSERT_TRUE(to_paper->has_value());
  EXPECT_TRUE(status_of(**to_bullshit).starts_with("superseded|"));

  // A second rejection stops proposals for the sender; one did not.
  exec("UPDATE suggestion SET status = 'rejected' WHERE id = " + std::to_string(**to_paper));
  // The rejected rows are now the first proposal and the one to paper_trail. They name different
  // routes, so the count is kept per sender and not per route.
  EXPECT_THAT(reading([](const store::Connection& c) {
                return feedback::rule_proposals_stopped(c, RuleKind::kSender, "news@shop.example");
              }),
              IsOkAndHolds(true));
  EXPECT_THAT(propose(shop[0], "notifications"), IsOkAndHolds(std::nullopt));
}

// A list's decisions: its id compared normalised and in full, each message by its newest
// decision, urgent counted as primary; a kind without decisions of its own gives none.
TEST_F(RuleProposals, DecidedViewsOfAListCountEachMessageOnceByItsNewestDecision) {
  const auto moved = mail({.thread = "l1", .list_id = "<News.Example.com>"});
  // Recorded before the decision for primary on the same message, which replaces it in the count.
  // If both counted, "other" would show up with 1.
  record(decision(moved, "other", std::nullopt));
  record(decision(moved, "primary", std::nullopt));
  record(decision(mail({.thread = "l2", .list_id = "Weekly <news.example.com>"}), "primary",
                  std::nullopt));
  // The list id ends in the wanted one but is longer. A comparison by suffix would wrongly bring
  // in its "spam".
  record(
      decision(mail({.thread = "l3", .list_id = "<big.news.example.com>"}), "spam", std::nullopt));
  record(decision(mail({.thread = "l4", .list_id = "<news.example.com>"}), "urgent", std::nullopt));
  EXPECT_THAT(reading([](const store::Connection& c) {
                // Three messages remain: the moved one, the one with "Weekly" before the same id,
                // and the urgent one counted as primary.
                return feedback::decided_views(c, RuleKind::kListId, "news.example.com");
              }),
              IsOkAndHolds(std::map<std::string, std::uint32_t>{{"primary", 3}}));
  // Asked by domain, the same decisions yield an empty map and no error.
  EXPECT_THAT(reading([](const store::Connection& c) {
                return feedback::decided_views(c, RuleKind::kDomain, "example.com");
              }),
              IsOkAndHolds(std::map<std::string, std::uint32_t>{}));
}

// A deleted message's decision still speaks for its list, but no longer for its sender.
TEST_F(RuleProposals, DecidedViewsKeepADeletedMessageOnlyForItsList) {
  const auto kept =
      mail({.thread = "d1", .from = "news@shop.example", .list_id = "<news.example.com>"});
  const auto gone =
      mail({.thread = "d2", .from = "news@shop.example", .list_id = "<news.example.com>"});
  record(decision(kept, "primary", std::nullopt));
  record(decision(gone, "spam", std::nullopt));
  // Marks the message as deleted but leaves its row and its decision in place. What differs below
  // is only how each rule kind finds the decisions.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.message));
  struct Case {
    RuleKind kind;
    const char* matcher;
    std::map<std::string, std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {RuleKind::kSender, "news@shop.example", {{"primary", 1}}},
      {RuleKind::kListId, "news.example.com", {{"primary", 1}, {"spam", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(reading([&](const store::Connection& conn) {
                  return feedback::decided_views(conn, c.kind, c.matcher);
                }),
                IsOkAndHolds(c.want))
        << c.matcher;
  }
}

TEST_F(RuleProposals, AgainstAnExistingRuleAndDisagreeingDecisions) {
  RuleInput in{.kind = RuleKind::kSender,
               .matcher = "news@shop.example",
               .route = contract::enums::ViewKey(std::string("notifications"))};
  // A rule made by the user, already routing the sender to notifications. The later proposals are
  // measured against it.
  auto rule = writing([&](store::WriteTx& tx) {
    kernel::EffectLog log;
    return rules::upsert(tx, in, Origin::kUser, false, kNow, log);
  });
  ASSERT_THAT(rule, IsOk());
  // The route the rule already gives: nothing to propose.
  EXPECT_THAT(propose(shop[0], "notifications"), IsOkAndHolds(std::nullopt));
  // Elsewhere: the rule's change, naming the rule.
  auto change = propose(shop[0], "paper_trail");
  ASSERT_THAT(change, IsOk());
  ASSERT_TRUE(change->has_value());
  const std::string where = " FROM suggestion WHERE id = " + std::to_string(**change);
  // The LIKE pattern leaves the names of the two routes open and fixes the rest: the wording of a
  // change, and the id of the rule it would change.
  EXPECT_EQ(count("SELECT count(*)" + where +
                  " AND why LIKE 'Route news@shop.example to % "
                  "instead of %?' AND params_json LIKE '%\"ruleId\":" +
                  std::to_string(rule->id) + "%'"),
            1);

  // Decisions into two views withdraw the open proposal and propose nothing.
  record(decision(shop[1], "primary", std::nullopt));
  // Primary and other now stand one against one. With the decisions split there is no view to
  // propose, and the open suggestion is closed rather than left to mislead.
  record(decision(shop[2], "other", std::nullopt));
  EXPECT_THAT(propose(shop[1], "bullshit"), IsOkAndHolds(std::nullopt));
  EXPECT_EQ(count("SELECT count(*)" + where + " AND status = 'superseded'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE status = 'pending'"), 0);
}

// A route that is no route proposes nothing; a route whose check cannot read the custom
// views fails the call with the database error rather than passing for one that is no route.
TEST_F(RuleProposals, ARouteCheckThatCannotReadFailsTheCall) {
  struct Case {
    const char* name;
    const char* route;
    // Drops the view through which custom views are read. It should matter only to a route that
    // has to be looked up there.
    bool views_unreadable;
    std::optional<ErrorCode> error;
    bool proposed;
  };
  // "nowhere" and "notifications" can be settled from the text alone, so they work with the views
  // gone. "v:999" has the form of a view and needs the lookup: with the views readable it is
  // simply no route, without them the question cannot be answered and the call fails.
  const Case cases[] = {
      {"no route", "nowhere", false, std::nullopt, false},
      {"no such view", "v:999", false, std::nullopt, false},
      {"no route, views unreadable", "nowhere", true, std::nullopt, false},
      {"a category, views unreadable", "notifications", true, std::nullopt, true},
      {"a view, views unreadable", "v:999", true, ErrorCode::kInternal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::int64_t>> got = std::nullopt;
    // Rolled back, so the views come back and every case starts from no proposal.
    (void)writing([&](store::WriteTx& tx) -> Result<void> {
      if (c.views_unreadable) {
        auto gone = tx.conn().exec("DROP VIEW temp.v_view_def");
        EXPECT_TRUE(gone.has_value());
      }
      kernel::EffectLog log;
      got = feedback::maybe_propose_rule(tx, 1, shop[0].message, c.route, kNow, log);
      return std::unexpected(ApiError{ErrorCode::kInternal, "rolled back"});
    });
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), ApiErrorIs(*c.error, "database error"));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->has_value(), c.proposed);
  }
}

// Follows one decision through its life: recorded, undone, put back from the journal, and finally
// an account's decisions erased while the other account's stay.
TEST_F(Learning, DecisionsRecordRevertAndErase) {
  auto m = mail({});
  auto d = decision(m, "primary", "notifications");
  d.action_id = "0190F2A4-7B1C-7CDE-8F00-123456789ABC";
  kernel::EffectLog log;
  const auto id = record(d, &log);
  auto got = reading([&](const store::Connection& c) { return decisions::get(c, id); });
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->action_id, "0190f2a4-7b1c-7cde-8f00-123456789abc");
  ASSERT_EQ(log.effects().size(), 1U);
  const auto effect = log.effects()[0];
  EXPECT_EQ(effect.entity, "triage.decision");
  // A new row had no earlier state. The missing image is what tells a later revert to delete the
  // row.
  EXPECT_EQ(effect.before, std::nullopt);

  // Undoing the move deletes the decision; reverting a later delete puts the image back.
  auto revert = [&](std::string_view key, std::string_view field,
                    std::optional<std::string> before) {
    // The view passed on points into the lambda's own copy of the text, which lives until the call
    // returns.
    return writing([&](store::WriteTx& tx) {
      return decisions::revert(tx, key, field,
                               before ? std::optional<std::string_view>(*before) : std::nullopt);
    });
  };
  ASSERT_THAT(revert(effect.entity_key, "row", std::nullopt), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM view_decision"), 0);
  // Passing the image from after the recording as the one to restore puts the same row back, with
  // its old id, so the lookup by id below finds it again.
  ASSERT_THAT(revert(effect.entity_key, "row", effect.after), IsOk());
  auto back = reading([&](const store::Connection& c) { return decisions::get(c, id); });
  EXPECT_EQ(*back, *got);
  auto bad = revert("1x", "row", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), ApiErrorIs(ErrorCode::kInternal, "bad decision key"));
  // A field other than "row" is ignored before the key is read, so even the bad key gives no
  // error.
  EXPECT_THAT(revert("1x", "other", std::nullopt), IsOk());

  record(decision(m, "other", std::nullopt, 2));
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return decisions::erase_account(tx.conn(), 2); }),
              IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM view_decision WHERE account_id = 2"), 0);
  // The one left is account 1's decision, which the revert above had put back.
  EXPECT_EQ(count("SELECT count(*) FROM view_decision"), 1);
}

// A revert of field "row" deletes the decision and puts back the image it is given: a
// missing source is a move, missing optional members are NULL, an image that is no object
// puts nothing back, and one without a required member (or with one that is no signed
// 64-bit integer) fails with the row kept.
TEST_F(Learning, ARevertPutsBackWhatTheImageHolds) {
  auto m = mail({});
  // The three ids each complete image needs, shared by the cases so that every one differs only in
  // the part it tests.
  const std::string ids = R"("accountId":1,"messageId":)" + std::to_string(m.message) +
                          R"(,"conversationId":)" + std::to_string(m.conversation);
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> before;
    bool ok;
    std::string rows;  // the rows after, as "id:source:before:ai:user:action:created"
  };
  // The key names the row and wins over the image: "+9" means row 9, and "-3" finds nothing to
  // delete and stores its image beside row 9. An image that does not read still deletes the row
  // and reports success. An image that reads but lacks a required member fails, and the failure
  // undoes the deletion.
  std::vector<Case> cases = {
      {"no source is a move", "+9", "{" + ids + R"(,"userView":"primary","createdAt":5})", true,
       "9:move:-:-:primary:-:5"},
      {"nulls and a sort", "-3",
       "{" + ids +
           R"(,"source":"sort","participantId":null,"beforeView":null,"aiView":"spam",)"
           R"("userView":"other","actionId":null,"createdAt":6})",
       true, "-3:sort:-:spam:other:-:6 9:review:-:-:kept:-:1"},
      {"an image that is no object", "9", "[1,2]", true, ""},
      {"an image that does not read", "9", "{", true, ""},
      {"no user view", "9", "{" + ids + R"(,"createdAt":5})", false, "9:review:-:-:kept:-:1"},
      {"a time past 64 bits", "9",
       "{" + ids + R"(,"userView":"primary","createdAt":18446744073709551615})", false,
       "9:review:-:-:kept:-:1"},
      {"a time just past the signed range", "9",
       "{" + ids + R"(,"userView":"primary","createdAt":9223372036854775808})", false,
       "9:review:-:-:kept:-:1"},
      {"an account as text", "9",
       R"({"accountId":"1","messageId":)" + std::to_string(m.message) + R"(,"conversationId":)" +
           std::to_string(m.conversation) + R"(,"userView":"primary","createdAt":5})",
       false, "9:review:-:-:kept:-:1"},
      {"a key with a space", " 9", std::nullopt, false, "9:review:-:-:kept:-:1"},
      {"a key past 64 bits", "9223372036854775808", std::nullopt, false, "9:review:-:-:kept:-:1"},
  };
  // An image in a text that is no JSON text does not read either: nothing is put back.
  for (const auto& d :
       ::orvel::testing::not_json_copies("{" + ids + R"(,"userView":"primary","createdAt":5})")) {
    cases.push_back({d.what, "9", d.text, true, ""});
  }
  for (const auto& c : cases) {
    // Every case starts from the single row 9, so the expected text shows directly whether it was
    // deleted, replaced or kept.
    exec("DELETE FROM view_decision");
    exec(
        "INSERT INTO view_decision(id, account_id, message_id, conversation_id, source, "
        "user_view, created_at) VALUES (9, 1, " +
        std::to_string(m.message) + ", " + std::to_string(m.conversation) +
        ", 'review', 'kept', 1)");
    auto done = writing([&](store::WriteTx& tx) {
      return decisions::revert(
          tx, c.key, "row", c.before ? std::optional<std::string_view>(*c.before) : std::nullopt);
    });
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    auto rows = reading([&](const store::Connection& conn) {
      // Sorting inside the subquery gives the rows a fixed order. With no rows group_concat gives
      // NULL, which is read as the empty text below.
      return conn.query_text(
          "SELECT group_concat(id || ':' || source || ':' || ifnull(before_view, '-') || ':' || "
          "ifnull(ai_view, '-') || ':' || user_view || ':' || ifnull(action_id, '-') || ':' || "
          "created_at, ' ') FROM (SELECT * FROM view_decision ORDER BY id)");
    });
    ASSERT_TRUE(rows.has_value()) << c.name;
    EXPECT_EQ(rows->value_or(""), c.rows) << c.name;
  }
}

TEST_F(Learning, StatsCompareTheNewestTwoHundredModelViews) {
  auto m = mail({});
  // Without a sample the agreement is absent rather than 0, which would mean that the model was
  // wrong every time.
  EXPECT_EQ(stats(store::AccountFilter::all()), (DecisionStats{std::nullopt, 0, 0, 0}));
  record(decision(m, "primary", std::nullopt));
  // A decision without a model view adds to the totals but not to the sample. With no moment
  // given, since counts the same rows as total.
  EXPECT_EQ(stats(store::AccountFilter::all()), (DecisionStats{std::nullopt, 1, 1, 0}));
  exec("DELETE FROM view_decision");
  // 250 decisions: the oldest 50 agree, the next 30 carry no model view, the newest 170
  // disagree but 20 of them agree.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO view_decision(account_id, message_id, conversation_id, source, ai_view, "
      "user_view, created_at) SELECT 1, " +
      std::to_string(m.message) + ", " + std::to_string(m.conversation) +
      ", 'move', CASE WHEN i <= 50 THEN 'primary' WHEN i <= 80 THEN NULL WHEN i <= 100 THEN "
      "'primary' ELSE 'other' END, 'primary', i FROM n");
  // created_at runs from 1 to 250, so ten decisions, 241 to 250, are later than 240.
  auto s = stats(store::AccountFilter::all(), 240);
  EXPECT_EQ(s.total, 250U);
  EXPECT_EQ(s.since, 10U);
  EXPECT_EQ(s.sample, 200U);  // 170 newest with a view, then 30 of the oldest 50
  ASSERT_TRUE(s.agreement.has_value());
  // Among the newest 170 with a view, 81 to 250, the first 20 agree. The 30 rows without one, 51
  // to 80, are passed over, and the sample is filled with 21 to 50, which agree as well: (20 + 30)
  // / 200 = 0.25.
  EXPECT_FLOAT_EQ(*s.agreement, 50.0F / 200.0F);
  // The rows all belong to account 1, so a filter for account 2 counts none.
  EXPECT_EQ(stats(store::AccountFilter::only({2})).total, 0U);
}

// The journaled image names every column, nulls included; record, delete and revert each
// note the suggestion topic with the decision's id; the sample of equal times takes the
// newest ids.
TEST_F(Learning, TheImageTheTopicAndTheSamplesOrderAtEqualTimes) {
  auto m = mail({});
  kernel::EffectLog log;
  auto d = decision(m, "primary", std::nullopt);
  d.source = DecisionSource::kReview;
  std::set<std::string> noted;
  // Reads what the transaction has noted so far for its listeners. It has to be called inside the
  // transaction, after the step under test, and its result is copied out.
  const auto topic_ids = [](const store::WriteTx& tx) {
    const auto& ids = tx.record().ids;
    const auto it = ids.find(contract::enums::Topic::kSuggestion);
    return it == ids.end() ? std::set<std::string>{} : it->second;
  };
  auto id = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    ORVEL_TRY(auto made, decisions::record(tx, d, kNow, &log));
    noted = topic_ids(tx);
    return made;
  });
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(noted, std::set<std::string>{std::to_string(*id)});
  ASSERT_EQ(log.effects().size(), 1U);
  EXPECT_EQ(log.effects()[0].entity_key, std::to_string(*id));
  EXPECT_EQ(log.effects()[0].field, "row");
  ASSERT_TRUE(log.effects()[0].after.has_value());
  EXPECT_EQ(nlohmann::json::parse(*log.effects()[0].after),
            (nlohmann::json{{"id", *id},
                            {"accountId", 1},
                            {"messageId", m.message},
                            {"conversationId", m.conversation},
                            {"participantId", nullptr},
                            {"source", "review"},
                            {"beforeView", nullptr},
                            {"aiView", nullptr},
                            {"userView", "primary"},
                            {"actionId", nullptr},
                            {"createdAt", kNow}}));
  // Decision 77 does not exist, yet both ways of deleting still note its id. The note follows from
  // the request and not from a row having been removed.
  for (const bool by_revert : {false, true}) {
    noted.clear();
    ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                  ORVEL_TRY_VOID(by_revert ? decisions::revert(tx, "77", "row", std::nullopt)
                                           : decisions::delete_decision(tx, 77));
                  noted = topic_ids(tx);
                  return {};
                }),
                IsOk());
    EXPECT_EQ(noted, std::set<std::string>{"77"}) << by_revert;
  }

  exec("DELETE FROM view_decision");
  // 201 decisions at one time: only the first one agrees, and it is the oldest by id.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
      "INSERT INTO view_decision(id, account_id, message_id, conversation_id, source, ai_view, "
      "user_view, created_at) SELECT i, 1, " +
      std::to_string(m.message) + ", " + std::to_string(m.conversation) +
      ", 'sort', CASE WHEN i = 1 THEN 'primary' ELSE 'other' END, 'primary', 5 FROM n");
  const auto s = stats(store::AccountFilter::all(), 5);
  EXPECT_EQ(s.total, 201U);
  // The moment is 5 and so is the time of each row; the comparison is strict, so none counts.
  EXPECT_EQ(s.since, 0U);  // later than the moment, not at it
  EXPECT_EQ(s.sample, 200U);
  // The 200 newest ids are 2 to 201, and they all disagree. Had id 1 been in the sample, the
  // agreement would be 1/200. Zero with a sample is a real value here, unlike the absent one for
  // an empty sample.
  EXPECT_EQ(s.agreement, std::optional<float>(0.0F));
}

// Only placements made by the model give a view: the sources "llm" and "ai" do, "rule" does not.
// The urgent flag turns primary into "urgent". An unknown message gives nothing and no error.
TEST_F(Learning, ModelViewOfAMessage) {
  auto rule = mail({});
  auto urgent = mail({});
  auto legacy = mail({});
  classify(rule.message, "primary", "rule");
  classify(urgent.message, "primary", "llm", std::nullopt, true);
  classify(legacy.message, "notifications", "ai");
  auto view = [&](std::int64_t message) {
    return reading([&](const store::Connection& c) { return decisions::ai_view_of(c, message); });
  };
  EXPECT_THAT(view(rule.message), ::orvel::testing::IsOkAndHolds(std::nullopt));
  EXPECT_THAT(view(urgent.message), ::orvel::testing::IsOkAndHolds(std::string("urgent")));
  EXPECT_THAT(view(legacy.message), ::orvel::testing::IsOkAndHolds(std::string("notifications")));
  EXPECT_THAT(view(999), ::orvel::testing::IsOkAndHolds(std::nullopt));
}

}  // namespace
}  // namespace orvel::triage::testing

#include "orvel/triage/suggestions.h"

namespace orvel::triage::testing {
namespace {

namespace kind = contract::actions::kind;
namespace target = contract::actions::target;
using ::orvel::testing::IsOkAndHolds;

// Builds proposals and stores them at the time of the test clock, which a test can move on between
// two calls to tell old rows from new ones.
class Suggestions : public Learning {
 protected:
  SuggestionProposal on_thread(std::int64_t conversation, contract::actions::ActionKind action) {
    SuggestionProposal p;
    p.action = std::move(action);
    p.why = "because";
    target::Threads t;
    t.thread_ids.emplace_back(conversation);
    p.target = t;
    p.account_id = 1;
    p.confidence = 0.8F;
    return p;
  }
  // A proposal either gets a new row or returns the id of an open equal one, so the returned id
  // alone does not show that something was stored.
  Result<std::int64_t> propose(const SuggestionProposal& p, std::string_view status = "pending",
                               std::optional<std::string> marker = std::nullopt) {
    return writing([&](store::WriteTx& tx) {
      return suggestions::propose_marked(tx, p, clock_->now(), status, marker);
    });
  }
  // A failed read and a missing row both give "none", which is no status a test expects, so either
  // one fails the comparison.
  std::string status(std::int64_t id) {
    return reading([&](const store::Connection& c) {
      auto s = suggestions::get(c, id);
      return s && *s ? (*s)->status : std::string("none");
    });
  }
  // Shared by the calls of one test and never emptied here, so the effect of the latest call is
  // the last entry.
  kernel::EffectLog log_;
};

TEST_F(Suggestions, ReuseOrSupersede) {
  auto m = mail({});
  auto first = propose(on_thread(m.conversation, kind::Archive{}));
  ASSERT_THAT(first, IsOk());
  // Moves the clock so that a proposal made now could be told from the first one; the equal
  // proposal below still returns the first id.
  clock_->advance(1000);
  EXPECT_THAT(propose(on_thread(m.conversation, kind::Archive{})), IsOkAndHolds(*first));
  EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 1);

  auto deferred = propose(on_thread(m.conversation, kind::Spam{}), "deferred");
  auto second = propose(on_thread(m.conversation, kind::Trash{}));
  ASSERT_THAT(second, IsOk());
  // The deferred proposal in between had already closed it. The clock has not moved since, so
  // decided_at still equals the current time.
  EXPECT_EQ(status(*first), "superseded");
  EXPECT_EQ(count("SELECT decided_at FROM suggestion WHERE id = " + std::to_string(*first)),
            clock_->now());
  // The later pending proposal closes only pending rows and passes over the deferred one.
  EXPECT_EQ(status(*deferred), "deferred");

  auto p = on_thread(m.conversation, kind::Archive{});
  // A target without contacts names no conversation. Reuse and superseding both go by the
  // conversation, so neither applies, and two equal proposals become two rows.
  p.target = target::Contacts{};
  auto a = propose(p);
  auto b = propose(p);
  EXPECT_NE(*a, *b);  // no conversation: always inserted

  target::Messages gone;
  // This message does not exist. Its id is stored all the same, but no conversation can be found
  // for it and the column stays NULL.
  gone.message_ids.emplace_back(4242);
  p.target = gone;
  p.confidence = 1.7F;
  p.why = std::string(300, 'w');
  auto orphan = propose(p);
  const std::string row = " FROM suggestion WHERE id = " + std::to_string(*orphan);
  EXPECT_EQ(count("SELECT message_id" + row), 4242);
  EXPECT_EQ(count("SELECT count(*)" + row + " AND conversation_id IS NULL AND confidence = 1.0"),
            1);
  EXPECT_EQ(count("SELECT length(why)" + row), 140);
  // Not-a-number becomes 0, the lowest confidence, while the 1.7 above was held at 1.
  p.confidence = std::nanf("");
  EXPECT_EQ(count("SELECT confidence FROM suggestion WHERE id = " + std::to_string(*propose(p))),
            0);

  auto reply = on_thread(m.conversation, kind::Archive{});
  // The kind is set by hand while the action stays an archive. Without a draft id a reply
  // suggestion would have nothing to open, so it is refused.
  reply.kind = SuggestionKind::kReply;
  auto refused = propose(reply);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kValidationFailed,
                                          "reply suggestions need their draft (DF-17)"));
}

TEST_F(Suggestions, MarkersStatusesAndRevert) {
  auto m = mail({});
  auto marked = propose(on_thread(m.conversation, kind::Archive{}), "pending", "delivered");
  const auto params = reading([&](const store::Connection& c) {
    return c.query_text("SELECT params_json FROM suggestion WHERE id = " + std::to_string(*marked))
        .value_or(std::nullopt);
  });
  // The marker travels inside the action's JSON under "orvelOrigin". Where that key is missing,
  // holds no text, or the JSON does not read, there is simply no marker and no error.
  EXPECT_EQ(suggestions::mark_of(params), "delivered");
  EXPECT_EQ(suggestions::mark_of(std::string("{\"kind\":\"archive\"}")), std::nullopt);
  EXPECT_EQ(suggestions::mark_of(std::string("not json")), std::nullopt);
  for (const auto& d : ::orvel::testing::not_json_copies(R"({"orvelOrigin":"delivered"})")) {
    EXPECT_EQ(suggestions::mark_of(d.text), std::nullopt) << d.what;
  }
  EXPECT_EQ(suggestions::mark_of(std::nullopt), std::nullopt);

  auto resolved =
      reading([&](const store::Connection& c) { return suggestions::resolve(c, *marked); });
  ASSERT_THAT(resolved, IsOk());
  EXPECT_TRUE(std::holds_alternative<kind::Archive>(resolved->kind));
  EXPECT_TRUE(std::holds_alternative<target::Threads>(resolved->target));

  auto set = [&](std::int64_t id, const char* to, std::optional<std::string> action) {
    return writing([&](store::WriteTx& tx) {
      return suggestions::set_status(tx, id, to, action, kNow, log_);
    });
  };
  // An action id is passed in, yet the column afterwards starts with 'target:'. The target shares
  // this column with the action id, so the two must be told apart by that prefix when it is read.
  ASSERT_THAT(set(*marked, "accepted", "0190f2a4-7b1c-7cde-8f00-123456789abc"), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE action_id LIKE 'target:%' AND id = " +
                  std::to_string(*marked)),
            1);
  // A decided suggestion cannot be decided again, which protects the first answer from a late
  // second one.
  auto again = set(*marked, "rejected", std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error(), ApiErrorIs(ErrorCode::kConflict, "suggestion already decided"));
  auto missing = set(999, "rejected", std::nullopt);
  EXPECT_THAT(missing.error(), ApiErrorIs(ErrorCode::kNotFound, "suggestion not found"));
  auto resolve_decided =
      reading([&](const store::Connection& c) { return suggestions::resolve(c, *marked); });
  EXPECT_THAT(resolve_decided.error(),
              ApiErrorIs(ErrorCode::kConflict, "suggestion already decided"));

  const auto effect = log_.effects().back();
  EXPECT_EQ(effect.entity, "triage.suggestion");
  // The journal holds JSON texts, so the status carries its own quotes. A revert expects the same
  // form.
  EXPECT_EQ(effect.before, "\"pending\"");
  EXPECT_EQ(effect.after, "\"accepted\"");
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return suggestions::revert(tx, effect.entity_key, "status", std::nullopt);
              }),
              IsOk());
  EXPECT_EQ(status(*marked), "pending");
  // The revert clears the time of the decision along with the status; otherwise an open suggestion
  // would still look decided.
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE decided_at IS NULL"), 1);
  auto bad = writing(
      [&](store::WriteTx& tx) { return suggestions::revert(tx, "x1", "status", std::nullopt); });
  EXPECT_THAT(bad.error(), ApiErrorIs(ErrorCode::kInternal, "bad suggestion key"));

  auto deferred = propose(on_thread(m.conversation, kind::Spam{}), "deferred");
  // A deferred suggestion can still be given a status, although resolving one is refused as
  // already decided, as the next test shows.
  EXPECT_THAT(set(*deferred, "auto_applied", "0190f2a4-7b1c-7cde-8f00-123456789abd"), IsOk());
  // Replaces the stored target with a plain action id. With the prefix gone the target is rebuilt
  // from the row's conversation.
  exec("UPDATE suggestion SET action_id = '0190f2a4-7b1c-7cde-8f00-123456789abd' WHERE id = " +
       std::to_string(*deferred));
  auto row = reading([&](const store::Connection& c) { return suggestions::get(c, *deferred); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->target(),
            contract::actions::Target(target::Threads{{contract::ids::ThreadId(m.conversation)}}));
}

// Reuse leaves the older row as it was; a revert restores the journaled status, pending when
// the journal holds no string; a reason is clipped in characters.
TEST_F(Suggestions, ReuseKeepsTheRowRevertRestoresTheJournaledStatus) {
  auto m = mail({});
  auto first = propose(on_thread(m.conversation, kind::Archive{}));
  // A value that no code path would write by itself, so any touch of the row by the second
  // proposal would show.
  exec("UPDATE suggestion SET decided_at = 77 WHERE id = " + std::to_string(*first));
  EXPECT_THAT(propose(on_thread(m.conversation, kind::Archive{})), IsOkAndHolds(*first));
  EXPECT_EQ(count("SELECT decided_at FROM suggestion WHERE id = " + std::to_string(*first)), 77);
  auto p = on_thread(m.conversation, kind::Spam{});
  p.confidence = -0.2F;
  auto low = propose(p, "deferred");
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE confidence = 0.0 AND id = " +
                  std::to_string(*low)),
            1);
  p.action = kind::Trash{};
  // Infinity becomes 0 and not 1: only finite values are held at the nearer end. A feedback ratio
  // of infinity is stored as 1 instead.
  p.confidence = std::numeric_limits<float>::infinity();
  auto inf = propose(p, "deferred");
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE confidence = 0.0 AND id = " +
                  std::to_string(*inf)),
            1);
  auto resolved =
      reading([&](const store::Connection& c) { return suggestions::resolve(c, *low); });
  // Resolving needs a pending row. For a deferred one the message is the same as for a decided
  // one, so the text does not tell the two apart.
  EXPECT_THAT(resolved.error(), ApiErrorIs(ErrorCode::kConflict, "suggestion already decided"));
  auto set = [&](std::int64_t id, const char* to) {
    return writing([&](store::WriteTx& tx) {
      return suggestions::set_status(tx, id, to, std::nullopt, kNow, log_);
    });
  };
  ASSERT_THAT(set(*low, "rejected"), IsOk());
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                // A plus sign before the id is accepted, and the quoted text is read as the status
                // to restore.
                return suggestions::revert(tx, "+" + std::to_string(*low), "status",
                                           std::string_view("\"deferred\""));
              }),
              IsOk());
  EXPECT_EQ(status(*low), "deferred");
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                // Valid JSON but not a text, so it names no status and "pending" is used.
                return suggestions::revert(tx, std::to_string(*low), "status",
                                           std::string_view("7"));
              }),
              IsOk());
  EXPECT_EQ(status(*low), "pending");
  // A before status in a text that is no JSON text restores "pending" too.
  for (const auto& d : ::orvel::testing::not_json_copies("\"deferred\"")) {
    // The revert of the round before left the row pending, so it has to be decided again or the
    // check would pass without any work being done.
    ASSERT_THAT(set(*low, "rejected"), IsOk());
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return suggestions::revert(tx, std::to_string(*low), "status", d.text);
                }),
                IsOk());
    EXPECT_EQ(status(*low), "pending") << d.what;
  }
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                // The field is looked at before the key: for a field other than "status" nothing
                // is done, and the bad key goes unnoticed.
                return suggestions::revert(tx, "x", "why", std::nullopt);
              }),
              IsOk());
  EXPECT_EQ(suggestions::mark_of(std::string(R"({"orvelOrigin":3})")), std::nullopt);
  std::string why;
  for (int i = 0; i < 300; ++i) why += "\u00e9";
  auto w = on_thread(m.conversation, kind::Trash{});
  w.why = why;
  auto wid = propose(w);
  // 300 letters of two bytes are cut to 140 characters. Counting bytes would have left about half
  // as many.
  EXPECT_EQ(count("SELECT length(why) FROM suggestion WHERE id = " + std::to_string(*wid)), 140);
}

// A message target takes its message's conversation, so an equal marked proposal on it is
// reused; the marker sits among the action's keys in byte order.
TEST_F(Suggestions, AMessageTargetFindsItsConversationAndMarkedProposalsAreReused) {
  auto m = mail({});
  auto p = on_thread(m.conversation, kind::Archive{});
  target::Messages on_message;
  on_message.message_ids.emplace_back(m.message);
  p.target = on_message;
  auto first = propose(p, "pending", "autoTrack");
  ASSERT_THAT(first, IsOk());
  const std::string row = " FROM suggestion WHERE id = " + std::to_string(*first);
  EXPECT_EQ(count("SELECT conversation_id" + row), m.conversation);
  EXPECT_EQ(count("SELECT message_id" + row), m.message);
  // The text is compared as stored, so the order of the keys matters: "kind" sorts before
  // "orvelOrigin". Without a fixed order, equal proposals could differ as texts.
  EXPECT_EQ(
      count("SELECT params_json = '{\"kind\":\"archive\",\"orvelOrigin\":\"autoTrack\"}'" + row),
      1);
  EXPECT_THAT(propose(p, "pending", "autoTrack"), IsOkAndHolds(*first));
  EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 1);
}

// Stored texts that do not read fall back as the store says: no action, the conversation's
// or the message's target; a key that is no integer and a status outside the set fail.
TEST_F(Suggestions, UnreadableStoredTextsFallBack) {
  auto m = mail({});
  auto id = propose(on_thread(m.conversation, kind::Archive{}));
  ASSERT_THAT(id, IsOk());
  const std::string where = " WHERE id = " + std::to_string(*id);
  // An action stored in a text a document parser would take but that is no JSON text.
  const auto params = reading([&](const store::Connection& c) {
    return c.query_text("SELECT params_json FROM suggestion" + where).value_or(std::nullopt);
  });
  ASSERT_TRUE(params.has_value());
  for (const auto& d : ::orvel::testing::not_json_copies(*params)) {
    // sql_text turns the damaged copy into an SQL literal, so the column receives it as it is.
    exec("UPDATE suggestion SET params_json = " + ::orvel::testing::sql_text(d.text) + where);
    auto damaged = reading([&](const store::Connection& c) { return suggestions::get(c, *id); });
    ASSERT_TRUE(damaged.has_value() && damaged->has_value()) << d.what;
    EXPECT_EQ((*damaged)->params, std::nullopt) << d.what;
  }
  // Breaks several columns at once. The row must still load, each column falling back by itself:
  // no params, an empty reason, confidence 0 and the kind "action" for an unknown one.
  exec(
      "UPDATE suggestion SET params_json = '{', action_id = 'target:{', why = NULL, "
      "confidence = NULL, kind = 'other'" +
      where);
  auto row = reading([&](const store::Connection& c) { return suggestions::get(c, *id); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->params, std::nullopt);
  EXPECT_EQ((*row)->why, "");
  EXPECT_EQ((*row)->confidence, 0.0F);
  EXPECT_EQ((*row)->kind, SuggestionKind::kAction);
  // The broken target text is given up for the row's conversation. Further down the same row loses
  // its conversation and falls back to its message, and then has no target at all.
  EXPECT_EQ((*row)->target(),
            contract::actions::Target(target::Threads{{contract::ids::ThreadId(m.conversation)}}));
  auto no_action =
      reading([&](const store::Connection& c) { return suggestions::resolve(c, *id); });
  EXPECT_THAT(no_action.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "suggestion has no action"));
  // The reply check comes before the action check.
  exec("UPDATE suggestion SET kind = 'reply'" + where);
  auto reply = reading([&](const store::Connection& c) { return suggestions::resolve(c, *id); });
  EXPECT_THAT(reply.error(), ApiErrorIs(ErrorCode::kValidationFailed,
                                        "reply suggestions open their draft instead"));
  exec("UPDATE suggestion SET conversation_id = NULL, message_id = 9" + where);
  row = reading([&](const store::Connection& c) { return suggestions::get(c, *id); });
  EXPECT_EQ((*row)->target(),
            contract::actions::Target(target::Messages{{contract::ids::MessageId(9)}}));
  exec("UPDATE suggestion SET message_id = NULL" + where);
  row = reading([&](const store::Connection& c) { return suggestions::get(c, *id); });
  EXPECT_EQ((*row)->target(), std::nullopt);

  // A sign alone, spaces on either side, the empty text, a number past 64 bits and bytes outside
  // ASCII are no keys. The check below shows that "-5" is one: it is well formed, matches no row
  // and succeeds.
  for (const char* key : {"+", "-", " 5", "5 ", "", "99999999999999999999", "\xEF\xBC\x95"}) {
    auto bad = writing(
        [&](store::WriteTx& tx) { return suggestions::revert(tx, key, "status", std::nullopt); });
    EXPECT_THAT(bad,
                ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "bad suggestion key")))
        << key;
  }
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return suggestions::revert(tx, "-5", "status", std::nullopt);
              }),
              IsOk());
  // The status is refused by the database and not beforehand, so it comes back as the general
  // database error and the row stays pending.
  auto odd = writing([&](store::WriteTx& tx) {
    return suggestions::set_status(tx, *id, "maybe", std::nullopt, kNow, log_);
  });
  EXPECT_THAT(odd, ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
  EXPECT_EQ(status(*id), "pending");
}

// A marked action is written as one object in byte order, marker among the action's keys;
// an empty thread list names no conversation, so nothing is reused or superseded.
TEST_F(Suggestions, MarkedParamsAndEmptyTargets) {
  auto m = mail({});
  auto p = on_thread(m.conversation, kind::Recategorize{contract::enums::ViewKey("other")});
  p.kind = SuggestionKind::kRecategorize;
  p.why = "a\tb\n\u200bc\u3000";
  p.draft_id = "0190F2A4-7B1C-7CDE-8F00-123456789ABC";
  auto id = propose(p, "auto_applied", "delivered");
  ASSERT_THAT(id, IsOk());
  const auto stored = reading([&](const store::Connection& c) {
    return c.query_text("SELECT params_json || '|' || why || '|' || draft_id FROM suggestion")
        .value_or(std::nullopt);
  });
  // The marker stands between "kind" and "view", so it is sorted in with the action's keys and not
  // added at the end. The reason's tab and line break have become single spaces, and the draft id
  // is in lower case.
  EXPECT_EQ(stored, std::optional<std::string>(
                        "{\"kind\":\"recategorize\",\"orvelOrigin\":\"delivered\",\"view\":"
                        "\"other\"}|a b c|0190f2a4-7b1c-7cde-8f00-123456789abc"));
  auto empty = on_thread(m.conversation, kind::Archive{});
  empty.target = target::Threads{};
  auto a = propose(empty);
  auto b = propose(empty);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(*a, *b);
  // The second equal proposal did not close the first: without a conversation there is nothing
  // that ties the two together.
  EXPECT_EQ(status(*a), "pending");
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE conversation_id IS NULL"), 2);
}

TEST_F(Suggestions, DraftSuggestionsAreDecidedTogether) {
  auto m = mail({});
  auto with_draft = on_thread(m.conversation, kind::Archive{});
  with_draft.draft_id = "0190F2A4-7B1C-7CDE-8F00-123456789ABC";
  auto id = propose(with_draft);
  ASSERT_THAT(id, IsOk());
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                // The draft id was proposed in capitals and is looked up in lower case. Both meet
                // because the id is lowered before it is stored.
                return suggestions::resolve_for_draft(tx, "0190f2a4-7b1c-7cde-8f00-123456789abc",
                                                      "accepted", kNow, log_);
              }),
              IsOk());
  EXPECT_EQ(status(*id), "accepted");
}

// A proposal supersedes the older pending one whatever status it asks for; deciding a
// draft's suggestions leaves its deferred ones; a revert of a row that is gone is no error.
TEST_F(Suggestions, DeferredProposalsSupersedeAndDraftDecisionsSkipDeferredRows) {
  auto m = mail({});
  auto pending = propose(on_thread(m.conversation, kind::Archive{}));
  auto deferred = propose(on_thread(m.conversation, kind::Archive{}), "deferred");
  ASSERT_THAT(deferred, IsOk());
  // The two proposals differ only in the status asked for. That is enough to prevent reuse, so the
  // pending row is closed and a deferred one is added.
  EXPECT_NE(*pending, *deferred);
  EXPECT_EQ(status(*pending), "superseded");
  EXPECT_EQ(status(*deferred), "deferred");

  const std::string draft = "0190F2A4-7B1C-7CDE-8F00-123456789ABC";
  auto with_draft = on_thread(m.conversation, kind::Spam{});
  with_draft.draft_id = draft;
  auto open = propose(with_draft);
  auto other = mail({.thread = "t2"});
  // Another conversation, because in the same one this proposal would supersede the open
  // suggestion before the draft is decided.
  with_draft.target = target::Threads{{contract::ids::ThreadId(other.conversation)}};
  auto waiting = propose(with_draft, "deferred");
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return suggestions::resolve_for_draft(tx, draft, "rejected", kNow, log_);
              }),
              IsOk());
  EXPECT_EQ(status(*open), "rejected");
  EXPECT_EQ(status(*waiting), "deferred");
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                // No suggestion has this id. An undo may come after the row is gone, so it must
                // not fail for that.
                return suggestions::revert(tx, "987654", "status",
                                           std::string_view("\"accepted\""));
              }),
              IsOk());
}

// A proposal whose params cannot be written as JSON, the action's text or the marker's not
// being UTF-8, is refused as an encoding failure and stores nothing.
TEST_F(Suggestions, ParamsThatCannotBeWrittenAreAnEncodingFailure) {
  auto m = mail({});
  const auto unreadable =
      on_thread(m.conversation, kind::Recategorize{contract::enums::ViewKey("\xff")});
  const auto archive = on_thread(m.conversation, kind::Archive{});
  struct Case {
    const char* name;
    // A reference, so the proposals declared above must outlive the table.
    const SuggestionProposal& proposal;
    std::optional<std::string> marker;
  };
  // The bad byte sits once in the action and once in the marker, and the middle case shows that
  // adding a valid marker does not hide a bad action.
  const Case cases[] = {
      {"action text", unreadable, std::nullopt},
      {"action text with a marker", unreadable, "delivered"},
      {"marker text", archive, std::string("auto\xffTrack")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(propose(c.proposal, "pending", c.marker),
                ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "suggestion encode")))
        << c.name;
  }
  // The encoding fails before anything is inserted, so not even a row without params is left.
  EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 0);
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// Lengths are counted in characters, not bytes; ratios beyond either end are clamped.
TEST_F(Learning, FeedbackTextsAreCutInCharactersAndRatiosClampedAtTheEnds) {
  struct Case {
    std::string from;
    std::string note;
    float ratio;
    std::int64_t from_chars;
    std::int64_t note_chars;
    double stored_ratio;
  };
  // 80 letters of two bytes each, 160 bytes. The text just fits the limit of 80 characters and
  // must come back uncut.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u0436";
  // One character more than the 280 a note may have.
  std::string long_note;
  for (int i = 0; i < 281; ++i) long_note += "\u00df";
  // Infinity at either end is held at 1 or 0 here, while not-a-number is stored as NULL in the
  // earlier feedback test. The first case sits exactly on both text limits, the second one
  // character past them.
  const std::vector<Case> cases = {
      {eighty, std::string(280, 'n'), std::numeric_limits<float>::infinity(), 80, 280, 1.0},
      {eighty + "x", long_note, -std::numeric_limits<float>::infinity(), 80, 280, 0.0},
      {"a", "b", -0.5F, 1, 1, 0.0},
  };
  for (const auto& c : cases) {
    feedback::Record r;
    r.kind = "draft_edit";
    r.from_value = c.from;
    r.note = c.note;
    r.edit_ratio = c.ratio;
    auto id = writing([&](store::WriteTx& tx) { return feedback::record(tx, r, kNow); });
    ASSERT_THAT(id, IsOk());
    const std::string where = " FROM feedback WHERE id = " + std::to_string(*id);
    EXPECT_EQ(count("SELECT length(from_value)" + where), c.from_chars);
    EXPECT_EQ(count("SELECT length(note)" + where), c.note_chars);
    EXPECT_EQ(
        count("SELECT count(*)" + where + " AND edit_ratio = " + std::to_string(c.stored_ratio)),
        1);
  }
}

}  // namespace
}  // namespace orvel::triage::testing
