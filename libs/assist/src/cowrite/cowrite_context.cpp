// Co-writing's context reads: the AI gate every read begins with, and the start, turn and
// edit reads of a draft's context, each inside the caller's one read transaction.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/cowrite.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/reply.h"
#include "orvel/assist/style.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/text.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::assist::cowrite {
namespace {

namespace docv1 = contract::docv1;

// A caller without an account list is unrestricted, while an empty list holds no account. With the
// list {3, 5}, account 4 is refused.
bool gate_caller_holds(const kernel::Caller& caller, std::int64_t account) {
  if (!caller.accounts) return true;
  return std::any_of(caller.accounts->begin(), caller.accounts->end(),
                     [&](const kernel::AccountId& a) { return a.value() == account; });
}

// The address is trimmed and lowercased before it is compared with value_norm, so case and
// surrounding blanks don't matter. An empty optional means that no participant has the address; an
// error means that the query itself failed.
Result<std::optional<std::int64_t>> participant_of(const store::Connection& conn,
                                                   std::string_view address) {
  return sqlx::one_int(conn,
                       "SELECT id FROM v_participant WHERE kind = 'email' AND value_norm = ?1",
                       contract::text::lower(base::trim_unicode_space(address)));
}

// Only the top-level nodes of the document are looked at; a signature nested inside another node
// would not count.
bool has_signature_node(const docv1::DocV1& doc) {
  return std::any_of(doc.content.begin(), doc.content.end(), [](const docv1::DocNode& node) {
    return std::holds_alternative<docv1::node::Signature>(node);
  });
}

// The newest message the owner did not send and that may reach a model.
std::optional<context::ThreadMessage> replied_to(
    const std::vector<context::ThreadMessage>& messages) {
  // Walking from the back finds the newest message only because the list is ordered oldest first.
  // For A from them, B from them but excluded, and C from the owner, the result is A.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->from_me && !it->excluded) return *it;
  }
  // Reached for an empty thread too, and for one where each message is the owner's own or
  // excluded.
  return std::nullopt;
}

// The owner's earlier mails to the correspondent, when history is on and one is known.
Result<std::vector<history::HistoryMail>> correspondent_history(
    const store::Connection& conn, const kernel::Caller& caller, const context::Account& account,
    std::optional<std::int64_t> thread, std::optional<std::int64_t> correspondent, bool* on) {
  // The switch is reported through `on` before the early return, because an empty list alone is
  // ambiguous: history may be off, the correspondent unknown, or no mail found. The callers need
  // that difference to decide on first contact.
  const auto wanted = history::settings(conn);
  *on = wanted.enabled;
  if (!wanted.enabled || !correspondent) return std::vector<history::HistoryMail>{};
  return history::select(conn, account, thread, correspondent, context::account_limit(caller),
                         wanted.count);
}

std::vector<std::string> addresses(const std::vector<contract::types::common::AddressRef>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.address);
  return out;
}

}  // namespace

// Runs the checks from the draft outwards and stops at the first that fails: the draft and the
// caller's hold on its account, the account's own AI switch, the "ai.enabled" setting, the reply
// feature, and last the people on the draft. Each read below calls it before loading anything
// else, so a closed gate means no mail is read for the context.
Result<context::DraftRow> gate(const store::Connection& conn, const kernel::Caller& caller,
                               const contract::ids::DraftId& draft, context::Account* account) {
  ORVEL_TRY(auto row, context::draft(conn, draft));
  // A missing draft and one in an account the caller doesn't hold give the same answer, so the
  // error doesn't reveal that the draft exists.
  if (!row || !gate_caller_holds(caller, row->account_id)) {
    return std::unexpected(error(ErrorCode::kNotFound, "draft not found"));
  }
  ORVEL_TRY(auto acc, context::account(conn, row->account_id));
  const auto disabled = [] {
    return error(ErrorCode::kPermissionDenied, contract::ai_features::account_ai_off());
  };
  if (!acc.ai_enabled) return std::unexpected(disabled());
  const auto master = store::ai_gate::effective(conn, "ai.enabled", acc.id);
  // Only an explicit false closes the gate here; a value that is not a boolean lets the read go on
  // to the next check.
  if (master.is_boolean() && !master.get<bool>()) return std::unexpected(disabled());
  if (!contract::ai_features::enabled(contract::ai_features::AiFeature::kReplyOnDemand,
                                      store::ai_gate::reader(conn, acc.id))) {
    return std::unexpected(
        error(ErrorCode::kPermissionDenied, contract::ai_features::off_in_settings()));
  }
  ORVEL_TRY(bool allowed, context::draft_ai_allowed(conn, *row));
  if (!allowed) {
    return std::unexpected(
        error(ErrorCode::kPermissionDenied, "a recipient or participant is excluded from AI"));
  }
  // The account is handed out only once all checks have passed, so on an error the caller's object
  // is left as it was. Callers that don't need it may pass null.
  if (account != nullptr) *account = std::move(acc);
  return std::move(*row);
}

Result<StartRead> start_read(const store::Connection& conn, const kernel::Caller& caller,
                             const contract::ids::DraftId& draft) {
  StartRead out;
  ORVEL_TRY(auto row, gate(conn, caller, draft, &out.account));
  out.thread = row.conversation_id;
  // The thread id is returned even when the thread turns out not to be readable; the messages then
  // stay empty and the read still succeeds.
  if (out.thread) {
    ORVEL_TRY(auto scope, scope_accounts(conn, out.account, caller.accounts));
    ORVEL_TRY(auto readable, readable_thread(conn, scope, *out.thread));
    if (readable) out.messages = std::move(readable->messages);
  }
  return out;
}

Result<TurnRead> turn_read(const store::Connection& conn, const kernel::Caller& caller,
                           const contract::ids::DraftId& draft, std::optional<std::int64_t> thread,
                           const Named& named, std::int64_t now, bool instruction_in_body) {
  TurnRead out;
  ORVEL_TRY(auto row, gate(conn, caller, draft, &out.account));
  ORVEL_TRY(out.accounts, scope_accounts(conn, out.account, caller.accounts));
  ORVEL_TRY(out.readable, still_readable(conn, out.accounts, named));
  std::optional<std::int64_t> recipient;
  // The first To address that belongs to a participant wins and the rest aren't looked up. If the
  // first of three is unknown and the second is participant 7, the recipient is 7.
  for (const auto& a : row.to) {
    auto found = participant_of(conn, a.address);
    if (found && *found) {
      recipient = **found;
      break;
    }
  }
  std::vector<std::int64_t> people;
  if (recipient) people.push_back(*recipient);
  ORVEL_TRY(auto style, style::resolve(conn, out.account.id, out.account.context_group_id, people));
  auto& tc = out.context;
  // Two fields are moved out one by one, not the whole object, because style.preferred_language is
  // still read further down.
  tc.style = std::move(style.texts);
  tc.never_use = std::move(style.never_phrases);
  std::optional<context::ThreadMessage> reply_to;
  bool owner_wrote = false;
  if (thread) {
    ORVEL_TRY(auto messages, context::thread_messages(conn, *thread));
    reply_to = replied_to(messages);
    // Excluded messages count here as well: that the owner has written in the thread matters even
    // where the text may not reach a model.
    owner_wrote = std::any_of(messages.begin(), messages.end(),
                              [](const context::ThreadMessage& m) { return m.from_me; });
  }
  // The sender of the message being answered goes before the draft's To line, which is used only
  // when there is no such message.
  const std::optional<std::int64_t> correspondent =
      reply_to ? reply_to->from_participant : recipient;
  bool history_on = true;
  ORVEL_TRY(tc.history,
            correspondent_history(conn, caller, out.account, thread, correspondent, &history_on));
  // An empty history proves a first contact only if history was on and there was someone to search
  // for. With participant 7 known, no earlier mail and a thread holding only their messages this
  // is true; with history switched off the same draft gives false.
  tc.first_contact = history_on && correspondent.has_value() && tc.history.empty() && !owner_wrote;
  // Has to follow the history read, since the earlier mails are one of the inputs for choosing the
  // language.
  tc.language = ai_draft::reply_language(style.preferred_language, reply_to ? &*reply_to : nullptr,
                                         tc.history);
  tc.signature_follows = has_signature_node(row.doc);
  ORVEL_TRY(tc.signature_text, draft_signature_text(conn, out.account.id, row.doc));
  ORVEL_TRY(tc.personal, context::personalization(conn, out.account.id));
  ORVEL_TRY(tc.owner_name, context::owner_name(conn, out.account.id));
  tc.kind = row.kind;
  tc.subject = row.subject;
  tc.to = addresses(row.to);
  tc.cc = addresses(row.cc);
  tc.text = doctext::body_text(row.doc);
  tc.now = now;
  tc.instruction_in_body = instruction_in_body;
  return out;
}

// An instruction has no switch of its own. The other actions are on unless the setting is an
// object with an explicit false under their key: {"format": false} stops formatting and leaves the
// grammar fix on.
bool selection_action_on(const store::Connection& conn, std::int64_t account,
                         CoWriteEditAction action) {
  if (action == CoWriteEditAction::kInstruct) return true;
  const auto value = store::ai_gate::effective(conn, "ai.selectionActions", account);
  const char* key = action == CoWriteEditAction::kFixGrammar ? "fixGrammar" : "format";
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

Result<EditContext> edit_read(const store::Connection& conn, const kernel::Caller& caller,
                              const contract::ids::DraftId& draft, CoWriteEditAction action) {
  context::Account account;
  ORVEL_TRY(auto row, gate(conn, caller, draft, &account));
  // Comes after the gate because the setting is looked up per account, and the account is known
  // only from there.
  if (!selection_action_on(conn, account.id, action)) {
    return std::unexpected(
        error(ErrorCode::kPermissionDenied, "this quick action is switched off in Settings"));
  }
  EditContext out;
  out.account = account.id;
  out.context_group = account.context_group_id;
  std::vector<context::ThreadMessage> messages;
  if (row.conversation_id) {
    ORVEL_TRY(auto scope, scope_accounts(conn, account, caller.accounts));
    ORVEL_TRY(auto readable, readable_thread(conn, scope, *row.conversation_id));
    if (readable) messages = std::move(readable->messages);
  }
  // Has to be taken before the messages are moved into the result at the end of the instruct
  // branch.
  out.reply_to = replied_to(messages);
  // No people are passed, so unlike in a turn the style is not resolved for a particular
  // recipient.
  ORVEL_TRY(auto style, style::resolve(conn, account.id, account.context_group_id, {}));
  out.style = std::move(style.texts);
  out.never_use = std::move(style.never_phrases);
  // Only an instruction gets the history, the first-contact flag and the whole thread. For the
  // other two actions out.thread stays empty, and edit_request then shows at most the message
  // being replied to.
  if (action == CoWriteEditAction::kInstruct) {
    std::optional<std::int64_t> correspondent;
    if (out.reply_to) {
      correspondent = out.reply_to->from_participant;
    } else if (!row.to.empty()) {
      // Only the first To address is tried here, where turn_read goes on to the next one, and a
      // failed lookup ends the read.
      ORVEL_TRY(correspondent, participant_of(conn, row.to.front().address));
    }
    bool history_on = true;
    ORVEL_TRY(out.history, correspondent_history(conn, caller, account, row.conversation_id,
                                                 correspondent, &history_on));
    const bool owner_wrote = std::any_of(messages.begin(), messages.end(),
                                         [](const context::ThreadMessage& m) { return m.from_me; });
    out.first_contact =
        history_on && correspondent.has_value() && out.history.empty() && !owner_wrote;
    // The move comes last because owner_wrote above still goes through the messages.
    out.thread = std::move(messages);
  }
  ORVEL_TRY(out.personal, context::personalization(conn, account.id));
  ORVEL_TRY(out.owner_name, context::owner_name(conn, account.id));
  ORVEL_TRY(out.signature_text, draft_signature_text(conn, account.id, row.doc));
  out.signature_follows = has_signature_node(row.doc);
  return out;
}

}  // namespace orvel::assist::cowrite
