/*
 * Takes an approval from request to single use. request inserts a pending row, a user decision
 * turns it approved or rejected, check reports the state for a given digest, and consume spends an
 * approved row. All of them work inside the caller's write transaction, and expiry is applied when
 * check or consume loads a row, through refresh_expiry. The digest must match the stored one
 * before an approval counts for a payload. Decision handlers are kept by kind behind a shared
 * mutex.
 */
#include "orvel/kernel/approvals.h"

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/kernel/op_frame.h"
#include "refusal.h"
#include "text_rules.h"

namespace orvel::kernel {

namespace {

using text_rules::char_count;
using text_rules::is_blank;

ApiError invalid(std::string message) {
  return detail::refusal(ErrorCode::kValidationFailed, std::move(message));
}

ApiError approval_not_found() {
  return detail::refusal(ErrorCode::kNotFound, "approval not found");
}

ApiError approval_required(const ApprovalId& id) {
  return ApiError(ErrorCode::kApprovalRequired, "user approval required", false,
                  contract::error::ErrorDetails{contract::error::details::Approval{id}});
}

// A caller without an account list may use any account. One with a list must name an account on
// it, so a missing account fails, as does every account when the list is empty.
bool names_allowed_account(const Caller& caller, const std::optional<AccountId>& account) {
  if (!caller.accounts) return true;
  return account && std::find(caller.accounts->begin(), caller.accounts->end(), *account) !=
                        caller.accounts->end();
}

// The summary limits of one variant, each failing with its own message.
struct SummaryCheck {
  // Only a reference: the digest must outlive the check, which holds because the check is a
  // temporary used within one std::visit call.
  const Digest& digest;

  std::optional<ApiError> operator()(const SendSummary& s) const {
    if (char_count(s.subject) > 1000) return invalid("approval subject too long");
    return std::nullopt;
  }
  std::optional<ApiError> operator()(const ResearchQueriesSummary& s) const {
    if (!approval::research_queries_valid(s.queries))
      return invalid("research queries: 1-5 non-empty queries of at most 200 chars");
    // The digest is recomputed from the queries shown to the user, so a request cannot display one
    // set of queries and bind another.
    if (digest != approval::research_queries_hash(s.queries))
      return invalid("approval hash does not bind the research queries");
    return std::nullopt;
  }
  std::optional<ApiError> operator()(const WorkflowStepSummary& s) const {
    if (char_count(s.description_key) > 200) return invalid("approval description key too long");
    return std::nullopt;
  }
  std::optional<ApiError> operator()(const WorkflowStepPreviewSummary& s) const {
    if (char_count(s.description_key) > 200) return invalid("approval description key too long");
    // The preview needs visible text as well as a bounded length: 1000 characters pass, 1001 fail,
    // and a preview of blanks alone fails too.
    if (is_blank(s.preview) || char_count(s.preview) > 1000)
      return invalid("approval preview must be 1-1000 characters");
    if (digest != approval::sha256(s.preview))
      return invalid("approval hash does not bind the preview");
    return std::nullopt;
  }
  std::optional<ApiError> operator()(const ExternalWriteSummary& s) const {
    if (char_count(s.server_name) > 200 || char_count(s.tool) > 200 ||
        char_count(s.args_preview) > 1000)
      return invalid("approval summary text too long");
    return std::nullopt;
  }
};

}  // namespace

ApprovalHost::ApprovalHost(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
                           std::shared_ptr<const Clock> clock, EventBus bus)
    : rows_(std::move(rows)), db_(std::move(db)), clock_(std::move(clock)), bus_(std::move(bus)) {}

std::expected<void, ApiError> ApprovalHost::check_summary(const ApprovalRequest& ask) const {
  // std::visit picks the overload for the summary's variant, so a new variant does not compile
  // until it has a check of its own.
  if (auto refused = std::visit(SummaryCheck{ask.payload_hash}, ask.summary))
    return std::unexpected(std::move(*refused));
  return {};
}

std::expected<ApprovalId, ApiError> ApprovalHost::request(store::WriteTx& tx,
                                                          const ApprovalRequest& ask) {
  const TimeMs now = clock_->now();
  // An expiry equal to now is refused too, because refresh_expiry would already treat such a row
  // as expired.
  if (ask.expires_at <= now)
    return std::unexpected(invalid("approval expiry must be in the future"));
  ORVEL_TRY_VOID(check_summary(ask));
  if (ask.account_id && !names_allowed_account(ask.caller, ask.account_id))
    return std::unexpected(frame::account_not_found());
  ApprovalRow row{.id = ApprovalId::generate(),
                  .kind = ask.kind,
                  .caller = ask.caller.encode(),
                  .account_id = ask.account_id,
                  .payload_hash = ask.payload_hash,
                  .summary = ask.summary,
                  .state = ApprovalState::kPending,
                  .expires_at = ask.expires_at,
                  .decided_at = std::nullopt,
                  .created_at = now};
  // Copied before the row is moved into the insert; the event and the return value still need it.
  const ApprovalId id = row.id;
  ORVEL_TRY_VOID(rows_->approval_insert(tx, std::move(row)));
  bus_.emit(ApprovalEvent{id, ask.kind});
  return id;
}

// Stores the expired state the first time a pending or approved row is seen at or after its
// expiry. With an expiry of 1000, the row is live at 999 and expired at 1000. Rejected, consumed
// and already expired rows come back unchanged and unwritten.
std::expected<ApprovalRow, ApiError> ApprovalHost::refresh_expiry(store::WriteTx& tx,
                                                                  ApprovalRow row, TimeMs now) {
  const bool live = row.state == ApprovalState::kPending || row.state == ApprovalState::kApproved;
  if (!live || now < row.expires_at) return row;
  // Expiry counts as the decision for a pending row. An approved row keeps the time at which the
  // user decided.
  if (row.state == ApprovalState::kPending) row.decided_at = now;
  row.state = ApprovalState::kExpired;
  ORVEL_TRY_VOID(rows_->approval_put(tx, row));
  return row;
}

std::expected<ApprovalCheck, ApiError> ApprovalHost::check(store::WriteTx& tx, const ApprovalId& id,
                                                           const Digest& digest) {
  ORVEL_TRY(auto found, rows_->approval_get(tx, id));
  if (!found) return std::unexpected(approval_not_found());
  // A wrong digest is answered before the refresh, so it neither reveals the state nor writes the
  // row.
  if (found->payload_hash != digest) return ApprovalCheck::kMismatch;
  ORVEL_TRY(auto row, refresh_expiry(tx, std::move(*found), clock_->now()));
  switch (row.state) {
    case ApprovalState::kPending:
      return ApprovalCheck::kPending;
    case ApprovalState::kApproved:
      return ApprovalCheck::kApproved;
    case ApprovalState::kRejected:
      return ApprovalCheck::kRejected;
    case ApprovalState::kExpired:
      return ApprovalCheck::kExpired;
    case ApprovalState::kConsumed:
      break;
  }
  return ApprovalCheck::kConsumed;
}

std::expected<void, ApiError> ApprovalHost::consume(store::WriteTx& tx, const Caller& caller,
                                                    const ApprovalId& id, const Digest& digest) {
  const TimeMs now = clock_->now();
  ORVEL_TRY(auto found, rows_->approval_get(tx, id));
  // An account outside the caller's list and, below, another caller's approval both give the
  // answer for an unknown id, so neither reveals that the approval exists.
  if (!found || !names_allowed_account(caller, found->account_id))
    return std::unexpected(approval_not_found());
  // Outside clients and workflows consume only their own approvals.
  const bool own_only = caller.kind == CallerKind::kMcp || caller.kind == CallerKind::kWorkflow;
  // Ownership is compared on the encoded text, so "mcp:7" cannot spend an approval requested by
  // "mcp:8".
  if (own_only && found->caller != caller.encode()) return std::unexpected(approval_not_found());
  if (found->payload_hash != digest)
    return std::unexpected(
        detail::refusal(ErrorCode::kConflict, "approval binds a different payload"));
  ORVEL_TRY(auto row, refresh_expiry(tx, std::move(*found), now));
  // Pending, rejected, expired and already consumed rows all end here, which is what makes an
  // approval usable once.
  if (row.state != ApprovalState::kApproved) return std::unexpected(approval_required(id));
  row.state = ApprovalState::kConsumed;
  ORVEL_TRY_VOID(rows_->approval_put(tx, std::move(row)));
  // Set only after the row was put without error. The flag sits behind a pointer that copies of
  // the caller share, so it can be set through a const reference and must not be null.
  caller.approval_consumed->store(true);
  return {};
}

void ApprovalHost::on_decided(ApprovalKind kind, DecisionHandler handler) {
  std::unique_lock lock(handlers_mutex_);
  handlers_[kind].push_back(std::move(handler));
}

// Returns a copy, so the lock is released before any handler runs and a handler may itself
// register another.
std::vector<DecisionHandler> ApprovalHost::handlers_for(ApprovalKind kind) const {
  std::shared_lock lock(handlers_mutex_);
  auto found = handlers_.find(kind);
  return found == handlers_.end() ? std::vector<DecisionHandler>{} : found->second;
}

// Two results in one: the outer error means the request itself failed, the inner one that a
// pending approval now exists and the user must decide. A flat result would make the two look
// alike. The user interface passes at once and creates no row.
std::expected<std::expected<void, ApiError>, ApiError> ApprovalHost::require(
    store::WriteTx& tx, const ApprovalRequest& ask) {
  if (ask.caller.kind == CallerKind::kUi) return std::expected<void, ApiError>();
  ORVEL_TRY(auto id, request(tx, ask));
  return std::expected<void, ApiError>(std::unexpect, approval_required(id));
}

}  // namespace orvel::kernel
