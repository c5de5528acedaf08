// Store errors: their display texts and the fixed conversion to the operation error.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "orvel/store/api_error.h"
#include "orvel/store/error.h"

namespace orvel::store {
namespace {

using orvel::contract::error::ErrorCode;

// Builds an error as the engine itself reports it, with the primary and extended codes chosen by
// the caller. The message is the same each time, so any difference between the converted results
// of these errors comes from the codes.
SqliteError engine(int primary, int extended) {
  return SqliteError{
      .engine = true, .primary = primary, .extended = extended, .message = "engine says no"};
}

// Pins the exact wording wherever a text is fixed by the error's kind and arguments. The two texts
// with a part left open, the lineage mismatch and the engine error, are checked by their ends
// after the table.
TEST(StoreError, DisplayTexts) {
  struct Case {
    StoreError error;
    std::string text;
  };
  // The order of the version arguments matters: the version found in the database comes first, the
  // app's limit second. So (14, 12) reads as v14 against an app at v12, and (3, 10) as v3 against
  // an oldest supported v10.
  const Case cases[] = {
      {StoreError::wrong_key(), "database key does not match (wrong key or not a orvel database)"},
      {StoreError::schema_too_new(14, 12),
       "database schema v14 is newer than this app (v12); update orvel"},
      {StoreError::schema_too_old(3, 10),
       "database schema v3 predates this app's oldest supported version (v10); install orvel 0.7.6 "
       "first"},
      {StoreError::cipher_provider(), "unexpected SQLCipher crypto provider"},
      {StoreError::reentrant(), "re-entrant db.write from the writer thread"},
      {StoreError::closed(), "database is closed"},
      {StoreError::blob_too_large(), "blob too large for one transaction"},
      {StoreError::not_found(), "not found"},
      {StoreError::invalid("journal_mode=WAL refused"),
       "invalid argument: journal_mode=WAL refused"},
      {StoreError::key_store("malformed key-active file"), "key store: malformed key-active file"},
      {StoreError::simulated_crash(), "simulated crash at rotation step"},
      {StoreError::migration(), "migration failed"},
      {StoreError::io("disk gone"), "io: disk gone"},
      {StoreError::json("bad"), "json: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // The command between the backticks is left open, so it can change without breaking this test.
  // The first lineage value, "abc", must not show up anywhere in the text.
  auto mismatch = StoreError::schema_mismatch("abc", "def").display();
  EXPECT_TRUE(mismatch.starts_with("schema lineage mismatch: run `")) << mismatch;
  EXPECT_TRUE(mismatch.ends_with("` (pre-freeze dev databases cannot be migrated)")) << mismatch;
  EXPECT_EQ(mismatch.find("abc"), std::string::npos);
  // Only the prefix is fixed for engine errors; what follows it is not pinned here.
  EXPECT_TRUE(
      StoreError::sqlite(engine(SQLITE_BUSY, SQLITE_BUSY)).display().starts_with("sqlite: "));
}

TEST(StoreError, ConversionToApiError) {
  struct Case {
    StoreError error;
    ErrorCode code;
    std::string message;
  };
  // Four kinds of error get a code other than kInternal: an oversized blob, an invalid argument, a
  // missing row and a constraint violation. Engine errors are told apart by their codes:
  // SQLITE_CONSTRAINT becomes a conflict, SQLITE_BUSY and SQLITE_LOCKED share "database busy", and
  // SQLITE_IOERR falls to the general "store error". Detail given to the store error stays behind:
  // "journal_mode=WAL refused" turns into "invalid store argument".
  const Case cases[] = {
      {StoreError::wrong_key(), ErrorCode::kInternal, "database key mismatch"},
      {StoreError::schema_mismatch("x", "y"), ErrorCode::kInternal, "schema mismatch"},
      {StoreError::schema_too_new(14, 12), ErrorCode::kInternal, "database is newer than the app"},
      {StoreError::schema_too_old(3, 10), ErrorCode::kInternal,
       "database is too old: install 0.7.6 first"},
      {StoreError::cipher_provider(), ErrorCode::kInternal, "store error"},
      {StoreError::reentrant(), ErrorCode::kInternal, "store error"},
      {StoreError::closed(), ErrorCode::kInternal, "database closed"},
      {StoreError::blob_too_large(), ErrorCode::kValidationFailed, "blob too large"},
      {StoreError::not_found(), ErrorCode::kNotFound, "not found"},
      {StoreError::invalid("journal_mode=WAL refused"), ErrorCode::kValidationFailed,
       "invalid store argument"},
      {StoreError::key_store("k"), ErrorCode::kInternal, "store error"},
      {StoreError::simulated_crash(), ErrorCode::kInternal, "store error"},
      {StoreError::migration(), ErrorCode::kInternal, "store error"},
      {StoreError::sqlite(engine(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE)),
       ErrorCode::kConflict, "store constraint violated"},
      {StoreError::sqlite(engine(SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT)), ErrorCode::kInternal,
       "database busy"},
      {StoreError::sqlite(engine(SQLITE_LOCKED, SQLITE_LOCKED)), ErrorCode::kInternal,
       "database busy"},
      {StoreError::sqlite(engine(SQLITE_IOERR, SQLITE_IOERR_READ)), ErrorCode::kInternal,
       "store error"},
      {StoreError::query("no row where one was required"), ErrorCode::kInternal, "store error"},
      {StoreError::io("x"), ErrorCode::kInternal, "store error"},
      {StoreError::json("x"), ErrorCode::kInternal, "store error"},
  };
  for (const auto& c : cases) {
    auto api = to_api_error(c.error);
    // The display text names the failing row, since many rows share one code and message.
    EXPECT_EQ(api.code, c.code) << c.error.display();
    EXPECT_EQ(api.message, c.message) << c.error.display();
    // Holds for every row, so even a busy or locked database is not offered to the caller as
    // retryable.
    EXPECT_FALSE(api.retryable);
    EXPECT_FALSE(api.details.has_value());
  }
}

}  // namespace
}  // namespace orvel::store
