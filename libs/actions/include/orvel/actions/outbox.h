// The outbox: one row per send, holding the frozen MIME of the draft until it has gone out.
// Rows wait through the undo-send window, are claimed and sent by the send worker, and end
// sent, failed, cancelled or unknown; an unknown send is checked against the provider and
// never sent again without the user. The state of a row changes only through transition.
// Every function runs in the caller's transaction; none commits.
//
//   ORVEL_TRY(auto row, outbox::get(tx.conn(), id));
//   ORVEL_TRY(auto to, outbox::transition(tx.conn(), *row, outbox::SendEvent::kCancel, {}));
//   ORVEL_TRY(bool cleanup, outbox::complete(services, tx, *row, outcome, notes));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/actions/result.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/kernel/provider.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::actions {
class Actions;
}

namespace orvel::actions::outbox {

using contract::error::ErrorCode;
using contract::ids::ActionId;
using contract::ids::DraftId;
using contract::ids::OutboxId;

// The states and failure classes of a send, as the outbox operations write them.
using SendState = contract::actions::OutboxState;
[[nodiscard]] std::string_view name(SendState state);

enum class SendEvent : std::uint8_t {
  kClaim,
  kAccepted,
  kRejected,
  kRetryLater,
  kOutcomeUnknown,
  kVerified,
  kCancel,
  kInterrupted,
  kExpired,
  kReviewSend,
  kResend,
  kCloseFailed
};

using SendFailure = contract::actions::OutboxFailure;
[[nodiscard]] std::string_view name(SendFailure failure);

// Times of the pipeline, in milliseconds.
inline constexpr std::int64_t kMaxMimeBytes = 26'214'400;
inline constexpr std::int64_t kPushFenceGraceMs = 20'000;
inline constexpr std::int64_t kPushFenceRecheckMs = 2'000;
inline constexpr std::int64_t kReauthWaitMs = 300'000;
inline constexpr std::int64_t kRetryDelayMs = 60'000;
inline constexpr std::int64_t kMinRateLimitMs = 30'000;
inline constexpr std::int64_t kCleanupDelayMs = 60'000;
inline constexpr std::int64_t kCleanupRetryStepMs = 600'000;
inline constexpr std::int64_t kCleanupRetries = 4;
inline constexpr std::int64_t kVerifyMarks[4] = {30'000, 120'000, 300'000, 1'800'000};

struct OutboxRow {
  OutboxId id;
  DraftId draft_id;
  std::int64_t draft_rev = 0;
  std::int64_t account_id = 0;
  std::string rfc_message_id;
  std::string send_id;
  std::optional<std::int64_t> mime_blob_id;
  std::string payload_hash;  // the stored bytes
  std::int64_t send_at = 0;
  SendState state = SendState::kUnknown;
  std::int64_t attempts = 0;
  std::int64_t verify_attempts = 0;
  std::optional<std::string> sent_remote_id;
  std::optional<std::string> error_code;
  std::optional<std::string> approval_id;
  std::optional<std::int64_t> track_days;
  ActionId action_id;
  std::int64_t created_at = 0;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

struct AddressRef {
  std::optional<std::string> name;
  std::string address;
  std::optional<std::int64_t> participant_id;
  friend bool operator==(const AddressRef&, const AddressRef&) = default;
};

// What the front end lists of a row.
struct OutboxItem {
  OutboxId outbox_id;
  DraftId draft_id;
  std::int64_t account_id = 0;
  SendState state = SendState::kHolding;
  std::int64_t send_at = 0;
  std::uint32_t attempts = 0;
  std::optional<std::string> subject;
  std::vector<AddressRef> to;
  std::optional<ErrorCode> last_error;
  std::int64_t created_at = 0;
  ActionId action_id;
  std::optional<SendFailure> failure;
  std::vector<contract::actions::OutboxResolution> resolutions;
  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

struct OutboxResolveOutput {
  OutboxItem item;
  DraftId draft_id;
  std::optional<contract::actions::ActionResult> action;
};

// The handles of the actions service that the outbox uses.
struct Services {
  std::shared_ptr<kernel::DueScheduler> timers;
  std::shared_ptr<kernel::DraftsApi> drafts;
  std::shared_ptr<kernel::ApprovalGate> approvals;
  std::shared_ptr<kernel::OutcomeHooks> outcome_hooks;
  // Applies and undoes the actions a send decision entails; the service outlives its jobs.
  Actions* actions = nullptr;
};
[[nodiscard]] Services clone_services(Actions& actions);

// ---- rows and states ----------------------------------------------------------------------

namespace send_state {
// The state of one of the eight stored names, exactly; none for any other text.
[[nodiscard]] std::optional<SendState> parse(std::string_view text);
}  // namespace send_state
// The state reached by the event, or none when the move is refused.
[[nodiscard]] std::optional<SendState> next_state(SendState from, SendEvent event);
// Applies the event to the row as read; CONFLICT "send is not in a state that allows this"
// writes nothing. A code of none keeps the stored one.
[[nodiscard]] Result<SendState> transition(const store::Connection& conn, const OutboxRow& row,
                                           SendEvent event, std::optional<std::string_view> code);
[[nodiscard]] SendFailure failure_of(std::string_view provider_text);
[[nodiscard]] std::string rejected_code(std::string_view provider_text);
[[nodiscard]] std::string error_code_str(ErrorCode code);
[[nodiscard]] std::optional<SendFailure> failure_from_code(const std::optional<std::string>& code);
[[nodiscard]] contract::Uuid uuid(std::string_view text);
[[nodiscard]] std::vector<contract::actions::OutboxResolution> allowed_resolutions(
    const std::optional<std::string>& code);

[[nodiscard]] Result<std::optional<OutboxRow>> get(const store::Connection& conn,
                                                   const OutboxId& id);
[[nodiscard]] Result<std::optional<OutboxRow>> by_action(const store::Connection& conn,
                                                         const ActionId& action);
[[nodiscard]] Result<OutboxItem> item(const store::Connection& conn, const OutboxRow& row);
[[nodiscard]] Result<std::vector<OutboxItem>> list(
    const store::Connection& conn, const std::function<bool(std::int64_t)>& account_passes);

// ---- operations ---------------------------------------------------------------------------

struct Created {
  std::int64_t send_at = 0;
  std::int64_t account_id = 0;
};
// The row of a send action, holding until the end of the undo-send window.
[[nodiscard]] Result<Created> create(const Services& s, store::WriteTx& tx,
                                     const kernel::Caller& caller, const DraftId& draft,
                                     std::uint32_t rev, const ActionId& action,
                                     const std::optional<contract::ids::ApprovalId>& approval,
                                     std::int64_t now, kernel::EffectLog& log);
// "compose.undoSendSeconds" clamped to 1..60 (10 when unreadable).
[[nodiscard]] std::int64_t undo_window_seconds(const store::Connection& conn);
[[nodiscard]] Result<void> close_failed_rows(store::WriteTx& tx, const DraftId& draft);
[[nodiscard]] Result<void> release_mime(store::WriteTx& tx, const OutboxId& id);
[[nodiscard]] Result<void> end_unsent(const Services& s, store::WriteTx& tx, const OutboxRow& row);
// False when the send has started (or ended) and cannot be cancelled.
[[nodiscard]] Result<bool> cancel_in_tx(const Services& s, store::WriteTx& tx,
                                        const OutboxRow& row);
[[nodiscard]] Result<OutboxRow> send_now(const Services& s, store::WriteTx& tx, const OutboxId& id);
[[nodiscard]] Result<OutboxRow> resend(const Services& s, store::WriteTx& tx, const OutboxId& id,
                                       bool confirm_duplicate_risk);
[[nodiscard]] Result<OutboxRow> review(const Services& s, store::WriteTx& tx, const OutboxId& id,
                                       contract::actions::OutboxReviewDecision decision);
// The draft's current local revision.
[[nodiscard]] Result<std::uint32_t> check_resolvable(const store::Connection& conn,
                                                     const OutboxRow& row,
                                                     contract::actions::OutboxResolution how);
[[nodiscard]] Result<OutboxResolveOutput> resolve_failed(const Services& s, store::WriteTx& tx,
                                                         const kernel::Caller& caller,
                                                         const OutboxId& id,
                                                         contract::actions::OutboxResolution how,
                                                         std::uint32_t base_rev);

// ---- outcomes, verification and recovery --------------------------------------------------

// True when the row was recorded sent and a clean-up of the provider's draft copy set.
[[nodiscard]] Result<bool> complete(const Services& s, store::WriteTx& tx, const OutboxRow& claimed,
                                    const kernel::provider::SendOutcome& outcome,
                                    std::vector<kernel::Notification>& notes);
[[nodiscard]] Result<bool> possibly_sent(const store::Connection& conn, const OutboxRow& row);
[[nodiscard]] Result<void> to_unknown(const Services& s, store::WriteTx& tx, const OutboxRow& row,
                                      std::string_view code, std::int64_t now);
// The follow-up of a send known to be sent; true when a draft clean-up was scheduled.
[[nodiscard]] Result<bool> mark_sent(const Services& s, store::WriteTx& tx, const OutboxRow& row,
                                     bool flag);
[[nodiscard]] Result<std::optional<std::string>> send_thread(const store::Connection& conn,
                                                             const OutboxRow& row);
[[nodiscard]] Result<void> revert_send_archive(const Services& s, store::WriteTx& tx,
                                               const ActionId& send_action);
[[nodiscard]] Result<void> settle_late_send_archive(const Services& s, store::WriteTx& tx,
                                                    std::string_view idempotency_key);
struct Recovered {
  std::int64_t made_unknown = 0;
  std::int64_t to_review = 0;
  friend bool operator==(const Recovered&, const Recovered&) = default;
};
[[nodiscard]] Result<Recovered> recover(const Services& s, store::WriteTx& tx, std::int64_t now);

}  // namespace orvel::actions::outbox
