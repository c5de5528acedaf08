/*
 * Counts the stagings that still rely on each large blob, so that the last one to let go can clean
 * it up. SqlStore::stage_blob tries add_registration first and calls insert only after writing the
 * content, and unstage_blob calls release. In between, SqlTx::store_blob finds the entry by digest
 * and removes it when the claim fails.
 */
#include "staged.h"

#include "orvel/sync/repo.h"

namespace orvel::sync {

bool Staged::add_registration(const store::blob::Digest& digest) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return false;
  ++it->second.registrations;
  return true;
}

void Staged::insert(const Entry& entry) {
  std::lock_guard lock(mutex_);
  // Two threads can both miss in add_registration and write the same content; the later one keeps
  // the first entry's blob_id and existed flag.
  auto [it, inserted] = entries_.try_emplace(entry.digest, entry);
  if (inserted) {
    it->second.registrations = 1;
  } else {
    ++it->second.registrations;
  }
}

std::optional<Staged::Entry> Staged::find(const store::blob::Digest& digest) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Staged::remove(const store::blob::Digest& digest) {
  std::lock_guard lock(mutex_);
  entries_.erase(digest);
}

std::optional<Staged::Entry> Staged::release(const store::blob::Digest& digest) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  // With 2 registrations the first release leaves 1 and gives nullopt, so the caller deletes
  // nothing; the second erases the entry and returns it.
  if (it->second.registrations > 1) {
    --it->second.registrations;
    return std::nullopt;
  }
  Entry removed = it->second;
  removed.registrations = 0;
  entries_.erase(it);
  return removed;
}

std::size_t Staged::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<StagedBytes> StagedBytes::stage(SyncStore& store, ByteView bytes) {
  if (auto r = store.stage_blob(bytes); !r) return std::unexpected(std::move(r.error()));
  return StagedBytes(store, bytes);
}

}  // namespace orvel::sync
