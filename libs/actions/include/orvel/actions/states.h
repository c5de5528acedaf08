// Conversation state kept by the actions (pinned, aside, snoozed, tracked, recategorised):
// one reader, one writer and one compare-and-write that yields the journal's field effect;
// and the pin that follows the provider's star, written without a journaled action.
//
//   ORVEL_TRY(auto effect, states::set(tx.conn(), conv, states::Col::kPinnedAt, now, dev, now));
//   if (effect) log.push(std::move(*effect));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/result.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/effect_log.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::actions::states {

inline constexpr std::string_view kEntity = "conversation_state";

enum class Col : std::uint8_t {
  kPinnedAt,
  kAsideAt,
  kSnoozedUntil,
  kSnoozeReturnedAt,
  kTrackUntil,
  kTrackMessageId,
  kTrackStatus,
  kTrackReturnedAt,
  kCategoryOverride,
  kOverrideAnchorParticipant,
  kUrgentOverride,
};

// The stored column name ("pinned_at").
[[nodiscard]] std::string_view name(Col col);
// Exact, case-sensitive; none for any other text.
[[nodiscard]] std::optional<Col> parse(std::string_view text);
// track_status and category_override hold text; the others integers.
[[nodiscard]] bool is_text(Col col);

// The column's value as JSON: null when there is no row or the column is NULL.
[[nodiscard]] Result<nlohmann::json> get(const store::Connection& conn, std::int64_t conversation,
                                         Col col);
// Creates the row when missing and writes the value (null, a string, or an integer within
// 64 bits; anything else is stored as NULL) with the device id and now.
[[nodiscard]] Result<void> put(const store::Connection& conn, std::int64_t conversation, Col col,
                               const nlohmann::json& value, std::string_view device_id,
                               std::int64_t now);
// As put, unless the stored value already equals `value`: then nothing is written and no
// effect comes back.
[[nodiscard]] Result<std::optional<kernel::FieldEffect>> set(const store::Connection& conn,
                                                             std::int64_t conversation, Col col,
                                                             const nlohmann::json& value,
                                                             std::string_view device_id,
                                                             std::int64_t now);

}  // namespace orvel::actions::states

namespace orvel::actions::pins {

// Pins (at now) or unpins a conversation as the provider's star asks, with no journaled
// writer: the field's version is bumped for the provider. True when anything changed.
[[nodiscard]] Result<bool> set_pinned(store::WriteTx& tx, std::int64_t conversation, bool pinned,
                                      std::int64_t now);
// The conversation's live messages, newest first.
[[nodiscard]] Result<std::vector<std::int64_t>> message_ids(const store::Connection& conn,
                                                            std::int64_t conversation);
// A conversation's account and whether it can write; a conversation whose account row is
// missing counts as writable. None when there is no such conversation.
struct ConversationAccount {
  std::int64_t account = 0;
  bool can_write = true;
};
[[nodiscard]] Result<std::optional<ConversationAccount>> conversation_account(
    const store::Connection& conn, std::int64_t conversation);
// Pins every starred, unpinned conversation once per database; the number pinned.
[[nodiscard]] Result<std::uint64_t> backfill_starred(store::WriteTx& tx);

}  // namespace orvel::actions::pins
