// The engine's in-memory bookkeeping, guarded by the engine's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fetch/kept_ahead.h"
#include "orvel/kernel/task.h"
#include "orvel/sync/activity.h"
#include "orvel/sync/model.h"
#include "orvel/sync/settings.h"

namespace orvel::sync::engine {

// Where the engine's diagnostics go.
inline constexpr std::string_view kDiag = "orvel_diag::sync";

struct EngineState {
  Visibility visibility = Visibility::kFocused;
  std::map<AccountId, PhaseProgress> progress;
  std::map<std::pair<AccountId, ActivityKind>, Activity> activities;
  std::set<AccountId> sent_turn;
  std::map<AccountId, Ts> queues_logged;
  // The last phase logged and how many changes were logged.
  std::map<AccountId, std::pair<SyncPhase, std::uint32_t>> phase_logged;
  std::set<MessageId> rerendering;
  std::map<std::string, kernel::TaskHandle> prefetching;
  // The ids listing of each account: its role, the page tokens it read, pages since the
  // listing started or last passed the page cap.
  struct IdsListing {
    std::uint32_t role = 0;
    std::set<std::string> tokens;
    std::uint64_t pages = 0;
  };
  std::map<AccountId, IdsListing> ids_listing;
  std::map<std::pair<AccountId, std::string>, Ts, std::less<>> step_schedule;
  std::set<std::pair<MessageId, std::string>> failed_attachments;
  // At most one batch per account, fetched ahead of its pass.
  std::map<AccountId, phases::AheadBatch> ahead;
  // At most one ids listing page per account, listed ahead of its pass.
  std::map<AccountId, phases::AheadPage> ahead_pages;
  // Fetches left out by ended passes, per account, until a later pass wrote them.
  std::map<AccountId, std::vector<std::shared_ptr<phases::SideFetches>>> aside;
  // What rings when any fetch beside an account's passes came.
  std::map<AccountId, std::shared_ptr<phases::SideBell>> side_bells;
};

}  // namespace orvel::sync::engine
