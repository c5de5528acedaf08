// Target selection over a real mailbox: each target type, the bound of one selection, the
// account scopes of the list and the caller, fan-out over copies, exclusions and
// read-only mailboxes.
#include "orvel/actions/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../fixture.h"

namespace orvel::actions {
namespace {

using contract::actions::FanOut;
using contract::actions::Target;
using contract::actions::ViewSelection;
using contract::error::ApiError;
using contract::error::ErrorCode;
using contract::ids::AccountId;
using contract::ids::MessageId;
using contract::ids::ThreadId;
using kernel::Caller;
using testing::ErrorIs;
using testing::IsOkAndHolds;
using testing::Mail;
namespace target = contract::actions::target;
namespace common = contract::types::common;
using Ids = std::vector<std::int64_t>;

// The largest revision there is, so a selection built with it shuts out no row for being too new.
// Tests of the revision cut-off pass a smaller value instead.
constexpr std::int64_t kAnyRev = std::numeric_limits<std::int64_t>::max();

// The emplace() runs before the loop so that an empty list still gives an engaged optional.
// limited_to({}) is therefore a caller who may see no mailbox, quite different from
// Caller::ui("main"), which the tests use as a caller without an account limit.
Caller limited_to(const Ids& ids) {
  auto caller = Caller::ui("main");
  caller.accounts.emplace();
  for (auto id : ids) caller.accounts->emplace_back(id);
  return caller;
}

// Always returns an engaged optional: accounts({}) is a scope with no mailboxes, while
// std::nullopt is no scope at all. The "empty view scope" cases depend on this difference.
std::optional<std::vector<AccountId>> accounts(const Ids& ids) {
  std::vector<AccountId> out;
  for (auto id : ids) out.emplace_back(id);
  return out;
}

// Keeps the order and any duplicates, so comparing its result with an Ids literal also checks the
// order and that nothing comes twice.
template <class Id>
Ids raw(const std::vector<Id>& ids) {
  Ids out;
  for (const auto& id : ids) out.push_back(id.value());
  return out;
}

// Ids go in as given, unsorted and with duplicates, so a test can check what resolving does with
// them.
Target threads(const Ids& ids) {
  target::Threads t;
  for (auto id : ids) t.thread_ids.emplace_back(id);
  return t;
}

Target messages(const Ids& ids) {
  target::Messages t;
  for (auto id : ids) t.message_ids.emplace_back(id);
  return t;
}

// Stands for ticking "all" in a list: the scope says which list, exclude holds the conversations
// unticked again, and until is the last revision of the list that the user saw.
Target select_all(common::ThreadListScope scope, const Ids& exclude = {},
                  std::int64_t until = kAnyRev) {
  ViewSelection selection{std::move(scope), contract::wire::Rev(until), {}};
  for (auto id : exclude) selection.exclude.emplace_back(id);
  return target::Selection{std::move(selection)};
}

contract::enums::ViewKey view_key(std::string key) {
  return contract::enums::ViewKey(std::move(key));
}

// Without an argument the section spans all mailboxes. With accounts({...}) the list itself is
// narrowed, which is separate from the caller's limit and from the view argument of resolve().
common::ThreadListScope all_section(std::optional<std::vector<AccountId>> ids = std::nullopt) {
  return common::ScopeSection{common::ListSection::kAll, std::move(ids)};
}

class SelectionTest : public testing::MailboxTest {
 protected:
  // Runs the real selection inside the fixture's query(), with a fixed time and UTC so that no
  // result depends on the machine's clock or zone. The defaults are the plain case: no fan-out, a
  // caller without an account limit and no view scope (the empty braces give nullopt, not an empty
  // list).
  Result<ResolvedTarget> resolve(const Target& t, FanOut fan_out = FanOut::kThis,
                                 const Caller& caller = Caller::ui("main"),
                                 std::optional<std::vector<AccountId>> view = {}) {
    return query([&](const store::Connection& c) {
      return selection::resolve(c, caller, t, fan_out, view, kNow, core::time::TimeZone::utc());
    });
  }
};

// Three mailboxes; one message exists as a copy in each (a cluster of three conversations),
// and each mailbox also holds a conversation of its own.
class CopiesTest : public SelectionTest {
 protected:
  void SetUp() override {
    // Accounts are filled in turn, the shared conversation before the own one, so ids rise in that
    // order. The expected lists below rely on it, since resolved threads come back ascending.
    for (std::int64_t a : {1, 2, 3}) {
      add_account(a);
      // The equal last value, 77, ties the three mails together as copies. The mails named "own"
      // leave it out and so have none.
      shared_[a] = mail({a, "shared", 2'000, false, true, 77}).second;
      own_[a] = mail({a, "own", 1'000}).second;
    }
  }
  // Conversation ids keyed by account. Only 1, 2 and 3 are filled in; operator[] with another
  // account would quietly insert and return 0, so cases must keep to these three.
  std::map<std::int64_t, std::int64_t> shared_, own_;
};

// Each case names only account 1's copy, so the other accounts in an expected list can come from
// fan-out alone.
TEST_F(CopiesTest, FanOutChoiceAndAccountScopesDecideTheCopies) {
  struct Case {
    const char* name;
    FanOut fan_out;
    Caller caller;
    // Bounds kScope and even drops the named conversation when its account is missing, but does
    // not hold back kAllCopies.
    std::optional<std::vector<AccountId>> view;
    Ids threads;  // by account of the shared copy
    Ids accounts;
    // True only where the caller's own limit hid a copy. Copies left out by the view, as in "scope
    // of the view", do not set it.
    bool outside;
  };
  const std::vector<Case> cases = {
      {"this copy only", FanOut::kThis, Caller::ui("main"), std::nullopt, {1}, {1}, false},
      {"every copy in scope",
       FanOut::kScope,
       Caller::ui("main"),
       std::nullopt,
       {1, 2, 3},
       {1, 2, 3},
       false},
      {"scope of the view",
       FanOut::kScope,
       Caller::ui("main"),
       accounts({1, 2}),
       {1, 2},
       {1, 2},
       false},
      {"all copies past the view",
       FanOut::kAllCopies,
       Caller::ui("main"),
       accounts({1}),
       {1, 2, 3},
       {1, 2, 3},
       false},
      {"all copies within the caller",
       FanOut::kAllCopies,
       limited_to({1, 3}),
       accounts({1}),
       {1, 3},
       {1, 3},
       true},
      {"empty view scope", FanOut::kScope, Caller::ui("main"), accounts({}), {}, {}, false},
      {"empty view scope, all copies",
       FanOut::kAllCopies,
       Caller::ui("main"),
       accounts({}),
       {1, 2, 3},
       {1, 2, 3},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traced for "all copies within the caller": account 1's copy fans out to accounts 1, 2 and 3,
    // the view {1} does not count, and the caller's limit {1, 3} removes account 2. That leaves
    // {1, 3} and sets outside.
    auto got = resolve(threads({shared_[1]}), c.fan_out, c.caller, c.view);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    Ids want;
    for (auto a : c.threads) want.push_back(shared_[a]);
    EXPECT_EQ(raw(got->threads), want);
    EXPECT_EQ(raw(got->accounts), c.accounts);
    EXPECT_EQ(got->outside, c.outside);
    // Each shared conversation holds one message here, so both counts must agree.
    EXPECT_EQ(got->messages.size(), want.size());
  }
}

// A conversation outside the caller's accounts is left out, and it brings in none of its
// copies, not even those in the caller's own accounts.
TEST_F(CopiesTest, RowsOutsideTheCallersAccountsSeedNoCopies) {
  struct Case {
    const char* name;
    Ids named;  // by account of the shared copy; 0 names account 1's own conversation
    FanOut fan_out;
    Ids threads;
  };
  const Case cases[] = {
      {"another account's copy", {2}, FanOut::kScope, {}},
      {"another account's copy, every copy", {2}, FanOut::kAllCopies, {}},
      {"beside a conversation of the caller's", {2, 0}, FanOut::kAllCopies, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> named;
    for (auto a : c.named) named.push_back(a == 0 ? own_[1] : shared_[a]);
    // The caller may see account 1 only. In the first two cases shared_[1] would be allowed if it
    // were named itself, yet it must not arrive by way of shared_[2].
    auto got = resolve(threads(named), c.fan_out, limited_to({1}));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    Ids want;
    for (auto a : c.threads) want.push_back(a == 0 ? own_[1] : shared_[a]);
    EXPECT_EQ(raw(got->threads), want);
    EXPECT_EQ(got->messages.size(), want.size());
    // Holds for the mixed case too: one hidden row is enough to set the flag, even when another
    // conversation is accepted.
    EXPECT_TRUE(got->outside);
  }
}

// The new mail has the account and subject of account 2's shared conversation, so it joins that
// one. With kAllCopies the result must still hold neither the copies in accounts 1 and 3 nor the
// conversation's earlier message.
TEST_F(CopiesTest, MessagesNeverFanOut) {
  auto [message, conversation] = mail({2, "shared", 3'000, false, true, 77});
  auto got = resolve(messages({message}), FanOut::kAllCopies);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(raw(got->threads), Ids{conversation});
  EXPECT_EQ(raw(got->messages), Ids{message});
}

TEST_F(CopiesTest, SelectAllExcludesUntickedThreadsEvenWhenFanOutBringsThemBack) {
  // The user unticks account 2's copy; account 1's copy fans out to it again, and it is
  // removed again. Account 3's copy is not the excluded thread and stays.
  auto got = resolve(select_all(all_section(accounts({1, 2})), {shared_[2]}), FanOut::kAllCopies);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The scope yields both conversations of accounts 1 and 2. Without shared_[2] three are left;
  // fan-out then adds shared_[2] and shared_[3], and the exclusion is applied a second time to
  // drop shared_[2].
  EXPECT_EQ(raw(got->threads), (Ids{shared_[1], own_[1], own_[2], shared_[3]}));
  // The folder scope names its one account.
  auto folder = resolve(
      select_all(common::ScopeFolder{AccountId(3), contract::ids::LabelId(label_id(3, "INBOX"))}),
      FanOut::kScope);
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  // No view is passed, yet the copies in accounts 1 and 2 stay out: under kScope the folder's
  // single account bounds the fan-out.
  EXPECT_EQ(raw(folder->threads), (Ids{shared_[3], own_[3]}));
}

// A caller whose account list is empty may see no mailbox: select-all matches no row, named
// rows lie outside and seed no copies, and senders keep no account.
TEST_F(CopiesTest, ACallerWithAnEmptyAccountListReachesNoRow) {
  auto got = resolve(select_all(all_section()), FanOut::kScope, limited_to({}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Select-all gives a plain empty result here, whereas the named row below is reported through
  // outside.
  EXPECT_EQ(*got, ResolvedTarget{});
  got = resolve(threads({shared_[1]}), FanOut::kAllCopies, limited_to({}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->threads.empty());
  EXPECT_TRUE(got->messages.empty());
  EXPECT_TRUE(got->outside);
  got = resolve(target::Senders{{contract::ids::ParticipantId(1)}}, FanOut::kThis, limited_to({}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->accounts.empty());
  EXPECT_TRUE(got->outside);
}

TEST_F(SelectionTest, TargetTypes) {
  add_account(1);
  add_account(2);
  auto [m1, t1] = mail({1, "a", 1'000});
  auto [m2, t1b] = mail({1, "a", 2'000});
  auto [m3, t2] = mail({2, "b", 1'500});
  // Pins what the rest of the test needs: mails with the same account and subject share a
  // conversation, so t1 holds both m1 and m2.
  ASSERT_EQ(t1, t1b);
  // From here m1 is the only live message of t1.
  tombstone(m2, t1);
  const auto draft = add_draft(2);

  // Threads: every live message, ascending.
  auto got = resolve(threads({t2, t1, t1}));
  ASSERT_TRUE(got.has_value());
  // t1 was named twice and after t2, but comes back once and in ascending order.
  EXPECT_EQ(raw(got->threads), (Ids{t1, t2}));
  EXPECT_EQ(raw(got->messages), (Ids{m1, m3}));
  EXPECT_EQ(raw(got->accounts), (Ids{1, 2}));

  // A deleted message still brings in its conversation, but is not acted on.
  got = resolve(messages({m2}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(raw(got->threads), Ids{t1});
  EXPECT_TRUE(got->messages.empty());

  // Senders and contacts: the ids as given, every active account the caller may touch.
  removing(2);
  got =
      resolve(target::Senders{{contract::ids::ParticipantId(9), contract::ids::ParticipantId(4)}});
  ASSERT_TRUE(got.has_value());
  // Unlike threads, these ids are neither sorted nor looked up by account: 9 stays before 4.
  EXPECT_EQ(raw(got->participants), (Ids{9, 4}));
  EXPECT_EQ(raw(got->accounts), Ids{1});
  // Account 2 is missing because it is no longer active, not because the caller may not see it, so
  // the flag stays clear.
  EXPECT_FALSE(got->outside);
  add_account(3);
  got = resolve(target::Contacts{{contract::ids::ContactId(5)}}, FanOut::kThis, limited_to({3}),
                accounts({}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(raw(got->contacts), Ids{5});
  // The empty view scope passed above has no effect on contacts; the caller's limit alone decides
  // the accounts.
  EXPECT_EQ(raw(got->accounts), Ids{3});
  // Account 1 is active but beyond this caller, which sets the flag.
  EXPECT_TRUE(got->outside);

  // A draft: its account, within the caller's.
  auto draft_id = contract::ids::DraftId(*contract::Uuid::parse(draft));
  got = resolve(target::Draft{draft_id});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->draft, draft_id);
  // Account 2 was taken out of the active ones by removing(2) above, and its draft still resolves.
  EXPECT_EQ(raw(got->accounts), Ids{2});
  // A draft is a single item, so one outside the caller's accounts is an error, where threads and
  // messages give an empty result with outside set.
  EXPECT_THAT(
      resolve(target::Draft{draft_id}, FanOut::kThis, limited_to({1})),
      ErrorIs(ApiError(ErrorCode::kPermissionDenied, "draft outside the caller's accounts")));
  EXPECT_THAT(resolve(target::Draft{contract::ids::DraftId::generate()}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "draft not found")));

  // Nothing named, nothing read.
  for (const Target& empty : {Target(target::None{}), threads({}), messages({})}) {
    got = resolve(empty, FanOut::kScope);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, ResolvedTarget{});
  }
  // Messages none of which exists are no error here; conversations are.
  auto none = resolve(messages({99'999}));
  ASSERT_TRUE(none.has_value());
  // Equal to a default result, so an unknown message id does not set outside either.
  EXPECT_EQ(*none, ResolvedTarget{});
  EXPECT_THAT(resolve(threads({99'999})),
              ErrorIs(ApiError(ErrorCode::kNotFound, "conversation not found")));
}

TEST_F(SelectionTest, CallerAccountsLeaveRowsOutside) {
  add_account(1);
  add_account(2);
  auto [m1, t1] = mail({1, "a"});
  auto [m2, t2] = mail({2, "b"});
  auto got = resolve(threads({t1, t2}), FanOut::kThis, limited_to({1}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(raw(got->threads), Ids{t1});
  // The flag reports that t2 was left out, while t1 is still selected.
  EXPECT_TRUE(got->outside);
  // All outside: no threads, no error; the apply pipeline refuses. A row that exists but
  // lies outside is still a row seen, even beside an id that does not exist.
  for (const auto& named : {threads({t2}), threads({t2, 99'999}), messages({m2})}) {
    got = resolve(named, FanOut::kThis, limited_to({1}));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got->threads.empty());
    EXPECT_TRUE(got->messages.empty());
    EXPECT_TRUE(got->accounts.empty());
    EXPECT_TRUE(got->outside);
  }
  got = resolve(messages({m1, m2}), FanOut::kThis, limited_to({1}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(raw(got->messages), Ids{m1});
  EXPECT_TRUE(got->outside);
  // A named message whose conversation was filtered out is dropped.
  got = resolve(messages({m1, m2}), FanOut::kThis, Caller::ui("main"), accounts({2}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(raw(got->messages), Ids{m2});
  // The view removed m1, not the caller's limit, so nothing counts as outside.
  EXPECT_FALSE(got->outside);
}

TEST_F(SelectionTest, SelectAllIsBoundedAtFiveThousand) {
  add_account(1);
  add_account(2);
  // Fills the bound exactly: 5,000 conversations of one message each, all in account 1. The bound
  // is inclusive, so this selection is still accepted.
  auto first = many(1, 5'000, "x");
  auto got = resolve(select_all(all_section()), FanOut::kScope);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->threads.size(), 5'000U);
  EXPECT_EQ(got->messages.size(), 5'000U);
  const ApiError too_large(ErrorCode::kValidationFailed,
                           "selection too large: narrow the selection");
  // One of them gains a copy in account 2: the 5,001st conversation.
  const auto first_copy = mail({1, "x0", 999, false, true, 1}).second;
  // The equal last value makes this a copy of the "x0" conversation. It is a conversation of its
  // own in account 2, which brings the total to 5,001.
  const auto copy = mail({2, "copy", 999, false, true, 1}).second;
  // The mail above must have joined the existing conversation. Had it opened a new one, account 1
  // alone would hold 5,001 and the checks limited to that account would fail.
  ASSERT_EQ(first_copy, first[0]);
  EXPECT_THAT(resolve(select_all(all_section()), FanOut::kScope), ErrorIs(too_large));
  // Unticking one brings it back within bounds, as does a caller limited to account 1.
  EXPECT_TRUE(resolve(select_all(all_section(), {first[17]})).has_value());
  EXPECT_TRUE(resolve(select_all(all_section()), FanOut::kThis, limited_to({1})).has_value());
  // The bound holds before fan-out: copies may take an accepted selection past it.
  got = resolve(select_all(all_section(accounts({1}))), FanOut::kAllCopies);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Account 1 gives 5,000, which passes the bound, and fan-out then adds the one copy.
  EXPECT_EQ(got->threads.size(), 5'001U);
  // Threads are ascending and the copy was created last, so it has the highest id.
  EXPECT_EQ(got->threads.back(), ThreadId(copy));
  // A list of named threads has the same bound.
  Ids named(first.begin(), first.end());
  EXPECT_TRUE(resolve(threads(named)).has_value());
  // No conversation has this id, yet it counts towards the bound: the list is refused as too large
  // at 5,001 names.
  named.push_back(99'999);
  EXPECT_THAT(resolve(threads(named)), ErrorIs(too_large));
  // Named messages are bounded by the conversations they bring in: 5,001 here, one of them
  // the copy in account 2; without the copy's message the 5,000 others are accepted.
  const auto message_ids = [&](const std::string& sql) {
    auto read = query([&](const store::Connection& c) -> Result<Ids> {
      ORVEL_TRY_MAP(auto st, c.prepare(sql), db::sql);
      Ids out;
      while (true) {
        ORVEL_TRY_MAP(bool row, st.step(), db::sql);
        if (!row) break;
        out.push_back(st.column_int64(0));
      }
      return out;
    });
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns one. After a failure the empty list is handed on and the checks below fail as
    // well.
    EXPECT_TRUE(read.has_value());
    return read ? *read : Ids{};
  };
  const Ids all_messages = message_ids("SELECT id FROM message");
  const Ids first_account = message_ids("SELECT id FROM message WHERE account_id = 1");
  EXPECT_THAT(resolve(messages(all_messages)), ErrorIs(too_large));
  // Account 1 has 5,001 messages, since "x0" received a second one, but only 5,000 conversations.
  // That this is accepted shows that messages are not what is counted.
  got = resolve(messages(first_account));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->threads.size(), 5'000U);
}

TEST_F(SelectionTest, SelectAllFollowsTheList) {
  add_account(1);
  add_account(2);
  auto [m1, newer] = mail({1, "n", 5'000});
  auto [m2, older] = mail({2, "o", 4'000});
  auto [m3, archived] = mail({1, "arch", 6'000, false, /*inbox=*/false});
  auto [m4, sent] = mail({2, "s", 3'000, /*outgoing=*/true});
  // Read before the last mail is added, so "later" has a higher revision. The cut-off is
  // inclusive: the row that holds this very revision is still selected.
  const std::int64_t rev = count("SELECT MAX(rev) FROM conv_index");
  auto [m5, later] = mail({1, "later", 7'000});

  // Resolves without fan-out and returns the ids in ascending order. The text streamed after
  // EXPECT_TRUE is evaluated only on failure, so error() is not called on a good result.
  auto ids = [&](const Target& t, const Caller& caller = Caller::ui("main")) {
    auto got = resolve(t, FanOut::kThis, caller);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got ? raw(got->threads) : Ids{};
  };
  // Calls the selection step directly, because resolve() sorts by id and would hide the order of
  // the list. A missing caller list means no limit, an empty one means no mailbox.
  auto in_order = [&](const common::ThreadListScope& scope, std::optional<Ids> caller) {
    return query([&](const store::Connection& c) {
      std::optional<std::vector<AccountId>> list;
      if (caller) list = accounts(*caller);
      return selection::resolve_selection_at(c, {scope, contract::wire::Rev(kAnyRev), {}}, list,
                                             kNow, core::time::TimeZone::utc());
    });
  };

  // The "all" view leaves out the archived and the sent conversation, while the kAll section
  // further down includes both.
  EXPECT_EQ(ids(select_all(common::ScopeView{view_key("all"), {}})), (Ids{newer, older, later}));
  // Newest first in statement order.
  auto ordered = in_order(all_section(), std::nullopt);
  ASSERT_TRUE(ordered.has_value());
  // The times run 7,000, 6,000, 5,000, 4,000, 3,000. The order of creation was different, so
  // sorting by id would not pass.
  EXPECT_EQ(raw(*ordered), (Ids{later, archived, newer, older, sent}));
  ordered = in_order(all_section(), Ids{});
  ASSERT_TRUE(ordered.has_value());
  EXPECT_TRUE(ordered->empty());
  // Rows of a later revision than the list the user saw are left alone.
  EXPECT_EQ(ids(select_all(all_section(), {}, rev)), (Ids{newer, older, archived, sent}));
  EXPECT_EQ(ids(select_all(common::ScopeSection{common::ListSection::kSent, {}})), Ids{sent});
  EXPECT_EQ(ids(select_all(all_section(accounts({2})))), (Ids{older, sent}));
  // Limiting the caller to account 2 gives the same rows as narrowing the list to it in the line
  // above.
  EXPECT_EQ(ids(select_all(all_section()), limited_to({2})), (Ids{older, sent}));
  const auto view = add_rule_view("from:someone@example.com");
  EXPECT_EQ(
      ids(select_all(common::ScopeView{view_key("v:" + std::to_string(view)), accounts({1})})),
      (Ids{newer, later}));
  // The view's own mailboxes narrow the list; a scope that does not read as a list of
  // mailboxes counts as none.
  for (const auto& [scope, expected] :
       std::vector<std::pair<std::string, Ids>>{{"[2]", Ids{older}},
                                                {"{", Ids{newer, older, later}},
                                                {"[\"x\"]", Ids{newer, older, later}}}) {
    // The scope text is pasted into the SQL between single quotes, so a new case must not contain
    // one. "{" is not valid JSON, and ["x"] is valid but holds no account number.
    exec("UPDATE view_def SET account_scope_json = '" + scope +
         "' WHERE id = " + std::to_string(view));
    EXPECT_EQ(ids(select_all(common::ScopeView{view_key("v:" + std::to_string(view)), {}})),
              expected)
        << scope;
  }

  // A search acts on what its list shows, stemmed matches included.
  index_text(m1, "we went for a run", "we went for a run");
  index_text(m2, "nothing here", "nothing here");
  EXPECT_EQ(ids(select_all(common::ScopeSearch{"running", std::nullopt})), Ids{newer});

  const ApiError not_for_list(ErrorCode::kValidationFailed,
                              "select-all is not available for this list");
  for (const auto& scope :
       std::vector<common::ThreadListScope>{common::ScopeSection{common::ListSection::kDrafts, {}},
                                            common::ScopeSection{common::ListSection::kOutbox, {}},
                                            common::ScopeView{view_key("no-such-view"), {}},
                                            common::ScopeView{view_key("v:99999"), {}}}) {
    // Drafts, the outbox and unknown views are refused with an error; an empty selection would
    // look as if the list had simply had no rows.
    EXPECT_THAT(resolve(select_all(scope)), ErrorIs(not_for_list));
  }
  // A query that cannot be parsed has no well-defined results to act on, so it is an error too.
  EXPECT_THAT(resolve(select_all(common::ScopeSearch{"(unclosed", std::nullopt})),
              ErrorIs(ApiError(ErrorCode::kValidationFailed,
                               "fix the search before acting on all results")));
  (void)m1, (void)m2, (void)m3, (void)m4, (void)m5;
}

TEST_F(SelectionTest, SelectAllOverAContactKeepsToTheCallersAccounts) {
  add_account(1);
  add_account(2);
  mail({1, "stranger", 1'000});
  // The nullopt leaves f1 and f2 without a shared copy value. Although they have the same sender
  // they are not copies, so fan-out cannot be what brings either of them in.
  const auto f1 = mail({1, "f1", 2'000, false, true, std::nullopt, "friend@example.com"}).second;
  const auto f2 = mail({2, "f2", 3'000, false, true, std::nullopt, "friend@example.com"}).second;
  // Must run after the mails: the address is linked through the participant row that they create.
  // With no such row the SELECT would insert nothing and raise no error, leaving the contact
  // without addresses.
  exec(
      "INSERT INTO contact(id, source, device_id, updated_at) VALUES (8, 'manual', 'd', 0);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 8, id, 1 FROM "
      "participant WHERE value_norm = 'friend@example.com'");
  const Target friend_threads = select_all(common::ScopeContact{contract::ids::ContactId(8)});
  auto got = resolve(friend_threads, FanOut::kScope);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(raw(got->threads), (Ids{f1, f2}));
  got = resolve(friend_threads, FanOut::kScope, limited_to({2}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(raw(got->threads), Ids{f2});
  // f1 belongs to the contact but lies beyond the caller. Select-all passes over it without
  // setting the flag, unlike a conversation named by id.
  EXPECT_FALSE(got->outside);
}

TEST_F(SelectionTest, ReadOnlyMailboxesLeaveTheSelection) {
  add_account(1);
  add_account(2);
  auto [m1, t1] = mail({1, "a"});
  auto [m2, t2] = mail({2, "b"});
  read_only(2);
  auto got = resolve(select_all(all_section()));
  ASSERT_TRUE(got.has_value());
  // Resolving alone does not look at read-only mailboxes; dropping them is a separate step that
  // the caller of resolve() has to take.
  ASSERT_EQ(raw(got->threads), (Ids{t1, t2}));
  auto dropped = query([&](const store::Connection& c) -> Result<ResolvedTarget> {
    // drop_read_only changes its argument in place, so each query works on a copy and got keeps
    // both conversations for the second half.
    auto target = *got;
    ORVEL_TRY_VOID(selection::drop_read_only(c, target));
    return target;
  });
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(raw(dropped->threads), Ids{t1});
  EXPECT_EQ(raw(dropped->messages), Ids{m1});
  EXPECT_EQ(raw(dropped->accounts), Ids{1});
  // Rows dropped for a read-only mailbox are reported through the same flag as rows beyond the
  // caller's accounts.
  EXPECT_TRUE(dropped->outside);

  // Now both mailboxes are read-only. When nothing is left the step fails instead of returning an
  // empty selection.
  read_only(1);
  auto none_left = query([&](const store::Connection& c) {
    auto target = *got;
    return selection::drop_read_only(c, target);
  });
  EXPECT_THAT(none_left, ErrorIs(ApiError(ErrorCode::kReadOnlyAccount,
                                          "every conversation of the selection is in a "
                                          "read-only mailbox")));
  (void)m2;
}

TEST_F(SelectionTest, LatestMessages) {
  using selection::LatestMessage;
  using ::testing::AllOf;
  using ::testing::Field;
  using ::testing::Ne;
  using ::testing::Optional;
  add_account(1);
  const auto t = mail({1, "a", 1'000}).second;
  // The times are deliberately out of step with the order of insertion: this mail is the newest
  // live one at 3,000, though the next is added after it with 2,000. Choosing by highest id would
  // return the wrong message.
  const auto out = mail({1, "a", 3'000, /*outgoing=*/true}).first;
  const auto in = mail({1, "a", 2'000, false, true, std::nullopt, "other@example.com"}).first;
  const auto gone = mail({1, "a", 4'000}).first;
  // The newest mail of all, at 4,000, is deleted, so a lookup that ignored deletion would return
  // it and fail.
  tombstone(gone, t);
  const auto alone = mail({1, "mine", 1'000, /*outgoing=*/true}).second;
  // With inbound set only received messages count; otherwise both directions do.
  auto latest = [&](std::int64_t conversation, bool inbound) {
    return query([&](const store::Connection& c) {
      return selection::latest_message(c, ThreadId(conversation), inbound);
    });
  };
  auto outgoing = [&](std::int64_t conversation) {
    return query([&](const store::Connection& c) {
      return selection::latest_outgoing(c, ThreadId(conversation));
    });
  };
  EXPECT_THAT(latest(t, false), IsOkAndHolds(Optional(Field(&LatestMessage::id, MessageId(out)))));
  // The inbound lookup must pass over the newer outgoing mail at 3,000 and take the one at 2,000,
  // with its sender filled in.
  EXPECT_THAT(latest(t, true),
              IsOkAndHolds(Optional(AllOf(Field(&LatestMessage::id, MessageId(in)),
                                          Field(&LatestMessage::from, Ne(std::nullopt))))));
  // The conversation exists but holds only an outgoing mail. That is a success without a value,
  // the same answer as for the unknown conversation in the next line.
  EXPECT_THAT(latest(alone, true), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(latest(424'242, false), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(outgoing(t), IsOkAndHolds(Optional(MessageId(out))));
  EXPECT_THAT(outgoing(424'242), IsOkAndHolds(std::nullopt));
}

}  // namespace
}  // namespace orvel::actions
