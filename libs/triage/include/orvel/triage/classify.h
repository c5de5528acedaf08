// The classify pass of one message: preparation gathers every fact in one read
// transaction (Prep), the plan leaves the message alone, places it without the model or asks
// the model, the model's answer is checked and resolved, and the commit writes the outcome
// in one write transaction. No step holds a transaction across a model call.
//
//   auto prep = classify::prepare(conn, message, now, zone);       // reader job
//   auto plan = classify::plan(*prep);
//   auto answer = classify::interpret_why(co_await llm->run(classify::request(*prep), ...));
//   auto done = classify::commit(tx, *prep, plan, answer, now, zone, ports);   // writer job
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/core/time.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/triage/classify_settings.h"
#include "orvel/triage/db.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/moderation.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/thread_facts.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::triage::classify {

using contract::enums::Category;
using contract::types::triage::LlmVerdict;

inline constexpr std::uint32_t kPromptVersion = 10;
inline constexpr std::string_view kTool = "classify_email";
// The reason prefix with which a model lifting of a rule placement is recorded.
inline constexpr std::string_view kLiftedPrefix = "Asks you directly \u2014 lifted from rule";

// One active prompt view of an account.
struct PromptView {
  std::int64_t id = 0;
  std::string prompt;  // at most 1000 characters
  std::int64_t activated_at = 0;
  friend bool operator==(const PromptView&, const PromptView&) = default;
};

// How the message reached the owner: the store's class with its label, and the owner's
// place among the recipients (0 to, 1 cc, 2 other).
struct AddressingFact {
  std::optional<std::string> indirect_label;  // set when not addressed directly
  bool indirect = false;
  std::uint8_t position = 2;
  friend bool operator==(const AddressingFact&, const AddressingFact&) = default;
};

// The prepared facts of one message; every later step reads it and none writes it.
struct Prep {
  std::int64_t message_id = 0;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  std::int64_t context_group_id = 0;
  std::optional<std::int64_t> logical_id;
  std::optional<std::int64_t> sender;
  std::optional<std::int64_t> sent_at;
  std::string subject;
  std::string snippet;
  std::string body;  // at most 4000 characters
  std::optional<std::string> from_name;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::string sender_address;
  std::string sender_domain;

  std::string owner_name;
  ClassifySettings settings;
  std::set<std::string> outputs;
  std::set<std::string> pass_outputs;
  std::optional<std::set<std::string>> missing_outputs;
  std::string today_label;
  std::string sent_label;
  std::string owner_load;
  std::int64_t inbox_today = 0;
  std::int64_t events_today = 0;

  std::vector<std::string> recent_subjects;
  std::vector<PromptView> prompt_views;
  std::vector<feedback::FewShot> few_shots;
  std::vector<std::string> dismissal_notes;
  std::optional<std::string> sender_history;
  std::optional<StoredRule> rule;
  std::optional<moderation::ModerationNotice> moderation;
  std::optional<ThreadFacts> thread_facts;
  std::optional<AddressingFact> addressing;
  std::optional<std::int64_t> reply_hours;
  std::optional<bool> auth_ok;

  bool outgoing = false;
  bool blocked = false;
  bool ai_off = false;
  bool vip = false;
  bool known_sender = false;
  bool automated = false;
  bool has_code = false;
  bool code_trusted = false;
  bool has_invite = false;
  bool has_attachments = false;
  bool in_inbox = true;
  bool current_conversation = false;
  bool passed_before = false;
  bool has_classification = false;
  bool body_blank = false;
  bool reply_to_person = false;
  bool newer_inbound = false;
  bool lifted_before = false;
};

// ---- outputs record and day labels ---------------------------------------------------------

[[nodiscard]] Result<void> record_outputs(store::WriteTx& tx, std::int64_t account,
                                          std::int64_t message, const std::set<std::string>& names);
[[nodiscard]] std::optional<std::set<std::string>> done_outputs(
    const store::Connection& conn, std::int64_t account, std::int64_t message,
    const std::set<std::string>& current);
[[nodiscard]] bool switched_on_since(const store::Connection& conn, const Prep& prep);
// "2027-01-15 (Friday)"; empty outside the supported range.
[[nodiscard]] std::string today_label(std::int64_t now, const core::time::TimeZone& zone);
// "2027-01-15 (Friday) 08:00"; empty outside the supported range.
[[nodiscard]] std::string sent_label(std::int64_t sent, const core::time::TimeZone& zone);
[[nodiscard]] bool otp_code_in(std::string_view subject, std::string_view text);

// ---- preparation ---------------------------------------------------------------------------

// None for a missing or deleted message.
[[nodiscard]] Result<std::optional<Prep>> prepare(const store::Connection& conn,
                                                  std::int64_t message, std::int64_t now,
                                                  const core::time::TimeZone& zone);

// ---- request and schema --------------------------------------------------------------------

[[nodiscard]] const std::string& system_prompt();
[[nodiscard]] nlohmann::json verdict_schema();
[[nodiscard]] kernel::LlmRequest request(const Prep& prep);
[[nodiscard]] kernel::LlmRequest retry_request(const Prep& prep,
                                               const std::optional<std::string>& reason);

// ---- interpretation ------------------------------------------------------------------------

struct VerdictAnswer {
  std::string model;
  LlmVerdict verdict;
};
struct Invalid {
  std::string reason;
};
struct BudgetStop {};
struct Failed {
  kernel::LlmError error;
};
using Interpretation = std::variant<VerdictAnswer, Invalid, BudgetStop, Failed>;

[[nodiscard]] Interpretation interpret_why(
    const std::expected<kernel::LlmResponse, kernel::LlmError>& outcome);

using DecidedBy = contract::types::triage::DecidedBy;
[[nodiscard]] std::string_view decided_by_name(DecidedBy by);
[[nodiscard]] std::optional<DecidedBy> parse_decided_by(std::string_view text);

struct Resolution {
  float confidence = 0.0F;
  std::optional<Category> guess;
  Category category = Category::kPrimary;
  DecidedBy decided_by = DecidedBy::kFallback;
  bool urgent = false;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

[[nodiscard]] Resolution resolve_verdict(const Prep& prep, const LlmVerdict& verdict);
// The verdict about a group moderation notice narrowed to what such a notice may give: no
// reply, paper, meeting or delivery facts, no answering action, at most the one review to-do.
[[nodiscard]] LlmVerdict moderation_verdict(const moderation::ModerationNotice& notice,
                                            const LlmVerdict& verdict);
[[nodiscard]] std::string placement_why(const LlmVerdict& verdict, Category category);
[[nodiscard]] std::optional<contract::types::triage::VerdictMeeting> checked_meeting(
    const Prep& prep, const std::optional<contract::types::triage::VerdictMeeting>& meeting,
    std::int64_t now, const core::time::TimeZone& zone);
// The verdict's to-dos dated against the mail before they are stored: a deadline the mail
// states fills a missing due, an explicit day is counted from the mail's own day, and a to-do
// whose day or tied event fell between sending and today is dropped.
[[nodiscard]] std::vector<contract::types::triage::VerdictTodo> dated_todos(
    const Prep& prep, std::span<const contract::types::triage::VerdictTodo> todos,
    const std::optional<contract::types::triage::VerdictMeeting>& meeting, std::int64_t now,
    const core::time::TimeZone& zone);

struct SharedVerdict {
  Category category = Category::kPrimary;
  bool urgent = false;
  std::string why;
};
[[nodiscard]] Result<std::optional<SharedVerdict>> shared_verdict(const store::Connection& conn,
                                                                  const Prep& prep);
[[nodiscard]] bool owner_asked_by_name(const Prep& prep);
[[nodiscard]] bool is_github_notification(const Prep& prep);
[[nodiscard]] bool is_policy_update_notice(std::string_view subject);

// ---- plan ----------------------------------------------------------------------------------

struct Placement {
  std::optional<std::int64_t> view;  // target custom view; none: target category
  Category category = Category::kPrimary;
  std::string why;
  bool archive = false;
  bool lift = false;
  DecidedBy decided_by = DecidedBy::kFallback;
  friend bool operator==(const Placement&, const Placement&) = default;
};
struct Skip {
  friend bool operator==(const Skip&, const Skip&) = default;
};
struct Place {
  Placement placement;
  friend bool operator==(const Place&, const Place&) = default;
};
struct Ask {
  std::optional<Placement> preset;
  friend bool operator==(const Ask&, const Ask&) = default;
};
using Plan = std::variant<Skip, Place, Ask>;

[[nodiscard]] Plan plan(const Prep& prep);
[[nodiscard]] std::optional<Placement> lifted(const Prep& prep, const Placement& preset,
                                              const LlmVerdict& verdict);

// ---- commit --------------------------------------------------------------------------------

// What the commit calls outside triage; an empty callable behaves as a missing service.
struct CommitPorts {
  std::function<Result<contract::actions::ActionResult>(
      store::WriteTx&, const contract::actions::ActionRequest&, contract::enums::Origin)>
      apply;
  std::function<Result<void>(store::WriteTx&, kernel::JobKind, std::string_view, std::uint8_t,
                             std::int64_t)>
      enqueue;
  std::function<Result<void>(store::WriteTx&, std::int64_t, const kernel::ClassificationOutcome&)>
      classified;
  std::function<bool(std::int64_t)> on_screen;
};

using contract::enums::NotificationKind;
struct PendingNotification {
  std::string sender;
  std::string subject;
  std::int64_t account_id = 0;
  std::int64_t message_id = 0;
  std::int64_t conversation_id = 0;
  NotificationKind kind = NotificationKind::kUrgent;
  friend bool operator==(const PendingNotification&, const PendingNotification&) = default;
};

struct Committed {
  std::vector<std::int64_t> suggestions;
  std::vector<std::string> actions;
  std::vector<PendingNotification> notifications;
  std::uint32_t deferred = 0;
  bool urgent = false;
  bool reply_queued = false;
  bool budget_hit = false;
  std::optional<DecidedBy> decided_by;
  std::optional<Category> category;
};

[[nodiscard]] Result<std::optional<std::int64_t>> view_generation(const store::Connection& conn,
                                                                  std::int64_t view);
[[nodiscard]] Result<void> write_membership(store::WriteTx& tx, std::int64_t view,
                                            std::int64_t message, bool yes, std::string_view why,
                                            std::int64_t source_version, double confidence);
// The triage action request for the message's conversation ("triage:<message>:<Tag>").
[[nodiscard]] contract::actions::ActionRequest action_request(const Prep& prep,
                                                              contract::actions::ActionKind kind,
                                                              std::string_view reason);

[[nodiscard]] Result<Committed> commit(store::WriteTx& tx, const Prep& prep, const Plan& plan,
                                       const std::optional<Interpretation>& answer,
                                       std::int64_t now, const core::time::TimeZone& zone,
                                       const CommitPorts& ports);

}  // namespace orvel::triage::classify

namespace orvel::kernel {
class Notifier;
}

namespace orvel::triage::notify {

// Hands each selected notification to the notifier; a refusal is logged and dropped.
void emit(kernel::Notifier* notifier, const std::vector<classify::PendingNotification>& pending);

}  // namespace orvel::triage::notify

namespace orvel::triage::prompt_views {

[[nodiscard]] bool scope_allows(const std::optional<std::string>& scope, std::int64_t account);
[[nodiscard]] Result<std::vector<classify::PromptView>> active(const store::Connection& conn,
                                                               std::int64_t account);
// The view's activation time and prompt while it is active for the account.
[[nodiscard]] Result<std::optional<classify::PromptView>> current_for(const store::Connection& conn,
                                                                      std::int64_t view,
                                                                      std::int64_t account);

// The message a re-check or a preview is about.
struct Sample {
  std::int64_t message = 0;
  std::int64_t conversation = 0;
  std::int64_t account = 0;
  std::int64_t group = 0;
  std::string subject;
  std::string body;  // at most 4000 characters
};
struct Match {
  bool yes = false;
  float confidence = 0.0F;
  std::string why;
};

// "view:<view>:msg:<message>".
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> parse_subject(
    std::string_view subject);
[[nodiscard]] Result<std::optional<std::pair<classify::PromptView, Sample>>> reclassify_input(
    const store::Connection& conn, std::int64_t view, std::int64_t message);
[[nodiscard]] nlohmann::json schema();
[[nodiscard]] kernel::LlmRequest request(std::string_view prompt, const Sample& sample,
                                         bool preview);
[[nodiscard]] std::optional<Match> parse(const nlohmann::json* input);

}  // namespace orvel::triage::prompt_views
