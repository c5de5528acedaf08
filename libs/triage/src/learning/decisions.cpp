/*
 * Keeps a log of the view a user chose for a message beside the view held before and the one the
 * AI gave. Recording inserts a row and, when an effect log is passed, adds a JSON image of it;
 * revert removes the row and can rebuild it from such an image, so the keys written by one must
 * match those read by the other. Recording, deleting and reverting announce the decision's id
 * under the suggestion topic. The stats measure how often the AI's view and the user's agree, and
 * ai_view_of finds the AI's view of a message from its classification.
 */
#include "orvel/triage/decisions.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::triage::decisions {

namespace {

// The order must follow the values of DecisionSource, because source_name and source_of cast
// between enum value and index.
constexpr std::string_view kSources[] = {"move", "sort", "review"};
// The id is a parameter so that one statement serves both uses: record binds NULL to get a new id,
// revert binds the old id to restore it.
constexpr std::string_view kInsert =
    "INSERT INTO view_decision(id, account_id, message_id, conversation_id, participant_id, "
    "source, before_view, ai_view, user_view, action_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

std::string_view source_name(DecisionSource s) { return kSources[static_cast<std::size_t>(s)]; }
// Text that matches no known source reads as a move.
DecisionSource source_of(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kSources); ++i) {
    if (kSources[i] == text) return static_cast<DecisionSource>(i);
  }
  return DecisionSource::kMove;
}

// Bounds a count to 0 through 4,294,967,295, so the narrowing cast cannot wrap.
std::uint32_t clip(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// An id that parses as a UUID is stored in the form to_string gives, so different spellings of it
// compare equal; other text is kept unchanged.
std::optional<std::string> action_text(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto uuid = contract::Uuid::parse(*id);
  return uuid ? uuid->to_string() : *id;
}

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

Result<std::int64_t> record(store::WriteTx& tx, const ViewDecision& d, std::int64_t now,
                            kernel::EffectLog* log) {
  // Normalized once, so the row and the logged image hold the same text.
  const auto action = action_text(d.action_id);
  auto ok = sqlx::run(tx.conn(), kInsert, sqlx::kNull, d.account_id, d.message_id,
                      d.conversation_id, d.participant_id, source_name(d.source), d.before_view,
                      d.ai_view, d.user_view, action, now);
  if (!ok) return std::unexpected(ok.error());
  const std::int64_t id = tx.conn().last_insert_rowid();
  if (log) {
    // These keys are the ones revert looks up. Renaming one here alone would make a restored row
    // lose that value.
    const nlohmann::json image = {
        {"id", id},
        {"accountId", d.account_id},
        {"messageId", d.message_id},
        {"conversationId", d.conversation_id},
        {"participantId", d.participant_id ? nlohmann::json(*d.participant_id) : nlohmann::json()},
        {"source", source_name(d.source)},
        {"beforeView", opt(d.before_view)},
        {"aiView", opt(d.ai_view)},
        {"userView", d.user_view},
        {"actionId", opt(action)},
        {"createdAt", now}};
    log->push({"triage.decision", std::to_string(id), "row", std::nullopt, image.dump()});
  }
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(id));
  return id;
}

// A decision that does not exist is an empty optional, not an error.
Result<std::optional<StoredDecision>> get(const store::Connection& conn, std::int64_t id) {
  auto st = sqlx::query(conn,
                        "SELECT id, account_id, message_id, conversation_id, source, before_view, "
                        "ai_view, user_view, action_id FROM view_decision WHERE id = ?1",
                        id);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredDecision>{};
  StoredDecision d;
  d.id = st->column_int64(0);
  d.account_id = st->column_int64(1);
  d.message_id = st->column_int64(2);
  d.conversation_id = st->column_int64(3);
  d.source = source_of(st->column_text(4));
  d.before_view = sqlx::opt_text(*st, 5);
  d.ai_view = sqlx::opt_text(*st, 6);
  d.user_view = st->column_text(7);
  d.action_id = sqlx::opt_text(*st, 8);
  return std::optional(std::move(d));
}

Result<void> delete_decision(store::WriteTx& tx, std::int64_t id) {
  // Nothing is written to an effect log here, unlike in record.
  if (auto ok = sqlx::run(tx.conn(), "DELETE FROM view_decision WHERE id = ?1", id); !ok) {
    return ok;
  }
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(id));
  return {};
}

Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                    std::optional<std::string_view> before) {
  // Decisions are logged only as whole rows, so any other field name has nothing to undo.
  if (field != "row") return {};
  const auto id = base::parse_decimal_i64(key);
  if (!id) return std::unexpected(ApiError{ErrorCode::kInternal, "bad decision key"});
  // The current row goes first in every case. Without a before image that alone undoes an insert;
  // with one, it frees the id for the insert below.
  if (auto ok = sqlx::run(tx.conn(), "DELETE FROM view_decision WHERE id = ?1", *id); !ok) {
    return ok;
  }
  nlohmann::json image;
  if (before) {
    // An image that does not parse becomes JSON null and is treated like a missing one: the row is
    // deleted and none is inserted.
    image = contract::parse_json(*before).value_or(nlohmann::json());
  }
  if (image.is_object()) {
    // A key absent from the image is bound as NULL, so optional columns come back empty; only the
    // source has a fallback, "move".
    auto i64 = [&](const char* k) -> std::optional<std::int64_t> {
      auto it = image.find(k);
      if (it == image.end()) return std::nullopt;
      return contract::json_i64(*it);
    };
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = image.find(k);
      if (it == image.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto ok = sqlx::run(tx.conn(), kInsert, *id, i64("accountId"), i64("messageId"),
                        i64("conversationId"), i64("participantId"),
                        text("source").value_or("move"), text("beforeView"), text("aiView"),
                        text("userView"), text("actionId"), i64("createdAt"));
    if (!ok) return ok;
  }
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(*id));
  return {};
}

Result<DecisionStats> stats(const store::Connection& conn, const store::AccountFilter& filter,
                            std::optional<std::int64_t> since) {
  DecisionStats out;
  // The clause names the alias `d`, so both queries below must give view_decision that alias.
  const std::string where = filter.clause("d.account_id");
  // With no `since`, every decision counts as new; otherwise only those strictly later do. SUM
  // over no rows is NULL, hence the COALESCE.
  auto st = sqlx::query(conn,
                        "SELECT COUNT(*), COALESCE(SUM(?1 IS NULL OR d.created_at > ?1), 0) FROM "
                        "view_decision d WHERE " +
                            where,
                        since);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    out.total = clip(st->column_int64(0));
    out.since = clip(st->column_int64(1));
  }
  // Agreement is taken over the latest 200 decisions that have an AI view, with the id settling
  // equal times. If 150 of 200 match, the result is 0.75.
  auto sample = sqlx::query(conn,
                            "SELECT COUNT(*), COALESCE(SUM(ai_view = user_view), 0) FROM (SELECT "
                            "d.ai_view, d.user_view FROM view_decision d WHERE d.ai_view IS NOT "
                            "NULL AND " +
                                where + " ORDER BY d.created_at DESC, d.id DESC LIMIT 200)");
  if (!sample) return std::unexpected(sample.error());
  row = sqlx::step(*sample);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    out.sample = clip(sample->column_int64(0));
    // With nothing to sample, agreement keeps its initial value and the division by zero is
    // avoided.
    if (out.sample > 0) {
      out.agreement = static_cast<float>(sample->column_int64(1)) / static_cast<float>(out.sample);
    }
  }
  return out;
}

Result<std::optional<std::string>> ai_view_of(const store::Connection& conn, std::int64_t message) {
  auto st = sqlx::query(
      conn, "SELECT category, decided_by, urgent FROM classification WHERE message_id = ?1",
      message);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  const std::string by = st->column_text(1);
  // A category set by anything else, such as the user, is not an AI view and gives an empty
  // result.
  if (by != "ai" && by != "llm") return std::optional<std::string>{};
  std::string category = st->column_text(0);
  // Urgent counts as a view of its own only within primary: an urgent "primary" message yields
  // "urgent", while other categories keep their name whatever the flag.
  if (category == "primary" && st->column_int64(2) != 0) category = "urgent";
  return std::optional(std::move(category));
}

Result<void> erase_account(const store::Connection& conn, std::int64_t account) {
  return sqlx::run(conn, "DELETE FROM view_decision WHERE account_id=?1", account);
}

}  // namespace orvel::triage::decisions
