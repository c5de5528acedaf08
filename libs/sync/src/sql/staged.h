// Staged: the registry of large blobs written ahead of the sync transaction that claims
// them, keyed by SHA-256. Shared by the store and every sync write it starts; the mutex is
// held only for look-ups and updates, never while content is written.
//
//   store.stage_blob(raw);                 // registers the digest (written in pieces)
//   store.write_dyn(hooks, ... tx.put_raw(id, raw) ...);   // claims it by digest
//   store.unstage_blob(raw);               // forgets it; removes it when unclaimed
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "orvel/store/blob.h"

namespace orvel::sync {

// Bytes above this are staged; at or below it a transaction stores them itself.
inline constexpr std::size_t kStageThreshold = 4'194'304;

class Staged {
 public:
  struct Entry {
    std::uint64_t registrations = 0;
    std::int64_t blob_id = 0;
    store::blob::Digest digest{};
    bool existed = false;  // complete content was stored before staging; nothing written
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Adds a registration to a known digest; false when it is not registered.
  bool add_registration(const store::blob::Digest& digest);
  // Registers a staged blob; a digest registered meanwhile only gains a registration.
  void insert(const Entry& entry);
  std::optional<Entry> find(const store::blob::Digest& digest) const;
  void remove(const store::blob::Digest& digest);
  // Lowers the registrations (never below 0); gives the entry when this removed it.
  std::optional<Entry> release(const store::blob::Digest& digest);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<store::blob::Digest, Entry> entries_;
};

}  // namespace orvel::sync
