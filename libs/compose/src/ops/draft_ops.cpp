// The draft operations that create, show, list, change, discard and lease drafts. Each does
// its database work in store jobs; the ones whose writes can outdate a draft's provider copy
// wake the remote-draft worker after their commit.
#include <nlohmann/json.hpp>

#include "../sqlx.h"
#include "ops_internal.h"
#include "orvel/actions/actions.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/compose/leases.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/prefill.h"
#include "orvel/compose/remote.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::compose::ops {
namespace {

namespace cc = contract::types::compose;
namespace actions = contract::actions;
using kernel::frame::read;
using kernel::frame::write;

constexpr std::string_view kLogTarget = "orvel_compose::ops";

// ---- draft.create -------------------------------------------------------------------------

// The forwarded message's attachments that are not stored yet, when the caller may see it.
ApiResult<std::vector<std::int64_t>> missing_forward_attachments(
    const store::Connection& conn, std::int64_t message, const store::AccountFilter& visible) {
  // A message that does not exist and one in an account the caller may not see give the same empty
  // list rather than an error, so this lookup neither stops a draft nor tells the two apart. Only
  // a failing query is reported as an error.
  ORVEL_TRY(auto account,
            sqlx::one_int(conn, "SELECT account_id FROM v_message WHERE id=?1", message));
  if (!account || !visible.allows(*account)) return std::vector<std::int64_t>{};
  return sqlx::ints(conn,
                    "SELECT id FROM v_attachment WHERE message_id=?1 AND is_inline=0 AND "
                    "blob_id IS NULL",
                    message);
}

// Best effort for the downloads: what cannot be fetched stays pending in the draft. A listing
// that cannot be read fails the creation.
asio::awaitable<ApiResult<void>> prefetch_forward(const Call& call, const store::Db& db,
                                                  const cc::DraftCreateInput& in) {
  // The message to forward is the one named in the input. Failing that, it is the latest message
  // of the given thread. With neither there is nothing to fetch, and the function succeeds at
  // once.
  std::optional<std::int64_t> source;
  if (in.message_id) {
    source = in.message_id->value();
  } else if (in.thread_id) {
    const auto thread = in.thread_id->value();
    auto latest = read<std::optional<std::int64_t>>(db, [thread](const store::Connection& conn) {
      return prefill::latest_message(conn, thread);
    });
    auto found = co_await std::move(latest);
    // A failed lookup and a thread without a latest message both leave the source unset, so the
    // creation goes on without a prefetch. The listing further down is stricter and passes its
    // error on.
    if (found) source = *found;
  }
  if (!source) co_return ApiResult<void>{};
  // The mail ingest service is optional here: without it the downloads are skipped and the draft
  // can still be created.
  auto ingest = call.ctx.get<kernel::MailIngestApi>();
  if (!ingest) co_return ApiResult<void>{};
  const auto visible = call.accounts;
  auto listing = read<std::vector<std::int64_t>>(
      db, [message = *source, visible](const store::Connection& conn) {
        return missing_forward_attachments(conn, message, visible);
      });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::int64_t failed = 0;
  // Attachments are fetched one after another, each awaited before the next starts. A failure is
  // only counted: with three ids of which one fails, the other two are still fetched and a single
  // log line reports failed = 1.
  for (auto id : *listed) {
    auto fetching = ingest->ensure_attachment(call.caller, contract::ids::AttachmentId(id), 0);
    auto fetched = co_await std::move(fetching);
    if (!fetched) ++failed;
  }
  if (failed > 0) {
    log::info(kLogTarget, "forward: some attachments could not be fetched", {{"failed", failed}});
  }
  co_return ApiResult<void>{};
}

// Runs in two stages: a forward first downloads the missing attachments outside of any write job,
// then one write job creates the draft and builds the reply from it. Waiting for downloads inside
// the job would hold its write transaction open for that long.
asio::awaitable<ApiResult<Draft>> draft_create(Call call, cc::DraftCreateInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  if (in.mode == ReplyMode::kForward) {
    // The prefetch takes the input by reference and must be finished before the input is moved
    // into shared storage below.
    auto prefetching = prefetch_forward(call, *db, in);
    ORVEL_CO_TRY_VOID(co_await std::move(prefetching));
  }
  auto shared = std::make_shared<const Call>(call);
  auto input = std::make_shared<const cc::DraftCreateInput>(std::move(in));
  auto creating = write<Draft>(*db, [shared, input](store::WriteTx& tx) -> ApiResult<Draft> {
    const auto who = editor(shared->caller);
    // Who the draft counts as created by comes from the caller through editor(): an MCP client
    // gets a creator name, a UI window gets none.
    ORVEL_TRY(auto row,
              shared->service->create_by(tx, ::orvel::actions::origin_of(shared->caller, {}),
                                         who.creator, *input, shared->accounts));
    // Converted inside the job, so the returned draft reflects the row as this transaction wrote
    // it, not a later change.
    return drafts::to_dto(tx.conn(), row, shared->now);
  });
  auto created = co_await std::move(creating);
  if (created) call.service->signals().wake();
  co_return created;
}

// ---- draft.get, draft.list ----------------------------------------------------------------

ApiResult<Draft> draft_get(const store::Connection& conn, const Call& call,
                           const cc::DraftIdInput& in) {
  ORVEL_TRY(auto row, drafts::load(conn, in.draft_id));
  // A draft in an account hidden from the caller is answered exactly like a missing one, so the
  // error does not reveal that the draft exists.
  if (!row || !call.accounts.allows(row->account_id)) return std::unexpected(draft_not_found());
  ORVEL_TRY(auto draft, drafts::to_dto(conn, *row, call.now));
  ORVEL_TRY(auto holder, leases::holder(conn, row->id));
  LeaseInfo lease{row->id, std::nullopt, std::nullopt, false};
  // A lease is still shown for kStaleAfterMs past its lease_until, and from that exact moment on
  // it is left out, since the comparison is strict. The saturating addition keeps a very large
  // lease_until from wrapping round to a time in the past, which would make the lease look
  // expired.
  if (holder && call.now < base::sat_add(holder->lease_until, leases::kStaleAfterMs)) {
    lease.holder = holder->window;
    lease.expires_at = holder->lease_until;
    // This only reports whether the holder is the caller's own window; reading a draft takes no
    // lease. A caller without a window name counts as "main", as in window_of.
    lease.acquired = holder->window == call.caller.window.value_or("main");
  }
  draft.lease = std::move(lease);
  return draft;
}

// Builds one SQL condition step by step: the permitted accounts, the state, the origin filter, the
// two exclusions for drafts without content of their own, and the thread. The fragments are joined
// as plain text, so each must bring its own spaces and AND.
ApiResult<DraftListOutput> draft_list(const store::Connection& conn, const Call& call,
                                      const cc::DraftListInput& in) {
  ORVEL_TRY(auto all, sqlx::ints(conn, "SELECT id FROM v_account ORDER BY id"));
  std::string ids;
  // Keeps the accounts that exist, were asked for and are visible. With accounts 1, 2 and 5, a
  // request for 2, 5 and 9 and a caller allowed 1 and 2, the text becomes "2". An absent list asks
  // for every account, while a present but empty list asks for none. Only integers read from the
  // database enter the SQL text here.
  for (auto id : all) {
    if (in.account_ids) {
      bool asked = false;
      for (const auto& a : *in.account_ids) asked = asked || a.value() == id;
      if (!asked) continue;
    }
    if (!call.accounts.allows(id)) continue;
    if (!ids.empty()) ids += ",";
    ids += std::to_string(id);
  }
  DraftListOutput out;
  // With no account left the answer is an empty list, and no draft query is run.
  if (ids.empty()) return out;
  std::string condition =
      "state IN ('editing','ai_proposed','locked') AND account_id IN (" + ids + ")";
  switch (in.filter.value_or(cc::DraftFilter::kAll)) {
    case cc::DraftFilter::kAll:
      break;
    case cc::DraftFilter::kMine:
      condition += " AND origin='user'";
      break;
    case cc::DraftFilter::kAi:
      condition += " AND origin='ai'";
      break;
    case cc::DraftFilter::kMcp:
      condition += " AND origin='mcp'";
      break;
  }
  constexpr std::string_view kIndent = "\n                       ";
  condition += kIndent;
  // Leaves out a user's draft that was never touched and has no provider copy. Once it is touched
  // or has a remote id, it is listed.
  condition += "AND NOT (origin = 'user' AND untouched_by_user = 1 AND remote_draft_id IS NULL)";
  condition += kIndent;
  // Leaves out an untouched AI draft while a job is attached to it and no aiText has arrived. The
  // json_valid test comes first because json_extract raises an error on malformed JSON, which
  // would fail the whole list; malformed metadata yields NULL instead and counts as no text yet.
  condition +=
      "AND NOT (origin = 'ai' AND untouched_by_user = 1 AND active_job_id IS NOT NULL AND "
      "CASE WHEN json_valid(ai_meta_json) THEN json_extract(ai_meta_json, '$.aiText') END "
      "IS NULL)";
  condition += kIndent;
  // Sorting comes before the limit, so with more than 1000 matches the ones updated longest ago
  // drop out.
  condition += "AND (?1 < 0 OR conversation_id = ?1) ORDER BY updated_at DESC LIMIT 1000";
  // -1 stands for no thread filter: ?1 < 0 is then true for each row. With thread 42 that test is
  // false and only conversation_id = 42 matches.
  const std::int64_t thread = in.thread_id ? in.thread_id->value() : -1;
  ORVEL_TRY(out.items, drafts::list_items(conn, condition, {thread}));
  return out;
}

// ---- draft.update, draft.delete -----------------------------------------------------------

asio::awaitable<ApiResult<DraftUpdateOutput>> draft_update(Call call, cc::DraftUpdateInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto shared = std::make_shared<const Call>(call);
  // The new body's text is made here, before the write job, which then only stores it.
  ORVEL_CO_TRY(auto encoded, drafts::encode_body(in.patch));
  if (encoded && drafts::needs_stored_signature(in.patch)) {
    // Searching the stored body is a read: done here, the write only checks that no commit
    // came in between. A failed read leaves the search to the write.
    auto reading = read<drafts::EncodedBody>(
        *db, [id = in.draft_id](const store::Connection& conn) -> ApiResult<drafts::EncodedBody> {
          drafts::EncodedBody found;  // the answer alone, without the text
          ORVEL_TRY_VOID(drafts::read_stored_signature(conn, id, found));
          return found;
        });
    auto found = co_await std::move(reading);
    if (found) {
      // Both values are taken over together, because the answer is only usable along with the
      // point at which it was read. The write needs read_at to notice a commit that came in
      // between.
      encoded->stored_signature = found->stored_signature;
      encoded->read_at = found->read_at;
    }
  }
  // The encoded body stays optional in shared storage. A patch without a body, such as one
  // changing only other fields, reaches Compose::update as a null pointer.
  auto body = std::make_shared<const std::optional<drafts::EncodedBody>>(std::move(encoded));
  auto input = std::make_shared<const cc::DraftUpdateInput>(std::move(in));
  auto updating = write<DraftUpdateOutput>(
      *db, [shared, input, body](store::WriteTx& tx) -> ApiResult<DraftUpdateOutput> {
        ORVEL_TRY(auto row, Compose::update(tx, input->draft_id, input->base_rev, input->patch,
                                            editor(shared->caller), shared->accounts,
                                            body->has_value() ? &**body : nullptr));
        return DraftUpdateOutput{row.id, row.local_rev, row.updated_at};
      });
  auto updated = co_await std::move(updating);
  if (updated) call.service->signals().wake();
  co_return updated;
}

// A draft nobody wrote anything in and the provider never saw goes without a journal entry.
bool quick_discard(const DraftRow& row) {
  if (row.origin != Origin::kUser || row.remote_draft_id) return false;
  if (row.kind == ReplyMode::kNew) {
    return row.to.empty() && row.cc.empty() && row.bcc.empty() && drafts::is_blank_new(row);
  }
  return drafts::is_blank_reply(row);
}

// Checks visibility first, then either discards the row directly or hands a DiscardDraft request
// to the actions service. Both ways use the caller's transaction, so the test and the deletion act
// on the same state of the draft.
ApiResult<actions::ActionResult> delete_tx(store::WriteTx& tx, const Call& call,
                                           kernel::ActionsApi& service, const ids::DraftId& id) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || !call.accounts.allows(row->account_id)) return std::unexpected(draft_not_found());
  if (quick_discard(*row)) {
    ORVEL_TRY_VOID(Compose::discard(tx, id, call.accounts));
    actions::ActionResult out;
    // No journalled action stands behind this id. It is generated so that the quick path returns
    // the same kind of result as the service does.
    out.action_id = ids::ActionId::generate();
    out.summary_key = "toast.draftDiscarded";
    return out;
  }
  actions::ActionRequest request;
  request.kind = actions::kind::DiscardDraft{id};
  request.target = actions::target::Draft{id};
  request.account_ids = std::vector{ids::AccountId(row->account_id)};
  return service.apply(tx, call.caller, request);
}

asio::awaitable<ApiResult<actions::ActionResult>> draft_delete(Call call, cc::DraftIdInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  // The actions service is looked up before the write job, so if it is unavailable the operation
  // fails with nothing deleted, even for a draft that would take the quick path.
  ORVEL_CO_TRY(auto service, call.ctx.service<kernel::ActionsApi>());
  auto shared = std::make_shared<const Call>(call);
  auto deleting =
      write<actions::ActionResult>(*db, [shared, service, id = in.draft_id](store::WriteTx& tx) {
        return delete_tx(tx, *shared, *service, id);
      });
  auto deleted = co_await std::move(deleting);
  if (deleted) call.service->signals().wake();
  co_return deleted;
}

// ---- draft.resolveConflict ----------------------------------------------------------------

ApiResult<Draft> resolve_tx(store::WriteTx& tx, const Call& call,
                            const cc::ResolveConflictInput& in) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), in.draft_id));
  if (!row || !call.accounts.allows(row->account_id)) return std::unexpected(draft_not_found());
  // The writer's time, not the handler's: a lease live at the write blocks it.
  ORVEL_TRY_VOID(drafts::check_lease(tx.conn(), *row, editor(call.caller).window, tx.now()));
  ORVEL_TRY(auto resolved, Compose::resolve_conflict(tx, in.draft_id, in.choice, call.accounts));
  return drafts::to_dto(tx.conn(), resolved, call.now);
}

asio::awaitable<ApiResult<Draft>> draft_resolve_conflict(Call call, cc::ResolveConflictInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto shared = std::make_shared<const Call>(call);
  auto resolving =
      write<Draft>(*db, [shared, in](store::WriteTx& tx) { return resolve_tx(tx, *shared, in); });
  auto resolved = co_await std::move(resolving);
  if (resolved) call.service->signals().wake();
  co_return resolved;
}

// ---- draft.fromMailto ---------------------------------------------------------------------

ApiResult<Draft> draft_from_mailto(store::WriteTx& tx, const Call& call,
                                   const cc::DraftFromMailtoInput& in) {
  std::optional<std::int64_t> account;
  // Without an account in the input the value stays empty and is passed on that way, leaving the
  // choice to create_from_mailto within the accounts the caller may use.
  if (in.account_id) account = in.account_id->value();
  ORVEL_TRY(auto row, call.service->create_from_mailto(tx, in.url, account, call.accounts));
  return drafts::to_dto(tx.conn(), row, call.now);
}

// ---- leases -------------------------------------------------------------------------------

ApiResult<void> lease_gate(const store::Connection& conn, const Call& call,
                           const ids::DraftId& id) {
  ORVEL_TRY(auto row, drafts::load(conn, id));
  if (!row || !call.accounts.allows(row->account_id)) return std::unexpected(draft_not_found());
  return {};
}

// The "main" fallback must stay the same as in draft_get and in editor's UI case. Otherwise a
// lease taken by a window without a name would not be recognised as that window's own.
std::string window_of(const Call& call) { return call.caller.window.value_or("main"); }

// Failing to get the lease because another window holds it is not an error: the LeaseInfo comes
// back with acquired false, so callers must look at that flag. A missing take_over means no
// takeover.
asio::awaitable<ApiResult<LeaseInfo>> lease_acquire(Call call, cc::LeaseAcquireInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto shared = std::make_shared<const Call>(call);
  auto acquiring = write<LeaseInfo>(*db, [shared, in](store::WriteTx& tx) -> ApiResult<LeaseInfo> {
    ORVEL_TRY_VOID(lease_gate(tx.conn(), *shared, in.draft_id));
    ORVEL_TRY(auto lease,
              leases::acquire(tx, in.draft_id, window_of(*shared), in.take_over.value_or(false)));
    // Signing belongs to opening the draft, so it happens only for the window that got the lease
    // and in the same transaction. An error from it fails the whole acquisition.
    if (lease.acquired) {
      ORVEL_TRY(bool signed_now, remote::sign_on_open(tx, in.draft_id));
      (void)signed_now;
    }
    return lease;
  });
  co_return co_await std::move(acquiring);
}

// Works directly in the transaction it is given, unlike acquire and release, which start their own
// write job and can act after it.
ApiResult<LeaseInfo> lease_renew(store::WriteTx& tx, const Call& call, const cc::DraftIdInput& in) {
  ORVEL_TRY_VOID(lease_gate(tx.conn(), call, in.draft_id));
  return leases::renew(tx, in.draft_id, window_of(call));
}

asio::awaitable<ApiResult<contract::wire::Empty>> lease_release(Call call, cc::DraftIdInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto shared = std::make_shared<const Call>(call);
  auto releasing = write<contract::wire::Empty>(
      *db, [shared, in](store::WriteTx& tx) -> ApiResult<contract::wire::Empty> {
        ORVEL_TRY_VOID(lease_gate(tx.conn(), *shared, in.draft_id));
        // The release is made under the caller's own window name, which has to be the name used
        // when the lease was acquired.
        ORVEL_TRY_VOID(leases::release(tx, in.draft_id, window_of(*shared)));
        return contract::wire::Empty{};
      });
  auto released = co_await std::move(releasing);
  if (released) call.service->signals().wake();
  co_return released;
}

}  // namespace

// The attachment and send groups get the first look and return true for a name they handled. The
// rest is matched here by exact text, and an unmatched name registers nothing and raises no error.
// A new operation therefore needs a row in table() and also a branch here or in one of those
// groups.
void register_draft_operation(kernel::Registry& registry, std::string_view name) {
  if (register_attach_operation(registry, name) || register_send_operation(registry, name)) {
    return;
  }
  if (name == "draft.list") {
    kernel::frame::add(registry, spec_of(table(), name), &draft_list);
  } else if (name == "draft.get") {
    kernel::frame::add(registry, spec_of(table(), name), &draft_get);
  } else if (name == "draft.create") {
    // The extra member pointer, also given for draft.fromMailto, tells the registry which input
    // field names the account. The other operations here have no such field: they take a draft id
    // or, for the list, several accounts.
    kernel::frame::add(registry, spec_of(table(), name), &draft_create,
                       &cc::DraftCreateInput::account_id);
  } else if (name == "draft.update") {
    kernel::frame::add(registry, spec_of(table(), name), &draft_update);
  } else if (name == "draft.delete") {
    kernel::frame::add(registry, spec_of(table(), name), &draft_delete);
  } else if (name == "draft.fromMailto") {
    kernel::frame::add(registry, spec_of(table(), name), &draft_from_mailto,
                       &cc::DraftFromMailtoInput::account_id);
  } else if (name == "draft.lease.acquire") {
    kernel::frame::add(registry, spec_of(table(), name), &lease_acquire);
  } else if (name == "draft.lease.renew") {
    kernel::frame::add(registry, spec_of(table(), name), &lease_renew);
  } else if (name == "draft.lease.release") {
    kernel::frame::add(registry, spec_of(table(), name), &lease_release);
  } else if (name == "draft.resolveConflict") {
    kernel::frame::add(registry, spec_of(table(), name), &draft_resolve_conflict);
  }
}

}  // namespace orvel::compose::ops
