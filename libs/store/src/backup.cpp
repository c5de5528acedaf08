// Online copies under the database key and the pre-migration copies of the backups
// folder. A copy that fails part-way may leave its destination behind; it never touches
// a file that was there before.
#include "orvel/store/backup.h"

#include "orvel/base/expected.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "orvel/base/log.h"
#include "orvel/store/connection.h"
#include "orvel/store/key.h"

namespace orvel::store::backup {

namespace {

constexpr std::string_view kPrefix = "pre-migration-";
constexpr std::string_view kSuffix = ".db";
// The most pages one sqlite3_backup_step call copies: a database of 1000 pages takes four calls,
// three of 256 and a last one of 232.
constexpr int kPagesPerStep = 256;
// Counts the copy just written too, since pre_migration prunes after writing it.
constexpr std::size_t kKeptCopies = 2;

// A decimal number with an optional leading sign ("-" only where T is signed).
template <class T>
std::optional<T> parse_number(std::string_view text) {
  // from_chars takes no leading "+", so it is removed here. The second test refuses "+-5", which
  // would otherwise be read as -5 for a signed T.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "12x" stops before the end and is refused, and a value
  // too large for T sets ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "v7" gives 7. A bare "v" leaves an empty number and gives none.
std::optional<std::uint32_t> parse_version(std::string_view piece) {
  if (!piece.starts_with('v')) return std::nullopt;
  return parse_number<std::uint32_t>(piece.substr(1));
}

// From 3 to 4 at 1700000000000 gives "pre-migration-v3-v4-1700000000000.db".
// parse_pre_migration_name takes this form apart again, so the two must change together.
std::string pre_migration_name(std::uint32_t from, std::uint32_t to, std::int64_t taken_at) {
  return std::string(kPrefix) + "v" + std::to_string(from) + "-v" + std::to_string(to) + "-" +
         std::to_string(taken_at) + std::string(kSuffix);
}

// Steps through the engine's online backup until the copy is complete.
std::expected<void, StoreError> copy_pages(const Connection& source, const Connection& dest) {
  // The engine reports a failed start on the destination connection, so the error is read from
  // there.
  sqlite3_backup* run = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (run == nullptr)
    return std::unexpected(engine_error(dest.handle(), sqlite3_errcode(dest.handle())));
  // The loop goes on only while steps answer SQLITE_OK. SQLITE_DONE ends it as success; any other
  // code, a busy or locked database included, ends it as a failure without another try.
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK) rc = sqlite3_backup_step(run, kPagesPerStep);
  // Finishing comes before either result is looked at, because it frees the backup object after a
  // failed step as well.
  int finished = sqlite3_backup_finish(run);
  if (rc != SQLITE_DONE) return std::unexpected(engine_error(dest.handle(), rc));
  if (finished != SQLITE_OK) return std::unexpected(engine_error(dest.handle(), finished));
  return {};
}

}  // namespace

std::expected<void, StoreError> backup_connection(const Connection& source,
                                                  const std::filesystem::path& dest,
                                                  const DbKey& key) {
  struct stat st {};
  // lstat does not follow links, so even a symbolic link that points nowhere counts as an existing
  // destination.
  if (::lstat(dest.c_str(), &st) == 0)
    return std::unexpected(StoreError::invalid("backup destination exists"));
  ORVEL_TRY(auto copy, open_connection(dest, key, ConnectionRole::kWriter));
  if (auto r = copy_pages(source, copy); !r) return r;
  // One self-contained file: no "-wal" or "-shm" beside it.
  ORVEL_TRY_VOID(copy.query_text("PRAGMA journal_mode = DELETE"));
  // Closing is part of the backup: an error here is the caller's error, not a silent loss.
  return copy.close();
}

std::expected<std::filesystem::path, StoreError> pre_migration(const Connection& conn,
                                                               const std::filesystem::path& dir,
                                                               const DbKey& key, std::uint32_t from,
                                                               std::uint32_t to,
                                                               std::int64_t taken_at) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec, "create " + dir.string()));
  auto path = dir / pre_migration_name(from, to, taken_at);
  // Older copies are pruned only after this one has been written and closed, so a failed backup
  // removes none of them. A second call with the same versions and time meets its own earlier file
  // and is refused.
  ORVEL_TRY_VOID(backup_connection(conn, path, key));
  auto copies = list_pre_migration(dir);
  // The list is newest first, so everything from index 2 on is surplus. With copies taken at 10,
  // 20 and 30, those of 30 and 20 stay and that of 10 goes.
  for (std::size_t i = kKeptCopies; i < copies.size(); ++i) {
    if (!std::filesystem::remove(copies[i].path, ec) || ec) {
      // remove answers false without setting ec when the file is already gone; a code is filled in
      // so that the error has a reason to name.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(StoreError::io(ec, "remove " + copies[i].path.string()));
    }
  }
  log::info("orvel_store::backup", "pre-migration backup written", {{"from", from}, {"to", to}});
  return path;
}

std::vector<PreMigrationBackup> list_pre_migration(const std::filesystem::path& dir) {
  std::vector<PreMigrationBackup> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be read gives an empty list, not an error.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry's own type: a symbolic link is skipped, not followed.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
    auto parsed = parse_pre_migration_name(it->path().filename().string());
    if (!parsed) continue;
    // The parser sees only the name and leaves the path empty.
    parsed->path = it->path();
    out.push_back(std::move(*parsed));
  }
  // Newest first by the time in the name, not the file's own time; pre_migration prunes by this
  // order. Equal times fall back to the path, which keeps the order the same from call to call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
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
    // A null view means that the piece before had no dash after it. "v3-v4" therefore fails here
    // at the third piece, while "v3-v4-" goes on with an empty piece that parse_number refuses.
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

}  // namespace orvel::store::backup
