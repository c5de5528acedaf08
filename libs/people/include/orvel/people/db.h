// Store helpers every people reader and writer shares: the one database error, the record
// of a field write that is no journaled action, this device's id, page cursors, the live
// accounts, comma-joined id lists for SQL IN lists, and the thread row of a conversation.
//
//   ORVEL_TRY(auto accounts, db::all_accounts(conn));
//   auto sql = "DELETE FROM contact WHERE id IN (" + comma_list(ids) + ")";
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/people/sql_error.h"
#include "orvel/store/names.h"

namespace orvel::store {
class Connection;
}

namespace orvel::people {

namespace db {

// A field written outside a journaled action: bumps an existing field version with no
// action, so that an undo of the field's last action leaves it alone. No row: nothing.
[[nodiscard]] Result<void> non_action_write(const store::Connection& conn, std::string_view entity,
                                            std::string_view entity_key, std::string_view field);
// Meta "device_id", else "local".
[[nodiscard]] std::string device_id(const store::Connection& conn);
// "<key>:<id>" in plain decimal.
[[nodiscard]] std::string cursor(std::int64_t key, std::int64_t id);
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> parse_cursor(
    std::string_view text);
// Accounts not being removed, ascending.
[[nodiscard]] Result<std::vector<std::int64_t>> all_accounts(const store::Connection& conn);

}  // namespace db

// The ids in decimal joined by ",", in the given order; only integers, so the text carries
// nothing but digits, "-" and ",".
[[nodiscard]] std::string comma_list(std::span<const std::int64_t> ids);

namespace rows {
[[nodiscard]] Result<std::optional<store::ThreadRow>> thread_row(const store::Connection& conn,
                                                                 std::int64_t conversation_id);
}  // namespace rows

}  // namespace orvel::people
