// Conversations, message rows, the per-account message indexes and logical messages.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<ThreadId> SqlTx::conversation(AccountId /*account*/, std::string_view /*remote_id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::set_conversation_subject(ThreadId /*id*/, std::string_view /*subject*/) {
  return std::unexpected(not_implemented());
}

// Callers treat the two layers of the result differently. In delete_messages an error ends the
// whole call, while an empty optional skips that one id and goes on with the next. Code that
// changes this method has to keep an absent row apart from a failed read.
Result<std::optional<MessageRow>> SqlTx::message(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

// missing_bodies calls this once per listed remote id, repeats included. An empty optional leaves
// that id out of its answer, and an error drops the ids gathered so far. The account is part of
// the key, so a remote id is looked up within one account.
Result<std::optional<MessageRow>> SqlTx::message_by_remote(AccountId /*account*/,
                                                           std::string_view /*remote_id*/) {
  return std::unexpected(not_implemented());
}

Result<MessageId> SqlTx::insert_message(const MessageRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::update_message(const MessageRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<MessageRow>> SqlTx::messages_in_state(AccountId /*account*/, BodyState /*state*/,
                                                         const MessageFilter& /*filter*/,
                                                         std::uint64_t /*limit*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<MessageIndexEntry>> SqlTx::message_index(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<MessageWindowEntry>> SqlTx::message_window_index(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<MessageRow>> SqlTx::conversation_messages(ThreadId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<MessageRow>> SqlTx::messages_by_rfc_id(std::string_view /*rfc_id*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<LogicalRow>> SqlTx::logical(std::int64_t /*id*/) {
  return std::unexpected(not_implemented());
}

Result<std::int64_t> SqlTx::put_logical(const LogicalRow& /*row*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
