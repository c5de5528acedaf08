// The notification policy and the launcher badge. NotifyPolicy is the one Notifier the
// domains see: it judges each notification against the user's switches, drops repeats for
// an hour and coalesces a kind for ten seconds, renders its title in English or Russian,
// fills and caps its body, hands it to the shell's notifier, remembers where it leads in an
// owner-only routes file, and turns the user's clicks into actions. The badge task recounts
// the unread inbox after every committed write and tells the shell when the number changed.
//
//   auto policy = NotifyPolicy::over_db(shell_notifier, shell, clock, db)
//                     ->with_targets_file(data_dir / "notification-targets.json");
//   policy->attach();
//   (void)policy->notify(n);
//   auto badge = spawn_badge(executor, db, shell, shutdown);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/contract/enums.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/runtime/task.h"
#include "orvel/store/db.h"

namespace orvel::runtime::notify {

using kernel::ApiError;
using kernel::TimeMs;
using NotificationKind = contract::enums::NotificationKind;

// The values 0 to 2 deliver at that interruption level (passive, active, time-sensitive).
enum class Verdict : std::uint8_t {
  kDeliverPassive = 0,
  kDeliverActive = 1,
  kDeliverTimeSensitive = 2,
  kKindOff = 3,
  kAccountOff = 4,
  kDuplicate = 5,
  kCoalesced = 6,
};
[[nodiscard]] constexpr bool delivers(Verdict v) { return static_cast<std::uint8_t>(v) <= 2; }
// "Deliver(Active)", "KindOff", ...
[[nodiscard]] std::string verdict_text(Verdict v);

struct AccountPrefs {
  bool enabled = true;
  std::map<std::string, bool> kinds;  // the account's own switches only
};

// Read afresh for every notification.
struct NotifyPrefs {
  std::map<std::string, bool> kinds;
  std::map<std::int64_t, AccountPrefs> accounts;
  bool enabled = true;
  bool respect_focus = true;
};

// Where a shown notification leads; kept in the routes file.
struct NotifyTarget {
  std::optional<std::string> target;
  std::optional<std::int64_t> account;
  friend bool operator==(const NotifyTarget&, const NotifyTarget&) = default;
};

inline constexpr std::int64_t kDuplicateMs = 3'600'000;
inline constexpr std::int64_t kCoalesceMs = 10'000;
inline constexpr std::size_t kMemoryKeys = 512;
inline constexpr std::size_t kBodyChars = 200;
inline constexpr std::string_view kRoutesFile = "notification-targets.json";

// "urgent", "vip", ... the key of the per-kind switches and of coalescing.
[[nodiscard]] std::string_view kind_key(NotificationKind kind);
[[nodiscard]] std::expected<NotifyPrefs, ApiError> load_prefs(const store::Connection& conn);
[[nodiscard]] Verdict decide(const NotifyPrefs& prefs, const kernel::Notification& n, TimeMs now,
                             const std::map<std::string, TimeMs>& recent,
                             const std::map<std::string, TimeMs>& coalescing, bool time_sensitive);
// The title of a known title key in the language; any other title unchanged.
[[nodiscard]] std::string render_title(std::string_view title, bool russian);
// "orvel://thread/41" → "/thread/41"; none for anything else.
[[nodiscard]] std::optional<std::string> route_of(std::string_view target);
// The target a key's prefix and id imply ("send_failed:9" → "orvel://outbox/9").
[[nodiscard]] std::optional<std::string> target_from_key(std::string_view key);
// The unexpired, unconsumed one-time code of a live message.
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> otp_code(
    const store::Connection& conn, std::int64_t message, TimeMs now);
// Russian when the first of LC_ALL, LC_MESSAGES and LANG that is set begins with "ru".
[[nodiscard]] bool russian_from_environment();
// The compact routes file text, keys in byte order; and its strict reader.
[[nodiscard]] std::string routes_text(const std::map<std::string, NotifyTarget>& routes);
[[nodiscard]] std::optional<std::map<std::string, NotifyTarget>> parse_routes(
    std::string_view text);

class NotifyPolicy final : public kernel::Notifier,
                           public std::enable_shared_from_this<NotifyPolicy> {
 public:
  using PrefsLoader = std::function<std::expected<NotifyPrefs, ApiError>()>;
  using CodeReader =
      std::function<std::expected<std::optional<std::string>, ApiError>(std::int64_t message)>;
  // (sender, subject) of a conversation; none when unknown.
  using SummaryReader =
      std::function<std::optional<std::pair<std::string, std::string>>(std::int64_t conversation)>;

  [[nodiscard]] static std::shared_ptr<NotifyPolicy> make(
      std::shared_ptr<kernel::Notifier> shell_notifier, std::shared_ptr<kernel::ShellHost> shell,
      std::shared_ptr<const kernel::Clock> clock, PrefsLoader prefs, CodeReader codes);
  [[nodiscard]] static std::shared_ptr<NotifyPolicy> over_db(
      std::shared_ptr<kernel::Notifier> shell_notifier, std::shared_ptr<kernel::ShellHost> shell,
      std::shared_ptr<const kernel::Clock> clock, store::Db db);

  // Loads the routes of an earlier run (none when the file is missing or unreadable) and
  // saves there from now on.
  std::shared_ptr<NotifyPolicy> with_targets_file(std::filesystem::path path);
  // Routes the user's clicks on shown notifications to handle_action.
  void attach();

  std::expected<void, ApiError> notify(const kernel::Notification& notification) override;
  void on_action(kernel::NotificationActionHandler handler) override;
  std::expected<void, ApiError> handle_action(const std::string& key, const std::string& action);
  // Drops the erased account's routes and shown notifications.
  void forget_account(std::int64_t account);

  void set_russian(bool russian) { russian_.store(russian); }
  bool russian() const { return russian_.load(); }
  // Urgent notifications break through focus only with this on and focus not respected.
  void set_time_sensitive(bool on) { time_sensitive_.store(on); }
  std::map<std::string, NotifyTarget> routes() const;

  NotifyPolicy(std::shared_ptr<kernel::Notifier> shell_notifier,
               std::shared_ptr<kernel::ShellHost> shell, std::shared_ptr<const kernel::Clock> clock,
               PrefsLoader prefs, CodeReader codes);

 private:
  // What one delivery changed, so that a notification that was not shown after all is not
  // counted as shown: a repeat within the hour or one of its kind within seconds would else
  // be dropped although the user never saw the first.
  struct Delivery {
    std::string identifier;
    std::string kind;
    TimeMs at = 0;
    std::optional<TimeMs> recent_before;
    std::optional<TimeMs> coalesce_before;
    std::optional<kernel::Notification> shown_before;
    std::optional<NotifyTarget> route_before;
    // Routes pushed out of a full table for this one, oldest first, put back if it fails.
    std::vector<std::pair<std::string, NotifyTarget>> routes_evicted;
  };
  void undo(const Delivery& delivery);
  void hear_outcome(const kernel::Notification& n, const std::expected<void, ApiError>& shown);
  void save_routes_locked();

  std::shared_ptr<kernel::Notifier> shell_notifier_;
  std::shared_ptr<kernel::ShellHost> shell_;
  std::shared_ptr<const kernel::Clock> clock_;
  PrefsLoader prefs_;
  CodeReader codes_;
  SummaryReader summary_;

  // Lock A: the routes.
  mutable std::mutex routes_mutex_;
  std::deque<std::string> route_order_;
  std::optional<std::filesystem::path> routes_path_;
  std::map<std::string, NotifyTarget> routes_;

  // Lock B: what was delivered lately.
  mutable std::mutex memory_mutex_;
  std::deque<std::string> recent_order_;
  std::map<std::string, TimeMs> recent_;
  std::map<std::string, TimeMs> coalescing_;
  std::map<std::string, kernel::Notification> shown_;
  // Deliveries whose outcome the shell's notifier tells later, by identifier.
  std::map<std::string, Delivery> in_flight_;
  bool outcomes_later_ = false;

  std::atomic<bool> russian_{false};
  std::atomic<bool> time_sensitive_{false};
};

// ---- the launcher badge ------------------------------------------------------------------

enum class BadgeMode : std::uint8_t { kPrimary = 0, kUrgent = 1, kOff = 2 };

// The count in the mode "notifications.badge" chooses.
[[nodiscard]] std::expected<std::int64_t, ApiError> current_badge(const store::Connection& conn,
                                                                  TimeMs now);
// Distinct unread inbox clusters of accounts that notify and are not being removed.
[[nodiscard]] std::expected<std::int64_t, ApiError> badge_count(const store::Connection& conn,
                                                                BadgeMode mode, TimeMs now);

// The shortest time between two counts of the badge task.
inline constexpr std::chrono::milliseconds kBadgePace{250};

// Counts at start and after committed change sets, those of one pace together; calls
// set_badge only when the number changed. Ends with `shutdown` or when the store's feed
// closes.
[[nodiscard]] TaskHandle spawn_badge(const asio::any_io_executor& executor, store::Db db,
                                     std::shared_ptr<kernel::ShellHost> shell,
                                     std::shared_ptr<const kernel::Clock> clock,
                                     kernel::CancelToken shutdown);

}  // namespace orvel::runtime::notify
