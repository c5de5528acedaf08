// The operations' records and the three spend and model operations: "llm.usage",
// "budget.allowToday" and "llm.models". The registration of all ten is at the end.
#include "orvel/llm/ops.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <map>

#include "ops_internal.h"
#include "orvel/base/log.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/service.h"
#include "saturating.h"

namespace orvel::llm {

// Describes the budget, usage and model records to the contract layer and answers the spend and
// model operations. A usage request reads the ledger's calls, groups them by local day, then takes
// caps, today's totals and the warning level from the budget rows of each scope. A day's allowance
// raises the override on those same budget rows, so the next report includes it. Limits come from
// the current configuration rather than from the stored rows, and amounts are added with
// saturation. Registration joins the text table to the handlers by operation name.
ORVEL_CONTRACT_TYPE(BudgetLevel) {
  static constexpr std::array<std::string_view, 3> kNames = {"normal", "warning", "exceeded"};
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread safe. The other contract types here follow the same pattern.
  static const contract::TypeInfo info =
      contract::EnumBuilder<BudgetLevel>("BudgetLevel").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(ModelTier) {
  static constexpr std::array<std::string_view, 2> kNames = {"cheap", "strong"};
  static const contract::TypeInfo info =
      contract::EnumBuilder<ModelTier>("ModelTier").values(kNames).build();
  return info;
}

// Both prices may be absent on the wire while "priced" is required, so a reader need not infer an
// unpriced model from missing fields.
ORVEL_CONTRACT_TYPE(ModelInfo) {
  using M = ModelInfo;
  static const contract::TypeInfo info =
      contract::RecordBuilder<M>("ModelInfo")
          .field("provider", &M::provider)
          .field("model", &M::model)
          .field("tier", &M::tier)
          .field("inputMicroUsdPerMtok", &M::input_price, contract::Presence::kOptional)
          .field("outputMicroUsdPerMtok", &M::output_price, contract::Presence::kOptional)
          .field("priced", &M::priced)
          .describe("A model of the catalogue with its prices per million tokens.")
          .build();
  return info;
}

// The wire name is "TaskAssignment", not the C++ name, so renaming the struct must leave this
// string as it is. ModelListing likewise goes out as "ModelsOutput".
ORVEL_CONTRACT_TYPE(ModelAssignment) {
  using A = ModelAssignment;
  static const contract::TypeInfo info = contract::RecordBuilder<A>("TaskAssignment")
                                             .field("task", &A::task)
                                             .field("provider", &A::provider)
                                             .field("model", &A::model)
                                             .describe("The model a task runs on.")
                                             .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ModelListing) {
  using L = ModelListing;
  static const contract::TypeInfo info =
      contract::RecordBuilder<L>("ModelsOutput")
          .field("models", &L::models)
          .field("assignments", &L::assignments)
          .describe("The models offered and the model assigned to each task.")
          .build();
  return info;
}

// usage() adds a row's cost to the spent total and to exactly one of the two lane fields, so the
// lanes add up to the total unless an addition saturates.
ORVEL_CONTRACT_TYPE(UsageDay) {
  using D = UsageDay;
  static const contract::TypeInfo info = contract::RecordBuilder<D>("UsageDay")
                                             .field("day", &D::day)
                                             .field("spentMicroUsd", &D::spent_micro_usd)
                                             .field("budgetMicroUsd", &D::budget_micro_usd)
                                             .field("classifyMicroUsd", &D::classify_micro_usd)
                                             .field("composeMicroUsd", &D::compose_micro_usd)
                                             .field("calls", &D::calls)
                                             .describe("One local day's spend.")
                                             .build();
  return info;
}

// The days and today's figures have different sources: usage() sums the days from ledger calls but
// reads today's spend from the budget rows. overrideUntil is left out when no override is in
// force.
ORVEL_CONTRACT_TYPE(UsageReport) {
  using R = UsageReport;
  static const contract::TypeInfo info =
      contract::RecordBuilder<R>("UsageReport")
          .field("days", &R::days)
          .field("todaySpentMicroUsd", &R::today_spent_micro_usd)
          .field("todayBudgetMicroUsd", &R::today_budget_micro_usd)
          .field("overrideUntil", &R::override_until, contract::Presence::kOptional)
          .field("level", &R::level)
          .describe("Spend per day against the budget.")
          .build();
  return info;
}

// The amount is the one granted, so a caller that sent none learns the default that was chosen.
ORVEL_CONTRACT_TYPE(AllowTodayResult) {
  using R = AllowTodayResult;
  static const contract::TypeInfo info = contract::RecordBuilder<R>("AllowTodayResult")
                                             .field("until", &R::until)
                                             .field("extraMicroUsd", &R::extra_micro_usd)
                                             .describe("Today's extra compose allowance.")
                                             .build();
  return info;
}

namespace {

using contract::Presence;
using kernel::ApiResult;
using kernel::ErrorCode;

constexpr std::string_view kOpsLogTarget = "orvel_llm::ops";
// Stands in as the limit of an account row when the account has no budget of its own. day_totals
// takes only the spend from such a row, so this number does not reach the report.
constexpr std::uint64_t kNoOwnLimit =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The bounds are in millionths of a dollar: at most 1,000 dollars, and 0.50 dollars as the floor
// of the default. The floor does not apply to an amount the caller names.
constexpr std::uint64_t kMaxExtra = 1'000'000'000;
constexpr std::uint64_t kMinExtra = 500'000;
// Seven days: 7 x 24 x 3,600 x 1,000 ms.
constexpr std::int64_t kWeekMs = 604'800'000;

using detail::sat_add;

// An empty input is a full request: the last week, across all accounts.
struct LlmUsageInput {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<AccountId> account_id;
};

struct AllowTodayInput {
  std::optional<AccountId> account_id;
  std::optional<std::uint64_t> extra_micro_usd;
};

struct ModelsInput {
  std::optional<AccountId> account_id;
};

ORVEL_CONTRACT_TYPE(LlmUsageInput) {
  using I = LlmUsageInput;
  static const contract::TypeInfo info =
      contract::RecordBuilder<I>("LlmUsageInput", contract::Strictness::kStrict)
          .field("from", &I::from, Presence::kOptional)
          .field("to", &I::to, Presence::kOptional)
          .field("accountId", &I::account_id, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AllowTodayInput) {
  using I = AllowTodayInput;
  static const contract::TypeInfo info =
      contract::RecordBuilder<I>("AllowTodayInput", contract::Strictness::kStrict)
          .field("accountId", &I::account_id, Presence::kOptional)
          .field("extraMicroUsd", &I::extra_micro_usd, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ModelsInput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<ModelsInput>("ModelsInput", contract::Strictness::kStrict)
          .field("accountId", &ModelsInput::account_id, Presence::kOptional)
          .build();
  return info;
}

using Call = kernel::frame::Call<LlmService>;

// The limit of the account's own budget, when it has one.
std::optional<std::uint64_t> own_limit(const Budget& budget, std::optional<AccountId> account) {
  // An empty result has two causes, no account asked for or an account without an entry.
  // day_totals therefore tests the account separately.
  if (!account) return std::nullopt;
  const auto it = budget.account_daily_micro_usd.find(*account);
  // An entry of 0 is returned as a limit of 0, which is not the same as having no entry.
  if (it == budget.account_daily_micro_usd.end()) return std::nullopt;
  return it->second;
}

// Account 7 with lane "compose" gives "account:7/compose". Grants and reports both build the key
// here, so a change of format must keep matching the rows already stored.
std::string account_scope(AccountId account, std::string_view lane) {
  return "account:" + std::to_string(account.value()) + "/" + std::string(lane);
}

// Today's (or a day's) row of a scope under the given limit; a missing row or a store
// failure reads as an empty row.
asio::awaitable<BudgetRow> scope_row(LlmStore& store, std::string scope, std::string day,
                                     std::uint64_t limit) {
  auto reading = store.budget_row(scope, day);
  auto row = co_await std::move(reading);
  // scope and day are moved into the row only after the read has finished, so the read cannot meet
  // emptied strings.
  BudgetRow out{.scope = std::move(scope), .day = std::move(day)};
  if (row && *row) out = **row;
  // The configured limit replaces the stored one, so a changed budget shows at once. Spend,
  // reservations and override stay as stored.
  out.limit_micro_usd = limit;
  co_return out;
}

struct Totals {
  std::uint64_t spent = 0;
  std::uint64_t budget = 0;
};

// Adds up the classify and compose lanes of one day. With limits of 300,000 and 700,000 and a
// compose override of 500,000 the budget is 1,500,000. For an account the spend is its own, while
// the budget is its own cap or, when it has none, the global cap.
asio::awaitable<Totals> day_totals(LlmStore& store, const Budget& budget, std::string day,
                                   std::optional<AccountId> account) {
  Totals out;
  const auto global = budget::split(budget.daily_micro_usd, budget.compose_share_permille);
  const auto own = own_limit(budget, account);
  const auto own_parts = own ? budget::split(*own, budget.compose_share_permille)
                             : std::pair<std::uint64_t, std::uint64_t>{kNoOwnLimit, kNoOwnLimit};
  // The first part of a split belongs to classify and the second to compose, here and in
  // allow_today.
  for (const bool compose : {false, true}) {
    const std::string_view lane = compose ? "compose" : "classify";
    auto reading = scope_row(store, "global/" + std::string(lane), day,
                             compose ? global.second : global.first);
    const BudgetRow g = co_await std::move(reading);
    const std::uint64_t g_cap = sat_add(g.limit_micro_usd, g.override_micro_usd);
    if (!account) {
      out.spent = sat_add(out.spent, g.spent_micro_usd);
      out.budget = sat_add(out.budget, g_cap);
      continue;
    }
    auto own_reading = scope_row(store, account_scope(*account, lane), day,
                                 compose ? own_parts.second : own_parts.first);
    const BudgetRow mine = co_await std::move(own_reading);
    out.spent = sat_add(out.spent, mine.spent_micro_usd);
    // Without a budget of its own, the account's spend is set against the cap it shares with the
    // others.
    out.budget =
        sat_add(out.budget, own ? sat_add(mine.limit_micro_usd, mine.override_micro_usd) : g_cap);
  }
  co_return out;
}

// Returns the worst level among the scopes that apply. With a cap of 1,000,000, use of 799,999 is
// normal, 800,000 is a warning and 1,000,000 is exceeded.
asio::awaitable<BudgetLevel> budget_level(LlmStore& store, const Budget& budget, std::string day,
                                          std::optional<AccountId> account, bool compose) {
  BudgetLevel level = BudgetLevel::kNormal;
  for (auto& [scope, limit] : budget.scopes(account, compose)) {
    auto reading = scope_row(store, scope, day, limit);
    const BudgetRow row = co_await std::move(reading);
    // 10 x used against 8 x cap in 128 bits: at least 80 % without overflow.
    __extension__ using Wide = unsigned __int128;
    // Reservations count as used, so calls in flight can raise the level while the reported spend,
    // which leaves them out, is still below the budget.
    const Wide used = sat_add(row.reserved_micro_usd, row.spent_micro_usd);
    const Wide cap = sat_add(row.limit_micro_usd, row.override_micro_usd);
    BudgetLevel here = BudgetLevel::kNormal;
    // This test comes first so that a cap of 0 reads as exceeded even when nothing was used.
    if (used >= cap) {
      here = BudgetLevel::kExceeded;
    } else if (10 * used >= 8 * cap) {
      here = BudgetLevel::kWarning;
    }
    // Taking the maximum needs the enumerators of BudgetLevel to rise in severity.
    level = std::max(level, here);
  }
  co_return level;
}

asio::awaitable<ApiResult<UsageReport>> usage(Call call, LlmUsageInput in) {
  LlmService& service = *call.service;
  const auto& clock = service.clock();
  const kernel::TimeMs now = clock->now();
  const date::time_zone* zone = clock->tz();
  // The default end is one millisecond past the end of the local day, and the default start is a
  // week before whichever end applies. An end of 1,000,000,000 gives a start of 395,200,000.
  const std::int64_t to = in.to ? *in.to : sat_add(budget::end_of_local_day(now, zone), 1);
  const std::int64_t from = in.from ? *in.from : sat_add(to, -kWeekMs);
  // Equal bounds pass; only a reversed range is refused.
  if (from > to) {
    co_return std::unexpected(kernel::ApiError(ErrorCode::kValidationFailed, "from after to"));
  }
  // One copy of the configuration serves the whole report, so a settings change during the awaits
  // cannot mix two budgets. Past days are also shown under today's limits.
  const LlmConfig config = service.config();
  LlmStore& store = *service.store();
  auto reading = store.calls(from, to, in.account_id);
  auto rows = co_await std::move(reading);
  // A failed ledger read fails the operation, unlike a failed budget row, which counts as empty.
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  // The map returns the days sorted by their key. A day without calls has no entry and is absent
  // from the report.
  std::map<std::string, UsageDay> days;
  for (const auto& row : *rows) {
    const std::string day = budget::local_day(row.created_at, zone);
    UsageDay& d = days[day];
    d.day = day;
    d.spent_micro_usd = sat_add(d.spent_micro_usd, row.cost_micro_usd);
    if (row.lane == Lane::kCompose) {
      d.compose_micro_usd = sat_add(d.compose_micro_usd, row.cost_micro_usd);
    } else {
      d.classify_micro_usd = sat_add(d.classify_micro_usd, row.cost_micro_usd);
    }
    // A cached answer keeps its day in the report but is not a call. The counter stops at its
    // maximum instead of wrapping to 0.
    if (row.status != CallStatus::cached() && d.calls < std::numeric_limits<std::uint32_t>::max()) {
      ++d.calls;
    }
  }
  UsageReport out;
  for (auto& [day, d] : days) {
    auto totals = day_totals(store, config.budget, day, in.account_id);
    // Only the budget is taken from the totals; the day's spend stays the ledger sum.
    d.budget_micro_usd = (co_await std::move(totals)).budget;
    out.days.push_back(std::move(d));
  }
  const std::string today = service.today();
  auto totals = day_totals(store, config.budget, today, in.account_id);
  const Totals now_totals = co_await std::move(totals);
  out.today_spent_micro_usd = now_totals.spent;
  out.today_budget_micro_usd = now_totals.budget;

  const auto own = own_limit(config.budget, in.account_id);
  // own is set only when an account was given, so the dereference has a value. Only the compose
  // lane is looked at because allow_today raises no other.
  const std::string override_scope =
      own ? account_scope(*in.account_id, "compose") : std::string("global/compose");
  const std::uint64_t override_limit = budget::split(own.value_or(config.budget.daily_micro_usd),
                                                     config.budget.compose_share_permille)
                                           .second;
  auto override_row = scope_row(store, override_scope, today, override_limit);
  // The limit passed in has no effect here, as only the override of the row is read.
  if ((co_await std::move(override_row)).override_micro_usd != 0) {
    out.override_until = budget::end_of_local_day(now, zone);
  }
  auto classify_level = budget_level(store, config.budget, today, in.account_id, false);
  const BudgetLevel classify = co_await std::move(classify_level);
  auto compose_level = budget_level(store, config.budget, today, in.account_id, true);
  const BudgetLevel compose = co_await std::move(compose_level);
  // One lane at its limit is enough to set the level of the whole report.
  out.level = std::max(classify, compose);
  co_return out;
}

asio::awaitable<ApiResult<AllowTodayResult>> allow_today_op(Call call, AllowTodayInput in) {
  auto granting = allow_today(*call.service, in.account_id, in.extra_micro_usd);
  co_return co_await std::move(granting);
}

// Answers without suspending, so it is a plain function where the other two handlers are
// coroutines.
ApiResult<ModelListing> models(const Call& call, ModelsInput in) {
  return call.service->models(in.account_id);
}

}  // namespace

// Raises the compose cap for today, globally and also on the account's row when the account has
// its own budget. The classify lane keeps its limit.
asio::awaitable<std::expected<AllowTodayResult, kernel::ApiError>> allow_today(
    LlmService& service, std::optional<AccountId> account, std::optional<std::uint64_t> extra) {
  const LlmConfig config = service.config();
  const Budget& budget = config.budget;
  const auto own = own_limit(budget, account);
  const std::uint64_t relevant = own.value_or(budget.daily_micro_usd);
  // The default is half the daily budget that applies, but at least kMinExtra: 3,000,000 gives
  // 1,500,000, while 600,000 gives 500,000 rather than 300,000.
  const std::uint64_t amount = extra ? *extra : std::max(relevant / 2, kMinExtra);
  // The check covers the default as well as a given amount, and it runs before a row is touched.
  if (amount == 0 || amount > kMaxExtra) {
    co_return std::unexpected(kernel::ApiError(ErrorCode::kValidationFailed, "extra out of range"));
  }
  const std::string day = service.today();
  auto store = service.store();
  // The global row is written first, and an error there returns before the account's row is tried.
  auto adding = store->add_override(
      day, "global/compose",
      budget::split(budget.daily_micro_usd, budget.compose_share_permille).second, amount);
  if (auto added = co_await std::move(adding); !added) co_return std::unexpected(added.error());
  // An account without its own budget draws on the global cap, so the grant above is all it needs.
  if (own) {
    auto own_adding =
        store->add_override(day, account_scope(*account, "compose"),
                            budget::split(*own, budget.compose_share_permille).second, amount);
    if (auto added = co_await std::move(own_adding); !added) {
      co_return std::unexpected(added.error());
    }
  }
  log::info(kOpsLogTarget, "llm budget override granted for today", {{"extra_micro_usd", amount}});
  co_return AllowTodayResult{
      budget::end_of_local_day(service.clock()->now(), service.clock()->tz()), amount};
}

namespace ops {
namespace {

using kernel::Topic;
using kernel::catalogue::OwnRow;

// Topics and descriptions are this library's; callers, scope, kind and flags the catalogue's.
constexpr std::array kOpTexts = std::to_array<OwnRow>({
    {"llm.usage",
     {Topic::kLlm},
     1,
     {},
     0,
     "Spend per day against the budget, global or per account, split into classify and compose."},
    {"llm.deleteKey", {}, 0, {Topic::kLlm}, 1, "Deletes a stored provider key."},
    {"llm.keyStatus",
     {Topic::kLlm},
     1,
     {},
     0,
     "Whether each provider key is configured and verified, never the key itself."},
    {"llm.verifyKey",
     {},
     0,
     {Topic::kLlm},
     1,
     "Verifies a stored key with a minimal provider call."},
    {"llm.orvelStatus",
     {Topic::kLlm},
     1,
     {},
     0,
     "The hosted key service account of this computer (key presence, balance, broker "
     "availability; never the key)."},
    {"llm.orvelSignOut",
     {},
     0,
     {Topic::kLlm},
     1,
     "Revokes this computer's hosted key at the service (best effort) and deletes it; mailboxes "
     "connected through the hosted broker then need a new sign-in."},
    {"budget.allowToday",
     {},
     0,
     {Topic::kLlm},
     1,
     "One-day budget override (the interface's \"Allow today (+$X)\")."},
    {"llm.models",
     {Topic::kLlm, Topic::kSetting},
     2,
     {},
     0,
     "The model catalogue and the model assigned to each task."},
    {"llm.setKey", {}, 0, {Topic::kLlm}, 1, "Stores a provider key in the secret store."},
    {"llm.orvelSignIn",
     {},
     0,
     {Topic::kLlm},
     1,
     "Signs in to the hosted key service through a loopback and PKCE desktop link (10 minutes, "
     "cancellable) and stores its key; does not change the chosen provider."},
});

}  // namespace

// The span stays valid for the whole run because the array has static storage. The number after
// each topic list is its length, 2 for "llm.models", and must change together with the list.
std::span<const kernel::catalogue::OwnRow> table() { return kOpTexts; }

// The names given to spec_of must match rows of the table. The seven rows not named here belong to
// the key and hosted-service groups.
void register_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "llm.usage"), &usage);
  kernel::frame::add(registry, spec_of(table(), "budget.allowToday"), &allow_today_op);
  kernel::frame::add(registry, spec_of(table(), "llm.models"), &models);
  register_key_operations(registry);
  register_hosted_operations(registry);
}

}  // namespace ops
}  // namespace orvel::llm
