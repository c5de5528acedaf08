// SQL compilation of view predicates: the exact text of a few alternatives, and every
// alternative run against a small conv_index database so that a wrong condition shows as
// wrong rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "orvel/query/view_sql.h"
#include "view_sql_fixture.h"

namespace {

using namespace orvel::core::view;
using orvel::core::view::testing::ConvIndexDb;
using ::testing::ElementsAre;
using Ids = std::vector<std::int64_t>;

Pred flag(ThreadFlag f) { return Pred::Flag{f}; }
// The list is moved into the predicate, and an empty one is legal: it compiles to a constant false
// condition, so it selects no conversation.
Pred placements(std::vector<Placement> list) { return Pred::Placement{std::move(list)}; }
Pred address(AddressRole role, std::string text) { return Pred::Address{role, std::move(text)}; }

// The result is a LIKE pattern for a substring search under ESCAPE '\'. Each percent sign,
// underscore and backslash in the text gets a backslash in front so that it stands for itself, and
// the two outer percent signs are the only wildcards left: 10%_x becomes %10\%\_x%.
TEST(LikeContains, EscapesWildcardsAndBackslash) {
  EXPECT_EQ(like_contains("10%_x"), "%10\\%\\_x%");
  EXPECT_EQ(like_contains("a\\b"), "%a\\\\b%");
  // Empty text leaves just the two wildcards, a pattern that matches every non-null value.
  EXPECT_EQ(like_contains(""), "%%");
  // Case is left as it came here. Lowering is a separate step, which push_like_param and compile
  // take before a pattern is bound.
  EXPECT_EQ(like_contains("Ärger"), "%Ärger%");
}

// These alternatives read only columns of the conversation row, so their text has no subquery.
// Values go out as placeholders with matching entries in params, while constants such as the 1 of
// a flag stand in the text.
TEST(ViewCompile, TextOfSimpleAlternatives) {
  EXPECT_EQ(compile(flag(ThreadFlag::kUnread), "ci"), (CompiledSql{"ci.unread = 1", {}}));
  EXPECT_EQ(compile(Pred::LastMessageAt{Cmp::kGe, 5}, "t"),
            (CompiledSql{"t.last_message_at >= ?", {std::int64_t{5}}}));
  // Empty lists keep their logical meaning: an And of nothing holds and an Or of nothing fails.
  // Either way the text remains a valid operand inside a larger condition.
  EXPECT_EQ(compile(Pred::And{}), (CompiledSql{"1", {}}));
  EXPECT_EQ(compile(Pred::Or{}), (CompiledSql{"0", {}}));
  // An empty list of placements, accounts or participants means no row can match. It must not turn
  // into "no restriction", which would select every conversation.
  EXPECT_EQ(compile(placements({})), (CompiledSql{"0", {}}));
  EXPECT_EQ(compile(Pred::Accounts{}), (CompiledSql{"0", {}}));
  EXPECT_EQ(compile(Pred::FromParticipants{}), (CompiledSql{"0", {}}));
  // Not adds its own parentheses around those of the Or, hence the doubled pair. The placements
  // are bound by the names that conv_index stores, in the order of their placeholders, and the
  // flag adds no parameter.
  EXPECT_EQ(compile(Pred::Not{Pred::Or{
                {flag(ThreadFlag::kVip), placements({Placement::kTrash, Placement::kAiSpam})}}}),
            (CompiledSql{"NOT ((ci.vip = 1 OR ci.placement IN (?, ?)))", {"trash", "ai_spam"}}));
  EXPECT_EQ(compile(Pred::Accounts{{3, -4}}, "x1"),
            (CompiledSql{"x1.account_id IN (?, ?)", {std::int64_t{3}, std::int64_t{-4}}}));
}

// The alias is written into the text, since SQL cannot bind a name, so only a plain identifier is
// taken and anything else becomes "ci". The prefix ov_ is refused in either case because the
// subqueries use it for their own aliases: with ov_m as the caller's alias, the link would read
// ov_m.conversation_id = ov_m.conversation_id and hold for messages of any conversation. Without
// the underscore, "ov" and "ovx" cannot collide and are kept.
TEST(ViewCompile, AliasRule) {
  const struct {
    const char* alias;
    const char* used;
  } cases[] = {
      {"", "ci"},    {"1x", "ci"}, {"c-i", "ci"}, {"ov_x", "ci"}, {"OV_t", "ci"}, {"ov_", "ci"},
      {"c i", "ci"}, {"ov", "ov"}, {"Ci", "Ci"},  {"_t9", "_t9"}, {"ovx", "ovx"},
  };
  // A refused alias raises no error, so the prefix in the text is the one sign of which alias was
  // used.
  for (const auto& c : cases) {
    EXPECT_EQ(compile(flag(ThreadFlag::kStarred), c.alias).sql,
              std::string(c.used) + ".starred = 1")
        << "alias \"" << c.alias << "\"";
  }
}

// The full text of every subquery alternative under a caller's alias, so that the store's
// schema and the compiled conditions cannot drift apart unnoticed.
TEST(ViewCompile, ExactTextOfSubqueryAlternatives) {
  // An alias other than the default "ci" makes a subquery that ignores the caller's alias show up
  // as a text difference.
  const std::string a = "t";
  // The link between a message and the outer conversation row. The deleted_at test belongs to it,
  // so every subquery built on it passes over deleted messages, such as 902 in the fixture.
  const std::string l =
      "ov_m.conversation_id = " + a + ".conversation_id AND ov_m.deleted_at IS NULL";
  // Sender match, with two placeholders: the address, then one name. A name carried by the message
  // wins. If it is null or blank after TRIM, the participant's seen name is used, then the empty
  // string. Message 201 carries two spaces, so a search for "robert" reaches it through
  // participant 2.
  const std::string f =
      "(orvel_fold(ov_p.value_norm) LIKE ? ESCAPE '\\' OR orvel_fold(COALESCE(NULLIF(TRIM("
      "ov_m.from_name), ''), ov_p.display_name_seen, '')) LIKE ? ESCAPE '\\')";
  // Recipient match. A recipient row carries no name of its own, so the choice is shorter than for
  // a sender, but it still takes two placeholders.
  const std::string r =
      "(orvel_fold(ov_p.value_norm) LIKE ? ESCAPE '\\' OR orvel_fold(COALESCE("
      "ov_p.display_name_seen, '')) LIKE ? ESCAPE '\\')";
  // The sender is reached through from_participant. The condition passed in may refer to ov_m and
  // ov_p, the two aliases in scope here.
  const auto from = [&](const std::string& x) {
    return "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_participant ov_p ON ov_p.id = "
           "ov_m.from_participant WHERE " +
           l + " AND " + x + ")";
  };
  // Roles are spliced in as quoted constants and not bound, so the number of parameters depends
  // only on the condition passed in.
  const auto rcpt = [&](const std::string& roles, const std::string& x) {
    return "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_message_recipient ov_r ON ov_r.message_id "
           "= "
           "ov_m.id JOIN v_participant ov_p ON ov_p.id = ov_r.participant_id WHERE " +
           l + " AND ov_r.role IN (" + roles + ") AND " + x + ")";
  };
  // The account to which a contact's address link is limited, or NULL when it holds everywhere.
  // Confirmation by the user lifts the limit: Alice's link to participant 10 has source account 1
  // but user_confirmed = 1, so it gives NULL. Dave's two links give 2 and 1.
  const auto sa = [](const std::string& x) {
    return "(CASE WHEN " + x + ".user_confirmed = 1 OR " + x +
           ".source_account_id IS NULL THEN NULL ELSE " + x + ".source_account_id END)";
  };
  // From a matching address to all addresses of the same contact: ov_cb is the link whose address
  // matches the pattern, ov_ca the link whose participant is returned. Searching "alice.private"
  // matches participant 10 and returns 1 and 10. Both links must be confirmed and the contact not
  // merged away.
  const auto sel = [](const std::string& columns, const std::string& condition) {
    return "SELECT " + columns +
           " FROM v_contact_address ov_ca JOIN v_contact ov_c ON ov_c.id = ov_ca.contact_id JOIN "
           "v_contact_address ov_cb ON ov_cb.contact_id = ov_ca.contact_id JOIN v_participant "
           "ov_pb "
           "ON ov_pb.id = ov_cb.participant_id WHERE ov_c.merged_into IS NULL AND ov_ca.confirmed "
           "= 1 AND ov_cb.confirmed = 1 AND " +
           condition + " AND orvel_fold(ov_pb.value_norm) LIKE ? ESCAPE '\\'";
  };
  const std::string sa_a = sa("ov_ca");
  const std::string sa_b = sa("ov_cb");
  // Both links hold everywhere, so the participant alone is enough and no account has to be
  // compared.
  const std::string d = sel("ov_ca.participant_id", sa_a + " IS NULL AND " + sa_b + " IS NULL");
  // At least one link is limited to an account, and two limits must agree. The pair returned holds
  // the participant and that account. For "dave@corp" the matching link is limited to account 1
  // and Dave's home link to account 2, so only (9, 1) comes out.
  const std::string g = sel("ov_ca.participant_id, COALESCE(" + sa_a + ", " + sa_b + ")",
                            "(" + sa_a + " IS NOT NULL OR " + sa_b + " IS NOT NULL) AND (" + sa_a +
                                " IS NULL OR " + sa_b + " IS NULL OR " + sa_a + " = " + sa_b + ")");
  // The second test compares participant and conversation account together, which keeps a link
  // learned in one account from counting in another. Each of the two lists brings one placeholder.
  const std::string h =
      "(ov_p.id IN (" + d + ") OR (ov_p.id, " + a + ".account_id) IN (" + g + "))";
  const std::string any_roles = "'to', 'cc', 'bcc'";
  // The confirmed addresses of one contact, empty if that contact was merged into another. The
  // contact case uses this text for the sender and again for the recipients, so the id is bound
  // twice.
  const std::string s =
      "SELECT ov_ca.participant_id FROM v_contact_address ov_ca JOIN v_contact ov_c ON ov_c.id = "
      "ov_ca.contact_id WHERE ov_ca.contact_id = ? AND ov_ca.confirmed = 1 AND ov_c.merged_into "
      "IS NULL";
  // What the search text "X" becomes once it is lowered and wrapped. The label case binds a bare
  // "x" instead, as it compares for equality.
  const SqlParam pattern = "%x%";
  const struct {
    const char* what;
    Pred pred;
    std::string sql;
    std::vector<SqlParam> params;
  } cases[] = {
      {"snoozed until", Pred::SnoozedUntilSet{}, "t.snoozed_until IS NOT NULL", {}},
      {"from participants",
       Pred::FromParticipants{{9}},
       "t.from_participant IN (?)",
       {SqlParam::Int{9}}},
      {"account address",
       Pred::AccountAddress{"X"},
       "EXISTS (SELECT 1 FROM account ov_acc WHERE ov_acc.id = t.account_id AND "
       "orvel_fold(ov_acc.address) LIKE ? ESCAPE '\\')",
       {pattern}},
      {"subject",
       Pred::Subject{"X"},
       "EXISTS (SELECT 1 FROM message ov_m WHERE " + l +
           " AND orvel_fold(COALESCE(ov_m.subject, '')) LIKE ? ESCAPE '\\')",
       {pattern}},
      {"full text",
       Pred::Fts{"\"X\""},
       "EXISTS (SELECT 1 FROM message ov_m WHERE " + l +
           " AND ov_m.id IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?))",
       {SqlParam::Text{"\"X\""}}},
      {"filename",
       Pred::Filename{"X"},
       "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_attachment ov_at ON ov_at.message_id = ov_m.id "
       "WHERE " +
           l + " AND orvel_fold(ov_at.filename_safe) LIKE ? ESCAPE '\\')",
       {pattern}},
      {"label",
       Pred::Label{"X"},
       "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_message_labels_effective ov_el ON "
       "ov_el.message_id = ov_m.id JOIN v_label ov_l ON ov_l.id = ov_el.label_id WHERE " +
           l + " AND (orvel_fold(ov_l.name) = ? OR orvel_fold(ov_l.role) = ?))",
       {"x", "x"}},
      {"has outgoing",
       Pred::HasOutgoing{},
       "EXISTS (SELECT 1 FROM message ov_m WHERE " + l +
           " AND ov_m.is_outgoing = 1 AND NOT EXISTS (SELECT 1 FROM v_message_label ov_dml JOIN "
           "v_label ov_dl ON ov_dl.id = ov_dml.label_id WHERE ov_dml.message_id = ov_m.id AND "
           "ov_dl.role = 'draft'))",
       {}},
      {"size",
       Pred::Size{Cmp::kLt, 10},
       "EXISTS (SELECT 1 FROM message ov_m WHERE " + l + " AND ov_m.size < ?)",
       {std::int64_t{10}}},
      {"view member",
       Pred::ViewMember{3},
       "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_view_membership ov_vm ON ov_vm.message_id = "
       "ov_m.id WHERE " +
           l + " AND ov_vm.view_id = ? AND ov_vm.yes = 1)",
       {std::int64_t{3}}},
      {"label id",
       Pred::LabelId{4},
       "EXISTS (SELECT 1 FROM v_message ov_m JOIN v_message_labels_effective ov_el ON "
       "ov_el.message_id = ov_m.id WHERE " +
           l +
           " AND ov_el.label_id = ? AND (EXISTS (SELECT 1 FROM v_label ov_fl WHERE ov_fl.id = "
           "ov_el.label_id AND ov_fl.role IN ('trash', 'spam')) OR NOT EXISTS (SELECT 1 FROM "
           "v_message_labels_effective ov_bl JOIN v_label ov_bn ON ov_bn.id = ov_bl.label_id WHERE "
           "ov_bl.message_id = ov_m.id AND ov_bn.role IN ('trash', 'spam'))))",
       {std::int64_t{4}}},
      {"contact",
       Pred::Contact{5},
       "EXISTS (SELECT 1 FROM message ov_m WHERE " + l + " AND (ov_m.from_participant IN (" + s +
           ") OR EXISTS (SELECT 1 FROM v_message_recipient ov_r WHERE ov_r.message_id = ov_m.id "
           "AND ov_r.participant_id IN (" +
           s + "))))",
       {std::int64_t{5}, std::int64_t{5}}},
      {"from", address(AddressRole::kFrom, "X"), from(f), {pattern, pattern}},
      {"to", address(AddressRole::kTo, "X"), rcpt("'to'", r), {pattern, pattern}},
      {"cc", address(AddressRole::kCc, "X"), rcpt("'cc'", r), {pattern, pattern}},
      {"any", address(AddressRole::kAny, "X"), "(" + from(f) + " OR " + rcpt(any_roles, r) + ")",
       std::vector<SqlParam>(4, pattern)},
      {"person", address(AddressRole::kPerson, "X"),
       "(" + from("(" + f + " OR " + h + ")") + " OR " +
           rcpt(any_roles, "(" + r + " OR " + h + ")") + ")",
       std::vector<SqlParam>(8, pattern)},
  };
  // Text and parameters are compared separately, so a failure tells whether the SQL or the bound
  // values changed.
  for (const auto& c : cases) {
    const CompiledSql compiled = compile(c.pred, a);
    EXPECT_EQ(compiled.sql, c.sql) << c.what;
    EXPECT_EQ(compiled.params, c.params) << c.what;
  }
}

// emit_sql and push_like_param append to what the caller has already built, whereas compile starts
// from nothing. Placeholders are matched by position, so text and parameters must grow in the same
// order.
TEST(ViewCompile, BuildingBlocksAppendAndCheckTheAlias) {
  // A caller's own condition first: the predicate's parameters follow its placeholders.
  std::string sql = "ci.id = ? AND ";
  std::vector<SqlParam> params = {SqlParam::Int{1}};
  // The caller's 1 stays first. The subject then adds its pattern, with the underscore escaped
  // after lowering, and the label id adds 2.
  emit_sql(Pred::And{{Pred::Subject{"Ä_"}, Pred::LabelId{2}}}, "ci", sql, params);
  EXPECT_EQ(params,
            (std::vector<SqlParam>{SqlParam::Int{1}, SqlParam::Text{"%ä\\_%"}, SqlParam::Int{2}}));
  // The caller's text is left as it was, and the And opens its own parenthesis, so its parts
  // cannot regroup with what stands before them.
  EXPECT_TRUE(sql.starts_with("ci.id = ? AND (EXISTS ("));
  // One call lowers, escapes and wraps: A% is bound as %a\%%, where only the first and last
  // percent signs are wildcards.
  push_like_param(params, "A%");
  EXPECT_EQ(params.back(), SqlParam::Text{"%a\\%%"});
  // An alias that is no plain identifier never reaches the text.
  EXPECT_EQ(message_link("x; DROP TABLE message"),
            "ov_m.conversation_id = ci.conversation_id AND ov_m.deleted_at IS NULL");
  // emit_sql applies the alias rule itself, so a caller who goes around compile gets the same
  // fallback to "ci".
  std::string injected;
  std::vector<SqlParam> none;
  emit_sql(Pred::Flag{ThreadFlag::kVip}, "ov_m", injected, none);
  EXPECT_EQ(injected, "ci.vip = 1");
}

// Lowering happens when the predicate is compiled. The column side is folded in the database by
// orvel_fold, and the two must agree or a search misses text that is there.
TEST(ViewCompile, TextParametersAreLowerCasedPatterns) {
  EXPECT_EQ(compile(Pred::Subject{"Anna"}).params, (std::vector<SqlParam>{"%anna%"}));
  EXPECT_EQ(compile(Pred::Subject{"ÄRGER 50%"}).params, (std::vector<SqlParam>{"%ärger 50\\%%"}));
  // Full lower-casing, not ASCII-only; the final sigma is context-sensitive.
  EXPECT_EQ(compile(Pred::Filename{"ΟΔΟΣ"}).params, (std::vector<SqlParam>{"%οδος%"}));
  // A label is compared whole, so its text gets no wildcards or escapes. It is bound once for the
  // name and once for the role.
  EXPECT_EQ(compile(Pred::Label{"Work/ÜBER"}).params,
            (std::vector<SqlParam>{"work/über", "work/über"}));
  // The full mapping: the dotted capital I gains its combining dot, sharp s stays, the Kelvin
  // sign becomes k; escaping follows the lowering.
  EXPECT_EQ(compile(Pred::Subject{"İSTANBUL_ß"}).params,
            (std::vector<SqlParam>{"%i\u0307stanbul\\_ß%"}));
  EXPECT_EQ(compile(Pred::Label{"\u212A\u00D6"}).params, (std::vector<SqlParam>{"kö", "kö"}));
  // The full-text query goes unchanged: it is already in the index's syntax.
  EXPECT_EQ(compile(Pred::Fts{"\"Budget\""}).params, (std::vector<SqlParam>{"\"Budget\""}));
  // An address condition takes two patterns, one for the address and one for the name. Searching
  // any role joins a sender part and a recipient part, which makes four. A person search adds the
  // two contact lists to each part, so 2 x (2 + 2) = 8.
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

// The expected ids must be listed in ascending order, because select sorts them and the vectors
// are compared element by element.
struct RowsCase {
  const char* what;
  Pred pred;
  Ids expected;
};

// Every conversation id in the fixture. A conversation added to kRows has to be added here, and to
// each case below whose condition it meets.
const Ids kAll{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// Runs each alternative against the fixture's rows, so it also proves that the compiled text fits
// the real schema and that its parameters match its placeholders in number; select throws if
// either is not so.
TEST(ViewCompile, SelectsTheRightRows) {
  // Many cases rest on one row that must stay out. Label 4 is on 101, 801 and 902, but 801 is also
  // in trash and 902 is deleted: the id search gives 1, while the name search, which does not skip
  // trash, gives 1 and 8. Message 902 is also the largest, yet "size above" leaves out 9. The
  // search for "win@spam" finds 6, 7 and 12 by address and not 11, whose sender shares only the
  // merged contact 3.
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
  // One database serves all cases, since select only reads.
  ConvIndexDb db;
  for (const auto& c : cases) {
    EXPECT_EQ(db.select(compile(c.pred)), c.expected) << c.what << "\n" << compile(c.pred).sql;
    // The second way of reading labels may change the text but not the rows, for any alternative,
    // with or without labels in it.
    const auto per_message = compile(c.pred, "ci", LabelReads::kPerMessage);
    EXPECT_EQ(db.select(per_message), c.expected) << c.what << "\n" << per_message.sql;
  }
}

// Labels read per message must follow every intent as the effective-label view does.
TEST(ViewCompile, LabelIntentsCountTheSameWhicheverWayLabelsAreRead) {
  ConvIndexDb db;
  // An intent with desired 1 adds the label and one with 0 takes it away, on top of what
  // message_label holds. Pending, in-flight and delivered intents count; a failed one does not.
  db.exec(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES "
      "(101, 4, 0, 'a', 1, 'pending', 0), "     // removes the user label from 1
      "(401, 4, 1, 'a', 1, 'in_flight', 0), "   // adds it to 4
      "(501, 4, 1, 'a', 1, 'failed', 0), "      // failed: 5 keeps what the provider said
      "(1401, 4, 1, 'a', 1, 'pending', 0), "    // adds it to 14 ...
      "(1401, 2, 1, 'a', 1, 'delivered', 0), "  // ... which it also moves to trash
      "(701, 3, 0, 'a', 1, 'delivered', 0)");   // takes 7 out of spam
  // Conversation 14 gains both label 4 and trash, so the id search drops it while the name search
  // keeps it. Conversation 8 differs in the same way through its stored trash label. Conversation
  // 1 loses label 4 and 5 never gains it, which leaves 4 alone for the id and 4, 8 and 14 for the
  // name.
  const RowsCase cases[] = {
      {"label id follows intents, trash still wins", Pred::LabelId{4}, {4}},
      {"trash added by an intent", Pred::LabelId{2}, {8, 14}},
      {"spam removed by an intent", Pred::LabelId{3}, {}},
      {"label by name follows intents", Pred::Label{"projekte/übersicht"}, {4, 8, 14}},
      {"label by role follows intents", Pred::Label{"trash"}, {8, 14}},
      {"inside a larger condition",
       Pred::And{{Pred::Or{{Pred::LabelId{4}, Pred::LabelId{2}}}, Pred::Accounts{{1}}}},
       {4, 8, 14}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.select(compile(c.pred)), c.expected) << c.what;
    EXPECT_EQ(db.select(compile(c.pred, "ci", LabelReads::kPerMessage)), c.expected) << c.what;
  }
}

// Each intent state, on live and deleted messages, as both label reads see it: one case per
// database, so that each intent is the only change from the fixture. Label 4 is on messages
// 101 (conversation 1, beside 102), 801 (conversation 8, in trash) and the deleted 902
// (conversation 9); Family (label 6, account 2) on 301 (conversation 3).
TEST(ViewCompile, EveryIntentStateCountsOnLiveMessagesOnly) {
  // In the negated case, account 1 has every conversation but 3, 10, 12 and 17. Conversation 1
  // comes in because its label is removed and 13 goes out because it gains one. Conversations 8
  // and 9 stay in, as a trashed or deleted message does not count as carrying label 4.
  const struct {
    const char* what;
    const char* intents;  // (message, label, desired, state)
    Pred pred;
    Ids expected;
  } cases[] = {
      {"pending removal", "(301, 6, 0, 'pending')", Pred::Label{"family"}, {}},
      {"in-flight removal", "(301, 6, 0, 'in_flight')", Pred::Label{"family"}, {}},
      {"delivered removal", "(301, 6, 0, 'delivered')", Pred::Label{"family"}, {}},
      {"failed removal", "(301, 6, 0, 'failed')", Pred::Label{"family"}, {3}},
      {"pending addition", "(1001, 6, 1, 'pending')", Pred::Label{"family"}, {3, 10}},
      {"in-flight addition", "(1001, 6, 1, 'in_flight')", Pred::Label{"family"}, {3, 10}},
      {"delivered addition", "(1001, 6, 1, 'delivered')", Pred::Label{"family"}, {3, 10}},
      {"failed addition", "(1001, 6, 1, 'failed')", Pred::Label{"family"}, {3}},
      {"addition of a label shown", "(301, 6, 1, 'pending')", Pred::Label{"family"}, {3}},
      {"addition on a deleted message", "(902, 6, 1, 'pending')", Pred::Label{"family"}, {3}},
      {"trash added to a deleted message", "(902, 2, 1, 'in_flight')", Pred::LabelId{2}, {8}},
      {"trash removed by an intent", "(801, 2, 0, 'pending')", Pred::LabelId{4}, {1, 8}},
      {"trash removed, by role", "(801, 2, 0, 'delivered')", Pred::Label{"trash"}, {}},
      {"removed from one message, added to another",
       "(101, 4, 0, 'pending'), (102, 4, 1, "
       "'in_flight')",
       Pred::LabelId{4},
       {1}},
      {"removed from every message", "(101, 4, 0, 'in_flight')", Pred::LabelId{4}, {}},
      {"under a negation",
       "(101, 4, 0, 'pending'), (1301, 4, 1, 'pending')",
       Pred::And{{Pred::Not{Pred::LabelId{4}}, Pred::Accounts{{1}}}},
       {1, 2, 4, 5, 6, 7, 8, 9, 11, 14, 15, 16, 18, 19}},
  };
  for (const auto& c : cases) {
    ConvIndexDb db;
    // The intents are spliced in as rows of a VALUES list, whose columns SQLite names column1 to
    // column4. The remaining columns get the same filler in every case, as only message, label,
    // desired and state vary here.
    db.exec(
        "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, version, "
        "next_at) SELECT column1, column2, column3, column4, 'a', 1, 0 FROM (VALUES " +
        std::string(c.intents) + ")");
    EXPECT_EQ(db.select(compile(c.pred)), c.expected) << c.what;
    EXPECT_EQ(db.select(compile(c.pred, "ci", LabelReads::kPerMessage)), c.expected) << c.what;
  }
}

// Other areas' rows are read through the views they publish. The engine flattens such a view
// into the statement, so each alternative keeps the plan it has over the tables themselves:
// no view built whole, the same steps in the same order, the same indexes. A view where the
// engine would plan otherwise (an EXISTS over one relation, which runs as a join only over a
// table) shows here as a different plan.
TEST(ViewCompile, PublishedViewsKeepThePlansOfTheirTables) {
  ConvIndexDb db;
  // The names come from the connection itself, so a newly published view is covered without a
  // change here.
  const auto published = db.temporary_views();
  // The same text with every published view replaced by its table.
  const auto over_tables = [&](const std::string& sql) {
    // Group 1 is the keyword and group 2 the name without its v_ prefix, so "JOIN v_label ov_l"
    // becomes "JOIN label ov_l". The alias stays, and with it every column reference in the
    // statement.
    static const std::regex relation(R"(\b(FROM|JOIN) v_(\w+) )");
    std::string out;
    std::size_t at = 0;
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), relation);
         it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      // A name that merely begins with v_ but is not among the published views is copied
      // unchanged.
      const bool view = std::ranges::find(published, "v_" + m[2].str()) != published.end();
      // `at` marks the end of the last match. The text between matches is copied first, then the
      // replacement, and the rest after the final match is added on return.
      out += sql.substr(at, static_cast<std::size_t>(m.position(0)) - at);
      out += view ? m[1].str() + " " + m[2].str() + " " : m[0].str();
      at = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    return out + sql.substr(at);
  };
  // The plan's steps. Those that read rows name the table under a view, or the table's
  // alias; subqueries are numbered as the engine met them, views among them.
  const auto steps = [&](const std::string& sql) {
    // Only the name after the keyword is blanked. The remainder of the line, including the index
    // used and its constraints, still takes part in the comparison.
    static const std::regex reads(R"(\b(SEARCH|SCAN|BLOOM FILTER ON) \w+)");
    static const std::regex numbered(R"(SUBQUERY \d+)");
    std::vector<std::string> out;
    for (const auto& line : db.plan(sql)) {
      // A view's own name appears in the plan only if the engine did not flatten it. The name must
      // be followed by a space or end the line, so that v_message is not found inside
      // v_message_label.
      for (const auto& view : published) {
        EXPECT_EQ(line.find(view + " "), std::string::npos) << "built whole: " << line;
        EXPECT_FALSE(line.ends_with(" " + view)) << "built whole: " << line;
      }
      out.push_back(
          std::regex_replace(std::regex_replace(line, reads, "$1 _"), numbered, "SUBQUERY"));
    }
    return out;
  };
  // Two separate ranges, so that the plans are also compared for a statement restricted by id. Its
  // parameters are not needed: EXPLAIN QUERY PLAN describes the statement without running it, so
  // nothing is bound.
  const IdRanges ranges = {{100, 500}, {900, 1000}};
  // Only alternatives that read a published view belong here. Subject, full text and size read the
  // message table directly and would stop at the ASSERT_NE below.
  const Pred preds[] = {
      Pred::Filename{"pdf"},
      Pred::Label{"family"},
      Pred::HasOutgoing{},
      Pred::ViewMember{7},
      Pred::LabelId{4},
      Pred::Contact{1},
      address(AddressRole::kFrom, "alice"),
      address(AddressRole::kTo, "bob"),
      address(AddressRole::kCc, "me"),
      address(AddressRole::kAny, "carol"),
      address(AddressRole::kPerson, "dave"),
  };
  for (const auto& pred : preds) {
    for (const auto& where : {compile(pred), compile(pred, "ci", LabelReads::kPerMessage),
                              compile(pred, "ci", LabelReads::kPerMessage, ranges)}) {
      const std::string sql = ConvIndexDb::statement(where.sql);
      const std::string tables = over_tables(sql);
      // If nothing was replaced, both sides would be the same statement and the comparison of
      // plans would prove nothing.
      ASSERT_NE(tables, sql) << "reads no published view: " << sql;
      EXPECT_EQ(steps(sql), steps(tables)) << sql;
    }
  }
}

TEST(ViewCompile, RunsUnderTheCallersAlias) {
  ConvIndexDb db;
  const Pred pred = Pred::And{{address(AddressRole::kPerson, "alice"), Pred::Contact{1},
                               Pred::LabelId{4}, Pred::AccountAddress{"work"}}};
  // The alias is given twice, to compile and to the statement around the condition. If the two
  // differ, SQLite finds no such table name and select throws.
  EXPECT_THAT(db.select(compile(pred, "t"), "t"), ElementsAre(1));
  // A refused alias falls back to "ci", which the caller must then use.
  EXPECT_THAT(db.select(compile(pred, "ov_t"), "ci"), ElementsAre(1));
}

// The bound pattern is lowered here and the column by the store's fold: a subject searched
// by its own text must be found, whatever the casing rules its letters need.
TEST(ViewCompile, ASubjectIsFoundByItsOwnText) {
  ConvIndexDb db;
  // A doubled quote is the SQL spelling of one quote, needed because the subject is spliced into
  // the UPDATE. Each round overwrites the subject of message 101, so one database is enough.
  for (const char* subject :
       {"\u039F\u0394\u039F\u03A3", "\u0391\u03A3''\u0392", "\u0391\u03A3.", "\u0391\u03A3\u0301",
        "\u03A3", "1\u03A3", "\u03A3\u0391", "\u0130STANBUL", "\u01C5EMAL", "\u1E9E", "\u2126HM",
        "\u212AELVIN", "A\u00A0\u2007\u3000B"}) {
    SCOPED_TRACE(subject);
    db.exec(std::string("UPDATE message SET subject = '") + subject + "' WHERE id = 101");
    std::string text(subject);
    // Turns the SQL spelling back into the stored text by erasing one quote of each pair. The
    // search resumes after the quote that remains, so that quote is not paired again.
    for (auto at = text.find("''"); at != std::string::npos; at = text.find("''", at + 1)) {
      text.erase(at, 1);
    }
    EXPECT_THAT(db.select(compile(Pred::Subject{text})), ElementsAre(1));
  }
}

}  // namespace
