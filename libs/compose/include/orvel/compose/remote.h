// The store side of mirroring drafts into the provider's drafts: the rule that decides
// whether a draft may be mirrored at all, whether it may be pushed now, and the provider
// thread a draft belongs to (also the thread a frozen send goes out in).
//
//   ORVEL_TRY(auto thread, remote::gmail_thread(conn, row));   // none for a new message
//   if (remote::may_sync(conn, row)) ...
#pragma once

#include <optional>
#include <string>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::compose::remote {

// An AI draft nobody touched follows "ai.syncAiDrafts"; a draft already mirrored stays
// mirrored; any other follows "compose.syncDrafts". Only a JSON true counts as on.
[[nodiscard]] bool may_sync(const store::Connection& conn, const DraftRow& row);
// Every recipient, trimmed, is a mailbox address a provider would accept.
[[nodiscard]] bool recipients_valid(const DraftRow& row);
// Editable, no push in flight, dirty or pushing, valid recipients, allowed by the rule, and
// its account may be written.
[[nodiscard]] ApiResult<bool> pushable(const store::Connection& conn, const DraftRow& row);
// The provider thread of the draft's conversation; none for a new message or a draft
// without a conversation in its own mailbox.
[[nodiscard]] ApiResult<std::optional<std::string>> gmail_thread(const store::Connection& conn,
                                                                 const DraftRow& row);

}  // namespace orvel::compose::remote
