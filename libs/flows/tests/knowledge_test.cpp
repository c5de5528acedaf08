// Knowledge items through the three operations and the real actions service on a real
// store: the order of validation errors, status and validity by who writes, entity
// resolution, exact undo, ids never issued twice, group isolation, listing rules, and the
// display text of a deleted note.
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"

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
  const auto other_item = upsert(json::parse(R"({"tier":"durable","text":"y","contextGroupId":2})"));
  struct Case {
    std::string input;
    ErrorCode code;
    std::string message;
  };
  const std::string e2 = std::to_string(entity.at("entityId").get<std::int64_t>());
  const std::string i2 = std::to_string(other_item.at("knowledgeItemId").get<std::int64_t>());
  const std::string ok_text = std::string(2000, 'a');
  const std::vector<Case> cases = {
      // The text first, even when everything else is wrong too.
      {R"({"tier":"durable","text":"  \t ","contextGroupId":9,"sourceMessageId":999})",
       ErrorCode::kValidationFailed, "knowledge text empty or too long"},
      {R"({"tier":"durable","text":")" + std::string(2001, 'a') + R"(","contextGroupId":1})",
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
  // A source message outside a limited caller's accounts is missing for it.
  knowledge_on();
  auto limited = call("knowledge.upsert",
                      json::parse(R"({"tier":"durable","text":"t","contextGroupId":1,"sourceMessageId":)" +
                                  std::to_string(mine.value()) + "}"),
                      kernel::Caller::workflow(7, {AccountId(2)}));
  ASSERT_FALSE(limited.has_value());
  EXPECT_THAT(limited.error(), ApiErrorIs(ErrorCode::kNotFound, "context group not found"));
}

TEST_F(KnowledgeOps, StatusAndValidityFollowWhoWrites) {
  knowledge_on();
  const auto message = add_message(1, "m1", "t1");
  const std::string src = std::to_string(message.value());
  // The owner's durable fact is accepted, a workflow's is proposed.
  auto owner = upsert(json::parse(R"({"tier":"durable","text":" Likes tea ","contextGroupId":1})"));
  EXPECT_EQ(owner.at("status"), "accepted");
  EXPECT_EQ(owner.at("text"), "Likes tea");
  auto ai = upsert(json::parse(R"({"tier":"historical","text":"Moved","contextGroupId":1,"sourceMessageId":)" +
                               src + "}"),
                   flow_caller());
  EXPECT_EQ(ai.at("status"), "proposed");
  EXPECT_EQ(row(ai.at("knowledgeItemId")).at("origin"), "ai");
  EXPECT_EQ(row(ai.at("knowledgeItemId")).at("account_id"), 1);
  // An AI current fact without an end gets thirty days and is accepted.
  auto current = upsert(json::parse(R"({"tier":"current","text":"Away","contextGroupId":1})"),
                        flow_caller());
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
  auto kept = upsert(json{{"knowledgeItemId", aid}, {"tier", "durable"}, {"text", "Moved house"},
                          {"contextGroupId", 1}},
                     flow_caller());
  EXPECT_EQ(kept.at("status"), "proposed");
  auto accepted = upsert(
      json{{"knowledgeItemId", aid}, {"tier", "durable"}, {"text", "Moved"}, {"contextGroupId", 1}});
  EXPECT_EQ(accepted.at("status"), "accepted");
  EXPECT_EQ(accepted.at("sourceMessageId"), message.value());
  EXPECT_EQ(accepted.at("sourceThreadId"),
            count("SELECT conversation_id FROM message WHERE id = " + src));
  EXPECT_EQ(row(aid).at("origin"), "ai");
  // Off for workflows: the feature error, nothing journaled; the owner may still write.
  exec("UPDATE setting SET value_json = 'false' WHERE key = 'ai.knowledge'");
  const auto journal = count("SELECT count(*) FROM action");
  auto off = call("knowledge.upsert",
                  json::parse(R"({"tier":"durable","text":"t","contextGroupId":1})"), flow_caller());
  ASSERT_FALSE(off.has_value());
  EXPECT_THAT(off.error(), ApiErrorIs(ErrorCode::kValidationFailed, "validation failed"));
  EXPECT_EQ(off.error(), knowledge_source::feature_off());
  EXPECT_EQ(count("SELECT count(*) FROM action"), journal);
  auto listed = call("knowledge.list", json::object(), flow_caller());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->at("items").empty());
  EXPECT_TRUE(call("knowledge.list", json::object())->at("items").size() == 3u);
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
  EXPECT_EQ(listed->at("entities"),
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

TEST_F(KnowledgeOps, UndoRestoresRowsExactlyAndIdsAreNeverReused) {
  knowledge_on();
  const auto message = add_message(1, "m1", "t1");
  auto made = upsert(json::parse(R"({"tier":"current","text":"Away","contextGroupId":1,"sourceMessageId":)" +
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
  auto created = call("knowledge.upsert", json::parse(R"({"tier":"durable","text":"Gone","contextGroupId":2})"));
  ASSERT_TRUE(created.has_value());
  const auto gone = created->at("item").at("knowledgeItemId").get<std::int64_t>();
  ASSERT_TRUE(undo(created->at("action").at("actionId").get<std::string>()).has_value());
  EXPECT_TRUE(row(gone).is_null());
  // The history names the deleted note by its first words.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE undo_of IS NULL AND params_json LIKE "
                  "'%\"delete\"%' AND params_json LIKE '%\"text\":\"Away\"%'"),
            1);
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
  auto named = call("knowledge.upsert",
                    json{{"knowledgeItemId", id}, {"tier", "durable"}, {"text", "x"}, {"contextGroupId", 2}},
                    one);
  ASSERT_FALSE(named.has_value());
  EXPECT_THAT(named.error(), ApiErrorIs(ErrorCode::kNotFound, "context group not found"));
  // Deleting a missing item and a hidden one read the same; nothing is journaled.
  const auto journal = count("SELECT count(*) FROM action");
  for (const std::int64_t target : {id, id + 100}) {
    auto refused = writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
      kernel::EffectLog log;
      const contract::types::flows::KnowledgeEdit edit = contract::types::flows::KnowledgeEditDelete{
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
  upsert(json{{"tier", "current"}, {"text", "Ends now"}, {"validUntil", kNow}, {"contextGroupId", 1}});
  upsert(json{{"tier", "current"}, {"text", "Ends later"}, {"validUntil", kNow + 1}, {"contextGroupId", 1}});
  upsert(json{{"tier", "historical"}, {"text", "Ended long ago"}, {"validUntil", kNow - 5}, {"contextGroupId", 1}});
  upsert(json{{"tier", "durable"}, {"text", "Pays 50 per cent"}, {"contextGroupId", 1}});
  upsert(json{{"tier", "durable"}, {"text", "Lives in \xc3\x96rebro"}, {"contextGroupId", 1}});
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
  EXPECT_EQ(texts(json::object()),
            (V{"Lives in \xc3\x96rebro", "Pays 50 per cent", "Ended long ago", "Ends later"}));
  EXPECT_EQ(texts(json{{"q", "50%"}}), V{"Pays 50 per cent"});
  EXPECT_EQ(texts(json{{"q", "\xc3\xb6rebro"}}), V{"Lives in \xc3\x96rebro"});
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
}

TEST(KnowledgeText, DeletedNotesAreNamedByTheirFirstWords) {
  const std::string hundred =
      "Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
      "sigma tau";
  const std::string no_late_space = "a " + std::string(70, 'b');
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
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::display_text(c.content), c.shown) << c.content;
}

}  // namespace
}  // namespace orvel::flows
