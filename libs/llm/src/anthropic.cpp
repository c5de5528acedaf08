// Anthropic's Messages API: the request body (system blocks ending in the prompt-cache
// mark, documents, enveloped untrusted text, the forced answer tool, the approved web
// search) and the fold of its event stream.
#include "orvel/llm/anthropic.h"

#include <openssl/evp.h>

#include <limits>

#include "orvel/llm/hosted.h"
#include "orvel/llm/http_error.h"
#include "orvel/llm/schema.h"
#include "provider_common.h"

namespace orvel::llm {
namespace {

using detail::json;

// Each started group of 3 bytes becomes 4 characters, so 4 bytes need 4 * ((4 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a terminating NUL, which it leaves out of its result; that byte
// lands on the string's own terminator.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

json text_block(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Turns the approved searches into server tool entries, or refuses the whole request. The order of
// the checks decides which reason the caller sees: approval, then context, then the model, then
// each tool's limit. build_body calls this only when web_search is not empty, and the front()
// below relies on that.
std::expected<json, LlmError> web_search_tools(const LlmRequest& request, const ModelEntry& model) {
  auto refuse = [](const char* text) { return std::unexpected(LlmError::unavailable(text)); };
  if (!request.web_search_approved) return refuse("web search requires approval");
  if (!request.documents.empty() || !request.untrusted.empty() || !request.trusted.empty()) {
    return refuse("web search context must hold only approved queries");
  }
  // The model may search at least once and at most as often as there are queries: three queries
  // allow a max_uses of 1 to 3. With no queries no value passes, since 1 is already above 0.
  auto valid = [](const WebSearchTool& tool) {
    const std::uint64_t queries =
        std::min<std::uint64_t>(tool.queries.size(), std::numeric_limits<std::uint32_t>::max());
    return tool.max_uses >= 1 && tool.max_uses <= queries;
  };
  // No entry can be sent for such a model, so the request fails either way; the first tool's limit
  // only chooses between the two messages.
  if (!model.web_search_tool) {
    return refuse(valid(request.web_search.front())
                      ? "model has no web search"
                      : "web search max_uses exceeds approved queries");
  }
  json tools = json::array();
  for (const auto& tool : request.web_search) {
    if (!valid(tool)) return refuse("web search max_uses exceeds approved queries");
    tools.push_back(json{{"type", *model.web_search_tool},
                         {"name", "web_search"},
                         {"max_uses", tool.max_uses},
                         {"allowed_callers", json::array({"direct"})}});
  }
  return tools;
}

}  // namespace

namespace anthropic {

// Builds the JSON for one user turn: documents first, then the wrapped untrusted parts, then the
// instruction as the last block. A part that cannot be sent fails the whole body, so a request
// never goes out with some of its input silently missing.
std::expected<json, LlmError> build_body(const LlmRequest& request, const ModelEntry& model,
                                         std::string_view nonce, bool stream) {
  json system = json::array();
  system.push_back(text_block(envelope::system_prompt(request.system)));
  for (const auto& block : request.trusted) {
    system.push_back(text_block("## " + block.label + "\n" + block.text));
  }
  // A cache mark covers everything up to and including its block, so it has to sit on the last
  // system block, after the trusted ones. A block pushed after this point would fall outside the
  // cached prefix. back() is valid even without trusted blocks, because the system prompt is
  // pushed first.
  system.back()["cache_control"] = json{{"type", "ephemeral"}};

  json content = json::array();
  if (!request.documents.empty() && !model.documents) {
    return std::unexpected(LlmError::unavailable("model takes no documents"));
  }
  for (const auto& document : request.documents) {
    if (document.media_type != "application/pdf") {
      return std::unexpected(LlmError::unavailable("unsupported document type"));
    }
    content.push_back(json{{"type", "document"},
                           {"source", json{{"type", "base64"},
                                           {"media_type", document.media_type},
                                           {"data", base64(document.bytes)}}},
                           {"context", kDocumentContext}});
  }
  for (const auto& part : request.untrusted) {
    content.push_back(text_block(envelope::wrap(part, nonce)));
  }
  // The instruction goes in unwrapped beside parts that are wrapped with this nonce, so the nonce
  // is taken out of it first. It is a copy, because a sentence may still be appended below.
  std::string instruction = envelope::strip_nonce(request.instruction, nonce);

  json tools = json::array();
  json tool_choice;
  if (request.output) {
    // An output without a schema is treated as one with an empty schema object, so the transform
    // runs in both cases.
    static const json kNoSchema = json::object();
    auto schema =
        schema::for_anthropic(request.output->schema ? *request.output->schema : kNoSchema);
    if (!schema) return std::unexpected(LlmError::invalid_output("schema transform"));
    const auto& name = request.output->tool;
    tools.push_back(json{{"name", name},
                         {"description", kToolDescription},
                         {"input_schema", std::move(*schema)},
                         {"strict", true}});
    // Either way parallel tool use is off, which fits the accumulator: it keeps a single tool call
    // and drops later ones.
    if (model.forced_tool_choice) {
      tool_choice = json{{"type", "tool"}, {"name", name}, {"disable_parallel_tool_use", true}};
    } else {
      // Models without a forced choice answer one with HTTP 400: the strict tool and this
      // sentence take its place.
      tool_choice = json{{"type", "auto"}, {"disable_parallel_tool_use", true}};
      instruction += "\n\nAnswer only by calling the `" + name + "` tool exactly once.";
    }
  }
  // Search tools follow the answer tool in the same array. For a text answer they are the only
  // tools, and no tool_choice is written, since that field depends on request.output alone.
  if (!request.web_search.empty()) {
    auto search = web_search_tools(request, model);
    if (!search) return std::unexpected(search.error());
    for (auto& tool : *search) tools.push_back(std::move(tool));
  }
  // This moves the instruction away, so it must stay below the branch that may append the sentence
  // about the tool.
  content.push_back(text_block(std::move(instruction)));

  json body = json::object();
  body["model"] = model.id;
  // The lower of the two limits wins, but never less than 1: a model limit of 8,192 and a request
  // for 100,000 give 8,192, while a request for 0 gives 1.
  body["max_tokens"] =
      std::max<std::uint32_t>(1, std::min(model.max_output_tokens, request.max_output));
  body["system"] = std::move(system);
  body["messages"] = json::array({json{{"role", "user"}, {"content", std::move(content)}}});
  if (stream) body["stream"] = true;
  if (!tools.empty()) body["tools"] = std::move(tools);
  if (request.output) body["tool_choice"] = std::move(tool_choice);
  if (model.thinking == ThinkingMode::kDisabled) body["thinking"] = json{{"type", "disabled"}};
  if (model.effort) body["output_config"] = json{{"effort", *model.effort}};
  return body;
}

// Here retry_after is the answer's header value, kept because a rate limit can still be reported
// inside the stream. The answer tool's name decides which tool fragments reach the sink; without
// one, none do.
StreamAcc::StreamAcc(std::optional<std::uint64_t> retry_after,
                     std::optional<std::string> answer_tool, LlmProvider provider)
    : retry_after_(retry_after), answer_tool_(std::move(answer_tool)), provider_(provider) {}

// Sources come from search results and from citations in the text, often the same page twice. The
// URL is the identity: the first entry keeps its place and title, later ones are dropped. An entry
// without a URL is skipped, one without a title gets an empty title.
void StreamAcc::add_source(const json& element) {
  const auto url = detail::text_of(element, "url");
  if (!url) return;
  for (const auto& c : citations_) {
    if (c.url == *url) return;
  }
  citations_.push_back({*url, detail::text_of(element, "title").value_or("")});
}

// Folds a finished block into the totals that finish() reads. Text blocks are joined by a newline
// only when both sides hold text, so the blocks "A", "" and "B" give "A", a newline and "B".
void StreamAcc::close_block(Block block) {
  if (auto* text = std::get_if<Text>(&block)) {
    if (!text_.empty() && !text->text.empty()) text_ += '\n';
    text_ += text->text;
  } else if (auto* tool = std::get_if<ToolUse>(&block)) {
    // The first tool call to close wins, whatever its name.
    if (!tool_) tool_.emplace(std::move(tool->name), std::move(tool->input));
  } else if (auto* server = std::get_if<ServerToolUse>(&block)) {
    // The input came in as fragments of JSON text, so it can be parsed only now that the block is
    // closed. An input without a "query" text adds no search.
    const json input = detail::read_peer(server->input);
    if (auto query = detail::text_of(input, "query")) searches_.push_back(std::move(*query));
  }
}

// Takes one event and returns true once the message is complete, false while more may come, or an
// error that ends the answer. Blocks live in blocks_ by index from their start event to their stop
// event, with deltas appended between. Events of an unknown kind change nothing and return false,
// as do events without data.
std::expected<bool, LlmError> StreamAcc::on_event(const SseEvent& event, FrameSink* sink) {
  if (event.data.empty()) return false;
  const auto parsed = detail::parse_event_data(event.data);
  if (!parsed) return std::unexpected(LlmError::unavailable("bad stream event"));
  const json& data = *parsed;
  const std::string kind = detail::event_kind(data, event);
  auto index_of = [&] { return detail::count_of(data, "index"); };
  // The provider can report a failure after the answer has begun, when the HTTP status can no
  // longer tell. Known types map to specific errors; an unknown or missing type ends as "provider
  // error".
  if (kind == "error") {
    const json* error = detail::member(data, "error");
    const auto type = error ? detail::text_of(*error, "type") : std::nullopt;
    const auto message = error ? detail::text_of(*error, "message") : std::nullopt;
    const std::string t = type.value_or("");
    if (t == "billing_error") return std::unexpected(LlmError::unavailable("payment required"));
    if (t == "rate_limit_error") {
      return std::unexpected(LlmError::rate_limited(retry_delay_ms(
          retry_after_, message ? std::optional<std::string_view>(*message) : std::nullopt)));
    }
    if (t == "overloaded_error")
      return std::unexpected(LlmError::unavailable("provider overloaded"));
    if (t == "permission_error" || t == "authentication_error") {
      return std::unexpected(LlmError::not_configured());
    }
    if (t == "request_too_large")
      return std::unexpected(LlmError::unavailable("request too large"));
    if (t == "invalid_request_error")
      return std::unexpected(LlmError::unavailable("invalid request"));
    return std::unexpected(LlmError::unavailable("provider error"));
  }
  // These counts are a first reading; a later message_delta replaces the ones it carries. Without
  // a usage object they are read from an empty one, so usage_count decides what a missing count
  // means.
  if (kind == "message_start") {
    const json* message = detail::member(data, "message");
    model_ = message ? detail::text_of(*message, "model") : std::nullopt;
    const json* usage = message ? detail::member(*message, "usage") : nullptr;
    static const json kEmpty = json::object();
    const json& u = usage ? *usage : kEmpty;
    usage_.input_tokens = detail::usage_count(u, "input_tokens", counts_unreadable_);
    usage_.output_tokens = detail::usage_count(u, "output_tokens", counts_unreadable_);
    usage_.cache_read_tokens =
        detail::usage_count(u, "cache_read_input_tokens", counts_unreadable_);
    usage_.cache_write_tokens =
        detail::usage_count(u, "cache_creation_input_tokens", counts_unreadable_);
  } else if (kind == "content_block_start") {
    const json* block = detail::member(data, "content_block");
    const std::string type = block ? detail::text_of(*block, "type").value_or("") : "";
    // A block of another type is still stored, as Other, so its deltas find an open block, match
    // no branch and are ignored. When the event has no block, type is empty and *block is never
    // read.
    Block opened = Other{};
    if (type == "text") {
      opened = Text{detail::text_of(*block, "text").value_or("")};
    } else if (type == "tool_use") {
      opened = ToolUse{detail::text_of(*block, "name").value_or(""), {}};
    } else if (type == "server_tool_use") {
      opened = ServerToolUse{};
    } else if (type == "web_search_tool_result") {
      // Search results arrive complete in the start event, not in deltas, so their sources are
      // collected here. A failed search carries an object instead of an array and adds none.
      if (const json* results = detail::member(*block, "content"); results && results->is_array()) {
        for (const auto& element : *results) add_source(element);
      }
    }
    blocks_[index_of()] = std::move(opened);
  } else if (kind == "content_block_delta") {
    const json* delta = detail::member(data, "delta");
    const auto type = delta ? detail::text_of(*delta, "type") : std::nullopt;
    if (!type) return false;
    // Handled before the block lookup, because a citation goes straight to the source list and
    // needs no open block.
    if (*type == "citations_delta") {
      if (const json* citation = detail::member(*delta, "citation")) add_source(*citation);
      return false;
    }
    const auto open = blocks_.find(index_of());
    // A delta for a block that never started or has already closed is dropped.
    if (open == blocks_.end()) return false;
    if (*type == "input_json_delta") {
      const auto fragment = detail::text_of(*delta, "partial_json");
      if (auto* server = std::get_if<ServerToolUse>(&open->second)) {
        if (fragment) server->input += *fragment;
      } else if (auto* tool = std::get_if<ToolUse>(&open->second)) {
        if (fragment) tool->input += *fragment;
        // Only the answer tool's fragments are shown live. Each is a piece of JSON text and need
        // not parse alone; the sink gets an empty one when the event has no partial_json.
        if (sink != nullptr && answer_tool_ && tool->name == *answer_tool_) {
          sink->tool_delta(fragment.value_or(""));
        }
      }
    } else if (*type == "text_delta") {
      if (auto* text = std::get_if<Text>(&open->second)) {
        const auto fragment = detail::text_of(*delta, "text").value_or("");
        text->text += fragment;
        if (sink != nullptr) sink->text_delta(fragment);
      }
    }
  } else if (kind == "content_block_stop") {
    const auto open = blocks_.find(index_of());
    if (open != blocks_.end()) {
      // The block leaves the map before it is folded, so a repeated stop for the same index finds
      // nothing and its text is not added twice. A block that never gets its stop event does not
      // reach the answer.
      Block block = std::move(open->second);
      blocks_.erase(open);
      close_block(std::move(block));
    }
  } else if (kind == "message_delta") {
    if (const json* delta = detail::member(data, "delta")) {
      if (auto reason = detail::text_of(*delta, "stop_reason")) stop_reason_ = std::move(reason);
    }
    // Counts here are running totals, so they replace the earlier values instead of adding to
    // them. Each is taken only when present: after a start with 100 input and 1 output tokens, a
    // delta with just 50 output tokens leaves 100 and 50.
    if (const json* usage = detail::member(data, "usage"); usage && usage->is_object()) {
      if (usage->contains("output_tokens")) {
        usage_.output_tokens = detail::usage_count(*usage, "output_tokens", counts_unreadable_);
        usage_final_ = true;
      }
      if (usage->contains("input_tokens")) {
        usage_.input_tokens = detail::usage_count(*usage, "input_tokens", counts_unreadable_);
      }
      if (usage->contains("cache_read_input_tokens")) {
        usage_.cache_read_tokens =
            detail::usage_count(*usage, "cache_read_input_tokens", counts_unreadable_);
      }
      if (usage->contains("cache_creation_input_tokens")) {
        usage_.cache_write_tokens =
            detail::usage_count(*usage, "cache_creation_input_tokens", counts_unreadable_);
      }
    }
  } else if (kind == "message_stop") {
    stopped_ = true;
    return true;
  }
  return false;
}

// Turns the collected state into the response. It moves the text, searches and citations out, so
// it can be called only once. Text blocks are ignored when the request asked for a structured
// output, and a tool call is ignored when it did not.
std::expected<LlmResponse, LlmError> StreamAcc::finish(const ModelEntry& model,
                                                       const LlmRequest& request) {
  // Must come first: without message_stop the stop reason, the counts and the blocks may be
  // incomplete, and a cut stream could pass for a full answer.
  if (!stopped_) return std::unexpected(LlmError::unavailable("stream truncated"));
  if (stop_reason_ == "pause_turn")
    return std::unexpected(LlmError::unavailable("server tool paused"));
  if (stop_reason_ == "refusal") return std::unexpected(LlmError::refused());
  // Running into the token limit is not an error at this point; check_text and structured_answer
  // get the flag and decide whether the partial answer is usable.
  const bool truncated = stop_reason_ == "max_tokens";
  LlmResponse response;
  response.usage = usage_;
  response.usage.cost_micro_usd = price(model, usage_);
  if (!request.output) {
    if (auto checked = detail::check_text(text_, truncated, request.task); !checked) {
      return std::unexpected(checked.error());
    }
    response.text = std::move(text_);
  } else {
    std::optional<std::string> name;
    std::string input;
    if (tool_) {
      name = tool_->first;
      input = tool_->second;
    }
    auto answer = detail::structured_answer(truncated, name, input, request, true, false);
    if (!answer) return std::unexpected(answer.error());
    response.tool = std::move(*answer);
  }
  // The stream's own model name is preferred, since it may be more exact than the catalog id that
  // was requested.
  response.model = model_.value_or(model.id);
  response.searches = std::move(searches_);
  response.citations = std::move(citations_);
  response.truncated = truncated;
  response.cached = false;
  response.provider = provider_;
  return response;
}

}  // namespace anthropic

// Both factories build the same client; they differ in endpoint, key name and provider. The key
// name matters most: request() looks it up in the endpoint's pins, so the two must match.
std::shared_ptr<AnthropicClient> AnthropicClient::direct(std::shared_ptr<HttpTransport> transport,
                                                         std::shared_ptr<const Catalog> catalog,
                                                         std::shared_ptr<NonceSource> nonces,
                                                         std::optional<ProviderEndpoint> endpoint) {
  auto client = std::make_shared<AnthropicClient>();
  client->parts_ = ProviderParts::at(std::move(endpoint), hosts::kAnthropic, "",
                                     std::move(transport), std::move(catalog), std::move(nonces));
  client->key_name_ = "llm:anthropic";
  client->provider_ = LlmProvider::kAnthropic;
  return client;
}

std::shared_ptr<AnthropicClient> AnthropicClient::orvel(std::shared_ptr<HttpTransport> transport,
                                                        std::shared_ptr<const Catalog> catalog,
                                                        std::shared_ptr<NonceSource> nonces,
                                                        std::string_view base_url) {
  // An unusable base URL leaves no pins and no URL: every request is refused.
  ProviderEndpoint endpoint;
  // The pins come from the same origin as the URL, so the key can go only there. request() appends
  // its path, which makes the full path /api/anthropic/v1/messages.
  if (const auto origin = hosted::origin_of(base_url)) {
    endpoint = {*origin + "/api/anthropic", hosted::pins_for(*origin)};
  }
  auto client = std::make_shared<AnthropicClient>();
  client->parts_ = ProviderParts::at(std::move(endpoint), "", "", std::move(transport),
                                     std::move(catalog), std::move(nonces));
  client->key_name_ = "llm:orvel";
  client->provider_ = LlmProvider::kOrvel;
  return client;
}

// Pins are checked against the finished URL, before the body is encoded, so a host without a pin
// for this key fails early. The result carries only the key's name; the transport reads the key
// itself when it sends. The false asks for the x-api-key header instead of a bearer token.
std::expected<HttpRequest, LlmError> AnthropicClient::request(bool post, std::string_view path,
                                                              const json* body) const {
  HttpRequest out;
  out.url = parts_.base_url + std::string(path);
  auto pinned = parts_.pins.authorize(out.url, key_name_, false);
  if (!pinned) return std::unexpected(to_llm_error(pinned.error()));
  out.pinned = std::move(*pinned);
  if (body != nullptr) {
    auto text = detail::encode(*body);
    if (!text) return std::unexpected(text.error());
    out.body = std::move(*text);
  }
  out.headers = {{"anthropic-version", std::string(anthropic::kApiVersion)},
                 {"content-type", "application/json"},
                 {"accept", post ? "text/event-stream" : "application/json"}};
  out.post = post;
  return out;
}

// Supplies run_stream with the two provider-specific steps, building the request and folding the
// events. The build step holds `this` and the coroutine holds `request` by reference, so the
// client and the request must both outlive the awaited call.
asio::awaitable<ProviderReply> AnthropicClient::stream(const LlmRequest& request,
                                                       std::string model_id,
                                                       std::shared_ptr<FrameSink> sink,
                                                       kernel::CancelToken cancel) const {
  StreamCall call = parts_.call(provider_, &http_error);
  call.build = [this](const LlmRequest& req, const ModelEntry& row,
                      std::string_view nonce) -> std::expected<HttpRequest, LlmError> {
    auto body = anthropic::build_body(req, row, nonce, true);
    if (!body) return std::unexpected(body.error());
    // The explicit `this->` is needed because the parameter `request` hides the method of that
    // name.
    return this->request(true, "/v1/messages", &*body);
  };
  std::optional<std::string> answer_tool;
  if (request.output) answer_tool = request.output->tool;
  const LlmProvider provider = provider_;
  // The tool name and provider are captured by value, and each call returns a new accumulator, so
  // no blocks or counts carry over from one stream to another.
  call.accumulator = [answer_tool, provider](std::optional<std::uint64_t> retry_after) {
    return std::make_unique<anthropic::StreamAcc>(retry_after, answer_tool, provider);
  };
  co_return co_await run_stream(call, request, std::move(model_id), std::move(sink),
                                std::move(cancel));
}

}  // namespace orvel::llm
