// enums.h: enumerations whose values cross subsystems: view keys and built-in views,
// change topics, caller scopes, origins, categories, thread-row badges and the small
// policy enumerations. Declaration order is the wire order and the sort order.
//
//   enums::ViewKey key{"paper_trail"};
//   auto view = key.as_system();                       // SystemView::kPaperTrail
//   enums::Badge b = enums::badge::NoReply{3};         // {"type":"noReply","days":3}
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orvel/contract/codec.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::enums {

enum class SystemView : std::uint8_t {
  kPrimary,
  kUrgent,
  kAside,
  kGated,
  kNotifications,
  kPaperTrail,
  kBullshit,
  kSpam,
  kBlocked,
  kDeliveries,
  kOther,
};
ORVEL_CONTRACT_TYPE(SystemView);

// The key of one view in the view bar: a built-in SystemView name or "v:" and a ViewId.
class ViewKey {
 public:
  ViewKey() = default;
  explicit ViewKey(std::string key) : key_(std::move(key)) {}
  const std::string& value() const { return key_; }
  // The built-in view whose wire value equals the key byte for byte, else none.
  std::optional<SystemView> as_system() const;
  friend auto operator<=>(const ViewKey&, const ViewKey&) = default;

 private:
  friend ORVEL_CONTRACT_TYPE(ViewKey);
  std::string key_;
};
ORVEL_CONTRACT_TYPE(ViewKey);

enum class Topic : std::uint8_t {
  kThread,
  kMessage,
  kLabel,
  kAccount,
  kDraft,
  kOutbox,
  kSuggestion,
  kView,
  kContact,
  kSetting,
  kLlm,
  kFlow,
  kMcp,
  kSync,
  kKnowledge,
  kApproval,
};
ORVEL_CONTRACT_TYPE(Topic);

enum class Scope : std::uint8_t { kRead, kDraft, kOrganize, kSend, kAdmin };
ORVEL_CONTRACT_TYPE(Scope);

enum class Origin : std::uint8_t { kUser, kAi, kRule, kWorkflow, kMcp, kSystem };
ORVEL_CONTRACT_TYPE(Origin);

enum class Category : std::uint8_t {
  kPrimary,
  kNotifications,
  kPaperTrail,
  kBullshit,
  kSpam,
  kDeliveries,
  kOther,
};
ORVEL_CONTRACT_TYPE(Category);

enum class NotificationKind : std::uint8_t {
  kUrgent,
  kVip,
  kOtp,
  kTrackReply,
  kTrackNoReply,
  kSnoozeReturn,
  kSendFailed,
  kSendUnknown,
  kReauth,
  kSyncError,
  kApprovalRequested,
  kTodoReminder,
};
ORVEL_CONTRACT_TYPE(NotificationKind);

enum class Autonomy : std::uint8_t { kSuggest, kApply, kSilent };
ORVEL_CONTRACT_TYPE(Autonomy);

enum class Task : std::uint8_t {
  kClassify,
  kDraftReply,
  kProof,
  kTranslate,
  kStyleProfile,
  kViewPreview,
  kWorkflow,
  kContactEnrich,
  kKnowledge,
  kResearch,
  kContractDiff,
  kAutoTrack,
  kCalendarAi,
};
ORVEL_CONTRACT_TYPE(Task);

enum class LlmProvider : std::uint8_t { kAnthropic, kOpenai, kOllama, kOrvel, kOpenrouter };
ORVEL_CONTRACT_TYPE(LlmProvider);

enum class PolicyScope : std::uint8_t { kSender, kDomain };
ORVEL_CONTRACT_TYPE(PolicyScope);

enum class ImagePolicy : std::uint8_t { kAlways, kPrimaryOnly, kNever };
ORVEL_CONTRACT_TYPE(ImagePolicy);

enum class PartStat : std::uint8_t { kAccepted, kDeclined, kTentative };
ORVEL_CONTRACT_TYPE(PartStat);

enum class UnsubMethod : std::uint8_t { kOneClick, kMailto, kBrowser };
ORVEL_CONTRACT_TYPE(UnsubMethod);

// The wire value of any enumeration above ("paper_trail").
template <class E>
const std::string& wire_name(E value) {
  return type_of<E>().values[static_cast<std::size_t>(value)];
}

// One badge on a thread row, tagged by "type".
namespace badge {
// Badges compare and sort by variant (declaration order), then by their data.
#define ORVEL_UNIT_BADGE(Name)                                   \
  struct Name {                                                  \
    friend bool operator==(const Name&, const Name&) = default;  \
    friend auto operator<=>(const Name&, const Name&) = default; \
    friend std::size_t badge_hash(const Name&) { return 0; }     \
  }
ORVEL_UNIT_BADGE(Urgent);
ORVEL_UNIT_BADGE(Vip);
ORVEL_UNIT_BADGE(Invite);
ORVEL_UNIT_BADGE(BackFromSnooze);
struct NoReply {
  std::uint32_t days = 0;
  friend bool operator==(const NoReply&, const NoReply&) = default;
  friend auto operator<=>(const NoReply&, const NoReply&) = default;
  friend std::size_t badge_hash(const NoReply& b) { return std::hash<std::uint32_t>{}(b.days); }
};
ORVEL_UNIT_BADGE(Pinned);
struct Tracking {
  wire::Ts until;
  std::optional<wire::Ts> sent_at;
  friend bool operator==(const Tracking&, const Tracking&) = default;
  friend auto operator<=>(const Tracking&, const Tracking&) = default;
  friend std::size_t badge_hash(const Tracking& b) {
    const std::hash<std::int64_t> h;
    return h(b.until.value()) * 31 + (b.sent_at ? h(b.sent_at->value()) + 1 : 0);
  }
};
ORVEL_UNIT_BADGE(Queued);
ORVEL_UNIT_BADGE(UnknownSend);
ORVEL_UNIT_BADGE(NewSender);
ORVEL_UNIT_BADGE(Lookalike);
ORVEL_UNIT_BADGE(AuthFail);
ORVEL_UNIT_BADGE(Draft);
struct Lang {
  std::string lang;
  friend bool operator==(const Lang&, const Lang&) = default;
  friend auto operator<=>(const Lang&, const Lang&) = default;
  friend std::size_t badge_hash(const Lang& b) { return std::hash<std::string>{}(b.lang); }
};
ORVEL_UNIT_BADGE(Aside);
struct SnoozedUntil {
  wire::Ts until;
  friend bool operator==(const SnoozedUntil&, const SnoozedUntil&) = default;
  friend auto operator<=>(const SnoozedUntil&, const SnoozedUntil&) = default;
  friend std::size_t badge_hash(const SnoozedUntil& b) {
    return std::hash<std::int64_t>{}(b.until.value());
  }
};
ORVEL_UNIT_BADGE(Gated);
ORVEL_UNIT_BADGE(AiDraft);
#undef ORVEL_UNIT_BADGE
}  // namespace badge

using Badge =
    std::variant<badge::Urgent, badge::Vip, badge::Invite, badge::BackFromSnooze, badge::NoReply,
                 badge::Pinned, badge::Tracking, badge::Queued, badge::UnknownSend,
                 badge::NewSender, badge::Lookalike, badge::AuthFail, badge::Draft, badge::Lang,
                 badge::Aside, badge::SnoozedUntil, badge::Gated, badge::AiDraft>;

}  // namespace orvel::contract::enums

namespace orvel::contract {
template <>
struct TypeOf<enums::Badge> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract

template <>
struct std::hash<orvel::contract::enums::ViewKey> {
  std::size_t operator()(const orvel::contract::enums::ViewKey& key) const noexcept {
    return std::hash<std::string>{}(key.value());
  }
};

// Each badge alternative hashes by its data, which makes std::hash<Badge> available.
template <class T>
requires requires(const T& b) {
  { badge_hash(b) } -> std::same_as<std::size_t>;
}
struct std::hash<T> {
  std::size_t operator()(const T& b) const noexcept { return badge_hash(b); }
};
