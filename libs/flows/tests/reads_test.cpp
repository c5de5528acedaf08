// The read transactions on a real store: the workflow list with its newest real run, run
// history pages with their steps, the time-stamping address, a thread's messages for an
// export, and the to-dos around a reminder.
#include "orvel/flows/reads.h"

#include <limits>

#include "fixture.h"
#include "orvel/flows/files.h"
#include "orvel/store/blob.h"

namespace orvel::flows {
namespace {

using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Fixture with accounts 1 and 2 and helpers that write flows and runs in write transactions
// through the store's own functions. The tests use raw SQL through exec for rows the helpers
// cannot make, such as dry runs, unknown states or hand-written step results.
class FlowReads : public testing::FlowsTest {
 protected:
  FlowReads() {
    add_account(1);
    add_account(2);
  }

  // Inserts an enabled flow that covers account 1 only, with the template id doubling as its name.
  // Callers must use the returned id, not the 0 put in the row. The template id need not name a
  // known template: the history test passes a retired one.
  FlowId flow(const std::string& template_id) {
    FlowRow row{.id = FlowId(0),
                .template_id = template_id,
                .template_version = 1,
                .name = template_id,
                .params = {},
                .account_ids = {AccountId(1)},
                .enabled = true,
                .created_at = 1};
    return *writing(
        [&](::orvel::store::WriteTx& tx) { return store::insert_flow(tx.conn(), row); });
  }
  // Inserts a run of the flow for account 1, created at the given time and optionally tied to a
  // thread. The result is unwrapped twice because insert_run wraps its id one layer deeper than
  // insert_flow does. Give each run of a flow its own key, as the tests here do.
  FlowRunId run(FlowId flow, const std::string& key, std::int64_t at,
                std::optional<std::int64_t> thread = std::nullopt) {
    auto id = writing([&](::orvel::store::WriteTx& tx) {
      return store::insert_run(tx.conn(), flow, key, std::vector<AccountId>{AccountId(1)},
                               std::nullopt, thread, at);
    });
    return **id;
  }
  // Reads one history page. The check is an EXPECT because gtest's ASSERT macros return without a
  // value and so cannot be used in a function that returns one.
  contract::wire::Page<FlowRun> history(FlowRunsInput in) {
    auto page = reading([&](const auto& c) { return reads::run_history(c, in); });
    EXPECT_TRUE(page.has_value());
    return *page;
  }
};

TEST_F(FlowReads, ListShowsTheNewestRealRunOnly) {
  // A store without flows gives an empty list, not an error.
  EXPECT_THAT(*reading([](const auto& c) { return reads::flow_list(c); }), IsEmpty());
  const auto a = flow("auto_track");
  const auto b = flow("todo_reminders");
  // This dry run is the only run of the second flow, so a list that forgot to leave dry runs out
  // would show 99 and done for it.
  exec("INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at) VALUES (" +
       std::to_string(b.value()) + ", 'dry', 1, 'done', 99)");
  run(a, "one", 10);
  // Both runs are created at 10, so time alone cannot choose between them. The one inserted later
  // has to count as the newest, and its failed state below shows which one was taken.
  const auto newer = run(a, "two", 10);
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return store::set_run_state(tx.conn(), newer, RunState::kFailed,
                                            ErrorCode::kInternal, 20);
              }).has_value());
  const auto list = *reading([](const auto& c) { return reads::flow_list(c); });
  ASSERT_THAT(list, SizeIs(2));
  EXPECT_EQ(list[0].flow_id, a);
  // The time shown is the run's creation time, 10, not the 20 passed with the later state change.
  EXPECT_EQ(list[0].last_run_at, Ts(10));
  EXPECT_EQ(list[0].last_status, RunState::kFailed);
  // With only a dry run behind it, the flow is still listed, but with neither a time nor a status.
  EXPECT_FALSE(list[1].last_run_at.has_value());
  EXPECT_FALSE(list[1].last_status.has_value());
}

TEST_F(FlowReads, HistoryPagesCarryTheirStepsAndTheRevision) {
  const auto a = flow("auto_track");
  const auto gone = flow("retired_template");
  // Sixty runs created at 100 to 159, alternating between threads 7 and 8, so each thread gets 30.
  for (int i = 0; i < 60; ++i) run(a, "r" + std::to_string(i), 100 + i, i % 2 == 0 ? 7 : 8);
  const auto orphan = run(gone, "o", 1000);
  // A step row does exist for the retired template's run, so the empty step list expected below
  // comes from the template being unknown and not from a lack of rows.
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json) VALUES (" +
       std::to_string(orphan.value()) + ", '00', 'done', x'01', NULL)");

  auto first = history({});
  // With no limit given a page holds 50 of the 61 runs, which leaves 11 for the page behind the
  // cursor.
  EXPECT_THAT(first.items, SizeIs(50));
  ASSERT_TRUE(first.next_cursor.has_value());
  // The retired template's run comes first (newest) and shows no steps.
  EXPECT_EQ(first.items[0].flow_run_id, orphan);
  EXPECT_THAT(first.items[0].steps, IsEmpty());
  // No step row was written for this run, yet it shows one pending step: the steps come from the
  // template, and stored rows only fill them in.
  ASSERT_THAT(first.items[1].steps, SizeIs(1));
  EXPECT_EQ(first.items[1].steps[0].status, StepState::kPending);
  exec("UPDATE meta SET value = '41' WHERE key = 'rev'");
  EXPECT_EQ(history({}).rev.value(), 41);

  FlowRunsInput rest;
  rest.cursor = first.next_cursor;
  EXPECT_THAT(history(rest).items, SizeIs(11));
  // The last page carries no cursor, which is how a caller knows to stop.
  EXPECT_FALSE(history(rest).next_cursor.has_value());

  FlowRunsInput one;
  // A limit of 0 is raised to 1 rather than refused or read as no limit.
  one.limit = 0;
  EXPECT_THAT(history(one).items, SizeIs(1));
  FlowRunsInput many;
  // A limit above the default of 50 is honoured: all 61 runs fit on one page. There are too few
  // runs here to show where an upper cap would lie.
  many.limit = 1000;
  EXPECT_THAT(history(many).items, SizeIs(61));
  FlowRunsInput thread;
  // Both filters apply together. Thread 7 was given to the even values of i, hence 30 runs.
  thread.thread_id = contract::ids::ThreadId(7);
  thread.flow_id = a;
  EXPECT_THAT(history(thread).items, SizeIs(30));

  EXPECT_THAT(reading([](const auto& c) { return reads::run_get(c, FlowRunId(9999)); }).error(),
              ApiErrorIs(ErrorCode::kNotFound, "workflow run not found"));
  // A store whose revision was never written is at revision 0, like every other read of it.
  exec("DELETE FROM meta WHERE key = 'rev'");
  const auto page = reading([](const auto& c) { return reads::run_history(c, FlowRunsInput{}); });
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->rev.value(), 0);
  EXPECT_THAT(page->items, SizeIs(50));
  EXPECT_THAT(reading([](const auto& c) { return reads::revision(c); }),
              ::orvel::testing::IsOkAndHolds(0));
  // The page's revision is the store's: a text that is not a decimal signed 64-bit number
  // is revision 0, however much of it SQL would cast.
  const struct {
    const char* stored;
    std::int64_t rev;
  } revisions[] = {
      {"41", 41},
      {"+41", 41},
      {"12abc", 0},
      {" 7", 0},
      {"5.5", 0},
      {"1e3", 0},
      {"", 0},
      {"99999999999999999999", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : revisions) {
    // An upsert, because the row was deleted above: the first case inserts it and the later ones
    // overwrite it.
    exec(std::string("INSERT INTO meta(key, value) VALUES('rev', '") + c.stored +
         "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    const auto at =
        reading([](const auto& conn) { return reads::run_history(conn, FlowRunsInput{}); });
    ASSERT_TRUE(at.has_value()) << c.stored << ": " << at.error().message;
    EXPECT_EQ(at->rev.value(), c.rev) << c.stored;
  }
}

TEST_F(FlowReads, RunDtoReadsStepRowsTolerantly) {
  const auto a = flow("paper_trail_notion");
  const auto r = run(a, "k", 5);
  // The stored state sleeping has no status of its own in the result; the run is reported as
  // running.
  exec("UPDATE flow_run SET state = 'sleeping' WHERE id = " + std::to_string(r.value()));
  const auto id = std::to_string(r.value());
  // Step 00 mixes unreadable values with a good result, step 01 is a readable failure, and step 07
  // is not one of the template's steps.
  exec(
      "INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json, approval_id, "
      "error_code, finished_at) VALUES (" +
      id +
      ", '00', 'weird', x'', "
      "'{\"workflowResult\":{\"type\":\"taskBrief\",\"text\":\"t\"}}', 'not-a-uuid', "
      "'NOPE', 3), (" +
      id +
      ", '01', 'failed', x'0aff', '{\"other\":1}', NULL, "
      "'PROVIDER_UNAVAILABLE', 4), (" +
      id + ", '07', 'done', x'', NULL, NULL, NULL, NULL)");
  const auto got = *reading([&](const auto& c) { return reads::run_get(c, r); });
  EXPECT_EQ(got.status, RunState::kRunning);
  // The row for step 07 is dropped, leaving the template's two steps.
  ASSERT_THAT(got.steps, SizeIs(2));
  // Each unreadable column falls back by itself: the unknown state becomes pending, while the bad
  // approval id and error code are left out. None of them fails the read or hides the result in
  // the same row.
  EXPECT_EQ(got.steps[0].status, StepState::kPending);
  EXPECT_FALSE(got.steps[0].input_hash.has_value());
  EXPECT_FALSE(got.steps[0].approval_id.has_value());
  EXPECT_FALSE(got.steps[0].error.has_value());
  EXPECT_EQ(got.steps[0].result, WorkflowResult(result::TaskBrief{"t"}));
  EXPECT_EQ(got.steps[1].status, StepState::kFailed);
  // The hash is stored as bytes and shown as lowercase hex, two digits a byte.
  EXPECT_EQ(got.steps[1].input_hash, "0aff");
  EXPECT_EQ(got.steps[1].error, ErrorCode::kProviderUnavailable);
  // Stored JSON without a workflowResult member gives no result, even though the row has one.
  EXPECT_FALSE(got.steps[1].result.has_value());
  EXPECT_EQ(got.steps[1].finished_at, Ts(4));
}

// The run record reads a step's result from its stored text: a field given twice makes the
// result unreadable (the step shows none) rather than letting one of the two win.
TEST_F(FlowReads, StepResultsGivenTwiceAreNotShown) {
  // A repeated key counts only for workflowResult itself or inside it. Member order is free,
  // unknown members are ignored, and a null url reads as no url. The outermost value must be an
  // object, so the same result inside an array is not shown.
  const struct {
    std::string stored;
    std::optional<WorkflowResult> shown;
  } cases[] = {
      {R"({"workflowResult":{"type":"taskBrief","text":"a","text":"b"}})", std::nullopt},
      {R"({"workflowResult":{"type":"taskBrief","type":"note","text":"a"}})", std::nullopt},
      {R"({"workflowResult":{"type":"externalRecord","title":"a","url":null,"url":"u"}})",
       std::nullopt},
      {R"({"workflowResult":{"type":"taskBrief","text":"t"},"workflowResult":5})", std::nullopt},
      {R"({"other":1,"workflowResult":{"type":"taskBrief","text":"t","x":[1]},"more":{}})",
       WorkflowResult(result::TaskBrief{"t"})},
      {R"({"workflowResult":{"text":"t","type":"taskBrief"}})",
       WorkflowResult(result::TaskBrief{"t"})},
      {R"({"workflowResult":{"title":"a","type":"externalRecord","url":null}})",
       WorkflowResult(result::ExternalRecord{"a", std::nullopt})},
      {R"({"workflowResult":null})", std::nullopt},
      {R"([{"workflowResult":{"type":"taskBrief","text":"t"}}])", std::nullopt},
      {R"([{"type":"taskBrief","text":"t"}])", std::nullopt},
      // The executors' own members do not matter, however they are written.
      {R"({"met":1,"met":2,"workflowResult":{"type":"taskBrief","text":"t"}})",
       WorkflowResult(result::TaskBrief{"t"})},
      {R"({"deep":)" + std::string(300, '[') + std::string(300, ']') +
           R"(,"workflowResult":{"type":"taskBrief","text":"t"}})",
       WorkflowResult(result::TaskBrief{"t"})},
      {R"({"workflowResult":{"type":"note","text":"t","citations":[{"url":"u"}],"messageIds":[],"attachmentIds":[]}})",
       std::nullopt},
  };
  const auto a = flow("paper_trail_notion");
  int key = 0;
  for (const auto& c : cases) {
    // A fresh run with its own key for each case, so run_get sees only that case's step row.
    const auto r = run(a, std::to_string(++key), 5);
    // The stored text is pasted between single quotes, so a new case must not contain one.
    exec(
        "INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json, approval_id, "
        "error_code, finished_at) VALUES (" +
        std::to_string(r.value()) + ", '00', 'done', x'', '" + c.stored + "', NULL, NULL, 3)");
    const auto got = *reading([&](const auto& conn) { return reads::run_get(conn, r); });
    // Stops the test before the index below if the run came back without steps.
    ASSERT_FALSE(got.steps.empty()) << c.stored;
    EXPECT_EQ(got.steps[0].result, c.shown) << c.stored;
  }
}

TEST_F(FlowReads, TimeStampAddressReadsOnlyText) {
  EXPECT_EQ(*reading([](const auto& c) { return reads::tsa_url(c); }), reads::kDefaultTsaUrl);
  // The stored 5 is valid JSON but not a string, so the default address still applies.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'notarize.tsaUrl', '5', 0)");
  EXPECT_EQ(*reading([](const auto& c) { return reads::tsa_url(c); }), reads::kDefaultTsaUrl);
  // Once the setting holds a JSON string, that string is returned in place of the default.
  exec("UPDATE setting SET value_json = '\"\"' WHERE key = 'notarize.tsaUrl'");
  EXPECT_EQ(*reading([](const auto& c) { return reads::tsa_url(c); }), "");
}

TEST_F(FlowReads, ThreadMessagesForAnExport) {
  // The first two messages tie at 50 and are expected back in insertion order. The third, at 10,
  // would sort ahead of them if deleted messages were not left out.
  const auto first = add_message(2, "m1", "t", 50);
  const auto second = add_message(2, "m2", "t", 50);
  const auto dropped = add_message(2, "m3", "t", 10);
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(dropped.value()));
  // The thread id is looked up because the store assigns it when the message is added.
  const auto thread = contract::ids::ThreadId(
      count("SELECT conversation_id FROM message WHERE id = " + std::to_string(first.value())));
  const auto all =
      reading([&](const auto& c) { return reads::thread_messages(c, thread, std::nullopt); });
  ASSERT_TRUE(all.has_value());
  ASSERT_THAT(*all, SizeIs(2));
  EXPECT_EQ((*all)[0].id.value(), first.value());
  EXPECT_EQ((*all)[1].id.value(), second.value());
  EXPECT_EQ((*all)[1].remote_id, "m2");
  // The messages belong to account 2. An account list without it finds nothing, and an empty list
  // means no accounts, unlike nullopt, which sets no limit. Both give the same error as a thread
  // that does not exist.
  for (const auto& accounts : {std::optional<std::vector<AccountId>>(std::vector{AccountId(1)}),
                               std::optional<std::vector<AccountId>>(std::vector<AccountId>{})}) {
    EXPECT_THAT(
        reading([&](const auto& c) { return reads::thread_messages(c, thread, accounts); }).error(),
        ApiErrorIs(ErrorCode::kNotFound, "thread not found"));
  }
  EXPECT_THAT(reading([&](const auto& c) {
                return reads::thread_messages(c, contract::ids::ThreadId(999), std::nullopt);
              }).error(),
              ApiErrorIs(ErrorCode::kNotFound, "thread not found"));
  // A message without a stored raw blob is a successful read that holds nullopt, not an error.
  EXPECT_EQ(*reading([&](const auto& c) {
    return reads::raw_message_blob(c, contract::ids::MessageId(first.value()));
  }),
            std::nullopt);
}

TEST_F(FlowReads, BlobContentReadsGiveTheStoresOwnErrors) {
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  // The return type is spelled out because the two return statements have different types. db::sql
  // turns the store's error into the one Result carries.
  const auto kept = *writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
    auto id = ::orvel::store::blob::put(tx, "attachment", bytes);
    if (!id) return std::unexpected(db::sql(id.error()));
    return *id;
  });
  const auto damaged = *writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
    auto id = ::orvel::store::blob::put(tx, "attachment", std::vector<std::uint8_t>{'x', 'y'});
    if (!id) return std::unexpected(db::sql(id.error()));
    return *id;
  });
  // Replaces the stored xy with xx. The length stays 2, so only a check of the content itself can
  // notice the change.
  exec("UPDATE blob_chunk SET bytes = x'7878' WHERE blob_id = " + std::to_string(damaged));
  EXPECT_EQ(*reading([&](const auto& c) { return files::blob_bytes(c, kept); }), bytes);
  struct Case {
    std::int64_t blob;
    ErrorCode code;
    std::string message;
  };
  // The sum lies above both stored ids, so it names no blob.
  const std::vector<Case> cases = {
      {kept + damaged + 100, ErrorCode::kNotFound, "not found"},
      {damaged, ErrorCode::kValidationFailed, "invalid store argument"},
  };
  for (const auto& c : cases) {
    // Both ways of reading a blob must report the same code and message.
    for (bool once : {false, true}) {
      const auto read = reading([&](const auto& conn) {
        return once ? files::blob_bytes_once(conn, c.blob) : files::blob_bytes(conn, c.blob);
      });
      ASSERT_FALSE(read.has_value()) << c.blob;
      EXPECT_THAT(read.error(), ApiErrorIs(c.code, c.message)) << c.blob << " " << once;
    }
  }
}

TEST_F(FlowReads, DueTodosInTheWindowThenTheFiftyLatestOverdue) {
  std::string values;
  // Sixty overdue to-dos due at 100 to 159, ten more than the read returns.
  for (int i = 0; i < 60; ++i) {
    values += "(1, 'overdue " + std::to_string(i) + "', " + std::to_string(100 + i) +
              ", 'me', 'open', 0),";
  }
  // Only the first of these rows qualifies. The others drop out by owner, by status, by account
  // and, for 900, by lying past the window's end at 600.
  values +=
      "(1, 'in window', 500, 'me', 'open', 0), (1, 'theirs', 500, 'them', 'open', 0), "
      "(1, 'done', 500, 'me', 'done', 0), (2, 'other account', 500, 'me', 'open', 0), "
      "(1, 'later', 900, 'me', 'open', 0)";
  exec("INSERT INTO todo(account_id, text, due_at, owner, status, created_at) VALUES " + values);
  const std::vector<AccountId> one = {AccountId(1)};
  const auto due = *reading([&](const auto& c) { return reads::due_todos(c, one, 600, 400); });
  // One to-do from the window, then the 50 latest overdue ones, newest first: due times 159 down
  // to 110, so overdue 0 to 9 are cut.
  ASSERT_THAT(due, SizeIs(51));
  EXPECT_EQ(due[0].text, "in window");
  EXPECT_EQ(due[1].text, "overdue 59");
  EXPECT_EQ(due[50].text, "overdue 10");
  // The window holds its upper bound; its lower bound is already overdue.
  const auto edges = *reading([&](const auto& c) { return reads::due_todos(c, one, 500, 159); });
  // If the to-do due at 159 counted as inside the window, 50 older ones would follow it and the
  // list would hold 52, ending with overdue 9.
  ASSERT_THAT(edges, SizeIs(51));
  EXPECT_EQ(edges[0].text, "in window");
  EXPECT_EQ(edges[1].text, "overdue 59");
  EXPECT_EQ(edges[50].text, "overdue 10");
  // An empty account list gives no to-dos rather than those of every account.
  EXPECT_THAT(*reading([](const auto& c) { return reads::due_todos(c, {}, 600, 400); }), IsEmpty());
}

}  // namespace
}  // namespace orvel::flows
