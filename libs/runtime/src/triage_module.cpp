/*
 * Wires triage into the runtime: the classify worker, the daily digest timer, the erase hook and
 * the answer to whether a conversation is on screen. The presence object is published in the
 * context first and gets its tracker later, when register_hosts runs with the finished context.
 * Until then, or if the context has no tracker, it answers that nothing is on screen.
 */
#include "orvel/runtime/triage_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "orvel/kernel/due.h"
#include "orvel/kernel/jobs.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/digest_due.h"
#include "orvel/triage/requeue.h"

namespace orvel::runtime::domains {
namespace {

// The screen tracker as triage asks it; bound once the context holds the tracker.
class TrackerPresence final : public triage::ScreenPresence {
 public:
  void bind(std::shared_ptr<ScreenTracker> tracker) { tracker_ = std::move(tracker); }
  bool on_screen(std::int64_t conversation) const override {
    return tracker_ != nullptr && tracker_->on_screen(conversation);
  }

 private:
  std::shared_ptr<ScreenTracker> tracker_;
};

class TriageModule final : public Module {
 public:
  explicit TriageModule(store::Db db) : db_(std::move(db)) {}
  std::string_view name() const override { return "triage"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<triage::ScreenPresence>(presence_);
  }
  // The job queue is required and its absence fails the registration. The due scheduler is
  // optional; without one, no digest timer is set up and the result is still success.
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    presence_->bind(ctx.get<ScreenTracker>());
    auto jobs = ctx.service<kernel::Jobs>();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(kernel::JobKind::kClassify,
                             std::make_shared<triage::ClassifyWorker>());
    // The daily digest timer: its handler, and the first timer when none is pending.
    if (auto due = ctx.get<kernel::DueScheduler>()) {
      // The handler is registered before the timer is armed, so a timer that comes due at once
      // finds it.
      due->register_handler(kernel::DueKind::kDigestBuild, std::make_shared<triage::DigestDue>());
      const std::int64_t now = ctx.clock().now();
      const auto zone = triage::digest::zone_of(ctx.clock());
      // The write callback can only return a StoreError, so the real ApiError is carried out
      // through this variable.
      std::optional<kernel::ApiError> failed;
      auto armed = db_.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        auto ok = triage::digest::arm(tx, *due, now, zone);
        if (ok) return {};
        failed = std::move(ok.error());
        return std::unexpected(store::StoreError::query("digest timer not armed"));
      });
      // Checked before armed, which has failed too in this case but holds only the placeholder
      // error. An armed failure on its own comes from the database.
      if (failed) return std::unexpected(std::move(*failed));
      if (!armed) {
        return std::unexpected(
            kernel::ApiError(contract::error::ErrorCode::kInternal, "database error"));
      }
    }
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"triage", std::make_shared<triage::TriageErase>()}};
  }

 private:
  store::Db db_;
  // Const methods can still bind the tracker, since only the pointer is const there, not the
  // object it points to.
  std::shared_ptr<TrackerPresence> presence_ = std::make_shared<TrackerPresence>();
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> triage_module(const DomainInputs& inputs) {
  return std::make_shared<TriageModule>(inputs.db);
}

}  // namespace orvel::runtime::domains
