#include "orvel/mcp_wire/framing.h"

#include <string>

namespace orvel::mcp_wire {

namespace {

WireError too_large() { return WireError{WireErrorKind::kTooLarge, "message too large"}; }

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::expected<void, WireError> LineFramer::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(too_large());
  // Read lines are dropped before the buffer grows, so it holds at most the unread lines
  // and one unfinished line within the bound.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    complete_ -= start_;
    start_ = 0;
  }
  std::size_t at = buffer_.size();
  buffer_.append(bytes);
  std::size_t line_begin = complete_;
  bool breach = false;
  while (at < buffer_.size()) {
    const std::size_t end = buffer_.find('\n', at);
    if (end == std::string::npos) break;
    if (end - line_begin > max_line_) {
      breach = true;
      break;
    }
    line_begin = end + 1;
    at = end + 1;
  }
  complete_ = line_begin;
  if (breach || buffer_.size() - complete_ > max_line_) {
    failed_ = true;
    buffer_.resize(complete_);  // the lines before the breach stay readable
    return std::unexpected(too_large());
  }
  return {};
}

std::optional<std::string> LineFramer::next() {
  while (start_ < complete_) {
    const std::size_t end = buffer_.find('\n', start_);  // before complete_
    std::string_view line(buffer_.data() + start_, end - start_);
    start_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    return std::string(line);
  }
  return std::nullopt;
}

std::string frame_line(std::string_view message_text) {
  std::string out;
  out.reserve(message_text.size() + 1);
  out += message_text;
  out += '\n';
  return out;
}

}  // namespace orvel::mcp_wire
