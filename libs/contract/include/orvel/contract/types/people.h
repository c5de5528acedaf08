// Inputs of the people operations: the contact card, contact edits and merges, recipient
// suggestions, the file browser and the Screener gate lists. Every input refuses keys it
// does not declare; the variant bodies of `AttachmentScope` skip them.
//
//   auto in = contract::from_value<people::AttachmentListInput>(input);
//   // {"scope": {"type": "thread", "threadId": 9}, "kind": "pdf"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::people {

struct AttachmentScopeThread {
  ids::ThreadId thread_id;
  friend bool operator==(const AttachmentScopeThread&, const AttachmentScopeThread&) = default;
};
struct AttachmentScopeContact {
  ids::ContactId contact_id;
  friend bool operator==(const AttachmentScopeContact&, const AttachmentScopeContact&) = default;
};
struct AttachmentScopeAccount {
  ids::AccountId account_id;
  friend bool operator==(const AttachmentScopeAccount&, const AttachmentScopeAccount&) = default;
};
// Where the file browser looks; tag "type": thread, contact, account.
using AttachmentScope =
    std::variant<AttachmentScopeThread, AttachmentScopeContact, AttachmentScopeAccount>;
ORVEL_CONTRACT_TYPE(AttachmentScope);

enum class AttachmentKindFilter : std::uint8_t {
  kImages,
  kDocuments,
  kPdf,
  kCalendar,
  kArchives,
  kOther,
};
ORVEL_CONTRACT_TYPE(AttachmentKindFilter);

// The kind the file browser gives an attachment, from its MIME type (the sniffed type, else
// the declared one) and its safe file name; the first matching kind in the order images,
// pdf, calendar, archives, documents wins, else Other. So a PDF is never a document.
[[nodiscard]] AttachmentKindFilter attachment_kind(std::string_view mime_type,
                                                   std::string_view file_name);

// attachment.list: one page of the file browser.
struct AttachmentListInput {
  AttachmentScope scope;
  std::optional<AttachmentKindFilter> kind;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;

  // The page size: 50 when absent, 0 taken as 1, anything above 200 as 200.
  [[nodiscard]] std::uint32_t page_size() const;
  // Whether a file of this kind is listed: the chosen kind only, or every kind but
  // calendar files when none is chosen.
  [[nodiscard]] bool admits(AttachmentKindFilter file_kind) const;
  friend bool operator==(const AttachmentListInput&, const AttachmentListInput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentListInput);

// contact.get: by contact or by one of its addresses; contact_id decides when both are
// given, and the card lookup refuses an input with neither.
struct ContactGetInput {
  std::optional<ids::ContactId> contact_id;
  std::optional<ids::ParticipantId> participant_id;
  friend bool operator==(const ContactGetInput&, const ContactGetInput&) = default;
};
ORVEL_CONTRACT_TYPE(ContactGetInput);

struct ContactUpdateInput {
  ids::ContactId contact_id;
  wire::Patch<std::string> display_name;
  wire::Patch<std::string> company;
  wire::Patch<std::string> title;
  wire::Patch<std::string> notes;
  friend bool operator==(const ContactUpdateInput&, const ContactUpdateInput&) = default;
};
ORVEL_CONTRACT_TYPE(ContactUpdateInput);

// The two merge inputs hold the same keys in opposite orders, which their array forms show.
struct ContactMergeInput {
  std::vector<ids::ContactId> from;
  ids::ContactId into;
  friend bool operator==(const ContactMergeInput&, const ContactMergeInput&) = default;
};
ORVEL_CONTRACT_TYPE(ContactMergeInput);

struct ContactMergePreviewInput {
  ids::ContactId into;
  std::vector<ids::ContactId> from;
  friend bool operator==(const ContactMergePreviewInput&,
                         const ContactMergePreviewInput&) = default;
};
ORVEL_CONTRACT_TYPE(ContactMergePreviewInput);

struct ContactSuggestInput {
  std::string q;
  std::optional<ids::AccountId> account_id;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<std::string> from_address;
  friend bool operator==(const ContactSuggestInput&, const ContactSuggestInput&) = default;
};
ORVEL_CONTRACT_TYPE(ContactSuggestInput);

struct GateListInput {
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const GateListInput&, const GateListInput&) = default;
};
ORVEL_CONTRACT_TYPE(GateListInput);

// gate.history: one page of a keyset-paged list.
struct CursorInput {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const CursorInput&, const CursorInput&) = default;
};
ORVEL_CONTRACT_TYPE(CursorInput);

struct ParticipantIdInput {
  ids::ParticipantId participant_id;
  friend bool operator==(const ParticipantIdInput&, const ParticipantIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(ParticipantIdInput);

}  // namespace orvel::contract::types::people
