// The classify job: one queued "classify" job runs its message from the subject key to one
// committed write: prepare in a read job, plan, ask the model outside any transaction (one
// retry after an unusable answer), commit in one write job while the job is still current,
// then raise the notification and settle the AI calendar event of the mail.
//
//   jobs->register_worker(JobKind::kClassify, std::make_shared<triage::ClassifyWorker>());
//   auto ports = triage::KernelPorts::from_ctx(ctx);   // for the commit and the flush
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "orvel/kernel/jobs.h"
#include "orvel/triage/classify.h"

namespace orvel::kernel {
class ActionsApi;
class OutcomeHooks;
class WriteBatch;
}  // namespace orvel::kernel

namespace orvel::triage {

// Whether a conversation is shown in at least one window; the runtime's screen tracker.
class ScreenPresence {
 public:
  virtual ~ScreenPresence() = default;
  [[nodiscard]] virtual bool on_screen(std::int64_t conversation) const = 0;
};

// The kernel services triage writes through, each empty when none was registered.
struct KernelPorts {
  std::shared_ptr<kernel::ActionsApi> actions;
  std::shared_ptr<kernel::Jobs> jobs;
  std::shared_ptr<kernel::OutcomeHooks> outcomes;
  std::shared_ptr<ScreenPresence> screen;

  [[nodiscard]] static KernelPorts from_ctx(const kernel::Ctx& ctx);
  // The four calls of the commit and the flush, bound to these ports.
  [[nodiscard]] classify::CommitPorts commit_ports() const;
};

namespace hooks {

// The whole classify pass of the job's message. With a batch, its commit shares a
// transaction with the other runs' commits that wait with it.
asio::awaitable<std::expected<void, ApiError>> run_classify(kernel::Ctx ctx, kernel::JobLease lease,
                                                            kernel::WriteBatch* batch = nullptr);

}  // namespace hooks

class ClassifyWorker final : public kernel::JobWorker {
 public:
  ClassifyWorker();
  ~ClassifyWorker() override;
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;

 private:
  // The lanes' commits that reach the writer together go in one transaction.
  std::unique_ptr<kernel::WriteBatch> batch_;
};

// Whether one message belongs to one prompt view ("view:<id>:msg:<id>" jobs).
class ReclassifyWorker final : public kernel::JobWorker {
 public:
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;
};

// Whether a sent message awaits a reply: one "msg:<id>" auto_track job per message, decided
// by the model outside any transaction and committed as its one check row.
class AutoTrackWorker final : public kernel::JobWorker {
 public:
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;
};

}  // namespace orvel::triage
