// "approval.list" and "approval.decide": the user's review of approvals. Each runs its row
// work in one write transaction, because listing may store expired states and deciding
// stores the decision together with whatever the decision handlers write.
#include <algorithm>

#include <asio.hpp>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/write_tx.h"
#include "refusal.h"

namespace orvel::kernel {

namespace {

using Accounts = std::optional<std::vector<AccountId>>;

// An unset list means no limit, while an empty list hides everything. For a limited caller, an
// approval without an account is hidden as well.
bool account_visible(const Accounts& accounts, const std::optional<AccountId>& account) {
  if (!accounts) return true;
  return account && std::find(accounts->begin(), accounts->end(), *account) != accounts->end();
}

std::expected<std::vector<ApprovalInfo>, ApiError> list_body(ApprovalHost& host, store::WriteTx& tx,
                                                             const ApprovalListInput& input,
                                                             const Accounts& accounts, TimeMs now) {
  // A request that leaves the status out lists pending approvals only.
  const bool pending_only =
      input.status.value_or(ApprovalListStatus::kPending) == ApprovalListStatus::kPending;
  ORVEL_TRY(auto rows, host.rows().approval_list(tx, false));
  std::vector<ApprovalInfo> items;
  for (auto& stored : rows) {
    // Both filters run before the expiry refresh, so rows the caller will not see are not written
    // on its behalf.
    if (!account_visible(accounts, stored.account_id)) continue;
    if (input.kinds &&
        std::find(input.kinds->begin(), input.kinds->end(), stored.kind) == input.kinds->end())
      continue;
    // The refresh comes before the status test because a row may still be stored as pending after
    // its time has passed. Such a row turns expired here and drops out of a pending listing, but
    // appears under "all".
    ORVEL_TRY(auto row, host.refresh_expiry(tx, std::move(stored), now));
    if (pending_only && row.state != ApprovalState::kPending) continue;
    items.push_back(approval::info(row));
  }
  return items;
}

std::expected<ApprovalInfo, ApiError> decide_body(ApprovalHost& host, store::WriteTx& tx,
                                                  const ApprovalDecideInput& input,
                                                  const Accounts& accounts, TimeMs now) {
  // A hidden approval gets the same answer as a missing one, so the caller does not learn that the
  // id exists.
  ORVEL_TRY(auto found, host.rows().approval_get(tx, input.approval_id));
  if (!found || !account_visible(accounts, found->account_id))
    return std::unexpected(detail::refusal(ErrorCode::kNotFound, "approval not found"));
  ORVEL_TRY(auto row, host.refresh_expiry(tx, std::move(*found), now));
  // Deciding too late is a normal result, not an error: the caller gets the record with its
  // expired status, the decision is ignored and no handler runs.
  if (row.state == ApprovalState::kExpired) return approval::info(row);
  if (row.state != ApprovalState::kPending)
    return std::unexpected(detail::refusal(ErrorCode::kConflict, "approval already decided"));
  const bool approve = input.decision == ApprovalDecision::kApprove;
  std::optional<std::vector<std::string>> edited;
  if (input.edit) {
    if (!approve) {
      return std::unexpected(
          detail::refusal(ErrorCode::kValidationFailed, "an edit is only valid with approve"));
    }
    // Must run before the row is stored and before the handlers' record is built, since it
    // replaces row.payload_hash and both need the new value.
    ORVEL_TRY_VOID(approval::apply_edit(row, *input.edit));
    edited = std::get<ResearchQueriesEdit>(*input.edit).queries;
  }
  row.state = approve ? ApprovalState::kApproved : ApprovalState::kRejected;
  // Approval may extend the expiry but not shorten it. If the minimum were 500, a row expiring at
  // 1000 and approved at 900 would move to 1400, while one expiring at 2000 would keep 2000.
  // sat_add keeps the sum from overflowing.
  if (approve)
    row.expires_at = std::max(row.expires_at, base::sat_add(now, ApprovalHost::kApprovedAtLeastMs));
  row.decided_at = now;
  ORVEL_TRY_VOID(host.rows().approval_put(tx, row));
  const ApprovalDecided decided{row.id, row.kind, input.decision, row.payload_hash,
                                std::move(edited)};
  // Handlers run in the same transaction, after the decided row is put. The first one to fail ends
  // the loop, and its error becomes the result of the decision.
  for (const auto& handler : host.handlers_for(row.kind)) ORVEL_TRY_VOID(handler(tx, decided));
  return approval::info(row);
}

asio::awaitable<ApiResult<ApprovalListOutput>> approval_list(frame::Call<ApprovalHost> call,
                                                             ApprovalListInput input) {
  auto host = std::move(call.service);
  // The clock is read once, before the transaction, so every row in the listing is judged against
  // the same moment.
  const TimeMs now = host->clock().now();
  auto listing = kstore::write<std::vector<ApprovalInfo>>(
      *host->db(),
      [host, input = std::move(input), accounts = std::move(call.caller.accounts),
       now](store::WriteTx& tx) { return list_body(*host, tx, input, accounts, now); });
  auto items = co_await std::move(listing);
  ORVEL_CO_TRY_VOID(items);
  co_return ApprovalListOutput{std::move(*items)};
}

asio::awaitable<ApiResult<ApprovalInfo>> approval_decide(frame::Call<ApprovalHost> call,
                                                         ApprovalDecideInput input) {
  auto host = std::move(call.service);
  const Caller& caller = call.caller;
  // A second check beside the operation record's caller limits: only the user decides, from the
  // main window.
  if (caller.kind != CallerKind::kUi || caller.window != "main") {
    co_return std::unexpected(detail::refusal(
        ErrorCode::kPermissionDenied, "approvals are decided by the user in the main window"));
  }
  const TimeMs now = host->clock().now();
  auto deciding = kstore::write<ApprovalInfo>(
      *host->db(),
      [host, input = std::move(input), accounts = caller.accounts, now](store::WriteTx& tx) {
        return decide_body(*host, tx, input, accounts, now);
      });
  auto decided = co_await std::move(deciding);
  co_return decided;
}

}  // namespace

void register_approval_ops(Registry& registry) {
  // The console shows these texts; they are stored with one leading blank.
  frame::add(registry,
             catalogue::catalogued_spec("approval.list", " Pending (or all) approvals for Review."),
             &approval_list);
  frame::add(registry,
             catalogue::catalogued_spec(
                 "approval.decide",
                 " Approve or reject (user only; never from a notification). `on_decided` "
                 "handlers enqueue the continuation."),
             &approval_decide);
}

}  // namespace orvel::kernel
