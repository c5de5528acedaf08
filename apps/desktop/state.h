// The desktop application's shared state: the started runtime (a write-once slot), the
// front end's open op streams, which window edits which draft, the compose windows waiting
// for their delayed destroy, and the small native records several parts of the shell share.
// Each part has its own lock; no code path holds two of them.
//
//   AppState state;
//   if (const runtime::Runtime* rt = state.runtime()) ...   // null: "runtime not started"
//   state.start_failure();   // why it did not start, when it did not
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/contract_types.h"

namespace orvel::runtime {
class Runtime;
}

namespace orvel::desktop {

// The front end's open streams by the stream id it chose, bounded: the 512 newest ids and
// at most 64 ids cancelled before their stream started. Callers hold the streams lock.
class Streams {
 public:
  static constexpr std::size_t kMaxStreams = 512;
  static constexpr std::size_t kMaxCancelledEarly = 64;

  // A new id goes to the end of the order; a known id keeps its place and gets the new job.
  void insert(const std::string& stream_id, const kernel::JobId& job);
  // Only while the id still maps to exactly this job.
  void remove_job(const std::string& stream_id, const kernel::JobId& job);
  void cancel_early(const std::string& stream_id);
  // Whether the id was queued by cancel_early; it leaves the queue.
  bool take_cancelled_early(const std::string& stream_id);

  std::optional<kernel::JobId> job(const std::string& stream_id) const;
  const std::deque<std::string>& order() const { return order_; }
  const std::deque<std::string>& cancelled_early() const { return cancelled_early_; }
  std::size_t size() const { return jobs_.size(); }

 private:
  std::deque<std::string> order_;
  std::deque<std::string> cancelled_early_;
  std::map<std::string, kernel::JobId, std::less<>> jobs_;
};

// The dock badge and status-bar count bookkeeping.
struct BadgeRecord {
  std::optional<std::uint32_t> requested;
  bool applied = false;
  std::uint32_t shown = 0;
};

class AppState {
 public:
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The runtime once the setup hook has placed it; null before. A second fill is ignored
  // (false).
  const runtime::Runtime* runtime() const { return runtime_.load(std::memory_order_acquire); }
  bool set_runtime(const runtime::Runtime& runtime);
  // Why the runtime did not start, once the start has failed; none while it runs or before.
  // Every window's page is handed it, so that no page shows a failed start as ready.
  std::optional<std::string> start_failure() const;
  void set_start_failure(std::string why);

  std::optional<std::string> compose_label(std::string_view draft_id) const;
  void set_compose_label(const std::string& draft_id, const std::string& label);
  void forget_draft(std::string_view draft_id);
  // Drops every draft mapped to this window label.
  void forget_window(std::string_view label);
  std::vector<std::string> compose_labels() const;

  void add_closing(const std::string& label);
  // Whether the label was waiting; it leaves the set.
  bool take_closing(const std::string& label);

  std::mutex streams_mutex;
  Streams streams;

  std::mutex badge_mutex;
  BadgeRecord badge;
  std::mutex language_mutex;
  std::optional<bool> russian;
  std::mutex links_mutex;
  std::vector<std::string> pending_links;
  std::mutex shortcut_mutex;
  std::optional<std::string> registered_shortcut;
  std::mutex requested_shortcut_mutex;
  std::optional<std::string> requested_shortcut;
  std::atomic<std::uint32_t> pool_counter{0};

 private:
  mutable std::mutex compose_mutex_;
  std::map<std::string, std::string, std::less<>> compose_;
  std::mutex closing_mutex_;
  std::set<std::string> closing_;
  mutable std::mutex runtime_mutex_;
  std::unique_ptr<runtime::Runtime> runtime_holder_;
  std::atomic<const runtime::Runtime*> runtime_{nullptr};
  std::optional<std::string> start_failure_;  // under runtime_mutex_
};

// End-to-end background mode (ORVEL_E2E_BACKGROUND set, to any value, the empty one too),
// read once: windows are not brought forward.
bool background_mode();

}  // namespace orvel::desktop
