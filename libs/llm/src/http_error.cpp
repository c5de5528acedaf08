#include "orvel/llm/http_error.h"
#include "orvel/base/ascii.h"
#include "orvel/base/decimal.h"
#include "orvel/base/unicode_space.h"
#include "provider_common.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace orvel::llm {
namespace {

using nlohmann::json;

struct ErrorFields {
  std::string kind;
  std::string code;
  std::optional<std::string> message;
  std::optional<std::string> hosted_code;
};

ErrorFields read_fields(std::string_view body) {
  ErrorFields out;
  const json doc = detail::read_peer(body);
  if (!doc.is_object()) return out;
  const auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return out;
  auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = error->find(name);
    if (it == error->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (error->contains("type")) {
    out.kind = text("type").value_or("");
  } else {
    out.kind = text("code").value_or("");
  }
  out.code = text("code").value_or("");
  out.message = text("message");
  out.hosted_code = text("orvel_code");
  return out;
}

bool is_credits(const ErrorFields& f) {
  if (f.kind == "insufficient_quota" || f.code == "credit_balance_exhausted" ||
      f.code == "insufficient_quota") {
    return true;
  }
  if (f.code.size() >= 21 &&
      (f.code.ends_with("_spend_limit_exceeded") || f.code.ends_with("_usage_limit_exceeded"))) {
    return true;
  }
  return f.message &&
         base::ascii_ifind(*f.message, "credit balance is too low") != std::string::npos;
}

std::optional<std::uint64_t> unit_ms(std::string_view unit) {
  if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") return 3'600'000;
  if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") {
    return 60'000;
  }
  if (unit == "s" || unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") {
    return 1'000;
  }
  if (unit == "ms") return 1;
  return std::nullopt;
}

// A run of digits and dots as a decimal number: digits with at most one dot and at least
// one digit. Read whatever the process locale: the desktop shell's GTK sets the user's, whose
// decimal comma would stop strtod at the point.
std::optional<double> decimal(std::string_view run) {
  if (run.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  return base::parse_decimal_double(run);
}

// The delay summed in exact decimal, in units of 10^-18 ms: binary fractions would round
// 2.007 s to 2007.0000000000002 ms and wait 2008 ms. Past the 600,000 ms cap only the cap
// matters; digits past the 18th decimal place only tell whether something is left over.
class ExactSum {
 public:
  static constexpr std::uint64_t kCapMs = 600'000;

  // `run` is a valid decimal run of digits and at most one dot; `unit_ms` a whole number.
  void add(std::string_view run, std::uint64_t unit_ms) {
    if (over_) return;
    const std::size_t dot = run.find('.');
    std::string_view whole = run.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : run.substr(dot + 1);
    whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
    if (whole.size() > 7) {  // at least 10^7 of any unit is past the cap
      over_ = true;
      return;
    }
    Units value = 0;
    for (char c : whole) value = value * 10 + static_cast<Units>(c - '0');
    for (std::size_t i = 0; i < kPlaces; ++i) {
      value = value * 10 + (i < fraction.size() ? static_cast<Units>(fraction[i] - '0') : 0);
    }
    if (fraction.size() > kPlaces &&
        fraction.substr(kPlaces).find_first_not_of('0') != std::string_view::npos) {
      rest_ = true;
    }
    sum_ += value * unit_ms;
    if (sum_ > static_cast<Units>(kCapMs) * kScale) over_ = true;
  }

  // The sum up to the next whole millisecond, at most the cap.
  [[nodiscard]] std::uint64_t ceil_ms() const {
    if (over_) return kCapMs;
    auto ms = static_cast<std::uint64_t>(sum_ / kScale);
    if (sum_ % kScale != 0 || rest_) ++ms;
    return std::min(ms, kCapMs);
  }

 private:
  __extension__ using Units = unsigned __int128;
  static constexpr std::size_t kPlaces = 18;
  static constexpr Units kScale = 1'000'000'000'000'000'000ULL;
  Units sum_ = 0;
  bool over_ = false;
  bool rest_ = false;
};

}  // namespace

std::uint64_t retry_delay_ms(std::optional<std::uint64_t> retry_after_ms,
                             std::optional<std::string_view> message) {
  if (retry_after_ms && *retry_after_ms != 0) return *retry_after_ms;
  constexpr std::uint64_t kDefault = 1'000;
  if (!message) return kDefault;
  const std::string text = base::ascii_lower(*message);
  constexpr std::string_view kPhrase = "try again in";
  const auto at = text.find(kPhrase);
  if (at == std::string::npos) return kDefault;
  const std::string_view after = std::string_view(text).substr(at + kPhrase.size());
  std::size_t i = text.size() - base::trim_unicode_space_start(after).size();
  double sum = 0;
  ExactSum exact;
  bool any = false;
  while (i < text.size() && (base::ascii_is_digit(text[i]) || text[i] == '.')) {
    const std::size_t start = i;
    while (i < text.size() && (base::ascii_is_digit(text[i]) || text[i] == '.')) ++i;
    if (i == text.size()) break;  // a run at the very end is left out
    const std::string_view run = std::string_view(text).substr(start, i - start);
    const auto number = decimal(run);
    if (!number || !base::ascii_is_alpha(text[i])) return kDefault;
    const std::size_t unit_start = i;
    while (i < text.size() && base::ascii_is_alpha(text[i])) ++i;
    const auto unit = unit_ms(std::string_view(text).substr(unit_start, i - unit_start));
    if (!unit) return kDefault;
    sum += *number * static_cast<double>(*unit);
    exact.add(run, *unit);
    any = true;
  }
  // The binary sum only tells whether the number was too large to hold at all.
  if (!any || !std::isfinite(sum)) return kDefault;
  const std::uint64_t ms = exact.ceil_ms();
  return ms == 0 ? 1 : ms;
}

LlmError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms,
                    std::string_view body) {
  const ErrorFields f = read_fields(body);
  const bool credits = is_credits(f);
  switch (status) {
    case 400:
    case 404:
    case 422:
      return LlmError::unavailable(credits ? "provider quota exhausted" : "invalid request");
    case 401:
    case 403:
      return LlmError::not_configured();
    case 402:
      if (f.hosted_code) {
        using contract::error::CreditsReason;
        if (*f.hosted_code == "daily_cap") {
          return LlmError::credits_exhausted(CreditsReason::kDailyCap);
        }
        if (*f.hosted_code == "key_monthly_limit") {
          return LlmError::credits_exhausted(CreditsReason::kKeyMonthlyLimit);
        }
        return LlmError::credits_exhausted(CreditsReason::kInsufficientCredits);
      }
      return LlmError::unavailable("payment required");
    case 413:
      return LlmError::unavailable("request too large");
    case 429:
      if (credits) return LlmError::unavailable("provider quota exhausted");
      return LlmError::rate_limited(retry_delay_ms(
          retry_after_ms, f.message ? std::optional<std::string_view>(*f.message) : std::nullopt));
    case 529:
      return LlmError::unavailable("provider overloaded");
    default:
      break;
  }
  if (status >= 300 && status <= 399) return LlmError::unavailable("redirect refused");
  return LlmError::unavailable("provider error");
}

namespace openrouter {

LlmError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms,
                    std::string_view body) {
  switch (status) {
    case 402:
      return LlmError::unavailable("provider quota exhausted");
    case 403:
      return LlmError::refused();
    case 408:
      return LlmError::unavailable("timeout");
    case 502:
      return LlmError::unavailable("provider error");
    case 503:
      return LlmError::unavailable("provider overloaded");
    default:
      return llm::http_error(status, retry_after_ms, body);
  }
}

}  // namespace openrouter
}  // namespace orvel::llm
