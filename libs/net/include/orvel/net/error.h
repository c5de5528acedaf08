// NetError: the error of building the network layer's HTTP clients, and the operation
// error it becomes at an operation's edge.
//
//   to_api_error(NetError{NetErrorKind::kClientSetup});  // INTERNAL "http client could not be
//   built"
#pragma once

#include <cstdint>
#include <string>

#include "orvel/kernel/contract_types.h"

namespace orvel::net {

enum class NetErrorKind : std::uint8_t {
  kClientSetup = 0,
  kInvalidUrl = 1,
  kDestinationRefused = 2,
  kAddressRefused = 3,
  kNetwork = 4,
  kNetworkBody = 5,
  kOutcomeUnknown = 6,
};

struct NetError {
  NetErrorKind kind = NetErrorKind::kClientSetup;
  std::string detail;  // for logs only
  bool operator==(const NetError& other) const { return kind == other.kind; }
};

kernel::ApiError to_api_error(const NetError& error);

}  // namespace orvel::net
