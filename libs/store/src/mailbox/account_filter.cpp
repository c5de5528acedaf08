/*
 * Holds an optional set of account ids to an SQL condition or an in-memory test. No set admits
 * every account, while an empty set admits none.
 */
#include "orvel/store/account_filter.h"

#include <algorithm>
#include <iterator>

#include "orvel/store/sql_text.h"

namespace orvel::store {

// Returns the same empty set for an unrestricted filter and for one that admits nobody, so
// emptiness here can't decide access; allows() can.
const std::set<std::int64_t>& AccountFilter::ids() const {
  static const std::set<std::int64_t> kNone;
  return ids_ ? *ids_ : kNone;
}

bool AccountFilter::allows(std::int64_t account_id) const {
  return !ids_ || ids_->contains(account_id);
}

std::string AccountFilter::clause(std::string_view column) const {
  // Tested before the unrestricted case, so a rejected column name matches no row even without a
  // set.
  if (!is_sql_column(column)) return "0";
  if (!ids_) return "1";
  if (ids_->empty()) return "0";
  std::string out(column);
  out += " IN (";
  bool first = true;
  for (std::int64_t id : *ids_) {
    if (!first) out += ',';
    out += std::to_string(id);
    first = false;
  }
  out += ')';
  return out;
}

AccountFilter AccountFilter::intersect(const AccountFilter& other) const {
  if (!ids_) return other;
  if (!other.ids_) return *this;
  std::set<std::int64_t> both;
  std::set_intersection(ids_->begin(), ids_->end(), other.ids_->begin(), other.ids_->end(),
                        std::inserter(both, both.end()));
  return only(std::move(both));
}

}  // namespace orvel::store
