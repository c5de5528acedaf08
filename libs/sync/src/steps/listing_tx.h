// The write transactions of the sync steps that take in a provider listing or a fetch, or
// change stored messages and identities directly: listed pages with the cursor's move,
// Sent pages, starred stubs, reconcile chunks, stale marks, local deletions, failed bodies,
// attachment bytes and send-as identities. Messages are created and changed only through
// message ingest, which records its own changes and hook events.
//
//   ORVEL_TRY(bool to_metadata, access.write([&](SyncTx& tx) {
//     return phases::apply_ids_page(tx, ingest, account, page.messages, "INBOX",
//                                   page.next_page_token);
//   }));
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/step_tx.h"

namespace orvel::sync::phases {

using kernel::provider::RemoteIdentity;
using kernel::provider::RemoteMessage;

// The ids phase lists these four in turn (inbox, sent, drafts, everything).
inline constexpr std::uint32_t kIdsRoles = 4;
// The reconcile step cuts its listing, stale marks and deletions into chunks of this size.
inline constexpr std::size_t kReconcileChunk = 500;

// One message of the reconcile listing, with the provider labels it was listed under.
struct ListedEntry {
  std::string id;
  std::optional<std::string> thread_id;
  std::vector<std::string> label_ids;
  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

struct StarredStubs {
  std::uint64_t created = 0;
  std::vector<std::string> thread_ids;  // of the created stubs, first seen first
  friend bool operator==(const StarredStubs&, const StarredStubs&) = default;
};

struct ListingCounts {
  std::uint64_t newly_stale = 0;  // live messages whose labels must be read again
  std::uint64_t stubs = 0;        // listed messages that are stubs (new or still unfetched)
  std::uint64_t skipped = 0;      // unknown messages that were not to be stubbed
  friend bool operator==(const ListingCounts&, const ListingCounts&) = default;
};

struct IdsPageWrite {
  bool to_metadata = false;   // the page ended the last listing
  std::uint64_t created = 0;  // listed messages that were new: each message counts once
  friend bool operator==(const IdsPageWrite&, const IdsPageWrite&) = default;
};

// One page of the ids phase's current listing.
[[nodiscard]] Result<IdsPageWrite> apply_ids_page(SyncTx& tx, const MessageIngest& ingest,
                                                  AccountId account,
                                                  std::span<const MessageRef> listed,
                                                  std::optional<std::string_view> label,
                                                  std::optional<std::string_view> next_page_token);
// One page of the spam listing; gives whether the listing is done.
[[nodiscard]] Result<bool> apply_spam_page(SyncTx& tx, const MessageIngest& ingest,
                                           AccountId account, std::span<const MessageRef> listed,
                                           std::string_view spam_label,
                                           std::optional<std::string_view> next_page_token);
// Stubs for starred messages not stored yet; the threads of those it created are recorded
// as starred threads to complete.
[[nodiscard]] Result<StarredStubs> stub_starred(SyncTx& tx, const MessageIngest& ingest,
                                                AccountId account,
                                                std::span<const MessageRef> listed);
// Stubs for the messages of one thread not stored yet, which completes the thread; gives
// how many were created.
[[nodiscard]] Result<std::uint64_t> stub_thread_messages(SyncTx& tx, const MessageIngest& ingest,
                                                         AccountId account,
                                                         std::string_view thread_id,
                                                         std::span<const std::string> remote_ids);
// One chunk of the reconcile listing. With `labels_known` the listed labels are the
// message's whole label set at `history_id`.
[[nodiscard]] Result<ListingCounts> apply_listing_chunk(
    SyncTx& tx, const MessageIngest& ingest, AccountId account, std::span<const ListedEntry> listed,
    bool labels_known, const std::set<std::string>& no_stub, std::uint64_t history_id);
// Marks live messages for a label re-read; gives how many were newly marked.
[[nodiscard]] Result<std::uint64_t> mark_labels_stale(SyncTx& tx,
                                                      std::span<const MessageId> messages);
// The labels of these messages were read again.
[[nodiscard]] Result<bool> clear_stale_labels(SyncTx& tx, AccountId account,
                                              std::span<const std::string> remote_ids);
[[nodiscard]] Result<std::uint64_t> delete_local_messages(SyncTx& tx,
                                                          std::span<const MessageId> messages);
// Bodies that keep failing are given up on.
[[nodiscard]] Result<bool> mark_bodies_failed(SyncTx& tx, std::span<const MessageId> messages);
// Stores downloaded attachment bytes unless the message went or a reconcile started since
// `generation` was read.
[[nodiscard]] Result<bool> store_attachment_blob(SyncTx& tx, AccountId account, MessageId message,
                                                 std::string_view part_id, ByteView bytes,
                                                 std::int64_t generation);
// The provider's send-as identities replace the stored ones.
[[nodiscard]] Result<bool> refresh_identities(SyncTx& tx, AccountId account,
                                              std::span<const RemoteIdentity> remote, Ts now);
// One recipient of a fetched sent message, counted at the message's date.
struct SentRecipient {
  std::string email;
  std::optional<std::string> name;
  Ts at = 0;
};
// The fetched messages of a Sent page, parsed before the write so the transaction only
// stores rows: their recipients (To, Cc, Bcc, in order) and the oldest known internal time.
struct SentPage {
  std::vector<SentRecipient> recipients;
  std::optional<Ts> oldest;
};
[[nodiscard]] SentPage prepare_sent_page(std::span<const RemoteMessage> fetched);
// One page of the Sent scan: recipients counted, the scan's position moved. Gives the new
// "scanned" count.
[[nodiscard]] Result<std::uint64_t> apply_sent_page(
    SyncTx& tx, AccountId account, const SentPage& prepared, std::span<const MessageRef> listed,
    std::uint64_t item_count, std::optional<std::string_view> next_page_token);

}  // namespace orvel::sync::phases
