// FakeLlmServer: a model provider on 127.0.0.1 over TLS, speaking the real wire formats of
// Anthropic's Messages API, OpenAI's Responses API, OpenRouter's chat completions or the
// hosted key service (its API, its consent page and its Anthropic proxy). It records every
// request and answers from a queue of scripted answers, streamed as server-sent events: text
// and tool fragments, web searches with scripted results, usage, stop reasons, error
// statuses with retry-after, streams that end early or drop, slow streams and raw bytes.
//
//   FakeLlmServer anthropic(FakeLlmServer::Kind::kAnthropic, tls);
//   anthropic.answer({.text = {"Hel", "lo"}});
//   endpoint.base_url = anthropic.base_url();            // "https://127.0.0.1:<port>"
//   anthropic.requests()[0].header("x-api-key");         // what the client sent
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/testing/tls_files.h"

namespace orvel::testing {

class LoopbackHttpServer;

struct FakeLlmRequest {
  std::string method;
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const;
};

// One scripted answer. A streamed answer is made of the provider's own events from these
// fields; `raw` replaces the whole body.
struct FakeAnswer {
  std::vector<std::string> text{};        // one text delta each
  std::optional<std::string> tool{};      // the answer tool's name
  std::vector<std::string> tool_input{};  // its JSON input, fragment by fragment
  // Web searches the model runs before answering (Anthropic): each query with its results.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> searches{};
  // Sources the answer's text cites (Anthropic), each a URL and a title.
  std::vector<std::pair<std::string, std::string>> cited{};
  // Provider-neutral stop: "end" (natural end), "length" (output limit), "refusal".
  std::string stop = "end";
  std::uint64_t input_tokens = 10;
  std::uint64_t output_tokens = 5;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::string model{};  // reported model; empty: the requested one
  int status = 200;
  std::string error_body{};
  std::optional<std::string> retry_after{};
  std::optional<std::string> location{};        // for a 3xx answer
  bool final_event = true;                      // false: the body ends without the final event
  bool drop = false;                            // the connection is dropped after the events
  std::chrono::milliseconds gap{0};             // pause before each event
  std::optional<std::string> raw{};             // the body as it is (with status 200)
  std::optional<nlohmann::json> error_event{};  // sent as an in-stream error event
};

class FakeLlmServer {
 public:
  enum class Kind { kAnthropic, kOpenAi, kOpenRouter, kHosted };

  FakeLlmServer(Kind kind, const TlsFiles& tls);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  // Queued answers are used in order; with none queued the answer is the text "Hello". The
  // OpenAI embeddings endpoint takes a queued answer's error status or raw body too, and
  // without one computes vectors from the words of each input.
  void answer(FakeAnswer answer);
  // With none queued, each answer is computed from the request's JSON body (for tests whose
  // requests arrive in an order they cannot know).
  void respond(std::function<FakeAnswer(const nlohmann::json& body)> responder);
  // The hosted service's JSON replies by path below "/api/orvel/v1" ("/account", ...).
  void reply(const std::string& path, int status, nlohmann::json body);
  // The same with the body text as it is (JSON a value cannot hold, such as a key given twice).
  void reply_text(const std::string& path, int status, std::string body);
  // The hosted service's consent page "/desktop/authorize" sends the browser back to the
  // request's "redirect_uri" with this code and the request's state, or with "error".
  struct Consent {
    std::string code = "code-1";
    std::optional<std::string> error{};
  };
  void consent(Consent consent);

  // "https://127.0.0.1:<port>" (or "https://localhost:<port>"), with the provider's own
  // path prefix where its base URL has one ("/api" for OpenRouter).
  std::string base_url(const std::string& host = "127.0.0.1") const;
  std::string origin(const std::string& host = "127.0.0.1") const;
  int port() const;

  std::vector<FakeLlmRequest> requests() const;
  std::size_t count() const;
  // Called from the server thread once each request is answered (a streamed one once its
  // last event is written), with the request's method and path and the answer's status.
  void on_served(
      std::function<void(const std::string& method, const std::string& path, int status)> tell);
  // Called from the server thread right before each event is written (benchmarks stamp
  // the moment a token leaves).
  void on_event_written(std::function<void(std::size_t index)> hook);

  struct State;

 private:
  Kind kind_;
  std::shared_ptr<State> state_;
  // Behind a pointer, so that the users of the fake do not parse the HTTP library.
  std::unique_ptr<LoopbackHttpServer> server_;
};

// The events of an answer as a provider of `kind` streams them, each one complete
// "event:/data:" block ending in an empty line.
std::vector<std::string> fake_llm_events(FakeLlmServer::Kind kind, const FakeAnswer& answer,
                                         const std::string& model);

}  // namespace orvel::testing
