// Statement helpers of the compose library: positional binding of SqlParam values and the
// few one-statement shapes its SQL takes. Errors pass through db::sql.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/drafts.h"
#include "orvel/store/connection.h"

namespace orvel::compose::sql {

[[nodiscard]] std::expected<void, store::StoreError> bind(store::Statement& st, int index,
                                                          const SqlParam& value);
[[nodiscard]] std::expected<void, store::StoreError> bind_all(store::Statement& st,
                                                              const std::vector<SqlParam>& values);

inline SqlParam opt(const std::optional<std::int64_t>& v) {
  return v ? SqlParam(*v) : SqlParam(std::monostate{});
}
inline SqlParam opt(const std::optional<std::string>& v) {
  return v ? SqlParam(*v) : SqlParam(std::monostate{});
}

// Runs one statement; answers the number of rows it changed.
[[nodiscard]] ApiResult<std::int64_t> run(const store::Connection& conn, std::string_view text,
                                          const std::vector<SqlParam>& params);
// Runs one statement for its effect.
[[nodiscard]] ApiResult<void> exec(const store::Connection& conn, std::string_view text,
                                   const std::vector<SqlParam>& params);
// The first column of the first row as an integer; none without a row or for NULL.
[[nodiscard]] ApiResult<std::optional<std::int64_t>> one_int(const store::Connection& conn,
                                                             std::string_view text,
                                                             const std::vector<SqlParam>& params);
// The first column of every row, as integers.
[[nodiscard]] ApiResult<std::vector<std::int64_t>> ints(const store::Connection& conn,
                                                        std::string_view text,
                                                        const std::vector<SqlParam>& params);
// Whether the statement gives a row.
[[nodiscard]] ApiResult<bool> exists(const store::Connection& conn, std::string_view text,
                                     const std::vector<SqlParam>& params);

}  // namespace orvel::compose::sql
