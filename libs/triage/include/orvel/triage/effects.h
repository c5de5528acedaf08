// Triage's part of journaled actions: the hooks that run inside an action's transaction
// (moving conversations between views teaches learning, accepting or rejecting closes a
// suggestion, rule edits store and may re-route the Inbox, archiving shrinks the digest,
// sending or discarding a draft settles its suggestions) and the revert writers undo hands
// the logged triage field effects back to.
//
//   triage::effects::register_effects(registry);   // once, before actions are applied
//   auto n = effects::preview_inbox(conn, input, now);  // what "Apply to past mail" would re-route
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/triage.h"
#include "orvel/triage/db.h"
#include "orvel/triage/rules.h"

namespace orvel::actions {
struct EffectCtx;
struct ResolvedTarget;
}  // namespace orvel::actions
namespace orvel::kernel {
class EffectLog;
class EffectRegistry;
}  // namespace orvel::kernel
namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

// One conversation a rule would re-route: its newest incoming message and how that is
// classified now.
struct InboxHit {
  std::optional<std::string> old_category;
  std::optional<std::string> old_decided_by;
  std::int64_t message_id = 0;
  std::int64_t conversation_id = 0;
  std::int64_t account_id = 0;
  friend bool operator==(const InboxHit&, const InboxHit&) = default;
};

namespace effects {

// At most this many Inbox conversations are examined by a re-route or a preview: those
// with the newest incoming mail, so the preview counts what the re-route would touch.
inline constexpr std::int64_t kInboxScanLimit = 5000;

// Every triage hook and revert writer, under "orvel-triage"; once per registry.
void register_effects(kernel::EffectRegistry& registry);

[[nodiscard]] Result<void> recategorize(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                        const actions::ResolvedTarget& target,
                                        std::string_view view, kernel::EffectLog& log);
[[nodiscard]] Result<void> accept(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                  std::int64_t suggestion, kernel::EffectLog& log);
[[nodiscard]] Result<void> reject(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                  std::int64_t suggestion, const std::optional<std::string>& reason,
                                  kernel::EffectLog& log);
[[nodiscard]] Result<void> knowledge_edit(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                          const contract::types::flows::KnowledgeEdit& edit,
                                          kernel::EffectLog& log);

// The ruleEdit hook: scope checks against the caller's accounts, the stored change, the
// optional re-route of the Inbox and the superseding of open proposals for the sender.
[[nodiscard]] Result<void> rule_edit(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                     const contract::types::triage::RuleEdit& edit,
                                     kernel::EffectLog& log);
[[nodiscard]] Result<std::vector<InboxHit>> inbox_hits(const store::Connection& conn,
                                                       const StoredRule& rule,
                                                       const MatchContext& ctx);
[[nodiscard]] Result<std::uint32_t> apply_to_inbox(store::WriteTx& tx, const StoredRule& rule,
                                                   kernel::EffectLog& log);

// While alive on this thread, the re-routes of sender and domain rules inside `tx` match
// against one read of the Inbox candidates, kept current as each rule re-routes them,
// instead of reading the Inbox again per rule: a batch of rule edits costs about one read.
// Only re-routes may change classifications in `tx` while it lives.
//
//   effects::InboxBatch batch(tx);
//   for (...) journal(tx, rule_edit);  // each edit's apply_to_inbox uses the one read
class InboxBatch {
 public:
  explicit InboxBatch(const store::WriteTx& tx);
  ~InboxBatch();
  InboxBatch(const InboxBatch&) = delete;
  InboxBatch& operator=(const InboxBatch&) = delete;

  // The batch that serves re-routes inside `tx` now, if any.
  [[nodiscard]] static InboxBatch* active(const store::WriteTx& tx);
  // What inbox_hits finds for a sender or domain rule now, in its order; none for other
  // kinds.
  [[nodiscard]] Result<std::optional<std::vector<InboxHit>>> hits(const StoredRule& rule);
  // The hits now carry the rule's route.
  void routed(const std::vector<InboxHit>& hits, const std::string& category,
              const std::string& why);

 private:
  struct Read;
  const store::WriteTx& tx_;
  InboxBatch* outer_;
  std::unique_ptr<Read> read_;
};
// Counts the conversations of the filter's accounts only. `now` (epoch ms) is the moment the
// rule's date terms count from, as applying it at that moment would.
[[nodiscard]] Result<std::uint32_t> preview_inbox(
    const store::Connection& conn, const RuleInput& input, std::int64_t now,
    const store::AccountFilter& filter = store::AccountFilter::all());
// The revert writer of "triage.classification".
[[nodiscard]] Result<void> revert_classification(store::WriteTx& tx, std::string_view key,
                                                 std::string_view field,
                                                 std::optional<std::string_view> before);
// Classification wrote the message again: the action that last routed it no longer owns
// the route.
[[nodiscard]] Result<void> relinquish_route(store::WriteTx& tx, std::int64_t message);

}  // namespace effects

namespace feedback {
// Open (pending or deferred) sender-rule proposals for this sender become superseded; the
// number superseded.
[[nodiscard]] Result<std::uint32_t> supersede_rule_proposals(store::WriteTx& tx, RuleKind kind,
                                                             std::string_view matcher,
                                                             std::int64_t now,
                                                             kernel::EffectLog& log);
}  // namespace feedback

}  // namespace orvel::triage
