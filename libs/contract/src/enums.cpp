// The shared enumerations, view keys and thread-row badges.
#include "orvel/contract/enums.h"

namespace orvel::contract {

namespace enums {

namespace {
// The position of a name is the numeric value of its SystemView enumerator, because as_system
// casts the index: "urgent" at index 1 becomes static_cast<SystemView>(1). A name must be inserted
// or moved here and in the enumeration together.
constexpr const char* kSystemViews[] = {"primary",       "urgent",      "aside",    "gated",
                                        "notifications", "paper_trail", "bullshit", "spam",
                                        "blocked",       "deliveries",  "other"};
// The order matters for this list and those below as well. read_enum_value returns the index of
// the matching name, and the reader passes that index to ops.select to set the value.
constexpr const char* kTopics[] = {
    "thread",  "message", "label", "account", "draft", "outbox", "suggestion", "view",
    "contact", "setting", "llm",   "flow",    "mcp",   "sync",   "knowledge",  "approval"};
constexpr const char* kScopes[] = {"read", "draft", "organize", "send", "admin"};
constexpr const char* kOrigins[] = {"user", "ai", "rule", "workflow", "mcp", "system"};
// These seven names also occur in kSystemViews, but at other positions: "notifications" is 1 here
// and 4 there, "spam" is 4 here and 7 there. An index or a cast from one enumeration does not fit
// the other.
constexpr const char* kCategories[] = {"primary", "notifications", "paper_trail", "bullshit",
                                       "spam",    "deliveries",    "other"};
constexpr const char* kNotificationKinds[] = {
    "urgent",      "vip",          "otp",    "track_reply", "track_no_reply",     "snooze_return",
    "send_failed", "send_unknown", "reauth", "sync_error",  "approval_requested", "todo_reminder"};
constexpr const char* kAutonomy[] = {"suggest", "apply", "silent"};
constexpr const char* kTasks[] = {
    "classify",      "draft_reply", "proof",          "translate", "style_profile",
    "view_preview",  "workflow",    "contact_enrich", "knowledge", "research",
    "contract_diff", "auto_track",  "calendar_ai"};
constexpr const char* kProviders[] = {"anthropic", "openai", "ollama", "orvel", "openrouter"};
constexpr const char* kPolicyScopes[] = {"sender", "domain"};
constexpr const char* kImagePolicies[] = {"always", "primary_only", "never"};
constexpr const char* kPartStats[] = {"accepted", "declined", "tentative"};
constexpr const char* kUnsubMethods[] = {"one_click", "mailto", "browser"};

// Names is deduced as a reference to the array, so its length is kept and values() sees the whole
// list; a plain pointer parameter would lose it. E cannot be deduced and must be named by the
// caller. The result is returned by value and lives in the caller's static.
template <class E, class Names>
TypeInfo plain_enum(const char* name, const Names& names, const char* description = "") {
  return EnumBuilder<E>(name).values(names).describe(description).build();
}
}  // namespace

// Tells a built-in view from a user view. The comparison is exact and case-sensitive: "gated"
// gives index 3, while "v:12" matches none of the eleven names and gives an empty optional.
std::optional<SystemView> ViewKey::as_system() const {
  // The bound comes from the array itself, so a name added to the list is searched without a
  // change here.
  for (std::size_t k = 0; k < std::size(kSystemViews); ++k) {
    if (key_ == kSystemViews[k]) return static_cast<SystemView>(k);
  }
  return std::nullopt;
}

ORVEL_CONTRACT_TYPE(ViewKey) {
  // For a newtype the reader simply reads the wrapped string. Whether the key names a built-in
  // view is decided later, when as_system is called.
  static const TypeInfo info = newtype_info(
      "ViewKey", &ViewKey::key_,
      "The key of one view in the view bar: a built-in view name, or \"v:\" followed by the "
      "decimal id of a user view.",
      true);
  return info;
}

ORVEL_CONTRACT_TYPE(SystemView) {
  // The declaration uses the same array as ViewKey::as_system, so the names accepted as a
  // SystemView and those recognised in a key stay the same.
  static const TypeInfo info =
      plain_enum<SystemView>("SystemView", kSystemViews, "A built-in view of the view bar.");
  return info;
}
ORVEL_CONTRACT_TYPE(Topic) {
  // No description is given here, so the empty default of plain_enum is used.
  static const TypeInfo info = plain_enum<Topic>("Topic", kTopics);
  return info;
}
ORVEL_CONTRACT_TYPE(Scope) {
  static const TypeInfo info = plain_enum<Scope>("Scope", kScopes);
  return info;
}
ORVEL_CONTRACT_TYPE(Origin) {
  static const TypeInfo info = plain_enum<Origin>("Origin", kOrigins);
  return info;
}
ORVEL_CONTRACT_TYPE(Category) {
  static const TypeInfo info = plain_enum<Category>("Category", kCategories);
  return info;
}
ORVEL_CONTRACT_TYPE(NotificationKind) {
  static const TypeInfo info = plain_enum<NotificationKind>("NotificationKind", kNotificationKinds);
  return info;
}
ORVEL_CONTRACT_TYPE(Autonomy) {
  static const TypeInfo info = plain_enum<Autonomy>("Autonomy", kAutonomy);
  return info;
}
ORVEL_CONTRACT_TYPE(Task) {
  static const TypeInfo info = plain_enum<Task>("Task", kTasks);
  return info;
}
ORVEL_CONTRACT_TYPE(LlmProvider) {
  static const TypeInfo info = plain_enum<LlmProvider>("LlmProvider", kProviders);
  return info;
}
ORVEL_CONTRACT_TYPE(PolicyScope) {
  // Not to be confused with Scope above: this one holds "sender" and "domain", that one runs from
  // "read" to "admin".
  static const TypeInfo info = plain_enum<PolicyScope>(
      "PolicyScope", kPolicyScopes, "The granularity of a sender-scoped policy.");
  return info;
}
ORVEL_CONTRACT_TYPE(ImagePolicy) {
  static const TypeInfo info = plain_enum<ImagePolicy>(
      "ImagePolicy", kImagePolicies,
      "When remote images of a message are loaded: always, only for mail in the primary "
      "view, or never.");
  return info;
}
ORVEL_CONTRACT_TYPE(PartStat) {
  static const TypeInfo info = plain_enum<PartStat>(
      "PartStat", kPartStats, "The participation status that an answer to an invitation sends.");
  return info;
}
ORVEL_CONTRACT_TYPE(UnsubMethod) {
  static const TypeInfo info = plain_enum<UnsubMethod>(
      "UnsubMethod", kUnsubMethods,
      "The route of an unsubscribe: the one-click POST, a mail to the list's address, or the "
      "unsubscribe page opened in the browser.");
  return info;
}

}  // namespace enums

// A member of the TypeOf specialisation cannot be defined from inside the nested enums namespace,
// so this definition stands after that namespace is closed.
const TypeInfo& TypeOf<enums::Badge>::get() {
  using namespace enums::badge;
  // Most badges are a bare tag; a field call adds data to the variant before it. For tracking,
  // "sentAt" may be absent or null, and both leave the member empty, whereas "until" is declared
  // without that allowance.
  static const TypeInfo info = UnionBuilder<enums::Badge>("Badge")
                                   .variant<Urgent>("urgent", "Urgent")
                                   .variant<Vip>("vip", "Vip")
                                   .variant<Invite>("invite", "Invite")
                                   .variant<BackFromSnooze>("backFromSnooze", "BackFromSnooze")
                                   .variant<NoReply>("noReply", "NoReply")
                                   .field("days", &NoReply::days)
                                   .variant<Pinned>("pinned", "Pinned")
                                   .variant<Tracking>("tracking", "Tracking")
                                   .field("until", &Tracking::until)
                                   .field("sentAt", &Tracking::sent_at, Presence::kOmitEmpty)
                                   .variant<Queued>("queued", "Queued")
                                   .variant<UnknownSend>("unknownSend", "UnknownSend")
                                   .variant<NewSender>("newSender", "NewSender")
                                   .variant<Lookalike>("lookalike", "Lookalike")
                                   .variant<AuthFail>("authFail", "AuthFail")
                                   .variant<Draft>("draft", "Draft")
                                   .variant<Lang>("lang", "Lang")
                                   .field("lang", &Lang::lang)
                                   .variant<Aside>("aside", "Aside")
                                   .variant<SnoozedUntil>("snoozedUntil", "SnoozedUntil")
                                   .field("until", &SnoozedUntil::until)
                                   .variant<Gated>("gated", "Gated")
                                   .variant<AiDraft>("aiDraft", "AiDraft")
                                   .build();
  return info;
}

}  // namespace orvel::contract
