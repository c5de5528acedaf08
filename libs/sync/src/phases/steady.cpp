/*
 * Runs an account's steady state as a ladder of steps: a step that reports work ends the pass with
 * true, and the next pass starts again at the top. Metadata batches go through settle_fetch, which
 * stores results and counts strikes before it decides whether the batch failed. The auth re-read
 * list lives in memory, per account and under mu_, while the spam listing's position is read from
 * the stored cursor. Errors end the pass, except those of the starred and contacts hooks, which
 * are logged and passed over.
 */
#include "orvel/sync/steady.h"

#include <algorithm>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/error.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/work_select.h"
#include "steps/ingest_steps.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

// Stubs, spam observations and body selections go through message ingest.
const ingest::IngestSteps kSteadyIngest;

constexpr std::string_view kSteadyTarget = "orvel_sync::phases";
constexpr std::string_view kSteadyDiag = "orvel_diag::sync";
// The engine's step schedule entry of the contacts import.
constexpr std::string_view kSteadyContactsStep = "contacts";

// Logged outside the coroutines: g++ 12 cannot keep a braced field list in a coroutine frame.
void log_auth_pending(AccountId account, std::size_t count) {
  log::info(kSteadyDiag, "auth verdicts to re-read",
            {{"account", account.value()}, {"count", count}});
}

void log_spam_page(AccountId account, std::size_t listed, bool done) {
  log::info(kSteadyDiag, "spam folder page listed",
            {{"account", account.value()}, {"listed", listed}, {"done", done}});
}

void log_step_skipped(std::string_view message, AccountId account, const SyncError& error) {
  log::info(kSteadyTarget, message,
            {{"account", account.value()},
             {"code", contract::error::wire_name(engine::classify(error).code)}});
}

SyncError listing_failure(PError error) { return SyncError::provider(std::move(error)); }

// The failures of a metadata fetch that end the step, after the strikes were counted. Both
// callers count strikes, so a transient failure of one message is that message's strike.
Result<std::vector<std::string>> settle_fetch(EngineSteps& host, AccountId account,
                                              const Fetched& batch, std::string_view source) {
  // What did arrive is stored before a failure can be raised, so an error from the batch does not
  // throw away messages already fetched.
  ORVEL_TRY_VOID(host.apply_fetched(account, batch, source));
  std::vector<std::string> struck = host.item_strikes(account, batch, batch.failed);
  ORVEL_TRY_VOID(raise_unless_struck(batch.items, /*keeps_strikes=*/true));
  return struck;
}

}  // namespace

// Copies of the returned function share one SteadySteps, and with it the pending auth lists. The
// coroutine that pass starts holds only a plain this pointer, so a copy of the function must stay
// alive until the pass has finished.
StepFn steady_pass(SteadyHooks hooks) {
  auto steps = std::make_shared<SteadySteps>(std::move(hooks));
  return [steps](SyncEngine& engine, AccountId account) { return steps->pass(engine, account); };
}

asio::awaitable<Result<bool>> SteadySteps::pass(SyncEngine& engine, AccountId account) {
  // The weekly verifying listing comes first: everything below assumes a sound copy.
  ORVEL_CO_TRY(const bool repair, engine.repair_due(account));
  // Ends the pass right after the restart is written, so no step below works on a copy that is
  // about to be listed again.
  if (repair) {
    ORVEL_CO_TRY_VOID(
        engine.access().write([&](SyncTx& tx) { return restart_reconcile(tx, account); }));
    co_return true;
  }
  ORVEL_CO_TRY(bool worked, co_await drain_stubs(engine, account));
  if (worked) co_return true;

  if (hooks_.starred) {
    auto starred = co_await hooks_.starred(engine, account);
    if (!starred) {
      log_step_skipped("starred refresh skipped", account, starred.error());
    } else if (*starred) {
      co_return true;
    }
  }

  ORVEL_CO_TRY(const std::uint64_t bodies, co_await recent_bodies(engine, account));
  if (bodies > 0) co_return true;
  ORVEL_CO_TRY(worked, co_await refresh_failed_auth(engine, account));
  if (worked) co_return true;
  ORVEL_CO_TRY(worked, co_await spam_listing_step(engine, account));
  if (worked) co_return true;

  // The Sent scan takes turns: early on one pass, after the other steps on the next.
  ORVEL_CO_TRY(const bool sent_due, engine.sent_scan_due(account));
  if (sent_due && !engine.sent_yields(account)) {
    ORVEL_CO_TRY(worked, co_await sent_scan_.step(engine, account));
    if (worked) co_return true;
  }

  if (hooks_.attachments &&
      engine.settings(account).auto_download != engine::AutoDownload::kNever) {
    ORVEL_CO_TRY(worked, co_await hooks_.attachments(engine, account));
    if (worked) co_return true;
  }
  ORVEL_CO_TRY(worked, co_await fetch_missing_bodies(engine, account));
  if (worked) co_return true;
  // Uses the answer read earlier in this pass, without checking the window again. A scan that
  // yielded its early turn gets it here, once the attachment and body steps have reported no work.
  if (sent_due) {
    ORVEL_CO_TRY(worked, co_await sent_scan_.step(engine, account));
    if (worked) co_return true;
  }
  // Comes last and yields false whenever it does not fail, so a pass that gets this far counts as
  // idle even if contacts were imported.
  co_return co_await refresh_imports(engine, account);
}

asio::awaitable<Result<bool>> SteadySteps::drain_stubs(SyncEngine& engine, AccountId account) {
  const std::uint64_t limit = engine.settings(account).batch_size();
  ORVEL_CO_TRY(auto ids,
               engine.access().read([&](SyncTx& tx) { return stub_ids(tx, account, limit); }));
  if (ids.empty()) co_return false;
  EngineSteps host(engine);
  ORVEL_CO_TRY(Fetched batch, co_await fetch_isolating(host, account, std::move(ids),
                                                       Priority::kDelta, MessageFormat::kMetadata));
  ORVEL_CO_TRY(const auto struck, settle_fetch(host, account, batch, "drain"));
  // Stubs that keep failing leave the drain for good.
  ORVEL_CO_TRY_VOID(engine.fail_struck_stubs(account, struck));
  // True even if messages in the batch failed: the next pass reads the stub ids afresh and goes on
  // from there.
  co_return true;
}

// Copies the front of the list and removes nothing; ids leave through drop_pending_auth once their
// batch has settled, so a batch that errors is offered again. With 120 ids pending and a limit of
// 50 it returns the first 50 and the list stays at 120; with 30 pending it returns all 30. An
// unknown account gives an empty batch.
std::vector<std::string> SteadySteps::pending_auth_batch(AccountId account, std::uint64_t limit) {
  std::lock_guard lock(mu_);
  const auto it = pending_auth_.find(account);
  if (it == pending_auth_.end()) return {};
  const std::size_t n = std::min<std::uint64_t>(limit, it->second.size());
  return std::vector<std::string>(it->second.begin(),
                                  it->second.begin() + static_cast<std::ptrdiff_t>(n));
}

// Removes by id, not by position. When the last id goes, the empty list stays in the map on
// purpose: refresh_failed_auth takes the entry's presence to mean the list was built, and erasing
// it would start the candidate search again.
void SteadySteps::drop_pending_auth(AccountId account, const std::vector<std::string>& done) {
  std::lock_guard lock(mu_);
  auto& pending = pending_auth_[account];
  std::erase_if(pending, [&](const std::string& id) {
    return std::find(done.begin(), done.end(), id) != done.end();
  });
}

asio::awaitable<Result<bool>> SteadySteps::refresh_failed_auth(SyncEngine& engine,
                                                               AccountId account) {
  const std::uint64_t limit = engine.settings(account).batch_size();
  bool known = false;
  {
    // Each lock in this method sits in its own small scope, so none is held across the awaited
    // fetch, after which the coroutine may resume on another thread.
    std::lock_guard lock(mu_);
    known = pending_auth_.contains(account);
  }
  if (!known) {
    // Built once per run: the list only shrinks as batches succeed.
    ORVEL_CO_TRY(const std::optional<Ts> since, depth_start(engine, account, engine.now()));
    MessageFilter filter;
    filter.since = since;
    ORVEL_CO_TRY(auto ids, engine.access().read([&](SyncTx& tx) {
      return auth_reread_candidates(tx, account, filter);
    }));
    if (!ids.empty()) log_auth_pending(account, ids.size());
    std::lock_guard lock(mu_);
    // An empty result is stored as well, which marks the account as known and spares later passes
    // the query.
    pending_auth_.emplace(account, std::move(ids));
  }
  const std::vector<std::string> ids = pending_auth_batch(account, limit);
  if (ids.empty()) co_return false;
  EngineSteps host(engine);
  ORVEL_CO_TRY(Fetched batch, co_await fetch_isolating(host, account, ids, Priority::kBackground,
                                                       MessageFormat::kMetadata));
  ORVEL_CO_TRY_VOID(settle_fetch(host, account, batch, "auth"));
  // Drops the whole batch, including single messages that failed without failing the batch, so
  // those are not asked for again from this list.
  drop_pending_auth(account, ids);
  co_return true;
}

asio::awaitable<Result<bool>> SteadySteps::spam_listing_step(SyncEngine& engine,
                                                             AccountId account) {
  ORVEL_CO_TRY(auto cursor, engine.access().read([&](SyncTx& tx) { return tx.cursor(account); }));
  // A missing cursor is an error here, whereas refresh_imports treats it as nothing to do.
  if (!cursor) co_return std::unexpected(SyncError::not_found());
  if (cursor->spam_listing.done) co_return false;
  ORVEL_CO_TRY(auto depth, engine.depth_query(account));
  kernel::provider::ListQuery query;
  query.label_id = "SPAM";
  query.q = std::move(depth);
  query.page_size = engine.settings(account).list_page_size;
  query.include_spam_trash = true;
  EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  const std::optional<std::string> token = cursor->spam_listing.token;
  auto asking = mail->list_ids(std::move(query), token, Priority::kBackground);
  auto listed = co_await std::move(asking);
  if (!listed) co_return std::unexpected(listing_failure(std::move(listed).error()));
  const kernel::provider::MessagePage page = std::move(*listed);
  // Following a token that leads back to itself would list the same page forever. Asking without a
  // token and getting "A" is fine; asking with "A" and getting "A" again fails here, before the
  // page is written.
  if (page.next_page_token && page.next_page_token == token) {
    co_return std::unexpected(SyncError::internal(kSpamTokenStuck));
  }
  std::optional<std::string_view> next;
  // next is a view into page, so page has to outlive the write below.
  if (page.next_page_token) next = *page.next_page_token;
  ORVEL_CO_TRY(const bool done, engine.access().write([&](SyncTx& tx) {
    return apply_spam_page(tx, kSteadyIngest, account, page.messages, "SPAM", next);
  }));
  log_spam_page(account, page.messages.size(), done);
  // False only for an empty page that also finishes the listing. An empty page with more to come
  // is work, so the next pass carries on; so is a last page that holds messages.
  co_return !page.messages.empty() || !done;
}

asio::awaitable<Result<bool>> SteadySteps::fetch_missing_bodies(SyncEngine& engine,
                                                                AccountId account) {
  // One copy serves both the switch and the batch size, so a settings change during the step
  // cannot mix old and new values.
  const engine::SyncSettings settings = engine.settings(account);
  if (!settings.bodies_enabled) co_return false;
  ORVEL_CO_TRY(const std::optional<Ts> since, depth_start(engine, account, engine.now()));
  ORVEL_CO_TRY(auto ids, engine.access().read([&](SyncTx& tx) {
    return body_prefetch_candidates(tx, kSteadyIngest, account, since, settings.batch_size());
  }));
  if (ids.empty()) co_return false;
  EngineSteps host(engine);
  ORVEL_CO_TRY_VOID(co_await fetch_bodies(host, account, std::move(ids)));
  co_return true;
}

// A true answer also takes the turn: the next attempt is booked before the import runs, so a
// failing import is held back as well. With now at 1000 and a retry gap of 600, a call at 1599
// gets false and one at 1600 gets true.
bool SteadySteps::contacts_attempt_due(SyncEngine& engine, AccountId account, Ts now) {
  // An account's passes never overlap, so reading and setting the turn need no common lock.
  const std::optional<Ts> not_before = engine.step_not_before(account, kSteadyContactsStep);
  if (not_before && now < *not_before) return false;
  engine.schedule_step(account, kSteadyContactsStep, base::sat_add(now, kContactsRetryMs));
  return true;
}

asio::awaitable<Result<bool>> SteadySteps::refresh_imports(SyncEngine& engine, AccountId account) {
  const Ts now = engine.now();
  ORVEL_CO_TRY(auto cursor, engine.access().read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor || !hooks_.contacts || !engine.settings(account).contacts_sync) co_return false;
  // An account with no recorded import skips the age check and is due at once, subject to the
  // retry gap below.
  if (cursor->contacts_synced_at &&
      base::sat_sub(now, *cursor->contacts_synced_at) < kContactsEveryMs) {
    co_return false;
  }
  // Asked after the other checks because asking uses up the turn; asked sooner, a pass that then
  // skipped the import would still delay the next attempt.
  if (!contacts_attempt_due(engine, account, now)) co_return false;
  auto imported = co_await hooks_.contacts(engine, account);
  if (!imported) log_step_skipped("contacts refresh skipped", account, imported.error());
  co_return false;
}

}  // namespace orvel::sync::phases
