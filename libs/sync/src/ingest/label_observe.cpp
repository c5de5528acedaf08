/*
 * Decides by history id whether a label set or a delta may replace a message's stored links, then
 * writes links, row and change notices in the caller's transaction. The row's labels_history_id is
 * the shared state: observations and deltas are compared against it, and a seed is accepted only
 * while it is unset. A full observation runs in two halves, the decision on the row and then the
 * links, so whether the row was observed before must be read ahead of the first half. Links are
 * compared as sorted sets, and an event carries just the differences.
 */
#include "label_observe.h"

#include <algorithm>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::ingest {
namespace {

std::vector<LabelId> sorted_unique(std::span<const LabelId> ids) {
  std::vector<LabelId> out(ids.begin(), ids.end());
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

bool contains(std::span<const LabelId> ids, LabelId id) {
  return std::ranges::find(ids, id) != ids.end();
}

void note_label_change(SyncTx& tx, const MessageRow& row) {
  tx.touch_conversation(row.conversation_id);
  tx.changed(Topic::kLabel, row.account_id);
}

}  // namespace

// With 50 stored, an observation at 40 is refused and sets labels_stale, and a second one at 40
// changes nothing more; one at 50 or 60 is taken and clears the flag. An observation without an id
// is refused once an id is stored, but taken on a row that has none, which then still counts as
// never observed.
LabelObservation observe_in_row(MessageRow& row, std::optional<std::uint64_t> history_id) {
  if (row.labels_history_id) {
    if (!history_id) return LabelObservation{};
    if (*history_id < *row.labels_history_id) {
      if (row.labels_stale) return LabelObservation{};
      row.labels_stale = true;
      return LabelObservation{.taken = false, .row_changed = true};
    }
  }
  if (!history_id) return LabelObservation{.taken = true, .row_changed = false};
  row.labels_history_id = std::max(*history_id, row.labels_history_id.value_or(*history_id));
  row.labels_stale = false;
  return LabelObservation{.taken = true, .row_changed = true};
}

Result<void> link_observed(SyncTx& tx, const MessageRow& row, std::span<const LabelId> labels,
                           bool observed_before, std::optional<std::uint64_t> history_id) {
  const std::vector<LabelId> wanted = sorted_unique(labels);
  ORVEL_TRY(std::vector<LabelId> stored, tx.message_labels(row.id));
  // `wanted` is sorted and free of repeats, so the stored ids need the same order; otherwise equal
  // sets could compare as different and cause a needless write and change notice.
  std::ranges::sort(stored);
  if (stored == wanted) return {};
  ORVEL_TRY_VOID(tx.set_message_labels(row.id, wanted));
  note_label_change(tx, row);
  // A first observation stores its links without an event, and so does one that has no history id
  // to report.
  if (observed_before && history_id) {
    emit_labels_observed(tx, row.id, row.account_id, stored, wanted, *history_id);
  }
  return {};
}

Result<LabelObservation> observe_labels_in_row(SyncTx& tx, MessageRow& row,
                                               std::span<const LabelId> labels,
                                               std::optional<std::uint64_t> history_id) {
  // Read before observe_in_row, which may set labels_history_id; read after it, a first
  // observation would look like a later one and queue an event.
  const bool observed_before = row.labels_history_id.has_value();
  const LabelObservation seen = observe_in_row(row, history_id);
  if (seen.taken) ORVEL_TRY_VOID(link_observed(tx, row, labels, observed_before, history_id));
  return seen;
}

Result<bool> observe_labels(SyncTx& tx, MessageRow& row, std::span<const LabelId> labels,
                            std::optional<std::uint64_t> history_id) {
  ORVEL_TRY(const LabelObservation seen, observe_labels_in_row(tx, row, labels, history_id));
  if (seen.row_changed) ORVEL_TRY_VOID(tx.update_message(row));
  return seen.taken;
}

Result<bool> apply_label_delta(SyncTx& tx, MessageRow& row, std::span<const LabelId> added,
                               std::span<const LabelId> removed, std::uint64_t history_id,
                               bool touched) {
  if (row.deleted_at) return false;
  if (row.labels_history_id) {
    const std::uint64_t stored_at = *row.labels_history_id;
    // With 50 stored, a record at 50 counts as already applied unless `touched` is set, while one
    // at 49 is refused either way.
    if (touched ? history_id < stored_at : history_id <= stored_at) return false;
  }
  ORVEL_TRY(std::vector<LabelId> stored, tx.message_labels(row.id));
  std::ranges::sort(stored);
  std::vector<LabelId> next;
  for (LabelId id : stored) {
    if (!contains(removed, id)) next.push_back(id);
  }
  // Removals are done first, so a label in both lists ends up linked: stored 1 and 2, with 2
  // removed and 2 and 4 added, gives 1, 2, 4.
  for (LabelId id : added) {
    if (!contains(next, id)) next.push_back(id);
  }
  std::ranges::sort(next);
  ORVEL_TRY_VOID(tx.set_message_labels(row.id, next));
  emit_labels_observed(tx, row.id, row.account_id, stored, next, history_id);
  row.labels_history_id = history_id;
  // Written even when the links came out the same, so that the new history id is kept and an
  // untouched repeat of this record is refused.
  ORVEL_TRY_VOID(tx.update_message(row));
  note_label_change(tx, row);
  return true;
}

Result<void> seed_label(SyncTx& tx, const MessageRow& row, LabelId label) {
  if (row.labels_history_id || row.deleted_at) return {};
  ORVEL_TRY(std::vector<LabelId> stored, tx.message_labels(row.id));
  if (contains(stored, label)) return {};
  stored.push_back(label);
  // The row itself stays unwritten and labels_history_id unset, so a seed from another listing can
  // still add its label beside this one.
  ORVEL_TRY_VOID(tx.set_message_labels(row.id, stored));
  tx.touch_conversation(row.conversation_id);
  return {};
}

Result<StubRow> list_observation(SyncTx& tx, AccountId account, std::string_view remote_id,
                                 std::optional<std::string_view> thread_id,
                                 std::optional<std::string_view> remote_label) {
  ORVEL_TRY(StubRow stub, ensure_stub(tx, account, remote_id, thread_id));
  if (remote_label) {
    const std::string one(*remote_label);
    ORVEL_TRY(auto resolved, labels::resolve_labels(tx, account, std::span(&one, 1)));
    // A label that resolves to nothing leaves the stub without a seed; it is not an error.
    if (resolved.empty()) return stub;
    // A stub made just now has no links and was never observed: the seed is its one link,
    // and its conversation is touched already.
    if (stub.created) {
      ORVEL_TRY_VOID(tx.set_message_labels(stub.row.id, std::span(&resolved.front(), 1)));
    } else {
      ORVEL_TRY_VOID(seed_label(tx, stub.row, resolved.front()));
    }
  }
  return stub;
}

Result<std::optional<LabelId>> role_label(SyncTx& tx, AccountId account, std::string_view role) {
  ORVEL_TRY(std::vector<LabelRow> rows, tx.labels(account));
  std::ranges::sort(rows, {}, &LabelRow::id);
  for (const LabelRow& label : rows) {
    if (label.role == role) return label.id;
  }
  return std::nullopt;
}

void emit_labels_observed(SyncTx& tx, MessageId message, AccountId account,
                          std::span<const LabelId> old_ids, std::span<const LabelId> new_ids,
                          std::uint64_t history_id) {
  kernel::LabelsObserved payload;
  payload.message = message;
  payload.account = account;
  for (LabelId id : new_ids) {
    if (!contains(old_ids, id)) payload.added.push_back(id.value());
  }
  for (LabelId id : old_ids) {
    if (!contains(new_ids, id)) payload.removed.push_back(id.value());
  }
  if (payload.added.empty() && payload.removed.empty()) return;
  payload.history_id = std::to_string(history_id);
  tx.emit(HookEvent{HookEvent::LabelsObserved{std::move(payload)}});
}

}  // namespace orvel::sync::ingest
