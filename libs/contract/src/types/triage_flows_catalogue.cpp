// Registers the published triage, body-fact, workflow, knowledge, view and saved-search
// records.
#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/view_edits.h"

namespace orvel::contract {

// Walks four namespaces in turn (triage, body, flows, query) and adds their types to the catalogue
// it is given. The short aliases are local to the function and come just before the calls that use
// them. Enumerations and records go through the same add call, and each type appears once in the
// list.
void register_triage_flow_types(Catalogue& catalogue) {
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
  // The triage list holds what operations take in, such as RuleAddManyInput. Answer records such
  // as RuleAddManyOutput are not added here, so describing a new one in triage_op_results.cpp does
  // not by itself bring it into the catalogue through this function.
  catalogue.add<t::RuleCandidatesInput>();

  // Facts stored beside a message body and read back by triage.
  namespace b = types::body;
  catalogue.add<b::Span>();
  catalogue.add<b::QuoteKind>();
  catalogue.add<b::QuoteSpan>();
  catalogue.add<b::LinkKind>();
  catalogue.add<b::LinkEntry>();

  namespace f = types::flows;
  catalogue.add<f::KnowledgeTier>();
  catalogue.add<f::KnowledgeEntityKind>();
  catalogue.add<f::KnowledgeVerdict>();
  catalogue.add<f::KnowledgeSourceState>();
  catalogue.add<f::EntityRef>();
  catalogue.add<f::KnowledgeItemInput>();
  catalogue.add<f::KnowledgeFactInput>();
  catalogue.add<f::KnowledgeEdit>();
  catalogue.add<f::FlowParamValue>();
  catalogue.add<f::FlowEdit>();

  namespace q = types::query;
  catalogue.add<q::ViewDefKind>();
  catalogue.add<q::ViewDefInput>();
  catalogue.add<q::ViewEdit>();
  catalogue.add<q::SavedSearchUpsertInput>();
  catalogue.add<q::SavedSearchEdit>();
}

}  // namespace orvel::contract
