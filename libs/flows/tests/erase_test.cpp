// Erasing an account from the workflows leaves no row of the account: scopes shrink, workflows of
// the account alone go with their runs, runs tied to it go, and its knowledge rows go with their
// blob claims.
#include "orvel/flows/erase.h"

#include "fixture.h"

namespace orvel::flows {
namespace {

class FlowErase : public testing::FlowsTest {
 protected:
  FlowErase() {
    add_account(3);
    add_account(7);
  }

  FlowId flow(std::vector<AccountId> scope, bool enabled = true) {
    FlowRow row{.id = FlowId(0),
                .template_id = "auto_track",
                .template_version = 1,
                .name = "w",
                .params = {},
                .account_ids = std::move(scope),
                .enabled = enabled,
                .created_at = 1};
    return *writing(
        [&](::orvel::store::WriteTx& tx) { return store::insert_flow(tx.conn(), row); });
  }
  void run(FlowId flow, const std::string& key, std::vector<AccountId> scope,
           std::optional<std::int64_t> message) {
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return store::insert_run(tx.conn(), flow, key, scope, message, std::nullopt, 1);
                }).has_value());
  }
  std::vector<std::string> surviving_runs() {
    std::vector<std::string> out;
    reading([&](const ::orvel::store::Connection& c) {
      auto st = c.prepare("SELECT trigger_key FROM flow_run ORDER BY id");
      while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
      return 0;
    });
    return out;
  }
};

// The account's workflow rows go before its messages do, as the erase coordinator orders it.
TEST_F(FlowErase, NothingOfTheAccountRemainsAndSharedRunsStay) {
  const auto m3 = add_message(3, "a").value();
  const auto m7 = add_message(7, "b").value();
  const auto gone = add_message(3, "c").value();
  const auto shared = flow({AccountId(3), AccountId(7), AccountId(7)});
  const auto only7 = flow({AccountId(7)}, false);
  const auto only3 = flow({AccountId(3)});
  run(shared, "no message", {AccountId(3), AccountId(7)}, std::nullopt);
  run(shared, "message of 3", {AccountId(3), AccountId(7)}, m3);
  run(shared, "message of 7", {AccountId(3), AccountId(7)}, m7);
  run(shared, "message gone", {AccountId(3), AccountId(7)}, gone);
  run(shared, "scope 7 alone", {AccountId(7)}, std::nullopt);
  run(only7, "of the deleted flow", {AccountId(7)}, std::nullopt);
  run(only7, "wider snapshot, deleted flow", {AccountId(3), AccountId(7)}, std::nullopt);
  run(only3, "untouched", {AccountId(3)}, m3);
  // Deleted for good earlier: whose message it was is no longer known.
  exec("DELETE FROM message WHERE id = " + std::to_string(gone));
  exec(
      "INSERT INTO knowledge_source(id, account_id, context_group_id, message_id, verdict, "
      "state, created_at, updated_at) VALUES (1, 7, 7, " +
      std::to_string(m7) + ", 'not', 'skipped', 0, 0), (2, 3, 3, " + std::to_string(m3) +
      ", 'not', 'skipped', 0, 0);"
      "INSERT INTO knowledge_item(context_group_id, account_id, tier, content, origin, "
      "updated_at, source_message_id, source_id) VALUES (7, 7, 'durable', 'a', 'ai', 0, " +
      std::to_string(m7) + ", 1), (3, 3, 'durable', 'c', 'ai', 0, " + std::to_string(m3) +
      ", 2), (3, 3, 'durable', 'moved', 'ai', 0, " + std::to_string(m3) + ", 1)");

  // A step of every run: the deleted runs take theirs with them.
  exec(
      "INSERT INTO flow_step(run_id, step_id, state, input_hash) SELECT id, '00', 'done', x'' "
      "FROM flow_run");
  ASSERT_TRUE(writing([](::orvel::store::WriteTx& tx) {
                return erase_store(tx, AccountId(7));
              }).has_value());
  exec("DELETE FROM message WHERE account_id = 7");

  EXPECT_EQ(flow_row(shared)->account_ids, std::vector<AccountId>{AccountId(3)});
  EXPECT_FALSE(flow_row(only7).has_value());
  EXPECT_EQ(flow_row(only3)->account_ids, std::vector<AccountId>{AccountId(3)});
  EXPECT_EQ(surviving_runs(),
            (std::vector<std::string>{"no message", "message of 3", "message gone", "untouched"}));
  EXPECT_EQ(count("SELECT count(*) FROM flow_step"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM flow_step WHERE run_id NOT IN (SELECT id FROM flow_run)"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_source WHERE account_id = 7"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE account_id = 7"), 0);
  // A fact of the erased account's source that the owner moved to a message of account 3 is
  // account 3's now, and stays.
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE content = 'moved'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item"), 2);
}

// An account that no workflow lists still loses its message-bound runs and its knowledge, and
// the workflows are written back untouched.
TEST_F(FlowErase, AnAccountNoWorkflowListsLosesItsRunsAndKnowledge) {
  const auto m7 = add_message(7, "b").value();
  const auto only3 = flow({AccountId(3)});
  run(only3, "message of 7", {AccountId(3)}, m7);
  run(only3, "no message", {AccountId(3)}, std::nullopt);
  exec(
      "INSERT INTO knowledge_item(context_group_id, account_id, tier, content, origin, "
      "updated_at) VALUES (7, 7, 'durable', 'a', 'user', 0), (7, NULL, 'durable', 'typed', "
      "'user', 0)");
  ASSERT_TRUE(writing([](::orvel::store::WriteTx& tx) {
                return erase_store(tx, AccountId(7));
              }).has_value());
  EXPECT_EQ(flow_row(only3)->account_ids, std::vector<AccountId>{AccountId(3)});
  EXPECT_EQ(surviving_runs(), std::vector<std::string>{"no message"});
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE content = 'typed'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item"), 1);
}

// Only the scope changes: a workflow's stored parameters stay as they are, byte for byte, also
// when they do not read (read as none, they would be written back as "{}" and lost).
TEST_F(FlowErase, AShrunkScopeLeavesTheStoredParametersAlone) {
  // Text that does not parse; a good parameter beside one of a kind this build does not know;
  // a map that reads, in another spacing than the writer's.
  const std::string stored[] = {
      "{", R"({"to": {"type": "text", "value": "a"}, "later": {"type": "colour"}})",
      R"({ "days" : {"type": "number", "value": 3} })"};
  for (const auto& params : stored) {
    SCOPED_TRACE(params);
    const auto shared = flow({AccountId(3), AccountId(7)});
    exec("UPDATE flow SET params_json = '" + params +
         "' WHERE id = " + std::to_string(shared.value()));
    ASSERT_TRUE(writing([](::orvel::store::WriteTx& tx) {
                  return erase_store(tx, AccountId(7));
                }).has_value());
    EXPECT_EQ(flow_row(shared)->account_ids, std::vector<AccountId>{AccountId(3)});
    EXPECT_EQ(reading([&](const ::orvel::store::Connection& c) {
                return c
                    .query_text("SELECT params_json FROM flow WHERE id = " +
                                std::to_string(shared.value()))
                    ->value_or("");
              }),
              params);
  }
}

}  // namespace
}  // namespace orvel::flows
