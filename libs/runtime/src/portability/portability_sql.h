// Shared helpers of the export, the import plan and its apply: statements with the store's
// error mapping, row loops and the reading of stored JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/contract/codec.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"

namespace orvel::runtime::portability::sql {

using Sqlx = store::Sqlx<&store::to_api_error>;
using contract::error::ApiError;
template <class T>
using Result = std::expected<T, ApiError>;

// Runs `sql` and calls `row(statement)` for every row; the first error ends the loop.
template <class F, class... A>
Result<void> each(const store::Connection& conn, std::string_view sql, F&& row, const A&... args) {
  auto st = Sqlx::query(conn, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto more = Sqlx::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto done = row(*st);
    if (!done) return std::unexpected(std::move(done.error()));
  }
}

// A stored JSON text as a value: none for NULL or a text that is not one JSON value
// (nested at most 127 levels, blanks around it allowed).
inline std::optional<nlohmann::json> parse_stored_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = contract::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// JSON equality where an integer never equals a fraction of the same value.
inline bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  const bool ai = a.is_number_integer();
  const bool bi = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (ai != bi) return false;
    if (ai) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      }
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const auto& u = a.is_number_unsigned() ? a : b;
        const auto& s = a.is_number_unsigned() ? b : a;
        return s.get<std::int64_t>() >= 0 &&
               u.get<std::uint64_t>() == static_cast<std::uint64_t>(s.get<std::int64_t>());
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace orvel::runtime::portability::sql
