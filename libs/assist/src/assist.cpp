/*
 * Forwards the assistant's storage work to the kernel's services on the transaction or connection
 * the caller passes in, and keeps its in-memory state for jobs, research waits and proofreading. A
 * job goes into the bounded JobTable, is looked up there by id and is cancelled through its token.
 * A research wait takes a Signal from Waiters, blocks on its token and then asks how() why it
 * woke. Proofed remembers which checks ran against which fingerprint of a draft. The tables guard
 * themselves with their own mutexes and fire tokens after releasing them; forget_account clears
 * one account from them in turn.
 */
#include "orvel/assist/assist.h"

#include <algorithm>
#include <utility>

#include "orvel/assist/job_state.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/provider_hub.h"

namespace orvel::assist {

// ---- ports ----------------------------------------------------------------------------------

Result<contract::ids::DraftId> KernelPorts::create_ai_draft(store::WriteTx& tx,
                                                            const kernel::NewAiDraft& draft) {
  // drafts_ may be unset, so the draft methods answer not_wired before touching it, and a process
  // without drafts gets an error instead of a null dereference.
  if (!drafts_) return std::unexpected(kernel::Ctx::not_wired());
  return drafts_->create_ai_draft(tx, draft);
}

Result<std::uint32_t> KernelPorts::checkpoint_text(store::WriteTx& tx,
                                                   const contract::ids::DraftId& draft,
                                                   std::uint32_t rev,
                                                   contract::docv1::DocContent body) {
  // The test comes before the body is moved on; a not-wired call therefore consumes nothing beyond
  // its own by-value copy.
  if (!drafts_) return std::unexpected(kernel::Ctx::not_wired());
  return drafts_->checkpoint_text(tx, draft, rev, std::move(body));
}

Result<std::uint32_t> KernelPorts::replace_ai_text(store::WriteTx& tx,
                                                   const contract::ids::DraftId& draft,
                                                   std::uint32_t rev,
                                                   contract::docv1::DocContent body) {
  if (!drafts_) return std::unexpected(kernel::Ctx::not_wired());
  return drafts_->replace_ai_text(tx, draft, rev, std::move(body));
}

Result<void> KernelPorts::prepare_ai_text(const store::Connection& conn,
                                          const contract::ids::DraftId& draft, std::uint32_t rev,
                                          const contract::docv1::DocContent& body, bool replace) {
  if (!drafts_) return std::unexpected(kernel::Ctx::not_wired());
  return drafts_->prepare_ai_text(conn, draft, rev, body, replace);
}

Result<void> KernelPorts::set_active_job(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                         std::optional<kernel::JobId> job) {
  if (!drafts_) return std::unexpected(kernel::Ctx::not_wired());
  return drafts_->set_active_job(tx, draft, job);
}

Result<bool> KernelPorts::withdraw_ai_draft(store::WriteTx& tx,
                                            const contract::ids::DraftId& draft) {
  if (!drafts_) return std::unexpected(kernel::Ctx::not_wired());
  return drafts_->withdraw_ai_draft(tx, draft);
}

Result<void> KernelPorts::enqueue(store::WriteTx& tx, kernel::JobKind kind,
                                  std::string_view subject_key, std::uint8_t priority,
                                  std::int64_t input_version) {
  // jobs_ is used without a null test, as approvals_ is below, so both must be set before these
  // methods are called.
  return jobs_->enqueue(tx, kind, subject_key, priority, input_version);
}

Result<contract::ids::SuggestionId> KernelPorts::propose(
    store::WriteTx& tx, const kernel::SuggestionProposal& proposal) {
  if (!suggestions_) return std::unexpected(kernel::Ctx::not_wired());
  return suggestions_->propose(tx, proposal);
}

Result<kernel::ApprovalId> KernelPorts::approval_request(store::WriteTx& tx,
                                                         const kernel::ApprovalRequest& ask) {
  return approvals_->request(tx, ask);
}

Result<kernel::ApprovalCheck> KernelPorts::approval_check(store::WriteTx& tx,
                                                          const kernel::ApprovalId& id,
                                                          const kernel::Digest& digest) {
  return approvals_->check(tx, id, digest);
}

Result<void> KernelPorts::approval_consume(store::WriteTx& tx, const kernel::Caller& caller,
                                           const kernel::ApprovalId& id,
                                           const kernel::Digest& digest) {
  return approvals_->consume(tx, caller, id, digest);
}

// ---- AI draft jobs -----------------------------------------------------------------------------

void JobTable::insert(const kernel::JobId& job, std::shared_ptr<JobState> state) {
  // Lock order is order_mutex_, then jobs_mutex_, here and in cancel_account. Taking them the
  // other way round in new code could deadlock against these two.
  std::lock_guard order(order_mutex_);
  std::lock_guard jobs(jobs_mutex_);
  order_.push_back(job);
  jobs_.insert_or_assign(job, std::move(state));
  // The oldest insertions go first, so one new job in a full table evicts one old one. Eviction
  // only drops the table's reference: it cancels nothing, and whoever still holds the shared_ptr
  // keeps a working state.
  while (order_.size() > kMaxJobs) {
    jobs_.erase(order_.front());
    order_.pop_front();
  }
}

// Hands out shared ownership, so the state outlives a later eviction or cancellation. Null means
// the job is unknown or already gone.
std::shared_ptr<JobState> JobTable::get(const kernel::JobId& job) const {
  std::lock_guard lock(jobs_mutex_);
  auto found = jobs_.find(job);
  return found == jobs_.end() ? nullptr : found->second;
}

std::size_t JobTable::cancel_account(std::int64_t account) {
  std::vector<kernel::CancelToken> tokens;
  {
    std::lock_guard order(order_mutex_);
    std::lock_guard lock(jobs_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      // account and token never change after creation: read without the state's mutex.
      if (it->second->account == account) {
        tokens.push_back(it->second->token);
        // The id has to leave order_ together with jobs_; a leftover would count towards kMaxJobs
        // and push out live jobs early.
        std::erase(order_, it->first);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Cancelled outside the locks: a job's cancel callback may look at the table.
  for (const auto& token : tokens) token.cancel();
  return tokens.size();
}

std::size_t JobTable::size() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

// ---- research waiters --------------------------------------------------------------------------

std::optional<Waiters::Wake> Waiters::Signal::how() const {
  std::lock_guard lock(mutex);
  return wake;
}

// The first reason wins: a second fire leaves wake as it is. The reason is stored before the token
// is cancelled, so a waiter released by the token finds how() filled in. The cancel runs outside
// signal.mutex because a callback may call how(), which takes that mutex.
void Waiters::fire(Signal& signal, Wake how) {
  {
    std::lock_guard lock(signal.mutex);
    if (!signal.wake) signal.wake = how;
  }
  signal.fired.cancel();
}

// Registers the research on its first wait and shares one Signal between waits that overlap. The
// account is recorded by that first call and not changed by later ones.
std::shared_ptr<Waiters::Signal> Waiters::get(std::int64_t research, std::int64_t account) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(research);
  if (found == waiting_.end()) {
    auto signal = std::make_shared<Signal>();
    waiting_.emplace(research, Entry{account, signal});
    return signal;
  }
  // A signal that fired between two waits is still returned once, already fired, so that wake is
  // not lost: this caller returns at once and the following one blocks on the replacement.
  auto signal = found->second.signal;
  // A fired token stays fired: the next wait takes a fresh one, or it would never block again.
  if (signal->fired.cancelled()) found->second.signal = std::make_shared<Signal>();
  return signal;
}

void Waiters::done(std::int64_t research) {
  std::lock_guard lock(mutex_);
  waiting_.erase(research);
}

// Leaves the entry in place, unlike wake_account, so that a decision arriving while nobody is
// blocked is still found by the next get. False means no wait is registered for this research.
bool Waiters::wake(std::int64_t research) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(research);
    if (found == waiting_.end()) return false;
    signal = found->second.signal;
  }
  fire(*signal, Wake::kDecided);
  return true;
}

std::size_t Waiters::wake_account(std::int64_t account) {
  std::vector<std::shared_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.account == account) {
        // The signal is moved out before its entry is erased, which keeps it alive until it is
        // fired below, after mutex_ is released.
        woken.push_back(std::move(it->second.signal));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& signal : woken) fire(*signal, Wake::kGone);
  return woken.size();
}

std::size_t Waiters::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// ---- proofread memory --------------------------------------------------------------------------

void Proofed::record(const std::string& draft, std::int64_t account, const Fingerprint& fingerprint,
                     const std::vector<std::string>& checks) {
  std::lock_guard lock(mutex_);
  // A record that finds more than kMaxDrafts entries starts the table afresh, whichever
  // draft it is for.
  if (drafts_.size() > kMaxDrafts) drafts_.clear();
  // Creates the entry for a draft not seen before; for a known draft the account is overwritten
  // with the latest one.
  auto& entry = drafts_[draft];
  entry.account = account;
  // Checks count for one fingerprint only. When the fingerprint differs, the earlier results are
  // dropped before the new ones are added; when it is the same, the new checks join the old
  // without duplicates.
  if (entry.fingerprint != fingerprint) {
    entry.fingerprint = fingerprint;
    entry.checks.clear();
  }
  for (const auto& check : checks) {
    if (std::find(entry.checks.begin(), entry.checks.end(), check) == entry.checks.end()) {
      entry.checks.push_back(check);
    }
  }
}

bool Proofed::checked(const std::string& draft, const Fingerprint& fingerprint,
                      std::string_view check) const {
  std::lock_guard lock(mutex_);
  auto found = drafts_.find(draft);
  // An unknown draft and a changed fingerprint both read as not checked, so the check is due
  // again.
  if (found == drafts_.end() || found->second.fingerprint != fingerprint) return false;
  const auto& checks = found->second.checks;
  return std::find(checks.begin(), checks.end(), check) != checks.end();
}

std::size_t Proofed::drop_account(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return std::erase_if(drafts_,
                       [account](const auto& entry) { return entry.second.account == account; });
}

std::size_t Proofed::size() const {
  std::lock_guard lock(mutex_);
  return drafts_.size();
}

// ---- the component -----------------------------------------------------------------------------

Assist::Assist(std::shared_ptr<AssistPorts> ports, std::shared_ptr<kernel::LlmClient> llm,
               std::shared_ptr<kernel::ProviderHub> hub)
    : ports_(std::move(ports)),
      llm_(std::move(llm)),
      waiters_(std::make_shared<Waiters>()),
      hub_(std::move(hub)) {}

// The four steps run one after another with no lock around them, so work running at the same time
// can see some tables cleared and others not yet. Waiters of the account wake with kGone rather
// than kDecided.
void Assist::forget_account(std::int64_t account) {
  jobs_.cancel_account(account);
  sessions_.drop_account(account);
  proofed_.drop_account(account);
  waiters_->wake_account(account);
}

}  // namespace orvel::assist
