#include "orvel/runtime/builder.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/app_ops.h"
#include "builder_version.h"
#include "health/db_keys.h"
#include "kernel_seam.h"
#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/extract/lang.h"
#include "orvel/extract/stem.h"
#include "orvel/runtime/recovery.h"
#include "orvel/runtime/resync.h"
#include "orvel/runtime/shell_configuration.h"
#include "orvel/runtime/wiring.h"
#include "orvel/store/baseline.h"
#include "orvel/store/integrity.h"
#include "orvel/store/key_store.h"
#include "orvel/store/rotation.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ErrorCode;

StartError startup(ErrorCode code, std::string message) {
  return StartError{ApiError(code, std::move(message))};
}

bool file_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// A database that holds nothing: no file, or an empty one with no log beside it that the
// engine could still replay.
bool database_empty(const fs::path& path) {
  auto size_of = [](const fs::path& p) -> std::uintmax_t {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
  };
  return size_of(path) == 0 && size_of(path.string() + "-wal") == 0;
}

// A fresh start: the empty file and whatever lies beside it go before a new database is made.
std::expected<void, StartError> clear_empty_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(path.string() + suffix, ec);
    if (ec) {
      return std::unexpected(StartError{store::StoreError::io(ec, "remove " + path.string())});
    }
  }
  return {};
}

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view rotation_outcome_text(store::RecoveryOutcome::Kind kind) {
  switch (kind) {
    case store::RecoveryOutcome::Kind::kRolledForward:
      return "rolled_forward";
    case store::RecoveryOutcome::Kind::kRolledBack:
      return "rolled_back";
    case store::RecoveryOutcome::Kind::kRestored:
      return "restored";
    case store::RecoveryOutcome::Kind::kNoJournal:
      break;
  }
  return "none";
}

// A first start makes its key before its database: this file, written before the key and
// removed once the new database opened, tells a start killed in between (nothing was ever
// stored) from data that went missing.
fs::path first_start_mark(const fs::path& db_path) { return db_path.string() + "-first-start"; }

std::expected<void, StartError> mark_first_start(const fs::path& db_path) {
  // On disk, folder entry included, before the key is.
  if (auto written = store::write_atomic(first_start_mark(db_path), ""); !written)
    return std::unexpected(StartError{std::move(written.error())});
  return {};
}

// Index terms for the store's orvel_fold: the text's language, then its stems.
std::string index_terms(std::string_view text) {
  return extract::stem::stems_column(text, extract::lang::detect(text));
}

// The new database takes what still reads of the one set aside, then loses its mail as a clean
// resync clears it, before any account syncs. Gives the terminal's line.
std::string resync_into(const store::Db& db, const recovery::ResyncAside& aside,
                        const store::DbKey& key) {
  auto carried = recovery::carry_over(db, aside.db, key);
  if (!carried) {
    log::warn(log_target::kBuilder, "nothing could be read of the database set aside",
              {{"error", carried.error().display()}});
    carried = recovery::Carried{.skipped = {"everything (" + carried.error().display() + ")"}};
  }
  std::optional<kernel::ApiError> refused;
  auto cleared = db.write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
    auto out = resync::clean(tx);
    if (out) return true;
    refused = std::move(out.error());
    return std::unexpected(store::StoreError::invalid("clean resync refused"));
  });
  std::optional<std::string> not_cleared;
  if (!cleared) not_cleared = refused ? refused->message : cleared.error().display();
  log::warn(log_target::kBuilder, "new database made for a clean resync",
            {{"aside", aside.aside.string()},
             {"carried", carried->tables.size()},
             {"skipped", carried->skipped.size()},
             {"cleared", !not_cleared}});
  return recovery::resynced_text(aside, *carried, not_cleared);
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> random_bytes() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) {
    ::explicit_bzero(bytes.data(), bytes.size());
    return std::nullopt;
  }
  return bytes;
}

std::expected<void, ApiError> check_profile(const std::optional<std::string>& profile,
                                            const std::optional<std::string>& data_dir) {
  if (!profile) return {};
  if (*profile == "fixture") {
    if (data_dir) {
      return std::unexpected(ApiError(ErrorCode::kUnsupported,
                                      "fixture profile not compiled in (feature `fixtures`)"));
    }
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "ORVEL_E2E_PROFILE=fixture needs ORVEL_DATA_DIR"));
  }
  return std::unexpected(ApiError(ErrorCode::kValidationFailed, "unknown ORVEL_E2E_PROFILE"));
}

RuntimeBuilder::RuntimeBuilder(Paths p)
    : paths(std::move(p)),
      version(version_text()),
      clock(std::make_shared<kernel::SystemClock>()) {}

std::string version_text() {
  std::string out(build_edition());
  out += ' ';
  out += app_version();
  out += ' ';
  out += source_revision();
  return out;
}

std::expected<RuntimeBuilder, StartError> RuntimeBuilder::from_env() {
  const PathEnv env = PathEnv::from_process();
  auto paths = Paths::resolve(env);
  if (!paths) return std::unexpected(StartError{paths.error()});
  RuntimeBuilder builder(std::move(*paths));
  if (env.home) builder.home = fs::path(*env.home);
  // Read here, not left empty: a run that asks for a test profile this build lacks must stop
  // before it touches the real data folder, not start on it.
  builder.data_dir_override = env.data_dir;
  builder.e2e_profile = env_string("ORVEL_E2E_PROFILE");
  return builder;
}

kernel::Kernel RuntimeBuilder::kernel_store(const store::Db& db, const kernel::EventBus& bus,
                                            const asio::any_io_executor& executor) {
  if (kernel) {
    // The kernel's members are shared handles: whoever handed it in keeps reaching the same
    // hosts.
    kernel::Kernel given = *kernel;
    kernel.reset();
    return given;
  }
  return kernel::Kernel::sqlite(db, clock, bus, executor);
}

std::expected<std::unique_ptr<store::KeyStore>, StartError> RuntimeBuilder::key_store() const {
  return database_keys(paths);
}

std::expected<std::uint32_t, StartError> RuntimeBuilder::rotate_key(store::KeyStore& keys) const {
  auto bytes = random_bytes();
  if (!bytes) return std::unexpected(startup(ErrorCode::kInternal, "no randomness"));
  store::DbKey key(*bytes);
  ::explicit_bzero(bytes->data(), bytes->size());
  std::vector<fs::path> backups;
  std::error_code ec;
  for (fs::directory_iterator it(paths.backups_dir, ec), end; !ec && it != end; it.increment(ec)) {
    backups.push_back(it->path());
  }
  if (ec) backups.clear();  // an unreadable folder has nothing to re-key
  std::sort(backups.begin(), backups.end());
  auto generation = store::rotation::rotate_with_backups(paths.db_path, keys, key, backups);
  if (!generation) return std::unexpected(StartError{std::move(generation.error())});
  log::info(log_target::kBuilder, "database key rotated",
            {{"generation", *generation}, {"backups", backups.size()}});
  return *generation;
}

// A development key is shared by every profile under the same secrets folder; rotating it
// for one profile would lock the others out.
std::expected<void, StartError> RuntimeBuilder::check_rotation_allowed() const {
  if (paths.release) return {};
  // A root or an empty path has no parent.
  auto parent_of = [](const fs::path& path) -> std::optional<std::vector<fs::path>> {
    std::vector<fs::path> parts = named_components(path);
    if (parts.empty() || (parts.size() == 1 && parts.front() == path.root_path())) {
      return std::nullopt;
    }
    parts.pop_back();
    return parts;
  };
  const auto secrets_parent =
      paths.dev_secrets_dir ? parent_of(*paths.dev_secrets_dir) : std::nullopt;
  const auto data_parent = parent_of(paths.data_dir);
  // Compared as written, never normalized: a ".." after a link leads somewhere else than
  // the text says, and a shared key rotated by mistake locks the other profiles out.
  const bool same = secrets_parent == data_parent;
  if (same) return {};
  return std::unexpected(startup(ErrorCode::kUnsupported,
                                 "the dev database key is shared by every dev profile; rotate a "
                                 "self-contained profile"));
}

// A page that opening the store reads cannot be read, or a file known damaged would have to be
// upgraded: the start is refused with the way on.
StartError RuntimeBuilder::damaged_at_open(const store::StoreError& error) const {
  return damaged_start(error.display(), error.kind() == store::StoreErrorKind::kDamaged);
}

StartError RuntimeBuilder::damaged_in_start(const StartError& failed) const {
  return damaged_start(failed.display(), false);
}

StartError RuntimeBuilder::damaged_start(const std::string& why, bool upgrade) const {
  log::error(log_target::kBuilder, "damaged database page met at start", {{"error", why}});
  // Known damaged from now on, so that the restore names it so; an earlier run's finding,
  // with its tables, is kept as it is.
  const fs::path marker = paths.db_path.string() + std::string(kDamageMarkerSuffix);
  std::error_code ec;
  if (!fs::exists(marker, ec) &&
      !write_damage_marker(marker, paths.db_path, DbDamage{.found_at = StoreClock::now_ms()})) {
    log::warn(log_target::kBuilder, "damage marker could not be written");
  }
  // `upgrade`: refused by the store itself, known damaged, and this build would have to
  // upgrade it.
  std::string message =
      std::string(kDamageTitle) + ": " + paths.db_path.string() +
      (upgrade ? " is known to be damaged, and this version would have to upgrade it"
               : " has a page that cannot be read (" + why + ")") +
      ". Start with " + std::string(kRestoreOption);
  if (const auto copy = recovery::latest_copy(paths)) {
    message += " to put back the copy of " + recovery::date_text(copy->taken_at) + " (" +
               copy->path.string() + "); the damaged file is kept in " +
               paths.set_aside_dir.string();
  } else {
    message += " once a copy is in " + paths.backups_dir.string() + "; none is there now. Or " +
               std::string(kCleanResyncAdvice);
  }
  return startup(ErrorCode::kInternal, std::move(message));
}

std::expected<store::Db, StartError> RuntimeBuilder::open_db() const { return open_db(nullptr); }

std::expected<store::Db, StartError> RuntimeBuilder::open_db(std::string* restored) const {
  auto keys = key_store();
  if (!keys) return std::unexpected(std::move(keys.error()));

  if (restore_copy) {
    auto put = recovery::restore_damaged(paths, **keys, StoreClock::now_ms());
    if (!put) return std::unexpected(std::move(put.error()));
    log::warn(log_target::kBuilder, "database put back from its newest copy",
              {{"aside", put->aside.string()}, {"damaged", put->damaged}});
    if (restored) *restored = recovery::restored_text(*put);
  }
  std::optional<recovery::ResyncAside> resync;
  if (clean_resync) {
    auto aside = recovery::set_aside_for_resync(paths, StoreClock::now_ms());
    if (!aside) return std::unexpected(std::move(aside.error()));
    resync = std::move(*aside);
  }

  if (file_present(paths.db_path)) {
    // A rotation cut short leaves the active key and the file out of step until finished.
    auto recovered = store::rotation::recover(paths.db_path, **keys);
    if (!recovered) return std::unexpected(StartError{std::move(recovered.error())});
    if (recovered->kind != store::RecoveryOutcome::Kind::kNoJournal) {
      log::info(log_target::kBuilder, "interrupted database key rotation finished",
                {{"outcome", rotation_outcome_text(recovered->kind)},
                 {"generation", recovered->generation}});
    }
    if (rotate_key_at_open) {
      if (auto allowed = check_rotation_allowed(); !allowed)
        return std::unexpected(allowed.error());
      if (auto rotated = rotate_key(**keys); !rotated) return std::unexpected(rotated.error());
    }
  }

  std::optional<store::DbKey> key;
  if (auto generation = (*keys)->active()) {
    if (auto loaded = (*keys)->load(*generation)) key = std::move(*loaded);
  }
  // A key without data means the data went missing, not that this is the first start:
  // opening would put an empty database in its place without a word. The development key
  // is shared by every development profile, so there only an empty file counts.
  // A database set aside for a resync is not lost: a new one takes its place.
  const bool lost =
      !resync && database_empty(paths.db_path) && (paths.release || file_present(paths.db_path));
  const bool first_start_cut_short = file_present(first_start_mark(paths.db_path));
  if (key && lost && first_start_cut_short) {
    // Killed between making the key and its database: this is still the first start.
    if (auto cleared = clear_empty_database(paths.db_path); !cleared)
      return std::unexpected(cleared.error());
    log::info(log_target::kBuilder, "first start resumed", {{"path", paths.db_path.string()}});
  } else if (key && lost) {
    if (!fresh_start) {
      return std::unexpected(startup(
          ErrorCode::kInternal, std::string(kDatabaseLost) + " (" + paths.db_path.string() +
                                    "). Put it back from a copy in " + paths.backups_dir.string() +
                                    ", or " + std::string(kFreshStartChoice)));
    }
    if (auto cleared = clear_empty_database(paths.db_path); !cleared)
      return std::unexpected(cleared.error());
    log::warn(log_target::kBuilder, "database started fresh after it went missing",
              {{"path", paths.db_path.string()}});
  }
  if (!key) {
    // An existing database is never opened with a new key.
    if (file_present(paths.db_path)) {
      return std::unexpected(startup(ErrorCode::kInternal, "database key missing"));
    }
    if (auto marked = mark_first_start(paths.db_path); !marked)
      return std::unexpected(marked.error());
    auto bytes = random_bytes();
    if (!bytes) return std::unexpected(startup(ErrorCode::kInternal, "no randomness"));
    key.emplace(*bytes);
    ::explicit_bzero(bytes->data(), bytes->size());
    if (auto stored = (*keys)->store(1, *key); !stored) {
      return std::unexpected(StartError{std::move(stored.error())});
    }
    if (auto active = (*keys)->set_active(1); !active) {
      return std::unexpected(StartError{std::move(active.error())});
    }
  }
  keys->reset();

  store::DbOptions options(paths.db_path, *key);
  options.backups_dir = paths.backups_dir;
  options.clock = [] { return StoreClock::now_ms(); };
  options.index_terms = index_terms;
  options.readers = 4;
  options.queue_capacity = 256;
  if (db_health) db_health->watch(options);
  options.on_disk_full = [] { app_ops::note_disk_full(); };
  // Known damaged: read-only from the first moment, the open included.
  options.known_damaged =
      damage_marked(paths.db_path.string() + std::string(kDamageMarkerSuffix), paths.db_path);
  auto db = store::Db::open(std::move(options));
  if (!db && (store::integrity::is_damage(db.error()) ||
              db.error().kind() == store::StoreErrorKind::kDamaged))
    return std::unexpected(damaged_at_open(db.error()));
  if (!db) return std::unexpected(StartError{std::move(db.error())});
  if (resync) {
    auto said = resync_into(*db, *resync, *key);
    if (restored) *restored += (restored->empty() ? "" : "\n") + said;
  }
  // The database now holds its schema: a later start that finds it gone is told so.
  std::error_code ec;
  fs::remove(first_start_mark(paths.db_path), ec);
  return std::move(*db);
}

}  // namespace orvel::runtime
