// Message ingest as the step transactions need it, over the real transaction, for their
// tests: stubs, list observations with seeded labels, tombstones, label observations with
// their history fence, label deltas and role lookups. Hook events are left out; every call
// is recorded in `calls`.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/sync/step_tx.h"

namespace orvel::sync::testing {

// Acts as message ingest by writing straight through the transaction it is given, and an error
// from a store call ends the method at once. A listing first goes through ensure_stub and then
// adds at most one label, so in `calls` it appears only as an ensure_stub entry. The tombstone and
// label methods take the caller's row by reference and change it together with the stored one.
// labels_history_id is the fence they share: labels observed at a history id yield neither to an
// older id nor to a source without one.
class StepIngest final : public phases::MessageIngest {
 public:
  // Mutable because the overridden methods are const and still have to record.
  mutable std::vector<std::string> calls;
  std::optional<std::string> fail_on;  // ensure_stub of this id fails with a store error

  Result<phases::StubbedMessage> ensure_stub(
      SyncTx& tx, AccountId account, std::string_view remote_id,
      std::optional<std::string_view> thread_id) const override {
    calls.push_back("ensure_stub " + std::string(remote_id));
    // An empty fail_on equals no id, so by default nothing fails. The call is already recorded
    // here, but nothing has been written.
    if (fail_on == remote_id) return std::unexpected(SyncError::store("ingest failed"));
    ORVEL_TRY(auto found, tx.message_by_remote(account, remote_id));
    // A stored message comes back as it is, deleted or not, and the thread id is ignored. The flag
    // is true only for a row inserted by this call.
    if (found) return phases::StubbedMessage{std::move(*found), false};
    // Without a thread id the message gets a key of its own: "m1" gives "t:m1", so two such
    // messages do not share a key.
    const std::string key = thread_id ? std::string(*thread_id) : "t:" + std::string(remote_id);
    ORVEL_TRY(const auto conversation, tx.conversation(account, key));
    MessageRow row;
    row.account_id = account;
    row.conversation_id = conversation;
    row.remote_id = std::string(remote_id);
    row.body_state = BodyState::kStub;
    ORVEL_TRY(row.id, tx.insert_message(row));
    tx.touch_conversation(conversation);
    tx.changed(Topic::kMessage, account);
    return phases::StubbedMessage{std::move(row), true};
  }

  Result<phases::StubbedMessage> list_observation(
      SyncTx& tx, AccountId account, std::string_view remote_id,
      std::optional<std::string_view> thread_id,
      std::optional<std::string_view> label) const override {
    ORVEL_TRY(auto stub, ensure_stub(tx, account, remote_id, thread_id));
    if (!label) return stub;
    const std::vector<std::string> one{std::string(*label)};
    ORVEL_TRY(const auto local, labels::resolve_labels(tx, account, one));
    // Labels already observed at a history id win over a listing, and a deleted message keeps the
    // labels it had.
    if (local.empty() || stub.row.labels_history_id || stub.row.deleted_at) return stub;
    ORVEL_TRY(auto stored, tx.message_labels(stub.row.id));
    if (std::find(stored.begin(), stored.end(), local[0]) != stored.end()) return stub;
    stored.push_back(local[0]);
    ORVEL_TRY_VOID(tx.set_message_labels(stub.row.id, stored));
    return stub;
  }

  Result<void> tombstone(SyncTx& tx, MessageRow& row, std::optional<std::uint64_t> history_id,
                         Ts at) const override {
    calls.push_back("tombstone " + row.remote_id);
    if (row.deleted_at) {
      // A repeated deletion keeps the first deleted_at and only raises a known history id: 5 then
      // 8 stores 8, while 8 then 5 leaves 8.
      if (history_id && row.deleted_history_id && *row.deleted_history_id < *history_id) {
        row.deleted_history_id = history_id;
        return tx.update_message(row);
      }
      return {};
    }
    row.deleted_at = at;
    row.deleted_history_id = history_id;
    ORVEL_TRY_VOID(tx.update_message(row));
    ORVEL_TRY_VOID(tx.fts_delete(row.id));
    return tx.release_inline_images(row.id);
  }

  Result<bool> observe_labels(SyncTx& tx, MessageRow& row, std::span<const LabelId> labels,
                              std::optional<std::uint64_t> history_id) const override {
    calls.push_back("observe_labels " + row.remote_id);
    // With the fence at 50, an observation at 40 changes no label and only marks the row stale,
    // once. One at 50 passes.
    if (history_id && row.labels_history_id && *history_id < *row.labels_history_id) {
      if (!row.labels_stale) {
        row.labels_stale = true;
        ORVEL_TRY_VOID(tx.update_message(row));
      }
      return false;
    }
    if (!history_id && row.labels_history_id) return false;
    std::vector<LabelId> wanted(labels.begin(), labels.end());
    // Both sides are sorted and the wanted ids made unique, so the comparison is one of sets:
    // wanted 3, 1, 3 equals stored 3, 1 and needs no label write.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    ORVEL_TRY(auto stored, tx.message_labels(row.id));
    std::sort(stored.begin(), stored.end());
    if (stored != wanted) ORVEL_TRY_VOID(tx.set_message_labels(row.id, wanted));
    if (history_id) {
      row.labels_history_id = std::max(*history_id, row.labels_history_id.value_or(0));
      row.labels_stale = false;
      ORVEL_TRY_VOID(tx.update_message(row));
    }
    return true;
  }

  Result<bool> apply_label_delta(SyncTx& tx, MessageRow& row, std::span<const LabelId> added,
                                 std::span<const LabelId> removed, std::uint64_t history_id,
                                 bool touched) const override {
    calls.push_back("apply_label_delta " + row.remote_id + (touched ? " touched" : ""));
    if (row.deleted_at) return false;
    if (row.labels_history_id &&
        (touched ? history_id < *row.labels_history_id : history_id <= *row.labels_history_id)) {
      return false;
    }
    ORVEL_TRY(auto labels, tx.message_labels(row.id));
    std::erase_if(labels, [&](LabelId id) {
      return std::find(removed.begin(), removed.end(), id) != removed.end();
    });
    // Adding comes after removing, so a label in both lists ends up on the message.
    for (LabelId id : added) {
      if (std::find(labels.begin(), labels.end(), id) == labels.end()) labels.push_back(id);
    }
    std::sort(labels.begin(), labels.end());
    ORVEL_TRY_VOID(tx.set_message_labels(row.id, labels));
    // The fence moves, but labels_stale stays as it was; here only observe_labels with a history
    // id clears it.
    row.labels_history_id = history_id;
    ORVEL_TRY_VOID(tx.update_message(row));
    return true;
  }

  Result<std::optional<LabelId>> role_label(SyncTx& tx, AccountId account,
                                            std::string_view role) const override {
    ORVEL_TRY(const auto rows, tx.labels(account));
    for (const LabelRow& row : rows) {
      if (row.role == role) return std::optional<LabelId>(row.id);
    }
    // An account without this role gives a successful empty answer, not an error.
    return std::optional<LabelId>();
  }
};

}  // namespace orvel::sync::testing
