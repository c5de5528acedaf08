// account.remove: a dry run that counts the account's unfinished provider work, then the
// confirmed run that erases the account and journals the disconnection.
#include <nlohmann/json.hpp>

#include <utility>

#include "lifecycle/lifecycle_ops.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/store_queries.h"

namespace orvel::runtime::lifecycle {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiError;
using kernel::ApiResult;

constexpr std::string_view kRemoveLog = "orvel_runtime::ops";

// Both runs answer with the same counts; only the started flag tells a dry run from a real
// removal.
rt::AccountRemoveOutput removal_output(const erase::ErasePreview& counts, bool started) {
  return {.pending_intents = counts.pending_intents,
          .outbox_items = counts.outbox_items,
          .started = started};
}

// The journal entry of a finished removal; its failure does not undo the removal.
asio::awaitable<void> journal_disconnect(const kernel::frame::CallBase& call, const store::Db& db,
                                         std::string address) {
  // Without an actions service there is nothing to write to, so the removal ends without a journal
  // entry and without a warning.
  auto actions = call.ctx.get<kernel::ActionsApi>();
  if (!actions) co_return;
  contract::actions::ActionRequest request;
  request.kind = contract::actions::kind::AccountDisconnect{std::move(address)};
  request.target = contract::actions::target::None{};
  const kernel::Caller caller = call.caller;
  // The lambda captures the service pointer, caller and request by value, so it does not depend on
  // this function's locals.
  auto applying = kernel::frame::write<contract::actions::ActionResult>(
      db, [actions, caller, request](store::WriteTx& tx) {
        return actions->apply(tx, caller, request);
      });
  auto applied = co_await std::move(applying);
  if (!applied) {
    log::warn(kRemoveLog, "disconnect not journaled",
              {{"code", contract::error::camel_name(applied.error().code)}});
  }
}

}  // namespace

asio::awaitable<ApiResult<rt::AccountRemoveOutput>> account_remove(kernel::frame::CallBase call,
                                                                   RemovalNeeds needs,
                                                                   rt::AccountRemoveInput in) {
  // A restricted caller learns nothing of mailboxes outside its list.
  if (!kernel::frame::may_touch(call.caller, in.account_id)) {
    co_return std::unexpected(kernel::frame::account_not_found());
  }
  const std::shared_ptr<EraseCoordinator> erase = needs.erase;
  // Checked ahead of the confirm test, so even a dry run fails when no coordinator is wired.
  if (!erase) co_return std::unexpected(kernel::Ctx::not_wired());
  const std::int64_t account = in.account_id.value();

  // Prepared once for both paths but awaited in only one of them: at once for a dry run, or after
  // the address read for a confirmed run.
  auto counting = kernel::frame::read<erase::ErasePreview>(
      needs.db,
      [account](const store::Connection& conn) { return erase::preview_counts(conn, account); });
  if (!in.confirm) {
    ORVEL_CO_TRY(auto counts, co_await std::move(counting));
    co_return removal_output(counts, false);
  }

  log::info(kRemoveLog, "account removal started", {{"account", account}});
  // The address has to be fetched before the erase, because the journal entry is written
  // afterwards, when the account's row may no longer be there to ask.
  auto reading = kernel::frame::read<std::optional<std::string>>(
      needs.db, [account](const store::Connection& conn) {
        return queries::address_for_removal(conn, account);
      });
  ORVEL_CO_TRY(auto address, co_await std::move(reading));
  // The counts are those of the moment before anything is deleted.
  ORVEL_CO_TRY(auto counts, co_await std::move(counting));
  // An error from begin ends the call here, so no disconnect is journaled for an erase that did
  // not start. Failed reads above likewise return before anything is erased.
  auto erasing = erase->begin(account);
  ORVEL_CO_TRY_VOID(co_await std::move(erasing));
  // With no address the entry is skipped, yet the caller still gets started = true.
  if (address) {
    auto journaling = journal_disconnect(call, needs.db, std::move(*address));
    co_await std::move(journaling);
  }
  // These are the counts taken before the erase, so a removal that dropped 2 pending intents
  // reports 2, not 0.
  co_return removal_output(counts, true);
}

}  // namespace orvel::runtime::lifecycle
