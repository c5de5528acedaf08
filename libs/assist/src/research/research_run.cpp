// One research run: the gate, the proposal and its approval request, the wait for the owner's
// decision (woken by the decision handler, checked every 5 seconds), the search bound to the
// consumed approval, and the note. Every stage ends in one write, so a later run resumes.
#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/frames.h"
#include "orvel/assist/proof.h"
#include "orvel/assist/research.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/operation.h"
#include "orvel/kernel/approval.h"
#include "orvel/kernel/errors.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::research {
namespace {

namespace rf = research_frame;
using contract::ai_features::AiFeature;

constexpr std::string_view kResearchLog = "orvel_assist::research";

// What a run needs from the database before it starts. A Gate is handed back only when the checks
// in gate() have passed, so holding one means the caller may run research on this thread.
struct Gate {
  context::Account account;
  // Messages flagged as excluded are left out here, so the propose and synthesise requests never
  // receive them.
  std::vector<context::ThreadMessage> kept;
  // Set when the thread already has an unfinished note; go() then resumes that note instead of
  // proposing a new one.
  std::optional<NoteRow> open;
};

// The checks run from the cheapest scope to the narrowest: caller's accounts, account switch, the
// "ai.enabled" setting, participants, then the research feature. The first one that fails decides
// the error, and the thread's messages are loaded only after they have all passed.
Result<Gate> gate(const store::Connection& conn, const kernel::Caller& caller,
                  std::int64_t thread) {
  ORVEL_TRY(auto account_id, context::thread_account(conn, thread));
  // A caller with an account list gets "not found" for a thread outside it, not a permission
  // error. A caller without a list skips this test.
  if (caller.accounts && std::find(caller.accounts->begin(), caller.accounts->end(),
                                   kernel::AccountId(account_id)) == caller.accounts->end()) {
    return std::unexpected(error(ErrorCode::kNotFound, "thread not found"));
  }
  Gate out;
  ORVEL_TRY(out.account, context::account(conn, account_id));
  const auto denied = [](std::string text) {
    return error(ErrorCode::kPermissionDenied, std::move(text));
  };
  if (!out.account.ai_enabled)
    return std::unexpected(denied(contract::ai_features::account_ai_off()));
  const auto master = store::ai_gate::effective(conn, "ai.enabled", account_id);
  // Only a boolean false stops the run here. A value of another type falls through to the checks
  // below.
  if (master.is_boolean() && !master.get<bool>()) {
    return std::unexpected(denied(contract::ai_features::account_ai_off()));
  }
  ORVEL_TRY(bool barred, context::never_ai_participant(conn, thread));
  // One barred participant refuses the whole thread, whereas an excluded message is merely dropped
  // from the list further down.
  if (barred) return std::unexpected(denied("a participant is excluded from AI"));
  if (!contract::ai_features::enabled(AiFeature::kResearch,
                                      store::ai_gate::reader(conn, account_id))) {
    return std::unexpected(denied(contract::ai_features::off_in_settings()));
  }
  ORVEL_TRY(auto messages, context::thread_messages(conn, thread));
  for (auto& m : messages) {
    if (!m.excluded) out.kept.push_back(std::move(m));
  }
  ORVEL_TRY(out.open, latest_open(conn, thread));
  return out;
}

// Encodes the text as a JSON string, quotes included: an empty string is stored as the two
// characters "" and not as an empty column.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

// The state the waiting check reports.
struct Checked {
  std::string status;
  // Decoded from the stored row, not copied from the run, so the hash is computed over what is
  // really stored.
  std::vector<std::string> queries;
};

// Wakes at the first of: the signal fires, the call is cancelled, `ms` pass.
asio::awaitable<void> wait_any(const kernel::CancelToken& signal, const kernel::CancelToken& cancel,
                               std::chrono::milliseconds ms) {
  if (signal.cancelled() || cancel.cancelled()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, ms);
  // The callback holds a weak pointer, so a late signal finds no timer and does nothing. The
  // cancel is posted to the executor because a steady_timer must not be touched from several
  // threads at once, and the signal may fire on another one.
  const auto stop = [executor, weak = std::weak_ptr(timer)] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  const auto a = signal.on_cancel(stop);
  const auto b = cancel.on_cancel(stop);
  // Cancelling the timer completes the wait with an error code. Taking it here keeps an early wake
  // from being thrown as an exception.
  asio::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The cancel token outlives this wait, so without these calls each round of the waiting loop
  // would leave another callback registered on it.
  signal.forget(a);
  cancel.forget(b);
}

// Carries one run through its stages. go() loads the gate and either resumes or proposes; wait()
// then picks the next stage from the stored status; search() fills the answer and citations that
// synthesise() turns into the note. The coroutines use this object's members across suspensions,
// so it must outlive go().
class Run {
 public:
  // db_ is bound to *held_, which works because members are initialised in declaration order and
  // held_ is declared first. Keep that order.
  Run(kernel::frame::Call<Assist> call, std::shared_ptr<store::Db> db, kernel::FrameSender frames,
      kernel::CancelToken cancel)
      : call_(std::move(call)),
        held_(std::move(db)),
        db_(*held_),
        frames_(std::move(frames)),
        cancel_(std::move(cancel)) {}

  asio::awaitable<Result<ResearchNote>> go(std::int64_t thread) {
    kernel::frame::ReadFn<Gate> read = [caller = call_.caller, thread](const store::Connection& c) {
      return gate(c, caller, thread);
    };
    ORVEL_CO_TRY(gate_, co_await kernel::frame::read<Gate>(db_, std::move(read)));
    thread_ = thread;
    // A resumed note goes to wait() whatever stage it had reached, since the check there reads the
    // stored status and jumps to the matching stage. The proposal frame is sent again so that the
    // new stream also learns the queries and the approval id.
    if (gate_.open) {
      const auto& open = gate_.open->note;
      id_ = open.research_id.value();
      queries_ = open.queries;
      approval_ = open.approval_id;
      if (approval_) emit(rf::QueriesProposed{open.research_id, queries_, *approval_});
      co_return co_await wait();
    }
    co_return co_await propose();
  }

 private:
  template <class F>
  void emit(F frame) {
    frames_.emit(ResearchFrame(std::move(frame)));
  }

  // The one path to the language model, used for proposing, searching and synthesising. It passes
  // on the run's cancel token and converts a model error to an ApiError, leaving it to the caller
  // whether the note is marked failed.
  asio::awaitable<Result<kernel::LlmResponse>> model(kernel::LlmRequest request) {
    auto llm = call_.service->llm();
    if (!llm) co_return std::unexpected(kernel::Ctx::not_wired());
    auto calling = llm->run(std::move(request), nullptr, cancel_);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(kernel::to_api_error(answer.error()));
    co_return std::move(*answer);
  }

  // Reads the row again after the last write, so the returned note and the Done frame show what
  // was stored and not what the run holds in memory.
  asio::awaitable<Result<ResearchNote>> read_back() {
    kernel::frame::ReadFn<std::optional<NoteRow>> read = [id = id_](const store::Connection& c) {
      return note(c, id);
    };
    ORVEL_CO_TRY(auto row,
                 co_await kernel::frame::read<std::optional<NoteRow>>(db_, std::move(read)));
    if (!row) co_return std::unexpected(error(ErrorCode::kInternal, "note missing"));
    co_return std::move(row->note);
  }

  // Marks the note failed, tells the stream and ends with the same error.
  asio::awaitable<Result<ResearchNote>> fail(ApiError e) {
    kernel::frame::WriteFn<bool> write = [id = id_](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(set_status(tx, id, "failed"));
      return true;
    };
    (void)co_await kernel::frame::write<bool>(db_, std::move(write));
    emit(rf::Failed{e});
    co_return std::unexpected(std::move(e));
  }

  asio::awaitable<Result<ResearchNote>> propose() {
    // The model is asked before any row is written, so a failed or unreadable answer leaves no
    // note behind to resume.
    ORVEL_CO_TRY(auto answer, co_await model(propose_request(gate_.account, gate_.kept)));
    auto proposed = parse_proposed(answer.tool.get());
    if (!proposed) {
      log::warn(kResearchLog, "research: the propose answer could not be read", {});
      auto e = error(ErrorCode::kLlmInvalidOutput, "the AI answer could not be read");
      emit(rf::Failed{e});
      co_return std::unexpected(std::move(e));
    }
    queries_ = clean_queries(proposed->queries);
    const auto now = call_.now;
    // Inserts the note, requests the approval and links the two in one write transaction, so a
    // waiting note is not stored on its own, without the approval it waits for.
    kernel::frame::WriteFn<std::pair<std::int64_t, std::optional<kernel::ApprovalId>>> create =
        [this, now, reason = proposed->reason.value_or("")](store::WriteTx& tx)
        -> Result<std::pair<std::int64_t, std::optional<kernel::ApprovalId>>> {
      auto encoded = contract::to_text(queries_);
      if (!encoded) return std::unexpected(error(ErrorCode::kInternal, "encoding failed"));
      // With no queries left after cleaning there is nothing to approve: the note is stored as
      // "done" at once, with the model's reason as its content. Otherwise it starts as
      // "awaiting_approval" with an empty content string.
      const bool asks = !queries_.empty();
      ORVEL_TRY_VOID(sqlx::run(tx.conn(), R"(
INSERT INTO research_note(conversation_id, account_id, context_group_id, status, queries_json,
                          content_json, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7))",
                               thread_, gate_.account.id, gate_.account.context_group_id,
                               std::string(asks ? "awaiting_approval" : "done"), *encoded,
                               json_text(asks ? std::string() : reason), now));
      // Must be read before the approval request, because a further insert on this connection
      // would change the value.
      const std::int64_t id = tx.conn().last_insert_rowid();
      tx.changed_id(contract::enums::Topic::kThread, std::to_string(thread_));
      if (!asks) return std::pair{id, std::optional<kernel::ApprovalId>{}};
      const auto& ports = call_.service->ports();
      if (!ports) return std::unexpected(kernel::Ctx::not_wired());
      kernel::ApprovalRequest ask;
      ask.caller = call_.caller;
      ask.kind = kernel::ApprovalKind::kResearchQueries;
      ask.account_id = kernel::AccountId(gate_.account.id);
      ask.summary = kernel::ResearchQueriesSummary{contract::ids::ResearchId(id),
                                                   kernel::ThreadId(thread_), queries_};
      // Ties the approval to this exact list of queries. check() and search() compute the hash
      // with the same function, so a changed list gives a different digest.
      ask.payload_hash = kernel::approval::research_queries_hash(queries_);
      // A saturating add: a sum too large for the type stops at its limit and does not wrap round
      // to a time in the past.
      ask.expires_at = base::sat_add(now, kApprovalLifeMs);
      ORVEL_TRY(auto approval, ports->approval_request(tx, ask));
      // The link needs a second statement because each side needs the other's id: the approval
      // summary carries the note id, and the approval id exists only once the request has been
      // made.
      ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE research_note SET approval_id = ?2 WHERE id = ?1",
                               id, approval.to_string()));
      return std::pair{id, std::optional<kernel::ApprovalId>(approval)};
    };
    ORVEL_CO_TRY(
        auto made,
        co_await kernel::frame::write<std::pair<std::int64_t, std::optional<kernel::ApprovalId>>>(
            db_, std::move(create)));
    id_ = made.first;
    approval_ = made.second;
    // No approval means the no-queries case, where the note is already finished and there is
    // nothing to wait for.
    if (!approval_) {
      ORVEL_CO_TRY(auto done, co_await read_back());
      emit(rf::Done{done});
      co_return done;
    }
    emit(rf::QueriesProposed{contract::ids::ResearchId(id_), queries_, *approval_});
    co_return co_await wait();
  }

  // Runs as a write although it mostly reads, because a rejected or expired approval is recorded
  // on the note in the same transaction that found it.
  asio::awaitable<Result<Checked>> check() {
    kernel::frame::WriteFn<Checked> job =
        [id = id_, approval = approval_,
         ports = call_.service->ports()](store::WriteTx& tx) -> Result<Checked> {
      ORVEL_TRY(auto st,
                sqlx::query(tx.conn(),
                            "SELECT status, queries_json FROM research_note WHERE id = ?1", id));
      ORVEL_TRY(bool row, sqlx::step(st));
      // The account was erased while the run waited.
      if (!row) return std::unexpected(error(ErrorCode::kNotFound, "thread not found"));
      Checked out{st.column_text(0), {}};
      auto queries = contract::from_text<std::vector<std::string>>(st.column_text(1));
      if (!queries) return std::unexpected(error(ErrorCode::kInternal, "stored json is invalid"));
      out.queries = std::move(*queries);
      // Without an approval to ask about, the stored status is reported unchanged.
      if (!approval || !ports) return out;
      ORVEL_TRY(auto state,
                ports->approval_check(tx, *approval,
                                      kernel::approval::research_queries_hash(out.queries)));
      // A 'proposed' note waits like an awaiting one, so it ends the same way: left waiting, a
      // rejected or expired approval would hold it (and every later run of the thread) for good.
      const bool open = out.status == "awaiting_approval" || out.status == "proposed";
      // Only a note still waiting is closed here. For example, "awaiting_approval" with an expired
      // approval becomes "rejected", while "searching" with an expired approval stays "searching".
      // An approved state changes nothing in this function.
      if (open &&
          (state == kernel::ApprovalCheck::kRejected || state == kernel::ApprovalCheck::kExpired)) {
        ORVEL_TRY_VOID(set_status(tx, id, "rejected"));
        out.status = "rejected";
      }
      return out;
    };
    co_return co_await kernel::frame::write<Checked>(db_, std::move(job));
  }

  // Loops until the stored status leaves the waiting states. The wake signal only shortens the
  // pause; the decision itself is always taken from the row that check() returns.
  asio::awaitable<Result<ResearchNote>> wait() {
    auto& waiters = call_.service->waiters();
    for (;;) {
      // Registered before the check, so that a decision between the two still wakes us.
      auto signal = waiters.get(id_, gate_.account.id);
      ORVEL_CO_TRY(auto checked, co_await check());
      if (checked.status == "awaiting_approval" || checked.status == "proposed") {
        co_await wait_any(signal->fired, cancel_, std::chrono::milliseconds(kCheckEveryMs));
        // Tested before cancellation, so a run that is both gone and cancelled reports "not
        // found".
        if (signal->how() == Waiters::Wake::kGone) {
          co_return std::unexpected(error(ErrorCode::kNotFound, "thread not found"));
        }
        if (cancel_.cancelled()) {
          co_return std::unexpected(error(ErrorCode::kCancelled, "cancelled"));
        }
        // Reached on a timeout as well as on a decision; both simply lead to a fresh signal and
        // another check.
        continue;
      }
      waiters.done(id_);  // nobody waits any more
      if (checked.status == "rejected") {
        emit(rf::Rejected{});
        // A rejection is a normal end: the caller receives the rejected note, not an error.
        co_return co_await read_back();
      }
      if (checked.status == "searching" || checked.status == "synthesising") {
        // From here on the run uses the stored queries, so search() hashes and sends the list that
        // check() has just read.
        queries_ = std::move(checked.queries);
        emit(rf::Approved{queries_});
        if (checked.status == "searching") co_return co_await search();
        // The flag is true because this run did not do the search itself: the answer and citations
        // have to come from the row.
        co_return co_await synthesise(true);
      }
      // Covers the remaining statuses, such as a note that ended as "done" or "failed" before this
      // check.
      co_return std::unexpected(error(ErrorCode::kConflict, "research is not running"));
    }
  }

  // Consumes the approval in a write of its own before the model is called, so no query is
  // searched unless the approval was accepted for this digest.
  asio::awaitable<Result<ResearchNote>> search() {
    const auto digest = kernel::approval::research_queries_hash(queries_);
    kernel::frame::WriteFn<bool> consume = [this, digest](store::WriteTx& tx) -> Result<bool> {
      const auto& ports = call_.service->ports();
      if (!ports || !approval_) {
        return std::unexpected(error(ErrorCode::kApprovalRequired, "user approval required"));
      }
      ORVEL_TRY_VOID(ports->approval_consume(tx, call_.caller, *approval_, digest));
      return true;
    };
    if (auto consumed = co_await kernel::frame::write<bool>(db_, std::move(consume)); !consumed) {
      co_return co_await fail(std::move(consumed.error()));
    }
    const auto total = static_cast<std::uint32_t>(queries_.size());
    // One model call runs the whole list, so progress has two steps and nothing between: with 3
    // queries the stream gets 0 of 3, then 3 of 3.
    emit(rf::Searching{0, total});
    auto answer = co_await model(search_request(gate_.account, queries_));
    if (!answer) co_return co_await fail(std::move(answer.error()));
    std::vector<std::string> reformulated;
    for (const auto& ran : answer->searches) {
      // Exact comparison on the raw text. If "tax rules" was approved and the model ran "tax
      // rules" and "tax rules 2024", only the second is reported as reformulated; a difference in
      // letter case alone counts too.
      if (std::find(queries_.begin(), queries_.end(), ran) != queries_.end()) continue;
      reformulated.push_back(proof::sanitize_note(ran, 200));
      emit(rf::Reformulated{reformulated.back()});
    }
    emit(rf::Searching{total, total});
    citations_.clear();
    for (const auto& found : answer->citations) {
      // Citations are kept in the order the model gave them, and those past the limit are dropped.
      if (citations_.size() == kMaxCitations) break;
      citations_.push_back(
          {proof::sanitize_note(found.title, 200), proof::sanitize_note(found.url, 2'000), {}});
    }
    // A missing answer text becomes an empty string and the run goes on to the synthesis.
    answer_text_ = context::clip(answer->text.value_or(""), 24'000);
    // The status moves to "synthesising" in the same write that stores the answer and citations,
    // so a later run that finds this status also finds the material it needs and does not search
    // again.
    kernel::frame::WriteFn<bool> store = [id = id_, reformulated, citations = citations_,
                                          text = answer_text_](store::WriteTx& tx) -> Result<bool> {
      auto r = contract::to_text(reformulated);
      auto c = contract::to_text(citations);
      if (!r || !c) return std::unexpected(error(ErrorCode::kInternal, "encoding failed"));
      ORVEL_TRY_VOID(set_status(tx, id, "synthesising"));
      ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                               "UPDATE research_note SET reformulated_json = ?2, citations_json = "
                               "?3, results_json = ?4 WHERE id = ?1",
                               id, *r, *c, json_text(text)));
      return true;
    };
    ORVEL_CO_TRY_VOID(co_await kernel::frame::write<bool>(db_, std::move(store)));
    co_return co_await synthesise(false);
  }

  // Writes the final note from the thread and the search answer. After search() both inputs are
  // already in memory; a resumed run loads them from the row first.
  asio::awaitable<Result<ResearchNote>> synthesise(bool resumed) {
    if (resumed) {
      using Stored = std::pair<std::string, std::vector<Citation>>;
      kernel::frame::ReadFn<Stored> read = [id =
                                                id_](const store::Connection& c) -> Result<Stored> {
        ORVEL_TRY(auto st, sqlx::query(c,
                                       "SELECT results_json, citations_json FROM research_note "
                                       "WHERE id = ?1",
                                       id));
        ORVEL_TRY(bool row, sqlx::step(st));
        if (!row) return std::unexpected(error(ErrorCode::kInternal, "note missing"));
        Stored out;
        // A null or unreadable answer is treated as empty and the synthesis continues, while
        // unreadable citations end the run with an error.
        if (!st.is_null(0)) {
          out.first = contract::from_text<std::string>(st.column_text(0)).value_or("");
        }
        auto citations = stored::citations(st.column_text(1));
        if (!citations)
          return std::unexpected(error(ErrorCode::kInternal, "stored json is invalid"));
        out.second = std::move(*citations);
        return out;
      };
      ORVEL_CO_TRY(auto stored, co_await kernel::frame::read<Stored>(db_, std::move(read)));
      answer_text_ = std::move(stored.first);
      citations_ = std::move(stored.second);
    }
    emit(rf::Synthesising{});
    auto answer =
        co_await model(synth_request(gate_.account, gate_.kept, answer_text_, citations_));
    if (!answer) co_return co_await fail(std::move(answer.error()));
    const auto text = proof::sanitize_note(answer->text.value_or(""), 4'000);
    // Stores the content, clears the raw search answer and sets "done" in one write. The raw
    // answer is needed only for resuming, and a finished note is not resumed.
    kernel::frame::WriteFn<bool> write = [id = id_, text](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                               "UPDATE research_note SET content_json = ?2, results_json = NULL "
                               "WHERE id = ?1",
                               id, json_text(text)));
      ORVEL_TRY_VOID(set_status(tx, id, "done"));
      return true;
    };
    ORVEL_CO_TRY_VOID(co_await kernel::frame::write<bool>(db_, std::move(write)));
    ORVEL_CO_TRY(auto done, co_await read_back());
    emit(rf::Done{done});
    co_return done;
  }

  kernel::frame::Call<Assist> call_;
  // Keeps the database alive for as long as the run may be suspended; db_ is only a reference into
  // it.
  std::shared_ptr<store::Db> held_;
  const store::Db& db_;
  FrameEmitter frames_;
  kernel::CancelToken cancel_;
  // Filled once by go(); the later stages build their model requests from it.
  Gate gate_;
  std::int64_t thread_ = 0;
  std::int64_t id_ = 0;
  std::vector<std::string> queries_;
  // Empty when the note has no approval, as with a proposal that had no queries. search() refuses
  // to run without it.
  std::optional<kernel::ApprovalId> approval_;
  // This and citations_ pass the search result to synthesise(), set either by search() or from the
  // stored row.
  std::string answer_text_;
  std::vector<Citation> citations_;
};

asio::awaitable<Result<ResearchListOutput>> get_body(kernel::frame::Call<Assist> call,
                                                     ResearchGetInput input) {
  // Research and thread ids are never negative; the shared id reader takes any signed value,
  // so such an input is refused here as one that does not fit the record.
  if ((input.research_id && *input.research_id < 0) ||
      (input.thread_id && input.thread_id->value() < 0)) {
    co_return std::unexpected(contract::input_mismatch());
  }
  auto db = call.ctx.get<store::Db>();
  if (!db || !call.service) co_return std::unexpected(kernel::Ctx::not_wired());
  kernel::frame::ReadFn<ResearchListOutput> read =
      [caller = call.caller, input](const store::Connection& c) { return get(c, caller, input); };
  co_return co_await kernel::frame::read<ResearchListOutput>(*db, std::move(read));
}

}  // namespace

asio::awaitable<Result<ResearchNote>> run(kernel::frame::Call<Assist> call, ResearchRunInput input,
                                          kernel::FrameSender frames, kernel::CancelToken cancel) {
  // As in research.get: a thread id is never negative, so such an input does not fit.
  if (input.thread_id.value() < 0) co_return std::unexpected(contract::input_mismatch());
  // Taken before call is moved into the Run below; afterwards call.ctx must not be used.
  auto db = call.ctx.get<store::Db>();
  if (!db || !call.service) co_return std::unexpected(kernel::Ctx::not_wired());
  // This coroutine's frame owns the Run until go() finishes, which keeps the members valid through
  // the waits and model calls.
  auto running = std::make_shared<Run>(std::move(call), db, std::move(frames), std::move(cancel));
  co_return co_await running->go(input.thread_id.value());
}

// The handler here also takes a frame sender and a cancel token, because a run streams its
// progress; the get operation below answers once and needs neither.
void add_run_op(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &run);
}

void add_get_op(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &get_body);
}

}  // namespace orvel::assist::research
