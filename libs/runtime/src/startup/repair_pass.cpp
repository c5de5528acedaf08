/*
 * Runs the numbered start-up repairs one after another, in the order of a fixed table. A table row
 * says how often a step runs, where, under which marks and with which log texts; the code to run
 * comes separately as RepairBody values, matched to rows by number. run_repairs() reads the marks
 * once, passes over steps that are done or have no body, and sends the others to a write
 * transaction, a worker thread or a direct call. A failed step is logged and the pass goes on,
 * unless its row is fatal.
 */
#include "orvel/runtime/repair_pass.h"

#include <exception>
#include <set>
#include <thread>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/kernel/approvals.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/meta.h"
#include "orvel/store/projection.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime::domains {
namespace {

constexpr std::string_view kPassTarget = "orvel_runtime::domains";

using Runs = StepRuns;
using Place = StepPlace;

// A one-time repair inside a write transaction. run_in_tx() writes the marks after the body has
// succeeded, so a body that fails leaves none and is tried again at the next start.
RepairStep once(int number, std::string_view name, std::vector<std::string_view> marks,
                std::string_view done, std::string_view failed) {
  return {.number = number,
          .name = name,
          .runs = Runs::kOnce,
          .place = Place::kWriteTx,
          .marks = std::move(marks),
          .done = done,
          .failed = failed};
}

// Carries no marks, so neither the early check in run_repairs() nor the one in run_in_tx() holds
// it back.
RepairStep every(int number, std::string_view name, Place place, std::string_view done,
                 std::string_view failed) {
  return {.number = number,
          .name = name,
          .runs = Runs::kEveryStart,
          .place = place,
          .done = done,
          .failed = failed};
}

// A one-time repair on a worker thread. run_blocking() writes no mark, so recording it is up to
// the body; without the mark the step runs again at the next start. There is no done text, which
// keeps log_success() silent.
RepairStep blocking(int number, std::string_view name, std::string_view mark,
                    std::string_view failed, std::string_view task_failed) {
  return {.number = number,
          .name = name,
          .runs = Runs::kOnce,
          .place = Place::kBlocking,
          .marks = {mark},
          .failed = failed,
          .task_failed = task_failed,
          .code_field = false};
}

// Rows run in the order listed here, and live_steps() puts step n at index n - 1, so a row's
// number has to match its position in the array.
std::array<RepairStep, kRepairStepCount> make_steps() {
  auto llm_settings = every(5, "LLM configuration", Place::kOwn, "", "llm settings not read");
  // The failure is logged as bare text, without an error code.
  llm_settings.code_field = false;
  auto actions =
      every(7, "Actions recovery", Place::kWriteTx, "actions recovered", "actions recovery failed");
  actions.marks = {};
  // Logs the done text even when the counts are all zero, where other steps stay silent.
  actions.log_always = true;
  auto relay = once(22, "Relay names", {"people.relay_names_repaired"}, "relay names repaired",
                    "relay name repair failed; retried at next start");
  relay.log_always = true;
  auto senders = once(23, "Sender names", {"people.sender_names_repaired"}, "sender names repaired",
                      "sender name repair failed; retried at next start");
  senders.log_always = true;
  auto digest = every(24, "Digest timer", Place::kWriteTx, "", "");
  // A failure here ends the pass with an error, so the rows after it do not run. The empty texts
  // are never missed: log_success() skips an empty done text, and a fatal failure returns before
  // log_failure().
  digest.fatal = true;
  return {
      every(1, "LLM budget reservations", Place::kOwn, "llm reservations recovered",
            "llm reservation recovery failed"),
      once(2, "AI feature switches", {"settings.aiFeaturesOff.r3"},
           "ai feature switches reset to off (round 3 default)",
           "ai feature reset failed; retried at next start"),
      once(3, "Sent-mail scan window", {"settings.sentScanMonths.r6"},
           "sent scan window carried over to months",
           "sent scan window carry-over failed; retried at next start"),
      once(4, "Meetings-from-mail level", {"settings.fromMailKept.r25"},
           "meetings from mail level kept for an existing profile",
           "meetings from mail level not kept; retried at next start"),
      llm_settings,
      every(6, "Expired approvals", Place::kWriteTx, "expired approvals swept",
            "approval sweep failed"),
      actions,
      once(8, "To-do due dates", {"triage.todoDue.v1"}, "undated to-dos dated",
           "to-do due backfill failed; retried at next start"),
      every(9, "Auto-track switch-on moments", Place::kWriteTx, "auto-track switch-on time stamped",
            "auto-track switch-on stamp failed; retried at next start"),
      once(10, "One-liner dates", {"triage.oneLinerDates.v1", "triage.oneLinerGlanceable.v1"},
           "relative days in one-liners dated",
           "one-liner date backfill failed; retried at next start"),
      once(11, "Attachment flags", {"store.attachmentFlags.v1"}, "attachment flags re-projected",
           "attachment flag refresh failed; retried at next start"),
      once(12, "Gated rows", {"store.gatedRecheck.g5_08"}, "gated rows re-projected",
           "gated re-projection failed; retried at next start"),
      once(13, "One-time-code rule", {"triage.otpRuleRecheck.r10_08"},
           "one-time code rule rechecked", "one-time code recheck failed; retried at next start"),
      once(14, "AI event details", {"triage.aiEvents.details.d21_01"},
           "AI event details backfilled",
           "AI event details backfill failed; retried at next start"),
      once(15, "AI-sorted rows", {"store.aiSortedOff.a19b"},
           "AI-sorted rows re-projected (sorting off)",
           "AI-sorted re-projection failed; retried at next start"),
      once(16, "Floored rows", {"store.floorRecheck.r6_02"}, "floored rows re-projected",
           "floored re-projection failed; retried at next start"),
      once(17, "Moved VIP rows", {"store.vipMoveRecheck.r7_02"}, "moved VIP rows re-projected",
           "VIP move re-projection failed; retried at next start"),
      once(18, "Deleted rows", {"store.deletedStatesRecheck.g9_58"}, "deleted rows re-projected",
           "deleted-row re-projection failed; retried at next start"),
      once(19, "Review suggestions", {"store.pendingSuggestions.r12_03"},
           "conversations with Review suggestions re-projected",
           "Review suggestion recheck failed; retried at next start"),
      // The second mark is written with the first by the store's own recording.
      once(20, "Stopped-scan gate moments", {"store.gateSince.r8_29"},
           "stopped-scan gate moments recorded",
           "stopped-scan gate moment failed; retried at next start"),
      once(21, "Empty AI drafts", {"assist.emptyAiDraftsCleanup.r4"}, "empty ai drafts withdrawn",
           "empty ai draft cleanup failed; retried at next start"),
      relay,
      senders,
      digest,
      blocking(25, "Stored previews", "sync.previewRepair.v1",
               "preview repair failed; retried at next start",
               "preview repair task failed; retried at next start"),
      blocking(26, "Preview markup", "sync.previewRepair.markup.v1",
               "preview markup repair failed; retried at next start",
               "preview markup repair task failed; retried at next start"),
      blocking(27, "Forward previews", "sync.previewRepair.forward.v1",
               "forward preview repair failed; retried at next start",
               "forward preview repair task failed; retried at next start"),
      blocking(28, "Signature previews", "sync.previewRepair.signature.v1",
               "signature preview repair failed; retried at next start",
               "signature preview repair task failed; retried at next start"),
      blocking(29, "Short-message languages", "sync.langRepair.short.v2",
               "language repair failed; retried at next start",
               "language repair task failed; retried at next start"),
  };
}

std::expected<bool, ApiError> has_mark(const store::Connection& conn, std::string_view mark) {
  ORVEL_TRY_MAP(bool row, store::meta::has(conn, mark), store::to_api_error);
  return row;
}

std::expected<void, ApiError> write_mark(const store::Connection& conn, std::string_view mark) {
  ORVEL_TRY_VOID_MAP(store::meta::mark(conn, mark), store::to_api_error);
  return {};
}

// Every mark the pass knows that the profile already has, in one read: on an up-to-date
// profile the one-time steps then cost nothing more.
std::set<std::string, std::less<>> marks_present(const store::Db& db) {
  // The transparent comparator lets contains() look up a string_view mark without building a
  // string.
  std::set<std::string, std::less<>> out;
  auto read = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare("SELECT key FROM v_meta"));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      out.insert(st.column_text(0));
    }
    return {};
  });
  // A read that broke off halfway counts as no marks at all. Transaction steps then look again for
  // their own marks in run_in_tx(), while blocking steps go straight to their bodies.
  if (!read) out.clear();
  return out;
}

void log_failure(const RepairStep& step, const ApiError& error) {
  // Blocking steps log the error's message; the others log its code, or nothing but the text when
  // code_field is off.
  if (step.place == Place::kBlocking) {
    log::warn(kPassTarget, step.failed, {{"error", error.message}});
  } else if (step.code_field) {
    log::warn(kPassTarget, step.failed, {{"code", contract::error::camel_name(error.code)}});
  } else {
    log::warn(kPassTarget, step.failed);
  }
}

void log_success(const RepairStep& step, const RepairCounts& counts, bool ran) {
  // `ran` is false when the transaction found the marks already there: nothing was repaired, so
  // even a log_always step says nothing.
  if (step.done.empty() || !ran) return;
  if (!step.log_always && !counts.any()) return;
  std::vector<log::Field> fields;
  for (const auto& [name, value] : counts.fields) fields.emplace_back(name, value);
  log::info(kPassTarget, step.done, fields);
}

// A write-transaction step under the once-only frame; `ran` tells whether the body ran.
RepairResult run_in_tx(const RepairStep& step, const RepairTxBody& body, const RepairEnv& env,
                       bool& ran) {
  return queries::write_job<RepairCounts>(env.db, [&](store::WriteTx& tx) -> RepairResult {
    ran = false;
    if (step.runs == Runs::kOnce) {
      // Starts true and is cleared by the first missing mark, so a one-time row without marks
      // would pass as done and its body would not run. Step 10 has two marks: with one present,
      // the body runs and both are written.
      bool done = true;
      for (auto mark : step.marks) {
        ORVEL_TRY(bool present, has_mark(tx.conn(), mark));
        done = done && present;
      }
      if (done) return RepairCounts{};
    }
    ran = true;
    // The body comes before the marks: an error returns from here, and no mark claims work that
    // was not finished.
    ORVEL_TRY(auto counts, body(tx, env));
    if (step.runs == Runs::kOnce) {
      for (auto mark : step.marks) ORVEL_TRY_VOID(write_mark(tx.conn(), mark));
    }
    return counts;
  });
}

// A step on a thread of its own, awaited before the next; a throw is the task failing.
void run_blocking(const RepairStep& step, const RepairOwnBody& body, const RepairEnv& env) {
  std::optional<RepairResult> result;
  bool threw = false;
  std::thread worker([&] {
    try {
      result = body(env);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is caught here
      // and handed over as a flag.
      threw = true;
    }
  });
  // The join also makes `result` and `threw` safe to read below without a lock, since the worker
  // has ended by then.
  worker.join();
  if (threw || !result) {
    log::warn(kPassTarget, step.task_failed);
    return;
  }
  if (!*result) {
    log_failure(step, result->error());
    return;
  }
  log_success(step, **result, true);
}

}  // namespace

const std::array<RepairStep, kRepairStepCount>& repair_steps() {
  static const auto kSteps = make_steps();
  return kSteps;
}

RepairCounts counted(std::string name, std::int64_t value) {
  RepairCounts out;
  out.fields.emplace_back(std::move(name), value);
  return out;
}

std::array<bool, kRepairStepCount> live_steps(const std::vector<RepairBody>& bodies) {
  std::array<bool, kRepairStepCount> out{};
  // A body for step 6 sets index 5; a number outside the table, such as 0, is ignored, and a
  // repeated number changes nothing.
  for (const auto& body : bodies) {
    if (body.step >= 1 && body.step <= static_cast<int>(kRepairStepCount)) {
      out[static_cast<std::size_t>(body.step - 1)] = true;
    }
  }
  return out;
}

// Returns an error only for a fatal step; other failures end up in the log, and the caller sees
// success.
std::expected<void, ApiError> run_repairs(const RepairEnv& env,
                                          const std::vector<RepairBody>& bodies,
                                          const DetailsStarter& details) {
  const auto present = marks_present(env.db);
  // A database known damaged is read-only: its writing steps wait for a sound file (they
  // run at the start after the restore), and the start comes up to read what is there.
  std::int64_t left = 0;
  for (const RepairStep& step : repair_steps()) {
    const RepairBody* body = nullptr;
    for (const auto& candidate : bodies) {
      // The search does not stop at a match, so when two bodies carry the same number the later
      // one is used.
      if (candidate.step == step.number) body = &candidate;
    }
    if (body == nullptr) continue;
    if (step.runs == Runs::kOnce && !step.marks.empty()) {
      bool done = true;
      // All marks must be present. This uses the set read at the start of the pass and spares
      // finished steps a write transaction.
      for (auto mark : step.marks) done = done && present.contains(mark);
      if (done) continue;
    }
    // Steps placed as kOwn are still tried on a read-only database; their failures are dealt with
    // further down.
    if (env.db.read_only() && step.place != Place::kOwn) {
      ++left;
      continue;
    }
    if (step.place == Place::kBlocking) {
      if (body->own) run_blocking(step, body->own, env);
      continue;
    }
    // Only run_in_tx() changes `ran`; a body called directly counts as having run.
    bool ran = true;
    RepairResult result = RepairCounts{};
    if (step.place == Place::kWriteTx && body->in_tx) {
      result = run_in_tx(step, body->in_tx, env, ran);
    } else if (body->own) {
      // Also reached by a kWriteTx row whose body has only `own`. Such a call skips the once-only
      // frame, so no marks are checked again or written around it.
      result = body->own(env);
    }
    // Comes before the fatal check, so on a read-only database a failed step is counted as left
    // over and cannot stop the start.
    if (!result && env.db.read_only()) {
      ++left;
      continue;
    }
    if (!result) {
      if (step.fatal) return std::unexpected(std::move(result.error()));
      log_failure(step, result.error());
      continue;
    }
    log_success(step, *result, ran);
    // Messages are handed on only after a success, and after logging, because the move empties
    // them. Without a starter they are dropped.
    if (!result->messages.empty() && details) details(std::move(result->messages));
  }
  if (left > 0) {
    log::warn(kPassTarget, "start-up repairs left until the database is sound", {{"steps", left}});
  }
  return {};
}

// Supplies bodies for some of the table's rows. A row for which the caller's list holds no body is
// passed over without a log line.
std::vector<RepairBody> runtime_repairs() {
  using store::projection::touch_attachment_flags;
  // Wraps a store function that returns a count or a store error. The lambda keeps `field` as a
  // view, so the name must outlive the body, as the string literals passed below do.
  auto projection_step = [](int number, std::string_view field, auto fn) {
    return RepairBody{.step = number,
                      .in_tx = [field, fn](store::WriteTx& tx, const RepairEnv&) -> RepairResult {
                        ORVEL_TRY_MAP(auto n, fn(tx), store::to_api_error);
                        return counted(std::string(field), n);
                      }};
  };
  std::vector<RepairBody> out;
  out.push_back({.step = 6, .in_tx = [](store::WriteTx& tx, const RepairEnv& env) -> RepairResult {
                   auto host = env.ctx.get<kernel::ApprovalHost>();
                   // Without an approval host the sweep reports zero, which log_success() leaves
                   // unlogged.
                   if (!host) return counted("approvals", 0);
                   ORVEL_TRY(auto rows, host->rows().approval_list(tx, false));
                   std::int64_t expired = 0;
                   for (auto& row : rows) {
                     // Saved first because the row is moved into refresh_expiry() on the next
                     // line. If one of three rows comes back in another state, the count is 1; an
                     // error on any row ends the sweep.
                     const auto before = row.state;
                     ORVEL_TRY(auto after, host->refresh_expiry(tx, std::move(row), env.now));
                     if (after.state != before) ++expired;
                   }
                   return counted("approvals", expired);
                 }});
  out.push_back(projection_step(11, "conversations", touch_attachment_flags));
  out.push_back(projection_step(12, "conversations", [](store::WriteTx& tx) {
    // The key repeats the mark of row 12 in make_steps(); change the two together.
    return store::projection::touch_gated_once(tx, "store.gatedRecheck.g5_08");
  }));
  out.push_back(projection_step(15, "conversations", store::projection::touch_ai_sorted_when_off));
  out.push_back(projection_step(16, "conversations", store::projection::touch_floored));
  out.push_back(projection_step(17, "conversations", store::projection::touch_vip_moved));
  out.push_back(
      projection_step(18, "conversations", store::projection::touch_deleted_local_states));
  out.push_back(projection_step(19, "conversations", store::projection::touch_pending_suggestions));
  out.push_back(projection_step(20, "accounts", store::projection::record_stopped_scan_gate_since));
  return out;
}

}  // namespace orvel::runtime::domains
