// The compilation of view predicates (orvel/core/view.h) into SQL over the store's conv_index
// row, for every thread list the callers select. The SQL is one boolean expression for the
// caller's WHERE clause; every outside value is a bound parameter, in the order of the "?"
// placeholders, never spliced into the text.
//
//   auto pred = core::view::scope_predicate(scope, time, custom_views, /*strict=*/false);
//   auto where = core::view::compile(**pred, "ci");
//   // SELECT ... FROM conv_index ci WHERE <where.sql>; bind where.params in order
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
// text of compile above, through the view v_message_labels_effective: for each message it
// reads every effective label row, each half of the view reading the message row again,
// which a list over a large mailbox cannot afford. kPerMessage reads the same labels from
// each message's own label rows and intents, gathering the labels asked for once per
// statement (a few index probes per message), and binds each label value where it is
// used, so the parameters differ; the rows selected are the same.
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

}  // namespace orvel::core::view
