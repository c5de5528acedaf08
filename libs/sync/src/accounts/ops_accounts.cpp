// The account record of the operations, the colour reader and the settings patch of an
// account update.
#include "ops_accounts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/text.h"
#include "orvel/kernel/provider_text.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "text_util.h"

namespace orvel::sync::accounts {
namespace {

constexpr std::string_view kBadColour = "colour must be a hue 0-359, oklch(L C H) or #rrggbb";
constexpr std::string_view kUnusableHex = "colour is not a usable #rrggbb colour";
// Below this OKLab chroma a colour is a grey and has no hue worth keeping.
constexpr double kMinChroma = 0.04;
// Indexed by the numeric value of NotificationKind, so the order here must follow the enum. Moving
// an entry would write one kind's choice under the name of another.
constexpr std::array<std::string_view, 12> kKindNames = {
    "urgent",      "vip",          "otp",    "track_reply", "track_no_reply",     "snooze_return",
    "send_failed", "send_unknown", "reauth", "sync_error",  "approval_requested", "todo_reminder"};

std::unexpected<ApiError> refuse(std::string_view message) {
  return std::unexpected(ApiError(ErrorCode::kValidationFailed, std::string(message)));
}

// A pause hides every status except a needed sign-in: a paused row in kError shows as paused,
// while a paused row in kReauthRequired still asks the user to sign in.
ops::AccountState state_of(const AccountRow& row) {
  if (row.paused && row.status != AccountStatus::kReauthRequired) return ops::AccountState::kPaused;
  switch (row.status) {
    case AccountStatus::kConnecting:
    case AccountStatus::kSyncing:
      return ops::AccountState::kSyncing;
    case AccountStatus::kOk:
      return ops::AccountState::kActive;
    case AccountStatus::kReauthRequired:
      return ops::AccountState::kReauthRequired;
    case AccountStatus::kPaused:
      return ops::AccountState::kPaused;
    case AccountStatus::kError:
      return ops::AccountState::kError;
    case AccountStatus::kRemoving:
      return ops::AccountState::kRemoving;
  }
  // Reached only when the stored status is none of the enumerators above; such a row is shown as
  // an error.
  return ops::AccountState::kError;
}

// Undoes the sRGB transfer curve for a channel in 0 to 1, since the OKLab matrices expect linear
// light. A channel of 0.5 becomes about 0.214.
double linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The hue in degrees of an sRGB colour, through OKLab; none for a grey.
std::optional<double> oklab_hue(double r, double g, double b) {
  r = linear(r), g = linear(g), b = linear(b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  // Only the two colour axes are computed; the OKLab lightness plays no part in a hue. Their
  // distance from zero is the chroma that the grey test below uses.
  const double a = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
  const double bb = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
  if (std::hypot(a, bb) < kMinChroma) return std::nullopt;
  // atan2 gives -180 to 180 degrees, so the result may be negative: pure blue comes out near -96,
  // which rounded() turns into 264.
  return std::atan2(bb, a) * 180.0 / std::numbers::pi;
}

// Takes the digits without the "#". Three digits are doubled, so "0af" is read as "00aaff", giving
// channels 0, 170/255 and 1. Any other length than three or six is refused.
std::expected<double, ApiError> hex_hue(std::string_view digits) {
  std::string six;
  if (digits.size() == 3) {
    for (char c : digits) six.append(2, c);
  } else if (digits.size() == 6) {
    six = std::string(digits);
  } else {
    return refuse(kUnusableHex);
  }
  std::array<double, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = base::ascii_hex_value(six[2 * i]);
    const int lo = base::ascii_hex_value(six[2 * i + 1]);
    // A negative value marks a character that is not a hex digit.
    if (hi < 0 || lo < 0) return refuse(kUnusableHex);
    rgb[i] = (hi * 16 + lo) / 255.0;
  }
  const auto hue = oklab_hue(rgb[0], rgb[1], rgb[2]);
  // A grey is refused and not given hue 0, which would show it as a red.
  if (!hue) return refuse(kUnusableHex);
  return *hue;
}

// The whole text must be one number: "12x" stops before the end and is refused, and so is an empty
// text or a leading "+", which from_chars does not take.
std::optional<double> number(std::string_view text) {
  double value = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto [at, ec] = std::from_chars(begin, end, value);
  // The reader also takes "inf" and "nan", which are not numbers a colour can hold.
  if (ec != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Only the hue is returned. Lightness and chroma must read as numbers but are otherwise ignored,
// so "0.7 0 120" gives 120 even though its chroma is zero.
std::expected<double, ApiError> oklch_hue(std::string_view inside) {
  const auto parts = text::split_spaces(inside);
  // Exactly three parts are accepted, so an alpha as in "0.7 0.1 250 / 0.5" makes five and is
  // refused.
  if (parts.size() != 3) return refuse(kBadColour);
  std::string_view lightness = parts[0];
  while (lightness.ends_with('%')) lightness.remove_suffix(1);
  if (!number(lightness) || !number(parts[1])) return refuse(kBadColour);
  const auto hue = number(parts[2]);
  if (!hue) return refuse(kBadColour);
  return *hue;
}

std::expected<std::int64_t, ApiError> plain_hue(std::string_view text) {
  while (text.starts_with("hue:")) text.remove_prefix(4);
  if (text.starts_with('+')) text.remove_prefix(1);
  // The digit test comes first, so a sign, a decimal point or inner white space is refused here
  // and from_chars sees digits only.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse(kBadColour);
  }
  std::int64_t value = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for 64 bits end as an error code and are refused as well. A plain 360 is
  // refused, whereas an oklch hue of 360 wraps to 0.
  if (ec != std::errc() || value > 359) return refuse(kBadColour);
  return value;
}

std::expected<std::int64_t, ApiError> rounded(double hue) {
  if (!std::isfinite(hue)) return refuse(kBadColour);
  const double whole = std::fmod(std::round(hue), 360.0);
  return static_cast<std::int64_t>(whole < 0 ? whole + 360.0 : whole);
}

// The callers leave out a flag the update keeps, so a flag that is not set here is one being
// cleared, and its key goes out without a value.
contract::types::runtime::SettingChange flag_change(std::string key, const ops::Patch<bool>& flag) {
  if (flag.is_set()) return {std::move(key), nlohmann::json(flag.value)};
  return {std::move(key), std::nullopt};
}

}  // namespace

ops::Account to_dto(const AccountRow& row) {
  ops::Account dto;
  dto.account_id = row.id;
  dto.address = row.address;
  // An account without a display name shows its address, so this field is filled for every row
  // that has one.
  dto.display_name = row.display_name.value_or(row.address);
  dto.sender_name = row.sender_name;
  // The hue is sent as decimal text, a form that color_hue reads back.
  dto.color = std::to_string(row.color_hue);
  dto.status = state_of(row);
  dto.can_write = row.can_write;
  dto.scope_profile = row.scope_profile;
  dto.sync_depth_months = row.sync_depth_months;
  dto.default_identity_id = row.default_identity_id;
  dto.context_group_id = row.context_group_id;
  dto.ai_enabled = row.ai_enabled;
  dto.notifications_enabled = row.notifications_enabled;
  dto.notification_kinds = row.notification_kinds;
  // The stored order may lie outside the contract's unsigned 32-bit range. Such a value shows as
  // 0; a plain cast would turn -1 into 4294967295.
  const bool fits = row.ord >= 0 && row.ord <= std::numeric_limits<std::uint32_t>::max();
  dto.order = fits ? static_cast<std::uint32_t>(row.ord) : 0;
  dto.can_delete_forever = row.can_write && kernel::provider::grants_full_mail(row.granted_scopes);
  return dto;
}

// The prefix picks the reader: "#" for hex, "oklch(" for that form, and anything else must be a
// plain hue. Only the first two can give fractions or angles out of range, so only they pass
// through rounded().
std::expected<std::int64_t, ApiError> color_hue(std::string_view input) {
  const std::string_view colour = text::trim(input);
  if (colour.starts_with('#')) {
    ORVEL_TRY(const double hue, hex_hue(colour.substr(1)));
    return rounded(hue);
  }
  // Letter case is Unicode's (a Kelvin sign reads as "k"); lower-casing leaves the numbers,
  // the "%" signs and the white space inside as they are.
  const std::string lower = contract::text::lower(colour);
  if (lower.starts_with("oklch(")) {
    if (!lower.ends_with(')')) return refuse(kBadColour);
    // Seven characters are dropped, six for "oklch(" and one for ")". "oklch(0.7 0.1 250)" has 18,
    // which leaves the 11 inside. The check above ensures the length is at least seven, so the
    // subtraction cannot wrap.
    ORVEL_TRY(const double hue, oklch_hue(std::string_view(lower).substr(6, lower.size() - 7)));
    return rounded(hue);
  }
  return plain_hue(colour);
}

// A kept field adds no change, a set field adds its value and a cleared flag or kind list adds its
// key without one. A colour adds a change only when it is set.
std::optional<SettingsPatchInput> settings_patch_of(const ops::AccountUpdateInput& update,
                                                    std::optional<std::int64_t> hue) {
  SettingsPatchInput patch;
  patch.scope = contract::types::runtime::scope::Account{update.account_id};
  if (update.color.is_set() && hue) {
    patch.changes.push_back({"account.color", nlohmann::json(std::to_string(*hue))});
  }
  if (!update.ai_enabled.is_keep())
    patch.changes.push_back(flag_change("ai.enabled", update.ai_enabled));
  if (!update.notifications_enabled.is_keep()) {
    patch.changes.push_back(flag_change("notifications.enabled", update.notifications_enabled));
  }
  const auto& kinds = update.notification_kinds;
  // A set list writes all twelve names, so kinds left out are stored as an explicit false:
  // choosing only kVip's position, index 1, gives "vip" true and the other eleven false. An empty
  // list takes the other branch and is treated like a cleared one.
  if (kinds.is_set() && !kinds.value.empty()) {
    nlohmann::json chosen = nlohmann::json::object();
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      const bool on = std::find(kinds.value.begin(), kinds.value.end(),
                                static_cast<NotificationKind>(i)) != kinds.value.end();
      chosen[std::string(kKindNames[i])] = on;
    }
    patch.changes.push_back({"notifications.kinds", std::move(chosen)});
  } else if (!kinds.is_keep()) {
    patch.changes.push_back({"notifications.kinds", std::nullopt});
  }
  if (patch.changes.empty()) return std::nullopt;
  return patch;
}

Result<std::vector<AccountRow>> visible_accounts(engine::SyncEngine& engine,
                                                 const kernel::Caller& caller) {
  const auto visible = engine::caller_filter(caller);
  ORVEL_TRY(auto rows, engine.access().read([](SyncTx& tx) { return tx.accounts(); }));
  std::erase_if(rows, [&](const AccountRow& row) { return !visible(row.id); });
  // The id breaks ties, so accounts with equal order values keep the same sequence from one call
  // to the next.
  std::sort(rows.begin(), rows.end(), [](const AccountRow& a, const AccountRow& b) {
    return a.ord != b.ord ? a.ord < b.ord : a.id.value() < b.id.value();
  });
  return rows;
}

void defer_rerender(std::shared_ptr<engine::SyncEngine> engine, MessageId message,
                    const asio::any_io_executor& blocking) {
  // The job owns a reference to the engine, which keeps it alive until the render has run, even if
  // the caller has let go of it.
  asio::post(blocking, [engine = std::move(engine), message] {
    auto rendered = engine->rerender_body(message);
    if (rendered) return;
    const ApiError error = api_error_of(rendered.error());
    log::warn("orvel_sync::accounts", "deferred body re-render failed",
              {{"message", message.value()},
               {"code", std::string(contract::error::wire_name(error.code))},
               {"error", error.message}});
  });
}

}  // namespace orvel::sync::accounts
