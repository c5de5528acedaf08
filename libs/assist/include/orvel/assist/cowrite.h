// Co-writing ("Write with AI"): one in-memory session per open panel, turns that ask the
// model one step at a time and may look up the owner's mail and contacts read-only, and the
// selection edit that fixes, formats or rewrites a selected passage. Nothing here writes to
// the database or sends anything: store access is read jobs, model calls go through the
// LlmClient, and what the owner sees comes back as outputs and progress frames.
//
//   ORVEL_TRY(auto started, co_await cowrite::start(call, {draft}));
//   auto out = co_await cowrite::turn(call, {started.session_id, "Ask Ann about Tuesday"},
//                                     frames, token);   // a question, proposal, note or limit
//   auto copy = cowrite::insert(call, {started.session_id, out->proposal->proposal_id});
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/assist/context.h"
#include "orvel/assist/db.h"
#include "orvel/assist/history.h"
#include "orvel/assist/inputs.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist {

class Assist;
class FrameEmitter;

// ---- records --------------------------------------------------------------------------------

// A thread the model has read.
struct CoWriteSource {
  std::int64_t thread_id = 0;
  std::int64_t account_id = 0;
  std::string subject;
  std::optional<std::string> from;
  std::int64_t at = 0;
  friend bool operator==(const CoWriteSource&, const CoWriteSource&) = default;
};
ORVEL_CONTRACT_TYPE(CoWriteSource);

// A suggested recipient; `known` when the owner's mail knows the address.
struct CoWriteRecipient {
  std::string address;
  std::optional<std::string> name;
  bool known = false;
  friend bool operator==(const CoWriteRecipient&, const CoWriteRecipient&) = default;
};
ORVEL_CONTRACT_TYPE(CoWriteRecipient);

struct CoWriteProposal {
  std::uint32_t proposal_id = 0;
  std::optional<std::string> subject;
  std::vector<CoWriteRecipient> to;
  std::vector<CoWriteRecipient> cc;
  std::string body_markdown;
  friend bool operator==(const CoWriteProposal&, const CoWriteProposal&) = default;
};
ORVEL_CONTRACT_TYPE(CoWriteProposal);

struct CoWriteStartOutput {
  contract::Uuid session_id;
  contract::ids::DraftId draft_id;
  std::optional<std::int64_t> thread_id;
  std::uint32_t max_turns = 20;
  std::uint64_t budget_micro_usd = 400'000;
};
ORVEL_CONTRACT_TYPE(CoWriteStartOutput);

enum class CoWriteTurnKind : std::uint8_t { kQuestion, kProposal, kNote, kLimit };
ORVEL_CONTRACT_TYPE(CoWriteTurnKind);

struct CoWriteTurnOutput {
  contract::Uuid session_id;
  std::uint32_t turn = 0;
  CoWriteTurnKind kind = CoWriteTurnKind::kLimit;
  std::string text;
  std::vector<std::string> options;
  std::optional<CoWriteProposal> proposal;
  std::vector<CoWriteSource> sources;
  std::uint64_t spent_micro_usd = 0;
  std::uint32_t turns_left = 0;
};
ORVEL_CONTRACT_TYPE(CoWriteTurnOutput);

namespace cowrite_frame {
struct Thinking {
  std::uint32_t step = 0;
};
struct Spent {
  std::uint64_t micro_usd = 0;
};
struct Searching {
  std::string query;
};
struct Reading {
  CoWriteSource source;
};
struct LookingUp {
  std::string name;
};
}  // namespace cowrite_frame

// The progress frames of a turn, tagged by "type": "thinking", "spent", "searching",
// "reading", "lookingUp".
using CoWriteProgress =
    std::variant<cowrite_frame::Thinking, cowrite_frame::Spent, cowrite_frame::Searching,
                 cowrite_frame::Reading, cowrite_frame::LookingUp>;
namespace cowrite_frame {
ORVEL_CONTRACT_TYPE(CoWriteProgress);
}  // namespace cowrite_frame

struct UnformattedPart {
  std::uint32_t part = 0;
  std::string excerpt;
  friend bool operator==(const UnformattedPart&, const UnformattedPart&) = default;
};
ORVEL_CONTRACT_TYPE(UnformattedPart);

struct CoWriteEditOutput {
  std::string markdown;
  std::uint64_t spent_micro_usd = 0;
  std::uint32_t parts = 1;
  std::vector<UnformattedPart> unformatted;
};
ORVEL_CONTRACT_TYPE(CoWriteEditOutput);

namespace cowrite {

// ---- sessions -------------------------------------------------------------------------------

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::int64_t kIdleMs = 10'800'000;
inline constexpr std::uint32_t kMaxTurns = 20;
inline constexpr std::uint64_t kBudgetMicroUsd = 400'000;
inline constexpr std::size_t kEvidenceChars = 60'000;

struct ConversationEntry {
  bool assistant = false;
  std::string text;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};

// A text the model was shown by a lookup; keys "m<id>" stand for one message.
struct Evidence {
  std::string key;
  std::string text;
  kernel::UntrustedKind kind = kernel::UntrustedKind::kDocument;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// The threads and participants one evidence item depends on.
struct Refs {
  std::vector<std::int64_t> threads;
  std::vector<std::int64_t> participants;
};

// What a session depends on, for the readability check of the next turn.
struct Named {
  std::vector<std::int64_t> threads;
  std::vector<std::int64_t> messages;
  std::vector<std::int64_t> participants;
};

// The members of the named lists that the session may still show.
struct StillReadable {
  std::set<std::int64_t> messages;
  std::set<std::int64_t> threads;
  std::set<std::int64_t> participants;
};

struct Session {
  std::optional<std::int64_t> thread;
  context::Account account;
  std::vector<ConversationEntry> conversation;
  std::vector<Evidence> evidence;
  std::vector<CoWriteSource> sources;  // newest first, one per thread
  std::vector<CoWriteProposal> proposals;
  std::vector<std::int64_t> scope_accounts;
  std::map<std::string, Refs> refs;
  contract::Uuid id;
  contract::ids::DraftId draft;
  std::uint64_t spent_micro_usd = 0;
  std::int64_t last_turn_at = 0;
  std::uint32_t turns = 0;
  std::uint32_t label_counter = 0;

  void add_source(CoWriteSource source);
  // Keeps the evidence texts within 60,000 characters, dropping the oldest first (one item
  // is always kept).
  void add_evidence(Evidence item);
  [[nodiscard]] Named named() const;
  void prune(const StillReadable& readable, const std::vector<std::int64_t>& accounts);
  // "s7": the letter and the next value of the one counter all letters share.
  [[nodiscard]] std::string next_id(char letter);
};

// A session behind its turn lock. The lock is only ever tried, never waited for: a running
// turn holds it for its whole length, and only the holder touches the session.
class SessionBox {
 public:
  explicit SessionBox(Session session) : session_(std::move(session)) {}
  bool try_lock() { return !locked_.exchange(true); }
  void unlock() { locked_.store(false); }
  Session& session() { return session_; }

 private:
  std::atomic<bool> locked_{false};
  Session session_;
};

// Holds a session's turn lock until it goes away.
class TurnLock {
 public:
  TurnLock() = default;
  explicit TurnLock(std::shared_ptr<SessionBox> box) : box_(std::move(box)) {}
  TurnLock(TurnLock&& other) noexcept : box_(std::move(other.box_)) {}
  TurnLock& operator=(TurnLock&&) = delete;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;
  ~TurnLock() {
    if (box_) box_->unlock();
  }

 private:
  std::shared_ptr<SessionBox> box_;
};

// NOT_FOUND "co-writing session not found".
[[nodiscard]] ApiError session_not_found();
// CONFLICT "a turn is running".
[[nodiscard]] ApiError turn_running();

// ---- the step protocol ----------------------------------------------------------------------

namespace step {
struct SearchMail {
  std::string query;
  std::optional<std::string> from;
  std::optional<std::uint32_t> days;
  friend bool operator==(const SearchMail&, const SearchMail&) = default;
};
struct ReadThread {
  std::string thread;
  friend bool operator==(const ReadThread&, const ReadThread&) = default;
};
struct ContactThreads {
  std::string contact;
  friend bool operator==(const ContactThreads&, const ContactThreads&) = default;
};
struct LookupContact {
  std::string name;
  friend bool operator==(const LookupContact&, const LookupContact&) = default;
};
struct Ask {
  std::string question;
  std::vector<std::string> options;
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct Propose {
  std::string body_markdown;
  std::optional<std::string> subject;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::optional<std::string> note;
  friend bool operator==(const Propose&, const Propose&) = default;
};
struct Answer {
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};
}  // namespace step

using Step = std::variant<step::SearchMail, step::ReadThread, step::ContactThreads,
                          step::LookupContact, step::Ask, step::Propose, step::Answer>;

// A propose step whose body is blank: the other fields, to ask for the body alone.
struct BodyMissing {
  step::Propose fields;
  friend bool operator==(const BodyMissing&, const BodyMissing&) = default;
};
struct Invalid {
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
using ParsedOutput = std::variant<Step, BodyMissing, Invalid>;

// The input schema of the tool "cowrite_step".
[[nodiscard]] const nlohmann::json& step_schema();
// The model's tool input (null: no tool call) read and checked; never fails.
[[nodiscard]] ParsedOutput parse_output(const nlohmann::json* input);
// The plain-text answer of a body request, cleaned; none when it holds no usable body.
[[nodiscard]] std::optional<std::string> usable_body(const std::optional<std::string>& text);
// The turn result of a turn stopped at a limit ("turns", "steps", "budget", "invalid").
[[nodiscard]] CoWriteTurnOutput limit(const Session& session, std::string_view reason);
// The error with field error {"text", "too_long"}.
[[nodiscard]] ApiError too_long(ErrorCode code, std::string message);

// ---- lookups --------------------------------------------------------------------------------

// The condition on a message row `m` (left-joined with its sender participant `p`) that
// lets co-writing read it: live, no draft, not in trash or spam, no one-time code, no
// never-AI sender or domain, its thread not placed in trash, spam, AI spam or blocked.
[[nodiscard]] const std::string& readable_message();

// One thread found, described by its newest matching message.
struct Hit {
  std::string subject;
  std::string from;
  std::string snippet;
  std::int64_t thread = 0;
  std::int64_t account = 0;
  std::int64_t at = 0;
  std::uint64_t count = 1;
  friend bool operator==(const Hit&, const Hit&) = default;
};

struct Person {
  std::string address;
  std::optional<std::string> name;
  std::int64_t id = 0;
  std::int64_t last_seen = 0;
  std::uint64_t count = 0;
  friend bool operator==(const Person&, const Person&) = default;
};

struct ReadableThread {
  std::int64_t account = 0;
  std::vector<context::ThreadMessage> messages;
};

// Whether, within `accounts`, the owner sent mail to the address, received a readable
// message from it, or it is one of the accounts' own addresses (trimmed, lower-cased).
[[nodiscard]] Result<bool> known_address(const store::Connection& conn,
                                         const std::vector<std::int64_t>& accounts,
                                         std::string_view address);
// At most 8 threads, newest first.
[[nodiscard]] Result<std::vector<Hit>> search_local(const store::Connection& conn,
                                                    const std::vector<std::int64_t>& accounts,
                                                    std::string_view query,
                                                    const std::optional<std::string>& from,
                                                    std::optional<std::int64_t> since);
[[nodiscard]] Result<std::vector<Hit>> contact_threads(const store::Connection& conn,
                                                       const std::vector<std::int64_t>& accounts,
                                                       std::string_view contact);
// At most 8 persons, most recently seen first.
[[nodiscard]] Result<std::vector<Person>> participants(const store::Connection& conn,
                                                       const std::vector<std::int64_t>& accounts,
                                                       std::string_view text);
// None when the thread may not be shown.
[[nodiscard]] Result<std::optional<ReadableThread>> readable_thread(
    const store::Connection& conn, const std::vector<std::int64_t>& accounts, std::int64_t thread);
// The AI-enabled accounts of the account's context group, within the caller's list.
[[nodiscard]] Result<std::vector<std::int64_t>> scope_accounts(
    const store::Connection& conn, const context::Account& account,
    const std::optional<std::vector<kernel::AccountId>>& limit);
[[nodiscard]] Result<StillReadable> still_readable(const store::Connection& conn,
                                                   const std::vector<std::int64_t>& accounts,
                                                   const Named& named);

// The full-text expression; none when neither text has a usable word.
[[nodiscard]] std::optional<std::string> fts_expr(std::string_view query,
                                                  const std::optional<std::string>& from,
                                                  bool strict);
// At most 8 distinct lower-cased words of at least 2 characters.
[[nodiscard]] std::vector<std::string> words(std::string_view text);
[[nodiscard]] std::string hit_lines(const std::vector<Hit>& hits);
[[nodiscard]] std::optional<std::int64_t> thread_id(std::string_view text);
[[nodiscard]] CoWriteSource source_of(std::int64_t thread, std::int64_t account,
                                      const std::vector<context::ThreadMessage>& messages);
// The last 8 messages not hidden from AI as evidence of kind email.
[[nodiscard]] std::vector<Evidence> thread_blocks(
    const std::vector<context::ThreadMessage>& messages);
[[nodiscard]] std::optional<std::string> clean_address(std::string_view text);
// "YYYY-MM-DD" of an instant in UTC; "" outside the range a date can hold.
[[nodiscard]] std::string utc_date(std::int64_t ms);

// Carries one lookup step out: frames, then evidence, refs and sources added to the
// session. A step that is not a lookup does nothing.
asio::awaitable<Result<void>> run_lookup(const kernel::Ctx& ctx, const Assist& assist,
                                         const store::Db& db, const kernel::Caller& caller,
                                         Session& session, const Step& step, FrameEmitter* frames,
                                         const std::vector<std::int64_t>& scope, std::int64_t now);

// ---- context reads --------------------------------------------------------------------------

// What a turn prompts from.
struct TurnContext {
  std::vector<context::TrustedBlock> personal;
  std::vector<std::string> style;
  std::vector<std::string> never_use;
  std::string kind;
  std::string subject;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string text;
  std::optional<std::string> owner_name;
  std::optional<std::string> language;
  std::string signature_text;
  std::int64_t now = 0;
  bool signature_follows = false;
  bool instruction_in_body = false;
  bool first_contact = false;
  std::vector<history::HistoryMail> history;  // the owner's earlier mails to the correspondent
};

struct StartRead {
  context::Account account;
  std::optional<std::int64_t> thread;
  std::vector<context::ThreadMessage> messages;
};

struct TurnRead {
  TurnContext context;
  std::vector<std::int64_t> accounts;
  context::Account account;
  StillReadable readable;
};

struct EditContext {
  std::int64_t account = 0;
  std::int64_t context_group = 0;
  std::vector<context::TrustedBlock> personal;
  std::vector<std::string> style;
  std::vector<std::string> never_use;
  std::optional<context::ThreadMessage> reply_to;
  std::vector<context::ThreadMessage> thread;
  std::optional<std::string> owner_name;
  std::string signature_text;
  bool first_contact = false;
  bool signature_follows = false;
  std::vector<history::HistoryMail> history;  // instruct only
};

// The draft, its account, the AI switches and the never-AI exclusion, in that order.
[[nodiscard]] Result<context::DraftRow> gate(const store::Connection& conn,
                                             const kernel::Caller& caller,
                                             const contract::ids::DraftId& draft,
                                             context::Account* account);
[[nodiscard]] Result<StartRead> start_read(const store::Connection& conn,
                                           const kernel::Caller& caller,
                                           const contract::ids::DraftId& draft);
[[nodiscard]] Result<TurnRead> turn_read(const store::Connection& conn,
                                         const kernel::Caller& caller,
                                         const contract::ids::DraftId& draft,
                                         std::optional<std::int64_t> thread, const Named& named,
                                         std::int64_t now, bool instruction_in_body);
[[nodiscard]] Result<EditContext> edit_read(const store::Connection& conn,
                                            const kernel::Caller& caller,
                                            const contract::ids::DraftId& draft,
                                            CoWriteEditAction action);
// Whether the selection action is switched on ("ai.selectionActions"); instruct always is.
[[nodiscard]] bool selection_action_on(const store::Connection& conn, std::int64_t account,
                                       CoWriteEditAction action);

// ---- prompt and requests --------------------------------------------------------------------

struct Prompt {
  std::vector<kernel::TrustedBlock> trusted;
  std::vector<kernel::Untrusted> untrusted;
  std::string instruction;
};

[[nodiscard]] Prompt assemble_prompt(const Session& session, const TurnContext& context);
// The instruction lines the turn and the selection edit share, each ending with a line feed.
[[nodiscard]] std::string first_contact_line();
[[nodiscard]] std::string signature_line();
[[nodiscard]] std::string voice_line(const std::optional<std::string>& owner_name);
[[nodiscard]] kernel::LlmRequest build_request(const Session& session, const TurnContext& context,
                                               std::uint32_t step, std::uint32_t lookups_left,
                                               bool previous_invalid);
[[nodiscard]] kernel::LlmRequest body_request(const Session& session, const TurnContext& context,
                                              const std::optional<std::string>& subject,
                                              const std::vector<std::string>& to,
                                              bool previous_empty);
// The owner's signature texts, then the draft's own signature blocks, one line each.
[[nodiscard]] Result<std::string> draft_signature_text(const store::Connection& conn,
                                                       std::int64_t account,
                                                       const contract::docv1::DocV1& body);
// The text without a trailing sign-off name and signature block.
[[nodiscard]] std::string without_signoff_name(std::string_view text, std::string_view signatures,
                                               const std::optional<std::string>& owner_name);
[[nodiscard]] Result<bool> machine_written(const store::Connection& conn,
                                           const kernel::Caller& caller,
                                           const contract::ids::DraftId& draft,
                                           std::string_view text);
[[nodiscard]] bool machine_written_text(std::string_view text,
                                        const std::vector<std::string>& earlier);

// ---- the operations -------------------------------------------------------------------------

asio::awaitable<Result<CoWriteStartOutput>> start(kernel::frame::Call<Assist> call,
                                                  CoWriteStartInput input);
[[nodiscard]] Result<void> cancel(const kernel::frame::Call<Assist>& call,
                                  const CoWriteCancelInput& input);
[[nodiscard]] Result<CoWriteProposal> insert(const kernel::frame::Call<Assist>& call,
                                             const CoWriteInsertInput& input);
asio::awaitable<Result<CoWriteTurnOutput>> turn(kernel::frame::Call<Assist> call,
                                                CoWriteTurnInput input, kernel::FrameSender frames,
                                                kernel::CancelToken token);

// ---- the selection edit ---------------------------------------------------------------------

enum class RetryNote : std::uint8_t { kNone, kNoText, kWordsChanged };

[[nodiscard]] const nlohmann::json& edit_schema();
[[nodiscard]] kernel::LlmRequest edit_request(const EditContext& context, std::string_view passage,
                                              CoWriteEditAction action,
                                              const std::optional<std::string>& instruction,
                                              RetryNote note);
// The answer's trimmed "text" cut to 20,000 characters; none when blank or missing.
[[nodiscard]] std::optional<std::string> parse_edit(const nlohmann::json* output);

asio::awaitable<Result<CoWriteEditOutput>> edit(kernel::frame::Call<Assist> call,
                                                CoWriteEditInput input);
// The action format over a trimmed passage of up to 120,000 characters.
asio::awaitable<Result<CoWriteEditOutput>> format_passage(std::shared_ptr<kernel::LlmClient> llm,
                                                          const EditContext& context,
                                                          std::string passage);

}  // namespace cowrite
}  // namespace orvel::assist
