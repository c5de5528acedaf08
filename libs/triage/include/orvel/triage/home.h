// The Home brief: important mail, to-dos, replies owed, the digest, meetings, tracked
// conversations and mail back from snooze today, built deterministically from stored data in
// one read transaction (no model, no writes), with the store revision of that snapshot.
//
//   ORVEL_TRY(auto brief, home::brief(conn, caller_filter, input, now, zone));
//   std::string json = home::to_json(brief);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/triage.h"
#include "orvel/core/time.h"
#include "orvel/triage/db.h"

namespace orvel::triage {

using contract::types::extraction::TodoItem;
using contract::types::query::ThreadRow;

struct MeetingItem {
  std::string title;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> event_id;
  std::optional<std::int64_t> thread_id;
  bool from_mail = false;
  std::string source;  // "calendar", "invite", "proposed" or "added_from_mail"
  std::optional<std::string> organizer_tz;
  std::optional<std::string> video;  // "meet", "zoom", "teams", "webex" or "other"
  std::uint32_t guest_count = 0;
  bool needs_answer = false;
  std::optional<std::string> ai_event_id;
  friend bool operator==(const MeetingItem&, const MeetingItem&) = default;
};

namespace home_block {
struct Important {
  std::vector<ThreadRow> rows;
  std::uint32_t more = 0;
};
struct Todos {
  std::vector<TodoItem> today;
  std::vector<TodoItem> overdue;
  std::uint32_t upcoming_count = 0;
  std::vector<TodoItem> upcoming;
};
struct Replies {
  std::vector<ThreadRow> i_owe;
  std::vector<ThreadRow> they_owe;
};
struct Digest {
  std::int64_t digest_id = 0;
  std::string headline;
  std::uint32_t count = 0;
};
struct Meetings {
  std::vector<MeetingItem> today;
  std::vector<MeetingItem> week;
};
struct Tracking {
  std::vector<ThreadRow> rows;
  std::uint32_t more = 0;
};
struct BackToday {
  std::vector<ThreadRow> rows;
};
}  // namespace home_block

using HomeBlock =
    std::variant<home_block::Important, home_block::Todos, home_block::Replies, home_block::Digest,
                 home_block::Meetings, home_block::Tracking, home_block::BackToday>;

struct HomeBrief {
  std::vector<HomeBlock> blocks;
  std::optional<std::string> empty_headline;
  std::int64_t rev = 0;
};

// The day bounds of the brief in the owner's zone.
struct HomeBounds {
  std::int64_t today_start = 0;
  std::int64_t tomorrow_start = 0;
  std::int64_t next_week_start = 0;
};

namespace home {

[[nodiscard]] HomeBounds bounds(std::int64_t now, const core::time::TimeZone& zone);
// The valid names of "home.importantSources" in setting order, each once.
[[nodiscard]] std::vector<std::string> important_sources(const store::Connection& conn);
// The conv_index condition (alias ci) of one source name.
[[nodiscard]] std::optional<std::string> important_source(std::string_view name);
[[nodiscard]] Result<home_block::Meetings> meetings(const store::Connection& conn,
                                                    const store::AccountFilter& filter,
                                                    std::int64_t now, const HomeBounds& bounds,
                                                    const core::time::TimeZone& zone);
// Runs inside the caller's read transaction.
[[nodiscard]] Result<HomeBrief> brief(const store::Connection& conn,
                                      const store::AccountFilter& filter,
                                      const contract::types::triage::HomeBriefInput& input,
                                      std::int64_t now, const core::time::TimeZone& zone);
// The brief's JSON, keys in their wire order.
[[nodiscard]] std::string to_json(const HomeBrief& brief);

}  // namespace home

}  // namespace orvel::triage
