// Where the people library meets synchronisation and the job queue: the ingest hooks sync
// calls inside its write transaction, the contact enrichment job, the erase hook, and the
// bodies of contact.update and contact.merge.
//
//   hooks.push_back(std::make_shared<PeopleIngest>(jobs));
//   jobs->register_worker(JobKind::kContactEnrich, std::make_shared<ContactEnrichWorker>(db,
//   jobs));
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "orvel/contract/actions.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/kernel.h"
#include "orvel/people/card.h"
#include "orvel/store/db.h"

namespace orvel::contract::types::people {
struct ContactUpdateInput;
struct ContactMergeInput;
}  // namespace orvel::contract::types::people

namespace orvel::people {

// A participant seen on stored mail gets a contact; a sender's contact name then follows
// the name it sends with, its lookalike mark is computed at first sight, and a contact new
// or with a newly stored body is queued for enrichment. Without a job queue nothing is
// queued and the rest still runs.
class PeopleIngest final : public kernel::IngestHooks {
 public:
  explicit PeopleIngest(std::shared_ptr<kernel::Jobs> jobs = nullptr) : jobs_(std::move(jobs)) {}
  std::expected<void, ApiError> on_message(store::WriteTx& tx,
                                           const kernel::IngestedMessage& message) override;
  std::expected<void, ApiError> on_participant(store::WriteTx& tx,
                                               const kernel::ParticipantSeen& seen) override;

 private:
  Result<void> queue_enrich(store::WriteTx& tx, std::int64_t contact, std::int64_t message);

  std::shared_ptr<kernel::Jobs> jobs_;
};

// The contact id of a job subject "contact:<id>"; none for any other text.
[[nodiscard]] std::optional<std::int64_t> contact_subject(std::string_view subject);

// The account id of a job subject "remote:<account>"; none for any other text.
[[nodiscard]] std::optional<std::int64_t> remote_subject(std::string_view subject);

// The contact enrichment job: "remote:<account>" merges the account's Google contacts;
// "all" gives every sender a contact and folds Gmail aliases.
class ContactEnrichWorker final : public kernel::JobWorker {
 public:
  ContactEnrichWorker(store::Db db, std::shared_ptr<kernel::JobsHost> jobs)
      : db_(std::move(db)), jobs_(std::move(jobs)) {}
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;

 private:
  store::Db db_;
  std::shared_ptr<kernel::JobsHost> jobs_;
};

class PeopleErase final : public kernel::EraseHook {
 public:
  std::expected<void, ApiError> erase_account(store::WriteTx& tx,
                                              contract::ids::AccountId account) override;
};

namespace ops {
// contact.update: the card of the edited contact, built under the caller's accounts.
[[nodiscard]] Result<card::ContactCard> contact_update(
    store::WriteTx& tx, const store::AccountFilter& accounts,
    const contract::types::people::ContactUpdateInput& in);
// contact.merge: the journaled contactMerge of the visible contacts.
[[nodiscard]] Result<contract::actions::ActionResult> contact_merge(
    store::WriteTx& tx, kernel::ActionsApi& actions, const kernel::Caller& caller,
    const contract::types::people::ContactMergeInput& in);
}  // namespace ops

}  // namespace orvel::people
