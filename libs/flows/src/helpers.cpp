/*
 * Helper functions for running workflows that keep no state and touch no database. approval_bound
 * decides whether a step depends on the user's approval, and group uses it to collect the steps
 * that one approval covers. The others read typed parameters, recognise document types, and build
 * the JSON, notification and preview text that runs hand on.
 */
#include "orvel/flows/helpers.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::flows::runner {
namespace {

namespace tf = contract::types::flows;

// Looks only at steps ahead of index, which must not exceed the number of steps; approval_bound
// checks that first.
bool approve_before(std::span<const FlowStepDef> steps, std::size_t index) {
  return std::any_of(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(index),
                     [](const FlowStepDef& s) { return std::holds_alternative<step::Approve>(s); });
}

// Only the name is lowered, so the suffix has to be passed in lower case.
bool lower_ends_with(std::string_view name, std::string_view suffix) {
  const auto lower = base::unicode_lower(name, base::IllFormedUtf8::kKeep);
  return lower.size() >= suffix.size() && lower.ends_with(suffix);
}

}  // namespace

// Calls to an MCP tool and contract comparisons are bound wherever they stand. Research is bound
// only once an approval step comes before it, and the remaining AI tasks are not bound.
bool approval_bound(std::span<const FlowStepDef> steps, std::size_t index,
                    const FlowParams& params) {
  if (index >= steps.size()) return false;
  const auto& s = steps[index];
  if (std::holds_alternative<step::McpCall>(s)) return true;
  if (const auto* task = std::get_if<step::AiTask>(&s)) {
    if (task->task == "contract_diff") return true;
    if (task->task == "research") return approve_before(steps, index);
    return false;
  }
  if (const auto* save = std::get_if<step::SaveFiles>(&s)) {
    // Saving to an MCP target is bound even without an approval step ahead of it; saving to a
    // folder is bound only after one.
    return approve_before(steps, index) || mcp_target(params, save->target_param).has_value();
  }
  return false;
}

// Collects bound steps after index up to the next approval. For research, approve, MCP call,
// notify, save, approve, MCP call and index 1, it takes 2, skips 3, takes 4 and stops at 5, giving
// {2, 4}; the last call belongs to the second approval.
std::vector<std::size_t> group(std::span<const FlowStepDef> steps, std::size_t index,
                               const FlowParams& params) {
  std::vector<std::size_t> out;
  for (std::size_t i = index + 1; i < steps.size(); ++i) {
    if (std::holds_alternative<step::Approve>(steps[i])) break;
    if (approval_bound(steps, i, params)) out.push_back(i);
  }
  return out;
}

StepRow empty_step(std::string step_id) {
  StepRow row;
  row.step_id = std::move(step_id);
  row.state = "pending";
  return row;
}

// Gives server id and tool name. A missing parameter and one of another kind both give nullopt, so
// callers can try a second name.
std::optional<std::pair<std::int64_t, std::string>> mcp_target(const FlowParams& params,
                                                               std::string_view name) {
  const auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  const auto* target = std::get_if<tf::FlowParamMcpTarget>(&it->second);
  if (target == nullptr) return std::nullopt;
  return std::pair{target->server_id.value(), target->tool};
}

double num_param(const FlowParams& params, std::string_view name, double fallback) {
  const auto it = params.find(std::string(name));
  if (it == params.end()) return fallback;
  const auto* number = std::get_if<tf::FlowParamNumber>(&it->second);
  // NaN and infinities are treated like a missing value, so a finite fallback means a finite
  // result.
  if (number == nullptr || !std::isfinite(number->value)) return fallback;
  return number->value;
}

// Either sign is enough: "Report.PDF" sent as application/octet-stream counts through its name.
// The MIME type itself is compared exactly, including case.
bool is_pdf(const context::AttachmentRef& attachment) {
  return attachment.mime == "application/pdf" || lower_ends_with(attachment.filename, ".pdf");
}

bool is_docx(const context::AttachmentRef& attachment) {
  return attachment.mime ==
             "application/vnd.openxmlformats-officedocument.wordprocessingml.document" ||
         lower_ends_with(attachment.filename, ".docx");
}

nlohmann::json att_json(const context::AttachmentRef& attachment) {
  // Members in name order, as every object the runner builds.
  nlohmann::json out = nlohmann::json::object();
  out["attachmentId"] = attachment.id;
  out["filename"] = attachment.filename;
  out["mime"] = attachment.mime;
  // An unknown digest is written as null, so the member is present in each object.
  out["sha256"] = attachment.sha256 ? nlohmann::json(*attachment.sha256) : nlohmann::json(nullptr);
  out["size"] = attachment.size;
  return out;
}

std::optional<std::string> record_url(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("url");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& url = it->get_ref<const std::string&>();
  if (!url.starts_with("https://") || url.size() > 2000) return std::nullopt;
  return url;
}

kernel::Notification todo_notification(std::int64_t todo, std::int64_t account,
                                       std::string_view text,
                                       std::optional<std::int64_t> conversation) {
  kernel::Notification n;
  n.kind = contract::enums::NotificationKind::kTodoReminder;
  n.account = account;
  n.title = "To-do due";
  // The limit goes through utf8_prefix_length because substr counts bytes and could cut a
  // character in half.
  n.body = std::string(text.substr(0, base::utf8_prefix_length(text, 120)));
  n.actions = {{"open", "notifications.action.open"}};
  // Built from the to-do id alone, so repeated reminders for one to-do share an identifier.
  n.identifier = "todo:" + std::to_string(todo);
  if (conversation) n.link = "orvel://thread/" + std::to_string(*conversation);
  n.interruption_level = 1;  // active
  return n;
}

// The views point at string literals and so outlive the step. Each step type needs a branch,
// because nothing is returned after the last one.
std::string_view step_word(const FlowStepDef& s) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, step::Action>) return "action";
        if constexpr (std::is_same_v<T, step::McpCall>) return "mcpCall";
        if constexpr (std::is_same_v<T, step::AiTask>) {
          if (v.task == "research") return "research";
          if (v.task == "contract_diff") return "contractDiff";
          return "aiTask";
        }
        if constexpr (std::is_same_v<T, step::CreateDraft>) return "createDraft";
        if constexpr (std::is_same_v<T, step::Notify>) return "notify";
        if constexpr (std::is_same_v<T, step::Approve>) return "approve";
        if constexpr (std::is_same_v<T, step::SaveFiles>) return "saveFiles";
        if constexpr (std::is_same_v<T, step::Knowledge>) return "knowledge";
      },
      s);
}

// Counts characters, not bytes: a trimmed text of 1000 is kept whole, while 1001 becomes 999 plus
// the ellipsis, again 1000. Text of nothing but white space gives nullopt.
std::optional<std::string> preview_text(std::string_view text) {
  const auto trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (base::utf8_char_count(trimmed) <= 1000) return std::string(trimmed);
  return std::string(trimmed.substr(0, base::utf8_prefix_length(trimmed, 999))) + "\u2026";
}

}  // namespace orvel::flows::runner
