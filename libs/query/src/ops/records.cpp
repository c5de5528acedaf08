// The JSON forms of the records the query operations answer with, declared once for the
// contract's codec engine.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/operation.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "records.h"

namespace orvel::query {

// Maps the C++ records of thread details and search answers to JSON, one description per type,
// each pairing a key with a member. A description is a function-local static, built on the first
// request and returned by reference afterwards. The declarations come first, so that a record can
// use the description of a type defined further down, as ThreadDetail does with its messages.
// detail_json applies the descriptions to a whole ThreadDetail and yields the value that
// thread.get answers with.
ORVEL_CONTRACT_TYPE(MessageSecurity);
ORVEL_CONTRACT_TYPE(AttachmentDanger);
ORVEL_CONTRACT_TYPE(AttachmentItem);
ORVEL_CONTRACT_TYPE(ExtractionItem);
ORVEL_CONTRACT_TYPE(ClassificationView);
ORVEL_CONTRACT_TYPE(AiBar);
ORVEL_CONTRACT_TYPE(UnsubscribeInfo);
ORVEL_CONTRACT_TYPE(MessageView);
ORVEL_CONTRACT_TYPE(ThreadDetail);

}  // namespace orvel::query

namespace orvel::query {

using contract::EnumBuilder;
using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;

// The enum builder receives these names without the enumerators beside them, so the pairing rests
// on position. Keep the order in step with AttachmentDanger; swapping two entries would compile
// and mislabel attachments.
constexpr std::array<std::string_view, 3> kDangerNames = {"openable", "in_app", "save_only"};

// The answer of thread.getMany. Its contract name is "ThreadRowsOutput", not the name of the C++
// type.
ORVEL_CONTRACT_TYPE(RowsAtRev) {
  // The language guarantees that a local static is initialised once even when several threads
  // arrive together, so no lock is needed and the returned reference stays valid.
  static const TypeInfo info = RecordBuilder<RowsAtRev>("ThreadRowsOutput")
                                   .field("rows", &RowsAtRev::rows)
                                   .field("rev", &RowsAtRev::rev)
                                   .unpublished()
                                   .build();
  return info;
}

// Shared by lexical and semantic search, so "mode" tells the client which of the two answered; a
// semantic request can come back as a lexical one.
ORVEL_CONTRACT_TYPE(SearchOutput) {
  using S = SearchOutput;
  // Events are marked kOmitEmpty because many answers have none: search_query asks for them only
  // for the UI, and the semantic path adds them only to the first page.
  static const TypeInfo info = RecordBuilder<S>("SearchOutput")
                                   .field("page", &S::page)
                                   .field("mode", &S::mode)
                                   .field("chips", &S::chips)
                                   .field("remoteAvailable", &S::remote_available)
                                   .field("events", &S::events, Presence::kOmitEmpty)
                                   .unpublished()
                                   .build();
  return info;
}

// The keys are camel case and the members snake case, so each pair is spelled out; renaming a
// member leaves the JSON key as it is.
ORVEL_CONTRACT_TYPE(MessageSecurity) {
  using S = MessageSecurity;
  static const TypeInfo info = RecordBuilder<S>("MessageSecurity")
                                   .field("lookalike", &S::lookalike)
                                   .field("newSender", &S::new_sender)
                                   .field("displayNameSpoof", &S::display_name_spoof)
                                   .field("replyToMismatch", &S::reply_to_mismatch)
                                   .field("linkMismatch", &S::link_mismatch)
                                   .field("hiddenText", &S::hidden_text)
                                   .unpublished()
                                   .build();
  return info;
}

// An enum description, written as one of the kDangerNames strings wherever AttachmentItem has its
// "danger" field.
ORVEL_CONTRACT_TYPE(AttachmentDanger) {
  static const TypeInfo info =
      EnumBuilder<AttachmentDanger>("AttachmentDanger").values(kDangerNames).unpublished().build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachmentItem) {
  using A = AttachmentItem;
  // The key is "inline" while the member is is_inline, since inline is a reserved word in C++. The
  // inspection flag is the one field here with a presence option.
  static const TypeInfo info =
      RecordBuilder<A>("AttachmentItem")
          .field("attachmentId", &A::attachment_id)
          .field("messageId", &A::message_id)
          .field("filename", &A::filename)
          .field("mime", &A::mime)
          .field("size", &A::size)
          .field("danger", &A::danger)
          .field("cached", &A::cached)
          .field("inline", &A::is_inline)
          .field("needsInspection", &A::needs_inspection, Presence::kOmitEmpty)
          .unpublished()
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ExtractionItem) {
  using E = ExtractionItem;
  // "data" is described through its own member type, so a change to the shape of an extraction is
  // made there and not here.
  static const TypeInfo info = RecordBuilder<E>("ExtractionItem")
                                   .field("extractionId", &E::extraction_id)
                                   .field("messageId", &E::message_id)
                                   .field("data", &E::data)
                                   .unpublished()
                                   .build();
  return info;
}

// The contract's enum written out in place, as these unpublished records always show it.
const TypeInfo& inline_decided_by() {
  // Built from a copy because the description returned by type_of belongs to the contract and
  // other records use it too.
  static const TypeInfo info = [] {
    TypeInfo t = contract::type_of<DecidedBy>();
    // Clears the flag on the copy only; the contract's own DecidedBy keeps its setting.
    t.published = false;
    return t;
  }();
  return info;
}

// The contract name is "Classification", without the suffix of the C++ type.
ORVEL_CONTRACT_TYPE(ClassificationView) {
  using C = ClassificationView;
  // field_as names the function that supplies the description of decided_by, where the plain field
  // call would leave the choice to the member's type.
  static const TypeInfo info = RecordBuilder<C>("Classification")
                                   .field("placement", &C::placement)
                                   .field("category", &C::category, Presence::kOptional)
                                   .field("urgent", &C::urgent)
                                   .field("why", &C::why, Presence::kOptional)
                                   .field("confidence", &C::confidence, Presence::kOptional)
                                   .field_as("decidedBy", &C::decided_by, &inline_decided_by)
                                   .unpublished()
                                   .build();
  return info;
}

// Describes the AI bar of one message; MessageView holds it as an optional field.
ORVEL_CONTRACT_TYPE(AiBar) {
  // decidedBy goes through the same helper as in ClassificationView, so the two records show that
  // enum alike. Draft and category are optional, as a bar may have neither.
  static const TypeInfo info = RecordBuilder<AiBar>("AiBar")
                                   .field("suggestionId", &AiBar::suggestion_id)
                                   .field("kind", &AiBar::kind)
                                   .field("why", &AiBar::why)
                                   .field("confidence", &AiBar::confidence)
                                   .field("draftId", &AiBar::draft_id, Presence::kOptional)
                                   .field("category", &AiBar::category, Presence::kOptional)
                                   .field_as("decidedBy", &AiBar::decided_by, &inline_decided_by)
                                   .field("snoozeUntil", &AiBar::snooze_until, Presence::kOmitEmpty)
                                   .unpublished()
                                   .build();
  return info;
}

// Known to clients as "Unsubscribe". Only the methods are a plain field; host and list id may be
// missing.
ORVEL_CONTRACT_TYPE(UnsubscribeInfo) {
  using U = UnsubscribeInfo;
  static const TypeInfo info = RecordBuilder<U>("Unsubscribe")
                                   .field("methods", &U::methods)
                                   .field("host", &U::host, Presence::kOptional)
                                   .field("listId", &U::list_id, Presence::kOptional)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(MessageView) {
  using M = MessageView;
  // Classification, AI bar, unsubscribe data and language are optional, so a client must cope with
  // a message that has none of them. Attachments, badges and extractions are plain fields.
  static const TypeInfo info =
      RecordBuilder<M>("MessageView")
          .field("messageId", &M::message_id)
          .field("threadId", &M::thread_id)
          .field("accountId", &M::account_id)
          .field("from", &M::from)
          .field("to", &M::to)
          .field("cc", &M::cc)
          .field("bcc", &M::bcc)
          .field("replyTo", &M::reply_to)
          .field("date", &M::date)
          .field("subject", &M::subject)
          .field("snippet", &M::snippet)
          .field("unread", &M::unread)
          .field("starred", &M::starred)
          .field("isOutgoing", &M::is_outgoing)
          .field("isDraft", &M::is_draft)
          .field("bodyCached", &M::body_cached)
          .field("lang", &M::lang, Presence::kOptional)
          .field("auth", &M::auth)
          .field("security", &M::security)
          .field("attachments", &M::attachments)
          .field("badges", &M::badges)
          .field("classification", &M::classification, Presence::kOptional)
          .field("aiBar", &M::ai_bar, Presence::kOptional)
          .field("extractions", &M::extractions)
          .field("unsubscribe", &M::unsubscribe, Presence::kOptional)
          .field("labelIds", &M::label_ids)
          .field("forwarded", &M::forwarded)
          .field("attachmentsPending", &M::attachments_pending, Presence::kOmitEmpty)
          .unpublished()
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ThreadDetail) {
  using D = ThreadDetail;
  // "historyIncomplete" is written as it stands in the record. thread_get may turn it off between
  // reading the detail and calling detail_json, so the value sent can differ from the one
  // threads::get found.
  static const TypeInfo info =
      RecordBuilder<D>("ThreadDetail")
          .field("thread", &D::thread)
          .field("accountId", &D::account_id)
          .field("subject", &D::subject)
          .field("baseSubject", &D::base_subject)
          .field("messages", &D::messages)
          .field("draftIds", &D::draft_ids)
          .field("rev", &D::rev)
          .field("historyIncomplete", &D::history_incomplete)
          .field("unsubscribedAt", &D::unsubscribed_at, Presence::kOmitEmpty)
          .unpublished()
          .build();
  return info;
}

// Takes the finished detail by const reference, so changes to it must be made before this call.
ApiResult<contract::AnyValue> detail_json(const ThreadDetail& detail) {
  auto written = contract::to_value(detail);
  // The encoder's own error is dropped and replaced by the contract's general encoding failure, so
  // callers see one error whichever field could not be written.
  if (!written) return std::unexpected(contract::output_encoding_failed());
  // Moves the encoded value, as a long conversation can be large.
  return contract::AnyValue(std::move(*written));
}

}  // namespace orvel::query
