/*
 * Maps two event enums to their wire-style texts by enumerator value and lists the topics by
 * counting up from zero, so the enumerators' numbering and order must match the tables and the
 * loop here.
 */
#include "orvel/kernel/event.h"

#include <array>

namespace orvel::kernel {

std::string_view to_text(ApprovalKind kind) {
  static constexpr std::array<std::string_view, 4> kTexts = {"mcp_send", "workflow_step",
                                                             "research_queries", "external_write"};
  // A value outside the table makes at() throw std::out_of_range.
  return kTexts.at(static_cast<std::size_t>(kind));
}

std::string_view to_text(ProgressKind kind) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "sync",     "backfill", "bodies",   "sent_scan",  "reconcile",
      "ai_queue", "export",   "notarize", "style_build"};
  return kTexts.at(static_cast<std::size_t>(kind));
}

std::vector<Topic> all_topics() {
  std::vector<Topic> topics;
  // An enumerator placed after kApproval would be left out.
  for (int i = 0; i <= static_cast<int>(Topic::kApproval); ++i)
    topics.push_back(static_cast<Topic>(i));
  return topics;
}

}  // namespace orvel::kernel
