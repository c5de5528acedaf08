// The window as a person starts it: the orvel program under a private X server and session
// bus against the fake Google server signs in, finishes a first sync with its background
// fetches, starts again with the account present, and stops cleanly on SIGINT, on SIGTERM
// and when the X server goes away; its badge reaches the desktop's launcher. In this
// process, a shell of the tests' own shows that a child frame of an app page gets no bridge
// and closes it while there, that page functions never see the window's token, that a call
// body no operation could take is refused unread, that a compose window is built ahead, that
// a draft's own compose window is found again when no map entry names it, and that a page
// whose web process crashed is loaded again and says so; in a second shell of its own after
// that one, that printing opens the main page's print panel; and with no shell left, that
// the image scheme checks a request before it answers that it is not ready.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_home.h"
#include "desktop_ops.h"
#include "ipc.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/temp_dir.h"
#include "own_shell.h"
#include "shell.h"
#include "shell_host.h"
#include "state.h"
#include "x_display.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::orvel::testing::ChildProcess;
using Json = nlohmann::json;

// Only keeps a hung program from hanging the suite; no case needs anywhere near as long.
constexpr auto kHangGuard = 90s;

// The fake desktop on the session bus, which hears the launcher badge's signals.
class FakeDesktop {
 public:
  FakeDesktop() {
    daemon_ = start_daemon(ORVEL_FAKE_DESKTOP, {});
    up_ = daemon_->read_line(10s) == "ready";
  }
  bool up() const { return up_; }

  // Every count a launcher badge signal carried so far.
  std::vector<std::int64_t> badge_counts() const {
    std::vector<std::int64_t> counts;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return counts;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.orvel.FakeDesktop", "/org/orvel/FakeDesktop", "org.orvel.FakeDesktop", "Records",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      const gchar* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      for (const auto& record : Json::parse(text, nullptr, false)) {
        if (record.value("signal", "") == "LauncherEntry.Update" && record.contains("count")) {
          counts.push_back(record["count"].get<std::int64_t>());
        }
      }
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return counts;
  }

 private:
  std::unique_ptr<Daemon> daemon_;
  bool up_ = false;
};

// The program in its window (DISPLAY and the session bus are this process's unless given),
// in a home of its own.
class WindowHome : public AppHome {
 public:
  ChildProcess run(std::vector<std::string> args, const std::string& origin, const std::string& log,
                   std::vector<EnvChange> more = {}) const {
    more.insert(more.begin(), {{"ORVEL_E2E_BACKGROUND", "1"}, {"GTK_USE_PORTAL", "0"}});
    return AppHome::run(std::move(args), origin, client_file(), log, more);
  }
};

// What every clean stop of the window leaves in its output.
// A shell of its own application id, without the compose pre-warm, against an address no
// server answers on.
std::unique_ptr<Shell> start_offline_shell(const std::string& app_id) {
  ShellOptions options;
  options.app_id = app_id;
  options.prewarm_compose = false;
  return start_shell(std::move(options), "http://127.0.0.1:9");
}

// Fills the room a shell just left with garbage, so that a source still pointing into it
// reads garbage, and runs the main loop for `span`.
void run_in_freed_room(std::chrono::milliseconds span) {
  std::vector<std::unique_ptr<char[]>> filler;
  for (int i = 0; i < 4096; ++i) {
    filler.push_back(std::make_unique<char[]>(64 + (i % 32) * 16));
    std::memset(filler.back().get(), 0x5a, 64 + (i % 32) * 16);
  }
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
}

void expect_clean_stop(ChildProcess& app, int signal) {
  SCOPED_TRACE("signal " + std::to_string(signal));
  if (signal != 0) app.signal(signal);
  EXPECT_EQ(app.wait(kHangGuard), 0) << app.output();
  const std::string output = app.output();
  EXPECT_THAT(output, ::testing::HasSubstr("orvel stopped (0 service(s) timed out"));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("CRITICAL")));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("sign-in failed")));
}

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Display::up()) GTEST_SKIP() << "no X server could be started";
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      made_ = ::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = 80});
    });
  }
  ::orvel::testing::FakeGoogle google_;
  ::orvel::testing::GeneratedMailbox made_;
  WindowHome home_;
};

TEST_F(WindowRun, SignsInSyncsAndStartsAgainStoppingCleanlyOnEachSignal) {
  const FakeDesktop desktop;
  ASSERT_TRUE(desktop.up());
  ASSERT_GT(made_.label_counts["UNREAD"], 0u);
  {
    auto first = home_.run({}, google_.base_url(), "first.log");
    ASSERT_TRUE(first.wait_for_output("background fetches done", kHangGuard)) << first.output();
    EXPECT_THAT(first.output(), ::testing::HasSubstr("sign-in: waitingForConsent"));
    EXPECT_THAT(first.output(), ::testing::HasSubstr("connected account "));
    EXPECT_THAT(first.output(), ::testing::HasSubstr("first sync complete: 80 messages"));
    // The unread count reaches the launcher: the runtime's native services are the desktop's.
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    bool badged = false;
    while (!badged && std::chrono::steady_clock::now() < end) {
      for (const auto count : desktop.badge_counts()) badged = badged || count > 0;
      if (!badged) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(badged) << first.output();
    expect_clean_stop(first, SIGINT);
  }
  {
    auto again = home_.run({}, google_.base_url(), "again.log");
    ASSERT_TRUE(again.wait_for_output("account 1 up to date: 80 messages", kHangGuard))
        << again.output();
    EXPECT_THAT(again.output(), ::testing::Not(::testing::HasSubstr("connected account")));
    expect_clean_stop(again, SIGTERM);
  }
}

// Ctrl-C on `xvfb-run ... scripts/run` ends the X server first: the program still shuts
// down the way a quit does.
TEST_F(WindowRun, LosingTheDisplayShutsDownCleanly) {
  auto xvfb =
      start_daemon("Xvfb", {"-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"});
  const std::string number = xvfb->read_line(10s).value_or("");
  ASSERT_FALSE(number.empty());
  auto app = home_.run({}, google_.base_url(), "lost.log", {{"DISPLAY", ":" + number}});
  ASSERT_TRUE(app.wait_for_output("first sync complete", kHangGuard)) << app.output();
  xvfb.reset();
  expect_clean_stop(app, 0);
}

// A home has one runtime, whichever way each was started: a window started over a headless
// run, or a headless run over a window, is refused at once and names the running process,
// whose socket for outside AI clients still answers.
TEST_F(WindowRun, ASecondStartOnTheHomeIsRefusedEitherWay) {
  struct Case {
    std::string name;
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  const std::vector<Case> cases = {
      {"a window over a headless run", {"--headless"}, {}},
      {"a headless run over a window", {}, {"--headless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowHome home;
    auto first = home.run(c.first, google_.base_url(), "first.log");
    ASSERT_TRUE(first.wait_for_output("first sync complete", kHangGuard)) << first.output();
    const std::string socket = mcp_socket_of(first.output());
    ASSERT_FALSE(mcp_hello_answer(socket).empty()) << first.output();
    auto second = home.run(c.second, google_.base_url(), "second.log");
    EXPECT_EQ(second.wait(kHangGuard), 1) << second.output();
    EXPECT_THAT(second.output(), ::testing::HasSubstr("orvel already runs on the home "));
    EXPECT_THAT(second.output(),
                ::testing::HasSubstr("(process " + std::to_string(first.pid()) + ")"));
    EXPECT_FALSE(mcp_hello_answer(socket).empty()) << "the first run still answers";
    expect_clean_stop(first, SIGTERM);
  }
}

TEST(WindowArguments, HelpPrintsTheUsageAndExitsZero) {
  const ::orvel::testing::TempDir dir;
  ChildProcess help(ORVEL_APP_BINARY, {"--help"}, {}, dir.path() / "help.log");
  EXPECT_EQ(help.wait(kHangGuard), 0);
  EXPECT_THAT(help.output(), ::testing::StartsWith("usage: orvel"));
  EXPECT_THAT(help.output(), ::testing::HasSubstr("--fresh-start"));
  ChildProcess unknown(ORVEL_APP_BINARY, {"--frobnicate"}, {}, dir.path() / "unknown.log");
  EXPECT_EQ(unknown.wait(kHangGuard), 2);
  EXPECT_THAT(unknown.output(), ::testing::HasSubstr("unknown argument --frobnicate"));
}

TEST(BridgeRequest, OnlyTheIpcHostWithTheWindowsTokenNamesACommand) {
  struct Case {
    std::string uri;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"orvel-ipc://ipc/op?t=tok", "op"},
      {"orvel-ipc://ipc/op_stream?t=tok", "op_stream"},
      {"orvel-ipc://evil/op?t=tok", std::nullopt},
      {"orvel-ipc://ipc.evil/op?t=tok", std::nullopt},
      {"orvel-ipc://ipc:80/op?t=tok", std::nullopt},
      {"orvel-ipc://x@ipc/op?t=tok", std::nullopt},
      {"orvel-ipc://ipc/op/more?t=tok", std::nullopt},
      {"orvel-ipc://ipc/op?t=other", std::nullopt},
      {"orvel-ipc://ipc/op?t=tok&t=other", std::nullopt},
      {"orvel-ipc://ipc/op?t=tok#x", std::nullopt},
      {"orvel-ipc://ipc/op", std::nullopt},
      {"orvel-ipc://ipc/?t=tok", std::nullopt},
      {"orvel-app://ipc/op?t=tok", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipc::request_command(c.uri, "tok"), c.command) << c.uri;
  }
  EXPECT_EQ(ipc::request_command("orvel-ipc://ipc/op?t=", ""), std::nullopt);
}

// A shell of this process's own on a temporary profile.
class OwnShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Display::up()) return;
    home_ = std::make_unique<orvel::testing::TempDir>();
    google_ = std::make_unique<orvel::testing::FakeGoogle>();
    use_home(home_->path());
    ShellOptions options;
    options.app_id = "org.orvel.desktop.window" + std::to_string(getpid());
    shell_ = start_shell(std::move(options), google_->base_url());
  }
  static void TearDownTestSuite() {
    shell_.reset();
    google_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!Display::up() || !shell_) GTEST_SKIP() << "no X server could be started";
    ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 10s));
  }
  static Json page(std::string_view body) {
    auto answer = shell_->eval("main", body, 60s);
    if (!answer) return Json{{"timeout", true}};
    return Json::parse(*answer, nullptr, false);
  }

  static inline std::unique_ptr<orvel::testing::TempDir> home_;
  static inline std::unique_ptr<orvel::testing::FakeGoogle> google_;
  static inline std::unique_ptr<Shell> shell_;
};

constexpr const char* kCall = R"js(
  const call = async (f) => { try { await f(); return "ok"; } catch (e) { return e.code || String(e); } };
)js";

// Every window shows the application's icon: the name the desktop entry gives, which the
// display's icon theme finds, a picture of 1024 x 1024.
TEST_F(OwnShell, WindowsShowTheApplicationsIcon) {
  ASSERT_STREQ(gtk_window_get_default_icon_name(), "org.orvel.desktop");
  std::optional<std::filesystem::path> file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_->path() / "cache")) {
    if (entry.path().filename() == "org.orvel.desktop.png") file = entry.path();
  }
  ASSERT_TRUE(file);
  // The lookup a window makes for its icon ends at that file.
  GtkIconPaintable* found = gtk_icon_theme_lookup_icon(
      gtk_icon_theme_get_for_display(gdk_display_get_default()), "org.orvel.desktop", nullptr, 48,
      1, GTK_TEXT_DIR_NONE, static_cast<GtkIconLookupFlags>(0));
  GFile* source = gtk_icon_paintable_get_file(found);
  char* source_path = source ? g_file_get_path(source) : nullptr;
  EXPECT_EQ(source_path ? std::string(source_path) : std::string(), file->string());
  g_free(source_path);
  if (source) g_object_unref(source);
  g_object_unref(found);
  GError* error = nullptr;
  GdkTexture* texture = gdk_texture_new_from_filename(file->c_str(), &error);
  ASSERT_NE(texture, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_texture_get_width(texture), 1024);
  EXPECT_EQ(gdk_texture_get_height(texture), 1024);
  g_object_unref(texture);
}

TEST_F(OwnShell, AChildFrameOfTheAppsOriginGetsNoBridgeAndClosesItWhileThere) {
  auto got = page(std::string(kCall) + R"js(
    const list = () => orvel.op("account.list", {});
    const add = async (attributes) => {
      const frame = document.createElement("iframe");
      for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
      const loaded = new Promise((r) => frame.addEventListener("load", r, { once: true }));
      document.body.appendChild(frame);
      await loaded;
      return frame;
    };
    const kinds = {
      srcdoc: { srcdoc: "<p>child</p>" },
      sameOrigin: { src: "/bridge.js" },
      sandboxedWithScripts: { srcdoc: "<p>child</p>", sandbox: "allow-same-origin allow-scripts" },
      otherOrigin: { srcdoc: "<p>child</p>", sandbox: "allow-scripts" },
      withoutScripts: { srcdoc: "<p>child</p>", sandbox: "allow-same-origin" },
      relabelled: { srcdoc: "<p>child</p>", sandbox: "allow-same-origin" },
    };
    const out = { before: await call(list) };
    for (const [name, attributes] of Object.entries(kinds)) {
      const frame = await add(attributes);
      if (name === "relabelled") frame.setAttribute("sandbox", "");
      let own = "unreachable";
      try { own = frame.contentWindow.orvel === undefined ? "absent" : "present"; } catch (e) {}
      let throughParent = "unreachable";
      try { throughParent = await call(() => frame.contentWindow.parent.orvel.op("account.list", {})); } catch (e) {}
      out[name] = { own, throughParent, fromTop: await call(list) };
      frame.remove();
    }
    // A frame's script could rewrite this page's builtins first: the check does not use them.
    const saved = [WeakSet.prototype.has, String.prototype.toLowerCase, RegExp.prototype.exec,
                   Element.prototype.hasAttribute];
    WeakSet.prototype.has = () => false;
    String.prototype.toLowerCase = () => "allow-same-origin";
    RegExp.prototype.exec = () => null;
    Element.prototype.hasAttribute = () => true;
    const patched = await add({ srcdoc: "<p>child</p>" });
    const withPatches = await call(list);
    [WeakSet.prototype.has, String.prototype.toLowerCase, RegExp.prototype.exec,
     Element.prototype.hasAttribute] = saved;
    patched.remove();
    out.patched = withPatches;
    out.after = await call(list);
    return out;
  )js");
  EXPECT_EQ(got["before"], "ok") << got;
  for (const char* kind : {"srcdoc", "sameOrigin", "sandboxedWithScripts", "relabelled"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(got[kind]["own"], "absent") << got;
    EXPECT_EQ(got[kind]["throughParent"], "PERMISSION_DENIED") << got;
    EXPECT_EQ(got[kind]["fromTop"], "PERMISSION_DENIED") << got;
  }
  // A frame of another origin cannot reach this one (its `parent` is this page's own window
  // again, called from here); one without script cannot call.
  EXPECT_EQ(got["otherOrigin"],
            (Json{{"own", "unreachable"}, {"throughParent", "ok"}, {"fromTop", "ok"}}));
  EXPECT_EQ(got["withoutScripts"]["own"], "absent");
  EXPECT_EQ(got["withoutScripts"]["fromTop"], "ok");
  EXPECT_EQ(got["patched"], "PERMISSION_DENIED");
  EXPECT_EQ(got["after"], "ok");
}

TEST_F(OwnShell, PageFunctionsNeverSeeTheWindowsToken) {
  auto got = page(std::string(kCall) + R"js(
    const seen = [];
    const fetchBefore = window.fetch, jsonBefore = Response.prototype.json;
    window.fetch = (url, options) => { seen.push(String(url)); return fetchBefore(url, options); };
    Response.prototype.json = function () { seen.push("json"); return jsonBefore.call(this); };
    const result = await call(() => orvel.op("account.list", {}));
    window.fetch = fetchBefore;
    Response.prototype.json = jsonBefore;
    return { result, seen };
  )js");
  EXPECT_EQ(got["result"], "ok") << got;
  EXPECT_EQ(got["seen"], Json::array()) << got;
}

TEST_F(OwnShell, ACallBodyNoOperationCouldTakeIsRefusedUnread) {
  const std::string sizes = "const over = " + std::to_string(ops::kMaxCallBytes + 1) +
                            ", under = " + std::to_string(2 * 1024 * 1024) + ";";
  auto got = page(sizes + R"js(
    const send = async (size) => {
      const text = '{"id":"account.list","input":{"pad":"' + "x".repeat(size - 40) + '"}}';
      try { await orvel.raw("op", text.padEnd(size, " ")); return "ok"; }
      catch (e) { return e.message || e.code; }
    };
    return { over: await send(over), under: await send(under) };
  )js");
  EXPECT_EQ(got["over"], "bridge refused 413") << got;
  // Below the bound the call is read and reaches the operation, whatever it then says.
  EXPECT_NE(got["under"], "bridge refused 413") << got;
  EXPECT_TRUE(got["under"].is_string()) << got;
}

// A page's call with an idempotency key, over the running runtime: the name is looked up
// before the key, only a mutation reads the key, its length counts bytes, and a null key
// is no key.
TEST_F(OwnShell, APagesIdempotencyKeyIsReadOnlyForARegisteredMutation) {
  auto got = page(R"js(
    const outcome = async (f) => {
      try { await f(); return "ok"; } catch (e) { return (e.code || "") + " " + (e.message || ""); }
    };
    const raw = (text) => outcome(() => orvel.raw("op", text));
    return {
      unknown: await outcome(() => orvel.op("nope.unknown", {}, "k".repeat(200))),
      query: await outcome(() => orvel.op("account.list", {}, "")),
      over: await outcome(() => orvel.op("draft.delete", {}, "k".repeat(129))),
      wide: await outcome(() => orvel.op("draft.delete", {}, "\u20ac".repeat(43))),
      empty: await outcome(() => orvel.op("draft.delete", {}, "")),
      most: await outcome(() => orvel.op("draft.delete", {}, "k".repeat(128))),
      none: await raw('{"id":"draft.delete","input":{},"idempotencyKey":null}'),
      number: await raw('{"id":"draft.delete","input":{},"idempotencyKey":7}'),
    };
  )js");
  const std::string too_long = "VALIDATION_FAILED idempotency key must be 1-128 chars";
  EXPECT_EQ(got["unknown"], "UNSUPPORTED unknown operation") << got;
  EXPECT_EQ(got["query"], "ok") << got;
  EXPECT_EQ(got["over"], too_long) << got;
  EXPECT_EQ(got["wide"], too_long) << got;
  EXPECT_EQ(got["empty"], too_long) << got;
  // Accepted keys reach the operation, which refuses its empty input on its own terms.
  for (const char* accepted : {"most", "none"}) {
    ASSERT_TRUE(got[accepted].is_string()) << got;
    EXPECT_NE(got[accepted], too_long) << accepted;
    EXPECT_NE(got[accepted], "ok") << accepted;
  }
  EXPECT_EQ(got["most"], got["none"]) << got;
  EXPECT_EQ(got["number"], "VALIDATION_FAILED input does not match the operation schema") << got;
}

TEST_F(OwnShell, AComposeWindowIsBuiltAheadAndTakenByTheNextDraft) {
  ASSERT_TRUE(shell_->pump_until([] { return shell_->has_window("compose-pool-1"); }, kHangGuard));
  EXPECT_FALSE(shell_->visible("compose-pool-1"));
  ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("compose-pool-1"); }, 30s));
  EXPECT_EQ(shell_->state().pool_counter.load(), 1u);
  // One idle window is enough.
  shell_->pump_for(1500ms);
  EXPECT_FALSE(shell_->has_window("compose-pool-2"));

  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a70";
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  EXPECT_EQ(shell_->state().compose_label(draft), "compose-pool-1");
  EXPECT_TRUE(shell_->visible("compose-pool-1"));
  EXPECT_FALSE(shell_->has_window("compose-" + draft));
  EXPECT_TRUE(shell_->pump_until(
      [&] { return shell_->uri("compose-pool-1").ends_with("#/compose/" + draft); }, 10s))
      << shell_->uri("compose-pool-1");
  // The next one follows.
  ASSERT_TRUE(shell_->pump_until([] { return shell_->has_window("compose-pool-2"); }, kHangGuard));
  EXPECT_FALSE(shell_->visible("compose-pool-2"));
}

// The idle window built ahead, when there is one.
std::optional<std::string> idle_pool(Shell& shell) {
  const std::vector<std::string> taken = shell.state().compose_labels();
  for (const std::string& label : shell.labels()) {
    if (label.starts_with("compose-pool-") &&
        std::find(taken.begin(), taken.end(), label) == taken.end()) {
      return label;
    }
  }
  return std::nullopt;
}

// Opens the draft in a window of its own label: another draft takes the idle window first.
void open_own_window(Shell& shell, const std::string& other, const std::string& draft) {
  ASSERT_TRUE(shell.pump_until([&] { return idle_pool(shell).has_value(); }, kHangGuard));
  ASSERT_TRUE(shell.open(WindowKind{ComposeWindow{other}}, true));
  ASSERT_TRUE(shell.open(WindowKind{ComposeWindow{draft}}, true));
  ASSERT_TRUE(shell.has_window("compose-" + draft));
}

// A draft whose mapped window has gone while its own compose window still stands is shown in
// that window again; the idle window built ahead stays idle for the next draft.
TEST_F(OwnShell, ADraftWhoseMappedWindowIsGoneTakesItsOwnLiveWindowBack) {
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a72";
  open_own_window(*shell_, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a71", draft);
  shell_->state().set_compose_label(draft, "compose-pool-4000000000");

  ASSERT_TRUE(shell_->pump_until([] { return idle_pool(*shell_).has_value(); }, kHangGuard));
  const std::string pool = *idle_pool(*shell_);
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  EXPECT_EQ(shell_->state().compose_label(draft), "compose-" + draft);
  EXPECT_EQ(idle_pool(*shell_), pool);
  EXPECT_FALSE(shell_->visible(pool));
}

// Closing a draft that no map entry names still closes the draft's own compose window.
TEST_F(OwnShell, ClosingADraftWithoutAMappedWindowClosesItsOwnWindow) {
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a74";
  open_own_window(*shell_, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a73", draft);
  shell_->state().forget_draft(draft);
  ASSERT_TRUE(shell_->host().close_compose("main", draft));
  EXPECT_FALSE(shell_->visible("compose-" + draft));
  EXPECT_TRUE(
      shell_->pump_until([&] { return !shell_->has_window("compose-" + draft); }, kHangGuard));
}

// A draft opened again while its window's close is pending gets that same window back, and
// the pending destroy no longer takes it: for a window of the draft's own and for one taken
// from the pool.
TEST_F(OwnShell, OpeningADraftAgainCallsOffItsPendingClose) {
  const std::string pooled = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a75";
  ASSERT_TRUE(shell_->pump_until([] { return idle_pool(*shell_).has_value(); }, kHangGuard));
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{pooled}}, true));
  const std::string own = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a76";
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{own}}, true));
  for (const std::string& draft : {pooled, own}) {
    SCOPED_TRACE(draft);
    const auto label = shell_->state().compose_label(draft);
    ASSERT_TRUE(label);
    ASSERT_TRUE(shell_->has_window(*label));
    const std::size_t windows = shell_->labels().size();
    shell_->request_close(*label);
    EXPECT_FALSE(shell_->visible(*label));
    ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
    EXPECT_TRUE(shell_->visible(*label));
    EXPECT_EQ(shell_->state().compose_label(draft), label);
    EXPECT_FALSE(shell_->state().take_closing(*label));
    // Past the delayed destroy: the window stands, and no other was built for the draft.
    shell_->pump_for(2500ms);
    EXPECT_TRUE(shell_->has_window(*label));
    EXPECT_TRUE(shell_->visible(*label));
    EXPECT_LE(shell_->labels().size(), windows + 1);  // at most the next pool window
  }
}

// A draft that takes a window built ahead before that window's page has loaded still shows
// the draft once the page is up.
TEST_F(OwnShell, ADraftTakingAWindowStillLoadingIsShownInIt) {
  ASSERT_TRUE(shell_->pump_until([] { return idle_pool(*shell_).has_value(); }, kHangGuard));
  ASSERT_TRUE(
      shell_->open(WindowKind{ComposeWindow{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a77"}}, true));
  // The next window built ahead, taken at once.
  ASSERT_TRUE(shell_->pump_until([] { return idle_pool(*shell_).has_value(); }, kHangGuard));
  const std::string pool = *idle_pool(*shell_);
  const bool loaded_first = shell_->page_ready(pool);
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a78";
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  EXPECT_EQ(shell_->state().compose_label(draft), pool);
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(pool); }, 30s));
  shell_->pump_for(500ms);
  EXPECT_TRUE(shell_->uri(pool).ends_with("#/compose/" + draft))
      << shell_->uri(pool) << " loaded first: " << loaded_first;
  auto hash = shell_->eval(pool, "return location.hash;");
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "\"#/compose/" + draft + "\"") << "loaded first: " << loaded_first;
}

// The main window told where to go, or to dock a draft, while its page loads again: the
// page that loads hears it.
TEST_F(OwnShell, TheMainPageStillLoadingTakesTheRouteAndTheDockItWasGiven) {
  shell_->reload("main");
  ASSERT_TRUE(shell_->focus_main("/settings"));
  ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 30s));
  shell_->pump_for(300ms);
  EXPECT_EQ(shell_->eval("main", "return location.hash;"), "\"#/settings\"");

  const auto docked = contract::ids::DraftId::generate();
  const std::string draft = docked.to_string();
  shell_->reload("main");
  ASSERT_TRUE(shell_->host().dock_compose(docked, kernel::ComposeMode::kPane));
  ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 30s));
  shell_->pump_for(300ms);
  const Json events = page("return window.bridgeTest.events();");
  EXPECT_THAT(events,
              ::testing::Contains(Json{{"name", "orvel:dock"},
                                       {"payload", {{"draftId", draft}, {"mode", "pane"}}}}))
      << events;
  ASSERT_TRUE(shell_->focus_main("/inbox"));
}

// A route the main window may not take is logged and left; the window still comes forward.
// An accepted one moves the page before the window is shown.
TEST_F(OwnShell, FocusMainTakesOnlyAcceptedRoutesAndComesForwardEitherWay) {
  for (const std::string& refused : {std::string("/inbox//x"), "/" + std::string(512, 'a')}) {
    orvel::testing::LogCapture logs;
    ASSERT_TRUE(shell_->focus_main(refused));
    EXPECT_TRUE(shell_->visible("main"));
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) lines.push_back(r.message);
    EXPECT_THAT(lines, ::testing::Contains("focus_main: route refused")) << refused.size();
  }
  ASSERT_TRUE(shell_->focus_main("/settings"));
  EXPECT_TRUE(shell_->pump_until([] { return shell_->uri("main").ends_with("#/settings"); }, 10s))
      << shell_->uri("main");
  ASSERT_TRUE(shell_->focus_main("/inbox"));
  EXPECT_TRUE(shell_->pump_until([] { return shell_->uri("main").ends_with("#/inbox"); }, 10s));
}

// The web processes this process started (directly, or through the engine's sandbox) at
// least `settled` ago; SIGKILL ends one as a crash would. One still starting is left alone:
// the engine cannot tell its end from a failed start and stops the whole process.
std::vector<pid_t> web_processes(std::chrono::seconds settled) {
  struct Seen {
    pid_t parent = 0;
    bool web = false;
    double age = 0;
  };
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<pid_t, Seen> all;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ... starttime(22nd) ...": the name may hold spaces.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 20) continue;
    all[std::stoi(name)] = {
        .parent = static_cast<pid_t>(std::stol(fields[1])),
        .web = line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"),
        .age = uptime - std::stod(fields[19]) / ticks};
  }
  const auto ours = [&](pid_t pid) {
    for (int up = 0; up < 8 && pid > 1; ++up) {
      const auto at = all.find(pid);
      if (at == all.end()) return false;
      pid = at->second.parent;
      if (pid == getpid()) return true;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [pid, seen] : all) {
    if (seen.web && seen.age >= static_cast<double>(settled.count()) && ours(pid))
      out.push_back(pid);
  }
  return out;
}

// A page whose web process crashed is loaded again and says so first in it; one that keeps
// crashing is not loaded again, and the window says that instead of showing nothing.
TEST_F(OwnShell, ACrashedPageIsLoadedAgainAndSaysSo) {
  const auto crash = [] {
    // Every window's process, the compose window's built ahead too, past its start.
    shell_->pump_for(3s);
    const auto pids = web_processes(2s);
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    return !pids.empty();
  };
  const auto look = [] {
    auto answer = shell_->eval("main",
                               "return {before: window.before ?? null, notice: "
                               "document.getElementById('page-ended')?.textContent ?? null, "
                               "text: document.body?.textContent ?? ''};",
                               2s);
    return answer ? Json::parse(*answer, nullptr, false) : Json();
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(page("window.before = 1; return window.before;"), 1);
    ASSERT_TRUE(crash()) << "no web process to end";
    Json seen;
    ASSERT_TRUE(shell_->pump_until(
        [&] {
          seen = look();
          return seen.is_object() && seen["before"].is_null() && seen["notice"].is_string();
        },
        kHangGuard))
        << seen;
    EXPECT_THAT(
        seen["notice"].get<std::string>(),
        ::testing::AllOf(::testing::StartsWith(std::string(kPageEndedText)),
                         ::testing::HasSubstr("crashed"), ::testing::HasSubstr("loaded again")));
    ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, kHangGuard));
  }
  // A fourth end within the minute: the window says it instead of loading the page again.
  ASSERT_TRUE(crash());
  Json seen;
  EXPECT_TRUE(shell_->pump_until(
      [&] {
        seen = look();
        return seen.is_object() && seen["text"].is_string() &&
               seen["text"].get<std::string>().find("again and again") != std::string::npos;
      },
      kHangGuard))
      << seen;
  EXPECT_THAT(seen["text"].get<std::string>(), ::testing::StartsWith(std::string(kPageEndedText)));
}

// The shell's window of the label, visible or not.
GtkWindow* toplevel(std::string_view label) {
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    g_object_unref(window);
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "orvel-label"));
    if (name && label == name) return window;
  }
  return nullptr;
}

// Watches for print panels and notes the label of the window each was opened over. Without
// `opened` it answers each at once by closing it, as a person who cancels does; with it,
// `opened` runs for each new panel and the panel is left open (closed here only should it
// still be open after kHangGuard, so that a panel nothing answers cannot hang the suite).
// The panel runs a loop of its own, in which this source still turns.
class PanelWatch {
 public:
  explicit PanelWatch(std::function<void()> opened = {})
      : opened_(std::move(opened)), source_(g_timeout_add(kTickMs, look, this)) {}
  ~PanelWatch() { g_source_remove(source_); }
  PanelWatch(const PanelWatch&) = delete;
  PanelWatch& operator=(const PanelWatch&) = delete;
  const std::vector<std::string>& over() const { return over_; }
  bool open() const { return open_; }
  bool forced() const { return forced_; }

 private:
  static constexpr guint kTickMs = 50;

  static gboolean look(gpointer data) {
    auto* self = static_cast<PanelWatch*>(data);
    const GType panel = g_type_from_name("GtkPrintUnixDialog");
    if (panel == 0) return G_SOURCE_CONTINUE;
    std::vector<GtkWindow*> shown;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
      g_object_unref(window);
      if (G_TYPE_CHECK_INSTANCE_TYPE(window, panel) && gtk_widget_get_visible(GTK_WIDGET(window))) {
        shown.push_back(window);
      }
    }
    self->open_ = !shown.empty();
    self->ticks_ = self->open_ ? self->ticks_ + 1 : 0;
    const bool overdue =
        std::chrono::milliseconds(self->ticks_ * kTickMs) > std::chrono::milliseconds(kHangGuard);
    for (GtkWindow* window : shown) {
      if (self->seen_.insert(window).second) {
        GtkWindow* parent = gtk_window_get_transient_for(window);
        const char* label =
            parent ? static_cast<const char*>(g_object_get_data(G_OBJECT(parent), "orvel-label"))
                   : nullptr;
        self->over_.emplace_back(label ? label : "");
        if (self->opened_) {
          self->opened_();
          continue;
        }
      } else if (self->opened_ && !overdue) {
        continue;
      }
      self->forced_ = self->forced_ || self->opened_ != nullptr;
      gtk_window_close(window);
    }
    return G_SOURCE_CONTINUE;
  }

  std::function<void()> opened_;
  guint source_;
  std::set<GtkWindow*> seen_;
  std::vector<std::string> over_;
  bool open_ = false;
  bool forced_ = false;
  std::int64_t ticks_ = 0;
};

// Printing asks the main window's page for its print panel, after destroying any window
// labelled "print" and without building one; with no main window it answers "main window
// gone", the "print" window destroyed all the same. A quit closes a panel left open.
TEST(Printing, TheMainPageOpensItsPanelAndWithoutAMainWindowItIsGone) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  auto shell = start_offline_shell("org.orvel.desktop.print" + std::to_string(getpid()));
  ASSERT_TRUE(shell) << "the display could not be opened";
  ASSERT_TRUE(shell->page_ready("main"));
  const auto print = [&] {
    auto printing =
        std::async(std::launch::async, [&] { return shell->host().print(kernel::ThreadId(1)); });
    EXPECT_TRUE(shell->pump_until(
        [&] { return printing.wait_for(0ms) == std::future_status::ready; }, kHangGuard));
    return printing.get();
  };
  {
    PanelWatch panels;
    struct Case {
      std::string what;
      bool main;
      std::optional<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"with the main window", true, std::nullopt},
        {"without a main window", false, "main window gone"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (!c.main) {
        GtkWindow* main = toplevel("main");
        ASSERT_NE(main, nullptr);
        gtk_window_destroy(main);
        ASSERT_TRUE(shell->pump_until([&] { return !shell->has_window("main"); }, 10s));
      }
      ASSERT_TRUE(shell->open(WindowKind{PrintWindow{}}, false));
      const std::size_t panels_before = panels.over().size();
      const auto answer = print();
      EXPECT_FALSE(shell->has_window("print"));
      if (c.refused) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, kernel::ErrorCode::kInternal);
        EXPECT_EQ(answer.error().message, *c.refused);
        EXPECT_FALSE(answer.error().details.has_value());
        EXPECT_FALSE(answer.error().retryable);
        EXPECT_EQ(panels.over().size(), panels_before);
      } else {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_TRUE(
            shell->pump_until([&] { return panels.over().size() > panels_before; }, kHangGuard));
        EXPECT_EQ(panels.over(), std::vector<std::string>{"main"});
      }
    }
  }
  // The main window again, built on demand, and a quit while its panel is open: the panel
  // is closed, as its own loop would hold the exit.
  ASSERT_TRUE(shell->focus_main(std::nullopt));
  ASSERT_TRUE(shell->pump_until([&] { return shell->page_ready("main"); }, kHangGuard));
  PanelWatch held([&] { shell->activate("app.quit"); });
  ASSERT_TRUE(print());
  EXPECT_TRUE(shell->pump_until([&] { return !held.over().empty() && !held.open(); }, kHangGuard));
  EXPECT_EQ(held.over(), std::vector<std::string>{"main"});
  EXPECT_FALSE(held.forced()) << "the quit left the print panel open";
  shell->stop();
}

// A quit hands the application its quit a moment later; a shell stopped and gone before that
// moment leaves nothing behind that reaches into it when the moment comes.
TEST(ShellQuit, AShellGoneBeforeTheQuitLandsIsNotReachedByIt) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  auto shell = start_offline_shell("org.orvel.desktop.quitgone" + std::to_string(getpid()));
  ASSERT_TRUE(shell) << "the display could not be opened";
  shell->activate("app.quit");
  shell->stop();
  shell.reset();
  run_in_freed_room(1s);
  SUCCEED() << "the quit's timer ran without the shell";
}

// A compose window closed just before its shell stops is due to be destroyed a moment later;
// with the shell gone by then, that moment finds no window and reaches into nothing.
TEST(ComposeClose, AShellGoneBeforeAClosedComposeWindowIsDestroyedIsNotReachedByIt) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  auto shell = start_offline_shell("org.orvel.desktop.composegone" + std::to_string(getpid()));
  ASSERT_TRUE(shell) << "the display could not be opened";
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a91";
  ASSERT_TRUE(shell->open(WindowKind{ComposeWindow{draft}}, true));
  const auto label = shell->state().compose_label(draft);
  ASSERT_TRUE(label);
  shell->request_close(*label);
  EXPECT_FALSE(shell->visible(*label));
  shell->stop();
  shell.reset();
  run_in_freed_room(2500ms);
  SUCCEED() << "the delayed destroy ran without the shell";
}

// Each delayed job a shell starts is due a moment later; a shell stopped and gone before that
// moment takes the job with it, so nothing reaches into it when the moment comes.
TEST(ShellGone, NoDelayedJobOfAShellGoneBeforeItIsDueReachesIt) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  struct Case {
    std::string what;
    std::function<void(Shell&)> start;
    // Past the moment the job is due.
    std::chrono::milliseconds past;
  };
  const std::vector<Case> cases = {
      {"the plain paste after the menu's key",
       [](Shell& shell) { shell.activate("compose.pastePlain"); }, 500ms},
      {"the print panel asked for, due on the loop's next turn",
       [](Shell& shell) {
         ASSERT_TRUE(shell.page_ready("main"));
         EXPECT_TRUE(shell.host().print(kernel::ThreadId(1)));
       },
       500ms},
      {"a runtime event on its way to the pages, handed over from another thread",
       [](Shell& shell) {
         const runtime::Runtime* rt = shell.state().runtime();
         ASSERT_NE(rt, nullptr);
         rt->ctx().bus().emit(kernel::ToastEvent{"toast.settingsSaved", {}, std::nullopt, false});
       },
       500ms},
      {"the window a mail link asks for, once its draft is answered",
       [](Shell& shell) {
         orvel::testing::LogCapture logs;
         shell.handle_urls({"mailto:someone@example.com?subject=hi"});
         // Without an account there is no draft: the main window is asked for instead. The
         // main loop does not turn meanwhile, so the ask is still pending.
         const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
         while (!logs.find("mailto: draft not created") &&
                std::chrono::steady_clock::now() < give_up) {
           std::this_thread::sleep_for(5ms);
         }
         ASSERT_TRUE(logs.find("mailto: draft not created"));
       },
       500ms},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvel::testing::TempDir home;
    use_home(home.path());
    auto shell = start_offline_shell("org.orvel.desktop.jobgone" + std::to_string(getpid()) + "n" +
                                     std::to_string(++n));
    ASSERT_TRUE(shell) << "the display could not be opened";
    c.start(*shell);
    shell->stop();
    shell.reset();
    run_in_freed_room(c.past);
  }
  SUCCEED() << "every job came due without its shell";
}

// The compose pre-warm is due a moment after a compose window opens. A shell gone before that
// moment takes it along: the next shell, which may well be made in the room the first one
// left, does not pre-warm, and no pre-warmed window turns up in it.
TEST(ComposePrewarm, AShellGoneBeforeItsPrewarmIsDueBuildsNoWindowInTheNextShell) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  ShellOptions first;
  first.app_id = "org.orvel.desktop.prewarmgone" + std::to_string(getpid());
  auto shell = start_shell(std::move(first), "http://127.0.0.1:9");
  ASSERT_TRUE(shell) << "the display could not be opened";
  ASSERT_TRUE(shell->open(WindowKind{ComposeWindow{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a92"}}, true));
  shell->stop();
  shell.reset();
  ShellOptions next;
  next.app_id = "org.orvel.desktop.prewarmnext" + std::to_string(getpid());
  next.prewarm_compose = false;
  shell = start_shell(std::move(next), "http://127.0.0.1:9");
  ASSERT_TRUE(shell) << "the display could not be opened";
  // Past the moment the first shell's pre-warm was due.
  shell->pump_for(1500ms);
  for (const std::string& label : shell->labels()) {
    EXPECT_FALSE(label.starts_with("compose-pool-")) << label;
  }
  shell->stop();
}

// SIGTERM and SIGINT quit a shell through its signal watches. A shell gone takes them along: a
// later signal quits nothing of it, nor the next shell, made in the room it left and not started
// (so without watches of its own). The test's own watch keeps the signal from ending the test.
TEST(ShellSignals, AShellGoneIsNotQuitByALaterSignal) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ShellOptions options;
    options.app_id =
        "org.orvel.desktop.signalgone" + std::to_string(getpid()) + "s" + std::to_string(signal);
    options.prewarm_compose = false;
    auto shell = start_shell(options, "http://127.0.0.1:9");
    ASSERT_TRUE(shell) << "the display could not be opened";
    shell->stop();
    shell.reset();
    Shell next(options);
    orvel::testing::LogCapture logs;
    bool heard = false;
    const guint own = g_unix_signal_add(
        signal,
        [](gpointer d) -> gboolean {
          *static_cast<bool*>(d) = true;
          return G_SOURCE_CONTINUE;
        },
        &heard);
    std::raise(signal);
    while (!heard) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(own);
    EXPECT_FALSE(logs.find("quitting: editors flush first")) << logs.line("quitting");
  }
}

// The desktop asks a running application to come forward through its bus interface
// (org.freedesktop.Application's Activate): with every window hidden, the main window shows.
TEST(Reopen, TheDesktopsActivateShowsTheHiddenMainWindow) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  const std::string app_id = "org.orvel.desktop.reopen" + std::to_string(getpid());
  auto shell = start_offline_shell(app_id);
  ASSERT_TRUE(shell) << "the display could not be opened";
  ASSERT_TRUE(shell->visible("main"));
  shell->request_close("main");
  ASSERT_TRUE(shell->has_window("main"));
  ASSERT_FALSE(shell->visible("main"));
  std::string path = "/" + app_id;
  std::replace(path.begin(), path.end(), '.', '/');
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Asked without waiting: the shell answers on this thread's loop.
  g_dbus_connection_call(
      bus, app_id.c_str(), path.c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  EXPECT_TRUE(shell->pump_until([&] { return shell->visible("main"); }, 10s));
  g_object_unref(bus);
  shell->stop();
}

// With the shell gone, the image scheme still checks a request before it answers 503: a
// path it refuses gets its own status.
TEST(ImageScheme, WithTheShellGoneARequestIsCheckedBeforeTheAnswerThatItIsNotReady) {
  if (!Display::up()) GTEST_SKIP() << "no X server could be started";
  orvel::testing::TempDir home;
  use_home(home.path());
  {
    auto shell = start_offline_shell("org.orvel.desktop.images" + std::to_string(getpid()));
    ASSERT_TRUE(shell) << "the display could not be opened";
    shell->stop();
  }
  struct Case {
    std::string path;
    guint status;
  };
  for (const Case& c :
       {Case{"/c/123", 503}, Case{"/x/1", 404}, Case{"/c/12a", 404}, Case{"", 404}}) {
    SCOPED_TRACE(c.path);
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(view, ("orvel-img://img" + c.path).c_str());
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!loaded && std::chrono::steady_clock::now() < give_up) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(loaded);
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    ASSERT_NE(resource, nullptr);
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(webkit_uri_response_get_status_code(response), c.status);
    g_object_unref(view);
  }
}

}  // namespace
}  // namespace orvel::desktop
