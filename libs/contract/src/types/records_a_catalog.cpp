// Registers the common, query, people, MCP-input and calendar records with the catalogue.
#include "orvel/contract/catalog.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/mcp.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"

namespace orvel::contract {

// add gets only a template argument and no object, so what it learns comes from the type. The
// aliases are local to the function and just shorten the names. The function of the same name that
// takes a Catalogue lists the same types in the same order; a type added to one list does not
// reach the other by itself.
void register_records_a_types(Catalog& catalog) {
  namespace common = types::common;
  namespace people = types::people;
  namespace query = types::query;
  namespace sync = types::sync;

  catalog.add<common::AddressInput>();
  catalog.add<common::ListSection>();
  catalog.add<common::ThreadListScope>();
  catalog.add<common::AccountScope>();
  catalog.add<common::AddressRef>();
  catalog.add<common::ItemOutcome>();
  catalog.add<common::UnsubscribeRoutes>();

  // The parts of a list request, AttachmentScope and AttachmentKindFilter, stand before
  // AttachmentListInput, which has a field for each.
  catalog.add<people::AttachmentScope>();
  catalog.add<people::AttachmentKindFilter>();
  catalog.add<people::AttachmentListInput>();
  catalog.add<people::ContactGetInput>();
  catalog.add<people::ContactUpdateInput>();
  catalog.add<people::ContactMergeInput>();
  catalog.add<people::ContactMergePreviewInput>();
  catalog.add<people::ContactSuggestInput>();
  catalog.add<people::GateListInput>();
  catalog.add<people::CursorInput>();
  catalog.add<people::ParticipantIdInput>();
  // The one MCP type, written through types:: because mcp has no alias above.
  catalog.add<types::mcp::AttachmentGetInput>();

  // The calendar range request, CalendarEventsInput, belongs to this group and not to the sync
  // one. ThreadRow comes last, after the placement and chip types it carries.
  catalog.add<query::SearchMode>();
  catalog.add<query::RemoteList>();
  catalog.add<query::SearchQueryInput>();
  catalog.add<query::ThreadListInput>();
  catalog.add<query::ThreadIdInput>();
  catalog.add<query::ViewCountsInput>();
  catalog.add<query::ViewIdInput>();
  catalog.add<query::ViewReorderInput>();
  catalog.add<query::ViewActivateInput>();
  catalog.add<query::SearchParseInput>();
  catalog.add<query::SearchSuggestInput>();
  catalog.add<query::SearchRemoteInput>();
  catalog.add<query::ListRemoteInput>();
  catalog.add<query::ThreadGetManyInput>();
  catalog.add<query::SavedSearchIdInput>();
  catalog.add<query::CalendarEventsInput>();
  catalog.add<query::ThreadRowPlacement>();
  catalog.add<query::AiChipKind>();
  catalog.add<query::AiChip>();
  catalog.add<query::ThreadRow>();

  // The calendar types live in the sync namespace, and MessageIdInput comes from there too.
  catalog.add<sync::RecurrenceScope>();
  catalog.add<sync::RecurrenceFreq>();
  catalog.add<sync::RecurrenceWeekday>();
  catalog.add<sync::ReminderMethod>();
  catalog.add<sync::SendUpdates>();
  catalog.add<sync::RecurrenceDay>();
  catalog.add<sync::Recurrence>();
  catalog.add<sync::EventReminder>();
  catalog.add<sync::EventAttendeeInput>();
  catalog.add<sync::ConferenceInput>();
  catalog.add<sync::CalendarEventDraft>();
  catalog.add<sync::CalendarEventPatch>();
  catalog.add<sync::CalendarEventUpdateInput>();
  catalog.add<sync::CalendarEventDeleteInput>();
  catalog.add<sync::CalendarRsvpInput>();
  catalog.add<sync::CalendarEventRetryInput>();
  catalog.add<sync::MessageIdInput>();
}

}  // namespace orvel::contract
