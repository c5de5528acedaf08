// Journaled edit records: workflows, knowledge, views and saved searches. They travel inside
// action kinds, so besides parsed values they must read back from the journal's stored text.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/view_edits.h"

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

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOk;
using ::orvel::contract::testing::IsOkAndHolds;
using ::orvel::contract::testing::KindIs;

using contract::testing::expect_reads;
using contract::testing::expect_round_trip;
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
      // An empty name is a name: only none is left out.
      {R"({"type":"delete","flowId":7,"name":""})", R"({"type":"delete","flowId":7,"name":""})"},
      {R"(["delete",7,""])", R"({"type":"delete","flowId":7,"name":""})"},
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
      // Byte order puts capitals before small letters and letters beyond ASCII last.
      {"{\"type\":\"updated\",\"flowId\":1,\"name\":\"n\",\"enabled\":true,\"params\":{"
       "\"\u00e9\":{\"type\":\"bool\",\"value\":true},\"z\":{\"type\":\"bool\",\"value\":true},"
       "\"Z\":{\"type\":\"bool\",\"value\":false},\"\":{\"type\":\"list\",\"values\":[]}},"
       "\"accountIds\":[],\"switched\":false}",
       "{\"type\":\"updated\",\"flowId\":1,\"name\":\"n\",\"enabled\":true,\"params\":{"
       "\"\":{\"type\":\"list\",\"values\":[]},\"Z\":{\"type\":\"bool\",\"value\":false},"
       "\"z\":{\"type\":\"bool\",\"value\":true},\"\u00e9\":{\"type\":\"bool\",\"value\":true}},"
       "\"accountIds\":[],\"switched\":false}"},
  };
  for (const auto& c : cases) expect_round_trip<FlowEdit>(c);
  // Far magnitudes take an exponent rather than hundreds of digits.
  const RoundTripCase numbers[] = {
      {R"({"type":"number","value":1e300})", R"({"type":"number","value":1e+300})"},
      {R"({"type":"number","value":-2.5e-300})", R"({"type":"number","value":-2.5e-300})"},
      {R"({"type":"number","value":-7})", R"({"type":"number","value":-7.0})"},
      // Every digit a 64-bit float needs to come back as itself, not fifteen of them.
      {R"({"type":"number","value":0.30000000000000004})",
       R"({"type":"number","value":0.30000000000000004})"},
      {R"({"type":"number","value":1.7976931348623157e308})",
       R"({"type":"number","value":1.7976931348623157e+308})"},
      {R"({"type":"number","value":5e-324})", R"({"type":"number","value":5e-324})"},
      {R"({"type":"number","value":9007199254740993})",
       R"({"type":"number","value":9007199254740992.0})"},
  };
  for (const auto& c : numbers) expect_round_trip<FlowParamValue>(c);
}

TEST(FlowEdit, Strictness) {
  expect_reads<FlowEdit>({
      // created without name
      {R"({"type":"created","flowId":7})", K::kMissingField, "`name`"},
      // created without id
      {R"({"type":"created","name":"x"})", K::kMissingField, "`flowId`"},
      // id as text
      {R"({"type":"delete","flowId":"7"})", K::kInvalidType},
      // id with fraction
      {R"({"type":"delete","flowId":7.0})", K::kInvalidType},
      // id above i64
      {R"({"type":"delete","flowId":9223372036854775808})", K::kInvalidValue},
      // delete array without name
      {R"(["delete",7])", std::nullopt},
      // delete array empty body
      {R"(["delete"])", K::kInvalidLength, "struct variant FlowEdit::Delete with 2 elements"},
      // created array short
      {R"(["created",7])", K::kInvalidLength, "invalid length 1"},
      // created array long
      {R"(["created",7,"x",1])", K::kInvalidLength, "invalid length 3"},
      // updated without switched
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},"accountIds":[]})",
       K::kMissingField, "`switched`"},
      // tag in other case
      {R"({"type":"Updated","flowId":1})", K::kUnknownVariant, "`created`, `updated`, `delete`"},
      // params as array
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":[],)"
       R"("accountIds":[],"switched":false})",
       K::kInvalidType},
      // param without type
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{"a":{"value":1}},)"
       R"("accountIds":[],"switched":false})",
       K::kMissingField, "`type`"},
      // A parameter lies in buffered content, where a variant index names the variant.
      // param tag as index
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":6,"values":[]}},"accountIds":[],"switched":false})",
       std::nullopt},
      // param tag index too large
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":7,"values":[]}},"accountIds":[],"switched":false})",
       K::kInvalidValue, "variant index 0 <= i < 7"},
      // param tag negative, or a boolean
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":-1,"values":[]}},"accountIds":[],"switched":false})",
       K::kInvalidType, "variant identifier"},
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":true,"values":[]}},"accountIds":[],"switched":false})",
       K::kInvalidType, "variant identifier"},
      // delete array with a null name, and one too long
      {R"(["delete",7,null])", std::nullopt},
      {R"(["delete",7,"x",1])", K::kInvalidLength, "invalid length 3"},
      // a required name given null
      {R"({"type":"created","flowId":7,"name":null})", K::kInvalidType},
      // an account id with an exponent
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},)"
       R"("accountIds":[1e0],"switched":false})",
       K::kInvalidType},
      // account ids at and past the signed range, and null
      {R"(["updated",1,"n",true,{"a":{"type":"bool","value":false}},)"
       R"([-9223372036854775808,9223372036854775807],false])",
       std::nullopt},
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},)"
       R"("accountIds":[9223372036854775808],"switched":false})",
       K::kInvalidValue},
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{},)"
       R"("accountIds":[null],"switched":false})",
       K::kInvalidType},
      // the tag by position, past the last one, and a near name
      {R"({"type":1,"flowId":1,"name":"n","enabled":true,"params":{},"accountIds":[],)"
       R"("switched":false})",
       std::nullopt},
      {R"({"type":3,"flowId":1})", K::kInvalidValue, "variant index 0 <= i < 3"},
      {R"({"type":"update","flowId":1})", K::kUnknownVariant},
      // a delete name that is not text
      {R"({"type":"delete","flowId":7,"name":5})", K::kInvalidType},
      // a parameter tag in another case
      {R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
       R"("params":{"a":{"type":"Text","value":"x"}},"accountIds":[],"switched":false})",
       K::kUnknownVariant, "`text`, `number`, `bool`, `view`, `mcpTarget`, `folder`, `list`"},
      // neither an object nor an array, no tag at all, and tags that identify nothing
      {R"("created")", K::kInvalidType, "internally tagged enum FlowEdit"},
      {R"([])", K::kMissingField, "`type`"},
      {R"({"flowId":7,"name":"x"})", K::kMissingField, "`type`"},
      {R"({"type":1.0,"flowId":7})", K::kInvalidType, "variant identifier"},
      {R"({"type":null,"flowId":7})", K::kInvalidType, "variant identifier"},
      {R"([3,7])", K::kInvalidValue, "variant index 0 <= i < 3"},
      // several keys missing: the first in declaration order is named
      {R"({"type":"updated","switched":true})", K::kMissingField, "`flowId`"},
      {R"(["updated",1,"n",true])", K::kInvalidLength,
       "struct variant FlowEdit::Updated with 6 elements"},
  });
  expect_reads<FlowParamValue>({
      {"7", K::kInvalidType, "internally tagged enum FlowParamValue"},
      {R"(["text"])", K::kInvalidLength, "struct variant FlowParamValue::Text with 1 element"},
      // values after the last key are counted from the first one after the tag
      {R"(["text","a","b"])", K::kInvalidLength, "invalid length 2"},
      {R"(["mcpTarget",4,"search",1])", K::kInvalidLength, "invalid length 3"},
      {R"(["list",["a"]])", std::nullopt},
      {R"(["number",-3])", std::nullopt},
      // folder without path
      {R"({"type":"folder"})", K::kMissingField, "`path`"},
      // number as text
      {R"({"type":"number","value":"3"})", K::kInvalidType},
      // number null
      {R"({"type":"number","value":null})", K::kInvalidType},
      // negative integer number
      {R"({"type":"number","value":-2})", std::nullopt},
      // an integer past 64 bits and a fraction are numbers too
      {R"({"type":"number","value":18446744073709551616})", std::nullopt},
      {R"({"type":"number","value":-0.5e-3})", std::nullopt},
      // list with a number
      {R"({"type":"list","values":["a",1]})", K::kInvalidType},
      // list uses values
      {R"({"type":"list","value":["a"]})", K::kMissingField, "`values`"},
      // mcp target array
      {R"(["mcpTarget",4,"search"])", std::nullopt},
      // mcp target array short
      {R"(["mcpTarget",4])", K::kInvalidLength,
       "struct variant FlowParamValue::McpTarget with 2 elements"},
      // bool as number
      {R"({"type":"bool","value":1})", K::kInvalidType},
      // read on its own, as an operation input is, the tag is a name, never a position
      {R"({"type":6,"values":[]})", K::kInvalidType},
      // a view and a list given null, a server id as text and past the signed range
      {R"({"type":"view","value":null})", K::kInvalidType},
      {R"({"type":"list","values":null})", K::kInvalidType},
      {R"({"type":"mcpTarget","serverId":"4","tool":"search"})", K::kInvalidType},
      {R"({"type":"mcpTarget","serverId":9223372036854775808,"tool":"search"})", K::kInvalidValue},
  });
  // The journal's stored text may repeat a key: a parameter name keeps its last value, a
  // key of the edit itself is refused.
  auto repeated = from_text<FlowEdit>(
      R"({"type":"updated","flowId":1,"name":"n","enabled":true,"params":{)"
      R"("a":{"type":"text","value":"first"},"a":{"type":"text","value":"last"}},)"
      R"("accountIds":[],"switched":false})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message;
  const auto& updated = std::get<flows::FlowEditUpdated>(*repeated);
  ASSERT_EQ(updated.params.size(), 1U);
  EXPECT_EQ(updated.params.begin()->second, FlowParamValue{flows::FlowParamText{"last"}});
  EXPECT_THAT(from_text<FlowEdit>(R"({"type":"delete","flowId":1,"flowId":2})"),
              ErrorIs(KindIs(K::kDuplicateField)));
  // A parameter value repeating one of its own keys is refused like the edit's own keys.
  EXPECT_THAT(from_text<FlowEdit>(R"({"type":"updated","flowId":1,"name":"n","enabled":true,)"
                                  R"("params":{"a":{"type":"text","value":"x","value":"y"}},)"
                                  R"("accountIds":[],"switched":false})"),
              ErrorIs(KindIs(K::kDuplicateField)));
  // Parameters in their array form inside an edit in its array form.
  EXPECT_THAT(
      from_text<FlowEdit>(R"(["updated",1,"n",true,{"a":["folder","Downloads"],)"
                          R"("b":[4,4,"x"]},[],false])"),
      ::testing::Optional(FlowEdit{flows::FlowEditUpdated{
          .flow_id = ids::FlowId(1),
          .name = "n",
          .enabled = true,
          .params = {{"a", FlowParamValue{flows::FlowParamFolder{"Downloads"}}},
                     {"b", FlowParamValue{flows::FlowParamMcpTarget{ids::McpServerId(4), "x"}}}},
          .account_ids = {},
          .switched = false}}));
}

// Not finite is written as null in both forms; that text does not read again.
TEST(FlowEdit, NumberThatIsNotFiniteIsWrittenAsNull) {
  for (double odd :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    FlowParamValue value = flows::FlowParamNumber{odd};
    EXPECT_THAT(to_text(value),
                ::testing::Optional(std::string(R"({"type":"number","value":null})")));
    ASSERT_TRUE(to_value(value).has_value());
    EXPECT_TRUE((*to_value(value))["value"].is_null());
  }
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
  expect_reads<KnowledgeEdit>({
      // rate without deleteFacts
      {R"({"type":"rate","messageId":5,"verdict":"in"})", K::kMissingField, "`deleteFacts`"},
      // verdict as object
      {R"({"type":"rate","messageId":5,"verdict":{"in":null},"deleteFacts":false})", std::nullopt},
      // An edit body is buffered content, where the single-key enumeration form may also
      // carry an empty object; a record read straight from a parsed value may not.
      // verdict as object with empty object
      {R"({"type":"rate","messageId":5,"verdict":{"in":{}},"deleteFacts":false})", std::nullopt},
      // verdict capitalised
      {R"({"type":"rate","messageId":5,"verdict":"In","deleteFacts":false})", K::kUnknownVariant,
       "`in` or `not`"},
      // deleteFacts as number
      {R"({"type":"rate","messageId":5,"verdict":"in","deleteFacts":0})", K::kInvalidType},
      // addSource without facts
      {R"({"type":"addSource","messageId":5,"state":"done"})", K::kMissingField, "`facts`"},
      // addSource facts null
      {R"({"type":"addSource","messageId":5,"state":"done","facts":null})", K::kInvalidType},
      // item with extra key
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,"source":2}})",
       K::kUnknownField, "`sourceMessageId`"},
      // item without context group
      {R"({"type":"upsert","item":{"tier":"durable","text":"m"}})", K::kMissingField,
       "`contextGroupId`"},
      // item context group null
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":null}})",
       K::kInvalidType},
      // Inside an edit the entity is buffered content, where its tag may be an index.
      // nested entity tag as index
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
       R"("entity":{"type":1,"kind":"person","name":"Anna"}}})",
       std::nullopt},
      // message id above i64
      {R"({"type":"accept","knowledgeItemId":9223372036854775808})", K::kInvalidValue},
      // message id with fraction
      {R"({"type":"rate","messageId":5.0,"verdict":"in","deleteFacts":true})", K::kInvalidType},
      // negative message id
      {R"({"type":"rate","messageId":-5,"verdict":"in","deleteFacts":true})", std::nullopt},
      // no tag
      {R"({"knowledgeItemId":7})", K::kMissingField, "`type`"},
      // tag capitalised
      {R"({"type":"Accept","knowledgeItemId":7})", K::kUnknownVariant,
       "one of `upsert`, `delete`, `accept`, `addSource`, `rate`, `removeSource`"},
      // Edits only ever travel inside an action body, so alone they read as buffered content too.
      // tag index at top level
      {R"({"type":2,"knowledgeItemId":7})", std::nullopt},
      // edit null
      {"null", K::kInvalidType},
      // delete array
      {R"(["delete",7])", std::nullopt},
      // accept array empty
      {R"(["accept"])", K::kInvalidLength, "struct variant KnowledgeEdit::Accept with 1 element"},
      // accept array long
      {R"(["accept",7,8])", K::kInvalidLength, "1 element in sequence"},
      // delete array long
      {R"(["delete",7,"x",1])", K::kInvalidLength, "2 elements in sequence"},
      // delete array with null text
      {R"(["delete",7,null])", std::nullopt},
      // rate array short
      {R"(["rate",7,"in",null])", K::kInvalidLength},
      // edit as empty array
      {"[]", K::kMissingField, "`type`"},
      // tag negative, fractional or boolean
      {R"({"type":-1,"knowledgeItemId":7})", K::kInvalidType, "variant identifier"},
      {R"({"type":2.0,"knowledgeItemId":7})", K::kInvalidType, "variant identifier"},
      {R"({"type":true,"knowledgeItemId":7})", K::kInvalidType, "variant identifier"},
      // An optional note still holds its place in the array form.
      // addSource array without note
      {R"(["addSource",5,"done",[]])", K::kInvalidType},
      {R"(["addSource",5,null,"done",[]])", std::nullopt},
      // item array form: every optional key holds its place
      {R"(["upsert",[null,null,"durable","t",null,1]])", K::kInvalidLength,
       "struct KnowledgeItemInput with 7 elements"},
      {R"(["upsert",[null,null,"durable","t",null,1,null]])", std::nullopt},
      // fact array form short
      {R"({"type":"addSource","messageId":5,"state":"done","facts":[[null,"current","t"]]})",
       K::kInvalidLength, "struct KnowledgeFactInput with 4 elements"},
      // item as text
      {R"({"type":"upsert","item":"x"})", K::kInvalidType, "struct KnowledgeItemInput"},
      // facts as object
      {R"({"type":"addSource","messageId":5,"state":"done","facts":{}})", K::kInvalidType,
       "a sequence"},
      // text as number
      {R"({"type":"delete","knowledgeItemId":7,"text":5})", K::kInvalidType, "a string"},
      // ids past the unsigned and below the signed range are floating point to the reader
      {R"({"type":"accept","knowledgeItemId":18446744073709551615})", K::kInvalidValue},
      {R"({"type":"accept","knowledgeItemId":18446744073709551616})", K::kInvalidType},
      {R"({"type":"accept","knowledgeItemId":-9223372036854775809})", K::kInvalidType},
      {R"({"type":"accept","knowledgeItemId":-9223372036854775808})", std::nullopt},
      // nested entity as empty array
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,"entity":[]}})",
       K::kMissingField, "`type`"},
      // tier as object without a key
      {R"({"type":"upsert","item":{"tier":{},"text":"m","contextGroupId":1}})", K::kInvalidValue,
       "map with a single key"},
      // the defaulted text does not make the id optional in the array form
      {R"(["delete"])", K::kInvalidLength, "struct variant KnowledgeEdit::Delete with 2 elements"},
      // of several missing keys the first in declaration order is named
      {R"({"type":"addSource","messageId":1})", K::kMissingField, "`state`"},
      // the note's position is held even when the flag follows it
      {R"(["rate",5,"in",true])", K::kInvalidType},
      {R"(["rate",5,"in",null,true])", std::nullopt},
      {R"("x")", K::kInvalidType, "internally tagged enum KnowledgeEdit"},
      // the entity's own guard, expected text and array length
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
       R"("entity":{"type":2}}})",
       K::kInvalidValue, "variant index 0 <= i < 2"},
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,"entity":5}})",
       K::kInvalidType, "internally tagged enum EntityRef"},
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
       R"("entity":["existing",1,2]}})",
       K::kInvalidLength, "1 element in sequence"},
      {R"({"type":"addSource","messageId":5,"state":"done","facts":[[null,"current","t",null,1]]})",
       K::kInvalidLength, "4 elements in sequence"},
      {R"({"type":"upsert","item":{"tier":["durable"],"text":"m","contextGroupId":1}})",
       K::kInvalidType, "string or map"},
  });
  expect_reads<KnowledgeItemInput>({
      // tier with empty object outside an edit
      {R"({"tier":{"historical":{}},"text":"t","contextGroupId":2})", K::kInvalidType},
      // item input alone
      {R"({"tier":"historical","text":"t","contextGroupId":2})", std::nullopt},
      // item input extra key
      {R"({"tier":"historical","text":"t","contextGroupId":2,"x":null})", K::kUnknownField},
      // only the item is closed: its entity ignores a key it does not list
      {R"({"tier":"historical","text":"t","contextGroupId":2,)"
       R"("entity":{"type":"new","kind":"project","name":"P","x":1}})",
       std::nullopt},
      // the extra key's error lists the seven keys in their order
      {R"({"tier":"historical","text":"t","contextGroupId":2,"x":null})", K::kUnknownField,
       "`knowledgeItemId`, `entity`, `tier`, `text`, `validUntil`, `contextGroupId`, "
       "`sourceMessageId`"},
      // positional form: all seven, absent ones as null; one short fails
      {R"([null,null,"durable","t",null,2,null])", std::nullopt},
      {R"([null,null,"durable","t",null,2])", K::kInvalidLength,
       "struct KnowledgeItemInput with 7 elements"},
  });
  expect_reads<KnowledgeFactInput>({
      // new entity without name
      {R"({"tier":"current","text":"t","entity":{"type":"new","kind":"company"}})",
       K::kMissingField, "`name`"},
      // entity as text
      {R"({"tier":"current","text":"t","entity":"existing"})", K::kInvalidType},
      // entity kind unknown
      {R"({"tier":"current","text":"t","entity":{"type":"new","kind":"team","name":"x"}})",
       K::kUnknownVariant, "`person`, `company`, `project`"},
      // tier as number
      {R"({"tier":1,"text":"t"})", K::kInvalidType, "string or map"},
      // tier with two names
      {R"({"tier":{"current":null,"durable":null},"text":"t"})", K::kInvalidValue,
       "map with a single key"},
      // fact extra key
      {R"({"tier":"current","text":"t","x":1})", std::nullopt},
      // an operation input names the entity's variant; a position is no tag
      {R"({"tier":"current","text":"t","entity":{"type":1,"kind":"person","name":"A"}})",
       K::kInvalidType},
      {R"([null,"current","t"])", K::kInvalidLength, "struct KnowledgeFactInput with 4 elements"},
  });
}

// What the tests above leave out: an empty delete text is a text, "validUntil" is a signed
// 64-bit integer at both ends, a key read wrong is reported before a key that never came, and
// each enumeration and union names its own values. Read from a value and from stored text alike.
TEST(KnowledgeEdit, TextsRangesAndNamesOfEveryVariant) {
  expect_round_trip<KnowledgeEdit>(R"({"type":"delete","knowledgeItemId":7,"text":""})",
                                   R"({"type":"delete","knowledgeItemId":7,"text":""})");
  expect_round_trip<KnowledgeEdit>(
      R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
      R"("validUntil":-9223372036854775808}})",
      R"({"type":"upsert","item":{"knowledgeItemId":null,"entity":null,"tier":"durable",)"
      R"("text":"m","validUntil":-9223372036854775808,"contextGroupId":1,"sourceMessageId":null}})");
  expect_round_trip<KnowledgeEdit>(
      R"({"type":"addSource","messageId":5,"state":"failed","facts":[[{"type":"existing",)"
      R"("knowledgeEntityId":3,"x":1},"historical","t",9223372036854775807]]})",
      R"({"type":"addSource","messageId":5,"note":null,"state":"failed","facts":[{"entity":)"
      R"({"type":"existing","knowledgeEntityId":3},"tier":"historical","text":"t",)"
      R"("validUntil":9223372036854775807}]})");
  const std::string item =
      R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)";
  const std::vector<contract::testing::ReadCase> cases = {
      {item + R"("validUntil":9223372036854775808}})", K::kInvalidValue},
      {item + R"("validUntil":"5"}})", K::kInvalidType},
      {item + R"("validUntil":5.0}})", K::kInvalidType},
      {item + R"("validUntil":1e3}})", K::kInvalidType},
      {item + R"("sourceMessageId":-1}})", std::nullopt},
      {item + R"("entity":null}})", std::nullopt},
      {item + R"("entity":true}})", K::kInvalidType, "internally tagged enum EntityRef"},
      {item + R"("entity":{"kind":"person","name":"a"}}})", K::kMissingField, "`type`"},
      {item + R"("entity":{"type":"Existing","knowledgeEntityId":1}}})", K::kUnknownVariant,
       "`existing` or `new`"},
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1},"x":1})",
       std::nullopt},
      {R"({"type":"upsert","item":{"tier":null,"text":"m","contextGroupId":1}})", K::kInvalidType,
       "string or map"},
      {R"({"type":"upsert","item":{"tier":"durable","text":null,"contextGroupId":1}})",
       K::kInvalidType, "a string"},
      {R"({"type":"upsert","item":{"contextGroupId":1}})", K::kMissingField, "`tier`"},
      {R"({"type":"upsert","item":null})", K::kInvalidType, "struct KnowledgeItemInput"},
      {R"({"type":"upsert"})", K::kMissingField, "`item`"},
      {R"({"type":"delete","knowledgeItemId":7,"extra":{"a":[1]}})", std::nullopt},
      {R"({"type":"delete","knowledgeItemId":7,"text":[]})", K::kInvalidType, "a string"},
      {R"({"type":"delete","text":"a"})", K::kMissingField, "`knowledgeItemId`"},
      {R"({"type":"accept","knowledgeItemId":null})", K::kInvalidType},
      {R"({"type":"rate","deleteFacts":0})", K::kInvalidType, "a boolean"},
      {R"({"type":"rate","messageId":5,"verdict":"in","deleteFacts":null})", K::kInvalidType,
       "a boolean"},
      {R"({"type":"rate","messageId":5,"verdict":"in","note":5,"deleteFacts":true})",
       K::kInvalidType, "a string"},
      {R"({"type":"addSource","messageId":5,"state":"Done","facts":[]})", K::kUnknownVariant,
       "`extracting`, `done`, `failed`, `skipped`"},
      {R"({"type":"addSource","messageId":5,"state":"done","facts":[5]})", K::kInvalidType,
       "struct KnowledgeFactInput"},
      {R"({"type":"addSource","messageId":5,"state":"done","facts":[{"tier":"current",)"
       R"("text":"a"},{"tier":"x","text":"b"}]})",
       K::kUnknownVariant, "`current`, `durable`, `historical`"},
      {R"({"type":"removeSource","knowledgeSourceId":3,"deleteFacts":"true"})", K::kInvalidType,
       "a boolean"},
      {R"({"type":"removeSource","deleteFacts":true})", K::kMissingField, "`knowledgeSourceId`"},
      {R"(["rate",7])", K::kInvalidLength,
       "invalid length 1, expected struct variant KnowledgeEdit::Rate with 4 elements"},
      {R"(["upsert"])", K::kInvalidLength,
       "invalid length 0, expected struct variant KnowledgeEdit::Upsert with 1 element"},
      {R"(["removeSource",1,true,3])", K::kInvalidLength,
       "invalid length 3, expected 2 elements in sequence"},
      {R"([6])", K::kInvalidValue, "variant index 0 <= i < 6"},
      {R"([5,3,false])", std::nullopt},
      {R"(["x"])", K::kUnknownVariant,
       "`upsert`, `delete`, `accept`, `addSource`, `rate`, `removeSource`"},
      {R"({"type":null})", K::kInvalidType, "variant identifier"},
      {R"({"type":[]})", K::kInvalidType, "variant identifier"},
      {"true", K::kInvalidType, "internally tagged enum KnowledgeEdit"},
      {"5", K::kInvalidType, "internally tagged enum KnowledgeEdit"},
  };
  expect_reads<KnowledgeEdit>(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE("stored text " + c.input);
    auto got = from_text<KnowledgeEdit>(c.input);
    if (!c.error) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    ASSERT_THAT(got, ErrorIs(KindIs(*c.error)));
    EXPECT_NE(got.error().message.find(c.mentions), std::string::npos) << got.error().message;
  }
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
  expect_reads<ViewEdit>({
      // visible null
      {R"({"type":"setVisible","viewId":4,"visible":null})", K::kInvalidType},
      // visible missing
      {R"({"type":"setVisible","viewId":4})", K::kMissingField, "`visible`"},
      // both missing names the first
      {R"({"type":"setVisible"})", K::kMissingField, "`viewId`"},
      // tag case differs
      {R"({"type":"SetVisible","viewId":4})", K::kUnknownVariant, "`setVisible`"},
      // delete array
      {R"(["delete",9])", std::nullopt},
      // delete array empty
      {R"(["delete"])", K::kInvalidLength, "invalid length 0"},
      // delete array long
      {R"(["delete",9,"n",1])", K::kInvalidLength},
      // view ids null
      {R"({"type":"reorder","viewIds":null})", K::kInvalidType},
      // view id as text
      {R"({"type":"delete","viewId":"1"})", K::kInvalidType},
      // view id above i64
      {R"({"type":"delete","viewId":9223372036854775808})", K::kInvalidValue},
      // definition extra key
      {R"({"type":"upsert","view":{"kind":"manual","name":"n","color":"red"}})", K::kUnknownField,
       "`visible`"},
      // kind as object inside an edit
      {R"({"type":"upsert","view":{"kind":{"prompt":{}},"name":"n"}})", std::nullopt},
      // not an object or array
      {"null", K::kInvalidType, "internally tagged enum ViewEdit"},
      // empty array has no tag
      {"[]", K::kMissingField, "`type`"},
      // short arrays name their variant
      {R"(["delete"])", K::kInvalidLength, "struct variant ViewEdit::Delete with 2 elements"},
      {R"(["setVisible",9])", K::kInvalidLength,
       "struct variant ViewEdit::SetVisible with 2 elements"},
      {R"(["reorder"])", K::kInvalidLength, "struct variant ViewEdit::Reorder with 1 element"},
      {R"(["upsert"])", K::kInvalidLength, "struct variant ViewEdit::Upsert with 1 element"},
      // a long array counts the values after the tag
      {R"(["delete",9,"n",1])", K::kInvalidLength, "invalid length 3"},
      // tags that are neither names nor indices
      {R"({"type":null,"viewId":1})", K::kInvalidType, "variant identifier"},
      {R"({"type":true,"viewId":1})", K::kInvalidType, "variant identifier"},
      {R"({"type":"x","viewId":1})", K::kUnknownVariant,
       "`upsert`, `delete`, `reorder`, `setVisible`"},
      // identifiers: integers within 64 bits only
      {R"({"type":"delete","viewId":1e2})", K::kInvalidType},
      {R"({"type":"delete","viewId":18446744073709551615})", K::kInvalidValue},
      {R"({"type":"delete","viewId":18446744073709551616})", K::kInvalidType},
      {R"({"type":"delete","viewId":-1})", std::nullopt},
      {R"({"type":"reorder","viewIds":{}})", K::kInvalidType},
      // the nested definition
      {R"({"type":"upsert","view":null})", K::kInvalidType, "struct ViewDefInput"},
      {R"({"type":"upsert","view":{"kind":"manual","name":"n","accountIds":null,"visible":null}})",
       std::nullopt},
      {R"({"type":"upsert","view":{"kind":"manual","name":"n","visible":1}})", K::kInvalidType},
      {R"({"type":"upsert","view":{"kind":"manual"}})", K::kMissingField, "`name`"},
      {R"({"type":"upsert","view":{"kind":"manual","name":null}})", K::kInvalidType},
      {R"({"type":"upsert","view":{"kind":"manual","name":"n","color":"red"}})", K::kUnknownField,
       "`viewId`, `kind`, `name`, `icon`, `prompt`, `rule`, `accountIds`, `visible`"},
      {R"({"type":"upsert","view":{"kind":{"prompt":null,"rule":null},"name":"n"}})",
       K::kInvalidValue, "map with a single key"},
  });
  expect_reads<SavedSearchEdit>({
      {"null", K::kInvalidType, "internally tagged enum SavedSearchEdit"},
      {R"(["delete"])", K::kInvalidLength,
       "struct variant SavedSearchEdit::Delete with 2 elements"},
      {R"(["upsert"])", K::kInvalidLength, "struct variant SavedSearchEdit::Upsert with 1 element"},
      {R"({"type":"x"})", K::kUnknownVariant, "`upsert` or `delete`"},
      {R"({"type":"upsert","search":[null,"n"]})", K::kInvalidLength,
       "struct SavedSearchUpsertInput with 3 elements"},
      {R"({"type":"upsert","search":[null,"n","q",1]})", K::kInvalidLength, "invalid length 4"},
      {R"({"type":"upsert","search":3})", K::kInvalidType, "struct SavedSearchUpsertInput"},
      {R"({"type":"upsert","search":{"name":"n","query":"q","x":1}})", K::kUnknownField,
       "`savedSearchId`, `name`, `query`"},
      {R"({"type":"upsert","search":{"query":"q"}})", K::kMissingField, "`name`"},
  });
  expect_reads<triage::RuleEdit>({
      {"null", K::kInvalidType, "internally tagged enum RuleEdit"},
      {R"(["delete"])", K::kInvalidLength, "struct variant RuleEdit::Delete with 2 elements"},
      {R"(["upsert"])", K::kInvalidLength, "struct variant RuleEdit::Upsert with 1 element"},
      {R"(["delete",5,null,1])", K::kInvalidLength, "invalid length 3"},
      {R"({"type":"upsert","rule":[null,"sender","a","primary",null]})", K::kInvalidLength,
       "invalid length 5, expected struct RuleInput with 8 elements"},
      {R"({"type":"upsert","rule":7})", K::kInvalidType, "struct RuleInput"},
      {R"({"type":"upsert","rule":{"kind":"sender","matcher":"a","route":"p","x":1}})",
       K::kUnknownField,
       "`ruleId`, `kind`, `matcher`, `route`, `archive`, `accountIds`, `applyToPast`, `aiMayLift`"},
      {R"({"type":"upsert","rule":{"kind":"Sender","matcher":"a","route":"p"}})",
       K::kUnknownVariant, "`sender`, `domain`, `list_id`, `query`"},
      {R"({"type":"upsert","rule":{"kind":"sender","matcher":"a","route":"p","applyToPast":null,)"
       R"("aiMayLift":null}})",
       std::nullopt},
      // the two defaulted booleans may be left off the end of the array form, one or both
      {R"({"type":"upsert","rule":[null,"sender","a","primary",null,null]})", std::nullopt},
      {R"({"type":"upsert","rule":[null,"sender","a","primary",null,null,false]})", std::nullopt},
      {R"({"type":"upsert","rule":[null,"sender","a","primary",null,null,false,true,1]})",
       K::kInvalidLength, "invalid length 9"},
      {R"({"type":-1,"ruleId":5})", K::kInvalidType, "variant identifier"},
      {R"({"type":1.5,"ruleId":5})", K::kInvalidType, "variant identifier"},
  });
  expect_reads<ViewDefInput>({
      // definition without kind and name
      {"{}", K::kMissingField, "`kind`"},
      // kind unknown
      {R"({"kind":"custom","name":"n"})", K::kUnknownVariant,
       "`system`, `manual`, `prompt`, `rule`"},
      // kind with value
      {R"({"kind":{"prompt":1},"name":"n"})", K::kInvalidType, "unit"},
      // kind empty object
      {R"({"kind":{},"name":"n"})", K::kInvalidValue, "map with a single key"},
      // kind as number
      {R"({"kind":2,"name":"n"})", K::kInvalidType, "string or map"},
      // rule as object
      {R"({"kind":"rule","name":"n","rule":{"op":"and"}})", K::kInvalidType},
      // definition short array
      {R"([null,"manual","n",null,null,null,null])", K::kInvalidLength,
       "struct ViewDefInput with 8 elements"},
  });
  expect_reads<SavedSearchUpsertInput>({
      // search without id
      {R"({"name":"n","query":"q"})", std::nullopt},
      // search extra key
      {R"({"name":"n","query":"q","pinned":true})", K::kUnknownField, "`query`"},
  });
  expect_reads<SavedSearchEdit>({
      // search without query
      {R"({"type":"upsert","search":{"name":"n"}})", K::kMissingField, "`query`"},
      // saved search tag index too large
      {R"({"type":2,"savedSearchId":1})", K::kInvalidValue, "variant index 0 <= i < 2"},
      // saved search tag index
      {R"({"type":1,"savedSearchId":1})", std::nullopt},
  });
}

// ---- inside an action ---------------------------------------------------------------------

// Buffered content names a variant by its index too, and takes an empty object as the value
// of an enumeration's single-key form; the guards count each union's own variants.
TEST(EditsInsideAnAction, TagsMayBeIndicesBoundedByEachUnion) {
  using edit_test::JournaledEdit;
  auto in = [](const char* kind, const char* edit) {
    return std::string(R"({"kind":")") + kind + R"(","edit":)" + edit + "}";
  };
  expect_reads<JournaledEdit>({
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
      {in("ruleEdit", R"({"type":0,"rule":{"kind":{"domain":{}},"matcher":"x","route":"p"}})"), {}},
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
  });

  auto visible = from_value<JournaledEdit>(
      nlohmann::json::parse(in("viewEdit", R"({"type":3,"viewId":4,"visible":true})")));
  ASSERT_THAT(visible, IsOk());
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
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(to_text(*read).value(), text);
  }
  // Stored text keeps repeated keys, so a repeat deep inside the edit is refused.
  auto repeated = from_text<JournaledEdit>(
      R"({"kind":"flowEdit","edit":{"type":"created","flowId":7,"name":"x","name":"y"}})");
  ASSERT_THAT(repeated, ErrorIs(KindIs(K::kDuplicateField)));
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
  // The types whose meaning the published schema states.
  SchemaGenerator gen;
  const std::pair<const TypeInfo*, const char*> described[] = {
      {&type_of<KnowledgeFactInput>(), "KnowledgeFactInput"},
      {&type_of<flows::KnowledgeVerdict>(), "KnowledgeVerdict"},
      {&type_of<flows::KnowledgeSourceState>(), "KnowledgeSourceState"},
      {&type_of<FlowParamValue>(), "FlowParamValue"},
      {&type_of<FlowEdit>(), "FlowEdit"},
      {&type_of<KnowledgeEdit>(), "KnowledgeEdit"},
      {&type_of<flows::EntityRef>(), "EntityRef"},
  };
  for (const auto& [type, name] : described) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gen.subschema(*type),
              nlohmann::ordered_json::parse(std::string(R"({"$ref":"#/$defs/)") + name + "\"}"));
    EXPECT_FALSE(gen.defs()[name].value("description", "").empty());
  }
  EXPECT_FALSE(knowledge["$defs"]["KnowledgeFactInput"].contains("additionalProperties"));
  EXPECT_EQ(root_schema<ViewDefInput>()["additionalProperties"], false);
}

// ---- the journal's stored text ------------------------------------------------------------

// Stored text keeps every key it was written with, so repeats reach the reader.
TEST(EditsFromStoredText, RepeatedKeysAndTrailingTextFail) {
  auto repeated =
      from_text<KnowledgeEdit>(R"({"type":"accept","knowledgeItemId":1,"knowledgeItemId":2})");
  ASSERT_THAT(repeated, ErrorIs(KindIs(K::kDuplicateField)));

  auto two_tags = from_text<ViewEdit>(R"({"type":"delete","type":"delete","viewId":1})");
  ASSERT_THAT(two_tags, ErrorIs(KindIs(K::kDuplicateField)));

  // Content buffered from text keeps repeats at every depth, inside nested records too.
  auto nested =
      from_text<ViewEdit>(R"({"type":"upsert","view":{"kind":"manual","name":"a","name":"b"}})");
  ASSERT_THAT(nested, ErrorIs(KindIs(K::kDuplicateField)));

  auto trailing = from_text<FlowEdit>(R"({"type":"delete","flowId":1} {})");
  ASSERT_THAT(trailing, ErrorIs(KindIs(K::kTrailingCharacters)));

  auto spaced = from_text<FlowEdit>(" {\"type\":\"delete\",\"flowId\":1}\r\n");
  ASSERT_THAT(spaced, IsOk());
}

// The journal's text is read straight, not through a parsed value: far integers, index tags
// and the buffered enumeration forms must read there as they do from an operation's value.
TEST(EditsFromStoredText, KnowledgeEditRangesAndTagsReadAsFromAValue) {
  struct Case {
    const char* text;
    std::optional<K> error;
    const char* mentions = "";
  };
  const Case cases[] = {
      {R"({"type":"accept","knowledgeItemId":18446744073709551615})", K::kInvalidValue,
       "expected i64"},
      {R"({"type":"accept","knowledgeItemId":18446744073709551616})", K::kInvalidType,
       "expected i64"},
      {R"({"type":"accept","knowledgeItemId":-9223372036854775809})", K::kInvalidType,
       "expected i64"},
      {R"({"type":"accept","knowledgeItemId":-9223372036854775808})", std::nullopt},
      {R"({"type":"accept","knowledgeItemId":-0})", std::nullopt},
      {R"({"type":18446744073709551615})", K::kInvalidValue, "variant index 0 <= i < 6"},
      {R"({"type":18446744073709551616})", K::kInvalidType, "variant identifier"},
      {R"({"type":{"accept":null},"knowledgeItemId":1})", K::kInvalidType, "variant identifier"},
      {R"({"type":5,"knowledgeSourceId":3,"deleteFacts":true})", std::nullopt},
      {R"({"type":"rate","messageId":5,"verdict":{"in":{}},"deleteFacts":false})", std::nullopt},
      {R"({"type":"rate","messageId":5,"verdict":{"in":{"a":1}},"deleteFacts":false})",
       K::kInvalidType, "unit"},
      {R"(["accept",7,8])", K::kInvalidLength, "invalid length 2, expected 1 element in sequence"},
      {R"(["removeSource",3])", K::kInvalidLength,
       "invalid length 1, expected struct variant KnowledgeEdit::RemoveSource with 2 elements"},
      {R"({"type":"upsert","item":[null,null,"durable","t",null,1,null,1]})", K::kInvalidLength,
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"type":"addSource","messageId":5,"state":"done","facts":[{"tier":"current",)"
       R"("text":"a","tier":"durable"}]})",
       K::kDuplicateField, "`tier`"},
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
       R"("entity":["new","company"]}})",
       K::kInvalidLength, "struct variant EntityRef::New with 2 elements"},
      // keys, tags and names are compared as decoded text
      {R"({"t\u0079pe":"acc\u0065pt","kn\u006fwledgeItemId":1})", std::nullopt},
      {R"({"type":"upsert","item":{"tier":"durable","text":"m","contextGroupId":1,)"
       R"("t\u0069er":"durable"}})",
       K::kDuplicateField, "`tier`"},
      {R"({"type":"accept","type":"accept","knowledgeItemId":1})", K::kDuplicateField, "`type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = from_text<KnowledgeEdit>(c.text);
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
      continue;
    }
    ASSERT_THAT(read, ErrorIs(KindIs(*c.error)));
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }
}

TEST(EditsFromStoredText, CompactTextPutsTheTagFirst) {
  KnowledgeEdit edit = flows::KnowledgeEditRate{ids::MessageId{5}, flows::KnowledgeVerdict::kNot,
                                                std::nullopt, true};
  auto text = to_text(edit);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text,
            R"({"type":"rate","messageId":5,"verdict":"not","note":null,"deleteFacts":true})");
  auto value = to_value(edit);
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(value->dump(),
            R"({"deleteFacts":true,"messageId":5,"note":null,"type":"rate","verdict":"not"})");
}

}  // namespace
// The journal reads these edits from its stored text: repeats, array forms with index tags
// and the enumeration forms must give the same answers there.
TEST(EditsFromStoredText, ViewRuleAndSearchEditsReadAsTheyAreStored) {
  struct Case {
    const char* text;
    std::optional<K> error;
    const char* mentions = "";
  };
  const Case views[] = {
      {R"({"type":"delete","viewId":1,"viewId":2})", K::kDuplicateField, "`viewId`"},
      {R"({"viewId":1})", K::kMissingField, "`type`"},
      {R"([3,4,true])", std::nullopt},
      {R"([4,4,true])", K::kInvalidValue, "variant index 0 <= i < 4"},
      {R"([null,4])", K::kInvalidType, "variant identifier"},
      {R"(["reorder",[1,2]])", std::nullopt},
      {R"(["reorder",[1,"2"]])", K::kInvalidType},
      {R"(["setVisible",4,null])", K::kInvalidType},
      {R"(["delete",9,null])", std::nullopt},
      {R"({"type":"reorder"})", K::kMissingField, "`viewIds`"},
      {R"({"type":"setVisible","visible":true})", K::kMissingField, "`viewId`"},
      {R"({"type":"upsert","view":{"kind":"manual","name":"n"},"x":1})", std::nullopt},
      {R"({"type":"upsert","view":{"kind":"manual","name":"n","accountIds":[1,null]}})",
       K::kInvalidType},
      {R"({"type":"upsert","view":{"kind":{"manual":[]},"name":"n"}})", K::kInvalidType, "unit"},
      {R"({"type":"upsert","view":{"kind":{"manual":false},"name":"n"}})", K::kInvalidType, "unit"},
      {R"({"type":"upsert","view":{"kind":["manual"],"name":"n"}})", K::kInvalidType,
       "string or map"},
      {R"({"type":"upsert","view":{"zzz":1,"name":5}})", K::kUnknownField, "`zzz`"},
      {R"({"type":"upsert","view":{"name":5,"zzz":1}})", K::kInvalidType},
      {R"({"type":"upsert","view":{"name":"n","kind":"system","name":"m"}})", K::kDuplicateField,
       "`name`"},
      {R"({"type":"upsert","view":{"kind":"rule","name":"n","rule":["a"]}})", K::kInvalidType},
      {R"({"type":"upsert","view":[null,"manual","n",null,null,null,null,null]})", std::nullopt},
      {R"({"type":"upsert","view":[null,"manual","n",null,null,null,null]})", K::kInvalidLength,
       "struct ViewDefInput with 8 elements"},
      {R"({"type":"delete","viewId":-9223372036854775808})", std::nullopt},
      {R"({"type":"delete","viewId":1.0})", K::kInvalidType},
  };
  for (const auto& c : views) {
    SCOPED_TRACE(c.text);
    auto read = from_text<ViewEdit>(c.text);
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
      continue;
    }
    ASSERT_THAT(read, ErrorIs(KindIs(*c.error)));
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }
  const Case searches[] = {
      {R"({"type":"delete","savedSearchId":1,"name":"a","name":"b"})", K::kDuplicateField,
       "`name`"},
      {R"([1,2])", std::nullopt},
      {R"(["delete",2,"n",3])", K::kInvalidLength, "invalid length 3"},
      {R"({"type":"upsert","search":[null,"n","q"]})", std::nullopt},
      {R"({"type":"upsert","search":{"name":"n","query":"q","query":"r"}})", K::kDuplicateField,
       "`query`"},
      {R"({"type":"upsert","search":{"name":"n","query":7}})", K::kInvalidType},
      {R"({"type":"upsert","search":{}})", K::kMissingField, "`name`"},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE(c.text);
    auto read = from_text<SavedSearchEdit>(c.text);
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
      continue;
    }
    ASSERT_THAT(read, ErrorIs(KindIs(*c.error)));
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }
  const Case rules[] = {
      {R"(["delete",5,null])", std::nullopt},
      {R"(["delete",5,[null,"sender","a","p",null,null]])", std::nullopt},
      {R"({"type":"delete","ruleId":5,"rule":{"kind":"sender"}})", K::kMissingField, "`matcher`"},
      {R"({"type":"upsert","rule":{"route":"p","matcher":"a"}})", K::kMissingField, "`kind`"},
      {R"({"type":"upsert","rule":{"kind":"sender","route":"p"}})", K::kMissingField, "`matcher`"},
      {R"({"type":"upsert","rule":{"kind":"list_id","matcher":"a","route":"p","archive":1}})",
       K::kInvalidType},
      {R"({"type":"upsert","rule":{"kind":"query","matcher":"a","route":"p","applyToPast":"no"}})",
       K::kInvalidType},
      {R"({"type":"upsert","rule":{"kind":"sender","matcher":"a","route":"p","aiMayLift":true,)"
       R"("aiMayLift":false}})",
       K::kDuplicateField, "`aiMayLift`"},
      {R"({"type":"upsert","rule":[null,"sender","a","p",null,null,null,null]})", std::nullopt},
      {R"({"type":"upsert","rule":[null,"sender","a","p",null]})", K::kInvalidLength,
       "struct RuleInput with 8 elements"},
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.text);
    auto read = from_text<triage::RuleEdit>(c.text);
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
      continue;
    }
    ASSERT_THAT(read, ErrorIs(KindIs(*c.error)));
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }
}

// The value writer sorts keys; the compact text keeps the tag first and the declared order.
TEST(EditsFromStoredText, RuleDeletionWritesItsDefaultedKeysOnlyWhenSet) {
  triage::RuleInput rule;
  rule.kind = triage::RuleKind::kListId;
  rule.matcher = "l";
  rule.route = enums::ViewKey{"aside"};
  rule.apply_to_past = false;
  triage::RuleEdit edit = triage::RuleEditDelete{ids::RuleId{-3}, rule};
  auto text = to_text(edit);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text,
            R"({"type":"delete","ruleId":-3,"rule":{"ruleId":null,"kind":"list_id","matcher":"l",)"
            R"("route":"aside","archive":null,"accountIds":null,"applyToPast":false}})");
  auto value = to_value(edit);
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(value->dump(),
            R"({"rule":{"accountIds":null,"applyToPast":false,"archive":null,"kind":"list_id",)"
            R"("matcher":"l","route":"aside","ruleId":null},"ruleId":-3,"type":"delete"})");
  ViewEdit named = query::ViewEditDelete{ids::ViewId{12}, std::string("Old\u2028")};
  auto named_value = to_value(named);
  ASSERT_THAT(named_value, IsOk());
  EXPECT_EQ((*named_value)["name"], "Old\u2028");
  EXPECT_EQ(named_value->begin().key(), "name");
}

// Lists whose members must each read: a null or an id past the signed range fails the
// whole edit; texts are not numbers and numbers are not texts.
TEST(EditMembers, EveryListMemberAndScalarKeepsItsType) {
  expect_reads<ViewEdit>({
      {R"({"type":"reorder","viewIds":[1,null]})", K::kInvalidType},
      {R"({"type":"reorder","viewIds":[1,9223372036854775808]})", K::kInvalidValue},
      {R"({"type":"reorder","viewIds":[-9223372036854775808]})", std::nullopt},
      {R"({"type":"reorder"})", K::kMissingField, "`viewIds`"},
      {R"({"type":"setVisible","viewId":3})", K::kMissingField, "`visible`"},
      {R"({"type":"upsert","view":{"kind":"manual","name":"n","visible":null}})", std::nullopt},
  });
  expect_reads<FlowParamValue>({
      {R"({"type":"list","values":["a",null]})", K::kInvalidType},
      {R"({"type":"number","value":"2"})", K::kInvalidType},
      {R"({"type":"text","value":2})", K::kInvalidType},
      {R"({"type":"number","value":18446744073709551616})", std::nullopt},
      {R"({"type":"mcpTarget","serverId":1})", K::kMissingField, "`tool`"},
  });
  expect_reads<SavedSearchUpsertInput>({
      {R"({"name":"n","query":"q","savedSearchId":null})", std::nullopt},
      {R"({"name":"n"})", K::kMissingField, "`query`"},
  });
}

}  // namespace orvel::contract::types
