// The account directory over a real encrypted store: lookups by key and by address, the
// addresses of erased accounts, and reservations that never reuse a key.
#include "orvel/runtime/directory.h"

#include <limits>
#include <thread>

#include "fixture.h"
#include "orvel/testing/expected.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOkAndHolds;
using ::testing::Optional;

// Each test gets its own folder and a newly opened store. Tests write account and erase-job rows
// straight into that store, then build a directory over it, so what a lookup answers can be set
// against known rows.
class AccountDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(testing::open_store(dir_.path() / "orvel.db")); }
  void add_account(std::int64_t id, std::string_view address, std::string_view status,
                   int can_write = 1) {
    testing::add_account(*db_, id, address, status, can_write);
  }
  void add_erase_job(std::int64_t account, std::string_view address) {
    testing::add_erase_job(*db_, account, address);
  }

  // Members are destroyed in reverse order, so the store goes before the folder that holds its
  // file. Keep this order.
  orvel::testing::TempDir dir_;
  std::optional<store::Db> db_;
};

TEST_F(AccountDirectoryTest, FindsByTrimmedAnyCaseAddressButNotAccountsBeingRemoved) {
  add_account(1, "ann@example.com", "ok");
  add_account(2, "bob@example.com", "removing", 0);
  // Stored in mixed case and searched in lower case below, so the stored side has to be folded as
  // well as the argument.
  add_account(3, "Cy@Example.com", "reauth_required");
  DbAccountDirectory directory(*db_);
  EXPECT_THAT(directory.find("  ANN@Example.COM\t"), IsOkAndHolds(Optional(1)));
  EXPECT_THAT(directory.find("cy@example.com"), IsOkAndHolds(Optional(3)));
  EXPECT_THAT(directory.find("bob@example.com"), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(directory.find("nobody@example.com"), IsOkAndHolds(std::nullopt));

  // The account being removed still answers by key.
  EXPECT_THAT(directory.address(2), IsOkAndHolds(Optional(std::string("bob@example.com"))));
  EXPECT_THAT(
      directory.info(2),
      IsOkAndHolds(Optional(AccountInfo{
          .id = 2, .address = "bob@example.com", .status = "removing", .can_write = false})));
  EXPECT_THAT(
      directory.info(3),
      IsOkAndHolds(Optional(AccountInfo{
          .id = 3, .address = "Cy@Example.com", .status = "reauth_required", .can_write = true})));
  EXPECT_THAT(directory.info(9), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(directory.address(9), IsOkAndHolds(std::nullopt));
}

TEST_F(AccountDirectoryTest, ErasedAccountAnswersFromItsNewestEraseJob) {
  add_account(4, "dee@example.com", "removing");
  add_erase_job(4, "old@example.com");
  add_erase_job(4, "dee@example.com");
  DbAccountDirectory directory(*db_);
  // The directory was built while the row still existed, so the answer below has to come from the
  // store as it is at the time of the call.
  testing::exec_sql(*db_, "DELETE FROM account WHERE id = 4");
  EXPECT_THAT(directory.address(4), IsOkAndHolds(Optional(std::string("dee@example.com"))));
  // An erase job restores the address alone; the account's details are gone with its row.
  EXPECT_THAT(directory.info(4), IsOkAndHolds(std::nullopt));
}

TEST_F(AccountDirectoryTest, ReservationsSkipAccountsErasedKeysAndEachOther) {
  DbAccountDirectory empty(*db_);
  EXPECT_THAT(empty.reserve("first@example.com"), IsOkAndHolds(1));

  for (std::int64_t id : {1, 2, 3})
    add_account(id, "a" + std::to_string(id) + "@example.com", "ok");
  // The highest account key is 3, but the erased key 7 counts too, so the next reservation gets 8
  // rather than 4.
  add_erase_job(7, "gone@example.com");
  DbAccountDirectory directory(*db_);
  EXPECT_THAT(directory.reserve(" New@Example.com "), IsOkAndHolds(8));
  // Key 8 has no account row yet; getting 9 shows that the reservation itself holds the key.
  EXPECT_THAT(directory.reserve("other@example.com"), IsOkAndHolds(9));
  // Found before any row exists, by its normalised address and by key.
  EXPECT_THAT(directory.find("new@example.com"), IsOkAndHolds(Optional(8)));
  EXPECT_THAT(directory.address(9), IsOkAndHolds(Optional(std::string("other@example.com"))));
  // A reservation has an address but no account row, so there are no details to give.
  EXPECT_THAT(directory.info(8), IsOkAndHolds(std::nullopt));
  // Trimmed of any white space and lower-cased beyond ASCII.
  EXPECT_THAT(directory.reserve("\u00a0\u00d6RN@Example.com\u3000"), IsOkAndHolds(10));
  // The lookup uses other white space and other letter case than the reservation did, yet both
  // normalise to the same address.
  EXPECT_THAT(directory.find("\u2007\u00f6rn@example.COM\u0085"), IsOkAndHolds(Optional(10)));
  EXPECT_THAT(directory.address(10), IsOkAndHolds(Optional(std::string("\u00f6rn@example.com"))));
}

// No key lies above the largest one: a reservation there is refused, never wrapped round to
// a negative key that every later reservation would be handed again.
TEST_F(AccountDirectoryTest, NoReservationPastTheLargestKey) {
  add_account(std::numeric_limits<std::int64_t>::max(), "top@example.com", "ok");
  DbAccountDirectory directory(*db_);
  // The second round checks that the first refusal left nothing that would let a later reservation
  // through.
  for (const char* address : {"a@example.com", "b@example.com"}) {
    auto refused = directory.reserve(address);
    // The message is evaluated when the assertion fails, which is when there is a value to
    // dereference.
    ASSERT_FALSE(refused.has_value()) << address << " got " << *refused;
    EXPECT_EQ(refused.error().code, kernel::ErrorCode::kInternal);
    EXPECT_THAT(directory.find(address), IsOkAndHolds(std::nullopt));
  }
}

TEST_F(AccountDirectoryTest, ConcurrentReservationsNeverShareAKey) {
  add_account(5, "e@example.com", "ok");
  DbAccountDirectory directory(*db_);
  // Each thread writes its own element and the vector isn't resized while they run, so the
  // references stay valid without a lock.
  std::vector<std::int64_t> keys(8);
  std::vector<std::thread> threads;
  threads.reserve(keys.size());
  for (auto& key : keys) {
    // All eight ask for the same address and still need distinct keys. A failed reservation
    // becomes -1, which sorts first and fails the comparison with 6.
    threads.emplace_back([&] { key = directory.reserve("r@example.com").value_or(-1); });
  }
  for (auto& t : threads) t.join();
  // Threads may finish in any order. Sorted, the keys must be exactly 6 to 13: account 5 is taken,
  // and there is no gap or duplicate.
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(keys[i], 6 + static_cast<std::int64_t>(i));
}

TEST_F(AccountDirectoryTest, FailedReadIsAnOperationErrorAndKeepsReservations) {
  add_account(1, "ann@example.com", "ok");
  DbAccountDirectory directory(*db_);
  ASSERT_THAT(directory.reserve("x@example.com"), IsOkAndHolds(2));
  testing::exec_sql(*db_, "DROP TABLE erase_job");
  auto failed = directory.reserve("y@example.com");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, kernel::ErrorCode::kInternal);
  // Key 5 has neither an account nor a reservation, so the missing table matters here: the result
  // is an error, not an empty answer.
  EXPECT_FALSE(directory.address(5).has_value());
  EXPECT_THAT(directory.find("x@example.com"), IsOkAndHolds(Optional(2)));
  EXPECT_THAT(directory.find("y@example.com"), IsOkAndHolds(std::nullopt));
}

TEST_F(AccountDirectoryTest, AReservationWhoseKeyCannotBeRecordedLeavesNothingBehind) {
  add_account(1, "ann@example.com", "ok");
  DbAccountDirectory directory(*db_);
  // Both inserts and updates on meta abort, so recording the key fails whether or not its row
  // already exists.
  testing::exec_sql(*db_,
                    "CREATE TRIGGER meta_refused BEFORE INSERT ON meta BEGIN SELECT "
                    "RAISE(ABORT, 'refused'); END; CREATE TRIGGER meta_unchanged BEFORE UPDATE "
                    "ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = directory.reserve("y@example.com");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(directory.find("y@example.com"), IsOkAndHolds(std::nullopt));
  // Key 2 is the one the failed attempt would have taken, as account 1 is the highest.
  EXPECT_THAT(directory.address(2), IsOkAndHolds(std::nullopt));
  testing::exec_sql(*db_, "DROP TRIGGER meta_refused; DROP TRIGGER meta_unchanged");
  // With the triggers gone the same key 2 is handed out: the failure used up no key.
  EXPECT_THAT(directory.reserve("z@example.com"), IsOkAndHolds(2));
  EXPECT_THAT(directory.find("z@example.com"), IsOkAndHolds(Optional(2)));
}

TEST(RuntimeAccountDirectory, StartedRuntimeProvidesOneOverItsDatabase) {
  // The home and the pool are declared before the runtime, so both outlive it.
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // Added after start-up, so the directory has to see rows written during the run.
  testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
  auto directory = runtime->ctx().get<AccountDirectory>();
  ASSERT_NE(directory, nullptr);
  EXPECT_THAT(directory->find("Ann@Example.com"), IsOkAndHolds(Optional(1)));
  runtime->shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace orvel::runtime
