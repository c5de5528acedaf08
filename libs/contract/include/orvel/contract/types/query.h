// Inputs of the query operations (thread listing, search, views, counts, saved searches,
// remote lists, calendar events) and the thread row that every mail list shows.
// The view and saved-search definitions (with `ViewDefKind`) and their journaled edits are
// in view_edits.h, which this header includes.
//
//   auto in = contract::from_value<query::ThreadListInput>(input);
//   // {"scope": {"type": "system", "view": "primary"}, "limit": 50}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/view_edits.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::query {

// How a search query runs: full text with operators, or by meaning over embeddings.
enum class SearchMode : std::uint8_t { kLexical, kSemantic };
ORVEL_CONTRACT_TYPE(SearchMode);

// Which remote Gmail list thread.listRemote pages through.
enum class RemoteList : std::uint8_t { kAll, kPinned, kSearch };
ORVEL_CONTRACT_TYPE(RemoteList);

// search.query and the MCP tool "search_mail". A cursor is bound to the query, mode and
// account scope that produced it.
struct SearchQueryInput {
  std::string query;
  std::optional<SearchMode> mode;  // none: lexical
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const SearchQueryInput&, const SearchQueryInput&) = default;
};
ORVEL_CONTRACT_TYPE(SearchQueryInput);

// thread.list and the MCP tool "list_threads".
struct ThreadListInput {
  common::ThreadListScope scope;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const ThreadListInput&, const ThreadListInput&) = default;
};
ORVEL_CONTRACT_TYPE(ThreadListInput);

// thread.get, thread.loadHistory and the MCP tool "get_thread".
struct ThreadIdInput {
  ids::ThreadId thread_id;
  friend bool operator==(const ThreadIdInput&, const ThreadIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(ThreadIdInput);

// view.counts: the view keys are passed on unchecked.
struct ViewCountsInput {
  std::optional<std::vector<enums::ViewKey>> views;
  std::optional<std::vector<ids::AccountId>> account_ids;
  friend bool operator==(const ViewCountsInput&, const ViewCountsInput&) = default;
};
ORVEL_CONTRACT_TYPE(ViewCountsInput);

struct ViewIdInput {
  ids::ViewId view_id;
  friend bool operator==(const ViewIdInput&, const ViewIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(ViewIdInput);

struct ViewReorderInput {
  std::vector<ids::ViewId> view_ids;
  friend bool operator==(const ViewReorderInput&, const ViewReorderInput&) = default;
};
ORVEL_CONTRACT_TYPE(ViewReorderInput);

struct ViewActivateInput {
  ids::ViewId view_id;
  bool apply_to_past = false;  // required: no default
  friend bool operator==(const ViewActivateInput&, const ViewActivateInput&) = default;
};
ORVEL_CONTRACT_TYPE(ViewActivateInput);

struct SearchParseInput {
  std::string query;
  friend bool operator==(const SearchParseInput&, const SearchParseInput&) = default;
};
ORVEL_CONTRACT_TYPE(SearchParseInput);

struct SearchSuggestInput {
  std::string q;
  std::optional<std::uint32_t> limit;
  std::optional<common::AccountScope> scope;
  friend bool operator==(const SearchSuggestInput&, const SearchSuggestInput&) = default;
};
ORVEL_CONTRACT_TYPE(SearchSuggestInput);

struct SearchRemoteInput {
  std::string query;
  ids::AccountId account_id;
  std::optional<std::string> page_token;
  friend bool operator==(const SearchRemoteInput&, const SearchRemoteInput&) = default;
};
ORVEL_CONTRACT_TYPE(SearchRemoteInput);

struct ListRemoteInput {
  RemoteList list{};
  std::optional<std::string> query;
  ids::AccountId account_id;
  std::optional<std::string> page_token;
  friend bool operator==(const ListRemoteInput&, const ListRemoteInput&) = default;
};
ORVEL_CONTRACT_TYPE(ListRemoteInput);

struct ThreadGetManyInput {
  std::vector<ids::ThreadId> thread_ids;
  friend bool operator==(const ThreadGetManyInput&, const ThreadGetManyInput&) = default;
};
ORVEL_CONTRACT_TYPE(ThreadGetManyInput);

struct SavedSearchIdInput {
  ids::SavedSearchId saved_search_id;
  friend bool operator==(const SavedSearchIdInput&, const SavedSearchIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(SavedSearchIdInput);

// calendar.events: the events between two moments.
struct CalendarEventsInput {
  wire::Ts from;
  wire::Ts to;
  std::optional<std::vector<ids::CalendarId>> calendar_ids;
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<bool> include_ai;
  friend bool operator==(const CalendarEventsInput&, const CalendarEventsInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventsInput);

// Where a thread row stands. The store's placement words, plus None for a word it does not
// know; wider than SystemView, since rows also stand in trash, snoozed or sent mail.
enum class ThreadRowPlacement : std::uint8_t {
  kPrimary,
  kNotifications,
  kPaperTrail,
  kBullshit,
  kAiSpam,
  kAside,
  kGated,
  kBlocked,
  kSnoozed,
  kNone,
  kTrash,
  kSpam,
  kOut,
  kDeliveries,
  kOther,
};
ORVEL_CONTRACT_TYPE(ThreadRowPlacement);

// The AI suggestion shown on a row (not the triage SuggestedActionKind).
enum class AiChipKind : std::uint8_t {
  kReply,
  kArchive,
  kSnooze,
  kTrash,
  kSpam,
  kSpamBlock,
  kUnsubscribe,
  kAcceptInvite,
  kRecategorize,
  kDraft,
};
ORVEL_CONTRACT_TYPE(AiChipKind);

struct AiChip {
  std::optional<ids::SuggestionId> suggestion_id;
  AiChipKind kind{};
  std::string why;
  std::optional<ids::DraftId> draft_id;
  std::optional<wire::Ts> snooze_until;  // left out when none
  friend bool operator==(const AiChip&, const AiChip&) = default;
};
ORVEL_CONTRACT_TYPE(AiChip);

// One conversation row of a mail list.
struct ThreadRow {
  ids::ThreadId thread_id;
  std::optional<ids::ThreadId> cluster_id;
  std::vector<ids::AccountId> account_ids;
  std::string subject;
  std::string snippet;
  std::vector<common::AddressRef> participants;
  std::uint32_t message_count = 0;
  bool unread = false;
  bool starred = false;
  bool pinned = false;
  bool has_attachment = false;
  bool has_pending_intent = false;
  wire::Ts last_message_at;
  ThreadRowPlacement placement = ThreadRowPlacement::kNone;
  std::vector<enums::Badge> badges;
  std::optional<AiChip> ai_chip;
  std::optional<std::string> one_liner;
  std::optional<ids::DraftId> draft_id;
  std::vector<ids::LabelId> label_ids;
  wire::Rev rev;
  std::optional<bool> archived;  // left out when none
  std::optional<bool> stub;      // left out when none
  friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};
ORVEL_CONTRACT_TYPE(ThreadRow);

}  // namespace orvel::contract::types::query
