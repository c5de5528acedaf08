// A strict reader of HTTP/1 request heads, for the loopback sign-in listener: CRLF line
// ends, a token method, a target without spaces, "HTTP/1.0" or "HTTP/1.1", token header
// names and values without control characters, at most a fixed number of headers.
//
//   auto head = request_head::parse("GET /?code=x HTTP/1.1\r\nHost: a\r\n\r\n", 64);
//   if (head.state == request_head::State::kComplete) use(head.method, head.target);
#pragma once

#include <cstddef>
#include <string_view>

namespace orvel::net::request_head {

enum class State { kIncomplete, kInvalid, kComplete };

struct Head {
  State state = State::kIncomplete;
  std::string_view method;  // views into the parsed buffer
  std::string_view target;
  std::size_t header_count = 0;
  std::size_t length = 0;  // bytes of the head, empty line included
};

Head parse(std::string_view buffer, std::size_t max_headers);

}  // namespace orvel::net::request_head
