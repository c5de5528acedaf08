// Connection setup: the key check, the roles' pragmas and orvel_fold.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "../fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;

using testing::raw_writer;
using testing::test_key;

// Opens real files in temporary folders through open_connection or the raw_writer helper and asks
// SQLite itself what came of it. The opening tests tell apart three kinds of failure: a key that
// does not fit, a journal mode that is refused, and an error from the engine. The fold tests call
// the SQL functions a connection carries, first on single values and then inside an index and a
// LIKE search.
TEST(OpenConnection, WrongKeyIsReportedAndLeavesTheFileUnchanged) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  {
    auto conn = raw_writer(path);
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x INTEGER) STRICT; INSERT INTO t VALUES (1);"));
    // Moves the log into the main file, so the bytes compared later hold the table and its row,
    // and later opens find no log frames to copy over.
    ASSERT_TRUE(conn.query_text("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::string before = testing::file_bytes(path);
  for (auto role : {ConnectionRole::kWriter, ConnectionRole::kReader}) {
    auto conn = open_connection(path, test_key(0x55), role);
    ASSERT_THAT(conn, ErrorIs(testing::HasKind(StoreErrorKind::kWrongKey)));
  }
  EXPECT_EQ(testing::file_bytes(path), before);
  auto again = open_connection(path, test_key(), ConnectionRole::kReader);
  ASSERT_THAT(again, IsOk());
  // count returns the number in the first column, not a number of rows: here the stored x.
  EXPECT_EQ(testing::count(*again, "SELECT x FROM t"), 1);
}

TEST(OpenConnection, PlainFileIsWrongKey) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "plain.db";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // open. Decrypting a file that was never encrypted fails just as a wrong key does, hence the
  // same error kind.
  std::ofstream(path) << "this is not a database at all, just some text that is long enough";
  auto conn = open_connection(path, test_key(), ConnectionRole::kWriter);
  ASSERT_THAT(conn, ErrorIs(testing::HasKind(StoreErrorKind::kWrongKey)));
}

TEST(OpenConnection, RolesGetTheirPragmas) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  auto writer = raw_writer(path);
  // The table has to exist for the reader's INSERT below, or that would fail for want of a table
  // and prove nothing about query_only.
  ASSERT_TRUE(writer.exec("CREATE TABLE t(x INTEGER) STRICT"));
  auto reader = open_connection(path, test_key(), ConnectionRole::kReader);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(writer.query_text("PRAGMA journal_mode")->value_or(""), "wal");
  EXPECT_EQ(testing::count(writer, "PRAGMA synchronous"), 2);  // FULL
  // These settings live in the connection and not in the file, so one role's setup does nothing
  // for the other and both are asked.
  for (const Connection* conn : {&writer, &*reader}) {
    EXPECT_EQ(testing::count(*conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(testing::count(*conn, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(testing::count(*conn, "PRAGMA temp_store"), 2);  // MEMORY
  }
  EXPECT_EQ(testing::count(*reader, "PRAGMA query_only"), 1);
  // Negative: KiB. Large enough for the vectors of a 10,000-message context group.
  EXPECT_LE(testing::count(*reader, "PRAGMA cache_size"), -32 * 1024);
  auto refused = reader->exec("INSERT INTO t VALUES (1)");
  ASSERT_THAT(refused, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
}

// A deleted row's bytes do not stay readable in the free space of the page that held it,
// whether the delete dropped one row of a page or emptied a page that stays in the tree.
TEST(OpenConnection, DeletedRowsLeaveNoBytesInTheirPages) {
  struct Case {
    const char* what;
    int rows_before;  // short rows sharing the page with the deleted one
  };
  // With five other rows the deleted one leaves a gap inside a page still in use; with none, the
  // page is emptied but stays as the table's root.
  const Case cases[] = {{"one row of a shared page", 5}, {"the only row of the table", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvel::testing::TempDir dir;
    auto writer = raw_writer(dir.path() / "orvel.db");
    ASSERT_TRUE(writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT) STRICT"));
    for (int i = 0; i < c.rows_before; ++i) {
      ASSERT_TRUE(writer.exec("INSERT INTO t(v) VALUES ('kept " + std::to_string(i) + "')"));
    }
    ASSERT_TRUE(writer.exec("INSERT INTO t(v) VALUES ('the-deleted-words-marker')"));
    ASSERT_TRUE(writer.exec("DELETE FROM t WHERE v = 'the-deleted-words-marker'"));
    // sqlite_dbpage shows pages after decryption. A search of the file's own bytes would find
    // nothing even if the text were still there. The marker is cast because instr compares bytes
    // only when both sides are blobs.
    EXPECT_EQ(testing::count(writer,
                             "SELECT count(*) FROM sqlite_dbpage WHERE instr(data, "
                             "CAST('the-deleted-words-marker' AS BLOB)) > 0"),
              0);
    EXPECT_EQ(testing::count(writer, "SELECT count(*) FROM t"), c.rows_before);
  }
}

TEST(OpenConnection, WriterRefusesAFileThatCannotUseTheWriteAheadLog) {
  auto conn = open_connection(":memory:", test_key(), ConnectionRole::kWriter);
  ASSERT_THAT(conn, ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
  EXPECT_EQ(conn.error().display(), "invalid argument: journal_mode=WAL refused");
}

TEST(OpenConnection, PathWithNulByteIsAnEngineError) {
  // The explicit length of 11 keeps the part after the NUL; built from the literal alone, the
  // string would end at "/tmp/a".
  auto conn = open_connection(std::filesystem::path(std::string("/tmp/a\0b.db", 11)), test_key(),
                              ConnectionRole::kWriter);
  ASSERT_THAT(conn, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
}

// A file the engine cannot open is the engine's error, for either role, also where the
// writer first tries to make the file owner-only itself.
TEST(OpenConnection, AFileTheEngineCannotOpenIsAnEngineError) {
  orvel::testing::TempDir dir;
  {
    std::ofstream plain(dir.path() / "plain");
    plain << "not a folder";
  }
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  const Case cases[] = {
      {"missing folder", dir.path() / "missing" / "orvel.db"},
      {"a file where the folder should be", dir.path() / "plain" / "orvel.db"},
  };
  for (const auto& c : cases) {
    for (auto role : {ConnectionRole::kWriter, ConnectionRole::kReader}) {
      auto conn = open_connection(c.path, test_key(), role);
      EXPECT_THAT(conn, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)))
          << c.name << (role == ConnectionRole::kWriter ? " (writer)" : " (reader)");
    }
    // A failed open must leave no file behind. Below a plain file, exists answers false and does
    // not throw.
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
  }
}

TEST(OrvelFold, LowerCasesFullUnicode) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "fold.db");
  struct Case {
    const char* input;
    const char* folded;
  };
  // Lower-casing here depends on context and can change the length: the last Σ of ΟΔΟΣ becomes ς,
  // and İ grows from two bytes to three. ß stays as it is, so "STRASSE" and "straße" do not fold
  // to the same text.
  const Case cases[] = {
      {"ÄBC", "äbc"},
      {"already lower", "already lower"},
      {"ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ", "οδος και σοφια"},     // word-final sigma
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ -> i + combining dot
      {"STRASSE straße", "strasse straße"},
      {"ÉCOLE Ⅻ", "école ⅻ"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto st = conn.prepare("SELECT orvel_fold(?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, c.input));
    // value_or(false) makes an error and a missing row fail alike.
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), c.folded) << c.input;
  }
  // NULL passes through as NULL and is not refused like the other non-text values.
  auto null = conn.prepare("SELECT orvel_fold(NULL) IS NULL");
  ASSERT_TRUE(null && null->step().value_or(false));
  EXPECT_EQ(null->column_int64(0), 1);
}

TEST(OrvelFold, RefusesNonText) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "fold.db");
  // The CAST case is typed as text but is not valid UTF-8: c3 opens a two-byte sequence and 28
  // cannot continue it.
  for (const char* sql : {"SELECT orvel_fold(42)", "SELECT orvel_fold(1.5)",
                          "SELECT orvel_fold(x'00ff')", "SELECT orvel_fold(CAST(x'c328' AS TEXT))",
                          "SELECT orvel_trim(42)", "SELECT orvel_trim(x'20')"}) {
    auto r = conn.query_text(sql);
    ASSERT_THAT(r, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite))) << sql;
  }
}

TEST(OrvelFold, MatchesCaseInsensitivelyInATable) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "fold.db");
  // SQLite accepts an index on a function only if it is registered as deterministic, and building
  // the index runs orvel_fold over the rows already inserted.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE label(id INTEGER PRIMARY KEY, name TEXT NOT NULL) STRICT;"
                "INSERT INTO label(name) VALUES ('Rechnungen'), ('ÜBERWEISUNG'), ('Überweisung "
                "2024'), ('Σχολείο'),"
                " ('100% done'), ('other');"
                "CREATE INDEX label_folded ON label(orvel_fold(name));"));
  struct Case {
    const char* pattern;
    std::int64_t matches;
  };
  // After C++ unescaping, "100\\%%" reads 100\%%: a literal percent sign, then the wildcard, which
  // finds only '100% done'.
  const Case cases[] = {
      {"überweisung%", 2}, {"σχολείο", 1}, {"%rechnung%", 1}, {"100\\%%", 1}, {"%\\%%", 1}};
  for (const auto& c : cases) {
    // LIKE by itself ignores case for ASCII letters only, so both sides are folded. Folding must
    // leave %, _ and the backslash alone for the pattern to keep its meaning.
    auto st = conn.prepare(
        "SELECT count(*) FROM label WHERE orvel_fold(name) LIKE orvel_fold(?1) ESCAPE '\\'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, c.pattern));
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_int64(0), c.matches) << c.pattern;
  }
  EXPECT_EQ(testing::count(
                conn, "SELECT count(*) FROM label WHERE orvel_fold(name) = orvel_fold('OTHER')"),
            1);
}

}  // namespace
}  // namespace orvel::store
