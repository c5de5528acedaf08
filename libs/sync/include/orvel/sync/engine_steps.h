// The fetch and history steps' view of the engine: its store access, providers, clock,
// batch size, batch writes and strike memory.
//
//   EngineSteps host(engine);
//   ORVEL_TRY(auto mail, host.mail(account));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::phases {

using engine::SyncEngine;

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
