// One HTTP exchange over libcurl, used as a transport only: the caller decides which
// addresses may be connected to, what happens once the response head is in, the body cap
// and the deadlines, and this code enforces them. Blocking; callers run it off the
// asynchronous runtime's threads (see offload.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/net/http.h"
#include "orvel/net/ip.h"

namespace orvel::net::detail {

using Clock = std::chrono::steady_clock;

// What to do with the body once the head is in.
enum class BodyPlan {
  kRead,      // collect the body up to the cap; more is kTooLarge
  kSkip,      // end the exchange now; the answer is the head alone
  kTooLarge,  // end the exchange with kTooLarge (an announced length above the cap)
  kDrain,     // read and discard up to drain_bytes within drain_time, then end quietly
};

struct Pinning {
  std::string host;  // the URL's host as written in the URL (domain or IP literal text)
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;  // the only addresses a connection may go to
};

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  Clock::time_point deadline;  // for connecting, sending and the head (and the body when read)
  std::optional<Pinning> pinning;
  bool https_only = false;
  bool gzip = false;
  bool use_system_proxy = false;
  std::string ca_file;  // extra trust (tests); empty = the system's store
  std::uint64_t max_body = 0;
  std::uint64_t drain_bytes = 0;
  std::chrono::milliseconds drain_time{0};
  std::function<BodyPlan(const Response& head, std::optional<std::uint64_t> content_length)>
      on_head;
  // Raised when the caller stopped waiting: the exchange ends at its next check.
  const std::atomic<bool>* abandoned = nullptr;
  // When set, body bytes go here as they arrive instead of into the answer, `max_body`
  // counted before each piece; returning false ends the exchange quietly.
  std::function<bool(std::string_view piece)> on_chunk;
};

enum class TransferFault {
  kBlocked,     // a connection to an address outside the pinned set was refused
  kBadRequest,  // the transport could not build the request (URL, scheme not allowed)
  kTooLarge,    // the body passed the cap
  kDeadline,    // the caller's deadline passed, or the caller gave up
  kTimeout,     // the transport's own time-out (connect time-out included)
  kRedirect,    // the transport reported a redirect error
  kConnection,  // any other connection or body failure
};

struct TransferError {
  TransferFault fault = TransferFault::kConnection;
  // Set once the connection was made and the request may have been (partly) sent.
  bool request_started = false;
  std::string detail;
};

// Runs one exchange. The answer carries status, headers in order and the body read.
std::expected<Response, TransferError> perform(const TransferRequest& request);

// The one-time process set-up of the transport and its TLS provider.
void ensure_transport_ready();

}  // namespace orvel::net::detail
