// Views learning: the owner's view decisions of one context group turned, once in a while or
// on request, into a pending "views_proposal" notice (new notes for the built-in categories,
// sender-list entries). Each run is recorded in `learning_run`; nothing in the settings or
// rules changes until the owner accepts the proposal, as journaled and undoable actions.
//
//   auto due = learning::due(conn, group, now, force);           // read job, with gather
//   auto request = learning::request(input);                     // no store access
//   auto answer = learning::interpret(conn, input, tool_input);  // read job
//   auto done = learning::commit(tx, input, answer, now);        // write job
//   auto out = learning::accept(tx, filter, accept_input, now, actions, caller);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/types/triage_ops.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/errors.h"
#include "orvel/triage/db.h"
#include "orvel/triage/decisions.h"

namespace orvel::kernel {
class ActionsApi;
struct LlmRequest;
}  // namespace orvel::kernel
namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

using contract::types::triage::LearnOutcome;
using contract::types::triage::ViewsProposal;

namespace learning {

inline constexpr std::uint32_t kThreshold = 30;
inline constexpr std::uint32_t kForcedMin = 5;
inline constexpr std::int64_t kPauseMs = 21'600'000;
inline constexpr std::int64_t kWeekMs = 604'800'000;
inline constexpr std::int64_t kMonthMs = 2'592'000'000;

// The stored text of an outcome; a text that is none of them reads as not_enough.
[[nodiscard]] std::string_view outcome_name(LearnOutcome outcome);
[[nodiscard]] LearnOutcome parse_outcome(std::string_view text);

// One context group as a run sees it.
struct Group {
  std::vector<std::int64_t> accounts;  // ascending
  std::int64_t context_group_id = 0;
  bool whole = false;  // the group holds every account
  // None (every account) for a whole-mailbox group, else the group's accounts.
  [[nodiscard]] std::optional<std::vector<std::int64_t>> scope() const;
  [[nodiscard]] std::optional<std::vector<contract::ids::AccountId>> scope_ids() const;
  [[nodiscard]] std::optional<std::int64_t> first() const;
};

struct LastRun {
  std::int64_t started_at = 0;
  LearnOutcome outcome = LearnOutcome::kNotEnough;
  std::uint32_t decisions = 0;
};

// The groups whose every account passes the filter, in ascending group order.
[[nodiscard]] Result<std::vector<Group>> groups(const store::Connection& conn,
                                                const store::AccountFilter& filter);
// Whether automatic views learning is on, and its interval.
[[nodiscard]] std::pair<bool, std::int64_t> interval_ms(const store::Connection& conn);
// The newest run of `kind` ("views", "todos", "track_rules") of the group; with
// `successful`, only proposed and no_change runs count.
[[nodiscard]] Result<std::optional<LastRun>> last_run(const store::Connection& conn,
                                                      std::string_view kind, std::int64_t group,
                                                      bool successful);
// The newest pending notice with the key, by id.
[[nodiscard]] Result<std::optional<std::int64_t>> pending_notice(const store::Connection& conn,
                                                                 std::string_view key);
// That notice while it has not expired.
[[nodiscard]] Result<std::optional<std::int64_t>> unexpired_notice(const store::Connection& conn,
                                                                   std::string_view key,
                                                                   std::int64_t now);
// A skip outcome, or the statistics of a run that goes ahead.
[[nodiscard]] Result<std::variant<LearnOutcome, DecisionStats>> due(const store::Connection& conn,
                                                                    const Group& group,
                                                                    std::int64_t now, bool force);
[[nodiscard]] Result<std::int64_t> record_run(const store::Connection& conn, std::string_view kind,
                                              std::int64_t group, std::int64_t started_at,
                                              std::uint32_t decisions,
                                              std::optional<float> agreement, LearnOutcome outcome,
                                              std::optional<std::int64_t> notice);
// One loop run's commit: stale notices expired, the proposal (when there is one) posted as
// the group's notice of its kind, the run recorded under `kind` with the proposal's outcome
// or `otherwise`; the outcome and the notice.
[[nodiscard]] Result<std::pair<LearnOutcome, std::optional<std::int64_t>>> commit_run(
    store::WriteTx& tx, std::string_view kind, const Group& group,
    std::optional<contract::types::triage::NoticePayload> proposal, LearnOutcome otherwise,
    std::uint32_t decisions, std::optional<float> agreement, std::int64_t now);

// ---- the input ------------------------------------------------------------------------------

struct Line {
  std::string sender;
  std::string domain;
  std::optional<std::string> list_id;
  std::string subject;
  std::string owner_view;
  std::optional<std::string> model_view;
  std::optional<std::string> placed_by;
  std::optional<std::string> role;  // "to", "cc" or "other"
  std::optional<std::string> comment;
  std::optional<std::string> kind;
  bool review = false;
  std::string display_name;
  bool written_to = false;
  bool vip = false;
  std::int64_t message_id = 0;
  std::int64_t account_id = 0;
  [[nodiscard]] std::string text() const;
};

struct Placement {
  std::int64_t message_id = 0;
  std::string sender;
  std::string domain;
  std::optional<std::string> list_id;
  std::string display_name;
  std::string subject;
  std::string view;
  std::optional<std::string> placed_by;
  std::optional<std::string> kind;
  std::optional<std::string> role;
};

enum class ProfileKind : std::uint8_t { kSender, kDomain, kListId };

// Why a profile gets no rule, in the order of their codes.
enum class NoRule : std::uint8_t {
  kTooFew,
  kSeveralViews,
  kOtherKinds,
  kCopiesOnly,
  kManyAuthors,
  kOneAddress
};

struct Profile {
  ProfileKind kind = ProfileKind::kSender;
  std::string value;
  std::map<std::string, std::uint32_t> decided;
  std::map<std::string, std::uint32_t> other;
  std::map<std::string, std::uint32_t> kinds;
  std::map<std::string, std::uint32_t> roles;
  std::uint32_t authors = 0;
  bool via_group = false;
  std::uint32_t addresses = 0;
  std::variant<std::string, NoRule> verdict = NoRule::kTooFew;  // a rule into a view, or why not
  [[nodiscard]] std::string text() const;
};

struct Grounding {
  std::set<std::string> senders;
  std::set<std::string> domains;
  std::set<std::string> list_ids;
};

struct Input {
  Group group;
  std::vector<Line> lines;
  std::vector<Placement> placements;
  std::vector<std::pair<std::string, std::string>> views;  // key, display name
  std::string ui_language = "en";
  std::map<std::string, std::string> notes;
  std::map<std::string, std::vector<std::string>> sender_lists;  // route, matchers
  DecisionStats stats;
  bool forced = false;

  [[nodiscard]] std::vector<Profile> profiles() const;
  [[nodiscard]] Profile profile(ProfileKind kind, std::string_view value) const;
  [[nodiscard]] Grounding grounding() const;
};

// The eight built-in category keys, in prompt order.
[[nodiscard]] const std::vector<std::string>& category_keys();
[[nodiscard]] std::string message_kind(std::optional<std::string_view> invite_method, bool otp,
                                       bool paper, bool unsubscribe,
                                       std::optional<std::string_view> precedence,
                                       std::optional<std::string_view> auto_submitted,
                                       std::string_view subject);
[[nodiscard]] std::map<std::string, std::string> current_notes(const store::Connection& conn,
                                                               const Group& group);
// The language of the application's own texts, "en" until the runtime sets it.
[[nodiscard]] std::string ui_language();
void set_ui_language(std::string language);
// The language of a note ("" when it cannot tell), and a code named in words.
[[nodiscard]] std::string note_language(std::string_view text);
[[nodiscard]] std::string language_name(std::string_view code);
[[nodiscard]] std::string view_evidence(const std::vector<Line>& lines);
[[nodiscard]] std::optional<std::string> comments_block(const std::vector<Line>& lines);

[[nodiscard]] Result<Input> gather(const store::Connection& conn, const Group& group,
                                   const DecisionStats& stats, bool force);

// ---- the model ------------------------------------------------------------------------------

[[nodiscard]] const nlohmann::json& schema();
[[nodiscard]] kernel::LlmRequest request(const Input& input);

// What an answer gives: a proposal, nothing new, or an outcome code.
struct NothingNew {};
using Answer = std::variant<ViewsProposal, NothingNew, LearnOutcome>;

[[nodiscard]] Result<Answer> interpret(const store::Connection& conn, const Input& input,
                                       const nlohmann::json* tool_input);
// The outcome a failed model call records in a views run.
[[nodiscard]] LearnOutcome outcome_of(const kernel::LlmError& error);

// Expires stale notices, posts a proposal, records the run.
[[nodiscard]] Result<std::pair<LearnOutcome, std::optional<std::int64_t>>> commit(
    store::WriteTx& tx, const Input& input, const Answer& answer, std::int64_t now);

[[nodiscard]] Result<contract::types::triage::LearningStatus> status(
    const store::Connection& conn, const store::AccountFilter& filter, std::int64_t now);

// Accepts a views or to-dos proposal, edited or not, as journaled actions in `tx`.
[[nodiscard]] Result<contract::types::triage::LearningAcceptOutput> accept(
    store::WriteTx& tx, const store::AccountFilter& filter,
    const contract::types::triage::LearningAcceptInput& input, std::int64_t now,
    kernel::ActionsApi& actions, const kernel::Caller& caller);

// The runs of context groups that no other account uses any more.
[[nodiscard]] Result<void> erase_account(const store::Connection& conn, std::int64_t account);

}  // namespace learning

}  // namespace orvel::triage
