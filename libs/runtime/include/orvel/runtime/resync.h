// Clean resync: every synchronised message of every account is thrown away and downloaded
// again while the user's own work survives. Before the delete, what hangs on a message's
// local id (references, pending attachment parts, the AI sorting) is parked in `meta` under
// the provider's identity of the message (account and remote id); the clean then deletes
// the mail and what is derived from it in one write transaction; `ReattachHook`, run by sync
// ingest, puts the parked entries back on each message as it returns under its new id.
//
//   auto counts = co_await resync::read_preview(db);             // nothing changes
//   auto cleared = db.write(... resync::clean(tx) ...);           // sync loops stopped first
//   hooks.push_back(std::make_shared<resync::ReattachHook>());    // in sync's ingest hooks
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/contract/error.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/store/db.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::resync {

using ApiError = contract::error::ApiError;
template <class T>
using ApiResult = std::expected<T, ApiError>;
using CleanResyncOutput = contract::types::runtime::CleanResyncOutput;

// The provider id of the placeholder rows that keep new ids above every id used before.
inline constexpr std::string_view kAnchor = "orvel:resync-anchor";
// Parking keys: the prefix, the account id, ':' and the message's remote id.
inline constexpr std::string_view kReattachPrefix = "resync.reattach:";
inline constexpr std::string_view kCategoryPrefix = "resync.category:";
inline constexpr std::string_view kViewsPrefix = "resync.views:";

// CONFLICT "sends or Gmail changes are still pending; try again when they finish".
ApiError pending_work();

// What a clean would discard and keep, and the work that must finish first.
[[nodiscard]] ApiResult<CleanResyncOutput> preview(const store::Connection& conn);
// The preview as one read job.
asio::awaitable<ApiResult<CleanResyncOutput>> read_preview(const store::Db& db);

// Parks, deletes and anchors in the caller's transaction; refuses with pending_work()
// before changing anything. Gives the preview's counts with the suggestions expired.
[[nodiscard]] ApiResult<CleanResyncOutput> clean(store::WriteTx& tx);
// Parts of the clean: classifications and view memberships, and the source parts of
// draft attachments still waiting for their bytes.
[[nodiscard]] ApiResult<void> stash_sorting(store::WriteTx& tx);
[[nodiscard]] ApiResult<void> stash_pending_parts(store::WriteTx& tx);

// Re-points the references parked for the message to its new id; whether a link was parked.
[[nodiscard]] ApiResult<bool> reattach(store::WriteTx& tx, std::int64_t account,
                                       std::string_view remote_id, std::int64_t message);
// Puts the parked sorting back without replacing rows written meanwhile; whether anything
// was restored or removed.
[[nodiscard]] ApiResult<bool> restore_sorting(store::WriteTx& tx, std::int64_t account,
                                              std::string_view remote_id, std::int64_t message);
// Deletes every parked entry of the account; the number deleted.
[[nodiscard]] ApiResult<std::uint64_t> forget_account(store::WriteTx& tx, std::int64_t account);

// The ingest hook of returning messages; only on_message does anything.
class ReattachHook final : public kernel::IngestHooks {
 public:
  [[nodiscard]] std::expected<void, ApiError> on_message(
      store::WriteTx& tx, const kernel::IngestedMessage& message) override;
};

}  // namespace orvel::runtime::resync
