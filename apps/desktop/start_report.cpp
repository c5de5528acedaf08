#include "start_report.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace orvel::desktop {

StartReport::StartReport(int fd) : fd_(fd) {
  // Not for the children the runtime starts (outside MCP servers, the desktop's tools).
  if (fd_ >= 0) (void)::fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

StartReport::~StartReport() { not_started("orvel ended before its runtime started"); }

int StartReport::parse_fd(std::string_view text) {
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= 2) return -1;
  return ::fcntl(fd, F_GETFD) < 0 ? -1 : fd;
}

void StartReport::started(const std::string& mcp_socket, const std::string& mcp_error) {
  // The process id lets a person stop a background start that serves no client.
  nlohmann::ordered_json line = {{"started", true}, {"pid", static_cast<std::int64_t>(::getpid())}};
  if (mcp_error.empty()) {
    line["mcpSocket"] = mcp_socket;
  } else {
    line["mcpError"] = mcp_error;
  }
  say(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void StartReport::not_started(const std::string& why) {
  const nlohmann::ordered_json line = {{"started", false}, {"error", why}};
  say(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void StartReport::say(const std::string& line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // A bridge that gave up has closed its end: no SIGPIPE for that, the start goes on.
    const auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orvel::desktop
