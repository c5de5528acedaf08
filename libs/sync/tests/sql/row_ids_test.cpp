// Row ids after an account erase: the rows of the erased account held the largest message,
// conversation and attachment ids; new rows must still get larger ones.
#include <string>

#include "orvel/store/erase.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/sync_fixture.h"
#include "sql/sql_common.h"

namespace orvel::sync::testing {
namespace {

using store::erase::IdTable;

class ErasedRowIds : public SyncStoreTest {
 protected:
  void seed_mail(std::int64_t account, std::int64_t first_id) {
    auto a = std::to_string(account);
    for (std::int64_t id = first_id; id < first_id + 3; ++id) {
      const auto i = std::to_string(id);
      std::string sql = "INSERT INTO conversation(id, account_id, remote_id) VALUES (";
      sql.append(i).append(", ").append(a).append(", 't").append(i).append("');");
      sql.append(
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state) VALUES (");
      sql.append(i).append(", ").append(a).append(", ").append(i).append(", 'm").append(i);
      sql.append("', 0, 0, 0, 'stub');");
      sql.append(
          "INSERT INTO attachment(id, message_id, part_id, filename_safe, is_inline, danger) "
          "VALUES (");
      sql.append(i).append(", ").append(i).append(", '1', 'a.pdf', 0, 'save_only')");
      exec(sql);
    }
  }

  std::int64_t next(IdTable table) {
    auto id =
        db().read([&](const store::Connection& c) { return store::erase::next_row_id(c, table); });
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }

  void erase(std::int64_t account) {
    auto r = db().write(
        [&](store::WriteTx& tx) { return store::erase::delete_account_rows(tx, account, false); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

TEST_F(ErasedRowIds, ErasingTheNewestAccountKeepsItsIdsTaken) {
  seed_account(1);
  seed_account(2);
  seed_mail(1, 10);
  seed_mail(2, 50);  // ids 50..52, the largest of every table
  for (auto table : {IdTable::kMessage, IdTable::kConversation, IdTable::kAttachment}) {
    EXPECT_EQ(next(table), 53);
  }
  erase(2);
  EXPECT_EQ(count("SELECT MAX(id) FROM message"), 12);
  for (auto table : {IdTable::kMessage, IdTable::kConversation, IdTable::kAttachment}) {
    EXPECT_EQ(next(table), 53);
  }
  // Erasing an account with smaller ids never lowers the floor.
  erase(1);
  EXPECT_EQ(next(IdTable::kMessage), 53);
  // Rows inserted later go above the floor, and past it the usual rule holds again.
  seed_account(3);
  seed_mail(3, next(IdTable::kMessage));
  EXPECT_EQ(next(IdTable::kMessage), 56);
}

}  // namespace
}  // namespace orvel::sync::testing
