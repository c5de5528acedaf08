// Built-in lists, custom views and thread-list scopes, each compiled and run against the
// small conv_index database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/core/view_lists.h"
#include "orvel/query/view_sql.h"
#include "orvel/testing/expected.h"
#include "view_sql_fixture.h"

namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Ne;

using namespace orvel::core::view;
using orvel::contract::enums::SystemView;
using orvel::contract::enums::ViewKey;
using orvel::contract::ids::AccountId;
using orvel::contract::ids::ContactId;
using orvel::contract::ids::LabelId;
using orvel::contract::ids::ViewId;
using orvel::core::view::testing::ConvIndexDb;
using Ids = std::vector<std::int64_t>;
namespace common = orvel::contract::types::common;
namespace search = orvel::core::search;

// Every rule and query in these tests is parsed against this one instant and zone, so results
// cannot change with the machine's clock or local time.
const search::TimeContext kTime{orvel::core::time::TimeZone::utc(), 1718000000000};

// accounts({}) gives an optional that holds an empty list, which is not the same as std::nullopt:
// the empty list matches no thread, while nullopt leaves the accounts unrestricted.
std::optional<std::vector<AccountId>> accounts(std::initializer_list<std::int64_t> ids) {
  std::vector<AccountId> out;
  for (auto id : ids) out.emplace_back(id);
  return out;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// ConvIndexDb.
class ViewLists : public ::testing::Test {
 protected:
  // Takes the same path as a real list: the predicate is compiled to SQL with bound parameters and
  // run. The ids are compared as a vector, so their order counts as well as their set.
  Ids rows(const Pred& pred) { return db_.select(compile(pred)); }
  Ids rows(const std::optional<Pred>& pred) {
    // The failure is non-fatal, so a table loop goes on to its next case. It also keeps a missing
    // list from passing where the expected rows are empty.
    if (!pred) ADD_FAILURE() << "no list";
    return pred ? rows(*pred) : Ids{};
  }
  ConvIndexDb db_;
};

TEST_F(ViewLists, BuiltInViewsAndSections) {
  struct Case {
    const char* what;
    std::optional<Pred> pred;
    Ids expected;
  };
  using common::ListSection;
  // Thread 6 shows how the lists differ. As AI spam it is kept out of "inbox all" and appears in
  // the spam view beside 7, yet the spam section holds only 7. The "all" section leaves out just 7
  // and 8, so it still contains 6.
  const Case cases[] = {
      {"inbox all", inbox_all(), {1, 2, 3, 4, 14, 15, 16, 18, 19}},
      {"home priority", home_priority(), {2, 3, 18}},
      {"primary", system_view(SystemView::kPrimary), {1, 2, 3, 18}},
      {"urgent", system_view(SystemView::kUrgent), {2, 18}},
      {"aside", system_view(SystemView::kAside), {10}},
      {"gated", system_view(SystemView::kGated), {11}},
      {"notifications", system_view(SystemView::kNotifications), {4}},
      {"paper trail, archived one left out", system_view(SystemView::kPaperTrail), {19}},
      {"bullshit", system_view(SystemView::kBullshit), {15}},
      {"spam: AI spam in the inbox and provider spam", system_view(SystemView::kSpam), {6, 7}},
      {"blocked, without inbox condition", system_view(SystemView::kBlocked), {12}},
      {"deliveries", system_view(SystemView::kDeliveries), {14}},
      {"other", system_view(SystemView::kOther), {16}},
      {"pinned", section(ListSection::kPinned), {9}},
      {"sent, drafts are not sent", section(ListSection::kSent), {1, 13}},
      {"snoozed", section(ListSection::kSnoozed), {9}},
      {"starred", section(ListSection::kStarred), {13}},
      {"all but trash and spam",
       section(ListSection::kAll),
       {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"trash", section(ListSection::kTrash), {8}},
      {"spam section", section(ListSection::kSpam), {7}},
      {"tracking includes trash", section(ListSection::kTracking), {8}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.pred), c.expected) << c.what;
  // Drafts and outbox have no thread predicate at all. The result is nullopt rather than a
  // predicate that matches nothing, and callers have to tell the two apart.
  EXPECT_EQ(section(ListSection::kDrafts), std::nullopt);
  EXPECT_EQ(section(ListSection::kOutbox), std::nullopt);
}

// Member order decides the SQL text that callers cache and compare, so the built-in lists
// are pinned down as values.
TEST_F(ViewLists, BuiltInListsHaveTheirMembersInOrder) {
  const auto f = [](ThreadFlag x) { return Pred{Pred::Flag{x}}; };
  const auto p = [](std::vector<Placement> x) { return Pred{Pred::Placement{std::move(x)}}; };
  // The condition shared by the pinned, sent, starred and "all" sections. It drops only trash and
  // provider spam, so snoozed or AI-spam threads stay in them.
  const Pred base = Pred::Not{p({Placement::kTrash, Placement::kSpam})};
  const Pred inbox = f(ThreadFlag::kInInbox);
  struct Case {
    const char* what;
    std::optional<Pred> actual;
    Pred expected;
  };
  using common::ListSection;
  // Predicates compare member by member, including the placements inside one list. Swapping kAside
  // and kGated would select the same rows but fail here.
  const Case cases[] = {
      {"inbox all", inbox_all(),
       Pred::And{{inbox, Pred::Not{p({Placement::kAside, Placement::kGated, Placement::kBlocked,
                                      Placement::kSnoozed, Placement::kAiSpam, Placement::kSpam,
                                      Placement::kTrash})}}}},
      {"home priority", home_priority(),
       Pred::And{{inbox, p({Placement::kPrimary}),
                  Pred::Or{{f(ThreadFlag::kUrgent), f(ThreadFlag::kVip)}}}}},
      {"urgent", system_view(SystemView::kUrgent),
       Pred::And{{inbox, p({Placement::kPrimary}), f(ThreadFlag::kUrgent)}}},
      {"deliveries", system_view(SystemView::kDeliveries),
       Pred::And{{inbox, p({Placement::kDeliveries})}}},
      {"spam", system_view(SystemView::kSpam),
       Pred::Or{{Pred::And{{inbox, p({Placement::kAiSpam})}}, p({Placement::kSpam})}}},
      {"pinned", section(ListSection::kPinned), Pred::And{{f(ThreadFlag::kPinned), base}}},
      {"sent", section(ListSection::kSent), Pred::And{{Pred::HasOutgoing{}, base}}},
      {"starred", section(ListSection::kStarred), Pred::And{{f(ThreadFlag::kStarred), base}}},
      {"all", section(ListSection::kAll), base},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  // claimed(): the inbox, the claims, and never VIP or urgent threads.
  const CustomViews one(
      {*CustomView::from_def(ViewId{5}, "prompt", std::nullopt, std::nullopt, true, true, kTime)});
  // Urgent and VIP sit in one Or under a single Not, not in two separate Nots; the comparison
  // below depends on that shape.
  const Pred not_vip_or_urgent = Pred::Not{Pred::Or{{f(ThreadFlag::kVip), f(ThreadFlag::kUrgent)}}};
  // Kept in a named variable because inbox_members refers into it; taking the reference from a
  // temporary would leave it dangling.
  const Pred all_inbox = inbox_all();
  // std::get throws if inbox_all() is no longer an And at its top level, which fails the test
  // before the members are indexed.
  const auto& inbox_members = std::get<Pred::And>(all_inbox.node).all;
  // The two inbox members are spliced into one flat And instead of being nested, and a single
  // claim stands bare, without an Or around it.
  EXPECT_EQ(
      one.claimed(),
      (Pred::And{{inbox_members[0], inbox_members[1], Pred::ViewMember{5}, not_vip_or_urgent}}));
}

TEST_F(ViewLists, BuiltInPredicatesAreSimplified) {
  // Tracking carries no trash condition, so its And would have one member; it must come out as the
  // bare flag.
  EXPECT_EQ(section(common::ListSection::kTracking), Pred{Pred::Flag{ThreadFlag::kTracked}});
  EXPECT_EQ(compile(home_priority()).sql,
            "(ci.in_inbox = 1 AND ci.placement IN (?) AND (ci.urgent = 1 OR ci.vip = 1))");
  // With no account list the predicate comes back unchanged as a value, so its SQL text stays the
  // same too.
  EXPECT_EQ(restrict_accounts(inbox_all(), std::nullopt), inbox_all());
  EXPECT_EQ(rows(restrict_accounts(inbox_all(), accounts({}))), Ids{});
}

// The user's views in bar order: a hidden rule view, two visible rule views, a rule that
// does not parse, an activated and a dormant prompt view.
CustomViews user_views() {
  // The position in this vector is the bar order used for claims, not the id: view 7 comes after
  // views 10 to 40.
  std::vector<CustomView> list;
  const auto add = [&](std::int64_t id, std::string_view kind,
                       const std::optional<std::string>& rule, bool activated, bool visible) {
    auto view =
        CustomView::from_def(ViewId{id}, kind, rule, std::nullopt, activated, visible, kTime);
    // from_def returns nullopt for a kind it does not accept, and such an entry is left out of the
    // list.
    if (view) list.push_back(std::move(*view));
  };
  // The rule views pass false for activated and still list threads, so activation matters for
  // prompt views only.
  add(10, "rule", "from:shop", false, false);
  add(20, "rule", "from:alice OR from:bob", false, true);
  add(30, "rule", "from:orders", false, true);
  add(40, "rule", "subject:\"open", false, true);
  add(7, "prompt", std::nullopt, true, true);
  add(8, "prompt", std::nullopt, false, true);
  // Activated and visible, so the kind alone can be the reason it is dropped.
  add(60, "manual", std::nullopt, true, true);
  return CustomViews(std::move(list));
}

TEST_F(ViewLists, CustomViewsClaimInboxThreads) {
  const CustomViews views = user_views();
  // Seven definitions go in and six views come out. The check is fatal because the next lines
  // index element 3, which is view 40.
  ASSERT_EQ(views.views().size(), 6u);             // "manual" is no custom view
  EXPECT_EQ(views.views()[3].pred, std::nullopt);  // the rule that does not parse
  EXPECT_TRUE(views.views()[3].visible);

  // View 20 claims 1 and view 30 claims 4, 14, 15 and 19. View 7 adds nothing new, since its
  // member thread is already among those.
  EXPECT_EQ(rows(views.claimed()), (Ids{1, 4, 14, 15, 19}));
  struct Case {
    std::int64_t id;
    Ids expected;
  };
  // View 20 matches mail from alice, which in the inbox is threads 1 and 18. Thread 18 is urgent,
  // so only 1 is left to claim.
  const Case own_lists[] = {
      {10, {4, 14, 15, 19}},  // hidden: lists its own threads
      {20, {1}},              // VIP and urgent threads are never claimed
      {30, {4, 14, 15, 19}},  // the hidden view before it takes nothing away
      {7, {}},                // its member thread was claimed by view 30 before it
      {8, {}},                // a dormant prompt view lists nothing
  };
  for (const auto& c : own_lists) EXPECT_EQ(rows(views.view(ViewId{c.id})), c.expected) << c.id;
  // An unreadable rule and an unknown id both give nullopt. The dormant view 8 above differs: it
  // has a predicate, which matches nothing.
  EXPECT_EQ(views.view(ViewId{40}), std::nullopt);
  EXPECT_EQ(views.view(ViewId{999}), std::nullopt);

  // Claims are taken out of the category views: primary drops 1 and keeps 2, 3 and 18, while
  // notifications, paper trail, deliveries and bullshit lose their one thread each. Urgent, spam,
  // aside, gated and blocked list the same rows as without custom views.
  const std::pair<SystemView, Ids> system[] = {
      {SystemView::kPrimary, {2, 3, 18}}, {SystemView::kNotifications, {}},
      {SystemView::kPaperTrail, {}},      {SystemView::kDeliveries, {}},
      {SystemView::kBullshit, {}},        {SystemView::kOther, {16}},
      {SystemView::kUrgent, {2, 18}},     {SystemView::kSpam, {6, 7}},
      {SystemView::kAside, {10}},         {SystemView::kGated, {11}},
      {SystemView::kBlocked, {12}},
  };
  for (const auto& [view, expected] : system)
    EXPECT_EQ(rows(views.system(view)), expected) << int(view);
}

TEST_F(ViewLists, ViewOrderDecidesWhichViewClaimsFirst) {
  std::vector<CustomView> list;
  // Both rules match the same four inbox threads, as views 30 and 10 show above, so only the order
  // can decide which view gets them.
  for (auto [id, rule] : {std::pair{1, "from:orders"}, std::pair{2, "from:shop"}}) {
    list.push_back(*CustomView::from_def(ViewId{id}, "rule", std::string(rule), std::nullopt, false,
                                         true, kTime));
  }
  const CustomViews views(std::move(list));
  EXPECT_EQ(rows(views.view(ViewId{1})), (Ids{4, 14, 15, 19}));
  EXPECT_EQ(rows(views.view(ViewId{2})), Ids{});
  EXPECT_EQ(rows(CustomViews{}.claimed()), Ids{});
  // Compared as a predicate and not by rows: with no custom views, no empty claim condition may be
  // added to the built-in list.
  EXPECT_EQ(CustomViews{}.system(SystemView::kPrimary), system_view(SystemView::kPrimary));
}

TEST_F(ViewLists, CustomViewAccountScope) {
  // The rule text is passed for prompt views too, where it has no effect: their predicate is built
  // from membership, activation and accounts.
  const auto scoped = [](std::string_view kind, bool activated,
                         const std::optional<std::vector<AccountId>>& scope) {
    return *CustomView::from_def(ViewId{8}, kind, std::string("is:unread"), scope, activated, true,
                                 kTime);
  };
  EXPECT_EQ(rows(CustomViews({scoped("rule", false, accounts({1}))}).view(ViewId{8})), Ids{1});
  EXPECT_EQ(rows(CustomViews({scoped("rule", false, accounts({2}))}).view(ViewId{8})), Ids{});
  // A dormant prompt view collapses to False, and the account condition is not kept beside it.
  EXPECT_EQ(scoped("prompt", false, accounts({1})).pred, Pred{Pred::False{}});
  EXPECT_EQ(scoped("prompt", true, std::nullopt).pred, Pred{Pred::ViewMember{8}});
  // Membership comes first and the accounts second; a different order would be a different value
  // and a different SQL text.
  const Pred scoped_member = Pred::And{{Pred::ViewMember{8}, Pred::Accounts{{1}}}};
  EXPECT_EQ(scoped("prompt", true, accounts({1})).pred, scoped_member);
}

// The key text is passed on as given, so malformed keys reach scope_predicate as well.
common::ThreadListScope view_scope(const char* key,
                                   std::optional<std::vector<AccountId>> ids = std::nullopt) {
  return common::ScopeView{ViewKey{key}, std::move(ids)};
}
common::ThreadListScope search_scope(const char* query,
                                     std::optional<std::vector<AccountId>> ids = std::nullopt) {
  return common::ScopeSearch{query, std::move(ids)};
}

TEST_F(ViewLists, ScopesToRows) {
  using common::ListSection;
  struct Case {
    const char* what;
    common::ThreadListScope scope;
    Ids expected;
  };
  // The number in a custom key is read as a decimal, so "v:20", "v:+20" and "v:0020" all name view
  // 20. Alice has threads 1, 8 and 18: the contact scope lists all three, a plain search drops 8
  // because it is in trash, and in:trash returns only 8.
  const Case cases[] = {
      {"view all", view_scope("all"), {1, 2, 3, 4, 14, 15, 16, 18, 19}},
      {"view all in one account", view_scope("all", accounts({2})), {3}},
      {"view all, no accounts", view_scope("all", accounts({})), {}},
      {"built-in view key loses claims", view_scope("primary"), {2, 3, 18}},
      {"custom view key", view_scope("v:20"), {1}},
      {"custom view key with plus", view_scope("v:+20"), {1}},
      {"custom view key with zeros", view_scope("v:0020"), {1}},
      {"system", common::ScopeSystem{SystemView::kUrgent, accounts({1})}, {2, 18}},
      {"system category", common::ScopeSystem{SystemView::kNotifications, std::nullopt}, {}},
      {"section", common::ScopeSection{ListSection::kSent, std::nullopt}, {1, 13}},
      {"section in one account",
       common::ScopeSection{ListSection::kAll, accounts({2})},
       {3, 10, 12, 17}},
      {"folder", common::ScopeFolder{AccountId{1}, LabelId{4}}, {1}},
      {"folder of another account", common::ScopeFolder{AccountId{2}, LabelId{4}}, {}},
      {"search keeps out trash", search_scope("from:alice"), {1, 18}},
      {"search in trash", search_scope("from:alice in:trash"), {8}},
      {"search in one account", search_scope("from:alice", accounts({2})), {}},
      {"empty search",
       search_scope(""),
       {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"search with errors uses what was read", search_scope("is:bogus from:alice"), {1, 18}},
      {"contact", common::ScopeContact{ContactId{1}}, {1, 8, 18}},
      {"home priority", common::ScopeHomePriority{std::nullopt}, {2, 3, 18}},
      {"home priority in one account", common::ScopeHomePriority{accounts({1})}, {2, 18}},
  };
  // The custom views are in force here, which is why the primary scope has no thread 1 and
  // notifications is empty.
  const CustomViews views = user_views();
  for (const auto& c : cases) {
    // The last argument is the strict flag. When false, search errors are tolerated and the
    // readable terms are used.
    auto pred = scope_predicate(c.scope, kTime, views, false);
    // Fatal, because the next line dereferences the result. That result is itself an optional, so
    // a scope without a list fails in rows().
    ASSERT_THAT(pred, IsOk()) << c.what;
    EXPECT_EQ(rows(*pred), c.expected) << c.what;
  }
}

TEST_F(ViewLists, ScopesWithoutList) {
  const CustomViews views = user_views();
  // Views 7 and 20 exist, so "v:7x" and "v: 20" fail only because the whole text after the prefix
  // must be a number. The twenty-digit key does not fit in 64 bits. Built-in keys must match
  // exactly, including case and blanks.
  const common::ThreadListScope cases[] = {
      view_scope("v:"),
      view_scope("v:+"),
      view_scope("v:7x"),
      view_scope("v:40"),   // a rule view whose rule does not parse
      view_scope("v:999"),  // no such view
      view_scope("v:99999999999999999999"),
      view_scope("v: 20"),
      view_scope("Primary"),
      view_scope(" all"),
      view_scope("inbox"),
      common::ScopeSection{common::ListSection::kDrafts, std::nullopt},
      common::ScopeSection{common::ListSection::kOutbox, accounts({1})},
  };
  for (const auto& scope : cases) {
    // Having no list is a successful result that holds nullopt, not an error, even with the strict
    // flag set.
    EXPECT_THAT(scope_predicate(scope, kTime, views, true), IsOkAndHolds(std::nullopt))
        << orvel::contract::to_text(scope).value_or("?");
  }
}

TEST_F(ViewLists, SearchErrorsOnlyWhenStrict) {
  const CustomViews views;
  // The same query lists alice's threads when not strict. Here the one unknown term is enough to
  // fail it, although the rest is readable.
  EXPECT_THAT(
      scope_predicate(search_scope("is:bogus from:alice"), kTime, views, true),
      ErrorIs(ElementsAre(Field(&orvel::core::search::SearchParseError::reason, "unknown_is"))));

  // Errors and nothing readable: an empty list, whatever the accounts.
  EXPECT_THAT(scope_predicate(search_scope("from:", accounts({1})), kTime, views, false),
              IsOkAndHolds(Pred{Pred::False{}}));
  // The positions 0 and 5 cover the whole text "from:", which is five characters long.
  EXPECT_THAT(scope_predicate(search_scope("from:"), kTime, views, true),
              ErrorIs(ElementsAre(orvel::core::search::SearchParseError{0, 5, "empty_value"})));
}

TEST_F(ViewLists, SignedViewNumbers) {
  std::vector<CustomView> list;
  // The smallest 64-bit value has no positive counterpart, so a parser that reads the digits first
  // and negates them afterwards would overflow on it.
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5}}) {
    list.push_back(*CustomView::from_def(ViewId{id}, "rule", std::string("is:unread"), std::nullopt,
                                         false, true, kTime));
  }
  const CustomViews views(std::move(list));
  // Only the presence of a list is checked. Both views have the same rule, and the point is that
  // their negative keys find them.
  for (const char* key : {"v:-9223372036854775808", "v:-5"}) {
    EXPECT_THAT(scope_predicate(view_scope(key), kTime, views, false),
                IsOkAndHolds(Ne(std::nullopt)))
        << key;
  }
  // One below the smallest value does not fit, so the key names no view; it must not wrap round to
  // another id.
  EXPECT_THAT(scope_predicate(view_scope("v:-9223372036854775809"), kTime, views, false),
              IsOkAndHolds(std::nullopt));
}

}  // namespace
