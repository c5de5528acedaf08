/*
 * Fetches attachments of an account's mail before the user opens them, one batch of candidates per
 * call. prefetch_attachments selects the parts from the store by the account's settings, leaving
 * the known failures to the selection, and obtains them one after the other. An error that would
 * hit every part ends the pass; any other is remembered for its part and the loop goes on. The
 * result tells whether at least one part was obtained.
 */
#include "orvel/sync/attachment_prefetch.h"

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/on_demand.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/work_select.h"
#include "steps/ingest_steps.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

// The candidates read finds the inbox label through message ingest.
const ingest::IngestSteps kPrefetchIngest;

constexpr Ts kPrefetchDayMs = 86'400'000;

// Failures after which the pass stops instead of remembering the part.
bool stops_the_pass(const SyncError& error) {
  if (const auto* provider = std::get_if<SyncError::Provider>(&error.value)) {
    return provider->error.is<PError::ReauthRequired>() || provider->error.is<PError::Offline>();
  }
  // The same two conditions can arrive as an API error instead of a provider error, so both forms
  // are tested.
  if (const auto* api = std::get_if<SyncError::Api>(&error.value)) {
    return api->error.code == ErrorCode::kAuthReauthRequired ||
           api->error.code == ErrorCode::kOffline;
  }
  return false;
}

// One candidate: its bytes stored, or the reason they were not.
asio::awaitable<Result<void>> obtain(SyncEngine& engine, const AttachmentPart& candidate) {
  const auto& [message, part_id] = candidate;
  ORVEL_CO_TRY(const MessageRow row, engine.message_checked(message, std::nullopt));
  ORVEL_CO_TRY(const auto stored, engine.access().read([&](SyncTx& tx) {
    return tx.attachment_blob(message, part_id);
  }));
  // A part already stored counts as obtained without a request, which covers one that was stored
  // after the candidates were read.
  if (stored) co_return Result<void>{};
  // The lane of a user's open: the pre-fetch asks for the part as the open would.
  ORVEL_CO_TRY_VOID(co_await lazy::fetch_attachment(engine, row, part_id, Priority::kInteractive));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<bool>> prefetch_attachments(SyncEngine& engine, AccountId account) {
  const engine::SyncSettings settings = engine.settings(account);
  if (settings.auto_download == engine::AutoDownload::kNever) co_return false;
  // With raw_prefetch_days at 7 the cutoff lies 7 * 86,400,000 = 604,800,000 ms before now. The
  // subtraction saturates instead of wrapping.
  const Ts cutoff =
      base::sat_sub(engine.now(), static_cast<Ts>(settings.raw_prefetch_days) * kPrefetchDayMs);
  // Taken once before the read. A part that fails in the loop below is not tried again in this
  // call, because the candidate list is already fixed.
  const std::set<AttachmentPart> failed = engine.failed_attachments();
  const engine::FixedSyncSettings policy(settings);
  ORVEL_CO_TRY(const auto candidates, engine.access().read([&](SyncTx& tx) {
    return attachment_candidates(tx, kPrefetchIngest, account, cutoff, settings.batch_size(),
                                 failed, policy);
  }));
  bool worked = false;
  for (const AttachmentPart& candidate : candidates) {
    auto done = co_await obtain(engine, candidate);
    if (done) {
      worked = true;
    } else if (stops_the_pass(done.error())) {
      // The caller gets the error even when earlier parts were obtained; those stay stored.
      co_return std::unexpected(std::move(done).error());
    } else {
      // Remembered so that a broken part does not take a place in the batch again and again.
      engine.attachment_failed(candidate.first, candidate.second);
    }
  }
  co_return worked;
}

}  // namespace orvel::sync::phases
