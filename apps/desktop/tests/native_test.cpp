// The shell host, the desktop operations and the session watch against orvel-fake-desktop
// on a private session bus and a private system bus, under one Xvfb for the whole binary:
// links and files through a recording default application, the file manager, the portal
// file dialogs, the clipboard read back by xclip, the launcher badge, image export, screen
// lock and sleep, the chrome language and the default mail application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "default_mail.h"
#include "orvel/base/base64.h"
#include "orvel/compose/service.h"
#include "orvel/runtime/builder.h"
#include "orvel/store/backup.h"
#include "orvel/store/key.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "recovery_offer.h"
#include "session.h"
#include "shell.h"
#include "shell_host.h"
#include "state.h"
#include "x_session.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string& kPng = kTinyPng;

// Counts the runtime's wake-ups.
class WakeCounter final : public runtime::AccountService {
 public:
  std::string_view name() const override { return "wake-counter"; }
  // Starting and stopping have nothing to do, since the counter keeps no state for an account.
  // Both stops finish as soon as they are awaited.
  void start(std::int64_t) override {}
  asio::awaitable<void> stop(std::int64_t) override { co_return; }
  void wake() override { ++wakes; }
  asio::awaitable<void> stop_all() override { co_return; }
  // Atomic because the runtime may call wake on a thread of its own while the test reads the
  // number on the main thread.
  std::atomic<int> wakes{0};
};

// Xvfb, a session bus, a second bus standing in for the system bus, the fake desktop on
// both, and folders of its own for every XDG variable: set up once for the binary.
class Desktop : public ::testing::Environment {
 public:
  // The variables are set before the X session and the buses start, because child processes
  // inherit them and GLib keeps some of them after the first use. When a server does not come up
  // the function returns early with up_ still false, and the suites skip instead of failing.
  void SetUp() override {
    home_ = std::make_unique<orvel::testing::TempDir>();
    const fs::path home = home_->path();
    setenv("HOME", home.c_str(), 1);
    for (const auto& [name, sub] :
         {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
          std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"},
          std::pair{"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(home / sub);
      setenv(name, (home / sub).c_str(), 1);
    }
    // The XDG rules ask for a runtime folder that its owner alone can use, and programs may refuse
    // a wider mode.
    chmod((home / "run").c_str(), 0700);
    // Settings kept in memory neither read nor change those of the user. LANGUAGE is fixed because
    // the language test counts on "system" meaning English.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("LANGUAGE", "en", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    // A value inherited from the caller could otherwise take the place of the folders made above.
    unsetenv("ORVEL_DATA_DIR");
    write_handlers(home);

    session_ = std::make_unique<XSession>();
    if (!session_->up()) return;
    // The session configuration is used although this bus stands in for the system one, since its
    // policy lets an ordinary user own names. With --nofork the daemon stays a child that can be
    // ended through system_bus_, and the address it prints is also the sign that it accepts
    // connections.
    system_bus_ = start_daemon("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    const auto address = system_bus_->read_line(10s);
    if (!address || address->empty()) return;
    // GLib looks at this variable when the system bus is first asked for and then shares that
    // connection, so it has to be set before the shell exists.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
    peer_ = start_daemon(ORVEL_FAKE_DESKTOP, {"--system", *address});
    // The fake is taken as running when its first line is exactly "ready". Another line, or none
    // within ten seconds, leaves up_ false.
    up_ = peer_->read_line(10s) == "ready";
  }
  void TearDown() override {
    // The fake is a client of both buses and goes before them. The home folder goes last, because
    // the processes may still have files open in it.
    peer_.reset();
    system_bus_.reset();
    session_.reset();
    home_.reset();
  }
  static bool up() { return up_; }
  static fs::path home() { return home_->path(); }
  static fs::path opened_log() { return home_->path() / "opened.txt"; }

 private:
  // A default application that writes each argument it is given to opened.txt.
  static void write_handlers(const fs::path& home) {
    const fs::path script = home / "record-open";
    // The script appends one line for each argument, so the lines of opened.txt count the opened
    // items. The quotes around "$a" keep a name with spaces on one line.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                          << opened_log().string() << "'; done\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = home / "data" / "applications";
    fs::create_directories(apps);
    // "%u" hands over one item for each start, so two links make two runs. The MimeType line names
    // the same types that mimeapps.list assigns to this entry below.
    std::ofstream(apps / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;"
           "inode/directory;\n";
    // The command "true" does nothing and succeeds. This entry is there to be the mail default
    // that the default mail test finds and then replaces.
    std::ofstream(apps / "other-mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\n"
           "MimeType=x-scheme-handler/mailto;\n";
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
           "x-scheme-handler/https=recorder.desktop\ntext/plain=recorder.desktop\n"
           "inode/directory=recorder.desktop\nx-scheme-handler/mailto=other-mail.desktop\n";
  }

  static inline std::unique_ptr<orvel::testing::TempDir> home_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<Daemon> system_bus_;
  std::unique_ptr<Daemon> peer_;
  static inline bool up_ = false;
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// Declared here because it works on static members of NativeTest, which is defined further down.
void stop_shell();
// Ends the suites' shell before the X server and buses go.
class Shutdown : public ::testing::Environment {
 public:
  void TearDown() override { stop_shell(); }
};
// googletest owns the registered environments and tears them down in the reverse order of their
// registration. Shutdown is registered after Desktop, so the shell ends while its X server and
// buses still run. Swapping the two registrations would take them away from under it.
const auto* const kShutdown = ::testing::AddGlobalTestEnvironment(new Shutdown);

// Calls the fake desktop's control interface.
Json peer_call(const char* method, GVariant* args = nullptr) {
  // The call blocks this thread for up to five seconds without turning the main loop, so it suits
  // methods that need no answer from the shell; tray_call is the one for those that do. On an
  // error the reply is null and the result is a null Json, not an exception. A floating args value
  // is consumed by the call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.orvel.FakeDesktop", "/org/orvel/FakeDesktop", "org.orvel.FakeDesktop", method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  Json out;
  if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    // "&s" borrows the text from the reply, so it has to be parsed before the reply is released.
    g_variant_get(reply, "(&s)", &text);
    out = Json::parse(text);
  }
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return out;
}
Json records() { return peer_call("Records"); }
void clear_records() { peer_call("Clear"); }
// The mode decides how the fake answers a file dialog: "uris" returns the list, "cancel" ends it
// without a choice and "hold" keeps it open until Release is called. It stays in force for later
// dialogs, as the cancel case shows by asking twice after one call.
void set_chooser(const std::string& mode, const std::vector<std::string>& uris = {}) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&list, "s", u.c_str());
  peer_call("SetChooser", g_variant_new("(sas)", mode.c_str(), &list));
}
void set_file_manager(bool present) { peer_call("SetFileManager", g_variant_new("(b)", present)); }
// what names the event and value is its argument, for instance "sleep" with true for going to
// sleep and false for waking.
void emit(const std::string& what, bool value) {
  peer_call("Emit", g_variant_new("(sb)", what.c_str(), value));
}

// A missing file reads as an empty string, the same as an empty one.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NativeTest : public ::testing::Test {
 protected:
  // One shell for every suite of the binary; the Shutdown environment ends it.
  static void SetUpTestSuite() {
    // Derived fixtures run this function again for their own suites. google_ marks that the work
    // was done, even when the shell did not start, so a failed start is not repeated.
    if (!Desktop::up() || google_) return;
    google_ = std::make_unique<orvel::testing::FakeGoogle>();
    wakes_ = std::make_shared<WakeCounter>();
    ShellOptions options;
    // These cases name each compose window by its draft; the pool has tests of its own.
    options.prewarm_compose = false;
    // The process id keeps the application ids of runs side by side apart. The same id returns
    // later in the badge's address and in the name of the desktop entry.
    options.app_id = "org.orvel.desktop.native" + std::to_string(getpid());
    const std::string origin = google_->base_url();
    // The origin is captured by value, so the function does not depend on a local of this one.
    // Sign-in and API calls are both directed to the local fake.
    options.configure = [origin](runtime::RuntimeBuilder& builder) {
      builder.sign_in.oauth_endpoints = runtime::GoogleOAuthEndpoints::at(origin);
      builder.sign_in.api_endpoints = google::Endpoints::at(origin);
      builder.extra_account_services.push_back(wakes_);
    };
    // Copied before options is moved from in the next statement.
    app_id_ = options.app_id;
    shell_ = std::make_unique<Shell>(std::move(options));
    // An empty shell_ is what SetUp takes as the reason to skip.
    if (!shell_->start()) {
      shell_.reset();
      return;
    }
    shell_->pump_until([] { return shell_->page_ready("main"); }, 30s);
    // This thread runs the coroutines spawned on io_, while the main thread stays free to turn the
    // GTK loop that they may wait for.
    worker_ = std::make_unique<std::thread>([] { io_.run(); });
  }

 public:
  static void stop() {
    // Dropping the work guard lets io_.run() return once its queue is empty, and the join waits
    // for that. The shell is ended after this, when no coroutine can still call into it, and the
    // fake server goes last because the shell may talk to it until then.
    work_.reset();
    if (worker_) worker_->join();
    worker_.reset();
    shell_.reset();
    google_.reset();
  }

 protected:
  void SetUp() override {
    if (!Desktop::up() || !shell_) GTEST_SKIP() << "no X server or fake desktop";
    // Operations are evaluated in the main page, so it has to be ready first. Clearing the records
    // lets each test count calls from zero.
    ASSERT_TRUE(shell_->pump_until([] { return shell_->page_ready("main"); }, 10s));
    clear_records();
  }

  // Runs `f` on another thread while the main loop turns; its result.
  template <class F>
  static auto off_main(F f) {
    // A call that waits for the main loop could not finish on the thread that turns it.
    // std::launch::async is needed: a deferred task never reports ready and would run in get(), on
    // the main thread. get() also passes on an exception thrown by f.
    auto running = std::async(std::launch::async, std::move(f));
    shell_->pump_until([&] { return running.wait_for(0ms) == std::future_status::ready; }, 30s);
    return running.get();
  }
  // Awaits a shell answer on the test's executor while the main loop turns.
  template <class T>
  static T await(asio::awaitable<T> answer) {
    // The coroutine runs on the worker thread, and the future lets the main thread look for the
    // result between turns of its loop.
    auto done = asio::co_spawn(io_, std::move(answer), asio::use_future);
    shell_->pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s);
    return done.get();
  }
  // Runs an async function body in a window's page and parses its JSON result.
  static Json page(std::string_view body, std::string_view label = "main") {
    // No answer within the time gives {"timeout": true}, and text that is not JSON gives a
    // discarded value because exceptions are switched off. Both then show up as a failed
    // expectation instead of a throw.
    auto answer = shell_->eval(label, body, 20s);
    if (!answer) return Json{{"timeout", true}};
    return Json::parse(*answer, nullptr, false);
  }
  static Json op(const std::string& name, const Json& input, std::string_view label = "main") {
    // The name and the input enter the script as JSON literals, so quotes and line feeds in them
    // are escaped. A success comes back under "value" and a refusal under "error", and the tests
    // look for one key or the other.
    return page("try { return { value: await orvel.op(" + Json(name).dump() + ", " + input.dump() +
                    ") }; } catch (e) { return { error: e }; }",
                label);
  }
  // Waits for the records to hold `n` entries of `kind` ("call" or "signal" member value).
  static Json wait_records(std::string_view member, std::string_view value, std::size_t n) {
    Json got;
    shell_->pump_until(
        [&] {
          // The list is built anew at each look, or earlier entries would be counted twice. After
          // five seconds the result may be shorter than n, and it may also be longer, so callers
          // that need an exact number check the size.
          got = Json::array();
          for (const auto& r : records()) {
            if (r.value(std::string(member), "") == value) got.push_back(r);
          }
          return got.size() >= n;
        },
        5s);
    return got;
  }
  static std::vector<std::string> opened() {
    std::vector<std::string> lines;
    // Until an application has run the file does not exist, and the list is empty.
    std::ifstream in(Desktop::opened_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static inline std::unique_ptr<orvel::testing::FakeGoogle> google_;
  static inline std::shared_ptr<WakeCounter> wakes_;
  static inline std::unique_ptr<Shell> shell_;
  static inline std::string app_id_;
  static inline asio::io_context io_;
  // While this guard exists io_.run() does not return for lack of work. It is optional so that
  // stop() can drop it, and it stands after io_, from which it is made.
  static inline std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  static inline std::unique_ptr<std::thread> worker_;
};

void stop_shell() { NativeTest::stop(); }

TEST_F(NativeTest, LinksAndFilesOpenWithTheDefaultApplication) {
  // The recorder appends to its file, so lines of earlier tests would be counted here too.
  fs::remove(Desktop::opened_log());
  const fs::path file = Desktop::home() / "notes.txt";
  std::ofstream(file) << "text";
  orvel::testing::LogCapture logs;
  DesktopShell& host = shell_->host();
  EXPECT_TRUE(off_main([&] { return host.open_url("https://example.com/a?b=1"); }));
  EXPECT_TRUE(off_main([&] { return host.open_url("HTTP://EXAMPLE.COM/"); }));
  for (const char* refused :
       {"mailto:a@example.com", "file:///etc/passwd", "https://", "example.com"}) {
    auto result = off_main([&] { return host.open_url(refused); });
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().code, kernel::ErrorCode::kValidationFailed);
    EXPECT_EQ(result.error().message, "only http/https URLs open in the browser");
  }
  EXPECT_TRUE(off_main([&] { return host.open_path(file.string()); }));
  auto missing = off_main([&] { return host.open_path((Desktop::home() / "gone.txt").string()); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "system open failed");
  // The caller gets a general message; the kind of failure goes to the log.
  EXPECT_EQ(logs.line("opener failed"), "warning orvel_desktop::shell_host opener failed kind=io");
  // A path with a NUL names no file: not the one its first part names either.
  const std::string cut = file.string() + '\0' + "x";
  using Opener = std::expected<void, kernel::ApiError> (DesktopShell::*)(std::string_view);
  // Both functions have the same signature, so one pointer type lets the loop hold them to the
  // same rule.
  for (Opener opener : {&DesktopShell::open_path, &DesktopShell::reveal}) {
    auto refused = off_main([&] { return (host.*opener)(cut); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "system open failed");
  }

  ASSERT_TRUE(shell_->pump_until([] { return opened().size() >= 3; }, 10s)) << opened().size();
  // Local files reach the application as paths.
  EXPECT_THAT(opened(), ::testing::UnorderedElementsAre("https://example.com/a?b=1",
                                                        "http://example.com/", file.string()));
}

TEST_F(NativeTest, RevealAsksTheFileManagerElseOpensTheFolder) {
  const fs::path file = Desktop::home() / "reveal me.txt";
  std::ofstream(file) << "x";
  DesktopShell& host = shell_->host();
  ASSERT_TRUE(off_main([&] { return host.reveal(file.string()); }));
  auto shown = wait_records("call", "ShowItems", 1);
  ASSERT_EQ(shown.size(), 1u) << records();
  // The file manager is given a URL and not a path, so the space in the name arrives as "%20".
  EXPECT_EQ(shown[0]["uris"],
            Json::array({"file://" + Desktop::home().string() + "/reveal%20me.txt"}));

  fs::remove(Desktop::opened_log());
  // With no file manager on the bus, reveal opens the folder that holds the file. The recorder is
  // the default application for folders, so that folder appears in opened.txt. The short wait
  // gives the shell time to hear that the name has gone.
  set_file_manager(false);
  shell_->pump_for(200ms);
  EXPECT_TRUE(off_main([&] { return host.reveal(file.string()); }));
  // Put back before the assertions, which would otherwise leave the later tests without a file
  // manager when they fail.
  set_file_manager(true);
  ASSERT_TRUE(shell_->pump_until([] { return !opened().empty(); }, 10s));
  EXPECT_EQ(opened().front(), Desktop::home().string());
  EXPECT_FALSE(off_main([&] { return host.reveal((Desktop::home() / "gone").string()); }));
}

TEST_F(NativeTest, DialogsGoThroughTheFileChooserPortal) {
  DesktopShell& host = shell_->host();
  set_chooser("uris", {"file:///tmp/chosen%20one.png"});
  EXPECT_EQ(await(host.save_dialog("report.pdf")),
            (std::expected<std::optional<std::string>, kernel::ApiError>("/tmp/chosen one.png")));
  auto saved = wait_records("call", "SaveFile", 1);
  ASSERT_EQ(saved.size(), 1u);
  // The fake reports the options as printed variants, so a string carries its own quotes while a
  // boolean is the bare word true.
  EXPECT_EQ(saved[0]["options"]["current_name"], "'report.pdf'");

  set_chooser("uris", {"file:///srv/mail"});
  EXPECT_EQ(await(host.pick_folder()),
            (std::expected<std::optional<std::string>, kernel::ApiError>("/srv/mail")));
  // Folders are chosen through the same portal method as files, with the "directory" option set.
  auto folder = wait_records("call", "OpenFile", 1);
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0]["options"]["directory"], "true");

  // Items that are not local files are left out.
  set_chooser("uris", {"file:///tmp/a.txt", "file://elsewhere/b.txt", "https://example.com/c",
                       "file://localhost/tmp/d.txt"});
  EXPECT_EQ(await(host.pick_files()), (std::expected<std::vector<std::string>, kernel::ApiError>(
                                          std::vector<std::string>{"/tmp/a.txt", "/tmp/d.txt"})));

  // A cancelled dialog is no error. The dialogs for one item answer nullopt and pick_files answers
  // an empty list.
  set_chooser("cancel");
  EXPECT_EQ(await(host.save_dialog("x.pdf")),
            (std::expected<std::optional<std::string>, kernel::ApiError>(std::nullopt)));
  EXPECT_EQ(
      await(host.pick_files()),
      (std::expected<std::vector<std::string>, kernel::ApiError>(std::vector<std::string>{})));
  // A chosen folder that is not local is reported in the same way as a cancelled dialog.
  set_chooser("uris", {"https://example.com/only"});
  EXPECT_EQ(await(host.pick_folder()),
            (std::expected<std::optional<std::string>, kernel::ApiError>(std::nullopt)));
}

TEST_F(NativeTest, OnlyThePortalAnswersADialog) {
  DesktopShell& host = shell_->host();
  set_chooser("hold");
  // Spawned directly and not through await, which would turn the loop until the answer came. The
  // request has to stay open while the test sends its signal.
  auto picking = asio::co_spawn(io_, host.pick_folder(), asio::use_future);
  auto asked = wait_records("call", "OpenFile", 1);
  ASSERT_EQ(asked.size(), 1u);
  std::string token = asked[0]["options"]["handle_token"];  // printed as 'text'
  token = token.substr(1, token.size() - 2);
  // Another client (here the application's own connection) answers first: ignored.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The path of a portal request is made of the caller's bus name and its token. A name such as
  // ":1.5" loses the colon and its dot becomes "_", which gives "1_5". The test shares the
  // process's session connection, so this is the name under which the host asked.
  std::string sender = g_dbus_connection_get_unique_name(bus);
  sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  const char* evil[] = {"file:///evil", nullptr};
  g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(evil, -1));
  // Path, interface and content are those of a real answer, with 0 for success and a list of
  // files. The sender is the one thing that tells it from the portal's.
  g_dbus_connection_emit_signal(
      bus, nullptr, ("/org/freedesktop/portal/desktop/request/" + sender + "/" + token).c_str(),
      "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", 0u, &results),
      nullptr);
  g_object_unref(bus);
  // The wait gives the signal time to arrive. A future that is still pending afterwards shows that
  // it was passed over.
  shell_->pump_for(300ms);
  EXPECT_EQ(picking.wait_for(0ms), std::future_status::timeout);
  // The choice is set before the release, because the held request is answered with what is set at
  // that moment.
  set_chooser("uris", {"file:///srv/ok"});
  peer_call("Release");
  shell_->pump_until([&] { return picking.wait_for(0ms) == std::future_status::ready; }, 10s);
  ASSERT_EQ(picking.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(picking.get(),
            (std::expected<std::optional<std::string>, kernel::ApiError>("/srv/ok")));
}

// The clipboard as another X client sees it.
std::optional<std::string> xclip(const std::string& type) {
  // A second process has to ask for the selection over X. The shell owns the clipboard and answers
  // from its main loop, so this must run off the main thread while that loop turns. A missing
  // program, a failure and a type that is not offered all give nullopt.
  auto ran = default_mail::run({"xclip", "-selection", "clipboard", "-t", type, "-o"}, 10s);
  if (!ran || ran->status != 0) return std::nullopt;
  return ran->out;
}

TEST_F(NativeTest, ClipboardHoldsCopiedTextAndImages) {
  if (!default_mail::run({"xclip", "-version"}, 5s)) GTEST_SKIP() << "xclip is not installed";
  DesktopShell& host = shell_->host();
  const std::string text = "héllo\nwörld";
  ASSERT_TRUE(off_main([&] { return host.copy_text(text); }));
  EXPECT_EQ(off_main([] { return xclip("UTF8_STRING"); }), text);
  ASSERT_TRUE(off_main([&] { return host.copy_text(""); }));
  const std::string with_nul("a\0b", 3);  // the whole text, past a NUL too
  ASSERT_TRUE(off_main([&] { return host.copy_text(with_nul); }));
  // Clients ask for text under different type names, and each must give the three bytes whole,
  // including the one after the NUL.
  for (const char* type : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}) {
    EXPECT_EQ(off_main([&] { return xclip(type); }), with_nul) << type;
  }

  // The image takes the route of a real page: encoded in the operation's input, decoded by the
  // host and put on the clipboard as bytes.
  auto copied = op("shell.exportImage",
                   {{"action", "copy"}, {"pngBase64", base::base64(kPng)}, {"fileName", "a.png"}});
  EXPECT_EQ(copied["value"], (Json{{"done", true}})) << copied;
  EXPECT_EQ(off_main([] { return xclip("image/png"); }), kPng);
}

TEST_F(NativeTest, ImagesAreSavedAndShared) {
  const fs::path target = Desktop::home() / "saved.png";
  // Removed first, so that the content read below is what this save wrote.
  fs::remove(target);
  set_chooser("uris", {"file://" + target.string()});
  const std::string png64 = base::base64(kPng);
  auto saved =
      op("shell.exportImage", {{"action", "save"}, {"pngBase64", png64}, {"fileName", "x.png"}});
  EXPECT_EQ(saved["value"], (Json{{"done", true}})) << saved;
  EXPECT_EQ(read_all(target), kPng);
  auto chooser = wait_records("call", "SaveFile", 1);
  ASSERT_EQ(chooser.size(), 1u);
  EXPECT_EQ(chooser[0]["options"]["current_name"], "'x.png'");
  EXPECT_THAT(chooser[0]["options"]["filters"].get<std::string>(), ::testing::HasSubstr("*.png"));

  // A chosen file that is a link gets its content replaced where the link leads.
  const fs::path linked = Desktop::home() / "linked.png";
  const fs::path behind = Desktop::home() / "behind.png";
  fs::remove(linked);
  std::ofstream(behind) << "old";
  fs::create_symlink(behind, linked);
  set_chooser("uris", {"file://" + linked.string()});
  saved =
      op("shell.exportImage", {{"action", "save"}, {"pngBase64", png64}, {"fileName", "x.png"}});
  EXPECT_EQ(saved["value"], (Json{{"done", true}})) << saved;
  // A save that renamed a new file over the link would leave "old" in behind.png and turn
  // linked.png into an ordinary file. These two checks rule that out.
  EXPECT_EQ(read_all(behind), kPng);
  EXPECT_TRUE(fs::is_symlink(linked));
  fs::remove(linked);
  fs::remove(behind);

  fs::remove(target);
  set_chooser("cancel");
  saved =
      op("shell.exportImage", {{"action", "save"}, {"pngBase64", png64}, {"fileName", "x.png"}});
  // Cancelling is an answer with done set to false, not an error, and no file is made.
  EXPECT_EQ(saved["value"], (Json{{"done", false}}));
  EXPECT_FALSE(fs::exists(target));

  // Two shares with one name leave one file, the second image; the file manager shows it.
  clear_records();
  // The extra bytes follow a full PNG, so this content passes the check of the head and still
  // differs from the first image. That shows which of the two shares is on disk.
  const std::string other = kPng + "trailing";
  auto first =
      op("shell.exportImage", {{"action", "share"}, {"pngBase64", png64}, {"fileName", "s.png"}});
  auto second = op("shell.exportImage", {{"action", "share"},
                                         {"pngBase64", base::base64(other)},
                                         {"fileName", "s.png"},
                                         {"text", "look"}});
  EXPECT_EQ(first["value"], (Json{{"done", true}})) << first;
  EXPECT_EQ(second["value"], (Json{{"done", true}})) << second;
  // "run" is the XDG_RUNTIME_DIR that the environment set up, and the share folder lies below it.
  const fs::path shared = Desktop::home() / "run" / "orvel-share" / "s.png";
  EXPECT_EQ(read_all(shared), other);
  struct stat info {};
  ASSERT_EQ(stat(shared.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto shown = wait_records("call", "ShowItems", 2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["uris"], Json::array({"file://" + shared.string()}));

  // Sharing has no fallback to opening the folder, unlike reveal: without a file manager the
  // operation fails. The file manager is put back before the expectations are checked.
  set_file_manager(false);
  shell_->pump_for(200ms);
  auto nobody =
      op("shell.exportImage", {{"action", "share"}, {"pngBase64", png64}, {"fileName", "s.png"}});
  set_file_manager(true);
  EXPECT_EQ(nobody["error"]["code"], "INTERNAL") << nobody;
  EXPECT_EQ(nobody["error"]["message"], "share picker unavailable");

  // A file that cannot be written, and a file where the share folder belongs, fail with
  // their warning and its kind.
  orvel::testing::LogCapture logs;
  set_chooser("uris", {"file://" + (Desktop::home() / "no-such-dir" / "x.png").string()});
  auto unwritten =
      op("shell.exportImage", {{"action", "save"}, {"pngBase64", png64}, {"fileName", "x.png"}});
  EXPECT_EQ(unwritten["error"]["code"], "INTERNAL") << unwritten;
  EXPECT_EQ(unwritten["error"]["message"], "image not written");
  EXPECT_EQ(logs.line("image not written"),
            "warning orvel_desktop::shell_host image not written kind=No such file or directory");
  fs::remove_all(shared.parent_path());
  // An ordinary file takes the folder's name, so the folder cannot be made. It is removed right
  // after the call, which leaves the name free for later shares.
  std::ofstream(shared.parent_path()) << "in the way";
  auto blocked =
      op("shell.exportImage", {{"action", "share"}, {"pngBase64", png64}, {"fileName", "s.png"}});
  fs::remove(shared.parent_path());
  EXPECT_EQ(blocked["error"]["code"], "INTERNAL") << blocked;
  EXPECT_EQ(blocked["error"]["message"], "share folder not created");
  EXPECT_EQ(logs.line("share folder not created"),
            "warning orvel_desktop::shell_host share folder not created kind=File exists");
}

TEST_F(NativeTest, DesktopOperationsCheckTheirInput) {
  Json many = Json::object();
  for (int i = 0; i < 513; ++i) many["c" + std::to_string(i)] = true;
  const std::string png64 = base::base64(kPng);
  // These rows run the checks through the page. Input of the wrong shape, such as a string for
  // "enabled" or an unknown action, gets the schema's message and not one of a check. The last row
  // asks to close a draft that has no window, which the main window may do and which counts as
  // success.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"menu.setEnabled", {{"enabled", Json::object()}}, "ok"},
      {"menu.setEnabled", {{"enabled", many}}, "too many menu items"},
      {"menu.setEnabled", {{"enabled", {{"", true}}}}, "menu item id too long"},
      {"menu.setEnabled", {{"enabled", "no"}}, "input does not match the operation schema"},
      {"menu.setAccelerators", {{"accelerators", {{"compose.new", nullptr}}}}, "ok"},
      {"menu.setAccelerators",
       {{"accelerators", {{"compose.new", std::string(65, 'a')}}}},
       "accelerator entry too long"},
      {"shell.exportImage",
       {{"action", "copy"},
        {"pngBase64", base::base64("\xff\xd8\xff\xe0jpeg")},
        {"fileName", "a.png"}},
       "image is not a PNG"},
      {"shell.exportImage",
       {{"action", "copy"}, {"pngBase64", png64}, {"fileName", "x.PNG"}},
       "bad image file name"},
      {"shell.exportImage",
       {{"action", "print"}, {"pngBase64", png64}, {"fileName", "a.png"}},
       "input does not match the operation schema"},
      {"window.closeCompose", {{"draftId", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}, "ok"},
  };
  for (const auto& [name, input, want] : cases) {
    auto got = op(name, input);
    if (want == "ok") {
      EXPECT_EQ(got["value"], Json::object()) << name << " " << got;
    } else {
      EXPECT_EQ(got["error"]["message"], want) << name << " " << got;
      EXPECT_EQ(got["error"]["code"], "VALIDATION_FAILED") << name;
    }
  }
  // The compose service heard the session's clock at start: nothing forced here.
  auto compose = shell_->state().runtime()->ctx().get<compose::Compose>();
  ASSERT_NE(compose, nullptr);
  EXPECT_EQ(compose->clock_override(), 0);
  // The values depend on the machine's locale, so the test asks for the keys alone.
  auto formats = op("shell.systemFormats", Json::object());
  ASSERT_TRUE(formats.contains("value")) << formats;
  for (const char* key : {"hour24", "region", "dayFirst"})
    EXPECT_TRUE(formats["value"].contains(key));
}

TEST_F(NativeTest, ExportIsRefusedInAComposeWindowAndComposeClosesOnlyItsOwnDraft) {
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  const std::string label = "compose-" + draft;
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(label); }, 20s));
  // The input is valid, so the refusal comes from the window that asks.
  auto refused =
      op("shell.exportImage",
         {{"action", "copy"}, {"pngBase64", base::base64(kPng)}, {"fileName", "a.png"}}, label);
  EXPECT_EQ(refused["error"]["code"], "PERMISSION_DENIED") << refused;
  // Another draft's window stays; its own closes.
  const std::string other = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  // This records a window for the other draft without opening one, so the refusal rests on the
  // record and on the caller's label.
  shell_->state().set_compose_label(other, "compose-" + other);
  auto foreign = op("window.closeCompose", {{"draftId", other}}, label);
  EXPECT_EQ(foreign["error"]["message"], "a compose window closes only its own draft") << foreign;
  shell_->state().forget_draft(other);
  // With no window showing the other draft, the caller is still refused, not answered {}.
  auto unshown = op("window.closeCompose", {{"draftId", other}}, label);
  EXPECT_EQ(unshown["error"]["code"], "PERMISSION_DENIED") << unshown;
  auto own = op("window.closeCompose", {{"draftId", draft}}, label);
  EXPECT_EQ(own["value"], Json::object()) << own;
  // The page that asked still has to get its answer, so the window goes a little after the
  // operation returns.
  EXPECT_TRUE(shell_->pump_until([&] { return !shell_->has_window(label); }, 5s));
}

TEST_F(NativeTest, TheBadgeIsSentOncePerCount) {
  DesktopShell& host = shell_->host();
  const std::vector<std::pair<std::uint32_t, bool>> counts = {
      {7, true}, {7, true}, {999, true}, {1000, true}, {0, false}};
  for (const auto& [count, visible] : counts)
    ASSERT_TRUE(off_main([&] { return host.set_badge(count); }));
  auto sent = wait_records("signal", "LauncherEntry.Update", 4);
  // Four signals have come by now. The extra time lets a surplus fifth one arrive, and the records
  // are then read again for the exact count.
  shell_->pump_for(200ms);
  sent = wait_records("signal", "LauncherEntry.Update", 4);
  ASSERT_EQ(sent.size(), 4u) << sent;  // the second 7 changed nothing
  // The signal carries the number itself: 1000 goes out as 1000 and not as the label "999+". Zero
  // is sent with visible set to false.
  const std::vector<std::pair<std::int64_t, bool>> want = {
      {7, true}, {999, true}, {1000, true}, {0, false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i]["count"], want[i].first);
    EXPECT_EQ(sent[i]["visible"], want[i].second);
    EXPECT_EQ(sent[i]["uri"], "application://" + app_id_ + ".desktop");
  }
  // A call that does not set a count re-sends only what has not arrived.
  clear_records();
  // The first argument says that no count is being set, so the 0 is not taken as a new one.
  host.apply_badge(false, 0);
  shell_->pump_for(300ms);
  EXPECT_EQ(records(), Json::array());
}

// The fake desktop's reading of the status-bar icon, or its answer to a menu event; the main
// loop turns meanwhile, since the watcher calls back into the shell.
Json tray_call(const char* method, GVariant* args = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // This lives on the stack and the callback writes to it, so the function must not return before
  // done is true. The call's own limit of ten seconds makes the callback come in any case, and the
  // loop below can wait without a limit.
  struct Wait {
    bool done = false;
    GVariant* reply = nullptr;
  } wait;
  g_dbus_connection_call(
      bus, "org.orvel.FakeDesktop", "/org/orvel/FakeDesktop", "org.orvel.FakeDesktop.Tray", method,
      args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        w->done = true;
      },
      &wait);
  g_object_unref(bus);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  // It begins as an object so that callers can ask contains() even when the call failed.
  Json out = Json::object();
  if (wait.reply && g_variant_is_of_type(wait.reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(wait.reply, "(&s)", &text);
    out = Json::parse(text);
  }
  if (wait.reply) g_variant_unref(wait.reply);
  return out;
}

TEST_F(NativeTest, TheTrayIconShowsTheCountAndItsMenuStartsAMessage) {
  // The icon's menu goes on the bus a little after the icon registers.
  Json item;
  ASSERT_TRUE(shell_->pump_until(
      [&item] {
        item = tray_call("Read");
        return item.contains("properties") && item.contains("layout");
      },
      10s))
      << item;
  ASSERT_EQ(item["properties"]["Id"], "orvel-tray") << item;
  // The menu gives out the ids, so the item is found by its label and its id is kept for the
  // click. -1 stands for not found.
  int compose = -1;
  for (const auto& child : item["layout"]["children"]) {
    if (child["props"].value("label", "") == "New message") compose = child["id"];
  }
  ASSERT_GE(compose, 0) << item;
  DesktopShell& host = shell_->host();
  ASSERT_TRUE(off_main([&] { return host.set_badge(42); }));
  EXPECT_EQ(tray_call("Read")["properties"]["XAyatanaLabel"], "42");

  // The listener stays in the page after the script returns, so the commands are gathered in a
  // variable that later scripts can read.
  page(
      "window.__actions = []; orvel.listen('orvel://action', (p) => "
      "window.__actions.push(p.commandId)); return true;");
  // This is the event a panel sends for a click. The command reaches the page by message, hence
  // the polling below.
  tray_call("Event", g_variant_new("(is)", compose, "clicked"));
  Json actions;
  shell_->pump_until(
      [&] {
        actions = page("return window.__actions;");
        return actions.size() >= 1;
      },
      5s);
  EXPECT_EQ(actions, Json{"compose.new"});
  EXPECT_TRUE(shell_->visible("main"));
}

TEST_F(NativeTest, ABadgeThatFoundNoMainWindowIsSentAgain) {
  // A host with hooks of its own lets the test decide whether a main window exists, and keeps its
  // badge apart from that of the shared shell.
  AppState state;
  bool main = false;
  WindowHooks hooks;
  hooks.has_main = [&] { return main; };
  DesktopShell host(hooks, state, "org.orvel.badge");
  host.apply_badge(false, 0);  // nothing was asked for yet
  ASSERT_TRUE(host.set_badge(5));
  shell_->pump_for(200ms);
  EXPECT_EQ(records(), Json::array());
  main = true;
  // The count is the same 5, but the first one never went out, so it is sent now. The call after
  // it finds the count delivered and sends nothing, which makes one signal for three calls.
  ASSERT_TRUE(host.set_badge(5));
  ASSERT_TRUE(host.set_badge(5));
  auto sent = wait_records("signal", "LauncherEntry.Update", 1);
  shell_->pump_for(200ms);
  sent = wait_records("signal", "LauncherEntry.Update", 1);
  ASSERT_EQ(sent.size(), 1u) << sent;
  EXPECT_EQ(sent[0]["count"], 5);
  EXPECT_EQ(sent[0]["uri"], "application://org.orvel.badge.desktop");
}

TEST_F(NativeTest, EveryFailedWindowRequestIsWindowOperationFailed) {
  AppState state;
  WindowHooks hooks;
  // Each hook reports failure, and the host has to turn them all into one error code and message.
  hooks.focus_main = [](const std::optional<std::string>&) { return false; };
  hooks.open_compose = [](const std::string&) { return false; };
  hooks.dock_compose = [](const std::string&, kernel::ComposeMode) { return false; };
  hooks.print = [] { return PrintAnswer::kFailed; };
  hooks.close_compose = [](const std::string&) { return false; };
  DesktopShell host(hooks, state, "org.orvel.refusing");
  const auto draft = contract::ids::DraftId::generate();
  // Without a recorded window there would be nothing to close, and the close would count as done.
  // The caller "main" also keeps clear of the rule that a compose window closes only its own
  // draft.
  state.set_compose_label(draft.to_string(), "compose-" + draft.to_string());
  const std::vector<std::expected<void, kernel::ApiError>> answers = {
      host.focus_main(std::nullopt), host.open_compose(draft),
      host.dock_compose(draft, kernel::ComposeMode::kPane), host.print(kernel::ThreadId(1)),
      host.close_compose("main", draft.to_string())};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_FALSE(answers[i]) << i;
    EXPECT_EQ(answers[i].error().code, kernel::ErrorCode::kInternal) << i;
    EXPECT_EQ(answers[i].error().message, "window operation failed") << i;
  }
}

TEST_F(NativeTest, PreviewOpensTheCopyAndDropsThePreviousOneOfItsFolder) {
  fs::remove(Desktop::opened_log());
  const fs::path copies = Desktop::home() / "open-copies";
  const fs::path elsewhere = Desktop::home() / "elsewhere";
  fs::create_directories(copies);
  fs::create_directories(elsewhere);
  for (const auto& f :
       {copies / "a.txt", copies / "b.txt", elsewhere / "c.txt", elsewhere / "d.txt"})
    std::ofstream(f) << "x";
  DesktopShell& host = shell_->host();
  // The calls run as follows: a opens; b opens and a is deleted, being the previous copy in the
  // same folder; b again closes; c opens from another folder and b stays. Then c again closes; d
  // opens and c is deleted; b opens once more and d stays. That makes five openings: a, b, c, d,
  // b.
  ASSERT_TRUE(off_main([&] { return host.quick_look((copies / "a.txt").string()); }));
  ASSERT_TRUE(off_main([&] { return host.quick_look((copies / "b.txt").string()); }));
  shell_->pump_until([] { return opened().size() >= 2; }, 10s);
  EXPECT_FALSE(fs::exists(copies / "a.txt"));
  // The same file again (spelt with a doubled separator) closes the preview; a file of
  // another folder deletes nothing.
  ASSERT_TRUE(off_main([&] { return host.quick_look(copies.string() + "//b.txt"); }));
  ASSERT_TRUE(off_main([&] { return host.quick_look((elsewhere / "c.txt").string()); }));
  shell_->pump_until([] { return opened().size() >= 3; }, 10s);
  // Extra time in which a wrong deletion or a surplus opening would show.
  shell_->pump_for(300ms);
  EXPECT_TRUE(fs::exists(copies / "b.txt"));
  EXPECT_EQ(opened(),
            (std::vector<std::string>{(copies / "a.txt").string(), (copies / "b.txt").string(),
                                      (elsewhere / "c.txt").string()}));
  // A closed preview's copy is still the previous one: the next file of its folder drops it,
  // and the closed file toggled again opens once more.
  ASSERT_TRUE(off_main([&] { return host.quick_look((elsewhere / "c.txt").string()); }));
  ASSERT_TRUE(off_main([&] { return host.quick_look((elsewhere / "d.txt").string()); }));
  ASSERT_TRUE(off_main([&] { return host.quick_look((copies / "b.txt").string()); }));
  shell_->pump_until([] { return opened().size() >= 5; }, 10s);
  EXPECT_FALSE(fs::exists(elsewhere / "c.txt"));
  EXPECT_TRUE(fs::exists(elsewhere / "d.txt"));
  EXPECT_EQ(opened().size(), 5u);
  // A path with a NUL names no file: the preview is not shown, and the copy before it stays.
  orvel::testing::LogCapture logs;
  const std::string cut = (elsewhere / "d.txt").string() + '\0' + "x";
  ASSERT_TRUE(off_main([&] { return host.quick_look(cut); }));
  ASSERT_TRUE(
      shell_->pump_until([&] { return logs.find("quick look panel not shown").has_value(); }, 10s));
  EXPECT_EQ(opened().size(), 5u);
  EXPECT_TRUE(fs::exists(copies / "b.txt"));
}

// A preview no application took (its copy has gone) is not open: the next toggle of the same
// file tries again instead of closing it.
TEST_F(NativeTest, APreviewThatDidNotOpenIsTriedAgain) {
  fs::remove(Desktop::opened_log());
  const fs::path copies = Desktop::home() / "unopened-copies";
  fs::create_directories(copies);
  std::ofstream(copies / "t.txt") << "x";
  orvel::testing::LogCapture logs;
  auto not_shown = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.message == "quick look panel not shown" ? 1 : 0;
    return n;
  };
  DesktopShell& host = shell_->host();
  // The same missing file is asked for twice. If a failed preview counted as open, the second call
  // would close it, no second line would be logged and the wait would run out.
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(off_main([&] { return host.quick_look((copies / "gone.txt").string()); }));
    ASSERT_TRUE(shell_->pump_until([&] { return not_shown() >= attempt; }, 10s)) << attempt;
  }
  // A file that exists opens at the next call, so the failures before it left nothing behind that
  // blocks a preview.
  ASSERT_TRUE(off_main([&] { return host.quick_look((copies / "t.txt").string()); }));
  ASSERT_TRUE(shell_->pump_until([] { return !opened().empty(); }, 10s));
  EXPECT_EQ(opened(), (std::vector<std::string>{(copies / "t.txt").string()}));
  EXPECT_EQ(not_shown(), 2u);
}

TEST_F(NativeTest, LockSleepAndFocusDecideTheSyncVisibility) {
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  shell_->pump_for(300ms);
  // Without a window manager the main window may or may not hold the focus; the level
  // follows whichever it is, and lock, sleep and session changes take "on screen" away.
  const int unlocked = shell_->visibility_now();
  // 2 is the level for an application that is not on screen, so starting there would make the
  // steps prove nothing.
  ASSERT_NE(unlocked, 2);
  struct Step {
    std::string what;
    bool value;
  };
  // The steps come in pairs, the first taking the screen away and the second giving it back, so
  // each pair starts from the same state.
  const std::vector<std::pair<Step, bool>> steps = {
      {{"lock", true}, true},        {{"unlock", true}, false},
      {{"screensaver", true}, true}, {{"screensaver", false}, false},
      {{"locked-hint", true}, true}, {{"locked-hint", false}, false},
      {{"active", false}, true},     {{"active", true}, false},
      {{"sleep", true}, true},       {{"sleep", false}, false},
  };
  for (const auto& [step, hidden] : steps) {
    emit(step.what, step.value);
    // When the main window holds the focus the level is 0 and is expected to stay 0 through the
    // steps. Without the focus it moves between 1, shown, and 2, not on screen.
    const int want = unlocked == 0 ? 0 : (hidden ? 2 : 1);
    EXPECT_TRUE(shell_->pump_until([&] { return sync_visibility(*rt) == want; }, 3s))
        << step.what << " " << step.value << " level " << sync_visibility(*rt);
  }
  // Hiding the main window hides the application unless another window is focused.
  shell_->request_close("main");
  EXPECT_TRUE(shell_->pump_until([&] { return sync_visibility(*rt) == 2; }, 3s))
      << sync_visibility(*rt);
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  EXPECT_TRUE(shell_->pump_until([&] { return sync_visibility(*rt) != 2; }, 3s));
}

// Each signal tells the watcher, also one that changes no flag (an unlock without a lock, a
// wake without a sleep); the flags alone decide whether a shown window is on screen.
TEST_F(NativeTest, EverySessionSignalTellsAndTheFlagsDecideOnScreen) {
  int told = 0;
  int woke = 0;
  // A second watch beside the shell's own, so its callbacks count signals without anything of the
  // shell in between.
  SessionWatch watch([&] { ++told; }, [&] { ++woke; });
  struct Step {
    std::string what;
    bool value;
    bool locked, asleep, switched_out;
  };
  // The flags are kept apart: an unlock during sleep clears locked and leaves asleep set. A second
  // "lock" changes no flag and still has to be told.
  const std::vector<Step> steps = {
      {"unlock", true, false, false, false}, {"sleep", false, false, false, false},
      {"lock", true, true, false, false},    {"lock", true, true, false, false},
      {"sleep", true, true, true, false},    {"unlock", true, false, true, false},
      {"sleep", false, false, false, false}, {"active", false, false, false, true},
      {"active", true, false, false, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    emit(step.what, step.value);
    // The signals come over a bus, so the flags are read after the count shows that this one has
    // arrived. The count must be exactly one more than before.
    ASSERT_TRUE(shell_->pump_until([&] { return told == static_cast<int>(i) + 1; }, 3s))
        << i << " " << step.what << " told " << told;
    EXPECT_EQ(watch.locked(), step.locked) << i;
    EXPECT_EQ(watch.asleep(), step.asleep) << i;
    EXPECT_EQ(watch.switched_out(), step.switched_out) << i;
    // A shown window is on screen when none of the three flags is set. A window that is not shown
    // is off screen whatever they say.
    EXPECT_EQ(watch.on_screen(true), !step.locked && !step.asleep && !step.switched_out) << i;
    EXPECT_FALSE(watch.on_screen(false)) << i;
  }
  // "sleep" with false occurs twice, once without a sleep before it, and both count as a wake.
  EXPECT_EQ(woke, 2);
}

TEST_F(NativeTest, EachWakeFromSleepWakesTheRuntimeOnce) {
  // The counter is shared by the whole binary, so the test measures from its present value.
  const int before = wakes_->wakes.load();
  for (int i = 0; i < 2; ++i) {
    emit("sleep", true);
    emit("sleep", false);
  }
  EXPECT_TRUE(shell_->pump_until([&] { return wakes_->wakes.load() >= before + 2; }, 5s));
  // Extra time for a surplus wake-up, so that the exact number can be checked.
  shell_->pump_for(300ms);
  EXPECT_EQ(wakes_->wakes.load(), before + 2);
}

TEST_F(NativeTest, TheLanguageSettingSwitchesTheChromeAndTheNotifications) {
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  auto set = [](const Json& value) {
    return op("settings.patch",
              {{"scope", {{"type", "global"}}},
               {"changes", Json::array({{{"key", "ui.language"}, {"value", value}}})}});
  };
  orvel::testing::LogCapture logs;
  // One entry for each switch of the chrome, holding the logged field: "true" for Russian and
  // "false" for any other choice.
  auto changes = [&] {
    std::vector<std::string> seen;
    for (const auto& r : logs.records()) {
      if (r.message == "native chrome language changed") seen.push_back(*r.field("ru"));
    }
    return seen;
  };
  ASSERT_TRUE(set("ru").contains("value"));
  EXPECT_TRUE(shell_->pump_until([&] { return changes().size() == 1; }, 5s));
  EXPECT_EQ(rt->notification_language(), 1);
  // The repeated "ru" gets no wait of its own. Had it switched the chrome again, the final list
  // would hold a second "true".
  ASSERT_TRUE(set("ru").contains("value"));
  ASSERT_TRUE(set("en").contains("value"));
  EXPECT_TRUE(shell_->pump_until([&] { return changes().size() == 2; }, 5s));
  EXPECT_EQ(rt->notification_language(), 0);
  // "system" follows LANGUAGE (English here): no change; the repeated "ru" changed nothing.
  ASSERT_TRUE(set("system").contains("value"));
  shell_->pump_for(300ms);
  EXPECT_EQ(rt->notification_language(), 0);
  EXPECT_EQ(changes(), (std::vector<std::string>{"true", "false"}));
  // The count logged is the menu's own: each switch retitles its 85 titles.
  std::vector<std::string> titles;
  for (const auto& r : logs.records()) {
    if (r.message == "native chrome language changed") titles.push_back(*r.field("titles"));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"85", "85"}));
}

TEST_F(NativeTest, TheDefaultMailApplicationIsReportedAndChanged) {
  if (!default_mail::run({"xdg-mime", "--version"}, 5s)) GTEST_SKIP() << "xdg-utils missing";
  DesktopShell& host = shell_->host();
  const std::string own = app_id_ + ".desktop";
  const fs::path apps = Desktop::home() / "data" / "applications";
  auto status = host.default_mail_status();
  ASSERT_TRUE(status);
  // This is the entry that write_handlers named as the default for mail links.
  EXPECT_EQ(status->current_handler, "other-mail.desktop");
  EXPECT_FALSE(status->is_default);

  // No desktop entry with the application's own name exists yet, so there is nothing that could be
  // made the default.
  auto unsupported = await(host.set_default_mail());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code, kernel::ErrorCode::kUnsupported);
  EXPECT_EQ(unsupported.error().message, "not installed with a desktop entry");

  // The file name has to be the application id with ".desktop", since that is how the host looks
  // for its own entry.
  std::ofstream(apps / own) << "[Desktop Entry]\nType=Application\nName=orvel\nExec=true %u\n"
                               "MimeType=x-scheme-handler/mailto;\n";
  auto changed = await(host.set_default_mail());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->is_default);
  EXPECT_EQ(changed->current_handler, own);

  // A handler named like this one but for the letter case is another application.
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The entry must exist under the upper-case name too, as a default that names a missing entry
  // would not count as a handler.
  fs::copy_file(apps / own, apps / upper);
  // This replaces the whole file, so the recorder's defaults for links, text and folders are gone
  // from here on. The tests that need them are declared before this one.
  std::ofstream(Desktop::home() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=" << upper << "\n";
  status = host.default_mail_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_handler, upper);
  EXPECT_FALSE(status->is_default);
}

}  // namespace
}  // namespace orvel::desktop

namespace orvel::desktop {
namespace {

// The open message dialog, if any.
GtkWidget* open_dialog() {
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
    // The list gives out a new reference, which is dropped at once because GTK keeps its toplevels
    // alive. The pointer returned is borrowed and is good until the dialog is destroyed.
    g_object_unref(window);
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) return window;
  }
  return nullptr;
}

std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  // g_object_get hands over a copy of the text, which has to be freed here.
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string button_label(GtkWidget* dialog, int response) {
  // A dialog without a button for the response gives an empty label, so a comparison fails and
  // nothing is read through a null pointer.
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const char* label = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label ? label : "";
}

class RecoveryOffer : public NativeTest {
 protected:
  void SetUp() override {
    NativeTest::SetUp();
    // GTEST_SKIP in the base function returns from that function alone, so this one has to stop
    // for itself.
    if (IsSkipped()) return;
    // The paths come from the same environment that the shell started with, so they lead to its
    // real database. The backups folder is emptied because a copy left by an earlier test would be
    // offered in the next dialog.
    paths_ = runtime::RuntimeBuilder::from_env()->paths;
    fs::remove_all(paths_.backups_dir);
    fs::create_directories(paths_.backups_dir);
    // The two actions record the call and do nothing more; the real ones would end or replace the
    // test program.
    actions_.exit = [this](int code) { exit_code_ = code; };
    actions_.relaunch = [this] {
      // Stored before relaunched_, so a reader that sees relaunched_ set also finds the right
      // thread answer here.
      relaunched_off_main_ = std::this_thread::get_id() != main_;
      relaunched_ = true;
    };
  }
  // A failed assertion can leave a dialog open, and the next test's wait_dialog would then find
  // that one. Destroying a window takes it off the list of toplevels, which ends the loop.
  void TearDown() override {
    while (GtkWidget* dialog = open_dialog()) gtk_window_destroy(GTK_WINDOW(dialog));
  }
  GtkWidget* wait_dialog() {
    GtkWidget* found = nullptr;
    // The assignment inside the condition keeps the window that ended the wait. After five seconds
    // without one the result is null.
    shell_->pump_until([&] { return (found = open_dialog()) != nullptr; }, 5s);
    return found;
  }
  runtime::Paths paths_;
  recovery::Actions actions_;
  std::optional<int> exit_code_;
  // The fixture is built on the thread that runs the tests and turns the GTK loop, so this is the
  // main thread's id.
  const std::thread::id main_ = std::this_thread::get_id();
  std::atomic<bool> relaunched_off_main_{false};
  std::atomic<bool> relaunched_{false};
};

runtime::StartError newer_error() {
  // The two numbers return in the log line as db=16 and app=13.
  return runtime::StartError{store::StoreError::schema_too_new(16, 13)};
}

TEST_F(RecoveryOffer, OnlyASchemaVersionErrorShowsADialog) {
  EXPECT_FALSE(recovery::offer(nullptr, runtime::StartError{store::StoreError::wrong_key()}, false,
                               actions_));
  EXPECT_FALSE(recovery::offer(
      nullptr, runtime::StartError{runtime::PathFailure{runtime::PathError::kNoHome, ""}}, false,
      actions_));
  // The loop turns for a moment so that a dialog shown late would be seen as well.
  shell_->pump_for(100ms);
  EXPECT_EQ(open_dialog(), nullptr);
}

TEST_F(RecoveryOffer, WithoutACopyThereIsOnlyQuit) {
  orvel::testing::LogCapture logs;
  // The third argument picks the language of the dialog, false for English and true for Russian.
  ASSERT_TRUE(recovery::offer(nullptr, newer_error(), false, actions_));
  GtkWidget* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_text(dialog), "orvel can't open your data");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CLOSE), "Quit");
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT), nullptr);
  EXPECT_EQ(logs.line("database is newer than the app"),
            "warning orvel_desktop::recovery database is newer than the app db=16 app=13 "
            "restorable=false");
  // The size serves as a quick sign that the database was left alone.
  const auto before = fs::file_size(paths_.db_path);
  // Even a "yes" means quit when there is nothing to restore.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(relaunched_);
  EXPECT_EQ(fs::file_size(paths_.db_path), before);
}

TEST_F(RecoveryOffer, TooOldDataNamesTheOldestRelease) {
  // A copy that a newer database could go back to is never offered for too-old data.
  std::ofstream(paths_.backups_dir / "pre-migration-v10-v11-1000.db") << "copy";
  orvel::testing::LogCapture logs;
  ASSERT_TRUE(recovery::offer(
      nullptr, runtime::StartError{store::StoreError::schema_too_old(8, 10)}, false, actions_));
  GtkWidget* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  // The same line as for newer data; "app" is the oldest version this build opens.
  EXPECT_EQ(logs.line("database is newer than the app"),
            "warning orvel_desktop::recovery database is newer than the app db=8 app=10 "
            "restorable=false");
  gchar* secondary = nullptr;
  g_object_get(dialog, "secondary-text", &secondary, nullptr);
  EXPECT_THAT(std::string(secondary ? secondary : ""), ::testing::HasSubstr("0.7.6"));
  g_free(secondary);
  // There is no restore button, although a file with the name of a copy lies in the backups
  // folder.
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT), nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(RecoveryOffer, ACopyThatDoesNotVerifyLeavesTheDatabaseAndQuits) {
  // The file's name is enough for it to be offered. Its content is looked at when a restore is
  // tried, which is why the dialog has the button and the restore then fails.
  std::ofstream(paths_.backups_dir / "pre-migration-v12-v13-1000.db") << "not a database";
  orvel::testing::LogCapture logs;
  ASSERT_TRUE(recovery::offer(nullptr, newer_error(), true, actions_));
  GtkWidget* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_text(dialog), "orvel не может открыть данные");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Восстановить копию");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CLOSE), "Выйти");
  // Enter restores: the restore button is the default one.
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)),
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
  const auto before = fs::file_size(paths_.db_path);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkWidget* failed = wait_dialog();
  ASSERT_NE(failed, nullptr);
  // At this point neither action has run. The program ends with 0 after the user has closed the
  // message about the failure.
  EXPECT_FALSE(relaunched_);
  EXPECT_FALSE(exit_code_);
  EXPECT_THAT(logs.line("restore from the pre-migration copy failed"),
              ::testing::StartsWith("error orvel_desktop::recovery"));
  // The field says why the start failed, not why the copy did.
  const auto failed_line = logs.find("restore from the pre-migration copy failed");
  ASSERT_TRUE(failed_line.has_value());
  EXPECT_EQ(failed_line->field("error"), newer_error().display());
  EXPECT_EQ(dialog_text(failed), "Не удалось восстановить копию");
  EXPECT_EQ(button_label(failed, GTK_RESPONSE_CLOSE), "Выйти");
  gtk_dialog_response(GTK_DIALOG(failed), GTK_RESPONSE_CLOSE);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(fs::file_size(paths_.db_path), before);
  // The set-aside folder may not exist when nothing was ever moved there. With an error code the
  // iterator is then empty and does not throw.
  std::error_code none;
  for (const auto& entry : fs::directory_iterator(paths_.set_aside_dir, none)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("newer-db-")) << entry.path();
  }
}

// With a copy to offer, the platform's plain yes or ok stands for the default button, the
// restore; closing the window or the quit button quits without trying the copy.
TEST_F(RecoveryOffer, AnswersWithACopyRestoreOnlyThroughTheDefaultButton) {
  const struct {
    const char* name;
    int response;
    bool restores;
  } cases[] = {
      {"restore button", GTK_RESPONSE_ACCEPT, true},
      {"yes", GTK_RESPONSE_YES, true},
      {"ok", GTK_RESPONSE_OK, true},
      {"quit button", GTK_RESPONSE_CLOSE, false},
      {"window closed", GTK_RESPONSE_DELETE_EVENT, false},
  };
  // One copy serves all the rows, so a failed restore has to leave it in its place for the next
  // one.
  std::ofstream(paths_.backups_dir / "pre-migration-v12-v13-1000.db") << "not a database";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row ends with exit code 0, and a value left from the row before would hide a missing
    // exit.
    exit_code_.reset();
    ASSERT_TRUE(recovery::offer(nullptr, newer_error(), false, actions_));
    GtkWidget* dialog = wait_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    if (!c.restores) {
      EXPECT_EQ(exit_code_, 0);
      continue;
    }
    // The copy does not verify: the restore was tried when its failure is reported.
    EXPECT_FALSE(exit_code_);
    GtkWidget* failed = wait_dialog();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(dialog_text(failed), "The copy could not be restored");
    gtk_dialog_response(GTK_DIALOG(failed), GTK_RESPONSE_CLOSE);
    EXPECT_EQ(exit_code_, 0);
  }
  EXPECT_FALSE(relaunched_);
}

TEST_F(RecoveryOffer, RestorePutsTheCopyInPlaceAndRelaunches) {
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  // The copy has to be written with the key the shell's database uses, so the active key is loaded
  // from the store that the same environment gives. The load can fail or find no key, hence the
  // double check.
  auto keys = runtime::RuntimeBuilder::from_env()->key_store();
  ASSERT_TRUE(keys);
  auto generation = (*keys)->active();
  ASSERT_TRUE(generation);
  auto key = (*keys)->load(*generation);
  ASSERT_TRUE(key && *key);
  const fs::path copy = paths_.backups_dir / "pre-migration-v12-v13-1000.db";
  // A genuine copy is taken from the running shell's database through its writer connection, so
  // this one passes the verification that the other tests' files fail.
  ASSERT_TRUE(rt->db().raw([&](store::Writer& writer) {
    return store::backup::backup_connection(store::writer_connection(writer), copy, **key);
  }));
  ASSERT_TRUE(recovery::offer(nullptr, newer_error(), false, actions_));
  GtkWidget* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Restore copy");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  shell_->pump_until([this] { return relaunched_.load(); }, 30s);
  EXPECT_TRUE(relaunched_);
  // The restore reads and copies the whole database: never on the main thread, whose loop
  // must go on turning meanwhile.
  EXPECT_TRUE(relaunched_off_main_);
  // A relaunch takes the place of quitting, so no exit code is recorded.
  EXPECT_FALSE(exit_code_);
  // The relaunched program finds the copy in place and the newer database set aside.
  EXPECT_TRUE(store::backup::verify(paths_.db_path, **key));
  bool aside = false;
  // This iterator throws when the folder is missing, which is right here, because the restore must
  // have made it. The database set aside lies in a folder of its own whose name begins with
  // "newer-db-".
  for (const auto& entry : fs::directory_iterator(paths_.set_aside_dir)) {
    aside |= entry.path().filename().string().starts_with("newer-db-") &&
             fs::exists(entry.path() / "orvel.db");
  }
  EXPECT_TRUE(aside);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The answers as they really run, in a child with a home of its own: the restore replaces
// the process with a new run of the program, which opens the restored copy (its marker
// only, not the newer database's) and exits 0; a copy that does not open leaves the
// database as it was, and quitting the failure dialog ends the program with 0.
TEST(RecoveryRelaunch, RestoreRelaunchesOntoTheCopyAndAFailedOneQuitsLeavingTheDatabase) {
  // The child processes need the display and the buses that the environment started, though not
  // the shell of this process.
  if (!Desktop::up()) GTEST_SKIP() << "no X server or fake desktop";
  struct Case {
    const char* copy;
    bool relaunched;
  };
  for (const auto& [copy, relaunched] : {Case{"good", true}, Case{"bad", false}}) {
    SCOPED_TRACE(copy);
    orvel::testing::TempDir dir;
    const fs::path home = dir.path();
    // The folders are described twice: as variables for the child and as a PathEnv for this
    // process, which can then find the child's files without changing its own environment.
    runtime::PathEnv paths_env;
    paths_env.home = home.string();
    std::vector<orvel::testing::ChildProcess::EnvChange> env = {{"HOME", home.string()},
                                                                {"ORVEL_DATA_DIR", std::nullopt}};
    for (const auto& [name, sub] :
         {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
          std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
      fs::create_directories(home / sub);
      env.emplace_back(name, (home / sub).string());
    }
    paths_env.data_home = (home / "data").string();
    paths_env.cache_home = (home / "cache").string();
    paths_env.state_home = (home / "state").string();
    const auto paths = runtime::Paths::resolve(paths_env);
    ASSERT_TRUE(paths);
    {
      // The seeding child must have ended before the database is read, so that the bytes compared
      // later are the final ones.
      orvel::testing::ChildProcess seed(ORVEL_RECOVERY_CHILD, {"seed", copy}, env,
                                        home / "seed.log");
      ASSERT_EQ(seed.wait(60s), 0) << seed.output();
    }
    const std::string before = file_bytes(paths->db_path);
    // A missing file reads as empty, and the comparisons below would then hold for missing files
    // as well.
    ASSERT_FALSE(before.empty());

    // The relaunch replaces the program inside the same process, so this one object covers both
    // runs: wait() gives the exit code of the last and output() holds the lines of both.
    orvel::testing::ChildProcess app(ORVEL_RECOVERY_CHILD, {"open"}, env, home / "open.log");
    EXPECT_EQ(app.wait(60s), 0) << app.output();
    const std::string out = app.output();
    const auto answered = out.find("answering restore");
    ASSERT_NE(answered, std::string::npos) << out;
    std::error_code none;
    bool aside = false;
    for (const auto& entry : fs::directory_iterator(paths->set_aside_dir, none)) {
      aside |= entry.path().filename().string().starts_with("newer-db-") &&
               file_bytes(entry.path() / "orvel.db") == before;
    }
    if (relaunched) {
      // The line feed belongs to the text looked for: it shows that "kept" is the whole list of
      // markers. The position must lie after the answer, so it is the relaunched program that
      // opened the database.
      const auto opened = out.find("opened markers=kept\n");
      ASSERT_NE(opened, std::string::npos) << out;
      EXPECT_GT(opened, answered) << out;
      EXPECT_TRUE(aside);
    } else {
      EXPECT_THAT(out, ::testing::HasSubstr("answering quit")) << out;
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("opened"))) << out;
      EXPECT_EQ(file_bytes(paths->db_path), before);
      EXPECT_FALSE(aside);
    }
  }
}

}  // namespace
}  // namespace orvel::desktop

#include "menu.h"
#include "menu_table.h"
#include "orvel/base/expected.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::desktop {
namespace {

// The fake portal's GlobalShortcuts control.
Json shortcuts_call(const char* method, GVariant* args = nullptr) {
  // It works like peer_call on another object and interface of the fake, and also blocks without
  // turning the main loop. A reply without a string gives a null Json.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.orvel.FakeDesktop", "/org/orvel/FakeShortcuts", "org.orvel.FakeShortcuts", method,
      args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  Json out;
  if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    out = Json::parse(text);
  }
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return out;
}

// The label of the application window GTK reports active, "" when none is.
std::string active_label() {
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    g_object_unref(window);
    // The shell's windows carry this label and other toplevels, such as dialogs, do not, so those
    // are passed over.
    const char* label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(window), "orvel-label"));
    if (label && gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window)) {
      return label;
    }
  }
  return {};
}

// The application window of the label, visible or not.
GtkWindow* toplevel(std::string_view label) {
  // The window returned is borrowed, as in open_dialog, and null means that no window has the
  // label.
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    g_object_unref(window);
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "orvel-label"));
    if (name && label == name) return window;
  }
  return nullptr;
}

class NativeMenuTest : public NativeTest {
 protected:
  static void clear_events(std::string_view label = "main") {
    page("bridgeTest.clear(); return true;", label);
  }
  // The page's events of `name` once there are `n` (what there is after 5 s otherwise);
  // for none, what came within 500 ms.
  static Json events(const std::string& name, std::size_t n, std::string_view label = "main") {
    Json got = Json::array();
    // For n of 0 the condition below is true at its first look, so the time in which an unwanted
    // event could arrive has to be spent here.
    if (n == 0) shell_->pump_for(500ms);
    shell_->pump_until(
        [&] {
          got = Json::array();
          for (const auto& e : page("return bridgeTest.events();", label)) {
            if (e["name"] == name) got.push_back(e["payload"]);
          }
          return got.size() >= n;
        },
        5s);
    return got;
  }
  static std::optional<std::string> registered() {
    // The value is shared with other threads under this mutex, so a copy is taken while it is
    // held.
    std::lock_guard lock(shell_->state().shortcut_mutex);
    return shell_->state().registered_shortcut;
  }
  static std::vector<std::string> ids(const menu::NativeMenu::Submenu& submenu) {
    std::vector<std::string> out;
    // A separator has an empty id, so it appears in the list as "".
    for (const auto& item : submenu.items) out.push_back(item.id);
    return out;
  }
};

TEST_F(NativeMenuTest, TheBarCarriesEveryCommandOnceAmongTheStandardItems) {
  menu::NativeMenu& bar = shell_->menu_bar();
  const auto layout = bar.layout();
  std::vector<std::string> titles;
  for (const auto& submenu : layout) titles.push_back(submenu.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"orvel", "File", "Edit", "View", "Go", "Message",
                                              "Window", "Help"}));
  std::map<std::string, int> seen;
  std::map<std::string, std::string> shown;
  for (const auto& submenu : layout) {
    for (const auto& item : submenu.items) {
      if (item.id.empty()) continue;
      ++seen[item.id];
      shown[item.id] = item.title;
    }
  }
  // A command that the bar lacks reads as 0 from the map, so this finds missing commands as well
  // as doubled ones.
  for (const auto& row : menu::rows()) EXPECT_EQ(seen[row.command], 1) << row.command;
  // The chord is part of this title's text alone: the table of accelerators below expects none for
  // the command.
  EXPECT_EQ(shown["list.selectAll"], "Select all in view (⌘A)");
  EXPECT_EQ(shown["thread.aiReply"], "AI reply");
  EXPECT_EQ(shown["app.quit"], "Quit orvel");
  EXPECT_EQ(ids(layout[0]).front(), "std.about");
  EXPECT_EQ(ids(layout[0]).back(), "app.quit");
  const auto edit = ids(layout[2]);
  const auto undo = std::find(edit.begin(), edit.end(), "std.undo");
  ASSERT_NE(undo, edit.end());
  // Everything from undo to the end of the menu is compared, so the order in which the
  // application's own copy and paste commands stand among the standard ones is fixed too.
  EXPECT_EQ(std::vector<std::string>(undo, edit.end()),
            (std::vector<std::string>{
                "std.undo", "std.redo", "", "std.cut", "std.copy", "message.copyText",
                "message.copyMarkdown", "message.copySender", "message.copySubject", "std.paste",
                "compose.pastePlain", "compose.pasteMarkdown", "std.selectAll"}));
  using Accels = std::vector<std::string>;
  const std::vector<std::pair<std::string, Accels>> accels = {
      {"app.quit", {"<Control>q"}},
      {"go.home", {"<Control>1"}},
      {"compose.send", {"<Control>Return"}},
      {"compose.pastePlain", {"<Shift><Control>v"}},
      {"app.toggleRail", {"<Control>backslash"}},
      {"list.selectAll", {}},
      {"app.undo", {}},
      {"thread.archive", {}}};
  for (const auto& [id, want] : accels) EXPECT_EQ(bar.accelerators(id), want) << id;

  // Russian titles: every menu but the application's, every command, the seven named items.
  EXPECT_EQ(bar.retitle(true), 7u + 71u + 7u);
  // retitle returns how many titles changed, so asking for the same language again gives 0 and
  // going back gives 7 + 71 + 7 = 85. The bar is shared by the suite, which is why the test ends
  // in English.
  EXPECT_EQ(bar.retitle(true), 0u);
  const auto russian = bar.layout();
  EXPECT_EQ(russian[2].title, "Правка");
  EXPECT_EQ(russian[2].items.back().title, "Выделить весь текст");
  EXPECT_EQ(bar.retitle(false), 85u);
  EXPECT_EQ(bar.layout()[2].items.back().title, "Select All Text");
}

TEST_F(NativeMenuTest, ItemStatesAndAcceleratorsFollowTheFrontEnd) {
  orvel::testing::LogCapture logs;
  menu::NativeMenu& bar = shell_->menu_bar();
  auto changed = [&](std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message == message) out.push_back(*r.field("changed"));
    }
    return out;
  };
  // Of the four entries one changes something: go.home is already enabled, app.quit cannot be
  // disabled and the last command is unknown. The log therefore counts 1, then 0 for the
  // repetition, then 1 when thread.archive is enabled again.
  const Json disable = {
      {"thread.archive", false}, {"go.home", true}, {"app.quit", false}, {"nope.command", false}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(op("menu.setEnabled", {{"enabled", disable}})["value"], Json::object());
  }
  EXPECT_EQ(bar.enabled("thread.archive"), false);
  EXPECT_EQ(bar.enabled("app.quit"), true);
  EXPECT_EQ(op("menu.setEnabled", {{"enabled", {{"thread.archive", true}}}})["value"],
            Json::object());
  EXPECT_EQ(bar.enabled("thread.archive"), true);
  EXPECT_EQ(changed("native menu enabled state applied"),
            (std::vector<std::string>{"1", "0", "1"}));

  // Two of the seven entries take effect: go.home gets a new chord and go.sent loses its own. The
  // refused ones keep what they had, so go.inbox stays at Control and 2. The unknown command is
  // neither applied nor logged as refused. "Cmd" becomes Super, while "CmdOrCtrl" becomes Control.
  const Json rebind = {{"go.home", "Cmd+Shift+H"}, {"go.inbox", "H"},
                       {"go.sent", nullptr},       {"go.drafts", "cmdorctrl+z"},
                       {"app.quit", "Cmd+W"},      {"std.copy", "CmdOrCtrl+Shift+C"},
                       {"nope.command", "Cmd+K"}};
  EXPECT_EQ(op("menu.setAccelerators", {{"accelerators", rebind}})["value"], Json::object());
  EXPECT_EQ(changed("native accelerators applied"), std::vector<std::string>{"2"});
  using Accels = std::vector<std::string>;
  EXPECT_EQ(bar.accelerators("go.home"), Accels{"<Shift><Super>h"});
  EXPECT_EQ(bar.accelerators("go.inbox"), Accels{"<Control>2"});
  EXPECT_EQ(bar.accelerators("go.sent"), Accels{});
  EXPECT_EQ(bar.accelerators("go.drafts"), Accels{"<Control>6"});
  EXPECT_EQ(bar.accelerators("app.quit"), Accels{"<Control>q"});
  std::map<std::string, std::string> refused;
  for (const auto& r : logs.records()) {
    if (r.message == "accelerator refused") refused[*r.field("command")] = *r.field("why");
  }
  EXPECT_EQ(refused,
            (std::map<std::string, std::string>{{"go.inbox", "not a modifier chord"},
                                                {"go.drafts", "text-editing chord"},
                                                {"app.quit", "not a native-menu command"},
                                                {"std.copy", "not a native-menu command"}}));
  // The bar is shared, so the two changed chords are bound again for the tests that follow.
  op("menu.setAccelerators",
     {{"accelerators", {{"go.home", "CmdOrCtrl+1"}, {"go.sent", "CmdOrCtrl+0"}}}});
  EXPECT_EQ(bar.accelerators("go.home"), Accels{"<Control>1"});
}

TEST_F(NativeMenuTest, AClickReachesOnlyTheFocusedWindow) {
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  const std::string label = "compose-" + draft;
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(label); }, 20s));
  // The result is not checked, since without a window manager the new window may not get the
  // focus. The test goes on with whichever window holds it.
  shell_->pump_until([&] { return active_label() == label; }, 3s);
  const std::string focused = active_label();
  clear_events();
  clear_events(label);
  // The standard item is activated after the command. The comparison below asks for a list of
  // exactly one action, so an event from the second call would fail it.
  shell_->activate("thread.archive");
  shell_->activate("std.copy");  // a standard item sends nothing
  const Json action = Json::array({{{"commandId", "thread.archive"}}});
  if (focused.empty()) {
    // Nothing holds the focus: the main window hears the command, and only it.
    EXPECT_EQ(events("orvel://action", 1), action);
    EXPECT_EQ(events("orvel://action", 0, label), Json::array());
  } else {
    const std::string other = focused == "main" ? label : "main";
    EXPECT_EQ(events("orvel://action", 1, focused), action);
    EXPECT_EQ(events("orvel://action", 0, other), Json::array());
  }
  // The compose window is closed and the main one brought forward again, so the next test starts
  // from the usual state.
  shell_->request_close(label);
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  shell_->pump_until([] { return active_label() == "main"; }, 3s);
}

// With every window hidden none holds the focus: a click goes to the main window alone, not
// to every window.
TEST_F(NativeMenuTest, AClickWithNoWindowFocusedReachesTheMainWindow) {
  const std::string draft = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61";
  const std::string label = "compose-" + draft;
  ASSERT_TRUE(shell_->open(WindowKind{ComposeWindow{draft}}, true));
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->page_ready(label); }, 20s));
  for (const std::string& hidden : {label, std::string("main")}) {
    GtkWindow* window = toplevel(hidden);
    ASSERT_NE(window, nullptr) << hidden;
    // Hidden directly and not by request_close, because the compose window has to go on existing
    // to show that it hears nothing.
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  }
  ASSERT_TRUE(shell_->pump_until([] { return active_label().empty(); }, 5s)) << active_label();
  clear_events();
  clear_events(label);
  shell_->activate("thread.archive");
  EXPECT_EQ(events("orvel://action", 1), Json::array({{{"commandId", "thread.archive"}}}));
  EXPECT_EQ(events("orvel://action", 0, label), Json::array());
  if (GtkWindow* compose = toplevel(label)) gtk_window_destroy(compose);
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  shell_->pump_until([] { return active_label() == "main"; }, 3s);
}

TEST_F(NativeMenuTest, PasteAsPlainTextDropsTheFormatting) {
  ASSERT_TRUE(shell_->focus_main(std::nullopt));
  if (!shell_->pump_until([] { return active_label() == "main"; }, 3s)) {
    GTEST_SKIP() << "the main window does not get the focus here";
  }
  // The text is pasted where the page's focus is, so an editable box is made and focused, and the
  // script confirms that it is the active element.
  ASSERT_EQ(page(R"js(
    const box = document.createElement("div");
    box.id = "paste-box";
    box.contentEditable = "true";
    document.body.appendChild(box);
    box.focus();
    return document.activeElement === box;
  )js"),
            true);
  GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  const std::string html = "<b>bold</b> <i>words</i>";
  const std::string text = "bold words";
  GBytes* html_bytes = g_bytes_new(html.data(), html.size());
  GBytes* text_bytes = g_bytes_new(text.data(), text.size());
  GdkContentProvider* parts[] = {
      gdk_content_provider_new_for_bytes("text/html", html_bytes),
      gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", text_bytes)};
  // The union offers both forms at once, as a copy from a formatted page does, so the paste has a
  // real choice. It takes over the two parts, which leaves the union itself and the bytes to
  // release.
  GdkContentProvider* both = gdk_content_provider_new_union(parts, 2);
  gdk_clipboard_set_content(clipboard, both);
  g_object_unref(both);
  g_bytes_unref(html_bytes);
  g_bytes_unref(text_bytes);
  clear_events();
  shell_->activate("compose.pastePlain");
  EXPECT_EQ(events("orvel://action", 1), Json::array({{{"commandId", "compose.pastePlain"}}}));
  Json box;
  shell_->pump_until(
      [&] {
        box = page(
            "const b = document.getElementById('paste-box'); "
            "return { text: b.textContent, html: b.innerHTML };");
        return box.value("text", "") != "";
      },
      5s);
  // The box is removed before the expectations, so it does not stay in the shared page when one of
  // them fails.
  page("document.getElementById('paste-box').remove(); return true;");
  EXPECT_EQ(box["text"], text) << box;
  // The text alone proves little, since a formatted paste would read "bold words" too. The markup
  // tells the two apart.
  EXPECT_THAT(box["html"].get<std::string>(), ::testing::Not(::testing::HasSubstr("<b>")));
}

TEST_F(NativeMenuTest, LinksOpenTheirRouteOrADraft) {
  orvel::testing::LogCapture logs;
  // Spaces around a link, the case of the scheme and a closing slash make no difference. The three
  // addresses end differently, so each wait shows that its own link changed the page.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"orvel://settings", "#/settings"},
      {"ORVEL://thread/42", "#/inbox?thread=42"},
      {" orvel://inbox/ ", "#/inbox"}};
  for (const auto& [link, hash] : routes) {
    shell_->handle_urls({link});
    EXPECT_TRUE(shell_->pump_until([&] { return shell_->uri("main").ends_with(hash); }, 5s))
        << link << " " << shell_->uri("main");
  }
  // "orvel:inbox" has the right scheme but lacks the two slashes, and is ignored in the same way
  // as a web link.
  shell_->handle_urls({"https://example.com/", "orvel:inbox"});
  std::size_t ignored = 0;
  for (const auto& r : logs.records()) ignored += r.message == "deep link ignored (not ours)";
  EXPECT_EQ(ignored, 2u);

  // A link the draft operation refuses: the main window comes forward with a toast.
  clear_events();
  // "%zz" is not a valid escape, which makes the link one that cannot become a draft.
  shell_->handle_urls({"mailto:a@example.org?subject=%zz"});
  auto toasts = events("orvel://toast", 1);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["code"], "VALIDATION_FAILED");
  EXPECT_EQ(toasts[0]["args"], Json::array());
  EXPECT_EQ(logs.line("mailto: draft not created"),
            "warning orvel_desktop::deep_link mailto: draft not created code=VALIDATION_FAILED");

  // A link whose bytes are not UTF-8 is refused the same way, never lost without a word.
  clear_events();
  shell_->handle_urls({"mailto:a\xff@example.org"});
  toasts = events("orvel://toast", 1);
  ASSERT_EQ(toasts.size(), 1u);
  std::size_t refused = 0;
  for (const auto& r : logs.records()) refused += r.message == "mailto: draft not created";
  // The capture covers the whole test, so the count holds this link and the one before it.
  EXPECT_EQ(refused, 2u);
}

TEST_F(NativeMenuTest, LinksTheDesktopOpensReachTheMainWindow) {
  // What the desktop's scheme handler does for a running instance: org.gtk.Application.Open.
  std::string path = "/" + app_id_;
  // GTK derives the object path from the application id: "org.example.app" is found at
  // "/org/example/app".
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", "orvel://drafts");
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  bool answered = false;
  // The application answers from the main loop of this same process, so a blocking call would wait
  // for itself. The call is made without waiting and the loop is turned below.
  g_dbus_connection_call(
      bus, app_id_.c_str(), path.c_str(), "org.gtk.Application", "Open",
      g_variant_new("(assa{sv})", &uris, "", &platform), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        *static_cast<bool*>(data) = true;
      },
      &answered);
  EXPECT_TRUE(shell_->pump_until([&] { return shell_->uri("main").ends_with("#/drafts"); }, 5s))
      << shell_->uri("main");
  // The callback writes to answered, a local variable, so the test waits for it before returning.
  shell_->pump_until([&] { return answered; }, 5s);
  g_object_unref(bus);
}

TEST_F(NativeMenuTest, AMailtoLinkBecomesADraftInItsComposeWindow) {
  const runtime::Runtime* rt = shell_->state().runtime();
  ASSERT_NE(rt, nullptr);
  // A draft needs an account to be written from. The group goes in first because the account
  // refers to it, and OR IGNORE lets rows that are already there stand.
  auto added = rt->db().write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    ORVEL_TRY_VOID(
        tx.conn().exec("INSERT OR IGNORE INTO context_group(id, name) VALUES(71, 'links')"));
    return tx.conn().exec(
        "INSERT OR IGNORE INTO account(id, channel_kind, provider, address, color_hue, ord, "
        "status, granted_scopes, can_write, context_group_id, created_at) VALUES (71, 'email', "
        "'gmail', 'me@example.com', 10, 71, 'ok', '', 1, 71, 0)");
  });
  ASSERT_TRUE(added) << added.error().display();
  // The windows open beforehand are remembered, so that the new one can be told from compose
  // windows left by other tests.
  const auto before = shell_->labels();
  shell_->handle_urls({"MAILTO:bob@example.com?subject=Hello%20there"});
  std::string label;
  ASSERT_TRUE(shell_->pump_until(
      [&] {
        for (const auto& l : shell_->labels()) {
          // Windows of the pool carry the same prefix but belong to no draft, so they are left
          // out.
          if (l.starts_with("compose-") && !l.starts_with("compose-pool-") &&
              std::find(before.begin(), before.end(), l) == before.end()) {
            label = l;
          }
        }
        return !label.empty();
      },
      10s));
  const std::string draft = label.substr(std::string_view("compose-").size());
  EXPECT_THAT(shell_->uri(label), ::testing::EndsWith("#/compose/" + draft));
  auto got = op("draft.get", {{"draftId", draft}});
  ASSERT_TRUE(got.contains("value")) << got;
  EXPECT_EQ(got["value"]["subject"], "Hello there") << got;
  EXPECT_EQ(got["value"]["to"][0]["address"], "bob@example.com");
  EXPECT_EQ(got["value"]["accountId"], 71);
  shell_->request_close(label);
}

TEST_F(NativeMenuTest, TheQuickComposeShortcutFollowsItsSetting) {
  // Bound at start with the default.
  ASSERT_TRUE(shell_->pump_until([] { return registered() == "Ctrl+Alt+Space"; }, 5s));
  // The calls of the first binding are dropped, so that the records below hold the change alone.
  shortcuts_call("Clear");
  auto set = [](const std::string& text) {
    return op("settings.patch",
              {{"scope", {{"type", "global"}}},
               {"changes", Json::array({{{"key", "shortcuts.globalCompose"}, {"value", text}}})}});
  };
  // The setting is trimmed and otherwise kept as typed in the registered text, while the portal
  // gets it in its own spelling, "CTRL+SHIFT+k".
  ASSERT_TRUE(set(" cmdorctrl+shift+k ").contains("value"));
  ASSERT_TRUE(shell_->pump_until([] { return registered() == "cmdorctrl+shift+k"; }, 5s));
  auto calls = shortcuts_call("Records");
  // A change closes the old session, creates a new one and binds in it, in that order. The third
  // call has to name the session that the second one made.
  ASSERT_EQ(calls.size(), 3u) << calls;
  EXPECT_EQ(calls[0]["call"], "Close");
  EXPECT_EQ(calls[1]["call"], "CreateSession");
  EXPECT_EQ(calls[2]["shortcuts"], Json::array({{{"id", "compose"}, {"trigger", "CTRL+SHIFT+k"}}}));
  EXPECT_EQ(calls[2]["session"], calls[1]["session"]);

  // A press brings a new message; the same text again changes nothing.
  clear_events();
  shortcuts_call("Press", g_variant_new("(s)", "compose"));
  EXPECT_EQ(events("orvel://action", 1), Json::array({{{"commandId", "compose.new"}}}));
  // Another client naming the session is not the portal: its press is ignored.
  clear_events();
  // A private connection has a bus name of its own. g_bus_get_sync would return the one that the
  // application uses.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  const std::string session = calls[1]["session"];
  g_dbus_connection_emit_signal(
      bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
      "Activated", g_variant_new("(osta{sv})", session.c_str(), "compose", guint64{0}, &options),
      nullptr);
  // The signal may still wait in the queue, so it is written out before the connection is
  // released.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  EXPECT_EQ(events("orvel://action", 0), Json::array());
  shortcuts_call("Clear");
  shell_->apply_shortcut(" cmdorctrl+shift+k ");
  shell_->pump_for(200ms);
  EXPECT_EQ(shortcuts_call("Records"), Json::array());

  orvel::testing::LogCapture logs;
  struct Step {
    std::string mode;
    std::string text;
    std::optional<std::string> toast;  // its code; the accelerator argument follows
    std::string accelerator;
    // The shortcut expected to be registered after the step. A step that fails or switches the
    // shortcut off leaves none, also when one was bound before it.
    std::optional<std::string> bound;
  };
  // The steps build on one another, so their order matters: "Space" comes when nothing is bound,
  // and the second "Fn+K" follows a bound shortcut. The last step binds the default again for
  // later tests.
  const std::vector<Step> steps = {
      {"bind", "Fn+K", "toast.globalShortcutInvalid", "Fn+K", std::nullopt},
      {"bind", "Space", std::nullopt, "", std::nullopt},  // nothing was registered
      {"bind", " Ctrl+ ", "toast.globalShortcutInvalid", "Ctrl+", std::nullopt},
      {"bind", "Ctrl+Alt+J", std::nullopt, "", "Ctrl+Alt+J"},
      // Framed by other white space: the toast names the text trimmed of it.
      {"bind", "\u2028Fn+K\u00a0", "toast.globalShortcutInvalid", "Fn+K", std::nullopt},
      {"bind", "\u3000Ctrl+Alt+J\u0085", std::nullopt, "", "Ctrl+Alt+J"},
      {"bind", "OFF", std::nullopt, "", std::nullopt},
      {"conflict", "Ctrl+Alt+M", "toast.globalShortcutConflict", "Ctrl+Alt+M", std::nullopt},
      {"absent", "Ctrl+Alt+U", "toast.globalShortcutUnavailable", "Ctrl+Alt+U", std::nullopt},
      {"absent", "Ctrl+Alt+Y", "toast.globalShortcutUnavailable", "Ctrl+Alt+Y", std::nullopt},
      {"bind", "Ctrl+Alt+Space", std::nullopt, "", "Ctrl+Alt+Space"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    // The fake's mode is set before the shortcut is applied, as the answer to that request depends
    // on it: "bind" accepts, "conflict" refuses and "absent" behaves as if there were no portal.
    shortcuts_call("SetMode", g_variant_new("(s)", step.mode.c_str()));
    clear_events();
    shell_->apply_shortcut(step.text);
    if (step.bound) {
      EXPECT_TRUE(shell_->pump_until([&] { return registered() == step.bound; }, 5s));
    }
    // For a step without a toast this waits half a second to see that none comes.
    auto toasts = events("orvel://toast", step.toast ? 1 : 0);
    if (step.toast) {
      ASSERT_EQ(toasts.size(), 1u);
      EXPECT_EQ(toasts[0]["code"], *step.toast);
      EXPECT_EQ(toasts[0]["args"],
                Json::array({{{"name", "accelerator"}, {"value", step.accelerator}}}));
    } else {
      EXPECT_EQ(toasts, Json::array());
    }
    EXPECT_EQ(registered(), step.bound);
  }
  EXPECT_THAT(logs.line("global shortcut refused"),
              ::testing::StartsWith("warning orvel_desktop::shortcut global shortcut refused"));
  std::size_t unavailable = 0;
  for (const auto& r : logs.records()) {
    unavailable += r.message == "global shortcut not available (no desktop portal)";
  }
  // Two steps ran without a portal. Both showed their toast, but the log line was written once.
  EXPECT_EQ(unavailable, 1u);
}

}  // namespace
}  // namespace orvel::desktop
