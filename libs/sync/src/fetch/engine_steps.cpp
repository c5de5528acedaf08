/*
 * Lets the fetch steps work against the running engine: each call is forwarded to it, with a
 * Fetched batch taken apart into the arguments the engine expects. It keeps no copies of settings
 * or time.
 */
#include "orvel/sync/engine_steps.h"

#include <utility>

#include "orvel/base/expected.h"

namespace orvel::sync::phases {

engine::StoreAccess& EngineSteps::access() { return engine_.access(); }

Result<std::shared_ptr<MailProvider>> EngineSteps::mail(AccountId account) {
  auto provider = engine_.hub().mail(account.value());
  // The hub's error is wrapped as an API error, so classify later judges it by its code.
  if (!provider) return std::unexpected(SyncError::api(std::move(provider).error()));
  return std::move(*provider);
}

Ts EngineSteps::now() { return engine_.now(); }

std::uint64_t EngineSteps::fetch_batch(AccountId account) {
  // Read from the settings at each call, so a changed batch size counts from the next batch on.
  return engine_.settings(account).batch_size();
}

Result<void> EngineSteps::apply_fetched(AccountId account, const Fetched& batch,
                                        std::string_view source) {
  // Only the error is passed on; a value the engine returns on success is dropped.
  ORVEL_TRY_VOID(engine_.apply_fetched(account, batch.items, batch.generation, batch.format, source,
                                       nullptr, batch.prepared));
  return {};
}

std::vector<std::string> EngineSteps::item_strikes(AccountId account, const Fetched& batch,
                                                   std::span<const std::string> isolated) {
  return engine_.item_strikes(account, batch.items, isolated);
}

}  // namespace orvel::sync::phases
