// Label observation: a message's label links kept in step with the provider. A fetched
// message brings its whole label set (an observation), a history record brings added and
// removed labels (a delta), a listing brings the one label it was listed under (a seed).
// The history id stored with the links keeps an older observation from overwriting a
// newer one; a change of an already observed message queues a LabelsObserved event.
//
//   ORVEL_TRY(bool taken, ingest::observe_labels(tx, row, ids, history_id_from(m.history_id)));
//   ORVEL_TRY(bool applied, ingest::apply_label_delta(tx, row, added, removed, 1234, false));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvel/sync/ingest.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::ingest {

// The full label set of a message (local ids, any order, repeats allowed). False when the
// observation is older than the stored links (marking them stale) or carries no history id
// while the stored links have one. Updates `row` in place.
[[nodiscard]] Result<bool> observe_labels(SyncTx& tx, MessageRow& row,
                                          std::span<const LabelId> labels,
                                          std::optional<std::uint64_t> history_id);

// observe_labels without writing the row, for a caller that writes it once with its own
// changes: whether the observation was taken, and whether `row` changed.
struct LabelObservation {
  bool taken = false;
  bool row_changed = false;
};
[[nodiscard]] Result<LabelObservation> observe_labels_in_row(
    SyncTx& tx, MessageRow& row, std::span<const LabelId> labels,
    std::optional<std::uint64_t> history_id);

// observe_labels_in_row in its two halves, for a row that is written before its links can
// be (a new one): the observation's decision and its changes to `row`, touching nothing else,
// then, for a taken observation, the links. `observed_before`: whether the row carried an
// observation's history id before the first half ran.
[[nodiscard]] LabelObservation observe_in_row(MessageRow& row,
                                              std::optional<std::uint64_t> history_id);
[[nodiscard]] Result<void> link_observed(SyncTx& tx, const MessageRow& row,
                                         std::span<const LabelId> labels, bool observed_before,
                                         std::optional<std::uint64_t> history_id);

// One history record's labels of the message. `touched` tells that the message was already
// changed earlier in the same history page, so a record at the stored history id still
// applies. False when refused (deleted message, or an older record). Updates `row`.
[[nodiscard]] Result<bool> apply_label_delta(SyncTx& tx, MessageRow& row,
                                             std::span<const LabelId> added,
                                             std::span<const LabelId> removed,
                                             std::uint64_t history_id, bool touched);

// A provisional label for a message never observed yet; the first observation replaces it.
[[nodiscard]] Result<void> seed_label(SyncTx& tx, const MessageRow& row, LabelId label);

// A message seen in a provider listing: its stub, seeded with the listing's label.
[[nodiscard]] Result<StubRow> list_observation(SyncTx& tx, AccountId account,
                                               std::string_view remote_id,
                                               std::optional<std::string_view> thread_id,
                                               std::optional<std::string_view> remote_label);

// The account's first label (by id) with exactly this role.
[[nodiscard]] Result<std::optional<LabelId>> role_label(SyncTx& tx, AccountId account,
                                                        std::string_view role);

// Queues LabelsObserved with the differences of the two sets; nothing when they agree.
void emit_labels_observed(SyncTx& tx, MessageId message, AccountId account,
                          std::span<const LabelId> old_ids, std::span<const LabelId> new_ids,
                          std::uint64_t history_id);

}  // namespace orvel::sync::ingest
