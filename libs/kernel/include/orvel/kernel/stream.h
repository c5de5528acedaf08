// What a stream job hands out: frames as the handler sends them, what a sink receives
// (frames, then the final result or error), and the sink a caller attaches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

// A JSON value shared between the job's buffer and its sink without copying.
using SharedJson = std::shared_ptr<const nlohmann::json>;
SharedJson share_json(nlohmann::json value);

using OpResult = std::expected<nlohmann::json, ApiError>;

// One frame as a handler sends it; handlers number their frames in increasing order.
struct FrameMsg {
  SharedJson value;
  std::uint64_t seq = 0;
};

struct StreamFrame {
  SharedJson value;
  std::uint64_t seq = 0;
};
struct StreamDone {
  SharedJson value;
};
struct StreamError {
  ApiError error;
};
using StreamItem = std::variant<StreamFrame, StreamDone, StreamError>;

// Where a job's items go. send must not block; false means the sink is closed and the job
// drops it.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool send(const JobId& job, const StreamItem& item) = 0;
};

class Job;

// The handler's unbounded frame sender: frames go straight into the job's buffer and sink.
// After the job has finished, frames are ignored (send gives false).
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::weak_ptr<Job> job) : job_(std::move(job)) {}
  bool send(FrameMsg frame) const;

 private:
  std::weak_ptr<Job> job_;
};

// A handler's frames numbered from 1 in the order they enter, the number shared by every
// copy. Number and send happen under one lock, so frames leave in sequence order; a frame
// that meets a finished job is dropped and its number stays used.
class NumberedFrames {
 public:
  explicit NumberedFrames(FrameSender frames);
  // The frame's number.
  std::uint64_t send(nlohmann::json value) const;
  // The number of the last frame sent; 0 before the first.
  [[nodiscard]] std::uint64_t last_seq() const;

 private:
  struct Counter;
  FrameSender frames_;
  std::shared_ptr<Counter> counter_;
};

// The kernel's own sink: copies each item into an unbounded queue read by its receiver; it
// reports closed once the receiver is gone.
class ChannelSink final : public StreamSink {
 public:
  class Receiver;
  static std::pair<std::shared_ptr<ChannelSink>, Receiver> make();

  ~ChannelSink() override;
  bool send(const JobId& job, const StreamItem& item) override;

  struct Queue;

 private:
  explicit ChannelSink(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<Queue> queue_;
};

class ChannelSink::Receiver {
 public:
  explicit Receiver(std::shared_ptr<Queue> queue);
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  std::optional<std::pair<JobId, StreamItem>> try_recv();
  std::vector<std::pair<JobId, StreamItem>> drain();
  // Waits for the next item; nothing once the sink is gone and every item was taken.
  asio::awaitable<std::optional<std::pair<JobId, StreamItem>>> recv();

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace orvel::kernel
