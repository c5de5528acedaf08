// The request-head reader. Anything unusual is invalid rather than guessed at: the
// listener only ever expects one browser redirect.
#include "orvel/net/request_head.h"

#include "orvel/net/http.h"

#include <algorithm>

namespace orvel::net::request_head {
namespace {

bool visible(char c) {
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7f;
}

bool read_request_line(std::string_view line, Head& head) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const auto method = line.substr(0, first);
  const auto target = line.substr(first + 1, second - first - 1);
  const auto version = line.substr(second + 1);
  if (!is_token(method) || target.empty() || !std::all_of(target.begin(), target.end(), visible))
    return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = method;
  head.target = target;
  return true;
}

bool read_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  return is_header_value(line.substr(colon + 1));
}

Head invalid() {
  Head head;
  head.state = State::kInvalid;
  return head;
}

}  // namespace

Head parse(std::string_view buffer, std::size_t max_headers) {
  Head head;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    const auto end = buffer.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // A bare line feed or carriage return can never become valid.
      const auto rest = buffer.substr(pos);
      const bool stray =
          rest.find('\n') != std::string_view::npos ||
          (rest.find('\r') != std::string_view::npos && rest.find('\r') + 1 < rest.size());
      head.state = stray ? State::kInvalid : State::kIncomplete;
      return head;
    }
    const auto line = buffer.substr(pos, end - pos);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      head.state = State::kInvalid;
      return head;
    }
    pos = end + 2;
    if (first) {
      if (!read_request_line(line, head)) return invalid();
      first = false;
      continue;
    }
    if (line.empty()) {
      head.state = State::kComplete;
      head.length = pos;
      return head;
    }
    if (++head.header_count > max_headers || !read_header_line(line)) return invalid();
  }
}

}  // namespace orvel::net::request_head
