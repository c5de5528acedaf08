// One flusher pass for one account: claim, check delivered writes at Gmail, send the due
// writes in grouped calls and settle each call.
#include <deque>

#include "orvel/actions/flusher.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/log.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/provider_hub.h"

namespace orvel::actions::flusher {
namespace {

constexpr std::string_view kFlusherLog = "orvel_actions::flusher";
namespace kp = kernel::provider;
using kernel::PError;

struct Settling {
  FailKind kind = FailKind::kRetry;
  std::string_view reason;
};

// The first matching test wins, and an error that matches none of them becomes a plain kRetry.
// CursorExpired and Transient get kRetryUncertain instead, so complete_err can tell the two kinds
// of retry apart even though both carry the reason "retry".
Settling settling_of(const PError& e) {
  if (e.is<PError::ReauthRequired>()) return {FailKind::kPaused, "authReauthRequired"};
  if (e.is<PError::InsufficientScope>()) return {FailKind::kReadOnly, "insufficientScope"};
  if (e.is<PError::CursorExpired>() || e.is<PError::Transient>()) {
    return {FailKind::kRetryUncertain, "retry"};
  }
  if (e.is<PError::NotFound>()) return {FailKind::kGone, "notFound"};
  if (e.is<PError::Permanent>()) return {FailKind::kFailed, "actionFailed"};
  return {FailKind::kRetry, "retry"};
}

// Claimed writes not settled when the pass ends early go back to pending at once, flagged as
// possibly sent, instead of waiting in flight for the next start.
class Unsettled {
 public:
  explicit Unsettled(std::shared_ptr<store::Db> db) : db_(std::move(db)) {}
  Unsettled(const Unsettled&) = delete;
  Unsettled& operator=(const Unsettled&) = delete;
  // Runs on every way out of the pass, including the early returns when a settling write fails. A
  // destructor cannot hand an error back, so a failed release is only logged and those writes stay
  // in flight.
  ~Unsettled() {
    if (left_.empty()) return;
    auto done = write_job(*db_, [&](store::WriteTx& tx) { return release(tx, left_); });
    if (!done) log::warn(kFlusherLog, "unsettled label writes left in flight");
  }
  // Replaces the whole list instead of adding to it. A batch just popped is no longer in the
  // queue, so it must be passed as current or an early end would lose track of it. The batches are
  // copied, so the queue may change freely afterwards.
  void hold(std::deque<batching::Batch>& queue, const batching::Batch* current) {
    left_.assign(queue.begin(), queue.end());
    if (current != nullptr) left_.push_back(*current);
  }
  void clear() { left_.clear(); }

 private:
  std::shared_ptr<store::Db> db_;
  std::vector<batching::Batch> left_;
};

// Ids a, b with keys for messages 1, 1, 2 give two batches: a with the first two keys and b with
// the third. Labels to add and remove are the same in each.
std::vector<batching::Batch> split_by_message(const batching::Batch& b) {
  std::vector<batching::Batch> out;
  // Keys come message by message in the order of the ids, every message with at least one.
  std::map<std::string, std::size_t> index;
  for (const auto& id : b.ids) {
    // A repeated id opens no second batch, because emplace succeeds only the first time.
    if (index.emplace(id, out.size()).second) {
      out.push_back({{id}, b.add, b.remove, {}});
    }
  }
  std::size_t at = 0;
  std::int64_t last = 0;
  bool first = true;
  for (const auto& k : b.keys) {
    // A change of message_id moves on to the next batch. The ids are remote and the keys local, so
    // only their common order ties them together.
    if (!first && k.message_id != last) ++at;
    first = false;
    last = k.message_id;
    if (at < out.size()) out[at].keys.push_back(k);
  }
  return out;
}

// At most kSettlePart keys per settling write.
constexpr std::size_t kSettlePart = 250;

// 600 keys become parts of 250, 250 and 100. Split parts carry keys and labels but leave ids
// empty, so they serve for settling and not for another provider call; a batch of 250 keys or
// fewer comes back whole.
std::vector<batching::Batch> settle_parts(const batching::Batch& b) {
  if (b.keys.size() <= kSettlePart) return {b};
  std::vector<batching::Batch> out;
  for (std::size_t i = 0; i < b.keys.size(); i += kSettlePart) {
    batching::Batch part;
    part.add = b.add;
    part.remove = b.remove;
    part.keys.assign(
        b.keys.begin() + static_cast<std::ptrdiff_t>(i),
        b.keys.begin() + static_cast<std::ptrdiff_t>(std::min(b.keys.size(), i + kSettlePart)));
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

void toast(const kernel::Ctx& ctx, std::string_view key) {
  ctx.bus().emit(kernel::ToastEvent{std::string(key), {}, std::nullopt, false});
}

namespace {

// Asks Gmail how the writes it took show now, and settles them by what it shows.
asio::awaitable<Result<void>> confirm_delivered(const kernel::Ctx& ctx, const store::Db& db,
                                                kp::MailProvider& mail,
                                                const std::vector<Delivered>& delivered,
                                                TickReport& report) {
  // Several delivered writes may concern one message, so the set asks for each message once.
  std::set<std::string> ids;
  for (const auto& d : delivered) ids.insert(d.message_remote_id);
  auto asking = mail.get_many({ids.begin(), ids.end()}, kp::MessageFormat::kMinimal,
                              kp::Priority::kInteractive);
  auto fetched = co_await std::move(asking);
  std::map<std::string, std::vector<std::string>> shown;
  // A failed fetch does not end the pass: shown stays empty and check_delivered still runs with
  // it.
  if (fetched) {
    for (auto& f : *fetched) {
      // An answer that is no RemoteMessage leaves its id out of shown, which differs from a
      // message present with an empty label list.
      if (auto* m = std::get_if<kp::RemoteMessage>(&f)) shown[m->id] = m->label_ids;
    }
  }
  ORVEL_CO_TRY(auto checked, write_job(db, [&](store::WriteTx& tx) {
                 return check_delivered(tx, delivered, shown);
               }));
  report.confirmed += checked.confirmed;
  report.conflicts += checked.conflicts;
  report.retried += checked.resent;
  if (checked.conflicts > 0) toast(ctx, "toast.actionPartlyFailed");
  co_return Result<void>{};
}

// Counts a failed call's writes by how they settle; a pause holds back the calls after it.
void count_failure(FailKind kind, std::size_t writes, TickReport& report, bool& paused) {
  switch (kind) {
    case FailKind::kPaused:
      // The caller's flag stops further provider calls in the loop, while the report's flag tells
      // whoever asked for the pass.
      paused = true;
      report.paused = true;
      break;
    case FailKind::kReadOnly:
    case FailKind::kFailed:
      report.failed += writes;
      break;
    case FailKind::kRetry:
    case FailKind::kRetryUncertain:
      report.retried += writes;
      break;
    // Writes to a message that is gone are neither failed nor retried, so no counter moves.
    case FailKind::kGone:
      break;
  }
}

}  // namespace

// The context is taken by value, so the coroutine owns it across its suspensions.
asio::awaitable<Result<TickReport>> tick_account(kernel::Ctx ctx, std::int64_t account) {
  ORVEL_CO_TRY(auto db, ctx.service<store::Db>());
  ORVEL_CO_TRY(auto hub, ctx.service<kernel::ProviderHub>());
  auto sync_control = ctx.get<kernel::SyncControl>();
  std::optional<SyncNotice> notice;
  // The notice holds a bare pointer, so sync_control has to stay alive in this frame until the
  // last complete_err.
  if (sync_control) notice = SyncNotice{account, sync_control.get()};

  // Confirming and claiming share one transaction, so an error in either returns before anything
  // is sent.
  ORVEL_CO_TRY(auto claimed, write_job(*db, [&](store::WriteTx& tx) -> Result<Claimed> {
                 Claimed c;
                 ORVEL_TRY(c.delivered, confirm_pass(tx, account, c.report));
                 ORVEL_TRY(c.due, claim(tx, account));
                 return c;
               }));
  // Starts from what confirm_pass already counted; the later steps add to it.
  TickReport report = claimed.report;
  if (claimed.delivered.empty() && claimed.due.empty()) co_return report;

  std::deque<batching::Batch> queue;
  for (auto& b : batching::group(claimed.due)) queue.push_back(std::move(b));
  // The guard takes over the claimed batches before the first step that can return early or
  // suspend.
  Unsettled guard(db);
  guard.hold(queue, nullptr);

  auto mail = hub->writable_mail(account);
  if (!mail) {
    // Only kReadOnlyAccount settles the writes as read-only; every other reason for having no
    // provider settles them as paused.
    const FailKind kind = mail.error().code == contract::error::ErrorCode::kReadOnlyAccount
                              ? FailKind::kReadOnly
                              : FailKind::kPaused;
    ORVEL_CO_TRY(
        bool marked, write_job(*db, [&](store::WriteTx& tx) -> Result<bool> {
          std::set<std::string> failed;
          for (const auto& b : queue) {
            ORVEL_TRY_VOID(complete_err(tx, b, kind, "readOnlyAccount", failed, std::nullopt));
          }
          ORVEL_TRY_VOID(mark_failed_actions(tx, failed, "READ_ONLY_ACCOUNT"));
          return !failed.empty();
        }));
    guard.clear();
    if (marked) toast(ctx, "toast.actionFailed");
    report.paused = true;
    co_return report;
  }

  if (!claimed.delivered.empty()) {
    ORVEL_CO_TRY_VOID(co_await confirm_delivered(ctx, *db, **mail, claimed.delivered, report));
  }

  bool paused = false;
  while (!queue.empty()) {
    batching::Batch batch = std::move(queue.front());
    queue.pop_front();
    // The guard is brought up to date before the next provider call or write, and so covers this
    // batch as well as those still queued.
    guard.hold(queue, &batch);
    // After a pause the remaining batches are settled without a provider call and without raising
    // report.requests.
    if (paused) {
      std::set<std::string> none;
      ORVEL_CO_TRY_VOID(write_job(*db, [&](store::WriteTx& tx) {
        return complete_err(tx, batch, FailKind::kPaused, "paused", none, std::nullopt);
      }));
      continue;
    }
    ++report.requests;
    auto writing = (*mail)->modify({batch.ids, batch.add, batch.remove}, kp::Priority::kBackground);
    auto written = co_await std::move(writing);
    if (written) {
      // Settled in parts, so that a call of a thousand messages does not hold the writer
      // for the re-projection of every conversation at once; each write settles alone.
      for (const auto& part : settle_parts(batch)) {
        ORVEL_CO_TRY(auto n,
                     write_job(*db, [&](store::WriteTx& tx) { return complete_ok(tx, part); }));
        report.delivered += n;
      }
      continue;
    }
    const PError& error = written.error();
    // One missing message fails the whole grouped call, so the batch is retried message by
    // message. A batch with a single id is not split again: its NotFound goes on to settling_of
    // and ends as kGone, which keeps the loop finite.
    if (error.is<PError::NotFound>() && batch.ids.size() > 1) {
      auto singles = split_by_message(batch);
      // Pushing to the front in reverse keeps the order: singles a, b, c go in as c, b, a and are
      // sent as a, b, c before the older queue.
      for (auto it = singles.rbegin(); it != singles.rend(); ++it) queue.push_front(std::move(*it));
      continue;
    }
    const Settling s = settling_of(error);
    const std::string code = contract::error::wire_name(kernel::to_api_error(error).code);
    count_failure(s.kind, batch.keys.size(), report, paused);
    ORVEL_CO_TRY(bool marked, write_job(*db, [&](store::WriteTx& tx) -> Result<bool> {
                   std::set<std::string> failed;
                   // complete_err fills failed with the actions to mark, so it must come before
                   // mark_failed_actions in the same transaction.
                   ORVEL_TRY_VOID(complete_err(tx, batch, s.kind, s.reason, failed, notice));
                   ORVEL_TRY_VOID(mark_failed_actions(tx, failed, code));
                   return !failed.empty();
                 }));
    if (marked) toast(ctx, "toast.actionFailed");
  }
  // Reached only when every batch has been settled, so the destructor has nothing left to release.
  guard.clear();
  log::info(kFlusherLog, "flusher tick",
            {{"account", account},
             {"requests", report.requests},
             {"delivered", report.delivered},
             {"confirmed", report.confirmed}});
  co_return report;
}

}  // namespace orvel::actions::flusher
