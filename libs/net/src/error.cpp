/*
 * Translates a network failure into the API error given to callers, judged by its kind alone and
 * worded with fixed texts.
 */
#include "orvel/net/error.h"

namespace orvel::net {

kernel::ApiError to_api_error(const NetError& error) {
  using kernel::ErrorCode;
  switch (error.kind) {
    case NetErrorKind::kClientSetup:
      return {ErrorCode::kInternal, "http client could not be built"};
    case NetErrorKind::kInvalidUrl:
      return {ErrorCode::kValidationFailed, "invalid url"};
    case NetErrorKind::kDestinationRefused:
    case NetErrorKind::kAddressRefused:
      return {ErrorCode::kPermissionDenied, "destination refused"};
    case NetErrorKind::kNetwork:
    case NetErrorKind::kNetworkBody:
      return {ErrorCode::kOffline, "network error", true};
    // Kept out of the offline group above, the only one that passes the extra true argument.
    case NetErrorKind::kOutcomeUnknown:
      return {ErrorCode::kSendOutcomeUnknown, "outcome unknown"};
  }
  return {ErrorCode::kInternal, "http client could not be built"};
}

}  // namespace orvel::net
