// The repeat guard: stops runaway loops of model calls before they cost money. It counts,
// per task and subject, the calls of the last 24 hours plus those still running, and
// refuses at a fixed cap; a background job is also refused an input already answered in
// the last 24 hours or being answered now. In memory only, empty at every start.
//
//   auto held = guard.reserve(Task::kClassify, Subject::job(job), key, now);
//   if (!held) ...;                          // held.error().rule: "same_input", ...
//   held->finish(/*answered=*/true, /*calls=*/1, now);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orvel/kernel/kstore.h"
#include "orvel/llm/ledger.h"

namespace orvel::llm {

// What a call is about: the job it runs for, else the newest message it reads, else its
// account (0 without one).
struct Subject {
  enum class Kind : std::uint8_t { kJob, kMessage, kAccount };
  Kind kind = Kind::kAccount;
  std::string job_key;
  kernel::JobKind job_kind{};
  std::int64_t number = 0;

  static Subject job(const kernel::CurrentJob& job) {
    return {Kind::kJob, job.subject_key, job.kind, 0};
  }
  static Subject message(std::int64_t id) { return {Kind::kMessage, {}, {}, id}; }
  static Subject account(std::int64_t id) { return {Kind::kAccount, {}, {}, id}; }
  // The job key, "msg:<id>" or "account:<id>".
  std::string diag() const;
  auto operator<=>(const Subject&) const = default;
};

struct Refusal {
  std::string_view rule;  // "same_input", "subject_cap", "user_cap"
  std::uint64_t count = 0;
  bool operator==(const Refusal&) const = default;
};

class RepeatGuard {
 public:
  static constexpr std::int64_t kWindowMs = 86'400'000;

  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    // Dropped unfinished: released without a trace.
    ~Reservation();
    // Records the outcome and releases: `answered` when the model produced an answer,
    // `calls` the provider calls of the run that cost something.
    void finish(bool answered, std::uint64_t calls, std::int64_t now);

   private:
    friend class RepeatGuard;
    struct State;
    Reservation(std::shared_ptr<State> state, Task task, Subject subject, CacheKey key);
    std::shared_ptr<State> state_;
    Task task_;
    Subject subject_;
    CacheKey key_;
  };

  RepeatGuard();
  std::expected<Reservation, Refusal> reserve(Task task, const Subject& subject,
                                              const CacheKey& key, std::int64_t now);

 private:
  std::shared_ptr<Reservation::State> state_;
};

}  // namespace orvel::llm
