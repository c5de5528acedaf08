// Thread lists and thread detail. A list is one page of thread rows for a list scope (a
// view, section, label folder, search, contact or the Home priority list), newest first,
// paged by a keyset cursor bound to the scope and the caller's accounts. The detail is one
// conversation with every live message as the reading pane shows it.
//
//   ListArgs args{scope, tz, languages, cursor, now, threads::page_limit(scope, limit)};
//   auto page = threads::list(conn, caller.accounts, args);
//   auto detail = threads::get(conn, filter, ThreadId(42), tz, now);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/core/search.h"
#include "orvel/core/time.h"
#include "orvel/core/view_lists.h"
#include "orvel/mail/auth.h"
#include "orvel/query/sql.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query {

using ThreadRow = contract::types::query::ThreadRow;
using ThreadListScope = contract::types::common::ThreadListScope;
using AddressRef = contract::types::common::AddressRef;

// ---- detail records ---------------------------------------------------------------------

using AuthSummary = mail::auth::AuthSummary;
using AuthStatus = mail::auth::AuthStatus;

struct MessageSecurity {
  bool lookalike = false;
  bool new_sender = false;
  bool display_name_spoof = false;
  bool reply_to_mismatch = false;
  bool link_mismatch = false;
  bool hidden_text = false;
  friend bool operator==(const MessageSecurity&, const MessageSecurity&) = default;
};

enum class AttachmentDanger : std::uint8_t { kOpenable, kInApp, kSaveOnly };

struct AttachmentItem {
  contract::ids::AttachmentId attachment_id;
  contract::ids::MessageId message_id;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  AttachmentDanger danger = AttachmentDanger::kSaveOnly;
  bool cached = false;
  bool is_inline = false;
  std::optional<bool> needs_inspection;  // only ever true
  friend bool operator==(const AttachmentItem&, const AttachmentItem&) = default;
};

struct ExtractionItem {
  std::int64_t extraction_id = 0;
  contract::ids::MessageId message_id;
  contract::types::extraction::Extraction data;
  friend bool operator==(const ExtractionItem&, const ExtractionItem&) = default;
};

using DecidedBy = contract::types::triage::DecidedBy;

struct ClassificationView {
  contract::types::query::ThreadRowPlacement placement{};
  std::optional<contract::enums::Category> category;
  bool urgent = false;
  std::optional<std::string> why;
  std::optional<double> confidence;
  DecidedBy decided_by = DecidedBy::kFallback;
  friend bool operator==(const ClassificationView&, const ClassificationView&) = default;
};

struct AiBar {
  contract::ids::SuggestionId suggestion_id;
  contract::types::query::AiChipKind kind{};
  std::string why;
  float confidence = 0;
  std::optional<contract::ids::DraftId> draft_id;
  std::optional<contract::enums::Category> category;
  DecidedBy decided_by = DecidedBy::kLlm;
  std::optional<std::int64_t> snooze_until;
  friend bool operator==(const AiBar&, const AiBar&) = default;
};

struct UnsubscribeInfo {
  std::vector<contract::enums::UnsubMethod> methods;
  std::optional<std::string> host;
  std::optional<std::string> list_id;
  friend bool operator==(const UnsubscribeInfo&, const UnsubscribeInfo&) = default;
};

struct MessageView {
  contract::ids::MessageId message_id;
  contract::ids::ThreadId thread_id;
  contract::ids::AccountId account_id;
  AddressRef from;
  std::vector<AddressRef> to, cc, bcc, reply_to;
  std::int64_t date = 0;
  std::string subject;
  std::string snippet;
  bool unread = false;
  bool starred = false;
  bool is_outgoing = false;
  bool is_draft = false;
  bool body_cached = false;
  std::optional<std::string> lang;
  AuthSummary auth;
  MessageSecurity security;
  std::vector<AttachmentItem> attachments;
  std::vector<contract::enums::Badge> badges;
  std::optional<ClassificationView> classification;
  std::optional<AiBar> ai_bar;
  std::vector<ExtractionItem> extractions;
  std::optional<UnsubscribeInfo> unsubscribe;
  std::vector<contract::ids::LabelId> label_ids;
  bool forwarded = false;
  std::optional<bool> attachments_pending;
  friend bool operator==(const MessageView&, const MessageView&) = default;
};

struct ThreadDetail {
  ThreadRow thread;
  contract::ids::AccountId account_id;
  std::string subject;
  std::string base_subject;
  std::vector<MessageView> messages;
  std::vector<contract::ids::DraftId> draft_ids;
  contract::wire::Rev rev;
  bool history_incomplete = false;
  std::optional<std::int64_t> unsubscribed_at;
  friend bool operator==(const ThreadDetail&, const ThreadDetail&) = default;
};

// The output of thread.getMany ({"rows", "rev"}).
struct RowsAtRev {
  std::vector<ThreadRow> rows;
  contract::wire::Rev rev;
};
ORVEL_CONTRACT_TYPE(RowsAtRev);

namespace threads {

// ---- listing ------------------------------------------------------------------------------

struct ListArgs {
  ThreadListScope scope;
  core::time::TimeZone tz = core::time::TimeZone::utc();
  std::vector<std::string> languages;  // stemming languages of search terms
  std::optional<std::string> cursor;
  std::int64_t now = 0;
  std::uint32_t limit = 50;  // already normalised (page_limit)
};

// The accounts a scope names itself: a folder's account, the listed accounts of the other
// scopes; none (nullopt) for a contact's scope, which spans every account.
[[nodiscard]] std::optional<std::vector<contract::ids::AccountId>> scope_accounts(
    const ThreadListScope& scope);

// The page size: the requested one, else 100 for searches and the "all" section and 50
// otherwise; then at least 1 and at most 200.
[[nodiscard]] std::uint32_t page_limit(const ThreadListScope& scope,
                                       std::optional<std::uint32_t> requested);

// The SQL condition over conv_index (alias ci, or `alias`) of a scope; NOT_FOUND "view not
// found" when it names no list.
[[nodiscard]] ApiResult<core::view::CompiledSql> scope_condition(
    const ThreadListScope& scope, const core::view::CustomViews& custom,
    const core::search::TimeContext& time, const std::vector<std::string>& languages,
    std::string_view alias = "ci");

// The query hash of a list: FNV-1a of the scope's JSON, "|list|" and the filter on "a".
[[nodiscard]] std::uint64_t list_hash(const ThreadListScope& scope,
                                      const store::AccountFilter& filter);

// One keyset page of conversation ids: at most `limit`, and the (last message time, id) key
// of the last one when more follow.
struct PageSelection {
  std::vector<std::int64_t> ids;
  std::optional<std::pair<std::int64_t, std::int64_t>> last;
};
// The conversations of conv_index (alias ci) that meet `condition` within the filter, after
// the keyset position, newest first (last message time, then id, both descending). With
// `other_copy` (the same condition over alias co) one copy per cluster of several accounts.
// `keep_compiled`: the statement stays in the connection's cache, for a text that returns
// with other values (compiling it costs about what running it does).
[[nodiscard]] ApiResult<PageSelection> select_page(
    const store::Connection& conn, const core::view::CompiledSql& condition,
    const std::optional<core::view::CompiledSql>& other_copy, const store::AccountFilter& filter,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::uint32_t limit,
    bool keep_compiled = false);

// The messages of a run of consecutive threads of a list, ids ascending.
struct ThreadWindow {
  std::vector<std::int64_t> message_ids;
};
// select_page in two steps: the first few pages' worth of threads, under
// `narrowed(window)` (a condition that holds for the window's threads exactly when
// `condition` does, but cheaper to test), then, when they do not fill the page, the threads
// after them under `condition`. The same page as select_page under `condition`.
[[nodiscard]] ApiResult<PageSelection> select_page_in_window(
    const store::Connection& conn,
    const std::function<core::view::CompiledSql(const ThreadWindow&)>& narrowed,
    const core::view::CompiledSql& condition,
    const std::optional<core::view::CompiledSql>& other_copy, const store::AccountFilter& filter,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::uint32_t limit);

// One page of a list. caller_accounts: the caller's account restriction (none: all).
[[nodiscard]] ApiResult<contract::wire::Page<ThreadRow>> list(
    const store::Connection& conn,
    const std::optional<std::vector<contract::ids::AccountId>>& caller_accounts,
    const ListArgs& args);

// ---- detail -------------------------------------------------------------------------------

// NOT_FOUND "thread not found" for a missing conversation or one the filter hides.
[[nodiscard]] ApiResult<ThreadDetail> get(const store::Connection& conn,
                                          const store::AccountFilter& filter,
                                          contract::ids::ThreadId thread,
                                          const core::time::TimeZone& tz, std::int64_t now);
// The rows of at most the first 500 ids, unified when the caller sees several accounts.
[[nodiscard]] ApiResult<RowsAtRev> get_many(const store::Connection& conn,
                                            const store::AccountFilter& filter,
                                            const std::vector<contract::ids::ThreadId>& threads,
                                            const core::time::TimeZone& tz, std::int64_t now);

// ---- unsubscribe, links and history -------------------------------------------------------

[[nodiscard]] std::optional<UnsubscribeInfo> unsub_info(
    const std::optional<std::string>& list_unsubscribe,
    const std::optional<std::string>& list_unsubscribe_post,
    const std::optional<std::string>& list_id);
[[nodiscard]] bool links_mismatch(const std::optional<std::string>& links_json);
// When the user last unsubscribed from the conversation.
[[nodiscard]] ApiResult<std::optional<std::int64_t>> newest_unsubscribe(
    const store::Connection& conn, contract::ids::ThreadId thread);
// Whether older history was looked at while the conversation had its present number of
// live messages.
[[nodiscard]] ApiResult<bool> history_checked(const store::Connection& conn,
                                              contract::ids::ThreadId thread);
// Of the provider's message ids, in their order, those the account does not store.
[[nodiscard]] ApiResult<std::vector<std::string>> missing_messages(
    const store::Connection& conn, contract::ids::AccountId account,
    const std::vector<std::string>& remote_ids);
// Records the mark; writer jobs only.
[[nodiscard]] ApiResult<void> mark_history_checked(const store::Connection& conn,
                                                   contract::ids::ThreadId thread);

}  // namespace threads

}  // namespace orvel::query
