// Declarations of the triage records: the model's verdict, rules and triage inputs.
#include "orvel/contract/types/triage.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::triage {

namespace {

// Raise the count in the same change that adds a name: a count that is too high compiles and
// leaves an empty name at the end of the list.
constexpr std::array<std::string_view, 4> kRuleKinds = {"sender", "domain", "list_id", "query"};
constexpr std::array<std::string_view, 2> kTodoOwners = {"me", "them"};
// "none" is a value like the others, so a verdict can fill suggested_action without proposing
// anything. "spam" and "spam_block" are separate values; code that handles one does not cover the
// other.
constexpr std::array<std::string_view, 9> kSuggestedActionKinds = {
    "none", "reply",      "archive",     "snooze",        "trash",
    "spam", "spam_block", "unsubscribe", "accept_invite",
};
// The names follow a parcel's way, but "problem" is no step after "picked_up"; it can arise at
// other points too. Do not take a higher position as a later state.
constexpr std::array<std::string_view, 8> kDeliveryStatuses = {
    "ordered",          "shipped",   "in_transit", "out_for_delivery",
    "ready_for_pickup", "delivered", "picked_up",  "problem",
};
constexpr std::array<std::string_view, 7> kReviewGroupKinds = {
    "suggestions", "recategorize",       "sender_rules", "contacts",
    "knowledge",   "workflow_approvals", "mcp_sends",
};

}  // namespace

ORVEL_CONTRACT_TYPE(RuleKind) {
  // Built on the first call and shared by later ones, as in the blocks below; the language guards
  // the initialisation of a local static against concurrent first calls.
  static const TypeInfo info = EnumBuilder<RuleKind>("RuleKind").values(kRuleKinds).build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoOwner) {
  static const TypeInfo info = EnumBuilder<TodoOwner>("TodoOwner").values(kTodoOwners).build();
  return info;
}

ORVEL_CONTRACT_TYPE(SuggestedActionKind) {
  static const TypeInfo info =
      EnumBuilder<SuggestedActionKind>("SuggestedActionKind").values(kSuggestedActionKinds).build();
  return info;
}

ORVEL_CONTRACT_TYPE(DeliveryStatus) {
  static const TypeInfo info =
      EnumBuilder<DeliveryStatus>("DeliveryStatus")
          .values(kDeliveryStatuses)
          .describe(
              "Where the parcel of an order stands, as a shipping or delivery notice "
              "states it.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ReviewGroupKind) {
  static const TypeInfo info =
      EnumBuilder<ReviewGroupKind>("ReviewGroupKind").values(kReviewGroupKinds).build();
  return info;
}

// ---- the classification verdict -----------------------------------------------------------

ORVEL_CONTRACT_TYPE(VerdictCategory) {
  // The answer and the confidence are separate keys, so an unsure yes and an unsure no stay
  // distinct; confidence means little unless it is read together with yes.
  static const TypeInfo info =
      RecordBuilder<VerdictCategory>("VerdictCategory")
          .field("yes", &VerdictCategory::yes)
          .field("confidence", &VerdictCategory::confidence)
          .field("why", &VerdictCategory::why)
          .describe(
              "The verdict on one category: whether the message belongs to it, the "
              "model's confidence and its short reason.")
          .build();
  return info;
}

// Each category has its own verdict, so several can be yes for one message, and nothing in this
// record makes exactly one of them true. deliveries and other are kDefaulted while the first five
// are not, so code must be ready for a verdict in which the model left these two out.
ORVEL_CONTRACT_TYPE(VerdictCategories) {
  static const TypeInfo info =
      RecordBuilder<VerdictCategories>("VerdictCategories")
          .field("primary", &VerdictCategories::primary)
          .field("notifications", &VerdictCategories::notifications)
          .field("paper_trail", &VerdictCategories::paper_trail)
          .field("bullshit", &VerdictCategories::bullshit)
          .field("spam", &VerdictCategories::spam)
          .field("deliveries", &VerdictCategories::deliveries, Presence::kDefaulted,
                 "Mail about the shipping, dispatch, transit, out-for-delivery, delivery or "
                 "pickup of an order.")
          .field("other", &VerdictCategories::other, Presence::kDefaulted,
                 "Mail written by a person but not really aimed at the owner: he is in Cc or "
                 "one of many recipients, or it is a conversation between others, and no "
                 "action is expected from him.")
          .build();
  return info;
}

// Gives a yes or no with its reason but, unlike VerdictCategory, no confidence, so a reader has no
// number to hold against a threshold.
ORVEL_CONTRACT_TYPE(VerdictFlag) {
  static const TypeInfo info = RecordBuilder<VerdictFlag>("VerdictFlag")
                                   .field("yes", &VerdictFlag::yes)
                                   .field("why", &VerdictFlag::why)
                                   .build();
  return info;
}

// The key ties an answer to its view. The fixed categories need no such key, because there the
// field name says which one is meant. No reason is given here, so none can be shown.
ORVEL_CONTRACT_TYPE(VerdictCustomView) {
  static const TypeInfo info = RecordBuilder<VerdictCustomView>("VerdictCustomView")
                                   .field("key", &VerdictCustomView::key)
                                   .field("yes", &VerdictCustomView::yes)
                                   .field("confidence", &VerdictCustomView::confidence)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(VerdictSuggestedAction) {
  static const TypeInfo info =
      RecordBuilder<VerdictSuggestedAction>("VerdictSuggestedAction")
          .field("kind", &VerdictSuggestedAction::kind)
          .field("preset_id", &VerdictSuggestedAction::preset_id, Presence::kOptional)
          .field("why", &VerdictSuggestedAction::why)
          .build();
  return info;
}

// Read due and due_explicit together. A deadline that the mail states comes with true. A date that
// the model proposes comes with false or null and may be moved, so a proposed Saturday does not
// stay on the weekend. Taking null as true would pin dates that nobody set.
ORVEL_CONTRACT_TYPE(VerdictTodo) {
  static const TypeInfo info =
      RecordBuilder<VerdictTodo>("VerdictTodo")
          .field("text", &VerdictTodo::text)
          .field("due", &VerdictTodo::due, Presence::kOptional,
                 "The deadline as written: an ISO date or date-time.")
          .field("owner", &VerdictTodo::owner)
          .field("due_explicit", &VerdictTodo::due_explicit, Presence::kDefaulted,
                 "True when the mail itself states this deadline; false or null when the date "
                 "is a proposal, which is spread by the owner's load and moved off weekends.")
          .build();
  return info;
}

// Each of the seven keys is optional by itself: a paper can have a number but no amount, or an
// amount without a currency. Check currency before showing or adding up amounts.
ORVEL_CONTRACT_TYPE(VerdictPaper) {
  static const TypeInfo info =
      RecordBuilder<VerdictPaper>("VerdictPaper")
          .field("vendor", &VerdictPaper::vendor, Presence::kOptional)
          .field("amount_minor", &VerdictPaper::amount_minor, Presence::kOptional)
          .field("currency", &VerdictPaper::currency, Presence::kOptional)
          .field("vat_minor", &VerdictPaper::vat_minor, Presence::kOptional)
          .field("number", &VerdictPaper::number, Presence::kOptional)
          .field("issued", &VerdictPaper::issued, Presence::kOptional)
          .field("due", &VerdictPaper::due, Presence::kOptional)
          .build();
  return info;
}

// Both parts are optional, so an object with neither is possible; it is not the same as a null
// meeting in LlmVerdict.
ORVEL_CONTRACT_TYPE(VerdictMeeting) {
  static const TypeInfo info = RecordBuilder<VerdictMeeting>("VerdictMeeting")
                                   .field("when", &VerdictMeeting::when, Presence::kOptional)
                                   .field("what", &VerdictMeeting::what, Presence::kOptional)
                                   .build();
  return info;
}

// This record and its parts spell their keys in snake_case, while the rule and operation inputs
// further down use camelCase. A new verdict key should follow the first style, since the strings
// here are the names looked for in the model's output.
ORVEL_CONTRACT_TYPE(LlmVerdict) {
  // delivery_status has effects beyond display: "picked_up" leads to the archive suggestion, while
  // "ready_for_pickup" does not, as the parcel still waits for the owner. Null means that the mail
  // is no delivery notice, not that the state is a problem.
  static const TypeInfo info =
      RecordBuilder<LlmVerdict>("LlmVerdict")
          .field("categories", &LlmVerdict::categories)
          .field("urgent", &LlmVerdict::urgent)
          .field("custom_views", &LlmVerdict::custom_views)
          .field("suggested_action", &LlmVerdict::suggested_action)
          .field("todos", &LlmVerdict::todos)
          .field("paper", &LlmVerdict::paper, Presence::kOptional)
          .field("meeting", &LlmVerdict::meeting, Presence::kOptional)
          .field("one_liner", &LlmVerdict::one_liner, Presence::kOptional)
          .field("needs_reply", &LlmVerdict::needs_reply)
          .field("commitments_requested", &LlmVerdict::commitments_requested)
          .field("delivery_status", &LlmVerdict::delivery_status, Presence::kDefaulted,
                 "Where the parcel of a shipping or delivery notice stands; null for other "
                 "mail. \"delivered\" and \"picked_up\" lead to the suggestion to archive the "
                 "message as delivered.")
          .describe("The output of one classification call, for one message.")
          .build();
  return info;
}

// ---- rules --------------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(RuleInput) {
  // A missing flag is not false here. Without applyToPast the matching Inbox mail is re-routed at
  // once, so a caller who wants to leave it alone must send false. Without aiMayLift a rule that
  // holds false keeps false, while a new rule starts with true. Reading either key as a plain bool
  // would lose these cases.
  static const TypeInfo info =
      RecordBuilder<RuleInput>("RuleInput", Strictness::kStrict)
          .field("ruleId", &RuleInput::rule_id, Presence::kOptional)
          .field("kind", &RuleInput::kind)
          .field("matcher", &RuleInput::matcher)
          .field("route", &RuleInput::route)
          .field("archive", &RuleInput::archive, Presence::kOptional)
          .field("accountIds", &RuleInput::account_ids, Presence::kOptional)
          .field("applyToPast", &RuleInput::apply_to_past, Presence::kOmitEmpty,
                 "Whether to also re-route, at once, the Inbox mail that the rule matches now. "
                 "Absent means true.")
          .field("aiMayLift", &RuleInput::ai_may_lift, Presence::kOmitEmpty,
                 "Whether the classification may lift a matching message out of the rule's "
                 "route. Absent keeps the rule's value; a new rule gets true.")
          .build();
  return info;
}

// One variant serves both creating and changing, and removal needs just the id. The copy of the
// rule in a delete has to be taken before the removal, because afterwards there is no rule left to
// read; it may be absent, so History must cope without it.
ORVEL_CONTRACT_TYPE(RuleEdit) {
  // Each field() belongs to the variant opened before it. That is how the key "rule" can occur
  // twice: on RuleEditUpsert as the rule to store, on RuleEditDelete as the display copy. Keep
  // fields with their variant when reordering.
  static const TypeInfo info =
      UnionBuilder<RuleEdit>("RuleEdit")
          .always_buffered()
          .variant<RuleEditUpsert>("upsert", "Upsert")
          .field("rule", &RuleEditUpsert::rule)
          .variant<RuleEditDelete>("delete", "Delete")
          .field("ruleId", &RuleEditDelete::rule_id)
          .field("rule", &RuleEditDelete::rule, Presence::kOmitEmpty,
                 "The rule as it was before it was removed (its matcher and route), so that "
                 "History can name it; for display only.")
          .describe(
              "The payload of the action kind ruleEdit: a rule created or changed, or "
              "removed.")
          .build();
  return info;
}

// ---- operation inputs ---------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(ReviewListInput) {
  // Both keys may be left out, so an empty object is a valid request.
  static const TypeInfo info =
      RecordBuilder<ReviewListInput>("ReviewListInput", Strictness::kStrict)
          .field("accountIds", &ReviewListInput::account_ids, Presence::kOptional)
          .field("groups", &ReviewListInput::groups, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SuggestionIdsInput) {
  static const TypeInfo info =
      RecordBuilder<SuggestionIdsInput>("SuggestionIdsInput", Strictness::kStrict)
          .field("suggestionIds", &SuggestionIdsInput::suggestion_ids)
          .build();
  return info;
}

// One reason covers the whole list, so suggestions rejected for different reasons need separate
// requests.
ORVEL_CONTRACT_TYPE(RejectManyInput) {
  static const TypeInfo info =
      RecordBuilder<RejectManyInput>("RejectManyInput", Strictness::kStrict)
          .field("suggestionIds", &RejectManyInput::suggestion_ids)
          .field("reason", &RejectManyInput::reason, Presence::kOptional)
          .build();
  return info;
}

// Takes a single id, where SuggestionIdsInput and RejectManyInput take several; a batch needs one
// request for each suggestion.
ORVEL_CONTRACT_TYPE(AcceptAlwaysInput) {
  static const TypeInfo info =
      RecordBuilder<AcceptAlwaysInput>("AcceptAlwaysInput", Strictness::kStrict)
          .field("suggestionId", &AcceptAlwaysInput::suggestion_id)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleIdInput) {
  static const TypeInfo info = RecordBuilder<RuleIdInput>("RuleIdInput", Strictness::kStrict)
                                   .field("ruleId", &RuleIdInput::rule_id)
                                   .build();
  return info;
}

// One route and one applyToPast value cover the whole request, so entries meant for different
// routes need separate requests. There is no aiMayLift key as in RuleInput, so the caller cannot
// choose that value here.
ORVEL_CONTRACT_TYPE(RuleAddManyInput) {
  static const TypeInfo info =
      RecordBuilder<RuleAddManyInput>("RuleAddManyInput", Strictness::kStrict)
          .field("route", &RuleAddManyInput::route)
          .field("entries", &RuleAddManyInput::entries)
          .field("accountIds", &RuleAddManyInput::account_ids, Presence::kOptional)
          .field("applyToPast", &RuleAddManyInput::apply_to_past, Presence::kOmitEmpty)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleCandidatesInput) {
  static const TypeInfo info =
      RecordBuilder<RuleCandidatesInput>("RuleCandidatesInput", Strictness::kStrict)
          .field("accountIds", &RuleCandidatesInput::account_ids, Presence::kOptional)
          .build();
  return info;
}

// Neither key is needed, so the code that serves the request has to supply a value for whichever
// is missing.
ORVEL_CONTRACT_TYPE(HomeBriefInput) {
  static const TypeInfo info =
      RecordBuilder<HomeBriefInput>("HomeBriefInput", Strictness::kStrict)
          .field("scope", &HomeBriefInput::scope, Presence::kOptional)
          .field("showUpcomingTodos", &HomeBriefInput::show_upcoming_todos, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::types::triage

namespace orvel::contract {

// Adds each type described in this file once, and a new type needs its line here besides its
// block. Related types are grouped, with SuggestedActionKind next to VerdictSuggestedAction, and
// do not follow the order of the blocks, so look for a missing line by name and not by position.
void register_triage_types(Catalogue& catalogue) {
  namespace t = types::triage;
  catalogue.add<t::VerdictCategory>();
  catalogue.add<t::VerdictCategories>();
  catalogue.add<t::VerdictFlag>();
  catalogue.add<t::VerdictCustomView>();
  catalogue.add<t::VerdictSuggestedAction>();
  catalogue.add<t::SuggestedActionKind>();
  catalogue.add<t::VerdictTodo>();
  catalogue.add<t::TodoOwner>();
  catalogue.add<t::VerdictPaper>();
  catalogue.add<t::VerdictMeeting>();
  catalogue.add<t::DeliveryStatus>();
  catalogue.add<t::LlmVerdict>();
  catalogue.add<t::RuleKind>();
  catalogue.add<t::RuleInput>();
  catalogue.add<t::RuleEdit>();
  catalogue.add<t::HomeBriefInput>();
  catalogue.add<t::ReviewGroupKind>();
  catalogue.add<t::ReviewListInput>();
  catalogue.add<t::SuggestionIdsInput>();
  catalogue.add<t::RejectManyInput>();
  catalogue.add<t::AcceptAlwaysInput>();
  catalogue.add<t::RuleIdInput>();
  catalogue.add<t::RuleAddManyInput>();
  catalogue.add<t::RuleCandidatesInput>();
}

}  // namespace orvel::contract
