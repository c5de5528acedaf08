// One account's sync settings as the engine reads them at each use, where they come from,
// and how visible the app is; the waits between passes follow both.
//
//   FixedSyncSettings fixed({.fetch_batch = 20});
//   std::uint64_t batch = fixed.settings(account).batch_size();
#pragma once

#include <cstdint>
#include <optional>

#include "orvel/sync/model.h"

namespace orvel::sync::engine {

// "sync.checkMode": "instant" (and any unknown text), "1m", "5m", "custom".
enum class CheckMode : std::uint8_t { kInstant, kOneMinute, kFiveMinutes, kCustom };
// "attachments.autoDownload": "always", "primary_only", anything else never.
enum class AutoDownload : std::uint8_t { kAlways, kPrimaryOnly, kNever };

// One account's sync settings, read fresh at each use. The defaults are the fixed source's.
struct SyncSettings {
  std::optional<CalendarId> default_calendar;
  CheckMode check_mode = CheckMode::kInstant;
  // The "custom" interval in whole seconds; 0 in the other modes.
  std::uint64_t check_custom_seconds = 0;
  std::uint64_t calendar_days_back = 183;
  std::uint64_t calendar_days_ahead = 366;
  std::uint32_t raw_prefetch_days = 30;
  // 0: all time.
  std::uint32_t sent_scan_months = 0;
  bool contacts_sync = true;
  AutoDownload auto_download = AutoDownload::kNever;
  // Message ids per provider fetch; use batch_size(), which never gives less than 1.
  std::uint64_t fetch_batch = 50;
  // Page size of the reconcile and Sent listings.
  std::uint32_t list_page_size = 100;
  // Whether the phase steps fetch bodies at all; always true from both sources.
  bool bodies_enabled = true;

  std::uint64_t batch_size() const { return fetch_batch < 1 ? 1 : fetch_batch; }
  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

class SyncSettingsSource {
 public:
  virtual ~SyncSettingsSource() = default;
  virtual SyncSettings settings(AccountId account) const = 0;
};

// The builder's default: the same fixed settings for every account.
class FixedSyncSettings final : public SyncSettingsSource {
 public:
  explicit FixedSyncSettings(SyncSettings settings = {}) : settings_(settings) {}
  SyncSettings settings(AccountId) const override { return settings_; }

 private:
  SyncSettings settings_;
};

// How much of the app the user sees.
enum class Visibility : std::uint8_t { kFocused = 0, kOnScreen = 1, kHidden = 2 };

}  // namespace orvel::sync::engine
