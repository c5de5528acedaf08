// Lookup over the catalogue rows, the kind check of values and the base-URL check.
#include "orvel/contract/settings.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/contract/types/settings_values.h"
#include "settings_rows.h"

namespace orvel::contract::settings {
namespace {

using nlohmann::json;

// The budget and its compose share are amounts; every other number counts something.
constexpr std::string_view kFractionalKeys[] = {"ai.budget.dailyUsd", "ai.budget.composeShare"};

// The type is tested first because get<double> throws on a value that is not a number.
bool finite_number(const json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

bool whole(double number) { return std::floor(number) == number; }

// Both bounds are inclusive, and either may be absent. A float with no fraction counts as whole:
// 2.0 passes for any key whose bounds allow it, while 2.5 needs a key that takes fractions.
bool number_fits(const SettingDef& def, const json& value) {
  if (!finite_number(value)) return false;
  const double number = value.get<double>();
  if (!def.takes_fractions() && !value.is_number_integer() && !whole(number)) return false;
  // Integers beyond 2^53 lose precision as doubles; every bound is far below that.
  if (def.min && number < *def.min) return false;
  if (def.max && number > *def.max) return false;
  return true;
}

// The list itself may be empty, but an empty string in it is refused.
bool string_list_fits(const json& value) {
  if (!value.is_array()) return false;
  return std::ranges::all_of(value, [](const json& item) {
    return item.is_string() && !item.get_ref<const std::string&>().empty();
  });
}

// Unlike a string list, this one must not be empty. Its range of 1 to 365 is inclusive and applies
// to each item, and fractions such as 1.5 pass.
bool number_list_fits(const json& value) {
  if (!value.is_array() || value.empty()) return false;
  return std::ranges::all_of(value, [](const json& item) {
    return finite_number(item) && item.get<double>() >= 1 && item.get<double>() <= 365;
  });
}

// The match is exact, including case, and a row with no allowed values accepts nothing.
bool choice_fits(const SettingDef& def, const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::ranges::find(def.allowed, std::string_view(text)) != def.allowed.end();
}

// Built once, at the first lookup. The map holds views and pointers into kRows rather than copies,
// and if a key occurred twice, the first row would be kept.
const std::unordered_map<std::string_view, const SettingDef*>& index() {
  static const auto by_key = [] {
    std::unordered_map<std::string_view, const SettingDef*> map;
    map.reserve(detail::kRows.size());
    for (const SettingDef& row : detail::kRows) map.emplace(row.key, &row);
    return map;
  }();
  return by_key;
}

bool host_char(char c) { return base::ascii_is_alnum(c) || c == '-' || c == '.'; }

bool port_ok(std::string_view port) {
  // The length is limited before the digits are added up, so the sum is at most 99999 and cannot
  // overflow. Leading zeros pass: "00080" is port 80.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, base::ascii_is_digit))
    return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

bool host_ok(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (!std::ranges::all_of(host, host_char)) return false;
  // The host is known not to be empty here, which front() and back() require. Together with the
  // search for "..", this rules out empty labels.
  const auto edge = [](char c) { return c == '-' || c == '.'; };
  if (edge(host.front()) || edge(host.back())) return false;
  return host.find("..") == std::string_view::npos;
}

}  // namespace

// Text that does not parse yields null instead of an exception, so the result is then the same as
// for a row whose default is null.
json SettingDef::default_value() const {
  json value = json::parse(default_json, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? json(nullptr) : value;
}

// Decided by key, not by a flag in the row: a new setting that takes values such as 0.5 must also
// be added to kFractionalKeys.
bool SettingDef::takes_fractions() const {
  return std::ranges::find(kFractionalKeys, key) != std::end(kFractionalKeys);
}

namespace {

// A record value is an object that its record type reads; the positional array form of a
// record is not a settings value.
template <class T>
bool record_fits(const json& value) {
  return value.is_object() && from_value<T>(value).has_value();
}

template <class T>
bool record_list_fits(const json& value) {
  if (!value.is_array()) return false;
  return std::ranges::all_of(value, [](const json& item) { return record_fits<T>(item); });
}

struct RecordRow {
  std::string_view key;
  bool (*fits)(const json&);
};

// The declared record type of each structured row. A row missing here (calendar.reminders)
// has no record type of its own, and only its object shape is checked.
constexpr RecordRow kRecordRows[] = {
    {"ai.customSelectionActions", record_list_fits<SelectionAction>},
    {"ai.local", record_fits<LocalModelSettings>},
    {"snooze.presets", record_list_fits<SnoozePreset>},
    {"shortcuts.customPresets", record_list_fits<ShortcutPreset>},
    {"toolbar.thread", record_fits<ToolbarLayout>},
    {"toolbar.compose", record_fits<ToolbarLayout>},
    {"toolbar.bulk", record_fits<ToolbarLayout>},
    {"home.blocks", record_list_fits<HomeBlockPref>},
};

// A row in the table is chosen by key alone and the kind is not consulted, so its function must
// agree with the declared kind: record_fits for a record, record_list_fits for a list.
bool structured_fits(const SettingDef& def, const json& value) {
  for (const auto& row : kRecordRows) {
    if (row.key == def.key) return row.fits(value);
  }
  return def.kind == SettingKind::kRecord ? value.is_object() : value.is_array();
}

}  // namespace

// Checks a value against its row without changing either. For a map, just the object shape is
// checked, not the entries.
bool SettingDef::accepts(const json& value) const {
  switch (kind) {
    case SettingKind::kBool:
      return value.is_boolean();
    case SettingKind::kString:
      return value.is_string();
    case SettingKind::kNumber:
      return number_fits(*this, value);
    case SettingKind::kChoice:
      return choice_fits(*this, value);
    case SettingKind::kStringList:
      return string_list_fits(value);
    case SettingKind::kNumberList:
      return number_list_fits(value);
    case SettingKind::kMap:
      return value.is_object();
    case SettingKind::kRecord:
    case SettingKind::kRecordList:
      return structured_fits(*this, value);
  }
  return false;
}

std::span<const SettingDef> catalogue() { return detail::kRows; }

// Returns a pointer to the catalogue row itself, or null if the key is unknown.
const SettingDef* find(std::string_view key) {
  const auto& by_key = index();
  const auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

// An empty optional means an unknown key; a JSON null inside it means that the row exists and its
// default came out as null.
std::optional<json> default_value(std::string_view key) {
  const SettingDef* def = find(key);
  if (def == nullptr) return std::nullopt;
  return def->default_value();
}

bool orvel_base_url_ok(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  bool secure = false;
  if (url.starts_with(kHttps)) {
    secure = true;
    url.remove_prefix(kHttps.size());
  } else if (url.starts_with(kHttp)) {
    url.remove_prefix(kHttp.size());
  } else {
    return false;
  }
  if (url.ends_with('/')) url.remove_suffix(1);

  std::string_view host = url;
  // The last colon marks the port, so "localhost:" fails on an empty port. Any earlier colon stays
  // in the host and is refused there, which also excludes IPv6 literals.
  if (const auto colon = url.rfind(':'); colon != std::string_view::npos) {
    if (!port_ok(url.substr(colon + 1))) return false;
    host = url.substr(0, colon);
  }
  if (!host_ok(host)) return false;
  // Plain http is accepted for these two loopback names alone; the comparison is exact.
  return secure || host == "localhost" || host == "127.0.0.1";
}

}  // namespace orvel::contract::settings
