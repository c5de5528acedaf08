// The sync engine's per-account settings taken from the user's settings: each call reads
// the values in force for the account ("sync.checkMode", "sync.rawPrefetchDays", ...) in
// one read job and turns them into SyncSettings; when they cannot be read the engine's
// fixed defaults stand.
//
//   auto engine = SyncEngine::builder(store, hub, clock)
//                     .settings(std::make_shared<RuntimeSyncSettings>(db))
//                     .build();
#pragma once

#include "orvel/store/db.h"
#include "orvel/sync/engine.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::runtime {

namespace domains {
// The account's sync settings from the values in force for it, read in `conn`'s read
// transaction. Never fails: a value of the wrong type leaves that field's default, and a
// read that fails leaves every default.
sync::engine::SyncSettings sync_settings(const store::Connection& conn, sync::AccountId account);
}  // namespace domains

class RuntimeSyncSettings final : public sync::engine::SyncSettingsSource {
 public:
  explicit RuntimeSyncSettings(store::Db db) : db_(std::move(db)) {}
  sync::engine::SyncSettings settings(sync::AccountId account) const override;

 private:
  store::Db db_;
};

}  // namespace orvel::runtime
