// The view, count, saved-search and suggestion operations. Every change of a view or a
// saved search is one journaled action applied through the actions service, so that it
// lands in the history and can be undone; activation and the reads are plain store jobs.
#include <array>

#include <nlohmann/json.hpp>

#include "../sqlx.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/types/query.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/view_answers.h"
#include "orvel/query/counts.h"
#include "orvel/query/ops.h"
#include "orvel/query/saved.h"
#include "orvel/query/search.h"
#include "orvel/query/suggest.h"
#include "orvel/query/views.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"

namespace orvel::query {

// Answers the view, count, saved-search and suggestion operations and describes their JSON forms.
// Reads run directly on a store connection. Edits of views and saved searches become an action
// request that the actions service applies inside a write transaction, and the handlers look rows
// up before or after it to fill in names, ids and the answer. Activation writes through its own
// job instead. The counts of the navigation go through a cache in the service, looked up by
// account filter and store revision. Registration at the end binds each handler to its name in the
// operation table.
struct ViewsOutput {
  std::vector<ViewDef> views;
};
// The view as it reads after the edit, together with the result of the action that made it.
struct ViewUpsertOutput {
  ViewDef view;
  contract::actions::ActionResult action;
};
// Both values are taken from the Activation that the write job returns.
struct ViewActivateOutput {
  ViewDef view;
  std::uint32_t jobs_enqueued = 0;
};
// Wraps the list in an object, so the answer is an object with "items" and not a bare array.
struct SavedSearchesOutput {
  std::vector<SavedSearch> items;
};

namespace {
using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;
}  // namespace

ORVEL_CONTRACT_TYPE(ViewDef);
ORVEL_CONTRACT_TYPE(ViewDef) {
  using V = ViewDef;
  // A view may have a prompt, a rule, both or neither as far as this record is concerned: each is
  // optional on its own. The same holds for name and nameKey, so a client can't count on "name"
  // being there.
  static const TypeInfo info = RecordBuilder<V>("ViewDef")
                                   .field("viewId", &V::view_id)
                                   .field("key", &V::key)
                                   .field("kind", &V::kind)
                                   .field("name", &V::name, Presence::kOptional)
                                   .field("nameKey", &V::name_key, Presence::kOptional)
                                   .field("icon", &V::icon, Presence::kOptional)
                                   .field("visible", &V::visible)
                                   .field("order", &V::order)
                                   .field("prompt", &V::prompt, Presence::kOptional)
                                   .field("rule", &V::rule, Presence::kOptional)
                                   .field("accountIds", &V::account_ids, Presence::kOptional)
                                   .field("active", &V::active)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewsOutput);
ORVEL_CONTRACT_TYPE(ViewsOutput) {
  static const TypeInfo info = RecordBuilder<ViewsOutput>("ViewsOutput")
                                   .field("views", &ViewsOutput::views)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewUpsertOutput);
ORVEL_CONTRACT_TYPE(ViewUpsertOutput) {
  // The action is sent along so that the client has the id of the journaled edit as well as the
  // view.
  static const TypeInfo info = RecordBuilder<ViewUpsertOutput>("ViewUpsertOutput")
                                   .field("view", &ViewUpsertOutput::view)
                                   .field("action", &ViewUpsertOutput::action)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewActivateOutput);
ORVEL_CONTRACT_TYPE(ViewActivateOutput) {
  static const TypeInfo info = RecordBuilder<ViewActivateOutput>("ViewActivateOutput")
                                   .field("view", &ViewActivateOutput::view)
                                   .field("jobsEnqueued", &ViewActivateOutput::jobs_enqueued)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SavedSearch);
ORVEL_CONTRACT_TYPE(SavedSearch) {
  using S = SavedSearch;
  // savedSearchId is the value that saved_upsert and saved_delete compare to find a row; name and
  // query together serve as the match when a new search has no id yet.
  static const TypeInfo info = RecordBuilder<S>("SavedSearch")
                                   .field("savedSearchId", &S::saved_search_id)
                                   .field("name", &S::name)
                                   .field("query", &S::query)
                                   .field("order", &S::order)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SavedSearchesOutput);
ORVEL_CONTRACT_TYPE(SavedSearchesOutput) {
  static const TypeInfo info = RecordBuilder<SavedSearchesOutput>("SavedSearchesOutput")
                                   .field("items", &SavedSearchesOutput::items)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountCount) {
  using A = AccountCount;
  // One account's share of a count, as listed under "perAccount" in ViewCount.
  static const TypeInfo info = RecordBuilder<A>("AccountCount")
                                   .field("accountId", &A::account_id)
                                   .field("unread", &A::unread)
                                   .field("total", &A::total)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewCount) {
  using V = ViewCount;
  // Carries the totals next to the split by account, so a client needs no adding up of its own.
  static const TypeInfo info = RecordBuilder<V>("ViewCount")
                                   .field("view", &V::view)
                                   .field("unread", &V::unread)
                                   .field("total", &V::total)
                                   .field("perAccount", &V::per_account)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CountPair) {
  static const TypeInfo info = RecordBuilder<CountPair>("CountPair")
                                   .field("unread", &CountPair::unread)
                                   .field("total", &CountPair::total)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SectionCount) {
  static const TypeInfo info = RecordBuilder<SectionCount>("SectionCount")
                                   .field("section", &SectionCount::section)
                                   .field("count", &SectionCount::count)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(FolderCount) {
  using F = FolderCount;
  static const TypeInfo info = RecordBuilder<F>("FolderCount")
                                   .field("accountId", &F::account_id)
                                   .field("labelId", &F::label_id)
                                   .field("count", &F::count)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(NavCounts) {
  using N = NavCounts;
  // The revision travels with the numbers. It also matters to the cache in nav_counts, which is
  // handed this whole record when it stores a result.
  static const TypeInfo info = RecordBuilder<N>("NavCounts")
                                   .field("rev", &N::rev)
                                   .field("views", &N::views)
                                   .field("sections", &N::sections)
                                   .field("folders", &N::folders)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewCountsOutput) {
  // The revision is read before the counts in view_counts and tells the client which state of the
  // store they go with.
  static const TypeInfo info = RecordBuilder<ViewCountsOutput>("ViewCountsOutput")
                                   .field("rev", &ViewCountsOutput::rev)
                                   .field("counts", &ViewCountsOutput::counts)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SuggestItem) {
  using S = SuggestItem;
  // One shape serves every kind of suggestion, so only the label is a plain field. The ids and the
  // query are optional, as an item that leads to a thread has no need of a contact or attachment
  // id.
  static const TypeInfo info = RecordBuilder<S>("SuggestItem")
                                   .field("label", &S::label)
                                   .field("detail", &S::detail, Presence::kOptional)
                                   .field("query", &S::query, Presence::kOptional)
                                   .field("threadId", &S::thread_id, Presence::kOptional)
                                   .field("contactId", &S::contact_id, Presence::kOptional)
                                   .field("attachmentId", &S::attachment_id, Presence::kOptional)
                                   .unpublished()
                                   .build();
  return info;
}

namespace {
// Paired with SuggestGroupKind by position, since the builder gets the names alone. A new kind
// needs its name at the matching place.
constexpr std::array<std::string_view, 6> kSuggestGroupNames = {
    "mail", "people", "files", "saved_search", "operator", "command"};
}  // namespace

// Unlike the other descriptions in these operations, this one is built without unpublished(), so
// it keeps the builder's default.
ORVEL_CONTRACT_TYPE(SuggestGroupKind) {
  static const TypeInfo info = contract::EnumBuilder<SuggestGroupKind>("SuggestGroupKind")
                                   .values(kSuggestGroupNames)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SuggestGroup) {
  // Items are grouped by kind, so the kind is stated once per group and not on each item.
  static const TypeInfo info = RecordBuilder<SuggestGroup>("SuggestGroup")
                                   .field("kind", &SuggestGroup::kind)
                                   .field("items", &SuggestGroup::items)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SearchSuggestOutput) {
  static const TypeInfo info = RecordBuilder<SearchSuggestOutput>("SearchSuggestOutput")
                                   .field("groups", &SearchSuggestOutput::groups)
                                   .unpublished()
                                   .build();
  return info;
}

namespace ops {
namespace {

namespace cq = contract::types::query;
namespace ca = contract::actions;
using contract::error::ErrorCode;
using contract::wire::Empty;

// ---- views --------------------------------------------------------------------------------

struct EditDone {
  // Moved out to the client by the handlers for upsert, delete and reorder.
  ca::ActionResult action;
  // Empty when neither the edit nor its effects named a view. That is no error at this level:
  // view_upsert insists on an id, while delete and reorder ignore it.
  std::optional<std::int64_t> view_id;
};

// One journaled viewEdit action in one write job; the id of the view it edited, known
// from the edit or read from the action's first "view_def" effect.
asio::awaitable<ApiResult<EditDone>> apply_view_edit(const Call& call, cq::ViewEdit edit) {
  // Fetched before the job is built, so a failure to get the service ends the call with nothing
  // written.
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());
  // Must be worked out before the edit is moved into the request below; afterwards the variant no
  // longer holds its contents.
  std::optional<std::int64_t> known;
  if (const auto* up = std::get_if<cq::ViewEditUpsert>(&edit)) {
    // An upsert has an id only when it changes an existing view. For a new one known stays empty
    // and the id is read from the effects.
    if (up->view.view_id) known = up->view.view_id->value();
  } else if (const auto* del = std::get_if<cq::ViewEditDelete>(&edit)) {
    known = del->view_id.value();
  } else if (const auto* shown = std::get_if<cq::ViewEditSetVisible>(&edit)) {
    // A reorder matches none of these branches, as it concerns a list of views, so it too reaches
    // the lookup in the effects.
    known = shown->view_id.value();
  }
  ca::ActionRequest request;
  request.kind = ca::kind::ViewEdit{std::move(edit)};
  // No separate target is given, because the edit itself says which views it is about.
  request.target = ca::target::None{};
  // Copied so that the job holds its own caller and not a reference into the coroutine's
  // arguments.
  const kernel::Caller caller = call.caller;
  // Applying the action and reading its effects share one transaction, so the lookup sees the rows
  // just written and no other writer can come between.
  WriteFn<EditDone> job = [actions, caller, request = std::move(request),
                           known](store::WriteTx& tx) -> ApiResult<EditDone> {
    ORVEL_TRY(auto result, actions->apply(tx, caller, request));
    EditDone done{std::move(result), known};
    if (!done.view_id) {
      // For a new view whose first "view_def" effect has the key "12", view_id becomes 12.
      // Ordering by ord with a limit of one makes the choice definite when an action touched
      // several views.
      ORVEL_TRY(auto key,
                sqlx::one_text(tx.conn(),
                               "SELECT entity_key FROM v_action_effect WHERE action_id = ?1 "
                               "AND entity = ?2 ORDER BY ord LIMIT 1",
                               done.action.action_id.to_string(), "view_def"));
      // The key is stored as text, hence the parsing. Without a matching effect view_id stays
      // empty and the edit still counts as done.
      if (key) done.view_id = base::parse_decimal_i64(*key);
    }
    return done;
  };
  auto writing = ops::write<EditDone>(call.service->db(), std::move(job));
  co_return co_await std::move(writing);
}

ApiResult<ViewsOutput> view_list(const store::Connection& conn, const Call& call,
                                 const Empty& /*input*/) {
  // MCP clients and workflows get the list made for clients; every other kind of caller gets the
  // ordinary one. A new caller kind falls into the second group unless it is added here.
  const bool client = call.caller.kind == kernel::CallerKind::kMcp ||
                      call.caller.kind == kernel::CallerKind::kWorkflow;
  ViewsOutput out;
  if (client) {
    ORVEL_TRY(out.views, views::list_for_clients(conn, call.accounts));
  } else {
    ORVEL_TRY(out.views, views::list_for(conn, call.accounts));
  }
  // Both branches are limited to the accounts of the call.
  return out;
}

// Writes first and then reads the view back in a separate read job, so the answer shows what was
// stored and not what was sent.
asio::awaitable<ApiResult<ViewUpsertOutput>> view_upsert(Call call, cq::ViewDefInput input) {
  auto applying = apply_view_edit(call, cq::ViewEditUpsert{std::move(input)});
  ORVEL_CO_TRY(auto done, co_await std::move(applying));
  // Without an id there is nothing to read back. The write job has already finished by then, so
  // this error does not mean that the edit was refused.
  if (!done.view_id) {
    co_return std::unexpected(ApiError(ErrorCode::kInternal, "view edit recorded no view"));
  }
  const auto id = contract::ids::ViewId(*done.view_id);
  ReadFn<std::optional<views::ViewRow>> job = [id](const store::Connection& conn) {
    return views::get(conn, id);
  };
  auto reading = ops::read<std::optional<views::ViewRow>>(call.service->db(), std::move(job));
  ORVEL_CO_TRY(auto row, co_await std::move(reading));
  // The read is a job of its own, so the view can be gone again by the time it runs, for example
  // after a delete from another caller.
  if (!row) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "view not found"));
  co_return ViewUpsertOutput{row->to_dto(), std::move(done.action)};
}

// Looks up the view's name before the delete, because the edit carries it and the row may no
// longer be there afterwards.
asio::awaitable<ApiResult<ca::ActionResult>> view_delete(Call call, cq::ViewIdInput input) {
  const auto id = input.view_id;
  ReadFn<std::optional<std::string>> job =
      [id](const store::Connection& conn) -> ApiResult<std::optional<std::string>> {
    ORVEL_TRY(auto row, views::get(conn, id));
    // An unknown view is not refused here. It gives no name, just like a view that exists without
    // one, and the actions service decides what to do with the edit.
    if (!row) return std::nullopt;
    return row->name;
  };
  auto reading = ops::read<std::optional<std::string>>(call.service->db(), std::move(job));
  ORVEL_CO_TRY(auto name, co_await std::move(reading));
  auto applying = apply_view_edit(call, cq::ViewEditDelete{id, std::move(name)});
  // The id in the result is known already and isn't needed; only the action goes back.
  ORVEL_CO_TRY(auto done, co_await std::move(applying));
  co_return std::move(done.action);
}

// Passes the ids on in the order given; checking the list is left to the actions service.
asio::awaitable<ApiResult<ca::ActionResult>> view_reorder(Call call, cq::ViewReorderInput input) {
  auto applying = apply_view_edit(call, cq::ViewEditReorder{std::move(input.view_ids)});
  ORVEL_CO_TRY(auto done, co_await std::move(applying));
  co_return std::move(done.action);
}

asio::awaitable<ApiResult<ViewActivateOutput>> view_activate(Call call,
                                                             cq::ViewActivateInput input) {
  // Stays null unless past mail is to be classified again. The job below reads the null pointer as
  // that choice, so there is no separate flag.
  std::shared_ptr<kernel::Jobs> jobs;
  if (input.apply_to_past) {
    // Asked for only when needed, so an activation without applyToPast works even where the job
    // service can't be had.
    ORVEL_CO_TRY(jobs, call.ctx.service<kernel::Jobs>());
  }
  const auto filter = call.accounts;
  const auto now = call.now;
  const auto id = input.view_id;
  // Unwired, an activation that must drop answers is refused inside the job.
  std::shared_ptr<const kernel::ViewAnswers> answers = call.ctx.get<kernel::ViewAnswers>();
  // The shared pointers are captured by value, which keeps both services alive for as long as the
  // job exists.
  WriteFn<views::Activation> job = [jobs, filter, now, id,
                                    answers](store::WriteTx& tx) -> ApiResult<views::Activation> {
    // A null callback tells activation_job that it has no way to enqueue anything.
    if (!jobs) return views::activation_job(tx, filter, id, now, nullptr, answers.get());
    // Captures jobs by reference, which is fine because the callback is used only during the
    // activation_job call below and the pointer belongs to the enclosing job.
    const views::Enqueue enqueue = [&jobs](store::WriteTx& t, std::string_view subject,
                                           std::uint8_t priority, std::int64_t version) {
      // Fixes the kind of job; subject, priority and version come from activation_job. The
      // transaction is the one handed to the callback, so jobs are queued through the same write
      // as the activation.
      return jobs->enqueue(t, kernel::JobKind::kReclassify, subject, priority, version);
    };
    return views::activation_job(tx, filter, id, now, &enqueue, answers.get());
  };
  auto writing = ops::write<views::Activation>(call.service->db(), std::move(job));
  ORVEL_CO_TRY(auto done, co_await std::move(writing));
  co_return ViewActivateOutput{std::move(done.view), done.jobs_enqueued};
}

ApiResult<ViewCountsOutput> view_counts(const store::Connection& conn, const Call& call,
                                        const cq::ViewCountsInput& input) {
  const auto filter = sql::scoped(call.caller, input.account_ids);
  // Keeps two requests apart: no "views" in the input leaves this empty, while an empty list gives
  // an engaged but empty vector.
  std::optional<std::vector<std::string>> keys;
  if (input.views) {
    // Engages the optional before the loop, so an empty list still counts as a list and push_back
    // has a vector to work on.
    keys.emplace();
    for (const auto& key : *input.views) keys->push_back(key.value());
  }
  ViewCountsOutput out;
  // The store reports its own error type, so this form of the macro maps it to an API error before
  // returning it.
  ORVEL_TRY_MAP(out.rev, store::rev::current(conn), store::to_api_error);
  ORVEL_TRY(out.counts,
            counts::view_counts(conn, filter, keys, time_of(call), search::languages(conn)));
  return out;
}

ApiResult<NavCounts> nav_counts(const store::Connection& conn, const Call& call,
                                const contract::types::common::AccountScope& input) {
  const auto filter = sql::scoped(call.caller, input.account_ids);
  // Read first because the cache lookup needs it: a changed revision must not be answered with
  // numbers counted at an earlier one.
  ORVEL_TRY_MAP(auto revision, store::rev::current(conn), store::to_api_error);
  auto& cache = call.service->counts_cache();
  // A hit skips the counting altogether. The current time is part of the lookup as well as the
  // filter and the revision.
  if (auto hit = cache.get(filter, revision, call.now)) return std::move(*hit);
  // A failure returns here, before put, so errors never enter the cache.
  ORVEL_TRY(auto computed,
            counts::nav_counts(conn, filter, time_of(call), search::languages(conn)));
  // Passes the record without a move, as it is still needed for the return below. No revision is
  // given separately; the one inside the record is all that put receives.
  cache.put(filter, computed, call.now);
  return computed;
}

// ---- saved searches -------------------------------------------------------------------------

ApiResult<SavedSearchesOutput> saved_list(const store::Connection& conn, const Call& /*call*/,
                                          const Empty& /*input*/) {
  SavedSearchesOutput out;
  // Saved searches aren't tied to accounts here: the call, and with it the account filter, goes
  // unused.
  ORVEL_TRY(out.items, saved::list(conn));
  return out;
}

// Works in the caller's transaction, unlike apply_view_edit, which opens a job of its own. That
// lets saved_upsert and saved_delete read the rows and apply the edit as one step.
ApiResult<ca::ActionResult> apply_saved_edit(store::WriteTx& tx, const kernel::Caller& caller,
                                             kernel::ActionsApi& actions,
                                             cq::SavedSearchEdit edit) {
  ca::ActionRequest request;
  request.kind = ca::kind::SavedSearchEdit{std::move(edit)};
  request.target = ca::target::None{};
  return actions.apply(tx, caller, request);
}

asio::awaitable<ApiResult<SavedSearch>> saved_upsert(Call call, cq::SavedSearchUpsertInput input) {
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());
  const kernel::Caller caller = call.caller;
  WriteFn<SavedSearch> job =
      [actions, caller, input = std::move(input)](store::WriteTx& tx) -> ApiResult<SavedSearch> {
    // The input is copied into the edit and not moved, because its id, name and query are needed
    // below to find the stored row.
    ORVEL_TRY_VOID(apply_saved_edit(tx, caller, *actions, cq::SavedSearchEditUpsert{input}));
    // Reads through the same transaction, so the row just written is in the list.
    ORVEL_TRY(auto rows, saved::list(tx.conn()));
    std::optional<SavedSearch> picked;
    if (input.saved_search_id) {
      for (const auto& row : rows) {
        // With an id given the row is found by that alone, whatever its name and query are now.
        if (row.saved_search_id == *input.saved_search_id) picked = row;
      }
    } else {
      // Compares the trimmed form, so a name sent as "  Bills " finds a row stored as "Bills".
      const std::string name(base::trim_unicode_space(input.name));
      const std::string query(base::trim_unicode_space(input.query));
      for (const auto& row : rows) {
        // Name and query need not be unique. If rows 4 and 9 both match, 9 is picked, the highest
        // id being taken for the newest, and the order of the list makes no difference.
        if (row.name == name && row.query == query &&
            (!picked || row.saved_search_id.value() > picked->saved_search_id.value())) {
          picked = row;
        }
      }
    }
    // Reached when no row matches after the edit; the job then ends with an internal error and not
    // with an empty answer.
    if (!picked) return std::unexpected(ApiError(ErrorCode::kInternal, "saved search not stored"));
    return std::move(*picked);
  };
  auto writing = ops::write<SavedSearch>(call.service->db(), std::move(job));
  co_return co_await std::move(writing);
}

asio::awaitable<ApiResult<Empty>> saved_delete(Call call, cq::SavedSearchIdInput input) {
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());
  const kernel::Caller caller = call.caller;
  const auto id = input.saved_search_id;
  WriteFn<Empty> job = [actions, caller, id](store::WriteTx& tx) -> ApiResult<Empty> {
    // Read before the delete, as the name is looked up in these rows and goes into the edit.
    ORVEL_TRY(auto rows, saved::list(tx.conn()));
    // Stays empty for an unknown id. The edit is applied all the same, so the actions service has
    // the last word.
    std::optional<std::string> name;
    for (const auto& row : rows) {
      if (row.saved_search_id == id) name = row.name;
    }
    ORVEL_TRY_VOID(apply_saved_edit(tx, caller, *actions, cq::SavedSearchEditDelete{id, name}));
    // The action's result is dropped; unlike view_delete, this operation answers with an empty
    // object.
    return Empty{};
  };
  auto writing = ops::write<Empty>(call.service->db(), std::move(job));
  co_return co_await std::move(writing);
}

// ---- suggestions ----------------------------------------------------------------------------

ApiResult<SearchSuggestOutput> search_suggest(const store::Connection& conn, const Call& call,
                                              const cq::SearchSuggestInput& input) {
  // Stays empty when the input has no scope, so the filter then depends on the caller alone.
  std::optional<std::vector<contract::ids::AccountId>> requested;
  if (input.scope) requested = input.scope->account_ids;
  const auto filter = sql::scoped(call.caller, requested);
  // A missing limit becomes the library's default; a given one is passed on unchanged.
  return search::suggest(conn, filter, input.q, input.limit.value_or(search::kDefaultSuggestLimit),
                         call.now, zone_of(call));
}

}  // namespace

// Binds the handlers to their rows in the operation table. Two shapes are registered: plain
// functions that get a store connection and only read, and coroutines that get the call and start
// their own jobs. A handler that must write needs the second shape.
void register_view_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "view.list"), &view_list);
  kernel::frame::add(registry, spec_of(table(), "view.upsert"), &view_upsert);
  kernel::frame::add(registry, spec_of(table(), "view.delete"), &view_delete);
  kernel::frame::add(registry, spec_of(table(), "view.reorder"), &view_reorder);
  kernel::frame::add(registry, spec_of(table(), "view.activate"), &view_activate);
  kernel::frame::add(registry, spec_of(table(), "view.counts"), &view_counts);
  kernel::frame::add(registry, spec_of(table(), "nav.counts"), &nav_counts);
  kernel::frame::add(registry, spec_of(table(), "savedSearch.list"), &saved_list);
  kernel::frame::add(registry, spec_of(table(), "savedSearch.upsert"), &saved_upsert);
  kernel::frame::add(registry, spec_of(table(), "savedSearch.delete"), &saved_delete);
  kernel::frame::add(registry, spec_of(table(), "search.suggest"), &search_suggest);
}

}  // namespace ops
}  // namespace orvel::query
