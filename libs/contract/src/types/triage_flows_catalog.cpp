// Registers the published triage, body-fact, workflow, knowledge, view and saved-search
// records.
#include "orvel/contract/catalog.h"
#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/view_edits.h"

namespace orvel::contract {

// Fills the catalog passed in by the caller with one add call per type. Each type is named only as
// a template argument, so no value of it is needed here. The function returns nothing and keeps no
// state, so its whole effect is on that argument. The list is kept by hand: a type left off it
// still compiles and simply is not added by this function.
void register_triage_flow_types(Catalog& catalog) {
  namespace t = types::triage;
  catalog.add<t::VerdictCategory>();
  catalog.add<t::VerdictCategories>();
  catalog.add<t::VerdictFlag>();
  catalog.add<t::VerdictCustomView>();
  catalog.add<t::VerdictSuggestedAction>();
  catalog.add<t::SuggestedActionKind>();
  catalog.add<t::VerdictTodo>();
  catalog.add<t::TodoOwner>();
  catalog.add<t::VerdictPaper>();
  catalog.add<t::VerdictMeeting>();
  catalog.add<t::DeliveryStatus>();
  catalog.add<t::LlmVerdict>();
  catalog.add<t::RuleKind>();
  catalog.add<t::RuleInput>();
  catalog.add<t::RuleEdit>();
  catalog.add<t::HomeBriefInput>();
  catalog.add<t::ReviewGroupKind>();
  catalog.add<t::ReviewListInput>();
  catalog.add<t::SuggestionIdsInput>();
  catalog.add<t::RejectManyInput>();
  catalog.add<t::AcceptAlwaysInput>();
  catalog.add<t::RuleIdInput>();
  catalog.add<t::RuleAddManyInput>();
  catalog.add<t::RuleCandidatesInput>();

  // Facts stored beside a message body and read back by triage.
  namespace b = types::body;
  catalog.add<b::Span>();
  catalog.add<b::QuoteKind>();
  catalog.add<b::QuoteSpan>();
  catalog.add<b::LinkKind>();
  catalog.add<b::LinkEntry>();

  namespace f = types::flows;
  // The knowledge types are reached through types::flows, the same namespace as FlowEdit, so both
  // sets share one alias.
  catalog.add<f::KnowledgeTier>();
  catalog.add<f::KnowledgeEntityKind>();
  catalog.add<f::KnowledgeVerdict>();
  catalog.add<f::KnowledgeSourceState>();
  catalog.add<f::EntityRef>();
  catalog.add<f::KnowledgeItemInput>();
  catalog.add<f::KnowledgeFactInput>();
  catalog.add<f::KnowledgeEdit>();
  catalog.add<f::FlowParamValue>();
  catalog.add<f::FlowEdit>();

  namespace q = types::query;
  // Saved searches and views both come from types::query, although the function is named for
  // triage.
  catalog.add<q::ViewDefKind>();
  catalog.add<q::ViewDefInput>();
  catalog.add<q::ViewEdit>();
  catalog.add<q::SavedSearchUpsertInput>();
  catalog.add<q::SavedSearchEdit>();
}

}  // namespace orvel::contract
