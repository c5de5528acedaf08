// The draft row: its column texts, its JSON column records and the row reader.
#include "orvel/compose/draft_row.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/utf8.h"
#include "orvel/store/connection.h"
#include "recipient_columns.h"

namespace orvel::compose {

using contract::EnumBuilder;
using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;

// The strings are the JSON keys and are independent of the member names. Renaming one breaks the
// match with records already written. The static record description is built once, on the first
// call.
ORVEL_CONTRACT_TYPE(PendingPart) {
  static const TypeInfo info = RecordBuilder<PendingPart>("PendingPart")
                                   .field("remote", &PendingPart::remote)
                                   .field("part", &PendingPart::part)
                                   .build();
  return info;
}

// One entry of the attachment list that DraftRow::from_row reads from column 13.
ORVEL_CONTRACT_TYPE(StoredAttachment) {
  using A = StoredAttachment;
  static const TypeInfo info = RecordBuilder<A>("StoredAttachment")
                                   .field("id", &A::id)
                                   .field("filename", &A::filename)
                                   .field("mime", &A::mime)
                                   .field("size", &A::size)
                                   .field("danger", &A::danger)
                                   .field("blobId", &A::blob_id)
                                   .field("pendingSource", &A::pending_source, Presence::kOmitEmpty)
                                   .field("pendingPart", &A::pending_part, Presence::kOmitEmpty)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AiMeta) {
  static const TypeInfo info = RecordBuilder<AiMeta>("AiMeta")
                                   .field("aiText", &AiMeta::ai_text, Presence::kOptional)
                                   .field("instruction", &AiMeta::instruction, Presence::kOptional)
                                   .build();
  return info;
}

// Read from column 35 by DraftRow::from_row, and only when that column is not null.
ORVEL_CONTRACT_TYPE(Frozen) {
  static const TypeInfo info = RecordBuilder<Frozen>("Frozen")
                                   .field("blobId", &Frozen::blob_id)
                                   .field("messageId", &Frozen::message_id)
                                   .field("sendId", &Frozen::send_id)
                                   .field("hash", &Frozen::hash)
                                   .field("size", &Frozen::size)
                                   .build();
  return info;
}

namespace {

// One JSON string of the canonical form at `pos` (no escapes, no control characters), its
// text in `out`; false for anything else, which the full reader then decides.
bool plain_string(std::string_view text, std::size_t& pos, std::string_view& out) {
  // On success `pos` ends behind the closing quote. On failure it may have moved, which does no
  // harm because canonical_recipients then gives up on the whole text.
  if (pos >= text.size() || text[pos] != '"') return false;
  const std::size_t start = ++pos;
  while (pos < text.size() && text[pos] != '"') {
    const auto c = static_cast<unsigned char>(text[pos]);
    // `out` is a raw slice of the input, so an escape would stay undecoded in it. Text with a
    // backslash is left to the full reader.
    if (c == '\\' || c < 0x20) return false;
    ++pos;
  }
  if (pos >= text.size()) return false;
  out = text.substr(start, pos - start);
  ++pos;
  return base::is_valid_utf8(out);
}

// Moves `pos` only on a match, so a caller can try one form and then another from the same place.
// `pos` never passes the end of the text, where substr would throw.
bool take(std::string_view text, std::size_t& pos, std::string_view what) {
  if (text.substr(pos, what.size()) != what) return false;
  pos += what.size();
  return true;
}

}  // namespace

std::optional<std::vector<AddressInput>> drafts::detail::canonical_recipients(
    std::string_view text) {
  // The form the row writer gives: [{"name":"N"|null,"address":"A"},...] without spaces,
  // "name" left out or first.
  std::vector<AddressInput> out;
  std::size_t pos = 0;
  if (!take(text, pos, "[")) return std::nullopt;
  if (take(text, pos, "]"))
    return pos == text.size() ? std::optional(std::move(out)) : std::nullopt;
  for (;;) {
    AddressInput entry;
    std::string_view value;
    if (!take(text, pos, "{\"")) return std::nullopt;
    // If the name is left out, `pos` still stands behind {" and the address test below starts from
    // there.
    if (take(text, pos, "name\":")) {
      if (!take(text, pos, "null")) {
        if (!plain_string(text, pos, value)) return std::nullopt;
        entry.name = std::string(value);
      }
      if (!take(text, pos, ",\"")) return std::nullopt;
    }
    if (!take(text, pos, "address\":") || !plain_string(text, pos, value)) return std::nullopt;
    entry.address = std::string(value);
    if (!take(text, pos, "}")) return std::nullopt;
    out.push_back(std::move(entry));
    if (take(text, pos, "]")) break;
    if (!take(text, pos, ",")) return std::nullopt;
  }
  // Anything behind the closing bracket sends the text to the full reader.
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Tries the quick form first and the full JSON reader second. Text that neither can read gives an
// empty list, which the caller cannot tell from a draft without recipients.
std::vector<AddressInput> drafts::detail::read_recipients(std::string_view text) {
  if (auto quick = canonical_recipients(text)) return std::move(*quick);
  auto parsed = contract::from_text<std::vector<AddressInput>>(text);
  return parsed ? std::move(*parsed) : std::vector<AddressInput>{};
}

namespace {

std::vector<AddressInput> recipients(const store::Statement& st, int column) {
  if (st.is_null(column)) return {};
  return drafts::detail::read_recipients(st.column_text(column));
}

// Null or unreadable JSON gives a default value, so one damaged column does not keep the draft
// from loading. The column is parsed as a whole: one bad entry empties the entire list.
template <class T>
T lenient(const store::Statement& st, int column) {
  if (st.is_null(column)) return T{};
  auto parsed = contract::from_text<T>(st.column_text(column));
  return parsed ? std::move(*parsed) : T{};
}

std::optional<std::int64_t> opt_int(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_int64(column);
}

std::optional<std::string> opt_text(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

// A value outside the range of 32 bits becomes 0 instead of wrapping: a plain cast would turn -1
// into 4294967295.
std::uint32_t rev_of(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

// A text that is no UUID reads the same as null.
template <class Id>
std::optional<Id> opt_uuid(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  auto parsed = contract::Uuid::parse(st.column_text(column));
  if (!parsed) return std::nullopt;
  return Id(*parsed);
}

// Reverse of kind_text, with the texts spelled out in both places, so a change must be made in
// each. An unknown text reads as a new message.
ReplyMode kind_of(std::string_view text) {
  if (text == "reply") return ReplyMode::kReply;
  if (text == "reply_all") return ReplyMode::kReplyAll;
  if (text == "forward") return ReplyMode::kForward;
  return ReplyMode::kNew;
}

Origin origin_of(std::string_view text) {
  if (text == "ai") return Origin::kAi;
  if (text == "mcp") return Origin::kMcp;
  return Origin::kUser;
}

// Compares against state_text, so the spellings stand in one place. A new state must also be added
// to this list, or it would be written correctly and read back as kEditing.
DraftState state_of(std::string_view text) {
  for (auto s : {DraftState::kEditing, DraftState::kAiProposed, DraftState::kLocked,
                 DraftState::kSent, DraftState::kDiscarded, DraftState::kConflictCopy}) {
    if (state_text(s) == text) return s;
  }
  return DraftState::kEditing;
}

// Works like state_of: a state left out of this list reads back as kLocalOnly.
RemoteState remote_state_of(std::string_view text) {
  for (auto s : {RemoteState::kLocalOnly, RemoteState::kDirty, RemoteState::kPushing,
                 RemoteState::kSynced, RemoteState::kConflict}) {
    if (remote_state_text(s) == text) return s;
  }
  return RemoteState::kLocalOnly;
}

// A missing name is written as null, not left out, so each entry has the same two keys.
nlohmann::json recipients_json(const std::vector<AddressInput>& list) {
  auto out = nlohmann::json::array();
  for (const auto& a : list) {
    out.push_back({{"address", a.address},
                   {"name", a.name ? nlohmann::json(*a.name) : nlohmann::json(nullptr)}});
  }
  return out;
}

}  // namespace

std::string_view state_text(DraftState state) {
  switch (state) {
    case DraftState::kEditing:
      return "editing";
    case DraftState::kAiProposed:
      return "ai_proposed";
    case DraftState::kLocked:
      return "locked";
    case DraftState::kSent:
      return "sent";
    case DraftState::kDiscarded:
      return "discarded";
    case DraftState::kConflictCopy:
      return "conflict_copy";
  }
  // Reached only by a value outside the enum. The fallback is the same one state_of uses for an
  // unknown text.
  return "editing";
}

std::string_view remote_state_text(RemoteState state) {
  switch (state) {
    case RemoteState::kLocalOnly:
      return "local_only";
    case RemoteState::kDirty:
      return "dirty";
    case RemoteState::kPushing:
      return "pushing";
    case RemoteState::kSynced:
      return "synced";
    case RemoteState::kConflict:
      return "conflict";
  }
  return "local_only";
}

std::string_view kind_text(ReplyMode kind) {
  switch (kind) {
    case ReplyMode::kNew:
      return "new";
    case ReplyMode::kReply:
      return "reply";
    case ReplyMode::kReplyAll:
      return "reply_all";
    case ReplyMode::kForward:
      return "forward";
  }
  return "new";
}

// Whatever is neither user nor mcp is written as "ai", while origin_of reads an unknown text as
// kUser.
std::string_view origin_text(Origin origin) {
  if (origin == Origin::kUser) return "user";
  if (origin == Origin::kMcp) return "mcp";
  return "ai";
}

// Reads by position: the query must give these 39 columns, 0 to 38, in exactly this order, and a
// column inserted in the middle shifts all later ones. Most unreadable values turn into defaults
// and no error is reported.
DraftRow DraftRow::from_row(const store::Statement& st) {
  DraftRow row;
  auto id = contract::Uuid::parse(st.column_text(0));
  // An id that does not parse gives a default DraftId, and the rest of the row is still read.
  row.id = id ? ids::DraftId(*id) : ids::DraftId();
  row.account_id = st.column_int64(1);
  row.identity_id = opt_int(st, 2);
  row.conversation_id = opt_int(st, 3);
  row.reply_to_message_id = opt_int(st, 4);
  row.kind = kind_of(st.column_text(5));
  row.subject = st.column_text(6);
  row.to = recipients(st, 7);
  row.cc = recipients(st, 8);
  row.bcc = recipients(st, 9);
  row.doc = lenient<DocV1>(st, 10);
  row.signature_id = opt_int(st, 11);
  row.quote_ref_message_id = opt_int(st, 12);
  row.attachments = lenient<std::vector<StoredAttachment>>(st, 13);
  row.origin = origin_of(st.column_text(14));
  row.ai_meta = lenient<AiMeta>(st, 15);
  row.commitments = lenient<std::vector<CommitmentSpan>>(st, 16);
  row.state = state_of(st.column_text(17));
  row.remote_state = remote_state_of(st.column_text(18));
  row.local_rev = rev_of(st.column_int64(19));
  row.pushed_rev = rev_of(st.column_int64(20));
  row.remote_draft_id = opt_text(st, 21);
  row.remote_message_id = opt_text(st, 22);
  row.push_generation = st.column_int64(23);
  row.push_inflight = st.column_int64(24) != 0;
  // The range is checked before narrowing, because 65536 would become 0 as a 16-bit value. Outside
  // the range the field keeps its default.
  if (auto days = opt_int(st, 25); days && *days >= 0 && *days <= 65535) {
    row.track_days = static_cast<std::uint16_t>(*days);
  }
  row.untouched_by_user = st.column_int64(26) != 0;
  row.updated_at = st.column_int64(27);
  row.created_at = st.column_int64(28);
  // Null leaves the field at its default, while a stored number out of range sets it to 0 through
  // rev_of.
  if (auto locked = opt_int(st, 29)) row.locked_rev = rev_of(*locked);
  row.conflict_copy_of = opt_uuid<ids::DraftId>(st, 30);
  row.facts_changed_at = opt_int(st, 31);
  row.active_job_id = opt_uuid<ids::JobId>(st, 32);
  row.remote_check = st.column_int64(33) != 0;
  row.edited_at = opt_int(st, 34);
  if (!st.is_null(35)) {
    if (auto frozen = contract::from_text<Frozen>(st.column_text(35))) row.frozen = *frozen;
  }
  row.creator = opt_text(st, 36);
  row.signature_cleared = st.column_int64(37) != 0;
  row.remote_orphan = st.column_int64(38) != 0;
  return row;
}

// Uses its own shorter order of ten columns: index 4 holds the recipients here but the replied-to
// message in from_row, so the two need different queries. Fields not set here, such as cc and
// attachments, hold defaults and say nothing about the stored draft.
DraftRow DraftRow::list_row(const store::Statement& st) {
  DraftRow row;
  auto id = contract::Uuid::parse(st.column_text(0));
  row.id = id ? ids::DraftId(*id) : ids::DraftId();
  row.account_id = st.column_int64(1);
  row.conversation_id = opt_int(st, 2);
  row.subject = st.column_text(3);
  row.to = recipients(st, 4);
  row.doc = lenient<DocV1>(st, 5);
  row.origin = origin_of(st.column_text(6));
  row.state = state_of(st.column_text(7));
  row.remote_state = remote_state_of(st.column_text(8));
  row.updated_at = st.column_int64(9);
  return row;
}

// Builds a text that is equal for equal headers. Attachments enter by id alone and in list order,
// so reordering them changes the text, while a change to the body does not.
ApiResult<std::string> DraftRow::headers_json() const {
  auto attachment_ids = nlohmann::json::array();
  for (const auto& a : attachments) attachment_ids.push_back(a.id);
  // A missing id is written as null, so the key is present either way.
  auto id_or_null = [](const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  // nlohmann's object keeps its keys sorted, which is the order the revision text needs.
  nlohmann::json headers = {{"attachments", std::move(attachment_ids)},
                            {"bcc", recipients_json(bcc)},
                            {"cc", recipients_json(cc)},
                            {"identityId", id_or_null(identity_id)},
                            {"signatureId", id_or_null(signature_id)},
                            {"subject", subject},
                            {"to", recipients_json(to)}};
  auto text = contract::to_text(contract::AnyValue(headers));
  if (!text) return std::unexpected(db::encoding_failed());
  return std::move(*text);
}

}  // namespace orvel::compose
