// Context groups, labels and the pause of sync through the dispatcher and the engine, on
// accounts connected through the sync store.
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::testing {
namespace {

using Json = nlohmann::json;

// Connects three accounts with fixed ids 1, 2 and 3, so the tests may write those ids as plain
// numbers in JSON input. Each account starts in a group of its own. Groups are changed through the
// operation and read back from the store, so a wrong answer and a wrong write show up separately.
class GroupsTest : public OpsTest {
 protected:
  GroupsTest() {
    a_ = connect(1, "ann@example.com");
    b_ = connect(2, "bob@example.com");
    c_ = connect(3, "cy@example.com");
  }
  // Group id -> member ids, as stored.
  std::map<std::int64_t, std::vector<std::int64_t>> groups() {
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    auto r = engine_->access().read([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto rows, tx.context_groups());
      // Indexing alone inserts the id with an empty list. Without this pass a group that has no
      // members would look the same as a deleted one, and the tests on emptied groups depend on
      // telling them apart.
      for (const auto& g : rows) out[g.id.value()];
      ORVEL_TRY(auto accounts, tx.accounts());
      for (const auto& a : accounts) out[a.context_group_id.value()].push_back(a.id.value());
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // Reads the store anew on each call, so an id taken before an upsert must be kept in a variable
  // to be compared afterwards. Answers -1 for an account that no group holds.
  std::int64_t group_of(AccountId id) {
    for (const auto& [group, members] : groups()) {
      if (std::find(members.begin(), members.end(), id.value()) != members.end()) return group;
    }
    return -1;
  }
  kernel::OpResult upsert(Json input, kernel::Caller caller = kernel::Caller::ui("main")) {
    return call("contextGroup.upsert", std::move(caller), std::move(input));
  }
  AccountId a_, b_, c_;
};

TEST_F(GroupsTest, UpsertCreatesMovesAndCleansUp) {
  const std::int64_t old_a = group_of(a_), old_b = group_of(b_);
  auto made = upsert(Json{{"name", "  Work  "}, {"accountIds", {1, 2}}});
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ((*made)["name"], "Work");
  EXPECT_EQ((*made)["accountIds"], Json({1, 2}));
  const std::int64_t work = (*made)["contextGroupId"];
  auto stored = groups();
  EXPECT_FALSE(stored.contains(old_a));
  EXPECT_FALSE(stored.contains(old_b));
  EXPECT_EQ(stored[work], (std::vector<std::int64_t>{1, 2}));

  // Taking B out gives it a group of its own named after its address.
  auto kept = upsert(Json{{"contextGroupId", work}, {"name", "Work"}, {"accountIds", {1}}});
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ((*kept)["accountIds"], Json({1}));
  const std::int64_t own_b = group_of(b_);
  EXPECT_NE(own_b, work);
  auto listed = ui("contextGroup.list", Json::object());
  ASSERT_THAT(listed, IsOk());
  // Stays false both when the group is missing from the list and when it has another name, so the
  // one check after the loop covers both.
  bool named = false;
  for (const auto& g : (*listed)["groups"]) {
    if (g["contextGroupId"] == own_b) named = g["name"] == "bob@example.com";
  }
  EXPECT_TRUE(named);

  // Emptied, the target stays and is answered empty; its account moves out.
  auto emptied =
      upsert(Json{{"contextGroupId", work}, {"name", "Work"}, {"accountIds", Json::array()}});
  ASSERT_THAT(emptied, IsOk());
  EXPECT_EQ((*emptied)["accountIds"], Json::array());
  EXPECT_TRUE(groups().contains(work));
  EXPECT_NE(group_of(a_), work);
  // The next upsert of any group drops the empty one.
  ASSERT_THAT(upsert(Json{{"name", "Solo"}, {"accountIds", {3}}}), IsOk());
  EXPECT_FALSE(groups().contains(work));
}

// The clean-up leaves a group that knowledge rows still name: it stays, empty.
TEST_F(GroupsTest, UpsertKeepsAnEmptiedGroupThatOwnsKnowledge) {
  // Both accounts leave their groups in one upsert, but only A's old group gets a knowledge row.
  // B's old group is the control: it has to vanish while A's stays.
  const std::int64_t old_a = group_of(a_), old_b = group_of(b_);
  exec("INSERT INTO knowledge_entity(context_group_id, kind, name) VALUES (" +
       std::to_string(old_a) + ", 'person', 'Ann')");
  ASSERT_THAT(upsert(Json{{"name", "Both"}, {"accountIds", {1, 2}}}), IsOk());
  const auto stored = groups();
  // Fatal, because at() on the next line throws when the key is missing.
  ASSERT_TRUE(stored.contains(old_a));
  EXPECT_TRUE(stored.at(old_a).empty());
  EXPECT_FALSE(stored.contains(old_b));
  auto listed = ui("contextGroup.list", Json::object());
  ASSERT_THAT(listed, IsOk());
  bool shown_empty = false;
  for (const auto& g : (*listed)["groups"]) {
    if (g["contextGroupId"] == old_a) shown_empty = g["accountIds"] == Json::array();
  }
  EXPECT_TRUE(shown_empty);
}

TEST_F(GroupsTest, UpsertRefusalsChangeNothing) {
  const auto before = groups();
  const std::string eighty(80, 'x');
  // Each of these is two bytes in UTF-8, so a limit of 80 bytes would refuse the name from 41
  // characters on. The full 80 are accepted below.
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "\xd0\x96";  // 80 characters, 160 bytes
  // Four bytes in UTF-8 each. With 80 accepted and 81 refused, the limit has to count code points
  // rather than UTF-16 units or bytes.
  std::string faces;
  for (int i = 0; i < 80; ++i) faces += "\xf0\x9f\x98\x80";  // 80 characters, 160 UTF-16 units
  struct Case {
    const char* name;
    Json input;
    kernel::Caller caller;
    ApiError error;
  };
  const auto bad_name = api(ErrorCode::kValidationFailed, "group name must be 1-80 characters");
  const auto unknown = api(ErrorCode::kValidationFailed, "unknown account");
  // Blanks are cut from both ends before the length is checked, Unicode ones included. An
  // ideographic space, 81 letters and a no-break space make 83 characters, cut to 81 and refused;
  // the same blanks around 80 letters are accepted after the loop. Account 1 exists and 9 does
  // not, and one unknown id refuses the whole call.
  const Case cases[] = {
      {"81 characters", Json{{"name", eighty + "y"}, {"accountIds", {1}}},
       kernel::Caller::ui("main"), bad_name},
      {"only blanks", Json{{"name", "   "}, {"accountIds", {1}}}, kernel::Caller::ui("main"),
       bad_name},
      {"only Unicode blanks", Json{{"name", "\u3000\u00a0\u2028"}, {"accountIds", {1}}},
       kernel::Caller::ui("main"), bad_name},
      {"81 characters outside the basic plane",
       Json{{"name", faces + "\xf0\x9f\x98\x80"}, {"accountIds", {1}}}, kernel::Caller::ui("main"),
       bad_name},
      {"81 characters inside Unicode blanks",
       Json{{"name", "\u3000" + eighty + "y\u00a0"}, {"accountIds", {1}}},
       kernel::Caller::ui("main"), bad_name},
      {"no such account", Json{{"name", "g"}, {"accountIds", {1, 9}}}, kernel::Caller::ui("main"),
       unknown},
      {"no such group", Json{{"contextGroupId", 999}, {"name", "g"}, {"accountIds", {1}}},
       kernel::Caller::ui("main"), api(ErrorCode::kNotFound, "not found")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(upsert(c.input, c.caller), ErrorIs(c.error)) << c.name;
  }
  EXPECT_EQ(groups(), before);
  EXPECT_THAT(upsert(Json{{"name", cyrillic}, {"accountIds", {1}}}), IsOk());
  EXPECT_THAT(upsert(Json{{"name", faces}, {"accountIds", {1}}}), IsOk());
  auto padded = upsert(Json{{"name", "\u3000" + eighty + "\u00a0"}, {"accountIds", {1}}});
  ASSERT_THAT(padded, IsOk());
  EXPECT_EQ((*padded)["name"], eighty);

  // A caller limited to A may neither list B nor rename a group holding B.
  const auto visible_a = engine::caller_filter(kernel::Caller::workflow(1, {a_}));
  // Calls the engine directly with a filter, past the dispatcher, so the error arrives wrapped as
  // a SyncError. The hidden B gets the same answer as an account that does not exist.
  ops::ContextGroupUpsertInput take_b{std::nullopt, "g", {b_}};
  EXPECT_THAT(engine::context_group_upsert_scoped(*engine_, take_b, visible_a),
              ErrorIs(SyncError::api(unknown)));
  // The list names only A, which this caller may see. The refusal comes from the group's present
  // member B, which would otherwise be moved out by a caller that cannot see it.
  ops::ContextGroupUpsertInput rename{ContextGroupId(group_of(b_)), "mine", {a_}};
  EXPECT_THAT(engine::context_group_upsert_scoped(*engine_, rename, visible_a),
              ErrorIs(SyncError::api(unknown)));
}

// Two inputs wrong at once: the caller's reach first, then the name, then the accounts,
// then the group.
TEST_F(GroupsTest, UpsertRefusesInItsOrderOfChecks) {
  const auto before = groups();
  const auto bad_name = api(ErrorCode::kValidationFailed, "group name must be 1-80 characters");
  const auto unknown = api(ErrorCode::kValidationFailed, "unknown account");
  auto only_a = kernel::Caller::ui("main");
  only_a.accounts = std::vector<AccountId>{a_};
  struct Case {
    const char* name;
    Json input;
    kernel::Caller caller;
    ApiError error;
  };
  // The first four rows break two rules each, and the error expected is that of the earlier check.
  // Account 2 exists but is out of the first caller's reach, so the blank name is not reported.
  // Account 9 with a blank name, sent by an unrestricted caller, gets past the reach check and
  // fails on the name. The last row lists no accounts, so even a restricted caller gets as far as
  // the missing group.
  const Case cases[] = {
      {"unseen account and a blank name", Json{{"name", " "}, {"accountIds", {2}}}, only_a,
       unknown},
      {"blank name and no such account", Json{{"name", "\u2007"}, {"accountIds", {9}}},
       kernel::Caller::ui("main"), bad_name},
      {"blank name and no such group",
       Json{{"contextGroupId", 999}, {"name", "\u0085"}, {"accountIds", {1}}},
       kernel::Caller::ui("main"), bad_name},
      {"no such account and no such group",
       Json{{"contextGroupId", 999}, {"name", "g"}, {"accountIds", {9}}},
       kernel::Caller::ui("main"), unknown},
      {"no such group for a restricted caller",
       Json{{"contextGroupId", 999}, {"name", "g"}, {"accountIds", Json::array()}}, only_a,
       api(ErrorCode::kNotFound, "not found")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(upsert(c.input, c.caller), ErrorIs(c.error)) << c.name;
  }
  EXPECT_EQ(groups(), before);
}

TEST_F(GroupsTest, ListShowsOnlyVisibleMembers) {
  // AB has to come first. An upsert drops other empty groups but spares its own target, so making
  // "Empty" last keeps it, while in the reverse order the AB upsert would remove it.
  ASSERT_THAT(upsert(Json{{"name", "AB"}, {"accountIds", {1, 2}}}), IsOk());
  ASSERT_THAT(upsert(Json{{"name", "Empty"}, {"accountIds", Json::array()}}), IsOk());
  auto visible_a = engine::caller_filter(kernel::Caller::workflow(1, {a_}));
  auto listed =
      engine_->access().read([&](SyncTx& tx) { return engine::list_groups(tx, visible_a); });
  ASSERT_THAT(listed, IsOk());
  // Pairs in listing order, since ElementsAre checks the order as well as the contents. AB also
  // holds B, yet only A may appear under it.
  std::vector<std::pair<std::string, std::vector<AccountId>>> seen;
  for (const auto& g : *listed) seen.emplace_back(g.name, g.account_ids);
  // C's own group holds only C and is left out; the empty group is listed empty.
  EXPECT_THAT(seen, ::testing::ElementsAre(::testing::Pair("AB", std::vector<AccountId>{a_}),
                                           ::testing::Pair("Empty", std::vector<AccountId>{})));
}

TEST_F(GroupsTest, LabelListCountsAndKindsPerVisibleAccount) {
  auto labelled = engine_->access().write([&](SyncTx& tx) -> Result<void> {
    // B gets only the first entry, INBOX, and A gets all four. That makes five rows in the full
    // list and four for a caller limited to A.
    const std::vector<kernel::provider::RemoteLabel> remote = {
        {.id = "INBOX", .name = "INBOX", .system = true},
        {.id = "UNREAD", .name = "UNREAD", .system = true},
        {.id = "CATEGORY_PROMOTIONS", .name = "CATEGORY_PROMOTIONS", .system = true},
        {.id = "Label_1", .name = "Work", .system = false}};
    ORVEL_TRY_VOID(labels::import(tx, a_, remote));
    ORVEL_TRY_VOID(labels::import(tx, b_, std::span(remote).first(1)));
    // m1 carries INBOX and UNREAD, m2 and m3 carry INBOX and Label_1, and m3 is deleted. So A's
    // INBOX counts m1 and m2 with one unread, 1/2, and Label_1 counts m2 alone, 0/1. If deleted
    // messages counted, these would read 1/3 and 0/2.
    for (const char* id : {"m1", "m2", "m3"}) {
      ORVEL_TRY(auto thread, tx.conversation(a_, std::string("t-") + id));
      MessageRow row;
      row.account_id = a_;
      row.conversation_id = thread;
      row.remote_id = id;
      if (std::string(id) == "m3") row.deleted_at = 1;
      ORVEL_TRY(auto message, tx.insert_message(row));
      const std::vector<std::string> on = std::string(id) == "m1"
                                              ? std::vector<std::string>{"INBOX", "UNREAD"}
                                              : std::vector<std::string>{"INBOX", "Label_1"};
      ORVEL_TRY(auto local, labels::resolve_labels(tx, a_, on));
      ORVEL_TRY_VOID(tx.set_message_labels(message, local));
    }
    return {};
  });
  ASSERT_THAT(labelled, IsOk());
  edit_account(b_, [](AccountRow& row) { row.ord = -1; });  // B lists first

  auto listed = ui("label.list", Json::object());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> rows;
  for (const auto& l : (*listed)["labels"]) {
    rows.push_back(std::to_string(l["accountId"].get<int>()) + " " +
                   l["remoteId"].get<std::string>() + " " + l["kind"].get<std::string>() + " " +
                   std::to_string(l["unread"].get<int>()) + "/" +
                   std::to_string(l["total"].get<int>()));
  }
  // The category label came in with the system flag set too, so its kind cannot follow from that
  // flag alone. Labels without messages are listed with zeros rather than left out.
  EXPECT_THAT(rows, ::testing::ElementsAre(
                        "2 INBOX system 0/0", "1 INBOX system 1/2", "1 UNREAD system 1/1",
                        "1 CATEGORY_PROMOTIONS category 0/0", "1 Label_1 user 0/1"));
  auto one = call("label.list", mcp({a_}), Json{{"accountId", 1}});
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ((*one)["labels"].size(), 4u);
  // An unrestricted caller asking for an unknown account gets an empty list, while the restricted
  // caller below asking for a hidden account gets an error.
  auto none = ui("label.list", Json{{"accountId", 42}});
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ((*none)["labels"], Json::array());
  EXPECT_THAT(call("label.list", mcp({a_}), Json{{"accountId", 2}}),
              ErrorIs(api(ErrorCode::kNotFound, "account not found")));
  auto only_a = call("label.list", mcp({a_}), Json::object());
  ASSERT_THAT(only_a, IsOk());
  EXPECT_EQ((*only_a)["labels"].size(), 4u);
}

TEST_F(GroupsTest, PauseWritesVisibleAccountsOnly) {
  const auto all = engine::every_account();
  EXPECT_THAT(engine::set_paused(*engine_, std::nullopt, true, all),
              IsOkAndHolds(std::vector<AccountId>{a_, b_, c_}));
  auto listed = ui("account.list", Json::object());
  for (const auto& account : (*listed)["accounts"]) EXPECT_EQ(account["status"], "paused");
  const auto only_b = engine::caller_filter(kernel::Caller::workflow(1, {b_}));
  EXPECT_THAT(engine::set_paused(*engine_, a_, false, only_b), ErrorIs(SyncError::not_found()));
  EXPECT_THAT(engine::set_paused(*engine_, std::nullopt, false, only_b),
              IsOkAndHolds(std::vector<AccountId>{b_}));
  auto rows = engine_->access().read([](SyncTx& tx) { return tx.accounts(); });
  ASSERT_THAT(rows, IsOk());
  // Rows follow the account order, so the indexes stand for A, B and C. A and C still paused shows
  // that the restricted resume touched B alone.
  EXPECT_TRUE((*rows)[0].paused);
  EXPECT_FALSE((*rows)[1].paused);
  EXPECT_TRUE((*rows)[2].paused);
}

// Runs on the base fixture, because GroupsTest would connect accounts. With none stored, a call
// for all accounts succeeds with an empty list, but a call naming an id has nothing to find and
// fails.
TEST_F(OpsTest, PausingWithoutAccountsWritesNothing) {
  EXPECT_THAT(engine::set_paused(*engine_, std::nullopt, true, engine::every_account()),
              IsOkAndHolds(std::vector<AccountId>{}));
  EXPECT_THAT(engine::set_paused(*engine_, AccountId(1), true, engine::every_account()),
              ErrorIs(SyncError::not_found()));
}

}  // namespace
}  // namespace orvel::sync::testing
