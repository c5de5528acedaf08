// Sender and domain policies: one row per sender address (VIP, blocked, never-AI, image
// policy, the screener decision and its route, the lookalike mark) and one per mail domain
// (never-AI, image policy). Fields are read and written one at a time through fixed column
// names; a write changes only what differs, stamps the row, has the sender's conversations
// projected again and logs the field for undo. The journaled VIP, block, never-AI and image
// policy actions and their revert writers live here too.
//
//   ORVEL_TRY(bool changed, policy::set_sender(tx, participant, SField::kVip, 1, &log));
//   ORVEL_TRY(auto senders, policy::action_senders(conn, ctx.caller, target));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/actions.h"
#include "orvel/core/effective.h"
#include "orvel/kernel/caller.h"
#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/write_tx.h"

namespace orvel::actions {
struct EffectCtx;
struct ResolvedTarget;
}  // namespace orvel::actions
namespace orvel::kernel {
class EffectLog;
class EffectRegistry;
}  // namespace orvel::kernel

namespace orvel::people {

// The seven policy fields of a sender; each name is its column and its journal field text.
enum class SField : std::uint8_t {
  kVip,
  kBlocked,
  kGateDecision,
  kRouteView,
  kNeverAi,
  kImagePolicy,
  kDecidedAt,
};
[[nodiscard]] std::string_view column(SField field);
// The exact column name; none for any other text.
[[nodiscard]] std::optional<SField> parse_sfield(std::string_view text);

enum class DField : std::uint8_t { kNeverAi, kImagePolicy };
[[nodiscard]] std::string_view column(DField field);

// The stored screener decision, the one the conversation index reads; parsed, none for a
// text that is no decision.
using GateDecision = core::effective::GateDecision;
[[nodiscard]] std::optional<GateDecision> parse_gate_decision(std::string_view text);
[[nodiscard]] std::string_view gate_decision_text(GateDecision decision);

namespace policy {

// The field's value when the sender or domain has no row.
[[nodiscard]] nlohmann::json absent_value(SField field);
[[nodiscard]] nlohmann::json absent_value(DField field);

// The stored column as JSON; none when there is no row.
[[nodiscard]] Result<std::optional<nlohmann::json>> sender_value(const store::Connection& conn,
                                                                 std::int64_t participant,
                                                                 SField field);
[[nodiscard]] Result<std::optional<nlohmann::json>> domain_value(const store::Connection& conn,
                                                                 std::string_view domain,
                                                                 DField field);
// COALESCE(registrable_domain, domain) of the participant; none when missing.
[[nodiscard]] Result<std::optional<std::string>> domain_of(const store::Connection& conn,
                                                           std::int64_t participant);

// The senders an action is about: its own senders, then the latest incoming live sender of
// each conversation (within the target's messages when it names any); first occurrence kept.
[[nodiscard]] Result<std::vector<std::int64_t>> target_senders(
    const store::Connection& conn, const actions::ResolvedTarget& target);
// Policies are global: the caller must see every live mailbox (PERMISSION_DENIED), and the
// target must name a sender (VALIDATION_FAILED).
[[nodiscard]] Result<void> require_all_mailboxes(const store::Connection& conn,
                                                 const kernel::Caller& caller);
[[nodiscard]] Result<std::vector<std::int64_t>> action_senders(
    const store::Connection& conn, const kernel::Caller& caller,
    const actions::ResolvedTarget& target);

// One field write; true when the value changed. The log, when given, gets the field effect.
[[nodiscard]] Result<bool> set_sender(store::WriteTx& tx, std::int64_t participant, SField field,
                                      const nlohmann::json& value, kernel::EffectLog* log);
[[nodiscard]] Result<bool> set_domain(store::WriteTx& tx, std::string_view domain, DField field,
                                      const nlohmann::json& value, kernel::EffectLog* log);

using contract::enums::PolicyScope;
// The stored text of an image policy: "always", "primary_only", "never".
[[nodiscard]] std::string_view image_policy_text(contract::enums::ImagePolicy policy);

[[nodiscard]] Result<void> apply_vip(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                     const actions::ResolvedTarget& target, bool on,
                                     kernel::EffectLog& log);
[[nodiscard]] Result<void> apply_block(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                       const actions::ResolvedTarget& target, bool on,
                                       kernel::EffectLog& log);
[[nodiscard]] Result<void> apply_never_ai(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                          const actions::ResolvedTarget& target, bool on,
                                          PolicyScope scope, kernel::EffectLog& log);
[[nodiscard]] Result<void> apply_image_policy(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                              const actions::ResolvedTarget& target,
                                              PolicyScope scope,
                                              contract::enums::ImagePolicy policy,
                                              kernel::EffectLog& log);

// Undo: the field back to its logged value, unconditionally and unlogged.
[[nodiscard]] Result<void> revert_sender(store::WriteTx& tx, std::string_view key,
                                         std::string_view field,
                                         std::optional<std::string_view> before);
[[nodiscard]] Result<void> revert_domain(store::WriteTx& tx, std::string_view key,
                                         std::string_view field,
                                         std::optional<std::string_view> before);

// The vip, block, spamBlock, neverAi and imagePolicy effects (hooks::register_effects
// installs them with the rest, in its order).
void register_effect_hooks(kernel::EffectRegistry& registry);
// The sender_policy and domain_policy revert writers.
void register_reverts(kernel::EffectRegistry& registry);

}  // namespace policy

}  // namespace orvel::people
