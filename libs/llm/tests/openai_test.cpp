// The OpenAI and OpenRouter clients: request bodies byte for byte, the folds of their
// streams, and whole calls against the fake OpenAI-style and OpenRouter-style servers.
#include "orvel/llm/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace orvel::llm {
namespace {

using nlohmann::json;
using orvel::testing::FakeAnswer;
using orvel::testing::FakeLlmServer;
using test::RecordingSink;

// A fixed nonce makes the bodies repeatable: it appears in both the opening and the closing tag of
// each untrusted block, so the golden strings can be compared byte for byte. The tests that stream
// through a client use RandomNonce instead and do not compare the body.
constexpr std::string_view kCallNonce = "ffeeddccbbaa99887766554433221100";

// Built on the first call and kept until the process ends, so the references that row() hands out
// stay valid in every test. A test that needs other flags or prices copies the row into its own
// ModelEntry and changes the copy.
const Catalog& models() {
  static const Catalog kCatalog = Catalog::compiled_in();
  return kCatalog;
}
// The result of find is dereferenced without a check, so the provider and id must name a row of
// the compiled-in catalog. A test for a new model needs its row there first.
const ModelEntry& row(LlmProvider provider, std::string_view id) {
  return *models().find(provider, id);
}

// "title" is required and "due" is both optional and nullable, which exercises the strict rewrite.
// The golden bodies show the result: the type list becomes an anyOf, both properties land in
// "required", and additional properties are forbidden. The model must then send "due" even when it
// has none, and the fold drops that null again: {"title":"x","due":null} is returned as
// {"title":"x"}.
std::shared_ptr<const json> todo_schema() {
  return std::make_shared<const json>(json::parse(R"({"type":"object","required":["title"],
      "properties":{"title":{"type":"string"},"due":{"type":["string","null"]}}})"));
}

LlmRequest structured_request() {
  LlmRequest r;
  r.system = "Find todos.";
  // Trusted and untrusted parts travel by different routes. This one ends up under a "## Style"
  // heading in the system text, after the untrusted rule, while the untrusted email goes into the
  // user message between nonce-marked tags, ahead of the instruction.
  r.trusted = {{"Style", "Short."}};
  r.untrusted = {{"m2", "Send the deck", UntrustedKind::kEmail}};
  r.instruction = "List one todo.";
  r.max_output = 100;
  r.task = Task::kClassify;
  r.output = OutputSpec{todo_schema(), "todo"};
  return r;
}

// The dumped text is compared, not the parsed value. A nlohmann json object keeps its keys sorted,
// so the expected string lists them alphabetically whatever order the builder sets them in; arrays
// keep their order, so the email must come before the instruction.
TEST(OpenAiBody, GoldenStructuredRequest) {
  const auto body =
      openai::build_body(structured_request(), row(LlmProvider::kOpenai, "gpt-5-mini"), kCallNonce);
  ASSERT_TRUE(body.has_value());
  // The rule is taken from the constant, so rewording it does not break the golden text. It is
  // pasted raw into a JSON string, though, so this holds as long as the rule contains nothing that
  // JSON escapes, such as a quote or a line break.
  const std::string rule(envelope::kUntrustedRule);
  EXPECT_EQ(
      body->dump(),
      R"({"input":[{"content":[{"text":"<email id=\"m2\" nonce=\"ffeeddccbbaa99887766554433221100\">\nSend the deck\n</email nonce=\"ffeeddccbbaa99887766554433221100\">","type":"input_text"},{"text":"List one todo.","type":"input_text"}],"role":"user"}],"instructions":"Find todos.\n\n)" +
          rule +
          R"(\n\n## Style\nShort.","max_output_tokens":100,"model":"gpt-5-mini","parallel_tool_calls":false,"reasoning":{"effort":"low"},"store":false,"stream":true,"tool_choice":{"name":"todo","type":"function"},"tools":[{"description":"Return the result of the task. This is the only way to answer.","name":"todo","parameters":{"additionalProperties":false,"properties":{"due":{"anyOf":[{"type":"string"},{"type":"null"}]},"title":{"type":"string"}},"required":["due","title"],"type":"object"},"strict":true,"type":"function"}]})");
}

TEST(OpenAiBody, LimitsChoicesAndRefusals) {
  auto request = structured_request();
  // Zero is raised to the floor of 16 tokens instead of being sent or left out. The golden
  // request's 100 lies above the floor and passes unchanged.
  request.max_output = 0;
  ModelEntry unforced = row(LlmProvider::kOpenai, "gpt-5");
  // With this flag off the choice becomes the bare word "required" instead of the object that
  // names the function. The tool itself is still sent.
  unforced.forced_tool_choice = false;
  const auto body = *openai::build_body(request, unforced, kCallNonce);
  EXPECT_EQ(body["max_output_tokens"], 16);
  EXPECT_EQ(body["tool_choice"], "required");
  // Without an output spec the three tool members must be absent, not null or empty, which is why
  // contains() is asked rather than the values.
  request.output.reset();
  const auto plain = *openai::build_body(request, unforced, kCallNonce);
  EXPECT_FALSE(plain.contains("tools") || plain.contains("tool_choice") ||
               plain.contains("parallel_tool_calls"));
  request.documents = {{"d", "application/pdf", "x"}};
  EXPECT_EQ(openai::build_body(request, unforced, kCallNonce).error(),
            LlmError::unavailable("documents unsupported by this provider"));
  // The documents are still set here, so the request is now unsupported in two ways. The server
  // tools error wins, which pins that check as the earlier of the two.
  request.web_search = {{{"q"}, 1}};
  EXPECT_EQ(openai::build_body(request, unforced, kCallNonce).error(),
            LlmError::unavailable("server tools not supported by this provider"));
}

// The same request in the chat completions shape: the system text is the first message instead of
// a separate member, the tool sits under "function", and the limit is called "max_tokens". The
// body also denies data collection and keeps the reasoning out of the reply, and both are part of
// the golden text.
TEST(OpenRouterBody, GoldenAndOptions) {
  auto request = structured_request();
  const auto& mini = row(LlmProvider::kOpenrouter, "openai/gpt-5-mini");
  const auto body = openrouter::build_body(request, mini, kCallNonce);
  ASSERT_TRUE(body.has_value());
  const std::string rule(envelope::kUntrustedRule);
  EXPECT_EQ(
      body->dump(),
      R"({"max_tokens":100,"messages":[{"content":"Find todos.\n\n)" + rule +
          R"(\n\n## Style\nShort.","role":"system"},{"content":[{"text":"<email id=\"m2\" nonce=\"ffeeddccbbaa99887766554433221100\">\nSend the deck\n</email nonce=\"ffeeddccbbaa99887766554433221100\">","type":"text"},{"text":"List one todo.","type":"text"}],"role":"user"}],"model":"openai/gpt-5-mini","parallel_tool_calls":false,"provider":{"data_collection":"deny"},"reasoning":{"effort":"low","exclude":true},"stream":true,"tool_choice":{"function":{"name":"todo"},"type":"function"},"tools":[{"function":{"description":"Return the result of the task. This is the only way to answer.","name":"todo","parameters":{"additionalProperties":false,"properties":{"due":{"anyOf":[{"type":"string"},{"type":"null"}]},"title":{"type":"string"}},"required":["due","title"],"type":"object"},"strict":true},"type":"function"}]})");
  // Thinking disabled: no reasoning; forced choice off: "auto" and the sentence.
  const auto& haiku = row(LlmProvider::kOpenrouter, "anthropic/claude-haiku-5.5");
  EXPECT_FALSE(openrouter::build_body(request, haiku, kCallNonce)->contains("reasoning"));
  const auto& sonnet = row(LlmProvider::kOpenrouter, "anthropic/claude-sonnet-5.5");
  const auto unforced = *openrouter::build_body(request, sonnet, kCallNonce);
  // "auto" lets the model answer in plain text, so the demand for a call has to be put in words.
  // Message 0 is the system text and message 1 the user's; the sentence is appended to the last
  // user part, the instruction, after a blank line.
  EXPECT_EQ(unforced["tool_choice"], "auto");
  EXPECT_EQ(unforced["messages"][1]["content"].back()["text"],
            "List one todo.\n\nAnswer only by calling the `todo` tool exactly once.");
  request.max_output = 0;
  // The limit is clamped at both ends for this row: 0 becomes 16, and 500'000 below becomes
  // 128'000.
  EXPECT_EQ((*openrouter::build_body(request, sonnet, kCallNonce))["max_tokens"], 16);
  request.max_output = 500'000;
  EXPECT_EQ((*openrouter::build_body(request, sonnet, kCallNonce))["max_tokens"], 128'000);
  // Both unsupported features are set before the single call, and the server tools error has to
  // win as it does for OpenAI. The document error on its own is checked at the end of the
  // finishing test.
  request.web_search = {{{"q"}, 1}};
  request.documents = {{"d", "application/pdf", "x"}};
  EXPECT_EQ(openrouter::build_body(request, sonnet, kCallNonce).error(),
            LlmError::unavailable("server tools not supported by this provider"));
}

// The request: OpenRouter's fixed headers after the JSON ones, in order; the key check is a
// GET without a body that asks for JSON.
TEST(OpenRouterRequest, HeadersInOrderAndTheKeyCheckWithoutBody) {
  // The transport is null because request() builds the request and sends nothing. A test that
  // streams needs a real transport, as in the OpenAiCalls fixture.
  auto client = OpenRouterClient::make(nullptr, std::make_shared<const Catalog>(models()),
                                       std::make_shared<RandomNonce>());
  const json body = {{"a", 1}};
  const auto streamed = client->request(true, "/v1/chat/completions", &body, true);
  ASSERT_TRUE(streamed.has_value()) << to_text(streamed.error());
  EXPECT_EQ(streamed->url, "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_TRUE(streamed->post);
  EXPECT_EQ(streamed->body, R"({"a":1})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The vectors are compared whole, so both the order and the absence of further headers are
  // pinned. The API key is not among them; the calls against the fake servers find it in the
  // authorization header of the request that was sent.
  EXPECT_EQ(streamed->headers, (Headers{{"content-type", "application/json"},
                                        {"accept", "text/event-stream"},
                                        {"http-referer", "https://orvel.app"},
                                        {"x-title", "orvel"}}));
  const auto check = client->request(false, "/v1/key", nullptr, false);
  ASSERT_TRUE(check.has_value()) << to_text(check.error());
  EXPECT_FALSE(check->post);
  EXPECT_EQ(check->body, "");
  EXPECT_EQ(check->headers.at(1),
            (std::pair<std::string, std::string>{"accept", "application/json"}));
  // Text that cannot be written as JSON is no request.
  const json bad = {{"a", std::string("\xff")}};
  EXPECT_EQ(client->request(true, "/v1/chat/completions", &bad, true).error(),
            LlmError::invalid_output("encode"));
}

// The production request: OpenAI's pinned host, the JSON headers in order, the key check a
// GET without a body; a base URL off the pin is refused before anything is built.
TEST(OpenAiRequest, ThePinnedHostHeadersAndTheKeyCheck) {
  const auto catalog = std::make_shared<const Catalog>(models());
  auto client = OpenAiClient::make(nullptr, catalog, std::make_shared<RandomNonce>());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The keys are given as b, a and expected as a, b: the body is the sorted dump, so equal values
  // give equal bytes.
  const json body = {{"b", 2}, {"a", 1}};
  const auto streamed = client->request(true, "/v1/responses", &body, true);
  ASSERT_TRUE(streamed.has_value()) << to_text(streamed.error());
  EXPECT_EQ(streamed->url, "https://api.openai.com/v1/responses");
  EXPECT_TRUE(streamed->post);
  EXPECT_EQ(streamed->body, R"({"a":1,"b":2})");
  EXPECT_EQ(streamed->headers,
            (Headers{{"content-type", "application/json"}, {"accept", "text/event-stream"}}));
  const auto check = client->request(false, "/v1/models", nullptr, false);
  ASSERT_TRUE(check.has_value()) << to_text(check.error());
  EXPECT_EQ(check->url, "https://api.openai.com/v1/models");
  EXPECT_FALSE(check->post);
  EXPECT_EQ(check->body, "");
  EXPECT_EQ(check->headers,
            (Headers{{"content-type", "application/json"}, {"accept", "application/json"}}));

  // Each base misses the pin in its own way: a scheme other than https, a host that merely begins
  // with the pinned name, and the host that belongs to the other client. Comparing by prefix would
  // let the second through, and accepting any known provider host would let the third through.
  for (const std::string base :
       {"http://api.openai.com", "https://api.openai.com.evil.test", "https://openrouter.ai/api"}) {
    auto off = OpenAiClient::make(nullptr, catalog, std::make_shared<RandomNonce>(),
                                  ProviderEndpoint{base, PinTable::production()});
    // The client can be made with a bad base; the refusal comes when a request is asked for, even
    // for a GET without a body.
    EXPECT_EQ(off->request(false, "/v1/models", nullptr, false).error(),
              LlmError::unavailable("destination refused"))
        << base;
  }
}

// The event name is the SSE default "message", so the kind of event must come from the "type"
// member of the data. Since dump() writes well-formed JSON, the tests for malformed data build
// their events by hand.
SseEvent data_event(const json& data) { return {"message", data.dump(), std::nullopt}; }

// What finishing checks first when an answer is wrong in more than one way, and the price of
// the usage: the long-context prices apply once uncached and cached input together pass the
// row's threshold, though the uncached part alone stays below it.
TEST(OpenAiFold, FinishingOrderAndTheLongContextPrice) {
  const std::string completed = R"({"type":"response.completed","response":{}})";
  const std::string incomplete =
      R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})";
  // A finished call in one event, without earlier argument deltas. The name is the parameter
  // because the cases below turn on whether it matches the tool asked for.
  const auto call_done = [](const char* name) {
    return json{{"type", "response.output_item.done"},
                {"item", {{"type", "function_call"}, {"name", name}, {"arguments", "{}"}}}}
        .dump();
  };
  // The arguments here would satisfy the schema, so the missing name is the sole reason for the
  // failure. A call without a name is treated as a call of the wrong tool, not as no call.
  const std::string nameless =
      R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"{\"title\":\"x\"}"}})";
  const std::string text = R"({"type":"response.output_text.delta","delta":"Hi"})";
  const std::string refusal = R"({"type":"response.refusal.done"})";
  struct Case {
    std::string name;
    std::vector<std::string> events;
    bool structured;
    LlmError want;
  };
  // Read together, the rows fix the order of the checks: a refusal beats empty text and
  // truncation, and truncation beats a missing call. In the second row, for example, the events
  // hold a refusal, a finished call and a cut at the token limit, and the answer is still
  // refused().
  const std::vector<Case> cases = {
      {"refusal before empty text", {refusal, completed}, false, LlmError::refused()},
      {"refusal before truncation",
       {refusal, call_done("todo"), incomplete},
       true,
       LlmError::refused()},
      {"empty text", {completed}, false, LlmError::invalid_output("empty response")},
      {"truncation before a missing call",
       {text, incomplete},
       true,
       LlmError::invalid_output("output truncated")},
      {"no call", {text, completed}, true, LlmError::invalid_output("no tool call")},
      {"another function",
       {call_done("other"), completed},
       true,
       LlmError::invalid_output("wrong tool")},
      {"a call without a name",
       {nameless, completed},
       true,
       LlmError::invalid_output("wrong tool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openai::Acc acc(std::nullopt);
    for (const auto& e : c.events) {
      // on_event returns an error, or a bool that is true once the stream is complete. These
      // events must all be accepted, because the faults in the cases are reported by finish(), not
      // while folding.
      ASSERT_TRUE(acc.on_event({"message", e, std::nullopt}, nullptr).has_value());
    }
    LlmRequest request;
    request.task = Task::kDraftReply;
    if (c.structured) request = structured_request();
    EXPECT_EQ(acc.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), request).error(), c.want);
  }

  ModelEntry priced = row(LlmProvider::kOpenai, "gpt-5-mini");
  // Prices are per million tokens, so 1'000'000 costs one unit a token and 100'000 a tenth. Output
  // is free here, so the nine output tokens do not blur the sums, and the high cache write price
  // would show at once if any token were counted as written. No long price exists for cached
  // input, so that part keeps its 0.1 past the threshold.
  priced.prices = Prices{.input = 1'000'000,
                         .output = 0,
                         .cache_read = 100'000,
                         .cache_write = 5'000'000,
                         .long_context_threshold = 1'000,
                         .long_input = 2'000'000,
                         .long_output = std::nullopt};
  struct Priced {
    std::uint64_t input;
    std::uint64_t cached;
    std::uint64_t cost;
  };
  const Priced prices[] = {
      {1'000, 800, 280},  // 200 + 800 is the threshold itself: the usual prices
      {1'001, 800, 482},  // 201 x 2 + 800 x 0.1: past it
      {1'001, 0, 2'002},
  };
  for (const auto& p : prices) {
    openai::Acc acc(std::nullopt);
    const json done = {{"type", "response.completed"},
                       {"response",
                        {{"usage",
                          {{"input_tokens", p.input},
                           {"input_tokens_details", {{"cached_tokens", p.cached}}},
                           {"output_tokens", 9}}}}}};
    // Some text has to arrive first, or finish() would fail with "empty response" before there is
    // a priced usage to compare.
    ASSERT_TRUE(acc.on_event({"message", text, std::nullopt}, nullptr));
    ASSERT_EQ(acc.on_event(data_event(done), nullptr), true);
    LlmRequest request;
    request.task = Task::kDraftReply;
    const auto answer = acc.finish(priced, request);
    ASSERT_TRUE(answer.has_value()) << p.input;
    // The provider's input count includes the cached tokens, while LlmUsage keeps them apart. For
    // 1'001 with 800 cached the fields are 201 input, 9 output, 800 cache read, 0 cache write and
    // a cost of 482.
    EXPECT_EQ(answer->usage, (LlmUsage{p.input - p.cached, 9, p.cached, 0, p.cost})) << p.input;
  }
}

TEST(OpenAiFold, UsageRefusalsAndErrors) {
  openai::Acc acc(std::nullopt);
  EXPECT_EQ(acc.on_event(data_event(json::parse(R"({"type":"response.completed","response":{
      "model":"gpt-5-mini-2026","usage":{"input_tokens":1000,"input_tokens_details":{"cached_tokens":800},
      "output_tokens":50}}})")),
                         nullptr),
            true);
  // 1000 input tokens of which 800 were cached leave 200. The cost is still 0 because the fold has
  // no prices; finish() works it out from the row it is given.
  EXPECT_EQ(acc.usage(), (LlmUsage{200, 50, 800, 0, 0}));
  openai::Acc over(std::nullopt);
  (void)over.on_event(data_event(json::parse(R"({"type":"response.completed","response":{"usage":{
      "input_tokens":10,"input_tokens_details":{"cached_tokens":80}}}})")),
                      nullptr);
  // More cached tokens than input tokens (80 of 10) must clamp to zero. The counts are unsigned,
  // so a plain subtraction would wrap to a huge number and a huge price.
  EXPECT_EQ(over.usage().input_tokens, 0u);

  auto request = structured_request();
  // The null reason stands for a response without incomplete_details. An unexplained incomplete
  // response counts as truncated, and a content filter counts as a refusal.
  for (const auto& [reason, want] : std::vector<std::pair<json, LlmError>>{
           {"content_filter", LlmError::refused()},
           {"max_output_tokens", LlmError::invalid_output("output truncated")},
           {nullptr, LlmError::invalid_output("output truncated")}}) {
    openai::Acc incomplete(std::nullopt);
    json data = json::parse(R"({"type":"response.incomplete","response":{}})");
    if (!reason.is_null()) data["response"]["incomplete_details"] = {{"reason", reason}};
    ASSERT_EQ(incomplete.on_event(data_event(data), nullptr), true);
    EXPECT_EQ(incomplete.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), request).error(), want);
  }
  // Every case carries the message "try again in 3s", but the wait is used for the rate limit code
  // alone, as 3'000 milliseconds. An unknown code falls back to the general provider error.
  const std::pair<std::string, LlmError> codes[] = {
      {"rate_limit_exceeded", LlmError::rate_limited(3'000)},
      {"invalid_api_key", LlmError::not_configured()},
      {"server_is_overloaded", LlmError::unavailable("provider overloaded")},
      {"insufficient_quota", LlmError::unavailable("provider quota exhausted")},
      {"weird", LlmError::unavailable("provider error")},
  };
  for (const auto& [code, want] : codes) {
    openai::Acc a(std::nullopt);
    EXPECT_EQ(
        a.on_event(data_event({{"type", "error"}, {"code", code}, {"message", "try again in 3s"}}),
                   nullptr)
            .error(),
        want)
        << code;
  }
  openai::Acc deltas(std::nullopt);
  (void)deltas.on_event(data_event({{"type", "response.output_text.delta"}, {"delta", "partial"}}),
                        nullptr);
  // No closing event arrived. That is reported before anything about the answer itself, so the
  // missing tool call of this structured request does not come up.
  EXPECT_EQ(deltas.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), request).error(),
            LlmError::unavailable("stream truncated"));
}

// The code and message of an error may sit on the event or under its "error" member; a
// failed response carries them under response.error.
TEST(OpenAiFold, ErrorCodesAreReadWhereverTheEventPutsThem) {
  struct Case {
    const char* data;
    LlmError want;
    // The wait passed to the fold's constructor, in milliseconds. It shows up in the rate limit
    // errors alone; the one case that reads the wait from the message clears it, since a given
    // wait would take precedence.
    std::optional<std::uint64_t> retry_after = 7'000;
  };
  // A code on the event wins over one under "error", but a null one does not count and the nested
  // code is used. Code and message are looked up separately: in the fourth case the code is on the
  // event and the message under "error". For a failed response the code on the event is ignored,
  // so the last case yields the general error despite its "invalid_api_key".
  const Case cases[] = {
      {R"({"type":"error","error":{"code":"invalid_api_key","message":"no"}})",
       LlmError::not_configured()},
      {R"({"type":"error","code":null,"error":{"code":"credit_balance_exhausted"}})",
       LlmError::unavailable("provider quota exhausted")},
      {R"({"type":"error","code":"server_error","error":{"code":"invalid_api_key"}})",
       LlmError::unavailable("provider overloaded")},
      {R"({"type":"error","code":"rate_limit_exceeded","error":{"message":"try again in 2s"}})",
       LlmError::rate_limited(2'000), std::nullopt},
      {R"({"type":"error"})", LlmError::unavailable("provider error")},
      {R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})",
       LlmError::unavailable("provider overloaded")},
      {R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded"}}})",
       LlmError::rate_limited(7'000)},
      {R"({"type":"response.failed","code":"invalid_api_key","response":{}})",
       LlmError::unavailable("provider error")},
  };
  for (const auto& c : cases) {
    openai::Acc acc(c.retry_after);
    EXPECT_EQ(acc.on_event({"message", c.data, std::nullopt}, nullptr).error(), c.want) << c.data;
  }
}

// A free-text answer cut short stands for the tasks whose answers may be partial, and fails
// for the others; an empty function call's arguments are no JSON.
TEST(OpenAiFold, TruncatedTextAndEmptyArguments) {
  const char* incomplete = R"({"type":"response.incomplete","response":{"model":"gpt-x"}})";
  for (const auto& [task, fails] : std::vector<std::pair<Task, bool>>{{Task::kDraftReply, false},
                                                                      {Task::kResearch, false},
                                                                      {Task::kTranslate, true},
                                                                      {Task::kClassify, true}}) {
    openai::Acc acc(std::nullopt);
    ASSERT_TRUE(
        acc.on_event(data_event({{"type", "response.output_text.delta"}, {"delta", "Dear"}}),
                     nullptr)
            .has_value());
    ASSERT_EQ(acc.on_event({"message", incomplete, std::nullopt}, nullptr), true);
    LlmRequest request;
    request.task = task;
    const auto answer = acc.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), request);
    if (fails) {
      EXPECT_EQ(answer.error(), LlmError::invalid_output("output truncated"));
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, "Dear");
    // The caller gets the partial text with this flag set, which is what tells it apart from a
    // complete answer. The model is the one the stream named.
    EXPECT_TRUE(answer->truncated);
    EXPECT_EQ(answer->model, "gpt-x");
  }
  openai::Acc empty(std::nullopt);
  (void)empty.on_event(
      {"message",
       R"({"type":"response.output_item.done","item":{"type":"function_call","name":"todo","arguments":""}})",
       std::nullopt},
      nullptr);
  (void)empty.on_event({"message", R"({"type":"response.completed","response":{}})", std::nullopt},
                       nullptr);
  // An empty string is not read as an empty object. The call was made and its name fits, so the
  // failure is about its JSON and not "no tool call".
  EXPECT_EQ(empty.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), structured_request()).error(),
            LlmError::invalid_output("tool json"));
}

TEST(OpenAiFold, EventKindsCallsAndFragmentsAtTheirEdges) {
  // Trailing text after the JSON value does not read; the event name stands in for a "type"
  // that is not a string.
  openai::Acc bad(std::nullopt);
  // The first value is complete, so a parser that stopped after it would accept the event. The
  // whole data has to be one JSON value.
  EXPECT_EQ(bad.on_event({"message", R"({"type":"x"} y)", std::nullopt}, nullptr).error(),
            LlmError::unavailable("bad stream event"));
  openai::Acc named(std::nullopt);
  EXPECT_EQ(
      named.on_event({"response.completed", R"({"type":5,"response":{}})", std::nullopt}, nullptr),
      true);
  // The marker is not JSON, yet it is neither an error nor the end: this fold completes on a
  // response event. The OpenRouter fold does end on it.
  EXPECT_EQ(named.on_event({"message", "[DONE]", std::nullopt}, nullptr), false);
  // White space of any kind may follow the value.
  for (const char* tail : {"\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2\x85", "\t\f"}) {
    // The tails go beyond the white space that JSON's grammar allows, form feed among them, so a
    // strict parse of the raw data would reject them. They have to be dealt with before or outside
    // the parser.
    openai::Acc spaced(std::nullopt);
    const std::string data = std::string(R"({"type":"response.completed","response":{}})") + tail;
    EXPECT_EQ(spaced.on_event({"message", data, std::nullopt}, nullptr), true) << data;
  }
  // A refusal seen before the end of the stream still ends as a truncated stream.
  openai::Acc refusing(std::nullopt);
  ASSERT_TRUE(refusing.on_event({"message", R"({"type":"response.refusal.delta"})", std::nullopt},
                                nullptr));
  // Refusal wins over other faults only in a stream that reached its end. Here the closing event
  // is missing, so the stream error comes first.
  EXPECT_EQ(refusing.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), structured_request()).error(),
            LlmError::unavailable("stream truncated"));

  RecordingSink sink;
  openai::Acc acc(std::nullopt);
  const char* events[] = {
      R"({"type":"response.output_text.delta","delta":7})",
      R"({"type":"response.function_call_arguments.delta","delta":"{\"title\":"})",
      R"({"type":"response.function_call_arguments.delta","delta":"\"Deck\"}"})",
      R"({"type":"response.output_item.done","item":{"type":"function_call","name":"todo","arguments":null}})",
      R"({"type":"response.output_item.done","item":{"type":"function_call","name":"other","arguments":"{}"}})",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":5}}})",
  };
  for (const char* data : events) ASSERT_TRUE(acc.on_event({"message", data, std::nullopt}, &sink));
  // "t:" marks text and "j:" argument fragments, passed on as they arrive. The delta that is the
  // number 7 reaches the sink as empty text instead of failing the stream, and finished items add
  // no frame of their own.
  EXPECT_EQ(sink.frames, (std::vector<std::string>{"t:", "j:{\"title\":", "j:\"Deck\"}"}));
  const auto answer = acc.finish(row(LlmProvider::kOpenai, "gpt-5-mini"), structured_request());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer->tool, json::parse(R"({"title":"Deck"})"));
  // No event named a model, so the row's id is used.
  EXPECT_EQ(answer->model, "gpt-5-mini");
}

TEST(OpenRouterFold, DoneNeedsFinishAndUsage) {
  // The finish reason and the usage may come in different chunks, and the stream is complete when
  // both have been seen. The first chunk has the reason alone and returns false; the second has no
  // choices but brings the usage and returns true.
  openrouter::Acc acc(std::nullopt);
  EXPECT_EQ(acc.on_event(data_event(json::parse(R"({"choices":[{"delta":{"content":"x"},
      "finish_reason":"stop"}]})")),
                         nullptr),
            false);
  EXPECT_EQ(acc.on_event(data_event(json::parse(R"({"choices":[],"usage":{"prompt_tokens":100,
      "completion_tokens":5,"prompt_tokens_details":{"cached_tokens":80,"cache_write_tokens":40}}})")),
                         nullptr),
            true);
  // Cache reads and writes are both taken off the prompt count. 80 and 40 make 120, more than the
  // 100 reported, so the uncached input stops at zero instead of wrapping.
  EXPECT_EQ(acc.usage(), (LlmUsage{0, 5, 80, 40, 0}));

  openrouter::Acc early(std::nullopt);
  // The marker ends the stream at once, even with neither reason nor usage. A true from on_event
  // therefore means there is nothing more to read, not that the answer is good: finish() still
  // reports the truncation.
  EXPECT_EQ(early.on_event({"message", "[DONE]", std::nullopt}, nullptr), true);
  LlmRequest text;
  EXPECT_EQ(early.finish(row(LlmProvider::kOpenrouter, "openai/gpt-5"), text).error(),
            LlmError::unavailable("stream truncated"));

  // Call fragments are joined by index across chunks. Those at index 0 make
  // {"title":"x","due":null}, the junk at index 1 is left out, and the name from the first
  // fragment stays although a later one says "renamed".
  openrouter::Acc tools(std::nullopt);
  (void)tools.on_event(data_event(json::parse(R"({"choices":[{"delta":{"tool_calls":[
      {"index":0,"function":{"name":"todo","arguments":"{\"title\":"}},
      {"index":1,"function":{"name":"other","arguments":"junk"}}]}}]})")),
                       nullptr);
  (void)tools.on_event(data_event(json::parse(R"({"choices":[{"delta":{"tool_calls":[
      {"index":0,"function":{"name":"renamed","arguments":"\"x\",\"due\":null}"}}]},
      "finish_reason":"tool_calls"}],"usage":{}})")),
                       nullptr);
  auto answer = tools.finish(row(LlmProvider::kOpenrouter, "openai/gpt-5"), structured_request());
  ASSERT_TRUE(answer.has_value()) << to_text(answer.error());
  EXPECT_EQ(*answer->tool, json::parse(R"({"title":"x"})"));  // the optional null is dropped

  // Only a positive integer index names a later call; any other form is the answer's.
  for (const char* index : {"-1", "\"1\"", "null"}) {
    openrouter::Acc acc(std::nullopt);
    (void)acc.on_event(data_event(json::parse(
                           std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":)") + index +
                           R"(,"function":{"name":"todo","arguments":"{\"title\":\"y\"}"}}]},
        "finish_reason":"tool_calls"}],"usage":{}})")),
                       nullptr);
    auto got = acc.finish(row(LlmProvider::kOpenrouter, "openai/gpt-5"), structured_request());
    ASSERT_TRUE(got.has_value()) << index << " " << to_text(got.error());
    EXPECT_EQ(*got->tool, json::parse(R"({"title":"y"})")) << index;
  }

  // The code is read like an HTTP status, but only if it is a whole number in range. 65'536 + 429
  // would become 429 if it were cut to 16 bits, and the largest unsigned 64-bit value would become
  // -1 as a signed one; both must give the general error. 429.0 counts as whole, while 1.5 and the
  // string "429" do not.
  const std::pair<json, LlmError> errors[] = {
      {json{{"code", 429}, {"message", "try again in 2s"}}, LlmError::rate_limited(2'000)},
      {json{{"code", 401}}, LlmError::not_configured()},
      {json{{"code", 403}}, LlmError::refused()},
      {json{{"code", 413}}, LlmError::unavailable("invalid request")},
      {json{{"code", 502}}, LlmError::unavailable("provider error")},
      {json{{"code", 409}}, LlmError::unavailable("provider error")},
      {json{{"code", 1.5}}, LlmError::unavailable("provider error")},
      {json{{"code", "429"}}, LlmError::unavailable("provider error")},
      {json::object(), LlmError::unavailable("provider error")},
      {json{{"code", -429}}, LlmError::unavailable("provider error")},
      {json{{"code", 65'536 + 429}}, LlmError::unavailable("provider error")},
      {json{{"code", 408}}, LlmError::unavailable("timeout")},
      {json{{"code", 402}}, LlmError::unavailable("provider quota exhausted")},
      {json{{"code", 300}}, LlmError::unavailable("redirect refused")},
      {json{{"code", 429.0}, {"message", "try again in 2s"}}, LlmError::rate_limited(2'000)},
      {json{{"code", 18'446'744'073'709'551'615ULL}}, LlmError::unavailable("provider error")},
      {json{{"code", 65'535}}, LlmError::unavailable("provider error")},
  };
  for (const auto& [error, want] : errors) {
    openrouter::Acc a(std::nullopt);
    EXPECT_EQ(a.on_event(data_event({{"error", error}}), nullptr).error(), want) << error.dump();
  }
  // The response's retry-after comes before the wait the message names.
  openrouter::Acc waited(5'000);
  EXPECT_EQ(waited
                .on_event(data_event({{"error", {{"code", 429}, {"message", "try again in 2s"}}}}),
                          nullptr)
                .error(),
            LlmError::rate_limited(5'000));
  // An "error" that is not an object ends nothing; the event's other members still count.
  openrouter::Acc plain(std::nullopt);
  test::RecordingSink sink;
  // One chunk can carry text, finish reason and usage together, and then completes the stream by
  // itself.
  EXPECT_EQ(plain.on_event(data_event(json::parse(R"({"error":"boom","model":"m",
      "choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})")),
                           &sink),
            true);
  EXPECT_EQ(sink.frames, std::vector<std::string>{"t:x"});
}

// How a folded OpenRouter stream ends: each case is one chunk that finishes the stream.
TEST(OpenRouterFold, FinishingRefusesWhatTheAnswerCannotBe) {
  const auto& gpt = row(LlmProvider::kOpenrouter, "openai/gpt-5");
  LlmRequest classify;
  classify.task = Task::kClassify;
  LlmRequest reply;
  reply.task = Task::kDraftReply;
  struct Case {
    const char* name;
    const char* chunk;
    LlmRequest request;
    // Empty means that the answer is accepted. The checks at the end of the loop then expect the
    // text "a" with the truncated flag set, so a new accepted case has to be a cut answer with
    // that text.
    std::optional<LlmError> error;
  };
  const Case cases[] = {
      {"empty text", R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})", reply,
       LlmError::invalid_output("empty response")},
      {"classify cut", R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})",
       classify, LlmError::invalid_output("output truncated")},
      {"reply cut", R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})", reply,
       std::nullopt},
      {"refusal",
       R"({"choices":[{"delta":{"content":"a","refusal":"no"},"finish_reason":"stop"}]})", reply,
       LlmError::refused()},
      {"filtered", R"({"choices":[{"delta":{"content":"a"},"finish_reason":"content_filter"}]})",
       reply, LlmError::refused()},
      {"no call", R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})",
       structured_request(), LlmError::invalid_output("no tool call")},
      {"other tool",
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"x","arguments":"{}"}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       structured_request(), LlmError::invalid_output("wrong tool")},
      {"empty arguments",
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"todo","arguments":""}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       structured_request(), LlmError::invalid_output("tool json")},
      {"structured cut",
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"todo","arguments":"{}"}}]},)"
       R"("finish_reason":"length"}]})",
       structured_request(), LlmError::invalid_output("output truncated")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openrouter::Acc acc(std::nullopt);
    test::RecordingSink sink;
    ASSERT_TRUE(acc.on_event(data_event(json::parse(c.chunk)), &sink).has_value());
    // None of the chunks above has a usage, so this second event completes the stream. An empty
    // usage object is enough. Without it finish() would report a truncated stream instead of the
    // fault under test.
    ASSERT_TRUE(acc.on_event(data_event(json::parse(R"({"usage":{}})")), &sink).value());
    auto got = acc.finish(gpt, c.request);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << to_text(got.error());
    EXPECT_TRUE(got->truncated);
    EXPECT_EQ(got->text, "a");
  }
  // An empty argument fragment still reaches the sink.
  openrouter::Acc acc(std::nullopt);
  test::RecordingSink sink;
  (void)acc.on_event(
      data_event(
          json::parse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":""}}]}}]})")),
      &sink);
  // The fragment has neither an index nor a name and its text is empty, yet a frame is sent.
  EXPECT_EQ(sink.frames, std::vector<std::string>{"j:"});
  // A document alone is refused with its own words.
  LlmRequest with_document;
  with_document.documents = {{"d", "application/pdf", "x"}};
  EXPECT_EQ(openrouter::build_body(with_document, gpt, kCallNonce).error(),
            LlmError::unavailable("documents unsupported by this provider"));
}

// Whole calls over the fixture's transport. The nonces are random here, so these tests look at the
// path, the headers and the answer, not at the bytes of the body.
class OpenAiCalls : public test::LlmFixture {
 protected:
  std::shared_ptr<const Catalog> catalog_ = std::make_shared<const Catalog>(Catalog::compiled_in());
  std::shared_ptr<NonceSource> nonces_ = std::make_shared<RandomNonce>();
};

TEST_F(OpenAiCalls, TextAndToolAnswersAgainstTheFake) {
  FakeLlmServer fake(FakeLlmServer::Kind::kOpenAi, tls_);
  auto client = OpenAiClient::make(transport_, catalog_, nonces_, endpoint(fake, "llm:openai"));
  // The fake takes the uncached input and the cached part as separate counts. The fold subtracts
  // the cached tokens from the total, so the usage of 200 and 800 below means that 1'000 input
  // tokens were reported in the stream.
  fake.answer({.text = {"Hi ", "there"},
               .input_tokens = 200,
               .output_tokens = 50,
               .cache_read_tokens = 800});
  auto sink = std::make_shared<RecordingSink>();
  LlmRequest request;
  request.system = "Write.";
  request.instruction = "Say hi.";
  request.max_output = 100;
  request.task = Task::kDraftReply;
  auto reply = run(client->stream(request, "gpt-5-mini", sink, {}));
  ASSERT_TRUE(reply.result.has_value()) << to_text(reply.result.error());
  EXPECT_EQ(reply.result->text, "Hi there");
  // 200 x 0.25 + 50 x 2 + 800 x 0.025 = 170.
  EXPECT_EQ(reply.result->usage, (LlmUsage{200, 50, 800, 0, 170}));
  // The pieces reach the sink as they were sent, and the answer's text is the two joined.
  EXPECT_EQ(sink->frames, (std::vector<std::string>{"t:Hi ", "t:there"}));
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("authorization"), "Bearer key-openai");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");

  // The arguments are split in the middle of the object, so neither piece parses alone. The sink
  // is null in this call, which must work like any other, and the optional null is dropped as in
  // the fold tests.
  fake.answer({.tool = "todo", .tool_input = {"{\"title\":\"Send\",", "\"due\":null}"}});
  auto tool = run(client->stream(structured_request(), "gpt-5-mini", nullptr, {}));
  ASSERT_TRUE(tool.result.has_value()) << to_text(tool.result.error());
  EXPECT_EQ(*tool.result->tool, json::parse(R"({"title":"Send"})"));

  // A draft reply may be partial when the token limit cut it, but not when the connection ended
  // without a closing event. The text "cut" is therefore not returned.
  fake.answer({.text = {"cut"}, .final_event = false});
  EXPECT_EQ(run(client->stream(request, "gpt-5-mini", nullptr, {})).result.error(),
            LlmError::unavailable("stream truncated"));
  // An HTTP failure before any stream, with a body that holds no error code. OpenAI's 503 then
  // gives the general provider error, whereas the same status from OpenRouter is reported as
  // overloaded in the next test.
  fake.answer({.status = 503, .error_body = "{}"});
  EXPECT_EQ(run(client->stream(request, "gpt-5-mini", nullptr, {})).result.error(),
            LlmError::unavailable("provider error"));
}

TEST_F(OpenAiCalls, OpenRouterAgainstItsFake) {
  FakeLlmServer fake(FakeLlmServer::Kind::kOpenRouter, tls_);
  auto client =
      OpenRouterClient::make(transport_, catalog_, nonces_, endpoint(fake, "llm:openrouter"));
  fake.answer({.text = {"Hel", "lo"}, .input_tokens = 100, .output_tokens = 10});
  LlmRequest request;
  request.system = "Write.";
  request.instruction = "Say hi.";
  request.max_output = 100;
  request.task = Task::kClassify;
  auto sink = std::make_shared<RecordingSink>();
  auto reply = run(client->stream(request, "anthropic/claude-haiku-5.5", sink, {}));
  ASSERT_TRUE(reply.result.has_value()) << to_text(reply.result.error());
  EXPECT_EQ(reply.result->text, "Hello");
  EXPECT_EQ(reply.result->provider, LlmProvider::kOpenrouter);
  EXPECT_EQ(reply.result->usage, (LlmUsage{100, 10, 0, 0, 15}));
  const auto sent = fake.requests().at(0);
  // The client asks for "/v1/chat/completions"; the "/api" in front comes from the base URL, as it
  // does with the production address.
  EXPECT_EQ(sent.path, "/api/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer key-openrouter");
  EXPECT_EQ(sent.header("x-title"), "orvel");
  EXPECT_EQ(sent.header("http-referer"), "https://orvel.app");

  // The request's task is kClassify, which takes no partial answers, so a stop for length fails
  // even though text arrived.
  fake.answer({.text = {"cut at the limit"}, .stop = "length"});
  EXPECT_EQ(run(client->stream(request, "anthropic/claude-haiku-5.5", nullptr, {})).result.error(),
            LlmError::invalid_output("output truncated"));
  fake.answer({.status = 503, .error_body = "{}"});
  EXPECT_EQ(run(client->stream(request, "anthropic/claude-haiku-5.5", nullptr, {})).result.error(),
            LlmError::unavailable("provider overloaded"));
  // The HTTP status 402 gives the same error as the code 402 inside a stream, so a caller sees no
  // difference between the two.
  fake.answer({.status = 402});
  EXPECT_EQ(run(client->stream(request, "anthropic/claude-haiku-5.5", nullptr, {})).result.error(),
            LlmError::unavailable("provider quota exhausted"));
}

}  // namespace
}  // namespace orvel::llm
