#include "orvel/sync/phase_steps.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "fetch/fetch_ahead.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/error.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/work_select.h"
#include "steps/cursor_jobs.h"
#include "steps/ingest_steps.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

// One month of the sync depth (30 days), in seconds.
constexpr std::int64_t kDepthMonthSecs = 2'592'000;

// The step transactions create and change messages through message ingest.
const ingest::IngestSteps kPhaseIngest;

using engine::ActivityKind;
using kernel::provider::ListQuery;
using kernel::provider::RemoteMessage;

constexpr std::string_view kPhaseLog = "orvel_sync::phases";
constexpr Ts kDayMs = 86'400'000;

// Logged outside the coroutines: g++ 12 cannot keep a braced field list in a coroutine frame.
void log_skipped(std::string_view message, AccountId account, const SyncError& error) {
  log::info(kPhaseLog, message,
            {{"account", account.value()},
             {"code", contract::error::wire_name(engine::classify(error).code)}});
}

void log_no_identities(AccountId account) {
  log::info(kPhaseLog, "identities unavailable; continuing without sendAs",
            {{"account", account.value()}});
}

SyncError provider_error(PError error) { return SyncError::provider(std::move(error)); }

// Moves the cursor (the default when there is none) to `phase`.
Result<void> enter_phase(SyncEngine& engine, AccountId account, SyncPhase phase) {
  ORVEL_TRY_VOID(
      engine.access().write([&](SyncTx& tx) { return advance_phase(tx, account, phase); }));
  return {};
}

// Send-as identities; an account that may not read them goes on without.
asio::awaitable<Result<void>> refresh_send_as(SyncEngine& engine, MailProvider& mail,
                                              AccountId account) {
  auto asking = mail.identities();
  auto listed = co_await std::move(asking);
  if (!listed) {
    const PError& e = listed.error();
    if (e.is<PError::InsufficientScope>() || e.is<PError::NotFound>() ||
        e.is<PError::Permanent>()) {
      log_no_identities(account);
      co_return Result<void>{};
    }
    co_return std::unexpected(provider_error(std::move(listed).error()));
  }
  const Ts now = engine.now();
  ORVEL_CO_TRY_VOID(engine.access().write(
      [&](SyncTx& tx) { return refresh_identities(tx, account, *listed, now); }));
  co_return Result<void>{};
}

void report_listing(SyncEngine& engine, AccountId account) {
  const auto listed = engine.activity_of(account, ActivityKind::kIds);
  if (!listed) return;
  std::int64_t total = listed->done;
  if (const auto before = engine.progress_of(account);
      before && before->phase == static_cast<std::uint8_t>(SyncPhase::kIds)) {
    total = std::max(total, before->total);
  }
  engine.progress(account, SyncPhase::kIds, listed->done, total);
}

void end_listing(SyncEngine& engine, AccountId account) {
  engine.listing_headers(account, /*listing_ended=*/true);
  engine.headers_total_from_listing(account);
  engine.phase_done(account, ActivityKind::kIds);
}

// A fetched batch of headers stored and counted; with `bodies`, a batch fetched raw stores
// the bodies that choice wants in the same pass.
Result<void> store_headers(SyncEngine& engine, AccountId account, const Fetched& batch,
                           const ingest::BodyChoice* bodies = nullptr) {
  EngineSteps host(engine);
  ORVEL_TRY_VOID(engine.apply_fetched(account, batch.items, batch.generation, batch.format,
                                      "backfill", bodies, batch.prepared));

  const auto fetched = std::count_if(batch.items.begin(), batch.items.end(), [](const auto& item) {
    return std::holds_alternative<kernel::provider::RemoteMessage>(item);
  });
  engine.activity_add(account, ActivityKind::kMetadata, fetched);
  if (const auto headers = engine.activity_of(account, ActivityKind::kMetadata);
      headers && headers->total) {
    engine.progress(account, SyncPhase::kMetadata, headers->done,
                    std::max(headers->done, *headers->total));
  } else if (headers) {
    // Still inside the listings: the headers total is not known until they end.
    engine.listing_headers(account, /*listing_ended=*/false);
  }

  const auto struck = host.item_strikes(account, batch, batch.failed);
  ORVEL_TRY_VOID(raise_unless_struck(batch.items, /*keeps_strikes=*/true));
  return engine.fail_struck_stubs(account, struck);
}

Result<ReaderWindow> reader_window(SyncEngine& engine, AccountId account) {
  const Ts now = engine.now();
  const Ts recent =
      base::sat_sub(now, static_cast<Ts>(engine.settings(account).raw_prefetch_days) * kDayMs);
  ORVEL_TRY(std::optional<Ts> since, depth_start(engine, account, now));
  return ReaderWindow{.recent = recent, .unread_since = since};
}

// The form of the inbox batch after `now`: raw when most of `now` wants its body. A raw fetch
// costs about three headers fetches of quota, so it pays when it spares the second fetch of
// more than two thirds of its messages; the inbox comes in listing order, so that
// neighbouring batches are alike. Without a batch to judge by, headers.
MessageFormat inbox_next_form(const Fetched* now, const ReaderWindow& window) {
  if (now == nullptr) return MessageFormat::kMetadata;
  std::size_t messages = 0;
  std::size_t wanting = 0;
  for (const auto& item : now->items) {
    const auto* message = std::get_if<RemoteMessage>(&item);
    if (message == nullptr) continue;
    ++messages;
    if (reader_wants(*message, window)) ++wanting;
  }
  return messages > 0 && wanting * 3 > messages * 2 ? MessageFormat::kRaw
                                                    : MessageFormat::kMetadata;
}

// An inbox batch stored. A batch fetched raw stores each message once: with its body when
// the recent bodies would now ask for it, as their fetch stores it (its event "bodies"),
// else with its headers only; its headers and their counts are those of a headers fetch.
Result<void> store_inbox(SyncEngine& engine, AccountId account, const Fetched& batch,
                         const ReaderWindow& window) {
  if (batch.format != MessageFormat::kRaw) return store_headers(engine, account, batch);
  const ingest::BodyChoice bodies = reader_bodies(window);
  ORVEL_TRY_VOID(store_headers(engine, account, batch, &bodies));

  // A message that came without its raw form could take no body: the recent bodies give up
  // on the ones they want, as after a fetch of theirs that brought none.
  std::vector<std::string> bare;
  for (const auto& item : batch.items) {
    const auto* message = std::get_if<RemoteMessage>(&item);
    if (message != nullptr && !message->raw) bare.push_back(message->id);
  }
  if (bare.empty()) return {};
  ORVEL_TRY(const auto wanted, engine.access().read([&](SyncTx& tx) {
    return inbox_reader_wanted(tx, kPhaseIngest, account, window.recent, window.unread_since, bare);
  }));
  if (wanted.empty()) return {};
  EngineSteps host(engine);
  return give_up_bodies(host, account, batch.generation, wanted);
}

// For store_headers' write of the batch, with `bodies` as it gives them.
void prepare_for(SyncEngine& engine, AccountId account, Fetched& batch,
                 const ingest::BodyChoice* bodies = nullptr) {
  if (auto ready = engine.prepare_fetched(account, batch.items, batch.format, bodies)) {
    batch.prepared = {std::move(ready)};
  }
}

// For store_inbox's write of the batch.
Prepare inbox_prepare(SyncEngine& engine, AccountId account, const ReaderWindow& window) {
  return [&engine, account, window](Fetched& batch) {
    if (batch.format != MessageFormat::kRaw) return prepare_for(engine, account, batch);
    const ingest::BodyChoice bodies = reader_bodies(window);
    prepare_for(engine, account, batch, &bodies);
  };
}

// For the writes of store_headers without bodies, and of store_bodies.
Prepare plain_prepare(SyncEngine& engine, AccountId account) {
  return [&engine, account](Fetched& batch) { prepare_for(engine, account, batch); };
}

// A step's selection of up to `limit` ids in a read transaction.
using Select = std::function<Result<std::vector<std::string>>(SyncTx&, std::uint64_t limit)>;

// What a step does with the fetches still out when it has nothing more to start: waits for
// them (the steady steps), leaves them beside its pass for a later one to write, or leaves
// them and, finding nothing else to select, waits for them before it ends (the steps that
// end a phase).
enum class Aside : std::uint8_t { kWaits, kLeaves, kSettles };

// The step's plan: a selection of twice the batch, and as many more as there are messages
// held back for their last attempt or still out beside earlier passes (those are not
// selected again). Within one transaction the selection of a batch is always the first
// batch of the longer one (each of its lists is a prefix of the longer one's, and the
// repeats it skips are too few to reach past the batch), and the held-back ones leave both
// alike. A step that settles, finding only messages still out, writes them as they come
// and selects again.
Result<BatchPlan> plan_step(SyncEngine& engine, AccountId account, const Select& select,
                            std::uint64_t limit, Aside aside = Aside::kWaits) {
  for (;;) {
    const std::vector<std::string> busy = set_aside_ids(engine, account);
    std::vector<std::string> struck = engine.struck_ids(account);
    std::erase_if(struck, [&](const std::string& id) {
      return std::find(busy.begin(), busy.end(), id) != busy.end();
    });
    const std::uint64_t wanted = plan_limit(limit);
    const std::uint64_t extra = struck.size() + busy.size();
    const std::uint64_t with_struck =
        wanted > std::numeric_limits<std::uint64_t>::max() - extra ? wanted : wanted + extra;
    ORVEL_TRY(auto selected,
              engine.access().read([&](SyncTx& tx) { return select(tx, with_struck); }));
    std::erase_if(selected, [&](const std::string& id) {
      return std::find(busy.begin(), busy.end(), id) != busy.end();
    });
    BatchPlan plan = plan_around(std::move(selected), struck, limit);
    if (!plan.now.empty() || busy.empty() || aside != Aside::kSettles) return plan;
    ORVEL_TRY_VOID(write_set_aside(engine, account, /*wait=*/true));
  }
}

// The ids of the step's next batch behind the ones out (`busy`); none when it has no other.
Result<std::vector<std::string>> one_more(SyncEngine& engine, AccountId account,
                                          const Select& select, std::uint64_t limit,
                                          const std::vector<std::string>& busy) {
  std::vector<std::string> skip = engine.struck_ids(account);
  skip.insert(skip.end(), busy.begin(), busy.end());
  const std::uint64_t wanted =
      limit > std::numeric_limits<std::uint64_t>::max() - skip.size() ? limit : limit + skip.size();
  ORVEL_TRY(auto ids, engine.access().read([&](SyncTx& tx) { return select(tx, wanted); }));
  std::erase_if(ids, [&](const std::string& id) {
    return std::find(skip.begin(), skip.end(), id) != skip.end();
  });
  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));
  return ids;
}

// The form of a step's next batch, chosen by the batch it writes now (none when it has to
// fetch its own).
using NextForm = std::function<MessageFormat(const Fetched*)>;

// The plan's batch now, written while its next batch and its held-back messages are fetched;
// the step's batches behind them go on while those are out. How many ids it asked for. With
// `next_form`, a batch kept in either form stands for the batch now, and the batches fetched
// take the form it chooses.
asio::awaitable<Result<std::uint64_t>> work_planned(
    SyncEngine& engine, AccountId account, BatchPlan plan, AheadAsk form, Select select,
    std::function<Result<void>(const Fetched&)> store, Prepare prepare,
    const NextForm& next_form = {}, Aside aside = Aside::kWaits) {
  const std::uint64_t limit = engine.settings(account).batch_size();
  std::uint64_t asked = 0;
  // What is stored beside counts as asked for by this pass.
  Beside beside{.retry = std::move(plan.retry),
                .store =
                    [&](const Fetched& more) {
                      asked += more.items.size();
                      return store(more);
                    },
                .prepare = std::move(prepare)};
  if (aside != Aside::kWaits) beside.later = store;
  if (next_form) {
    beside.next_form = [&next_form](const Fetched& came) { return next_form(&came); };
  }
  // Without a batch kept for it, the pass's own is fetched beside as well, so that a batch
  // the server refuses in part holds up none behind it.
  static constexpr std::array kEitherForm{MessageFormat::kMetadata, MessageFormat::kRaw};
  std::optional<Fetched> batch = next_form
                                     ? take_kept(engine, account, plan.now, form.lane, kEitherForm)
                                     : take_kept(engine, account, plan.now, form.lane, form.format);
  const MessageFormat format = next_form ? next_form(batch ? &*batch : nullptr) : form.format;
  if (batch) {
    asked = plan.now.size();
  } else {
    beside.own = std::move(plan.now);
  }
  AheadAsk next{.ids = std::move(plan.next), .lane = form.lane, .format = format};
  if (select) {
    beside.more = [&](const std::vector<std::string>& busy) {
      return one_more(engine, account, select, limit, busy);
    };
  }
  ORVEL_CO_TRY_VOID(write_while_fetching(
      engine, account, std::move(next),
      [&]() -> Result<void> {
        if (!batch) return {};
        return store(*batch);
      },
      beside));
  co_return asked;
}

// The headers of the plan's batch now, its next batch fetched meanwhile.
asio::awaitable<Result<void>> backfill_planned(SyncEngine& engine, AccountId account,
                                               BatchPlan plan, Priority lane, Select select = {},
                                               Aside aside = Aside::kWaits) {
  ORVEL_CO_TRY_VOID(co_await work_planned(
      engine, account, std::move(plan), {.lane = lane, .format = MessageFormat::kMetadata},
      std::move(select),
      [&engine, account](const Fetched& batch) { return store_headers(engine, account, batch); },
      plain_prepare(engine, account), {}, aside));
  co_return Result<void>{};
}

// Bodies of recent (and unread) inbox mail, one batch; how many were handed on.
asio::awaitable<Result<std::uint64_t>> recent_bodies_in(SyncEngine& engine, AccountId account,
                                                        Aside aside) {
  ORVEL_CO_TRY(const ReaderWindow window, reader_window(engine, account));
  const Select select = [account, window](SyncTx& tx, std::uint64_t n) {
    return inbox_reader_candidates(tx, kPhaseIngest, account, window.recent, window.unread_since,
                                   n);
  };
  ORVEL_CO_TRY(BatchPlan plan,
               plan_step(engine, account, select, engine.settings(account).batch_size(), aside));
  if (plan.now.empty()) co_return std::uint64_t{0};
  co_return co_await work_planned(
      engine, account, std::move(plan),
      {.lane = Priority::kBackground, .format = MessageFormat::kRaw}, select,
      [&engine, account](const Fetched& batch) {
        EngineSteps host(engine);
        return store_bodies(host, account, batch);
      },
      plain_prepare(engine, account), {}, aside);
}

}  // namespace

bool reader_wants(const RemoteMessage& message, const ReaderWindow& window) {
  const auto carries = [&](std::string_view role) {
    return std::any_of(
        message.label_ids.begin(), message.label_ids.end(),
        [&](const std::string& id) { return labels::label_role(id, false) == role; });
  };
  if (!carries("inbox")) return false;
  if (message.internal_date >= window.recent) return true;
  return carries("unread") &&
         (!window.unread_since || message.internal_date >= *window.unread_since);
}

ingest::BodyChoice reader_bodies(const ReaderWindow& window) {
  return {
      .likely = [window](const RemoteMessage& message) { return reader_wants(message, window); },
      .wants =
          [window](const MessageRow& row, std::span<const LabelId> carried,
                   std::span<const LabelRow> labels) {
            const auto inbox = role_label_of(labels, "inbox");
            return inbox && reader_wants_row(row, carried, *inbox, role_label_of(labels, "unread"),
                                             window.recent, window.unread_since);
          },
      .body_source = "bodies"};
}

}  // namespace orvel::sync::phases

namespace orvel::sync::labels {

asio::awaitable<Result<void>> refresh(engine::SyncEngine& engine, AccountId account) {
  phases::EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  auto asking = mail->labels();
  auto listed = co_await std::move(asking);
  if (!listed) co_return std::unexpected(SyncError::provider(std::move(listed).error()));
  const Ts now = engine.now();
  co_return engine.access().write(
      [&](SyncTx& tx) { return stamp_labels_synced(tx, account, *listed, now); });
}

}  // namespace orvel::sync::labels

namespace orvel::sync::phases {

IdsListing ids_listing(std::uint32_t role) {
  switch (role) {
    case 0:
      return {"INBOX", Priority::kBootstrapCritical};
    case 1:
      return {"SENT", Priority::kBootstrapCritical};
    case 2:
      return {"DRAFT", Priority::kBackground};
    default:
      return {std::nullopt, Priority::kBackground};
  }
}

void calendar_refresh(SyncEngine& engine, AccountId account, const kernel::CancelToken& stop) {
  const auto due = engine.calendar_due_in(account);
  if (due && due->count() <= 0) engine.calendar_step(account, stop);
}

asio::awaitable<Result<bool>> profile_step(SyncEngine& engine, AccountId account,
                                           const ContactsStep& contacts) {
  EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  auto asking = mail->profile(Priority::kBootstrapCritical);
  auto profile = co_await std::move(asking);
  if (!profile) co_return std::unexpected(provider_error(std::move(profile).error()));
  auto labelled = co_await labels::refresh(engine, account);
  if (!labelled) co_return std::unexpected(std::move(labelled).error());
  auto identified = co_await refresh_send_as(engine, *mail, account);
  if (!identified) co_return std::unexpected(std::move(identified).error());

  const Ts now = engine.now();
  ORVEL_CO_TRY_VOID(engine.access().write(
      [&](SyncTx& tx) { return finish_profile(tx, account, profile->history_id, now); }));
  // A total past what a signed count holds is shown as the largest one, not wrapped negative.
  const std::uint64_t total =
      std::min<std::uint64_t>(profile->messages_total.value_or(0),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  engine.progress(account, SyncPhase::kIds, 0, static_cast<std::int64_t>(total));

  if (contacts) {
    auto imported = co_await contacts(engine, account);
    if (!imported) log_skipped("contacts import skipped", account, imported.error());
  }
  // A full calendar import; the loop runs it while it waits.
  engine.want_first_calendar_import(account);
  co_return false;
}

asio::awaitable<Result<bool>> ids_step(SyncEngine& engine, AccountId account) {
  ORVEL_CO_TRY(auto cursor, engine.access().read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor) co_return std::unexpected(SyncError::not_found());
  const std::uint32_t role = cursor->ids_role;
  if (role >= 1 && role < kIdsRoles) {
    // The inbox gets its headers and recent bodies before the other listings go on.
    ORVEL_CO_TRY(const bool backfilled, co_await inbox_backfill(engine, account));
    if (backfilled) co_return false;
    ORVEL_CO_TRY(const std::uint64_t fetched,
                 co_await recent_bodies_in(engine, account, Aside::kLeaves));
    if (fetched > 0) co_return false;
  }
  if (role >= kIdsRoles) {
    end_listing(engine, account);
    ORVEL_CO_TRY_VOID(enter_phase(engine, account, SyncPhase::kMetadata));
    co_return false;
  }

  const IdsListing listing = ids_listing(role);
  ORVEL_CO_TRY(auto depth, engine.depth_query(account));
  // A listing goes on with the query it began with, which its page tokens belong to.
  if (cursor->ids_page_token) {
    if (auto began = kept_listing_query(engine, account, role, cursor->ids_page_token)) {
      depth = std::move(*began);
    }
  }
  ListQuery query;
  if (listing.label) query.label_id = std::string(*listing.label);
  query.q = std::move(depth);
  query.page_size = engine.settings(account).list_page_size;
  EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  PageAsk ask{.role = role,
              .query = std::move(query),
              .token = cursor->ids_page_token,
              .lane = listing.lane,
              .history_id = cursor->history_id,
              .generation = cursor->reconcile_generation};
  // While inbox batches left beside earlier passes are out, the listing waits behind them at
  // the quota gate: what comes of them meanwhile is written as it comes.
  std::optional<std::expected<kernel::provider::MessagePage, kernel::PError>> listed;
  if (set_aside_ids(engine, account).empty()) {
    auto asking = list_or_take(engine, account, *mail, ask);
    listed = co_await std::move(asking);
  } else {
    ORVEL_CO_TRY(listed, list_writing_aside(engine, account, *mail, ask));
    if (!listed) co_return std::unexpected(SyncError::cancelled());
  }
  auto& page = *listed;
  if (!page) co_return std::unexpected(provider_error(std::move(page).error()));
  switch (
      engine.ids_page(account, role, cursor->ids_page_token, page->next_page_token, kMaxIdsPages)) {
    case SyncEngine::PageStep::kRepeats:
      co_return std::unexpected(SyncError::internal(kIdsTokenStuck));
    case SyncEngine::PageStep::kPastCap:
      co_return std::unexpected(SyncError::internal(kIdsUnterminated));
    case SyncEngine::PageStep::kAdvances:
      break;
  }

  std::optional<std::string_view> next;
  if (const auto& token = page->next_page_token) next = *token;
  // The listing's next page is listed while this one is written; the next pass takes it
  // while the mailbox stands where it stood when this pass began.
  std::optional<PageAsk> next_ask;
  if (next) {
    next_ask = ask;
    next_ask->token = std::string(*next);
  }
  IdsPageWrite written;
  ORVEL_CO_TRY_VOID(
      write_while_listing(engine, account, mail, std::move(next_ask), [&]() -> Result<void> {
        ORVEL_TRY(written, engine.access().write([&](SyncTx& tx) {
          return apply_ids_page(tx, kPhaseIngest, account, page->messages, listing.label, next);
        }));
        return {};
      }));
  // The listings overlap (the inbox is listed again with all mail): only new messages
  // count, so the count stays within the mailbox and the headers total after it.
  engine.activity_add(account, ActivityKind::kIds, static_cast<std::int64_t>(written.created));
  report_listing(engine, account);
  if (written.to_metadata) end_listing(engine, account);
  co_return false;
}

asio::awaitable<Result<bool>> metadata_step(SyncEngine& engine, AccountId account) {
  ORVEL_CO_TRY(const bool backfilled, co_await inbox_backfill(engine, account));
  if (backfilled) co_return false;
  ORVEL_CO_TRY(const std::uint64_t fetched,
               co_await recent_bodies_in(engine, account, Aside::kLeaves));
  if (fetched > 0) co_return false;

  // The phase ends only once no message is still out beside an earlier pass.
  const std::uint64_t limit = engine.settings(account).batch_size();
  const Select select = [account](SyncTx& tx, std::uint64_t n) { return stub_ids(tx, account, n); };
  ORVEL_CO_TRY(BatchPlan plan, plan_step(engine, account, select, limit, Aside::kSettles));
  if (plan.now.empty()) {
    engine.phase_done(account, ActivityKind::kIds);
    engine.phase_done(account, ActivityKind::kMetadata);
    ORVEL_CO_TRY_VOID(
        engine.access().write([&](SyncTx& tx) { return enter_bodies_phase(tx, account); }));
    co_return false;
  }
  auto filled = co_await backfill_planned(engine, account, std::move(plan), Priority::kBackground,
                                          select, Aside::kLeaves);
  if (!filled) co_return std::unexpected(std::move(filled).error());
  co_return false;
}

asio::awaitable<Result<bool>> bodies_step(SyncEngine& engine, AccountId account) {
  engine.activity_add(account, ActivityKind::kBodies, 0);
  ORVEL_CO_TRY(const std::uint64_t fetched,
               co_await recent_bodies_in(engine, account, Aside::kSettles));
  if (fetched > 0) {
    engine.activity_add(account, ActivityKind::kBodies, static_cast<std::int64_t>(fetched));
    co_return false;
  }
  // A batch still out beside this pass is written, and waited for, by the next.
  if (!set_aside_ids(engine, account).empty()) co_return false;
  engine.phase_done(account, ActivityKind::kBodies);
  ORVEL_CO_TRY_VOID(enter_phase(engine, account, SyncPhase::kSteady));
  co_return false;
}

asio::awaitable<Result<bool>> inbox_backfill(SyncEngine& engine, AccountId account) {
  const std::uint64_t limit = engine.settings(account).batch_size();
  const Select select = [account](SyncTx& tx, std::uint64_t n) {
    return inbox_stub_ids(tx, kPhaseIngest, account, n);
  };
  ORVEL_CO_TRY(BatchPlan plan, plan_step(engine, account, select, limit));
  // Inbox messages still out beside an earlier pass do not hold up the listings.
  if (plan.now.empty()) co_return false;
  // The inbox mail the recent bodies will ask for comes in raw at once where the batches
  // show it to be most of the mail.
  ORVEL_CO_TRY(const ReaderWindow window, reader_window(engine, account));
  ORVEL_CO_TRY_VOID(co_await work_planned(
      engine, account, std::move(plan),
      {.lane = Priority::kBootstrapCritical, .format = MessageFormat::kMetadata}, select,
      [&engine, account, window](const Fetched& batch) {
        return store_inbox(engine, account, batch, window);
      },
      inbox_prepare(engine, account, window),
      [window](const Fetched* now) { return inbox_next_form(now, window); }, Aside::kLeaves));
  co_return true;
}

asio::awaitable<Result<std::uint64_t>> recent_bodies(SyncEngine& engine, AccountId account) {
  co_return co_await recent_bodies_in(engine, account, Aside::kWaits);
}

asio::awaitable<Result<void>> backfill(SyncEngine& engine, AccountId account,
                                       std::vector<std::string> ids, Priority lane) {
  co_return co_await backfill_planned(engine, account, BatchPlan{.now = std::move(ids)}, lane);
}

Result<std::optional<Ts>> depth_start(SyncEngine& engine, AccountId account, Ts now) {
  ORVEL_TRY(auto row, engine.access().read([&](SyncTx& tx) { return tx.account(account); }));
  if (!row || !row->sync_depth_months) return std::optional<Ts>{};
  const std::int64_t months = *row->sync_depth_months;
  return std::optional<Ts>(std::max<std::int64_t>(0, now / 1000 - months * kDepthMonthSecs) * 1000);
}

std::string depth_search(Ts start) { return "after:" + std::to_string(start / 1000); }

}  // namespace orvel::sync::phases
