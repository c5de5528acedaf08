// Online copies under the database key or a passphrase, the pre-migration and pre-resync
// copies with their pruning, and the test of a copy before it is restored. A copy that
// fails part-way may leave its destination behind; it never touches a file that was
// there before.
#include "orvel/store/backup.h"

#include "orvel/base/expected.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "engine/engine_log.h"
#include "orvel/base/log.h"
#include "orvel/store/baseline.h"
#include "orvel/store/connection.h"
#include "orvel/store/key.h"

namespace orvel::store::backup {

namespace {

// The writers and the parsers of file names share these pieces, so a changed prefix or suffix also
// hides the copies already on disk from listing and pruning.
constexpr std::string_view kPrefix = "pre-migration-";
constexpr std::string_view kResyncPrefix = "pre-resync-";
constexpr std::string_view kSuffix = ".db";
constexpr int kPagesPerStep = 256;
// Counts pre-migration copies only; prune_pre_resync keeps its own number.
constexpr std::size_t kKeptCopies = 2;

// A decimal number with an optional leading sign ("-" only where T is signed).
template <class T>
std::optional<T> parse_number(std::string_view text) {
  // std::from_chars takes no leading "+", so it is removed by hand. What follows may not be a
  // second sign: "+5" gives 5 and "+-5" gives nothing.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number has to use up the whole text, so "12x" is refused, and so is a value too large for
  // T.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_version(std::string_view piece) {
  if (!piece.starts_with('v')) return std::nullopt;
  return parse_number<std::uint32_t>(piece.substr(1));
}

// The entry itself, not what it points to: a dangling link as destination would otherwise
// have the copy written wherever the link leads.
bool path_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Both passphrase functions ask this before they open a file. backup_with_passphrase reports a
// refusal as invalid input, open_with_passphrase as a wrong key.
bool usable_passphrase(std::string_view passphrase) {
  return !passphrase.empty() && passphrase.find('\0') == std::string_view::npos;
}

// The passphrase goes to the engine through its key interface, which derives the page key
// with its standard passphrase derivation; it never becomes SQL text.
std::expected<void, StoreError> apply_passphrase(const Connection& conn,
                                                 std::string_view passphrase) {
  // The key has to be set before the connection reads or writes its first page. A good return code
  // does not prove that the passphrase fits an existing file, which is why open_with_passphrase
  // goes on to check_key.
  int rc = sqlite3_key(conn.handle(), passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) return std::unexpected(engine_error(conn.handle(), rc));
  return {};
}

std::expected<Connection, StoreError> open_plain(const std::filesystem::path& path, int flags) {
  detail::install_engine_log();
  // Only a call that may create the file does this, and it does so before the engine opens the
  // path. The read-only open leaves the file's permissions alone.
  if ((flags & SQLITE_OPEN_CREATE) != 0) ORVEL_TRY_VOID(keep_owner_only(path, true));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands out a handle even when the open fails, and that handle carries the error
  // text and still has to be closed. So the Connection takes it before rc is looked at.
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(raw, rc));
  return conn;
}

std::expected<void, StoreError> delete_file(const std::filesystem::path& path) {
  std::error_code ec;
  // remove() answers false without an error code when nothing was there. That counts as a failure
  // too and gets the code for a missing file, so success means this call deleted the file.
  if (!std::filesystem::remove(path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(StoreError::io(ec, "remove " + path.string()));
  }
  return {};
}

// Time stamp and number of a pre-resync file name ("pre-resync-<ts>[-<n>].db").
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_pre_resync_name(std::string_view name) {
  // The size test keeps the length computed for the stem from dropping below zero.
  if (!name.starts_with(kResyncPrefix) || !name.ends_with(kSuffix) ||
      name.size() < kResyncPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view stem =
      name.substr(kResyncPrefix.size(), name.size() - kResyncPrefix.size() - kSuffix.size());
  // A leading "-" belongs to a negative time stamp; the number follows the next one.
  auto dash = stem.find('-', 1);
  auto taken_at = parse_number<std::int64_t>(stem.substr(0, dash));
  if (!taken_at) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*taken_at, std::uint32_t{0}};
  auto n = parse_number<std::uint32_t>(stem.substr(dash + 1));
  if (!n) return std::nullopt;
  return std::pair{*taken_at, *n};
}

// For versions 12 to 14 taken at 1700 this gives "pre-migration-v12-v14-1700.db", which
// parse_pre_migration_name reads back.
std::string pre_migration_name(std::uint32_t from, std::uint32_t to, std::int64_t taken_at) {
  return std::string(kPrefix) + "v" + std::to_string(from) + "-v" + std::to_string(to) + "-" +
         std::to_string(taken_at) + std::string(kSuffix);
}

// Steps through the engine's online backup until the copy is complete.
std::expected<void, StoreError> copy_pages(const Connection& source, const Connection& dest) {
  // The destination comes first in this call, and SQLite leaves the errors of a backup on the
  // destination handle, so each error below is read from there.
  sqlite3_backup* run = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (run == nullptr)
    return std::unexpected(engine_error(dest.handle(), sqlite3_errcode(dest.handle())));
  // A step returns SQLITE_OK while pages remain and SQLITE_DONE with the last ones: 600 pages take
  // steps of 256, 256 and 88. Anything else, a busy or locked database included, ends the loop
  // without a retry.
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK) rc = sqlite3_backup_step(run, kPagesPerStep);
  // Finish runs whatever the steps returned, since it releases the backup object. The step's error
  // is reported first because it is the cause.
  int finished = sqlite3_backup_finish(run);
  if (rc != SQLITE_DONE) return std::unexpected(engine_error(dest.handle(), rc));
  if (finished != SQLITE_OK) return std::unexpected(engine_error(dest.handle(), finished));
  return {};
}

}  // namespace

std::expected<void, StoreError> make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is no error here: create_directories then returns false with ec clear,
  // so only ec is tested.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec, "create " + dir.string()));
  return {};
}

// Copies into a keyed, newly created `copy` and leaves it one self-contained file (no
// "-wal" or "-shm" beside it), closed.
std::expected<void, StoreError> finish_copy(const Connection& source, Connection copy) {
  ORVEL_TRY_VOID(copy_pages(source, copy));
  ORVEL_TRY_VOID(copy.query_text("PRAGMA journal_mode = DELETE"));
  // The result of closing is the result of the copy, so an error that shows only at the close is
  // not lost.
  return copy.close();
}

std::expected<void, StoreError> backup_connection(const Connection& source,
                                                  const std::filesystem::path& dest,
                                                  const DbKey& key) {
  // This has to precede the open: a writer connection would accept an existing database, and the
  // online backup would then replace its contents.
  if (path_taken(dest)) return std::unexpected(StoreError::invalid("backup destination exists"));
  ORVEL_TRY(auto copy, open_connection(dest, key, ConnectionRole::kWriter));
  return finish_copy(source, std::move(copy));
}

std::expected<void, StoreError> backup_with_passphrase(const Connection& source,
                                                       const std::filesystem::path& dest,
                                                       std::string_view passphrase) {
  if (!usable_passphrase(passphrase))
    return std::unexpected(StoreError::invalid("backup passphrase"));
  if (path_taken(dest)) return std::unexpected(StoreError::invalid("backup destination exists"));
  // The order matters: open the new file, set its key, then copy. The pages are thus written under
  // the passphrase from the first one on, whatever key the source uses.
  ORVEL_TRY(auto copy, open_plain(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  ORVEL_TRY_VOID(apply_passphrase(copy, passphrase));
  return finish_copy(source, std::move(copy));
}

std::expected<Connection, StoreError> open_with_passphrase(const std::filesystem::path& path,
                                                           std::string_view passphrase) {
  if (!usable_passphrase(passphrase)) return std::unexpected(StoreError::wrong_key());
  ORVEL_TRY(auto conn, open_plain(path, SQLITE_OPEN_READONLY));
  ORVEL_TRY_VOID(apply_passphrase(conn, passphrase));
  ORVEL_TRY_VOID(check_key(conn));
  ORVEL_TRY_VOID(conn.exec("PRAGMA query_only = ON;"));
  ORVEL_TRY_VOID(register_fold(conn.handle()));
  return conn;
}

// Gives the revision the copy stands at, so the caller can tell how old its data is. The page
// check comes before the schema questions, as these read from the same pages.
std::expected<Rev, StoreError> verify(const std::filesystem::path& path, const DbKey& key) {
  ORVEL_TRY(auto conn, open_connection(path, key, ConnectionRole::kReader));
  // A check that cannot even run (a page that no longer decrypts) fails it as well.
  auto check = conn.query_text("PRAGMA quick_check");
  if (!check || check->value_or("") != "ok")
    return std::unexpected(StoreError::invalid("backup failed quick_check"));
  ORVEL_TRY(auto status, baseline::status_with(conn, baseline::builtin_migrations()));
  if (std::holds_alternative<baseline::Fresh>(status))
    return std::unexpected(StoreError::invalid("backup has no schema"));
  if (const auto* foreign = std::get_if<baseline::Foreign>(&status))
    return std::unexpected(
        StoreError::schema_mismatch(foreign->stored, std::string(baseline::kLineageHash)));
  if (const auto* ahead = std::get_if<baseline::Ahead>(&status))
    return std::unexpected(StoreError::schema_too_new(ahead->db, ahead->app));
  if (const auto* old = std::get_if<baseline::TooOld>(&status))
    return std::unexpected(StoreError::schema_too_old(old->db, old->min));
  // Current and Behind both get here. A copy from an older version within the chain is accepted,
  // since apply_with can migrate it.
  return rev::current(conn);
}

std::expected<std::filesystem::path, StoreError> pre_migration(const Connection& conn,
                                                               const std::filesystem::path& dir,
                                                               const DbKey& key, std::uint32_t from,
                                                               std::uint32_t to,
                                                               std::int64_t taken_at) {
  ORVEL_TRY_VOID(make_dir(dir));
  auto path = dir / pre_migration_name(from, to, taken_at);
  // The new copy is written before any old one is deleted, so a failed backup costs no earlier
  // copy. A second call with the same versions and time stamp fails because the destination
  // exists.
  ORVEL_TRY_VOID(backup_connection(conn, path, key));
  auto copies = list_pre_migration(dir);
  // The list is newest first, so deletion starts at the third entry: of copies taken at 300, 200
  // and 100, the one from 100 goes. A copy that cannot be deleted fails the call, with the new
  // copy left in place.
  for (std::size_t i = kKeptCopies; i < copies.size(); ++i) {
    // A clock set back can sort the new copy past the two newest; it stays, since the
    // migration about to run has no other way back.
    if (copies[i].path == path) continue;
    ORVEL_TRY_VOID(delete_file(copies[i].path));
  }
  log::info(kLogTarget, "pre-migration backup written", {{"from", from}, {"to", to}});
  return path;
}

std::vector<PreMigrationBackup> list_pre_migration(const std::filesystem::path& dir) {
  std::vector<PreMigrationBackup> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that is missing or unreadable gives an empty list. An error later on ends the walk
  // with what was found so far, as this function has no way to report it.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry's own type: a symbolic link is skipped, not followed.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
    auto parsed = parse_pre_migration_name(it->path().filename().string());
    if (!parsed) continue;
    // The parser sees only the file name and leaves path empty, so it is filled in here.
    parsed->path = it->path();
    out.push_back(std::move(*parsed));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Directory order is unspecified; equal time stamps are ordered by path so that the same files
    // always list the same way.
    if (a.taken_at != b.taken_at) return a.taken_at > b.taken_at;
    return a.path.compare(b.path) > 0;
  });
  return out;
}

std::optional<PreMigrationBackup> parse_pre_migration_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      name.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view stem =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::string_view pieces[3];
  for (auto& piece : pieces) {
    // A stem that has run out is a view with a null pointer, unlike an empty piece after a
    // trailing dash. "v12-v14" runs out before the third round and is refused here; an empty piece
    // is refused by the number parsing below.
    if (stem.data() == nullptr) return std::nullopt;
    auto dash = stem.find('-');
    piece = stem.substr(0, dash);
    stem = dash == std::string_view::npos ? std::string_view() : stem.substr(dash + 1);
  }
  auto from = parse_version(pieces[0]);
  auto to = parse_version(pieces[1]);
  auto taken_at = parse_number<std::int64_t>(pieces[2]);
  if (!from || !to || !taken_at) return std::nullopt;
  return PreMigrationBackup{
      .path = {}, .from_version = *from, .to_version = *to, .taken_at = *taken_at};
}

// The first copy at 1700 is "pre-resync-1700.db", the next "pre-resync-1700-1.db", then "-2". The
// name is only found free, not reserved: no file is created here.
std::filesystem::path pre_resync_path(const std::filesystem::path& dir, std::int64_t taken_at) {
  std::string stem = std::string(kResyncPrefix) + std::to_string(taken_at);
  auto path = dir / (stem + std::string(kSuffix));
  for (std::uint64_t n = 1; path_taken(path); ++n)
    path = dir / (stem + "-" + std::to_string(n) + std::string(kSuffix));
  return path;
}

std::expected<void, StoreError> prune_pre_resync(const std::filesystem::path& dir,
                                                 const std::filesystem::path& keep) {
  struct Copy {
    std::filesystem::path path;
    std::int64_t taken_at;
    std::uint32_t n;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
    if (auto parsed = parse_pre_resync_name(it->path().filename().string()))
      copies.push_back({it->path(), parsed->first, parsed->second});
  }
  // A listing that broke off is reported before anything is deleted, since the newest copy may be
  // among the entries not seen. Unlike list_pre_migration, a missing directory is an error here.
  if (ec) return std::unexpected(StoreError::io(ec, "read " + dir.string()));
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    // n is compared as a number, so copy 10 counts as newer than copy 9, which an order by name
    // would reverse.
    return a.taken_at != b.taken_at ? a.taken_at > b.taken_at : a.n > b.n;
  });
  // The newest copy stays, and so does keep if it is another one, which can leave two. Paths are
  // compared as written, so keep has to be built from the same dir, as pre_resync_path does.
  for (std::size_t i = 1; i < copies.size(); ++i) {
    if (copies[i].path == keep) continue;
    ORVEL_TRY_VOID(delete_file(copies[i].path));
  }
  return {};
}

}  // namespace orvel::store::backup
