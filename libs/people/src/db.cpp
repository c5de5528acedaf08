/*
 * Shared helpers over the store connection: they read rows, turn store errors into the library's
 * own error type, bump field versions and convert between ids and text. A failed read travels as
 * std::unexpected and a missing row as an empty optional, so callers can tell them apart; the
 * device id lookup instead folds both into a default.
 */
#include "orvel/people/db.h"
#include "orvel/base/ascii.h"

#include <charconv>
#include <limits>

#include "internal.h"
#include "orvel/base/log.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/field_version.h"
#include "sqlx.h"

namespace orvel::people {
Result<store::AddressRef> detail::sender_ref(const store::Connection& conn,
                                             std::int64_t participant) {
  auto ref = store::names::address_ref(conn, participant);
  if (!ref) return std::unexpected(db::sql(ref.error()));
  ref->participant_id = contract::ids::ParticipantId(participant);
  return std::move(*ref);
}

// The size test runs before the parse. A hyphenated UUID has 32 hex digits and four hyphens, so a
// bare 32-digit form is refused whatever the parser accepts.
std::optional<contract::ids::ActionId> detail::action_id_of(
    const std::optional<std::string>& text) {
  // Only the hyphenated form is an action id here.
  if (!text || text->size() != 36) return std::nullopt;
  auto uuid = contract::Uuid::parse(*text);
  if (!uuid) return std::nullopt;
  return contract::ids::ActionId(*uuid);
}

namespace db {

// Bumps the version only of a field that already has one recorded. A field without one stays that
// way, and the call still succeeds.
Result<void> non_action_write(const store::Connection& conn, std::string_view entity,
                              std::string_view entity_key, std::string_view field) {
  const store::FieldKey key{std::string(entity), std::string(entity_key), std::string(field)};
  auto got = store::field_version::get(conn, key);
  if (!got) return std::unexpected(store::to_api_error(got.error()));
  if (!*got) return {};
  auto bumped = store::field_version::bump(conn, key, std::nullopt);
  if (!bumped) return std::unexpected(store::to_api_error(bumped.error()));
  return {};
}

// A failed query, a missing row and a missing value all end in "local", so callers cannot tell
// them apart.
std::string device_id(const store::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM v_meta WHERE key='device_id'");
  if (!value || !*value) return "local";
  return **value;
}

std::string cursor(std::int64_t key, std::int64_t id) {
  return std::to_string(key) + ":" + std::to_string(id);
}

}  // namespace db

namespace db {

// Reads back what cursor() writes: cursor(1700, 42) gives "1700:42", which splits at the first
// colon into 1700 and 42. Without a colon, or when either half does not parse, there is no result
// rather than half a pair.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_cursor(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto key = base::parse_decimal_i64(text.substr(0, colon));
  auto id = base::parse_decimal_i64(text.substr(colon + 1));
  if (!key || !id) return std::nullopt;
  return std::pair{*key, *id};
}

Result<std::vector<std::int64_t>> all_accounts(const store::Connection& conn) {
  return sqlx::ints(conn, "SELECT id FROM v_account WHERE status <> 'removing' ORDER BY id");
}

}  // namespace db

// {3, 7} gives "3,7" and an empty span gives an empty string. Each id adds at least one character,
// so a non-empty `out` means an id came before this one.
std::string comma_list(std::span<const std::int64_t> ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(id);
  }
  return out;
}

namespace rows {
Result<std::optional<store::ThreadRow>> thread_row(const store::Connection& conn,
                                                   std::int64_t conversation_id) {
  auto row = store::rows::thread_row(conn, conversation_id);
  if (!row) return std::unexpected(db::sql(row.error()));
  return std::move(*row);
}
}  // namespace rows

}  // namespace orvel::people
