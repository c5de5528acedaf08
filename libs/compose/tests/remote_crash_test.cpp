// A process killed while its remote-draft passes push edits and import Gmail drafts: after
// the restart the interrupted pushes are reset, and once the worker has run again the fake
// Gmail account holds one draft per local draft (no duplicate) with each draft's last edit
// (none lost). The fake server lives in the parent, so it outlives the child; the child is
// this binary started again with a filter.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "fixture.h"
#include "orvel/compose/remote.h"
#include "orvel/compose/remote_pass.h"
#include "orvel/google/gmail.h"
#include "orvel/store/account_filter.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"

namespace orvel::compose {
namespace {

using namespace std::chrono_literals;

// The parent hands its child the database directory and the server's address through these two
// variables. The first also marks the process as the child: the two tests decide by its presence
// which of them runs.
constexpr const char* kMirrorCrashDir = "ORVEL_MIRROR_CRASH_DIR";
constexpr const char* kMirrorCrashUrl = "ORVEL_MIRROR_CRASH_URL";
constexpr int kMirrorDrafts = 3;

// Child and parent both build their provider here, so the passes before the kill and those after
// it talk to the same fake server.
std::shared_ptr<sync::testing::LoopbackGmailHub> mirror_hub(const std::string& url) {
  auto client = std::make_shared<google::GoogleClient>();
  sync::testing::point_at_url(*client, url, std::make_shared<sync::testing::FetchTokens>(),
                              std::make_shared<sync::testing::FetchGate>());
  return std::make_shared<sync::testing::LoopbackGmailHub>(
      std::make_shared<google::GmailProvider>(client, true));
}

std::int64_t mirror_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The child: edits every user draft and runs a pass (its clock 5 s ahead, past the push
// debounce), again and again until it is killed.
TEST(MirrorCrash, Child) {
  const char* dir = std::getenv(kMirrorCrashDir);
  // In an ordinary run of the binary this test must step aside, because the loop below has no end.
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the mirror crash test";
  store::Db db = testing::open_dir_db(dir);
  auto hub = mirror_hub(std::getenv(kMirrorCrashUrl));
  Compose compose;
  // The mark makes the first pass read the mailbox's drafts as well, so that a kill can also fall
  // into an import.
  compose.signals().mark(1);
  asio::io_context io;
  std::printf("mirror child: working\n");
  // The parent waits for this line before it starts counting down to the kill. Output that does
  // not go to a terminal is normally buffered, so without the flush the line could stay unseen in
  // the child.
  std::fflush(stdout);
  for (int round = 0;; ++round) {
    auto edited = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // The subject filter picks the seeded drafts only. Those imported from Gmail are named "Made
      // in Gmail" and are never edited here.
      auto rows = drafts::select(tx.conn(),
                                 "state='editing' AND origin='user' AND "
                                 "conflict_copy_of IS NULL AND subject LIKE 'Draft %'",
                                 {});
      if (!rows) return std::unexpected(store::StoreError::invalid("select"));
      for (auto& row : *rows) {
        DraftPatch patch;
        // The search for a blank starts at index 6, behind the one in "Draft ". "Draft 1" has none
        // there and is kept whole, giving "Draft 1 v0"; in the next round the blank at 7 cuts it
        // back to "Draft 1" before " v1" is added. The subject therefore does not grow, and still
        // matches the filter.
        patch.subject = contract::wire::Patch<std::string>::set(
            row.subject.substr(0, row.subject.find(' ', 6)) + " v" + std::to_string(round));
        // The base revision was read in this same write transaction, so no other write can have
        // moved it in between.
        auto updated =
            Compose::update(tx, row.id, row.local_rev, patch, Editor{"main", std::nullopt, true},
                            store::AccountFilter::all());
        if (!updated) return std::unexpected(store::StoreError::invalid("update"));
      }
      return {};
    });
    EXPECT_TRUE(edited.has_value());
    auto ran = orvel::testing::run(io, remote::tick(*hub, mirror_now() + 5'000, db, compose));
    // A finished run leaves the context stopped, and the next run would return at once without
    // doing the pass.
    io.restart();
  }
}

class MirrorCrashTest : public ::testing::Test {
 protected:
  void seed() {
    std::filesystem::create_directories(dir_.path());
    // The handle lives only as long as this function, so the parent has closed the database before
    // the child opens it.
    store::Db db = testing::open_dir_db(dir_.path());
    auto done = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY_VOID(tx.conn().exec(
          "INSERT INTO setting(key, scope, value_json, updated_at) VALUES "
          "('compose.syncDrafts', 'global', 'true', 0);"
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'owner1@example.com', 200, 0, 'ok', '', 1, 1, 0)"));
      for (int i = 0; i < kMirrorDrafts; ++i) {
        DraftRow row;
        row.id = ids::DraftId::generate();
        row.account_id = 1;
        row.local_rev = 1;
        row.untouched_by_user = false;
        row.subject = "Draft " + std::to_string(i);
        row.to = {{std::nullopt, "bo@x.org"}};
        // Dirty and with no Gmail id yet: each seeded draft is due for a first upload, and any id
        // found later was given by a pass.
        row.remote_state = RemoteState::kDirty;
        if (!drafts::insert(tx, row, "local")) {
          return std::unexpected(store::StoreError::invalid("insert"));
        }
      }
      return {};
    });
    ASSERT_TRUE(done.has_value());
    google_.mailbox([](::orvel::testing::FakeMailbox& m) {
      // The fake server outlives the runs, unlike the directory. Drafts left from the run before
      // would have no local counterpart by design and would spoil the comparison of the counts.
      m.drafts.clear();
      for (int i = 0; i < 2; ++i) {
        auto& msg = m.add_message(::orvel::testing::FakeMessage{
            .id = "gmail-made-" + std::to_string(i),
            .thread_id = "tg" + std::to_string(i),
            .label_ids = {"DRAFT"},
            .raw = ::orvel::testing::FakeMailbox::make_raw(
                {{"From", "owner1@example.com"}, {"Subject", "Made in Gmail " + std::to_string(i)}},
                "hello")});
        m.drafts["gd" + std::to_string(i)] = msg.id;
      }
    });
  }

  void crash(std::chrono::milliseconds after) {
    ::orvel::testing::ChildProcess child(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {"--gtest_filter=MirrorCrash.Child"},
        {{kMirrorCrashDir, dir_.path().string()}, {kMirrorCrashUrl, google_.base_url()}},
        dir_.path() / "child.log");
    ASSERT_TRUE(child.wait_for_output("mirror child: working", 60s)) << child.output();
    // The delay counts from the child's first sign of work, so a slow start of the process does
    // not use it up.
    std::this_thread::sleep_for(after);
    // This signal cannot be caught: no destructor or handler runs in the child, and the database
    // stays as the last commit left it.
    child.signal(SIGKILL);
    // The child has to be gone before the caller opens the same database.
    child.wait(30s);
  }

  std::map<std::string, std::string> gmail() {
    return google_.read_mailbox<std::map<std::string, std::string>>(
        [](const ::orvel::testing::FakeMailbox& m) {
          std::map<std::string, std::string> out;
          for (const auto& [draft, message] : m.drafts) out[draft] = m.messages.at(message).raw;
          return out;
        });
  }

  ::orvel::testing::FakeGoogle google_;
  ::orvel::testing::TempDir dir_;
};

TEST_F(MirrorCrashTest, KilledDuringPushesAndImports) {
  if (std::getenv(kMirrorCrashDir)) GTEST_SKIP() << "the child does not start children";
  // With a fixed seed the series of delays is the same in every execution of the test; where in
  // the child's work a kill lands still depends on timing.
  std::mt19937 random(20261218);
  std::int64_t mirrored_before_restart = 0;
  for (int run = 0; run < 4; ++run) {
    // The remainder lies between 0 and 899, so the delay is 50 to 949 ms.
    const auto after = std::chrono::milliseconds(50 + random() % 900);
    std::filesystem::remove_all(dir_.path());
    seed();
    crash(after);
    // The restart: recovery, every mailbox marked, then the worker's passes.
    store::Db db = testing::open_dir_db(dir_.path());
    // Recovery comes before any pass, since a draft still marked as being pushed is held back from
    // another push.
    auto recovered = db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      if (!remote::recover(tx)) return std::unexpected(store::StoreError::invalid("recover"));
      return {};
    });
    ASSERT_TRUE(recovered.has_value());
    auto in_flight = db.read([](const store::Connection& c) {
      return c.query_int64(
          "SELECT count(*) FROM draft WHERE "
          "push_inflight=1 OR "
          "remote_state='pushing'");
    });
    ASSERT_TRUE(in_flight.has_value());
    // A query without a value counts as -1 and fails the check, instead of passing for zero.
    EXPECT_EQ(in_flight->value_or(-1), 0) << after.count();
    // Counted before the parent runs a pass of its own, so each id found here was stored by the
    // child.
    auto mirrored = db.read([](const store::Connection& c) {
      return c.query_int64("SELECT count(*) FROM draft WHERE remote_draft_id IS NOT NULL");
    });
    if (mirrored && *mirrored) mirrored_before_restart += **mirrored;
    auto hub = mirror_hub(google_.base_url());
    Compose compose;
    compose.signals().mark(1);
    asio::io_context io;
    for (int pass = 0; pass < 3; ++pass) {
      auto ran = orvel::testing::run(io, remote::tick(*hub, mirror_now() + 5'000, db, compose));
      io.restart();
      EXPECT_TRUE(ran.has_value()) << after.count();
    }
    // The read callback can only return a store error, while the selection has an error type of
    // its own; its result is therefore carried out through this variable.
    std::optional<ApiResult<std::vector<DraftRow>>> rows;
    auto read = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      rows.emplace(drafts::select(c, "state='editing'", {}));
      return {};
    });
    // Three layers are checked in order before the double dereference below: the read itself, that
    // the callback filled the variable, and that the selection succeeded.
    ASSERT_TRUE(read.has_value() && rows && rows->has_value());
    const auto& live = **rows;
    const auto copies = gmail();
    // One Gmail draft per local draft, each mapped once, holding the local text: an upload
    // cut off before its settlement is known as ours, never a conflict.
    EXPECT_EQ(copies.size(), live.size()) << after.count();
    std::map<std::string, int> mapped;
    for (const auto& row : live) {
      ASSERT_TRUE(row.remote_draft_id) << row.subject << " " << after.count();
      ++mapped[*row.remote_draft_id];
      ASSERT_TRUE(copies.count(*row.remote_draft_id)) << row.subject;
      EXPECT_EQ(row.remote_state, RemoteState::kSynced) << row.subject;
      // The subject carries the number of the last edit round, as in "Draft 1 v7", so an upload of
      // an older revision is noticed.
      EXPECT_NE(copies.at(*row.remote_draft_id).find("Subject: " + row.subject), std::string::npos)
          << row.subject << " " << after.count();
    }
    for (const auto& [remote, n] : mapped) EXPECT_EQ(n, 1) << remote;
  }
  // The kills fell while the child was working, not before its first pass.
  EXPECT_GT(mirrored_before_restart, 0);
}

}  // namespace
}  // namespace orvel::compose
