// The small cursor jobs of the phase machine: each runs inside one store transaction and
// moves one piece of an account's sync cursor forward, or picks the messages of a fetched
// batch whose body is still missing. The write jobs start from a fresh cursor when the
// account has none, but never bring a cursor back for an account that is gone: they answer
// false and write nothing. None of them marks a topic, so none leads to a change event.
//
//   ORVEL_TRY(bool stored, access.write([&](SyncTx& tx) {
//     return phases::advance_phase(tx, account, SyncPhase::kSteady);
//   }));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/sync/repo.h"

namespace orvel::sync::phases {

inline constexpr Ts kRepairIntervalMs = 604'800'000;

// The lower bound of the Sent-scan window `months` before `now`, held at the oldest time
// rather than wrapping; none for 0 (all time).
[[nodiscard]] std::optional<Ts> sent_window_bound(Ts now, std::uint32_t months);

// The local ids of the listed messages that have headers but no body yet and are live, in
// the given order with repeats; nothing is read when the batch's generation is stale.
[[nodiscard]] Result<std::vector<MessageId>> missing_bodies(
    SyncTx& tx, bool fence_holds, AccountId account, std::span<const std::string> remote_ids);

// The Sent scan starts now: its count and frontier start again.
[[nodiscard]] Result<bool> mark_sent_scan_started(SyncTx& tx, AccountId account, Ts now);
// The cursor's phase becomes `target`, whatever it was.
[[nodiscard]] Result<bool> advance_phase(SyncTx& tx, AccountId account, SyncPhase target);
// The weekly repair interval starts now.
[[nodiscard]] Result<bool> start_repair_clock(SyncTx& tx, AccountId account, Ts now);
// Moves the Sent-scan window to the account's depth; logs "sent scan window set" when it
// moved.
[[nodiscard]] Result<bool> store_sent_window(SyncTx& tx, AccountId account, Ts now,
                                             std::uint32_t months);

}  // namespace orvel::sync::phases
