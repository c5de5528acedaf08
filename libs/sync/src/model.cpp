// Column decoders of the sync tables: each value is written by its own name, and text
// that is no name reads as the column's default, so a malformed row never fails a read.
#include "orvel/sync/model.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include "orvel/contract/codec.h"
#include "text_util.h"

namespace orvel::sync {

namespace {

// In this table and the ones below, a name's position is its enumerator's value, so both must
// change together. The texts are also what the columns hold: after a rename, rows with the old
// text would read as the default.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "connecting", "syncing", "ok", "reauth_required", "paused", "error", "removing"};
constexpr std::array<std::string_view, 4> kBodyStateNames = {"stub", "metadata", "raw", "failed"};
constexpr std::array<std::string_view, 7> kPhaseNames = {
    "profile", "ids", "metadata", "sent_scan", "bodies", "steady", "reconcile"};
constexpr std::array<std::string_view, 4> kRoleNames = {"to", "cc", "bcc", "reply_to"};
constexpr std::array<std::string_view, 1> kPendingFetchNames = {"starred_thread"};
// Google's full mail-access scope is its host name and a slash.
constexpr std::string_view kFullMailboxSuffix = "mail.google.com/";
constexpr std::string_view kModifySuffix = "/gmail.modify";

// Exact, case-sensitive search that turns the position found into the enumerator. It returns none
// for unknown text and leaves the default to the caller.
template <class E, std::size_t N>
std::optional<E> by_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The index is not checked, here or in the other to_text() functions, so the value must be a
// declared enumerator. A number from elsewhere needs a range check before the cast.
std::string_view to_text(AccountStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}
// Unknown text becomes kError, which the sync status then reports as the phase "error" unless the
// account is paused.
AccountStatus account_status_from(std::string_view text) {
  return by_name<AccountStatus>(kStatusNames, text).value_or(AccountStatus::kError);
}

std::string_view to_text(BodyState state) {
  return kBodyStateNames[static_cast<std::size_t>(state)];
}
BodyState body_state_from(std::string_view text) {
  return by_name<BodyState>(kBodyStateNames, text).value_or(BodyState::kStub);
}

// Only the two listed names allow more than saving; any other text, an empty one included, reads
// as kSaveOnly.
DangerClass danger_from(std::string_view text) {
  if (text == "openable") return DangerClass::kOpenable;
  if (text == "in_app") return DangerClass::kInApp;
  return DangerClass::kSaveOnly;
}

std::string_view to_text(PendingFetch kind) {
  return kPendingFetchNames[static_cast<std::size_t>(kind)];
}

std::string_view to_text(SyncPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
SyncPhase phase_from(std::string_view text) {
  return by_name<SyncPhase>(kPhaseNames, text).value_or(SyncPhase::kProfile);
}

std::string_view to_text(RecipientRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }
RecipientRole recipient_role_from(std::string_view text) {
  return by_name<RecipientRole>(kRoleNames, text).value_or(RecipientRole::kTo);
}

// Searches the names of the contract type, so the column and the wire share one spelling. There is
// no default: the caller decides what an unknown name means.
std::optional<NotificationKind> notification_kind_from(std::string_view text) {
  const auto& names = contract::type_of<NotificationKind>().values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<NotificationKind>(i);
  }
  return std::nullopt;
}

// Building the JSON can throw, for instance when memory runs out; the result is then an empty
// list, which notification_kinds_from() reads back as no kinds.
std::string notification_kinds_json(const std::vector<NotificationKind>& kinds) {
  try {
    nlohmann::json out = nlohmann::json::array();
    for (auto kind : kinds) out.push_back(contract::enums::wire_name(kind));
    return out.dump();
  } catch (...) {
    return "[]";
  }
}

std::vector<NotificationKind> notification_kinds_from(std::string_view json) {
  std::vector<NotificationKind> out;
  auto parsed = contract::parse_json(json);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // An item that is not a string discards the whole list, including kinds already read, while a
    // string that names no kind is merely skipped.
    if (!item.is_string()) return {};
    if (auto kind = notification_kind_from(item.get_ref<const std::string&>())) {
      out.push_back(*kind);
    }
  }
  return out;
}

// The loop ends at kLlmCreditsExhausted, so that must stay the last enumerator; a code added after
// it would never be found.
std::optional<ErrorCode> error_code_from(std::string_view text) {
  for (std::size_t i = 0; i <= static_cast<std::size_t>(ErrorCode::kLlmCreditsExhausted); ++i) {
    auto code = static_cast<ErrorCode>(i);
    if (text == contract::error::wire_name(code)) return code;
  }
  return std::nullopt;
}

ScopeProfile scope_profile_of(std::string_view granted_scopes) {
  // Scopes are separated by white space of any kind, as the calendar grant reads them.
  for (std::string_view piece : text::split_spaces(granted_scopes)) {
    // Only the end of each scope is compared, so what precedes it does not matter. One match is
    // enough for kFull, and a list without any, even an empty one, gives kReadonly.
    if (piece.ends_with(kFullMailboxSuffix) || piece.ends_with(kModifySuffix))
      return ScopeProfile::kFull;
  }
  return ScopeProfile::kReadonly;
}

std::optional<std::uint64_t> history_id_from(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed by hand: "+42" gives 42, while "+" and
  // "++42" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits 64 bits. "12x" stops before the end, "-1" does not
  // parse as unsigned, and 18446744073709551616 is one too large; each gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvel::sync
