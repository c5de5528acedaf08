// A conversation's placement, flags, dates and badges from its messages' facts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/core/effective.h"

namespace {

using namespace orvel::core::effective;
using orvel::core::label_policy::LabelSet;
using orvel::core::label_policy::SystemLabel;
using orvel::core::view::Placement;
using K = SystemLabel::Kind;
namespace badge = orvel::contract::enums::badge;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Times in these tests are in milliseconds: 3600 seconds times 1000.
constexpr std::int64_t kHour = 3600000;
// The current time is handed to compute as an argument, so a fixed value makes every snooze and
// tracking deadline below repeatable.
const Ts kNow{1'700'000'000'000};

// Builds a received message. The default participant 10 matters to the override rows further down,
// which anchor to 10 for a match and to 99 for a mismatch.
MessageFacts incoming(std::int64_t id, std::int64_t at, std::initializer_list<K> labels,
                      std::int64_t from = 10) {
  MessageFacts m;
  m.id = ids::MessageId{id};
  m.sent_at = Ts{at};
  m.from_participant = ids::ParticipantId{from};
  m.from_address = "person" + std::to_string(from) + "@example.com";
  for (K k : labels) m.labels.insert(SystemLabel(k));
  return m;
}

// Same as a received message, but from participant 1 and with the outgoing flag set. The labels
// alone do not make a message outgoing, so the flag has to be set here.
MessageFacts outgoing(std::int64_t id, std::int64_t at, std::initializer_list<K> labels) {
  MessageFacts m = incoming(id, at, labels, 1);
  m.is_outgoing = true;
  return m;
}

// The messages keep the order the test gives them, and no sender record is set. A missing record
// differs from an empty one: with the gate ready and contacts synced, an empty SenderRecord leads
// to gating.
ConvFacts conv(std::vector<MessageFacts> messages) {
  ConvFacts f;
  f.conversation_id = ids::ThreadId{7};
  f.account_id = ids::AccountId{1};
  f.subject = "Hello";
  f.messages = std::move(messages);
  return f;
}

// A sender found in the contacts, with no block, VIP mark, gate decision or route set here, so the
// tests that use it can look at the other facts alone.
SenderRecord known_sender() {
  SenderRecord s;
  s.has_contact = true;
  return s;
}

// With no messages the time falls back to 0 and the placement to out. A returned snooze still
// lifts the conversation into primary and the inbox, since that fact belongs to the conversation
// and not to a message.
TEST(Effective, EmptyConversation) {
  ConvFacts f = conv({});
  ConvIndexRow row = compute(f, kNow);
  EXPECT_EQ(row.placement, Placement::kOut);
  EXPECT_EQ(row.last_message_at, Ts{0});
  EXPECT_EQ(row.message_count, 0U);
  EXPECT_EQ(row.from_participant, std::nullopt);
  EXPECT_FALSE(row.in_inbox);
  EXPECT_THAT(row.badges, IsEmpty());
  EXPECT_EQ(row.subject, "Hello");

  f.snooze_returned_at = Ts{kNow.value() - kHour};
  row = compute(f, kNow);
  EXPECT_EQ(row.placement, Placement::kPrimary);
  EXPECT_TRUE(row.in_inbox);
  EXPECT_EQ(row.returned_flag, ReturnedFlag::kSnooze);
  EXPECT_THAT(row.badges, ElementsAre(Badge{badge::BackFromSnooze{}}));
}

// Ids, times and list order all disagree on purpose, so the columns come out right only if compute
// orders the messages by time itself.
TEST(Effective, MessageDerivedColumns) {
  // Only this message is unread, and only the one from participant 12 is starred and has an
  // attachment. One message is enough to set each of these flags for the conversation.
  MessageFacts a = incoming(3, 1000, {K::kInbox, K::kUnread}, 11);
  MessageFacts b = outgoing(2, 3000, {K::kSent});
  MessageFacts draft = outgoing(1, 5000, {K::kDraft});
  MessageFacts c = incoming(4, 2000, {K::kInbox, K::kStarred}, 12);
  c.has_attachments = true;
  ConvFacts f = conv({draft, a, b, c});
  f.sender = known_sender();
  const ConvIndexRow row = compute(f, kNow);
  EXPECT_EQ(row.last_message_at, Ts{3000});  // the draft does not count
  EXPECT_EQ(row.last_inbound_at, Ts{2000});
  // The sender is taken from the newest incoming message, at 2000, although an outgoing one at
  // 3000 is later.
  EXPECT_EQ(row.from_participant, ids::ParticipantId{12});
  // The draft is left out of the last time but is counted here.
  EXPECT_EQ(row.message_count, 4U);
  EXPECT_TRUE(row.unread && row.starred && row.has_attachments && row.in_inbox);

  // Only drafts: the last one's time; only outgoing: the last message's sender.
  const ConvIndexRow drafts =
      compute(conv({outgoing(1, 10, {K::kDraft}), outgoing(2, 20, {K::kDraft})}), kNow);
  EXPECT_EQ(drafts.last_message_at, Ts{20});
  EXPECT_EQ(drafts.from_participant, ids::ParticipantId{1});
  EXPECT_EQ(drafts.last_inbound_at, std::nullopt);
  // Equal times order by id.
  const ConvIndexRow tie =
      compute(conv({incoming(9, 50, {K::kInbox}, 21), incoming(8, 50, {K::kInbox}, 22)}), kNow);
  // Message 9 is the later of the two because of its higher id. It stands first in the list, so
  // sorting by time alone and keeping the list order would give 22.
  EXPECT_EQ(tie.from_participant, ids::ParticipantId{21});
}

struct PlacementCase {
  const char* what;
  ConvFacts facts;
  Placement placement;
};

// The facts are taken by value, so the shared inbox and known bases stay unchanged from row to
// row. It is a template because each lambda has a type of its own.
template <class Change>
ConvFacts with(ConvFacts f, Change change) {
  change(f);
  return f;
}

// Rows that set competing facts fix the order in which compute weighs them. A return from
// tracking, an override, a VIP mark and a route view each win over the classification. Moving one
// of these checks inside compute shows up here under the name of the row.
TEST(Effective, Placements) {
  const ConvFacts inbox = conv({incoming(1, 1000, {K::kInbox})});
  const ConvFacts known = with(inbox, [](auto& f) { f.sender = known_sender(); });
  // The two snooze rows mark the edge: a snooze until one millisecond after now still holds, while
  // one that ends exactly now is over.
  const PlacementCase cases[] = {
      {"all in trash", conv({incoming(1, 1, {K::kTrash}), outgoing(2, 2, {K::kTrash})}),
       Placement::kTrash},
      {"trash and spam", conv({incoming(1, 1, {K::kTrash}), incoming(2, 2, {K::kSpam})}),
       Placement::kSpam},
      {"inbox beside trash is not inbox", conv({incoming(1, 1, {K::kInbox, K::kTrash})}),
       Placement::kTrash},
      {"incoming trashed, reply archived",
       conv({incoming(1, 1, {K::kTrash}), outgoing(2, 2, {K::kSent})}), Placement::kOut},
      {"blocked sender", with(inbox, [](auto& f) { f.sender = SenderRecord{.blocked = true}; }),
       Placement::kBlocked},
      {"gate blocked",
       with(inbox,
            [](auto& f) { f.sender = SenderRecord{.gate_decision = GateDecision::kBlocked}; }),
       Placement::kBlocked},
      {"snoozed", with(known, [](auto& f) { f.snoozed_until = Ts{kNow.value() + 1}; }),
       Placement::kSnoozed},
      {"snooze ended", with(known, [](auto& f) { f.snoozed_until = kNow; }), Placement::kPrimary},
      {"aside", with(known, [](auto& f) { f.aside_at = Ts{5}; }), Placement::kAside},
      {"only outgoing, in inbox", conv({outgoing(1, 1, {K::kInbox, K::kSent})}),
       Placement::kPrimary},
      {"only outgoing, archived", conv({outgoing(1, 1, {K::kSent})}), Placement::kOut},
      {"back from tracking beats classification",
       with(known,
            [](auto& f) {
              f.track_returned_at = Ts{1}, f.track_status = TrackStatus::kNoReply;
              // The urgent value is set along with the category because a category alone is not
              // used: the row "classified without classification" sets only spam and stays in
              // primary.
              f.class_urgent = false, f.class_category = Category::kBullshit;
            }),
       Placement::kPrimary},
      {"override", with(known, [](auto& f) { f.category_override = "paper_trail"; }),
       Placement::kPaperTrail},
      {"override spam", with(known, [](auto& f) { f.category_override = "spam"; }),
       Placement::kAiSpam},
      {"override anchored elsewhere ignored",
       with(known,
            [](auto& f) {
              // The conversation's sender is participant 10, so an override made for participant
              // 99 does not apply and the default placement returns.
              f.category_override = "other", f.override_anchor_participant = ids::ParticipantId{99};
            }),
       Placement::kPrimary},
      {"override anchored to the sender",
       with(known,
            [](auto& f) {
              f.category_override = "other", f.override_anchor_participant = ids::ParticipantId{10};
            }),
       Placement::kOther},
      {"unanchored override dropped when gated",
       with(inbox,
            [](auto& f) {
              // An override without an anchor cannot carry a conversation past the gate. The next
              // row differs only in being anchored to this very sender, and there the override
              // holds.
              f.sender = SenderRecord{}, f.gate_ready = true, f.contacts_synced = true;
              f.category_override = "other";
            }),
       Placement::kGated},
      {"anchored override kept when gated",
       with(inbox,
            [](auto& f) {
              f.sender = SenderRecord{}, f.gate_ready = true, f.contacts_synced = true;
              f.category_override = "other", f.override_anchor_participant = ids::ParticipantId{10};
            }),
       Placement::kOther},
      {"custom view override falls through",
       with(known, [](auto& f) { f.category_override = "v:12"; }), Placement::kPrimary},
      {"vip beats classification",
       with(inbox,
            [](auto& f) {
              f.sender = SenderRecord{.vip = true}, f.class_urgent = false;
              f.class_category = Category::kSpam;
            }),
       Placement::kPrimary},
      {"unknown sender gated",
       with(inbox,
            [](auto& f) {
              // Gating needs all three: a sender record with no contact or approval, a ready gate
              // and synced contacts. The row after it leaves the contacts unsynced, and the same
              // mail goes to primary.
              f.sender = SenderRecord{}, f.gate_ready = true, f.contacts_synced = true;
            }),
       Placement::kGated},
      {"gate not ready routes to primary",
       with(inbox, [](auto& f) { f.sender = SenderRecord{}, f.gate_ready = true; }),
       Placement::kPrimary},
      {"gate not ready follows route view",
       with(inbox, [](auto& f) { f.sender = SenderRecord{.route_view = "deliveries"}; }),
       Placement::kDeliveries},
      {"approved sender classified",
       with(inbox,
            [](auto& f) {
              // The approval takes the place of a contact: the gate lets the mail through, and the
              // classification then decides.
              f.sender = SenderRecord{.gate_decision = GateDecision::kApproved};
              f.gate_ready = f.contacts_synced = true;
              f.class_urgent = false, f.class_category = Category::kNotifications;
            }),
       Placement::kNotifications},
      {"bulk tab classified, not gated",
       with(conv({[] {
              auto m = incoming(1, 1, {K::kInbox});
              // The category label is added afterwards because the helper accepts only plain label
              // kinds. Mail in such a bulk tab skips the gate even though the sender is unknown.
              m.labels.insert(SystemLabel::category("promotions"));
              return m;
            }()}),
            [](auto& f) {
              f.sender = SenderRecord{}, f.gate_ready = f.contacts_synced = true;
              f.class_urgent = false, f.class_category = Category::kBullshit;
            }),
       Placement::kBullshit},
      {"automated mail classified, not gated",
       with(conv({[] {
              auto m = incoming(1, 1, {K::kInbox});
              // An unsubscribe header is enough to treat the mail as automated, so it skips the
              // gate too. No classification is set, which leaves the rule's category to decide.
              m.list_unsubscribe = "<mailto:u@x.example>";
              return m;
            }()}),
            [](auto& f) {
              f.sender = SenderRecord{}, f.gate_ready = f.contacts_synced = true;
              f.rule_category = Category::kOther;
            }),
       Placement::kOther},
      {"no sender record, routed by rule",
       with(inbox, [](auto& f) { f.rule_category = Category::kSpam; }), Placement::kAiSpam},
      {"classified without classification",
       with(known, [](auto& f) { f.class_category = Category::kSpam; }), Placement::kPrimary},
      {"route view beats classification",
       with(known,
            [](auto& f) {
              // Writing through the arrow is valid only because the known base already holds a
              // sender record.
              f.sender->route_view = "other", f.class_urgent = false;
              f.class_category = Category::kSpam;
            }),
       Placement::kOther},
      {"not in inbox: classified",
       with(conv({incoming(1, 1, {})}),
            [](auto& f) {
              // The facts are the ones that would gate the mail in the inbox. This message has no
              // inbox label, so the gate does not apply and the classification does, with its
              // urgent value making no difference to the placement.
              f.sender = SenderRecord{}, f.gate_ready = f.contacts_synced = true;
              f.class_urgent = true, f.class_category = Category::kDeliveries;
            }),
       Placement::kDeliveries},
  };
  for (const PlacementCase& c : cases) {
    EXPECT_EQ(compute(c.facts, kNow).placement, c.placement) << c.what;
  }
}

// Everything that could bring a conversation back or mark it is set at once, and trash must win
// over all of it. The row also has to drop the snooze time and the tracking mark, or a list would
// show a badge on a thrown-away conversation.
TEST(Effective, JunkIgnoresReturnsAndSnoozes) {
  ConvFacts f = conv({incoming(1, 1, {K::kTrash})});
  f.snooze_returned_at = Ts{1};
  f.snoozed_until = Ts{kNow.value() + kHour};
  f.track_returned_at = Ts{1};
  f.track_status = TrackStatus::kNoReply;
  f.track_until = Ts{kNow.value() + kHour};
  const ConvIndexRow row = compute(f, kNow);
  EXPECT_EQ(row.placement, Placement::kTrash);
  EXPECT_EQ(row.returned_flag, ReturnedFlag::kNone);
  EXPECT_EQ(row.snoozed_until, std::nullopt);
  EXPECT_FALSE(row.tracked || row.in_inbox);
  EXPECT_THAT(row.badges, IsEmpty());
}

// The user's override beats the classification in both directions, but neither counts outside
// primary: once the conversation is set aside, even an override of true gives false.
TEST(Effective, UrgentOnlyInPrimary) {
  ConvFacts f = conv({incoming(1, 1, {K::kInbox})});
  f.sender = known_sender();
  f.class_urgent = true;
  EXPECT_TRUE(compute(f, kNow).urgent);
  f.urgent_override = false;
  EXPECT_FALSE(compute(f, kNow).urgent);
  f.urgent_override = true;
  f.aside_at = Ts{1};
  EXPECT_FALSE(compute(f, kNow).urgent);
}

// The badge shows the time from sending to the deadline in days, rounded to the nearest with
// halves going up, and never less than 1. So 36 hours is 1.5 days and gives 2, 60 hours is 2.5 and
// gives 3, and 11 hours would round to 0 but gives 1. A missing send time also gives 1.
TEST(Effective, NoReplyDays) {
  const std::pair<std::optional<std::int64_t>, std::uint32_t> cases[] = {
      {36 * kHour, 2}, {11 * kHour, 1}, {12 * kHour, 1}, {60 * kHour, 3}, {std::nullopt, 1}, {0, 1},
  };
  for (const auto& [window, days] : cases) {
    ConvFacts f = conv({outgoing(1, 1, {K::kSent})});
    f.track_returned_at = Ts{1};
    f.track_status = TrackStatus::kNoReply;
    f.track_until = Ts{kNow.value()};
    // The deadline is exactly now, so going back by the window makes the difference equal to it.
    if (window) f.track_sent_at = Ts{kNow.value() - *window};
    const ConvIndexRow row = compute(f, kNow);
    EXPECT_EQ(row.returned_flag, ReturnedFlag::kTrack);
    EXPECT_THAT(row.badges, ElementsAre(Badge{badge::NoReply{days}})) << window.value_or(-1);
  }
  // The span between these two times does not fit a signed 64-bit integer, so a plain subtraction
  // would overflow. At about 213 billion days it is also too large for the badge's 32-bit count,
  // which must stop at its maximum instead of wrapping around.
  ConvFacts huge = conv({});
  huge.track_returned_at = Ts{1};
  huge.track_status = TrackStatus::kNoReply;
  huge.track_until = Ts{INT64_MAX};
  huge.track_sent_at = Ts{INT64_MIN};
  EXPECT_THAT(compute(huge, kNow).badges, ElementsAre(Badge{badge::NoReply{UINT32_MAX}}));
}

// ElementsAre compares the count and the position of the badges, so an extra badge or a changed
// order fails as well.
TEST(Effective, BadgeOrder) {
  ConvFacts f = conv({incoming(1, 1, {K::kInbox})});
  f.sender = SenderRecord{.vip = true};
  f.class_urgent = true;
  f.pinned_at = Ts{5};
  EXPECT_THAT(compute(f, kNow).badges,
              ElementsAre(Badge{badge::Urgent{}}, Badge{badge::Vip{}}, Badge{badge::Pinned{}}));

  // Nearly every badge source is switched on, which also shows what gets held back: there is no
  // Draft beside AiDraft, and no NewSender beside Gated. The has_draft column is still true.
  ConvFacts all = conv({incoming(1, 1, {K::kInbox})});
  all.sender = SenderRecord{};
  all.gate_ready = all.contacts_synced = true;
  all.track_until = Ts{kNow.value() + kHour};
  all.track_sent_at = Ts{3};
  all.track_status = TrackStatus::kWaiting;
  all.snooze_returned_at = Ts{2};
  all.has_invite = all.has_ai_draft = all.has_editing_draft = true;
  all.has_pending_intent = all.has_unknown_send = true;
  all.new_sender = all.lookalike = all.auth_fail = true;
  all.lang = "de";
  const ConvIndexRow row = compute(all, kNow);
  EXPECT_EQ(row.placement, Placement::kGated);
  EXPECT_THAT(
      row.badges,
      ElementsAre(Badge{badge::Gated{}}, Badge{badge::BackFromSnooze{}},
                  Badge{badge::Tracking{*all.track_until, Ts{3}}}, Badge{badge::Invite{}},
                  Badge{badge::AiDraft{}}, Badge{badge::Queued{}}, Badge{badge::UnknownSend{}},
                  Badge{badge::Lookalike{}}, Badge{badge::AuthFail{}}, Badge{badge::Lang{"de"}}));
  EXPECT_TRUE(row.has_draft && row.tracked && row.in_inbox);

  // With no AI draft and no gating, the Draft and NewSender badges held back above do appear,
  // after the snooze badge.
  ConvFacts snoozed = conv({incoming(1, 1, {})});
  snoozed.snoozed_until = Ts{kNow.value() + kHour};
  snoozed.has_editing_draft = true;
  snoozed.new_sender = true;
  EXPECT_THAT(compute(snoozed, kNow).badges,
              ElementsAre(Badge{badge::SnoozedUntil{*snoozed.snoozed_until}}, Badge{badge::Draft{}},
                          Badge{badge::NewSender{}}));
}

// These texts are matched exactly, letter case included, so "Replied" is unknown and "Primary" is
// no category. The text "pending" is a second name for waiting.
TEST(Effective, TrackStatusAndKeys) {
  EXPECT_EQ(track_status_from_text("pending"), TrackStatus::kWaiting);
  EXPECT_EQ(track_status_from_text("waiting"), TrackStatus::kWaiting);
  EXPECT_EQ(track_status_from_text("no_reply"), TrackStatus::kNoReply);
  EXPECT_EQ(track_status_from_text("Replied"), TrackStatus::kUnknown);
  EXPECT_EQ(track_status_from_text(std::nullopt), TrackStatus::kUnknown);
  EXPECT_EQ(category_from_view_key("paper_trail"), Category::kPaperTrail);
  EXPECT_EQ(category_from_view_key("Primary"), std::nullopt);
  EXPECT_EQ(category_from_view_key("urgent"), std::nullopt);
  // The flag is either true or absent, never false. It is absent in the inbox and for placements
  // such as spam and out, while an unfamiliar text counts as archived.
  EXPECT_EQ(archived_flag(false, "primary"), true);
  EXPECT_EQ(archived_flag(true, "primary"), std::nullopt);
  EXPECT_EQ(archived_flag(false, "spam"), std::nullopt);
  EXPECT_EQ(archived_flag(false, "out"), std::nullopt);
  EXPECT_EQ(archived_flag(false, "whatever"), true);
  EXPECT_EQ(returned_flag_text(ReturnedFlag::kTrack), "track");
  EXPECT_EQ(returned_flag_text(ReturnedFlag::kNone), std::nullopt);
}

// Incoming mail in trash hides a snooze's return and its snooze, but not a tracking return.
TEST(Effective, TrashedIncomingKeepsOnlyATrackingReturn) {
  ConvFacts f = conv({incoming(1, 1, {K::kTrash}), outgoing(2, 2, {K::kSent})});
  f.snooze_returned_at = Ts{1};
  f.snoozed_until = Ts{kNow.value() + kHour};
  ConvIndexRow row = compute(f, kNow);
  EXPECT_EQ(row.placement, Placement::kOut);
  EXPECT_EQ(row.returned_flag, ReturnedFlag::kNone);
  EXPECT_FALSE(row.in_inbox);
  EXPECT_EQ(row.snoozed_until, std::nullopt);
  EXPECT_THAT(row.badges, IsEmpty());
  f.track_returned_at = Ts{1};
  f.track_status = TrackStatus::kNoReply;
  row = compute(f, kNow);
  // No message here has the inbox label and the incoming one is in trash, yet the tracking return
  // alone moves the conversation to primary and into the inbox. The snooze facts are still set,
  // and the returned flag names tracking.
  EXPECT_EQ(row.placement, Placement::kPrimary);
  EXPECT_EQ(row.returned_flag, ReturnedFlag::kTrack);
  EXPECT_TRUE(row.in_inbox);
  // Only waiting and unknown statuses track.
  ConvFacts r = conv({incoming(1, 1, {K::kInbox})});
  r.sender = known_sender();
  // The deadline stays in the future for both checks, so the status alone makes the difference. A
  // status that was not recognised goes on tracking rather than silently ending it.
  r.track_until = Ts{kNow.value() + kHour};
  r.track_status = TrackStatus::kReplied;
  EXPECT_FALSE(compute(r, kNow).tracked);
  r.track_status = TrackStatus::kUnknown;
  EXPECT_TRUE(compute(r, kNow).tracked);
}

}  // namespace
