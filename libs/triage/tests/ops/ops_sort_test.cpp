// The hand-sorting session through the kernel's dispatcher over the real actions service:
// which conversations are queued, a decision that moves and its undo, and the checks.
#include <string>
#include <vector>

#include "../ops_fixture.h"
#include "orvel/triage/sort.h"

namespace orvel::triage::testing {
namespace {

// List mail is placed by its classification (mail from unknown people waits at the gate).
constexpr const char* kSortListId = "<news.list.example>";

using json = nlohmann::json;
using ::testing::ElementsAre;

// Adds a reader for the queue and a writer for past decisions to the OpsTest fixture. Decisions
// are otherwise made through sort.decide, which the tests use when the move, the journal or the
// undo is the subject.
class SortOpsTest : public OpsTest {
 protected:
  // Gives the conversation ids in the order of the queue, so callers can check order as well as
  // content. A failed call is recorded as a test failure and returns an empty list.
  std::vector<std::int64_t> queued(json input) {
    auto out = call("sort.queue", std::move(input));
    EXPECT_THAT(out, IsOk());
    std::vector<std::int64_t> ids;
    if (!out) return ids;
    for (const auto& item : out->at("items")) ids.push_back(item.at("thread").at("threadId"));
    return ids;
  }
  // Inserts the row directly, bypassing sort.decide, so a test can choose the time and the source
  // freely. The row has no action id and moves no conversation; the account is fixed at 1, so it
  // suits mail of that account only.
  void decided(const Stored& s, const std::string& source, std::int64_t at) {
    exec(
        "INSERT INTO view_decision(account_id, message_id, conversation_id, source, "
        "before_view, user_view, created_at) VALUES (1, " +
        std::to_string(s.message) + ", " + std::to_string(s.conversation) + ", '" + source +
        "', 'primary', 'other', " + std::to_string(at) + ")");
  }
};

// Five conversations differ in one respect each: the age of the decision, its source, or the
// missing Inbox label. Their times fall from a to e, which fixes the order expected of the queue
// as newest first.
TEST_F(SortOpsTest, SortedConversationsStayOutOfTheQueueForThirtyDays) {
  constexpr std::int64_t kThirty = 30 * kDay;
  const auto recent = mail({.thread = "a", .at = kNow - 10, .list_id = kSortListId});
  const auto older = mail({.thread = "b", .at = kNow - 20, .list_id = kSortListId});
  const auto reviewed = mail({.thread = "c", .at = kNow - 30, .list_id = kSortListId});
  const auto edge = mail({.thread = "d", .at = kNow - 40, .list_id = kSortListId});
  // An empty label list puts this mail outside the Inbox, so it appears only when archived
  // conversations are asked for.
  const auto archived =
      mail({.thread = "e", .at = kNow - 50, .labels = {}, .list_id = kSortListId});
  for (const auto& s : {recent, older, reviewed, edge, archived}) place(s, "notifications", "llm");
  // At 29 days the conversation is still held back, and at 31 days it is queued again. The review
  // of one day ago holds nothing back, since only the source "sort" counts. The last decision is
  // exactly 30 days old and no longer holds, so the limit itself belongs to the queued side.
  decided(recent, "sort", kNow - 29 * kDay);
  decided(older, "sort", kNow - 31 * kDay);
  decided(reviewed, "review", kNow - kDay);
  decided(edge, "sort", kNow - kThirty);

  // Absent "archived" reads as false: the Inbox.
  EXPECT_THAT(queued(json::object()),
              ElementsAre(older.conversation, reviewed.conversation, edge.conversation));
  EXPECT_EQ(queued({{"archived", false}}), queued(json::object()));
  EXPECT_THAT(queued({{"archived", true}}), ElementsAre(archived.conversation));
  EXPECT_THAT(queued({{"exclude", {older.conversation}}, {"accountIds", {1}}}),
              ElementsAre(reviewed.conversation, edge.conversation));
  EXPECT_TRUE(queued({{"accountIds", {2}}}).empty());
  // A limited caller naming an account it does not hold gets an empty queue, not an error.
  EXPECT_TRUE(handler("sort.queue", {{"accountIds", {1}}}, limited_to(2))->at("items").empty());

  // The same id 2001 times is still too many, so the limit counts the entries given and not the
  // distinct ids. Dropping one leaves 2000, the largest number accepted.
  std::vector<std::int64_t> many(2001, 7);
  EXPECT_THAT(call("sort.queue", {{"exclude", many}}),
              OpFails(ErrorCode::kValidationFailed, "too many excluded conversations"));
  many.pop_back();
  EXPECT_THAT(call("sort.queue", {{"exclude", many}}), IsOk());

  // A limit below 50 still lists 50 at most; the first item in full.
  auto item = call("sort.queue", {{"limit", 1}});
  ASSERT_THAT(item, IsOk());
  ASSERT_EQ(item->at("items").size(), 3U);
  const json first = item->at("items")[0];
  // The newest queued conversation comes first. That is the one sorted 31 days ago, as the more
  // recent one is held back.
  EXPECT_EQ(first.at("messageId"), older.message);
  EXPECT_EQ(first.at("current"), "notifications");
  EXPECT_EQ(first.at("aiView"), "notifications");
  std::vector<std::string> keys;
  // Objects of this JSON library iterate by sorted key, so the list can be compared in a fixed
  // order. It also fails when the item gains a field.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("aiView", "current", "messageId", "thread"));
}

// The queue's length: 100 without a limit, and a limit held to 50 through 200.
TEST_F(SortOpsTest, TheLimitIsHeldBetweenFiftyAndTwoHundred) {
  // One conversation more than the highest limit, so a result of 200 shows the cap at work and not
  // the end of the mail. Each one gets its own time.
  for (int i = 0; i < 201; ++i) {
    place(mail({.thread = "q" + std::to_string(i), .at = kNow - 10 - i, .list_id = kSortListId}),
          "notifications", "llm");
  }
  // The values sit on either side of both bounds: 49 rises to 50 while 51 is kept, 199 is kept
  // while 201 falls to 200. The last is the largest unsigned 32-bit number; read as a signed one
  // it would be -1 and end at 50 instead of 200.
  const struct {
    json input;
    std::size_t want;
  } cases[] = {
      {json::object(), 100},   {{{"limit", 49}}, 50},   {{{"limit", 51}}, 51},
      {{{"limit", 199}}, 199}, {{{"limit", 201}}, 200}, {{{"limit", 4'294'967'295U}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(queued(c.input).size(), c.want) << c.input.dump();
}

TEST_F(SortOpsTest, ADecisionMovesTheConversationAndItsUndoTakesEverythingBack) {
  const auto m =
      mail({.thread = "a", .at = kNow - 10, .from = "news@shop.example", .list_id = kSortListId});
  place(m, "notifications", "llm");
  const auto before = journaled();
  // Choosing the view the conversation is already in agrees with it: no action id and no journal
  // entry. The decision is stored all the same, and the checks further down depend on that row.
  auto same = call("sort.decide", {{"threadId", m.conversation}, {"view", "notifications"}});
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->at("actionId"), nullptr);
  EXPECT_EQ(same->at("agreed"), true);
  EXPECT_EQ(journaled(), before);

  auto moved = call(
      "sort.decide",
      {{"threadId", m.conversation}, {"view", "paper_trail"}, {"note", "  receipts go there  "}});
  ASSERT_THAT(moved, IsOk());
  EXPECT_TRUE(moved->at("actionId").is_string());
  EXPECT_EQ(moved->at("agreed"), false);
  EXPECT_EQ(journaled(), before + 1);
  // Both decisions are kept, the agreeing one first. No source was given, so each is stored as
  // "sort", and both start from notifications because the first moved nothing.
  EXPECT_THAT(decisions(), ElementsAre(std::to_string(m.conversation) +
                                           ":sort:notifications>notifications:notifications",
                                       std::to_string(m.conversation) +
                                           ":sort:notifications>paper_trail:notifications"));
  // The comment is stored trimmed, as feedback apart from the decision. The undo therefore has to
  // remove it separately.
  EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"),
              ElementsAre("receipts go there"));
  EXPECT_TRUE(queued(json::object()).empty());

  const auto decision = moved->at("decisionId");
  // One call takes back three things, each checked below: the comment, the decision row and the
  // override that moved the conversation.
  ASSERT_THAT(call("sort.undo", {{"decisionId", decision}}),
              ::orvel::testing::IsOkAndHolds(json::object()));
  EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"), ::testing::IsEmpty());
  EXPECT_EQ(decisions().size(), 1U);
  EXPECT_EQ(queued({{"limit", 50}}).size(), 0U);  // the unchanged decision still holds it back
  // COALESCE turns a null override into "-", and Each also passes when there is no row at all.
  // Either state means that no override is left.
  EXPECT_THAT(texts("SELECT COALESCE(category_override, '-') FROM conversation_state WHERE "
                    "conversation_id = " +
                    std::to_string(m.conversation)),
              ::testing::Each("-"));
  // The first undo removed the row, so repeating it finds nothing and cannot undo twice.
  EXPECT_THAT(call("sort.undo", {{"decisionId", decision}}),
              OpFails(ErrorCode::kNotFound, "decision not found"));
  // The decision does exist, but in an account this caller does not hold. It gets the same answer
  // as for an unknown id, which does not reveal that the decision is there.
  EXPECT_THAT(handler("sort.undo", {{"decisionId", same->at("decisionId")}}, limited_to(2)),
              OpFails(ErrorCode::kNotFound, "decision not found"));
}

TEST_F(SortOpsTest, ADecisionIsCheckedBeforeAnythingIsWritten) {
  const auto m = mail({.thread = "a", .at = kNow - 10, .list_id = kSortListId});
  // A conversation holding just an outgoing mail. Deciding on it answers not found although it is
  // stored, which gives the cases below a bad conversation to combine with other mistakes.
  const auto sent = mail({.thread = "b", .at = kNow - 10, .outgoing = true});
  place(m, "notifications", "llm");
  struct Case {
    json input;
    ErrorCode code;
    std::string message;
  };
  // The first four inputs have one mistake each. The last three remove one mistake at a time, so
  // each message shows which check comes next once the earlier ones pass.
  const std::vector<Case> cases = {
      {{{"threadId", m.conversation}, {"view", "other"}, {"source", "move"}},
       ErrorCode::kValidationFailed,
       "a decision comes from a sort session or a review"},
      {{{"threadId", m.conversation}, {"view", "other"}, {"note", std::string(281, 'x')}},
       ErrorCode::kValidationFailed,
       "comment is longer than 280 characters"},
      {{{"threadId", m.conversation}, {"view", "v:12"}},
       ErrorCode::kValidationFailed,
       "rule route must be a category or a custom view"},
      {{{"threadId", sent.conversation}, {"view", "other"}},
       ErrorCode::kNotFound,
       "conversation not found"},
      // Two inputs wrong at once: the source, then the comment, then the view, then the mail.
      {{{"threadId", sent.conversation},
        {"view", "v:12"},
        {"source", "move"},
        {"note", std::string(281, 'x')}},
       ErrorCode::kValidationFailed,
       "a decision comes from a sort session or a review"},
      {{{"threadId", sent.conversation}, {"view", "v:12"}, {"note", std::string(281, 'x')}},
       ErrorCode::kValidationFailed,
       "comment is longer than 280 characters"},
      {{{"threadId", sent.conversation}, {"view", "v:12"}},
       ErrorCode::kValidationFailed,
       "rule route must be a category or a custom view"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call("sort.decide", c.input), OpFails(c.code, c.message)) << c.input.dump();
  }
  EXPECT_THAT(
      handler("sort.decide", {{"threadId", m.conversation}, {"view", "other"}}, limited_to(2)),
      OpFails(ErrorCode::kNotFound, "conversation not found"));
  // Holds for the limited caller too, whose view and conversation were both valid. Read before the
  // accepted review below, which does write.
  EXPECT_EQ(journaled(), 0);
  EXPECT_TRUE(decisions().empty());
  // Each escape sequence is one character, so the note has 282 characters as sent and 280 after
  // trimming. Measuring before trimming would refuse it.
  auto review =
      call("sort.decide", {{"threadId", m.conversation},
                           {"view", "urgent"},
                           {"source", "review"},
                           // Trimmed of white space of any script first.
                           {"note", "\xE3\x80\x80" + std::string(280, 'y') + "\xC2\xA0"}});
  ASSERT_THAT(review, IsOk());
  EXPECT_THAT(decisions(), ElementsAre(std::to_string(m.conversation) +
                                       ":review:notifications>urgent:notifications"));
  // The limit counts characters: 280 four-byte ones are accepted.
  std::string wide;
  // 280 characters of four bytes make 1120 bytes, so a limit measured in bytes would refuse this
  // note.
  for (int i = 0; i < 280; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_THAT(
      call(
          "sort.decide",
          {{"threadId", m.conversation}, {"view", "urgent"}, {"source", "review"}, {"note", wide}}),
      IsOk());
}

// A move the owner made earlier stays stored after another sender's mail took the
// conversation elsewhere: choosing where it now is moves nothing, so the decision carries no
// action, and its undo only takes the decision back.
TEST_F(SortOpsTest, AChoiceThatMovesNothingCarriesNoAction) {
  const auto first = mail({.thread = "a", .at = kNow - 20, .list_id = kSortListId});
  place(first, "notifications", "llm");
  // This move stores "other" as the owner's choice. It is the older override that the later mail
  // has to get past for the rest of the test to mean anything.
  auto earlier = call("sort.decide", {{"threadId", first.conversation}, {"view", "other"}});
  ASSERT_THAT(earlier, IsOk());
  ASSERT_TRUE(earlier->at("actionId").is_string());
  // The same thread name puts this mail into the first conversation, but from another sender. Its
  // placement in paper_trail is what the conversation then shows, although the earlier choice was
  // "other".
  const auto later =
      mail({.thread = "a", .at = kNow - 10, .from = "bob@shop.example", .list_id = kSortListId});
  place(later, "paper_trail", "llm");
  // Taken after the first decision, whose move was journaled, so the comparison below covers the
  // second decision alone.
  const auto journal = journaled();

  auto chosen = call("sort.decide", {{"threadId", first.conversation},
                                     {"view", "paper_trail"},
                                     {"source", "review"},
                                     {"note", "receipts"}});
  ASSERT_THAT(chosen, IsOk());
  EXPECT_EQ(journaled(), journal);
  EXPECT_EQ(chosen->at("actionId"), nullptr) << chosen->dump();
  EXPECT_EQ(chosen->at("agreed"), true);
  // A null action_id reads as "-". The source tells this decision apart from the earlier one,
  // which was stored as "sort" and does have an action.
  EXPECT_THAT(texts("SELECT COALESCE(action_id, '-') FROM view_decision WHERE source = 'review'"),
              ElementsAre("-"));
  // With no action to undo, the call must still succeed and remove the decision and its comment.
  // The earlier move is not what it undoes.
  auto undone = call("sort.undo", {{"decisionId", chosen->at("decisionId")}});
  ASSERT_THAT(undone, IsOk()) << undone.error().message;
  EXPECT_EQ(count("SELECT count(*) FROM view_decision WHERE source = 'review'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind = 'teach_note'"), 0);
}

// An undo the journal refuses rolls the whole call back, comment deletion included; a comment
// of blanks only is no comment; a plain move's decision is not the session's to undo.
TEST_F(SortOpsTest, AnUndoThatCannotRunKeepsTheDecisionAndItsComment) {
  const auto m = mail({.thread = "a", .at = kNow - 10, .list_id = kSortListId});
  place(m, "notifications", "llm");
  // The note mixes a space and a tab with white space outside ASCII. Once trimmed nothing is left,
  // so no feedback row is written, though the decision itself is stored and counts in the totals
  // below.
  auto blank = call("sort.decide", {{"threadId", m.conversation},
                                    {"view", "notifications"},
                                    {"note", " \t\u3000\u2028\u0085 "}});
  ASSERT_THAT(blank, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM feedback WHERE kind = 'teach_note'"), 0);

  auto moved =
      call("sort.decide",
           {{"threadId", m.conversation}, {"view", "other"}, {"note", "\u0085kept\u2028"}});
  ASSERT_THAT(moved, IsOk());
  EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"), ElementsAre("kept"));
  // Marks each journaled action as not undoable, which makes the journal refuse the undo below.
  exec("UPDATE action SET undo_class = 'none'");
  EXPECT_THAT(call("sort.undo", {{"decisionId", moved->at("decisionId")}}),
              OpFails(ErrorCode::kUndoUnavailable, "undo window has passed"));
  // The comment and both decisions are still there after the refusal. If the deletions were kept
  // when the action's undo fails, the move would stay in place with nothing left to undo it by.
  EXPECT_THAT(texts("SELECT note FROM feedback WHERE kind = 'teach_note'"), ElementsAre("kept"));
  EXPECT_EQ(decisions().size(), 2U);

  decided(m, "move", kNow);
  // decided() returns no id, so the highest id of that source is read back. The row belongs to the
  // same conversation and account, which leaves its source "move" as the reason for the refusal.
  const auto plain = count("SELECT max(id) FROM view_decision WHERE source = 'move'");
  EXPECT_THAT(call("sort.undo", {{"decisionId", plain}}),
              OpFails(ErrorCode::kNotFound, "decision not found"));
  EXPECT_EQ(decisions().size(), 3U);

  // An action id that does not read is no action: the decision goes, nothing is undone.
  decided(m, "review", kNow);
  exec("UPDATE view_decision SET action_id = 'not-an-id' WHERE source = 'review'");
  EXPECT_THAT(
      call("sort.undo",
           {{"decisionId", count("SELECT max(id) FROM view_decision WHERE source = 'review'")}}),
      ::orvel::testing::IsOkAndHolds(json::object()));
  // The count is back at three: the row with the unreadable action id was the fourth, and the
  // plain move's decision is still among those left.
  EXPECT_EQ(decisions().size(), 3U);
}

// The view a conversation shows: its override first, else its placement, and "urgent" for an
// urgent conversation only when that view is exactly "primary".
TEST_F(SortOpsTest, TheCurrentViewIsTheOverrideElseThePlacement) {
  const auto m = mail({.thread = "a", .at = kNow - 10, .list_id = kSortListId});
  place(m, "notifications", "llm");
  // An empty override_view means no override row, and an empty want means the conversation shows
  // no view. The placement "ai_spam" shows as "spam" while "spam" itself shows none. An override
  // of "primary" on an urgent conversation gives "urgent", but one of "other" stays "other", so
  // urgency is applied after the override. A snoozed conversation with an override still shows
  // that override.
  const struct {
    const char* placement;
    bool urgent;
    std::optional<std::string> override_view;
    std::optional<std::string> want;
  } cases[] = {
      {"ai_spam", false, std::nullopt, "spam"},
      {"primary", true, std::nullopt, "urgent"},
      {"primary", false, std::nullopt, "primary"},
      {"paper_trail", true, std::nullopt, "paper_trail"},
      {"notifications", true, "primary", "urgent"},
      {"primary", true, "other", "other"},
      {"snoozed", false, "bullshit", "bullshit"},
      {"trash", false, std::nullopt, std::nullopt},
      {"spam", false, std::nullopt, std::nullopt},
      {"gated", true, std::nullopt, std::nullopt},
  };
  const std::string id = std::to_string(m.conversation);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.placement) + " " + c.override_view.value_or("-"));
    exec("UPDATE conv_index SET placement = '" + std::string(c.placement) +
         "', urgent = " + (c.urgent ? "1" : "0") + " WHERE conversation_id = " + id);
    // Clears the override left by the previous case, which would otherwise win over the placement
    // just set.
    exec("DELETE FROM conversation_state WHERE conversation_id = " + id);
    if (c.override_view) {
      exec(
          "INSERT INTO conversation_state(conversation_id, category_override, device_id, "
          "updated_at) VALUES (" +
          id + ", '" + *c.override_view + "', 'd', 1)");
    }
    // Calls the function behind the operations directly on a read connection, because the cases
    // without a view have to be seen as an empty result and not as an error.
    const auto got = reading(
        [&](const store::Connection& conn) { return sort::current_view(conn, m.conversation); });
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
  // The last case left no override, so trash gives the conversation no current view. A decision
  // has nothing to move it from and is refused.
  exec("UPDATE conv_index SET placement = 'trash' WHERE conversation_id = " + id);
  EXPECT_THAT(call("sort.decide", {{"threadId", m.conversation}, {"view", "other"}}),
              OpFails(ErrorCode::kValidationFailed, "not in the Inbox"));
}

// "urgent" is the view an urgent Primary conversation shows: choosing it moves nothing, and
// choosing "primary" there (or "urgent" for a plain Primary one) is a move.
TEST_F(SortOpsTest, UrgentIsTheViewAnUrgentPrimaryConversationShows) {
  const auto m = mail({.thread = "a", .at = kNow - 10, .list_id = kSortListId});
  place(m, "notifications", "llm");
  const std::string id = std::to_string(m.conversation);
  // Urgent and view together decide the outcome: the two rows that name the view already shown
  // move nothing, the other two move.
  const struct {
    bool urgent;
    const char* view;
    bool moves;
  } cases[] = {
      {true, "urgent", false},
      {true, "primary", true},
      {false, "urgent", true},
      {false, "primary", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.view) + (c.urgent ? " urgent" : ""));
    // A case that moves the conversation can leave an override and a changed index row behind.
    // Both are reset so that each case starts from a Primary conversation in the Inbox with the
    // urgency it names.
    exec("DELETE FROM conversation_state WHERE conversation_id = " + id);
    exec("UPDATE conv_index SET placement = 'primary', in_inbox = 1, urgent = " +
         std::string(c.urgent ? "1" : "0") + " WHERE conversation_id = " + id);
    const auto journal = journaled();
    auto got = call("sort.decide", {{"threadId", m.conversation}, {"view", c.view}});
    ASSERT_THAT(got, IsOk());
    // The action id and the journal must agree: a string with one new entry for a move, no string
    // and no entry otherwise.
    EXPECT_EQ(got->at("actionId").is_string(), c.moves) << got->dump();
    EXPECT_EQ(journaled(), journal + (c.moves ? 1 : 0));
  }
}

}  // namespace
}  // namespace orvel::triage::testing
