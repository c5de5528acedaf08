// One parameter value of a statement whose parameter list is built at run time (an IN list,
// optional conditions): NULL, an integer or a text. store::Sqlx binds a std::vector of them
// in order.
//
//   std::vector<store::SqlValue> params = {std::int64_t{7}, store::sql_value(maybe_name)};
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvel::store {

using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// The value of an optional column: NULL when absent.
template <class T>
SqlValue sql_value(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(*v);
  } else {
    return std::string(*v);
  }
}

// The ids as a JSON array ("[4,9]"), bound as one text to "IN (SELECT value FROM
// json_each(?N))": one statement of the cache serves any number of ids.
[[nodiscard]] std::string id_array(std::span<const std::int64_t> ids);

// The same for any other range of integers (a set, a vector of int) or of typed ids, which
// give their integer through value().
template <class Range>
[[nodiscard]] std::string id_array(const Range& ids) {
  if constexpr (std::is_convertible_v<const Range&, std::span<const std::int64_t>>) {
    return id_array(std::span<const std::int64_t>(ids));
  } else {
    std::vector<std::int64_t> values;
    for (const auto& id : ids) {
      if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(id)>>) {
        values.push_back(static_cast<std::int64_t>(id));
      } else {
        values.push_back(id.value());
      }
    }
    return id_array(std::span<const std::int64_t>(values));
  }
}

}  // namespace orvel::store
