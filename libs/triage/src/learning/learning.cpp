/*
 * Decides whether a context group's decisions justify a learning run and stores what each run came
 * to. Control starts at due, which answers either with an outcome that ends the attempt or with
 * the statistics to run on; the answer then goes through commit into commit_run, which posts a
 * notice for a proposal and writes a learning_run row in the caller's transaction. Those rows are
 * the shared state: last_run reads them back to set the pause, the interval and the point from
 * which new decisions count. Reading for display goes through status, which folds the rows of
 * several groups into one summary.
 */
#include "orvel/triage/learning.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/saturating.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/errors.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/notices.h"
#include "stmt.h"

namespace orvel::triage::learning {

namespace {

namespace ct = contract::types::triage;
using contract::ai_features::AiFeature;

// The position is the enumerator's value in both directions: outcome_name indexes with it and
// parse_outcome casts the index back. A change of order here must be matched in LearnOutcome. The
// texts are also stored in learning_run, where last_run filters on two of them by spelling.
constexpr std::array<std::string_view, 7> kOutcomeNames = {
    "proposed", "no_change", "not_enough", "budget", "failed", "invalid", "off"};

bool feature_on(const store::Connection& conn, AiFeature feature) {
  const auto read = store::ai_gate::reader(conn, std::nullopt);
  return contract::ai_features::enabled(feature, read);
}

}  // namespace

std::string_view outcome_name(LearnOutcome outcome) {
  // at() throws for an enumerator without a name instead of reading past the array.
  return kOutcomeNames.at(static_cast<std::size_t>(outcome));
}

LearnOutcome parse_outcome(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    if (kOutcomeNames[i] == text) return static_cast<LearnOutcome>(i);
  }
  // An unknown text is read as kNotEnough and not as an error, so one odd row cannot make
  // last_run, and with it due or status, fail.
  return LearnOutcome::kNotEnough;
}

std::optional<std::vector<std::int64_t>> Group::scope() const {
  // A group that holds every account is expressed as no list at all, not as a full list. The
  // notice posted by commit_run carries this form.
  if (whole) return std::nullopt;
  return accounts;
}

// The same rule with typed ids, for the proposal's account_ids. On acceptance an absent list
// becomes the global settings scope, while a present one becomes a scope per account.
std::optional<std::vector<contract::ids::AccountId>> Group::scope_ids() const {
  if (whole) return std::nullopt;
  std::vector<contract::ids::AccountId> out;
  out.reserve(accounts.size());
  for (auto a : accounts) out.emplace_back(a);
  return out;
}

std::optional<std::int64_t> Group::first() const {
  if (accounts.empty()) return std::nullopt;
  return accounts.front();
}

// Returns a group only when the filter allows all of its accounts, because a run's row and notice
// belong to the group as a whole. With accounts 1 and 2 in group 5 and account 3 in group 6, a
// filter allowing 1 and 3 yields group 6 alone, holding account 3.
Result<std::vector<Group>> groups(const store::Connection& conn,
                                  const store::AccountFilter& filter) {
  // The loop opens a new group whenever the group id differs from the previous row's, so rows of
  // one group must be adjacent. Without this order a group would come back in several pieces.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, context_group_id FROM v_account "
                                 "ORDER BY context_group_id, id"));
  std::vector<Group> all;
  std::vector<bool> allowed;
  std::size_t count = 0;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    ++count;
    const std::int64_t id = st.column_int64(0);
    const std::int64_t group = st.column_int64(1);
    if (all.empty() || all.back().context_group_id != group) {
      all.push_back(Group{.accounts = {}, .context_group_id = group});
      allowed.push_back(true);
    }
    all.back().accounts.push_back(id);
    // One refused account marks the group for good; later allowed accounts do not reset it.
    if (!filter.allows(id)) allowed.back() = false;
  }
  std::vector<Group> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!allowed[i]) continue;
    // Compared with the count of all rows, refused accounts included, and so only possible after
    // the loop. A single visible group out of two is therefore not whole.
    all[i].whole = all[i].accounts.size() == count;
    out.push_back(std::move(all[i]));
  }
  return out;
}

// Any setting other than "monthly", an unset one included, means the weekly interval. The interval
// is filled in even when the feature is off, so callers must look at the flag first.
std::pair<bool, std::int64_t> interval_ms(const store::Connection& conn) {
  const bool on = feature_on(conn, AiFeature::kViewsLearning);
  const auto value = db::setting_str(conn, std::nullopt, "ai.viewsLearning");
  return {on, value == "monthly" ? kMonthMs : kWeekMs};
}

// With successful set, only runs that ended in a proposal or in no change count; a failed, refused
// or unpaid run is passed over. Equal start times are settled by the higher id. A group without a
// matching run gives an empty optional, not an error.
Result<std::optional<LastRun>> last_run(const store::Connection& conn, std::string_view kind,
                                        std::int64_t group, bool successful) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        std::string("SELECT started_at, outcome, decisions FROM learning_run "
                                    "WHERE kind = ?1 AND context_group_id = ?2") +
                            (successful ? " AND outcome IN ('proposed', 'no_change')" : "") +
                            " ORDER BY started_at DESC, id DESC LIMIT 1",
                        kind, group));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<LastRun>{};
  const std::int64_t decisions = st.column_int64(2);
  // A stored count outside the 32-bit range becomes 0. A plain cast would turn 4294967297 into a
  // believable 1.
  return LastRun{.started_at = st.column_int64(0),
                 .outcome = parse_outcome(st.column_text(1)),
                 .decisions = decisions < 0 || decisions > std::numeric_limits<std::uint32_t>::max()
                                  ? 0
                                  : static_cast<std::uint32_t>(decisions)};
}

// Looks at the stored status alone, so a notice past its expiry is still returned while its row
// says pending. Use unexpired_notice where time matters.
Result<std::optional<std::int64_t>> pending_notice(const store::Connection& conn,
                                                   std::string_view key) {
  return sqlx::one_int(conn,
                       "SELECT id FROM system_notice WHERE status = 'pending' AND dedup_key = ?1 "
                       "ORDER BY id DESC LIMIT 1",
                       key);
}

Result<std::optional<std::int64_t>> unexpired_notice(const store::Connection& conn,
                                                     std::string_view key, std::int64_t now) {
  // The newest pending notice is then checked against the clock. One whose expiry equals now
  // counts as expired, and one without an expiry never does.
  ORVEL_TRY(auto pending, pending_notice(conn, key));
  if (!pending) return std::nullopt;
  ORVEL_TRY(auto stored, notices::get(conn, *pending));
  if (!stored || (stored->notice.expires_at && *stored->notice.expires_at <= now)) {
    return std::nullopt;
  }
  return pending;
}

// A LearnOutcome in the result means no run now, and DecisionStats means run with these numbers.
// The order of the checks matters: a forced request returns before the pause, the interval and the
// pending notice are considered, so none of them can hold it back.
Result<std::variant<LearnOutcome, DecisionStats>> due(const store::Connection& conn,
                                                      const Group& group, std::int64_t now,
                                                      bool force) {
  using Out = std::variant<LearnOutcome, DecisionStats>;
  const auto [on, interval] = interval_ms(conn);
  // With views learning switched off, a forced run is still allowed as long as categorising is on;
  // an unforced one ends here.
  if (!on && (!force || !feature_on(conn, AiFeature::kCategorize))) {
    return Out(LearnOutcome::kOff);
  }
  ORVEL_TRY(auto success, last_run(conn, "views", group.context_group_id, true));
  // Only a successful run moves the starting point. After a failed one the same decisions still
  // count as new.
  std::optional<std::int64_t> since;
  if (success) since = success->started_at;
  const auto filter = store::AccountFilter::only(
      std::set<std::int64_t>(group.accounts.begin(), group.accounts.end()));
  ORVEL_TRY(auto stats, decisions::stats(conn, filter, since));
  if (force) {
    if (stats.total < kForcedMin) return Out(LearnOutcome::kNotEnough);
    return Out(stats);
  }
  // The pause counts from the latest run of whatever outcome, so a failing run is not repeated at
  // once.
  ORVEL_TRY(auto any, last_run(conn, "views", group.context_group_id, false));
  // Saturated: a run stored at the clock's far end must not wrap into a recent one.
  if (any && base::sat_sub(now, any->started_at) < kPauseMs) return Out(LearnOutcome::kNotEnough);
  // Enough new decisions start a run by themselves, whatever the agreement, the interval or a
  // pending proposal say.
  if (stats.since >= kThreshold) return Out(stats);
  // Below the threshold only poor agreement justifies a run. A sample of 12 at 0.80 with 3 new
  // decisions goes on to the interval check; a sample of 9, an agreement of exactly 0.85F, or no
  // new decision stops here.
  if (stats.sample < 10 || !stats.agreement || *stats.agreement >= 0.85F || stats.since < 1) {
    return Out(LearnOutcome::kNotEnough);
  }
  // A group that has never had a successful run has no interval to wait for.
  if (success && base::sat_sub(now, success->started_at) < interval) {
    return Out(LearnOutcome::kNotEnough);
  }
  ORVEL_TRY(auto pending, pending_notice(conn, notices::group_key(NoticeKind::kViewsProposal,
                                                                  group.context_group_id)));
  if (pending) return Out(LearnOutcome::kNotEnough);
  return Out(stats);
}

Result<std::int64_t> record_run(const store::Connection& conn, std::string_view kind,
                                std::int64_t group, std::int64_t started_at,
                                std::uint32_t decisions, std::optional<float> agreement,
                                LearnOutcome outcome, std::optional<std::int64_t> notice) {
  std::optional<double> wide;
  if (agreement) wide = static_cast<double>(*agreement);
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO learning_run(kind, context_group_id, started_at, "
                           "decisions, agreement, outcome, notice_id) VALUES (?1, ?2, ?3, ?4, "
                           "?5, ?6, ?7)",
                           kind, group, started_at, static_cast<std::int64_t>(decisions), wide,
                           outcome_name(outcome), notice));
  // The connection reports its latest insert, so this must be read before anything else inserts on
  // it.
  return conn.last_insert_rowid();
}

// A refusal and unusable output are filed together as invalid. Every error not named here,
// whatever its cause, becomes kFailed.
LearnOutcome outcome_of(const kernel::LlmError& error) {
  if (error.is<kernel::LlmError::BudgetExceeded>()) return LearnOutcome::kBudget;
  if (error.is<kernel::LlmError::Refused>() || error.is<kernel::LlmError::InvalidOutput>()) {
    return LearnOutcome::kInvalid;
  }
  return LearnOutcome::kFailed;
}

// The steps depend on their order: the notice is posted before the run is recorded because the row
// stores the notice's id. The time passed as now becomes the row's started_at, from which due
// later measures its pause.
Result<std::pair<LearnOutcome, std::optional<std::int64_t>>> commit_run(
    store::WriteTx& tx, std::string_view kind, const Group& group,
    std::optional<ct::NoticePayload> proposal, LearnOutcome otherwise, std::uint32_t decisions,
    std::optional<float> agreement, std::int64_t now) {
  ORVEL_TRY_VOID(notices::expire(tx, now));
  LearnOutcome outcome = otherwise;
  std::optional<std::int64_t> notice;
  if (proposal) {
    // Whatever is not a views proposal is filed as a to-do proposal. The kind also shapes the
    // dedup key, which must be built the same way here as in due and status, or they would not
    // find the notice.
    const NoticeKind notice_kind = std::holds_alternative<ct::ViewsProposalPayload>(*proposal)
                                       ? NoticeKind::kViewsProposal
                                       : NoticeKind::kTodosProposal;
    auto text = contract::to_text(*proposal);
    // Returning here leaves no learning_run row, since recording comes last.
    if (!text) return std::unexpected(ApiError{ErrorCode::kInternal, "notice encode"});
    ORVEL_TRY(notice,
              notices::post(tx,
                            // Saturated, so a late clock keeps the expiry ahead of now.
                            {.expires_at = base::sat_add(now, notices::kProposalLifetimeMs),
                             .dedup_key = notices::group_key(notice_kind, group.context_group_id),
                             .account_ids = group.scope(),
                             .payload_json = std::move(*text),
                             .kind = notice_kind},
                            now));
    // A posted proposal overrides the outcome the caller supplied for the case without one.
    outcome = LearnOutcome::kProposed;
  }
  ORVEL_TRY_VOID(record_run(tx.conn(), kind, group.context_group_id, now, decisions, agreement,
                            outcome, notice));
  return std::pair{outcome, notice};
}

Result<std::pair<LearnOutcome, std::optional<std::int64_t>>> commit(store::WriteTx& tx,
                                                                    const Input& input,
                                                                    const Answer& answer,
                                                                    std::int64_t now) {
  std::optional<ct::NoticePayload> proposal;
  if (const auto* views = std::get_if<ViewsProposal>(&answer)) {
    proposal = ct::ViewsProposalPayload{*views};
  }
  // An answer holding neither a proposal nor an outcome code means the model had nothing new, and
  // is recorded as kNoChange. That counts as a success and moves the starting point for new
  // decisions; a code such as kInvalid keeps its own name and does not.
  const auto* code = std::get_if<LearnOutcome>(&answer);
  return commit_run(tx, "views", input.group, std::move(proposal),
                    code ? *code : LearnOutcome::kNoChange, input.stats.total,
                    input.stats.agreement, now);
}

Result<ct::LearningStatus> status(const store::Connection& conn, const store::AccountFilter& filter,
                                  std::int64_t now) {
  ORVEL_TRY(auto list, groups(conn, filter));
  ct::LearningStatus out;
  out.threshold = kThreshold;
  out.forced_min = kForcedMin;
  std::optional<LastRun> newest;
  std::optional<std::int64_t> since;
  // Each figure is folded in its own way: the last run is the newest over all groups, the starting
  // point is the oldest success, and the pending notice is the one with the highest id. With
  // successes at 100 and 300, decisions are counted from 100, so none that is new to the first
  // group is missed.
  for (const auto& g : list) {
    ORVEL_TRY(auto any, last_run(conn, "views", g.context_group_id, false));
    if (any && (!newest || any->started_at > newest->started_at)) newest = any;
    ORVEL_TRY(auto ok, last_run(conn, "views", g.context_group_id, true));
    if (ok && (!since || ok->started_at < *since)) since = ok->started_at;
    ORVEL_TRY(auto pending,
              unexpired_notice(
                  conn, notices::group_key(NoticeKind::kViewsProposal, g.context_group_id), now));
    if (!pending) continue;
    if (!out.pending_notice || out.pending_notice->value() < *pending) {
      out.pending_notice = contract::ids::NoticeId(*pending);
    }
  }
  if (newest) {
    out.last_run_at = contract::wire::Ts(newest->started_at);
    out.last_outcome = newest->outcome;
  }
  ORVEL_TRY(auto stats, decisions::stats(conn, filter, since));
  out.decisions_total = stats.total;
  out.decisions_since_last = stats.since;
  out.agreement = stats.agreement;
  out.agreement_sample = stats.sample;
  return out;
}

Result<void> erase_account(const store::Connection& conn, std::int64_t account) {
  // Removes runs of groups left with no account other than the one erased. If group 5 holds
  // accounts 1 and 2, erasing 1 keeps its runs; if group 6 holds only 3, erasing 3 deletes them.
  // The inner NULL test is essential: a single NULL in the list would keep NOT IN from ever being
  // true, and nothing would be deleted.
  return sqlx::run(conn,
                   "DELETE FROM learning_run WHERE context_group_id IS NOT NULL AND "
                   "context_group_id NOT IN (SELECT context_group_id FROM v_account WHERE id <> ?1 "
                   "AND context_group_id IS NOT NULL)",
                   account);
}

}  // namespace orvel::triage::learning
