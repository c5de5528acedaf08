// A view's sender list on a real encrypted database: pasted texts cut into entries, each
// entry read as an address or a domain, pastes turned into rule upserts (added, moved,
// duplicate, invalid), and candidates gathered from past view decisions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/decisions.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/senders.h"
#include "orvel/triage/suggestions.h"

namespace orvel::triage::testing {
namespace {

using contract::ids::AccountId;
using contract::types::triage::RuleAddOutcome;
using contract::types::triage::RuleAddProblem;
using senders::Entry;

// Commas, semicolons and line breaks cut a text into pieces, and an empty piece stays an entry:
// the carriage return and the line feed each cut, so one Windows line break leaves "" between two
// addresses. Within a piece the last bracket pair decides if there is one, and a blank pair gives
// no entry at all. Otherwise the words holding an "@" or a dot are taken, as x.org is from "Team
// x.org please". A piece without such a word stays whole, which lets a later step report "plain
// words" as invalid.
TEST(SenderEntries, PastedTextsSplitIntoEntries) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {{"a@x.org\r\nb@y.org"}, {"a@x.org", "", "b@y.org"}},
      {{"Ann Smith <ann@x.org>, bob@y.org;"}, {"ann@x.org", "bob@y.org", ""}},
      {{"<>"}, {}},
      {{"a@x.org b@y.org"}, {"a@x.org", "b@y.org"}},
      {{"plain words"}, {"plain words"}},
      {{"Team x.org please"}, {"x.org"}},
      {{"one@x.org", "two.org"}, {"one@x.org", "two.org"}},
      {{"a@x.org\u3000b@y.org\u00a0c@z.org"}, {"a@x.org", "b@y.org", "c@z.org"}},
      {{"a@x.org\u0085b@y.org\u2028c@z.org\fd@w.org"},
       {"a@x.org", "b@y.org", "c@z.org", "d@w.org"}},
      {{"Ann <ann@x.org> <\u3000>"}, {}},
      {{"ann@x.org> Ann <"}, {"ann@x.org>"}},
      {{"a@x.org\tb@y.org\u2007c@z.org"}, {"a@x.org", "b@y.org", "c@z.org"}},
      {{",,"}, {"", "", ""}},
      // The last "<" stands after the last ">": no bracket pair, the words decide.
      {{"Ann <\u00a0ann@x.org\u3000> <b@y.org"}, {"ann@x.org", "<b@y.org"}},
  };
  for (const auto& c : cases) {
    // A failure prints only the first text of the case, so a case needs at least one text even
    // when it expects no entries.
    EXPECT_EQ(senders::split_entries(c.texts), c.entries) << c.texts[0];
  }
}

// Parsing strips what surrounds an entry (white space, quotes, brackets, a mailto prefix in either
// case, a final dot), lowers the letters and then tells an address from a domain. White space at
// the ends is dropped, but inside an address it makes the entry invalid, and this holds for
// no-break spaces and NEL as well as for tabs.
TEST(SenderEntries, EachEntryIsAnAddressADomainOrAProblem) {
  // Each repetition is one character but two bytes in UTF-8, which separates a limit on characters
  // from one on bytes. 248 of them plus the six of "@x.org" make 254 characters in 502 bytes and
  // pass; 249 make 255 characters and are too long.
  const auto eacute = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u00e9";
    return out;
  };
  using R = std::variant<Entry, RuleAddProblem>;
  // The kind is part of the expected value, so a domain read as a sender fails even when the text
  // is the same.
  const auto sender = [](std::string v) { return R(Entry{RuleKind::kSender, std::move(v)}); };
  const auto domain = [](std::string v) { return R(Entry{RuleKind::kDomain, std::move(v)}); };
  const std::vector<std::pair<std::string, R>> cases = {
      {"MAILTO:Ann@X.org", sender("ann@x.org")},
      {"  \"bob@y.org\". ", sender("bob@y.org")},
      {"@example.com", domain("example.com")},
      {"*@example.com", domain("example.com")},
      {"*.*.example.com.", domain("example.com")},
      {"gmail.com", R(RuleAddProblem::kPublicDomain)},
      {"someone@gmail.com", sender("someone@gmail.com")},
      {"@", R(RuleAddProblem::kNotAnAddress)},
      {"", R(RuleAddProblem::kNotAnAddress)},
      {"a@b@c.org", R(RuleAddProblem::kNotAnAddress)},
      {"10.0.0.1", R(RuleAddProblem::kNotAnAddress)},
      {"x.c", R(RuleAddProblem::kNotAnAddress)},
      {"-bad.org", R(RuleAddProblem::kNotAnAddress)},
      {"plain words", R(RuleAddProblem::kNotAnAddress)},
      {std::string(249, 'a') + "@x.org", R(RuleAddProblem::kTooLong)},
      {std::string(248, 'a') + "@x.org", sender(std::string(248, 'a') + "@x.org")},
      {"\u00c4NN@B\u00dcCHER.EXAMPLE", sender("\u00e4nn@b\u00fccher.example")},
      {"\u00a0\u3000ann@x.org\u2028", sender("ann@x.org")},
      {"an\u00a0n@x.org", R(RuleAddProblem::kNotAnAddress)},
      {"an\u0085n@x.org", R(RuleAddProblem::kNotAnAddress)},
      {"mailto:", R(RuleAddProblem::kNotAnAddress)},
      {"*@", R(RuleAddProblem::kNotAnAddress)},
      {"mAiLtO: <Ann@X.org>", sender("ann@x.org")},
      {eacute(249) + "@x.org", R(RuleAddProblem::kTooLong)},
      {eacute(248) + "@x.org", sender(eacute(248) + "@x.org")},
      {"\u0130NFO@STRA\u00dfE.DE", sender("i\u0307nfo@stra\u00dfe.de")},
      {"\u03a3\u039f\u03a6\u0399\u0391@X.GR", sender("\u03c3\u03bf\u03c6\u03b9\u03b1@x.gr")},
      {"\tann@x.org\f", sender("ann@x.org")},
      {"\u2007@X.ORG.\u0085", domain("x.org")},
      {"ann@x.org.", sender("ann@x.org")},
      {"an\tn@x.org", R(RuleAddProblem::kNotAnAddress)},
      {"(ann@x.org)", sender("ann@x.org")},
      {"[*.x.org]", domain("x.org")},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(senders::parse_entry(text), want) << text;
  }
}

// Gives the tests a database with two accounts, a way to paste into a view in its own write, and a
// journal that stores rules directly. Rules from one paste stay for the next, so the order of
// pastes within a test matters.
class SendersTest : public TriageTest {
 protected:
  // Two accounts are needed so that a caller or rule limited to account 1 differs from one that
  // covers all accounts.
  SendersTest() {
    add_account(1);
    add_account(2);
  }

  // Stands in for the rule edit's effect: the journaled upsert stored as the effect would.
  senders::Journal journal() {
    // The function captures the fixture and must not outlive it. It counts a call before doing
    // anything else, so journaled_ also includes requests that are no rule edit and upserts that
    // fail.
    return
        [this](store::WriteTx& tx,
               const contract::actions::ActionRequest& request) -> Result<contract::ids::ActionId> {
          ++journaled_;
          const auto* rule_edit = std::get_if<contract::actions::kind::RuleEdit>(&request.kind);
          // A request of another kind gets a fresh id but stores nothing, so the same journal can
          // serve a caller that sends more than rule edits.
          if (rule_edit == nullptr) return contract::ids::ActionId::generate();
          const auto& edit = rule_edit->edit;
          // The upsert uses the caller's own transaction, so the rule can be found there as soon
          // as the journal returns. A failed upsert returns its error to the caller instead of an
          // id.
          ORVEL_TRY(auto stored, rules::upsert(tx, std::get<0>(edit).rule, Origin::kUser, false,
                                               clock_->now(), log_));
          (void)stored;
          return contract::ids::ActionId::generate();
        };
  }

  // Leaving out the accounts gives a rule for all accounts, whereas a list limits the rule to
  // those named. The default route lets most tests name only the texts.
  Result<senders::RuleAddManyOutput> paste(
      std::vector<std::string> texts, std::string route = "paper_trail",
      std::optional<std::vector<AccountId>> accounts = std::nullopt) {
    return writing([&](store::WriteTx& tx) {
      // A new journal is made for each paste, but the counter and the effect log belong to the
      // fixture and carry on across pastes.
      return senders::add_many_with(tx, route, texts, accounts, std::nullopt, journal());
    });
  }

  kernel::EffectLog log_;
  // Runs over the whole test, so a check on one call has to compare it with the value taken before
  // that call.
  int journaled_ = 0;
};

TEST_F(SendersTest, PastesAddMoveAndSkipEntries) {
  auto first = paste({"ann@x.org, bob@y.org", "ann@x.org", "not an entry", "gmail.com"});
  ASSERT_THAT(first, IsOk());
  // The checks below index the items, so a wrong count has to stop the test here.
  ASSERT_EQ(first->items.size(), 5U);
  // One outcome per entry, in pasted order. Invalid entries take their place in the list and do
  // not stop the others from being added.
  const std::vector<RuleAddOutcome> outcomes = {RuleAddOutcome::kAdded, RuleAddOutcome::kAdded,
                                                RuleAddOutcome::kDuplicate,
                                                RuleAddOutcome::kInvalid, RuleAddOutcome::kInvalid};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(first->items[i].outcome, outcomes[i]) << i;
  }
  // Only the two added entries have an action; the duplicate and the two invalid ones are never
  // journaled.
  EXPECT_EQ(first->action_ids.size(), 2U);
  EXPECT_TRUE(first->items[0].rule_id.has_value());
  // A repeat within the same paste names no rule, unlike the repeat of an already stored rule
  // further down, which does carry its id.
  EXPECT_FALSE(first->items[2].rule_id.has_value());
  EXPECT_EQ(first->items[3].problem, RuleAddProblem::kNotAnAddress);
  EXPECT_EQ(first->items[4].problem, RuleAddProblem::kPublicDomain);

  // The same list again changes nothing; another view takes the address over.
  auto again = paste({"ann@x.org"});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->items[0].outcome, RuleAddOutcome::kDuplicate);
  EXPECT_EQ(again->items[0].rule_id, first->items[0].rule_id);
  EXPECT_TRUE(again->action_ids.empty());
  auto moved = paste({"ann@x.org"}, "other");
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->items[0].outcome, RuleAddOutcome::kMoved);
  EXPECT_EQ(moved->items[0].previous_route, "paper_trail");
  // The move keeps the id from the first paste: the stored rule changes its route, and no second
  // rule for the address takes its place.
  EXPECT_EQ(moved->items[0].rule_id, first->items[0].rule_id);
  auto rule = reading([&](const store::Connection& c) {
    return senders::find_enabled_rule(c, RuleKind::kSender, "ann@x.org");
  });
  // The result holds an optional inside it, so both layers are checked before the rule is read.
  ASSERT_THAT(rule, IsOk());
  ASSERT_TRUE(rule->has_value());
  EXPECT_EQ((*rule)->route, "other");
  // Other accounts for the same route are a change, not a duplicate.
  auto narrowed = paste({"ann@x.org"}, "other", std::vector{AccountId(1)});
  ASSERT_THAT(narrowed, IsOk());
  // The outcome compares the accounts along with the route. Address and route both match the
  // stored rule here, yet it covered all accounts and the paste asks for account 1 only.
  EXPECT_EQ(narrowed->items[0].outcome, RuleAddOutcome::kAdded);
}

// The item names the enabled rule that comes first for the entry once it is written: a moved
// rule whose priority the edit resets may then come after another rule of the same address.
TEST_F(SendersTest, AMovedEntryNamesTheRuleThatNowComesFirst) {
  // Two enabled rules hold the same address, which the paste helper would not set up. Rule 7 with
  // priority 50 comes before rule 8 with 100, so the paste finds and moves rule 7.
  exec(
      "INSERT INTO rule(id, scope_json, priority, predicate_ast_json, route, enabled, origin, "
      "created_at) VALUES "
      "(7, '{\"accountIds\":null}', 50, "
      "'{\"archive\":false,\"kind\":\"sender\",\"learned\":false,\"matcher\":\"ann@x.org\"}', "
      "'other', 1, 'user', 1),"
      "(8, '{\"accountIds\":null}', 100, "
      "'{\"archive\":false,\"kind\":\"sender\",\"learned\":false,\"matcher\":\"ann@x.org\"}', "
      "'spam', 1, 'user', 2)");
  auto moved = paste({"ann@x.org"});
  ASSERT_THAT(moved, IsOk());
  ASSERT_EQ(moved->items.size(), 1U);
  EXPECT_EQ(moved->items[0].outcome, RuleAddOutcome::kMoved);
  // The previous route comes from rule 7 while the rule id below is that of rule 8: the two fields
  // of one item can describe different rules. The first is read before the edit and the second
  // after it.
  EXPECT_EQ(moved->items[0].previous_route, "other");
  auto first = reading([&](const store::Connection& c) {
    return senders::find_enabled_rule(c, RuleKind::kSender, "ann@x.org");
  });
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->id, 8);
  EXPECT_EQ(moved->items[0].rule_id, contract::ids::RuleId(8));
}

TEST_F(SendersTest, PasteLimitsAndRoutes) {
  std::vector<std::string> many;
  // The addresses are distinct, s0 to s499, so none is skipped as a duplicate and the paste at the
  // limit yields exactly 500 actions.
  for (int i = 0; i < 500; ++i) many.push_back("s" + std::to_string(i) + "@x.org");
  auto full = paste(many);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->action_ids.size(), 500U);
  many.push_back("one-more@x.org");
  // The limit counts entries, not new rules: 500 of the 501 are already stored, and the call is
  // still refused. Since only the last one could reach the journal, an unchanged counter shows
  // that the refusal comes before any writing.
  const int before = journaled_;
  EXPECT_THAT(paste(many), ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                                                "at most 500 entries at once")));
  EXPECT_EQ(journaled_, before);
  // A paste that yields no entries is an error of the whole call, not a success with an empty item
  // list.
  EXPECT_THAT(paste({"<>"}), ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                                                  "no addresses or domains")));
  EXPECT_THAT(paste({"a@x.org"}, "nowhere"),
              ::orvel::testing::ErrorIs(ApiErrorIs(
                  ErrorCode::kValidationFailed, "rule route must be a category or a custom view")));
}

TEST_F(SendersTest, CandidatesComeFromDecisionsPerSenderAndDomain) {
  const auto ann = mail({.thread = "a", .at = 10, .from = "ann@corp.org"});
  const auto bob = mail({.thread = "b", .at = 11, .from = "bob@corp.org"});
  const auto cy = mail({.thread = "c", .at = 12, .from = "cy@gmail.com"});
  const auto dee = mail({.thread = "d", .at = 13, .from = "dee@shop.org"});
  const auto other = mail({.account = 2, .thread = "e", .at = 14, .from = "eve@far.org"});
  // Records a user's move as feedback. The account is fixed at 1, so the mail of account 2 has to
  // go through the other helper.
  auto moved = [&](const Stored& m, std::string view, std::int64_t at) {
    auto r = writing([&](store::WriteTx& tx) {
      return feedback::record(tx,
                              {.account_id = 1,
                               .message_id = m.message,
                               .kind = "recategorize",
                               .to_value = std::move(view)},
                              at);
    });
    // A failed ASSERT leaves only this lambda, which must return void for it to compile; the test
    // itself goes on.
    ASSERT_THAT(r, IsOk());
  };
  // Records a decision directly, with no move behind it. Candidates have to count this path as
  // well as the feedback path.
  auto confirmed = [&](const Stored& m, std::int64_t account, std::string view) {
    auto r = writing([&](store::WriteTx& tx) {
      return decisions::record(tx,
                               {.account_id = account,
                                .message_id = m.message,
                                .conversation_id = m.conversation,
                                .source = DecisionSource::kSort,
                                .user_view = std::move(view)},
                               clock_->now(), nullptr);
    });
    ASSERT_THAT(r, IsOk());
  };
  // Dee's three moves count one by one: two for "other" win and the one for "bullshit" is the
  // conflict, giving 2 and 1. Ann's later move to "urgent" counts neither as a decision nor as a
  // conflict, so she stays at 1 and 0 for paper_trail.
  moved(ann, "paper_trail", 100);
  moved(bob, "paper_trail", 200);
  moved(cy, "other", 300);
  moved(dee, "other", 400);
  moved(dee, "bullshit", 500);
  moved(dee, "other", 600);
  moved(ann, "urgent", 700);
  confirmed(other, 2, "other");

  auto all = reading([](const store::Connection& c) {
    return senders::candidates(c, store::AccountFilter::all());
  });
  ASSERT_THAT(all, IsOk());
  std::vector<std::tuple<RuleKind, std::string, std::string, std::uint32_t, std::uint32_t>> got;
  for (const auto& c : *all)
    got.emplace_back(c.kind, c.matcher, c.route, c.decisions, c.conflicting);
  using T = decltype(got)::value_type;
  // More decisions come first, and on a tie the newer last decision: dee's at 600 stands before
  // corp.org's at 200. The domain corp.org appears because two of its senders went to the same
  // view; shop.org and far.org have a single sender each and give no domain candidate.
  EXPECT_EQ(got, (std::vector<T>{
                     T{RuleKind::kSender, "dee@shop.org", "other", 2, 1},
                     T{RuleKind::kDomain, "corp.org", "paper_trail", 2, 0},
                     T{RuleKind::kSender, "eve@far.org", "other", 1, 0},
                     T{RuleKind::kSender, "cy@gmail.com", "other", 1, 0},
                     T{RuleKind::kSender, "bob@corp.org", "paper_trail", 1, 0},
                     T{RuleKind::kSender, "ann@corp.org", "paper_trail", 1, 0},
                 }));

  // A rule that already says so makes no candidate; one elsewhere is named.
  ASSERT_THAT(paste({"dee@shop.org"}, "other"), IsOk());
  // Bob's decision says paper_trail but this rule says "bullshit", so his candidate stays and
  // carries the rule's route.
  ASSERT_THAT(paste({"bob@corp.org"}, "bullshit"), IsOk());
  auto mine = reading([](const store::Connection& c) {
    return senders::candidates(c, store::AccountFilter::only({1}));
  });
  ASSERT_THAT(mine, IsOk());
  std::vector<std::string> matchers;
  for (const auto& c : *mine) matchers.push_back(c.matcher);
  // Eve is gone because her mail is in account 2, and dee because her new rule already routes to
  // "other". Bob therefore stands third, which the index below relies on.
  EXPECT_EQ(matchers,
            (std::vector<std::string>{"corp.org", "cy@gmail.com", "bob@corp.org", "ann@corp.org"}));
  EXPECT_EQ((*mine)[2].existing_route, "bullshit");
}

// Decisions for a view that no longer exists count for nothing; a domain rule elsewhere is
// named on the domain's candidate.
TEST_F(SendersTest, CandidatesSkipGoneViewsAndNameTheRuleElsewhere) {
  const auto ann = mail({.thread = "a", .at = 10, .from = "ann@corp.org"});
  const auto bob = mail({.thread = "b", .at = 11, .from = "bob@corp.org"});
  auto moved = [&](const Stored& m, std::string view, std::int64_t at) {
    auto r = writing([&](store::WriteTx& tx) {
      return feedback::record(tx,
                              {.account_id = 1,
                               .message_id = m.message,
                               .kind = "recategorize",
                               .to_value = std::move(view)},
                              at);
    });
    ASSERT_THAT(r, IsOk());
  };
  // No view 901 is ever created in this test. The gone view comes first for ann and last for bob,
  // so skipping it must not depend on the order of the moves.
  moved(ann, "v:901", 100);
  moved(ann, "other", 200);
  moved(bob, "other", 300);
  moved(bob, "v:901", 400);
  ASSERT_THAT(paste({"corp.org"}, "bullshit"), IsOk());
  auto found = reading([](const store::Connection& c) {
    return senders::candidates(c, store::AccountFilter::all());
  });
  ASSERT_THAT(found, IsOk());
  std::vector<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t, std::int64_t,
                         std::optional<std::string>>>
      got;
  for (const auto& c : *found) {
    got.emplace_back(c.matcher, c.route, c.decisions, c.conflicting, c.last_at.value(),
                     c.existing_route);
  }
  using T = decltype(got)::value_type;
  // Bob's skipped move at 400 adds neither a conflict nor a later time, so the last decision stays
  // at 300. The rule for corp.org shows only on the domain's own candidate; the two senders under
  // that domain name no existing route.
  EXPECT_EQ(got, (std::vector<T>{
                     T{"corp.org", "other", 2, 0, 300, "bullshit"},
                     T{"bob@corp.org", "other", 1, 0, 300, std::nullopt},
                     T{"ann@corp.org", "other", 1, 0, 200, std::nullopt},
                 }));
}

TEST_F(SendersTest, ConversationMatcherPrefersTheListOfTheNewestIncomingMail) {
  const auto plain = mail({.thread = "p", .at = 5, .from = "Ann@X.org"});
  const auto listed =
      mail({.thread = "l", .at = 5, .from = "news@x.org", .list_id = "Weekly <weekly.x.org>"});
  // This outgoing mail is the newest in the thread, at 9 against 5, and has no list. If direction
  // were ignored, the conversation would give a sender instead of the list.
  mail({.thread = "l", .at = 9, .outgoing = true, .from = "me@x.org"});
  auto of = [&](const Stored& m) {
    return reading([&](const store::Connection& c) {
      return senders::matcher_of_conversation(c, m.conversation);
    });
  };
  auto sender = of(plain);
  ASSERT_THAT(sender, IsOk());
  ASSERT_TRUE(sender->has_value());
  EXPECT_EQ((*sender)->first, RuleKind::kSender);
  auto list = of(listed);
  ASSERT_THAT(list, IsOk());
  ASSERT_TRUE(list->has_value());
  EXPECT_EQ((*list)->first, RuleKind::kListId);
  // A known category gives its display name, while a key without one comes back unchanged.
  EXPECT_EQ(reading([](const store::Connection& c) { return senders::view_label(c, "ai_spam"); }),
            "Spam");
  EXPECT_EQ(reading([](const store::Connection& c) { return senders::view_label(c, "urgent"); }),
            "urgent");
}

TEST_F(SendersTest, ViewLabelsNameCustomViewsAndCategories) {
  // The row's id and key differ on purpose: the route "v:900" refers to the id, not to the key
  // "v-trips".
  exec(
      "INSERT INTO view_def(id, kind, key, name, ord, visible, prompt, created_at) "
      "VALUES (900, 'prompt', 'v-trips', 'Trips', 1, 1, 'Travel plans', 0)");
  // The lookup does not fail on an unknown route. "v:901" has no row and returns as it is, and so
  // does the upper-case "PRIMARY".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v:900", "Trips"}, {"v:901", "v:901"},     {"paper_trail", "Paper trail"},
      {"gated", "gated"}, {"PRIMARY", "PRIMARY"}, {"deliveries", "Deliveries"},
  };
  for (const auto& [route, label] : cases) {
    EXPECT_EQ(reading([&](const store::Connection& c) { return senders::view_label(c, route); }),
              label)
        << route;
  }
}

TEST_F(SendersTest, AcceptAlwaysRoutesTheConversationsListOrSender) {
  namespace k = contract::actions::kind;
  const auto listed = mail({.thread = "l", .from = "news@x.org", .list_id = "<weekly.x.org>"});
  const auto plain = mail({.thread = "p", .from = "ann@y.org"});
  // Stores a pending suggestion for account 1. A lambda that returns a value cannot use ASSERT, so
  // a failure is only recorded and 0 is passed on as the id.
  auto propose = [&](const Stored& m, contract::actions::ActionKind action, SuggestionKind kind) {
    auto id = writing([&](store::WriteTx& tx) {
      return suggestions::propose_marked(
          tx,
          {.action = std::move(action),
           .why = "moved before",
           .target = contract::actions::target::Threads{{contract::ids::ThreadId(m.conversation)}},
           .account_id = 1,
           .kind = kind},
          clock_->now(), "pending", std::nullopt);
    });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  };
  // Each acceptance runs in a write of its own, so a refused call is over before the next one
  // starts.
  auto accept = [&](std::int64_t id, store::AccountFilter filter) {
    return writing(
        [&](store::WriteTx& tx) { return senders::accept_always(tx, filter, id, journal()); });
  };
  const auto move = [](std::string view) {
    return contract::actions::ActionKind(
        k::Recategorize{contract::enums::ViewKey(std::move(view))});
  };
  const auto reply = propose(plain, k::Archive{}, SuggestionKind::kAction);
  EXPECT_THAT(accept(reply, store::AccountFilter::all()),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kValidationFailed,
                             "only a move-to-view suggestion can become a sender rule")));
  EXPECT_THAT(accept(9999, store::AccountFilter::all()),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "suggestion not found")));
  const auto list_move = propose(listed, move("bullshit"), SuggestionKind::kRecategorize);
  // The suggestion exists but belongs to account 1. A caller limited to account 2 gets the same
  // error as for an unknown id and so does not learn that it exists.
  EXPECT_THAT(accept(list_move, store::AccountFilter::only({2})),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "suggestion not found")));

  // A caller limited to one of the two accounts routes for that account only.
  auto limited = accept(list_move, store::AccountFilter::only({1}));
  ASSERT_THAT(limited, IsOk());
  EXPECT_EQ(limited->action_ids.size(), 2U);
  EXPECT_EQ(limited->rule.kind, RuleKind::kListId);
  EXPECT_EQ(limited->rule.route, "bullshit");
  EXPECT_EQ(limited->rule.account_ids, std::vector{AccountId(1)});
  // Another move of the same list keeps the rule and its accounts; only the route changes.
  auto again = accept(propose(listed, move("other"), SuggestionKind::kRecategorize),
                      store::AccountFilter::all());
  ASSERT_THAT(again, IsOk());
  // The second acceptance is by a caller for all accounts, yet the rule found for the list keeps
  // its scope of account 1. Scope is derived from the caller only when the rule is new, as for the
  // sender rule below.
  EXPECT_EQ(again->rule.rule_id, limited->rule.rule_id);
  EXPECT_EQ(again->rule.route, "other");
  EXPECT_EQ(again->rule.account_ids, std::vector{AccountId(1)});
  auto sender = accept(propose(plain, move("paper_trail"), SuggestionKind::kRecategorize),
                       store::AccountFilter::all());
  ASSERT_THAT(sender, IsOk());
  EXPECT_EQ(sender->rule.kind, RuleKind::kSender);
  EXPECT_EQ(sender->rule.matcher, "ann@y.org");
  // An empty account list means all accounts, including ones outside any named set; this caller
  // has no limit, so none is stored.
  EXPECT_FALSE(sender->rule.account_ids.has_value());
}

// An account being removed is no account the caller could be kept from: a caller limited to
// every other account routes for all of them.
TEST_F(SendersTest, AcceptAlwaysIgnoresAnAccountBeingRemovedWhenScopingTheRule) {
  const auto plain = mail({.thread = "p", .from = "ann@y.org"});
  auto id = writing([&](store::WriteTx& tx) {
    return suggestions::propose_marked(
        tx,
        {.action = contract::actions::kind::Recategorize{contract::enums::ViewKey("other")},
         .why = "moved before",
         .target =
             contract::actions::target::Threads{{contract::ids::ThreadId(plain.conversation)}},
         .account_id = 1,
         .kind = SuggestionKind::kRecategorize},
        clock_->now(), "pending", std::nullopt);
  });
  ASSERT_THAT(id, IsOk());
  // The status has to change before the acceptance, since that is when the caller's accounts are
  // compared with the existing ones. Account 1 is then the only one that counts.
  exec("UPDATE account SET status = 'removing' WHERE id = 2");
  auto done = writing([&](store::WriteTx& tx) {
    return senders::accept_always(tx, store::AccountFilter::only({1}), *id, journal());
  });
  ASSERT_THAT(done, IsOk());
  // The same filter gave a rule limited to account 1 while both accounts were active. Here it
  // covers all that remain, so the rule is stored without a limit.
  EXPECT_FALSE(done->rule.account_ids.has_value());
}

}  // namespace
}  // namespace orvel::triage::testing
