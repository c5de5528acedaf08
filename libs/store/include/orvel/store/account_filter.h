// AccountFilter: the accounts a read may see, all or an explicit set. Readers test
// single accounts with allows() and restrict SQL with clause().
//
//   auto f = AccountFilter::only({3, 12});
//   std::string sql = "SELECT ... FROM message m WHERE " + f.clause("m.account_id");
//   // ... WHERE m.account_id IN (3,12)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvel::store {

class AccountFilter {
 public:
  static AccountFilter all() { return AccountFilter(); }
  static AccountFilter only(std::set<std::int64_t> ids) { return AccountFilter(std::move(ids)); }
  static AccountFilter only(std::initializer_list<std::int64_t> ids) {
    return AccountFilter(std::set(ids));
  }

  bool is_all() const { return !ids_.has_value(); }
  // The explicit set; empty for All.
  const std::set<std::int64_t>& ids() const;

  bool allows(std::int64_t account_id) const;
  // "1" for All, "0" for an empty set, else `<column> IN (<ids ascending>)`. `column` must
  // be a column reference of the caller's query ("m.account_id", "+m.account_id"); any
  // other text gives "0", so nothing but a column name is ever spliced into the SQL.
  std::string clause(std::string_view column) const;
  AccountFilter intersect(const AccountFilter& other) const;

  friend bool operator==(const AccountFilter&, const AccountFilter&) = default;

 private:
  AccountFilter() = default;
  explicit AccountFilter(std::set<std::int64_t> ids) : ids_(std::move(ids)) {}

  std::optional<std::set<std::int64_t>> ids_;
};

}  // namespace orvel::store
