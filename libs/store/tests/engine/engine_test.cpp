// The database engine as the store relies on it: a keyed SQLCipher file over OpenSSL,
// FTS5 with contentless delete, and vec0 tables with partition keys.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "orvel/store/vector_extension.h"
#include "orvel/testing/temp_dir.h"

namespace {

// Works on the sqlite3 C interface with no store connection in between. One keyed file is created,
// filled and queried through full-text and vector tables, then opened again without the key. Each
// half holds its handle in a guard that closes it on leaving the block, also when a fatal check
// returns early.
struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close_v2(handle); }
};

// Gives the first column of the first row. No row and NULL both come back as "". The text is
// copied before finalize, which ends the life of SQLite's pointer.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

// A fatal check in here ends only this helper; the calling test runs on.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "") << " in " << sql;
}

TEST(Engine, KeyedDatabaseWithFullTextAndVectors) {
  // Nothing loads vec0 into the handle later, so registration comes before the open.
  ASSERT_TRUE(orvel::store::register_vector_extension().has_value());
  orvel::testing::TempDir dir;
  auto path = (dir.path() / "engine.db").string();
  const char* key =
      "PRAGMA key = \"x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'\"";
  {
    Db db;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db.handle), SQLITE_OK);
    // The key must be set before anything reads a page. The x'...' form with 64 hex digits is
    // taken as the raw 32-byte key, without passphrase derivation.
    exec(db.handle, key);
    EXPECT_FALSE(query_text(db.handle, "PRAGMA cipher_version").empty());
    EXPECT_EQ(query_text(db.handle, "PRAGMA cipher_provider"), "openssl");
    exec(db.handle,
         "CREATE VIRTUAL TABLE body_fts USING fts5(text, content='', contentless_delete=1)");
    exec(db.handle,
         "INSERT INTO body_fts(rowid, text) VALUES (1, 'quarterly invoice attached'), (2, 'lunch "
         "on friday')");
    // A contentless table accepts DELETE only because of contentless_delete=1.
    exec(db.handle, "DELETE FROM body_fts WHERE rowid = 2");
    EXPECT_EQ(query_text(db.handle, "SELECT rowid FROM body_fts WHERE body_fts MATCH 'invoice'"),
              "1");
    EXPECT_EQ(query_text(db.handle, "SELECT count(*) FROM body_fts WHERE body_fts MATCH 'lunch'"),
              "0");
    exec(db.handle,
         "CREATE VIRTUAL TABLE msg_vec USING vec0(account_id INTEGER PARTITION KEY, embedding "
         "float[3])");
    exec(db.handle,
         "INSERT INTO msg_vec(rowid, account_id, embedding) VALUES "
         "(1, 1, '[1,0,0]'), (2, 1, '[0,1,0]'), (3, 2, '[0.9,0.1,0]')");
    // Row 3 is nearest (about 0.14 away, row 1 about 0.28) but belongs to account 2. Getting 1
    // shows that the partition narrows the search before k is applied.
    EXPECT_EQ(query_text(db.handle,
                         "SELECT rowid FROM msg_vec WHERE embedding MATCH '[0.8,0.2,0]' AND k = 1 "
                         "AND account_id = 1"),
              "1");
  }
  {
    // Without the key the file is unreadable: its pages are encrypted.
    Db db;
    // Opening succeeds even without the key, as SQLite reads no page until the first query.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db.handle), SQLITE_OK);
    char* err = nullptr;
    EXPECT_NE(sqlite3_exec(db.handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err),
              SQLITE_OK);
    sqlite3_free(err);
  }
}

}  // namespace
