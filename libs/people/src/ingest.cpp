#include "orvel/people/ingest.h"
#include "orvel/base/ascii.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/contract/types/people.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/people/contacts.h"
#include "orvel/people/lookalike.h"
#include "orvel/people/sender_names.h"
#include "orvel/people/trim.h"
#include "orvel/store/ai_gate.h"
#include "sqlx.h"

namespace orvel::people {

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
  if (!store::ai_gate::not_junk_message(conn, message.message.value())) return {};
  if (!message.from_participant) return {};
  ORVEL_TRY(auto contact, contacts::contact_for_participant_in(conn, store::AccountFilter::all(),
                                                               message.from_participant->value()));
  if (!contact) return {};
  return queue_enrich(tx, *contact, message.message.value());
}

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
                                        "SELECT NOT EXISTS(SELECT 1 FROM message WHERE "
                                        "from_participant = ?1 AND id <> ?2)",
                                        participant, message));
    if (first.value_or(0) == 0) return {};
  }
  ORVEL_TRY(bool marked, lookalike::refresh(tx, participant));
  (void)marked;
  if (made && store::ai_gate::not_junk_message(tx.conn(), message)) {
    ORVEL_TRY_VOID(queue_enrich(tx, *made, message));
  }
  return {};
}

std::optional<std::int64_t> contact_subject(std::string_view subject) {
  constexpr std::string_view kPrefix = "contact:";
  if (!subject.starts_with(kPrefix)) return std::nullopt;
  return base::parse_decimal_i64(subject.substr(kPrefix.size()));
}

std::optional<std::int64_t> remote_subject(std::string_view subject) {
  constexpr std::string_view kPrefix = "remote:";
  if (!subject.starts_with(kPrefix)) return std::nullopt;
  subject.remove_prefix(kPrefix.size());
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(subject.data(), subject.data() + subject.size(), id);
  if (subject.empty() || ec != std::errc() || end != subject.data() + subject.size()) {
    return std::nullopt;
  }
  return id;
}

asio::awaitable<std::expected<void, ApiError>> ContactEnrichWorker::run(kernel::Ctx /*ctx*/,
                                                                        kernel::JobLease lease) {
  const auto account = remote_subject(lease.subject_key);
  const auto contact = contact_subject(lease.subject_key);
  if (!account && !contact && lease.subject_key != "all") {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad job subject"));
  }
  auto jobs = jobs_;
  auto writing = kernel::frame::run_write(
      db_, [jobs, lease, account, contact](store::WriteTx& tx) -> Result<void> {
        // A lease lost meanwhile (the job queued again, or taken over) writes nothing.
        if (jobs) {
          ORVEL_TRY(bool current, jobs->is_current(tx, lease));
          if (!current) return {};
        }
        if (account) {
          ORVEL_TRY_VOID(contacts::merge_remote(tx, *account));
          return {};
        }
        if (contact) {
          // The contact's addresses get their lookalike marks anew.
          ORVEL_TRY(auto root, contacts::root(tx.conn(), *contact));
          if (!root) return {};
          ORVEL_TRY(auto addresses, sqlx::ints(tx.conn(),
                                               "SELECT participant_id FROM contact_address WHERE "
                                               "contact_id=?1 ORDER BY confirmed DESC, "
                                               "participant_id",
                                               *root));
          for (auto p : addresses) {
            ORVEL_TRY(bool changed, lookalike::refresh(tx, p));
            (void)changed;
          }
          return {};
        }
        ORVEL_TRY_VOID(contacts::backfill_derived(tx));
        ORVEL_TRY_VOID(contacts::fold_mailbox_aliases(tx));
        return {};
      });
  co_return co_await std::move(writing);
}

std::expected<void, ApiError> PeopleErase::erase_account(store::WriteTx& tx,
                                                         contract::ids::AccountId account) {
  return erase::erase_account(tx, account.value());
}

namespace ops {

Result<card::ContactCard> contact_update(store::WriteTx& tx, const store::AccountFilter& accounts,
                                         const contract::types::people::ContactUpdateInput& in) {
  ORVEL_TRY(auto r, contacts::root(tx.conn(), in.contact_id.value()));
  if (!r) return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
  ORVEL_TRY_VOID(card::build(tx.conn(), accounts, *r));
  ORVEL_TRY(auto edited, contacts::update(tx, in));
  contract::types::people::ContactGetInput get;
  get.contact_id = contract::ids::ContactId(edited);
  ORVEL_TRY(auto resolved, card::resolve(tx.conn(), accounts, get));
  return card::build(tx.conn(), accounts, resolved);
}

Result<contract::actions::ActionResult> contact_merge(
    store::WriteTx& tx, kernel::ActionsApi& actions, const kernel::Caller& caller,
    const contract::types::people::ContactMergeInput& in) {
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
