#include "proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/runtime/socket_rule.h"

namespace orvel::proxy {
namespace {

constexpr std::size_t kRelayBuffer = 8192;
constexpr std::chrono::milliseconds kRetryEvery{200};
constexpr std::size_t kMaxReason = 32;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Decodes one UTF-8 sequence at `i`; none for a malformed one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string trimmed(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto cp = next_code_point(text, i);
    if (cp && !is_space(*cp)) {
      if (first == text.size()) first = at;
      end = i;
    }
  }
  if (first == text.size()) return {};
  return std::string(text.substr(first, end - first));
}

bool valid_bundle(std::string_view bundle) {
  if (bundle.empty() || bundle.size() > 255) return false;
  for (const char c : bundle) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A connected stream socket; -1 when nothing answers (the cause does not matter).
int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size, bool socket) {
  while (size > 0) {
    const auto n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    const auto n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Descriptors shared by the two relay directions; closed when both are done with them.
struct Fds {
  int socket = -1;
  int in = -1;
  int out = -1;
  ~Fds() {
    for (const int fd : {socket, in, out}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec_a;
  std::error_code ec_b;
  const auto real_a = std::filesystem::weakly_canonical(a, ec_a);
  const auto real_b = std::filesystem::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && real_a == real_b;
}

// After a launch: the socket once it answers. What the application says of its start ends
// the wait early with its reason: it did not start, its MCP server did not, or it listens
// somewhere other than where this bridge looks.
std::expected<int, ProxyError> wait_for_start(const ProxyConfig& config, Launcher& launcher,
                                              std::chrono::milliseconds launch_wait) {
  const auto deadline = std::chrono::steady_clock::now() + launch_wait;
  bool reported = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const std::string seconds =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(launch_wait).count());
      if (reported) {
        return std::unexpected(ProxyError::not_running("orvel started, but nothing answered at " +
                                                       config.socket.string() + " within " +
                                                       seconds + " s"));
      }
      return std::unexpected(ProxyError::not_running(
          "orvel did not say within " + seconds + " s whether it started (its log may say why)"));
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        kRetryEvery, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (reported) {
      std::this_thread::sleep_for(wait);
    } else if (auto said = launcher.report(wait)) {
      reported = true;
      // Another start may have won meanwhile: its socket answers all the same.
      if (const int socket = connect_to(config.socket); socket >= 0) return socket;
      if (!said->started) return std::unexpected(ProxyError::not_running(said->error));
      // It runs on without serving this client: its process id lets the person stop it.
      const std::string started = said->pid
                                      ? "orvel started (process " + std::to_string(*said->pid) + ")"
                                      : "orvel started";
      if (!said->socket) {
        return std::unexpected(
            ProxyError::not_running(started + ", but its MCP server did not: " + said->error));
      }
      if (!same_place(*said->socket, config.socket)) {
        return std::unexpected(
            ProxyError::not_running(started + " with its MCP socket at " + said->socket->string() +
                                    ", not at " + config.socket.string() +
                                    " where this bridge looks (ORVEL_DATA_DIR, --bundle or "
                                    "--socket tell it where)"));
      }
    }
    if (const int socket = connect_to(config.socket); socket >= 0) return socket;
  }
}

}  // namespace

ProxyError ProxyError::refused(std::string reason, const std::filesystem::path& socket) {
  ProxyError e{Kind::kRefused, std::move(reason)};
  // The fixed line names a screen; this build has none, so the next line says what mends the
  // refusal, by the setting or operation that does it.
  std::string mend = "orvel-mcp: check the setting mcp.enabled and the client's token";
  if (e.text_ == "disabled")
    mend = "orvel-mcp: the setting mcp.enabled is off: settings.patch turns it on";
  if (e.text_ == "unauthorized") {
    mend =
        "orvel-mcp: ORVEL_MCP_TOKEN was refused: mcpClient.rotateToken gives the client a new "
        "token";
  }
  e.more_.push_back(std::move(mend));
  // The orvel reached may not be the one the person looks at: its folder tells them apart.
  if (socket.filename() == "mcp.sock" && socket.parent_path().filename() == "run") {
    e.more_.push_back("orvel-mcp: the orvel reached keeps its data in " +
                      socket.parent_path().parent_path().string() + " (socket " + socket.string() +
                      ")");
  } else {
    e.more_.push_back("orvel-mcp: the orvel reached listens at " + socket.string());
  }
  return e;
}

std::string ProxyError::message() const {
  switch (kind_) {
    case Kind::kUsage:
      return "orvel-mcp: " + text_;
    case Kind::kNotRunning:
      return "orvel-mcp: orvel is not running and could not be started";
    case Kind::kRefused:
      return "orvel-mcp: connection refused by orvel (" + text_ + "); check Settings \u2192 MCP";
    case Kind::kConnectionLost:
      return "orvel-mcp: connection lost";
  }
  return "orvel-mcp: connection lost";
}

std::uint8_t ProxyError::exit_code() const {
  static constexpr std::array<std::uint8_t, 4> kCodes = {64, 69, 2, 74};
  return kCodes[static_cast<std::size_t>(kind_)];
}

Environment Environment::from_process() {
  return Environment{.token = env_value("ORVEL_MCP_TOKEN"),
                     .client = env_value("ORVEL_MCP_CLIENT"),
                     .home = env_value("HOME"),
                     .data_dir = env_value("ORVEL_DATA_DIR"),
                     .data_home = env_value("XDG_DATA_HOME")};
}

std::expected<ProxyConfig, ProxyError> configure(const std::vector<std::string>& args,
                                                 const Environment& env) {
  std::optional<std::string> bundle;
  std::optional<std::string> socket;
  std::optional<std::string> client;
  if (env.client && valid_utf8(*env.client)) client = *env.client;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* slot = nullptr;
    if (arg == "--bundle") slot = &bundle;
    if (arg == "--socket") slot = &socket;
    if (arg == "--client") slot = &client;
    if (slot == nullptr) {
      auto usage = ProxyError::usage(std::string(kUsage));
      usage.with(arg == "-h" || arg == "--help" ? std::string(kHelp)
                                                : "orvel-mcp --help says more");
      return std::unexpected(std::move(usage));
    }
    if (i + 1 >= args.size()) return std::unexpected(ProxyError::usage(arg + " needs a value"));
    *slot = args[++i];
  }
  ProxyConfig config;
  config.bundle = bundle.value_or(std::string(kDefaultBundle));
  if (!valid_bundle(config.bundle)) return std::unexpected(ProxyError::usage("invalid bundle id"));
  const std::string token =
      env.token && valid_utf8(*env.token) ? trimmed(*env.token) : std::string();
  if (token.empty()) {
    return std::unexpected(
        ProxyError::usage("set ORVEL_MCP_TOKEN to the token shown in orvel Settings \u2192 MCP")
            .with("orvel-mcp: the token is the one mcpClient.create or mcpClient.rotateToken "
                  "answered with"));
  }
  config.token = token;
  if (socket) {
    config.socket = *socket;
  } else {
    const bool own_folder = env.data_dir && !env.data_dir->empty();
    if (!own_folder && (!env.home || !valid_utf8(*env.home))) {
      return std::unexpected(ProxyError::usage("HOME is not set"));
    }
    config.socket = runtime::mcp_socket_in(runtime::data_dir_for(
        env.data_dir, env.data_home, env.home.value_or(std::string()), config.bundle));
    if (!config.socket.native().starts_with('/')) {
      // The application refuses a relative data folder, so no orvel listens there: the path
      // would lead from wherever the client started us, and the token to whatever is there.
      // Said as the application says it.
      const bool home = !own_folder;
      const std::string& value = home ? *env.home : *env.data_dir;
      return std::unexpected(ProxyError::usage(
          std::string("path must be absolute: ") + (home ? "HOME" : "ORVEL_DATA_DIR") + " is " +
          nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
  }
  config.client = client.value_or("stdio");
  return config;
}

std::string hello_line(const ProxyConfig& config) {
  nlohmann::ordered_json hello;
  hello["client"] = config.client;
  hello["orvelHello"] = 1U;
  hello["token"] = config.token;
  return hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::string> refusal_of(std::string_view reply) {
  // "ok" or "error" given twice in the reply object makes it unreadable: which one counts
  // would be a guess. Every other member is ignored, so its keys may repeat.
  using Json = nlohmann::json;
  std::set<std::string, std::less<>> read;
  bool repeated = false;
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 holds only the keys of a reply that is an object; an array's values are deeper.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "ok" || key == "error") && !read.insert(key).second) repeated = true;
    }
    return true;
  };
  // The parser takes a NUL byte for the end of its input, which would let anything after it
  // through; JSON holds none outside its strings, and in them only escaped.
  if (reply.find('\0') != std::string_view::npos) return "malformed";
  // It also skips a leading byte order mark, which is no white space.
  if (reply.starts_with("\xEF\xBB\xBF")) return "malformed";
  const auto value = Json::parse(reply, check, false);
  if (value.is_discarded() || repeated) return "malformed";
  if (value.is_object()) {
    const auto ok = value.find("ok");
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  }
  std::string said = "refused";
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && error->is_string()) said = error->get<std::string>();
  }
  std::string reason;
  for (const char c : said) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum && reason.size() < kMaxReason) reason.push_back(c);
  }
  return reason;
}

StartReport read_start_report(std::string_view line) {
  // The application escapes every control character, so a NUL byte (which the parser would
  // take for the end of the line) means a line it did not write.
  const auto value = line.find('\0') == std::string_view::npos
                         ? nlohmann::json::parse(line, nullptr, false)
                         : nlohmann::json(nlohmann::json::value_t::discarded);
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    std::string out = found->get<std::string>();
    if (out.size() > kMaxVerdict) out.resize(kMaxVerdict);
    return out;
  };
  StartReport out;
  const auto started = value.is_object() ? value.find("started") : value.end();
  if (!value.is_object() || started == value.end() || !started->is_boolean()) {
    out.error = "orvel's start report is unreadable";
    return out;
  }
  out.started = started->get<bool>();
  if (const auto pid = value.find("pid"); pid != value.end() && pid->is_number_integer()) {
    out.pid = pid->get<std::int64_t>();
  }
  if (!out.started) {
    out.error = text("error").value_or("orvel did not say why");
    return out;
  }
  if (auto socket = text("mcpSocket")) {
    out.socket = std::filesystem::path(*socket);
  } else {
    out.error = text("mcpError").value_or("orvel did not say why");
  }
  return out;
}

ExecLauncher::~ExecLauncher() {
  if (report_fd_ >= 0) ::close(report_fd_);
}

std::optional<StartReport> ExecLauncher::report(std::chrono::milliseconds limit) {
  if (report_fd_ < 0) {
    std::this_thread::sleep_for(limit);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 512> chunk{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{report_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const auto n = read_some(report_fd_, chunk.data(), chunk.size());
    if (n > 0) said_.append(chunk.data(), static_cast<std::size_t>(n));
    const auto end = said_.find('\n');
    if (n > 0 && end == std::string::npos && said_.size() < kMaxVerdict) continue;
    ::close(report_fd_);
    report_fd_ = -1;
    if (end != std::string::npos) return read_start_report(std::string_view(said_).substr(0, end));
    if (said_.empty()) {
      return StartReport{.started = false,
                         .error = "orvel ended before it said whether its runtime started",
                         .socket = std::nullopt};
    }
    return read_start_report(said_);
  }
}

bool ExecLauncher::launch(std::string_view /*bundle*/) {
  // The application is the executable "orvel" in the bridge's own folder.
  std::array<char, PATH_MAX> self{};
  const auto n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return false;
  const std::filesystem::path app =
      std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(n))).parent_path() /
      "orvel";
  const std::string app_text = app.string();
  // The start report's socket: the application's end is the one descriptor it inherits.
  int start[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, start) != 0) return false;
  const int inherited = ::fcntl(start[1], F_DUPFD, 3);
  ::close(start[1]);
  if (inherited < 0) {
    ::close(start[0]);
    return false;
  }
  const std::string inherited_text = std::to_string(inherited);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(start[0]);
    ::close(inherited);
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    ::close(start[0]);
    ::close(inherited);
    return false;
  }
  if (child == 0) {
    // A grandchild runs the application, so that nobody waits for it and it outlives us.
    ::close(report[0]);
    ::setsid();
    // A grandchild that cannot be made is a start that did not happen: said by the status.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(1);
    if (grandchild > 0) ::_exit(0);
    // Started on the client's streams, the application would write into the MCP stream and
    // hold the client's pipes open: without the null device it is not started.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
      const int error = null < 0 ? errno : EBADF;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    char* argv[] = {const_cast<char*>(app_text.c_str()), const_cast<char*>("--background"),
                    const_cast<char*>("--start-report"), const_cast<char*>(inherited_text.c_str()),
                    nullptr};
    ::execv(app_text.c_str(), argv);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(inherited);
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const bool forked = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The pipe closes unread at a successful exec.
  if (!forked || got != 0) {
    ::close(start[0]);
    return false;
  }
  if (report_fd_ >= 0) ::close(report_fd_);
  report_fd_ = start[0];
  said_.clear();
  return true;
}

std::expected<void, ProxyError> run(const ProxyConfig& config, Launcher& launcher,
                                    std::chrono::milliseconds launch_wait, int in, int out) {
  // Up: our input to the socket, then a half-close so the application sees the end while it
  // can still answer. The thread is made before anything is reached or started, and waits
  // for the verdict: one that cannot be made ends the bridge with a lost connection, not with
  // an abort after the application took its hello. It may stay blocked on input after the
  // run ends; it is left behind.
  auto fds = std::make_shared<Fds>();
  std::promise<void> accepted;
  try {
    std::thread([fds, go = accepted.get_future()]() mutable {
      try {
        go.get();
      } catch (const std::future_error&) {
        return;  // the run ended before a verdict let anything through
      }
      std::array<char, kRelayBuffer> up{};
      for (;;) {
        const auto n = read_some(fds->in, up.data(), up.size());
        if (n <= 0) break;
        if (!write_all(fds->socket, up.data(), static_cast<std::size_t>(n), true)) break;
      }
      ::shutdown(fds->socket, SHUT_WR);
    }).detach();
  } catch (const std::exception&) {
    return std::unexpected(ProxyError::connection_lost());
  }

  int socket = connect_to(config.socket);
  if (socket < 0) {
    if (!launcher.launch(config.bundle)) return std::unexpected(ProxyError::not_running());
    auto waited = wait_for_start(config, launcher, launch_wait);
    if (!waited) return std::unexpected(std::move(waited.error()));
    socket = *waited;
  }
  fds->socket = socket;
  fds->in = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
  fds->out = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (fds->in < 0 || fds->out < 0) return std::unexpected(ProxyError::connection_lost());

  const std::string hello = hello_line(config);
  if (!write_all(fds->socket, hello.data(), hello.size(), true)) {
    return std::unexpected(ProxyError::connection_lost());
  }

  // The verdict: up to the first line feed, at most 4096 bytes; bytes read past it are the
  // first the relay passes on.
  std::string buffer;
  std::array<char, kRelayBuffer> chunk{};
  std::size_t line_end = std::string::npos;
  while (line_end == std::string::npos && buffer.size() < kMaxVerdict) {
    const auto n = read_some(fds->socket, chunk.data(), chunk.size());
    if (n < 0) return std::unexpected(ProxyError::connection_lost());
    if (n == 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    line_end = buffer.find('\n');
  }
  if (buffer.empty()) return std::unexpected(ProxyError::refused("closed", config.socket));
  const std::size_t taken = line_end != std::string::npos && line_end < kMaxVerdict
                                ? line_end + 1
                                : std::min(buffer.size(), kMaxVerdict);
  if (auto refused = refusal_of(std::string_view(buffer).substr(0, taken))) {
    return std::unexpected(ProxyError::refused(std::move(*refused), config.socket));
  }
  const std::string early = buffer.substr(taken);

  accepted.set_value();

  // Down: the socket to our output until the application closes the connection.
  if (!early.empty() && !write_all(fds->out, early.data(), early.size(), false)) {
    return std::unexpected(ProxyError::connection_lost());
  }
  for (;;) {
    const auto n = read_some(fds->socket, chunk.data(), chunk.size());
    if (n == 0) return {};
    if (n < 0) return std::unexpected(ProxyError::connection_lost());
    if (!write_all(fds->out, chunk.data(), static_cast<std::size_t>(n), false)) {
      return std::unexpected(ProxyError::connection_lost());
    }
  }
}

}  // namespace orvel::proxy
