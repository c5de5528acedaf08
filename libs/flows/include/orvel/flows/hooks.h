// Mail events that start workflow runs: a stored message (sync), a committed classification
// (triage) and a recorded send (the outbox). Each hook runs inside the caller's write
// transaction and only writes rows there: it starts runs of the matching workflows (a run
// row and its queued job) and queues again the runs that wait for this mail. No step runs
// inside a hook. An account erase takes the account out of the workflows (erase.h).
//
//   auto hooks = std::make_shared<flows::FlowHooks>(ports);
//   sync_hooks.push_back(hooks);
//   outcomes.add("flows", hooks);
#pragma once

#include <memory>
#include <optional>

#include "orvel/flows/erase.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/outcome_hooks.h"

namespace orvel::flows {

[[nodiscard]] Result<void> on_message_store(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                            const kernel::IngestedMessage& event);
[[nodiscard]] Result<void> on_classified_store(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                               contract::ids::MessageId message,
                                               const kernel::ClassificationOutcome& outcome);
[[nodiscard]] Result<void> on_sent_store(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                         const contract::ids::OutboxId& outbox,
                                         std::optional<contract::ids::MessageId> message);

class FlowHooks final : public kernel::IngestHooks,
                        public kernel::OutcomeHooks,
                        public kernel::EraseHook {
 public:
  explicit FlowHooks(std::shared_ptr<ports::FlowPorts> ports) : ports_(std::move(ports)) {}

  std::expected<void, ApiError> on_message(::orvel::store::WriteTx& tx,
                                           const kernel::IngestedMessage& event) override {
    return on_message_store(tx, *ports_, event);
  }
  std::expected<void, ApiError> on_classified(
      ::orvel::store::WriteTx& tx, contract::ids::MessageId message,
      const kernel::ClassificationOutcome& outcome) override {
    return on_classified_store(tx, *ports_, message, outcome);
  }
  std::expected<void, ApiError> on_sent(::orvel::store::WriteTx& tx, contract::ids::OutboxId outbox,
                                        std::optional<contract::ids::MessageId> message) override {
    return on_sent_store(tx, *ports_, outbox, message);
  }
  std::expected<void, ApiError> erase_account(::orvel::store::WriteTx& tx,
                                              AccountId account) override {
    return erase_store(tx, account);
  }

 private:
  std::shared_ptr<ports::FlowPorts> ports_;
};

}  // namespace orvel::flows
