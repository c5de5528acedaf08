// The three services the Google call path reaches, each behind an interface so that the
// runtime supplies the real ones and a test can supply its own: the transport that sends
// one request, the account's access tokens and the account's quota gate.
//
//   auto acquiring = gate->acquire(Priority::kDelta, ApiMethod::kMessagesList,
//                                  MessageFormat::kMinimal, {5});
//   auto permit = co_await std::move(acquiring);   // temporaries stay out of co_await
//   auto token = co_await tokens->token(false);
//   auto answer = co_await transport->send(request);   // any status is an answer
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel/kernel/provider_enums.h"

namespace orvel::google {

using kernel::provider::Priority;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class HttpVerb : std::uint8_t { kGet = 0, kPost = 1, kPut = 2, kPatch = 3, kDelete = 4 };

using kernel::provider::MessageFormat;
// The API method a call names: its quota price, its retry rule and its name in events.
enum class ApiMethod : std::uint8_t {
  kUsersGetProfile = 0,
  kLabelsList,
  kLabelsGet,
  kLabelsCreate,
  kSendAsList,
  kSendAsPatch,
  kFiltersList,
  kFiltersCreate,
  kFiltersDelete,
  kMessagesList,
  kMessagesGet,
  kThreadsGet,
  kHistoryList,
  kMessagesModify,
  kMessagesBatchModify,
  kMessagesBatchDelete,
  kMessagesSend,
  kAttachmentsGet,
  kDraftsList,
  kDraftsGet,
  kDraftsCreate,
  kDraftsUpdate,
  kDraftsDelete,
  kDraftsSend,
  kPeopleConnectionsList,
  kPeopleOtherContactsList,
  kCalendarListList,
  kEventsList,
  kEventsGet,
  kEventsPatch,
  kFreeBusy,
  kEventsInsert,
  kEventsDelete,
};

struct HttpRequest {
  std::string url;
  Headers headers;                          // names in lower case
  std::shared_ptr<const std::string> body;  // null: no body
  std::uint64_t timeout_ms = 0;
  HttpVerb verb = HttpVerb::kGet;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;  // in the order received
  std::string body;
};

enum class TransportFailureKind : std::uint8_t { kOffline = 0, kTimeout = 1, kConnection = 2 };

struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::kConnection;
  // Set when the request may already have reached the server (failures after it was
  // started, reading the answer included); a send treats that as a possible delivery.
  bool may_have_been_sent = false;
  bool operator==(const TransportFailure&) const = default;
};

enum class TokenError : std::uint8_t { kReauth = 0, kOffline = 1, kFailed = 2 };
enum class AcquireError : std::uint8_t { kInvalidCost = 0, kClosed = 1 };

// Held while a request is in flight; dropping it gives the capacity back.
using Permit = std::shared_ptr<void>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<std::expected<HttpResponse, TransportFailure>> send(
      HttpRequest request) = 0;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Without `force_refresh` a cached token may come back; with it a new one must.
  virtual asio::awaitable<std::expected<std::string, TokenError>> token(bool force_refresh) = 0;
};

class QuotaGate {
 public:
  virtual ~QuotaGate() = default;
  // The price is in `part_costs`; method and format only name the call.
  virtual asio::awaitable<std::expected<Permit, AcquireError>> acquire(
      Priority priority, ApiMethod method, MessageFormat format,
      std::vector<std::uint32_t> part_costs) = 0;
  // Starts no request for that long (a provider's rate limit).
  virtual void freeze(std::uint64_t ms) = 0;
};

}  // namespace orvel::google
