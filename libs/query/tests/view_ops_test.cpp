// The view, count, saved-search and suggestion operations through the kernel's dispatcher,
// with the real actions service journaling every edit.
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "edits_fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/jobs.h"
#include "orvel/query/ops.h"
#include "orvel/testing/coroutine.h"

namespace orvel::query::testing {
namespace {

using contract::error::ErrorCode;
using kernel::Caller;
using kernel::Scope;
using nlohmann::json;

// Tests reach the operations only through call(), then check both the JSON answer and the rows
// left in the database.
class ViewOpsTest : public EditsTest {
 protected:
  void SetUp() override {
    // Two accounts, so that tests on account limits have one to include and one to leave out.
    add_account(1);
    add_account(2, 1);
  }

  // Builds a new registry, context and dispatcher on each call. What lasts between calls is the
  // fixture's own state: the database, clock, actions, jobs and answers. The two flags leave a
  // service out of the context, which is how the "service not wired" cases are made.
  kernel::OpResult call(const std::string& op, const Caller& caller, json input,
                        bool with_actions = true, bool with_jobs = true) {
    // Declared first so that it is destroyed last; the dispatcher holds an executor that belongs
    // to it.
    asio::io_context io;
    kernel::Registry registry;
    ops::register_operations(registry);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder.provide<QueryService>(std::make_shared<QueryService>(db()));
    if (with_actions) builder.provide<kernel::ActionsApi>(actions_);
    if (with_jobs) builder.provide<kernel::Jobs>(kernel_.jobs);
    builder.provide<kernel::ViewAnswers>(answers_);
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    return orvel::testing::run(io, dispatcher.call(op, caller, std::move(input)));
  }
  static Caller mcp() {
    // A client limited to the read and organize scopes and to account 1.
    return Caller::mcp(7, {Scope::kRead, Scope::kOrganize}, {contract::ids::AccountId(1)});
  }
};

TEST_F(ViewOpsTest, ViewsAreEditedThroughJournaledActions) {
  const auto ui = Caller::ui("main");
  auto made = call("view.upsert", ui,
                   {{"kind", "rule"}, {"name", " Boss "}, {"rule", "from:boss@example.com"}});
  ASSERT_THAT(made, IsOk());
  // The views present from the start take the ids up to 11, so the first one a test creates is 12.
  // Other tests here rely on that number.
  EXPECT_EQ((*made)["view"]["viewId"], 12);
  EXPECT_EQ((*made)["view"]["key"], "v:12");
  EXPECT_EQ((*made)["view"]["name"], "Boss");
  // A user's view has a plain name and no name key; built-in views carry a key such as
  // "views.system.primary".
  EXPECT_EQ((*made)["view"]["nameKey"], nullptr);
  EXPECT_TRUE((*made)["action"].contains("actionId"));

  // Giving a viewId turns the upsert into a change of that view instead of a new one.
  auto changed = call("view.upsert", ui,
                      {{"viewId", 12}, {"kind", "rule"}, {"name", "Chief"}, {"rule", "is:vip"}});
  ASSERT_THAT(changed, IsOk());
  EXPECT_EQ((*changed)["view"]["name"], "Chief");

  // Only one id is given. The views not named keep following it, so 12 moves to the front and
  // primary comes second.
  ASSERT_THAT(call("view.reorder", ui, {{"viewIds", {12}}}), IsOk());
  auto listed = call("view.list", ui, json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ((*listed)["views"].size(), 12u);
  EXPECT_EQ((*listed)["views"][0]["viewId"], 12);
  EXPECT_EQ((*listed)["views"][1]["nameKey"], "views.system.primary");

  ASSERT_THAT(call("view.delete", ui, {{"viewId", 12}}), IsOk());
  // The journal still names the view it deleted.
  EXPECT_EQ(count("SELECT params_json LIKE '%Chief%' FROM action ORDER BY seq DESC LIMIT 1"), 1);
  // Counted after the successful edits, so the comparison below shows that refused edits add
  // nothing to the journal.
  const auto journal = journal_rows();
  EXPECT_THAT(call("view.delete", ui, {{"viewId", 12}}),
              ErrorIs(::testing::Field(&ApiError::message, "view not found")));
  EXPECT_THAT(call("view.delete", ui, {{"viewId", 8}}),
              ErrorIs(::testing::Field(&ApiError::message, "system views cannot be deleted")));
  // View 3 exists, so the repetition alone makes this order invalid.
  EXPECT_THAT(
      call("view.reorder", ui, {{"viewIds", {3, 3}}}),
      ErrorIs(::testing::Field(&ApiError::message, "reorder ids must be distinct existing views")));
  EXPECT_EQ(journal_rows(), journal);
  // The same operation with a valid order, so the missing actions service is the only thing that
  // can stop it.
  EXPECT_THAT(call("view.reorder", ui, {{"viewIds", {3}}}, /*with_actions=*/false),
              ErrorIs(::testing::Field(&ApiError::message, "service not wired")));
}

// A new view is read back by the key its edit's first view effect recorded, read as a signed
// decimal; a key that does not read names no view, and the edit stays applied and journaled.
TEST_F(ViewOpsTest, ANewViewIsFoundByTheKeyItsEditRecorded) {
  struct Case {
    const char* name;
    std::string prefix, suffix;  // around the new view's id in the recorded key
    std::optional<ApiError> error;
  };
  const ApiError none(ErrorCode::kInternal, "view edit recorded no view");
  // With a new id of 12, "+12" reads as 12 and finds the view. "12x" and " 12" do not read as
  // numbers, which is an internal error. "-12" does read, but no view has that id, so the answer
  // is "view not found".
  const std::vector<Case> cases = {
      {"plain", "", "", std::nullopt},
      {"a leading plus", "+", "", std::nullopt},
      {"a trailing letter", "", "x", none},
      {"a leading blank", " ", "", none},
      {"a negative id", "-", "", ApiError(ErrorCode::kNotFound, "view not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Predicts the id the insert will get. It is worked out again in each round because the view
    // from the round before stays in the table.
    const auto id = count("SELECT MAX(id) FROM view_def") + 1;
    const std::string key = c.prefix + std::to_string(id) + c.suffix;
    // The trigger rewrites the key as soon as the effect is stored, before the operation reads it
    // back. Matching on action_id and ord changes that one effect and no other.
    exec(
        "CREATE TEMP TRIGGER rekey AFTER INSERT ON action_effect WHEN NEW.entity = 'view_def' "
        "BEGIN UPDATE action_effect SET entity_key = '" +
        key + "' WHERE action_id = NEW.action_id AND ord = NEW.ord; END");
    const auto journal = journal_rows();
    auto made = call("view.upsert", Caller::ui("main"),
                     {{"kind", "rule"}, {"name", c.name}, {"rule", "is:vip"}});
    // Dropped before any check, since the next round creates a trigger of the same name.
    exec("DROP TRIGGER rekey");
    if (c.error) {
      EXPECT_THAT(made, ErrorIs(*c.error));
    } else {
      ASSERT_THAT(made, IsOk());
      EXPECT_EQ((*made)["view"]["viewId"], id);
    }
    // Holds for the failing cases too: the error comes from reading the view back, after the edit
    // has been applied.
    EXPECT_EQ(journal_rows(), journal + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM view_def WHERE id = " + std::to_string(id)), 1);
  }
}

TEST_F(ViewOpsTest, OutsideClientsSeeTheirListAndCounts) {
  auto listed = call("view.list", mcp(), json::object());
  ASSERT_THAT(listed, IsOk());
  const auto& views = (*listed)["views"];
  // The front end has eleven views before any is added. Outside clients get an extra All entry and
  // lose two: 11 + 1 - 2 = 10.
  ASSERT_EQ(views.size(), 10u);  // All first; Spam and Blocked left out
  EXPECT_EQ(views[0]["key"], "all");
  EXPECT_EQ(views[0]["icon"], "stacks");
  for (const auto& view : views) {
    EXPECT_NE(view["key"], "spam");
    EXPECT_NE(view["key"], "blocked");
  }
  auto counts = call("view.counts", Caller::ui("main"), json::object());
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ((*counts)["counts"][0]["view"], "all");
  EXPECT_TRUE((*counts)["counts"][0].contains("perAccount"));
  auto nav = call("nav.counts", Caller::ui("main"), json::object());
  ASSERT_THAT(nav, IsOk());
  // Checks only that the parts are present, not what they count.
  for (const char* key : {"rev", "views", "sections", "folders"}) EXPECT_TRUE(nav->contains(key));
}

TEST_F(ViewOpsTest, ActivationWithPastMailQueuesReclassification) {
  // Three messages in three separate threads, so the number of jobs below can be traced to single
  // messages.
  for (int i = 1; i <= 3; ++i) mail({.account = 1, .thread = "t" + std::to_string(i), .at = i});
  ASSERT_THAT(call("view.upsert", Caller::ui("main"),
                   {{"kind", "prompt"}, {"name", "Bills"}, {"prompt", "is it a bill?"}}),
              IsOk());
  // Activates the view without touching older mail, so no jobs are expected although three
  // messages exist.
  auto quiet = call("view.activate", Caller::ui("main"), {{"viewId", 12}, {"applyToPast", false}});
  ASSERT_THAT(quiet, IsOk());
  EXPECT_EQ((*quiet)["jobsEnqueued"], 0);
  EXPECT_EQ((*quiet)["view"]["active"], true);
  // The view is already active by now. Asking for past mail must still queue it, one job for each
  // of the three messages.
  auto past = call("view.activate", Caller::ui("main"), {{"viewId", 12}, {"applyToPast", true}});
  ASSERT_THAT(past, IsOk());
  EXPECT_EQ((*past)["jobsEnqueued"], 3);
  // The subject key joins the view id and the message id, so each pair of view and message has its
  // own key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job WHERE kind = 'reclassify' AND subject_key LIKE "
                  "'view:12:msg:%' AND priority = 1"),
            3);
}

// A reclassification that cannot be queued takes the activation and every job before it back.
TEST_F(ViewOpsTest, AFailedQueueingUndoesTheWholeActivation) {
  for (int i = 1; i <= 3; ++i) mail({.account = 1, .thread = "t" + std::to_string(i), .at = i});
  ASSERT_THAT(call("view.upsert", Caller::ui("main"),
                   {{"kind", "prompt"}, {"name", "Bills"}, {"prompt", "is it a bill?"}}),
              IsOk());
  // The third job of the call is refused by the store.
  exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON ai_job "
      "WHEN (SELECT COUNT(*) FROM ai_job) >= 2 BEGIN SELECT RAISE(ABORT, 'full'); END");
  // The trigger lets an insert through while fewer than two jobs exist, so jobs one and two are
  // stored and the third aborts.
  auto past = call("view.activate", Caller::ui("main"), {{"viewId", 12}, {"applyToPast", true}});
  EXPECT_FALSE(past.has_value());
  // Two jobs had already been inserted when the third failed. Zero rows shows that they were
  // rolled back, not just that queueing stopped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job"), 0);
  // The activation time is written in the same unit of work, so the view must be dormant again.
  EXPECT_EQ(count("SELECT activated_at IS NULL FROM view_def WHERE id = 12"), 1);
  exec("DROP TRIGGER refuse_third");
}

// Applying to the past reaches only the view's accounts, only incoming inbox mail, with the
// stored activation time as the input version.
TEST_F(ViewOpsTest, ActivationQueuesOnlyTheViewsIncomingInboxMail) {
  // Each message but b1 misses one condition: a1 is in another account, b2 is outgoing and b3 is
  // not in the inbox. That leaves one job.
  mail({.account = 1, .thread = "a1", .at = 1});
  mail({.account = 2, .thread = "b1", .at = 2});
  mail({.account = 2, .thread = "b2", .at = 3, .outgoing = true});
  mail({.account = 2, .thread = "b3", .at = 4, .inbox = false});
  ASSERT_THAT(call("view.upsert", Caller::ui("main"),
                   {{"kind", "prompt"},
                    {"name", "Bills"},
                    {"prompt", "is it a bill?"},
                    {"accountIds", {2}}}),
              IsOk());
  auto past = call("view.activate", Caller::ui("main"), {{"viewId", 12}, {"applyToPast", true}});
  ASSERT_THAT(past, IsOk());
  EXPECT_EQ((*past)["jobsEnqueued"], 1);
  // The version is compared with the stored column and not with a clock reading, so the job must
  // carry the very value that was saved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job WHERE kind = 'reclassify' AND input_version = "
                  "(SELECT activated_at FROM view_def WHERE id = 12)"),
            1);
}

// Applying to the past needs the jobs service before the view is looked up; without it the
// activation still runs. The newest 500 inbox messages are queued, and a second activation
// queues the same keys again under the first activation time instead of adding jobs.
TEST_F(ViewOpsTest, ApplyingToThePastQueuesTheNewestFiveHundredOnce) {
  const auto ui = Caller::ui("main");
  // View 999 does not exist, so the error tells which check ran first: the one for the service or
  // the lookup of the view.
  const auto unwired = [&](bool past) {
    return call("view.activate", ui, {{"viewId", 999}, {"applyToPast", past}},
                /*with_actions=*/true, /*with_jobs=*/false);
  };
  EXPECT_THAT(unwired(true), ErrorIs(::testing::Field(&ApiError::message, "service not wired")));
  EXPECT_THAT(unwired(false), ErrorIs(::testing::Field(&ApiError::message, "view not found")));

  // One message more than the limit, with rising times, so the message sent at 1 is the one that
  // must be left out.
  for (int i = 1; i <= 501; ++i) mail({.thread = "t" + std::to_string(i), .at = i});
  ASSERT_THAT(
      call("view.upsert", ui, {{"kind", "prompt"}, {"name", "Bills"}, {"prompt", "is it a bill?"}}),
      IsOk());
  ASSERT_THAT(call("view.activate", ui, {{"viewId", 12}, {"applyToPast", false}},
                   /*with_actions=*/true, /*with_jobs=*/false),
              IsOk());
  // Read after the first activation; the later rounds must keep this value as the version of their
  // jobs.
  const auto first = std::to_string(count("SELECT activated_at FROM view_def WHERE id = 12"));
  // Builds the subject key of the oldest message in SQL, because its id is not known here.
  const std::string queued_for_oldest =
      "SELECT COUNT(*) FROM ai_job WHERE subject_key = 'view:12:msg:' || "
      "(SELECT id FROM message WHERE sent_at = 1)";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Moves the clock before each activation, so a renewed activation time would differ from the
    // first one and fail the version check.
    clock_->advance(5000);
    auto past = call("view.activate", ui, {{"viewId", 12}, {"applyToPast", true}});
    ASSERT_THAT(past, IsOk());
    // The answer counts the messages queued by this call, so the second round also reports 500
    // although the table does not grow.
    EXPECT_EQ((*past)["jobsEnqueued"], 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job WHERE input_version = " + first), 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job"), 500);
    EXPECT_EQ(count(queued_for_oldest), 0);
  }
}

// The writing saved-search operations need the actions service before any database work;
// the list does not.
TEST_F(ViewOpsTest, SavedSearchWritesNeedTheActionsService) {
  const auto ui = Caller::ui("main");
  // No saved search exists yet, so a delete that reached the database would not give the wiring
  // error expected below.
  const std::vector<std::pair<std::string, json>> writes = {
      {"savedSearch.upsert", {{"name", "Receipts"}, {"query", "from:shop"}}},
      {"savedSearch.delete", {{"savedSearchId", 1}}},
  };
  const auto journal = journal_rows();
  for (const auto& [op, input] : writes) {
    EXPECT_THAT(call(op, ui, input, /*with_actions=*/false),
                ErrorIs(::testing::Field(&ApiError::message, "service not wired")))
        << op;
  }
  EXPECT_EQ(journal_rows(), journal);
  auto listed = call("savedSearch.list", ui, json::object(), /*with_actions=*/false);
  ASSERT_THAT(listed, IsOk());
  // json::array() is needed for an empty list; empty braces would give a JSON null.
  EXPECT_EQ(*listed, (json{{"items", json::array()}}));
}

TEST_F(ViewOpsTest, SavedSearchesAndSuggestions) {
  const auto ui = Caller::ui("main");
  auto made = call("savedSearch.upsert", ui, {{"name", " Receipts "}, {"query", "from:shop"}});
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(
      *made,
      (json{{"savedSearchId", 1}, {"name", "Receipts"}, {"query", "from:shop"}, {"order", 1}}));
  // Sends the stored values again. It must succeed with the same answer, including the order,
  // which the input leaves out.
  auto same = call("savedSearch.upsert", ui,
                   {{"savedSearchId", 1}, {"name", "Receipts"}, {"query", "from:shop"}});
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(*same, *made);
  // Its action is journaled and changed nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_effect WHERE action_id = (SELECT id FROM action "
                  "ORDER BY seq DESC LIMIT 1)"),
            0);
  const auto journal = journal_rows();
  // An upsert with an unknown id is refused like a delete. It does not create a row under the
  // given number.
  for (const auto& [op, input] : std::vector<std::pair<std::string, json>>{
           {"savedSearch.delete", {{"savedSearchId", 9}}},
           {"savedSearch.upsert", {{"savedSearchId", 9}, {"name", "Bills"}, {"query", "from:x"}}},
       }) {
    const auto missing = call(op, ui, input);
    EXPECT_THAT(missing, ErrorIs(ApiError(ErrorCode::kNotFound, "saved search not found"))) << op;
  }
  EXPECT_EQ(journal_rows(), journal);
  // The name differs from the stored one only in case, and the query has an operator without a
  // value. The caller gets the general validation message.
  auto dup = call("savedSearch.upsert", ui, {{"name", "receipts"}, {"query", "from:"}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "validation failed");
  // The stored row is found again by its trimmed texts, whatever blanks surrounded them.
  auto spaced = call("savedSearch.upsert", ui,
                     {{"name", "\u3000Bills\u00a0"}, {"query", "\u2028from:bank\u0085"}});
  // The input is wrapped in an ideographic space, a no-break space, a line separator and a
  // next-line character. Trimming must handle these as well as ASCII blanks.
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(*spaced,
            (json{{"savedSearchId", 2}, {"name", "Bills"}, {"query", "from:bank"}, {"order", 2}}));
  // Leaves "Receipts" as the only saved search for the suggestions that follow.
  ASSERT_THAT(call("savedSearch.delete", ui, {{"savedSearchId", 2}}), IsOk());

  auto suggested = call("search.suggest", ui, {{"q", "rece"}});
  ASSERT_THAT(suggested, IsOk());
  // Kinds without a match get no group, so a single group comes back instead of several empty
  // ones.
  ASSERT_EQ((*suggested)["groups"].size(), 1u);
  EXPECT_EQ((*suggested)["groups"][0]["kind"], "saved_search");
  EXPECT_EQ((*suggested)["groups"][0]["items"][0]["query"], "from:shop");
  // An empty text offers operators only, although a saved search exists. Asking for 50 returns
  // twenty items, while leaving the limit out below returns five.
  auto many = call("search.suggest", ui, {{"q", ""}, {"limit", 50}});
  ASSERT_THAT(many, IsOk());
  ASSERT_EQ((*many)["groups"].size(), 1u);
  EXPECT_EQ((*many)["groups"][0]["kind"], "operator");
  EXPECT_EQ((*many)["groups"][0]["items"].size(), 20u);
  auto unlimited = call("search.suggest", ui, {{"q", ""}});
  ASSERT_THAT(unlimited, IsOk());
  ASSERT_EQ((*unlimited)["groups"].size(), 1u);
  EXPECT_EQ((*unlimited)["groups"][0]["items"].size(), 5u);

  ASSERT_THAT(call("savedSearch.delete", ui, {{"savedSearchId", 1}}), IsOk());
  auto empty = call("savedSearch.list", ui, json::object());
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, (json{{"items", json::array()}}));
}

}  // namespace
// The suggestions see the accounts narrowed to the requested ones, never more (the operation
// is the front end's alone).
TEST_F(ViewOpsTest, SuggestionsSeeTheCallersAccountsNarrowedToTheScope) {
  // One sender in each account, both matching "z", so the address that shows up tells which
  // account was searched.
  mail({.account = 1, .thread = "a", .at = kNow - 10, .from = "zed@a.example"});
  mail({.account = 2, .thread = "b", .at = kNow - 10, .from = "zoe@b.example"});
  struct Case {
    Caller caller;
    json scope;
    bool zed, zoe;
  };
  // A null scope means no narrowing, so both accounts are searched. An empty account list is a
  // real restriction and must find neither sender, not fall back to all accounts.
  const Case cases[] = {
      {Caller::ui("main"), nullptr, true, true},
      {Caller::ui("main"), {{"accountIds", {2}}}, false, true},
      {Caller::ui("main"), {{"accountIds", json::array()}}, false, false},
  };
  for (const auto& c : cases) {
    json input = {{"q", "z"}};
    // A null entry leaves the scope field out of the input altogether, instead of sending an
    // explicit null.
    if (!c.scope.is_null()) input["scope"] = c.scope;
    SCOPED_TRACE(input.dump());
    auto out = call("search.suggest", c.caller, input);
    ASSERT_THAT(out, IsOk());
    // The whole answer is searched as text, so an address from an excluded account is noticed in
    // whatever group or field it appears.
    const std::string text = out->dump();
    EXPECT_EQ(text.find("zed@a.example") != std::string::npos, c.zed) << text;
    EXPECT_EQ(text.find("zoe@b.example") != std::string::npos, c.zoe) << text;
  }
}

}  // namespace orvel::query::testing
