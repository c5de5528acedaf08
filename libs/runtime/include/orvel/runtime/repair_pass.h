// The start-up repair pass: one fixed, ordered list of repairs, carry-overs and backfills,
// run once per start after the erase resume and before the kernel starts. The runtime owns
// the list (number, name, whether a step runs at every start or once, its completion marks
// in `meta`, its log texts) and the once-only frame: a one-time step reads its marks inside
// its own write transaction, and its marks are written in that same transaction with its
// data, so a failed step leaves nothing behind and runs again at the next start. Each
// step's work belongs to the subsystem owning the data, which hands its bodies over by
// number through `Module::repairs`; a step without a body is skipped silently.
//
//   ORVEL_TRY_VOID(assembled.recover(ctx, db, executor, token, tasks));   // at start-up
//   ORVEL_TRY_VOID(domains::run_repairs(env, bodies, start_details));     // the frame itself
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/contract/error.h"
#include "orvel/core/time.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/task.h"
#include "orvel/store/db.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::domains {

using contract::error::ApiError;

inline constexpr std::size_t kRepairStepCount = 29;

enum class StepRuns : std::uint8_t {
  kEveryStart,  // cheap when there is nothing to do; no mark of its own
  kOnce,        // guarded by its marks
};

// Where a step's body runs.
enum class StepPlace : std::uint8_t {
  kWriteTx,   // inside one write transaction the frame opens
  kOwn,       // the body does its own store jobs
  kBlocking,  // the body opens its own transactions, on a thread of its own
};

struct RepairStep {
  int number = 0;
  std::string_view name;
  StepRuns runs = StepRuns::kOnce;
  StepPlace place = StepPlace::kWriteTx;
  // The marks whose presence means done; written by the frame with the step's data.
  std::vector<std::string_view> marks;
  std::string_view done;         // INFO on success, "" for none
  std::string_view failed;       // WARN on failure
  std::string_view task_failed;  // WARN when a blocking body threw (blocking steps only)
  bool log_always = false;       // the INFO goes out whenever the body ran, counts or not
  bool fatal = false;            // a failure ends the pass with its error
  bool code_field = true;        // the WARN carries `code` (else nothing, or `error`)
};

// The 29 steps in order.
const std::array<RepairStep, kRepairStepCount>& repair_steps();

// What a step reports: its count fields, in log order, and for the AI event details
// backfill the messages whose details the model is to read.
struct RepairCounts {
  std::vector<std::pair<std::string, std::int64_t>> fields;
  std::vector<std::int64_t> messages;
  bool any() const {
    for (const auto& [name, value] : fields) {
      if (value != 0) return true;
    }
    return false;
  }
};

// What every body may use.
struct RepairEnv {
  kernel::Ctx ctx;
  store::Db db;
  std::int64_t now = 0;
  core::time::TimeZone zone = core::time::TimeZone::utc();
};

using RepairResult = std::expected<RepairCounts, ApiError>;
// A body of a write-transaction step; the other places take `own`.
using RepairTxBody = std::function<RepairResult(store::WriteTx&, const RepairEnv&)>;
using RepairOwnBody = std::function<RepairResult(const RepairEnv&)>;

struct RepairBody {
  int step = 0;
  RepairTxBody in_tx;
  RepairOwnBody own;
};

// A count field, as bodies give them.
RepairCounts counted(std::string name, std::int64_t value);

// The bodies the runtime itself owns: the expiry of approvals and the re-projection marks
// of the store. The settings carry-overs bring their own (settings::carry_over_repairs).
std::vector<RepairBody> runtime_repairs();

// Whether each step has a body: for the step table, and so tests can tell live steps.
std::array<bool, kRepairStepCount> live_steps(const std::vector<RepairBody>& bodies);

// Starts the AI event details fill of the backfill's messages; its handle joins the
// runtime's tasks.
using DetailsStarter = std::function<void(std::vector<std::int64_t> messages)>;

// Runs every step in order on the calling thread, which must not be one of the runtime's
// executor threads. Only the fatal step's failure comes back; every other is logged. When
// two bodies name one step, the later one runs.
[[nodiscard]] std::expected<void, ApiError> run_repairs(const RepairEnv& env,
                                                        const std::vector<RepairBody>& bodies,
                                                        const DetailsStarter& details);

// The fill task of proposed AI calendar events: one message at a time, the model asked for
// the details the mail gives and what it bears out stored once. Ends with its list, or at
// shutdown between two messages.
kernel::TaskHandle spawn_event_details(const asio::any_io_executor& executor, kernel::Ctx ctx,
                                       store::Db db, std::vector<std::int64_t> messages,
                                       kernel::CancelToken shutdown);

// Applies the triage moves held back while `thread` was on screen, through the context's
// DeferredMoves; a failure is logged and the moves stay for the next time.
kernel::TaskHandle spawn_deferred_moves(const asio::any_io_executor& executor, kernel::Ctx ctx,
                                        std::int64_t thread);

}  // namespace orvel::runtime::domains
