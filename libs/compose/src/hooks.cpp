#include "orvel/compose/hooks.h"

namespace orvel::compose {

std::expected<void, ApiError> ComposeHooks::on_draft(store::WriteTx& tx,
                                                     const kernel::IngestedDraft& seen) {
  return compose_->on_draft_store(
      tx, DraftObservation{seen.remote_message_id, seen.remote_draft_id, seen.account.value(),
                           seen.conversation.value(), seen.removed});
}

std::expected<void, ApiError> ComposeHooks::on_sent(store::WriteTx& tx, kernel::OutboxId outbox,
                                                    std::optional<kernel::MessageId> /*message*/) {
  return compose_->on_sent_store(tx, outbox);
}

std::expected<void, ApiError> ComposeHooks::erase_account(store::WriteTx& tx,
                                                          kernel::AccountId account) {
  return compose_->erase_rows(tx, account.value());
}

}  // namespace orvel::compose
