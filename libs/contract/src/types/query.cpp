/*
 * Describes the search, thread, view and calendar-range requests, plus the thread row and AI chip
 * that carry data back. The descriptions are static data: RecordBuilder ties a field name to a
 * member pointer, and EnumBuilder takes a table of names. The requests are built as strict
 * records, while AiChip and ThreadRow leave the builder's default strictness in place.
 * register_query_types adds the described types to a Catalogue, with the types a thread row is
 * made of ahead of the row itself.
 */
#include "orvel/contract/types/query.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::query {

namespace {
// The tables hold names without their enumerators, so order is what links them to the enum: insert
// or move a name only together with its enumerator. The array size is no full check, since a name
// too many fails to compile but a name too few leaves an empty view at the end.
constexpr std::array<std::string_view, 2> kSearchModeNames = {"lexical", "semantic"};
// "search" is one of the lists, which is why ListRemoteInput has a query field at all.
constexpr std::array<std::string_view, 3> kRemoteListNames = {"all", "pinned", "search"};
// "none" and "other" are names like the rest. The placement field of ThreadRow is not optional, so
// a row has to carry one of these fifteen even when no particular place applies.
constexpr std::array<std::string_view, 15> kPlacementNames = {
    "primary", "notifications", "paper_trail", "bullshit",   "ai_spam",
    "aside",   "gated",         "blocked",     "snoozed",    "none",
    "trash",   "spam",          "out",         "deliveries", "other",
};
// "spam" and "spam_block" are separate kinds, as are "archive" and "trash"; code that switches on
// the kind needs a case for each.
constexpr std::array<std::string_view, 10> kAiChipKindNames = {
    "reply",      "archive",     "snooze",        "trash",        "spam",
    "spam_block", "unsubscribe", "accept_invite", "recategorize", "draft",
};
}  // namespace

ORVEL_CONTRACT_TYPE(SearchMode) {
  // The static local is initialised on the first call, once even if several threads arrive
  // together, so no order of start-up between source files matters. The other descriptions here
  // are held in the same way.
  static const TypeInfo info =
      EnumBuilder<SearchMode>("SearchMode").values(kSearchModeNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(RemoteList) {
  static const TypeInfo info =
      EnumBuilder<RemoteList>("RemoteList").values(kRemoteListNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(SearchQueryInput) {
  using S = SearchQueryInput;
  // The text on mode only documents the default. No default value is set in this chain, so the
  // code that reads the input must itself take an absent mode as lexical.
  static const TypeInfo info =
      RecordBuilder<S>("SearchQueryInput", Strictness::kStrict)
          .field("query", &S::query)
          .field("mode", &S::mode, Presence::kOptional,
                 "Absent means \"lexical\": full-text search plus the search operators. "
                 "\"semantic\" searches by meaning over embeddings and needs the AI feature "
                 "ai.semanticSearch.")
          .field("accountIds", &S::account_ids, Presence::kOptional)
          .field("cursor", &S::cursor, Presence::kOptional)
          .field("limit", &S::limit, Presence::kOptional)
          .build();
  return info;
}

// The scope has no default: a caller has to say which list it wants, while cursor and limit may be
// left out, as for a first page.
ORVEL_CONTRACT_TYPE(ThreadListInput) {
  using T = ThreadListInput;
  static const TypeInfo info = RecordBuilder<T>("ThreadListInput", Strictness::kStrict)
                                   .field("scope", &T::scope)
                                   .field("cursor", &T::cursor, Presence::kOptional)
                                   .field("limit", &T::limit, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ThreadIdInput) {
  static const TypeInfo info = RecordBuilder<ThreadIdInput>("ThreadIdInput", Strictness::kStrict)
                                   .field("threadId", &ThreadIdInput::thread_id)
                                   .build();
  return info;
}

// Both filters are optional, so an empty object is a valid request. An absent list and an empty
// list are different inputs, and the reader of this record has to decide what each one means.
ORVEL_CONTRACT_TYPE(ViewCountsInput) {
  using V = ViewCountsInput;
  static const TypeInfo info = RecordBuilder<V>("ViewCountsInput", Strictness::kStrict)
                                   .field("views", &V::views, Presence::kOptional)
                                   .field("accountIds", &V::account_ids, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewIdInput) {
  static const TypeInfo info = RecordBuilder<ViewIdInput>("ViewIdInput", Strictness::kStrict)
                                   .field("viewId", &ViewIdInput::view_id)
                                   .build();
  return info;
}

// The sequence of the ids is the whole request; there is no index field. Nothing in the
// description checks for repeated or absent views, so that falls to the code that applies the
// order.
ORVEL_CONTRACT_TYPE(ViewReorderInput) {
  static const TypeInfo info =
      RecordBuilder<ViewReorderInput>("ViewReorderInput", Strictness::kStrict)
          .field("viewIds", &ViewReorderInput::view_ids)
          .build();
  return info;
}

// applyToPast is required, so the caller must decide about existing mail openly and cannot trigger
// or skip that work by forgetting the field.
ORVEL_CONTRACT_TYPE(ViewActivateInput) {
  using V = ViewActivateInput;
  static const TypeInfo info = RecordBuilder<V>("ViewActivateInput", Strictness::kStrict)
                                   .field("viewId", &V::view_id)
                                   .field("applyToPast", &V::apply_to_past)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SearchParseInput) {
  static const TypeInfo info =
      RecordBuilder<SearchParseInput>("SearchParseInput", Strictness::kStrict)
          .field("query", &SearchParseInput::query)
          .build();
  return info;
}

// The text field is called q here but query in SearchQueryInput and SearchParseInput. Strict
// records match by exact name, so the two are not interchangeable.
ORVEL_CONTRACT_TYPE(SearchSuggestInput) {
  using S = SearchSuggestInput;
  static const TypeInfo info = RecordBuilder<S>("SearchSuggestInput", Strictness::kStrict)
                                   .field("q", &S::q)
                                   .field("limit", &S::limit, Presence::kOptional)
                                   .field("scope", &S::scope, Presence::kOptional)
                                   .build();
  return info;
}

// Asks one account, which must be named, where SearchQueryInput takes an optional list of
// accounts. Its paging field is pageToken and not cursor, so a position from one search does not
// fit the other.
ORVEL_CONTRACT_TYPE(SearchRemoteInput) {
  using S = SearchRemoteInput;
  static const TypeInfo info = RecordBuilder<S>("SearchRemoteInput", Strictness::kStrict)
                                   .field("query", &S::query)
                                   .field("accountId", &S::account_id)
                                   .field("pageToken", &S::page_token, Presence::kOptional)
                                   .build();
  return info;
}

// The record cannot tie query to the chosen list: "search" without a query and "pinned" with one
// both fit it, so the handler has to look at the two together. query also stands before the
// required accountId, so an array cannot drop it from the end.
ORVEL_CONTRACT_TYPE(ListRemoteInput) {
  using L = ListRemoteInput;
  static const TypeInfo info = RecordBuilder<L>("ListRemoteInput", Strictness::kStrict)
                                   .field("list", &L::list)
                                   .field("query", &L::query, Presence::kOptional)
                                   .field("accountId", &L::account_id)
                                   .field("pageToken", &L::page_token, Presence::kOptional)
                                   .build();
  return info;
}

// Takes the ids as a list in one field, so several threads need one request instead of a
// ThreadIdInput for each.
ORVEL_CONTRACT_TYPE(ThreadGetManyInput) {
  static const TypeInfo info =
      RecordBuilder<ThreadGetManyInput>("ThreadGetManyInput", Strictness::kStrict)
          .field("threadIds", &ThreadGetManyInput::thread_ids)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SavedSearchIdInput) {
  static const TypeInfo info =
      RecordBuilder<SavedSearchIdInput>("SavedSearchIdInput", Strictness::kStrict)
          .field("savedSearchId", &SavedSearchIdInput::saved_search_id)
          .build();
  return info;
}

// Both ends of the range are required, so a request is never open-ended. Their order is not
// checked here: a from later than to still fits the record. The three narrowing fields may be left
// out independently.
ORVEL_CONTRACT_TYPE(CalendarEventsInput) {
  using C = CalendarEventsInput;
  static const TypeInfo info = RecordBuilder<C>("CalendarEventsInput", Strictness::kStrict)
                                   .field("from", &C::from)
                                   .field("to", &C::to)
                                   .field("calendarIds", &C::calendar_ids, Presence::kOptional)
                                   .field("accountIds", &C::account_ids, Presence::kOptional)
                                   .field("includeAi", &C::include_ai, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ThreadRowPlacement) {
  static const TypeInfo info =
      EnumBuilder<ThreadRowPlacement>("ThreadRowPlacement").values(kPlacementNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(AiChipKind) {
  static const TypeInfo info =
      EnumBuilder<AiChipKind>("AiChipKind").values(kAiChipKindNames).build();
  return info;
}

// Two kinds of absence meet here. suggestionId and draftId are optional values, while snoozeUntil
// is left out when it is empty, so a reader should take its absence as the empty value. kind and
// why are there for any chip, whatever it suggests.
ORVEL_CONTRACT_TYPE(AiChip) {
  static const TypeInfo info =
      RecordBuilder<AiChip>("AiChip")
          .field("suggestionId", &AiChip::suggestion_id, Presence::kOptional)
          .field("kind", &AiChip::kind)
          .field("why", &AiChip::why)
          .field("draftId", &AiChip::draft_id, Presence::kOptional)
          .field("snoozeUntil", &AiChip::snooze_until, Presence::kOmitEmpty)
          .build();
  return info;
}

// One line of a thread list, meant to be drawn without loading the thread. The plain fields are
// present in every row, false and zero included. archived and stub are the exceptions: they are
// left out while empty, which keeps ordinary rows short, so absence has to be read as "not set"
// and not as "unknown".
ORVEL_CONTRACT_TYPE(ThreadRow) {
  using R = ThreadRow;
  static const TypeInfo info = RecordBuilder<R>("ThreadRow")
                                   .field("threadId", &R::thread_id)
                                   .field("clusterId", &R::cluster_id, Presence::kOptional)
                                   .field("accountIds", &R::account_ids)
                                   .field("subject", &R::subject)
                                   .field("snippet", &R::snippet)
                                   .field("participants", &R::participants)
                                   .field("messageCount", &R::message_count)
                                   .field("unread", &R::unread)
                                   .field("starred", &R::starred)
                                   .field("pinned", &R::pinned)
                                   .field("hasAttachment", &R::has_attachment)
                                   .field("hasPendingIntent", &R::has_pending_intent)
                                   .field("lastMessageAt", &R::last_message_at)
                                   .field("placement", &R::placement)
                                   .field("badges", &R::badges)
                                   .field("aiChip", &R::ai_chip, Presence::kOptional)
                                   .field("oneLiner", &R::one_liner, Presence::kOptional)
                                   .field("draftId", &R::draft_id, Presence::kOptional)
                                   .field("labelIds", &R::label_ids)
                                   .field("rev", &R::rev)
                                   .field("archived", &R::archived, Presence::kOmitEmpty)
                                   .field("stub", &R::stub, Presence::kOmitEmpty)
                                   .build();
  return info;
}

}  // namespace orvel::contract::types::query

namespace orvel::contract {

// Enums and AiChip are added before the records that have fields for them. A new type needs both
// its description above and a line here.
void register_query_types(Catalogue& catalogue) {
  namespace query = types::query;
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
}

}  // namespace orvel::contract
