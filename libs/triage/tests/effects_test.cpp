// Triage's effect hooks and revert writers through the real actions service on a real
// encrypted database: moves between views with their decisions and feedback, accepting and
// rejecting suggestions, rule edits with the Inbox re-route, its preview and its undo, and
// the digest shrinking when its mail is trashed.
#include "actions_fixture.h"
#include "orvel/core/time.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/sqlx.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/decisions.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using contract::ids::AccountId;
using contract::ids::SuggestionId;
using contract::ids::ThreadId;
using contract::types::triage::RuleEditDelete;
using contract::types::triage::RuleEditUpsert;

// List mail is sorted by its classification (mail from unknown people waits at the gate).
TEST_F(EffectsTest, OwnersMovesRecordTheViewTheyLeaveAndOthersOnlySupersede) {
  const auto llm = mail({.thread = "a", .at = kNow - 50, .subject = "A", .list_id = "<l.example>"});
  const auto none =
      mail({.thread = "b", .at = kNow - 40, .subject = "B", .list_id = "<l.example>"});
  const auto urgent =
      mail({.thread = "c", .at = kNow - 30, .subject = "C", .list_id = "<l.example>"});
  const auto ruled =
      mail({.thread = "d", .at = kNow - 20, .subject = "D", .list_id = "<l.example>"});
  place(llm, "notifications", "llm");
  place(urgent, "primary", "ai", true);
  place(ruled, "paper_trail", "rule");
  const auto open = suggest(llm, act::kind::Recategorize{contract::enums::ViewKey("primary")},
                            SuggestionKind::kRecategorize);

  auto done = move({llm, none, urgent, ruled}, "bullshit");
  ASSERT_THAT(done, IsOk());
  const auto c = [](const Stored& s) { return std::to_string(s.conversation); };
  EXPECT_THAT(decisions(), ElementsAre(c(llm) + ":move:notifications>bullshit:notifications",
                                       c(none) + ":move:primary>bullshit:-",
                                       c(urgent) + ":move:urgent>bullshit:urgent",
                                       c(ruled) + ":move:paper_trail>bullshit:-"));
  EXPECT_THAT(texts("SELECT from_value || '>' || to_value FROM feedback WHERE "
                    "kind = 'recategorize' ORDER BY id"),
              ElementsAre("notifications>bullshit", "primary>bullshit", "urgent>bullshit",
                          "paper_trail>bullshit"));
  EXPECT_EQ(status(open), "superseded");

  // Undo takes the decisions away again and reopens the superseded suggestion.
  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_THAT(decisions(), IsEmpty());
  EXPECT_EQ(status(open), "pending");

  // A move the AI makes supersedes the suggestion and teaches nothing.
  kernel::ApplyOptions ai;
  ai.origin = contract::enums::Origin::kAi;
  ASSERT_THAT(move({llm}, "other", ai, kernel::Caller::system()), IsOk());
  EXPECT_THAT(decisions(), IsEmpty());
  EXPECT_EQ(status(open), "superseded");
}

// The view a conversation leaves is read from its newest incoming mail: a later reply of
// the owner's does not count, and a move to the view it is already in teaches nothing.
TEST_F(EffectsTest, TheViewLeftComesFromTheNewestIncomingMail) {
  const auto kept = mail({.thread = "a", .at = kNow - 50, .list_id = "<l.example>"});
  mail({.thread = "a", .at = kNow - 10, .outgoing = true});
  const auto same = mail({.thread = "b", .at = kNow - 40, .list_id = "<l.example>"});
  place(kept, "notifications", "llm");
  place(same, "bullshit", "llm");
  const auto open = suggest(same, act::kind::Recategorize{contract::enums::ViewKey("primary")},
                            SuggestionKind::kRecategorize);
  ASSERT_THAT(move({kept, same}, "bullshit"), IsOk());
  EXPECT_THAT(decisions(), ElementsAre(std::to_string(kept.conversation) +
                                       ":move:notifications>bullshit:notifications"));
  EXPECT_THAT(texts("SELECT from_value || '>' || to_value FROM feedback WHERE "
                    "kind = 'recategorize' ORDER BY id"),
              ElementsAre("notifications>bullshit"));
  EXPECT_EQ(status(open), "superseded");
}

TEST_F(EffectsTest, DecisionsInsideASortOrReviewCarryTheirSource) {
  const auto a = mail({.thread = "a", .at = kNow - 50});
  const auto b = mail({.thread = "b", .at = kNow - 40});
  place(a, "notifications", "llm");
  place(b, "notifications", "llm");
  kernel::ApplyOptions sort;
  sort.in_sort_decision = true;
  sort.decision_source = DecisionSource::kSort;
  kernel::ApplyOptions review;
  review.decision_source = DecisionSource::kReview;
  ASSERT_THAT(move({a}, "paper_trail", sort), IsOk());
  ASSERT_THAT(move({b}, "paper_trail", review), IsOk());
  EXPECT_THAT(decisions(),
              ElementsAre(std::to_string(a.conversation) + ":sort:notifications>paper_trail:"
                                                           "notifications",
                          std::to_string(b.conversation) +
                              ":review:notifications>paper_trail:notifications"));
}

// Only an owner's plain move offers a sender rule: not a move into Urgent, not one made
// while sorting or reviewing.
TEST_F(EffectsTest, OnlyAPlainMoveOutsideUrgentOffersASenderRule) {
  struct Case {
    const char* from;
    const char* view;
    std::optional<DecisionSource> source;
    bool offered;
  };
  const Case cases[] = {
      {"plain@shop.example", "paper_trail", std::nullopt, true},
      {"urgent@shop.example", "urgent", std::nullopt, false},
      {"sorted@shop.example", "paper_trail", DecisionSource::kSort, false},
      {"reviewed@shop.example", "paper_trail", DecisionSource::kReview, false},
  };
  std::int64_t at = kNow - 100;
  for (const Case& c : cases) {
    const auto m = mail({.thread = c.from, .at = at++, .from = c.from});
    place(m, "notifications", "llm");
    kernel::ApplyOptions options;
    if (c.source) {
      options.in_sort_decision = *c.source == DecisionSource::kSort;
      options.decision_source = *c.source;
    }
    ASSERT_THAT(move({m}, c.view, options), IsOk()) << c.from;
    EXPECT_EQ(texts("SELECT id FROM suggestion WHERE kind = 'create_sender_rule' AND "
                    "conversation_id = " +
                    std::to_string(m.conversation))
                  .size(),
              c.offered ? 1U : 0U)
        << c.from;
  }
}

TEST_F(EffectsTest, AcceptingASuggestionThatItsOwnMoveSupersedesEndsAccepted) {
  const auto m = mail({.thread = "a", .at = kNow - 50});
  place(m, "notifications", "llm");
  const auto id = suggest(m, act::kind::Recategorize{contract::enums::ViewKey("bullshit")},
                          SuggestionKind::kRecategorize);
  auto done = apply(act::kind::AcceptSuggestion{SuggestionId(id)}, act::target::None{});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(status(id), "accepted");
  EXPECT_THAT(texts("SELECT after_json FROM action_effect WHERE entity = 'triage.suggestion'"),
              ElementsAre("\"accepted\""));
  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_EQ(status(id), "pending");
}

TEST_F(EffectsTest, RejectingRecordsWhatWasRejected) {
  const auto m = mail({.thread = "a", .at = kNow - 50});
  place(m, "notifications", "llm");
  const auto archive = suggest(m, act::kind::Archive{}, SuggestionKind::kAction);
  const auto move_it = suggest(m, act::kind::Recategorize{contract::enums::ViewKey("bullshit")},
                               SuggestionKind::kRecategorize);
  ASSERT_THAT(
      apply(act::kind::RejectSuggestion{SuggestionId(archive), "not now"}, act::target::None{}),
      IsOk());
  ASSERT_THAT(
      apply(act::kind::RejectSuggestion{SuggestionId(move_it), std::nullopt}, act::target::None{}),
      IsOk());
  EXPECT_EQ(status(archive), "rejected");
  EXPECT_THAT(texts("SELECT from_value || '>' || to_value || ':' || COALESCE(note, '-') FROM "
                    "feedback WHERE kind = 'reject_suggestion' ORDER BY id"),
              ElementsAre("Archive>rejected:not now", "recategorize>rejected:-"));
  EXPECT_THAT(
      apply(act::kind::RejectSuggestion{SuggestionId(archive), std::nullopt}, act::target::None{}),
      ErrorIs(ApiErrorIs(ErrorCode::kConflict, "suggestion already decided")));
}

// The owner's edit of a knowledge item settles the pending suggestion that proposed it: an
// edit accepts it, a delete supersedes it; the AI's edits and other items change nothing.
TEST_F(EffectsTest, KnowledgeEditsSettleTheSuggestionThatProposedTheirItem) {
  namespace kb = contract::types::flows;
  using contract::ids::KnowledgeItemId;
  // One conversation each: a new proposal supersedes an older one of its conversation.
  const auto propose = [&](std::int64_t item) {
    const auto m = mail({.thread = "t" + std::to_string(item), .at = kNow - item});
    return suggest(m, act::kind::KnowledgeUpsert{kb::KnowledgeEditAccept{KnowledgeItemId(item)}},
                   SuggestionKind::kKnowledge);
  };
  const auto upsert = [](std::int64_t item) {
    kb::KnowledgeItemInput in;
    in.knowledge_item_id = KnowledgeItemId(item);
    in.text = "Ann leads the project";
    in.context_group_id = contract::ids::ContextGroupId(1);
    return act::kind::KnowledgeUpsert{kb::KnowledgeEditUpsert{in}};
  };
  const auto erase = [](std::int64_t item) {
    return act::kind::KnowledgeUpsert{kb::KnowledgeEditDelete{KnowledgeItemId(item), "Ann"}};
  };
  const auto edited = propose(7);
  const auto deleted = propose(8);
  const auto untouched = propose(9);
  kernel::ApplyOptions ai;
  ai.origin = contract::enums::Origin::kAi;
  ASSERT_THAT(apply(upsert(7), act::target::None{}, ai, kernel::Caller::system()), IsOk());
  ASSERT_THAT(apply(erase(8), act::target::None{}, ai, kernel::Caller::system()), IsOk());
  EXPECT_EQ(status(edited), "pending");
  EXPECT_EQ(status(deleted), "pending");

  auto edit = apply(upsert(7), act::target::None{});
  ASSERT_THAT(edit, IsOk());
  ASSERT_THAT(apply(erase(8), act::target::None{}), IsOk());
  EXPECT_EQ(status(edited), "accepted");
  EXPECT_EQ(status(deleted), "superseded");
  EXPECT_EQ(status(untouched), "pending");
  // The accepting edit is the action that decided it, so undoing the edit reopens it.
  ASSERT_THAT(undo(*edit), IsOk());
  EXPECT_EQ(status(edited), "pending");
}

class RuleEditTest : public EffectsTest {
 protected:
  static RuleInput rule(std::string route, std::optional<bool> past = true) {
    RuleInput in;
    in.kind = RuleKind::kSender;
    in.matcher = "news@shop.example";
    in.route = contract::enums::ViewKey(std::move(route));
    in.apply_to_past = past;
    return in;
  }
  Result<std::uint32_t> preview(const RuleInput& in) {
    return reading([&](const store::Connection& c) { return effects::preview_inbox(c, in, kNow); });
  }
};

TEST_F(RuleEditTest, ApplyToPastReRoutesWhatThePreviewCountsAndUndoRestoresTheRoutes) {
  const auto first =
      mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example", .subject = "primary"});
  mail({.thread = "b", .at = kNow - 40, .from = "news@shop.example", .subject = "unplaced"});
  const auto vip =
      mail({.thread = "c", .at = kNow - 30, .from = "news@shop.example", .subject = "vip"});
  const auto lifted =
      mail({.thread = "d", .at = kNow - 20, .from = "news@shop.example", .subject = "lifted"});
  const auto other =
      mail({.thread = "e", .at = kNow - 10, .from = "ann@example.com", .subject = "other"});
  place(first, "primary", "llm");
  place(vip, "primary", "vip");
  place(lifted, "primary", "llm", false, "Asks you directly — lifted from rule news@shop.example");
  place(other, "primary", "llm");

  struct Case {
    const char* route;
    std::uint32_t want;
    std::optional<bool> lift = std::nullopt;
    std::optional<std::vector<AccountId>> accounts = std::nullopt;
  };
  // A demoting rule lets the model's lift stand unless it forbids lifts; one to primary or
  // spam does not. A rule for other accounts re-routes none of this account's mail.
  for (const Case& c :
       {Case{"notifications", 2}, Case{"spam", 3}, Case{"primary", 3},
        Case{"notifications", 3, false}, Case{"notifications", 2, true, {{AccountId(1)}}},
        Case{"notifications", 0, std::nullopt, {{AccountId(2)}}}}) {
    auto in = rule(c.route);
    in.ai_may_lift = c.lift;
    in.account_ids = c.accounts;
    EXPECT_THAT(preview(in), IsOkAndHolds(c.want))
        << c.route << " lift " << c.lift.value_or(true) << " scoped " << c.accounts.has_value();
  }
  auto bad = rule("notifications");
  bad.matcher = "not an address";
  EXPECT_THAT(preview(bad),
              ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kValidationFailed)));

  const auto before = routes();
  auto done =
      apply(act::kind::RuleEdit{RuleEditUpsert{rule("notifications")}}, act::target::None{});
  ASSERT_THAT(done, IsOk());
  EXPECT_THAT(routes(),
              ElementsAre("primary=notifications/rule/5", "unplaced=notifications/rule/0",
                          "vip=primary/vip/5", "lifted=primary/llm/5", "other=primary/llm/5"));
  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_EQ(routes(), before);
  EXPECT_THAT(texts("SELECT id FROM rule"), IsEmpty());

  // Without "Apply to past mail" the rule is stored and nothing is re-routed.
  ASSERT_THAT(
      apply(act::kind::RuleEdit{RuleEditUpsert{rule("notifications", false)}}, act::target::None{}),
      IsOk());
  EXPECT_EQ(routes(), before);
}

// An Inbox larger than the 5,000 conversations a re-route reads: the preview and the
// re-route take the same 5,000, those with the newest incoming mail, and undo puts them back.
TEST_F(RuleEditTest, ApplyToPastOnABigInboxTakesTheFiveThousandWithTheNewestMail) {
  constexpr int kInbox = 12'000;
  // Arrival times in an order unlike the ids, so that no other order picks the same set.
  std::vector<Letter> letters;
  for (int i = 0; i < kInbox; ++i) {
    const std::int64_t rank = (static_cast<std::int64_t>(i) * 7'919) % kInbox;
    letters.push_back({.thread = "t" + std::to_string(i),
                       .at = kNow - 1'000'000 - rank * 60'000,
                       .from = "news@shop.example",
                       .subject = rank < 5'000 ? "newest" : "older"});
  }
  // One older conversation gets a reply from the owner later than any incoming mail: only
  // incoming mail counts.
  letters.push_back({.thread = "t1",
                     .at = kNow,
                     .outgoing = true,
                     .labels = {"SENT"},
                     .from = "owner@example.com"});
  mails(letters);
  exec(
      "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
      "SELECT id, 'primary', 0, 'llm', 5 FROM message WHERE is_outgoing = 0");
  ASSERT_EQ(count("SELECT count(*) FROM conv_index WHERE in_inbox = 1"), kInbox);

  EXPECT_THAT(preview(rule("notifications")), IsOkAndHolds(5'000U));
  auto done =
      apply(act::kind::RuleEdit{RuleEditUpsert{rule("notifications")}}, act::target::None{});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(texts("SELECT m.subject || ':' || c.category || ':' || count(*) FROM message m "
                  "JOIN classification c ON c.message_id = m.id GROUP BY m.subject, c.category "
                  "ORDER BY 1"),
            (std::vector<std::string>{"newest:notifications:5000", "older:primary:7000"}));
  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM classification WHERE category = 'primary' AND "
                  "decided_by = 'llm'"),
            kInbox);
}

// A batch of re-routes (rule.addMany) matches against one read of the Inbox: rule after
// rule it must pick what reading the Inbox again would pick, in the same order and with the
// same prior routes (the undo records), across address case, subdomains, accounts, VIP mail
// and what the model lifted, which earlier rules of the batch change.
TEST_F(RuleEditTest, ABatchOfReRoutesPicksWhatReadingTheInboxEachTimePicks) {
  struct Seed {
    std::int64_t account;
    const char* from;
    const char* by;  // none: unclassified
    const char* why = nullptr;
    const char* list = nullptr;
  };
  const Seed seeds[] = {
      {1, "news@shop.example", "llm"},
      {2, "news@shop.example", "llm"},
      {1, "deals@mail.shop.example", "llm"},
      {1, "ann@myshop.example", "llm"},
      {1, "bob@shop.example.org", "llm"},
      {2, "vip@shop.example", "vip"},
      {1, "lifted@shop.example", "llm", "Asks you directly — lifted from rule x"},
      {1, "news@shop.example", nullptr},
      {2, "x@a.b.shop.example", "llm"},
      {1, "digest@lists.example", "llm", nullptr, "Weekly <weekly.lists.example>"},
  };
  std::int64_t at = kNow - 100;
  for (const auto& seed : seeds) {
    ++at;
    const auto m =
        mail({.account = seed.account,
              .thread = "t" + std::to_string(at),
              .at = at,
              .from = seed.from,
              .list_id = seed.list ? std::optional<std::string>(seed.list) : std::nullopt});
    if (seed.by) {
      place(m, "primary", seed.by, false,
            seed.why ? std::optional<std::string>(seed.why) : std::nullopt);
    }
  }
  // Senders as older stores kept them, not lowered.
  exec(
      "UPDATE participant SET value_norm = 'News@Shop.Example', domain = 'Shop.Example' WHERE "
      "value_norm = 'news@shop.example'");
  exec(
      "UPDATE participant SET domain = 'Mail.SHOP.example' WHERE value_norm = "
      "'deals@mail.shop.example'");

  auto make = [](RuleKind kind, std::string matcher, std::string route,
                 std::optional<std::vector<std::int64_t>> accounts = std::nullopt,
                 bool lift = true) {
    StoredRule r;
    r.kind = kind;
    r.matcher = std::move(matcher);
    r.route = std::move(route);
    r.account_ids = std::move(accounts);
    r.ai_may_lift = lift;
    return r;
  };
  const StoredRule steps[] = {
      make(RuleKind::kSender, "news@shop.example", "notifications"),
      make(RuleKind::kSender, "NEWS@Shop.Example", "primary", std::vector<std::int64_t>{2}),
      make(RuleKind::kDomain, "shop.example", "bullshit"),
      make(RuleKind::kListId, "weekly.lists.example", "spam"),
      make(RuleKind::kDomain, "example", "paper_trail", std::vector<std::int64_t>{1}, false),
      make(RuleKind::kDomain, "Shop.Example", "other"),
      make(RuleKind::kSender, "lifted@shop.example", "bullshit"),
      make(RuleKind::kDomain, "shop.example", "notifications"),
  };
  std::vector<std::size_t> picked;
  auto r = writing([&](store::WriteTx& tx) -> Result<void> {
    effects::InboxBatch batch(tx);
    EXPECT_EQ(effects::InboxBatch::active(tx), &batch);
    const MatchContext ctx{tx.conn(), core::search::TimeContext{core::time::TimeZone::utc(), 0}};
    for (const auto& rule : steps) {
      ORVEL_TRY(auto want, effects::inbox_hits(tx.conn(), rule, ctx));
      ORVEL_TRY(auto got, batch.hits(rule));
      if (rule.kind == RuleKind::kSender || rule.kind == RuleKind::kDomain) {
        EXPECT_EQ(got, std::optional(want)) << rule.matcher;
      } else {
        EXPECT_EQ(got, std::nullopt) << rule.matcher;
      }
      picked.push_back(want.size());
      kernel::EffectLog log;
      ORVEL_TRY_VOID(effects::apply_to_inbox(tx, rule, log));
    }
    return {};
  });
  ASSERT_THAT(r, IsOk());
  // Not myshop.example nor shop.example.org; VIP mail never; the lifted mail only once a
  // rule has routed it.
  EXPECT_THAT(picked, ElementsAre(3, 1, 5, 1, 6, 0, 1, 6));
}

// A rule's date terms count from the moment of the preview, as they do when it is applied.
TEST_F(RuleEditTest, APreviewCountsDateTermsFromNowAsTheReRouteDoes) {
  constexpr std::int64_t kDay = 86'400'000;
  place(mail({.thread = "a", .at = kNow - 3 * kDay, .subject = "old"}), "primary", "llm");
  place(mail({.thread = "b", .at = kNow - kDay / 24, .subject = "new"}), "primary", "llm");
  RuleInput in = rule("notifications");
  in.kind = RuleKind::kQuery;
  in.matcher = "older_than:2d";
  EXPECT_THAT(preview(in), IsOkAndHolds(1U));
  ASSERT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{in}}, act::target::None{}), IsOk());
  EXPECT_THAT(routes(), ElementsAre("old=notifications/rule/5", "new=primary/llm/5"));
}

// The reason a re-route writes is "Rule: " and the matcher, clipped to 140 characters (not
// bytes): 139 of them and an ellipsis.
TEST_F(RuleEditTest, AReRouteNamesItsRuleInAReasonOfAtMost140Characters) {
  place(mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example", .subject = "s"}),
        "primary", "llm");
  std::string word;
  for (int i = 0; i < 150; ++i) word += "\u0436";
  RuleInput in = rule("notifications");
  in.kind = RuleKind::kQuery;
  in.matcher = "from:news@shop.example -" + word;
  EXPECT_THAT(preview(in), IsOkAndHolds(1U));
  ASSERT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{in}}, act::target::None{}), IsOk());
  // "Rule: from:news@shop.example -" is 30 characters; 109 of the word follow.
  std::string want = "Rule: from:news@shop.example -";
  for (int i = 0; i < 109; ++i) want += "\u0436";
  want += "\u2026";
  EXPECT_THAT(texts("SELECT why FROM classification"), ElementsAre(want));
}

TEST_F(RuleEditTest, UndoLeavesAVerdictTheModelGaveSince) {
  const auto m =
      mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example", .subject = "s"});
  place(m, "primary", "llm");
  auto done = apply(act::kind::RuleEdit{RuleEditUpsert{rule("bullshit")}}, act::target::None{});
  ASSERT_THAT(done, IsOk());
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                auto ok = tx.conn().exec(
                    "UPDATE classification SET category='other', decided_by='llm' WHERE "
                    "message_id = " +
                    std::to_string(m.message));
                if (!ok) return std::unexpected(db::sql(ok.error()));
                return effects::relinquish_route(tx, m.message);
              }),
              IsOk());
  ASSERT_THAT(undo(*done), IsOk());
  EXPECT_THAT(routes(), ElementsAre("s=other/llm/5"));
}

TEST_F(RuleEditTest, ACallerLimitedToSomeAccountsCannotTouchRulesBeyondThem) {
  auto limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<AccountId>{AccountId(1)};
  EXPECT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{rule("bullshit")}}, act::target::None{}, {},
                    limited),
              ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied,
                                 "rule scope outside the caller's accounts")));
  ASSERT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{rule("bullshit")}}, act::target::None{}),
              IsOk());
  const auto id = std::stoll(texts("SELECT id FROM rule").at(0));
  EXPECT_THAT(
      apply(act::kind::RuleEdit{RuleEditDelete{contract::ids::RuleId(id), std::nullopt}},
            act::target::None{}, {}, limited),
      ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied, "rule outside the caller's accounts")));
  auto mine = rule("bullshit");
  mine.matcher = "mine@shop.example";
  mine.account_ids = std::vector<AccountId>{AccountId(1)};
  EXPECT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{mine}}, act::target::None{}, {}, limited),
              IsOk());
}

// A limited caller's change is checked against the rule as stored first, then against the
// scope it asks for; a rule that is not there is the rule functions' "rule not found".
TEST_F(RuleEditTest, ALimitedCallersChangeIsCheckedOnTheStoredScopeThenTheNewOne) {
  auto limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<AccountId>{AccountId(1)};
  const auto scoped = [&](std::string matcher, std::vector<std::int64_t> accounts) {
    auto in = rule("bullshit", false);
    in.matcher = std::move(matcher);
    in.account_ids.emplace();
    for (auto a : accounts) in.account_ids->push_back(AccountId(a));
    return in;
  };
  ASSERT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{scoped("both@shop.example", {1, 2})}},
                    act::target::None{}),
              IsOk());
  ASSERT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{scoped("one@shop.example", {1})}},
                    act::target::None{}),
              IsOk());
  const auto id_of = [&](const char* matcher) {
    return std::stoll(
        texts(std::string("SELECT id FROM rule WHERE predicate_ast_json LIKE '%") + matcher + "%'")
            .at(0));
  };
  const auto both = id_of("both@");
  const auto one = id_of("one@");
  const auto missing = std::max(both, one) + 10;
  struct Case {
    const char* name;
    std::int64_t id;
    std::vector<std::int64_t> scope;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"narrowing a rule beyond the caller",
       both,
       {1},
       ErrorCode::kPermissionDenied,
       "rule outside the caller's accounts"},
      {"widening an own rule",
       one,
       {1, 2},
       ErrorCode::kPermissionDenied,
       "rule scope outside the caller's accounts"},
      {"a missing rule in scope", missing, {1}, ErrorCode::kNotFound, "rule not found"},
      {"a missing rule out of scope",
       missing,
       {2},
       ErrorCode::kPermissionDenied,
       "rule scope outside the caller's accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = scoped("changed@shop.example", c.scope);
    in.rule_id = contract::ids::RuleId(c.id);
    EXPECT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{in}}, act::target::None{}, {}, limited),
                ErrorIs(ApiErrorIs(c.code, c.message)));
  }
  EXPECT_THAT(
      apply(act::kind::RuleEdit{RuleEditDelete{contract::ids::RuleId(missing), std::nullopt}},
            act::target::None{}, {}, limited),
      ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "rule not found")));
  EXPECT_THAT(texts("SELECT count(*) FROM rule"), ElementsAre("2"));
}

// An account being removed is no live account: a limited caller may then make a rule for
// every account. A rule into a custom view re-routes nothing, even with "Apply to past mail".
TEST_F(RuleEditTest, RemovingAccountsAndCustomViewsAreLeftOutOfTheReRoute) {
  place(mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example", .subject = "s"}),
        "primary", "llm");
  exec(
      "INSERT INTO view_def(id, name, kind, ord, visible, created_at) VALUES (900, 'Shops', "
      "'rule', 0, 1, 0)");
  auto custom = rule("v:900");
  EXPECT_THAT(preview(custom), IsOkAndHolds(0U));
  ASSERT_THAT(apply(act::kind::RuleEdit{RuleEditUpsert{custom}}, act::target::None{}), IsOk());
  EXPECT_THAT(routes(), ElementsAre("s=primary/llm/5"));

  auto limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<AccountId>{AccountId(1)};
  exec("UPDATE account SET status = 'removing' WHERE id = 2");
  auto everywhere = rule("bullshit");
  everywhere.matcher = "all@shop.example";
  EXPECT_THAT(
      apply(act::kind::RuleEdit{RuleEditUpsert{everywhere}}, act::target::None{}, {}, limited),
      IsOk());
}

// Undoing a re-route writes the route's before image back only over the rule's own route;
// the key must be a number, and a before image that does not read removes the row.
TEST_F(RuleEditTest, RevertingARouteReadsItsKeyAndItsBeforeImage) {
  const auto m =
      mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example", .subject = "s"});
  const std::string id = std::to_string(m.message);
  struct Case {
    const char* name;
    const char* by;  // none: no classification row
    std::string key;
    const char* field;
    std::optional<std::string> before;
    std::string want;  // the route left, or the error text
  };
  const std::string prior = R"({"category":"primary","decidedBy":"llm"})";
  std::vector<Case> cases = {
      {"restored", "rule", id, "route", prior, "s=primary/llm/5"},
      {"signed key", "rule", "+" + id, "route", prior, "s=primary/llm/5"},
      {"other field", "rule", "x", "category", prior, "s=notifications/rule/5"},
      {"key not a number", "rule", id + " ", "route", prior, "bad classification key"},
      {"decided again since", "llm", id, "route", prior, "s=notifications/llm/5"},
      {"no row", nullptr, id, "route", prior, "s=none"},
      {"before unreadable", "rule", id, "route", "{", "s=none"},
      {"before absent", "rule", id, "route", std::nullopt, "s=none"},
      {"before without names", "rule", id, "route", R"({"category":null,"decidedBy":"llm"})",
       "s=none"},
  };
  // A before image a document parser would take but that is no JSON text does not read.
  for (const auto& d : ::orvel::testing::not_json_copies(prior)) {
    cases.push_back({d.what, "rule", id, "route", d.text, "s=none"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM classification");
    if (c.by != nullptr) place(m, "notifications", c.by);
    auto done = writing([&](store::WriteTx& tx) {
      return effects::revert_classification(tx, c.key, c.field, c.before);
    });
    if (c.want.starts_with("s=")) {
      ASSERT_THAT(done, IsOk());
      EXPECT_THAT(routes(), ElementsAre(c.want));
    } else {
      EXPECT_THAT(done, ErrorIs(ApiErrorIs(ErrorCode::kInternal, c.want)));
    }
  }
}

// Accepting a proposed sender rule stores it through the rule edit, which supersedes the very
// proposal being accepted: the proposal ends accepted, and the rule it made counts as learned.
TEST_F(RuleEditTest, AcceptingASenderRuleProposalMarksTheRuleItMadeAsLearned) {
  const auto m = mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example"});
  // A rule this action did not touch keeps what it was.
  exec(
      "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
      "created_at) VALUES ('{\"accountIds\":null}', 100, '{\"archive\":false,\"kind\":"
      "\"sender\",\"learned\":false,\"lift\":true,\"matcher\":\"old@shop.example\"}', "
      "'bullshit', 1, 'user', 1)");
  const auto open = suggest(m, act::kind::RuleEdit{RuleEditUpsert{rule("paper_trail", false)}},
                            SuggestionKind::kCreateSenderRule);
  auto done = apply(act::kind::AcceptSuggestion{SuggestionId(open)}, act::target::None{});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(status(open), "accepted");
  EXPECT_THAT(texts("SELECT json_extract(predicate_ast_json, '$.matcher') || ':' || origin || "
                    "':' || priority || ':' || json_extract(predicate_ast_json, '$.learned') "
                    "FROM rule ORDER BY id"),
              ElementsAre("old@shop.example:user:100:0", "news@shop.example:ai:200:1"));
  EXPECT_THAT(texts("SELECT after_json FROM action_effect WHERE entity = 'triage.suggestion'"),
              ElementsAre("\"accepted\""));
}

// The rules an accept marks as learned are read from the action's log: a key that names no
// rule, a rule since gone and a predicate that does not read are passed over, the rest go on.
TEST_F(EffectsTest, AcceptingASenderRuleSkipsLoggedRulesThatAreGoneOrDoNotRead) {
  const auto m = mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example"});
  const auto open = suggest(m, act::kind::Archive{}, SuggestionKind::kCreateSenderRule);
  const auto rule_with = [&](const std::string& predicate) {
    const auto id = writing([&](store::WriteTx& tx) {
      return sqlx::one_int(
          tx.conn(),
          "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
          "created_at) VALUES ('{\"accountIds\":null}', 100, ?1, 'bullshit', 1, 'user', 1) "
          "RETURNING id",
          predicate);
    });
    EXPECT_TRUE(id && *id);
    return id && *id ? std::to_string(**id) : std::string("0");
  };
  const std::string unread = rule_with("{");
  const std::string listed = rule_with("[1]");
  const std::string good = rule_with(R"({"kind":"sender","learned":false})");
  // Nor do predicates a document parser would take but that are no JSON texts.
  std::vector<std::string> damaged;
  for (const auto& d : ::orvel::testing::not_json_copies(R"({"kind":"sender"})")) {
    damaged.push_back(rule_with(d.text));
  }
  kernel::EffectLog log;
  for (const std::string& key : {std::string("x"), std::string("999999"), unread, listed, good}) {
    log.push({"triage.rule", key, "row", std::nullopt, std::string("{}")});
  }
  for (const std::string& key : damaged) {
    log.push({"triage.rule", key, "row", std::nullopt, std::string("{}")});
  }
  actions::EffectCtx ctx;
  ctx.now = kNow;
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return effects::accept(tx, ctx, open, log); }),
              IsOk());
  EXPECT_EQ(status(open), "accepted");
  EXPECT_THAT(
      texts("SELECT predicate_ast_json || ':' || origin || ':' || priority FROM rule "
            "WHERE id <= " +
            good + " ORDER BY id"),
      ElementsAre("{:user:100", "[1]:user:100", R"({"kind":"sender","learned":true}:ai:200)"));
  EXPECT_THAT(texts("SELECT origin || ':' || priority FROM rule WHERE id > " + good),
              ElementsAre("user:100", "user:100", "user:100", "user:100"));
}

TEST_F(RuleEditTest, SavingARuleSupersedesOpenProposalsForTheSameSender) {
  const auto m = mail({.thread = "a", .at = kNow - 50, .from = "news@shop.example"});
  auto proposed = rule("paper_trail");
  proposed.matcher = "News@Shop.example";
  const auto open =
      suggest(m, act::kind::RuleEdit{RuleEditUpsert{proposed}}, SuggestionKind::kCreateSenderRule);
  auto elsewhere = rule("paper_trail");
  elsewhere.matcher = "info@shop.example";
  const auto unrelated =
      suggest(m, act::kind::RuleEdit{RuleEditUpsert{elsewhere}}, SuggestionKind::kCreateSenderRule);
  ASSERT_THAT(
      apply(act::kind::RuleEdit{RuleEditUpsert{rule("bullshit", false)}}, act::target::None{}),
      IsOk());
  EXPECT_EQ(status(open), "superseded");
  EXPECT_EQ(status(unrelated), "pending");
}

// A deferred move once its conversation leaves the screen: applied through the actions
// service only for the kinds the owner may leave to the AI, else handed to review.
TEST_F(EffectsTest, DeferredMovesAreAppliedOnlyWhereTheOwnerLetsTheAiMoveAlone) {
  struct Case {
    const char* what;
    act::ActionKind action;
    SuggestionKind kind;
    std::optional<std::string> marker;
    nlohmann::json autonomy;
    bool vip;
    std::string status;  // after the flush; an applied move is journaled
  };
  const std::vector<Case> cases = {
      {"archive, apply",
       act::kind::Archive{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"archive", "apply"}},
       false,
       "auto_applied"},
      {"archive, silent",
       act::kind::Archive{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"archive", "silent"}},
       false,
       "auto_applied"},
      {"archive, suggest",
       act::kind::Archive{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"archive", "suggest"}},
       false,
       "pending"},
      {"archive of a priority sender",
       act::kind::Archive{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"archive", "apply"}},
       true,
       "pending"},
      {"trash, apply",
       act::kind::Trash{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"trash", "apply"}},
       false,
       "pending"},
      {"spam, apply",
       act::kind::Spam{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"spam", "apply"}},
       false,
       "auto_applied"},
      {"delivered archive follows its own key",
       act::kind::Archive{},
       SuggestionKind::kAction,
       std::string("delivered"),
       {{"archive", "suggest"}, {"archiveDelivered", "apply"}},
       false,
       "auto_applied"},
      {"a star is never the flush's",
       act::kind::Star{},
       SuggestionKind::kAction,
       std::nullopt,
       {{"archive", "apply"}},
       false,
       "pending"},
      {"a view move of a priority sender",
       act::kind::Recategorize{contract::enums::ViewKey("other")},
       SuggestionKind::kRecategorize,
       std::nullopt,
       {{"category", "silent"}},
       true,
       "pending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = "s" + std::to_string(n) + "@shop.example";
    const auto m = mail({.thread = "d" + std::to_string(n++), .at = kNow - 50, .from = from});
    set("ai.autonomy", c.autonomy);
    exec("DELETE FROM sender_policy");
    if (c.vip) {
      exec(
          "INSERT INTO sender_policy(participant_id, vip, device_id, updated_at) SELECT "
          "from_participant, 1, 'd', 1 FROM message WHERE id = " +
          std::to_string(m.message));
    }
    SuggestionProposal p{.action = c.action,
                         .why = "because",
                         .target = act::target::Threads{{contract::ids::ThreadId(m.conversation)}},
                         .account_id = 1,
                         .source_version = m.message,
                         .confidence = 0.9F,
                         .kind = c.kind};
    auto id = writing([&](store::WriteTx& tx) {
      return suggestions::propose_marked(tx, p, kNow, "deferred", c.marker);
    });
    ASSERT_THAT(id, IsOk());
    const KernelPorts ports{.actions = actions_};
    auto flushed = writing([&](store::WriteTx& tx) {
      return classify::flush_deferred(tx, m.conversation, kNow, ports.commit_ports());
    });
    ASSERT_THAT(flushed, IsOk());
    EXPECT_EQ(status(*id), c.status);
    const auto keyed = texts(
        "SELECT origin || ':' || idempotency_key FROM action WHERE "
        "idempotency_key = 'triage:deferred:" +
        std::to_string(*id) + "'");
    if (c.status == "auto_applied") {
      EXPECT_EQ(keyed, std::vector<std::string>{"ai:triage:deferred:" + std::to_string(*id)});
      EXPECT_EQ(
          texts("SELECT action_id IS NOT NULL FROM suggestion WHERE id = " + std::to_string(*id)),
          std::vector<std::string>{"1"});
    } else {
      EXPECT_TRUE(keyed.empty());
    }
  }
}

// Without the actions service a move the owner lets the AI make fails the whole flush: the
// move keeps waiting and no journal row is written.
TEST_F(EffectsTest, AFlushThatMustApplyAMoveNeedsTheActionsService) {
  const auto m = mail({.thread = "w", .at = kNow - 50, .from = "w@shop.example"});
  set("ai.autonomy", nlohmann::json{{"archive", "apply"}});
  SuggestionProposal p{.action = act::kind::Archive{},
                       .why = "because",
                       .target = act::target::Threads{{contract::ids::ThreadId(m.conversation)}},
                       .account_id = 1,
                       .source_version = m.message,
                       .confidence = 0.9F,
                       .kind = SuggestionKind::kAction};
  auto id = writing([&](store::WriteTx& tx) {
    return suggestions::propose_marked(tx, p, kNow, "deferred", std::nullopt);
  });
  ASSERT_THAT(id, IsOk());
  const KernelPorts none{};
  auto flushed = writing([&](store::WriteTx& tx) {
    return classify::flush_deferred(tx, m.conversation, kNow, none.commit_ports());
  });
  EXPECT_THAT(flushed, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "actions not wired")));
  EXPECT_FALSE(flushed.has_value() || flushed.error().retryable);
  EXPECT_EQ(status(*id), "deferred");
  EXPECT_TRUE(texts("SELECT idempotency_key FROM action").empty());
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// What a rejection records as the thing rejected: a suggested action by its kind in
// capitalised camel case, a suggestion without a readable action by its own kind.
TEST_F(EffectsTest, RejectingNamesTheActionKindInCapitalisedCamelCase) {
  struct Case {
    act::ActionKind action;
    SuggestionKind kind;
    bool unreadable;
    const char* from;
  };
  const std::vector<Case> cases = {
      {act::kind::MoveToInbox{}, SuggestionKind::kAction, false, "MoveToInbox"},
      {act::kind::SpamBlock{}, SuggestionKind::kAction, false, "SpamBlock"},
      {act::kind::NeverAi{}, SuggestionKind::kAction, false, "NeverAi"},
      {act::kind::Archive{}, SuggestionKind::kAction, true, "action"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const auto m = mail({.thread = "r" + std::to_string(n), .at = kNow - 50 + n});
    ++n;
    const auto id = suggest(m, c.action, c.kind);
    ASSERT_NE(id, 0);
    if (c.unreadable) {
      exec("UPDATE suggestion SET params_json = '{\"kind\":\"nope\"}' WHERE id = " +
           std::to_string(id));
    }
    ASSERT_THAT(
        apply(act::kind::RejectSuggestion{SuggestionId(id), std::nullopt}, act::target::None{}),
        IsOk());
    EXPECT_THAT(texts("SELECT from_value || '|' || to_value || '|' || COALESCE(note, '-') || '|' "
                      "|| COALESCE(message_id, -1) FROM feedback WHERE kind = "
                      "'reject_suggestion' ORDER BY id DESC LIMIT 1"),
                ElementsAre(std::string(c.from) + "|rejected|-|-1"));
  }
}

// A conversation whose incoming mail is all deleted teaches nothing (only the owner's
// reply is left); neither does a move into the view an urgent primary message leaves.
TEST_F(EffectsTest, AMoveWithoutLiveIncomingMailTeachesNothing) {
  const auto gone = mail({.thread = "g", .at = kNow - 50});
  mail({.thread = "g", .at = kNow - 45, .outgoing = true});
  place(gone, "notifications", "llm");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.message));
  const auto urgent = mail({.thread = "u", .at = kNow - 40});
  place(urgent, "primary", "ai", true);
  ASSERT_THAT(move({gone}, "bullshit"), IsOk());
  ASSERT_THAT(move({urgent}, "urgent"), IsOk());
  EXPECT_THAT(decisions(), IsEmpty());
  EXPECT_THAT(texts("SELECT id FROM feedback"), IsEmpty());
}

}  // namespace
}  // namespace orvel::triage::testing
