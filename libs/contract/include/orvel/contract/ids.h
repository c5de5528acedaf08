// ids.h: the identifier types. Each is its own type, so one kind of id can never stand
// where another is expected. Row ids are signed 64-bit integers (JSON integers), UUID ids
// are written as lower-case hyphenated text, text ids as their string.
//
//   ids::AccountId a{42};                 // JSON 42, displays "42"
//   auto d = ids::DraftId::generate();    // a new version 7 UUID
//   std::unordered_map<ids::ThreadId, int> m;
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "orvel/contract/codec.h"

namespace orvel::contract::ids {

// Integer identifier: the row id of the local database row that the thing lives in.
template <class Tag>
class IntId {
 public:
  constexpr IntId() = default;
  // Explicit, so a bare integer never turns into an id unnoticed. An id of one tag has no
  // conversion to another either: a caller has to go through value() and name the new type.
  constexpr explicit IntId(std::int64_t value) : value_(value) {}
  constexpr std::int64_t value() const { return value_; }
  std::string to_string() const { return std::to_string(value_); }
  // The default also supplies ==. Order is that of the signed number, so -1 sorts before 0, and
  // two ids compare only when they share a tag.
  friend constexpr auto operator<=>(const IntId&, const IntId&) = default;

 private:
  // The initializer makes a default-built id 0 instead of an indeterminate number.
  std::int64_t value_ = 0;
};

// UUID identifier; tags with kVersion7 get generate().
template <class Tag>
class UuidId {
 public:
  UuidId() = default;
  explicit UuidId(const Uuid& value) : value_(value) {}
  // The constraint is checked per tag: with kVersion7 false a call to generate() does not compile,
  // while the rest of the class stays usable. Code that needs a new id of such a tag has to bring
  // its own Uuid.
  static UuidId generate() requires Tag::kVersion7 { return UuidId(Uuid::v7()); }
  const Uuid& value() const { return value_; }
  std::string to_string() const { return value_.to_string(); }
  // Order and equality are those of Uuid, the only member.
  friend auto operator<=>(const UuidId&, const UuidId&) = default;

 private:
  Uuid value_;
};

// Text identifier: an identifier that some other party chose.
template <class Tag>
class TextId {
 public:
  TextId() = default;
  // Taken by value and then moved, so a caller that hands over a temporary string pays for no
  // copy. The text is not checked: an empty string is accepted and kept.
  explicit TextId(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }
  // Unlike to_string() of the other two templates this returns a reference, valid only while the
  // id lives and is not assigned to. Copy the string if the id is a temporary.
  const std::string& to_string() const { return value_; }
  // Text is compared as std::string compares it, with no case folding: "A1" and "a1" are different
  // ids.
  friend auto operator<=>(const TextId&, const TextId&) = default;

 private:
  std::string value_;
};

// A tag carries compile-time constants and no data, so it adds nothing to the size of an id.
// id_type_info reads the name, the description and the published flag; kVersion7 only decides
// whether UuidId offers generate().
#define ORVEL_ID_TAG(Tag, Name, Published, Description)      \
  struct Tag {                                               \
    static constexpr const char* kName = Name;               \
    static constexpr bool kPublished = Published;            \
    static constexpr bool kVersion7 = false;                 \
    static constexpr const char* kDescription = Description; \
  }
// Has to define the same four constants as ORVEL_ID_TAG, since id_type_info and UuidId read them
// by name from either kind of tag.
#define ORVEL_ID_TAG_V7(Tag, Name, Published, Description)   \
  struct Tag {                                               \
    static constexpr const char* kName = Name;               \
    static constexpr bool kPublished = Published;            \
    static constexpr bool kVersion7 = true;                  \
    static constexpr const char* kDescription = Description; \
  }

// The quoted name, not the C++ alias, is what ends up in the TypeInfo. Renaming the alias alone
// leaves the described name as it was.
ORVEL_ID_TAG(AccountTag, "AccountId", true, "A connected provider account (one mailbox).");
ORVEL_ID_TAG(ThreadTag, "ThreadId", true,
             "A conversation: one provider thread in one account; the user interface calls it "
             "a thread.");
ORVEL_ID_TAG(MessageTag, "MessageId", true, "One provider copy of a message.");
ORVEL_ID_TAG(ParticipantTag, "ParticipantId", true,
             "An address-like handle (an e-mail address at present).");
ORVEL_ID_TAG(ContactTag, "ContactId", true, "A person with one or more participants.");
ORVEL_ID_TAG(LabelTag, "LabelId", true, "A provider label or folder.");
ORVEL_ID_TAG(AttachmentTag, "AttachmentId", true,
             "One MIME part, with its danger class, whose bytes are fetched lazily.");
ORVEL_ID_TAG(ViewTag, "ViewId", true, "One row of view_def (a view pill).");
ORVEL_ID_TAG(SavedSearchTag, "SavedSearchId", true, "A saved search chip.");
ORVEL_ID_TAG(FlowTag, "FlowId", true, "A workflow instance.");
ORVEL_ID_TAG(McpServerTag, "McpServerId", true, "An outside MCP server configured for workflows.");
ORVEL_ID_TAG(ContextGroupTag, "ContextGroupId", true,
             "An AI and knowledge isolation group (by default one per account).");
ORVEL_ID_TAG(IdentityTag, "IdentityId", true, "A sendable From address (Gmail send-as).");
ORVEL_ID_TAG(TodoTag, "TodoId", true, "An AI to-do.");
ORVEL_ID_TAG(SuggestionTag, "SuggestionId", true, "A review-queue proposal.");
ORVEL_ID_TAG(RuleTag, "RuleId", true, "A sender or rule route, learned ones included.");
ORVEL_ID_TAG(SignatureTag, "SignatureId", true, "A signature.");
ORVEL_ID_TAG(CalendarTag, "CalendarId", true, "A calendar (selected for Home and availability).");
ORVEL_ID_TAG(EventTag, "EventId", true, "A calendar event.");
ORVEL_ID_TAG(KnowledgeEntityTag, "KnowledgeEntityId", true,
             "A knowledge entity (person, company or project).");
ORVEL_ID_TAG(KnowledgeItemTag, "KnowledgeItemId", true,
             "A knowledge item (a current, durable or historical fact).");
ORVEL_ID_TAG(KnowledgeSourceTag, "KnowledgeSourceId", true,
             "A message that the owner rated for the knowledge base (the kept copy behind "
             "\"In KB\").");
ORVEL_ID_TAG(AiEventTag, "AiEventId", true,
             "An event that the AI made from mail and that the owner has not confirmed yet "
             "(local only, never on the provider).");
// With false as third argument the description is still built and usable, but is marked as not
// published.
ORVEL_ID_TAG(FlowRunTag, "FlowRunId", false, "One run of a workflow.");
ORVEL_ID_TAG(McpClientTag, "McpClientId", false, "An outside MCP client record.");
ORVEL_ID_TAG(NoticeTag, "NoticeId", false, "A system notice.");
ORVEL_ID_TAG(ResearchTag, "ResearchId", false, "A research request.");
ORVEL_ID_TAG_V7(DraftTag, "DraftId", true, "A local draft.");
ORVEL_ID_TAG_V7(CommitmentTag, "CommitmentId", true, "A commitment span in an AI draft.");
ORVEL_ID_TAG_V7(ActionTag, "ActionId", false, "A journaled action.");
ORVEL_ID_TAG_V7(ApprovalTag, "ApprovalId", false, "An approval request.");
ORVEL_ID_TAG_V7(OutboxTag, "OutboxId", false, "An outbox entry.");
ORVEL_ID_TAG_V7(JobTag, "JobId", false, "A running stream job of the operation dispatcher.");
// Findings need only be unique; time-ordered ones serve as well as any.
ORVEL_ID_TAG_V7(FindingTag, "FindingId", false, "One proofreading finding.");
ORVEL_ID_TAG(RemoteTag, "RemoteId", false,
             "The provider's own identifier of a remote object (for example a Gmail message "
             "id).");
ORVEL_ID_TAG(CommandTag, "CommandId", false,
             "The identifier of a native menu command, as the menu table lists it.");

#undef ORVEL_ID_TAG
#undef ORVEL_ID_TAG_V7

using AccountId = IntId<AccountTag>;
using ThreadId = IntId<ThreadTag>;
using MessageId = IntId<MessageTag>;
using ParticipantId = IntId<ParticipantTag>;
using ContactId = IntId<ContactTag>;
using LabelId = IntId<LabelTag>;
using AttachmentId = IntId<AttachmentTag>;
using ViewId = IntId<ViewTag>;
using SavedSearchId = IntId<SavedSearchTag>;
using FlowId = IntId<FlowTag>;
using McpServerId = IntId<McpServerTag>;
using ContextGroupId = IntId<ContextGroupTag>;
using IdentityId = IntId<IdentityTag>;
using TodoId = IntId<TodoTag>;
using SuggestionId = IntId<SuggestionTag>;
using RuleId = IntId<RuleTag>;
using SignatureId = IntId<SignatureTag>;
using CalendarId = IntId<CalendarTag>;
using EventId = IntId<EventTag>;
using KnowledgeEntityId = IntId<KnowledgeEntityTag>;
using KnowledgeItemId = IntId<KnowledgeItemTag>;
using KnowledgeSourceId = IntId<KnowledgeSourceTag>;
using AiEventId = IntId<AiEventTag>;
using FlowRunId = IntId<FlowRunTag>;
using McpClientId = IntId<McpClientTag>;
using NoticeId = IntId<NoticeTag>;
using ResearchId = IntId<ResearchTag>;
using DraftId = UuidId<DraftTag>;
using CommitmentId = UuidId<CommitmentTag>;
using ActionId = UuidId<ActionTag>;
using ApprovalId = UuidId<ApprovalTag>;
using OutboxId = UuidId<OutboxTag>;
using JobId = UuidId<JobTag>;
using FindingId = UuidId<FindingTag>;
using RemoteId = TextId<RemoteTag>;
using CommandId = TextId<CommandTag>;

}  // namespace orvel::contract::ids

namespace orvel::contract {

namespace detail {
// Shared body of the three TypeOf specializations below. Each combination of Id, Tag and Inner is
// its own instantiation and so has its own static.
template <class Id, class Tag, class Inner>
const TypeInfo& id_type_info() {
  // Initialized on the first call, and only once even if threads race for it. The lambda returns
  // std::cref because its deduced return type would otherwise drop the reference and copy the
  // TypeInfo; info would then name that copy and not the interned object.
  static const TypeInfo& info = [] {
    TypeInfo i;
    i.shape = Shape::kNewtype;
    i.name = Tag::kName;
    i.description = Tag::kDescription;
    i.published = Tag::kPublished;
    // The address of get is stored, not its result, so the inner description is not built at this
    // point.
    i.inner = &TypeOf<Inner>::get;
    // The operations are made for Id, not Inner, so that create and destroy allocate and delete
    // the same type.
    i.ops = basic_ops<Id>();
    // Every identifier holds exactly its inner value.
    static_assert(sizeof(Id) == sizeof(Inner));
    // The value is the sole member and sits at offset 0, so the pointer passes through unchanged,
    // where newtype_info has to add an offset. A second member, say a bool beside the 64-bit
    // integer, would grow the id past 8 bytes and stop the build at the assertion above.
    i.ops.inner = [](void* p) -> void* { return p; };
    i.ops.cinner = [](const void* p) -> const void* { return p; };
    return std::cref(intern(std::move(i)));
  }();
  return info;
}
}  // namespace detail

// Matches every tag, so a new integer id needs only a tag and an alias, with no description of its
// own.
template <class Tag>
struct TypeOf<ids::IntId<Tag>> {
  static const TypeInfo& get() {
    return detail::id_type_info<ids::IntId<Tag>, Tag, std::int64_t>();
  }
};
template <class Tag>
struct TypeOf<ids::UuidId<Tag>> {
  static const TypeInfo& get() { return detail::id_type_info<ids::UuidId<Tag>, Tag, Uuid>(); }
};
template <class Tag>
struct TypeOf<ids::TextId<Tag>> {
  static const TypeInfo& get() {
    return detail::id_type_info<ids::TextId<Tag>, Tag, std::string>();
  }
};

}  // namespace orvel::contract

template <class Tag>
struct std::hash<orvel::contract::ids::IntId<Tag>> {
  // Hashes the same value that == compares, so equal ids get equal hashes, as unordered containers
  // require.
  std::size_t operator()(const orvel::contract::ids::IntId<Tag>& id) const noexcept {
    return std::hash<std::int64_t>{}(id.value());
  }
};
template <class Tag>
struct std::hash<orvel::contract::ids::UuidId<Tag>> {
  std::size_t operator()(const orvel::contract::ids::UuidId<Tag>& id) const noexcept {
    std::size_t h = 0;
    // Every byte counts, and so does its position: leading bytes 1, 2 give 1 * 131 + 2 = 133,
    // while 2, 1 give 263. Overflow over the whole run is harmless, because std::size_t is
    // unsigned and wraps.
    for (auto b : id.value().bytes) h = h * 131 + b;
    return h;
  }
};
template <class Tag>
struct std::hash<orvel::contract::ids::TextId<Tag>> {
  std::size_t operator()(const orvel::contract::ids::TextId<Tag>& id) const noexcept {
    // Uses the whole text, in step with the comparison of TextId.
    return std::hash<std::string>{}(id.value());
  }
};
