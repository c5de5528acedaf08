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
  enum class Kind : std::uint8_t { kUsage, kNotRunning, kRefused, kConnectionLost };

  static ProxyError usage(std::string text) { return {Kind::kUsage, std::move(text)}; }
  // `why`: why the start failed, or why the started application serves no MCP here, when
  // that is known; it goes on a line of its own after the fixed one.
  static ProxyError not_running(std::string why = {}) {
    ProxyError e{Kind::kNotRunning, {}};
    if (!why.empty()) e.more_.push_back("orvel-mcp: " + why);
    return e;
  }
  // `socket`: where the refusing application was reached, said on the line after.
  static ProxyError refused(std::string reason, const std::filesystem::path& socket);
  static ProxyError connection_lost() { return {Kind::kConnectionLost, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The first line to print, without its line feed.
  std::string message() const;
  // The lines printed after it, each without its line feed.
  const std::vector<std::string>& more() const { return more_; }
  ProxyError& with(std::string line) {
    more_.push_back(std::move(line));
    return *this;
  }
  std::uint8_t exit_code() const;

 private:
  ProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::string> more_;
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
// What -h and --help say after the usage line.
inline constexpr std::string_view kHelp =
    "Relays an MCP client's standard input and output to orvel's MCP server.\n"
    "  ORVEL_MCP_TOKEN  the client's token, as mcpClient.create or mcpClient.rotateToken "
    "answered (required)\n"
    "  ORVEL_DATA_DIR   orvel's data folder: its run/mcp.sock is the socket (default: "
    "$XDG_DATA_HOME, else ~/.local/share, then the bundle id)\n"
    "  --bundle <id>    the data folder's name under the default (default org.orvel.desktop)\n"
    "  --socket <path>  the socket itself, instead of the data folder's\n"
    "  --client <name>  the name said to orvel (default: ORVEL_MCP_CLIENT, else stdio)\n"
    "When nothing answers at the socket, orvel is started in the background over the same\n"
    "data folder; it runs on after the client is gone, until it is sent SIGTERM.";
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
