// The action journal: one row per journaled action (undo actions included), one row per
// field an action changed with the value before and after and the field's version after
// the write, and one version counter per field with its last writer. Plain functions over a
// transaction the caller holds; none opens or commits one.
//
//   ORVEL_TRY_VOID(journal::insert(tx.conn(), row));
//   ORVEL_TRY_VOID(journal::record_effects(tx.conn(), id, log.effects()));
//   ORVEL_TRY(auto undone, journal::get(tx.conn(), id));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/actions/result.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::actions::journal {

using contract::ids::AccountId;
using contract::ids::ActionId;

enum class ActionStatus : std::uint8_t {
  kApplied,
  kUndone,
  kPartiallyUndone,
  kPartiallyFailed,
  kFailed
};
[[nodiscard]] std::string_view to_text(ActionStatus status);
[[nodiscard]] std::string_view to_text(contract::enums::Origin origin);

struct NewAction {
  ActionId id;
  contract::actions::ActionKind kind;
  contract::enums::Origin origin = contract::enums::Origin::kUser;
  std::string caller;
  std::vector<AccountId> account_ids;
  contract::actions::Target target;
  contract::actions::UndoClass undo_class = contract::actions::UndoClass::kNone;
  std::optional<std::int64_t> undo_deadline;
  std::optional<ActionId> undo_of;
  std::optional<std::string> idempotency_key;
  std::optional<std::int64_t> suggestion_id;
  std::optional<std::string> why;
  std::string device_id;
  std::int64_t created_at = 0;
};

struct ActionRow {
  ActionId id;
  std::int64_t seq = 0;  // grows with each action; the journal's paging key
  std::string kind_text;
  contract::actions::ActionKind kind;
  contract::enums::Origin origin = contract::enums::Origin::kUser;
  std::vector<AccountId> account_ids;
  contract::actions::Target target;
  std::string undo_class;
  std::optional<std::int64_t> undo_deadline;
  ActionStatus status = ActionStatus::kApplied;
  std::optional<ActionId> undo_of;
  std::optional<std::string> why;
  std::int64_t created_at = 0;
  std::optional<std::string> error_code;
};

struct EffectRow {
  std::int64_t ord = 0;
  std::string entity;
  std::string entity_key;
  std::string field;
  std::optional<std::string> before_json;
  std::optional<std::string> after_json;
  std::int64_t after_version = 0;
  std::optional<std::string> reverted_by;
  friend bool operator==(const EffectRow&, const EffectRow&) = default;
};

// The last writer of a field: an action (its id text) or the provider (none).
struct FieldVersion {
  std::optional<std::string> writer;
  std::int64_t version = 0;
  friend bool operator==(const FieldVersion&, const FieldVersion&) = default;
};

// How long a journaled action stays undoable: thirty days.
inline constexpr std::int64_t kUndoWindowMs = 2'592'000'000;

// Whose value a field holds now, as undo sees it.
struct FieldWriter {
  enum class Kind : std::uint8_t { kNoRow, kProvider, kAction };
  Kind kind = Kind::kNoRow;
  std::string action;  // set for kAction
  std::int64_t version = 0;
  friend bool operator==(const FieldWriter&, const FieldWriter&) = default;
};

struct JournalPage {
  std::vector<ActionRow> rows;
  bool has_more = false;
  std::optional<std::int64_t> next_seq;
};

// Writes the row with status applied and the next seq. A used idempotency key fails on
// its UNIQUE constraint.
[[nodiscard]] Result<void> insert(const store::Connection& conn, const NewAction& action);
// Journals the effects in order after the action's earlier ones, each bumping its field's
// version with the action as writer.
[[nodiscard]] Result<void> record_effects(const store::Connection& conn, const ActionId& action,
                                          std::span<const kernel::FieldEffect> effects);
// The field's next version; `writer` none means the provider wrote it.
[[nodiscard]] Result<std::int64_t> bump(const store::Connection& conn, std::string_view entity,
                                        std::string_view entity_key, std::string_view field,
                                        std::optional<std::string_view> writer);
// Frees the field from the undo of earlier actions (its writer is no journaled action any
// more, its version goes up), so that undoing such an action leaves the field's value alone.
[[nodiscard]] Result<void> release_field(const store::Connection& conn, std::string_view entity,
                                         std::string_view entity_key, std::string_view field);
[[nodiscard]] Result<std::optional<FieldVersion>> field_version(const store::Connection& conn,
                                                                std::string_view entity,
                                                                std::string_view entity_key,
                                                                std::string_view field);
// Walks back through undo actions (at most 32 steps) to the action whose value the field
// holds now; `candidate` with `candidate_version` is the effect undo asks about.
[[nodiscard]] Result<FieldWriter> effective_writer(
    const store::Connection& conn, std::string_view entity, std::string_view entity_key,
    std::string_view field, const std::optional<FieldVersion>& current, std::string_view candidate,
    std::int64_t candidate_version);
// The after value of the action's latest effect on the field.
[[nodiscard]] Result<std::optional<std::string>> last_after(const store::Connection& conn,
                                                            const ActionId& action,
                                                            std::string_view entity,
                                                            std::string_view entity_key,
                                                            std::string_view field);
[[nodiscard]] Result<std::vector<EffectRow>> effects(const store::Connection& conn,
                                                     const ActionId& action);
// Rows whose id, kind or target no longer decode read as absent.
[[nodiscard]] Result<std::optional<ActionRow>> get(const store::Connection& conn,
                                                   const ActionId& action);
[[nodiscard]] Result<std::optional<ActionRow>> by_idempotency_key(const store::Connection& conn,
                                                                  std::string_view key);
// Newest first, keyset on seq; an empty origin filter gives an empty page.
[[nodiscard]] Result<JournalPage> page(
    const store::Connection& conn,
    const std::optional<std::vector<contract::enums::Origin>>& origins,
    std::optional<std::int64_t> since, std::optional<std::int64_t> cursor, std::uint32_t limit);

// The toast key of a kind ("toast.archived"); three payloads choose another key.
[[nodiscard]] std::string summary_key(const contract::actions::ActionKind& kind);

// Forgets the journal's record of the settings whose entity keys start with `prefix`: their
// versions and effects, and the actions whose every effect was one of them. Store failures
// come back as they are, for an erase that reports them as its own step.
[[nodiscard]] std::expected<void, store::StoreError> forget_settings(const store::Connection& conn,
                                                                     std::string_view prefix);
[[nodiscard]] Result<void> set_status(const store::Connection& conn, const ActionId& action,
                                      ActionStatus status);
[[nodiscard]] Result<void> mark_reverted(const store::Connection& conn, const ActionId& action,
                                         std::int64_t ord, const ActionId& undo);
[[nodiscard]] Result<void> mark_outcome_unknown(const store::Connection& conn,
                                                const ActionId& action);
// By the id text an action row holds, for callers that read it from the store: the row is
// named as written, not as a parsed id would spell it.
[[nodiscard]] Result<void> mark_outcome_unknown(const store::Connection& conn,
                                                std::string_view action_id);
[[nodiscard]] Result<void> clear_outcome_unknown(const store::Connection& conn,
                                                 const ActionId& action);

}  // namespace orvel::actions::journal
