// The types of the engine's message operations (declared in SyncEngine): what a fetched
// batch gave, and the accounts a caller may reach.
//
//   ORVEL_TRY(FetchApplied applied, engine.apply_fetched(account, batch.items,
//                                                        batch.generation, batch.format, "drain"));
//   ORVEL_TRY(MessageRow row, engine.message_checked(id, caller.accounts));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/sync/ingest.h"
#include "orvel/sync/model.h"

namespace orvel::kernel {
class TaskHandle;
}  // namespace orvel::kernel

namespace orvel::sync::engine {

// Per fetched item, in batch order: its provider id and what ingest made of it (failed
// fetches are skipped).
using FetchApplied = std::vector<std::pair<std::string, ingest::Applied>>;

// The accounts a caller may reach; absent: every account.
using AccountScope = std::optional<std::vector<AccountId>>;

// A reader prefetch reads at most this many ids per request.
inline constexpr std::size_t kPrefetchLimit = 200;

// One message whose body a reader prefetch fetches.
struct PrefetchItem {
  AccountId account;
  std::string remote_id;
  friend bool operator==(const PrefetchItem&, const PrefetchItem&) = default;
};

// Starts the background body fetch of one prefetch list and gives its task.
using PrefetchStart = std::function<kernel::TaskHandle(std::vector<PrefetchItem> items)>;

}  // namespace orvel::sync::engine
