// The store side of mirroring drafts into the provider's drafts: the rule that decides
// whether a draft may be mirrored at all, whether it may be pushed now, the provider thread
// a draft belongs to (also the thread a frozen send goes out in); a push started and
// settled under the generation fence; provider drafts read back, imported, adopted by their
// header, and applied as edits, deletions or conflict copies. Each step runs in the
// caller's transaction; the provider calls happen between the steps, outside any.
//
//   ORVEL_TRY(auto job, remote::begin_push(tx, id));           // in one write job
//   auto outcome = /* provider upsert, no transaction */;
//   ORVEL_TRY(auto done, remote::complete_push(tx, *job, outcome));   // in a later one
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/compose/attachments.h"
#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"
#include "orvel/kernel/provider.h"

namespace orvel::store {
class Connection;
class Db;
class WriteTx;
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

// ---- push ---------------------------------------------------------------------------------

// The header that ties a provider draft to its local draft.
inline constexpr std::string_view kDraftHeader = "X-Orvel-Draft-Id";
// A failed push is retried no sooner than this after its settlement (plus the idle rule).
inline constexpr std::int64_t kPushRetryMs = 27'000;

// A started push: the rendered message and what the settlement checks it against.
struct PushJob {
  std::string message;
  std::optional<std::string> remote_draft_id;
  std::optional<std::string> remote_message_id;
  std::optional<std::string> thread_id;
  ids::DraftId draft_id;
  std::int64_t account_id = 0;
  std::int64_t generation = 0;
  std::uint32_t local_rev = 0;
  std::string rfc_message_id;  // the Message-ID the rendered message carries
};

// A provider draft read back into draft content; attachments ready for add_loaded.
struct PreparedRemote {
  std::optional<std::int64_t> date;
  std::string subject;
  std::vector<AddressInput> to;
  std::vector<AddressInput> cc;
  std::vector<AddressInput> bcc;
  DocV1 body;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> draft_header;
  std::optional<std::string> from;
  std::size_t not_imported = 0;
  std::string remote_draft_id;
  std::string remote_message_id;
  std::vector<attachments::Staged> attachments;
  std::optional<std::string> thread_id;
  std::optional<std::string> rfc_message_id;  // the message's own Message-ID
};

namespace outcome {
struct Pushed {
  std::string remote_draft_id;
  std::string remote_message_id;
};
// The provider copy changed elsewhere and was not overwritten.
struct RemoteChanged {
  kernel::provider::RemoteDraft draft;
};
struct RemoteChangedPrepared {
  PreparedRemote prepared;
};
struct ProviderFailed {
  kernel::PError error;
};
}  // namespace outcome
using PushOutcome = std::variant<outcome::Pushed, outcome::RemoteChanged,
                                 outcome::RemoteChangedPrepared, outcome::ProviderFailed>;

enum class Completion : std::uint8_t {
  kSettled,     // the fence held and the row was updated
  kSuperseded,  // moved to another mailbox, or a newer push owns the fence
  kGone,        // the draft no longer exists
};

// Renders the draft in draft mode and raises the fence; none when no push is due (nothing
// changed then).
[[nodiscard]] ApiResult<std::optional<PushJob>> begin_push(store::WriteTx& tx,
                                                           const ids::DraftId& id);
// begin_push in two steps, so that the rendering runs on a reader and the writer only
// raises the fence: the job of a draft due now (its generation not yet raised), then its
// start, none when the draft changed in between.
[[nodiscard]] ApiResult<std::optional<PushJob>> render_push(const store::Connection& conn,
                                                            const ids::DraftId& id,
                                                            std::int64_t now);
[[nodiscard]] ApiResult<std::optional<PushJob>> begin_rendered(store::WriteTx& tx,
                                                               PushJob rendered);
// Records what the provider did, in full only while the generation is the job's.
[[nodiscard]] ApiResult<Completion> complete_push(store::WriteTx& tx, const PushJob& job,
                                                  const PushOutcome& outcome);
// Pushes cut off by the last shutdown go back to dirty; answers the rows changed.
[[nodiscard]] ApiResult<std::int64_t> recover(store::WriteTx& tx);

// ---- incoming -------------------------------------------------------------------------------

// Parses a provider draft's raw message; VALIDATION_FAILED with the reader's message. The
// attachment parts come back loaded in memory (their danger class not yet set).
struct ParsedRemote {
  PreparedRemote content;  // without provider ids
  std::vector<attachments::LoadedFile> parts;
};
[[nodiscard]] ApiResult<ParsedRemote> parse_remote(std::string_view raw);
// With a store, parts beyond a 4 MiB in-memory budget are staged as blobs; without one
// (a push settlement) they are dropped and counted.
[[nodiscard]] ApiResult<PreparedRemote> prepare_remote(const store::Db* db,
                                                       const kernel::provider::RemoteDraft& draft);
// Adopts the local draft its header names (when unmapped) or creates a new local draft;
// answers the new draft, none when nothing was created.
[[nodiscard]] ApiResult<std::optional<ids::DraftId>> import_remote(store::WriteTx& tx,
                                                                   std::int64_t account,
                                                                   const PreparedRemote& remote,
                                                                   bool adopt);
// Creates or refreshes the draft's conflict copy and puts the draft in conflict.
[[nodiscard]] ApiResult<ids::DraftId> import_conflict(store::WriteTx& tx, DraftRow& row,
                                                      const PreparedRemote& remote);
// A provider edit: applied to a clean draft nobody holds, else a conflict copy.
[[nodiscard]] ApiResult<void> apply_remote_edit(store::WriteTx& tx, DraftRow& row,
                                                const PreparedRemote& remote);
// A provider deletion: unpushed work stays local, a clean draft is discarded.
[[nodiscard]] ApiResult<void> apply_remote_delete(store::WriteTx& tx, DraftRow& row);
// Empties the row's attachment list, giving back one reference on each blob (never below 0).
[[nodiscard]] ApiResult<void> release_attachments(store::WriteTx& tx, DraftRow& row);
// A provider copy that is this draft's own upload of a push cut off before its settlement
// (its Message-ID is the one the push recorded): the mapping takes it and no conflict is
// made; false for any other copy.
[[nodiscard]] ApiResult<bool> adopt_own_upload(store::WriteTx& tx, DraftRow& row,
                                               const PreparedRemote& remote);
// A sent draft's provider copy holds other content: it becomes a draft of its own.
[[nodiscard]] ApiResult<std::optional<ids::DraftId>> split_off_remote(store::WriteTx& tx,
                                                                      DraftRow& row,
                                                                      const PreparedRemote& remote);

// The first time a window opens a draft imported from the provider, the default signature
// goes above its quoted part; answers whether the draft changed.
[[nodiscard]] ApiResult<bool> sign_on_open(store::WriteTx& tx, const ids::DraftId& id);

}  // namespace orvel::compose::remote
