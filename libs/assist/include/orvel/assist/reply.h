// What a reply is drafted from, and the one request of fixed layout it becomes: the
// thread's messages (never-AI ones left out), the message replied to, the owner, the
// personal blocks, and the owner's instruction. Mail text only ever travels in untrusted
// blocks; the owner's own settings are trusted.
//
//   ORVEL_TRY(auto ctx, reply::load_context(conn, draft, now));    // one read job
//   kernel::LlmRequest request = reply::build_request(ctx);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel/assist/busy.h"
#include "orvel/assist/context.h"
#include "orvel/assist/db.h"
#include "orvel/assist/history.h"
#include "orvel/assist/proposed.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/style.h"
#include "orvel/kernel/llm_client.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist::reply {

// Message blocks kept of a thread (the newest).
inline constexpr std::size_t kMessageBlocks = 8;
inline constexpr std::size_t kInstructionChars = 2'000;
inline constexpr std::size_t kKnowledgeChars = 2'000;
inline constexpr std::size_t kResearchChars = 4'000;
inline constexpr std::uint32_t kPromptVersion = 5;
inline constexpr std::uint32_t kMaxOutputTokens = 1'500;
inline constexpr std::uint32_t kTimeoutSeconds = 120;

// A knowledge or research note the reply may rest on: its row id and its text.
struct Note {
  std::int64_t id = 0;
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};

struct ReplyContext {
  context::Account account;
  std::int64_t thread = 0;
  std::vector<context::ThreadMessage> messages;
  std::optional<std::int64_t> reply_to;  // the message asked to be answered, as given
  std::optional<std::int64_t> target;    // the message the request answers (choose_target)
  std::optional<std::string> instruction;
  std::optional<std::string> owner_name;
  std::vector<context::TrustedBlock> personalization;
  style::ResolvedStyle style;
  std::vector<Note> knowledge;  // at most 20
  std::vector<Note> research;   // at most 3, content_json as stored
  // "Attachments (names only, contents not read): ..." per message that has any.
  std::map<std::int64_t, std::string> attachment_lines;
  // "to", "cc" or "other" on the message replied to; none without one.
  std::optional<std::string> my_role;
  contract::docv1::DocV1 draft_doc;
  std::uint32_t draft_rev = 0;
  // Stored busy time from the load's moment, and the calendars the provider is asked about.
  std::vector<availability::Busy> local_busy;
  std::vector<availability::Busy> group_busy;
  std::vector<std::string> availability_calendars;
  // The owner's earlier mails to the sender of the message replied to; empty when off.
  std::vector<history::HistoryMail> history;
  bool history_on = true;
  std::optional<std::string> language;  // the reply's language, when known
  std::string signature_text;           // the owner's saved signatures, one line each
  bool prepared = false;                // drafted in advance, not asked for by the owner
};

// What a reply is loaded for when no AI record names it yet (an automatic reply).
struct ReplyInput {
  std::int64_t account = 0;
  std::int64_t thread = 0;
  std::optional<std::int64_t> reply_to;
  std::optional<std::string> instruction;
  contract::docv1::DocV1 draft_doc;
  std::uint32_t draft_rev = 0;
  bool prepared = false;
};

// The owner's busy time as the request shows it; `fresh` when the provider answered.
struct FreeBusy {
  std::vector<availability::Busy> busy;
  bool fresh = false;
};

// The draft, its AI record and what the reply rests on, under the AI admission checks:
// PERMISSION_DENIED "ai is disabled for this account" or "a participant is excluded from
// AI"; NOT_FOUND "draft not found" or "ai draft not found".
// With `scope`, earlier mails of other accounts stay out of the history.
[[nodiscard]] Result<ReplyContext> load_context(
    const store::Connection& conn, const contract::ids::DraftId& draft, std::int64_t now,
    const std::optional<std::vector<std::int64_t>>& scope = std::nullopt);
// The same from an input, under the same checks (NOT_FOUND "account not found" too).
[[nodiscard]] Result<ReplyContext> load_input(
    const store::Connection& conn, const ReplyInput& input, std::int64_t now,
    const std::optional<std::vector<std::int64_t>>& scope = std::nullopt);
// The account's AI flag and switch, then the thread's never-AI participants.
[[nodiscard]] Result<void> ensure_draftable(const store::Connection& conn,
                                            const context::Account& account, std::int64_t thread);
// As `ensure_draftable`, but an account switch that cannot be read is the store's error.
[[nodiscard]] Result<void> ensure_draftable_strict(const store::Connection& conn,
                                                   const context::Account& account,
                                                   std::int64_t thread);
// The message the request answers: the asked one when it may be shown, else the newest
// message that may be shown and is not the owner's; none when there is no such message.
[[nodiscard]] std::optional<std::int64_t> choose_target(
    const std::vector<context::ThreadMessage>& messages, std::optional<std::int64_t> asked);
// Ids of preview-only messages worth fetching before drafting: the asked one, the last eight
// shown and the history's, ascending, without repeats.
[[nodiscard]] std::vector<std::int64_t> missing_bodies(const ReplyContext& ctx);

// With `free_busy` (asked for when the thread asks about a time), the calendar lines and the
// times the thread proposes, at the owner's UTC offset.
[[nodiscard]] kernel::LlmRequest build_request(const ReplyContext& ctx,
                                               const std::optional<FreeBusy>& free_busy = {},
                                               std::int32_t offset = 0);
// The thread's own text, against which the reply's links are checked.
[[nodiscard]] std::string link_sources(const ReplyContext& ctx);

}  // namespace orvel::assist::reply

namespace orvel::assist::ai_draft {

// The style's preferred language, else the target's (stored or detected), else the first
// earlier mail of this thread's, else the history's most frequent.
// The lines of the global signatures and the account's own (at most 20), joined by "\n".
[[nodiscard]] Result<std::string> signature_text(const store::Connection& conn,
                                                 std::int64_t account);
// The saved signatures, then the signature blocks of the draft's body.
[[nodiscard]] std::string known_signatures(const reply::ReplyContext& ctx);
[[nodiscard]] std::optional<std::string> reply_language(
    const std::optional<std::string>& preferred, const context::ThreadMessage* target,
    const std::vector<history::HistoryMail>& history);

// The research notes done for the thread in the group, newest first, at most 3.
[[nodiscard]] Result<std::vector<reply::Note>> research_notes(const store::Connection& conn,
                                                              std::int64_t thread,
                                                              std::int64_t context_group);
// The group's accepted current and durable knowledge, newest first, at most 20 kept within
// `scope`; empty when the account's "ai.knowledge" is off.
[[nodiscard]] Result<std::vector<reply::Note>> knowledge_notes(
    const store::Connection& conn, std::int64_t account, std::int64_t context_group,
    const std::optional<std::vector<std::int64_t>>& scope, std::int64_t now);
// "document", "spreadsheet", "PDF", "forwarded email", ... by extension, else by type.
[[nodiscard]] std::string_view attachment_kind(std::string_view filename, std::string_view mime);
// One line per message (never-AI ones skipped) naming its listable attachments.
[[nodiscard]] Result<std::map<std::int64_t, std::string>> attachment_lines(
    const store::Connection& conn, const std::vector<context::ThreadMessage>& messages);
// Whether the owner was in the message's To ("to"), its Cc ("cc"), or neither ("other").
[[nodiscard]] Result<std::string> my_role(const store::Connection& conn, std::int64_t account,
                                          const context::ThreadMessage& message);

}  // namespace orvel::assist::ai_draft
