#include "orvel/runtime/progress.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/race.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace orvel::runtime {

void ProgressTracker::record(const kernel::ProgressEvent& event) {
  const kernel::TimeMs now = clock_->now();
  ProgressRecord record{
      .job_key = event.job_key,
      .kind = event.kind,
      .account_id =
          event.account_id ? std::optional<std::int64_t>(event.account_id->value()) : std::nullopt,
      .state = event.error                                     ? ProgressState::kFailed
               : event.total >= 1 && event.done >= event.total ? ProgressState::kDone
                                                               : ProgressState::kRunning,
      .phase = event.phase,
      .done = event.done,
      .total = event.total,
      .error = event.error ? std::optional<std::string>(contract::error::wire_name(*event.error))
                           : std::nullopt,
      .updated_at = now,
  };
  std::lock_guard lock(mutex_);
  jobs_.insert_or_assign(event.job_key, std::move(record));
}

std::vector<ProgressRecord> ProgressTracker::jobs(
    const std::function<bool(std::int64_t)>& account_filter) {
  const kernel::TimeMs now = clock_->now();
  std::vector<ProgressRecord> out;
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [now](const auto& entry) {
    return entry.second.state == ProgressState::kDone &&
           base::sat_sub(now, entry.second.updated_at) > kForgetDoneAfterMs;
  });
  for (const auto& [key, record] : jobs_) {
    if (!record.account_id || account_filter(*record.account_id)) out.push_back(record);
  }
  return out;
}

TaskHandle ProgressTracker::spawn(const asio::any_io_executor& executor,
                                  const kernel::EventBus& bus, kernel::CancelToken shutdown) {
  auto listen = [](std::shared_ptr<ProgressTracker> self, kernel::EventReceiver rx,
                   kernel::CancelToken token) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto woke = co_await kernel::on_strand(rx.ready() || token.wait());
      if (woke.index() == 1 || token.cancelled()) co_return;
      auto read = rx.try_recv();
      if (read.status == base::ReceiveStatus::kClosed) co_return;
      if (!read) continue;  // lagged: the next event of a job corrects its record
      if (const auto* progress = std::get_if<kernel::ProgressEvent>(&*read)) {
        self->record(*progress);
      }
    }
  };
  return spawn_task(executor, "progress",
                    listen(shared_from_this(), bus.subscribe(), std::move(shutdown)));
}

}  // namespace orvel::runtime
