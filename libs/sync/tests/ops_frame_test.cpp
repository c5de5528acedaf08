// The frame of the sync operations through the kernel's dispatcher: registered specs,
// input decoding, the caller's account limit, the kernel's refusals, missing services and
// the progress frames of a sign-in.
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/sync/ops.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using Json = nlohmann::json;

// The operations this library registers, each with an input that reads.
struct OpInput {
  const char* op;
  const char* input;
};
// Shared by the tests for unreadable input and for a missing engine. The sign-in operations
// account.connect and account.reconnect are left out because they are streams, which a plain call
// refuses. Each input here decodes, so in the test without the engine the error comes from the
// missing service and not from the input.
constexpr OpInput kUnaryOps[] = {
    {"account.list", "{}"},
    {"account.update", R"({"accountId": 1})"},
    {"account.identities", R"({"accountId": 1})"},
    {"contextGroup.list", "{}"},
    {"contextGroup.upsert", R"({"name": "g", "accountIds": []})"},
    {"label.list", "{}"},
    {"message.body", R"({"messageId": 1})"},
    {"message.prefetchBodies", R"({"messageIds": [1]})"},
    {"message.loadImages", R"({"messageId": 1})"},
    {"message.raw", R"({"messageId": 1})"},
};

TEST_F(OpsTest, RegisteredSpecsCarryTopicsDescriptionsAndTheCatalogueValues) {
  kernel::Registry registry;
  ops::register_operations(registry);
  std::vector<std::string> names;
  for (const auto& [name, entry] : registry.entries()) names.push_back(name);
  // The match is exact apart from order, so a newly registered operation fails here until its name
  // is added. It then needs a row in kOpCallers as well, whose size is checked against the same
  // 21.
  EXPECT_THAT(names, UnorderedElementsAreArray({"account.connect",
                                                "account.identities",
                                                "account.list",
                                                "account.reconnect",
                                                "account.update",
                                                "calendar.list",
                                                "calendar.refresh",
                                                "calendar.setShown",
                                                "calendar.update",
                                                "contextGroup.list",
                                                "contextGroup.upsert",
                                                "label.list",
                                                "message.body",
                                                "message.loadImages",
                                                "message.prefetchBodies",
                                                "message.raw",
                                                "sync.nudge",
                                                "sync.scanOlderSent",
                                                "sync.setActivityStopped",
                                                "sync.setPaused",
                                                "sync.status"}));
  for (const auto& [name, entry] : registry.entries()) {
    const auto& spec = entry.spec;
    EXPECT_EQ(spec.owner, "WP-10") << name;
    // The leading space is part of the description text, which is why the exact comparisons
    // further down, such as " List connected accounts.", start with one.
    EXPECT_TRUE(spec.description.starts_with(' ')) << name;
    // Whether an operation is a stream is stated in three places: the handler, the kind and the
    // streaming flag. This line and the next keep them in step; a mismatch would let a caller
    // choose the wrong way to invoke it, since streams go through start_stream and the rest
    // through call.
    EXPECT_EQ(entry.handler.is_stream(), spec.kind == kernel::OpKind::kStream) << name;
    EXPECT_EQ(spec.streaming, spec.kind == kernel::OpKind::kStream) << name;
    EXPECT_EQ(spec.packed()[7], 0) << name;
  }
  const auto& list = registry.find("account.list")->spec;
  EXPECT_THAT(list.reads, ElementsAre(Topic::kAccount));
  EXPECT_TRUE(list.writes.empty());
  // ASSERT and not EXPECT, because the next line reads through the optional.
  ASSERT_TRUE(list.mcp.has_value());
  EXPECT_EQ(list.mcp->tool, "list_accounts");
  EXPECT_EQ(list.description, " List connected accounts.");
  const auto& upsert = registry.find("contextGroup.upsert")->spec;
  EXPECT_THAT(upsert.writes, ElementsAre(Topic::kAccount));
  // This flag goes with the window refusals tested further down, where the same operation called
  // from the "print" window is turned away.
  EXPECT_TRUE(upsert.main_only);
  EXPECT_EQ(upsert.scope, kernel::Scope::kAdmin);
  // Looked up in the library's own operation table instead of the registry. The status reads two
  // topics, so a change to an account concerns its readers as much as a change to the sync state.
  EXPECT_THAT(ops::spec_of(ops::table(), "sync.status").reads,
              ElementsAre(Topic::kSync, Topic::kAccount));
  EXPECT_THAT(registry.find("label.list")->spec.reads, ElementsAre(Topic::kLabel));
  EXPECT_EQ(registry.find("account.connect")->spec.packed()[6], 1);
  const auto& body = registry.find("message.body")->spec;
  ASSERT_TRUE(body.mcp.has_value());
  // The tool name an MCP client sees is separate from the operation name: message.body is offered
  // as get_message.
  EXPECT_EQ(body.mcp->tool, "get_message");
  EXPECT_EQ(body.mcp->kind, 0);
  EXPECT_THAT(body.reads, ElementsAre(Topic::kMessage));
  EXPECT_EQ(registry.find("message.raw")->spec.description,
            " Raw EML as text (\"Show original\").");
  // Having no tool entry does not close an operation to MCP callers: kOpCallers lists label.list
  // as one that an MCP client may call.
  EXPECT_FALSE(registry.find("label.list")->spec.mcp.has_value());
}

// Who may call each operation: the front end always; an MCP client, a workflow run or the
// system only where marked.
struct OpCallers {
  const char* op;
  const char* input;
  bool mcp;
  bool workflow;
  bool system;
};
// The three flags stand for MCP, workflow and system in that order. For account.list they read
// true, false, true, so a workflow run is refused while the other two get through. The front end
// has no column because it is allowed throughout.
constexpr OpCallers kOpCallers[] = {
    {"account.list", "{}", true, false, true},
    {"account.connect", R"({"profile": "full"})", false, false, false},
    {"account.reconnect", R"({"accountId": 1})", false, false, false},
    {"account.update", R"({"accountId": 1})", false, false, false},
    {"account.identities", R"({"accountId": 1})", false, false, true},
    {"contextGroup.list", "{}", false, false, false},
    {"contextGroup.upsert", R"({"name": "g", "accountIds": []})", false, false, false},
    {"sync.status", "{}", false, false, true},
    {"sync.nudge", "{}", false, false, true},
    {"calendar.refresh", "{}", false, false, false},
    {"calendar.setShown", R"({"shown": false})", false, false, false},
    {"sync.setPaused", R"({"accountId": 1, "paused": false})", false, false, false},
    {"sync.setActivityStopped", R"({"accountId": 1, "kind": "sent_scan", "stopped": false})", false,
     false, false},
    {"sync.scanOlderSent", R"({"accountId": 1})", false, false, false},
    {"calendar.list", "{}", false, false, true},
    {"calendar.update", R"({"calendarId": 1})", false, false, false},
    {"message.body", R"({"messageId": 1})", true, true, true},
    {"message.prefetchBodies", R"({"messageIds": []})", false, false, false},
    {"message.loadImages", R"({"messageId": 1})", false, false, false},
    {"message.raw", R"({"messageId": 1})", false, false, false},
    {"label.list", "{}", true, true, true},
};

TEST_F(OpsTest, EachOperationServesTheFrontEndAndRefusesTheCallersItsCallerSetLacks) {
  connect(1, "ann@example.com");
  auto d = dispatcher();
  const auto refused = api(ErrorCode::kPermissionDenied, "caller may not invoke this operation");
  // Guards against an operation that is registered but has no row in the table, which the loop
  // below would pass over without a sign.
  ASSERT_EQ(std::size(kOpCallers), 21u);
  // Every operation is tried with four callers, 84 attempts in all, against one dispatcher and one
  // store. The allowed calls really run, so what one of them changes is still there for the next;
  // the checks therefore look at the permission answer and not at the result.
  for (const auto& c : kOpCallers) {
    SCOPED_TRACE(c.op);
    const std::pair<kernel::Caller, bool> callers[] = {
        {kernel::Caller::ui("main"), true},
        {mcp({AccountId(1)}), c.mcp},
        {kernel::Caller::workflow(3, {AccountId(1)}), c.workflow},
        {kernel::Caller::system(), c.system},
    };
    for (const auto& [caller, allowed] : callers) {
      SCOPED_TRACE(caller.encode());
      std::optional<ApiError> error;
      if (d.registry().find(c.op)->handler.is_stream()) {
        // A stream is refused in the return value of start_stream, so that is the error kept here.
        // What goes wrong after a start is not examined. rx stays in scope until the block ends,
        // so the receiving end exists while the stream runs.
        auto [sink, rx] = kernel::ChannelSink::make();
        auto started = d.start_stream(caller, c.op, Json::parse(c.input), sink);
        if (!started) error = started.error();
        // An io_context that has run out of work stays stopped, and run would return at once. The
        // restart lets the stream's handlers execute after earlier calls have used the same
        // context.
        io_.restart();
        io_.run();
      } else {
        auto answer = call(d, c.op, caller, Json::parse(c.input));
        if (!answer) error = answer.error();
      }
      if (allowed) {
        // Whatever the body answers, the kernel let the call through.
        EXPECT_TRUE(!error || error->code != ErrorCode::kPermissionDenied) << error->message;
      } else {
        // Stops the test at the first missing refusal, since the next lines read the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, refused.code);
        // The code alone is not enough: a refusal because of the window carries the same code with
        // another message.
        EXPECT_EQ(error->message, refused.message);
      }
    }
  }
}

TEST_F(OpsTest, InputsThatDoNotReadAreRefusedForEveryOperation) {
  connect(1, "ann@example.com");
  const auto refused =
      api(ErrorCode::kValidationFailed, "input does not match the operation schema");
  auto d = dispatcher();
  for (const auto& c : kUnaryOps) {
    // A string, a number and null are all valid JSON but none of them is a record, so they must be
    // refused before an operation's body sees them.
    for (const Json& bad : {Json("text"), Json(5), Json(nullptr)}) {
      EXPECT_THAT(call(d, c.op, kernel::Caller::ui("main"), bad), ErrorIs(refused)) << c.op << bad;
    }
  }
  // The empty record: an object without members or an empty array, nothing else.
  for (const char* op : {"account.list", "sync.status", "contextGroup.list"}) {
    // Records can also be read by position, so an empty array is a record with no members. One
    // element too many, as in [1] two lines below, is refused in the same way as an unknown member
    // name.
    EXPECT_THAT(call(d, op, kernel::Caller::ui("main"), Json::array()), IsOk()) << op;
    EXPECT_THAT(call(d, op, kernel::Caller::ui("main"), Json::object()), IsOk()) << op;
    EXPECT_THAT(call(d, op, kernel::Caller::ui("main"), Json::array({1})), ErrorIs(refused)) << op;
    EXPECT_THAT(call(d, op, kernel::Caller::ui("main"), Json{{"x", 1}}), ErrorIs(refused)) << op;
  }
  // Members a record does not have are refused; records read by position.
  EXPECT_THAT(call(d, "account.update", kernel::Caller::ui("main"),
                   Json{{"accountId", 1}, {"nickname", {{"type", "keep"}}}}),
              ErrorIs(refused));
  // By position, [1] means the same as {"accountId": 1}.
  EXPECT_THAT(call(d, "account.identities", kernel::Caller::ui("main"), Json::array({1})), IsOk());
  // A fraction is refused and not cut down to account 1, which exists here and would have
  // answered.
  EXPECT_THAT(call(d, "account.identities", kernel::Caller::ui("main"), Json{{"accountId", 1.5}}),
              ErrorIs(refused));
}

TEST_F(OpsTest, WithoutTheEngineEveryOperationIsNotWired) {
  // The context is built without the engine service, while the operations are registered as usual.
  // Each call must then end in an ordinary error that the caller can read.
  auto d = dispatcher(false);
  for (const auto& c : kUnaryOps) {
    EXPECT_THAT(call(d, c.op, kernel::Caller::ui("main"), Json::parse(c.input)),
                ErrorIs(api(ErrorCode::kInternal, "service not wired")))
        << c.op;
  }
}

TEST_F(OpsTest, AnAccountLimitedCallerSeesOnlyItsAccounts) {
  connect(7, "seven@example.com");
  connect(8, "eight@example.com");
  const auto not_found = api(ErrorCode::kNotFound, "account not found");
  // Two accounts are connected but this caller is limited to account 7, so account 8 exists and
  // yet must stay out of its reach.
  const auto limited = mcp({AccountId(7)});
  // The answer is "not found" and not "permission denied", so the caller is not told that account
  // 8 exists.
  EXPECT_THAT(call("label.list", limited, Json{{"accountId", 8}}), ErrorIs(not_found));
  auto listed = call("account.list", limited, Json::object());
  ASSERT_THAT(listed, IsOk());
  // A list without an account in its input is narrowed, not refused: two accounts are connected
  // and one comes back. The size is asserted first because the next line reads element 0.
  ASSERT_EQ((*listed)["accounts"].size(), 1u);
  EXPECT_EQ((*listed)["accounts"][0]["accountId"], 7);
  // Operations the frame checks itself, whatever the kernel's account walk does.
  const auto workflow = kernel::Caller::workflow(3, {AccountId(7)});
  EXPECT_THAT(call("label.list", workflow, Json{{"accountId", 8}}), ErrorIs(not_found));
}

TEST_F(OpsTest, TheKernelRefusesCallersWindowsAndKeylessCommands) {
  connect(1, "ann@example.com");
  auto d = dispatcher();
  struct Case {
    const char* op;
    kernel::Caller caller;
    const char* input;
    ApiError error;
  };
  // The MCP callers here cover no account at all, yet account.identities for account 1 answers
  // with the caller refusal and not with "account not found", so the caller's kind is judged
  // first. In the last two rows the caller is the front end, which is allowed, but the window is
  // the wrong one.
  const Case cases[] = {
      {"account.identities", mcp({}), R"({"accountId": 1})",
       api(ErrorCode::kPermissionDenied, "caller may not invoke this operation")},
      {"account.update", mcp({}), R"({"accountId": 1})",
       api(ErrorCode::kPermissionDenied, "caller may not invoke this operation")},
      {"contextGroup.list", mcp({}), "{}",
       api(ErrorCode::kPermissionDenied, "caller may not invoke this operation")},
      {"contextGroup.upsert", kernel::Caller::system(), R"({"name": "g", "accountIds": []})",
       api(ErrorCode::kPermissionDenied, "caller may not invoke this operation")},
      {"account.update", kernel::Caller::ui("compose-1"), R"({"accountId": 1})",
       api(ErrorCode::kPermissionDenied, "operation not available in this window")},
      {"contextGroup.upsert", kernel::Caller::ui("print"), R"({"name": "g", "accountIds": []})",
       api(ErrorCode::kPermissionDenied, "operation not available in this window")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call(d, c.op, c.caller, Json::parse(c.input)), ErrorIs(c.error)) << c.op;
  }
  // Goes to call_keyed directly, because the fixture's own call makes up keys such as "k1" that
  // satisfy the length rule.
  EXPECT_THAT(::orvel::testing::run(io_, d.call_keyed("account.update", kernel::Caller::ui("main"),
                                                      Json{{"accountId", 1}}, "")),
              ErrorIs(api(ErrorCode::kValidationFailed, "idempotency key must be 1-128 chars")));
  // A plain call to a stream operation is turned down with a hint at the right entry point, even
  // for a front-end caller with valid input.
  EXPECT_THAT(::orvel::testing::run(io_, d.call("account.connect", kernel::Caller::ui("main"),
                                                Json{{"profile", "full"}})),
              ErrorIs(api(ErrorCode::kValidationFailed, "stream operation: use op_stream")));
}

TEST(FrameProgress, FramesAreNumberedInOrderEvenWhenTheCallerIsGone) {
  // Built on a default FrameSender, which stands for a caller that has gone away; emitting must
  // still work and keep count.
  ops::FrameProgress progress{kernel::FrameSender()};
  progress.emit({kernel::AuthStepKind::kOpeningBrowser, ""});
  progress.emit({kernel::AuthStepKind::kProfile, "ann@example.com"});
  progress.failed(ApiError(ErrorCode::kCancelled, "cancelled"));
  // Two steps and the failure make three frames, so numbering starts at 1 and the failure takes a
  // number like any other frame.
  EXPECT_EQ(progress.last_seq(), 3u);
}

}  // namespace
}  // namespace orvel::sync::testing
