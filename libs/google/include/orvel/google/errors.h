// A failed Google answer (status, JSON error body, Retry-After) mapped to PError, so that
// callers react by kind: sign in again, pause for a rate limit, restart a sync whose
// cursor expired, treat the object as gone, retry, or give up.
//
//   auto error = errors::map_response(answer, ErrorContext::kHistory);   // 404: CursorExpired
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/google/http.h"
#include "orvel/kernel/errors.h"

namespace orvel::google {

using kernel::PError;

// How the error mapping reads 404, 410 and some 400 answers.
enum class ErrorContext : std::uint8_t {
  kPlain = 0,
  kHistory = 1,
  kCalendarSyncToken = 2,
  kPeopleSyncToken = 3
};

// What an error body says: the "reason" of each "errors" then "details" entry, the
// "status", or the plain string of an OAuth-style error. Never fails.
struct GoogleReasons {
  std::vector<std::string> reasons;
  std::optional<std::string> status;
  std::optional<std::string> error;
  static GoogleReasons parse(std::string_view body);
};

namespace errors {

// Seconds (optionally "+") or an RFC 2822 / HTTP date relative to `now`; none when
// unreadable. A past date gives 0.
std::optional<std::uint64_t> parse_retry_after(std::string_view value,
                                               std::chrono::system_clock::time_point now);
// The first "retry-after" header of the answer, read as above against the clock.
std::optional<std::uint64_t> retry_after_ms(const HttpResponse& answer);

PError map_status(std::uint16_t status, std::string_view body,
                  std::optional<std::uint64_t> retry_after, ErrorContext context);
PError map_response(const HttpResponse& answer, ErrorContext context);

}  // namespace errors
}  // namespace orvel::google
