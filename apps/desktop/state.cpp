/*
 * Stream ids, draft-to-window labels and closing windows are kept here in small containers, along
 * with the runtime slot. Streams takes no lock itself, while the AppState methods lock the mutex
 * of the record they touch and return copies. The runtime is filled once under its mutex, then
 * published through an atomic pointer that readers load without locking.
 */
#include "state.h"

#include <algorithm>
#include <cstdlib>

#include "orvel/runtime/builder.h"

namespace orvel::desktop {

void Streams::insert(const std::string& stream_id, const kernel::JobId& job) {
  auto [it, fresh] = jobs_.insert_or_assign(stream_id, job);
  if (fresh) order_.push_back(stream_id);
  // Both containers hold the same ids, so eviction drops the oldest from each: a 513th id pushes
  // out the first.
  while (order_.size() > kMaxStreams) {
    jobs_.erase(order_.front());
    order_.pop_front();
  }
}

void Streams::remove_job(const std::string& stream_id, const kernel::JobId& job) {
  auto it = jobs_.find(stream_id);
  // The id may have been given to a newer job: if "s" now maps to job 2, a late removal for job 1
  // must leave it.
  if (it == jobs_.end() || it->second != job) return;
  jobs_.erase(it);
  std::erase(order_, stream_id);
}

void Streams::cancel_early(const std::string& stream_id) {
  if (std::find(cancelled_early_.begin(), cancelled_early_.end(), stream_id) !=
      cancelled_early_.end()) {
    return;
  }
  cancelled_early_.push_back(stream_id);
  while (cancelled_early_.size() > kMaxCancelledEarly) cancelled_early_.pop_front();
}

bool Streams::take_cancelled_early(const std::string& stream_id) {
  return std::erase(cancelled_early_, stream_id) > 0;
}

std::optional<kernel::JobId> Streams::job(const std::string& stream_id) const {
  auto it = jobs_.find(stream_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

AppState::AppState() = default;
// Defined where builder.h is included, since the header only forward-declares the Runtime that the
// unique_ptr deletes.
AppState::~AppState() = default;

bool AppState::set_runtime(const runtime::Runtime& runtime) {
  std::lock_guard lock(runtime_mutex_);
  if (runtime_holder_) return false;
  runtime_holder_ = std::make_unique<runtime::Runtime>(runtime);
  // Published only after construction; the holder is never replaced, so the pointer stays valid as
  // long as this AppState.
  runtime_.store(runtime_holder_.get(), std::memory_order_release);
  return true;
}

std::optional<std::string> AppState::start_failure() const {
  std::lock_guard lock(runtime_mutex_);
  return start_failure_;
}

void AppState::set_start_failure(std::string why) {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_holder_) start_failure_ = std::move(why);
}

std::optional<std::string> AppState::compose_label(std::string_view draft_id) const {
  std::lock_guard lock(compose_mutex_);
  auto it = compose_.find(draft_id);
  if (it == compose_.end()) return std::nullopt;
  return it->second;
}

void AppState::set_compose_label(const std::string& draft_id, const std::string& label) {
  std::lock_guard lock(compose_mutex_);
  compose_[draft_id] = label;
}

void AppState::forget_draft(std::string_view draft_id) {
  std::lock_guard lock(compose_mutex_);
  // Finding first lets the transparent comparator search by string_view without building a string.
  if (auto it = compose_.find(draft_id); it != compose_.end()) compose_.erase(it);
}

void AppState::forget_window(std::string_view label) {
  std::lock_guard lock(compose_mutex_);
  std::erase_if(compose_, [&](const auto& entry) { return entry.second == label; });
}

std::vector<std::string> AppState::compose_labels() const {
  std::lock_guard lock(compose_mutex_);
  std::vector<std::string> labels;
  // A window mapped to two drafts is listed twice.
  for (const auto& [draft, label] : compose_) labels.push_back(label);
  return labels;
}

void AppState::add_closing(const std::string& label) {
  std::lock_guard lock(closing_mutex_);
  closing_.insert(label);
}

bool AppState::take_closing(const std::string& label) {
  std::lock_guard lock(closing_mutex_);
  // Test and removal share one lock, so only one caller gets true per added label.
  return closing_.erase(label) > 0;
}

bool background_mode() {
  static const bool on = std::getenv("ORVEL_E2E_BACKGROUND") != nullptr;
  return on;
}

}  // namespace orvel::desktop
