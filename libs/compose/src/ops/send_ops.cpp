// draft.send and the send preparation behind it. The preparation fetches what the message
// still lacks, renders it on a reader and stages a large one before any write transaction;
// the send itself is then one write job: the journaled send action for the user's windows,
// or the send lock with a pending user approval bound to the frozen message for any other
// caller.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "../sqlx.h"
#include "ops_internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/compose/attachments.h"
#include "orvel/compose/mime.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/records.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/types/compose.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/offload.h"
#include "orvel/mail/build.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::compose::ops {
namespace {

namespace cc = contract::types::compose;
namespace actions = contract::actions;
using kernel::frame::CallBase;
using kernel::frame::read;
using kernel::frame::write;
using kernel::provider::MessageFormat;
using kernel::provider::Priority;

// Sends a draft in two phases: a preparation that may wait on the network and leaves a finished
// message in the Compose stash, and a single write job that uses it. The preparation fetches
// quoted bodies and forwarded attachments on a best-effort basis, then renders strictly against
// the requested revision. Its store work is split into short jobs that reload the draft each time,
// because it can change while a coroutine waits. Callers of kind kUi get a SendResult; for other
// callers even a successful job ends in an error, which carries the approval request.
constexpr std::string_view kSendLogTarget = "orvel_compose::ops";
// Counts the first request too, so a rate-limited message is asked for at most one more time.
constexpr int kQuoteFetchAttempts = 2;
constexpr std::uint64_t kMaxQuoteRetryWaitMs = 3'000;
// In milliseconds: 86,400,000 / 1000 / 3600 = 24 hours.
constexpr kernel::TimeMs kSendApprovalLifetimeMs = 86'400'000;

std::string code_text(const ApiError& error) {
  return std::string(contract::error::wire_name(error.code));
}

// ---- the preparation's store jobs ---------------------------------------------------------

// A loaded draft the caller may see.
ApiResult<std::optional<DraftRow>> visible_draft(const store::Connection& conn,
                                                 const store::AccountFilter& accounts,
                                                 const ids::DraftId& id) {
  ORVEL_TRY(auto row, drafts::load(conn, id));
  if (!row || !accounts.allows(row->account_id)) return std::optional<DraftRow>{};
  return row;
}

// States in which the rebind, listing and resolve jobs leave a draft alone. A locked message is
// already bound to its hash, so its attachments must not change underneath it.
bool frozen_state(DraftState state) {
  return state == DraftState::kLocked || state == DraftState::kSent ||
         state == DraftState::kDiscarded;
}

// What one quote fetch needs: remote ids that all belong to one account, plus the count of quotes
// that no fetch can supply.
struct QuoteFetch {
  std::int64_t account = 0;
  std::vector<std::string> remote_ids;
  std::size_t missing = 0;  // quotes whose message is not stored at all
};

// Lists the quotes whose HTML cannot be produced from the store yet. An empty optional means there
// is nothing to fetch or report; an invisible draft is an error instead.
ApiResult<std::optional<QuoteFetch>> quoted_bodies_job(const store::Connection& conn,
                                                       const store::AccountFilter& accounts,
                                                       const ids::DraftId& id) {
  ORVEL_TRY(auto row, visible_draft(conn, accounts, id));
  if (!row) return std::unexpected(draft_not_found());
  QuoteFetch out;
  std::optional<std::int64_t> fixed;
  for (auto quoted : mime::quote_ids(row->doc)) {
    ORVEL_TRY(auto source, mime::quote_source(conn, *row, quoted));
    // Looked for in the quoted message's own mailbox even once it is deleted there: its stored
    // body still gives the quote, and nothing can fetch it again.
    ORVEL_TRY(auto account, mime::source_account(conn, *row, source, false));
    ORVEL_TRY(auto html, mime::quote_html(conn, account, source));
    if (html) continue;
    ORVEL_TRY_MAP(auto st,
                  conn.prepare_cached("SELECT remote_id FROM v_message WHERE id=?1 AND "
                                      "account_id=?2 AND deleted_at IS NULL"),
                  db::sql);
    ORVEL_TRY_VOID_MAP(sqlx::bind_all(st, source, account), db::sql);
    ORVEL_TRY_MAP(bool found, st.step(), db::sql);
    // The query accepts live rows only, so a message marked deleted is counted here as well.
    // Without a live row there is no remote id to ask for.
    if (!found) {
      ++out.missing;
      continue;
    }
    // One fetch asks one mailbox: quotes of a second mailbox wait for another preparation.
    if (!fixed) fixed = account;
    // The first quote lacking a body picks the account. With lacking quotes in accounts 4, 9 and
    // 4, the first and third are listed and the one in 9 is skipped for this pass.
    if (*fixed == account) out.remote_ids.push_back(st.column_text(0));
  }
  // Missing quotes alone still produce a result, so the caller can log and return their count. No
  // account was fixed in that case, hence the fallback to the draft's own.
  if (out.remote_ids.empty() && out.missing == 0) return std::optional<QuoteFetch>{};
  out.account = fixed.value_or(row->account_id);
  return std::optional(std::move(out));
}

// Outcome of a rebind: the ids still to be fetched, and the account whose mailbox should be asked
// for them.
struct Rebind {
  std::int64_t account = 0;
  std::vector<std::string> missing;
};

// Runs with the caller's scope: a draft the caller may not see is left untouched.
ApiResult<std::optional<Rebind>> rebind_job(store::WriteTx& tx,
                                            const store::AccountFilter& accounts,
                                            const ids::DraftId& id) {
  ORVEL_TRY(auto row, visible_draft(tx.conn(), accounts, id));
  if (!row || frozen_state(row->state)) return std::optional<Rebind>{};
  ORVEL_TRY(auto rebound, attachments::rebind_pending(tx, *row));
  // Saved only when a binding really changed, so a pass with nothing to do does not write the
  // draft row.
  if (rebound.rebound > 0) ORVEL_TRY_VOID(drafts::save(tx, *row));
  // The replied-to message takes precedence over the quote reference. With neither, the fetch is
  // directed at the draft's own account.
  const auto source =
      row->reply_to_message_id ? row->reply_to_message_id : row->quote_ref_message_id;
  std::int64_t account = row->account_id;
  if (source) {
    ORVEL_TRY(account, mime::source_account(tx.conn(), *row, *source, false));
  }
  return std::optional(Rebind{account, std::move(rebound.missing)});
}

// Collects the attachments that still point at a source to be downloaded. A frozen draft gives an
// empty list rather than an error, so the caller simply has nothing to fetch.
ApiResult<std::vector<std::int64_t>> pending_sources_job(const store::Connection& conn,
                                                         const store::AccountFilter& accounts,
                                                         const ids::DraftId& id) {
  ORVEL_TRY(auto row, visible_draft(conn, accounts, id));
  if (!row) return std::unexpected(draft_not_found());
  std::vector<std::int64_t> out;
  if (frozen_state(row->state)) return out;
  for (const auto& attachment : row->attachments) {
    if (attachment.pending_source) out.push_back(*attachment.pending_source);
  }
  return out;
}

// Turns pending attachments into resolved ones inside one transaction. False covers an invisible
// draft, a frozen one and one where nothing could be resolved; none of these writes the row.
ApiResult<bool> resolve_job(store::WriteTx& tx, const store::AccountFilter& accounts,
                            const ids::DraftId& id) {
  ORVEL_TRY(auto row, visible_draft(tx.conn(), accounts, id));
  if (!row || frozen_state(row->state)) return false;
  ORVEL_TRY(auto resolved, attachments::resolve_pending(tx, *row));
  if (resolved == 0) return false;
  // The attachments now differ from what was last synced, so a synced draft must be marked for
  // another sync. Other remote states are kept as they are.
  if (row->remote_state == RemoteState::kSynced) row->remote_state = RemoteState::kDirty;
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  return true;
}

// A rendered message with the two ids that must stay paired with exactly these bytes.
struct Rendered {
  std::string raw;
  std::string message_id;
  std::string send_id;
};

// Renders the message for one exact revision without writing anything. An empty optional means the
// draft is already frozen at that revision and needs no new message; every other state that cannot
// be sent is a conflict. With local_rev 7, a request for rev 6 is refused, so the caller cannot
// send text it has not seen.
ApiResult<std::optional<Rendered>> send_mime_job(const store::Connection& conn,
                                                 const store::AccountFilter& accounts,
                                                 const ids::DraftId& id, std::int64_t now,
                                                 std::uint32_t rev, bool allow_locked) {
  ORVEL_TRY(auto row, visible_draft(conn, accounts, id));
  if (!row) return std::unexpected(draft_not_found());
  const ApiError not_editable(ErrorCode::kConflict, "draft is not editable");
  if (row->state == DraftState::kLocked) {
    // All three conditions are needed: the caller accepts a locked draft, the frozen message
    // exists, and it was locked at the requested revision. Otherwise the lock counts as not
    // editable.
    if (allow_locked && row->frozen && row->locked_rev == rev) return std::optional<Rendered>{};
    return std::unexpected(not_editable);
  }
  if (row->state != DraftState::kEditing && row->state != DraftState::kAiProposed) {
    return std::unexpected(not_editable);
  }
  if (row->local_rev != rev) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "draft changed since rev"));
  }
  Rendered out;
  // Both ids are drawn anew for each rendering, so preparing the same revision twice yields a
  // different send id each time.
  out.send_id = contract::Uuid::v7().to_string();
  const std::string seed = contract::Uuid::v7().to_string();
  ORVEL_TRY(auto mime, mime::render_in(conn, *row, seed, out.send_id, now,
                                       mail::build::system_offset_secs(now)));
  out.raw = std::move(mime.raw);
  out.message_id = std::move(mime.message_id);
  return std::optional(std::move(out));
}

// A view, not a copy: the string must outlive the span and must not be changed or moved from while
// it is in use.
std::span<const std::uint8_t> raw_bytes(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

// ---- draft.send ---------------------------------------------------------------------------

// Before the preparation writes anything: the caller must see the draft and, as an MCP
// client, have created it.
ApiResult<bool> may_send(const store::Connection& conn, const CallBase& call,
                         const ids::DraftId& id) {
  // Invisible and nonexistent drafts give the same answer, so a caller cannot learn that a draft
  // exists in an account outside its scope.
  ORVEL_TRY(auto row, visible_draft(conn, call.accounts, id));
  if (!row) return std::unexpected(draft_not_found());
  const auto who = editor(call.caller);
  // The creator is set only for callers limited to their own drafts. Both the origin and the
  // creator must match; for other callers the visibility check is enough.
  if (who.creator && (row->origin != Origin::kMcp || row->creator != who.creator)) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "MCP clients may only change drafts they created"));
  }
  return true;
}

// An absent value keeps what is stored. The limits are inclusive: 1 and 365 pass, 0 and 366 are
// refused. It runs in the caller's transaction, so the setting shares the fate of the send.
ApiResult<void> store_track_days(store::WriteTx& tx, const cc::DraftSendInput& in) {
  if (!in.track_days) return {};
  if (*in.track_days < 1 || *in.track_days > 365) {
    return std::unexpected(
        drafts::invalid("trackDays must be 1..=365", "trackDays", "out_of_range"));
  }
  return sqlx::run(tx.conn(), "UPDATE draft SET track_days=?2 WHERE id=?1", in.draft_id.to_string(),
                   static_cast<std::int64_t>(*in.track_days));
}

// Applies the send as an action, then finds the outbox row by the action id to fill in the answer.
// The query uses the transaction's own connection, because the row is not committed yet and a
// separate reader would not see it.
ApiResult<SendResult> send_tx(store::WriteTx& tx, const CallBase& call, kernel::ActionsApi& service,
                              const cc::DraftSendInput& in) {
  ORVEL_TRY_VOID(store_track_days(tx, in));
  actions::ActionRequest request;
  request.kind = actions::kind::Send{in.draft_id, in.rev};
  request.target = actions::target::Draft{in.draft_id};
  ORVEL_TRY(auto applied, service.apply(tx, call.caller, request));
  ORVEL_TRY_MAP(auto st,
                tx.conn().prepare_cached("SELECT id, send_at FROM v_outbox WHERE action_id=?1"),
                db::sql);
  ORVEL_TRY_VOID_MAP(st.bind(1, applied.action_id.to_string()), db::sql);
  ORVEL_TRY_MAP(bool found, st.step(), db::sql);
  // Returning an error here, instead of a result without an outbox id, keeps a send without a
  // queue entry from being reported as done.
  if (!found) return std::unexpected(ApiError(ErrorCode::kInternal, "send produced no outbox row"));
  auto outbox = contract::Uuid::parse(st.column_text(0));
  if (!outbox) return std::unexpected(ApiError(ErrorCode::kInternal, "bad uuid in database"));
  return SendResult{applied.action_id, ids::OutboxId(*outbox), st.column_int64(1), applied.undo};
}

// Decodes 64 hex digits in either case, two per byte: "3f" gives 3 * 16 + 15 = 63. A wrong length
// or any other character yields nullopt, never a partial digest.
std::optional<kernel::Digest> digest_of_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  kernel::Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Flattens the recipients in the order to, cc, bcc, so whoever approves also sees the blind
// copies. An address present in two lists appears twice.
std::vector<AddressRef> summary_recipients(const DraftRow& row) {
  std::vector<AddressRef> out;
  for (const auto* list : {&row.to, &row.cc, &row.bcc}) {
    for (const auto& a : *list) out.push_back(AddressRef{a.name, a.address, std::nullopt});
  }
  return out;
}

// Commits the lock and the pending approval; the approval's error is the answer.
ApiResult<ApiError> approval_tx(store::WriteTx& tx, const CallBase& call, Compose& compose,
                                kernel::ApprovalHost& host, const cc::DraftSendInput& in) {
  // Loaded and checked again although may_send has passed: the preparation ran in between, and
  // only a check inside this transaction holds for the lock that follows.
  ORVEL_TRY(auto row, visible_draft(tx.conn(), call.accounts, in.draft_id));
  if (!row) return std::unexpected(draft_not_found());
  const auto who = editor(call.caller);
  if (who.creator && (row->origin != Origin::kMcp || row->creator != who.creator)) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "MCP clients may only change drafts they created"));
  }
  ORVEL_TRY_VOID(store_track_days(tx, in));
  ORVEL_TRY(auto lock, compose.lock_for_send(tx, in.draft_id, in.rev));
  // The hash of the locked message goes into the request, which ties the approval to this exact
  // content and not just to the draft id.
  auto digest = digest_of_hex(lock.hash);
  if (!digest) return std::unexpected(ApiError(ErrorCode::kInternal, "bad payload hash"));
  kernel::ApprovalRequest ask;
  ask.caller = call.caller;
  ask.kind = kernel::ApprovalKind::kMcpSend;
  ask.account_id = kernel::AccountId(row->account_id);
  ask.summary = kernel::SendSummary{in.draft_id, in.rev, kernel::AccountId(row->account_id),
                                    summary_recipients(*row), row->subject};
  ask.payload_hash = *digest;
  ask.expires_at = call.ctx.clock().now() + kSendApprovalLifetimeMs;
  ORVEL_TRY(auto required, host.require(tx, ask));
  // For these callers success means that no approval was demanded. That is turned into an error,
  // so such a send can never slip through unapproved.
  if (required) {
    return std::unexpected(
        ApiError(ErrorCode::kInternal, "approval not required for a non-user caller"));
  }
  // Returned as the job's value and not as its failure. A failure would roll back the lock and the
  // pending approval that this answer refers to.
  return std::move(required.error());
}

// Runs in the order permission check, preparation, write job. The check comes first because the
// preparation already writes to the draft and may fetch from the network.
asio::awaitable<ApiResult<SendResult>> draft_send(Call call, cc::DraftSendInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  ORVEL_CO_TRY(auto service, call.ctx.service<kernel::ActionsApi>());
  const CallBase base = call;
  auto checking = read<bool>(*db, [base, id = in.draft_id](const store::Connection& conn) {
    return may_send(conn, base, id);
  });
  ORVEL_CO_TRY_VOID(co_await std::move(checking));
  // Passing false for allow_locked makes a draft that is already locked a conflict here, even at
  // the same revision.
  auto preparing = prepare_send(base, call.service, in.draft_id, in.rev, false);
  ORVEL_CO_TRY_VOID(co_await std::move(preparing));
  // The lock takes the prepared message out of the stash inside the write job; a job that
  // rolls back gives it back, so a failed send leaves its preparation as it was.
  auto prepared = call.service->prepared_copy(in.draft_id, in.rev);
  // Moves the copy out, so it may run only once per call; each failing path below calls it exactly
  // once.
  const auto give_back = [&] {
    if (prepared) call.service->put_back(std::move(*prepared));
  };
  auto input = std::make_shared<const cc::DraftSendInput>(in);
  std::shared_ptr<kernel::ApprovalHost> host;
  // The host stays null for the kUi caller, and that null alone selects the direct send below. For
  // others a missing approval service ends the call before anything is locked.
  if (call.caller.kind != kernel::CallerKind::kUi) {
    ORVEL_CO_TRY(host, call.ctx.service<kernel::ApprovalHost>());
  }
  if (!host) {
    auto sending = write<SendResult>(*db, [base, service, input](store::WriteTx& tx) {
      return send_tx(tx, base, *service, *input);
    });
    auto sent = co_await std::move(sending);
    // Woken only after the write job has succeeded, when the new outbox row can be seen by others.
    if (sent) {
      call.service->signals().wake();
    } else {
      give_back();
    }
    co_return sent;
  }
  auto requesting =
      write<ApiError>(*db, [base, compose = call.service, host, input](store::WriteTx& tx) {
        return approval_tx(tx, base, *compose, *host, *input);
      });
  auto requested = co_await std::move(requesting);
  if (!requested) {
    give_back();
    co_return std::unexpected(std::move(requested.error()));
  }
  // The job succeeded, and its value is the approval error. The caller therefore gets an error
  // although the lock and the request are stored.
  co_return std::unexpected(std::move(*requested));
}

}  // namespace

// ---- the preparation ----------------------------------------------------------------------

asio::awaitable<std::size_t> ensure_quoted_bodies(CallBase call, ids::DraftId draft) {
  // Without the ingest service or the store this is a quiet no-op. Failures here are logged, not
  // returned, so a quote that cannot be fetched does not by itself stop the preparation.
  auto ingest = call.ctx.get<kernel::MailIngestApi>();
  auto db = call.ctx.get<store::Db>();
  if (!ingest || !db) co_return 0;
  auto listing = read<std::optional<QuoteFetch>>(
      *db, [accounts = call.accounts, draft](const store::Connection& conn) {
        return quoted_bodies_job(conn, accounts, draft);
      });
  auto listed = co_await std::move(listing);
  if (!listed || !*listed) co_return 0;
  const QuoteFetch found = std::move(**listed);
  if (found.missing > 0) {
    log::info(kSendLogTarget, "compose: quoted message not stored locally",
              {{"count", static_cast<std::int64_t>(found.missing)}});
  }
  std::vector<std::string> asking = found.remote_ids;
  for (int attempt = 0; attempt < kQuoteFetchAttempts && !asking.empty(); ++attempt) {
    // Counted before the vector is moved into the request, since the log lines below still need
    // the number.
    const auto asked = static_cast<std::int64_t>(asking.size());
    auto fetching =
        ingest->ensure_messages(call.caller, kernel::AccountId(found.account), std::move(asking),
                                MessageFormat::kRaw, Priority::kInteractive);
    auto fetched = co_await std::move(fetching);
    // A moved-from vector has unspecified contents. Clearing it makes it safe to refill with the
    // ids for the next attempt.
    asking.clear();
    if (!fetched) {
      log::info(kSendLogTarget, "compose: quoted message bodies could not be fetched",
                {{"count", asked}, {"code", code_text(fetched.error())}});
      // The request as a whole failed, so there are no per-message results to pick retries from.
      break;
    }
    std::int64_t failed = 0;
    std::uint64_t wait_ms = 0;
    for (const auto& item : *fetched) {
      const auto* failure = std::get_if<kernel::IngestFailure>(&item);
      if (failure == nullptr) continue;
      const auto* limited = std::get_if<kernel::PError::RateLimited>(&failure->error.value);
      // Only rate-limited messages are retried, and only while an attempt remains. On attempt 0, 1
      // < 2 holds and the id is queued; on attempt 1, 2 < 2 does not, and it counts as failed.
      if (limited != nullptr && attempt + 1 < kQuoteFetchAttempts) {
        asking.push_back(failure->id);
        // One wait serves all retries: the longest delay, each capped first. Delays of 500 and
        // 10,000 ms become max(500, 3000) = 3000 ms.
        wait_ms = std::max(wait_ms, std::min(limited->retry_after_ms, kMaxQuoteRetryWaitMs));
      } else {
        ++failed;
      }
    }
    if (failed + static_cast<std::int64_t>(asking.size()) != 0) {
      log::info(kSendLogTarget, "compose: some quoted message bodies were not fetched",
                {{"failed", failed}, {"rate_limited", static_cast<std::int64_t>(asking.size())}});
    }
    if (!asking.empty() && wait_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(wait_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Counts only the quotes without a live stored message; failed fetches are not included.
  co_return found.missing;
}

// Binds forwarded attachments again, fetches missing messages and binds once more, then downloads
// the sources and resolves them. Each step depends on rows left by the one before. Failures are
// only logged, and the rendering afterwards works with whatever state the draft has reached.
asio::awaitable<void> ensure_pending_attachments(CallBase call, ids::DraftId draft) {
  auto db = call.ctx.get<store::Db>();
  if (!db) co_return;
  auto ingest = call.ctx.get<kernel::MailIngestApi>();
  const auto accounts = call.accounts;
  auto rebinding = write<std::optional<Rebind>>(
      *db, [accounts, draft](store::WriteTx& tx) { return rebind_job(tx, accounts, draft); });
  auto rebound = co_await std::move(rebinding);
  if (!rebound) {
    log::warn(kSendLogTarget, "send: forwarded attachments could not be bound again",
              {{"code", code_text(rebound.error())}});
  } else if (*rebound && !(*rebound)->missing.empty() && ingest &&
             accounts.allows((*rebound)->account)) {
    const auto count = static_cast<std::int64_t>((*rebound)->missing.size());
    auto fetching = ingest->ensure_messages(call.caller, kernel::AccountId((*rebound)->account),
                                            std::move((*rebound)->missing), MessageFormat::kRaw,
                                            Priority::kInteractive);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      log::info(kSendLogTarget, "send: forwarded message could not be fetched again",
                {{"count", count}, {"code", code_text(fetched.error())}});
    }
    auto again = write<std::optional<Rebind>>(
        *db, [accounts, draft](store::WriteTx& tx) { return rebind_job(tx, accounts, draft); });
    (void)co_await std::move(again);
  }
  // Sources are fetched one after another, and a failure is merely counted, so one unavailable
  // attachment does not keep the rest from being downloaded.
  if (ingest) {
    auto listing =
        read<std::vector<std::int64_t>>(*db, [accounts, draft](const store::Connection& conn) {
          return pending_sources_job(conn, accounts, draft);
        });
    auto sources = co_await std::move(listing);
    std::int64_t failed = 0;
    if (sources) {
      for (auto source : *sources) {
        auto fetching =
            ingest->ensure_attachment(call.caller, contract::ids::AttachmentId(source), 0);
        if (auto fetched = co_await std::move(fetching); !fetched) ++failed;
      }
    }
    if (failed > 0) {
      log::info(kSendLogTarget, "send: forwarded attachments could not be fetched",
                {{"failed", failed}});
    }
  }
  // Runs even when fetches failed or there is no ingest service, so that whatever can be resolved
  // is resolved.
  auto resolving = write<bool>(
      *db, [accounts, draft](store::WriteTx& tx) { return resolve_job(tx, accounts, draft); });
  if (auto resolved = co_await std::move(resolving); !resolved) {
    log::warn(kSendLogTarget, "send: forwarded attachments could not be resolved",
              {{"code", code_text(resolved.error())}});
  }
}

// Leaves a message for this draft and revision in the stash, or nothing when it is already frozen
// there and allow_locked is set. The fetching steps must come before the rendering, which reads
// only from the store.
asio::awaitable<ApiResult<void>> prepare_send(CallBase call, std::shared_ptr<Compose> compose,
                                              ids::DraftId draft, std::uint32_t rev,
                                              bool allow_locked) {
  ORVEL_CO_TRY(auto db, call.ctx.service<store::Db>());
  if (call.ctx.get<kernel::MailIngestApi>()) {
    auto quoting = ensure_quoted_bodies(call, draft);
    (void)co_await std::move(quoting);
  }
  auto attaching = ensure_pending_attachments(call, draft);
  co_await std::move(attaching);
  auto rendering =
      read<std::optional<Rendered>>(*db, [accounts = call.accounts, draft, now = call.now, rev,
                                          allow_locked](const store::Connection& conn) {
        return send_mime_job(conn, accounts, draft, now, rev, allow_locked);
      });
  ORVEL_CO_TRY(auto rendered, co_await std::move(rendering));
  if (!rendered) co_return ApiResult<void>{};  // frozen at this revision already
  Prepared prepared;
  prepared.draft = draft;
  prepared.rev = rev;
  prepared.message_id = std::move(rendered->message_id);
  prepared.send_id = std::move(rendered->send_id);
  // Digest and size are taken while the raw bytes are still here; both branches below move them
  // away.
  prepared.sha256 = db::sha256(raw_bytes(rendered->raw));
  prepared.size = static_cast<std::int64_t>(rendered->raw.size());
  // A message of exactly kPreparedInMemory bytes still stays in memory; only a larger one goes
  // through the blob store.
  if (rendered->raw.size() <= kPreparedInMemory) {
    prepared.mime = std::move(rendered->raw);
  } else {
    // Written in pieces by the writer between other jobs; the lock adopts it by digest. A
    // worker that breaks off answers nothing; a store that refuses answers its own error.
    using Staging = std::optional<std::expected<store::blob::StagedBlob, store::StoreError>>;
    auto staging = kernel::offload(
        blocking_pool(),
        [db, raw = std::move(rendered->raw)]() -> Staging {
          return db->put_blob_chunked("mime", raw_bytes(raw));
        },
        Staging{});
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(ApiError(ErrorCode::kInternal, "mime upload failed"));
    if (!*staged) {
      log::warn(kSendLogTarget, "send: message could not be staged",
                {{"error", staged->error().display()}});
      co_return std::unexpected(store::to_api_error(staged->error()));
    }
    prepared.mime = (*staged)->id;
  }
  // Reached only once the message is fully in memory or staged, so a failed preparation never
  // stashes a half-filled entry.
  compose->stash(std::move(prepared));
  co_return ApiResult<void>{};
}

// False tells the caller that the name is not handled here and that nothing was registered.
bool register_send_operation(kernel::Registry& registry, std::string_view name) {
  if (name != "draft.send") return false;
  kernel::frame::add(registry, spec_of(table(), name), &draft_send);
  return true;
}

}  // namespace orvel::compose::ops
