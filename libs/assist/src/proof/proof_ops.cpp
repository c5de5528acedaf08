// The proof operations. "proof.run" streams each finding as soon as its check has it, a
// "checkDone" frame per check and a "done" frame at the end; the model passes run side by
// side after the deterministic checks, and a model failure is a finding, never an error of
// the run. The grammar fixes shown are kept for language advice, and a full run remembers
// what it checked so that "proof.presend" need not check it again.
#include "orvel/assist/proof_ops.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include <date/tz.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/availability.h"
#include "orvel/assist/frames.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/language.h"
#include "orvel/assist/proof.h"
#include "orvel/base/log.h"
#include "orvel/core/time.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::assist::proof {
namespace {

using kernel::frame::Call;
using Json = nlohmann::json;
// Runs the proof operations and streams their results. run wraps run_body, which loads the inputs
// in one database read, sends the deterministic checks, then starts the model passes together and
// sends their findings once all have finished. RunSink sits between the checks and the emitter: it
// gives findings their ids, counts them and sets grammar fixes aside. After a full run the
// fingerprint is recorded in the service's Proofed, and presend reads it there to decide what is
// still due. feedback stores the user's verdict on findings shown earlier.
constexpr std::string_view kOpsLog = "orvel_assist::proof";

std::int32_t owner_offset(const Call<Assist>& call) {
  // Without a zone, or with a name the time library does not know, times are read as UTC. The
  // offset is the one in force at call.now, so it follows daylight saving.
  if (call.zone == nullptr) return 0;
  auto named = core::time::TimeZone::named(call.zone->name());
  return named ? availability::offset_minutes(*named, call.now) : 0;
}

ApiError cancelled() { return error(ErrorCode::kCancelled, "cancelled"); }

std::uint32_t saturated(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

bool wants(const std::vector<ProofCheck>& checks, ProofCheck c) {
  return std::find(checks.begin(), checks.end(), c) != checks.end();
}

// What a run sends: findings with their ids, per-check counts and the run's totals; grammar
// fixes are kept aside for language feedback.
class RunSink {
 public:
  // The emitter and the draft id are held by reference, so both must outlive the sink; in run_body
  // they belong to coroutine frames that do.
  RunSink(FrameEmitter& emitter, const contract::ids::DraftId& draft, std::uint32_t rev)
      : emitter_(emitter), draft_(draft), rev_(rev) {}

  Result<void> send(ProofCheck check, std::vector<F> findings) {
    for (auto& f : findings) {
      // The feedback is taken out first, because F::build consumes the finding and does not carry
      // this part into the result.
      auto detail = std::move(f.feedback);
      f.feedback.reset();
      // Read before the move into F::build. The key prefix is what marks a finding as a model
      // failure.
      const bool model_failure = f.message_key && f.message_key->starts_with("proof.llm.");
      ORVEL_TRY(auto finding, F::build(std::move(f), draft_, rev_));
      if (check == ProofCheck::kGrammar) {
        // Remembered so that run_body does not store the notes of a grammar pass that failed.
        if (model_failure) grammar_failed_ = true;
        if (detail) {
          // The id, text and replacement are copied here, as the finding itself is moved into a
          // frame further down.
          notes_.push_back({finding.id.to_string(), finding.expected_text,
                            finding.replacement.value_or(""), std::move(detail->context),
                            std::move(detail->model), std::move(detail->lang),
                            std::move(detail->category), std::move(detail->explanation)});
        }
      }
      if (finding.blocking) ++blocking_;
      ++total_;
      emitter_.emit(ProofFrame(std::move(finding)));
    }
    // Moving the elements out did not shrink the vector, so its size is still the number sent. An
    // empty vector also gets its frame, which tells the client that the check is done with nothing
    // found.
    emitter_.emit(ProofFrame(proof_frame::CheckDone{check, saturated(findings.size())}));
    return {};
  }

  [[nodiscard]] ProofRunSummary summary() const {
    // The total counts model failure findings as well, since they pass through send like the
    // others.
    return {rev_, saturated(total_), saturated(blocking_)};
  }
  [[nodiscard]] bool grammar_failed() const { return grammar_failed_; }
  // Returned for change, so that run_body can move the notes into its write.
  std::vector<language::GrammarNote>& notes() { return notes_; }

 private:
  FrameEmitter& emitter_;
  const contract::ids::DraftId& draft_;
  std::uint32_t rev_;
  std::size_t total_ = 0;
  std::size_t blocking_ = 0;
  bool grammar_failed_ = false;
  std::vector<language::GrammarNote> notes_;
};

// A check held back for the model: its sure findings and those the model is to confirm.
struct Held {
  std::vector<F> sure;
  std::vector<F> doubtful;
};

void split(std::vector<Candidate> candidates, Held& held) {
  // The flag picks the list, and the order within each list is kept.
  for (auto& [f, doubtful] : candidates)
    (doubtful ? held.doubtful : held.sure).push_back(std::move(f));
}

// One pass in flight: its outcome once `done` fires.
template <class T>
struct Slot {
  // Serves as a one-shot signal that the work has ended; firing it does not cancel the work.
  kernel::CancelToken done;
  std::optional<T> value;
};

template <class T>
std::shared_ptr<Slot<T>> start(asio::any_io_executor executor, asio::awaitable<T> work) {
  // The slot is shared between the spawned coroutine and the caller, so it stays alive whichever
  // of them ends first.
  auto slot = std::make_shared<Slot<T>>();
  asio::co_spawn(
      executor,
      [slot, work = std::move(work)]() mutable -> asio::awaitable<void> {
        // The value is stored before done fires, so whoever wakes from the wait finds it filled.
        slot->value = co_await std::move(work);
        slot->done.cancel();
      },
      asio::detached);
  return slot;
}

asio::awaitable<std::optional<sender_mailbox::SenderVerdict>> no_verdict() {
  co_return std::nullopt;
}

asio::awaitable<Result<ProofRunSummary>> run_body(Call<Assist> call, ProofRunInput in,
                                                  FrameEmitter& emitter,
                                                  kernel::CancelToken token) {
  auto db = call.ctx.get<store::Db>();
  if (!db || !call.service) co_return std::unexpected(kernel::Ctx::not_wired());
  const auto offset = owner_offset(call);
  // The input is copied into the read, because run_body still needs its blocks, draft id and
  // revision afterwards.
  kernel::frame::ReadFn<RunLoad> read = [caller = call.caller, in, now = call.now,
                                         offset](const store::Connection& conn) {
    return run_load(conn, caller, in.draft_id, in.rev, in.checks, in.blocks, now, offset);
  };
  ORVEL_CO_TRY(auto loaded, co_await kernel::frame::read<RunLoad>(*db, std::move(read)));
  auto llm = call.service->llm();
  // Both the permission and a client are needed; if either is missing, the run takes the path
  // without a model.
  const bool model = loaded.ai_allowed && llm != nullptr;
  auto all = doctext::blocks(loaded.inputs.draft.doc);
  std::vector<TextBlock> kept;
  if (in.blocks) {
    for (auto& b : all) {
      // Blocks the caller named but the draft lacks are ignored. Model answers index the kept
      // list, not the whole document.
      if (std::find(in.blocks->begin(), in.blocks->end(), b.path) != in.blocks->end()) {
        kept.push_back(std::move(b));
      }
    }
  } else {
    kept = std::move(all);
  }
  // Shared and constant, because several model passes read the same blocks and inputs at the same
  // time.
  auto blocks = std::make_shared<const std::vector<TextBlock>>(std::move(kept));
  auto inputs = std::make_shared<const ProofInputs>(std::move(loaded.inputs));
  const auto& checks = loaded.checks;
  RunSink sink(emitter, in.draft_id, in.rev);
  // A check held here has sent nothing yet. It must be sent after the model passes, or its
  // "checkDone" frame would be missing.
  std::optional<Held> mailbox;
  std::optional<Held> attachment;
  bool sender_held = false;
  for (const auto check : checks) {
    if (token.cancelled()) co_return std::unexpected(cancelled());
    std::vector<F> found;
    switch (check) {
      case ProofCheck::kGrammar:
      case ProofCheck::kReasonableness:
        // These two exist only as model passes and are sent further down, with or without a model.
        continue;
      case ProofCheck::kRightMailbox:
      case ProofCheck::kMissingAttachment: {
        Held held;
        split(check == ProofCheck::kRightMailbox ? check_right_mailbox(*inputs, *blocks)
                                                 : check_attachment(*inputs, *blocks),
              held);
        // Only a check with doubtful findings waits for the model. With two sure and one doubtful,
        // all are held until the doubt is settled; with none doubtful, the sure ones go out at
        // once.
        if (model && !held.doubtful.empty()) {
          (check == ProofCheck::kRightMailbox ? mailbox : attachment) = std::move(held);
          continue;
        }
        found = std::move(held.sure);
        // With no model to ask, doubtful findings are shown as well, after the sure ones.
        for (auto& f : held.doubtful) found.push_back(std::move(f));
        break;
      }
      case ProofCheck::kRecipients:
        found = check_recipients(*inputs);
        break;
      case ProofCheck::kSensitiveData:
        found = check_sensitive(*inputs, *blocks);
        break;
      case ProofCheck::kOldThread:
        found = check_old_thread(*inputs);
        break;
      case ProofCheck::kUnresolvedCommitments:
        found = check_commitments(*inputs, *blocks);
        break;
      case ProofCheck::kAvailability:
        found = check_availability(*inputs, *blocks);
        break;
      case ProofCheck::kSenderMailbox: {
        const auto& facts = inputs->sender_mailboxes;
        // A choice of sender exists only with more than one mailbox. In a partial run the facts
        // were not loaded, and the check ends with no findings.
        if (facts && facts->mailboxes.size() > 1) {
          // The vote over known facts comes first; the model is asked only if the vote gives no
          // verdict and the content could decide.
          if (auto verdict = sender_mailbox::vote(*facts)) {
            found.push_back(sender_finding(*verdict));
          } else if (model && sender_mailbox::needs_content(*facts)) {
            sender_held = true;
            // Skips the send below, so that the check reports once, after the model's verdict.
            continue;
          }
        }
        break;
      }
    }
    ORVEL_CO_TRY_VOID(sink.send(check, std::move(found)));
  }
  if (model) {
    auto executor = co_await asio::this_coro::executor;
    // All five passes start before any is awaited, so the wait lasts about as long as the slowest.
    // A pass with nothing to do, such as a confirmation of an empty list, returns without asking
    // the model.
    auto grammar = start(executor, llm_grammar(checks, llm, inputs, blocks, token));
    auto reason = start(executor, llm_reason(checks, llm, inputs, blocks, token));
    auto confirm_mailbox =
        start(executor, llm_confirm(mailbox ? std::move(mailbox->doubtful) : std::vector<F>{}, llm,
                                    inputs, blocks, token));
    auto confirm_attachment =
        start(executor, llm_confirm(attachment ? std::move(attachment->doubtful) : std::vector<F>{},
                                    llm, inputs, blocks, token));
    auto sender = start(executor, sender_held ? llm_sender(llm, inputs, token) : no_verdict());
    co_await grammar->done.wait();
    co_await reason->done.wait();
    co_await confirm_mailbox->done.wait();
    co_await confirm_attachment->done.wait();
    co_await sender->done.wait();
    // Checked after all waits, so that results gathered during a cancellation are not sent.
    if (token.cancelled()) co_return std::unexpected(cancelled());
    if (sender_held) {
      std::vector<F> found;
      // The slot's value is itself optional: the outer one is filled once the pass ends, the inner
      // one is empty when there is no verdict.
      if (*sender->value) found.push_back(sender_finding(**sender->value));
      ORVEL_CO_TRY_VOID(sink.send(ProofCheck::kSenderMailbox, std::move(found)));
    }
    for (auto [held, slot, check] :
         {std::tuple{&mailbox, &confirm_mailbox, ProofCheck::kRightMailbox},
          std::tuple{&attachment, &confirm_attachment, ProofCheck::kMissingAttachment}}) {
      // A check that was not held has already been sent by the loop above; sending it here would
      // repeat its frame.
      if (!*held) continue;
      auto found = std::move((*held)->sure);
      // Sure findings lead, followed by the doubtful ones the model left standing.
      for (auto& f : *(*slot)->value) found.push_back(std::move(f));
      ORVEL_CO_TRY_VOID(sink.send(check, std::move(found)));
    }
    // The pass was started in any case, but its list is sent only if the check was asked for.
    if (wants(checks, ProofCheck::kGrammar)) {
      ORVEL_CO_TRY_VOID(sink.send(ProofCheck::kGrammar, std::move(*grammar->value)));
    }
    if (wants(checks, ProofCheck::kReasonableness)) {
      ORVEL_CO_TRY_VOID(sink.send(ProofCheck::kReasonableness, std::move(*reason->value)));
    }
  } else {
    for (auto check : {ProofCheck::kGrammar, ProofCheck::kReasonableness}) {
      if (!wants(checks, check)) continue;
      std::vector<F> one;
      // Without a model the user gets one information entry per model check instead of silence.
      one.push_back(F::make(check, "proof.llm.unavailable", FindingSeverity::kInfo));
      ORVEL_CO_TRY_VOID(sink.send(check, std::move(one)));
    }
  }
  const auto summary = sink.summary();
  // The closing frame goes out before the fixes are stored, so the client does not wait for the
  // write.
  emitter.emit(ProofFrame(summary));
  // A failed grammar pass must not reach the store: on a full run, replace is true and its empty
  // notes would stand in for earlier ones.
  if (model && wants(checks, ProofCheck::kGrammar) && !sink.grammar_failed()) {
    kernel::frame::WriteFn<bool> keep = [notes = std::move(sink.notes()),
                                         draft = in.draft_id.to_string(),
                                         account = inputs->draft.account_id, replace = !in.blocks,
                                         now = call.now](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(language::record(tx, draft, account, notes, replace, now));
      return true;
    };
    auto kept_fixes = co_await kernel::frame::write<bool>(*db, std::move(keep));
    // A failed write only costs later language advice, so it is logged and the run still succeeds.
    if (!kept_fixes) {
      log::warn(kOpsLog, "proof: grammar fixes not kept", {{"op", "proof.run"}});
    }
  }
  // A partial run saw only some blocks, so it must not mark the draft as checked.
  if (!in.blocks) {
    std::vector<std::string> names;
    for (auto c : checks) names.emplace_back(check_name(c));
    call.service->proofed().record(in.draft_id.to_string(), inputs->draft.account_id,
                                   fingerprint(inputs->draft), names);
  }
  co_return summary;
}

asio::awaitable<Result<ProofRunSummary>> run(Call<Assist> call, ProofRunInput in,
                                             kernel::FrameSender frames,
                                             kernel::CancelToken token) {
  // The emitter lives in this frame, which outlasts run_body and its reference to it.
  FrameEmitter emitter(std::move(frames));
  auto body = run_body(std::move(call), std::move(in), emitter, token);
  auto result = co_await std::move(body);
  // A cancelled run sends no failure frame; its error is still returned, as with other failures.
  if (!result && result.error().code != ErrorCode::kCancelled) {
    emitter.emit(ProofFrame(proof_frame::Failed{result.error()}));
  }
  co_return result;
}

asio::awaitable<Result<PresendResult>> presend(Call<Assist> call, ProofPresendInput in) {
  auto db = call.ctx.get<store::Db>();
  if (!db || !call.service) co_return std::unexpected(kernel::Ctx::not_wired());
  const auto offset = owner_offset(call);
  kernel::frame::ReadFn<PresendLoad> read = [caller = call.caller, in, now = call.now, offset,
                                             assist = call.service](const store::Connection& c) {
    return presend_load(c, caller, assist->proofed(), in.draft_id, in.rev, now, offset);
  };
  ORVEL_CO_TRY(auto loaded, co_await kernel::frame::read<PresendLoad>(*db, std::move(read)));
  PresendResult out;
  auto inputs = std::make_shared<const ProofInputs>(std::move(loaded.inputs));
  auto llm = call.service->llm();
  if (loaded.sender_mailbox_due) {
    // Listed as checked whether or not a warning follows, so the caller can tell a check without a
    // result from one that was not run.
    out.checked.push_back(ProofCheck::kSenderMailbox);
    if (const auto& facts = inputs->sender_mailboxes) {
      auto verdict = sender_mailbox::vote(*facts);
      // The model is a fallback here too, asked only when the vote is undecided.
      if (!verdict && loaded.ai_allowed && llm && sender_mailbox::needs_content(*facts)) {
        // This operation receives no token of its own, so the model call gets a fresh one that
        // nothing here cancels.
        auto judging = llm_sender(llm, inputs, kernel::CancelToken());
        verdict = co_await std::move(judging);
      }
      if (verdict) {
        out.warnings.emplace_back(presend::SenderMailbox{facts->from_address, verdict->address,
                                                         contract::ids::AccountId(verdict->account),
                                                         facts->recipient, verdict->basis});
      }
    }
  }
  if (loaded.availability_due) {
    out.checked.push_back(ProofCheck::kAvailability);
    auto conflicts = busy_conflicts(*inputs);
    // The calendar is read a second time only if the draft clashes with busy time.
    if (!conflicts.empty()) {
      kernel::frame::ReadFn<std::vector<presend::Busy>> events =
          [conflicts, account = inputs->draft.account_id](
              const store::Connection& c) -> Result<std::vector<presend::Busy>> {
        std::vector<presend::Busy> busy;
        for (const auto& [from, to] : conflicts) {
          ORVEL_TRY(auto event, availability::conflicting_event(c, account, from, to));
          presend::Busy b{from, to, std::nullopt, std::nullopt, std::nullopt};
          // A busy span without a matching event still gives a warning, just without title and
          // times.
          if (event) {
            b.event_title = event->title;
            b.event_starts_at = event->starts_at;
            b.event_ends_at = event->ends_at;
          }
          busy.push_back(std::move(b));
        }
        return busy;
      };
      ORVEL_CO_TRY(auto busy, co_await kernel::frame::read<std::vector<presend::Busy>>(
                                  *db, std::move(events)));
      for (auto& b : busy) out.warnings.emplace_back(std::move(b));
    }
  }
  co_return out;
}

kernel::ApiResult<Json> feedback(store::WriteTx& tx, const Call<Assist>& call,
                                 const ProofFeedbackInput& in) {
  // Fetching the draft for this caller comes first, so a verdict is not stored if the caller
  // cannot get the draft.
  ORVEL_TRY(auto draft, context::draft_for(tx.conn(), call.caller, in.draft_id));
  std::vector<std::string> ids;
  for (const auto& id : in.finding_ids) ids.push_back(id.to_string());
  // Dismissed is passed as true and any other verdict as false. The number of rows goes to the log
  // only, and the answer is an empty object.
  ORVEL_TRY(auto rows, language::set_verdict(tx, draft.id.to_string(), ids,
                                             in.verdict == ProofVerdict::kDismissed, call.now));
  log::debug("orvel_assist::ops", "proof: grammar verdict kept", {{"rows", rows}});
  return Json::object();
}

}  // namespace

void add_run(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &run);
}
void add_presend(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &presend);
}
void add_feedback(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &feedback);
}

}  // namespace orvel::assist::proof
