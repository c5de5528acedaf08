// One home, one runtime: a second start of the program on a home that a run holds is refused
// at once, names the running one and leaves it (its socket for outside AI clients included)
// as it was; a run killed outright leaves the home free for the next.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace
}  // namespace orvel::desktop
