// The sync operations: their registration through the kernel's operation frame, which
// decodes the input, refuses an account the caller may not touch (when registered with the
// input's account member), looks the sync engine up and encodes the output. This library
// adds each operation's registration record (OpSpec), the mapping of sync errors and the
// sign-in progress frames.
//
//   ops::register_operations(registry);                       // once, at start-up
//   kernel::frame::add(registry, ops::spec_of(ops::table(), "account.identities"), &identities,
//                      &AccountIdInput::account_id);
//   // a body: OpOutcome<Out>(const ops::Call& call, In in), the engine in call.service
//   return ops::mapped(call.service->set_paused(...));       // SyncError -> ApiError
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::engine {
class SyncEngine;
}  // namespace orvel::sync::engine

namespace orvel::sync::ops {

template <class T>
using OpOutcome = std::expected<T, ApiError>;

// Inserts every sync operation this library holds. A second call on one registry is the
// registry's fatal "registered twice".
void register_operations(kernel::Registry& registry);

// The groups register_operations inserts; each stands alone for tests.
void register_account_operations(kernel::Registry& registry);
void register_group_operations(kernel::Registry& registry);
void register_calendar_operations(kernel::Registry& registry);
void register_content_operations(kernel::Registry& registry);
void register_sync_operations(kernel::Registry& registry);

// This library's own rows of its operations: topics and description; callers, scope, kind
// and flags are the kernel catalogue's. spec_of(table(), name) is the registered spec; a
// name that is not one of this library's operations stops the program (a wiring error).
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();
using kernel::catalogue::spec_of;

// What a body works with: the frame's call over the sync engine.
using Call = kernel::frame::Call<engine::SyncEngine>;

// A sync result as an operation result.
template <class T>
[[nodiscard]] OpOutcome<T> mapped(Result<T> result) {
  if (!result) return std::unexpected(api_error_of(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// What the application's status item and its diagnostics archive take of sync.status: the
// engine's online flag, the answer sync.status gives the caller (as compact JSON text) and
// the stored state of each account it lists, in its order.
struct StatusReport {
  bool online = false;
  std::string status_json;
  std::vector<std::pair<AccountId, AccountStatus>> accounts;
};
[[nodiscard]] OpOutcome<StatusReport> status_report(engine::SyncEngine& engine,
                                                    const kernel::Caller& caller);

// The progress of one stream job's sign-in, sent as numbered frames on the job. The
// counter is shared by every copy and guarded, and it is held across the send so that the
// frames leave in sequence order. A frame for a caller that went away is dropped; the
// counter still moves on.
class FrameProgress final : public kernel::AuthProgress {
 public:
  explicit FrameProgress(kernel::FrameSender frames);

  void emit(const kernel::AuthStep& step) override;
  void syncing(AccountId account, std::string_view phase, std::uint64_t done, std::uint64_t total);
  void done(AccountId account);
  void failed(const ApiError& error);
  // The sequence number of the last frame, 0 before the first.
  std::uint64_t last_seq() const { return frames_.last_seq(); }

 private:
  void send(nlohmann::json value);

  kernel::NumberedFrames frames_;
};

}  // namespace orvel::sync::ops
