// Small database jobs the runtime runs for services without tables of their own: the
// account of a conversation (thread printing), the conversation of a message (the image
// host's one-time grant) and the passphrase backup of the whole database. A missing row
// is none, never an error; other store errors come back as they are.
//
//   auto account = queries::account_of_conversation(db, conversation_id);
//   auto done = queries::passphrase_backup(db, dest, std::move(passphrase));
//   auto n = queries::write_job<std::int64_t>(db, [](store::WriteTx& tx) { return work(tx); });
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orvel/contract/error.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"
#include "orvel/store/error.h"
#include "orvel/store/key.h"
#include "orvel/store/mailbox_tallies.h"

namespace orvel::runtime::queries {

// Runs `fn(WriteTx&) -> std::expected<T, ApiError>` as one blocking write job: its own error
// rolls the transaction back and comes back unchanged; a store failure comes back as its
// ApiError.
template <class T, class F>
std::expected<T, contract::error::ApiError> write_job(const store::Db& db, F fn) {
  std::optional<contract::error::ApiError> own;
  auto result = db.write([&](store::WriteTx& tx) -> std::expected<T, store::StoreError> {
    auto r = fn(tx);
    if (!r) {
      own = std::move(r.error());
      return std::unexpected(store::StoreError::invalid("write job failed"));
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  });
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  if (own) return std::unexpected(std::move(*own));
  return std::unexpected(store::to_api_error(result.error()));
}

// One read job each.
std::expected<std::optional<std::int64_t>, store::StoreError> account_of_conversation(
    const store::Db& db, std::int64_t conversation_id);
std::expected<std::optional<std::int64_t>, store::StoreError> conversation_of_message(
    const store::Db& db, std::int64_t message_id);
// The address of an account about to be removed, read in the removal's own read job; a
// store failure comes back as its ApiError.
std::expected<std::optional<std::string>, contract::error::ApiError> address_for_removal(
    const store::Connection& conn, std::int64_t account);

// How much of one account's mailbox is stored, in one read job (see
// store::projection::MailboxTallies).
using MailboxCounts = store::projection::MailboxTallies;
std::expected<MailboxCounts, store::StoreError> mailbox_counts(const store::Db& db,
                                                               std::int64_t account);

// Copies the open database to the new file `dest` under a key derived from the passphrase,
// on the writer connection while no write runs. The passphrase's memory is zeroed once the
// job has ended, whether the backup succeeded or not.
std::expected<void, store::StoreError> passphrase_backup(const store::Db& db,
                                                         const std::filesystem::path& dest,
                                                         store::SecretText passphrase);

}  // namespace orvel::runtime::queries
