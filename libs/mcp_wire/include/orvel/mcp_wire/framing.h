// framing.h: the newline framing of MCP over stdio. Each message is one line of JSON text
// ended by "\n"; the framer cuts a byte stream into such lines as the bytes arrive.
//
//   LineFramer framer;
//   if (auto fed = framer.feed(chunk); !fed) ...        // a line past the bound
//   while (auto line = framer.next()) handle(*line);
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/mcp_wire/error.h"

namespace orvel::mcp_wire {

// The bound of one message, a stdio line or an HTTP body: a server that sends an endless
// line must not grow memory until the caller's time-out.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line = kMaxMessageBytes) : max_line_(max_line) {}

  // Takes the next bytes of the stream. Fails (kTooLarge) as soon as a line holds more than
  // the bound before its "\n", whether or not its end has come, and keeps failing after:
  // the stream cannot be trusted again. Lines complete before the breach stay readable.
  [[nodiscard]] std::expected<void, WireError> feed(std::string_view bytes);

  // The next complete line without its "\n" or "\r\n", or none until more bytes come.
  // Lines of nothing but white space carry no message and are passed over.
  [[nodiscard]] std::optional<std::string> next();

  // Bytes of an unfinished line are held: at the end of the stream they are a cut message.
  bool has_partial() const { return buffer_.size() > complete_; }
  bool failed() const { return failed_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;     // where the first unread line begins
  std::size_t complete_ = 0;  // just after the last "\n" in the buffer
  bool failed_ = false;
};

// The stdio form of a message's text: the text and its "\n".
[[nodiscard]] std::string frame_line(std::string_view message_text);

}  // namespace orvel::mcp_wire
