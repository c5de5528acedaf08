// The fake model providers. Each answer is turned into the provider's own event stream
// and written chunk by chunk, so clients meet the same framing, field names and endings
// as with the real services.
#include "orvel/testing/fake_llm.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include "orvel/base/ascii.h"
#include "orvel/testing/http_server.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

// An empty `event` leaves out the event line. `dump()` escapes newlines inside strings, so the
// payload stays on one data line, and the blank line after it ends the event.
std::string sse(const std::string& event, const json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  out += "data: " + data.dump() + "\n\n";
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Builds the whole stream up front in block order: searches, then text with its citations, then
// the tool call. An `error_event` ends the list after the searches, with no text, stop reason or
// closing event.
std::vector<std::string> anthropic_events(const FakeAnswer& a, const std::string& model) {
  std::vector<std::string> out;
  out.push_back(
      sse("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", "msg_fake"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", json::array()},
                              {"usage",
                               {{"input_tokens", a.input_tokens},
                                {"output_tokens", 1},
                                {"cache_read_input_tokens", a.cache_read_tokens},
                                {"cache_creation_input_tokens", a.cache_write_tokens}}}}}}));
  // Shared by the three lambdas below. `stop` advances it, so each `start` needs exactly one
  // `stop` before the next block opens. After one search (blocks 0 and 1) the text block gets
  // index 2.
  std::uint64_t index = 0;
  auto start = [&](const json& block) {
    out.push_back(
        sse("content_block_start",
            {{"type", "content_block_start"}, {"index", index}, {"content_block", block}}));
  };
  auto delta = [&](const json& d) {
    out.push_back(sse("content_block_delta",
                      {{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
  };
  auto stop = [&] {
    out.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  };
  for (const auto& [query, results] : a.searches) {
    start({{"type", "server_tool_use"},
           {"id", "srvtoolu_" + std::to_string(index)},
           {"name", "web_search"},
           {"input", json::object()}});
    // The tool input travels as JSON text inside a JSON string, so the query is serialized here
    // and escaped again by `sse`.
    delta({{"type", "input_json_delta"}, {"partial_json", json{{"query", query}}.dump()}});
    stop();
    json content = json::array();
    for (const auto& [url, title] : results) {
      content.push_back({{"type", "web_search_result"},
                         {"url", url},
                         {"title", title},
                         {"encrypted_content", "opaque"}});
    }
    // `stop` has already moved the index on, so `index - 1` names the block just closed. For the
    // second search the use block is 2 with id `srvtoolu_2`, and its result is block 3 pointing
    // back to `srvtoolu_2`.
    start({{"type", "web_search_tool_result"},
           {"tool_use_id", "srvtoolu_" + std::to_string(index - 1)},
           {"content", content}});
    stop();
  }
  if (a.error_event) {
    out.push_back(sse("error", *a.error_event));
    return out;
  }
  // Citations are deltas of the text block, so `cited` takes effect only when `text` has at least
  // one piece.
  if (!a.text.empty()) {
    start({{"type", "text"}, {"text", ""}});
    for (const auto& t : a.text) delta({{"type", "text_delta"}, {"text", t}});
    for (const auto& [url, title] : a.cited) {
      delta({{"type", "citations_delta"},
             {"citation",
              {{"type", "web_search_result_location"},
               {"url", url},
               {"title", title},
               {"cited_text", title},
               {"encrypted_index", "opaque"}}}});
    }
    stop();
  }
  if (a.tool) {
    start({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", *a.tool}, {"input", json::object()}});
    for (const auto& f : a.tool_input) delta({{"type", "input_json_delta"}, {"partial_json", f}});
    stop();
  }
  // The order of the tests matters: "length" and "refusal" win over a tool call, so an answer cut
  // off by length reports `max_tokens` even though its tool block was sent.
  const std::string reason = a.stop == "length"    ? "max_tokens"
                             : a.stop == "refusal" ? "refusal"
                             : a.tool              ? "tool_use"
                                                   : "end_turn";
  out.push_back(sse("message_delta", {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", reason}}},
                                      {"usage", {{"output_tokens", a.output_tokens}}}}));
  // Without `final_event` just this closing event is missing; the stop reason and output usage
  // have already gone out. The other two formats leave out their usage as well.
  if (a.final_event) out.push_back(sse("message_stop", {{"type", "message_stop"}}));
  return out;
}

std::vector<std::string> openai_events(const FakeAnswer& a, const std::string& model) {
  std::vector<std::string> out;
  // The event name is read from the payload's own `type`, so the two cannot differ. Every object
  // passed in must have that key, because looking up a missing key in a const json object is
  // undefined.
  auto event = [&](const json& data) { out.push_back(sse(data["type"], data)); };
  event({{"type", "response.created"},
         {"response", {{"id", "resp_fake"}, {"model", model}, {"status", "in_progress"}}}});
  // Here the error follows the opening event directly, so text and tool parts set on the same
  // answer are not sent.
  if (a.error_event) {
    out.push_back(sse("error", *a.error_event));
    return out;
  }
  for (const auto& t : a.text) {
    event({{"type", "response.output_text.delta"},
           {"item_id", "msg_1"},
           {"output_index", 0},
           {"content_index", 0},
           {"delta", t}});
  }
  if (a.stop == "refusal") event({{"type", "response.refusal.delta"}, {"delta", "I can't."}});
  if (a.tool) {
    for (const auto& f : a.tool_input) {
      event(
          {{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"}, {"delta", f}});
    }
    // The finished item repeats all the argument pieces joined: `{"a":` and `1}` arrive as two
    // deltas and then once as `{"a":1}`.
    event({{"type", "response.output_item.done"},
           {"item",
            {{"type", "function_call"},
             {"call_id", "call_1"},
             {"name", *a.tool},
             {"arguments", joined(a.tool_input)}}}});
  }
  if (!a.final_event) return out;
  // `input_tokens` includes the cached part: 100 fresh and 40 cached tokens are reported as 140,
  // of which 40 cached. The Anthropic stream reports the two counts side by side instead.
  json response = {{"id", "resp_fake"},
                   {"model", model},
                   {"usage",
                    {{"input_tokens", a.input_tokens + a.cache_read_tokens},
                     {"input_tokens_details", {{"cached_tokens", a.cache_read_tokens}}},
                     {"output_tokens", a.output_tokens}}}};
  if (a.stop == "length") {
    response["incomplete_details"] = {{"reason", "max_output_tokens"}};
    event({{"type", "response.incomplete"}, {"response", response}});
  } else {
    event({{"type", "response.completed"}, {"response", response}});
  }
  return out;
}

std::vector<std::string> openrouter_events(const FakeAnswer& a, const std::string& model) {
  std::vector<std::string> out;
  // A null `finish` means the `finish_reason` key is left out, not sent as null. The inner braces
  // around `choice` make a one-element array.
  auto chunk = [&](const json& delta, const json& finish = nullptr) {
    json choice = {{"index", 0}, {"delta", delta}};
    if (!finish.is_null()) choice["finish_reason"] = finish;
    out.push_back(sse("", {{"id", "gen-fake"}, {"model", model}, {"choices", {choice}}}));
  };
  // A line that starts with a colon is a comment in an event stream, which clients must skip. It
  // is still entry 0 of the list, so the gap and the event hook apply to it too.
  out.emplace_back(": OPENROUTER PROCESSING\n\n");
  if (a.error_event) {
    out.push_back(sse("", *a.error_event));
    return out;
  }
  for (const auto& t : a.text) chunk({{"role", "assistant"}, {"content", t}});
  if (a.stop == "refusal") chunk({{"refusal", "I can't."}});
  if (a.tool) {
    // The call's id and name are sent once, with empty arguments. The chunks after it carry only
    // the index and an argument piece, so a client has to match them by index.
    chunk({{"tool_calls",
            {{{"index", 0},
              {"id", "call_1"},
              {"type", "function"},
              {"function", {{"name", *a.tool}, {"arguments", ""}}}}}}});
    for (const auto& f : a.tool_input) {
      chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", f}}}}}}});
    }
  }
  if (!a.final_event) return out;
  // The finish reason comes in a chunk of its own with an empty delta. A refusal without a tool
  // call ends in "stop", so the refusal shows only in its delta.
  chunk(json::object(), a.stop == "length" ? "length" : a.tool ? "tool_calls" : "stop");
  // The usage chunk has an empty `choices` array, so a client must not assume a first choice.
  // `prompt_tokens` covers both cache counts: 100 fresh, 40 read and 10 written give 150.
  out.push_back(
      sse("", {{"id", "gen-fake"},
               {"model", model},
               {"choices", json::array()},
               {"usage",
                {{"prompt_tokens", a.input_tokens + a.cache_read_tokens + a.cache_write_tokens},
                 {"completion_tokens", a.output_tokens},
                 {"prompt_tokens_details",
                  {{"cached_tokens", a.cache_read_tokens},
                   {"cache_write_tokens", a.cache_write_tokens}}}}}}));
  // The end marker is not JSON, so it is written out by hand; `sse` would put quotes around it.
  out.emplace_back("data: [DONE]\n\n");
  return out;
}

}  // namespace

// The lookup works for any letter case because `record` stores names in lower case. A header sent
// with an empty value gives an empty string, an absent one `nullopt`.
std::optional<std::string> FakeLlmRequest::header(const std::string& name) const {
  const auto it = headers.find(base::ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// A malformed body does not throw: the result is a discarded value, for which `is_object()` is
// false.
nlohmann::json FakeLlmRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::vector<std::string> fake_llm_events(FakeLlmServer::Kind kind, const FakeAnswer& answer,
                                         const std::string& model) {
  // The default covers the hosted kind as well as Anthropic, since both speak the same stream
  // format.
  switch (kind) {
    case FakeLlmServer::Kind::kOpenAi:
      return openai_events(answer, model);
    case FakeLlmServer::Kind::kOpenRouter:
      return openrouter_events(answer, model);
    default:
      return anthropic_events(answer, model);
  }
}

// Held through a `shared_ptr` that the route handlers and running streams copy, so none of them
// depends on the server object itself. The mutex guards everything except `stopping`, which is
// atomic so that a waiting stream can poll it without the lock.
struct FakeLlmServer::State {
  mutable std::mutex mutex;
  std::vector<FakeLlmRequest> requests;
  std::deque<FakeAnswer> answers;
  std::map<std::string, std::pair<int, std::string>> replies;  // body text by path
  std::function<void(std::size_t)> hook;
  std::function<void(const std::string&, const std::string&, int)> served;
  std::function<FakeAnswer(const nlohmann::json&)> responder;
  FakeLlmServer::Consent consent;
  std::atomic<bool> stopping{false};

  // Queued answers go first, in the order they were added; the responder is asked only when the
  // queue is empty, and "Hello" is the last resort.
  FakeAnswer next_answer(const std::string& body) {
    std::unique_lock lock(mutex);
    if (answers.empty() && responder) {
      // The responder is copied and run with the lock released. It may be slow or call back into
      // the server, which would deadlock on this non-recursive mutex.
      auto respond = responder;
      lock.unlock();
      return respond(nlohmann::json::parse(body, nullptr, false));
    }
    if (answers.empty()) return FakeAnswer{.text = {"Hello"}};
    FakeAnswer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

namespace {

void record(FakeLlmServer::State& state, const httplib::Request& req) {
  FakeLlmRequest r;
  r.method = req.method;
  // The target includes the query string, so tests see the full request line here, while routing
  // and reply lookup go by `req.path` without it.
  r.path = req.target.empty() ? req.path : req.target;
  // If a header is repeated, the last value read replaces the earlier ones.
  for (const auto& [name, value] : req.headers) r.headers[base::ascii_lower(name)] = value;
  r.body = req.body;
  std::lock_guard lock(state.mutex);
  state.requests.push_back(std::move(r));
}

void stream_answer(const std::shared_ptr<FakeLlmServer::State>& state, FakeLlmServer::Kind kind,
                   const httplib::Request& req, httplib::Response& res) {
  // Takes one answer per request, then picks the first form that applies: an error status, a raw
  // body, or generated events. `retry_after` is set before that choice and so goes with all three.
  FakeAnswer a = state->next_answer(req.body);
  if (a.retry_after) res.set_header("retry-after", *a.retry_after);
  if (a.status != 200) {
    if (a.location) res.set_header("location", *a.location);
    res.status = a.status;
    res.set_content(a.error_body, "application/json");
    return;
  }
  // A raw body is sent as it stands, so `gap`, `drop`, `final_event` and the event hook have no
  // effect on it.
  if (a.raw) {
    res.set_content(*a.raw, "text/event-stream");
    return;
  }
  const json body = json::parse(req.body, nullptr, false);
  std::string model = a.model;
  // The answer's own model wins, then the one requested. A malformed body or a non-string model
  // leaves the name empty instead of failing the request.
  if (model.empty() && body.is_object() && body.contains("model") && body["model"].is_string()) {
    model = body["model"].get<std::string>();
  }
  // The content provider runs after this function has returned, so it gets shared ownership of the
  // events and copies of the two settings, not references to `a`.
  auto events = std::make_shared<std::vector<std::string>>(fake_llm_events(kind, a, model));
  const auto gap = a.gap;
  const bool drop = a.drop;
  res.set_chunked_content_provider(
      "text/event-stream", [state, events, gap, drop](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < events->size(); ++i) {
          if (gap.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + gap;
            // The gap is waited out in steps of a millisecond so that a long one ends soon after
            // the destructor sets `stopping`.
            while (std::chrono::steady_clock::now() < until) {
              if (state->stopping.load()) return false;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
          // The hook is fetched anew for every event, so a change takes effect in mid-stream. It
          // is called outside the lock, so it may use the server's methods, and before entry `i`
          // is written: on call `i`, entries 0 to `i - 1` have gone out.
          std::function<void(std::size_t)> hook;
          {
            std::lock_guard lock(state->mutex);
            hook = state->hook;
          }
          if (hook) hook(i);
          const auto& e = (*events)[i];
          if (!sink.write(e.data(), e.size())) return false;
        }
        // Returning false without `done()` breaks the connection off after the last event, leaving
        // the chunked body unterminated. Without `final_event` alone, the body still ends properly
        // at the transport level.
        if (drop) return false;
        sink.done();
        return true;
      });
}

// A vector for a text that depends on its words, so that texts sharing words lie close: each
// lower-cased word adds to one of the dimensions by a hash of the word. Unit length, as the
// real model's are.
std::vector<float> fake_embedding(const std::string& text, std::size_t dims) {
  // At least one slot, so the modulo below never divides by zero; the final `resize` restores an
  // empty result when `dims` is 0.
  std::vector<float> out(std::max<std::size_t>(dims, 1), 0.0F);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // The hash is computed by hand, with 64-bit wraparound, so a word lands in the same slot on
    // every run. "tea Tea milk" puts 2 and 1 in two slots if they differ, which scale to about
    // 0.894 and 0.447.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : word) h = (h ^ c) * 1099511628211ULL;
    out[h % out.size()] += 1.0F;
    word.clear();
  };
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as word characters, so a UTF-8 letter is not split. The loop
    // variable is unsigned because `isalnum` and `tolower` are undefined for negative values.
    if (std::isalnum(c) != 0 || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  // The last word has no separator after it to trigger this.
  flush();
  float norm = 0.0F;
  for (float v : out) norm += v * v;
  // A text without words, such as "" or "?!", gets a fixed unit vector, which avoids dividing by
  // zero.
  if (norm == 0.0F) {
    out[0] = 1.0F;
    norm = 1.0F;
  }
  const float scale = 1.0F / std::sqrt(norm);
  for (float& v : out) v *= scale;
  out.resize(dims);
  return out;
}

// OpenAI's embeddings answer: a queued answer with an error status or a raw body stands for
// the whole reply; otherwise one vector per input, listed in reverse order of their
// indexes (the index, not the position, says which text a vector belongs to).
void embeddings_answer(FakeLlmServer::State& state, const httplib::Request& req,
                       httplib::Response& res) {
  // Reads the queue directly instead of through `next_answer`, so the responder and the "Hello"
  // default play no part here. A queued answer is used up even if it has status 200 and no raw
  // body; then only its `retry_after` counts.
  std::optional<FakeAnswer> scripted;
  {
    std::lock_guard lock(state.mutex);
    if (!state.answers.empty()) {
      scripted = std::move(state.answers.front());
      state.answers.pop_front();
    }
  }
  if (scripted && scripted->retry_after) res.set_header("retry-after", *scripted->retry_after);
  if (scripted && scripted->status != 200) {
    res.status = scripted->status;
    res.set_content(scripted->error_body, "application/json");
    return;
  }
  if (scripted && scripted->raw) {
    res.set_content(*scripted->raw, "application/json");
    return;
  }
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) {
    res.status = 400;
    res.set_content(R"({"error":{"message":"input required","type":"invalid_request_error"}})",
                    "application/json");
    return;
  }
  // A negative, fractional or non-numeric value falls back to 1536 just as a missing one does.
  const std::size_t dims = body.contains("dimensions") && body["dimensions"].is_number_unsigned()
                               ? body["dimensions"].get<std::size_t>()
                               : 1536;
  const auto& input = body["input"];
  json data = json::array();
  std::uint64_t tokens = 0;
  // The test comes before the decrement: three inputs give 2, 1, 0, and an empty list never enters
  // the loop, so the unsigned index does not wrap in the body.
  for (std::size_t i = input.size(); i-- > 0;) {
    const std::string text = input[i].is_string() ? input[i].get<std::string>() : std::string();
    // A rough count of four bytes to a token, rounded up: 5 bytes make 2 tokens, an empty text 0.
    tokens += (text.size() + 3) / 4;
    data.push_back(
        {{"object", "embedding"}, {"index", i}, {"embedding", fake_embedding(text, dims)}});
  }
  json answer = {{"object", "list"},
                 {"data", std::move(data)},
                 {"model", body.value("model", std::string("text-embedding-3-small"))},
                 {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
  res.set_content(answer.dump(), "application/json");
}

// Looking a reply up does not use it up, unlike a queued answer: it is served until replaced. The
// lock is held throughout because `it` points into the map.
void hosted_reply(FakeLlmServer::State& state, const std::string& path, httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const auto it = state.replies.find(path);
  if (it == state.replies.end()) {
    res.status = 404;
    res.set_content(R"({"error":"not_found"})", "application/json");
    return;
  }
  res.status = it->second.first;
  res.set_content(it->second.second, "application/json");
}

}  // namespace

// Registers the routes for one kind and starts the server last, so no request can arrive before
// its handler and the logger are in place. The handlers capture the shared state, not `this`.
FakeLlmServer::FakeLlmServer(Kind kind, const TlsFiles& tls)
    : kind_(kind),
      state_(std::make_shared<State>()),
      server_(std::make_unique<LoopbackHttpServer>(tls)) {
  auto& routes = server_->routes();
  // Each event leaves at once, as a provider's tokens do.
  routes.set_tcp_nodelay(true);
  auto state = state_;
  auto streamed = [state](Kind k) {
    return [state, k](const httplib::Request& req, httplib::Response& res) {
      // Recording comes before answering, so a client that has its response will already find the
      // request in `requests()`.
      record(*state, req);
      stream_answer(state, k, req, res);
    };
  };
  auto keyed_get = [state](const httplib::Request& req, httplib::Response& res) {
    record(*state, req);
    hosted_reply(*state, req.path, res);
  };
  switch (kind) {
    case Kind::kAnthropic:
      routes.Post("/v1/messages", streamed(kind));
      routes.Get("/v1/models", keyed_get);
      break;
    case Kind::kOpenAi:
      routes.Post("/v1/responses", streamed(kind));
      routes.Post("/v1/embeddings", [state](const httplib::Request& req, httplib::Response& res) {
        record(*state, req);
        embeddings_answer(*state, req, res);
      });
      routes.Get("/v1/models", keyed_get);
      break;
    case Kind::kOpenRouter:
      routes.Post("/api/v1/chat/completions", streamed(kind));
      routes.Get("/api/v1/key", keyed_get);
      break;
    case Kind::kHosted:
      routes.Post("/api/anthropic/v1/messages", streamed(Kind::kAnthropic));
      // The consent page: the user agrees (or refuses) at once and the browser is sent back.
      routes.Get("/desktop/authorize", [state](const httplib::Request& req,
                                               httplib::Response& res) {
        record(*state, req);
        FakeLlmServer::Consent consent;
        {
          std::lock_guard lock(state->mutex);
          consent = state->consent;
        }
        // The caller's `state` is echoed so it can match the redirect to its request. The redirect
        // address must have no query of its own, since a "?" is added: code `abc` and state `s1`
        // give `?code=abc&state=s1`.
        const std::string back = req.get_param_value("redirect_uri");
        const std::string answer =
            consent.error ? "error=" + *consent.error : "code=" + consent.code;
        res.status = 302;
        res.set_header("Location", back + "?" + answer + "&state=" + req.get_param_value("state"));
      });
      routes.Get(R"(/api/orvel/v1/.*)",
                 [state](const httplib::Request& req, httplib::Response& res) {
                   record(*state, req);
                   // The prefix is cut off before the lookup, so `/api/orvel/v1/mail` is answered
                   // by the reply registered as `/mail`. The other kinds look replies up by the
                   // full path. GET and POST share one reply per path.
                   hosted_reply(*state, req.path.substr(std::string("/api/orvel/v1").size()), res);
                 });
      routes.Post(R"(/api/orvel/v1/.*)",
                  [state](const httplib::Request& req, httplib::Response& res) {
                    record(*state, req);
                    hosted_reply(*state, req.path.substr(std::string("/api/orvel/v1").size()), res);
                  });
      break;
  }
  // Once a request is answered (a streamed answer: once its last event is written).
  routes.set_logger([state](const httplib::Request& req, const httplib::Response& res) {
    std::function<void(const std::string&, const std::string&, int)> tell;
    {
      std::lock_guard lock(state->mutex);
      tell = state->served;
    }
    // Called outside the lock, so the callback may query the server.
    if (tell) tell(req.method, req.path, res.status);
  });
  server_->start();
}

// This body runs before the members are destroyed, so streams waiting in a gap give up early and
// do not hold back the server's shutdown.
FakeLlmServer::~FakeLlmServer() { state_->stopping.store(true); }

int FakeLlmServer::port() const { return server_->port(); }

void FakeLlmServer::answer(FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(std::move(answer));
}

// Replaces any earlier responder; an empty function brings back the "Hello" default.
void FakeLlmServer::respond(std::function<FakeAnswer(const nlohmann::json& body)> responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void FakeLlmServer::consent(Consent consent) {
  std::lock_guard lock(state_->mutex);
  state_->consent = std::move(consent);
}

void FakeLlmServer::reply(const std::string& path, int status, nlohmann::json body) {
  std::lock_guard lock(state_->mutex);
  state_->replies[path] = {status, body.dump()};
}

// The text is not parsed, so a test can serve malformed JSON, still labelled `application/json`.
void FakeLlmServer::reply_text(const std::string& path, int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->replies[path] = {status, std::move(body)};
}

std::string FakeLlmServer::origin(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(server_->port());
}

// Clients append paths such as `/v1/chat/completions`; the extra `/api` makes that match the
// OpenRouter route.
std::string FakeLlmServer::base_url(const std::string& host) const {
  return origin(host) + (kind_ == Kind::kOpenRouter ? "/api" : "");
}

// Returns a copy, so the caller can read it without the lock while more requests arrive. Requests
// that match no route are not in it, since the handlers do the recording.
std::vector<FakeLlmRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeLlmServer::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

void FakeLlmServer::on_served(
    std::function<void(const std::string& method, const std::string& path, int status)> tell) {
  std::lock_guard lock(state_->mutex);
  state_->served = std::move(tell);
}

void FakeLlmServer::on_event_written(std::function<void(std::size_t index)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

}  // namespace orvel::testing
