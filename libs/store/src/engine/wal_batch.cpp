// The engine writes each log frame as two calls (its 24-byte header, then the page): a
// commit of 25 pages is 50 system calls, a fifth of its cost before the sync. This layer
// holds a run of contiguous log writes in memory and hands it down as one write.
//
// Nothing held can be missed by a reader: other connections read only frames of
// committed transactions, and the held run is written the moment the page of a commit
// frame arrives (before the engine publishes the commit in the shared index). The writing
// connection itself reads its own uncommitted frames back only through this file, and any
// call on the file other than a contiguous write writes the run first.
#include "engine/wal_batch.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvel::store::detail {

namespace wal_batch_layer {
namespace {

// A transaction larger than this writes its frames in pieces of at most this size: the
// engine's own file layer takes no single write above 128 KiB less one byte.
constexpr std::size_t kHeldBytes = 0x1ffff;
// A frame header: page number, then the database size in pages (not 0 in a commit frame).
constexpr int kFrameHeader = 24;

struct Held {
  sqlite3_int64 offset = 0;
  std::vector<unsigned char> bytes;
  // The last write was the header of a commit frame: its page ends the transaction.
  bool commit_page_next = false;
};

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  Held* held;  // log files only
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int write_held(File* file) {
  Held* held = file->held;
  if (held == nullptr || held->bytes.empty()) return SQLITE_OK;
  const int rc = file->real->pMethods->xWrite(file->real, held->bytes.data(),
                                              static_cast<int>(held->bytes.size()), held->offset);
  held->bytes.clear();
  return rc;
}

int flushed(sqlite3_file* f) { return write_held(reinterpret_cast<File*>(f)); }

bool commit_header(const void* buf, int n) {
  if (n != kFrameHeader) return false;
  std::uint32_t size = 0;
  std::memcpy(&size, static_cast<const unsigned char*>(buf) + 4, sizeof size);
  return size != 0;
}

int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* file = reinterpret_cast<File*>(f);
  Held* held = file->held;
  if (held == nullptr) return real(f)->pMethods->xWrite(real(f), buf, n, off);
  const auto size = static_cast<std::size_t>(n);
  const bool follows = !held->bytes.empty() &&
                       off == held->offset + static_cast<sqlite3_int64>(held->bytes.size()) &&
                       held->bytes.size() + size <= kHeldBytes;
  const bool ends_commit = held->commit_page_next;
  held->commit_page_next = commit_header(buf, n);
  if (!follows) {
    if (int rc = write_held(file); rc != SQLITE_OK) return rc;
    if (size > kHeldBytes) return real(f)->pMethods->xWrite(real(f), buf, n, off);
    if (held->bytes.capacity() == 0) held->bytes.reserve(kHeldBytes);
    held->offset = off;
  }
  const auto* bytes = static_cast<const unsigned char*>(buf);
  held->bytes.insert(held->bytes.end(), bytes, bytes + size);
  return ends_commit ? write_held(file) : SQLITE_OK;
}

int x_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<File*>(f);
  int rc = write_held(file);
  delete file->held;
  file->held = nullptr;
  if (real(f)->pMethods) {
    const int closed = real(f)->pMethods->xClose(real(f));
    if (rc == SQLITE_OK) rc = closed;
  }
  f->pMethods = nullptr;
  return rc;
}

// Every other call writes what is held first, then forwards.
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xUnlock(real(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

// The methods a wrapped file gets: the version the layer below gave it, so that the engine
// asks only for what the real file has.
const sqlite3_io_methods* methods_like(const sqlite3_io_methods* real_methods) {
  static const auto kVersions = [] {
    std::array<sqlite3_io_methods, 3> all{};
    for (int v = 1; v <= 3; ++v) {
      all[v - 1] = {v,           x_close,   x_read,     x_write,          x_truncate,  x_sync,
                    x_file_size, x_lock,    x_unlock,   x_check_reserved, x_control,   x_sector,
                    x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap, x_fetch,
                    x_unfetch};
    }
    return all;
  }();
  const int v = real_methods->iVersion < 1   ? 1
                : real_methods->iVersion > 3 ? 3
                                             : real_methods->iVersion;
  return &kVersions[static_cast<std::size_t>(v - 1)];
}

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->held = nullptr;
  file->base.pMethods = nullptr;
  const int rc = below(vfs)->xOpen(below(vfs), name, file->real, flags, out);
  if (file->real->pMethods == nullptr) return rc;
  file->base.pMethods = methods_like(file->real->pMethods);
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) file->held = new Held();
  return rc;
}

// ---- the layer's own methods: forwarded ----
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return below(vfs)->xDelete(below(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return below(vfs)->xAccess(below(vfs), name, flags, out);
}
int x_full_path(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return below(vfs)->xFullPathname(below(vfs), name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return below(vfs)->xDlOpen(below(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int n, char* out) { below(vfs)->xDlError(below(vfs), n, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* lib, const char* sym))() {
  return below(vfs)->xDlSym(below(vfs), lib, sym);
}
void x_dl_close(sqlite3_vfs* vfs, void* lib) { below(vfs)->xDlClose(below(vfs), lib); }
int x_random(sqlite3_vfs* vfs, int n, char* out) {
  return below(vfs)->xRandomness(below(vfs), n, out);
}
int x_sleep(sqlite3_vfs* vfs, int us) { return below(vfs)->xSleep(below(vfs), us); }
int x_time(sqlite3_vfs* vfs, double* out) { return below(vfs)->xCurrentTime(below(vfs), out); }
int x_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return below(vfs)->xGetLastError(below(vfs), n, out);
}
int x_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return below(vfs)->xCurrentTimeInt64(below(vfs), out);
}

}  // namespace
}  // namespace wal_batch_layer

void install_wal_batching() {
  using namespace wal_batch_layer;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 2) return;
    static sqlite3_vfs layer{};
    layer.iVersion = 2;
    layer.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    layer.mxPathname = base->mxPathname;
    layer.zName = "orvel-wal-batch";
    layer.pAppData = base;
    layer.xOpen = x_open;
    layer.xDelete = x_delete;
    layer.xAccess = x_access;
    layer.xFullPathname = x_full_path;
    layer.xDlOpen = x_dl_open;
    layer.xDlError = x_dl_error;
    layer.xDlSym = x_dl_sym;
    layer.xDlClose = x_dl_close;
    layer.xRandomness = x_random;
    layer.xSleep = x_sleep;
    layer.xCurrentTime = x_time;
    layer.xGetLastError = x_last_error;
    layer.xCurrentTimeInt64 = x_time64;
    // Without the layer the engine's own file layer serves: slower, the same files.
    (void)sqlite3_vfs_register(&layer, 1);
  });
}

}  // namespace orvel::store::detail
