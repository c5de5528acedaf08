// The remote-draft pass: six phases in a fixed order (leased-account marking, mapping
// refresh, push, check, Gmail clean-up, purge), each store step its own transaction and
// every provider call between them. Consistency rests on the store steps: the push fence
// makes a late settlement harmless, and every apply step acts only while the draft still
// has the mapping the pass saw.
#include "orvel/compose/remote_pass.h"
#include "orvel/base/saturating.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/remote.h"
#include "orvel/compose/service.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/kernel/wake.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose::remote {
namespace {

using kernel::PError;
using kernel::provider::MailProvider;
using kernel::provider::MessageFormat;
using kernel::provider::RemoteDraft;

constexpr std::string_view kPassLog = "orvel_compose::remote";

std::string pass_code(const ApiError& error) { return contract::error::wire_name(error.code); }

bool pass_editable(DraftState state) {
  return state == DraftState::kEditing || state == DraftState::kAiProposed;
}

template <class T>
asio::awaitable<ApiResult<T>> pass_read(const store::Db& db, kernel::frame::ReadFn<T> f) {
  auto reading = kernel::frame::read<T>(db, std::move(f));
  co_return co_await std::move(reading);
}

template <class T>
asio::awaitable<ApiResult<T>> pass_write(const store::Db& db, kernel::frame::WriteFn<T> f) {
  auto writing = kernel::frame::write<T>(db, std::move(f));
  co_return co_await std::move(writing);
}

asio::awaitable<std::expected<RemoteDraft, PError>> fetch(MailProvider& mail, std::string id,
                                                          MessageFormat format) {
  auto getting = mail.draft_get(std::move(id), format);
  co_return co_await std::move(getting);
}

// The JSON array of the drafts whose check or clean-up waits for its retry time.
std::string waiting_json(Compose& compose, std::int64_t now) {
  return nlohmann::json(compose.signals().postponed(now)).dump();
}

// ---- store steps the pass owns --------------------------------------------------------------

// Only while the row still maps the provider draft the step was decided on.
ApiResult<std::optional<DraftRow>> still_mapped(store::WriteTx& tx, const ids::DraftId& id,
                                                const std::optional<std::string>& remote_draft,
                                                const std::optional<std::string>& message) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->push_inflight || row->remote_draft_id != remote_draft ||
      row->remote_message_id != message) {
    return std::optional<DraftRow>{};
  }
  return row;
}

enum class Finding : std::uint8_t { kUnchanged, kChanged, kDeleted };

struct PulledRemote {
  ids::DraftId draft;
  std::optional<std::string> remote_draft_id;
  std::optional<std::string> remote_message_id;
  Finding finding = Finding::kUnchanged;
  std::optional<PreparedRemote> prepared;
};

ApiResult<bool> apply_pulled(store::WriteTx& tx, const PulledRemote& pulled) {
  ORVEL_TRY(auto row,
            still_mapped(tx, pulled.draft, pulled.remote_draft_id, pulled.remote_message_id));
  if (!row) return false;
  if (pulled.finding == Finding::kDeleted && pass_editable(row->state)) {
    ORVEL_TRY_VOID(apply_remote_delete(tx, *row));
    return true;
  }
  if (pulled.finding == Finding::kChanged && pulled.prepared) {
    ORVEL_TRY(bool own, adopt_own_upload(tx, *row, *pulled.prepared));
    if (own) return true;
    if (pass_editable(row->state)) {
      ORVEL_TRY_VOID(apply_remote_edit(tx, *row, *pulled.prepared));
      return true;
    }
    if (row->state == DraftState::kSent) {
      ORVEL_TRY(auto split, split_off_remote(tx, *row, *pulled.prepared));
      (void)split;
      return true;
    }
  }
  row->remote_check = false;
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  return true;
}

// After the provider draft was deleted: the row forgets it and is pushed again as a new
// one where the sync rule allows.
ApiResult<bool> forget_mapping(store::WriteTx& tx, const ids::DraftId& id,
                               const std::string& remote_draft) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->remote_draft_id != remote_draft) return false;
  row->remote_draft_id.reset();
  row->remote_message_id.reset();
  row->remote_orphan = false;
  if (pass_editable(row->state) || row->state == DraftState::kConflictCopy) {
    row->pushed_rev = 0;
    row->remote_state = may_sync(tx.conn(), *row) ? RemoteState::kDirty : RemoteState::kLocalOnly;
  }
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  return true;
}

ApiResult<bool> touch_edited(store::WriteTx& tx, const ids::DraftId& id, std::int64_t until) {
  ORVEL_TRY(auto changed,
            sqlx::change(tx.conn(),
                         "UPDATE draft SET edited_at=?2 WHERE id=?1 AND (edited_at IS "
                         "NULL OR edited_at<?2)",
                         id.to_string(), until));
  return changed > 0;
}

constexpr std::string_view kPurgeCondition =
    "state='discarded' AND remote_draft_id IS NULL AND updated_at<=?1 LIMIT ?2";

// Read first, so that an idle pass writes nothing.
ApiResult<bool> purge_due(const store::Connection& conn, std::int64_t cutoff) {
  return sqlx::exists(conn,
                      "SELECT 1 FROM draft WHERE state='discarded' AND remote_draft_id IS NULL "
                      "AND updated_at<=?1 LIMIT 1",
                      cutoff);
}

ApiResult<std::int64_t> purge_discarded(store::WriteTx& tx, std::int64_t cutoff) {
  ORVEL_TRY(auto rows, drafts::select(tx.conn(), kPurgeCondition, {cutoff, kPurgeBatch}));
  for (auto& row : rows) {
    ORVEL_TRY_VOID(release_attachments(tx, row));
    ORVEL_TRY_VOID(Compose::delete_row(tx, row));
  }
  return static_cast<std::int64_t>(rows.size());
}

// ---- phase 3: push -------------------------------------------------------------------------

asio::awaitable<PushOutcome> provider_push(kernel::ProviderHub& providers, const PushJob& job) {
  auto found = providers.writable_mail(job.account_id);
  if (!found) co_return outcome::ProviderFailed{PError::insufficient_scope()};
  MailProvider& mail = **found;
  std::optional<std::string> target = job.remote_draft_id;
  if (target) {
    auto looking = fetch(mail, *target, MessageFormat::kMinimal);
    auto current = co_await std::move(looking);
    if (!current) {
      if (!current.error().is<PError::NotFound>()) {
        co_return outcome::ProviderFailed{current.error()};
      }
      target.reset();  // gone in Gmail: the push makes a new provider draft
    } else if (job.remote_message_id && current->message_id != *job.remote_message_id) {
      // Edited elsewhere since the last push: not overwritten.
      auto fetching_raw = fetch(mail, *target, MessageFormat::kRaw);
      auto raw = co_await std::move(fetching_raw);
      if (!raw) co_return outcome::ProviderFailed{raw.error()};
      co_return outcome::RemoteChanged{std::move(*raw)};
    }
  }
  auto upserting = job.thread_id ? mail.draft_upsert_in_thread(target, job.message, *job.thread_id)
                                 : mail.draft_upsert(target, job.message);
  auto stored = co_await std::move(upserting);
  if (!stored) co_return outcome::ProviderFailed{stored.error()};
  co_return outcome::Pushed{stored->id, stored->message_id};
}

// A push step that failed is logged and the draft waits for its retry time; the pass goes on
// with the next draft. Ending the pass there instead would let one draft whose read keeps
// failing hold every other draft's push, the checks, the clean-up and the purge back for good.
asio::awaitable<ApiResult<void>> push_step_failed(const store::Db& db, const DraftRow& row,
                                                  std::int64_t now, const ApiError& error) {
  log::info(kPassLog, "draft push step failed", {{"code", pass_code(error)}});
  auto postponing = postpone_push(db, row.id, base::sat_add(now, kPushStepRetryMs));
  co_return co_await std::move(postponing);
}

asio::awaitable<ApiResult<void>> push_one(kernel::ProviderHub& providers, const store::Db& db,
                                          std::int64_t now, const DraftRow& row,
                                          const std::optional<kernel::Ctx>& ctx) {
  auto asking =
      pass_read<bool>(db, [row](const store::Connection& conn) { return pushable(conn, row); });
  auto due = co_await std::move(asking);
  if (!due) {
    // Asking whether to push is part of the draft's push step: it fails alone.
    auto failing = push_step_failed(db, row, now, due.error());
    co_return co_await std::move(failing);
  }
  if (!*due) co_return ApiResult<void>{};
  if (ctx) {
    kernel::frame::CallBase call{*ctx, kernel::Caller::system(), now, nullptr,
                                 store::AccountFilter::all()};
    auto quoting = ops::ensure_quoted_bodies(call, row.id);
    if (co_await std::move(quoting) > 0) {
      // A quoted message not stored here: wait for sync to bring it.
      auto postponing = postpone_push(db, row.id, base::sat_add(now, kQuoteWaitMs));
      co_return co_await std::move(postponing);
    }
  }
  // Rendered on a reader (quotes and attachments can be large); the writer only raises the
  // fence, and refuses when the draft changed in between.
  auto rendering = pass_read<std::optional<PushJob>>(
      db, [id = row.id, now](const store::Connection& conn) { return render_push(conn, id, now); });
  auto rendered = co_await std::move(rendering);
  ApiResult<std::optional<PushJob>> begun = std::optional<PushJob>{};
  if (!rendered) {
    begun = std::unexpected(rendered.error());
  } else if (*rendered) {
    auto beginning = pass_write<std::optional<PushJob>>(
        db, [job = std::move(**rendered)](store::WriteTx& tx) mutable {
          return begin_rendered(tx, std::move(job));
        });
    begun = co_await std::move(beginning);
  }
  if (begun && *begun) {
    const PushJob job = std::move(**begun);
    auto pushing = provider_push(providers, job);
    PushOutcome outcome = co_await std::move(pushing);
    if (auto* changed = std::get_if<outcome::RemoteChanged>(&outcome)) {
      if (auto prepared = prepare_remote(&db, changed->draft)) {
        outcome = outcome::RemoteChangedPrepared{std::move(*prepared)};
      }
    }
    auto settling =
        pass_write<Completion>(db, [job, outcome = std::move(outcome)](store::WriteTx& tx) {
          return complete_push(tx, job, outcome);
        });
    auto settled = co_await std::move(settling);
    if (settled) co_return ApiResult<void>{};
    begun = std::unexpected(settled.error());
  }
  if (!begun) {
    auto failing = push_step_failed(db, row, now, begun.error());
    co_return co_await std::move(failing);
  }
  co_return ApiResult<void>{};
}

// ---- phase 4: check ------------------------------------------------------------------------

asio::awaitable<ApiResult<void>> check_one(kernel::ProviderHub& providers, const store::Db& db,
                                           const ids::DraftId& id) {
  auto loading = pass_read<std::optional<DraftRow>>(
      db, [id](const store::Connection& conn) { return drafts::load(conn, id); });
  ORVEL_CO_TRY(auto loaded, co_await std::move(loading));
  if (!loaded || loaded->push_inflight) co_return ApiResult<void>{};
  const DraftRow row = std::move(*loaded);
  if (!row.remote_draft_id) {
    auto clearing = pass_write<std::int64_t>(db, [id](store::WriteTx& tx) {
      return sqlx::change(tx.conn(), "UPDATE draft SET remote_check=0 WHERE id=?1", id.to_string());
    });
    ORVEL_CO_TRY(auto cleared, co_await std::move(clearing));
    (void)cleared;
    if (row.remote_message_id) {
      // The refresh can link the draft again by its message id.
      auto refreshing = refresh_mapping(providers, row.account_id, db);
      ORVEL_CO_TRY(auto changed, co_await std::move(refreshing));
      (void)changed;
    }
    co_return ApiResult<void>{};
  }
  auto found = providers.mail(row.account_id);
  if (!found) co_return std::unexpected(found.error());
  PulledRemote pulled{row.id, row.remote_draft_id, row.remote_message_id, Finding::kUnchanged,
                      std::nullopt};
  auto looking = fetch(**found, *row.remote_draft_id, MessageFormat::kMinimal);
  auto current = co_await std::move(looking);
  if (!current) {
    if (!current.error().is<PError::NotFound>()) {
      co_return std::unexpected(kernel::to_api_error(current.error()));
    }
    pulled.finding = Finding::kDeleted;
  } else if (!row.remote_message_id || current->message_id != *row.remote_message_id) {
    auto fetching_raw = fetch(**found, *row.remote_draft_id, MessageFormat::kRaw);
    auto raw = co_await std::move(fetching_raw);
    if (!raw) co_return std::unexpected(kernel::to_api_error(raw.error()));
    ORVEL_CO_TRY(auto prepared, prepare_remote(&db, *raw));
    pulled.finding = Finding::kChanged;
    pulled.prepared = std::move(prepared);
  }
  auto applying =
      pass_write<bool>(db, [pulled](store::WriteTx& tx) { return apply_pulled(tx, pulled); });
  ORVEL_CO_TRY(auto applied, co_await std::move(applying));
  (void)applied;
  co_return ApiResult<void>{};
}

// ---- phase 5: Gmail clean-up ---------------------------------------------------------------

// False when the draft was skipped (tried again later); an error ends the pass.
asio::awaitable<ApiResult<bool>> clean_one(kernel::ProviderHub& providers, const store::Db& db,
                                           const DraftRow& row) {
  if (!row.remote_draft_id) co_return true;
  auto found = providers.writable_mail(row.account_id);
  if (!found) co_return false;
  MailProvider& mail = **found;
  const std::string remote_draft = *row.remote_draft_id;
  auto looking = fetch(mail, remote_draft, MessageFormat::kMinimal);
  auto current = co_await std::move(looking);
  if (!current && !current.error().is<PError::NotFound>()) co_return false;
  if (current && row.remote_message_id && current->message_id != *row.remote_message_id) {
    // Edited in Gmail after the draft was given up here: kept as a draft of its own.
    auto fetching_raw = fetch(mail, remote_draft, MessageFormat::kRaw);
    auto raw = co_await std::move(fetching_raw);
    if (!raw) co_return false;
    ORVEL_CO_TRY(auto prepared, prepare_remote(&db, *raw));
    auto splitting = pass_write<bool>(
        db, [row, prepared = std::move(prepared)](store::WriteTx& tx) -> ApiResult<bool> {
          ORVEL_TRY(auto again,
                    still_mapped(tx, row.id, row.remote_draft_id, row.remote_message_id));
          if (!again) return false;
          ORVEL_TRY(auto made, split_off_remote(tx, *again, prepared));
          (void)made;
          return true;
        });
    ORVEL_CO_TRY(auto split, co_await std::move(splitting));
    (void)split;
    co_return true;
  }
  auto deleting = mail.draft_delete(remote_draft);
  auto deleted = co_await std::move(deleting);
  if (!deleted && !deleted.error().is<PError::NotFound>()) co_return false;
  auto forgetting = pass_write<bool>(db, [id = row.id, remote_draft](store::WriteTx& tx) {
    return forget_mapping(tx, id, remote_draft);
  });
  ORVEL_CO_TRY(auto forgot, co_await std::move(forgetting));
  (void)forgot;
  co_return true;
}

// ---- the mapping refresh's store steps ------------------------------------------------------

struct Listed {
  std::string draft;
  std::string message;
};

ApiResult<bool> relink(store::WriteTx& tx, const ids::DraftId& id, const std::string& remote) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->remote_draft_id) return false;
  row->remote_draft_id = remote;
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  return true;
}

ApiResult<bool> refresh_delete(store::WriteTx& tx, const ids::DraftId& id,
                               const std::string& remote) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->push_inflight || row->remote_draft_id != remote || !pass_editable(row->state)) {
    return false;
  }
  ORVEL_TRY_VOID(apply_remote_delete(tx, *row));
  return true;
}

ApiResult<bool> refresh_edit(store::WriteTx& tx, const ids::DraftId& id,
                             const std::optional<std::string>& seen, const PreparedRemote& remote) {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row || row->push_inflight || row->remote_draft_id != remote.remote_draft_id ||
      row->remote_message_id != seen) {
    return false;
  }
  ORVEL_TRY(bool own, adopt_own_upload(tx, *row, remote));
  if (own) return true;
  if (pass_editable(row->state)) {
    ORVEL_TRY_VOID(apply_remote_edit(tx, *row, remote));
    return true;
  }
  if (row->state == DraftState::kSent) {
    ORVEL_TRY(auto split, split_off_remote(tx, *row, remote));
    (void)split;
    return true;
  }
  return false;
}

// The rows of the push, check, clean-up and purge phases. Each statement reads a partial
// index holding only its queue's rows, so a pass over quiet mailboxes reads no draft row.
struct PassQueues {
  std::vector<DraftRow> push;
  std::vector<DraftRow> check;
  std::vector<DraftRow> clean;
  bool purge = false;
};

ApiResult<PassQueues> read_queues(const store::Connection& conn, std::int64_t now,
                                  std::int64_t purge_cutoff, const std::string& waiting,
                                  bool with_push) {
  PassQueues out;
  if (with_push) {
    ORVEL_TRY(out.push, drafts::select(
                            conn,
                            "remote_state IN ('dirty','pushing') AND push_inflight=0 "
                            "AND state IN ('editing','ai_proposed') "
                            "AND (edited_at IS NULL OR edited_at<=?1) ORDER BY updated_at LIMIT ?2",
                            {base::sat_sub(now, kPushDebounceMs), kPushBatch}));
  }
  ORVEL_TRY(out.check, drafts::select(conn,
                                      "remote_check=1 AND state<>'locked' AND id NOT IN (SELECT "
                                      "value FROM json_each(?1)) ORDER BY updated_at LIMIT ?2",
                                      {waiting, kCheckBatch}));
  // Mailboxes that cannot write are left out: their deletions could never succeed. The
  // account test stays off the draft_remote index, which would visit every mapped draft.
  ORVEL_TRY(
      out.clean,
      drafts::select(conn,
                     "remote_draft_id IS NOT NULL AND (state='discarded' OR remote_orphan=1) "
                     "AND ((state='discarded' AND updated_at<=?1) OR remote_orphan=1) AND "
                     "+account_id IN (SELECT id FROM v_account WHERE can_write=1) AND id NOT IN "
                     "(SELECT value FROM json_each(?2)) ORDER BY updated_at LIMIT ?3",
                     {base::sat_sub(now, kDiscardGraceMs), waiting, kCleanupBatch}));
  ORVEL_TRY(out.purge, purge_due(conn, purge_cutoff));
  return out;
}

}  // namespace

asio::awaitable<ApiResult<void>> postpone_push(const store::Db& db, ids::DraftId draft,
                                               std::int64_t until) {
  auto touching = pass_write<bool>(
      db, [draft, until](store::WriteTx& tx) { return touch_edited(tx, draft, until); });
  auto touched = co_await std::move(touching);
  if (!touched) co_return std::unexpected(touched.error());
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<std::uint64_t>> refresh_mapping(kernel::ProviderHub& providers,
                                                          std::int64_t account,
                                                          const store::Db& db) {
  auto found = providers.mail(account);
  if (!found) co_return std::unexpected(found.error());
  MailProvider& mail = **found;
  auto reading_local =
      pass_read<std::vector<DraftRow>>(db, [account](const store::Connection& conn) {
        return drafts::select(conn,
                              "account_id=?1 AND (remote_draft_id IS NOT "
                              "NULL OR remote_message_id IS NOT NULL)",
                              {account});
      });
  ORVEL_CO_TRY(auto local, co_await std::move(reading_local));
  std::vector<Listed> listed;
  std::optional<std::string> token;
  bool complete = false;
  for (int calls = 0; calls < kMaxListCalls; ++calls) {
    auto listing = mail.drafts_list(token);
    auto page = co_await std::move(listing);
    if (!page) co_return std::unexpected(kernel::to_api_error(page.error()));
    for (auto& [draft, message] : page->drafts) listed.push_back({draft, message});
    if (!page->next_page_token) {
      complete = true;
      break;
    }
    if (page->next_page_token == token) break;  // a repeated token: the listing stops here
    token = std::move(page->next_page_token);
  }
  std::uint64_t changed = 0;
  // Deletions only on the strength of a whole listing: drafts beyond a cut-off listing may
  // still exist in Gmail.
  if (complete) {
    for (const auto& row : local) {
      if (!row.remote_draft_id || row.push_inflight || !pass_editable(row.state)) continue;
      const bool present = std::any_of(listed.begin(), listed.end(), [&](const Listed& l) {
        return l.draft == *row.remote_draft_id;
      });
      if (present) continue;
      auto deleting =
          pass_write<bool>(db, [id = row.id, remote = *row.remote_draft_id](store::WriteTx& tx) {
            return refresh_delete(tx, id, remote);
          });
      ORVEL_CO_TRY(bool done, co_await std::move(deleting));
      if (done) ++changed;
    }
  }
  // The local side was read before the listing, so a draft listed twice (pages that repeat
  // or shift while they are read) would be imported twice: each Gmail draft is handled once.
  std::set<std::string> handled;
  for (const auto& entry : listed) {
    if (!handled.insert(entry.draft).second) continue;
    const DraftRow* by_draft = nullptr;
    const DraftRow* by_message = nullptr;
    for (const auto& row : local) {
      if (by_draft == nullptr && row.remote_draft_id == entry.draft) by_draft = &row;
      if (by_message == nullptr && row.remote_message_id == entry.message) by_message = &row;
    }
    if (by_draft == nullptr && by_message != nullptr) {
      auto linking =
          pass_write<bool>(db, [id = by_message->id, remote = entry.draft](store::WriteTx& tx) {
            return relink(tx, id, remote);
          });
      ORVEL_CO_TRY(bool linked, co_await std::move(linking));
      (void)linked;
      continue;
    }
    if (by_draft != nullptr) {
      if (by_draft->remote_message_id == entry.message) continue;
      if (by_draft->push_inflight ||
          !(pass_editable(by_draft->state) || by_draft->state == DraftState::kSent)) {
        continue;
      }
    }
    auto fetching_raw = fetch(mail, entry.draft, MessageFormat::kRaw);
    auto raw = co_await std::move(fetching_raw);
    if (!raw) co_return std::unexpected(kernel::to_api_error(raw.error()));
    ORVEL_CO_TRY(auto prepared, prepare_remote(&db, *raw));
    if (by_draft != nullptr) {
      auto editing = pass_write<bool>(db, [id = by_draft->id, seen = by_draft->remote_message_id,
                                           prepared = std::move(prepared)](store::WriteTx& tx) {
        return refresh_edit(tx, id, seen, prepared);
      });
      ORVEL_CO_TRY(bool done, co_await std::move(editing));
      if (done) ++changed;
    } else {
      auto importing = pass_write<std::optional<ids::DraftId>>(
          db, [account, prepared = std::move(prepared)](store::WriteTx& tx) {
            return import_remote(tx, account, prepared, true);
          });
      ORVEL_CO_TRY(auto made, co_await std::move(importing));
      if (made) ++changed;
    }
  }
  co_return changed;
}

asio::awaitable<ApiResult<void>> tick(kernel::ProviderHub& providers, std::int64_t now,
                                      const store::Db& db, Compose& compose) {
  auto& signals = compose.signals();
  // Phase 1: accounts with a mirrored draft open in a window are refreshed once a minute.
  if (signals.periodic_due(now, kPeriodicMs)) {
    auto reading_leased =
        pass_read<std::vector<std::int64_t>>(db, [now](const store::Connection& conn) {
          return sqlx::ints(conn,
                            // From the few leases, never from the mapped drafts.
                            "SELECT DISTINCT d.account_id FROM draft_lease l CROSS JOIN draft d "
                            "ON d.id=l.draft_id WHERE l.lease_until>?1 AND d.remote_draft_id IS "
                            "NOT NULL",
                            now);
        });
    ORVEL_CO_TRY(auto leased, co_await std::move(reading_leased));
    for (auto account : leased) signals.mark(account);
  }
  // Phase 2: mapping refresh of the due accounts.
  for (auto account : signals.take_due(now)) {
    auto refreshing = refresh_mapping(providers, account, db);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
      log::info(kPassLog, "drafts mapping refresh failed",
                {{"code", pass_code(refreshed.error())}});
      signals.defer(account, base::sat_add(now, kAccountRetryMs));
    }
  }
  // Phases 3 to 6 find their rows in one read, so an idle pass costs one read transaction.
  // A push can leave rows for the later phases (an orphan, a check), so after any push those
  // are read again.
  const std::int64_t purge_cutoff = base::sat_sub(now, kPurgeAgeMs);
  auto reading_queues = pass_read<PassQueues>(
      db, [now, purge_cutoff, waiting = waiting_json(compose, now)](const store::Connection& conn) {
        return read_queues(conn, now, purge_cutoff, waiting, true);
      });
  ORVEL_CO_TRY(auto queues, co_await std::move(reading_queues));
  // Phase 3: push.
  const auto ctx = compose.context();
  for (const auto& row : queues.push) {
    auto pushing = push_one(providers, db, now, row, ctx);
    ORVEL_CO_TRY_VOID(co_await std::move(pushing));
  }
  if (!queues.push.empty()) {
    auto rereading = pass_read<PassQueues>(
        db,
        [now, purge_cutoff, waiting = waiting_json(compose, now)](const store::Connection& conn) {
          return read_queues(conn, now, purge_cutoff, waiting, false);
        });
    ORVEL_CO_TRY(queues, co_await std::move(rereading));
  }
  // Phase 4: check. A draft whose check failed waits for its retry time, so a few bad rows
  // never hold the queue.
  for (const auto& row : queues.check) {
    auto checking = check_one(providers, db, row.id);
    auto checked = co_await std::move(checking);
    if (!checked) {
      log::info(kPassLog, "draft check failed", {{"code", pass_code(checked.error())}});
      signals.postpone(row.id.to_string(), base::sat_add(now, kDraftRetryMs));
    }
  }
  // Phase 5: Gmail clean-up; a skipped draft waits for its retry time.
  for (const auto& row : queues.clean) {
    auto cleaning = clean_one(providers, db, row);
    ORVEL_CO_TRY(bool done, co_await std::move(cleaning));
    if (!done) signals.postpone(row.id.to_string(), base::sat_add(now, kDraftRetryMs));
  }
  // Phase 6: purge of discarded drafts Gmail never had (a clean-up can have just made one).
  if (!queues.purge && !queues.clean.empty()) {
    auto checking_purge = pass_read<bool>(db, [purge_cutoff](const store::Connection& conn) {
      return purge_due(conn, purge_cutoff);
    });
    ORVEL_CO_TRY(queues.purge, co_await std::move(checking_purge));
  }
  if (queues.purge) {
    auto purging = pass_write<std::int64_t>(
        db, [purge_cutoff](store::WriteTx& tx) { return purge_discarded(tx, purge_cutoff); });
    ORVEL_CO_TRY(auto purged, co_await std::move(purging));
    (void)purged;
  }
  co_return ApiResult<void>{};
}

asio::awaitable<void> run(kernel::Ctx ctx, kernel::CancelToken shutdown) {
  auto compose = ctx.get<Compose>();
  auto db = ctx.get<store::Db>();
  auto providers = ctx.get<kernel::ProviderHub>();
  if (!compose || !db || !providers) {
    log::warn(kPassLog, "compose worker not started: services missing");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto recovering = pass_write<std::int64_t>(*db, [](store::WriteTx& tx) { return recover(tx); });
  auto recovered = co_await std::move(recovering);
  if (!recovered) {
    log::warn(kPassLog, "compose recovery failed", {{"code", pass_code(recovered.error())}});
  }
  auto reading_accounts =
      pass_read<std::vector<std::int64_t>>(*db, [](const store::Connection& conn) {
        return sqlx::ints(conn, "SELECT id FROM v_account WHERE status<>'removing'");
      });
  auto accounts = co_await std::move(reading_accounts);
  if (accounts) {
    for (auto account : *accounts) compose->signals().mark(account);
  }
  for (;;) {
    // The ticket comes before the pass, so a wake while it works ends the next wait at once.
    auto ticket = compose->signals().wake_signal().subscribe(executor);
    (void)compose->signals().take_wake();
    auto passing = tick(*providers, ctx.clock().now(), *db, *compose);
    auto done = co_await std::move(passing);
    if (!done)
      log::info(kPassLog, "compose worker pass failed", {{"code", pass_code(done.error())}});
    if (compose->signals().take_wake()) continue;
    auto waiting =
        kernel::wait_for_wake(ticket, shutdown, std::chrono::milliseconds(kWorkerIntervalMs));
    if (!co_await std::move(waiting)) {
      co_return;
    }
  }
}

}  // namespace orvel::compose::remote
