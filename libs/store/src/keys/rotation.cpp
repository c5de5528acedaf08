// Key rotation under a journal. Every step that changes the disk is followed by a durable
// journal write naming it, so recovery can tell from the journal alone which keys may
// open the database and whether the backup copy is complete.
#include "orvel/store/rotation.h"

#include "orvel/base/expected.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/engine_log.h"
#include "orvel/store/backup.h"
#include "orvel/store/connection.h"
#include "orvel/store/vector_extension.h"

namespace orvel::store {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the numeric value of RotationStep, so the order must match the enum. The names are
// written into journals, and renaming one would make an existing journal unreadable.
constexpr std::array<std::string_view, 7> kStepNames = {
    "begin",    "backup_written", "candidate_saved", "rekeyed",
    "verified", "switched",       "backup_deleted"};
// The order matters twice: journal_from() picks values by position, and a journal in array form is
// read in this order.
constexpr std::array<std::string_view, 5> kFields = {"old_generation", "new_generation",
                                                     "backup_path", "step", "managed_backups"};

std::error_code errno_code() { return {errno, std::generic_category()}; }

bool file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder alone decides the place: "/d/app.db" with "rotation.json" gives "/d/rotation.json".
// Databases in one folder therefore share one journal path.
std::filesystem::path beside(const std::filesystem::path& db_path, const std::string& name) {
  return db_path.parent_path() / name;
}

// Appends to the full name and does not replace the extension: "app.db" with "-wal" gives
// "app.db-wal", the name SQLite uses.
std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  auto out = path;
  out += suffix;
  return out;
}

StoreError json_error(const std::string& what) { return StoreError::json(what); }

std::expected<std::uint32_t, StoreError> generation_of(const Json& value, std::string_view field) {
  // The type test refuses -1 and 2.0, and the range test refuses 4294967296, which the cast below
  // would otherwise turn into 0.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFull)
    return std::unexpected(json_error(std::string(field) + ": expected an unsigned 32-bit number"));
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::expected<std::filesystem::path, StoreError> path_of(const Json& value,
                                                         std::string_view field) {
  if (!value.is_string())
    return std::unexpected(json_error(std::string(field) + ": expected text"));
  return std::filesystem::path(value.get<std::string>());
}

// Reads the five values in field order.
std::expected<RotationJournal, StoreError> journal_from(const std::array<const Json*, 5>& v) {
  RotationJournal out;
  ORVEL_TRY(out.old_generation, generation_of(*v[0], kFields[0]));
  ORVEL_TRY(out.new_generation, generation_of(*v[1], kFields[1]));
  ORVEL_TRY(out.backup_path, path_of(*v[2], kFields[2]));
  if (!v[3]->is_string()) return std::unexpected(json_error("step: expected text"));
  auto step = rotation_step_from_text(v[3]->get<std::string>());
  if (!step) return std::unexpected(json_error("step: unknown value"));
  out.step = *step;
  if (!v[4]->is_array()) return std::unexpected(json_error("managed_backups: expected an array"));
  for (const auto& item : *v[4]) {
    ORVEL_TRY(auto path, path_of(item, kFields[4]));
    out.managed_backups.push_back(std::move(path));
  }
  return out;
}

std::expected<void, StoreError> write_journal(const std::filesystem::path& db_path,
                                              RotationJournal& journal, RotationStep step) {
  // The caller's journal is updated as well, so it holds the step even if the write then fails.
  journal.step = step;
  ORVEL_TRY(auto text, rotation::journal_text(journal));
  return write_atomic(rotation::journal_path(db_path), text);
}

// A plain keyed connection for the key test: no setup beyond the key, never creates.
std::optional<Connection> open_keyed(const std::filesystem::path& path, const DbKey& key) {
  struct stat st {};
  // SQLite opens an empty file as a new, empty database whatever the key, so a file without
  // content is ruled out first.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  detail::install_engine_log();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is examined, because SQLite can hand back a handle even when the open fails.
  Connection conn(raw);
  if (rc != SQLITE_OK || !exec_key_statement(conn, key, "key")) return std::nullopt;
  return conn;
}

bool passes_key_test(const Connection& conn) {
  // Setting a key does not by itself prove it right; this check has to read pages and fails if
  // they do not decrypt.
  auto check = conn.query_text("PRAGMA quick_check");
  if (!check || check->value_or("") != "ok") return false;
  // An intact database without exactly one schema_hash row is refused too, so a readable but
  // unrelated or unfinished file does not count.
  auto stamped = conn.query_int64("SELECT count(*) FROM meta WHERE key = 'schema_hash'");
  return stamped && stamped->value_or(0) == 1;
}

// Re-keys each listed backup that still exists and is not yet under the new key.
std::expected<void, StoreError> rekey_managed(const std::vector<std::filesystem::path>& paths,
                                              const DbKey& old_key, const DbKey& new_key) {
  for (const auto& path : paths) {
    // Skipping files already under the new key makes the loop repeatable: if a run stopped after
    // two of five backups, the next one carries on with the third.
    if (!file_present(path) || rotation::opens_with(path, new_key)) continue;
    auto conn = open_keyed(path, old_key);
    if (!conn || !passes_key_test(*conn))
      return std::unexpected(
          StoreError::key_store("managed backup opens with neither recorded key"));
    ORVEL_TRY_VOID(exec_key_statement(*conn, new_key, "rekey"));
    // Closed explicitly so that a failure is reported, and before the file is opened again for the
    // test.
    ORVEL_TRY_VOID(conn->close());
    if (!rotation::opens_with(path, new_key))
      return std::unexpected(
          StoreError::key_store("re-keyed backup does not open with the new key"));
  }
  return {};
}

// Copies the rotation backup back over the database: through a flushed restore copy and
// a rename, so the database file is never half-written.
std::expected<void, StoreError> restore_backup(const std::filesystem::path& db_path,
                                               const RotationJournal& journal,
                                               const DbKey& old_key) {
  auto restore = with_suffix(db_path, ".restore");
  std::error_code ec;
  // An older ".restore" file left by an interrupted attempt is overwritten.
  std::filesystem::copy_file(journal.backup_path, restore,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(StoreError::io(ec, "copy " + journal.backup_path.string()));
  int fd = ::open(restore.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StoreError::io(errno_code(), "open " + restore.string()));
  int rc = 0;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  auto flush_error = errno_code();
  ::close(fd);
  if (rc != 0) return std::unexpected(StoreError::io(flush_error, "flush " + restore.string()));
  // The copy is tested before the database or its side files are touched, so a bad backup leaves
  // them as they were.
  if (!rotation::opens_with(restore, old_key)) {
    ORVEL_TRY_VOID(remove_durable(restore));
    return std::unexpected(StoreError::key_store("restored backup copy does not verify"));
  }
  // The log and shared-memory files belong to the database being replaced. They go before the
  // rename, so that the restored file is not paired with a log that was written for another one.
  ORVEL_TRY_VOID(remove_durable(with_suffix(db_path, "-wal")));
  ORVEL_TRY_VOID(remove_durable(with_suffix(db_path, "-shm")));
  if (::rename(restore.c_str(), db_path.c_str()) != 0)
    return std::unexpected(StoreError::io(errno_code(), "rename " + restore.string()));
  auto folder = db_path.parent_path();
  return sync_dir(folder.empty() ? std::filesystem::path(".") : folder);
}

// Settles on `keep` and clears up. The journal goes last: if a step before it fails or is
// interrupted, recovery can start again, and the steps already done do no harm when repeated. The
// active generation is set before the other key is removed, so the record does not point at a
// deleted key.
std::expected<void, StoreError> finish_recovery(const std::filesystem::path& db_path,
                                                KeyStore& keys, const RotationJournal& journal,
                                                std::uint32_t keep, bool other_present,
                                                std::uint32_t other) {
  ORVEL_TRY_VOID(keys.set_active(keep));
  ORVEL_TRY_VOID(remove_durable(journal.backup_path));
  if (other_present) {
    ORVEL_TRY_VOID(keys.remove(other));
  }
  return remove_durable(rotation::journal_path(db_path));
}

// Steps 7 and 11 of a rotation: the backup copy, and the re-key with its checkpoint.
std::expected<void, StoreError> write_backup_copy(const std::filesystem::path& db_path,
                                                  const std::filesystem::path& backup_path,
                                                  const DbKey& old_key) {
  ORVEL_TRY(auto conn, open_connection(db_path, old_key, ConnectionRole::kWriter));
  // The copy stays under the old key, which is why restoring it later needs that key.
  ORVEL_TRY_VOID(backup::backup_connection(conn, backup_path, old_key));
  return conn.close();
}

std::expected<void, StoreError> rekey_database(const std::filesystem::path& db_path,
                                               const DbKey& old_key, const DbKey& new_key) {
  ORVEL_TRY(auto conn, open_connection(db_path, old_key, ConnectionRole::kWriter));
  ORVEL_TRY_VOID(exec_key_statement(conn, new_key, "rekey"));
  {
    // Finalized before the close below, which fails while a statement is open.
    ORVEL_TRY(auto st, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Moves the re-keyed pages from the write-ahead log into the database file and empties the
    // log, so the file holds the result by itself.
    ORVEL_TRY_VOID(st.step());
  }
  return conn.close();
}

}  // namespace

std::string_view to_text(RotationStep step) { return kStepNames[static_cast<std::size_t>(step)]; }

std::optional<RotationStep> rotation_step_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStepNames.size(); ++i)
    if (kStepNames[i] == text) return static_cast<RotationStep>(i);
  return std::nullopt;
}

namespace rotation {

std::filesystem::path journal_path(const std::filesystem::path& db_path) {
  return beside(db_path, "rotation.json");
}

// Paths are stored as text, and dump() throws when one is not valid UTF-8. That is turned into an
// error here, and since write_journal() builds the text first, the journal on disk stays as it
// was.
std::expected<std::string, StoreError> journal_text(const RotationJournal& journal) {
  Json managed = Json::array();
  for (const auto& path : journal.managed_backups) managed.push_back(path.string());
  Json out = {{kFields[0], journal.old_generation},
              {kFields[1], journal.new_generation},
              {kFields[2], journal.backup_path.string()},
              {kFields[3], to_text(journal.step)},
              {kFields[4], std::move(managed)}};
  try {
    return out.dump(2);
  } catch (const Json::exception&) {
    return std::unexpected(json_error("path contains invalid UTF-8 characters"));
  }
}

std::expected<RotationJournal, StoreError> parse_journal(std::string_view text) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(json_error(e.what()));
  }
  std::array<const Json*, 5> values{};
  // Both forms are read: an object by field name, where extra fields are ignored, and an array of
  // exactly five values in the order of kFields.
  if (value.is_array()) {
    if (value.size() != values.size())
      return std::unexpected(json_error("journal array must hold five values"));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto found = value.find(kFields[i]);
      if (found == value.end())
        return std::unexpected(json_error("missing field `" + std::string(kFields[i]) + "`"));
      values[i] = &*found;
    }
  } else {
    return std::unexpected(json_error("journal must be an object or an array"));
  }
  return journal_from(values);
}

std::expected<std::optional<RotationJournal>, StoreError> read_journal(
    const std::filesystem::path& db_path) {
  auto path = journal_path(db_path);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // Only a missing file means that no rotation is pending. An empty or damaged journal is an
  // error, so it is not passed over as if there were nothing to recover.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<RotationJournal>{};
  if (ec) return std::unexpected(StoreError::io(ec, "read " + path.string()));
  std::string text(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StoreError::io(errno_code(), "read " + path.string()));
  ssize_t got = ::read(fd, text.data(), text.size());
  auto read_error = errno_code();
  ::close(fd);
  if (got < 0) return std::unexpected(StoreError::io(read_error, "read " + path.string()));
  text.resize(static_cast<std::size_t>(got));
  ORVEL_TRY(auto journal, parse_journal(text));
  return std::optional<RotationJournal>(std::move(journal));
}

bool opens_with(const std::filesystem::path& path, const DbKey& key) {
  auto conn = open_keyed(path, key);
  return conn && passes_key_test(*conn);
}

// Moves the database from the active generation g to g + 1. With g = 3 the journal records 3 and
// 4, the copy is "rotation-g3.backup.db", and the result is 4. On an error after the first record
// the journal stays behind, and a further rotation is refused until recover() has dealt with it.
std::expected<std::uint32_t, StoreError> rotate_with_backups(
    const std::filesystem::path& db_path, KeyStore& keys,
    DbKey new_key,  // NOLINT(performance-unnecessary-value-param): our own copy, wiped on return
    const std::vector<std::filesystem::path>& managed_backups,
    std::optional<RotationStep> stop_after) {
  (void)register_vector_extension();
  ORVEL_TRY(auto existing, read_journal(db_path));
  if (existing)
    return std::unexpected(StoreError::key_store("a rotation journal exists: run recover first"));
  ORVEL_TRY(auto g, keys.active());
  ORVEL_TRY(auto loaded, keys.load(g));
  if (!loaded) return std::unexpected(StoreError::key_store("active key generation missing"));
  const DbKey old_key = *loaded;
  // Destroys the extra copy of the key now, which wipes it, rather than at the end of the
  // rotation.
  loaded.reset();
  // Tested before anything is written, so a wrong key or a missing database leaves no journal
  // behind.
  if (!opens_with(db_path, old_key))
    return std::unexpected(
        StoreError::key_store("database missing or does not open with the active key"));

  RotationJournal journal{
      .old_generation = g,
      .new_generation = g + 1,
      .backup_path = beside(db_path, "rotation-g" + std::to_string(g) + ".backup.db"),
      .step = RotationStep::kBegin,
      .managed_backups = managed_backups};
  // Records a completed step; the simulated crash stops right after the record.
  auto record = [&](RotationStep step) -> std::expected<void, StoreError> {
    ORVEL_TRY_VOID(write_journal(db_path, journal, step));
    // An empty stop_after equals no step, so an ordinary run passes through.
    if (stop_after == step) return std::unexpected(StoreError::simulated_crash());
    return {};
  };

  ORVEL_TRY_VOID(record(RotationStep::kBegin));
  // Clears the path first, so that after the next record the file there is the copy made by this
  // run.
  ORVEL_TRY_VOID(remove_durable(journal.backup_path));
  ORVEL_TRY_VOID(write_backup_copy(db_path, journal.backup_path, old_key));
  ORVEL_TRY_VOID(record(RotationStep::kBackupWritten));
  // The new key must be saved before the database is re-keyed; otherwise a crash in between could
  // leave a database whose key is stored nowhere.
  ORVEL_TRY_VOID(keys.store(g + 1, new_key));
  ORVEL_TRY_VOID(record(RotationStep::kCandidateSaved));
  ORVEL_TRY_VOID(rekey_database(db_path, old_key, new_key));
  ORVEL_TRY_VOID(record(RotationStep::kRekeyed));
  // On failure the backup and the old key still exist, so recover() can restore from them.
  if (!opens_with(db_path, new_key))
    return std::unexpected(
        StoreError::key_store("rekeyed database does not open with the new key"));
  ORVEL_TRY_VOID(record(RotationStep::kVerified));
  // Switched only once the new key has been shown to open the database. The backup is deleted
  // after that, when it is no longer needed.
  ORVEL_TRY_VOID(keys.set_active(g + 1));
  ORVEL_TRY_VOID(record(RotationStep::kSwitched));
  ORVEL_TRY_VOID(remove_durable(journal.backup_path));
  ORVEL_TRY_VOID(record(RotationStep::kBackupDeleted));
  // Needs both keys, so it comes before the old one is removed. If it fails, the old key and the
  // journal remain and recover() repeats it.
  ORVEL_TRY_VOID(rekey_managed(managed_backups, old_key, new_key));
  ORVEL_TRY_VOID(keys.remove(g));
  ORVEL_TRY_VOID(remove_durable(journal_path(db_path)));
  return g + 1;
}

std::expected<RecoveryOutcome, StoreError> recover(const std::filesystem::path& db_path,
                                                   KeyStore& keys) {
  (void)register_vector_extension();
  ORVEL_TRY(auto found, read_journal(db_path));
  if (!found) return RecoveryOutcome{};
  const RotationJournal& journal = *found;
  ORVEL_TRY(auto new_key, keys.load(journal.new_generation));
  ORVEL_TRY(auto old_key, keys.load(journal.old_generation));

  // candidate_saved is enough, because a step is recorded after its work: a crash between the
  // re-key and its record leaves this step in the journal with the database already under the new
  // key.
  if (new_key && journal.step >= RotationStep::kCandidateSaved && opens_with(db_path, *new_key)) {
    // The old key is missing if the run stopped between removing it and deleting the journal. The
    // managed backups were done before that, so nothing is left to re-key.
    if (old_key) {
      ORVEL_TRY_VOID(rekey_managed(journal.managed_backups, *old_key, *new_key));
    }
    ORVEL_TRY_VOID(finish_recovery(db_path, keys, journal, journal.new_generation,
                                   old_key.has_value(), journal.old_generation));
    return RecoveryOutcome{RecoveryOutcome::Kind::kRolledForward, journal.new_generation};
  }
  // The re-key did not take place, so the old generation is kept. A candidate key that was already
  // saved is removed, even if its step was never recorded.
  if (old_key && opens_with(db_path, *old_key)) {
    ORVEL_TRY_VOID(finish_recovery(db_path, keys, journal, journal.old_generation,
                                   new_key.has_value(), journal.new_generation));
    return RecoveryOutcome{RecoveryOutcome::Kind::kRolledBack, journal.old_generation};
  }
  // Neither key opens the database, as may happen when the re-key is cut short. At step begin the
  // backup may be incomplete, so it is considered only from backup_written on, and only if it
  // opens with the old key.
  if (old_key && file_present(journal.backup_path) && journal.step > RotationStep::kBegin &&
      opens_with(journal.backup_path, *old_key)) {
    ORVEL_TRY_VOID(restore_backup(db_path, journal, *old_key));
    ORVEL_TRY_VOID(finish_recovery(db_path, keys, journal, journal.old_generation,
                                   new_key.has_value(), journal.new_generation));
    return RecoveryOutcome{RecoveryOutcome::Kind::kRestored, journal.old_generation};
  }
  // This path has changed nothing: keys, backup and journal are all still there for another
  // attempt.
  return std::unexpected(
      StoreError::key_store("rotation recovery failed: no recorded key opens the database"));
}

}  // namespace rotation

}  // namespace orvel::store
