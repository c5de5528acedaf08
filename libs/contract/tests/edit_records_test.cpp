// Journaled edit records: workflows, knowledge, views and saved searches. They travel inside
// action kinds, so besides parsed values they must read back from the journal's stored text.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/schema.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/view_edits.h"
#include "round_trip_support.h"

// A stand-in for the action kinds that carry an edit under "edit": inside them the edit is
// buffered union content, as it is in a request and in the journal's stored text.
namespace edit_test {
namespace t = orvel::contract::types;
struct ViewEditAction {
  t::query::ViewEdit edit;
  friend bool operator==(const ViewEditAction&, const ViewEditAction&) = default;
};
struct SavedSearchEditAction {
  t::query::SavedSearchEdit edit;
  friend bool operator==(const SavedSearchEditAction&, const SavedSearchEditAction&) = default;
};
struct RuleEditAction {
  t::triage::RuleEdit edit;
  friend bool operator==(const RuleEditAction&, const RuleEditAction&) = default;
};
struct KnowledgeAction {
  t::flows::KnowledgeEdit edit;
  friend bool operator==(const KnowledgeAction&, const KnowledgeAction&) = default;
};
struct FlowEditAction {
  t::flows::FlowEdit edit;
  friend bool operator==(const FlowEditAction&, const FlowEditAction&) = default;
};
using JournaledEdit = std::variant<ViewEditAction, SavedSearchEditAction, RuleEditAction,
                                   KnowledgeAction, FlowEditAction>;
ORVEL_CONTRACT_TYPE(JournaledEdit) {
  using namespace orvel::contract;
  static const TypeInfo info =
      UnionBuilder<JournaledEdit>("JournaledEdit", "kind")
          .variant<ViewEditAction>("viewEdit", "ViewEdit")
          .field("edit", &ViewEditAction::edit)
          .variant<SavedSearchEditAction>("savedSearchEdit", "SavedSearchEdit")
          .field("edit", &SavedSearchEditAction::edit)
          .variant<RuleEditAction>("ruleEdit", "RuleEdit")
          .field("edit", &RuleEditAction::edit)
          .variant<KnowledgeAction>("knowledgeUpsert", "KnowledgeUpsert")
          .field("edit", &KnowledgeAction::edit)
          .variant<FlowEditAction>("flowEdit", "FlowEdit")
          .field("edit", &FlowEditAction::edit)
          .unpublished()
          .build();
  return info;
}
}  // namespace edit_test

namespace orvel::contract::types {
namespace {

using contract::testing::expect_read;
using contract::testing::expect_round_trip;
using contract::testing::read_as;
using contract::testing::ReadCase;
using contract::testing::RoundTripCase;
using flows::FlowEdit;
using flows::FlowParamValue;
using flows::KnowledgeEdit;
using flows::KnowledgeFactInput;
using flows::KnowledgeItemInput;
using query::SavedSearchEdit;
using query::SavedSearchUpsertInput;
using query::ViewDefInput;
using query::ViewEdit;
using K = DecodeErrorKind;

// ---- workflows ----------------------------------------------------------------------------

TEST(FlowEdit, RoundTrips) {
  const RoundTripCase cases[] = {
      {R"({"type":"created","flowId":7,"name":"Paper trail"})",
       R"({"type":"created","flowId":7,"name":"Paper trail"})"},
      {R"({"type":"delete","flowId":7})", R"({"type":"delete","flowId":7})"},
      {R"({"type":"delete","flowId":7,"name":null})", R"({"type":"delete","flowId":7})"},
      {R"({"name":"Paper trail","flowId":-7,"type":"delete"})",
       R"({"type":"delete","flowId":-7,"name":"Paper trail"})"},
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},"accountIds":[],)"
       R"("switched":true})",
       R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},"accountIds":[],)"
       R"("switched":true})"},
      // Parameters come out in byte order of their names; account ids keep order and repeats.
      {R"({"type":"updated","flowId":1,"name":"n","enabled":false,"switched":false,)"
       R"("accountIds":[3,1,3],"params":{"b":{"type":"list","values":["x",""]},)"
       R"("A":{"type":"mcpTarget","serverId":4,"tool":"search","note":1},)"
       R"("a":{"type":"number","value":3},"c":{"type":"view","value":"v:2"},)"
       R"("d":{"type":"folder","path":"Downloads"},"e":{"type":"bool","value":true},)"
       R"("f":{"type":"text","value":"hi"}}})",
       R"({"type":"updated","flowId":1,"name":"n","enabled":false,"params":{)"
       R"("A":{"type":"mcpTarget","serverId":4,"tool":"search"},)"
       R"("a":{"type":"number","value":3.0},"b":{"type":"list","values":["x",""]},)"
       R"("c":{"type":"view","value":"v:2"},"d":{"type":"folder","path":"Downloads"},)"
       R"("e":{"type":"bool","value":true},"f":{"type":"text","value":"hi"}},)"
       R"("accountIds":[3,1,3],"switched":false})"},
  };
  for (const auto& c : cases) expect_round_trip<FlowEdit>(c);
}

TEST(FlowEdit, Strictness) {
  const ReadCase cases[] = {
      {"created without name", read_as<FlowEdit>, R"({"type":"created","flowId":7})",
       K::kMissingField, "`name`"},
      {"created without id", read_as<FlowEdit>, R"({"type":"created","name":"x"})", K::kMissingField,
       "`flowId`"},
      {"id as text", read_as<FlowEdit>, R"({"type":"delete","flowId":"7"})", K::kInvalidType},
      {"id with fraction", read_as<FlowEdit>, R"({"type":"delete","flowId":7.0})", K::kInvalidType},
      {"id above i64", read_as<FlowEdit>, R"({"type":"delete","flowId":9223372036854775808})",
       K::kInvalidValue},
      {"delete array without name", read_as<FlowEdit>, R"(["delete",7])", {}},
      {"delete array empty body", read_as<FlowEdit>, R"(["delete"])", K::kInvalidLength,
       "struct variant FlowEdit::Delete with 2 elements"},
      {"created array short", read_as<FlowEdit>, R"(["created",7])", K::kInvalidLength,
       "invalid length 1"},
      {"created array long", read_as<FlowEdit>, R"(["created",7,"x",1])", K::kInvalidLength,
       "invalid length 3"},
      {"updated without switched", read_as<FlowEdit>,
       R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},"accountIds":[]})",
       K::kMissingField, "`switched`"},
      {"tag in other case", read_as<FlowEdit>, R"({"type":"Updated","flowId":1})",
       K::kUnknownVariant, "`created`, `updated`, `delete`"},
      {"params as array", read_as<FlowEdit>,
       R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":[],)"
       R"("accountIds":[],"switched":false})",
       K::kInvalidType},
      {"param without type", read_as<FlowEdit>,
       R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{"a":{"value":1}},)"
       R"("accountIds":[],"switched":false})",
       K::kMissingField, "`type`"},
      // A parameter lies in buffered content, where a variant index names the variant.
      {"param tag as index",
       read_as<FlowEdit>,
       R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":6,"values":[]}},"accountIds":[],"switched":false})",
       {}},
      {"param tag index too large", read_as<FlowEdit>,
       R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":7,"values":[]}},"accountIds":[],"switched":false})",
       K::kInvalidValue, "variant index 0 <= i < 7"},
      {"folder without path", read_as<FlowParamValue>, R"({"type":"folder"})", K::kMissingField,
       "`path`"},
      {"number as text", read_as<FlowParamValue>, R"({"type":"number","value":"3"})",
       K::kInvalidType},
      {"number null", read_as<FlowParamValue>, R"({"type":"number","value":null})", K::kInvalidType},
      {"negative integer number", read_as<FlowParamValue>, R"({"type":"number","value":-2})", {}},
      {"list with a number", read_as<FlowParamValue>, R"({"type":"list","values":["a",1]})",
       K::kInvalidType},
      {"list uses values", read_as<FlowParamValue>, R"({"type":"list","value":["a"]})",
       K::kMissingField, "`values`"},
      {"mcp target array", read_as<FlowParamValue>, R"(["mcpTarget",4,"search"])", {}},
      {"mcp target array short", read_as<FlowParamValue>, R"(["mcpTarget",4])", K::kInvalidLength,
       "struct variant FlowParamValue::McpTarget with 2 elements"},
      {"bool as number", read_as<FlowParamValue>, R"({"type":"bool","value":1})", K::kInvalidType},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(FlowEdit, NumberThatIsNotFiniteIsNotWritten) {
  FlowParamValue value = flows::FlowParamNumber{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(to_text(value).has_value());
  value = flows::FlowParamNumber{std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(to_value(value).has_value());
  EXPECT_FALSE(from_text<FlowParamValue>(R"({"type":"number","value":null})").has_value());
}

// ---- knowledge ----------------------------------------------------------------------------

TEST(KnowledgeEdit, RoundTrips) {
  const RoundTripCase cases[] = {
      {R"({"type":"delete","knowledgeItemId":7})", R"({"type":"delete","knowledgeItemId":7})"},
      {R"({"type":"delete","knowledgeItemId":7,"text":null})",
       R"({"type":"delete","knowledgeItemId":7})"},
      {R"({"type":"delete","knowledgeItemId":7,"text":"Anna moved"})",
       R"({"type":"delete","knowledgeItemId":7,"text":"Anna moved"})"},
      {R"({"type":"accept","knowledgeItemId":5,"extra":1})",
       R"({"type":"accept","knowledgeItemId":5})"},
      {R"({"type":"upsert","item":{"tier":"durable","text":"manager","contextGroupId":1}})",
       R"({"type":"upsert","item":{"knowledgeItemId":null,"entity":null,"tier":"durable",)"
       R"("text":"manager","validUntil":null,"contextGroupId":1,"sourceMessageId":null}})"},
      {R"({"type":"upsert","item":{"knowledgeItemId":3,"tier":{"current":null},)"
       R"("entity":{"type":"existing","knowledgeEntityId":9},"text":"in Berlin",)"
       R"("validUntil":1700000000000,"contextGroupId":-1,"sourceMessageId":44}})",
       R"({"type":"upsert","item":{"knowledgeItemId":3,)"
       R"("entity":{"type":"existing","knowledgeEntityId":9},"tier":"current",)"
       R"("text":"in Berlin","validUntil":1700000000000,"contextGroupId":-1,)"
       R"("sourceMessageId":44}})"},
      {R"({"type":"addSource","messageId":5,"state":"done","facts":[]})",
       R"({"type":"addSource","messageId":5,"note":null,"state":"done","facts":[]})"},
      {R"({"type":"addSource","messageId":5,"note":"keep","state":"skipped","facts":[)"
       R"({"tier":"current","text":"travelling","validUntil":null,"confidence":1,)"
       R"("entity":{"type":"new","kind":"company","name":"Partners"}}]})",
       R"({"type":"addSource","messageId":5,"note":"keep","state":"skipped","facts":[)"
       R"({"entity":{"type":"new","kind":"company","name":"Partners"},"tier":"current",)"
       R"("text":"travelling","validUntil":null}]})"},
      {R"({"type":"rate","messageId":5,"verdict":"not","deleteFacts":true})",
       R"({"type":"rate","messageId":5,"verdict":"not","note":null,"deleteFacts":true})"},
      {R"({"type":"removeSource","knowledgeSourceId":3,"deleteFacts":false,"extra":1})",
       R"({"type":"removeSource","knowledgeSourceId":3,"deleteFacts":false})"},
  };
  for (const auto& c : cases) expect_round_trip<KnowledgeEdit>(c);
}

TEST(KnowledgeEdit, Strictness) {
  const ReadCase cases[] = {
      {"rate without deleteFacts", read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":5,"verdict":"in"})", K::kMissingField, "`deleteFacts`"},
      {"verdict as object",
       read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":5,"verdict":{"in":null},"deleteFacts":false})",
       {}},
      // An edit body is buffered content, where the single-key enumeration form may also
      // carry an empty object; a record read straight from a parsed value may not.
      {"verdict as object with empty object",
       read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":5,"verdict":{"in":{}},"deleteFacts":false})",
       {}},
      {"tier with empty object outside an edit", read_as<KnowledgeItemInput>,
       R"({"tier":{"historical":{}},"text":"t","contextGroupId":2})", K::kInvalidType},
      {"verdict capitalised", read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":5,"verdict":"In","deleteFacts":false})", K::kUnknownVariant,
       "`in` or `not`"},
      {"deleteFacts as number", read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":5,"verdict":"in","deleteFacts":0})", K::kInvalidType},
      {"addSource without facts", read_as<KnowledgeEdit>,
       R"({"type":"addSource","messageId":5,"state":"done"})", K::kMissingField, "`facts`"},
      {"addSource facts null", read_as<KnowledgeEdit>,
       R"({"type":"addSource","messageId":5,"state":"done","facts":null})", K::kInvalidType},
      {"item with extra key", read_as<KnowledgeEdit>,
       R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,"source":2}})",
       K::kUnknownField, "`sourceMessageId`"},
      {"item without context group", read_as<KnowledgeEdit>,
       R"({"type":"upsert","item":{"tier":"durable","text":"m"}})", K::kMissingField,
       "`contextGroupId`"},
      {"item context group null", read_as<KnowledgeEdit>,
       R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":null}})",
       K::kInvalidType},
      {"new entity without name", read_as<KnowledgeFactInput>,
       R"({"tier":"current","text":"t","entity":{"type":"new","kind":"company"}})", K::kMissingField,
       "`name`"},
      {"entity as text", read_as<KnowledgeFactInput>,
       R"({"tier":"current","text":"t","entity":"existing"})", K::kInvalidType},
      {"entity kind unknown", read_as<KnowledgeFactInput>,
       R"({"tier":"current","text":"t","entity":{"type":"new","kind":"team","name":"x"}})",
       K::kUnknownVariant, "`person`, `company`, `project`"},
      // Inside an edit the entity is buffered content, where its tag may be an index.
      {"nested entity tag as index",
       read_as<KnowledgeEdit>,
       R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
       R"("entity":{"type":1,"kind":"person","name":"Anna"}}})",
       {}},
      {"message id above i64", read_as<KnowledgeEdit>,
       R"({"type":"accept","knowledgeItemId":9223372036854775808})", K::kInvalidValue},
      {"message id with fraction", read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":5.0,"verdict":"in","deleteFacts":true})", K::kInvalidType},
      {"negative message id",
       read_as<KnowledgeEdit>,
       R"({"type":"rate","messageId":-5,"verdict":"in","deleteFacts":true})",
       {}},
      {"tier as number", read_as<KnowledgeFactInput>, R"({"tier":1,"text":"t"})", K::kInvalidType,
       "string or map"},
      {"tier with two names", read_as<KnowledgeFactInput>,
       R"({"tier":{"current":null,"durable":null},"text":"t"})", K::kInvalidValue,
       "map with a single key"},
      {"no tag", read_as<KnowledgeEdit>, R"({"knowledgeItemId":7})", K::kMissingField, "`type`"},
      {"tag capitalised", read_as<KnowledgeEdit>, R"({"type":"Accept","knowledgeItemId":7})",
       K::kUnknownVariant, "`removeSource`"},
      // Edits only ever travel inside an action body, so alone they read as buffered content too.
      {"tag index at top level", read_as<KnowledgeEdit>, R"({"type":2,"knowledgeItemId":7})", {}},
      {"edit null", read_as<KnowledgeEdit>, "null", K::kInvalidType},
      {"delete array", read_as<KnowledgeEdit>, R"(["delete",7])", {}},
      {"accept array empty", read_as<KnowledgeEdit>, R"(["accept"])", K::kInvalidLength,
       "struct variant KnowledgeEdit::Accept with 1 element"},
      {"accept array long", read_as<KnowledgeEdit>, R"(["accept",7,8])", K::kInvalidLength,
       "1 element in sequence"},
      {"delete array long", read_as<KnowledgeEdit>, R"(["delete",7,"x",1])", K::kInvalidLength,
       "2 elements in sequence"},
      {"delete array with null text", read_as<KnowledgeEdit>, R"(["delete",7,null])", {}},
      {"rate array short", read_as<KnowledgeEdit>, R"(["rate",7,"in",null])", K::kInvalidLength},
      {"item input alone",
       read_as<KnowledgeItemInput>,
       R"({"tier":"historical","text":"t","contextGroupId":2})",
       {}},
      {"item input extra key", read_as<KnowledgeItemInput>,
       R"({"tier":"historical","text":"t","contextGroupId":2,"x":null})", K::kUnknownField},
      {"fact extra key", read_as<KnowledgeFactInput>, R"({"tier":"current","text":"t","x":1})", {}},
  };
  for (const auto& c : cases) expect_read(c);
}

// ---- views and saved searches -------------------------------------------------------------

TEST(ViewAndSavedSearchEdits, RoundTrips) {
  const RoundTripCase views[] = {
      {R"({"type":"upsert","view":{"kind":"manual","name":"Later"}})",
       R"({"type":"upsert","view":{"viewId":null,"kind":"manual","name":"Later","icon":null,)"
       R"("prompt":null,"rule":null,"accountIds":null,"visible":null}})"},
      {R"({"type":"upsert","view":{"viewId":4,"kind":{"prompt":null},"name":"Travel",)"
       R"("icon":"plane","prompt":"trips","rule":"from:air","accountIds":[],"visible":false}})",
       R"({"type":"upsert","view":{"viewId":4,"kind":"prompt","name":"Travel",)"
       R"("icon":"plane","prompt":"trips","rule":"from:air","accountIds":[],"visible":false}})"},
      {R"({"type":"delete","viewId":12})", R"({"type":"delete","viewId":12})"},
      {R"({"viewId":12,"type":"delete","name":"Old","extra":{}})",
       R"({"type":"delete","viewId":12,"name":"Old"})"},
      {R"({"type":"reorder","viewIds":[]})", R"({"type":"reorder","viewIds":[]})"},
      {R"({"type":"reorder","viewIds":[1,1,-3]})", R"({"type":"reorder","viewIds":[1,1,-3]})"},
      {R"({"type":"setVisible","viewId":4,"visible":false})",
       R"({"type":"setVisible","viewId":4,"visible":false})"},
  };
  for (const auto& c : views) expect_round_trip<ViewEdit>(c);

  const RoundTripCase searches[] = {
      {R"({"type":"upsert","search":{"name":"Bills","query":""}})",
       R"({"type":"upsert","search":{"savedSearchId":null,"name":"Bills","query":""}})"},
      {R"({"type":"upsert","search":{"savedSearchId":2,"name":"Bills","query":"is:unread"}})",
       R"({"type":"upsert","search":{"savedSearchId":2,"name":"Bills","query":"is:unread"}})"},
      {R"({"type":"delete","savedSearchId":2,"name":null})",
       R"({"type":"delete","savedSearchId":2})"},
      {R"({"type":"delete","savedSearchId":2,"name":"Bills"})",
       R"({"type":"delete","savedSearchId":2,"name":"Bills"})"},
  };
  for (const auto& c : searches) expect_round_trip<SavedSearchEdit>(c);
}

TEST(ViewAndSavedSearchEdits, Strictness) {
  const ReadCase cases[] = {
      {"visible null", read_as<ViewEdit>, R"({"type":"setVisible","viewId":4,"visible":null})",
       K::kInvalidType},
      {"visible missing", read_as<ViewEdit>, R"({"type":"setVisible","viewId":4})", K::kMissingField,
       "`visible`"},
      {"both missing names the first", read_as<ViewEdit>, R"({"type":"setVisible"})",
       K::kMissingField, "`viewId`"},
      {"tag case differs", read_as<ViewEdit>, R"({"type":"SetVisible","viewId":4})",
       K::kUnknownVariant, "`setVisible`"},
      {"delete array", read_as<ViewEdit>, R"(["delete",9])", {}},
      {"delete array empty", read_as<ViewEdit>, R"(["delete"])", K::kInvalidLength,
       "invalid length 0"},
      {"delete array long", read_as<ViewEdit>, R"(["delete",9,"n",1])", K::kInvalidLength},
      {"view ids null", read_as<ViewEdit>, R"({"type":"reorder","viewIds":null})", K::kInvalidType},
      {"view id as text", read_as<ViewEdit>, R"({"type":"delete","viewId":"1"})", K::kInvalidType},
      {"view id above i64", read_as<ViewEdit>, R"({"type":"delete","viewId":9223372036854775808})",
       K::kInvalidValue},
      {"definition extra key", read_as<ViewEdit>,
       R"({"type":"upsert","view":{"kind":"manual","name":"n","color":"red"}})", K::kUnknownField,
       "`visible`"},
      {"definition without kind and name", read_as<ViewDefInput>, "{}", K::kMissingField, "`kind`"},
      {"kind unknown", read_as<ViewDefInput>, R"({"kind":"custom","name":"n"})", K::kUnknownVariant,
       "`system`, `manual`, `prompt`, `rule`"},
      {"kind as object inside an edit",
       read_as<ViewEdit>,
       R"({"type":"upsert","view":{"kind":{"prompt":{}},"name":"n"}})",
       {}},
      {"kind with value", read_as<ViewDefInput>, R"({"kind":{"prompt":1},"name":"n"})",
       K::kInvalidType, "unit"},
      {"kind empty object", read_as<ViewDefInput>, R"({"kind":{},"name":"n"})", K::kInvalidValue,
       "map with a single key"},
      {"kind as number", read_as<ViewDefInput>, R"({"kind":2,"name":"n"})", K::kInvalidType,
       "string or map"},
      {"rule as object", read_as<ViewDefInput>, R"({"kind":"rule","name":"n","rule":{"op":"and"}})",
       K::kInvalidType},
      {"definition short array", read_as<ViewDefInput>,
       R"([null,"manual","n",null,null,null,null])", K::kInvalidLength,
       "struct ViewDefInput with 8 elements"},
      {"search without id", read_as<SavedSearchUpsertInput>, R"({"name":"n","query":"q"})", {}},
      {"search extra key", read_as<SavedSearchUpsertInput>,
       R"({"name":"n","query":"q","pinned":true})", K::kUnknownField, "`query`"},
      {"search without query", read_as<SavedSearchEdit>,
       R"({"type":"upsert","search":{"name":"n"}})", K::kMissingField, "`query`"},
      {"saved search tag index too large", read_as<SavedSearchEdit>,
       R"({"type":2,"savedSearchId":1})", K::kInvalidValue, "variant index 0 <= i < 2"},
      {"saved search tag index", read_as<SavedSearchEdit>, R"({"type":1,"savedSearchId":1})", {}},
  };
  for (const auto& c : cases) expect_read(c);
}

// ---- inside an action ---------------------------------------------------------------------

// Buffered content names a variant by its index too, and takes an empty object as the value
// of an enumeration's single-key form; the guards count each union's own variants.
TEST(EditsInsideAnAction, TagsMayBeIndicesBoundedByEachUnion) {
  using edit_test::JournaledEdit;
  auto in = [](const char* kind, const char* edit) {
    return std::string(R"({"kind":")") + kind + R"(","edit":)" + edit + "}";
  };
  struct Case {
    std::string input;
    std::optional<K> error;
    const char* mentions = "";
  };
  const Case cases[] = {
      {in("viewEdit", R"({"type":3,"viewId":4,"visible":true})"), {}},
      {in("viewEdit", R"({"type":4,"viewId":4})"), K::kInvalidValue, "variant index 0 <= i < 4"},
      {in("viewEdit", R"({"type":-1,"viewId":4})"), K::kInvalidType, "variant identifier"},
      {in("viewEdit", R"({"type":1.0,"viewId":4})"), K::kInvalidType, "variant identifier"},
      {in("viewEdit", R"({"type":"upsert","view":{"kind":{"prompt":{}},"name":"n"}})"), {}},
      {in("viewEdit", R"({"type":"upsert","view":{"kind":{"prompt":1},"name":"n"}})"),
       K::kInvalidType, "unit"},
      {in("viewEdit", R"(["upsert",[null,"manual","n",null,null,null,null,null,1]])"),
       K::kInvalidLength, "8 elements in sequence"},
      {in("savedSearchEdit", R"({"type":1,"savedSearchId":2})"), {}},
      {in("savedSearchEdit", R"({"type":2,"savedSearchId":2})"), K::kInvalidValue,
       "variant index 0 <= i < 2"},
      {in("ruleEdit", R"({"type":1,"ruleId":5})"), {}},
      {in("ruleEdit", R"({"type":2,"ruleId":5})"), K::kInvalidValue, "variant index 0 <= i < 2"},
      {in("ruleEdit", R"({"type":0,"rule":{"kind":{"domain":{}},"matcher":"x","route":"p"}})"),
       {}},
      {in("ruleEdit", R"({"type":0,"rule":{"kind":"domain","matcher":"x","route":"p","y":1}})"),
       K::kUnknownField, "`aiMayLift`"},
      {in("knowledgeUpsert", R"({"type":2,"knowledgeItemId":7})"), {}},
      {in("knowledgeUpsert", R"({"type":6})"), K::kInvalidValue, "variant index 0 <= i < 6"},
      {in("knowledgeUpsert",
          R"({"type":"upsert","item":{"tier":{"historical":{}},"text":"t","contextGroupId":1}})"),
       {}},
      {in("knowledgeUpsert",
          R"({"type":"upsert","item":{"tier":"current","text":"t","contextGroupId":1,)"
          R"("entity":{"type":2}}})"),
       K::kInvalidValue, "variant index 0 <= i < 2"},
      {in("flowEdit",
          R"({"type":1,"flowId":1,"name":"n","enabled":true,"params":{},"accountIds":[],)"
          R"("switched":true})"),
       {}},
      {in("flowEdit", R"({"type":3,"flowId":1})"), K::kInvalidValue, "variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = from_value<JournaledEdit>(nlohmann::json::parse(c.input));
    if (!c.error) {
      EXPECT_TRUE(read.has_value()) << read.error().message;
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }

  auto visible = from_value<JournaledEdit>(
      nlohmann::json::parse(in("viewEdit", R"({"type":3,"viewId":4,"visible":true})")));
  ASSERT_TRUE(visible.has_value());
  EXPECT_EQ(std::get<edit_test::ViewEditAction>(*visible).edit,
            ViewEdit(query::ViewEditSetVisible{ids::ViewId{4}, true}));
}

// The journal keeps each action as compact text and reads it back with the text reader.
TEST(EditsInsideAnAction, JournalTextReadsBackTheSameEdit) {
  using edit_test::JournaledEdit;
  const char* texts[] = {
      R"({"kind":"knowledgeUpsert","edit":{"type":"delete","knowledgeItemId":7}})",
      R"({"kind":"ruleEdit","edit":{"type":"delete","ruleId":5}})",
      R"({"kind":"flowEdit","edit":{"type":"updated","flowId":1,"name":"n","enabled":true,)"
      R"("params":{"a":{"type":"number","value":2.0}},"accountIds":[2],"switched":false}})",
      R"({"kind":"savedSearchEdit","edit":{"type":"upsert","search":{"savedSearchId":null,)"
      R"("name":"Bills","query":""}}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = from_text<JournaledEdit>(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(to_text(*read).value(), text);
  }
  // Stored text keeps repeated keys, so a repeat deep inside the edit is refused.
  auto repeated = from_text<JournaledEdit>(
      R"({"kind":"flowEdit","edit":{"type":"created","flowId":7,"name":"x","name":"y"}})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, K::kDuplicateField);
}

// ---- published schemas --------------------------------------------------------------------

TEST(EditSchemas, VariantsCarryTheirKeysAndDescriptions) {
  auto flow = root_schema<FlowEdit>();
  ASSERT_EQ(flow["oneOf"].size(), 3U);
  const auto& updated = flow["oneOf"][1];
  EXPECT_EQ(updated["properties"]["type"]["const"], "updated");
  EXPECT_EQ(updated["properties"]["params"],
            nlohmann::ordered_json::parse(
                R"({"type":"object","additionalProperties":{"$ref":"#/$defs/FlowParamValue"}})"));
  EXPECT_EQ(updated["required"], nlohmann::ordered_json({"type", "flowId", "name", "enabled",
                                                         "params", "accountIds", "switched"}));
  EXPECT_EQ(flow["oneOf"][2]["required"], nlohmann::ordered_json({"type", "flowId"}));
  EXPECT_EQ(flow["$defs"]["FlowParamValue"]["oneOf"][6]["required"],
            nlohmann::ordered_json({"type", "values"}));

  auto knowledge = root_schema<KnowledgeEdit>();
  ASSERT_EQ(knowledge["oneOf"].size(), 6U);
  for (std::size_t i : {3U, 4U, 5U}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(knowledge["oneOf"][i].value("description", "").empty());
  }
  EXPECT_FALSE(knowledge["oneOf"][1]["properties"]["text"].value("description", "").empty());
  EXPECT_EQ(knowledge["$defs"]["KnowledgeItemInput"]["additionalProperties"], false);
  EXPECT_FALSE(knowledge["$defs"]["KnowledgeFactInput"].contains("additionalProperties"));
  EXPECT_EQ(root_schema<ViewDefInput>()["additionalProperties"], false);
}

// ---- the journal's stored text ------------------------------------------------------------

// Stored text keeps every key it was written with, so repeats reach the reader.
TEST(EditsFromStoredText, RepeatedKeysAndTrailingTextFail) {
  auto repeated =
      from_text<KnowledgeEdit>(R"({"type":"accept","knowledgeItemId":1,"knowledgeItemId":2})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, K::kDuplicateField);

  auto two_tags = from_text<ViewEdit>(R"({"type":"delete","type":"delete","viewId":1})");
  ASSERT_FALSE(two_tags.has_value());
  EXPECT_EQ(two_tags.error().kind, K::kDuplicateField);

  // Content buffered from text keeps repeats at every depth, inside nested records too.
  auto nested =
      from_text<ViewEdit>(R"({"type":"upsert","view":{"kind":"manual","name":"a","name":"b"}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind, K::kDuplicateField);

  auto trailing = from_text<FlowEdit>(R"({"type":"delete","flowId":1} {})");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, K::kTrailingCharacters);

  auto spaced = from_text<FlowEdit>(" {\"type\":\"delete\",\"flowId\":1}\r\n");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message;
}

TEST(EditsFromStoredText, CompactTextPutsTheTagFirst) {
  KnowledgeEdit edit =
      flows::KnowledgeEditRate{ids::MessageId{5}, flows::KnowledgeVerdict::kNot, std::nullopt, true};
  auto text = to_text(edit);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"type":"rate","messageId":5,"verdict":"not","note":null,"deleteFacts":true})");
  auto value = to_value(edit);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(),
            R"({"deleteFacts":true,"messageId":5,"note":null,"type":"rate","verdict":"not"})");
}

}  // namespace
}  // namespace orvel::contract::types
