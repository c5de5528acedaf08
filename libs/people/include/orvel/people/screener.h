// The screener: first-time senders whose conversations the projection holds as "gated",
// listed by sender (newest first, keyset-paged), and the decisions that let them through
// into a route or block them, as journaled actions reported to triage learning. Decided
// senders are listed with the action that decided them, so the owner can undo it.
//
//   ORVEL_TRY(auto page, gate::list(conn, accounts, cursor, 50));
//   ORVEL_TRY_VOID(gate::apply_approve(tx, ctx, target, "paper_trail", log, forward));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/people/db.h"
#include "orvel/people/policy.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/names.h"

namespace orvel::people::gate {

struct GateEntry {
  std::int64_t participant_id = 0;
  store::AddressRef sender;
  std::int64_t first_seen_at = 0;
  std::uint32_t message_count = 0;
  std::vector<std::int64_t> thread_ids;  // newest first
  store::ThreadRow latest;
  std::vector<std::int64_t> account_ids;  // ascending
};

struct GateHistoryEntry {
  std::int64_t participant_id = 0;
  store::AddressRef sender;
  GateDecision decision = GateDecision::kNone;
  std::optional<std::string> route;
  std::int64_t decided_at = 0;
  std::optional<contract::ids::ActionId> action_id;
};

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  std::int64_t rev = 0;
};

// Senders with gated conversations in the filter's accounts.
[[nodiscard]] Result<Page<GateEntry>> list(const store::Connection& conn,
                                           const store::AccountFilter& accounts,
                                           const std::optional<std::string>& cursor,
                                           std::uint32_t page_size);
// Senders with a stored decision the filter's accounts know, newest decision first.
[[nodiscard]] Result<Page<GateHistoryEntry>> history(const store::Connection& conn,
                                                     const store::AccountFilter& accounts,
                                                     const std::optional<std::string>& cursor,
                                                     std::uint32_t page_size);
// The journaled action that last wrote the sender's field; none when none did.
[[nodiscard]] Result<std::optional<contract::ids::ActionId>> last_action(
    const store::Connection& conn, std::int64_t participant, SField field);

// The sender's stored decision text: "none" without a row.
[[nodiscard]] Result<std::string> current_decision(const store::Connection& conn,
                                                   std::int64_t participant);

// Whether the view key is one of the six views a sender can be approved into.
[[nodiscard]] bool is_route(std::string_view view_key);

// Hands one decision to triage learning inside the action's transaction.
using FeedbackForward = std::function<Result<void>(store::WriteTx&, const kernel::FeedbackRecord&)>;

[[nodiscard]] Result<void> apply_approve(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                         const actions::ResolvedTarget& target,
                                         std::string_view route, kernel::EffectLog& log,
                                         const FeedbackForward& forward);
[[nodiscard]] Result<void> apply_block(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                       const actions::ResolvedTarget& target,
                                       kernel::EffectLog& log, const FeedbackForward& forward);

[[nodiscard]] Result<nlohmann::json> to_json(const Page<GateEntry>& page);
[[nodiscard]] nlohmann::json to_json(const Page<GateHistoryEntry>& page);

}  // namespace orvel::people::gate
