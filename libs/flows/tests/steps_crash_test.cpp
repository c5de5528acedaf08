// A process running workflows of all eight templates with their real step kinds is killed at
// random points, again and again, and then left to finish. What left the machine is counted
// where it arrived: the MCP server logs every tool call it receives to a file, and the model
// server (in this, the parent process) records every request. After the last run no outside
// call was made twice for one run, no file was saved twice, no fact, action or reminder
// timer exists twice, and every run ended done, failed, paused, cancelled or unknown.
//
// The child is this test binary started again with a filter and the variables below; it
// drives the runs, approves what waits for the user (as the user would) and exits when
// nothing is left to do.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "../../mail/tests/package_fixture.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/service.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/worker.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/notifier.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/llm_service.h"
#include "orvel/triage/suggestions.h"
#include "step_rows.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
namespace tf = contract::types::flows;

constexpr const char* kStepsCrashDir = "ORVEL_FLOW_STEPS_CRASH_DIR";
constexpr const char* kStepsCrashDb = "ORVEL_FLOW_STEPS_CRASH_DB";
constexpr const char* kStepsCrashModel = "ORVEL_FLOW_STEPS_CRASH_MODEL";
constexpr const char* kStepsCrashCa = "ORVEL_FLOW_STEPS_CRASH_CA";
constexpr const char* kStepsCrashStarted = "workflow steps churn started";
constexpr const char* kStepsCrashSettled = "workflow steps settled";
constexpr int kStepsPerTemplate = 3;
// The fixture's clock: Monday 1 March 2027, 12:00 UTC.
constexpr std::int64_t kStepsCrashNow = 1'803'902'400'000;

const char* const kStepsDocxMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

std::vector<std::uint8_t> steps_bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Notifications as the desktop receives them, one line each in a file that outlives the
// process.
class FileNotifier final : public kernel::Notifier {
 public:
  explicit FileNotifier(std::filesystem::path file) : file_(std::move(file)) {}
  std::expected<void, ApiError> notify(const kernel::Notification& n) override {
    std::ofstream(file_, std::ios::app) << n.identifier << "\n";
    return {};
  }

 private:
  std::filesystem::path file_;
};

// The child's whole stack over the store in `dir`, wired as the runtime wires it: kernel,
// actions, the LLM service against the parent's model server, compose, the MCP client
// reaching the logging server, triage's suggestions and the workflow service.
struct ChildStack {
  ChildStack(::orvel::store::Db opened, const std::filesystem::path& dir, const std::string& model,
             const std::string& ca)
      : db(std::move(opened)) {
    kernel = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
    effects = std::make_shared<kernel::EffectRegistry>();
    actions = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = effects, .timers = kernel.due, .clock = clock});
    auto builder = kernel::Ctx::builder();
    builder.clock(clock);
    builder = kernel.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions);
    builder.provide<::orvel::store::Db>(std::make_shared<::orvel::store::Db>(db));
    builder.provide<kernel::LlmClient>(
        orvel::testing::fake_llm_service(db, clock, {.anthropic_url = model, .ca_file = ca}));
    builder.provide<kernel::DraftsApi>(
        std::make_shared<compose::ComposeDrafts>(std::make_shared<compose::Compose>()));
    builder.provide<kernel::Notifier>(std::make_shared<FileNotifier>(dir / "notified"));
    mcp =
        std::make_shared<mcp_client::McpManager>(db, std::make_shared<orvel::testing::MemoryKeys>(),
                                                 std::make_shared<mcp_client::ProtocolConnector>());
    builder.provide<kernel::McpClientPort>(mcp);
    builder.provide<kernel::SuggestionsApi>(std::make_shared<triage::TriageSuggestions>());
    auto base = builder.build();
    auto ports = std::make_shared<ports::KernelPorts>(base);
    flow_edit::register_effects(*effects, ports, clock);
    knowledge::register_effects(*effects);
    flows = std::make_shared<Flows>(db, ports);
    flows->set_mcp(mcp);
    builder.provide(flows);
    ctx.emplace(builder.build());
    EXPECT_TRUE(register_hosts(*ctx, flows).has_value());
    kernel::register_approval_ops(registry);
    dispatcher.emplace(registry, *ctx, io.get_executor());
  }

  std::vector<std::int64_t> ids(const std::string& sql) {
    std::vector<std::int64_t> out;
    (void)db.read([&](const ::orvel::store::Connection& c)
                      -> std::expected<void, ::orvel::store::StoreError> {
      auto st = c.prepare(sql);
      while (st && st->step().value_or(false)) out.push_back(st->column_int64(0));
      return {};
    });
    return out;
  }
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    (void)db.read([&](const ::orvel::store::Connection& c)
                      -> std::expected<void, ::orvel::store::StoreError> {
      auto st = c.prepare(sql);
      while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
      return {};
    });
    return out;
  }

  // Drives every running run, then approves what waits; true once nothing is left.
  bool round() {
    const auto running = ids("SELECT id FROM flow_run WHERE state = 'running' ORDER BY id");
    for (const auto run : running) {
      auto driven = orvel::testing::run(io, flows->drive(*ctx, FlowRunId(run)));
      EXPECT_TRUE(driven.has_value()) << run << ": " << (driven ? "" : driven.error().message);
    }
    const auto waiting = texts(
        "SELECT a.id FROM flow_step s JOIN flow_run r ON r.id = s.run_id JOIN approval a ON "
        "a.id = s.approval_id WHERE r.state = 'paused' AND s.state = 'awaiting_approval' AND "
        "a.state = 'pending'");
    for (const auto& approval : waiting) {
      auto decided = orvel::testing::run(
          io, dispatcher->call("approval.decide", kernel::Caller::ui("main"),
                               json{{"approvalId", approval}, {"decision", "approve"}}));
      EXPECT_TRUE(decided.has_value()) << approval;
    }
    return running.empty() && waiting.empty();
  }

  ::orvel::store::Db db;
  asio::io_context io;
  std::shared_ptr<kernel::ManualClock> clock =
      std::make_shared<kernel::ManualClock>(kStepsCrashNow);
  kernel::EventBus bus;
  kernel::Kernel kernel;
  std::shared_ptr<kernel::EffectRegistry> effects;
  std::shared_ptr<actions::Actions> actions;
  std::shared_ptr<mcp_client::McpManager> mcp;
  std::shared_ptr<Flows> flows;
  std::optional<kernel::Ctx> ctx;
  kernel::Registry registry;
  std::optional<kernel::Dispatcher> dispatcher;
};

TEST(FlowStepsCrashChild, Drives) {
  const char* dir = std::getenv(kStepsCrashDir);
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = ::orvel::store::Db::open(
      ::orvel::store::DbOptions(std::getenv(kStepsCrashDb), sync::testing::sync_test_key()));
  ASSERT_TRUE(db.has_value());
  ChildStack stack(std::move(*db), dir, std::getenv(kStepsCrashModel), std::getenv(kStepsCrashCa));
  std::cout << kStepsCrashStarted << std::endl;
  for (int i = 0; i < 50 && !stack.round(); ++i) {
  }
  std::cout << kStepsCrashSettled << std::endl;
}

// The model as the workflows meet it: every forced tool answered, searches with results,
// text otherwise. Each answer names the message it is about, so a repeat shows.
orvel::testing::FakeAnswer answer_for(const json& body) {
  const std::string text = body.dump();
  std::smatch found;
  static const std::regex tag("item-([0-9]+)");
  const std::string item = std::regex_search(text, found, tag) ? found[1].str() : "0";
  const auto choice = body.value("tool_choice", json::object());
  std::string tool = choice.value("name", "");
  // A model without forced tool choice gets its answer tool listed alone.
  for (const auto& t : body.value("tools", json::array())) {
    if (tool.empty() && !t.contains("type")) tool = t.value("name", "");
  }
  const auto call = [](const std::string& name, const json& input) {
    return orvel::testing::FakeAnswer{.tool = name, .tool_input = {input.dump()}};
  };
  if (tool == "answer") return call(tool, {{"answer", true}});
  if (tool == "file_documents") return call(tool, {{"tags", {"invoice"}}, {"title", "Doc"}});
  if (tool == "queries") return call(tool, {{"queries", {"ferry item-" + item}}});
  if (tool == "facts") {
    return call(
        tool, {{"items", json::array({{{"tier", "durable"}, {"fact", "Fact of item-" + item}}})}});
  }
  for (const auto& t : body.value("tools", json::array())) {
    if (t.value("name", "") == "web_search") {
      return {.text = {"Findings."},
              .searches = {{"ferry item-" + item, {{"https://e.example/" + item, "E"}}}}};
    }
  }
  return {.text = {"Done for item-" + item + "."}};
}

class FlowStepsCrash : public testing::StepRows {
 protected:
  FlowStepsCrash()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    model_.respond(&answer_for);
    add_account(1);
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.workflows', 'true', 0), ('global', 'ai.knowledge', 'true', 0)");
  }

  // The SDK's fixture server, which logs each call it receives before it answers, with its
  // recording tool approved.
  kernel::McpServerId logging_server() {
    mcp_client::McpManager manager(db(), std::make_shared<orvel::testing::MemoryKeys>(),
                                   std::make_shared<mcp_client::ProtocolConnector>());
    auto added = orvel::testing::run(
        io_, manager.add("Notes",
                         McpStdio{.command = ORVEL_NODE_BINARY,
                                  .args = {ORVEL_MCP_SDK_SERVER, ORVEL_MCP_SDK_DIR, "--transport",
                                           "stdio", "--dir", dir_.path().string()}},
                         std::nullopt));
    EXPECT_TRUE(added.has_value());
    const auto id = added->mcp_server_id;
    auto tested = orvel::testing::run(io_, manager.test(id));
    EXPECT_TRUE(tested.has_value() && tested->passed);
    EXPECT_TRUE(orvel::testing::run(io_, manager.approve(id, {"structured"}, true)).has_value());
    return id;
  }

  // kStepsPerTemplate runs of each message template, each over its own message "item-<n>"; one
  // daily run of the reminders with a due and a later to-do.
  void fill(const std::filesystem::path& folder) {
    const auto server = logging_server();
    const auto papers =
        flow("paper_trail_notion", {{"target", tf::FlowParamMcpTarget{server, "structured"}}});
    const auto documents =
        flow("important_documents", {{"target", tf::FlowParamFolder{folder.string()}},
                                     {"tags", tf::FlowParamList{{"invoice"}}}});
    const auto research = flow("background_knowledge", {{"maxQueries", tf::FlowParamNumber{1}}});
    const auto contracts = flow("new_contract");
    const auto briefs = flow("error_log_brief");
    const auto facts = flow("knowledge_extraction");
    const auto tracks = flow("auto_track");
    int n = 0;
    const auto item = [&](const std::string& what, const std::string& from = "ann@a.example") {
      const std::string name = "item-" + std::to_string(++n);
      const auto m = message(name, what + " " + name, kNow - 10'000 + n, from);
      exec(
          "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
          "text_plain) VALUES (" +
          std::to_string(m) + ", 1, 1, 'About " + name + ": from next week Anna leads the " +
          "Berlin office.')");
      return std::pair{m, n};
    };
    for (int i = 0; i < kStepsPerTemplate; ++i) {
      const auto [p, pn] = item("Receipt");
      exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
           std::to_string(p) +
           ", 'paper', '{\"paper\":{\"vendor\":\"Acme\",\"amount\":{\"amountMinor\":" +
           std::to_string(1000 + pn) + ",\"currency\":\"EUR\"}}}', 1)");
      run(papers, p);
      const auto [d, dn] = item("Invoice");
      attach(d, "invoice-" + std::to_string(dn) + ".pdf", "application/pdf",
             steps_bytes_of("pdf of item " + std::to_string(dn)));
      run(documents, d);
      run(research, item("Question").first);
      const std::string sender = "carl" + std::to_string(i) + "@a.example";
      const auto [old_message, on] = item("Lease", sender);
      attach(old_message, "Lease_v1.docx", kStepsDocxMime,
             mail::testing::docx("<w:p><w:r><w:t>Rent " + std::to_string(900 + on) +
                                 "</w:t></w:r></w:p>"));
      const auto [c, cn] = item("Lease", sender);
      attach(c, "Lease v2 final.docx", kStepsDocxMime,
             mail::testing::docx("<w:p><w:r><w:t>Rent " + std::to_string(900 + cn) +
                                 "</w:t></w:r></w:p>"));
      run(contracts, c);
      run(briefs, item("Crash").first);
      run(facts, item("News").first);
      run(tracks, item("Can you confirm?").first);
    }
    exec(
        "INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES (1, 'Pay "
        "rent', " +
        std::to_string(kNow - 3'600'000) + ", 'me', 'open', 0), (1, 'Call back', " +
        std::to_string(kNow + 3'600'000) + ", 'me', 'open', 0)");
    const auto reminders = flow("todo_reminders");
    const auto zone = flow_edit::zone_of(clock_->tz());
    auto daily = writing([&](::orvel::store::WriteTx& tx) {
      return runner::daily_start(tx, *ports_, reminders, tx.now(), zone);
    });
    ASSERT_TRUE(daily.has_value() && daily->has_value());
  }

  orvel::testing::ChildProcess child(const std::string& log) {
    return orvel::testing::ChildProcess(std::filesystem::read_symlink("/proc/self/exe").string(),
                                        {"--gtest_filter=FlowStepsCrashChild.Drives"},
                                        {{kStepsCrashDir, dir_.path().string()},
                                         {kStepsCrashDb, path().string()},
                                         {kStepsCrashModel, model_.base_url("127.0.0.1")},
                                         {kStepsCrashCa, tls_.cert.string()}},
                                        dir_.path() / log);
  }

  std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
};

// How often each value occurs.
std::map<std::string, int> tally(const std::vector<std::string>& values) {
  std::map<std::string, int> out;
  for (const auto& v : values) ++out[v];
  return out;
}

TEST_F(FlowStepsCrash, KilledAtRandomNeverRepeatsWhatLeftTheMachine) {
  if (std::getenv(kStepsCrashDir)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir folder;
  fill(folder.path());
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    auto c = child("child-" + std::to_string(round) + ".log");
    ASSERT_TRUE(c.wait_for_output(kStepsCrashStarted, std::chrono::seconds(60))) << c.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 600));
    c.signal(SIGKILL);
    c.wait(std::chrono::seconds(60));
  }
  auto last = child("child-last.log");
  ASSERT_EQ(last.wait(std::chrono::seconds(240)), 0) << last.output();
  ASSERT_NE(last.output().find(kStepsCrashSettled), std::string::npos) << last.output();

  // Every run ended; an unknown one holds the one step whose outcome is not known.
  std::vector<std::string> states;
  reading([&](const ::orvel::store::Connection& c) {
    auto st = c.prepare("SELECT state FROM flow_run");
    while (st && st->step().value_or(false)) states.push_back(st->column_text(0));
    return 0;
  });
  EXPECT_EQ(states.size(), static_cast<std::size_t>(7 * kStepsPerTemplate + 1));
  // Every run with its steps, shown with any failure below.
  std::string runs;
  reading([&](const ::orvel::store::Connection& c) {
    auto st = c.prepare(
        "SELECT r.id, f.template_id, r.state, (SELECT group_concat(step_id || ':' || state || ':' "
        "|| coalesce(error_code, ''), ' ') FROM flow_step WHERE run_id = r.id) FROM flow_run r "
        "JOIN flow f ON f.id = r.flow_id ORDER BY r.id");
    while (st && st->step().value_or(false)) {
      runs += std::to_string(st->column_int64(0)) + " " + st->column_text(1) + " " +
              st->column_text(2) + " [" + st->column_text(3) + "]\n";
    }
    return 0;
  });
  SCOPED_TRACE("runs:\n" + runs);
  for (const auto& state : states) {
    EXPECT_TRUE(state == "done" || state == "failed" || state == "paused" || state == "cancelled" ||
                state == "unknown")
        << state << "\n"
        << last.output().substr(0, 4000);
  }
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE state = 'unknown' AND id NOT IN (SELECT "
                  "run_id FROM flow_step WHERE state = 'unknown')"),
            0);

  // Tool calls as the MCP server received them: at most one per message, exactly one for a
  // run that ended done.
  std::vector<std::string> titles;
  for (const auto& line : lines("arguments.jsonl")) {
    titles.push_back(json::parse(line).value("title", ""));
  }
  for (const auto& [title, n] : tally(titles)) EXPECT_EQ(n, 1) << title << " called " << n;
  // A run killed between marking its call running and sending it ends unknown without a call.
  const auto calls = static_cast<std::int64_t>(titles.size());
  const std::int64_t done_runs = count(
      "SELECT count(*) FROM flow_run r JOIN flow f ON f.id = r.flow_id WHERE "
      "f.template_id = 'paper_trail_notion' AND r.state = 'done'");
  const std::int64_t unknown_runs = count(
      "SELECT count(*) FROM flow_run r JOIN flow f ON f.id = r.flow_id WHERE "
      "f.template_id = 'paper_trail_notion' AND r.state = 'unknown'");
  EXPECT_GE(calls, done_runs) << "a tool call for every done run";
  EXPECT_LE(calls, done_runs + unknown_runs) << "and at most the unknown ones besides";

  // Approved model calls (web searches, contract comparisons) as the model server received
  // them: at most one per message.
  std::vector<std::string> outside;
  static const std::regex tag("item-([0-9]+)");
  for (const auto& request : model_.requests()) {
    const auto body = request.json();
    bool searched = false;
    for (const auto& t : body.value("tools", json::array())) {
      searched = searched || t.value("name", "") == "web_search";
    }
    static const std::regex rent("\\[p1\\] Rent ([0-9]+)");
    std::smatch found;
    if (std::regex_search(request.body, found, rent)) {
      outside.push_back("compare " + found[1].str());
    } else if (searched) {
      ASSERT_TRUE(std::regex_search(request.body, found, tag)) << request.body.substr(0, 400);
      outside.push_back("search " + found[1].str());
    }
  }
  EXPECT_FALSE(outside.empty());
  for (const auto& [call, n] : tally(outside)) EXPECT_EQ(n, 1) << call << " made " << n << " times";

  // Saved files: each once under its own name, none numbered as a second copy.
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(".")) saved.push_back(name);
  }
  for (const auto& name : saved) {
    EXPECT_TRUE(std::regex_match(name, std::regex("invoice-[0-9]+\\.pdf"))) << name;
  }
  const auto saves = [&](const char* state) {
    return count(
        "SELECT count(*) FROM flow_step s JOIN flow_run r ON r.id = s.run_id JOIN flow f ON f.id = "
        "r.flow_id WHERE f.template_id = 'important_documents' AND s.step_id = '02' AND s.state = "
        "'" +
        std::string(state) + "'");
  };
  const auto files = static_cast<std::int64_t>(saved.size());
  EXPECT_GE(files, saves("done")) << "one file for each finished save";
  EXPECT_LE(files, saves("done") + saves("unknown")) << "and at most one for an interrupted one";

  // Rows written inside the machine: no fact, track action or reminder timer twice.
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT content FROM knowledge_item GROUP BY content "
                  "HAVING count(*) > 1)"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'track'"),
            count("SELECT count(*) FROM flow_step s JOIN flow_run r ON r.id = s.run_id JOIN flow f "
                  "ON f.id = r.flow_id WHERE f.template_id = 'auto_track' AND s.step_id = '00' AND "
                  "s.state = 'done'"))
      << "one track action for each track step, none twice";
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT target FROM scheduled_job WHERE kind = "
                  "'todo_reminder' GROUP BY target HAVING count(*) > 1)"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_job WHERE kind = 'todo_reminder'"), 1);
  EXPECT_EQ(tally(lines("notified")).count("todo:1"), 1u) << "the due to-do was shown";
}

}  // namespace
}  // namespace orvel::flows
