// The plan of each action kind: which local changes the actions subsystem itself makes for
// it (label operations, one conversation-state switch, a recategorisation, an outbox row,
// a remote or calendar job), and the kinds of remote jobs.
//
//   auto plan = plan::core_plan(request.kind);
//   if (plan && std::holds_alternative<plan::Labels>(*plan)) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/actions.h"

namespace orvel::actions {

enum class RemoteJobKind : std::uint8_t {
  kUnsubscribePost,
  kUnsubscribeMailto,
  kRsvpApi,
  kRsvpMail,
  kGmailFilterCreate,
  kGmailFilterDelete,
  kEventInsert,
  kEventDelete,
  kEventPatch,
  kGmailDeleteForever,
};
[[nodiscard]] std::string_view to_text(RemoteJobKind kind);
[[nodiscard]] std::optional<RemoteJobKind> parse_remote_job_kind(std::string_view text);

namespace plan {

// One label wish: a Gmail system label id ("INBOX") or a label reference, added or removed.
struct LabelOp {
  std::variant<std::string, contract::actions::LabelRef> label;
  bool add = false;
  friend bool operator==(const LabelOp&, const LabelOp&) = default;
};

struct Labels {
  std::vector<LabelOp> ops;
  friend bool operator==(const Labels&, const Labels&) = default;
};

// The one conversation-state switch of the state kinds.
struct PinOp {
  bool on = false;
  friend bool operator==(const PinOp&, const PinOp&) = default;
};
struct AsideOp {
  bool on = false;
  friend bool operator==(const AsideOp&, const AsideOp&) = default;
};
struct SnoozeOp {
  std::int64_t until = 0;
  friend bool operator==(const SnoozeOp&, const SnoozeOp&) = default;
};
struct UnsnoozeOp {
  friend bool operator==(const UnsnoozeOp&, const UnsnoozeOp&) = default;
};
struct TrackOp {
  std::uint16_t days = 0;
  friend bool operator==(const TrackOp&, const TrackOp&) = default;
};
struct UntrackOp {
  friend bool operator==(const UntrackOp&, const UntrackOp&) = default;
};
using StateOp = std::variant<PinOp, AsideOp, SnoozeOp, UnsnoozeOp, TrackOp, UntrackOp>;

struct State {
  StateOp op;
  friend bool operator==(const State&, const State&) = default;
};
struct Recategorize {
  std::string view;
  friend bool operator==(const Recategorize&, const Recategorize&) = default;
};
struct Send {
  friend bool operator==(const Send&, const Send&) = default;
};
struct Unsubscribe {
  contract::enums::UnsubMethod method = contract::enums::UnsubMethod::kOneClick;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct Rsvp {
  contract::enums::PartStat partstat = contract::enums::PartStat::kAccepted;
  friend bool operator==(const Rsvp&, const Rsvp&) = default;
};
struct Calendar {
  friend bool operator==(const Calendar&, const Calendar&) = default;
};
struct AcceptSuggestion {
  friend bool operator==(const AcceptSuggestion&, const AcceptSuggestion&) = default;
};
struct OtpConsume {
  bool archive = false;
  friend bool operator==(const OtpConsume&, const OtpConsume&) = default;
};
struct DeleteForever {
  friend bool operator==(const DeleteForever&, const DeleteForever&) = default;
};

using CorePlan = std::variant<Labels, State, Recategorize, Send, Unsubscribe, Rsvp, Calendar,
                              AcceptSuggestion, OtpConsume, DeleteForever>;

// None for the kinds whose changes come only from registered effect functions.
[[nodiscard]] std::optional<CorePlan> core_plan(const contract::actions::ActionKind& kind);
// The plans that need at least one resolved conversation.
[[nodiscard]] bool needs_conversations(const CorePlan& plan);

}  // namespace plan
}  // namespace orvel::actions
