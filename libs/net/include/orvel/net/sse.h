// Server-sent events: a streamed answer ("text/event-stream") of a model provider or an MCP
// server decoded into events as its bytes arrive. One decoder serves one response; chunks may split
// the stream anywhere (a CR LF pair included) and give the same events as the whole body would.
//
//   SseDecoder decoder(kMaxEventBytes);
//   auto events = decoder.push(chunk);   // completed events, or a decoder failure
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::net {

struct SseEvent {
  std::string event = "message";
  std::string data;  // data lines joined with "\n"
  std::optional<std::string> id;
  bool operator==(const SseEvent&) const = default;
};

enum class SseFailure : std::uint8_t { kInvalidUtf8 = 0, kEventTooLarge = 1 };

// "invalid utf-8 in stream", "stream event too large".
std::string_view message(SseFailure failure);

// The limit model streams set on one event (and a pending line): 8 MiB.
inline constexpr std::size_t kMaxEventBytes = 8'388'608;

class SseDecoder {
 public:
  explicit SseDecoder(std::size_t max_size = kMaxEventBytes) : max_size_(max_size) {}

  // The events this chunk completes, in stream order, or a failure (which also drops the
  // events completed earlier in the same chunk).
  std::expected<std::vector<SseEvent>, SseFailure> push(std::string_view chunk);

 private:
  std::expected<void, SseFailure> line(std::string_view text, std::vector<SseEvent>& out);

  std::string buffer_;
  std::vector<std::string> data_;
  std::optional<std::string> event_;
  std::optional<std::string> id_;
  std::size_t size_ = 0;
  std::size_t max_size_;
  bool pending_cr_ = false;
};

}  // namespace orvel::net
