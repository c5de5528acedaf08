// A process killed while it attaches a 25 MiB file or prepares a large send leaves a store
// whose blob references are exact: after the restart no referenced blob lacks a chunk, no
// reference is counted twice, and the draft holds the whole attachment or none of it. The
// child is this test binary started again with a filter; the parent kills it at a few
// moments of its work (reading the file, staging its chunks, after the commit) and opens the
// file again.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "orvel/testing/child_process.h"

namespace orvel::compose {
namespace {

using namespace std::chrono_literals;

// Doubles as the mark that tells child from parent: Child skips when it is unset, and the two
// parent tests skip when it is set, so a child cannot start children of its own.
constexpr const char* kCrashDir = "ORVEL_COMPOSE_CRASH_DIR";
constexpr const char* kCrashStep = "ORVEL_COMPOSE_CRASH_STEP";
// 25 x 1024 x 1024 bytes, which fills exactly 100 chunks of 262,144 bytes.
constexpr std::size_t kBigFile = 26'214'400;
constexpr std::size_t kBigAttachment = 18 * 1024 * 1024;

// Answers -1 when the query fails or gives no value. No count or size compared below is negative,
// so a failed read cannot pass for a good result.
std::int64_t one(const store::Db& db, const std::string& sql) {
  auto v = db.read([&](const store::Connection& c) { return c.query_int64(sql); });
  EXPECT_TRUE(v.has_value()) << v.error().display();
  return v && *v ? **v : -1;
}

// Relies on seed() having stored exactly one draft; the answer is an empty string when there is
// none.
std::string draft_of(const store::Db& db) {
  auto v = db.read([](const store::Connection& c) { return c.query_text("SELECT id FROM draft"); });
  return v && *v ? **v : std::string();
}

// The child: the compose operations over the file, doing one step until it is killed.
TEST(ComposeCrash, Child) {
  const char* dir = std::getenv(kCrashDir);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the compose crash test";
  // crash() passes both variables together, so the step is present whenever the directory is.
  const std::string step = std::getenv(kCrashStep);
  store::Db db = testing::open_dir_db(dir);
  auto compose = std::make_shared<Compose>();
  const auto ctx = kernel::Ctx::builder()
                       .clock(std::make_shared<kernel::SystemClock>())
                       .provide<store::Db>(std::make_shared<store::Db>(db))
                       .provide<Compose>(compose)
                       .build();
  kernel::Registry registry;
  ops::register_operations(registry);
  asio::io_context io;
  kernel::Dispatcher dispatcher(std::move(registry), ctx, io.get_executor());
  const auto draft = draft_of(db);
  // The parent starts its delay at this line, after the database is open. The flush is needed
  // because SIGKILL discards whatever still sits in the stdio buffer, and the parent would then
  // wait for its full timeout.
  std::printf("crash child: working\n");
  std::fflush(stdout);
  if (step == "attach") {
    auto out = orvel::testing::run(
        io, dispatcher.call("draft.attachPaths", kernel::Caller::ui("main"),
                            {{"draftId", draft},
                             {"paths", nlohmann::json::array(
                                           {(std::filesystem::path(dir) / "big.bin").string()})}}));
    EXPECT_TRUE(out.has_value());
  } else {
    // The preparation is run without the dispatcher. The 1 is the revision seed() gave the draft;
    // another number would ask for a revision the row does not have.
    auto prepared = orvel::testing::run(
        io, ops::prepare_send(kernel::frame::open_call(ctx, kernel::Caller::ui("main")), compose,
                              ids::DraftId(*contract::Uuid::parse(draft)), 1, false));
    EXPECT_TRUE(prepared.has_value());
  }
  std::printf("crash child: finished\n");
  std::fflush(stdout);
  // The child stays alive with its database open after the work is done, so even the longest delay
  // ends in a kill and not in an orderly shutdown.
  for (;;) std::this_thread::sleep_for(1s);
}

class ComposeCrashTest : public ::testing::Test {
 protected:
  // One account and one draft; for the preparation, the draft carries a large attachment.
  void seed(bool attached) {
    std::filesystem::create_directories(dir_.path());
    store::Db db = testing::open_dir_db(dir_.path());
    std::optional<store::blob::StagedBlob> staged;
    if (attached) {
      std::vector<std::uint8_t> bytes(kBigAttachment);
      // The product is cut to its low byte: index 37 gives 259, stored as 3.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
      // The bytes are staged before the transaction opens; claim_staged() inside it turns them
      // into the draft's reference.
      auto put = db.put_blob_chunked("attachment", bytes);
      ASSERT_TRUE(put.has_value());
      staged = *put;
    }
    auto done = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY_VOID(tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'owner1@example.com', 200, 0, 'ok', '', 1, 1, 0);"
          "INSERT INTO identity(id, account_id, address, is_default, verified) VALUES "
          "(11, 1, 'owner1@example.com', 1, 1)"));
      DraftRow row;
      row.id = ids::DraftId::generate();
      row.account_id = 1;
      row.identity_id = 11;
      row.local_rev = 1;
      row.subject = "Figures";
      row.to = {{std::nullopt, "bo@x.org"}};
      if (staged) {
        // The claim and the insert below share this transaction, so the draft starts with one
        // reference for its one entry, the balance check_references() tests after the crash.
        ORVEL_TRY_VOID(store::blob::claim_staged(tx, staged->id, staged->sha256));
        row.attachments = {{"a",
                            "figures.bin",
                            "application/octet-stream",
                            kBigAttachment,
                            DangerClass::kSaveOnly,
                            staged->id,
                            {},
                            {}}};
      }
      // This callback has to answer a StoreError, so a failed insert is replaced by one; the
      // assertion on the whole write then stops the seeding.
      if (!drafts::insert(tx, row, "local"))
        return std::unexpected(store::StoreError::invalid("x"));
      return {};
    });
    ASSERT_TRUE(done.has_value());
    std::ofstream big(dir_.path() / "big.bin", std::ios::binary);
    big << std::string(kBigFile, 'b');
  }

  // The delay runs from the child's own "working" line, not from its start, so a slow start does
  // not eat into it. SIGKILL cannot be caught: no destructor and no rollback runs in the child.
  // Waiting for its end keeps the parent from opening the store beside a live writer.
  void crash(const std::string& step, std::chrono::milliseconds after) {
    ::orvel::testing::ChildProcess child(std::filesystem::read_symlink("/proc/self/exe").string(),
                                         {"--gtest_filter=ComposeCrash.Child"},
                                         {{kCrashDir, dir_.path().string()}, {kCrashStep, step}},
                                         dir_.path() / "child.log");
    ASSERT_TRUE(child.wait_for_output("crash child: working", 60s)) << child.output();
    std::this_thread::sleep_for(after);
    child.signal(SIGKILL);
    child.wait(30s);
  }

  // Every reference is held by exactly one entry naming the blob, and a referenced blob has
  // all its chunks.
  void check_references(const store::Db& db) {
    // Adding 262,143 before dividing rounds the chunk count up: 262,144 bytes need 1 chunk,
    // 262,145 need 2, an empty blob none.
    EXPECT_EQ(one(db,
                  "SELECT count(*) FROM blob b WHERE refcount > 0 AND (state <> 'complete' OR "
                  "(SELECT count(*) FROM blob_chunk c WHERE c.blob_id = b.id) <> "
                  "(size + 262143) / 262144)"),
              0);
    // An entry with a pendingSource holds no stored bytes yet and is left out. A blob named by
    // frozen_json counts as one reference more, so the sum must match refcount in both directions,
    // too high or too low.
    EXPECT_EQ(one(db,
                  "SELECT count(*) FROM blob b WHERE refcount <> "
                  "(SELECT count(*) FROM draft d, json_each(d.attachments_json) j "
                  " WHERE json_extract(j.value, '$.blobId') = b.id "
                  "   AND json_extract(j.value, '$.pendingSource') IS NULL) + "
                  "(SELECT count(*) FROM draft d WHERE json_extract(d.frozen_json, '$.blobId') "
                  "= b.id)"),
              0);
  }

  ::orvel::testing::TempDir dir_;
};

TEST_F(ComposeCrashTest, KilledWhileAttachingABigFile) {
  if (std::getenv(kCrashDir)) GTEST_SKIP() << "the child does not start children";
  for (auto after : {600ms, 1400ms, 2000ms, 5000ms}) {
    // Each delay starts from an empty directory, so a blob left by one kill cannot hide or cause a
    // fault in the next.
    std::filesystem::remove_all(dir_.path());
    seed(false);
    crash("attach", after);
    store::Db db = testing::open_dir_db(dir_.path());
    check_references(db);
    const auto attached = one(db, "SELECT json_array_length(attachments_json) FROM draft");
    EXPECT_TRUE(attached == 0 || attached == 1) << after.count();
    if (attached == 1) {
      // An entry that did commit must name the full size; a shorter one would mean the draft took
      // part of the file.
      EXPECT_EQ(one(db, "SELECT json_extract(attachments_json, '$[0].size') FROM draft"),
                static_cast<std::int64_t>(kBigFile));
    }
  }
}

TEST_F(ComposeCrashTest, KilledWhilePreparingALargeSend) {
  if (std::getenv(kCrashDir)) GTEST_SKIP() << "the child does not start children";
  for (auto after : {800ms, 1800ms, 2400ms, 5000ms}) {
    std::filesystem::remove_all(dir_.path());
    seed(true);
    crash("prepare", after);
    store::Db db = testing::open_dir_db(dir_.path());
    check_references(db);
    // Wherever the kill lands, the preparation must leave the draft itself alone: still editing,
    // still revision 1, still one attachment.
    EXPECT_EQ(one(db,
                  "SELECT count(*) FROM draft WHERE state='editing' AND local_rev=1 AND "
                  "json_array_length(attachments_json)=1"),
              1)
        << after.count();
    // Stricter than check_references(), which looks at the state of referenced blobs only: after
    // the reopening no half-written blob may be left at all.
    EXPECT_EQ(one(db, "SELECT count(*) FROM blob WHERE state <> 'complete'"), 0);
  }
}

}  // namespace
}  // namespace orvel::compose
