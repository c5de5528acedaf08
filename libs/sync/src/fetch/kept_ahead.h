// What a phase step fetched or listed ahead for the account's next pass, as the engine
// keeps it between passes, and the bell that rings when a fetch beside a pass came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel/sync/batch_fetch.h"

namespace orvel::sync::phases {

// How long a kept batch waits for its pass after its answer came; an older one is fetched
// again.
inline constexpr std::chrono::seconds kAheadMaxAge{30};

// What a step will ask for next.
struct AheadAsk {
  std::vector<std::string> ids;
  Priority lane = Priority::kBackground;
  MessageFormat format = MessageFormat::kMetadata;
  friend bool operator==(const AheadAsk&, const AheadAsk&) = default;
};

struct AheadBatch {
  AheadAsk ask;
  std::chrono::steady_clock::time_point fetched_at;
  Fetched batch;
};

// The listing page an ids step asks for, and where the mailbox stood when the step began:
// the cursor's history id (advanced by every history delta that saw a change) and
// reconcile generation.
struct PageAsk {
  std::uint32_t role = 0;
  kernel::provider::ListQuery query;
  std::optional<std::string> token;
  Priority lane = Priority::kBackground;
  std::optional<std::string> history_id;
  std::int64_t generation = 0;
};

struct AheadPage {
  PageAsk ask;
  std::chrono::steady_clock::time_point fetched_at;
  kernel::provider::MessagePage page;
};

// The fetches of a pass that are still out or unwritten (SideFetches, in fetch_ahead.cpp).
class SideFetches;

// Rings once for every fetch beside any of an account's passes that came, whichever pass
// started it: whoever waits for a fetch of its own pass or of one left beside sleeps on it
// and wakes for each, so that no fetch waits to be written behind another.
class SideBell {
 public:
  using Clock = std::chrono::steady_clock;
  // How often it rang so far.
  [[nodiscard]] std::uint64_t rung() const;
  void ring();
  // Waits until it rang since `seen`, or until `until` when given; whether it rang.
  bool await_since(std::uint64_t seen, std::optional<Clock::time_point> until = std::nullopt);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t rung_ = 0;
};

}  // namespace orvel::sync::phases
