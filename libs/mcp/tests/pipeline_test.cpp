// The tool-call pipeline in process: its own checks in their order, what reaches the
// dispatcher, and the journal row every call leaves (or, for a revoked client, does not).
// The dispatcher here holds only the MCP server's own operations, so a call that passes
// every check ends with the dispatcher's refusal of an operation it does not know.
#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "fixture.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/mcp/pipeline.h"
#include "orvel/testing/log_capture.h"

namespace orvel::mcp::testing {
namespace {

using nlohmann::json;

class PipelineTest : public McpTest {
 protected:
  PipelineTest() {
    add_account(1, "a1@example.com");
    add_account(2, "a2@example.com");
    set_enabled("true");
  }

  ToolAnswer run(const Stored& client, const std::string& tool, std::optional<json> args,
                 kernel::CancelToken cancel = {}) {
    return drive(call_of(client, tool, std::move(args), std::move(cancel)));
  }
  asio::awaitable<ToolAnswer> call_of(const Stored& client, const std::string& tool,
                                      std::optional<json> args, kernel::CancelToken cancel = {}) {
    if (!dispatcher_) {
      auto ctx = kernel::Ctx::builder().clock(clock_).provide<McpService>(service_).build();
      kernel::Registry registry;
      ops::register_operations(registry);
      if (draft_get_) {
        // "draft.get" as compose would answer it: whatever the test sets.
        registry.insert(*kernel::catalogue::spec("draft.get"),
                        kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(
                            [answer = draft_get_](kernel::Ctx, kernel::Caller, json)
                                -> asio::awaitable<kernel::OpResult> { co_return *answer; })});
        // Registered for its caller mask and scope only: request_send never dispatches it.
        registry.insert(
            *kernel::catalogue::spec("draft.send"),
            kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(
                [](kernel::Ctx, kernel::Caller, json) -> asio::awaitable<kernel::OpResult> {
                  co_return std::unexpected(
                      ApiError(ErrorCode::kInternal, "draft.send dispatched"));
                })});
      }
      dispatcher_.emplace(std::move(registry), ctx, io_.get_executor());
      ctx_.emplace(ctx);
      service_->set_dispatcher(&*dispatcher_);
    }
    auto session =
        std::make_shared<const Session>(service_, client.record.id, client.record.token_hash, ctx_);
    ToolCall call;
    call.name = tool;
    if (args) call.arguments = contract::AnyValue(*args);
    // As the protocol reads them: arguments that are no object do not read.
    call.arguments_readable = !args || args->is_object();
    call.cancel = std::move(cancel);
    return call_tool(session, std::move(call));
  }
  static std::string code_of(const ToolAnswer& answer) {
    return answer.is_error ? answer.value.json()["error"]["code"].get<std::string>() : "ok";
  }
  json journal_rows() {
    auto out = call("mcp.calls", json::object());
    EXPECT_TRUE(out.has_value());
    return out ? (*out)["items"] : json::array();
  }

  // A draft as draft.get answers it: made over MCP, in account 1, at revision 3.
  static json draft_record(const std::string& id) {
    return {{"draftId", id},
            {"accountId", 1},
            {"identityId", nullptr},
            {"from", {{"name", nullptr}, {"address", "a1@example.com"}}},
            {"to", json::array({{{"address", "b@example.com"}}})},
            {"cc", json::array()},
            {"bcc", json::array()},
            {"subject", "Hi"},
            {"body", {{"type", "doc"}, {"content", json::array()}}},
            {"attachments", json::array()},
            {"rev", 3U},
            {"state", "ai_proposed"},
            {"origin", "mcp"},
            {"remoteState", "local_only"},
            {"mode", "new"},
            {"threadId", nullptr},
            {"replyToMessageId", nullptr},
            {"signatureId", nullptr},
            {"trackDays", nullptr},
            {"untouchedByUser", true},
            {"factsChangedAt", nullptr},
            {"activeJobId", nullptr},
            {"commitments", json::array()},
            {"conflictCopyOf", nullptr},
            {"lease",
             {{"draftId", id}, {"holder", nullptr}, {"expiresAt", nullptr}, {"acquired", false}}},
            {"createdAt", 1},
            {"updatedAt", 2}};
  }

  std::optional<kernel::Ctx> ctx_;
  // The answer of a stand-in "draft.get", when a test sets one before its first call.
  std::shared_ptr<json> draft_get_;
};

TEST_F(PipelineTest, ChecksInOrderAndJournalsEveryCall) {
  const auto reader = add_client({Scope::kRead}, {AccountId(1)});
  const auto sender = add_client({Scope::kSend}, {AccountId(1)});
  const auto organizer = add_client({Scope::kOrganize, Scope::kRead}, {AccountId(1)});
  reload();
  struct Case {
    const Stored* client;
    std::string tool;
    std::optional<json> args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&reader, "no_such_tool", std::nullopt, "NOT_FOUND", "unknown tool"},
      {&sender, "get_thread", json{{"threadId", 1}}, "INSUFFICIENT_SCOPE",
       "client lacks the required scope"},
      {&organizer, "apply_action", json::object(), "VALIDATION_FAILED",
       "input does not match the operation schema"},
      {&organizer, "apply_action", json{{"kind", {{"kind", "trash"}}}}, "PERMISSION_DENIED",
       "action not available over MCP"},
      {&organizer, "apply_action",
       json{{"kind",
             {{"kind", "send"}, {"draftId", "01a289ae-00ef-7876-aeff-00ccdab2fa99"}, {"rev", 1}}}},
       "PERMISSION_DENIED", "action not available over MCP"},
      {&reader, "update_draft", std::nullopt, "INSUFFICIENT_SCOPE",
       "client lacks the required scope"},
      // Absent arguments count as {}; the operation itself is not registered here.
      {&reader, "list_accounts", std::nullopt, "UNSUPPORTED", ""},
  };
  for (const auto& c : cases) {
    const auto answer = run(*c.client, c.tool, c.args);
    EXPECT_EQ(code_of(answer), c.code) << c.tool << " " << answer.value.json().dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer.value.json()["error"]["message"], c.message) << c.tool;
    }
  }
  const json rows = journal_rows();
  ASSERT_EQ(rows.size(), cases.size());
  EXPECT_EQ(rows.back()["tool"], "unknown");
  EXPECT_EQ(rows.back()["resultCode"], "NOT_FOUND");
  EXPECT_EQ(rows.front()["tool"], "list_accounts");
}

// The members the pipeline reads before the operation does are refused as the operation
// would refuse them: the one message, with nothing of the reader's own account of why.
TEST_F(PipelineTest, ArgumentsReadFirstAreRefusedAsTheOperationWould) {
  const auto client = add_client({Scope::kOrganize, Scope::kDraft}, {AccountId(1)});
  reload();
  struct Case {
    const char* tool;
    json args;
  };
  const Case cases[] = {
      {"apply_action", json::object()},
      {"apply_action", {{"kind", "trash"}}},
      {"apply_action", {{"kind", {{"kind", "explode"}}}}},
      {"update_draft", {{"baseRev", 3}}},
      {"update_draft", {{"draftId", 7}}},
      {"update_draft", json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const auto answer = run(client, c.tool, c.args);
    EXPECT_EQ(answer.value.json()["error"],
              (json{{"code", "VALIDATION_FAILED"},
                    {"message", "input does not match the operation schema"},
                    {"details", nullptr},
                    {"retryable", false}}));
  }
}

// A draft is read back from draft.get whole, as the record declares it: an answer that does
// not read as one is an internal failure, never a partial draft that passes the checks.
TEST_F(PipelineTest, ADraftAnswerThatIsNotADraftRecordFailsTheCall) {
  const auto client = add_client({Scope::kRead, Scope::kDraft}, {AccountId(1)});
  reload();
  const std::string id = "01a289ae-00ef-7876-aeff-00ccdab2fa99";
  const json draft = draft_record(id);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"the record", [](json&) {}, true},
      {"a key of a later version", [](json& d) { d["priority"] = "high"; }, true},
      {"no from and no optional ids",
       [](json& d) {
         for (const char* k : {"from", "identityId", "threadId", "trackDays", "conflictCopyOf"})
           d.erase(k);
       },
       true},
      {"a null to", [](json& d) { d["to"] = nullptr; }, false},
      {"a bcc that is not a list", [](json& d) { d["bcc"] = "c@example.com"; }, false},
      {"no lease", [](json& d) { d.erase("lease"); }, false},
      {"a null lease", [](json& d) { d["lease"] = nullptr; }, false},
      {"an unknown state", [](json& d) { d["state"] = "archived"; }, false},
      {"a state in capitals", [](json& d) { d["state"] = "AI_PROPOSED"; }, false},
      {"a revision above 32 bits", [](json& d) { d["rev"] = 4294967296ULL; }, false},
      {"an account id as text", [](json& d) { d["accountId"] = "1"; }, false},
  };
  draft_get_ = std::make_shared<json>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *draft_get_ = draft;
    c.change(*draft_get_);
    const auto answer = run(client, "update_draft",
                            json{{"draftId", id}, {"baseRev", 3}, {"patch", json::object()}});
    if (c.reads) {
      // Read and checked; the update itself is not registered here.
      EXPECT_EQ(code_of(answer), "UNSUPPORTED") << answer.value.json().dump();
    } else {
      EXPECT_EQ(code_of(answer), "INTERNAL") << answer.value.json().dump();
      EXPECT_EQ(answer.value.json()["error"]["message"], "output decoding failed");
    }
  }
}

// request_send's own checks in their order, each against a draft.get stand-in: the first
// that fails decides, and none of them prepares or files anything.
TEST_F(PipelineTest, RequestSendChecksInOrder) {
  auto client = add_client({Scope::kSend}, {AccountId(1)});
  client.record.send_allowlist = {"@example.com"};
  ASSERT_TRUE(write<bool>([&](store::WriteTx& tx) -> Result<bool> {
                ORVEL_TRY_VOID(clients::save(tx.conn(), client.record));
                return true;
              }).has_value());
  reload();
  const std::string id = "01a289ae-00ef-7876-aeff-00ccdab2fa99";
  const json draft = draft_record(id);
  struct Case {
    const char* name;
    json args;
    std::function<void(json&)> change;
    const char* code;
    const char* message;
  };
  const json send = {{"draftId", id}, {"rev", 3}};
  const std::vector<Case> cases = {
      // Refused before the draft is read: the stand-in's answer here would not read.
      {"tracking days",
       {{"draftId", id}, {"rev", 3}, {"trackDays", 3}},
       [](json& d) { d = json::array(); },
       "VALIDATION_FAILED",
       "trackDays is not accepted by request_send; set it on the draft with update_draft"},
      // A null is no value: the draft is read.
      {"tracking days null",
       {{"draftId", id}, {"rev", 3}, {"trackDays", nullptr}},
       [](json& d) { d["accountId"] = 2; },
       "NOT_FOUND",
       "draft not found"},
      {"tracking days of 0",
       {{"draftId", id}, {"rev", 3}, {"trackDays", 0}},
       [](json& d) { d = json::array(); },
       "VALIDATION_FAILED",
       "trackDays is not accepted by request_send; set it on the draft with update_draft"},
      {"no revision",
       {{"draftId", id}},
       [](json&) {},
       "VALIDATION_FAILED",
       "input does not match the operation schema"},
      {"another account", send, [](json& d) { d["accountId"] = 2; }, "NOT_FOUND",
       "draft not found"},
      {"written in the application", send, [](json& d) { d["origin"] = "user"; },
       "PERMISSION_DENIED", "only drafts created over MCP can be changed or sent by a client"},
      {"a stale revision", send, [](json& d) { d["rev"] = 4U; }, "CONFLICT", "draft changed"},
      {"no recipients", send, [](json& d) { d["to"] = json::array(); }, "VALIDATION_FAILED",
       "draft has no recipients"},
      {"one Bcc outside the allowlist", send,
       [](json& d) {
         d["bcc"] = json::array({{{"address", "spy@evil.test"}}});
       },
       "PERMISSION_DENIED", "a recipient is not on this client's send allowlist"},
      // Every check passed: this context holds none of the three services.
      {"every check passed", send, [](json&) {}, "INTERNAL", "service not wired"},
  };
  draft_get_ = std::make_shared<json>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *draft_get_ = draft;
    c.change(*draft_get_);
    const auto answer = run(client, "request_send", c.args);
    EXPECT_EQ(code_of(answer), c.code) << answer.value.json().dump();
    EXPECT_EQ(answer.value.json()["error"]["message"], c.message);
    if (std::string_view(c.code) == "CONFLICT") {
      EXPECT_EQ(answer.value.json()["error"]["details"],
                (json{{"type", "revision"}, {"expected", 3}, {"actual", 4}}));
    }
  }
}

TEST_F(PipelineTest, SwitchedOffRevokedAndTheJournaledAccounts) {
  const auto client = add_client({Scope::kRead}, {AccountId(1), AccountId(2)});
  const auto gone = add_client({Scope::kRead}, {AccountId(1)}, true);
  reload();

  // An account outside the client's list counts for nothing: the whole list is journaled.
  run(client, "get_thread", json{{"accountId", 3}});
  // One of its own accounts is journaled alone.
  run(client, "get_thread", json{{"accountId", 2}});
  const json rows = journal_rows();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1]["accountIds"], json::array({1, 2}));
  EXPECT_EQ(rows[0]["accountIds"], json::array({2}));

  set_enabled("false");
  const auto off = run(client, "no_such_tool", json::object());
  EXPECT_EQ(off.value.json()["error"]["message"], "MCP access is turned off in orvel");
  EXPECT_EQ(journal_rows()[0]["resultCode"], "PERMISSION_DENIED");
  EXPECT_EQ(journal_rows()[0]["tool"], "unknown");

  // A revoked client is refused and leaves no row.
  const auto revoked = run(gone, "get_thread", json::object());
  EXPECT_EQ(revoked.value.json()["error"]["message"], "client revoked");
  EXPECT_EQ(journal_rows().size(), 3U);
}

TEST_F(PipelineTest, ACallCancelledBeforeItsOperationIsJournaledAsCancelled) {
  const auto client = add_client({Scope::kRead}, {AccountId(1)});
  reload();
  kernel::CancelToken cancel;
  cancel.cancel();
  const auto answer = run(client, "get_thread", json{{"threadId", 5}}, cancel);
  EXPECT_EQ(code_of(answer), "CANCELLED");
  const json rows = journal_rows();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["resultCode"], "CANCELLED");
  EXPECT_EQ(rows[0]["tool"], "get_thread");
}

// Once the operation has started a cancel no longer decides the call: the operation runs
// to its end, and the row carries its own result and action id.
TEST_F(PipelineTest, ACallCancelledWhileItsOperationRunsJournalsTheOperationsResult) {
  const auto client = add_client({Scope::kRead}, {AccountId(1)});
  reload();
  const std::string action = "01a289ae-00ef-7876-aeff-00ccdab2fa99";
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  bool started = false;
  {
    auto ctx = kernel::Ctx::builder().clock(clock_).provide<McpService>(service_).build();
    kernel::Registry registry;
    ops::register_operations(registry);
    registry.insert(
        *kernel::catalogue::spec("thread.get"),
        kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(
            [&](kernel::Ctx, kernel::Caller, json) -> asio::awaitable<kernel::OpResult> {
              started = true;
              asio::error_code ignored;
              co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
              co_return json{{"actionId", action}};
            })});
    dispatcher_.emplace(std::move(registry), ctx, io_.get_executor());
    ctx_.emplace(ctx);
    service_->set_dispatcher(&*dispatcher_);
  }
  kernel::CancelToken cancel;
  auto call =
      orvel::testing::spawn_on(io_, call_of(client, "get_thread", json{{"threadId", 5}}, cancel));
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return started; }));
  cancel.cancel();
  io_.restart();
  io_.poll();
  EXPECT_FALSE(call->done) << "the cancel does not cut the running operation short";
  gate.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return call->done; }));
  const auto answer = call->get();
  EXPECT_EQ(code_of(answer), "ok") << answer.value.json().dump();
  const json rows = journal_rows();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["ok"], true) << rows.dump();
  EXPECT_EQ(rows[0]["actionId"], action);
}

// Calls that end while the writer is busy wait for their rows and share its next job, each
// row with its own outcome: a row the database refuses leaves the other rows written and
// changes no answer.
TEST_F(PipelineTest, RowsWaitingForTheWriterShareAJobAndFailAlone) {
  const auto kept = add_client({Scope::kRead}, {AccountId(1)});
  const auto refused = add_client({Scope::kRead}, {AccountId(1)});
  reload();
  exec("CREATE TEMP TRIGGER refuse_rows BEFORE INSERT ON mcp_call WHEN NEW.client_id = " +
       std::to_string(refused.record.id.value()) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const orvel::testing::LogCapture logs;

  WriterHold writer(*db_);
  std::vector<std::shared_ptr<orvel::testing::Outcome<ToolAnswer>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(orvel::testing::spawn_on(
        io_, call_of(i % 2 == 0 ? kept : refused, "no_such_tool", json{{"n", i}})));
  }
  const auto all_done = [&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done; });
  };
  EXPECT_FALSE(orvel::testing::run_until(io_, all_done, std::chrono::milliseconds(200)))
      << "a call ends only once its row is written";
  writer.release();
  ASSERT_TRUE(orvel::testing::run_until(io_, all_done));
  for (const auto& c : calls) EXPECT_EQ(code_of(c->get()), "NOT_FOUND");

  const json rows = journal_rows();
  ASSERT_EQ(rows.size(), 3U) << rows.dump();
  std::set<std::string> digests;
  for (const auto& row : rows) {
    EXPECT_EQ(row["mcpClientId"], kept.record.id.value());
    digests.insert(row["argsDigest"].get<std::string>());
  }
  EXPECT_EQ(digests.size(), 3U);
  const auto warned = logs.records();
  EXPECT_EQ(
      std::count_if(warned.begin(), warned.end(),
                    [](const log::Record& r) { return r.message == "mcp journal write failed"; }),
      3);
}

// A call that succeeds: the output after the account filter is the answer, the accounts it
// names are journaled (an account of the arguments would be too), and an action id is kept
// only when it reads as a UUID. A top-level account of another client is "not found".
TEST_F(PipelineTest, ASuccessfulCallJournalsTheFilteredOutput) {
  const auto client = add_client({Scope::kRead}, {AccountId(1), AccountId(2)});
  reload();
  auto answer_of = std::make_shared<json>();
  {
    auto ctx = kernel::Ctx::builder().clock(clock_).provide<McpService>(service_).build();
    kernel::Registry registry;
    ops::register_operations(registry);
    registry.insert(
        *kernel::catalogue::spec("thread.get"),
        kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(
            [answer_of](kernel::Ctx, kernel::Caller, json) -> asio::awaitable<kernel::OpResult> {
              co_return *answer_of;
            })});
    dispatcher_.emplace(std::move(registry), ctx, io_.get_executor());
    ctx_.emplace(ctx);
    service_->set_dispatcher(&*dispatcher_);
  }
  const std::string uuid = "01a289ae-00ef-7876-aeff-00ccdab2fa99";
  struct Case {
    const char* name;
    json output;
    std::string code;
    json answer;  // the answer's value on success
    json accounts;
    json action;
  };
  const std::vector<Case> cases = {
      {"the output's own account",
       {{"accountId", 2},
        {"actionId", uuid},
        {"items", json::array({{{"accountId", 2}}, {{"accountId", 9}}})}},
       "ok",
       {{"accountId", 2}, {"actionId", uuid}, {"items", json::array({{{"accountId", 2}}})}},
       json::array({2}),
       uuid},
      {"an action id that is no UUID",
       {{"actionId", "action-7"}},
       "ok",
       {{"actionId", "action-7"}},
       json::array({1, 2}),
       nullptr},
      {"another client's account at the top",
       {{"accountId", 9}, {"actionId", uuid}},
       "NOT_FOUND",
       nullptr,
       json::array({1, 2}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *answer_of = c.output;
    const auto answer = run(client, "get_thread", json{{"threadId", 5}});
    EXPECT_EQ(code_of(answer), c.code) << answer.value.json().dump();
    if (c.code == "ok") {
      EXPECT_EQ(answer.value.json(), c.answer);
    } else {
      EXPECT_EQ(answer.value.json()["error"]["message"], "not found");
    }
    const json row = journal_rows()[0];
    EXPECT_EQ(row["ok"], c.code == "ok");
    EXPECT_EQ(row["accountIds"], c.accounts);
    EXPECT_EQ(row["actionId"], c.action);
    EXPECT_EQ(row["tool"], "get_thread");
  }
}

}  // namespace
}  // namespace orvel::mcp::testing
