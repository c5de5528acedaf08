// The account phase machine: each pass of an account's loop reads the sync cursor and does
// one bounded piece of the work its phase stands for (one listing page, one batch of
// messages, one steady pass), so that a long first sync is many short passes. A new account
// goes profile, ids, metadata, bodies, steady; from the ids phase on, every pass first
// follows the provider's history, so the copy stays current while the first sync runs.
//
//   auto engine = SyncEngine::builder(store, hub, clock).pass(phases::pass()).build();
//   ORVEL_TRY(const bool caught_up, phases::tick(*engine, account, stop));
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/cancel.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/contacts.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/phase_steps.h"
#include "orvel/sync/reconcile.h"

namespace orvel::sync::phases {

using engine::SyncEngine;

// The steps of later phases that other parts of synchronisation provide; a step left empty
// does no work. Each gives whether it did work.
struct PhaseSteps {
  // The steady-state refresh steps; stop at the first step with work.
  std::function<asio::awaitable<Result<bool>>(SyncEngine&, AccountId)> steady;
  // The verifying listing of the reconcile phase.
  std::function<asio::awaitable<Result<bool>>(SyncEngine&, AccountId)> reconcile =
      reconcile::reconcile_step;
  // The contacts import of the profile step.
  std::function<asio::awaitable<Result<void>>(SyncEngine&, AccountId)> contacts =
      ::orvel::sync::contacts::import_step;
};

// One pass: true only when the account is steady and neither the steady steps nor the
// stale-label re-read did any work.
asio::awaitable<Result<bool>> phase_step(SyncEngine& engine, AccountId account,
                                         const PhaseSteps& steps, const kernel::CancelToken& stop);
// The pass run to its end on the calling thread (the engine runs passes on threads of their
// own).
[[nodiscard]] Result<bool> tick(SyncEngine& engine, AccountId account, const PhaseSteps& steps,
                                const kernel::CancelToken& stop);
// The engine's pass function over `steps`; an empty steady slot gets the steady steps.
[[nodiscard]] engine::PassFn pass(PhaseSteps steps = {});

}  // namespace orvel::sync::phases
