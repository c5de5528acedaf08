// Label-write batching: how the claimed label intents of one pass fold into as few Gmail
// label calls as possible, and whether a delivered write is confirmed by what
// synchronisation later observed. Pure functions; the flusher reads, calls and settles.
//
//   for (const auto& b : batching::group(claimed)) modify(b.ids, b.add, b.remove);
//   switch (batching::confirm(observed, baseline, desired, present, at, waits, now)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/mailbox.h"

namespace orvel::actions::batching {

inline constexpr std::size_t kMaxIds = 1000;
inline constexpr std::size_t kMaxLabels = 100;
inline constexpr std::int64_t kConfirmWaitMs = 600'000;
inline constexpr std::uint32_t kConfirmWaitPasses = 2;

// One claimed intent, as the mailbox's claim answers it.
using DueIntent = store::mailbox::DueLabelIntent;

// What settles one delivered intent: the version its write claimed.
using IntentKey = store::mailbox::LabelIntentKey;

// One provider label call.
struct Batch {
  std::vector<std::string> ids;     // message remote ids, ascending by local message id
  std::vector<std::string> add;     // sorted, distinct
  std::vector<std::string> remove;  // sorted, distinct
  std::vector<IntentKey> keys;
  bool operator==(const Batch&) const = default;
};

enum class Confirmation : std::uint8_t { kConfirmed, kOverridden, kWait, kUnconfirmed };

[[nodiscard]] std::vector<Batch> group(const std::vector<DueIntent>& claimed);

// `observed`: the message's labels history id now; `baseline`: when the write was
// delivered; `delivered_at` 0 when unknown.
[[nodiscard]] Confirmation confirm(std::optional<std::string_view> observed,
                                   std::optional<std::string_view> baseline, bool desired,
                                   bool present, std::int64_t delivered_at, std::uint32_t waits,
                                   std::int64_t now);

// Compares two unsigned decimal texts by value (leading zeros ignored): <0, 0, >0.
[[nodiscard]] int compare_decimal(std::string_view a, std::string_view b);

}  // namespace orvel::actions::batching
