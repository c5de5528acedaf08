// The track-learning operations: the Track teaching list, labels, the status, and
// "Collect rules" over the caller's context groups.
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/track_learning.h"

namespace orvel::triage::ops::bodies {

namespace {

// Orders the outcomes that yield no proposal, so that track_collect can report a single one for
// several groups: the higher rank wins, with a failure above everything else.
int collect_rank(LearnOutcome o) {
  switch (o) {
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
    // The outcomes not listed rank 0, below all others. A proposal also lands here, but
    // track_collect tests for it before it compares ranks.
    default:
      break;
  }
  return 0;
}

}  // namespace

// auto_track::list returns a pair, with the items first and the cursor for the next page second.
ApiResult<contract::wire::Page<ct::TrackTeachItem>> track_list(const store::Connection& conn,
                                                               const Call<>& call,
                                                               const ct::TrackTeachInput& input) {
  ORVEL_TRY(auto page, auto_track::list(conn, call.accounts, input, call.now));
  contract::wire::Page<ct::TrackTeachItem> out;
  out.items = std::move(page.first);
  out.next_cursor = std::move(page.second);
  // This list is not tied to one store state: its rev is always 0.
  return out;
}

ApiResult<ct::TrackLabelOutput> track_label(store::WriteTx& tx, const Call<>& call,
                                            const ct::TrackLabelInput& input) {
  return auto_track::label(tx, call.accounts, input, call.now);
}

ApiResult<ct::TrackLearningStatus> track_status(const store::Connection& conn, const Call<>& call,
                                                const Empty& /*input*/) {
  return auto_track::status(conn, call.accounts);
}

// Each group goes through a read, a model call and a write of its own. Groups already committed
// stay committed if a later one ends the run with an error.
asio::awaitable<ApiResult<ct::TrackCollectOutput>> track_collect(Call<kernel::ActionsApi> call,
                                                                 ct::TrackCollectInput input) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  auto llm = call.ctx.service<kernel::LlmClient>();
  if (!llm) co_return std::unexpected(std::move(llm.error()));
  // All groups share this one time, however long the model calls between them take.
  const std::int64_t now = call.now;
  // A call without a zone, or with a zone whose name is not recognised, falls back to UTC, so a
  // zone problem never fails the operation.
  const auto zone =
      call.zone == nullptr
          ? core::time::TimeZone::utc()
          : core::time::TimeZone::named(call.zone->name()).value_or(core::time::TimeZone::utc());
  const auto filter = call.accounts;
  auto listing = kernel::frame::read<std::vector<learning::Group>>(
      *db, [filter](const store::Connection& conn) { return learning::groups(conn, filter); });
  auto groups = co_await std::move(listing);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  // Having no group is an error here, not an empty result, so the loop below runs at least once.
  if (groups->empty()) {
    co_return std::unexpected(ApiError(ErrorCode::kPermissionDenied,
                                       "no context group fully inside the caller's accounts"));
  }
  // Only the range mode sets the rewrite flag. The two bounds are passed on as given in either
  // mode.
  const auto_track::Range range{
      .rewrite = input.mode == ct::TrackCollectMode::kRange, .from = input.from, .to = input.to};
  std::optional<ct::TrackCollectOutput> kept;
  for (auto& group : *groups) {
    struct Gathered {
      bool on = false;
      auto_track::CollectInput input;
    };
    // The switch and the material are gathered in one read, which ends before the model is asked,
    // so no connection is held during that wait.
    auto gathering = kernel::frame::read<Gathered>(
        *db, [group, range, now, zone](const store::Connection& conn) -> ApiResult<Gathered> {
          Gathered g;
          g.on = auto_track::group_on(conn, group);
          ORVEL_TRY(g.input, auto_track::gather(conn, group, range, now, zone));
          return g;
        });
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return std::unexpected(std::move(gathered.error()));
    // The request, the reading of the reply and the write closure all need the same input, so it
    // is shared as a constant and not copied for each.
    auto run_input = std::make_shared<const auto_track::CollectInput>(std::move(gathered->input));
    // This starting value stands when the group is on but has no lines; the model is not called
    // then.
    auto_track::RulesAnswer answer = LearnOutcome::kNotEnough;
    // The switch is tested first, so a group that is off reports that even when it has no lines
    // either.
    if (!gathered->on) {
      answer = LearnOutcome::kOff;
    } else if (!run_input->lines.empty()) {
      // The fresh cancel token is tied to nothing, so nothing in this body cancels the run once it
      // has begun.
      auto asking =
          (*llm)->run(auto_track::rules_request(*run_input, true), nullptr, kernel::CancelToken());
      auto reply = co_await std::move(asking);
      // A failed model call does not end the operation. It becomes an outcome, is committed like
      // any other answer, and the next group still gets its turn.
      answer = reply ? auto_track::interpret_rules(*run_input, reply->tool.get())
                     : auto_track::RulesAnswer(auto_track::outcome_of(reply.error()));
    }
    // The commit runs for each group, including those that were off, had no lines or got no usable
    // reply, so commit_rules must accept an answer that is only an outcome.
    auto committing = kernel::frame::write<ct::TrackCollectOutput>(
        *db, [run_input, answer = std::move(answer), now, actions = call.service,
              caller = call.caller](store::WriteTx& tx) {
          return auto_track::commit_rules(tx, *run_input, answer, now, *actions, caller);
        });
    auto one = co_await std::move(committing);
    if (!one) co_return std::unexpected(std::move(one.error()));
    // The first proposal is final. Before that, a higher rank replaces a lower one and a tie keeps
    // the earlier group. With no change (2), failed (5), proposed and budget (4), the kept result
    // goes from no change to failed to proposed, and the last group changes nothing.
    const bool fixed = kept && kept->outcome == LearnOutcome::kProposed;
    if (!fixed && (!kept || one->outcome == LearnOutcome::kProposed ||
                   collect_rank(one->outcome) > collect_rank(kept->outcome))) {
      kept = std::move(*one);
    }
  }
  // The first group that commits sets the kept result, so this guards only against a loop that
  // handled no group.
  if (!kept) co_return std::unexpected(ApiError(ErrorCode::kInternal, "no group"));
  co_return std::move(*kept);
}

}  // namespace orvel::triage::ops::bodies
