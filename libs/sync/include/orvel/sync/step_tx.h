// The store transactions of the account's sync steps: each is a function over one open
// SyncTx that the step hands to the engine's StoreAccess, which runs it once in one
// transaction and gives back its value. This header holds the ones that move the sync cursor
// between phases and the history page write; work_select.h holds the reads that pick the
// next work, listing_tx.h the listing, message and identity writes.
//
//   ORVEL_TRY(auto moved, access.write([&](SyncTx& tx) {
//     return phases::finish_profile(tx, account, profile.history_id, clock.now());
//   }));
//   ORVEL_TRY(auto pending, access.write([&](SyncTx& tx) {
//     return phases::apply_history_page(tx, ingest, account, page, now);
//   }));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/kernel/provider.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::phases {

using kernel::provider::HistoryPage;
using kernel::provider::MessageRef;

// A message row as ingest left it, and whether ingest created it as a stub just now.
struct StubbedMessage {
  MessageRow row;
  bool created = false;
};

// What the step transactions use of message ingest: the operations that create stubs, mark
// deletions and apply labels inside the caller's transaction. Each records its own changes
// and hook events and returns store errors unchanged.
class MessageIngest {
 public:
  virtual ~MessageIngest() = default;
  // The stored row, created as a stub when missing (no thread: a conversation of its own).
  [[nodiscard]] virtual Result<StubbedMessage> ensure_stub(
      SyncTx& tx, AccountId account, std::string_view remote_id,
      std::optional<std::string_view> thread_id) const = 0;
  // ensure_stub, then the listing's provider label seeded on a message never observed.
  [[nodiscard]] virtual Result<StubbedMessage> list_observation(
      SyncTx& tx, AccountId account, std::string_view remote_id,
      std::optional<std::string_view> thread_id, std::optional<std::string_view> label) const = 0;
  // Marks the row deleted at the provider; a deleted row only raises its history id.
  [[nodiscard]] virtual Result<void> tombstone(SyncTx& tx, MessageRow& row,
                                               std::optional<std::uint64_t> deleted_history_id,
                                               Ts at) const = 0;
  // The full label set; false when refused as older than the stored labels.
  [[nodiscard]] virtual Result<bool> observe_labels(
      SyncTx& tx, MessageRow& row, std::span<const LabelId> labels,
      std::optional<std::uint64_t> history_id) const = 0;
  // One history record's added and removed labels; false when refused.
  [[nodiscard]] virtual Result<bool> apply_label_delta(SyncTx& tx, MessageRow& row,
                                                       std::span<const LabelId> added,
                                                       std::span<const LabelId> removed,
                                                       std::uint64_t history_id,
                                                       bool touched) const = 0;
  // The account's label of a role ("inbox", "unread", "spam"), if it has one.
  [[nodiscard]] virtual Result<std::optional<LabelId>> role_label(SyncTx& tx, AccountId account,
                                                                  std::string_view role) const = 0;
};

// The cursor a transaction starts from when the account has none.
[[nodiscard]] CursorRow fresh_cursor(AccountId account);
// The account's cursor; NotFound when it has none (the account went meanwhile).
[[nodiscard]] Result<CursorRow> cursor_or_not_found(SyncTx& tx, AccountId account);

// Profile read: both history ids from the profile, the ids phase from its first listing.
[[nodiscard]] Result<bool> finish_profile(SyncTx& tx, AccountId account,
                                          std::string_view history_id, Ts now);
// Metadata done (or a cursor left in the retired sent_scan phase): on to bodies.
[[nodiscard]] Result<bool> enter_bodies_phase(SyncTx& tx, AccountId account);
// A periodic repair: reconcile from the start, neither started nor expired.
[[nodiscard]] Result<bool> restart_reconcile(SyncTx& tx, AccountId account);
// The start of a reconcile; raises the generation once per reconcile. True when the history
// cannot be followed (expired, or no history id).
[[nodiscard]] Result<bool> enter_reconcile(SyncTx& tx, AccountId account);
// The provider no longer has the stored history id.
[[nodiscard]] Result<bool> expire_history(SyncTx& tx, AccountId account);
// Stops or resumes the Sent scan; the first stop of an unfinished scan starts the gate.
[[nodiscard]] Result<bool> set_sent_scan_stopped(SyncTx& tx, AccountId account, bool stopped,
                                                 Ts now);

// Provider message id to the history record that added it, for the stubs to fetch.
using PendingFetches = std::map<std::string, std::uint64_t>;

// One page of the provider's history, record by record, with the cursor's move.
[[nodiscard]] Result<PendingFetches> apply_history_page(SyncTx& tx, const MessageIngest& ingest,
                                                        AccountId account, const HistoryPage& page,
                                                        Ts now);

}  // namespace orvel::sync::phases
