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
#include "orvel/sync/reconcile.h"

namespace orvel::sync::phases {

using engine::SyncEngine;

// The id listings of the ids phase, by the cursor's `ids_role`.
struct IdsListing {
  std::optional<std::string_view> label;  // none: the whole mailbox
  Priority lane = Priority::kBackground;
};
[[nodiscard]] IdsListing ids_listing(std::uint32_t role);

inline constexpr std::string_view kIdsTokenStuck = "non-advancing ids page token";
inline constexpr std::string_view kIdsUnterminated = "ids pagination did not terminate";
// Pages of one ids listing before it stops with kIdsUnterminated (ten million ids at the
// default page size); the listing goes on from its token after the back-off.
inline constexpr std::uint64_t kMaxIdsPages = 100'000;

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

// Headers of the newest inbox stubs, one batch; whether there were any.
asio::awaitable<Result<bool>> inbox_backfill(SyncEngine& engine, AccountId account);
// Bodies of recent (and unread) inbox mail, one batch; how many were handed on.
asio::awaitable<Result<std::uint64_t>> recent_bodies(SyncEngine& engine, AccountId account);
// Headers of the given stubs, fetched and applied.
asio::awaitable<Result<void>> backfill(SyncEngine& engine, AccountId account,
                                       std::vector<std::string> ids, Priority lane);

// The fetch and history steps' view of the engine.
class EngineSteps final : public StepHost {
 public:
  explicit EngineSteps(SyncEngine& engine) : engine_(engine) {}
  engine::StoreAccess& access() override;
  Result<std::shared_ptr<MailProvider>> mail(AccountId account) override;
  Ts now() override;
  std::uint64_t fetch_batch(AccountId account) override;
  Result<void> apply_fetched(AccountId account, const Fetched& batch,
                             std::string_view source) override;
  std::vector<std::string> item_strikes(AccountId account, const Fetched& batch,
                                        std::span<const std::string> isolated) override;

 private:
  SyncEngine& engine_;
};

}  // namespace orvel::sync::phases
