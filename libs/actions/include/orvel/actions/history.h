// The History screen's reading of the journal: one entry's ActionInfo, what an action acted
// on (conversations, people, a draft's subject) and the settings a patch changed, the journal
// page that hides layout-only patches and rows outside the caller's accounts, and the two
// conversation lookups the audit shares. Only reads, inside the caller's read transaction.
//
//   ORVEL_TRY(auto page, history::journal_page(conn, input, call.accounts, call.now));
//   ORVEL_TRY(auto info, history::journal_entry(conn, action_id, call.accounts, call.now));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/actions/journal.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/store/account_filter.h"

namespace orvel::actions {

namespace journal {
// The row's entry at `now` without actedOn and settingsBefore: undoable while its deadline
// lies after now; targetCount counts the distinct entity keys of its effects.
[[nodiscard]] Result<contract::actions::ActionInfo> info(const store::Connection& conn,
                                                         const ActionRow& row, std::int64_t now);
}  // namespace journal

namespace acted_on {
// Distinct conversations in the order the target, the kind and the effects name them.
[[nodiscard]] Result<std::vector<std::int64_t>> conversations(const store::Connection& conn,
                                                              const journal::ActionRow& row);
// None when nothing was found; entries only for conversations `visible` lets through.
[[nodiscard]] Result<std::optional<contract::actions::ActedOn>> acted_on(
    const store::Connection& conn, const journal::ActionRow& row,
    const std::function<bool(std::int64_t)>& visible);
// The settings' values before a settings patch, in effect order; none for other kinds.
[[nodiscard]] Result<std::optional<std::vector<contract::actions::SettingChange>>> settings_before(
    const store::Connection& conn, const journal::ActionRow& row);
}  // namespace acted_on

namespace history {

inline constexpr std::uint32_t kDefaultLimit = 50;
inline constexpr std::uint32_t kMaxLimit = 200;
// Absent: 50; 0: 1; above 200: 200.
[[nodiscard]] std::uint32_t page_limit(std::optional<std::uint32_t> limit);

// A page of the journal, newest first, keyset by seq; an unreadable cursor is the first page.
[[nodiscard]] Result<contract::wire::Page<contract::actions::ActionInfo>> journal_page(
    const store::Connection& conn, const contract::actions::ActionJournalInput& input,
    const store::AccountFilter& caller, std::int64_t now);
// One entry; NOT_FOUND "action not found" also for an action outside the caller's accounts.
[[nodiscard]] Result<contract::actions::ActionInfo> journal_entry(
    const store::Connection& conn, const contract::ids::ActionId& id,
    const store::AccountFilter& caller, std::int64_t now);

// The subject of the conversation's projection, else of its latest message; none when blank.
[[nodiscard]] Result<std::optional<std::string>> conversation_label(const store::Connection& conn,
                                                                    std::int64_t conversation);
// The display of its latest incoming sender (the latest outgoing one when none came in).
[[nodiscard]] Result<std::optional<std::string>> conversation_sender(const store::Connection& conn,
                                                                     std::int64_t conversation);
// A count as the outputs carry it, saturating.
[[nodiscard]] std::uint32_t count32(std::uint64_t n);

}  // namespace history
}  // namespace orvel::actions
