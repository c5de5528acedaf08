// The runtime's small database jobs on a real encrypted database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/backup.h"
#include "orvel/testing/expected.h"

namespace orvel::runtime::queries {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using runtime::testing::TempDb;

TEST(StoreQueries, LookUpTheOwnerRows) {
  TempDb db;
  // The rows go in parent first, and their ids all differ (account 3, conversation 11, message
  // 21), so a lookup that returned the wrong column would fail.
  db.add_account(3);
  db.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (11, 3, 't11')");
  db.exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
      "from_name, sent_at, internal_at, subject, snippet, is_outgoing, body_state) VALUES "
      "(21, 3, 11, 'm21', NULL, NULL, 0, 0, 's', 'x', 0, 'metadata')");
  EXPECT_THAT(account_of_conversation(db.db(), 11), IsOkAndHolds(std::optional<std::int64_t>(3)));
  // An id with no row is a successful result holding nullopt, not an error; 12 was never inserted.
  EXPECT_THAT(account_of_conversation(db.db(), 12), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(conversation_of_message(db.db(), 21), IsOkAndHolds(std::optional<std::int64_t>(11)));
  EXPECT_THAT(conversation_of_message(db.db(), 22), IsOkAndHolds(std::nullopt));
}

store::SecretText secret(std::string_view text) {
  // The capacity is one more than the text length, so even an empty text asks for at least 1.
  store::SecretText out(text.size() + 1);
  out.append(text);
  return out;
}

TEST(StoreQueries, PassphraseBackupOpensWithItsPassphrase) {
  TempDb db;
  db.add_account(5);
  const auto dest = db.dir() / "copy.db";
  ASSERT_THAT(passphrase_backup(db.db(), dest, secret("correct horse")), IsOk());
  auto copy = store::backup::open_with_passphrase(dest, "correct horse");
  // This must be fatal, because the next check dereferences copy.
  ASSERT_TRUE(copy.has_value());
  // The query has no WHERE clause: it relies on account 5, added to the source above, being the
  // first row in the copy.
  EXPECT_THAT(copy->query_int64("SELECT id FROM account"),
              IsOkAndHolds(std::optional<std::int64_t>(5)));
  // The destination is never overwritten.
  EXPECT_FALSE(passphrase_backup(db.db(), dest, secret("other")).has_value());
}

}  // namespace
}  // namespace orvel::runtime::queries
