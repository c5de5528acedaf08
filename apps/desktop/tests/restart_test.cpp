// The shell over profiles that did not end well: a database written by a newer build leaves
// the window up with every bridge call answered "runtime not started", its header saying
// why, beside the recovery offer, a home it cannot use says so in the window's header, and a shell
// killed while a stream writes starts again cleanly, its stream gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "orvel/runtime/builder.h"
#include "orvel/store/db.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "shell.h"
#include "state.h"
#include "x_display.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The XDG folders of a home, as variables of this process or of a child.
std::vector<std::pair<std::string, std::string>> folders(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_STATE_HOME", (home / "state").string()}};
}

// Whether a message dialog (the recovery offer, in either language) is showing.
bool dialog_shown() {
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
    g_object_unref(window);
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) return true;
  }
  return false;
}

// The console's header once the page has asked the runtime: its state and its text.
std::optional<std::pair<std::string, std::string>> runtime_header(Shell& shell) {
  std::optional<std::pair<std::string, std::string>> out;
  shell.pump_until(
      [&] {
        const auto answer = shell.eval("main", R"js(
          const el = document.getElementById("runtime");
          return el ? { state: el.dataset.state ?? "", text: el.textContent } : null;
        )js");
        if (!answer) return false;
        const Json got = Json::parse(*answer, nullptr, false);
        if (!got.is_object() || got["state"].get<std::string>().empty()) return false;
        out.emplace(got["state"].get<std::string>(), got["text"].get<std::string>());
        return true;
      },
      20s);
  return out;
}

TEST(NewerDatabase, TheWindowStaysUpAndEveryCallAnswersRuntimeNotStarted) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  for (const auto& [name, value] : folders(home.path())) {
    fs::create_directories(value);
    setenv(name.c_str(), value.c_str(), 1);
  }
  unsetenv("ORVEL_DATA_DIR");
  {
    // A profile that a later build has moved on.
    auto builder = runtime::RuntimeBuilder::from_env();
    ASSERT_TRUE(builder);
    asio::thread_pool pool(2);
    auto seeded = std::move(*builder).build(pool.get_executor());
    ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
    ASSERT_TRUE(seeded->db().raw([](store::Writer& writer) {
      return store::writer_connection(writer).exec("PRAGMA user_version = 9999");
    }));
    (void)seeded->shutdown();
    pool.join();
  }
  std::optional<int> exited;
  ShellOptions options;
  options.app_id = "org.orvel.desktop.newer" + std::to_string(getpid());
  options.recovery.exit = [&](int code) { exited = code; };
  options.recovery.relaunch = [] { ADD_FAILURE() << "relaunched without a copy"; };
  Shell shell(std::move(options));
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell.pump_until([&] { return shell.page_ready("main"); }, 30s));
  EXPECT_EQ(shell.state().runtime(), nullptr);
  EXPECT_TRUE(shell.pump_until([] { return dialog_shown(); }, 10s));
  auto answer = shell.eval("main", R"js(
    const call = async (f) => { try { return { value: await f() }; } catch (e) { return { error: e }; } };
    return {
      query: await call(() => orvel.op("account.list", {})),
      mutation: await call(() => orvel.op("settings.patch", {}, "key-1")),
      stream: await call(() => orvel.opStream("assist.cowrite", {}, "s-1", () => {})),
      cancel: await call(() => orvel.opCancel("s-1")),
    };
  )js",
                           20s);
  ASSERT_TRUE(answer);
  const Json got = Json::parse(*answer, nullptr, false);
  for (const char* call : {"query", "mutation", "stream", "cancel"}) {
    EXPECT_EQ(got[call]["error"]["code"], "INTERNAL") << call << " " << got;
    // The answer alone, never the start's own error: the header learns why from the shell.
    EXPECT_EQ(got[call]["error"]["message"], "runtime not started") << call << " " << got;
  }
  const auto header = runtime_header(shell);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->first, "not-started");
  EXPECT_THAT(header->second, ::testing::StartsWith("runtime not started: database: "));
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_FALSE(exited);
  shell.stop();
}

// A home named relative (the README's own Maildir example once did): the window still
// opens, and its header says that the runtime did not start, with the variable and its
// value; every call answers "runtime not started", and closing it ends the shell. Before, the
// header said nothing but "Bridge: ready" and the closed window stayed behind, hidden.
TEST(RelativeHome, TheWindowSaysTheRuntimeDidNotStartAndWhy) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  for (const auto& [name, value] : folders(home.path())) setenv(name.c_str(), value.c_str(), 1);
  setenv("HOME", "build/run-maildir", 1);
  unsetenv("ORVEL_DATA_DIR");
  ShellOptions options;
  options.app_id = "org.orvel.desktop.relative" + std::to_string(getpid());
  Shell shell(std::move(options));
  orvel::testing::LogCapture logs;
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell.pump_until([&] { return shell.page_ready("main"); }, 30s));
  EXPECT_EQ(shell.state().runtime(), nullptr);
  const std::string why =
      "runtime not started: paths: path must be absolute (HOME is \"build/run-maildir\")";
  // Logged by the setup under the shell's own target: the start error, and what it is about.
  EXPECT_EQ(logs.line("runtime failed to start"),
            "error orvel_desktop runtime failed to start error=paths: path must be absolute "
            "detail=HOME is \"build/run-maildir\"");
  EXPECT_EQ(shell.state().start_failure(), why.substr(std::string("runtime not started: ").size()));
  const auto header = runtime_header(shell);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->first, "not-started");
  EXPECT_EQ(header->second, why);
  auto answer = shell.eval("main", R"js(
    try { await orvel.op("account.list", {}); return null; } catch (e) { return e; }
  )js");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(*answer, nullptr, false)["message"], "runtime not started") << *answer;
  // Closing the main window ends the shell, every window with it, rather than hiding it
  // over nothing and leaving the process running.
  ASSERT_TRUE(shell.open(WindowKind{PrintWindow{}}, true));
  ASSERT_TRUE(shell.pump_until([&] { return shell.visible("print"); }, 10s));
  shell.request_close("main");
  EXPECT_TRUE(shell.pump_until([&] { return !shell.visible("print"); }, 10s));
  shell.stop();
  setenv("HOME", home.path().c_str(), 1);
}

// Killed at random moments while the page's stream writes a row per frame: each next start
// opens the profile, answers the page's calls, and knows nothing of the old stream.
TEST(KilledShell, TheNextStartWorksAndTheStreamIsGone) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  std::vector<orvel::testing::ChildProcess::EnvChange> env = {{"ORVEL_DATA_DIR", std::nullopt}};
  for (const auto& [name, value] : folders(home.path())) {
    fs::create_directories(value);
    env.emplace_back(name, value);
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      orvel::testing::ChildProcess child(ORVEL_SHELL_CHILD, {"stream"}, env,
                                         home.path() / ("stream" + std::to_string(round)));
      ASSERT_TRUE(child.wait_for_output("streaming", 90s)) << child.output();
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      child.signal(SIGKILL);
      EXPECT_EQ(child.wait(20s), 128 + SIGKILL);
    }
    orvel::testing::ChildProcess check(ORVEL_SHELL_CHILD, {"check"}, env,
                                       home.path() / ("check" + std::to_string(round)));
    ASSERT_EQ(check.wait(90s), 0) << check.output();
    const std::string out = check.output();
    const auto at = out.find("check ");
    ASSERT_NE(at, std::string::npos) << out;
    const Json got = Json::parse(out.substr(at + 6, out.find('\n', at) - at - 6), nullptr, false);
    EXPECT_TRUE(got["query"].contains("value")) << got;
    EXPECT_EQ(got["attach"]["error"]["message"], "stream unknown; restart the stream") << got;
  }
}

}  // namespace
}  // namespace orvel::desktop
