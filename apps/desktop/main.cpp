// orvel: the application. With a display (DISPLAY or WAYLAND_DISPLAY set) it opens the
// desktop shell on the embedded front end; a display that cannot be opened ends it with
// status 101. Without a display, or with `--headless`, it starts the runtime headless:
// resolves the folders, starts the log files, builds the runtime, says where its data and
// logs are, and on SIGINT or SIGTERM shuts the runtime down within its deadline, whatever
// it is doing at the time, the sign-in included. `--connect` and `--background` (the MCP
// bridge's start) always run headless; `--start-report FD` (the bridge's too) says on that
// socket whether the runtime started, and why not (see start_report.h).
//
// With ORVEL_GOOGLE_ORIGIN set to a loopback address (the fake Google server of
// development), sign-in and the Google clients talk to it and the consent page is answered
// by a fetching stand-in browser; ORVEL_GOOGLE_PACE=none lifts Gmail's quota pace (the
// default, "gmail", keeps it). `--connect`
// then stores ORVEL_GOOGLE_CLIENT_FILE as the user's own Google client, signs one account in
// through the real sign-in path, reports it and stops. Without `--connect` the same sign-in
// happens when no account is connected yet, and the runtime keeps running while the account
// syncs, its progress going to stderr.
//
// In the window the same loopback sign-in runs when no account is connected: the stand-in
// browser answers only the consent page, every other link and native service (badge, print,
// default mail application) stays the desktop's. SIGINT, SIGTERM, a quit from a menu and the
// loss of the X display all take the shutdown path, which ends with the "orvel stopped" line.
//
// Exit status: 0 when the command did what it was asked (a stop request while running
// headless or in the window included, `--help` too), 1 when it failed (the runtime did not start,
// the sign-in failed or was stopped before the account was connected under `--connect`), 2 for an
// unknown argument or pace. `--fresh-start` starts with a new, empty database where the database
// file is missing or empty but its key exists (without it the start is refused and the choices are
// named). `--restore-copy` puts the newest copy from the backups folder in place of a damaged
// database before starting, the damaged file kept in the set-aside folder; `--clean-resync` sets
// the database aside and starts on a new one that keeps what still reads of it but its mail,
// which syncs again from Gmail.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_sign_in.h"
#include "fetching_browser.h"
#include "orvel/base/log.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/home_lock.h"
#include "orvel/runtime/logging.h"
#include "orvel/runtime/paths.h"
#include "shell.h"
#include "start_report.h"
#include "stop_request.h"
#include "sync_progress.h"

namespace {

using namespace orvel;

constexpr std::string_view kTarget = "orvel_desktop::lifecycle";

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Why the stand-in browser gave up, for the sign-in's report; set from its thread.
class BrowserFailure {
 public:
  void set(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

constexpr const char* kUsage =
    "usage: orvel [--headless] [--connect] [--fresh-start] [--restore-copy] [--clean-resync]\n"
    "             [--background] [LINK...]\n"
    "  --headless     run the runtime without a window (also when there is no display)\n"
    "  --connect      sign one account in (ORVEL_GOOGLE_CLIENT_FILE), report it and stop\n"
    "  --fresh-start  start with a new database where the file is gone but its key exists\n"
    "  --restore-copy put the newest copy from the backups folder in place of a damaged\n"
    "                 database (kept in the set-aside folder), then start\n"
    "  --clean-resync set the database aside, start on a new one with what still reads of\n"
    "                 it, and sync the mail again from Gmail\n"
    "  --background   the runtime only, as the orvel-mcp bridge starts it\n"
    "  --start-report FD  say on the socket FD whether the runtime started (the bridge's)\n"
    "  LINK           an orvel: or mailto: link for the running instance\n"
    "  --help         this text\n";

// The stand-in browser for a loopback Google server, when one is named; it cancels the
// sign-in when a page fails.
std::shared_ptr<desktop::FetchingBrowser> loopback_browser(
    const std::shared_ptr<BrowserFailure>& failure, const kernel::CancelToken& sign_in) {
  if (!env("ORVEL_GOOGLE_ORIGIN")) return nullptr;
  return std::make_shared<desktop::FetchingBrowser>([failure, sign_in](const std::string& reason) {
    failure->set(reason);
    sign_in.cancel();
  });
}

// Points sign-in and the Google clients at the loopback Google server when one is named.
void use_loopback_google(runtime::RuntimeBuilder& builder) {
  const char* origin = env("ORVEL_GOOGLE_ORIGIN");
  if (!origin) return;
  builder.sign_in.oauth_endpoints = runtime::GoogleOAuthEndpoints::at(origin);
  builder.sign_in.api_endpoints = google::Endpoints::at(origin);
  // A loopback server has no quota to protect: ORVEL_GOOGLE_PACE=none lifts the pace.
  if (const char* pace = env("ORVEL_GOOGLE_PACE"); pace && std::strcmp(pace, "none") == 0) {
    builder.sign_in.pace = {.mail_unit = std::chrono::microseconds(1),
                            .other_unit = std::chrono::microseconds(1)};
  }
}

// The sign-in's steps, one line each on stdout.
struct StepPrinter final : kernel::AuthProgress {
  void emit(const kernel::AuthStep& step) override {
    const std::string kind(kernel::wire_name(step.kind));
    if (step.address.empty()) {
      std::printf("  sign-in: %s\n", kind.c_str());
    } else {
      std::printf("  sign-in: %s %s\n", kind.c_str(), step.address.c_str());
    }
    std::fflush(stdout);
  }
};

// Where outside AI clients reach it, or why they cannot: a listener that did not start
// leaves the rest running, so the start line says it.
void print_mcp(const runtime::Runtime& runtime) {
  const auto& services = *runtime.services();
  if (services.listener.load()) {
    std::printf("  mcp: %s\n", services.paths.mcp_socket_path.c_str());
  } else if (!services.listener_error.empty()) {
    std::printf("  mcp: not listening: %s\n", services.listener_error.c_str());
  }
}

// What --restore-copy put back or --clean-resync carried over, and where the database it
// replaced is kept.
void print_restored(const runtime::Runtime& runtime) {
  const std::string& restored = runtime.services()->restored;
  if (restored.empty()) return;
  std::fprintf(stderr, "%s\n", restored.c_str());
  std::fflush(stderr);
}

// The messages this start set aside, each with why.
void print_set_aside(const runtime::Runtime& runtime) {
  for (const auto& barred : runtime.services()->set_aside)
    std::fprintf(stderr, "%s\n", runtime::set_aside_text(barred).c_str());
  std::fflush(stderr);
}

void print_stopped(const runtime::ShutdownReport& shutdown) {
  std::printf("orvel stopped (%zu service(s) timed out, checkpointed: %s)\n",
              shutdown.timed_out.size(), shutdown.checkpointed ? "yes" : "no");
  std::fflush(stdout);
}

// ORVEL_GOOGLE_PACE is "gmail" (the default: Gmail's quota pace) or "none".
bool pace_named_well() {
  const char* pace = env("ORVEL_GOOGLE_PACE");
  return !pace || std::strcmp(pace, "gmail") == 0 || std::strcmp(pace, "none") == 0;
}

enum class SignInEnd : std::uint8_t {
  kConnected,
  kFailed,
  kStopped,  // a stop request ended it
  kStuck,    // a stop request came and the sign-in did not end within the deadline
};

struct SignInWait {
  std::atomic<bool> done{false};
  std::optional<kernel::AuthResult<sync::AccountRow>::value_type> result;
};

std::optional<std::string> read_file(const char* path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // Read on the file's own stream: copying its buffer into another stream would take a read
  // error (a folder in the file's place) for an empty file.
  std::string text;
  std::array<char, 65536> chunk{};
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    why = "read failed";
    return std::nullopt;
  }
  return text;
}

// Stores the client file as the own Google client and signs one account in, until it ends
// or a stop request comes.
SignInEnd connect_account(const runtime::Runtime& runtime, asio::thread_pool& pool,
                          desktop::StopRequest& stop, const kernel::CancelToken& cancel,
                          const BrowserFailure& browser_failure, bool report_token) {
  const char* file = env("ORVEL_GOOGLE_CLIENT_FILE");
  const auto& sign_in = runtime.services()->sign_in;
  if (!file || !sign_in) {
    std::fprintf(stderr, "orvel: signing in needs ORVEL_GOOGLE_CLIENT_FILE\n");
    return SignInEnd::kFailed;
  }
  std::string why;
  const auto text = read_file(file, why);
  if (!text) {
    std::fprintf(stderr, "orvel: the client file %s cannot be read: %s\n", file, why.c_str());
    return SignInEnd::kFailed;
  }
  // The accounts a client change affects: unread, they are not none.
  auto accounts = sign_in->accounts->list();
  if (!accounts) {
    std::fprintf(stderr, "%s (%s); the client is not stored\n",
                 std::string(desktop::kAccountsUnread).c_str(), accounts.error().message.c_str());
    return SignInEnd::kFailed;
  }
  auto set = runtime::google_client::set_client(*sign_in->host, *accounts,
                                                {text, std::nullopt, std::nullopt});
  if (!set) {
    std::fprintf(stderr, "orvel: client not stored: %s\n", set.error().message.c_str());
    return SignInEnd::kFailed;
  }
  const std::uint64_t linked = stop.token().on_cancel([cancel] { cancel.cancel(); });
  auto wait = std::make_shared<SignInWait>();
  asio::co_spawn(
      pool,
      sign_in->connect_account(std::nullopt, false, std::nullopt, cancel,
                               std::make_shared<StepPrinter>()),
      [wait, &stop](const std::exception_ptr& thrown,
                    kernel::AuthResult<sync::AccountRow>::value_type got) {
        if (thrown) {
          got = std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "sign-in failed"));
        }
        wait->result = std::move(got);
        wait->done.store(true);
        stop.wake();
      });
  stop.wait_until([&] { return wait->done.load(); });
  if (!wait->done.load() &&
      !stop.wait_for(runtime::Runtime::kShutdownTimeout, [&] { return wait->done.load(); })) {
    stop.token().forget(linked);
    return SignInEnd::kStuck;
  }
  stop.token().forget(linked);
  // Set before `done`, so present once the wait has seen it.
  if (!wait->result) return SignInEnd::kStuck;
  const auto& done = *wait->result;
  if (!done) {
    if (stop.signal() != 0) return SignInEnd::kStopped;
    if (auto reason = browser_failure.get()) {
      std::fprintf(stderr, "orvel: sign-in failed: %s\n", reason->c_str());
    } else {
      std::fprintf(stderr, "orvel: sign-in failed: %s\n", done.error().message.c_str());
    }
    return SignInEnd::kFailed;
  }
  std::printf("connected account %lld <%s> (%s), token record stored",
              static_cast<long long>(done->id.value()), done->address.c_str(),
              done->can_write ? "read and write" : "read only");
  if (!report_token) {
    std::printf("\n");
    std::fflush(stdout);
    return SignInEnd::kConnected;
  }
  auto token =
      asio::co_spawn(pool, sign_in->host->access_token(done->id.value()), asio::use_future).get();
  std::printf(", access token %s\n", token ? "ready" : "missing");
  std::fflush(stdout);
  return token ? SignInEnd::kConnected : SignInEnd::kFailed;
}

// With a loopback Google server named and no account yet, signs one in (it then syncs).
// `signed_in`: set when it signed one in.
SignInEnd connect_when_none(const runtime::Runtime& runtime, asio::thread_pool& pool,
                            desktop::StopRequest& stop, const kernel::CancelToken& cancel,
                            const BrowserFailure& browser_failure, bool& signed_in) {
  if (!env("ORVEL_GOOGLE_ORIGIN") || !env("ORVEL_GOOGLE_CLIENT_FILE")) {
    return SignInEnd::kConnected;
  }
  const auto& sign_in = runtime.services()->sign_in;
  if (!sign_in) return SignInEnd::kConnected;
  const auto wanted = desktop::sign_in_wanted(*sign_in->accounts);
  if (!wanted) {
    std::fprintf(stderr, "%s\n", wanted.error().c_str());
    return SignInEnd::kFailed;
  }
  if (!*wanted) return SignInEnd::kConnected;
  signed_in = true;
  return connect_account(runtime, pool, stop, cancel, browser_failure, false);
}

// Ends the run: shuts the runtime down within its deadline and stops the pool. After a
// clean shutdown nothing of the runtime runs any more and the process ends the ordinary
// way. A service that missed the deadline (or a sign-in that did not stop) may still have a
// thread at work; static destructors run under it could crash the exit, so the process then
// ends without them. Every write is transactional, so the next start resumes from what was
// committed.
int finish(const runtime::Runtime& runtime, asio::thread_pool& pool,
           const std::shared_ptr<desktop::FetchingBrowser>& browser,
           runtime::logging::LogGuards& guards, int status, bool stuck, bool report) {
  if (browser) browser->close();
  const auto shutdown = runtime.shutdown(runtime::Runtime::kShutdownTimeout);
  if (report) print_stopped(shutdown);
  pool.stop();
  pool.join();
  guards.release();  // logs are flushed last
  std::fflush(stdout);
  std::fflush(stderr);
  if (stuck || !shutdown.timed_out.empty()) std::_Exit(status);
  return status;
}

// The shell's run: the loopback Google server of development is used as headless runs use
// it, and with no account yet one is signed in, its first sync shown on the terminal.
int run_shell(bool fresh_start, bool restore_copy, bool clean_resync,
              const std::vector<std::string>& links) {
  // Reached from the runtime's threads (the sign-in's end) and the main thread (the stop).
  struct Demo {
    kernel::CancelToken cancel;
    std::shared_ptr<BrowserFailure> failure = std::make_shared<BrowserFailure>();
    std::shared_ptr<desktop::FetchingBrowser> browser;
    std::mutex mutex;
    bool stopping = false;
    std::unique_ptr<desktop::ProgressPrinter> printer;
    // Before the shell builds the runtime, whose account loops start with it.
    const std::int64_t began = desktop::now_ms();

    void watch(const runtime::Runtime& runtime, const asio::any_io_executor& executor,
               bool signed_in) {
      std::lock_guard lock(mutex);
      if (!stopping) {
        printer = std::make_unique<desktop::ProgressPrinter>(runtime, executor, began, signed_in);
      }
    }
    // Before the runtime shuts down: the printer asks it for the status until it is gone.
    void stop() {
      cancel.cancel();
      if (browser) browser->close();
      std::unique_ptr<desktop::ProgressPrinter> ending;
      {
        std::lock_guard lock(mutex);
        stopping = true;
        ending = std::move(printer);
      }
    }
  };
  auto demo = std::make_shared<Demo>();
  demo->browser = loopback_browser(demo->failure, demo->cancel);
  desktop::ShellOptions options;
  options.app_id = std::string(runtime::kBundleId);
  options.fresh_start = fresh_start;
  if (demo->browser) {
    options.consent_origin = env("ORVEL_GOOGLE_ORIGIN");
    options.consent_browser = demo->browser;
  }
  options.configure = [restore_copy, clean_resync](runtime::RuntimeBuilder& builder) {
    use_loopback_google(builder);
    builder.restore_copy = restore_copy;
    builder.clean_resync = clean_resync;
  };
  options.stopping = [demo] { demo->stop(); };
  options.stopped = [](const runtime::ShutdownReport& report) { print_stopped(report); };
  options.started = [demo](const runtime::Runtime& runtime, const asio::any_io_executor& executor) {
    print_restored(runtime);
    print_set_aside(runtime);
    std::printf("orvel running (window)\n  data: %s\n  logs: %s\n",
                runtime.services()->paths.data_dir.c_str(),
                runtime.services()->paths.logs_dir.c_str());
    print_mcp(runtime);
    std::fflush(stdout);
    const auto& sign_in = runtime.services()->sign_in;
    if (!demo->browser || !sign_in || !env("ORVEL_GOOGLE_CLIENT_FILE")) return;
    const auto wanted = desktop::sign_in_wanted(*sign_in->accounts);
    if (!wanted) std::fprintf(stderr, "%s\n", wanted.error().c_str());
    if (!wanted || !*wanted) {
      demo->watch(runtime, executor, false);
      return;
    }
    std::string why;
    const auto text = read_file(env("ORVEL_GOOGLE_CLIENT_FILE"), why);
    if (!text) {
      std::fprintf(stderr, "orvel: the client file cannot be read: %s\n", why.c_str());
      return;
    }
    auto set =
        runtime::google_client::set_client(*sign_in->host, {}, {text, std::nullopt, std::nullopt});
    if (!set) {
      std::fprintf(stderr, "orvel: client not stored: %s\n", set.error().message.c_str());
      return;
    }
    asio::co_spawn(executor,
                   sign_in->connect_account(std::nullopt, false, std::nullopt, demo->cancel,
                                            std::make_shared<StepPrinter>()),
                   [demo, runtime, executor](const std::exception_ptr& thrown,
                                             kernel::AuthResult<sync::AccountRow>::value_type got) {
                     if (thrown || !got) {
                       if (demo->cancel.cancelled() && !demo->failure->get()) return;  // stopped
                       const auto reason = demo->failure->get();
                       std::fprintf(stderr, "orvel: sign-in failed: %s\n",
                                    reason ? reason->c_str()
                                    : got  ? "internal error"
                                           : got.error().message.c_str());
                       return;
                     }
                     // The same line as the headless sign-in, so the README's example holds.
                     std::printf("connected account %lld <%s> (%s), token record stored\n",
                                 static_cast<long long>(got->id.value()), got->address.c_str(),
                                 got->can_write ? "read and write" : "read only");
                     std::fflush(stdout);
                     demo->watch(runtime, executor, true);
                   });
  };
  desktop::Shell shell(std::move(options));
  std::vector<std::string> texts = {"orvel"};
  texts.insert(texts.end(), links.begin(), links.end());
  std::vector<char*> args;
  for (auto& text : texts) args.push_back(text.data());
  args.push_back(nullptr);
  return shell.run(static_cast<int>(texts.size()), args.data());
}

}  // namespace

int main(int argc, char** argv) {
  bool connect = false;
  bool fresh_start = false;
  bool restore_copy = false;
  bool clean_resync = false;
  bool headless = false;
  int start_report_fd = -1;
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--start-report") == 0) {
      start_report_fd = i + 1 < argc ? desktop::StartReport::parse_fd(argv[++i]) : -1;
      if (start_report_fd < 0) {
        std::fprintf(stderr, "orvel: --start-report needs the number of an open socket\n");
        return 2;
      }
      headless = true;
    } else if (std::strcmp(argv[i], "--connect") == 0) {
      connect = true;
      headless = true;
    } else if (std::strcmp(argv[i], "--fresh-start") == 0) {
      fresh_start = true;
    } else if (std::strcmp(argv[i], "--restore-copy") == 0) {
      restore_copy = true;
    } else if (std::strcmp(argv[i], "--clean-resync") == 0) {
      clean_resync = true;
    } else if (std::strcmp(argv[i], "--headless") == 0 ||
               std::strcmp(argv[i], "--background") == 0) {
      // --background: started by the orvel-mcp bridge, which needs the runtime only.
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strncmp(argv[i], "--", 2) != 0 && std::strchr(argv[i], ':')) {
      // A link (an in-app or mailto: URL): the running instance is handed it.
      links.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "orvel: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  desktop::StartReport report(start_report_fd);
  if (!pace_named_well()) {
    const std::string why = std::string("ORVEL_GOOGLE_PACE is \"gmail\" or \"none\", not \"") +
                            env("ORVEL_GOOGLE_PACE") + "\"";
    std::fprintf(stderr, "orvel: %s\n", why.c_str());
    report.not_started(why);
    return 2;
  }
  if (!headless && (env("DISPLAY") || env("WAYLAND_DISPLAY"))) {
    return run_shell(fresh_start, restore_copy, clean_resync, links);
  }

  auto builder = runtime::RuntimeBuilder::from_env();
  if (!builder) {
    std::fprintf(stderr, "orvel: runtime not started: %s\n", builder.error().told().c_str());
    report.not_started("runtime not started: " + builder.error().told());
    return 1;
  }
  // Asked for by the user when the database file is gone or empty while its key exists: a
  // new database under the same key instead of a refusal to start.
  builder->fresh_start = fresh_start;
  builder->restore_copy = restore_copy;
  builder->clean_resync = clean_resync;
  // Before the log files: a home that another run holds is left exactly as it is.
  auto home = runtime::HomeLock::take(builder->paths);
  if (!home) {
    std::fprintf(stderr, "orvel: runtime not started: %s\n", home.error().text().c_str());
    report.not_started("runtime not started: " + home.error().text());
    return 1;
  }
  builder->home_lock = std::move(*home);
  kernel::CancelToken sign_in_cancel;
  auto browser_failure = std::make_shared<BrowserFailure>();
  auto browser = loopback_browser(browser_failure, sign_in_cancel);
  use_loopback_google(*builder);
  if (browser) builder->sign_in.shell = browser;
  const runtime::Paths paths = builder->paths;
  auto guards = runtime::logging::init_with(paths.logs_dir, paths.diagnostics_dir(), "orvel");

  const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  asio::thread_pool pool(threads);
  desktop::StopRequest stop(pool.get_executor());
  // Before the build: the account loops start with the runtime, and their passes count.
  const std::int64_t began = desktop::now_ms();
  auto started = std::move(*builder).build(pool.get_executor());
  if (!started) {
    log::error(kTarget, "runtime did not start", {{"error", started.error().display()}});
    std::fprintf(stderr, "orvel: runtime not started: %s\n", started.error().told().c_str());
    report.not_started("runtime not started: " + started.error().told());
    if (browser) browser->close();
    pool.stop();
    pool.join();
    guards.release();
    return 1;
  }

  {
    const auto& services = *started->services();
    const bool listening = services.listener.load();
    report.started(paths.mcp_socket_path.string(), listening ? std::string()
                                                   : services.listener_error.empty()
                                                       ? std::string("the MCP server is off")
                                                       : services.listener_error);
  }

  print_restored(*started);
  print_set_aside(*started);
  if (connect) {
    const SignInEnd end = stop.signal() != 0 ? SignInEnd::kStopped
                                             : connect_account(*started, pool, stop, sign_in_cancel,
                                                               *browser_failure, true);
    if (end == SignInEnd::kStopped || end == SignInEnd::kStuck) {
      std::fprintf(stderr, "orvel: stopped before the account was connected\n");
    }
    return finish(*started, pool, browser, guards, end == SignInEnd::kConnected ? 0 : 1,
                  end == SignInEnd::kStuck, false);
  }

  std::printf("orvel running (headless)\n  data: %s\n  logs: %s\n  diagnostics: %s\n",
              paths.data_dir.c_str(), paths.logs_dir.c_str(), paths.diagnostics_dir().c_str());
  print_mcp(*started);
  std::printf("Ctrl-C stops it.\n");
  std::fflush(stdout);
  SignInEnd end = SignInEnd::kStopped;
  bool signed_in = false;
  if (stop.signal() == 0) {
    end = connect_when_none(*started, pool, stop, sign_in_cancel, *browser_failure, signed_in);
  }
  if (end == SignInEnd::kConnected) {
    if (browser) browser->close();
    const desktop::ProgressPrinter printer(*started, pool.get_executor(), began, signed_in);
    stop.wait_until([] { return false; });
  }
  const int status = end == SignInEnd::kFailed ? 1 : 0;
  return finish(*started, pool, browser, guards, status, end == SignInEnd::kStuck, true);
}
