// The actions worker loop and the start-up recovery before it.
#include "orvel/actions/worker.h"

#include "orvel/actions/flusher.h"
#include "orvel/actions/gmail_filters.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/states.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/broadcast.h"
#include "orvel/base/log.h"
#include "orvel/contract/enums.h"
#include "orvel/kernel/wake.h"
#include "orvel/store/mailbox.h"
#include "stmt.h"

namespace orvel::actions::worker {
namespace {

constexpr std::string_view kWorkerLog = "orvel_actions::worker";
constexpr std::string_view kFlushLog = "orvel_actions::flusher";

std::string code_of(const ApiError& e) { return contract::error::wire_name(e.code); }

// Claimed jobs a pass did not start go back to pending when it stops early.
class ClaimGuard {
 public:
  ClaimGuard(const store::Db& db, std::vector<remote_jobs::Job> jobs)
      : db_(db), jobs_(std::move(jobs)) {}
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard() {
    if (next_ >= jobs_.size()) return;
    std::vector<remote_jobs::Job> left(jobs_.begin() + static_cast<std::ptrdiff_t>(next_),
                                       jobs_.end());
    auto done = write_job(db_, [&](store::WriteTx& tx) { return remote_jobs::unclaim(tx, left); });
    if (!done) log::warn(kWorkerLog, "claimed remote jobs left running");
  }
  const std::vector<remote_jobs::Job>& jobs() const { return jobs_; }
  void started(std::size_t i) { next_ = i + 1; }

 private:
  const store::Db& db_;
  std::vector<remote_jobs::Job> jobs_;
  std::size_t next_ = 0;
};

}  // namespace

Result<Recovery> recover_in(store::WriteTx& tx, Actions& actions) {
  Recovery out;
  ORVEL_TRY_MAP(auto intents, store::mailbox::recover_label_intents(tx.conn(), tx.now()), db::sql);
  out.intents = static_cast<std::uint64_t>(intents);
  ORVEL_TRY(auto sends, outbox::recover(outbox::clone_services(actions), tx, tx.now()));
  out.unknown = static_cast<std::uint64_t>(sends.made_unknown);
  out.review = static_cast<std::uint64_t>(sends.to_review);
  ORVEL_TRY(out.remote, remote_jobs::recover(tx.conn(), &gmail_filters::recover));
  ORVEL_TRY(auto pinned, pins::backfill_starred(tx));
  if (pinned > 0) {
    log::info(kWorkerLog, "starred conversations pinned", {{"conversations", pinned}});
  }
  if (out.unknown + out.review > 0) tx.changed(contract::enums::Topic::kOutbox);
  return out;
}

Result<Recovery> recover(Actions& actions, const store::Db& db) {
  return write_job(db, [&](store::WriteTx& tx) { return recover_in(tx, actions); });
}

asio::awaitable<Result<void>> pass(kernel::Ctx ctx) {
  ORVEL_CO_TRY(auto actions, ctx.service<Actions>());
  ORVEL_CO_TRY(auto db, ctx.service<store::Db>());
  ORVEL_CO_TRY(auto accounts, read_job(*db, [](const store::Connection& c) {
                 return flusher::accounts_with_intents(c);
               }));
  for (auto account : accounts) {
    auto ticking = flusher::tick_account(ctx, account);
    auto report = co_await std::move(ticking);
    if (!report) {
      log::warn(kFlushLog, "flusher tick failed",
                {{"account", account}, {"code", code_of(report.error())}});
    }
  }
  ORVEL_CO_TRY(auto claimed,
               write_job(*db, [](store::WriteTx& tx) { return remote_jobs::claim(tx); }));
  ClaimGuard guard(*db, std::move(claimed));
  for (std::size_t i = 0; i < guard.jobs().size(); ++i) {
    const auto& job = guard.jobs()[i];
    guard.started(i);
    ORVEL_CO_TRY(bool waiting,
                 write_job(*db, [&](store::WriteTx& tx) { return remote_jobs::start(tx, job); }));
    if (!waiting) continue;
    auto executing = remote_jobs::execute(ctx, db, job);
    const remote_jobs::JobOutcome outcome = co_await std::move(executing);
    ORVEL_CO_TRY(auto note, write_job(*db, [&](store::WriteTx& tx) {
                   return remote_jobs::finish(tx, job, outcome);
                 }));
    if (note) notify::deliver(ctx, {std::move(*note)});
  }
  notify::deliver(ctx, actions->notes().drain());
  co_return Result<void>{};
}

// Whether an action committed since the last look: every change set an action made names
// it as its cause; a receiver that fell behind may have missed one.
// A closed feed is let go.
bool action_committed(std::optional<store::ChangeReceiver>& feed) {
  bool acted = false;
  while (feed) {
    auto got = feed->try_recv();
    if (got.status == base::ReceiveStatus::kEmpty) break;
    if (got.status == base::ReceiveStatus::kClosed) {
      feed.reset();
      break;
    }
    if (got.status == base::ReceiveStatus::kLagged ||
        (got.value && *got.value && (*got.value)->cause)) {
      acted = true;
    }
  }
  return acted;
}

asio::awaitable<void> run(kernel::Ctx ctx, kernel::CancelToken shutdown) {
  auto actions = ctx.get<Actions>();
  if (!actions) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto db = ctx.get<store::Db>();
  std::optional<store::ChangeReceiver> feed;
  if (db) feed.emplace(db->subscribe());
  for (;;) {
    // The ticket comes before the pass, so a wake while it works ends the next wait at once.
    auto ticket = actions->wake().subscribe(executor);
    (void)action_committed(feed);
    auto passing = pass(ctx);
    auto done = co_await std::move(passing);
    if (!done)
      log::warn(kWorkerLog, "actions worker tick failed", {{"code", code_of(done.error())}});
    // Wait for a wake, an action committed by anyone, or the sleep to end. The feed rings the
    // ticket on every commit; commits that no action made are slept through.
    const auto until = std::chrono::steady_clock::now() + kSleep;
    for (;;) {
      if (action_committed(feed)) break;
      if (feed && feed->notify_when_ready([ticket] { ticket->ring(); })) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!co_await kernel::wait_for_wake(ticket, shutdown, left)) co_return;
      if (ticket->woken()) break;
    }
  }
}

}  // namespace orvel::actions::worker
