// The clients of OpenAI's Responses API and OpenRouter's chat completions, with the user's
// own keys sent as bearer tokens to the pinned hosts. Neither provider takes documents or
// web-search tools: such requests are refused, never sent with those parts dropped.
//
//   auto openai = OpenAiClient::make(transport, catalog, nonces);
//   auto reply = co_await openai->stream(request, "gpt-5-mini", sink, cancel);
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "orvel/llm/stream.h"

namespace orvel::llm {

class OpenAiClient {
 public:
  static std::shared_ptr<OpenAiClient> make(std::shared_ptr<HttpTransport> transport,
                                            std::shared_ptr<const Catalog> catalog,
                                            std::shared_ptr<NonceSource> nonces,
                                            std::optional<ProviderEndpoint> endpoint = {});
  // A request to base URL + path with "llm:openai" as bearer token; `stream` asks for
  // server-sent events.
  [[nodiscard]] std::expected<HttpRequest, LlmError> request(bool post, std::string_view path,
                                                             const nlohmann::json* body,
                                                             bool stream) const;
  // One streamed Responses call (POST "/v1/responses").
  asio::awaitable<ProviderReply> stream(const LlmRequest& request, std::string model_id,
                                        std::shared_ptr<FrameSink> sink,
                                        kernel::CancelToken cancel) const;
  const std::shared_ptr<HttpTransport>& transport() const { return parts_.transport; }

 private:
  ProviderParts parts_;
};

class OpenRouterClient {
 public:
  static std::shared_ptr<OpenRouterClient> make(std::shared_ptr<HttpTransport> transport,
                                                std::shared_ptr<const Catalog> catalog,
                                                std::shared_ptr<NonceSource> nonces,
                                                std::optional<ProviderEndpoint> endpoint = {});
  [[nodiscard]] std::expected<HttpRequest, LlmError> request(bool post, std::string_view path,
                                                             const nlohmann::json* body,
                                                             bool stream) const;
  // One streamed chat-completions call (POST "/v1/chat/completions").
  asio::awaitable<ProviderReply> stream(const LlmRequest& request, std::string model_id,
                                        std::shared_ptr<FrameSink> sink,
                                        kernel::CancelToken cancel) const;
  const std::shared_ptr<HttpTransport>& transport() const { return parts_.transport; }

 private:
  ProviderParts parts_;
};

namespace openai {

[[nodiscard]] std::expected<nlohmann::json, LlmError> build_body(const LlmRequest& request,
                                                                 const ModelEntry& model,
                                                                 std::string_view nonce);
// The error of an "error" or "response.failed" event's code.
[[nodiscard]] LlmError error_for_code(std::optional<std::string_view> code,
                                      std::optional<std::string_view> message,
                                      std::optional<std::uint64_t> retry_after);

class Acc final : public StreamAccumulator {
 public:
  explicit Acc(std::optional<std::uint64_t> retry_after) : retry_after_(retry_after) {}
  std::expected<bool, LlmError> on_event(const SseEvent& event, FrameSink* sink) override;
  LlmUsage usage() const override { return usage_; }
  bool usage_final() const override { return completed_ && !counts_unreadable_; }
  std::expected<LlmResponse, LlmError> finish(const ModelEntry& model,
                                              const LlmRequest& request) override;

 private:
  std::optional<std::uint64_t> retry_after_;
  std::string text_;
  std::string arguments_;
  std::optional<std::pair<std::string, std::string>> call_;
  std::optional<std::string> model_;
  LlmUsage usage_;
  bool completed_ = false;
  bool refused_ = false;
  bool truncated_ = false;
  bool counts_unreadable_ = false;  // a reported count that did not read
};

}  // namespace openai

namespace openrouter {

[[nodiscard]] std::expected<nlohmann::json, LlmError> build_body(const LlmRequest& request,
                                                                 const ModelEntry& model,
                                                                 std::string_view nonce);

class Acc final : public StreamAccumulator {
 public:
  explicit Acc(std::optional<std::uint64_t> retry_after) : retry_after_(retry_after) {}
  std::expected<bool, LlmError> on_event(const SseEvent& event, FrameSink* sink) override;
  LlmUsage usage() const override { return usage_; }
  bool usage_final() const override { return usage_seen_ && !counts_unreadable_; }
  std::expected<LlmResponse, LlmError> finish(const ModelEntry& model,
                                              const LlmRequest& request) override;

 private:
  std::optional<std::uint64_t> retry_after_;
  std::string text_;
  std::string arguments_;
  std::optional<std::string> tool_name_;
  std::optional<std::string> model_;
  std::optional<std::string> finish_reason_;
  LlmUsage usage_;
  bool usage_seen_ = false;
  bool counts_unreadable_ = false;  // a reported count that did not read
  bool refused_ = false;
};

}  // namespace openrouter
}  // namespace orvel::llm
