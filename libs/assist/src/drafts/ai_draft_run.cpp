#include <algorithm>
#include <utility>

#include <date/tz.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/availability.h"
#include "orvel/assist/busy.h"
#include "orvel/assist/context.h"
#include "orvel/assist/draft_check.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/markdown.h"
#include "orvel/assist/proposed.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/ai_features.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/race.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::ai_draft {
namespace {

namespace docv1 = contract::docv1;
constexpr std::string_view kRunLog = "orvel_assist::ai_draft";

std::string_view code_name(const ApiError& e) { return contract::error::wire_name(e.code); }

bool is_conflict(const ApiError& e) { return e.code == ErrorCode::kConflict; }

// The job's own token cancelled, or a call that ended for it.
ApiError run_cancelled() { return error(ErrorCode::kCancelled, "cancelled"); }

// Whether the owner wrote anything into the body. The quote header and the quote that a
// reply is created with are not the owner's text: counting them would keep every empty AI
// reply (never withdrawn after a cancel, a failure or a declined answer).
bool has_own_text(const docv1::DocV1& doc) {
  const auto blocks = doctext::blocks(doc);
  return std::any_of(blocks.begin(), blocks.end(), [](const doctext::TextBlock& block) {
    return !block.in_signature && !block.in_blockquote && !block.quote_header &&
           !base::trim_unicode_space(block.text).empty();
  });
}

// The owner's UTC offset at `now`, from the clock's zone.
std::int32_t owner_offset(const kernel::Ctx& ctx, std::int64_t now) {
  const auto* zone = ctx.clock().tz();
  if (zone == nullptr) return 0;
  auto named = core::time::TimeZone::named(zone->name());
  return named ? availability::offset_minutes(*named, now) : 0;
}

// Feeds the pieces a sink held during a checkpoint once the write is over, however it ended.
struct ReleaseAtEnd {
  explicit ReleaseAtEnd(DraftSink* held) : sink(held) {}
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;
  ~ReleaseAtEnd() { sink->release(); }
  DraftSink* sink;
};

// What the model call left, kept past the call's own task.
struct CallEnd {
  kernel::CancelToken ended;
  std::optional<std::expected<kernel::LlmResponse, kernel::LlmError>> answer;
};

}  // namespace

// ---- store steps ----------------------------------------------------------------------------

asio::awaitable<Result<Written>> write_text(const RunInputs& in, std::uint32_t expected_rev,
                                            docv1::DocV1 body,
                                            std::vector<StoredCommitment> commitments, bool final,
                                            bool used_calendar, WritePath path) {
  auto ports = in.assist->ports();
  auto text = std::make_shared<const docv1::DocV1>(std::move(body));
  const bool replace = path == WritePath::kReplace;
  // The draft is read and the new row made on a reader first, so that the write itself only
  // checks that the row is still as read and stores it. Without it the write does it all.
  kernel::frame::ReadFn<bool> ready = [ports, draft = in.draft, expected_rev, text,
                                       replace](const store::Connection& conn) -> Result<bool> {
    ORVEL_TRY_VOID(ports->prepare_ai_text(conn, draft, expected_rev, text->content, replace));
    return true;
  };
  if (auto prepared = co_await kernel::frame::read<bool>(*in.db, std::move(ready)); !prepared) {
    log::debug(kRunLog, "ai draft: text not prepared", {{"code", code_name(prepared.error())}});
  }
  kernel::frame::WriteFn<Written> job = [ports, draft = in.draft, generation = in.generation,
                                         expected_rev, text, commitments = std::move(commitments),
                                         final, used_calendar,
                                         replace](store::WriteTx& tx) -> Result<Written> {
    ORVEL_TRY(auto current, refresh::current_generation(tx.conn(), draft));
    if (!current || *current != static_cast<std::int64_t>(generation)) return Written{};
    auto nodes = text->content;
    auto written = replace ? ports->replace_ai_text(tx, draft, expected_rev, std::move(nodes))
                           : ports->checkpoint_text(tx, draft, expected_rev, std::move(nodes));
    if (!written) {
      if (!is_conflict(written.error())) return std::unexpected(written.error());
      ORVEL_TRY_VOID(refresh::set_status(tx, draft, "superseded", std::nullopt));
      return Written{};
    }
    ORVEL_TRY_VOID(refresh::set_commitments(tx, draft, commitments));
    ORVEL_TRY_VOID(refresh::set_status(tx, draft, final ? "done" : "running", *written));
    if (final) ORVEL_TRY_VOID(refresh::clear_facts_changed(tx, draft));
    if (used_calendar) {
      ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                               "UPDATE assist_draft SET used_calendar = 1 WHERE draft_id = ?1",
                               draft.to_string()));
    }
    return Written{true, *written};
  };
  co_return co_await kernel::frame::write<Written>(*in.db, std::move(job));
}

asio::awaitable<void> mark_status(const RunInputs& in, std::string status) {
  kernel::frame::WriteFn<bool> job = [draft = in.draft, generation = in.generation,
                                      status =
                                          std::move(status)](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY(auto current, refresh::current_generation(tx.conn(), draft));
    if (!current || *current != static_cast<std::int64_t>(generation)) return false;
    // A withdrawn draft keeps saying why it was withdrawn; the job's end adds nothing.
    ORVEL_TRY(auto now, refresh::get(tx.conn(), draft));
    if (now && now->status.starts_with("withdrawn")) return false;
    ORVEL_TRY_VOID(refresh::set_status(tx, draft, status, std::nullopt));
    return true;
  };
  (void)co_await kernel::frame::write<bool>(*in.db, std::move(job));
}

asio::awaitable<void> withdraw(const RunInputs& in, std::string status) {
  auto ports = in.assist->ports();
  kernel::frame::WriteFn<bool> job = [ports, draft = in.draft, generation = in.generation,
                                      status =
                                          std::move(status)](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY(auto current, refresh::current_generation(tx.conn(), draft));
    if (!current || *current != static_cast<std::int64_t>(generation)) return false;
    ORVEL_TRY(bool withdrawn, ports->withdraw_ai_draft(tx, draft));
    if (withdrawn) ORVEL_TRY_VOID(refresh::set_status(tx, draft, status, std::nullopt));
    return withdrawn;
  };
  auto done = co_await kernel::frame::write<bool>(*in.db, std::move(job));
  if (!done) {
    log::debug(kRunLog, "ai draft: withdraw skipped", {{"code", code_name(done.error())}});
  }
}

asio::awaitable<void> set_active_job(const RunInputs& in, const kernel::JobId& job, bool set) {
  auto ports = in.assist->ports();
  kernel::frame::WriteFn<bool> step = [ports, draft = in.draft, job,
                                       set](store::WriteTx& tx) -> Result<bool> {
    if (set) {
      ORVEL_TRY_VOID(ports->set_active_job(tx, draft, job));
      return true;
    }
    ORVEL_TRY(auto st,
              sqlx::query(tx.conn(), "SELECT active_job_id FROM v_draft AS draft WHERE id = ?1",
                          draft.to_string()));
    ORVEL_TRY(bool found, sqlx::step(st));
    // A draft that is gone is a failure of the bookkeeping, noted like the set's.
    if (!found) return std::unexpected(error(ErrorCode::kNotFound, "draft not found"));
    const auto active = sqlx::opt_text(st, 0);
    // Another job may have taken the draft since: its id stays.
    if (!active || *active != job.to_string()) return false;
    ORVEL_TRY_VOID(ports->set_active_job(tx, draft, std::nullopt));
    return true;
  };
  auto done = co_await kernel::frame::write<bool>(*in.db, std::move(step));
  if (!done) {
    log::debug(kRunLog, "active job bookkeeping skipped", {{"code", code_name(done.error())}});
  }
}

// ---- the run --------------------------------------------------------------------------------

asio::awaitable<std::size_t> fetch_missing_bodies(
    const kernel::Ctx& ctx, const store::Db& db, const reply::ReplyContext& reply_ctx,
    const std::optional<std::vector<std::int64_t>>& scope) {
  const auto ids = reply::missing_bodies(reply_ctx);
  if (ids.empty()) co_return 0;
  auto ingest = ctx.get<kernel::MailIngestApi>();
  if (!ingest) co_return 0;
  using Remote = std::vector<std::pair<std::int64_t, std::string>>;
  kernel::frame::ReadFn<Remote> map =
      [list = store::id_array(ids)](const store::Connection& conn) -> Result<Remote> {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT account_id, remote_id FROM v_message\n"
                                   "                      WHERE id IN (SELECT value FROM "
                                   "json_each(?1)) AND deleted_at IS NULL ORDER BY account_id, id",
                                   list));
    Remote out;
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      out.emplace_back(st.column_int64(0), st.column_text(1));
    }
    return out;
  };
  auto remote = co_await kernel::frame::read<Remote>(db, std::move(map));
  if (!remote) co_return 0;
  auto caller = kernel::Caller::system();
  if (scope) {
    caller.accounts.emplace();
    for (const auto a : *scope) caller.accounts->push_back(kernel::AccountId(a));
  }
  std::size_t fetched = 0;
  for (std::size_t i = 0; i < remote->size();) {
    const auto account = (*remote)[i].first;
    std::vector<std::string> wanted;
    for (; i < remote->size() && (*remote)[i].first == account; ++i) {
      wanted.push_back((*remote)[i].second);
    }
    auto fetching = ingest->ensure_messages(caller, kernel::AccountId(account), std::move(wanted),
                                            kernel::provider::MessageFormat::kRaw,
                                            kernel::provider::Priority::kInteractive);
    auto items = co_await std::move(fetching);
    if (!items) {
      log::debug(kRunLog, "ai draft: bodies not fetched, previews used",
                 {{"code", code_name(items.error())}});
      continue;
    }
    for (const auto& item : *items) {
      if (std::holds_alternative<kernel::MessageId>(item)) ++fetched;
    }
  }
  co_return fetched;
}

namespace {

// What a run starts from: the reply's context read (again once missing bodies are fetched),
// the job marked running, and the owner's free and busy times when the mail asks about time.
struct Started {
  reply::ReplyContext ctx;
  bool own_text = false;  // the draft holds text of the owner's own
  std::optional<reply::FreeBusy> free_busy;
  std::int32_t offset = 0;  // the owner's offset from UTC, minutes
};

asio::awaitable<Result<Started>> start_run(const RunInputs& in) {
  Started started;
  auto& ctx = started.ctx;
  const auto draft = in.draft;
  const auto now = in.ctx.clock().now();
  const auto load =
      [draft, now, scope = in.scope](const store::Connection& conn) -> Result<reply::ReplyContext> {
    return reply::load_context(conn, draft, now, scope);
  };
  ORVEL_CO_TRY(started.ctx, co_await kernel::frame::read<reply::ReplyContext>(*in.db, load));
  if (co_await fetch_missing_bodies(in.ctx, *in.db, ctx, in.scope) > 0) {
    ORVEL_CO_TRY(ctx, co_await kernel::frame::read<reply::ReplyContext>(*in.db, load));
  }
  started.own_text = has_own_text(ctx.draft_doc);
  const bool still_missing = !reply::missing_bodies(ctx).empty();
  kernel::frame::WriteFn<bool> preview = [draft,
                                          still_missing](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(refresh::set_preview_flag(tx, draft, still_missing));
    return true;
  };
  ORVEL_CO_TRY_VOID(co_await kernel::frame::write<bool>(*in.db, std::move(preview)));

  {
    std::lock_guard lock(in.state->mutex);
    // What compose keeps below an AI write (signature, quote and its header line): shown
    // under the streamed text, never written back, or the draft would carry it twice.
    const auto& body = ctx.draft_doc.content;
    in.state->tail.content.assign(
        body.begin() + static_cast<std::ptrdiff_t>(kernel::authored_length(body)), body.end());
    in.state->sources = reply::link_sources(ctx);
    in.state->rev = ctx.draft_rev;
    in.state->status = AiJobStatus::kRunning;
  }
  send_frame(*in.state, in.frames.get(),
             DraftFrame(draft_frame::Status{AiJobStatus::kRunning, {}}));
  started.offset = owner_offset(in.ctx, now);
  if (ai_draft::asks_about_time(ctx.messages)) {
    auto [busy, fresh] = co_await availability::free_busy(
        ctx.local_busy, ctx.availability_calendars, ctx.group_busy, in.assist->hub(),
        ctx.account.id, now, free_busy_days(ctx.messages, now));
    started.free_busy = reply::FreeBusy{std::move(busy), fresh};
  }
  co_return started;
}

// The model call, run as a task of its own, and the draft checkpointed at every tick while it
// streams; gives the outcome when the run must stop before the answer is used.
asio::awaitable<Result<std::optional<RunOutcome>>> stream_with_checkpoints(
    const RunInputs& in, kernel::LlmRequest request, std::shared_ptr<CallEnd> call,
    std::uint32_t& last_rev) {
  auto executor = co_await asio::this_coro::executor;
  auto sink = std::make_shared<DraftSink>(in.state, in.frames);
  // The call is the run's: it stops with the job's token, and when the run ends before the
  // answer (a checkpoint that failed), so that nothing streams or is spent past the run.
  struct CallStop {
    kernel::CancelToken job;
    kernel::CancelToken call;
    std::shared_ptr<CallEnd> end;
    std::uint64_t link = 0;
    ~CallStop() {
      job.forget(link);
      if (!end->ended.cancelled()) call.cancel();
    }
  };
  CallStop stop{in.token, kernel::CancelToken(), call};
  stop.link = in.token.on_cancel([token = stop.call] { token.cancel(); });
  asio::co_spawn(
      executor,
      [llm = in.assist->llm(), request = std::move(request), sink, token = stop.call,
       call]() mutable -> asio::awaitable<void> {
        call->answer = co_await llm->run(std::move(request), sink, token);
      },
      [call](const std::exception_ptr& thrown) {
        if (thrown && !call->answer) call->answer = std::unexpected(kernel::LlmError::cancelled());
        call->ended.cancel();
      });

  std::size_t checkpointed = 0;
  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now() + kCheckpointEvery;
  for (;;) {
    timer.expires_at(next_tick);
    using namespace asio::experimental::awaitable_operators;
    auto woke =
        co_await kernel::on_strand(call->ended.wait() || timer.async_wait(asio::use_awaitable));
    if (call->ended.cancelled()) break;
    (void)woke;
    next_tick += kCheckpointEvery;
    std::optional<Result<std::pair<docv1::DocV1, Commitments>>> partial;
    std::size_t length = 0;
    {
      std::lock_guard lock(in.state->mutex);
      length = in.state->marker.text().size();
      if (!in.replace_text && in.frames && length != checkpointed) {
        partial = partial_doc(*in.state, in.generation);
        // The call streams on in a task of its own, but nothing it sends reaches the draft
        // or the front end until this write has ended: writes and deltas never interleave.
        if (*partial) sink->hold();
      }
    }
    if (!partial) continue;
    checkpointed = length;
    if (!*partial) co_return std::unexpected(partial->error());
    auto& [doc, commitments] = **partial;
    Result<Written> wrote;
    {
      // Whether written, refused or failed, what came meanwhile is fed before the run goes
      // on, so the end of the run sees every piece.
      const ReleaseAtEnd release{sink.get()};
      wrote = co_await write_text(in, last_rev, std::move(doc), std::move(commitments.records),
                                  false, false, WritePath::kCheckpoint);
    }
    if (!wrote) co_return std::unexpected(wrote.error());
    const auto& written = *wrote;
    if (!written.written) {
      // The owner edited the draft, or a newer run owns it: stop the model and leave.
      in.token.cancel();
      co_return std::optional<RunOutcome>(RunOutcome{last_rev, true});
    }
    last_rev = written.rev;
    std::lock_guard lock(in.state->mutex);
    in.state->rev = written.rev;
  }

  co_return std::nullopt;
}

// A run whose model call gave no answer: withdrawn when nothing of the owner's is lost.
asio::awaitable<Result<RunOutcome>> end_without_answer(const RunInputs& in,
                                                       const kernel::LlmError& failure,
                                                       bool own_text) {
  if (std::holds_alternative<kernel::LlmError::Cancelled>(failure.value) || in.token.cancelled()) {
    bool blank = false;
    {
      std::lock_guard lock(in.state->mutex);
      blank = base::trim_unicode_space(in.state->marker.text()).empty();
    }
    if (!own_text && blank) co_await withdraw(in, "withdrawn:cancelled");
    co_return std::unexpected(run_cancelled());
  }
  co_await mark_status(in, "failed");
  if (!own_text) co_await withdraw(in, "withdrawn:failed");
  co_return std::unexpected(kernel::to_api_error(failure));
}

// An answer that is no usable reply: the owner's own text put back as it was before the
// checkpoints, else the draft marked done or withdrawn.
asio::awaitable<Result<RunOutcome>> end_without_reply(const RunInputs& in, const Started& started,
                                                      std::uint32_t last_rev,
                                                      const std::string& reason) {
  const auto& ctx = started.ctx;
  const auto draft = in.draft;
  log::debug(kRunLog, "ai draft: no usable reply", {{"code", reason}});
  if (started.own_text && last_rev != ctx.draft_rev) {
    kernel::frame::ReadFn<std::vector<StoredCommitment>> stored =
        [draft](const store::Connection& conn) { return refresh::stored_commitments(conn, draft); };
    ORVEL_CO_TRY(auto kept_commitments, co_await kernel::frame::read<std::vector<StoredCommitment>>(
                                            *in.db, std::move(stored)));
    // Only the owner's own head goes back: the rest of the body never left it.
    const auto& body = ctx.draft_doc.content;
    docv1::DocV1 head;
    head.content.assign(body.begin(),
                        body.begin() + static_cast<std::ptrdiff_t>(kernel::authored_length(body)));
    ORVEL_CO_TRY_VOID(co_await write_text(in, last_rev, std::move(head),
                                          std::move(kept_commitments), true, false,
                                          WritePath::kCheckpoint));
  } else if (started.own_text) {
    co_await mark_status(in, "done");
  } else {
    co_await withdraw(in, "withdrawn");
  }
  co_return std::unexpected(
      error(ErrorCode::kLlmInvalidOutput, "no usable reply (" + reason + ")"));
}

// The answer filtered, tidied and judged, and written as the draft's text above its tail.
asio::awaitable<Result<RunOutcome>> finish_reply(const RunInputs& in, const Started& started,
                                                 const kernel::LlmResponse& answer,
                                                 std::uint32_t last_rev) {
  const auto& ctx = started.ctx;
  std::string text;
  std::vector<MarkedSpan> spans;
  std::optional<std::string> no_reply;
  {
    std::lock_guard lock(in.state->mutex);
    auto& marker = in.state->marker;
    // An answer served whole never reached the sink: it goes through the filter once.
    if (marker.text().empty() && marker.spans().empty() && !marker.no_reply() && answer.text) {
      marker.push(*answer.text);
    }
    marker.finish();
    text = marker.text();
    spans = marker.spans();
    no_reply = marker.no_reply();
  }
  auto [tidied, kept] = ai_draft::tidy_reply(text, spans, ctx);
  if (auto reason = ai_draft::judge_reply(tidied, no_reply, std::nullopt, ctx)) {
    co_return co_await end_without_reply(in, started, last_rev, *reason);
  }

  ORVEL_CO_TRY(auto commitments, commitment_spans(in.draft, in.generation, tidied, kept));
  std::string sources;
  {
    std::lock_guard lock(in.state->mutex);
    sources = in.state->sources;
  }
  docv1::DocV1 doc;
  doc.content = markdown::markdown_with_decisions(tidied, commitments.ranges, sources);
  ORVEL_CO_TRY(auto written,
               co_await write_text(in, last_rev, std::move(doc), std::move(commitments.records),
                                   true, started.free_busy.has_value(),
                                   in.replace_text ? WritePath::kReplace : WritePath::kCheckpoint));
  if (!written.written) co_return RunOutcome{last_rev, true};
  std::lock_guard lock(in.state->mutex);
  in.state->rev = written.rev;
  in.state->status = AiJobStatus::kDone;
  co_return RunOutcome{written.rev, false};
}

}  // namespace

asio::awaitable<Result<RunOutcome>> generate(RunInputs in) {
  if (!in.assist->llm()) co_return std::unexpected(kernel::Ctx::not_wired());
  ORVEL_CO_TRY(auto started, co_await start_run(in));
  auto request = reply::build_request(started.ctx, started.free_busy, started.offset);
  // A background refresh runs inside its job; a run the owner started runs outside any.
  request.job = kernel::jobs::current_job(in.ctx);
  auto call = std::make_shared<CallEnd>();
  std::uint32_t last_rev = started.ctx.draft_rev;
  ORVEL_CO_TRY(auto stopped,
               co_await stream_with_checkpoints(in, std::move(request), call, last_rev));
  if (stopped) co_return *stopped;
  const auto& answer = *call->answer;
  if (!answer) co_return co_await end_without_answer(in, answer.error(), started.own_text);
  co_return co_await finish_reply(in, started, *answer, last_rev);
}

// ---- the job --------------------------------------------------------------------------------

namespace {

// The body of one job: active job recorded, the run, its end as the last frame and result.
asio::awaitable<kernel::OpResult> job_body(RunInputs in, kernel::JobId job,
                                           kernel::CancelToken started) {
  co_await set_active_job(in, job, true);
  started.cancel();
  auto outcome = co_await generate(in);
  auto& state = *in.state;
  kernel::OpResult result;
  if (outcome) {
    AiJobResult end{job, in.draft, AiJobStatus::kDone, outcome->rev};
    if (outcome->edited) {
      {
        std::lock_guard lock(state.mutex);
        state.status = AiJobStatus::kCancelled;
      }
      end.status = AiJobStatus::kCancelled;
      send_frame(state, in.frames.get(),
                 DraftFrame(draft_frame::Status{AiJobStatus::kCancelled, "ai.draft.userEdited"}));
    } else {
      send_frame(state, in.frames.get(), DraftFrame(draft_frame::Done{in.draft, outcome->rev}));
    }
    auto value = contract::to_value(end);
    result = value ? kernel::OpResult(std::move(*value))
                   : std::unexpected(error(ErrorCode::kInternal, "output encoding failed"));
  } else {
    const bool cancelled = outcome.error().code == ErrorCode::kCancelled;
    {
      std::lock_guard lock(state.mutex);
      state.status = cancelled ? AiJobStatus::kCancelled : AiJobStatus::kFailed;
    }
    if (cancelled) co_await mark_status(in, "cancelled");
    send_frame(state, in.frames.get(), DraftFrame(draft_frame::Failed{outcome.error()}));
    result = std::unexpected(outcome.error());
  }
  co_await set_active_job(in, job, false);
  co_return result;
}

// The kernel's task of the job. Cancelling the job interrupts what this task awaits, so the
// body runs as a task of its own and this one only waits for it: the body still records its
// end and sends its last frame after a cancel.
asio::awaitable<kernel::OpResult> drive_job(RunInputs in, kernel::JobId job,
                                            kernel::CancelToken started) {
  auto executor = co_await asio::this_coro::executor;
  auto finished = kernel::CancelToken();
  auto out = std::make_shared<std::optional<kernel::OpResult>>();
  asio::co_spawn(executor, job_body(std::move(in), job, started),
                 [finished, out, started](const std::exception_ptr& thrown, kernel::OpResult r) {
                   *out = thrown ? kernel::OpResult(std::unexpected(
                                       error(ErrorCode::kInternal, "stream handler failed")))
                                 : std::move(r);
                   started.cancel();
                   finished.cancel();
                 });
  while (!finished.cancelled()) {
    co_await finished.wait();
    if (!finished.cancelled()) co_await asio::this_coro::reset_cancellation_state();
  }
  co_return std::move(**out);
}

}  // namespace

Result<std::pair<kernel::JobId, kernel::CancelToken>> spawn_job(
    const kernel::Ctx& ctx, const std::shared_ptr<Assist>& assist, const kernel::Caller& caller,
    std::int64_t account, const contract::ids::DraftId& draft, std::uint64_t generation,
    bool replace_text) {
  auto streams = ctx.get<kernel::StreamJobs>();
  auto db = ctx.get<store::Db>();
  if (!streams || !assist || !db) return std::unexpected(kernel::Ctx::not_wired());
  auto job = streams->make_job(caller, "ai.job.attach", nullptr);
  auto state = std::make_shared<JobState>(account, draft, job->token());
  RunInputs in{
      ctx,          assist,
      db.get(),     state,
      job->token(), draft,
      generation,   std::make_shared<FrameEmitter>(kernel::FrameSender(std::weak_ptr(job))),
      replace_text, context::account_limit(caller)};
  kernel::CancelToken started;
  const auto id = job->id();
  // The table holds the state before the task can run, so an attach never misses it.
  assist->jobs().insert(id, state);
  streams->spawn(job, drive_job(std::move(in), id, started));
  return std::pair{id, started};
}

namespace {

struct Checked {
  std::int64_t account = 0;
};

Result<Checked> start_check(const store::Connection& conn, const kernel::Caller& caller,
                            const AiDraftStartInput& input) {
  const auto thread = input.thread_id.value();
  ORVEL_TRY(auto account_id, context::thread_account(conn, thread));
  if (!kernel::frame::may_touch(caller, kernel::AccountId(account_id))) {
    return std::unexpected(error(ErrorCode::kNotFound, "thread not found"));
  }
  if (input.message_id) {
    ORVEL_TRY(auto count, sqlx::one_int(conn,
                                        "SELECT COUNT(*) FROM v_message WHERE id = ?1 AND "
                                        "conversation_id = ?2",
                                        input.message_id->value(), thread));
    if (count.value_or(0) == 0)
      return std::unexpected(error(ErrorCode::kNotFound, "message not found"));
  }
  ORVEL_TRY(auto account, context::account(conn, account_id));
  ORVEL_TRY_VOID(reply::ensure_draftable_strict(conn, account, thread));
  const auto read = store::ai_gate::reader(conn, account_id);
  if (!contract::ai_features::enabled(contract::ai_features::AiFeature::kReplyOnDemand, read)) {
    return std::unexpected(
        error(ErrorCode::kPermissionDenied, contract::ai_features::off_in_settings()));
  }
  return Checked{account_id};
}

}  // namespace

asio::awaitable<Result<AiJobStarted>> start(kernel::frame::Call<Assist> call,
                                            AiDraftStartInput input) {
  auto db = call.ctx.get<store::Db>();
  if (!db) co_return std::unexpected(kernel::Ctx::not_wired());
  kernel::frame::ReadFn<Checked> check = [caller = call.caller,
                                          input](const store::Connection& conn) {
    return start_check(conn, caller, input);
  };
  ORVEL_CO_TRY(auto checked, co_await kernel::frame::read<Checked>(*db, std::move(check)));
  std::optional<std::string> instruction;
  if (input.instruction) instruction = context::clip(*input.instruction, reply::kInstructionChars);
  auto ports = call.service->ports();
  kernel::frame::WriteFn<contract::ids::DraftId> create =
      [ports, account = checked.account, thread = input.thread_id.value(),
       message = input.message_id,
       instruction](store::WriteTx& tx) -> Result<contract::ids::DraftId> {
    std::optional<std::int64_t> reply_to;
    if (message) reply_to = message->value();
    ORVEL_TRY(auto draft, ports->create_ai_draft(
                              tx, kernel::NewAiDraft{account, thread, reply_to, instruction}));
    ORVEL_TRY_VOID(refresh::insert(tx, draft, account, thread, reply_to, instruction));
    return draft;
  };
  ORVEL_CO_TRY(auto draft,
               co_await kernel::frame::write<contract::ids::DraftId>(*db, std::move(create)));
  ORVEL_CO_TRY(auto spawned,
               spawn_job(call.ctx, call.service, call.caller, checked.account, draft, 1, false));
  co_await spawned.second.wait();
  co_return AiJobStarted{spawned.first, draft};
}

}  // namespace orvel::assist::ai_draft
