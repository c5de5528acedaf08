#include "orvel/llm/records.h"

namespace orvel::llm {

bool is_cacheable(Task task) {
  switch (task) {
    case Task::kClassify:
    case Task::kTranslate:
    case Task::kViewPreview:
    case Task::kContactEnrich:
    case Task::kKnowledge:
    case Task::kContractDiff:
      return true;
    default:
      return false;
  }
}

bool is_compose_task(Task task) {
  switch (task) {
    case Task::kDraftReply:
    case Task::kProof:
    case Task::kTranslate:
    case Task::kStyleProfile:
    case Task::kResearch:
    case Task::kContractDiff:
      return true;
    default:
      return false;
  }
}

std::string_view lane_of(const LlmRequest& request) {
  return request.interactive || is_compose_task(request.task) ? "compose" : "classify";
}

std::string_view outcome_name(const LlmError& error) {
  if (const auto* invalid = std::get_if<LlmError::InvalidOutput>(&error.value)) {
    const std::string_view text = invalid->text;
    if (text == "empty response") return "invalid_output:empty";
    if (text == "no tool call" || text == "wrong tool") return "invalid_output:no_tool";
    if (text == "tool json") return "invalid_output:json";
    if (text == "schema mismatch") return "invalid_output:schema";
    if (text == "output truncated") return "invalid_output:truncated";
    return "invalid_output";
  }
  return error.kind_str();
}

std::string_view task_log_name(Task task) {
  static constexpr std::string_view kNames[] = {
      "Classify",     "DraftReply", "Proof",         "Translate", "StyleProfile",
      "ViewPreview",  "Workflow",   "ContactEnrich", "Knowledge", "Research",
      "ContractDiff", "AutoTrack",  "CalendarAi"};
  return kNames[static_cast<std::size_t>(task)];
}

}  // namespace orvel::llm
