#include "orvel/people/ingest.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/contract/types/people.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/people/contacts.h"
#include "orvel/people/sender_names.h"
#include "orvel/people/trim.h"

namespace orvel::people {

std::expected<void, ApiError> PeopleIngest::on_participant(store::WriteTx& tx,
                                                           const kernel::ParticipantSeen& seen) {
  ORVEL_TRY_VOID(contacts::on_participant(tx, seen.participant.value(), seen.account.value()));
  // Only a sender's own From line says what the person calls themselves.
  if (seen.role != 0) return {};
  ORVEL_TRY_VOID(sender_names::follow(tx, seen.participant.value()));
  return {};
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
  if (!account && lease.subject_key != "all") {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad job subject"));
  }
  auto jobs = jobs_;
  auto writing =
      kernel::frame::run_write(db_, [jobs, lease, account](store::WriteTx& tx) -> Result<void> {
        // A lease lost meanwhile (the job queued again, or taken over) writes nothing.
        if (jobs) {
          ORVEL_TRY(bool current, jobs->is_current(tx, lease));
          if (!current) return {};
        }
        if (account) {
          ORVEL_TRY_VOID(contacts::merge_remote(tx, *account));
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
