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

}  // namespace orvel::store
