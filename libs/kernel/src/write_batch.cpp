#include "orvel/kernel/write_batch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "orvel/kernel/wake.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/error.h"
#include "orvel/store/write_tx.h"
#include "refusal.h"

namespace orvel::kernel {

namespace {

// One savepoint name serves every write: they run one after another, never nested.
constexpr std::string_view kSavepoint = "SAVEPOINT orvel_batch_write";
constexpr std::string_view kRelease = "RELEASE orvel_batch_write";
constexpr std::string_view kUndo = "ROLLBACK TO orvel_batch_write";

// A write's own changes join the shared transaction's only once its savepoint is released.
void merge_record(store::WriteTx& tx, const store::ChangeRecord& own) {
  for (const auto id : own.touched_conversations) tx.touch_conversation(id);
  for (const auto id : own.touched_senders) tx.touch_sender(id);
  for (const auto id : own.touched_accounts) tx.touch_account(id);
  for (const auto topic : own.topics) tx.changed(topic);
  for (const auto account : own.accounts) tx.changed_account(account);
  for (const auto& [topic, ids] : own.ids) {
    for (const auto& id : ids) tx.changed_id(topic, id);
  }
  if (own.blob_bytes != 0) tx.add_blob_bytes(own.blob_bytes);
  if (own.cause) tx.set_cause(*own.cause);
  if (own.changed) tx.mark_changed();
}

ApiResult<void> statement(const store::WriteTx& tx, std::string_view sql) {
  auto done = tx.conn().exec(sql);
  if (!done) return std::unexpected(store::to_api_error(done.error()));
  return {};
}

}  // namespace

struct WriteBatch::Entry {
  explicit Entry(const asio::any_io_executor& executor) : done(executor) {}
  frame::WriteJob job;
  ApiResult<void> outcome;
  bool lead = false;  // woken to write the entries waiting, its own among them
  Doorbell done;
};

struct WriteBatch::Queue {
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> pending;
  bool led = false;                     // a task is writing the waiting entries
  std::size_t coming = 0;               // writes announced and not handed over yet
  std::shared_ptr<Doorbell> gathering;  // the leader's, while it waits for them
  Counts counts;

  // With the mutex held: one announced write arrived or went away.
  void one_less_coming() {
    coming -= 1;
    if (gathering) gathering->ring();
  }
};

WriteBatch::WriteBatch() : queue_(std::make_shared<Queue>()) {}
WriteBatch::~WriteBatch() = default;

WriteBatch::Coming& WriteBatch::Coming::operator=(Coming&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void WriteBatch::Coming::reset() {
  if (!queue_) return;
  const std::lock_guard lock(queue_->mutex);
  queue_->one_less_coming();
  queue_.reset();
}

WriteBatch::Coming WriteBatch::coming() {
  const std::lock_guard lock(queue_->mutex);
  queue_->coming += 1;
  return Coming(queue_);
}

asio::awaitable<void> WriteBatch::gather() {
  const auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(executor);
  {
    const std::lock_guard lock(queue_->mutex);
    if (queue_->coming == 0 || queue_->pending.size() >= kMaxWrites) co_return;
    queue_->gathering = bell;
  }
  const auto until = std::chrono::steady_clock::now() + kGather;
  asio::steady_timer timer(executor, until);
  timer.async_wait([bell](const asio::error_code& ec) {
    if (!ec) bell->ring();
  });
  for (;;) {
    const bool rung = co_await bell->wait();
    const std::lock_guard lock(queue_->mutex);
    if (!rung || queue_->coming == 0 || queue_->pending.size() >= kMaxWrites ||
        std::chrono::steady_clock::now() >= until) {
      queue_->gathering.reset();
      break;
    }
  }
  timer.cancel();
}

WriteBatch::Counts WriteBatch::counts() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->counts;
}

std::size_t WriteBatch::waiting() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->pending.size();
}

// A change set names one cause: a write whose cause differs from one already in the
// transaction is undone here and waits for the next transaction.
ApiResult<void> WriteBatch::run_taken(store::WriteTx& tx, Taken& taken, Taken& again) {
  for (const auto& entry : taken) {
    ORVEL_TRY_VOID(statement(tx, kSavepoint));
    store::WriteTx own(tx.now(), tx.conn(), tx.context());
    ApiResult<void> done;
    try {
      done = entry->job(own);
    } catch (...) {
      // Whatever a job throws fails that job alone; let through, it would undo the batch.
      done = std::unexpected(detail::refusal(ErrorCode::kInternal, "write job failed"));
    }
    const auto& cause = own.record().cause;
    const bool clash = done && cause && tx.record().cause && *cause != *tx.record().cause;
    if (done && !clash) {
      ORVEL_TRY_VOID(statement(tx, kRelease));
      merge_record(tx, own.record());
      entry->outcome = {};
      continue;
    }
    ORVEL_TRY_VOID(statement(tx, kUndo));
    ORVEL_TRY_VOID(statement(tx, kRelease));
    if (clash) {
      again.push_back(entry);
    } else {
      entry->outcome = std::move(done);
    }
  }
  return {};
}

asio::awaitable<ApiResult<void>> WriteBatch::run(const store::Db& db, frame::WriteJob job,
                                                 Coming coming) {
  auto mine = std::make_shared<Entry>(co_await asio::this_coro::executor);
  mine->job = std::move(job);
  bool lead = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->pending.push_back(mine);
    lead = !queue_->led;
    queue_->led = true;
    // Handed over: the announcement ends with the entry queued, under the same lock.
    if (coming.queue_ == queue_) {
      queue_->one_less_coming();
      coming.queue_.reset();
    } else if (queue_->gathering) {
      queue_->gathering->ring();
    }
  }
  coming.reset();
  if (!lead) {
    // Nothing cancels the doorbell while the entry waits: the leader rings it once the
    // entry is written, or to make it the next leader.
    (void)co_await mine->done.wait();
    if (!std::exchange(mine->lead, false)) co_return std::move(mine->outcome);
  }
  // The leader lets the writes on their way join its first round, then writes rounds until
  // its own entry is done and hands the rest on.
  {
    auto gathering = gather();
    co_await std::move(gathering);
  }
  bool mine_done = false;
  while (!mine_done) {
    auto taken = std::make_shared<Taken>();
    auto again = std::make_shared<Taken>();
    auto writing = frame::run_write_background(
        db, [queue = queue_, taken, again](store::WriteTx& tx) -> ApiResult<void> {
          {
            std::lock_guard lock(queue->mutex);
            auto& waiting = queue->pending;
            const auto n = static_cast<std::ptrdiff_t>(std::min(waiting.size(), kMaxWrites));
            taken->assign(waiting.begin(), waiting.begin() + n);
            waiting.erase(waiting.begin(), waiting.begin() + n);
          }
          again->clear();
          return run_taken(tx, *taken, *again);
        });
    auto written = co_await std::move(writing);
    std::shared_ptr<Entry> next;
    {
      std::lock_guard lock(queue_->mutex);
      if (!written && taken->empty()) {
        // The transaction never ran: every waiting write fails with it.
        taken->swap(queue_->pending);
        again->clear();
      }
      queue_->pending.insert(queue_->pending.begin(), again->begin(), again->end());
      if (written) queue_->counts.transactions += 1;
      for (const auto& entry : *taken) {
        if (std::find(again->begin(), again->end(), entry) != again->end()) continue;
        if (!written) entry->outcome = std::unexpected(written.error());
        if (entry->outcome) queue_->counts.writes += 1;
        if (entry == mine) mine_done = true;
      }
      if (mine_done) {
        if (queue_->pending.empty()) {
          queue_->led = false;
        } else {
          next = queue_->pending.front();
          next->lead = true;
        }
      }
    }
    for (const auto& entry : *taken) {
      if (entry == mine) continue;
      if (std::find(again->begin(), again->end(), entry) != again->end()) continue;
      entry->done.ring();
    }
    if (next) next->done.ring();
  }
  co_return std::move(mine->outcome);
}

}  // namespace orvel::kernel
