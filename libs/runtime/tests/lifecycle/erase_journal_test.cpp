// The erase journal over the real schema: a start is recorded once and marks the account,
// steps and unknown step texts, the pending list of a start-up resume, and deletion.
#include "orvel/runtime/erase_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/expected.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using store::Connection;
using store::StoreError;
using store::Topic;
using store::WriteTx;

// Account 1 is connected, account 2 is being removed without a job row.
class EraseJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.exec(
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES "
        "(1, 'email', 'gmail', 'a@x', 0, 0, 'ok', '', 1, 1, 0),"
        "(2, 'email', 'gmail', 'b@x', 0, 1, 'removing', '', 1, 1, 0);");
  }

  // Two layers: the expected carries a store error, and the optional inside it is empty when the
  // account has no row, as with account 42 below.
  std::expected<std::optional<erase::JobRow>, StoreError> start(std::int64_t account,
                                                                const char* inventory) {
    return db_->write([&](WriteTx& tx) { return erase::start_job(tx, account, inventory); });
  }

  testing::TempDb world_;
  // Points into world_, so world_ has to stay declared above it: members are initialised in
  // declaration order.
  const store::Db* db_ = &world_.db();
};

TEST_F(EraseJobTest, StartRecordsOnceAndMarksTheAccount) {
  // Subscribed before the write, so that the change is delivered to it. try_recv does not wait, so
  // the change has to be queued by the time the write returns.
  auto receiver = db_->subscribe();
  auto job = start(1, R"({"dirs":[],"files":[]})");
  ASSERT_THAT(job, IsOk());
  ASSERT_TRUE(*job);
  EXPECT_EQ((*job)->account_id, 1);
  EXPECT_EQ((*job)->address, "a@x");
  EXPECT_EQ((*job)->step, erase::Step::kStopping);
  EXPECT_EQ((*job)->inventory_json, R"({"dirs":[],"files":[]})");
  auto change = receiver.try_recv();
  ASSERT_TRUE(change && *change);
  EXPECT_TRUE((*change)->topics.contains(Topic::kAccount));
  EXPECT_TRUE((*change)->accounts.contains(1));

  auto row = db_->read([](const Connection& c) -> std::expected<std::string, StoreError> {
    // The inner select has no WHERE and relies on erase_job holding a single row. The values are
    // joined with spaces, so the row reads "removing account:1 stopping": status, token_ref, step.
    ORVEL_TRY(auto v, c.query_text("SELECT status || ' ' || (SELECT token_ref || ' ' || step FROM "
                                   "erase_job) FROM account WHERE id = 1"));
    return v.value_or("");
  });
  EXPECT_THAT(row, IsOkAndHolds("removing account:1 stopping"));

  // Passes a different inventory. Equality with the first row covers inventory_json too, so a
  // second start that overwrote the stored list would fail here.
  auto again = start(1, "{}");
  EXPECT_THAT(again, IsOkAndHolds(*job)) << "a second start gets the first erase back";
  EXPECT_THAT(start(42, "{}"), IsOkAndHolds(std::nullopt));
}

TEST_F(EraseJobTest, StepsPendingListAndDeletion) {
  auto job = start(1, "{}");
  ASSERT_THAT(job, IsOk());
  const std::int64_t id = (*job)->id;
  ASSERT_THAT(
      db_->write([&](WriteTx& tx) { return erase::set_step(tx, id, erase::Step::kRowsDeleted); }),
      IsOk());
  auto pending = db_->read([](const Connection& c) { return erase::pending_jobs(c); });
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->jobs.size(), 1u);
  EXPECT_EQ(pending->jobs[0].step, erase::Step::kRowsDeleted);
  // Account 1 is marked as being removed too, but it has a job, so account 2 alone is listed here.
  EXPECT_EQ(pending->accounts_without_job, std::vector<std::int64_t>{2});
  // Each step is stored under its own name; a job id without a row changes nothing and
  // still succeeds.
  for (const auto step :
       {erase::Step::kSecretsDeleted, erase::Step::kFilesDeleted, erase::Step::kRowsDeleted}) {
    ASSERT_THAT(db_->write([&](WriteTx& tx) { return erase::set_step(tx, id, step); }), IsOk());
    auto stored = db_->read([&](const Connection& c) {
      return c.query_text("SELECT step FROM erase_job WHERE id = " + std::to_string(id));
    });
    EXPECT_THAT(stored, IsOkAndHolds(std::optional<std::string>(erase::step_text(step))));
  }
  ASSERT_THAT(db_->write([&](WriteTx& tx) {
    return erase::set_step(tx, id + 1000, erase::Step::kFilesDeleted);
  }),
              IsOk());
  auto rows = db_->read([](const Connection& c) {
    return c.query_text("SELECT group_concat(id || ':' || step) FROM erase_job");
  });
  // The last pass of the loop stored rows_deleted. Were the update for id + 1000 to reach this
  // row, it would read files_deleted, and an inserted row would show as a second entry in the
  // joined text.
  EXPECT_THAT(rows, IsOkAndHolds(std::optional<std::string>(std::to_string(id) + ":rows_deleted")));

  // A step text this version does not know reads as no job.
  ASSERT_THAT(db_->write([](WriteTx& tx) {
    return tx.conn().exec(
        "PRAGMA ignore_check_constraints=1;"
        "UPDATE erase_job SET step = 'later'; PRAGMA ignore_check_constraints=0;");
  }),
              IsOk());
  EXPECT_THAT(db_->read([](const Connection& c) { return erase::job_for(c, 1); }),
              IsOkAndHolds(std::nullopt));

  ASSERT_THAT(db_->write([&](WriteTx& tx) { return erase::delete_job(tx, id); }), IsOk());
  pending = db_->read([](const Connection& c) { return erase::pending_jobs(c); });
  ASSERT_THAT(pending, IsOk());
  EXPECT_TRUE(pending->jobs.empty());
}

}  // namespace
}  // namespace orvel::runtime
