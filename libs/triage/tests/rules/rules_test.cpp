// Triage rules: normalisation, routes, journaled edits and their revert, the matching order,
// unsubscribe rules, list labels and rule matching on a real database.
#include "orvel/triage/rules.h"

#include <limits>

#include "../fixture.h"
#include "orvel/core/time.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/testing/stored_json.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;

// Each row pairs a raw matcher with the stored form rules::normalize should give, or with the
// exact refusal text. No database is involved, so a failure here points at the normalising itself
// and not at storing the rule.
TEST(RuleNormalize, PerKind) {
  const std::string long501(501, 'a');
  std::string wide499;
  for (int i = 0; i < 499; ++i) wide499 += "\u00f6";
  const std::string label63(63, 'a');
  // Three labels of 63, one of 61 and three dots make 189 + 61 + 3 = 253 characters. The refused
  // row appends one "d", which makes the last label 62, still within a label's limit, so the total
  // length is what refuses it. The row with label63 + "a" tests the other limit, with a label of
  // 64.
  const std::string name253 = label63 + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                              "." + std::string(61, 'd');
  // `want` is optional because an empty string is a valid answer: the list id "<  >" normalises to
  // "" and is not refused. A refusal therefore has to be marked by the absence of a value.
  const struct {
    RuleKind kind;
    std::string matcher;
    std::optional<std::string> want;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {RuleKind::kSender, "  Ann@Example.COM ", "ann@example.com", ""},
      {RuleKind::kSender, "ann", std::nullopt, "sender rule needs an address"},
      {RuleKind::kSender, "   ", std::nullopt, "rule matcher must be 1\u2013500 characters"},
      {RuleKind::kSender, long501 + "@x", std::nullopt,
       "rule matcher must be 1\u2013500 characters"},
      {RuleKind::kDomain, "@Example.COM.", "example.com", ""},
      {RuleKind::kDomain, "localhost", std::nullopt, "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, "example.123", std::nullopt,
       "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, "example.a1", "example.a1", ""},
      {RuleKind::kDomain, "-bad.example", std::nullopt,
       "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, "b\u00fccher.example", "b\u00fccher.example", ""},
      {RuleKind::kListId, "<  >", "", ""},
      {RuleKind::kListId, "\"News\" <News.List.Example>", "news.list.example", ""},
      {RuleKind::kQuery, " from:Ann subject:Hi ", "from:Ann subject:Hi", ""},
      {RuleKind::kQuery, "before:notadate", std::nullopt, "rule query does not parse"},
      // Trimming is Unicode, lower-casing ASCII only, lengths in characters.
      {RuleKind::kSender, "\u3000\u00a0\u00d6STEN@X.ORG\u2028\u0085", "\u00d6sten@x.org", ""},
      {RuleKind::kSender, wide499 + "@", wide499 + "@", ""},
      {RuleKind::kSender, wide499 + "\u00f6@", std::nullopt,
       "rule matcher must be 1\u2013500 characters"},
      {RuleKind::kListId, "\u2007\"N\" <News.Example>\u3000", "news.example", ""},
      // Domain names: labels of 1 to 63 characters, 253 in all, letters and numerals of any
      // script, the last one not all ASCII digits.
      {RuleKind::kDomain, label63 + ".example", label63 + ".example", ""},
      {RuleKind::kDomain, label63 + "a.example", std::nullopt,
       "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, name253, name253, ""},
      {RuleKind::kDomain, name253 + "d", std::nullopt,
       "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, "example.\u0661\u0662", "example.\u0661\u0662", ""},
      {RuleKind::kDomain, "ex_ample.com", std::nullopt,
       "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, "@@example.com", std::nullopt,
       "domain rule needs a domain like example.com"},
      {RuleKind::kDomain, "example.com..", std::nullopt,
       "domain rule needs a domain like example.com"},
  };
  // The matcher is printed with a failing check, because the rows share one loop and the line
  // number alone would not tell which of them broke.
  for (const auto& c : cases) {
    auto got = rules::normalize(c.kind, c.matcher);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want)) << c.matcher;
    } else {
      // error() may be called on a result only when it holds no value, so this must be an ASSERT.
      // It leaves the test at the first row that was wrongly accepted, and the rows after that one
      // are then not checked.
      ASSERT_FALSE(got.has_value()) << c.matcher;
      EXPECT_THAT(got.error(), ApiErrorIs(ErrorCode::kValidationFailed, c.error)) << c.matcher;
    }
  }
}

// Both parsers look at the text of the route alone, without a database. Whether the view behind a
// parsed id exists is a separate check, made when a rule is stored.
TEST(RuleRoutes, CategoriesAndViews) {
  EXPECT_EQ(rules::route_category("ai_spam"), contract::enums::Category::kSpam);
  // Category names are matched in their exact lower-case spelling, so a capital letter makes the
  // route unknown instead of being folded.
  EXPECT_EQ(rules::route_category("Primary"), std::nullopt);
  EXPECT_EQ(rules::route_view("v:12"), 12);
  // A negative number is still a well-formed view id here, and the sign is kept. Refusing an id
  // that has no view is left to the check against the stored views.
  EXPECT_EQ(rules::route_view("v:-3"), -3);
  EXPECT_EQ(rules::route_view("v:"), std::nullopt);
  // The digits must reach the end of the text. A parser that stopped at the first odd character
  // would answer 1 for "v:1x" and send mail to an unrelated view.
  EXPECT_EQ(rules::route_view("v:1x"), std::nullopt);
  // A decimal 64-bit integer with an optional sign, digits only, no overflow.
  const std::pair<const char*, std::optional<std::int64_t>> views[] = {
      {"v:+12", 12},
      {"v:9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"v:-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"v:9223372036854775808", std::nullopt},
      {"v:-9223372036854775809", std::nullopt},
      {"v: 12", std::nullopt},
      {"v:+", std::nullopt},
      {"V:12", std::nullopt},
  };
  // The pairs at the ends of the range come in twos: 9223372036854775807 parses, and one more
  // gives no value instead of wrapping round or being clamped. The negative end works the same
  // way.
  for (const auto& [route, want] : views) {
    EXPECT_EQ(rules::route_view(route), want) << route;
  }
  // Words that look like categories, a leading blank and other capitals must all give no category.
  // "aside" is refused here although the history tests use it as a view name, so the two sets of
  // names must not be taken for one.
  for (const char* route : {"urgent", "aside", "gated", "blocked", " primary", "AI_SPAM"}) {
    EXPECT_EQ(rules::route_category(route), std::nullopt) << route;
  }
}

// Base for the tests that need stored rules. The helpers run each edit in its own write
// transaction and collect the journal in log_, so that a test can edit, look at the last effect
// and play it back.
class Rules : public TriageTest {
 protected:
  Rules() {
    add_account(1);
    add_account(2);
    // View 500 is the one custom view the fixture adds, which makes "v:500" a valid route and
    // "v:501" a well-formed route to nothing. Tests that store a rule with a view route depend on
    // this row.
    exec(
        "INSERT INTO view_def(id, kind, key, name, ord, visible, created_at) VALUES (500, "
        "'prompt', 'custom', 'Custom', 50, 1, 0)");
  }

  // Leaves rule_id, account_ids, archive and ai_may_lift unset. Without a rule_id upsert creates a
  // rule, and the unset fields let the tests see the defaults, which differ between a create and
  // an update.
  static RuleInput input(RuleKind kind, std::string matcher, std::string route = "primary") {
    RuleInput in;
    in.kind = kind;
    in.matcher = std::move(matcher);
    in.route = contract::enums::ViewKey(std::move(route));
    return in;
  }
  Result<StoredRule> upsert(const RuleInput& in, Origin origin = Origin::kUser,
                            bool learned = false) {
    // The rule row and its journal entry come from one call inside one transaction. The time is
    // read from the test clock, so rules created without advancing the clock share a creation
    // time.
    return writing([&](store::WriteTx& tx) {
      return rules::upsert(tx, in, origin, learned, clock_->now(), log_);
    });
  }
  Result<void> revert_last() {
    // Reads the last effect without removing it, and rules::revert gets no log, so undoing adds no
    // entry. A second call in a row would replay the same image. At least one effect must have
    // been journaled before, since back() needs a non-empty list.
    const auto effect = log_.effects().back();
    return writing([&](store::WriteTx& tx) {
      return rules::revert(tx, effect.entity_key, effect.field, effect.before);
    });
  }
  // An empty answer covers both a row that is not there and a row too damaged to make a rule. A
  // failed read is told apart by the expectation, which marks the test as failed before the empty
  // answer is returned.
  std::optional<StoredRule> get(std::int64_t id) {
    auto r = reading([&](const store::Connection& c) { return rules::get(c, id); });
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::nullopt);
  }
  std::vector<std::int64_t> order() {
    // The ids come in the order rules::enabled gives, which is the order the matching walks. They
    // are not sorted here, so tests can compare the sequence itself.
    auto r = reading([](const store::Connection& c) { return rules::enabled(c); });
    std::vector<std::int64_t> ids;
    for (const auto& rule : r.value_or(std::vector<StoredRule>{})) ids.push_back(rule.id);
    return ids;
  }

  // Shared by the edits of one test and growing in order. Tests therefore check a size of 1 only
  // right after the first edit, and look at back() later on.
  kernel::EffectLog log_;
};

TEST_F(Rules, RoutesAreValidatedAgainstTheViews) {
  EXPECT_THAT(upsert(input(RuleKind::kSender, "a@x.example", "v:500")), IsOk());
  // Four ways to be wrong get one message: "v:501" parses but has no view, "Primary" has the wrong
  // case, "inbox" is no category, and "v:" has no number.
  for (const char* route : {"v:501", "Primary", "inbox", "v:"}) {
    auto r = upsert(input(RuleKind::kSender, "a@x.example", route));
    ASSERT_FALSE(r.has_value()) << route;
    EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kValidationFailed,
                                      "rule route must be a category or a custom view"));
  }
}

// Follows one rule through create, update, undo, delete and undo again, and at the end through the
// undo of a create. The steps build on each other, because each revert restores the state that the
// next step starts from.
TEST_F(Rules, CreateUpdateDeleteAreJournaledAndRevert) {
  auto in = input(RuleKind::kDomain, "@Example.COM.");
  in.archive = true;
  in.ai_may_lift = false;
  auto made = upsert(in);
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->matcher, "example.com");
  // Compares the stored JSON as text, so key order and spacing matter. The matcher is saved in its
  // normalised form, "@Example.COM." having become "example.com", and a rule without an account
  // list is stored with accountIds null.
  EXPECT_EQ(count("SELECT count(*) FROM rule WHERE predicate_ast_json = "
                  "'{\"archive\":true,\"kind\":\"domain\",\"learned\":false,\"lift\":false,"
                  "\"matcher\":\"example.com\"}' AND scope_json = '{\"accountIds\":null}'"),
            1);
  ASSERT_EQ(log_.effects().size(), 1U);
  EXPECT_EQ(log_.effects()[0].entity, "triage.rule");
  // The text "null" is the image of a row that did not exist. Reverting to it deletes the row,
  // which is how undoing a create works.
  EXPECT_EQ(log_.effects()[0].before, "null");

  // Time moves on so that an update which rewrote the creation time would be caught by the
  // comparison with made->created_at below.
  clock_->advance(5000);
  auto update = input(RuleKind::kDomain, "example.com", "notifications");
  update.rule_id = contract::ids::RuleId(made->id);
  // The update comes from another origin than the create. The rule keeps the origin it was created
  // with, so an edit by the AI does not turn a user's rule into an AI rule.
  auto updated = upsert(update, Origin::kAi);
  ASSERT_THAT(updated, IsOk());
  EXPECT_FALSE(updated->archive);      // omitted archive stores false
  EXPECT_FALSE(updated->ai_may_lift);  // omitted aiMayLift keeps the old value
  EXPECT_EQ(updated->origin, Origin::kUser);
  EXPECT_EQ(updated->created_at, made->created_at);

  ASSERT_THAT(revert_last(), IsOk());  // the update is undone
  // Whole rules are compared, so the undo must also bring back what the update changed without
  // being asked to, such as archive, which went from true to false.
  EXPECT_EQ(get(made->id), *made);

  // Deleting journals the full rule as the before image. That is what lets the next revert insert
  // it again under its old id.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return rules::delete_rule(tx, made->id, log_); }),
              IsOk());
  EXPECT_EQ(get(made->id), std::nullopt);
  ASSERT_THAT(revert_last(), IsOk());  // the delete is undone: same id, same creation time
  EXPECT_EQ(get(made->id), *made);
  // rules::get also returns disabled rows, so the restored row's enabled flag has to be read by
  // SQL. A rule that came back disabled would look right in get and yet take no part in matching.
  EXPECT_EQ(count("SELECT enabled FROM rule WHERE id = " + std::to_string(made->id)), 1);

  // The entry of the real create lies further back in the log, and revert_last looks at the end.
  // So an entry of the same shape is pushed by hand: before is "null", after is the current
  // snapshot.
  log_.push({"triage.rule", std::to_string(made->id), "row", "null", made->snapshot()});
  ASSERT_THAT(revert_last(), IsOk());  // undoing a create deletes the row
  EXPECT_EQ(count("SELECT count(*) FROM rule"), 0);

  // Deleting an id without a row is an error and not a silent success, so a caller can tell a
  // stale id from a finished delete.
  auto missing = writing([&](store::WriteTx& tx) { return rules::delete_rule(tx, 77, log_); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ApiErrorIs(ErrorCode::kNotFound, "rule not found"));
  // The key must be a number as a whole. Reading the leading 7 out of "7a" would go on to delete
  // rule 7, since the image is "null".
  auto bad = writing([&](store::WriteTx& tx) { return rules::revert(tx, "7a", "row", "null"); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), ApiErrorIs(ErrorCode::kInternal, "bad rule key"));
  // A field other than "row" is passed over before the key is looked at, so even the bad key "7a"
  // raises nothing here.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return rules::revert(tx, "7a", "other", {}); }),
              IsOk());
}

// An undo image whose priority or creation time is no integer of the signed range restores
// the defaults; other entries of its account list are dropped.
TEST_F(Rules, RevertReadsTheNumbersOfItsImageStrictly) {
  // In the first row [1,"2",2.5,3] keeps 1 and 3, as the string and the fraction are no integers.
  // 150.5 and 7.25 are not rounded but fall back to priority 100 and time 0, and so do numbers
  // above the signed 64-bit range. An account list that is an object, {}, reads as no list.
  const struct {
    const char* image;
    std::int64_t priority;
    std::int64_t created_at;
    std::optional<std::vector<std::int64_t>> accounts;
  } cases[] = {
      {R"({"kind":"sender","matcher":"a@x.example","route":"primary","priority":150,)"
       R"("createdAt":7,"accountIds":[1,"2",2.5,3]})",
       150, 7, std::vector<std::int64_t>{1, 3}},
      {R"({"kind":"sender","matcher":"a@x.example","route":"primary","priority":150.5,)"
       R"("createdAt":7.25})",
       100, 0, std::nullopt},
      {R"({"kind":"sender","matcher":"a@x.example","route":"primary",)"
       R"("priority":9223372036854775808,"createdAt":18446744073709551615,"accountIds":{}})",
       100, 0, std::nullopt},
      {R"({"kind":"sender","matcher":"a@x.example","route":"primary","priority":-5,)"
       R"("createdAt":-9223372036854775808})",
       -5, std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    // No rule 41 exists at this point, so the revert has to insert one and take its id from the
    // key. The image itself carries no id.
    ASSERT_THAT(
        writing([&](store::WriteTx& tx) { return rules::revert(tx, "41", "row", c.image); }),
        IsOk())
        << c.image;
    auto got = get(41);
    ASSERT_TRUE(got.has_value()) << c.image;
    EXPECT_EQ(got->priority, c.priority) << c.image;
    EXPECT_EQ(got->created_at, c.created_at) << c.image;
    EXPECT_EQ(got->account_ids, c.accounts) << c.image;
    // Removes the row so that the next image is again restored into an empty table, and a value
    // left from this case cannot pass for a value that was read.
    exec("DELETE FROM rule");
  }
}

// The journal keeps compact snapshots with their keys in order; a disabled row takes no part;
// an unsubscribe from mail whose List-Id is blank in any white space goes by its sender.
TEST_F(Rules, SnapshotsDisabledRowsAndBlankListIds) {
  // The address is given with a capital and the route names the custom view, so the snapshot below
  // shows the matcher normalised and the route kept as it is.
  auto in = input(RuleKind::kSender, "A@x.example", "v:500");
  in.account_ids = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  auto made = upsert(in, Origin::kMcp);
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(log_.effects().size(), 1U);
  EXPECT_EQ(log_.effects()[0].entity_key, std::to_string(made->id));
  EXPECT_EQ(log_.effects()[0].field, "row");
  // The journal text is compared byte for byte, with the keys in alphabetical order. The unset
  // archive is written as false and the unset lift as true, and createdAt equals kNow because the
  // clock has not moved.
  EXPECT_EQ(log_.effects()[0].after,
            R"({"accountIds":[2],"archive":false,"createdAt":)" + std::to_string(kNow) +
                R"(,"kind":"sender","learned":false,"lift":true,"matcher":"a@x.example",)"
                R"("origin":"mcp","priority":100,"route":"v:500"})");
  EXPECT_EQ(count("SELECT count(*) FROM rule WHERE scope_json = '{\"accountIds\":[2]}' AND "
                  "origin = 'mcp' AND enabled = 1"),
            1);
  // No helper disables a rule, so the flag is set by SQL. enabled() then leaves the rule out,
  // while get() still finds it by id.
  exec("UPDATE rule SET enabled = 0");
  EXPECT_TRUE(order().empty());
  EXPECT_TRUE(get(made->id).has_value());

  // The List-Id consists of an ideographic space, a line separator and a plain space. A test for
  // ASCII blanks alone would take it for a real id and would not go on to the sender.
  auto blank =
      mail({.thread = "blank", .at = 10, .from = "Cy@Example.com", .list_id = "\u3000\u2028 "});
  auto rule = writing([&](store::WriteTx& tx) {
    return rules::unsubscribe_rule(tx, blank.conversation, kNow, log_);
  });
  ASSERT_THAT(rule, IsOk());
  // The result nests two levels: the outer one tells whether the database work succeeded, the
  // inner one whether a rule was made at all. Hence the two checks before **rule.
  ASSERT_TRUE(rule->has_value());
  EXPECT_EQ(get(**rule)->kind, RuleKind::kSender);
  EXPECT_EQ(get(**rule)->matcher, "cy@example.com");
}

// Learned rules get priority 200 and rules from a user's edit 100. As a lower number is tried
// first, an explicit rule wins over a learned one.
TEST_F(Rules, LearnedRulesKeepTheirPriorityUserRulesReset) {
  auto learned = upsert(input(RuleKind::kSender, "l@x.example"), Origin::kAi, true);
  ASSERT_THAT(learned, IsOk());
  EXPECT_EQ(learned->priority, 200);
  auto edit = input(RuleKind::kSender, "l@x.example", "other");
  edit.rule_id = contract::ids::RuleId(learned->id);
  // This edit is made as the user and without the learned flag, yet the stored rule stays learned
  // at 200. Changing its route does not lift it among the explicit rules.
  auto kept = upsert(edit);
  EXPECT_EQ(kept->priority, 200);
  EXPECT_TRUE(kept->learned);

  auto user = upsert(input(RuleKind::kSender, "u@x.example"));
  // Sets a priority that upsert would not give, so that the reset to 100 by the next edit becomes
  // visible. With the row left at 100 the check would pass even if nothing had been reset.
  exec("UPDATE rule SET priority = 150 WHERE id = " + std::to_string(user->id));
  auto edit2 = input(RuleKind::kSender, "u@x.example", "other");
  edit2.rule_id = contract::ids::RuleId(user->id);
  EXPECT_EQ(upsert(edit2)->priority, 100);
  // The default of ai_may_lift depends on the origin: a system rule gets false when the input
  // leaves it out, while the rule made with origin kMcp in the snapshot test gets true.
  auto system = upsert(input(RuleKind::kSender, "s@x.example"), Origin::kSystem);
  EXPECT_FALSE(system->ai_may_lift);
}

TEST_F(Rules, StoredRowsReadLeniently) {
  // Row 1 is odd but readable: "Sender" has a capital, the account "x" is no number, the origin is
  // unknown and lift is missing. Row 2 has a predicate that is no JSON, and row 3 has a query
  // without a matcher. The first must still give a rule, the other two must give none.
  exec(
      "INSERT INTO rule(id, scope_json, priority, predicate_ast_json, route, enabled, origin, "
      "created_at) VALUES "
      "(1, '{\"accountIds\":[2,\"x\"]}', 100, '{\"kind\":\"Sender\",\"matcher\":\"a@b.c\"}', "
      "'primary', 1, 'robot', 5),"
      "(2, 'nope', 100, 'not json', 'primary', 1, 'user', 5),"
      "(3, '{}', 100, '{\"kind\":\"query\"}', 'primary', 1, 'user', 5)");
  auto r = get(1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, RuleKind::kSender);
  // An origin that is not known reads as user, and the account list [2,"x"] keeps the 2. Dropping
  // the whole list instead would widen the rule to all accounts.
  EXPECT_EQ(r->origin, Origin::kUser);
  EXPECT_EQ(r->account_ids, std::vector<std::int64_t>{2});
  EXPECT_TRUE(r->ai_may_lift);
  EXPECT_EQ(get(2), std::nullopt);
  EXPECT_EQ(get(3), std::nullopt);
  // The unreadable rows are left out of the list and do not make the read fail, so one damaged row
  // does not stop the other rules from working.
  EXPECT_THAT(order(), ElementsAre(1));
  // A predicate a document parser would take but that is no JSON text makes no rule.
  std::int64_t next = 10;
  // The ids start at 10 to stay clear of the rows 1 to 3. The post-increment in the check below
  // moves on to the next id after the lookup.
  for (const auto& d :
       ::orvel::testing::not_json_copies(R"({"kind":"Sender","matcher":"d@b.c"})")) {
    exec(
        "INSERT INTO rule(id, scope_json, priority, predicate_ast_json, route, enabled, origin, "
        "created_at) VALUES (" +
        std::to_string(next) + ", '{}', 100, " + ::orvel::testing::sql_text(d.text) +
        ", 'primary', 1, 'user', 5)");
    EXPECT_EQ(get(next++), std::nullopt) << d.what;
  }
  EXPECT_THAT(order(), ElementsAre(1));
  auto made = upsert(input(RuleKind::kSender, "z@x.example"));
  // Rows that read as no rule still occupy their ids, so a new rule must not be given one of 1 to
  // 3.
  EXPECT_GT(made->id, 3);
}

// The three rules with priority 100 are created ten apart as sender, domain, query. Newest first
// would give query, domain, sender, but the domain rule goes behind the other kinds, which leaves
// query, sender, domain. The learned rule follows with priority 200.
TEST_F(Rules, MatchingOrderPutsDomainRulesLastWithinAPriority) {
  auto sender = upsert(input(RuleKind::kSender, "a@x.example"));
  clock_->advance(10);
  auto domain = upsert(input(RuleKind::kDomain, "x.example"));
  clock_->advance(10);
  auto query = upsert(input(RuleKind::kQuery, "subject:hi"));
  auto learned = upsert(input(RuleKind::kSender, "b@x.example"), Origin::kAi, true);
  EXPECT_THAT(order(), ElementsAre(query->id, sender->id, domain->id, learned->id));
}

TEST_F(Rules, UnsubscribingMakesOneRulePerList) {
  // The three mails cover a list in account 1, a plain sender without a List-Id, and the same list
  // received in account 2.
  auto list = mail({.thread = "news", .at = 10, .list_id = "News <news.example.com>"});
  auto plain = mail({.thread = "plain", .at = 10, .from = "Bob@Example.com"});
  auto other = mail({.account = 2, .thread = "news2", .at = 10, .list_id = "<news.example.com>"});
  auto unsubscribe = [&](std::int64_t conversation) {
    return writing(
        [&](store::WriteTx& tx) { return rules::unsubscribe_rule(tx, conversation, kNow, log_); });
  };
  auto first = unsubscribe(list.conversation);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  // Asking again for the same list returns the id of the existing rule, so repeated unsubscribing
  // does not pile up duplicates.
  EXPECT_THAT(unsubscribe(list.conversation), IsOkAndHolds(*first));
  auto made = get(**first);
  EXPECT_EQ(made->kind, RuleKind::kListId);
  EXPECT_EQ(made->matcher, "news.example.com");
  EXPECT_EQ(made->route, "bullshit");
  EXPECT_TRUE(made->archive);
  // The rule archives and forbids the AI to lift mail out again, and it is limited to the account
  // whose mail was unsubscribed. Its origin is the system, not the user.
  EXPECT_FALSE(made->ai_may_lift);
  EXPECT_EQ(made->origin, Origin::kSystem);
  EXPECT_EQ(made->account_ids, std::vector<std::int64_t>{1});
  auto second_account = unsubscribe(other.conversation);
  ASSERT_THAT(second_account, IsOk());
  EXPECT_NE(**second_account, **first);  // a rule of account 1 does not cover account 2
  auto by_sender = unsubscribe(plain.conversation);
  // Without a List-Id the rule is made for the sender, with the address lower-cased like any other
  // sender matcher.
  EXPECT_EQ(get(**by_sender)->matcher, "bob@example.com");
  // An unknown conversation is answered with no rule and no error, unlike the delete of an unknown
  // rule.
  EXPECT_THAT(unsubscribe(9999), IsOkAndHolds(std::nullopt));
}

// A List-Id is stored as received and may not be UTF-8; the rule is still written and
// journaled, its unreadable bytes replaced in the stored text.
TEST_F(Rules, UnsubscribingFromAListWhoseIdIsNotUtf8) {
  // The bytes \xE9 and \xFF stand alone here and form no valid UTF-8. The second one lies inside
  // the angle brackets, so it becomes part of the id that the rule has to store.
  auto m = mail({.thread = "raw", .at = 10, .list_id = "N\xE9ws <n\xFFws.example.com>"});
  auto made = writing(
      [&](store::WriteTx& tx) { return rules::unsubscribe_rule(tx, m.conversation, kNow, log_); });
  ASSERT_THAT(made, IsOk());
  ASSERT_TRUE(made->has_value());
  auto stored = get(**made);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->kind, RuleKind::kListId);
  // The bad byte becomes the replacement character U+FFFD. The stored matcher thus differs from
  // the raw header, and later lookups have to repair the header in the same way before comparing.
  EXPECT_EQ(stored->matcher, "n\uFFFDws.example.com");
  EXPECT_EQ(log_.effects().back().entity_key, std::to_string(**made));
  // The rule is found again for the same list, and it matches the mail it came from.
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return rules::unsubscribe_rule(tx, m.conversation, kNow, log_);
              }),
              IsOkAndHolds(*made));
  // The facts carry the header with its raw bytes, as mail would. Matching works only if the
  // header is repaired like the stored matcher; a comparison of bytes would miss the very mail
  // that the rule came from.
  RuleFacts facts;
  facts.account = 1;
  facts.list_id = "N\xE9ws <n\xFFws.example.com>";
  EXPECT_THAT(reading([&](const store::Connection& c) {
                MatchContext ctx{c, {core::time::TimeZone::utc(), kNow}};
                return rules::matches(ctx, *stored, facts);
              }),
              IsOkAndHolds(true));
}

// The label comes from the newest fifty messages whose List-Id holds the id: rows of other
// lists and of hidden accounts are skipped among them, and mail older than those fifty is
// not consulted.
TEST_F(Rules, ListLabelReadsTheNewestFiftyCandidateRows) {
  // The oldest message is the only one that can label the list for account 1. Its phrase is an
  // encoded word and is passed over, so the label has to be the sender name.
  mail({.thread = "own",
        .at = 1,
        .from_name = "Sender Name",
        .list_id = "=?utf-8?q?News?= <news.example.com>"});
  // "big.news.example.com" contains the wanted id as a substring. These rows therefore use up
  // candidate places although their id is a different one.
  for (int i = 0; i < 30; ++i) {
    mail({.thread = "other" + std::to_string(i),
          .at = 100 + i,
          .list_id = "Big <big.news.example.com>"});
  }
  // 30 rows of the other list, 19 of account 2 and the one own message make exactly 50 candidates.
  for (int i = 0; i < 19; ++i) {
    mail({.account = 2,
          .thread = "hidden" + std::to_string(i),
          .at = 200 + i,
          .list_id = "Hidden <news.example.com>"});
  }
  auto label = [&](const store::AccountFilter& filter) {
    return reading([&](const store::Connection& c) {
      return rules::list_label(c, "news.example.com", filter);
    });
  };
  // Fifty candidates: the account's own message is the fiftieth.
  EXPECT_THAT(label(store::AccountFilter::only({1})), IsOkAndHolds(std::string("Sender Name")));
  // With all accounts visible the newest message of the list itself belongs to account 2. The rows
  // of the other list are not newer here, and would not count if they were.
  EXPECT_THAT(label(store::AccountFilter::all()), IsOkAndHolds(std::string("Hidden")));
  EXPECT_THAT(label(store::AccountFilter::only({3})), IsOkAndHolds(std::nullopt));
  // A fifty-first candidate pushes it out.
  mail({.thread = "other-last", .at = 300, .list_id = "Big <big.news.example.com>"});
  // Now 51 rows hold the id, and the own message from time 1 falls out. Account 1 gets no label
  // although a usable message exists, which is the price of the bounded read.
  EXPECT_THAT(label(store::AccountFilter::only({1})), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(reading([](const store::Connection& c) {
                return rules::list_label(c, "  ", store::AccountFilter::all());
              }),
              IsOkAndHolds(std::nullopt));
}

// The label of a list: its List-Id phrase (trimmed, its quotes removed, not an encoded word
// and not the id itself), else the sender name, the seen display name or the address of the
// newest matching message alone, shortened to 80 characters.
TEST_F(Rules, ListLabelTakesThePhraseThenTheSender) {
  const std::string long_phrase(100, 'p');
  // In the first row the quotes go from both ends, ' in front and "' behind, while the quote
  // before News stays because it is inside. "L.Example" repeats the id in other capitals and does
  // not count as a phrase. The 100 letters are cut to 79 plus an ellipsis, 80 characters in all.
  const struct {
    std::string list_id;
    std::optional<std::string> from;
    std::optional<std::string> from_name;
    std::optional<std::string> seen;  // the participant's seen display name
    std::optional<std::string> want;
  } cases[] = {
      {"  'Weekly \"News\"'\u00a0 <l.example>", "a@x.example", "Sender", std::nullopt,
       "Weekly \"News"},
      {"\"\" <l.example>", "a@x.example", "\u3000Sender\u2007", std::nullopt, "Sender"},
      {"L.Example <l.example>", "a@x.example", "Sender", std::nullopt, "Sender"},
      {"=?utf-8?q?News?= <l.example>", "a@x.example", "Sender", std::nullopt, "Sender"},
      {"<l.example>", "a@x.example", std::nullopt, " Seen ", "Seen"},
      {"<l.example>", "a@x.example", std::nullopt, std::nullopt, "a@x.example"},
      {"<l.example>", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {long_phrase + " <l.example>", "a@x.example", "Sender", std::nullopt,
       std::string(79, 'p') + "\u2026"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Leaves just the two messages added below, so that a label cannot come from the case before.
    exec("DELETE FROM message");
    // An older message that would give a label is not consulted.
    mail({.thread = "old" + std::to_string(n),
          .at = 1,
          .from_name = "Old",
          .list_id = "Old <l.example>"});
    // The counter moves on in this second call, so the old and the new message of one case share a
    // number and the next case gets fresh thread names.
    mail({.thread = "new" + std::to_string(n++),
          .at = 2,
          .from = c.from,
          .from_name = c.from_name,
          .list_id = c.list_id});
    // Participants outlive the deleted messages, so the seen name is written for each case, also
    // when it is NULL. Without that, " Seen " would still be there for the case that expects the
    // bare address.
    exec("UPDATE participant SET display_name_seen = " +
         (c.seen ? "'" + *c.seen + "'" : std::string("NULL")));
    EXPECT_THAT(reading([](const store::Connection& conn) {
                  return rules::list_label(conn, "l.example", store::AccountFilter::all());
                }),
                IsOkAndHolds(c.want))
        << c.list_id;
  }
}

// Adds the walk over stored rules. first() shows which rule wins, and only() reduces the table to
// a single rule and tells whether that one matches.
class Matching : public Rules {
 protected:
  // The first rule of `rules` (in matching order) that matches; -1 for none.
  std::int64_t first(const RuleFacts& facts) {
    return reading([&](const store::Connection& c) -> std::int64_t {
      MatchContext ctx{c, {core::time::TimeZone::utc(), kNow}};
      // The list is kept in a local variable because first_match answers with a pointer to a rule.
      // The id is read from it while the list is still alive.
      auto all = rules::enabled(c);
      EXPECT_THAT(all, IsOk());
      auto hit = rules::first_match(ctx, *all, facts);
      EXPECT_THAT(hit, IsOk());
      return hit && *hit ? (*hit)->id : -1;
    });
  }
  std::int64_t only(RuleInput in, const RuleFacts& facts,
                    std::optional<std::vector<std::int64_t>> accounts = std::nullopt) {
    // Empties the table first, so a hit can come from no other rule. The rule then goes through
    // upsert, which means that its matcher is normalised before it is tested.
    exec("DELETE FROM rule");
    // No list and an empty list mean different things. Without `accounts` the field stays unset
    // and the rule covers all accounts; emplace() with nothing added gives a list that covers
    // none, as the row "empty account list" expects.
    if (accounts) {
      in.account_ids.emplace();
      for (auto a : *accounts) in.account_ids->emplace_back(a);
    }
    auto made = upsert(in);
    EXPECT_THAT(made, IsOk());
    return first(facts) == made->id ? 1 : 0;
  }
};

TEST_F(Matching, RuleKindsAgainstFacts) {
  auto spam = mail({.thread = "spam", .labels = {"SPAM"}});
  auto labelled = mail({.thread = "plain"});
  auto trashed = mail({.thread = "trash", .labels = {"TRASH"}});
  auto ai_spam = mail({.thread = "ai-spam"});
  auto to_bob = mail({.thread = "to-bob", .labels = {"SPAM"}, .to = {"bob@example.com"}});
  // This conversation counts as spam by its placement and carries no SPAM label. The row "from in
  // model spam" expects a match, so the restriction for spam follows the label and not the
  // placement.
  exec("UPDATE conv_index SET placement='ai_spam' WHERE conversation_id=" +
       std::to_string(ai_spam.conversation));
  // The base facts name no conversation, so queries about stored state have nothing to look up.
  // "label:work" then gives no match and "-label:work" gives one, being its plain negation.
  RuleFacts base;
  base.account = 1;
  base.sender_address = "ann@example.com";
  base.sender_domain = "mail.example.com";
  base.subject = "Quarterly Report";
  base.text = "see the numbers";
  // Works on a copy of the base facts, so a row states just the field it changes and cannot affect
  // other rows.
  auto with = [&](auto&& change) {
    RuleFacts f = base;
    change(f);
    return f;
  };
  // Mail in spam or trash matches a query only if the query names such a place. In the spam
  // conversation "from:ann" gives 0, while adding "in:all" or "in:anywhere" gives 1. A negated
  // place does not count as naming it: "from:ann -in:bin" stays 0 in the trash.
  const struct {
    const char* name;
    RuleInput rule;
    RuleFacts facts;
    std::optional<std::vector<std::int64_t>> accounts;
    int want;
  } cases[] = {
      {"sender any case", input(RuleKind::kSender, "ANN@example.com"), base, {}, 1},
      {"sender prefix only",
       input(RuleKind::kSender, "ann@example.com"),
       with([](RuleFacts& f) { f.sender_address = "ann@example.com.evil"; }),
       {},
       0},
      {"other account", input(RuleKind::kSender, "ann@example.com"), base,
       std::vector<std::int64_t>{2}, 0},
      {"empty account list", input(RuleKind::kSender, "ann@example.com"), base,
       std::vector<std::int64_t>{}, 0},
      {"own account", input(RuleKind::kSender, "ann@example.com"), base,
       std::vector<std::int64_t>{1}, 1},
      {"subdomain", input(RuleKind::kDomain, "example.com"), base, {}, 1},
      {"lookalike domain",
       input(RuleKind::kDomain, "example.com"),
       with([](RuleFacts& f) { f.sender_domain = "myexample.com"; }),
       {},
       0},
      {"no domain",
       input(RuleKind::kDomain, "example.com"),
       with([](RuleFacts& f) { f.sender_domain = ""; }),
       {},
       0},
      {"list",
       input(RuleKind::kListId, "<news.example.com>"),
       with([](RuleFacts& f) { f.list_id = "\"News\" <News.Example.com>"; }),
       {},
       1},
      {"no list", input(RuleKind::kListId, "news.example.com"), base, {}, 0},
      {"free word in subject", input(RuleKind::kQuery, "quarterly"), base, {}, 1},
      {"free word in sender", input(RuleKind::kQuery, "ANN"), base, {}, 1},
      {"free word nowhere", input(RuleKind::kQuery, "invoice"), base, {}, 0},
      {"free word in Unicode capitals",
       input(RuleKind::kQuery, "\u00d6LPREIS"),
       with([](RuleFacts& f) { f.subject = "Der \u00f6lpreis"; }),
       {},
       1},
      {"subject in Unicode capitals",
       input(RuleKind::kQuery, "subject:\u00e4rger"),
       with([](RuleFacts& f) { f.subject = "\u00c4RGER"; }),
       {},
       1},
      {"sender ignores only ASCII case",
       input(RuleKind::kSender, "\u00e4nn@example.com"),
       with([](RuleFacts& f) { f.sender_address = "\u00c4nn@example.com"; }),
       {},
       0},
      {"from in trash conversation",
       input(RuleKind::kQuery, "from:ann"),
       with([&](RuleFacts& f) { f.conversation = trashed.conversation; }),
       {},
       0},
      {"from with in:bin in trash",
       input(RuleKind::kQuery, "from:ann -in:bin"),
       with([&](RuleFacts& f) { f.conversation = trashed.conversation; }),
       {},
       0},
      {"from with negated in:spam outside spam",
       input(RuleKind::kQuery, "from:ann -in:spam"),
       with([&](RuleFacts& f) { f.conversation = labelled.conversation; }),
       {},
       1},
      {"from with in:all in spam",
       input(RuleKind::kQuery, "from:ann in:all"),
       with([&](RuleFacts& f) { f.conversation = spam.conversation; }),
       {},
       1},
      {"from in model spam",
       input(RuleKind::kQuery, "from:ann"),
       with([&](RuleFacts& f) { f.conversation = ai_spam.conversation; }),
       {},
       1},
      {"from in spam conversation",
       input(RuleKind::kQuery, "from:ann"),
       with([&](RuleFacts& f) { f.conversation = spam.conversation; }),
       {},
       0},
      {"from with in:anywhere",
       input(RuleKind::kQuery, "from:ann in:anywhere"),
       with([&](RuleFacts& f) { f.conversation = spam.conversation; }),
       {},
       1},
      {"from outside spam",
       input(RuleKind::kQuery, "from:ann"),
       with([&](RuleFacts& f) { f.conversation = labelled.conversation; }),
       {},
       1},
      {"label without conversation", input(RuleKind::kQuery, "label:work"), base, {}, 0},
      {"negated label without conversation", input(RuleKind::kQuery, "-label:work"), base, {}, 1},
      {"attachment",
       input(RuleKind::kQuery, "has:attachment"),
       with([](RuleFacts& f) { f.has_attachments = true; }),
       {},
       1},
      {"conversation leaf",
       input(RuleKind::kQuery, "is:unread"),
       with([&](RuleFacts& f) { f.conversation = labelled.conversation; }),
       {},
       0},
      {"domain in capitals",
       input(RuleKind::kDomain, "example.com"),
       with([](RuleFacts& f) { f.sender_domain = "MAIL.Example.COM"; }),
       {},
       1},
      {"free word in the text only", input(RuleKind::kQuery, "Numbers"), base, {}, 1},
      {"from in Unicode capitals",
       input(RuleKind::kQuery, "from:\u00c4NN"),
       with([](RuleFacts& f) { f.sender_address = "\u00e4nn@example.com"; }),
       {},
       1},
      {"from with in:trash in trash",
       input(RuleKind::kQuery, "from:ann in:trash"),
       with([&](RuleFacts& f) { f.conversation = trashed.conversation; }),
       {},
       1},
      {"attachments",
       input(RuleKind::kQuery, "has:attachments"),
       with([](RuleFacts& f) { f.has_attachments = true; }),
       {},
       1},
      {"no attachments", input(RuleKind::kQuery, "has:attachments"), base, {}, 0},
      {"from with negated in:spam in spam",
       input(RuleKind::kQuery, "from:ann -in:spam"),
       with([&](RuleFacts& f) { f.conversation = spam.conversation; }),
       {},
       0},
      {"either word", input(RuleKind::kQuery, "invoice OR quarterly"), base, {}, 1},
      {"neither word", input(RuleKind::kQuery, "invoice OR receipt"), base, {}, 0},
      {"recipient of a spam conversation named in:spam",
       input(RuleKind::kQuery, "to:bob in:spam"),
       with([&](RuleFacts& f) { f.conversation = to_bob.conversation; }),
       {},
       1},
      {"other recipient",
       input(RuleKind::kQuery, "to:carol in:anywhere"),
       with([&](RuleFacts& f) { f.conversation = to_bob.conversation; }),
       {},
       0},
      {"old conversation",
       input(RuleKind::kQuery, "older_than:1d"),
       with([&](RuleFacts& f) { f.conversation = labelled.conversation; }),
       {},
       1},
      {"recent conversation",
       input(RuleKind::kQuery, "newer_than:1d"),
       with([&](RuleFacts& f) { f.conversation = labelled.conversation; }),
       {},
       0},
      {"in:inbox in spam",
       input(RuleKind::kQuery, "in:inbox from:ann"),
       with([&](RuleFacts& f) { f.conversation = spam.conversation; }),
       {},
       0},
  };
  for (const auto& c : cases) {
    // The row's name is printed on a failure. Because only() starts from an empty table, the order
    // of the rows does not matter.
    EXPECT_EQ(only(c.rule, c.facts, c.accounts), c.want) << c.name;
  }
  // A stored query that no longer parses matches nothing and raises nothing.
  StoredRule stale;
  // Built in memory because upsert would refuse this matcher when normalising it. Such a row can
  // still be met in stored data, and it must answer "no match": an error would end the walk before
  // the later rules are tried.
  stale.kind = RuleKind::kQuery;
  stale.matcher = "before:notadate";
  EXPECT_THAT(reading([&](const store::Connection& c) {
                MatchContext ctx{c, {core::time::TimeZone::utc(), kNow}};
                return rules::matches(ctx, stale, base);
              }),
              IsOkAndHolds(false));
}

// When several rules match, the walk answers the first in matching order: lower priority
// number, then non-domain before domain, then newer; a rule for other accounts is passed over.
TEST_F(Matching, TheEarliestMatchingRuleInMatchingOrderWins) {
  // These facts satisfy every rule added below apart from the account limit, so the winner is
  // decided by the order alone and not by which rules match.
  RuleFacts facts;
  facts.account = 1;
  facts.sender_address = "ann@example.com";
  facts.sender_domain = "example.com";
  facts.subject = "Quarterly report";
  const auto add = [&](RuleInput in, bool learned = false,
                       std::optional<std::vector<std::int64_t>> accounts = std::nullopt) {
    if (accounts) {
      in.account_ids.emplace();
      for (auto a : *accounts) in.account_ids->emplace_back(a);
    }
    // Advancing before each rule gives distinct creation times, without which "the newer of two"
    // would not be settled by time.
    clock_->advance(10);
    auto made = upsert(in, learned ? Origin::kAi : Origin::kUser, learned);
    EXPECT_THAT(made, IsOk());
    return made ? made->id : -1;
  };
  const auto learned_sender = add(input(RuleKind::kSender, "ann@example.com"), true);
  const auto domain = add(input(RuleKind::kDomain, "example.com"));
  // The sender rule is the more specific one, but it was learned and has priority 200. Priority is
  // compared before the kind of rule, so the domain rule with 100 wins.
  EXPECT_EQ(first(facts), domain) << "a user rule before a learned one";
  const auto older_query = add(input(RuleKind::kQuery, "quarterly"));
  EXPECT_EQ(first(facts), older_query) << "non-domain before domain";
  const auto newer_query = add(input(RuleKind::kQuery, "report"));
  EXPECT_EQ(first(facts), newer_query) << "the newer of two";
  // This rule is the newest with priority 100 and so stands first in the order. It is limited to
  // account 2, and the walk must go on to the next rule instead of stopping there.
  add(input(RuleKind::kQuery, "from:ann"), false, std::vector<std::int64_t>{2});
  EXPECT_EQ(first(facts), newer_query) << "another account's rule is passed over";
  exec("DELETE FROM rule WHERE id IN (" + std::to_string(domain) + ", " +
       std::to_string(older_query) + ", " + std::to_string(newer_query) + ")");
  // The rule for account 2 is still in the table ahead of this one. The learned rule is reached by
  // passing over it, which shows that it remains usable when no earlier rule applies.
  EXPECT_EQ(first(facts), learned_sender);
}

// A database failure in the folder test or in a leaf about the conversation ends the walk
// with the database error; rules decided in memory never reach the database.
TEST_F(Matching, ADatabaseFailureEndsTheWalkWithTheDatabaseError) {
  const auto m = mail({.thread = "plain"});
  RuleFacts facts;
  facts.account = 1;
  facts.sender_address = "ann@example.com";
  facts.conversation = m.conversation;
  // Walks the rules on a connection whose conversation index cannot be read; the transaction
  // is then rolled back, the index with it.
  const auto walk = [&](const std::vector<StoredRule>& list) {
    // The outcome is carried out through this variable, because the transaction's own result is an
    // error on purpose and is thrown away.
    Result<std::int64_t> out = -1;
    (void)writing([&](store::WriteTx& tx) -> Result<void> {
      // A failed DROP is reported through `out` as well. Otherwise the walk would run against an
      // intact index and the test would check nothing.
      if (auto gone = tx.conn().exec("DROP VIEW temp.v_conv_index"); !gone) {
        out = std::unexpected(db::sql(gone.error()));
      } else {
        // The walk must use the transaction's own connection, since that is where the view has
        // been dropped.
        MatchContext ctx{tx.conn(), {core::time::TimeZone::utc(), kNow}};
        auto hit = rules::first_match(ctx, list, facts);
        if (!hit) {
          out = std::unexpected(hit.error());
        } else {
          out = *hit == nullptr ? std::int64_t{-1} : (*hit)->id;
        }
      }
      // Returning an error is what makes the transaction roll back. With a success the missing
      // view would stay missing, and the final check of this test would fail.
      return std::unexpected(ApiError{ErrorCode::kInternal, "rolled back"});
    });
    return out;
  };
  StoredRule sender;
  sender.id = 1;
  sender.kind = RuleKind::kSender;
  sender.matcher = "ann@example.com";
  // Copied from the sender rule, so the two differ in id, kind and matcher only. "from:ann" can be
  // decided from the facts, but it names no place, so the folder of the conversation has to be
  // looked up.
  StoredRule folder_test = sender;
  folder_test.id = 2;
  folder_test.kind = RuleKind::kQuery;
  folder_test.matcher = "from:ann";
  StoredRule leaf = folder_test;
  leaf.id = 3;
  // "in:anywhere" lifts the restriction to certain folders, which leaves "is:unread" as the part
  // that needs the index. That makes this the second of the two ways to fail.
  leaf.matcher = "in:anywhere is:unread";
  // The sender rule matches from the facts and ends the walk, so the rule behind it, which could
  // not be evaluated, is not reached.
  EXPECT_THAT(walk({sender, folder_test}), IsOkAndHolds(1));
  for (const auto& failing : {folder_test, leaf}) {
    // The sender rule behind the failing one would match. It must not be answered, because the
    // failing rule comes first and nobody can tell whether it would have won.
    auto got = walk({failing, sender});
    ASSERT_FALSE(got.has_value()) << failing.matcher;
    EXPECT_THAT(got.error(), ApiErrorIs(ErrorCode::kInternal, "database error")) << failing.matcher;
  }
  // The index is back once the transaction is gone.
  EXPECT_EQ(only(input(RuleKind::kQuery, "from:ann"), facts), 1);
}

}  // namespace
}  // namespace orvel::triage::testing

#include "orvel/triage/group_mail.h"
#include "orvel/triage/sender_history.h"

namespace orvel::triage::testing {
namespace {

TEST(ViaGroupAddress, Recipients) {
  using V = std::vector<std::string>;
  // The owner has a company domain, a free-mail address and an address with a letter outside
  // ASCII. A recipient at the company's domain points to a group address, whereas one at the
  // shared free-mail domain says nothing by itself.
  const V own = {"Me@Corp.example", "me.private@gmail.com", "J\u00f6rg@Firma.example"};
  const struct {
    const char* name;
    std::optional<std::string> list;
    V to;
    V cc;
    bool want;
  } cases[] = {
      {"owner beside a group", std::nullopt, {"team@corp.example"}, {" ME@corp.example"}, false},
      {"google group list", "Friends <friends.googlegroups.com>", {"x@else.example"}, {}, true},
      {"plus tag and list id", "<team.acme.example>", {"team+news@acme.example"}, {}, true},
      {"own company domain", std::nullopt, {"someone@corp.example"}, {}, true},
      {"own free-mail domain", std::nullopt, {"friend@gmail.com"}, {}, false},
      {"role local part", std::nullopt, {"support@vendor.example"}, {}, true},
      {"personal elsewhere", std::nullopt, {"bob@vendor.example"}, {}, false},
      {"no recipients", "<friends.googlegroups.com>", {}, {}, false},
      // Addresses compare lower-cased in full, not only their ASCII letters.
      {"owner in other capitals", std::nullopt, {"J\u00d6RG@firma.example"}, {}, false},
      {"owner inside Unicode white space",
       std::nullopt,
       {"team@vendor.example"},
       {"\u3000me@corp.example\u0085"},
       false},
      {"list id in capitals", "<ANN.ACME.EXAMPLE>", {"Ann+x@Acme.example"}, {}, true},
      {"group local part at the free-mail domain", std::nullopt, {"team@gmail.com"}, {}, true},
      {"recipient inside Unicode white space",
       "<team.acme.example>",
       {"\u2028Team+x@Acme.example\u00a0"},
       {},
       true},
      {"no at sign is skipped", std::nullopt, {"support"}, {"bob@vendor.example"}, false},
      {"the last at sign splits", std::nullopt, {"a@support@corp.example"}, {}, true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> list;
    // The function takes a view, which stays valid because the row's string outlives the call. An
    // absent list stays absent and does not become an empty one.
    if (c.list) list = *c.list;
    EXPECT_EQ(group_mail::via_group_address(list, c.to, c.cc, own), c.want) << c.name;
  }
}

// Adds rejected suggestions and decisions about views, written straight into the tables. Tests
// thereby choose the times themselves, and the order of the rows depends on them.
class Senders : public Rules {
 protected:
  // Uses count() to read a single integer, here an id. The row has to exist, so mail from that
  // address must be stored before the call.
  std::int64_t participant(const std::string& address) {
    return count("SELECT id FROM participant WHERE value_norm = '" + address + "'");
  }
  // A suggestion of `kind` on the conversation, rejected at `at` with `note`.
  void rejected(std::int64_t conversation, const std::string& kind, std::int64_t at,
                const std::string& note) {
    // The feedback row names neither the suggestion nor the conversation. What the two rows have
    // in common is the account and the time `at`, so separate rejections need different times.
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, source_version, "
        "status, created_at, decided_at) VALUES (1, " +
        std::to_string(conversation) + ", '" + kind + "', '{\"kind\":\"" + kind +
        "\"}', 0, 'rejected', 0, " + std::to_string(at) + ")");
    exec(
        "INSERT INTO feedback(account_id, kind, note, created_at) VALUES (1, "
        "'reject_suggestion', '" +
        note + "', " + std::to_string(at) + ")");
  }
  void decide(std::int64_t message, const std::string& view, std::int64_t at) {
    // Takes account and conversation from the message itself, so the three always agree. For an id
    // without a message it would insert nothing.
    exec(
        "INSERT INTO view_decision(account_id, message_id, conversation_id, source, user_view, "
        "created_at) SELECT account_id, id, conversation_id, 'move', '" +
        view + "', " + std::to_string(at) + " FROM message WHERE id = " + std::to_string(message));
  }
  Result<std::optional<std::string>> history(std::int64_t message,
                                             std::optional<std::int64_t> sender,
                                             std::optional<std::string> list = std::nullopt) {
    return reading([&](const store::Connection& c) {
      std::optional<std::string_view> l;
      if (list) l = *list;
      return classify::sender_history(c, message, sender, l, 1);
    });
  }
};

TEST_F(Senders, MessageViaGroupAndNotedRejections) {
  // "team" is a group-like local part, so this mail counts as sent to a group although it has no
  // List-Id. The second mail goes to the owner's address.
  auto team = mail({.thread = "g", .to = {"team@vendor.example"}});
  auto personal = mail({.thread = "p", .to = {"owner1@example.com"}});
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::message_via_group(c, 1, team.message);
              }),
              IsOkAndHolds(true));
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::message_via_group(c, 1, personal.message);
              }),
              IsOkAndHolds(false));
  // A message that is not there is a database failure, not "personal".
  auto missing = reading([&](const store::Connection& c) {
    return group_mail::message_via_group(c, 1, personal.message + 100);
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ApiErrorIs(ErrorCode::kInternal, "database error"));

  const auto ann = participant("ann@example.com");
  rejected(team.conversation, "unsubscribe", 10, "I read these");
  rejected(team.conversation, "archive", 20, "   ");
  for (int i = 0; i < 4; ++i) {
    rejected(personal.conversation, "trash", 30 + i, "note " + std::to_string(i));
  }
  auto dismissed = [&](const std::string& kind, std::optional<std::int64_t> sender) {
    return reading([&](const store::Connection& c) {
      return group_mail::dismissed_with_note(c, 1, kind, sender, std::nullopt);
    });
  };
  EXPECT_THAT(dismissed("unsubscribe", ann), IsOkAndHolds(true));
  EXPECT_THAT(dismissed("archive", ann), IsOkAndHolds(false));  // a blank note
  // With neither a sender nor a list there is nothing to search by. The answer is "not dismissed"
  // and not a match on the whole account.
  EXPECT_THAT(dismissed("unsubscribe", std::nullopt), IsOkAndHolds(false));
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::notes_for(c, 1, ann, std::nullopt);
              }),
              IsOkAndHolds(ElementsAre("note 3", "note 2", "note 1")));
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::notes_for(c, 1, std::nullopt, std::nullopt);
              }),
              IsOkAndHolds(::testing::IsEmpty()));
}

// A note of white space only is no note, whatever white space it is made of; a note is read
// back without the white space around it.
TEST_F(Senders, NotesBlankInAnyWhiteSpaceDoNotCount) {
  auto team = mail({.thread = "g", .to = {"team@vendor.example"}});
  const auto ann = participant("ann@example.com");
  // The words are surrounded by a no-break space and an ideographic space, and the second note is
  // made of white space alone. Trimming limited to ASCII would return the first with its padding
  // and count the second as a real note.
  rejected(team.conversation, "unsubscribe", 10, "\u00a0not now\u3000");
  rejected(team.conversation, "archive", 20, "\t\u3000\n\u2028");
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::dismissed_with_note(c, 1, "archive", ann, std::nullopt);
              }),
              IsOkAndHolds(false));
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::notes_for(c, 1, ann, std::nullopt);
              }),
              IsOkAndHolds(ElementsAre("not now")));
}

// A note whose bytes are no text fails the read of the notes (the rejection still counts as
// given with a note): it is never handed on as if it were the owner's words.
TEST_F(Senders, NotesThatAreNoTextFailTheRead) {
  // `note` is a piece of SQL and not the text itself, so that a row can store bytes which an
  // ordinary text literal would not express.
  const struct {
    const char* name;
    const char* note;  // SQL value of the stored note
    bool reads;
  } cases[] = {
      {"a text", "' keep '", true},
      {"bytes that are no UTF-8", "CAST(X'6b65ff' AS TEXT)", false},
  };
  auto team = mail({.thread = "g", .to = {"team@vendor.example"}});
  const auto ann = participant("ann@example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, because a rejection left over from the first case would answer for
    // the second.
    exec("DELETE FROM feedback");
    exec("DELETE FROM suggestion");
    // Written out here because rejected() puts its note between quotes, which would turn the CAST
    // into plain text. Suggestion and feedback again share one time, 10.
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, source_version, "
        "status, created_at, decided_at) VALUES (1, " +
        std::to_string(team.conversation) +
        ", 'archive', '{\"kind\":\"archive\"}', 0, 'rejected', 0, 10)");
    exec(
        "INSERT INTO feedback(account_id, kind, note, created_at) VALUES (1, "
        "'reject_suggestion', " +
        std::string(c.note) + ", 10)");
    // Expected to be true in both cases: whether a note was given can be answered without handing
    // its text on.
    EXPECT_THAT(reading([&](const store::Connection& conn) {
                  return group_mail::dismissed_with_note(conn, 1, "archive", ann, std::nullopt);
                }),
                IsOkAndHolds(true));
    auto notes = reading([&](const store::Connection& conn) {
      return group_mail::notes_for(conn, 1, ann, std::nullopt);
    });
    if (c.reads) {
      EXPECT_THAT(notes, IsOkAndHolds(ElementsAre("keep")));
    } else {
      // The whole read fails, so the caller gets an error and not a shortened list that would look
      // complete.
      ASSERT_FALSE(notes.has_value());
      EXPECT_THAT(notes.error(), ApiErrorIs(ErrorCode::kInternal, "database error"));
    }
  }
}

// Rejections found through the list alone; the same note given at two times is two notes.
TEST_F(Senders, NotedRejectionsOfAListAndRepeatedNotes) {
  auto news = mail({.thread = "l", .list_id = "<news.acme.example>", .to = {"owner1@example.com"}});
  rejected(news.conversation, "unsubscribe", 10, "keep it");
  rejected(news.conversation, "archive", 20, "keep it");
  // No sender is passed, so the list alone must lead to the rejection. The other list id shows
  // that this is a comparison of ids and not just a test for having one.
  auto dismissed = [&](std::string_view list) {
    return reading([&](const store::Connection& c) {
      return group_mail::dismissed_with_note(c, 1, "unsubscribe", std::nullopt, list);
    });
  };
  EXPECT_THAT(dismissed("<news.acme.example>"), IsOkAndHolds(true));
  EXPECT_THAT(dismissed("<other.acme.example>"), IsOkAndHolds(false));
  // Both rejections carry the same words but have different times, 10 and 20. Removing duplicates
  // by text would wrongly return one note.
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return group_mail::notes_for(c, 1, std::nullopt, "<news.acme.example>");
              }),
              IsOkAndHolds(ElementsAre("keep it", "keep it")));
}

TEST_F(Senders, HistoryGroupsViewsAndGivesExamples) {
  // The six views add up to primary 3, notifications 2 and aside 1, mixed so that the order of the
  // groups has to come from counting.
  const char* views[] = {"primary", "primary", "notifications",
                         "primary", "aside",   "notifications"};
  std::vector<Stored> decided;
  for (int i = 0; i < 6; ++i) {
    decided.push_back(
        mail({.thread = "h" + std::to_string(i), .subject = "S" + std::to_string(i)}));
    // The times run from 100 down to 95, so the newest decision has the lowest index. An order by
    // insertion would list the examples the other way round, S5 before S2.
    decide(decided.back().message, views[i], 100 - i);  // newest first in table order
  }
  // A message counts once, with its newest decision. Here that is "primary" from time 100, so
  // "other" must not show up in the result.
  decide(decided[0].message, "other", 1);  // an older decision of a counted message
  auto code = mail({.thread = "code", .subject = "Your verification code"});
  // This is the newest decision of all, but the subject announces a verification code. Neither the
  // count for "spam" nor the subject may get into the text.
  decide(code.message, "spam", 200);
  auto current = mail({.thread = "now"});
  const auto ann = participant("ann@example.com");
  // The examples come from the groups behind the largest one, in the order of the groups and with
  // the newest message first inside a group. That gives S2, S5 and then S4, and none for
  // "primary".
  EXPECT_THAT(history(current.message, ann),
              IsOkAndHolds(std::string(
                  "Owner's earlier decisions for this sender: primary 3, notifications 2, aside "
                  "1. Some of the less common ones: notifications: \"S2\"; notifications: "
                  "\"S5\"; aside: \"S4\".")));
  EXPECT_THAT(history(current.message, std::nullopt), IsOkAndHolds(std::nullopt));
  // "<  >" normalises to nothing, and there is no sender to fall back on, so no history is given.
  EXPECT_THAT(history(current.message, std::nullopt, "<  >"), IsOkAndHolds(std::nullopt));
  set("ai.enabled", false, 1);
  // With the AI setting switched off the same call that gave a full history before gives none,
  // although the decisions are still stored.
  EXPECT_THAT(history(current.message, ann), IsOkAndHolds(std::nullopt));
}

// A subject blank in any white space counts but gives no example; a long one is trimmed of
// white space beyond ASCII and clipped to 60 characters; equal counts keep the newest first.
TEST_F(Senders, HistoryExamplesTrimAndClipTheirSubjects) {
  // Without the white space at its ends the subject has 70 letters. It is cut to 59 plus an
  // ellipsis, 60 characters in all.
  const std::string long_subject = "\u3000" + std::string(70, 'x') + "\u00a0";
  // Both views get two decisions. The tie goes to "primary" because its decisions are newer, which
  // makes "aside" the less common group that supplies the examples.
  const std::pair<std::string, std::string> decided[] = {{"P1", "primary"},
                                                         {"P2", "primary"},
                                                         {"\u3000\u00a0\u2028", "aside"},
                                                         {long_subject, "aside"}};
  for (int i = 0; i < 4; ++i) {
    auto m = mail({.thread = "e" + std::to_string(i), .subject = decided[i].first});
    decide(m.message, decided[i].second, 100 - i);
  }
  auto current = mail({.thread = "now"});
  // "aside 2" includes the message with the blank subject, while the list of examples leaves it
  // out and shows just the clipped one.
  EXPECT_THAT(history(current.message, participant("ann@example.com")),
              IsOkAndHolds("Owner's earlier decisions for this sender: primary 2, aside 2. Some of "
                           "the less common ones: aside: \"" +
                           std::string(59, 'x') + "\u2026\"."));
}

// Only the newest 200 decision rows are read: an older one, and a row of a message counted
// already, add nothing.
TEST_F(Senders, HistoryReadsTheNewestTwoHundredDecisions) {
  const auto oldest = mail({.thread = "old", .subject = "Oldest"});
  decide(oldest.message, "aside", 1);
  const auto twice = mail({.thread = "twice", .subject = "Twice"});
  decide(twice.message, "primary", 1000);
  // One decision at 1000 and 199 at the times 10 to 208 fill the 200 rows. The decision at time 1
  // would be row 201 and is not read, so "aside" is missing from the result.
  for (int i = 0; i < 199; ++i) {
    decide(twice.message, "other", 10 + i);
  }
  auto current = mail({.thread = "now"});
  // The 200 rows that are read all belong to one message, which counts once with its newest view.
  // The limit therefore applies to rows and not to messages.
  EXPECT_THAT(history(current.message, participant("ann@example.com")),
              IsOkAndHolds(std::string("Owner's earlier decisions for this sender: primary 1.")));
}

TEST_F(Senders, HistoryOfAListComparesTheNormalisedId) {
  auto list = mail({.thread = "l1", .subject = "Issue 1", .list_id = "News <news.example.com>"});
  // The id of this list ends with the id being asked for. A comparison by substring would add its
  // "primary" to the history.
  auto longer =
      mail({.thread = "l2", .from = "bob@example.com", .list_id = "<big.news.example.com>"});
  decide(list.message, "other", 10);
  decide(longer.message, "primary", 20);
  auto current = mail({.thread = "now", .list_id = "<news.example.com>"});
  EXPECT_THAT(
      history(current.message, std::nullopt, "<News.Example.com>"),
      IsOkAndHolds(std::string("Owner's earlier decisions for this mailing list: other 1.")));
  // With a list key the sender is not used.
  EXPECT_THAT(
      history(current.message, participant("bob@example.com"), "<News.Example.com>"),
      IsOkAndHolds(std::string("Owner's earlier decisions for this mailing list: other 1.")));
}

// Decisions on deleted mail, on mail of another context group, on mail whose snippet carries
// a one-time code and on mail the AI may not see (a stored sign-in link) add nothing; a List-Id
// that normalises to nothing leaves the sender.
TEST_F(Senders, HistoryLeavesOutMailBeyondItsReach) {
  // One decision for each reason to leave mail out, with a different view or time for most of
  // them, so that a wrongly counted one changes the text. Only "Kept" should remain at first.
  auto kept = mail({.thread = "k", .subject = "Kept"});
  auto deleted = mail({.thread = "d", .subject = "Deleted"});
  auto elsewhere = mail({.account = 2, .thread = "o", .subject = "Elsewhere"});
  auto code = mail({.thread = "c", .subject = "Sign in", .snippet = "Your verification code"});
  auto link = mail({.thread = "s", .subject = "Welcome back"});
  decide(kept.message, "primary", 10);
  decide(deleted.message, "aside", 20);
  decide(elsewhere.message, "other", 30);
  decide(code.message, "spam", 40);
  decide(link.message, "aside", 50);
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(deleted.message));
  // The subject and snippet of this mail look harmless. The stored extraction is what keeps it
  // from the AI, so the check cannot rely on the text alone.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(link.message) + ", 'magic_link', '{}', 1)");
  auto current = mail({.thread = "now"});
  const auto ann = participant("ann@example.com");
  const std::string want = "Owner's earlier decisions for this sender: primary 1.";
  // No list, a list of blanks between brackets and a list that is just a blank must all lead to
  // the same answer, the history of the sender.
  for (std::optional<std::string> list :
       {std::optional<std::string>{}, std::optional<std::string>("\u3000<\u00a0\u2028>"),
        std::optional<std::string>("\u3000")}) {
    EXPECT_THAT(history(current.message, ann, list), IsOkAndHolds(want)) << list.value_or("-");
  }
  // Mail of another account of the same group counts, unless AI is off for that account.
  exec("UPDATE account SET context_group_id = 1 WHERE id = 2");
  // The decision in account 2 has the time 30 and is newer than the one on "Kept" with 10. At one
  // each, "other" therefore comes first and "primary" becomes the group that supplies the example.
  EXPECT_THAT(history(current.message, ann),
              IsOkAndHolds(std::string("Owner's earlier decisions for this sender: other 1, "
                                       "primary 1. Some of the less common ones: primary: "
                                       "\"Kept\".")));
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 2");
  // Switching the AI off for account 2 takes its decision out again, while the history of account
  // 1 stays as it was.
  EXPECT_THAT(history(current.message, ann), IsOkAndHolds(want));
}

// A List-Id with bytes that are not UTF-8 is compared repaired; the statement's narrowing
// must not drop the mail whose repaired List-Id is the key.
TEST_F(Senders, HistoryOfAListWhoseIdIsNotUtf8) {
  // The two raw ids differ in one byte, \xe9 against \xe8. Neither byte is valid there, so both
  // are replaced by the same character and the two lists share one key after the repair.
  auto list = mail({.thread = "l1", .subject = "Issue 1", .list_id = "<Caf\xe9.Example.com>"});
  auto other = mail({.thread = "l2", .subject = "Issue 2", .list_id = "<caf\xe8.example.com>"});
  decide(list.message, "other", 10);
  decide(other.message, "primary", 20);
  auto current = mail({.thread = "now", .list_id = "<caf\xe9.example.com>"});
  // Both lists count under the shared key. "primary" leads because its decision at 20 is newer
  // than the one at 10, so the example comes from "other", which is Issue 1.
  EXPECT_THAT(
      history(current.message, std::nullopt, "<caf\xe9.example.com>"),
      IsOkAndHolds(std::string(
          "Owner's earlier decisions for this mailing list: primary 1, other 1. Some of the less "
          "common ones: other: \"Issue 1\".")));
}

}  // namespace
}  // namespace orvel::triage::testing
