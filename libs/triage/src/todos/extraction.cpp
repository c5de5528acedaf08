/*
 * Stores what triage has read out of a mail as one row per message and kind, lists the codes still
 * open, and marks them as consumed. Each stamp made by consume is logged, and revert undoes it
 * under the entity name that register_effects binds to it. Expiry changes no row: list_otp
 * compares it with the current time, and sweep_expired touches the conversations whose codes have
 * run out. The facts of a mail come from one query, with the large markup read at once, later or
 * not at all.
 */
#include "orvel/triage/extraction.h"
#include "orvel/contract/codec.h"
#include "orvel/store/meta.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/base/ascii.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::triage::extraction {

namespace {

constexpr std::string_view kEntity = "triage.extraction";
constexpr std::string_view kRegistrar = "orvel-triage";
// Indexed by the numeric value of Kind, so the order has to follow that enum. The words are stored
// in the kind column and the queries below spell out two of them, so a changed word would no
// longer match existing rows.
constexpr std::string_view kKindWords[] = {"otp", "magic_link", "paper", "invite", "meeting"};

}  // namespace

std::string_view kind_word(Kind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

Result<std::int64_t> upsert(store::WriteTx& tx, std::int64_t message, Kind kind,
                            const Extraction& value, const nlohmann::json& extras, bool trusted,
                            std::optional<std::int64_t> expires_at) {
  auto encoded = contract::to_value(value);
  if (!encoded) return std::unexpected(ApiError(ErrorCode::kInternal, "extraction encode"));
  nlohmann::json data = std::move(*encoded);
  if (data.is_object() && extras.is_object()) {
    // An extra overwrites a field of the same name. If either side is not an object, the extras
    // are left out without an error.
    for (auto it = extras.begin(); it != extras.end(); ++it) data[it.key()] = it.value();
  }
  const std::int64_t id = id_of(message, kind);
  // An extra is taken as given, so its text is checked only here: text that is not UTF-8
  // makes the writer throw, which would fail the caller's whole write with a foreign error.
  std::string text;
  try {
    text = data.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "extraction encode"));
  }
  // The update leaves id and consumed_at alone, so a consumed code stays consumed when its mail is
  // extracted again. An empty expires_at does overwrite, and removes an earlier limit.
  ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                           "INSERT INTO extraction(id, message_id, kind, data_json, trusted, "
                           "expires_at, consumed_at) VALUES(?1,?2,?3,?4,?5,?6,NULL)\n"
                           "  ON CONFLICT(message_id, kind) DO UPDATE SET data_json=excluded."
                           "data_json, trusted=excluded.trusted, expires_at=excluded.expires_at",
                           id, message, kind_word(kind), text, trusted ? 1 : 0, expires_at));
  ORVEL_TRY_VOID(touch_message(tx, message));
  return id;
}

Result<void> touch_message(store::WriteTx& tx, std::int64_t message) {
  ORVEL_TRY(auto conversation,
            sqlx::one_int(tx.conn(), "SELECT conversation_id FROM v_message WHERE id=?1", message));
  if (conversation) tx.touch_conversation(*conversation);
  return {};
}

// Returns the number of codes stamped: two conversations with two and no open codes give 2. One
// listed twice adds nothing the second time, since its codes are no longer open.
Result<std::int64_t> consume(store::WriteTx& tx, const std::vector<std::int64_t>& conversations,
                             std::int64_t now, kernel::EffectLog& log) {
  std::int64_t total = 0;
  for (std::int64_t conversation : conversations) {
    // Taking only unconsumed rows keeps the first time of use and makes the "null" logged below
    // the true earlier value.
    ORVEL_TRY(auto ids, sqlx::ints(tx.conn(),
                                   "SELECT x.id FROM extraction x JOIN v_message m ON "
                                   "m.id=x.message_id WHERE m.conversation_id=?1 AND x.kind IN "
                                   "('otp','magic_link') AND x.consumed_at IS NULL ORDER BY x.id",
                                   conversation));
    for (std::int64_t id : ids) {
      ORVEL_TRY_VOID(
          sqlx::run(tx.conn(), "UPDATE extraction SET consumed_at=?2 WHERE id=?1", id, now));
      // Old and new values are JSON text: at time 1700 the entry goes from null to 1700, and
      // revert reads that null back to clear the column.
      log.push(
          {std::string(kEntity), std::to_string(id), "consumed_at", "null", std::to_string(now)});
      ++total;
    }
    tx.touch_conversation(conversation);
  }
  return total;
}

// Puts one field back to its logged earlier value. A key that is not a decimal number is an error,
// but a row that is gone is not: nothing changes and no conversation is touched.
Result<void> revert(store::WriteTx& tx, std::string_view entity_key, std::string_view field,
                    std::optional<std::string_view> before) {
  const auto id = base::parse_decimal_i64(entity_key);
  if (!id) return std::unexpected(ApiError(ErrorCode::kInternal, "bad extraction key"));
  // A missing value and one that does not parse both become JSON null.
  const auto parsed = [&]() -> nlohmann::json {
    if (!before) return nullptr;
    return contract::parse_json(*before).value_or(nlohmann::json());
  }();
  if (field == "data_json") {
    // The earlier data is expected as a JSON string holding the document's text. Anything else
    // leaves the column as it is, instead of writing null over it.
    if (parsed.is_string()) {
      ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE extraction SET data_json=?2 WHERE id=?1", *id,
                               parsed.get<std::string>()));
    }
  } else if (field == "consumed_at") {
    // An integer restores that time; null gives an empty optional, stored as NULL, and the code is
    // open again.
    const std::optional<std::int64_t> value = contract::json_i64(parsed);
    ORVEL_TRY_VOID(
        sqlx::run(tx.conn(), "UPDATE extraction SET consumed_at=?2 WHERE id=?1", *id, value));
  } else {
    return {};
  }
  ORVEL_TRY(auto message,
            sqlx::one_int(tx.conn(), "SELECT message_id FROM extraction WHERE id=?1", *id));
  if (message) return touch_message(tx, *message);
  return {};
}

// The window leaves out lower and includes upper, so back-to-back sweeps meet an expiry once: with
// 100 to 200 and 200 to 300, a code ending at 200 falls in the first. The result counts
// conversations, not codes.
Result<std::int64_t> sweep_expired(store::WriteTx& tx, std::int64_t lower, std::int64_t upper) {
  // From the codes to their messages: the codes of the window are few (an index on their
  // end holds only the open ones), the messages many; the cross join keeps that order.
  ORVEL_TRY(
      auto conversations,
      sqlx::ints(tx.conn(),
                 "SELECT DISTINCT m.conversation_id FROM extraction x CROSS JOIN v_message m ON "
                 "m.id=x.message_id WHERE x.kind IN ('otp','magic_link') AND "
                 "x.consumed_at IS NULL AND x.expires_at>?1 AND x.expires_at<=?2",
                 lower, upper));
  for (std::int64_t c : conversations) tx.touch_conversation(c);
  return static_cast<std::int64_t>(conversations.size());
}

void register_effects(kernel::EffectRegistry& registry) {
  registry.add_hook(
      contract::actions::ActionKindTag::kOtpConsume, std::string(kRegistrar),
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* otp = std::get_if<contract::actions::kind::OtpConsume>(&kind);
        // Without the archive flag the hook leaves the codes open and reports success.
        if (otp == nullptr || !otp->archive) return {};
        std::vector<std::int64_t> conversations;
        conversations.reserve(target.threads.size());
        for (auto t : target.threads) conversations.push_back(t.value());
        ORVEL_TRY_VOID(consume(tx, conversations, ctx.now, log));
        return {};
      });
  // Must use the entity name that consume writes to the log, or its entries would not lead to
  // revert.
  registry.register_revert(std::string(kEntity), std::string(kRegistrar), &revert);
}

namespace {

// The columns of `MailFacts` after the body's three, and the rows they come from; `body`
// joins the body row.
constexpr std::string_view kFactsTail =
    ",\n"
    "  COALESCE(p.value_norm,''), COALESCE(p.domain,''), m.auth_json, "
    "m.dkim_domain, m.raw_blob_id,\n"
    "  m.internal_at, m.from_name, m.list_id,\n"
    "  (SELECT rp.domain FROM v_message_recipient r JOIN v_participant rp ON "
    "rp.id=r.participant_id\n"
    "    WHERE r.message_id=m.id AND r.role='reply_to' ORDER BY r.ord LIMIT 1)\n"
    "FROM v_message m ";
constexpr std::string_view kFactsBody = "LEFT JOIN v_message_body b ON b.message_id=m.id\n  ";
constexpr std::string_view kFactsFrom =
    "LEFT JOIN v_participant p ON p.id=m.from_participant WHERE m.id=?1";

// Reads by position: sql must select columns 0 to 6 in its head and 7 to 15 through kFactsTail, in
// this order. An unknown message gives an empty optional, not an error.
Result<std::optional<MailFacts>> read_facts(const store::Connection& conn, std::int64_t message,
                                            const std::string& sql) {
  ORVEL_TRY(auto st, sqlx::query(conn, sql, message));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<MailFacts>{};
  MailFacts f;
  f.id = st.column_int64(0);
  f.account_id = st.column_int64(1);
  f.conversation_id = st.column_int64(2);
  f.subject = st.column_text(3);
  f.body_text = st.column_text(4);
  f.html_sanitized = sqlx::opt_text(st, 5);
  f.links_json = sqlx::opt_text(st, 6);
  f.from_address = st.column_text(7);
  f.from_domain = st.column_text(8);
  f.auth_json = sqlx::opt_text(st, 9);
  f.dkim_domain = sqlx::opt_text(st, 10);
  f.raw_blob_id = sqlx::opt_int(st, 11);
  f.internal_at = st.column_int64(12);
  f.from_name = sqlx::opt_text(st, 13);
  f.list_id = sqlx::opt_text(st, 14);
  f.reply_to_domain = sqlx::opt_text(st, 15);
  return std::optional(std::move(f));
}

}  // namespace

// The body text is the first of text_plain, reply_text and snippet that is not NULL, so an empty
// text_plain still wins.
Result<std::optional<MailFacts>> facts(const store::Connection& conn, std::int64_t message,
                                       bool with_markup) {
  // The sanitised HTML and the link list are the large values of a body and sit behind it
  // in the row: leaving them out spares reading the body's overflow pages.
  static constexpr std::string_view kHead =
      "SELECT m.id, m.account_id, m.conversation_id, COALESCE(m.subject,''),\n"
      "  COALESCE(b.text_plain, b.reply_text, m.snippet, ''), ";
  static const std::string kRest =
      std::string(kFactsTail) + std::string(kFactsBody) + std::string(kFactsFrom);
  static const std::string kFull = std::string(kHead) + "b.html_sanitized, b.links_json" + kRest;
  // The two NULLs hold the places of the markup columns, so read_facts finds the later ones where
  // it expects them.
  static const std::string kLight = std::string(kHead) + "NULL, NULL" + kRest;
  return read_facts(conn, message, with_markup ? kFull : kLight);
}

// Spares the body row altogether, so an empty body_text in this result says nothing about the
// mail's real text.
Result<std::optional<MailFacts>> header_facts(const store::Connection& conn, std::int64_t message) {
  static const std::string kSql =
      "SELECT m.id, m.account_id, m.conversation_id, COALESCE(m.subject,''), '', NULL, NULL" +
      std::string(kFactsTail) + std::string(kFactsFrom);
  return read_facts(conn, message, kSql);
}

// Completes facts that were read without markup, by their id. If there is no body row, f stays as
// it was.
Result<void> load_markup(const store::Connection& conn, MailFacts& f) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT html_sanitized, links_json FROM v_message_body "
                                 "WHERE message_id=?1",
                                 f.id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return {};
  f.html_sanitized = sqlx::opt_text(st, 0);
  f.links_json = sqlx::opt_text(st, 1);
  return {};
}

Result<std::vector<OtpItem>> list_otp(const store::Connection& conn,
                                      const store::AccountFilter& accounts, std::int64_t now) {
  // COALESCE matters for placement: NULL NOT IN (...) is not true in SQL, so a conversation
  // without one would vanish. A NULL expires_at never runs out, and a code ending exactly at now
  // is already left out.
  const std::string sql =
      "SELECT x.id, x.message_id, m.conversation_id, m.account_id, x.data_json, m.internal_at\n"
      "FROM extraction x JOIN v_message m ON m.id=x.message_id\n"
      "  JOIN v_conv_index ci ON ci.conversation_id=m.conversation_id\n"
      "WHERE x.kind IN ('otp','magic_link') AND x.consumed_at IS NULL AND x.trusted=1\n"
      "  AND ci.in_inbox=1 AND COALESCE(ci.placement,'') NOT IN "
      "('trash','spam','blocked','snoozed','aside','out')\n"
      "  AND (x.expires_at IS NULL OR x.expires_at>?1) AND m.deleted_at IS NULL AND " +
      accounts.clause("m.account_id") + "\nORDER BY m.internal_at DESC, x.id DESC LIMIT 20";
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kFresh, now));
  std::vector<OtpItem> out;
  while (true) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto value = contract::from_text<Extraction>(st.column_text(4));
    // A row that cannot be read is passed over, so it does not fail the whole list.
    if (!value) continue;
    const auto* otp = std::get_if<contract::types::extraction::OtpVariant>(&*value);
    if (otp == nullptr) continue;
    OtpItem item;
    item.extraction_id = st.column_int64(0);
    item.message_id = contract::ids::MessageId(st.column_int64(1));
    item.thread_id = contract::ids::ThreadId(st.column_int64(2));
    item.account_id = contract::ids::AccountId(st.column_int64(3));
    ORVEL_TRY(item.sender, db::sender_of(conn, st.column_int64(1)));
    item.otp = otp->otp;
    item.received_at = contract::wire::Ts(st.column_int64(5));
    out.push_back(std::move(item));
  }
  return out;
}

// Store failures go through db::sql, so callers see the same error as from the statement helpers.
Result<bool> meta_marked(const store::Connection& conn, std::string_view key) {
  ORVEL_TRY_MAP(bool marked, store::meta::has(conn, key), db::sql);
  return marked;
}

Result<void> set_meta_mark(const store::Connection& conn, std::string_view key) {
  ORVEL_TRY_VOID_MAP(store::meta::mark(conn, key), db::sql);
  return {};
}

}  // namespace orvel::triage::extraction
