// What every copy of a SqlStore shares: the database, the staged-blob registry and the
// ports, which are set once.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "orvel/store/db.h"
#include "orvel/sync/sql_tx.h"
#include "staged.h"

namespace orvel::sync {

struct StoreInner {
  explicit StoreInner(store::Db database) : db(std::move(database)) {}

  store::Db db;
  std::shared_ptr<Staged> staged = std::make_shared<Staged>();
  mutable std::mutex ports_mutex;
  std::shared_ptr<kernel::Jobs> jobs;
  std::shared_ptr<kernel::ActionsApi> actions;

  TxPorts ports() const {
    std::lock_guard lock(ports_mutex);
    return TxPorts{staged, jobs, actions};
  }
};

}  // namespace orvel::sync
