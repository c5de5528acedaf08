/*
 * Turns fetched listings and bulk changes into rows of the caller's transaction. Listing functions
 * pass provider ids to message ingest, which finds or creates the row, and the paged ones then
 * move the account's cursor in that same transaction, so a page's messages and its position are
 * stored together. Reconcile chunks compare listed labels with stored ones and either take them
 * over or mark the message stale. The remaining functions flip flags or body states, delete rows,
 * or store attachment bytes. A failed call returns at once through ORVEL_TRY, so the caller must
 * not commit after an error.
 */
#include <algorithm>

#include "listing_tx.h"
#include "orvel/base/expected.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::phases {
namespace {

// The view borrows the caller's string, so that string has to outlive the ingest call it is passed
// to; the callers here pass fields of the listed entries. An absent value stays absent rather than
// becoming an empty string.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Gives how many of the listed messages were new.
Result<std::uint64_t> observe_listing(SyncTx& tx, const MessageIngest& ingest, AccountId account,
                                      std::span<const MessageRef> listed,
                                      std::optional<std::string_view> label) {
  std::uint64_t created = 0;
  for (const MessageRef& entry : listed) {
    ORVEL_TRY(const auto stub,
              ingest.list_observation(tx, account, entry.id, view_of(entry.thread_id), label));
    if (stub.created) ++created;
  }
  return created;
}

// A live listed message: its labels are taken as listed unless it carries one the listing
// did not show, which only a fresh read can settle.
Result<void> check_listed_labels(SyncTx& tx, const MessageIngest& ingest, MessageRow& row,
                                 const ListedEntry& entry, std::uint64_t history_id,
                                 ListingCounts& counts) {
  // Stored labels are local ids, so the provider's label ids are resolved to local ones before the
  // two sets can be compared.
  ORVEL_TRY(const auto listed, labels::resolve_labels(tx, row.account_id, entry.label_ids));
  ORVEL_TRY(const auto stored, tx.message_labels(row.id));
  // Stored {1, 2} against listed {1, 2, 3} is covered, and the listed set is taken over. Stored
  // {1, 4} against listed {1, 2} is not, because 4 is missing. A message without stored labels is
  // covered by whatever was listed.
  const bool covered = std::all_of(stored.begin(), stored.end(), [&](LabelId id) {
    return std::find(listed.begin(), listed.end(), id) != listed.end();
  });
  if (covered) {
    ORVEL_TRY_VOID(ingest.observe_labels(tx, row, listed, history_id));
    return {};
  }
  // A message already waiting for a re-read is neither written nor counted again, so newly_stale
  // counts changes of the flag.
  if (row.labels_stale) return {};
  row.labels_stale = true;
  ORVEL_TRY_VOID(tx.update_message(row));
  ++counts.newly_stale;
  return {};
}

}  // namespace

// A further page token keeps the cursor on the current listing; its absence moves to the next one.
// With ids_role at 1 the last page makes it 2 and the phase stays; at 3 it becomes 4, equal to
// kIdsRoles, and the phase turns to metadata.
Result<IdsPageWrite> apply_ids_page(SyncTx& tx, const MessageIngest& ingest, AccountId account,
                                    std::span<const MessageRef> listed,
                                    std::optional<std::string_view> label,
                                    std::optional<std::string_view> next_page_token) {
  ORVEL_TRY(const std::uint64_t created, observe_listing(tx, ingest, account, listed, label));
  ORVEL_TRY(auto cursor, cursor_or_not_found(tx, account));
  if (next_page_token) {
    cursor.ids_page_token = std::string(*next_page_token);
  } else {
    // The token belongs to the listing that just ended; left in place, it would be used for the
    // next role's first page.
    cursor.ids_page_token.reset();
    ++cursor.ids_role;
    if (cursor.ids_role >= kIdsRoles) cursor.phase = SyncPhase::kMetadata;
  }
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return IdsPageWrite{.to_metadata = cursor.phase == SyncPhase::kMetadata, .created = created};
}

// The spam listing keeps its own token and done flag and touches neither phase nor ids_role. The
// result is the stored flag, which a page with a further token leaves as it was.
Result<bool> apply_spam_page(SyncTx& tx, const MessageIngest& ingest, AccountId account,
                             std::span<const MessageRef> listed, std::string_view spam_label,
                             std::optional<std::string_view> next_page_token) {
  ORVEL_TRY_VOID(observe_listing(tx, ingest, account, listed, spam_label));
  ORVEL_TRY(auto cursor, cursor_or_not_found(tx, account));
  if (next_page_token) {
    cursor.spam_listing.token = std::string(*next_page_token);
  } else {
    cursor.spam_listing.token.reset();
    cursor.spam_listing.done = true;
  }
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return cursor.spam_listing.done;
}

Result<StarredStubs> stub_starred(SyncTx& tx, const MessageIngest& ingest, AccountId account,
                                  std::span<const MessageRef> listed) {
  StarredStubs out;
  for (const MessageRef& entry : listed) {
    // A row found here may be a deleted one; it is left alone too, so a starred listing does not
    // bring a deleted message back.
    ORVEL_TRY(const auto stored, tx.message_by_remote(account, entry.id));
    if (stored) continue;
    ORVEL_TRY(const auto stub, ingest.ensure_stub(tx, account, entry.id, view_of(entry.thread_id)));
    if (!stub.created) continue;
    ++out.created;
    // Three created stubs in threads a, a and b give created 3 and thread_ids {a, b}, with one
    // pending fetch recorded per thread. A stub without a thread id is counted but leaves nothing
    // to complete.
    if (entry.thread_id && std::find(out.thread_ids.begin(), out.thread_ids.end(),
                                     *entry.thread_id) == out.thread_ids.end()) {
      out.thread_ids.push_back(*entry.thread_id);
      // Recorded with the stub: the thread is completed by whichever run gets to it.
      ORVEL_TRY_VOID(
          tx.record_pending_fetch(account, PendingFetch::kStarredThread, *entry.thread_id));
    }
  }
  return out;
}

Result<std::uint64_t> stub_thread_messages(SyncTx& tx, const MessageIngest& ingest,
                                           AccountId account, std::string_view thread_id,
                                           std::span<const std::string> remote_ids) {
  std::uint64_t created = 0;
  for (const std::string& id : remote_ids) {
    ORVEL_TRY(const auto stored, tx.message_by_remote(account, id));
    if (stored) continue;
    ORVEL_TRY(const auto stub, ingest.ensure_stub(tx, account, id, thread_id));
    if (stub.created) ++created;
  }
  // The pending record goes last: a failed stub returns before this line and the thread stays due.
  // It is also dropped when the ids were all stored already or the list was empty.
  ORVEL_TRY_VOID(tx.drop_pending_fetch(account, PendingFetch::kStarredThread, thread_id));
  return created;
}

// Take a live stub, a live message with metadata, an unknown id in no_stub and another unknown id:
// stubs ends at 2 and skipped at 1. Deleted messages add to no count.
Result<ListingCounts> apply_listing_chunk(SyncTx& tx, const MessageIngest& ingest,
                                          AccountId account, std::span<const ListedEntry> listed,
                                          bool labels_known, const std::set<std::string>& no_stub,
                                          std::uint64_t history_id) {
  ListingCounts counts;
  for (const ListedEntry& entry : listed) {
    ORVEL_TRY(auto stored, tx.message_by_remote(account, entry.id));
    if (stored && stored->deleted_at) continue;
    if (stored) {
      if (labels_known) {
        ORVEL_TRY_VOID(check_listed_labels(tx, ingest, *stored, entry, history_id, counts));
      }
      if (stored->body_state == BodyState::kStub) ++counts.stubs;
      continue;
    }
    // Tested after the stored lookup, so no_stub holds back new rows but does not keep a stored
    // message from having its labels checked.
    if (no_stub.contains(entry.id)) {
      ++counts.skipped;
      continue;
    }
    ORVEL_TRY(auto stub, ingest.ensure_stub(tx, account, entry.id, view_of(entry.thread_id)));
    // Without known labels the stub is still created, but its label set is not written, since an
    // empty list would then mean "not listed" rather than "no labels".
    if (labels_known) {
      ORVEL_TRY(const auto local, labels::resolve_labels(tx, account, entry.label_ids));
      ORVEL_TRY_VOID(ingest.observe_labels(tx, stub.row, local, history_id));
    }
    ++counts.stubs;
  }
  return counts;
}

Result<std::uint64_t> mark_labels_stale(SyncTx& tx, std::span<const MessageId> messages) {
  std::uint64_t marked = 0;
  for (MessageId id : messages) {
    ORVEL_TRY(auto row, tx.message(id));
    // Missing, deleted and already marked messages are passed over, so the result counts rows that
    // really changed.
    if (!row || row->deleted_at || row->labels_stale) continue;
    row->labels_stale = true;
    ORVEL_TRY_VOID(tx.update_message(*row));
    ++marked;
  }
  return marked;
}

// Ids without a row or without the mark are skipped, and the result is true even when nothing had
// to be cleared.
Result<bool> clear_stale_labels(SyncTx& tx, AccountId account,
                                std::span<const std::string> remote_ids) {
  for (const std::string& id : remote_ids) {
    ORVEL_TRY(auto row, tx.message_by_remote(account, id));
    if (!row || !row->labels_stale) continue;
    row->labels_stale = false;
    ORVEL_TRY_VOID(tx.update_message(*row));
  }
  return true;
}

Result<std::uint64_t> delete_local_messages(SyncTx& tx, std::span<const MessageId> messages) {
  ORVEL_TRY(const auto deleted, tx.delete_messages(messages));
  // The change is announced without an account, and not at all when no row went.
  if (deleted > 0) tx.changed(Topic::kMessage, std::nullopt);
  return deleted;
}

Result<bool> mark_bodies_failed(SyncTx& tx, std::span<const MessageId> messages) {
  for (MessageId id : messages) {
    ORVEL_TRY(auto row, tx.message(id));
    // A body stored meanwhile (by the reader, say) is kept.
    if (!row || row->body_state == BodyState::kRaw) continue;
    // Leaving the stub or metadata state takes the message out of the selections that look for
    // those states, which ends the retries.
    row->body_state = BodyState::kFailed;
    ORVEL_TRY_VOID(tx.update_message(*row));
  }
  return true;
}

Result<bool> store_attachment_blob(SyncTx& tx, AccountId account, MessageId message,
                                   std::string_view part_id, ByteView bytes,
                                   std::int64_t generation) {
  ORVEL_TRY(const auto row, tx.message(message));
  if (!row) return std::unexpected(SyncError::not_found());
  if (row->deleted_at) return false;
  ORVEL_TRY(const auto current, read_generation(tx, account));
  // enter_reconcile raises the generation, so bytes requested at generation 3 are dropped once it
  // reads 4. The check shares the transaction with the write, so no reconcile can slip in between.
  // False means dropped, while a missing message is an error.
  if (current != generation) return false;
  ORVEL_TRY_VOID(tx.put_attachment_blob(message, part_id, bytes));
  return true;
}

}  // namespace orvel::sync::phases
