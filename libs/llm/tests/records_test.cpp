// The fixed words of a failed call and the two task sets.
#include "orvel/llm/records.h"

#include <gtest/gtest.h>

namespace orvel::llm {
namespace {

// Pairs each error with two strings: kind_str() gives the bare kind, while outcome_name() may add
// a suffix. Only invalid_output gets one, and its detail text picks it: "empty response" gives
// "invalid_output:empty", while "no tool call" and "wrong tool" share "invalid_output:no_tool".
// The detail "schema transform" has no suffix of its own and falls back to plain "invalid_output",
// so it stays distinct from "schema mismatch".
TEST(LlmErrorWords, LedgerStatusAndOutcome) {
  using contract::error::CreditsReason;
  // The views point at string literals, which live for the whole program, so the table may hold
  // them without copies.
  struct Case {
    LlmError error;
    std::string_view status;
    std::string_view outcome;
  };
  const Case cases[] = {
      {LlmError::not_configured(), "not_configured", "not_configured"},
      {LlmError::budget_exceeded(), "budget_exceeded", "budget_exceeded"},
      {LlmError::refused(), "refused", "refused"},
      {LlmError::invalid_output("empty response"), "invalid_output", "invalid_output:empty"},
      {LlmError::invalid_output("no tool call"), "invalid_output", "invalid_output:no_tool"},
      {LlmError::invalid_output("wrong tool"), "invalid_output", "invalid_output:no_tool"},
      {LlmError::invalid_output("tool json"), "invalid_output", "invalid_output:json"},
      {LlmError::invalid_output("schema mismatch"), "invalid_output", "invalid_output:schema"},
      {LlmError::invalid_output("output truncated"), "invalid_output", "invalid_output:truncated"},
      {LlmError::invalid_output("schema transform"), "invalid_output", "invalid_output"},
      {LlmError::rate_limited(5), "rate_limited", "rate_limited"},
      {LlmError::unavailable("timeout"), "unavailable", "unavailable"},
      {LlmError::cancelled(), "cancelled", "cancelled"},
      {LlmError::offline(), "offline", "offline"},
      {LlmError::credits_exhausted(CreditsReason::kDailyCap), "credits_exhausted",
       "credits_exhausted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind_str(), c.status);
    EXPECT_EQ(outcome_name(c.error), c.outcome);
  }
}

// One request is changed step by step, so the order of the assignments matters: each lane check
// depends on the fields left by the lines before it.
TEST(Lanes, InteractiveOrComposeTasksGoToCompose) {
  LlmRequest request;
  request.task = Task::kClassify;
  EXPECT_EQ(lane_of(request), "classify");
  request.interactive = true;
  EXPECT_EQ(lane_of(request), "compose");
  // The flag has to be cleared before the task changes. Left at true it would send any task to
  // "compose", and the next check would say nothing about kTranslate.
  request.interactive = false;
  request.task = Task::kTranslate;
  EXPECT_EQ(lane_of(request), "compose");
  EXPECT_TRUE(is_cacheable(Task::kTranslate));
  EXPECT_FALSE(is_cacheable(Task::kDraftReply));
  EXPECT_FALSE(is_compose_task(Task::kKnowledge));
  EXPECT_EQ(task_log_name(Task::kCalendarAi), "CalendarAi");
}

// Every task against the two fixed sets: cached answers, and the compose lane when no user
// waits.
TEST(Lanes, TaskSetsTable) {
  // The compose column is the lane of a request that is not interactive; the lane of an
  // interactive one is the same for all rows and needs no column.
  struct Case {
    Task task;
    bool cacheable;
    bool compose;
  };
  // The two sets are independent, so membership in one must not be derived from the other:
  // kTranslate and kContractDiff are in both, while kWorkflow, kAutoTrack and kCalendarAi are in
  // neither.
  const Case cases[] = {
      {Task::kClassify, true, false},     {Task::kDraftReply, false, true},
      {Task::kProof, false, true},        {Task::kTranslate, true, true},
      {Task::kStyleProfile, false, true}, {Task::kViewPreview, true, false},
      {Task::kWorkflow, false, false},    {Task::kContactEnrich, true, false},
      {Task::kKnowledge, true, false},    {Task::kResearch, false, true},
      {Task::kContractDiff, true, true},  {Task::kAutoTrack, false, false},
      {Task::kCalendarAi, false, false},
  };
  for (const auto& c : cases) {
    // A fresh request for each row brings back the default interactive value, which the previous
    // pass has overwritten.
    LlmRequest request;
    request.task = c.task;
    EXPECT_EQ(is_cacheable(c.task), c.cacheable) << task_log_name(c.task);
    EXPECT_EQ(lane_of(request), c.compose ? "compose" : "classify") << task_log_name(c.task);
    // Interactive overrides the task: kClassify, expected in "classify" one line earlier, must now
    // move to "compose".
    request.interactive = true;
    EXPECT_EQ(lane_of(request), "compose") << task_log_name(c.task);
  }
}

}  // namespace
}  // namespace orvel::llm
