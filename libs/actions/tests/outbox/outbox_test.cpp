// The outbox: its state machine, the operations from every state, outcomes and the
// possibly-sent rule, verification, start-up repair, the send worker against the fake Gmail
// server, the clean-up of provider drafts, notifications and the actions' due timers.
#include <cctype>
#include <functional>
#include <future>
#include <limits>

#include "../outbox_fixture.h"
#include "orvel/base/ascii.h"
#include "orvel/sync/on_demand.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/log_capture.h"

namespace orvel::actions::testing {
namespace {

using contract::actions::OutboxResolution;
using contract::actions::OutboxReviewDecision;
using outbox::SendEvent;
namespace kp = kernel::provider;

// Times in these tests are in milliseconds, so a window of 10 seconds is written 10 * kSecond and
// adds 10'000 to the clock value.
constexpr std::int64_t kSecond = 1000;

// ---- state machine ----------------------------------------------------------------------

TEST(OutboxStates, TransitionTable) {
  using S = SendState;
  // For each event, the states it moves and where to; every other pair is refused.
  const std::vector<std::tuple<SendEvent, std::vector<S>, S>> allowed = {
      {SendEvent::kClaim, {S::kHolding, S::kQueued}, S::kSending},
      {SendEvent::kAccepted, {S::kSending}, S::kSent},
      {SendEvent::kRejected, {S::kSending}, S::kFailed},
      {SendEvent::kRetryLater, {S::kSending}, S::kQueued},
      {SendEvent::kOutcomeUnknown, {S::kSending}, S::kUnknown},
      {SendEvent::kVerified, {S::kSending, S::kUnknown}, S::kSent},
      {SendEvent::kCancel, {S::kHolding, S::kQueued, S::kNeedsReview}, S::kCancelled},
      {SendEvent::kInterrupted, {S::kSending}, S::kUnknown},
      {SendEvent::kExpired, {S::kHolding, S::kQueued}, S::kNeedsReview},
      {SendEvent::kReviewSend, {S::kNeedsReview}, S::kQueued},
      {SendEvent::kResend, {S::kUnknown}, S::kQueued},
      {SendEvent::kCloseFailed, {S::kFailed}, S::kCancelled},
  };
  for (const auto& [event, from, to] : allowed) {
    // The loop casts 0 to 7 to the state type, so it relies on the eight states being numbered
    // without gaps from zero. With twelve events that makes 96 pairs, of which the table allows
    // 17; the other 79 must be refused. A ninth state would need this bound raised, or its pairs
    // would go unchecked.
    for (int s = 0; s < 8; ++s) {
      const auto state = static_cast<S>(s);
      const bool moves = std::find(from.begin(), from.end(), state) != from.end();
      SCOPED_TRACE(std::string(outbox::name(state)) + " event " +
                   std::to_string(static_cast<int>(event)));
      // A refused pair is an empty optional rather than the old state, so a caller can tell a
      // refusal from a move. For example, kCancel moves kQueued to kCancelled but gives nothing
      // from kSending, because by then the provider may already have the mail.
      EXPECT_EQ(outbox::next_state(state, event), moves ? std::optional(to) : std::nullopt);
    }
  }
}

// The state names are stored as text in the outbox rows, so parsing must match them exactly.
// Another letter case, a trailing blank, the empty text and a camel-case spelling are no states,
// and the parser says so instead of picking the nearest one.
TEST(OutboxStates, StateNamesReadExactly) {
  using S = SendState;
  const std::vector<std::pair<std::string, std::optional<S>>> names = {
      {"holding", S::kHolding},     {"queued", S::kQueued},
      {"sending", S::kSending},     {"sent", S::kSent},
      {"failed", S::kFailed},       {"unknown", S::kUnknown},
      {"cancelled", S::kCancelled}, {"needs_review", S::kNeedsReview},
      {"Sent", std::nullopt},       {"sent ", std::nullopt},
      {"", std::nullopt},           {"needsReview", std::nullopt},
  };
  for (const auto& [text, state] : names) {
    EXPECT_EQ(outbox::send_state::parse(text), state) << text;
  }
}

// Checks both directions of the failure words: from the provider's refusal text to the stored
// code, and from a stored code back to the failure shown to the user.
TEST(OutboxStates, FailureVocabulary) {
  // The refusal text is compared as a whole, with its case and blanks. "invalid recipient" gives
  // its own word, while "Invalid recipient" and the same text with a trailing blank fall through
  // to the general "refused", so an unrecognised text still yields a usable code.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"invalid recipient", "invalid_recipient"}, {"Invalid recipient", "refused"},
      {"invalid recipient ", "refused"},          {"message too large", "too_large"},
      {"thread not found", "thread_not_found"},   {"read-only account", "read_only"},
      {"re-authentication required", "reauth"},   {"refused by provider", "refused"},
  };
  for (const auto& [text, failure] : texts) {
    EXPECT_EQ(outbox::rejected_code(text), "rejected:" + failure) << text;
  }
  using F = outbox::SendFailure;
  // A code reads as a failure in three spellings: "rejected:" plus a known word, upper case with
  // underscores, and camel case. An unknown or missing word after the colon gives none. Codes that
  // describe an open outcome or a missing approval are no failures either, so a row carrying them
  // shows no failure reason.
  const std::vector<std::pair<std::optional<std::string>, std::optional<F>>> codes = {
      {std::nullopt, std::nullopt},         {"rejected:too_large", F::kTooLarge},
      {"rejected:", std::nullopt},          {"rejected:bogus", std::nullopt},
      {"READ_ONLY_ACCOUNT", F::kReadOnly},  {"insufficientScope", F::kScope},
      {"AUTH_REAUTH_REQUIRED", F::kReauth}, {"sendOutcomeUnknown", std::nullopt},
      {"approvalRequired", std::nullopt},
  };
  for (const auto& [code, failure] : codes) {
    EXPECT_EQ(outbox::failure_from_code(code), failure) << code.value_or("none");
  }
}

// ---- rows, items and the list -----------------------------------------------------------

TEST_F(OutboxTest, TransitionRefusesAndKeepsTheStoredCode) {
  // The row is put into the sending state with a code already stored, so that the two transitions
  // below can show what happens to that code: one is refused, the other is allowed but brings no
  // code of its own.
  auto r = send(draft());
  set_state(r.id, "sending");
  exec("UPDATE outbox SET error_code = 'sendOutcomeUnknown' WHERE id = '" + r.id.to_string() + "'");
  // Cancelling is refused from the sending state, and the code "x" passed along with it must not
  // reach the row. The last check of the test would see it there, since the allowed transition
  // that follows keeps whatever code is stored.
  auto refused = write_job(db(), [&](store::WriteTx& tx) {
    return outbox::transition(tx.conn(), row(r.id), SendEvent::kCancel, "x");
  });
  EXPECT_THAT(refused, ::orvel::testing::ErrorIs(ApiErrorIs(
                           ErrorCode::kConflict, "send is not in a state that allows this")));
  EXPECT_EQ(state(r.id), SendState::kSending);
  // An absent code means "keep the stored one", not "clear it". The row therefore moves to unknown
  // and still carries sendOutcomeUnknown afterwards.
  auto moved = write_job(db(), [&](store::WriteTx& tx) {
    return outbox::transition(tx.conn(), row(r.id), SendEvent::kOutcomeUnknown, std::nullopt);
  });
  EXPECT_THAT(moved, ::orvel::testing::IsOkAndHolds(SendState::kUnknown));
  EXPECT_EQ(row(r.id).error_code, "sendOutcomeUnknown");
}

// Checks how a stored row becomes the item a user sees, and which rows the list leaves out. The
// failure reason and the resolutions belong to failed rows, while the last error is read from the
// code in other states too.
TEST_F(OutboxTest, ItemsAndListing) {
  struct Case {
    std::string state;
    std::optional<std::string> code;
    std::optional<outbox::SendFailure> failure;
    std::optional<ErrorCode> last_error;
    std::vector<OutboxResolution> resolutions;
  };
  using R = OutboxResolution;
  // Send again is missing where the same message would be refused again: a message too large or a
  // read-only account leaves edit and discard. The unknown row with "rejected:too_large" shows the
  // last error but neither failure nor resolutions, because a mail that may have gone out must not
  // be presented as failed.
  const std::vector<Case> cases = {
      {"failed",
       "rejected:too_large",
       outbox::SendFailure::kTooLarge,
       ErrorCode::kValidationFailed,
       {R::kEdit, R::kDiscard}},
      {"failed",
       "rejected:thread_not_found",
       outbox::SendFailure::kThreadNotFound,
       ErrorCode::kNotFound,
       {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"failed",
       "READ_ONLY_ACCOUNT",
       outbox::SendFailure::kReadOnly,
       ErrorCode::kReadOnlyAccount,
       {R::kEdit, R::kDiscard}},
      {"failed",
       "rejected:refused",
       outbox::SendFailure::kRefused,
       ErrorCode::kValidationFailed,
       {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"failed", "rejected:", std::nullopt, std::nullopt, {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"failed",
       "sendOutcomeUnknown",
       std::nullopt,
       ErrorCode::kSendOutcomeUnknown,
       {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"unknown", "rejected:too_large", std::nullopt, ErrorCode::kValidationFailed, {}},
      {"queued", "rateLimited", std::nullopt, ErrorCode::kRateLimited, {}},
  };
  for (const auto& c : cases) {
    // The stored list mixes four entries: a plain address text, an object with an address, a
    // number and an object without an address. The last two are skipped without spoiling the rest,
    // so two recipients remain and the second keeps its participant id 4.
    auto r = send(draft({.to_json = R"(["a@x.test", {"name": "B", "address": "b@x.test",
        "participantId": 4}, 7, {"name": "no address"}])"}));
    set_state(r.id, c.state);
    exec("UPDATE outbox SET error_code = '" + c.code.value_or("") + "' WHERE id = '" +
         r.id.to_string() + "'");
    auto item = item_of(r.id);
    ASSERT_TRUE(item.has_value());
    SCOPED_TRACE(c.state + " " + c.code.value_or(""));
    EXPECT_EQ(item->failure, c.failure);
    EXPECT_EQ(item->last_error, c.last_error);
    EXPECT_EQ(item->resolutions, c.resolutions);
    EXPECT_EQ(item->subject, "Hello");
    ASSERT_EQ(item->to.size(), 2u);
    EXPECT_EQ(item->to[1].participant_id, 4);
  }
  // Sent and cancelled rows are never listed; a failed row only while its draft is open.
  auto sent = send(draft());
  set_state(sent.id, "sent");
  auto listed = outbox::list_outbox_page(db(), [](std::int64_t) { return true; });
  ASSERT_THAT(listed, IsOk());
  // Each case above left one row that is still listed, six failed, one unknown and one queued, so
  // eight are expected. The sent row added just before must not raise the count.
  EXPECT_EQ(listed->size(), cases.size());
  // The statement has no condition, so it discards the drafts of all rows at once. The six failed
  // rows drop out with their drafts, while the unknown and queued rows stay, since the user still
  // has to follow those sends whatever became of the draft.
  exec("UPDATE draft SET state = 'discarded'");
  listed = outbox::list_outbox_page(db(), [](std::int64_t) { return true; });
  EXPECT_EQ(listed->size(), 2u) << "the unknown and queued rows stay";
  // The predicate is the caller's account filter. The rows here belong to account 1, so a caller
  // who may see account 2 alone gets an empty list and no error.
  listed = outbox::list_outbox_page(db(), [](std::int64_t a) { return a == 2; });
  EXPECT_TRUE(listed->empty());
}

// The list runs newest send time first, and a failed row shows while its draft is neither sent
// nor discarded: a locked or edited draft keeps it listed.
TEST_F(OutboxTest, TheListRunsBySendTimeAndKeepsFailedRowsOfOpenDrafts) {
  struct Case {
    const char* draft_state;
    std::int64_t send_at;
    bool listed;
  };
  // The send times are deliberately out of order and the hidden rows lie between the visible ones.
  // Three cases are listed, with the times 300, 100 and 500, so the expected order is 500, 300,
  // 100; a list in insertion order would not match.
  const Case cases[] = {
      {"editing", 300, true},    {"locked", 100, true},      {"sent", 200, false},
      {"discarded", 400, false}, {"ai_proposed", 500, true},
  };
  std::vector<OutboxId> expected;
  std::vector<std::pair<std::int64_t, OutboxId>> kept;
  for (const auto& c : cases) {
    auto r = send(draft());
    set_state(r.id, "failed");
    exec("UPDATE outbox SET send_at = " + std::to_string(c.send_at) + " WHERE id = '" +
         r.id.to_string() + "'");
    exec(std::string("UPDATE draft SET state = '") + c.draft_state + "' WHERE id = '" +
         r.draft_id.to_string() + "'");
    if (c.listed) kept.emplace_back(c.send_at, r.id);
  }
  // The expected order is derived from the send times, greatest first, so the cases can be
  // reordered or extended without editing a second list. Equal times would make the expectation
  // ambiguous, so keep them distinct.
  std::ranges::sort(kept, std::greater{}, [](const auto& k) { return k.first; });
  for (const auto& k : kept) expected.push_back(k.second);
  auto listed = outbox::list_outbox_page(db(), [](std::int64_t) { return true; });
  ASSERT_THAT(listed, IsOk());
  std::vector<OutboxId> got;
  for (const auto& item : *listed) got.push_back(item.outbox_id);
  EXPECT_EQ(got, expected);
}

// A stored participant id is taken only when it is one: a number past the signed 64-bit
// range (or a fraction) leaves the recipient without an id rather than naming another one.
TEST_F(OutboxTest, ItemRecipientsTakeOnlyParticipantIdsThatFit) {
  struct Case {
    const char* participant;
    std::optional<std::int64_t> id;
  };
  // The pairs sit on the edges of the signed range: 9223372036854775807 is the largest value that
  // fits and 9223372036854775808 is one past it. The value 4.0 equals a whole number but is
  // written as a fraction, and "4" is a text; both are refused as ids.
  const Case cases[] = {
      {"4", 4},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"4.0", std::nullopt},
      {"\"4\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.participant);
    // The participant text is pasted into the JSON unquoted, so the stored token is exactly the
    // one in the table. Building it through a number type would lose the difference between 4 and
    // 4.0 and could not express the values past the range.
    auto r = send(draft({.to_json = std::string(R"([{"address": "b@x.test", "participantId": )") +
                                    c.participant + "}]"}));
    auto item = item_of(r.id);
    ASSERT_TRUE(item.has_value());
    // The recipient stays in the list with its address even when its id is refused. An unusable id
    // costs the link to the participant, not the recipient.
    ASSERT_EQ(item->to.size(), 1u);
    EXPECT_EQ(item->to[0].address, "b@x.test");
    EXPECT_EQ(item->to[0].participant_id, c.id);
  }
}

// The recipients come only from a stored text that is JSON: a leading byte order mark is no
// white space, and a list nested past the shared reader's budget does not read at all.
TEST_F(OutboxTest, ItemRecipientsOnlyFromAJsonText) {
  // 200 brackets deep is past the reader's nesting budget, so the whole text fails to read and
  // even the valid address before it is lost. The shallow nested list in the cases below is within
  // the budget: it reads, the inner list is skipped as no recipient, and the first address counts.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const std::pair<std::string, std::size_t> cases[] = {
      {" \t[\"a@x.test\"]\r\n", 1},          {"\xEF\xBB\xBF[\"a@x.test\"]", 0},
      {"[\"a@x.test\"]\xC2\xA0", 0},         {"[\"a@x.test\", [[[\"b@x.test\"]]]]", 1},
      {"[\"a@x.test\", " + nested + "]", 0},
  };
  for (const auto& [to_json, listed] : cases) {
    SCOPED_TRACE(to_json.substr(0, 24));
    auto r = send(draft({.to_json = to_json}));
    auto item = item_of(r.id);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->to.size(), listed);
  }
}

// The attempts a row counts are shown only when they fit 32 bits; a count past them, or below
// zero, shows as 0 rather than as a wrapped-round number.
TEST_F(OutboxTest, ItemAttemptsThatDoNotFitShowAsZero) {
  // The value 4294967295 is the largest 32-bit count and shows as it is. The case -1 is the one
  // that exposes a plain cast, which would turn it into 4294967295 instead of 0.
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {3, 3u}, {4294967295, 4294967295u}, {4294967296, 0u}, {-1, 0u}};
  for (const auto& [stored, shown] : cases) {
    SCOPED_TRACE(stored);
    auto r = send(draft());
    exec("UPDATE outbox SET attempts = " + std::to_string(stored) + " WHERE id = '" +
         r.id.to_string() + "'");
    auto item = item_of(r.id);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->attempts, shown);
  }
}

// A state text that names no state reads as unknown and is never listed; a send waiting for
// review whose draft is gone is still listed, without a subject or recipients.
TEST_F(OutboxTest, StatesThatDoNotReadAndDraftsThatAreGone) {
  auto odd = send(draft());
  exec("PRAGMA ignore_check_constraints = ON");
  set_state(odd.id, "paused");
  exec("PRAGMA ignore_check_constraints = OFF");
  // Reading falls back to unknown, yet the row must still be missing from the list below, although
  // a row really stored as unknown is listed. The listing therefore has to go by the stored text
  // and not by the state it was read as.
  EXPECT_EQ(state(odd.id), SendState::kUnknown);
  auto review = send(draft());
  set_state(review.id, "needs_review");
  // Removing the draft leaves the outbox row pointing at nothing. A send that needs review must
  // stay listed all the same, because the user still has to decide on it, so the list cannot
  // depend on finding the draft.
  exec("DELETE FROM draft WHERE id = '" + review.draft_id.to_string() + "'");
  auto listed = outbox::list_outbox_page(db(), [](std::int64_t) { return true; });
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].outbox_id, review.id);
  EXPECT_EQ((*listed)[0].subject, std::nullopt);
  EXPECT_TRUE((*listed)[0].to.empty());
}

// A failed row with no stored code, or a camel-case code, still offers its resolutions: no
// code gives no failure and every way out; the rights codes in either form give their failure.
TEST_F(OutboxTest, FailedRowsWithoutACodeOrWithACamelCaseCode) {
  using R = OutboxResolution;
  using F = outbox::SendFailure;
  struct Case {
    const char* code;  // nullptr: NULL
    std::optional<F> failure;
    std::optional<ErrorCode> last_error;
    std::vector<R> resolutions;
  };
  // The bare "rejected" and the word with a trailing blank look close to valid codes but name no
  // failure, so they are treated like no code at all: no reason is shown and every way out is
  // offered. Missing rights, in either spelling, withhold Send again, while a needed
  // re-authentication keeps it.
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"permissionDenied", F::kNotAllowed, ErrorCode::kPermissionDenied, {R::kEdit, R::kDiscard}},
      {"readOnlyAccount", F::kReadOnly, ErrorCode::kReadOnlyAccount, {R::kEdit, R::kDiscard}},
      {"authReauthRequired",
       F::kReauth,
       ErrorCode::kAuthReauthRequired,
       {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"rejected", std::nullopt, std::nullopt, {R::kSendAgain, R::kEdit, R::kDiscard}},
      {"rejected:not_allowed",
       F::kNotAllowed,
       ErrorCode::kPermissionDenied,
       {R::kEdit, R::kDiscard}},
      {"rejected:too_large ", std::nullopt, std::nullopt, {R::kSendAgain, R::kEdit, R::kDiscard}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "NULL");
    auto r = send(draft());
    set_state(r.id, "failed");
    // The missing code is written as the bare word NULL and the others in quotes. Quoting both
    // would store the text 'NULL', which is an unknown code and not an absent one.
    exec("UPDATE outbox SET error_code = " +
         (c.code ? "'" + std::string(c.code) + "'" : std::string("NULL")) + " WHERE id = '" +
         r.id.to_string() + "'");
    auto item = item_of(r.id);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->failure, c.failure);
    EXPECT_EQ(item->last_error, c.last_error);
    EXPECT_EQ(item->resolutions, c.resolutions);
  }
}

// Stored ids that are no UUID read as the nil one rather than failing the read.
TEST_F(OutboxTest, StoredIdsThatDoNotReadAreNil) {
  auto r = send(draft());
  // One id is a text that is no UUID, the other is empty. Both must read as the nil id, while the
  // row's own id stays intact, so a damaged reference does not make the whole row unreadable.
  exec("UPDATE outbox SET draft_id = 'draft-1', action_id = '' WHERE id = '" + r.id.to_string() +
       "'");
  const auto read = row(r.id);
  EXPECT_EQ(read.id, r.id);
  EXPECT_EQ(read.draft_id, outbox::DraftId(contract::Uuid{}));
  EXPECT_EQ(read.action_id, outbox::ActionId(contract::Uuid{}));
  // The item looks its draft up by the nil id and finds none. That is treated like a deleted
  // draft, with no subject and no recipients, and not as an error.
  auto item = item_of(r.id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->subject, std::nullopt) << "no draft has the nil id";
  EXPECT_TRUE(item->to.empty());
}

// ---- create ------------------------------------------------------------------------------

TEST_F(OutboxTest, CreateOpensTheClampedUndoWindow) {
  // The stored JSON text of the setting (none: unset) and the window it gives: numbers are
  // cut toward zero, other values and unreadable text give the default.
  for (auto [setting, seconds] :
       std::vector<std::pair<std::optional<std::string>, int>>{{std::nullopt, 10},
                                                               {"0", 1},
                                                               {"-5", 1},
                                                               {"30", 30},
                                                               {"300", 60},
                                                               {"2.9", 2},
                                                               {"0.5", 1},
                                                               {"1e300", 60},
                                                               {"-1e300", 1},
                                                               {"\"30\"", 10},
                                                               {"{", 10}}) {
    // The setting of the previous round is removed first. Without this the unset case would depend
    // on the order of the table, and the insert below could meet an existing row.
    exec("DELETE FROM setting");
    if (setting) {
      exec(
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
          "'compose.undoSendSeconds', '" +
          *setting + "', 0)");
    }
    auto r = send(draft({.track_days = 3}));
    EXPECT_EQ(r.state, SendState::kHolding);
    // The window is held between 1 and 60 seconds, with 10 as the default. Cutting happens before
    // the bounds apply: "0.5" becomes 0 and is then raised to 1, "2.9" becomes 2, and "300" is
    // lowered to 60. The quoted "30" is a text, not a number, so it gives the default 10.
    EXPECT_EQ(r.send_at, kNow + seconds * kSecond) << setting.value_or("(unset)");
    // The end of the window is kept in three places: the row's send time, the dispatch timer and,
    // checked below, the undo deadline of the action. They must agree, or a user could be offered
    // an undo after the send had started, or lose it too early.
    EXPECT_EQ(due("outbox_dispatch", r.id), r.send_at);
    EXPECT_EQ(r.track_days, 3);
    // The row stores the payload hash as 32 raw bytes, not as hexadecimal text. The claim compares
    // it with the approval of an outside send, so its length matters.
    EXPECT_EQ(r.payload_hash.size(), 32u);
    EXPECT_EQ(text("SELECT undo_deadline FROM action WHERE id = '" + r.action_id.to_string() + "'"),
              std::to_string(r.send_at));
  }
}

// The commit of a send tells the readers of the conversation lists, the drafts and the
// outbox, with the new row and its account.
TEST_F(OutboxTest, ASendAnnouncesItsDraftAndItsOutboxRow) {
  // The subscription has to exist before the send commits. Creating the draft may commit changes
  // of its own, so the loop below drains the queue and keeps the last change set, which belongs to
  // the send.
  auto changes = db().subscribe();
  const auto r = send(draft());
  std::optional<store::ChangeSetPtr> change;
  while (auto next = changes.try_recv()) change = *next;
  ASSERT_TRUE(change.has_value());
  const auto& topics = (*change)->topics;
  for (auto topic : {store::Topic::kThread, store::Topic::kDraft, store::Topic::kOutbox}) {
    EXPECT_TRUE(topics.contains(topic)) << static_cast<int>(topic);
  }
  // The change names the outbox row by the text of its id, so a reader can refresh that one row,
  // and it names the account, so a reader of another account can ignore the change.
  EXPECT_TRUE((*change)->ids.at(store::Topic::kOutbox).contains(r.id.to_string()));
  EXPECT_TRUE((*change)->accounts.contains(1));
}

// Walks through the reasons a send is not created: size, read-only account, a draft already queued
// and a missing approval. The first call sits exactly on the size limit and must pass, which fixes
// the limit as inclusive.
TEST_F(OutboxTest, CreateRefusals) {
  drafts_->size_override = outbox::kMaxMimeBytes;
  EXPECT_THAT(apply(send_request(draft())), IsOk()) << "exactly 25 MiB passes";
  drafts_->size_override = outbox::kMaxMimeBytes + 1;
  EXPECT_THAT(
      apply(send_request(draft())),
      ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "message exceeds 25 MB")));
  // The override is taken back before the next refusal. Otherwise the read-only account below
  // would be reported as a message too large, because the size is judged first.
  drafts_->size_override.reset();
  add_account(2, false);
  EXPECT_THAT(
      apply(send_request(draft({.account = 2}))),
      ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kReadOnlyAccount, "account is read-only")));
  // The first send of this draft succeeds and takes hold of it, so the same request repeated finds
  // the draft queued. The number of actions is read between the two, which leaves the accepted
  // sends out of the comparison at the end.
  auto locked = draft();
  ASSERT_THAT(apply(send_request(locked)), IsOk());
  const auto before = count("SELECT count(*) FROM action");
  EXPECT_THAT(apply(send_request(locked)),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kConflict, "draft is already queued for sending")));
  // This caller comes from outside the app and holds the send scope, but it brings no approval.
  // The scope alone does not release a mail.
  EXPECT_THAT(
      apply(send_request(draft()), kernel::Caller::mcp(3, {contract::enums::Scope::kSend}, {}),
            kernel::ApplyOptions{}),
      ::orvel::testing::ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kApprovalRequired)));
  // A refused request must roll back the action row it was about to be journaled under. Otherwise
  // the history would show sends that never existed.
  EXPECT_EQ(count("SELECT count(*) FROM action"), before) << "refusals leave nothing";
}

// Several refusals at once: the size comes first, then the account, then the approval.
TEST_F(OutboxTest, CreateRefusesInOrder) {
  add_account(2, false);
  const auto mcp =
      kernel::Caller::mcp(3, {contract::enums::Scope::kSend}, {contract::ids::AccountId(2)});
  struct Case {
    bool too_large;
    std::int64_t account;
    bool outside;
    ErrorCode code;
    std::string message;
  };
  // The first case breaks all three rules and must report the size; the second breaks two and must
  // report the account; the fourth is left with the approval alone. Reordering the checks would
  // change which message a user sees first.
  const std::vector<Case> cases = {
      {true, 2, true, ErrorCode::kValidationFailed, "message exceeds 25 MB"},
      {false, 2, true, ErrorCode::kReadOnlyAccount, "account is read-only"},
      {true, 1, true, ErrorCode::kValidationFailed, "message exceeds 25 MB"},
      {false, 1, true, ErrorCode::kApprovalRequired, "send needs a user approval"},
      {false, 2, false, ErrorCode::kReadOnlyAccount, "account is read-only"},
  };
  const auto s = services();
  for (const auto& c : cases) {
    if (c.too_large) drafts_->size_override = outbox::kMaxMimeBytes + 1;
    const auto d = draft({.account = c.account});
    const auto caller = c.outside ? mcp : kernel::Caller::ui("main");
    // The row's own refusals, below the apply pipeline's approval check for outside sends.
    auto created = write_job(db(), [&](store::WriteTx& tx) {
      kernel::EffectLog log;
      return outbox::create(s, tx, caller, d, 1, contract::ids::ActionId::generate(), std::nullopt,
                            kNow, log);
    });
    // The override is removed as soon as the attempt is over, so a case that is not too large does
    // not inherit the size of the one before it.
    drafts_->size_override.reset();
    EXPECT_THAT(created, ::orvel::testing::ErrorIs(ApiErrorIs(c.code, c.message)))
        << c.message << " " << c.account;
  }
}

// An outside send is checked against its approval twice: when it is created, which consumes the
// approval, and again when it is claimed. Time passes between the two, so an approval that was
// fine at creation can stop a send that falls due later.
TEST_F(OutboxTest, OutsideSendsNeedTheirApprovalAtCreateAndClaim) {
  const auto mcp =
      kernel::Caller::mcp(3, {contract::enums::Scope::kSend}, {contract::ids::AccountId(1)});
  auto approved = [&](const contract::ids::DraftId& d) {
    return approved_send(d, mcp).value_or(contract::ids::ApprovalId());
  };
  auto d = draft();
  const auto approval = approved(d);
  auto applied = apply(send_request(d), mcp, kernel::ApplyOptions{.approval = approval});
  ASSERT_THAT(applied, IsOk());
  // Creating the send marks the approval consumed. From then on it is tied to this one send, which
  // is why the next call, for another draft, is refused although it brings the same id.
  EXPECT_EQ(text("SELECT state FROM approval WHERE id = '" + approval.to_string() + "'"),
            "consumed");
  // The same approval releases nothing else.
  auto other = draft();
  drafts_->prepare(other);
  EXPECT_FALSE(apply(send_request(other), mcp, kernel::ApplyOptions{.approval = approval}));
  // Consumed by this very send: the claim goes on.
  auto r = by_action(applied->action_id).value();
  EXPECT_EQ(r.approval_id, approval.to_string());
  // The claim meets an approval that is already consumed and must not take that for a reuse: it
  // was consumed by this very row. Refusing here would block every approved send.
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  EXPECT_EQ(state(r.id), SendState::kSent);

  // An approval no longer usable when the send falls due cancels it.
  auto d2 = draft();
  auto later = apply(send_request(d2), mcp, kernel::ApplyOptions{.approval = approved(d2)});
  ASSERT_THAT(later, IsOk());
  auto r2 = by_action(later->action_id).value();
  // The approval is expired behind the row's back. The claim then ends the send as cancelled, not
  // failed, gives the draft back for editing and leaves approvalRequired as the reason. The
  // server's send count below stays at 1, from the first mail.
  exec("UPDATE approval SET state = 'expired' WHERE id = '" + *r2.approval_id + "'");
  ASSERT_THAT(dispatch_due(r2.id), IsOk());
  EXPECT_EQ(state(r2.id), SendState::kCancelled);
  EXPECT_EQ(row(r2.id).error_code, "approvalRequired");
  EXPECT_EQ(text("SELECT state FROM draft WHERE id = '" + d2.to_string() + "'"), "editing");
  EXPECT_EQ(google_.count(kSendPath), 1);

  // A stored hash of another length is checked as all zeros, which binds no approval.
  auto d3 = draft();
  auto short_hash = apply(send_request(d3), mcp, kernel::ApplyOptions{.approval = approved(d3)});
  ASSERT_THAT(short_hash, IsOk());
  auto r3 = by_action(short_hash->action_id).value();
  // Two bytes are stored where 32 are expected. The row ends like one without a usable approval,
  // cancelled with approvalRequired, instead of being compared on the part that is there.
  exec("UPDATE outbox SET payload_hash = x'0102' WHERE id = '" + r3.id.to_string() + "'");
  ASSERT_THAT(dispatch_due(r3.id), IsOk());
  EXPECT_EQ(state(r3.id), SendState::kCancelled);
  EXPECT_EQ(row(r3.id).error_code, "approvalRequired");

  // An approval the gate does not know fails the claim, and the row stays as it was.
  auto d4 = draft();
  auto unknown = apply(send_request(d4), mcp, kernel::ApplyOptions{.approval = approved(d4)});
  ASSERT_THAT(unknown, IsOk());
  auto r4 = by_action(unknown->action_id).value();
  // The id is well formed but belongs to no approval. In contrast to an expired approval this is
  // an error of the claim itself, so the row is not cancelled: it stays holding with no attempt
  // counted.
  exec("UPDATE outbox SET approval_id = '00000000-0000-4000-8000-000000000001' WHERE id = '" +
       r4.id.to_string() + "'");
  clock_->set(r4.send_at);
  EXPECT_THAT(outbox::claim_for_send(db(), services(), *hub_, r4.id),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
  EXPECT_EQ(state(r4.id), SendState::kHolding);
  EXPECT_EQ(row(r4.id).attempts, 0);
  EXPECT_EQ(google_.count(kSendPath), 1);
}

// The payload hash text is read two characters at a time, in characters, not bytes: a pair
// that is not two hexadecimal digits is skipped, a lone last character is left over.
TEST_F(OutboxTest, AnOutsideSendReadsThePayloadHashInCharacterPairs) {
  const auto mcp =
      kernel::Caller::mcp(3, {contract::enums::Scope::kSend}, {contract::ids::AccountId(1)});
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> edit;
    bool consumed;
  };
  auto upper = [](std::string h) {
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  };
  // A good hash text has 64 digits, which make 32 bytes. Skipped pairs and a lone last character
  // do not matter as long as 32 bytes remain, and 31 bytes are refused. Counted in bytes, the
  // single accented letter would be one skipped pair and the hash would pass; counted in
  // characters it shifts the digits, so refusal proves the character count.
  const std::vector<Case> cases = {
      {"upper case", upper, true},
      {"a pair that is not hexadecimal", [](const std::string& h) { return "zz" + h; }, true},
      {"a lone last character", [](const std::string& h) { return h + "a"; }, true},
      {"one byte short", [](const std::string& h) { return h.substr(2); }, false},
      // "\u00e9" is one character: its pair with the first digit is skipped, and the digits
      // after it pair up one apart, 31 bytes and a lone digit.
      {"a non-ASCII character first", [](const std::string& h) { return "\u00e9" + h; }, false},
      {"a non-ASCII pair", [](const std::string& h) { return "\u00e9\u00e9" + h; }, true},
  };
  for (const auto& c : cases) {
    auto d = draft();
    auto approval = approved_send(d, mcp);
    ASSERT_TRUE(approval.has_value());
    // The edit is set after the approval was given, so the approval is bound to the true hash and
    // the send alone sees the altered text. It is cleared right after the call, because the next
    // case needs an unaltered hash for its own approval.
    drafts_->payload_hash_edit = c.edit;
    auto applied = apply(send_request(d), mcp, kernel::ApplyOptions{.approval = *approval});
    drafts_->payload_hash_edit = nullptr;
    if (c.consumed) {
      EXPECT_THAT(applied, IsOk()) << c.name;
    } else {
      // The message "bad payload hash" shows that the length was refused outright, before any
      // comparison with the approval.
      EXPECT_THAT(applied,
                  ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "bad payload hash")))
          << c.name;
    }
  }
}

// ---- operations from each state ----------------------------------------------------------

TEST_F(OutboxTest, OperationsFromEveryState) {
  const std::vector<std::string> states = {"holding", "queued",  "sending",   "sent",
                                           "failed",  "unknown", "cancelled", "needs_review"};
  // Describes one user operation: how to run it, the states it is allowed from, the refusal text
  // for the others and the state it leaves. Send now is the odd one: it leaves the row holding and
  // moves its send time.
  struct Op {
    std::string name;
    std::function<Result<outbox::OutboxItem>(const OutboxId&)> run;
    std::set<std::string> allowed;
    std::string refusal;
    std::string after;  // the state an allowed operation leaves
  };
  const auto s = services();
  const std::vector<Op> ops = {
      {"cancel",
       [&](const OutboxId& id) { return outbox::cancel_send_tx(db(), s, std::nullopt, id); },
       {"holding", "queued", "needs_review"},
       "send already started",
       "cancelled"},
      {"send now",
       [&](const OutboxId& id) { return outbox::send_now_tx(db(), s, std::nullopt, id); },
       {"holding"},
       "send is no longer waiting",
       "holding"},
      {"resend",
       [&](const OutboxId& id) { return outbox::resend_tx(db(), s, std::nullopt, id, true); },
       {"unknown"},
       "send is not in a state that allows this",
       "queued"},
      {"review send",
       [&](const OutboxId& id) {
         return outbox::review_tx(db(), s, std::nullopt, id, OutboxReviewDecision::kSendNow);
       },
       {"needs_review"},
       "send does not need review",
       "queued"},
      {"review cancel",
       [&](const OutboxId& id) {
         return outbox::review_tx(db(), s, std::nullopt, id, OutboxReviewDecision::kCancel);
       },
       {"needs_review"},
       "send does not need review",
       "cancelled"},
  };
  for (const auto& op : ops) {
    for (const auto& st : states) {
      SCOPED_TRACE(op.name + " from " + st);
      auto r = send(draft());
      // The state is written straight into the row, not reached through real transitions, so that
      // each operation can be tried from all eight. The timer and the draft are those of a freshly
      // created send.
      set_state(r.id, st);
      auto done = op.run(r.id);
      if (op.allowed.contains(st)) {
        ASSERT_THAT(done, IsOk());
        EXPECT_EQ(outbox::name(done->state), op.after);
        // Cancelling has to undo everything the send set up: the dispatch timer goes, the draft is
        // editable again, the action counts as undone and the row lets go of its frozen message. A
        // timer left behind would fire for a row that is no longer due.
        if (op.after == "cancelled") {
          EXPECT_EQ(due("outbox_dispatch", r.id), -1);
          EXPECT_EQ(text("SELECT state FROM draft WHERE id = '" + r.draft_id.to_string() + "'"),
                    "editing");
          EXPECT_EQ(text("SELECT status FROM action WHERE id = '" + r.action_id.to_string() + "'"),
                    "undone");
          EXPECT_EQ(row(r.id).mime_blob_id, std::nullopt);
        }
        // An operation that queues the row again must also set its timer, here for the present
        // moment. A queued row without a timer would wait until something else picked it up.
        if (op.after == "queued") {
          EXPECT_EQ(due("outbox_dispatch", r.id), kNow);
        }
      } else {
        EXPECT_THAT(done,
                    ::orvel::testing::ErrorIs(::testing::Field(&ApiError::message, op.refusal)));
        EXPECT_EQ(outbox::name(state(r.id)), st);
      }
    }
  }
  // A caller limited to other accounts does not learn of the row.
  auto r = send(draft());
  // The row is sending, so a permitted caller would be told that the send already started. A
  // caller limited to account 2 gets "not found" instead, which shows that the account is checked
  // before the state.
  set_state(r.id, "sending");
  EXPECT_THAT(outbox::cancel_send_tx(db(), s, std::vector<std::int64_t>{2}, r.id),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "outbox item not found")));
  // The last argument is the user's confirmation that a second copy may go out. It is missing, and
  // it is judged before the state: the row is sending, which would be a refusal of another kind.
  EXPECT_THAT(outbox::resend_tx(db(), s, std::nullopt, r.id, false),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                                   "confirm the duplicate risk to resend")));
}

// Send now ends the undo window by moving the send time to the present. The row stays holding and
// the normal timer picks it up, so there is no second path to the provider.
TEST_F(OutboxTest, SendNowMovesTheWindowOnce) {
  auto r = send(draft());
  // Three seconds into the ten-second window the send time moves back from kNow + 10 s to kNow + 3
  // s, and the timer has to move with it.
  clock_->advance(3 * kSecond);
  auto moved = outbox::send_now_tx(db(), services(), std::nullopt, r.id);
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->send_at, kNow + 3 * kSecond);
  EXPECT_EQ(due("outbox_dispatch", r.id), kNow + 3 * kSecond);
  // One second later the send time already lies in the past. Repeating the request must not push
  // it forward to the present, or a user pressing the button again and again would keep delaying
  // the mail.
  clock_->advance(kSecond);
  auto again = outbox::send_now_tx(db(), services(), std::nullopt, r.id);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->send_at, kNow + 3 * kSecond) << "a passed send time stays";
}

// A failed send can be edited or sent again. Either way the failed row ends as cancelled; sending
// again also creates a new row under a new action, so each attempt of the user keeps its own
// history and undo window.
TEST_F(OutboxTest, ResolveAFailedSend) {
  auto s = services();
  const kernel::Caller ui = kernel::Caller::ui("main");
  // Builds a row as a refused send leaves it: failed, with its code, and with the draft open for
  // editing. The draft has to be reset by hand because creating the send locked it.
  auto failed = [&](const std::string& code) {
    auto r = send(draft());
    set_state(r.id, "failed");
    exec("UPDATE outbox SET error_code = '" + code + "' WHERE id = '" + r.id.to_string() + "'");
    exec("UPDATE draft SET state = 'editing' WHERE id = '" + r.draft_id.to_string() + "'");
    return r;
  };
  auto too_large = failed("rejected:too_large");
  EXPECT_THAT(outbox::resolve_failed_tx(db(), s, ui, too_large.id, OutboxResolution::kSendAgain, 1),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kValidationFailed,
                             "this message must be edited before it can be sent again")));
  // The caller names the draft revision it has seen. The draft is at 1, so 2 is refused, and the
  // row stays failed: a decision made on another version of the text must not close it.
  EXPECT_THAT(
      outbox::resolve_failed_tx(db(), s, ui, too_large.id, OutboxResolution::kEdit, 2),
      ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kConflict, "draft changed since rev")));
  EXPECT_EQ(state(too_large.id), SendState::kFailed);
  // With the right revision, edit closes the row, frees its frozen message and returns no action,
  // since nothing new is sent. The draft is then the user's to change.
  auto edited = outbox::resolve_failed_tx(db(), s, ui, too_large.id, OutboxResolution::kEdit, 1);
  ASSERT_THAT(edited, IsOk());
  EXPECT_EQ(edited->item.state, SendState::kCancelled);
  EXPECT_FALSE(edited->action.has_value());
  EXPECT_EQ(row(too_large.id).mime_blob_id, std::nullopt);

  auto again = failed("rejected:thread_not_found");
  auto resent = outbox::resolve_failed_tx(db(), s, ui, again.id, OutboxResolution::kSendAgain, 1);
  ASSERT_THAT(resent, IsOk());
  EXPECT_EQ(resent->item.state, SendState::kCancelled);
  ASSERT_TRUE(resent->action.has_value());
  // The new send is found through the action the resolution returned. It starts as holding with a
  // window of its own and has another id than the closed row.
  auto fresh = by_action(resent->action->action_id);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->state, SendState::kHolding);
  EXPECT_NE(fresh->id, again.id);
  // The fresh row is merely waiting, so resolving it is refused. Ending a waiting send is the work
  // of cancel, not of this operation.
  EXPECT_THAT(outbox::resolve_failed_tx(db(), s, ui, fresh->id, OutboxResolution::kEdit, 1),
              ::orvel::testing::ErrorIs(ApiErrorIs(
                  ErrorCode::kConflict, "only a send that failed can be resolved this way")));
}

// The draft a resolution reads: a revision stored past 32 bits reads as 0, a draft sent,
// discarded or gone is not found, and a stale base revision changes nothing.
TEST_F(OutboxTest, AResolutionReadsTheDraftsRevision) {
  const auto s = services();
  const kernel::Caller ui = kernel::Caller::ui("main");
  struct Case {
    const char* what;
    std::string draft_sql;  // run on the draft's row; ?D is its id
    std::uint32_t base;
    std::optional<std::string> refusal;
  };
  // The revision is a 32-bit number for callers but 64 bits wide in the database. A value of
  // 4294967296 or -1 does not fit and reads as 0, so base 0 matches it and base 1 does not;
  // 4294967295 still fits and must match itself.
  const std::vector<Case> cases = {
      {"revision 2^32 reads as 0", "UPDATE draft SET local_rev = 4294967296 WHERE id = ?D", 0,
       std::nullopt},
      {"revision 2^32 is not 1", "UPDATE draft SET local_rev = 4294967296 WHERE id = ?D", 1,
       "draft changed since rev"},
      {"negative revision reads as 0", "UPDATE draft SET local_rev = -1 WHERE id = ?D", 0,
       std::nullopt},
      {"largest revision", "UPDATE draft SET local_rev = 4294967295 WHERE id = ?D", 4294967295u,
       std::nullopt},
      {"stale base", "UPDATE draft SET local_rev = 3 WHERE id = ?D", 2, "draft changed since rev"},
      {"draft sent", "UPDATE draft SET state = 'sent' WHERE id = ?D", 1, "draft not found"},
      {"draft discarded", "UPDATE draft SET state = 'discarded' WHERE id = ?D", 1,
       "draft not found"},
      {"draft gone", "DELETE FROM draft WHERE id = ?D", 1, "draft not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(draft());
    set_state(r.id, "failed");
    exec("UPDATE outbox SET error_code = 'rejected:thread_not_found' WHERE id = '" +
         r.id.to_string() + "'");
    exec("UPDATE draft SET state = 'editing' WHERE id = '" + r.draft_id.to_string() + "'");
    std::string sql = c.draft_sql;
    // The placeholder is replaced by the quoted id. Each statement in the table contains it
    // exactly once, and a new case has to do the same, since the replacement relies on finding it.
    sql.replace(sql.find("?D"), 2, "'" + r.draft_id.to_string() + "'");
    exec(sql);
    const auto actions_before = count("SELECT count(*) FROM action");
    auto done = outbox::resolve_failed_tx(db(), s, ui, r.id, OutboxResolution::kEdit, c.base);
    // A refused resolution must leave the row failed and add no action. Comparing the number of
    // actions catches one that was journaled before the refusal was noticed.
    if (c.refusal) {
      EXPECT_THAT(done,
                  ::orvel::testing::ErrorIs(::testing::Field(&ApiError::message, *c.refusal)));
      EXPECT_EQ(state(r.id), SendState::kFailed);
      EXPECT_EQ(count("SELECT count(*) FROM action"), actions_before);
    } else {
      ASSERT_THAT(done, IsOk());
      EXPECT_EQ(done->item.state, SendState::kCancelled);
    }
  }
}

// ---- outcomes ---------------------------------------------------------------------------

TEST_F(OutboxTest, OutcomeByPossiblySent) {
  struct Case {
    std::string name;
    kp::SendOutcome outcome;
    bool possibly_sent;
    SendState state;
    std::optional<std::string> code;
    std::vector<std::string> notes;
    std::int64_t dispatch_at;  // -1: none
    std::int64_t verify_at;
  };
  // The wait after a rate limit is at least 30 seconds: 5'000 ms is raised to 30 s, 30'000 stays
  // and 30'001 is kept as asked. A refusal after a possibly sent attempt goes to unknown instead
  // of failed, because it speaks for this attempt alone; it keeps the refusal's code, announces
  // nothing and starts verification.
  const std::vector<Case> cases = {
      {"accepted",
       {kp::SendOutcome::Accepted{"m9", {}}},
       false,
       SendState::kSent,
       std::nullopt,
       {},
       -1,
       -1},
      {"accepted after unknown",
       {kp::SendOutcome::Accepted{"m9", {}}},
       true,
       SendState::kSent,
       std::nullopt,
       {},
       -1,
       -1},
      {"rejected",
       {kp::SendOutcome::Rejected{"invalid recipient"}},
       false,
       SendState::kFailed,
       "rejected:invalid_recipient",
       {"notify.sendFailed"},
       -1,
       -1},
      {"rejected possibly sent",
       {kp::SendOutcome::Rejected{"not allowed"}},
       true,
       SendState::kUnknown,
       "rejected:not_allowed",
       {},
       -1,
       kNow + 30 * kSecond},
      {"rate limited short",
       {kp::SendOutcome::RateLimited{5'000}},
       false,
       SendState::kQueued,
       "rateLimited",
       {},
       kNow + 30 * kSecond,
       -1},
      {"rate limited long",
       {kp::SendOutcome::RateLimited{120'000}},
       true,
       SendState::kQueued,
       "rateLimited",
       {},
       kNow + 120 * kSecond,
       -1},
      {"rate limited at the floor",
       {kp::SendOutcome::RateLimited{30'000}},
       false,
       SendState::kQueued,
       "rateLimited",
       {},
       kNow + 30 * kSecond,
       -1},
      {"rate limited one past the floor",
       {kp::SendOutcome::RateLimited{30'001}},
       false,
       SendState::kQueued,
       "rateLimited",
       {},
       kNow + 30'001,
       -1},
      // A wait of ages is kept as asked, not shortened to a bound of its own.
      {"rate limited for ages",
       {kp::SendOutcome::RateLimited{std::uint64_t{1} << 62}},
       false,
       SendState::kQueued,
       "rateLimited",
       {},
       kNow + (std::int64_t{1} << 62),
       -1},
      {"ambiguous",
       {kp::SendOutcome::Ambiguous{}},
       false,
       SendState::kUnknown,
       "sendOutcomeUnknown",
       {"notify.sendUnknown"},
       -1,
       kNow + 30 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(draft());
    set_state(r.id, "sending");
    // Creating the send has set a dispatch timer. It is removed so that the timers read below are
    // those the outcome set, and a case that expects none can tell.
    exec("DELETE FROM scheduled_job");
    // A resend after a ladder that gave up: going unknown again starts a new ladder.
    exec("UPDATE outbox SET verify_attempts = 4 WHERE id = '" + r.id.to_string() + "'");
    // That an earlier attempt may have gone out is remembered on the action, not on the outbox
    // row. The row's own code changes with each attempt, so the mark would be lost there.
    if (c.possibly_sent) {
      exec("UPDATE action SET error_code = 'sendOutcomeUnknown' WHERE id = '" +
           r.action_id.to_string() + "'");
    }
    auto done = outbox::complete_send_tx(db(), services(), row(r.id), c.outcome);
    ASSERT_THAT(done, IsOk());
    const auto after = row(r.id);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.error_code, c.code);
    std::vector<std::string> titles;
    for (const auto& n : done->notes) titles.push_back(n.title);
    EXPECT_EQ(titles, c.notes);
    EXPECT_EQ(due("outbox_dispatch", r.id), c.dispatch_at);
    EXPECT_EQ(due("send_verify", r.id), c.verify_at);
    // The count starts at 4, a finished ladder. Turning unknown resets it to 0, or the new outcome
    // would get no checks at all; any other outcome leaves it alone.
    EXPECT_EQ(after.verify_attempts, c.state == SendState::kUnknown ? 0 : 4);
    const std::string mark = text("SELECT ifnull(error_code, '') FROM action WHERE id = '" +
                                  r.action_id.to_string() + "'");
    // The mark must survive a rate limit when an earlier attempt was possibly sent, because the
    // next refusal still has to be read in that light. A rate limit on a first attempt sets no
    // mark, and a final answer clears it.
    EXPECT_EQ(mark,
              c.state == SendState::kUnknown
                  ? "sendOutcomeUnknown"
                  : (c.state == SendState::kQueued && c.possibly_sent ? "sendOutcomeUnknown" : ""));
    const std::string draft_state =
        text("SELECT state FROM draft WHERE id = '" + r.draft_id.to_string() + "'");
    // The draft follows the outcome: sent with an accepted mail, open again after a failure, and
    // locked while the row is queued or unknown. Opening it in the unknown state would invite the
    // user to send the mail twice.
    EXPECT_EQ(draft_state, c.state == SendState::kSent     ? "sent"
                           : c.state == SendState::kFailed ? "editing"
                                                           : "locked");
    // A late answer for a row no longer sending changes nothing.
    auto late = outbox::complete_send_tx(db(), services(), row(r.id), c.outcome);
    ASSERT_THAT(late, IsOk());
    EXPECT_TRUE(late->notes.empty());
    // The whole row is compared, not just its state, so a repeated answer may not even raise a
    // counter or change a code.
    EXPECT_EQ(row(r.id), after);
  }
}

// Once the provider has taken the mail, that fact has to be recorded whatever else goes wrong. A
// failing hook loses its own writes and leaves a log line, but the row is sent, the provider's id
// is stored and the draft is closed.
TEST_F(OutboxTest, AFailingHookDoesNotUnsendTheMail) {
  ::orvel::testing::LogCapture logs;
  hook_->fail = true;
  auto r = send(draft());
  set_state(r.id, "sending");
  auto done = outbox::complete_send_tx(db(), services(), row(r.id),
                                       {kp::SendOutcome::Accepted{"m1", std::nullopt}});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(state(r.id), SendState::kSent);
  EXPECT_EQ(row(r.id).sent_remote_id, "m1");
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'hooked'"), 0)
      << "the hook's own writes are rolled back";
  EXPECT_EQ(text("SELECT state FROM draft WHERE id = '" + r.draft_id.to_string() + "'"), "sent");
  EXPECT_NE(logs.line("outcome hook failed after a send"), "");
  hook_->fail = false;
}

// After a restart each open row is judged by its state. A send that was under way becomes unknown
// and is verified; one whose time passed while nothing ran waits for the user; one that is still
// ahead is left to its timer.
TEST_F(OutboxTest, StartUpRecovery) {
  auto overdue = send(draft());
  auto waiting = send(draft());
  auto interrupted = send(draft());
  // The send time in the row moves to one minute ahead, so this row is not overdue at the restart.
  // The statement does not touch the timer, which is why the check below finds it at the original
  // time.
  exec("UPDATE outbox SET send_at = " + std::to_string(kNow + 60 * kSecond) + " WHERE id = '" +
       waiting.id.to_string() + "'");
  set_state(interrupted.id, "sending");
  // The restart happens 20 seconds in, past the ten-second window of the overdue row and before
  // the minute of the waiting one.
  clock_->set(kNow + 20 * kSecond);
  auto s = services();
  auto recovered =
      write_job(db(), [&](store::WriteTx& tx) { return outbox::recover(s, tx, tx.now()); });
  // The first number counts interrupted sends that became unknown, the second the overdue ones
  // that now need review. The waiting row is in neither.
  ASSERT_THAT(recovered, ::orvel::testing::IsOkAndHolds(outbox::Recovered{1, 1}));
  EXPECT_EQ(state(overdue.id), SendState::kNeedsReview);
  EXPECT_EQ(due("outbox_dispatch", overdue.id), -1);
  EXPECT_EQ(state(waiting.id), SendState::kHolding);
  EXPECT_EQ(due("outbox_dispatch", waiting.id), waiting.send_at) << "its timer stays";
  EXPECT_EQ(state(interrupted.id), SendState::kUnknown);
  // The first check is due 30 seconds after the restart, so at 20 + 30 = 50 seconds, not 30
  // seconds after the original send.
  EXPECT_EQ(due("send_verify", interrupted.id), kNow + 50 * kSecond);
  EXPECT_EQ(
      text("SELECT error_code FROM action WHERE id = '" + interrupted.action_id.to_string() + "'"),
      "sendOutcomeUnknown");
}

// Only a window that ended before the start is overdue: one ending at the start instant is
// still ahead, and a queued row is judged as a holding one.
TEST_F(OutboxTest, StartUpRecoveryJudgesTheWindowAtTheStartInstant) {
  const std::int64_t start = kNow + 20 * kSecond;
  struct Case {
    const char* state;
    std::int64_t send_at;
    SendState want;
  };
  // The send times lie one millisecond before, at and after the start. The comparison is strict:
  // start - 1 needs review and start does not, for holding and queued rows alike, and a kept row
  // keeps the very state it had.
  const std::vector<Case> cases = {
      {"holding", start - 1, SendState::kNeedsReview}, {"holding", start, SendState::kHolding},
      {"queued", start - 1, SendState::kNeedsReview},  {"queued", start, SendState::kQueued},
      {"queued", start + 1, SendState::kQueued},
  };
  std::vector<OutboxRow> rows;
  for (const auto& c : cases) {
    rows.push_back(send(draft()));
    set_state(rows.back().id, c.state);
    exec("UPDATE outbox SET send_at = " + std::to_string(c.send_at) + " WHERE id = '" +
         rows.back().id.to_string() + "'");
  }
  clock_->set(start);
  auto s = services();
  auto recovered =
      write_job(db(), [&](store::WriteTx& tx) { return outbox::recover(s, tx, tx.now()); });
  // No row was sending, so the first count is 0, and the two rows dated start - 1 make the second
  // one 2.
  ASSERT_THAT(recovered, ::orvel::testing::IsOkAndHolds(outbox::Recovered{0, 2}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(state(rows[i].id), cases[i].want) << cases[i].state << " " << cases[i].send_at;
  }
}

// ---- the send worker against the fake server ---------------------------------------------

TEST_F(OutboxTest, SendGoesOutOnceAndCleansUpTheProviderDraft) {
  // The server holds a draft r1 whose message is dm1, the same pair the local draft names below.
  // The clean-up deletes the provider's draft if both match, so a different message id would make
  // it keep the copy.
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "dm1", .thread_id = "dt", .label_ids = {"DRAFT"}, .raw = "Subject: d\r\n\r\nx"});
    m.drafts["r1"] = "dm1";
  });
  auto rx = bus_.subscribe();
  auto r = send(draft({.remote_draft_id = "r1", .remote_message_id = "dm1"}));
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  EXPECT_EQ(google_.count(kSendPath), 1);
  const auto sent = row(r.id);
  EXPECT_EQ(sent.state, SendState::kSent);
  EXPECT_EQ(sent.attempts, 1);
  ASSERT_TRUE(sent.sent_remote_id.has_value());
  EXPECT_EQ(google_.count("DELETE /gmail/v1/users/me/drafts/r1"), 1);
  // After the delete succeeded neither the clean-up state nor its timer may remain; otherwise a
  // later firing would go after a draft that is already gone.
  EXPECT_EQ(
      text("SELECT ifnull(cleanup_json, 'none') FROM outbox WHERE id = '" + r.id.to_string() + "'"),
      "none");
  EXPECT_EQ(due("draft_remote_delete", r.id), -1);
  bool toasted = false;
  // The bus carries other events too, so the loop drains it and looks at toasts alone. Each toast
  // overwrites the result, so the last one has to be "toast.sent" and name this send's action.
  for (auto e = rx.try_recv(); e; e = rx.try_recv()) {
    if (auto* t = std::get_if<kernel::ToastEvent>(&*e.value)) {
      toasted = t->code == "toast.sent" && t->action_id == r.action_id;
    }
  }
  EXPECT_TRUE(toasted);
  // A second firing of the same timer sends nothing.
  ASSERT_THAT(dispatch(r.id), IsOk());
  EXPECT_EQ(google_.count(kSendPath), 1);
}

// The log line and the toast follow the provider's answer alone, not what the row became.
TEST_F(OutboxTest, EachSendOutcomeIsLoggedAndToastedByItsKind) {
  struct Case {
    const char* name;
    int status;
    bool possibly_sent;
    const char* outcome;
    std::optional<std::string> toast;
    SendState state;
  };
  // The second case is the telling one: the provider refused, so the log and the toast speak of a
  // failure, while the row turns unknown because an earlier attempt may have got through. A rate
  // limit is logged but shows no toast, since the mail will be tried again by itself.
  const Case cases[] = {
      {"rejected", 400, false, "rejected", "toast.sendFailed", SendState::kFailed},
      {"rejected after an unknown attempt", 400, true, "rejected", "toast.sendFailed",
       SendState::kUnknown},
      {"rate limited", 429, false, "rate_limited", std::nullopt, SendState::kQueued},
      {"ambiguous", 503, false, "ambiguous", "toast.sendUnknown", SendState::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::orvel::testing::LogCapture logs;
    auto rx = bus_.subscribe();
    auto r = send(draft());
    if (c.possibly_sent) {
      exec("UPDATE action SET error_code = 'sendOutcomeUnknown' WHERE id = '" +
           r.action_id.to_string() + "'");
    }
    google_.fail(kSendPath, {.status = c.status}, 10);
    ASSERT_THAT(dispatch_due(r.id), IsOk());
    // The fault is lifted before the next case, which sets its own status on the same path.
    google_.clear_faults(kSendPath);
    EXPECT_EQ(state(r.id), c.state);
    const auto attempt = logs.find("outbox send attempt");
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->field("outcome"), c.outcome);
    std::vector<std::string> toasts;
    for (auto e = rx.try_recv(); e; e = rx.try_recv()) {
      if (auto* t = std::get_if<kernel::ToastEvent>(&*e.value)) toasts.push_back(t->code);
    }
    // The whole list is compared, so a second toast for the same attempt would fail the case just
    // as a missing one would.
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{*c.toast} : std::vector<std::string>{});
  }
}

// Follows the provider's copy of a draft after the send. A copy that is gone or was changed
// elsewhere ends the clean-up without a delete; a delete that fails is retried on a growing
// distance until the clean-up gives up.
TEST_F(OutboxTest, ProviderDraftCleanUpVerdicts) {
  ::orvel::testing::LogCapture logs;
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "dm2", .thread_id = "dt", .label_ids = {"DRAFT"}, .raw = "Subject: d\r\n\r\nx"});
    m.drafts["changed"] = "dm2";
    m.add_message(
        {.id = "dm3", .thread_id = "dt3", .label_ids = {"DRAFT"}, .raw = "Subject: d\r\n\r\nx"});
    m.drafts["flaky"] = "dm3";
  });
  // Gone already, and changed elsewhere: done without a delete.
  auto gone = send(draft({.remote_draft_id = "gone", .remote_message_id = "dmx"}));
  ASSERT_THAT(dispatch_due(gone.id), IsOk());
  EXPECT_NE(logs.line("remote draft already gone"), "");
  // The server's draft now holds message dm2, while the local draft remembers "old". Someone
  // changed it in another client, so deleting it would destroy text that was not part of the sent
  // mail.
  auto changed = send(draft({.remote_draft_id = "changed", .remote_message_id = "old"}));
  ASSERT_THAT(dispatch_due(changed.id), IsOk());
  EXPECT_NE(logs.line("remote draft changed elsewhere; kept as conflict copy"), "");
  EXPECT_EQ(google_.count("DELETE"), 0);
  for (const auto& r : {gone, changed}) EXPECT_EQ(due("draft_remote_delete", r.id), -1);

  // A delete that keeps failing is retried four times, 10 to 40 minutes apart, then given up.
  google_.fail("DELETE /gmail/v1/users/me/drafts/flaky", {.status = 400}, 10);
  auto flaky = send(draft({.remote_draft_id = "flaky", .remote_message_id = "dm3"}));
  // The first delete is tried as part of the dispatch itself and fails, which sets the first
  // timer. The four firings in the loop make five requests in all.
  ASSERT_THAT(dispatch_due(flaky.id), IsOk());
  for (int n = 1; n <= 4; ++n) {
    const auto at = due("draft_remote_delete", flaky.id);
    // The distance grows by ten minutes a step and is measured from the last attempt: 10, 20, 30
    // and 40 minutes, 100 minutes together. The clock is moved exactly to the timer before each
    // firing.
    EXPECT_EQ(at, clock_->now() + 600'000 * n) << n;
    clock_->set(at);
    ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, flaky.id.to_string()), IsOk());
  }
  EXPECT_EQ(google_.count("DELETE /gmail/v1/users/me/drafts/flaky"), 5);
  // After the fifth failed delete the state and the timer are both gone and a warning is left. The
  // draft stays with the provider, which is harmless for the mail that was sent.
  EXPECT_EQ(due("draft_remote_delete", flaky.id), -1);
  EXPECT_EQ(text("SELECT ifnull(cleanup_json, 'none') FROM outbox WHERE id = '" +
                 flaky.id.to_string() + "'"),
            "none");
  EXPECT_NE(logs.line("remote draft cleanup gave up; draft left in provider drafts"), "");
}

// An accepted send fetches its sent message once through the ingest service, as the system;
// a fetch that fails is only logged, and a context without the service fetches nothing.
TEST_F(OutboxTest, AnAcceptedSendFetchesTheSentMessageOnce) {
  // The ingest service is built on a sync engine over the same database and the same hub, so a
  // fetched message really lands in the message table and can be counted there.
  auto engine =
      sync::engine::SyncEngine::builder(std::make_shared<sync::SqlStore>(db()), hub_, clock_)
          .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
          .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  const std::string kNotIngested = "sent message not ingested yet; the next sync brings it";
  {
    ::orvel::testing::LogCapture logs;
    auto r = send(draft());
    ASSERT_THAT(dispatch_due(r.id), IsOk());
    const auto sent = row(r.id);
    ASSERT_TRUE(sent.sent_remote_id.has_value());
    // The fetch asks for the one id the provider returned for the send, and the message is stored
    // once. No further sync has to run for the sent mail to appear.
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/" + *sent.sent_remote_id), 1);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM message WHERE remote_id = '" + *sent.sent_remote_id + "'"), 1);
    EXPECT_FALSE(logs.find(kNotIngested).has_value());
  }
  {
    ::orvel::testing::LogCapture logs;
    // Fetching the sent message now fails while sending still works. The row must stay sent: the
    // mail is out, and a failed fetch is merely a delay until the next sync.
    google_.fail("GET /gmail/v1/users/me/messages/", {.status = 500}, 100);
    auto r = send(draft());
    ASSERT_THAT(dispatch_due(r.id), IsOk());
    google_.clear_faults("GET");
    EXPECT_EQ(state(r.id), SendState::kSent);
    const auto line = logs.find(kNotIngested);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, log::Level::kInfo);
    EXPECT_EQ(line->target, "orvel_actions::outbox");
    EXPECT_EQ(line->message, kNotIngested);
    EXPECT_TRUE(line->fields.empty());
  }
  {
    // The context is dropped together with the service, since the existing one still carries it.
    // The next use has to build a context without the ingest service.
    ingest_.reset();
    ctx_.reset();
    ::orvel::testing::LogCapture logs;
    // The earlier parts of the test already made fetches, so the count is taken here and compared
    // afterwards rather than expected to be zero.
    const auto fetches = google_.count("GET /gmail/v1/users/me/messages/");
    auto r = send(draft());
    ASSERT_THAT(dispatch_due(r.id), IsOk());
    EXPECT_EQ(state(r.id), SendState::kSent);
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/"), fetches);
    EXPECT_FALSE(logs.find(kNotIngested).has_value());
  }
}

// The provider's failures on the clean-up's check and delete: a missing draft is done and
// quiet, any other failure a retry with its warning; a provider the hub refuses is a retry.
TEST_F(OutboxTest, ProviderDraftCleanUpFailuresRetryOrEnd) {
  struct Case {
    const char* draft;
    const char* fault;  // the request that fails
    int status;
    const char* warning;  // the warning line left, or ""
    bool retry;
  };
  // The first case fails at the check before the delete, the others at the delete itself. A 404 on
  // the delete means that the draft is gone, which is what was wanted, so it ends the clean-up
  // without a warning; a 500 says nothing about the draft and is retried.
  const Case cases[] = {
      {"c1", "GET /gmail/v1/users/me/drafts/c1", 500,
       "remote draft cleanup check failed; will retry", true},
      {"c2", "DELETE /gmail/v1/users/me/drafts/c2", 404, "", false},
      {"c3", "DELETE /gmail/v1/users/me/drafts/c3", 500, "remote draft cleanup failed; will retry",
       true},
  };
  // Sends a draft whose provider copy exists, the given request failing meanwhile.
  const auto send_with_copy = [&](const std::string& id, const std::string& fault, int status) {
    // The ids are derived from the draft's name, so each case has a provider draft, message and
    // thread of its own and the request counts of one do not mix with another.
    const std::string message = "m-" + id;
    google_.mailbox([&](::orvel::testing::FakeMailbox& m) {
      m.add_message(
          {.id = message, .thread_id = "t-" + id, .label_ids = {"DRAFT"}, .raw = "Subject: d"});
      m.drafts[id] = message;
    });
    google_.fail(fault, {.status = status}, 10);
    auto r = send(draft({.remote_draft_id = id, .remote_message_id = message}));
    EXPECT_THAT(dispatch_due(r.id), IsOk());
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draft);
    ::orvel::testing::LogCapture logs;
    auto r = send_with_copy(c.draft, c.fault, c.status);
    google_.clear_faults(c.fault);
    EXPECT_EQ(state(r.id), SendState::kSent);
    if (c.retry) {
      EXPECT_EQ(due("draft_remote_delete", r.id), clock_->now() + 600'000);
      EXPECT_NE(logs.line(c.warning), "");
    } else {
      EXPECT_EQ(due("draft_remote_delete", r.id), -1);
      EXPECT_EQ(text("SELECT ifnull(cleanup_json, 'none') FROM outbox WHERE id = '" +
                     r.id.to_string() + "'"),
                "none");
      // In the quiet case no log line may mention the remote draft at all. Searching the records
      // for the common words also catches a warning with an unexpected wording.
      for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find("remote draft"), std::string::npos) << record.message;
      }
    }
  }
  // A provider the hub refuses at the clean-up's turn: no request, one more retry.
  auto r = send_with_copy("c4", "DELETE /gmail/v1/users/me/drafts/c4", 500);
  google_.clear_faults("DELETE");
  const auto first = due("draft_remote_delete", r.id);
  ASSERT_EQ(first, clock_->now() + 600'000);
  hub_->set(ApiError(ErrorCode::kReadOnlyAccount, "account is read-only"), false);
  clock_->set(first);
  // An empty filter counts the requests of every kind, so the comparison after the firing proves
  // that the server was not contacted at all, not just that no delete was sent.
  const auto before = google_.count("");
  ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk());
  EXPECT_EQ(google_.count(""), before);
  // The refused turn counts as the second attempt, so the next one is two steps, 20 minutes, away.
  // An account that stays read-only thus runs out of retries like a failing delete does.
  EXPECT_EQ(due("draft_remote_delete", r.id), clock_->now() + 2 * 600'000);
  // The hub is asked before the message id is looked at: a state without one is retried while
  // the hub refuses, and kept as a conflict copy only once it answers.
  const std::string where = " WHERE id = '" + r.id.to_string() + "'";
  // The state has two attempts and no message id. While the hub refuses, it goes to attempt 3 with
  // a distance of 30 minutes; once the hub answers, the missing message id decides and the
  // clean-up ends without a request.
  exec(R"(UPDATE outbox SET cleanup_json = '{"draft":"c4","attempts":2}')" + where);
  ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk());
  EXPECT_EQ(due("draft_remote_delete", r.id), clock_->now() + 3 * 600'000);
  EXPECT_EQ(text("SELECT json_extract(cleanup_json, '$.attempts') FROM outbox" + where), "3");
  hub_->set(std::nullopt, false);
  ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk());
  EXPECT_EQ(google_.count(""), before);
  EXPECT_EQ(due("draft_remote_delete", r.id), -1);
  EXPECT_EQ(text("SELECT ifnull(cleanup_json, 'none') FROM outbox" + where), "none");
}

// A clean-up state without a usable draft id ends without a provider call; one without a
// message id keeps the provider's draft; a fractional attempt count reads as none made.
TEST_F(OutboxTest, CleanUpStatesThatNameNoUsableDraft) {
  ::orvel::testing::LogCapture logs;
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "dm4", .thread_id = "dt4", .label_ids = {"DRAFT"}, .raw = "Subject: d\r\n\r\nx"});
    m.drafts["kept"] = "dm4";
  });
  // One failed delete is enough to leave a clean-up state in the row after the send. The check
  // below makes sure that it is there, since the cases replace it and fire the clean-up by hand.
  google_.fail("DELETE /gmail/v1/users/me/drafts/kept", {.status = 400}, 1);
  auto r = send(draft({.remote_draft_id = "kept", .remote_message_id = "dm4"}));
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  const std::string where = " WHERE id = '" + r.id.to_string() + "'";
  ASSERT_NE(text("SELECT ifnull(cleanup_json, 'none') FROM outbox" + where), "none");
  struct Case {
    const char* name;
    std::string state;
    const char* log;  // an info line the verdict leaves, or ""
  };
  // The states differ in what can still be read. Without a draft id as text there is nothing to
  // look up, so the clean-up ends silently; with a draft id but no message id it cannot tell
  // whether the copy was changed, so it keeps the copy and says so in the log.
  const std::vector<Case> cases = {
      {"no draft", R"({"message":"dm4","rev":1,"attempts":0})", ""},
      {"draft of another type", R"({"draft":5,"message":"dm4"})", ""},
      {"not JSON", "not json", ""},
      {"no message id", R"({"draft":"kept","attempts":1})",
       "remote draft mapping without message id; kept as conflict copy"},
      {"message id of another type", R"({"draft":"kept","message":5})",
       "remote draft mapping without message id; kept as conflict copy"},
      {"null message id", R"({"draft":"kept","message":null})",
       "remote draft mapping without message id; kept as conflict copy"},
      {"JSON array", R"(["kept","dm4"])", ""},
  };
  for (const auto& c : cases) {
    exec("UPDATE outbox SET cleanup_json = '" + c.state + "'" + where);
    const auto before = google_.count("");
    ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk()) << c.name;
    // None of these states may lead to a request, and each must be cleared afterwards. A state
    // left in place would come back with each firing and end the same way.
    EXPECT_EQ(google_.count(""), before) << c.name;
    EXPECT_EQ(text("SELECT ifnull(cleanup_json, 'none') FROM outbox" + where), "none") << c.name;
    if (*c.log != '\0') {
      EXPECT_NE(logs.line(c.log), "") << c.name;
    }
  }
  // A fraction counts as no attempt: a failed delete is retried at the first step's distance.
  google_.fail("DELETE /gmail/v1/users/me/drafts/kept", {.status = 400}, 1);
  // The count 2.5 reads as 0, so this failed delete becomes attempt 1 and the next try is ten
  // minutes away. Read as 2 it would have been attempt 3 at 30 minutes.
  exec(R"(UPDATE outbox SET cleanup_json = '{"draft":"kept","message":"dm4","attempts":2.5}')" +
       where);
  ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk());
  EXPECT_EQ(due("draft_remote_delete", r.id), clock_->now() + 600'000);
  EXPECT_EQ(text("SELECT json_extract(cleanup_json, '$.attempts') FROM outbox" + where), "1");
  // So does a count no clean-up could have left: negative, past the last retry, or past the
  // signed range; the next step is the first one's.
  for (const char* count : {"-1", "-9223372036854775807", "99", "18446744073709551615"}) {
    // A new fault is set for each round so that the delete fails again. If one went through, the
    // provider's draft would be gone and the remaining counts could not be tried.
    google_.fail("DELETE /gmail/v1/users/me/drafts/kept", {.status = 400}, 1);
    exec(std::string(
             R"(UPDATE outbox SET cleanup_json = '{"draft":"kept","message":"dm4","attempts":)") +
         count + "}'" + where);
    ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk()) << count;
    EXPECT_EQ(due("draft_remote_delete", r.id), clock_->now() + 600'000) << count;
    EXPECT_EQ(text("SELECT json_extract(cleanup_json, '$.attempts') FROM outbox" + where), "1")
        << count;
  }
}

// Provider ids of the draft's copy whose stored bytes are not UTF-8 (a row kept by an older
// version) are kept for the clean-up replaced; the record of the send must not be lost.
TEST_F(OutboxTest, ProviderDraftIdsThatAreNotUtf8AreKeptForCleanUpReplaced) {
  auto r = send(draft({.remote_draft_id = "r1", .remote_message_id = "dm1"}));
  // The bytes 72 FF are the letter r followed by one that is not valid UTF-8, and 64 6D E9 are
  // "dm" with another such byte. The casts store them as text unchanged, which a bound string from
  // the test's JSON helpers could not be relied on to do.
  exec(
      "UPDATE draft SET remote_draft_id = CAST(X'72FF' AS TEXT), remote_message_id = "
      "CAST(X'646DE9' AS TEXT)");
  set_state(r.id, "sending");
  ASSERT_THAT(
      outbox::complete_send_tx(db(), services(), row(r.id), {kp::SendOutcome::Accepted{"m9", {}}}),
      IsOk());
  EXPECT_EQ(state(r.id), SendState::kSent);
  // JSON text has to be valid Unicode, so each bad byte is replaced by U+FFFD. The replaced id no
  // longer matches the provider's draft, but the send is recorded, which is the part that must not
  // fail.
  EXPECT_EQ(text("SELECT json_extract(cleanup_json, '$.draft') || ' ' || "
                 "json_extract(cleanup_json, '$.message') FROM outbox WHERE id = '" +
                 r.id.to_string() + "'"),
            "r\uFFFD dm\uFFFD");
}

// The claim has to commit before the request to the provider starts and the outcome is written in
// a transaction of its own. Otherwise a slow provider would block every other write of the app.
TEST_F(OutboxTest, NoWriterIsHeldAcrossTheProviderCall) {
  auto r = send(draft());
  bool committed = false;
  // The callback runs while the provider's answer is held back, so it sees the database exactly as
  // other writers see it during a send. The write goes to another thread so that the wait can be
  // limited to five seconds.
  google_.hold(kSendPath, [&] {
    // Were the claim's transaction still open, this write would wait for it forever.
    auto write = std::async(std::launch::async, [&] {
      return db().write([](store::WriteTx& tx) {
        return tx.conn().exec("INSERT INTO meta(key, value) VALUES('during-send', '1')");
      });
    });
    committed = write.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                write.get().has_value();
  });
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  EXPECT_TRUE(committed);
  EXPECT_EQ(state(r.id), SendState::kSent);
}

// Takes two sends through the unknown state: one whose mail the server does hold, found by the
// first check, and one that is never found. The second is then resent by the user and refused,
// which must not turn it into a plain failure.
TEST_F(OutboxTest, UnknownSendIsVerifiedOnItsLadder) {
  // The server takes the message but the answer never comes back whole.
  google_.fail(kSendPath, {.hang = std::chrono::milliseconds(0), .apply_then_hang = true});
  auto found = send(draft());
  ASSERT_THAT(dispatch_due(found.id), IsOk());
  ASSERT_EQ(state(found.id), SendState::kUnknown);
  auto notes = notifier_->take();
  ASSERT_EQ(notes.size(), 1u);
  // The notification is identified by the outbox row, so a later one for the same send can be
  // matched with it.
  EXPECT_EQ(notes[0].identifier, "send_unknown:" + found.id.to_string());
  const auto at = due("send_verify", found.id);
  EXPECT_EQ(at, clock_->now() + 30 * kSecond);
  clock_->set(at);
  ASSERT_THAT(fire(kernel::DueKind::kSendVerify, found.id.to_string()), IsOk());
  EXPECT_EQ(state(found.id), SendState::kSent);
  // Verification looks for the mail and does not send it again: the server saw one send request
  // and holds one sent copy, although the row went from unknown to sent.
  EXPECT_EQ(google_.count(kSendPath), 1);
  EXPECT_EQ(google_.read_mailbox<int>([](const ::orvel::testing::FakeMailbox& m) {
    int sent = 0;
    for (const auto& [id, msg] : m.messages) sent += id.starts_with("sent-");
    return sent;
  }),
            1);

  // Never found: checks at 30 s, 2, 5 and 30 minutes after the outcome, then none.
  google_.fail(kSendPath, {.status = 503});
  auto lost = send(draft());
  ASSERT_THAT(dispatch_due(lost.id), IsOk());
  ASSERT_EQ(state(lost.id), SendState::kUnknown);
  // The marks are measured from the moment the outcome became unknown, not from the check before.
  // The third check is therefore 5 minutes after the outcome and not 5 minutes after the second.
  const std::int64_t unknown_at = clock_->now();
  for (std::int64_t mark : outbox::kVerifyMarks) {
    EXPECT_EQ(due("send_verify", lost.id), unknown_at + mark);
    clock_->set(unknown_at + mark);
    ASSERT_THAT(fire(kernel::DueKind::kSendVerify, lost.id.to_string()), IsOk());
  }
  EXPECT_EQ(due("send_verify", lost.id), -1);
  EXPECT_EQ(row(lost.id).verify_attempts, 4);
  // A count at the top of its range (a damaged row) stays there rather than wrapping.
  exec("UPDATE outbox SET verify_attempts = 9223372036854775807 WHERE id = '" +
       lost.id.to_string() + "'");
  // The ladder is already at its end, so this firing sets no new timer. Adding one to the largest
  // 64-bit value would overflow, so the count has to stay where it is.
  ASSERT_THAT(fire(kernel::DueKind::kSendVerify, lost.id.to_string()), IsOk());
  EXPECT_EQ(row(lost.id).verify_attempts, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(due("send_verify", lost.id), -1);
  EXPECT_EQ(state(lost.id), SendState::kUnknown);
  notifier_->take();
  // The user resends; a refusal now proves nothing, since the mail may have gone out.
  ASSERT_THAT(outbox::resend_tx(db(), services(), std::nullopt, lost.id, true), IsOk());
  // The refusal text "Invalid To header" is turned into the code rejected:invalid_recipient, which
  // the row keeps for the user to see. The state is unknown all the same, since the first attempt
  // may have delivered the mail.
  google_.fail(kSendPath, {.status = 400, .body = R"({"error":{"message":"Invalid To header"}})"});
  ASSERT_THAT(dispatch(lost.id), IsOk());
  EXPECT_EQ(state(lost.id), SendState::kUnknown);
  EXPECT_EQ(row(lost.id).error_code, "rejected:invalid_recipient");
  EXPECT_TRUE(notifier_->take().empty()) << "no failure is announced for a possibly sent mail";
}

// A check whose search fails still counts as one check; without the mail provider there is
// no check at all and the firing fails, so the timer comes back.
TEST_F(OutboxTest, AFailedSearchIsACheckAndAMissingProviderIsNone) {
  google_.fail(kSendPath, {.status = 503});
  auto r = send(draft());
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  ASSERT_EQ(state(r.id), SendState::kUnknown);
  const std::int64_t unknown_at = clock_->now();
  // The clock goes to the first check, 30 seconds after the outcome, and the search is made to
  // fail there. A failed search must use up a step, or an account whose search is broken would be
  // checked without end.
  clock_->set(due("send_verify", r.id));
  google_.fail("GET /gmail/v1/users/me/messages", {.status = 400});
  ASSERT_THAT(fire(kernel::DueKind::kSendVerify, r.id.to_string()), IsOk());
  EXPECT_GE(google_.count("GET /gmail/v1/users/me/messages"), 1);
  EXPECT_EQ(row(r.id).verify_attempts, 1);
  EXPECT_EQ(state(r.id), SendState::kUnknown);
  // The second mark is used, counted from the outcome. The failed check neither repeats the first
  // step nor shifts the later ones.
  EXPECT_EQ(due("send_verify", r.id), unknown_at + outbox::kVerifyMarks[1]);

  // Now the provider cannot be reached through the hub at all. The firing reports the hub's error
  // instead of counting a check, so the ladder is still whole when the account is connected again.
  hub_->set(ApiError(ErrorCode::kAuthReauthRequired, "reconnect required"), false);
  auto fired = fire(kernel::DueKind::kSendVerify, r.id.to_string());
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().code, ErrorCode::kAuthReauthRequired);
  EXPECT_EQ(row(r.id).verify_attempts, 1);
  EXPECT_EQ(state(r.id), SendState::kUnknown);
}

// A draft may still be on its way to the provider when its send falls due. The claim then waits in
// steps of two seconds, but after twenty seconds from the send time it goes ahead whatever the
// mark says, so a push that never finished cannot hold the mail for good.
TEST_F(OutboxTest, ClaimWaitsForThePushFenceAtMostTwentySeconds) {
  auto r = send(draft());
  exec("UPDATE draft SET push_inflight = 1");
  const auto s = services();
  auto claim_at = [&](std::int64_t offset) {
    clock_->set(r.send_at + offset);
    return outbox::claim_for_send(db(), s, *hub_, r.id);
  };
  auto later = claim_at(5 * kSecond);
  ASSERT_THAT(later, IsOk());
  EXPECT_TRUE(std::holds_alternative<outbox::claim::Later>(*later));
  // Five seconds after the send time the next try is two seconds later, at 7. At 19 seconds it
  // would be 21, which is past the limit, so the timer is set to 20.
  EXPECT_EQ(due("outbox_dispatch", r.id), r.send_at + 7 * kSecond);
  later = claim_at(19 * kSecond);
  EXPECT_EQ(due("outbox_dispatch", r.id), r.send_at + 20 * kSecond);
  // The mark is still set at this point; the time alone lets the claim through. At exactly 20
  // seconds the wait is over, not one tick later.
  auto go = claim_at(20 * kSecond);
  ASSERT_THAT(go, IsOk());
  EXPECT_TRUE(std::holds_alternative<outbox::claim::Send>(*go));
  EXPECT_EQ(state(r.id), SendState::kSending);
  // Near the end of time the fence still holds instead of a grace that wrapped into the past.
  clock_->set(std::numeric_limits<std::int64_t>::max() - 20 * kSecond);
  // The window ends 10 seconds before the largest time, so the send time plus the 20-second grace
  // does not fit. Wrapped, it would be far in the past and the claim would go ahead at once; held
  // at the maximum, it lies ahead and the claim waits as usual.
  auto late = send(draft());
  exec("UPDATE draft SET push_inflight = 1");
  auto held = [&] {
    clock_->set(late.send_at + 5 * kSecond);
    return outbox::claim_for_send(db(), s, *hub_, late.id);
  }();
  ASSERT_THAT(held, IsOk());
  EXPECT_TRUE(std::holds_alternative<outbox::claim::Later>(*held));
  EXPECT_EQ(due("outbox_dispatch", late.id), late.send_at + 7 * kSecond);
}

// The account is looked at when the send is claimed, and its problems lead to different ends. A
// needed re-authentication can be cured, so the row waits; a read-only account ends the send, as
// failed or, with a possibly sent attempt behind it, as unknown.
TEST_F(OutboxTest, AccountErrorsAtClaimTime) {
  const auto s = services();
  // Re-authentication: waits five minutes at a time, never fails.
  auto r = send(draft());
  hub_->set(ApiError(ErrorCode::kAuthReauthRequired, "reconnect required"), false);
  for (int round = 0; round < 3; ++round) {
    // Each round moves the clock on by the five minutes the row waits. The timer moves with the
    // clock while the row's own send time stays, so the original time is not lost over a long
    // wait.
    clock_->set(r.send_at + round * 300 * kSecond);
    ASSERT_THAT(dispatch(r.id), IsOk());
    EXPECT_EQ(state(r.id), SendState::kQueued);
    EXPECT_EQ(row(r.id).send_at, r.send_at);
    EXPECT_EQ(due("outbox_dispatch", r.id), clock_->now() + 300 * kSecond);
  }
  EXPECT_EQ(google_.count(kSendPath), 0);
  // Read-only: the send fails, or turns unknown when an earlier attempt may have gone out.
  hub_->set(std::nullopt, true);
  // The account changes from needing re-authentication to read-only and the same queued row is
  // dispatched again. This time the claim ends it, stores the reason and opens the draft.
  ASSERT_THAT(dispatch(r.id), IsOk());
  EXPECT_EQ(state(r.id), SendState::kFailed);
  EXPECT_EQ(row(r.id).error_code, "READ_ONLY_ACCOUNT");
  EXPECT_EQ(text("SELECT state FROM draft WHERE id = '" + r.draft_id.to_string() + "'"), "editing");
  auto maybe = send(draft());
  exec("UPDATE action SET error_code = 'sendOutcomeUnknown' WHERE id = '" +
       maybe.action_id.to_string() + "'");
  ASSERT_THAT(dispatch_due(maybe.id), IsOk());
  EXPECT_EQ(state(maybe.id), SendState::kUnknown);
  // The claim stopped before anything was sent, so no attempt is counted, although the row did
  // change its state.
  EXPECT_EQ(row(maybe.id).attempts, 0);
}

// Near the end of time each outbox timer stops at the last moment instead of wrapping into
// the past, where a held send would go out at once and a retry would never wait.
TEST_F(OutboxTest, OutboxTimersNearTheEndOfTimeStopThere) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto s = services();
  // Brings a row to the given outcome with the timers cleared first, so the timer checked at the
  // end was set by the outcome and not by the creation of the send.
  auto complete = [&](const OutboxRow& r, kp::SendOutcome outcome) {
    set_state(r.id, "sending");
    exec("DELETE FROM scheduled_job");
    ASSERT_THAT(outbox::complete_send_tx(db(), s, row(r.id), std::move(outcome)), IsOk());
  };
  // One way to set a timer: the timer's kind, the step that sets it and whether the row's send
  // time moves along. The remote draft defaults to one the server does not have; the retried
  // clean-up names an existing one, because it needs a delete that can fail.
  struct Case {
    std::string name;
    std::string timer;
    std::function<void(const OutboxRow&)> act;
    bool moves_send_at;
    std::string remote_draft = "gone";
  };
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "dm", .thread_id = "dt", .label_ids = {"DRAFT"}, .raw = "Subject: d\r\n\r\nx"});
    m.drafts["late"] = "dm";
  });
  const std::vector<Case> cases = {
      {"the undo window", "outbox_dispatch", [](const OutboxRow&) {}, true},
      {"rate limited", "outbox_dispatch",
       [&](const OutboxRow& r) { complete(r, {kp::SendOutcome::RateLimited{120'000}}); }, true},
      {"outcome unknown", "send_verify",
       [&](const OutboxRow& r) { complete(r, {kp::SendOutcome::Ambiguous{}}); }, false},
      {"the next verification", "send_verify",
       [&](const OutboxRow& r) {
         complete(r, {kp::SendOutcome::Ambiguous{}});
         ASSERT_THAT(fire(kernel::DueKind::kSendVerify, r.id.to_string()), IsOk());
         EXPECT_EQ(row(r.id).verify_attempts, 1);
       },
       false},
      {"the provider draft's cleanup", "draft_remote_delete",
       [&](const OutboxRow& r) {
         complete(r, {kp::SendOutcome::Accepted{"m9", {}}});
       },
       false},
      {"the provider draft's cleanup retried", "draft_remote_delete",
       [&](const OutboxRow& r) {
         complete(r, {kp::SendOutcome::Accepted{"m9", {}}});
         google_.fail("DELETE /gmail/v1/users/me/drafts/late", {.status = 400}, 1);
         ASSERT_THAT(fire(kernel::DueKind::kDraftRemoteDelete, r.id.to_string()), IsOk());
         EXPECT_EQ(google_.count("DELETE /gmail/v1/users/me/drafts/late"), 1);
       },
       false, "late"},
      {"re-authentication at the claim", "outbox_dispatch",
       [&](const OutboxRow& r) {
         // The window was cut to the last moment, so the clock has to go there for the row to be
         // due. Adding five minutes to it would wrap, and the timer must stay at the same last
         // moment.
         clock_->set(kLast);
         hub_->set(ApiError(ErrorCode::kAuthReauthRequired, "reconnect required"), false);
         ASSERT_THAT(dispatch(r.id), IsOk());
         hub_->set(std::nullopt, false);
       },
       true},
      {"a retryable failure after the claim", "outbox_dispatch",
       [&](const OutboxRow& r) {
         set_state(r.id, "sending");
         ASSERT_THAT(outbox::requeue_after_retryable_tx(db(), *s.timers, r.id,
                                                        ErrorCode::kProviderUnavailable),
                     IsOk());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One second before the end even the shortest distance used here does not fit, so each case
    // reaches the cap. The clock is set again for each case because some of them move it.
    clock_->set(kLast - kSecond);
    auto r = send(draft({.remote_draft_id = c.remote_draft, .remote_message_id = "dm"}));
    c.act(r);
    EXPECT_EQ(due(c.timer, r.id), kLast);
    if (c.moves_send_at) {
      EXPECT_EQ(row(r.id).send_at, kLast);
    }
  }
}

// An account can turn read-only after the row was claimed. The row then goes back to the queue for
// a minute instead of failing on the spot, and the next claim, which judges the account properly,
// ends the send.
TEST_F(OutboxTest, WritableProviderRefusedAfterTheClaimRequeues) {
  auto r = send(draft());
  set_state(r.id, "sending");
  ASSERT_THAT(
      outbox::requeue_after_retryable_tx(db(), *kernel_.due, r.id, ErrorCode::kReadOnlyAccount),
      IsOk());
  EXPECT_EQ(state(r.id), SendState::kQueued);
  EXPECT_EQ(row(r.id).error_code, "READ_ONLY_ACCOUNT");
  EXPECT_EQ(row(r.id).send_at, kNow + 60 * kSecond);
  EXPECT_EQ(due("outbox_dispatch", r.id), kNow + 60 * kSecond);
  // The next claim finds the account still read-only and ends the send.
  hub_->set(std::nullopt, true);
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  EXPECT_EQ(state(r.id), SendState::kFailed);
}

// The jobs that decide on a row's state read it first: a row in any other state than the
// one a job moves on is left as it was, with no timer set.
// A context without one of the services the worker needs ends the attempt and the clean-up
// before anything is claimed, sent or written.
TEST_F(OutboxTest, AMissingServiceEndsTheAttemptBeforeTheClaim) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "dm9", .thread_id = "dt", .label_ids = {"DRAFT"}, .raw = "Subject: d\r\n\r\nx"});
    m.drafts["r9"] = "dm9";
  });
  auto r = send(draft({.remote_draft_id = "r9", .remote_message_id = "dm9"}));
  const std::string where = " WHERE id = '" + r.id.to_string() + "'";
  // The clean-up state is written by hand although the mail has not been sent, so that the
  // clean-up has something to do. Without it, the call could end early for lack of work and prove
  // nothing about the missing service.
  exec(R"(UPDATE outbox SET cleanup_json = '{"draft":"r9","message":"dm9"}')" + where);
  clock_->set(row(r.id).send_at);
  const auto waiting = state(r.id);
  enum Missing { kDb, kActions, kHub };
  for (const auto missing : {kDb, kActions, kHub}) {
    SCOPED_TRACE(static_cast<int>(missing));
    actions();
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_).bus(bus_);
    if (missing != kDb) builder.provide<store::Db>(std::make_shared<store::Db>(db()));
    if (missing != kActions) builder.provide<Actions>(actions_);
    if (missing != kHub) builder.provide<kernel::ProviderHub>(hub_);
    const auto partial = builder.build();
    const auto not_wired =
        ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "service not wired"));
    // Dispatch and clean-up are tried with the same incomplete context. The error has to come
    // before the claim: a row moved to sending and then abandoned would look like an interrupted
    // send.
    EXPECT_THAT(::orvel::testing::run(outbox::dispatch(partial, r.id)), not_wired);
    EXPECT_THAT(::orvel::testing::run(outbox::cleanup_remote_draft(partial, r.id)), not_wired);
    EXPECT_EQ(state(r.id), waiting);
    EXPECT_EQ(row(r.id).attempts, 0);
    EXPECT_EQ(google_.count(""), 0);
    EXPECT_NE(text("SELECT ifnull(cleanup_json, 'none') FROM outbox" + where), "none");
  }
}

// The account turns read-only between the claim and the send: nothing goes to the provider,
// no attempt is logged and no toast shown; the row waits a minute with the refusal's code.
TEST_F(OutboxTest, AnAccountReadOnlyAfterTheClaimSendsNothing) {
  ::orvel::testing::LogCapture logs;
  auto rx = bus_.subscribe();
  auto r = send(draft());
  // The hub answers the claim and refuses the request after it, which puts the change of the
  // account exactly between the two.
  hub_->read_only_after(1);
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  EXPECT_EQ(google_.count(kSendPath), 0);
  const auto after = row(r.id);
  EXPECT_EQ(after.state, SendState::kQueued);
  EXPECT_EQ(after.error_code, "READ_ONLY_ACCOUNT");
  // The claim counts the attempt when it commits, so the number is 1 although no request was made.
  // This differs from an account already refused at the claim, which leaves it at 0.
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.send_at, clock_->now() + 60 * kSecond);
  EXPECT_EQ(due("outbox_dispatch", r.id), after.send_at);
  EXPECT_FALSE(logs.find("outbox send attempt").has_value());
  for (auto e = rx.try_recv(); e; e = rx.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<kernel::ToastEvent>(*e.value));
  }
}

// Claim, requeue and verification may each be started late or twice. Each one reads the row first
// and does nothing if another path has moved it on, so that, for example, a late requeue cannot
// put a sent mail back in the queue.
TEST_F(OutboxTest, JobsLeaveARowOfAnotherStateAsItWas) {
  const std::vector<std::string> states = {"holding", "queued",  "sending",   "sent",
                                           "failed",  "unknown", "cancelled", "needs_review"};
  const auto s = services();
  struct Job {
    std::string name;
    std::set<std::string> moves;
    std::function<void(const OutboxId&)> run;
  };
  const std::vector<Job> jobs = {
      {"claim",
       {"holding", "queued"},
       [&](const OutboxId& id) {
         auto claim = outbox::claim_for_send(db(), s, *hub_, id);
         ASSERT_THAT(claim, IsOk());
         EXPECT_TRUE(std::holds_alternative<outbox::claim::Skip>(*claim));
       }},
      {"requeue",
       {"sending"},
       [&](const OutboxId& id) {
         ASSERT_THAT(outbox::requeue_after_retryable_tx(db(), *s.timers, id,
                                                        ErrorCode::kProviderUnavailable),
                     IsOk());
       }},
      {"verify",
       {"unknown"},
       [&](const OutboxId& id) {
         auto started = outbox::verify_step_tx(db(), s, id, std::nullopt);
         ASSERT_THAT(started, IsOk());
         EXPECT_FALSE(*started);
       }},
  };
  for (const auto& job : jobs) {
    for (const auto& st : states) {
      // The states a job really works on are left out here: two for the claim and one for each of
      // the others. That leaves 6 + 7 + 7 = 20 combinations that must change nothing.
      if (job.moves.contains(st)) continue;
      SCOPED_TRACE(job.name + " of a row " + st);
      auto r = send(draft());
      set_state(r.id, st);
      exec("DELETE FROM scheduled_job");
      // The clock is moved to the send time so that the claim would be due. Without this it could
      // leave the row alone because of the time and not because of its state.
      clock_->set(r.send_at);
      job.run(r.id);
      const auto after = row(r.id);
      EXPECT_EQ(outbox::name(after.state), st);
      EXPECT_EQ(after.send_at, r.send_at);
      EXPECT_EQ(after.attempts, r.attempts);
      EXPECT_EQ(after.verify_attempts, r.verify_attempts);
      EXPECT_EQ(after.error_code, r.error_code);
      EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_job"), 0);
    }
  }
}

// Undoing the action of a send is the same as cancelling it, as long as it has not started. Later
// the undo is refused as a whole, since the mail cannot be called back.
TEST_F(OutboxTest, UndoOfASendCancelsItUntilItStarted) {
  auto waiting = send(draft());
  auto undone = undo(waiting.action_id);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(state(waiting.id), SendState::kCancelled);
  EXPECT_EQ(due("outbox_dispatch", waiting.id), -1);
  auto started = send(draft());
  set_state(started.id, "sending");
  EXPECT_THAT(undo(started.action_id), ::orvel::testing::ErrorIs(ApiErrorIs(
                                           ErrorCode::kUndoUnavailable,
                                           "send already started; it can no longer be undone")));
  EXPECT_EQ(state(started.id), SendState::kSending);
  // The failed undo leaves no trace: no undo row, no reverted effect, the status kept.
  EXPECT_EQ(
      count("SELECT count(*) FROM action WHERE undo_of = '" + started.action_id.to_string() + "'"),
      0);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE action_id = '" +
                  started.action_id.to_string() + "' AND reverted_by IS NOT NULL"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = '" + started.action_id.to_string() +
                  "' AND status = 'applied'"),
            1);
}

// The message is frozen when the send is created, and the claim sends that copy. If it is missing
// the claim fails without moving the row or counting an attempt; building the message anew could
// send something the user did not see.
TEST_F(OutboxTest, FrozenMimeMissingLeavesTheRowAsItWas) {
  auto r = send(draft());
  exec("UPDATE outbox SET mime_blob_id = NULL");
  clock_->set(r.send_at);
  EXPECT_THAT(outbox::claim_for_send(db(), services(), *hub_, r.id),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "frozen MIME missing")));
  EXPECT_EQ(state(r.id), SendState::kHolding);
  EXPECT_EQ(row(r.id).attempts, 0);
}

// A reply carries the provider's thread id. If an earlier send of the same draft was refused
// because that thread was not found, the next send leaves the id out and goes out as a new thread,
// or it would be refused in the same way again.
TEST_F(OutboxTest, ThreadOfAReplyAndAfterThreadNotFound) {
  auto [message, conversation] = mail({.thread = "t-reply"});
  (void)message;
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "x1", .thread_id = "t-reply", .label_ids = {"INBOX"}, .raw = "Subject: a\r\n\r\nb"});
  });
  auto d = draft({.kind = "reply", .conversation = conversation});
  auto r = send(d);
  ASSERT_THAT(dispatch_due(r.id), IsOk());
  auto reqs = google_.requests_of(kSendPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"threadId\":\"t-reply\""), std::string::npos);
  // Another row of the draft refused for its thread: this one goes out as a new thread.
  auto d2 = draft({.kind = "reply", .conversation = conversation});
  auto first = send(d2);
  // The refused row is made by hand: failed, with the thread code, and with the draft opened
  // again. The second send closes this row, yet still has to take the reason from it.
  set_state(first.id, "failed");
  exec("UPDATE outbox SET error_code = 'rejected:thread_not_found' WHERE id = '" +
       first.id.to_string() + "'");
  exec("UPDATE draft SET state = 'editing' WHERE id = '" + d2.to_string() + "'");
  auto second = send(d2);
  EXPECT_EQ(state(first.id), SendState::kCancelled) << "create closes the earlier failed row";
  ASSERT_THAT(dispatch_due(second.id), IsOk());
  reqs = google_.requests_of(kSendPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body.find("threadId"), std::string::npos);
}

// ---- send & archive ----------------------------------------------------------------------

TEST_F(OutboxTest, SendAndArchiveIsUndoneWhenTheSendDoesNotGoOut) {
  ::orvel::testing::LogCapture logs;
  // The archive belongs to the send through its idempotency key, which holds the id of the send's
  // action. That key is the link by which an unsent mail finds the archive to undo, so its form
  // must not change on one side alone.
  auto archive_of = [&](const OutboxRow& r, std::int64_t conversation) {
    auto req = on_threads(kind::Archive{}, {conversation});
    req.idempotency_key = "send-archive:" + r.action_id.to_string();
    return apply(req);
  };
  // The archive arrives first, then the send is refused.
  auto [m1, c1] = mail({.thread = "sa1"});
  auto refused = send(draft());
  ASSERT_THAT(archive_of(refused, c1), IsOk());
  // The value 0 is a pending wish to take the label away, which is what archiving does; -1 means
  // that no such wish is left and the conversation is in the inbox again.
  EXPECT_EQ(wish(m1, "INBOX"), 0);
  google_.fail(kSendPath, {.status = 403, .body = R"({"error":{"message":"forbidden"}})"});
  ASSERT_THAT(dispatch_due(refused.id), IsOk());
  EXPECT_EQ(state(refused.id), SendState::kFailed);
  EXPECT_EQ(wish(m1, "INBOX"), -1) << "the conversation is back in the inbox";

  // The send turned unknown before its archive arrived: the archive is undone at once.
  auto [m2, c2] = mail({.thread = "sa2"});
  // This time the order is reversed: the outcome is known before the archive is applied. The
  // archive is still accepted, so its caller sees no error, and is undone straight away.
  auto lost = send(draft());
  google_.fail(kSendPath, {.status = 503});
  ASSERT_THAT(dispatch_due(lost.id), IsOk());
  ASSERT_EQ(state(lost.id), SendState::kUnknown);
  auto late = archive_of(lost, c2);
  ASSERT_THAT(late, IsOk());
  EXPECT_EQ(wish(m2, "INBOX"), -1);
  EXPECT_EQ(text("SELECT status FROM action WHERE id = '" + late->action_id.to_string() + "'"),
            "undone");

  // A send cancelled before its archive arrived: the archive is undone at once too.
  auto [m5, c5] = mail({.thread = "sa5"});
  auto cancelled = send(draft());
  set_state(cancelled.id, "cancelled");
  ASSERT_THAT(archive_of(cancelled, c5), IsOk());
  EXPECT_EQ(wish(m5, "INBOX"), -1);

  // A send still waiting keeps its archive.
  auto [m3, c3] = mail({.thread = "sa3"});
  auto waiting = send(draft());
  ASSERT_THAT(archive_of(waiting, c3), IsOk());
  EXPECT_EQ(wish(m3, "INBOX"), 0);

  // An undo that fails halfway leaves the archive whole, and the send's failure stands.
  registry_->register_revert(
      "broken", "test",
      [](store::WriteTx&, std::string_view, std::string_view,
         std::optional<std::string_view>) -> Result<void> {
        return std::unexpected(ApiError(ErrorCode::kInternal, "revert broke"));
      });
  auto [m4, c4] = mail({.thread = "sa4"});
  auto broken = send(draft());
  auto kept = archive_of(broken, c4);
  ASSERT_THAT(kept, IsOk());
  const std::string kept_id = kept->action_id.to_string();
  // An extra effect is added to the archive's action whose revert always fails. Its order 99 puts
  // it apart from the real effects, so the undo breaks partway and has to restore what it already
  // reverted.
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version) VALUES('" +
      kept_id + "', 99, 'broken', 'k', 'f', NULL, 'true', 1)");
  // The version row names the archive as the last writer of the made-up field. An undo leaves a
  // field alone when something else wrote it later, so without this row the failing revert might
  // not run.
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
      "VALUES('broken', 'k', 'f', '" +
      kept_id + "', 1)");
  notifier_->take();
  google_.fail(kSendPath, {.status = 403, .body = R"({"error":{"message":"forbidden"}})"});
  ASSERT_THAT(dispatch_due(broken.id), IsOk());
  // The outcome of the send and the undo of its archive must not share one fate. The failure is
  // recorded and announced, while the undo is rolled back whole, down to its own action row.
  EXPECT_EQ(state(broken.id), SendState::kFailed);
  EXPECT_EQ(wish(m4, "INBOX"), 0) << "the archive stays";
  EXPECT_EQ(text("SELECT status FROM action WHERE id = '" + kept_id + "'"), "applied");
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE undo_of = '" + kept_id + "'"), 0)
      << "nothing of the failed undo remains";
  EXPECT_EQ(notifier_->take().size(), 1u) << "the failure is still announced";
  EXPECT_EQ(logs.line("the archive of an unsent send was undone"),
            "info orvel_actions::outbox send & archive: the archive of an unsent send was undone");
  EXPECT_EQ(logs.line("the archive stays"),
            "info orvel_actions::outbox send & archive: the archive stays (undo refused) "
            "code=INTERNAL");
}

// ---- notifications -------------------------------------------------------------------------

// Every builder: its kind, title key, identifier and link, the one "open" action, no body,
// the normal level; the outbox id printed in lower case.
TEST_F(OutboxTest, EachNotificationCarriesItsKeyIdentifierAndLink) {
  using contract::enums::NotificationKind;
  OutboxRow r;
  // The id is given in upper case and expected in lower case in both the identifier and the link,
  // so the same row cannot appear under two spellings.
  r.id = OutboxId(*contract::Uuid::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"));
  r.account_id = 7;
  const std::string out = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // For a remote change of unknown outcome the identifier and the link use different numbers: 9 in
  // the identifier, 44 as the thread. Without a thread there is no link at all, rather than one
  // that leads nowhere.
  const struct {
    kernel::Notification made;
    std::int64_t account;
    NotificationKind kind;
    const char* title;
    std::string identifier;
    std::optional<std::string> link;
  } cases[] = {
      {notify::send_failed(r), 7, NotificationKind::kSendFailed, "notify.sendFailed",
       "send_failed:" + out, "orvel://outbox/" + out},
      {notify::send_unknown(r), 7, NotificationKind::kSendUnknown, "notify.sendUnknown",
       "send_unknown:" + out, "orvel://outbox/" + out},
      {notify::track_reply(3, 41), 3, NotificationKind::kTrackReply, "notify.trackReply",
       "track_reply:41", "orvel://thread/41"},
      {notify::track_no_reply(3, 42), 3, NotificationKind::kTrackNoReply, "notify.trackNoReply",
       "track_no_reply:42", "orvel://thread/42"},
      {notify::snooze_return(3, 43), 3, NotificationKind::kSnoozeReturn, "notify.snoozeReturn",
       "snooze:43", "orvel://thread/43"},
      {notify::remote_unknown(3, 9, 44), 3, NotificationKind::kSendUnknown, "notify.remoteUnknown",
       "remote_unknown:9", "orvel://thread/44"},
      {notify::remote_unknown(3, 9, std::nullopt), 3, NotificationKind::kSendUnknown,
       "notify.remoteUnknown", "remote_unknown:9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(c.made.account, c.account);
    EXPECT_EQ(c.made.kind, c.kind);
    EXPECT_EQ(c.made.title, c.title);
    EXPECT_EQ(c.made.body, "");
    EXPECT_EQ(c.made.identifier, c.identifier);
    EXPECT_EQ(c.made.link, c.link);
    EXPECT_EQ(c.made.interruption_level, 1);
    EXPECT_THAT(c.made.actions,
                ::testing::ElementsAre(kernel::NotificationAction{"open", "notify.open"}));
  }
}

// Up to three notifications of one kind are delivered one by one; from the fourth on they become a
// single one whose body is the number. The count is taken per kind, so three failures and one
// returned snooze stay four separate notifications.
TEST_F(OutboxTest, NotificationsAreBatchedByKind) {
  OutboxRow r;
  r.id = OutboxId::generate();
  r.account_id = 1;
  auto many = [&](int n) {
    std::vector<kernel::Notification> out;
    for (int i = 0; i < n; ++i) out.push_back(notify::send_failed(r));
    return out;
  };
  EXPECT_EQ(notify::batch(many(3)).size(), 3u);
  auto one = notify::batch(many(4));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].body, "4");
  EXPECT_EQ(one[0].identifier, "batch:SendFailed");
  EXPECT_EQ(one[0].title, "notify.sendFailed");
  // A batch stands for several rows, so it carries no link to one of them, and its identifier is
  // built from the kind instead of an id.
  EXPECT_FALSE(one[0].link.has_value());
  auto mixed = many(3);
  mixed.push_back(notify::snooze_return(1, 9));
  EXPECT_EQ(notify::batch(mixed).size(), 4u);
  EXPECT_EQ(notify::snooze_return(1, 9).identifier, "snooze:9");
  EXPECT_EQ(notify::remote_unknown(1, 5, std::nullopt).link, std::nullopt);
  EXPECT_EQ(notify::remote_unknown(1, 5, 9).link, "orvel://thread/9");

  // A refusal in the middle is logged once and the rest still goes out.
  ::orvel::testing::LogCapture logs;
  notifier_->refuse(ApiError(ErrorCode::kInternal, "refused"), "notify.snoozeReturn");
  notify::deliver(ctx(), {notify::track_no_reply(1, 1), notify::snooze_return(1, 2),
                          notify::track_reply(1, 3)});
  // The notifier was handed all three, the refused one included, so the list did not end at the
  // refusal in the middle.
  EXPECT_EQ(notifier_->take().size(), 3u);
  EXPECT_NE(logs.line("notification refused"), "");
  // Once, with no field: the refusal itself is not logged.
  EXPECT_EQ(logs.line("notification refused"),
            "warning orvel_actions::notify notification refused");
  const auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.message == "notification refused"; }),
            1);
}

// A batch names its kind in upper camel case, whichever of the twelve kinds it is, and keeps
// everything of the first notification but its body, identifier and link.
TEST(Notifications, ABatchOfFourNamesItsKind) {
  using contract::enums::NotificationKind;
  const struct {
    NotificationKind kind;
    const char* name;
  } kinds[] = {
      {NotificationKind::kUrgent, "Urgent"},
      {NotificationKind::kVip, "Vip"},
      {NotificationKind::kOtp, "Otp"},
      {NotificationKind::kTrackReply, "TrackReply"},
      {NotificationKind::kTrackNoReply, "TrackNoReply"},
      {NotificationKind::kSnoozeReturn, "SnoozeReturn"},
      {NotificationKind::kSendFailed, "SendFailed"},
      {NotificationKind::kSendUnknown, "SendUnknown"},
      {NotificationKind::kReauth, "Reauth"},
      {NotificationKind::kSyncError, "SyncError"},
      {NotificationKind::kApprovalRequested, "ApprovalRequested"},
      {NotificationKind::kTodoReminder, "TodoReminder"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<kernel::Notification> list;
    // The four notifications differ in account, thread and level. The expected batch is derived
    // from the first one, with account 1 and level 2, so a batch that took these from a later
    // entry would not match.
    for (int i = 0; i < 4; ++i) {
      kernel::Notification n = notify::track_reply(i + 1, i + 10);
      n.kind = k.kind;
      n.interruption_level = static_cast<std::uint8_t>(2 + i);
      list.push_back(std::move(n));
    }
    kernel::Notification want = list.front();
    want.body = "4";
    want.identifier = std::string("batch:") + k.name;
    want.link.reset();
    EXPECT_THAT(notify::batch(std::move(list)), ::testing::ElementsAre(want));
  }
}

// ---- due timers ----------------------------------------------------------------------------

TEST_F(OutboxTest, SnoozeAndTrackTimers) {
  using states::Col;
  auto [m1, back] = mail({.thread = "back"});
  auto [m2, thrown] = mail({.thread = "thrown", .labels = {"TRASH"}});
  // Writes one state column in a job of its own. The value "d" stands in for the writer, and the
  // timers must later replace it as the last writer.
  auto put = [&](std::int64_t c, Col col, const nlohmann::json& v) {
    auto r = write_job(
        db(), [&](store::WriteTx& tx) { return states::put(tx.conn(), c, col, v, "d", tx.now()); });
    ASSERT_THAT(r, IsOk());
  };
  put(back, Col::kSnoozedUntil, kNow + 60 * kSecond);
  put(thrown, Col::kSnoozedUntil, kNow);
  // Moved later: a stale firing changes nothing.
  ASSERT_THAT(fire(kernel::DueKind::kSnoozeEnd, std::to_string(back)), IsOk());
  EXPECT_EQ(state(back, Col::kSnoozedUntil), kNow + 60 * kSecond);
  clock_->set(kNow + 60 * kSecond);
  // The worker's wake signal is subscribed before the firing, because a signal given earlier would
  // not be seen. The target is written with a plus sign here, which the key parser accepts.
  const auto woken = actions().wake().subscribe(io_.get_executor());
  ASSERT_THAT(fire(kernel::DueKind::kSnoozeEnd, "+" + std::to_string(back)), IsOk());
  EXPECT_TRUE(woken->woken()) << "the actions worker is woken after the commit";
  EXPECT_TRUE(state(back, Col::kSnoozedUntil).is_null());
  EXPECT_EQ(state(back, Col::kSnoozeReturnedAt), kNow + 60 * kSecond);
  ASSERT_THAT(fire(kernel::DueKind::kSnoozeEnd, std::to_string(thrown)), IsOk());
  EXPECT_TRUE(state(thrown, Col::kSnoozedUntil).is_null());
  // For a conversation in Trash the snooze ends, but no return time is set, so it does not come
  // back to the top of a list or cause a notification.
  EXPECT_TRUE(state(thrown, Col::kSnoozeReturnedAt).is_null());
  auto notes = notifier_->take();
  ASSERT_EQ(notes.size(), 1u) << "a thrown-away conversation ends silently";
  EXPECT_EQ(notes[0].identifier, "snooze:" + std::to_string(back));
  // Repeated: nothing more.
  ASSERT_THAT(fire(kernel::DueKind::kSnoozeEnd, std::to_string(back)), IsOk());
  EXPECT_TRUE(notifier_->take().empty());

  // Tracking: a failing hook rolls the expiry back and notifies nobody.
  put(back, Col::kTrackStatus, "waiting");
  put(back, Col::kTrackUntil, kNow);
  // The hook runs in the same transaction as the expiry. When it fails the status has to stay
  // "waiting", so that the repeated firing further down still finds something to expire and
  // notifies exactly once.
  hook_->fail = true;
  EXPECT_FALSE(fire(kernel::DueKind::kTrackExpire, std::to_string(back)).has_value());
  EXPECT_EQ(state(back, Col::kTrackStatus), "waiting");
  EXPECT_TRUE(notifier_->take().empty());
  hook_->fail = false;
  ASSERT_THAT(fire(kernel::DueKind::kTrackExpire, std::to_string(back)), IsOk());
  EXPECT_EQ(state(back, Col::kTrackStatus), "no_reply");
  EXPECT_EQ(notifier_->take().size(), 1u);
  // An answer arrived before the time was up, so the status is "replied". The expiry must leave it
  // and stay silent, although the tracking time has been reached.
  put(thrown, Col::kTrackStatus, "replied");
  put(thrown, Col::kTrackUntil, kNow);
  ASSERT_THAT(fire(kernel::DueKind::kTrackExpire, std::to_string(thrown)), IsOk());
  EXPECT_EQ(state(thrown, Col::kTrackStatus), "replied");
  EXPECT_TRUE(notifier_->take().empty());

  // A target that is no number can never become valid, so the firing counts as done. Reporting an
  // error would bring the same timer back again and again.
  for (std::string bad : {"42x", "99999999999999999999", "", "+-1"}) {
    EXPECT_THAT(fire(kernel::DueKind::kSnoozeEnd, bad), IsOk()) << bad;
  }
  EXPECT_EQ(due::parse_key("+42"), 42);
  EXPECT_EQ(due::parse_key("-7"), -7);
  // One sign at most, the whole text a signed 64-bit decimal, nothing around it.
  EXPECT_EQ(due::parse_key("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(due::parse_key("+9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // The refused texts include a number one past the signed range, blanks at either end, a no-break
  // space inside and digits of another script. Accepting any of them could make a damaged key name
  // a real conversation.
  for (const char* bad : {"+", "-", "++1", "--1", "9223372036854775808", " 42", "42 ", "0x2a",
                          "4\u00a02", "\u0664\u0662"}) {
    EXPECT_EQ(due::parse_key(bad), std::nullopt) << bad;
  }
}

// A firing reads its target before it looks for its services: a target that does not parse
// is done whatever the context holds, a parsed one without a service it needs fails so the
// timer comes back; kinds handled elsewhere are done without any.
TEST_F(OutboxTest, AFiringParsesItsTargetBeforeItNeedsItsServices) {
  using kernel::DueKind;
  auto [message, conversation] = mail({.thread = "unwired"});
  auto r = write_job(db(), [&](store::WriteTx& tx) {
    // The snooze is already due, so a firing that has what it needs ends it. That makes visible
    // which of the cases below really ran.
    return states::put(tx.conn(), conversation, states::Col::kSnoozedUntil, kNow, "d", tx.now());
  });
  ASSERT_THAT(r, IsOk());
  const std::string uuid = "0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
  enum Missing { kDb, kActions, kHub };
  struct Case {
    DueKind kind;
    std::string target;
    Missing missing;
    bool fails;
  };
  const std::string key = std::to_string(conversation);
  // The same kind appears with and without a readable target. A snooze needs the database and the
  // actions but not the hub, so it works without the hub; verification needs the hub as well.
  // Kinds such as the digest are done at once, since they are not handled here.
  const Case cases[] = {
      {DueKind::kSnoozeEnd, key, kDb, true},
      {DueKind::kSnoozeEnd, key, kActions, true},
      {DueKind::kTrackExpire, key, kActions, true},
      {DueKind::kOtpAutoArchive, key, kDb, true},
      {DueKind::kSnoozeEnd, key, kHub, false},
      {DueKind::kSnoozeEnd, "x" + key, kDb, false},
      {DueKind::kOtpAutoArchive, key + " ", kActions, false},
      {DueKind::kSendVerify, uuid, kHub, true},
      {DueKind::kSendVerify, uuid, kDb, true},
      {DueKind::kSendVerify, "not-a-uuid", kHub, false},
      {DueKind::kOutboxDispatch, "not-a-uuid", kDb, false},
      {DueKind::kDraftRemoteDelete, "", kActions, false},
      {DueKind::kDigestBuild, key, kDb, false},
      {DueKind::kTodoReminder, key, kActions, false},
      {DueKind::kFlowDaily, "", kHub, false},
  };
  actions();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kernel::to_text(c.kind)) + " '" + c.target + "' without " +
                 std::to_string(static_cast<int>(c.missing)));
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_).bus(bus_).provide<kernel::Notifier>(notifier_);
    if (c.missing != kDb) builder.provide<store::Db>(std::make_shared<store::Db>(db()));
    if (c.missing != kActions) builder.provide<Actions>(actions_);
    if (c.missing != kHub) builder.provide<kernel::ProviderHub>(hub_);
    const auto partial = builder.build();
    auto fired = run(ActionsDue{}.fire(partial, c.kind, c.target, 0));
    if (c.fails) {
      EXPECT_THAT(fired,
                  ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "service not wired")));
    } else {
      EXPECT_THAT(fired, IsOk());
    }
  }
  // Only the one firing with every service it needs ended the snooze.
  EXPECT_TRUE(state(conversation, states::Col::kSnoozedUntil).is_null());
  EXPECT_EQ(notifier_->take().size(), 1u);
}

// A statement that fails inside a state timer's job takes the whole job back: the state stays,
// nobody is notified or woken, and the firing fails so the timer comes back.
TEST_F(OutboxTest, AStateTimerWhoseWriteFailsChangesNothingAndWakesNobody) {
  using states::Col;
  auto [message, conversation] = mail({.thread = "failing-write"});
  auto r = write_job(db(), [&](store::WriteTx& tx) -> Result<void> {
    ORVEL_TRY_VOID(states::put(tx.conn(), conversation, Col::kSnoozedUntil, kNow, "d", tx.now()));
    ORVEL_TRY_VOID(
        states::put(tx.conn(), conversation, Col::kTrackStatus, "waiting", "d", tx.now()));
    return states::put(tx.conn(), conversation, Col::kTrackUntil, kNow, "d", tx.now());
  });
  ASSERT_THAT(r, IsOk());
  // The version bump after the first column written fails.
  exec(
      "CREATE TEMP TRIGGER no_versions BEFORE INSERT ON field_version BEGIN "
      "SELECT RAISE(ABORT, 'no versions'); END");
  const auto rev = db().current_rev();
  for (auto kind : {kernel::DueKind::kSnoozeEnd, kernel::DueKind::kTrackExpire}) {
    SCOPED_TRACE(kernel::to_text(kind));
    // A fresh subscription is taken for each kind, so a signal from the first firing could not be
    // mistaken for one from the second.
    const auto woken = actions().wake().subscribe(io_.get_executor());
    auto fired = fire(kind, std::to_string(conversation));
    ASSERT_FALSE(fired.has_value());
    EXPECT_EQ(fired.error().code, ErrorCode::kInternal);
    EXPECT_FALSE(woken->woken());
    EXPECT_TRUE(notifier_->take().empty());
  }
  EXPECT_EQ(state(conversation, Col::kSnoozedUntil), kNow);
  EXPECT_TRUE(state(conversation, Col::kSnoozeReturnedAt).is_null());
  EXPECT_EQ(state(conversation, Col::kTrackStatus), "waiting");
  EXPECT_TRUE(state(conversation, Col::kTrackReturnedAt).is_null());
  // The database revision is the same as before the two firings, so no commit took place, not even
  // an empty one that would make readers refresh.
  EXPECT_EQ(db().current_rev(), rev);
}

// Whatever a state timer decides, the conversation it changed is projected again in the same
// commit and named in the change: the list row no longer shows the snooze or the tracking
// that ended (a row in Trash or Spam shows neither).
TEST_F(OutboxTest, AStateTimerProjectsTheConversationItChanged) {
  using states::Col;
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    kernel::DueKind kind;
    const char* listed;  // the list row's column the timer's column feeds, if it shows
  };
  const Case cases[] = {
      {"snooze returned", {"INBOX"}, kernel::DueKind::kSnoozeEnd, "snoozed_until IS NOT NULL"},
      {"no reply", {"INBOX"}, kernel::DueKind::kTrackExpire, nullptr},
      {"snooze thrown away", {"TRASH"}, kernel::DueKind::kSnoozeEnd, nullptr},
      {"tracking thrown away", {"SPAM"}, kernel::DueKind::kTrackExpire, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->set(kNow);
    auto [message, conversation] =
        mail({.thread = "projected-" + std::to_string(++n), .labels = c.labels});
    const std::string key = std::to_string(conversation);
    auto r = write_job(db(), [&](store::WriteTx& tx) -> Result<void> {
      const std::int64_t ends = kNow + kSecond;
      ORVEL_TRY_VOID(states::put(tx.conn(), conversation, Col::kSnoozedUntil, ends, "d", tx.now()));
      ORVEL_TRY_VOID(
          states::put(tx.conn(), conversation, Col::kTrackStatus, "waiting", "d", tx.now()));
      ORVEL_TRY_VOID(states::put(tx.conn(), conversation, Col::kTrackUntil, ends, "d", tx.now()));
      // The conversation is marked as changed so that its list row is projected with the snooze.
      // The check that follows needs the snooze to be visible before the timer can be seen to
      // remove it.
      tx.touch_conversation(conversation);
      return {};
    });
    ASSERT_THAT(r, IsOk());
    const std::string listed = c.listed ? "SELECT " + std::string(c.listed) +
                                              " FROM conv_index WHERE conversation_id = " + key
                                        : std::string();
    if (c.listed) {
      ASSERT_EQ(count(listed), 1);
    }
    clock_->set(kNow + kSecond);
    // The subscription starts after the set-up has committed, so the first change received is the
    // timer's own. It has to name the conversation, or an open list would keep showing the old
    // row.
    auto changes = db().subscribe();
    ASSERT_THAT(run(ActionsDue{}.fire(ctx(), c.kind, key, 0)), IsOk());
    if (c.listed) {
      EXPECT_EQ(count(listed), 0);
    }
    auto change = changes.try_recv();
    ASSERT_TRUE(change.has_value());
    EXPECT_TRUE((*change)->topics.contains(contract::enums::Topic::kThread));
    EXPECT_TRUE((*change)->threads.contains(conversation));
  }
}

// A tracking that ends on a conversation placed in Trash or Spam is dropped: all four of its
// columns cleared, each taken over by no action, and nobody told it went unanswered.
TEST_F(OutboxTest, ATrackingThatEndsInTrashOrSpamIsDroppedSilently) {
  using states::Col;
  int n = 0;
  for (const char* label : {"TRASH", "SPAM"}) {
    SCOPED_TRACE(label);
    auto [message, conversation] =
        mail({.thread = "track-gone-" + std::to_string(++n), .labels = {label}});
    const std::string key = std::to_string(conversation);
    // The conversation must really be placed in Trash or Spam in the list, whose placement is
    // written in lower case. Otherwise the ordinary expiry would be tested instead of the silent
    // one.
    ASSERT_EQ(text("SELECT placement FROM conv_index WHERE conversation_id = " + key),
              base::ascii_lower(label));
    auto r = write_job(db(), [&](store::WriteTx& tx) -> Result<void> {
      // The four values match the four columns by position: status, end, the tracked message and
      // an earlier return time. All of them are filled so that a column the timer forgets to clear
      // would still show its value.
      const nlohmann::json values[] = {"waiting", kNow, message, kNow - 5};
      const Col cols[] = {Col::kTrackStatus, Col::kTrackUntil, Col::kTrackMessageId,
                          Col::kTrackReturnedAt};
      for (std::size_t i = 0; i < 4; ++i) {
        ORVEL_TRY_VOID(states::put(tx.conn(), conversation, cols[i], values[i], "d", tx.now()));
      }
      return {};
    });
    ASSERT_THAT(r, IsOk());
    ASSERT_THAT(fire(kernel::DueKind::kTrackExpire, key), IsOk());
    for (Col col :
         {Col::kTrackStatus, Col::kTrackUntil, Col::kTrackMessageId, Col::kTrackReturnedAt}) {
      EXPECT_TRUE(state(conversation, col).is_null()) << states::name(col);
      // Clearing a column also takes it over: its version row names no action any more. An undo of
      // the action that started the tracking then finds a later writer and does not bring the old
      // value back.
      EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE entity = 'conversation_state' "
                      "AND entity_key = '" +
                      key + "' AND field = '" + std::string(states::name(col)) +
                      "' AND last_action_id IS NULL"),
                1)
          << states::name(col);
    }
    EXPECT_TRUE(notifier_->take().empty());
  }
}

// A snooze that ends on a conversation placed outside Trash and Spam: it ends silently only
// when some live message is effectively in Trash, none in the Inbox and every live incoming
// one in Trash, label intents on their way counted.
TEST_F(OutboxTest, SnoozeEndsSilentlyOnlyWhenTheIncomingMailIsEffectivelyInTrash) {
  struct Message {
    bool outgoing = false;
    std::vector<std::string> labels;
    std::string intent;  // "+TRASH": a pending add, "-TRASH": a pending removal
    bool deleted = false;
  };
  struct Case {
    const char* what;
    std::vector<Message> messages;
    bool silent;
  };
  const Message sent{.outgoing = true, .labels = {"SENT"}};
  // Sent replies do not keep a conversation alive unless they sit in the Inbox, deleted messages
  // do not count at all, and Spam does not stand in for Trash. One incoming message that was
  // merely archived is enough for the snooze to return normally.
  const std::vector<Case> cases = {
      {"incoming in Trash, the reply sent", {{.labels = {"TRASH"}}, sent}, true},
      {"one incoming still in the Inbox", {{.labels = {"TRASH"}}, {.labels = {"INBOX"}}}, false},
      {"the reply in the Inbox",
       {{.labels = {"TRASH"}}, {.outgoing = true, .labels = {"SENT", "INBOX"}}},
       false},
      {"one incoming archived", {{.labels = {"TRASH"}}, {.labels = {}}, sent}, false},
      {"Trash on its way out", {{.labels = {"TRASH"}, .intent = "-TRASH"}, sent}, false},
      {"Trash on its way in", {{.labels = {}, .intent = "+TRASH"}, sent}, true},
      {"an archived incoming deleted",
       {{.labels = {"TRASH"}}, {.labels = {}, .deleted = true}, sent},
       true},
      {"Spam is not Trash", {{.labels = {"SPAM"}}, sent}, false},
      {"a deleted one in the Inbox",
       {{.labels = {"TRASH"}}, {.labels = {"INBOX"}, .deleted = true}, sent},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string thread = "thrown-" + std::to_string(++n);
    std::int64_t conversation = 0;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const Message& m = c.messages[i];
      auto [message, conv] = mail({.thread = thread,
                                   .at = static_cast<std::int64_t>(i + 1),
                                   .outgoing = m.outgoing,
                                   .labels = m.labels});
      conversation = conv;
      const std::string id = std::to_string(message);
      if (!m.intent.empty()) {
        // A pending intent stands for a label change the provider has not confirmed yet. The sign
        // becomes the desired value, 1 for an add and 0 for a removal, and the rest of the text is
        // the label's id at the provider.
        exec(
            "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
            "next_at) SELECT " +
            id + ", id, " + (m.intent[0] == '+' ? "1" : "0") +
            ", 'a', 1, 'pending', 0 FROM label WHERE account_id = 1 AND remote_id = '" +
            m.intent.substr(1) + "'");
      }
      if (m.deleted) exec("UPDATE message SET deleted_at = 1 WHERE id = " + id);
    }
    const std::string placement = text("SELECT placement FROM conv_index WHERE conversation_id = " +
                                       std::to_string(conversation));
    // A conversation already placed in Trash or Spam is ended silently for that reason alone. The
    // case is useful only if the placement is another one, so that the messages have to be looked
    // at one by one.
    ASSERT_TRUE(placement != "trash" && placement != "spam") << c.what << ": " << placement;
    auto r = write_job(db(), [&](store::WriteTx& tx) {
      return states::put(tx.conn(), conversation, states::Col::kSnoozedUntil, kNow, "d", tx.now());
    });
    ASSERT_THAT(r, IsOk()) << c.what;
    ASSERT_THAT(fire(kernel::DueKind::kSnoozeEnd, std::to_string(conversation)), IsOk()) << c.what;
    EXPECT_TRUE(state(conversation, states::Col::kSnoozedUntil).is_null()) << c.what;
    // The return time is the visible difference: the snooze itself ends in both outcomes, but a
    // silent end leaves this column empty and sends no notification.
    EXPECT_EQ(state(conversation, states::Col::kSnoozeReturnedAt).is_null(), c.silent) << c.what;
    EXPECT_EQ(notifier_->take().size(), c.silent ? 0u : 1u) << c.what;
  }
}

// A timer that ends a snooze or a tracking becomes the last writer of the columns it set, so
// a later undo of the action that started it leaves them as the timer left them.
TEST_F(OutboxTest, AnUndoAfterTheTimerLeavesTheTimersColumns) {
  using states::Col;
  struct Case {
    const char* what;
    contract::actions::ActionKind kind;
    kernel::DueKind due;
    std::int64_t ends_at;
    Col col;
    nlohmann::json after;  // the column as the timer left it
  };
  // The snooze is set to end after 60 seconds, and the tracking of one day ends after 86'400'000
  // ms. Both are started by real actions, so there is something to undo afterwards.
  const std::vector<Case> cases = {
      {"snooze", kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 60 * kSecond)},
       kernel::DueKind::kSnoozeEnd, kNow + 60 * kSecond, Col::kSnoozedUntil, nullptr},
      {"tracking", kind::Track{1}, kernel::DueKind::kTrackExpire, kNow + 86'400'000,
       Col::kTrackStatus, "no_reply"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_->set(kNow);
    auto [message, conversation] = mail({.thread = "undo-after-" + std::to_string(++n)});
    auto applied = apply(on_threads(c.kind, {conversation}));
    ASSERT_THAT(applied, IsOk());
    clock_->set(c.ends_at);
    ASSERT_THAT(fire(c.due, std::to_string(conversation)), IsOk());
    ASSERT_EQ(state(conversation, c.col), c.after);
    EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE entity = 'conversation_state' AND "
                    "entity_key = '" +
                    std::to_string(conversation) + "' AND field = '" +
                    std::string(states::name(c.col)) + "' AND last_action_id IS NULL"),
              1);
    // The undo itself succeeds, but the column now has a later writer and is skipped. Without that
    // rule, undoing an old snooze would bring back its former value over what the timer wrote.
    ASSERT_THAT(undo(applied->action_id), IsOk());
    EXPECT_EQ(state(conversation, c.col), c.after);
  }
}

// The timer that archives a conversation with a one-time code goes through the normal actions, so
// it can be seen and undone like the user's own. If the conversation has already left the inbox,
// nothing is recorded.
TEST_F(OutboxTest, OneTimeCodeArchive) {
  auto [m1, inbox] = mail({.thread = "otp"});
  auto [m2, done] = mail({.thread = "otp-done", .labels = {}});
  const auto before = count("SELECT count(*) FROM action");
  ASSERT_THAT(fire(kernel::DueKind::kOtpAutoArchive, std::to_string(done)), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM action"), before) << "already archived: nothing journaled";
  ASSERT_THAT(fire(kernel::DueKind::kOtpAutoArchive, std::to_string(inbox)), IsOk());
  EXPECT_EQ(wish(m1, "INBOX"), 0);
  // The newest action carries the reason "otp auto-archive", which is how the history tells this
  // archive from one made by the user.
  EXPECT_EQ(text("SELECT why FROM action ORDER BY seq DESC LIMIT 1"), "otp auto-archive");
  // The first firing left a pending wish to remove the inbox label, and that is enough for the
  // second one to see the conversation as archived, although the provider has not been told yet.
  ASSERT_THAT(fire(kernel::DueKind::kOtpAutoArchive, std::to_string(inbox)), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM action"), before + 1) << "a repeated firing does nothing";
}

}  // namespace
}  // namespace orvel::actions::testing
