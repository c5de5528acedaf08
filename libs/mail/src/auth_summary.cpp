// The stored authentication summary of a message read back strictly: the thread detail and
// the screener's dossier read the same text the same way.
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/mail/auth.h"

namespace orvel::mail::auth {
namespace {

constexpr std::array<std::string_view, 4> kSummaryKeys = {"spf", "dkim", "dmarc", "ok"};

// A result name, or an object whose only key is the name with a null value.
std::optional<AuthStatus> summary_status(const nlohmann::json& v) {
  if (v.is_string()) return auth_status_from_text(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    return auth_status_from_text(v.begin().key());
  }
  return std::nullopt;
}

std::optional<AuthSummary> summary_of(const nlohmann::json& spf, const nlohmann::json& dkim,
                                      const nlohmann::json& dmarc, const nlohmann::json& ok) {
  auto s = summary_status(spf);
  auto d = summary_status(dkim);
  auto m = summary_status(dmarc);
  if (!s || !d || !m || !ok.is_boolean()) return std::nullopt;
  return AuthSummary{*s, *d, *m, ok.get<bool>()};
}

}  // namespace

std::optional<AuthSummary> read_summary(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool declared =
          std::find(kSummaryKeys.begin(), kSummaryKeys.end(), key) != kSummaryKeys.end();
      if (declared && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != kSummaryKeys.size()) return std::nullopt;
    return summary_of(value[0], value[1], value[2], value[3]);
  }
  if (!value.is_object()) return std::nullopt;
  // Keys the ingest adds of its own ("listUnsubscribeCovered", "authV") are skipped.
  for (auto key : kSummaryKeys) {
    if (!value.contains(key)) return std::nullopt;
  }
  return summary_of(value["spf"], value["dkim"], value["dmarc"], value["ok"]);
}

}  // namespace orvel::mail::auth
