// Outcome hooks: what other subsystems learn when triage has classified a message, the
// outbox has recorded a sent mail, or the reply tracking of a conversation has ended. Each
// call runs in the firing subsystem's write transaction, and a failure rolls it back. The
// registry fans each call out to its named entries in order and stops at the first
// failure, so the firing side sees one OutcomeHooks.
//
//   OutcomeHookRegistry outcomes;
//   outcomes.add("compose", compose);
//   outcomes.add("flows", flow_hooks);
//   ORVEL_TRY_VOID(outcomes.on_sent(tx, outbox_id, message_id));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/kernel/contract_types.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::kernel {

class Ctx;

// The AI moves held back while a thread was on screen, carried out once it has left: the
// number applied. Runs inside the caller's write transaction; triage provides it, so that
// the runtime never depends on triage.
class DeferredMoves {
 public:
  virtual ~DeferredMoves() = default;
  virtual std::expected<std::uint32_t, ApiError> flush(store::WriteTx& tx, const Ctx& ctx,
                                                       ThreadId thread, std::int64_t now) = 0;
};

// What a committed classification decided for one message.
struct ClassificationOutcome {
  std::vector<std::string> views;  // the "v:" keys of the views the message joined
  AccountId account_id;
  ThreadId conversation_id;
  bool urgent = false;
  bool acted = false;  // an action was applied
  std::optional<ActionId> last_action_id;
  std::optional<contract::enums::Category> category;
};

// An implementation overrides the calls it cares about; the others succeed doing nothing.
class OutcomeHooks {
 public:
  virtual ~OutcomeHooks() = default;
  virtual std::expected<void, ApiError> on_classified(store::WriteTx& tx, MessageId message,
                                                      const ClassificationOutcome& outcome);
  // `message` is the local id of the sent message, when known.
  virtual std::expected<void, ApiError> on_sent(store::WriteTx& tx, OutboxId outbox,
                                                std::optional<MessageId> message);
  virtual std::expected<void, ApiError> on_track_expired(store::WriteTx& tx, ThreadId conversation);
};

class OutcomeHookRegistry final : public OutcomeHooks {
 public:
  // Appends a hook; `name` only labels the entry.
  void add(std::string name, std::shared_ptr<OutcomeHooks> hooks);
  // The entries' labels, in calling order.
  std::vector<std::string> names() const;

  std::expected<void, ApiError> on_classified(store::WriteTx& tx, MessageId message,
                                              const ClassificationOutcome& outcome) override;
  std::expected<void, ApiError> on_sent(store::WriteTx& tx, OutboxId outbox,
                                        std::optional<MessageId> message) override;
  std::expected<void, ApiError> on_track_expired(store::WriteTx& tx,
                                                 ThreadId conversation) override;

 private:
  template <class Call>
  std::expected<void, ApiError> fan_out(Call call);

  std::vector<std::pair<std::string, std::shared_ptr<OutcomeHooks>>> entries_;
};

}  // namespace orvel::kernel
