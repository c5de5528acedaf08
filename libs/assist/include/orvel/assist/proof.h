// Proofreading a draft before it is sent. One read job gathers everything the checks need
// into ProofInputs; the deterministic checks are pure functions over those inputs and the
// draft's text blocks; the model passes (grammar, review, confirmation of doubtful
// warnings) turn the model's answers into findings, and a model failure into a finding of
// its own. Findings carry UTF-16 offsets for the editor and ids minted from what they say
// and where, so the same finding on the same revision always has the same id.
//
//   ORVEL_TRY(auto inputs, proof::load_inputs(conn, std::move(draft), now, offset));
//   auto blocks = doctext::blocks(inputs.draft.doc);
//   for (auto& f : proof::check_recipients(inputs)) emit(*proof::F::build(std::move(f), id, rev));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/assist/busy.h"
#include "orvel/assist/context.h"
#include "orvel/assist/db.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/records.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/llm_client.h"

namespace orvel::assist {
class Proofed;
}

namespace orvel::assist::sender_mailbox {

struct Mailbox {
  std::string address;  // lower case
  std::vector<std::string> sendable;
  std::string purpose;  // trimmed, at most 300 characters
  std::int64_t id = 0;
  bool ai_enabled = false;
};

struct SenderMailboxes {
  std::string from_address;
  std::vector<Mailbox> mailboxes;
  std::vector<std::pair<std::string, std::uint32_t>> by_address;
  std::vector<std::pair<std::string, std::uint32_t>> by_domain;  // empty when by_address is not
  std::string recipient;
  std::int64_t account = 0;
};

struct SenderVerdict {
  std::int64_t account = 0;
  std::string address;
  SenderBasis basis = SenderBasis::kHistory;
};

// The owner's accounts that can send, in account order, within the caller's accounts.
[[nodiscard]] Result<std::vector<Mailbox>> mailboxes(const store::Connection& conn,
                                                     const kernel::Caller& caller);
// Nothing for drafts not judged (a reply in a known conversation, a forward, one mailbox,
// no outside recipient).
[[nodiscard]] Result<std::optional<SenderMailboxes>> load(const store::Connection& conn,
                                                          const kernel::Caller& caller,
                                                          const context::DraftRow& draft);
// The mailbox the votes clearly favour (more than the runner-up and at least twice it),
// when it is not the current one: its id and best From address.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::string>> majority(
    std::int64_t current, const std::vector<Mailbox>& mailboxes,
    const std::vector<std::pair<std::string, std::uint32_t>>& history);
// The verdict of history, else of domains; none when neither votes for another mailbox.
[[nodiscard]] std::optional<SenderVerdict> vote(const SenderMailboxes& facts);
[[nodiscard]] bool needs_content(const SenderMailboxes& facts);
[[nodiscard]] std::optional<kernel::LlmRequest> content_request(const SenderMailboxes& facts,
                                                                const context::DraftRow& draft,
                                                                const context::Account& account);
[[nodiscard]] std::optional<SenderVerdict> content_answer(const SenderMailboxes& facts,
                                                          const nlohmann::json* answer);

}  // namespace orvel::assist::sender_mailbox

namespace orvel::assist::proof {

using doctext::TextBlock;

// Every check, in the order they are listed and run.
inline constexpr std::array<ProofCheck, 10> kAllChecks = {
    ProofCheck::kGrammar,      ProofCheck::kReasonableness,
    ProofCheck::kRightMailbox, ProofCheck::kMissingAttachment,
    ProofCheck::kRecipients,   ProofCheck::kSensitiveData,
    ProofCheck::kOldThread,    ProofCheck::kUnresolvedCommitments,
    ProofCheck::kAvailability, ProofCheck::kSenderMailbox,
};

enum class ReviewMode : std::uint8_t { kReply, kReplyWithheld, kForward, kNew };

// A labelled piece of the owner's writing guidance for the model passes.
struct Guidance {
  std::string label;
  std::string text;
  friend bool operator==(const Guidance&, const Guidance&) = default;
};

struct ProofInputs {
  context::DraftRow draft;
  context::Account account;
  std::vector<std::string> own_addresses;
  std::vector<std::string> sendable_addresses;
  std::vector<context::ThreadMessage> thread;
  std::vector<StoredCommitment> stored_commitments;
  availability::BusyList busy;
  std::vector<Guidance> guidance;
  std::optional<std::string> from_address;
  std::optional<std::vector<std::vector<std::uint32_t>>> blocks;
  std::optional<sender_mailbox::SenderMailboxes> sender_mailboxes;
  std::int64_t now = 0;
  std::int64_t old_thread_days = 90;
  std::int32_t utc_offset_minutes = 0;

  [[nodiscard]] ReviewMode review_mode() const;
  // The message a reply answers: the reply-to message when the thread holds it, else the
  // last incoming one.
  [[nodiscard]] const context::ThreadMessage* reference() const;
};

using Fingerprint = std::array<std::uint8_t, 32>;

// Checks to run: the requested ones in canonical order, else the setting "proof.checks".
[[nodiscard]] std::vector<ProofCheck> enabled_checks(
    const store::Connection& conn, const std::optional<std::vector<ProofCheck>>& requested);
// The setting alone.
[[nodiscard]] std::vector<ProofCheck> checks_from_setting(const nlohmann::json& value);
[[nodiscard]] Fingerprint fingerprint(const context::DraftRow& draft);
[[nodiscard]] Result<ProofInputs> load_inputs(const store::Connection& conn,
                                              context::DraftRow draft, std::int64_t now,
                                              std::int32_t utc_offset_minutes);

struct RunLoad {
  ProofInputs inputs;
  std::vector<ProofCheck> checks;
  bool ai_allowed = false;
};
struct PresendLoad {
  ProofInputs inputs;
  bool sender_mailbox_due = false;
  bool availability_due = false;
  bool ai_allowed = false;
};
// The reads of "proof.run" and "proof.presend", each on one read transaction's connection.
[[nodiscard]] Result<RunLoad> run_load(const store::Connection& conn, const kernel::Caller& caller,
                                       const contract::ids::DraftId& id, std::uint32_t rev,
                                       const std::optional<std::vector<ProofCheck>>& checks,
                                       std::optional<std::vector<std::vector<std::uint32_t>>> paths,
                                       std::int64_t now, std::int32_t offset);
[[nodiscard]] Result<PresendLoad> presend_load(const store::Connection& conn,
                                               const kernel::Caller& caller, const Proofed& proofed,
                                               const contract::ids::DraftId& id, std::uint32_t rev,
                                               std::int64_t now, std::int32_t offset);

// ---- findings -------------------------------------------------------------------------------

// A grammar fix's details kept for later language advice.
struct GrammarDetail {
  std::string context;
  std::string model;
  std::optional<std::string> lang;
  std::optional<std::string> category;
  std::optional<std::string> explanation;
  friend bool operator==(const GrammarDetail&, const GrammarDetail&) = default;
};

// UTF-16 code units of text[0, byte): four-byte characters count two, others one;
// saturated at UINT32_MAX. `byte` past the end counts the whole text.
[[nodiscard]] std::uint32_t utf16_offset(std::string_view text, std::size_t byte);

// One finding under construction.
struct F {
  std::vector<std::uint32_t> block_path;
  std::string expected_text;
  std::vector<FindingAction> actions;
  std::optional<std::string> replacement;
  std::optional<std::string> text;
  std::optional<std::string_view> message_key;
  std::optional<GrammarDetail> feedback;
  std::uint32_t text_start = 0;
  std::uint32_t text_end = 0;
  bool blocking = false;
  FindingSeverity severity = FindingSeverity::kInfo;
  ProofCheck check = ProofCheck::kGrammar;

  // Anchored over [start, end) bytes of the block's text, clamped and moved back to
  // character starts; the expected text only when both ends fall on character boundaries.
  [[nodiscard]] static F at(ProofCheck check, const TextBlock& block, std::size_t start,
                            std::size_t end, std::optional<std::string_view> key,
                            FindingSeverity severity);
  [[nodiscard]] static F make(ProofCheck check, std::string_view key, FindingSeverity severity);
  // The record with its stable id.
  [[nodiscard]] static Result<ProofFinding> build(F f, const contract::ids::DraftId& draft,
                                                  std::uint32_t rev);
  // Puts an action in front of the others (dismiss stays last).
  F& with(FindingActionKind kind, std::string_view label, std::optional<std::string> value = {});
};

[[nodiscard]] FindingAction dismiss_action();
[[nodiscard]] F llm_failed(ProofCheck check, const kernel::LlmError& error);
[[nodiscard]] std::string sanitize_note(std::string_view text, std::size_t max);

// ---- deterministic checks ---------------------------------------------------------------------

using Candidate = std::pair<F, bool>;  // the finding and whether it needs confirmation

struct Mention {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string domain;
  friend bool operator==(const Mention&, const Mention&) = default;
};
struct GreetingName {
  std::size_t block = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const GreetingName&, const GreetingName&) = default;
};

[[nodiscard]] std::vector<F> check_recipients(const ProofInputs& inputs);
[[nodiscard]] std::vector<Candidate> check_right_mailbox(const ProofInputs& inputs,
                                                         const std::vector<TextBlock>& blocks);
[[nodiscard]] std::optional<GreetingName> greeting_name(const std::vector<TextBlock>& blocks);
[[nodiscard]] std::vector<Mention> mentioned_domains(std::string_view text);
// Lower case, Serbian Cyrillic in Latin letters, diacritics folded.
[[nodiscard]] std::string name_key(std::string_view word);
[[nodiscard]] F sender_finding(const sender_mailbox::SenderVerdict& verdict);
[[nodiscard]] std::vector<Candidate> check_attachment(const ProofInputs& inputs,
                                                      const std::vector<TextBlock>& blocks);
[[nodiscard]] std::vector<F> check_old_thread(const ProofInputs& inputs);
[[nodiscard]] std::vector<F> check_commitments(const ProofInputs& inputs,
                                               const std::vector<TextBlock>& blocks);
[[nodiscard]] std::vector<F> check_sensitive(const ProofInputs& inputs,
                                             const std::vector<TextBlock>& blocks);
[[nodiscard]] std::vector<F> check_availability(const ProofInputs& inputs,
                                                const std::vector<TextBlock>& blocks);
// Future time claims of the whole body that fall into busy time, each interval once.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> busy_conflicts(
    const ProofInputs& inputs);

// ---- changed regions ----------------------------------------------------------------------------

// old[a0, a1) is replaced by new[b0, b1); byte offsets on character boundaries.
struct Region {
  std::size_t a0 = 0;
  std::size_t a1 = 0;
  std::size_t b0 = 0;
  std::size_t b1 = 0;
  friend bool operator==(const Region&, const Region&) = default;
};
inline constexpr std::size_t kMaxDiffCells = 250'000;
// Token-level differences, each widened to whole words; one character-level region above
// kMaxDiffCells.
[[nodiscard]] std::vector<Region> changed_regions(std::string_view old_text,
                                                  std::string_view new_text);
[[nodiscard]] std::optional<Region> changed_region(std::string_view old_text,
                                                   std::string_view new_text);

// ---- model passes -------------------------------------------------------------------------------

struct GrammarFix {
  std::string from;
  std::string to;
  std::string category;
  std::string why;
};
struct GrammarBlock {
  std::int64_t index = 0;
  std::string corrected;
  std::optional<std::string> lang;
  std::vector<GrammarFix> fixes;
};
struct GrammarOut {
  std::vector<GrammarBlock> blocks;
};
struct ReasonComment {
  std::uint64_t index = 0;
  std::string quote;
  std::string note;
  std::optional<std::string> severity;
};
struct ConfirmItem {
  std::uint64_t id = 0;
  bool issue = false;
};

// The answer readers: nothing for an unreadable answer (wrong shape, a required key
// missing, a key twice in one object).
[[nodiscard]] std::optional<GrammarOut> read_grammar(const nlohmann::json* answer);
[[nodiscard]] std::optional<std::vector<ReasonComment>> read_reason(const nlohmann::json* answer);
[[nodiscard]] std::optional<std::vector<ConfirmItem>> read_confirm(const nlohmann::json* answer);
[[nodiscard]] const nlohmann::json& grammar_schema();

// "[i] text" per proof line (non-signature, non-blank block), joined by line feeds.
[[nodiscard]] std::string numbered(const std::vector<TextBlock>& blocks);
[[nodiscard]] std::optional<std::string> grammar_lang(const std::optional<std::string>& tag);
[[nodiscard]] std::optional<std::string> grammar_category(std::string_view text);
[[nodiscard]] std::string grammar_context(std::string_view text, std::size_t a0, std::size_t a1);
// The findings of an answer whose lines are all usable or dropped already.
[[nodiscard]] std::vector<F> grammar_findings(const GrammarOut& answer,
                                              const std::vector<TextBlock>& blocks,
                                              const std::string& model);
// Rebuilds blank corrected lines from their fixes where each applies exactly once.
void rebuild_blank_lines(GrammarOut& answer, const std::vector<TextBlock>& blocks);
[[nodiscard]] bool usable(const GrammarBlock& line, const std::vector<TextBlock>& blocks);

[[nodiscard]] std::optional<kernel::LlmRequest> reason_request(
    const ProofInputs& inputs, const std::vector<TextBlock>& blocks);
[[nodiscard]] std::optional<std::vector<F>> reason_findings(const nlohmann::json* answer,
                                                            const std::vector<TextBlock>& blocks);

// The call, asked once more at double the output size (up to `cap`) when cut off.
asio::awaitable<std::expected<kernel::LlmResponse, kernel::LlmError>> run_sized(
    std::shared_ptr<kernel::LlmClient> llm, kernel::LlmRequest request, std::uint32_t cap,
    kernel::CancelToken cancel);

using Checks = std::vector<ProofCheck>;
asio::awaitable<std::vector<F>> llm_grammar(Checks checks, std::shared_ptr<kernel::LlmClient> llm,
                                            std::shared_ptr<const ProofInputs> inputs,
                                            std::shared_ptr<const std::vector<TextBlock>> blocks,
                                            kernel::CancelToken cancel);
asio::awaitable<std::vector<F>> llm_reason(Checks checks, std::shared_ptr<kernel::LlmClient> llm,
                                           std::shared_ptr<const ProofInputs> inputs,
                                           std::shared_ptr<const std::vector<TextBlock>> blocks,
                                           kernel::CancelToken cancel);
asio::awaitable<std::vector<F>> llm_confirm(std::vector<F> warnings,
                                            std::shared_ptr<kernel::LlmClient> llm,
                                            std::shared_ptr<const ProofInputs> inputs,
                                            std::shared_ptr<const std::vector<TextBlock>> blocks,
                                            kernel::CancelToken cancel);
// The model's judgement of the sending mailbox; none on any failure.
asio::awaitable<std::optional<sender_mailbox::SenderVerdict>> llm_sender(
    std::shared_ptr<kernel::LlmClient> llm, std::shared_ptr<const ProofInputs> inputs,
    kernel::CancelToken cancel);

}  // namespace orvel::assist::proof
