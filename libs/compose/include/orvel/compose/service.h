// Compose: the one service object of the drafts area, built once by the runtime and shared.
// It holds the signals the remote-draft worker polls, the kernel context once bound, and
// the row work the kernel's hooks ask of drafts (a provider draft seen by sync, a send gone
// out, an account erased).
//
//   auto compose = std::make_shared<Compose>();
//   compose->bind(ctx);                        // the first binding wins
//   compose->signals().mark(account);          // the worker refreshes that mailbox
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/wake.h"

namespace date {
class time_zone;
}  // namespace date

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::compose {

// The accounts whose drafts the remote-draft worker must look at, and its wake-up. Each part
// has its own lock, held only for one set or list operation and never with another.
class RemoteSignals {
 public:
  void mark(std::int64_t account);
  // The marked accounts, ascending; the set is left empty.
  std::vector<std::int64_t> take();
  // Marks the account again at `due`; an existing entry keeps its earlier time.
  void defer(std::int64_t account, std::int64_t due);
  // The marked accounts and the deferred ones that are due, ascending, once each.
  std::vector<std::int64_t> take_due(std::int64_t now);
  // True (and the pass time moves to now) when `period` has passed since the last pass.
  bool periodic_due(std::int64_t now, std::int64_t period);
  // Wakes the worker without marking an account; kept when the worker is not waiting.
  void wake();
  // Whether a wake-up is waiting to be seen; clears it.
  bool take_wake();
  kernel::WakeSignal& wake_signal() { return wake_signal_; }

 private:
  std::mutex marked_mutex_;
  std::set<std::int64_t> marked_;
  std::mutex deferred_mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> deferred_;
  std::mutex periodic_mutex_;
  std::int64_t last_periodic_ = 0;
  std::atomic<bool> woken_ = false;
  kernel::WakeSignal wake_signal_;
};

// A provider draft message that synchronisation saw.
struct DraftObservation {
  std::string remote_message_id;
  std::optional<std::string> remote_draft_id;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  bool recheck = false;
};

class Compose {
 public:
  Compose() = default;
  Compose(const Compose&) = delete;
  Compose& operator=(const Compose&) = delete;

  RemoteSignals& signals() { return signals_; }
  // Keeps the first context bound; later calls change nothing. The context holds this
  // service, so a binding is a cycle: whoever binds unbinds before the context is let go.
  void bind(const kernel::Ctx& ctx);
  void unbind();
  // The bound context, or none before the first binding.
  std::optional<kernel::Ctx> context() const;
  // The system's time zone; UTC when it cannot be determined.
  static const date::time_zone* time_zone();

  // The system clock preference: 0 none, 1 a 24-hour clock forced, 2 a 12-hour one.
  void set_clock_override(std::uint8_t value) { clock_override_.store(value); }
  std::uint8_t clock_override() const { return clock_override_.load(); }
  void set_locale_24h(bool value) { locale_24h_.store(value); }
  bool locale_24h() const { return locale_24h_.load(); }

  // Sync saw a provider draft: flags the drafts whose provider copy must be checked.
  [[nodiscard]] ApiResult<void> on_draft_store(store::WriteTx& tx, const DraftObservation& seen);
  // Erases the account's drafts (releasing their blob references) and signatures.
  [[nodiscard]] ApiResult<void> erase_rows(store::WriteTx& tx, std::int64_t account);
  // Deletes the row (its revisions and lease go with it) and records the change.
  [[nodiscard]] static ApiResult<void> delete_row(store::WriteTx& tx, const DraftRow& row);
  // The newest conflict copy split from the draft.
  [[nodiscard]] static ApiResult<std::optional<DraftRow>> conflict_copy(store::WriteTx& tx,
                                                                        const ids::DraftId& draft);

 private:
  RemoteSignals signals_;
  mutable std::mutex ctx_mutex_;
  std::optional<kernel::Ctx> ctx_;
  std::atomic<std::uint8_t> clock_override_ = 0;
  std::atomic<bool> locale_24h_ = false;
};

}  // namespace orvel::compose
