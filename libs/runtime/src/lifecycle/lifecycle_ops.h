// The account removal and the clean resync as operation bodies over what they need of the
// services: the assembly that registers the operations hands each body its part, so this
// area never reaches up to the services it is assembled into.
#pragma once

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/erase.h"
#include "orvel/store/db.h"

namespace orvel::runtime::lifecycle {

// account.remove: the store and the coordinator that erases an account.
struct RemovalNeeds {
  store::Db db;
  std::shared_ptr<EraseCoordinator> erase;
};
asio::awaitable<kernel::ApiResult<contract::types::runtime::AccountRemoveOutput>> account_remove(
    kernel::frame::CallBase call, RemovalNeeds needs,
    contract::types::runtime::AccountRemoveInput in);

// data.cleanResync: the store and the folder of its backups.
struct ResyncNeeds {
  store::Db db;
  std::filesystem::path backups_dir;
};
asio::awaitable<kernel::ApiResult<contract::types::runtime::CleanResyncOutput>> clean_resync(
    kernel::frame::CallBase call, ResyncNeeds needs,
    contract::types::runtime::DataCleanResyncInput in);

}  // namespace orvel::runtime::lifecycle
