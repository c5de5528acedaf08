/*
 * Ties drafts to the kernel's actions: hooks run for send, discard and signature edits, and a
 * revert handler restores a draft's state. The send and signature hooks only check and may refuse;
 * the discard hook changes the draft through Compose and logs its earlier state and time. That
 * logged text is what the revert handler later parses, so its writer and reader must agree on the
 * JSON shape. Draft changes run in the transaction that is passed in.
 */
#include "orvel/compose/effects.h"

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/base/expected.h"
#include "orvel/compose/service.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::compose::effects {
namespace {

namespace kind = contract::actions::kind;
using contract::actions::ActionKindTag;

// No account list means all accounts, but an empty list means none; the two must not be merged.
store::AccountFilter filter_of(const kernel::Caller& caller) {
  if (!caller.accounts) return store::AccountFilter::all();
  std::set<std::int64_t> ids;
  for (auto account : *caller.accounts) ids.insert(account.value());
  return store::AccountFilter::only(std::move(ids));
}

// "editing" and any unknown word both end in the last line, so a damaged state reverts to an
// editable draft instead of failing.
DraftState state_of(std::string_view text) {
  if (text == "sent") return DraftState::kSent;
  if (text == "locked") return DraftState::kLocked;
  if (text == "discarded") return DraftState::kDiscarded;
  if (text == "conflict_copy") return DraftState::kConflictCopy;
  if (text == "ai_proposed") return DraftState::kAiProposed;
  return DraftState::kEditing;
}

}  // namespace

// The revert handler is registered under kEntity, the same entity name discard_hook logs; if they
// differ, a logged discard no longer leads to revert_state.
void register_effects(kernel::EffectRegistry& registry) {
  registry.add_hook(ActionKindTag::kSend, std::string(kRegistrar), &send_hook);
  registry.add_hook(ActionKindTag::kDiscardDraft, std::string(kRegistrar), &discard_hook);
  registry.add_hook(ActionKindTag::kSignatureEdit, std::string(kRegistrar), &signature_hook);
  registry.register_revert(std::string(kEntity), std::string(kRegistrar), &revert_state);
}

// Does not lock the draft itself: the lock must already be in place, at the revision the action
// names.
ApiResult<void> send_hook(store::WriteTx& tx, const ::orvel::actions::EffectCtx&,
                          const ::orvel::actions::ResolvedTarget&, const kernel::ActionKind& action,
                          kernel::EffectLog&) {
  const auto* send = std::get_if<kind::Send>(&action);
  if (send == nullptr)
    return std::unexpected(ApiError(ErrorCode::kInternal, "send hook on another kind"));
  ORVEL_TRY(auto row, drafts::load(tx.conn(), send->draft_id));
  if (!row) return std::unexpected(ApiError(ErrorCode::kNotFound, "draft not found"));
  // A draft locked at revision 7 passes for a send of revision 7; revision 8, or a draft that is
  // not locked, is a conflict.
  if (row->state == DraftState::kLocked && row->locked_rev && *row->locked_rev == send->rev) {
    return {};
  }
  return std::unexpected(ApiError(ErrorCode::kConflict, "draft is not locked at this revision"));
}

ApiResult<void> discard_hook(store::WriteTx& tx, const ::orvel::actions::EffectCtx& ctx,
                             const ::orvel::actions::ResolvedTarget&,
                             const kernel::ActionKind& action, kernel::EffectLog& log) {
  const auto* discard = std::get_if<kind::DiscardDraft>(&action);
  if (discard == nullptr) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "discard hook on another kind"));
  }
  ORVEL_TRY(auto row, drafts::load(tx.conn(), discard->draft_id));
  // Read before the discard, after which the row may no longer hold the old time. For a missing
  // row it is 0, and the answer is left to Compose::discard.
  const std::int64_t before_time = row ? row->updated_at : 0;
  // The filter limits the discard to the caller's accounts. The second member of the result is the
  // state logged as the one before.
  ORVEL_TRY(auto done, Compose::discard(tx, discard->draft_id, filter_of(ctx.caller)));
  nlohmann::ordered_json before;
  before["state"] = std::string(state_text(done.second));
  before["updatedAt"] = before_time;
  // Both values are JSON text, so the new state carries its own quotes. The old one reads like
  // {"state":"editing","updatedAt":1000}.
  log.push(kernel::FieldEffect{std::string(kEntity), discard->draft_id.to_string(), "state",
                               before.dump(), "\"discarded\""});
  return {};
}

// Checks who asks and writes nothing. The origin must be the user, so an edit from another origin
// is refused.
ApiResult<void> signature_hook(store::WriteTx&, const ::orvel::actions::EffectCtx& ctx,
                               const ::orvel::actions::ResolvedTarget&,
                               const kernel::ActionKind& action, kernel::EffectLog&) {
  if (std::get_if<kind::SignatureEdit>(&action) == nullptr) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "signature hook on another kind"));
  }
  if (ctx.origin != Origin::kUser) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "signatures are changed by the user only"));
  }
  return {};
}

ApiResult<void> revert_state(store::WriteTx& tx, std::string_view entity_id, std::string_view field,
                             std::optional<std::string_view> before) {
  // "state" is the one field discard_hook logs; the time travels inside its value, not as a field
  // of its own.
  if (field != "state")
    return std::unexpected(ApiError(ErrorCode::kInternal, "unknown draft field"));
  return revert_state_store(tx, entity_id, before);
}

// Without an earlier value the draft goes back to editing with no time given. An entity id that is
// not a UUID is an internal error.
ApiResult<void> revert_state_store(store::WriteTx& tx, std::string_view entity_id,
                                   std::optional<std::string_view> before) {
  auto uuid = contract::Uuid::parse(entity_id);
  if (!uuid) return std::unexpected(ApiError(ErrorCode::kInternal, "bad uuid in database"));
  const ids::DraftId id(*uuid);
  std::string state = "editing";
  std::optional<std::int64_t> at;
  if (before) {
    // The shared reader: a damaged journal text (a byte-order mark, a NUL, too deep) is not
    // JSON and restores editing, not the state it still spells.
    const auto value = contract::parse_json(*before).value_or(nlohmann::json());
    // Accepts two shapes: a bare string gives the state alone, an object gives state and time.
    // {"state":"ai_proposed","updatedAt":1000} restores kAiProposed with time 1000; an object
    // without a state text keeps editing but still passes its time on.
    if (value.is_string()) {
      state = value.get<std::string>();
    } else if (value.is_object()) {
      if (auto s = value.find("state"); s != value.end() && s->is_string()) {
        state = s->get<std::string>();
      }
      if (auto t = value.find("updatedAt"); t != value.end()) at = contract::json_i64(*t);
    }
  }
  ORVEL_TRY(auto restored, Compose::restore_at(tx, id, state_of(state), at));
  (void)restored;
  return {};
}

}  // namespace orvel::compose::effects
