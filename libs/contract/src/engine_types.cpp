// Registers the identifiers, wire primitives, errors and shared enumerations.
#include "orvel/contract/catalogue.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "type_registration.h"

namespace orvel::contract {

// The calls pass a type and no value, so what the catalogue holds comes from the type's own
// declaration. A changed name or field is edited there, not here.
void register_engine_types(Catalogue& c) {
  using namespace ids;
  // First, so that the text patch keeps the plain definition name "Patch".
  c.add<wire::Patch<std::string>>();
  // These names resolve through the using-directive above. Any further Patch instantiation belongs
  // after the text patch, or it would take the plain name.
  c.add<AccountId>();
  c.add<ThreadId>();
  c.add<MessageId>();
  c.add<ParticipantId>();
  c.add<ContactId>();
  c.add<LabelId>();
  c.add<AttachmentId>();
  c.add<ViewId>();
  c.add<SavedSearchId>();
  c.add<FlowId>();
  c.add<McpServerId>();
  c.add<ContextGroupId>();
  c.add<IdentityId>();
  c.add<TodoId>();
  c.add<SuggestionId>();
  c.add<RuleId>();
  c.add<SignatureId>();
  c.add<CalendarId>();
  c.add<EventId>();
  c.add<KnowledgeEntityId>();
  c.add<KnowledgeItemId>();
  c.add<KnowledgeSourceId>();
  c.add<AiEventId>();
  c.add<DraftId>();
  c.add<CommitmentId>();
  c.add<FlowRunId>();
  c.add<McpClientId>();
  c.add<NoticeId>();
  c.add<ResearchId>();
  c.add<ActionId>();
  c.add<ApprovalId>();
  c.add<OutboxId>();
  c.add<JobId>();
  c.add<FindingId>();
  c.add<RemoteId>();
  c.add<CommandId>();

  c.add<wire::Ts>();
  c.add<wire::Rev>();
  c.add<wire::Empty>();
  c.add<wire::Money>();
  // AnyValue keeps raw JSON: the reader stores the captured value in it without checking a
  // structure.
  c.add<AnyValue>();

  // ApiError refers to the other types of this group: its details are an ErrorDetails, which in
  // turn holds field errors and a credits reason.
  c.add<error::ApiError>();
  c.add<error::ErrorCode>();
  c.add<error::ErrorDetails>();
  c.add<error::FieldError>();
  c.add<error::CreditsReason>();

  // Not everything here is an enumeration: ViewKey wraps a string, and Badge is a union with
  // fields.
  c.add<enums::ViewKey>();
  c.add<enums::SystemView>();
  c.add<enums::Topic>();
  c.add<enums::Scope>();
  c.add<enums::Origin>();
  c.add<enums::Category>();
  c.add<enums::Badge>();
  c.add<enums::NotificationKind>();
  c.add<enums::Autonomy>();
  c.add<enums::Task>();
  c.add<enums::LlmProvider>();
  c.add<enums::PolicyScope>();
  c.add<enums::ImagePolicy>();
  c.add<enums::PartStat>();
  c.add<enums::UnsubMethod>();
}

}  // namespace orvel::contract
