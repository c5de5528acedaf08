/*
 * Plugs triage into the runtime: it provides two ports through the context, lists numbered repair
 * steps, registers job workers and a timer handler, and adds an erase hook. The screen presence is
 * handed out by provide() but gets its tracker only in register_hosts(), so both work on one
 * object that the module keeps. Each repair runs in the write transaction it is given and returns
 * its counts, and an error from its work fails that step. A missing job service fails the
 * registration, while a missing due scheduler only leaves the digest timer out.
 */
#include "modules/triage_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/runtime/screen_tracker.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_event_details.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/digest_due.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/one_liner.h"
#include "orvel/triage/requeue.h"
#include "orvel/triage/todos.h"

namespace orvel::runtime::domains {
namespace {

// The screen tracker as triage asks it; bound once the context holds the tracker.
class TrackerPresence final : public triage::ScreenPresence {
 public:
  void bind(std::shared_ptr<ScreenTracker> tracker) { tracker_ = std::move(tracker); }
  // Until bind() has run, or when the context held no tracker, no conversation counts as on
  // screen.
  bool on_screen(std::int64_t conversation) const override {
    return tracker_ != nullptr && tracker_->on_screen(conversation);
  }

 private:
  std::shared_ptr<ScreenTracker> tracker_;
};

// The moves held back while a thread was shown, through the ports of the context.
class TriageDeferredMoves final : public kernel::DeferredMoves {
 public:
  std::expected<std::uint32_t, kernel::ApiError> flush(store::WriteTx& tx, const kernel::Ctx& ctx,
                                                       kernel::ThreadId thread,
                                                       std::int64_t now) override {
    // The ports are looked up at each flush, and the held-back moves are written in the caller's
    // transaction, so they commit or roll back with it.
    const auto ports = triage::KernelPorts::from_ctx(ctx);
    return triage::classify::flush_deferred(tx, thread.value(), now, ports.commit_ports());
  }
};

template <class F>
RepairBody triage_step(int number, std::string field, F fn) {
  return {.step = number,
          .in_tx = [field = std::move(field), fn](store::WriteTx& tx,
                                                  const RepairEnv& env) -> RepairResult {
            ORVEL_TRY(auto n, fn(tx, env));
            return counted(field, n);
          }};
}

class TriageModule final : public Module {
 public:
  std::string_view name() const override { return "triage"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<triage::ScreenPresence>(presence_);
    builder.provide<kernel::DeferredMoves>(std::make_shared<TriageDeferredMoves>());
  }
  std::vector<RepairBody> repairs() const override {
    using namespace triage;
    std::vector<RepairBody> out;
    out.push_back(triage_step(8, "todos", [](store::WriteTx& tx, const RepairEnv& env) {
      return todos::backfill_due(tx, env.now, env.zone);
    }));
    out.push_back(triage_step(9, "mailboxes", [](store::WriteTx& tx, const RepairEnv& env) {
      return auto_track::stamp_missing(tx.conn(), env.now);
    }));
    out.push_back(triage_step(10, "one_liners", [](store::WriteTx& tx, const RepairEnv& env) {
      return one_liner::backfill(tx, env.zone);
    }));
    out.push_back(triage_step(13, "conversations", [](store::WriteTx& tx, const RepairEnv& env) {
      return extraction::recheck_otp_rule(tx, env.zone);
    }));
    // Written out in full because this step returns the touched messages beside the count, which
    // triage_step cannot carry.
    out.push_back(
        {.step = 14, .in_tx = [](store::WriteTx& tx, const RepairEnv& env) -> RepairResult {
           ORVEL_TRY(auto messages, ai_event_details::backfill(tx, env.now));
           // The size has to be read before the list is moved into the counts on the next line.
           auto counts = counted("events", static_cast<std::int64_t>(messages.size()));
           counts.messages = std::move(messages);
           return counts;
         }});
    // The daily digest's first timer, when none is pending.
    out.push_back(
        {.step = 24, .in_tx = [](store::WriteTx& tx, const RepairEnv& env) -> RepairResult {
           // Without a scheduler the step still succeeds; either way it reports no counts.
           if (auto due = env.ctx.get<kernel::DueScheduler>()) {
             ORVEL_TRY_VOID(digest::arm(tx, *due, env.now, env.zone));
           }
           return RepairCounts{};
         }});
    return out;
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    // This reaches the object that provide() already gave out, so holders of the port see the
    // tracker from here on.
    presence_->bind(ctx.get<ScreenTracker>());
    auto jobs = ctx.service<kernel::Jobs>();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(kernel::JobKind::kClassify,
                             std::make_shared<triage::ClassifyWorker>());
    (*jobs)->register_worker(kernel::JobKind::kReclassify,
                             std::make_shared<triage::ReclassifyWorker>());
    (*jobs)->register_worker(kernel::JobKind::kAutoTrack,
                             std::make_shared<triage::AutoTrackWorker>());
    // The daily digest timer's handler; the start-up pass arms the first timer.
    if (auto due = ctx.get<kernel::DueScheduler>()) {
      due->register_handler(kernel::DueKind::kDigestBuild, std::make_shared<triage::DigestDue>());
    }
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"triage", std::make_shared<triage::TriageErase>()}};
  }

 private:
  // Made with the module, so provide() never hands out null. The const methods can still bind it,
  // as the constness of a shared_ptr does not extend to what it points to.
  std::shared_ptr<TrackerPresence> presence_ = std::make_shared<TrackerPresence>();
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> triage_module(
    const DomainInputs& /*inputs*/) {
  return std::make_shared<TriageModule>();
}

}  // namespace orvel::runtime::domains
