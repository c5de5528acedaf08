// Participants, message recipients and the counts of sent mail per recipient.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<std::vector<RecipientRow>> SqlTx::recipients(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::set_recipients(MessageId /*id*/, std::span<const RecipientRow> /*rows*/) {
  return std::unexpected(not_implemented());
}

Result<ParticipantId> SqlTx::participant(std::string_view /*address*/,
                                         std::optional<std::string_view> /*name*/) {
  return std::unexpected(not_implemented());
}

Result<ParticipantId> SqlTx::sender_participant(std::string_view /*address*/,
                                                std::optional<std::string_view> /*name*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<std::string>> SqlTx::participant_value(ParticipantId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::bump_sent_recipient(AccountId /*account*/, ParticipantId /*participant*/,
                                        Ts /*at*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<SentCount>> SqlTx::sent_recipient(AccountId /*account*/,
                                                       ParticipantId /*participant*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
