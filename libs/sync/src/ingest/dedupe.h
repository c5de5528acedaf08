// dedup: copies of one message held by several accounts linked to one logical message, so
// that the rest of the system can treat them as one. Only copies in different accounts
// whose sender, minute, subject, body and DKIM signer agree are ever linked.
//
//   ORVEL_TRY_VOID(dedup::link(tx, row));   // after the message row was written
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvel/sync/repo.h"

namespace orvel::sync::dedup {

struct CopyFacts {
  std::string rfc_id_norm;
  std::optional<ParticipantId> from_participant;
  std::string subject_norm;
  std::string auth_key;
  std::optional<std::string> body_hash;
  Ts date = 0;
  friend bool operator==(const CopyFacts&, const CopyFacts&) = default;
};

// Nothing when the message has no usable Message-ID.
[[nodiscard]] std::optional<CopyFacts> facts(const MessageRow& row);
[[nodiscard]] bool linkable(const CopyFacts& a, const CopyFacts& b);
// Links the message to the logical message of the first fitting copy in another account.
[[nodiscard]] Result<void> link(SyncTx& tx, const MessageRow& message);
// link() of a row that the same transaction has just written as given: nothing read back.
[[nodiscard]] Result<void> link_written(SyncTx& tx, const MessageRow& written);

}  // namespace orvel::sync::dedup
