// Lenient payload readers and small helpers shared by the calendar sources: a key of another
// JSON type reads as absent, never as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/db.h"
#include "orvel/base/civil.h"
#include "orvel/contract/error.h"
#include "orvel/contract/types/sync.h"

namespace orvel::actions::calendar_detail {

using Json = nlohmann::json;

inline contract::error::ApiError invalid(std::string message) {
  return contract::error::ApiError(contract::error::ErrorCode::kValidationFailed,
                                   std::move(message));
}

inline const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The text of a key, or "" when missing or not a text.
inline std::string text(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A signed 64-bit integer; an unsigned value past that range or a fraction reads as none.
inline std::optional<std::int64_t> int_of(const Json& v) { return db::json_i64(v); }

inline std::optional<std::int64_t> integer(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v ? int_of(*v) : std::nullopt;
}

inline std::optional<bool> boolean(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

inline bool is_true(const Json& j, std::string_view key) { return boolean(j, key).value_or(false); }

// The text elements of an array key, in order.
inline std::vector<std::string> texts(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(j, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The integer elements of an array key, in order.
inline std::vector<std::int64_t> ints(const Json& j, std::string_view key) {
  std::vector<std::int64_t> out;
  const Json* v = member(j, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (auto i = int_of(e)) out.push_back(*i);
  }
  return out;
}

inline Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kHourMs = 3'600'000;

inline std::string_view send_text(contract::types::sync::SendUpdates s) {
  using S = contract::types::sync::SendUpdates;
  if (s == S::kAll) return "all";
  if (s == S::kExternalOnly) return "externalOnly";
  return "none";
}

// A reminders array element (or a stored override) as the provider record.
inline contract::types::sync::EventReminder reminder_of(const Json& e) {
  contract::types::sync::EventReminder r;
  if (const Json* m = member(e, "minutes"); m && m->is_number_integer()) {
    auto v = int_of(*m);
    if (v && *v >= 0 && *v <= 4294967295LL) r.minutes = static_cast<std::uint32_t>(*v);
  }
  r.method = is_true(e, "email") ? contract::types::sync::ReminderMethod::kEmail
                                 : contract::types::sync::ReminderMethod::kPopup;
  return r;
}

inline std::vector<contract::types::sync::EventAttendeeInput> guests_of(const Json& v) {
  std::vector<contract::types::sync::EventAttendeeInput> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    const Json* email = member(e, "email");
    if (!email || !email->is_string()) continue;
    contract::types::sync::EventAttendeeInput g;
    g.email = email->get<std::string>();
    if (const Json* n = member(e, "name"); n && n->is_string()) g.name = n->get<std::string>();
    g.optional = is_true(e, "optional");
    out.push_back(std::move(g));
  }
  return out;
}

inline bool whole_day(std::int64_t ms) { return ((ms % kDayMs) + kDayMs) % kDayMs == 0; }

// Whether a time lies in the span a calendar date can hold. Times past it are refused before
// any sum or difference of them could wrap into another date.
inline bool in_calendar(std::int64_t ms) {
  return ms >= base::kEarliestCalendarMs && ms <= base::kLatestCalendarMs;
}

inline contract::error::ApiError time_out_of_range() {
  return invalid("the event time is out of range");
}

}  // namespace orvel::actions::calendar_detail
