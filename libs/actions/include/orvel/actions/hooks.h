// The actions' ingest hooks, run inside sync's write transaction: a new incoming message
// ends a snooze early and drops an override anchored on another sender; a sent message of a
// tracked send starts tracking; a reply ends tracking; a starred arrival pins; provider label
// changes pin or unpin and take the field over from the action that wrote it last. And the
// erase hook, which removes an account's action data.
//
//   hooks.push_back(std::make_shared<actions::ActionsIngest>(actions));
#pragma once

#include <atomic>
#include <memory>

#include "orvel/actions/actions.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/kernel/kernel.h"

namespace orvel::actions {

class ActionsIngest final : public kernel::IngestHooks {
 public:
  explicit ActionsIngest(std::shared_ptr<Actions> actions) : actions_(std::move(actions)) {}
  // Made before the actions service when sync is assembled first; bound once it exists, and
  // doing nothing until then.
  ActionsIngest() = default;
  void bind(std::shared_ptr<Actions> actions) { std::atomic_store(&actions_, std::move(actions)); }

  Result<void> on_message(store::WriteTx& tx, const kernel::IngestedMessage& m) override;
  Result<void> on_reply_detected(store::WriteTx& tx, const kernel::ReplyDetected& r) override;
  Result<void> on_labels_observed(store::WriteTx& tx, const kernel::LabelsObserved& l) override;

 private:
  std::shared_ptr<Actions> actions_;
};

namespace erase {
// The account's field versions, outbox rows with their frozen MIME, remote jobs and the
// journal of actions that concerned only this account.
[[nodiscard]] Result<void> erase_account(store::WriteTx& tx, std::int64_t account);
}  // namespace erase

class ActionsErase final : public kernel::EraseHook {
 public:
  Result<void> erase_account(store::WriteTx& tx, kernel::AccountId account) override {
    return erase::erase_account(tx, account.value());
  }
};

}  // namespace orvel::actions
