// The plain API clients over the shared transport.
#include "orvel/net/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>
#include <variant>

#include "offload.h"
#include "orvel/base/saturating_time.h"
#include "orvel/net/secret.h"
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
    case TransferFault::kBadRequest:
    case TransferFault::kBlocked:
      failure.refused = true;
      failure.kind = TransportFailureKind::kOther;
      break;
    case TransferFault::kRedirect:
      failure.redirect = true;
      failure.kind = TransportFailureKind::kOther;
      break;
    default:
      failure.kind = TransportFailureKind::kOther;
      break;
  }
  return failure;
}

// The exchange of one request with the client's settings.
detail::TransferRequest transfer_for(const ApiClientSettings& settings, const Request& request) {
  detail::TransferRequest transfer;
  transfer.method = request.method;
  transfer.url = request.url;
  transfer.headers = request.headers;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    transfer.body = request.body;
  }
  transfer.user_agent = settings.user_agent;
  transfer.connect_timeout = settings.connect_timeout;
  transfer.deadline =
      base::sat_after(detail::Clock::now(), request.timeout.value_or(settings.timeout));
  transfer.https_only = settings.https_only;
  transfer.gzip = settings.gzip;
  transfer.use_system_proxy = true;
  transfer.ca_file = settings.ca_file;
  return transfer;
}

// Header values and bodies may hold a key, a client's secret or a token: none outlives the
// exchange in memory.
void wipe_sent(detail::TransferRequest& transfer, Request& request) {
  for (auto& header : transfer.headers) wipe(header.second);
  for (auto& header : request.headers) wipe(header.second);
  if (transfer.body) wipe(*transfer.body);
  wipe(request.body);
}

}  // namespace

struct ApiClient::Inner {
  ApiClientSettings settings;

  std::expected<Response, TransportFailure> send(Request& request,
                                                 std::optional<std::uint64_t> max_body,
                                                 const std::atomic<bool>& abandoned) const {
    detail::TransferRequest transfer = transfer_for(settings, request);
    transfer.abandoned = &abandoned;
    transfer.max_body = max_body.value_or(UINT64_MAX);
    transfer.on_head = [max_body](const Response&, std::optional<std::uint64_t> length) {
      if (max_body && length && *length > *max_body) return detail::BodyPlan::kTooLarge;
      return detail::BodyPlan::kRead;
    };
    auto answer = detail::perform(transfer);
    wipe_sent(transfer, request);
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
  std::expected<Response, TransportFailure> given_up =
      std::unexpected(TransportFailure{.kind = TransportFailureKind::kOther,
                                       .may_have_been_sent = true,
                                       .detail = "the caller stopped waiting"});
  return kernel::offload_abandonable(
      detail::transport_pool(),
      [inner = inner_, request = std::move(request),
       max_body](const std::atomic<bool>& abandoned) mutable {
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

// ---- streamed answers -------------------------------------------------------------------
//
// The exchange runs on the transport pool and hands the head, each body piece and the end
// over a channel to the awaiting side. A full channel holds the exchange back (libcurl
// waits in its write callback), so a slow reader bounds the memory of a fast stream. The
// channel belongs to the reading side: it is closed and dropped there, under the mutex, so
// the exchange never touches it after the reader (and its execution context) went away.

namespace orvel::net::client {
namespace {

struct Ended {};
using Piece = std::variant<Response, std::string, Ended, TransportFailure>;
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Piece)>;
constexpr std::size_t kChannelPieces = 256;

}  // namespace

struct BodyStream::State {
  std::mutex mutex;
  std::unique_ptr<Channel> channel;  // null once the reader is gone
  std::atomic<bool> abandoned{false};
  bool done = false;  // the reader saw the end or a failure

  // Waits for room; false once the reader is gone.
  bool deliver(Piece piece) {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (!channel) return false;
        if (channel->try_send(asio::error_code{}, std::move(piece))) return true;
      }
      if (abandoned.load()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void close() {
    abandoned.store(true);
    std::unique_ptr<Channel> dropped;
    {
      std::lock_guard lock(mutex);
      dropped = std::move(channel);
    }
    if (dropped) dropped->close();
  }
};

BodyStream::BodyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

BodyStream::~BodyStream() { state_->close(); }

namespace {

asio::awaitable<std::expected<Piece, TransportFailure>> receive(BodyStream::State& state) {
  Channel* channel = nullptr;
  {
    std::lock_guard lock(state.mutex);
    channel = state.channel.get();
  }
  if (channel == nullptr) {
    co_return std::unexpected(TransportFailure{.kind = TransportFailureKind::kOther,
                                               .may_have_been_sent = true,
                                               .detail = "the stream was closed"});
  }
  // The channel lives as long as the BodyStream, which outlives this await.
  auto [error, piece] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(TransportFailure{.kind = TransportFailureKind::kOther,
                                               .may_have_been_sent = true,
                                               .detail = "the stream was closed"});
  }
  co_return std::move(piece);
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, TransportFailure>> BodyStream::next() {
  if (state_->done) co_return std::optional<std::string>();
  auto piece = co_await receive(*state_);
  if (!piece) co_return std::unexpected(piece.error());
  if (auto* bytes = std::get_if<std::string>(&*piece)) co_return std::move(*bytes);
  state_->done = true;
  if (auto* failure = std::get_if<TransportFailure>(&*piece)) co_return std::unexpected(*failure);
  co_return std::optional<std::string>();
}

asio::awaitable<std::expected<StreamedResponse, TransportFailure>> ApiClient::open(
    Request request, std::optional<std::uint64_t> max_body) const {
  auto state = std::make_shared<BodyStream::State>();
  state->channel = std::make_unique<Channel>(co_await asio::this_coro::executor, kChannelPieces);
  auto body = std::make_unique<BodyStream>(state);
  asio::post(detail::transport_pool(), [inner = inner_, state, request = std::move(request),
                                        max_body]() mutable {
    detail::TransferRequest transfer = transfer_for(inner->settings, request);
    transfer.abandoned = &state->abandoned;
    transfer.max_body = max_body.value_or(UINT64_MAX);
    transfer.on_head = [&state](const Response& head, std::optional<std::uint64_t>) {
      return state->deliver(Piece(head)) ? detail::BodyPlan::kRead : detail::BodyPlan::kSkip;
    };
    transfer.on_chunk = [&state](std::string_view bytes) {
      return state->deliver(Piece(std::string(bytes)));
    };
    auto answer = detail::perform(transfer);
    wipe_sent(transfer, request);
    if (answer) {
      state->deliver(Piece(Ended{}));
    } else {
      state->deliver(Piece(to_failure(answer.error())));
    }
  });
  auto head = co_await receive(*state);
  if (!head) co_return std::unexpected(head.error());
  if (auto* failure = std::get_if<TransportFailure>(&*head)) co_return std::unexpected(*failure);
  auto* response = std::get_if<Response>(&*head);
  if (response == nullptr) {
    co_return std::unexpected(TransportFailure{.kind = TransportFailureKind::kOther,
                                               .may_have_been_sent = true,
                                               .detail = "no answer head"});
  }
  StreamedResponse out;
  out.status = response->status;
  out.headers = std::move(response->headers);
  out.body = std::move(body);
  co_return out;
}

}  // namespace orvel::net::client
