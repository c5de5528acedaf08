/*
 * Runs one streamed model call over HTTP and folds its events into a single reply. run_stream
 * hands over to attempt, which looks up the model, builds and sends the request, and feeds the
 * body through a decoder into an accumulator until the final event. The network waits go through
 * watched, so one deadline and one cancel token bound the whole call. ProviderParts::call fills in
 * the shared parts of a StreamCall; build and accumulator are left for its caller to set.
 */
#include "orvel/llm/stream.h"
#include "orvel/base/saturating_time.h"
#include "orvel/kernel/race.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace orvel::llm {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

LlmError deadline_exceeded() { return LlmError::unavailable("deadline exceeded"); }

// Runs `work` until it completes, the token is cancelled or the deadline passes; the
// cancellation is checked first and the deadline second whatever finished the wait.
template <class T>
asio::awaitable<std::expected<T, LlmError>> watched(asio::awaitable<T> work,
                                                    const kernel::CancelToken& cancel,
                                                    Clock::time_point deadline) {
  // Both checks come before the wait, so a call that is already cancelled or late doesn't start
  // its work.
  if (cancel.cancelled()) co_return std::unexpected(LlmError::cancelled());
  if (Clock::now() >= deadline) co_return std::unexpected(deadline_exceeded());
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The first of the three to finish ends the wait and cancels the others. The index tells which
  // it was: 0 for the token, 1 for the timer, 2 for the work.
  auto first = co_await kernel::on_strand(cancel.wait() || timer.async_wait(asio::use_awaitable) ||
                                          std::move(work));
  if (cancel.cancelled()) co_return std::unexpected(LlmError::cancelled());
  // A result that arrives after the deadline is dropped. The index check also ensures that the get
  // below finds the work's value.
  if (Clock::now() >= deadline || first.index() != 2)
    co_return std::unexpected(deadline_exceeded());
  co_return std::move(std::get<2>(first));
}

asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next_chunk(
    ResponseBody* body) {
  co_return co_await body->next();
}

asio::awaitable<std::expected<std::string, TransportError>> capped(ResponseBody* body) {
  co_return co_await read_capped(*body, kErrorBodyCap);
}

asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpTransport* transport,
                                                                  HttpRequest request) {
  co_return co_await transport->send(std::move(request));
}

// Reads events until the provider's final one; the reply is filled by the caller.
asio::awaitable<std::expected<void, LlmError>> fold(HttpResponse& response, StreamAccumulator& acc,
                                                    FrameSink* sink,
                                                    const kernel::CancelToken& cancel,
                                                    Clock::time_point deadline) {
  // One decoder serves the whole stream, since an event may be split over several chunks.
  SseDecoder decoder(kMaxEventBytes);
  while (true) {
    auto chunk = co_await watched(next_chunk(response.body.get()), cancel, deadline);
    // The result has three layers: the outer error is a cancel or the deadline, the next a
    // transport failure, and an empty optional is the end of the body, which before the final
    // event means a truncated stream.
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return std::unexpected(to_llm_error(chunk->error()));
    if (!**chunk) co_return std::unexpected(LlmError::unavailable("stream truncated"));
    auto events = decoder.push(***chunk);
    if (!events) co_return std::unexpected(to_llm_error(events.error()));
    for (const auto& event : *events) {
      auto done = acc.on_event(event, sink);
      if (!done) co_return std::unexpected(done.error());
      // Returns at the final event; later events of the same chunk are not looked at.
      if (*done) co_return std::expected<void, LlmError>();
    }
  }
}

asio::awaitable<ProviderReply> attempt(const StreamCall& call, const LlmRequest& request,
                                       const std::string& model_id, FrameSink* sink,
                                       const kernel::CancelToken& cancel) {
  ProviderReply reply;
  // Set once, so sending, reading the body and reading an error body share the same time. The
  // saturating sum keeps a very long timeout from overflowing into the past.
  const auto deadline = base::sat_after(Clock::now(), request.timeout);
  const ModelEntry* row = call.catalog->find(call.provider, model_id);
  if (row == nullptr) {
    reply.result = std::unexpected(LlmError::not_configured());
    co_return reply;
  }
  const std::string nonce = call.nonces->nonce();
  auto built = call.build(request, *row, nonce);
  if (!built) {
    reply.result = std::unexpected(built.error());
    co_return reply;
  }
  auto sent = co_await watched(send(call.transport.get(), std::move(*built)), cancel, deadline);
  if (!sent) {
    reply.result = std::unexpected(sent.error());
    co_return reply;
  }
  if (!*sent) {
    reply.result = std::unexpected(to_llm_error(sent->error()));
    co_return reply;
  }
  HttpResponse& response = **sent;
  // Only 200 starts a stream; other codes, even successful ones, go to the error mapper.
  if (response.status != 200) {
    auto body = co_await watched(capped(response.body.get()), cancel, deadline);
    if (!body) {
      reply.result = std::unexpected(body.error());
      co_return reply;
    }
    // If the error body can't be read, the mapper still gets the status, with an empty text.
    const std::string text = *body ? std::move(**body) : std::string();
    reply.result = std::unexpected(call.map_error(response.status, response.retry_after_ms, text));
    co_return reply;
  }
  // Set before the stream is read, so a reply that fails midway still counts as accepted.
  reply.accepted = true;
  auto acc = call.accumulator(response.retry_after_ms);
  auto folded = co_await fold(response, *acc, sink, cancel, deadline);
  // Usage is taken before the fold's result is checked, so tokens seen before a cancel or failure
  // are still reported and priced.
  reply.usage_seen = acc->usage();
  reply.usage_seen.cost_micro_usd = price(*row, reply.usage_seen);
  reply.usage_final = acc->usage_final();
  if (!folded) {
    reply.result = std::unexpected(folded.error());
  } else {
    reply.result = acc->finish(*row, request);
  }
  co_return reply;
}

}  // namespace

// A given endpoint supplies both pins and base URL, and host and path are then ignored; otherwise
// the URL is built from them with the production pins.
ProviderParts ProviderParts::at(std::optional<ProviderEndpoint> endpoint, std::string_view host,
                                std::string_view path, std::shared_ptr<HttpTransport> transport,
                                std::shared_ptr<const Catalog> catalog,
                                std::shared_ptr<NonceSource> nonces) {
  ProviderParts parts;
  if (endpoint) {
    parts.pins = std::move(endpoint->pins);
    parts.base_url = std::move(endpoint->base_url);
  } else {
    parts.pins = PinTable::production();
    parts.base_url = "https://" + std::string(host) + std::string(path);
  }
  parts.transport = std::move(transport);
  parts.catalog = std::move(catalog);
  parts.nonces = std::move(nonces);
  return parts;
}

StreamCall ProviderParts::call(LlmProvider provider, ErrorMapper map_error) const {
  StreamCall out;
  out.transport = transport;
  out.catalog = catalog;
  out.nonces = nonces;
  out.provider = provider;
  out.map_error = map_error;
  return out;
}

// The model id, sink and token are held by value for the whole run, but call and request are
// references and have to live until it completes.
asio::awaitable<ProviderReply> run_stream(const StreamCall& call, const LlmRequest& request,
                                          std::string model_id, std::shared_ptr<FrameSink> sink,
                                          kernel::CancelToken cancel) {
  auto reply = co_await attempt(call, request, model_id, sink.get(), cancel);
  // The hosted service answers an empty balance with 402 and no reason of its own.
  if (call.provider == LlmProvider::kOrvel && !reply.result &&
      reply.result.error() == LlmError::unavailable("payment required")) {
    // Only the result is replaced; other providers keep their own error.
    reply.result = std::unexpected(
        LlmError::credits_exhausted(contract::error::CreditsReason::kInsufficientCredits));
  }
  co_return reply;
}

}  // namespace orvel::llm
