// Whether a thread asks about a time, how many days of the owner's calendar a reply should
// see, and the times the thread proposes, each checked against the owner's busy time.
//
//   if (ai_draft::asks_about_time(ctx.messages)) days = ai_draft::free_busy_days(ctx.messages,
//   now);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel/assist/busy.h"
#include "orvel/assist/context.h"

namespace orvel::assist::ai_draft {

struct ProposedTime {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool busy = false;
  friend bool operator==(const ProposedTime&, const ProposedTime&) = default;
};

// Words of meeting and scheduling in English, German, Russian and Serbian.
[[nodiscard]] bool mentions_scheduling(std::string_view text);
// The newest two messages that are neither the owner's nor excluded are looked at.
[[nodiscard]] bool asks_about_time(const std::vector<context::ThreadMessage>& messages);
// 10 to 60 days: two past the last time the thread names, at least 10.
[[nodiscard]] std::int64_t free_busy_days(const std::vector<context::ThreadMessage>& messages,
                                          std::int64_t now);
// At most 6 times still ahead of the thread's last mail, first mention wins.
[[nodiscard]] std::vector<ProposedTime> proposed_times(
    const std::vector<context::ThreadMessage>& messages,
    const std::vector<availability::Busy>& busy, std::int64_t latest, std::int32_t offset);

}  // namespace orvel::assist::ai_draft
