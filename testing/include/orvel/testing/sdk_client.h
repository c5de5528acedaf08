// The official TypeScript SDK client as the outside AI client: node runs the small driver of
// testing/mcp that starts the orvel-mcp bridge over stdio through the SDK's transport; the
// test sends it one JSON command a line and reads one JSON answer a line.
//
//   SdkClient sdk({node, driver, sdk_dir, orvel_mcp}, socket, token);
//   json listed = sdk.run({{"op", "connect"}});
//   json found = sdk.call("search_mail", {{"query", "hello"}});
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::testing {

// Where the pieces are: node, the driver script, the SDK package and the orvel-mcp bridge.
struct SdkPaths {
  std::string node;
  std::string driver;
  std::string sdk_dir;
  std::string bridge;
};

class SdkClient {
 public:
  SdkClient(const SdkPaths& paths, const std::filesystem::path& socket, const std::string& token)
      : SdkClient(paths, {paths.bridge, socket.string()}, token) {}
  // The bridge started as `entry` (an "mcpServers" member: command, args, env) says, with
  // the environment's own token left out.
  SdkClient(const SdkPaths& paths, const nlohmann::json& entry)
      : SdkClient(paths, {entry.dump()}, std::nullopt) {}

 private:
  // The driver with `rest` after the SDK's folder; `token` in its environment when given.
  SdkClient(const SdkPaths& paths, const std::vector<std::string>& rest,
            const std::optional<std::string>& token) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> args = {paths.node, paths.driver, paths.sdk_dir};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("ORVEL_MCP_TOKEN=")) continue;
      env.emplace_back(*e);
    }
    if (token) env.push_back("ORVEL_MCP_TOKEN=" + *token);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }

 public:
  ~SdkClient() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // Closing its input ends the driver; a stuck one is killed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  SdkClient(const SdkClient&) = delete;
  SdkClient& operator=(const SdkClient&) = delete;

  bool started() const { return pid_ > 0; }

  // One command and its answer; null when the driver does not answer within `limit`.
  nlohmann::json run(nlohmann::json command,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    command["id"] = ++next_id_;
    const std::string line = command.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        nlohmann::json answer = nlohmann::json::parse(buffer_.substr(0, newline), nullptr, false);
        buffer_.erase(0, newline + 1);
        if (answer.is_object() && answer.value("id", 0) == next_id_) return answer;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd fd{.fd = from_, .events = POLLIN, .revents = 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      const auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json call(const std::string& tool, nlohmann::json arguments, bool progress = false) {
    return run({{"op", "call"},
                {"name", tool},
                {"arguments", std::move(arguments)},
                {"progress", progress}});
  }
  // The error code of a tool result marked as an error; empty for a success.
  static std::string error_code(const nlohmann::json& answer) {
    const nlohmann::json& result = answer["result"];
    if (!result.value("isError", false)) return {};
    return nlohmann::json::parse(result["content"][0]["text"].get<std::string>())["error"]["code"];
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  int next_id_ = 0;
};

}  // namespace orvel::testing
