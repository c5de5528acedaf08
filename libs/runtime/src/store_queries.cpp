/*
 * Answers small read questions against the store and writes the passphrase-encrypted backup copy.
 * The id lookups share one helper that opens its own read through the Db, while the address for a
 * removal is read on a connection the caller already holds. A missing row is an empty optional,
 * not an error. The backup rereads the head of every copy it made before accepting it.
 */
#include "orvel/runtime/store_queries.h"

#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/store/backup.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"

namespace orvel::runtime::queries {
namespace {

using store::StoreError;

// A file shorter than the sniff length gives a shorter head, and one that cannot be opened gives
// an empty head, because gcount is then 0.
bool starts_like_export(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(portability::kSniffBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return portability::reads_as_export(head);
}

// The sql view is captured, not copied, so its text must outlive the read; the callers pass
// literals.
std::expected<std::optional<std::int64_t>, StoreError> id_lookup(const store::Db& db,
                                                                 std::string_view sql,
                                                                 std::int64_t id) {
  return db.read([sql, id](const store::Connection& conn)
                     -> std::expected<std::optional<std::int64_t>, StoreError> {
    ORVEL_TRY(auto st, conn.prepare(sql));
    ORVEL_TRY_VOID(st.bind(1, id));
    ORVEL_TRY(bool row, st.step());
    // A missing row and a NULL column both come back as nullopt, so callers cannot tell them
    // apart.
    if (!row || st.is_null(0)) return std::nullopt;
    return st.column_int64(0);
  });
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> account_of_conversation(
    const store::Db& db, std::int64_t conversation_id) {
  return id_lookup(db, "SELECT account_id FROM v_conversation WHERE id = ?1", conversation_id);
}

std::expected<std::optional<std::int64_t>, StoreError> conversation_of_message(
    const store::Db& db, std::int64_t message_id) {
  return id_lookup(db, "SELECT conversation_id FROM v_message WHERE id = ?1", message_id);
}

// The inner lambda gives ORVEL_TRY a StoreError return type; the one conversion to ApiError
// follows it.
std::expected<std::optional<std::string>, contract::error::ApiError> address_for_removal(
    const store::Connection& conn, std::int64_t account) {
  auto address = [&]() -> std::expected<std::optional<std::string>, StoreError> {
    ORVEL_TRY(auto st, conn.prepare("SELECT address FROM v_account WHERE id = ?1"));
    ORVEL_TRY_VOID(st.bind(1, account));
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::nullopt;
    return st.column_text(0);
  }();
  if (!address) return std::unexpected(store::to_api_error(address.error()));
  return std::move(*address);
}

std::expected<MailboxCounts, StoreError> mailbox_counts(const store::Db& db, std::int64_t account) {
  return db.read([account](const store::Connection& conn) {
    return store::projection::mailbox_tallies(conn, account);
  });
}

std::expected<void, StoreError> passphrase_backup(const store::Db& db,
                                                  const std::filesystem::path& dest,
                                                  store::SecretText passphrase) {
  // An encrypted file starts with random bytes; about one copy in two hundred would start
  // like an export file and be read as one at import. Such a copy is made again (a new copy
  // gets a new random start).
  constexpr int kAttempts = 16;
  std::expected<void, StoreError> result;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    result = db.raw([&](store::Writer& writer) -> std::expected<void, StoreError> {
      return store::backup::backup_with_passphrase(store::writer_connection(writer), dest,
                                                   passphrase.view());
    });
    // Only a copy that reads as an export is made again; a failed backup ends the loop with its
    // own error.
    if (!result || !starts_like_export(dest)) break;
    std::error_code ignored;
    std::filesystem::remove(dest, ignored);
    // This stands as the result if the last attempt is also rejected; otherwise the next attempt
    // overwrites it.
    result = std::unexpected(StoreError::invalid("backup copy reads as an export"));
  }
  // Wiped only after the loop, since each attempt views the passphrase again.
  passphrase.wipe();
  return result;
}

}  // namespace orvel::runtime::queries
