// One streamed call attempt, the same for every provider: look the model up, draw a nonce,
// build and send the request under one deadline and the caller's cancellation, map a
// failed status through the provider's error mapper, then decode the event stream chunk by
// chunk into the provider's accumulator, pricing whatever usage it saw, even on failure.
//
//   auto reply = co_await run_stream(call, request, "claude-haiku-5-5", sink, cancel);
//   reply.result;   // LlmResponse or LlmError; reply.usage_seen is priced either way
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/cancel.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/sse.h"
#include "orvel/llm/transport.h"

namespace orvel::llm {

// What a provider folds its events into.
class StreamAccumulator {
 public:
  virtual ~StreamAccumulator() = default;
  // True once the provider's final event has been seen.
  virtual std::expected<bool, LlmError> on_event(const SseEvent& event, FrameSink* sink) = 0;
  // The token counts folded so far (the cost is left 0) and whether the final report came.
  virtual LlmUsage usage() const = 0;
  virtual bool usage_final() const = 0;
  virtual std::expected<LlmResponse, LlmError> finish(const ModelEntry& model,
                                                      const LlmRequest& request) = 0;
};

using ErrorMapper = LlmError (*)(std::uint16_t, std::optional<std::uint64_t>, std::string_view);

// The provider's part of an attempt.
struct StreamCall {
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<const Catalog> catalog;
  std::shared_ptr<NonceSource> nonces;
  LlmProvider provider = LlmProvider::kAnthropic;
  // The request of the call: body built with the nonce, POST to the provider's path.
  std::function<std::expected<HttpRequest, LlmError>(const LlmRequest&, const ModelEntry&,
                                                     std::string_view nonce)>
      build;
  std::function<std::unique_ptr<StreamAccumulator>(std::optional<std::uint64_t> retry_after)>
      accumulator;
  ErrorMapper map_error = nullptr;
};

// What every provider client holds: where it sends, the pins of its key, and the shared
// transport, catalogue and nonce source.
struct ProviderParts {
  PinTable pins;
  std::string base_url;
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<const Catalog> catalog;
  std::shared_ptr<NonceSource> nonces;

  // The endpoint when given, else the production pins and "https://" + host + path.
  static ProviderParts at(std::optional<ProviderEndpoint> endpoint, std::string_view host,
                          std::string_view path, std::shared_ptr<HttpTransport> transport,
                          std::shared_ptr<const Catalog> catalog,
                          std::shared_ptr<NonceSource> nonces);
  // An attempt over these parts; the caller adds the body builder and the accumulator.
  StreamCall call(LlmProvider provider, ErrorMapper map_error) const;
};

// One attempt. A cancellation wins over the deadline, and the deadline over data that has
// already arrived.
asio::awaitable<ProviderReply> run_stream(const StreamCall& call, const LlmRequest& request,
                                          std::string model_id, std::shared_ptr<FrameSink> sink,
                                          kernel::CancelToken cancel);

}  // namespace orvel::llm
