#include "orvel/triage/learning_run.h"

#include <nlohmann/json.hpp>

#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/todo_learning.h"

namespace orvel::triage::learning {

namespace {

// Highest first: what a run reports while no group has posted a notice.
int rank(LearnOutcome o) {
  // Gives fold() its order; kNotEnough ranks 0, so any other outcome replaces it.
  switch (o) {
    case LearnOutcome::kProposed:
      return 6;
    case LearnOutcome::kFailed:
      return 5;
    case LearnOutcome::kBudget:
      return 4;
    case LearnOutcome::kInvalid:
      return 3;
    case LearnOutcome::kNoChange:
      return 2;
    case LearnOutcome::kOff:
      return 1;
    case LearnOutcome::kNotEnough:
      break;
  }
  return 0;
}

// What one loop needs of its module, so both share the run's shape.
struct Views {
  using In = Input;
  using Ans = Answer;
  // When the group is not due, the reason goes into `skip` and the optional is empty; `skip` is
  // left alone otherwise. The statistics that due() returns are passed on to gather() rather than
  // counted again.
  static Result<std::optional<In>> prepare(const store::Connection& conn, const Group& g,
                                           std::int64_t now, bool force, LearnOutcome& skip) {
    ORVEL_TRY(auto d, due(conn, g, now, force));
    if (auto* o = std::get_if<LearnOutcome>(&d)) {
      skip = *o;
      return std::optional<In>{};
    }
    ORVEL_TRY(auto in, gather(conn, g, std::get<DecisionStats>(d), force));
    return std::optional<In>(std::move(in));
  }
  static bool empty(const In& in) { return in.lines.empty(); }
  static kernel::LlmRequest ask(const In& in) { return request(in); }
  static LearnOutcome failed(const kernel::LlmError& e) { return outcome_of(e); }
  static auto commit_of(store::WriteTx& tx, const In& in, const Ans& a, std::int64_t now) {
    return commit(tx, in, a, now);
  }
};

// Must offer the same names and shapes as Views, because run_loop calls them through its template
// parameter.
struct Todos {
  using In = todo_learning::Input;
  using Ans = todo_learning::Answer;
  static Result<std::optional<In>> prepare(const store::Connection& conn, const Group& g,
                                           std::int64_t now, bool force, LearnOutcome& skip) {
    ORVEL_TRY(auto d, todo_learning::due(conn, g, now, force));
    if (auto* o = std::get_if<LearnOutcome>(&d)) {
      skip = *o;
      return std::optional<In>{};
    }
    ORVEL_TRY(auto in, todo_learning::gather(conn, g, std::get<todo_learning::Counts>(d), force));
    return std::optional<In>(std::move(in));
  }
  static bool empty(const In& in) { return in.lines.empty(); }
  static kernel::LlmRequest ask(const In& in) { return todo_learning::request(in); }
  static LearnOutcome failed(const kernel::LlmError& e) { return todo_learning::outcome_of(e); }
  static auto commit_of(store::WriteTx& tx, const In& in, const Ans& a, std::int64_t now) {
    return todo_learning::commit(tx, in, a, now);
  }
};

template <class L>
asio::awaitable<Result<RunResult>> run_loop(store::Db db, std::shared_ptr<kernel::LlmClient> llm,
                                            Group group, std::int64_t now, bool force) {
  using In = typename L::In;
  using Ans = typename L::Ans;
  // Shared between the coroutine and the read callback, which writes the reason that is returned
  // when nothing was prepared.
  auto skip = std::make_shared<LearnOutcome>(LearnOutcome::kNotEnough);
  auto preparing = kernel::frame::read<std::optional<In>>(
      db, [group, now, force, skip](const store::Connection& conn) {
        return L::prepare(conn, group, now, force, *skip);
      });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // A group that is not due ends here, before the model is asked and before anything is written.
  if (!*prepared) co_return RunResult{.outcome = *skip};
  // One constant copy serves the request, the interpretation and the commit, so all three see the
  // same gathered state even if the database changes meanwhile.
  auto input = std::make_shared<const In>(std::move(**prepared));

  std::optional<Ans> answer;
  if (L::empty(*input)) {
    // A due group can still have no lines, for instance when the gathering filters dropped every
    // decision. This outcome is committed like an answer, unlike the early return above.
    answer.emplace(LearnOutcome::kNotEnough);
  } else if (!force && !llm->admit(group.first() ? std::optional(kernel::AccountId(*group.first()))
                                                 : std::nullopt,
                                   0)) {
    // The budget is consulted only for runs that are not forced, since `force` ends the condition
    // before admit() is called.
    answer.emplace(LearnOutcome::kBudget);
  } else {
    auto asking = llm->run(L::ask(*input), nullptr, kernel::CancelToken());
    auto reply = co_await std::move(asking);
    if (!reply) {
      // A failed model call becomes an outcome and is committed, whereas database errors leave the
      // function as errors.
      answer.emplace(L::failed(reply.error()));
    } else if constexpr (std::is_same_v<L, Views>) {
      auto tool = reply->tool;
      auto reading = kernel::frame::read<Answer>(db, [input, tool](const store::Connection& conn) {
        return interpret(conn, *input, tool.get());
      });
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read.error()));
      answer.emplace(std::move(*read));
    } else {
      answer.emplace(todo_learning::interpret(*input, reply->tool.get()));
    }
  }
  // Every path that produced an answer meets here, so budget stops and model failures reach the
  // commit too.
  auto committing = kernel::frame::write<RunResult>(
      db, [input, answer = std::move(*answer), now](store::WriteTx& tx) -> Result<RunResult> {
        ORVEL_TRY(auto done, L::commit_of(tx, *input, answer, now));
        return RunResult{.outcome = done.first, .notice = done.second, .recorded = true};
      });
  co_return co_await std::move(committing);
}

}  // namespace

// The first notice wins and later groups change nothing after it. Without one, the higher rank is
// kept: kNoChange (2) followed by kBudget (4) gives kBudget, and a tie keeps the earlier outcome.
void fold(RunResult& into, const RunResult& group) {
  if (into.notice) return;
  if (group.notice) {
    into = group;
    return;
  }
  if (rank(group.outcome) > rank(into.outcome)) into.outcome = group.outcome;
}

asio::awaitable<Result<RunResult>> run_group(store::Db db, std::shared_ptr<kernel::LlmClient> llm,
                                             Loop loop, Group group, std::int64_t now, bool force) {
  if (loop == Loop::kViews) {
    co_return co_await run_loop<Views>(std::move(db), std::move(llm), std::move(group), now, force);
  }
  co_return co_await run_loop<Todos>(std::move(db), std::move(llm), std::move(group), now, force);
}

asio::awaitable<Result<RunResult>> propose(store::Db db, std::shared_ptr<kernel::LlmClient> llm,
                                           Loop loop, store::AccountFilter filter, std::int64_t now,
                                           bool force) {
  auto listing = kernel::frame::read<std::vector<Group>>(
      db, [filter](const store::Connection& conn) { return groups(conn, filter); });
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // No matching group is a permission error, not an empty result, so the caller can tell it from a
  // run that had nothing to do.
  if (list->empty()) {
    co_return std::unexpected(ApiError(ErrorCode::kPermissionDenied,
                                       "no context group fully inside the caller's accounts"));
  }
  RunResult out;
  // Groups run in turn, and go on running after one has posted a notice. An error stops the loop
  // and is returned, but what earlier groups committed stays in place.
  for (auto& g : *list) {
    auto running = run_group(db, llm, loop, std::move(g), now, force);
    auto one = co_await std::move(running);
    if (!one) co_return std::unexpected(std::move(one.error()));
    fold(out, *one);
  }
  co_return out;
}

}  // namespace orvel::triage::learning
