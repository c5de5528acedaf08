// The sync status the front end shows per account: the phase, the current phase's progress,
// the running activities, failures and retry time, provider usage and a few cursor facts.
// Built from rows read in one transaction and, afterwards, the engine's memory.
//
//   auto status = ops::account_status(*engine, row, cursor, intents);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/wire.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/model.h"
#include "orvel/sync/ops_records.h"

namespace orvel::contract {
// "ids", "metadata", "bodies", "sent_scan", "reconcile".
template <>
struct TypeOf<sync::engine::ActivityKind> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract

namespace orvel::sync::ops {

struct StatusProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  friend bool operator==(const StatusProgress&, const StatusProgress&) = default;
};
ORVEL_CONTRACT_TYPE(StatusProgress);

struct StatusActivity {
  engine::ActivityKind kind = engine::ActivityKind::kIds;
  std::int64_t done = 0;
  std::optional<std::int64_t> total;
  std::optional<std::uint32_t> per_minute;
  Ts started_at = 0;
  Ts updated_at = 0;
  bool stoppable = false;
  bool stopped = false;
  friend bool operator==(const StatusActivity&, const StatusActivity&) = default;
};
ORVEL_CONTRACT_TYPE(StatusActivity);

// Optional members past `pending_intents` are left out of the JSON when absent.
struct AccountSyncStatus {
  AccountId account_id;
  std::string phase;
  std::optional<StatusProgress> progress;
  std::optional<Ts> last_sync_at;
  bool paused = false;
  std::optional<ErrorCode> error;
  bool sent_scan_complete = false;
  bool contacts_synced = false;
  std::uint32_t pending_intents = 0;
  std::vector<StatusActivity> activities;
  std::optional<Ts> retry_at;
  std::optional<std::uint32_t> failures;
  std::optional<std::uint32_t> rate_limited_recent;
  std::optional<std::uint64_t> units_today;
  std::optional<std::uint64_t> units_since_start;
  std::optional<Ts> sent_scan_since;
  // Fetches a step recorded for a later one and not done yet (the threads of new starred
  // mail); left out when there are none.
  std::optional<std::uint32_t> pending_fetches;
  friend bool operator==(const AccountSyncStatus&, const AccountSyncStatus&) = default;
};
ORVEL_CONTRACT_TYPE(AccountSyncStatus);

struct SyncStatus {
  contract::wire::Rev rev;
  bool online = false;
  std::vector<AccountSyncStatus> accounts;
};
ORVEL_CONTRACT_TYPE(SyncStatus);

struct SetPausedInput {
  std::optional<AccountId> account_id;
  bool paused = false;
};
ORVEL_CONTRACT_TYPE(SetPausedInput);

struct SetActivityStoppedInput {
  AccountId account_id;
  engine::ActivityKind kind = engine::ActivityKind::kSentScan;
  bool stopped = false;
};
ORVEL_CONTRACT_TYPE(SetActivityStoppedInput);

// "profile" .. "reconcile", then "paused" and "error": the phase the status reports. A
// pause wins over a failed sign-in; an account without a cursor has not started.
[[nodiscard]] std::string status_phase(const AccountRow& account, const CursorRow* cursor);

// One account's status. `intents` counts its label intents still to be delivered,
// `fetches` the fetches recorded for a later step.
[[nodiscard]] AccountSyncStatus account_status(const engine::SyncEngine& engine,
                                               const AccountRow& account,
                                               const std::optional<CursorRow>& cursor,
                                               std::uint32_t intents, std::uint32_t fetches);

}  // namespace orvel::sync::ops
