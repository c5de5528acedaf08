// Schema status, creation and migration on real files: every status, the refusals that
// leave a file as it was, and migrations that roll back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/baseline.h"
#include "orvel/store/vector_extension.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOkAndHolds;

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;

using namespace baseline;
using testing::count;
using testing::raw_writer;

using testing::chain;
using testing::kAdd11;
using testing::kAdd12;
using testing::latest_schema;
using testing::make_db;

struct Snapshot {
  std::int64_t version;
  std::int64_t tables;
  std::int64_t parents;
  std::int64_t columns;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::filesystem::path& path) {
  auto conn = raw_writer(path);
  return {count(conn, "PRAGMA user_version"),
          count(conn, "SELECT count(*) FROM sqlite_master WHERE type='table'"),
          count(conn, "SELECT count(*) FROM parent"),
          count(conn, "SELECT count(*) FROM pragma_table_info('child')")};
}

DbOptions options_for(const std::filesystem::path& path,
                      std::vector<Migration> migrations = chain()) {
  return testing::lineage_options(path, std::move(migrations));
}

TEST(SchemaStatus, ReadsEachStateWithoutChangingTheFile) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::optional<std::string> hash;
    SchemaStatus expected;
  };
  const Case cases[] = {
      {"current", 12, std::string(kLineageHash), Current{}},
      {"behind from 10", 10, std::string(kLineageHash), Behind{10, 12}},
      {"behind from 11", 11, std::string(kLineageHash), Behind{11, 12}},
      {"ahead", 13, std::string(kLineageHash), Ahead{13, 12}},
      {"too old", 9, std::string(kLineageHash), TooOld{9, 10}},
      {"version 0 reads as 1", 0, std::string(kLineageHash), TooOld{1, 10}},
      {"negative version reads as 1", -5, std::string(kLineageHash), TooOld{1, 10}},
      {"no hash row", 12, std::nullopt, Foreign{""}},
      {"other hash", 12, std::string("abc"), Foreign{"abc"}},
      {"upper-case hash", 12,
       [] {
         std::string h(kLineageHash);
         for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }(),
       Foreign{}},
  };
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto path = dir.path() / "orvel.db";
    make_db(path, c.version, c.hash);
    auto before = snapshot(path);
    auto conn = raw_writer(path);
    auto status = status_with(conn, chain());
    ASSERT_THAT(status, IsOk()) << c.name;
    if (auto* f = std::get_if<Foreign>(&*status); f && c.hash && *c.hash != kLineageHash) {
      EXPECT_EQ(f->stored, *c.hash) << c.name;
    } else {
      EXPECT_EQ(*status, c.expected) << c.name;
    }
    EXPECT_EQ(snapshot(path), before) << c.name;
  }
}

TEST(SchemaStatus, EmptyFileIsFreshAndEmptyChainIsInvalid) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  auto fresh = status_with(conn, chain());
  EXPECT_THAT(fresh, IsOkAndHolds(SchemaStatus(Fresh{})));
  auto empty = status_with(conn, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "invalid argument: empty migration chain");
}

TEST(SchemaApply, FreshFileGetsTheSchemaHashRevisionAndVersion) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  auto applied = apply_with(conn, std::nullopt, chain(), latest_schema());
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(*applied, SchemaStatus(Fresh{}));
  EXPECT_EQ(conn.query_text("SELECT value FROM meta WHERE key='schema_hash'")->value_or(""),
            kLineageHash);
  EXPECT_EQ(conn.query_text("SELECT value FROM meta WHERE key='rev'")->value_or(""), "0");
  EXPECT_EQ(count(conn, "SELECT count(*) FROM meta WHERE key='device_id'"), 0);
  EXPECT_EQ(count(conn, "PRAGMA user_version"), 12);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name='tag'"), 1);
  auto again = apply_with(conn, std::nullopt, chain(), latest_schema());
  EXPECT_THAT(again, IsOkAndHolds(SchemaStatus(Current{})));
}

TEST(SchemaApply, DeviceIdIsWrittenOnlyWhenGiven) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  ASSERT_TRUE(apply_with(conn, "device-7", chain(), latest_schema()));
  EXPECT_EQ(conn.query_text("SELECT value FROM meta WHERE key='device_id'")->value_or(""),
            "device-7");
}

TEST(SchemaApply, TablesWithoutMetaThatClashAreRolledBack) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY) STRICT"));
  auto applied = apply_with(conn, std::nullopt, chain(), latest_schema());
  ASSERT_THAT(applied, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 1);
  EXPECT_EQ(count(conn, "PRAGMA user_version"), 0);
}

TEST(DbOpen, RefusesTooNewTooOldAndForeignFilesUnchanged) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::optional<std::string> hash;
    StoreErrorKind kind;
  };
  const Case cases[] = {
      {"newer", 13, std::string(kLineageHash), StoreErrorKind::kSchemaTooNew},
      {"too old", 9, std::string(kLineageHash), StoreErrorKind::kSchemaTooOld},
      {"foreign", 12, std::string("f00d"), StoreErrorKind::kSchemaMismatch},
      {"no hash", 12, std::nullopt, StoreErrorKind::kSchemaMismatch},
  };
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto path = dir.path() / "orvel.db";
    make_db(path, c.version, c.hash);
    auto before = snapshot(path);
    auto db = Db::open(options_for(path));
    ASSERT_THAT(db, ErrorIs(testing::HasKind(c.kind))) << c.name;
    EXPECT_EQ(snapshot(path), before) << c.name;
  }
}

TEST(DbOpen, TooNewCarriesBothVersions) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  make_db(path, 14);
  auto db = Db::open(options_for(path));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "database schema v14 is newer than this app (v12); update orvel");
}

TEST(DbOpen, MigratesOlderFilesForward) {
  for (std::int64_t from : {10, 11}) {
    orvel::testing::LogCapture log;
    orvel::testing::TempDir dir;
    auto path = dir.path() / "orvel.db";
    make_db(path, from);
    {
      auto db = Db::open(options_for(path));
      ASSERT_THAT(db, IsOk());
    }
    auto conn = raw_writer(path);
    EXPECT_EQ(count(conn, "PRAGMA user_version"), 12) << from;
    EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_table_info('child') WHERE name='note'"), 1);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name='tag'"), 1);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM parent"), 2) << "rows survive";
    EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(log.line("database migrated"), "info orvel_store::baseline database migrated from=" +
                                                 std::to_string(from) + " to=12");
  }
}

// The watches come before the tables made at every open: when they cannot be made (no
// trigger can watch a virtual table), the open ends before anything else reaches the file.
TEST(DbOpen, WatchesThatCannotBeMadeEndTheOpenBeforeTheRuntimeTables) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  auto options = options_for(path);
  options.schema += "CREATE VIRTUAL TABLE suggestion USING fts5(status, conversation_id);";
  ASSERT_THAT(Db::open(std::move(options)), ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  auto conn = raw_writer(path);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'llm_call_log'"), 0);
}

// The tables made at every open stay outside the lineage: a current file gains them with
// its version and hash as they were, and a second open leaves them and their rows alone.
TEST(DbOpen, RuntimeTablesComeAtEveryOpenWithoutTouchingTheLineage) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  make_db(path, 12);
  const char* kRuntime =
      "SELECT count(*) FROM sqlite_master WHERE name IN ('llm_call_log', 'llm_call_ref', "
      "'view_decision', 'system_notice', 'learning_run', 'assist_draft_attempt', "
      "'assist_auto_draft', 'assist_draft_attempt_deferred', 'learning_run_group')";
  const std::string kHash = "SELECT count(*) FROM meta WHERE key = 'schema_hash' AND value = '" +
                            std::string(kLineageHash) + "'";
  for (int round = 0; round < 2; ++round) {
    {
      auto db = Db::open(options_for(path));
      ASSERT_THAT(db, IsOk()) << round;
    }
    auto conn = raw_writer(path);
    EXPECT_EQ(count(conn, kRuntime), 9) << round;
    EXPECT_EQ(count(conn, "PRAGMA user_version"), 12) << round;
    EXPECT_EQ(count(conn, kHash), 1) << round;
    if (round == 0) {
      ASSERT_TRUE(conn.exec(
          "INSERT INTO llm_call_log(call_id, task, created_at) VALUES (7, 'summary', 1)"));
    }
    EXPECT_EQ(count(conn, "SELECT count(*) FROM llm_call_log WHERE call_id = 7"), 1) << round;
  }
}

// A runtime table of another shape makes its script fail: the open ends with the engine's
// error, the scripts before it have run and the ones after it have not.
TEST(DbOpen, AFailingRuntimeScriptEndsTheOpenBeforeTheLaterScripts) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  make_db(path, 12);
  {
    auto conn = raw_writer(path);
    ASSERT_TRUE(conn.exec("CREATE TABLE view_decision(id INTEGER PRIMARY KEY) STRICT;"));
  }
  ASSERT_THAT(Db::open(options_for(path)), ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  auto conn = raw_writer(path);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'llm_call_ref_call'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'assist_auto_draft'"), 0);
}

// The vector step runs its script only where the extension answers on the connection: where
// it does not (its version function answers no text), nothing is made and the answer is false;
// where it does, the table is made, a second run leaves it and its rows, and a name the
// script cannot take fails the step with the engine's error.
TEST(RuntimeVectorTable, MadeOnlyWhereTheExtensionAnswers) {
  ASSERT_TRUE(register_vector_extension().has_value());
  orvel::testing::TempDir dir;
  const char* kTable = "SELECT count(*) FROM sqlite_master WHERE name = 'embedding_vec'";
  {
    auto conn = raw_writer(dir.path() / "silent.db");
    ASSERT_EQ(sqlite3_create_function(
                  conn.handle(), "vec_version", 0, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); },
                  nullptr, nullptr),
              SQLITE_OK);
    EXPECT_THAT(ensure_runtime_vec(conn), IsOkAndHolds(false));
    EXPECT_EQ(count(conn, kTable), 0);
  }
  {
    auto conn = raw_writer(dir.path() / "ready.db");
    EXPECT_THAT(ensure_runtime_vec(conn), IsOkAndHolds(true));
    EXPECT_EQ(count(conn, kTable), 1);
    ASSERT_TRUE(
        conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 512) "
                  "INSERT INTO embedding_vec(rowid, embedding, context_group_id) SELECT 5, "
                  "(SELECT json_group_array(0.5) FROM n), 1"));
    EXPECT_THAT(ensure_runtime_vec(conn), IsOkAndHolds(true));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM embedding_vec WHERE rowid = 5"), 1);
  }
  {
    auto conn = raw_writer(dir.path() / "taken.db");
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x); CREATE INDEX embedding_vec ON t(x);"));
    EXPECT_THAT(ensure_runtime_vec(conn), ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  }
}

TEST(DbOpen, MigrationThatBreaksAForeignKeyIsRolledBack) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  make_db(path, 10);
  auto before = snapshot(path);
  orvel::testing::LogCapture log;
  // Every statement succeeds with foreign keys off, but child 1 is left without parent.
  auto db = Db::open(
      options_for(path, chain(kAdd11, std::string(kAdd12) + "DELETE FROM parent WHERE id = 1;")));
  ASSERT_THAT(db, ErrorIs(testing::HasKind(StoreErrorKind::kMigration)));
  EXPECT_EQ(log.line("foreign key violations"),
            "error orvel_store::baseline migration left foreign key violations; rolled back "
            "violations=1");
  EXPECT_EQ(snapshot(path), before);
  auto conn = raw_writer(path);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name='tag'"), 0);
}

TEST(SchemaApply, FailingStatementRollsBackTheWholeChainAndRestoresForeignKeys) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  make_db(path, 10);
  auto conn = raw_writer(path);
  orvel::testing::LogCapture log;
  auto applied = apply_with(conn, std::nullopt,
                            chain(kAdd11, std::string(kAdd12) + "INSERT INTO nowhere VALUES (1);"),
                            latest_schema());
  ASSERT_THAT(applied, ErrorIs(testing::HasKind(StoreErrorKind::kMigration)));
  EXPECT_EQ(log.line("migration failed"),
            "error orvel_store::baseline migration failed migration=0012_tag code=1");
  EXPECT_EQ(count(conn, "PRAGMA user_version"), 10);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_table_info('child') WHERE name='note'"), 0);
  EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(conn.in_transaction());
}

// The migration turns foreign keys off for its transaction only: whatever the connection's
// setting was before, it is the setting after, whether the chain ran or rolled back.
TEST(SchemaApply, AMigrationLeavesTheForeignKeySettingAsItFoundIt) {
  struct Case {
    const char* name;
    bool keys_on;
    bool fails;
  };
  const Case cases[] = {
      {"on, migrated", true, false},
      {"off, migrated", false, false},
      {"on, rolled back", true, true},
      {"off, rolled back", false, true},
  };
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto path = dir.path() / "orvel.db";
    make_db(path, 10);
    auto conn = raw_writer(path);
    ASSERT_TRUE(conn.exec(c.keys_on ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;"))
        << c.name;
    auto applied = apply_with(
        conn, std::nullopt,
        chain(kAdd11, std::string(kAdd12) + (c.fails ? "INSERT INTO nowhere VALUES (1);" : "")),
        latest_schema());
    EXPECT_EQ(applied.has_value(), !c.fails) << c.name;
    EXPECT_EQ(count(conn, "PRAGMA user_version"), c.fails ? 10 : 12) << c.name;
    EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), c.keys_on ? 1 : 0) << c.name;
    EXPECT_FALSE(conn.in_transaction()) << c.name;
  }
}

TEST(BuiltinSchema, FreshOpenCreatesTheStoreTablesAtTheLatestVersion) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "nested" / "data" / "orvel.db";
  auto db = Db::open(testing::test_options(path));
  ASSERT_THAT(db, IsOk());
  auto names = db->read([](const Connection& c) -> std::expected<std::int64_t, StoreError> {
    ORVEL_TRY(auto n,
              c.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                            "('meta','setting','blob','blob_chunk')"));
    return n.value_or(0);
  });
  EXPECT_THAT(names, IsOkAndHolds(4));
  EXPECT_EQ(builtin_migrations().size(), 60u);
  EXPECT_EQ(builtin_migrations()[1].name, "0011_calendar_order");
  EXPECT_EQ(builtin_migrations()[2].name, "0012_ai_event_details");
  EXPECT_EQ(builtin_migrations()[3].name, "0013_list_and_name_indexes");
  EXPECT_EQ(builtin_migrations()[4].name, "0014_navigation_tallies");
  EXPECT_EQ(builtin_migrations()[5].name, "0015_sender_names");
  EXPECT_EQ(builtin_migrations()[6].name, "0016_action_journal");
  EXPECT_EQ(builtin_migrations()[7].name, "0017_compose_tables");
  EXPECT_EQ(builtin_migrations()[8].name, "0018_triage_rules");
  EXPECT_EQ(builtin_migrations()[9].name, "0019_llm_tables");
  EXPECT_EQ(builtin_migrations()[10].name, "0020_contact_remote_index");
  EXPECT_EQ(builtin_migrations()[11].name, "0021_sync_work_indexes");
  EXPECT_EQ(builtin_migrations()[12].name, "0022_flows_tables");
  EXPECT_EQ(builtin_migrations()[13].name, "0023_assist_tables");
  EXPECT_EQ(builtin_migrations()[14].name, "0024_blob_chunk_count");
  EXPECT_EQ(builtin_migrations()[15].name, "0025_mcp_tables");
  EXPECT_EQ(builtin_migrations()[16].name, "0026_triage_todo");
  EXPECT_EQ(builtin_migrations()[17].name, "0027_saved_search");
  EXPECT_EQ(builtin_migrations()[18].name, "0028_action_effect_entity");
  EXPECT_EQ(builtin_migrations()[19].name, "0029_flow_run_history");
  EXPECT_EQ(builtin_migrations()[20].name, "0030_audit_order");
  EXPECT_EQ(builtin_migrations()[21].name, "0031_triage_track");
  EXPECT_EQ(builtin_migrations()[22].name, "0032_gated_senders_index");
  EXPECT_EQ(builtin_migrations()[23].name, "0033_live_state_index");
  EXPECT_EQ(builtin_migrations()[24].name, "0034_flow_run_lookups");
  EXPECT_EQ(builtin_migrations()[25].name, "0035_job_kind_due_index");
  EXPECT_EQ(builtin_migrations()[26].name, "0036_suggest_indexes");
  EXPECT_EQ(builtin_migrations()[27].name, "0037_knowledge_item_order");
  EXPECT_EQ(builtin_migrations()[28].name, "0038_knowledge_candidates_order");
  EXPECT_EQ(builtin_migrations()[29].name, "0039_unread_inbox_index");
  EXPECT_EQ(builtin_migrations()[30].name, "0040_action_effect_numeric_key");
  EXPECT_EQ(builtin_migrations()[31].name, "0041_retention_indexes");
  EXPECT_EQ(builtin_migrations()[32].name, "0042_badge_covering_index");
  EXPECT_EQ(builtin_migrations()[33].name, "0043_draft_queue_indexes");
  EXPECT_EQ(builtin_migrations()[34].name, "0044_suggest_tallies");
  EXPECT_EQ(builtin_migrations()[35].name, "0045_inbound_sender_index");
  EXPECT_EQ(builtin_migrations()[36].name, "0046_invite_window_index");
  EXPECT_EQ(builtin_migrations()[37].name, "0047_draft_mirror_slack");
  EXPECT_EQ(builtin_migrations()[38].name, "0048_participant_bigrams");
  EXPECT_EQ(builtin_migrations()[39].name, "0049_draft_revision_rowid");
  EXPECT_EQ(builtin_migrations()[40].name, "0050_action_undo_of_partial");
  EXPECT_EQ(builtin_migrations()[41].name, "0051_action_key_partial");
  EXPECT_EQ(builtin_migrations()[42].name, "0052_classify_reads_indexes");
  EXPECT_EQ(builtin_migrations()[43].name, "0053_sender_name_bigrams");
  EXPECT_EQ(builtin_migrations()[44].name, "0054_message_tallies");
  EXPECT_EQ(builtin_migrations()[45].name, "0055_unified_row_fold");
  EXPECT_EQ(builtin_migrations()[46].name, "0056_sender_name_unicode_trim");
  EXPECT_EQ(builtin_migrations()[47].name, "0057_overlapping_indexes");
  EXPECT_EQ(builtin_migrations()[48].name, "0058_label_overlay");
  EXPECT_EQ(builtin_migrations()[49].name, "0059_sender_conversations");
  EXPECT_EQ(builtin_migrations()[50].name, "0060_action_time_partial");
  EXPECT_EQ(builtin_migrations()[51].name, "0061_action_origin_partial");
  EXPECT_EQ(builtin_migrations()[52].name, "0062_effective_label_lookups");
  EXPECT_EQ(builtin_migrations()[53].name, "0063_fetch_pending");
  EXPECT_EQ(builtin_migrations()[54].name, "0064_shared_sender_index");
  EXPECT_EQ(builtin_migrations()[55].name, "0065_thread_view_index");
  EXPECT_EQ(builtin_migrations()[56].name, "0066_job_queue_indexes");
  EXPECT_EQ(builtin_migrations()[57].name, "0067_job_due_index");
  EXPECT_EQ(builtin_migrations()[58].name, "0068_full_text_page_size");
  EXPECT_EQ(builtin_migrations()[59].name, "0069_one_sender_index");
  EXPECT_EQ(latest_version(builtin_migrations()), 69u);
  EXPECT_TRUE(declarative_schema().starts_with("-- >>> 00_core.sql\n"));
}

TEST(BuiltinSchema, AVersion12FileGainsTheListCountAndNameIndexesOnce) {
  const std::vector<std::string> added = {"ci_recent",          "ci_account_recent",
                                          "message_from_named", "message_conv_outgoing",
                                          "ci_counts",          "message_live_conversation"};
  // A later migration folds the count index into the section index; a file made now has none.
  const std::set<std::string> retired = {"ci_counts"};
  // A file from before every one of them, and one made fresh after the two list indexes
  // joined the schema at the same version.
  const std::vector<std::vector<std::string>> missing = {
      added, std::vector<std::string>(added.begin() + 2, added.end())};
  for (const auto& dropped : missing) {
    orvel::testing::TempDir dir;
    const auto path = dir.path() / "orvel.db";
    ASSERT_THAT(Db::open(testing::test_options(path)), IsOk());
    {
      auto conn = raw_writer(path);
      for (const auto& index : dropped) {
        if (retired.contains(index)) continue;
        ASSERT_THAT(conn.exec("DROP INDEX " + index), IsOk());
      }
      // Columns added by later migrations are not there yet either.
      ASSERT_THAT(conn.exec("ALTER TABLE draft DROP COLUMN mirror_slack"), IsOk());
      ASSERT_THAT(conn.exec("PRAGMA user_version = 12"), IsOk());
    }
    ASSERT_THAT(Db::open(testing::test_options(path)), IsOk()) << dropped.size();
    auto conn = raw_writer(path);
    EXPECT_EQ(count(conn, "PRAGMA user_version"), latest_version(builtin_migrations()));
    for (const auto& index : added) {
      EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" +
                                index + "'"),
                retired.contains(index) ? 0 : 1)
          << index;
    }
  }
}

// The first column of each row `sql` gives.
std::vector<std::string> texts(const Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value());
  while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

// Every column of every table, "table.column" in schema order.
std::vector<std::string> columns_of(const Connection& conn) {
  return texts(conn,
               "SELECT m.name || '.' || c.name FROM sqlite_master m, pragma_table_info(m.name) c "
               "WHERE m.type = 'table' ORDER BY m.name, c.cid");
}

// A file from before the per-state message tallies gets them with its live messages counted
// once, and from then on kept in step.
TEST(BuiltinSchema, AFileFromBeforeTheMessageTalliesGetsThemCounted) {
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "orvel.db";
  ASSERT_THAT(Db::open(testing::test_options(path)), IsOk());
  const std::string tallies =
      "SELECT group_concat(account_id || ':' || body_state || '=' || n, ' ') FROM (SELECT * FROM "
      "message_count WHERE n <> 0 ORDER BY account_id, body_state)";
  const std::string message =
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES ";
  {
    auto conn = raw_writer(path);
    ASSERT_THAT(conn.exec("INSERT INTO context_group(id, name) VALUES (1, 'me'); INSERT INTO "
                          "account(id, channel_kind, provider, address, color_hue, ord, status, "
                          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, "
                          "'email', 'gmail', 'me@example.com', 0, 0, 'ok', '', 1, 1, 0); INSERT "
                          "INTO conversation(id, account_id, remote_id) VALUES (1, 1, 't1')"),
                IsOk());
    ASSERT_THAT(conn.exec("DROP TRIGGER message_count_insert; DROP TRIGGER message_count_delete; "
                          "DROP TRIGGER message_count_update; DROP TABLE message_count"),
                IsOk());
    ASSERT_THAT(
        conn.exec(message + "(1, 1, 1, 'm1', 1, 1, 0, 'metadata', NULL), (2, 1, 1, 'm2', 2, 2, 0, "
                            "'raw', NULL), (3, 1, 1, 'm3', 3, 3, 0, 'raw', 9)"),
        IsOk());
    ASSERT_THAT(conn.exec("PRAGMA user_version = 53"), IsOk());
  }
  ASSERT_THAT(Db::open(testing::test_options(path)), IsOk());
  auto conn = raw_writer(path);
  EXPECT_EQ(count(conn, "PRAGMA user_version"), latest_version(builtin_migrations()));
  EXPECT_EQ(texts(conn, tallies), std::vector<std::string>{"1:metadata=1 1:raw=1"});
  ASSERT_THAT(conn.exec(message + "(4, 1, 1, 'm4', 4, 4, 0, 'stub', NULL)"), IsOk());
  EXPECT_EQ(texts(conn, tallies), std::vector<std::string>{"1:metadata=1 1:raw=1 1:stub=1"});
}

// Sender names stored before they were trimmed of all white space are trimmed once (a name
// of nothing but white space goes), their senders' character pairs hold only the trimmed
// names, and the names of mail stored from then on are trimmed the same way.
TEST(BuiltinSchema, AFileWithUntrimmedSenderNamesGetsThemTrimmed) {
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "orvel.db";
  ASSERT_THAT(Db::open(testing::test_options(path)), IsOk());
  const std::string names =
      "SELECT group_concat(participant_id || '=' || name, '|') FROM (SELECT * FROM sender_name "
      "ORDER BY participant_id, name)";
  const std::string pairs =
      "SELECT group_concat(bigram, '|') FROM (SELECT bigram FROM sender_name_bigram WHERE "
      "participant_id = 1 ORDER BY bigram)";
  {
    auto conn = raw_writer(path);
    ASSERT_THAT(conn.exec("INSERT INTO context_group(id, name) VALUES (1, 'me'); INSERT INTO "
                          "account(id, channel_kind, provider, address, color_hue, ord, status, "
                          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, "
                          "'email', 'gmail', 'me@example.com', 0, 0, 'ok', '', 1, 1, 0); INSERT "
                          "INTO conversation(id, account_id, remote_id) VALUES (1, 1, 't1'); "
                          "INSERT INTO participant(id, kind, value_norm) VALUES (1, 'email', "
                          "'ann@example.com'), (2, 'email', 'bob@example.com'), (3, 'email', "
                          "'cy@example.com')"),
                IsOk());
    // As the engine's trim() left them: only ASCII spaces taken off.
    ASSERT_THAT(conn.exec("INSERT INTO sender_name(participant_id, name) VALUES (1, '\u00a0Ann "
                          "Li\u3000'), (1, 'Ann Li'), (2, '\u2003'), (2, 'Bob')"),
                IsOk());
    ASSERT_THAT(conn.exec("PRAGMA user_version = 55"), IsOk());
  }
  ASSERT_THAT(Db::open(testing::test_options(path)), IsOk());
  auto conn = raw_writer(path);
  EXPECT_EQ(count(conn, "PRAGMA user_version"), latest_version(builtin_migrations()));
  EXPECT_EQ(texts(conn, names), std::vector<std::string>{"1=Ann Li|2=Bob"});
  EXPECT_EQ(texts(conn, pairs), std::vector<std::string>{" l|an|li|n |nn"});
  ASSERT_THAT(conn.exec("INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                        "internal_at, is_outgoing, body_state, from_participant, from_name) "
                        "VALUES (1, 1, 1, 'm1', 1, 1, 0, 'raw', 3, '\u2003Cy Doe\u00a0'), (2, "
                        "1, 1, 'm2', 2, 2, 0, 'raw', 2, '\u3000')"),
              IsOk());
  EXPECT_EQ(texts(conn, names), std::vector<std::string>{"1=Ann Li|2=Bob|3=Cy Doe"});
}

// A file made at the baseline and brought forward by every migration ("old.db"), and one
// made fresh from the declarative schema ("new.db"), in `dir`.
std::pair<Connection, Connection> migrated_and_fresh(const std::filesystem::path& dir) {
  auto migrated = raw_writer(dir / "old.db");
  for (const auto& step : builtin_migrations()) {
    EXPECT_TRUE(migrated.exec(step.sql).has_value()) << step.name;
  }
  auto fresh = raw_writer(dir / "new.db");
  EXPECT_TRUE(fresh.exec(declarative_schema()).has_value());
  return {std::move(migrated), std::move(fresh)};
}

TEST(BuiltinSchema, TheBaselineAndItsMigrationsMakeTheDeclarativeSchema) {
  orvel::testing::TempDir dir;
  auto [migrated, fresh] = migrated_and_fresh(dir.path());
  const auto columns = columns_of(fresh);
  EXPECT_EQ(columns_of(migrated), columns);
  EXPECT_NE(std::find(columns.begin(), columns.end(), "calendar_ai_event.details_at"),
            columns.end());
}

// Every index of the file with its table, uniqueness, condition and keys in order: a
// migration that drops, adds or reshapes an index must leave an older file with the very
// indexes a fresh one gets, or the two plan their statements apart.
std::vector<std::string> index_shapes(const Connection& conn) {
  std::vector<std::string> out;
  auto st = conn.prepare(
      "SELECT m.name || ' ON ' || m.tbl_name || ' unique=' || l.\"unique\" || ' keys=' || "
      "(SELECT group_concat(COALESCE(x.name, '<expr>') || ':' || x.\"desc\", ',') FROM "
      "(SELECT name, \"desc\" FROM pragma_index_xinfo(m.name) WHERE key = 1 ORDER BY seqno) x), "
      "CASE WHEN l.partial = 1 THEN substr(m.sql, instr(upper(m.sql), 'WHERE')) ELSE '' END "
      "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
      "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name");
  EXPECT_TRUE(st.has_value());
  while (st && st->step().value_or(false)) {
    // The condition as written, white space folded: scripts wrap it where they like.
    std::string shape = st->column_text(0) + " " + std::string(st->column_text(1));
    std::string folded;
    for (const char c : shape) {
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (space && (folded.empty() || folded.back() == ' ')) continue;
      folded += space ? ' ' : c;
    }
    out.push_back(folded);
  }
  return out;
}

TEST(BuiltinSchema, TheBaselineAndItsMigrationsMakeTheDeclarativeIndexes) {
  orvel::testing::TempDir dir;
  auto [migrated, fresh] = migrated_and_fresh(dir.path());
  const auto expected = index_shapes(fresh);
  EXPECT_EQ(index_shapes(migrated), expected);
  // The state query's index over live messages carries the order of the sync's work alone.
  EXPECT_EQ(
      std::count_if(expected.begin(), expected.end(),
                    [](const std::string& s) { return s.starts_with("message_state_time "); }),
      0);
  EXPECT_EQ(
      std::count_if(expected.begin(), expected.end(),
                    [](const std::string& s) { return s.starts_with("message_live_state_time "); }),
      1);
}

// Every table, view, index and trigger as "type name table", and each index's key columns
// and whether it is unique or partial, by name: what a file's schema holds beyond its columns.
std::vector<std::string> objects_of(const Connection& conn) {
  auto out = texts(conn,
                   "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
                   "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  auto keys = texts(conn,
                    "SELECT m.name || ' ' || l.\"unique\" || ' ' || l.partial || ' ' || "
                    "(SELECT group_concat(coalesce(x.name, '<expr>') || ' ' || x.desc, ',') FROM "
                    "pragma_index_xinfo(m.name) x WHERE x.key = 1) FROM sqlite_master m "
                    "JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
                    "WHERE m.type = 'index' ORDER BY m.name");
  out.insert(out.end(), keys.begin(), keys.end());
  return out;
}

// A file made at the baseline and brought forward by every migration holds the same tables,
// views, indexes and triggers as a new one, wherever in the schema scripts each is written.
TEST(BuiltinSchema, TheBaselineAndItsMigrationsMakeTheSameObjectsAsAFreshFile) {
  orvel::testing::TempDir dir;
  auto [migrated, fresh] = migrated_and_fresh(dir.path());
  const auto objects = objects_of(fresh);
  EXPECT_EQ(objects_of(migrated), objects);
  for (const char* wanted : {"table message message", "index message_live_state_time message",
                             "table account account", "table message_label message_label"}) {
    EXPECT_NE(std::find(objects.begin(), objects.end(), wanted), objects.end()) << wanted;
  }
}

// The full-text index writes blocks that fit an encrypted page: a block of the engine's
// default size spills onto a second page, which every write and read of it then pays for.
// A file brought forward sizes them as a new one does.
TEST(BuiltinSchema, FullTextBlocksFitTheEncryptedPage) {
  orvel::testing::TempDir dir;
  auto [migrated, fresh] = migrated_and_fresh(dir.path());
  for (Connection* conn : {&migrated, &fresh}) {
    // Letters of a long vocabulary, so that the index's segment runs over many blocks.
    std::uint64_t state = 7;
    auto word = [&state] {
      std::string w;
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      for (auto n = 3 + (state >> 60); n > 0; --n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        w += static_cast<char>('a' + (state >> 59) % 26);
      }
      return w;
    };
    auto st = conn->prepare(
        "INSERT INTO message_fts(rowid, subject, people, body, stems, attachments) "
        "VALUES(?1, '', '', ?2, '', '')");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(conn->exec("BEGIN"));
    for (std::int64_t id = 1; id <= 400; ++id) {
      std::string body;
      for (int k = 0; k < 300; ++k) body += word() + ' ';
      ASSERT_TRUE(st->bind(1, id) && st->bind(2, body) && st->run());
      st->reset();
    }
    ASSERT_TRUE(conn->exec("COMMIT"));
    EXPECT_GT(count(*conn,
                    "SELECT count(*) FROM dbstat WHERE name = 'message_fts_data' AND "
                    "pagetype = 'leaf'"),
              100);
    EXPECT_EQ(count(*conn,
                    "SELECT count(*) FROM dbstat WHERE name = 'message_fts_data' AND "
                    "pagetype = 'overflow'"),
              0);
  }
}

// The indexes of `table` as "name unique partial", by name.
std::vector<std::string> indexes_of(const Connection& conn, const std::string& table) {
  return texts(conn, "SELECT name || ' ' || \"unique\" || ' ' || partial FROM pragma_index_list('" +
                         table + "') ORDER BY name");
}

// The query plan of `sql`, its details joined.
std::string plan_of(const Connection& conn, const std::string& sql) {
  std::string details;
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st.has_value()) << sql;
  while (st && st->step().value_or(false)) details += std::string(st->column_text(3)) + ";";
  return details;
}

// An older file reads a message's effective labels as a fresh one does: through the
// view's two halves by keys, not through a temporary table or the dropped state index.
TEST(BuiltinSchema, AMigratedFileReadsEffectiveLabelsAsAFreshOne) {
  orvel::testing::TempDir dir;
  auto [migrated, fresh] = migrated_and_fresh(dir.path());
  const std::string read = "SELECT label_id FROM v_message_labels_effective WHERE message_id = 1";
  const std::string plan = plan_of(fresh, read);
  EXPECT_EQ(plan_of(migrated, read), plan);
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("CO-ROUTINE"), std::string::npos) << plan;
}

// The reads of a sender's mail and of the thread index that run with every stored message,
// count or list page, as their statements stand: each searches the index that carries it,
// with no sort of all its rows and no walk of a whole account, in a fresh file as in one
// brought forward by the migrations.
TEST(BuiltinSchema, HotReadsSearchTheIndexThatCarriesThem) {
  struct Case {
    const char* name;
    const char* sql;
    const char* index;  // a step of the plan that must be there
  };
  const Case cases[] = {
      {"senders' conversations for the projection",
       "SELECT DISTINCT conversation_id FROM message WHERE from_participant = ?1",
       "COVERING INDEX message_from (from_participant=?)"},
      {"a sender's newest live message",
       "SELECT auth_json FROM v_message WHERE from_participant=?1 AND deleted_at IS NULL AND 1 "
       "ORDER BY sent_at DESC, id DESC LIMIT 1",
       "INDEX message_from (from_participant=?)"},
      {"a sender's recent subjects in one account",
       "SELECT COALESCE(subject, '') FROM v_message WHERE from_participant=?1 AND deleted_at IS "
       "NULL AND account_id IN (1) ORDER BY sent_at DESC, id DESC LIMIT 100",
       "INDEX message_from (from_participant=?)"},
      {"a sender rule's newest conversations",
       "SELECT m.conversation_id FROM v_participant p CROSS JOIN v_message m ON "
       "m.from_participant = p.id WHERE (p.kind = 'email' AND p.value_norm = ?1) AND "
       "m.is_outgoing = 0 AND m.deleted_at IS NULL AND 1 AND m.conversation_id IS NOT NULL "
       "ORDER BY m.sent_at DESC, m.conversation_id DESC",
       "COVERING INDEX message_from (from_participant=?)"},
      {"a sender rule's counts in one account",
       "SELECT count(*), count(DISTINCT m.conversation_id) FROM v_message m WHERE "
       "m.from_participant IN (SELECT p.id FROM v_participant p WHERE p.kind = 'email' AND "
       "p.value_norm = ?1) AND m.is_outgoing = 0 AND m.deleted_at IS NULL AND 1 AND "
       "+m.account_id IN (1)",
       "COVERING INDEX message_from (from_participant=?)"},
      {"the gated senders' mail per account",
       "SELECT m.account_id, COUNT(*), SUM(CASE WHEN EXISTS (SELECT 1 FROM v_conv_index cu WHERE "
       "cu.conversation_id = m.conversation_id AND cu.unread = 1) THEN 1 ELSE 0 END) FROM "
       "v_message m WHERE m.deleted_at IS NULL AND +m.account_id IN (1) AND m.from_participant IN "
       "(SELECT ci.from_participant FROM v_conv_index ci WHERE ci.placement = 'gated' AND "
       "ci.from_participant IS NOT NULL AND ci.account_id IN (1)) GROUP BY m.account_id ORDER BY "
       "m.account_id",
       "COVERING INDEX message_from (from_participant=?)"},
      {"a sender's first moment and count in one account",
       "SELECT MIN(f), SUM(n) FROM (SELECT MIN(sent_at) AS f, COUNT(*) AS n FROM v_message WHERE "
       "from_participant=?1 AND deleted_at IS NULL AND account_id IN (1) UNION ALL SELECT "
       "MIN(sent_at), COUNT(*) FROM received_archive WHERE participant_id=?1 AND account_id IN "
       "(1))",
       "COVERING INDEX message_from (from_participant=?)"},
      {"a from: search's messages of the people found",
       "SELECT sn_m.id, sn_m.conversation_id FROM v_message sn_m WHERE sn_m.from_participant IN "
       "(SELECT value FROM json_each(?))",
       "COVERING INDEX message_from (from_participant=?)"},
      {"a sender's replied mail for the classify preparation",
       "SELECT (SELECT MIN(o.sent_at) FROM v_message o WHERE o.conversation_id=m.conversation_id "
       "AND o.is_outgoing=1 AND o.sent_at>m.sent_at) - m.sent_at FROM v_message m WHERE "
       "m.from_participant=?1 AND m.account_id=?2 AND m.is_outgoing=0 ORDER BY m.sent_at DESC "
       "LIMIT 20",
       "COVERING INDEX message_from (from_participant=?)"},
      {"the clusters of a section",
       "SELECT COUNT(DISTINCT ci.cluster_id) FROM conv_index ci WHERE (ci.in_inbox = 1 AND "
       "ci.placement IN ('primary')) AND 1",
       "COVERING INDEX ci_view (placement=? AND in_inbox=?)"},
      {"a view's shares per account",
       "SELECT ci.account_id, COUNT(*), COALESCE(SUM(ci.unread), 0) FROM v_conv_index ci WHERE "
       "(ci.in_inbox = 1 AND ci.placement IN ('primary') AND ci.starred = 1) AND 1 GROUP BY "
       "+ci.account_id ORDER BY +ci.account_id",
       "COVERING INDEX ci_view (placement=? AND in_inbox=?)"},
      {"an inbox page",
       "SELECT ci.conversation_id, ci.last_message_at FROM conv_index ci WHERE (ci.in_inbox = 1 "
       "AND NOT (ci.placement IN ('aside', 'gated', 'blocked', 'snoozed', 'ai_spam', 'spam', "
       "'trash'))) AND 1 ORDER BY ci.last_message_at DESC, ci.conversation_id DESC LIMIT 51",
       "INDEX ci_recent"},
  };
  orvel::testing::TempDir dir;
  (void)migrated_and_fresh(dir.path());
  // Opened again, so that each connection's views read the tables now there.
  auto migrated = raw_writer(dir.path() / "old.db");
  auto fresh = raw_writer(dir.path() / "new.db");
  for (const auto& c : cases) {
    const std::string plan = plan_of(fresh, c.sql);
    EXPECT_EQ(plan_of(migrated, c.sql), plan) << c.name;
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.name << ": " << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << c.name << ": " << plan;
    // A step is followed by ';': "SCAN m;" reads every row of the table.
    for (const char* wide : {"SCAN message;", "SCAN m;", "SCAN conv_index;", "SCAN ci;",
                             "message_live_received", "ci_account_recent"}) {
      EXPECT_EQ(plan.find(wide), std::string::npos) << c.name << ": " << plan;
    }
  }
}

// The action table is rebuilt so that only keyed actions enter the key's index (and label
// effects leave the numeric-key index): a file from before keeps every action (rowid, key,
// undo link) and every effect, its references hold, and the key stays unique where it is set.
TEST(BuiltinSchema, TheActionTableRebuildKeepsItsRowsAndItsKeyUnique) {
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "orvel.db";
  {
    auto conn = raw_writer(path);
    for (const auto& step : builtin_migrations()) {
      if (step.name >= std::string("0051")) break;
      ASSERT_TRUE(conn.exec(step.sql).has_value()) << step.name;
    }
    auto hash = conn.prepare("INSERT INTO meta VALUES ('schema_hash', ?1), ('rev', '0')");
    ASSERT_TRUE(hash && hash->bind(1, kLineageHash) && hash->run());
    const std::string insert =
        "INSERT INTO action(rowid, id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, undo_of, idempotency_key, device_id, created_at) "
        "VALUES ";
    ASSERT_TRUE(conn.exec(
        insert +
        "(7, 'a1', 1, 'archive', 'user', 'ui', '[1]', '{}', '{}', 'reversible', 'undone', NULL, "
        "'k1', 'd', 10), "
        "(3, 'a2', 2, 'archive', 'rule', 'r', '[1]', '{}', '{}', 'reversible', 'applied', NULL, "
        "NULL, 'd', 11), "
        "(9, 'a3', 3, 'undo', 'user', 'ui', '[1]', '{}', '{}', 'none', 'applied', 'a1', NULL, 'd', "
        "12);"
        "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
        "VALUES ('a1', 0, 'message_label', '1:1', 'present', 1), "
        "('a2', 0, 'message_label', '2:1', 'present', 1), "
        "('a3', 0, 'message_label', '1:1', 'present', 2);"
        "PRAGMA user_version = 50;"));
  }
  ASSERT_THAT(Db::open(testing::test_options(path)), IsOk());

  auto conn = raw_writer(path);
  EXPECT_GE(count(conn, "PRAGMA user_version"), 51);
  auto rows = conn.query_text(
      "SELECT group_concat(r || ':' || id || ':' || coalesce(idempotency_key, '-') || ':' || "
      "coalesce(undo_of, '-'), ' ') FROM (SELECT rowid AS r, * FROM action ORDER BY seq)");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->value_or(""), "7:a1:k1:- 3:a2:-:- 9:a3:-:a1");
  EXPECT_EQ(count(conn, "SELECT count(*) FROM action_effect"), 3);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);

  // The migrated tables have the indexes of a fresh file: the key's is unique and partial,
  // the numeric-key index leaves label effects out.
  {
    auto fresh = Db::open(testing::test_options(dir.path() / "fresh.db"));
    ASSERT_THAT(fresh, IsOk());
  }
  auto fresh = raw_writer(dir.path() / "fresh.db");
  const auto indexes = indexes_of(conn, "action");
  EXPECT_EQ(indexes, indexes_of(fresh, "action"));
  EXPECT_EQ(indexes_of(conn, "action_effect"), indexes_of(fresh, "action_effect"));
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "action_idempotency_key 1 1"), indexes.end());
  EXPECT_EQ(count(conn,
                  "SELECT count(*) FROM sqlite_master WHERE name = 'action_effect_numeric_key' "
                  "AND sql LIKE '%WHERE entity <> ''message_label''%'"),
            1);

  // Replay by key still searches its index, and a next-id reader that names the excluded
  // entity the numeric one.
  EXPECT_NE(plan_of(conn, "SELECT id FROM action WHERE idempotency_key = ?1")
                .find("USING INDEX action_idempotency_key"),
            std::string::npos);
  EXPECT_NE(plan_of(conn,
                    "SELECT MAX(CAST(entity_key AS INTEGER)) FROM action_effect WHERE "
                    "entity = ?1 AND entity <> 'message_label'")
                .find("COVERING INDEX action_effect_numeric_key"),
            std::string::npos);

  // A key is taken once; actions without one are any number.
  const std::string more =
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, idempotency_key, device_id, created_at) VALUES ";
  EXPECT_FALSE(conn.exec(more + "('a4', 4, 'archive', 'user', 'ui', '[1]', '{}', '{}', 'none', "
                                "'applied', 'k1', 'd', 13)")
                   .has_value());
  EXPECT_TRUE(conn.exec(more +
                        "('a5', 5, 'archive', 'user', 'ui', '[1]', '{}', '{}', 'none', 'applied', "
                        "NULL, 'd', 14), ('a6', 6, 'archive', 'user', 'ui', '[1]', '{}', '{}', "
                        "'none', 'applied', NULL, 'd', 15)")
                  .has_value());
  // The effects still belong to the rebuilt table: removing an action takes its effects, and
  // an action that an undo names cannot go.
  EXPECT_TRUE(conn.exec("DELETE FROM action WHERE id = 'a2'").has_value());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM action_effect WHERE action_id = 'a2'"), 0);
  EXPECT_FALSE(conn.exec("DELETE FROM action WHERE id = 'a1'").has_value());
}

TEST(JoinScripts, SortsByFileNameWithMarkers) {
  std::vector<std::pair<std::string, std::string>> scripts = {{"20_b.sql", "B;"},
                                                              {"00_a.sql", "A;\n"}};
  EXPECT_EQ(join_scripts(scripts), "-- >>> 00_a.sql\nA;\n-- >>> 20_b.sql\nB;\n");
}

// A file of another lineage may keep its meta values untyped: a missing or numeric hash is
// still foreign. The highest version the engine stores is ahead of any chain.
TEST(SchemaStatus, AStoredHashOfAnotherTypeIsForeignAndTheTopVersionIsAhead) {
  {
    orvel::testing::TempDir dir;
    auto conn = raw_writer(dir.path() / "orvel.db");
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE meta(key TEXT, value); INSERT INTO meta VALUES('schema_hash', NULL);"));
    EXPECT_THAT(status_with(conn, chain()), IsOkAndHolds(SchemaStatus(Foreign{""})));
    ASSERT_TRUE(conn.exec("UPDATE meta SET value = 12"));
    EXPECT_THAT(status_with(conn, chain()), IsOkAndHolds(SchemaStatus(Foreign{"12"})));
  }
  {
    orvel::testing::TempDir dir;
    auto path = dir.path() / "orvel.db";
    make_db(path, 2147483647);
    auto conn = raw_writer(path);
    EXPECT_THAT(status_with(conn, chain()), IsOkAndHolds(SchemaStatus(Ahead{2147483647u, 12})));
    const auto all = chain();
    EXPECT_THAT(status_with(conn, std::vector<Migration>(all.begin(), all.begin() + 1)),
                IsOkAndHolds(SchemaStatus(Ahead{2147483647u, 10})));
  }
}

}  // namespace
}  // namespace orvel::store
