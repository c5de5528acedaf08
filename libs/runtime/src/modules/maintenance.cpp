#include "orvel/runtime/maintenance.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <date/tz.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log_targets.h"
#include "modules/llm_module.h"
#include "orvel/base/civil.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/fair_pick.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/service.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/meta.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/requeue.h"

namespace orvel::runtime::domains {
namespace {

using contract::enums::Topic;
using kernel::ApiError;
using kernel::ApiResult;

constexpr std::string_view kGroupsKey = "runtime.cacheGroups";
constexpr std::string_view kBootstrappedKey = "runtime.peopleBootstrapped";
// How long the loop sleeps at most before it looks at the clock again: the timers follow
// the context's clock, which tests move by hand.
constexpr auto kClockPoll = std::chrono::milliseconds(1000);

// Raw read: the mark is tested for every account inside one query; the settings reader
// answers one scope at a time.
constexpr std::string_view kPendingAccounts =
    "SELECT a.id FROM v_account a JOIN v_sync_cursor c ON c.account_id = a.id\n"
    "         WHERE c.phase = 'steady' AND a.status != 'removing'\n"
    "           AND NOT EXISTS (SELECT 1 FROM setting s WHERE s.scope = 'account:' || a.id AND "
    "s.key = ?1)";

template <class T>
ApiResult<T> api(std::expected<T, store::StoreError> value) {
  if (!value) return std::unexpected(store::to_api_error(value.error()));
  return std::move(*value);
}

ApiResult<std::vector<std::int64_t>> pending_accounts(const store::Connection& conn) {
  ORVEL_TRY(auto st, api(conn.prepare(kPendingAccounts)));
  if (auto bound = st.bind(1, kBootstrappedKey); !bound) {
    return std::unexpected(store::to_api_error(bound.error()));
  }
  std::vector<std::int64_t> out;
  for (;;) {
    ORVEL_TRY(bool row, api(st.step()));
    if (!row) break;
    out.push_back(st.column_int64(0));
  }
  return out;
}

struct Maintenance {
  kernel::Ctx ctx;
  store::Db db;
  std::shared_ptr<llm::LlmService> llm;
  kernel::CancelToken shutdown;
  kernel::EventReceiver events;
  GroupMap known;
};

// Housekeeping writes are background writes: they wait while the store holds those back
// because the write-ahead log is above its bound, and let a user's waiting write go first.
asio::awaitable<bool> save_groups(const store::Db& db, const GroupMap& groups) {
  auto writing = kernel::frame::write_background<bool>(
      db, [text = groups_json(groups)](store::WriteTx& tx) -> ApiResult<bool> {
        // A bookkeeping row outside the catalogue, not a user's settings change.
        ORVEL_TRY_VOID_MAP(store::settings::put(tx.conn(), "global", kGroupsKey, text, tx.now()),
                           store::to_api_error);
        return true;
      });
  auto saved = co_await std::move(writing);
  co_return saved.has_value();
}

asio::awaitable<void> reconcile_groups(Maintenance& m) {
  auto reading = current_groups(m.db);
  auto current = co_await std::move(reading);
  if (!current || *current == m.known) co_return;
  bool failed = false;
  for (std::int64_t group : moved_groups(m.known, *current)) {
    if (!m.llm) continue;
    auto purging = m.llm->store()->cache_purge_group(group);
    auto purged = co_await std::move(purging);
    if (!purged) {
      log::warn(log_target::kDomains, "llm cache purge failed",
                {{"code", contract::error::camel_name(purged.error().code)}});
      failed = true;
      continue;
    }
    log::debug(log_target::kDomains, "llm cache purged",
               {{"group", group}, {"rows", static_cast<std::int64_t>(*purged)}});
  }
  // A failed purge keeps the old map, so the next reconciliation purges all of them again.
  if (failed) co_return;
  auto saving = save_groups(m.db, *current);
  if (co_await std::move(saving)) m.known = std::move(*current);
}

asio::awaitable<void> bootstrap_people(Maintenance& m) {
  auto jobs = m.ctx.get<kernel::Jobs>();
  if (!jobs) co_return;
  auto reading = kernel::frame::read<std::vector<std::int64_t>>(m.db, pending_accounts);
  auto pending = co_await std::move(reading);
  if (!pending || pending->empty()) co_return;
  // Listed again inside the write, so accounts marked meanwhile are not marked twice; one
  // job for every account, all marked in the same commit.
  auto writing = kernel::frame::write_background<std::int64_t>(
      m.db, [jobs](store::WriteTx& tx) -> ApiResult<std::int64_t> {
        ORVEL_TRY(auto accounts, pending_accounts(tx.conn()));
        if (accounts.empty()) return 0;
        const std::int64_t now = tx.now();
        ORVEL_TRY_VOID(jobs->enqueue(tx, kernel::JobKind::kContactEnrich, "all", 1, now));
        for (std::int64_t account : accounts) {
          const std::string id = std::to_string(account);
          // A bookkeeping mark outside the catalogue, not a user's settings change.
          ORVEL_TRY_VOID_MAP(
              store::settings::put(tx.conn(), "account:" + id, kBootstrappedKey, "true", now),
              store::to_api_error);
          if (contract::ai_features::enabled(contract::ai_features::AiFeature::kContactEnrich,
                                             store::ai_gate::reader(tx.conn(), account))) {
            ORVEL_TRY_VOID_MAP(store::meta::mark(tx.conn(), "ai.tidyPass:" + id),
                               store::to_api_error);
          }
        }
        return static_cast<std::int64_t>(accounts.size());
      });
  auto marked = co_await std::move(writing);
  if (!marked) {
    log::warn(log_target::kDomains, "contact enrichment backfill not enqueued",
              {{"code", contract::error::camel_name(marked.error().code)}});
  } else if (*marked > 0) {
    log::info(log_target::kDomains, "contact enrichment backfill enqueued",
              {{"accounts", *marked}});
  }
}

asio::awaitable<void> apply_settings(Maintenance& m) {
  if (!m.llm) co_return;
  auto applying = apply_llm_settings_async(m.db, m.llm);
  if (!co_await std::move(applying)) {
    log::warn(log_target::kDomains, "llm settings not read");
  }
}

asio::awaitable<void> daily_sweep(Maintenance& m) {
  if (!m.llm) co_return;
  auto sweeping = m.llm->store()->cache_sweep(m.ctx.clock().now());
  auto swept = co_await std::move(sweeping);
  if (!swept) {
    log::warn(log_target::kDomains, "llm cache sweep failed",
              {{"code", contract::error::camel_name(swept.error().code)}});
  }
}

asio::awaitable<void> requeue_budget_stopped(Maintenance& m) {
  auto jobs = m.ctx.get<kernel::JobsHost>();
  if (!jobs) co_return;
  const std::int64_t now = m.ctx.clock().now();
  std::string day = llm::budget::local_day(now, m.ctx.clock().tz());
  const std::int64_t since = local_midnight(now, m.ctx.clock());
  auto writing = kernel::frame::write_background<std::int64_t>(
      m.db, [jobs, day = std::move(day), since](store::WriteTx& tx) -> ApiResult<std::int64_t> {
        return triage::requeue::budget_day(tx, *jobs, day, since);
      });
  auto queued = co_await std::move(writing);
  if (!queued) {
    log::warn(log_target::kDomains, "budget-stopped mail not re-queued",
              {{"code", contract::error::camel_name(queued.error().code)}});
  }
}

asio::awaitable<void> on_topics(Maintenance& m, const std::vector<Topic>& topics) {
  auto has = [&](Topic topic) { return std::ranges::find(topics, topic) != topics.end(); };
  if (has(Topic::kSetting)) co_await apply_settings(m);
  if (has(Topic::kAccount)) co_await reconcile_groups(m);
  if (has(Topic::kSync) || has(Topic::kAccount)) co_await bootstrap_people(m);
}

// The next moment of a timer after its tick at `due`: ticks missed meanwhile (a suspended
// process, a clock set forward) are all delivered, one after another. None past the clock's
// end, so a timer held there does not tick for ever.
std::optional<std::int64_t> next_tick(std::int64_t due, std::int64_t period) {
  const std::int64_t next = base::sat_add(due, period);
  if (next == due) return std::nullopt;
  return next;
}

asio::awaitable<void> maintain(Maintenance m) {
  using namespace asio::experimental::awaitable_operators;
  // The saved map, else the assignment of now as the baseline, saved without a purge.
  auto loading = kernel::frame::read<std::optional<std::string>>(
      m.db, [](const store::Connection& conn) -> ApiResult<std::optional<std::string>> {
        return api(store::settings::stored_text(conn, "global", kGroupsKey));
      });
  auto saved = co_await std::move(loading);
  std::optional<GroupMap> known;
  if (saved && *saved) known = parse_groups(**saved);
  if (known) {
    m.known = std::move(*known);
  } else {
    auto reading = current_groups(m.db);
    if (auto current = co_await std::move(reading)) {
      auto saving = save_groups(m.db, *current);
      (void)co_await std::move(saving);
      m.known = std::move(*current);
    }
  }
  co_await reconcile_groups(m);
  co_await bootstrap_people(m);

  const std::int64_t start = m.ctx.clock().now();
  std::optional<std::int64_t> daily = start;
  std::optional<std::int64_t> frequent = start;
  std::optional<kernel::BusRead> held;
  kernel::FairPick pick;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    if (m.shutdown.cancelled()) co_return;
    if (!held) {
      auto read = m.events.try_recv();
      if (read.status != base::ReceiveStatus::kEmpty) held = std::move(read);
    }
    const std::int64_t now = m.ctx.clock().now();
    enum Source { kFrequent, kDaily, kEvent };
    std::vector<Source> ready;
    if (frequent && now >= *frequent) ready.push_back(kFrequent);
    if (daily && now >= *daily) ready.push_back(kDaily);
    if (held) ready.push_back(kEvent);
    if (ready.empty()) {
      constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
      const std::int64_t until =
          base::sat_sub(std::min(daily.value_or(kNever), frequent.value_or(kNever)), now);
      timer.expires_after(
          std::min<std::chrono::milliseconds>(kClockPoll, std::chrono::milliseconds(until)));
      std::error_code ignored;
      co_await kernel::on_strand(
          timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) ||
          m.events.ready() || m.shutdown.wait());
      continue;
    }
    const Source source = pick(ready);
    switch (source) {
      case kFrequent:
        frequent = next_tick(*frequent, kFrequentTickMs);
        co_await requeue_budget_stopped(m);
        break;
      case kDaily:
        daily = next_tick(*daily, kDailyTickMs);
        co_await daily_sweep(m);
        co_await reconcile_groups(m);
        break;
      case kEvent: {
        kernel::BusRead read = std::move(*held);
        held.reset();
        if (read.status == base::ReceiveStatus::kClosed) co_return;
        if (read.status == base::ReceiveStatus::kLagged) {
          const std::vector<Topic> all = {Topic::kSetting, Topic::kAccount, Topic::kSync};
          co_await on_topics(m, all);
        } else if (const auto* changed = std::get_if<kernel::ChangedEvent>(&*read)) {
          co_await on_topics(m, changed->topics);
        }
        break;
      }
    }
  }
}

}  // namespace

asio::awaitable<std::optional<GroupMap>> current_groups(const store::Db& db) {
  auto reading =
      kernel::frame::read<GroupMap>(db, [](const store::Connection& conn) -> ApiResult<GroupMap> {
        ORVEL_TRY(auto st, api(conn.prepare("SELECT id, context_group_id FROM v_account")));
        GroupMap out;
        for (;;) {
          ORVEL_TRY(bool row, api(st.step()));
          if (!row) break;
          out[st.column_int64(0)] = st.column_int64(1);
        }
        return out;
      });
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

std::string groups_json(const GroupMap& groups) {
  std::string out = "[";
  for (const auto& [account, group] : groups) {
    if (out.size() > 1) out += ",";
    out += "[" + std::to_string(account) + "," + std::to_string(group) + "]";
  }
  return out + "]";
}

std::optional<GroupMap> parse_groups(const std::string& text) {
  // The codec refuses what nlohmann takes: a byte-order mark, and numbers past the signed
  // 64-bit range read as unsigned.
  auto pairs = contract::from_text<std::vector<std::vector<std::int64_t>>>(text);
  if (!pairs) return std::nullopt;
  GroupMap out;
  for (const auto& pair : *pairs) {
    if (pair.size() != 2) return std::nullopt;
    out[pair[0]] = pair[1];
  }
  return out;
}

std::int64_t local_midnight(std::int64_t now, const kernel::Clock& clock) {
  using std::chrono::milliseconds;
  const date::time_zone* zone = clock.tz();
  if (zone == nullptr || now < base::kEarliestCalendarMs || now > base::kLatestCalendarMs) {
    // Near the clock's ends flooring to days and adding the offset overflow: take the UTC day
    // in whole numbers, held at the clock's first moment.
    constexpr std::int64_t kDayMs = 86'400'000;
    const std::int64_t rem = now % kDayMs;
    const std::int64_t start = now - rem;
    return rem < 0 ? base::sat_sub(start, kDayMs) : start;
  }
  const date::sys_time<milliseconds> at{milliseconds(now)};
  const auto local = zone->to_local(at);
  const auto midnight = date::floor<date::days>(local);
  // In a gap or a fold, `first` is the offset in force before the change.
  const auto info = zone->get_info(date::local_seconds(midnight));
  const auto utc = date::local_seconds(midnight).time_since_epoch() - info.first.offset;
  return std::chrono::duration_cast<milliseconds>(utc).count();
}

kernel::TaskHandle spawn_maintenance(const asio::any_io_executor& executor, kernel::Ctx ctx,
                                     store::Db db, std::shared_ptr<llm::LlmService> llm,
                                     kernel::CancelToken shutdown) {
  // Subscribed before the task starts, so no event emitted from here on is missed.
  auto events = ctx.bus().subscribe();
  Maintenance m{.ctx = std::move(ctx),
                .db = std::move(db),
                .llm = std::move(llm),
                .shutdown = shutdown,
                .events = std::move(events),
                .known = {}};
  // Not dropped at shutdown: a step that runs is finished, and the loop ends at its wait.
  return kernel::spawn_task(executor, "maintenance", maintain(std::move(m)));
}

std::set<std::int64_t> moved_groups(const std::map<std::int64_t, std::int64_t>& before,
                                    const std::map<std::int64_t, std::int64_t>& after) {
  std::set<std::int64_t> out;
  for (const auto& [account, group] : before) {
    auto now = after.find(account);
    if (now == after.end()) {
      out.insert(group);
    } else if (now->second != group) {
      out.insert(group);
      out.insert(now->second);
    }
  }
  return out;
}

}  // namespace orvel::runtime::domains
