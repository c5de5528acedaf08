// The ten operations of the LLM layer: spend per day against the budget, the one-day
// override, the model listing, the four provider key operations and the three hosted key
// service operations. Registered once, before the runtime's own operations, so that these
// handlers are the ones in force for the hosted-service names.
//
//   llm::ops::register_operations(registry);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/registry.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/config.h"

namespace orvel::llm {

enum class BudgetLevel : std::uint8_t { kNormal, kWarning, kExceeded };
ORVEL_CONTRACT_TYPE(BudgetLevel);
ORVEL_CONTRACT_TYPE(ModelTier);
ORVEL_CONTRACT_TYPE(ModelInfo);

struct UsageDay {
  std::string day;
  std::uint64_t spent_micro_usd = 0;
  std::uint64_t budget_micro_usd = 0;
  std::uint64_t classify_micro_usd = 0;
  std::uint64_t compose_micro_usd = 0;
  std::uint32_t calls = 0;
  friend bool operator==(const UsageDay&, const UsageDay&) = default;
};
ORVEL_CONTRACT_TYPE(UsageDay);

struct UsageReport {
  std::vector<UsageDay> days;
  std::uint64_t today_spent_micro_usd = 0;
  std::uint64_t today_budget_micro_usd = 0;
  std::optional<std::int64_t> override_until;
  BudgetLevel level = BudgetLevel::kNormal;
  friend bool operator==(const UsageReport&, const UsageReport&) = default;
};
ORVEL_CONTRACT_TYPE(UsageReport);

struct AllowTodayResult {
  std::int64_t until = 0;
  std::uint64_t extra_micro_usd = 0;
  friend bool operator==(const AllowTodayResult&, const AllowTodayResult&) = default;
};
ORVEL_CONTRACT_TYPE(AllowTodayResult);

// The inputs of "llm.orvelStatus" and "llm.orvelSignIn" (the runtime's fallbacks read them too).
struct OrvelStatusInput {
  std::optional<bool> refresh;
};
ORVEL_CONTRACT_TYPE(OrvelStatusInput);

struct OrvelSignInInput {
  std::optional<std::string> login_hint;
};
ORVEL_CONTRACT_TYPE(OrvelSignInInput);

class LlmService;

// The body of "budget.allowToday": raises today's compose allowance globally and, for an
// account with its own limit, on the account's compose scope.
asio::awaitable<std::expected<AllowTodayResult, kernel::ApiError>> allow_today(
    LlmService& service, std::optional<AccountId> account, std::optional<std::uint64_t> extra);

namespace ops {

void register_operations(kernel::Registry& registry);
// This library's own rows of its operations: topics and description; callers, scope, kind
// and flags are the kernel catalogue's. catalogue::spec_of(table(), name) is the registered
// OpSpec; a name that is not one of this library's operations stops the program (a wiring
// error).
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();

}  // namespace ops
}  // namespace orvel::llm
