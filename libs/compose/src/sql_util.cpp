/*
 * Runs one SQL statement per call and gives its result in the shape the caller needs: a change
 * count, nothing, one integer, a list of integers or a yes or no. The helpers prepare a cached
 * statement, bind the parameters in order and step it inside a lambda that speaks StoreError;
 * db::sql then turns a failure into an API error. Nothing here opens a transaction, so grouping
 * several calls is up to the caller.
 */
#include "sql_util.h"

#include "orvel/base/expected.h"

namespace orvel::compose::sql {

std::expected<void, store::StoreError> bind(store::Statement& st, int index,
                                            const SqlParam& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return st.bind(index, *i);
  if (const auto* s = std::get_if<std::string>(&value)) return st.bind(index, std::string_view(*s));
  // Neither an integer nor a string, so the value is the empty one that opt makes from a missing
  // optional, and it is bound as NULL.
  return st.bind_null(index);
}

std::expected<void, store::StoreError> bind_all(store::Statement& st,
                                                const std::vector<SqlParam>& values) {
  // SQLite numbers parameters from 1, so values[0] goes to ?1 and values[1] to ?2. The first bind
  // that fails ends the loop.
  int index = 1;
  for (const auto& value : values) ORVEL_TRY_VOID(bind(st, index++, value));
  return {};
}

ApiResult<std::int64_t> run(const store::Connection& conn, std::string_view text,
                            const std::vector<SqlParam>& params) {
  auto done = [&]() -> std::expected<std::int64_t, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    ORVEL_TRY_VOID(bind_all(st, params));
    ORVEL_TRY_VOID(st.run());
    // Read straight after the run, because the connection keeps the count of its latest change
    // only.
    return conn.changes();
  }();
  if (!done) return std::unexpected(db::sql(done.error()));
  return *done;
}

ApiResult<void> exec(const store::Connection& conn, std::string_view text,
                     const std::vector<SqlParam>& params) {
  ORVEL_TRY_VOID(run(conn, text, params));
  return {};
}

ApiResult<std::optional<std::int64_t>> one_int(const store::Connection& conn, std::string_view text,
                                               const std::vector<SqlParam>& params) {
  auto value = [&]() -> std::expected<std::optional<std::int64_t>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    ORVEL_TRY_VOID(bind_all(st, params));
    ORVEL_TRY(bool row, st.step());
    // No row and a NULL column give the same answer, so a caller that must tell them apart needs
    // exists as well.
    if (!row || st.is_null(0)) return std::nullopt;
    return st.column_int64(0);
  }();
  if (!value) return std::unexpected(db::sql(value.error()));
  return *value;
}

ApiResult<std::vector<std::int64_t>> ints(const store::Connection& conn, std::string_view text,
                                          const std::vector<SqlParam>& params) {
  auto values = [&]() -> std::expected<std::vector<std::int64_t>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    ORVEL_TRY_VOID(bind_all(st, params));
    std::vector<std::int64_t> out;
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      out.push_back(st.column_int64(0));
    }
    return out;
  }();
  if (!values) return std::unexpected(db::sql(values.error()));
  return std::move(*values);
}

ApiResult<bool> exists(const store::Connection& conn, std::string_view text,
                       const std::vector<SqlParam>& params) {
  auto value = [&]() -> std::expected<bool, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    ORVEL_TRY_VOID(bind_all(st, params));
    // Only the first step is taken and no column is read, so a row holding 0 or NULL still counts
    // as true.
    return st.step();
  }();
  if (!value) return std::unexpected(db::sql(value.error()));
  return *value;
}

}  // namespace orvel::compose::sql
