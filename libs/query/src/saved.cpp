// Saved searches: the list, the journaled create, update and delete with their one field
// effect, and the revert writer undo calls.
#include "orvel/query/saved.h"

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"
#include "orvel/contract/json_int.h"
#include "orvel/core/search.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::query {

// Keeps saved searches in the saved_search table and pairs row changes with journal effects.
// apply_edit picks create, upsert or remove; each marks the changed id on the write transaction
// and pushes the row's before and after texts to the effect log. Input to create and upsert passes
// through limited, then checked, which compares names against list. revert goes the other way: it
// takes a journal key, field and before text, restores or deletes the row, and pushes no effect of
// its own.
void to_json(nlohmann::ordered_json& out, const SavedSearch& search) {
  out = nlohmann::ordered_json::object();
  out["savedSearchId"] = search.saved_search_id.value();
  out["name"] = search.name;
  out["query"] = search.query;
  out["order"] = search.order;
}

namespace saved {
namespace {

namespace cq = contract::types::query;
using contract::error::ErrorCode;

// Shared by the pushed effects and by the journal lookup in allocate_id; if the two differed, ids
// used by logged rows would be missed.
constexpr std::string_view kSavedEntity = "saved_search";

// A stored row as read, with its ord as stored (the record's order is clamped).
struct StoredSearch {
  std::int64_t id = 0;
  std::string name;
  std::string query;
  std::int64_t ord = 0;
};

SavedSearch record_of(const StoredSearch& row) {
  SavedSearch out;
  out.saved_search_id = contract::ids::SavedSearchId(row.id);
  out.name = row.name;
  out.query = row.query;
  // The range is tested before the cast, so nothing wraps: 4294967295 is kept, while -1 and
  // 4294967296 both become 0, not the nearest bound.
  out.order = row.ord >= 0 && row.ord <= 4'294'967'295 ? static_cast<std::uint32_t>(row.ord) : 0;
  return out;
}

// The journal form: exactly "name", "ord" and "query", in that order, compact.
std::string journal_form(const StoredSearch& row) {
  // Plain json keeps its keys sorted, which is what fixes the order; ordered_json, as used in
  // to_json, would follow the order of assignment instead.
  nlohmann::json out = nlohmann::json::object();
  out["name"] = row.name;
  out["ord"] = row.ord;
  out["query"] = row.query;
  // With the replace handler, ill-formed UTF-8 in a stored name or query becomes U+FFFD; the
  // default handler would throw here.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiError saved_not_found() { return ApiError(ErrorCode::kNotFound, "saved search not found"); }

// A missing row is an empty optional, not an error, so callers choose between not-found and
// internal. The ord comes back unclamped, which lets the journal carry the stored value.
ApiResult<std::optional<StoredSearch>> read_one(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st,
            sqlx::query(conn, "SELECT id, name, query, ord FROM saved_search WHERE id = ?1", id));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::nullopt;
  return StoredSearch{st.column_int64(0), st.column_text(1), st.column_text(2), st.column_int64(3)};
}

void touch_saved(store::WriteTx& tx, std::int64_t id) {
  tx.changed_id(contract::enums::Topic::kView, std::to_string(id));
}

// Name and query trimmed and within their lengths.
ApiResult<std::pair<std::string, std::string>> limited(const cq::SavedSearchUpsertInput& in) {
  std::string name(base::trim_unicode_space(in.name));
  std::string query(base::trim_unicode_space(in.query));
  const auto name_length = base::utf8_char_count(name);
  const auto query_length = base::utf8_char_count(query);
  // Lengths are taken after trimming, so a name made only of spaces counts as 0 and is refused.
  if (name_length == 0 || name_length > kMaxName || query_length == 0 || query_length > kMaxQuery) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "saved search needs a name (≤80) and a query"));
  }
  return std::pair{std::move(name), std::move(query)};
}

// The duplicate-name and query checks; `editing` is skipped in the name comparison and
// `stored_query` is the edited row's query (an unchanged query is not parsed again).
ApiResult<void> checked(const store::Connection& conn, std::string_view name,
                        std::string_view query, std::optional<std::int64_t> editing,
                        const std::optional<std::string>& stored_query) {
  ORVEL_TRY(auto rows, list(conn));
  std::vector<contract::error::FieldError> errors;
  // Both sides are trimmed and lowercased before comparing, so "Work" clashes with a stored " work
  // ".
  const auto lowered = base::unicode_lower(name, base::IllFormedUtf8::kKeep);
  for (const auto& row : rows) {
    if (editing && row.saved_search_id.value() == *editing) continue;
    const auto other =
        base::unicode_lower(base::trim_unicode_space(row.name), base::IllFormedUtf8::kKeep);
    if (other == lowered) {
      errors.push_back({"name", "duplicate"});
      // One clash is enough; leaving only the loop still lets the query be checked, so a bad name
      // and a bad query are reported together.
      break;
    }
  }
  // Renaming a search therefore works even if its stored query no longer parses. create passes no
  // stored query, so a new one is always parsed.
  if (!stored_query || *stored_query != query) {
    if (!core::search::parse(query).errors.empty()) errors.push_back({"query", "invalid_query"});
  }
  if (!errors.empty()) return std::unexpected(ApiError::fields(std::move(errors)));
  return {};
}

ApiResult<void> create(store::WriteTx& tx, const cq::SavedSearchUpsertInput& in,
                       kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto id, allocate_id(conn));
  // New searches go to the end: stored ords 1, 2 and 5 give 6, and an empty table gives 1.
  ORVEL_TRY(auto ord, sqlx::one_int(conn, "SELECT COALESCE(MAX(ord), 0) + 1 FROM saved_search"));
  ORVEL_TRY(auto texts, limited(in));
  ORVEL_TRY_VOID(checked(conn, texts.first, texts.second, std::nullopt, std::nullopt));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO saved_search(id, name, query, ord) VALUES(?1, ?2, ?3, ?4)",
                           id, texts.first, texts.second, ord.value_or(1)));
  touch_saved(tx, id);
  // Read back so that the journal holds the row as stored, not as sent.
  ORVEL_TRY(auto row, read_one(conn, id));
  if (!row) return std::unexpected(ApiError(ErrorCode::kInternal, "saved search vanished"));
  // An absent before text marks a creation; revert answers it by deleting the row. remove pushes
  // the mirror image, with the after text absent.
  log.push(
      {std::string(kSavedEntity), std::to_string(id), "row", std::nullopt, journal_form(*row)});
  return {};
}

ApiResult<void> remove(store::WriteTx& tx, std::int64_t id, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  // The row must be read before the delete, since its text is what revert later restores from.
  ORVEL_TRY(auto row, read_one(conn, id));
  if (!row) return std::unexpected(saved_not_found());
  ORVEL_TRY(auto removed, sqlx::change(conn, "DELETE FROM saved_search WHERE id = ?1", id));
  if (removed == 0) return std::unexpected(saved_not_found());
  touch_saved(tx, id);
  log.push(
      {std::string(kSavedEntity), std::to_string(id), "row", journal_form(*row), std::nullopt});
  return {};
}

}  // namespace

// Equal ords fall back to id, which keeps the order stable. Sorting uses the stored ord, so a
// negative one comes first although its record shows 0.
ApiResult<std::vector<SavedSearch>> list(const store::Connection& conn) {
  ORVEL_TRY(auto st,
            sqlx::query(conn, "SELECT id, name, query, ord FROM saved_search ORDER BY ord, id"));
  std::vector<SavedSearch> out;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    out.push_back(
        record_of({st.column_int64(0), st.column_text(1), st.column_text(2), st.column_int64(3)}));
  }
  return out;
}

// Takes one more than the highest id in either the table or the journal: with 3 in the table and 7
// in the journal the result is 8. An id whose effects are still journaled is thus not given to
// another search, which undoing those effects would otherwise change.
ApiResult<std::int64_t> allocate_id(const store::Connection& conn) {
  // The journal's numeric-key index leaves label effects out; naming them lets the planner
  // use it.
  ORVEL_TRY(auto top,
            sqlx::one_int(conn,
                          "SELECT MAX(COALESCE((SELECT MAX(id) FROM saved_search), 0),\n"
                          "COALESCE((SELECT MAX(CAST(entity_key AS INTEGER)) FROM v_action_effect\n"
                          "WHERE entity = ?1 AND entity <> 'message_label'), 0)) + 1",
                          kSavedEntity));
  return top.value_or(1);
}

// Updates existing rows only; an input without an id is not-found here, and apply_edit sends such
// input to create. The ord is left as it was.
ApiResult<SavedSearch> upsert(store::WriteTx& tx, const cq::SavedSearchUpsertInput& in,
                              kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  if (!in.saved_search_id) return std::unexpected(saved_not_found());
  const std::int64_t id = in.saved_search_id->value();
  ORVEL_TRY(auto before, read_one(conn, id));
  if (!before) return std::unexpected(saved_not_found());
  ORVEL_TRY(auto texts, limited(in));
  ORVEL_TRY_VOID(checked(conn, texts.first, texts.second, id, before->query));
  ORVEL_TRY(auto changed,
            sqlx::change(conn, "UPDATE saved_search SET name = ?2, query = ?3 WHERE id = ?1", id,
                         texts.first, texts.second));
  if (changed == 0) return std::unexpected(saved_not_found());
  touch_saved(tx, id);
  ORVEL_TRY(auto after, read_one(conn, id));
  if (!after) return std::unexpected(ApiError(ErrorCode::kInternal, "saved search vanished"));
  // Saving "Work " over "Work" trims to the same text, so no effect is logged, though the id is
  // still marked as changed.
  if (after->ord != before->ord || after->name != before->name || after->query != before->query) {
    log.push({std::string(kSavedEntity), std::to_string(id), "row", journal_form(*before),
              journal_form(*after)});
  }
  return record_of(*after);
}

ApiResult<void> apply_edit(store::WriteTx& tx, const cq::SavedSearchEdit& edit,
                           kernel::EffectLog& log) {
  if (const auto* up = std::get_if<cq::SavedSearchEditUpsert>(&edit)) {
    if (!up->search.saved_search_id) return create(tx, up->search, log);
    ORVEL_TRY_VOID(upsert(tx, up->search, log));
    return {};
  }
  return remove(tx, std::get<cq::SavedSearchEditDelete>(edit).saved_search_id.value(), log);
}

ApiResult<void> revert(store::WriteTx& tx, std::string_view entity_key, std::string_view field,
                       std::optional<std::string_view> before) {
  const auto& conn = tx.conn();
  const auto id = base::parse_decimal_i64(entity_key);
  if (!id) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad saved search key"));
  // "row" is the one field name the effects above are pushed with.
  if (field != "row") {
    return std::unexpected(ApiError(ErrorCode::kInternal, "unknown saved search journal field"));
  }
  if (before) {
    // The shared reader: a damaged journal text (a byte-order mark, a NUL, too deep) is not
    // JSON, so no row is written from it.
    const auto read = contract::parse_json(*before);
    if (!read) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "bad saved search journal row"));
    }
    const auto& parsed = *read;
    auto text_of = [&](const char* key) {
      if (!parsed.is_object()) return std::string();
      auto it = parsed.find(key);
      // The type is tested first because get on a non-string value would throw; a missing key
      // reads as an empty string.
      return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::int64_t ord = 0;
    if (parsed.is_object()) {
      auto it = parsed.find("ord");
      // Values past the signed range read as 0, like fractions.
      if (it != parsed.end()) ord = contract::json_i64(*it).value_or(0);
    }
    // A deleted search returns with its journaled ord. If the row still exists, only name and
    // query are restored, so undoing a rename keeps the current position.
    ORVEL_TRY_VOID(
        sqlx::run(conn,
                  "INSERT INTO saved_search(id, name, query, ord) VALUES(?1, ?2, ?3, ?4)\n"
                  "ON CONFLICT(id) DO UPDATE SET name = excluded.name, query = excluded.query",
                  *id, text_of("name"), text_of("query"), ord));
  } else {
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM saved_search WHERE id = ?1", *id));
  }
  touch_saved(tx, *id);
  return {};
}

}  // namespace saved
}  // namespace orvel::query
