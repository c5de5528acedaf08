// The authorisation rules, in the order they are tried. Outbound kinds and the MCP scope of
// each kind come from the contract's per-kind facts; the AI ceiling is this library's own.
#include "orvel/actions/authorize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "orvel/actions/db.h"
#include "orvel/base/expected.h"

namespace orvel::actions::authz {

namespace {

using contract::enums::Scope;
using contract::error::ErrorCode;
using kernel::CallerKind;
using Tag = ActionKindTag;

// An allow list, so a kind that is missing here is refused for AI origin. A newly added kind stays
// closed to the AI until someone lists it.
constexpr std::array kAiPermitted = {
    Tag::kArchive,          Tag::kMoveToInbox, Tag::kUntrash,         Tag::kSpam,
    Tag::kNotSpam,          Tag::kMarkRead,    Tag::kMarkUnread,      Tag::kStar,
    Tag::kUnstar,           Tag::kPin,         Tag::kUnpin,           Tag::kAside,
    Tag::kUnaside,          Tag::kSnooze,      Tag::kUnsnooze,        Tag::kTrack,
    Tag::kUntrack,          Tag::kLabel,       Tag::kRecategorize,    Tag::kAcceptSuggestion,
    Tag::kRejectSuggestion, Tag::kOtpConsume,  Tag::kKnowledgeUpsert, Tag::kNotarize,
    Tag::kSavedSearchEdit,  Tag::kFlowEdit,    Tag::kSignatureEdit,   Tag::kAccountDisconnect,
    Tag::kTodoEdit,
};

std::unexpected<ApiError> refuse(ErrorCode code, const char* message) {
  return std::unexpected(ApiError(code, message));
}

std::unexpected<ApiError> lacks_scope() {
  return refuse(ErrorCode::kInsufficientScope, "caller lacks the required scope");
}

}  // namespace

bool ai_permitted(ActionKindTag kind) {
  return std::find(kAiPermitted.begin(), kAiPermitted.end(), kind) != kAiPermitted.end();
}

// The first rule that refuses decides the error: the AI ceiling, then the caller's scope, then the
// user-only rules. An AI-origin kUnsubscribe, for instance, already stops at the ceiling and never
// reaches its own message below.
std::expected<void, ApiError> check(const kernel::Caller& caller, Origin origin, ActionKindTag kind,
                                    bool payload_approved) {
  const auto& facts = contract::actions::meta(kind);

  if (origin == Origin::kAi && !ai_permitted(kind)) {
    return refuse(ErrorCode::kPermissionDenied, "AI may only suggest this action");
  }

  switch (caller.kind) {
    case CallerKind::kUi:
    case CallerKind::kSystem:
      break;
    case CallerKind::kMcp:
      // An unset scope closes the kind to MCP altogether; it does not mean that no scope is
      // needed.
      if (!facts.mcp_scope) {
        return refuse(ErrorCode::kPermissionDenied, "action not available to MCP clients");
      }
      if (!caller.holds(*facts.mcp_scope)) return lacks_scope();
      break;
    case CallerKind::kWorkflow:
      // Workflows need one of just two scopes, picked by whether the kind is outbound.
      if (!caller.holds(facts.outbound ? Scope::kSend : Scope::kOrganize)) return lacks_scope();
      break;
  }

  // Only a UI caller with user origin skips this block. A UI caller passing on an AI-origin
  // action, and the system caller that needed no scope above, must still meet these rules.
  if (caller.kind != CallerKind::kUi || origin != Origin::kUser) {
    if (facts.outbound && !payload_approved) {
      return refuse(ErrorCode::kApprovalRequired,
                    "outbound action needs a payload-bound user approval");
    }
    if (kind == Tag::kUnsubscribe) {
      return refuse(ErrorCode::kPermissionDenied, "unsubscribe requires the user");
    }
    if (kind == Tag::kDeleteForever) {
      return refuse(ErrorCode::kPermissionDenied, "deleting for good requires the user");
    }
  }
  return {};
}

std::expected<void, ApiError> check_sender_wide(const store::Connection& conn,
                                                const kernel::Caller& caller, ActionKindTag kind) {
  // An unset account list means the caller is not limited to certain mailboxes, so there is
  // nothing to compare.
  if (!contract::actions::meta(kind).sender_scoped || !caller.accounts) return {};
  const auto& allowed = *caller.accounts;
  ORVEL_TRY_MAP(
      auto st,
      conn.prepare_cached("SELECT id FROM v_account WHERE status <> 'removing' ORDER BY id"),
      db::sql);
  // Each account that is not being removed must be in the caller's list. With accounts 1, 2 and 3,
  // where 3 is 'removing', a caller holding {1, 2} passes and one holding {1} is refused at 2.
  while (true) {
    ORVEL_TRY_MAP(bool row, st.step(), db::sql);
    if (!row) break;
    const contract::ids::AccountId account{st.column_int64(0)};
    if (std::find(allowed.begin(), allowed.end(), account) == allowed.end()) {
      return refuse(ErrorCode::kPermissionDenied,
                    "sender-wide action needs access to all mailboxes");
    }
  }
  return {};
}

}  // namespace orvel::actions::authz
