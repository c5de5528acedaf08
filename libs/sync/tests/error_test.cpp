// Sync errors: the conversion of store errors and the operation error at the edge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/store/write_tx.h"
#include "orvel/sync/error.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync {
namespace {

using contract::error::ErrorCode;
using store::StoreError;

// Only a few kinds keep a text of their own, and not_found stays a kind of its own. All the others
// here share "store error", so the SQLite codes, the "busy" message and the schema names do not
// get past the conversion.
TEST(SyncErrorConversion, StoreErrorsKeepOnlyTheirKind) {
  struct Case {
    StoreError from;
    SyncError to;
  };
  const Case cases[] = {
      {StoreError::reentrant(), SyncError::store("re-entrant write")},
      {StoreError::closed(), SyncError::store("database is closed")},
      {StoreError::blob_too_large(), SyncError::store("blob too large for one transaction")},
      {StoreError::not_found(), SyncError::not_found()},
      {StoreError::sqlite({.engine = true, .primary = 5, .extended = 5, .message = "busy"}),
       SyncError::store("store error")},
      {StoreError::invalid("blob content does not match its digest"),
       SyncError::store("store error")},
      {StoreError::wrong_key(), SyncError::store("store error")},
      {StoreError::schema_mismatch("a", "b"), SyncError::store("store error")},
      {StoreError::damaged(), SyncError::store("store error")},
  };
  for (const auto& c : cases) EXPECT_EQ(SyncError::from(c.from), c.to) << c.from.display();
}

// The text of a store or internal error is carried over under the internal code. For provider
// errors the expected value is built with the kernel's own conversion, so this row checks that the
// two agree and not how the result is worded.
TEST(SyncErrorConversion, OperationErrorsAtTheEdge) {
  struct Case {
    SyncError from;
    ApiError to;
  };
  const Case cases[] = {
      {SyncError::store(kSqlite), ApiError(ErrorCode::kInternal, "sqlite")},
      {SyncError::not_found(), ApiError(ErrorCode::kNotFound, "not found")},
      {SyncError::internal(kReplyType),
       ApiError(ErrorCode::kInternal, "sync transaction reply type")},
      {SyncError::cancelled(), ApiError(ErrorCode::kCancelled, "cancelled")},
      {SyncError::provider(PError::reauth_required()),
       kernel::to_api_error(PError::reauth_required())},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_of(c.from), c.to) << to_text(c.from);

  // An error that is already an API error passes through unchanged, with its field details.
  auto fields = ApiError::fields({{"displayName", "too_long"}});
  EXPECT_EQ(api_error_of(SyncError::api(fields)), fields);
}

// Failures that did not come from the engine carry no result code.
TEST(SqlStatementFailureWithoutEngineCode, IsLoggedWithoutACode) {
  // Three different origins: a query error, a SQLite error marked as not coming from the engine,
  // and a closed store. Unlike SyncError::from, which keeps "database is closed", sql_error turns
  // them all into "sqlite".
  const StoreError cases[] = {
      StoreError::query("no row"),
      StoreError::sqlite({.engine = false, .primary = 0, .extended = 0, .message = "column type"}),
      StoreError::closed(),
  };
  // The capture is created anew in each round, so a line logged for an earlier case cannot satisfy
  // the check for a later one.
  for (const auto& c : cases) {
    ::orvel::testing::LogCapture log;
    EXPECT_EQ(sql_error(c), SyncError::store("sqlite")) << c.display();
    EXPECT_EQ(log.line("sync sql statement failed"),
              "warning orvel_sync::sql sync sql statement failed")
        << c.display();
  }
}

}  // namespace
}  // namespace orvel::sync

namespace orvel::sync::testing {
namespace {

class SqlStatementFailure : public SyncStoreTest {};

TEST_F(SqlStatementFailure, IsLoggedWithItsClassAndReachesTheEdgeAsSqlite) {
  seed_account(1);
  ::orvel::testing::LogCapture log;
  // Declared outside the callback because the callback reports success; this is the only way the
  // converted error gets out.
  std::optional<SyncError> failure;
  auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // A second account with the same address breaks the address's UNIQUE constraint.
    auto st = tx.conn().exec(
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES (2, 'email', 'gmail', "
        "'owner1@example.com', 1, 1, 'ok', '', 1, 1, 0)");
    // The error is converted here, inside the transaction, and then not returned. The write as a
    // whole therefore succeeds, which is why r has a value below although the statement failed.
    if (!st) failure = sql_error(st.error());
    return {};
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, SyncError::store("sqlite"));
  // 19 is SQLite's primary code for a broken constraint. The code appears only in the log; the
  // error itself says no more than "sqlite".
  EXPECT_EQ(log.line("sync sql statement failed"),
            "warning orvel_sync::sql sync sql statement failed code=19");
  EXPECT_EQ(api_error_of(*failure), ApiError(contract::error::ErrorCode::kInternal, "sqlite"));
}

}  // namespace
}  // namespace orvel::sync::testing
