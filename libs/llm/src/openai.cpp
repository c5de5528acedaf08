// OpenAI's Responses API and OpenRouter's chat completions: request bodies and the folds of
// their event streams.
#include "orvel/llm/openai.h"

#include "orvel/llm/http_error.h"
#include "orvel/llm/schema.h"
#include "provider_common.h"

namespace orvel::llm {
namespace {

using detail::json;

// Shared by both providers' request bodies, so a change of wording affects the two alike.
constexpr std::string_view kToolDescription =
    "Return the result of the task. This is the only way to answer.";

// Builds the system-level text: the system prompt, then each trusted block in request order. A
// block labelled "Tone" with the text "Be brief" adds a blank line, "## Tone" and "Be brief" on
// the next line. Untrusted parts must not be added here; they belong in the user message, wrapped
// with the nonce.
std::string instructions_of(const LlmRequest& request) {
  std::string out = envelope::system_prompt(request.system);
  for (const auto& block : request.trusted) {
    out += "\n\n## " + block.label + "\n" + block.text;
  }
  return out;
}

// Requires request.output to be set. An output without a schema is transformed from an empty
// object, and a schema that can't be transformed fails the request before anything is sent.
std::expected<json, LlmError> openai_schema(const LlmRequest& request) {
  static const json kNoSchema = json::object();
  auto schema = schema::for_openai(request.output->schema ? *request.output->schema : kNoSchema);
  if (!schema) return std::unexpected(LlmError::invalid_output("schema transform"));
  return std::move(*schema);
}

// Takes the smaller of the model's and the request's limits, then raises it to at least 16. With a
// model limit of 8192, a request for 20000 gives 8192 and a request for 5 gives 16. The floor is
// applied last, so it also wins over a model limit below 16.
std::uint32_t output_limit(const LlmRequest& request, const ModelEntry& model) {
  return std::max<std::uint32_t>(16, std::min(model.max_output_tokens, request.max_output));
}

// Shared by both clients. The key is referred to by name here and its value is not put in the
// headers. A null body leaves the request's body untouched, and stream changes just the accept
// header.
std::expected<HttpRequest, LlmError> bearer_request(const PinTable& pins, const std::string& base,
                                                    std::string_view key_name, bool post,
                                                    std::string_view path, const json* body,
                                                    bool stream) {
  HttpRequest out;
  out.url = base + std::string(path);
  // Authorization covers the full URL, so the path must be joined on first. A refusal returns
  // before the body is encoded.
  auto pinned = pins.authorize(out.url, key_name, true);
  if (!pinned) return std::unexpected(to_llm_error(pinned.error()));
  out.pinned = std::move(*pinned);
  if (body != nullptr) {
    auto text = detail::encode(*body);
    if (!text) return std::unexpected(text.error());
    out.body = std::move(*text);
  }
  out.headers = {{"content-type", "application/json"},
                 {"accept", stream ? "text/event-stream" : "application/json"}};
  out.post = post;
  return out;
}

}  // namespace

// ---- OpenAI --------------------------------------------------------------------------

namespace openai {

// Unsupported features are refused with an error, so the caller learns of them instead of getting
// an answer that silently ignored its documents or search.
std::expected<json, LlmError> build_body(const LlmRequest& request, const ModelEntry& model,
                                         std::string_view nonce) {
  if (!request.web_search.empty()) {
    return std::unexpected(LlmError::unavailable("server tools not supported by this provider"));
  }
  std::string instructions = instructions_of(request);
  if (!request.documents.empty()) {
    return std::unexpected(LlmError::unavailable("documents unsupported by this provider"));
  }
  // Untrusted parts come first, each wrapped with the nonce, and the caller's own instruction
  // closes the message.
  json content = json::array();
  for (const auto& part : request.untrusted) {
    content.push_back({{"type", "input_text"}, {"text", envelope::wrap(part, nonce)}});
  }
  content.push_back(
      {{"type", "input_text"}, {"text", envelope::strip_nonce(request.instruction, nonce)}});
  json body = json::object();
  body["model"] = model.id;
  body["stream"] = true;
  // Asks OpenAI not to keep the response for later retrieval.
  body["store"] = false;
  body["instructions"] = std::move(instructions);
  body["input"] = json::array({json{{"role", "user"}, {"content", std::move(content)}}});
  body["max_output_tokens"] = output_limit(request, model);
  if (model.effort) body["reasoning"] = json{{"effort", *model.effort}};
  // A structured answer is requested as a call to a single strict function whose parameters are
  // the transformed schema. Without request.output no tools are sent and the answer arrives as
  // plain text.
  if (request.output) {
    auto schema = openai_schema(request);
    if (!schema) return std::unexpected(schema.error());
    const auto& name = request.output->tool;
    body["tools"] = json::array({json{{"type", "function"},
                                      {"name", name},
                                      {"description", kToolDescription},
                                      {"parameters", std::move(*schema)},
                                      {"strict", true}}});
    // Models that can't be forced to a named function get "required". As one tool is on offer,
    // that leads to the same function.
    body["tool_choice"] =
        model.forced_tool_choice ? json{{"type", "function"}, {"name", name}} : json("required");
    // The accumulator keeps a single call, so a second one would be lost.
    body["parallel_tool_calls"] = false;
  }
  return body;
}

// Maps the provider's error code to an LlmError. A missing code is treated as an unknown one and
// ends in "provider error". The message matters for rate limits alone, where it is passed on with
// retry_after to work out the delay.
LlmError error_for_code(std::optional<std::string_view> code,
                        std::optional<std::string_view> message,
                        std::optional<std::uint64_t> retry_after) {
  const std::string_view c = code.value_or("");
  if (c == "server_error" || c == "server_is_overloaded") {
    return LlmError::unavailable("provider overloaded");
  }
  if (c == "invalid_api_key") return LlmError::not_configured();
  // Kept apart from rate_limit_exceeded because an exhausted quota is not cured by a short wait,
  // so no retry delay is given.
  if (c == "insufficient_quota" || c == "credit_balance_exhausted") {
    return LlmError::unavailable("provider quota exhausted");
  }
  if (c == "rate_limit_exceeded")
    return LlmError::rate_limited(retry_delay_ms(retry_after, message));
  return LlmError::unavailable("provider error");
}

// Folds one event into the state that finish reads. False asks for more events, true marks the end
// of the response, and an error aborts it. Unrecognised event kinds fall through to false, so new
// ones from the provider are harmless.
std::expected<bool, LlmError> Acc::on_event(const SseEvent& event, FrameSink* sink) {
  // "[DONE]" does not count as the end here. Completion comes from response.completed or
  // response.incomplete, and without either finish reports a truncated stream.
  if (event.data.empty() || event.data == "[DONE]") return false;
  const auto parsed = detail::parse_event_data(event.data);
  if (!parsed) return std::unexpected(LlmError::unavailable("bad stream event"));
  const json& data = *parsed;
  const std::string kind = detail::event_kind(data, event);
  auto as_view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  if (kind == "error") {
    const json* error = detail::member(data, "error");
    // The fields may sit at the top level or inside "error". Each is looked up on its own, so a
    // top-level code can be paired with a nested message.
    auto code = detail::text_of(data, "code");
    if (!code && error) code = detail::text_of(*error, "code");
    auto message = detail::text_of(data, "message");
    if (!message && error) message = detail::text_of(*error, "message");
    return std::unexpected(error_for_code(as_view(code), as_view(message), retry_after_));
  }
  if (kind == "response.failed") {
    const json* response = detail::member(data, "response");
    const json* error = response ? detail::member(*response, "error") : nullptr;
    const auto code = error ? detail::text_of(*error, "code") : std::nullopt;
    const auto message = error ? detail::text_of(*error, "message") : std::nullopt;
    return std::unexpected(error_for_code(as_view(code), as_view(message), retry_after_));
  }
  // Both kinds set completed_, since an answer cut at the output limit is still a finished
  // response. The difference is kept in truncated_ or refused_.
  if (kind == "response.completed" || kind == "response.incomplete") {
    static const json kEmpty = json::object();
    const json* response = detail::member(data, "response");
    const json& r = response ? *response : kEmpty;
    model_ = detail::text_of(r, "model");
    const json* usage = detail::member(r, "usage");
    const json& u = usage ? *usage : kEmpty;
    const std::uint64_t input = detail::usage_count(u, "input_tokens", counts_unreadable_);
    const json* details = detail::member(u, "input_tokens_details");
    const std::uint64_t cached =
        details ? detail::usage_count(*details, "cached_tokens", counts_unreadable_) : 0;
    // The provider's input count includes the cached tokens, which are recorded separately. With
    // 1000 input tokens of which 800 were cached, 200 are counted as input and 800 as cache reads.
    // A cached count above the total gives 0, because the unsigned subtraction would wrap round to
    // a huge number.
    usage_.input_tokens = cached > input ? 0 : input - cached;
    usage_.cache_read_tokens = cached;
    usage_.output_tokens = detail::usage_count(u, "output_tokens", counts_unreadable_);
    usage_.cache_write_tokens = 0;
    if (kind == "response.incomplete") {
      const json* incomplete = detail::member(r, "incomplete_details");
      const auto reason = incomplete ? detail::text_of(*incomplete, "reason") : std::nullopt;
      // Any other reason counts as truncation, including a missing one. A content filter stop
      // becomes a refusal, so its partial text is not returned.
      if (reason == "content_filter") {
        refused_ = true;
      } else {
        truncated_ = true;
      }
    }
    completed_ = true;
    return true;
  }
  // A refusal is noted without stopping the stream, so the final event can still arrive. finish
  // then reports the refusal in place of any text.
  if (kind == "response.refusal.delta" || kind == "response.refusal.done") {
    refused_ = true;
  } else if (kind == "response.output_item.done") {
    const json* item = detail::member(data, "item");
    // The first finished function call is kept and later ones are ignored. If the item has no
    // arguments text, the pieces gathered from the delta events stand in for it.
    if (item && detail::text_of(*item, "type") == "function_call" && !call_) {
      call_.emplace(detail::text_of(*item, "name").value_or(""),
                    detail::text_of(*item, "arguments").value_or(arguments_));
    }
  } else if (kind == "response.output_text.delta") {
    const auto delta = detail::text_of(data, "delta").value_or("");
    text_ += delta;
    // The sink sees each piece as it arrives, before finish has checked the whole answer. Text
    // already shown may therefore belong to a response that ends in an error.
    if (sink != nullptr) sink->text_delta(delta);
  } else if (kind == "response.function_call_arguments.delta") {
    const auto delta = detail::text_of(data, "delta").value_or("");
    arguments_ += delta;
    if (sink != nullptr) sink->tool_delta(delta);
  }
  return false;
}

// Turns the gathered state into a response once the stream has ended. Call it once, because the
// text is moved out of the accumulator.
std::expected<LlmResponse, LlmError> Acc::finish(const ModelEntry& model,
                                                 const LlmRequest& request) {
  // Completion is tested first: a stream that broke off is reported as truncated even if a refusal
  // had already been seen.
  if (!completed_) return std::unexpected(LlmError::unavailable("stream truncated"));
  if (refused_) return std::unexpected(LlmError::refused());
  LlmResponse response;
  response.usage = usage_;
  response.usage.cost_micro_usd = price(model, usage_);
  if (!request.output) {
    if (auto checked = detail::check_text(text_, truncated_, request.task); !checked) {
      return std::unexpected(checked.error());
    }
    response.text = std::move(text_);
  } else {
    // Stays empty when no function call was completed. Argument pieces without a finished item are
    // not used, so structured_answer gets no name and an empty string.
    std::optional<std::string> name;
    std::string arguments;
    if (call_) {
      name = call_->first;
      arguments = call_->second;
    }
    auto answer = detail::structured_answer(truncated_, name, arguments, request, false, true);
    if (!answer) return std::unexpected(answer.error());
    response.tool = std::move(*answer);
  }
  // Prefers the model name reported in the final event and falls back to the catalog's id.
  response.model = model_.value_or(model.id);
  response.truncated = truncated_;
  response.provider = LlmProvider::kOpenai;
  return response;
}

}  // namespace openai

// ---- OpenRouter ----------------------------------------------------------------------

namespace openrouter {

// Builds the chat completions form of the same request. The instruction text is held back until
// the tool settings are known, as one of them may add a sentence to it.
std::expected<json, LlmError> build_body(const LlmRequest& request, const ModelEntry& model,
                                         std::string_view nonce) {
  if (!request.web_search.empty()) {
    return std::unexpected(LlmError::unavailable("server tools not supported by this provider"));
  }
  if (!request.documents.empty()) {
    return std::unexpected(LlmError::unavailable("documents unsupported by this provider"));
  }
  json content = json::array();
  for (const auto& part : request.untrusted) {
    content.push_back({{"type", "text"}, {"text", envelope::wrap(part, nonce)}});
  }
  std::string instruction = envelope::strip_nonce(request.instruction, nonce);
  json body = json::object();
  if (request.output) {
    auto schema = openai_schema(request);
    if (!schema) return std::unexpected(schema.error());
    const auto& name = request.output->tool;
    body["tools"] = json::array({json{{"type", "function"},
                                      {"function",
                                       {{"name", name},
                                        {"description", kToolDescription},
                                        {"parameters", std::move(*schema)},
                                        {"strict", true}}}}});
    // Where the model can't be forced, "auto" would let it answer in plain text, so the
    // instruction itself asks for exactly one call. The sentence is appended after strip_nonce has
    // run and is therefore sent as written.
    if (model.forced_tool_choice) {
      body["tool_choice"] = json{{"type", "function"}, {"function", {{"name", name}}}};
    } else {
      body["tool_choice"] = "auto";
      instruction += "\n\nAnswer only by calling the `" + name + "` tool exactly once.";
    }
    body["parallel_tool_calls"] = false;
  }
  // Pushed after the tool block, since the string is moved here and a later addition would be
  // lost.
  content.push_back({{"type", "text"}, {"text", std::move(instruction)}});
  body["model"] = model.id;
  body["stream"] = true;
  body["messages"] = json::array({json{{"role", "system"}, {"content", instructions_of(request)}},
                                  json{{"role", "user"}, {"content", std::move(content)}}});
  body["max_tokens"] = output_limit(request, model);
  // Tells OpenRouter to route the request just to providers that don't collect the data.
  body["provider"] = json{{"data_collection", "deny"}};
  // Needs both thinking that isn't disabled and a configured effort. With "exclude" the model may
  // reason, but the reasoning is left out of the reply.
  if (model.thinking != ThinkingMode::kDisabled && model.effort) {
    body["reasoning"] = json{{"effort", *model.effort}, {"exclude", true}};
  }
  return body;
}

namespace {

// Maps an error object found inside the stream, whose "code" is read as an HTTP status. Whole
// numbers written as floats are accepted: 429.0 becomes 429. A value such as 429.5, a negative
// number, a string or a missing code leaves no status and gives "provider error".
LlmError error_for_status(const json& error, std::optional<std::uint64_t> retry_after) {
  const json* code = detail::member(error, "code");
  const auto message = detail::text_of(error, "message");
  std::optional<std::uint64_t> status;
  if (code != nullptr && code->is_number_unsigned()) status = code->get<std::uint64_t>();
  if (code != nullptr && code->is_number_float()) {
    const double v = code->get<double>();
    // Only a whole number below 65,536 can name a status; a larger one must not reach the
    // integer conversion, which is undefined past the integer's range.
    if (v >= 0 && v < 65'536.0 && v == static_cast<double>(static_cast<std::uint64_t>(v))) {
      status = static_cast<std::uint64_t>(v);
    }
  }
  // The bound also protects the cast to 16 bits below: 65537 would otherwise turn into 1.
  if (!status || *status >= 65'536) return LlmError::unavailable("provider error");
  switch (*status) {
    case 400:
    case 404:
    case 413:
    case 422:
      return LlmError::unavailable("invalid request");
    case 401:
      return LlmError::not_configured();
    case 402:
      return LlmError::unavailable("provider quota exhausted");
    case 403:
      return LlmError::refused();
    case 408:
      return LlmError::unavailable("timeout");
    case 429:
      // The message is passed along because it can take part in working out the delay, next to the
      // retry_after value.
      return LlmError::rate_limited(retry_delay_ms(
          retry_after, message ? std::optional<std::string_view>(*message) : std::nullopt));
    default:
      break;
  }
  if (*status >= 500) return LlmError::unavailable("provider error");
  // Takes the statuses not handled above, such as 409. The llm:: prefix is needed because this
  // namespace has an http_error of its own.
  return llm::http_error(static_cast<std::uint16_t>(*status), retry_after, "");
}

}  // namespace

// Folds one chunk into the state. Chunks have no kind, so each field is looked for in turn, and
// one chunk may carry text, a finish reason and usage together. True ends the stream, false asks
// for more.
std::expected<bool, LlmError> Acc::on_event(const SseEvent& event, FrameSink* sink) {
  if (event.data.empty()) return false;
  if (event.data == "[DONE]") return true;
  const auto parsed = detail::parse_event_data(event.data);
  if (!parsed) return std::unexpected(LlmError::unavailable("bad stream event"));
  const json& data = *parsed;
  if (!data.is_object()) return false;
  // Checked before the other fields, so a failure reported midway through a stream aborts it
  // whatever else the chunk holds.
  if (const json* error = detail::member(data, "error"); error && error->is_object()) {
    return std::unexpected(error_for_status(*error, retry_after_));
  }
  if (auto model = detail::text_of(data, "model")) model_ = std::move(model);
  if (const json* usage = detail::member(data, "usage"); usage && usage->is_object()) {
    const std::uint64_t prompt = detail::usage_count(*usage, "prompt_tokens", counts_unreadable_);
    const json* details = detail::member(*usage, "prompt_tokens_details");
    const bool has_details = details != nullptr && details->is_object();
    const std::uint64_t cached =
        has_details ? detail::usage_count(*details, "cached_tokens", counts_unreadable_) : 0;
    const std::uint64_t written =
        has_details ? detail::usage_count(*details, "cache_write_tokens", counts_unreadable_) : 0;
    // The prompt count includes both cached and newly written tokens, so both are taken off. A
    // prompt of 1000 with 600 cached and 300 written leaves 100 as input. Each subtraction is
    // guarded: with 700 cached and 400 written, 300 remain after the first and the second gives 0
    // instead of wrapping.
    const std::uint64_t uncached = prompt > cached ? prompt - cached : 0;
    usage_.input_tokens = uncached > written ? uncached - written : 0;
    usage_.cache_read_tokens = cached;
    usage_.cache_write_tokens = written;
    // Counts are overwritten, not added up, so if several chunks carry usage the last one holds.
    usage_.output_tokens = detail::usage_count(*usage, "completion_tokens", counts_unreadable_);
    usage_seen_ = true;
  }
  if (const json* choices = detail::member(data, "choices"); choices && choices->is_array()) {
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      if (const json* delta = detail::member(choice, "delta"); delta && delta->is_object()) {
        if (auto content = detail::text_of(*delta, "content"); content && !content->empty()) {
          text_ += *content;
          if (sink != nullptr) sink->text_delta(*content);
        }
        if (auto refusal = detail::text_of(*delta, "refusal"); refusal && !refusal->empty()) {
          refused_ = true;
        }
        if (const json* calls = detail::member(*delta, "tool_calls"); calls && calls->is_array()) {
          for (const auto& call : *calls) {
            if (!call.is_object()) continue;
            // Only the first call (index absent or 0) is the answer function.
            const json* index = detail::member(call, "index");
            // The index may be parsed as unsigned or signed, so both forms are tested. Index 1 is
            // skipped, while a negative or non-integer index is treated like the first call.
            const bool later = index != nullptr &&
                               ((index->is_number_unsigned() && index->get<std::uint64_t>() > 0) ||
                                (index->is_number_integer() && index->get<std::int64_t>() > 0));
            if (later) continue;
            const json* function = detail::member(call, "function");
            if (function == nullptr || !function->is_object()) continue;
            // The first non-empty name is kept. Later pieces of the same call may omit the name or
            // repeat it without changing the result.
            if (auto name = detail::text_of(*function, "name");
                name && !name->empty() && !tool_name_) {
              tool_name_ = std::move(name);
            }
            if (auto arguments = detail::text_of(*function, "arguments")) {
              // Arguments arrive in fragments that are JSON just when joined: {"a" followed by :1}
              // makes {"a":1}. They must be appended in order and not parsed one by one.
              arguments_ += *arguments;
              if (sink != nullptr) sink->tool_delta(*arguments);
            }
          }
        }
      }
      if (auto reason = detail::text_of(choice, "finish_reason"))
        finish_reason_ = std::move(reason);
    }
  }
  // Usage can arrive in a chunk after the one with the finish reason. Stopping at the reason alone
  // would lose the token counts and with them the cost. If usage doesn't come, "[DONE]" ends the
  // stream.
  return finish_reason_.has_value() && usage_seen_;
}

// Builds the response from the folded chunks. A finish reason is required, so "[DONE]" without one
// still counts as a truncated stream. Like the OpenAI version it moves the text out, so call it
// once.
std::expected<LlmResponse, LlmError> Acc::finish(const ModelEntry& model,
                                                 const LlmRequest& request) {
  if (!finish_reason_) return std::unexpected(LlmError::unavailable("stream truncated"));
  if (refused_ || finish_reason_ == "content_filter") return std::unexpected(LlmError::refused());
  // "length" means the output limit cut the answer. It is not an error yet: check_text or
  // structured_answer is told of it and decides.
  const bool truncated = finish_reason_ == "length";
  LlmResponse response;
  response.usage = usage_;
  response.usage.cost_micro_usd = price(model, usage_);
  if (!request.output) {
    if (auto checked = detail::check_text(text_, truncated, request.task); !checked) {
      return std::unexpected(checked.error());
    }
    response.text = std::move(text_);
  } else {
    // Name and arguments come straight from the joined fragments, as this protocol has no event
    // that repeats the finished call.
    auto answer =
        detail::structured_answer(truncated, tool_name_, arguments_, request, false, true);
    if (!answer) return std::unexpected(answer.error());
    response.tool = std::move(*answer);
  }
  response.model = model.id;
  response.truncated = truncated;
  response.provider = LlmProvider::kOpenrouter;
  return response;
}

}  // namespace openrouter

// ---- clients -------------------------------------------------------------------------

std::shared_ptr<OpenAiClient> OpenAiClient::make(std::shared_ptr<HttpTransport> transport,
                                                 std::shared_ptr<const Catalog> catalog,
                                                 std::shared_ptr<NonceSource> nonces,
                                                 std::optional<ProviderEndpoint> endpoint) {
  auto client = std::make_shared<OpenAiClient>();
  // The optional endpoint is passed along with the default host. The empty argument is the path
  // prefix, as OpenAI's paths start at /v1.
  client->parts_ = ProviderParts::at(std::move(endpoint), hosts::kOpenAi, "", std::move(transport),
                                     std::move(catalog), std::move(nonces));
  return client;
}

std::expected<HttpRequest, LlmError> OpenAiClient::request(bool post, std::string_view path,
                                                           const json* body, bool stream) const {
  return bearer_request(parts_.pins, parts_.base_url, "llm:openai", post, path, body, stream);
}

// Supplies the provider-specific parts, a request builder and an accumulator, and leaves the
// exchange to run_stream. The request is held by reference and the builder captures this, so both
// must outlive the coroutine.
asio::awaitable<ProviderReply> OpenAiClient::stream(const LlmRequest& request, std::string model_id,
                                                    std::shared_ptr<FrameSink> sink,
                                                    kernel::CancelToken cancel) const {
  StreamCall call = parts_.call(LlmProvider::kOpenai, &http_error);
  call.build = [this](const LlmRequest& req, const ModelEntry& row,
                      std::string_view nonce) -> std::expected<HttpRequest, LlmError> {
    auto body = openai::build_body(req, row, nonce);
    if (!body) return std::unexpected(body.error());
    // The this-> is needed because the parameter named request hides the method. The body's
    // address is good for this call alone, and bearer_request encodes it before returning.
    return this->request(true, "/v1/responses", &*body, true);
  };
  // Makes a new accumulator on each call, so text and usage from one stream can't leak into
  // another. The retry_after value is kept for errors that turn up inside the stream.
  call.accumulator = [](std::optional<std::uint64_t> retry_after) {
    return std::make_unique<openai::Acc>(retry_after);
  };
  co_return co_await run_stream(call, request, std::move(model_id), std::move(sink),
                                std::move(cancel));
}

std::shared_ptr<OpenRouterClient> OpenRouterClient::make(std::shared_ptr<HttpTransport> transport,
                                                         std::shared_ptr<const Catalog> catalog,
                                                         std::shared_ptr<NonceSource> nonces,
                                                         std::optional<ProviderEndpoint> endpoint) {
  auto client = std::make_shared<OpenRouterClient>();
  // OpenRouter serves its API below /api, while the paths used here begin at /v1.
  client->parts_ = ProviderParts::at(std::move(endpoint), hosts::kOpenRouter, "/api",
                                     std::move(transport), std::move(catalog), std::move(nonces));
  return client;
}

std::expected<HttpRequest, LlmError> OpenRouterClient::request(bool post, std::string_view path,
                                                               const json* body,
                                                               bool stream) const {
  auto out =
      bearer_request(parts_.pins, parts_.base_url, "llm:openrouter", post, path, body, stream);
  // The headers naming the calling app are added after authorization and encoding have succeeded;
  // a failed request is returned unchanged.
  if (out) {
    out->headers.emplace_back("http-referer", std::string(hosts::kSiteUrl));
    out->headers.emplace_back("x-title", "orvel");
  }
  return out;
}

// Same arrangement and lifetimes as the OpenAI client, but with OpenRouter's own status mapping,
// body and accumulator. These belong together: the OpenAI accumulator would not recognise chat
// completion chunks.
asio::awaitable<ProviderReply> OpenRouterClient::stream(const LlmRequest& request,
                                                        std::string model_id,
                                                        std::shared_ptr<FrameSink> sink,
                                                        kernel::CancelToken cancel) const {
  StreamCall call = parts_.call(LlmProvider::kOpenrouter, &openrouter::http_error);
  call.build = [this](const LlmRequest& req, const ModelEntry& row,
                      std::string_view nonce) -> std::expected<HttpRequest, LlmError> {
    auto body = openrouter::build_body(req, row, nonce);
    if (!body) return std::unexpected(body.error());
    return this->request(true, "/v1/chat/completions", &*body, true);
  };
  call.accumulator = [](std::optional<std::uint64_t> retry_after) {
    return std::make_unique<openrouter::Acc>(retry_after);
  };
  co_return co_await run_stream(call, request, std::move(model_id), std::move(sink),
                                std::move(cancel));
}

}  // namespace orvel::llm
