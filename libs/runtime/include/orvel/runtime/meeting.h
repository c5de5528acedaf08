// Meeting reminders: which one meeting of the synchronised calendars to announce now, the
// service that keeps it on a watched channel (the desktop's meeting island follows it), the
// tick that refreshes it every 15 seconds and on wake, and the five meeting operations.
//
//   auto reminders = std::make_shared<meeting::MeetingReminders>(db, clock, shell, executor);
//   auto tick = meeting::spawn_tick(executor, reminders, shutdown);
//   auto rx = reminders->subscribe();        // the island: rx.borrow() after each change
//   reminders->wake();                       // after the machine wakes or settings change
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/base/watch.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/kernel/wake.h"
#include "orvel/runtime/task.h"
#include "orvel/store/db.h"

namespace orvel::runtime::meeting {

using kernel::ApiError;
using kernel::TimeMs;
using MeetingReminder = contract::types::runtime::MeetingReminder;
using MeetingCurrent = contract::types::runtime::MeetingCurrent;
using VideoKind = contract::types::sync::VideoKind;

inline constexpr TimeMs kLeadMs = 60'000;      // shown from one minute before the start
inline constexpr TimeMs kLongestMs = 600'000;  // never longer than ten minutes after it
inline constexpr TimeMs kPreviewWeekMs = 604'800'000;
inline constexpr TimeMs kPreviewLastsMs = 660'000;
inline constexpr std::int64_t kCandidateLimit = 32;
inline constexpr std::chrono::seconds kTickEvery{15};

struct JoinLink {
  VideoKind kind = VideoKind::kOther;
  std::string url;
  friend bool operator==(const JoinLink&, const JoinLink&) = default;
};

// One calendar event read for the reminder.
struct Candidate {
  std::int64_t event_id = 0;
  std::int64_t account_id = 0;
  std::int64_t calendar_id = 0;
  std::string title;
  TimeMs starts_at = 0;
  std::optional<TimeMs> ends_at;
  std::optional<std::string> location;
  std::optional<JoinLink> join_link;
  std::vector<std::string> guests;
  std::uint32_t guest_count = 0;
  bool attendees_omitted = false;
  std::optional<std::string> status;
  std::optional<std::string> my_partstat;
  std::string event_type;
  bool rsvp_declining = false;
  bool deleting = false;
  std::optional<std::string> ical_uid;
  bool mine = false;
};

// The settings that switch reminders on and off, read once per selection.
struct Gate {
  bool enabled = true;
  std::set<std::int64_t> hidden_calendars;
  std::set<std::int64_t> muted_accounts;
};

enum class SkipReason : std::uint8_t {
  kCancelled,
  kDeclined,
  kDeleting,
  kNotMine,
  kNotAMeeting,
  kSolo
};

// Events starting after `from` and no later than `to`, at most 32, by start then id.
[[nodiscard]] std::expected<std::vector<Candidate>, ApiError> candidates(
    const store::Connection& conn, TimeMs from, TimeMs to);
[[nodiscard]] std::expected<std::optional<Candidate>, ApiError> candidate(
    const store::Connection& conn, std::int64_t event_id);
[[nodiscard]] std::expected<Gate, ApiError> gate(const store::Connection& conn);
[[nodiscard]] std::optional<SkipReason> skip_reason(const Candidate& c);
// The one candidate to announce at `now`, or none.
[[nodiscard]] const Candidate* pick(std::span<const Candidate> list, TimeMs now, const Gate& gate,
                                    const std::set<std::string>& dismissed);
[[nodiscard]] MeetingReminder reminder_of(const Candidate& c);
[[nodiscard]] MeetingReminder preview_of(const Candidate& c, TimeMs now);
// The preview when no event qualifies: half an hour, a meet link, no event.
[[nodiscard]] MeetingReminder sample_preview(TimeMs now);
[[nodiscard]] std::pair<std::vector<std::string>, std::uint32_t> guests_of(
    const std::optional<std::string>& attendees_json);
// "e<id>@<start>" ↔ (id, start).
[[nodiscard]] std::string key_of(std::int64_t event_id, TimeMs starts_at);
[[nodiscard]] std::optional<std::pair<std::int64_t, TimeMs>> parse_key(std::string_view key);
[[nodiscard]] std::string calendar_route(std::int64_t event_id, TimeMs starts_at,
                                         const date::time_zone* zone);

using ReminderChannel = base::Watch<std::optional<MeetingReminder>>;

class MeetingReminders {
 public:
  MeetingReminders(store::Db db, std::shared_ptr<const kernel::Clock> clock,
                   std::shared_ptr<kernel::ShellHost> shell, const asio::any_io_executor& executor);

  [[nodiscard]] base::WatchReceiver<std::optional<MeetingReminder>> subscribe() const {
    return channel_.subscribe();
  }
  [[nodiscard]] std::optional<MeetingReminder> shown() const { return channel_.current(); }
  // VALIDATION_FAILED "not the reminder on screen" unless `key` is the shown one's.
  [[nodiscard]] std::expected<void, ApiError> require_shown(std::string_view key) const;
  // Puts the value on the channel when it differs; true when it did.
  bool publish(std::optional<MeetingReminder> reminder);
  // The event of a key; for "preview" the preview's event (none for the sample).
  [[nodiscard]] std::expected<std::optional<std::int64_t>, ApiError> event_of(
      std::string_view key) const;
  void set_preview(MeetingReminder reminder, TimeMs until);

  asio::awaitable<std::expected<std::optional<MeetingReminder>, ApiError>> refresh();
  asio::awaitable<std::expected<void, ApiError>> dismiss(std::string key);
  // Opens the event's join link (read again from the store), then dismisses.
  asio::awaitable<std::expected<void, ApiError>> join(std::string key);
  // Brings the main window forward at the event in the calendar, then dismisses.
  asio::awaitable<std::expected<void, ApiError>> open(std::string key);
  // Shows the next qualifying meeting of the coming week (or the sample) as a preview.
  asio::awaitable<std::expected<MeetingCurrent, ApiError>> preview();

  // Refreshes at once instead of at the next tick; one wake is kept while nobody waits.
  void wake() { bell_.ring(); }
  kernel::Doorbell& bell() { return bell_; }
  const store::Db& db() const { return db_; }
  const std::shared_ptr<const kernel::Clock>& clock() const { return clock_; }

 private:
  store::Db db_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<kernel::ShellHost> shell_;
  ReminderChannel channel_;
  mutable std::mutex mutex_;
  std::optional<MeetingReminder> preview_;
  TimeMs preview_until_ = 0;
  std::map<std::string, TimeMs> dismissed_;
  kernel::Doorbell bell_;
};

// Refreshes now, then every 15 seconds and on every wake, until `shutdown`.
[[nodiscard]] TaskHandle spawn_tick(const asio::any_io_executor& executor,
                                    std::shared_ptr<MeetingReminders> reminders,
                                    kernel::CancelToken shutdown);

}  // namespace orvel::runtime::meeting
