// The assist component: the one object every assist feature works through. It holds the
// service handles the features call (the kernel ports, the model client, the provider hub)
// and the in-memory tables they share: AI draft jobs, co-writing sessions, research runs
// waiting for the owner's approval and drafts already proofread. Nothing of it is stored;
// the tables start empty at every start of the application.
//
//   auto ports = std::make_shared<KernelPorts>(jobs, approvals);
//   auto assist = std::make_shared<Assist>(ports, llm, hub);
//   builder.provide(assist);                       // ctx.get<Assist>() finds it
//   erase.on_rows_deleted([assist](auto account) { assist->forget_account(account); });
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/assist/db.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/jobs.h"

namespace orvel::kernel {
class LlmClient;
class ProviderHub;
class SuggestionsApi;
struct SuggestionProposal;
}  // namespace orvel::kernel

namespace orvel::assist {

namespace cowrite {
class SessionBox;
struct Session;
}  // namespace cowrite

// How assist reaches drafts, the job queue and the owner's approvals. Each operation is the
// forwarded service's method, arguments and result unchanged.
class AssistPorts {
 public:
  virtual ~AssistPorts() = default;
  [[nodiscard]] virtual Result<contract::ids::DraftId> create_ai_draft(
      store::WriteTx& tx, const kernel::NewAiDraft& draft) = 0;
  [[nodiscard]] virtual Result<std::uint32_t> checkpoint_text(store::WriteTx& tx,
                                                              const contract::ids::DraftId& draft,
                                                              std::uint32_t rev,
                                                              contract::docv1::DocContent body) = 0;
  [[nodiscard]] virtual Result<std::uint32_t> replace_ai_text(store::WriteTx& tx,
                                                              const contract::ids::DraftId& draft,
                                                              std::uint32_t rev,
                                                              contract::docv1::DocContent body) = 0;
  [[nodiscard]] virtual Result<void> prepare_ai_text(const store::Connection& conn,
                                                     const contract::ids::DraftId& draft,
                                                     std::uint32_t rev,
                                                     const contract::docv1::DocContent& body,
                                                     bool replace) = 0;
  [[nodiscard]] virtual Result<void> set_active_job(store::WriteTx& tx,
                                                    const contract::ids::DraftId& draft,
                                                    std::optional<kernel::JobId> job) = 0;
  [[nodiscard]] virtual Result<bool> withdraw_ai_draft(store::WriteTx& tx,
                                                       const contract::ids::DraftId& draft) = 0;
  [[nodiscard]] virtual Result<void> enqueue(store::WriteTx& tx, kernel::JobKind kind,
                                             std::string_view subject_key, std::uint8_t priority,
                                             std::int64_t input_version) = 0;
  [[nodiscard]] virtual Result<kernel::ApprovalId> approval_request(
      store::WriteTx& tx, const kernel::ApprovalRequest& ask) = 0;
  [[nodiscard]] virtual Result<kernel::ApprovalCheck> approval_check(
      store::WriteTx& tx, const kernel::ApprovalId& id, const kernel::Digest& digest) = 0;
  [[nodiscard]] virtual Result<void> approval_consume(store::WriteTx& tx,
                                                      const kernel::Caller& caller,
                                                      const kernel::ApprovalId& id,
                                                      const kernel::Digest& digest) = 0;
  // A suggestion for the owner, stored pending by the suggestions service.
  [[nodiscard]] virtual Result<contract::ids::SuggestionId> propose(
      store::WriteTx& tx, const kernel::SuggestionProposal& proposal) = 0;
};

// The ports over the kernel's own services, bound once at assembly. Adds no check, no log
// and no error of its own.
class KernelPorts final : public AssistPorts {
 public:
  // Without drafts the draft ports answer INTERNAL "service not wired".
  // Without suggestions a proposal answers INTERNAL "service not wired".
  KernelPorts(std::shared_ptr<kernel::Jobs> jobs, std::shared_ptr<kernel::ApprovalGate> approvals,
              std::shared_ptr<kernel::DraftsApi> drafts = nullptr,
              std::shared_ptr<kernel::SuggestionsApi> suggestions = nullptr)
      : jobs_(std::move(jobs)),
        approvals_(std::move(approvals)),
        drafts_(std::move(drafts)),
        suggestions_(std::move(suggestions)) {}

  Result<contract::ids::DraftId> create_ai_draft(store::WriteTx& tx,
                                                 const kernel::NewAiDraft& draft) override;
  Result<std::uint32_t> checkpoint_text(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                        std::uint32_t rev,
                                        contract::docv1::DocContent body) override;
  Result<std::uint32_t> replace_ai_text(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                        std::uint32_t rev,
                                        contract::docv1::DocContent body) override;
  Result<void> prepare_ai_text(const store::Connection& conn, const contract::ids::DraftId& draft,
                               std::uint32_t rev, const contract::docv1::DocContent& body,
                               bool replace) override;
  Result<void> set_active_job(store::WriteTx& tx, const contract::ids::DraftId& draft,
                              std::optional<kernel::JobId> job) override;
  Result<bool> withdraw_ai_draft(store::WriteTx& tx, const contract::ids::DraftId& draft) override;

  Result<void> enqueue(store::WriteTx& tx, kernel::JobKind kind, std::string_view subject_key,
                       std::uint8_t priority, std::int64_t input_version) override;
  Result<kernel::ApprovalId> approval_request(store::WriteTx& tx,
                                              const kernel::ApprovalRequest& ask) override;
  Result<kernel::ApprovalCheck> approval_check(store::WriteTx& tx, const kernel::ApprovalId& id,
                                               const kernel::Digest& digest) override;
  Result<void> approval_consume(store::WriteTx& tx, const kernel::Caller& caller,
                                const kernel::ApprovalId& id,
                                const kernel::Digest& digest) override;
  Result<contract::ids::SuggestionId> propose(store::WriteTx& tx,
                                              const kernel::SuggestionProposal& proposal) override;

 private:
  std::shared_ptr<kernel::Jobs> jobs_;
  std::shared_ptr<kernel::ApprovalGate> approvals_;
  std::shared_ptr<kernel::DraftsApi> drafts_;
  std::shared_ptr<kernel::SuggestionsApi> suggestions_;
};

struct JobState;

// The AI draft jobs that can be attached to, by job id: at most 64, the oldest started
// forgotten first whatever its state (a running job keeps its state through its own task).
class JobTable {
 public:
  static constexpr std::size_t kMaxJobs = 64;
  void insert(const kernel::JobId& job, std::shared_ptr<JobState> state);
  [[nodiscard]] std::shared_ptr<JobState> get(const kernel::JobId& job) const;
  // Cancels and forgets the account's jobs; how many there were.
  std::size_t cancel_account(std::int64_t account);
  [[nodiscard]] std::size_t size() const;

 private:
  // Lock order: order_mutex_, then jobs_mutex_; never a job state's mutex under either.
  std::mutex order_mutex_;
  std::deque<kernel::JobId> order_;
  mutable std::mutex jobs_mutex_;
  std::map<kernel::JobId, std::shared_ptr<JobState>> jobs_;
};

// The co-writing sessions of the process, by session id, and the counter ids are minted
// from. Never more than 32 after an insert; a slot idle for more than 10,799,999 ms is
// expired.
class Sessions {
 public:
  struct Slot {
    std::shared_ptr<cowrite::SessionBox> session;
    kernel::CancelToken cancel;
    std::int64_t account = 0;
    std::int64_t last_used = 0;
  };
  struct Found {
    std::shared_ptr<cowrite::SessionBox> session;
    kernel::CancelToken cancel;
  };

  [[nodiscard]] Result<contract::Uuid> mint(const contract::ids::DraftId& draft, std::int64_t now);
  // Sweeps expired slots, evicts the least recently used down to 31 (cancelling their
  // tokens) and adds the session.
  void insert(cowrite::Session session, std::int64_t now);
  [[nodiscard]] Result<Found> get(const kernel::Caller& caller, const contract::Uuid& id,
                                  std::int64_t now);
  // Removes the session and cancels its token; false (nothing changes) when it is unknown
  // or outside the caller's accounts.
  bool cancel(const kernel::Caller& caller, const contract::Uuid& id);
  // Drops the account's sessions, cancelling their tokens; how many there were.
  std::size_t drop_account(std::int64_t account);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::mutex mint_mutex_;
  std::uint64_t minted_ = 0;
};

// Research runs waiting for the owner's decision on their queries, by research id.
class Waiters {
 public:
  enum class Wake : std::uint8_t { kDecided, kGone };
  // The wake-up of one waiting run: `fired` is cancelled once, after `how` is set.
  struct Signal {
    kernel::CancelToken fired;
    std::optional<Wake> how() const;

   private:
    friend class Waiters;
    mutable std::mutex mutex;
    std::optional<Wake> wake;
  };
  // The run's wake-up signal, created when absent. A signal that already fired is handed
  // out once more (the pending wake-up, consumed by this wait) and its entry starts afresh.
  std::shared_ptr<Signal> get(std::int64_t research, std::int64_t account);
  // Removes the run's entry: its waiting ended.
  void done(std::int64_t research);
  // Wakes the run as decided and leaves its entry; false when the research has none.
  bool wake(std::int64_t research);
  // Wakes the account's runs as gone (they end "not found"); how many there were.
  std::size_t wake_account(std::int64_t account);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::int64_t account = 0;
    std::shared_ptr<Signal> signal;
  };
  static void fire(Signal& signal, Wake how);
  mutable std::mutex mutex_;
  std::map<std::int64_t, Entry> waiting_;
};

// What proofreading already checked, per draft: a fingerprint of account, identity,
// recipients and body, and the checks that ran on it in the order first recorded. A new
// fingerprint starts the list afresh; beyond 512 drafts the whole table is emptied.
class Proofed {
 public:
  static constexpr std::size_t kMaxDrafts = 512;
  using Fingerprint = std::array<std::uint8_t, 32>;
  void record(const std::string& draft, std::int64_t account, const Fingerprint& fingerprint,
              const std::vector<std::string>& checks);
  [[nodiscard]] bool checked(const std::string& draft, const Fingerprint& fingerprint,
                             std::string_view check) const;
  std::size_t drop_account(std::int64_t account);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::int64_t account = 0;
    Fingerprint fingerprint{};
    std::vector<std::string> checks;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> drafts_;
};

class Assist {
 public:
  Assist(std::shared_ptr<AssistPorts> ports, std::shared_ptr<kernel::LlmClient> llm,
         std::shared_ptr<kernel::ProviderHub> hub);

  const std::shared_ptr<AssistPorts>& ports() const { return ports_; }
  const std::shared_ptr<kernel::LlmClient>& llm() const { return llm_; }
  // Assembly binds the model client here when another module makes it, before any
  // operation runs; never afterwards.
  void bind_llm(std::shared_ptr<kernel::LlmClient> llm) { llm_ = std::move(llm); }
  const std::shared_ptr<kernel::ProviderHub>& hub() const { return hub_; }
  Waiters& waiters() const { return *waiters_; }
  JobTable& jobs() { return jobs_; }
  Sessions& sessions() { return sessions_; }
  Proofed& proofed() { return proofed_; }

  // After an account's rows are erased: its AI draft jobs are cancelled, its co-writing
  // sessions and proofread entries dropped, and its research runs woken to end "not found",
  // so nothing keeps calling the model or writing for an account that is gone.
  void forget_account(std::int64_t account);

 private:
  std::shared_ptr<AssistPorts> ports_;
  std::shared_ptr<kernel::LlmClient> llm_;
  std::shared_ptr<Waiters> waiters_;
  std::shared_ptr<kernel::ProviderHub> hub_;
  JobTable jobs_;
  Sessions sessions_;
  Proofed proofed_;
};

}  // namespace orvel::assist
