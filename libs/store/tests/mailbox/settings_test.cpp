// Settings resolution (account, then global, then catalogue default) and the account filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/core/time.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/settings.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;

using nlohmann::json;

// Each test gets its own database in its own directory. put and erase write the setting table with
// plain SQL instead of the settings writer, which lets a test store text that is not JSON; value
// reads it back through the lenient reader.
class SettingsTest : public ::testing::Test {
 protected:
  // The fatal assertion stops here when the open fails, because the move below dereferences the
  // result. db_ is an optional because opening returns an expected that has to be checked before a
  // Db exists.
  void SetUp() override {
    auto db = Db::open(testing::test_options(dir_.path() / "orvel.db"));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
  }

  // The text is bound as given, with no JSON check, so "{not json" goes in unchanged. A second put
  // for the same scope and key replaces value_json and leaves updated_at as the first insert set
  // it.
  void put(const std::string& scope, const std::string& key, const std::string& value_json) {
    // A fatal assertion in a void helper leaves the helper, not the test: after a failed put the
    // calling test goes on and its later expectations fail as well.
    ASSERT_TRUE(db_->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      ORVEL_TRY(
          auto st,
          tx.conn().prepare(
              "INSERT INTO setting(scope, key, value_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(scope, key) DO UPDATE SET value_json = excluded.value_json"));
      (void)st.bind(1, scope);
      (void)st.bind(2, key);
      (void)st.bind(3, value_json);
      (void)st.bind(4, tx.now());
      return st.run();
    }));
  }

  // Scope and key are spliced into the SQL text, so callers pass plain names without a quote in
  // them. Erasing a row that is not there succeeds too, since a DELETE that matches nothing is no
  // error.
  void erase(const std::string& scope, const std::string& key) {
    ASSERT_TRUE(db_->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec("DELETE FROM setting WHERE scope = '" + scope + "' AND key = '" + key +
                            "'");
    }));
  }

  // An empty account asks for the value outside any account. Store errors do not throw here: they
  // fail the test and come back as the JSON text "read failed", which equals none of the expected
  // values.
  json value(const std::string& key, std::optional<std::int64_t> account) {
    auto v = db_->read([&](const Connection& c) -> std::expected<json, StoreError> {
      return settings::value(c, key, account);
    });
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(v);
    return v.value_or(json("read failed"));
  }

  // Declared before db_ on purpose of order: members are destroyed in reverse, so the database is
  // closed before the directory object goes away.
  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

// Walks one key up and down the three levels. The read used here is the plain one, so the account
// row for "ai.categorize" counts although the catalogue keeps that key global (see the next test).
TEST_F(SettingsTest, AccountOverridesGlobalOverridesDefault) {
  // Nothing is stored yet, so both reads here answer from the catalogue.
  EXPECT_EQ(value("ai.myLanguages", std::nullopt), json::array({"en", "ru"}));
  EXPECT_EQ(value("ai.categorize", 7), json(false));
  put("global", "ai.categorize", "true");
  EXPECT_EQ(value("ai.categorize", 7), json(true));
  put("account:7", "ai.categorize", "false");
  EXPECT_EQ(value("ai.categorize", 7), json(false));
  EXPECT_EQ(value("ai.categorize", 8), json(true)) << "another account sees the global value";
  EXPECT_EQ(value("ai.categorize", std::nullopt), json(true));
  // Removing the account row must uncover the global true again, not the catalogue's false; the
  // two differ, so a reader that skipped a level would show.
  erase("account:7", "ai.categorize");
  EXPECT_EQ(value("ai.categorize", 7), json(true));
}

// The plain read takes an account row for any key; the reporting reader and the AI gate
// take it only where the catalogue lets the account override the key.
TEST_F(SettingsTest, AnAccountRowCountsOnlyForPerAccountKeysWhereTheCatalogueRules) {
  // A null global means that no global row is written. in_force is what resolve and the AI gate
  // must give; the plain read is expected to give the account text in every case.
  struct Case {
    const char* key;
    const char* global;
    const char* account;
    json in_force;
  };
  // Example: "ai.categorize" has global true and account false. The plain read answers false,
  // while resolve and the gate answer true, because the catalogue does not let an account override
  // it. With "contacts.sync" all three answer the account's true.
  const Case cases[] = {
      {"ai.prepareDrafts", "true", "false", json(false)},       // per-account
      {"contacts.sync", "false", "true", json(true)},           // per-account
      {"ai.categorize", "true", "false", json(true)},           // global only
      {"layout.theme", "\"dark\"", "\"light\"", json("dark")},  // global only
      {"ai.semanticSearch", nullptr, "true", json(false)},      // global only: the default
  };
  // The cases share one database without disturbing each other, because each uses a key of its
  // own.
  for (const auto& c : cases) {
    if (c.global) put("global", c.key, c.global);
    put("account:7", c.key, c.account);
    EXPECT_EQ(value(c.key, 7), json::parse(c.account)) << c.key << ": any key, plain read";
    auto resolved = db_->read(
        [&](const Connection& conn) { return settings::resolve(conn, c.key, std::int64_t{7}); });
    EXPECT_THAT(resolved, orvel::testing::IsOkAndHolds(c.in_force)) << c.key;
    auto gate = db_->read([&](const Connection& conn) -> std::expected<json, StoreError> {
      // The gate returns a plain value, which the declared return type wraps for Db::read; resolve
      // above already returns an expected.
      return ai_gate::effective(conn, c.key, 7);
    });
    EXPECT_THAT(gate, orvel::testing::IsOkAndHolds(c.in_force)) << c.key;
  }
}

// Without a readable table the reporting reader says so and the lenient one gives the
// default.
TEST(SettingsReads, StoreErrorsAreReportedOrFallBack) {
  orvel::testing::TempDir dir;
  // A bare connection on a new file: the setting table does not exist, so a statement that names
  // it fails inside SQLite. That is the kSqlite error expected below.
  auto conn = testing::raw_writer(dir.path() / "bare.db");
  auto resolved = settings::resolve(conn, "ai.myLanguages", std::int64_t{3});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), StoreErrorKind::kSqlite);
  EXPECT_FALSE(settings::read(conn, "global", "ai.myLanguages"));
  // The same failure that resolve reports is swallowed here and becomes the default list; stored
  // likewise turns it into "nothing stored".
  EXPECT_EQ(settings::value(conn, "ai.myLanguages", 3), json::array({"en", "ru"}));
  EXPECT_FALSE(settings::stored(conn, "global", "ai.myLanguages").has_value());
}

// An account row that fails to read counts as absent: the global value answers next.
TEST(SettingsReads, AnUnreadableAccountRowFallsToTheGlobalValue) {
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "bare.db");
  // setting is a view here. For a global row it passes the text on; for any other scope it
  // evaluates json_extract on the malformed '{', which raises an SQL error while that row is read.
  // So one scope reads and the other fails within the same database.
  ASSERT_THAT(conn.exec("CREATE TABLE kept(scope TEXT, key TEXT, value_json TEXT);"
                        "INSERT INTO kept VALUES('global', 'ai.myLanguages', '[\"de\"]'),"
                        "('account:3', 'ai.myLanguages', '[\"fr\"]');"
                        "CREATE VIEW setting AS SELECT scope, key, CASE WHEN scope = 'global' "
                        "THEN value_json ELSE json_extract('{', '$') END AS value_json FROM kept"),
              IsOk());
  // Proves the premise first: if the account row did read, the next line would not be testing a
  // failed read at all. A readable row would answer ["fr"].
  ASSERT_FALSE(settings::read(conn, "account:3", "ai.myLanguages")) << "the row must fail";
  EXPECT_EQ(settings::value(conn, "ai.myLanguages", 3), json::array({"de"}));
}

// A value that does not parse is treated as if its row were absent, one level at a time: with a
// broken account row the answer is the global ["de"], not the default.
TEST_F(SettingsTest, UnparsableValuesFallThrough) {
  put("global", "ai.myLanguages", "[\"de\"]");
  put("account:3", "ai.myLanguages", "{not json");
  EXPECT_EQ(value("ai.myLanguages", 3), json::array({"de"}));
  put("global", "ai.myLanguages", "");
  EXPECT_EQ(value("ai.myLanguages", 3), json::array({"en", "ru"}));
  // stored looks at one scope alone and does not fall through, so for the broken account row it
  // must say that nothing is stored.
  auto stored = db_->read([](const Connection& c) -> std::expected<bool, StoreError> {
    return settings::stored(c, "account:3", "ai.myLanguages").has_value();
  });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  // Text a document parser would take for a list, but that is no JSON text, is not stored
  // either; JSON white space around a value is no damage.
  put("global", "ai.myLanguages", "[\"de\"]");
  // Space, tab, carriage return and line feed are the four characters JSON allows around a value,
  // so this text is valid as it stands.
  put("account:3", "ai.myLanguages", " \t\r\n[\"fr\"]\r\n");
  EXPECT_EQ(value("ai.myLanguages", 3), json::array({"fr"}));
  // The undamaged text would answer ["fr"] and the global row answers ["de"], so a reader that
  // accepted a damaged copy would give itself away.
  for (const auto& damaged : orvel::testing::not_json_copies(R"(["fr"])")) {
    SCOPED_TRACE(damaged.what);
    put("account:3", "ai.myLanguages", damaged.text);
    EXPECT_EQ(value("ai.myLanguages", 3), json::array({"de"}));
  }
}

// The owner's presets stand only as a whole readable, non-empty list; else the built-in ones.
TEST_F(SettingsTest, SnoozePresetsFallBackAsAWhole) {
  // The built-in ids are taken from the code at run time, so changing the built-in presets does
  // not need a change here.
  std::vector<std::string> builtin;
  for (const auto& p : core::time::default_presets()) builtin.push_back(p.id);
  // The first case is accepted: a preset may be an object or a positional array, and a numeric
  // icon does not spoil it, giving ids a and b. In the third, preset b has the rule type "soon",
  // and the good preset a is dropped with it. The fourth has a preset without an id.
  const struct {
    const char* stored;
    std::vector<std::string> ids;
  } cases[] = {
      {R"([{"id":"a","icon":1,"rule":{"type":"thisWeek"}},["b",null,"k",{"type":"thisWeek"}]])",
       {"a", "b"}},
      {"[]", builtin},
      {R"([{"id":"a","rule":{"type":"thisWeek"}},{"id":"b","rule":{"type":"soon"}}])", builtin},
      {R"([{"id":"a","rule":{"type":"thisWeek"}},{"rule":{"type":"thisWeek"}}])", builtin},
      {R"({"id":"a","rule":{"type":"thisWeek"}})", builtin},
      {"null", builtin},
  };
  for (const auto& c : cases) {
    put("global", "snooze.presets", c.stored);
    // snooze_presets has no error channel of its own; wrapping its list in an expected only
    // satisfies Db::read.
    auto presets = db_->read([](const Connection& conn) {
      return std::expected<std::vector<contract::settings::SnoozePreset>, StoreError>(
          settings::snooze_presets(conn));
    });
    ASSERT_TRUE(presets) << c.stored;
    std::vector<std::string> ids;
    for (const auto& p : *presets) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.stored;
  }
}

// A stored JSON null is a stored value: it answers, it does not fall through.
TEST_F(SettingsTest, AStoredNullAnswers) {
  // The global list is there to be found by mistake: account 3 must stop at its own null, while
  // account 4, which has no row, goes on to ["de"].
  put("global", "ai.myLanguages", "[\"de\"]");
  put("account:3", "ai.myLanguages", " null ");
  EXPECT_EQ(value("ai.myLanguages", 3), json(nullptr));
  EXPECT_EQ(value("ai.myLanguages", 4), json::array({"de"}));
}

// Without a catalogue entry there is no default to end on, so an absent key answers null; once a
// row exists the usual order applies, and account 1 sees the global object.
TEST_F(SettingsTest, KeysOutsideTheCatalogue) {
  EXPECT_EQ(value("no.such.key", std::nullopt), json(nullptr));
  put("global", "no.such.key", "{\"a\":1}");
  EXPECT_EQ(value("no.such.key", 1), json({{"a", 1}}));
}

// The walk over stored rows: every scope or only the overrides (ordered by scope, then key),
// keys outside the catalogue included, rows whose text does not read as JSON left out.
TEST_F(SettingsTest, WalkingStoredRowsSkipsBrokenValues) {
  put("global", "ai.categorize", "true");
  put("global", "runtime.someMark", "3");
  put("account:9", "ai.categorize", "false");
  put("account:10", "ai.categorize", "{broken");
  put("account:10", "account.color", "\"210\"");
  // A scope need not be an account: this row is neither global nor an account's, and it still
  // counts as an override.
  put("contact:4", "ai.categorize", "true");
  // Nor are texts a document parser takes but that are no JSON text.
  for (const auto& damaged : orvel::testing::not_json_copies(R"({"a":1})")) {
    // The kind of damage is part of the key, so copies with different names become separate rows
    // instead of replacing one another.
    put("account:11", std::string("x.") + damaged.what, damaged.text);
  }
  struct Case {
    settings::StoredRows rows;
    std::vector<std::string> seen;
  };
  // Scopes are ordered as text, which puts "account:10" before "account:9". Account 10 shows up
  // with its colour but without the broken row; account 11 does not show up at all.
  const Case cases[] = {
      {settings::StoredRows::kOverrides,
       {"account:10|account.color|\"210\"", "account:9|ai.categorize|false",
        "contact:4|ai.categorize|true"}},
      {settings::StoredRows::kAll,
       {"account:10|account.color|\"210\"", "account:9|ai.categorize|false",
        "contact:4|ai.categorize|true", "global|ai.categorize|true", "global|runtime.someMark|3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto walked = db_->read([&](const Connection& conn) {
      return settings::each_stored(
          conn, c.rows, [&](std::string_view scope, std::string_view key, const json& value) {
            seen.push_back(std::string(scope) + "|" + std::string(key) + "|" + value.dump());
          });
    });
    ASSERT_THAT(walked, IsOk());
    // The order is checked for the overrides only, so the full walk is sorted before it is
    // compared.
    if (c.rows == settings::StoredRows::kAll) std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.seen);
  }
}

// Reads made inside a write transaction answer what is stored at that moment, however the
// transaction wrote the row after reading it, and a later transaction never sees what an
// earlier one read.
TEST_F(SettingsTest, ReadsInAWriteTransactionFollowItsOwnWrites) {
  using Write = std::function<std::expected<void, StoreError>(const Connection&)>;
  // Each write runs between two rounds of reads in one transaction, starting from a global ["it"].
  struct Case {
    const char* how;
    Write write;
    json in_force;  // after the write, for the global value of "ai.myLanguages"
  };
  const Case cases[] = {
      {"through put",
       [](const Connection& c) -> std::expected<void, StoreError> {
         // kReplace is needed because the row ["it"] already exists when this runs.
         ORVEL_TRY_VOID(settings::put(c, "global", "ai.myLanguages", R"(["de"])", 1,
                                      settings::Existing::kReplace));
         return {};
       },
       json::array({"de"})},
      {"by a raw statement",
       [](const Connection& c) {
         return c.exec("UPDATE setting SET value_json = '[\"fr\"]' WHERE key = 'ai.myLanguages'");
       },
       json::array({"fr"})},
      {"by erasing it",
       [](const Connection& c) { return settings::erase(c, "global", "ai.myLanguages"); },
       json::array({"en", "ru"})},
      {"by deleting every row", [](const Connection& c) { return c.exec("DELETE FROM setting"); },
       json::array({"en", "ru"})},
      {"and undone to a savepoint",
       [](const Connection& c) -> std::expected<void, StoreError> {
         ORVEL_TRY_VOID(c.exec("SAVEPOINT s; UPDATE setting SET value_json = '[\"fr\"]'"));
         // Looks between the write and its undoing. Otherwise a reader that kept answering an old
         // ["it"] would pass, since ["it"] is also the right answer after the rollback.
         if (settings::value(c, "ai.myLanguages", std::nullopt) != json::array({"fr"})) {
           return std::unexpected(StoreError::query("the savepoint's write went unseen"));
         }
         // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it.
         return c.exec("ROLLBACK TO s; RELEASE s");
       },
       json::array({"it"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Brings the row back for each case, also after the cases that deleted it.
    put("global", "ai.myLanguages", R"(["it"])");
    std::vector<json> seen;
    auto wrote = db_->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      const Connection& conn = tx.conn();
      // Three readers are asked in each pass and the write happens after the first, which makes
      // six answers: three from before and three from after.
      for (int pass = 0; pass < 2; ++pass) {
        seen.push_back(settings::value(conn, "ai.myLanguages", 7));
        ORVEL_TRY(auto text, settings::stored_text(conn, "global", "ai.myLanguages"));
        seen.push_back(text ? json::parse(*text) : json("none"));
        seen.push_back(ai_gate::effective(conn, "ai.myLanguages", 7));
        if (pass == 0) ORVEL_TRY_VOID(c.write(conn));
      }
      return {};
    });
    ASSERT_THAT(wrote, IsOk());
    const json before = json::array({"it"});
    // The text reader knows no defaults, so where the default list is in force it must find no
    // row. Comparing with the default works because no case stores ["en","ru"] itself.
    const json stored_after = c.in_force == json::array({"en", "ru"}) ? json("none") : c.in_force;
    EXPECT_EQ(seen,
              (std::vector<json>{before, before, before, c.in_force, stored_after, c.in_force}));
    // The next transaction reads the table again.
    auto next = db_->write([&](WriteTx& tx) -> std::expected<json, StoreError> {
      return settings::value(tx.conn(), "ai.myLanguages", std::nullopt);
    });
    EXPECT_THAT(next, orvel::testing::IsOkAndHolds(c.in_force));
  }
}

// The clause is an SQL condition: "1" lets every row through and "0" none. The ids come out
// sorted, {12, 3, -4} as (-4,3,12), so equal filters give equal text.
TEST(AccountFilter, ClauseAllowsAndIntersect) {
  auto all = AccountFilter::all();
  // An empty list means no account at all; it must not be mistaken for the absence of a
  // restriction.
  auto none = AccountFilter::only({});
  auto some = AccountFilter::only({12, 3, -4});
  EXPECT_EQ(all.clause("m.account_id"), "1");
  EXPECT_EQ(none.clause("m.account_id"), "0");
  EXPECT_EQ(some.clause("m.account_id"), "m.account_id IN (-4,3,12)");
  EXPECT_TRUE(all.allows(99));
  EXPECT_FALSE(none.allows(3));
  EXPECT_TRUE(some.allows(3));
  EXPECT_FALSE(some.allows(4));

  struct Case {
    AccountFilter a, b, expected;
  };
  // all() leaves the other side as it is from either position. {1} and {2} share nothing, and the
  // result has to be the empty filter, not all().
  const Case cases[] = {
      {AccountFilter::only({1, 2}), AccountFilter::only({2, 3}), AccountFilter::only({2})},
      {AccountFilter::only({1}), AccountFilter::only({2}), AccountFilter::only({})},
      {AccountFilter::only({1}), AccountFilter::all(), AccountFilter::only({1})},
      {AccountFilter::all(), AccountFilter::only({5}), AccountFilter::only({5})},
      {AccountFilter::all(), AccountFilter::all(), AccountFilter::all()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a.intersect(c.b), c.expected) << c.a.clause("x") << " & " << c.b.clause("x");
  EXPECT_EQ(AccountFilter::only({1}).intersect(AccountFilter::only({2})).clause("a"), "0");
}

TEST(AccountFilter, RestrictsARealQuery) {
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "f.db");
  ASSERT_TRUE(
      conn.exec("CREATE TABLE m(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL) STRICT;"
                "INSERT INTO m(account_id) VALUES (1), (1), (2), (3);"));
  struct Case {
    AccountFilter filter;
    std::int64_t rows;
  };
  // The four rows belong to accounts 1, 1, 2 and 3, so {1, 3} finds 2 + 1 = 3 of them.
  const Case cases[] = {
      {AccountFilter::all(), 4}, {AccountFilter::only({}), 0}, {AccountFilter::only({1, 3}), 3}};
  for (const auto& c : cases)
    EXPECT_EQ(
        testing::count(conn, "SELECT count(*) FROM m WHERE " + c.filter.clause("m.account_id")),
        c.rows);
}

}  // namespace
}  // namespace orvel::store
