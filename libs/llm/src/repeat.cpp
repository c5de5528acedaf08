#include "orvel/llm/repeat.h"

#include <deque>
#include <map>
#include <mutex>

#include "orvel/base/saturating.h"

namespace orvel::llm {
namespace {

struct SubjectKey {
  Task task;
  Subject subject;
  auto operator<=>(const SubjectKey&) const = default;
};

std::uint64_t cap_of(Task task, Subject::Kind kind) {
  switch (kind) {
    case Subject::Kind::kJob:
      return task == Task::kDraftReply ? 3 : task == Task::kClassify ? 4 : 6;
    case Subject::Kind::kMessage:
      return task == Task::kDraftReply ? 200 : 40;
    case Subject::Kind::kAccount:
      break;
  }
  return task == Task::kDraftReply ? 400 : 80;
}

template <class Map, class Key>
void release_one(Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  if (--it->second == 0) map.erase(it);
}

}  // namespace

struct RepeatGuard::Reservation::State {
  std::mutex mutex;
  std::deque<std::pair<std::int64_t, CacheKey>> recent_inputs;
  std::map<CacheKey, std::int64_t> input_times;
  std::map<CacheKey, std::uint64_t> running_inputs;
  std::map<SubjectKey, std::deque<std::int64_t>> subject_times;
  std::map<SubjectKey, std::uint64_t> running_subjects;
  std::int64_t last_sweep = 0;

  void release(Task task, const Subject& subject, const CacheKey& key) {
    release_one(running_subjects, SubjectKey{task, subject});
    if (subject.kind == Subject::Kind::kJob) release_one(running_inputs, key);
  }
};

std::string Subject::diag() const {
  switch (kind) {
    case Kind::kJob:
      return job_key;
    case Kind::kMessage:
      return "msg:" + std::to_string(number);
    case Kind::kAccount:
      break;
  }
  return "account:" + std::to_string(number);
}

RepeatGuard::RepeatGuard() : state_(std::make_shared<Reservation::State>()) {}

std::expected<RepeatGuard::Reservation, Refusal> RepeatGuard::reserve(Task task,
                                                                      const Subject& subject,
                                                                      const CacheKey& key,
                                                                      std::int64_t now) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  // Saturated: a clock at the far end of the range must not wrap the window round.
  const std::int64_t cutoff = base::sat_sub(now, kWindowMs);
  while (!s.recent_inputs.empty() && s.recent_inputs.front().first <= cutoff) {
    const auto& [at, old] = s.recent_inputs.front();
    if (const auto it = s.input_times.find(old); it != s.input_times.end() && it->second == at) {
      s.input_times.erase(it);
    }
    s.recent_inputs.pop_front();
  }
  const bool job = subject.kind == Subject::Kind::kJob;
  if (job) {
    const auto seen = s.input_times.find(key);
    if ((seen != s.input_times.end() && seen->second > cutoff) || s.running_inputs.contains(key)) {
      return std::unexpected(Refusal{"same_input", 0});
    }
  }
  const SubjectKey subject_key{task, subject};
  std::uint64_t count = 0;
  if (const auto it = s.subject_times.find(subject_key); it != s.subject_times.end()) {
    while (!it->second.empty() && it->second.front() <= cutoff) it->second.pop_front();
    count = it->second.size();
  }
  if (const auto it = s.running_subjects.find(subject_key); it != s.running_subjects.end()) {
    count += it->second;
  }
  if (count >= cap_of(task, subject.kind)) {
    return std::unexpected(Refusal{job ? "subject_cap" : "user_cap", count});
  }
  ++s.running_subjects[subject_key];
  if (job) ++s.running_inputs[key];
  return Reservation(state_, task, subject, key);
}

RepeatGuard::Reservation::Reservation(std::shared_ptr<State> state, Task task, Subject subject,
                                      CacheKey key)
    : state_(std::move(state)), task_(task), subject_(std::move(subject)), key_(key) {}

RepeatGuard::Reservation::Reservation(Reservation&& other) noexcept
    : state_(std::move(other.state_)),
      task_(other.task_),
      subject_(std::move(other.subject_)),
      key_(other.key_) {}

RepeatGuard::Reservation::~Reservation() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->release(task_, subject_, key_);
}

void RepeatGuard::Reservation::finish(bool answered, std::uint64_t calls, std::int64_t now) {
  if (!state_) return;
  const auto state = std::move(state_);
  auto& s = *state;
  std::lock_guard lock(s.mutex);
  s.release(task_, subject_, key_);
  const bool job = subject_.kind == Subject::Kind::kJob;
  if (answered && job) {
    s.input_times[key_] = now;
    s.recent_inputs.emplace_back(now, key_);
  }
  if (calls > 0) {
    auto& times = s.subject_times[SubjectKey{task_, subject_}];
    for (std::uint64_t i = 0; i < calls; ++i) times.push_back(now);
  }
  if (!answered && calls == 0) return;
  if (s.subject_times.size() > 4096 && base::sat_sub(now, s.last_sweep) >= 60'000) {
    s.last_sweep = now;
    const std::int64_t cutoff = base::sat_sub(now, kWindowMs);
    std::erase_if(s.subject_times, [&](const auto& entry) {
      return entry.second.empty() || entry.second.back() <= cutoff;
    });
  }
}

}  // namespace orvel::llm
