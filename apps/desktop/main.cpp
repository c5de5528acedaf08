// orvel: the application. Until the desktop shell exists it starts the runtime headless:
// resolves the folders, starts the log files, builds the runtime, says where its data and
// logs are, and on SIGINT or SIGTERM shuts the runtime down within its deadline.
//
// With ORVEL_GOOGLE_ORIGIN set to a loopback address (the fake Google server of
// development), sign-in and the Google clients talk to it and the consent page is answered
// by a fetching stand-in browser, and ORVEL_GOOGLE_PACE=none lifts the quota pace. `--connect` then
// stores ORVEL_GOOGLE_CLIENT_FILE as the user's own Google client, signs one account in through the
// real sign-in path, reports it and stops. Without `--connect` the same sign-in happens when no
// account is connected yet, and the runtime keeps running while the account syncs; the sync
// progress of each account (phase, messages stored / listed) goes to stderr as it changes.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX sigwait and sigset_t

#include <asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "fetching_browser.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/logging.h"
#include "orvel/runtime/paths.h"
#include "orvel/store/connection.h"
#include "orvel/sync/engine.h"

namespace {

constexpr std::string_view kTarget = "orvel_desktop::lifecycle";

// Blocks the signals in every thread (so the pool's threads never take them) and waits for
// one on the main thread.
int wait_for_quit(const sigset_t& quit) {
  int signal_number = 0;
  while (sigwait(&quit, &signal_number) != 0) {
  }
  return signal_number;
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Points sign-in and the Google clients at a loopback Google server when one is named.
void use_loopback_google(orvel::runtime::RuntimeBuilder& builder) {
  const char* origin = env("ORVEL_GOOGLE_ORIGIN");
  if (!origin) return;
  builder.sign_in.oauth_endpoints = orvel::runtime::GoogleOAuthEndpoints::at(origin);
  builder.sign_in.api_endpoints = orvel::google::Endpoints::at(origin);
  builder.sign_in.shell = std::make_shared<orvel::desktop::FetchingBrowser>();
  // A loopback server has no quota to protect: ORVEL_GOOGLE_PACE=none lifts the pace.
  if (const char* pace = env("ORVEL_GOOGLE_PACE"); pace && std::strcmp(pace, "none") == 0) {
    builder.sign_in.pace = {.mail_unit = std::chrono::microseconds(1),
                            .other_unit = std::chrono::microseconds(1)};
  }
}

// Stores the client file as the own Google client and signs one account in.
int connect_account(const orvel::runtime::Runtime& runtime, asio::thread_pool& pool) {
  using namespace orvel;
  const char* file = env("ORVEL_GOOGLE_CLIENT_FILE");
  const auto& sign_in = runtime.services()->sign_in;
  if (!file || !sign_in) {
    std::fprintf(stderr, "orvel: --connect needs ORVEL_GOOGLE_CLIENT_FILE\n");
    return 1;
  }
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  auto accounts = sign_in->accounts->list();
  auto set = runtime::google_client::set_client(
      *sign_in->host, accounts ? *accounts : std::vector<kernel::AccountKey>{},
      {text.str(), std::nullopt, std::nullopt});
  if (!set) {
    std::fprintf(stderr, "orvel: client not stored: %s\n", set.error().message.c_str());
    return 1;
  }
  struct Printer final : kernel::AuthProgress {
    void emit(const kernel::AuthStep& step) override {
      std::printf("  sign-in: %s %s\n", std::string(kernel::wire_name(step.kind)).c_str(),
                  step.address.c_str());
    }
  };
  auto done =
      asio::co_spawn(pool,
                     sign_in->connect_account(std::nullopt, false, std::nullopt,
                                              kernel::CancelToken(), std::make_shared<Printer>()),
                     asio::use_future)
          .get();
  if (!done) {
    std::fprintf(stderr, "orvel: sign-in failed: %s\n", done.error().message.c_str());
    return 1;
  }
  auto token =
      asio::co_spawn(pool, sign_in->host->access_token(done->id.value()), asio::use_future).get();
  std::printf("connected account %lld <%s> (%s), token record stored, access token %s\n",
              static_cast<long long>(done->id.value()), done->address.c_str(),
              done->can_write ? "read and write" : "read only", token ? "ready" : "missing");
  return token ? 0 : 1;
}

// "<Phase>: <stored> / <listed> messages stored" for one account; empty when unknown.
std::string progress_line(const orvel::runtime::Runtime& runtime, std::int64_t account) {
  using namespace orvel;
  auto engine = runtime.ctx().get<sync::engine::SyncEngine>();
  if (!engine) return {};
  auto phase = engine->phase(sync::AccountId(account));
  if (!phase) return {};
  auto counts = runtime.db().read(
      [account](const store::Connection& conn)
          -> std::expected<std::pair<std::int64_t, std::int64_t>, store::StoreError> {
        const std::string where =
            " FROM message WHERE deleted_at IS NULL AND account_id = " + std::to_string(account);
        ORVEL_TRY(auto listed, conn.query_int64("SELECT count(*)" + where));
        ORVEL_TRY(auto stored,
                  conn.query_int64("SELECT count(*)" + where + " AND body_state != 'stub'"));
        return std::make_pair(stored.value_or(0), listed.value_or(0));
      });
  if (!counts) return {};
  std::string line = "account " + std::to_string(account) + ": " +
                     std::string(sync::engine::progress_label(static_cast<std::uint8_t>(*phase))) +
                     ", " + std::to_string(counts->first) + " / " + std::to_string(counts->second) +
                     " messages stored";
  if (auto progress = engine->progress_of(sync::AccountId(account)); progress && progress->total) {
    line +=
        " (phase " + std::to_string(progress->done) + " / " + std::to_string(progress->total) + ")";
  }
  return line;
}

// Prints each account's progress line when it changes, once a second, until stopped.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(const orvel::runtime::Runtime& runtime)
      : thread_([this, &runtime] { loop(runtime); }) {}
  ~ProgressPrinter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void loop(const orvel::runtime::Runtime& runtime) {
    std::map<std::int64_t, std::string> shown;
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      const auto& sign_in = runtime.services()->sign_in;
      if (!sign_in) continue;
      auto accounts = sign_in->accounts->list();
      if (!accounts) continue;
      for (const std::int64_t account : *accounts) {
        std::string line = progress_line(runtime, account);
        if (line.empty() || shown[account] == line) continue;
        shown[account] = line;
        std::fprintf(stderr, "sync %s\n", line.c_str());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// With a loopback Google server named and no account yet, signs one in (it then syncs).
bool connect_when_none(const orvel::runtime::Runtime& runtime, asio::thread_pool& pool) {
  if (!env("ORVEL_GOOGLE_ORIGIN") || !env("ORVEL_GOOGLE_CLIENT_FILE")) return true;
  const auto& sign_in = runtime.services()->sign_in;
  if (!sign_in) return true;
  auto accounts = sign_in->accounts->list();
  if (accounts && !accounts->empty()) return true;
  return connect_account(runtime, pool) == 0;
}

// After a clean shutdown nothing of the runtime runs any more and the process ends the
// ordinary way. A service that missed the deadline may still have a thread at work (a sync
// pass blocked outside any wait a stop can interrupt); static destructors run under it could
// crash the exit, so the process then ends without them. Every write is transactional, so
// the next start resumes from what was committed.
int exit_status(const orvel::runtime::ShutdownReport& report, int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (!report.timed_out.empty()) std::_Exit(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool connect = argc > 1 && std::strcmp(argv[1], "--connect") == 0;
  using namespace orvel;
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  auto builder = runtime::RuntimeBuilder::from_env();
  if (!builder) {
    std::fprintf(stderr, "orvel: %s\n", builder.error().display().c_str());
    return 1;
  }
  use_loopback_google(*builder);
  const runtime::Paths paths = builder->paths;
  auto guards = runtime::logging::init_with(paths.logs_dir, paths.diagnostics_dir(), "orvel");

  const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  asio::thread_pool pool(threads);
  auto started = std::move(*builder).build(pool.get_executor());
  if (!started) {
    log::error(kTarget, "runtime did not start", {{"error", started.error().display()}});
    std::fprintf(stderr, "orvel: %s\n", started.error().display().c_str());
    guards.release();
    return 1;
  }
  if (connect) {
    const int status = connect_account(*started, pool);
    const auto report = started->shutdown(runtime::Runtime::kShutdownTimeout);
    pool.stop();
    pool.join();
    guards.release();
    return exit_status(report, status);
  }
  std::printf("orvel running (headless)\n  data: %s\n  logs: %s\n  diagnostics: %s\n",
              paths.data_dir.c_str(), paths.logs_dir.c_str(), paths.diagnostics_dir().c_str());
  std::printf("Ctrl-C stops it.\n");
  std::fflush(stdout);
  int signal_number = 0;
  if (connect_when_none(*started, pool)) {
    std::fflush(stdout);
    ProgressPrinter printer(*started);
    signal_number = wait_for_quit(quit);
  } else {
    signal_number = SIGTERM;
  }
  log::info(kTarget, "quit requested", {{"signal", signal_number}});
  auto report = started->shutdown(runtime::Runtime::kShutdownTimeout);
  std::printf("orvel stopped (%zu service(s) timed out, checkpointed: %s)\n",
              report.timed_out.size(), report.checkpointed ? "yes" : "no");
  pool.stop();
  pool.join();
  guards.release();  // logs are flushed last
  return exit_status(report, 0);
}
