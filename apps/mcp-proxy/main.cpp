// orvel-mcp: see proxy.h. Everything it says itself goes to standard error: standard output
// belongs to the MCP stream.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy.h"

int main(int argc, char** argv) {
  using namespace orvel::proxy;  // NOLINT
  // A closed standard output is a write failure, not a termination by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto config = configure(args, Environment::from_process());
  std::expected<void, ProxyError> outcome;
  if (!config) {
    outcome = std::unexpected(config.error());
  } else {
    ExecLauncher launcher;
    outcome = run(*config, launcher, kLaunchWait);
  }
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
    for (const auto& line : outcome.error().more()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
  // An input read may still be blocked in the relay; the process ends without it.
  std::_Exit(outcome ? 0 : outcome.error().exit_code());
}
