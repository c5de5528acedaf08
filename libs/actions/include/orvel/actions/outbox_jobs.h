// The outbox's store jobs: each runs in exactly one transaction (a read on a reader
// connection, a write on the single writer), re-reads the row it decides on, and commits
// its rows and timers together or not at all. The provider call of a send runs between the
// claim and the completion, never inside a transaction.
//
//   ORVEL_TRY(auto claim, outbox::claim_for_send(db, services, hub, id));
//   if (auto* send = std::get_if<outbox::claim::Send>(&claim)) { ... provider ... }
//   ORVEL_TRY(auto done, outbox::complete_send_tx(db, services, send->row, outcome));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/outbox.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/db.h"

namespace orvel::actions::outbox {

namespace claim {
// Claimed: the row as re-read, its frozen MIME and the provider thread to send into.
struct Send {
  OutboxRow row;
  std::vector<std::uint8_t> mime;
  std::optional<std::string> thread_id;
};
// Not now; the next dispatch timer is set.
struct Later {};
// Nothing to send: gone, not waiting, not due, or this claim ended the send.
struct Skip {};
}  // namespace claim
using Claim = std::variant<claim::Send, claim::Later, claim::Skip>;

using Accounts = std::optional<std::vector<std::int64_t>>;

struct Completed {
  bool cleanup = false;
  std::vector<kernel::Notification> notes;
};

[[nodiscard]] Result<std::optional<OutboxRow>> load_row_for_due(const store::Db& db,
                                                                const OutboxId& id);
// The account and the clean-up JSON text while a clean-up is pending.
[[nodiscard]] Result<std::optional<std::pair<std::int64_t, std::string>>> load_cleanup_state(
    const store::Db& db, const OutboxId& id);
[[nodiscard]] Result<std::vector<OutboxItem>> list_outbox_page(
    const store::Db& db, const std::function<bool(std::int64_t)>& account_passes);
[[nodiscard]] Result<std::uint32_t> check_resolvable_read(const store::Db& db, const OutboxId& id,
                                                          const Accounts& accounts,
                                                          contract::actions::OutboxResolution how);

// The bodies of the steering jobs inside a transaction the caller holds: each finds the send
// (NOT_FOUND "outbox item not found" also for a send of another account), acts, and answers
// the send as it now stands.
[[nodiscard]] Result<OutboxItem> cancel_in(store::WriteTx& tx, const Services& s,
                                           const Accounts& accounts, const OutboxId& id);
[[nodiscard]] Result<OutboxItem> resend_in(store::WriteTx& tx, const Services& s,
                                           const Accounts& accounts, const OutboxId& id,
                                           bool confirm_duplicate_risk);
[[nodiscard]] Result<OutboxItem> send_now_in(store::WriteTx& tx, const Services& s,
                                             const Accounts& accounts, const OutboxId& id);
[[nodiscard]] Result<OutboxItem> review_in(store::WriteTx& tx, const Services& s,
                                           const Accounts& accounts, const OutboxId& id,
                                           contract::actions::OutboxReviewDecision decision);
[[nodiscard]] Result<std::uint32_t> check_resolvable_in(const store::Connection& conn,
                                                        const OutboxId& id,
                                                        const Accounts& accounts,
                                                        contract::actions::OutboxResolution how);

[[nodiscard]] Result<Claim> claim_for_send(const store::Db& db, const Services& s,
                                           kernel::ProviderHub& hub, const OutboxId& id);
[[nodiscard]] Result<OutboxItem> cancel_send_tx(const store::Db& db, const Services& s,
                                                const Accounts& accounts, const OutboxId& id);
[[nodiscard]] Result<OutboxItem> resend_tx(const store::Db& db, const Services& s,
                                           const Accounts& accounts, const OutboxId& id,
                                           bool confirm_duplicate_risk);
[[nodiscard]] Result<OutboxItem> send_now_tx(const store::Db& db, const Services& s,
                                             const Accounts& accounts, const OutboxId& id);
[[nodiscard]] Result<OutboxItem> review_tx(const store::Db& db, const Services& s,
                                           const Accounts& accounts, const OutboxId& id,
                                           contract::actions::OutboxReviewDecision decision);
[[nodiscard]] Result<OutboxResolveOutput> resolve_failed_tx(const store::Db& db, const Services& s,
                                                            const kernel::Caller& caller,
                                                            const OutboxId& id,
                                                            contract::actions::OutboxResolution how,
                                                            std::uint32_t base_rev);
[[nodiscard]] Result<Completed> complete_send_tx(const store::Db& db, const Services& s,
                                                 const OutboxRow& claimed,
                                                 const kernel::provider::SendOutcome& outcome);
// `found`: the provider's id of the sent message; none when not found or the search failed.
[[nodiscard]] Result<bool> verify_step_tx(const store::Db& db, const Services& s,
                                          const OutboxId& id,
                                          const std::optional<std::string>& found);
[[nodiscard]] Result<void> save_cleanup_state(const store::Db& db, kernel::DueScheduler& timers,
                                              const OutboxId& id, const nlohmann::json& state,
                                              std::int64_t attempts, bool retry);
[[nodiscard]] Result<void> requeue_after_retryable_tx(const store::Db& db,
                                                      kernel::DueScheduler& timers,
                                                      const OutboxId& id, ErrorCode code);

}  // namespace orvel::actions::outbox
