/*
 * Carries an email that an MCP client wants to send through the user's approval. A request freezes
 * the draft, opens an approval and puts a PendingSend into the service's broker; the decision
 * handler later finds that entry, checks the client's rights again and either applies the send or
 * unlocks the draft. A sweep ends requests that were rejected or ran out, and a rebuild at start
 * refills the broker from stored approvals. The broker is not part of the write transaction, so
 * the journal row keyed by the hash of the approval id is what marks a request as ended, and the
 * paths that end one look for that row first.
 */
#include "orvel/mcp/request_send.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/types/draft.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mcp/journal.h"
#include "orvel/mcp/scopes.h"
#include "orvel/mcp/service.h"
#include "orvel/store/connection.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::mcp::request_send {
namespace {

using sqlx = store::Sqlx<&db::sql>;
constexpr std::string_view kSendTarget = "orvel_mcp::request_send";
// The notification level the policy starts from for a request that waits on the user.
constexpr std::uint8_t kTimeSensitive = 2;

ApiError conflict(const char* message) { return fail(ErrorCode::kConflict, message); }

// The client that asked, as the approval listing names its requester: a stored caller the
// listing shows as a client's is restored as that client's.
std::optional<McpClientId> client_of(const kernel::ApprovalRow& row) {
  return kernel::approval::info(row).requester.mcp_client_id;
}

// Hands a draft back to editing; a draft that is gone needs nothing.
Result<void> release(store::WriteTx& tx, kernel::DraftsApi& drafts, const DraftId& draft) {
  auto unlocked = drafts.unlock(tx, draft);
  // Any other unlock error goes up, so end_request stops before it writes a decision row for a
  // draft that may still be locked.
  if (!unlocked && unlocked.error().code != ErrorCode::kNotFound) {
    return std::unexpected(std::move(unlocked.error()));
  }
  return {};
}

// Ends a request without sending: the draft is unlocked first, then the decision row is written in
// the same transaction, with no action id because no action ran. The broker is left alone here;
// decide marks the entry handled and sweep_pass forgets it.
Result<void> end_request(store::WriteTx& tx, McpService& service, kernel::DraftsApi& drafts,
                         const PendingSend& entry, Decision decision) {
  ORVEL_TRY_VOID(release(tx, drafts, entry.draft));
  ORVEL_TRY_VOID(journal_decision(tx.conn(), entry.client, entry.approval, entry.account, decision,
                                  std::nullopt, service.clock().now()));
  return {};
}

bool holds(const std::vector<Scope>& scopes, Scope scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Whether the client may still send this request: active, with send, the account and every
// recipient on its current allowlist.
Result<bool> still_allowed(const store::Connection& conn, const PendingSend& entry) {
  // A failed read stays an error, while a client that is not found gives false. A database fault
  // is thus not journaled as a refusal.
  ORVEL_TRY(auto client, clients::get(conn, entry.client));
  if (!client || client->revoked() || !holds(client->scopes, Scope::kSend)) return false;
  if (std::find(client->accounts.begin(), client->accounts.end(), entry.account) ==
      client->accounts.end()) {
    return false;
  }
  // One recipient off the list is enough to refuse the whole send; the request is not cut down to
  // the allowed addresses.
  return std::all_of(entry.recipients.begin(), entry.recipients.end(),
                     [&](const std::string& address) {
                       return scopes::allowlisted(client->send_allowlist, address);
                     });
}

// Turns the user's decision into one of three outcomes: sent, rejected or refused. A refusal
// returns success, because the unlock and the decision row it wrote are the result to keep; errors
// are for decisions that could not be carried out.
Result<void> decide(store::WriteTx& tx, const std::weak_ptr<McpService>& weak,
                    const std::shared_ptr<kernel::ActionsApi>& actions,
                    const std::shared_ptr<kernel::DraftsApi>& drafts,
                    const kernel::ApprovalDecided& decided) {
  // The handler holds only a weak reference, so a decision that comes after the service is gone
  // does nothing.
  auto service = weak.lock();
  if (!service) return {};
  const bool rejected = decided.decision == kernel::ApprovalDecision::kReject;
  std::optional<PendingSend> entry;
  for (auto& candidate : service->broker().all()) {
    if (candidate.approval == decided.approval_id) entry = std::move(candidate);
  }
  // Without an entry there is no draft or revision to send, so an approval fails. A rejection asks
  // for no send and can pass.
  if (!entry) {
    if (rejected) return {};
    return std::unexpected(conflict("this send request is no longer available"));
  }
  // Checked before the decision is looked at, so a rejection must also name the payload that was
  // frozen when the request was made.
  if (!tokens::same_digest(decided.payload_hash, entry->payload_digest)) {
    return std::unexpected(conflict("approval binds a different payload"));
  }
  if (!drafts) return std::unexpected(fail(ErrorCode::kInternal, "drafts not wired"));
  // A request another path has already ended keeps its one decision row: nothing is sent,
  // handed back or written for it again.
  ORVEL_TRY(bool journaled, decision_journaled(tx.conn(), entry->approval));
  if (journaled) {
    // Brings the broker in line with the stored row, which may have been written by a path that
    // did not touch this entry.
    service->broker().mark_handled(entry->approval);
    return {};
  }
  // The user's rejection is tested first, so it counts as rejected even if the client has lost its
  // rights meanwhile. The rights are read now because scopes, accounts and allowlist may have
  // changed since the request.
  Decision outcome = Decision::kSent;
  if (rejected) {
    outcome = Decision::kRejected;
  } else if (service->broker().is_withdrawn(entry->approval)) {
    outcome = Decision::kRefused;
  } else {
    ORVEL_TRY(bool allowed, still_allowed(tx.conn(), *entry));
    if (!allowed) outcome = Decision::kRefused;
  }
  if (outcome != Decision::kSent) {
    ORVEL_TRY_VOID(end_request(tx, *service, *drafts, *entry, outcome));
    service->broker().mark_handled(entry->approval);
    return {};
  }
  if (!actions) return std::unexpected(fail(ErrorCode::kInternal, "actions not wired"));
  // still_allowed gives back only a yes or no, so the client is read again to build the caller for
  // the action.
  ORVEL_TRY(auto client, clients::get(tx.conn(), entry->client));
  if (!client) return std::unexpected(fail(ErrorCode::kInternal, "client not found"));
  contract::actions::ActionRequest send;
  // The send names the revision stored with the request, not whichever one the draft has now.
  send.kind = contract::actions::kind::Send{entry->draft, entry->revision};
  send.target = contract::actions::target::Draft{entry->draft};
  // Built from the approval id alone, so a repeat for the same approval carries the same key, and
  // another approval for the same draft gets its own.
  send.idempotency_key = "mcp-send:" + entry->approval.to_string();
  send.account_ids = std::vector<AccountId>{entry->account};
  kernel::ApplyOptions options;
  options.approval = entry->approval;
  ORVEL_TRY(auto applied, actions->apply_with(tx, service->caller_for(*client), send, options));
  // Has to follow the apply step, which supplies the action id. Both use the same transaction, so
  // the send and its decision row belong together.
  ORVEL_TRY_VOID(journal_decision(tx.conn(), entry->client, entry->approval, entry->account,
                                  Decision::kSent, applied.action_id, service->clock().now()));
  // Comes last because a change to the broker does not roll back with the transaction: the steps
  // above that can fail must be over first.
  service->broker().mark_handled(entry->approval);
  return {};
}

}  // namespace

// Lists to, then cc, then bcc, so a check over the result covers hidden recipients too. Duplicates
// stay: an address in both to and cc appears, and counts, twice.
std::vector<std::string> recipients(const contract::types::compose::Draft& draft) {
  std::vector<std::string> out;
  out.reserve(draft.to.size() + draft.cc.size() + draft.bcc.size());
  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
    for (const auto& address : *list) out.push_back(address.address);
  }
  return out;
}

// Here recipients is a number, not the addresses. The approval id goes out as text, the account id
// as its plain value.
nlohmann::json requested_json(const ApprovalId& approval, AccountId account,
                              std::int64_t expires_at, std::size_t recipients) {
  return {{"accountId", account.value()}, {"approvalId", approval.to_string()},
          {"expiresAt", expires_at},      {"message", kMessage},
          {"recipients", recipients},     {"status", "approvalRequested"}};
}

// Takes the first three addresses in the given order and sorts only those. For d, b, a, c it keeps
// d, b, a and returns "To: a, b, d +1". The count is left out when there are three or fewer, and
// an empty list gives just "To: ".
std::string shown_recipients(const std::vector<std::string>& recipients) {
  const std::size_t shown = std::min<std::size_t>(recipients.size(), 3);
  std::vector<std::string> first(recipients.begin(),
                                 recipients.begin() + static_cast<std::ptrdiff_t>(shown));
  std::sort(first.begin(), first.end());
  std::string out = "To: ";
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i > 0) out += ", ";
    out += first[i];
  }
  if (recipients.size() > shown) out += " +" + std::to_string(recipients.size() - shown);
  return out;
}

// Returns nothing and only logs a failure, so a missing or failing notifier does not undo a
// request that is already waiting.
void notify(const kernel::Ctx& ctx, const ClientRecord& client, const ApprovalId& approval,
            AccountId account, const std::vector<std::string>& recipients) {
  auto notifier = ctx.get<kernel::Notifier>();
  if (!notifier) return;
  const std::string id = approval.to_string();
  kernel::Notification n;
  n.kind = contract::enums::NotificationKind::kApprovalRequested;
  n.account = account.value();
  n.title = client.name + " wants to send an email";
  n.body = shown_recipients(recipients);
  n.actions = {{"review", "notifications.actions.review"}};
  // Both the identifier and the link come from the approval id, so two waiting requests do not
  // share either one.
  n.identifier = "approval:" + id;
  n.link = "orvel://approval/" + id;
  n.interruption_level = kTimeSensitive;
  if (auto shown = notifier->notify(n); !shown) {
    log::warn(kSendTarget, "approval notification failed",
              {{"code", contract::error::wire_name(shown.error().code)}});
  }
}

// Compares the stored creator with the client's own mark: client 7 may send only a draft whose
// creator is "mcp:7". A missing draft gives kNotFound, a creator that differs gives
// kPermissionDenied.
Result<void> check_creator(const store::Connection& conn, const DraftId& draft,
                           McpClientId client) {
  ORVEL_TRY(auto st, sqlx::query(conn, "SELECT creator FROM v_draft AS draft WHERE id=?1",
                                 draft.to_string()));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::unexpected(fail(ErrorCode::kNotFound, "draft not found"));
  if (sqlx::opt_text(st, 0) != "mcp:" + std::to_string(client.value())) {
    return std::unexpected(
        fail(ErrorCode::kPermissionDenied, "only the client that created this draft can send it"));
  }
  return {};
}

// Tells whether a request has already ended. The lookup must use the same tool name and the same
// hash of the approval id that journal_decision writes; if one side changes alone, ended requests
// look open again.
Result<bool> decision_journaled(const store::Connection& conn, const ApprovalId& approval) {
  const Digest digest = tokens::hash(approval.to_string());
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT EXISTS(SELECT 1 FROM mcp_call WHERE tool=?1 AND "
                                 "args_digest=?2)",
                                 kDecisionTool));
  ORVEL_TRY_VOID_MAP(st.bind(2, std::span<const std::uint8_t>(digest)), db::sql);
  ORVEL_TRY(bool row, sqlx::step(st));
  // SELECT EXISTS yields a row holding 0 or 1 even without a match, so the column has to be read
  // as well as the step result.
  return row && st.column_int64(0) != 0;
}

Result<std::int64_t> journal_decision(const store::Connection& conn, McpClientId client,
                                      const ApprovalId& approval, AccountId account,
                                      Decision decision,
                                      std::optional<contract::ids::ActionId> action,
                                      std::int64_t now) {
  journal::McpCallRecord row;
  row.client = client;
  row.tool = kDecisionTool;
  row.account_ids = {account};
  row.digest = tokens::hash(approval.to_string());
  // Rejected and refused share one result code, so the row does not tell the user's no from a
  // client that lost its rights. The action id is stored only for a send, even if a caller passes
  // one with another decision.
  switch (decision) {
    case Decision::kSent:
      row.result_code = journal::kOk;
      row.action_id = action;
      break;
    case Decision::kRejected:
    case Decision::kRefused:
      row.result_code = journal::code_text(ErrorCode::kPermissionDenied);
      break;
    case Decision::kExpired:
      row.result_code = journal::code_text(ErrorCode::kApprovalRequired);
      break;
  }
  row.created_at = now;
  return journal::insert(conn, row);
}

// True only for an approval that is pending and has no decision row. The row is checked first
// because an approval can still read as pending after its request was ended. An approval that is
// not found counts as not waiting, while other errors go up.
Result<bool> still_waiting(store::WriteTx& tx, kernel::ApprovalGate& gate,
                           const PendingSend& entry) {
  ORVEL_TRY(bool journaled, decision_journaled(tx.conn(), entry.approval));
  if (journaled) return false;
  auto state = gate.check(tx, entry.approval, entry.payload_digest);
  if (!state) {
    if (state.error().code == ErrorCode::kNotFound) return false;
    return std::unexpected(std::move(state.error()));
  }
  return *state == kernel::ApprovalCheck::kPending;
}

// Reuses the client's own waiting request or opens a new one. The slot is filled only after a new
// entry has gone into the broker and stays untouched on reuse, so a caller can tell which entry
// this call added. The last field of Requested says the same: true for new, false for reused.
Result<Requested> request(store::WriteTx& tx, McpService& service, kernel::ApprovalGate& gate,
                          kernel::DraftsApi& drafts, const Ask& ask,
                          std::optional<ApprovalId>& slot) {
  auto& broker = service.broker();
  std::optional<PendingSend> reuse;
  // The loop runs through every entry even after a match, so another waiting request still causes
  // a conflict. With revision 4 waiting, the same client asking for revision 4 gets that request
  // back, while revision 5 or another client is turned down.
  for (const auto& entry : broker.entries_for(ask.draft)) {
    ORVEL_TRY(bool waiting, still_waiting(tx, gate, entry));
    if (!waiting) continue;
    if (entry.client != ask.client || entry.revision != ask.rev ||
        broker.is_withdrawn(entry.approval)) {
      return std::unexpected(
          conflict("a send request for this draft is already waiting for approval"));
    }
    reuse = entry;
  }
  if (reuse) {
    // The request is still waiting, so an earlier handled mark no longer fits; decide can set one
    // inside a transaction that then does not commit. The answer carries the original expiry, so
    // asking again does not extend it.
    broker.unmark_handled(reuse->approval);
    return Requested{reuse->approval, reuse->expires_at.value(), false};
  }
  // Must come before the lock, or a client could freeze a draft it did not create.
  ORVEL_TRY_VOID(check_creator(tx.conn(), ask.draft, ask.client));
  ORVEL_TRY(auto frozen, drafts.lock_for_send(tx, ask.draft, ask.rev));
  // Compares the frozen draft with what the client asked for, so the approval is not opened for
  // another account or revision.
  if (frozen.account_id != ask.account.value() || frozen.rev != ask.rev) {
    return std::unexpected(conflict("draft changed"));
  }
  // The hash comes from the frozen draft, so it ties the approval to exactly what was locked. Text
  // that does not decode to a digest stops the request before an approval exists.
  const auto digest = tokens::unhex32(frozen.payload_hash);
  if (!digest) return std::unexpected(fail(ErrorCode::kInternal, "bad payload hash"));
  kernel::ApprovalRequest asking;
  asking.caller = ask.caller;
  asking.kind = kernel::ApprovalKind::kMcpSend;
  asking.account_id = ask.account;
  std::vector<contract::types::common::AddressRef> to;
  // Every recipient has to go into the summary: after a restart pending_of rebuilds the list from
  // it, and still_allowed checks that list.
  for (const auto& address : ask.recipients) to.push_back({std::nullopt, address, std::nullopt});
  asking.summary = kernel::SendSummary{ask.draft, ask.rev, ask.account, std::move(to), ask.subject};
  asking.payload_hash = *digest;
  asking.expires_at = ask.expires_at;
  ORVEL_TRY(auto approval, gate.request(tx, asking));
  // Follows the gate because the entry needs the approval id. Without the entry, decide would
  // answer an approval with a conflict.
  broker.insert(PendingSend{.recipients = ask.recipients,
                            .approval = approval,
                            .client = ask.client,
                            .draft = ask.draft,
                            .account = ask.account,
                            .payload_digest = *digest,
                            .expires_at = Ts(ask.expires_at),
                            .revision = ask.rev});
  slot = approval;
  return Requested{approval, ask.expires_at, true};
}

// The service is captured weakly so that the handler does not keep it alive; the two APIs are held
// strongly. Either API may be null here, which surfaces as an error only when a decision needs it.
kernel::DecisionHandler on_decision(std::weak_ptr<McpService> service,
                                    std::shared_ptr<kernel::ActionsApi> actions,
                                    std::shared_ptr<kernel::DraftsApi> drafts) {
  return [service = std::move(service), actions = std::move(actions), drafts = std::move(drafts)](
             store::WriteTx& tx, const kernel::ApprovalDecided& decided) -> Result<void> {
    return decide(tx, service, actions, drafts, decided);
  };
}

// Brings one broker entry up to date with its approval and says whether to keep it. Nothing is
// removed here; the caller does that after the transaction.
Result<SweepAnswer> sweep(store::WriteTx& tx, McpService& service, kernel::ApprovalGate& gate,
                          kernel::DraftsApi& drafts, const PendingSend& entry) {
  ORVEL_TRY(auto state, gate.check(tx, entry.approval, entry.payload_digest));
  ORVEL_TRY(bool journaled, decision_journaled(tx.conn(), entry.approval));
  using kernel::ApprovalCheck;
  // An ended request whose approval still reads as pending stays in the broker, so that a late
  // decision finds the entry, sees the row and sends nothing.
  if (journaled)
    return state == ApprovalCheck::kPending ? SweepAnswer::kKeep : SweepAnswer::kForget;
  switch (state) {
    case ApprovalCheck::kRejected:
      ORVEL_TRY_VOID(end_request(tx, service, drafts, entry, Decision::kRejected));
      return SweepAnswer::kForget;
    case ApprovalCheck::kExpired:
    // A payload that no longer matches ends like an expiry: the draft is unlocked and the row says
    // that approval is still required.
    case ApprovalCheck::kMismatch:
      ORVEL_TRY_VOID(end_request(tx, service, drafts, entry, Decision::kExpired));
      return SweepAnswer::kForget;
    case ApprovalCheck::kConsumed:
      return SweepAnswer::kForget;
    case ApprovalCheck::kPending:
    // An approved request is not unlocked here, since its send may still be under way.
    case ApprovalCheck::kApproved:
      return SweepAnswer::kKeep;
  }
  return SweepAnswer::kKeep;
}

// Gives each entry its own write, so one that fails does not hold up or undo the others. The gate
// and the drafts API are captured as shared pointers and live as long as the write does.
asio::awaitable<void> sweep_pass(std::shared_ptr<McpService> service, kernel::Ctx ctx) {
  auto gate = ctx.get<kernel::ApprovalGate>();
  auto drafts = ctx.get<kernel::DraftsApi>();
  if (!gate || !drafts) {
    log::warn(kSendTarget, "mcp send sweep failed", {{"code", "INTERNAL"}});
    co_return;
  }
  for (const auto& entry : service->broker().all()) {
    auto sweeping = kernel::frame::write<SweepAnswer>(
        service->db(), [service, gate, drafts, entry](store::WriteTx& tx) {
          return sweep(tx, *service, *gate, *drafts, entry);
        });
    auto answer = co_await std::move(sweeping);
    if (answer && *answer == SweepAnswer::kKeep) continue;
    // An approval that is not found falls through to forget, as there is nothing left to wait for.
    // After other errors the entry stays for a later pass.
    if (!answer && answer.error().code != ErrorCode::kNotFound) {
      log::warn(kSendTarget, "mcp send sweep entry failed",
                {{"code", contract::error::wire_name(answer.error().code)}});
      continue;
    }
    service->broker().forget(entry.approval);
  }
}

namespace {

// What the listing at start leaves to do: the waiting requests for the broker and the latest
// lapsed request of each draft, to be ended one by one.
struct Restored {
  std::vector<PendingSend> waiting;
  std::vector<PendingSend> lapsed;
};

// Rebuilds from a stored approval the entry that request put into the broker. The two must fill
// the same fields, or restored requests would be judged differently from fresh ones.
PendingSend pending_of(const kernel::ApprovalRow& row, const kernel::SendSummary& summary,
                       McpClientId client) {
  PendingSend entry;
  for (const auto& to : summary.to) entry.recipients.push_back(to.address);
  entry.approval = row.id;
  entry.client = client;
  entry.draft = summary.draft_id;
  entry.account = summary.account_id;
  entry.payload_digest = row.payload_hash;
  entry.expires_at = Ts(row.expires_at);
  entry.revision = summary.rev;
  return entry;
}

Result<Restored> list_restored(store::WriteTx& tx, kernel::ApprovalHost& host, std::int64_t now) {
  ORVEL_TRY(auto stored, host.rows().approval_list(tx, false));
  std::vector<kernel::ApprovalRow> rows;
  for (auto& row : stored) {
    if (row.kind != kernel::ApprovalKind::kMcpSend) continue;
    // The state tests below read the refreshed row, so a request that ran out while the service
    // was down must pass through here before being sorted into waiting or lapsed.
    ORVEL_TRY(auto fresh, host.refresh_expiry(tx, std::move(row), now));
    // Rows with another kind of summary are dropped, which keeps the std::get calls below from
    // throwing.
    if (std::holds_alternative<kernel::SendSummary>(fresh.summary))
      rows.push_back(std::move(fresh));
  }
  // The latest request of each draft by creation time; on a tie the one listed later.
  std::map<DraftId, const kernel::ApprovalRow*> latest;
  // The map points into rows, so rows must not grow or be reordered from here on.
  for (const auto& row : rows) {
    const auto& draft = std::get<kernel::SendSummary>(row.summary).draft_id;
    auto [kept, added] = latest.emplace(draft, &row);
    if (!added && row.created_at >= kept->second->created_at) kept->second = &row;
  }
  Restored out;
  for (const auto& row : rows) {
    const auto client = client_of(row);
    if (client && row.state == kernel::ApprovalState::kPending) {
      out.waiting.push_back(pending_of(row, std::get<kernel::SendSummary>(row.summary), *client));
    }
  }
  // Only a draft's latest request may count as lapsed. If one expired at 100 and a newer one from
  // 200 is pending, the old one is left out, as ending it could unlock the draft under the newer
  // request.
  for (const auto& [draft, row] : latest) {
    const auto client = client_of(*row);
    if (client && row->state == kernel::ApprovalState::kExpired) {
      out.lapsed.push_back(pending_of(*row, std::get<kernel::SendSummary>(row->summary), *client));
    }
  }
  return out;
}

// What a lapsed request's draft is to it: still held (locked at the request's revision), no
// longer held (gone, edited, sent or locked anew), or unreadable for now.
enum class DraftHold : std::uint8_t { kHeld, kLet, kUnknown };

// Reads the draft as the system caller and compares state and revision. For a request at revision
// 4, a draft locked at 4 is held, while one locked at 5 or unlocked at 4 is let go. A missing
// dispatcher or a failed read gives kUnknown, so a fault is not taken for a draft that is gone.
asio::awaitable<DraftHold> hold_of(const McpService& service, const PendingSend& entry) {
  const kernel::Dispatcher* dispatcher = service.dispatcher();
  if (dispatcher == nullptr) co_return DraftHold::kUnknown;
  auto reading = dispatcher->call_typed<contract::types::compose::Draft>(
      "draft.get", kernel::Caller::system(), contract::types::compose::DraftIdInput{entry.draft});
  auto draft = co_await std::move(reading);
  if (!draft) {
    co_return draft.error().code == ErrorCode::kNotFound ? DraftHold::kLet : DraftHold::kUnknown;
  }
  co_return draft->state == contract::types::compose::DraftState::kLocked &&
          draft->rev == entry.revision
      ? DraftHold::kHeld
      : DraftHold::kLet;
}

}  // namespace

// Refills the broker with waiting requests, then ends the lapsed ones one by one. Each ending is a
// write of its own, so after a failure the next start skips those already journaled and goes on
// with the rest.
asio::awaitable<Result<void>> rebuild_pending(std::shared_ptr<McpService> service,
                                              kernel::Ctx ctx) {
  auto host = ctx.get<kernel::ApprovalHost>();
  if (!host) {
    log::warn(kSendTarget, "approval host missing: mcp send requests not restored");
    co_return Result<void>{};
  }
  const std::int64_t now = service->clock().now();
  auto listing = kernel::frame::write<Restored>(
      service->db(), [host, now](store::WriteTx& tx) { return list_restored(tx, *host, now); });
  auto restored = co_await std::move(listing);
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  for (auto& entry : restored->waiting) service->broker().insert(std::move(entry));
  for (const auto& entry : restored->lapsed) {
    auto checking = hold_of(*service, entry);
    const DraftHold hold = co_await std::move(checking);
    // A draft that cannot be read now is tried again at the next start.
    if (hold == DraftHold::kUnknown) continue;
    // Fetched only when a lapsed request needs ending, so a start without one does not fail for
    // lack of them.
    auto db = ctx.get<store::Db>();
    auto drafts = ctx.get<kernel::DraftsApi>();
    if (!db || !drafts) co_return std::unexpected(fail(ErrorCode::kInternal, "service not wired"));
    // The request ended either way and gets its row; only a draft it still holds is handed
    // back, so a later edit, send or lock of the draft is left alone.
    auto ending = kernel::frame::write<bool>(
        *db, [service, drafts, entry, hold](store::WriteTx& tx) -> Result<bool> {
          ORVEL_TRY(bool journaled, decision_journaled(tx.conn(), entry.approval));
          // Expired approvals can be listed again at later starts; this check keeps a request from
          // being ended twice.
          if (journaled) return false;
          if (hold == DraftHold::kHeld) {
            ORVEL_TRY_VOID(end_request(tx, *service, *drafts, entry, Decision::kExpired));
          } else {
            ORVEL_TRY_VOID(journal_decision(tx.conn(), entry.client, entry.approval, entry.account,
                                            Decision::kExpired, std::nullopt,
                                            service->clock().now()));
          }
          return true;
        });
    // A hand-back that fails ends the restore: the start then reports it and does not
    // listen, rather than starting as if every lapsed request had ended.
    if (auto ended = co_await std::move(ending); !ended) {
      co_return std::unexpected(std::move(ended.error()));
    }
  }
  co_return Result<void>{};
}

}  // namespace orvel::mcp::request_send
