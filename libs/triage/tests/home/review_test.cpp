// The review queue through review.list on a real encrypted database: which suggestions the
// owner's settings let show, the groups and their order, approvals beside suggestions, the
// totals, and the detail cards of proposed sender rules and knowledge items.
#include <string>
#include <vector>

#include "../ops_fixture.h"
#include "orvel/testing/stored_json.h"

namespace orvel::triage::testing {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
namespace ct = contract::types::triage;

// Stores proposals directly and reads them back through the review.list operation, then flattens
// the nested groups into short strings. Tests can so compare membership, grouping and order in one
// step.
class ReviewListTest : public OpsTest {
 protected:
  // Stores a pending suggestion and returns its id, or 0 after recording a test failure. The
  // suggestion kind is passed apart from the action because the two are independent: the kind
  // picks the group in the list, the action is what would be carried out.
  std::int64_t propose(const Stored& s, act::ActionKind action, SuggestionKind kind,
                       std::string why = "because", std::int64_t account = 1,
                       std::optional<act::Target> target = std::nullopt) {
    SuggestionProposal p;
    p.action = std::move(action);
    p.why = std::move(why);
    // Without a target of its own, the proposal points at the conversation of the given message.
    p.target = target
                   ? *target
                   : act::Target(act::target::Threads{{contract::ids::ThreadId(s.conversation)}});
    p.account_id = account;
    p.confidence = 0.5F;
    p.kind = kind;
    // Each proposal gets a later time than the one before, so the newest-first order in the
    // expectations follows from the order of the calls.
    clock_->advance(1);
    auto id = writing([&](store::WriteTx& tx) {
      return suggestions::propose_marked(tx, p, clock_->now(), "pending", std::nullopt);
    });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  // An empty input asks for everything. A failed call records a test failure and gives an empty
  // object.
  json listed(json input = json::object()) {
    auto out = call("review.list", std::move(input));
    EXPECT_THAT(out, IsOk());
    return out.value_or(json::object());
  }
  // "group:suggestionId" per item, in output order.
  static std::vector<std::string> items(const json& list) {
    std::vector<std::string> out;
    for (const auto& g : list.at("groups")) {
      for (const auto& item : g.at("items")) {
        // Approvals carry suggestion id 0, so they appear as, for example, "mcp_sends:0".
        out.push_back(g.at("kind").get<std::string>() + ":" + item.at("suggestionId").dump());
      }
    }
    return out;
  }
  // Has three outcomes that tests tell apart: the card itself, a JSON null when the item is listed
  // without a card, and the string "missing" when no item has this id.
  static json detail_of(const json& list, std::int64_t id) {
    for (const auto& g : list.at("groups")) {
      for (const auto& item : g.at("items")) {
        if (item.at("suggestionId") == id) return item.value("detail", json());
      }
    }
    return json("missing");
  }
  static std::string sid(std::int64_t id) { return std::to_string(id); }
};

TEST_F(ReviewListTest, TheOwnersSettingsDecideWhichSuggestionsShow) {
  // One conversation each: a newer proposal of the same kind replaces an older one.
  const auto archive =
      propose(mail({.thread = "a"}), act::kind::Archive{}, SuggestionKind::kAction);
  const auto track = propose(mail({.thread = "b"}), act::kind::Track{3}, SuggestionKind::kAction);
  const auto moving =
      propose(mail({.thread = "c"}), act::kind::Recategorize{contract::enums::ViewKey("other")},
              SuggestionKind::kRecategorize);
  // This is a star proposal despite the variable's name. No setting changed below hides it, so it
  // is in each expected list and shows that the others vanish for their own reason.
  const auto label = propose(mail({.thread = "d"}), act::kind::Star{}, SuggestionKind::kAction);
  struct Case {
    std::string key;
    json value;
    std::vector<std::string> want;
  };
  // Each row changes one setting on top of the rows before it.
  const std::vector<Case> cases = {
      {"ai.categorize",
       true,
       {"suggestions:" + sid(label), "suggestions:" + sid(track), "recategorize:" + sid(moving)}},
      {"ai.suggestionKinds",
       {{"archive", true}},
       {"suggestions:" + sid(label), "suggestions:" + sid(track), "suggestions:" + sid(archive),
        "recategorize:" + sid(moving)}},
      {"ai.autonomy",
       {{"track", "off"}},
       {"suggestions:" + sid(label), "suggestions:" + sid(archive), "recategorize:" + sid(moving)}},
      {"ai.categorize", false, {"suggestions:" + sid(label), "suggestions:" + sid(archive)}},
  };
  for (const auto& c : cases) {
    set(c.key, c.value);
    const auto list = listed();
    EXPECT_EQ(items(list), c.want) << c.key << "=" << c.value.dump();
    // Far below the read limit, the total is the number of items shown, hidden ones left out.
    EXPECT_EQ(list.at("total"), c.want.size()) << c.key;
  }
  // An account's own value lies over the global one.
  set("ai.suggestionKinds", {{"archive", false}}, 1);
  // The global value still allows archive proposals, but account 1 has its own value that does
  // not. Tracking and sorting are still off from the rows above, which leaves the star.
  EXPECT_THAT(items(listed()), ElementsAre("suggestions:" + sid(label)));
}

// A delivered notice's archive proposal follows AI sorting, not the archive switch.
TEST_F(ReviewListTest, ADeliveredProposalShowsWithSortingWhateverItsKind) {
  // Action and suggestion kind are the same as in the plain proposal below; the why text is what
  // makes this one a delivered notice. Changing that wording changes which setting governs it.
  const auto delivered =
      propose(mail({.thread = "a"}), act::kind::Archive{}, SuggestionKind::kAction,
              "Delivered \u2014 nothing left to wait for");
  const auto plain = propose(mail({.thread = "b"}), act::kind::Archive{}, SuggestionKind::kAction);
  struct Case {
    bool categorize;
    bool archive;
    std::vector<std::string> want;
  };
  // With sorting on and archiving off only the delivered proposal shows, and with the two swapped
  // only the plain one, so each follows just its own switch. With both on, the plain one comes
  // first because it is newer.
  const Case cases[] = {
      {true, false, {"suggestions:" + sid(delivered)}},
      {false, true, {"suggestions:" + sid(plain)}},
      {true, true, {"suggestions:" + sid(plain), "suggestions:" + sid(delivered)}},
  };
  for (const auto& c : cases) {
    set("ai.categorize", c.categorize);
    set("ai.suggestionKinds", {{"archive", c.archive}});
    EXPECT_EQ(items(listed()), c.want) << c.categorize << c.archive;
  }
}

// One queue with both sources in it: suggestions from two accounts and approvals with and without
// an account. It is read in full, as a limited caller, by group and with no accounts.
TEST_F(ReviewListTest, GroupsComeInTheirOrderWithApprovalsBesideSuggestions) {
  set("ai.categorize", true);
  const auto m = mail({.thread = "a", .at = kNow - 50});
  const auto theirs = mail({.account = 2, .thread = "t", .at = kNow - 50});
  RuleInput rule{.kind = RuleKind::kQuery,
                 .matcher = "subject:invoice",
                 .route = contract::enums::ViewKey("paper_trail")};
  // The next three proposals share a conversation and stay side by side because their suggestion
  // kinds differ.
  const auto sender =
      propose(m, act::kind::RuleEdit{ct::RuleEditUpsert{rule}}, SuggestionKind::kCreateSenderRule);
  const auto moving = propose(m, act::kind::Recategorize{contract::enums::ViewKey("other")},
                              SuggestionKind::kRecategorize);
  const auto star = propose(m, act::kind::Star{}, SuggestionKind::kAction);
  // Belongs to account 2, so it counts for the full list and must be absent for the caller limited
  // to account 1.
  propose(theirs, act::kind::Star{}, SuggestionKind::kAction, "x", 2);
  // Three of the four approvals are pending; the last is already approved and must not show. The
  // others vary what an item has to cope with: a line break in the title, an id that is not a
  // UUID, no account, and a summary that is an array. The expiry of 9e15 lies far past the test
  // clock.
  exec(
      "INSERT INTO approval(id, kind, caller, account_id, payload_hash, summary_json, state, "
      "expires_at, created_at) VALUES "
      "('0190a1b2-0000-7000-8000-000000000001', 'mcp_send', 'mcp', 1, x'00', "
      "'{\"title\":\"Send the\\nreport\",\"threadId\":" +
      std::to_string(m.conversation) +
      "}', 'pending', 9e15, 10),"
      "('not-a-uuid', 'workflow_step', 'wf', NULL, x'00', '{\"summary\":\"Step two\"}', "
      "'pending', 9e15, 20),"
      "('0190a1b2-0000-7000-8000-000000000003', 'external_write', 'wf', 2, x'00', '[1]', "
      "'pending', 9e15, 30),"
      "('0190a1b2-0000-7000-8000-000000000004', 'mcp_send', 'mcp', 1, x'00', '{}', "
      "'approved', 9e15, 40)");

  const auto everything = listed();
  std::vector<std::string> kinds;
  for (const auto& g : everything.at("groups")) kinds.push_back(g.at("kind"));
  // This order is fixed by the list, not by time: the newest suggestion and the oldest approval
  // are both in it. An external_write approval gets no group named after itself.
  EXPECT_THAT(kinds, ElementsAre("suggestions", "recategorize", "sender_rules",
                                 "workflow_approvals", "mcp_sends"));
  EXPECT_EQ(everything.at("total"), 7);  // four suggestions and three approvals

  // The caller asks for accounts 1 and 2 but is limited to 1. The result is the overlap: three
  // suggestions and the send of account 1, plus the step that belongs to no account, five in all.
  const auto mine = handler("review.list", {{"accountIds", {1, 2}}}, limited_to(1));
  ASSERT_THAT(mine, IsOk());
  EXPECT_THAT(items(*mine),
              ElementsAre("suggestions:" + sid(star), "recategorize:" + sid(moving),
                          "sender_rules:" + sid(sender), "workflow_approvals:0", "mcp_sends:0"));
  EXPECT_EQ(mine->at("total"), 5);
  // Groups are picked by position here: the fifth is the sends, the fourth the workflow approvals,
  // as asserted just above.
  const json send = mine->at("groups")[4].at("items")[0];
  EXPECT_EQ(send.at("kind"), "mcp_send");
  EXPECT_EQ(send.at("origin"), "system");
  // The stored title has a line break between "the" and "report"; the item shows a space in its
  // place.
  EXPECT_EQ(send.at("why"), "Send the report");
  // An approval has no confidence of its own, so its item reports full confidence.
  EXPECT_EQ(send.at("confidence"), 1.0);
  EXPECT_EQ(send.at("approvalId"), "0190a1b2-0000-7000-8000-000000000001");
  EXPECT_EQ(send.at("thread").at("threadId"), m.conversation);
  EXPECT_EQ(send.at("accountId"), 1);
  const json step = mine->at("groups")[3].at("items")[0];
  EXPECT_EQ(step.at("origin"), "workflow");
  EXPECT_EQ(step.at("why"), "Step two");
  // The stored id is not a UUID, so the item gives null and still appears in the list.
  EXPECT_EQ(step.at("approvalId"), nullptr);
  EXPECT_EQ(step.at("accountId"), nullptr);
  const json starred = mine->at("groups")[0].at("items")[0];
  EXPECT_EQ(starred.at("proposed"), json({{"kind", "star"}}));
  EXPECT_EQ(starred.at("origin"), "ai");
  EXPECT_EQ(starred.at("thread").at("threadId"), m.conversation);
  // These keys are left out entirely for a plain suggestion, not set to null.
  EXPECT_FALSE(starred.contains("detail"));
  EXPECT_FALSE(starred.contains("contactMerge"));
  // A query rule is not counted.
  const json card = detail_of(*mine, sender);
  EXPECT_EQ(card.at("type"), "rule");
  // Null says the mail was not counted, which differs from the 0 of a rule that was counted and
  // matched nothing.
  EXPECT_EQ(card.at("rule").at("matchingMessages"), nullptr);
  EXPECT_EQ(card.at("rule").at("examples"), json::array());

  // Naming groups narrows the total as well as the items.
  const auto sends = listed({{"groups", {"mcp_sends"}}});
  EXPECT_THAT(items(sends), ElementsAre("mcp_sends:0"));
  EXPECT_EQ(sends.at("total"), 1);
  // A group without items is left out, not returned empty. The revision equals that of the
  // previous read because nothing was written in between.
  EXPECT_EQ(listed({{"groups", {"contacts"}}}),
            (json{{"groups", json::array()}, {"rev", sends.at("rev")}, {"total", 0}}));
  // No account asked for: only the approval tied to no account is left.
  const auto none = listed({{"accountIds", json::array()}});
  EXPECT_THAT(items(none), ElementsAre("workflow_approvals:0"));
  EXPECT_EQ(none.at("total"), 1);
}

// A suggestion of an approval kind shares its group with the approvals and is counted once.
TEST_F(ReviewListTest, ASuggestionInAnApprovalGroupCountsOnce) {
  const auto m = mail({.thread = "a", .at = kNow - 50});
  // The action is a star, yet the item lands among the sends, since the group follows the
  // suggestion kind.
  const auto asked = propose(m, act::kind::Star{}, SuggestionKind::kMcpSend);
  exec(
      "INSERT INTO approval(id, kind, caller, account_id, payload_hash, summary_json, state, "
      "expires_at, created_at) VALUES ('0190a1b2-0000-7000-8000-000000000001', 'mcp_send', "
      "'mcp', 1, x'00', '{}', 'pending', 9e15, 10)");
  const auto everything = listed();
  // Within a shared group the suggestions come before the approvals.
  EXPECT_THAT(items(everything), ElementsAre("mcp_sends:" + sid(asked), "mcp_sends:0"));
  // One suggestion and one approval: counting the group once per source would give more than 2.
  EXPECT_EQ(everything.at("total"), 2);
}

TEST_F(ReviewListTest, AFullQueueCountsEveryPendingSuggestionOfTheAccounts) {
  const auto m = mail({.thread = "a", .at = kNow - 50});
  // Fills the queue in one statement with rows 1 to 600, the number doubling as creation time.
  // Even rows are stars, odd rows are archive proposals, which are hidden by default.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO suggestion(account_id, kind, params_json, why, confidence, source_version, "
      "status, created_at) SELECT 1, 'action', CASE WHEN i % 2 = 0 THEN '{\"kind\":\"star\"}' "
      "ELSE '{\"kind\":\"archive\"}' END, 'w', 0.5, 0, 'pending', i FROM n");
  (void)m;
  const auto list = listed();
  // The 500 newest are read; the hidden archive ones among them do not show.
  EXPECT_EQ(list.at("groups")[0].at("items").size(), 250U);
  EXPECT_EQ(list.at("groups")[0].at("items")[0].at("createdAt"), 600);
  // Here the total covers all 600 pending rows: the 100 that were not read and the hidden ones
  // too.
  EXPECT_EQ(list.at("total"), 600);
}

// The suggestion total counts every pending row only once the read reached its limit.
TEST_F(ReviewListTest, TheTotalCountsHiddenRowsOnlyAtTheReadLimit) {
  struct Case {
    int rows;        // half of them archive proposals, hidden by default
    int want_total;  // the shown ones below the limit, all of them at it
  };
  // With 499 rows the read is not full, so only the 249 even rows count. At 500 the read cannot
  // tell whether more exist, so all pending rows are counted, although nothing lies beyond the
  // limit in that case.
  for (const Case c : {Case{499, 249}, Case{500, 500}, Case{501, 501}}) {
    // Each round inserts its full number of rows, so rows left from the round before would shift
    // the count.
    exec("DELETE FROM suggestion");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(c.rows) +
         ") INSERT INTO suggestion(account_id, kind, params_json, why, confidence, "
         "source_version, status, created_at) SELECT 1, 'action', CASE WHEN i % 2 = 0 THEN "
         "'{\"kind\":\"star\"}' ELSE '{\"kind\":\"archive\"}' END, 'w', 0.5, 0, 'pending', i "
         "FROM n");
    EXPECT_EQ(listed().at("total"), c.want_total) << c.rows;
  }
}

// What an approval's summary gives its item: the title when present (whatever its value),
// else the summary, cut in characters; a thread only for an integer id of a conversation.
TEST_F(ReviewListTest, ApprovalSummariesGiveTheWhyAndThread) {
  const auto m = mail({.thread = "a", .at = kNow - 50});
  const std::string id = std::to_string(m.conversation);
  std::string long_text;
  // A Cyrillic letter that takes two bytes in UTF-8: 150 characters but 300 bytes, which separates
  // cutting by character from cutting by byte.
  for (int i = 0; i < 150; ++i) long_text += "\u0436";
  struct Case {
    std::string summary;
    std::string why;
    bool thread;
  };
  // A title of 5 is present but not text, so the why is empty and the summary is not used instead.
  // The long text keeps 139 letters, 278 bytes, and the ellipsis makes 140 characters. A thread id
  // given as a string, or as a number that is no conversation, yields no thread.
  std::vector<Case> cases = {
      {R"({"title":"Send","summary":"Other","threadId":)" + id + "}", "Send", true},
      {R"({"title":5,"summary":"Other"})", "", false},
      {R"({"summary":")" + long_text + R"("})", long_text.substr(0, 139 * 2) + "\u2026", false},
      {R"({"title":"T","threadId":")" + id + R"("})", "T", false},
      {R"({"title":"T","threadId":987654321})", "T", false},
      {"{", "", false},
  };
  // A summary a document parser would take but that is no JSON text does not read either.
  for (const auto& d : ::orvel::testing::not_json_copies(
           R"({"title":"Send","summary":"Other","threadId":)" + id + "}")) {
    // The text these copies come from is the first case, which reads in full, so an empty why and
    // no thread show that the copy was refused as a whole.
    cases.push_back({d.text, "", false});
  }
  for (const auto& c : cases) {
    // The approval id is the same in each round, so the old row has to go first.
    exec("DELETE FROM approval");
    exec(
        "INSERT INTO approval(id, kind, caller, account_id, payload_hash, summary_json, state, "
        "expires_at, created_at) VALUES ('0190a1b2-0000-7000-8000-000000000001', 'mcp_send', "
        "'mcp', 1, x'00', " +
        ::orvel::testing::sql_text(c.summary) + ", 'pending', 9e15, 10)");
    const auto list = listed({{"groups", {"mcp_sends"}}});
    // An approval whose summary cannot be read must still be listed, since it still waits for an
    // answer.
    ASSERT_EQ(list.at("groups").size(), 1U) << c.summary;
    const json item = list.at("groups")[0].at("items")[0];
    EXPECT_EQ(item.at("why"), c.why) << c.summary;
    // A thread key that is absent and one that is null both count as no thread.
    EXPECT_EQ(item.contains("thread") && !item.at("thread").is_null(), c.thread) << c.summary;
  }
}

// Adds a shortcut from a rule to the card the owner would see for it.
class DetailTest : public ReviewListTest {
 protected:
  // Proposes the rule, lists the queue and returns the rule part of its card, or null after
  // recording a failure when there is none. The card is worked out against the mail and rules
  // stored at that moment, so tests set those up before the call.
  json rule_card(RuleInput rule) {
    // A new conversation for each call keeps a later proposal from replacing an earlier one of the
    // same kind. The time of 1 makes this message older than the mail the tests count.
    const auto m = mail({.thread = "anchor" + std::to_string(++n_), .at = 1});
    const auto id = propose(m, act::kind::RuleEdit{ct::RuleEditUpsert{std::move(rule)}},
                            SuggestionKind::kCreateSenderRule);
    auto card = detail_of(listed(), id);
    EXPECT_EQ(card.value("type", ""), "rule") << card.dump();
    return card.contains("rule") ? card.at("rule") : json();
  }
  int n_ = 0;
};

// The mail is stored once, then several rules are measured against it, each picking a different
// part by sender, domain and account.
TEST_F(DetailTest, ARuleCardCountsTheMailTheRuleMatchesNow) {
  // Twelve messages at times 100 to 111, dealt in turn to the four threads s0 to s3, so message
  // and thread counts differ.
  for (int i = 0; i < 12; ++i) {
    mail({.thread = "s" + std::to_string(i % 4),
          .at = 100 + i,
          .from = "ann@shop.example",
          .from_name = "Ann Shop"});
  }
  // Four messages at the edges of the rules: a subdomain, which a domain rule includes;
  // workshop.example, which ends in the same letters but is another domain; an outgoing message,
  // which does not count; and one in account 2.
  mail({.thread = "sub", .at = 500, .from = "bob@mail.shop.example"});
  mail({.thread = "long", .at = 600, .from = "eve@workshop.example"});
  mail({.thread = "out", .at = 700, .outgoing = true, .from = "ann@shop.example"});
  mail({.account = 2, .thread = "two", .at = 800, .from = "ann@shop.example"});

  // Limited to account 1, so the message from the same address in account 2 stays out of the
  // count.
  auto sender = rule_card({.kind = RuleKind::kSender,
                           .matcher = "ann@shop.example",
                           .route = contract::enums::ViewKey("paper_trail"),
                           .account_ids = std::vector{contract::ids::AccountId(1)}});
  EXPECT_EQ(sender.at("matchingMessages"), 12);
  EXPECT_EQ(sender.at("matchingThreads"), 4);
  // The label is the display name found in the mail, not the address in the rule.
  EXPECT_EQ(sender.at("matcherLabel"), "Ann Shop");
  EXPECT_EQ(sender.at("routeLabel"), "Paper trail");
  std::vector<std::int64_t> newest;
  for (const auto& row : sender.at("examples")) newest.push_back(row.at("lastMessageAt"));
  // One example per thread, newest first: the last message of s3 is at 111, of s2 at 110, of s1 at
  // 109 and of s0 at 108.
  EXPECT_THAT(newest, ElementsAre(111, 110, 109, 108));

  // Without an account list the rule covers all accounts, so the message of account 2 is included.
  auto domain = rule_card({.kind = RuleKind::kDomain,
                           .matcher = "shop.example",
                           .route = contract::enums::ViewKey("other")});
  EXPECT_EQ(domain.at("matchingMessages"), 14);  // 12 + the subdomain + account 2
  // The four threads of the sender, the one from the subdomain and the one in account 2.
  EXPECT_EQ(domain.at("matchingThreads"), 6);
  EXPECT_EQ(domain.at("matcherLabel"), nullptr);

  // An empty account list means no account at all, the opposite of leaving the list out. The mail
  // is counted and gives 0, not null.
  auto nowhere = rule_card({.kind = RuleKind::kSender,
                            .matcher = "ann@shop.example",
                            .route = contract::enums::ViewKey("other"),
                            .account_ids = std::vector<contract::ids::AccountId>{}});
  EXPECT_EQ(nowhere.at("matchingMessages"), 0);
  EXPECT_EQ(nowhere.at("examples"), json::array());
  EXPECT_EQ(nowhere.at("replacesRoute"), nullptr);

  // A rule already routing the sender elsewhere is what the proposal replaces.
  ASSERT_THAT(call("rule.upsert", {{"kind", "sender"},
                                   {"matcher", "ann@shop.example"},
                                   {"route", "bullshit"},
                                   {"applyToPast", false}}),
              IsOk());
  auto replacing = rule_card({.kind = RuleKind::kSender,
                              .matcher = "ann@shop.example",
                              .route = contract::enums::ViewKey("other")});
  EXPECT_EQ(replacing.at("replacesRoute"), "bullshit");
  EXPECT_EQ(replacing.at("replacesLabel"), "Bullshit");
  // Proposing the route that the existing rule already has replaces nothing.
  auto same = rule_card({.kind = RuleKind::kSender,
                         .matcher = "ann@shop.example",
                         .route = contract::enums::ViewKey("bullshit")});
  EXPECT_EQ(same.at("replacesRoute"), nullptr);
}

// Only a proposed upsert of a rule has a card; a rule the proposal names that is gone
// replaces nothing and is no error.
TEST_F(DetailTest, ARuleDeletionHasNoCardAndAGoneRuleReplacesNothing) {
  const auto m = mail({.thread = "del", .at = 1});
  // Uses the same suggestion kind as a rule upsert, so it is the edit inside the action that
  // decides whether there is a card.
  const auto removal =
      propose(m, act::kind::RuleEdit{ct::RuleEditDelete{contract::ids::RuleId(5), std::nullopt}},
              SuggestionKind::kCreateSenderRule);
  // Null and not "missing": the suggestion is in the list, just without a card.
  EXPECT_EQ(detail_of(listed(), removal), json());
  // The proposal claims to edit rule 999, which does not exist. The card must still be built, with
  // nothing to replace.
  auto gone = rule_card({.rule_id = contract::ids::RuleId(999),
                         .kind = RuleKind::kSender,
                         .matcher = "ann@shop.example",
                         .route = contract::enums::ViewKey("other")});
  EXPECT_EQ(gone.at("replacesRoute"), nullptr);
  EXPECT_EQ(gone.at("replacesLabel"), nullptr);
}

// A list rule counts the mail whose List-Id, normalised, is the matcher: one that only
// contains it is read but not kept.
TEST_F(DetailTest, AListRuleCardKeepsTheListsWhoseIdIsTheMatcher) {
  // The first three are one list written in different ways: with a name before the brackets, in
  // capitals, and bare with a plain space before and a no-break space after. The fourth contains
  // the matcher but is another list, and the last is outgoing.
  mail({.thread = "l1", .at = 100, .list_id = "News <news.shop.example>"});
  mail({.thread = "l1", .at = 110, .list_id = "<NEWS.Shop.Example>"});
  mail({.thread = "l2", .at = 120, .list_id = " news.shop.example\u00a0"});
  mail({.thread = "l3", .at = 130, .list_id = "<morenews.shop.example>"});
  mail({.thread = "l4", .at = 140, .outgoing = true, .list_id = "<news.shop.example>"});
  auto list = rule_card({.kind = RuleKind::kListId,
                         .matcher = "news.shop.example",
                         .route = contract::enums::ViewKey("other")});
  // Two messages in l1 and one in l2.
  EXPECT_EQ(list.at("matchingMessages"), 3);
  EXPECT_EQ(list.at("matchingThreads"), 2);
  std::vector<std::int64_t> newest;
  for (const auto& row : list.at("examples")) newest.push_back(row.at("lastMessageAt"));
  // Again one example per thread: l2 at 120, then l1 with its later message at 110.
  EXPECT_THAT(newest, ElementsAre(120, 110));
  // A query rule gets a card too, but both counts are null and the examples are empty.
  auto query = rule_card({.kind = RuleKind::kQuery,
                          .matcher = "from:shop.example",
                          .route = contract::enums::ViewKey("other")});
  EXPECT_EQ(query.at("matchingMessages"), nullptr);
  EXPECT_EQ(query.at("matchingThreads"), nullptr);
  EXPECT_EQ(query.at("examples"), json::array());
}

TEST_F(DetailTest, AKnowledgeCardShowsTheItemAndAMergeListsItsReasons) {
  const auto m = mail({.thread = "k", .at = 5});
  // The entity's name is two spaces, to test a blank subject. Contact 1 holds its reasons for
  // merging into 3 as a string with a JSON list inside, contact 2 holds them as a real list, and
  // contact 4 has none. Both stored forms have to be read.
  exec(
      "INSERT INTO knowledge_entity(id, context_group_id, kind, name) VALUES (7, 1, 'company', '  "
      "');"
      "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, content, "
      "source_message_id, origin, status, valid_until, updated_at) VALUES (9, 1, 1, 'historical', "
      "7, "
      "'Acme moved', " +
      std::to_string(m.message) +
      ", 'ai', 'proposed', 99, 0);"
      "INSERT INTO contact(id, name, source, provenance_json, device_id, updated_at) VALUES "
      "(1, 'A', 'derived', '{\"merge_why\":{\"3\":\"[\\\"same_name\\\",\\\"same_domain\\\"]\"}}', "
      "'d', 0),"
      "(2, 'B', 'derived', '{\"merge_why\":{\"3\":[\"same_domain\",\"wrote_to_both\"]}}', 'd', 0),"
      "(4, 'C', 'derived', NULL, 'd', 0);");
  set("ai.knowledge", true);
  // The action holds just the item's id; the text, tier and entity on the card are looked up when
  // the list is read.
  const auto knowledge =
      propose(m,
              act::kind::KnowledgeUpsert{
                  contract::types::flows::KnowledgeEditAccept{contract::ids::KnowledgeItemId(9)}},
              SuggestionKind::kKnowledge);
  // Merges contacts 1 and 2 into 3. Their reasons are joined in the order met: same_name and
  // same_domain from the first, then wrote_to_both from the second, whose same_domain is a repeat.
  const auto merge = propose(m, act::kind::ContactMerge{contract::ids::ContactId(3)},
                             SuggestionKind::kContactMerge, "why", 1,
                             act::Target(act::target::Contacts{
                                 {contract::ids::ContactId(1), contract::ids::ContactId(2)}}));
  // Contact 4 has no recorded reasons, so the why starting with "AI:" decides the answer.
  const auto guessed = propose(m, act::kind::ContactMerge{contract::ids::ContactId(5)},
                               SuggestionKind::kContactMerge, "AI: same person", 1,
                               act::Target(act::target::Contacts{{contract::ids::ContactId(4)}}));
  const auto list = listed();
  // The whole card is compared, so an added or renamed field fails here. The subject is null for
  // the blank name, while the entity id and kind are still given.
  EXPECT_EQ(detail_of(list, knowledge),
            json::parse(R"({"type":"knowledge","knowledge":{"knowledgeItemId":9,"text":"Acme moved",
              "tier":"historical","subject":null,"subjectKind":"company","validUntil":99,
              "sourceMessageId":)" +
                        std::to_string(m.message) + R"(,"sourceThreadId":)" +
                        std::to_string(m.conversation) + R"(,"contextGroupId":1,"entityId":7}})"));
  for (const auto& g : list.at("groups")) {
    for (const auto& item : g.at("items")) {
      if (item.at("suggestionId") == merge) {
        EXPECT_EQ(
            item.at("contactMerge"),
            json::parse(
                R"({"from":[1,2],"into":3,"reasons":["same_name","same_domain","wrote_to_both"]})"));
      }
      if (item.at("suggestionId") == guessed) {
        EXPECT_EQ(item.at("contactMerge").at("reasons"), json({"ai"}));
      }
    }
  }
  // A name that is not blank is shown as stored, its spaces kept.
  exec("UPDATE knowledge_entity SET name = ' Acme ' WHERE id = 7");
  EXPECT_EQ(detail_of(listed(), knowledge).at("knowledge").at("subject"), " Acme ");
  // A name of white space of any kind is blank.
  exec("UPDATE knowledge_entity SET name = '\u3000\u00a0\u2007' WHERE id = 7");
  // Ideographic, no-break and figure spaces, which a check for ASCII white space alone would take
  // for a name.
  EXPECT_EQ(detail_of(listed(), knowledge).at("knowledge").at("subject"), nullptr);
  set("ai.knowledge", false);
  // With the setting off the suggestion is gone from the list altogether, so the answer is
  // "missing" and not null.
  EXPECT_EQ(detail_of(listed(), knowledge), json("missing"));
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// The draft id on an item is an offer to open that draft, so it must follow the draft's present
// state and not merely repeat what the suggestion stored.
TEST_F(ReviewListTest, AReplySuggestionOffersItsDraftOnlyWhileItIsOpen) {
  const auto m = mail({.thread = "r", .at = kNow - 50});
  const std::string draft = "0190a1b2-0000-7000-8000-00000000d001";
  exec(
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
      "VALUES ('" +
      draft +
      "', 1, 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'ai', 'ai_proposed', "
      "'local_only', 1, 0)");
  // Built by hand because the fixture's helper has no way to set a draft id.
  SuggestionProposal p;
  // A reply suggestion carries an archive action here, though the item does not offer it: its
  // proposed field is expected to be null.
  p.action = act::kind::Archive{};
  p.why = "A reply is ready";
  p.target = act::target::Threads{{contract::ids::ThreadId(m.conversation)}};
  p.account_id = 1;
  p.kind = SuggestionKind::kReply;
  p.draft_id = draft;
  auto id = writing([&](store::WriteTx& tx) { return TriageSuggestions().propose(tx, p); });
  ASSERT_THAT(id, IsOk());
  EXPECT_TRUE(items(listed()).empty());  // preparing drafts is off

  set("ai.prepareDrafts", true);
  // Archive proposals are still hidden by default, so the item showing now means a reply follows
  // the draft setting and not the switch of the action it carries.
  const auto shown = listed();
  ASSERT_THAT(items(shown), ElementsAre("suggestions:" + sid(*id)));
  const json item = shown.at("groups")[0].at("items")[0];
  EXPECT_EQ(item.at("kind"), "reply");
  EXPECT_EQ(item.at("proposed"), nullptr);
  EXPECT_EQ(item.at("draftId"), draft);

  // Locking the draft withdraws just the draft id; the suggestion itself stays in the list.
  exec("UPDATE draft SET state = 'locked' WHERE id = '" + draft + "'");
  const auto locked = listed();
  ASSERT_THAT(items(locked), ElementsAre("suggestions:" + sid(*id)));
  EXPECT_EQ(locked.at("groups")[0].at("items")[0].at("draftId"), nullptr);
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// A contact's recorded merge reasons count only when its provenance is a JSON text: a copy
// that a document parser would still take adds no reason.
TEST_F(ReviewListTest, MergeReasonsComeOnlyFromProvenanceThatIsJson) {
  // Account, mail and merge stay the same throughout; only the stored provenance text changes, so
  // a changed answer can come from nothing else.
  const auto m = mail({.thread = "k", .at = 5});
  const std::string provenance = R"({"merge_why":{"3":["same_name"]}})";
  exec(
      "INSERT INTO contact(id, name, source, provenance_json, device_id, updated_at) VALUES "
      "(1, 'A', 'derived', " +
      ::orvel::testing::sql_text(provenance) + ", 'd', 0)");
  const auto merge = propose(m, act::kind::ContactMerge{contract::ids::ContactId(3)},
                             SuggestionKind::kContactMerge, "why", 1,
                             act::Target(act::target::Contacts{{contract::ids::ContactId(1)}}));
  // Lists the queue anew on each call, so it sees the provenance as it is stored at that moment.
  auto reasons = [&] {
    const json list = listed();
    for (const auto& g : list.at("groups")) {
      for (const auto& item : g.at("items")) {
        if (item.at("suggestionId") == merge) return item.at("contactMerge").at("reasons");
      }
    }
    return json("missing");
  };
  // Shows first that the proper text gives its reason; otherwise the empty results below would
  // prove nothing.
  EXPECT_EQ(reasons(), json({"same_name"}));
  for (const auto& d : ::orvel::testing::not_json_copies(provenance)) {
    exec("UPDATE contact SET provenance_json = " + ::orvel::testing::sql_text(d.text) +
         " WHERE id = 1");
    // The why does not start with "AI:", so no fallback fills in and the refused text leaves an
    // empty list.
    EXPECT_EQ(reasons(), json::array()) << d.what;
  }
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// At most 200 approvals are read, the newest first; the total adds only those listed.
TEST_F(ReviewListTest, ApprovalsAreReadNewestFirstUpToTheirLimit) {
  // One below the limit, exactly at it and one above.
  for (const int rows : {199, 200, 201}) {
    exec("DELETE FROM approval");
    // Row i gets creation time i, the title "step i" and an id whose last twelve digits are i
    // padded with zeros, which keeps the ids distinct and shaped like UUIDs. None has an account.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO approval(id, kind, caller, account_id, payload_hash, summary_json, state, "
         "expires_at, created_at) SELECT printf('0190a1b2-0000-7000-8000-%012d', i), "
         "'workflow_step', 'wf', NULL, x'00', '{\"title\":\"step ' || i || '\"}', 'pending', "
         "9e15, i FROM n");
    const json list = listed();
    const auto want = static_cast<std::size_t>(std::min(rows, 200));
    ASSERT_EQ(list.at("groups").size(), 1U) << rows;
    const json& got = list.at("groups")[0].at("items");
    ASSERT_EQ(got.size(), want) << rows;
    EXPECT_EQ(got.front().at("why"), "step " + std::to_string(rows)) << rows;
    // With 201 rows the last item is 201 - 200 + 1 = 2, so the oldest approval is the one dropped.
    // With 199 or 200 rows it is row 1.
    EXPECT_EQ(got.back().at("createdAt"), rows - static_cast<int>(want) + 1) << rows;
    // Unlike the suggestion total, this does not go on to count the rows past the limit: 201
    // pending approvals still give 200.
    EXPECT_EQ(list.at("total"), want) << rows;
  }
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// A merge's reasons: the list recorded under the into contact's decimal id, each reason
// once; a list that does not read adds nothing, and only then does a why starting "AI:"
// give the single reason ai.
TEST_F(ReviewListTest, MergeReasonsByTheIntoContactsKeyAndTheAiFallback) {
  const auto m = mail({.thread = "k", .at = 5});
  exec(
      "INSERT INTO contact(id, name, source, provenance_json, device_id, updated_at) VALUES "
      "(1, 'A', 'derived', NULL, 'd', 0)");
  struct Case {
    std::optional<std::string> provenance;
    std::string why;
    json reasons;
  };
  // An unknown reason such as "bogus" spoils its whole list, so same_name is lost with it and the
  // fallback applies. The key must be exactly "3"; "03" does not match. An empty list also leaves
  // room for the fallback. The prefix is matched strictly: "AI" without the colon, lower case, or
  // a no-break space in front all give no reason.
  const Case cases[] = {
      {R"({"merge_why":{"3":["same_name","same_name","same_domain"]}})",
       "x",
       {"same_name", "same_domain"}},
      {R"({"merge_why":{"3":"[\"same_company\"]"}})", "x", {"same_company"}},
      {R"({"merge_why":{"3":["same_name","bogus"]}})", "AI: one person", {"ai"}},
      {R"({"merge_why":{"03":["same_name"],"4":["same_domain"]}})", "x", json::array()},
      {R"({"merge_why":{"3":[]}})", "AI:", {"ai"}},
      {R"({"merge_why":{"3":5}})", "AI", json::array()},
      {std::nullopt, "ai: one person", json::array()},
      {std::nullopt, "\u00a0AI: one person", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provenance.value_or("NULL") + " / " + c.why);
    // Removes the merge of the round before, so the group holds just the one proposed below.
    exec("DELETE FROM suggestion");
    exec("UPDATE contact SET provenance_json = " +
         (c.provenance ? ::orvel::testing::sql_text(*c.provenance) : std::string("NULL")) +
         " WHERE id = 1");
    const auto merge = propose(m, act::kind::ContactMerge{contract::ids::ContactId(3)},
                               SuggestionKind::kContactMerge, c.why, 1,
                               act::Target(act::target::Contacts{{contract::ids::ContactId(1)}}));
    // The why as stored, past what a proposal would clean.
    exec("UPDATE suggestion SET why = " + ::orvel::testing::sql_text(c.why) +
         " WHERE id = " + std::to_string(merge));
    // Asks for the contacts group alone, so the item can be taken by position.
    const json list = listed({{"groups", {"contacts"}}});
    ASSERT_EQ(list.at("groups").size(), 1U);
    const json item = list.at("groups")[0].at("items")[0];
    ASSERT_EQ(item.at("suggestionId"), merge);
    EXPECT_EQ(item.at("contactMerge").at("reasons"), c.reasons);
    // Source and destination come from the proposal, so they stay the same however the provenance
    // reads.
    EXPECT_EQ(item.at("contactMerge").at("from"), json({1}));
    EXPECT_EQ(item.at("contactMerge").at("into"), 3);
  }
}

}  // namespace
}  // namespace orvel::triage::testing
