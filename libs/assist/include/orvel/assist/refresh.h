// The AI record of a draft (table assist_draft) and the bookings of automatic generations
// (assist_auto_draft). A record's `generation` names the one run that may still write the
// draft: a run writes text, commitments or status only while the stored generation equals
// its own, so of overlapping runs only the latest lands. At most three automatic
// generations start per conversation in any 24 hours.
//
//   ORVEL_TRY_VOID(refresh::insert(tx, draft, account, thread, message, instruction));
//   ORVEL_TRY(auto gen, refresh::current_generation(tx.conn(), draft));   // fence check
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/assist/db.h"
#include "orvel/assist/records.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist::refresh {

// The daily cap of automatic generations per conversation.
inline constexpr std::int64_t kDailyCap = 3;

struct AssistDraftRow {
  contract::ids::DraftId draft_id;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  std::optional<std::int64_t> reply_to_message_id;
  std::optional<std::string> instruction;
  std::optional<std::int64_t> facts_changed_at;
  std::int64_t generation = 0;
  std::string status;
};

[[nodiscard]] Result<std::optional<AssistDraftRow>> get(const store::Connection& conn,
                                                        const contract::ids::DraftId& draft);
// Generation 1, "queued"; a row already there is left as it is.
[[nodiscard]] Result<void> insert(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                  std::int64_t account, std::int64_t conversation,
                                  std::optional<std::int64_t> reply_to,
                                  const std::optional<std::string>& instruction);
// An absent revision keeps last_rev.
[[nodiscard]] Result<void> set_status(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                      std::string_view status, std::optional<std::uint32_t> rev);
[[nodiscard]] Result<std::optional<std::int64_t>> current_generation(
    const store::Connection& conn, const contract::ids::DraftId& draft);
// The new generation; the record goes back to "queued".
[[nodiscard]] Result<std::int64_t> bump_generation(store::WriteTx& tx,
                                                   const contract::ids::DraftId& draft,
                                                   bool clear_facts);
[[nodiscard]] Result<void> set_commitments(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                           const std::vector<StoredCommitment>& commitments);
// Empty without a row or when the stored text does not read.
[[nodiscard]] Result<std::vector<StoredCommitment>> stored_commitments(
    const store::Connection& conn, const contract::ids::DraftId& draft);
[[nodiscard]] Result<void> clear_facts_changed(store::WriteTx& tx,
                                               const contract::ids::DraftId& draft);
// The meta mark of a draft written from message previews.
[[nodiscard]] Result<void> set_preview_flag(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                            bool on);
[[nodiscard]] Result<std::int64_t> drafts_today(const store::Connection& conn,
                                                std::int64_t conversation, std::int64_t now);
[[nodiscard]] Result<bool> auto_drafts_capped(const store::Connection& conn,
                                              std::int64_t conversation, std::int64_t now);
// Books one automatic generation ("reply" or "refresh"); bookings older than two days go.
[[nodiscard]] Result<void> record_auto_draft(store::WriteTx& tx, std::int64_t account,
                                             std::int64_t conversation, std::string_view kind);

// Withdraws the AI records of the drafts that a clean resync discards (the AI proposals
// the user never touched): status "withdrawn:resync", updated now. Store failures come back
// mapped as the store maps them.
[[nodiscard]] Result<void> withdraw_for_resync(store::WriteTx& tx);

}  // namespace orvel::assist::refresh
