// The launcher badge: the unread inbox count in the chosen mode, and the task that keeps
// the shell's number current after every committed write.
#include <date/tz.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "notify/feed_wait.h"
#include "orvel/contract/settings.h"
#include "orvel/core/time.h"
#include "orvel/core/view_lists.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/query/view_sql.h"
#include "orvel/query/views.h"
#include "orvel/runtime/notify.h"
#include "orvel/store/api_error.h"
#include "settings/settings.h"

namespace orvel::runtime::notify {
namespace badge_detail {

// The system zone as the view predicates take it; UTC when it cannot be told.
core::time::TimeZone badge_zone() {
  try {
    if (const auto* tz = date::current_zone()) {
      if (auto named = core::time::TimeZone::named(tz->name())) return *named;
    }
  } catch (const std::exception&) {  // the zone database cannot tell
  }
  return core::time::TimeZone::utc();
}

// False when the token ended the pause.
asio::awaitable<bool> badge_pause(std::chrono::steady_clock::duration length,
                                  const kernel::CancelToken& token) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  std::error_code ignored;
  co_await kernel::on_strand(timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) ||
                             token.wait());
  co_return !token.cancelled();
}

asio::awaitable<void> badge_loop(store::ChangeReceiver rx, store::Db db,
                                 std::shared_ptr<kernel::ShellHost> shell,
                                 std::shared_ptr<const kernel::Clock> clock,
                                 kernel::CancelToken token) {
  std::optional<std::uint32_t> last;
  for (;;) {
    const auto counted_at = std::chrono::steady_clock::now();
    const TimeMs now = clock->now();
    auto counting = kernel::frame::read<std::int64_t>(
        db, [now](const store::Connection& conn) { return current_badge(conn, now); });
    auto counted = co_await std::move(counting);
    if (counted) {
      const auto number = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*counted));
      if (last != number) {
        (void)shell->set_badge(number);
        last = number;
      }
    }
    if (!co_await runtime::feed_ready(rx, token)) co_return;
    // A burst of commits (a first sync) is counted once per pace, not once per commit.
    const auto since = std::chrono::steady_clock::now() - counted_at;
    if (since < kBadgePace && !co_await badge_pause(kBadgePace - since, token)) co_return;
    // Everything that arrived until now is covered by the next count.
    for (bool drained = false; !drained;) {
      auto read = rx.try_recv();
      switch (read.status) {
        case base::ReceiveStatus::kValue:
        case base::ReceiveStatus::kLagged:
          continue;
        case base::ReceiveStatus::kClosed:
          co_return;
        case base::ReceiveStatus::kEmpty:
          drained = true;
          break;
      }
    }
  }
}

}  // namespace badge_detail

std::expected<std::int64_t, ApiError> current_badge(const store::Connection& conn, TimeMs now) {
  auto stored = settings::read_raw(conn, "global", "notifications.badge");
  if (!stored) return std::unexpected(store::to_api_error(stored.error()));
  const nlohmann::json value = *stored ? **stored
                                       : contract::settings::default_value("notifications.badge")
                                             .value_or(nlohmann::json("primary"));
  BadgeMode mode = BadgeMode::kPrimary;
  if (value == "off") mode = BadgeMode::kOff;
  if (value == "urgent") mode = BadgeMode::kUrgent;
  return badge_count(conn, mode, now);
}

std::expected<std::int64_t, ApiError> badge_count(const store::Connection& conn, BadgeMode mode,
                                                  TimeMs now) {
  if (mode == BadgeMode::kOff) return 0;
  core::view::CompiledSql condition{"ci.urgent = 1", {}};
  if (mode == BadgeMode::kPrimary) {
    const core::search::TimeContext time{badge_detail::badge_zone(), now};
    core::view::CustomViews views;
    if (auto custom = query::views::custom_views(conn, time)) {
      views = core::view::CustomViews(std::move(*custom));
    }
    const auto unclaimed = core::view::Pred::simplify(core::view::Pred::not_(views.claimed()));
    // Label tests read each row's own labels: the whole-mailbox label view is too slow here.
    auto compiled = core::view::compile(unclaimed, "ci", core::view::LabelReads::kPerMessage);
    condition.sql = "(ci.placement = 'primary' OR ci.urgent = 1) AND " + compiled.sql;
    condition.params = std::move(compiled.params);
  }
  const std::string sql =
      // The unread inbox is a sliver of the mailbox; its own index keeps the count small and
      // holds every column the views' tests read. The few accounts come first, so each one's
      // rows are one range of the index and a muted account's are never read.
      "SELECT count(DISTINCT ci.cluster_id) FROM v_account a CROSS JOIN conv_index ci INDEXED BY "
      "ci_unread_inbox_flags ON ci.account_id = a.id WHERE ci.in_inbox = 1 AND ci.unread = 1 AND "
      "(" +
      condition.sql + ") AND a.status != 'removing' AND a.notifications_enabled = 1";
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(store::to_api_error(st.error()));
  int i = 0;
  for (const auto& param : condition.params) {
    ++i;
    auto bound = std::visit([&](const auto& v) { return st->bind(i, v); }, param);
    if (!bound) return std::unexpected(store::to_api_error(bound.error()));
  }
  auto row = st->step();
  if (!row) return std::unexpected(store::to_api_error(row.error()));
  return *row ? st->column_int64(0) : 0;
}

TaskHandle spawn_badge(const asio::any_io_executor& executor, store::Db db,
                       std::shared_ptr<kernel::ShellHost> shell,
                       std::shared_ptr<const kernel::Clock> clock, kernel::CancelToken shutdown) {
  // Subscribed before the task starts, so that no commit after this call is missed.
  auto rx = db.subscribe();
  return spawn_task(executor, "badge",
                    badge_detail::badge_loop(std::move(rx), std::move(db), std::move(shell),
                                             std::move(clock), std::move(shutdown)));
}

}  // namespace orvel::runtime::notify
