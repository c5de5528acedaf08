// The plain API clients over the shared transport.
#include "orvel/net/client.h"

#include "offload.h"
#include "transfer.h"

namespace orvel::net::client {
namespace {

TransportFailure to_failure(const detail::TransferError& error) {
  using detail::TransferFault;
  TransportFailure failure;
  failure.may_have_been_sent = error.request_started;
  failure.detail = error.detail;
  switch (error.fault) {
    case TransferFault::kDeadline:
    case TransferFault::kTimeout:
      failure.kind = TransportFailureKind::kTimeout;
      break;
    case TransferFault::kConnection:
      failure.kind =
          error.request_started ? TransportFailureKind::kOther : TransportFailureKind::kOffline;
      break;
    case TransferFault::kTooLarge:
      failure.too_large = true;
      failure.kind = TransportFailureKind::kOther;
      break;
    default:
      failure.kind = TransportFailureKind::kOther;
      break;
  }
  return failure;
}

}  // namespace

struct ApiClient::Inner {
  ApiClientSettings settings;

  std::expected<Response, TransportFailure> send(const Request& request,
                                                 std::optional<std::uint64_t> max_body,
                                                 const std::atomic<bool>& abandoned) const {
    detail::TransferRequest transfer;
    transfer.abandoned = &abandoned;
    transfer.method = request.method;
    transfer.url = request.url;
    transfer.headers = request.headers;
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      transfer.body = request.body;
    }
    transfer.user_agent = settings.user_agent;
    transfer.connect_timeout = settings.connect_timeout;
    transfer.deadline = detail::Clock::now() + request.timeout.value_or(settings.timeout);
    transfer.https_only = settings.https_only;
    transfer.gzip = settings.gzip;
    transfer.use_system_proxy = true;
    transfer.ca_file = settings.ca_file;
    transfer.max_body = max_body.value_or(UINT64_MAX);
    transfer.on_head = [max_body](const Response&, std::optional<std::uint64_t> length) {
      if (max_body && length && *length > *max_body) return detail::BodyPlan::kTooLarge;
      return detail::BodyPlan::kRead;
    };
    auto answer = detail::perform(transfer);
    if (!answer) return std::unexpected(to_failure(answer.error()));
    return std::move(*answer);
  }
};

ApiClient::ApiClient(ApiClientSettings settings) : inner_(std::make_shared<Inner>()) {
  inner_->settings = std::move(settings);
}

ApiClient::~ApiClient() = default;

const ApiClientSettings& ApiClient::settings() const { return inner_->settings; }

asio::awaitable<std::expected<Response, TransportFailure>> ApiClient::send(
    Request request, std::optional<std::uint64_t> max_body) const {
  // A caller that stops waiting (its operation is cancelled, as when a sync pass is stopped)
  // resumes at once; the exchange ends at its next check.
  std::expected<Response, TransportFailure> given_up = std::unexpected(
      TransportFailure{TransportFailureKind::kOther, true, false, "the caller stopped waiting"});
  return detail::offload_abandonable(
      [inner = inner_, request = std::move(request), max_body](const std::atomic<bool>& abandoned) {
        return inner->send(request, max_body, abandoned);
      },
      std::move(given_up));
}

std::expected<std::shared_ptr<ApiClient>, NetError> api_client(ApiClientSettings settings) {
  detail::ensure_transport_ready();
  return std::make_shared<ApiClient>(std::move(settings));
}

std::expected<std::shared_ptr<ApiClient>, NetError> oauth_client() {
  return api_client({.timeout = std::chrono::seconds(30),
                     .connect_timeout = std::chrono::seconds(10),
                     .user_agent = "orvel/0.1.0",
                     .https_only = true,
                     .gzip = true,
                     .ca_file = {}});
}

}  // namespace orvel::net::client
