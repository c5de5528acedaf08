// The step kinds under the one dispatcher, on the real store with the kernel's approval
// gate, jobs and timers, the real actions and compose services, and the real LLM service
// against the fake Anthropic server on loopback. The model port the runs use is wrapped: at
// every call that leaves the machine under an approval it checks that the step's "running"
// row is already committed.
#include <date/tz.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>

#include "../../mail/tests/package_fixture.h"
#include "orvel/base/ascii.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/service.h"
#include "orvel/flows/files.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/ops.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/service.h"
#include "orvel/flows/steps.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/triggers.h"
#include "orvel/flows/worker.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/mcp_client_port.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/registry.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/blob.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/llm_service.h"
#include "orvel/triage/suggestions.h"
#include "step_rows.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using Answer = orvel::testing::FakeAnswer;
namespace tf = contract::types::flows;

// The model port as the runs see it: the real service, with a look at the store before
// every approved outside call (web search or contract comparison).
class RunningAtOutsideCalls final : public kernel::LlmClient {
 public:
  RunningAtOutsideCalls(std::shared_ptr<kernel::LlmClient> inner, ::orvel::store::Db db)
      : inner_(std::move(inner)), db_(std::move(db)) {}

  asio::awaitable<std::expected<kernel::LlmResponse, kernel::LlmError>> run(
      kernel::LlmRequest request, std::shared_ptr<kernel::FrameSink> sink,
      kernel::CancelToken cancel) override {
    if (!request.web_search.empty() || request.task == kernel::Task::kContractDiff) {
      ++outside;
      std::int64_t running = 0;
      (void)db_.read([&](const ::orvel::store::Connection& c)
                         -> std::expected<void, ::orvel::store::StoreError> {
        running = c.query_int64(
                       "SELECT count(*) FROM flow_step WHERE state = 'running' AND "
                       "approval_id IS NOT NULL")
                      ->value_or(0);
        return {};
      });
      if (running == 0) ++unguarded;
    }
    auto calling = inner_->run(std::move(request), std::move(sink), std::move(cancel));
    co_return co_await std::move(calling);
  }
  kernel::LlmEstimate estimate(const kernel::LlmRequest& request) override {
    return inner_->estimate(request);
  }

  std::atomic<int> outside{0};
  std::atomic<int> unguarded{0};

 private:
  std::shared_ptr<kernel::LlmClient> inner_;
  ::orvel::store::Db db_;
};

// Notifications as the shell would receive them.
class Shown final : public kernel::Notifier {
 public:
  std::expected<void, ApiError> notify(const kernel::Notification& n) override {
    if (refuse_at && seen.size() == *refuse_at) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "notifications are off"));
    }
    seen.push_back(n);
    return {};
  }
  std::vector<kernel::Notification> seen;
  std::optional<std::size_t> refuse_at;  // the count shown when the next one is refused
};

// The outside tools through the real MCP client, talking to the SDK's fixture server over
// stdio. The wrapper only looks: whether the calling step's "running" row was committed when
// each call went out, and a hook after each call has been answered.
class Tools final : public kernel::McpClientPort {
 public:
  Tools(::orvel::store::Db db, std::shared_ptr<mcp_client::McpManager> client)
      : db_(std::move(db)), client_(std::move(client)) {}
  asio::awaitable<std::expected<kernel::McpToolOutcome, ApiError>> call_tool(
      kernel::McpServerId server, std::string tool, json arguments,
      std::optional<kernel::ApprovalId> approval) override {
    std::int64_t held = 0;
    if (approval) {
      (void)db_.read([&](const ::orvel::store::Connection& c)
                         -> std::expected<void, ::orvel::store::StoreError> {
        held = c.query_int64(
                    "SELECT count(*) FROM flow_step WHERE state = 'running' AND "
                    "approval_id = '" +
                    approval->to_string() + "'")
                   ->value_or(0);
        return {};
      });
    }
    running.push_back(held > 0);
    auto calling = client_->call_tool(server, std::move(tool), std::move(arguments), approval);
    auto answer = co_await std::move(calling);
    if (on_call) on_call();
    co_return answer;
  }
  std::vector<bool> running;  // one per call handed to the client
  std::function<void()> on_call;

 private:
  ::orvel::store::Db db_;
  std::shared_ptr<mcp_client::McpManager> client_;
};

Answer yes() { return {.tool = "answer", .tool_input = {R"({"answer": true})"}}; }
Answer tool(const std::string& name, const json& input) {
  return {.tool = name, .tool_input = {input.dump()}};
}

std::vector<std::uint8_t> step_bytes(std::string_view text) { return {text.begin(), text.end()}; }

class Steps : public testing::StepRows {
 protected:
  Steps()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    add_account(1);
    add_account(2);
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.workflows', 'true', 0)");
    llm_ = std::make_shared<RunningAtOutsideCalls>(
        orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_)),
        db());
    auto builder = services(true);
    auto base = builder.build();
    flows_ = std::make_shared<Flows>(db(), std::make_shared<ports::KernelPorts>(base));
    builder.provide(flows_);
    ctx_.emplace(builder.build());
    EXPECT_TRUE(register_hosts(*ctx_, flows_).has_value());
    ops::register_operations(registry_);
    kernel::register_approval_ops(registry_);
    dispatcher_.emplace(registry_, *ctx_, io_.get_executor());
  }

  // The services the steps reach; the outside tools only `with_tools`.
  kernel::CtxBuilder services(bool with_tools, bool with_notifier = true) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide<::orvel::store::Db>(
        std::shared_ptr<::orvel::store::Db>(std::shared_ptr<void>(), &db()));
    builder.provide<kernel::LlmClient>(llm_);
    builder.provide<kernel::DraftsApi>(std::make_shared<compose::ComposeDrafts>(compose_));
    if (with_notifier) builder.provide<kernel::Notifier>(shown_);
    if (with_tools) builder.provide<kernel::McpClientPort>(tools_);
    builder.provide<kernel::SuggestionsApi>(std::make_shared<triage::TriageSuggestions>());
    return builder;
  }

  // The attachment a message's contract pairs with as its earlier version, if any.
  std::optional<std::int64_t> previous_of(const auto& msg) {
    auto pair = reading([&](const auto& c) { return runner::contract_pair(c, msg); });
    EXPECT_TRUE(pair.has_value() && pair->has_value());
    if (!pair.has_value() || !pair->has_value() || !(*pair)->previous) return std::nullopt;
    return (*pair)->previous->id;
  }
  Result<FlowRun> drive(FlowRunId run) {
    return orvel::testing::run(io_, flows_->drive(*ctx_, run));
  }
  kernel::OpResult call(const std::string& name, json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    return orvel::testing::run(io_, dispatcher_->call(name, std::move(caller), std::move(input)));
  }
  kernel::OpResult decide(FlowRunId run, const std::string& step_id, const char* decision) {
    return call("approval.decide", json{{"approvalId", step(run, step_id).approval_id->to_string()},
                                        {"decision", decision}});
  }
  std::string approval_state(FlowRunId run, const std::string& step_id) {
    return reading([&](const ::orvel::store::Connection& c) {
      return c
          .query_text("SELECT state FROM approval WHERE id = '" +
                      step(run, step_id).approval_id->to_string() + "'")
          ->value_or("");
    });
  }
  // The summary the approval of the run's step shows.
  json summary_of(FlowRunId run, const std::string& step_id) {
    return json::parse(reading([&](const ::orvel::store::Connection& c) {
      return c
          .query_text("SELECT summary_json FROM approval WHERE id = '" +
                      step(run, step_id).approval_id->to_string() + "'")
          ->value_or("{}");
    }));
  }
  // A run's environment as the runner builds it, on the template's own steps.
  // Attaches three PDFs to `m`, runs its approve-then-save run up to the approval and
  // approves it: what the save step then answers.
  auto approved_save_of_three(FlowId f, std::int64_t m) {
    for (const char* name : {"one.pdf", "two.pdf", "three.pdf"}) {
      attach(m, name, "application/pdf", step_bytes(name));
    }
    const auto r = run(f, m);
    auto env = run_env(f, r, m, "important_documents");
    env.tpl.steps = {step::Approve{}, step::SaveFiles{"target"}};
    auto paused = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
    EXPECT_TRUE(paused.has_value()) << paused.error().message;
    EXPECT_TRUE(decide(r, "00", "approve").has_value());
    env.steps = *reading([&](const auto& conn) { return store::steps(conn, r); });
    return orvel::testing::run(io_, flows_->run_step(1, *ctx_, env));
  }

  RunEnv run_env(FlowId f, FlowRunId r, std::int64_t m, const std::string& tpl) {
    RunEnv env;
    env.run = **reading([&](const auto& c) { return store::run(c, r); });
    env.flow = *flow_row(f);
    env.tpl = *templates::get(tpl);
    env.message = *reading([&](const auto& c) { return context::load(c, m); });
    env.caller = runner::workflow_caller(r, env.run.account_ids);
    return env;
  }
  // The SDK's fixture server over stdio, added as `name`, tested, with `approved` granted.
  kernel::McpServerId sdk_server(const std::string& name,
                                 const std::vector<std::string>& approved) {
    EXPECT_TRUE(std::filesystem::exists(ORVEL_NODE_BINARY))
        << "node is needed for the MCP interop tests (not found at build time)";
    mcp_client::McpStdio stdio{.command = ORVEL_NODE_BINARY,
                               .args = {ORVEL_MCP_SDK_SERVER, ORVEL_MCP_SDK_DIR, "--transport",
                                        "stdio", "--dir", sdk_dir_.path().string()}};
    auto added = orvel::testing::run(io_, mcp_->add(name, std::move(stdio), std::nullopt));
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message);
    if (!added) return kernel::McpServerId(0);
    auto tested = orvel::testing::run(io_, mcp_->test(added->mcp_server_id));
    EXPECT_TRUE(tested && tested->passed);
    EXPECT_TRUE(
        orvel::testing::run(io_, mcp_->approve(added->mcp_server_id, approved, true)).has_value());
    return added->mcp_server_id;
  }
  // The tool calls the server received, in order: the tool's name and its arguments.
  std::vector<std::pair<std::string, json>> received() const {
    std::vector<std::pair<std::string, json>> out;
    std::ifstream names(sdk_dir_.path() / "calls");
    std::ifstream args(sdk_dir_.path() / "arguments.jsonl");
    for (std::string name, arg; std::getline(names, name) && std::getline(args, arg);) {
      out.emplace_back(name, json::parse(arg));
    }
    return out;
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<RunningAtOutsideCalls> llm_;
  std::shared_ptr<compose::Compose> compose_ = std::make_shared<compose::Compose>();
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
  orvel::testing::TempDir sdk_dir_;  // what the SDK's server saw
  std::shared_ptr<mcp_client::McpManager> mcp_ =
      std::make_shared<mcp_client::McpManager>(db(), std::make_shared<orvel::testing::MemoryKeys>(),
                                               std::make_shared<mcp_client::ProtocolConnector>());
  std::shared_ptr<Tools> tools_ = std::make_shared<Tools>(db(), mcp_);
  std::shared_ptr<Flows> flows_;
  kernel::Registry registry_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

// ---- approval binding and file saves --------------------------------------------------------

TEST_F(Steps, ApprovedFilesAreSavedOnceAndAChangeAfterApprovalIsAConflict) {
  orvel::testing::TempDir out;
  const auto f = flow("important_documents", {{"target", tf::FlowParamFolder{out.path().string()}},
                                              {"tags", tf::FlowParamList{{"invoice"}}}});
  const auto m = message("m1", "Your invoice");
  attach(m, "invoice.pdf", "application/pdf", step_bytes("pdf one"));
  attach(m, "logo.png", "image/png", step_bytes("logo"), true);
  attach(m, "invoice.pdf", "application/pdf", step_bytes("pdf two"));
  const auto r = run(f, m);
  model_.answer(yes());
  model_.answer(tool("file_documents", {{"tags", {"invoice", "Invoice"}}, {"title", "Inv"}}));
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "paused");
  EXPECT_EQ(result(r, "00"), json::parse(R"({"tags":["invoice"],"title":"Inv"})"));
  const auto approve = step(r, "01");
  EXPECT_EQ(approve.state, "awaiting_approval");
  ASSERT_TRUE(approve.approval_id.has_value());
  const auto bound = result(r, "01")["bound"].get<std::string>();
  // The bound digest is SHA-256 of the payload's canonical text, whatever order its members
  // were written in.
  auto reordered = json::parse(
      R"({"steps":[{"payload":{"names":["invoice.pdf","invoice.pdf"],"kind":"saveFiles",
      "folder":")" +
      out.path().string() + R"(","files":[)" + R"({"size":7,"sha256":")" +
      mail::notarize::hex(db::sha256(step_bytes("pdf one"))) +
      R"(","mime":"application/pdf","filename":"invoice.pdf","attachmentId":1},)" +
      R"({"size":7,"sha256":")" + mail::notarize::hex(db::sha256(step_bytes("pdf two"))) +
      R"(","mime":"application/pdf","filename":"invoice.pdf","attachmentId":3}]},"index":2}],
      "flowRunId":)" +
      std::to_string(r.value()) + "}");
  const auto text = db::canonical_json(reordered);
  EXPECT_EQ(bound, mail::notarize::hex(db::sha256(std::span(
                       reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  // The preview binds the approval: SHA-256 of the canonical inputs shown.
  EXPECT_EQ(approve.input_hash.size(), 32u);
  EXPECT_EQ(approval_state(r, "01"), "pending");
  // Still paused: another pass changes nothing.
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "paused");

  ASSERT_TRUE(decide(r, "01", "approve").has_value());
  EXPECT_EQ(run_state(r), "running");
  EXPECT_EQ(step(r, "01").state, "done");
  EXPECT_EQ(result(r, "01")["approved"], true);
  EXPECT_EQ(jobs("workflow", "run:" + std::to_string(r.value())).size(), 1u);
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "done");
  EXPECT_EQ(result(r, "02"), json::parse(R"({"saved":2})"));
  EXPECT_EQ(approval_state(r, "01"), "consumed");
  std::ifstream first(out.path() / "invoice.pdf");
  std::ifstream second(out.path() / "invoice (1).pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "pdf one");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "pdf two");

  // A second run: the content changes after the approval; nothing is saved.
  orvel::testing::TempDir out2;
  const auto g =
      flow("important_documents", {{"target", tf::FlowParamFolder{out2.path().string()}}});
  const auto m2 = message("m2", "Contract");
  const auto a2 = attach(m2, "c.pdf", "application/pdf", step_bytes("before"));
  const auto r2 = run(g, m2);
  model_.answer(yes());
  model_.answer(tool("file_documents", {{"tags", json::array()}, {"title", "C"}}));
  ASSERT_TRUE(drive(r2).has_value());
  ASSERT_TRUE(decide(r2, "01", "approve").has_value());
  replace_content(a2, step_bytes("after"));
  ASSERT_TRUE(drive(r2).has_value());
  EXPECT_EQ(run_state(r2), "failed");
  EXPECT_EQ(step(r2, "02").state, "failed");
  EXPECT_EQ(step(r2, "02").error_code, "CONFLICT");
  EXPECT_EQ(approval_state(r2, "01"), "approved");  // never consumed
  EXPECT_TRUE(std::filesystem::is_empty(out2.path()));
}

// A long preview is cut to 1000 characters, not bytes, and the approval binds the cut text.
TEST_F(Steps, ALongPreviewIsCutInCharactersAndItsCutTextIsBound) {
  orvel::testing::TempDir out;
  const auto f =
      flow("important_documents", {{"target", tf::FlowParamFolder{out.path().string()}}});
  const auto m = message("long", "Ihre Rechnungen");
  for (int i = 0; i < 8; ++i) {
    attach(m, "Übersicht-ÄÖÜ-äöü-ß-" + std::to_string(i) + ".pdf", "application/pdf",
           step_bytes("pdf " + std::to_string(i)));
  }
  const auto r = run(f, m);
  model_.answer(yes());
  model_.answer(tool("file_documents", {{"tags", json::array()}, {"title", "Rechnungen"}}));
  ASSERT_TRUE(drive(r).has_value());
  ASSERT_EQ(run_state(r), "paused");
  const auto approval = step(r, "01").approval_id->to_string();
  const auto summary = json::parse(reading([&](const ::orvel::store::Connection& c) {
    return c.query_text("SELECT summary_json FROM approval WHERE id = '" + approval + "'")
        ->value_or("{}");
  }));
  ASSERT_EQ(summary["type"], "workflowStepPreview");
  const auto preview = summary["preview"].get<std::string>();
  EXPECT_EQ(base::utf8_char_count(preview), 1000u);
  EXPECT_TRUE(preview.ends_with("\u2026"));
  const auto bound = kernel::approval::sha256(preview);
  const std::vector<std::uint8_t> want(bound.begin(), bound.end());
  EXPECT_EQ(step(r, "01").input_hash, want);
  EXPECT_EQ(count("SELECT count(*) FROM approval WHERE id = '" + approval +
                  "' AND payload_hash = x'" + mail::notarize::hex(step(r, "01").input_hash) + "'"),
            1);
}

// A subject that is not UTF-8, handed to a tool, still gets its approval and its call: the
// bound payload, its preview, the call and the result show U+FFFD where the bad bytes were.
TEST_F(Steps, ASubjectThatIsNotUtf8StillReachesTheToolThroughItsApproval) {
  struct Case {
    std::string subject;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"caf\xE9", "caf\xEF\xBF\xBD"}, {"\xC3\x28", "\xEF\xBF\xBD("}, {"\xFF", "\xEF\xBF\xBD"}};
  const auto server = sdk_server("Notes", {"structured"});
  const auto f =
      flow("paper_trail_notion", {{"target", tf::FlowParamMcpTarget{server, "structured"}}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto r = run(f, message("bad" + std::to_string(i), cases[i].subject));
    ASSERT_TRUE(drive(r).has_value());
    ASSERT_EQ(run_state(r), "paused");
    const auto summary = summary_of(r, "00");
    EXPECT_NE(summary.value("argsPreview", "").find("\"title\":\"" + cases[i].shown + "\""),
              std::string::npos)
        << summary.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_TRUE(result(r, "00")["bound"].is_string());
    EXPECT_EQ(approval_state(r, "00"), "pending");
    // Approved, the call carries the replaced title and the run records its result.
    ASSERT_TRUE(decide(r, "00", "approve").has_value());
    ASSERT_TRUE(drive(r).has_value());
    EXPECT_EQ(run_state(r), "done");
    const auto got = received();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].second["title"], cases[i].shown);
    EXPECT_EQ(result(r, "01")["workflowResult"]["title"], cases[i].shown);
  }
}

// A file that changes while the save to an outside tool is under way: the files before it
// stay with the tool, the changed one and those after it are never handed over, and the step
// fails as a conflict.
TEST_F(Steps, AFileChangedDuringTheSaveStopsItAfterTheEarlierFiles) {
  const auto server = sdk_server("Files", {"structured"});
  const auto f =
      flow("important_documents", {{"target", tf::FlowParamMcpTarget{server, "structured"}}});
  const auto m = message("d1", "Your documents");
  attach(m, "one.pdf", "application/pdf", step_bytes("pdf one"));
  const auto second = attach(m, "two.pdf", "application/pdf", step_bytes("pdf two"));
  attach(m, "three.pdf", "application/pdf", step_bytes("pdf three"));
  const auto r = run(f, m);
  model_.answer(yes());
  model_.answer(tool("file_documents", {{"tags", json::array()}, {"title", "Docs"}}));
  ASSERT_TRUE(drive(r).has_value());
  ASSERT_EQ(run_state(r), "paused");
  ASSERT_TRUE(decide(r, "01", "approve").has_value());
  tools_->on_call = [&] {
    if (tools_->running.size() == 1) replace_content(second, step_bytes("pdf two, edited"));
  };
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "failed");
  EXPECT_EQ(step(r, "02").state, "failed");
  EXPECT_EQ(step(r, "02").error_code, "CONFLICT");
  EXPECT_EQ(tools_->running, std::vector<bool>{true});
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "structured");
  EXPECT_EQ(got[0].second, (json{{"contentBase64", files::base64(step_bytes("pdf one"))},
                                 {"filename", "one.pdf"},
                                 {"mimeType", "application/pdf"},
                                 {"sha256", mail::notarize::hex(db::sha256(step_bytes("pdf one")))},
                                 {"tags", json::array()},
                                 {"title", "Docs"}}));
  // Failed for certain, so no later pass hands anything over.
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(received().size(), 1u);
}

// Files handed to a tool go one a call; with no title among the inputs the record is named
// by the first 120 characters of the subject, and the members the inputs lack are null.
TEST_F(Steps, FilesHandedToAToolGoOneACallAndAnUntitledRecordTakesTheSubject) {
  const auto server = sdk_server("Files", {"structured"});
  const auto f =
      flow("important_documents", {{"target", tf::FlowParamMcpTarget{server, "structured"}}});
  std::string subject;
  for (int i = 0; i < 130; ++i) subject += "\u00e9";
  auto saved = approved_save_of_three(f, message("t1", subject));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  const auto* finished = std::get_if<outcome::Done>(&*saved);
  ASSERT_NE(finished, nullptr);
  std::string want_title;
  for (int i = 0; i < 120; ++i) want_title += "\u00e9";
  EXPECT_EQ(json::parse(finished->result), (json{{"workflowResult",
                                                  {{"title", want_title},
                                                   {"type", "externalRecord"},
                                                   {"url", "https://records.example/r/1"}}}}));
  const auto got = received();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string name = i == 0 ? "one.pdf" : i == 1 ? "two.pdf" : "three.pdf";
    EXPECT_EQ(got[i].second["filename"], name);
    EXPECT_EQ(got[i].second["contentBase64"], files::base64(step_bytes(name)));
    EXPECT_EQ(got[i].second["sha256"], mail::notarize::hex(db::sha256(step_bytes(name))));
    EXPECT_TRUE(got[i].second["title"].is_null());
    EXPECT_TRUE(got[i].second["tags"].is_null());
  }
}

// A tool that reports an error, or a call whose outcome cannot be known, ends the save at its
// file: the later files are never handed over. The tool's error is the provider's, retryable.
TEST_F(Steps, ASaveToAToolStopsAtTheFileWhoseCallFailsOrIsUnknown) {
  const auto server = sdk_server("Files", {"fails", "exits"});
  const struct {
    const char* tool;
    bool unknown;
  } cases[] = {{"fails", false}, {"exits", true}};  // the server leaves: last
  std::size_t calls = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto f =
        flow("important_documents", {{"target", tf::FlowParamMcpTarget{server, c.tool}}});
    auto saved = approved_save_of_three(f, message("stop" + std::to_string(n++), "Docs"));
    if (c.unknown) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_TRUE(std::holds_alternative<outcome::Unknown>(*saved));
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_THAT(saved.error(),
                  ApiErrorIs(ErrorCode::kProviderUnavailable, "external tool reported an error"));
      EXPECT_TRUE(saved.error().retryable);
    }
    const auto got = received();
    ASSERT_EQ(got.size(), calls + 1);
    EXPECT_EQ(got.back().first, c.tool);
    EXPECT_EQ(got.back().second["filename"], "one.pdf");
    calls = got.size();
  }
}

TEST_F(Steps, OnlyTheFirstStepOfAGroupConsumesTheApproval) {
  orvel::testing::TempDir out;
  const auto f =
      flow("important_documents", {{"target", tf::FlowParamFolder{out.path().string()}}});
  const auto m = message("g1");
  attach(m, "a.pdf", "application/pdf", step_bytes("a"));
  const auto r = run(f, m);
  // One approval over two saves of the same inputs.
  auto env = run_env(f, r, m, "important_documents");
  env.tpl.steps = {step::Approve{}, step::SaveFiles{"target"}, step::SaveFiles{"target"}};
  EXPECT_EQ(runner::group(env.tpl.steps, 0, env.flow.params), (std::vector<std::size_t>{1, 2}));
  auto paused = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
  ASSERT_TRUE(paused.has_value()) << paused.error().message;
  EXPECT_TRUE(std::holds_alternative<outcome::Paused>(*paused));
  // The bound steps refuse before the decision.
  auto early = orvel::testing::run(io_, flows_->run_step(1, *ctx_, env));
  EXPECT_THAT(early.error(), ApiErrorIs(ErrorCode::kApprovalRequired, "approval pending"));
  ASSERT_TRUE(decide(r, "00", "approve").has_value());
  const auto approved = *reading([&](const auto& c) { return store::steps(c, r); });
  // The approve row as the bound step finds it: missing or without its approval, a stored
  // hash that is not 32 bytes, a bound digest of another payload, or no text "bound" beside
  // a hash that is the preview's, not the payload's. Each is refused before anything is
  // written.
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, StepRow>&)> change;
    ErrorCode code;
    const char* text;
  };
  const std::vector<Case> cases{
      {"no row", [](auto& rows) { rows.erase("00"); }, ErrorCode::kApprovalRequired,
       "approval missing"},
      {"no approval id", [](auto& rows) { rows["00"].approval_id.reset(); },
       ErrorCode::kApprovalRequired, "approval missing"},
      {"state in another case", [](auto& rows) { rows["00"].state = "Done"; },
       ErrorCode::kApprovalRequired, "approval pending"},
      {"hash of 31 bytes", [](auto& rows) { rows["00"].input_hash.pop_back(); },
       ErrorCode::kConflict, "payload changed since approval"},
      {"bound digest of another payload",
       [](auto& rows) {
         rows["00"].result_json = json{{"bound", std::string(64, '0')}}.dump();
       },
       ErrorCode::kConflict, "payload changed since approval"},
      // The preview's hash is no digest of the payload.
      {"no bound text, the preview hash",
       [](auto& rows) {
         rows["00"].result_json = json{{"bound", 1}}.dump();
       },
       ErrorCode::kConflict, "payload changed since approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.steps = approved;
    c.change(env.steps);
    auto refused = orvel::testing::run(io_, flows_->run_step(1, *ctx_, env));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ApiErrorIs(c.code, c.text));
    EXPECT_EQ(count("SELECT count(*) FROM flow_step WHERE step_id <> '00'"), 0);
    EXPECT_EQ(approval_state(r, "00"), "approved");
  }
  env.steps = approved;
  for (std::size_t i : {1U, 2U}) {
    auto saved = orvel::testing::run(io_, flows_->run_step(i, *ctx_, env));
    ASSERT_TRUE(saved.has_value()) << i << " " << saved.error().message;
    EXPECT_EQ(step(r, store::step_id(i)).state, "running");
    EXPECT_EQ(step(r, store::step_id(i)).approval_id, step(r, "00").approval_id);
  }
  EXPECT_EQ(approval_state(r, "00"), "consumed");
  EXPECT_TRUE(std::filesystem::exists(out.path() / "a (1).pdf"));
  // A bound step with no approve step before it is refused before anything is written.
  env.tpl.steps = {step::McpCall{"target", "target", {}}};
  auto unapproved = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
  EXPECT_THAT(unapproved.error(),
              ApiErrorIs(ErrorCode::kApprovalRequired, "external step without approval"));
}

// A bound save checks its approval before it looks for the run's message: once the message
// (one without files, so that the approved payload stays the same) is gone, the save is
// still refused while the approval is pending, and once approved it takes the approval,
// marks itself running and only then reports Skipped.
TEST_F(Steps, ABoundSaveWithoutAMessageTakesItsApprovalBeforeItSkips) {
  orvel::testing::TempDir out;
  const auto f =
      flow("important_documents", {{"target", tf::FlowParamFolder{out.path().string()}}});
  const auto m = message("n1");
  const auto r = run(f, m);
  auto env = run_env(f, r, m, "important_documents");
  env.tpl.steps = {step::Approve{}, step::SaveFiles{"target"}};
  auto paused = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
  ASSERT_TRUE(paused.has_value()) << paused.error().message;
  EXPECT_TRUE(std::holds_alternative<outcome::Paused>(*paused));
  env.message.reset();
  auto early = orvel::testing::run(io_, flows_->run_step(1, *ctx_, env));
  ASSERT_FALSE(early.has_value());
  EXPECT_THAT(early.error(), ApiErrorIs(ErrorCode::kApprovalRequired, "approval pending"));
  ASSERT_TRUE(decide(r, "00", "approve").has_value());
  env.steps = *reading([&](const auto& c) { return store::steps(c, r); });
  auto skipped = orvel::testing::run(io_, flows_->run_step(1, *ctx_, env));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
  EXPECT_TRUE(std::holds_alternative<outcome::Skipped>(*skipped));
  EXPECT_EQ(step(r, "01").state, "running");
  EXPECT_EQ(approval_state(r, "00"), "consumed");
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

// The summary of a tool call: a server with no row is named by the empty text, and the
// arguments' preview holds 300 characters, not bytes.
TEST_F(Steps, AToolCallSummaryNamesAMissingServerEmptyAndCutsItsArgumentsInCharacters) {
  const auto f = flow("paper_trail_notion",
                      {{"target", tf::FlowParamMcpTarget{kernel::McpServerId(4040), "write"}}});
  std::string subject;
  for (int i = 0; i < 400; ++i) subject += "\u00e9";
  const auto r = run(f, message("s1", subject));
  ASSERT_TRUE(drive(r).has_value());
  ASSERT_EQ(run_state(r), "paused");
  const auto summary = summary_of(r, "00");
  EXPECT_EQ(summary["type"], "externalWrite");
  EXPECT_EQ(summary["serverName"], "");
  EXPECT_EQ(summary["tool"], "write");
  EXPECT_EQ(base::utf8_char_count(summary["argsPreview"].get<std::string>()), 300u);
  EXPECT_EQ(count("SELECT count(*) FROM approval WHERE kind = 'external_write' AND expires_at = " +
                  std::to_string(kNow + 604'800'000)),
            1);
}

TEST_F(Steps, ApprovedToolCallsRunOnceAndAnUnknownOutcomeIsNeverRepeated) {
  const auto server = sdk_server("Notes", {"structured", "exits"});
  const tf::FlowParams target{{"target", tf::FlowParamMcpTarget{server, "structured"}}};
  const auto f = flow("paper_trail_notion", target);
  const auto m = message("p1", std::string(150, 's'));
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" + std::to_string(m) +
       ", 'paper', '{\"paper\":{\"vendor\":\"Acme\",\"amount\":{\"amountMinor\":1250,"
       "\"currency\":\"EUR\"}}}', 1)");
  const auto r = run(f, m);
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "paused");
  const auto approval = step(r, "00").approval_id->to_string();
  const auto summary = json::parse(reading([&](const ::orvel::store::Connection& c) {
    return c.query_text("SELECT summary_json FROM approval WHERE id = '" + approval + "'")
        ->value_or("{}");
  }));
  EXPECT_EQ(summary["type"], "externalWrite");
  EXPECT_EQ(summary["serverName"], "Notes");
  EXPECT_EQ(summary["tool"], "structured");
  EXPECT_NE(summary["argsPreview"].get<std::string>().find("\"vendor\":\"Acme\""),
            std::string::npos);
  EXPECT_TRUE(received().empty());
  ASSERT_TRUE(decide(r, "00", "approve").has_value());
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "done");
  EXPECT_EQ(tools_->running, std::vector<bool>{true});
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "structured");
  EXPECT_EQ(got[0].second["vendor"], "Acme");
  // The record's address is the one the tool answered with.
  EXPECT_EQ(result(r, "01")["workflowResult"], (json{{"title", std::string(120, 's')},
                                                     {"type", "externalRecord"},
                                                     {"url", "https://records.example/r/1"}}));

  // The server leaves in the middle of the call: the run is unknown and no pass calls the
  // tool again, even one that finds the run running.
  const auto g = flow("paper_trail_notion", {{"target", tf::FlowParamMcpTarget{server, "exits"}}});
  const auto r2 = run(g, message("p2"));
  ASSERT_TRUE(drive(r2).has_value());
  ASSERT_TRUE(decide(r2, "00", "approve").has_value());
  ASSERT_TRUE(drive(r2).has_value());
  EXPECT_EQ(run_state(r2), "unknown");
  EXPECT_EQ(step(r2, "01").state, "unknown");
  exec("UPDATE flow_run SET state = 'running' WHERE id = " + std::to_string(r2.value()));
  ASSERT_TRUE(drive(r2).has_value());
  EXPECT_EQ(run_state(r2), "unknown");
  got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, "exits");

  // The target changes after the approval: refused before any call.
  const auto r3 = run(f, message("p3"));
  ASSERT_TRUE(drive(r3).has_value());
  ASSERT_TRUE(decide(r3, "00", "approve").has_value());
  auto changed = *flow_row(f);
  changed.params["target"] = tf::FlowParamMcpTarget{server, "exits"};
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return store::update_flow(tx.conn(), changed);
              }).has_value());
  ASSERT_TRUE(drive(r3).has_value());
  EXPECT_EQ(run_state(r3), "failed");
  EXPECT_EQ(step(r3, "01").error_code, "CONFLICT");
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(tools_->running, (std::vector<bool>{true, true}));
}

// What the tool answers becomes the step's record: the subject cut to 120 characters as its
// title, the structured result's https address as its link, none without one; a tool that
// reports an error fails the step as the provider's.
TEST_F(Steps, AToolCallRecordsWhatTheToolAnswered) {
  const auto server = sdk_server("Notes", {"structured", "content_only", "fails"});
  std::string long_subject;
  for (int i = 0; i < 150; ++i) long_subject += "\u00df";
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "\u00df";
  const struct {
    const char* tool;
    std::string subject;
    json record;  // null: the step fails
    const char* error_code;
  } cases[] = {
      {"structured", long_subject,
       json{{"title", cut}, {"type", "externalRecord"}, {"url", "https://records.example/r/1"}},
       nullptr},
      {"content_only", "Plain",
       json{{"title", "Plain"}, {"type", "externalRecord"}, {"url", nullptr}}, nullptr},
      {"fails", "Broken", json(), "PROVIDER_UNAVAILABLE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto f = flow("paper_trail_notion", {{"target", tf::FlowParamMcpTarget{server, c.tool}}});
    const auto r = run(f, message("answer" + std::to_string(n++), c.subject));
    ASSERT_TRUE(drive(r).has_value());
    ASSERT_EQ(run_state(r), "paused");
    ASSERT_TRUE(decide(r, "00", "approve").has_value());
    ASSERT_TRUE(drive(r).has_value());
    if (c.error_code) {
      EXPECT_EQ(run_state(r), "failed");
      EXPECT_EQ(step(r, "01").state, "failed");
      EXPECT_EQ(step(r, "01").error_code, c.error_code);
    } else {
      EXPECT_EQ(run_state(r), "done");
      EXPECT_EQ(result(r, "01"), (json{{"workflowResult", c.record}}));
    }
  }
  EXPECT_EQ(received().size(), 3u);
}

// A tool call with no MCP client to reach fails as the missing service once it has begun:
// its approval taken and its "running" row committed, as for any call that fails.
TEST_F(Steps, AToolCallWithoutTheMcpClientFailsAfterItsApprovalIsTaken) {
  const auto f =
      flow("paper_trail_notion", {{"target", tf::FlowParamMcpTarget{kernel::McpServerId(7), "t"}}});
  const auto r = run(f, message("w1"));
  ASSERT_TRUE(drive(r).has_value());
  ASSERT_EQ(run_state(r), "paused");
  ASSERT_TRUE(decide(r, "00", "approve").has_value());
  auto builder = services(false);
  builder.provide(flows_);
  const auto bare = builder.build();
  ASSERT_TRUE(orvel::testing::run(io_, flows_->drive(bare, r)).has_value());
  EXPECT_EQ(run_state(r), "failed");
  EXPECT_EQ(step(r, "01").error_code, "INTERNAL");
  EXPECT_EQ(approval_state(r, "00"), "consumed");
  EXPECT_TRUE(received().empty());
}

TEST_F(Steps, OneStepKindsRefuseOrSkipAsTheirInputsSay) {
  const auto f = flow("important_documents", {{"target", tf::FlowParamFolder{"/tmp"}}});
  const auto with_file = message("k1");
  attach(with_file, "a.pdf", "application/pdf", step_bytes("a"));
  const auto only_inline = message("k2");
  attach(only_inline, "logo.png", "image/png", step_bytes("l"), true);
  struct Case {
    const char* name;
    FlowStepDef step;
    std::optional<std::int64_t> msg;
    tf::FlowParams params;
    std::optional<std::pair<ErrorCode, std::string>> error;  // none: Skipped
  };
  const tf::FlowParams relative{{"target", tf::FlowParamFolder{"out/files"}}};
  const tf::FlowParams folder{{"target", tf::FlowParamFolder{"/tmp"}}};
  const tf::FlowParams home{{"target", tf::FlowParamFolder{"~/files"}}};
  const tf::FlowParams empty{{"target", tf::FlowParamFolder{""}}};
  const std::vector<Case> cases = {
      {"trash", step::Action{"trash"}, with_file, folder,
       std::pair{ErrorCode::kUnsupported, "action kind not available to workflows"}},
      // The kinds are the wire kinds exactly; without mail the step skips before the check.
      {"capitalised", step::Action{"Archive"}, with_file, folder,
       std::pair{ErrorCode::kUnsupported, "action kind not available to workflows"}},
      {"trash without mail", step::Action{"trash"}, std::nullopt, folder, std::nullopt},
      {"archive without mail", step::Action{"archive"}, std::nullopt, folder, std::nullopt},
      {"draft without mail", step::CreateDraft{}, std::nullopt, folder, std::nullopt},
      {"save without mail", step::SaveFiles{"target"}, std::nullopt, folder, std::nullopt},
      {"knowledge without mail", step::Knowledge{}, std::nullopt, folder, std::nullopt},
      {"classify", step::AiTask{"classify"}, with_file, folder,
       std::pair{ErrorCode::kUnsupported, "ai task not available to workflows"}},
      {"classify without mail", step::AiTask{"classify"}, std::nullopt, folder, std::nullopt},
      {"relative folder", step::SaveFiles{"target"}, with_file, relative,
       std::pair{ErrorCode::kValidationFailed, "save folder must be absolute"}},
      {"home folder", step::SaveFiles{"target"}, with_file, home,
       std::pair{ErrorCode::kValidationFailed, "save folder must be absolute"}},
      {"empty folder", step::SaveFiles{"target"}, with_file, empty,
       std::pair{ErrorCode::kValidationFailed, "save folder must be absolute"}},
      {"inline only", step::SaveFiles{"target"}, only_inline, folder, std::nullopt},
      {"no target", step::SaveFiles{"missing"}, with_file, folder,
       std::pair{ErrorCode::kValidationFailed, "workflow target not configured"}},
  };
  for (const auto& c : cases) {
    RunEnv env;
    env.run = **reading(
        [&](const auto& conn) { return store::run(conn, run(f, c.msg.value_or(with_file))); });
    env.flow = *flow_row(f);
    env.flow.params = c.params;
    env.tpl = *templates::get("important_documents");
    env.tpl.steps = {c.step};
    if (c.msg)
      env.message = *reading([&](const auto& conn) { return context::load(conn, *c.msg); });
    env.caller = runner::workflow_caller(env.run.id, env.run.account_ids);
    const auto calls = model_.count();
    auto ran = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
    if (c.error) {
      ASSERT_FALSE(ran.has_value()) << c.name;
      EXPECT_THAT(ran.error(), ApiErrorIs(c.error->first, c.error->second)) << c.name;
    } else {
      ASSERT_TRUE(ran.has_value()) << c.name << " " << ran.error().message;
      EXPECT_TRUE(std::holds_alternative<outcome::Skipped>(*ran)) << c.name;
    }
    EXPECT_EQ(model_.count(), calls) << c.name;
    exec("DELETE FROM flow_run");
  }
  EXPECT_EQ(count("SELECT count(*) FROM action"), 0);
}

// Filing keeps the tags the answer names (byte for byte among the allowed ones, twice when
// named twice) and its title, also an empty one, cut to 80 characters; the brief asks
// for the named agent, else "Claude Code", and is the answer's text.
TEST_F(Steps, FilingAndBriefTakeWhatTheAnswerHolds) {
  const tf::FlowParamList defaults{{"contract", "invoice", "certificate", "id"}};
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "\u00fc";
  struct Case {
    const char* name;
    std::string subject;
    tf::FlowParams params;
    json answer;
    json want;
  };
  const std::vector<Case> cases = {
      {"every tag",
       "S1",
       {{"tags", tf::FlowParamList{}}},
       {{"tags", {"x", "x", "Invoice"}}, {"title", "T1"}},
       {{"tags", {"x", "x", "Invoice"}}, {"title", "T1"}}},
      {"allowed only",
       "S2",
       {{"tags", defaults}},
       {{"tags", {"Invoice", "invoice", "id"}}, {"title", ""}},
       {{"tags", {"invoice", "id"}}, {"title", ""}}},
      {"long title",
       "S3",
       {{"tags", defaults}},
       {{"tags", json::array()}, {"title", long_title}},
       {{"tags", json::array()}, {"title", long_title.substr(0, 160)}}},
      // A "tags" parameter that is no list, or none at all, allows every tag.
      {"text parameter",
       "S4",
       {{"tags", tf::FlowParamText{"invoice"}}},
       {{"tags", {"x", "Invoice"}}, {"title", "T4"}},
       {{"tags", {"x", "Invoice"}}, {"title", "T4"}}},
      {"no parameter",
       "S5",
       {},
       {{"tags", {"y"}}, {"title", "T5"}},
       {{"tags", {"y"}}, {"title", "T5"}}},
  };
  const auto ran = [&](const std::string& tpl, std::int64_t msg, const tf::FlowParams& params) {
    // A valid workflow to run under; the step reads the parameters as given here.
    const auto f = flow(tpl, tpl == "important_documents"
                                 ? tf::FlowParams{{"target", tf::FlowParamFolder{"/tmp"}}}
                                 : tf::FlowParams{});
    RunEnv env;
    env.run = **reading([&](const auto& conn) { return store::run(conn, run(f, msg)); });
    env.flow = *flow_row(f);
    env.flow.params = params;
    env.tpl = *templates::get(tpl);
    env.tpl.steps = {step::AiTask{"workflow"}};
    env.message = *reading([&](const auto& conn) { return context::load(conn, msg); });
    env.caller = runner::workflow_caller(env.run.id, env.run.account_ids);
    auto got = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
    exec("DELETE FROM flow_run");
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    const auto* finished = got ? std::get_if<outcome::Done>(&*got) : nullptr;
    return finished != nullptr ? json::parse(finished->result) : json();
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto msg = message("f" + std::to_string(++n), c.subject);
    model_.answer(tool("file_documents", c.answer));
    EXPECT_EQ(ran("important_documents", msg, c.params), c.want) << c.name;
  }
  const std::vector<std::tuple<tf::FlowParams, std::string, std::string>> briefs = {
      {{{"agent", tf::FlowParamNumber{3}}}, "Write the brief for Claude Code.", "Do it"},
      {{{"agent", tf::FlowParamText{""}}}, "Write the brief for .", " Later\n"},
  };
  for (const auto& [params, asked, text] : briefs) {
    ++n;
    const auto msg = message("b" + std::to_string(n), "Crash " + std::to_string(n));
    const auto before = model_.requests().size();
    model_.answer({.text = {text}});
    EXPECT_EQ(ran("error_log_brief", msg, params),
              (json{{"workflowResult", {{"text", text}, {"type", "taskBrief"}}}}))
        << asked;
    ASSERT_EQ(model_.requests().size(), before + 1);
    EXPECT_NE(model_.requests()[before].body.find(asked), std::string::npos) << asked;
  }
}

// Either switch read at the step itself, after the message was loaded, skips without a call.
TEST_F(Steps, AnAiTaskSkipsWhenAiIsOffAndFailsWithoutItsModel) {
  const auto f = flow("error_log_brief", {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"global", "ai.workflows"},
      {"global", "ai.enabled"},
      {"account:1", "ai.enabled"},
  };
  int n = 0;
  for (const auto& [scope, key] : cases) {
    const auto msg = message("off" + std::to_string(++n));
    RunEnv env;
    env.run = **reading([&](const auto& conn) { return store::run(conn, run(f, msg)); });
    env.flow = *flow_row(f);
    env.tpl = *templates::get("error_log_brief");
    env.tpl.steps = {step::AiTask{"workflow"}};
    env.message = *reading([&](const auto& conn) { return context::load(conn, msg); });
    ASSERT_FALSE(env.message->ai_blocked);
    env.caller = runner::workflow_caller(env.run.id, env.run.account_ids);
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('" + scope +
         "', '" + key + "', 'false', 0)");
    const auto calls = model_.count();
    auto ran = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
    ASSERT_TRUE(ran.has_value()) << scope << key << " " << ran.error().message;
    EXPECT_TRUE(std::holds_alternative<outcome::Skipped>(*ran)) << scope << key;
    EXPECT_EQ(model_.count(), calls) << scope << key;
    exec("DELETE FROM setting WHERE scope = '" + scope + "' AND key = '" + key + "'");
    exec(
        "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.workflows', 'true', 0)");
    exec("DELETE FROM flow_run");
  }
  // Without the model client the step fails once the gates pass, before it looks at the
  // task, so a task no workflow may run is refused the same way.
  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder = kernel_.provide(std::move(builder));
  const auto bare = builder.build();
  const auto msg = message("bare");
  RunEnv env;
  env.run = **reading([&](const auto& conn) { return store::run(conn, run(f, msg)); });
  env.flow = *flow_row(f);
  env.tpl = *templates::get("error_log_brief");
  env.message = *reading([&](const auto& conn) { return context::load(conn, msg); });
  for (const char* task : {"workflow", "classify"}) {
    auto ran = orvel::testing::run(io_, flows_->ai_task(bare, env, task, 0, std::nullopt, {}));
    ASSERT_FALSE(ran.has_value()) << task;
    EXPECT_THAT(ran.error(), ApiErrorIs(ErrorCode::kInternal, "service not wired")) << task;
    EXPECT_FALSE(ran.error().retryable) << task;
  }
}

// ---- decisions ------------------------------------------------------------------------------

TEST_F(Steps, DecisionsContinueOrEndTheWaitingRun) {
  const auto f = flow("new_contract");
  struct Case {
    const char* name;
    kernel::ApprovalDecision decision;
    bool same_hash;
    bool still_waiting;
    bool known;
    std::string run_state;
    std::string step_state;
    std::optional<std::string> code;
    bool affected;
  };
  const std::vector<Case> cases = {
      {"approved",
       kernel::ApprovalDecision::kApprove,
       true,
       true,
       true,
       "running",
       "done",
       {},
       true},
      {"rejected", kernel::ApprovalDecision::kReject, true, true, true, "cancelled", "failed",
       "CANCELLED", true},
      {"hash mismatch", kernel::ApprovalDecision::kApprove, false, true, true, "failed", "failed",
       "CONFLICT", false},
      {"no longer paused",
       kernel::ApprovalDecision::kApprove,
       true,
       false,
       true,
       "done",
       "done",
       {},
       false},
      {"step not found",
       kernel::ApprovalDecision::kApprove,
       true,
       true,
       false,
       "paused",
       "awaiting_approval",
       {},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message("d" + std::to_string(n++));
    const auto r = run(f, m);
    kernel::Digest hash{};
    hash[0] = 7;
    const auto approval = contract::ids::ApprovalId::generate();
    StepRow row = runner::empty_step("00");
    row.state = c.still_waiting ? "awaiting_approval" : "done";
    row.input_hash.assign(hash.begin(), hash.end());
    row.result_json = R"({"bound":"ab"})";
    row.approval_id = approval;
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return store::put_step(tx.conn(), r, row);
                }).has_value());
    exec("UPDATE flow_run SET state = '" + std::string(c.still_waiting ? "paused" : "done") +
         "' WHERE id = " + std::to_string(r.value()));
    kernel::ApprovalDecided d{
        .approval_id = c.known ? approval : contract::ids::ApprovalId::generate(),
        .kind = kernel::ApprovalKind::kWorkflowStep,
        .decision = c.decision,
        .payload_hash = hash,
        .edited_queries = std::nullopt};
    if (!c.same_hash) d.payload_hash[1] = 1;
    auto affected = writing([&](::orvel::store::WriteTx& tx) -> Result<std::optional<FlowRunId>> {
      return on_decided_store(tx, *ports_, d);
    });
    ASSERT_TRUE(affected.has_value()) << c.name;
    EXPECT_EQ(affected->has_value(), c.affected) << c.name;
    EXPECT_EQ(run_state(r), c.run_state) << c.name;
    EXPECT_EQ(step(r, "00").state, c.step_state) << c.name;
    EXPECT_EQ(step(r, "00").error_code, c.code) << c.name;
    if (c.affected && c.decision == kernel::ApprovalDecision::kApprove) {
      EXPECT_EQ(result(r, "00"), json::parse(R"({"approved":true,"bound":"ab"})"));
      EXPECT_EQ(jobs("workflow", "run:" + std::to_string(r.value())), std::vector{kNow});
    }
    // A rejection ends both at the decision's time and keeps what the step held.
    if (c.decision == kernel::ApprovalDecision::kReject) {
      EXPECT_EQ(result(r, "00"), json::parse(R"({"bound":"ab"})"));
      EXPECT_EQ(step(r, "00").finished_at, kNow);
      EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE id = " + std::to_string(r.value()) +
                      " AND error_code = 'CANCELLED' AND finished_at = " + std::to_string(kNow)),
                1);
      EXPECT_TRUE(jobs("workflow", "run:" + std::to_string(r.value())).empty());
    }
  }
}

// Decisions of kinds that are not the workflow's change nothing; a stored hash of another
// length is a changed payload; a stored result that is no object becomes one.
TEST_F(Steps, DecisionKindsHashLengthsAndStoredResults) {
  const auto f = flow("new_contract");
  struct Case {
    kernel::ApprovalKind kind;
    std::size_t hash_size;
    std::string result_json;
    std::string run_state;
    std::string step_state;
    std::optional<std::string> code;
    std::optional<json> result;
  };
  const std::vector<Case> cases = {
      {kernel::ApprovalKind::kResearchQueries, 32, "{}", "paused", "awaiting_approval", {}, {}},
      {kernel::ApprovalKind::kMcpSend, 32, "{}", "paused", "awaiting_approval", {}, {}},
      {kernel::ApprovalKind::kExternalWrite,
       32,
       "[1]",
       "running",
       "done",
       {},
       json::parse(R"({"approved":true})")},
      {kernel::ApprovalKind::kWorkflowStep, 31, "{}", "failed", "failed", "CONFLICT", {}},
      {kernel::ApprovalKind::kWorkflowStep,
       32,
       "not json",
       "running",
       "done",
       {},
       json::parse(R"({"approved":true})")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message("k" + std::to_string(n++));
    const auto r = run(f, m);
    kernel::Digest hash{};
    hash[0] = 7;
    const auto approval = contract::ids::ApprovalId::generate();
    StepRow row = runner::empty_step("00");
    row.state = "awaiting_approval";
    row.input_hash.assign(hash.begin(), hash.begin() + static_cast<std::ptrdiff_t>(c.hash_size));
    row.result_json = c.result_json;
    row.approval_id = approval;
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return store::put_step(tx.conn(), r, row);
                }).has_value());
    exec("UPDATE flow_run SET state = 'paused', error_code = 'X', finished_at = 1 WHERE id = " +
         std::to_string(r.value()));
    kernel::ApprovalDecided d{.approval_id = approval,
                              .kind = c.kind,
                              .decision = kernel::ApprovalDecision::kApprove,
                              .payload_hash = hash,
                              .edited_queries = std::nullopt};
    auto affected = writing([&](::orvel::store::WriteTx& tx) -> Result<std::optional<FlowRunId>> {
      return on_decided_store(tx, *ports_, d);
    });
    ASSERT_TRUE(affected.has_value()) << n;
    EXPECT_EQ(run_state(r), c.run_state) << n;
    EXPECT_EQ(step(r, "00").state, c.step_state) << n;
    EXPECT_EQ(step(r, "00").error_code, c.code) << n;
    if (c.result) {
      EXPECT_EQ(result(r, "00"), *c.result) << n;
    }
    // A run taken up again keeps its stored code and is no longer finished; a conflict ends
    // it with its own code at the decision's time.
    const std::string id = std::to_string(r.value());
    if (c.run_state == "running") {
      EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE id = " + id +
                      " AND error_code = 'X' AND finished_at IS NULL"),
                1)
          << n;
    }
    if (c.run_state == "failed") {
      EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE id = " + id +
                      " AND error_code = 'CONFLICT' AND finished_at = " + std::to_string(kNow)),
                1)
          << n;
    }
    exec("DELETE FROM flow_run");
  }
}

// Near the end of time a step's approval stays open until the last moment instead of
// expiring before it was asked.
TEST_F(Steps, AnApprovalAskedNearTheEndOfTimeLastsUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto f = flow("background_knowledge");
  const auto m = message("x1", "Which visa do I need?");
  const auto r = run(f, m);
  model_.answer(yes());
  model_.answer(tool("queries", {{"queries", {"visa rules Norway"}}}));
  clock_->set(kLast - 1000);
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "paused");
  const auto approval = step(r, "01").approval_id->to_string();
  EXPECT_EQ(count("SELECT expires_at FROM approval WHERE id = '" + approval + "'"), kLast);
}

TEST_F(Steps, AnExpiredApprovalEndsThePausedRun) {
  const auto f = flow("background_knowledge");
  const auto m = message("x1", "Which visa do I need?");
  const auto r = run(f, m);
  model_.answer(yes());
  model_.answer(
      tool("queries", {{"queries", {"visa rules Norway", "visa  rules   Norway", "fees"}}}));
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "paused");
  EXPECT_EQ(result(r, "00"), json::parse(R"({"queries":["visa rules Norway","fees"]})"));
  // The approval shows the two queries on two lines, binds their text, and lasts seven days.
  const auto approval = step(r, "01").approval_id->to_string();
  reading([&](const ::orvel::store::Connection& c) {
    const auto summary =
        json::parse(c.query_text("SELECT summary_json FROM approval WHERE id = '" + approval + "'")
                        ->value_or(""));
    EXPECT_EQ(summary["type"], "workflowStepPreview");
    EXPECT_EQ(summary["preview"], "visa rules Norway\nfees");
    EXPECT_EQ(summary["descriptionKey"], "flows.step.research");
    EXPECT_EQ(
        c.query_int64("SELECT expires_at FROM approval WHERE id = '" + approval + "'")->value_or(0),
        kNow + 604'800'000);
    EXPECT_EQ(c.query_text("SELECT kind FROM approval WHERE id = '" + approval + "'")->value_or(""),
              "workflow_step");
    return 0;
  });
  auto swept = orvel::testing::run(io_, sweep_expired(*ctx_, *flows_));
  EXPECT_EQ(swept.value_or(99), 0u);
  clock_->set(kNow + 604'800'000);
  swept = orvel::testing::run(io_, sweep_expired(*ctx_, *flows_));
  EXPECT_EQ(swept.value_or(99), 1u);
  EXPECT_EQ(run_state(r), "cancelled");
  EXPECT_EQ(step(r, "01").state, "failed");
  EXPECT_EQ(step(r, "01").error_code, "CANCELLED");
  EXPECT_EQ(model_.count(), 2u);
}

// ---- research ------------------------------------------------------------------------------

TEST_F(Steps, ResearchProposesRunsTheApprovedSearchesAndWritesANote) {
  const auto f = flow("background_knowledge", {{"maxQueries", tf::FlowParamNumber{2.7}}});
  const auto earlier = message("r0", "Trip plans", kNow - 90'000);
  struct Case {
    const char* name;
    json proposed;
    json kept;
  };
  const std::vector<Case> cases = {
      {"none", json::array({"", "   ", std::string(201, 'q')}), json::array()},
      {"one", json::array({"  ferry  times  "}), json::array({"ferry times"})},
      {"three", json::array({"x", "y", "z"}), json::array({"x", "y"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message("r" + std::to_string(++n), "Question");
    const auto r = run(f, m);
    model_.answer(yes());
    model_.answer(tool("queries", {{"queries", c.proposed}}));
    ASSERT_TRUE(drive(r).has_value()) << c.name;
    EXPECT_EQ(result(r, "00"), (json{{"queries", c.kept}})) << c.name;
    if (c.kept.empty()) {
      EXPECT_EQ(run_state(r), "done") << c.name;
      EXPECT_EQ(step(r, "01").state, "skipped") << c.name;
      EXPECT_EQ(step(r, "02").state, "skipped") << c.name;
      continue;
    }
    EXPECT_EQ(run_state(r), "paused") << c.name;
    ASSERT_TRUE(decide(r, "01", "approve").has_value()) << c.name;
    // The model ran a capital X for the approved x: reported, never hidden.
    Answer search{.text = {"Findings."}};
    for (const auto& q : c.kept)
      search.searches.push_back(
          {q == "x" ? "X" : q.get<std::string>(), {{"https://e.example/1", "E"}}});
    model_.answer(search);
    model_.answer({.text = {"The note."}});
    const auto before = model_.count();
    ASSERT_TRUE(drive(r).has_value()) << c.name;
    EXPECT_EQ(run_state(r), "done") << c.name;
    EXPECT_EQ(model_.count(), before + 2) << c.name;
    const auto note = result(r, "02")["workflowResult"];
    EXPECT_EQ(note["type"], "note");
    EXPECT_EQ(note["messageIds"], json::array({earlier})) << c.name;
    const auto sent = model_.requests()[before].json();
    EXPECT_EQ(sent.dump().find("\"m" + std::to_string(m) + "\""), std::string::npos) << c.name;
    const auto tools = sent["tools"];
    bool web = false;
    for (const auto& t : tools) {
      if (t.value("name", "") == "web_search") {
        web = true;
        EXPECT_EQ(t["max_uses"], c.kept.size()) << c.name;
      }
    }
    EXPECT_TRUE(web) << c.name;
    // The user line lists the approved queries a line each, with no line feed at the end.
    const auto& search_body = model_.requests()[before].body;
    std::string listed = "Approved queries:";
    for (const auto& q : c.kept) listed += R"(\n- )" + q.get<std::string>();
    const auto at = search_body.find(listed);
    ASSERT_NE(at, std::string::npos) << c.name << search_body;
    EXPECT_NE(search_body.substr(at + listed.size(), 2), R"(\n)") << c.name;
    // The note request: the email first, then the web findings, then the earlier mail.
    const auto& note_body = model_.requests()[before + 1].body;
    const auto email_at = note_body.find("Subject: Question");
    const auto web_at = note_body.find("Findings.");
    const auto earlier_at = note_body.find("Subject: Trip plans");
    ASSERT_NE(earlier_at, std::string::npos) << c.name;
    EXPECT_LT(email_at, web_at) << c.name;
    EXPECT_LT(web_at, earlier_at) << c.name;
    if (c.kept.size() == 2) {
      EXPECT_EQ(note["text"], "The note.\n\nModel reformulated queries:\n- X\n");
      EXPECT_EQ(note["citations"][0]["url"], "https://e.example/1");
    } else {
      EXPECT_EQ(note["text"], "The note.");
    }
  }
  EXPECT_GT(llm_->outside.load(), 0);
  EXPECT_EQ(llm_->unguarded.load(), 0);
}

// The approve step before a search looks for the first stored result with a "queries" array:
// none, or an empty one, ends the run with nothing asked; a non-empty one is shown a query a
// line.
TEST_F(Steps, AnApproveBeforeASearchAsksOnlyForStoredQueries) {
  const auto f = flow("background_knowledge");
  struct Case {
    const char* name;
    std::map<std::size_t, std::string> results;
    std::optional<std::string> preview;  // none: the run ends with no queries
  };
  const std::vector<Case> cases{
      {"no result", {}, std::nullopt},
      {"no object", {{0, "[1]"}}, std::nullopt},
      {"no array", {{0, R"({"queries":"ferry"})"}}, std::nullopt},
      {"empty array", {{0, R"({"queries":[]})"}}, std::nullopt},
      {"two queries",
       {{0, R"({"queries":["ferry times",3,"port hours"]})"}},
       "ferry times\nport hours"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = message("q" + std::to_string(++n));
    const auto r = run(f, m);
    auto env = run_env(f, r, m, "background_knowledge");
    env.results = c.results;
    auto got = orvel::testing::run(io_, flows_->run_step(1, *ctx_, env));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (!c.preview) {
      const auto* end = std::get_if<outcome::Finish>(&*got);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(json::parse(end->result), (json{{"queries", json::array()}}));
      EXPECT_EQ(count("SELECT count(*) FROM approval"), 0);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<outcome::Paused>(*got));
    const auto summary = summary_of(r, "01");
    EXPECT_EQ(summary["type"], "workflowStepPreview");
    EXPECT_EQ(summary["preview"], *c.preview);
    EXPECT_EQ(summary["descriptionKey"], "flows.step.research");
    EXPECT_EQ(summary["stepIndex"], 2);
  }
}

// The proposal keeps at most "maxQueries" queries, held to 1 to 5 and cut to a whole number.
TEST_F(Steps, TheQueryMaximumIsHeldBetweenOneAndFive) {
  struct Case {
    std::optional<double> max;
    std::size_t kept;
  };
  const std::vector<Case> cases = {{std::nullopt, 3}, {0, 1}, {-4, 1}, {9, 5}, {1.99, 1}};
  int n = 0;
  for (const auto& c : cases) {
    contract::types::flows::FlowParams params;
    if (c.max) params.emplace("maxQueries", tf::FlowParamNumber{*c.max});
    const auto f = flow("background_knowledge", params);
    const auto r = run(f, message("qm" + std::to_string(++n), "Question"));
    model_.answer(yes());
    model_.answer(tool("queries", {{"queries", {"a", "b", "c", "d", "e", "f", "g"}}}));
    ASSERT_TRUE(drive(r).has_value()) << n;
    EXPECT_EQ(result(r, "00")["queries"].size(), c.kept) << n;
  }
  // Only a number counts: a text, even one of digits, leaves the default.
  // A stored flow can hold one, though the editor refuses it.
  const auto f = flow("background_knowledge");
  const auto m = message("qm-text", "Question");
  const auto r = run(f, m);
  auto env = run_env(f, r, m, "background_knowledge");
  env.flow.params.insert_or_assign("maxQueries", tf::FlowParamText{"5"});
  model_.answer(tool("queries", {{"queries", {"a", "b", "c", "d", "e", "f", "g"}}}));
  auto got = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const auto* done = std::get_if<outcome::Done>(&*got);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(json::parse(done->result)["queries"].size(), 3u);
}

// The approved queries read back as given, or not at all: one element that is no text
// spoils the list.
TEST(QueriesFromJson, OnlyAnArrayOfTextsReads) {
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<std::optional<json>, List>> cases = {
      {json::array({"a", "b"}), List{{"a", "b"}}},
      {json::array(), List{std::vector<std::string>{}}},
      {json::array({" a ", ""}), List{{" a ", ""}}},
      {json::array({"a", 1}), std::nullopt},
      {json::array({"a", nullptr}), std::nullopt},
      {json("a"), std::nullopt},
      {json{{"queries", {"a"}}}, std::nullopt},
      {json(nullptr), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(runner::queries_from_json(value), want) << (value ? value->dump() : "absent");
  }
}

TEST(SanitizeQueries, CleansKeepsOrderAndStopsAtTheMaximum) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    json value;
    std::uint32_t max;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {json::array({"  two   words ", "two words", "", std::string(201, 'a'), 42, "b"}),
       3,
       {"two words", "b"}},
      {json::array({"two words", "Two words"}), 3, {"two words", "Two words"}},
      {json::array({"a", "b", "c", "d", "e", "f", "g"}), 3, {"a", "b", "c"}},
      {json::array({std::string(200, 'z')}), 1, {std::string(200, 'z')}},
      {json("text"), 3, {}},
      // Any Unicode white space splits and trims; the length counts characters, not bytes.
      {json::array(
           {"\u3000a\u00a0\u2028b\u0085", "a\tb", repeat("\u00e9", 201), repeat("\u00e9", 200)}),
       3,
       {"a b", repeat("\u00e9", 200)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner::sanitize_queries(&c.value, c.max), c.out) << c.value.dump();
  }
  EXPECT_TRUE(runner::sanitize_queries(nullptr, 3).empty());
}

// ---- contracts ------------------------------------------------------------------------------

TEST(FilenameFamily, NamesOfOneDocumentShareAFamily) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Lease_Agreement_rev4_FINAL (signed) 2024-03-01.pdf", "lease agreement"},
      {"lease-agreement rev5 redline.docx", "lease agreement"},
      {"NDA.docx", "nda"},
      {"a.b.c.pdf", "a b c"},
      {"Plain Name", "plain name"},
      {".pdf", ""},
      {"draft copy new.pdf", ""},
      {"vendor review revenue v2 vv3 v2a.pdf", "vendor review revenue v2a"},
      // Any Unicode white space separates; marks and fillers are dropped after full lowering;
      // digits of other scripts are no ASCII digits and stay.
      {"Vertrag\u00a0FINAL\u3000V3\u2028REVv2.pdf", "vertrag"},
      {"\u039f\u0394\u039f\u03a3 Stra\u00dfe \u00d6L.docx",
       "\u03bf\u03b4\u03bf\u03c2 stra\u00dfe \u00f6l"},
      {"\u0662\u0660\u0662\u0664 report.pdf", "\u0662\u0660\u0662\u0664 report"},
      // Tab, form feed and NEL separate too; a byte that is no UTF-8 is no letter.
      {"Lease\tREV\fsigned\u0085Annex\xff"
       "2.pdf",
       "lease annex"},
      {"revv revrev vrev V.pdf", "vrev"},
      // The extension goes before lowering, so a final sigma stays final; digits and numerals
      // of other forms are no ASCII digits and a full-width filler is no filler.
      {"\u039f\u0394\u039f\u03a3.pdf", "\u03bf\u03b4\u03bf\u03c2"},
      {"Plan \uff12\uff10\uff12\uff14 \u2163 \uff26\uff29\uff2e\uff21\uff2c.pdf",
       "plan \uff12\uff10\uff12\uff14 \u2173 \uff46\uff49\uff4e\uff41\uff4c"},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(runner::filename_family(name), family) << name;
}

// Only an earlier, live message of the same sender in the same account offers the previous
// version; each other one is added in turn and leaves the current document alone.
// A candidate whose attachments cannot be listed ends the lookup with the error; it is not
// passed over for an older one.
TEST_F(Steps, AnEarlierMailWhoseAttachmentsDoNotListFailsThePairing) {
  const auto earlier = message("old", "Lease", kNow - 900);
  attach(earlier, "Lease v1.pdf", "application/pdf", step_bytes("old"));
  const auto m = message("cur", "Lease", kNow - 500);
  attach(m, "Lease v2.pdf", "application/pdf", step_bytes("new"));
  auto msg = *reading([&](const auto& c) { return context::load(c, m); });
  ASSERT_TRUE(msg.has_value());
  std::optional<Result<std::optional<runner::ContractPair>>> seen;
  auto undone = writing([&](::orvel::store::WriteTx& tx) -> Result<int> {
    if (!tx.conn().exec("DROP VIEW v_attachment")) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "drop failed"));
    }
    seen = runner::contract_pair(tx.conn(), *msg);
    return std::unexpected(ApiError(ErrorCode::kInternal, "undo the drop"));
  });
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(undone.error().message, "undo the drop");
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
}

// The sender's 200 newest earlier mails are looked at: the 200th still pairs, the 201st not.
TEST_F(Steps, TheTwoHundredthEarlierMailIsTheLastCandidate) {
  const std::string dave = "dave@a.example";
  const auto far = message("far", "Lease", kNow - 900'000, dave);
  const auto wanted = attach(far, "Lease v1.pdf", "application/pdf", step_bytes("old"));
  for (int i = 0; i < 199; ++i) {
    attach(message("n" + std::to_string(i), "Other", kNow - 800'000 + i, dave), "other.pdf",
           "application/pdf", step_bytes("o" + std::to_string(i)));
  }
  const auto m = message("cur", "Lease", kNow - 500, dave);
  attach(m, "Lease v2.pdf", "application/pdf", step_bytes("new"));
  auto msg = *reading([&](const auto& c) { return context::load(c, m); });
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(previous_of(*msg), wanted);
  attach(message("n199", "Other", kNow - 700'000, dave), "other.pdf", "application/pdf",
         step_bytes("o199"));
  EXPECT_EQ(previous_of(*msg), std::nullopt);
}

TEST_F(Steps, AContractPairsOnlyWithAnEarlierMailOfItsSender) {
  const auto m = message("cur", "Lease", kNow - 500);
  attach(m, "Lease v2.pdf", "application/pdf", step_bytes("new"));
  auto msg = *reading([&](const auto& c) { return context::load(c, m); });
  ASSERT_TRUE(msg.has_value());
  struct Case {
    std::string name;
    std::int64_t at;
    std::string from;
    std::int64_t account;
    bool deleted;
    bool one_time_code = false;  // closed to AI, so no candidate
    bool unmarked = false;       // not marked as having attachments
  };
  const std::vector<Case> cases = {
      {"another sender", kNow - 900, "bob@a.example", 1, false},
      {"another account", kNow - 900, "ann@a.example", 2, false},
      {"deleted", kNow - 900, "ann@a.example", 1, true},
      {"sent at the same moment", kNow - 500, "ann@a.example", 1, false},
      {"sent later", kNow - 100, "ann@a.example", 1, false},
      {"carries a one-time code", kNow - 900, "ann@a.example", 1, false, true},
      {"not marked as having attachments", kNow - 900, "ann@a.example", 1, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto other = message("x" + std::to_string(++n), "Lease", c.at, c.from, c.account);
    attach(other, "Lease v1.pdf", "application/pdf", step_bytes("old" + std::to_string(n)));
    if (c.deleted) exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(other));
    if (c.unmarked) {
      exec("UPDATE message SET has_attachments = 0 WHERE id = " + std::to_string(other));
    }
    if (c.one_time_code) {
      exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
           std::to_string(other) + ", 'otp', '{}', 1)");
    }
    EXPECT_EQ(previous_of(*msg), std::nullopt);
  }
  const auto earlier = message("old", "Lease", kNow - 900);
  attach(earlier, "logo.png", "image/png", step_bytes("logo"));
  const auto wanted = attach(earlier, "LEASE_v1.PDF", "application/octet-stream", step_bytes("o"));
  EXPECT_EQ(previous_of(*msg), wanted);
  // A message without a sender participant keeps its document with no previous version.
  msg->from_participant.reset();
  EXPECT_EQ(previous_of(*msg), std::nullopt);
}

// The current attachment: the first document that is not inline, else the first attachment
// that is not inline (then with no previous version), else none.
TEST_F(Steps, TheCurrentContractAttachmentIsTheFirstDocumentShown) {
  struct File {
    std::string name;
    std::string mime;
    bool inline_part;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::optional<std::string> current;
  };
  const std::vector<Case> cases = {
      {"images only", {{"a.png", "image/png", false}, {"b.png", "image/png", false}}, "a.png"},
      {"all inline", {{"a.pdf", "application/pdf", true}, {"b.png", "image/png", true}}, {}},
      {"none", {}, {}},
      {"a document after an image",
       {{"a.png", "image/png", false},
        {"inline.pdf", "application/pdf", true},
        {"Deal.PDF", "application/octet-stream", false}},
       "Deal.PDF"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = message("cur" + std::to_string(++n), "Deal", kNow - 500);
    for (const auto& f : c.files) {
      attach(m, f.name, f.mime, step_bytes(f.name + std::to_string(n)), f.inline_part);
    }
    auto msg = *reading([&](const auto& conn) { return context::load(conn, m); });
    ASSERT_TRUE(msg.has_value());
    auto pair = reading([&](const auto& conn) { return runner::contract_pair(conn, *msg); });
    ASSERT_TRUE(pair.has_value());
    ASSERT_EQ(pair->has_value(), c.current.has_value());
    if (c.current) {
      EXPECT_EQ((*pair)->current.filename, *c.current);
      EXPECT_FALSE((*pair)->previous.has_value());
    }
  }
}

// The approve step before a comparison: nothing to compare ends the run with no previous
// version; a current file that is no document is refused before its earlier version is
// looked at; a pair is shown as its two labels.
TEST_F(Steps, AnApproveBeforeAComparisonAsksOnlyForAComparablePair) {
  const auto f = flow("new_contract");
  struct Case {
    std::string name;
    std::optional<std::string> earlier;  // the same sender's earlier attachment
    std::optional<std::pair<std::string, std::string>> current;  // name, type
    bool no_message = false;
    bool blocked = false;
    std::optional<std::string> preview;  // none: the run ends, or is refused
    bool refused = false;
  };
  const auto pdf = std::pair<std::string, std::string>{"Deal v2.pdf", "application/pdf"};
  const std::vector<Case> cases{
      {"no message", "Deal v1.pdf", pdf, true},
      {"AI may not look", "Deal v1.pdf", pdf, false, true},
      {"no attachment", std::nullopt, std::nullopt},
      {"a picture with an earlier version", "scan v1.png",
       std::pair<std::string, std::string>{"scan v2.png", "image/png"}, false, false, std::nullopt,
       true},
      {"a document alone", std::nullopt, pdf},
      {"a pair", "Deal v1.pdf", pdf, false, false,
       "Deal v1.pdf (sha256 " + mail::notarize::hex(db::sha256(step_bytes("one"))) +
           ") -> Deal v2.pdf (sha256 " + mail::notarize::hex(db::sha256(step_bytes("two"))) + ")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "pair" + std::to_string(++n) + "@a.example";
    if (c.earlier) {
      attach(message("e" + std::to_string(n), "Deal", kNow - 5000, from), *c.earlier,
             c.earlier->ends_with(".png") ? "image/png" : "application/pdf", step_bytes("one"));
    }
    const auto m = message("d" + std::to_string(n), "Deal", kNow - 500, from);
    if (c.current) attach(m, c.current->first, c.current->second, step_bytes("two"));
    const auto r = run(f, m);
    auto env = run_env(f, r, m, "new_contract");
    if (c.no_message) env.message.reset();
    if (c.blocked) env.message->ai_blocked = true;
    auto got = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), ApiErrorIs(ErrorCode::kUnsupported,
                                          "document format not supported for comparison"));
    } else if (!c.preview) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      const auto* end = std::get_if<outcome::Finish>(&*got);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(json::parse(end->result), json::parse(R"({"previous":null})"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(std::holds_alternative<outcome::Paused>(*got));
      EXPECT_EQ(summary_of(r, "00")["preview"], *c.preview);
    }
    if (!c.preview) {
      EXPECT_EQ(count("SELECT count(*) FROM approval"), 0);
    }
  }
}

TEST_F(Steps, AContractIsComparedWithItsEarlierVersionAfterApproval) {
  const auto f = flow("new_contract");
  const auto old_doc = mail::testing::docx("<w:p><w:r><w:t>Rent 900</w:t></w:r></w:p>");
  const auto new_doc = mail::testing::docx("<w:p><w:r><w:t>Rent 950</w:t></w:r></w:p>");
  const auto docx_mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // The previous version lies behind 200 later mails of the sender with other documents:
  // out of reach, so the current one stands alone.
  const std::string carl = "carl@a.example";
  const auto far = message("far", "Lease", kNow - 900'000, carl);
  attach(far, "Lease v1.docx", docx_mime, old_doc);
  for (int i = 0; i < runner::kPairCandidates; ++i) {
    attach(message("n" + std::to_string(i), "Other", kNow - 800'000 + i, carl), "other.pdf",
           "application/pdf", step_bytes("o" + std::to_string(i)));
  }
  const auto m = message("c1", "Lease", kNow - 1000, carl);
  attach(m, "Lease v2 final.docx", docx_mime, new_doc);
  auto msg = *reading([&](const auto& c) { return context::load(c, m); });
  auto alone = reading([&](const auto& c) { return runner::contract_pair(c, *msg); });
  ASSERT_TRUE(alone.has_value() && alone->has_value());
  EXPECT_FALSE((*alone)->previous.has_value());
  const auto r0 = run(f, m);
  model_.answer(yes());
  ASSERT_TRUE(drive(r0).has_value());
  EXPECT_EQ(run_state(r0), "done");
  EXPECT_EQ(result(r0, "00"), json::parse(R"({"previous":null})"));

  // Within reach: paired, approved, compared as the two documents' located text.
  const auto near = message("near", "Lease", kNow - 2000);
  const auto previous = attach(near, "Lease_v1.docx", docx_mime, old_doc);
  const auto m2 = message("c2", "Lease", kNow - 500);
  const auto current = attach(m2, "Lease v2 final.docx", docx_mime, new_doc);
  const auto r = run(f, m2);
  model_.answer(yes());
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "paused");
  ASSERT_TRUE(decide(r, "00", "approve").has_value());
  model_.answer({.text = {"Rent rose from 900 to 950."}});
  const auto before = model_.count();
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "done");
  const auto sent = model_.requests()[before].body;
  EXPECT_NE(sent.find("[p1] Rent 900"), std::string::npos);
  EXPECT_NE(sent.find("[p1] Rent 950"), std::string::npos);
  const auto note = result(r, "01")["workflowResult"];
  EXPECT_EQ(note["text"], "Rent rose from 900 to 950.");
  EXPECT_EQ(note["attachmentIds"], json::array({previous, current}));
  EXPECT_EQ(note["messageIds"], json::array({near, m2}));
  EXPECT_EQ(llm_->unguarded.load(), 0);
  EXPECT_GT(llm_->outside.load(), 0);
}

// The comparison runs only on the two documents approved: an id that is no JSON integer, a
// digest missing or of other bytes ends the step before the model is asked.
TEST_F(Steps, AContractComparisonRefusesWhatWasNotApproved) {
  const auto f = flow("new_contract");
  const auto docx_mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const auto old_doc = mail::testing::docx("<w:p><w:r><w:t>Rent 900</w:t></w:r></w:p>");
  const auto new_doc = mail::testing::docx("<w:p><w:r><w:t>Rent 950</w:t></w:r></w:p>");
  const auto near = message("near", "Lease", kNow - 2000);
  const auto previous = attach(near, "Lease_v1.docx", docx_mime, old_doc);
  const auto m = message("c2", "Lease", kNow - 500);
  const auto current = attach(m, "Lease v2 final.docx", docx_mime, new_doc);
  const auto r = run(f, m);
  const auto hex = [](const std::vector<std::uint8_t>& bytes) {
    return mail::notarize::hex(db::sha256(bytes));
  };
  std::string capitals = hex(old_doc);
  for (char& ch : capitals) ch = base::ascii_upper(ch);
  const json good = {
      {"new", {{"attachmentId", current}, {"sha256", hex(new_doc)}}},
      {"previous", {{"attachmentId", previous}, {"sha256", hex(old_doc)}}},
  };
  struct Case {
    std::string name;
    json approved;
    std::optional<ErrorCode> refused;
  };
  auto with = [&](const char* side, const char* key, json value) {
    json out = good;
    if (value.is_discarded()) {
      out[side].erase(key);
    } else {
      out[side][key] = std::move(value);
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"the new id as a fraction", with("new", "attachmentId", static_cast<double>(current)),
       ErrorCode::kConflict},
      {"the previous id of another file", with("previous", "attachmentId", current),
       ErrorCode::kConflict},
      {"no digest of the previous", with("previous", "sha256", json(json::value_t::discarded)),
       ErrorCode::kConflict},
      {"a digest in capitals", with("previous", "sha256", capitals), ErrorCode::kConflict},
      {"the new file's digest of other bytes", with("new", "sha256", hex(old_doc)),
       ErrorCode::kConflict},
      {"a null digest", with("new", "sha256", nullptr), ErrorCode::kConflict},
      {"as approved", good, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv env;
    env.run = **reading([&](const auto& conn) { return store::run(conn, r); });
    env.flow = *flow_row(f);
    env.tpl = *templates::get("new_contract");
    env.message = *reading([&](const auto& conn) { return context::load(conn, m); });
    env.caller = runner::workflow_caller(r, env.run.account_ids);
    const auto before = model_.count();
    if (!c.refused) model_.answer({.text = {"Rent rose."}});
    auto ran = orvel::testing::run(
        io_, flows_->ai_task(*ctx_, env, "contract_diff", 1, std::nullopt, c.approved));
    if (c.refused) {
      ASSERT_FALSE(ran.has_value());
      EXPECT_THAT(ran.error(), ApiErrorIs(*c.refused, "document changed since approval"));
      EXPECT_EQ(model_.count(), before);
      continue;
    }
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    ASSERT_TRUE(std::holds_alternative<outcome::Done>(*ran));
    EXPECT_EQ(json::parse(std::get<outcome::Done>(*ran).result)["workflowResult"]["text"],
              "Rent rose.");
  }
}

// What each version is sent as, by its name and type: a PDF by its name whatever type it
// declares; a file that is no PDF must read as a DOCX package; a current file that is neither
// is never compared.
TEST_F(Steps, AContractVersionIsSentAsItsFormatOrRefused) {
  const auto docx_mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const auto new_docx = mail::testing::docx("<w:p><w:r><w:t>Rent 950</w:t></w:r></w:p>");
  struct File {
    std::string name;
    std::string mime;
    std::vector<std::uint8_t> bytes;
  };
  struct Case {
    std::string name;
    std::optional<File> previous;
    File current;
    std::optional<ErrorCode> refused;  // none: compared
    std::size_t pdfs = 0;              // documents sent as PDF
  };
  const std::vector<Case> cases = {
      {"a previous PDF named in capitals of no declared type",
       File{"Deal v1.PDF", "application/octet-stream", step_bytes("%PDF-1.4 old")},
       {"Deal v2.pdf", "application/pdf", step_bytes("%PDF-1.4 new")},
       std::nullopt,
       2},
      {"a previous file in the old Word format",
       File{"Deal v1.doc", docx_mime, step_bytes("old word bytes")},
       {"Deal v2.docx", docx_mime, new_docx},
       ErrorCode::kUnsupported},
      {"a spreadsheet alone",
       std::nullopt,
       {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        step_bytes("cells")},
       ErrorCode::kUnsupported},
  };
  const auto hex = [](const std::vector<std::uint8_t>& bytes) {
    return mail::notarize::hex(db::sha256(bytes));
  };
  const auto f = flow("new_contract");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "sender" + std::to_string(++n) + "@a.example";
    json approved = json::object();
    if (c.previous) {
      const auto old = message("old" + std::to_string(n), "Deal", kNow - 2000, from);
      approved["previous"] = {
          {"attachmentId", attach(old, c.previous->name, c.previous->mime, c.previous->bytes)},
          {"sha256", hex(c.previous->bytes)}};
    }
    const auto m = message("cur" + std::to_string(n), "Deal", kNow - 500, from);
    approved["new"] = {{"attachmentId", attach(m, c.current.name, c.current.mime, c.current.bytes)},
                       {"sha256", hex(c.current.bytes)}};
    const auto r = run(f, m);
    RunEnv env;
    env.run = **reading([&](const auto& conn) { return store::run(conn, r); });
    env.flow = *flow_row(f);
    env.tpl = *templates::get("new_contract");
    env.message = *reading([&](const auto& conn) { return context::load(conn, m); });
    env.caller = runner::workflow_caller(r, env.run.account_ids);
    const auto before = model_.count();
    if (!c.refused) model_.answer({.text = {"Rent rose."}});
    auto ran = orvel::testing::run(
        io_, flows_->ai_task(*ctx_, env, "contract_diff", 1, std::nullopt, approved));
    if (c.refused) {
      ASSERT_FALSE(ran.has_value());
      EXPECT_THAT(ran.error(),
                  ApiErrorIs(*c.refused, "document format not supported for comparison"));
      EXPECT_EQ(model_.count(), before);
      continue;
    }
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    ASSERT_TRUE(std::holds_alternative<outcome::Done>(*ran));
    ASSERT_EQ(model_.count(), before + 1);
    const auto sent = json::parse(model_.requests()[before].body);
    std::size_t pdfs = 0;
    for (const auto& message : sent["messages"]) {
      if (!message["content"].is_array()) continue;
      for (const auto& part : message["content"]) {
        if (part.value("type", "") == "document" &&
            part["source"].value("media_type", "") == "application/pdf") {
          ++pdfs;
        }
      }
    }
    EXPECT_EQ(pdfs, c.pdfs);
  }
}

// ---- notify, daily firing, actions, drafts ----------------------------------------------------

TEST_F(Steps, RemindersShowWhatIsDueAndArmTimersForLaterToday) {
  // 12:00 UTC; the zone of the test clock is UTC.
  struct Todo {
    std::int64_t account;
    std::optional<std::int64_t> due;
    const char* owner;
    const char* status;
  };
  const std::vector<Todo> todos = {
      {1, kNow - 3'600'000, "me", "open"},   // 1: overdue, shown
      {1, kNow + 3'600'000, "me", "open"},   // 2: later today, timer
      {1, kNow + 86'400'000, "me", "open"},  // 3: tomorrow, nothing
      {1, kNow - 60'000, "them", "open"},    // 4: theirs
      {1, kNow - 60'000, "me", "done"},      // 5: done
      {2, kNow - 60'000, "me", "open"},      // 6: another account
      {1, std::nullopt, "me", "open"},       // 7: no due time
  };
  for (const auto& t : todos) {
    exec("INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (" +
         std::to_string(t.account) + ", 'Pay rent', " +
         (t.due ? std::to_string(*t.due) : std::string("NULL")) + ", '" + t.owner + "', '" +
         t.status + "', 0)");
  }
  const auto f = flow("todo_reminders");
  // The daily timer firing twice on one day drives one run.
  for (int i = 0; i < 2; ++i) {
    FlowDue due(flows_);
    auto fired = orvel::testing::run(
        io_, due.fire(*ctx_, kernel::DueKind::kFlowDaily, "flow:" + std::to_string(f.value()), 1));
    ASSERT_TRUE(fired.has_value()) << fired.error().message;
  }
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 1);
  const FlowRunId r(count("SELECT id FROM flow_run"));
  EXPECT_EQ(run_state(r), "done");
  EXPECT_EQ(result(r, "00"), json::parse(R"({"notified":1,"scheduled":1})"));
  ASSERT_EQ(shown_->seen.size(), 1u);
  EXPECT_EQ(shown_->seen[0].identifier, "todo:1");
  EXPECT_EQ(timers("todo_reminder", "todo:2"), std::vector{kNow + 3'600'000});
  EXPECT_EQ(timers("flow_daily", "flow:" + std::to_string(f.value())).size(), 1u);

  // A reminder firing early re-arms itself; one due within a minute shows.
  FlowDue due(flows_);
  ASSERT_TRUE(orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, "todo:2", 1))
                  .has_value());
  EXPECT_EQ(shown_->seen.size(), 1u);
  clock_->set(kNow + 3'600'000 - 30'000);
  ASSERT_TRUE(orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, "todo:2", 2))
                  .has_value());
  ASSERT_EQ(shown_->seen.size(), 2u);
  EXPECT_EQ(shown_->seen[1].identifier, "todo:2");
  for (const char* ignored : {"todo:4", "todo:5", "todo:7", "todo:x", "todo:"}) {
    ASSERT_TRUE(
        orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, ignored, 3))
            .has_value());
  }
  EXPECT_EQ(shown_->seen.size(), 2u);
  // The minute is inclusive: due 60001 ms ahead re-arms, due 60000 ms ahead shows.
  exec("INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (1, 'Call', " +
       std::to_string(kNow + 7'200'000) + ", 'me', 'open', 0)");
  const std::string late = "todo:" + std::to_string(count("SELECT max(id) FROM todo"));
  clock_->set(kNow + 7'200'000 - 60'001);
  ASSERT_TRUE(orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, late, 5))
                  .has_value());
  EXPECT_EQ(shown_->seen.size(), 2u);
  clock_->set(kNow + 7'200'000 - 60'000);
  ASSERT_TRUE(orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, late, 6))
                  .has_value());
  ASSERT_EQ(shown_->seen.size(), 3u);
  EXPECT_EQ(shown_->seen[2].identifier, late);
  // At the end of time one due within a minute still shows instead of re-arming for ever.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  exec("UPDATE todo SET due_at = " + std::to_string(kLast) + " WHERE id = 3");
  clock_->set(kLast - 30'000);
  ASSERT_TRUE(orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, "todo:3", 4))
                  .has_value());
  ASSERT_EQ(shown_->seen.size(), 4u);
  EXPECT_EQ(shown_->seen[3].identifier, "todo:3");
  // A reminder carries its to-do's account and first 120 characters, and links the
  // conversation of its message only while that message is there.
  const auto held = message("rm", "Hello", kNow - 1000, "ann@a.example", 2);
  std::string words;
  for (int i = 0; i < 130; ++i) words += "\xc3\xb6";
  for (const auto& at : {std::to_string(held), std::string("999999")}) {
    exec(
        "INSERT INTO todo(account_id, message_id, text, due_at, owner, status, created_at) "
        "VALUES (2, " +
        at + ", '" + words + "', " + std::to_string(kLast - 30'000) + ", 'me', 'open', 0)");
    ASSERT_TRUE(orvel::testing::run(
                    io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder,
                                  "todo:" + std::to_string(count("SELECT max(id) FROM todo")), 7))
                    .has_value());
  }
  ASSERT_EQ(shown_->seen.size(), 6u);
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(shown_->seen[i].title, "To-do due");
    EXPECT_EQ(shown_->seen[i].kind, contract::enums::NotificationKind::kTodoReminder);
    EXPECT_EQ(shown_->seen[i].actions,
              (std::vector<kernel::NotificationAction>{{"open", "notifications.action.open"}}));
    EXPECT_EQ(shown_->seen[i].account, 2);
    EXPECT_EQ(shown_->seen[i].body, words.substr(0, 240));
  }
  EXPECT_EQ(shown_->seen[4].link,
            "orvel://thread/" + std::to_string(count("SELECT conversation_id FROM message WHERE "
                                                     "id = " +
                                                     std::to_string(held))));
  EXPECT_FALSE(shown_->seen[5].link.has_value());
}

// Of many overdue to-dos the fifty latest are shown; without a notifier none is shown and the
// timers are still set; a refused notification ends the step before any timer.
TEST_F(Steps, RemindersShowTheFiftyLatestOverdueAndNeedNoNotifier) {
  for (int i = 1; i <= 60; ++i) {
    exec(
        "INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (1, "
        "'Late', " +
        std::to_string(kNow - i * 60'000) + ", 'me', 'open', 0)");
  }
  // Due now counts as overdue; the end of the day is still today.
  exec("INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (1, 'Now', " +
       std::to_string(kNow) + ", 'me', 'open', 0)");
  exec(
      "INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (1, 'Later', " +
      std::to_string(kNow + 3'600'000) + ", 'me', 'open', 0)");
  const std::int64_t now_id = 61;
  const std::int64_t later_id = 62;
  const auto f = flow("todo_reminders");
  struct Case {
    bool with_notifier;
    std::optional<std::size_t> refuse_at;
    std::optional<json> result;  // none: the step fails
    std::size_t shown;
    std::size_t timers;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, json{{"notified", 0}, {"scheduled", 1}}, 0, 1},
      {true, std::nullopt, json{{"notified", 50}, {"scheduled", 1}}, 50, 1},
      {true, 2, std::nullopt, 2, 0},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM scheduled_job");
    shown_->seen.clear();
    shown_->refuse_at = c.refuse_at;
    auto builder = services(true, c.with_notifier);
    builder.provide(flows_);
    const auto ctx = builder.build();
    const auto m = message("n" + std::to_string(c.shown) + (c.result ? "ok" : "refused"));
    auto env = run_env(f, run(f, m), m, "todo_reminders");
    env.tpl.steps = {step::Notify{}};
    auto ran = orvel::testing::run(io_, flows_->run_step(0, ctx, env));
    EXPECT_EQ(shown_->seen.size(), c.shown) << c.with_notifier;
    EXPECT_EQ(timers("todo_reminder", "todo:" + std::to_string(later_id)).size(), c.timers)
        << c.with_notifier;
    if (c.result) {
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_EQ(json::parse(std::get<outcome::Done>(*ran).result), *c.result);
    } else {
      EXPECT_FALSE(ran.has_value());
    }
    if (c.shown == 50) {
      EXPECT_EQ(shown_->seen.front().identifier, "todo:" + std::to_string(now_id));
      EXPECT_EQ(shown_->seen.back().identifier, "todo:49");
    }
  }
}

// The daily timer dates its run, and arms the next one, by the kernel's clock, which need not
// agree with the store's.
TEST_F(Steps, TheDailyTimerGoesByTheKernelsClock) {
  constexpr std::int64_t kDay = 86'400'000;
  const auto f = flow("todo_reminders");
  auto ahead = services(true);
  ahead.clock(std::make_shared<kernel::ManualClock>(kNow + kDay));
  ahead.provide(flows_);
  const auto ctx = ahead.build();
  FlowDue due(flows_);
  const std::string target = "flow:" + std::to_string(f.value());
  auto fired = orvel::testing::run(io_, due.fire(ctx, kernel::DueKind::kFlowDaily, target, 1));
  ASSERT_TRUE(fired.has_value()) << fired.error().message;
  ASSERT_EQ(count("SELECT count(*) FROM flow_run"), 1);
  const auto run = *reading(
      [&](const auto& c) { return store::run(c, FlowRunId(count("SELECT id FROM flow_run"))); });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->trigger_key, "daily:" + std::to_string(f.value()) + ":2027-03-02");
  EXPECT_EQ(run->created_at, kNow + kDay);
  const auto next = timers("flow_daily", target);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GT(next[0], kNow + kDay);
}

// A queued job drives the run its subject names, a plus sign included; a job whose run is gone
// (deleted with its workflow while queued) completes instead of failing in the queue.
TEST_F(Steps, WorkflowJobsDriveTheirRunAndCompleteWhenItIsGone) {
  const auto f = flow("todo_reminders");
  const auto r = run(f, message("w1"));
  FlowWorker worker(flows_);
  const auto job = [&](std::string subject) {
    return orvel::testing::run(
        io_, worker.run(*ctx_, kernel::JobLease{.subject_key = std::move(subject),
                                                .kind = kernel::JobKind::kWorkflow}));
  };
  auto driven = job("run:+" + std::to_string(r.value()));
  ASSERT_TRUE(driven.has_value()) << driven.error().message;
  EXPECT_EQ(run_state(r), "done");
  for (const auto& gone : {std::to_string(r.value() + 1000), std::string("-1")}) {
    auto done = job("run:" + gone);
    EXPECT_TRUE(done.has_value()) << gone << ": " << (done ? "" : done.error().message);
  }
}

// A daily timer whose workflow was switched off or deleted starts nothing, a timer of another
// kind is left alone, and a reminder the shell refuses to show fails its firing without being
// armed again.
TEST_F(Steps, DueTimersWithNothingToStartAndARefusedReminder) {
  const auto off = flow("todo_reminders");
  exec("UPDATE flow SET enabled = 0 WHERE id = " + std::to_string(off.value()));
  FlowDue due(flows_);
  const struct {
    kernel::DueKind kind;
    std::string target;
  } quiet[] = {
      {kernel::DueKind::kFlowDaily, "flow:" + std::to_string(off.value())},
      {kernel::DueKind::kFlowDaily, "flow:" + std::to_string(off.value() + 100)},
      {kernel::DueKind::kSnoozeEnd, "flow:" + std::to_string(off.value())},
  };
  for (const auto& c : quiet) {
    auto fired = orvel::testing::run(io_, due.fire(*ctx_, c.kind, c.target, 1));
    ASSERT_TRUE(fired.has_value()) << c.target << ": " << fired.error().message;
    EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 0) << c.target;
  }
  exec("INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (1, 'Pay', " +
       std::to_string(kNow - 1000) + ", 'me', 'open', 0)");
  const std::string todo = "todo:" + std::to_string(count("SELECT max(id) FROM todo"));
  shown_->refuse_at = 0;
  auto refused = orvel::testing::run(io_, due.fire(*ctx_, kernel::DueKind::kTodoReminder, todo, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "notifications are off");
  EXPECT_TRUE(timers("todo_reminder", todo).empty());
}

// The hosts are registered in order; a service missing from the context ends the
// registration there with "service not wired", leaving the later ones unmade.
TEST_F(Steps, HostsRegisterInOrderUntilAServiceIsMissing) {
  const struct {
    bool due;
    bool gate;
    bool worker;
    bool timers;
  } cases[] = {
      {false, true, true, false},
      {true, false, true, true},
  };
  for (const auto& c : cases) {
    auto fresh = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder.provide<kernel::Jobs>(fresh.jobs);
    if (c.due) builder.provide<kernel::DueScheduler>(fresh.due);
    if (c.gate) builder.provide<kernel::ApprovalGate>(fresh.approvals);
    auto registered = register_hosts(builder.build(), flows_);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().message, "service not wired");
    EXPECT_EQ(fresh.jobs->worker(kernel::JobKind::kWorkflow) != nullptr, c.worker);
    EXPECT_EQ(fresh.due->handler(kernel::DueKind::kFlowDaily) != nullptr, c.timers);
    EXPECT_EQ(fresh.due->handler(kernel::DueKind::kTodoReminder) != nullptr, c.timers);
  }
}

TEST(ParseSubject, SignedDecimalsOnly) {
  EXPECT_EQ(parse_subject("run:+12", "run:"), 12);
  EXPECT_EQ(parse_subject("run:-3", "run:"), -3);
  EXPECT_EQ(parse_subject("run:+0009223372036854775807", "run:"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_subject("run:-9223372036854775808", "run:"),
            std::numeric_limits<std::int64_t>::min());
  for (const char* bad :
       {"run:12a", "run:", "run: 12", "run:+", "run:99999999999999999999", "flow:1", "run:+-5",
        "run:--5", "run:-", "run:12 ", "run:12\n", "run:\u00a012", "run:\u0661",
        "run:9223372036854775808", "run:-9223372036854775809", "Run:1", "run:0x1"}) {
    EXPECT_FALSE(parse_subject(bad, "run:").has_value()) << bad;
  }
}

TEST_F(Steps, TrackActionAndDraftStepsActForTheWorkflow) {
  const auto f = flow("auto_track", {{"days", tf::FlowParamNumber{2.7}}});
  const auto m = message("s1", "Can you confirm?");
  const auto r = run(f, m);
  model_.answer(yes());
  ASSERT_TRUE(drive(r).has_value());
  EXPECT_EQ(run_state(r), "done");
  const auto row = step(r, "00");
  ASSERT_TRUE(row.action_id.has_value());
  EXPECT_EQ(result(r, "00")["actionId"], row.action_id->to_string());
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = '" + row.action_id->to_string() + "'"),
            1);
  // 2.7 days track for 2, under the run's and step's own key and the flow's name.
  EXPECT_EQ(count("SELECT json_extract(params_json, '$.days') FROM action WHERE id = '" +
                  row.action_id->to_string() + "'"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE idempotency_key = 'flow:" +
                  std::to_string(r.value()) + ":0' AND why = 'Workflow: ' || (SELECT name FROM " +
                  "flow WHERE id = " + std::to_string(f.value()) + ")"),
            1);

  // A draft step: the draft and the step's "done" row commit together.
  RunEnv env;
  env.run = **reading([&](const auto& c) { return store::run(c, r); });
  env.flow = *flow_row(f);
  env.tpl = *templates::get("auto_track");
  env.tpl.steps = {step::CreateDraft{}};
  env.message = *reading([&](const auto& c) { return context::load(c, m); });
  env.caller = runner::workflow_caller(r, env.run.account_ids);
  env.steps.clear();
  auto drafted = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
  ASSERT_TRUE(drafted.has_value()) << drafted.error().message;
  EXPECT_EQ(step(r, "00").state, "done");
  EXPECT_EQ(result(r, "00")["draftId"],
            json::parse(std::get<outcome::Done>(*drafted).result)["draftId"]);
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 1);
}

// Track days are held to 1..365 with the fraction dropped; the why is cut in characters.
TEST_F(Steps, TrackDaysAndTheWhyOfAWorkflowAction) {
  const auto f = flow("auto_track");
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\u00e9";
  struct Case {
    std::optional<double> days;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {{0.0, 1},
                                   {400.0, 365},
                                   {2.7, 2},
                                   {std::nullopt, 3},
                                   {-5.0, 1},
                                   {365.9, 365},
                                   {1.0, 1},
                                   // Not a finite number: the default, not a bound.
                                   {std::numeric_limits<double>::infinity(), 3},
                                   {std::numeric_limits<double>::quiet_NaN(), 3}};
  for (const auto& c : cases) {
    const auto m = message("t" + std::to_string(count("SELECT count(*) FROM action")));
    RunEnv env;
    env.run = **reading([&](const auto& conn) { return store::run(conn, run(f, m)); });
    env.flow = *flow_row(f);
    env.flow.name = accented;
    env.flow.params.clear();
    if (c.days) env.flow.params["days"] = tf::FlowParamNumber{*c.days};
    env.tpl = *templates::get("auto_track");
    env.tpl.steps = {step::Action{"track"}};
    env.message = *reading([&](const auto& conn) { return context::load(conn, m); });
    env.caller = runner::workflow_caller(env.run.id, env.run.account_ids);
    auto ran = orvel::testing::run(io_, flows_->run_step(0, *ctx_, env));
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    const auto action = last_action();
    EXPECT_EQ(
        count("SELECT json_extract(params_json, '$.days') FROM action WHERE id = '" + action + "'"),
        c.expected)
        << c.days.value_or(-1);
    const auto why = reading([&](const ::orvel::store::Connection& conn) {
      return conn.query_text("SELECT why FROM action WHERE id = '" + action + "'")->value_or("");
    });
    EXPECT_EQ(why, "Workflow: " + accented.substr(0, 130 * 2));
  }
}

// ---- operations ---------------------------------------------------------------------------

TEST_F(Steps, KnowledgeIsExtractedWithOneRepairAndDurableFactsAreProposed) {
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledge', 'true', 0)");
  const auto f = flow("knowledge_extraction");
  const auto body = [&](std::int64_t msg) {
    exec(
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, text_plain) "
        "VALUES (" +
        std::to_string(msg) + ", 1, 1" +
        ", 'Hi, from next week Anna leads our Berlin office and Bob moves to Paris for the "
        "new project. Best, Carla')");
  };
  const auto m = message("k1");
  body(m);
  // The first answer has an item without a fact: one repair request, whose answer is kept.
  model_.answer(tool("facts", {{"items", json::array({{{"tier", "durable"}, {"fact", ""}}})}}));
  model_.answer(
      tool("facts",
           {{"items", json::array({{{"tier", "durable"},
                                    {"fact", "Anna leads the Berlin office"},
                                    {"entityKind", "person"},
                                    {"entityName", "Anna"}},
                                   {{"tier", "durable"}, {"fact", "Bob works in the Paris office"}},
                                   {{"tier", "current"},
                                    {"fact", "Bob is moving to Paris this month"},
                                    {"validDays", 10}}})}}));
  const auto requests = model_.requests().size();
  auto done = drive(run(f, m));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(run_state(done->flow_run_id), "done");
  EXPECT_EQ(result(done->flow_run_id, "00"), json({{"created", 2}}));
  ASSERT_EQ(model_.requests().size(), requests + 2);
  EXPECT_NE(model_.requests().back().body.find(
                "Your previous answer was rejected: item 1 had an empty or unreadable text."),
            std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE status = 'proposed' AND content = "
                  "'Anna leads the Berlin office'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE tier = 'current' AND valid_until = " +
                  std::to_string(kNow + 30 * knowledge::kDayMs)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE kind = 'knowledge' AND why = "
                  "'Knowledge from this message'"),
            1);
  // Automatic extraction off: skipped without a model call.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledgeAuto', 'false', 0)");
  const auto m2 = message("k2");
  body(m2);
  const auto before = model_.requests().size();
  auto skipped = drive(run(f, m2));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(step(skipped->flow_run_id, "00").state, "skipped");
  EXPECT_EQ(model_.requests().size(), before);
}

// A repair call that fails leaves the first answer in use: its usable fact is stored.
TEST_F(Steps, KnowledgeKeepsTheFirstAnswerWhenTheRepairCallFails) {
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledge', 'true', 0)");
  const auto f = flow("knowledge_extraction");
  const auto m = message("kr");
  exec(
      "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, text_plain) "
      "VALUES (" +
      std::to_string(m) +
      ", 1, 1, 'Hi, from next week Anna leads our Berlin office. Best, Carla')");
  model_.answer(tool("facts", {{"items", json::array({{{"tier", "durable"}, {"fact", ""}},
                                                      {{"tier", "durable"},
                                                       {"fact", "Anna leads the Berlin office"},
                                                       {"entityKind", "person"},
                                                       {"entityName", "Anna"}}})}}));
  model_.answer(orvel::testing::FakeAnswer{
      .status = 400,
      .error_body = R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"});
  // The sending day is told in the owner's zone: 11:59 UTC is already Tuesday at UTC+14.
  clock_->set_tz(date::locate_zone("Pacific/Kiritimati"));
  const auto before = model_.requests().size();
  auto done = drive(run(f, m));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(model_.requests().size(), before + 2);
  EXPECT_NE(model_.requests()[before].body.find("The email was sent on 2027-03-02 (Tuesday)."),
            std::string::npos);
  EXPECT_EQ(step(done->flow_run_id, "00").state, "done");
  EXPECT_EQ(result(done->flow_run_id, "00"), json({{"created", 1}}));
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE content = "
                  "'Anna leads the Berlin office'"),
            1);
}

// Each refused gate skips the step before any model call; a failing first call fails the step
// with its mapped code and stores nothing.
TEST_F(Steps, KnowledgeIsSkippedByEachGateAndAFailedFirstCallStoresNothing) {
  const auto f = flow("knowledge_extraction");
  struct Case {
    std::string name;
    std::string setup;  // with "$M" for the message id
    std::optional<orvel::testing::FakeAnswer> answer;
    std::string state;
    std::string code;
  };
  const std::string knowledge_on =
      "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledge', 'true', 0)";
  const std::vector<Case> cases = {
      {"knowledge off", "DELETE FROM setting WHERE key = 'ai.knowledge'", std::nullopt, "skipped",
       ""},
      {"master switch off",
       knowledge_on + "; INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
                      "('global', 'ai.enabled', 'false', 0)",
       std::nullopt, "skipped", ""},
      {"sender never AI",
       "DELETE FROM setting WHERE key = 'ai.enabled'; " + knowledge_on +
           "; INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) "
           "SELECT from_participant, 1, 'd', 1 FROM message WHERE id = $M",
       std::nullopt, "skipped", ""},
      // A value of the automatic switch that is not a boolean leaves extraction on.
      {"automatic not a boolean",
       "DELETE FROM sender_policy; " + knowledge_on +
           "; INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
           "('global', 'ai.knowledgeAuto', '\"yes\"', 0)",
       tool("facts", {{"items", json::array()}}), "done", ""},
      {"list mail is not worth extracting",
       "DELETE FROM sender_policy; " + knowledge_on +
           "; UPDATE message SET list_id = 'news.example' WHERE id = $M",
       std::nullopt, "skipped", ""},
      {"first call fails", "DELETE FROM sender_policy; " + knowledge_on,
       orvel::testing::FakeAnswer{.status = 400,
                                  .error_body = R"({"type":"error","error":{"type":)"
                                                R"("invalid_request_error","message":"no"}})"},
       "failed", "PROVIDER_UNAVAILABLE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message("kg" + std::to_string(n++));
    exec(
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, text_plain) "
        "VALUES (" +
        std::to_string(m) +
        ", 1, 1, 'From next week Anna leads our Berlin office and Bob moves to Paris.')");
    std::string setup = c.setup;
    for (auto at = setup.find("$M"); at != std::string::npos; at = setup.find("$M")) {
      setup.replace(at, 2, std::to_string(m));
    }
    exec(setup);
    if (c.answer) model_.answer(*c.answer);
    const auto before = model_.requests().size();
    auto ran = drive(run(f, m));
    ASSERT_TRUE(ran.has_value()) << c.name << ": " << ran.error().message;
    EXPECT_EQ(step(ran->flow_run_id, "00").state, c.state) << c.name;
    EXPECT_EQ(model_.requests().size() - before, c.answer ? 1u : 0u) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(step(ran->flow_run_id, "00").error_code, c.code) << c.name;
      const auto stored =
          *reading([&](const auto& conn) { return store::run(conn, ran->flow_run_id); });
      EXPECT_EQ(stored->state, "failed") << c.name;
      EXPECT_EQ(stored->error_code, c.code) << c.name;
      ASSERT_FALSE(ran->steps.empty()) << c.name;
      EXPECT_EQ(ran->steps[0].error, store::parse_code(c.code)) << c.name;
      EXPECT_EQ(ran->status, RunState::kFailed) << c.name;
    }
    EXPECT_EQ(count("SELECT count(*) FROM knowledge_item"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE kind = 'knowledge'"), 0) << c.name;
  }
}

// Each step of the template is previewed with its word and its own estimate; an approval
// costs nothing. Parameters are checked only against a stored workflow.
TEST_F(Steps, DryRunPreviewsEveryStepAndChecksParamsOfAWorkflowOnly) {
  const auto m = message("c1", "Contract");
  exec("INSERT INTO classification(message_id, category, urgent, decided_by, created_at) VALUES (" +
       std::to_string(m) + ", 'primary', 0, 'rule', 1)");
  struct Case {
    std::string tpl;
    std::vector<std::string> words;
  };
  for (const auto& c :
       std::vector<Case>{{"new_contract", {"approve", "contractDiff"}},
                         {"background_knowledge", {"research", "approve", "research"}}}) {
    auto dry = call("flow.dryRun", json{{"templateId", c.tpl}, {"sample", 1}});
    ASSERT_TRUE(dry.has_value()) << dry.error().message;
    ASSERT_EQ(dry->at("matches").size(), 1u) << c.tpl;
    const auto& steps = dry->at("matches")[0].at("steps");
    ASSERT_EQ(steps.size(), c.words.size()) << c.tpl;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].at("index"), i) << c.tpl;
      EXPECT_EQ(steps[i].at("descriptionKey"), "flows.step." + c.words[i]) << c.tpl;
      const auto& cost = steps[i].at("costEstimateMicroUsd");
      EXPECT_EQ(cost.is_null(), c.words[i] == "approve") << c.tpl << " " << i;
      if (!cost.is_null()) sum += cost.get<std::uint64_t>();
    }
    // The question of the condition is priced on top of the steps.
    EXPECT_GT(dry->at("costEstimateMicroUsd").get<std::uint64_t>(), sum) << c.tpl;
  }
  const json wrong{{"agent", {{"type", "number"}, {"value", 5.0}}}};
  EXPECT_TRUE(
      call("flow.dryRun", json{{"templateId", "error_log_brief"}, {"params", wrong}}).has_value());
  const auto f = flow("error_log_brief");
  auto refused = call("flow.dryRun", json{{"flowId", f.value()}, {"params", wrong}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kValidationFailed);
}

// Which subject a dry run tries, and whose mail it may sample.
TEST_F(Steps, DryRunSubjectAndRestrictionEdges) {
  message("d1", "Crash");
  const auto f = flow("error_log_brief");
  const auto lost = flow("error_log_brief");
  exec("UPDATE flow SET template_id = 'gone' WHERE id = " + std::to_string(lost.value()));
  struct Refusal {
    json input;
    ErrorCode code;
    std::string message;
  };
  for (const auto& c : std::vector<Refusal>{
           {{{"flowId", 999999}}, ErrorCode::kNotFound, "workflow not found"},
           {{{"flowId", lost.value()}}, ErrorCode::kNotFound, "workflow template not found"},
           {{{"templateId", "gone"}}, ErrorCode::kNotFound, "workflow template not found"},
           {{{"templateId", ""}}, ErrorCode::kNotFound, "workflow template not found"}}) {
    EXPECT_THAT(call("flow.dryRun", c.input).error(), ApiErrorIs(c.code, c.message))
        << c.input.dump();
  }
  // A flow id wins over a template id that names nothing.
  auto both = call("flow.dryRun", json{{"flowId", f.value()}, {"templateId", "gone"}});
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(both->at("matches").size(), 1u);
  // The base list: the input's accounts when given (an empty list is every account), else the
  // workflow's own scope; a template without accounts samples every account.
  message("d2", "Crash", kNow - 5, "bob@a.example", 2);
  struct Base {
    json input;
    std::size_t matches;
  };
  for (const auto& c :
       std::vector<Base>{{{{"flowId", f.value()}}, 1},
                         {{{"flowId", f.value()}, {"accountIds", json::array()}}, 2},
                         {{{"flowId", f.value()}, {"accountIds", {2}}}, 1},
                         {{{"templateId", "error_log_brief"}}, 2},
                         {{{"templateId", "error_log_brief"}, {"accountIds", {1}}}, 1}}) {
    auto dry = call("flow.dryRun", c.input);
    ASSERT_TRUE(dry.has_value()) << c.input.dump() << ": " << dry.error().message;
    EXPECT_EQ(dry->at("matches").size(), c.matches) << c.input.dump();
  }
  // A restriction naming no accounts leaves none, even with an empty base list.
  auto none = kernel::Caller::ui("main");
  none.accounts = std::vector<AccountId>{};
  auto empty = call("flow.dryRun", json{{"templateId", "error_log_brief"}}, none);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(*empty, json::parse(R"({"matches":[],"costEstimateMicroUsd":0})"));
}

TEST_F(Steps, RunAndDryRunThroughTheDispatcher) {
  const auto f = flow("error_log_brief");
  std::vector<std::int64_t> messages;
  for (int i = 0; i < 25; ++i) messages.push_back(message("o" + std::to_string(i), "Crash"));
  message("other", "Crash", kNow - 5, "bob@a.example", 2);
  const auto runs_before = count("SELECT count(*) FROM flow_run");
  const auto steps_before = count("SELECT count(*) FROM flow_step");
  const auto calls = model_.count();
  struct Sample {
    json sample;
    std::size_t matches;
  };
  for (const auto& s : std::vector<Sample>{{0, 1}, {50, 20}, {nullptr, 5}}) {
    json input{{"flowId", f.value()}};
    if (!s.sample.is_null()) input["sample"] = s.sample;
    auto dry = call("flow.dryRun", input);
    ASSERT_TRUE(dry.has_value()) << dry.error().message;
    EXPECT_EQ(dry->at("matches").size(), s.matches) << input.dump();
    EXPECT_TRUE(dry->at("matches")[0].at("conditionMet").get<bool>());
    EXPECT_EQ(dry->at("matches")[0].at("steps")[0].at("descriptionKey"), "flows.step.aiTask");
    EXPECT_GT(dry->at("costEstimateMicroUsd").get<std::uint64_t>(), 0u);
  }
  auto templ = call("flow.dryRun", json{{"templateId", "todo_reminders"}});
  ASSERT_TRUE(templ.has_value());
  EXPECT_EQ(*templ, json::parse(R"({"matches":[],"costEstimateMicroUsd":0})"));
  // An account id that names no account selects no mail and is no error.
  auto nobody = call("flow.dryRun", json{{"flowId", f.value()}, {"accountIds", {99}}});
  ASSERT_TRUE(nobody.has_value()) << nobody.error().message;
  EXPECT_EQ(*nobody, json::parse(R"({"matches":[],"costEstimateMicroUsd":0})"));
  EXPECT_THAT(call("flow.dryRun", json::object()).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "flowId or templateId required"));
  // A caller limited to account 2 sees none of account 1's mail.
  auto limited = kernel::Caller::ui("main");
  limited.accounts = std::vector{AccountId(2)};
  auto narrowed = call("flow.dryRun", json{{"templateId", "error_log_brief"}}, limited);
  ASSERT_TRUE(narrowed.has_value()) << narrowed.error().message;
  EXPECT_EQ(narrowed->at("matches").size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), runs_before);
  EXPECT_EQ(count("SELECT count(*) FROM flow_step"), steps_before);
  EXPECT_EQ(model_.count(), calls);

  // flow.run executes the started run inside the handler.
  model_.answer(yes());
  model_.answer({.text = {"Fix the null check."}});
  const json input{{"flowId", f.value()}, {"messageIds", {messages[0]}}, {"idempotencyKey", "k"}};
  auto ran = call("flow.run", input);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->at("status"), "done");
  EXPECT_EQ(ran->at("steps")[0].at("result"),
            json::parse(R"({"type":"taskBrief","text":"Fix the null check."})"));
  auto again = call("flow.run", input);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("flowRunId"), ran->at("flowRunId"));
  EXPECT_EQ(model_.count(), calls + 2);
  struct Refusal {
    json ids;
    ErrorCode code;
    std::string message;
  };
  const auto other = count("SELECT id FROM message WHERE remote_id = 'other'");
  for (const auto& c : std::vector<Refusal>{
           {json::array(), ErrorCode::kValidationFailed, "select 1 to 50 messages"},
           {json(std::vector<std::int64_t>(51, messages[0])), ErrorCode::kValidationFailed,
            "select 1 to 50 messages"},
           {json::array({messages[1], other}), ErrorCode::kPermissionDenied,
            "message outside the workflow's accounts"},
           {json::array({999999}), ErrorCode::kNotFound, "message not found"}}) {
    auto refused = call("flow.run", json{{"flowId", f.value()}, {"messageIds", c.ids}});
    ASSERT_FALSE(refused.has_value()) << c.ids.dump();
    EXPECT_THAT(refused.error(), ApiErrorIs(c.code, c.message)) << c.ids.dump();
  }
  // A caller limited to account 2 is told account 1's message does not exist, before the
  // workflow's accounts are looked at; its own message is outside the workflow's.
  const struct {
    std::int64_t message;
    ErrorCode code;
    const char* text;
  } limited_cases[] = {
      {messages[1], ErrorCode::kNotFound, "message not found"},
      {other, ErrorCode::kPermissionDenied, "message outside the workflow's accounts"},
  };
  for (const auto& c : limited_cases) {
    EXPECT_THAT(
        call("flow.run", json{{"flowId", f.value()}, {"messageIds", {c.message}}}, limited).error(),
        ApiErrorIs(c.code, c.text))
        << c.message;
  }
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), runs_before + 1);
  // A front-end window other than the main one may not run workflows.
  EXPECT_EQ(call("flow.run", input, kernel::Caller::ui("print")).error().code,
            ErrorCode::kPermissionDenied);
}

// The inputs of each step kind from the workflow's parameters and earlier results alone, on a
// run without a message: what has no source is null or empty, never an error, except where a
// target or a message is required.
TEST_F(Steps, StepInputsWithoutAMessage) {
  namespace tf = contract::types::flows;
  RunEnv env;
  env.flow.params = {{"dest", tf::FlowParamMcpTarget{contract::ids::McpServerId(4), "save"}},
                     {"folder", tf::FlowParamFolder{"/tmp/out"}},
                     {"note", tf::FlowParamText{"hi"}}};
  // A stored result that does not read is passed over like one that is not an object.
  env.results = {
      {0, "[1]"}, {1, "{"}, {2, R"({"title":"T"})"}, {3, R"({"queries":["q"],"tags":["a"]})"}};
  env.tpl.steps = {
      step::McpCall{.server_param = "missing",
                    .tool_param = "dest",
                    .args_map = {{"a", "param:note"},
                                 {"b", "param:nope"},
                                 {"c", "message.subject"},
                                 {"a", "param:folder"}}},
      step::SaveFiles{.target_param = "dest"},
      step::SaveFiles{.target_param = "folder"},
      step::AiTask{.task = "research"},
      step::AiTask{.task = "workflow"},
      step::Approve{},
      step::Notify{},
      step::SaveFiles{.target_param = "note"},
      step::AiTask{.task = "contract_diff"},
      // A parameter of another kind is no target: the tool parameter is tried next.
      step::McpCall{.server_param = "folder", .tool_param = "dest"},
      step::McpCall{.server_param = "note", .tool_param = "folder"},
  };
  auto inputs = [&](std::size_t i) -> std::string {
    auto got = orvel::testing::run(io_, flows_->step_inputs(env, i, *ctx_));
    return got ? got->dump() : got.error().message;
  };
  EXPECT_EQ(inputs(0), R"({"args":{"a":{"path":"/tmp/out","type":"folder"},"b":null,"c":null},)"
                       R"("kind":"mcpCall","serverId":4,"tool":"save"})");
  EXPECT_EQ(
      inputs(1),
      R"({"files":[],"kind":"saveFiles","serverId":4,"tags":["a"],"title":"T","tool":"save"})");
  EXPECT_EQ(inputs(2), R"({"files":[],"folder":"/tmp/out","kind":"saveFiles","names":[]})");
  EXPECT_EQ(inputs(3), R"({"kind":"research","queries":["q"]})");
  for (std::size_t i : {4, 5, 6}) EXPECT_EQ(inputs(i), R"({"kind":"none"})") << i;
  EXPECT_EQ(inputs(7), "workflow target not configured");
  EXPECT_EQ(inputs(8), "workflow needs a message");
  EXPECT_EQ(inputs(9), R"({"args":{},"kind":"mcpCall","serverId":4,"tool":"save"})");
  EXPECT_EQ(inputs(10), "workflow target not configured");
  env.results.clear();
  EXPECT_EQ(
      inputs(1),
      R"({"files":[],"kind":"saveFiles","serverId":4,"tags":null,"title":null,"tool":"save"})");
  EXPECT_EQ(inputs(3), R"({"kind":"research","queries":[]})");
}

// Files to save carry the digest of their content; a contract without an earlier version is
// not fetched and carries the digest its row stores. Inline parts are never files.
TEST_F(Steps, StepInputsOfAMessageHashWhatTheySaveOnly) {
  namespace tf = contract::types::flows;
  const auto logo = message("i1", "Logo");
  attach(logo, "logo.png", "image/png", step_bytes("png"), true);
  const auto lease = message("p1", "Lease");
  attach(lease, "Lease.pdf", "application/pdf", step_bytes("pdf bytes"));
  exec("UPDATE attachment SET sha256 = x'00' WHERE filename_safe = 'Lease.pdf'");
  RunEnv env;
  env.flow.params = {{"folder", tf::FlowParamFolder{"/tmp/out"}}};
  env.tpl.steps = {step::SaveFiles{.target_param = "folder"},
                   step::AiTask{.task = "contract_diff"}};
  auto inputs = [&](std::int64_t m, std::size_t i) -> json {
    env.message = *reading([&](const auto& c) { return context::load(c, m); });
    auto got = orvel::testing::run(io_, flows_->step_inputs(env, i, *ctx_));
    return got ? *got : json(got.error().message);
  };
  EXPECT_EQ(inputs(logo, 0).dump(),
            R"({"files":[],"folder":"/tmp/out","kind":"saveFiles","names":[]})");
  const auto saved = inputs(lease, 0);
  ASSERT_EQ(saved["files"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["files"][0]["sha256"], mail::notarize::hex(db::sha256(step_bytes("pdf bytes"))));
  EXPECT_EQ(saved["names"], json::array({"Lease.pdf"}));
  const auto compared = inputs(lease, 1);
  EXPECT_EQ(compared["new"]["sha256"], "00") << compared.dump();
  EXPECT_TRUE(compared["previous"].is_null());

  // With an earlier version both are fetched, and each carries its content's digest, not the
  // digest its row stores.
  const auto renewal = message("p2", "Lease", kNow - 500);
  const auto current = attach(renewal, "Lease v2.pdf", "application/pdf", step_bytes("pdf v2"));
  exec("UPDATE attachment SET sha256 = x'00'");
  const auto both = inputs(renewal, 1);
  EXPECT_EQ(both["new"]["attachmentId"], current) << both.dump();
  EXPECT_EQ(both["new"]["sha256"], mail::notarize::hex(db::sha256(step_bytes("pdf v2"))));
  EXPECT_EQ(both["previous"]["filename"], "Lease.pdf") << both.dump();
  EXPECT_EQ(both["previous"]["sha256"], mail::notarize::hex(db::sha256(step_bytes("pdf bytes"))));

  // Content that no longer reads fails the inputs with its read's error, though its blob row
  // still names a digest.
  exec("UPDATE blob_chunk SET bytes = x'7878'");
  EXPECT_EQ(inputs(lease, 0), json("invalid store argument"));
  EXPECT_EQ(inputs(renewal, 1), json("invalid store argument"));
}

}  // namespace
}  // namespace orvel::flows

namespace orvel::flows {
namespace {
// The review-queue port gives back the stored suggestion's id; an equal pending proposal is
// the same suggestion again.
TEST_F(Steps, ProposingThroughThePortsGivesTheSuggestionsId) {
  const auto m = message("x1", "Which visa do I need?");
  ports::KernelPorts ports(services(false).build());
  const kernel::SuggestionProposal proposal{
      .account = kernel::AccountId(1),
      .kind = "knowledge",
      .action = contract::actions::kind::Archive{},
      .target = contract::actions::target::Messages{{contract::ids::MessageId(m)}},
      .why = "Knowledge from this message",
      .confidence = 0.7F,
      .source_version = m};
  const auto propose = [&] {
    return writing([&](::orvel::store::WriteTx& tx) { return ports.propose(tx, proposal); });
  };
  const auto first = propose();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->value(), count("SELECT max(id) FROM suggestion"));
  const auto again = propose();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->value(), first->value());
  EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 1);
}

}  // namespace
}  // namespace orvel::flows
