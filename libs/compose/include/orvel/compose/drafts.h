// The draft rows: reading and writing them within the caller's transaction, their limits,
// revisions, body text, commitments, the signature node, patches and account moves, and
// the records the operations answer. Every function runs inside a store transaction the
// caller holds; the writing ones take the WriteTx so that the change set names the draft.
//
//   auto row = drafts::load(tx.conn(), id);
//   auto rev = drafts::apply_patch(tx, *row, base_rev, patch, editor, sync_ai);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"
#include "orvel/compose/records.h"
#include "orvel/store/sql_value.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::compose {

using contract::types::compose::DraftPatch;

// Who edits a draft: the calling window ("main" for a front-end caller that names none),
// the creator text of an MCP client ("mcp:<id>"), and whether the caller is the user.
struct Editor {
  std::optional<std::string> window;
  std::optional<std::string> creator;
  bool user = false;
  friend bool operator==(const Editor&, const Editor&) = default;
};

// A value bound to one SQL parameter.
using SqlParam = store::SqlValue;

namespace drafts {

// ---- limits -----------------------------------------------------------------------------

inline constexpr std::size_t kMaxRecipients = 500;
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;
inline constexpr std::size_t kMaxSubjectChars = 998;
inline constexpr std::uint32_t kRevisionsKept = 20;

// VALIDATION_FAILED `message` with the one field error (field, reason).
[[nodiscard]] ApiError invalid(std::string message, std::string field, std::string reason);
// The first limit the row breaks: recipients, body size, subject length.
[[nodiscard]] ApiResult<void> check_limits(const DraftRow& row);

// ---- storage ----------------------------------------------------------------------------

[[nodiscard]] ApiResult<std::optional<DraftRow>> load(const store::Connection& conn,
                                                      const ids::DraftId& id);
// The row without its body (an empty document; the body column is not decoded), for the
// drafts mirror's steps on the writer, which look at states and mappings only. Such a row
// is written back with save_mirror, never with save.
[[nodiscard]] ApiResult<std::optional<DraftRow>> load_without_body(const store::Connection& conn,
                                                                   const ids::DraftId& id);
// "SELECT <columns> FROM draft WHERE " + condition, bound positionally.
[[nodiscard]] ApiResult<std::vector<DraftRow>> select(const store::Connection& conn,
                                                      std::string_view condition,
                                                      const std::vector<SqlParam>& params);
// The list items of the drafts the condition selects (as select), reading only the columns
// an item shows.
[[nodiscard]] ApiResult<std::vector<DraftListItem>> list_items(const store::Connection& conn,
                                                               std::string_view condition,
                                                               const std::vector<SqlParam>& params);
// Limits, the row, its first revision (with `source`), the change.
[[nodiscard]] ApiResult<void> insert(store::WriteTx& tx, const DraftRow& row,
                                     std::string_view source);
// Limits, every column but the account, created_at and doc_version, the change. Writes no
// revision; a row deleted meanwhile is left deleted.
[[nodiscard]] ApiResult<void> save(store::WriteTx& tx, const DraftRow& row);
// Only the mirror's columns (remote_state, pushed_rev, the Gmail mapping, push_generation,
// push_inflight, remote_check, edited_at, remote_orphan) and the change: a push's start and
// settlement never encode the body again. `remote_hash`, given, is stored too. The row's record
// keeps its size where it can, so that SQLite rewrites only the pages that changed.
[[nodiscard]] ApiResult<void> save_mirror(store::WriteTx& tx, const DraftRow& row,
                                          std::optional<std::string_view> remote_hash = {});
// The draft topic with the draft id, its account and its conversation.
void touch(store::WriteTx& tx, const DraftRow& row);
// The snapshot at the row's local_rev; only the last 20 revision numbers stay.
[[nodiscard]] ApiResult<void> write_revision(store::WriteTx& tx, const DraftRow& row,
                                             std::string_view source);

// ---- body text --------------------------------------------------------------------------

[[nodiscard]] std::string plain_text(const DocV1& doc);
// The plain text of the top-level nodes that are neither signature, quote nor quote header.
[[nodiscard]] std::string authored_text(const DocV1& doc);
[[nodiscard]] bool is_quote_header(const contract::docv1::DocNode& node);
[[nodiscard]] bool is_blank_new(const DraftRow& row);
[[nodiscard]] bool is_blank_reply(const DraftRow& row);

// ---- commitments and the signature node -------------------------------------------------

[[nodiscard]] std::vector<ids::CommitmentId> decision_ids(const DocV1& doc);
void resolve_commitments(DraftRow& row, const std::vector<ids::CommitmentId>& ids);
void track_new_decisions(DraftRow& row);
// A signature to place: its id and content.
struct SignatureContent {
  std::optional<std::int64_t> id;
  contract::docv1::DocContent content;
};
// Puts, replaces (in place) or removes the first top-level signature node; a new one goes
// above the quote.
void set_signature_node(DocV1& doc, const std::optional<SignatureContent>& signature,
                        std::string_view from_address);
[[nodiscard]] const contract::docv1::node::Signature* signature_node(const DocV1& doc);
[[nodiscard]] ApiResult<std::vector<CommitmentSpan>> effective_commitments(
    const store::Connection& conn, const DraftRow& row);
[[nodiscard]] ApiResult<std::optional<std::int64_t>> effective_facts_changed(
    const store::Connection& conn, const DraftRow& row);

// ---- answers ----------------------------------------------------------------------------

[[nodiscard]] AddressRef address_ref(const store::Connection& conn, const AddressInput& address);
[[nodiscard]] AddressRef named_address_ref(const store::Connection& conn, std::int64_t account,
                                           const AddressInput& address);
[[nodiscard]] ApiResult<Draft> to_dto(const store::Connection& conn, const DraftRow& row,
                                      std::int64_t now);
[[nodiscard]] DraftListItem summary(const store::Connection& conn, const DraftRow& row);

// ---- patches ----------------------------------------------------------------------------

// The trimmed subject, or "subject contains control characters".
[[nodiscard]] ApiResult<std::string> clean_subject(std::string_view subject);
// Trimmed recipients without repeats (ASCII case ignored); `strict` also checks each
// address as a mailbox.
[[nodiscard]] ApiResult<std::vector<AddressInput>> clean_recipients(
    const std::vector<AddressInput>& list, bool strict);
// The state and remote state after an accepted edit.
void after_edit(DraftRow& row, bool user, bool sync_ai_drafts, std::int64_t now);
// CONFLICT "draft is being edited in another window" while another window's lease is live.
[[nodiscard]] ApiResult<void> check_lease(const store::Connection& conn, const DraftRow& row,
                                          const std::optional<std::string>& window,
                                          std::int64_t now);
// The JSON text of a patch's new body, encoded before the write job: an autosave of a
// large body then only writes it on the writer. Absent when the patch sets no body.
struct EncodedBody {
  std::string json;
  // Whether the stored body had a signature node, read before the write job at store
  // revision `read_at` (read_stored_signature); the write trusts it only while the store is
  // still at that revision, and otherwise looks again.
  std::optional<bool> stored_signature;
  std::int64_t read_at = 0;
};
[[nodiscard]] ApiResult<std::optional<EncodedBody>> encode_body(const DraftPatch& patch);
// Whether applying the patch asks if the stored body had a signature: a new body without
// one, with the signature left as it was, tells the user deleted it only if it was there.
[[nodiscard]] bool needs_stored_signature(const DraftPatch& patch);
// Reads, outside the write, whether the draft's stored body has a signature node, into
// `body` with the store revision read at. A draft that is not there leaves `body` as it is.
[[nodiscard]] ApiResult<void> read_stored_signature(const store::Connection& conn,
                                                    const ids::DraftId& id, EncodedBody& body);
// Gates, fields, state; advances local_rev, writes a revision and saves. Answers the new
// local_rev. With `encoded` (the patch's body from encode_body) the row may come from
// load_without_body: the new body is written as that text, the old one is not decoded, and
// the row's doc is left as it came (the patch holds the new body).
[[nodiscard]] ApiResult<std::uint32_t> apply_patch(store::WriteTx& tx, DraftRow& row,
                                                   std::uint32_t base_rev, const DraftPatch& patch,
                                                   const Editor& editor, bool sync_ai_drafts,
                                                   const EncodedBody* encoded = nullptr);
// Moves the row (in memory, and its account column) to another mailbox; the caller saves.
[[nodiscard]] ApiResult<void> move_to_account(store::WriteTx& tx, DraftRow& row,
                                              std::int64_t account);
// A discarded row that only carries a provider draft left behind in `old_account`.
[[nodiscard]] ApiResult<void> orphan_remote(store::WriteTx& tx, const DraftRow& moved,
                                            std::int64_t old_account, std::string remote_draft_id,
                                            std::optional<std::string> remote_message_id);

// ---- clean resync -------------------------------------------------------------------------

// An AI proposal the user never touched: a clean resync discards it.
inline constexpr std::string_view kUntouchedAiDraft =
    "origin = 'ai' AND state = 'ai_proposed' AND untouched_by_user = 1";

// Frees the leases of the untouched AI drafts and discards them, updated now. Store
// failures here and below come back mapped as the store maps them.
[[nodiscard]] ApiResult<void> discard_untouched_ai(store::WriteTx& tx);
// Replaces the draft's stored attachment list with `json`.
[[nodiscard]] ApiResult<void> store_attachments_json(store::WriteTx& tx, std::string_view id,
                                                     std::string_view json);

}  // namespace drafts
}  // namespace orvel::compose
