/*
 * Sorts attachments into kinds and describes the request records for attachments, contacts, gating
 * and paging. attachment_kind walks an ordered rule table and returns a filter value;
 * AttachmentListInput::admits tests such a value against the request, and page_size turns the
 * requested limit into a usable one. The rest is data: an ORVEL_CONTRACT_TYPE body builds its
 * TypeInfo once, in a static local, and returns that object on later calls. register_people_types
 * then adds the described types to a Catalogue.
 */
#include "orvel/contract/types/people.h"
#include "orvel/contract/catalogue.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/text.h"
#include "type_registration.h"

namespace orvel::contract::types::people {

namespace {
// Names for AttachmentKindFilter, with no enumerator beside them, so keep their order in step with
// the enum. It is not the order of kind_rules, which tests documents last.
constexpr std::array<std::string_view, 6> kKindNames = {"images",   "documents", "pdf",
                                                        "calendar", "archives",  "other"};
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

// One row of the kind table: MIME types matched exactly, MIME prefixes, file-name endings.
struct KindRule {
  AttachmentKindFilter kind;
  // Compared for equality with lowered input, so entries must be lower case.
  std::vector<std::string_view> mime_types;
  std::vector<std::string_view> mime_prefixes;
  // The dot belongs to the entry: a bare "key" would also fit a file named "monkey".
  std::vector<std::string_view> endings;
};

// Tested in this order; the first match wins.
const std::array<KindRule, 5>& kind_rules() {
  // Built on the first call and then shared; the views point at string literals, which live as
  // long as the program. Row order decides overlaps: text/plain named invite.ics is kCalendar
  // here, but would be kDocuments if the last row came before the calendar row.
  static const std::array<KindRule, 5> rules = {{
      {AttachmentKindFilter::kImages, {}, {"image/"}, {}},
      {AttachmentKindFilter::kPdf, {"application/pdf"}, {}, {".pdf"}},
      {AttachmentKindFilter::kCalendar, {"text/calendar", "application/ics"}, {}, {".ics"}},
      {AttachmentKindFilter::kArchives,
       {"application/zip", "application/x-zip-compressed", "application/x-7z-compressed",
        "application/x-rar-compressed", "application/vnd.rar", "application/gzip",
        "application/x-tar"},
       {},
       {".zip", ".7z", ".rar", ".gz", ".tar"}},
      {AttachmentKindFilter::kDocuments,
       {"application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
        "application/rtf", "text/plain", "text/csv", "text/markdown"},
       {"application/vnd.openxmlformats", "application/vnd.oasis.opendocument"},
       {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".txt", ".csv", ".rtf",
        ".pages", ".numbers", ".key"}},
  }};
  return rules;
}

// One hit in any of the three lists is enough, and an empty list never hits, because any_of over
// nothing is false. Both strings must be lowered by the caller.
bool matches(const KindRule& rule, std::string_view mime, std::string_view name) {
  auto in = [](const std::vector<std::string_view>& list, auto pred) {
    return std::any_of(list.begin(), list.end(), pred);
  };
  return in(rule.mime_types, [&](std::string_view m) { return mime == m; }) ||
         in(rule.mime_prefixes, [&](std::string_view p) { return mime.starts_with(p); }) ||
         in(rule.endings, [&](std::string_view e) { return name.ends_with(e); });
}

}  // namespace

// Lowers both inputs, then returns the kind of the first row that fits. With
// application/octet-stream and Report.PDF no MIME entry fits, but the ending gives kPdf. image/png
// named scan.pdf gives kImages, as that row comes first. Two empty strings fit nothing and give
// kOther.
AttachmentKindFilter attachment_kind(std::string_view mime_type, std::string_view file_name) {
  const std::string mime = text::lower(mime_type);
  const std::string name = text::lower(file_name);
  for (const auto& rule : kind_rules()) {
    if (matches(rule, mime, name)) return rule.kind;
  }
  return AttachmentKindFilter::kOther;
}

// An absent limit gives 50. A present one is held between 1 and 200, so 0 becomes 1 and 500
// becomes 200, and a page is never empty by request.
std::uint32_t AttachmentListInput::page_size() const {
  if (!limit) return kDefaultPageSize;
  // The type is spelled out because 1 is an int and kMaxPageSize is not, so deduction would fail.
  return std::clamp<std::uint32_t>(*limit, 1, kMaxPageSize);
}

// Without a kind, everything but calendar files passes; asking for kCalendar is the way to get
// those. With a kind only an equal one passes, so kDocuments does not admit a file judged kPdf.
bool AttachmentListInput::admits(AttachmentKindFilter file_kind) const {
  return kind ? *kind == file_kind : file_kind != AttachmentKindFilter::kCalendar;
}

// A field call belongs to the variant opened just before it, as the member pointers show, so the
// pairs must stay together. Each of the three cases carries exactly one id.
ORVEL_CONTRACT_TYPE(AttachmentScope) {
  static const TypeInfo info = UnionBuilder<AttachmentScope>("AttachmentScope")
                                   .variant<AttachmentScopeThread>("thread", "Thread")
                                   .field("threadId", &AttachmentScopeThread::thread_id)
                                   .variant<AttachmentScopeContact>("contact", "Contact")
                                   .field("contactId", &AttachmentScopeContact::contact_id)
                                   .variant<AttachmentScopeAccount>("account", "Account")
                                   .field("accountId", &AttachmentScopeAccount::account_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachmentKindFilter) {
  static const TypeInfo info =
      EnumBuilder<AttachmentKindFilter>("AttachmentKindFilter").values(kKindNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachmentListInput) {
  using A = AttachmentListInput;
  static const TypeInfo info = RecordBuilder<A>("AttachmentListInput", Strictness::kStrict)
                                   .field("scope", &A::scope)
                                   .field("kind", &A::kind, Presence::kOptional)
                                   .field("cursor", &A::cursor, Presence::kOptional)
                                   .field("limit", &A::limit, Presence::kOptional)
                                   .build();
  return info;
}

// Both ids are optional, so the description by itself accepts neither or both; choosing between
// them is left to the code that uses the input.
ORVEL_CONTRACT_TYPE(ContactGetInput) {
  using C = ContactGetInput;
  static const TypeInfo info = RecordBuilder<C>("ContactGetInput", Strictness::kStrict)
                                   .field("contactId", &C::contact_id, Presence::kOptional)
                                   .field("participantId", &C::participant_id, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ContactUpdateInput) {
  using C = ContactUpdateInput;
  static const TypeInfo info = RecordBuilder<C>("ContactUpdateInput", Strictness::kStrict)
                                   .field("contactId", &C::contact_id)
                                   .field("displayName", &C::display_name, Presence::kPatchKeep)
                                   .field("company", &C::company, Presence::kPatchKeep)
                                   .field("title", &C::title, Presence::kPatchKeep)
                                   .field("notes", &C::notes, Presence::kPatchKeep)
                                   // The patches default to keep, so an array may end
                                   // after the id.
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ContactMergeInput) {
  static const TypeInfo info =
      RecordBuilder<ContactMergeInput>("ContactMergeInput", Strictness::kStrict)
          .field("from", &ContactMergeInput::from)
          .field("into", &ContactMergeInput::into)
          .build();
  return info;
}

// The field order is the reverse of ContactMergeInput, which has from first. By name the two read
// alike, but input given as an array goes by position, so the same pair of ids would swap roles.
ORVEL_CONTRACT_TYPE(ContactMergePreviewInput) {
  static const TypeInfo info =
      RecordBuilder<ContactMergePreviewInput>("ContactMergePreviewInput", Strictness::kStrict)
          .field("into", &ContactMergePreviewInput::into)
          .field("from", &ContactMergePreviewInput::from)
          .build();
  return info;
}

// Only q is required. The optional fields stand after it, which lets an array end early; a new one
// belongs at the end so that earlier positions keep their meaning.
ORVEL_CONTRACT_TYPE(ContactSuggestInput) {
  using C = ContactSuggestInput;
  static const TypeInfo info = RecordBuilder<C>("ContactSuggestInput", Strictness::kStrict)
                                   .field("q", &C::q)
                                   .field("accountId", &C::account_id, Presence::kOptional)
                                   .field("limit", &C::limit, Presence::kOptional)
                                   .field("accountIds", &C::account_ids, Presence::kOptional)
                                   .field("fromAddress", &C::from_address, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(GateListInput) {
  using G = GateListInput;
  static const TypeInfo info = RecordBuilder<G>("GateListInput", Strictness::kStrict)
                                   .field("accountIds", &G::account_ids, Presence::kOptional)
                                   .field("cursor", &G::cursor, Presence::kOptional)
                                   .field("limit", &G::limit, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CursorInput) {
  static const TypeInfo info = RecordBuilder<CursorInput>("CursorInput", Strictness::kStrict)
                                   .field("cursor", &CursorInput::cursor, Presence::kOptional)
                                   .field("limit", &CursorInput::limit, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ParticipantIdInput) {
  static const TypeInfo info =
      RecordBuilder<ParticipantIdInput>("ParticipantIdInput", Strictness::kStrict)
          .field("participantId", &ParticipantIdInput::participant_id)
          .build();
  return info;
}

}  // namespace orvel::contract::types::people

namespace orvel::contract {

// Describing a type above does not add it to the catalogue; it also needs a line here. The scope
// and kind types come before AttachmentListInput, which has a field for each.
void register_people_types(Catalogue& catalogue) {
  namespace people = types::people;
  catalogue.add<people::AttachmentScope>();
  catalogue.add<people::AttachmentKindFilter>();
  catalogue.add<people::AttachmentListInput>();
  catalogue.add<people::ContactGetInput>();
  catalogue.add<people::ContactUpdateInput>();
  catalogue.add<people::ContactMergeInput>();
  catalogue.add<people::ContactMergePreviewInput>();
  catalogue.add<people::ContactSuggestInput>();
  catalogue.add<people::GateListInput>();
  catalogue.add<people::CursorInput>();
  catalogue.add<people::ParticipantIdInput>();
}

}  // namespace orvel::contract
