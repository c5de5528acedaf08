/*
 * Turns an action kind into the plan that carries it out, and converts remote job kinds to and
 * from their text names. core_plan visits the kind with Planner, whose overloads each build one
 * plan value, such as a list of label operations, a state change or a bare marker.
 * needs_conversations then answers from the type of that plan alone. Nothing here touches the
 * store or keeps state, so equal kinds give equal plans.
 */
#include "orvel/actions/plan.h"

#include <array>

namespace orvel::actions {
namespace {

// The position of a name is the numeric value of its RemoteJobKind, because both conversions below
// go by index. Reordering this table or the enum alone would silently rename jobs.
constexpr std::array<std::string_view, 10> kJobKinds = {
    "unsubscribe_post",    "unsubscribe_mailto",  "rsvp_api",     "rsvp_mail",
    "gmail_filter_create", "gmail_filter_delete", "event_insert", "event_delete",
    "event_patch",         "gmail_delete_forever"};

}  // namespace

// The kind must be a declared enumerator with an entry in the table, as its value is used directly
// as the index.
std::string_view to_text(RemoteJobKind kind) { return kJobKinds[static_cast<std::size_t>(kind)]; }

// Exact, case-sensitive match: "rsvp_mail" is found at index 3 and gives the enumerator with value
// 3. Unknown text gives nullopt, not an error.
std::optional<RemoteJobKind> parse_remote_job_kind(std::string_view text) {
  for (std::size_t i = 0; i < kJobKinds.size(); ++i) {
    if (kJobKinds[i] == text) return static_cast<RemoteJobKind>(i);
  }
  return std::nullopt;
}

namespace plan {
namespace {

namespace k = contract::actions::kind;

LabelOp sys(std::string_view label, bool add) { return LabelOp{std::string(label), add}; }
Labels labels(std::initializer_list<LabelOp> ops) { return Labels{std::vector<LabelOp>(ops)}; }

// std::visit calls the overload for the kind's exact type, which wins over the template at the
// end. A new kind therefore compiles without an overload here and simply gets no plan.
struct Planner {
  std::optional<CorePlan> operator()(const k::Archive&) const {
    return labels({sys("INBOX", false)});
  }
  // Also takes off TRASH and SPAM, so that a conversation coming from either does not keep that
  // label beside INBOX.
  std::optional<CorePlan> operator()(const k::MoveToInbox&) const {
    return labels({sys("INBOX", true), sys("TRASH", false), sys("SPAM", false)});
  }
  std::optional<CorePlan> operator()(const k::Trash&) const {
    return labels({sys("TRASH", true), sys("INBOX", false), sys("SPAM", false)});
  }
  std::optional<CorePlan> operator()(const k::Untrash&) const {
    return labels({sys("TRASH", false), sys("INBOX", true)});
  }
  std::optional<CorePlan> operator()(const k::Spam&) const {
    return labels({sys("SPAM", true), sys("INBOX", false)});
  }
  // Same operations as Spam, so the plan alone cannot tell the two kinds apart.
  std::optional<CorePlan> operator()(const k::SpamBlock&) const {
    return labels({sys("SPAM", true), sys("INBOX", false)});
  }
  std::optional<CorePlan> operator()(const k::NotSpam&) const {
    return labels({sys("SPAM", false), sys("INBOX", true)});
  }
  std::optional<CorePlan> operator()(const k::MarkRead&) const {
    return labels({sys("UNREAD", false)});
  }
  std::optional<CorePlan> operator()(const k::MarkUnread&) const {
    return labels({sys("UNREAD", true)});
  }
  std::optional<CorePlan> operator()(const k::Star&) const {
    return labels({sys("STARRED", true)});
  }
  std::optional<CorePlan> operator()(const k::Unstar&) const {
    return labels({sys("STARRED", false)});
  }
  // Additions come first, then removals, each in the order given. With add {A} and remove {B} the
  // operations are A on, B off. Two empty lists still give a Labels plan, with no operations,
  // rather than nullopt.
  std::optional<CorePlan> operator()(const k::Label& l) const {
    Labels out;
    for (const auto& ref : l.add) out.ops.push_back(LabelOp{ref, true});
    for (const auto& ref : l.remove) out.ops.push_back(LabelOp{ref, false});
    return out;
  }
  std::optional<CorePlan> operator()(const k::Pin&) const { return State{PinOp{true}}; }
  std::optional<CorePlan> operator()(const k::Unpin&) const { return State{PinOp{false}}; }
  std::optional<CorePlan> operator()(const k::Aside&) const { return State{AsideOp{true}}; }
  std::optional<CorePlan> operator()(const k::Unaside&) const { return State{AsideOp{false}}; }
  std::optional<CorePlan> operator()(const k::Snooze& s) const {
    return State{SnoozeOp{s.until.value()}};
  }
  std::optional<CorePlan> operator()(const k::Unsnooze&) const { return State{UnsnoozeOp{}}; }
  std::optional<CorePlan> operator()(const k::Track& t) const { return State{TrackOp{t.days}}; }
  std::optional<CorePlan> operator()(const k::Untrack&) const { return State{UntrackOp{}}; }
  std::optional<CorePlan> operator()(const k::Recategorize& r) const {
    return Recategorize{std::string(r.view.value())};
  }
  std::optional<CorePlan> operator()(const k::Send&) const { return Send{}; }
  std::optional<CorePlan> operator()(const k::Unsubscribe& u) const {
    return Unsubscribe{u.method};
  }
  std::optional<CorePlan> operator()(const k::Rsvp& r) const { return Rsvp{r.partstat}; }
  // The calendar kinds share one marker without data, so whoever runs the plan must take the event
  // details from the kind itself.
  std::optional<CorePlan> operator()(const k::EventRsvp&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::EventCancel&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::EventRemove&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::EventAdd&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::EventCreate&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::EventUpdate&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::EventDelete&) const { return Calendar{}; }
  std::optional<CorePlan> operator()(const k::AcceptSuggestion&) const {
    return AcceptSuggestion{};
  }
  std::optional<CorePlan> operator()(const k::OtpConsume& o) const { return OtpConsume{o.archive}; }
  std::optional<CorePlan> operator()(const k::DeleteForever&) const { return DeleteForever{}; }
  // Every other kind is registry-only.
  template <class Other>
  std::optional<CorePlan> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<CorePlan> core_plan(const contract::actions::ActionKind& kind) {
  return std::visit(Planner{}, kind);
}

// Send, Calendar and AcceptSuggestion plans give false. A plan type added later also gives false
// until it is listed here.
bool needs_conversations(const CorePlan& plan) {
  return std::holds_alternative<Labels>(plan) || std::holds_alternative<State>(plan) ||
         std::holds_alternative<Recategorize>(plan) || std::holds_alternative<Unsubscribe>(plan) ||
         std::holds_alternative<Rsvp>(plan) || std::holds_alternative<OtpConsume>(plan) ||
         std::holds_alternative<DeleteForever>(plan);
}

}  // namespace plan
}  // namespace orvel::actions
