/*
 * Picks the messages and attachments the sync steps should work on next, and reads rows for views.
 * Most selections build a MessageFilter, ask the store for messages in one body state and return
 * their remote ids; conditions the filter does not express are tested row by row afterwards. Label
 * roles are turned into local label ids first, and a missing inbox label gives an empty result
 * rather than an error. The inbox reader has two forms that must agree: a search for candidates
 * and a check of given messages.
 */
#include "orvel/sync/work_select.h"

#include <algorithm>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/settings.h"

namespace orvel::sync::phases {
namespace {

std::vector<std::string> remote_ids(const std::vector<MessageRow>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const MessageRow& row : rows) ids.push_back(row.remote_id);
  return ids;
}

// Stops at the largest value instead of wrapping, so a caller's "no limit" of the maximum does not
// turn into a small number. The factor is a divisor here and must not be zero.
std::uint64_t times(std::uint64_t n, std::uint64_t factor) {
  return n > std::numeric_limits<std::uint64_t>::max() / factor
             ? std::numeric_limits<std::uint64_t>::max()
             : n * factor;
}

// Category labels other than the primary one mark a message as not primary.
Result<std::vector<LabelId>> non_primary_categories(SyncTx& tx, AccountId account) {
  ORVEL_TRY(const auto rows, tx.labels(account));
  std::vector<LabelId> out;
  for (const LabelRow& row : rows) {
    // category_promotions would be collected; category_personal and roles outside the categories,
    // such as inbox, are not.
    if (row.role.starts_with("category_") && row.role != "category_personal") out.push_back(row.id);
  }
  return out;
}

Result<bool> wants_attachments(SyncTx& tx, MessageId message, std::span<const LabelId> excluded,
                               engine::AutoDownload setting) {
  // Settled before the labels are read, as just the primary-only setting depends on them. A
  // setting that is neither of the two tested here means no download.
  if (setting == engine::AutoDownload::kAlways) return true;
  if (setting != engine::AutoDownload::kPrimaryOnly) return false;
  ORVEL_TRY(const auto carried, tx.message_labels(message));
  // A message without labels, or an account without non-primary categories, passes as primary.
  return std::none_of(carried.begin(), carried.end(), [&](LabelId id) {
    return std::find(excluded.begin(), excluded.end(), id) != excluded.end();
  });
}

// A part of unknown size is accepted, and so is one of exactly the maximum size. Inline parts and
// parts whose bytes are stored are left out.
bool worth_downloading(const AttachmentRow& row) {
  return !row.is_inline && !row.has_blob && (!row.size || *row.size <= kPrefetchAttachmentMaxBytes);
}

}  // namespace

Result<std::vector<std::string>> stub_ids(SyncTx& tx, AccountId account, std::uint64_t limit) {
  ORVEL_TRY(const auto rows, tx.messages_in_state(account, BodyState::kStub, {}, limit));
  return remote_ids(rows);
}

Result<std::vector<std::string>> inbox_stub_ids(SyncTx& tx, const MessageIngest& ingest,
                                                AccountId account, std::uint64_t limit) {
  ORVEL_TRY(const auto inbox, ingest.role_label(tx, account, "inbox"));
  if (!inbox) return std::vector<std::string>();
  MessageFilter filter;
  filter.with_labels = {*inbox};
  ORVEL_TRY(const auto rows, tx.messages_in_state(account, BodyState::kStub, filter, limit));
  return remote_ids(rows);
}

// Any stored row counts as seen, whatever its body state and even if deleted. The order of the
// listing is kept.
Result<std::vector<std::string>> unseen_sent_ids(SyncTx& tx, AccountId account,
                                                 std::span<const MessageRef> listed) {
  std::vector<std::string> out;
  for (const MessageRef& entry : listed) {
    ORVEL_TRY(const auto row, tx.message_by_remote(account, entry.id));
    if (!row) out.push_back(entry.id);
  }
  return out;
}

Result<std::vector<std::string>> body_prefetch_candidates(SyncTx& tx, const MessageIngest& ingest,
                                                          AccountId account,
                                                          std::optional<Ts> since,
                                                          std::uint64_t limit) {
  ORVEL_TRY(const auto spam, ingest.role_label(tx, account, "spam"));
  MessageFilter filter;
  filter.since = since;
  filter.max_size = kPrefetchBodyMaxBytes;
  // An account without a spam label is searched without this exclusion instead of being skipped.
  if (spam) filter.without_labels = {*spam};
  filter.latest_only = true;
  ORVEL_TRY(const auto rows, tx.messages_in_state(account, BodyState::kMetadata, filter, limit));
  return remote_ids(rows);
}

// Two passes fill one list: recent inbox messages first, read or not, then unread ones from the
// wider unread_since range if there is room. Recent messages therefore win when the limit is
// tight.
Result<std::vector<std::string>> inbox_reader_candidates(SyncTx& tx, const MessageIngest& ingest,
                                                         AccountId account, Ts recent,
                                                         std::optional<Ts> unread_since,
                                                         std::uint64_t limit) {
  ORVEL_TRY(const auto inbox, ingest.role_label(tx, account, "inbox"));
  if (!inbox) return std::vector<std::string>();
  ORVEL_TRY(const auto unread, ingest.role_label(tx, account, "unread"));
  MessageFilter first;
  first.since = recent;
  first.with_labels = {*inbox};
  ORVEL_TRY(auto rows, tx.messages_in_state(account, BodyState::kMetadata, first, limit));
  // The size test also keeps the subtraction in the second query's limit from going below zero.
  if (rows.size() < limit && unread) {
    MessageFilter second;
    second.since = unread_since;
    // Unread first: the labels are tested in this order on every metadata message, and
    // most of them are read.
    second.with_labels = {*unread, *inbox};
    // The second search can return rows the first already gave, so it asks for more than the free
    // places. With a limit of 10 and 4 rows kept it asks for 16; even if 4 of them repeat, 12 are
    // left for 6 places.
    ORVEL_TRY(const auto more, tx.messages_in_state(account, BodyState::kMetadata, second,
                                                    times(limit, 2) - rows.size()));
    for (const MessageRow& row : more) {
      if (rows.size() >= limit) break;
      const bool seen = std::any_of(rows.begin(), rows.end(),
                                    [&](const MessageRow& kept) { return kept.id == row.id; });
      if (!seen) rows.push_back(row);
    }
  }
  return remote_ids(rows);
}

// When several labels share the role the lowest id wins, so ids 7 and 3 give 3 in whatever order
// they come. No match gives none.
std::optional<LabelId> role_label_of(std::span<const LabelRow> labels, std::string_view role) {
  std::optional<LabelId> out;
  for (const LabelRow& label : labels) {
    if (label.role == role && (!out || label.id < *out)) out = label.id;
  }
  return out;
}

// The one-row form of the two searches in inbox_reader_candidates; a change to the conditions
// there has to be made here as well.
bool reader_wants_row(const MessageRow& row, std::span<const LabelId> carried, LabelId inbox,
                      std::optional<LabelId> unread, Ts recent, std::optional<Ts> unread_since) {
  if (row.deleted_at || row.body_state != BodyState::kMetadata) return false;
  const auto carries = [&](LabelId label) {
    return std::find(carried.begin(), carried.end(), label) != carried.end();
  };
  if (!carries(inbox)) return false;
  const bool fresh = row.internal_at >= recent;
  // With recent at 1000 and unread_since at 500, a message at 700 is wanted if unread and refused
  // if read, while one at 1000 is wanted either way. Without unread_since an unread message of any
  // age qualifies; without an unread label just the recent test counts.
  const bool waiting =
      unread && carries(*unread) && (!unread_since || row.internal_at >= *unread_since);
  return fresh || waiting;
}

Result<std::vector<std::string>> inbox_reader_wanted(SyncTx& tx, const MessageIngest& ingest,
                                                     AccountId account, Ts recent,
                                                     std::optional<Ts> unread_since,
                                                     std::span<const std::string> remote_ids) {
  std::vector<std::string> out;
  ORVEL_TRY(const auto inbox, ingest.role_label(tx, account, "inbox"));
  if (!inbox) return out;
  ORVEL_TRY(const auto unread, ingest.role_label(tx, account, "unread"));
  for (const std::string& remote_id : remote_ids) {
    ORVEL_TRY(const auto row, tx.message_by_remote(account, remote_id));
    // reader_wants_row makes these tests again; doing them here first saves the label read for
    // rows that cannot qualify.
    if (!row || row->deleted_at || row->body_state != BodyState::kMetadata) continue;
    ORVEL_TRY(const auto carried, tx.message_labels(row->id));
    if (reader_wants_row(*row, carried, *inbox, unread, recent, unread_since)) {
      out.push_back(remote_id);
    }
  }
  return out;
}

// The scan limit applies to the rows read per state, before the auth test, so a result may be
// short or empty although older rows would qualify. Messages with metadata come before those with
// raw bodies.
Result<std::vector<std::string>> auth_reread_candidates(SyncTx& tx, AccountId account,
                                                        const MessageFilter& filter) {
  std::vector<std::string> out;
  for (BodyState state : {BodyState::kMetadata, BodyState::kRaw}) {
    ORVEL_TRY(const auto rows, tx.messages_in_state(account, state, filter, kAuthRereadScan));
    for (const MessageRow& row : rows) {
      if (!row.deleted_at && row.auth_json && auth_needs_refresh(*row.auth_json)) {
        out.push_back(row.remote_id);
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> stale_label_ids(SyncTx& tx, AccountId account,
                                                 std::uint64_t limit) {
  ORVEL_TRY(const auto rows, tx.stale_label_messages(account, limit));
  return remote_ids(rows);
}

// The limit steers how many messages are looked at, not how many parts are returned: a limit of 5
// reads up to 20 messages and gives back the fitting parts of those the setting admits. A caller
// that needs a firm bound has to cut the list itself.
Result<std::vector<AttachmentPart>> attachment_candidates(
    SyncTx& tx, const MessageIngest& ingest, AccountId account, Ts since, std::uint64_t limit,
    const std::set<AttachmentPart>& leave_out, const engine::SyncSettingsSource& settings) {
  std::vector<AttachmentPart> out;
  ORVEL_TRY(const auto inbox, ingest.role_label(tx, account, "inbox"));
  if (!inbox) return out;
  ORVEL_TRY(const auto excluded, non_primary_categories(tx, account));
  MessageFilter filter;
  filter.since = since;
  filter.with_labels = {*inbox};
  filter.missing_attachment_blobs = true;
  ORVEL_TRY(const auto rows,
            tx.messages_in_state(account, BodyState::kRaw, filter, times(limit, 4)));
  for (const MessageRow& row : rows) {
    ORVEL_TRY(const bool wanted,
              wants_attachments(tx, row.id, excluded, settings.settings(account).auto_download));
    if (!wanted) continue;
    ORVEL_TRY(const auto parts, tx.attachments(row.id));
    for (const AttachmentRow& part : parts) {
      AttachmentPart key{row.id, part.part_id};
      // The key is looked up before it is moved into the result; leave_out names single parts, so
      // other parts of the same message can still be chosen.
      if (worth_downloading(part) && !leave_out.contains(key)) out.push_back(std::move(key));
    }
  }
  return out;
}

// Lets a step see whether a reconcile started since it read the generation: 3 against a stored 4
// gives false. An account without a cursor has generation 0.
Result<bool> generation_unchanged(SyncTx& tx, AccountId account, std::int64_t generation) {
  ORVEL_TRY(const auto current, read_generation(tx, account));
  return current == generation;
}

Result<bool> identities_refresh_due(SyncTx& tx, AccountId account, Ts now) {
  ORVEL_TRY(const auto cursor, tx.cursor(account));
  // An account that never recorded a refresh is due at once.
  if (!cursor || !cursor->identities_synced_at) return true;
  // An age of exactly the interval is not yet due. The saturating subtraction keeps extreme times
  // from overflowing.
  return base::sat_sub(now, *cursor->identities_synced_at) > kIdentitiesRefreshMs;
}

Result<std::vector<CalendarRow>> read_calendars(SyncTx& tx, AccountId account) {
  return tx.calendars(account);
}

Result<std::vector<MessageWindowEntry>> read_message_window(SyncTx& tx, AccountId account) {
  return tx.message_window_index(account);
}

Result<std::vector<AttachmentRow>> read_attachments(SyncTx& tx, MessageId message) {
  return tx.attachments(message);
}

Result<std::vector<LabelRow>> read_labels(SyncTx& tx, AccountId account) {
  return tx.labels(account);
}

Result<TrimProtection> read_trim_protection(SyncTx& tx, AccountId account, Ts cutoff) {
  return tx.trim_protection(account, cutoff);
}

Result<std::vector<labels::Label>> label_views(SyncTx& tx, AccountId account) {
  return labels::list(tx, account);
}

Result<std::vector<IdentityRow>> identity_views(SyncTx& tx, AccountId account) {
  return tx.identities(account);
}

// Turns a missing row into a not-found error, so callers can use the account without testing for
// it.
Result<AccountRow> account_or_not_found(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto row, tx.account(account));
  if (!row) return std::unexpected(SyncError::not_found());
  return std::move(*row);
}

Result<std::vector<AccountId>> live_account_ids(SyncTx& tx) {
  ORVEL_TRY(const auto rows, tx.accounts());
  std::vector<AccountId> out;
  for (const AccountRow& row : rows) {
    // An account being removed gets no further work; the ids are sorted so that the order does not
    // depend on the store.
    if (row.status != AccountStatus::kRemoving) out.push_back(row.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted by ord, then id: the pairs (1, 9), (1, 4) and (0, 7) come out as accounts 7, 4, 9.
// Accounts being removed stay in this list, unlike in live_account_ids.
Result<std::vector<AccountRow>> account_list(SyncTx& tx, const AccountFilter& admits) {
  ORVEL_TRY(auto rows, tx.accounts());
  std::erase_if(rows, [&](const AccountRow& row) { return !admits(row.id); });
  std::stable_sort(rows.begin(), rows.end(), [](const AccountRow& a, const AccountRow& b) {
    return std::pair(a.ord, a.id) < std::pair(b.ord, b.id);
  });
  return rows;
}

Result<StatusSnapshot> status_snapshot(SyncTx& tx, const AccountFilter& admits) {
  ORVEL_TRY(auto rows, tx.accounts());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AccountRow& a, const AccountRow& b) { return a.id < b.id; });
  StatusSnapshot snapshot;
  for (AccountRow& row : rows) {
    // Tested before the per-account reads, so accounts the filter refuses cost no further queries.
    if (!admits(row.id)) continue;
    ORVEL_TRY(auto cursor, tx.cursor(row.id));
    ORVEL_TRY(const auto pending, tx.pending_intents(row.id));
    ORVEL_TRY(const auto fetches, tx.pending_fetch_count(row.id));
    // The row is moved away here, so reads that need row.id have to come before this line. The
    // cursor may be absent for an account that has not started.
    snapshot.accounts.push_back({std::move(row), std::move(cursor), pending, fetches});
  }
  // Read in the same transaction as the accounts, so the revision belongs to the state the
  // snapshot shows.
  ORVEL_TRY(snapshot.rev, tx.rev());
  return snapshot;
}

}  // namespace orvel::sync::phases
