// The file primitives on a real temporary folder: never an overwrite, never a partial file
// under a final name, free names, fresh folders, path checks of file sets; attachment bytes
// from the store or fetched through the real on-demand ingest from the fake Google server.
#include "orvel/flows/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel/flows/notarize.h"
#include "orvel/kernel/context.h"
#include "orvel/store/blob.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::flows {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

class Files : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  void put(const std::string& name, std::string_view text) {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  orvel::testing::TempDir tmp_;
};

TEST_F(Files, WritingNeverReplacesAFileOrLeavesATemporaryOne) {
  put("a.pdf", "old");
  auto again = files::write_file(dir() / "a.pdf", bytes("new"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::kConflict);
  EXPECT_EQ(again.error().message, "file already exists");
  EXPECT_EQ(content(dir() / "a.pdf"), "old");

  auto fresh = files::write_new(dir(), "a.pdf", bytes("new"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(fresh->filename(), "a (1).pdf");
  EXPECT_EQ(content(*fresh), "new");

  // A dangling link holds its name: nothing is written through it.
  fs::create_symlink(dir() / "nowhere", dir() / "link.txt");
  EXPECT_EQ(files::write_file(dir() / "link.txt", bytes("x")).error().code, ErrorCode::kConflict);
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
  EXPECT_EQ(files::unique_path(dir(), "link.txt").filename(), "link (1).txt");

  // Missing parents are made; no temporary file stays behind.
  ASSERT_TRUE(files::write_file(dir() / "x" / "y" / "z.txt", bytes("deep")).has_value());
  EXPECT_EQ(content(dir() / "x" / "y" / "z.txt"), "deep");
  EXPECT_THAT(names_in(dir()), UnorderedElementsAre("a.pdf", "a (1).pdf", "link.txt", "x"));
  EXPECT_THAT(names_in(dir() / "x" / "y"), ElementsAre("z.txt"));

  EXPECT_EQ(files::write_file("", bytes("x")).error().message, "file write failed");
  EXPECT_EQ(files::write_file("/", bytes("x")).error().message, "file write failed");
  // A folder under the final name is taken as well; a file where a parent folder should be
  // cannot be written below.
  EXPECT_EQ(files::write_file(dir() / "x", bytes("x")).error().code, ErrorCode::kConflict);
  EXPECT_EQ(files::write_file(dir() / "a.pdf" / "b.txt", bytes("x")).error().message,
            "file write failed");
  EXPECT_EQ(content(dir() / "a.pdf"), "old");
}

// A name as long as a file system allows is written whole: the temporary name beside it
// shortens its copy of the name instead of running past the limit.
TEST_F(Files, NamesUpToTheLongestAllowedAreWritten) {
  const std::string longest = std::string(251, 'n') + ".pdf";  // 255 bytes
  const std::string wide = std::string(1, 'w') + std::string(63, 'x') + "\u00e9\u00e9\u00e9" +
                           std::string(180, 'y') + ".txt";  // 254 bytes, two-byte letters inside
  for (const std::string& name : {longest, wide, std::string(200, 'z')}) {
    auto written = files::write_file(dir() / name, bytes("long"));
    ASSERT_TRUE(written.has_value()) << name.size() << ": " << written.error().message;
    EXPECT_EQ(content(dir() / name), "long");
  }
  auto again = files::write_new(dir(), longest, bytes("again"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->filename().string().size(), 255u);
  EXPECT_TRUE(again->filename().string().ends_with(" (1).pdf"));
  EXPECT_EQ(names_in(dir()).size(), 4u);  // no temporary file stays behind
}

TEST_F(Files, FreeNamesAreNumberedBeforeTheExtension) {
  put("a.pdf", "");
  put("a (1).pdf", "");
  put("a (2).pdf", "");
  put("archive.tar.gz", "");
  put("name", "");
  put(".profile", "");
  const std::string long_ext = "x.abcdefghijklmnopq";  // a 17-byte extension counts as none
  put(long_ext, "");
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"a.pdf", "a (3).pdf"},        {"archive.tar.gz", "archive.tar (1).gz"},
      {"name", "name (1)"},          {".profile", ".profile (1)"},
      {long_ext, long_ext + " (1)"}, {"free.txt", "free.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::unique_path(dir(), c.name).filename().string(), c.want) << c.name;
  }
  // A 300-byte name is shortened to 255 bytes without cutting a two-byte character.
  std::string longer;
  while (longer.size() < 296) longer += "\xC3\xA9";  // é
  longer += ".txt";
  const std::string numbered = notarize::unique_in({{longer, {}}}, longer);
  EXPECT_EQ(numbered.size(), 254u) << "255 would split an é";
  EXPECT_TRUE(numbered.ends_with("\xC3\xA9 (1).txt")) << numbered;
}

TEST_F(Files, TwoWritersRacingForOneNameBothWinDistinctNames) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round) + ".txt";
    Result<fs::path> first, second;
    std::thread a([&] { first = files::write_new(dir(), name, bytes("A")); });
    std::thread b([&] { second = files::write_new(dir(), name, bytes("B")); });
    a.join();
    b.join();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_NE(*first, *second);
    EXPECT_EQ(content(*first), "A");
    EXPECT_EQ(content(*second), "B");
  }
}

TEST_F(Files, NewFoldersNeverReuseAnExistingOne) {
  const std::string name = "orvel-thread-5-20240305T141502Z";
  auto first = files::create_new_dir(dir() / "exports", name);
  auto second = files::create_new_dir(dir() / "exports", name);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->filename(), name);
  EXPECT_EQ(second->filename(), name + " (1)");
  put("plain", "");
  EXPECT_EQ(files::create_new_dir(dir() / "plain", "x").error().message,
            "cannot create export folder");
}

TEST_F(Files, AFileSetIsWrittenOnlyBelowItsNewFolder) {
  auto ok = notarize::write_set(dir(), "set", {{"./x", bytes("1")}, {"a/b.txt", bytes("2")}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(content(*ok / "x"), "1");
  EXPECT_EQ(content(*ok / "a" / "b.txt"), "2");
  for (const char* bad : {"../x", "/etc/x", "a//b", "a/", "", "a/../../b"}) {
    auto refused = notarize::write_set(dir(), "bad", {{"fine", bytes("f")}, {bad, bytes("x")}});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message, "unsafe export path") << bad;
  }
  EXPECT_FALSE(fs::exists(dir() / "x"));
  EXPECT_FALSE(fs::exists("/etc/x"));
  EXPECT_EQ(content(dir() / "bad" / "fine"), "f") << "files written before the failure stay";
}

// The system reads a path only up to its first NUL, so a path holding one names another
// file or folder: nothing is made for it, neither the part before the NUL nor the rest.
TEST_F(Files, PathsHoldingANulAreRefusedBeforeAnythingIsMade) {
  using namespace std::string_literals;
  auto message = [](const auto& result) {
    return result.has_value() ? std::string("made") : result.error().message;
  };
  const fs::path folder = dir() / "out\0side"s;
  EXPECT_EQ(message(files::create_new_dir(folder, "orvel-export")), "cannot create export folder");
  EXPECT_EQ(message(files::create_new_dir(dir(), "orvel\0export"s)), "cannot create export folder");
  EXPECT_EQ(message(files::write_file(dir() / "a.txt\0.pdf"s, bytes("x"))), "file write failed");
  EXPECT_EQ(message(files::write_file(folder / "a.txt", bytes("x"))), "file write failed");
  EXPECT_EQ(message(notarize::write_set(folder, "set", {{"a.txt", bytes("x")}})),
            "cannot create export folder");
  EXPECT_THAT(names_in(dir()), ::testing::IsEmpty());
}

TEST(UniqueIn, CaseOfAsciiLettersIsIgnored) {
  const FileSet set = {{"attachments/001/scan.pdf", {}}, {"notes", {}}, {"Notes (1)", {}}};
  EXPECT_EQ(notarize::unique_in(set, "attachments/001/Scan.pdf"), "attachments/001/Scan (1).pdf");
  EXPECT_EQ(notarize::unique_in(set, "NOTES"), "NOTES (2)");
  EXPECT_EQ(notarize::unique_in(set, "other.pdf"), "other.pdf");
}

TEST(Base64, OfFileContents) {
  EXPECT_EQ(files::base64(bytes("abc")), "YWJj");
  EXPECT_EQ(files::base64(bytes("ab")), "YWI=");
  // The standard alphabet's last two signs, not the URL-safe ones; no line breaks.
  EXPECT_EQ(files::base64(bytes("\xfb\xff")), "+/8=");
  EXPECT_EQ(files::base64(bytes("a")), "YQ==");
  EXPECT_EQ(files::base64(bytes("")), "");
  EXPECT_EQ(files::base64(std::vector<std::uint8_t>(300, 0)).size(), 400u);
  EXPECT_EQ(files::base64(std::vector<std::uint8_t>(300, 0)).find('\n'), std::string::npos);
}

// Attachment bytes from the store, or fetched through the real on-demand ingest.
class AttachmentBytes : public sync::testing::BodyEngineTest {
 protected:
  AttachmentBytes() { ingest_ = std::make_shared<sync::SyncIngest>(engine_); }

  Result<std::vector<std::uint8_t>> load(contract::ids::AttachmentId id, bool with_ingest,
                                         kernel::Caller caller = kernel::Caller::system()) {
    auto builder = kernel::Ctx::builder();
    builder.provide<::orvel::store::Db>(
        std::shared_ptr<::orvel::store::Db>(std::shared_ptr<void>(), &db()));
    if (with_ingest) builder.provide<kernel::MailIngestApi>(ingest_);
    asio::io_context io;
    return orvel::testing::run(io, files::attachment_bytes(builder.build(), std::move(caller), id));
  }

  std::shared_ptr<sync::SyncIngest> ingest_;
};

TEST_F(AttachmentBytes, MissingContentIsFetchedOnceThenReadFromTheStore) {
  const auto id = remote_attachment("m1");
  auto unwired = load(id, false);
  ASSERT_FALSE(unwired.has_value());
  EXPECT_EQ(unwired.error().message, "service not wired");

  auto fetched = load(id, true);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), "remote bytes");
  auto stored = load(id, false);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(*stored, *fetched);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/m1/attachments/att-1"), 1);
}

// A fetch the ingest refuses ends with the ingest's own answer (not a guess that the content
// is merely unavailable), and the fetch is made for the asking caller, whose accounts bound it.
TEST_F(AttachmentBytes, AFailedFetchGivesTheIngestsError) {
  google_.fail("GET /gmail/v1/users/me/messages/m3/attachments/att-1", {.status = 404}, 100);
  const auto gone = remote_attachment("m3");
  const auto elsewhere = remote_attachment("m4");
  kernel::Caller other = kernel::Caller::system();
  other.accounts = std::vector{kernel::AccountId(kAccount.value() + 1)};
  struct Case {
    const char* name;
    contract::ids::AttachmentId id;
    kernel::Caller caller;
  };
  for (const auto& c : {Case{"gone at the provider", gone, kernel::Caller::system()},
                        Case{"another account's", elsewhere, other}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto direct = orvel::testing::run(io, ingest_->ensure_attachment(c.caller, c.id, 0));
    ASSERT_FALSE(direct.has_value());
    auto loaded = load(c.id, true, c.caller);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, direct.error().code);
    EXPECT_EQ(loaded.error().message, direct.error().message);
  }
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/m4/attachments/att-1"), 0);
}

// A task that waits for a reader must leave its thread free: here the only reader is held by
// a job that a handler on the same io thread lets go. A read that blocked the thread would
// wait for ever; the watchdog lets the holder go after a generous time (a guard against a
// hang, not a measure of speed) and notes that it had to.
TEST_F(AttachmentBytes, WaitingForAReaderLeavesTheTasksThreadFree) {
  const auto id = remote_attachment("m5");
  ASSERT_TRUE(load(id, true).has_value());
  reopen(1);

  std::promise<void> release;
  std::once_flag released;
  auto let_go = [&] { std::call_once(released, [&] { release.set_value(); }); };
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> taken;
  std::promise<void> holder_done;
  db().read_async(
      [&, go](const ::orvel::store::Connection&) -> std::expected<int, ::orvel::store::StoreError> {
        taken.set_value();
        go.wait();
        return 0;
      },
      [&](std::expected<int, ::orvel::store::StoreError>) { holder_done.set_value(); });
  taken.get_future().wait();

  std::promise<void> finished;
  std::atomic<bool> watchdog_fired{false};
  std::thread watchdog([&, done = finished.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      watchdog_fired = true;
      let_go();
    }
  });

  auto builder = kernel::Ctx::builder();
  builder.provide<::orvel::store::Db>(
      std::shared_ptr<::orvel::store::Db>(std::shared_ptr<void>(), &db()));
  asio::io_context io;
  auto outcome = orvel::testing::spawn_on(
      io, files::attachment_bytes(builder.build(), kernel::Caller::system(), id));
  asio::post(io, let_go);
  io.run();
  finished.set_value();
  watchdog.join();
  holder_done.get_future().wait();

  EXPECT_FALSE(watchdog_fired) << "the read held the io thread while it waited for a reader";
  ASSERT_TRUE(outcome->done);
  auto loaded = outcome->get();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(std::string(loaded->begin(), loaded->end()), "remote bytes");
}

// An export reads each blob once; its chunks must pass through the reader's page cache
// without filling it, and the reader must keep the cache size it had.
TEST_F(AttachmentBytes, ReadingOnceLeavesTheReadersCacheAsItWas) {
  std::vector<std::uint8_t> content(::orvel::store::blob::kPutLimit);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  auto blob = db().write([&](::orvel::store::WriteTx& tx) {
    return ::orvel::store::blob::put(tx, "attachment", content);
  });
  ASSERT_TRUE(blob.has_value());
  struct Case {
    bool once;
    bool cache_filled;
  };
  for (const auto& [once, cache_filled] : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(once ? "once" : "cached");
    auto seen = db().read([&](const ::orvel::store::Connection& conn)
                              -> std::expected<bool, ::orvel::store::StoreError> {
      auto size_before = conn.query_int64("PRAGMA cache_size");
      auto bytes = once ? files::blob_bytes_once(conn, *blob) : files::blob_bytes(conn, *blob);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) {
        EXPECT_EQ(*bytes, content);
      }
      auto size_after = conn.query_int64("PRAGMA cache_size");
      EXPECT_TRUE(size_before && size_after && *size_before == *size_after);
      int used = 0;
      int high = 0;
      sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
      return static_cast<std::size_t>(used) >= content.size();
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, cache_filled);
  }
}

}  // namespace
}  // namespace orvel::flows
