// The three bridge commands of the front end: `op` (one call, with the idempotency of keyed
// mutations), `op_stream` (a stream job whose frames go to the calling window's channel and
// whose outcome settles the call, re-attachable by stream id) and `op_cancel`. Each takes
// the calling window's label (never from the request body) and the body as JSON text, read
// with the contract's strict reader, and answers once through `reply`.
//
//   ipc::op(state, executor, "main", R"({"id":"settings.get","input":{}})", reply);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/stream.h"

namespace orvel::desktop {

class AppState;

namespace ipc {

using Reply = std::function<void(const kernel::OpResult&)>;
// Hands one frame envelope to the calling window; false once it can no longer deliver.
using Channel = std::function<bool(const nlohmann::json& envelope)>;

// {"jobId", "seq", "frame"}; null if it cannot be built.
nlohmann::json envelope(const kernel::JobId& job, std::uint64_t seq, const nlohmann::json& frame);
// 1 to 64 bytes of ASCII letters, digits and "-".
bool valid_stream_id(std::string_view id);
// The body the bridge script reads: {"ok":true,"value":...} or {"ok":false,"error":{...}}.
std::string reply_text(const kernel::OpResult& result);

// Carries a job's frames to one window's channel and its outcome to the waiting call. The
// outcome is passed at most once; a sink dropped without one (replaced by a later attach,
// or the job gone) settles the call with CANCELLED.
class ChannelSink final : public kernel::StreamSink {
 public:
  ChannelSink(Channel channel, Reply done);
  ~ChannelSink() override;
  ChannelSink(const ChannelSink&) = delete;
  ChannelSink& operator=(const ChannelSink&) = delete;

  // False once the window's channel is gone: the job then drops this sink and runs on.
  bool send(const kernel::JobId& job, const kernel::StreamItem& item) override;
  // Drops the waiting call without an answer (the caller answers a refusal itself).
  void disarm();
  // Settles the waiting call, if it still waits.
  void settle(const kernel::OpResult& outcome);

 private:
  Channel channel_;
  std::mutex mutex_;
  Reply done_;
};

void op(AppState& state, const asio::any_io_executor& executor, std::string label,
        std::string_view body, Reply reply);
void op_stream(AppState& state, const asio::any_io_executor& executor, std::string label,
               std::string_view body, Channel channel, Reply reply);
void op_cancel(AppState& state, const asio::any_io_executor& executor, std::string label,
               std::string_view body, Reply reply);

// The command a bridge request names: its URI must be "orvel-ipc://ipc/" + the command +
// "?t=" + the window's token, and nothing else (another host, a port, user info, a second
// query part or a fragment gives none).
std::optional<std::string> request_command(std::string_view uri, std::string_view token);

// The channel number the bridge script named in an op_stream body, for routing frames;
// 0 when the body names none.
std::uint64_t channel_of(std::string_view body);

}  // namespace ipc
}  // namespace orvel::desktop
