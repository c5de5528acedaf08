// The one line a background start says to whoever started it (the orvel-mcp bridge), on a
// socket it handed over by number (`--start-report FD`): whether the runtime started, where
// its MCP server listens or why it does not, and otherwise why the runtime did not start.
// The bridge shows that to its client instead of waiting in vain; the log is not the only
// place the reason is said.
//
//   StartReport report(fd);
//   if (!started) report.not_started(error.display());
//   else report.started(socket_path, listener_error);
//
// One JSON object and a line feed:
//   {"started":true,"pid":4242,"mcpSocket":"/…/run/mcp.sock"}
//   {"started":true,"pid":4242,"mcpError":"cannot bind the MCP socket: …"}
//   {"started":false,"error":"paths: path must be absolute: HOME is \"run\""}
// A report dropped before it said anything says that the program ended before its runtime
// started. The socket closes once the line is written, so no later child inherits it.
#pragma once

#include <string>
#include <string_view>

namespace orvel::desktop {

class StartReport {
 public:
  // No report without a socket (-1): every call does nothing.
  explicit StartReport(int fd = -1);
  ~StartReport();
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  // The descriptor of `--start-report`: a decimal number above 2 of an open descriptor;
  // -1 for any other text.
  static int parse_fd(std::string_view text);

  void started(const std::string& mcp_socket, const std::string& mcp_error);
  void not_started(const std::string& why);

 private:
  void say(const std::string& line);
  int fd_;
};

}  // namespace orvel::desktop
