/*
 * Lets registered hooks react to outcomes inside the caller's write transaction. The registry
 * passes each event to its hooks in the order they were added, handing all of them the same
 * transaction, and reports the first failure to the caller.
 */
#include "orvel/kernel/outcome_hooks.h"

namespace orvel::kernel {

// The base versions succeed and do nothing, so a hook overrides just the events it cares about.
std::expected<void, ApiError> OutcomeHooks::on_classified(store::WriteTx&, MessageId,
                                                          const ClassificationOutcome&) {
  return {};
}

std::expected<void, ApiError> OutcomeHooks::on_sent(store::WriteTx&, OutboxId,
                                                    std::optional<MessageId>) {
  return {};
}

std::expected<void, ApiError> OutcomeHooks::on_track_expired(store::WriteTx&, ThreadId) {
  return {};
}

void OutcomeHookRegistry::add(std::string name, std::shared_ptr<OutcomeHooks> hooks) {
  // Names are not checked for duplicates: adding one twice keeps both entries, and both are
  // called.
  entries_.emplace_back(std::move(name), std::move(hooks));
}

std::vector<std::string> OutcomeHookRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, hooks] : entries_) out.push_back(name);
  return out;
}

// The first failure is returned and the hooks after it are not called.
template <class Call>
std::expected<void, ApiError> OutcomeHookRegistry::fan_out(Call call) {
  for (const auto& [name, hooks] : entries_) {
    // Nothing is undone here: if the second of three hooks fails, what the first wrote is still in
    // the transaction, and the caller decides its fate through the returned error.
    if (auto done = call(*hooks); !done) return done;
  }
  return {};
}

std::expected<void, ApiError> OutcomeHookRegistry::on_classified(
    store::WriteTx& tx, MessageId message, const ClassificationOutcome& outcome) {
  return fan_out([&](OutcomeHooks& h) { return h.on_classified(tx, message, outcome); });
}

std::expected<void, ApiError> OutcomeHookRegistry::on_sent(store::WriteTx& tx, OutboxId outbox,
                                                           std::optional<MessageId> message) {
  return fan_out([&](OutcomeHooks& h) { return h.on_sent(tx, outbox, message); });
}

std::expected<void, ApiError> OutcomeHookRegistry::on_track_expired(store::WriteTx& tx,
                                                                    ThreadId conversation) {
  return fan_out([&](OutcomeHooks& h) { return h.on_track_expired(tx, conversation); });
}

}  // namespace orvel::kernel
