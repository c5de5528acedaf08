// One home, one runtime: a second start of the program on a home that a run holds is refused
// at once, names the running one and leaves it (its socket for outside AI clients included)
// as it was; a run killed outright leaves the home free for the next. A disk that fills under
// a first sync is said, with the folder and the room needed, and the sync ends once there is
// room.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app_home.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only keeps a hung program from hanging the suite; no case needs anywhere near as long.
constexpr auto kHomeGuard = 90s;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether any file under `root` holds `text`.
bool any_file_says(const fs::path& root, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it->is_regular_file() && file_text(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(OneHome, ASecondStartIsRefusedAndAKilledRunLeavesTheHomeFree) {
  ::orvel::testing::FakeGoogle google;
  google.mailbox([&](::orvel::testing::FakeMailbox& box) {
    (void)::orvel::testing::generate_mailbox(box, {.seed = 7, .messages = 20});
  });
  const HeadlessHome home;
  auto first = home.run({}, google.base_url(), home.client_file(), "first.log");
  ASSERT_TRUE(first.wait_for_output("first sync complete", kHomeGuard)) << first.output();
  const std::string socket = mcp_socket_of(first.output());
  ASSERT_FALSE(socket.empty()) << first.output();
  ASSERT_FALSE(mcp_hello_answer(socket).empty()) << "the first run's socket answers";
  const ino_t bound = inode_of(socket);
  const std::string named = "(process " + std::to_string(first.pid()) + ")";

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"headless", {}},
      {"the bridge's background start", {"--background"}},
      {"a sign-in", {"--connect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = home.run(c.args, google.base_url(), home.client_file(), "second.log");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(kHomeGuard), 1) << second.output();
    EXPECT_THAT(second.output(), ::testing::HasSubstr("orvel already runs on the home "));
    EXPECT_THAT(second.output(), ::testing::HasSubstr(named));
    EXPECT_THAT(second.output(), ::testing::Not(::testing::HasSubstr("orvel running")));
    EXPECT_EQ(inode_of(socket), bound) << "the socket file is the first run's";
    EXPECT_FALSE(mcp_hello_answer(socket).empty()) << "the first run still answers";
    EXPECT_FALSE(any_file_says(home.root(), "already runs")) << "nothing of it was logged";
  }

  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(kHomeGuard).has_value());
  auto after = home.run({}, google.base_url(), home.client_file(), "after.log");
  ASSERT_TRUE(after.wait_for_output("account 1 up to date", kHomeGuard)) << after.output();
  EXPECT_FALSE(mcp_hello_answer(mcp_socket_of(after.output())).empty()) << after.output();
  after.signal(SIGTERM);
  EXPECT_EQ(after.wait(kHomeGuard), 0) << after.output();
}

// A first sync on a small file system that fills: the terminal says the disk is nearly full
// before, and full when it is, naming the folder and the room needed; once room is made the
// sync goes on by itself and ends with every message. The small file system is a tmpfs of a
// private mount namespace, mounted over the home, most of it taken by a filler file.
TEST(FullDisk, AFirstSyncThatFillsTheDiskSaysSoAndEndsOnceThereIsRoom) {
  constexpr std::size_t kMessages = 400;
  ::orvel::testing::FakeGoogle google;
  google.mailbox([&](::orvel::testing::FakeMailbox& box) {
    (void)::orvel::testing::generate_mailbox(box, {.seed = 11, .messages = kMessages});
  });
  const HeadlessHome home;
  // sh -c SCRIPT PROGRAM ARGS...: $0 is the program. 77: no tmpfs could be mounted here.
  const std::string script =
      "mount -t tmpfs -o size=200M tmpfs \"$HOME\" 2>/dev/null || exit 77; "
      "head -c 196M /dev/zero > \"$HOME/filler\" || exit 77; exec \"$0\" \"$@\"";
  auto app =
      home.run_wrapped({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                       {"--headless"}, google.base_url(), home.client_file(), "full.log",
                       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_TRUE(app.started());
  if (!app.wait_for_output("orvel running (headless)", kHomeGuard)) {
    const std::optional<int> status = app.wait(kHomeGuard);
    if (status == 77 || app.output().find("unshare:") != std::string::npos) {
      GTEST_SKIP() << "no private tmpfs can be mounted here (needs unshare and the right to "
                      "mount): "
                   << app.output();
    }
    FAIL() << app.output();
  }
  const std::string output_start = app.output();
  const std::string tag = "  data: ";
  const auto at = output_start.find(tag);
  ASSERT_NE(at, std::string::npos) << output_start;
  const std::string data =
      output_start.substr(at + tag.size(), output_start.find('\n', at) - at - tag.size());

  ASSERT_TRUE(app.wait_for_output("disk full: ", kHomeGuard)) << app.output();
  const std::string said = app.output();
  EXPECT_THAT(said, ::testing::HasSubstr("disk nearly full: " + data + " has "));
  EXPECT_LT(said.find("disk nearly full: "), said.find("disk full: ")) << "said before it fills";
  EXPECT_THAT(said, ::testing::HasSubstr("disk full: " + data + " has "));
  EXPECT_THAT(said, ::testing::HasSubstr("orvel needs at least 64 MiB free there"));
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("first sync complete")));

  // Room made from outside, through the program's own view of its mounts.
  const fs::path filler = fs::path("/proc") / std::to_string(app.pid()) / "root" /
                          home.root().relative_path() / "filler";
  ASSERT_TRUE(fs::remove(filler)) << filler;
  ASSERT_TRUE(app.wait_for_output("first sync complete: " + std::to_string(kMessages) + " messages",
                                  kHomeGuard))
      << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(kHomeGuard), 0) << app.output();
}

}  // namespace
}  // namespace orvel::desktop
