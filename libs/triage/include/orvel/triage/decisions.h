// The owner's view decisions: which view a message was put into (by a move, a sort session
// or a review) next to the model's own view, so learning can measure agreement. Journaled as
// entity "triage.decision"; undoing the action behind a decision removes it.
//
//   auto id = decisions::record(tx, decision, now, &log);
//   auto stats = decisions::stats(conn, AccountFilter::all(), since);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/effect_ctx.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class EffectLog;
}
namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

using DecisionSource = kernel::DecisionSource;

struct ViewDecision {
  std::int64_t account_id = 0;
  std::int64_t message_id = 0;
  std::int64_t conversation_id = 0;
  std::optional<std::int64_t> participant_id;
  DecisionSource source = DecisionSource::kMove;
  std::optional<std::string> before_view;
  std::optional<std::string> ai_view;
  std::string user_view;
  std::optional<std::string> action_id;  // an ActionId
};

struct StoredDecision {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t message_id = 0;
  std::int64_t conversation_id = 0;
  DecisionSource source = DecisionSource::kMove;
  std::optional<std::string> before_view;
  std::optional<std::string> ai_view;
  std::string user_view;
  std::optional<std::string> action_id;
  friend bool operator==(const StoredDecision&, const StoredDecision&) = default;
};

struct DecisionStats {
  std::optional<float> agreement;
  std::uint32_t total = 0;
  std::uint32_t since = 0;
  std::uint32_t sample = 0;
  friend bool operator==(const DecisionStats&, const DecisionStats&) = default;
};

namespace decisions {

[[nodiscard]] Result<std::int64_t> record(store::WriteTx& tx, const ViewDecision& decision,
                                          std::int64_t now, kernel::EffectLog* log);
[[nodiscard]] Result<std::optional<StoredDecision>> get(const store::Connection& conn,
                                                        std::int64_t id);
[[nodiscard]] Result<void> delete_decision(store::WriteTx& tx, std::int64_t id);
// The revert writer of "triage.decision".
[[nodiscard]] Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                                  std::optional<std::string_view> before);
[[nodiscard]] Result<DecisionStats> stats(const store::Connection& conn,
                                          const store::AccountFilter& filter,
                                          std::optional<std::int64_t> since);
// The model's own view of a message; none when a rule, a VIP placement or a fallback placed it.
[[nodiscard]] Result<std::optional<std::string>> ai_view_of(const store::Connection& conn,
                                                            std::int64_t message);
[[nodiscard]] Result<void> erase_account(const store::Connection& conn, std::int64_t account);

}  // namespace decisions

}  // namespace orvel::triage
