// One learning run per context group, for the views loop or the to-do loop: the due check
// and the gathering in one read job, the admission check (unforced runs), the model call
// outside every transaction, the reading of the answer and one write job that records the
// run and posts its notice. The operations and the daily timer both drive it.
//
//   auto out = co_await learning::propose(db, llm, Loop::kViews, call.accounts, now, force);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "orvel/triage/learning.h"

namespace orvel::kernel {
class LlmClient;
}
namespace orvel::store {
class Db;
}

namespace orvel::triage::learning {

enum class Loop : std::uint8_t { kViews, kTodos };

struct RunResult {
  LearnOutcome outcome = LearnOutcome::kNotEnough;
  std::optional<std::int64_t> notice;
  // False when the group was not due: nothing was recorded.
  bool recorded = false;
};

// Folds one group's result into a run's: the first notice fixes the answer; before it a
// higher-ranked outcome replaces the kept one.
void fold(RunResult& into, const RunResult& group);

[[nodiscard]] asio::awaitable<Result<RunResult>> run_group(store::Db db,
                                                           std::shared_ptr<kernel::LlmClient> llm,
                                                           Loop loop, Group group, std::int64_t now,
                                                           bool force);

// Every group inside the filter, one after the other; PERMISSION_DENIED when none is.
[[nodiscard]] asio::awaitable<Result<RunResult>> propose(store::Db db,
                                                         std::shared_ptr<kernel::LlmClient> llm,
                                                         Loop loop, store::AccountFilter filter,
                                                         std::int64_t now, bool force);

}  // namespace orvel::triage::learning
