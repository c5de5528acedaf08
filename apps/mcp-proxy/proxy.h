// orvel-mcp: the bridge an outside AI client starts as its MCP server over standard input
// and output. It finds the application's socket (starting the application when nothing
// answers), says its hello with the client's token, reads the one-line verdict and then
// relays bytes unchanged both ways. It never parses MCP itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::proxy {

struct ProxyConfig {
  std::string bundle;
  std::filesystem::path socket;
  std::string client;
  std::string token;
};

class ProxyError {
 public:
  enum class Kind : std::uint8_t { kUsage, kNotRunning, kRefused, kConnectionLost, kNoServer };

  static ProxyError usage(std::string text) { return {Kind::kUsage, std::move(text)}; }
  // `why`: what the application said of its failed start, when it said anything.
  static ProxyError not_running(std::string why = {}) {
    return {Kind::kNotRunning, std::move(why)};
  }
  // The application runs but its MCP server does not answer where this bridge looks: why.
  static ProxyError no_server(std::string why) { return {Kind::kNoServer, std::move(why)}; }
  static ProxyError refused(std::string reason) { return {Kind::kRefused, std::move(reason)}; }
  static ProxyError connection_lost() { return {Kind::kConnectionLost, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The whole line to print, without its line feed.
  std::string message() const;
  std::uint8_t exit_code() const;

 private:
  ProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What a started application said of its start (see the application's start report).
struct StartReport {
  bool started = false;
  std::string error;  // why the runtime did not start, or why its MCP server did not
  std::optional<std::filesystem::path> socket;  // where its MCP server listens
  std::optional<std::int64_t> pid;              // the started process, when it said
};

// The report line as the application writes it; a line it could not have written reads as a
// failed start that says so.
[[nodiscard]] StartReport read_start_report(std::string_view line);

// How the bridge asks for the application to be started.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual bool launch(std::string_view bundle) = 0;
  // Waits at most `limit` for what the application started by `launch` says of its start;
  // none while it has said nothing. Asked again after an answer, it gives none.
  virtual std::optional<StartReport> report(std::chrono::milliseconds limit) = 0;
};

// Starts the application executable next to the bridge in the background: by argument
// vector, detached, its three streams on /dev/null, with a socket on which it reports its
// start (`--start-report`); true once the exec succeeded.
class ExecLauncher final : public Launcher {
 public:
  ExecLauncher() = default;
  ~ExecLauncher() override;
  ExecLauncher(const ExecLauncher&) = delete;
  ExecLauncher& operator=(const ExecLauncher&) = delete;

  bool launch(std::string_view bundle) override;
  std::optional<StartReport> report(std::chrono::milliseconds limit) override;

 private:
  int report_fd_ = -1;
  std::string said_;
};

inline constexpr std::string_view kUsage =
    "usage: orvel-mcp [--bundle <id>] [--socket <path>] [--client <name>]";
inline constexpr std::string_view kDefaultBundle = "org.orvel.desktop";
inline constexpr std::chrono::milliseconds kLaunchWait{10'000};
inline constexpr std::size_t kMaxVerdict = 4096;

// The process environment as the entry reads it.
struct Environment {
  std::optional<std::string> token;   // ORVEL_MCP_TOKEN
  std::optional<std::string> client;  // ORVEL_MCP_CLIENT
  std::optional<std::string> home;    // HOME
  std::optional<std::string> data_dir;
  std::optional<std::string> data_home;
  static Environment from_process();
};

// Settles the configuration from the arguments after the program name and the environment.
[[nodiscard]] std::expected<ProxyConfig, ProxyError> configure(const std::vector<std::string>& args,
                                                               const Environment& env);

// {"client":...,"orvelHello":1,"token":...} and its line feed.
[[nodiscard]] std::string hello_line(const ProxyConfig& config);
// The verdict line: none when accepted, else the refusal reason.
[[nodiscard]] std::optional<std::string> refusal_of(std::string_view reply);

// The whole conversation over the descriptors `in` and `out`.
[[nodiscard]] std::expected<void, ProxyError> run(const ProxyConfig& config, Launcher& launcher,
                                                  std::chrono::milliseconds launch_wait, int in = 0,
                                                  int out = 1);

}  // namespace orvel::proxy
