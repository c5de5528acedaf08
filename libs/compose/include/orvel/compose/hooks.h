// The compose service on the kernel's hook lists: provider drafts that sync sees, sent mail
// that the outbox records (the draft is marked sent), and the erase of an account's drafts
// and signatures.
//
//   coordinator.hooks({{"compose", std::make_shared<compose::ComposeHooks>(service)}});
//   outcomes.add("compose", hooks);
#pragma once

#include <memory>

#include "orvel/compose/service.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/outcome_hooks.h"

namespace orvel::compose {

class ComposeHooks final : public kernel::IngestHooks,
                           public kernel::EraseHook,
                           public kernel::OutcomeHooks {
 public:
  explicit ComposeHooks(std::shared_ptr<Compose> compose) : compose_(std::move(compose)) {}

  // A provider draft that went away must be checked with the provider as well.
  [[nodiscard]] std::expected<void, ApiError> on_draft(store::WriteTx& tx,
                                                       const kernel::IngestedDraft& seen) override;
  std::expected<void, ApiError> on_sent(store::WriteTx& tx, kernel::OutboxId outbox,
                                        std::optional<kernel::MessageId> message) override;
  [[nodiscard]] std::expected<void, ApiError> erase_account(store::WriteTx& tx,
                                                            kernel::AccountId account) override;

 private:
  std::shared_ptr<Compose> compose_;
};

}  // namespace orvel::compose
