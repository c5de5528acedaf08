// Views and saved searches changed through journaled actions and undone; prompt views
// activated with reclassification of recent mail; an erased account taken out of them.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edits_fixture.h"
#include "orvel/actions/selection.h"
#include "orvel/kernel/effect_ctx.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/query/saved.h"
#include "orvel/query/views.h"
#include "orvel/store/vector_index.h"
#include "orvel/testing/stored_json.h"

namespace orvel::query::testing {
namespace {

namespace cq = contract::types::query;
using contract::error::ErrorCode;
using contract::ids::ViewId;

// Compares the whole message as well as the code. Several refusals below share kValidationFailed,
// so the text is what shows which check stopped the edit.
auto Fails(ErrorCode code, const std::string& message) {
  return ErrorIs(::testing::AllOf(::testing::Field(&ApiError::code, code),
                                  ::testing::Field(&ApiError::message, message)));
}

// Leaves view_id unset, which makes an upsert create a view. Tests set view_id on the result to
// turn the same input into an update. Name and rule go in untrimmed, so the trimming seen in
// stored rows is done by the edit.
cq::ViewDefInput rule_view(std::string name, std::string rule) {
  cq::ViewDefInput in;
  in.kind = cq::ViewDefKind::kRule;
  in.name = std::move(name);
  in.rule = std::move(rule);
  return in;
}
// The prompt counterpart of rule_view. A view saved from it starts without an activation moment
// and has to go through activate() first, whereas a rule view gets its moment when it is created.
cq::ViewDefInput prompt_view(std::string name, std::string prompt) {
  cq::ViewDefInput in;
  in.kind = cq::ViewDefKind::kPrompt;
  in.name = std::move(name);
  in.prompt = std::move(prompt);
  return in;
}

// Shared steps for the view tests. A new store already holds eleven built-in views with ids 1 to
// 11, so the first view a test creates is number 12; the literal ids and row counts below rest on
// that.
class ViewEditTest : public EditsTest {
 protected:
  // Reads one view through the query library. A missing view or a failed read marks the test
  // failed and yields a default row, so the expectations after it still run instead of
  // dereferencing an empty optional.
  views::ViewRow row(std::int64_t id) {
    auto got = query([&](const store::Connection& c) { return views::get(c, ViewId(id)); });
    EXPECT_TRUE(got.has_value() && got->has_value()) << id;
    return got && *got ? **got : views::ViewRow{};
  }
  // Asks the table directly, since row() would fail the test for a view that is expected to be
  // gone.
  bool exists(std::int64_t id) {
    return count("SELECT COUNT(*) FROM view_def WHERE id = " + std::to_string(id)) == 1;
  }
  // Runs the activation in a write transaction of its own. With a list given, each job is recorded
  // as "subject@version", so a test can check both the message and the activation moment it was
  // queued with. Without a list the callback pointer is null, and the activation is still expected
  // to succeed. The callback is a local of this method, so it is valid just for the duration of
  // the call.
  ApiResult<views::Activation> activate(std::int64_t id, const store::AccountFilter& caller,
                                        std::vector<std::string>* queued = nullptr) {
    const views::Enqueue enqueue = [&](store::WriteTx&, std::string_view subject, std::uint8_t,
                                       std::int64_t version) -> ApiResult<void> {
      // The subject arrives as a string_view and is copied here, because the list outlives the
      // call.
      if (queued) queued->push_back(std::string(subject) + "@" + std::to_string(version));
      return {};
    };
    return in_tx([&](store::WriteTx& tx) {
      return views::activation_job(tx, caller, ViewId(id), clock_->now(),
                                   queued ? &enqueue : nullptr, answers_.get());
    });
  }
};

TEST_F(ViewEditTest, CreatedViewsTakeIdsNoJournalEntryStillNames) {
  auto made = edit_view(cq::ViewEditUpsert{rule_view("  Boss  ", "from:boss@example.com")});
  ASSERT_THAT(made, IsOk());
  // Ids 1 to 11 belong to the built-in views, so this one becomes 12 with the key "v:12". The name
  // was given as "  Boss  " and is stored trimmed. A rule view needs no separate activation, hence
  // activated_at equals created_at.
  auto view = row(12);
  EXPECT_EQ(view.key, "v:12");
  EXPECT_EQ(view.ord, 12);
  EXPECT_EQ(view.kind, "rule");
  EXPECT_EQ(view.name, "Boss");
  EXPECT_EQ(view.activated_at, kNow);
  EXPECT_EQ(view.created_at, kNow);
  EXPECT_TRUE(view.rule_ast_json.has_value());
  EXPECT_TRUE(view.to_dto().active);
  // Creation is journaled as one effect on the field "row". The null before_json records that
  // there was no row before the edit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_effect WHERE entity = 'view_def' AND "
                  "entity_key = '12' AND field = 'row' AND before_json IS NULL"),
            1);

  auto deleted = edit_view(cq::ViewEditDelete{ViewId(12), std::nullopt});
  ASSERT_THAT(deleted, IsOk());
  EXPECT_FALSE(exists(12));
  // The deleted id stays taken while the journal names it...
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{rule_view("Next", "is:unread")}), IsOk());
  // The highest id in view_def is 11 again at this point, yet the new view gets 13: the journal
  // still mentions key '12', and allocation steps over it. Handing out 12 here would make the undo
  // below collide with another view.
  EXPECT_TRUE(exists(13));
  // ...so undoing the deletion brings the view back under its own id.
  ASSERT_THAT(undo(deleted->action_id), IsOk());
  EXPECT_EQ(row(12).name, "Boss");
  // The activation moment comes back as part of the row, so a restored rule view is active at
  // once.
  EXPECT_EQ(row(12).activated_at, kNow);
}

// The largest id a row can carry is taken: a new view gets no id rather than a wrapped one.
TEST_F(ViewEditTest, NoIdLeftForANewViewFailsTheCreate) {
  // This id is the largest signed 64-bit value, so adding one to it would overflow.
  exec(
      "INSERT INTO view_def(id, kind, key, name, ord, visible, created_at) VALUES "
      "(9223372036854775807, 'rule', 'v:9223372036854775807', 'Last', 12, 1, 0)");
  EXPECT_THAT(edit_view(cq::ViewEditUpsert{rule_view("Next", "is:unread")}),
              Fails(ErrorCode::kInternal, "database error"));
  // Eleven built-in views plus the row inserted above: the failed create added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM view_def"), 12);
}

// Covers the limits and also which message wins when an input breaks two rules. An empty name with
// kind kManual reports the name, while the same kind with a good name reports the kind, so the
// name is checked first.
TEST_F(ViewEditTest, InputIsCheckedInOrder) {
  const std::string eighty(80, 'n');
  // Repeats a two-byte letter so that characters and bytes give different lengths: 80 letters are
  // 160 bytes and pass, 81 letters fail.
  auto ring = [](int n, std::string_view letter) {
    std::string out;
    for (int i = 0; i < n; ++i) out += letter;
    return out;
  };
  struct Case {
    cq::ViewDefInput input;
    std::optional<std::string> error;
  };
  auto with_kind = [](cq::ViewDefInput in, cq::ViewDefKind kind) {
    in.kind = kind;
    return in;
  };
  // Carries both texts with kind kRule. The kind decides which text is required, so this passes on
  // its rule.
  auto prompt_and_rule = prompt_view("Both", "is it a bill?");
  prompt_and_rule.kind = cq::ViewDefKind::kRule;
  prompt_and_rule.rule = "subject:invoice";
  // Names are measured after trimming and in characters. 79 letters plus one two-byte letter make
  // 81 bytes but 80 characters, so they pass; 80 letters wrapped in Unicode white space also trim
  // to 80. A name, prompt or rule made of white space alone trims to nothing and counts as
  // missing.
  const std::vector<Case> cases = {
      {rule_view(eighty, "is:unread"), std::nullopt},
      {rule_view(eighty + "n", "is:unread"), "view name must be 1-80 characters"},
      {rule_view(std::string(79, 'n') + "\xC3\xA9", "is:unread"), std::nullopt},
      {rule_view(ring(80, "\xC3\x96"), "is:unread"), std::nullopt},
      {rule_view(ring(81, "\xC3\x96"), "is:unread"), "view name must be 1-80 characters"},
      {rule_view("\u3000" + eighty + "\u2028\u0085", "is:unread"), std::nullopt},
      {rule_view("\u00a0\u2007\u3000", "is:unread"), "view name must be 1-80 characters"},
      {prompt_view("P", "\u2028\u00a0\f"), "prompt view needs a prompt"},
      {rule_view("R", "\u3000"), "rule view needs a rule"},
      {rule_view("   ", "is:unread"), "view name must be 1-80 characters"},
      {with_kind(rule_view("S", "is:unread"), cq::ViewDefKind::kSystem),
       "system views cannot be created"},
      {with_kind(rule_view("", "is:unread"), cq::ViewDefKind::kManual),
       "view name must be 1-80 characters"},
      {with_kind(rule_view("M", "is:unread"), cq::ViewDefKind::kManual),
       "system views cannot be created"},
      {prompt_view("P", " \t "), "prompt view needs a prompt"},
      {rule_view("R", "  "), "rule view needs a rule"},
      {rule_view("R", "from:"), "rule does not parse"},
      {prompt_and_rule, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = views::validate_input(c.input);
    if (c.error) {
      EXPECT_THAT(checked, Fails(ErrorCode::kValidationFailed, *c.error)) << c.input.name;
    } else {
      EXPECT_THAT(checked, IsOk()) << c.input.name;
    }
  }
  // A rule input carrying a prompt too keeps only the rule.
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{prompt_and_rule}), IsOk());
  EXPECT_EQ(row(12).prompt, std::nullopt);
  EXPECT_EQ(row(12).rule, "subject:invoice");
  // A refused edit leaves no journal entry.
  const auto journal = journal_rows();
  // The input fails validation, so the journal row count taken just before must still hold
  // afterwards.
  EXPECT_THAT(edit_view(cq::ViewEditUpsert{rule_view("R", "from:")}),
              Fails(ErrorCode::kValidationFailed, "rule does not parse"));
  EXPECT_EQ(journal_rows(), journal);
}

// An activation moment belongs to the question that was activated. The steps below run on one view
// in sequence, and each expects the state the previous one left.
TEST_F(ViewEditTest, ChangingAPromptDecidesWhetherItStaysActive) {
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{prompt_view("Bills", "is it a bill?")}), IsOk());
  EXPECT_FALSE(row(12).to_dto().active);
  ASSERT_THAT(activate(12, store::AccountFilter::all()), IsOk());
  EXPECT_EQ(row(12).activated_at, kNow);

  auto change = [&](cq::ViewDefInput in) {
    in.view_id = ViewId(12);
    return edit_view(cq::ViewEditUpsert{std::move(in)});
  };
  // An update sends the whole definition again. The prompt text is the same as the stored one, so
  // the view stays active although its icon changes.
  auto iconed = prompt_view("Bills", "is it a bill?");
  iconed.icon = "receipt";
  ASSERT_THAT(change(iconed), IsOk());
  EXPECT_EQ(row(12).activated_at, kNow);
  EXPECT_EQ(row(12).icon, "receipt");

  // Moves the clock away from kNow; otherwise a freshly stamped activation could not be told from
  // the kept one.
  clock_->advance(1000);
  ASSERT_THAT(change(rule_view("Bills", "subject:invoice")), IsOk());
  EXPECT_EQ(row(12).activated_at, kNow);  // a rule view keeps its first activation
  EXPECT_TRUE(row(12).to_dto().active);

  // The text equals the prompt activated at the start, but the view has been a rule view in
  // between. Returning to a prompt clears the moment, so the view waits for a new activation.
  ASSERT_THAT(change(prompt_view("Bills", "is it a bill?")), IsOk());
  EXPECT_EQ(row(12).activated_at, std::nullopt);
}

TEST_F(ViewEditTest, BuiltInViewsChangeOnlyVisibilityAndIcon) {
  const auto before = row(8);  // Spam
  // Asks for a new name, kind and prompt together with an icon and a visibility. The edit succeeds
  // and takes just the last two; the rest of the input is ignored without an error.
  auto renamed = prompt_view("Junk", "junk?");
  renamed.view_id = ViewId(8);
  renamed.icon = "  flame ";
  renamed.visible = false;
  auto changed = edit_view(cq::ViewEditUpsert{renamed});
  ASSERT_THAT(changed, IsOk());
  auto after = row(8);
  EXPECT_EQ(after.name, "Spam");
  EXPECT_EQ(after.kind, "system");
  EXPECT_EQ(after.icon, "flame");
  EXPECT_FALSE(after.visible);
  // Visibility first, then the rest of the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_effect WHERE action_id = '" +
                  changed->action_id.to_string() +
                  "' AND ord = 0 AND field = 'visible' AND "
                  "before_json = 'true' AND after_json = 'false'"),
            1);
  // One effect for the visibility and one for the remaining row change, the icon.
  EXPECT_EQ(effects_of(changed->action_id), 2);

  // An edit that changes nothing journals no effect.
  auto same = edit_view(cq::ViewEditUpsert{renamed});
  // The input still says "Junk", but ignored fields do not count as changes. The icon is compared
  // after trimming, so "  flame " equals the stored "flame".
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(effects_of(same->action_id), 0);

  ASSERT_THAT(undo(changed->action_id), IsOk());
  // Compares the complete row, so the undo has to restore both effects and leave no other field
  // altered.
  EXPECT_EQ(row(8), before);

  // A built-in view's icon: white space alone clears it, no icon leaves it.
  struct IconCase {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  // The cases run in order on the same row, so each expected icon depends on the one before:
  // "flame" is set, then left alone, then cleared by white space, then left cleared. An absent
  // icon therefore means "keep" and a blank one means "remove".
  for (const IconCase& c :
       {IconCase{"flame", "flame"}, IconCase{std::nullopt, "flame"},
        IconCase{"\u3000\u00a0\u2007", std::nullopt}, IconCase{std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    auto input = renamed;
    input.icon = c.given;
    input.visible = std::nullopt;
    ASSERT_THAT(edit_view(cq::ViewEditUpsert{input}), IsOk());
    EXPECT_EQ(row(8).icon, c.stored);
    EXPECT_EQ(row(8).name, "Spam");
  }
  // A built-in view that exists is refused as invalid input, while an id with no row is reported
  // as not found.
  EXPECT_THAT(edit_view(cq::ViewEditDelete{ViewId(8), std::nullopt}),
              Fails(ErrorCode::kValidationFailed, "system views cannot be deleted"));
  EXPECT_THAT(edit_view(cq::ViewEditDelete{ViewId(99), std::nullopt}),
              Fails(ErrorCode::kNotFound, "view not found"));
}

TEST_F(ViewEditTest, ReorderPutsTheListedViewsFirstAndJournalsOnlyMoves) {
  auto moved = edit_view(cq::ViewEditReorder{{ViewId(5), ViewId(3)}});
  ASSERT_THAT(moved, IsOk());
  std::vector<std::int64_t> order;
  auto listed = query([](const store::Connection& c) { return views::list(c); });
  ASSERT_THAT(listed, IsOk());
  for (const auto& view : *listed) order.push_back(view.id);
  // The order before was 1, 2, 11, 3, 4, 5, 10, 6, 7, 8, 9. The listed views 5 and 3 take places 1
  // and 2 in the order given, and the unlisted ones follow in their former order: 1, 2 and 11 go
  // to places 3 to 5 and 4 goes to place 6. View 10 stays at 7, and those after it stay too.
  EXPECT_EQ(order, (std::vector<std::int64_t>{5, 3, 1, 2, 11, 4, 10, 6, 7, 8, 9}));
  // Aside (3) and Notifications (5) and the four views between them moved; the rest kept
  // their numbers.
  EXPECT_EQ(effects_of(moved->action_id), 6);
  EXPECT_EQ(row(6).ord, 8);

  // A repeated id and an unknown id are refused with the same message. The undo after this loop
  // still finds the earlier reorder in place, so a refused reorder must not move any view.
  for (const auto& bad : {std::vector<ViewId>{ViewId(3), ViewId(3)}, std::vector{ViewId(999)}}) {
    EXPECT_THAT(edit_view(cq::ViewEditReorder{bad}),
                Fails(ErrorCode::kValidationFailed, "reorder ids must be distinct existing views"));
  }
  ASSERT_THAT(undo(moved->action_id), IsOk());
  EXPECT_EQ(row(5).ord, 6);
  EXPECT_EQ(row(3).ord, 4);

  auto hidden = edit_view(cq::ViewEditSetVisible{ViewId(8), false});
  ASSERT_THAT(hidden, IsOk());
  EXPECT_EQ(effects_of(hidden->action_id), 1);
  // Hiding a hidden view is accepted and gets an action id, but there is no change to journal, so
  // its undo would have nothing to restore.
  auto again = edit_view(cq::ViewEditSetVisible{ViewId(8), false});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(effects_of(again->action_id), 0);
}

// Answers in view_membership belong to the prompt that was active when they were given. What an
// undo may keep depends on whether another prompt was activated in between; both outcomes are
// tested on the same view.
TEST_F(ViewEditTest, UndoOfAPromptChangeDependsOnReactivation) {
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{prompt_view("Bills", "is it a bill?")}), IsOk());
  ASSERT_THAT(activate(12, store::AccountFilter::all()), IsOk());
  auto members = [&] { return count("SELECT COUNT(*) FROM view_membership WHERE view_id = 12"); };
  // Stores a "yes" straight into the table, standing in for a classification run.
  auto answer = [&](std::int64_t message) {
    exec("INSERT INTO view_membership(view_id, message_id, yes, source_version) VALUES (12, " +
         std::to_string(message) + ", 1, 1)");
  };
  add_account(1);
  auto [m1, t1] = mail({.thread = "a", .at = 1});
  auto [m2, t2] = mail({.thread = "b", .at = 2});
  answer(m1.value());

  auto change = [&](std::string prompt) {
    auto in = prompt_view("Bills", std::move(prompt));
    in.view_id = ViewId(12);
    return edit_view(cq::ViewEditUpsert{in});
  };
  // Undone before any new activation: the old question comes back active with its answers.
  auto first = change("is it an invoice?");
  ASSERT_THAT(first, IsOk());
  // The edited prompt was never activated, so the one stored answer still belongs to the old
  // question. The undo can bring back the prompt, its moment and that answer together.
  ASSERT_THAT(undo(first->action_id), IsOk());
  EXPECT_EQ(row(12).prompt, "is it a bill?");
  EXPECT_EQ(row(12).activated_at, kNow);
  EXPECT_EQ(members(), 1);

  // Undone after the new question was activated and answered: no answer survives and the
  // old question must be activated again.
  auto second = change("is it an invoice?");
  ASSERT_THAT(second, IsOk());
  // Gives the new question a moment different from kNow, the one the old question was activated
  // with.
  clock_->advance(5000);
  ASSERT_THAT(activate(12, store::AccountFilter::all()), IsOk());
  answer(m2.value());
  // Message m1 was answered under the old question and m2 under the new one. The undo drops both
  // answers and clears the activation moment, so an answer to the invoice question cannot count
  // for the bill question.
  ASSERT_THAT(undo(second->action_id), IsOk());
  EXPECT_EQ(row(12).prompt, "is it a bill?");
  EXPECT_EQ(row(12).activated_at, std::nullopt);
  EXPECT_EQ(members(), 0);
}

// A stored row whose text is not UTF-8 (kept from an older store or a restored copy) still
// goes into the journal: the edit succeeds and its undo brings the view back.
TEST_F(ViewEditTest, ARowWithTextThatIsNotUtf8IsJournaledAndRestored) {
  // The name ends in the single byte E9, which is not complete UTF-8, and JSON text has to be
  // valid Unicode. The CAST stores the bytes as text without checking them. The insert also leaves
  // the key column unset.
  exec(
      "INSERT INTO view_def(id, kind, name, ord, visible, rule, created_at) VALUES "
      "(40, 'rule', CAST(X'436166E9' AS TEXT), 20, 1, 'is:unread', 7)");
  auto deleted = edit_view(cq::ViewEditDelete{ViewId(40), std::nullopt});
  ASSERT_THAT(deleted, IsOk());
  EXPECT_FALSE(exists(40));
  ASSERT_THAT(undo(deleted->action_id), IsOk());
  ASSERT_TRUE(exists(40));
  // The byte that could not be carried comes back as the replacement character, so the undo
  // restores the view but not the exact original bytes. The other columns, such as created_at 7,
  // come back unchanged.
  EXPECT_EQ(row(40).name, "Caf\uFFFD");
  EXPECT_EQ(row(40).created_at, 7);
}

TEST_F(ViewEditTest, RevertRefusesWhatNoEditWrote) {
  struct Case {
    std::string key;
    std::string field;
    std::optional<std::string> before;
    ErrorCode code;
    std::string message;
  };
  // Two kinds of failure are kept apart: a key that is not a number is a validation error, while a
  // journal value or field that cannot be read is an internal one. Values are read strictly: "yes"
  // is no boolean, " 3" and "3.5" are no integers, and 9223372036854775808 is one past the signed
  // 64-bit range. The fields "visible" and "ord" also need a before value; without one they are
  // treated as unknown.
  const std::vector<Case> cases = {
      {"x1", "visible", "true", ErrorCode::kValidationFailed, "bad view key"},
      {"", "visible", "true", ErrorCode::kValidationFailed, "bad view key"},
      {"8", "visible", "yes", ErrorCode::kInternal, "bad view journal visible"},
      {"8", "ord", "3.5", ErrorCode::kInternal, "bad view journal ord"},
      {"8", "ord", "9223372036854775808", ErrorCode::kInternal, "bad view journal ord"},
      {"8", "ord", " 3", ErrorCode::kInternal, "bad view journal ord"},
      {" 8", "visible", "true", ErrorCode::kValidationFailed, "bad view key"},
      {"-", "visible", "true", ErrorCode::kValidationFailed, "bad view key"},
      {"8", "ord", std::nullopt, ErrorCode::kInternal, "unknown view journal field"},
      {"8", "row", "{}", ErrorCode::kInternal, "bad view journal row"},
      {"8", "name", "x", ErrorCode::kInternal, "unknown view journal field"},
      {"8", "visible", std::nullopt, ErrorCode::kInternal, "unknown view journal field"},
  };
  for (const auto& c : cases) {
    // Calls the revert directly, without an undo, so that keys and values which no edit would
    // journal can be tried.
    auto reverted = in_tx([&](store::WriteTx& tx) {
      std::optional<std::string_view> before;
      if (c.before) before = *c.before;
      return views::revert(tx, c.key, c.field, before);
    });
    EXPECT_THAT(reverted, Fails(c.code, c.message)) << c.key << " " << c.field;
  }
  // A leading plus sign is accepted in the key: "+8" reads as view 8.
  ASSERT_THAT(in_tx([](store::WriteTx& tx) {
                return views::revert(tx, "+8", "visible", std::string_view("false"));
              }),
              IsOk());
  EXPECT_FALSE(row(8).visible);
}

TEST_F(ViewEditTest, ActivationQueuesTheNewestInboxMailOfSharedAccounts) {
  add_account(1);
  add_account(2);
  // Six hundred eligible messages with send times 1 to 600, more than one activation queues. The
  // newest 500 are those sent at 101 to 600.
  for (int i = 1; i <= 600; ++i) mail({.account = 1, .thread = "t" + std::to_string(i), .at = i});
  // This message and the next two are newer than all the eligible ones. If the sent, archived or
  // deleted mail were not filtered out, it would take the front places of the queue rather than
  // fall beyond the limit of 500.
  auto [sent, st] = mail({.account = 1, .thread = "s", .at = 10'000, .outgoing = true});
  auto [archived, at] = mail({.account = 1, .thread = "x", .at = 10'001, .inbox = false});
  auto [gone, gt] = mail({.account = 1, .thread = "d", .at = 10'002});
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.value()));
  auto scoped = prompt_view("Bills", "is it a bill?");
  scoped.account_ids = std::vector{contract::ids::AccountId(1)};
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{scoped}), IsOk());

  std::vector<std::string> queued;
  auto done = activate(12, store::AccountFilter::all(), &queued);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->jobs_enqueued, 500u);
  ASSERT_EQ(queued.size(), 500u);
  // The count helper returns the single integer a query yields, so it also serves to fetch an id,
  // here that of the newest eligible message.
  const auto newest = count("SELECT id FROM message WHERE sent_at = 600");
  EXPECT_EQ(queued.front(), "view:12:msg:" + std::to_string(newest) + "@" + std::to_string(kNow));
  for (const auto id : {sent, archived, gone}) {
    EXPECT_EQ(std::ranges::count(
                  queued, "view:12:msg:" + std::to_string(id.value()) + "@" + std::to_string(kNow)),
              0);
  }
  // A second activation keeps the first moment and queues with it again.
  clock_->advance(60'000);
  queued.clear();
  ASSERT_THAT(activate(12, store::AccountFilter::all(), &queued), IsOk());
  EXPECT_EQ(row(12).activated_at, kNow);
  EXPECT_TRUE(queued.front().ends_with("@" + std::to_string(kNow)));
  // A caller limited to another account than the view's queues nothing.
  queued.clear();
  // The view covers account 1 and the caller sees account 2. With no account in common the
  // activation still succeeds and reports zero jobs.
  auto other = activate(12, store::AccountFilter::only({2}), &queued);
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->jobs_enqueued, 0u);
  // Rule views are active from their first save: nothing to queue.
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{rule_view("Rule", "is:unread")}), IsOk());
  auto rule = activate(13, store::AccountFilter::all(), &queued);
  ASSERT_THAT(rule, IsOk());
  EXPECT_EQ(rule->jobs_enqueued, 0u);
  EXPECT_THAT(activate(99, store::AccountFilter::all()),
              Fails(ErrorCode::kNotFound, "view not found"));
}

// The mail queued for a prompt view is that of the view's accounts, narrowed to the caller's;
// a scope emptied by an erase queues nothing, and one that does not read counts as absent.
TEST_F(ViewEditTest, ActivationQueuesOnlyTheViewsAccountsTheCallerSees) {
  // Each account has exactly one message, so a queued subject identifies its account. The keys are
  // built with the library's own subject function and end in the activation moment, as the
  // recorded jobs do.
  std::map<std::string, std::int64_t> account_of;  // subject -> account
  for (const std::int64_t account : {1, 2, 3}) {
    add_account(account);
    auto [message, thread] =
        mail({.account = account, .thread = "t" + std::to_string(account), .at = account});
    account_of[views::reclassify_subject(12, message.value()) + "@" + std::to_string(kNow)] =
        account;
  }
  ASSERT_THAT(edit_view(cq::ViewEditUpsert{prompt_view("Bills", "is it a bill?")}), IsOk());
  struct Case {
    std::optional<std::string> scope;
    store::AccountFilter caller;
    std::set<std::int64_t> queued;
  };
  // The accounts used are those in both the scope and the caller's filter: [1,2] with a caller of
  // 2 and 3 leaves 2. No scope places no limit beyond the caller's own. An empty array is a real
  // scope with no accounts, unlike "{", which is not JSON and so leaves the caller's filter to
  // decide.
  const std::vector<Case> cases = {
      {std::nullopt, store::AccountFilter::all(), {1, 2, 3}},
      {std::nullopt, store::AccountFilter::only({1}), {1}},
      {"[1,2]", store::AccountFilter::all(), {1, 2}},
      {"[1,2]", store::AccountFilter::only({2, 3}), {2}},
      {"[]", store::AccountFilter::all(), {}},
      {"{", store::AccountFilter::only({3}), {3}},
  };
  for (const auto& c : cases) {
    const std::string label = c.scope.value_or("NULL");
    // Writes the scope as raw text, so that one which does not parse can be stored as well.
    exec("UPDATE view_def SET account_scope_json = " +
         (c.scope ? "'" + *c.scope + "'" : std::string("NULL")) + " WHERE id = 12");
    std::vector<std::string> queued;
    // The same view is activated for every case. It keeps its first moment, kNow, so the subjects
    // prepared above match in each round.
    ASSERT_THAT(activate(12, c.caller, &queued), IsOk()) << label;
    std::set<std::int64_t> accounts;
    for (const auto& subject : queued) {
      ASSERT_TRUE(account_of.contains(subject)) << label << " " << subject;
      accounts.insert(account_of[subject]);
    }
    EXPECT_EQ(accounts, c.queued) << label;
    // The set above would hide a message queued twice; the size of the list shows it.
    EXPECT_EQ(queued.size(), c.queued.size()) << label;
  }
}

// ---- saved searches -------------------------------------------------------------------------

class SavedSearchTest : public EditsTest {
 protected:
  // Without an id the edit creates a saved search; with one it updates that search. Both texts are
  // passed on untrimmed.
  static cq::SavedSearchEdit upsert(std::string name, std::string query,
                                    std::optional<std::int64_t> id = std::nullopt) {
    cq::SavedSearchUpsertInput in;
    if (id) in.saved_search_id = contract::ids::SavedSearchId(*id);
    in.name = std::move(name);
    in.query = std::move(query);
    return cq::SavedSearchEditUpsert{std::move(in)};
  }
  static cq::SavedSearchEdit remove(std::int64_t id) {
    return cq::SavedSearchEditDelete{contract::ids::SavedSearchId(id), std::nullopt};
  }
  // Returns the searches in listing order, which goes by the stored ord and then by id, so the
  // index used in a test depends on those two values.
  std::vector<SavedSearch> all() {
    return *query([](const store::Connection& c) { return saved::list(c); });
  }
};

TEST_F(SavedSearchTest, LimitsAndChecksComeBeforeAnyWrite) {
  ASSERT_THAT(edit_saved(upsert("  Receipts ", " from:shop@example.com ")), IsOk());
  ASSERT_EQ(all().size(), 1u);
  EXPECT_EQ(all()[0],
            (SavedSearch{contract::ids::SavedSearchId(1), "Receipts", "from:shop@example.com", 1}));
  // Eighty two-byte letters, 160 bytes: accepted below, which shows that the name's limit counts
  // characters. One more letter is refused.
  const std::string letters80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
    return s;
  }();
  const auto limits =
      Fails(ErrorCode::kValidationFailed, "saved search needs a name (≤80) and a query");
  EXPECT_THAT(edit_saved(upsert(letters80, "is:unread")), IsOk());
  EXPECT_THAT(edit_saved(upsert(letters80 + "\xC3\xA9", "is:unread")), limits);
  EXPECT_THAT(edit_saved(upsert("Long", std::string(2000, 'a'))), IsOk());
  EXPECT_THAT(edit_saved(upsert("Longer", std::string(2001, 'a'))), limits);
  EXPECT_THAT(edit_saved(upsert("  ", "x")), limits);

  // Both field problems are reported by one refusal instead of stopping at the first. "RECEIPTS"
  // equals the stored "Receipts" apart from case, and "from:" has no value to search for, so it
  // does not parse.
  auto both = edit_saved(upsert("RECEIPTS", "from:"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "validation failed");
  using contract::error::details::Fields;
  EXPECT_EQ(both.error().details, contract::error::ErrorDetails(
                                      Fields{{{"name", "duplicate"}, {"query", "invalid_query"}}}));
  const auto journal = journal_rows();
  // The query is valid this time, so the details list the name alone. The journal must not grow
  // from the refused edit.
  auto dup = edit_saved(upsert("receipts", "is:unread"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().details, contract::error::ErrorDetails(Fields{{{"name", "duplicate"}}}));
  EXPECT_EQ(journal_rows(), journal);
  // Its own name in another case is no duplicate.
  EXPECT_THAT(edit_saved(upsert("RECEIPTS", "from:shop@example.com", 1)), IsOk());
  // A stored query that no longer parses keeps its row renamable; changing it parses it.
  exec("UPDATE saved_search SET query = 'from:' WHERE id = 1");
  // The query is trimmed before it is compared: " from:" equals the stored "from:", so it counts
  // as unchanged and is not parsed again. Without that, a user could not rename this search until
  // the query was repaired.
  EXPECT_THAT(edit_saved(upsert("Old receipts", " from:", 1)), IsOk());
  EXPECT_EQ(all()[0].name, "Old receipts");
  auto changed = edit_saved(upsert("Old receipts", "from: (", 1));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().details,
            contract::error::ErrorDetails(Fields{{{"query", "invalid_query"}}}));
  // Neither workflows nor outside clients change saved searches.
  EXPECT_THAT(edit_saved(upsert("Mine", "is:unread"), kernel::Caller::workflow(3, {})),
              ::testing::Not(IsOk()));
}

// An update of a missing id is not found before its texts are looked at; the query's limit
// counts characters, not bytes; an update reports both field errors, name first.
TEST_F(SavedSearchTest, UpdatesAreFoundFirstAndQueriesCountCharacters) {
  const auto limits =
      Fails(ErrorCode::kValidationFailed, "saved search needs a name (≤80) and a query");
  // Two thousand letters of two bytes each: 4000 bytes that still fit a limit of 2000 characters.
  std::string letters2000;
  for (int i = 0; i < 2000; ++i) letters2000 += "\xC3\xA9";
  ASSERT_THAT(edit_saved(upsert("Accents", letters2000)), IsOk());
  EXPECT_THAT(edit_saved(upsert("More accents", letters2000 + "\xC3\xA9")), limits);
  ASSERT_THAT(edit_saved(upsert("\u0085Second\u2028", "\u3000is:unread\u00a0")), IsOk());
  EXPECT_EQ(all()[1], (SavedSearch{contract::ids::SavedSearchId(2), "Second", "is:unread", 2}));

  // Both texts are empty, which would break the limits, but no row 42 exists and that is reported
  // first. The next line sends the same texts for an existing row and gets the limits error.
  EXPECT_THAT(edit_saved(upsert("", "", 42)),
              Fails(ErrorCode::kNotFound, "saved search not found"));
  EXPECT_THAT(edit_saved(upsert("", "", 2)), limits);
  auto both = edit_saved(upsert("ACCENTS", "from: (", 2));
  ASSERT_FALSE(both.has_value());
  using contract::error::details::Fields;
  EXPECT_EQ(both.error().details, contract::error::ErrorDetails(
                                      Fields{{{"name", "duplicate"}, {"query", "invalid_query"}}}));
}

// Calls the registered effect itself, past whatever the action pipeline checks beforehand, so the
// rule has to hold inside the effect as well.
TEST_F(SavedSearchTest, TheEffectRefusesEveryOriginButTheUser) {
  kernel::EffectLog log;
  const auto& hooks = registry_->hooks(contract::actions::ActionKindTag::kSavedSearchEdit);
  // The loop below calls hooks[0] alone, so this makes sure that there is no second hook left
  // untested.
  ASSERT_EQ(hooks.size(), 1u);
  for (auto origin : {contract::enums::Origin::kWorkflow, contract::enums::Origin::kMcp,
                      contract::enums::Origin::kAi}) {
    actions::EffectCtx ctx;
    ctx.origin = origin;
    const actions::ResolvedTarget target;
    auto refused = in_tx([&](store::WriteTx& tx) {
      return hooks[0].fn(tx, ctx, target,
                         contract::actions::kind::SavedSearchEdit{upsert("A", "is:unread")}, log);
    });
    EXPECT_THAT(refused,
                Fails(ErrorCode::kPermissionDenied, "saved searches are changed by the user only"));
  }
  // One log and one table are shared by all three attempts. Both must still be empty at the end,
  // so each refusal came before anything was journaled or written.
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(all().empty());
}

TEST_F(SavedSearchTest, IdsAreNeverReusedAndUndoPutsRowsBack) {
  ASSERT_THAT(edit_saved(upsert("One", "is:unread")), IsOk());
  ASSERT_THAT(edit_saved(upsert("Two", "is:starred")), IsOk());
  auto deleted = edit_saved(remove(2));
  ASSERT_THAT(deleted, IsOk());
  ASSERT_THAT(edit_saved(upsert("Three", "is:pinned")), IsOk());
  // Search 2 is gone and the highest id in the table is 1, but the journal still names 2, so the
  // new search gets 3.
  EXPECT_EQ(all().back().saved_search_id.value(), 3);
  // The row returns with its old id and its old order, and therefore lists between "One" and
  // "Three" again. This works because id 2 was not given away in the meantime.
  ASSERT_THAT(undo(deleted->action_id), IsOk());
  ASSERT_EQ(all().size(), 3u);
  EXPECT_EQ(all()[1], (SavedSearch{contract::ids::SavedSearchId(2), "Two", "is:starred", 2}));

  auto renamed = edit_saved(upsert("Uno", "is:read", 1));
  ASSERT_THAT(renamed, IsOk());
  // Repeats the edit just made. It succeeds without an effect, and undoing the rename afterwards
  // must not be disturbed by it.
  auto same = edit_saved(upsert("Uno", "is:read", 1));
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(effects_of(same->action_id), 0);
  ASSERT_THAT(undo(renamed->action_id), IsOk());
  EXPECT_EQ(all()[0], (SavedSearch{contract::ids::SavedSearchId(1), "One", "is:unread", 1}));

  // This search takes id 4. Its undo removes the row, leaving 3 as the highest id in the table,
  // yet the allocation at the end of the test returns 5, because the journal still mentions 4.
  auto made = edit_saved(upsert("Four", "is:vip"));
  ASSERT_THAT(made, IsOk());
  ASSERT_THAT(undo(made->action_id), IsOk());
  EXPECT_EQ(all().size(), 3u);
  EXPECT_THAT(edit_saved(remove(42)), Fails(ErrorCode::kNotFound, "saved search not found"));
  EXPECT_THAT(edit_saved(upsert("X", "is:vip", 42)),
              Fails(ErrorCode::kNotFound, "saved search not found"));
  // The allocation every writer shares (the import included) skips journaled ids too.
  EXPECT_THAT(query([](const store::Connection& c) { return saved::allocate_id(c); }),
              IsOkAndHolds(5));
}

TEST_F(SavedSearchTest, NamesCompareInUnicodeCaseAndJournalOrdsOutOfRangeReadAsZero) {
  ASSERT_THAT(edit_saved(upsert("\u3000Öl SIGMA\u00a0", "is:unread")), IsOk());
  EXPECT_EQ(all()[0].name, "Öl SIGMA");
  // Each spelling equals the stored name once it is trimmed and lowered. Ö has to be lowered too,
  // so a comparison that knew ASCII letters alone would miss these duplicates.
  for (const char* same : {"öl sigma", "ÖL SIGMA", "\u2007öL Sigma\u2028"}) {
    auto dup = edit_saved(upsert(same, "is:starred"));
    ASSERT_FALSE(dup.has_value()) << same;
    EXPECT_EQ(dup.error().message, "validation failed") << same;
  }
  struct Case {
    const char* row;
    std::int64_t ord;
  };
  // The order must be a JSON integer within the signed 64-bit range; otherwise it reads as 0 and
  // the rest of the row is still restored. That covers a fraction, 1e30, 18446744073709551615 and
  // a missing member. The lowest 64-bit value fits exactly and is kept. Space and a newline after
  // the object do no harm.
  const Case cases[] = {
      {R"({"name":"A","ord":1.5,"query":"q"})", 0},
      {R"({"name":"A","ord":1e30,"query":"q"})", 0},
      {R"({"name":"A","ord":18446744073709551615,"query":"q"})", 0},
      {R"({"name":"A","ord":-9223372036854775808,"query":"q"})", INT64_MIN},
      {R"({"name":"A","query":"q"})", 0},
      {"{\"name\":\"A\",\"ord\":9,\"query\":\"q\"} \n", 9},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(in_tx([&](store::WriteTx& tx) {
                  return saved::revert(tx, "40", "row", std::string_view(c.row));
                }),
                IsOk())
        << c.row;
    EXPECT_EQ(count("SELECT ord FROM saved_search WHERE id = 40"), c.ord) << c.row;
    // Reverting with no before value means that the row did not exist, so this deletes row 40 and
    // lets the next case start from an empty place.
    ASSERT_THAT(in_tx([](store::WriteTx& tx) { return saved::revert(tx, "40", "row", {}); }),
                IsOk());
  }
}

// Names are compared in full Unicode lower case, context included: a final capital sigma
// lowers to the final form and a dotted capital I to i with a combining dot.
TEST_F(SavedSearchTest, NamesCompareInFullLowerCase) {
  struct Case {
    const char* stored;
    const char* typed;
    bool duplicate;
  };
  // Full lowering turns the last Σ of the first name into ς, so a typed σ in that place is a
  // different name. İ becomes i followed by U+0307, which a plain i does not match. ß stays ß when
  // lowered, so "STRASSE" is no duplicate; equating them would take case folding.
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος", true},   // ΟΔΟΣ, οδος
      {"ΟΔΟΣ", "οδοσ", false},  // ΟΔΟΣ, οδοσ
      {"İstanbul", "i̇stanbul", true}, {"İstanbul", "istanbul", false}, {"Straße", "STRASSE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Clears the names of the previous case, so that just the pair under test can clash.
    exec("DELETE FROM saved_search");
    ASSERT_THAT(edit_saved(upsert(c.stored, "is:unread")), IsOk());
    auto made = edit_saved(upsert(c.typed, "is:starred"));
    EXPECT_EQ(!made.has_value(), c.duplicate);
    if (!made) {
      EXPECT_EQ(made.error().message, "validation failed");
    }
  }
}

// The chips' order is an unsigned 32-bit number: a stored ord outside it reads as 0, and rows
// of one ord come by id.
TEST_F(SavedSearchTest, StoredOrdsOutsideTheOrderReadAsZero) {
  exec(
      "INSERT INTO saved_search(id, name, query, ord) VALUES(5, 'e', 'q', 4294967296), "
      "(4, 'd', 'q', 4294967295), (3, 'c', 'q', -1), (2, 'b', 'q', 7), (1, 'a', 'q', 7)");
  std::vector<std::pair<std::int64_t, std::uint32_t>> seen;
  for (const auto& s : all()) seen.emplace_back(s.saved_search_id.value(), s.order);
  // Rows are sorted by the ord as stored, not by the number it reads as. Row 5 holds 4294967296,
  // one past the 32-bit maximum, so it shows 0 but still comes last. Row 3 holds -1, shows 0 and
  // comes first. Row 4 holds the maximum itself and keeps it, and rows 1 and 2 share 7, so they go
  // by id.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::uint32_t>>{
                      {3, 0}, {1, 7}, {2, 7}, {4, 4294967295u}, {5, 0}}));
}

TEST_F(SavedSearchTest, RevertReadsItsKeyStrictly) {
  for (const char* bad : {"", "+", "-", "7x", "++7", " 7", "7\u00a0", "9223372036854775808",
                          "-9223372036854775809", "\u0667", "0x7", "7.0"}) {
    EXPECT_THAT(
        in_tx([&](store::WriteTx& tx) { return saved::revert(tx, bad, "row", std::nullopt); }),
        Fails(ErrorCode::kValidationFailed, "bad saved search key"))
        << bad;
  }
  // Saved searches are journaled as whole rows, so any other field name, even that of a real
  // column, is unknown here.
  EXPECT_THAT(
      in_tx([](store::WriteTx& tx) { return saved::revert(tx, "7", "name", std::nullopt); }),
      Fails(ErrorCode::kInternal, "unknown saved search journal field"));
  EXPECT_THAT(in_tx([](store::WriteTx& tx) {
                return saved::revert(tx, "7", "row", std::string_view("{nope"));
              }),
              Fails(ErrorCode::kInternal, "bad saved search journal row"));
  // "+7" reads as 7, and as no such row exists, the revert inserts it under that id.
  ASSERT_THAT(in_tx([](store::WriteTx& tx) {
                return saved::revert(
                    tx, "+7", "row",
                    std::string_view(R"({"name":"Back","ord":4,"query":"is:vip"})"));
              }),
              IsOk());
  EXPECT_EQ(all(),
            (std::vector<SavedSearch>{{contract::ids::SavedSearchId(7), "Back", "is:vip", 4}}));
}

// A damaged copy of a journaled row is "not JSON": the revert fails and writes no row, where
// a lenient parse would bring back the name and query the damaged text still spells.
TEST_F(SavedSearchTest, RevertRefusesDamagedJournalRows) {
  // The sound text the damaged copies are made from. It is itself restored at the end, which shows
  // that the refusals come from the damage and not from the row.
  const std::string stored = R"({"name":"Back","ord":4,"query":"is:vip"})";
  for (const auto& d : orvel::testing::not_json_copies(stored)) {
    EXPECT_THAT(in_tx([&](store::WriteTx& tx) {
                  return saved::revert(tx, "8", "row", std::string_view(d.text));
                }),
                Fails(ErrorCode::kInternal, "bad saved search journal row"))
        << d.what;
    EXPECT_TRUE(all().empty()) << d.what;
  }
  // White space after the value is part of valid JSON, so this text must not be mistaken for a
  // damaged one.
  ASSERT_THAT(in_tx([&](store::WriteTx& tx) {
                return saved::revert(tx, "8", "row", std::string_view(stored + " \n"));
              }),
              IsOk());
  EXPECT_EQ(all(),
            (std::vector<SavedSearch>{{contract::ids::SavedSearchId(8), "Back", "is:vip", 4}}));
}

// A journal row that is JSON but holds no usable member brings back empty texts and ord 0.
TEST_F(SavedSearchTest, RevertTakesEmptyTextsAndOrdZeroForMembersThatDoNotRead) {
  struct Case {
    const char* row;
    SavedSearch want;
  };
  // Reading is strict about the JSON syntax but lenient about its content. An array has no members
  // at all, and a member of the wrong type is treated as missing without being converted: the
  // string "7" gives order 0, while the name and query beside it are kept.
  const Case cases[] = {
      {"[1,2]", {contract::ids::SavedSearchId(9), "", "", 0}},
      {R"({"name":5,"ord":true,"query":null})", {contract::ids::SavedSearchId(9), "", "", 0}},
      {R"({"name":"N","ord":"7","query":"q"})", {contract::ids::SavedSearchId(9), "N", "q", 0}},
      {"\t{\"name\":\"N\",\"ord\":3,\"query\":\"q\"}\r\n",
       {contract::ids::SavedSearchId(9), "N", "q", 3}},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(in_tx([&](store::WriteTx& tx) {
                  return saved::revert(tx, "9", "row", std::string_view(c.row));
                }),
                IsOk())
        << c.row;
    EXPECT_EQ(all(), std::vector<SavedSearch>{c.want}) << c.row;
    exec("DELETE FROM saved_search");
  }
}

// A stored name is compared trimmed too: an imported row may carry white space around it.
TEST_F(SavedSearchTest, StoredNamesAreTrimmedBeforeTheyCompare) {
  exec("INSERT INTO saved_search(id, name, query, ord) VALUES(3, '\u00a0Receipts\u3000 ', 'q', 1)");
  // The stored name has a no-break space before it and an ideographic space after it. Both sides
  // are trimmed and lowered before they are compared, so the clash is found.
  auto dup = edit_saved(upsert("RECEIPTS", "is:unread"));
  ASSERT_FALSE(dup.has_value());
  using contract::error::details::Fields;
  EXPECT_EQ(dup.error().details, contract::error::ErrorDetails(Fields{{{"name", "duplicate"}}}));
}

// ---- account erase ------------------------------------------------------------------------

TEST_F(ViewEditTest, ErasingAnAccountTakesItOutOfScopesAndTheIndex) {
  add_account(1);
  add_account(2);
  auto [m, thread] = mail({.account = 1, .thread = "a", .at = 1});
  auto [m2, thread2] = mail({.account = 2, .thread = "b", .at = 2});
  exec(
      "INSERT INTO view_def(id, kind, key, name, ord, visible, account_scope_json, created_at) "
      "VALUES (20, 'rule', 'v:20', 'Both', 20, 1, '[1,2]', 0), "
      "(21, 'rule', 'v:21', 'One', 21, 1, '[1]', 0), "
      "(22, 'rule', 'v:22', 'Loose', 22, 1, '[2, 3]', 0), "
      "(23, 'rule', 'v:23', 'Odd', 23, 1, '{\"a\":1}', 0), "
      "(24, 'rule', 'v:24', 'Shown again', 24, 1, '[]', 0);"
      "UPDATE view_def SET account_scope_json = '[1]' WHERE id = 8;"
      "INSERT INTO saved_search(id, name, query, account_scope_json, ord) VALUES "
      "(1, 'S', 'is:unread', '[1]', 1), (2, 'T', 'is:read', NULL, 2);"
      "INSERT INTO embedding_space(id, provider, model, dims, metric, prep_version) "
      "VALUES (1, 'p', 'm', 3, 'cosine', 1);"
      "INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, "
      "source_version) VALUES (1, 1, 1, " +
      std::to_string(m.value()) + ", 1, 1), (2, 2, 2, " + std::to_string(m2.value()) +
      ", 1, 1);"
      "INSERT INTO meta(key, value) VALUES ('history.checked:" +
      std::to_string(thread.value()) +
      "', '1'), ('history.checked:" + std::to_string(thread2.value()) + "', '1');");
  // Reads the scope as stored text. A NULL scope comes back as the word NULL, which keeps "no
  // scope" apart from the empty array "[]".
  auto scope = [&](const std::string& table, int id) {
    std::string out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT COALESCE(account_scope_json, 'NULL') FROM " + table +
                                   " WHERE id = " + std::to_string(id)));
      ORVEL_TRY(bool row, st.step());
      if (row) out = st.column_text(0);
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  };
  QueryErase hook;
  ASSERT_THAT(
      in_tx([&](store::WriteTx& tx) { return hook.erase_account(tx, kernel::AccountId(1)); }),
      IsOk());
  // Removing account 1 from [1,2] leaves [2], so the view still has an account and stays visible.
  // View 21 loses its last account and is hidden. View 22 does not mention account 1, but its
  // scope is written back in compact form, and view 23 holds an object, which is left alone.
  EXPECT_EQ(scope("view_def", 20), "[2]");
  EXPECT_TRUE(row(20).visible);
  EXPECT_EQ(scope("view_def", 21), "[]");
  EXPECT_FALSE(row(21).visible);
  EXPECT_EQ(scope("view_def", 22), "[2,3]");
  EXPECT_EQ(scope("view_def", 23), "{\"a\":1}");
  // Emptied by an earlier erase and shown again since: an empty scope is hidden again.
  EXPECT_EQ(scope("view_def", 24), "[]");
  EXPECT_FALSE(row(24).visible);
  EXPECT_FALSE(row(8).visible);  // built-in views too
  EXPECT_EQ(scope("saved_search", 1), "[]");
  // A NULL scope has to stay NULL: it stands for no limit, while an empty array would limit the
  // search to no account.
  EXPECT_EQ(scope("saved_search", 2), "NULL");
  // A search whose scope has become empty is kept, not deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_search"), 2);
  EXPECT_EQ(count("SELECT group_concat(account_id) FROM embedding_record"), 2);
  // Each thread had one such entry. The one for the erased account's thread is gone, and the next
  // check makes sure that the remaining one belongs to the other account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'history.checked:%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'history.checked:" +
                  std::to_string(thread2.value()) + "'"),
            1);
}

// Scope texts an erase of account 1 meets: only a JSON array of integer ids is rewritten,
// compactly; anything else, JSON's own white space aside, is left as it is.
TEST_F(ViewEditTest, EraseRewritesOnlyScopesThatReadAsArraysOfIds) {
  add_account(1);
  struct Case {
    std::string stored, after;
    bool visible;
  };
  // Every occurrence of the account goes, while other ids keep their order and repeats: [2,1,2]
  // becomes [2,2]. One element that is not a 64-bit integer disqualifies the whole array, so the 1
  // beside 9223372036854775808 stays. Numbers written as 1.0 or 1e0 are not integers here.
  // No-break and ideographic spaces are not JSON white space, so those texts do not parse. A view
  // is hidden when its rewritten scope is empty.
  const Case cases[] = {
      {"[1,1]", "[]", false},
      {"[2,1,2]", "[2,2]", true},
      {" [ 1 ] ", "[]", false},
      {"[-5,1]", "[-5]", true},
      {"[1.0]", "[1.0]", true},
      {"[1e0,2]", "[1e0,2]", true},
      {"[\"1\"]", "[\"1\"]", true},
      {"[true]", "[true]", true},
      {"[[1]]", "[[1]]", true},
      {"[9223372036854775808,1]", "[9223372036854775808,1]", true},
      {"[1,\u00a02]", "[1,\u00a02]", true},
      {"[1,\u30002]", "[1,\u30002]", true},
      {"", "", true},
      {"null", "null", true},
      {"\xEF\xBB\xBF[1]", "\xEF\xBB\xBF[1]", true},  // a byte-order mark is no JSON
  };
  // Each case gets a view and a saved search under one id, starting at 30, clear of the built-in
  // views. The second loop counts the ids again in the same order to find them.
  std::int64_t id = 30;
  for (const auto& c : cases) {
    exec(
        "INSERT INTO view_def(id, kind, key, name, ord, visible, account_scope_json, "
        "created_at) VALUES (" +
        std::to_string(id) + ", 'rule', 'v:" + std::to_string(id) + "', 'V', " +
        std::to_string(id) + ", 1, '" + c.stored +
        "', 0);"
        "INSERT INTO saved_search(id, name, query, account_scope_json, ord) VALUES (" +
        std::to_string(id) + ", 'S', 'is:unread', '" + c.stored + "', " + std::to_string(id) + ")");
    ++id;
  }
  ASSERT_THAT(in_tx([&](store::WriteTx& tx) {
                return QueryErase().erase_account(tx, kernel::AccountId(1));
              }),
              IsOk());
  id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto view = row(id);
    EXPECT_EQ(view.account_scope_json.value_or("NULL"), c.after);
    EXPECT_EQ(view.visible, c.visible);
    // The query yields the result of the comparison, so 1 means that the stored text is byte for
    // byte the expected one.
    EXPECT_EQ(count("SELECT account_scope_json = '" + c.after +
                    "' FROM saved_search WHERE id = " + std::to_string(id)),
              1);
    ++id;
  }
}

// An account with no embeddings and in no scope erases without writing a row.
TEST_F(ViewEditTest, EraseOfAnAccountInNoScopeWritesNothing) {
  add_account(1);
  add_account(2);
  exec(
      "INSERT INTO view_def(id, kind, key, name, ord, visible, account_scope_json, created_at) "
      "VALUES (20, 'rule', 'v:20', 'Two', 20, 0, '[2]', 0), "
      "(21, 'rule', 'v:21', 'Empty', 21, 0, '[]', 0);"
      "INSERT INTO saved_search(id, name, query, account_scope_json, ord) VALUES "
      "(1, 'S', 'is:unread', '[2]', 1), (2, 'T', 'is:read', NULL, 2);");
  // SQLite's total_changes() counts the rows inserted, updated or deleted on the connection so
  // far. An update that sets a column to the value it already has counts as well, so equal
  // readings mean that no such write took place. View 21 checks this for a scope that is already
  // empty and a view already hidden.
  auto total_changes = [](store::WriteTx& tx) -> std::int64_t {
    auto st = tx.conn().prepare("SELECT total_changes()");
    if (!st || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
  };
  // The two start out different, so they cannot compare equal unless the transaction body has run.
  std::int64_t before = -1;
  std::int64_t after = -2;
  ASSERT_THAT(in_tx([&](store::WriteTx& tx) -> ApiResult<void> {
                before = total_changes(tx);
                ORVEL_TRY_VOID(QueryErase().erase_account(tx, kernel::AccountId(1)));
                after = total_changes(tx);
                return {};
              }),
              IsOk());
  EXPECT_EQ(after, before);
}

// An erase rewrites a view's scope and visibility as no action did: undoing an earlier edit
// of the view then leaves the row alone and says so, instead of bringing the erased account
// back into the scope.
TEST_F(ViewEditTest, UndoAfterAnEraseKeepsTheErasedAccountOut) {
  add_account(1);
  add_account(2);
  struct Case {
    std::vector<std::int64_t> scope;
    std::string after;
    bool visible;
  };
  for (const auto& c : {Case{{1, 2}, "[2]", true}, Case{{1}, "[]", false}}) {
    auto in = rule_view("Scoped " + std::to_string(c.scope.size()), "is:unread");
    // Turns the optional into an empty list before the accounts are added; without it the arrow on
    // the next line would act on an absent value.
    in.account_ids.emplace();
    for (auto account : c.scope) in.account_ids->emplace_back(account);
    auto made = edit_view(cq::ViewEditUpsert{in});
    ASSERT_THAT(made, IsOk());
    // Ids grow with each new view, so the highest one is the view just created.
    const std::int64_t id = count("SELECT MAX(id) FROM view_def");
    // With an id the same input becomes an update. Its rename is the action undone later, and its
    // journaled row still holds the scope from before the erase.
    in.view_id = ViewId(id);
    in.name = "Renamed " + std::to_string(c.scope.size());
    auto renamed = edit_view(cq::ViewEditUpsert{in});
    ASSERT_THAT(renamed, IsOk());
    QueryErase hook;
    ASSERT_THAT(
        in_tx([&](store::WriteTx& tx) { return hook.erase_account(tx, kernel::AccountId(1)); }),
        IsOk());
    auto undone = undo(renamed->action_id);
    ASSERT_THAT(undone, IsOk());
    // The undo call itself succeeds and reports the row it left alone under skipped. The new name
    // therefore stays too, although the erase did not touch it.
    EXPECT_EQ(undone->status, "partially_undone");
    EXPECT_FALSE(undone->skipped.empty());
    const auto kept = row(id);
    EXPECT_EQ(kept.account_scope_json, c.after);
    EXPECT_EQ(kept.visible, c.visible);
    EXPECT_EQ(kept.name, "Renamed " + std::to_string(c.scope.size()));
  }
}

// A statement of the erase that fails ends it with the query library's database error, and the
// steps after it do not run (what ran before stays in the transaction the caller holds).
TEST_F(ViewEditTest, AFailingEraseStatementEndsTheEraseAtThatStep) {
  struct Case {
    const char* name;
    const char* refusal;  // a trigger making one of the erase's statements fail
    std::int64_t records_left;
    const char* view_after;
    const char* search_after;
  };
  // The cases follow the order of the erase: embedding records, view scopes, view visibility,
  // saved search scopes. Each trigger stops one step, and the expected values show which steps had
  // already run. With "view visibility", the record is gone and the view's scope is "[]", while
  // the search still holds "[1]".
  const Case cases[] = {
      {"records", "BEFORE DELETE ON embedding_record", 1, "[1]", "[1]"},
      {"view scope", "BEFORE UPDATE OF account_scope_json ON view_def", 0, "[1]", "[1]"},
      {"view visibility", "BEFORE UPDATE OF visible ON view_def", 0, "[]", "[1]"},
      {"search scope", "BEFORE UPDATE ON saved_search", 0, "[]", "[1]"},
  };
  add_account(1);
  auto [m, thread] = mail({.account = 1, .thread = "a", .at = 1});
  exec(
      "INSERT INTO embedding_space(id, provider, model, dims, metric, prep_version) "
      "VALUES (1, 'p', 'm', 3, 'cosine', 1);");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case was committed half done, so the rows are built afresh. The trigger comes
    // last in the batch, as it would otherwise already be in force during the preparation.
    exec(
        "DELETE FROM embedding_record; DELETE FROM saved_search; DELETE FROM view_def WHERE id = "
        "20;"
        "INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, "
        "source_version) VALUES (1, 1, 1, " +
        std::to_string(m.value()) +
        ", 1, 1);"
        "INSERT INTO view_def(id, kind, key, name, ord, visible, account_scope_json, created_at) "
        "VALUES (20, 'rule', 'v:20', 'One', 20, 1, '[1]', 0);"
        "INSERT INTO saved_search(id, name, query, account_scope_json, ord) VALUES "
        "(1, 'S', 'is:unread', '[1]', 1);"
        "CREATE TRIGGER refuse_erase " +
        std::string(c.refusal) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::optional<ApiResult<void>> got;
    // Committed whatever the erase answers, to see which of its steps ran.
    auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // The result of the erase is kept outside and success is returned in its place, because an
      // error returned here would end the write as failed. RAISE(ABORT) undoes just the statement
      // it hits, so the work of earlier steps is still there to be committed.
      got = QueryErase().erase_account(tx, kernel::AccountId(1));
      return {};
    });
    ASSERT_TRUE(done.has_value() && got.has_value());
    EXPECT_THAT(*got, Fails(ErrorCode::kInternal, "database error"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM embedding_record"), c.records_left);
    EXPECT_EQ(count(std::string("SELECT account_scope_json = '") + c.view_after +
                    "' FROM view_def WHERE id = 20"),
              1);
    EXPECT_EQ(count(std::string("SELECT account_scope_json = '") + c.search_after +
                    "' FROM saved_search WHERE id = 1"),
              1);
    // The next round begins by deleting records, which the first case's trigger would refuse if it
    // were left in place.
    exec("DROP TRIGGER refuse_erase");
  }
}

class EraseIndexTest : public QueryTest {
 protected:
  // Opens the store with its vector index, which the tests below need for the table embedding_vec.
  EraseIndexTest() : QueryTest(/*vector=*/true) {}
};

// With the vector index, the erased account's vectors go with its records (one of which has
// no vector yet); another account's stay.
TEST_F(EraseIndexTest, TheErasedAccountsVectorsGoWithItsRecords) {
  add_account(1);
  add_account(2);
  auto [m, thread] = mail({.account = 1, .thread = "a", .at = 1});
  auto [m2, thread2] = mail({.account = 2, .thread = "b", .at = 2});
  auto [m3, thread3] = mail({.account = 1, .thread = "c", .at = 3});
  exec(
      "INSERT INTO embedding_space(id, provider, model, dims, metric, prep_version) "
      "VALUES (1, 'p', 'm', 512, 'cosine', 1);"
      "INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, "
      "source_version) VALUES (1, 1, 1, " +
      std::to_string(m.value()) + ", 1, 1), (2, 2, 2, " + std::to_string(m2.value()) +
      ", 1, 1), (3, 1, 1, " + std::to_string(m3.value()) + ", 1, 1);");
  const std::vector<float> v(store::vec::kDimensions, 0.5f);
  auto put = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // Vectors are stored under the id of their record. Records 1 and 2 get one and record 3 does
    // not, so the erase of account 1 meets a record with a vector and one without, and has to
    // accept both.
    ORVEL_TRY_VOID(store::vec::upsert(tx.conn(), 1, 1, v));
    return store::vec::upsert(tx.conn(), 2, 2, v);
  });
  ASSERT_TRUE(put.has_value());
  std::optional<ApiResult<void>> got;
  auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    got = QueryErase().erase_account(tx, kernel::AccountId(1));
    return {};
  });
  ASSERT_TRUE(done.has_value() && got.has_value());
  ASSERT_THAT(*got, IsOk());
  EXPECT_EQ(count("SELECT group_concat(rowid) FROM embedding_vec"), 2);
  EXPECT_EQ(count("SELECT group_concat(id) FROM embedding_record"), 2);
}

// A vector index that cannot be written ends the erase with the store's own error, before
// any scope is touched.
TEST_F(EraseIndexTest, AFailingVectorDeleteEndsTheEraseWithTheStoresError) {
  add_account(1);
  auto [m, thread] = mail({.account = 1, .thread = "a", .at = 1});
  exec(
      "INSERT INTO embedding_space(id, provider, model, dims, metric, prep_version) "
      "VALUES (1, 'p', 'm', 3, 'cosine', 1);"
      "INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, "
      "source_version) VALUES (1, 1, 1, " +
      std::to_string(m.value()) +
      ", 1, 1);"
      "INSERT INTO view_def(id, kind, key, name, ord, visible, account_scope_json, created_at) "
      "VALUES (20, 'rule', 'v:20', 'One', 20, 1, '[1]', 0);"
      "DROP TABLE embedding_vec;");
  std::optional<ApiResult<void>> got;
  auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    got = QueryErase().erase_account(tx, kernel::AccountId(1));
    return {};
  });
  ASSERT_TRUE(done.has_value() && got.has_value());
  // The table was dropped, so deleting the vector fails. The message differs from the "database
  // error" that the erase's own failing statements give. The untouched scope below shows that the
  // vectors are dealt with before the views.
  EXPECT_THAT(*got, Fails(ErrorCode::kInternal, "store error"));
  EXPECT_EQ(count("SELECT account_scope_json = '[1]' FROM view_def WHERE id = 20"), 1);
}

}  // namespace
}  // namespace orvel::query::testing
