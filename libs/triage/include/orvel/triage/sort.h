// Sort sessions: the owner goes through recent Inbox conversations one by one and puts each
// into its view. Every choice is a view decision (source sort, or review from the Teach AI
// list); a choice that differs from where the conversation is shown also moves it with a
// journaled Recategorize, applied with the sort-session flag and the source in its options.
//
//   auto items = sort::queue(conn, filter, std::nullopt, now, {}, false);
//   auto done = sort::decide_with(tx, filter, thread, "paper_trail", now, DecisionSource::kSort,
//                                 std::nullopt, apply);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/types/query.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/triage/db.h"
#include "orvel/triage/decisions.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

struct SortItem {
  contract::types::query::ThreadRow thread;
  std::int64_t message_id = 0;
  std::string current;
  std::optional<std::string> ai_view;
};

struct SortDecision {
  std::int64_t decision_id = 0;
  std::optional<std::string> action_id;
  std::optional<bool> agreed;
  friend bool operator==(const SortDecision&, const SortDecision&) = default;
};

// The actions service's apply on the caller's transaction, with the options the move needs.
using SortApply = std::function<Result<contract::actions::ActionResult>(
    const contract::actions::ActionRequest&, const kernel::ApplyOptions&)>;
using SortUndo = std::function<Result<void>(const contract::ids::ActionId&)>;

namespace sort {

inline constexpr std::size_t kMaxExcluded = 2000;

[[nodiscard]] Result<std::vector<SortItem>> queue(const store::Connection& conn,
                                                  const store::AccountFilter& filter,
                                                  std::optional<std::uint32_t> limit,
                                                  std::int64_t now,
                                                  const std::vector<std::int64_t>& exclude,
                                                  bool archived);
// The view the conversation is shown in now; none outside the sortable views.
[[nodiscard]] Result<std::optional<std::string>> current_view(const store::Connection& conn,
                                                              std::int64_t conversation);
[[nodiscard]] Result<SortDecision> decide_with(store::WriteTx& tx,
                                               const store::AccountFilter& filter,
                                               std::int64_t conversation, std::string_view view,
                                               std::int64_t now, DecisionSource source,
                                               const std::optional<std::string>& note,
                                               const SortApply& apply);
[[nodiscard]] Result<void> undo(store::WriteTx& tx, const store::AccountFilter& filter,
                                std::int64_t decision, const SortUndo& undo_action);

}  // namespace sort

}  // namespace orvel::triage
