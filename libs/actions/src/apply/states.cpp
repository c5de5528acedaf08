/*
 * Reads and writes single columns of conversation_state, one row per conversation, as JSON values.
 * The column enum picks a name from a fixed table, so no caller text reaches the SQL. Null stands
 * for both a missing row and an empty column. The compare-and-write path returns a before/after
 * effect for its caller to journal, while the plain write compares and journals nothing. Pinning
 * builds on the plain read and write, so it does its own comparison and its own journal bump.
 */
#include "orvel/actions/states.h"

#include <array>

#include <nlohmann/json.hpp>

#include "orvel/actions/journal.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::actions::states {
namespace {

// The position is the Col value: name() indexes with it and parse() casts it back, so the order
// must match the enum. The strings serve both as SQL column names and as the field names in
// journal effects, so renaming one also affects the undo of effects already recorded.
constexpr std::array<std::string_view, 11> kNames = {
    "pinned_at",         "aside_at",
    "snoozed_until",     "snooze_returned_at",
    "track_until",       "track_message_id",
    "track_status",      "track_returned_at",
    "category_override", "override_anchor_participant",
    "urgent_override"};

// Equal as JSON values of the same type; integers count as one type whatever their sign,
// a number with a fraction is another. Integers compare by value: the JSON library's own
// comparison casts an unsigned one to signed, so 2^64-1 would equal -1.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  // Without this the library's comparison would call 1 and 1.0 equal.
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_number_integer() && b.is_number_integer() &&
      a.is_number_unsigned() != b.is_number_unsigned()) {
    const nlohmann::json& signed_one = a.is_number_unsigned() ? b : a;
    const nlohmann::json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto s = signed_one.get<std::int64_t>();
    // The sign test must come before the cast, which would turn -1 into 2^64-1. A signed 5 and an
    // unsigned 5 are equal here.
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  return a == b;
}

}  // namespace

std::string_view name(Col col) { return kNames[static_cast<std::size_t>(col)]; }

std::optional<Col> parse(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<Col>(i);
  }
  return std::nullopt;
}

// Only get() asks this; put() goes by the type of the JSON value. A new text column has to be
// added here or it would be read back as an integer.
bool is_text(Col col) { return col == Col::kTrackStatus || col == Col::kCategoryOverride; }

Result<nlohmann::json> get(const store::Connection& conn, std::int64_t conversation, Col col) {
  const std::string sql =
      "SELECT " + std::string(name(col)) + " FROM conversation_state WHERE conversation_id=?1";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row || st.is_null(0)) return nlohmann::json(nullptr);
  if (is_text(col)) return nlohmann::json(st.column_text(0));
  return nlohmann::json(st.column_int64(0));
}

Result<void> put(const store::Connection& conn, std::int64_t conversation, Col col,
                 const nlohmann::json& value, std::string_view device_id, std::int64_t now) {
  // Makes sure there is a row for the UPDATE to hit; an existing one is left as it is.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO conversation_state(conversation_id, device_id, updated_at) "
                           "VALUES(?1,?2,?3) ON CONFLICT(conversation_id) DO NOTHING",
                           conversation, device_id, now));
  const std::string sql = "UPDATE conversation_state SET " + std::string(name(col)) +
                          "=?2, device_id=?3, updated_at=?4 WHERE conversation_id=?1";
  // The value parameter starts as NULL and is bound again below only for a string or a number that
  // fits, so JSON null clears the column.
  ORVEL_TRY(auto st, sqlx::query(conn, sql, conversation, sqlx::kNull, device_id, now));
  std::expected<void, store::StoreError> bound;
  if (value.is_string()) {
    bound = st.bind(2, std::string_view(value.get_ref<const std::string&>()));
  } else if (const auto number = db::json_i64(value)) {
    // Unsigned values beyond the signed range are stored as NULL like any other misfit.
    bound = st.bind(2, *number);
  }
  if (!bound) return std::unexpected(db::sql(bound.error()));
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  return {};
}

Result<std::optional<kernel::FieldEffect>> set(const store::Connection& conn,
                                               std::int64_t conversation, Col col,
                                               const nlohmann::json& value,
                                               std::string_view device_id, std::int64_t now) {
  // Read before the write, because put() overwrites the value the effect needs as its "before".
  // Setting 5 over null gives "null" and "5"; setting 5 again writes nothing, so updated_at stays
  // too.
  ORVEL_TRY(nlohmann::json old, get(conn, conversation, col));
  if (same_value(old, value)) return std::optional<kernel::FieldEffect>{};
  ORVEL_TRY_VOID(put(conn, conversation, col, value, device_id, now));
  // Invalid UTF-8 is replaced while dumping; the strict handler would throw.
  return std::optional<kernel::FieldEffect>(kernel::FieldEffect{
      std::string(kEntity), std::to_string(conversation), std::string(name(col)),
      old.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

}  // namespace orvel::actions::states

namespace orvel::actions::pins {

Result<bool> set_pinned(store::WriteTx& tx, std::int64_t conversation, bool pinned,
                        std::int64_t now) {
  using states::Col;
  ORVEL_TRY(nlohmann::json current, states::get(tx.conn(), conversation, Col::kPinnedAt));
  // Pinning a pinned conversation stops here, so the first pin time is kept.
  if (!current.is_null() == pinned) return false;
  const std::string device = db::device_id(tx.conn());
  ORVEL_TRY_VOID(states::put(tx.conn(), conversation, Col::kPinnedAt,
                             pinned ? nlohmann::json(now) : nlohmann::json(nullptr), device, now));
  // The entity, key and field are the ones a state effect carries, so undo looks up the version of
  // this same field.
  ORVEL_TRY_VOID(journal::bump(tx.conn(), states::kEntity, std::to_string(conversation),
                               states::name(Col::kPinnedAt), std::nullopt));
  tx.touch_conversation(conversation);
  return true;
}

}  // namespace orvel::actions::pins
