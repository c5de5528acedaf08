// Where a message came from: through a group address (a list, a group service, a shared role
// address) rather than to the owner in person, and whether the owner already turned down a
// suggestion for this sender or list with a note.
//
//   if (*group_mail::message_via_group(conn, account, message)) propose_archive();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/triage/db.h"

namespace orvel::triage::group_mail {

[[nodiscard]] Result<bool> message_via_group(const store::Connection& conn, std::int64_t account,
                                             std::int64_t message);
[[nodiscard]] bool via_group_address(std::optional<std::string_view> list_id,
                                     std::span<const std::string> to,
                                     std::span<const std::string> cc,
                                     std::span<const std::string> own);
// A rejected suggestion of this action kind with a note, on incoming mail from the sender or
// the list.
[[nodiscard]] Result<bool> dismissed_with_note(const store::Connection& conn, std::int64_t account,
                                               std::string_view kind,
                                               std::optional<std::int64_t> sender,
                                               std::optional<std::string_view> list_id);
// Up to three notes of rejections, newest first.
[[nodiscard]] Result<std::vector<std::string>> notes_for(const store::Connection& conn,
                                                         std::int64_t account,
                                                         std::optional<std::int64_t> sender,
                                                         std::optional<std::string_view> list_id);

}  // namespace orvel::triage::group_mail
