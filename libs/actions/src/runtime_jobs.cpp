// The runtime's store reads.
#include "orvel/actions/runtime_jobs.h"

#include <string>
#include <string_view>

#include "orvel/store/connection.h"

namespace orvel::actions::runtime_jobs {
namespace {

StoreResult<std::vector<std::int64_t>> ids_of(const store::Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(st->column_int64(0));
  }
}

}  // namespace

StoreResult<std::vector<std::int64_t>> startup_account_ids(const store::Connection& conn) {
  return ids_of(conn, "SELECT id FROM v_account WHERE status != 'removing' ORDER BY ord, id");
}

StoreResult<std::vector<std::int64_t>> all_account_ids(const store::Connection& conn) {
  return ids_of(conn, "SELECT id FROM v_account");
}

StoreResult<std::vector<std::int64_t>> retention_account_ids(const store::Connection& conn) {
  return ids_of(conn, "SELECT id FROM v_account ORDER BY id");
}

StoreResult<bool> carry_overs_pending(const store::Connection& conn) {
  std::string places;
  for (std::size_t i = 0; i < kCarryOverMarks.size(); ++i) places += i ? ", ?" : "?";
  const std::string sql = "SELECT (SELECT count(DISTINCT key) FROM v_meta WHERE key IN (" + places +
                          ")) < " + std::to_string(kCarryOverMarks.size()) + "\n" +
                          std::string(23, ' ') + "AND EXISTS(SELECT 1 FROM v_account)";
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < kCarryOverMarks.size(); ++i) {
    if (auto bound = st->bind(static_cast<int>(i + 1), kCarryOverMarks[i]); !bound) {
      return std::unexpected(bound.error());
    }
  }
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row && st->column_int64(0) != 0;
}

StoreResult<std::int64_t> max_message_id(const store::Connection& conn) {
  auto st = conn.prepare_cached("SELECT COALESCE(MAX(id), 0) FROM v_message");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->column_int64(0) : 0;
}

}  // namespace orvel::actions::runtime_jobs
