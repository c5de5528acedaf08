// An accepted connection of the local socket and its read buffer, which the hello reader and
// the session share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

namespace orvel::mcp {

// One accepted connection and its read buffer. Bytes a client sends right behind its hello
// stay in the buffer and are the first the session reads.
struct Connection {
  static constexpr std::size_t kBufferBytes = 8192;

  explicit Connection(asio::local::stream_protocol::socket s) : socket(std::move(s)) {}

  // The next line, "\n" included, once it has arrived; none at the end of the stream, on a
  // read error, or when more than `max` bytes come without a "\n".
  asio::awaitable<std::optional<std::string>> read_line(std::size_t max);
  // False when not every byte was written.
  asio::awaitable<bool> write_all(std::string_view bytes);

  asio::local::stream_protocol::socket socket;
  std::string buffer;
};

}  // namespace orvel::mcp
