// What the engine tells of each account's work in progress: its running activities with
// their samples, the last progress report of its phase, and their labels.
//
//   std::optional<std::uint32_t> rate = per_minute_rate(activity.samples);
//   std::string_view label = progress_label(kProgressPaused);   // "Paused"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvel/sync/model.h"

namespace orvel::sync::engine {

enum class ActivityKind : std::uint8_t { kIds, kMetadata, kBodies, kSentScan, kReconcile };
// "ids", "metadata", "bodies", "sent_scan", "reconcile".
std::string_view to_text(ActivityKind kind);

struct ActivitySample {
  Ts at = 0;
  std::int64_t done = 0;
  friend bool operator==(const ActivitySample&, const ActivitySample&) = default;
};

// One running activity; `samples` oldest first, the window behind the per-minute rate.
struct Activity {
  std::optional<std::int64_t> total;
  std::int64_t done = 0;
  Ts started_at = 0;
  Ts updated_at = 0;
  std::vector<ActivitySample> samples;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// What the status operation shows of one activity.
struct SyncActivity {
  ActivityKind kind = ActivityKind::kIds;
  std::optional<std::int64_t> total;
  std::optional<std::uint32_t> per_minute;
  std::int64_t done = 0;
  Ts started_at = 0;
  Ts updated_at = 0;
  bool stoppable = false;
  bool stopped = false;
  friend bool operator==(const SyncActivity&, const SyncActivity&) = default;
};

// The last progress report of an account's current phase. `phase` 0-6 are the SyncPhase
// values, 7 paused, 8 error.
struct PhaseProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::uint8_t phase = 0;
  friend bool operator==(const PhaseProgress&, const PhaseProgress&) = default;
};

inline constexpr std::uint8_t kProgressPaused = 7;
inline constexpr std::uint8_t kProgressError = 8;
// "Profile", "Ids", "Metadata", "SentScan", "Bodies", "Steady", "Reconcile", "Paused",
// "Error"; "" past the end.
std::string_view progress_label(std::uint8_t phase);

// The per-minute rate of a sample window: none under 5 s between oldest and newest.
std::optional<std::uint32_t> per_minute_rate(std::span<const ActivitySample> samples);

}  // namespace orvel::sync::engine
