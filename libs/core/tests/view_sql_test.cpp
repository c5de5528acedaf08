// SQL compilation of view predicates: the exact text of a few alternatives, and every
// alternative run against a small conv_index database so that a wrong condition shows as
// wrong rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conv_index_fixture.h"
#include "orvel/core/view_sql.h"

namespace {

using namespace orvel::core::view;
using orvel::core::view::testing::ConvIndexDb;
using ::testing::ElementsAre;
using Ids = std::vector<std::int64_t>;

// The plain helpers let the tables below name an enum value or a list without spelling out the
// alternative; each returns the alternative converted to a Pred, with nothing simplified on the
// way.
Pred flag(ThreadFlag f) { return Pred::Flag{f}; }
Pred placements(std::vector<Placement> list) { return Pred::Placement{std::move(list)}; }
Pred address(AddressRole role, std::string text) { return Pred::Address{role, std::move(text)}; }

// The escape character is the backslash, so the backslash itself has to be escaped as well. C++
// literals double it once more: the input 10%_x is expected as %10\%\_x%, where just the outermost
// percent signs act as wildcards. Empty input leaves two bare wildcards, a pattern that matches
// any text.
TEST(LikeContains, EscapesWildcardsAndBackslash) {
  EXPECT_EQ(like_contains("10%_x"), "%10\\%\\_x%");
  EXPECT_EQ(like_contains("a\\b"), "%a\\\\b%");
  EXPECT_EQ(like_contains(""), "%%");
  EXPECT_EQ(like_contains("Ärger"), "%Ärger%");
}

TEST(ViewCompile, TextOfSimpleAlternatives) {
  // The second argument is the alias put before each column, and the braces after the text hold
  // the bound parameters, none here because the flag is compared with a literal 1.
  EXPECT_EQ(compile(flag(ThreadFlag::kUnread), "ci"), (CompiledSql{"ci.unread = 1", {}}));
  EXPECT_EQ(compile(Pred::LastMessageAt{Cmp::kGe, 5}, "t"),
            (CompiledSql{"t.last_message_at >= ?", {std::int64_t{5}}}));
  // With no members, a conjunction holds for every row and a disjunction for none, so they compile
  // to the constants 1 and 0. An empty id or placement list also becomes 0, which keeps an empty
  // IN list out of the SQL.
  EXPECT_EQ(compile(Pred::And{}), (CompiledSql{"1", {}}));
  EXPECT_EQ(compile(Pred::Or{}), (CompiledSql{"0", {}}));
  EXPECT_EQ(compile(placements({})), (CompiledSql{"0", {}}));
  EXPECT_EQ(compile(Pred::Accounts{}), (CompiledSql{"0", {}}));
  EXPECT_EQ(compile(Pred::FromParticipants{}), (CompiledSql{"0", {}}));
  // Two pairs of brackets are expected: the group brings its own and the negation adds another, so
  // NOT covers the whole OR. The placeholders follow the order of the list, and placements are
  // bound as text, "trash" before "ai_spam".
  EXPECT_EQ(compile(Pred::Not{Pred::Or{
                {flag(ThreadFlag::kVip), placements({Placement::kTrash, Placement::kAiSpam})}}}),
            (CompiledSql{"NOT ((ci.vip = 1 OR ci.placement IN (?, ?)))", {"trash", "ai_spam"}}));
  // Ids are bound as 64-bit integers and not written into the text; a negative id passes through
  // unchanged.
  EXPECT_EQ(compile(Pred::Accounts{{3, -4}}, "x1"),
            (CompiledSql{"x1.account_id IN (?, ?)", {std::int64_t{3}, std::int64_t{-4}}}));
}

// An alias goes into the SQL text, where it cannot be a bound parameter, so it must look like an
// identifier: no leading digit, hyphen or space, and not empty. The prefix "ov_" is refused in
// either letter case, while "ov" and "ovx" pass because the underscore is what completes the
// prefix. A refused alias gives way to "ci".
TEST(ViewCompile, AliasRule) {
  const struct {
    const char* alias;
    const char* used;
  } cases[] = {
      {"", "ci"},    {"1x", "ci"}, {"c-i", "ci"}, {"ov_x", "ci"}, {"OV_t", "ci"}, {"ov_", "ci"},
      {"c i", "ci"}, {"ov", "ov"}, {"Ci", "Ci"},  {"_t9", "_t9"}, {"ovx", "ovx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile(flag(ThreadFlag::kStarred), c.alias).sql,
              std::string(c.used) + ".starred = 1")
        << "alias \"" << c.alias << "\"";
  }
}

TEST(ViewCompile, TextParametersAreLowerCasedPatterns) {
  EXPECT_EQ(compile(Pred::Subject{"Anna"}).params, (std::vector<SqlParam>{"%anna%"}));
  // Lower-casing and escaping both apply: the percent sign typed by the user is escaped, and the
  // one after it is the closing wildcard.
  EXPECT_EQ(compile(Pred::Subject{"ÄRGER 50%"}).params, (std::vector<SqlParam>{"%ärger 50\\%%"}));
  // Full lower-casing, not ASCII-only; the final sigma is context-sensitive.
  EXPECT_EQ(compile(Pred::Filename{"ΟΔΟΣ"}).params, (std::vector<SqlParam>{"%οδος%"}));
  // A label is bound twice and without wildcards, so the whole name has to match, not a part of
  // it.
  EXPECT_EQ(compile(Pred::Label{"Work/ÜBER"}).params,
            (std::vector<SqlParam>{"work/über", "work/über"}));
  // The full-text query goes unchanged: it is already in the index's syntax.
  EXPECT_EQ(compile(Pred::Fts{"\"Budget\""}).params, (std::vector<SqlParam>{"\"Budget\""}));
  // The pattern is bound once for each placeholder, so the count follows the number of comparisons
  // a role needs: two for a single role, four for any, eight for a person. A change to the SQL of
  // a role has to change its count here.
  const struct {
    AddressRole role;
    std::size_t count;
  } roles[] = {{AddressRole::kFrom, 2},
               {AddressRole::kTo, 2},
               {AddressRole::kCc, 2},
               {AddressRole::kAny, 4},
               {AddressRole::kPerson, 8}};
  for (const auto& r : roles) {
    EXPECT_EQ(compile(address(r.role, "Bob")).params,
              std::vector<SqlParam>(r.count, SqlParam{"%bob%"}))
        << name(r.role);
  }
}

// The ids are compared as a sequence, so they must stand in the order in which the rows come back,
// ascending in every case below.
struct RowsCase {
  const char* what;
  Pred pred;
  Ids expected;
};

// Every conversation of the fixture; adding one there means extending this list and each case that
// the new row satisfies.
const Ids kAll{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

TEST(ViewCompile, SelectsTheRightRows) {
  // Paired cases check each other. The inbox case has 12 ids and its negation the other 7,
  // together the 19 of kAll. Conversation 17 is in the result for "at least 17000" but not for
  // "above 17000", which pins the boundary between the two comparisons.
  const RowsCase cases[] = {
      {"true", Pred::True{}, kAll},
      {"false", Pred::False{}, {}},
      {"empty and", Pred::And{}, kAll},
      {"empty or", Pred::Or{}, {}},
      {"unread", flag(ThreadFlag::kUnread), {1}},
      {"in inbox", flag(ThreadFlag::kInInbox), {1, 2, 3, 4, 6, 10, 11, 14, 15, 16, 18, 19}},
      {"vip", flag(ThreadFlag::kVip), {3, 16, 18}},
      {"not in inbox", Pred::Not{flag(ThreadFlag::kInInbox)}, {5, 7, 8, 9, 12, 13, 17}},
      {"and", Pred::And{{flag(ThreadFlag::kInInbox), flag(ThreadFlag::kUrgent)}}, {2, 18}},
      {"or", Pred::Or{{flag(ThreadFlag::kPinned), flag(ThreadFlag::kTracked)}}, {8, 9}},
      {"placement", placements({Placement::kPrimary}), {1, 2, 3, 18}},
      {"placements", placements({Placement::kSpam, Placement::kTrash}), {7, 8}},
      {"empty placements", placements({}), {}},
      {"accounts", Pred::Accounts{{2}}, {3, 10, 12, 17}},
      {"no accounts", Pred::Accounts{}, {}},
      {"account address folded", Pred::AccountAddress{"HOME.example"}, {3, 10, 12, 17}},
      {"last message before", Pred::LastMessageAt{Cmp::kLt, 3000}, {1, 2}},
      {"last message from", Pred::LastMessageAt{Cmp::kGe, 17000}, {17, 18, 19}},
      {"last message after", Pred::LastMessageAt{Cmp::kGt, 17000}, {18, 19}},
      {"from participants", Pred::FromParticipants{{4}}, {4, 5, 14, 15, 19}},
      {"snoozed until set", Pred::SnoozedUntilSet{}, {9}},
      {"subject", Pred::Subject{"quarterly"}, {1}},
      {"subject folded", Pred::Subject{"urgent:"}, {2}},
      {"subject literal wildcards", Pred::Subject{"10%_x"}, {1}},
      {"subject percent is no wildcard", Pred::Subject{"ou%on"}, {}},
      {"subject of a deleted message", Pred::Subject{"deleted secret"}, {}},
      {"full text", Pred::Fts{"\"budget\""}, {1}},
      {"full text other", Pred::Fts{"tracking"}, {4}},
      {"filename", Pred::Filename{"BUDGET"}, {1}},
      {"filename folded", Pred::Filename{"pdf"}, {5}},
      {"label by name, case folded", Pred::Label{"PROJEKTE/ÜBERSICHT"}, {1, 8}},
      {"label by role", Pred::Label{"Trash"}, {8}},
      {"label of another account", Pred::Label{"family"}, {3}},
      {"has outgoing, drafts excluded", Pred::HasOutgoing{}, {1, 13}},
      {"size above", Pred::Size{Cmp::kGt, 10000}, {4, 5}},
      {"size below",
       Pred::Size{Cmp::kLt, 150},
       {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"view member yes only", Pred::ViewMember{7}, {4}},
      {"view member", Pred::ViewMember{8}, {5}},
      {"label id skips trashed messages", Pred::LabelId{4}, {1}},
      {"label id of trash itself", Pred::LabelId{2}, {8}},
      {"label id of spam itself", Pred::LabelId{3}, {7}},
      {"contact", Pred::Contact{1}, {1, 8, 18}},
      {"contact by recipient", Pred::Contact{2}, {3, 16, 17}},
      {"merged contact", Pred::Contact{3}, {}},
      {"from address", address(AddressRole::kFrom, "alice"), {1, 8, 18}},
      {"from carried name", address(AddressRole::kFrom, "ÄPFEL"), {1}},
      {"from blank name falls back", address(AddressRole::kFrom, "robert"), {2}},
      {"to", address(AddressRole::kTo, "bob"), {17}},
      {"cc", address(AddressRole::kCc, "bob"), {1}},
      {"cc me", address(AddressRole::kCc, "me@work"), {16}},
      {"any", address(AddressRole::kAny, "carol"), {3, 10, 13}},
      {"person through a contact", address(AddressRole::kPerson, "alice.private"), {1, 8, 18}},
      {"person, link of another account", address(AddressRole::kPerson, "dave@corp"), {16}},
      {"person, other account", address(AddressRole::kPerson, "dave@home"), {3, 17}},
      {"person, merged contact", address(AddressRole::kPerson, "win@spam"), {6, 7, 12}},
  };
  ConvIndexDb db;
  for (const auto& c : cases) {
    // No alias is passed on either side, so the defaults of compile and select have to agree. The
    // SQL is added to the message because a wrong row list alone does not show which condition
    // failed.
    EXPECT_EQ(db.select(compile(c.pred)), c.expected) << c.what << "\n" << compile(c.pred).sql;
  }
}

TEST(ViewCompile, RunsUnderTheCallersAlias) {
  ConvIndexDb db;
  // Contact 1 alone selects 1, 8 and 18, and label 4 narrows that to 1. A member that ignored the
  // caller's alias would name a table that the surrounding query does not have.
  const Pred pred = Pred::And{{address(AddressRole::kPerson, "alice"), Pred::Contact{1},
                               Pred::LabelId{4}, Pred::AccountAddress{"work"}}};
  EXPECT_THAT(db.select(compile(pred, "t"), "t"), ElementsAre(1));
  // A refused alias falls back to "ci", which the caller must then use.
  EXPECT_THAT(db.select(compile(pred, "ov_t"), "ci"), ElementsAre(1));
}

}  // namespace
