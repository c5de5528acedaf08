// The predicates of every thread list: the inbox, the built-in views, the list sections, the
// user's custom views and any thread-list scope. Pure: the SQL that selects their rows is
// compiled where the rows are read (orvel/query/view_sql.h).
//
//   auto pred = view::scope_predicate(scope, time, custom_views, /*strict=*/false);
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/core/search.h"
#include "orvel/core/view.h"

namespace orvel::core::view {

using AccountIds = std::vector<contract::ids::AccountId>;

// The "all" inbox: in the inbox and not aside, gated, blocked, snoozed or in any spam/trash.
[[nodiscard]] Pred inbox_all();
// The Home "Urgent & VIP" list: primary inbox threads that are urgent or from a VIP.
[[nodiscard]] Pred home_priority();
// A built-in view on its own, before custom views take their threads out of it.
[[nodiscard]] Pred system_view(contract::enums::SystemView view);
// A list section; std::nullopt for drafts and outbox, which are not conv_index lists.
[[nodiscard]] std::optional<Pred> section(contract::types::common::ListSection section);
// simplify(And[pred, Accounts(ids)]) when ids are given; an empty list matches nothing.
[[nodiscard]] Pred restrict_accounts(Pred pred, const std::optional<AccountIds>& account_ids);

// One user view as the list machinery sees it. A rule view whose rule is missing or does
// not parse keeps its id and visibility but has no predicate: it lists and claims nothing.
struct CustomView {
  std::optional<Pred> pred;
  contract::ids::ViewId id;
  bool visible = false;

  // kind is the view definition's kind text; only "rule" (a stored search query) and
  // "prompt" (AI membership, listing nothing until activated) give a custom view.
  [[nodiscard]] static std::optional<CustomView> from_def(
      contract::ids::ViewId id, std::string_view kind, const std::optional<std::string>& rule,
      const std::optional<AccountIds>& account_scope, bool activated, bool visible,
      const search::TimeContext& time);
};

// The user's custom views in view-bar order. Visible views with a predicate claim the
// matching inbox threads that are neither VIP nor urgent: those leave the six category
// views and every later custom view.
class CustomViews {
 public:
  CustomViews() = default;
  explicit CustomViews(std::vector<CustomView> views) : views_(std::move(views)) {}

  [[nodiscard]] const std::vector<CustomView>& views() const { return views_; }
  // Every thread some visible custom view claims (False when none claims).
  [[nodiscard]] Pred claimed() const;
  // The list of the first view with this id; std::nullopt when there is none or it has no
  // predicate. Its own visibility does not matter for its own list.
  [[nodiscard]] std::optional<Pred> view(contract::ids::ViewId id) const;
  // A built-in view; the category views lose the claimed threads.
  [[nodiscard]] Pred system(contract::enums::SystemView view) const;

 private:
  std::vector<CustomView> views_;
};

// The predicate of a thread list as the front end and action selections name it.
// std::nullopt: the scope names no list (unknown view key, custom view without predicate,
// drafts or outbox). The error holds the search's parse errors and occurs only with strict;
// otherwise a search with errors uses what the parser still read (False when nothing).
[[nodiscard]] std::expected<std::optional<Pred>, std::vector<search::SearchParseError>>
scope_predicate(const contract::types::common::ThreadListScope& scope,
                const search::TimeContext& time, const CustomViews& views, bool strict);

}  // namespace orvel::core::view
