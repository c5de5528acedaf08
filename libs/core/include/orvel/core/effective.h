// A conversation's effective state: the conv_index row (placement, flags, dates, sender and
// badges) computed from its messages' facts and its local state. The store gathers the
// facts, calls compute once per touched conversation and writes the row.
//
//   effective::ConvIndexRow row = effective::compute(facts, now);
//   // row.placement, row.in_inbox, row.badges (stored as badges_json), ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/core/label_policy.h"
#include "orvel/core/view.h"

namespace orvel::core::effective {

using contract::enums::Badge;
using contract::enums::Category;
using contract::wire::Ts;
namespace ids = contract::ids;

// One message of the conversation as the store gathers it.
struct MessageFacts {
  ids::MessageId id;
  std::optional<ids::ParticipantId> from_participant;
  Ts sent_at;
  bool is_outgoing = false;
  bool has_attachments = false;
  label_policy::LabelSet labels;  // raw; compute sanitizes them
  // The header values and sender address that the automated-sender test reads.
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
  std::optional<std::string> from_address;
};

// Tracking state; the stored texts "waiting" and "pending" both mean kWaiting, and no text
// or any other text kUnknown.
enum class TrackStatus : std::uint8_t { kWaiting, kReplied, kNoReply, kUnknown };
[[nodiscard]] TrackStatus track_status_from_text(std::optional<std::string_view> text);

enum class GateDecision : std::uint8_t { kApproved, kBlocked, kNone };

// The record of the latest incoming message's sender.
struct SenderRecord {
  std::optional<std::string> route_view{};  // a view key
  bool blocked = false;
  bool has_sent_to = false;
  bool vip = false;
  bool has_contact = false;
  bool contact_sent_to = false;
  GateDecision gate_decision = GateDecision::kNone;
};

struct ConvFacts {
  std::vector<MessageFacts> messages;  // the messages not deleted, in any order
  // Copied to the row unchanged.
  ids::ThreadId conversation_id;
  ids::AccountId account_id;
  std::optional<std::int64_t> cluster_id;
  std::optional<ids::SuggestionId> pending_suggestion_id;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  // Local state.
  std::optional<Ts> pinned_at;
  std::optional<Ts> aside_at;
  std::optional<Ts> snoozed_until;
  std::optional<Ts> snooze_returned_at;
  std::optional<Ts> track_until;
  std::optional<Ts> track_returned_at;
  std::optional<Ts> track_sent_at;
  TrackStatus track_status = TrackStatus::kUnknown;
  std::optional<std::string> category_override;  // a view key
  // When set, the override holds only while the latest incoming message comes from here.
  std::optional<ids::ParticipantId> override_anchor_participant;
  std::optional<bool> urgent_override;
  std::optional<SenderRecord> sender;
  // Facts the store derives.
  bool has_otp = false;
  bool has_invite = false;
  bool has_editing_draft = false;
  bool has_ai_draft = false;
  bool has_pending_intent = false;
  bool has_unknown_send = false;
  bool new_sender = false;
  bool lookalike = false;
  bool auth_fail = false;
  std::optional<std::string> lang;
  bool gate_ready = false;
  bool contacts_synced = false;
  // The classification of the latest incoming message, when it has one.
  std::optional<bool> class_urgent;
  Category class_category = Category::kPrimary;
  std::optional<Category> rule_category;
};

// Why a conversation came back to the inbox; stored as "snooze" or "track".
enum class ReturnedFlag : std::uint8_t { kNone, kSnooze, kTrack };
// The stored text; none for kNone.
[[nodiscard]] std::optional<std::string_view> returned_flag_text(ReturnedFlag flag);

// One value per conv_index column.
struct ConvIndexRow {
  ids::ThreadId conversation_id;
  ids::AccountId account_id;
  std::optional<std::int64_t> cluster_id;
  std::optional<ids::SuggestionId> pending_suggestion_id;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  Ts last_message_at;
  std::optional<Ts> last_inbound_at;
  std::optional<ids::ParticipantId> from_participant;
  std::optional<Ts> snoozed_until;
  std::uint32_t message_count = 0;
  bool in_inbox = false;
  bool unread = false;
  bool starred = false;
  bool urgent = false;
  bool vip = false;
  bool pinned = false;
  bool tracked = false;
  bool has_attachments = false;
  bool has_otp = false;
  bool has_invite = false;
  bool has_draft = false;
  bool has_pending_intent = false;
  ReturnedFlag returned_flag = ReturnedFlag::kNone;
  view::Placement placement = view::Placement::kOut;
  std::vector<Badge> badges;  // in display order; stored as badges_json
  bool operator==(const ConvIndexRow&) const = default;
};

// The row of the conversation at `now`. Never fails.
[[nodiscard]] ConvIndexRow compute(const ConvFacts& facts, Ts now);

// The category of a built-in category view key ("primary", "notifications",
// "paper_trail", "bullshit", "spam", "deliveries", "other"; exact); none for any other key.
[[nodiscard]] std::optional<Category> category_from_view_key(std::string_view key);

// The archived flag an applied move records: none for "trash", "spam" and "out" or while
// in the inbox; otherwise true (also for a text that is no placement). Never false.
[[nodiscard]] std::optional<bool> archived_flag(bool in_inbox, std::string_view placement);

}  // namespace orvel::core::effective
