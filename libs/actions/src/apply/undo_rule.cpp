/*
 * Sorts an undo request into one of four outcomes, comparing the recorded writer of a field with
 * the action being undone.
 */
#include "orvel/actions/undo_rule.h"

namespace orvel::actions {

namespace undo_rule {

Decision decide(std::string_view action_id, std::int64_t after_version, bool already_reverted,
                const journal::FieldWriter& writer) {
  using Kind = Decision::Kind;
  if (already_reverted) return {Kind::kAlreadyReverted, {}};
  if (writer.kind != journal::FieldWriter::Kind::kAction) return {Kind::kProviderChanged, {}};
  if (writer.action == action_id && writer.version == after_version) return {Kind::kRestore, {}};
  // Reached by a different action or version; that action is returned.
  return {Kind::kSuperseded, writer.action};
}

}  // namespace undo_rule

}  // namespace orvel::actions
