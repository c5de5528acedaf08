// The classify job run and the kernel ports triage writes through. The run holds no
// transaction while it waits: a read job prepares, the model is asked outside any
// transaction, and one write job commits only while the job is still the current one.
#include "orvel/triage/classify_job.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/store/blob.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_event_details.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/auto_track_source.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/hooks.h"
#include "stmt.h"

namespace orvel::triage {
namespace {

constexpr std::string_view kJobDiag = "orvel_diag::ai";
constexpr std::string_view kJobHooksTarget = "orvel_triage::hooks";

// Falls back to UTC when the clock carries no zone or its name is not one TimeZone::named knows,
// so both workers get a usable zone and have no error to handle.
core::time::TimeZone job_zone(const kernel::Clock& clock) {
  if (clock.tz() != nullptr) {
    if (auto named = core::time::TimeZone::named(clock.tz()->name())) return *named;
  }
  return core::time::TimeZone::utc();
}

// Takes the system caller and replaces its scopes with the five listed. It is the identity for
// actions applied inside triage's write transactions and for attachment fetches through the ingest
// port.
kernel::Caller triage_system_caller() {
  kernel::Caller caller = kernel::Caller::system();
  caller.scopes = {contract::enums::Scope::kRead, contract::enums::Scope::kDraft,
                   contract::enums::Scope::kOrganize, contract::enums::Scope::kSend,
                   contract::enums::Scope::kAdmin};
  return caller;
}

// Asks the model once: the answer of one request.
asio::awaitable<classify::Interpretation> ask_once(kernel::LlmClient& llm,
                                                   kernel::LlmRequest request) {
  // The request is moved into the call, so asking again needs a newly built one. A failed call is
  // not an error of this coroutine: the whole outcome goes to interpret_why, and the caller looks
  // at which alternative came back, such as Failed or Invalid.
  auto asking = llm.run(std::move(request), nullptr, kernel::CancelToken());
  auto outcome = co_await std::move(asking);
  co_return classify::interpret_why(outcome);
}

// Rate limits, an unavailable provider and offline come back after the commit, so the
// kernel runs the job again.
std::optional<ApiError> kept_error(const classify::Interpretation& answer) {
  const auto* failed = std::get_if<classify::Failed>(&answer);
  if (failed == nullptr) return std::nullopt;
  const auto& e = failed->error;
  // Other failures give nothing to keep. With NotConfigured, for instance, the run commits without
  // a model answer and then ends as a success, not as a retry.
  if (!e.is<kernel::LlmError::RateLimited>() && !e.is<kernel::LlmError::Unavailable>() &&
      !e.is<kernel::LlmError::Offline>()) {
    return std::nullopt;
  }
  return kernel::to_api_error(e);
}

// Runs after the classify commit, in three steps: read the pending event, ask the model, settle in
// a separate write. It returns nothing, so a failed model call or write is logged and leaves the
// outcome of the classify job as it was.
asio::awaitable<void> match_ai_event(const store::Db& db, kernel::LlmClient& llm,
                                     std::int64_t message, const core::time::TimeZone& zone,
                                     const std::optional<kernel::CurrentJob>& job) {
  auto reading = kernel::frame::read<std::optional<ai_events::Pending>>(
      db, [message, zone](const store::Connection& conn) {
        return ai_events::pending_for(conn, message, zone);
      });
  auto pending = co_await std::move(reading);
  // The outer test catches a failed read, the inner one a message with no pending event. Both end
  // the step without a write.
  if (!pending || !*pending) co_return;
  const ai_events::Pending entry = **pending;
  std::optional<std::string> key;
  // The key stays empty when there are no candidates, when admission is refused or when the call
  // fails. The settle below runs in those cases too, with an empty key, so the event does not
  // depend on the model to be settled.
  if (!entry.candidates.empty() && llm.admit(std::nullopt, 0)) {
    auto request = ai_events::match_request(entry.letter, entry.candidates, entry.group, zone);
    request.job = job;
    auto asking = llm.run(std::move(request), nullptr, kernel::CancelToken());
    auto answer = co_await std::move(asking);
    if (!answer) {
      log::info("orvel_triage::ai_events", "ai event match: model call failed, kept as a new event",
                {{"error", kernel::to_text(answer.error())}});
    } else {
      key = ai_events::answer_key(answer->tool.get());
    }
  }
  // The match is the job's own outcome, which no person waits on: a background write.
  auto writing =
      kernel::frame::write_background<bool>(db, [entry, key](store::WriteTx& tx) -> Result<bool> {
        ORVEL_TRY_VOID(ai_events::settle(tx, entry.event, key, entry.candidates));
        return true;
      });
  auto settled = co_await std::move(writing);
  if (!settled) {
    log::warn(kJobHooksTarget, "ai event match failed",
              {{"code", std::string_view(contract::error::wire_name(settled.error().code))}});
  }
}

// Differs from match_ai_event in what it does without an answer: a refused admission or a failed
// call leaves here with nothing written. An answer that arrives but cannot be read still reaches
// the write, with neither place nor notes.
asio::awaitable<void> read_ai_event_details(const store::Db& db, kernel::LlmClient& llm,
                                            std::int64_t message, const core::time::TimeZone& zone,
                                            const std::optional<kernel::CurrentJob>& job) {
  auto reading = kernel::frame::read<std::optional<ai_event_details::PendingDetails>>(
      db, [message](const store::Connection& conn) {
        return ai_event_details::pending(conn, message);
      });
  auto pending = co_await std::move(reading);
  if (!pending || !*pending) co_return;
  const ai_event_details::PendingDetails entry = **pending;
  if (!llm.admit(std::nullopt, 0)) co_return;
  auto request = ai_event_details::request(entry.mail, entry.group, zone, false);
  request.job = job;
  auto asking = llm.run(std::move(request), nullptr, kernel::CancelToken());
  auto answer = co_await std::move(asking);
  if (!answer) {
    log::info("orvel_triage::ai_event_details", "ai event details: model call failed",
              {{"error", kernel::to_text(answer.error())}});
    co_return;
  }
  std::optional<ai_event_details::Checked> grounded;
  // grounded is filled only from an answer that answer_of could read, and it is checked against
  // the mail first. Otherwise fill receives an empty place and empty notes.
  if (auto read = ai_event_details::answer_of(answer->tool.get())) {
    grounded = ai_event_details::checked(entry.mail, *read);
  }
  auto writing = kernel::frame::write_background<bool>(
      db, [entry, grounded](store::WriteTx& tx) -> Result<bool> {
        ORVEL_TRY_VOID(ai_event_details::fill(
            tx, entry.event, grounded ? grounded->place : std::nullopt,
            grounded ? grounded->notes : std::nullopt, entry.mail.thread, entry.mail.account));
        return true;
      });
  auto written = co_await std::move(writing);
  if (!written) {
    log::warn(kJobHooksTarget, "ai event details failed",
              {{"code", std::string_view(contract::error::wire_name(written.error().code))}});
  }
}

}  // namespace

// A port the context does not have comes back null. That is allowed here, because commit_ports
// tests each one before it builds a callback on it.
KernelPorts KernelPorts::from_ctx(const kernel::Ctx& ctx) {
  return KernelPorts{ctx.get<kernel::ActionsApi>(), ctx.get<kernel::Jobs>(),
                     ctx.get<kernel::OutcomeHooks>(), ctx.get<ScreenPresence>()};
}

// Sets a callback for each port that is present and leaves the others as they were constructed.
// Each closure holds its own copy of the pointer, so the result may outlive this KernelPorts. The
// callbacks that write take the caller's transaction and open none themselves, so their work
// stands or falls with the classify commit.
classify::CommitPorts KernelPorts::commit_ports() const {
  classify::CommitPorts out;
  if (actions) {
    out.apply = [held = actions](
                    store::WriteTx& tx, const contract::actions::ActionRequest& r,
                    contract::enums::Origin origin) -> Result<contract::actions::ActionResult> {
      kernel::ApplyOptions options;
      // The origin comes from the commit for each action; AutoTrackWorker, in contrast, sets kAi
      // for its own.
      options.origin = origin;
      return held->apply_with(tx, triage_system_caller(), r, options);
    };
  }
  if (jobs) {
    out.enqueue = [held = jobs](store::WriteTx& tx, kernel::JobKind kind, std::string_view key,
                                std::uint8_t priority, std::int64_t version) -> Result<void> {
      return held->enqueue(tx, kind, key, priority, version);
    };
  }
  if (outcomes) {
    out.classified = [held = outcomes](store::WriteTx& tx, std::int64_t message,
                                       const kernel::ClassificationOutcome& outcome) {
      return held->on_classified(tx, kernel::MessageId(message), outcome);
    };
  }
  if (screen) {
    out.on_screen = [held = screen](std::int64_t conversation) {
      return held->on_screen(conversation);
    };
  }
  return out;
}

namespace hooks {

// An empty result means the job is done, an error hands it back to the kernel. Errors up to the
// commit leave nothing written by this run, while a kept model error is returned last, after the
// commit has stored what could be decided without the model.
asio::awaitable<std::expected<void, ApiError>> run_classify(kernel::Ctx ctx, kernel::JobLease lease,
                                                            kernel::WriteBatch* batch) {
  auto db_found = ctx.service<store::Db>();
  if (!db_found) co_return std::unexpected(kernel::Ctx::not_wired());
  const store::Db db = **db_found;
  const auto message = parse_subject(lease.subject_key);
  // A subject key that does not parse ends as done: a retry would bring the same key and fail the
  // same way.
  if (!message) co_return std::expected<void, ApiError>();
  const std::int64_t id = *message;
  const std::int64_t now = ctx.clock().now();
  const core::time::TimeZone zone = job_zone(ctx.clock());
  // The run ends with a write through the batch: a finish of the other lane about to commit
  // waits a moment for it, so that both go in one transaction.
  auto coming = batch != nullptr ? batch->coming() : kernel::WriteBatch::Coming();

  auto preparing = kernel::frame::read<std::optional<classify::Prep>>(
      db, [id, now, zone](const store::Connection& conn) {
        return classify::prepare(conn, id, now, zone);
      });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // prepare has two ways to give nothing: a failed read is returned as an error above, while an
  // empty result means there is nothing to classify and the job ends as done.
  if (!*prepared) co_return std::expected<void, ApiError>();
  const classify::Prep prep = std::move(**prepared);

  classify::Plan plan = classify::plan(prep);
  std::optional<classify::Interpretation> answer;
  std::optional<ApiError> kept;
  // A plan other than Ask needs no model. answer and kept then stay empty, and the commit works
  // from the plan alone.
  if (const auto* ask = std::get_if<classify::Ask>(&plan)) {
    bool shared = false;
    // Without a preset, a verdict that can be shared is looked up before anything is asked. With
    // one, the lookup is skipped and the run goes on to the model.
    if (!ask->preset) {
      auto sharing = kernel::frame::read<std::optional<classify::SharedVerdict>>(
          db,
          [prep](const store::Connection& conn) { return classify::shared_verdict(conn, prep); });
      auto found = co_await std::move(sharing);
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (*found) {
        classify::Placement placed;
        placed.category = (*found)->category;
        placed.why = (*found)->why;
        placed.decided_by = classify::DecidedBy::kLlm;
        // Turns the plan from Ask into Place, so the commit sees an ordinary placement and no
        // answer. The assignment destroys the Ask that ask points to, so ask must not be read from
        // here on.
        plan = classify::Place{std::move(placed)};
        shared = true;
      }
    }
    if (!shared) {
      // The first two attempts give way while the body is still expected; a third goes on with
      // what prep holds. The check sits after the shared verdict, so a message that can take one
      // does not wait for its body.
      if (lease.attempt == 1 || lease.attempt == 2) {
        auto waiting =
            kernel::frame::read<bool>(db, [id, now](const store::Connection& conn) -> Result<bool> {
              return body_expected(conn, id, now);
            });
        auto expected_body = co_await std::move(waiting);
        if (!expected_body) co_return std::unexpected(std::move(expected_body.error()));
        if (*expected_body) {
          co_return std::unexpected(
              ApiError(ErrorCode::kConflict, "waiting for the message body", true));
        }
      }
      auto llm = ctx.get<kernel::LlmClient>();
      if (!llm) {
        // A missing client is expressed as a failed answer instead of an error of the run.
        // kept_error does not keep this kind, so the commit still happens and the job is not
        // retried for it.
        answer = classify::Failed{kernel::LlmError::not_configured()};
      } else {
        // The condition groups as (vip or known_sender), so either one gives 1 and neither gives
        // 0. The same value goes into the admission of the first and the second request.
        const std::uint8_t flag = prep.vip || prep.known_sender ? 1 : 0;
        const auto job = kernel::jobs::current_job(ctx);
        if (!llm->admit(kernel::AccountId(prep.account_id), flag)) {
          // BudgetStop is not a Failed, so kept stays empty: the commit runs with this answer and
          // the job ends without a retry.
          answer = classify::BudgetStop{};
        } else {
          auto first_request = classify::request(prep);
          first_request.job = job;
          answer = co_await ask_once(*llm, std::move(first_request));
          // An invalid answer earns one more request, which has to be admitted separately. If
          // admission is refused, the first Invalid remains the answer and goes to the commit.
          if (const auto* bad = std::get_if<classify::Invalid>(&*answer)) {
            if (llm->admit(kernel::AccountId(prep.account_id), flag)) {
              log::info(kJobDiag, "invalid output, asked once more", {{"task", "classify"}});
              // bad points into answer, so its reason has to be read into the second request
              // before the assignment below replaces the answer.
              auto second = classify::retry_request(prep, bad->reason);
              second.job = job;
              answer = co_await ask_once(*llm, std::move(second));
              if (std::holds_alternative<classify::Invalid>(*answer)) {
                log::info(kJobDiag, "invalid output twice, placed by rule", {{"task", "classify"}});
              }
            }
          }
        }
      }
      // Worked out before the commit because the closure needs it to report success or failure
      // when it finishes the job. The error itself is returned at the very end.
      kept = kept_error(*answer);
    }
  }

  const KernelPorts ports = KernelPorts::from_ctx(ctx);
  // The jobs port may itself be the host; if it is absent or another type, the cast gives null and
  // the context is asked. With no host at all the commit still runs, but without the current-job
  // check, the follow-up job and the finish inside the transaction.
  auto host = std::dynamic_pointer_cast<kernel::JobsHost>(ports.jobs);
  if (!host) host = ctx.get<kernel::JobsHost>();
  // Without a client no question follows the commit, so the job need not stay open for an event
  // that waits for the model.
  const bool asks_after = ctx.get<kernel::LlmClient>() != nullptr;
  // Carries out of the closure whether the job was finished inside the transaction, which decides
  // on the finish_committed call after the commit.
  bool handed = false;
  using CommitOut = std::optional<classify::Committed>;
  // The closure may run twice when a batch hands it to a later transaction, so it sets
  // everything it reports afresh.
  kernel::frame::WriteFn<CommitOut> commit_fn =
      [&prep, &plan, &answer, &lease, &kept, &handed, now, zone, asks_after,
       commit_ports = ports.commit_ports(),
       host](store::WriteTx& tx) -> Result<std::optional<classify::Committed>> {
    if (host) {
      // Checked inside the write transaction, so the job cannot be replaced between the check and
      // the commit. A run that is no longer current returns an empty value, which is a success
      // without any classification written.
      ORVEL_TRY(const bool current, host->is_current(tx, lease));
      if (!current) return std::optional<classify::Committed>{};
    }
    // The cutoff lies 3'600'000 below now: a now of 10'000'000 gives 6'400'000. The subtraction
    // saturates, so an extreme clock value is clamped and does not overflow.
    ORVEL_TRY_VOID(extraction::sweep_expired(tx, base::sat_sub(now, std::int64_t{3'600'000}), now));
    ORVEL_TRY(auto done, classify::commit(tx, prep, plan, answer, now, zone, commit_ports));
    // Queues a follow-up classify job for the same subject, one input version up: a lease at
    // version 4 queues version 5. defer finds the job by kind and key, so it has to come after the
    // enqueue. Both share the transaction and take effect only if the classification does.
    if (host && classify::switched_on_since(tx.conn(), prep)) {
      ORVEL_TRY_VOID(host->enqueue_for(tx, kernel::JobKind::kClassify, lease.subject_key,
                                       std::nullopt, 1, lease.input_version + 1));
      ORVEL_TRY_VOID(host->defer(tx, kernel::JobKind::kClassify, lease.subject_key,
                                 base::sat_add(now, std::int64_t{15'000})));
    }
    // The run's outcome is settled here unless a calendar event of this message still
    // waits for the model, so the job is finished in this transaction.
    handed = false;
    if (host) {
      bool waits = false;
      if (asks_after) {
        ORVEL_TRY(waits, ai_events::awaits_model(tx.conn(), prep.message_id));
      }
      if (!waits) {
        // Without a kept error the flags are true and false. With a kept error marked retryable
        // they are false and true, so the classification is stored and the job still counts as
        // failed. When waits is true this is skipped and the job stays open for the questions
        // after the commit.
        ORVEL_TRY_VOID(host->finish_within(tx, lease, !kept, kept && kept->retryable));
        handed = true;
      }
    }
    return std::optional<classify::Committed>(std::move(done));
  };
  auto committing = batch != nullptr
                        ? batch->write<CommitOut>(db, std::move(commit_fn), std::move(coming))
                        : kernel::frame::write<CommitOut>(db, std::move(commit_fn));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Told to the host only once the transaction is known to have committed. handed is set to true
  // only where host is not null, so the pointer needs no test here.
  if (handed) host->finish_committed(lease);

  if (*committed) {
    // Sent after the commit, so a write that failed announces nothing. An empty committed value,
    // from a job that was replaced, skips the notifications and both questions.
    notify::emit(ctx.get<kernel::Notifier>().get(), (*committed)->notifications);
    if (auto llm = ctx.get<kernel::LlmClient>()) {
      // Both questions are asked for the classify job, which is still the current one.
      const auto job = kernel::jobs::current_job(ctx);
      // The order matters: the details step does its own read, and so sees the event as the match
      // has settled it.
      co_await match_ai_event(db, *llm, id, zone, job);
      co_await read_ai_event_details(db, *llm, id, zone, job);
    }
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return std::expected<void, ApiError>();
}

}  // namespace hooks

// This batch serves the runs whose context has no JobsHost; otherwise the host's batch is used.
ClassifyWorker::ClassifyWorker() : batch_(std::make_unique<kernel::WriteBatch>()) {}
ClassifyWorker::~ClassifyWorker() = default;

asio::awaitable<std::expected<void, ApiError>> ClassifyWorker::run(kernel::Ctx ctx,
                                                                   kernel::JobLease lease) {
  // On the lanes' host, the commit shares a transaction with the other kinds' last writes.
  const auto host = ctx.get<kernel::JobsHost>();
  // batch is a borrowed pointer. The local host keeps its owner alive until the run has been
  // awaited, and it is fetched before ctx is moved away.
  kernel::WriteBatch* batch = host ? &host->write_batch() : batch_.get();
  auto running = hooks::run_classify(std::move(ctx), std::move(lease), batch);
  co_return co_await std::move(running);
}

}  // namespace orvel::triage

namespace orvel::triage {
namespace {

using TrackAnswer = std::variant<auto_track::Decision, std::string>;

// What a failed model call leaves for the check row; rate limits, an unavailable provider and
// offline give no outcome, so the job is retried and nothing is written.
std::optional<std::string> track_outcome(const kernel::LlmError& e) {
  if (e.is<kernel::LlmError::NotConfigured>()) return "off";
  if (e.is<kernel::LlmError::BudgetExceeded>()) return "budget";
  if (e.is<kernel::LlmError::InvalidOutput>()) return "invalid";
  if (e.is<kernel::LlmError::RateLimited>() || e.is<kernel::LlmError::Unavailable>() ||
      e.is<kernel::LlmError::Offline>()) {
    return std::nullopt;
  }
  // Any other model error is final: the word is written to the check row and the job is not
  // retried.
  return "failed";
}

// An attachment's bytes as the store holds them; none while its content is not stored yet.
Result<std::optional<std::vector<std::uint8_t>>> stored_attachment(const store::Connection& conn,
                                                                   std::int64_t attachment) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  ORVEL_TRY(auto st,
            sqlx::query(conn, "SELECT blob_id FROM v_attachment WHERE id = ?1", attachment));
  ORVEL_TRY(const bool row, sqlx::step(st));
  // An unknown id and a row without a blob look the same to the caller, and
  // StoreAttachments::bytes tries a fetch for both. A blob that is there but cannot be read is an
  // error instead.
  if (!row || st.is_null(0)) return Out{};
  auto bytes = store::blob::read(conn, st.column_int64(0));
  if (!bytes) return std::unexpected(db::sql(bytes.error()));
  return Out(std::move(*bytes));
}

// The texts of the attachments the model asked for, matched by their exact stored names;
// an attachment that cannot be fetched or read is passed over.
asio::awaitable<std::vector<auto_track::AttachmentContent>> track_attachments(
    auto_track::AttachmentBytes& source, const auto_track::Prepared& p,
    const std::vector<std::string>& names) {
  // Works through the names in the model's order, one load at a time. The parameters are
  // references, so the caller has to keep the source, the prepared input and the names alive and
  // unchanged until this has been awaited.
  std::vector<auto_track::AttachmentContent> items;
  for (const auto& name : names) {
    const auto it = std::ranges::find(p.attachments, name, &auto_track::AttachmentEntry::file_name);
    if (it == p.attachments.end()) continue;
    auto loading = source.bytes(it->id);
    auto bytes = co_await std::move(loading);
    if (!bytes) continue;
    if (auto content = auto_track::extract(*it, *bytes)) items.push_back(std::move(*content));
  }
  co_return auto_track::cap_texts(std::move(items));
}

}  // namespace

namespace auto_track {

// ingest may be null. Attachments already in the store can still be read then, and others end in
// an error.
StoreAttachments::StoreAttachments(store::Db db, std::shared_ptr<kernel::MailIngestApi> ingest)
    : db_(std::move(db)), ingest_(std::move(ingest)) {}

asio::awaitable<Result<std::vector<std::uint8_t>>> StoreAttachments::bytes(
    std::int64_t attachment) {
  // Used before and after the fetch, each time as a new read, so the second one can see what the
  // ingest port has stored meanwhile. It captures this, so the object must outlive the call.
  auto read_stored = [this, attachment] {
    return kernel::frame::read<std::optional<std::vector<std::uint8_t>>>(
        db_, [attachment](const store::Connection& conn) {
          return stored_attachment(conn, attachment);
        });
  };
  auto reading = read_stored();
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // Stored content is returned before the ingest port is looked at, so no fetch is made for it.
  if (*first) co_return std::move(**first);
  if (!ingest_) co_return std::unexpected(ApiError(ErrorCode::kInternal, "ingest not wired"));
  // The ingest port stores what it fetches; whatever it answers, the store then decides, and
  // nothing stored means the content is unavailable.
  auto fetching = ingest_->ensure_attachment(triage_system_caller(),
                                             contract::ids::AttachmentId(attachment), 1);
  (void)co_await std::move(fetching);
  auto rereading = read_stored();
  auto again = co_await std::move(rereading);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (!*again) {
    // The error is marked retryable, but track_attachments does not pass it on: it leaves the
    // attachment out and the run continues.
    co_return std::unexpected(
        ApiError(ErrorCode::kProviderUnavailable, "attachment unavailable", true));
  }
  co_return std::move(**again);
}

}  // namespace auto_track

// Prepares in a read, asks the model at most twice with no transaction open, then settles in one
// background write. Temporary model failures and a body still awaited return an error before any
// write, so the next attempt starts afresh.
asio::awaitable<std::expected<void, ApiError>> AutoTrackWorker::run(kernel::Ctx ctx,
                                                                    kernel::JobLease lease) {
  using Done = std::expected<void, ApiError>;
  auto db_found = ctx.service<store::Db>();
  if (!db_found) co_return std::unexpected(kernel::Ctx::not_wired());
  const store::Db db = **db_found;
  const auto message = hooks::parse_subject(lease.subject_key);
  if (!message) co_return Done();
  const std::int64_t now = ctx.clock().now();
  const core::time::TimeZone zone = job_zone(ctx.clock());
  auto llm = ctx.get<kernel::LlmClient>();
  auto_track::ApplyTrack apply;
  // Without an actions port apply stays as constructed, and the commit receives it in that state.
  if (auto actions = ctx.get<kernel::ActionsApi>()) {
    apply = [actions](store::WriteTx& tx, const contract::actions::ActionRequest& request) {
      kernel::ApplyOptions options;
      options.origin = contract::enums::Origin::kAi;
      return actions->apply_with(tx, triage_system_caller(), request, options);
    };
  }

  using Input = std::variant<auto_track::Prepared, auto_track::Skip>;
  auto reading =
      kernel::frame::read<Input>(db, [m = *message, now, zone](const store::Connection& conn) {
        return auto_track::prepare(conn, m, now, zone);
      });
  auto input = co_await std::move(reading);
  if (!input) co_return std::unexpected(std::move(input.error()));
  // Each write below settles the run, so the job is finished in it. They are the job's own
  // outcome, which no person waits on: background writes.
  kernel::FinishInTx finish(ctx.get<kernel::JobsHost>(), lease);
  if (const auto* skip = std::get_if<auto_track::Skip>(&*input)) {
    // A skip without a text leaves no record: the run ends as done, and the job is not finished
    // through a transaction here.
    if (auto_track::skip_text(*skip).empty()) co_return Done();
    auto recording = kernel::frame::write_background<bool>(
        db, [m = *message, s = *skip, now, &finish](store::WriteTx& tx) -> Result<bool> {
          ORVEL_TRY_VOID(auto_track::record_skip(tx, m, s, now));
          ORVEL_TRY_VOID(finish.record(tx));
          return true;
        });
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    // record belongs inside the transaction and committed after its success. A write that fails
    // returns before this line, so the finish is not reported for something that was rolled back.
    finish.committed();
    co_return Done();
  }
  // Input has two alternatives and Skip has returned above, so this get cannot throw.
  const auto prepared = std::get<auto_track::Prepared>(std::move(*input));
  // The body usually follows within minutes; the third run decides without it.
  if (prepared.body_expected && lease.attempt < 3) {
    co_return std::unexpected(ApiError(ErrorCode::kConflict, "waiting for the message body", true));
  }

  // Holds either a decision or the word for why there is none. "off" stands when there is no
  // client; the branches below replace it otherwise.
  TrackAnswer answer = std::string("off");
  std::int64_t attachments = 0;
  if (llm && !llm->admit(kernel::AccountId(prepared.account), 0)) {
    answer = std::string("budget");
  } else if (llm) {
    auto req = auto_track::request(prepared);
    req.job = kernel::jobs::current_job(ctx);
    auto asking = llm->run(std::move(req), nullptr, kernel::CancelToken());
    auto response = co_await std::move(asking);
    if (!response) {
      auto outcome = track_outcome(response.error());
      // Returns before the write, so a rate limit or an unavailable provider leaves no check row
      // behind.
      if (!outcome) co_return std::unexpected(kernel::to_api_error(response.error()));
      answer = std::move(*outcome);
    } else if (auto first = auto_track::interpret(prepared, response->tool.get());
               std::holds_alternative<auto_track::Invalid>(first)) {
      answer = std::string("invalid");
    } else {
      answer = std::get<auto_track::Decision>(std::move(first));
    }
    const auto* decided = std::get_if<auto_track::Decision>(&answer);
    // decided points into answer, and its needs are read while the attachments load. answer must
    // therefore stay untouched until that has finished; it is next assigned after the second call.
    if (decided != nullptr && !decided->needs.empty()) {
      auto_track::StoreAttachments source(db, ctx.get<kernel::MailIngestApi>());
      auto gathering = track_attachments(source, prepared, decided->needs);
      auto items = co_await std::move(gathering);
      // With no readable attachment or a refused admission the first decision stands, and the
      // count stays 0.
      if (!items.empty() && llm->admit(kernel::AccountId(prepared.account), 0)) {
        // Counts the attachments handed to the second request, so three texts give 3. It is set
        // before the call and is recorded even if that call fails.
        attachments = static_cast<std::int64_t>(
            std::min<std::size_t>(items.size(), std::numeric_limits<std::uint32_t>::max()));
        auto second_req = auto_track::request_with_attachments(prepared, items);
        second_req.job = kernel::jobs::current_job(ctx);
        auto again = llm->run(std::move(second_req), nullptr, kernel::CancelToken());
        auto second = co_await std::move(again);
        // A second call that fails or gives an invalid answer keeps the first decision. Even a
        // temporary failure does not cause a retry here, unlike in the first call.
        if (second) {
          if (auto read = auto_track::interpret(prepared, second->tool.get());
              auto* d = std::get_if<auto_track::Decision>(&read)) {
            // There is never a third call.
            d->needs.clear();
            answer = std::move(*d);
          }
        }
      }
    }
  }

  // The decision and the job's finish go into one transaction, so neither is stored without the
  // other. The inputs are copied into the closure, while finish is shared by reference because
  // committed is called on it afterwards.
  auto writing = kernel::frame::write_background<auto_track::Committed>(
      db,
      [prepared, answer, attachments, now, apply,
       &finish](store::WriteTx& tx) -> Result<auto_track::Committed> {
        ORVEL_TRY(auto done, auto_track::commit(tx, prepared, answer, attachments, now, apply));
        ORVEL_TRY_VOID(finish.record(tx));
        return done;
      });
  auto committed = co_await std::move(writing);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  finish.committed();
  // The toast needs both a recorded result and a message from the outbox, and it goes out after
  // the commit, so the action it offers to undo is already stored.
  if (committed->result == auto_track::CommitResult::kRecorded && committed->from_outbox) {
    kernel::ToastEvent toast{.code = "toast.autoTracked",
                             .args = {{"days", std::to_string(committed->days)}},
                             .action_id = committed->action,
                             .undoable = true};
    ctx.bus().emit(std::move(toast));
  }
  co_return Done();
}

}  // namespace orvel::triage
