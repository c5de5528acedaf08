// Kept knowledge sources: the messages the owner rated for the knowledge base. Each kept
// message holds a copy of its text and one counted claim on its raw blob until the owner
// removes it, also after the message itself is gone; the three source edits of the
// journaled knowledgeUpsert action write the rows, their undo writes them back with their
// claims. Around the model call the source and review operations use the message snapshot,
// the admission check, the note cleaning and the turning of extracted facts into inputs.
//
//   ORVEL_TRY(auto snap, knowledge_source::snapshot(conn, caller, message));
//   ORVEL_TRY_VOID(knowledge_source::check_addable(conn, snap));
//   auto facts = knowledge_source::fact_inputs(knowledge::facts_of(answer), now, zone);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/knowledge.h"
#include "orvel/flows/context.h"
#include "orvel/flows/db.h"
#include "orvel/flows/knowledge_basis.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/effects.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::flows::knowledge_source {

namespace tf = contract::types::flows;

inline constexpr std::string_view kSourceEntity = "knowledge_source";
inline constexpr std::size_t kKeptTextBytes = 65'536;
inline constexpr std::size_t kNoteChars = 280;
inline constexpr std::size_t kContextChars = 8'000;
inline constexpr std::size_t kFactInputs = 12;
inline constexpr std::size_t kKbFacts = 50;
inline constexpr std::int64_t kClaimBytes = 10'485'760;
// The prompt version the preview cache keys its entries by.
inline constexpr std::uint32_t kPreviewVersion = 2;

// What a kept source copies from its message.
struct Snapshot {
  std::int64_t message_id = 0;
  std::int64_t account_id = 0;
  std::int64_t group = 0;
  std::int64_t conversation_id = 0;
  std::string remote_id;
  std::optional<std::string> rfc_id;
  std::string subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_address;
  std::int64_t sent_at = 0;
  std::optional<std::int64_t> raw_blob_id;
  std::int64_t raw_size = 0;
  std::string text;  // at most kKeptTextBytes, cut on a character boundary
  bool never_ai = false;
  bool one_time_code = false;
};

// VALIDATION_FAILED "validation failed" with the field "ai.knowledge", code "feature_off".
[[nodiscard]] ApiError feature_off();

// NOT_FOUND "message not found" for a missing message and one outside the caller's accounts.
[[nodiscard]] Result<Snapshot> snapshot(const ::orvel::store::Connection& conn,
                                        const kernel::Caller& caller, std::int64_t message);
// Whether the message may become a source: one-time code, never-AI, feature off, no text,
// checked in that order.
[[nodiscard]] Result<void> check_addable(const ::orvel::store::Connection& conn,
                                         const Snapshot& snap);
// White space folded, control characters dropped, trimmed, at most 280 characters; none
// when nothing is left.
[[nodiscard]] std::optional<std::string> clean_note(std::string_view note);
// At least 40 letters or digits.
[[nodiscard]] bool worth_reading(std::string_view text);
// The message as the knowledge request reads it: ids, time, subject, the first 8,000
// characters of the kept text, sensitive when never-AI or holding a one-time code.
[[nodiscard]] context::MsgCtx extraction_ctx(const Snapshot& snap);
// The facts of one answer as the owner's extraction stores them: usable ones only, at most
// 12, current ones with their end (a stated end capped at a year, else validDays clamped to
// 30-365 days, else 30 days), ended ones dropped.
[[nodiscard]] std::vector<tf::KnowledgeFactInput> fact_inputs(
    const std::vector<knowledge::ExtractedFact>& facts, std::int64_t now,
    const core::time::TimeZone& zone);
// A fact input as the preview shows it.
[[nodiscard]] KnowledgePreviewFact preview_fact(const tf::KnowledgeFactInput& fact);

// The source of the message: by its row, else by its account and provider id.
[[nodiscard]] Result<std::optional<std::int64_t>> find_for_message(
    const ::orvel::store::Connection& conn, std::int64_t message);
// The row exists and its account is one of the caller's.
[[nodiscard]] Result<bool> source_visible(const ::orvel::store::Connection& conn,
                                          const kernel::Caller& caller, std::int64_t id);

// One source edit (addSource, rate, removeSource) inside the action's transaction.
[[nodiscard]] Result<void> apply(::orvel::store::WriteTx& tx, const kernel::Caller& caller,
                                 const tf::KnowledgeEdit& edit, kernel::EffectLog& log);
// Undo of one logged source row: written back with its claim taken again, or removed.
[[nodiscard]] Result<void> revert(::orvel::store::WriteTx& tx, std::string_view key,
                                  std::string_view field, std::optional<std::string_view> before);

// The sources of the ids that the caller's accounts hold, by id; the fact counts leave out
// current facts that ended at or before `now`.
[[nodiscard]] Result<std::vector<KnowledgeSource>> sources(const ::orvel::store::Connection& conn,
                                                           const kernel::Caller& caller,
                                                           std::span<const std::int64_t> ids,
                                                           std::int64_t now);
// One source, or NOT_FOUND "knowledge source not found".
[[nodiscard]] Result<KnowledgeSource> source(const ::orvel::store::Connection& conn,
                                             const kernel::Caller& caller, std::int64_t id,
                                             std::int64_t now);
// The facts the knowledge base holds from the message in the caller's groups, at most 50.
[[nodiscard]] Result<std::vector<KnowledgePreviewFact>> kb_facts(
    const ::orvel::store::Connection& conn, const kernel::Caller& caller, std::int64_t message,
    std::int64_t now);

inline constexpr std::uint32_t kCandidatePage = 100;
inline constexpr std::uint32_t kCandidatePageMax = 200;
inline constexpr int kCandidateQueries = 5;
// One page of the Teach AI lane: messages from people of the last 30 days and every rated
// message, newest first; unrated no-reply senders are skipped, at most five queries a page.
[[nodiscard]] Result<contract::wire::Page<KnowledgeCandidate>> candidates(
    const ::orvel::store::Connection& conn, const kernel::Caller& caller,
    KnowledgeCandidateFilter filter, const std::optional<std::string>& cursor,
    std::optional<std::uint32_t> limit, std::int64_t now);

}  // namespace orvel::flows::knowledge_source
