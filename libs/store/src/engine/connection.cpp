#include "orvel/store/connection.h"

#include "orvel/base/expected.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/cached_statement.h"
#include "engine/cipher_contexts.h"
#include "engine/engine_log.h"
#include "engine/wal_batch.h"
#include "orvel/base/ascii.h"
#include "orvel/store/key.h"
#include "schema_scripts.h"
#include "search/fts_tokens.h"

namespace orvel::store {

namespace {

constexpr const char* kReaderPragmas =
    "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA query_only = ON;";
// A reader's page cache in KiB. A nearest-neighbour query reads every vector of its context
// group; each page read from the file is decrypted and checked again, so a group that does
// not fit is read whole from the file on every query (10,000 vectors of 512 floats are
// about 21 MB: 120 ms a query with the engine's default 2 MB, 6 ms once cached). The cache
// fills only as far as reads need it.
constexpr std::int64_t kReaderCacheKib = 32 * 1024;
constexpr const char* kWriterPragmas =
    "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA synchronous = FULL;";

std::expected<void, StoreError> configure_writer(const Connection& conn) {
  ORVEL_TRY(auto mode, conn.query_text("PRAGMA journal_mode = WAL"));
  if (!mode || !base::ascii_iequals(*mode, "wal"))
    return std::unexpected(StoreError::invalid("journal_mode=WAL refused"));
  ORVEL_TRY_VOID(conn.exec(kWriterPragmas));
  // The cipher turns full secure delete on with the key: every page a b-tree frees (the
  // full-text index's merges free thousands in a sync) is zeroed and written to the log, a
  // page more for each one freed. FAST still zeroes what a delete leaves inside the pages it
  // writes anyway; a freed page keeps its encrypted bytes until it is reused or vacuumed.
  return conn.exec("PRAGMA secure_delete = FAST;");
}

}  // namespace

// One compiled statement; an empty text is an error of the query layer.
std::expected<sqlite3_stmt*, StoreError> detail::compile(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(engine_error(db, rc));
  }
  if (st == nullptr) return std::unexpected(StoreError::query("empty statement"));
  return st;
}

// ---- Statement ----

Statement::Statement(sqlite3* db, detail::CachedStatement* lent)
    : db_(db), stmt_(lent->stmt), lent_(lent) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (lent_->orphaned) {
    sqlite3_finalize(stmt_);
    delete lent_;
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    lent_->lent = false;
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

#define ORVEL_BIND_RESULT(call)                                           \
  do {                                                                    \
    int rc_ = (call);                                                     \
    if (rc_ != SQLITE_OK) return std::unexpected(engine_error(db_, rc_)); \
    return {};                                                            \
  } while (0)

std::expected<void, StoreError> Statement::bind(int index, std::int64_t value) {
  ORVEL_BIND_RESULT(sqlite3_bind_int64(stmt_, index, value));
}
std::expected<void, StoreError> Statement::bind(int index, double value) {
  ORVEL_BIND_RESULT(sqlite3_bind_double(stmt_, index, value));
}
std::expected<void, StoreError> Statement::bind(int index, std::string_view value) {
  ORVEL_BIND_RESULT(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
std::expected<void, StoreError> Statement::bind(int index, const char* value) {
  if (value == nullptr) return bind_null(index);
  return bind(index, std::string_view(value));
}
std::expected<void, StoreError> Statement::bind(int index, std::span<const std::uint8_t> value) {
  ORVEL_BIND_RESULT(
      sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}
std::expected<void, StoreError> Statement::bind_in_place(int index, std::string_view value) {
  ORVEL_BIND_RESULT(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}
std::expected<void, StoreError> Statement::bind_null(int index) {
  ORVEL_BIND_RESULT(sqlite3_bind_null(stmt_, index));
}
std::expected<void, StoreError> Statement::bind(int index, const SqlValue& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return bind(index, *n);
  if (const auto* text = std::get_if<std::string>(&value))
    return bind(index, std::string_view(*text));
  return bind_null(index);
}

#undef ORVEL_BIND_RESULT

std::expected<bool, StoreError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(db_, rc));
}

std::expected<void, StoreError> Statement::run() {
  for (;;) {
    ORVEL_TRY(auto row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
bool Statement::is_integer(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}
std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, bytes + sqlite3_column_bytes(stmt_, column)};
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop_cache();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  drop_cache();
  sqlite3_close_v2(db_);
}

void Connection::drop_cache() { cache_.reset(); }

std::expected<Statement, StoreError> Connection::prepare_cached(std::string_view sql) const {
  if (!cache_) cache_ = std::make_unique<detail::StatementCache>(db_);
  return cache_->lend(sql);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

std::expected<void, StoreError> Connection::exec(std::string_view sql) const {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db_, rc));
  return {};
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) const {
  ORVEL_TRY(auto st, detail::compile(db_, sql));
  return Statement(db_, st);
}

std::expected<std::optional<std::int64_t>, StoreError> Connection::query_int64(
    std::string_view sql) const {
  ORVEL_TRY(auto st, prepare(sql));
  ORVEL_TRY(auto row, st.step());
  if (!row || st.is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st.column_int64(0));
}

std::expected<std::optional<std::string>, StoreError> Connection::query_text(
    std::string_view sql) const {
  ORVEL_TRY(auto st, prepare(sql));
  ORVEL_TRY(auto row, st.step());
  if (!row || st.is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

std::expected<void, StoreError> Connection::close() {
  drop_cache();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db_, rc));
  db_ = nullptr;
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- setup ----

std::expected<void, StoreError> exec_key_statement(const Connection& conn, const DbKey& key,
                                                   std::string_view name) {
  SecretText statement = key.pragma_statement(name);
  char* err = nullptr;
  int rc = sqlite3_exec(conn.handle(), statement.c_str(), nullptr, nullptr, &err);
  statement.wipe();
  sqlite3_free(err);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(conn.handle(), rc));
  return {};
}

std::expected<void, StoreError> check_key(const Connection& conn) {
  sqlite3_stmt* st = nullptr;
  int rc =
      sqlite3_prepare_v2(conn.handle(), "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  StoreError failure = rc == SQLITE_OK ? StoreError::closed() : engine_error(conn.handle(), rc);
  sqlite3_finalize(st);
  if (rc == SQLITE_OK) return {};
  if ((rc & 0xFF) == SQLITE_NOTADB) return std::unexpected(StoreError::wrong_key());
  return std::unexpected(failure);
}

std::expected<void, StoreError> keep_owner_only(const std::filesystem::path& path, bool create) {
  const std::string& name = path.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return {};
  std::string file;
  // The error number is read before the message is built.
  auto failed = [&file](const char* what) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(StoreError::io(ec, std::string(what) + " " + file));
  };
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    file = name + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed("stat");
      if (!create || *suffix != '\0') continue;
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return failed("create");
      if (fd >= 0) ::close(fd);
      continue;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0) return failed("chmod");
  }
  return {};
}

std::expected<Connection, StoreError> open_connection(const std::filesystem::path& path,
                                                      const DbKey& key, ConnectionRole role,
                                                      std::chrono::milliseconds busy_timeout) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos)
    return std::unexpected(StoreError::sqlite({.engine = true,
                                               .primary = SQLITE_CANTOPEN,
                                               .extended = SQLITE_CANTOPEN,
                                               .message = "path contains a NUL byte"}));
  detail::install_engine_log();
  detail::install_cipher_contexts();
  detail::install_wal_batching();
  // A file the engine cannot open fails in the engine's words; one it opens but that could
  // not be made owner-only is still refused, with the reason.
  std::expected<void, StoreError> owner_only;
  if (role == ConnectionRole::kWriter) owner_only = keep_owner_only(path, true);
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= role == ConnectionRole::kWriter ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                           : SQLITE_OPEN_READONLY;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(raw, rc));
  if (!owner_only) return std::unexpected(std::move(owner_only.error()));
  ORVEL_TRY_VOID(exec_key_statement(conn, key, "key"));
  ORVEL_TRY_VOID(conn.exec("PRAGMA cipher_memory_security = OFF;"));
  ORVEL_TRY_VOID(check_key(conn));
  if (role == ConnectionRole::kWriter) ORVEL_TRY_VOID(detail::register_token_replay(conn.handle()));
  ORVEL_TRY_VOID(conn.exec("PRAGMA busy_timeout = " + std::to_string(busy_timeout.count()) + ";"));
  // Before query_only: the views are the connection's own temporary schema, kept in memory.
  ORVEL_TRY_VOID(conn.exec("PRAGMA temp_store = MEMORY;"));
  // The areas' published views: temporary, so a read-only connection makes them too.
  for (const auto& script : schema_scripts::views()) ORVEL_TRY_VOID(conn.exec(script.second));
  // A table rebuild (new table, copy, drop, rename back) would be refused while a view names
  // the dropped table: the engine's newer rename re-checks every view. The rebuilds want the
  // names kept as they are, which is what the older rename does.
  if (role == ConnectionRole::kWriter) ORVEL_TRY_VOID(conn.exec("PRAGMA legacy_alter_table = ON;"));
  if (role == ConnectionRole::kReader) {
    ORVEL_TRY_VOID(conn.exec(kReaderPragmas));
    ORVEL_TRY_VOID(conn.exec("PRAGMA cache_size = -" + std::to_string(kReaderCacheKib) + ";"));
  } else {
    ORVEL_TRY_VOID(configure_writer(conn));
    // The writer re-reads what its transactions touch (conversation projections, indexes);
    // with the engine's default 2 MB most of those pages are decrypted again every time.
    ORVEL_TRY_VOID(conn.exec("PRAGMA cache_size = -" + std::to_string(kReaderCacheKib) + ";"));
  }
  ORVEL_TRY_VOID(register_fold(conn.handle()));
  return conn;
}

std::expected<void, StoreError> run_cached(const Connection& conn, std::string_view sql,
                                           std::initializer_list<SqlValue> values) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  int i = 0;
  for (const auto& v : values) ORVEL_TRY_VOID(st.bind(++i, v));
  return st.run();
}

}  // namespace orvel::store
