// Selection: an action's target turned into the rows it touches, inside the transaction
// that applies it. Ids stay within the caller's accounts and the account scope of the list
// the action came from; a conversation fans out to its copies in other mailboxes when the
// fan-out choice asks for it; "select all in view" runs the list's own predicate over
// conv_index, bounded to kMaxConversations. Nothing here writes.
//
//   ORVEL_TRY(auto resolved, selection::resolve(tx.conn(), caller, request.target, fan_out,
//                                               request.account_ids, tx.now(), zone));
//   if (is_selection && plan == CorePlan::kMailLabels)
//     ORVEL_TRY_VOID(selection::drop_read_only(tx.conn(), resolved));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "orvel/actions/result.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/core/time.h"
#include "orvel/kernel/caller.h"
#include "orvel/store/connection.h"

namespace orvel::actions {

// An action's target resolved to store rows; the record the kernel hands to effect
// functions under this name.
struct ResolvedTarget {
  // Conversation targets: the accepted conversations' accounts; senders and contacts: the
  // active accounts the caller may touch; a draft: its account. Ascending.
  std::vector<contract::ids::AccountId> accounts;
  std::vector<contract::ids::ThreadId> threads;            // ascending
  std::vector<contract::ids::MessageId> messages;          // live messages only
  std::vector<contract::ids::ParticipantId> participants;  // as requested
  std::vector<contract::ids::ContactId> contacts;          // as requested
  std::optional<contract::ids::ActionId> action_id;        // set by the apply pipeline
  std::optional<contract::ids::DraftId> draft;
  // Rows were left out because their account lies outside the caller's accounts (or, after
  // drop_read_only, cannot write): the action's result reports it as partial.
  bool outside = false;
  friend bool operator==(const ResolvedTarget&, const ResolvedTarget&) = default;
};

namespace selection {

using AccountList = std::optional<std::vector<contract::ids::AccountId>>;

// Conversations one action may name before fan-out.
inline constexpr std::size_t kMaxConversations = 5000;

// The rows of `target`. `account_ids` is the request's account scope (none: no filter of
// its own); `now` and `zone` reach the predicates of a select-all. Refusals:
// NOT_FOUND "draft not found" / "conversation not found", VALIDATION_FAILED "selection too
// large: narrow the selection" and the select-all refusals, PERMISSION_DENIED "draft outside
// the caller's accounts"; a store failure is INTERNAL "database error".
[[nodiscard]] Result<ResolvedTarget> resolve(const store::Connection& conn,
                                             const kernel::Caller& caller,
                                             const contract::actions::Target& target,
                                             contract::actions::FanOut fan_out,
                                             const AccountList& account_ids, std::int64_t now,
                                             const core::time::TimeZone& zone);

// "Select all in view": the conversations of the selection's list, within the caller's
// accounts (none: all), newest last message first. VALIDATION_FAILED "fix the search before
// acting on all results", "select-all is not available for this list" or "selection too
// large: narrow the selection".
[[nodiscard]] Result<std::vector<contract::ids::ThreadId>> resolve_selection_at(
    const store::Connection& conn, const contract::actions::ViewSelection& selection,
    const AccountList& caller_accounts, std::int64_t now, const core::time::TimeZone& zone);

// Leaves out of a resolved select-all the conversations (and their messages and accounts)
// of mailboxes that cannot write, marking the target as partial. READ_ONLY_ACCOUNT "every
// conversation of the selection is in a read-only mailbox" when that leaves none.
[[nodiscard]] Result<void> drop_read_only(const store::Connection& conn, ResolvedTarget& target);

struct LatestMessage {
  contract::ids::MessageId id;
  std::optional<contract::ids::ParticipantId> from;  // its sender, when recorded
  friend bool operator==(const LatestMessage&, const LatestMessage&) = default;
};

// The newest live message of a conversation (by sent time, then id); with `inbound_only`
// the newest one not sent by the user.
[[nodiscard]] Result<std::optional<LatestMessage>> latest_message(
    const store::Connection& conn, contract::ids::ThreadId conversation, bool inbound_only);
// The newest live message the user sent in a conversation.
[[nodiscard]] Result<std::optional<contract::ids::MessageId>> latest_outgoing(
    const store::Connection& conn, contract::ids::ThreadId conversation);

}  // namespace selection

}  // namespace orvel::actions
