// crash_guard.h: which piece of outside input each thread has in hand, kept in a small shared
// file that outlives the process, so that a message which ends the process is not handed to
// the same step again at the next start. A crash in a guarded step marks the thread's entry
// as the cause; a process killed from outside leaves every entry in hand, and an entry found
// in hand at two ends in a row is taken as the cause too.
//
//   auto opened = crash_guard::open(data_dir);  // once at start: what the last run left
//   if (crash_guard::barred(Step::kPrepare, key)) return fallback(raw);
//   crash_guard::Scope hold(Step::kPrepare, key, "message 42");  // around the work
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base::crash_guard {

// The steps a message is guarded through.
enum class Step : std::uint8_t { kPrepare = 1, kRender = 2, kIndex = 3 };

// "prepare", "render", "index".
[[nodiscard]] std::string_view to_text(Step step);

// The key of an input: a digest of its bytes, the same in every run of this build.
[[nodiscard]] std::uint64_t key_of(std::string_view bytes);

// An input kept from a step, with the label it had in hand (a message id, never its text).
struct Barred {
  Step step = Step::kPrepare;
  std::uint64_t key = 0;
  std::string label;
  friend bool operator==(const Barred&, const Barred&) = default;
};

// What a start learned from the run before it.
struct Opened {
  // Inputs kept from their step from now on: each the cause of the last run's end.
  std::vector<Barred> newly_barred;
  // Inputs that were in hand when the last run was ended from outside (killed, out of
  // memory): each is let through once more.
  std::vector<Barred> suspected;
};

// Opens the guard's files in `dir` (created when missing) for this process, reads what the
// run before left in them and starts guarding: the steps' entries are recorded from now on,
// and a fatal signal marks the entry of the thread it hits. Opening another folder later moves
// the guard there. Fails only when the folder cannot be written.
[[nodiscard]] std::expected<Opened, std::string> open(const std::filesystem::path& dir);

// Whether `key` is kept from `step`. False when no guard is open.
[[nodiscard]] bool barred(Step step, std::uint64_t key);

// Every input kept from its step, in the order they were barred.
[[nodiscard]] std::vector<Barred> barred_list();

// The thread has `key` in hand for `step` while the scope lives. Costs a few stores; does
// nothing when no guard is open, or when every entry is taken (the step is then unguarded).
class Scope {
 public:
  Scope(Step step, std::uint64_t key, std::string_view label);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  void* slot_ = nullptr;
  void* outer_ = nullptr;
};

}  // namespace orvel::base::crash_guard
