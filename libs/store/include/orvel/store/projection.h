// The thread index: before each commit the writer re-projects every conversation the
// transaction touched (widened to rarely seen senders, whole accounts and clusters) into
// conv_index, removing the rows of conversations without live messages and leaving a
// conv_gone tombstone. Watches on the writer connection turn changes of two settings and of
// suggestion statuses into touched conversations; one-time rechecks touch the rows that
// earlier versions may have computed differently.
//
//   db.write([&](WriteTx& tx) -> std::expected<void, StoreError> {
//     ... insert a message ...;
//     tx.touch_conversation(conversation_id);  // its conv_index row is rewritten before commit
//     return {};
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/core/effective.h"
#include "orvel/store/error.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"

namespace orvel::store {

class Connection;

namespace projection {

using ConvFacts = orvel::core::effective::ConvFacts;
using ConvIndexRow = orvel::core::effective::ConvIndexRow;

// A conv_index row as written: the computed row with its placement and return kind as
// the stored texts.
struct StoredRow {
  ConvIndexRow row;
  std::string_view placement;
  std::optional<std::string_view> returned_flag;  // "snooze", "track" or NULL

  static StoredRow from(const ConvIndexRow& row);
};

// The facts of one conversation as the open transaction sees them; none when the
// conversation does not exist.
[[nodiscard]] std::expected<std::optional<ConvFacts>, StoreError> gather(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now);

// The row of the conversation; none when it does not exist or has no live message.
[[nodiscard]] std::expected<std::optional<StoredRow>, StoreError> compute_row(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now);

struct Projected {
  bool changed = false;
  std::int64_t account_id = 0;
};
// Recomputes one conversation and writes its row (or removes it, leaving a tombstone).
[[nodiscard]] std::expected<Projected, StoreError> project_one(const Connection& conn,
                                                               std::int64_t conversation_id,
                                                               std::int64_t now, Rev rev);

// The conversations holding live copies of the same logical messages, transitively,
// ascending, the conversation itself included.
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> cluster_members(
    const Connection& conn, std::int64_t conversation_id);

// Widens the transaction's touched sets, re-projects every touched conversation and
// returns the change set of the commit at revision `rev`. Takes the transaction's record.
[[nodiscard]] std::expected<ChangeSet, StoreError> finish(WriteTx& tx, Rev rev);

// The badge list as stored in badges_json: compact, "type" first.
[[nodiscard]] std::expected<std::string, StoreError> badges_json(
    const std::vector<orvel::contract::enums::Badge>& badges);
// badges_json read back; none when the text is not a valid badge list.
[[nodiscard]] std::optional<std::vector<orvel::contract::enums::Badge>> parse_badges(
    std::string_view text);

// ---- watches ---------------------------------------------------------------------------

// Creates the temporary watch tables and triggers on the writer connection; a database
// without the watched tables gets no watch.
[[nodiscard]] std::expected<void, StoreError> create_watches(const Connection& conn);
// Touches the conversations a changed "ai.categorize" or "ai.myLanguages" affects.
[[nodiscard]] std::expected<void, StoreError> collect_setting_changes(WriteTx& tx);
// Records the suggestions whose status changed (topic "suggestion") and touches their
// conversations.
[[nodiscard]] std::expected<void, StoreError> collect_suggestion_changes(WriteTx& tx);
// Empties what the projection's own suggestion updates recorded.
[[nodiscard]] std::expected<void, StoreError> clear_suggestion_watch(const Connection& conn);
// Expires the conversation's open suggestions that its projected row made pointless;
// returns their ids in order.
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> expire_stale_suggestions(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now);

// Recomputes the navigation tallies (conv_count, label_count and the state they were
// counted from) from scratch; the projection keeps them in step after that.
[[nodiscard]] std::expected<void, StoreError> rebuild_counts(const Connection& conn);

// Where the maintained tallies differ from a count made afresh, as of revision `rev`: the
// fresh rows to write and the rows to delete.
struct CountDrift {
  struct State {
    std::int64_t conversation_id = 0;
    std::int64_t account_id = 0;
    std::string placement;
    std::int64_t flags = 0;
    bool snoozed = false;
    bool has_outgoing = false;
    std::string label_ids;  // ascending, comma-separated
  };
  struct Combination {
    std::int64_t account_id = 0;
    std::string placement;
    std::int64_t flags = 0;
    bool snoozed = false;
    bool has_outgoing = false;
    std::int64_t n = 0;  // 0: the row goes
  };
  struct Label {
    std::int64_t label_id = 0;
    std::int64_t total = 0;  // 0 with unread 0: the row goes
    std::int64_t unread = 0;
  };

  Rev rev;
  std::vector<State> states;
  std::vector<std::int64_t> stale_states;  // conversations counted that have no row now
  std::vector<Combination> combinations;
  std::vector<Label> labels;

  std::size_t size() const {
    return states.size() + stale_states.size() + combinations.size() + labels.size();
  }
  bool empty() const { return size() == 0; }
};

// Counts every tally afresh and compares with the maintained ones; a read (it writes
// nothing), so it can take its time off the writer.
[[nodiscard]] std::expected<CountDrift, StoreError> count_drift(const Connection& conn);
// Writes the drift's rows unless a change was committed since it was counted (the
// revision moved): then nothing is written and the answer is false. A drift that changes
// anything makes a change set, so that cached counts are read again.
[[nodiscard]] std::expected<bool, StoreError> apply_count_drift(WriteTx& tx,
                                                                const CountDrift& drift);

// ---- one-time rechecks (each returns what it touched; 0 once its marker exists) ----------

[[nodiscard]] std::expected<std::int64_t, StoreError> touch_attachment_flags(WriteTx& tx);
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_gated_once(WriteTx& tx,
                                                                       std::string_view marker);
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_ai_sorted_when_off(WriteTx& tx);
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_floored(WriteTx& tx);
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_vip_moved(WriteTx& tx);
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_deleted_local_states(WriteTx& tx);
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_pending_suggestions(WriteTx& tx);
// Accounts whose sent-mail scan stopped incomplete get a gate moment; counts them.
[[nodiscard]] std::expected<std::int64_t, StoreError> record_stopped_scan_gate_since(WriteTx& tx);
// Touches one account's AI-sorted conversations (its AI switch changed).
[[nodiscard]] std::expected<std::int64_t, StoreError> touch_ai_sorted_for_account(
    WriteTx& tx, std::int64_t account_id);
// Stores the moment from which the first-time-sender gate applies to the account, unless
// one is stored; whether a row was inserted.
[[nodiscard]] std::expected<bool, StoreError> record_gate_since(const Connection& conn,
                                                                std::int64_t account_id,
                                                                std::int64_t moment);

}  // namespace projection

}  // namespace orvel::store
