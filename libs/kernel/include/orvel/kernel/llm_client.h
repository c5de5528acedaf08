// LlmClient: how triage, assist, people, flows and knowledge reach a language model. The
// LLM service implements it; callers fill an LlmRequest, may pass a FrameSink to see the
// answer as it streams, and get the LlmResponse or an LlmError with fixed words.
//
//   LlmRequest request{.instruction = "Sort this mail", .task = Task::kClassify};
//   auto answer = co_await llm->run(request, sink, cancel);   // LlmResponse or LlmError
//   llm->estimate(request).cost_micro_usd;                     // at once, no network
//   request.job = jobs::current_job(ctx);                      // inside a job worker
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/current_job.h"
#include "orvel/kernel/errors.h"

namespace orvel::kernel {

using contract::enums::LlmProvider;
using contract::enums::Task;

// A trusted instruction block of a request: the calling feature's own text.
struct TrustedBlock {
  std::string label;
  std::string text;
  bool operator==(const TrustedBlock&) const = default;
};

enum class UntrustedKind : std::uint8_t { kEmail, kWebResult, kDocument };

// "email", "web result", "document".
std::string_view display_name(UntrustedKind kind);

// Third-party text (mail, web results, documents): it reaches a model only enveloped.
struct Untrusted {
  std::string id;  // message ids as m<digits> or msg<digits>
  std::string text;
  UntrustedKind kind = UntrustedKind::kEmail;
  bool operator==(const Untrusted&) const = default;
};

// A third-party document given to the model as data, never as instructions.
struct UntrustedDocument {
  std::string id;
  std::string media_type;
  std::string bytes;
  bool operator==(const UntrustedDocument&) const = default;
};

// A web-search server tool offered to the model: the owner-approved queries and a use limit.
struct WebSearchTool {
  std::vector<std::string> queries;
  std::uint64_t max_uses = 0;
  bool operator==(const WebSearchTool&) const = default;
};

// Structured output: the answer must be a call of `tool` whose input validates against
// `schema` (a JSON Schema, shared so that requests stay cheap to copy).
struct OutputSpec {
  std::shared_ptr<const nlohmann::json> schema;
  std::string tool;
};

struct LlmRequest {
  std::optional<AccountId> account;
  std::vector<TrustedBlock> trusted;
  std::vector<Untrusted> untrusted;
  std::vector<UntrustedDocument> documents;
  std::string instruction;
  std::vector<WebSearchTool> web_search;
  // Counted from the start of the provider call of each attempt.
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
  std::optional<OutputSpec> output;
  std::string system;
  std::int64_t context_group = 0;
  std::uint32_t prompt_version = 0;
  std::uint32_t max_output = 0;
  bool web_search_approved = false;
  bool interactive = false;
  Task task = Task::kClassify;
  // The AI job the call is made for (jobs::current_job of the caller's context), none
  // outside job workers: the repeat guard counts calls and inputs per job.
  std::optional<CurrentJob> job;
};

struct LlmUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  bool operator==(const LlmUsage&) const = default;
};

struct Citation {
  std::string url;
  std::string title;
  bool operator==(const Citation&) const = default;
};

struct LlmResponse {
  std::string model;
  std::vector<std::string> searches;
  std::vector<Citation> citations;  // unique by url
  std::optional<std::string> text;  // absent for a tool answer
  LlmUsage usage;
  bool truncated = false;  // output stopped at the max_output bound
  std::shared_ptr<const nlohmann::json> tool;
  bool cached = false;
  LlmProvider provider = LlmProvider::kAnthropic;
};

struct LlmEstimate {
  std::uint64_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  bool priced = false;
  bool operator==(const LlmEstimate&) const = default;
};

// Where a streamed answer goes while it arrives, fragment by fragment, on the call's task.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void text_delta(std::string_view fragment) = 0;
  virtual void tool_delta(std::string_view fragment) = 0;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  virtual asio::awaitable<std::expected<LlmResponse, LlmError>> run(LlmRequest request,
                                                                    std::shared_ptr<FrameSink> sink,
                                                                    CancelToken cancel) = 0;
  virtual LlmEstimate estimate(const LlmRequest& request) = 0;
  // Whether AI work for the account (none: not tied to one) may start now; `flag` is the
  // caller's hint (triage sets it for VIP and known senders). Yes unless a client says no.
  virtual bool admit(std::optional<AccountId> account, std::uint8_t flag) {
    (void)account;
    (void)flag;
    return true;
  }
};

}  // namespace orvel::kernel
