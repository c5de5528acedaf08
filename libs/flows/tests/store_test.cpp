// The workflow tables through the flows store on a real encrypted database: one real run
// per trigger key, run states and their end times, the keyset history, steps written whole,
// tolerant reads of the JSON columns, and the canonical JSON text.
#include "orvel/flows/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::flows {
namespace {

namespace st = flows::store;
using ::testing::ElementsAre;
using ::testing::Optional;

// Fixture for the flow tests. Its helpers hide the transaction plumbing and add rows with fixed
// contents, so a test spells out the ids, keys and times it depends on.
class FlowStore : public sync::testing::SyncStoreTest {
 protected:
  // Runs f inside one write transaction. Its result is wrapped in a second expected, so an error
  // that f returns still reaches write() as a success. A caller therefore has to check the
  // returned value itself, as the check here covers the outer layer.
  template <class F>
  auto in_write(F&& f) {
    auto r = db().write([&](::orvel::store::WriteTx& tx) {
      return std::expected<decltype(f(tx.conn())), ::orvel::store::StoreError>(f(tx.conn()));
    });
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // The read counterpart of in_write, with the same two layers: the outer one is checked here and
  // the inner one is left to the caller.
  template <class F>
  auto in_read(F&& f) {
    auto r = db().read([&](const ::orvel::store::Connection& c) {
      return std::expected<decltype(f(c)), ::orvel::store::StoreError>(f(c));
    });
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Id 0 asks the store to assign an id; another value is kept as given. Tests that update a flow
  // by a fixed id in raw SQL pass 7.
  FlowId add_flow(std::int64_t id = 0) {
    FlowRow row;
    row.id = FlowId(id);
    row.template_id = "knowledge_extraction";
    row.template_version = 3;
    row.name = "Facts";
    row.params.emplace("note", contract::types::flows::FlowParamText{"hi"});
    // Several tests rely on these two ids, which are stored as the text [1,3].
    row.account_ids = {AccountId(1), AccountId(3)};
    row.enabled = true;
    row.created_at = 10;
    auto made = in_write([&](const auto& c) { return st::insert_flow(c, row); });
    EXPECT_TRUE(made.has_value());
    return made.value_or(FlowId{});
  }
  // Adds a run whose trigger key must be new for the flow. A repeated key comes back as a
  // successful call with an empty optional, which fails the expectation here; at becomes the run's
  // created_at.
  FlowRunId add_run(FlowId flow, const std::string& key, std::int64_t at,
                    std::optional<std::int64_t> thread = std::nullopt) {
    auto made = in_write([&](const auto& c) {
      return st::insert_run(c, flow, key, std::vector<AccountId>{}, std::nullopt, thread, at);
    });
    EXPECT_TRUE(made.has_value() && made->has_value()) << key;
    return made && *made ? **made : FlowRunId{};
  }
};

TEST_F(FlowStore, FlowsKeepTheirIdOrGetOneAndReadBackWhole) {
  EXPECT_EQ(add_flow(7), FlowId(7));
  const FlowId next = add_flow();
  // The assigned id follows the highest one present, so after flow 7 comes 8.
  EXPECT_EQ(next, FlowId(8));
  auto row = in_read([&](const auto& c) { return st::flow(c, next); });
  // Two layers again: the outer one says that the query worked, the inner one that the row exists.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->name, "Facts");
  EXPECT_EQ((*row)->template_version, 3u);
  EXPECT_THAT((*row)->account_ids, ElementsAre(AccountId(1), AccountId(3)));
  EXPECT_EQ((*row)->params.size(), 1u);
  // Compares the stored text itself, so the array must be written without spaces. Both flows carry
  // it, hence 2.
  EXPECT_EQ(count("SELECT count(*) FROM flow WHERE scope_json = '[1,3]'"), 2);

  // Unreadable JSON columns read as empty, never as an error.
  exec("UPDATE flow SET params_json = '{\"note\": 5}', scope_json = 'oops' WHERE id = 7");
  // Both columns of one row are spoiled at once: a bare 5 stands where a typed value belongs, and
  // oops is not JSON. The row itself must still be found.
  auto odd = in_read([&](const auto& c) { return st::flow(c, FlowId(7)); });
  ASSERT_TRUE(odd.has_value() && odd->has_value());
  EXPECT_TRUE((*odd)->params.empty());
  EXPECT_TRUE((*odd)->account_ids.empty());
  // A missing flow is a successful read that holds an empty optional, not a store error.
  EXPECT_THAT(in_read([](const auto& c) { return st::flow(c, FlowId(99)); }),
              Optional(std::optional<FlowRow>{}));
  // The stored map reads by the rules of operation input: a variant is named, never numbered.
  struct Case {
    const char* params;
    std::size_t size;
  };
  // The first case shows the two accepted spellings, an object with a type member and a pair led
  // by the variant's name, so size is 2. The others each break one rule: a number for the name,
  // 7.0 for an integer, an array for the outer map, a wrong letter case.
  const Case cases[] = {
      {R"({"p":{"type":"text","value":"x"},"q":["list",["a"]]})", 2},
      {R"({"p":{"type":0,"value":"x"}})", 0},
      {R"({"p":[0,"x"]})", 0},
      {R"({"p":{"type":"mcpTarget","serverId":7.0,"tool":"t"}})", 0},
      {R"([{"type":"text","value":"x"}])", 0},
      {R"({"p":{"type":"Text","value":"x"}})", 0},
      // One value that does not read empties the whole map, not just its own key.
      {R"({"p":{"type":"text","value":"x"},"q":{"type":"number","value":"3"}})", 0},
  };
  for (const auto& c : cases) {
    // The text is pasted between single quotes, so no case may contain an apostrophe.
    exec("UPDATE flow SET params_json = '" + std::string(c.params) + "' WHERE id = 7");
    auto read = in_read([&](const auto& conn) { return st::flow(conn, FlowId(7)); });
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->params.size(), c.size) << c.params;
  }
  // A scope reads as account ids only when every element is one; an integer outside the
  // signed 64-bit range is no id.
  struct Scope {
    const char* text;
    std::vector<AccountId> ids;
  };
  // The limits are exact: 9223372036854775807 is an id, one more is not, and it takes the valid 1
  // beside it along. 18446744073709551615 would fit an unsigned 64-bit integer but is refused too,
  // and 1.0 is not an integer although its value is whole.
  const Scope scopes[] = {
      {"[2,-4]", {AccountId(2), AccountId(-4)}},
      {"[9223372036854775807]", {AccountId(9223372036854775807)}},
      {"[1,9223372036854775808]", {}},
      {"[18446744073709551615]", {}},
      {"[1,1.0]", {}},
      {"{\"a\":1}", {}},
  };
  for (const auto& s : scopes) {
    exec("UPDATE flow SET scope_json = '" + std::string(s.text) + "' WHERE id = 7");
    auto read = in_read([&](const auto& conn) { return st::flow(conn, FlowId(7)); });
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->account_ids, s.ids) << s.text;
  }
}

TEST_F(FlowStore, ATriggerKeyStartsOneRealRunAndStatesKeepTheirRules) {
  const FlowId flow = add_flow();
  const FlowRunId first = add_run(flow, "msg:1", 100);
  // The state is set by raw SQL to show that even a failed run keeps its trigger key occupied.
  exec("UPDATE flow_run SET state = 'failed' WHERE id = " + std::to_string(first.value()));
  // The same key with different arguments and a later time, so that a write which replaced the
  // first row would show up in the checks below.
  auto again = in_write([&](const auto& c) {
    return st::insert_run(c, flow, "msg:1", std::vector<AccountId>{}, 5, 6, 200);
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value()) << "the first run stays, whatever its state";
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 1);
  // created_at is still 100 and not 200, and the state is still failed: the refused insert changed
  // nothing. The empty account list is stored as [] rather than as NULL.
  EXPECT_EQ(count("SELECT count(*) FROM flow_run WHERE account_ids_json = '[]' AND "
                  "created_at = 100 AND state = 'failed'"),
            1);

  // Changes the state of the same run and reads the whole row back. The calls build on each other,
  // so their order matters to the expectations that follow.
  auto set = [&](RunState s, std::optional<ErrorCode> code, std::int64_t now) {
    EXPECT_TRUE(in_write([&](const auto& c) {
                  return st::set_run_state(c, first, s, code, now);
                }).has_value());
    return in_read([&](const auto& c) { return st::run(c, first); }).value().value();
  };
  auto failed = set(RunState::kFailed, ErrorCode::kNotFound, 300);
  EXPECT_EQ(failed.finished_at, 300);
  EXPECT_EQ(failed.error_code, "NOT_FOUND");
  // Passing no code means leaving the column alone, not clearing it.
  auto done = set(RunState::kDone, std::nullopt, 400);
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.error_code, "NOT_FOUND") << "an earlier code stays when none is given";
  // The two calls before had set an end time, so an empty one here proves that pausing clears it.
  auto paused = set(RunState::kPaused, std::nullopt, 500);
  EXPECT_EQ(paused.finished_at, std::nullopt);

  // A state name that is not known falls back instead of failing: to running for a run and to
  // pending for a step.
  EXPECT_EQ(read_run_state("cancelled"), RunState::kCancelled);
  EXPECT_EQ(read_run_state("weird"), RunState::kRunning);
  EXPECT_EQ(read_step_state("awaiting_approval"), StepState::kAwaitingApproval);
  EXPECT_EQ(read_step_state("weird"), StepState::kPending);
}

TEST_F(FlowStore, RunHistoryPagesNewestFirstByTimeThenId) {
  const FlowId flow = add_flow();
  const FlowId other = add_flow();
  // Three runs of one flow, two of them at the same time, and one newer run of another flow. Only
  // the first belongs to thread 9.
  const FlowRunId a = add_run(flow, "a", 100, 9);
  const FlowRunId b = add_run(flow, "b", 200);
  const FlowRunId c = add_run(flow, "c", 200);
  add_run(other, "x", 300);
  // Fetches one page and returns its ids with the cursor for the next. An absent flow or thread
  // leaves that filter off.
  auto page = [&](std::optional<std::string_view> cursor, std::uint32_t limit,
                  std::optional<FlowId> f = std::nullopt,
                  std::optional<std::int64_t> thread = std::nullopt) {
    auto got =
        in_read([&](const auto& conn) { return st::runs_page(conn, f, thread, cursor, limit); });
    EXPECT_TRUE(got.has_value());
    std::vector<FlowRunId> ids;
    for (const auto& r : got->runs) ids.push_back(r.id);
    return std::pair{ids, got->next_cursor};
  };
  auto first = page(std::nullopt, 2, flow);
  EXPECT_THAT(first.first, ElementsAre(c, b)) << "equal times: the higher id first";
  ASSERT_TRUE(first.second.has_value());
  // The cursor names the last run on the page as time, colon, id. The next page starts strictly
  // after it, which is why b does not come again and a is alone there.
  EXPECT_EQ(*first.second, "200:" + std::to_string(b.value()));
  auto second = page(*first.second, 2, flow);
  EXPECT_THAT(second.first, ElementsAre(a));
  EXPECT_FALSE(second.second.has_value());
  // All three runs fit, so a full page alone does not produce a cursor; there must be at least one
  // more run behind it.
  EXPECT_EQ(page(std::nullopt, 3, flow).second, std::nullopt) << "exactly the limit: no cursor";

  // A limit of 0 is raised to 1.
  EXPECT_EQ(page(std::nullopt, 0).first.size(), 1u);
  // None of these is two whole signed numbers around a colon; the last has an id too large for 64
  // bits. Each is ignored and gives the first page, which holds all 4 runs of both flows.
  for (const char* bad :
       {"abc", "123", "123:", "ab:12", ":5", "+:1", "-:1", "+-1:1", "1:99999999999999999999"}) {
    EXPECT_EQ(page(bad, 10).first.size(), 4u) << bad;
  }
  EXPECT_THAT(page(std::nullopt, 10, std::nullopt, 9).first, ElementsAre(a));
  // Negative times are valid in a cursor. No run is older than -5, so the page is empty, where an
  // ignored cursor would have given 4 runs.
  EXPECT_EQ(page("-5:1", 10).first.size(), 0u) << "a readable cursor is used as it is";
  // A single leading plus is accepted. The page after c holds b and a; had the cursor been
  // ignored, c would have been there as well and the count would be 3.
  EXPECT_EQ(page("+200:" + std::to_string(c.value()), 10, flow).first.size(), 2u);
}

// A stored text that only a lenient parser takes (a byte-order mark, a NUL, deep nesting, a
// no-break space after the value) is unreadable like any other: the flow's parameters and
// scope read as empty and a step's result as absent.
TEST_F(FlowStore, StoredTextsThatAreNotJsonReadAsUnreadable) {
  const FlowId flow = add_flow(7);
  const FlowRunId run = add_run(flow, "k", 1);
  StepRow step;
  step.step_id = st::step_id(0);
  step.state = "done";
  // The step must exist first, because the last loop updates flow_step without a WHERE and relies
  // on this being its one row.
  ASSERT_TRUE(in_write([&](const auto& c) { return st::put_step(c, run, step); }).has_value());
  // This text is readable as it stands, so an empty result below comes from the alteration made to
  // it and not from its content.
  const std::string params = R"({"p":{"type":"text","value":"x"}})";
  for (const auto& d : orvel::testing::not_json_copies(params)) {
    exec("UPDATE flow SET params_json = " + orvel::testing::sql_text(d.text) + " WHERE id = 7");
    auto read = in_read([&](const auto& conn) { return st::flow(conn, FlowId(7)); });
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE((*read)->params.empty()) << d.what;
  }
  for (const auto& d : orvel::testing::not_json_copies("[1,3]")) {
    exec("UPDATE flow SET scope_json = " + orvel::testing::sql_text(d.text) + " WHERE id = 7");
    auto read = in_read([&](const auto& conn) { return st::flow(conn, FlowId(7)); });
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE((*read)->account_ids.empty()) << d.what;
  }
  // Unlike the two loops above, this one has an exception: one of the altered copies is still
  // accepted.
  for (const auto& d : orvel::testing::not_json_copies(R"({"met":true})")) {
    exec("UPDATE flow_step SET result_json = " + orvel::testing::sql_text(d.text));
    auto steps = in_read([&](const auto& c) { return st::steps(c, run); });
    ASSERT_TRUE(steps.has_value());
    ASSERT_EQ(steps->size(), 1u);
    // The run record's reader skips the executors' own members at any depth: a deep result
    // object stays, so that its shown result is not lost.
    const bool kept = std::string_view(d.what) == "200 levels of nesting";
    EXPECT_EQ(steps->begin()->second.result_json.has_value(), kept) << d.what;
  }
}

TEST_F(FlowStore, StepsAreWrittenWholeAndFoundByTheirApproval) {
  const FlowId flow = add_flow();
  const FlowRunId run = add_run(flow, "k", 1);
  const auto approval = contract::ids::ApprovalId::generate();
  // The first version fills the result and the error code, which the second leaves unset. That
  // makes a merge of the two distinguishable from a replacement.
  StepRow step;
  step.step_id = st::step_id(0);
  step.state = "awaiting_approval";
  step.input_hash = {0xAB, 0x01};
  step.result_json = R"({"x":1})";
  step.approval_id = approval;
  step.error_code = "CONFLICT";
  ASSERT_TRUE(in_write([&](const auto& c) { return st::put_step(c, run, step); }).has_value());
  StepRow replaced;
  replaced.step_id = st::step_id(0);
  replaced.state = "done";
  replaced.input_hash = {0x02};
  // The approval is given again because the write keeps nothing of the old row; without it the
  // lookup further down would find no step.
  replaced.approval_id = approval;
  replaced.finished_at = 7;
  ASSERT_TRUE(in_write([&](const auto& c) { return st::put_step(c, run, replaced); }).has_value());
  // Raw SQL puts in values that do not read: an unknown state, a result that is not JSON and an
  // action id that is not a UUID.
  exec(
      "INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json, action_id) "
      "VALUES (" +
      std::to_string(run.value()) + ", '10', 'weird', x'', 'not json', 'not-a-uuid')");

  auto steps = in_read([&](const auto& c) { return st::steps(c, run); });
  ASSERT_TRUE(steps.has_value());
  // The unreadable columns do not drop their row; it is returned with those fields absent.
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ(steps->at("00"), replaced) << "every column but the key replaced";
  EXPECT_EQ(steps->at("10").result_json, std::nullopt);
  EXPECT_EQ(steps->at("10").action_id, std::nullopt);
  // Ids are padded to two digits and simply grow longer from 100 on.
  EXPECT_EQ(st::step_id(9), "09");
  EXPECT_EQ(st::step_id(100), "100");

  // The lookup returns the run's id together with the step's id, which is enough to address the
  // step.
  auto found = in_read([&](const auto& c) { return st::step_by_approval(c, approval); });
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->first, run);
  EXPECT_EQ((*found)->second, "00");

  // A step row names its run and not its flow, so the deletion has to pass through the run to
  // reach it.
  exec("DELETE FROM flow WHERE id = " + std::to_string(flow.value()));
  EXPECT_EQ(count("SELECT count(*) FROM flow_step"), 0) << "runs and steps go with the flow";
}

TEST_F(FlowStore, KnowledgeAndServerTablesRefuseWhatTheirConstraintsForbid) {
  // Builds the insert for one rating. Account and context group are fixed, so the remote message
  // id alone decides whether two rows collide.
  const auto source = [](const std::string& remote, const std::string& note) {
    return "INSERT INTO knowledge_source(account_id, context_group_id, remote_message_id, "
           "verdict, state, note, created_at, updated_at) VALUES (1, 1, '" +
           remote + "', 'in', 'done', '" + note + "', 0, 0)";
  };
  std::string e280;
  // Each of these characters takes two bytes in UTF-8, so the note is 280 characters but 560 bytes
  // long. A limit counted in bytes would refuse it.
  for (int i = 0; i < 280; ++i) e280 += "\u00e9";
  exec(source("r1", e280));
  // The knowledge code's cut and the check count alike, beyond the two-unit characters too.
  std::string astral;
  // Each of these takes four bytes in UTF-8 and two units in UTF-16. clean_note must shorten the
  // 300 to exactly 280 characters for the row to be both full and accepted.
  for (int i = 0; i < 300; ++i) astral += "\U0001F600";
  const auto cut = knowledge_source::clean_note(astral);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(base::utf8_char_count(*cut), 280u);
  exec(source("r3", *cut));
  exec(
      "INSERT INTO knowledge_entity(id, context_group_id, kind, name) VALUES (5, 1, 'person', "
      "'Ann')");
  // Refers to entity 5, which is what makes deleting that entity fail below.
  exec(
      "INSERT INTO knowledge_item(context_group_id, tier, entity_id, content, origin, "
      "updated_at) VALUES (1, 'durable', 5, 'x', 'user', 0)");
  exec("INSERT INTO mcp_server(name, transport, enabled) VALUES ('s', 'http', 1)");
  // The insert named neither column, so the joined text shows both defaults at once:
  // needs_approval and an empty list.
  EXPECT_EQ(in_read([](const ::orvel::store::Connection& c) {
              return *c.query_text("SELECT status || approved_tools_json FROM mcp_server");
            }),
            "needs_approval[]");
  struct Case {
    const char* name;
    std::string sql;
  };
  // The long notes use the unused ids r2 and r4, so that a duplicate cannot be the cause of the
  // refusal; each is an accepted note of 280 characters plus one more. The second rating reuses r1
  // with an empty note, so that length cannot be.
  const Case refused[] = {
      // The note's limit counts characters, not bytes.
      {"note of 281 characters", source("r2", e280 + "\u00e9")},
      {"note of 281 characters past the BMP", source("r4", *cut + "\U0001F600")},
      {"second rating of one message", source("r1", "")},
      {"unknown transport",
       "INSERT INTO mcp_server(name, transport, enabled) VALUES ('s', "
       "'sse', 1)"},
      {"entity still referenced", "DELETE FROM knowledge_entity WHERE id = 5"},
      {"unknown tier",
       "INSERT INTO knowledge_item(context_group_id, tier, content, origin, "
       "updated_at) VALUES (1, 'stale', 'x', 'user', 0)"},
  };
  for (const auto& c : refused) {
    // Calls write() directly, because in_write expects success. Here the statement's own result is
    // returned, so a broken constraint makes the whole write fail.
    const auto r = db().write([&](::orvel::store::WriteTx& tx) { return tx.conn().exec(c.sql); });
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

TEST(FlowsDb, CanonicalJsonSortsKeysAtEveryLevelWithoutSpaces) {
  // Only object keys are sorted; the array keeps its order.
  EXPECT_EQ(db::canonical_json(nlohmann::json::parse(R"({"b":1,"a":[true,null]})")),
            R"({"a":[true,null],"b":1})");
  // Characters beyond ASCII are written as themselves in UTF-8, while a line break stays escaped.
  EXPECT_EQ(db::canonical_json(nlohmann::json::parse(R"({"ab":{"z":"\u00e9\n","y":2.5},"a":0})")),
            "{\"a\":0,\"ab\":{\"y\":2.5,\"z\":\"\u00e9\\n\"}}");
  // Text that is not UTF-8, in a value or a key, is written with U+FFFD for the bad bytes.
  struct Case {
    nlohmann::json value;
    std::string text;
  };
  // A broken sequence becomes one replacement character and the valid text after it survives: in
  // the second case the byte C3 is replaced and the parenthesis is kept.
  const std::vector<Case> cases{{nlohmann::json("caf\xE9"), "\"caf\xEF\xBF\xBD\""},
                                {nlohmann::json::array({"\xC3\x28"}), "[\"\xEF\xBF\xBD(\"]"},
                                {nlohmann::json{{"t", "\xFF"}}, "{\"t\":\"\xEF\xBF\xBD\"}"},
                                {nlohmann::json{{"k\xE9", 1}}, "{\"k\xEF\xBF\xBD\":1}"}};
  for (const auto& c : cases) EXPECT_EQ(db::canonical_json(c.value), c.text) << c.text;
  // Code names match by exact letter case, and an unknown one gives no code rather than a default.
  EXPECT_EQ(st::parse_code("NOT_FOUND"), ErrorCode::kNotFound);
  EXPECT_EQ(st::parse_code("not_found"), std::nullopt);
  EXPECT_EQ(st::code_str(ErrorCode::kLlmCreditsExhausted), "LLM_CREDITS_EXHAUSTED");
}

// A workflow's last run is its newest real one (dry runs never count, equal times go to the
// higher id); a run lists every template step, stored or not, by its two-digit id, with what
// does not read left out.
TEST_F(FlowStore, InfoShowsTheNewestRealRunAndARunEveryTemplateStep) {
  const FlowId flow = add_flow();
  auto row = in_read([&](const auto& c) { return st::flow(c, flow); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The dry run is dated 999, later than the real runs at 50, so it would win if it were counted.
  exec("INSERT INTO flow_run(flow_id, trigger_key, dry_run, state, created_at) VALUES(" +
       std::to_string(flow.value()) + ", 'dry', 1, 'done', 999)");
  auto info = in_read([&](const auto& c) { return st::flow_info(c, **row); });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->last_run_at, std::nullopt);
  EXPECT_EQ(info->last_status, std::nullopt);
  add_run(flow, "a", 50);
  const FlowRunId r2 = add_run(flow, "b", 50);
  // A different state marks the second run, so that the status below tells which of the two
  // equally old runs was chosen.
  exec("UPDATE flow_run SET state = 'paused' WHERE id = " + std::to_string(r2.value()));
  info = in_read([&](const auto& c) { return st::flow_info(c, **row); });
  EXPECT_EQ(info->last_run_at, Ts(50));
  EXPECT_EQ(info->last_status, RunState::kPaused);
  const std::string run = std::to_string(r2.value());
  // Every readable column of step 00 is given something unusable: an unknown state, an empty hash,
  // a result that is not an object and an unknown error code.
  exec(
      "INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json, error_code) VALUES "
      "(" +
      run + ", '00', 'weird', x'', '{\"workflowResult\":5}', 'nope')");
  exec(
      "INSERT INTO flow_step(run_id, step_id, state, input_hash, error_code, finished_at) VALUES "
      "(" +
      run + ", '01', 'done', x'0aff', 'NOT_FOUND', 7)");
  // The template below has four steps, 00 to 03, so this stored step has no place in the list and
  // is left out.
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash) VALUES (" + run +
       ", '05', 'done', x'00')");
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash) VALUES (" + run +
       ", '2', 'done', x'00')");
  // The executors keep members of their own beside the shown result.
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json) VALUES (" + run +
       ", '03', 'done', x'', '{\"seen\":[1],\"workflowResult\":{\"type\":\"taskBrief\","
       "\"text\":\"x\"}}')");
  auto rr = in_read([&](const auto& c) { return st::run(c, r2); });
  // The definitions can stay empty, since their number is what sets the length of the list.
  std::vector<FlowStepDef> defs(4);
  auto dto = in_read([&](const auto& c) { return st::run_dto(c, **rr, defs); });
  ASSERT_TRUE(dto.has_value());
  ASSERT_EQ(dto->steps.size(), 4u);
  EXPECT_EQ(dto->status, RunState::kPaused);
  EXPECT_EQ(dto->steps[0].status, StepState::kPending);
  EXPECT_EQ(dto->steps[0].input_hash, std::nullopt);
  EXPECT_EQ(dto->steps[0].error, std::nullopt);
  EXPECT_EQ(dto->steps[0].result, std::nullopt);
  EXPECT_EQ(dto->steps[1].status, StepState::kDone);
  // The stored bytes 0A FF are shown as lower-case hex.
  EXPECT_EQ(dto->steps[1].input_hash, "0aff");
  EXPECT_EQ(dto->steps[1].error, contract::error::ErrorCode::kNotFound);
  EXPECT_EQ(dto->steps[1].finished_at, Ts(7));
  EXPECT_EQ(dto->steps[2].status, StepState::kPending) << "step id 2 is not 02";
  EXPECT_EQ(dto->steps[2].index, 2u);
  ASSERT_TRUE(dto->steps[3].result.has_value());
  // The seen member is gone: what is shown is the content of workflowResult alone.
  EXPECT_EQ(contract::to_value(*dto->steps[3].result)->dump(),
            R"({"text":"x","type":"taskBrief"})");
}

// A page holds 1 to 200 runs whatever the limit asks; a cursor is split at its first colon and
// its two parts are whole signed 64-bit decimals, else the page starts at the newest run.
TEST_F(FlowStore, PagesHoldAtMost200RunsAndCursorsSplitAtTheFirstColon) {
  const FlowId flow = add_flow();
  // The runs lie at the times 100 to 304, one at each, so a count below tells exactly where a page
  // began. 205 is just above the largest page.
  for (int i = 0; i < 205; ++i) add_run(flow, "k" + std::to_string(i), 100 + i);
  auto size = [&](std::optional<std::string_view> cursor, std::uint32_t limit) {
    auto got = in_read([&](const auto& conn) {
      return st::runs_page(conn, std::nullopt, std::nullopt, cursor, limit);
    });
    EXPECT_TRUE(got.has_value());
    return got ? got->runs.size() : 0u;
  };
  EXPECT_EQ(size(std::nullopt, 199), 199u);
  EXPECT_EQ(size(std::nullopt, 200), 200u);
  EXPECT_EQ(size(std::nullopt, 201), 200u);
  // The largest 32-bit limit is cut to 200 as well, so it must not overflow on the way.
  EXPECT_EQ(size(std::nullopt, 4'294'967'295u), 200u);
  // If 150:3 were read from one of the first five, about 50 older runs would remain, so 200 shows
  // that the cursor was ignored. The last one is readable, but every run lies before it, which
  // also fills the page.
  for (const char* newest : {"150:3:1", " 150:3", "150:3 ", "\uff11\uff15\uff10:1", "150:\u00a03",
                             "9223372036854775807:9223372036854775807"}) {
    EXPECT_EQ(size(newest, 300), 200u) << newest;
  }
  // The smallest 64-bit time is still a valid part. Nothing is older, so the page is empty instead
  // of starting over.
  EXPECT_EQ(size("-9223372036854775808:1", 300), 0u);
  // With the largest id, the run at 102 itself still comes after the cursor, giving the times 102,
  // 101 and 100.
  EXPECT_EQ(size("102:9223372036854775807", 300), 3u);
  // Keys sort by their UTF-8 bytes: a prefix comes before the longer key, and the accented letter,
  // whose first byte is C3, comes after z.
  EXPECT_EQ(db::canonical_json(nlohmann::json::parse(R"({"\u00e9":1,"z":2,"ab":4,"a":3})")),
            "{\"a\":3,\"ab\":4,\"z\":2,\"\u00e9\":1}");
}

}  // namespace
}  // namespace orvel::flows
