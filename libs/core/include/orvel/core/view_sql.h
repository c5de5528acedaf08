// The predicates of every thread list (inbox, built-in views, sections, custom views, any
// thread-list scope) and their compilation into SQL over the store's conv_index row. The SQL
// is one boolean expression for the caller's WHERE clause; every outside value is a bound
// parameter, in the order of the "?" placeholders, never spliced into the text.
//
//   auto pred = view::scope_predicate(scope, time, custom_views, /*strict=*/false);
//   auto where = view::compile(**pred, "ci");
//   // SELECT ... FROM conv_index ci WHERE <where.sql>; bind where.params in order
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/core/search.h"
#include "orvel/core/view.h"

namespace orvel::core::view {

// One bound parameter: SqlParam::Text, or SqlParam::Int for identifiers, moments and sizes.
// A std::variant underneath, so std::visit and std::get work on it directly.
struct SqlParam : std::variant<std::string, std::int64_t> {
  using Text = std::string;
  using Int = std::int64_t;
  using std::variant<std::string, std::int64_t>::variant;
  // Not a template, so a bare Text or Int compares against a parameter as well.
  friend bool operator==(const SqlParam& a, const SqlParam& b) {
    using Base = std::variant<std::string, std::int64_t>;
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

struct CompiledSql {
  std::string sql;
  std::vector<SqlParam> params;
  bool operator==(const CompiledSql&) const = default;
};

// The SQL condition of `pred` over conv_index under `alias`. The alias must be an SQL
// identifier (ASCII letters, digits, "_", not starting with a digit) that does not take the
// "ov_" prefix of the condition's own subqueries; any other alias is replaced by "ci".
// Never fails.
[[nodiscard]] CompiledSql compile(const Pred& pred, std::string_view alias = "ci");

// How a compiled condition reaches a message's effective labels. kEffectiveView is the
// text of compile above, through the view v_message_labels_effective; the engine builds
// that view whole each time a statement runs it, which a list over a large mailbox cannot
// afford. kPerMessage reads the same labels from each message's own label rows and intents
// (a few index probes per message) and binds each label value where it is used, so the
// parameters differ; the rows selected are the same.
enum class LabelReads : std::uint8_t { kEffectiveView, kPerMessage };
[[nodiscard]] CompiledSql compile(const Pred& pred, std::string_view alias, LabelReads labels);

// Inclusive ranges of message ids, ascending.
using IdRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;
// As above for rows whose messages all have ids within `words_within` (none: anywhere): a
// full-text test then reads only the matches in those ranges instead of every match of
// the mailbox. Over any other row the condition may answer wrongly.
[[nodiscard]] CompiledSql compile(const Pred& pred, std::string_view alias, LabelReads labels,
                                  const IdRanges& words_within);

// The same condition over the navigation tallies (table conv_count): rows of per-account
// conversation counts keyed by the placement, the thread flags, whether snoozed_until is set
// and whether a live outgoing message exists, under conv_index's column names. None when
// the predicate tests anything else (dates, text, people, labels, sizes, view membership).
[[nodiscard]] std::optional<CompiledSql> compile_tally(const Pred& pred,
                                                       std::string_view alias = "ci");

// The LIKE pattern (escape character backslash) that matches `text` anywhere: "%" + text
// with "%", "_" and "\" escaped + "%".
[[nodiscard]] std::string like_contains(std::string_view text);

// The building blocks of compile, for callers that assemble their own conditions.
//
// Appends like_contains of the fully lower-cased text as a Text parameter: the pattern of
// every contains-test (the column side is folded by orvel_fold).
void push_like_param(std::vector<SqlParam>& params, std::string_view text);
// Appends the condition of `pred` to `sql` and its parameters to `params`, in placeholder
// order. The alias is checked as compile checks it.
void emit_sql(const Pred& pred, std::string_view alias, std::string& sql,
              std::vector<SqlParam>& params);
// Ties a message subquery (alias ov_m) to the outer conv_index row: same conversation, not
// deleted. The alias is checked as compile checks it.
[[nodiscard]] std::string message_link(std::string_view alias);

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
