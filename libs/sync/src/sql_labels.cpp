// Labels, message labels and the messages whose labels must be read again.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<std::vector<LabelRow>> SqlTx::labels(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<LabelId> SqlTx::put_label(const LabelRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::delete_label(LabelId /*id*/) { return std::unexpected(not_implemented()); }

Result<LabelCounts> SqlTx::label_counts(LabelId /*label*/, LabelId /*second*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<MessageRow>> SqlTx::stale_label_messages(AccountId /*account*/,
                                                            std::uint64_t /*limit*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<LabelId>> SqlTx::message_labels(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::set_message_labels(MessageId /*id*/, std::span<const LabelId> /*labels*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
