// The owner's to-dos: rows read and edited by the owner (each change journaled as a
// `todoEdit` action and kept as a correction for learning), the owner's load per day and the
// due day planned against it, to-dos made from a verdict (cleaned, de-duplicated, replacing
// the mail's earlier AI to-dos), the parcel and code-hosting rules, the one-time due pass,
// and the ranked listing with the Home groups. Runs inside the caller's transaction.
//
//   ORVEL_TRY(auto item, todos::update(tx, caller_accounts, edit, zone, actions, caller));
//   ORVEL_TRY(auto home, todos::home_split(conn, filter, today_start, tomorrow_start, zone));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/actions.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/triage.h"
#include "orvel/core/time.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}
namespace orvel::kernel {
class ActionsApi;
struct Caller;
class EffectRegistry;
}  // namespace orvel::kernel

namespace orvel::triage::todos {

using contract::actions::TodoChange;
using contract::types::extraction::TodoItem;
using contract::types::extraction::TodoListInput;
using contract::types::extraction::TodoUpdateInput;
using contract::types::triage::VerdictTodo;

inline constexpr double kAiConfidence = 0.8;
inline constexpr std::size_t kTextChars = 200;

// ---- records and edits ---------------------------------------------------------------------

struct TodoState {
  std::string status;
  std::optional<std::int64_t> due_at;
  std::string text;
  friend bool operator==(const TodoState&, const TodoState&) = default;
};

[[nodiscard]] Result<std::optional<TodoItem>> get(const store::Connection& conn, std::int64_t id);
[[nodiscard]] Result<std::optional<TodoState>> state_of(const store::Connection& conn,
                                                        std::int64_t id);
// The owner's edit of one to-do; NOT_FOUND outside the caller's accounts.
[[nodiscard]] Result<TodoItem> update_at(store::WriteTx& tx, const store::AccountFilter& accounts,
                                         const TodoUpdateInput& edit,
                                         const core::time::TimeZone& zone);
// Keeps the AI's first value of a correction kind and the owner's latest; an edit back to
// the first value withdraws it.
[[nodiscard]] Result<void> record_correction(store::WriteTx& tx, const TodoItem& todo,
                                             std::string_view kind, std::string_view from,
                                             std::string_view to, std::int64_t now);
[[nodiscard]] std::vector<TodoChange> changes(const TodoState& before, const TodoState& after);
// The edit with every change journaled through the actions service when one is given.
[[nodiscard]] Result<TodoItem> update(store::WriteTx& tx, const store::AccountFilter& accounts,
                                      const TodoUpdateInput& edit, const core::time::TimeZone& zone,
                                      kernel::ActionsApi* actions, const kernel::Caller& caller);
// The todoEdit hook under "orvel-triage": it only checks the kind; the edit wrote the to-do.
void register_effects(kernel::EffectRegistry& registry);

// ---- load and due planning -----------------------------------------------------------------

struct Load {
  std::map<Day, std::uint32_t> todos_per_day;
  std::map<Day, std::uint32_t> meetings_per_day;
  Day start_day{0, 1, 1};
  // One prompt line per loaded day ("Mon 2025-03-10: 2 to-dos, 1 meetings"), at most 14.
  [[nodiscard]] std::string describe() const;
};

// Open own to-dos due and home-calendar meetings for 15 days from the moment's day.
[[nodiscard]] Result<Load> load(const store::Connection& conn, std::int64_t moment,
                                const core::time::TimeZone& zone);
// A working day not already crowded (a stated explicit day is kept); counted into the load.
[[nodiscard]] Day plan_due(const std::optional<Day>& stated, bool is_explicit, bool due_today,
                           Load& load);
[[nodiscard]] std::optional<std::int64_t> due_ms(const std::optional<std::string>& text,
                                                 bool is_explicit, bool due_today, Load& load,
                                                 const core::time::TimeZone& zone);

// ---- to-dos from a verdict -----------------------------------------------------------------

[[nodiscard]] std::optional<std::string> clean_text(std::string_view text);
[[nodiscard]] std::vector<std::string> significant_words(std::string_view text);
[[nodiscard]] bool is_reply_task(std::string_view text);
[[nodiscard]] bool near_duplicate(std::string_view a, std::string_view b);
[[nodiscard]] bool overlapping_task(std::string_view a, std::string_view b);
[[nodiscard]] bool same_domain_task(std::string_view a, std::string_view b);
// Replaces the message's open AI to-dos by the verdict's cleaned, de-duplicated ones.
[[nodiscard]] Result<void> replace_from_verdict(store::WriteTx& tx, std::int64_t account,
                                                std::int64_t message,
                                                std::span<const VerdictTodo> todos, bool urgent,
                                                std::int64_t now, const core::time::TimeZone& zone);

inline constexpr std::string_view kDueMark = "triage.todoDue.v1";
// Once per database: open AI to-dos of the owner without a due get one.
[[nodiscard]] Result<std::int64_t> backfill_due(store::WriteTx& tx, std::int64_t now,
                                                const core::time::TimeZone& zone);

// ---- listing and Home ----------------------------------------------------------------------

struct Ranked {
  TodoItem item;
  int priority = 2;  // 0 urgent, 1 VIP, 2 primary or none, 3 other
};
struct HomeGroups {
  std::vector<TodoItem> today;
  std::vector<TodoItem> overdue;
  std::vector<TodoItem> upcoming;
};
[[nodiscard]] Result<std::vector<Ranked>> list_ranked(const store::Connection& conn,
                                                      const store::AccountFilter& accounts,
                                                      const TodoListInput& input,
                                                      const core::time::TimeZone& zone);
[[nodiscard]] Result<std::vector<TodoItem>> list_ordered(const store::Connection& conn,
                                                         const store::AccountFilter& accounts,
                                                         const TodoListInput& input,
                                                         const core::time::TimeZone& zone);
[[nodiscard]] Result<HomeGroups> home_split(const store::Connection& conn,
                                            const store::AccountFilter& accounts,
                                            std::int64_t today_start, std::int64_t tomorrow_start,
                                            const core::time::TimeZone& zone);
[[nodiscard]] bool by_priority(const Ranked& a, const Ranked& b);
[[nodiscard]] bool by_day_then_priority(const Ranked& a, const Ranked& b,
                                        const core::time::TimeZone& zone);

}  // namespace orvel::triage::todos

namespace orvel::triage::delivery {

enum class ParcelStage : std::uint8_t { kInTransit, kReadyForPickup, kDelivered };

struct Kept {
  std::vector<todos::VerdictTodo> todos;
  bool close_related = false;
  bool check_related = false;
};

[[nodiscard]] std::optional<ParcelStage> stage(bool automated, std::string_view subject,
                                               std::string_view body);
[[nodiscard]] Kept keep(std::span<const todos::VerdictTodo> todos, bool github, bool asks_owner,
                        std::optional<ParcelStage> stage);
[[nodiscard]] bool is_parcel_task(std::string_view text);
// Tracking and order numbers: pieces with at least 5 letters and digits, 3 of them digits.
[[nodiscard]] std::vector<std::string> reference_tokens(std::string_view text);
[[nodiscard]] Result<std::vector<std::string>> github_cc_reasons(store::WriteTx& tx,
                                                                 std::int64_t message);
[[nodiscard]] bool github_asks_owner(std::span<const std::string> reasons, std::string_view body);
[[nodiscard]] Result<std::vector<std::int64_t>> related_open(store::WriteTx& tx,
                                                             std::int64_t account,
                                                             std::int64_t message,
                                                             std::string_view subject,
                                                             std::string_view body);
[[nodiscard]] Result<std::int64_t> close_related(store::WriteTx& tx, std::int64_t account,
                                                 std::int64_t message, std::string_view subject,
                                                 std::string_view body);

}  // namespace orvel::triage::delivery

namespace orvel::triage::classify {

// What the to-do step of the classification commit knows of the message.
struct TodoMail {
  std::int64_t message = 0;
  std::int64_t account = 0;
  std::string subject;
  std::string body_text;
  std::string snippet;
  std::string sender_address;
  bool outgoing = false;
  bool automated = false;
  std::optional<std::string> addressing;   // "mailing list", "automated", ...
  std::optional<std::string> review_task;  // set for a group moderation hold notice
  bool github = false;
};

// The verdict's to-dos through the parcel and code-hosting rules into the message's rows.
[[nodiscard]] Result<void> commit_todos(store::WriteTx& tx, const TodoMail& mail,
                                        std::span<const todos::VerdictTodo> todos, bool urgent,
                                        std::int64_t now, const core::time::TimeZone& zone);

}  // namespace orvel::triage::classify
