/*
 * Turns arriving mail into contacts and enrichment jobs, runs those jobs, and carries out contact
 * edits and merges. The ingest hooks work inside the ingest transaction and only queue the
 * enrichment. The worker later plans in a read, writes in one transaction and, where AI enrichment
 * is due, asks the model and commits its answer in a second one. When a job service is present,
 * both writes first check that the lease is still current. A finished job is recorded in the same
 * transaction as its last results, so the two cannot come apart.
 */
#include "orvel/people/ingest.h"
#include "orvel/base/ascii.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/types/people.h"
#include "orvel/kernel/current_job.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/people/contacts.h"
#include "orvel/people/enrich.h"
#include "orvel/people/enrich_ai.h"
#include "orvel/people/lookalike.h"
#include "orvel/people/sender_names.h"
#include "orvel/people/trim.h"
#include "orvel/store/ai_gate.h"
#include "sqlx.h"

namespace orvel::people {

// The message id travels as the job's input version, and the worker reads it back from there:
// contact 7 and message 42 give the subject "contact:7" with input 42. Without a job service
// nothing is queued and ingest goes on.
Result<void> PeopleIngest::queue_enrich(store::WriteTx& tx, std::int64_t contact,
                                        std::int64_t message) {
  if (!jobs_) return {};
  return jobs_->enqueue(tx, kernel::JobKind::kContactEnrich, "contact:" + std::to_string(contact),
                        1, message);
}

std::expected<void, ApiError> PeopleIngest::on_message(store::WriteTx& tx,
                                                       const kernel::IngestedMessage& message) {
  // Enrichment reads the body: only a stored body of someone else's mail is worth a job.
  if (!message.with_body || message.is_outgoing) return {};
  const auto& conn = tx.conn();
  // Junk mail never starts an enrichment from here.
  if (!store::ai_gate::not_junk_message(conn, message.message.value())) return {};
  if (!message.from_participant) return {};
  // The sender's contact is looked up across all accounts, not just the one the message came in
  // on. A sender without a contact is no error; there is simply nothing to enrich.
  ORVEL_TRY(auto contact, contacts::contact_for_participant_in(conn, store::AccountFilter::all(),
                                                               message.from_participant->value()));
  if (!contact) return {};
  return queue_enrich(tx, *contact, message.message.value());
}

// The contact step runs for a participant in any role, but the name, lookalike and enrichment
// steps are for senders alone. Any failing step fails the hook, and with it the ingest call that
// made it.
std::expected<void, ApiError> PeopleIngest::on_participant(store::WriteTx& tx,
                                                           const kernel::ParticipantSeen& seen) {
  const std::int64_t participant = seen.participant.value();
  const std::int64_t message = seen.message.value();
  ORVEL_TRY(auto made, contacts::on_participant(tx, participant, seen.account.value()));
  // Only a sender's own From line says what the person calls themselves.
  if (seen.role != 0) return {};
  ORVEL_TRY_VOID(sender_names::follow(tx, participant));
  if (!made) {
    // The mark is computed at first sight; later mail changes nothing it reads.
    ORVEL_TRY(auto first, sqlx::one_int(tx.conn(),
                                        "SELECT NOT EXISTS(SELECT 1 FROM v_message WHERE "
                                        "from_participant = ?1 AND id <> ?2)",
                                        participant, message));
    // The value is 1 when no other message from this sender is visible. If message 42 is the
    // sender's only one, the lookalike check goes ahead; if message 41 is there too, the value is
    // 0 and the work ends here.
    if (first.value_or(0) == 0) return {};
  }
  ORVEL_TRY(bool marked, lookalike::refresh(tx, participant));
  (void)marked;
  // A junk sender still gets the contact and the lookalike check, but no enrichment job.
  if (made && store::ai_gate::not_junk_message(tx.conn(), message)) {
    ORVEL_TRY_VOID(queue_enrich(tx, *made, message));
  }
  return {};
}

// The contact id in a job subject, or none when the text does not parse or names another sort of
// subject. The worker takes none to mean that there is no AI pass.
std::optional<std::int64_t> contact_subject(std::string_view subject) {
  const auto parsed = enrich::parse_subject(subject);
  if (!parsed) return std::nullopt;
  const auto* one = std::get_if<enrich::ContactSubject>(&*parsed);
  return one ? std::optional(one->id) : std::nullopt;
}

// The counterpart for remote subjects; it gives the account and not a contact.
std::optional<std::int64_t> remote_subject(std::string_view subject) {
  const auto parsed = enrich::parse_subject(subject);
  if (!parsed) return std::nullopt;
  const auto* remote = std::get_if<enrich::RemoteSubject>(&*parsed);
  return remote ? std::optional(remote->account) : std::nullopt;
}

namespace {

constexpr std::string_view kJobTarget = "orvel_people::hooks";

// Files merge proposals with the suggestions service; without one they are dropped.
enrich::ProposalHook proposal_hook(std::shared_ptr<kernel::SuggestionsApi> suggestions) {
  // The closure owns a share of the service, so the hook can be copied into jobs on other threads
  // and outlive this call.
  return [suggestions = std::move(suggestions)](store::WriteTx& tx,
                                                const enrich::MergeProposal& p) -> Result<void> {
    if (!suggestions) return {};
    kernel::SuggestionProposal proposal;
    proposal.account = contract::ids::AccountId(p.account);
    proposal.kind = "contact_merge";
    // The surviving contact goes into the action and the contacts to be merged into the target,
    // the same split that contact_merge uses.
    proposal.action = contract::actions::kind::ContactMerge{contract::ids::ContactId(p.into)};
    contract::actions::target::Contacts target;
    for (auto id : p.contacts) target.contact_ids.emplace_back(id);
    proposal.target = std::move(target);
    proposal.why = p.why;
    proposal.confidence = p.confidence;
    proposal.source_version = p.source_version;
    ORVEL_TRY_VOID(suggestions->propose(tx, proposal));
    return {};
  };
}

// Enrichment runs where "ai.contactEnrich" is on for the account (or globally without one).
Result<bool> enrichment_allowed(const store::Connection& conn,
                                std::optional<std::int64_t> account) {
  return contract::ai_features::enabled(contract::ai_features::AiFeature::kContactEnrich,
                                        store::ai_gate::reader(conn, account));
}

// Whether the mail that asked for the job still stands and AI enrichment is on for its account.
Result<bool> ai_pass_due(const store::Connection& conn, std::int64_t message) {
  // The result is an optional inside an expected: a failed query is passed on as an error, while a
  // message that is gone is a plain no.
  auto account = sqlx::one_int(conn, "SELECT account_id FROM v_message WHERE id = ?1", message);
  if (!account) return std::unexpected(std::move(account.error()));
  if (!*account) return false;
  if (!contract::ai_features::enabled(contract::ai_features::AiFeature::kContactEnrich,
                                      store::ai_gate::reader(conn, **account))) {
    return false;
  }
  return store::ai_gate::current_message(conn, message);
}

// The whole-book job waits on the store between its short transactions; it does so here,
// kept for the whole process so that a job still running at exit finds it.
asio::thread_pool& book_workers() {
  // release() gives up ownership, so no destructor runs at exit to wait for the pool.
  static auto* pool = kernel::named_pool("orvel-people-book", 1).release();
  return *pool;
}

void log_done(const enrich::RunReport& report) {
  log::debug(kJobTarget, "contact enrich done",
             {{"contacts", report.contacts},
              {"enriched", report.enriched},
              {"proposed", report.proposed},
              {"lookalike", report.lookalike}});
}

// Failures that may pass with time. The worker returns these as errors so that the job can be
// tried again; any other model failure ends the AI pass as a success.
bool retried(const kernel::LlmError& error) {
  return error.is<kernel::LlmError::RateLimited>() || error.is<kernel::LlmError::Unavailable>() ||
         error.is<kernel::LlmError::Offline>();
}

}  // namespace

// Runs one leased job. The subject "all" goes through the whole book on a separate pool; any other
// subject gets a planning read, a write and perhaps an AI pass. An early return with success means
// there was nothing more to do, not that each phase ran.
asio::awaitable<std::expected<void, ApiError>> ContactEnrichWorker::run(kernel::Ctx ctx,
                                                                        kernel::JobLease lease) {
  auto jobs = jobs_;
  const auto hook = proposal_hook(ctx.get<kernel::SuggestionsApi>());
  if (lease.subject_key == "all") {
    auto booking = kernel::offload(
        book_workers(), [db = db_, jobs, lease, hook]() -> Result<enrich::RunReport> {
          enrich::RunReport report;
          // Capturing by reference is sound here because run_book is called within this closure,
          // while the captured values are still alive. Without a job service there is no lease to
          // lose, so the answer is yes.
          const enrich::StillCurrent current = [&](store::WriteTx& tx) -> Result<bool> {
            if (!jobs) return true;
            return jobs->is_current(tx, lease);
          };
          auto done =
              enrich::run_book(db, lease.input_version, hook, enrichment_allowed, current, report);
          if (!done) return std::unexpected(std::move(done.error()));
          return report;
        });
    ORVEL_CO_TRY(auto report, co_await std::move(booking));
    log_done(report);
    co_return std::expected<void, ApiError>{};
  }
  // The check of a contact's name group is read first, so that the write only re-checks
  // its rows (and reads it again when they changed).
  const std::int64_t now = ctx.clock().now();
  // The closure takes copies of the lease and the time, as it runs elsewhere while this coroutine
  // is suspended.
  auto planning = kernel::frame::read<std::optional<enrich::ContactMergePlan>>(
      db_, [lease, now](const store::Connection& conn) {
        return enrich::plan_contact_job(conn, lease.subject_key, lease.input_version,
                                        enrichment_allowed, now);
      });
  ORVEL_CO_TRY(auto plan, co_await std::move(planning));
  // Empty for a subject that is not a contact, which rules out the AI pass from the start.
  const auto contact = contact_subject(lease.subject_key);
  auto llm = ctx.get<kernel::LlmClient>();
  // The write pass; a lease lost meanwhile (the job queued again, or taken over) writes
  // nothing. Unless the AI pass follows, it settles the run, so the job is finished in it.
  kernel::FinishInTx finish(jobs, lease);
  // Both write closures refer to finish, which lives in this coroutine's frame. Each write is
  // awaited before the coroutine ends, so the reference stays valid.
  kernel::frame::WriteFn<enrich::RunReport> write_fn =
      [jobs, lease, hook, plan = std::move(plan), &finish,
       may_ask = contact && llm](store::WriteTx& tx) -> Result<enrich::RunReport> {
    enrich::RunReport report;
    if (jobs) {
      ORVEL_TRY(bool current, jobs->is_current(tx, lease));
      // Leaving here returns an empty report and records no finish, so the run that now owns the
      // job is not marked as done.
      if (!current) return report;
    }
    // The pointer is null when planning gave no plan.
    ORVEL_TRY_VOID(enrich::run_gated(tx, lease.subject_key, lease.input_version, hook,
                                     enrichment_allowed, report, plan ? &*plan : nullptr));
    bool asks = false;
    if (may_ask) {
      // Decided inside the write transaction, so that the choice between finishing now and going
      // on to the model rests on the same state as the rows just written.
      ORVEL_TRY(asks, ai_pass_due(tx.conn(), lease.input_version));
    }
    if (!asks) {
      // Skipped when an AI pass follows: if the model is then offline, the job is still open and
      // can be tried again.
      ORVEL_TRY_VOID(finish.record(tx));
    }
    return report;
  };
  // On the lanes' host it shares a transaction with the other runs' last writes that reach
  // the writer with it; the closure may run again there, so it reports afresh.
  auto writing = jobs ? jobs->write_batch().write<enrich::RunReport>(db_, std::move(write_fn))
                      : kernel::frame::write<enrich::RunReport>(db_, std::move(write_fn));
  ORVEL_CO_TRY(auto report, co_await std::move(writing));
  log_done(report);
  // A committed finish means that no AI pass was due, so the run is over.
  if (finish.committed()) co_return std::expected<void, ApiError>{};
  // A lease found stale in the write also arrives here without a finish, before anything was asked
  // about the contact or the model. Both are therefore checked before they are used below.
  if (!contact) co_return std::expected<void, ApiError>{};
  if (!llm) co_return std::expected<void, ApiError>{};
  const std::int64_t message = lease.input_version;
  const std::int64_t id = *contact;
  // Asked a second time because the mail may have been removed, or the feature turned off, since
  // the write was committed. This keeps the model from being called for mail that no longer
  // counts.
  auto checking =
      kernel::frame::read<bool>(db_, [message](const store::Connection& conn) -> Result<bool> {
        return ai_pass_due(conn, message);
      });
  ORVEL_CO_TRY(bool due, co_await std::move(checking));
  if (!due) co_return std::expected<void, ApiError>{};
  // Everything the model is to be asked about is read now and kept in memory; an empty result
  // means there is nothing to ask.
  auto preparing = kernel::frame::read<std::optional<enrich_ai::Prepared>>(
      db_, [id](const store::Connection& conn) { return enrich_ai::prepare(conn, id); });
  ORVEL_CO_TRY(auto prepared, co_await std::move(preparing));
  if (!prepared) co_return std::expected<void, ApiError>{};
  auto request = enrich_ai::request(*prepared);
  request.job = kernel::jobs::current_job(ctx);
  // No transaction is open while the model answers.
  auto asking = llm->run(std::move(request), nullptr, {});
  auto answer = co_await std::move(asking);
  if (!answer) {
    // Only this branch reports an error. The first write is already committed, so a retry goes
    // through the planning and writing again before it comes back to the model.
    if (retried(answer.error())) co_return std::unexpected(kernel::to_api_error(answer.error()));
    log::debug(kJobTarget, "contact enrich: ai pass skipped",
               {{"error", std::string(answer.error().kind_str())}});
    co_return std::expected<void, ApiError>{};
  }
  // The answer is checked against the prepared inputs before any write. An unusable one is dropped
  // and the run ends as a success, so the same question is not repeated on its account.
  auto usable = enrich_ai::interpret(*prepared, answer->tool.get());
  if (!usable) {
    log::debug(kJobTarget, "contact enrich: invalid ai answer discarded", {});
    co_return std::expected<void, ApiError>{};
  }
  // The lease is checked again because the model may have taken long enough for the job to be
  // queued anew or taken over. The closure holds copies of the inputs and the answer, and a stale
  // lease throws the answer away.
  auto committing = kernel::frame::write<enrich_ai::Outcome>(
      db_,
      [jobs, lease, hook, &finish, inputs = *prepared,
       got = *usable](store::WriteTx& tx) -> Result<enrich_ai::Outcome> {
        if (jobs) {
          ORVEL_TRY(bool current, jobs->is_current(tx, lease));
          if (!current) return enrich_ai::Outcome{};
        }
        ORVEL_TRY(auto outcome, enrich_ai::commit(tx, inputs, got, lease.input_version, hook));
        // Committed together with the model's results: if the transaction fails, neither the
        // results nor the finish remain.
        ORVEL_TRY_VOID(finish.record(tx));
        return outcome;
      });
  ORVEL_CO_TRY(auto outcome, co_await std::move(committing));
  finish.committed();
  log::debug(kJobTarget, "contact enrich ai pass done",
             {{"enriched", outcome.filled}, {"proposed", outcome.proposed}});
  co_return std::expected<void, ApiError>{};
}

std::expected<void, ApiError> PeopleErase::erase_account(store::WriteTx& tx,
                                                         contract::ids::AccountId account) {
  return erase::erase_account(tx, account.value());
}

namespace ops {

// Edits a contact and returns its fresh card. The id is first followed to its root, so the id of a
// merged contact leads to the one that took it in.
Result<card::ContactCard> contact_update(store::WriteTx& tx, const store::AccountFilter& accounts,
                                         const contract::types::people::ContactUpdateInput& in) {
  ORVEL_TRY(auto r, contacts::root(tx.conn(), in.contact_id.value()));
  if (!r) return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
  // The card itself is thrown away. It is built under the caller's accounts so that an error ends
  // the call before anything is written.
  ORVEL_TRY_VOID(card::build(tx.conn(), accounts, *r));
  ORVEL_TRY(auto edited, contacts::update(tx, in));
  // The card is resolved from the id that the update returned, not from the one in the input.
  contract::types::people::ContactGetInput get;
  get.contact_id = contract::ids::ContactId(edited);
  ORVEL_TRY(auto resolved, card::resolve(tx.conn(), accounts, get));
  return card::build(tx.conn(), accounts, resolved);
}

// Checks the surviving contact and each contact to be merged before the action is applied, so one
// bad id stops the whole merge. The merge itself goes through the actions service and is not
// written here.
Result<contract::actions::ActionResult> contact_merge(
    store::WriteTx& tx, kernel::ActionsApi& actions, const kernel::Caller& caller,
    const contract::types::people::ContactMergeInput& in) {
  // A caller without an account list may see all accounts. An empty list is not the same: it
  // becomes a filter over no accounts.
  const auto accounts = caller.accounts ? [&] {
    std::set<std::int64_t> ids;
    for (auto a : *caller.accounts) ids.insert(a.value());
    return store::AccountFilter::only(std::move(ids));
  }()
                                        : store::AccountFilter::all();
  auto check = [&](std::int64_t id) -> Result<void> {
    ORVEL_TRY(auto r, contacts::root(tx.conn(), id));
    if (!r) return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
    ORVEL_TRY(bool visible, card::visible_contact(tx.conn(), accounts, *r));
    // The same error as for a missing contact, so the caller cannot tell that a contact exists in
    // an account outside its reach.
    if (!visible) return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
    return {};
  };
  ORVEL_TRY_VOID(check(in.into.value()));
  for (const auto& id : in.from) ORVEL_TRY_VOID(check(id.value()));
  contract::actions::ActionRequest request;
  request.kind = contract::actions::kind::ContactMerge{in.into};
  request.target = contract::actions::target::Contacts{in.from};
  return actions.apply(tx, caller, request);
}

}  // namespace ops
}  // namespace orvel::people
