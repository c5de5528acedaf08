// One send attempt and the follow-ups of a send that went out.
#include "orvel/actions/send_worker.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/db.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/outbox_jobs.h"
#include "orvel/base/log.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/provider_hub.h"
#include "outbox/outbox_internal.h"

namespace orvel::actions::outbox {
namespace {

namespace kp = kernel::provider;

// The labels are picked by the position of the alternative in the variant, so their order must
// follow the declaration of SendOutcome. A new alternative needs a label here, or the index runs
// past the array.
std::string_view label_of(const kp::SendOutcome& outcome) {
  static constexpr std::string_view kLabels[] = {"accepted", "rejected", "rate_limited",
                                                 "ambiguous"};
  return kLabels[outcome.value.index()];
}

// Uses the same variant positions as label_of. Index 2, rate limited, gives no toast: the row is
// simply queued again.
std::optional<std::string> toast_of(const kp::SendOutcome& outcome) {
  switch (outcome.value.index()) {
    case 0:
      return "toast.sent";
    case 1:
      return "toast.sendFailed";
    case 3:
      return "toast.sendUnknown";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Claims the row in one transaction, calls the provider with none open, and records the answer in
// a second one. If the process ends in between, the row stays in the sending state, and recover
// turns it into an unknown send.
asio::awaitable<Result<void>> dispatch(kernel::Ctx ctx, OutboxId id) {
  ORVEL_CO_TRY(auto db, ctx.service<store::Db>());
  ORVEL_CO_TRY(auto actions, ctx.service<Actions>());
  ORVEL_CO_TRY(auto hub, ctx.service<kernel::ProviderHub>());
  const Services s = clone_services(*actions);
  ORVEL_CO_TRY(auto claimed, claim_for_send(*db, s, *hub, id));
  auto* send = std::get_if<claim::Send>(&claimed);
  // A claim that holds no send leaves nothing to do here and ends the job as a success.
  if (send == nullptr) co_return Result<void>{};
  // The row is already claimed at this point, so a mailbox that cannot be written to must hand it
  // back to the queue. Nothing has been given to the provider yet, so trying again cannot send
  // twice.
  auto mail = hub->writable_mail(send->row.account_id);
  if (!mail) {
    co_return requeue_after_retryable_tx(*db, *s.timers, id, mail.error().code);
  }
  std::string raw(send->mime.begin(), send->mime.end());
  // Frees the claimed bytes before the wait, so a large mail is not held twice during the upload.
  send->mime = {};
  const kp::SendOutcome outcome = co_await (*mail)->send(std::move(raw), send->thread_id);
  log::info(kLogTarget, "outbox send attempt", {{"outcome", std::string(label_of(outcome))}});
  std::optional<std::string> sent_id;
  if (const auto* accepted = std::get_if<kp::SendOutcome::Accepted>(&outcome.value)) {
    sent_id = accepted->id;
  }
  // The answer is recorded before anything is shown or fetched. If this fails, the function
  // returns here, without notification, ingest or toast.
  ORVEL_CO_TRY(auto completed, complete_send_tx(*db, s, send->row, outcome));
  notify::deliver(ctx, std::move(completed.notes));
  if (sent_id) co_await ingest_sent(ctx, send->row.account_id, *sent_id);
  if (auto toast = toast_of(outcome)) {
    ctx.bus().emit(kernel::ToastEvent{*toast, {}, send->row.action_id, false});
  }
  if (completed.cleanup) co_return co_await cleanup_remote_draft(ctx, id);
  co_return Result<void>{};
}

// Returns nothing on purpose: the send is already recorded, so a missing service or a failed fetch
// must not turn it into an error.
asio::awaitable<void> ingest_sent(kernel::Ctx ctx, std::int64_t account, std::string remote_id) {
  auto ingest = ctx.get<kernel::MailIngestApi>();
  if (!ingest) co_return;
  std::vector<std::string> ids;
  ids.push_back(std::move(remote_id));
  auto fetched = co_await ingest->ensure_messages(
      kernel::Caller::system(), contract::ids::AccountId(account), std::move(ids),
      kp::MessageFormat::kRaw, kp::Priority::kInteractive);
  // The service answers a failed fetch of the one id as its item, not as an error of the call.
  const bool stored = fetched && std::ranges::none_of(*fetched, [](const kernel::IngestItem& item) {
                        return std::holds_alternative<kernel::IngestFailure>(item);
                      });
  if (!stored) log::info(kLogTarget, "sent message not ingested yet; the next sync brings it");
}

// Removes the provider's copy of a draft that has been sent, but only if it is still the copy
// recorded at the time of the send. With no stored state there is nothing to do, so a repeated
// call ends as a success.
asio::awaitable<Result<void>> cleanup_remote_draft(kernel::Ctx ctx, OutboxId id) {
  ORVEL_CO_TRY(auto db, ctx.service<store::Db>());
  ORVEL_CO_TRY(auto actions, ctx.service<Actions>());
  ORVEL_CO_TRY(auto hub, ctx.service<kernel::ProviderHub>());
  auto timers = actions->deps().timers;
  ORVEL_CO_TRY(auto pending, load_cleanup_state(*db, id));
  if (!pending) co_return Result<void>{};
  const nlohmann::json state = db::parse_json(pending->second);
  std::int64_t attempts = 0;
  // Only a count this worker could have written is taken; any other reads as none made, like
  // a fraction, since the next step's distance is computed from it.
  if (state.is_object() && state.contains("attempts") && state["attempts"].is_number_integer()) {
    // A parsed non-negative number is held as unsigned and is compared as such. For example,
    // 9223372036854775808 would turn negative if read as signed; here it fails the limit and
    // attempts stays 0. A count of -1 is refused by the signed branch.
    const auto& n = state["attempts"];
    const bool ours = n.is_number_unsigned()
                          ? n.get<std::uint64_t>() <= static_cast<std::uint64_t>(kCleanupRetries)
                          : n.get<std::int64_t>() >= 0 && n.get<std::int64_t>() <= kCleanupRetries;
    if (ours) attempts = n.get<std::int64_t>();
  }
  // Every exit below goes through this: true asks for another try, false ends the cleanup. The
  // count is handed over as it was read, not raised here.
  auto verdict = [&](bool retry) {
    return save_cleanup_state(*db, *timers, id, state, attempts, retry);
  };
  // Without a draft id no later try could do better, so the cleanup ends.
  if (!state.is_object() || !state.contains("draft") || !state["draft"].is_string()) {
    co_return verdict(false);
  }
  const std::string draft = state["draft"].get<std::string>();
  std::optional<std::string> message;
  if (state.contains("message") && state["message"].is_string()) {
    message = state["message"].get<std::string>();
  }
  auto mail = hub->writable_mail(pending->first);
  // An account that cannot be written to now may be usable again later, so this counts as a retry.
  if (!mail) co_return verdict(true);
  if (!message) {
    log::info(kLogTarget, "remote draft mapping without message id; kept as conflict copy");
    co_return verdict(false);
  }
  auto remote = co_await (*mail)->draft_get(draft, kp::MessageFormat::kMinimal);
  if (!remote) {
    if (remote.error().is<kernel::PError::NotFound>()) {
      log::info(kLogTarget, "remote draft already gone");
      co_return verdict(false);
    }
    log::warn(kLogTarget, "remote draft cleanup check failed; will retry");
    co_return verdict(true);
  }
  // A draft that is edited gets a new message id at the provider. A different id therefore means
  // text that was not part of this send, and deleting the draft would lose it.
  if (remote->message_id != *message) {
    log::info(kLogTarget, "remote draft changed elsewhere; kept as conflict copy");
    co_return verdict(false);
  }
  auto deleted = co_await (*mail)->draft_delete(draft);
  // Not found after the check means the draft went away in the meantime, which is the wanted
  // result, so it ends the cleanup like a successful delete.
  if (!deleted && !deleted.error().is<kernel::PError::NotFound>()) {
    log::warn(kLogTarget, "remote draft cleanup failed; will retry");
    co_return verdict(true);
  }
  co_return verdict(false);
}

}  // namespace orvel::actions::outbox
