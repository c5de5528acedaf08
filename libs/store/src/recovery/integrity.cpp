#include "orvel/store/integrity.h"

#include <sqlite3.h>

#include <algorithm>

#include "orvel/base/expected.h"

namespace orvel::store {

bool detail::damage_code(int code) {
  code &= 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_NOMEM;
}

namespace integrity {

namespace {

// A page the engine could not deliver. The cipher layer reports a page that fails its
// authentication code as a plain error (and every later page as out of memory), the disk
// as an I/O error: each becomes a corruption, so that the reader that met it is replaced.
std::optional<StoreError> unreadable_page(const StoreError& error) {
  if (error.kind() != StoreErrorKind::kSqlite || !error.sqlite_error().engine) return std::nullopt;
  const int primary = error.sqlite_error().primary & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_INTERRUPT)
    return std::nullopt;
  return StoreError::sqlite({.engine = true,
                             .primary = SQLITE_CORRUPT,
                             .extended = SQLITE_CORRUPT,
                             .message = "page unreadable: " + error.sqlite_error().message});
}

// True when the page's bytes past the file header are all zero.
bool blank(const Statement& st) {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st.handle(), 0));
  const int size = sqlite3_column_bytes(st.handle(), 0);
  for (int i = 100; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::expected<std::int64_t, StoreError> page_count(const Connection& conn) {
  ORVEL_TRY(auto count, conn.query_int64("PRAGMA page_count"));
  return count.value_or(0);
}

std::expected<std::int64_t, StoreError> read_pages(const Connection& conn, std::int64_t first,
                                                   std::int64_t count,
                                                   std::optional<std::int64_t>& damaged) {
  damaged.reset();
  ORVEL_TRY(auto pages, page_count(conn));
  const std::int64_t end = std::min(pages + 1, first + std::max<std::int64_t>(count, 0));
  // One page a step: the table's own plan reads a range from the first page on.
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT data FROM sqlite_dbpage WHERE pgno = ?1"));
  auto read = [&](std::int64_t page) -> std::expected<bool, StoreError> {
    st.reset();
    ORVEL_TRY_VOID(st.bind(1, page));
    auto row = st.step();
    if (!row) {
      auto unreadable = unreadable_page(row.error());
      if (!unreadable) return std::unexpected(std::move(row.error()));
      damaged = page;
      return std::unexpected(std::move(*unreadable));
    }
    return *row && blank(st);
  };
  for (std::int64_t page = std::max<std::int64_t>(first, 1); page < end; ++page) {
    ORVEL_TRY(bool zeros, read(page));
    // The cipher layer hands a page that fails its check over as zeros and fails every
    // read after it; a page that is zeros indeed reads again.
    if (zeros) ORVEL_TRY_VOID(read(page));
  }
  return std::max(end, first);
}

bool is_damage(const StoreError& error) {
  return error.kind() == StoreErrorKind::kSqlite && error.sqlite_error().engine &&
         detail::damage_code(error.sqlite_error().primary);
}

std::expected<std::vector<BtreeObject>, StoreError> btree_objects(const Connection& conn) {
  std::vector<BtreeObject> out{{"sqlite_schema", "table", "sqlite_schema"}};
  ORVEL_TRY(auto st,
            conn.prepare("SELECT name, type, tbl_name FROM sqlite_schema WHERE rootpage > 0 "
                         "AND type IN ('table', 'index') ORDER BY rowid"));
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  }
  return out;
}

std::expected<bool, StoreError> holds_pages(const Connection& conn, const std::string& name,
                                            std::span<const std::int64_t> pages) {
  auto unreadable_or = [](StoreError error) {
    auto unreadable = unreadable_page(error);
    return std::unexpected(unreadable ? std::move(*unreadable) : std::move(error));
  };
  ORVEL_TRY(auto st, conn.prepare("SELECT pageno FROM dbstat WHERE name = ?1"));
  ORVEL_TRY_VOID(st.bind(1, name));
  bool holds = false;
  for (;;) {
    auto row = st.step();
    if (!row) return unreadable_or(std::move(row.error()));
    if (!*row) break;
    const std::int64_t page = st.column_int64(0);
    holds = holds || std::find(pages.begin(), pages.end(), page) != pages.end();
  }
  // A damaged page read last spoils only the reads after it: one more read tells.
  if (auto probe = conn.query_int64("SELECT count(*) FROM sqlite_schema"); !probe)
    return unreadable_or(std::move(probe.error()));
  return holds;
}

}  // namespace integrity
}  // namespace orvel::store
