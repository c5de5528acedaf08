#include "orvel/runtime/store_queries.h"

#include <string_view>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/store/backup.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"

namespace orvel::runtime::queries {
namespace {

using store::StoreError;

std::expected<std::optional<std::int64_t>, StoreError> id_lookup(const store::Db& db,
                                                                 std::string_view sql,
                                                                 std::int64_t id) {
  return db.read([sql, id](const store::Connection& conn)
                     -> std::expected<std::optional<std::int64_t>, StoreError> {
    ORVEL_TRY(auto st, conn.prepare(sql));
    ORVEL_TRY_VOID(st.bind(1, id));
    ORVEL_TRY(bool row, st.step());
    if (!row || st.is_null(0)) return std::nullopt;
    return st.column_int64(0);
  });
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> account_of_conversation(
    const store::Db& db, std::int64_t conversation_id) {
  return id_lookup(db, "SELECT account_id FROM conversation WHERE id = ?1", conversation_id);
}

std::expected<std::optional<std::int64_t>, StoreError> conversation_of_message(
    const store::Db& db, std::int64_t message_id) {
  return id_lookup(db, "SELECT conversation_id FROM message WHERE id = ?1", message_id);
}

std::expected<std::optional<std::string>, contract::error::ApiError> address_for_removal(
    const store::Connection& conn, std::int64_t account) {
  auto address = [&]() -> std::expected<std::optional<std::string>, StoreError> {
    ORVEL_TRY(auto st, conn.prepare("SELECT address FROM account WHERE id = ?1"));
    ORVEL_TRY_VOID(st.bind(1, account));
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::nullopt;
    return st.column_text(0);
  }();
  if (!address) return std::unexpected(store::to_api_error(address.error()));
  return std::move(*address);
}

std::expected<MailboxCounts, StoreError> mailbox_counts(const store::Db& db, std::int64_t account) {
  return db.read([account](
                     const store::Connection& conn) -> std::expected<MailboxCounts, StoreError> {
    ORVEL_TRY(auto st, conn.prepare("SELECT count(*),"
                                    " count(*) FILTER (WHERE body_state IN ('metadata', 'raw')),"
                                    " count(*) FILTER (WHERE body_state = 'raw'),"
                                    " count(DISTINCT CASE WHEN body_state IN ('metadata', 'raw')"
                                    " THEN conversation_id END)"
                                    " FROM message WHERE account_id = ?1 AND deleted_at IS NULL"));
    ORVEL_TRY_VOID(st.bind(1, account));
    ORVEL_TRY(const bool row, st.step());
    if (!row) return MailboxCounts{};
    return MailboxCounts{.listed = st.column_int64(0),
                         .headers = st.column_int64(1),
                         .bodies = st.column_int64(2),
                         .threads = st.column_int64(3)};
  });
}

std::expected<void, StoreError> passphrase_backup(const store::Db& db,
                                                  const std::filesystem::path& dest,
                                                  store::SecretText passphrase) {
  auto result = db.raw([&](store::Writer& writer) -> std::expected<void, StoreError> {
    return store::backup::backup_with_passphrase(store::writer_connection(writer), dest,
                                                 passphrase.view());
  });
  passphrase.wipe();
  return result;
}

}  // namespace orvel::runtime::queries
