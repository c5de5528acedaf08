// Pins that follow the provider's star: the conversation list of a reconciliation and the
// one-time pinning of conversations starred before pins followed stars.
#include "orvel/actions/states.h"
#include "orvel/store/meta.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::actions::pins {
namespace {
// The stored key of the one-time mark; under another key the backfill would run again on databases
// that already had it.
constexpr std::string_view kBackfillMark = "actions.pinStarred.v1";
}  // namespace

Result<std::vector<std::int64_t>> message_ids(const store::Connection& conn,
                                              std::int64_t conversation) {
  // Newest first, with the id deciding between messages sent at the same moment, so the order is
  // fixed. Deleted messages are left out.
  return sqlx::ints(conn,
                    "SELECT id FROM v_message WHERE conversation_id = ?1 AND deleted_at IS NULL "
                    "ORDER BY sent_at DESC, id DESC",
                    conversation);
}

Result<std::optional<ConversationAccount>> conversation_account(const store::Connection& conn,
                                                                std::int64_t conversation) {
  // The left join keeps a conversation whose account row is missing and treats it as writable. An
  // unknown conversation gives an empty optional.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT c.account_id, COALESCE(a.can_write, 1) FROM "
                                 "v_conversation c LEFT JOIN v_account a ON a.id = c.account_id "
                                 "WHERE c.id = ?1",
                                 conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<ConversationAccount>{};
  return std::optional<ConversationAccount>(
      ConversationAccount{st.column_int64(0), st.column_int64(1) != 0});
}

Result<std::uint64_t> backfill_starred(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  // The mark's presence, whatever its value, means done.
  ORVEL_TRY_MAP(bool present, store::meta::has(conn, kBackfillMark), db::sql);
  if (present) return 0;
  // DISTINCT returns a conversation with several starred messages once. The left join also lets in
  // conversations without a state row, whose pinned_at reads as null.
  ORVEL_TRY(
      auto conversations,
      sqlx::ints(conn,
                 "SELECT DISTINCT m.conversation_id FROM v_message m JOIN v_message_label ml ON "
                 "ml.message_id = m.id JOIN v_label l ON l.id = ml.label_id LEFT JOIN "
                 "conversation_state s ON s.conversation_id = m.conversation_id WHERE "
                 "l.remote_id = ?1 AND m.deleted_at IS NULL AND s.pinned_at IS NULL",
                 "STARRED"));
  std::uint64_t pinned = 0;
  for (auto conversation : conversations) {
    ORVEL_TRY(bool changed, set_pinned(tx, conversation, true, tx.now()));
    if (changed) ++pinned;
  }
  // Set only after every pin has succeeded: an error above returns first, and the backfill stays
  // due.
  ORVEL_TRY_VOID_MAP(store::meta::mark(conn, kBackfillMark), db::sql);
  // A run that pinned nothing still leaves the mark but reports no change.
  if (pinned > 0) tx.mark_changed();
  return pinned;
}

}  // namespace orvel::actions::pins
