/*
 * Reads newline-ended lines from a socket and writes whole byte ranges to it, as coroutines that
 * turn a socket error into an empty or false result.
 */
#include "orvel/mcp/connection.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace orvel::mcp {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::optional<std::string>> Connection::read_line(std::size_t max) {
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      // The limit counts the newline: with max 8, seven characters and a newline pass, eight and a
      // newline do not.
      if (newline + 1 > max) co_return std::nullopt;
      std::string line = buffer.substr(0, newline + 1);
      // Bytes past the newline stay in the buffer for the next call.
      buffer.erase(0, newline + 1);
      co_return line;
    }
    scanned = buffer.size();
    if (buffer.size() >= max) co_return std::nullopt;
    char chunk[kBufferBytes];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, sizeof chunk), kAsTuple);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk, n);
  }
}

asio::awaitable<bool> Connection::write_all(std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  co_return !ec && n == bytes.size();
}

}  // namespace orvel::mcp
