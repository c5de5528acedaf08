// One configured database connection and the thin statement layer the store's jobs use.
// open_connection keys the encrypted file, checks the key, applies the pragmas of its
// role and registers orvel_fold; everything else in the store goes through jobs (db.h).
//
//   auto conn = orvel::store::open_connection(path, key, ConnectionRole::kReader);
//   auto st = conn->prepare("SELECT value FROM meta WHERE key = ?1");
//   st->bind(1, "rev");
//   if (auto row = st->step(); row && *row) use(st->column_text(0));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"
#include "orvel/store/sql_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::store {

class DbKey;
namespace detail {
struct CachedStatement;
class StatementCache;
}  // namespace detail

enum class ConnectionRole { kWriter, kReader };

// Statements a connection's statement cache keeps at most (Connection::prepare_cached).
inline constexpr std::size_t kStatementCacheCapacity = 256;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A statement lent by its connection's cache: reset and handed back when released.
  Statement(sqlite3* db, detail::CachedStatement* lent);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blobs are copied by the engine.
  [[nodiscard]] std::expected<void, StoreError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, StoreError> bind(int index, double value);
  [[nodiscard]] std::expected<void, StoreError> bind(int index, std::string_view value);
  [[nodiscard]] std::expected<void, StoreError> bind(int index, const char* value);
  [[nodiscard]] std::expected<void, StoreError> bind(int index,
                                                     std::span<const std::uint8_t> value);
  [[nodiscard]] std::expected<void, StoreError> bind_null(int index);
  // A text the engine reads where it lies, without its copy (a draft body of megabytes):
  // the caller keeps it alive and unchanged until this statement is done or destroyed.
  [[nodiscard]] std::expected<void, StoreError> bind_in_place(int index, std::string_view value);
  // NULL, an integer or a text, as the value holds.
  [[nodiscard]] std::expected<void, StoreError> bind(int index, const SqlValue& value);
  // Exact, so that a std::string argument picks neither the view nor the value.
  [[nodiscard]] std::expected<void, StoreError> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] std::expected<void, StoreError> bind(int index, int value) {
    return bind(index, static_cast<std::int64_t>(value));
  }

  // Advances: true when a row is ready, false when done.
  [[nodiscard]] std::expected<bool, StoreError> step();
  // Runs to completion, ignoring rows.
  [[nodiscard]] std::expected<void, StoreError> run();
  void reset();

  bool is_null(int column) const;
  // The value is stored as an integer (not a text, real or blob that would convert to one).
  bool is_integer(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Empty for NULL.
  std::string column_text(int column) const;
  // Empty for NULL.
  std::vector<std::uint8_t> column_blob(int column) const;
  int column_count() const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStatement* lent_ = nullptr;  // set for a statement of the cache
};

class Connection {
 public:
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs one or more statements as a batch.
  [[nodiscard]] std::expected<void, StoreError> exec(std::string_view sql) const;
  [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql) const;
  // As prepare, for statements run again and again: taken from the connection's statement
  // cache, compiled the first time and kept while the connection stays open (the least
  // recently used go when the cache is full). The statement is lent: released, it is reset
  // with its bindings cleared and goes back, so none keeps a read open. A text whose
  // statement is lent already (a nested use) is prepared afresh.
  [[nodiscard]] std::expected<Statement, StoreError> prepare_cached(std::string_view sql) const;
  // Statements the cache holds now.
  std::size_t cached_statements() const;
  // First column of the first row: none when no row (or NULL).
  [[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> query_int64(
      std::string_view sql) const;
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> query_text(
      std::string_view sql) const;
  // Closes now and reports a failure (the destructor closes silently).
  [[nodiscard]] std::expected<void, StoreError> close();
  // True while a transaction is open (the engine is not in autocommit mode).
  bool in_transaction() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

 private:
  void drop_cache();

  sqlite3* db_ = nullptr;
  mutable std::unique_ptr<detail::StatementCache> cache_;
};

// Prepares `sql` from the connection's statement cache, binds `values` from ?1 and runs it to
// the end: one write of an owner's function, in the caller's transaction.
[[nodiscard]] std::expected<void, StoreError> run_cached(const Connection& conn,
                                                         std::string_view sql,
                                                         std::initializer_list<SqlValue> values);

// How long a statement waits for a lock held by another connection before it fails busy.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// Opens and configures one connection: the writer read-write (created when missing, the
// files kept owner-only), a reader read-only; the key applied and checked (WrongKey when it does
// not open the file); the pragmas of the role and its busy timeout; orvel_fold registered.
[[nodiscard]] std::expected<Connection, StoreError> open_connection(
    const std::filesystem::path& path, const DbKey& key, ConnectionRole role,
    std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);

// Keeps a database file and its "-wal", "-shm" and "-journal" companions owner-only
// (0600): with `create`, makes the missing database file so; narrows any of them that
// others may use. The engine gives the companions it creates the database file's mode.
// Special names (":memory:", "file:" URIs) are left alone. Io on a failure.
[[nodiscard]] std::expected<void, StoreError> keep_owner_only(const std::filesystem::path& path,
                                                              bool create);

// Executes the raw-key statement `name` ("key" to open, "rekey" to re-encrypt) for `key`;
// the statement text is wiped whether it succeeds or not.
[[nodiscard]] std::expected<void, StoreError> exec_key_statement(const Connection& conn,
                                                                 const DbKey& key,
                                                                 std::string_view name);

// The key test of a keyed connection: reads sqlite_master; WrongKey when the engine finds
// no database under the key ("not a database"), the engine error otherwise.
[[nodiscard]] std::expected<void, StoreError> check_key(const Connection& conn);

// Registers the deterministic SQL functions orvel_fold(text), full Unicode lower case, and
// orvel_trim(text), the text without Unicode white space at either end. NULL gives NULL;
// any other type (and, for orvel_fold, text that is not UTF-8) is an SQL error.
[[nodiscard]] std::expected<void, StoreError> register_fold(sqlite3* db);

}  // namespace orvel::store
