// The meeting reminder service: the reminder on the channel, dismissed occurrences, the
// preview, join and open, and the tick that refreshes it.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <limits>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/enums.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/runtime/meeting.h"

namespace orvel::runtime::meeting {
namespace reminders_detail {

using kernel::ErrorCode;

constexpr std::string_view kMeetingLog = "orvel_runtime::meeting";

ApiError bad_key() { return ApiError(ErrorCode::kValidationFailed, "bad reminder key"); }

// What one database read yields, so the events and the settings that filter them are fetched
// together.
struct Selection {
  std::vector<Candidate> list;
  Gate gate;
};

// The moment until which a dismissal must be remembered. pick() stops offering an event at start +
// kLongestMs at the latest, so forgetting the key after that cannot bring the reminder back.
TimeMs later_of(TimeMs start, TimeMs now) {
  const TimeMs end = base::sat_add(start, kLongestMs);
  return std::max(end, now);
}

}  // namespace reminders_detail

using namespace reminders_detail;

MeetingReminders::MeetingReminders(store::Db db, std::shared_ptr<const kernel::Clock> clock,
                                   std::shared_ptr<kernel::ShellHost> shell,
                                   const asio::any_io_executor& executor)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      shell_(std::move(shell)),
      channel_(std::nullopt),
      bell_(executor) {}

// Guards join() and open() against a key that is no longer on the channel, including "preview"
// once a real meeting has taken its place.
std::expected<void, ApiError> MeetingReminders::require_shown(std::string_view key) const {
  auto shown = channel_.current();
  if (!shown || shown->key != key) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "not the reminder on screen"));
  }
  return {};
}

bool MeetingReminders::publish(std::optional<MeetingReminder> reminder) {
  // The values for the log are taken before the reminder is moved into the channel; afterwards it
  // can no longer be read.
  const std::optional<std::int64_t> event =
      reminder && reminder->event_id ? std::optional(reminder->event_id->value()) : std::nullopt;
  const bool preview = reminder && reminder->preview;
  const bool hidden = !reminder;
  // When the channel reports false nothing is logged, which keeps the repeated ticks from filling
  // the log.
  if (!channel_.publish(std::move(reminder))) return false;
  if (hidden) {
    log::info(kMeetingLog, "meeting reminder hidden");
  } else {
    log::info(kMeetingLog, "meeting reminder shown",
              {{"event", event.value_or(0)}, {"preview", preview}});
  }
  return true;
}

// An empty result is no error: it means a preview without an event behind it, or one that has
// ended. The fixed key "preview" is tested first because parse_key() would refuse it.
std::expected<std::optional<std::int64_t>, ApiError> MeetingReminders::event_of(
    std::string_view key) const {
  if (key == "preview") {
    std::lock_guard lock(mutex_);
    if (!preview_ || !preview_->event_id) return std::nullopt;
    return preview_->event_id->value();
  }
  auto parsed = parse_key(key);
  if (!parsed) return std::unexpected(bad_key());
  return parsed->first;
}

// Reminder and deadline change under one lock, so refresh() cannot pair a new preview with an old
// deadline.
void MeetingReminders::set_preview(MeetingReminder reminder, TimeMs until) {
  std::lock_guard lock(mutex_);
  preview_ = std::move(reminder);
  preview_until_ = until;
}

// Recomputes the reminder from the database, the dismissals and the preview, then publishes it.
// The database read is awaited before the mutex is taken, so the lock is not held while the
// coroutine is suspended.
asio::awaitable<std::expected<std::optional<MeetingReminder>, ApiError>>
MeetingReminders::refresh() {
  const TimeMs now = clock_->now();
  auto reading = kernel::frame::read<Selection>(
      db_, [now](const store::Connection& conn) -> std::expected<Selection, ApiError> {
        Selection s;
        // The window matches pick(): an event that began kLongestMs ago or earlier is over, and
        // one that starts more than kLeadMs ahead is not due yet.
        ORVEL_TRY(s.list,
                  candidates(conn, base::sat_sub(now, kLongestMs), base::sat_add(now, kLeadMs)));
        ORVEL_TRY(s.gate, gate(conn));
        return s;
      });
  ORVEL_CO_TRY(auto selection, co_await std::move(reading));

  std::optional<MeetingReminder> result;
  {
    std::lock_guard lock(mutex_);
    // Expired dismissals go here, which keeps the map from growing with each dismissed occurrence.
    std::erase_if(dismissed_, [now](const auto& entry) { return entry.second <= now; });
    if (preview_ && now >= preview_until_) preview_.reset();
    std::set<std::string> dismissed;
    for (const auto& [key, until] : dismissed_) dismissed.insert(key);
    if (const Candidate* picked = pick(selection.list, now, selection.gate, dismissed)) {
      result = reminder_of(*picked);
      // A real meeting ends the preview for good; otherwise the preview would reappear once that
      // meeting is dismissed.
      preview_.reset();
    } else {
      result = preview_;
    }
  }
  publish(result);
  co_return result;
}

// Removes the preview or remembers the key, then refreshes, so the next due meeting shows at once
// without waiting for a tick.
asio::awaitable<std::expected<void, ApiError>> MeetingReminders::dismiss(std::string key) {
  const TimeMs now = clock_->now();
  {
    // The inner block must close before refresh() is awaited: refresh() locks the same mutex, and
    // std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    if (key == "preview") {
      preview_.reset();
    } else {
      auto parsed = parse_key(key);
      if (!parsed) co_return std::unexpected(bad_key());
      dismissed_.insert_or_assign(key, later_of(parsed->second, now));
    }
  }
  ORVEL_CO_TRY_VOID(co_await refresh());
  co_return std::expected<void, ApiError>{};
}

// The reminder is dismissed only after the link has been opened. If the shell reports an error,
// the coroutine returns early and the reminder stays, so the user can try again.
asio::awaitable<std::expected<void, ApiError>> MeetingReminders::join(std::string key) {
  ORVEL_CO_TRY_VOID(require_shown(key));
  if (key == "preview") {
    log::info(kMeetingLog, "meeting preview join: closed");
    co_return co_await dismiss(std::move(key));
  }
  ORVEL_CO_TRY(auto event, event_of(key));
  if (!event) co_return co_await dismiss(std::move(key));
  const std::int64_t id = *event;
  // The event is read again because the published reminder carries just the kind of the video
  // link, not its URL.
  auto reading = kernel::frame::read<std::optional<Candidate>>(
      db_, [id](const store::Connection& conn) { return candidate(conn, id); });
  ORVEL_CO_TRY(auto found, co_await std::move(reading));
  if (found && found->join_link) {
    ORVEL_CO_TRY_VOID(shell_->open_url(found->join_link->url));
    log::info(kMeetingLog, "meeting joined",
              {{"event", id}, {"kind", contract::enums::wire_name(found->join_link->kind)}});
  } else {
    // An event that is gone or has lost its link still counts as handled: the reminder is
    // dismissed and the call succeeds.
    log::info(kMeetingLog, "meeting join: no link", {{"event", id}});
  }
  co_return co_await dismiss(std::move(key));
}

asio::awaitable<std::expected<void, ApiError>> MeetingReminders::open(std::string key) {
  ORVEL_CO_TRY_VOID(require_shown(key));
  ORVEL_CO_TRY(auto event, event_of(key));
  // The plain calendar is the fallback for a preview without an event and for an event that can no
  // longer be read.
  std::string route = "/calendar";
  if (event) {
    const std::int64_t id = *event;
    auto reading = kernel::frame::read<std::optional<Candidate>>(
        db_, [id](const store::Connection& conn) { return candidate(conn, id); });
    ORVEL_CO_TRY(auto found, co_await std::move(reading));
    // Uses the stored start, not the one on the reminder: a preview of a real event shows a
    // shifted start, which could lead to the wrong day.
    if (found) route = calendar_route(id, found->starts_at, clock_->tz());
  }
  ORVEL_CO_TRY_VOID(shell_->focus_main(route));
  co_return co_await dismiss(std::move(key));
}

// Builds a preview from the first suitable event of the coming week, or from a made-up sample. The
// enabled flag and the dismissals are not consulted, so a preview can show while reminders are
// switched off.
asio::awaitable<std::expected<MeetingCurrent, ApiError>> MeetingReminders::preview() {
  const TimeMs now = clock_->now();
  auto reading = kernel::frame::read<Selection>(
      db_, [now](const store::Connection& conn) -> std::expected<Selection, ApiError> {
        Selection s;
        ORVEL_TRY(s.list, candidates(conn, now, base::sat_add(now, kPreviewWeekMs)));
        ORVEL_TRY(s.gate, gate(conn));
        return s;
      });
  ORVEL_CO_TRY(auto selection, co_await std::move(reading));
  std::optional<MeetingReminder> shown;
  // The list is ordered by start, so the first event that passes is the earliest.
  for (const auto& c : selection.list) {
    if (skip_reason(c) || selection.gate.hidden_calendars.contains(c.calendar_id) ||
        selection.gate.muted_accounts.contains(c.account_id)) {
      continue;
    }
    shown = preview_of(c, now);
    break;
  }
  set_preview(shown ? std::move(*shown) : sample_preview(now), base::sat_add(now, kPreviewLastsMs));
  // The preview has to be stored before this refresh, which picks it up and publishes it. A real
  // meeting that is due wins, and is then what the caller gets back.
  ORVEL_CO_TRY(auto reminder, co_await refresh());
  co_return MeetingCurrent{std::move(reminder), now};
}

TaskHandle spawn_tick(const asio::any_io_executor& executor,
                      std::shared_ptr<MeetingReminders> reminders, kernel::CancelToken shutdown) {
  // The lambda captures nothing and takes the service and token as parameters, because parameters
  // are kept in the coroutine frame while captures would die with the lambda object.
  auto tick = [](std::shared_ptr<MeetingReminders> service,
                 kernel::CancelToken token) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    while (!token.cancelled()) {
      // A failed refresh is logged and the loop goes on, so one database error does not end the
      // reminders.
      if (auto refreshed = co_await service->refresh(); !refreshed) {
        log::warn(kMeetingLog, "meeting reminder tick failed",
                  {{"code", contract::error::camel_name(refreshed.error().code)}});
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, kTickEvery);
      std::error_code ignored;
      // Whichever comes first ends the wait: the timer, the shutdown token or the bell. The timer
      // starts after the refresh, so a slow refresh delays the next one instead of overlapping it.
      // Its error is redirected, so a cancelled timer does not throw.
      co_await kernel::on_strand(
          timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) || token.wait() ||
          service->bell().wait());
    }
  };
  return spawn_task(executor, "meeting-reminders", tick(std::move(reminders), std::move(shutdown)));
}

}  // namespace orvel::runtime::meeting
