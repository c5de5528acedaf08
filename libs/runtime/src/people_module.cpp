/*
 * Connects the address book to the runtime: it offers the suggestion store, registers the contact
 * worker and the erase hook, and runs the one-time repairs on a thread of its own. people_module
 * installs the effect and feedback hooks before it builds the module. spawn starts the repair
 * thread and returns a handle whose token that thread cancels when it is done, and the destructor
 * joins the thread. The thread is mutable because spawn is const, and repair_mu_ guards it.
 */
#include "orvel/runtime/people_module.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "orvel/actions/write_job.h"
#include "orvel/base/log.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/jobs.h"
#include "orvel/people/hooks.h"
#include "orvel/people/ingest.h"
#include "orvel/people/relay.h"
#include "orvel/people/sender_names.h"
#include "orvel/store/connection.h"
#include "orvel/triage/suggestions.h"

namespace orvel::runtime::domains {
namespace {

constexpr std::string_view kPeopleTarget = "orvel_runtime::people";

// The address book's one-time repairs, each its own write job; a profile without accounts
// has nothing to repair yet (the marks are written only once there is something to mend).
void run_repairs(const store::Db& db) {
  auto accounts = db.read([](const store::Connection& c) {
    return c.query_int64("SELECT EXISTS(SELECT 1 FROM account)");
  });
  // A failed read, a missing row and a zero all end the repairs here, without a log entry.
  if (!accounts || !*accounts || **accounts == 0) return;
  auto relay = actions::write_job(db, [](store::WriteTx& tx) { return people::relay::repair(tx); });
  // A failed relay repair is only logged, so the sender name repair below still gets its turn.
  if (!relay) {
    log::warn(kPeopleTarget, "relay name repair failed; retried at next start",
              {{"error", relay.error().message}});
  }
  auto names =
      actions::write_job(db, [](store::WriteTx& tx) { return people::sender_names::repair(tx); });
  if (!names) {
    log::warn(kPeopleTarget, "sender name repair failed; retried at next start",
              {{"error", names.error().message}});
  }
}

class PeopleModule final : public Module {
 public:
  explicit PeopleModule(store::Db db) : db_(std::move(db)) {}
  ~PeopleModule() override {
    // The join waits for the repairs to run to their end; nothing asks them to stop early.
    const std::lock_guard lock(repair_mu_);
    if (repair_thread_.joinable()) repair_thread_.join();
  }
  PeopleModule(const PeopleModule&) = delete;
  PeopleModule& operator=(const PeopleModule&) = delete;

  std::string_view name() const override { return "people"; }
  // Triage is not assembled as a module; its suggestion store takes the merge proposals.
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<kernel::SuggestionsApi>(suggestions_);
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    // The one service is used in two roles: as Jobs to register the worker, and as JobsHost handed
    // to it. The cast gives a null pointer if the service does not implement JobsHost.
    auto jobs = ctx.service<kernel::Jobs>();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(kernel::JobKind::kContactEnrich,
                             std::make_shared<people::ContactEnrichWorker>(
                                 db_, std::dynamic_pointer_cast<kernel::JobsHost>(*jobs)));
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"people", std::make_shared<people::PeopleErase>()}};
  }
  // The one-time repairs run beside the start of synchronisation; shutdown waits for them.
  std::vector<TaskHandle> spawn(const kernel::Ctx& /*ctx*/, const kernel::CancelToken& /*token*/,
                                const asio::any_io_executor& /*executor*/) const override {
    const std::lock_guard lock(repair_mu_);
    // A finished thread stays joinable until it is joined, so a second spawn returns no handle and
    // the repairs start at most once per module.
    if (repair_thread_.joinable()) return {};
    kernel::CancelToken ended;
    // The thread holds its own copies of the database handle and the token, and so reads no member
    // of the module.
    repair_thread_ = std::thread([db = db_, ended]() mutable {
      // An exception that left the thread function would terminate the process, so a failure is
      // logged here instead.
      try {
        run_repairs(db);
      } catch (const std::exception& failure) {
        log::warn(kPeopleTarget, "people repair task failed; retried at next start",
                  {{"error", std::string(failure.what())}});
      }
      // Cancelling marks the work as ended, after a caught failure as well as after success, so
      // whoever waits on the handle is released.
      ended.cancel();
    });
    return {TaskHandle::adopt("people-repairs", std::move(ended))};
  }

 private:
  store::Db db_;
  std::shared_ptr<triage::TriageSuggestions> suggestions_ =
      std::make_shared<triage::TriageSuggestions>();
  mutable std::mutex repair_mu_;
  mutable std::thread repair_thread_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> people_module(const DomainInputs& inputs) {
  if (inputs.effects) people::hooks::register_effects(*inputs.effects);
  // The screener's approvals and blocks teach triage who matters.
  if (inputs.feedback) people::hooks::install_feedback(inputs.feedback);
  return std::make_shared<PeopleModule>(inputs.db);
}

}  // namespace orvel::runtime::domains
