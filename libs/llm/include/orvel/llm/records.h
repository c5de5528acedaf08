// The records of one model call as the LLM layer passes them around: the kernel's request,
// answer, usage and error, the reply of one provider attempt, and the fixed task sets that
// decide caching, truncation and the budget lane.
//
//   outcome_name(LlmError::invalid_output("schema mismatch"));   // "invalid_output:schema"
//   lane_of(request);                                            // "compose" or "classify"
#pragma once

#include <string_view>

#include "orvel/kernel/llm_client.h"

namespace orvel::llm {

using kernel::Citation;
using kernel::FrameSink;
using kernel::LlmError;
using kernel::LlmEstimate;
using kernel::LlmProvider;
using kernel::LlmRequest;
using kernel::LlmResponse;
using kernel::LlmUsage;
using kernel::OutputSpec;
using kernel::Task;
using kernel::TrustedBlock;
using kernel::Untrusted;
using kernel::UntrustedDocument;
using kernel::UntrustedKind;
using kernel::WebSearchTool;

// What one provider attempt hands back to the pipeline: the answer or the error, the usage
// seen so far (kept when the stream fails half-way), whether the provider took the call
// (status 200, so it may be billed) and whether its final usage report arrived.
struct ProviderReply {
  std::expected<LlmResponse, LlmError> result = std::unexpected(LlmError::not_configured());
  LlmUsage usage_seen;
  bool accepted = false;
  bool usage_final = false;
};

// Answers of these tasks may be cached, and a truncated free-text answer of them is an error.
[[nodiscard]] bool is_cacheable(Task task);
// Tasks whose calls count against the compose lane of the budget.
[[nodiscard]] bool is_compose_task(Task task);
// "compose" when the call is interactive or its task is a compose task, else "classify".
[[nodiscard]] std::string_view lane_of(const LlmRequest& request);
// The outcome of the "llm call" log line for a failed call: the ledger status, with invalid
// output refined by its text ("invalid_output:empty", ":no_tool", ":json", ":schema",
// ":truncated").
[[nodiscard]] std::string_view outcome_name(const LlmError& error);
// The variant name of a task as log lines show it: "Classify", "DraftReply", ...
[[nodiscard]] std::string_view task_log_name(Task task);

}  // namespace orvel::llm
