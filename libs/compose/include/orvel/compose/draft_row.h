// DraftRow: one row of the draft table with its JSON columns parsed, and the records kept
// in those columns (stored attachments, AI meta, commitment spans, the frozen send). The
// column texts are read leniently: an unreadable text is its empty value.
//
//   auto row = drafts::load(conn, id);          // optional DraftRow
//   row->subject = "Hello";
//   drafts::save(tx, *row);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/types/draft.h"

namespace orvel::store {
class Statement;
}  // namespace orvel::store

namespace orvel::compose {

namespace ids = contract::ids;
using contract::docv1::DocV1;
using contract::enums::Origin;
using contract::types::common::AddressInput;
using contract::types::compose::ReplyMode;

enum class DraftState : std::uint8_t {
  kEditing,
  kAiProposed,
  kLocked,
  kSent,
  kDiscarded,
  kConflictCopy
};
enum class RemoteState : std::uint8_t { kLocalOnly, kDirty, kPushing, kSynced, kConflict };
using contract::types::compose::CommitmentKind;
using contract::types::compose::CommitmentSpan;
using contract::types::compose::DangerClass;

// The part of a forwarded message an attachment still waits for.
struct PendingPart {
  std::string remote;  // the message's provider id
  std::string part;    // the MIME part id
  friend bool operator==(const PendingPart&, const PendingPart&) = default;
};
ORVEL_CONTRACT_TYPE(PendingPart);

// One entry of a draft's attachment list. A pending one (with a pending source) has no
// bytes stored yet and holds no blob reference.
struct StoredAttachment {
  std::string id;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  DangerClass danger = DangerClass::kSaveOnly;
  std::int64_t blob_id = 0;
  std::optional<std::int64_t> pending_source;  // a message attachment id
  std::optional<PendingPart> pending_part;
  bool pending() const { return pending_source.has_value(); }
  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};
ORVEL_CONTRACT_TYPE(StoredAttachment);

// What an AI wrote into the draft and the instruction it followed.
struct AiMeta {
  std::optional<std::string> ai_text;
  std::optional<std::string> instruction;
  friend bool operator==(const AiMeta&, const AiMeta&) = default;
};
ORVEL_CONTRACT_TYPE(AiMeta);

// The outgoing message frozen by the send lock.
struct Frozen {
  std::int64_t blob_id = 0;
  std::string message_id;
  std::string send_id;
  std::string hash;
  std::uint64_t size = 0;
  friend bool operator==(const Frozen&, const Frozen&) = default;
};
ORVEL_CONTRACT_TYPE(Frozen);

struct DraftRow {
  ids::DraftId id;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> identity_id;
  std::optional<std::int64_t> conversation_id;
  std::optional<std::int64_t> reply_to_message_id;
  ReplyMode kind = ReplyMode::kNew;
  std::string subject;
  std::vector<AddressInput> to;
  std::vector<AddressInput> cc;
  std::vector<AddressInput> bcc;
  DocV1 doc;
  std::optional<std::int64_t> signature_id;
  std::optional<std::int64_t> quote_ref_message_id;
  std::vector<StoredAttachment> attachments;
  Origin origin = Origin::kUser;
  AiMeta ai_meta;
  std::vector<CommitmentSpan> commitments;
  DraftState state = DraftState::kEditing;
  RemoteState remote_state = RemoteState::kLocalOnly;
  std::uint32_t local_rev = 0;
  std::uint32_t pushed_rev = 0;
  std::optional<std::string> remote_draft_id;
  std::optional<std::string> remote_message_id;
  std::int64_t push_generation = 0;
  bool push_inflight = false;
  std::optional<std::uint16_t> track_days;
  bool untouched_by_user = true;
  std::int64_t updated_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::uint32_t> locked_rev;
  std::optional<ids::DraftId> conflict_copy_of;
  std::optional<std::int64_t> facts_changed_at;
  std::optional<ids::JobId> active_job_id;
  bool remote_check = false;
  std::optional<std::int64_t> edited_at;
  std::optional<Frozen> frozen;
  std::optional<std::string> creator;
  bool signature_cleared = false;
  bool remote_orphan = false;

  // The row of a statement whose columns are the draft column list, in order.
  static DraftRow from_row(const store::Statement& st);
  // The fields a list item shows, from a statement whose columns are kListColumns.
  static DraftRow list_row(const store::Statement& st);
  static constexpr std::string_view kListColumns =
      "id, account_id, conversation_id, subject, to_json, doc_json, origin, state, "
      "remote_state, updated_at";
  // The text of the revision headers (recipients, subject, identity, signature,
  // attachment ids), keys in alphabetical order; INTERNAL "json encoding failed" when a
  // text in them is not UTF-8.
  [[nodiscard]] ApiResult<std::string> headers_json() const;

  friend bool operator==(const DraftRow&, const DraftRow&) = default;
};

// The texts of the enumerations as the table stores them.
std::string_view state_text(DraftState state);
std::string_view remote_state_text(RemoteState state);
std::string_view kind_text(ReplyMode kind);
// user, mcp, and ai for every other origin.
std::string_view origin_text(Origin origin);

}  // namespace orvel::compose
