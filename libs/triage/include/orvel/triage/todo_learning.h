// To-do learning: the owner's corrections of AI to-dos (done, not a to-do, rewritten, due
// moved) of one context group turned into a proposed "What a to-do is for me" definition,
// posted as a pending "todos_proposal" notice; accepting it writes "ai.todoDefinition".
//
//   auto due = todo_learning::due(conn, group, now, force);
//   auto input = todo_learning::gather(conn, group, total, fresh, force);
//   auto answer = todo_learning::interpret(input, tool_input);
//   auto done = todo_learning::commit(tx, input, answer, now);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/triage/learning.h"

namespace orvel::triage::todo_learning {

using contract::types::triage::TodosProposal;

inline constexpr std::uint32_t kThreshold = 15;

struct Line {
  std::string kind;  // "done", "not_a_todo", "edited", "due_moved"
  std::string text;
  std::string owner;
  std::string subject;
  std::optional<std::string> first;
  std::optional<std::string> second;
  [[nodiscard]] std::string line_text() const;
};

struct Input {
  learning::Group group;
  std::string definition;
  std::vector<Line> lines;
  std::uint32_t total = 0;
  bool forced = false;
};

struct Counts {
  std::uint32_t total = 0;
  std::uint32_t fresh = 0;  // newer than the since moment
};

[[nodiscard]] std::optional<std::int64_t> interval_ms(const store::Connection& conn);
[[nodiscard]] Result<Counts> stats(const store::Connection& conn, const learning::Group& group,
                                   std::optional<std::int64_t> since);
[[nodiscard]] Result<std::variant<LearnOutcome, Counts>> due(const store::Connection& conn,
                                                             const learning::Group& group,
                                                             std::int64_t now, bool force);
[[nodiscard]] Result<Input> gather(const store::Connection& conn, const learning::Group& group,
                                   const Counts& counts, bool force);

[[nodiscard]] const nlohmann::json& schema();
[[nodiscard]] kernel::LlmRequest request(const Input& input);

using Answer = std::variant<TodosProposal, learning::NothingNew, LearnOutcome>;
[[nodiscard]] Answer interpret(const Input& input, const nlohmann::json* tool_input);
// The outcome a failed model call records in a to-do run.
[[nodiscard]] LearnOutcome outcome_of(const kernel::LlmError& error);

[[nodiscard]] Result<std::pair<LearnOutcome, std::optional<std::int64_t>>> commit(
    store::WriteTx& tx, const Input& input, const Answer& answer, std::int64_t now);
[[nodiscard]] Result<contract::types::triage::TodoLearningStatus> status(
    const store::Connection& conn, const store::AccountFilter& filter, std::int64_t now);

// Writes the accepted definition, one journaled settings patch per scope.
[[nodiscard]] Result<std::vector<contract::ids::ActionId>> accept(
    store::WriteTx& tx, const TodosProposal& proposal, const std::optional<std::string>& edited,
    kernel::ActionsApi& actions, const kernel::Caller& caller);

}  // namespace orvel::triage::todo_learning
