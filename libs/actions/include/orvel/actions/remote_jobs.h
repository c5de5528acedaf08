// Remote jobs: the work an action asks of the outside world (one-click or mailed unsubscribe,
// invitation answers, Gmail block filters, deleting spam for good), queued as rows of
// remote_job inside the action's transaction and carried out later by the actions worker,
// one job at a time, with every outcome recorded in its own write job.
//
//   ORVEL_TRY_VOID(remote_jobs::plan_unsubscribe(tx, threads, method, action, now, log));
//   auto jobs = remote_jobs::claim(tx);                       // the worker's claim job
//   auto outcome = co_await remote_jobs::execute(ctx, db, job);
//   auto note = remote_jobs::finish(tx, job, outcome);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/plan.h"
#include "orvel/actions/result.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/notifier.h"
#include "orvel/store/write_tx.h"

namespace orvel::store {
class Connection;
class Db;
}  // namespace orvel::store

namespace orvel::actions::remote_jobs {

using contract::enums::PartStat;

inline constexpr std::size_t kClaimLimit = 20;

struct MailtoTarget {
  std::string to;
  std::string subject;
  std::string body;
  bool operator==(const MailtoTarget&) const = default;
};

// One claimed job; `attempts` counts this run (1 on the first).
struct Job {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  RemoteJobKind kind = RemoteJobKind::kUnsubscribePost;
  std::shared_ptr<const nlohmann::json> payload;  // never null; JSON null when unreadable
  std::int64_t attempts = 0;
};

namespace outcome {
struct Done {};
struct FilterCreated {
  std::string filter_id;
};
struct EventCreated {
  std::string event_id;
};
struct Payload {
  std::string json;  // compact text of the new payload
};
struct Unknown {};
struct Failed {
  std::string code;
};
struct Retry {};
}  // namespace outcome
using JobOutcome =
    std::variant<outcome::Done, outcome::FilterCreated, outcome::EventCreated, outcome::Payload,
                 outcome::Unknown, outcome::Failed, outcome::Retry>;

// ---- queueing and planning, inside the action's transaction ----

[[nodiscard]] Result<std::int64_t> queue(const store::Connection& conn, std::int64_t account,
                                         RemoteJobKind kind, const nlohmann::json& payload,
                                         std::string_view action_id, std::int64_t next_at);
// The job effect: remote_job / id / state, null to "pending".
[[nodiscard]] kernel::FieldEffect job_effect(std::int64_t job);

[[nodiscard]] Result<void> plan_unsubscribe(const store::Connection& conn,
                                            const std::vector<contract::ids::ThreadId>& threads,
                                            contract::enums::UnsubMethod method,
                                            std::string_view action_id, std::int64_t next_at,
                                            kernel::EffectLog& log);
[[nodiscard]] Result<void> plan_rsvp(const store::Connection& conn,
                                     const std::vector<contract::ids::ThreadId>& threads,
                                     PartStat partstat, std::string_view action_id,
                                     std::int64_t next_at, kernel::EffectLog& log);

// ---- undo ----

[[nodiscard]] Result<bool> cancel_pending(const store::Connection& conn, std::int64_t job);
[[nodiscard]] Result<bool> job_ran(const store::Connection& conn, std::int64_t job);
[[nodiscard]] Result<bool> compensate_rsvp(const store::Connection& conn, std::int64_t message,
                                           std::optional<PartStat> previous,
                                           std::string_view action_id, std::int64_t next_at);
// An unsubscribe request of the action may have reached the sender.
[[nodiscard]] Result<bool> unsubscribe_sent(const store::Connection& conn,
                                            std::string_view action_id);

// ---- the runner ----

[[nodiscard]] Result<bool> newer_answer(const store::Connection& conn, std::int64_t job,
                                        std::int64_t account, std::string_view payload);
// Start-up: filter and delete-forever rows run again, every other interrupted row is unknown.
// Answers the number set unknown. The filter rows are the filter writer's to set back
// (`rerun_filters`, run between the two), since that writer is built on these jobs.
using RerunFilters = Result<void> (*)(const store::Connection& conn);
[[nodiscard]] Result<std::uint64_t> recover(const store::Connection& conn,
                                            RerunFilters rerun_filters);
[[nodiscard]] Result<std::optional<std::int64_t>> thread_of(const store::Connection& conn,
                                                            std::string_view target_json);
// Claims up to 20 due jobs of the known kinds, marking each running as it is claimed.
[[nodiscard]] Result<std::vector<Job>> claim(store::WriteTx& tx);
// Records an outcome; a notification to deliver when it became unknown.
[[nodiscard]] Result<std::optional<kernel::Notification>> finish(store::WriteTx& tx, const Job& job,
                                                                 const JobOutcome& outcome);
// Marks a claimed job started just before it runs; false when it no longer waits (undone).
[[nodiscard]] Result<bool> start(store::WriteTx& tx, const Job& job);
// Jobs a pass claimed but never started go back to pending untouched.
[[nodiscard]] Result<void> unclaim(store::WriteTx& tx, const std::vector<Job>& jobs);
// Never fails: every answer, error or missing service is an outcome.
[[nodiscard]] asio::awaitable<JobOutcome> execute(kernel::Ctx ctx, std::shared_ptr<store::Db> db,
                                                  const Job& job);

// ---- helpers ----

[[nodiscard]] std::optional<MailtoTarget> parse_mailto(std::string_view text);
[[nodiscard]] bool is_one_click_post(const std::optional<std::string>& value);
[[nodiscard]] bool dkim_covers_unsubscribe(const std::optional<std::string>& auth_json);
[[nodiscard]] std::optional<PartStat> parse_partstat(std::string_view text);
[[nodiscard]] std::string_view partstat_text(PartStat p);

}  // namespace orvel::actions::remote_jobs
