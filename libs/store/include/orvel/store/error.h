// StoreError: the one error type of the store. Every store function and every job
// result that fails carries one; display() gives the text logs show, and
// to_api_error() (api_error.h) is the fixed conversion used at an operation's edge.
//
//   if (!r && r.error().kind() == StoreErrorKind::kWrongKey) ask_for_recovery();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;

namespace orvel::store {

// Declaration order is part of the contract (logs and tests refer to it).
enum class StoreErrorKind : std::uint8_t {
  kWrongKey,
  kSchemaMismatch,
  kSchemaTooNew,
  kSchemaTooOld,
  kCipherProvider,
  kReentrant,
  kClosed,
  kBlobTooLarge,
  kNotFound,
  kInvalid,
  kKeyStore,
  kSimulatedCrash,
  kMigration,
  kSqlite,
  kIo,
  kJson,
  kDamaged,
};

// An engine failure (result codes and message) or a failure of the query layer
// (no row where one was required, wrong column type, ...), which has no result code.
struct SqliteError {
  bool engine = true;
  int primary = 0;   // SQLITE_* primary result code; 0 for query-layer errors
  int extended = 0;  // extended result code
  std::string message;
};

class StoreError {
 public:
  static StoreError wrong_key() { return StoreError(StoreErrorKind::kWrongKey); }
  static StoreError schema_mismatch(std::string stored, std::string compiled);
  static StoreError schema_too_new(std::uint32_t db, std::uint32_t app);
  static StoreError schema_too_old(std::uint32_t db, std::uint32_t min);
  static StoreError cipher_provider() { return StoreError(StoreErrorKind::kCipherProvider); }
  static StoreError reentrant() { return StoreError(StoreErrorKind::kReentrant); }
  static StoreError closed() { return StoreError(StoreErrorKind::kClosed); }
  static StoreError blob_too_large() { return StoreError(StoreErrorKind::kBlobTooLarge); }
  static StoreError not_found() { return StoreError(StoreErrorKind::kNotFound); }
  // `message` is a fixed text of the raising code (it is kept by reference).
  static StoreError invalid(const char* message);
  static StoreError key_store(std::string message);
  static StoreError simulated_crash() { return StoreError(StoreErrorKind::kSimulatedCrash); }
  static StoreError migration() { return StoreError(StoreErrorKind::kMigration); }
  static StoreError sqlite(SqliteError error);
  // A failure of the query layer (no result code).
  static StoreError query(std::string message);
  static StoreError io(std::error_code ec, std::string context = {});
  static StoreError io(std::string message);
  static StoreError json(std::string message);
  // A write refused because the database file is known to be damaged: the store reads on
  // and writes nothing until a copy is restored.
  static StoreError damaged() { return StoreError(StoreErrorKind::kDamaged); }

  StoreErrorKind kind() const { return kind_; }

  // Payloads, meaningful only for the kinds that carry them.
  const std::string& stored() const { return text_; }     // SchemaMismatch
  const std::string& compiled() const { return text2_; }  // SchemaMismatch
  std::uint32_t db_version() const { return first_; }     // SchemaTooNew, SchemaTooOld
  std::uint32_t app_version() const { return second_; }   // SchemaTooNew
  std::uint32_t min_version() const { return second_; }   // SchemaTooOld
  std::string_view invalid_message() const { return invalid_ ? invalid_ : ""; }  // Invalid
  const std::string& message() const { return text_; }         // KeyStore, Io, Json
  const SqliteError& sqlite_error() const { return sqlite_; }  // Sqlite

  // The display text of the variant.
  std::string display() const;

 private:
  explicit StoreError(StoreErrorKind kind) : kind_(kind) {}

  StoreErrorKind kind_;
  std::uint32_t first_ = 0;
  std::uint32_t second_ = 0;
  const char* invalid_ = nullptr;
  std::string text_;
  std::string text2_;
  SqliteError sqlite_;
};

// The display text of Damaged; also what a refused write tells its caller.
inline constexpr std::string_view kDamagedText =
    "database damaged: read-only until a copy is restored";

// What a refused write tells an operation's caller: that the database is damaged and the way
// on.
inline constexpr std::string_view kDamagedRefusal =
    "database damaged: writes are refused until a copy is restored (quit orvel and start it "
    "with --restore-copy)";

// The developer command named in the SchemaMismatch text.
inline constexpr std::string_view kDevResetCommand = "orvel-dev reset-db";

// An engine failure of `db` for result code `rc`, as a Sqlite store error.
StoreError engine_error(sqlite3* db, int rc);

}  // namespace orvel::store
