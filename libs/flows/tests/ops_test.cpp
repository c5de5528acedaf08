// The 25 operations as the kernel registers and dispatches them: every specification field
// against one expected table, the caller and window checks the table implies, and the
// handlers that are built (templates, list, create, update, run history, dry run, manual run,
// knowledge items) end to end through the dispatcher on a real store; the others read their
// input, then answer "service not wired".
#include "orvel/flows/ops.h"

#include <set>

#include "fixture.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/testing/coroutine.h"

namespace orvel::flows {
namespace {

using contract::enums::Topic;
using nlohmann::json;
using testing::ApiErrorIs;
namespace bits = kernel::caller_bits;
using S = kernel::Scope;
using K = kernel::OpKind;

// One expected specification, filled by position: the three flags at the end are all bool, so
// swapping two of them in a row still compiles and only shows up as a failed comparison.
struct Row {
  std::string name;
  std::vector<Topic> reads;
  std::vector<Topic> writes;
  // A mask of kernel::caller_bits compared for equality, so a caller kind too many fails just as
  // one missing does.
  std::uint8_t callers;
  S scope;
  // True expects the kind kCommand, false expects some other kind.
  bool side_effects;
  // False does not open an operation to every window: knowledge.rate has false here, and a compose
  // window is still refused it because of its scope.
  bool main_only;
  bool account_check;
};

constexpr std::uint8_t kUi = bits::kUi;
// The wider mask, for the operations that a workflow or the system may call besides the user. It
// leaves out kMcp, which the specification test also checks on its own.
constexpr std::uint8_t kUiWorkflowSystem = bits::kUi | bits::kWorkflow | bits::kSystem;

// Built on the first call and kept for the whole run, so the returned reference stays valid. Rows
// are looked up by name and may stand in any order, but the topics inside a row are compared in
// sequence: knowledge.preview reads message then knowledge, knowledge.candidates the reverse. A
// newly registered operation needs a row here, or the size check stops the test.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"flow.templates", {Topic::kFlow}, {}, kUi, S::kRead, false, false, false},
      {"flow.list", {Topic::kFlow}, {}, kUi, S::kRead, false, false, false},
      {"flow.create", {}, {Topic::kFlow}, kUi, S::kAdmin, true, true, false},
      {"flow.update", {}, {Topic::kFlow}, kUi, S::kAdmin, true, true, false},
      {"flow.dryRun", {Topic::kFlow, Topic::kThread}, {}, kUi, S::kRead, false, false, true},
      {"flow.runs", {Topic::kFlow}, {}, kUi, S::kRead, false, false, false},
      {"flow.runGet", {Topic::kFlow}, {}, kUi, S::kRead, false, false, false},
      {"flow.run", {}, {Topic::kFlow, Topic::kApproval}, kUi, S::kOrganize, true, true, true},
      {"mcpServer.list", {Topic::kMcp}, {}, kUi, S::kRead, false, false, false},
      {"mcpServer.add", {}, {Topic::kMcp}, kUi, S::kAdmin, true, true, false},
      {"mcpServer.test", {}, {Topic::kMcp}, kUi, S::kAdmin, true, true, false},
      {"mcpServer.remove", {}, {Topic::kMcp}, kUi, S::kAdmin, true, true, false},
      {"mcpServer.tools", {Topic::kMcp}, {}, kUi, S::kRead, false, false, false},
      {"mcpServer.approveTools", {}, {Topic::kMcp}, kUi, S::kAdmin, true, true, false},
      {"knowledge.list", {Topic::kKnowledge}, {}, kUiWorkflowSystem, S::kRead, false, false, true},
      {"knowledge.addSource",
       {Topic::kMessage},
       {Topic::kKnowledge},
       kUi,
       S::kOrganize,
       true,
       false,
       true},
      {"knowledge.preview",
       {Topic::kMessage, Topic::kKnowledge},
       {Topic::kLlm},
       kUi,
       S::kRead,
       true,
       false,
       true},
      {"knowledge.rate", {}, {Topic::kKnowledge}, kUi, S::kOrganize, true, false, true},
      {"knowledge.removeSource", {}, {Topic::kKnowledge}, kUi, S::kOrganize, true, false, true},
      {"knowledge.candidates",
       {Topic::kKnowledge, Topic::kMessage},
       {},
       kUi,
       S::kRead,
       false,
       false,
       true},
      {"knowledge.upsert",
       {},
       {Topic::kKnowledge},
       kUiWorkflowSystem,
       S::kOrganize,
       true,
       false,
       true},
      {"knowledge.delete", {}, {Topic::kKnowledge}, kUi, S::kOrganize, true, false, true},
      {"thread.notarize",
       {Topic::kMessage},
       {Topic::kMessage},
       kUiWorkflowSystem,
       S::kAdmin,
       true,
       false,
       true},
      {"thread.export",
       {Topic::kMessage},
       {Topic::kMessage},
       kUiWorkflowSystem,
       S::kAdmin,
       true,
       false,
       true},
      {"data.export",
       {Topic::kMessage, Topic::kThread, Topic::kContact},
       {},
       kUi,
       S::kAdmin,
       true,
       true,
       true},
  };
  return rows;
}

TEST(FlowOps, SpecsMatchTheOperationTable) {
  kernel::Registry registry;
  ops::register_operations(registry);
  // Compared before the names because the sets below would swallow a doubled row: 25 operations
  // against a table of 26 rows with one repeated would give equal sets. The assertion ends the
  // test here, as field comparisons mean little once the counts differ.
  ASSERT_EQ(registry.size(), table().size());
  // Each name once (the registry keeps them by name).
  std::set<std::string> names;
  for (const auto& [name, entry] : registry.entries()) names.insert(name);
  std::set<std::string> want_names;
  for (const auto& row : table()) want_names.insert(row.name);
  EXPECT_EQ(names, want_names);
  for (const auto& want : table()) {
    // The pointer is asserted before use, so a missing operation is reported by its name instead
    // of ending the run with a null dereference.
    const auto* entry = registry.find(want.name);
    ASSERT_NE(entry, nullptr) << want.name;
    const auto& spec = entry->spec;
    EXPECT_EQ(spec.reads, want.reads) << want.name;
    EXPECT_EQ(spec.writes, want.writes) << want.name;
    EXPECT_EQ(spec.callers, want.callers) << want.name;
    EXPECT_EQ(spec.scope, want.scope) << want.name;
    EXPECT_EQ(spec.kind == K::kCommand, want.side_effects) << want.name;
    EXPECT_EQ(spec.main_only, want.main_only) << want.name;
    EXPECT_EQ(spec.account_check, want.account_check) << want.name;
    EXPECT_EQ(spec.owner, "WP-17") << want.name;
    EXPECT_FALSE(spec.mcp.has_value()) << want.name;
    // The equality above already covers this for the present rows. Checked separately, it also
    // fails when someone adds the bit to both the table and the registration.
    EXPECT_EQ(spec.callers & bits::kMcp, 0) << want.name;
    // Two characters must exist before the next lines index them. Together the three checks ask
    // for exactly one leading space followed by text.
    ASSERT_GE(spec.description.size(), 2u);
    EXPECT_EQ(spec.description[0], ' ') << want.name;
    EXPECT_NE(spec.description[1], ' ') << want.name;
  }
  // Two descriptions are pinned word for word, the leading space included, so an edit to either
  // text has to be repeated here.
  EXPECT_EQ(registry.find("flow.update")->spec.description,
            " Edit a workflow's name/params/enabled (steps are not editable).");
  EXPECT_EQ(registry.find("knowledge.rate")->spec.description,
            " R10-06: Teach AI rating of a message (\"Not for KB\") or a new note on it "
            "(journaled `KnowledgeUpsert{rate}`).");
}

// A context with a clock and no service at all.
kernel::Ctx context_without_services() {
  auto builder = kernel::Ctx::builder();
  builder.clock(std::make_shared<kernel::ManualClock>(1'700'000'000'000));
  return builder.build();
}

// The template catalogue is fixed data: it answers without the workflow service, which every
// other operation needs first.
TEST(FlowOps, OnlyTheTemplateCatalogueAnswersWithoutTheWorkflowService) {
  kernel::Registry registry;
  ops::register_operations(registry);
  // Declared before the dispatcher, which takes its executor, so that it is destroyed after it.
  asio::io_context io;
  kernel::Dispatcher dispatcher(registry, context_without_services(), io.get_executor());
  // Runs the coroutine on io until it has an answer. The caller is the main window, which the
  // caller and window checks let through, so a refusal seen here comes from the operation itself.
  const auto call = [&](const std::string& name) {
    return orvel::testing::run(io,
                               dispatcher.call(name, kernel::Caller::ui("main"), json::object()));
  };
  auto templates = call("flow.templates");
  ASSERT_TRUE(templates.has_value()) << templates.error().message;
  EXPECT_EQ(templates->at("templates").size(), 8u);
  // Both operations accept an empty object as input, so neither can fail on its input before it
  // looks for the service.
  for (const char* op : {"flow.list", "mcpServer.list"}) {
    auto refused = call(op);
    ASSERT_FALSE(refused.has_value()) << op;
    EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kInternal, "service not wired")) << op;
  }
}

// The outside-server edits are the user's alone: a body reached past the dispatcher's caller
// check refuses any other caller before it needs the workflow service.
TEST(FlowOps, OutsideServerEditsRefuseOtherCallersFirst) {
  kernel::Registry registry;
  ops::register_operations(registry);
  asio::io_context io;
  const auto ctx = context_without_services();
  const struct {
    const char* op;
    const char* input;
  } cases[] = {
      {"mcpServer.add", R"({"name":"n","transport":{"type":"http","url":"https://x"}})"},
      {"mcpServer.test", R"({"mcpServerId":1})"},
      {"mcpServer.remove", R"({"mcpServerId":1})"},
      {"mcpServer.approveTools", R"({"mcpServerId":1,"tools":[],"approve":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Takes the registered body straight out of the handler, bypassing the dispatcher and its
    // checks. std::get<0> throws if the handler holds another alternative, and the reference is
    // valid only while the registry lives.
    const auto& fn = *std::get<0>(registry.find(c.op)->handler.fn);
    // These are the caller kinds that the wider mask in the table would admit. The four operations
    // are listed there for the user alone, so through the dispatcher neither would get as far as
    // the body.
    for (const auto& caller : {kernel::Caller::workflow(9, {}), kernel::Caller::system()}) {
      auto answer = orvel::testing::run(io, fn(ctx, caller, json::parse(c.input)));
      ASSERT_FALSE(answer.has_value());
      // The context has no service, so a body that looked for it first would answer kInternal
      // here. Getting kPermissionDenied proves that the caller is checked earlier.
      EXPECT_THAT(answer.error(), ApiErrorIs(ErrorCode::kPermissionDenied, "user only"));
      EXPECT_FALSE(answer.error().retryable);
    }
    // A refused input is still refused first.
    auto misread = orvel::testing::run(io, fn(ctx, kernel::Caller::workflow(9, {}), json(1)));
    // The number 1 is neither an object nor an array, so it cannot be read as a record. The caller
    // is a workflow, which would be refused too; the schema message shows that the input is read
    // before the caller is looked at.
    EXPECT_THAT(misread.error(), ApiErrorIs(ErrorCode::kValidationFailed,
                                            "input does not match the operation schema"));
    // The user still meets the missing service.
    auto user = orvel::testing::run(io, fn(ctx, kernel::Caller::ui("main"), json::parse(c.input)));
    // With a good input and the right caller only the last step is left to fail, which completes
    // the order: input, caller, service.
    EXPECT_THAT(user.error(), ApiErrorIs(ErrorCode::kInternal, "service not wired"));
  }
}

using FlowOpsCalls = testing::FlowsOpsTest;

// The steps share one store and depend on their order: the three creations are the three workflows
// that flow.list counts later, and the update addresses the first of them as flowId 1.
TEST_F(FlowOpsCalls, BuiltOperationsRunThroughTheDispatcher) {
  auto templates = call("flow.templates", json::object());
  ASSERT_TRUE(templates.has_value()) << templates.error().message;
  EXPECT_EQ(templates->at("templates").size(), 8u);
  // Pins the order of the catalogue as well as its size, since the first entry is named.
  EXPECT_EQ(templates->at("templates")[0].at("id"), "paper_trail_notion");

  auto made = call("flow.create", json::parse(R"({"templateId":"auto_track","name":"  Chase  ",
      "params":{},"enabled":true,"accountIds":[2]})"));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->at("name"), "Chase");
  EXPECT_EQ(made->at("accountIds"), json::parse("[2]"));
  // The input gave no parameters, so the template's own default of 3 days is filled in, together
  // with its type. The JSON library compares numbers by value, so an integer 3 would also pass.
  EXPECT_EQ(made->at("params"), json::parse(R"({"days":{"type":"number","value":3.0}})"));
  EXPECT_TRUE(made->at("lastRunAt").is_null());

  auto unnamed = call("flow.create", json::parse(R"({"templateId":"todo_reminders","name":" ",
      "params":{},"enabled":false,"accountIds":[]})"));
  ASSERT_TRUE(unnamed.has_value());
  // A name of blanks only is not an error on creation; the template's id takes its place.
  EXPECT_EQ(unnamed->at("name"), "todo_reminders");
  // Unicode blanks are trimmed and the limit counts characters: 120 two-byte letters fit.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  auto long_name = call("flow.create", json{{"templateId", "todo_reminders"},
                                            {"name", "\u3000" + wide + "\u2028"},
                                            {"params", json::object()},
                                            {"enabled", false},
                                            {"accountIds", json::array()}});
  ASSERT_TRUE(long_name.has_value()) << long_name.error().message;
  // The input had 122 characters with the blank at each end. It is accepted and comes back as the
  // 120 letters, 240 bytes long.
  EXPECT_EQ(long_name->at("name"), wide);

  // An edited field is written as a pair, "set" and the new value. The name and the parameters are
  // left out here, and the update is still accepted.
  auto updated = call("flow.update", json::parse(R"({"flowId":1,"enabled":["set",false]})"));
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  EXPECT_FALSE(updated->at("enabled").get<bool>());

  // An empty array is accepted like an empty object: records can also be given by position, and
  // this one needs no fields.
  auto list = call("flow.list", json::array());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at("flows").size(), 3u);

  auto runs = call("flow.runs", json::object());
  ASSERT_TRUE(runs.has_value());
  // The revision is copied from the answer into the expected text, so its value is left open while
  // the comparison still pins the exact set of keys. No runs are listed, although one workflow was
  // created enabled.
  EXPECT_EQ(*runs, json::parse(R"({"items":[],"nextCursor":null,"rev":)" +
                               std::to_string(runs->at("rev").get<std::int64_t>()) + "}"));
}

TEST_F(FlowOpsCalls, RefusalsKeepTheirOwnWords) {
  struct Case {
    std::string op;
    std::string input;
    ErrorCode code;
    std::string message;
  };
  // The cases run on a store without workflows, threads or messages, which is why plain ids such
  // as 1 and 5 are not found. The name of 121 letters is one over the limit. Leaving accountIds
  // out is a schema error, whereas an empty list is a valid input. Empty params are refused for
  // paper_trail_notion with a message from the body, not the schema one.
  const std::vector<Case> cases = {
      {"flow.create", R"({"templateId":"nope","params":{},"enabled":true,"accountIds":[]})",
       ErrorCode::kNotFound, "workflow template not found"},
      {"flow.create",
       R"({"templateId":"auto_track","name":")" + std::string(121, 'n') +
           R"(","params":{},"enabled":true,"accountIds":[]})",
       ErrorCode::kValidationFailed, "workflow name too long"},
      {"flow.create",
       R"({"templateId":"paper_trail_notion","params":{},"enabled":true,"accountIds":[]})",
       ErrorCode::kValidationFailed, "validation failed"},
      {"flow.create", R"({"templateId":"auto_track","params":{},"enabled":true})",
       ErrorCode::kValidationFailed, "input does not match the operation schema"},
      {"flow.runGet", R"({"flowRunId":5})", ErrorCode::kNotFound, "workflow run not found"},
      {"flow.dryRun", R"({"flowId":1})", ErrorCode::kNotFound, "workflow not found"},
      {"flow.dryRun", R"({"templateId":"nope"})", ErrorCode::kNotFound,
       "workflow template not found"},
      {"flow.run", R"({"flowId":1,"messageIds":[1]})", ErrorCode::kNotFound, "workflow not found"},
      {"flow.run", R"({"flowId":1})", ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"mcpServer.list", R"({})", ErrorCode::kInternal, "service not wired"},
      {"knowledge.addSource", R"({"messageId":1})", ErrorCode::kNotFound, "message not found"},
      {"thread.export", R"({"threadId":1,"dest":{"type":"folder"}})", ErrorCode::kNotFound,
       "thread not found"},
      {"data.export", R"({"dest":{"type":"ftp"}})", ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.op, json::parse(c.input));
    ASSERT_FALSE(answer.has_value()) << c.op << " " << c.input;
    EXPECT_THAT(answer.error(), ApiErrorIs(c.code, c.message)) << c.op << " " << c.input;
  }
  // Has to follow the loop: it shows that none of the refused creations left a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM flow"), 0);
  // Every account of a store without any is none.
  exec("DELETE FROM account");
  // An empty accountIds list stands for every account, so this input fails only because the
  // accounts have just been deleted. That makes the deletion the last change this test can make to
  // the store.
  EXPECT_THAT(call("flow.create", json::parse(R"({"templateId":"auto_track","params":{},
      "enabled":true,"accountIds":[]})"))
                  .error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "workflow needs at least one account"));
}

// A workflow's name is trimmed of Unicode white space and measured in Unicode scalar values:
// letters outside the Basic Multilingual Plane count once though they take four bytes and
// two UTF-16 units. A created name is measured after trimming, an edited one as given.
TEST_F(FlowOpsCalls, NamesTrimUnicodeBlanksAndCountScalarValues) {
  // 120 letters make 480 bytes or 240 UTF-16 units, so a limit of 120 counted in either of those
  // would refuse this name.
  std::string astral;
  for (int i = 0; i < 120; ++i) astral += "\U0001D49C";
  // Five blanks that an ASCII-only trim would partly miss: next line, figure space, tab, form feed
  // and no-break space.
  const std::string blanks = "\u0085\u2007\t\f\u00a0";
  const auto create = [&](const std::string& name) {
    return call("flow.create", json{{"templateId", "todo_reminders"},
                                    {"name", name},
                                    {"params", json::object()},
                                    {"enabled", false},
                                    {"accountIds", json::array()}});
  };
  // With blanks on both sides the long name has 130 characters as given and is still accepted,
  // because 120 remain after trimming. One more letter makes 121 and is refused. Blanks alone fall
  // back to the template's id.
  const struct {
    std::string given;
    std::optional<std::string> stored;  // none: refused as too long
  } creations[] = {
      {blanks + "Weekly" + blanks, "Weekly"}, {blanks, "todo_reminders"},
      {"\u200bWeekly", "\u200bWeekly"},  // a zero-width space is not white space
      {blanks + astral + blanks, astral},     {astral + "\U0001D49C", std::nullopt},
  };
  for (const auto& c : creations) {
    SCOPED_TRACE(c.given);
    auto made = create(c.given);
    if (!c.stored) {
      ASSERT_FALSE(made.has_value());
      EXPECT_THAT(made.error(), ApiErrorIs(ErrorCode::kValidationFailed, "workflow name too long"));
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->at("name"), *c.stored);
  }
  // One workflow takes all the edits below in turn.
  const auto id = create("x").value().at("flowId").get<std::int64_t>();
  // Cutting 8 bytes removes two four-byte letters and leaves 118, so with a blank at each end the
  // name has exactly 120 characters as given: it passes and is stored trimmed. The last case has
  // only six characters, so its length is fine; it is refused for being blank, where a creation
  // would have used the template's id.
  const struct {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  } edits[] = {
      {astral, astral},
      {"\u3000" + astral.substr(0, astral.size() - 8) + "\u2028",
       astral.substr(0, astral.size() - 8)},
      {"\u3000" + astral, std::nullopt},  // 121 as given, 120 once trimmed
      {blanks + "\u0085", std::nullopt},
  };
  for (const auto& c : edits) {
    SCOPED_TRACE(c.given);
    auto edited =
        call("flow.update", json{{"flowId", id}, {"name", json::array({"set", c.given})}});
    if (!c.stored) {
      ASSERT_FALSE(edited.has_value());
      // An edit has one message for both faults, too long and blank, unlike a creation, which
      // names the length.
      EXPECT_THAT(edited.error(),
                  ApiErrorIs(ErrorCode::kValidationFailed, "invalid workflow name"));
      continue;
    }
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    EXPECT_EQ(edited->at("name"), *c.stored);
  }
}

// Run history pages by (creation time, id) from the newest, leaving dry runs out; times before
// 1970 page like any other, and a cursor that does not read starts again from the newest.
TEST_F(FlowOpsCalls, RunHistoryPagesByKeyFromTheNewest) {
  // The rows are written with SQL so that the test can choose their creation times. The workflows
  // come first because the runs below refer to their ids.
  exec(
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES (1, 'auto_track', 1, 'a', '{}', '[1]', 1, 0), (2, "
      "'auto_track', 1, 'b', '{}', '[1]', 1, 0)");
  // 205 runs of workflow 1, two to each millisecond from -50 on, on threads 0 to 2; two of
  // workflow 2; dry runs newer than all of them.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) INSERT INTO "
      "flow_run(flow_id, trigger_key, dry_run, state, created_at, thread_id) SELECT 1, 'k' || i, "
      "0, 'done', i / 2 - 50, i % 3 FROM n");
  // The two counted runs share the time 7, so only their ids decide which is newer. They have no
  // thread, which makes the later query for workflow 2 on thread 1 empty. The dry runs at 900
  // would head every page of their workflow if they were not left out.
  exec(
      "INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at) VALUES (2, 'x', 0, "
      "'failed', 7), (2, 'y', 0, 'running', 7), (1, 'd1', 1, 'done', 900), (2, 'd2', 1, 'done', "
      "900)");
  // Builds the expected order by asking the database directly, independent of the operation under
  // test. The argument is glued onto the condition, so it must be empty or start with " AND".
  const auto ids = [&](const std::string& where) {
    return json::parse(reading([&](const ::orvel::store::Connection& c) {
      return c
          .query_text(
              "SELECT json_group_array(id) FROM (SELECT id FROM flow_run WHERE dry_run = 0" +
              where + " ORDER BY created_at DESC, id DESC)")
          ->value_or("[]");
    }));
  };
  const auto page_ids = [](const json& page) {
    json out = json::array();
    for (const auto& run : page.at("items")) out.push_back(run.at("flowRunId"));
    return out;
  };
  const auto newest = ids("");
  // Copies the first n entries. n must not exceed the size of the list, as the iterator would then
  // run past its end; the largest use here is 200 of 207.
  const auto take = [](const json& all, std::size_t n) {
    return json(std::vector<json>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
  };
  // The default page has 50 runs, a limit of 0 is raised to 1 and 500 is lowered to 200. In
  // "9223372036854775808:1" the time is one above the largest 64-bit integer, so it counts as
  // unreadable. Workflow 2 with a limit of 2 fills its page exactly and must still report no
  // further page, so a full page alone is no sign of more. Thread 1 has 69 runs (i = 1, 4, up to
  // 205), which fit in one page.
  const struct {
    json input;
    json items;
    bool more;
  } cases[] = {
      {json::object(), take(newest, 50), true},
      {{{"limit", 0}}, take(newest, 1), true},
      {{{"limit", 500}}, take(newest, 200), true},
      {{{"limit", 3}, {"cursor", "garbage"}}, take(newest, 3), true},
      {{{"limit", 3}, {"cursor", "5"}}, take(newest, 3), true},
      {{{"limit", 3}, {"cursor", "1:2:3"}}, take(newest, 3), true},
      {{{"limit", 3}, {"cursor", "9223372036854775808:1"}}, take(newest, 3), true},
      {{{"limit", 3}, {"cursor", ""}}, take(newest, 3), true},
      {{{"flowId", 2}}, ids(" AND flow_id = 2"), false},
      {{{"flowId", 2}, {"limit", 2}}, ids(" AND flow_id = 2"), false},
      {{{"flowId", 2}, {"limit", 1}}, take(ids(" AND flow_id = 2"), 1), true},
      {{{"threadId", 1}, {"limit", 200}}, ids(" AND thread_id = 1"), false},
      {{{"flowId", 2}, {"threadId", 1}}, json::array(), false},
  };
  for (const auto& c : cases) {
    auto page = call("flow.runs", c.input);
    ASSERT_TRUE(page.has_value()) << c.input.dump() << ": " << page.error().message;
    EXPECT_EQ(page_ids(*page), c.items) << c.input.dump();
    // A string means that another page follows, null that this was the last.
    EXPECT_EQ(page->at("nextCursor").is_string(), c.more) << c.input.dump();
  }
  // Walking every page in sevens meets each run once, in order, and ends without a cursor.
  json walked = json::array();
  json cursor = nullptr;
  // 207 runs in sevens take 30 pages, the last with 4 runs. The bound of 40 keeps a cursor that
  // never ends from looping forever; the check after the loop then fails.
  for (int pages = 0; pages < 40; ++pages) {
    json in{{"limit", 7}};
    // The first request carries no cursor at all; the later ones pass on the text of the previous
    // answer unchanged.
    if (!cursor.is_null()) in["cursor"] = cursor;
    auto page = call("flow.runs", in);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    for (const auto& id : page_ids(*page)) walked.push_back(id);
    cursor = page->at("nextCursor");
    if (cursor.is_null()) break;
  }
  EXPECT_TRUE(cursor.is_null());
  // The newest runs come in pairs at times 52, 51, 50 and 49, so the first page of seven ends
  // between the two runs at 49. A cursor holding only the time would repeat or lose a run there.
  EXPECT_EQ(walked, newest);
  // 205 runs of workflow 1 and two of workflow 2. This guards against an empty expected list,
  // which would make the comparisons above pass for nothing.
  EXPECT_EQ(newest.size(), 207u);
}

// The first page starts at the newest run whatever its key, the largest one included; a
// cursor then starts strictly after it.
TEST_F(FlowOpsCalls, RunHistoryStartsAtTheNewestRunAtTheEndOfTime) {
  exec(
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES (1, 'auto_track', 1, 'a', '{}', '[1]', 1, 0)");
  // Two runs share the largest 64-bit time and differ only by id, one of them having the largest
  // id as well. The third is at the smallest time, which the subtraction yields.
  exec(
      "INSERT INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at) VALUES "
      "(9223372036854775807, 1, 'last', 0, 'done', 9223372036854775807), (4, 1, 'k', 0, 'done', "
      "9223372036854775807), (3, 1, 'j', 0, 'done', -9223372036854775807 - 1)");
  const auto page_ids = [](const json& page) {
    json out = json::array();
    for (const auto& run : page.at("items")) out.push_back(run.at("flowRunId"));
    return out;
  };
  // A limit of 1 puts the page break between the two runs of equal time.
  auto first = call("flow.runs", json{{"limit", 1}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // A first page read as "everything before the largest possible key" would miss this run, because
  // its key is that largest one.
  EXPECT_EQ(page_ids(*first), json::parse("[9223372036854775807]"));
  ASSERT_TRUE(first->at("nextCursor").is_string());
  // The cursor is the key of the page's last run, both parts joined by a colon.
  EXPECT_EQ(first->at("nextCursor"), "9223372036854775807:9223372036854775807");
  auto rest = call("flow.runs", json{{"cursor", first->at("nextCursor")}});
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  // Run 4 has the same time as the cursor and is found through its smaller id. Run 3 shows that
  // the smallest time is still reached.
  EXPECT_EQ(page_ids(*rest), json::parse("[4, 3]"));
  EXPECT_TRUE(rest->at("nextCursor").is_null());
  // Without a cursor or limit the same three runs come on one page, so the split above changed
  // neither their order nor their number.
  auto all = call("flow.runs", json::object());
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(page_ids(*all), json::parse("[9223372036854775807, 4, 3]"));
}

// How each input record reads, before any work: refused inputs end with the one schema
// message; the others reach the body (whatever it then answers).
TEST_F(FlowOpsCalls, InputRecordsReadByTheirRules) {
  struct Case {
    std::string op;
    std::string input;
    // True only for the schema refusal. An input with false may still fail, for instance because
    // the workflow does not exist.
    bool refused;
  };
  // A record reads from an object by name or from an array by position. An array may not be too
  // long, and in flow.create a skipped name needs a null, or params would land in its place.
  // Unknown keys are refused, also inside dest. Ids are whole signed 64-bit numbers, so -1 reads
  // while 5.0 and "5" do not. Limit and sample stop at 4294967295. A choice is its exact
  // lower-case word or an object with that word as its one key and null as value.
  const std::vector<Case> cases = {
      {"mcpServer.list", R"({"x":1})", true},
      {"mcpServer.list", "null", true},
      {"mcpServer.list", "[1]", true},
      {"mcpServer.list", "[]", false},
      {"flow.runGet", "[5]", false},
      {"flow.runGet", "[5,6]", true},
      {"flow.runGet", R"({"flowRunId":"5"})", true},
      {"flow.runGet", R"({"flowRunId":5.0})", true},
      {"flow.runGet", R"({"flowRunId":9223372036854775808})", true},
      {"flow.runGet", R"({"flowRunId":null})", true},
      {"knowledge.removeSource", "[3]", true},
      {"knowledge.removeSource", "[3,null]", false},
      {"knowledge.removeSource", R"({"knowledgeSourceId":3,"deleteFacts":null})", false},
      {"flow.runs", R"({"limit":-1})", true},
      {"flow.runs", R"({"limit":4294967296})", true},
      {"flow.runs", R"({"limit":4294967295})", false},
      {"flow.dryRun", R"({"sample":1.5})", true},
      {"flow.update", "[4]", false},
      {"flow.update", "[4,null,null,null,null,1]", true},
      {"thread.export", R"({"threadId":1,"dest":{"type":"folder","x":1}})", true},
      {"thread.export", R"({"threadId":1,"dest":{"type":"mcp","serverId":1}})", true},
      {"thread.export", R"({"threadId":1,"dest":["mcp",1,"save"]})", false},
      {"knowledge.rate", R"({"messageId":1,"verdict":"maybe"})", true},
      {"knowledge.list", R"({"tier":"Durable"})", true},
      {"knowledge.list", R"({"tier":{"durable":null}})", false},
      {"knowledge.candidates", R"({"filter":"unrated"})", false},
      {"knowledge.candidates", R"({"filter":{"all":null}})", false},
      {"knowledge.rate", R"({"messageId":1,"verdict":{"not":null}})", false},
      {"knowledge.upsert",
       R"({"tier":"current","text":"t","contextGroupId":1,"entity":{"type":"new","kind":"company","name":"A"}})",
       false},
      {"knowledge.upsert",
       R"({"tier":"current","text":"t","contextGroupId":1,"entity":{"type":"new","kind":3,"name":"A"}})",
       true},
      {"knowledge.upsert", R"({"tier":"current","text":"t","contextGroupId":null})", true},
      {"flow.runGet", R"({"flowRunId":-1})", false},
      {"flow.dryRun", R"({"sample":4294967296})", true},
      {"flow.create", R"(["auto_track",null,{},true,[]])", false},
      {"flow.create", R"(["auto_track",{},true,[]])", true},
      {"flow.list", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.input);
    auto answer = call(c.op, json::parse(c.input));
    // Both code and message are compared because the bodies use kValidationFailed too, as for a
    // workflow name that is too long.
    const bool refused = !answer.has_value() &&
                         answer.error().code == ErrorCode::kValidationFailed &&
                         answer.error().message == "input does not match the operation schema";
    EXPECT_EQ(refused, c.refused) << (answer ? answer->dump() : answer.error().message);
    if (refused) {
      // The refusal does not say which field was wrong, and sending the same input again is not
      // suggested.
      EXPECT_FALSE(answer.error().details.has_value());
      EXPECT_FALSE(answer.error().retryable);
    }
  }
}

// Without a model client wired the dry run still answers: a question counts as met, and no
// step has a price.
TEST_F(FlowOpsCalls, ADryRunWithoutAModelPricesNothing) {
  // The id comes from the insertion and is reused to give the message the subject that the dry run
  // must report back.
  const auto m = add_message(1, "m1", "t1", 100).value();
  exec("UPDATE message SET body_state = 'raw', subject = 'Crash' WHERE id = " + std::to_string(m));
  // Names a template instead of a workflow, so nothing has to be created first.
  auto dry = call("flow.dryRun", json{{"templateId", "error_log_brief"}});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  ASSERT_EQ(dry->at("matches").size(), 1u);
  const auto& match = dry->at("matches")[0];
  EXPECT_EQ(match.at("messageId"), m);
  EXPECT_EQ(match.at("subject"), "Crash");
  EXPECT_TRUE(match.at("conditionMet").get<bool>());
  ASSERT_EQ(match.at("steps").size(), 1u);
  // A missing price is null for the step, but the total is still a number: a step without a price
  // adds nothing, which leaves 0.
  EXPECT_TRUE(match.at("steps")[0].at("costEstimateMicroUsd").is_null());
  EXPECT_EQ(dry->at("costEstimateMicroUsd"), 0);
}

// Calls without a third argument elsewhere use the fixture's own caller; here each call names one,
// so that a single property of the caller decides the outcome.
TEST_F(FlowOpsCalls, CallerAndWindowChecksFollowTheTable) {
  const json create =
      json::parse(R"({"templateId":"auto_track","params":{},"enabled":true,"accountIds":[]})");
  // The print window is refused flow.create, which the table keeps to the main window, yet may
  // read flow.list just below. The input is complete, so the refusal is not about its form.
  EXPECT_EQ(call("flow.create", create, kernel::Caller::ui("print")).error().code,
            ErrorCode::kPermissionDenied);
  EXPECT_TRUE(call("flow.list", json::object(), kernel::Caller::ui("print")).has_value());
  // A compose window reaches the reads of scope read, not an organize command; the meeting
  // window none of these.
  EXPECT_TRUE(call("flow.list", json::object(), kernel::Caller::ui("compose-1")).has_value());
  EXPECT_THAT(call("flow.create", create, kernel::Caller::ui("compose-1")).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "operation not available in this window"));
  // This operation is not marked main_only, so it is the organize scope that keeps a compose
  // window out. Message 1 does not exist, and the answer shows that the window is checked before
  // the message is looked up.
  EXPECT_THAT(call("knowledge.rate", json::parse(R"({"messageId":1,"verdict":"in"})"),
                   kernel::Caller::ui("compose-1"))
                  .error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "operation not available in this window"));
  EXPECT_THAT(call("flow.list", json::object(), kernel::Caller::ui("meeting")).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "operation not available in this window"));
  // The caller holds the read scope that flow.list asks for, so its scopes cannot be the reason
  // for the refusal. The different message shows that the kind of caller was turned away, not the
  // window.
  const auto mcp = kernel::Caller::mcp(3, {S::kRead, S::kAdmin}, {AccountId(1)});
  EXPECT_THAT(call("flow.list", json::object(), mcp).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "caller may not invoke this operation"));
  // flow.list admits the user alone, so having an account does not help a workflow. The same
  // caller then tries thread.export, whose mask includes workflows.
  auto workflow = kernel::Caller::workflow(9, {AccountId(1)});
  EXPECT_EQ(call("flow.list", json::object(), workflow).error().code, ErrorCode::kPermissionDenied);
  // A workflow may reach the export, but is screened only where the input names accounts.
  const auto exported =
      call("thread.export", json::parse(R"({"threadId":1,"dest":{"type":"folder"}})"), workflow);
  // The input names a thread and no account, so the account screening must not be what answers.
  // The call still fails, since the store has no thread 1, and that is why an error can be read
  // here.
  EXPECT_NE(exported.error().message, "account not found");
}

}  // namespace
}  // namespace orvel::flows
