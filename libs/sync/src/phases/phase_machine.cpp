#include "orvel/sync/phase_machine.h"

#include <optional>
#include <utility>

#include "fetch/fetch_ahead.h"
#include "history.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/phase_steps.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/steady.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/work_select.h"
#include "run_here.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

constexpr std::string_view kAborted = "sync pass ended abnormally";

Result<bool> stopped() { return std::unexpected(SyncError::cancelled()); }

// The cursor, upgraded first when an older engine wrote it; the default without one.
Result<CursorRow> load_cursor(SyncEngine& engine, AccountId account) {
  ORVEL_TRY(auto cursor, engine.access().read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor) return fresh_cursor(account);
  if (cursor->engine_version >= 2) return std::move(*cursor);
  return engine.upgrade_cursor(account);
}

// Labels whose links must be read again, one batch: fetched in the minimal form, observed,
// and their marks cleared. Whether there were any.
asio::awaitable<Result<bool>> reread_stale_labels(SyncEngine& engine, AccountId account) {
  const std::uint64_t limit = engine.settings(account).batch_size();
  ORVEL_CO_TRY(auto ids, engine.access().read(
                             [&](SyncTx& tx) { return stale_label_ids(tx, account, limit); }));
  if (ids.empty()) co_return false;
  EngineSteps host(engine);
  ORVEL_CO_TRY(Fetched fetched, co_await fetch_messages(host, account, ids, Priority::kDelta,
                                                        MessageFormat::kMinimal));
  // A message the listing no longer showed is only deleted when it is missing twice.
  ORVEL_CO_TRY(Fetched batch, co_await reconcile::confirm_gone(host, account, std::move(fetched),
                                                               Priority::kDelta));
  ORVEL_CO_TRY_VOID(host.apply_fetched(account, batch, "labels"));
  host.item_strikes(account, batch, {});
  ORVEL_CO_TRY_VOID(raise_unless_struck(batch.items, /*keeps_strikes=*/true));
  ORVEL_CO_TRY_VOID(
      engine.access().write([&](SyncTx& tx) { return clear_stale_labels(tx, account, ids); }));
  co_return true;
}

// The history delta. An expiry met before any read from the position the last reconcile
// adopted has succeeded is a failed pass, so that a history that keeps expiring backs off
// instead of being reconciled again at once; the delta has already moved the cursor to the
// reconcile phase either way.
asio::awaitable<Result<bool>> follow_history(SyncEngine& engine, AccountId account) {
  EngineSteps host(engine);
  ORVEL_CO_TRY(const bool read_to_end, co_await delta(host, account));
  if (read_to_end) {
    engine.history_read(account);
    co_return true;
  }
  if (engine.history_unproven(account)) {
    co_return std::unexpected(SyncError::provider(kernel::PError::cursor_expired()));
  }
  co_return false;
}

// The part of a pass after the history was followed: by the phase read afresh.
asio::awaitable<Result<bool>> dispatch(SyncEngine& engine, AccountId account,
                                       const PhaseSteps& steps, bool relabelled) {
  // What came of fetches an earlier pass left out is written first.
  ORVEL_CO_TRY_VOID(write_set_aside(engine, account, /*wait=*/false));
  ORVEL_CO_TRY(const SyncPhase phase, engine.phase(account));
  switch (phase) {
    case SyncPhase::kProfile:
    case SyncPhase::kReconcile:
      co_return false;
    case SyncPhase::kIds:
      co_return co_await ids_step(engine, account);
    case SyncPhase::kMetadata:
      co_return co_await metadata_step(engine, account);
    case SyncPhase::kSentScan: {
      // No longer worked in: a cursor found here goes on to the bodies.
      ORVEL_CO_TRY_VOID(
          engine.access().write([&](SyncTx& tx) { return enter_bodies_phase(tx, account); }));
      co_return false;
    }
    case SyncPhase::kBodies:
      co_return co_await bodies_step(engine, account);
    case SyncPhase::kSteady:
      break;
  }
  bool worked = false;
  if (steps.steady) {
    ORVEL_CO_TRY(worked, co_await steps.steady(engine, account));
  }
  co_return !worked && !relabelled;
}

}  // namespace

asio::awaitable<Result<bool>> phase_step(SyncEngine& engine, AccountId account,
                                         const PhaseSteps& steps, const kernel::CancelToken& stop) {
  ORVEL_CO_TRY(const CursorRow cursor, load_cursor(engine, account));
  if (cursor.phase == SyncPhase::kProfile)
    co_return co_await profile_step(engine, account, steps.contacts);

  calendar_refresh(engine, account, stop);
  if (stop.cancelled()) co_return stopped();

  if (cursor.phase == SyncPhase::kReconcile) {
    // A reconcile that follows a failed pass of this kind reads the history it adopts in
    // the same pass: it fails again (and backs off further) until a read succeeds.
    const bool unproven = engine.history_unproven(account);
    if (!cursor.reconcile.expired && cursor.history_id) {
      EngineSteps host(engine);
      auto followed = co_await delta(host, account);
      if (!followed) co_return std::unexpected(std::move(followed).error());
    }
    // Without a verifying listing there is nothing to do until one is provided.
    if (!steps.reconcile) co_return true;
    auto reconciled = co_await steps.reconcile(engine, account);
    if (!reconciled) co_return std::unexpected(std::move(reconciled).error());
    if (unproven) {
      auto proven = co_await follow_history(engine, account);
      if (!proven) co_return std::unexpected(std::move(proven).error());
    }
    co_return false;
  }

  ORVEL_CO_TRY(const bool read_to_end, co_await follow_history(engine, account));
  if (!read_to_end) co_return false;
  if (stop.cancelled()) co_return stopped();

  ORVEL_CO_TRY(const bool relabelled, co_await reread_stale_labels(engine, account));
  if (stop.cancelled()) co_return stopped();
  co_return co_await dispatch(engine, account, steps, relabelled);
}

Result<bool> tick(SyncEngine& engine, AccountId account, const PhaseSteps& steps,
                  const kernel::CancelToken& stop) {
  // The provider is reached through coroutines; the pass owns this thread, so they run here
  // on a context of their own, which the stop interrupts wherever the pass waits. Work the
  // pass starts on other threads (a batch fetched ahead) is stopped by it too.
  const ThreadStopScope scope(stop);
  auto outcome = run_here(phase_step(engine, account, steps, stop), &stop);
  // A failure after a stop is the stop's doing (an interrupted wait), not the provider's.
  if ((!outcome || !*outcome) && stop.cancelled()) return stopped();
  if (!outcome) return std::unexpected(SyncError::internal(kAborted));
  return std::move(*outcome);
}

engine::PassFn pass(PhaseSteps steps) {
  if (!steps.steady)
    steps.steady = steady_pass({.starred = {}, .attachments = {}, .contacts = steps.contacts});
  return [steps = std::move(steps)](SyncEngine& engine, AccountId account,
                                    const kernel::CancelToken& stop) {
    return tick(engine, account, steps, stop);
  };
}

}  // namespace orvel::sync::phases
