// Knowledge items through the three operations and the real actions service on a real
// store: the order of validation errors, status and validity by who writes, entity
// resolution, exact undo, ids never issued twice, group isolation, listing rules, and the
// display text of a deleted note.
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"

#include <functional>
#include <limits>

#include "fixture.h"
#include "orvel/flows/ops.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/testing/coroutine.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;

class KnowledgeOps : public testing::FlowsOpsTest {
 protected:
  // The stored item of a successful upsert, failing the test otherwise.
  json upsert(json input, kernel::Caller caller = kernel::Caller::ui("main")) {
    auto out = call("knowledge.upsert", std::move(input), std::move(caller));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? out->at("item") : json();
  }
  json row(std::int64_t id) {
    return json::parse(reading([&](const ::orvel::store::Connection& c) {
                         return knowledge::item_snapshot(c, id);
                       })
                           .value()
                           .value_or("null"));
  }
  void knowledge_on() {
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.knowledge', 'true', 0)");
  }
  static kernel::Caller flow_caller() { return kernel::Caller::workflow(7, {AccountId(1)}); }
};

TEST_F(KnowledgeOps, ValidationFailsInItsOrder) {
  const auto mine = add_message(1, "m1", "t1");
  const auto theirs = add_message(2, "m2", "t2");
  const auto entity = upsert(json::parse(
      R"({"tier":"durable","text":"x","contextGroupId":2,"entity":{"type":"new","kind":"company","name":"Acme"}})"));
  const auto other_item =
      upsert(json::parse(R"({"tier":"durable","text":"y","contextGroupId":2})"));
  struct Case {
    std::string input;
    ErrorCode code;
    std::string message;
  };
  const std::string e2 = std::to_string(entity.at("entityId").get<std::int64_t>());
  const std::string i2 = std::to_string(other_item.at("knowledgeItemId").get<std::int64_t>());
  const std::string ok_text = std::string(2000, 'a');
  const std::vector<Case> cases = {
      // The item is a closed record: a key it does not list is refused before anything else.
      {R"({"tier":"durable","text":" ","contextGroupId":9,"sourceId":3})",
       ErrorCode::kValidationFailed, "input does not match the operation schema"},
      // The text first, even when everything else is wrong too.
      {R"({"tier":"durable","text":"  \t ","contextGroupId":9,"sourceMessageId":999})",
       ErrorCode::kValidationFailed, "knowledge text empty or too long"},
      {R"({"tier":"durable","text":")" + std::string(2001, 'a') + R"(","contextGroupId":1})",
       ErrorCode::kValidationFailed, "knowledge text empty or too long"},
      // White space outside ASCII trims away too.
      {"{\"tier\":\"durable\",\"text\":\"\u00a0\u3000\u2028\",\"contextGroupId\":1}",
       ErrorCode::kValidationFailed, "knowledge text empty or too long"},
      {R"({"tier":"durable","text":"t","contextGroupId":9,"sourceMessageId":999})",
       ErrorCode::kNotFound, "context group not found"},
      {R"({"tier":"durable","text":"t","contextGroupId":1,"sourceMessageId":999,"entity":{"type":"existing","knowledgeEntityId":)" +
           e2 + "}}",
       ErrorCode::kNotFound, "source message not found"},
      {R"({"tier":"durable","text":"t","contextGroupId":1,"sourceMessageId":)" +
           std::to_string(theirs.value()) + "}",
       ErrorCode::kNotFound, "source message not found"},
      {R"({"tier":"durable","text":"t","contextGroupId":1,"sourceMessageId":)" +
           std::to_string(mine.value()) + R"(,"entity":{"type":"existing","knowledgeEntityId":)" +
           e2 + "}}",
       ErrorCode::kNotFound, "knowledge entity not found"},
      {R"({"tier":"durable","text":"t","contextGroupId":1,"knowledgeItemId":)" + i2 + "}",
       ErrorCode::kNotFound, "knowledge item not found"},
      {R"({"tier":"durable","text":"t","contextGroupId":1,"entity":{"type":"new","kind":"person","name":"  "}})",
       ErrorCode::kValidationFailed, "entity name empty"},
  };
  const auto journal = count("SELECT count(*) FROM action");
  for (const auto& c : cases) {
    auto answer = call("knowledge.upsert", json::parse(c.input));
    ASSERT_FALSE(answer.has_value()) << c.input;
    EXPECT_THAT(answer.error(), ApiErrorIs(c.code, c.message)) << c.input;
  }
  EXPECT_EQ(count("SELECT count(*) FROM action"), journal);
  // 2000 characters count as characters, not bytes.
  upsert(json{{"tier", "durable"}, {"text", std::string(2000, 'a')}, {"contextGroupId", 1}});
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";
  upsert(json{{"tier", "durable"}, {"text", "  " + wide + "\n"}, {"contextGroupId", 1}});
  // The limit is on the text trimmed at any Unicode white space: next line, figure space.
  const auto trimmed = upsert(json{{"tier", "durable"},
                                   {"text", "\u0085\u2007" + std::string(2000, 'c') + "\u0085\f"},
                                   {"contextGroupId", 1}});
  EXPECT_EQ(trimmed.at("text"), std::string(2000, 'c'));
  auto over = call("knowledge.upsert", json{{"tier", "durable"},
                                            {"text", "\u2007" + std::string(2000, 'c') + "d\u0085"},
                                            {"contextGroupId", 1}});
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "knowledge text empty or too long"));
  // A source message outside a limited caller's accounts is missing for it.
  knowledge_on();
  auto limited =
      call("knowledge.upsert",
           json::parse(R"({"tier":"durable","text":"t","contextGroupId":1,"sourceMessageId":)" +
                       std::to_string(mine.value()) + "}"),
           kernel::Caller::workflow(7, {AccountId(2)}));
  ASSERT_FALSE(limited.has_value());
  EXPECT_THAT(limited.error(), ApiErrorIs(ErrorCode::kNotFound, "context group not found"));
  // The group is visible through another account of it, but the message's account is not
  // the caller's: the message is missing for it.
  add_account(3);
  exec("UPDATE account SET context_group_id = 1 WHERE id = 3");
  auto other_account =
      call("knowledge.upsert",
           json::parse(R"({"tier":"durable","text":"t","contextGroupId":1,"sourceMessageId":)" +
                       std::to_string(mine.value()) + "}"),
           kernel::Caller::workflow(7, {AccountId(3)}));
  ASSERT_FALSE(other_account.has_value());
  EXPECT_THAT(other_account.error(), ApiErrorIs(ErrorCode::kNotFound, "source message not found"));
}

// Near the end of time an AI current fact without an end lasts until the last moment, not
// until a moment long past.
TEST_F(KnowledgeOps, AnAiCurrentFactNearTheEndOfTimeLastsUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  knowledge_on();
  clock_->set(kLast - 1000);
  auto current =
      upsert(json::parse(R"({"tier":"current","text":"Away","contextGroupId":1})"), flow_caller());
  EXPECT_EQ(current.at("validUntil"), kLast);
}

TEST_F(KnowledgeOps, StatusAndValidityFollowWhoWrites) {
  knowledge_on();
  const auto message = add_message(1, "m1", "t1");
  const std::string src = std::to_string(message.value());
  // The owner's durable fact is accepted, a workflow's is proposed.
  auto owner = upsert(json::parse(R"({"tier":"durable","text":" Likes tea ","contextGroupId":1})"));
  EXPECT_EQ(owner.at("status"), "accepted");
  EXPECT_EQ(owner.at("text"), "Likes tea");
  auto ai = upsert(
      json::parse(R"({"tier":"historical","text":"Moved","contextGroupId":1,"sourceMessageId":)" +
                  src + "}"),
      flow_caller());
  EXPECT_EQ(ai.at("status"), "proposed");
  EXPECT_EQ(row(ai.at("knowledgeItemId")).at("origin"), "ai");
  EXPECT_EQ(row(ai.at("knowledgeItemId")).at("account_id"), 1);
  // An AI current fact without an end gets thirty days and is accepted.
  auto current =
      upsert(json::parse(R"({"tier":"current","text":"Away","contextGroupId":1})"), flow_caller());
  EXPECT_EQ(current.at("status"), "accepted");
  EXPECT_EQ(current.at("validUntil"), kNow + knowledge::kCurrentDefaultMs);
  // Rewritten by the AI without an end: the stored end stays; by the owner: it goes.
  const auto cid = current.at("knowledgeItemId").get<std::int64_t>();
  clock_->advance(1000);
  auto again = upsert(json{{"knowledgeItemId", cid},
                           {"tier", "current"},
                           {"text", "Away longer"},
                           {"contextGroupId", 1}},
                      flow_caller());
  EXPECT_EQ(again.at("validUntil"), kNow + knowledge::kCurrentDefaultMs);
  EXPECT_EQ(again.at("updatedAt"), kNow + 1000);
  auto by_owner = upsert(
      json{{"knowledgeItemId", cid}, {"tier", "current"}, {"text", "Away"}, {"contextGroupId", 1}});
  EXPECT_TRUE(by_owner.at("validUntil").is_null());
  // A workflow edit keeps a proposed item proposed; the owner's edit accepts it, and keeps
  // the stored source message when the edit names none.
  const auto aid = ai.at("knowledgeItemId").get<std::int64_t>();
  auto kept = upsert(json{{"knowledgeItemId", aid},
                          {"tier", "durable"},
                          {"text", "Moved house"},
                          {"contextGroupId", 1}},
                     flow_caller());
  EXPECT_EQ(kept.at("status"), "proposed");
  auto accepted = upsert(json{
      {"knowledgeItemId", aid}, {"tier", "durable"}, {"text", "Moved"}, {"contextGroupId", 1}});
  EXPECT_EQ(accepted.at("status"), "accepted");
  EXPECT_EQ(accepted.at("sourceMessageId"), message.value());
  EXPECT_EQ(accepted.at("sourceThreadId"),
            count("SELECT conversation_id FROM message WHERE id = " + src));
  EXPECT_EQ(row(aid).at("origin"), "ai");
  // Off for workflows: the feature error, nothing journaled; the owner may still write.
  exec("UPDATE setting SET value_json = 'false' WHERE key = 'ai.knowledge'");
  const auto journal = count("SELECT count(*) FROM action");
  auto off =
      call("knowledge.upsert", json::parse(R"({"tier":"durable","text":"t","contextGroupId":1})"),
           flow_caller());
  ASSERT_FALSE(off.has_value());
  EXPECT_THAT(off.error(), ApiErrorIs(ErrorCode::kValidationFailed, "validation failed"));
  EXPECT_EQ(off.error(), knowledge_source::feature_off());
  EXPECT_EQ(count("SELECT count(*) FROM action"), journal);
  auto listed = call("knowledge.list", json::object(), flow_caller());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->at("items").empty());
  EXPECT_TRUE(call("knowledge.list", json::object())->at("items").size() == 3u);
}

// A workflow writes only while both the master switch and the feature are on; the switch is
// looked at before the item, so a bad item from a workflow also gets the feature error.
TEST_F(KnowledgeOps, WorkflowWritesNeedTheMasterSwitchAndTheFeature) {
  knowledge_on();
  struct Case {
    const char* enabled;
    const char* knowledge;
    std::string text;
    bool written;
  };
  const std::vector<Case> cases = {
      {"false", "true", "t", false},
      {"true", "false", "", false},
      {"true", "true", "t", true},
  };
  // The system caller is held to the feature like a workflow: only the front end is not.
  for (const auto& caller : {flow_caller(), kernel::Caller::system()}) {
    for (const auto& c : cases) {
      exec(std::string("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
                       "('global', 'ai.enabled', '") +
           c.enabled + "', 0)");
      exec(std::string("UPDATE setting SET value_json = '") + c.knowledge +
           "' WHERE key = 'ai.knowledge'");
      const auto journal = count("SELECT count(*) FROM action");
      auto answer =
          call("knowledge.upsert",
               json{{"tier", "durable"}, {"text", c.text}, {"contextGroupId", 1}}, caller);
      EXPECT_EQ(answer.has_value(), c.written) << c.enabled << c.knowledge;
      if (!c.written) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), knowledge_source::feature_off()) << c.enabled << c.knowledge;
        EXPECT_EQ(count("SELECT count(*) FROM action"), journal);
      }
    }
  }
}

// Thirty days after a moment near the end of time is the end of time, not a date long past.
TEST_F(KnowledgeOps, AnAiCurrentFactStoredNearTheEndOfTimeEndsThere) {
  knowledge_on();
  clock_->set(std::numeric_limits<std::int64_t>::max() - 1000);
  auto current =
      upsert(json::parse(R"({"tier":"current","text":"Away","contextGroupId":1})"), flow_caller());
  EXPECT_EQ(current.at("validUntil"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(KnowledgeOps, EntitiesResolveByGroupKindAndAsciiCase) {
  auto first = upsert(json::parse(
      R"({"tier":"durable","text":"a","contextGroupId":1,"entity":{"type":"new","kind":"company","name":" ACME "}})"));
  auto same = upsert(json::parse(
      R"({"tier":"durable","text":"b","contextGroupId":1,"entity":{"type":"new","kind":"company","name":"Acme"}})"));
  auto other_kind = upsert(json::parse(
      R"({"tier":"durable","text":"c","contextGroupId":1,"entity":{"type":"new","kind":"project","name":"Acme"}})"));
  auto other_group = upsert(json::parse(
      R"({"tier":"durable","text":"d","contextGroupId":2,"entity":{"type":"new","kind":"company","name":"acme"}})"));
  EXPECT_EQ(first.at("entityId"), same.at("entityId"));
  EXPECT_NE(first.at("entityId"), other_kind.at("entityId"));
  EXPECT_NE(first.at("entityId"), other_group.at("entityId"));
  auto listed = call("knowledge.list", json{{"contextGroupId", 1}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(
      listed->at("entities"),
      json::parse(R"([{"knowledgeEntityId":)" + first.at("entityId").dump() +
                  R"(,"kind":"company","name":"ACME","contextGroupId":1},{"knowledgeEntityId":)" +
                  other_kind.at("entityId").dump() +
                  R"(,"kind":"project","name":"Acme","contextGroupId":1}])"));
  // An edit without an entity clears it.
  auto cleared = upsert(json{{"knowledgeItemId", first.at("knowledgeItemId")},
                             {"tier", "durable"},
                             {"text", "a"},
                             {"contextGroupId", 1}});
  EXPECT_TRUE(cleared.at("entityId").is_null());
}

// Names match ignoring ASCII case only, after a trim of Unicode white space; the list
// shows entities in the byte order of their names.
TEST_F(KnowledgeOps, EntityNamesMatchInAsciiCaseAndListInByteOrder) {
  const auto entity_of = [&](const std::string& name) {
    return upsert(json{{"tier", "durable"},
                       {"text", "t"},
                       {"contextGroupId", 1},
                       {"entity", {{"type", "new"}, {"kind", "company"}, {"name", name}}}})
        .at("entityId");
  };
  const auto upper = entity_of("\xc3\x96l B");
  EXPECT_NE(entity_of("\xc3\xb6l B"), upper);
  EXPECT_EQ(entity_of("\u00a0\xc3\x96L b\u3000\u2028"), upper);
  const auto b = entity_of("b");
  EXPECT_EQ(entity_of("\tB\u0085"), b);
  entity_of("B2");
  entity_of("a");
  auto blank =
      call("knowledge.upsert",
           json{{"tier", "durable"},
                {"text", "t"},
                {"contextGroupId", 1},
                {"entity", {{"type", "new"}, {"kind", "person"}, {"name", "\u2007\u3000"}}}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_THAT(blank.error(), ApiErrorIs(ErrorCode::kValidationFailed, "entity name empty"));
  auto listed = call("knowledge.list", json{{"contextGroupId", 1}});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& e : listed->at("entities")) names.push_back(e.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"B2", "a", "b", "\xc3\x96l B", "\xc3\xb6l B"}));
}

// An AI rewrite of a fact that was not current into a current one without an end gets the
// thirty days from now; the stored end is kept only for a fact that was current.
TEST_F(KnowledgeOps, AnAiRewriteIntoCurrentGetsThirtyDaysFromNow) {
  knowledge_on();
  auto durable = upsert(json::parse(R"({"tier":"durable","text":"Here","contextGroupId":1})"));
  clock_->advance(7000);
  auto rewritten = upsert(json{{"knowledgeItemId", durable.at("knowledgeItemId")},
                               {"tier", "current"},
                               {"text", "Away"},
                               {"contextGroupId", 1}},
                          flow_caller());
  EXPECT_EQ(rewritten.at("validUntil"), kNow + 7000 + knowledge::kCurrentDefaultMs);
  EXPECT_EQ(rewritten.at("status"), "accepted");
}

// At most 500 items are listed, the newest first.
TEST_F(KnowledgeOps, TheListStopsAtFiveHundredItems) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) INSERT INTO "
      "knowledge_item(id, context_group_id, tier, content, origin, created_at, updated_at) SELECT "
      "i, 1, 'durable', 'fact ' || i, 'user', i, i FROM n");
  auto listed = call("knowledge.list", json::object());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->at("items").size(), 500u);
  EXPECT_EQ(listed->at("items").front().at("knowledgeItemId"), 501);
  EXPECT_EQ(listed->at("items").back().at("knowledgeItemId"), 2);
}

// An account's erase gives back one claim per kept source naming a blob, never going below
// none; another account's claims and the owner's typed items stay.
TEST_F(KnowledgeOps, AnAccountsEraseReleasesOneClaimPerKeptSource) {
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES "
      "(1, x'01', 'eml', 1, 'complete', 3, 0), (2, x'02', 'eml', 1, 'complete', 1, 0), "
      "(3, x'03', 'eml', 1, 'complete', 1, 0);"
      "INSERT INTO knowledge_source(id, account_id, context_group_id, verdict, state, "
      "raw_blob_id, created_at, updated_at) VALUES (1, 1, 1, 'in', 'done', 1, 0, 0), "
      "(2, 1, 1, 'in', 'done', 1, 0, 0), (3, 1, 1, 'in', 'done', 2, 0, 0), "
      "(4, 1, 1, 'in', 'done', 2, 0, 0), (5, 2, 2, 'in', 'done', 3, 0, 0), "
      "(6, 1, 1, 'in', 'done', NULL, 0, 0);"
      "INSERT INTO knowledge_item(context_group_id, account_id, tier, content, origin, "
      "updated_at, source_id) VALUES (1, 1, 'durable', 'of one', 'ai', 0, 1), "
      "(1, NULL, 'durable', 'typed', 'user', 0, NULL), (2, 2, 'durable', 'of two', 'ai', 0, 5)");
  ASSERT_TRUE(writing([](::orvel::store::WriteTx& tx) {
                return knowledge::erase_account(tx, 1);
              }).has_value());
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 1"), 1);
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 2"), 0);
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 3"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_source"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE content IN ('typed', 'of two')"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item"), 2);
}

TEST_F(KnowledgeOps, UndoRestoresRowsExactlyAndIdsAreNeverReused) {
  knowledge_on();
  const auto message = add_message(1, "m1", "t1");
  auto made = upsert(
      json::parse(R"({"tier":"current","text":"Away","contextGroupId":1,"sourceMessageId":)" +
                  std::to_string(message.value()) + "}"),
      flow_caller());
  const auto id = made.at("knowledgeItemId").get<std::int64_t>();
  const auto original = row(id);
  // Edit, then undo: every column as it was.
  clock_->advance(5);
  auto edited = call("knowledge.upsert", json{{"knowledgeItemId", id},
                                              {"tier", "durable"},
                                              {"text", "Stays"},
                                              {"validUntil", kNow + 99},
                                              {"contextGroupId", 1}});
  ASSERT_TRUE(edited.has_value());
  ASSERT_NE(row(id), original);
  ASSERT_TRUE(undo(edited->at("action").at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(row(id), original);
  // Delete the newest item, create another, undo the delete: two rows, two ids.
  auto deleted = call("knowledge.delete", json{{"knowledgeItemId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_TRUE(row(id).is_null());
  auto next = upsert(json::parse(R"({"tier":"durable","text":"New","contextGroupId":1})"));
  EXPECT_GT(next.at("knowledgeItemId").get<std::int64_t>(), id);
  ASSERT_TRUE(undo(deleted->at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(row(id), original);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item"), 2);
  // Undo of a create removes the row.
  auto created = call("knowledge.upsert",
                      json::parse(R"({"tier":"durable","text":"Gone","contextGroupId":2})"));
  ASSERT_TRUE(created.has_value());
  const auto gone = created->at("item").at("knowledgeItemId").get<std::int64_t>();
  ASSERT_TRUE(undo(created->at("action").at("actionId").get<std::string>()).has_value());
  EXPECT_TRUE(row(gone).is_null());
  // The history names the deleted note by its first words.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE undo_of IS NULL AND params_json LIKE "
                  "'%\"delete\"%' AND params_json LIKE '%\"text\":\"Away\"%'"),
            1);
}

// Undo of a delete brings back a row with every column set, texts that look like numbers
// or JSON still texts, and an end at the last moment still exact.
TEST_F(KnowledgeOps, UndoOfADeleteBringsBackEveryColumn) {
  const auto message = add_message(1, "m1", "t1");
  exec(
      "INSERT INTO knowledge_entity(id, context_group_id, kind, name) VALUES (8, 1, 'person', "
      "'Ann');"
      "INSERT INTO knowledge_source(id, account_id, context_group_id, verdict, state, "
      "created_at, updated_at) VALUES (4, 1, 1, 'in', 'done', 0, 0)");
  const std::vector<std::string> contents = {"12", "{\"a\": [1]}", "Says \"hi\" \\ \xc3\x96l",
                                             "null"};
  std::int64_t id = 40;
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    ++id;
    exec(
        "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, content, "
        "source_message_id, origin, status, valid_from, valid_until, created_at, updated_at, "
        "source_id) VALUES (" +
        std::to_string(id) + ", 1, 1, 'current', 8, '" + content + "', " +
        std::to_string(message.value()) +
        ", 'ai', 'proposed', 11, 9223372036854775807, 12, 13, 4)");
    const auto original = row(id);
    ASSERT_EQ(original.at("content"), content);
    auto deleted = call("knowledge.delete", json{{"knowledgeItemId", id}});
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
    ASSERT_TRUE(row(id).is_null());
    ASSERT_TRUE(undo(deleted->at("actionId").get<std::string>()).has_value());
    EXPECT_EQ(row(id), original);
    EXPECT_EQ(count("SELECT typeof(content) = 'text' FROM knowledge_item WHERE id = " +
                    std::to_string(id)),
              1);
  }
}

TEST_F(KnowledgeOps, GroupsStayApartAndHiddenItemsAnswerAsMissing) {
  knowledge_on();
  auto theirs = upsert(json::parse(R"({"tier":"durable","text":"Group two","contextGroupId":2})"));
  const auto id = theirs.at("knowledgeItemId").get<std::int64_t>();
  const auto one = kernel::Caller::workflow(7, {AccountId(1)});
  auto listed = call("knowledge.list", json::object(), one);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->at("items").empty());
  EXPECT_TRUE(call("knowledge.list", json{{"contextGroupId", 2}}, one)->at("items").empty());
  for (const auto& input :
       {json{{"knowledgeItemId", id}, {"tier", "durable"}, {"text", "x"}, {"contextGroupId", 1}}}) {
    auto edit = call("knowledge.upsert", input, one);
    ASSERT_FALSE(edit.has_value());
    EXPECT_THAT(edit.error(), ApiErrorIs(ErrorCode::kNotFound, "knowledge item not found"));
  }
  auto named =
      call("knowledge.upsert",
           json{{"knowledgeItemId", id}, {"tier", "durable"}, {"text", "x"}, {"contextGroupId", 2}},
           one);
  ASSERT_FALSE(named.has_value());
  EXPECT_THAT(named.error(), ApiErrorIs(ErrorCode::kNotFound, "context group not found"));
  // Deleting a missing item and a hidden one read the same; nothing is journaled.
  const auto journal = count("SELECT count(*) FROM action");
  for (const std::int64_t target : {id, id + 100}) {
    auto refused = writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
      kernel::EffectLog log;
      const contract::types::flows::KnowledgeEdit edit =
          contract::types::flows::KnowledgeEditDelete{
              .knowledge_item_id = ids::KnowledgeItemId(target), .text = {}};
      return knowledge::apply_edit(tx, one, true, edit, log);
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ApiErrorIs(ErrorCode::kNotFound, "knowledge item not found"));
  }
  auto missing = call("knowledge.delete", json{{"knowledgeItemId", id + 100}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ApiErrorIs(ErrorCode::kNotFound, "knowledge item not found"));
  EXPECT_EQ(count("SELECT count(*) FROM action"), journal);
}

TEST_F(KnowledgeOps, ListingLeavesOutEndedFactsAndFoldsTheSearch) {
  upsert(
      json{{"tier", "current"}, {"text", "Ends now"}, {"validUntil", kNow}, {"contextGroupId", 1}});
  upsert(json{{"tier", "current"},
              {"text", "Ends later"},
              {"validUntil", kNow + 1},
              {"contextGroupId", 1}});
  upsert(json{{"tier", "historical"},
              {"text", "Ended long ago"},
              {"validUntil", kNow - 5},
              {"contextGroupId", 1}});
  upsert(json{{"tier", "durable"}, {"text", "Pays 50 per cent"}, {"contextGroupId", 1}});
  upsert(json{{"tier", "durable"}, {"text", "Lives in \xc3\x96rebro"}, {"contextGroupId", 1}});
  upsert(json{{"tier", "durable"}, {"text", "Visits \xc3\xb6rebro"}, {"contextGroupId", 1}});
  const auto texts = [&](json input) {
    std::vector<std::string> out;
    auto listed = call("knowledge.list", std::move(input));
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      for (const auto& item : listed->at("items")) out.push_back(item.at("text"));
      EXPECT_FALSE(listed->contains("sources"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(json::object()), (V{"Visits \xc3\xb6rebro", "Lives in \xc3\x96rebro",
                                      "Pays 50 per cent", "Ended long ago", "Ends later"}));
  EXPECT_EQ(texts(json{{"q", "50%"}}), V{"Pays 50 per cent"});
  // Both sides fold in full: a letter beyond ASCII finds itself in either case.
  EXPECT_EQ(texts(json{{"q", "\xc3\x96REBRO"}}),
            (V{"Visits \xc3\xb6rebro", "Lives in \xc3\x96rebro"}));
  EXPECT_EQ(texts(json{{"q", "\xc3\xb6rebro"}}),
            (V{"Visits \xc3\xb6rebro", "Lives in \xc3\x96rebro"}));
  EXPECT_EQ(texts(json{{"q", "LIVES IN"}}), V{"Lives in \xc3\x96rebro"});
  EXPECT_EQ(texts(json{{"q", "EN_D"}}), (V{"Ended long ago", "Ends later"}));
  EXPECT_EQ(texts(json{{"tier", "current"}}), V{"Ends later"});
  // A named source is listed even when none of its items is.
  exec(
      "INSERT INTO knowledge_source(id, account_id, context_group_id, verdict, state, created_at, "
      "updated_at) VALUES (4, 1, 1, 'not', 'skipped', 1, 2)");
  auto with_source = call("knowledge.list", json{{"sourceId", 4}});
  ASSERT_TRUE(with_source.has_value());
  EXPECT_TRUE(with_source->at("items").empty());
  ASSERT_EQ(with_source->at("sources").size(), 1u);
  EXPECT_EQ(with_source->at("sources")[0].at("deletedInGmail"), true);
  EXPECT_EQ(with_source->at("sources")[0].at("verdict"), "not");

  // An item whose account has moved to another group is no longer listed in the old one;
  // the owner's typed items stay.
  add_account(3);
  exec("UPDATE account SET context_group_id = 1 WHERE id = 3");
  const auto source = add_message(1, "moved", "t-moved");
  upsert(json{{"tier", "durable"},
              {"text", "From the moved mailbox"},
              {"sourceMessageId", source.value()},
              {"contextGroupId", 1}});
  ASSERT_EQ(texts(json{{"q", "moved"}}), V{"From the moved mailbox"});
  exec("UPDATE account SET context_group_id = 2 WHERE id = 1");
  EXPECT_TRUE(texts(json{{"q", "moved"}}).empty());
  EXPECT_EQ(texts(json{{"q", "LIVES IN"}}), V{"Lives in \xc3\x96rebro"});
}

// Undo of an item effect names its field "row" and its item by a signed decimal key; the
// field is looked at first.
TEST_F(KnowledgeOps, RevertRefusesAnotherFieldAndAKeyThatIsNoDecimal) {
  struct Case {
    const char* key;
    const char* field;
    std::optional<const char*> error;  // none: the row of that id is deleted
  };
  const std::vector<Case> cases{
      {"x", "text", "unknown knowledge field"},
      {"", "row", "bad knowledge key"},
      {"5 ", "row", "bad knowledge key"},
      {"\u00a05", "row", "bad knowledge key"},
      {"+", "row", "bad knowledge key"},
      {"9223372036854775808", "row", "bad knowledge key"},
      {"0x5", "row", "bad knowledge key"},
      {"+5", "row", std::nullopt},
      {"-9223372036854775808", "row", std::nullopt},
  };
  exec(
      "INSERT INTO knowledge_item(id, context_group_id, tier, content, origin, updated_at) "
      "VALUES (5, 1, 'durable', 'n', 'user', 0)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto reverted = writing([&](::orvel::store::WriteTx& tx) {
      return knowledge::revert_store(tx, c.key, c.field, std::nullopt);
    });
    if (c.error) {
      ASSERT_FALSE(reverted.has_value());
      EXPECT_THAT(reverted.error(), ApiErrorIs(ErrorCode::kInternal, *c.error));
    } else {
      EXPECT_TRUE(reverted.has_value());
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item"), 0);
}

TEST(KnowledgeText, DeletedNotesAreNamedByTheirFirstWords) {
  const std::string hundred =
      "Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
      "sigma tau";
  const std::string no_late_space = "a " + std::string(70, 'b');
  std::string eacute20;
  for (int i = 0; i < 20; ++i) eacute20 += "\u00e9";
  struct Case {
    std::string content;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"  short\n note\t ", "short note"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {hundred, "Alpha beta gamma delta epsilon zeta eta theta iota kappa\u2026"},
      {no_late_space, "a " + std::string(58, 'b') + "\u2026"},
      {" \n ", std::nullopt},
      // The last space counts from byte 40, in bytes: at 39 the 60 characters stay whole.
      {std::string(39, 'a') + " " + std::string(30, 'b'),
       std::string(39, 'a') + " " + std::string(20, 'b') + "\u2026"},
      {std::string(40, 'a') + " " + std::string(30, 'b'), std::string(40, 'a') + "\u2026"},
      {eacute20 + " " + std::string(50, 'b'), eacute20 + "\u2026"},
      {"x\u3000\u3000y\u0085z\u2028", "x y z"},
      // The first 60 characters decide: a space just past them does not count, one at their
      // end cuts there.
      {std::string(60, 'a') + " b", std::string(60, 'a') + "\u2026"},
      {std::string(59, 'a') + " bb", std::string(59, 'a') + "\u2026"},
      {std::string(45, 'a') + "\u00a0\u2007\t" + std::string(20, 'b'),
       std::string(45, 'a') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::display_text(c.content), c.shown) << c.content;
}

}  // namespace
}  // namespace orvel::flows

namespace orvel::flows {
namespace {

namespace ct = core::time;
using knowledge::ExtractedFact;
using nlohmann::json;

// Milliseconds of a UTC date-time.
std::int64_t utc_ms(int y, int mo, int d, int h = 0, int mi = 0) {
  return ct::to_instant(
             ct::CivilDateTime{{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                               static_cast<std::uint8_t>(h),
                               static_cast<std::uint8_t>(mi),
                               0,
                               0},
             ct::TimeZone::utc())
      .value();
}

ExtractedFact fact(std::string tier, std::string text, std::optional<std::string> until = {},
                   std::optional<std::int64_t> days = {}) {
  return ExtractedFact{.entity_kind = {},
                       .entity_name = {},
                       .tier = std::move(tier),
                       .text = std::move(text),
                       .valid_days = days,
                       .valid_until = std::move(until)};
}

TEST(KnowledgeFacts, AnswersReadWholeOrNotAtAll) {
  const auto read = [](const char* text) {
    const auto doc = json::parse(text);
    return knowledge::facts_of(&doc);
  };
  auto one =
      read(R"({"items":[{"tier":"current","fact":"Anna is on parental leave until March"}]})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "Anna is on parental leave until March");
  EXPECT_TRUE(read(R"({"items":[{"fact":"Anna is away"}]})").empty());
  // "fact" names the text too, so giving both, even one of them null, gives the text twice.
  for (const char* twice : {R"({"items":[{"tier":"current","text":"Anna is away","fact":"x"}]})",
                            R"({"items":[{"tier":"current","text":null,"fact":"Anna is away"}]})",
                            R"({"items":[{"tier":"current","text":null}]})"}) {
    EXPECT_TRUE(read(twice).empty()) << twice;
  }
  EXPECT_TRUE(read(R"({"items":[{"tier":"durable","text":"ok text here"},{"tier":"x"}]})").empty());
  EXPECT_TRUE(read(R"({"items":[{"tier":"current","text":"Away","validDays":1.5}]})").empty());
  // A count past the signed 64-bit range fails as well, rather than wrapping to a negative one.
  EXPECT_TRUE(
      read(R"({"items":[{"tier":"current","text":"Away","validDays":9223372036854775808}]})")
          .empty());
  auto array = read(R"({"items":[["person","Anna",null,null,null,null]]})");
  EXPECT_TRUE(array.empty());
  array = read(R"({"items":[["person","Anna","durable","Anna leads sales",40,null],
                             {"tier":"current","text":"t","entityKind":null,"other":1}]})");
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0].entity_name, "Anna");
  EXPECT_EQ(array[0].valid_days, 40);
  EXPECT_TRUE(knowledge::facts_of(nullptr).empty());
  const json not_items = json::parse(R"({"items":{}})");
  EXPECT_TRUE(knowledge::facts_of(&not_items).empty());
}

TEST(KnowledgeFacts, OnlyCleanShortSentencesAreUsable) {
  struct Case {
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"Anna runs the Berlin office", true},
      {"Abcdefg 1234567890 12345", false},  // seven letters
      {std::string(301, 'a'), false},
      {std::string(300, 'a'), true},
      // Counted in characters: 300 two-byte letters fit, and letters beyond ASCII count.
      {[] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += "\u0436";
         return t;
       }(),
       true},
      {"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00e9 2025", true},
      {"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df 2025", false},
      {"See https://example.com for the new office", false},
      {"Write to anna at anna@example.com now", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knowledge::usable_fact(fact("durable", c.text)).has_value(), c.usable) << c.text;
  }
  auto dated = knowledge::usable_fact(fact("current", "Anna is away on holiday", " 2025-03-07 "));
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(dated->valid_until, "2025-03-07");
  auto undated = knowledge::usable_fact(fact("current", "Anna is away on holiday", "next Friday"));
  ASSERT_TRUE(undated.has_value());
  EXPECT_FALSE(undated->valid_until.has_value());
  EXPECT_EQ(knowledge::repair_problem(
                {fact("durable", "Anna runs the Berlin office"), fact("durable", "x"),
                 fact("current", "Anna is away on holiday", "7 March 2025"),
                 fact("current", "Anna is away on holiday", "2025-03-07"), fact("durable", "y")}),
            "item 2, 5 had an empty or unreadable text; item 3 had a validUntil that is not a "
            "YYYY-MM-DD date");
  EXPECT_EQ(knowledge::repair_problem({fact("durable", "Anna runs the Berlin office")}),
            std::nullopt);
}

TEST(KnowledgeFacts, StatedEndsAreTheNextMidnightOfTheNamedDay) {
  const auto berlin = ct::TimeZone::named("Europe/Berlin").value();
  const auto east2 = ct::TimeZone::fixed(2 * 3600);
  const auto west2 = ct::TimeZone::fixed(-2 * 3600);
  const auto sao_paulo = ct::TimeZone::named("America/Sao_Paulo").value();
  const auto havana = ct::TimeZone::named("America/Havana").value();
  const auto utc = ct::TimeZone::utc();
  struct Case {
    std::string text;
    const ct::TimeZone* zone;
    std::optional<std::int64_t> end;
  };
  const std::vector<Case> cases = {
      {"2025-03-07", &berlin, utc_ms(2025, 3, 7, 23)},
      {"20250307", &berlin, utc_ms(2025, 3, 7, 23)},
      {"2025-03-07[Europe/Paris]", &berlin, utc_ms(2025, 3, 7, 23)},
      {"2025-03-07T23:30:00Z", &east2, utc_ms(2025, 3, 8, 22)},
      {"2025-03-07T23:30:00+02:00", &east2, utc_ms(2025, 3, 7, 22)},
      {"2025-03-07 10:15:60.5+0200", &east2, utc_ms(2025, 3, 7, 22)},
      // The day before the spring change ends at a midnight that exists; 29 March 2025 ends
      // at 00:00 of the 30th, still on winter time.
      {"2025-03-29", &berlin, utc_ms(2025, 3, 29, 23)},
      {"7 March 2025", &berlin, std::nullopt},
      {"2025/03/07", &berlin, std::nullopt},
      {"next Friday", &berlin, std::nullopt},
      {"2025-02-30", &berlin, std::nullopt},
      {"2025-03-07Z", &berlin, std::nullopt},
      {"9999-12-31", &berlin, std::nullopt},
      {"2025-03-07T25:00Z", &berlin, std::nullopt},
      // Trimmed at any white space; a six-digit year with its sign.
      {"\u00a02025-03-07\u3000", &berlin, utc_ms(2025, 3, 7, 23)},
      {"+002025-03-07", &berlin, utc_ms(2025, 3, 7, 23)},
      {"-000000-03-07", &berlin, std::nullopt},
      {"+2025-03-07", &berlin, std::nullopt},
      {"2025-0307", &berlin, std::nullopt},
      // A time of the hour alone; lower-case separators; a fraction of nine digits and an
      // offset with seconds before two annotations; ten digits, or a fraction of minutes, fail.
      {"2025-03-07T10", &berlin, utc_ms(2025, 3, 7, 23)},
      {"2025-03-07t23:30z", &east2, utc_ms(2025, 3, 8, 22)},
      {"2025-03-07T10:15:30,123456789+05:30:15[u-ca=iso8601][!Europe/Paris]", &berlin,
       utc_ms(2025, 3, 7, 23)},
      {"2025-03-07T10:15:30.1234567891", &berlin, std::nullopt},
      {"2025-03-07T10:15.5", &berlin, std::nullopt},
      // A midnight that the zone skips or passes twice takes the offset in force before the
      // change: Sao Paulo went from -03 to -02 at 00:00 on 4 November 2018, Havana back from
      // -04 to -05 at 01:00 on 5 November 2023.
      {"2018-11-03", &sao_paulo, utc_ms(2018, 11, 4, 3)},
      {"2023-11-04", &havana, utc_ms(2023, 11, 5, 4)},
      // Year 0 is a leap year and a year past 9999 is not read; an instant's fraction; a
      // space before the time; an offset without a time, or a time of hour 24, is not read.
      {"0000-02-28", &utc, utc_ms(0, 2, 29)},
      {"+010000-01-01", &utc, std::nullopt},
      {"2025-03-07 23:30:00.5Z", &east2, utc_ms(2025, 3, 8, 22)},
      {"2025-03-07+02:00", &berlin, std::nullopt},
      {"2025-03-07T24:00", &berlin, std::nullopt},
      {"2025-03-07T10:1530", &berlin, std::nullopt},
      {"2025-03-07T1015-00:00", &utc, utc_ms(2025, 3, 8)},
      // An instant beyond either end of the supported moments, or an offset with a fraction,
      // is not read.
      {"9999-12-30T23:30:00Z", &east2, std::nullopt},
      {"-009999-01-01T00:30:00Z", &west2, std::nullopt},
      {"2025-03-07T10:15:30+05:30:15.5", &berlin, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::stated_end(c.text, *c.zone), c.end) << c.text;
  EXPECT_EQ(knowledge::day_label(utc_ms(2025, 3, 7, 23, 30), east2), "2025-03-08 (Saturday)");
  EXPECT_EQ(knowledge::day_label(utc_ms(2025, 3, 7, 12), ct::TimeZone::utc()),
            "2025-03-07 (Friday)");
}

TEST(KnowledgeFacts, ForwardsAndForwardedAutomatedMail) {
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "line\r\n";
  EXPECT_FALSE(knowledge::is_forward(lines + "---------- Forwarded message ---------\n"));
  EXPECT_TRUE(knowledge::is_forward("Hi\n  ---- FORWARDED MESSAGE ----  \nFrom: a@b"));
  EXPECT_TRUE(knowledge::is_forward("Пересланное сообщение"));
  // Markers and sender prefixes are found in any case, beyond ASCII too.
  EXPECT_TRUE(knowledge::is_forward("\u00a0PROSLE\u0110ENA PORUKA"));
  EXPECT_TRUE(knowledge::forwards_automated_mail(
      "--- \u041f\u0415\u0420\u0415\u0421\u042b\u041b\u0410\u0415\u041c\u041e\u0415 "
      "\u0421\u041e\u041e\u0411\u0429\u0415\u041d\u0418\u0415 ---\n"
      "\u041e\u0422: \"Shop\" (NoReply@Shop.example),\n"));
  const std::string forwarded =
      "See below\n-------- Weitergeleitete Nachricht --------\nVon: Shop <no-reply@shop.example>\n";
  EXPECT_TRUE(knowledge::forwards_automated_mail(forwarded));
  EXPECT_FALSE(knowledge::forwards_automated_mail(
      "Von: Shop <no-reply@shop.example>\n-------- Weitergeleitete Nachricht --------\nhi"));
  EXPECT_FALSE(knowledge::forwards_automated_mail(
      "-- Forwarded message --\nFrom: \"Anna\" (anna@example.com)\n"));
  EXPECT_FALSE(knowledge::forwards_automated_mail("-- Forwarded message --\nFrom: Anna\n"));
  // The sender line comes after the marker's line, never on it.
  EXPECT_FALSE(knowledge::forwards_automated_mail(
      "-- Forwarded message -- From: no-reply@shop.example\nhi"));
  EXPECT_TRUE(
      knowledge::forwards_automated_mail("-- Forwarded message --\nFROM:<no-reply@shop.example>"));
  // The sender line must lie within the first 400 lines; every trailing ">" goes.
  std::string late = "-- Forwarded message --\n";
  for (int i = 0; i < 399; ++i) late += "x\n";
  EXPECT_FALSE(knowledge::forwards_automated_mail(late + "From: no-reply@shop.example\n"));
  EXPECT_TRUE(knowledge::forwards_automated_mail(
      "-- Forwarded message --\n\tFROM: Shop <Anna <no-reply@shop.example>> \u2003\n"));
  // Only the first sender line after the marker is read.
  EXPECT_FALSE(knowledge::forwards_automated_mail(
      "-- Forwarded message --\nFrom: Anna\nFrom: no-reply@shop.example\n"));
  EXPECT_FALSE(knowledge::forwards_automated_mail(
      "-- Forwarded message --\nFrom: anna@example.com\nFrom: no-reply@shop.example\n"));
  // Text taken from HTML keeps no-break spaces between the sender's name and address.
  EXPECT_TRUE(knowledge::forwards_automated_mail(
      "-- Forwarded message --\nFrom: Shop\u00a0no-reply@shop.example\n"));
  EXPECT_TRUE(knowledge::forwards_automated_mail(
      "-- Forwarded message --\nFrom: Shop\u2003Team\u3000no-reply@shop.example\n"));
  // A message yields its current facts and at most one durable one; a forward no durable.
  const std::vector<ExtractedFact> answer = {
      fact("durable", "x"), fact("durable", "Anna runs the Berlin office"), fact("current", "x"),
      fact("durable", "Bob runs the Paris office")};
  const auto kept = knowledge::kept_facts("Hello", answer);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "Anna runs the Berlin office");
  EXPECT_EQ(kept[1].text, "x");
  EXPECT_EQ(knowledge::kept_facts("Begin forwarded message:", answer).size(), 1u);
}

class KnowledgeInserts : public testing::FlowsTest {
 protected:
  KnowledgeInserts() { add_account(1); }

  std::vector<knowledge::InsertedFact> insert(std::int64_t message,
                                              const std::vector<ExtractedFact>& facts) {
    auto done = writing([&](::orvel::store::WriteTx& tx) {
      return knowledge::insert_extracted(tx, 1, 1, message, facts, ct::TimeZone::utc());
    });
    EXPECT_TRUE(done.has_value());
    return done.value_or(std::vector<knowledge::InsertedFact>{});
  }
  std::int64_t until(const std::string& content) {
    return count("SELECT COALESCE(valid_until, -1) FROM knowledge_item WHERE content = '" +
                 content + "'");
  }
};

TEST_F(KnowledgeInserts, ValidityDuplicatesAndTheFirstEight) {
  const auto message = add_message(1, "m1", "t1").value();
  const auto got = insert(
      message,
      {fact("current", "Validity ten days", {}, 10),
       fact("current", "Validity ninety days", {}, 90),
       fact("current", "Validity thousand days", {}, 1000),
       fact("current", "Validity negative days", {}, -5), fact("current", "Validity without days"),
       fact("current", "Ended yesterday", "2027-02-28"),
       fact("current", "Ends in two years", "2029-03-01"), fact("durable", "Validity ten days")});
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(until("Validity ten days"), kNow + 30 * knowledge::kDayMs);
  EXPECT_EQ(until("Validity ninety days"), kNow + 90 * knowledge::kDayMs);
  EXPECT_EQ(until("Validity thousand days"), kNow + 365 * knowledge::kDayMs);
  EXPECT_EQ(until("Validity negative days"), kNow + 30 * knowledge::kDayMs);
  EXPECT_EQ(until("Validity without days"), kNow + 30 * knowledge::kDayMs);
  EXPECT_EQ(until("Ends in two years"), kNow + 365 * knowledge::kDayMs);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE content = 'Ended yesterday'"), 0);
  // A durable fact is proposed; the same text again on the same message is stored once.
  const auto again = insert(message, {fact("durable", "Anna runs the Berlin office"),
                                      fact("durable", "Anna runs the Berlin office")});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].proposed);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE status = 'proposed'"), 1);
  // Nine usable facts: only the first eight are looked at.
  std::vector<ExtractedFact> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(fact("current", "Fact number " + std::string(1, 'a' + i) + " here"));
  EXPECT_EQ(insert(add_message(1, "m2", "t2").value(), nine).size(), 8u);
}

// Only the three kinds spelled exactly, with a name that is not blank, get an entity; every
// tier but "current" exactly is stored as a proposed durable fact.
TEST_F(KnowledgeInserts, EntitiesAndTiersOfTheWorkflowsFacts) {
  struct Case {
    const char* text;
    std::optional<std::string> kind;
    std::optional<std::string> name;
    const char* tier;
    bool entity;
    const char* stored_tier;
    const char* status;
  };
  const Case cases[] = {
      {"Anna leads the sales team", "person", "Anna", "durable", true, "durable", "proposed"},
      {"Acme moved to a new office", "company", "Acme", "historical", true, "durable", "proposed"},
      {"Atlas launches in the spring", "project", "Atlas", "current", true, "current", "accepted"},
      {"Bert leads the support team", "Person", "Bert", "current", false, "current", "accepted"},
      {"Carla leads the design team", "person", "\u00a0\u3000", "current", false, "current",
       "accepted"},
      {"Dora leads the finance team", "person", std::nullopt, "Current", false, "durable",
       "proposed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = fact(c.tier, c.text);
    f.entity_kind = c.kind;
    f.entity_name = c.name;
    const auto got =
        insert(add_message(1, std::string("e") + c.text, std::string("t") + c.text).value(), {f});
    ASSERT_EQ(got.size(), 1u);
    const std::string where = " FROM knowledge_item WHERE content = '" + std::string(c.text) + "'";
    EXPECT_EQ(count("SELECT entity_id IS NOT NULL" + where), c.entity ? 1 : 0);
    EXPECT_EQ(count("SELECT tier = '" + std::string(c.stored_tier) + "' AND status = '" + c.status +
                    "'" + where),
              1);
  }
}

// A kept source's fact: cleaned and trimmed, at most 2000 characters, stored once per message
// or source, accepted, with its tier's validity, and logged as one row effect for undo.
TEST_F(KnowledgeInserts, AKeptSourcesFactIsStoredOnceAndLoggedForUndo) {
  namespace tf = contract::types::flows;
  using T = tf::KnowledgeTier;
  const auto message = add_message(1, "s1", "ts1").value();
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  struct Case {
    std::int64_t source;
    std::optional<std::int64_t> message;
    T tier;
    std::string text;
    std::optional<std::int64_t> given_until;
    bool stored;
    std::int64_t until;  // -1: none
  };
  const std::vector<Case> cases = {
      {7, message, T::kCurrent, "\u00a0Anna is away this week\u3000", std::nullopt, true,
       kNow + knowledge::kCurrentDefaultMs},
      {7, message, T::kCurrent, "Anna is away this week", std::nullopt, false, -1},
      // The same text of another source on the same message, or of the same source.
      {8, message, T::kDurable, "Anna is away this week", std::nullopt, false, -1},
      {7, std::nullopt, T::kDurable, "Anna is away this week", std::nullopt, false, -1},
      {7, message, T::kCurrent, "Bob is away until Friday", kNow + 5, true, kNow + 5},
      {7, message, T::kDurable, "Bob leads the sales team", std::nullopt, true, -1},
      {7, message, T::kHistorical, "Bob led the old team", std::nullopt, true, -1},
      {9, std::nullopt, T::kDurable, wide, std::nullopt, true, -1},
      {9, std::nullopt, T::kDurable, wide + "x", std::nullopt, false, -1},
      {9, std::nullopt, T::kDurable, " \u2028 ", std::nullopt, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    kernel::EffectLog log;
    auto stored = writing([&](::orvel::store::WriteTx& tx) {
      return knowledge::insert_source_fact(
          tx, log, {.source_id = c.source, .group = 1, .account = 1, .message = c.message},
          {.entity = std::nullopt,
           .tier = c.tier,
           .text = c.text,
           .valid_until =
               c.given_until ? std::optional<contract::wire::Ts>(contract::wire::Ts(*c.given_until))
                             : std::nullopt});
    });
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->has_value(), c.stored);
    if (!c.stored) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    const std::string id = std::to_string(**stored);
    const std::string where = " FROM knowledge_item WHERE id = " + id;
    EXPECT_EQ(count("SELECT COALESCE(valid_until, -1)" + where), c.until);
    EXPECT_EQ(count("SELECT status = 'accepted' AND origin = 'ai' AND source_id = " +
                    std::to_string(c.source) + " AND content = trim(content)" + where),
              1);
    ASSERT_EQ(log.effects().size(), 1u);
    const auto& effect = log.effects()[0];
    EXPECT_EQ(effect.entity, "knowledge_item");
    EXPECT_EQ(effect.entity_key, id);
    EXPECT_EQ(effect.field, "row");
    EXPECT_FALSE(effect.before.has_value());
    EXPECT_TRUE(effect.after.has_value());
  }
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE tier = 'historical'"), 1);
}

// Near the end of time a current fact lasts until the last moment instead of an end that
// wrapped into the past, where it would be dropped as already over.
TEST_F(KnowledgeInserts, CurrentFactsNearTheEndOfTimeLastUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto message = add_message(1, "m1", "t1").value();
  clock_->set(kLast - 1000);
  struct Case {
    std::string content;
    std::function<void()> store;
  };
  const std::vector<Case> cases = {
      {"Late fact of ninety days",
       [&] { insert(message, {fact("current", "Late fact of ninety days", {}, 90)}); }},
      {"Late fact without days",
       [&] { insert(message, {fact("current", "Late fact without days")}); }},
      {"Late fact of a kept source",
       [&] {
         auto stored = writing([&](::orvel::store::WriteTx& tx) {
           kernel::EffectLog log;
           return knowledge::insert_source_fact(
               tx, log, {.source_id = 7, .group = 1, .account = 1, .message = std::nullopt},
               {.entity = std::nullopt,
                .tier = contract::types::flows::KnowledgeTier::kCurrent,
                .text = "Late fact of a kept source",
                .valid_until = std::nullopt});
         });
         ASSERT_TRUE(stored.has_value() && stored->has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    c.store();
    EXPECT_EQ(until(c.content), kLast);
  }
}

TEST_F(KnowledgeInserts, TheAutomaticWorkflowIsCreatedOnceForEveryAccount) {
  add_account(2);
  const auto ensure = [&] {
    return writing([&](::orvel::store::WriteTx& tx) { return knowledge::ensure_flow(tx, 2); });
  };
  EXPECT_EQ(ensure(), false);  // the feature is off by default
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledge', 'true', 0)");
  // Only the JSON value false of the effective setting asks for no workflow.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.knowledgeAuto', 'false', 0)");
  EXPECT_EQ(ensure(), false);
  exec("UPDATE setting SET value_json = '\"false\"' WHERE key = 'ai.knowledgeAuto'");
  EXPECT_EQ(ensure(), true);
  EXPECT_EQ(ensure(), false);
  EXPECT_EQ(
      reading([](const ::orvel::store::Connection& c) {
        return c
            .query_text("SELECT scope_json FROM flow WHERE template_id = 'knowledge_extraction'")
            ->value_or("");
      }),
      "[1,2]");
}

TEST_F(KnowledgeInserts, OnlyPersonalMailIsWorthExtracting) {
  const std::string long_text(60, 'a');
  const auto plain = add_message(1, "p", "tp").value();
  const auto bulk = add_message(1, "b", "tb").value();
  exec("UPDATE message SET list_id = '<news.example>' WHERE id = " + std::to_string(bulk));
  const auto auto_no = add_message(1, "n", "tn").value();
  exec("UPDATE message SET auto_submitted = ' No ' WHERE id = " + std::to_string(auto_no));
  const auto auto_yes = add_message(1, "y", "ty").value();
  exec("UPDATE message SET auto_submitted = 'auto-generated' WHERE id = " +
       std::to_string(auto_yes));
  const auto worth = [&](std::int64_t id, const std::string& body) {
    return reading([&](const ::orvel::store::Connection& c) {
             return knowledge::worth_extracting(c, id, body);
           })
        .value();
  };
  EXPECT_TRUE(worth(plain, long_text));
  EXPECT_FALSE(worth(plain, std::string(39, 'a') + " !!! ..."));
  // Forty letters or digits, beyond ASCII too, are enough.
  EXPECT_TRUE(worth(
      plain, std::string(20, '7') + " " + [] {
        std::string t;
        for (int i = 0; i < 20; ++i) t += "\u0436";
        return t;
      }()));
  EXPECT_FALSE(worth(bulk, long_text));
  EXPECT_TRUE(worth(auto_no, long_text));
  EXPECT_FALSE(worth(auto_yes, long_text));
  EXPECT_FALSE(worth(plain + 1000, long_text));
  EXPECT_FALSE(worth(plain, long_text + "\n-- Forwarded message --\nFrom: <noreply@shop.example>"));
  // An invitation, or a sender whose own address is a no-reply one, is not personal mail.
  const auto invite = add_message(1, "i", "ti").value();
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(invite) + ", 'invite', '{}', 1)");
  EXPECT_FALSE(worth(invite, long_text));
  const auto robot = add_message(1, "r", "tr").value();
  exec("INSERT INTO participant(kind, value_norm) VALUES ('email', 'no-reply@shop.example')");
  exec(
      "UPDATE message SET from_participant = (SELECT id FROM participant WHERE value_norm = "
      "'no-reply@shop.example') WHERE id = " +
      std::to_string(robot));
  EXPECT_FALSE(worth(robot, long_text));
}

// The header values are trimmed of Unicode white space and lower-cased beyond ASCII before
// they are judged: a no-break space is blank, a Kelvin sign is a k.
TEST_F(KnowledgeInserts, HeaderValuesAreTrimmedAndLowerCasedBeyondAscii) {
  struct Case {
    const char* column;
    const char* value;
    bool worth;
  };
  const Case cases[] = {
      {"list_id", "\u00a0", true},
      {"list_unsubscribe", "\u3000\u2007", true},
      {"precedence", "\u00a0bulk\u2028", false},
      {"precedence", "BUL\u212a", false},
      {"auto_submitted", "\u3000no", true},
      {"auto_submitted", "\u00a0", true},
      {"auto_submitted", "\u00a0auto-replied", false},
  };
  const std::string long_text(60, 'a');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " '" + c.value + "'");
    const auto id = add_message(1, "h" + std::to_string(n), "th" + std::to_string(n)).value();
    ++n;
    exec(std::string("UPDATE message SET ") + c.column + " = '" + c.value +
         "' WHERE id = " + std::to_string(id));
    const auto worth = reading([&](const ::orvel::store::Connection& conn) {
      return knowledge::worth_extracting(conn, id, long_text);
    });
    ASSERT_TRUE(worth.has_value());
    EXPECT_EQ(*worth, c.worth);
  }
}

}  // namespace
}  // namespace orvel::flows

namespace orvel::flows {
namespace {

// Edges of the answer's text tests: line ends and white space beyond ASCII, a line break
// only at "\n", and counts held in a signed 64-bit integer.
TEST(KnowledgeFactsEdges, LinesEndOnlyAtNewlinesAndTrimAtAnyWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    bool forward;
    bool automated;
  };
  const std::vector<Case> cases = {
      {"next line, form feed and line separator trimmed",
       "\x0c\u0085-- Forwarded message --\u2028\nFrom: no-reply@shop.example\u0085\u2007", true,
       true},
      {"a line separator does not end the marker's line",
       "-- Forwarded message --\u2028From: no-reply@shop.example\n", true, false},
      {"a lone carriage return does not end the marker's line",
       "-- Forwarded message --\rFrom: no-reply@shop.example\n", true, false},
      {"a carriage return before the newline is dropped",
       "-- Forwarded message --\r\nFrom: no-reply@shop.example\r\n", true, true},
      {"sender prefix after leading ideographic space",
       "Begin forwarded message:\n\u3000Von:\tShop\u00a0<NO-REPLY@shop.example>", true, true},
      {"a personal sender", "Original Message\nOd: Ana <ana@example.com>", true, false},
      {"no marker at all", "From: no-reply@shop.example\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(knowledge::is_forward(c.text), c.forward);
    EXPECT_EQ(knowledge::forwards_automated_mail(c.text), c.automated);
  }
  // A date trimmed of the next-line and line-separator characters still reads.
  EXPECT_EQ(knowledge::stated_end("\u0085\u20282025-03-07\u2028\x0c", ct::TimeZone::utc()),
            utc_ms(2025, 3, 8));
  // Far moments give no label rather than a wrong one.
  EXPECT_EQ(knowledge::day_label(std::numeric_limits<std::int64_t>::max(), ct::TimeZone::utc()),
            "");
  EXPECT_EQ(knowledge::day_label(std::numeric_limits<std::int64_t>::min(), ct::TimeZone::utc()),
            "");
  // Counts at the ends of the signed range read; one a bare exponent writes does not.
  const auto read = [](const char* text) {
    const auto doc = json::parse(text);
    return knowledge::facts_of(&doc);
  };
  const auto extreme =
      read(R"({"items":[{"tier":"current","text":"a","validDays":9223372036854775807},)"
           R"({"tier":"current","text":"b","validDays":-9223372036854775808}]})");
  ASSERT_EQ(extreme.size(), 2u);
  EXPECT_EQ(extreme[0].valid_days, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(extreme[1].valid_days, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(read(R"({"items":[{"tier":"current","text":"a","validDays":1e2}]})").empty());
  EXPECT_TRUE(read(R"({"items":[{"tier":"current","text":"a","validUntil":20250307}]})").empty());
  // Any other entity kind is no kind, and still reads.
  EXPECT_EQ(read(R"({"items":[{"tier":"current","text":"a","entityKind":"team"}]})").size(), 1u);
}

// The first eight facts are looked at whether or not they are usable; days at the ends of
// the signed range are raised and cut; a stated end at the very moment of the write has
// already ended.
TEST_F(KnowledgeInserts, TheFirstEightIncludeUnusableFactsAndEndsAreReadInTheZone) {
  const auto message = add_message(1, "m1", "t1").value();
  std::vector<ExtractedFact> facts = {fact("current", "x")};
  for (int i = 0; i < 8; ++i)
    facts.push_back(fact("current", "Usable fact number " + std::string(1, 'a' + i)));
  EXPECT_EQ(insert(message, facts).size(), 7u);

  const auto other = add_message(1, "m2", "t2").value();
  EXPECT_EQ(insert(other, {fact("current", "Days at the top of the range", {},
                                std::numeric_limits<std::int64_t>::max()),
                           fact("current", "Days at the bottom of the range", {},
                                std::numeric_limits<std::int64_t>::min()),
                           fact("current", "Twenty nine days raised", {}, 29),
                           fact("current", "Three hundred sixty six cut", {}, 366)})
                .size(),
            4u);
  EXPECT_EQ(until("Days at the top of the range"), kNow + 365 * knowledge::kDayMs);
  EXPECT_EQ(until("Days at the bottom of the range"), kNow + 30 * knowledge::kDayMs);
  EXPECT_EQ(until("Twenty nine days raised"), kNow + 30 * knowledge::kDayMs);
  EXPECT_EQ(until("Three hundred sixty six cut"), kNow + 365 * knowledge::kDayMs);

  // Twelve hours west of UTC the day before today ends exactly now: not stored. The day
  // after ends a day later.
  const auto west12 = ct::TimeZone::fixed(-12 * 3600);
  const auto third = add_message(1, "m3", "t3").value();
  const auto stored = writing([&](::orvel::store::WriteTx& tx) {
    return knowledge::insert_extracted(
        tx, 1, 1, third,
        {fact("current", "Ends exactly at the write", "2027-02-28"),
         fact("current", "Ends a day after the write", "2027-03-01")},
        west12);
  });
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE content = 'Ends exactly at the "
                  "write'"),
            0);
  EXPECT_EQ(until("Ends a day after the write"), kNow + knowledge::kDayMs);
}

}  // namespace
}  // namespace orvel::flows
