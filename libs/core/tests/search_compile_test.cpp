// Search compilation: the local predicate (with its default scope and time arithmetic),
// full-text quoting, the Gmail query and stored rule texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "orvel/core/search.h"
#include "orvel/core/view.h"
#include "orvel/testing/expected.h"

namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;

using orvel::core::search::compile_rule;
using orvel::core::search::fts_quote;
using orvel::core::search::parse;
using orvel::core::search::remote_query;
using orvel::core::search::RemoteQuery;
using orvel::core::search::SearchParseError;
using orvel::core::search::TimeContext;
using orvel::core::time::TimeZone;
using orvel::core::view::to_json_text;

// This noon falls on the day Berlin moves its clocks and on the 31st of a month that follows a
// 29-day February. One instant therefore serves the plain cases, the clock shift and the month
// arithmetic that has to shorten the day.
constexpr std::int64_t kCompileNow = 1711886400000;  // 2024-03-31T12:00:00Z, a Sunday
// Results are compared as JSON text, so the order matters here: trash before spam, both in one
// placement node.
constexpr const char* kHidden =
    R"({"op":"not","not":{"op":"placement","placements":["trash","spam"]}})";

TimeContext utc() { return {TimeZone::utc(), kCompileNow}; }
TimeContext berlin() {
  auto zone = TimeZone::named("Europe/Berlin");
  // A non-fatal check, because ASSERT macros need a function that returns void. The fallback to
  // UTC below keeps a failed lookup from being dereferenced.
  EXPECT_THAT(zone, IsOk());
  return {zone ? *zone : TimeZone::utc(), kCompileNow};
}

// The predicate with the default exclusion of trash and spam.
std::string scoped(const std::string& inner) {
  // The inner text is pasted as is, so it may hold several nodes joined by commas. They become
  // siblings of the exclusion, which comes last in the same flat list. An empty inner text would
  // leave a stray comma; the empty query is therefore expected as bare kHidden.
  return R"({"op":"and","all":[)" + inner + "," + kHidden + "]}";
}

// Only the tree of the parse result is used; its errors are ignored here. For an empty query the
// tree is absent, and to_predicate receives that empty optional.
std::string predicate(const std::string& query, const TimeContext& time) {
  return to_json_text(orvel::core::search::to_predicate(parse(query).tree, time));
}

struct PredCase {
  std::string query;
  std::string expected;
};

// Naming trash, spam or anywhere with "in:" switches the default exclusion off for the whole
// query, even when the term is negated or sits in one branch of an OR. In "from:a OR (b -in:bin)"
// the nested "-in:bin" is enough. "category:spam" and "in:snoozed" do not count and keep the
// exclusion.
TEST(SearchToPredicate, AtomsAndDefaultScope) {
  // Sizes use powers of 1024: 5M is 5 * 1024 * 1024 = 5242880. 9000000000g is 9663676416000000000
  // bytes, above the signed 64-bit maximum, so it is capped at 9223372036854775807. Double
  // negation cancels out, and "in:anywhere" disappears beside another condition but becomes "true"
  // when alone. A doubled quotation mark in a query ends one phrase and starts the next; only the
  // full-text output uses doubling as an escape.
  const std::vector<PredCase> cases = {
      {"", kHidden},
      {"in:anywhere", R"({"op":"true"})"},
      {"in:all", R"({"op":"true"})"},
      {"in:spam", R"({"op":"placement","placements":["spam"]})"},
      {"-in:trash", R"({"op":"not","not":{"op":"placement","placements":["trash"]}})"},
      {"from:a OR (b -in:bin)",
       R"({"op":"or","any":[{"op":"address","role":"from","text":"a"},{"op":"and","all":[{"op":"fts","query":"\"b\""},{"op":"not","not":{"op":"placement","placements":["trash"]}}]}]})"},
      {"category:spam", scoped(R"({"op":"placement","placements":["ai_spam"]})")},
      {"in:snoozed", scoped(R"({"op":"placement","placements":["snoozed"]})")},
      {"is:snoozed", scoped(R"({"op":"placement","placements":["snoozed"]})")},
      {"is:read", scoped(R"({"op":"not","not":{"op":"flag","flag":"unread"}})")},
      {"-is:read", scoped(R"({"op":"flag","flag":"unread"})")},
      {"is:priority", scoped(R"({"op":"flag","flag":"vip"})")},
      {"is:tracking", scoped(R"({"op":"flag","flag":"tracked"})")},
      {"in:inbox", scoped(R"({"op":"flag","flag":"in_inbox"})")},
      {"in:sent", scoped(R"({"op":"has_outgoing"})")},
      {"in:drafts", scoped(R"({"op":"flag","flag":"has_draft"})")},
      {"in:starred", scoped(R"({"op":"flag","flag":"starred"})")},
      {"has:invite", scoped(R"({"op":"flag","flag":"has_invite"})")},
      {"has:attachment", scoped(R"({"op":"flag","flag":"has_attachments"})")},
      {"category:paper", scoped(R"({"op":"placement","placements":["paper_trail"]})")},
      {"with:Bo", scoped(R"({"op":"address","role":"person","text":"Bo"})")},
      {"to:x cc:y",
       scoped(
           R"({"op":"address","role":"to","text":"x"},{"op":"address","role":"cc","text":"y"})")},
      {"account:work label:Receipts filename:pdf subject:Hi",
       scoped(
           R"({"op":"account_address","text":"work"},{"op":"label","name":"Receipts"},{"op":"filename","text":"pdf"},{"op":"subject","text":"Hi"})")},
      {"\"say \"\"hi\" plain",
       scoped(
           R"({"op":"fts","query":"\"say\""},{"op":"fts","query":"\"hi\""},{"op":"fts","query":"\"plain\""})")},
      {"a\"b", scoped(R"({"op":"fts","query":"\"a\"\"b\""})")},
      {"larger:5M", scoped(R"({"op":"size","cmp":"gt","bytes":5242880})")},
      {"smaller:1k", scoped(R"({"op":"size","cmp":"lt","bytes":1024})")},
      {"larger:9000000000g", scoped(R"({"op":"size","cmp":"gt","bytes":9223372036854775807})")},
      {"-(-a)", scoped(R"({"op":"fts","query":"\"a\""})")},
      {"in:anywhere is:unread", R"({"op":"flag","flag":"unread"})"},
  };
  for (const auto& c : cases) {
    // The query is added to the message because the rows share this one line; a failing row does
    // not stop the others.
    EXPECT_EQ(predicate(c.query, utc()), c.expected) << c.query;
  }
}

// "before" and "older_than" become "lt", "after" and "newer_than" become "ge". Both date operators
// use the start of the named day, so "after" includes that day and "before" leaves it out.
TEST(SearchToPredicate, MomentsFollowTheZoneAndTheCalendar) {
  // Stands for a moment that cannot be represented. No 64-bit moment is less than it, so "lt" with
  // this value matches nothing.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct MomentCase {
    std::string query;
    // Set per row, since the zone and the current moment both change the result.
    TimeContext time;
    const char* cmp;
    std::int64_t at;
  };
  // Years follow the calendar too: 1680264000000 is 2023-03-31T12:00:00Z, 366 days before
  // kCompileNow because 29 February lies between. The lower bound is inclusive: kMinMoment +
  // 86400000 minus one day is exactly kMinMoment and is kept, while kMinMoment + 1000 minus one
  // day falls below it and becomes min.
  const std::vector<MomentCase> cases = {
      {"before:2024-03-05", utc(), "lt", 1709596800000},
      // One hour east of UTC: the day starts at 23:00 UTC the evening before.
      {"before:2024-03-05", {TimeZone::fixed(3600), kCompileNow}, "lt", 1709593200000},
      {"after:2024-03-05", {TimeZone::fixed(3600), kCompileNow}, "ge", 1709593200000},
      // Europe/Berlin springs forward on 2024-03-31 at 02:00; midnight is still CET.
      {"after:2024-03-31", berlin(), "ge", 1711839600000},
      {"older_than:2w", utc(), "lt", kCompileNow - 1209600000},
      {"newer_than:3d", utc(), "ge", kCompileNow - 3 * 86400000LL},
      // 31 March minus a month is the last day of February at the same clock time.
      {"older_than:1m", utc(), "lt", 1709208000000},
      // 14:00 CEST on 31 March becomes 14:00 CET on 29 February.
      {"older_than:1m", berlin(), "lt", 1709211600000},
      {"newer_than:1y", utc(), "ge", 1680264000000},
      // The clock time moves back whole, milliseconds included.
      {"older_than:1m", {TimeZone::utc(), kCompileNow + 123}, "lt", 1709208000123},
      // Beyond the supported range or the arithmetic: the smallest moment.
      {"before:9999-12-31", utc(), "lt", min},
      {"older_than:10000y", {TimeZone::utc(), -300000000000000}, "lt", min},
      {"older_than:10000w", {TimeZone::utc(), min + 1000}, "lt", min},
      // No overflow, but before the first supported moment.
      {"older_than:1d", {TimeZone::utc(), orvel::core::time::kMinMoment + 1000}, "lt", min},
      {"newer_than:1d",
       {TimeZone::utc(), orvel::core::time::kMinMoment + 86400000},
       "ge",
       orvel::core::time::kMinMoment},
  };
  for (const auto& c : cases) {
    const std::string moment = std::string(R"({"op":"last_message_at","cmp":")") + c.cmp +
                               R"(","at":)" + std::to_string(c.at) + "}";
    // A time condition alone does not lift the default exclusion, so the expected text is wrapped
    // in it.
    EXPECT_EQ(predicate(c.query, c.time), scoped(moment)) << c.query;
  }
}

TEST(SearchFtsQuote, WrapsAndDoublesQuotes) {
  EXPECT_EQ(fts_quote("abc"), "\"abc\"");
  // The inner mark is doubled before the outer pair is added, so three characters become six.
  EXPECT_EQ(fts_quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(fts_quote("two words*"), "\"two words*\"");
  EXPECT_EQ(fts_quote(""), "\"\"");
}

// One condition without a Gmail form, such as "is:vip" or "category:primary", makes the whole
// result empty instead of being dropped, which would change what the query matches. Account terms
// leave the query text and are returned as a list. That works only for plain terms joined by AND
// at the top level, and only if another condition remains: "account:work" alone gives nothing.
TEST(SearchRemoteQuery, RendersGmailSyntaxOrNothing) {
  struct RemoteCase {
    std::string query;
    // Empty means no remote query can be made; an empty account list inside a value means that no
    // account was named.
    std::optional<RemoteQuery> expected;
  };
  // Groups joined by AND are flattened at the top level but keep their parentheses under OR or a
  // minus. Weeks are written as days (2w is 14d, 10000w is 70000d), while months and years keep
  // their unit. A quotation mark inside a value turns into a space, which then forces quotes: a"b
  // becomes "a b". Text like x:y is quoted so that it does not read as an operator.
  const std::vector<RemoteCase> cases = {
      {"", std::nullopt},
      {"from:alice OR to:bob", RemoteQuery{"(from:alice OR to:bob)", {}}},
      {"with:bob", RemoteQuery{"{from:bob to:bob cc:bob bcc:bob}", {}}},
      {"with:\"Bo B\"", RemoteQuery{R"({from:"Bo B" to:"Bo B" cc:"Bo B" bcc:"Bo B"})", {}}},
      {"-(a b)", RemoteQuery{"-(a b)", {}}},
      {"-(a OR b)", RemoteQuery{"-(a OR b)", {}}},
      {"-(-a)", RemoteQuery{"-(-a)", {}}},
      {"-a", RemoteQuery{"-a", {}}},
      {"a (b c) d", RemoteQuery{"a b c d", {}}},
      {"a OR (b c)", RemoteQuery{"(a OR (b c))", {}}},
      {"account:work from:a", RemoteQuery{"from:a", {"work"}}},
      {"account:Work account:home x", RemoteQuery{"x", {"Work", "home"}}},
      {"account:work", std::nullopt},
      {"account:a OR from:b", std::nullopt},
      {"-account:a from:b", std::nullopt},
      {"from:a is:vip", std::nullopt},
      {"(a OR is:urgent)", std::nullopt},
      {"-in:snoozed", std::nullopt},
      {"category:primary", std::nullopt},
      {"is:tracked", std::nullopt},
      {"has:invite", RemoteQuery{"filename:ics", {}}},
      {"has:attachments", RemoteQuery{"has:attachment", {}}},
      {"is:pinned is:starred in:starred", RemoteQuery{"is:starred is:starred is:starred", {}}},
      {"is:read -is:unread", RemoteQuery{"is:read -is:unread", {}}},
      {"in:inbox in:sent in:bin in:spam in:draft in:all",
       RemoteQuery{"in:inbox in:sent in:trash in:spam in:drafts in:anywhere", {}}},
      {"before:2024/3/5 after:+999-1-1", RemoteQuery{"before:2024/03/05 after:0999/01/01", {}}},
      {"older_than:2w newer_than:3d older_than:6m newer_than:1y",
       RemoteQuery{"older_than:14d newer_than:3d older_than:6m newer_than:1y", {}}},
      {"larger:5M smaller:10", RemoteQuery{"larger:5242880 smaller:10", {}}},
      {"subject:\"a (b)\"", RemoteQuery{R"x(subject:"a (b)")x", {}}},
      {"subject:\" say \"", RemoteQuery{R"(subject:say)", {}}},
      {"label:a:b to:-x from:x{", RemoteQuery{R"(label:a:b to:-x from:"x{")", {}}},
      {"to:a\"b", RemoteQuery{R"(to:"a b")", {}}},
      // The blanked quotation mark is trimmed off; white space beyond ASCII forces quotes.
      {"to:a\"", RemoteQuery{R"(to:"a")", {}}},
      {"subject:\"a\u00A0b\" label:\"x\u3000y\"",
       RemoteQuery{"subject:\"a\u00A0b\" label:\"x\u3000y\"", {}}},
      {"\"exact  phrase\"", RemoteQuery{R"("exact  phrase")", {}}},
      {"\"single\"", RemoteQuery{R"("single")", {}}},
      {"x:y", RemoteQuery{R"("x:y")", {}}},
      {"a\"b", RemoteQuery{R"("a b")", {}}},
      {"\"OR\" \"AND\" or", RemoteQuery{R"("OR" "AND" or)", {}}},
      {"-\"-x\"", RemoteQuery{R"(-"-x")", {}}},
      // An account term in a group is below the top level; a quoted one is trimmed.
      {"(account:a from:c) from:b", std::nullopt},
      {"account:\" Work \" from:b", RemoteQuery{"from:b", {"Work"}}},
      {"(a b) OR c", RemoteQuery{"((a b) OR c)", {}}},
      {"-with:bob", RemoteQuery{"-{from:bob to:bob cc:bob bcc:bob}", {}}},
      {"larger:0 older_than:10000w", RemoteQuery{"larger:0 older_than:70000d", {}}},
      // A phrase keeps the white space inside it, whatever its kind.
      {"\"a\u2028b\" \"\u0085c d\u0085\"", RemoteQuery{"\"a\u2028b\" \"c d\"", {}}},
  };
  for (const auto& c : cases) {
    auto remote = remote_query(parse(c.query).tree);
    EXPECT_EQ(remote.has_value(), c.expected.has_value()) << c.query;
    // Both sides must hold a value before they are dereferenced; a mismatch has already been
    // reported above.
    if (remote && c.expected) {
      EXPECT_EQ(remote->query, c.expected->query) << c.query;
      EXPECT_EQ(remote->accounts, c.expected->accounts) << c.query;
    }
  }
}

// A search tolerates an empty or partly wrong text, a rule does not. If parsing succeeds but
// yields no condition, the error gets the span 0..0 because there is no term to point at.
TEST(SearchCompileRule, RefusesErrorsAndEmptyTexts) {
  EXPECT_THAT(compile_rule("  ", utc()),
              ErrorIs(std::vector<SearchParseError>{{0, 0, "empty_value"}}));
  // Lone dashes parse without an error but add no condition, so this text counts as empty.
  EXPECT_THAT(compile_rule("- --", utc()),
              ErrorIs(std::vector<SearchParseError>{{0, 0, "empty_value"}}));
  // The parser's own error is passed on with its span 0..5; no second error for the missing tree
  // is added.
  EXPECT_THAT(compile_rule("from:", utc()),
              ErrorIs(std::vector<SearchParseError>{{0, 5, "empty_value"}}));

  // Even an error that leaves a usable tree refuses the rule, all errors sorted.
  EXPECT_THAT(
      compile_rule("a) in:nowhere \u201cx", utc()),
      ErrorIs(std::vector<SearchParseError>{
          {1, 2, "unbalanced_paren"}, {3, 13, "unknown_in"}, {14, 16, "unterminated_quote"}}));

  auto good = compile_rule("from:bank is:unread", utc());
  // Fatal, because the next statement dereferences the result.
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(
      to_json_text(*good),
      scoped(R"({"op":"address","role":"from","text":"bank"},{"op":"flag","flag":"unread"})"));
}

TEST(SearchAtoms, DepthFirstThroughNegation) {
  auto tree = parse("a -(from:b OR -c) (d)").tree;
  ASSERT_TRUE(tree.has_value());
  // The leaves come back as pointers, so the tree is held in a named variable while they are read.
  auto leaves = orvel::core::search::atoms(*tree);
  std::vector<std::string> texts;
  for (const auto* atom : leaves) {
    if (const auto* text = std::get_if<orvel::core::search::Atom::Text>(&atom->kind)) {
      texts.push_back(text->text);
    } else {
      // std::get throws if the atom holds neither Text nor Value, so a further kind of atom would
      // fail the test here.
      texts.push_back(std::get<orvel::core::search::Atom::Value>(atom->kind).value);
    }
  }
  // Checks order and count. The negated b and c appear like the others: the list carries no sign.
  EXPECT_THAT(texts, ::testing::ElementsAre("a", "b", "c", "d"));
}

}  // namespace
