// orvel: the application. Until the desktop shell exists it starts the runtime headless:
// resolves the folders, starts the log files, builds the runtime, says where its data and
// logs are, and on SIGINT or SIGTERM shuts the runtime down within its deadline.
#include <signal.h>

#include <asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "orvel/base/log.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/logging.h"
#include "orvel/runtime/paths.h"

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

}  // namespace

int main() {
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
  std::printf("orvel running (headless)\n  data: %s\n  logs: %s\n  diagnostics: %s\n",
              paths.data_dir.c_str(), paths.logs_dir.c_str(), paths.diagnostics_dir().c_str());
  std::printf("Ctrl-C stops it.\n");
  std::fflush(stdout);

  const int signal_number = wait_for_quit(quit);
  log::info(kTarget, "quit requested", {{"signal", signal_number}});
  auto report = started->shutdown(runtime::Runtime::kShutdownTimeout);
  std::printf("orvel stopped (%zu service(s) timed out, checkpointed: %s)\n",
              report.timed_out.size(), report.checkpointed ? "yes" : "no");
  pool.stop();
  pool.join();
  guards.release();  // logs are flushed last
  return 0;
}
