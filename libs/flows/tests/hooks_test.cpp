// The trigger hooks on the real store and kernel job queue: the event flags (new, outgoing,
// hydrate origin, body), scope, classification and sent outcomes, the duplicate checks of
// enqueue_run; and mail synced from the fake Google server through the sync engine with the
// hooks joined: the new mail starts its run, the body arriving while the run's job is
// leased queues it again, and the next pass gets past the wait.
#include "orvel/flows/hooks.h"

#include <functional>

#include "fixture.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/kernel.h"
#include "orvel/sync/pipeline.h"

namespace orvel::flows {
namespace {

using ::testing::ElementsAre;

// Builds an unsaved row: id 0 is a placeholder, and tests work with the id that insert_flow
// returns. The template id doubles as the name, and params stay empty.
FlowRow flow_def(const std::string& tpl, std::vector<AccountId> accounts, bool enabled) {
  return FlowRow{.id = FlowId(0),
                 .template_id = tpl,
                 .template_version = 1,
                 .name = tpl,
                 .params = {},
                 .account_ids = std::move(accounts),
                 .enabled = enabled,
                 .created_at = 1};
}

// gtest builds a new fixture object for each test, so accounts 1 and 2 are set up afresh every
// time. Most tests follow one path: store a workflow, store a message, hand the hook an event
// inside a write transaction, then read flow_run and ai_job back.
class Hooks : public testing::FlowsTest {
 protected:
  Hooks() {
    add_account(1);
    add_account(2);
  }
  // Stores the workflow in a write transaction of its own and returns its id. A failed insert is
  // reported by EXPECT, since ASSERT cannot be used in a function that returns a value, and the
  // caller then goes on with id 0.
  FlowId flow(const std::string& tpl, std::vector<AccountId> accounts = {AccountId(1)},
              bool enabled = true) {
    const auto row = flow_def(tpl, std::move(accounts), enabled);
    auto id =
        writing([&](::orvel::store::WriteTx& tx) { return store::insert_flow(tx.conn(), row); });
    EXPECT_TRUE(id.has_value());
    return id.value_or(FlowId(0));
  }
  // The message must already be stored, because the conversation is looked up from its row. The
  // account is fixed at 1, so a message of another account cannot be described with this helper.
  // `fresh` becomes the event's metadata flag and `body` its with_body flag; `remote` matters to
  // the tests that match a sent message with its outbox row.
  kernel::IngestedMessage event(std::int64_t message, bool fresh, bool outgoing, bool body,
                                std::string source = "drain", std::string remote = "r") {
    kernel::IngestedMessage e;
    e.account = AccountId(1);
    e.message = contract::ids::MessageId(message);
    e.conversation = contract::ids::ThreadId(
        count("SELECT conversation_id FROM message WHERE id = " + std::to_string(message)));
    e.remote_id = std::move(remote);
    e.source = std::move(source);
    e.metadata = fresh;
    e.is_outgoing = outgoing;
    e.with_body = body;
    return e;
  }
  // Calls the hook directly, without a sync engine, and passes its result through, so a test can
  // tell a hook that failed from one that succeeded and started nothing.
  Result<void> ingest(const kernel::IngestedMessage& e) {
    return writing([&](::orvel::store::WriteTx& tx) { return on_message_store(tx, *ports_, e); });
  }
  // Every run as "<flow>:<key>", in id order.
  std::vector<std::string> runs() {
    // Tests compare this list with exact strings such as "3:new:7" for workflow 3 and message 7.
    // Ordering by id puts the newest run last, which the classification test relies on when it
    // takes back().
    std::vector<std::string> out;
    reading([&](const ::orvel::store::Connection& c) {
      auto st = c.prepare("SELECT flow_id, trigger_key FROM flow_run ORDER BY id");
      while (st && st->step().value_or(false)) {
        out.push_back(std::to_string(st->column_int64(0)) + ":" + st->column_text(1));
      }
      return 0;
    });
    return out;
  }
  // The remote id also goes into the "t-" argument, so tests give every message a remote id of its
  // own.
  std::int64_t message(std::int64_t account, const std::string& remote) {
    return add_message(account, remote, "t-" + remote, 10).value();
  }
  // Gives the input version of the run's queued job as text, or "-" when it has no job. A started
  // run reads "1", and "2" once something has queued it again. Just the first row is looked at, so
  // extra jobs for the same run would go unnoticed here.
  std::string run_job(std::int64_t run) {
    const auto v = jobs("workflow", "run:" + std::to_string(run));
    return v.empty() ? "-" : std::to_string(v[0]);
  }
  // The workflow id is part of the lookup because several workflows can hold a run with the same
  // key, as the two auto_track workflows do for one sent message. Callers read 0 as no such run.
  std::int64_t run_of(FlowId flow, const std::string& key) {
    return count("SELECT id FROM flow_run WHERE trigger_key = '" + key +
                 "' AND flow_id = " + std::to_string(flow.value()));
  }
};

TEST_F(Hooks, TheFlagsOfAStoredMessage) {
  // Of these four workflows this one alone should start runs. The other three differ from it in
  // one respect each, and the unknown template must also not make the hook fail for the workflow
  // beside it.
  const auto f = flow("important_documents");          // newMessage without a view
  flow("important_documents", {AccountId(2)});         // another account
  flow("important_documents", {AccountId(1)}, false);  // disabled
  flow("not_a_template");
  struct Case {
    const char* name;
    bool fresh, outgoing, body;
    const char* source;
    bool starts;
  };
  // A start needs a fresh, incoming message whose source does not begin with "hydrate:". The bare
  // word "hydrate" has no colon and so still starts a run, which pins the check to the whole
  // prefix.
  const std::vector<Case> cases = {
      {"new incoming", true, false, false, "drain", true},
      {"hydrate origin", true, false, false, "hydrate:drain", false},
      {"plain hydrate word", true, false, false, "hydrate", true},
      {"outgoing", true, true, false, "drain", false},
      {"outgoing hydrate", true, true, true, "hydrate:x", false},
      {"not new", false, false, true, "drain", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new message per case keeps the duplicate check out of the result: with a shared message,
    // the run of the first case would block the third.
    const auto m = message(1, "m" + std::to_string(n++));
    ASSERT_TRUE(ingest(event(m, c.fresh, c.outgoing, c.body, c.source)).has_value()) << c.name;
    const auto key = std::to_string(f.value()) + ":new:" + std::to_string(m);
    const auto all = runs();
    EXPECT_EQ(std::ranges::find(all, key) != all.end(), c.starts) << c.name;
  }
  // Two runs are expected, from "new incoming" and "plain hydrate word". A start by the workflow
  // of account 2, the disabled one or the unknown template would raise the count even though the
  // loop above looks for one key.
  EXPECT_EQ(runs().size(), 2u) << "only the matching workflow of the account, enabled";
  const auto first = count("SELECT min(id) FROM flow_run");
  EXPECT_EQ(run_job(first), "1");
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE state = 'running' AND account_ids_json = "
                  "'[1]' AND thread_id IS NOT NULL AND dry_run = 0"),
            2);
  // The same event again starts nothing.
  const auto before = runs();
  // The message is taken from the run itself, which also shows that the run recorded it. The event
  // repeats the flags that started that run, so the existing run is the one thing that can stop a
  // second.
  const auto m0 = count("SELECT message_id FROM flow_run WHERE id = " + std::to_string(first));
  ASSERT_TRUE(ingest(event(m0, true, false, false)).has_value());
  EXPECT_EQ(runs(), before);
}

// A workflow whose scope does not read as a list of account ids (a damaged page, an older
// version's row) holds no account, as the stored workflow reads: new mail still starts the
// workflows beside it.
TEST_F(Hooks, AScopeThatDoesNotReadHoldsNoAccount) {
  // The healthy workflow in the same account is the control: if one unreadable scope failed the
  // whole hook, the ingest would return an error or this workflow would miss its run.
  const auto f = flow("important_documents");
  int n = 0;
  // The values cover text that is not JSON, JSON that is not an array, and arrays with an element
  // that is not an integer. "[1,\"x\"]" and "[1.0]" show that one bad element empties the whole
  // scope and that a real number is not taken for account 1.
  for (const char* scope : {"{", "{\"a\":1}", "[1,\"x\"]", "[1.0]", "[\"1\"]", "1"}) {
    const auto broken = flow("important_documents");
    exec("UPDATE flow SET scope_json = '" + std::string(scope) +
         "' WHERE id = " + std::to_string(broken.value()));
    const auto m = message(1, "s" + std::to_string(n++));
    ASSERT_TRUE(ingest(event(m, true, false, false)).has_value()) << scope;
    EXPECT_EQ(
        count("SELECT count(*) FROM flow_run WHERE flow_id = " + std::to_string(broken.value())), 0)
        << scope;
    EXPECT_NE(run_of(f, "new:" + std::to_string(m)), 0) << scope;
    // Switching the broken workflow off leaves the next round with one unreadable scope, so a
    // failure points at the value named in its message.
    exec("UPDATE flow SET enabled = 0 WHERE id = " + std::to_string(broken.value()));
  }
}

TEST_F(Hooks, TheBodyQueuesWaitingRunsAgain) {
  const auto f = flow("important_documents");
  const auto m = message(1, "w");
  ASSERT_TRUE(ingest(event(m, true, false, false)).has_value());
  const auto waiting = run_of(f, "new:" + std::to_string(m));
  EXPECT_EQ(run_job(waiting), "1");
  // The event is not fresh, so it cannot start a run; the version can go from 1 to 2 only because
  // the body queued the waiting run again. The hydrate source bars starts but not this step.
  ASSERT_TRUE(ingest(event(m, false, false, true, "hydrate:bodies")).has_value());
  EXPECT_EQ(run_job(waiting), "2") << "a body of a hydrate origin still counts";

  // Body and headers in one ingest: the new run is queued once, at version 1.
  const auto both = message(1, "both");
  // This one event both starts a run and brings a body. If the body step also picked up the run
  // just created, its job would read 2 instead of 1.
  ASSERT_TRUE(ingest(event(both, true, false, true)).has_value());
  EXPECT_EQ(run_job(run_of(f, "new:" + std::to_string(both))), "1");

  // A run whose condition is decided waits for nothing.
  const auto later = message(1, "later");
  ASSERT_TRUE(ingest(event(later, true, false, false)).has_value());
  const auto decided = run_of(f, "new:" + std::to_string(later));
  // The row is written by hand so that the condition counts as decided without driving the run. A
  // body can no longer change that decision, so the job has to stay at version 1 after the next
  // ingest.
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash) VALUES (" +
       std::to_string(decided) + ", 'cond', 'done', x'')");
  ASSERT_TRUE(ingest(event(later, false, false, true)).has_value());
  EXPECT_EQ(run_job(decided), "1");
}

TEST_F(Hooks, ClassificationStartsViewTriggersOncePerMessage) {
  const auto paper = flow("paper_trail_notion");
  const auto knowledge = flow("knowledge_extraction");
  const auto fresh = flow("important_documents");
  const auto m = message(1, "c");
  // Classifies the same message `m` on every call, so the calls build on each other: what an
  // earlier one started is what the duplicate check sees in a later one.
  auto classify = [&](contract::enums::Category category) {
    kernel::ClassificationOutcome outcome;
    outcome.account_id = AccountId(1);
    outcome.conversation_id = contract::ids::ThreadId(
        count("SELECT conversation_id FROM message WHERE id = " + std::to_string(m)));
    outcome.category = category;
    return writing([&](::orvel::store::WriteTx& tx) {
      return on_classified_store(tx, *ports_, contract::ids::MessageId(m), outcome);
    });
  };
  // The plain new mail workflow gets its run first, so that the classification below meets a
  // message that already has a run under another key kind.
  ASSERT_TRUE(ingest(event(m, true, false, false)).has_value());
  ASSERT_TRUE(classify(contract::enums::Category::kPaperTrail).has_value());
  const std::string id = std::to_string(m);
  EXPECT_THAT(runs(), ElementsAre(std::to_string(fresh.value()) + ":new:" + id,
                                  std::to_string(paper.value()) + ":classified:" + id))
      << "a new: run does not block a classified: start";
  // Primary: the knowledge workflow starts only with its AI switch on.
  ASSERT_TRUE(classify(contract::enums::Category::kPrimary).has_value());
  EXPECT_EQ(runs().size(), 2u);
  // The call just before was refused for lack of this row. The next one repeats it with the same
  // message and category, which also shows that a refusal leaves nothing behind that would block a
  // later start.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledge', 'true', 0)");
  ASSERT_TRUE(classify(contract::enums::Category::kPrimary).has_value());
  EXPECT_EQ(runs().back(), std::to_string(knowledge.value()) + ":classified:" + id);
  const auto before = runs();
  // The paper trail workflow already has its classified: run for this message from the first call,
  // so the list stays at three runs.
  ASSERT_TRUE(classify(contract::enums::Category::kPaperTrail).has_value());
  EXPECT_EQ(runs(), before) << "classified again: nothing new";
}

// The knowledge workflow starts on classification only while its feature (under the master
// switch) is on and automatic extraction is not the boolean false.
TEST_F(Hooks, KnowledgeStartsOnlyWhileItsSwitchesHold) {
  const auto knowledge = flow("knowledge_extraction");
  struct Case {
    const char* name;
    const char* settings;  // rows of (scope, key, value_json)
    bool starts;
  };
  // The first case has no row for the master switch or for automatic extraction, so both count as
  // on when absent. The feature switch is the opposite: without its row nothing starts, as the
  // last case shows. The value 0 is not the boolean false and therefore does not turn automatic
  // extraction off.
  const std::vector<Case> cases = {
      {"feature on", "('global','ai.knowledge','true')", true},
      {"master switch off", "('global','ai.knowledge','true'), ('global','ai.enabled','false')",
       false},
      {"automatic off", "('global','ai.knowledge','true'), ('global','ai.knowledgeAuto','false')",
       false},
      {"automatic not a boolean",
       "('global','ai.knowledge','true'), ('global','ai.knowledgeAuto','0')", true},
      {"feature off", "('global','ai.knowledgeAuto','true')", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Clears the rows of the previous case; otherwise its 'ai.knowledge' row would still be there
    // in "feature off" and the workflow would start.
    exec("DELETE FROM setting");
    // SQLite names the columns of a VALUES list column1, column2 and so on. Selecting from it lets
    // a case hold one or several three-part rows while updated_at is filled in here as 0.
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) SELECT column1, column2, "
        "column3, 0 FROM (VALUES " +
        std::string(c.settings) + ")");
    const auto m = message(1, "k" + std::to_string(n++));
    kernel::ClassificationOutcome outcome;
    outcome.account_id = AccountId(1);
    outcome.conversation_id = contract::ids::ThreadId(
        count("SELECT conversation_id FROM message WHERE id = " + std::to_string(m)));
    outcome.category = contract::enums::Category::kPrimary;
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return on_classified_store(tx, *ports_, contract::ids::MessageId(m), outcome);
                }).has_value())
        << c.name;
    const auto all = runs();
    const auto key = std::to_string(knowledge.value()) + ":classified:" + std::to_string(m);
    EXPECT_EQ(std::ranges::find(all, key) != all.end(), c.starts) << c.name;
  }
}

TEST_F(Hooks, EnqueueRunRefusesASecondRunOfTheSameKindForAMessage) {
  // Accounts 3 and 5 are not among the fixture's accounts. enqueue_run is handed the workflow row
  // directly, so the scope serves here just as data to be copied into the run.
  const auto f = flow("paper_trail_notion", {AccountId(3), AccountId(5)});
  // The row is read back from the store because the one passed to the insert still carries id 0.
  const auto row = *flow_row(f);
  auto start = [&](const std::string& key, std::optional<std::int64_t> message) {
    return writing([&](::orvel::store::WriteTx& tx) {
      return runner::enqueue_run(tx, *ports_, row, key, message, std::nullopt);
    });
  };
  ASSERT_TRUE(start("classified:9", 7).has_value());
  // The key text differs from "classified:9", but the part before the colon and the message are
  // the same, and that is enough to refuse. A refusal is a successful result holding an empty
  // optional, not an error, hence the dereference before the comparison.
  EXPECT_EQ(*start("classified:7", 7), std::nullopt);
  const auto fresh = start("new:7", 7);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ(run_job((*fresh)->value()), "1");
  // The two runs are classified:9 and new:7; the refused classified:7 left no row.
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE account_ids_json = '[3,5]'"), 2);
  // With no message to compare, the full key decides: the first "sent:ob" starts and its repeat is
  // refused.
  ASSERT_TRUE(start("sent:ob", std::nullopt)->has_value());
  EXPECT_EQ(*start("sent:ob", std::nullopt), std::nullopt);
  ASSERT_TRUE(start("plain", 7)->has_value()) << "a key without a colon is not checked";
  // An empty scope gives an empty account snapshot, not a missing one.
  const auto bare = *flow_row(flow("paper_trail_notion", {}));
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return runner::enqueue_run(tx, *ports_, bare, "sent:bare", std::nullopt,
                                           std::nullopt);
              })->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE trigger_key = 'sent:bare' AND "
                  "account_ids_json = '[]'"),
            1);
}

TEST_F(Hooks, SentMailStartsRunsThatLearnTheirMessageWhenItArrives) {
  const auto one = flow("auto_track");
  const auto two = flow("auto_track");
  const std::string uuid = "0190a0b0-0000-7000-8000-000000000001";
  // Two columns matter to the hook here: account_id, which tells whose workflows to start while no
  // message is known, and sent_remote_id, which later ties the arriving copy to these runs.
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, sent_remote_id, action_id, created_at) VALUES ('" +
      uuid + "', 'd', 1, 1, 1, '<x@y>', 's1', x'00', 0, 'sent', 'remote-sent', 'a', 0)");
  auto sent = [&](const std::string& id) {
    const auto uuid = contract::Uuid::parse(id);
    EXPECT_TRUE(uuid.has_value());
    const contract::ids::OutboxId outbox(*uuid);
    return writing([&](::orvel::store::WriteTx& tx) {
      return on_sent_store(tx, *ports_, outbox, std::nullopt);
    });
  };
  ASSERT_TRUE(sent(uuid).has_value());
  EXPECT_EQ(runs().size(), 2u);
  // With neither an outbox row nor a message there is no account to match workflows against. The
  // hook still reports success, so a missing row does not fail the caller's transaction.
  ASSERT_TRUE(sent("0190a0b0-0000-7000-8000-000000000002").has_value());
  EXPECT_EQ(runs().size(), 2u) << "no outbox row and no message: nothing";

  // Without its outbox row the sent message names the account, and the runs know it at once.
  const std::string lost = "0190a0b0-0000-7000-8000-000000000003";
  const auto known = message(1, "known-sent");
  const auto uuid_lost = contract::Uuid::parse(lost);
  ASSERT_TRUE(uuid_lost.has_value());
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return on_sent_store(tx, *ports_, contract::ids::OutboxId(*uuid_lost),
                                     contract::ids::MessageId(known));
              }).has_value());
  // Both workflows start, and thread_id is filled as well as message_id, with the conversation
  // taken from the message. These runs are linked from the start, so the arrival tested below
  // leaves them alone.
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE trigger_key = 'sent:" + lost +
                  "' AND message_id = " + std::to_string(known) + " AND thread_id = " +
                  std::to_string(count("SELECT conversation_id FROM message WHERE id = " +
                                       std::to_string(known)))),
            2);
  // A message of an account outside the workflows' scope starts nothing.
  const std::string other = "0190a0b0-0000-7000-8000-000000000004";
  const auto foreign = message(2, "foreign-sent");
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return on_sent_store(tx, *ports_,
                                     contract::ids::OutboxId(*contract::Uuid::parse(other)),
                                     contract::ids::MessageId(foreign));
              }).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE trigger_key = 'sent:" + other + "'"), 0);

  // The provider's copy arrives: both runs are linked and queued again.
  const auto m = message(1, "remote-sent");
  exec("UPDATE message SET is_outgoing = 1 WHERE id = " + std::to_string(m));
  // The event's remote id equals the sent_remote_id of the outbox row, whose id is the part after
  // "sent:" in the run keys. That chain leads from the message to the two waiting runs. Being
  // outgoing, the message starts no run of its own.
  ASSERT_TRUE(ingest(event(m, true, true, true, "drain", "remote-sent")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE message_id = " + std::to_string(m)), 2);
  for (const auto f : {one, two}) EXPECT_EQ(run_job(run_of(f, "sent:" + uuid)), "2");

  // Only running, non-dry runs still without a message are linked: a second copy under the
  // same remote id leaves the linked runs alone, and a dry or finished run is never linked.
  const auto three = flow("auto_track");
  // Adds two runs under the same key that also lack a message: a dry one, and one already done.
  // They differ from a linkable run in just that one respect each.
  exec("INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at) VALUES (" +
       std::to_string(one.value()) + ", 'sent:" + uuid + "', 1, 'running', 0), (" +
       std::to_string(three.value()) + ", 'sent:" + uuid + "', 0, 'done', 0)");
  // The stored row needs a remote id of its own, while the event below repeats "remote-sent", so
  // the hook finds the same outbox row a second time.
  const auto copy = message(1, "remote-sent-copy");
  exec("UPDATE message SET is_outgoing = 1 WHERE id = " + std::to_string(copy));
  ASSERT_TRUE(ingest(event(copy, true, true, true, "drain", "remote-sent")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE message_id = " + std::to_string(m)), 2);
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE message_id = " + std::to_string(copy)), 0);
}

// Mail synced from the fake Google server, with the flows hooks joined to the engine.
class SyncedTriggers : public sync::testing::BodyEngineTest {
 protected:
  // The order matters: the context is built from the kernel, the ports from the context, and the
  // hooks take the ports, so the engine comes last. Assigning engine_ puts an engine with the flow
  // hooks in the place the base class's sync helpers use.
  SyncedTriggers() {
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    ctx_.emplace(builder.build());
    ports_ = std::make_shared<ports::KernelPorts>(*ctx_);
    engine_ = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                  .settings(settings_)
                  .hooks({std::make_shared<FlowHooks>(ports_)})
                  .build();
    const auto row = flow_def("important_documents", {kAccount}, true);
    // The callback returns success whatever the insert gives, so a failed insert shows up through
    // the inner expectation and not through `id`.
    auto id = db().write(
        [&](::orvel::store::WriteTx& tx) -> std::expected<void, ::orvel::store::StoreError> {
          EXPECT_TRUE(store::insert_flow(tx.conn(), row).has_value());
          return {};
        });
    EXPECT_TRUE(id.has_value());
  }

  // The kernel is built with the bus and this context's executor. Members are destroyed in reverse
  // order, so keeping io_ and bus_ above kernel_ makes both outlive it.
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
  std::optional<kernel::Ctx> ctx_;
  std::shared_ptr<ports::KernelPorts> ports_;
};

TEST_F(SyncedTriggers, ABodyArrivingWhileTheRunsJobIsLeasedGetsASecondPass) {
  // Syncing in metadata format first delivers the headers without the body, which is what starts
  // the run and leaves it waiting.
  add_raw("d1", sync::testing::letter_raw("Contract attached", "Please sign.", std::nullopt));
  sync_in({"d1"}, kernel::provider::MessageFormat::kMetadata);
  const auto run = count("SELECT id FROM flow_run WHERE trigger_key LIKE 'new:%'");
  ASSERT_GT(run, 0);
  const std::string subject = "'run:" + std::to_string(run) + "'";
  EXPECT_EQ(count("SELECT input_version FROM ai_job WHERE subject_key = " + subject), 1);

  // The first pass, under the job's lease: the body is not there, the run waits.
  exec("UPDATE ai_job SET state = 'running' WHERE subject_key = " + subject);
  Flows flows(db(), ports_);
  auto first = orvel::testing::run(io_, flows.drive(*ctx_, FlowRunId(run)));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->status, RunState::kRunning);
  // The waiting pass must leave no step behind. A 'cond' step recorded as done would mark the
  // condition as decided, and the body would then not queue the run again.
  EXPECT_EQ(count("SELECT count(*) FROM flow_step WHERE run_id = " + std::to_string(run)), 0);

  // The body arrives while the job is still leased: queued again with a higher version.
  sync_in({"d1"}, kernel::provider::MessageFormat::kRaw);
  EXPECT_EQ(count("SELECT input_version FROM ai_job WHERE subject_key = " + subject), 2);
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 1) << "the body starts no second run";

  // The second pass gets past the wait: the model question is due, and without a model
  // service the run fails with the error recorded on it.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.workflows', 'true', 0)");
  // A failing run is an outcome, not an error of the call: drive() returns a value, and the
  // failure is in its status.
  auto second = orvel::testing::run(io_, flows.drive(*ctx_, FlowRunId(run)));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, RunState::kFailed);
}

// Before the kernel context exists the late ports refuse everything; ports over a context
// without the services write nothing; bound (once: a second binding is not taken), a workflow
// job is queued at priority 2.
TEST_F(Hooks, PortsRefuseUntilBoundAndQueueWorkflowsAtPriorityTwo) {
  auto late = std::make_shared<ports::LateFlowPorts>();
  const auto bare = std::make_shared<ports::KernelPorts>(kernel::Ctx::builder().build());
  struct Case {
    std::shared_ptr<ports::FlowPorts> ports;
    std::string message;
  };
  // Both objects go through the same checks and differ in the message alone, so a refusal can be
  // traced to its cause. `late` has to stay unbound until this loop is over.
  for (const auto& c : {Case{late, "flows not bound"}, Case{bare, "service not wired"}}) {
    const auto queued = writing([&](::orvel::store::WriteTx& tx) {
      return c.ports->enqueue_job(tx, kernel::JobKind::kWorkflow, "run:5", 1);
    });
    ASSERT_FALSE(queued.has_value()) << c.message;
    EXPECT_THAT(queued.error(), ApiErrorIs(ErrorCode::kInternal, c.message));
    const auto scheduled = writing([&](::orvel::store::WriteTx& tx) {
      return c.ports->schedule(tx, kernel::DueKind::kFlowDaily, "flow:5", kNow);
    });
    ASSERT_FALSE(scheduled.has_value()) << c.message;
    EXPECT_THAT(scheduled.error(), ApiErrorIs(ErrorCode::kInternal, c.message));
    // The other five slots refuse the same way, and write nothing.
    const auto caller = kernel::Caller::ui("main");
    using Refused = std::function<std::optional<ApiError>(::orvel::store::WriteTx&)>;
    // The five calls return results of different types; reducing each to an optional error lets
    // them share one table. An empty optional means the call went through, which the loop below
    // treats as a failure.
    auto error_of = [](const auto& result) -> std::optional<ApiError> {
      if (result) return std::nullopt;
      return result.error();
    };
    const std::vector<std::pair<const char*, Refused>> slots = {
        {"request_approval",
         [&](::orvel::store::WriteTx& tx) {
           kernel::ApprovalRequest ask;
           ask.caller = caller;
           ask.expires_at = kNow + 60'000;
           return error_of(c.ports->request_approval(tx, ask));
         }},
        {"consume_approval",
         [&](::orvel::store::WriteTx& tx) {
           return error_of(c.ports->consume_approval(tx, caller, contract::ids::ApprovalId(),
                                                     kernel::Digest{}));
         }},
        {"apply_action",
         [&](::orvel::store::WriteTx& tx) {
           return error_of(c.ports->apply_action(tx, caller, contract::actions::ActionRequest{}));
         }},
        {"propose",
         [&](::orvel::store::WriteTx& tx) {
           return error_of(c.ports->propose(tx, kernel::SuggestionProposal{}));
         }},
        {"create_ai_draft",
         [&](::orvel::store::WriteTx& tx) {
           return error_of(c.ports->create_ai_draft(tx, kernel::NewAiDraft{}));
         }},
    };
    for (const auto& [slot, call] : slots) {
      std::optional<ApiError> refused;
      (void)writing([&](::orvel::store::WriteTx& tx) -> Result<void> {
        // The error is carried out through `refused` while the callback itself returns success. A
        // row written before the refusal is thus not hidden by a failed transaction, and the
        // approval count after the loop would show it.
        refused = call(tx);
        return {};
      });
      ASSERT_TRUE(refused.has_value()) << slot << " " << c.message;
      EXPECT_THAT(*refused, ApiErrorIs(ErrorCode::kInternal, c.message)) << slot;
      EXPECT_FALSE(refused->retryable) << slot;
    }
  }
  // These checks have to come before the binding, since the same subject "run:5" is queued for
  // real further down.
  EXPECT_TRUE(jobs("workflow", "run:5").empty());
  EXPECT_TRUE(timers("flow_daily", "flow:5").empty());
  EXPECT_EQ(count("SELECT count(*) FROM approval"), 0);

  late->bind(ports_);
  // The first binding holds: a later one over another context is not taken.
  late->bind(bare);
  // Success here also proves which binding holds: had the second one replaced the first, the call
  // would end in "service not wired".
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return late->enqueue_job(tx, kernel::JobKind::kWorkflow, "run:5", 1);
              }).has_value());
  EXPECT_EQ(count("SELECT priority FROM ai_job WHERE subject_key = 'run:5'"), 2);
}

}  // namespace
}  // namespace orvel::flows

namespace orvel::flows {
namespace {
// The provider's copy links only runs of its own account's outbox rows; a body queues again
// only running, non-dry runs of a new: or classified: key.
TEST_F(Hooks, ArrivingMailTakesUpOnlyItsAccountsAndWaitingRuns) {
  const auto one = flow("auto_track");
  const std::string uuid = "0190a0b0-0000-7000-8000-0000000000a1";
  // An outbox row of account 2 that went out under the same remote id.
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, sent_remote_id, action_id, created_at) VALUES ('" +
      uuid + "', 'd', 1, 2, 1, '<x@y>', 's1', x'00', 0, 'sent', 'same-remote', 'a', 0)");
  exec("INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at) VALUES (" +
       std::to_string(one.value()) + ", 'sent:" + uuid + "', 0, 'running', 0)");
  const auto m = message(1, "same-remote");
  ASSERT_TRUE(ingest(event(m, true, true, true, "drain", "same-remote")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE message_id IS NOT NULL"), 0);

  const auto f = flow("important_documents");
  const auto w = message(1, "w2");
  // The runs are inserted by hand and have no jobs, so a job found afterwards can come only from
  // the ingest below. Each of the first four breaks one condition: paused, done, dry, or a sent:
  // key.
  for (const char* state : {"paused", "done"}) {
    exec(
        "INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at, message_id) "
        "VALUES (" +
        std::to_string(f.value()) + ", 'new:" + state + "', 0, '" + state + "', 0, " +
        std::to_string(w) + ")");
  }
  exec(
      "INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at, message_id) "
      "VALUES (" +
      std::to_string(f.value()) + ", 'new:dry', 1, 'running', 0, " + std::to_string(w) + ")");
  exec(
      "INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at, message_id) "
      "VALUES (" +
      std::to_string(f.value()) + ", 'sent:x', 0, 'running', 0, " + std::to_string(w) + ")");
  exec(
      "INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at, message_id) "
      "VALUES (" +
      std::to_string(f.value()) + ", 'classified:ok', 0, 'running', 0, " + std::to_string(w) + ")");
  ASSERT_TRUE(ingest(event(w, false, false, true)).has_value());
  for (const char* key : {"new:paused", "new:done", "new:dry", "sent:x"}) {
    // "-" means that no job exists at all, which is stricter than a version that stayed the same.
    EXPECT_EQ(run_job(run_of(f, key)), "-") << key;
  }
  // This run had no job before, so 2 is the version that the body's queueing brings with it, not a
  // step up from a stored 1.
  EXPECT_EQ(run_job(run_of(f, "classified:ok")), "2");
}
}  // namespace
}  // namespace orvel::flows
