// The decoder keeps at most one incomplete line between chunks: complete lines are handled
// and dropped after every push, so memory stays bounded by the event limit.
#include "orvel/net/sse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orvel/base/utf8.h"

namespace orvel::net {

std::string_view message(SseFailure failure) {
  return failure == SseFailure::kInvalidUtf8 ? "invalid utf-8 in stream" : "stream event too large";
}

namespace {

// Provider streams are almost all ASCII: skip it eight bytes at a time before the full
// check, which decodes byte by byte.
bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    pos += 8;
  }
  return base::is_valid_utf8(text.substr(pos));
}

// The first CR or LF at or after `from`, with the search itself done by memchr.
std::size_t line_end(std::string_view buf, std::size_t from) {
  const char* begin = buf.data() + from;
  const std::size_t n = buf.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', n));
  const std::size_t upto = lf != nullptr ? static_cast<std::size_t>(lf - begin) : n;
  const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', upto));
  if (cr != nullptr) return from + static_cast<std::size_t>(cr - begin);
  if (lf != nullptr) return from + upto;
  return std::string_view::npos;
}

}  // namespace

std::expected<void, SseFailure> SseDecoder::line(std::string_view text,
                                                 std::vector<SseEvent>& out) {
  if (!valid_utf8(text)) return std::unexpected(SseFailure::kInvalidUtf8);
  if (text.empty()) {
    if (!data_.empty() || event_) {
      SseEvent event;
      event.event = event_ ? std::move(*event_) : std::string("message");
      event_.reset();
      std::size_t total = data_.empty() ? 0 : data_.size() - 1;
      for (const auto& d : data_) total += d.size();
      event.data.reserve(total);
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i > 0) event.data += '\n';
        event.data += data_[i];
      }
      data_.clear();
      event.id = id_;
      out.push_back(std::move(event));
      size_ = 0;
    }
    return {};
  }
  if (text.front() == ':') return {};
  size_ += text.size();
  if (size_ > max_size_) return std::unexpected(SseFailure::kEventTooLarge);
  std::string_view name = text;
  std::string_view value;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    data_.emplace_back(value);
  } else if (name == "event") {
    event_.emplace(value);
  } else if (name == "id") {
    id_.emplace(value);
  }
  return {};
}

std::expected<std::vector<SseEvent>, SseFailure> SseDecoder::push(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (chunk.empty()) return out;
  if (pending_cr_) {
    pending_cr_ = false;
    if (chunk.front() == '\n') chunk.remove_prefix(1);
  }
  // What the buffer held before holds no line end: search only the new bytes for the first.
  std::size_t search = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  const std::string_view buf = buffer_;
  while (true) {
    const auto end = line_end(buf, std::max(start, search));
    if (end == std::string_view::npos) break;
    std::size_t next = end + 1;
    if (buf[end] == '\r') {
      if (end + 1 < buf.size()) {
        if (buf[end + 1] == '\n') next = end + 2;
      } else {
        pending_cr_ = true;
      }
    }
    if (auto handled = line(buf.substr(start, end - start), out); !handled) {
      return std::unexpected(handled.error());
    }
    start = next;
  }
  buffer_.erase(0, start);
  if (size_ + buffer_.size() > max_size_) return std::unexpected(SseFailure::kEventTooLarge);
  return out;
}

}  // namespace orvel::net
