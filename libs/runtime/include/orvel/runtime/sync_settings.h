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

namespace orvel::runtime {

class RuntimeSyncSettings final : public sync::engine::SyncSettingsSource {
 public:
  explicit RuntimeSyncSettings(store::Db db) : db_(std::move(db)) {}
  sync::engine::SyncSettings settings(sync::AccountId account) const override;

 private:
  store::Db db_;
};

}  // namespace orvel::runtime
