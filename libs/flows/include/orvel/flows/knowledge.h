// The knowledge base's entities and items: validation, context-group isolation, the
// journaled knowledgeUpsert edit (one "row" field effect per changed item, undone by writing
// the row back), reading and listing. Everything runs inside a transaction the caller holds.
//
//   ORVEL_TRY(auto account, knowledge::validate(conn, caller, item));
//   knowledge::register_effects(*effects);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/actions.h"
#include "orvel/flows/db.h"
#include "orvel/flows/knowledge_basis.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/effects.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::core::time {
class TimeZone;
}  // namespace orvel::core::time

namespace orvel::flows::knowledge {

// Deletes the knowledge items the AI proposed and nobody confirmed (a clean resync takes the
// mail they came from). Store failures come back as they are, for the caller's own error.
[[nodiscard]] std::expected<void, ::orvel::store::StoreError> drop_ai_proposals(
    const ::orvel::store::Connection& conn);

// The account's share of an account erase: the raw-blob claims of its kept sources are
// released, its sources go, and so do the items of the account or of its messages. Items the
// owner typed without a source, and entities, stay.
[[nodiscard]] Result<void> erase_account(::orvel::store::WriteTx& tx, std::int64_t account);

namespace tf = contract::types::flows;

inline constexpr std::string_view kItemEntity = "knowledge_item";
inline constexpr std::size_t kTextLimit = 2000;
inline constexpr std::size_t kListLimit = 500;

// NOT_FOUND "knowledge item not found" for a missing item and for one of a hidden group alike.
[[nodiscard]] Result<void> ensure_item_visible(const ::orvel::store::Connection& conn,
                                               const kernel::Caller& caller, std::int64_t item);
// The checks of an item before it is written, first failure first; the account of the
// source message when the item names one.
[[nodiscard]] Result<std::optional<std::int64_t>> validate(const ::orvel::store::Connection& conn,
                                                           const kernel::Caller& caller,
                                                           const tf::KnowledgeItemInput& item);
// An existing entity's id, or the entity of that kind and name (ASCII case ignored) in the
// group, created when there is none.
[[nodiscard]] Result<std::int64_t> entity_id(const ::orvel::store::Connection& conn,
                                             std::int64_t group, const tf::EntityRef& ref);
// The whole row as one JSON object text keyed by column names; none without the row.
[[nodiscard]] Result<std::optional<std::string>> item_snapshot(
    const ::orvel::store::Connection& conn, std::int64_t item);

// Applies one edit inside the action's transaction; the item written (0 for source edits).
[[nodiscard]] Result<std::int64_t> apply_edit(::orvel::store::WriteTx& tx,
                                              const kernel::Caller& caller, bool ai_made,
                                              const tf::KnowledgeEdit& edit,
                                              kernel::EffectLog& log);
// Deletes one item as part of another knowledge edit, logging its effect.
[[nodiscard]] Result<void> delete_logged(::orvel::store::WriteTx& tx, kernel::EffectLog& log,
                                         std::int64_t item);
// Undo of one logged item change: the row written back, or removed when the edit made it.
[[nodiscard]] Result<void> revert_store(::orvel::store::WriteTx& tx, std::string_view key,
                                        std::string_view field,
                                        std::optional<std::string_view> before);
// The knowledgeUpsert effect and the item revert writer.
void register_effects(kernel::EffectRegistry& registry);

// The journaled delete of one item, with its first words to name it in the history.
[[nodiscard]] Result<contract::actions::ActionRequest> delete_request(
    const ::orvel::store::Connection& conn, std::int64_t item);
// The words a history entry shows for a deleted note: white space collapsed, at most 60
// characters, cut at a late space and ended with an ellipsis when longer.
[[nodiscard]] std::optional<std::string> display_text(std::string_view content);

[[nodiscard]] Result<std::optional<KnowledgeItemInfo>> item(const ::orvel::store::Connection& conn,
                                                            std::int64_t item);
[[nodiscard]] Result<KnowledgeListOutput> list(const ::orvel::store::Connection& conn,
                                               const kernel::Caller& caller,
                                               const KnowledgeListInput& input, std::int64_t now);

// ---- facts read from mail by the model ------------------------------------------------------

inline constexpr std::size_t kExtractedExamined = 8;

// The facts of an answer {"items": [...]}; one element that does not read empties it.
[[nodiscard]] std::vector<ExtractedFact> facts_of(const nlohmann::json* answer);
// The problem text of the one repair request, none when the answer needs none.
[[nodiscard]] std::optional<std::string> repair_problem(const std::vector<ExtractedFact>& facts);
[[nodiscard]] bool is_forward(std::string_view text);
[[nodiscard]] bool forwards_automated_mail(std::string_view text);
[[nodiscard]] Result<bool> worth_extracting(const ::orvel::store::Connection& conn,
                                            std::int64_t message, std::string_view text);
// Every current fact, and of the others the first usable one unless the mail is a forward.
[[nodiscard]] std::vector<ExtractedFact> kept_facts(std::string_view text,
                                                    std::vector<ExtractedFact> facts);
struct InsertedFact {
  std::int64_t id = 0;
  bool proposed = false;
  friend bool operator==(const InsertedFact&, const InsertedFact&) = default;
};
// The workflow's facts of one message, unjournaled; at most the first eight are looked at.
[[nodiscard]] Result<std::vector<InsertedFact>> insert_extracted(
    ::orvel::store::WriteTx& tx, std::int64_t group, std::int64_t account, std::int64_t message,
    const std::vector<ExtractedFact>& facts, const core::time::TimeZone& zone);
// Where a kept source's fact lands.
struct SourceRef {
  std::int64_t source_id = 0;
  std::int64_t group = 0;
  std::int64_t account = 0;
  std::optional<std::int64_t> message;
};
// One fact the owner asked to extract from a kept source, logged for undo; none when the
// text is empty, too long or already stored for the source.
[[nodiscard]] Result<std::optional<std::int64_t>> insert_source_fact(
    ::orvel::store::WriteTx& tx, kernel::EffectLog& log, const SourceRef& source,
    const tf::KnowledgeFactInput& fact);
// "2025-03-07 (Friday)"; empty outside the representable years.
[[nodiscard]] std::string day_label(std::int64_t ts, const core::time::TimeZone& zone);
// Creates the one automatic extraction workflow when the account's settings ask for it.
[[nodiscard]] Result<bool> ensure_flow(::orvel::store::WriteTx& tx, std::int64_t account);

}  // namespace orvel::flows::knowledge
