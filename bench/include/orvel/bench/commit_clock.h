// Where a commit's time goes, for the benchmarks that measure one write end to end: when the
// writer began the COMMIT, and how long the write-ahead log's syncs took. A benchmark installs
// the file layer before it opens its store, and watches the writer's connection from a job:
//
//   orvel::bench::CommitClock& clock = orvel::bench::CommitClock::install();  // before open
//   clock.watch(db);                         // the commit hook on the writer connection
//   const auto before = clock.sync_ns();     // ... one call ...
//   double sync_ms = (clock.sync_ns() - before) / 1e6;
//
// The file layer stands over the engine's default one and forwards every call; a log file's
// sync is timed, and the bytes written to the log and to the database files are counted, the
// log's page by page (what each table and index costs the log: see written_pages). With
// trace, the writer's transactions are sorted by the tables their statements change, with the
// log frames their commits wrote (see commit_kinds and statements). No store of the
// application uses it.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::bench {

class CommitClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers the timing file layer as the default once; later calls return the same clock.
  static CommitClock& install() {
    static CommitClock* const clock = [] {
      auto* made = new CommitClock();
      made->register_layer();
      return made;
    }();
    return *clock;
  }

  // Has the writer's connection of `db` note the start of each COMMIT (replacing any other
  // commit hook of that connection; the store keeps none).
  void watch(const store::Db& db) {
    auto done = db.write([this](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      sqlite3_commit_hook(tx.conn().handle(), &CommitClock::on_commit, this);
      return {};
    });
    if (!done) throw std::runtime_error(done.error().display());
  }
  void unwatch(const store::Db& db) {
    (void)db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      sqlite3_commit_hook(tx.conn().handle(), nullptr, nullptr);
      return {};
    });
  }

  // What the writer's transactions changed, from trace on: per set of tables that a
  // transaction's changing statements named (a full-text index's own tables as the index's
  // name), the transactions and the log frames their commits wrote; per changing statement
  // (its first 160 characters), its runs and the rows they changed.
  struct Kind {
    std::uint64_t commits = 0, frames = 0;
  };
  struct Runs {
    std::uint64_t runs = 0, rows = 0;
  };
  // Replaces any trace callback of the writer's connection; untrace before the clock's
  // tallies are read for good.
  void trace(const store::Db& db) {
    auto done = db.write([this](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      sqlite3_trace_v2(tx.conn().handle(), SQLITE_TRACE_PROFILE, &CommitClock::on_statement, this);
      return {};
    });
    if (!done) throw std::runtime_error(done.error().display());
  }
  void untrace(const store::Db& db) {
    (void)db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      sqlite3_trace_v2(tx.conn().handle(), 0, nullptr, nullptr);
      return {};
    });
  }
  std::map<std::string, Kind> commit_kinds() {
    const std::lock_guard lock(trace_mutex_);
    return kinds_;
  }
  std::map<std::string, Runs> statements() {
    const std::lock_guard lock(trace_mutex_);
    return statements_;
  }

  // The moment the last watched COMMIT began writing its pages.
  Clock::time_point commit_started() const {
    return Clock::time_point(Clock::duration(commit_started_.load()));
  }
  // Nanoseconds the store writers spent in syncs of log files, and how many, since the layer
  // was installed (a checkpoint's sync of the log on its own thread is left out).
  std::uint64_t sync_ns() const { return sync_ns_.load(); }
  std::uint64_t syncs() const { return syncs_.load(); }
  // Bytes written to log files and to database files (the checkpoints' copies) since the
  // layer was installed.
  std::uint64_t log_bytes() const { return log_bytes_.load(); }
  std::uint64_t db_bytes() const { return db_bytes_.load(); }
  // Log frames of a page that its transaction had written to the log before (a spill of the
  // writer's cache ahead of the commit), since the layer was installed.
  std::uint64_t frames_again_in_commit() {
    const std::lock_guard lock(pages_mutex_);
    return again_in_commit_;
  }
  // The log frames written since the last call, by page number (cleared by the call).
  std::unordered_map<std::uint32_t, std::uint64_t> written_pages() {
    const std::lock_guard lock(pages_mutex_);
    return std::exchange(pages_, {});
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
    bool db;
    std::uint32_t page_size;  // a log's, from its header
  };

  static std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }

  // The page number of each frame header that starts within a write to the log: frames
  // follow the 32-byte header of the log, each a 24-byte header and a page.
  void tally(File& file, const unsigned char* bytes, int n, sqlite3_int64 off) {
    constexpr sqlite3_int64 kLogHeader = 32;
    if (off == 0 && n >= kLogHeader) file.page_size = be32(bytes + 8);
    const sqlite3_int64 frame = 24 + static_cast<sqlite3_int64>(file.page_size);
    sqlite3_int64 at = off <= kLogHeader
                           ? kLogHeader
                           : kLogHeader + (off - kLogHeader + frame - 1) / frame * frame;
    const std::lock_guard lock(pages_mutex_);
    for (; at + 8 <= off + n; at += frame) {
      const std::uint32_t page = be32(bytes + (at - off));
      ++pages_[page];
      ++frames_;
      if (!in_commit_.insert(page).second) ++again_in_commit_;
      // A commit frame (database size set) ends the transaction.
      if (be32(bytes + (at - off) + 4) != 0) in_commit_.clear();
    }
  }

  CommitClock() = default;

  static CommitClock& self() { return install(); }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

  // The table a changing statement names first, without quotes or schema; a full-text
  // index's own tables ("x_fts_data") under the index's name. Empty for other statements.
  static std::string target_of(std::string_view sql) {
    for (std::string_view verb : {"INSERT OR REPLACE INTO ", "INSERT OR IGNORE INTO ",
                                  "INSERT INTO ", "REPLACE INTO ", "UPDATE ", "DELETE FROM "}) {
      if (!sql.starts_with(verb)) continue;
      std::string name(sql.substr(verb.size(), sql.substr(verb.size()).find_first_of(" (")));
      std::erase(name, '\'');
      if (name.starts_with("main.")) name.erase(0, 5);
      if (const auto fts = name.find("_fts_"); fts != std::string::npos) name.resize(fts + 4);
      return name;
    }
    return {};
  }

  static int on_statement(unsigned type, void* clock, void* statement, void*) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto& self = *static_cast<CommitClock*>(clock);
    auto* st = static_cast<sqlite3_stmt*>(statement);
    const char* text = sqlite3_sql(st);
    const std::string_view sql = text ? text : "";
    std::uint64_t frames = 0;
    {
      const std::lock_guard lock(self.pages_mutex_);
      frames = self.frames_;
    }
    const std::lock_guard lock(self.trace_mutex_);
    if (sql.starts_with("BEGIN")) {
      self.open_tables_.clear();
      self.open_frames_ = frames;
      return 0;
    }
    if (sql.starts_with("COMMIT") || sql.starts_with("END")) {
      std::string kind;
      for (const std::string& name : self.open_tables_) kind += (kind.empty() ? "" : " ") + name;
      Kind& k = self.kinds_[kind.empty() ? "(none)" : kind];
      k.commits += 1;
      k.frames += frames - self.open_frames_;
      self.open_tables_.clear();
      return 0;
    }
    if (sql.starts_with("ROLLBACK")) {
      self.open_tables_.clear();
      return 0;
    }
    std::string target = target_of(sql);
    if (target.empty()) return 0;
    self.open_tables_.insert(std::move(target));
    std::string shown(sql.substr(0, 160));
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    Runs& r = self.statements_[shown];
    r.runs += 1;
    r.rows += static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(st)));
    return 0;
  }

  static int on_commit(void* clock) {
    static_cast<CommitClock*>(clock)->commit_started_.store(
        Clock::now().time_since_epoch().count());
    return 0;
  }

  // ---- the files' methods: forwarded, with a log file's sync timed ----
  static int x_close(sqlite3_file* f) {
    const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
  }
  static int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), buf, n, off);
  }
  static int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    auto* file = reinterpret_cast<File*>(f);
    if (file->log) {
      self().log_bytes_.fetch_add(static_cast<std::uint64_t>(n));
      self().tally(*file, static_cast<const unsigned char*>(buf), n, off);
    } else if (file->db) {
      self().db_bytes_.fetch_add(static_cast<std::uint64_t>(n));
    }
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
  }
  static int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
  }
  static int x_sync(sqlite3_file* f, int flags) {
    if (!reinterpret_cast<File*>(f)->log || !store::db::on_writer_thread()) {
      return real(f)->pMethods->xSync(real(f), flags);
    }
    const auto start = Clock::now();
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    self().sync_ns_.fetch_add(static_cast<std::uint64_t>(ns.count()));
    self().syncs_.fetch_add(1);
    return rc;
  }
  static int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int x_unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
  }
  static int x_check_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int x_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int x_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int x_device(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }
  static int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int x_shm_unmap(sqlite3_file* f, int remove) {
    return real(f)->pMethods->xShmUnmap(real(f), remove);
  }
  static int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), off, n, out);
  }
  static int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), off, p);
  }

  // The methods a wrapped file gets: the same version as the layer below gave it, so that
  // the engine asks only for what the real file has.
  const sqlite3_io_methods* methods_like(const sqlite3_io_methods* real_methods) {
    static const sqlite3_io_methods kFull = {
        3,          x_close,       x_read,           x_write,   x_truncate, x_sync,   x_file_size,
        x_lock,     x_unlock,      x_check_reserved, x_control, x_sector,   x_device, x_shm_map,
        x_shm_lock, x_shm_barrier, x_shm_unmap,      x_fetch,   x_unfetch};
    const std::lock_guard lock(methods_mutex_);
    for (int i = 0; i < used_; ++i) {
      if (methods_[i].iVersion == real_methods->iVersion) return &methods_[i];
    }
    if (used_ == 3) throw std::logic_error("more file method versions than expected");
    methods_[used_] = kFull;
    methods_[used_].iVersion = real_methods->iVersion;
    return &methods_[used_++];
  }

  // ---- the layer's own methods: forwarded to the default layer ----
  static int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    file->db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->page_size = 4096;
    file->base.pMethods = nullptr;
    const int rc = below(vfs)->xOpen(below(vfs), name, file->real, flags, out);
    if (file->real->pMethods) file->base.pMethods = self().methods_like(file->real->pMethods);
    return rc;
  }
  static int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return below(vfs)->xDelete(below(vfs), name, sync_dir);
  }
  static int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return below(vfs)->xAccess(below(vfs), name, flags, out);
  }
  static int x_full_path(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return below(vfs)->xFullPathname(below(vfs), name, n, out);
  }
  static void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
    return below(vfs)->xDlOpen(below(vfs), name);
  }
  static void x_dl_error(sqlite3_vfs* vfs, int n, char* out) {
    below(vfs)->xDlError(below(vfs), n, out);
  }
  static void (*x_dl_sym(sqlite3_vfs* vfs, void* lib, const char* sym))() {
    return below(vfs)->xDlSym(below(vfs), lib, sym);
  }
  static void x_dl_close(sqlite3_vfs* vfs, void* lib) { below(vfs)->xDlClose(below(vfs), lib); }
  static int x_random(sqlite3_vfs* vfs, int n, char* out) {
    return below(vfs)->xRandomness(below(vfs), n, out);
  }
  static int x_sleep(sqlite3_vfs* vfs, int us) { return below(vfs)->xSleep(below(vfs), us); }
  static int x_time(sqlite3_vfs* vfs, double* out) {
    return below(vfs)->xCurrentTime(below(vfs), out);
  }
  static int x_last_error(sqlite3_vfs* vfs, int n, char* out) {
    return below(vfs)->xGetLastError(below(vfs), n, out);
  }
  static int x_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return below(vfs)->xCurrentTimeInt64(below(vfs), out);
  }

  void register_layer() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 2) throw std::runtime_error("no default file layer");
    layer_ = sqlite3_vfs{};
    layer_.iVersion = 2;
    layer_.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    layer_.mxPathname = base->mxPathname;
    layer_.zName = "orvel-bench-commit-clock";
    layer_.pAppData = base;
    layer_.xOpen = x_open;
    layer_.xDelete = x_delete;
    layer_.xAccess = x_access;
    layer_.xFullPathname = x_full_path;
    layer_.xDlOpen = x_dl_open;
    layer_.xDlError = x_dl_error;
    layer_.xDlSym = x_dl_sym;
    layer_.xDlClose = x_dl_close;
    layer_.xRandomness = x_random;
    layer_.xSleep = x_sleep;
    layer_.xCurrentTime = x_time;
    layer_.xGetLastError = x_last_error;
    layer_.xCurrentTimeInt64 = x_time64;
    if (sqlite3_vfs_register(&layer_, 1) != SQLITE_OK) {
      throw std::runtime_error("file layer not registered");
    }
  }

  sqlite3_vfs layer_{};
  std::mutex methods_mutex_;
  sqlite3_io_methods methods_[3]{};
  int used_ = 0;
  std::atomic<Clock::rep> commit_started_{0};
  std::atomic<std::uint64_t> sync_ns_{0};
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::uint64_t> log_bytes_{0};
  std::atomic<std::uint64_t> db_bytes_{0};
  std::mutex pages_mutex_;
  std::unordered_map<std::uint32_t, std::uint64_t> pages_;
  std::unordered_set<std::uint32_t> in_commit_;
  std::uint64_t again_in_commit_ = 0;
  std::uint64_t frames_ = 0;  // log frames written so far, under pages_mutex_
  std::mutex trace_mutex_;
  std::set<std::string> open_tables_;  // of the transaction under way
  std::uint64_t open_frames_ = 0;
  std::map<std::string, Kind> kinds_;
  std::map<std::string, Runs> statements_;
};

}  // namespace orvel::bench
