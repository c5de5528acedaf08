// The operation records as JSON: every input read strictly (unknown, repeated and missing
// keys, the array form, variant and enumeration names, integer forms), the step results read
// back from stored rows, and the golden form of the outputs with their null and left-out keys.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/flows/db.h"
#include "orvel/flows/records.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
namespace tf = contract::types::flows;

// Inputs arrive as text, so a repeated key is seen before any parser collapses it.
template <class T>
bool reads(const std::string& text) {
  // Only success or failure is kept, so a false row doesn't say which rule refused it. A row meant
  // to fail must be valid in everything but the one thing it tests, or it passes for the wrong
  // reason.
  return contract::decode_input_text<T>(text).has_value();
}

// One JSON text and whether it must decode. The flag says nothing about the decoded values; tests
// that care about those decode again with decode_input and look at the fields.
struct InputCase {
  std::string text;
  bool ok;
};

template <class T>
void expect_reads(const std::vector<InputCase>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the text is
  // printed because each row reports the same source line.
  for (const auto& c : cases) EXPECT_EQ(reads<T>(c.text), c.ok) << c.text;
}

TEST(FlowRecords, CreateInputReadsStrictly) {
  // A null or absent name is accepted, but a missing enabled is not. The array form has five
  // places in the order templateId, name, params, enabled, accountIds, with null holding the place
  // of name; four elements leave accountIds missing and are refused. Account ids must be written
  // as integers, so 1.0 and 7e0 fail although both are whole numbers.
  expect_reads<FlowCreateInput>({
      {R"({"templateId":"auto_track","params":{},"enabled":true,"accountIds":[]})", true},
      {R"({"templateId":"auto_track","name":null,"params":{},"enabled":true,"accountIds":[]})",
       true},
      {R"({"templateId":"auto_track","params":{},"accountIds":[]})", false},
      {R"({"templateId":"auto_track","params":{},"enabled":true,"accountIds":[],"steps":[]})",
       false},
      {R"({"templateId":"a","templateId":"b","params":{},"enabled":true,"accountIds":[]})", false},
      {R"(["auto_track",null,{},true,[1]])", true},
      {R"(["auto_track",null,{},true])", false},
      {R"({"templateId":"a","params":{},"enabled":true,"accountIds":[1.0]})", false},
      {R"({"templateId":"a","params":{},"enabled":true,"accountIds":["1"]})", false},
      {R"({"templateId":"a","params":{},"enabled":true,"accountIds":[7e0]})", false},
      {R"({"templateId":"a","params":{},"enabled":"yes","accountIds":[]})", false},
      {"null", false},
      {"\"auto_track\"", false},
      {"3", false},
  });
  // This route starts from an already parsed value, so it suits checks on decoded fields; rows
  // with repeated keys have to go through reads.
  const auto in = contract::decode_input<FlowCreateInput>(
      json::parse(R"(["auto_track",null,{"days":{"type":"number","value":2.5}},true,[1]])"));
  // ASSERT ends the test here because the lines below dereference the result.
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->name.has_value());
  EXPECT_EQ(in->params.at("days"), FlowParamValue(tf::FlowParamNumber{2.5}));
}

TEST(FlowRecords, UpdateInputReadsPatchesAndKeepsWhatIsAbsent) {
  // A patch is a tagged value, never a bare one: null for name is not a short form of clear and is
  // refused. A set needs a value that is present and not null, while the array form of clear
  // carries a null in the value's place. Only flowId is required.
  expect_reads<FlowUpdateInput>({
      {R"({"flowId":4})", true},
      {R"({"flowId":4,"name":null})", false},
      {R"({"flowId":4,"name":{"type":"set","value":"x"}})", true},
      {R"({"flowId":4,"name":["clear",null]})", true},
      {R"({"flowId":4,"enabled":{"type":"toggle"}})", false},
      {R"({"flowId":4,"enabled":{"value":true}})", false},
      {R"({"flowId":4,"name":{"type":"set","value":null}})", false},
      {R"({"flowId":4,"name":{"type":"set"}})", false},
      {R"({"name":{"type":"keep"}})", false},
  });
  // Absent patches must come out as kKeep. If they came out as clear, or as a set of an empty
  // list, an update naming only the flow would wipe its name or accounts.
  const auto kept = contract::decode_input<FlowUpdateInput>(json::parse(R"({"flowId":4})"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name.op, Patch<std::string>::Op::kKeep);
  EXPECT_EQ(kept->account_ids.op, Patch<std::vector<ids::AccountId>>::Op::kKeep);
}

TEST(FlowRecords, TaggedValuesReadByTheirVariantNames) {
  using Wrap = FlowCreateInput;
  // Splices raw JSON text in as parameter "p" of an otherwise valid input, so the value alone
  // decides the outcome. Nothing is quoted or escaped: a text value must bring its own quotes.
  auto with_param = [](const std::string& value) {
    return R"({"templateId":"t","params":{"p":)" + value + R"(},"enabled":true,"accountIds":[]})";
  };
  // Tagged values are looser than the records around them: the extra key "note" is ignored here,
  // while an extra key on the input itself is refused. The variant name must match in case, and a
  // number takes 3 as well as 2.5 but not "3". The name "folder" is a variant of an export
  // destination, not of a parameter.
  expect_reads<Wrap>({
      {with_param(R"({"type":"text","value":"x","note":1})"), true},
      {with_param(R"({"value":"x"})"), false},
      {with_param(R"({"type":"Text","value":"x"})"), false},
      {with_param(R"({"type":3,"value":"x"})"), false},
      {with_param(R"(["mcpTarget",7,"create_page"])"), true},
      {with_param(R"([])"), false},
      {with_param(R"({"type":"number","value":3})"), true},
      {with_param(R"({"type":"number","value":"3"})"), false},
      {with_param(R"({"type":"folder"})"), false},
  });
  // After the variant name the array gives the fields in order, so 7 becomes the server id and
  // "create_page" the tool.
  const auto target =
      contract::decode_input<Wrap>(json::parse(with_param(R"(["mcpTarget",7,"create_page"])")));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->params.at("p"),
            FlowParamValue(tf::FlowParamMcpTarget{ids::McpServerId(7), "create_page"}));
  expect_reads<ThreadExportInput>({
      {R"({"threadId":1,"dest":{"type":"folder"}})", true},
      {R"({"threadId":1,"dest":{"type":"folder","path":null}})", true},
      {R"({"threadId":1,"dest":{"type":"mcp","serverId":2}})", false},
      {R"({"threadId":1,"dest":{"type":"mcp","serverId":2,"tool":"save"}})", true},
      {R"({"threadId":1,"dest":{"type":"ftp"}})", false},
      {R"({"threadId":1,"dest":"folder"})", false},
      {R"({"threadId":1,"dest":{"type":"mcp\u0000","serverId":2,"tool":"save"}})", false},
  });
  // The bearer belongs beside the transport, not inside it.
  expect_reads<McpServerAddInput>({
      {R"({"name":"n","transport":{"type":"stdio","command":"srv","args":[]}})", true},
      {R"({"name":"n","transport":{"type":"http","url":"https://x"},"bearer":"t"})", true},
      {R"({"name":"n","transport":{"type":"http"}})", false},
      {R"({"name":"n","transport":{"type":"sse","url":"https://x"}})", false},
  });
}

TEST(FlowRecords, EnumerationsAndCountsReadByTheirExactForms) {
  // An enumeration reads as its bare name or as an object whose single key is the name and whose
  // value is null. Two keys, no key, a value other than null, an index or an array are all
  // refused, unlike tagged values, which do have an array form.
  expect_reads<KnowledgeListInput>({
      {R"({"tier":"durable"})", true},
      {R"({"tier":{"durable":null}})", true},
      {R"({"tier":{"durable":1}})", false},
      {R"({"tier":{"durable":null,"current":null}})", false},
      {R"({"tier":"Durable"})", false},
      {R"({"tier":"durable\u0000"})", false},
      {R"({"tier":["durable"]})", false},
      {R"({"tier":{}})", false},
      {R"({"tier":0})", false},
      {R"({})", true},
      {R"([null,null,null,null,null])", true},
  });
  // The limit must fit 32 unsigned bits. 4294967296 has to be refused rather than wrapped, since
  // its low 32 bits are 0 and would read as a valid limit.
  expect_reads<FlowRunsInput>({
      {R"({"limit":4294967295})", true},
      {R"({"limit":4294967296})", false},
      {R"({"limit":-1})", false},
      {R"({"limit":10.0})", false},
  });
  // An empty messageIds list is readable; it is not the same as a missing key.
  expect_reads<FlowRunInput>({
      {R"({"flowId":1,"messageIds":[]})", true},
      {R"({"flowId":1,"messageIds":[1],"idempotencyKey":"k"})", true},
  });
  // An operation without fields takes an empty object or an empty array, but null does not count
  // as empty input.
  expect_reads<contract::wire::Empty>({
      {"{}", true},
      {"[]", true},
      {R"({"x":1})", false},
      {"[1]", false},
      {"null", false},
  });
  expect_reads<KnowledgeCandidatesInput>({
      {R"({"filter":"all","limit":0})", true},
      {R"({"filter":"rated"})", false},
  });
  expect_reads<KnowledgeRateInput>({
      {R"({"messageId":1,"verdict":"not"})", true},
      {R"({"messageId":1,"verdict":"maybe"})", false},
  });
}

TEST(FlowRecords, WideNumbersNestedUnionsAndPatchValuesReadByTheirTypes) {
  // Ids span the whole signed 64-bit range and stop exactly at both ends. 9223372036854775808
  // still fits an unsigned 64-bit integer, so testing only for an integer form would let it
  // through.
  expect_reads<FlowRunIdInput>({
      {R"({"flowRunId":9223372036854775807})", true},
      {R"({"flowRunId":-9223372036854775808})", true},
      {R"({"flowRunId":9223372036854775808})", false},
      {R"({"flowRunId":-9223372036854775809})", false},
      {R"({"flowRunId":true})", false},
      {R"([7])", true},
      {R"([7,null])", false},
  });
  // 18446744073709551615 is 2^64 - 1. Cut to 32 bits it would become 4294967295, a valid limit, so
  // the range has to be checked before narrowing.
  expect_reads<KnowledgeCandidatesInput>({
      {R"({"limit":18446744073709551615})", false},
      {R"({"limit":0})", true},
      {R"({"limit":1e2})", false},
  });
  // The value of a set is read by the type of the field it patches, so one bad element such as 2.5
  // refuses the whole list. In object form a clear needs no value key.
  expect_reads<FlowUpdateInput>({
      {R"({"flowId":4,"enabled":{"type":"set","value":"yes"}})", false},
      {R"({"flowId":4,"accountIds":{"type":"set","value":[1,2.5]}})", false},
      {R"({"flowId":4,"accountIds":{"type":"clear"}})", true},
  });
  // The text stops right after the entity key. Each row below supplies the entity's value and then
  // the brace that closes the outer object, as in "null}".
  const std::string item = R"({"tier":"current","text":"t","contextGroupId":1,"entity":)";
  // An enumeration inside a tagged value inside a record keeps both of its forms, so kind may be
  // "company" or {"project":null}. In the array form the last place must be written even when it
  // is null: seven elements pass and six do not.
  expect_reads<tf::KnowledgeItemInput>({
      {item + R"({"type":"existing","knowledgeEntityId":5}})", true},
      {item + R"({"type":"existing","knowledgeEntityId":5,"note":1}})", true},
      {item + R"(["existing",5]})", true},
      {item + R"(["existing"]})", false},
      {item + R"({"type":"new","kind":"company","name":"Acme"}})", true},
      {item + R"({"type":"new","kind":{"project":null},"name":"Acme"}})", true},
      {item + R"({"type":"new","kind":"Company","name":"Acme"}})", false},
      {item + R"({"type":"new","name":"Acme"}})", false},
      {item + R"({"type":0,"knowledgeEntityId":5}})", false},
      {item + R"({"type":"new","kind":1,"name":"Acme"}})", false},
      {item + R"([]})", false},
      {item + "null}", true},
      {R"([null,null,"durable","t",null,1,null])", true},
      {R"([null,null,"durable","t",null,1])", false},
      {R"({"tier":"current","text":"t","contextGroupId":1,"validUntil":1.5})", false},
  });
  // The args list takes a single place in the array form; its elements are not spread over the
  // outer array, and each must be text.
  expect_reads<McpServerAddInput>({
      {R"({"name":"n","transport":{"type":"http","url":"https://x","extra":1}})", true},
      {R"({"name":"n","transport":["stdio","srv",["-v"]]})", true},
      {R"({"name":"n","transport":{"type":"stdio","command":"srv","args":[1]}})", false},
  });
}

TEST(FlowRecords, RefusedInputsNeverShowTheReadersAccount) {
  // The input carries recognisable text, and the exact message together with the absent details
  // shows that neither it nor the reader's own explanation gets into the error.
  const auto refused =
      contract::decode_input<FlowRunIdInput>(json::parse(R"({"flowRunId":"<script>"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kValidationFailed);
  EXPECT_EQ(refused.error().message, "input does not match the operation schema");
  EXPECT_FALSE(refused.error().details.has_value());
  EXPECT_FALSE(refused.error().retryable);
  // Deep nesting is refused like any misfit, not a crash.
  std::string deep = R"({"threadId":1,"dest":)";
  // Opens and closes 400 arrays, so the text is well-formed JSON and the refusal can't come from a
  // missing bracket.
  for (int i = 0; i < 400; ++i) deep += "[";
  for (int i = 0; i < 400; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(reads<ThreadExportInput>(deep));
}

TEST(FlowRecords, StepResultsReadAsTheirVariantsOrNotAtAll) {
  // Each pair is a stored text and its form after reading and writing again; an empty second text
  // means it must not read. The wanted keys are alphabetical because nlohmann/json sorts object
  // keys. Unknown keys are dropped and absent optional members become null, but a repeated key
  // refuses the whole result. A citation must be an object, although the result around it may be
  // an array.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"externalRecord","title":"Invoice"})",
       R"({"title":"Invoice","type":"externalRecord","url":null})"},
      {R"({"type":"taskBrief","text":"Fix it","extra":1})",
       R"({"text":"Fix it","type":"taskBrief"})"},
      {R"({"type":"note","text":"t","citations":[{"title":"a","url":"u"}],"messageIds":[1],"attachmentIds":[]})",
       R"({"attachmentIds":[],"citations":[{"snippet":null,"title":"a","url":"u"}],"messageIds":[1],"text":"t","type":"note"})"},
      {R"(["taskBrief","Fix it"])", R"({"text":"Fix it","type":"taskBrief"})"},
      {R"({"type":"note","text":"t","citations":[],"messageIds":[1]})", ""},
      {R"({"type":"note","text":"t","citations":[{"title":"a"}],"messageIds":[],"attachmentIds":[]})",
       ""},
      {R"({"type":"Note","text":"t"})", ""},
      {R"({"type":1,"text":"t"})", ""},
      {R"({"type":"taskBrief","text":"a","text":"b"})", ""},
      {R"("taskBrief")", ""},
      {R"({"type":"note","text":"t","citations":[{"title":"a","url":"u","x":[1]}],"messageIds":[],"attachmentIds":[]})",
       R"({"attachmentIds":[],"citations":[{"snippet":null,"title":"a","url":"u"}],"messageIds":[],"text":"t","type":"note"})"},
      {R"({"text":"t"})", ""},
      {R"({"type":null,"text":"t"})", ""},
      {R"(["taskBrief"])", ""},
      {R"(["taskBrief","a","b"])", ""},
      {R"(["Note","t",[],[],[]])", ""},
      {R"(null)", ""},
      {R"({"type":"note","text":"t","citations":[["a","u",null]],"messageIds":[],"attachmentIds":[]})",
       ""},
      {R"({"type":"note","text":"t","citations":[],"messageIds":["1"],"attachmentIds":[]})", ""},
      {R"({"type":"note","text":"t","citations":[],"messageIds":[1.5],"attachmentIds":[]})", ""},
      {R"({"type":"externalRecord","title":"a","url":7})", ""},
      {R"(["externalRecord","a",null])", R"({"title":"a","type":"externalRecord","url":null})"},
      {R"(["note","t",[{"title":"a","url":"u","snippet":"s"}],[3],[4]])",
       R"({"attachmentIds":[4],"citations":[{"snippet":"s","title":"a","url":"u"}],"messageIds":[3],"text":"t","type":"note"})"},
      {R"({"type":"taskBrief","text":null})", ""},
      {R"({"type":"externalRecord","title":"a","url":"x","url":"y"})", ""},
      {R"({"type":"externalRecord","title":"a","url":"x","other":{"url":1}})",
       R"({"title":"a","type":"externalRecord","url":"x"})"},
      {R"({"type":"note","text":"t","citations":[{"title":"a","url":"u","snippet":"s","snippet":"z"}],"messageIds":[],"attachmentIds":[]})",
       ""},
      {R"({"type":"note","text":"t","citations":[{"title":null,"url":"u"}],"messageIds":[],"attachmentIds":[]})",
       ""},
      {R"({"type":"note","text":"t","citations":[null],"messageIds":[],"attachmentIds":[]})", ""},
      {R"({"text":"Fix it","type":"taskBrief"})", R"({"text":"Fix it","type":"taskBrief"})"},
      {R"({"type":"taskBrief","text":"a","type":"note"})", ""},
      {R"([1,"t"])", ""},
      {R"(true)", ""},
      {R"(5)", ""},
  };
  for (const auto& [text, want] : cases) {
    const auto read = contract::from_text<WorkflowResult>(text);
    // A dumped JSON value is never an empty string, so the marker can't clash with a real
    // expectation.
    if (want.empty()) {
      EXPECT_FALSE(read.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << text;
    // Comparing the whole dumped text covers both directions at once: a field lost in reading or
    // in writing shows up as a difference.
    EXPECT_EQ(contract::to_value(*read)->dump(), want) << text;
  }
}

// Written as text, a result names its variant first and then its fields in their order,
// with absent optional members written as null.
TEST(FlowRecords, StepResultsWriteTheirVariantFirst) {
  // Unlike the sorted output of to_value above, to_text keeps field order, so a task brief starts
  // with "type" here and with "text" there.
  const std::vector<std::pair<WorkflowResult, std::string>> cases = {
      {result::Note{
           "t", {Citation{"a", "u", std::nullopt}}, {ids::MessageId(1)}, {ids::AttachmentId(2)}},
       R"({"type":"note","text":"t","citations":[{"title":"a","url":"u","snippet":null}],)"
       R"("messageIds":[1],"attachmentIds":[2]})"},
      {result::TaskBrief{"t"}, R"({"type":"taskBrief","text":"t"})"},
      {result::ExternalRecord{"a", std::nullopt},
       R"({"type":"externalRecord","title":"a","url":null})"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(contract::to_text(value), want);
}

TEST(FlowRecords, OutputsWriteEveryKeyWithNullsAndThreeLeftOut) {
  // The last run's time and status are left unset to show up as null. The parameter is held as a
  // double, so 3 is written as 3.0.
  const FlowInfo never_ran{.flow_id = ids::FlowId(3),
                           .template_id = "auto_track",
                           .template_version = 1,
                           .name = "Chase",
                           .enabled = true,
                           .params = {{"days", tf::FlowParamNumber{3}}},
                           .account_ids = {ids::AccountId(1)},
                           .created_at = Ts(9)};
  EXPECT_EQ(contract::to_value(never_ran)->dump(),
            R"({"accountIds":[1],"createdAt":9,"enabled":true,"flowId":3,"lastRunAt":null,)"
            R"("lastStatus":null,"name":"Chase","params":{"days":{"type":"number","value":3.0}},)"
            R"("templateId":"auto_track","templateVersion":1})");
  // A number that is not finite is written as null; the record is still written.
  FlowInfo unbounded = never_ran;
  unbounded.params = {{"days", tf::FlowParamNumber{std::numeric_limits<double>::infinity()}}};
  const auto unbounded_json = contract::to_value(unbounded);
  ASSERT_TRUE(unbounded_json.has_value());
  EXPECT_EQ(unbounded_json->at("params").dump(), R"({"days":{"type":"number","value":null}})");

  // Only index and step are given; the status "pending" comes from the record's default.
  const FlowRunStep pending{.index = 0, .step = step::Action{"track"}};
  EXPECT_EQ(contract::to_value(pending)->dump(),
            R"({"actionId":null,"approvalId":null,"error":null,"finishedAt":null,"index":0,)"
            R"("inputHash":null,"result":null,"status":"pending","step":{"kind":"track",)"
            R"("type":"action"}})");

  // An unset action id is written as a zero UUID, not as null, while the unset path is null.
  NotarizeOutput notarized{.files = 2, .manifest_sha256 = "ab", .timestamp_ok = false};
  EXPECT_EQ(contract::to_value(notarized)->dump(),
            R"({"actionId":"00000000-0000-0000-0000-000000000000","files":2,)"
            R"("manifestSha256":"ab","path":null,"timestampOk":false})");
  // This key appears only once the member has a value; the exact dump above has no trace of it,
  // not even a null.
  notarized.timestamp_verified = true;
  EXPECT_TRUE(contract::to_value(notarized)->contains("timestampVerified"));

  // Empty entities and items stay as empty arrays, but empty sources lose their key, so a consumer
  // must not expect it.
  KnowledgeListOutput listed;
  EXPECT_EQ(contract::to_value(listed)->dump(), R"({"entities":[],"items":[]})");
  listed.sources.push_back(KnowledgeSource{});
  EXPECT_EQ(contract::to_value(listed)->at("sources").size(), 1u);

  // One record shows both ways of being absent: sourceId is left out, entityId is null.
  const KnowledgeItemInfo item{.knowledge_item_id = ids::KnowledgeItemId(5), .text = "f"};
  const auto item_json = *contract::to_value(item);
  EXPECT_FALSE(item_json.contains("sourceId"));
  EXPECT_TRUE(item_json.at("entityId").is_null());

  // The kind is spelled "mcp_target" while the default value's variant is "mcpTarget"; the two
  // spellings are not interchangeable.
  const FlowParamDef target{.name = "target",
                            .label_key = "flows.param.target",
                            .kind = FlowParamKind::kMcpTarget,
                            .required = false,
                            .default_value = tf::FlowParamMcpTarget{ids::McpServerId(2), "save"}};
  EXPECT_EQ(contract::to_value(target)->dump(),
            R"({"default":{"serverId":2,"tool":"save","type":"mcpTarget"},"kind":"mcp_target",)"
            R"("labelKey":"flows.param.target","name":"target","required":false})");

  // Whether a secret exists is reported as a flag. Status and the tool counts come from the
  // defaults.
  const McpServerInfo server{.mcp_server_id = ids::McpServerId(1),
                             .name = "Notes",
                             .transport = McpHttp{"https://notes.example/mcp"},
                             .has_secret = true};
  EXPECT_EQ(contract::to_value(server)->dump(),
            R"({"fingerprintChanged":false,"hasSecret":true,"mcpServerId":1,"name":"Notes",)"
            R"("status":"needs_approval","toolCount":0,"toolsApproved":0,)"
            R"("transport":{"type":"http","url":"https://notes.example/mcp"}})");
}

// Every record also reads as an array of its keys in table order (a patch left off the end is
// kept); a tagged value reads as an array led by its variant name; counts stop at 2^32 - 1; a
// number takes any JSON number; a template's "mcp_target" kind is no value's variant name.
TEST(FlowRecords, ArrayFormsCountsAndVariantValuesReadByTheirTypes) {
  expect_reads<FlowDryRunInput>({
      {R"({})", true},
      {R"([null,null,null,null,null])", true},
      {R"([null,null,null,null])", false},
      {R"({"sample":4294967295})", true},
      {R"({"sample":4294967296})", false},
      {R"({"sample":-1})", false},
      {R"({"sample":null})", true},
      {R"({"flowId":null,"templateId":null,"params":null,"accountIds":null})", true},
  });
  // Trailing patches may be dropped, so [4] reads, but a place that is written must hold a real
  // patch: null is refused and an explicit keep is ["keep",null].
  expect_reads<FlowUpdateInput>({
      {R"([4,["keep",null],["keep",null],["keep",null],["set",[1]]])", true},
      {R"([4,null,null,null,null])", false},
      {R"([4])", true},
  });
  // Ids nested in a destination follow the same rules as top-level ones: no text form and nothing
  // past the signed 64-bit end.
  expect_reads<DataExportInput>({
      {R"({"dest":["folder","/x"]})", true},
      {R"({"dest":["folder",null]})", true},
      {R"({"dest":["mcp",2,"t"]})", true},
      {R"({"dest":["mcp",2]})", false},
      {R"({"dest":{"type":null}})", false},
      {R"({"dest":{"type":"folder","path":3}})", false},
      {R"({"dest":{"type":"mcp","serverId":"2","tool":"t"}})", false},
      {R"({"dest":{"type":"mcp","serverId":9223372036854775808,"tool":"t"}})", false},
  });
  auto with_param = [](const std::string& value) {
    return R"({"templateId":"t","params":{"p":)" + value + R"(},"enabled":true,"accountIds":[]})";
  };
  // 12345678901234567890123 is beyond any 64-bit integer yet reads, because a number parameter
  // holds a double; a server id gets no such freedom. A list uses the key "values", and params
  // itself must be an object, even when empty.
  expect_reads<FlowCreateInput>({
      {with_param(R"({"type":"list","values":[]})"), true},
      {with_param(R"({"type":"list","values":["a",1]})"), false},
      {with_param(R"({"type":"list","values":null})"), false},
      {with_param(R"({"type":"bool","value":1})"), false},
      {with_param(R"({"type":"number","value":12345678901234567890123})"), true},
      {with_param(R"({"type":"view","value":"inbox"})"), true},
      {with_param(R"({"type":"mcpTarget","serverId":7.5,"tool":"t"})"), false},
      {with_param(R"({"type":"mcp_target","serverId":7,"tool":"t"})"), false},
      {with_param(R"(["text"])"), false},
      {with_param(R"([3,"x"])"), false},
      {with_param(R"("text")"), false},
      {with_param(R"(null)"), false},
      {R"({"templateId":"t","params":[],"enabled":true,"accountIds":[]})", false},
  });
  // The array has four places, so [1,"in",null] is one short although the missing place is
  // optional. For deleteFacts, null equals absent, but 0 does not stand for false.
  expect_reads<KnowledgeRateInput>({
      {R"({"messageId":1,"verdict":{"in":null}})", true},
      {R"({"messageId":1,"verdict":null})", false},
      {R"({"messageId":1,"verdict":"in","deleteFacts":null})", true},
      {R"({"messageId":1,"verdict":"in","deleteFacts":0})", false},
      {R"([1,"in",null,null])", true},
      {R"([1,"in",null])", false},
  });
  // Names are compared exactly, without trimming or folding case, so a trailing space is enough to
  // refuse one.
  expect_reads<KnowledgeCandidatesInput>({
      {R"({"filter":"unrated"})", true},
      {R"({"filter":{"unrated":null}})", true},
      {R"({"filter":"Unrated"})", false},
      {R"({"filter":"unrated "})", false},
  });
  // This prefix ends after a comma, so each row adds a whole key with its value and the closing
  // brace.
  const std::string item = R"({"tier":"current","text":"t","contextGroupId":1,)";
  expect_reads<tf::KnowledgeItemInput>({
      {item + R"("validUntil":9223372036854775807})", true},
      {item + R"("validUntil":"2027-01-01"})", false},
      {item + R"("entity":{"type":"new","kind":"person","name":"A","x":[]}})", true},
      {item + R"("entity":["new","person","A"]})", true},
      {item + R"("entity":["new",{"person":null},"A"]})", true},
  });
}

}  // namespace
}  // namespace orvel::flows
