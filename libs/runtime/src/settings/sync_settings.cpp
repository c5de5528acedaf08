#include "orvel/runtime/sync_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/store/connection.h"
#include "settings/settings.h"

namespace orvel::runtime {
namespace {

using nlohmann::json;
using sync::engine::AutoDownload;
using sync::engine::CheckMode;
using sync::engine::SyncSettings;

constexpr double kDaysPerMonth = 30.44;
// The custom interval when the setting holds no number.
constexpr std::uint64_t kCustomDefaultSeconds = 120;

std::optional<double> number_of(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A whole count clamped to [low, high]; `fallback` when the value is not a number.
std::uint64_t clamped(const json& v, double low, double high, double fallback) {
  return static_cast<std::uint64_t>(std::clamp(number_of(v).value_or(fallback), low, high));
}

// Months clamped to [low, high], as days rounded up.
std::uint64_t months_as_days(const json& v, double low, double high, double fallback) {
  const double months = std::clamp(number_of(v).value_or(fallback), low, high);
  return static_cast<std::uint64_t>(std::ceil(months * kDaysPerMonth));
}

// A calendar id of at least 1, written as decimal text with an optional sign.
std::optional<sync::CalendarId> calendar_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::int64_t id = 0;
  std::string_view text = v.get_ref<const std::string&>();
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (id < 1) return std::nullopt;
  return sync::CalendarId(id);
}

// Whole seconds of a number: negative ones are 0, and those past the count's range the
// largest count (converting them as they are would be undefined).
std::uint64_t whole_seconds(double seconds) {
  constexpr double kPastTheRange = 18446744073709551616.0;  // 2^64
  if (!(seconds > 0)) return 0;
  if (seconds >= kPastTheRange) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

CheckMode check_mode_of(const json& v) {
  const std::string mode = text_of(v);
  if (mode == "1m") return CheckMode::kOneMinute;
  if (mode == "5m") return CheckMode::kFiveMinutes;
  if (mode == "custom") return CheckMode::kCustom;
  return CheckMode::kInstant;
}

AutoDownload auto_download_of(const json& v) {
  const std::string policy = text_of(v);
  if (policy == "always") return AutoDownload::kAlways;
  if (policy == "primary_only") return AutoDownload::kPrimaryOnly;
  return AutoDownload::kNever;
}

}  // namespace

namespace domains {

SyncSettings sync_settings(const store::Connection& conn, sync::AccountId account) {
  bool failed = false;
  auto value = [&](std::string_view key) {
    auto v = settings::effective(conn, key, account.value());
    if (!v) failed = true;
    return v ? std::move(*v) : json();
  };
  SyncSettings s;
  s.default_calendar = calendar_of(value("calendar.defaultCalendar"));
  s.check_mode = check_mode_of(value("sync.checkMode"));
  // Only the custom mode has an interval of its own.
  if (s.check_mode == CheckMode::kCustom) {
    const auto custom = number_of(value("sync.checkCustomSeconds"));
    s.check_custom_seconds = custom ? whole_seconds(*custom) : kCustomDefaultSeconds;
  }
  s.raw_prefetch_days =
      static_cast<std::uint32_t>(clamped(value("sync.rawPrefetchDays"), 0, 3650, 30));
  // The window the owner set, or the one carried over from the years of older versions.
  s.sent_scan_months = static_cast<std::uint32_t>(settings::sent_scan_months(conn));
  s.auto_download = auto_download_of(value("attachments.autoDownload"));
  const json contacts = value("contacts.sync");
  s.contacts_sync = contacts.is_boolean() ? contacts.get<bool>() : true;
  s.calendar_days_back = months_as_days(value("calendar.syncMonthsBack"), 0, 60, 6);
  s.calendar_days_ahead = months_as_days(value("calendar.syncMonthsAhead"), 1, 60, 12);
  // Settings that could not be read leave the engine's fixed defaults in place.
  return failed ? SyncSettings{} : s;
}

}  // namespace domains

SyncSettings RuntimeSyncSettings::settings(sync::AccountId account) const {
  auto read = db_.read(
      [&](const store::Connection& conn) -> std::expected<SyncSettings, store::StoreError> {
        return domains::sync_settings(conn, account);
      });
  return read ? *read : SyncSettings{};
}

}  // namespace orvel::runtime
