// Registers the common, query, people, MCP-input and calendar records with the catalogue.
#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/mcp.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"

namespace orvel::contract {

// Fills the catalogue it is given and keeps nothing itself. A record described elsewhere is added
// by this function only if it has a line here, so a new type takes two edits. The list must also
// be kept equal by hand to that of the function of the same name that takes a Catalog.
void register_records_a_types(Catalogue& catalogue) {
  namespace common = types::common;
  namespace people = types::people;
  namespace query = types::query;
  namespace sync = types::sync;

  catalogue.add<common::AddressInput>();
  catalogue.add<common::ListSection>();
  catalogue.add<common::ThreadListScope>();
  catalogue.add<common::AccountScope>();
  catalogue.add<common::AddressRef>();
  catalogue.add<common::ItemOutcome>();
  catalogue.add<common::UnsubscribeRoutes>();

  // The same eleven types, in the same order, as in register_people_types.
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
  // register_mcp_types adds this type as well; here it follows the people group, next to the other
  // attachment requests.
  catalogue.add<types::mcp::AttachmentGetInput>();

  // Twenty types in the order of register_query_types, so the two lists can be compared line by
  // line when one of them changes.
  catalogue.add<query::SearchMode>();
  catalogue.add<query::RemoteList>();
  catalogue.add<query::SearchQueryInput>();
  catalogue.add<query::ThreadListInput>();
  catalogue.add<query::ThreadIdInput>();
  catalogue.add<query::ViewCountsInput>();
  catalogue.add<query::ViewIdInput>();
  catalogue.add<query::ViewReorderInput>();
  catalogue.add<query::ViewActivateInput>();
  catalogue.add<query::SearchParseInput>();
  catalogue.add<query::SearchSuggestInput>();
  catalogue.add<query::SearchRemoteInput>();
  catalogue.add<query::ListRemoteInput>();
  catalogue.add<query::ThreadGetManyInput>();
  catalogue.add<query::SavedSearchIdInput>();
  catalogue.add<query::CalendarEventsInput>();
  catalogue.add<query::ThreadRowPlacement>();
  catalogue.add<query::AiChipKind>();
  catalogue.add<query::AiChip>();
  catalogue.add<query::ThreadRow>();

  // Small types such as RecurrenceDay and EventReminder stand ahead of the event draft and patch,
  // and the requests that act on an event come after those.
  catalogue.add<sync::RecurrenceScope>();
  catalogue.add<sync::RecurrenceFreq>();
  catalogue.add<sync::RecurrenceWeekday>();
  catalogue.add<sync::ReminderMethod>();
  catalogue.add<sync::SendUpdates>();
  catalogue.add<sync::RecurrenceDay>();
  catalogue.add<sync::Recurrence>();
  catalogue.add<sync::EventReminder>();
  catalogue.add<sync::EventAttendeeInput>();
  catalogue.add<sync::ConferenceInput>();
  catalogue.add<sync::CalendarEventDraft>();
  catalogue.add<sync::CalendarEventPatch>();
  catalogue.add<sync::CalendarEventUpdateInput>();
  catalogue.add<sync::CalendarEventDeleteInput>();
  catalogue.add<sync::CalendarRsvpInput>();
  catalogue.add<sync::CalendarEventRetryInput>();
  catalogue.add<sync::MessageIdInput>();
}

}  // namespace orvel::contract
