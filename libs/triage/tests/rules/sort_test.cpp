// Sort sessions through the real actions service: the queue, a decision that moves the
// conversation and one that does not, refusals, a failed apply leaving nothing behind and no
// session state for the next plain move, and undo with the move.
#include "orvel/triage/sort.h"

#include <limits>

#include "../actions_fixture.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SortTest : public EffectsTest {
 protected:
  SortTest() {
    a_ = mail({.thread = "a", .at = kNow - 50, .subject = "A", .list_id = "<l.example>"});
    b_ = mail({.thread = "b", .at = kNow - 40, .subject = "B", .list_id = "<l.example>"});
    place(a_, "notifications", "llm");
    place(b_, "paper_trail", "rule");
  }
  std::vector<std::string> queued(std::vector<std::int64_t> exclude = {}) {
    auto got = reading([&](const store::Connection& c) {
      return sort::queue(c, store::AccountFilter::all(), std::nullopt, kNow, exclude, false);
    });
    std::vector<std::string> out;
    if (got) {
      for (const auto& i : *got) {
        out.push_back(i.thread.subject + ":" + i.current + ":" + i.ai_view.value_or("-"));
      }
    }
    return out;
  }
  SortApply apply_fn(store::WriteTx& tx) {
    return [this, &tx](const act::ActionRequest& r, const kernel::ApplyOptions& o) {
      return actions_->apply_with(tx, kernel::Caller::ui("main"), r, o);
    };
  }
  Result<SortDecision> decide(const Stored& s, std::string view,
                              std::optional<std::string> note = std::nullopt,
                              DecisionSource source = DecisionSource::kSort) {
    return writing([&](store::WriteTx& tx) {
      return sort::decide_with(tx, store::AccountFilter::all(), s.conversation, view, kNow, source,
                               note, apply_fn(tx));
    });
  }
  Stored a_, b_;
};

TEST_F(SortTest, DecisionsMoveWhenNeededHideTheConversationAndUndoWithTheMove) {
  EXPECT_THAT(queued(), ElementsAre("B:paper_trail:-", "A:notifications:notifications"));
  EXPECT_THAT(queued({b_.conversation}), ElementsAre("A:notifications:notifications"));

  auto moved = decide(a_, "bullshit", "  too many of these  ");
  ASSERT_THAT(moved, IsOk());
  EXPECT_TRUE(moved->action_id.has_value());
  EXPECT_EQ(moved->agreed, false);
  auto kept = decide(b_, "paper_trail");
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->action_id, std::nullopt);
  EXPECT_EQ(kept->agreed, std::nullopt);
  EXPECT_THAT(decisions(),
              ElementsAre(std::to_string(a_.conversation) + ":sort:notifications>bullshit:"
                                                            "notifications",
                          std::to_string(b_.conversation) + ":sort:paper_trail>paper_trail:-"));
  EXPECT_THAT(texts("SELECT from_value || '=' || to_value || '=' || note FROM feedback WHERE "
                    "kind = 'teach_note'"),
              ElementsAre("decision:" + std::to_string(moved->decision_id) +
                          "=bullshit=too many of these"));
  // Sorted conversations stay out of the queue for 30 days.
  EXPECT_THAT(queued(), IsEmpty());

  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return sort::undo(
                    tx, store::AccountFilter::all(), moved->decision_id,
                    [&](const contract::ids::ActionId& id) -> Result<void> {
                      ORVEL_TRY_VOID(actions_->undo(tx, kernel::Caller::ui("main"), id));
                      return {};
                    });
              }),
              IsOk());
  EXPECT_THAT(decisions(),
              ElementsAre(std::to_string(b_.conversation) + ":sort:paper_trail>paper_trail:-"));
  EXPECT_THAT(texts("SELECT id FROM feedback WHERE kind = 'teach_note'"), IsEmpty());
  EXPECT_THAT(queued(), ElementsAre("A:notifications:notifications"));
}

// A move whose own effect records nothing (the override shows a view the mail's verdict does
// not hold, and the verdict is the chosen view) is recorded by the session with its action.
TEST_F(SortTest, AMoveTheEffectDoesNotRecordIsRecordedWithItsAction) {
  exec(
      "INSERT INTO conversation_state(conversation_id, category_override, device_id, updated_at) "
      "VALUES (" +
      std::to_string(a_.conversation) + ", 'paper_trail', 'd', 1)");
  // The index shows the override, as it does once the conversation is read again.
  exec("UPDATE conv_index SET placement = 'paper_trail' WHERE conversation_id = " +
       std::to_string(a_.conversation));
  auto moved = decide(a_, "notifications");
  ASSERT_THAT(moved, IsOk());
  ASSERT_TRUE(moved->action_id.has_value());
  EXPECT_EQ(moved->agreed, true);
  EXPECT_THAT(decisions(), ElementsAre(std::to_string(a_.conversation) +
                                       ":sort:paper_trail>notifications:notifications"));
  EXPECT_THAT(texts("SELECT id || '=' || action_id FROM view_decision"),
              ElementsAre(std::to_string(moved->decision_id) + "=" + *moved->action_id));
  EXPECT_THAT(texts("SELECT id FROM action"), ElementsAre(*moved->action_id));
}

// The owner's comment is stored as typed, only its ends trimmed: line breaks, tabs and runs
// of spaces inside it stay.
TEST_F(SortTest, ACommentKeepsItsInsideAsTyped) {
  const struct {
    const char* note;
    const char* stored;
  } cases[] = {
      {"  first line\nsecond line  ", "first line\nsecond line"},
      {"\u3000a\t\tb  c\u00a0", "a\t\tb  c"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    exec("DELETE FROM feedback WHERE kind = 'teach_note'");
    ASSERT_THAT(decide(b_, "paper_trail", std::string(c.note)), IsOk());
    EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"),
                ElementsAre(c.stored));
  }
}

// A clock near its lowest moment still hides what was sorted in the last 30 days.
TEST_F(SortTest, TheThirtyDaysDoNotWrapAtTheClocksStart) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return sort::decide_with(tx, store::AccountFilter::all(), b_.conversation,
                                         "paper_trail", kLow + 500, DecisionSource::kSort,
                                         std::nullopt, apply_fn(tx));
              }),
              IsOk());
  auto got = reading([&](const store::Connection& c) {
    return sort::queue(c, store::AccountFilter::all(), std::nullopt, kLow + 1000, {}, false);
  });
  ASSERT_THAT(got, IsOk());
  std::vector<std::string> subjects;
  for (const auto& i : *got) subjects.push_back(i.thread.subject);
  EXPECT_THAT(subjects, ElementsAre("A"));
}

TEST_F(SortTest, RefusalsAndAFailedApplyLeaveNothingBehind) {
  EXPECT_THAT(decide(a_, "bullshit", std::nullopt, DecisionSource::kMove),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "a decision comes from a sort session or a review")));
  EXPECT_THAT(
      decide(a_, "bullshit", std::string(281, 'x')),
      ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "comment is longer than 280 characters")));
  EXPECT_THAT(decide(a_, "bullshit", std::string(280, 'x')), IsOk());
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return sort::decide_with(tx, store::AccountFilter::only({2}), b_.conversation,
                                         "other", kNow, DecisionSource::kSort, std::nullopt,
                                         apply_fn(tx));
              }),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "conversation not found")));
  // The apply fails: nothing of the call stays, and the next plain move is a "move".
  auto failed = writing([&](store::WriteTx& tx) {
    return sort::decide_with(
        tx, store::AccountFilter::all(), b_.conversation, "other", kNow, DecisionSource::kReview,
        std::nullopt,
        [](const act::ActionRequest&, const kernel::ApplyOptions& o) -> Result<act::ActionResult> {
          EXPECT_TRUE(o.in_sort_decision);
          EXPECT_EQ(o.decision_source, DecisionSource::kReview);
          return std::unexpected(ApiError{ErrorCode::kConflict, "busy"});
        });
  });
  EXPECT_THAT(failed, ErrorIs(ApiErrorIs(ErrorCode::kConflict, "busy")));
  ASSERT_THAT(move({b_}, "other"), IsOk());
  EXPECT_EQ(decisions().back(), std::to_string(b_.conversation) + ":move:paper_trail>other:-");
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return sort::undo(
                    tx, store::AccountFilter::all(), 999,
                    [](const contract::ids::ActionId&) -> Result<void> { return {}; });
              }),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "decision not found")));
}

// A conversation whose inbound mail is all deleted cannot be decided, "urgent" included, and
// the earlier checks answer first; notes count characters after trimming white space of any
// kind (line and paragraph separators, NEL, ideographic and no-break spaces).
TEST_F(SortTest, DeletedInboundMailAndWhiteSpaceOnlyNotes) {
  std::string e280, e281;
  for (int i = 0; i < 280; ++i) e280 += "\u00e9";
  e281 = e280 + "\u00e9";
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(a_.message));
  const struct {
    DecisionSource source;
    std::optional<std::string> note;
    const char* view;
    bool gone;  // the conversation whose inbound mail is all deleted
    ErrorCode code;
    const char* message;
  } cases[] = {
      {DecisionSource::kMove, e281, "v:999", true, ErrorCode::kValidationFailed,
       "a decision comes from a sort session or a review"},
      {DecisionSource::kSort, "\u2028" + e281 + "\u0085", "v:999", true,
       ErrorCode::kValidationFailed, "comment is longer than 280 characters"},
      {DecisionSource::kReview, "\u3000" + e280 + "\u00a0", "nowhere", true,
       ErrorCode::kValidationFailed, ""},
      {DecisionSource::kSort, std::nullopt, "other", true, ErrorCode::kNotFound,
       "conversation not found"},
      {DecisionSource::kSort, std::nullopt, "urgent", true, ErrorCode::kNotFound,
       "conversation not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    auto got = decide(c.gone ? a_ : b_, c.view, c.note, c.source);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    if (*c.message != '\0') {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  EXPECT_THAT(texts("SELECT id FROM view_decision"), IsEmpty());
  EXPECT_THAT(queued(), ElementsAre("B:paper_trail:-"));

  exec("UPDATE conv_index SET placement = 'trash' WHERE conversation_id = " +
       std::to_string(b_.conversation));
  EXPECT_THAT(decide(b_, "other"),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "not in the Inbox")));
  exec("UPDATE conv_index SET placement = 'paper_trail' WHERE conversation_id = " +
       std::to_string(b_.conversation));
  // White space only is no comment; 280 characters are kept.
  ASSERT_THAT(decide(b_, "paper_trail", std::string("\u2028 \u0085\t")), IsOk());
  EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"), IsEmpty());
  ASSERT_THAT(decide(b_, "paper_trail", "\u3000" + e280 + "\u00a0"), IsOk());
  EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"), ElementsAre(e280));
}

}  // namespace
}  // namespace orvel::triage::testing
