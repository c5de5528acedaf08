// The rule operations through the kernel's dispatcher over the real actions service: matcher
// and route checks, the caller's scope, the journaled edits and their undo, bulk sender-list
// entries, and the preview against the re-route it predicts.
#include <string>
#include <vector>

#include "../ops_fixture.h"

namespace orvel::triage::testing {
namespace {

using json = nlohmann::json;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;

// Adds one reader to the OpsTest fixture. The tests reach an operation either by call(op, input),
// with no restriction given, or by handler(op, input, limited_to(n)), where the caller holds
// account n alone; the scope checks need the second form.
class RuleOpsTest : public OpsTest {
 protected:
  // "matcher>route" of every listed rule, "+a" when it also archives.
  std::vector<std::string> listed_rules() {
    const auto out = call("rule.list", json::object());
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so need a void
    // function. The failure recorded here still fails a test that goes on to expect an empty list.
    EXPECT_THAT(out, IsOk());
    std::vector<std::string> lines;
    if (!out) return lines;
    for (const auto& r : out->at("rules")) {
      lines.push_back(r.at("matcher").get<std::string>() + ">" + r.at("route").get<std::string>() +
                      (r.at("archive").get<bool>() ? "+a" : ""));
    }
    return lines;
  }
};

// Refusals come first and the counts of zero follow them; one accepted rule and two unknown ids
// then bring both counts to exactly one. The order matters, since the later counts build on a
// journal that was empty until the accepted rule.
TEST_F(RuleOpsTest, MatchersRoutesAndScopesAreCheckedBeforeAnythingIsJournaled) {
  struct Case {
    json input;
    ErrorCode code;
    std::string message;
  };
  // Each input has a single thing wrong, so the expected message belongs to one check and does not
  // depend on the order of the checks. The last one has a good matcher and fails on a view id that
  // names no view.
  const std::vector<Case> cases = {
      {{{"kind", "sender"}, {"matcher", ""}, {"route", "primary"}},
       ErrorCode::kValidationFailed,
       "rule matcher must be 1\u2013500 characters"},
      {{{"kind", "sender"}, {"matcher", "no address"}, {"route", "primary"}},
       ErrorCode::kValidationFailed,
       "sender rule needs an address"},
      {{{"kind", "domain"}, {"matcher", "localhost"}, {"route", "primary"}},
       ErrorCode::kValidationFailed,
       "domain rule needs a domain like example.com"},
      {{{"kind", "query"}, {"matcher", "before:notadate"}, {"route", "primary"}},
       ErrorCode::kValidationFailed,
       "rule query does not parse"},
      {{{"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "v:999"}},
       ErrorCode::kValidationFailed,
       "rule route must be a category or a custom view"},
  };
  // Both operations must refuse the same inputs with the same code and message, or a preview could
  // succeed for a rule that the edit then rejects.
  for (const auto& op : {"rule.upsert", "rule.preview"}) {
    for (const auto& c : cases) {
      EXPECT_THAT(call(op, c.input), OpFails(c.code, c.message)) << op << " " << c.input.dump();
    }
  }
  // A restricted caller may scope a rule to its own accounts only; a rule over every
  // account needs every account, which the effect checks.
  const json theirs = {
      {"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "primary"}, {"accountIds", {2}}};
  // The matcher and route are valid here and the scope names account 2 while the caller holds
  // account 1, so the refusal can come from the scope alone.
  for (const auto& op : {"rule.upsert", "rule.preview"}) {
    EXPECT_THAT(handler(op, theirs, limited_to(1)),
                OpFails(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"))
        << op;
  }
  EXPECT_THAT(
      handler("rule.addMany", {{"route", "primary"}, {"entries", {"a@b.org"}}, {"accountIds", {2}}},
              limited_to(1)),
      OpFails(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"));
  // Leaving out accountIds means a rule over every account, so it is refused just like a foreign
  // account instead of being narrowed to account 1.
  EXPECT_THAT(
      handler("rule.upsert", {{"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "primary"}},
              limited_to(1)),
      OpFails(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"));
  // Read before the accepted edit below, which adds one to both counts. The rule table is checked
  // as well as the journal, so a rule written without a journal entry would also show.
  EXPECT_EQ(journaled(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM rule"), 0);

  // The counterpart of the refusals: the same matcher and route from the same limited caller pass
  // once the scope names account 1, and the answer gives that scope back unchanged.
  auto mine = handler(
      "rule.upsert",
      {{"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "primary"}, {"accountIds", {1}}},
      limited_to(1));
  ASSERT_THAT(mine, IsOk());
  EXPECT_EQ(mine->at("rule").at("accountIds"), json({1}));
  EXPECT_THAT(call("rule.delete", {{"ruleId", 999}}),
              OpFails(ErrorCode::kNotFound, "rule not found"));
  // A ruleId asks for a change to an existing rule. When the id names none, the operation answers
  // not found and does not fall back to creating one, which the rule count below confirms.
  EXPECT_THAT(
      call("rule.upsert",
           {{"ruleId", 999}, {"kind", "sender"}, {"matcher", "a@b.org"}, {"route", "primary"}}),
      OpFails(ErrorCode::kNotFound, "rule not found"));
  EXPECT_EQ(journaled(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM rule"), 1);
}

// Each edit is one journaled ruleEdit whose undo puts the rules back as they were.
TEST_F(RuleOpsTest, EveryEditIsJournaledAndUndoneByItsAction) {
  auto created = call("rule.upsert", {{"kind", "sender"},
                                      {"matcher", " News@Shop.Example "},
                                      {"route", "notifications"},
                                      {"applyToPast", false}});
  ASSERT_THAT(created, IsOk());
  const json rule = created->at("rule");
  EXPECT_EQ(rule.at("matcher"), "news@shop.example");
  EXPECT_EQ(rule.at("route"), "notifications");
  EXPECT_EQ(rule.at("accountIds"), nullptr);
  const auto id = rule.at("ruleId").get<std::int64_t>();

  // With the ruleId given, the rule is changed in place: same id, new route, archive now set. The
  // undo steps at the end rely on this being an edit of its own, with its own actionId.
  auto changed = call("rule.upsert", {{"ruleId", id},
                                      {"kind", "sender"},
                                      {"matcher", "news@shop.example"},
                                      {"route", "paper_trail"},
                                      {"archive", true}});
  ASSERT_THAT(changed, IsOk());
  EXPECT_EQ(changed->at("rule").at("ruleId"), id);
  EXPECT_EQ(changed->at("rule").at("route"), "paper_trail");
  EXPECT_EQ(changed->at("rule").at("archive"), true);

  auto deleted = call("rule.delete", {{"ruleId", id}});
  ASSERT_THAT(deleted, IsOk());
  // The delete answers with the fields of an action, not of a rule. Their presence is checked
  // here, and the actionId is used for the first undo below.
  for (const auto* key : {"actionId", "undo", "partial", "summaryKey", "affected"}) {
    EXPECT_TRUE(deleted->contains(key)) << key;
  }
  EXPECT_TRUE(listed_rules().empty());

  // A rule edit acts on no conversation: each journaled edit names no target.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'rule_edit' AND "
                  "json_extract(target_json, '$.type') = 'none'"),
            3);

  // Undone from newest to oldest, since each undo restores the state its own edit started from.
  // Undoing the delete brings back paper_trail with archive, undoing the change gives
  // notifications without it, and undoing the creation leaves no rule.
  ASSERT_THAT(undo_id(deleted->at("actionId")), IsOk());
  EXPECT_THAT(listed_rules(), ElementsAre("news@shop.example>paper_trail+a"));
  ASSERT_THAT(undo_id(changed->at("actionId")), IsOk());
  EXPECT_THAT(listed_rules(), ElementsAre("news@shop.example>notifications"));
  ASSERT_THAT(undo_id(created->at("actionId")), IsOk());
  EXPECT_TRUE(listed_rules().empty());
}

TEST_F(RuleOpsTest, TheNewestRuleOfTheSameMatcherIsTheOneAnswered) {
  auto first =
      call("rule.upsert", {{"kind", "domain"}, {"matcher", "shop.example"}, {"route", "other"}});
  ASSERT_THAT(first, IsOk());
  clock_->advance(10);
  // "SHOP.example" folds to the matcher of the first rule. Without a ruleId the call answers with
  // a new id, so the two rules compete for the same matcher and the answer must be the second.
  auto second =
      call("rule.upsert", {{"kind", "domain"}, {"matcher", "SHOP.example"}, {"route", "bullshit"}});
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->at("rule").at("route"), "bullshit");
  EXPECT_NE(second->at("rule").at("ruleId"), first->at("rule").at("ruleId"));
  // Newest means the highest id, not the latest creation time: a rule restored from a backup
  // can carry a creation time ahead of the clock.
  exec("UPDATE rule SET created_at = 4102444800000 WHERE id = " +
       first->at("rule").at("ruleId").dump());
  auto third =
      call("rule.upsert", {{"kind", "domain"}, {"matcher", "shop.example"}, {"route", "spam"}});
  // After the update the first rule has the latest creation time but the lowest id. A lookup
  // ordered by creation time would answer "other" with the first id, failing both checks below.
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(third->at("rule").at("route"), "spam");
  EXPECT_GT(third->at("rule").at("ruleId"), second->at("rule").at("ruleId"));
}

// The preview counts exactly the conversations the stored rule then re-routes.
TEST_F(RuleOpsTest, ThePreviewCountsWhatApplyingToPastMailMoves) {
  // Four conversations hold mail from shop.example, a to d, and the fifth is from another domain.
  // Conversation c is placed by "vip" where a and d are placed by "llm", and b gets no explicit
  // placement. The expected count is three, not four.
  const auto a =
      mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example", .subject = "a"});
  mail({.thread = "b", .at = kNow - 40, .from = "deals@shop.example", .subject = "b"});
  const auto vip =
      mail({.thread = "c", .at = kNow - 30, .from = "news@shop.example", .subject = "c"});
  const auto theirs = mail(
      {.account = 2, .thread = "d", .at = kNow - 20, .from = "news@shop.example", .subject = "d"});
  mail({.thread = "e", .at = kNow - 10, .from = "ann@example.com", .subject = "e"});
  place(a, "primary", "llm");
  place(vip, "primary", "vip");
  place(theirs, "primary", "llm");
  const json input = {{"kind", "domain"}, {"matcher", "shop.example"}, {"route", "bullshit"}};
  EXPECT_THAT(call("rule.preview", input), IsOkAndHolds(json{{"conversations", 3}}));
  EXPECT_THAT(call("rule.preview",
                   {{"kind", "domain"}, {"matcher", "none.example"}, {"route", "bullshit"}}),
              IsOkAndHolds(json{{"conversations", 0}}));
  // The same input from a caller holding account 2 counts one conversation, d. The preview narrows
  // to the caller's accounts here because the input names none.
  EXPECT_THAT(handler("rule.preview", input, limited_to(2)),
              IsOkAndHolds(json{{"conversations", 1}}));
  EXPECT_EQ(journaled(), 0);

  // The input has no applyToPast, yet past mail is re-routed, so leaving it out means yes. It is
  // the very object the preview was given, which makes the two numbers comparable.
  ASSERT_THAT(call("rule.upsert", input), IsOk());
  // Classifications are stored per message while the preview counts conversations, hence the
  // DISTINCT over conversation ids.
  EXPECT_EQ(count("SELECT count(DISTINCT m.conversation_id) FROM classification c JOIN message m "
                  "ON m.id = c.message_id WHERE c.decided_by = 'rule' AND c.category = 'bullshit'"),
            3);
}

TEST_F(RuleOpsTest, PastedEntriesAreAddedMovedOrSkippedAsOneUndoableRequest) {
  ASSERT_THAT(
      call("rule.upsert", {{"kind", "sender"}, {"matcher", "old@x.org"}, {"route", "other"}}),
      IsOk());
  ASSERT_THAT(
      call("rule.upsert", {{"kind", "domain"}, {"matcher", "kept.org"}, {"route", "paper_trail"}}),
      IsOk());
  const auto before = journaled();
  auto added = call("rule.addMany", {{"route", "paper_trail"},
                                     {"entries",
                                      {"ann@x.org, bob@y.org", "ann@x.org", "old@x.org",
                                       "*.kept.org", "gmail.com", "nonsense"}}});
  ASSERT_THAT(added, IsOk());
  std::vector<std::string> outcomes;
  for (const auto& item : added->at("items")) {
    std::string line =
        item.at("input").get<std::string>() + "=" + item.at("outcome").get<std::string>();
    if (item.contains("previousRoute") && !item.at("previousRoute").is_null()) {
      line += "<" + item.at("previousRoute").get<std::string>();
    }
    if (item.contains("problem") && !item.at("problem").is_null()) {
      line += "!" + item.at("problem").get<std::string>();
    }
    outcomes.push_back(line);
  }
  EXPECT_THAT(outcomes,
              ElementsAre("ann@x.org=added", "bob@y.org=added", "ann@x.org=duplicate",
                          "old@x.org=moved<other", "*.kept.org=duplicate",
                          "gmail.com=invalid!public_domain", "nonsense=invalid!not_an_address"));
  ASSERT_EQ(added->at("actionIds").size(), 3U);
  EXPECT_EQ(journaled(), before + 3);
  // Each journaled edit names no target of its own, the two set up by rule.upsert included.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'rule_edit' AND "
                  "json_extract(target_json, '$.type') = 'none'"),
            before + 3);
  // The moved sender routes only to its new view.
  auto listed = listed_rules();
  EXPECT_THAT(listed,
              ::testing::UnorderedElementsAre("old@x.org>paper_trail", "kept.org>paper_trail",
                                              "ann@x.org>paper_trail", "bob@y.org>paper_trail"));
  for (const auto& id : added->at("actionIds")) ASSERT_THAT(undo_id(id), IsOk());
  listed = listed_rules();
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("old@x.org>other", "kept.org>paper_trail"));
}

// An entry already listed in the view is a duplicate only for the same accounts in the same
// order; another order rewrites the rule's accounts, keeping its id.
TEST_F(RuleOpsTest, AnEntryIsADuplicateOnlyForTheSameAccountsInTheSameOrder) {
  auto stored = call("rule.upsert", {{"kind", "sender"},
                                     {"matcher", "ann@x.org"},
                                     {"route", "paper_trail"},
                                     {"accountIds", {2, 1}}});
  ASSERT_THAT(stored, IsOk());
  const json rule_id = stored->at("rule").at("ruleId");
  struct Case {
    json accounts;
    std::string outcome;
    std::size_t actions;
  };
  // The cases build on each other and cannot be reordered. The first matches the stored order {2,
  // 1}, the second rewrites it to {1, 2}, and the third is a duplicate only because of that
  // rewrite. The rewrite is reported as "added" although no rule is created.
  const Case cases[] = {
      {{2, 1}, "duplicate", 0},
      {{1, 2}, "added", 1},
      {{1, 2}, "duplicate", 0},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since the second one adds to the journal.
    const auto before = journaled();
    auto added =
        call("rule.addMany",
             {{"route", "paper_trail"}, {"entries", {"ann@x.org"}}, {"accountIds", c.accounts}});
    ASSERT_THAT(added, IsOk());
    EXPECT_EQ(added->at("items").at(0).at("outcome"), c.outcome) << c.accounts.dump();
    EXPECT_EQ(added->at("items").at(0).at("ruleId"), rule_id) << c.accounts.dump();
    EXPECT_EQ(added->at("actionIds").size(), c.actions) << c.accounts.dump();
    EXPECT_EQ(journaled(), before + static_cast<std::int64_t>(c.actions)) << c.accounts.dump();
  }
  EXPECT_EQ(count("SELECT count(*) FROM rule"), 1);
}

TEST_F(RuleOpsTest, ARequestHoldsAtMostFiveHundredEntries) {
  const auto entries = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += (i == 0 ? "p" : "\np") + std::to_string(i) + "@bulk.example";
    return json::array({text});
  };
  EXPECT_THAT(call("rule.addMany", {{"route", "other"}, {"entries", entries(501)}}),
              OpFails(ErrorCode::kValidationFailed, "at most 500 entries at once"));
  // Neither string holds anything once split, and a request left with no entries is refused
  // instead of succeeding with an empty result.
  EXPECT_THAT(call("rule.addMany", {{"route", "other"}, {"entries", {"<>", "< >"}}}),
              OpFails(ErrorCode::kValidationFailed, "no addresses or domains"));
  EXPECT_THAT(
      call("rule.addMany", {{"route", "v:77"}, {"entries", {"a@b.org"}}}),
      OpFails(ErrorCode::kValidationFailed, "rule route must be a category or a custom view"));
  EXPECT_EQ(journaled(), 0);
  // Exactly 500 is accepted, so the limit is inclusive, and each new entry gets its own action.
  // Past mail is left out of it, as the subject here is the count.
  auto full =
      call("rule.addMany", {{"route", "other"}, {"entries", entries(500)}, {"applyToPast", false}});
  if (!full) ADD_FAILURE() << full.error().message;
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->at("actionIds").size(), 500U);
  EXPECT_EQ(count("SELECT count(*) FROM rule"), 500);
}

// A caller limited to some accounts sees the rules over every account and those naming one
// of its accounts; when two inputs are wrong at once, each operation answers its first check.
TEST_F(RuleOpsTest, ALimitedCallerSeesItsRulesAndEachOperationChecksInItsOrder) {
  // The rule count at the time of each call names its matcher, so s0 covers every account, s1
  // account 1, s2 account 2 and s3 both. The checks below rely on these names.
  for (const json& scope : {json(nullptr), json({1}), json({2}), json({1, 2})}) {
    json input = {{"kind", "sender"},
                  {"matcher", "s" + std::to_string(count("SELECT count(*) FROM rule")) + "@b.org"},
                  {"route", "primary"}};
    if (!scope.is_null()) input["accountIds"] = scope;
    ASSERT_THAT(call("rule.upsert", input), IsOk());
  }
  auto seen = handler("rule.list", json::object(), limited_to(2));
  ASSERT_THAT(seen, IsOk());
  std::vector<std::string> matchers;
  for (const auto& r : seen->at("rules")) matchers.push_back(r.at("matcher"));
  std::ranges::sort(matchers);
  EXPECT_THAT(matchers, ElementsAre("s0@b.org", "s2@b.org", "s3@b.org"));
  // Asking for another account's decisions gives an empty list, not a refusal, unlike the edits
  // that name a foreign account.
  EXPECT_THAT(handler("rule.fromDecisions", {{"accountIds", {2}}}, limited_to(1)),
              IsOkAndHolds(json{{"items", json::array()}}));

  const json both_wrong = {
      {"kind", "sender"}, {"matcher", "no address"}, {"route", "primary"}, {"accountIds", {2}}};
  // The same input gets two different answers: the edit reports the matcher first, the preview the
  // scope. Swapping the checks in either would change the error a caller sees.
  EXPECT_THAT(handler("rule.upsert", both_wrong, limited_to(1)),
              OpFails(ErrorCode::kValidationFailed, "sender rule needs an address"));
  EXPECT_THAT(handler("rule.preview", both_wrong, limited_to(1)),
              OpFails(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"));
  EXPECT_THAT(
      handler("rule.addMany", {{"route", "v:77"}, {"entries", {"a@b.org"}}, {"accountIds", {2}}},
              limited_to(1)),
      OpFails(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"));
  // The route is checked before the entries are split.
  EXPECT_THAT(
      call("rule.addMany", {{"route", "v:77"}, {"entries", {"<>"}}}),
      OpFails(ErrorCode::kValidationFailed, "rule route must be a category or a custom view"));

  // A limited caller deletes neither a rule over another account nor one over every account;
  // an id that names no rule is not found. Nothing is journaled.
  const auto journal_before = journaled();
  // The ids are read without a restriction, as the caller limited to account 1 would not be shown
  // the rule of account 2.
  const auto all = call("rule.list", json::object());
  ASSERT_THAT(all, IsOk());
  std::vector<json> others;
  for (const auto& r : all->at("rules")) {
    if (r.at("matcher") == "s0@b.org" || r.at("matcher") == "s2@b.org") {
      others.push_back(r.at("ruleId"));
    }
  }
  // Guards the loop below, which would pass without testing anything if neither rule had been
  // found.
  ASSERT_EQ(others.size(), 2U);
  for (const auto& id : others) {
    EXPECT_THAT(handler("rule.delete", {{"ruleId", id}}, limited_to(1)),
                OpFails(ErrorCode::kPermissionDenied, "rule outside the caller's accounts"))
        << id;
  }
  // The rule is looked up before its scope is judged, so a limited caller also gets not found for
  // an id that names nothing.
  EXPECT_THAT(handler("rule.delete", {{"ruleId", 999}}, limited_to(1)),
              OpFails(ErrorCode::kNotFound, "rule not found"));
  EXPECT_EQ(journaled(), journal_before);
  EXPECT_EQ(count("SELECT count(*) FROM rule"), 4);
}

}  // namespace
}  // namespace orvel::triage::testing
