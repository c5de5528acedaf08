// The effective state of a conversation. The store recomputes the row from facts on every
// change, so everything here is a pure function of the facts and the current moment.
#include "orvel/core/effective.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ranges>

#include "orvel/core/gate.h"

namespace orvel::core::effective {
namespace {

using label_policy::LabelSet;
using label_policy::SystemLabel;
using view::Placement;
namespace badge = contract::enums::badge;

constexpr std::uint64_t kMsPerDay = 86400000;

bool holds(const LabelSet& labels, SystemLabel::Kind kind) {
  return labels.contains(label_policy::LabelKey{SystemLabel(kind)});
}

// The messages in order with their sanitized labels.
struct Ordered {
  // Points into the caller's facts, which must stay in place while the ordered list is used.
  const MessageFacts* facts;
  LabelSet labels;
};

// Labels are sanitized once here, and the later steps mostly read this copy. Messages sent at the
// same moment are ordered by id, so the row does not depend on the order in which the store lists
// them.
std::vector<Ordered> ordered_messages(const std::vector<MessageFacts>& messages) {
  std::vector<Ordered> out;
  out.reserve(messages.size());
  for (const MessageFacts& m : messages) out.push_back({&m, label_policy::sanitize(m.labels)});
  std::stable_sort(out.begin(), out.end(), [](const Ordered& a, const Ordered& b) {
    if (a.facts->sent_at != b.facts->sent_at) return a.facts->sent_at < b.facts->sent_at;
    return a.facts->id < b.facts->id;
  });
  return out;
}

// What the preparation steps derive from the ordered messages and the local state.
struct Derived {
  // Points into the ordered vector, which must not change while this is in use. Null when there is
  // no incoming message.
  const Ordered* latest_incoming = nullptr;
  bool labelled_inbox = false;
  bool junk = false;
  bool junk_in_trash = false;
  bool trashed_incoming = false;
  ReturnedFlag returned = ReturnedFlag::kNone;
  bool snoozed = false;
  bool tracked = false;
};

// True for an empty list, which is why derive asks for a non-empty one before it calls a
// conversation junk.
template <class Pred>
bool every(const std::vector<Ordered>& ms, Pred pred) {
  return std::all_of(ms.begin(), ms.end(), pred);
}
template <class Pred>
bool some(const std::vector<Ordered>& ms, Pred pred) {
  return std::any_of(ms.begin(), ms.end(), pred);
}

Derived derive(const ConvFacts& f, const std::vector<Ordered>& ms, Ts now) {
  using K = SystemLabel::Kind;
  const auto has = [](K kind) {
    return [kind](const Ordered& m) { return holds(m.labels, kind); };
  };
  Derived d;
  for (const Ordered& m : ms) {
    // The messages run from oldest to newest, so the last assignment leaves the newest incoming
    // one.
    if (!m.facts->is_outgoing) d.latest_incoming = &m;
  }
  d.labelled_inbox = some(ms, has(K::kInbox));
  // One message outside Trash and Spam is enough to keep the conversation from being junk. Mixed
  // junk, with one message in Trash and another in Spam, is placed in Spam, because junk_in_trash
  // wants all of them in Trash.
  d.junk = !ms.empty() && every(ms, [](const Ordered& m) {
    return holds(m.labels, K::kTrash) || holds(m.labels, K::kSpam);
  });
  d.junk_in_trash = d.junk && every(ms, has(K::kTrash));
  // The incoming messages are all in Trash, but something outgoing is not: a received mail was
  // deleted and the reply to it remains. An Inbox label on any message rules this out.
  d.trashed_incoming =
      !d.junk && !d.labelled_inbox && some(ms, has(K::kTrash)) && every(ms, [](const Ordered& m) {
        return m.facts->is_outgoing || holds(m.labels, K::kTrash);
      });
  // A tracking return wins over a snooze return. It also holds when the incoming messages were
  // trashed, where a snooze return does not.
  if (f.track_returned_at && f.track_status == TrackStatus::kNoReply && !d.junk) {
    d.returned = ReturnedFlag::kTrack;
  } else if (f.snooze_returned_at && !d.junk && !d.trashed_incoming) {
    d.returned = ReturnedFlag::kSnooze;
  }
  // The end must lie strictly ahead: a snooze that ends exactly now is over.
  d.snoozed = !d.junk && f.snoozed_until && *f.snoozed_until > now && !d.trashed_incoming;
  // The deadline is not compared with `now`; tracking lasts until the status changes. An unknown
  // status still counts as tracked.
  d.tracked = f.track_until && !d.junk &&
              (f.track_status == TrackStatus::kWaiting || f.track_status == TrackStatus::kUnknown);
  return d;
}

// A placement, and whether it is primary (which alone carries the urgent flag).
struct Decision {
  Placement placement;
  bool primary = false;
};

constexpr Decision kPrimary{Placement::kPrimary, true};

Decision of_category(Category category) {
  switch (category) {
    case Category::kPrimary:
      return kPrimary;
    case Category::kNotifications:
      return {Placement::kNotifications};
    case Category::kPaperTrail:
      return {Placement::kPaperTrail};
    case Category::kBullshit:
      return {Placement::kBullshit};
    case Category::kSpam:
      return {Placement::kAiSpam};
    case Category::kDeliveries:
      return {Placement::kDeliveries};
    case Category::kOther:
      return {Placement::kOther};
  }
  // Reached only by a value outside the enum; such mail goes to primary, where it stays visible.
  return kPrimary;
}

// The sender's own route comes before the category set by a rule. A route key that names none of
// the built-in categories is passed over, and the rule then decides.
std::optional<Decision> route_placement(const ConvFacts& f) {
  if (f.sender && f.sender->route_view) {
    if (auto category = category_from_view_key(*f.sender->route_view)) {
      return of_category(*category);
    }
  }
  if (f.rule_category) return of_category(*f.rule_category);
  return std::nullopt;
}

// kGated places the conversation at the gate, kRoute allows only the sender's route or a rule, and
// kClassify also lets the stored classification decide.
enum class GateResult : std::uint8_t { kGated, kRoute, kClassify };

bool in_bulk_tab(const LabelSet& labels) {
  return std::any_of(labels.begin(), labels.end(), [](const label_policy::LabelKey& key) {
    // A key may hold something other than a system label, in which case get_if gives null. The
    // category name is asked for only once the kind is known to be a category.
    const auto* label = std::get_if<SystemLabel>(&key);
    return label != nullptr && label->kind() == SystemLabel::Kind::kCategory &&
           gate::is_bulk_tab(label->category_name());
  });
}

// Decides how far the latest incoming message may go. A person's mail in the Inbox from a sender
// without contact, sent mail, VIP mark or approval is gated once the gate is ready; any sign that
// the sender is known leads to kClassify.
GateResult gate_check(const ConvFacts& f, const Ordered& latest) {
  const MessageFacts& m = *latest.facts;
  const bool automated = gate::is_automated(
      {m.list_id, m.list_unsubscribe, m.auto_submitted, m.precedence, m.from_address});
  // The gate concerns Inbox mail from people, so archived or automated mail skips it.
  if (!holds(latest.labels, SystemLabel::Kind::kInbox) || automated) return GateResult::kClassify;
  const bool bulk_tab = in_bulk_tab(latest.labels);
  // Without a sender record there is no decision to look up, so such mail is never gated.
  if (!f.sender) return bulk_tab ? GateResult::kClassify : GateResult::kRoute;
  const SenderRecord& s = *f.sender;
  if (s.gate_decision == GateDecision::kBlocked || s.has_sent_to || s.vip || s.has_contact ||
      s.contact_sent_to) {
    return GateResult::kClassify;
  }
  if (bulk_tab || s.gate_decision == GateDecision::kApproved) return GateResult::kClassify;
  // Both conditions are needed: before the contacts are synced, a person the user knows would look
  // like a stranger. Until then the mail is routed without the classification.
  if (f.gate_ready && f.contacts_synced) return GateResult::kGated;
  return GateResult::kRoute;
}

// An override tied to a participant holds only while the newest incoming message comes from that
// participant; a message from someone else suspends it. One without such an anchor gives way to
// the gate. An unknown key counts as no override.
std::optional<Category> override_category(const ConvFacts& f, const Ordered& latest) {
  if (!f.category_override) return std::nullopt;
  if (f.override_anchor_participant &&
      f.override_anchor_participant != latest.facts->from_participant) {
    return std::nullopt;
  }
  const auto category = category_from_view_key(*f.category_override);
  if (category && !f.override_anchor_participant && gate_check(f, latest) == GateResult::kGated) {
    return std::nullopt;
  }
  return category;
}

Decision by_gate(const ConvFacts& f, const Ordered& latest) {
  switch (gate_check(f, latest)) {
    case GateResult::kGated:
      return {Placement::kGated};
    case GateResult::kRoute:
      return route_placement(f).value_or(kPrimary);
    case GateResult::kClassify:
      if (auto route = route_placement(f)) return *route;
      // class_category is read only when class_urgent has a value, its absence being taken as no
      // classification yet. Such a conversation stays in primary.
      if (!f.class_urgent) return kPrimary;
      return of_category(f.class_category);
  }
  return kPrimary;
}

// The order of these tests is the precedence of the placements: junk, blocked sender, deleted,
// snoozed, set aside, and only then anything that depends on category or gate. Moving a line
// changes where conversations with several states appear.
Decision place(const ConvFacts& f, const Derived& d) {
  if (d.junk) return {d.junk_in_trash ? Placement::kTrash : Placement::kSpam};
  if (f.sender && (f.sender->blocked || f.sender->gate_decision == GateDecision::kBlocked)) {
    return {Placement::kBlocked};
  }
  const bool returned = d.returned != ReturnedFlag::kNone;
  // A conversation returned by tracking is shown again even though its incoming messages are in
  // Trash.
  if (d.trashed_incoming && !returned) return {Placement::kOut};
  if (d.snoozed) return {Placement::kSnoozed};
  if (f.aside_at) return {Placement::kAside};
  // A tracking return goes straight to primary. A snooze return does so only without an incoming
  // message; otherwise it continues below and lands where its category or the gate puts it.
  if (d.returned == ReturnedFlag::kTrack || (returned && d.latest_incoming == nullptr)) {
    return kPrimary;
  }
  // From here on an incoming message exists, which the dereferences below rely on.
  if (d.latest_incoming == nullptr) return d.labelled_inbox ? kPrimary : Decision{Placement::kOut};
  // Asked before the VIP test, so an override can move even a VIP's conversation out of primary.
  if (auto category = override_category(f, *d.latest_incoming)) return of_category(*category);
  if (f.sender && f.sender->vip) return kPrimary;
  return by_gate(f, *d.latest_incoming);
}

// The tracking window rounded to the nearest whole day, at least one.
std::uint32_t no_reply_days(const ConvFacts& f) {
  // A missing or reversed window still gives one day, so the badge never shows zero.
  if (!f.track_until || !f.track_sent_at || *f.track_until <= *f.track_sent_at) return 1;
  // Unsigned: the difference of any two moments fits, whatever their values.
  const std::uint64_t window = static_cast<std::uint64_t>(f.track_until->value()) -
                               static_cast<std::uint64_t>(f.track_sent_at->value());
  // 36 hours are one day and a remainder of exactly half a day, which rounds up to 2; 35 hours
  // give 1. Ten hours round to 0 and are raised to 1 at the end.
  const std::uint64_t days = window / kMsPerDay + (window % kMsPerDay >= kMsPerDay / 2 ? 1 : 0);
  // Capped before the cast, which would otherwise wrap a huge window to a small number.
  if (days > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(days));
}

// Reads placement, flags and snooze time from the row, so compute must have filled them first. The
// badges keep the order of the lines below.
std::vector<Badge> badges_of(const ConvFacts& f, const ConvIndexRow& row) {
  std::vector<Badge> out;
  const bool gated = row.placement == Placement::kGated;
  if (row.urgent) out.emplace_back(badge::Urgent{});
  if (row.vip) out.emplace_back(badge::Vip{});
  if (gated) out.emplace_back(badge::Gated{});
  if (row.returned_flag == ReturnedFlag::kSnooze) out.emplace_back(badge::BackFromSnooze{});
  if (row.returned_flag == ReturnedFlag::kTrack) out.emplace_back(badge::NoReply{no_reply_days(f)});
  if (row.tracked && f.track_until) {
    out.emplace_back(badge::Tracking{*f.track_until, f.track_sent_at});
  }
  if (row.snoozed_until) out.emplace_back(badge::SnoozedUntil{*row.snoozed_until});
  if (row.placement == Placement::kAside) out.emplace_back(badge::Aside{});
  if (row.pinned) out.emplace_back(badge::Pinned{});
  if (f.has_invite) out.emplace_back(badge::Invite{});
  // An AI draft hides the badge of an ordinary one, while has_draft in the row is set by either.
  if (f.has_ai_draft) {
    out.emplace_back(badge::AiDraft{});
  } else if (f.has_editing_draft) {
    out.emplace_back(badge::Draft{});
  }
  if (f.has_pending_intent) out.emplace_back(badge::Queued{});
  if (f.has_unknown_send) out.emplace_back(badge::UnknownSend{});
  // A gated conversation already has its own badge, so the one for a new sender is left out.
  if (f.new_sender && !gated) out.emplace_back(badge::NewSender{});
  if (f.lookalike) out.emplace_back(badge::Lookalike{});
  if (f.auth_fail) out.emplace_back(badge::AuthFail{});
  if (f.lang) out.emplace_back(badge::Lang{*f.lang});
  return out;
}

// Dates, sender, count and label flags of the ordered messages.
void fill_from_messages(const std::vector<Ordered>& ms, const Derived& d, ConvIndexRow& row) {
  using K = SystemLabel::Kind;
  if (!ms.empty()) {
    // Stands when all messages are drafts. Otherwise the loop replaces it with the newest message
    // that is no draft, so that writing a draft does not move the conversation up. The draft label
    // is read from the raw labels, not from the sanitized ones.
    row.last_message_at = ms.back().facts->sent_at;
    for (const Ordered& m : std::views::reverse(ms)) {
      if (!holds(m.facts->labels, K::kDraft)) {
        row.last_message_at = m.facts->sent_at;
        break;
      }
    }
    // The newest incoming sender represents the conversation; one with outgoing messages only
    // falls back to its last message.
    row.from_participant = d.latest_incoming != nullptr ? d.latest_incoming->facts->from_participant
                                                        : ms.back().facts->from_participant;
  }
  if (d.latest_incoming != nullptr) row.last_inbound_at = d.latest_incoming->facts->sent_at;
  row.message_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(ms.size(), std::numeric_limits<std::uint32_t>::max()));
  row.has_attachments = some(ms, [](const Ordered& m) { return m.facts->has_attachments; });
  row.unread = some(ms, [](const Ordered& m) { return holds(m.labels, K::kUnread); });
  row.starred = some(ms, [](const Ordered& m) { return holds(m.labels, K::kStarred); });
}

}  // namespace

// Missing and unfamiliar texts both become kUnknown, which derive still treats as tracked.
// "pending" is a second spelling of "waiting".
TrackStatus track_status_from_text(std::optional<std::string_view> text) {
  if (!text) return TrackStatus::kUnknown;
  if (*text == "waiting" || *text == "pending") return TrackStatus::kWaiting;
  if (*text == "replied") return TrackStatus::kReplied;
  if (*text == "no_reply") return TrackStatus::kNoReply;
  return TrackStatus::kUnknown;
}

std::optional<std::string_view> returned_flag_text(ReturnedFlag flag) {
  switch (flag) {
    case ReturnedFlag::kSnooze:
      return "snooze";
    case ReturnedFlag::kTrack:
      return "track";
    case ReturnedFlag::kNone:
      break;
  }
  return std::nullopt;
}

// The steps build on each other: sort, derive, place, and badges last because they read the
// finished row. `ms` has to live to the end, as `d` points into it. `now` is passed in, so equal
// input gives an equal row.
ConvIndexRow compute(const ConvFacts& f, Ts now) {
  const std::vector<Ordered> ms = ordered_messages(f.messages);
  const Derived d = derive(f, ms, now);
  ConvIndexRow row;
  row.conversation_id = f.conversation_id;
  row.account_id = f.account_id;
  row.cluster_id = f.cluster_id;
  row.pending_suggestion_id = f.pending_suggestion_id;
  row.subject = f.subject;
  row.snippet = f.snippet;
  fill_from_messages(ms, d, row);
  const Decision decision = place(f, d);
  row.placement = decision.placement;
  // The override works both ways: false silences a classification that says urgent. Outside
  // primary neither of them counts.
  row.urgent = decision.primary && f.urgent_override.value_or(f.class_urgent.value_or(false));
  row.vip = f.sender && f.sender->vip;
  row.pinned = f.pinned_at.has_value();
  row.tracked = d.tracked;
  row.returned_flag = d.returned;
  // A returned conversation counts as in the inbox even if none of its messages has the Inbox
  // label.
  row.in_inbox = d.labelled_inbox || d.returned != ReturnedFlag::kNone;
  row.has_otp = f.has_otp;
  row.has_invite = f.has_invite;
  row.has_pending_intent = f.has_pending_intent;
  row.has_draft = f.has_editing_draft || f.has_ai_draft;
  // Left empty once the snooze is over, which also keeps its badge away.
  if (d.snoozed) row.snoozed_until = f.snoozed_until;
  row.badges = badges_of(f, row);
  return row;
}

// Matches exactly, including case. Any other key gives nullopt, and the callers here then move on
// to their next source.
std::optional<Category> category_from_view_key(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Category>, 7> kKeys = {{
      {"primary", Category::kPrimary},
      {"notifications", Category::kNotifications},
      {"paper_trail", Category::kPaperTrail},
      {"bullshit", Category::kBullshit},
      {"spam", Category::kSpam},
      {"deliveries", Category::kDeliveries},
      {"other", Category::kOther},
  }};
  for (const auto& [name, category] : kKeys) {
    if (name == key) return category;
  }
  return std::nullopt;
}

// Yields true or nothing, never false: a conversation in the inbox, in trash, in spam or in "out"
// has no archived flag at all.
std::optional<bool> archived_flag(bool in_inbox, std::string_view placement) {
  if (in_inbox || placement == "trash" || placement == "spam" || placement == "out") {
    return std::nullopt;
  }
  return true;
}

}  // namespace orvel::core::effective
