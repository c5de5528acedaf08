// Small pure functions the executor and the step kinds share: which steps an approval
// governs and which an approve step covers, a step's first row, typed parameters, document
// attachments, the JSON form of an attachment, the link of an outside record, the to-do
// reminder notification, the word naming a step kind and the bounded approval preview text.
//
//   if (runner::approval_bound(tpl.steps, i, flow.params)) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/flows/context.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/notifier.h"

namespace orvel::flows::runner {

// The step writes outside the machine and runs only under a user approval.
[[nodiscard]] bool approval_bound(std::span<const FlowStepDef> steps, std::size_t index,
                                  const FlowParams& params);
// The approval-bound positions after the approve step at `index`, up to the next approve step.
[[nodiscard]] std::vector<std::size_t> group(std::span<const FlowStepDef> steps, std::size_t index,
                                             const FlowParams& params);

// A "pending" row with nothing else set.
[[nodiscard]] StepRow empty_step(std::string step_id);

[[nodiscard]] std::optional<std::pair<std::int64_t, std::string>> mcp_target(
    const FlowParams& params, std::string_view name);
// The parameter's finite number, else the default.
[[nodiscard]] double num_param(const FlowParams& params, std::string_view name, double fallback);

[[nodiscard]] bool is_pdf(const context::AttachmentRef& attachment);
[[nodiscard]] bool is_docx(const context::AttachmentRef& attachment);
// {"attachmentId", "filename", "mime", "sha256", "size"}.
[[nodiscard]] nlohmann::json att_json(const context::AttachmentRef& attachment);
// The "url" member when it is an https:// text of at most 2000 bytes.
[[nodiscard]] std::optional<std::string> record_url(const nlohmann::json& value);

[[nodiscard]] kernel::Notification todo_notification(std::int64_t todo, std::int64_t account,
                                                     std::string_view text,
                                                     std::optional<std::int64_t> conversation);

// The word of "flows.step.<word>" for the step.
[[nodiscard]] std::string_view step_word(const FlowStepDef& step);
// Trimmed; none when blank; at most 1000 characters, a longer text cut to 999 and "…".
[[nodiscard]] std::optional<std::string> preview_text(std::string_view text);

}  // namespace orvel::flows::runner
