// The local socket: bound owner-only in an owner-only folder, connections accepted from the
// same user only, one hello line read within 5 seconds and 4096 bytes, then the
// authenticated connection registered as a session of its client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/mcp/connection.h"
#include "orvel/mcp/hello.h"

namespace orvel::mcp {

class McpService;

namespace server {

struct Options {
  // The user whose peers are served; by default the owner of the socket's folder.
  std::optional<uid_t> expected_uid;
  std::chrono::milliseconds hello_timeout{5000};
  // Runs once an accepted hello's answer is written, before the session is registered: a
  // test revokes the client there.
  std::function<void()> after_answer;
};

// Creates the folder (0700), removes a stale socket (one that no server answers on), binds and
// listens, then sets the socket's mode to 0600. The error's text names what failed.
[[nodiscard]] std::expected<asio::local::stream_protocol::acceptor, std::string> bind(
    const asio::any_io_executor& executor, const std::filesystem::path& path);

// Accepts until `shutdown`, then removes the socket file when it is still the one bound.
asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor listener,
                                  std::shared_ptr<McpService> service, kernel::Ctx ctx,
                                  kernel::CancelToken shutdown, std::filesystem::path socket_path,
                                  Options options = {});

// The hello, then the session; none when it ended normally.
asio::awaitable<std::optional<HelloRefusal>> serve_connection(
    Connection& connection, std::shared_ptr<McpService> service, kernel::Ctx ctx,
    kernel::CancelToken shutdown, std::chrono::milliseconds hello_timeout,
    std::function<void()> after_answer = {});

}  // namespace server
}  // namespace orvel::mcp
