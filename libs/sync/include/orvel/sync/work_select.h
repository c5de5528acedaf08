// The read transactions of the sync steps: which stubs, bodies, attachments and
// authentication verdicts to fetch next, and the account, label, identity and status rows
// that steps and operations look up. None writes or records a change.
//
//   ORVEL_TRY(auto ids, access.read([&](SyncTx& tx) {
//     return phases::stub_ids(tx, account, settings.batch_size);
//   }));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/sync/provider_labels.h"
#include "orvel/sync/step_tx.h"

namespace orvel::sync::engine {
class SyncSettingsSource;
}  // namespace orvel::sync::engine

namespace orvel::sync::phases {

// Largest size of a message whose body is prefetched, and of an attachment downloaded ahead.
inline constexpr std::int64_t kPrefetchBodyMaxBytes = 1'048'576;
inline constexpr std::int64_t kPrefetchAttachmentMaxBytes = 26'214'400;
// How many messages per body state the authentication re-read looks at.
inline constexpr std::uint64_t kAuthRereadScan = 200'000;
// Identities are read again after this long.
inline constexpr Ts kIdentitiesRefreshMs = 21'600'000;

using AccountFilter = std::function<bool(AccountId)>;
// One attachment to download: the message and the part.
using AttachmentPart = std::pair<MessageId, std::string>;

// ---- selections -------------------------------------------------------------------------

// The newest stubs, whose metadata is fetched next.
[[nodiscard]] Result<std::vector<std::string>> stub_ids(SyncTx& tx, AccountId account,
                                                        std::uint64_t limit);
// The newest inbox stubs; none without an inbox label.
[[nodiscard]] Result<std::vector<std::string>> inbox_stub_ids(SyncTx& tx,
                                                              const MessageIngest& ingest,
                                                              AccountId account,
                                                              std::uint64_t limit);
// The listed Sent messages not stored yet, in listing order.
[[nodiscard]] Result<std::vector<std::string>> unseen_sent_ids(SyncTx& tx, AccountId account,
                                                               std::span<const MessageRef> listed);
// The newest message of each conversation whose body is worth fetching ahead: headers only,
// at most 1 MiB, not spam, received at or after `since`.
[[nodiscard]] Result<std::vector<std::string>> body_prefetch_candidates(SyncTx& tx,
                                                                        const MessageIngest& ingest,
                                                                        AccountId account,
                                                                        std::optional<Ts> since,
                                                                        std::uint64_t limit);
// Inbox messages without a body for the reader: received since `recent`, then unread ones
// since `unread_since`, at most `limit` in all.
[[nodiscard]] Result<std::vector<std::string>> inbox_reader_candidates(
    SyncTx& tx, const MessageIngest& ingest, AccountId account, Ts recent,
    std::optional<Ts> unread_since, std::uint64_t limit);
// The label of `role` among the account's `labels`, as the ingest's role_label finds it.
[[nodiscard]] std::optional<LabelId> role_label_of(std::span<const LabelRow> labels,
                                                   std::string_view role);
// Whether inbox_reader_candidates would take the row, which carries `carried`: headers only,
// in the inbox, and received since `recent` or unread and received since `unread_since`.
[[nodiscard]] bool reader_wants_row(const MessageRow& row, std::span<const LabelId> carried,
                                    LabelId inbox, std::optional<LabelId> unread, Ts recent,
                                    std::optional<Ts> unread_since);
// Of `remote_ids`, those inbox_reader_candidates would take now (its limit aside), in order.
[[nodiscard]] Result<std::vector<std::string>> inbox_reader_wanted(
    SyncTx& tx, const MessageIngest& ingest, AccountId account, Ts recent,
    std::optional<Ts> unread_since, std::span<const std::string> remote_ids);
// Messages whose stored authentication verdict was worked out by an older rule.
[[nodiscard]] Result<std::vector<std::string>> auth_reread_candidates(SyncTx& tx, AccountId account,
                                                                      const MessageFilter& filter);
// Messages whose labels must be read again.
[[nodiscard]] Result<std::vector<std::string>> stale_label_ids(SyncTx& tx, AccountId account,
                                                               std::uint64_t limit);
// Attachments of recent inbox mail to download ahead, by the account's auto-download setting
// (read for each message): every such part of up to four times `limit` messages.
[[nodiscard]] Result<std::vector<AttachmentPart>> attachment_candidates(
    SyncTx& tx, const MessageIngest& ingest, AccountId account, Ts since, std::uint64_t limit,
    const std::set<AttachmentPart>& leave_out, const engine::SyncSettingsSource& settings);
// Whether no reconcile started since the step read `generation`.
[[nodiscard]] Result<bool> generation_unchanged(SyncTx& tx, AccountId account,
                                                std::int64_t generation);
// Whether the send-as identities are older than six hours (or never read).
[[nodiscard]] Result<bool> identities_refresh_due(SyncTx& tx, AccountId account, Ts now);

// ---- lookups ------------------------------------------------------------------------------

[[nodiscard]] Result<std::vector<CalendarRow>> read_calendars(SyncTx& tx, AccountId account);
[[nodiscard]] Result<std::vector<MessageWindowEntry>> read_message_window(SyncTx& tx,
                                                                          AccountId account);
[[nodiscard]] Result<std::vector<AttachmentRow>> read_attachments(SyncTx& tx, MessageId message);
[[nodiscard]] Result<std::vector<LabelRow>> read_labels(SyncTx& tx, AccountId account);
[[nodiscard]] Result<TrimProtection> read_trim_protection(SyncTx& tx, AccountId account, Ts cutoff);
[[nodiscard]] Result<std::vector<labels::Label>> label_views(SyncTx& tx, AccountId account);
// The account's identities; each row carries its account id.
[[nodiscard]] Result<std::vector<IdentityRow>> identity_views(SyncTx& tx, AccountId account);
[[nodiscard]] Result<AccountRow> account_or_not_found(SyncTx& tx, AccountId account);
// Every account that is not being removed, by id.
[[nodiscard]] Result<std::vector<AccountId>> live_account_ids(SyncTx& tx);
// The admitted accounts by (ord, id); the operations turn each into their account object.
[[nodiscard]] Result<std::vector<AccountRow>> account_list(SyncTx& tx, const AccountFilter& admits);

// One account of the sync status.
struct AccountSyncState {
  AccountRow account;
  std::optional<CursorRow> cursor;
  std::uint32_t pending_intents = 0;
  std::uint32_t pending_fetches = 0;  // recorded for a later step, not done yet
  friend bool operator==(const AccountSyncState&, const AccountSyncState&) = default;
};

struct StatusSnapshot {
  std::vector<AccountSyncState> accounts;  // by id
  Rev rev;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

[[nodiscard]] Result<StatusSnapshot> status_snapshot(SyncTx& tx, const AccountFilter& admits);

}  // namespace orvel::sync::phases
