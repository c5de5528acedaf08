// Deciding review-queue suggestions through the kernel's dispatcher over the real actions
// service: one transaction per item with its own outcome, a failing effect rolling back only
// its item, the 500-item bound, rejection reasons, and routing a sender to a view for good.
#include <string>
#include <vector>

#include "../ops_fixture.h"
#include "orvel/triage/sort.h"

namespace orvel::triage::testing {
namespace {

// List mail is placed by its classification (mail from unknown people waits at the gate).
constexpr const char* kReviewListId = "<news.list.example>";

using json = nlohmann::json;
using ::testing::ElementsAre;

class ReviewOpsTest : public OpsTest {
 protected:
  std::int64_t suggest_for(std::int64_t account, const Stored& s, act::ActionKind action,
                           SuggestionKind kind) {
    SuggestionProposal p;
    p.action = std::move(action);
    p.why = "because";
    p.target = act::target::Threads{{contract::ids::ThreadId(s.conversation)}};
    p.account_id = account;
    p.confidence = 0.8F;
    p.kind = kind;
    auto id = writing([&](store::WriteTx& tx) { return TriageSuggestions().propose(tx, p); });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  std::int64_t move_to(const Stored& s, const std::string& view, std::int64_t account = 1) {
    return suggest_for(account, s, act::kind::Recategorize{contract::enums::ViewKey(view)},
                       SuggestionKind::kRecategorize);
  }
  std::optional<std::string> view_of(const Stored& s) {
    auto v =
        reading([&](const store::Connection& c) { return sort::current_view(c, s.conversation); });
    EXPECT_THAT(v, IsOk());
    return v.value_or(std::nullopt);
  }
  // "ok" or the error's code and message, per item.
  static std::vector<std::string> outcomes(const json& out) {
    std::vector<std::string> lines;
    for (const auto& item : out.at("items")) {
      EXPECT_EQ(item.size(), 4U) << item.dump();
      if (item.at("ok").get<bool>()) {
        EXPECT_TRUE(item.at("actionId").is_string());
        EXPECT_TRUE(item.at("error").is_null());
        lines.push_back(item.at("id").get<std::string>() + ":ok");
      } else {
        EXPECT_TRUE(item.at("actionId").is_null());
        lines.push_back(item.at("id").get<std::string>() + ":" +
                        item.at("error").at("code").get<std::string>() + " " +
                        item.at("error").at("message").get<std::string>());
      }
    }
    return lines;
  }
};

TEST_F(ReviewOpsTest, EachSuggestionIsDecidedInItsOwnTransactionWithItsOwnOutcome) {
  const auto a = mail({.thread = "a", .at = kNow - 50, .list_id = kReviewListId});
  const auto b = mail({.thread = "b", .at = kNow - 40, .list_id = kReviewListId});
  const auto c = mail({.account = 2, .thread = "c", .at = kNow - 30, .list_id = kReviewListId});
  // The owner's moves of a and b may propose a sender rule of their own; the broken proposal
  // sits on a conversation of its own so that no newer proposal replaces it.
  const auto d = mail({.thread = "d", .at = kNow - 20, .list_id = kReviewListId});
  place(a, "notifications", "llm");
  place(b, "notifications", "llm");
  place(c, "notifications", "llm");
  const auto first = move_to(a, "bullshit");
  const auto second = move_to(b, "paper_trail");
  const auto theirs = move_to(c, "bullshit", 2);
  // A proposal whose effect fails: its rule names a view that does not exist.
  RuleInput broken{.kind = RuleKind::kSender,
                   .matcher = "ann@example.com",
                   .route = contract::enums::ViewKey("v:404")};
  const auto failing =
      suggest_for(1, d, act::kind::RuleEdit{contract::types::triage::RuleEditUpsert{broken}},
                  SuggestionKind::kCreateSenderRule);
  const auto s = [](std::int64_t id) { return std::to_string(id); };
  const auto before = journaled();

  auto out =
      call("review.acceptMany", {{"suggestionIds", {first, first + 1000, failing, second, first}}});
  ASSERT_THAT(out, IsOk());
  EXPECT_THAT(
      outcomes(*out),
      ElementsAre(s(first) + ":ok", s(first + 1000) + ":NOT_FOUND suggestion not found",
                  s(failing) + ":VALIDATION_FAILED rule route must be a category or a custom view",
                  s(second) + ":ok", s(first) + ":CONFLICT suggestion already decided"));
  EXPECT_EQ(journaled(), before + 2);
  EXPECT_EQ(status(first), "accepted");
  EXPECT_EQ(status(second), "accepted");
  EXPECT_EQ(status(failing), "pending");
  EXPECT_EQ(view_of(a), "bullshit");
  EXPECT_EQ(view_of(b), "paper_trail");

  // Another account's suggestion is missing to a caller limited to account 1.
  auto fenced = handler("review.acceptMany", {{"suggestionIds", {theirs}}}, limited_to(1));
  ASSERT_THAT(fenced, IsOk());
  EXPECT_THAT(outcomes(*fenced), ElementsAre(s(theirs) + ":NOT_FOUND suggestion not found"));
  EXPECT_EQ(status(theirs), "pending");

  // Undo of one accepted item reopens it and moves its conversation back.
  ASSERT_THAT(undo_id(out->at("items")[0].at("actionId")), IsOk());
  EXPECT_EQ(status(first), "pending");
  EXPECT_EQ(view_of(a), "notifications");
}

// Accepting a proposed move in the queue is a plain move by the owner: its view decision is
// a "move" (one that only its action's undo takes back), not one of a sort or a review.
TEST_F(ReviewOpsTest, AcceptedMovesRecordPlainMoveDecisions) {
  const auto a = mail({.thread = "a", .at = kNow - 50, .list_id = kReviewListId});
  const auto b = mail({.thread = "b", .at = kNow - 40, .list_id = kReviewListId});
  place(a, "notifications", "llm");
  place(b, "notifications", "llm");
  const auto bulk = move_to(a, "bullshit");
  const auto always = move_to(b, "paper_trail");
  ASSERT_THAT(call("review.acceptMany", {{"suggestionIds", {bulk}}}), IsOk());
  ASSERT_THAT(call("review.acceptAlways", {{"suggestionId", always}}), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM view_decision"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM view_decision WHERE source = 'move'"), 2);
}

TEST_F(ReviewOpsTest, ABulkCallTakesOneToFiveHundredSuggestions) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 501; ++i) ids.push_back(i);
  for (const auto& op : {"review.acceptMany", "review.rejectMany"}) {
    EXPECT_THAT(call(op, {{"suggestionIds", ids}}),
                OpFails(ErrorCode::kValidationFailed, "1\u2013500 suggestions"))
        << op;
    EXPECT_THAT(call(op, {{"suggestionIds", json::array()}}),
                OpFails(ErrorCode::kValidationFailed, "1\u2013500 suggestions"))
        << op;
  }
  ids.pop_back();
  auto out = call("review.rejectMany", {{"suggestionIds", ids}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->at("items").size(), 500U);
  EXPECT_EQ(out->at("items")[499].at("id"), "500");
}

TEST_F(ReviewOpsTest, RejectionsCarryTheReasonGivenOnce) {
  const auto a = mail({.thread = "a", .at = kNow - 50, .list_id = kReviewListId});
  const auto b = mail({.thread = "b", .at = kNow - 40, .list_id = kReviewListId});
  const auto archive = suggest_for(1, a, act::kind::Archive{}, SuggestionKind::kAction);
  const auto moving = move_to(b, "other");
  ASSERT_THAT(
      call("review.rejectMany", {{"suggestionIds", {archive, moving}}, {"reason", "not now"}}),
      IsOk());
  const auto again = move_to(a, "bullshit");
  ASSERT_THAT(call("review.rejectMany", {{"suggestionIds", {again}}}), IsOk());
  EXPECT_THAT(texts("SELECT from_value || ':' || COALESCE(note, '-') FROM feedback WHERE kind = "
                    "'reject_suggestion' ORDER BY id"),
              ElementsAre("Archive:not now", "recategorize:not now", "recategorize:-"));
  EXPECT_EQ(status(archive), "rejected");
  EXPECT_EQ(status(again), "rejected");
}

TEST_F(ReviewOpsTest, AcceptAlwaysMovesTheConversationAndRoutesItsSenderFromNowOn) {
  const auto news = mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example"});
  const auto listed = mail({.thread = "b",
                            .at = kNow - 40,
                            .from = "bot@lists.example",
                            .list_id = "<weekly.lists.example>"});
  place(news, "notifications", "llm");
  place(listed, "notifications", "llm");
  const auto id = move_to(news, "paper_trail");
  auto out = call("review.acceptAlways", {{"suggestionId", id}});
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->at("actionIds").size(), 2U);
  EXPECT_EQ(out->at("rule").at("kind"), "sender");
  EXPECT_EQ(out->at("rule").at("matcher"), "news@shop.example");
  EXPECT_EQ(out->at("rule").at("route"), "paper_trail");
  EXPECT_EQ(status(id), "accepted");
  EXPECT_EQ(view_of(news), "paper_trail");
  // The rule's edit names no target of its own.
  EXPECT_THAT(texts("SELECT json_extract(target_json, '$.type') FROM action WHERE kind = "
                    "'rule_edit' ORDER BY seq DESC LIMIT 1"),
              ElementsAre("none"));

  // A rule for the same List-Id is updated in place and keeps its accounts.
  auto existing = call("rule.upsert", {{"kind", "list_id"},
                                       {"matcher", "weekly.lists.example"},
                                       {"route", "other"},
                                       {"accountIds", {1}},
                                       {"applyToPast", false}});
  ASSERT_THAT(existing, IsOk());
  const auto list_move = move_to(listed, "bullshit");
  auto updated = call("review.acceptAlways", {{"suggestionId", list_move}});
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->at("rule").at("ruleId"), existing->at("rule").at("ruleId"));
  EXPECT_EQ(updated->at("rule").at("route"), "bullshit");
  EXPECT_EQ(updated->at("rule").at("accountIds"), json({1}));

  // Anything but a move to a view is refused and journals nothing.
  const auto before = journaled();
  const auto archive = suggest_for(1, news, act::kind::Archive{}, SuggestionKind::kAction);
  EXPECT_THAT(call("review.acceptAlways", {{"suggestionId", archive}}),
              OpFails(ErrorCode::kValidationFailed,
                      "only a move-to-view suggestion can become a sender rule"));
  EXPECT_THAT(call("review.acceptAlways", {{"suggestionId", archive + 100}}),
              OpFails(ErrorCode::kNotFound, "suggestion not found"));
  const auto theirs = move_to(news, "other", 2);
  EXPECT_THAT(handler("review.acceptAlways", {{"suggestionId", theirs}}, limited_to(1)),
              OpFails(ErrorCode::kNotFound, "suggestion not found"));
  EXPECT_EQ(journaled(), before);
  EXPECT_EQ(status(archive), "pending");
}

// A List-Id kept as received may not be UTF-8: the list still gets its rule.
TEST_F(ReviewOpsTest, AcceptAlwaysRoutesAListWhoseIdIsNotUtf8) {
  const auto listed = mail({.thread = "raw", .at = kNow - 40, .list_id = "<n\xFFws.example>"});
  place(listed, "notifications", "llm");
  const auto id = move_to(listed, "paper_trail");
  auto out = call("review.acceptAlways", {{"suggestionId", id}});
  ASSERT_THAT(out, IsOk()) << (out ? "" : out.error().message);
  EXPECT_EQ(out->at("rule").at("kind"), "list_id");
  EXPECT_EQ(status(id), "accepted");
}

// An evaluation label keeps the category and a note made of the urgency and the text given;
// a message that is missing, or outside the caller's accounts, is not found.
TEST_F(ReviewOpsTest, EvalLabelsKeepTheCategoryAndANoteOfWhatWasGiven) {
  const auto mine = mail({.thread = "a", .at = kNow - 50});
  const auto theirs = mail({.account = 2, .thread = "b", .at = kNow - 40});
  struct Case {
    json input;
    const char* stored;  // "to_value|note"
  };
  const Case cases[] = {
      {{{"label", "spam"}, {"urgent", false}, {"note", "x"}}, "spam|urgent=false; x"},
      {{{"label", "paper_trail"}, {"urgent", true}}, "paper_trail|urgent=true"},
      {{{"label", "other"}, {"note", "urgent=maybe"}}, "other|urgent=maybe"},
      {{{"label", "primary"}}, "primary|-"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM feedback");
    json input = c.input;
    input["messageId"] = mine.message;
    ASSERT_THAT(call("feedback.labelForEval", input), IsOk()) << input.dump();
    EXPECT_THAT(texts("SELECT kind || ':' || account_id || ':' || message_id || ':' || "
                      "COALESCE(participant_id, '-') || ':' || COALESCE(from_value, '-') || '|' "
                      "|| to_value || '|' || COALESCE(note, '-') FROM feedback"),
                ElementsAre("eval_label:1:" + std::to_string(mine.message) + ":-:-|" + c.stored))
        << input.dump();
  }
  exec("DELETE FROM feedback");
  EXPECT_THAT(call("feedback.labelForEval", {{"messageId", 999999}, {"label", "spam"}}),
              OpFails(ErrorCode::kNotFound, "message not found"));
  EXPECT_THAT(handler("feedback.labelForEval", {{"messageId", theirs.message}, {"label", "spam"}},
                      limited_to(1)),
              OpFails(ErrorCode::kNotFound, "message not found"));
  EXPECT_EQ(count("SELECT count(*) FROM feedback"), 0);
}

}  // namespace
}  // namespace orvel::triage::testing
