// The per-account sync status and the codec declarations of the status and control records.
#include "sync_status.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "orvel/kernel/provider_hub.h"

namespace orvel::contract {

namespace {
// A name's position is its enumerator's value, so the order must follow ActivityKind.
constexpr std::array<std::string_view, 5> kStatusActivityNames = {"ids", "metadata", "bodies",
                                                                  "sent_scan", "reconcile"};
}  // namespace

// The description is built once, on the first call, and later calls return the same object. The
// other type descriptions below work the same way.
const TypeInfo& TypeOf<sync::engine::ActivityKind>::get() {
  static const TypeInfo info = EnumBuilder<sync::engine::ActivityKind>("SyncActivityKind")
                                   .values(kStatusActivityNames)
                                   .describe("A background activity of an account's sync.")
                                   .build();
  return info;
}

}  // namespace orvel::contract

namespace orvel::sync::ops {

using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;

namespace {

constexpr std::int64_t kStatusDayMs = 86'400'000;
constexpr std::uint64_t kStatusU32Max = std::numeric_limits<std::uint32_t>::max();

// Narrows a signed count without wrapping: -3 gives 0 and 5,000,000,000 gives 4,294,967,295. The
// sign is checked first because a negative value cast to unsigned would pass as a huge one.
std::uint32_t clamp_u32(std::int64_t value) {
  if (value <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(value), kStatusU32Max));
}

// Copies the engine's activity into the record that goes on the wire. The initializers must keep
// the order in which StatusActivity declares its fields.
StatusActivity to_status(const engine::SyncActivity& a) {
  return {.kind = a.kind,
          .done = a.done,
          .total = a.total,
          .per_minute = a.per_minute,
          .started_at = a.started_at,
          .updated_at = a.updated_at,
          .stoppable = a.stoppable,
          .stopped = a.stopped};
}

// Fills in the provider units of one account. Without usage from the hub, or with a count of zero,
// the fields stay absent, so the JSON omits them instead of showing 0.
void add_usage(AccountSyncStatus& out, kernel::ProviderHub& hub, AccountId account, Ts now) {
  const auto usage = hub.usage(account.value());
  if (!usage) return;
  // Units counted on an earlier day are not today's.
  const std::uint64_t today = usage->today == now / kStatusDayMs ? usage->units : 0;
  if (today > 0) out.units_today = today;
  if (usage->since_start > 0) out.units_since_start = usage->since_start;
}

}  // namespace

// The order of the checks is the precedence. The cursor's phase shows only when the account is
// neither paused nor in one of the two failed states; other account statuses, such as connecting,
// do not appear here. An error recorded on the cursor does not change the phase either;
// account_status() reports it separately.
std::string status_phase(const AccountRow& account, const CursorRow* cursor) {
  if (account.paused) return "paused";
  if (account.status == AccountStatus::kReauthRequired || account.status == AccountStatus::kError) {
    return "error";
  }
  if (!cursor) return "profile";
  return std::string(to_text(cursor->phase));
}

// Merges three sources: the account row, its cursor if there is one, and what the engine holds in
// memory. The phase is settled first because the progress is checked against it. Without a cursor,
// the last sync, the activities, the retry time and the failure count keep their empty defaults.
AccountSyncStatus account_status(const engine::SyncEngine& engine, const AccountRow& account,
                                 const std::optional<CursorRow>& cursor, std::uint32_t intents,
                                 std::uint32_t fetches) {
  const CursorRow* c = cursor ? &*cursor : nullptr;
  AccountSyncStatus out;
  out.account_id = account.id;
  out.phase = status_phase(account, c);
  out.paused = account.paused;
  out.pending_intents = intents;
  if (fetches > 0) out.pending_fetches = fetches;
  // Progress carries the phase it was recorded for as a byte. Values up to kReconcile are real
  // phases, and that bound must be checked before the cast, since to_text() indexes its name table
  // unchecked.
  if (const auto progress = engine.progress_of(account.id)) {
    // A byte past paused and error names no phase, so it matches none.
    const std::string_view recorded =
        progress->phase <= static_cast<std::uint8_t>(SyncPhase::kReconcile)
            ? to_text(static_cast<SyncPhase>(progress->phase))
        : progress->phase == engine::kProgressPaused ? "paused"
        : progress->phase == engine::kProgressError  ? "error"
                                                     : "";
    // The engine's progress and the rows can be out of step. Progress recorded for "ids" is
    // dropped once the cursor says "metadata", so its numbers never appear under the wrong phase.
    // A steady account shows none at all.
    if (recorded == out.phase && out.phase != "steady") {
      out.progress = StatusProgress{progress->done, progress->total};
    }
  }
  out.error = account.status_code;
  if (c) {
    out.last_sync_at = c->last_success_at;
    // The account's own code wins; the cursor's last error only fills the gap.
    if (!out.error) out.error = c->last_error_code;
    out.sent_scan_complete = c->sent_scan_complete;
    out.contacts_synced = c->contacts_synced_at.has_value();
    for (const auto& a : engine.status_activities(account.id, *c)) {
      out.activities.push_back(to_status(a));
    }
    // Tied to the cursor's error, not to `out.error`: an account whose code comes from its own row
    // alone gets no retry time.
    if (c->last_error_code) out.retry_at = engine.retry_at(account.id);
    if (c->consecutive_failures > 0) out.failures = clamp_u32(c->consecutive_failures);
    // The start of the scan is shown only while a window is recorded as well; a date alone is not
    // enough.
    if (c->sent_scan.window && c->sent_scan.since) out.sent_scan_since = c->sent_scan.since;
  }
  if (const std::uint32_t limited = engine.rate_limited_recent(account.id); limited > 0) {
    out.rate_limited_recent = limited;
  }
  add_usage(out, engine.hub(), account.id, engine.now());
  return out;
}

// The wire name differs from the struct's name here and in StatusActivity, so renaming the struct
// leaves the contract as it is.
ORVEL_CONTRACT_TYPE(StatusProgress) {
  static const TypeInfo info = RecordBuilder<StatusProgress>("SyncProgress")
                                   .field("done", &StatusProgress::done)
                                   .field("total", &StatusProgress::total)
                                   .build();
  return info;
}

// `total` and `perMinute` may be missing, for an activity whose size or speed is not known; the
// other fields have a value in every record.
ORVEL_CONTRACT_TYPE(StatusActivity) {
  using A = StatusActivity;
  static const TypeInfo info = RecordBuilder<A>("SyncActivity")
                                   .field("kind", &A::kind)
                                   .field("done", &A::done)
                                   .field("total", &A::total, Presence::kOptional)
                                   .field("perMinute", &A::per_minute, Presence::kOptional)
                                   .field("startedAt", &A::started_at)
                                   .field("updatedAt", &A::updated_at)
                                   .field("stoppable", &A::stoppable)
                                   .field("stopped", &A::stopped)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountSyncStatus) {
  using S = AccountSyncStatus;
  // Two kinds of optional field: those marked kShown belong to the basic status, while kOmit ones
  // disappear from the JSON when empty. That is why account_status() leaves zero counts unset
  // rather than storing 0.
  constexpr auto kShown = Presence::kOptional;
  constexpr auto kOmit = Presence::kOmitEmpty;
  static const TypeInfo info = RecordBuilder<S>("AccountSyncStatus")
                                   .field("accountId", &S::account_id)
                                   .field("phase", &S::phase)
                                   .field("progress", &S::progress, kShown)
                                   .field("lastSyncAt", &S::last_sync_at, kShown)
                                   .field("paused", &S::paused)
                                   .field("error", &S::error, kShown)
                                   .field("sentScanComplete", &S::sent_scan_complete)
                                   .field("contactsSynced", &S::contacts_synced)
                                   .field("pendingIntents", &S::pending_intents)
                                   .field("activities", &S::activities, kOmit)
                                   .field("retryAt", &S::retry_at, kOmit)
                                   .field("failures", &S::failures, kOmit)
                                   .field("rateLimitedRecent", &S::rate_limited_recent, kOmit)
                                   .field("unitsToday", &S::units_today, kOmit)
                                   .field("unitsSinceStart", &S::units_since_start, kOmit)
                                   .field("sentScanSince", &S::sent_scan_since, kOmit)
                                   .field("pendingFetches", &S::pending_fetches, kOmit)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SyncStatus) {
  static const TypeInfo info = RecordBuilder<SyncStatus>("SyncStatus")
                                   .field("rev", &SyncStatus::rev)
                                   .field("online", &SyncStatus::online)
                                   .field("accounts", &SyncStatus::accounts)
                                   .build();
  return info;
}

// Both input records are declared strict, unlike the status records above, which take the
// builder's default. The account may be left out here, but `paused` may not.
ORVEL_CONTRACT_TYPE(SetPausedInput) {
  static const TypeInfo info =
      RecordBuilder<SetPausedInput>("SetPausedInput", Strictness::kStrict)
          .field("accountId", &SetPausedInput::account_id, Presence::kOptional)
          .field("paused", &SetPausedInput::paused)
          .build();
  return info;
}

// Unlike the pause input, this one needs an account, because an activity is stopped for one
// account at a time.
ORVEL_CONTRACT_TYPE(SetActivityStoppedInput) {
  using I = SetActivityStoppedInput;
  static const TypeInfo info = RecordBuilder<I>("SetActivityStoppedInput", Strictness::kStrict)
                                   .field("accountId", &I::account_id)
                                   .field("kind", &I::kind)
                                   .field("stopped", &I::stopped)
                                   .build();
  return info;
}

}  // namespace orvel::sync::ops
