// State that write-back keeps beside the mailbox: the ingest hooks run inside sync's own
// write transactions, the starred pins, Gmail block-filter wishes with their jobs and
// undo, deleting spam for good, the start-up recovery and the erase of an account.
#include <limits>

#include "../writeback_fixture.h"
#include "orvel/actions/delete_forever.h"
#include "orvel/actions/gmail_filters.h"
#include "orvel/actions/history.h"
#include "orvel/actions/hooks.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/runtime_jobs.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/hook_host.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/testing/log_capture.h"

namespace orvel::actions::testing {
namespace {

using contract::ids::ActionId;
using nlohmann::json;
using sync::HookEvent;

// Drives the actions' database-side code against a test store and a fake Gmail server. A test
// stores mail, often forces rows into a state by SQL, and then either raises events through
// ingest() or calls planning, recovery or erase functions inside a read or write job. The outcome
// is read back from the tables, while tick() and pass() carry queued wishes and jobs to the
// server. Looped cases share one database, so they clear rows first or use a fresh thread name,
// and the order of steps inside a test matters.
class WritebackStateTest : public WritebackTest {
 protected:
  // One attempt per request, so a call the fake server refuses shows its failure at once instead
  // of being hidden by a retry.
  WritebackStateTest() { client_->max_attempts = 1; }

  // The events raised inside one of sync's own write transactions, delivered by its hook host
  // to the actions' hooks; a hook's error comes back as sync's.
  Result<void> ingest(std::vector<HookEvent> events) {
    // The hook object is built anew for each call over the same Actions, so nothing held in the
    // hook itself carries from one ingest to the next. A test that ingests twice therefore shows
    // what the stored rows remember.
    const std::vector<std::shared_ptr<kernel::IngestHooks>> hooks = {
        std::make_shared<ActionsIngest>(actions_ptr())};
    auto done = store().write_dyn(hooks, [&](sync::SyncTx& tx) -> sync::Result<void> {
      // The vector is this call's own copy, so its events may be moved out, and a test can pass
      // the same event to two calls.
      for (auto& e : events) tx.emit(std::move(e));
      return {};
    });
    // The sync error survives as text under kInternal; its own kind is lost here, so a caller can
    // tell that a hook failed but not branch on the sync error's code.
    if (!done) return std::unexpected(ApiError(ErrorCode::kInternal, sync::to_text(done.error())));
    return {};
  }
  // The result of actions() is dropped on purpose: the call makes sure the shared pointer read on
  // the next line is set, which the hooks need because they keep shared ownership.
  std::shared_ptr<Actions> actions_ptr() {
    actions();
    return actions_;
  }
  // Builds the event of a message of account 1. The defaults describe a genuine new arrival:
  // metadata is true and the source is "delta". Tests turn it into something else by passing a
  // "hydrate:" source, for a fetch on demand, or by setting metadata to false afterwards, for a
  // message already stored. Without a sender the participant stays unset, which the hooks must
  // treat as unknown.
  static HookEvent arrived(std::int64_t message, std::int64_t conversation,
                           std::optional<std::int64_t> from, bool outgoing = false,
                           std::string source = "delta") {
    kernel::IngestedMessage m;
    m.account = contract::ids::AccountId(1);
    m.message = contract::ids::MessageId(message);
    m.conversation = contract::ids::ThreadId(conversation);
    if (from) m.from_participant = contract::ids::ParticipantId(*from);
    m.is_outgoing = outgoing;
    m.metadata = true;
    m.source = std::move(source);
    return {HookEvent::Message{m}};
  }
  // Takes local label keys, as label() returns them, not provider names. The event reports a
  // change and writes no label rows, so a test whose outcome depends on the labels stored for the
  // conversation calls observe_labels first.
  static HookEvent labels(std::int64_t message, std::vector<std::int64_t> added,
                          std::vector<std::int64_t> removed) {
    return {
        HookEvent::LabelsObserved{{contract::ids::MessageId(message), contract::ids::AccountId(1),
                                   std::move(added), std::move(removed), "9"}}};
  }
  // The local key of one of account 1's labels. The name goes into the SQL unescaped, so pass
  // fixed label names without quotes.
  std::int64_t label(const std::string& remote) {
    return count("SELECT id FROM label WHERE account_id = 1 AND remote_id = '" + remote + "'");
  }
  nlohmann::json col(std::int64_t conversation, states::Col c) { return state(conversation, c); }
};

// Three arrivals meet the same running snooze: one with the setting off, one fetched for another
// subsystem, and one plain. The first two must leave the stored time exactly as it was, so the
// third proves that the hook works at all and that the earlier two were held back for their own
// reason.
TEST_F(WritebackStateTest, ANewMessageEndsASnoozeUnlessTheSettingSaysNo) {
  auto [m, c] = both({});
  // The matcher accepts any result, so it does not matter whether a snooze without a time is
  // applied. The row the test relies on is written by the next statement, with an end one hour
  // (3,600,000 ms) ahead.
  ASSERT_THAT(apply(on_threads(kind::Snooze{}, {c})), ::testing::_);
  exec(
      "INSERT OR REPLACE INTO conversation_state(conversation_id, snoozed_until, device_id, "
      "updated_at) VALUES(" +
      std::to_string(c) + ", " + std::to_string(kNow + 3'600'000) + ", 'x', 0)");
  exec(
      "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES('global', "
      "'snooze.wakeOnReply', 'false', 0)");
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt)}), IsOk());
  EXPECT_EQ(col(c, states::Col::kSnoozedUntil), kNow + 3'600'000);
  exec("DELETE FROM setting WHERE key = 'snooze.wakeOnReply'");
  // A message fetched for another subsystem is no arrival.
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt, false, "hydrate:attachment")}), IsOk());
  EXPECT_EQ(col(c, states::Col::kSnoozedUntil), kNow + 3'600'000);
  // With the setting row gone the default applies and the arrival wakes the conversation: the end
  // is cleared, the return is stamped with the clock's now, and no snooze_end timer may stay
  // behind to end the snooze a second time.
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt)}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kSnoozedUntil).is_null());
  EXPECT_EQ(col(c, states::Col::kSnoozeReturnedAt), kNow);
  EXPECT_EQ(timer("snooze_end", c), -1);
}

// A snooze ends early only while it still runs, and what the hook clears is written as the
// provider's: field versions with no action, so undoing the snooze later leaves them alone.
TEST_F(WritebackStateTest, AWakeAndAnOverrideResetAreTheProvidersWrites) {
  auto [m, c] = both({});
  // Counts the versions of one field that carry no action id, which is how a write by the provider
  // is told from one by a user's action. Zero means that the hook did not write the field at all.
  const auto providers = [&](std::string_view field) {
    return count(
        "SELECT count(*) FROM field_version WHERE entity = 'conversation_state' AND "
        "entity_key = '" +
        std::to_string(c) + "' AND field = '" + std::string(field) +
        "' AND last_action_id IS NULL");
  };
  // The end equals now exactly, the first moment at which the snooze no longer runs. Sender 7 is
  // also the override's anchor, so the arrival that follows has no reason to reset the override
  // either.
  exec(
      "INSERT OR REPLACE INTO conversation_state(conversation_id, snoozed_until, "
      "category_override, override_anchor_participant, urgent_override, device_id, updated_at) "
      "VALUES(" +
      std::to_string(c) + ", " + std::to_string(kNow) + ", 'primary', 7, 1, 'x', 0)");
  ASSERT_THAT(ingest({arrived(m, c, 7)}), IsOk());
  EXPECT_EQ(col(c, states::Col::kSnoozedUntil), kNow);
  EXPECT_TRUE(col(c, states::Col::kSnoozeReturnedAt).is_null());
  EXPECT_EQ(providers("snoozed_until"), 0);
  // One millisecond after now is the shortest snooze that still runs. The next arrival comes from
  // 8 while the anchor is 7, so a single event has to wake the snooze and reset the overrides
  // together.
  exec("UPDATE conversation_state SET snoozed_until = " + std::to_string(kNow + 1));
  ASSERT_THAT(ingest({arrived(m, c, 8)}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kSnoozedUntil).is_null());
  EXPECT_EQ(col(c, states::Col::kSnoozeReturnedAt), kNow);
  // Five columns change in that one event, and each needs its own version row. A column cleared
  // without one would still look like the last action's value, and undoing that action would write
  // over the reset.
  for (std::string_view field : {"snoozed_until", "snooze_returned_at", "category_override",
                                 "override_anchor_participant", "urgent_override"}) {
    EXPECT_EQ(providers(field), 1) << field;
  }
}

TEST_F(WritebackStateTest, AnOverrideSurvivesOnlyItsOwnSender) {
  auto [m, c] = both({});
  // INSERT OR REPLACE rewrites the whole row, so the override is anchored to participant 7 again
  // however the previous arrival left it.
  auto anchored = [&] {
    exec(
        "INSERT OR REPLACE INTO conversation_state(conversation_id, category_override, "
        "override_anchor_participant, device_id, updated_at) VALUES(" +
        std::to_string(c) + ", 'primary', 7, 'x', 0)");
  };
  anchored();
  ASSERT_THAT(ingest({arrived(m, c, 7)}), IsOk());
  EXPECT_EQ(col(c, states::Col::kCategoryOverride), "primary");
  ASSERT_THAT(ingest({arrived(m, c, 8)}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kCategoryOverride).is_null());
  anchored();
  // An unknown sender cannot be shown to be the anchor, so it counts as somebody else and the
  // override goes, anchor included.
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt)}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kOverrideAnchorParticipant).is_null());
}

TEST_F(WritebackStateTest, AReplyEndsTrackingOnceAndQueuesOneNote) {
  auto [m, c] = both({});
  ASSERT_THAT(apply(on_threads(kind::Track{3}, {c})), IsOk());
  ASSERT_EQ(col(c, states::Col::kTrackStatus), "waiting");
  const HookEvent reply{
      HookEvent::ReplyDetected{{contract::ids::AccountId(1), contract::ids::ThreadId(c),
                                contract::ids::MessageId(m), contract::ids::ParticipantId(1)}}};
  ASSERT_THAT(ingest({reply}), IsOk());
  // The same reply delivered again finds the status at "replied" instead of "waiting" and must do
  // nothing. A hook that queued its note without looking at the status would leave two notes for
  // the notifier below.
  ASSERT_THAT(ingest({reply}), IsOk());
  EXPECT_EQ(col(c, states::Col::kTrackStatus), "replied");
  EXPECT_EQ(timer("track_expire", c), -1);
  // The worker delivers what the hooks queued.
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(notifier_->take().size(), 1u);
}

TEST_F(WritebackStateTest, StarsPinAndTheLastUnstarUnpins) {
  auto [m1, c] = both({.labels = {"INBOX", "STARRED"}});
  auto [m2, c2] = both({.labels = {"INBOX", "STARRED"}});
  // Both messages were stored under the default thread and must share a conversation. The test
  // rests on this, since the pin belongs to the conversation while the stars belong to the
  // messages.
  ASSERT_EQ(c, c2);
  ASSERT_THAT(ingest({arrived(m1, c, std::nullopt)}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kPinnedAt).is_number());
  const auto starred = label("STARRED");
  // The stored labels change before the event is raised, because the hook has to find out whether
  // any other message of the conversation is still starred. Here m2 still is, so the pin stays;
  // after m2 loses its star as well, none is left and the pin goes.
  observe_labels(m1, 1, {"INBOX"});
  ASSERT_THAT(ingest({labels(m1, {}, {starred})}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kPinnedAt).is_number());  // the other message is starred
  observe_labels(m2, 1, {"INBOX"});
  ASSERT_THAT(ingest({labels(m2, {}, {starred})}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kPinnedAt).is_null());
}

TEST_F(WritebackStateTest, ProviderLabelChangesTakeTheFieldOverUnlessAWishIsPending) {
  auto [m, c] = both({});
  auto a = apply(on_messages(kind::Star{}, {m}));
  ASSERT_THAT(a, IsOk());
  const auto starred = label("STARRED");
  const std::string key = std::to_string(m) + ":" + std::to_string(starred);
  // Names the last writer of the star on this message: the action's id, or "provider" where the
  // version row holds no action. The key has the form "<message>:<label>", both local keys.
  auto writer = [&] {
    return text(
        "SELECT ifnull(last_action_id, 'provider') FROM field_version WHERE entity = "
        "'message_label' AND entity_key = '" +
        key + "'");
  };
  // The wish is still pending: the observation is ignored.
  ASSERT_THAT(ingest({labels(m, {}, {starred})}), IsOk());
  EXPECT_EQ(writer(), a->action_id.to_string());
  // Written and settled; the provider confirming the action's own value changes nothing.
  ASSERT_THAT(tick(), IsOk());
  // Takes the delivered wish away by hand, as settling it would. While the row exists it could
  // still decide how an observation is treated, and the next two steps are about what happens once
  // no wish is left.
  exec("DELETE FROM label_intent");
  ASSERT_THAT(ingest({labels(m, {starred}, {})}), IsOk());
  EXPECT_EQ(writer(), a->action_id.to_string());
  // Unstarred elsewhere: the provider is now the writer and undo leaves the star alone.
  ASSERT_THAT(ingest({labels(m, {}, {starred})}), IsOk());
  EXPECT_EQ(writer(), "provider");
  // The action changed one field, and that field has a later writer, so there is nothing left to
  // take back. Undo reports partially_undone, and the check on the wish shows that no removal of
  // the star was queued.
  auto undone = undo(a->action_id);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "partially_undone");
  EXPECT_EQ(wish(m, "STARRED"), -1);
}

// Marked read here, then made unread and read again at the provider after the write landed:
// the history that sync follows hands the field to the provider before the flusher settles
// the wish, so undo leaves the provider's value alone and says so.
TEST_F(WritebackStateTest, AProviderChangeAfterTheWriteLandedIsLeftAloneByUndo) {
  auto [m, c] = both({.labels = {"INBOX", "UNREAD"}});
  const std::string remote = remote_of(m);
  auto engine = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                    .hooks({std::make_shared<ActionsIngest>(actions_ptr())})
                    .build();
  // The cursor is set to the server's history id before the action writes. The sync tick below
  // therefore reads the action's own removal of UNREAD and then the two later changes, in that
  // order. A cursor taken after the write would hide the part that the hook has to tell apart.
  sync::CursorRow cursor;
  cursor.account_id = sync::AccountId(1);
  cursor.phase = sync::SyncPhase::kSteady;
  cursor.history_id = std::to_string(google_.read_mailbox<std::uint64_t>(
      [](const ::orvel::testing::FakeMailbox& box) { return box.current_history_id(); }));
  ASSERT_TRUE(write([&](sync::SyncTx& tx) { return tx.put_cursor(cursor); }).has_value());

  auto read = apply(on_messages(kind::MarkRead{}, {m}));
  ASSERT_THAT(read, IsOk());
  ASSERT_THAT(tick(), IsOk());
  ASSERT_FALSE(fake_has(m, "UNREAD"));
  // The write has landed but the wish is not settled yet. This gap is what the test needs: the
  // provider's changes must arrive while the intent is still in the delivered state.
  ASSERT_EQ(intent(m, "UNREAD", "state"), "delivered");
  // Adding and removing UNREAD ends with the same labels as before, so comparing the final labels
  // would show no change. The two history entries are the sole sign that somebody else wrote the
  // field.
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
    box.change_labels(remote, {"UNREAD"}, {});
    box.change_labels(remote, {}, {"UNREAD"});
  });
  // Sync runs before the flusher's next tick. In the opposite order the wish would already be
  // settled when the history is read, and the case described above would not be exercised.
  ASSERT_TRUE(sync::phases::tick(*engine, sync::AccountId(1), {}, kernel::CancelToken()));
  ASSERT_THAT(tick(), IsOk());
  ASSERT_EQ(intent(m, "UNREAD", "state"), "-");

  auto undone = undo(read->action_id);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "partially_undone");
  // The skip names the field that was left alone. The checks after it make sure that no wish for
  // UNREAD was queued and that a further tick does not mark the message unread at the server.
  EXPECT_EQ(undone->skipped,
            (std::vector<contract::actions::UndoSkip>{{"message_label.present", std::nullopt}}));
  EXPECT_EQ(wish(m, "UNREAD"), -1);
  ASSERT_THAT(tick(), IsOk());
  EXPECT_FALSE(fake_has(m, "UNREAD"));
}

TEST_F(WritebackStateTest, TrackingStartsOncePerSend) {
  auto [m, c] = both({.outgoing = true, .labels = {"SENT"}});
  auto d = draft();
  auto sent = send(d);
  // The outbox row is moved to "sent" by SQL, without a real send, and given the send id that the
  // message receives next; the shared id is what ties the arrival to its send. The 1000 days are
  // deliberately above the longest tracking allowed.
  exec("UPDATE outbox SET state = 'sent', track_days = 1000, send_id = 'sid-1' WHERE id = '" +
       sent.id.to_string() + "'");
  exec("UPDATE message SET send_id = 'sid-1' WHERE id = " + std::to_string(m));
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt, true)}), IsOk());
  EXPECT_EQ(col(c, states::Col::kTrackStatus), "waiting");
  // The 1000 days are cut to 365, so the end is now plus 365 times 86,400,000 ms.
  EXPECT_EQ(col(c, states::Col::kTrackUntil), kNow + 365LL * 86'400'000);
  // A finished tracking must not be started again when the same sent message arrives once more.
  // The count of one "track" action shows that the second arrival recorded nothing.
  exec("UPDATE conversation_state SET track_status = 'replied'");
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt, true)}), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'track'"), 1);
}

// A sent message starts tracking when an outbox row of its own account, sent, still sending
// or of unknown outcome, names it by its send id, its provider id or its Message-ID.
TEST_F(WritebackStateTest, TrackingFindsTheSendByAnyOfItsNames) {
  add_account(2);
  // One row is one outbox entry and one sent message that share exactly one name. The message
  // belongs to account 1 in each row; account says whose outbox entry it is, so 2 makes a match
  // across accounts that has to be refused.
  struct Case {
    const char* name;
    const char* match;  // send_id, remote_id or rfc
    const char* state;
    std::int64_t account;
    bool tracked;
    std::int64_t days = 3;          // the send's track_days
    std::int64_t tracked_days = 3;  // how long the tracking runs
  };
  // The states split into sent, sending and unknown, where the mail may have left and tracking
  // starts, and failed and queued, where it does not. The last two rows show the lower bound: 0
  // and -4 days both track for one day.
  const Case cases[] = {
      {"send id", "send_id", "sent", 1, true},
      {"provider id", "remote_id", "sent", 1, true},
      {"Message-ID", "rfc", "sent", 1, true},
      {"still sending", "rfc", "sending", 1, true},
      {"outcome unknown", "remote_id", "unknown", 1, true},
      {"failed", "send_id", "failed", 1, false},
      {"queued", "send_id", "queued", 1, false},
      {"another account's send", "send_id", "sent", 2, false},
      {"no days track for one", "send_id", "sent", 1, true, 0, 1},
      {"negative days track for one", "send_id", "sent", 1, true, -4, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++i);
    auto [m, conversation] = both({.thread = "track" + n, .outgoing = true, .labels = {"SENT"}});
    const std::string id = std::to_string(m);
    // Removes the names the two rows might share by accident: the message loses its send id and
    // gets the Message-ID <msgN@x>, while the outbox row carries <outN@x>. One of the branches
    // below then makes a single name agree, so a match can come from that name alone.
    exec("UPDATE message SET send_id = NULL, rfc_message_id = '<msg" + n + "@x>' WHERE id = " + id);
    exec(std::string("INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
                     "rfc_message_id, send_id, payload_hash, send_at, state, track_days, "
                     "action_id, created_at) VALUES('track-") +
         n + "', 'd', 1, " + std::to_string(c.account) + ", 1, '<out" + n + "@x>', 'sid-" + n +
         "', x'00', 0, '" + c.state + "', " + std::to_string(c.days) + ", 'a', 0)");
    const std::string match = c.match;
    if (match == "send_id") exec("UPDATE message SET send_id = 'sid-" + n + "' WHERE id = " + id);
    if (match == "remote_id") {
      exec("UPDATE outbox SET sent_remote_id = (SELECT remote_id FROM message WHERE id = " + id +
           ") WHERE id = 'track-" + n + "'");
    }
    if (match == "rfc") {
      exec("UPDATE message SET rfc_message_id = '<out" + n + "@x>' WHERE id = " + id);
    }
    ASSERT_THAT(ingest({arrived(m, conversation, std::nullopt, true)}), IsOk());
    // Compares two booleans, so a row that expects no tracking fails when tracking starts, just as
    // a row that expects it fails when it does not.
    EXPECT_EQ(col(conversation, states::Col::kTrackStatus) == "waiting", c.tracked);
    if (c.tracked) {
      EXPECT_EQ(col(conversation, states::Col::kTrackUntil), kNow + c.tracked_days * 86'400'000);
    }
  }
}

// Only a new arrival reaches the conversation's state: a message fetched on demand for
// another subsystem or one already stored neither resets an override, wakes a snooze nor
// starts tracking, and a sent message wakes nothing.
TEST_F(WritebackStateTest, OnlyANewArrivalResetsWakesOrTracks) {
  auto [m, c] = both({.outgoing = true, .labels = {"SENT"}});
  auto sent = send(draft());
  exec("UPDATE outbox SET state = 'sent', track_days = 3, send_id = 'sid-1' WHERE id = '" +
       sent.id.to_string() + "'");
  exec("UPDATE message SET send_id = 'sid-1' WHERE id = " + std::to_string(m));
  // Turns an arrival into the report of a message that was stored before, by clearing its metadata
  // flag and leaving the rest alone.
  const auto stored = [&](HookEvent e) {
    std::get<HookEvent::Message>(e.value).payload.metadata = false;
    return e;
  };
  const struct {
    const char* name;
    HookEvent event;
    bool tracks;
  } cases[] = {
      {"fetched on demand", arrived(m, c, 8, false, "hydrate:attachment"), false},
      {"sent, fetched on demand", arrived(m, c, std::nullopt, true, "hydrate:attachment"), false},
      {"already stored", stored(arrived(m, c, 8)), false},
      {"sent, already stored", stored(arrived(m, c, std::nullopt, true)), false},
      {"sent, new", arrived(m, c, 8, true), true},
  };
  // The case that starts tracking stands last, so the four before it run while the send is still
  // untracked. If they start nothing, it is because of their event and not because the send was
  // already used up.
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    // Replaces the whole state row for each case: a snooze that runs for another hour, an override
    // anchored to 7 and no tracking columns. What is checked afterwards can then come only from
    // the one event of this case.
    exec(
        "INSERT OR REPLACE INTO conversation_state(conversation_id, snoozed_until, "
        "category_override, override_anchor_participant, device_id, updated_at) VALUES(" +
        std::to_string(c) + ", " + std::to_string(kNow + 3'600'000) + ", 'primary', 7, 'x', 0)");
    ASSERT_THAT(ingest({one.event}), IsOk());
    // This holds for the new sent message too, although it names sender 8 while the anchor is 7:
    // the user's own mail neither wakes the snooze nor resets the override, it can only start
    // tracking.
    EXPECT_EQ(col(c, states::Col::kSnoozedUntil), kNow + 3'600'000);
    EXPECT_EQ(col(c, states::Col::kCategoryOverride), "primary");
    EXPECT_EQ(col(c, states::Col::kTrackStatus).is_string(), one.tracks);
  }
}

TEST_F(WritebackStateTest, StarredConversationsArePinnedOnceAtStartUp) {
  auto [m1, c1] = both({.thread = "a", .labels = {"STARRED"}});
  auto [m2, c2] = both({.thread = "b", .labels = {"STARRED"}});
  both({.thread = "b", .at = 2, .labels = {"STARRED"}});
  auto [m3, c3] = both({.thread = "c", .labels = {"STARRED"}});
  // Thread c is left with a star on a deleted message alone, which must not pin it. Thread b, with
  // two starred messages, still needs just one pin.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m3));
  exec("UPDATE label_intent SET state = 'in_flight'");
  auto r = worker::recover(actions(), db());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(col(c1, states::Col::kPinnedAt).is_number());
  EXPECT_TRUE(col(c2, states::Col::kPinnedAt).is_number());
  EXPECT_TRUE(col(c3, states::Col::kPinnedAt).is_null());
  // Clears the pins as a user might by unpinning. The second recovery must leave them cleared,
  // because the first one recorded that the start-up pinning has been done.
  exec("UPDATE conversation_state SET pinned_at = NULL");
  ASSERT_THAT(worker::recover(actions(), db()), IsOk());
  EXPECT_TRUE(col(c1, states::Col::kPinnedAt).is_null());
  (void)m1;
  (void)m2;
}

// Each starred conversation counts once however many of its messages carry the star; the mark
// is written also when nothing was pinned, and once written nothing is pinned again.
TEST_F(WritebackStateTest, StarredBackfillCountsConversationsAndMarksItsRun) {
  // Runs the pinning in a write transaction of its own and returns the number of conversations it
  // pinned.
  const auto backfill = [&] {
    return write_job(db(), [](store::WriteTx& tx) { return pins::backfill_starred(tx); });
  };
  both({.thread = "a", .labels = {"STARRED"}});
  both({.thread = "a", .at = 2, .labels = {"STARRED"}});
  both({.thread = "b", .labels = {"STARRED"}});
  both({.thread = "c", .labels = {"INBOX"}});
  // A conversation whose only starred message is deleted here is not pinned.
  auto [gone, gone_conversation] = both({.thread = "d", .labels = {"STARRED"}});
  both({.thread = "d", .at = 2, .labels = {"INBOX"}});
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone));
  // Of four threads two are pinned: "a" counts once for its two starred messages and "b" counts
  // once. "c" has no star, and the star in "d" is on a deleted message, even though that thread
  // still has a live one.
  EXPECT_THAT(backfill(), ::orvel::testing::IsOkAndHolds(2u));
  EXPECT_TRUE(col(gone_conversation, states::Col::kPinnedAt).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'actions.pinStarred.v1' AND value = '1'"),
            1);
  // With the pins gone but the mark in place, the next run returns 0. Pinning again would overrule
  // somebody who unpinned a starred conversation after the first start.
  exec("UPDATE conversation_state SET pinned_at = NULL");
  EXPECT_THAT(backfill(), ::orvel::testing::IsOkAndHolds(0u));
  // Now neither the mark nor a label exists. The run has nothing to pin but has to write the mark
  // all the same; otherwise a star added later would be taken for an old one at the next start.
  exec("DELETE FROM meta WHERE key = 'actions.pinStarred.v1'; DELETE FROM message_label");
  EXPECT_THAT(backfill(), ::orvel::testing::IsOkAndHolds(0u));
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'actions.pinStarred.v1'"), 1);
}

// The live messages of a conversation, newest first, ties by the larger key first.
TEST_F(WritebackStateTest, LiveMessagesOfAConversationNewestFirst) {
  auto [early, conversation] = both({.thread = "n", .at = 2});
  auto [tied, tied_conversation] = both({.thread = "n", .at = 2});
  auto [newest, newest_conversation] = both({.thread = "n", .at = 3});
  auto [gone, gone_conversation] = both({.thread = "n", .at = 4});
  ASSERT_EQ(tied_conversation, conversation);
  ASSERT_EQ(newest_conversation, conversation);
  ASSERT_EQ(gone_conversation, conversation);
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone));
  auto ids = read_job(db(), [&, c = conversation](const store::Connection& conn) {
    return pins::message_ids(conn, c);
  });
  ASSERT_THAT(ids, IsOk());
  // The message at time 4 would come first but is deleted, so the one at time 3 leads. The two at
  // time 2 are ordered by key: with keys 1 and 2 for them and 3 for the newest, the answer is 3,
  // 2, 1.
  EXPECT_EQ(*ids,
            (std::vector<std::int64_t>{newest, std::max(early, tied), std::min(early, tied)}));
}

// A pending star is not the provider's label; a mark of any value means done; a run that pins
// stores a revision, one that pins nothing does not.
TEST_F(WritebackStateTest, StarredBackfillReadsOnlyProviderLabelsAndAnyMark) {
  const auto backfill = [&] {
    return write_job(db(), [](store::WriteTx& tx) { return pins::backfill_starred(tx); });
  };
  auto [pending, pending_conversation] = both({.thread = "p", .labels = {"INBOX"}});
  const std::int64_t starred_label = count("SELECT id FROM label WHERE remote_id = 'STARRED'");
  ASSERT_GT(starred_label, 0);
  // Stores a star that is wished for but not yet known to the provider: the intent row exists
  // while the message's own labels hold INBOX alone.
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES (" +
      std::to_string(pending) + ", " + std::to_string(starred_label) +
      ", 1, 'a', 1, 'pending', 0)");
  auto [starred, starred_conversation] = both({.thread = "s", .labels = {"STARRED"}});
  // Without a state row the pin has to create one, so this run covers the insert as well as the
  // choice of conversation.
  exec("DELETE FROM conversation_state WHERE conversation_id = " +
       std::to_string(starred_conversation));
  // The revision is read just before the run, so that a difference afterwards comes from the
  // pinning and not from the rows prepared above.
  const auto before = db().current_rev();
  EXPECT_THAT(backfill(), ::orvel::testing::IsOkAndHolds(1u));
  EXPECT_TRUE(col(pending_conversation, states::Col::kPinnedAt).is_null());
  EXPECT_TRUE(col(starred_conversation, states::Col::kPinnedAt).is_number());
  const auto after = db().current_rev();
  EXPECT_NE(after, before);

  // The mark counts by being there, not by its value: with "0" the run is still treated as done,
  // pins nothing and leaves the revision where it was.
  exec("UPDATE meta SET value = '0' WHERE key = 'actions.pinStarred.v1'");
  exec("UPDATE conversation_state SET pinned_at = NULL");
  EXPECT_THAT(backfill(), ::orvel::testing::IsOkAndHolds(0u));
  EXPECT_TRUE(col(starred_conversation, states::Col::kPinnedAt).is_null());
  EXPECT_EQ(db().current_rev(), after);
  (void)starred;
}

// A pin that cannot be written ends the run with the error and leaves the mark unset, so the
// next start runs it again and pins what the failed run did not.
TEST_F(WritebackStateTest, StarredBackfillThatFailsRunsAgain) {
  const auto backfill = [&] {
    return write_job(db(), [](store::WriteTx& tx) { return pins::backfill_starred(tx); });
  };
  auto [starred, conversation] = both({.thread = "f", .labels = {"STARRED"}});
  // Refuses inserts and updates alike, because a pin may create the conversation's state row or
  // change an existing one; one trigger alone could let the write through.
  exec(
      "CREATE TRIGGER refuse_pin_insert BEFORE INSERT ON conversation_state BEGIN SELECT "
      "RAISE(ABORT, 'no pins'); END; CREATE TRIGGER refuse_pin_update BEFORE UPDATE ON "
      "conversation_state BEGIN SELECT RAISE(ABORT, 'no pins'); END");
  EXPECT_FALSE(backfill().has_value());
  // The mark must not outlive the failure. Had it been kept, the run after the triggers are
  // dropped would return 0 and the conversation would never be pinned.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'actions.pinStarred.v1'"), 0);
  EXPECT_TRUE(col(conversation, states::Col::kPinnedAt).is_null());
  exec("DROP TRIGGER refuse_pin_insert; DROP TRIGGER refuse_pin_update");
  EXPECT_THAT(backfill(), ::orvel::testing::IsOkAndHolds(1u));
  EXPECT_TRUE(col(conversation, states::Col::kPinnedAt).is_number());
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'actions.pinStarred.v1'"), 1);
  (void)starred;
}

TEST_F(WritebackStateTest, IntentsLeftInFlightComeBackAsPossiblySent) {
  auto [m, c] = both({});
  ASSERT_THAT(apply(on_messages(kind::Star{}, {m})), IsOk());
  // Reproduces what a process leaves behind when it stops in the middle of a write: the intent is
  // in flight and inflight_version names the version that was being sent.
  exec("UPDATE label_intent SET state = 'in_flight', inflight_version = version");
  auto r = worker::recover(actions(), db());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->intents, 1u);
  // The request may or may not have reached Gmail. Recovery makes the wish pending so that it runs
  // again, notes in inflight_unresolved that an earlier outcome is unknown, and clears the version
  // in flight.
  EXPECT_EQ(intent(m, "STARRED", "state"), "pending");
  EXPECT_EQ(intent(m, "STARRED", "inflight_unresolved"), "1");
  EXPECT_EQ(intent(m, "STARRED", "inflight_version"), "-");
  auto again = worker::recover(actions(), db());
  ASSERT_THAT(again, IsOk());
  // A second recovery finds no intent in flight, so its result equals a default Recovery. This
  // makes it harmless to run recovery at each start.
  EXPECT_EQ(*again, worker::Recovery{});
}

// The flusher works on an account while one of its intents waits or was delivered; an
// account whose intents are only in flight or failed is not listed, one with several once.
TEST_F(WritebackStateTest, FlusherAccountsAreThoseWithPendingOrDeliveredIntents) {
  add_account(2);
  add_account(3);
  // Account 3 has only states that give the flusher nothing to do, account 2 has one delivered
  // intent, and account 1 has three that qualify. The rows are not in account order, so the
  // ascending result does not merely repeat the order of insertion.
  const struct {
    std::int64_t account;
    const char* thread;
    const char* state;
  } intents[] = {
      {3, "c1", "in_flight"}, {3, "c2", "failed"},    {2, "b1", "delivered"},
      {1, "a1", "pending"},   {1, "a2", "delivered"}, {1, "a3", "pending"},
  };
  for (const auto& i : intents) {
    auto [m, c] = both({.account = i.account, .thread = i.thread});
    // The label key is looked up per account by INSERT ... SELECT, which adds no row and reports
    // no error when the account has no INBOX label.
    exec(
        "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
        "next_at) SELECT " +
        std::to_string(m) + ", id, 1, 'a', 1, '" + i.state +
        "', 0 FROM label WHERE remote_id = 'INBOX' AND account_id = " + std::to_string(i.account));
    (void)c;
  }
  // Guards against such silently missing rows: with fewer than six intents the list below could be
  // right for the wrong reason.
  ASSERT_EQ(count("SELECT count(*) FROM label_intent"), 6);
  auto accounts =
      read_job(db(), [](const store::Connection& c) { return flusher::accounts_with_intents(c); });
  ASSERT_THAT(accounts, IsOk());
  // ElementsAre checks order and count too, so account 1 must appear once despite its three
  // intents, and account 3 not at all.
  EXPECT_THAT(*accounts, ::testing::ElementsAre(1, 2));
}

// An intent left in flight is due at once; a start with nothing to settle counts nothing and
// tells no outbox watcher.
TEST_F(WritebackStateTest, RecoveryMakesInFlightIntentsDueNowAndIsQuietWithNothingToDo) {
  auto [m, c] = both({});
  ASSERT_THAT(apply(on_messages(kind::Star{}, {m})), IsOk());
  // The intent's next attempt is 99 seconds away. Recovery has to pull it back to now, or a wish
  // cut off by a stopped process would wait out a delay that was meant for something else.
  exec("UPDATE label_intent SET state = 'in_flight', next_at = " + std::to_string(kNow + 99'000));
  ASSERT_THAT(worker::recover(actions(), db()), IsOk());
  EXPECT_EQ(intent(m, "STARRED", "next_at"), std::to_string(kNow));
  // The subscription starts after the recovery that had work to do, so the changes read below
  // belong to the second, idle one.
  auto changes = db().subscribe();
  auto again = worker::recover(actions(), db());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, worker::Recovery{});
  // Empties the channel without waiting. A change on other topics would be accepted; what must not
  // appear is the outbox topic, which would wake its watchers for nothing.
  for (auto got = changes.try_recv(); got.value; got = changes.try_recv()) {
    ASSERT_TRUE(*got.value);
    EXPECT_FALSE((*got.value)->topics.contains(store::Topic::kOutbox));
  }
  (void)c;
}

// ---- block filters -------------------------------------------------------------------------

class FilterTest : public WritebackStateTest {
 protected:
  // Gives the account a scope that allows filters, since the planner would otherwise pass it over,
  // and finds the participant whose blocking the tests record. If the address has no participant
  // yet, storing a message creates it and the lookup is repeated.
  FilterTest() {
    exec("UPDATE account SET granted_scopes = 'openid https://mail.google.com/' WHERE id = 1");
    sender_ = count("SELECT id FROM participant WHERE value_norm = 'ann@example.com'");
    if (sender_ <= 0) {
      both({});
      sender_ = count("SELECT id FROM participant WHERE value_norm = 'ann@example.com'");
    }
  }
  // What the people subsystem records when a sender is blocked or unblocked.
  Result<std::vector<kernel::FieldEffect>> block(bool on, const std::string& action) {
    return write_job(db(), [&](store::WriteTx& tx) -> Result<std::vector<kernel::FieldEffect>> {
      kernel::EffectLog log;
      // The log starts with the sender policy's own effect, and the planner appends one for each
      // filter wish it changes. In the returned list index 0 is therefore always the policy and
      // index 1 the filter. With one account, a size of 2 means that a wish changed and 1 that
      // none did.
      log.push(
          {"sender_policy", std::to_string(sender_), "blocked", on ? "0" : "1", on ? "1" : "0"});
      ORVEL_TRY_VOID(gmail_filters::plan_from_effects(tx.conn(), log, action, tx.now()));
      return log.take();
    });
  }
  // The jobs as "kind:state", comma separated in the order they were queued; "-" when there are
  // none.
  std::string jobs() {
    return text(
        "SELECT group_concat(kind || ':' || state, ',') FROM (SELECT kind, state FROM "
        "remote_job ORDER BY id)");
  }
  int filters() {
    return google_.read_mailbox<int>([](const ::orvel::testing::FakeMailbox& box) {
      return static_cast<int>(box.filters.size());
    });
  }
  std::int64_t sender_ = 0;
};

// The create job has not run when the block is taken back, so nothing exists at the server.
// Cancelling that job is enough, and no delete is queued for a filter that was never made.
TEST_F(FilterTest, BlockThenUnblockBeforeTheRunReachesNobody) {
  auto on = block(true, ActionId::generate().to_string());
  ASSERT_THAT(on, IsOk());
  ASSERT_EQ(on->size(), 2u);
  // The key is the account and the address, so a filter wish can be told apart per mailbox. Its
  // values are the texts "false" and "true", unlike the policy's "0" and "1".
  EXPECT_EQ((*on)[1].entity_key, "1:ann@example.com");
  EXPECT_EQ((*on)[1].before, "false");
  EXPECT_EQ((*on)[1].after, "true");
  auto off = block(false, ActionId::generate().to_string());
  ASSERT_THAT(off, IsOk());
  ASSERT_EQ(off->size(), 2u);
  EXPECT_EQ((*off)[1].before, "true");
  EXPECT_EQ(jobs(), "gmail_filter_create:cancelled");
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(filters(), 0);
}

TEST_F(FilterTest, AFilterIsCreatedThenDeletedByItsId) {
  ASSERT_THAT(block(true, ActionId::generate().to_string()), IsOk());
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(filters(), 1);
  // After the run the create job's own payload holds the id Gmail gave the filter. The row must
  // therefore be kept when done, since it is where the id can be found later.
  EXPECT_NE(text("SELECT json_extract(payload_json, '$.filterId') FROM remote_job"), "-");
  ASSERT_THAT(block(false, ActionId::generate().to_string()), IsOk());
  // The delete job refers to the create job by its row id under createJob. Through that row it
  // reaches the filter id, so it removes the filter made for this block and no other.
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.createJob') FROM remote_job WHERE kind = "
                 "'gmail_filter_delete'"),
            text("SELECT id FROM remote_job WHERE kind = 'gmail_filter_create'"));
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(filters(), 0);
  // Blocking again while a delete waits cancels the delete and queues nothing new.
  ASSERT_THAT(block(true, ActionId::generate().to_string()), IsOk());
  ASSERT_THAT(pass(), IsOk());
  ASSERT_THAT(block(false, ActionId::generate().to_string()), IsOk());
  ASSERT_THAT(block(true, ActionId::generate().to_string()), IsOk());
  // Four rows tell the story: one filter made and removed, a second made, and its delete cancelled
  // by the new block. The second filter was never removed at the server, so it serves the new
  // block and the count stays at 1.
  EXPECT_EQ(jobs(),
            "gmail_filter_create:done,gmail_filter_delete:done,gmail_filter_create:done,"
            "gmail_filter_delete:cancelled");
  EXPECT_EQ(filters(), 1);
}

// Only a "blocked" effect of a sender policy whose key is a decimal id asks for a filter, and
// only the after text "1" blocks.
TEST_F(FilterTest, TheBlockEffectsThatAskForAFilter) {
  const auto id = std::to_string(sender_);
  struct Case {
    kernel::FieldEffect effect;
    const char* jobs;
  };
  // The id may carry one plus sign, but a trailing space or a number beyond 64 bits makes it no
  // id. The after text is compared exactly, so "true" and " 1" do not block. A row that asks for
  // nothing expects no job and no error.
  const Case cases[] = {
      {{"sender_policy", id, "blocked", "0", "1"}, "gmail_filter_create:pending"},
      {{"sender_policy", "+" + id, "blocked", "0", "1"}, "gmail_filter_create:pending"},
      {{"sender_policy", id, "blocked", "0", "true"}, "-"},
      {{"sender_policy", id, "blocked", "0", " 1"}, "-"},
      {{"sender_policy", id, "blocked", "0", std::nullopt}, "-"},
      {{"sender_policy", id + " ", "blocked", "0", "1"}, "-"},
      {{"sender_policy", "99999999999999999999", "blocked", "0", "1"}, "-"},
      {{"sender_policy", id, "muted", "0", "1"}, "-"},
      {{"people", id, "blocked", "0", "1"}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect.entity + "/" + c.effect.entity_key + "/" + c.effect.field + "/" +
                 c.effect.after.value_or("<none>"));
    exec("DELETE FROM remote_job");
    auto planned = write_job(db(), [&](store::WriteTx& tx) -> Result<std::size_t> {
      kernel::EffectLog log;
      log.push(c.effect);
      ORVEL_TRY_VOID(gmail_filters::plan_from_effects(tx.conn(), log, "a", tx.now()));
      return log.take().size();
    });
    ASSERT_THAT(planned, IsOk());
    EXPECT_EQ(jobs(), std::string(c.jobs));
    // One effect is what the test pushed; a second appears exactly when a filter was planned. Jobs
    // and effects have to agree, as an effect without a job would record a change that never
    // happens.
    EXPECT_EQ(*planned, std::string(c.jobs) == "-" ? 1u : 2u);
  }
}

TEST_F(FilterTest, TheWishTable) {
  struct Case {
    std::string last;  // "" none, else kind:state
    bool wanted;
    std::string effect;  // "" none, else before>after
    std::string queued;  // the newest row after
  };
  // The last job tells what the server has or may get. A pending job has not started and can
  // simply be cancelled, whether it creates or deletes. A create that is running or of unknown
  // outcome may already have made the filter, so it needs a delete after it. A failed or cancelled
  // create counts as no filter, and a wish that already holds adds neither row nor effect.
  const Case cases[] = {
      {"", true, "false>true", "gmail_filter_create:pending"},
      {"", false, "", ""},
      {"gmail_filter_create:done", true, "", "gmail_filter_create:done"},
      {"gmail_filter_create:done", false, "true>false", "gmail_filter_delete:pending"},
      {"gmail_filter_create:pending", false, "true>false", "gmail_filter_create:cancelled"},
      {"gmail_filter_create:running", false, "true>false", "gmail_filter_delete:pending"},
      {"gmail_filter_create:unknown", false, "true>false", "gmail_filter_delete:pending"},
      {"gmail_filter_create:failed", true, "false>true", "gmail_filter_create:pending"},
      {"gmail_filter_create:cancelled", false, "", "gmail_filter_create:cancelled"},
      {"gmail_filter_delete:pending", true, "false>true", "gmail_filter_delete:cancelled"},
      {"gmail_filter_delete:done", true, "false>true", "gmail_filter_create:pending"},
      {"gmail_filter_delete:failed", false, "", "gmail_filter_delete:failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last + (c.wanted ? " +" : " -"));
    exec("DELETE FROM remote_job");
    if (!c.last.empty()) {
      const auto colon = c.last.find(':');
      exec(
          "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
          "VALUES(1, '" +
          c.last.substr(0, colon) + "', '{\"from\":\"x@y.test\"}', 'a', '" +
          c.last.substr(colon + 1) + "', 0)");
    }
    auto effect = write_job(db(), [&](store::WriteTx& tx) {
      return gmail_filters::set_desired(tx.conn(), 1, "x@y.test", c.wanted, "b", kNow);
    });
    ASSERT_THAT(effect, IsOk());
    // The outer optional says whether the wish changed; before and after are optional as well and
    // are read only when it did. An unchanged wish gives an empty string here.
    EXPECT_EQ(*effect ? *(*effect)->before + ">" + *(*effect)->after : std::string(), c.effect);
    // Looks at the newest row alone. That is enough to tell a cancelled job, which stays the
    // newest, from one queued behind it.
    EXPECT_EQ(text("SELECT kind || ':' || state FROM remote_job ORDER BY id DESC LIMIT 1"),
              c.queued.empty() ? "-" : c.queued);
  }
}

// A wish is undone only under a key of the form "<account>:<address>" this code writes; a
// key with two signs in front of the account names no account.
TEST_F(FilterTest, RevertReadsOnlyTheKeysItWrites) {
  // In turn: a second sign before the number, no colon, nothing after the colon, and an account
  // that is no number. None of them is an error, because an undo that meets a strange key should
  // pass over it and go on; they simply give no effect and no job.
  for (const char* key : {"+-1:x@y.test", "1", "1:", "a:x@y.test"}) {
    SCOPED_TRACE(key);
    auto effect = write_job(db(), [&](store::WriteTx& tx) {
      return gmail_filters::revert(tx.conn(), key, std::string("true"), "b", kNow);
    });
    ASSERT_THAT(effect, IsOk());
    EXPECT_FALSE(effect->has_value());
  }
  EXPECT_EQ(jobs(), "-");
}

TEST_F(FilterTest, AccountsWithTheFeatureOffOrWithoutTheScopeGetNoFilter) {
  exec(
      "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES('account:1', "
      "'block.gmailFilter', 'false', 0)");
  ASSERT_THAT(block(true, ActionId::generate().to_string()), IsOk());
  EXPECT_EQ(jobs(), "-");
  exec("DELETE FROM setting");
  // The setting is gone and the feature is on again, but a read-only scope cannot create filters.
  // The block itself still succeeds, because the local policy does not depend on Gmail.
  exec("UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/gmail.readonly'");
  ASSERT_THAT(block(true, ActionId::generate().to_string()), IsOk());
  EXPECT_EQ(jobs(), "-");
  EXPECT_TRUE(
      gmail_filters::settings_scope("openid,https://www.googleapis.com/auth/gmail.settings.basic"));
}

// A block asks only the accounts where the feature is on now; an unblock removes what earlier
// rows made, in whatever account holds them, whatever that account allows today.
TEST_F(FilterTest, AnUnblockReachesEveryAccountWithFilterRows) {
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"the feature off there",
       "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('account:1', "
       "'block.gmailFilter', 'false', 0)"},
      {"read-only scopes",
       "UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/gmail.readonly'"},
      {"no write access", "UPDATE account SET can_write = 0"},
      {"being removed", "UPDATE account SET status = 'removing'"},
      {"not a Gmail account", "UPDATE account SET provider = 'imap'"},
  };
  // Provider and status are saved as "provider,status" so that each case can put the account back
  // in order before it breaks one thing. This relies on the provider's name holding no comma.
  const auto original = text("SELECT provider || ',' || status FROM account WHERE id = 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM remote_job");
    exec("DELETE FROM setting WHERE key = 'block.gmailFilter'");
    exec(
        "UPDATE account SET granted_scopes = 'openid https://mail.google.com/', can_write = 1, "
        "provider = '" +
        original.substr(0, original.find(',')) + "', status = '" +
        original.substr(original.find(',') + 1) + "' WHERE id = 1");
    exec(c.sql);
    auto on = block(true, ActionId::generate().to_string());
    ASSERT_THAT(on, IsOk());
    // The policy effect alone comes back: the block is recorded here, while this account is asked
    // for nothing.
    EXPECT_EQ(on->size(), 1u);
    EXPECT_EQ(jobs(), "-");
    // Adds the row of a filter made earlier, while the account still allowed it, with the id the
    // server gave. The account's present state, still as broken by this case, is what the unblock
    // has to look past.
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES(1, 'gmail_filter_create', '{\"from\":\"ann@example.com\",\"filterId\":\"f1\"}', "
        "'a', 'done', 0)");
    // Looking only at accounts that allow filters today would leave the old filter at work in
    // Gmail after the sender was unblocked, so the unblock follows the rows instead.
    auto off = block(false, ActionId::generate().to_string());
    ASSERT_THAT(off, IsOk());
    ASSERT_EQ(off->size(), 2u);
    EXPECT_EQ((*off)[1].entity_key, "1:ann@example.com");
    EXPECT_EQ(*(*off)[1].before + ">" + *(*off)[1].after, "true>false");
    EXPECT_EQ(jobs(), "gmail_filter_create:done,gmail_filter_delete:pending");
  }
}

// The account's own boolean decides; any other stored value there defers to the global one,
// and a global value that is not a boolean counts as on.
TEST_F(FilterTest, TheAccountsBooleanDecidesElseTheGlobalValue) {
  struct Case {
    const char* global;   // nullptr: nothing stored
    const char* account;  // nullptr: nothing stored
    bool queued;
  };
  // The numbers and broken texts show where a value stops deciding. With global false and account
  // 1 the account's number is no boolean, the global false decides, and nothing is queued. With
  // global true and an account value that does not parse, the filter is queued. A global "no" is a
  // string, so it counts as on.
  const Case cases[] = {
      {nullptr, nullptr, true}, {"false", nullptr, false}, {"\"no\"", nullptr, true},
      {"0", nullptr, true},     {"false", "true", true},   {"true", "false", false},
      {"false", "1", false},    {"false", "{", false},     {"true", "{", true},
      {"true", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.global ? c.global : "-") + " / " + (c.account ? c.account : "-"));
    exec("DELETE FROM remote_job");
    exec("DELETE FROM setting WHERE key = 'block.gmailFilter'");
    const auto store = [&](const char* scope, const char* value) {
      if (value == nullptr) return;
      exec(std::string("INSERT INTO setting(scope, key, value_json, updated_at) VALUES('") + scope +
           "', 'block.gmailFilter', '" + value + "', 0)");
    };
    store("global", c.global);
    store("account:1", c.account);
    ASSERT_THAT(block(true, ActionId::generate().to_string()), IsOk());
    EXPECT_EQ(jobs(), c.queued ? "gmail_filter_create:pending" : "-");
  }
}

// The global value is asked for only when the account's own row does not decide, and a read
// of it that fails ends the block instead of counting as on.
TEST_F(FilterTest, AGlobalValueThatCannotBeReadEndsTheBlockThatNeedsIt) {
  // Reads of the global row fail; the account's rows still read.
  exec("ALTER TABLE setting RENAME TO setting_rows");
  // A view takes the table's name and computes value_json on reading. For the global row it parses
  // the word "global" as JSON, which fails, while other rows give their stored value. The failure
  // appears only when the global value is really asked for, which is what the cases tell apart.
  exec(
      "CREATE VIEW setting AS SELECT scope, key, CASE WHEN scope = 'global' THEN "
      "json_extract(scope, '$') ELSE value_json END AS value_json FROM setting_rows");
  const struct {
    const char* account;  // nullptr: nothing stored
    bool ok;
    const char* jobs;
  } cases[] = {
      {nullptr, false, "-"},
      {"\"no\"", false, "-"},
      {"true", true, "gmail_filter_create:pending"},
      {"false", true, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account ? c.account : "-");
    exec("DELETE FROM remote_job");
    exec("DELETE FROM setting_rows WHERE key = 'block.gmailFilter'");
    // Rows go into the renamed table, since a plain view cannot be written to. The stored global
    // value is false, so a filter queued without an account value could only come from an error
    // that was read as on.
    exec(
        "INSERT INTO setting_rows(scope, key, value_json, updated_at) VALUES('global', "
        "'block.gmailFilter', 'false', 0)");
    if (c.account != nullptr) {
      exec(std::string("INSERT INTO setting_rows(scope, key, value_json, updated_at) "
                       "VALUES('account:1', 'block.gmailFilter', '") +
           c.account + "', 0)");
    }
    auto on = block(true, ActionId::generate().to_string());
    // With an account value of true or false the block succeeds although the global row is
    // unreadable, which proves that it was not read. Without one, or with a string there, the
    // failed read has to fail the block.
    EXPECT_EQ(on.has_value(), c.ok);
    EXPECT_EQ(jobs(), c.jobs);
  }
}

TEST(FilterScope, PiecesSplitAtCommasAndSpaces) {
  struct Case {
    const char* granted;
    bool ok;
  };
  // A piece has to equal a scope in full: the missing trailing slash and the extra "x" both fail.
  // Two spaces in a row leave an empty piece that does no harm. Full mail access and the basic
  // settings scope are each enough alone.
  const Case cases[] = {
      {"https://mail.google.com/", true},
      {"openid,https://mail.google.com/ email", true},
      {"a  https://mail.google.com/", true},
      {"https://mail.google.com", false},
      {"https://mail.google.com/x", false},
      {"https://www.googleapis.com/auth/gmail.readonly", false},
      {"email https://www.googleapis.com/auth/gmail.settings.basic", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gmail_filters::settings_scope(c.granted), c.ok) << c.granted;
  }
}

// ---- deleting spam for good ---------------------------------------------------------------

TEST_F(WritebackStateTest, OnlyWhatIsStillSpamOnBothSidesIsDeleted) {
  exec("UPDATE account SET granted_scopes = 'https://mail.google.com/' WHERE id = 1");
  auto [spam1, c] = both({.thread = "s", .labels = {"SPAM"}});
  auto [spam2, c2] = both({.thread = "s", .at = 2, .labels = {"SPAM"}});
  auto [inbox, c3] = both({.thread = "s", .at = 3, .labels = {"INBOX"}});
  auto [leaving, c4] = both({.thread = "s", .at = 4, .labels = {"SPAM"}});
  auto a = apply(on_threads(kind::DeleteForever{}, {c}));
  ASSERT_THAT(a, IsOk());
  // The job is planned from the labels known here, so it lists three messages and leaves out the
  // one in the inbox. Being listed does not yet condemn a message; the run checks again.
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.messages') FROM remote_job"),
            "[" + std::to_string(spam1) + "," + std::to_string(spam2) + "," +
                std::to_string(leaving) + "]");
  // Before the run: one message left Spam at Gmail, one here (a pending wish).
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
    // This change is made at the server only, and the local labels still say Spam. A run that
    // trusted them would delete a message somebody has just rescued in Gmail.
    box.change_labels(remote_of(spam2), {"INBOX"}, {"SPAM"});
  });
  ASSERT_THAT(apply(on_messages(kind::NotSpam{}, {leaving})), IsOk());
  // Leaves only the wishes of the message taken out of Spam, so that it is held back by its own
  // pending wish and the other two are judged without any.
  exec("DELETE FROM label_intent WHERE message_id <> " + std::to_string(leaving));
  ASSERT_THAT(pass(), IsOk());
  // What is left goes out in a single batch request, and the fake server no longer has spam1
  // afterwards. spam2 is still there, because it had moved to the inbox.
  EXPECT_EQ(google_.count("POST /gmail/v1/users/me/messages/batchDelete"), 1);
  EXPECT_TRUE(fake_labels(remote_of(spam1)).empty());  // gone at the server
  EXPECT_FALSE(fake_labels(remote_of(spam2)).empty());
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NOT NULL AND id = " +
                  std::to_string(spam1)),
            1);
  // The job's payload has been cut down to what was really deleted. The completion marks the local
  // copies from this list, so the two messages that were spared must not be on it.
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.messages') FROM remote_job WHERE kind = "
                 "'gmail_delete_forever'"),
            "[" + std::to_string(spam1) + "]");
  (void)inbox;
  (void)c2;
  (void)c3;
  (void)c4;
}

// A job of the action whose payload does not read lists no messages: what the other jobs and
// the target name is still shown, instead of the entry failing.
TEST_F(WritebackStateTest, AJobWhosePayloadDoesNotReadListsNoMessagesInTheHistory) {
  exec("UPDATE account SET granted_scopes = 'https://mail.google.com/' WHERE id = 1");
  auto [spam, c] = both({.thread = "s", .labels = {"SPAM"}});
  auto a = apply(on_threads(kind::DeleteForever{}, {c}));
  ASSERT_THAT(a, IsOk());
  // A second job of the same action with a payload that is not JSON. The first job and the target
  // still name the conversation, so the answer has to be that one conversation instead of a parse
  // error.
  exec(
      "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
      "VALUES(1, 'gmail_delete_forever', '{not json', '" +
      a->action_id.to_string() + "', 'done', 0)");
  auto ids =
      read_job(db(), [&](const store::Connection& conn) -> Result<std::vector<std::int64_t>> {
        ORVEL_TRY(auto row, journal::get(conn, a->action_id));
        // An action that is not found yields an empty list, which the comparison below would then
        // report.
        if (!row) return std::vector<std::int64_t>{};
        return acted_on::conversations(conn, *row);
      });
  ASSERT_THAT(ids, IsOk());
  EXPECT_EQ(*ids, std::vector<std::int64_t>{c});
  (void)spam;
}

TEST_F(WritebackStateTest, DeletingSpamIsRefusedByScopeAndWriteAccess) {
  auto [m, c] = both({.labels = {"SPAM"}});
  auto r = apply(on_threads(kind::DeleteForever{}, {c}));
  EXPECT_THAT(r, ::orvel::testing::ErrorIs(
                     ApiErrorIs(ErrorCode::kInsufficientScope,
                                "reconnect the mailbox to allow deleting spam for good")));
  // The scope is now sufficient and the write access is taken away, so the second refusal cannot
  // be owed to the first cause. Neither attempt may leave a job.
  exec("UPDATE account SET granted_scopes = 'https://mail.google.com/', can_write = 0");
  r = apply(on_threads(kind::DeleteForever{}, {c}));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM remote_job"), 0);
  (void)m;
}

// The scope refusal names the mailbox and is not retried; a mailbox being removed is passed
// over as if it had no spam.
TEST_F(WritebackStateTest, DeletingSpamNamesTheMailboxToReconnectAndPassesOverARemovedOne) {
  auto [m, c] = mail({.thread = "s", .labels = {"SPAM"}});
  // Calls the planner directly instead of going through apply, so the whole error can be compared,
  // its retry flag and the account in its details included.
  auto plan = [&] {
    return write_job(db(), [&](store::WriteTx& tx) -> Result<bool> {
      ResolvedTarget target;
      target.threads.emplace_back(c);
      kernel::EffectLog log;
      ORVEL_TRY_VOID(
          delete_forever::plan(tx, target, false, ActionId::generate().to_string(), kNow, log));
      return true;
    });
  };
  auto refused = plan();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ApiError(ErrorCode::kInsufficientScope,
                     "reconnect the mailbox to allow deleting spam for good", false,
                     contract::error::details::Account{contract::ids::AccountId(1)}));
  // The account still lacks the scope, yet the answer changes. The removal is therefore looked at
  // before the scope, and nobody is asked to reconnect a mailbox that is on its way out.
  exec("UPDATE account SET status = 'removing' WHERE id = 1");
  EXPECT_THAT(plan(), ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                                           "nothing in Gmail Spam to delete")));
  EXPECT_EQ(count("SELECT count(*) FROM remote_job"), 0);
  (void)m;
}

// One writable mailbox without full mail access refuses the whole deletion, for a selection
// too, though the other mailbox could be served; nothing is queued for either.
TEST_F(WritebackStateTest, DeletingSpamIsRefusedWholeByOneMailboxWithReducedScopes) {
  exec("UPDATE account SET granted_scopes = 'https://mail.google.com/' WHERE id = 1");
  add_account(2);
  // The modify scope allows changing labels but not permanent deletion, so account 2 can be
  // written to and still has to be refused.
  exec(
      "UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/gmail.modify' WHERE "
      "id = 2");
  auto [served, full] = mail({.thread = "f", .labels = {"SPAM"}});
  auto [refused, reduced] = mail({.account = 2, .thread = "g", .labels = {"SPAM"}});
  // A selection may skip read-only mailboxes, but not one that could be served after reconnecting.
  // The result must be the same for both values, with account 2 named in the details even though
  // account 1 comes first.
  for (bool selection : {false, true}) {
    SCOPED_TRACE(selection ? "selection" : "named threads");
    auto planned = write_job(db(), [&](store::WriteTx& tx) -> Result<bool> {
      ResolvedTarget target;
      target.threads = {contract::ids::ThreadId(full), contract::ids::ThreadId(reduced)};
      kernel::EffectLog log;
      ORVEL_TRY_VOID(
          delete_forever::plan(tx, target, selection, ActionId::generate().to_string(), kNow, log));
      return true;
    });
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(),
              ApiError(ErrorCode::kInsufficientScope,
                       "reconnect the mailbox to allow deleting spam for good", false,
                       contract::error::details::Account{contract::ids::AccountId(2)}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM remote_job"), 0);
  (void)served;
  (void)refused;
}

// Which mailboxes a deletion for good may touch, and how many messages one job carries.
TEST_F(WritebackStateTest, DeletingSpamSkipsReadOnlyMailboxesOfASelectionAndCutsJobsAtAThousand) {
  exec("UPDATE account SET granted_scopes = 'https://mail.google.com/' WHERE id = 1");
  add_account(2, false);
  exec("UPDATE account SET granted_scopes = 'https://mail.google.com/' WHERE id = 2");
  auto [own, writable] = mail({.thread = "w", .labels = {"SPAM"}});
  auto [other, read_only] = mail({.account = 2, .thread = "r", .labels = {"SPAM"}});
  auto [kept, inbox] = mail({.thread = "i", .labels = {"INBOX"}});
  // Returns the target because planning changes it: threads and accounts are narrowed to what will
  // be deleted, and outside is set when a part was passed over.
  auto plan = [&](std::vector<std::int64_t> threads, bool selection) {
    return write_job(db(), [&](store::WriteTx& tx) -> Result<ResolvedTarget> {
      ResolvedTarget target;
      for (auto t : threads) target.threads.emplace_back(t);
      kernel::EffectLog log;
      ORVEL_TRY_VOID(
          delete_forever::plan(tx, target, selection, ActionId::generate().to_string(), kNow, log));
      return target;
    });
  };
  struct Refusal {
    const char* name;
    std::vector<std::int64_t> threads;
    bool selection;
    ErrorCode code;
    const char* message;
  };
  // The same read-only mailbox leads to different refusals: named threads fail as soon as one of
  // them is read-only, a selection fails only when nothing writable is left. A target without any
  // spam is a validation error, not an access error.
  const Refusal refusals[] = {
      {"named threads, one mailbox read-only",
       {writable, read_only},
       false,
       ErrorCode::kReadOnlyAccount,
       "the mailbox is read-only"},
      {"a selection of read-only spam only",
       {read_only},
       true,
       ErrorCode::kReadOnlyAccount,
       "every mailbox of the spam is read-only"},
      {"nothing in spam",
       {inbox},
       false,
       ErrorCode::kValidationFailed,
       "nothing in Gmail Spam to delete"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_THAT(plan(r.threads, r.selection),
                ::orvel::testing::ErrorIs(ApiErrorIs(r.code, r.message)));
  }
  EXPECT_EQ(count("SELECT count(*) FROM remote_job"), 0);
  auto partial = plan({writable, read_only}, true);
  ASSERT_THAT(partial, IsOk());
  // For a selection the read-only mailbox is dropped and the rest goes on. The flag tells the
  // caller that not all of the selection was covered.
  EXPECT_TRUE(partial->outside);
  EXPECT_EQ(partial->threads, std::vector{contract::ids::ThreadId(writable)});
  EXPECT_EQ(partial->accounts, std::vector{contract::ids::AccountId(1)});
  EXPECT_EQ(text("SELECT payload_json FROM remote_job"),
            R"({"ids":[")" + remote_of(own) + R"("],"messages":[)" + std::to_string(own) + "]}");

  // 1001 messages of one mailbox: a job of 1000, then a job of the one left.
  exec("DELETE FROM remote_job");
  // Adds 1000 messages to the one already in the thread, which makes 1001, one more than a job may
  // carry. The read-only and inbox threads are not part of the plan.
  for (int i = 1; i < 1001; ++i) mail({.thread = "w", .at = 1 + i, .labels = {"SPAM"}});
  ASSERT_THAT(plan({writable}, false), IsOk());
  EXPECT_EQ(text("SELECT group_concat(json_array_length(payload_json, '$.ids'), ',') FROM "
                 "(SELECT payload_json FROM remote_job ORDER BY id)"),
            "1000,1");
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.messages[0]') FROM remote_job ORDER BY "
                 "id LIMIT 1"),
            std::to_string(own));
  (void)other;
  (void)kept;
}

// Once Gmail has deleted them, the local copies are marked deleted and the claims of their inline
// images (the body's list of token, type and blob) give their blob references back.
TEST_F(WritebackStateTest, ADoneDeletionReleasesTheInlineImagesOfItsMessages) {
  auto [gone, c] = mail({.thread = "s", .labels = {"SPAM"}});
  // Blob 71 is held by this message alone, and blob 72 by one more holder, so releasing one
  // reference each must leave 0 and 1.
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES "
      "(71, x'01', 'img:a', 3, 'complete', 1, 0), (72, x'02', 'img:b', 3, 'complete', 2, 0)");
  exec(
      "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
      "image_blobs_json) VALUES (" +
      std::to_string(gone) +
      R"(, 1, 1, '[{"token":"1-1","mime":"image/png","blob":71},)"
      R"({"token":"1-2","mime":"image/gif","blob":72}]'))");
  auto done = write_job(db(), [&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(delete_forever::after_done(tx, 1, json{{"messages", {gone}}}));
    return true;
  });
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NOT NULL AND id = " +
                  std::to_string(gone)),
            1);
  // The completion only gives references back; both blob rows are still there, the one at 0
  // included.
  EXPECT_EQ(text("SELECT group_concat(refcount, ',') FROM (SELECT refcount FROM blob WHERE id "
                 "IN (71, 72) ORDER BY id)"),
            "0,1");
  // The list of claims is emptied together with the release. If it stayed, a later reading of the
  // same body could release the same references a second time.
  EXPECT_EQ(
      text("SELECT image_blobs_json FROM message_body WHERE message_id = " + std::to_string(gone)),
      "[]");
  (void)c;
}

// A failing statement of the completion answers as its kind does: the full-text removal and
// the blob releases as the store's own errors, the body's claims read and cleared as the
// actions' database error, never the generic text of a failed sync statement; the message
// stays undeleted.
TEST_F(WritebackStateTest, ADoneDeletionAnswersEachFailureAsItsStatementsKind) {
  // One blob serves all the cases. Its count of 4 must still be 4 after each of them, which shows
  // that a release made before the failing statement was rolled back.
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES "
      "(81, x'03', 'img:a', 3, 'complete', 4, 0)");
  // The last case drops the full-text table and has nothing to restore it, so it has to stay last.
  // A case added after it would fail for that reason instead of its own.
  const struct {
    const char* name;
    std::string breaking, mending;  // SQL run before the completion and after it
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"the claims do not read",
       "ALTER TABLE message_body RENAME COLUMN image_blobs_json TO claims_held",
       "ALTER TABLE message_body RENAME COLUMN claims_held TO image_blobs_json",
       ErrorCode::kInternal, "database error"},
      {"the claims are not cleared",
       "CREATE TRIGGER keep_claims BEFORE UPDATE ON message_body BEGIN SELECT RAISE(ABORT, "
       "'kept'); END",
       "DROP TRIGGER keep_claims", ErrorCode::kInternal, "database error"},
      {"a blob is not released",
       "CREATE TRIGGER keep_blob BEFORE UPDATE ON blob BEGIN SELECT RAISE(ABORT, 'kept'); END",
       "DROP TRIGGER keep_blob", ErrorCode::kConflict, "store constraint violated"},
      {"the full-text row is not removed", "DROP TABLE message_fts", "", ErrorCode::kInternal,
       "store error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [gone, conversation] = mail({.thread = "f" + std::to_string(n++), .labels = {"SPAM"}});
    exec(
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
        "image_blobs_json) VALUES (" +
        std::to_string(gone) + R"(, 1, 1, '[{"token":"1-1","mime":"image/png","blob":81}]'))");
    // The damage is done after the message and its body are stored, because storing them uses the
    // same tables.
    exec(c.breaking);
    auto done = write_job(db(), [&](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(delete_forever::after_done(tx, 1, json{{"messages", {gone}}}));
      return true;
    });
    // Repairs the schema before the first assertion, so that the checks and the next case work on
    // whole tables.
    if (!c.mending.empty()) exec(c.mending);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, c.code);
    EXPECT_EQ(done.error().message, c.message);
    // The message is still live although its mail is already gone at Gmail. The failed completion
    // left nothing half done, so it can be run again from the start.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NULL AND id = " +
                    std::to_string(gone)),
              1);
    EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 81"), 4);
    (void)conversation;
  }
}

// Whether a message counts as in Spam: a wish for the label decides only when it is pending
// removal, or delivered; otherwise (none, failed, not yet delivered) the provider's labels do.
TEST_F(WritebackStateTest, SpamIsTheWishWhereOneDecidesElseWhatTheProviderHas) {
  const std::int64_t spam = label("SPAM");
  struct Case {
    const char* name;
    std::optional<std::pair<bool, std::string>> intent;  // desired, state
    bool provider_has;
    bool in_spam;
  };
  // The two directions are not treated alike. A pending removal already protects the message,
  // because deleting cannot be undone. A pending move into Spam does not yet expose it, because
  // the provider has not got it. Once delivered, the wish counts in both directions even before
  // the stored labels follow.
  const Case cases[] = {
      {"no wish, in spam", std::nullopt, true, true},
      {"no wish, not in spam", std::nullopt, false, false},
      {"failed removal", std::pair{false, std::string("failed")}, true, true},
      {"failed move", std::pair{true, std::string("failed")}, false, false},
      {"removal pending", std::pair{false, std::string("pending")}, true, false},
      {"removal delivered", std::pair{false, std::string("delivered")}, true, false},
      {"move delivered", std::pair{true, std::string("delivered")}, false, true},
      {"move pending", std::pair{true, std::string("pending")}, false, false},
      {"move in flight", std::pair{true, std::string("in_flight")}, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, conversation] =
        mail({.thread = "q" + std::to_string(n++), .labels = {c.provider_has ? "SPAM" : "INBOX"}});
    // Cases without a wish store no intent row at all, which is different from a failed one,
    // though both leave the decision to the provider's labels.
    if (c.intent) {
      exec(
          "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
          "next_at) VALUES (" +
          std::to_string(m) + ", " + std::to_string(spam) + ", " + (c.intent->first ? "1" : "0") +
          ", 'a', 1, '" + c.intent->second + "', 0)");
    }
    auto got = read_job(db(), [&](const store::Connection& conn) {
      return delete_forever::in_spam(conn, m, spam);
    });
    EXPECT_THAT(got, IsOkAndHolds(c.in_spam));
    (void)conversation;
  }
}

// The payload's two lists pair position by position up to the shorter one, elements of another
// type are skipped, and a payload of another shape names nothing.
TEST_F(WritebackStateTest, DeletionPayloadsReadAsFarAsTheyMakeSense) {
  auto [a, ca] = mail({.thread = "p", .labels = {"SPAM"}});
  auto [b, cb] = mail({.thread = "p", .at = 2, .labels = {"SPAM"}});
  auto [c, cc] = mail({.thread = "p", .at = 3, .labels = {"SPAM"}});
  const auto payload =
      delete_forever::payload_of({{remote_of(a), a}, {remote_of(b), b}, {remote_of(c), c}});
  EXPECT_EQ(payload.dump(), R"({"ids":[")" + remote_of(a) + R"(",")" + remote_of(b) + R"(",")" +
                                remote_of(c) + R"("],"messages":[)" + std::to_string(a) + "," +
                                std::to_string(b) + "," + std::to_string(c) + "]}");
  EXPECT_EQ(delete_forever::payload_of({}).dump(), R"({"ids":[],"messages":[]})");

  // The middle element is no key. It is dropped before the lists are paired, so the keys a and b
  // meet the first two ids, and the third id is left without a partner.
  json short_of_one = payload;
  short_of_one["messages"] = {a, "x", b};
  auto kept = read_job(db(), [&](const store::Connection& conn) {
    return delete_forever::still_spam(conn, short_of_one);
  });
  ASSERT_THAT(kept, IsOk());
  // Pairing by the original positions would have joined b with the id of c, and a check on one
  // message would then have allowed the deletion of another.
  EXPECT_EQ(*kept, (std::vector<delete_forever::Pair>{{remote_of(a), a}, {remote_of(b), b}}));

  // An array, a text in place of the list, a missing list and a bare number: each must read as an
  // empty payload, not throw, since a stored payload can hold anything.
  for (const json& odd : {json::array(), json{{"ids", "x"}}, json{{"messages", {a}}}, json(3)}) {
    SCOPED_TRACE(odd.dump());
    EXPECT_TRUE(delete_forever::remote_ids(odd).empty());
    auto none = read_job(
        db(), [&](const store::Connection& conn) { return delete_forever::still_spam(conn, odd); });
    EXPECT_THAT(none, IsOkAndHolds(::testing::IsEmpty()));
  }
  EXPECT_EQ(delete_forever::remote_ids(json{{"ids", {"r1", 2, "r3"}}}),
            (std::vector<std::string>{"r1", "r3"}));
  (void)ca;
  (void)cb;
  (void)cc;
}

// A done job marks what is still live in its own mailbox; a message deleted before, or of
// another mailbox, is passed over and the rest go on.
TEST_F(WritebackStateTest, ADoneDeletionPassesOverWhatIsGoneOrElsewhere) {
  add_account(2);
  auto [gone, c1] = mail({.thread = "d", .labels = {"SPAM"}});
  auto [live, c2] = mail({.thread = "d", .at = 2, .labels = {"SPAM"}});
  auto [elsewhere, c3] = mail({.account = 2, .thread = "e", .labels = {"SPAM"}});
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(gone));
  auto done = write_job(db(), [&](store::WriteTx& tx) -> Result<bool> {
    // The live message stands last, behind a deleted one, a text and one of account 2. It is
    // marked only if each of the three before it is skipped without ending the loop.
    ORVEL_TRY_VOID(
        delete_forever::after_done(tx, 1, json{{"messages", {gone, "x", elsewhere, live}}}));
    return true;
  });
  ASSERT_THAT(done, IsOk());
  // The earlier time of deletion is kept; writing it again would change when the message appears
  // to have been deleted.
  EXPECT_EQ(count("SELECT deleted_at FROM message WHERE id = " + std::to_string(gone)), 5);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NULL AND id = " +
                  std::to_string(elsewhere)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE deleted_at IS NOT NULL AND id = " +
                  std::to_string(live)),
            1);
  (void)c1;
  (void)c2;
  (void)c3;
}

// A message key past the signed 64-bit range names no message: read as a signed key it would
// wrap to another row's (here the one stored under -1).
TEST_F(WritebackStateTest, DeletionPayloadKeysPastTheSignedRangeNameNoMessage) {
  auto [m, conversation] = mail({.thread = "w", .labels = {"SPAM"}});
  // A copy of the Spam message stored under the key -1, with a provider id of its own.
  const std::string source = std::to_string(m);
  // Goes through a temporary table so that the copy takes all columns of the message whatever they
  // are. The key and the provider id are changed before it is put back, and the labels are copied
  // too, so that the row under -1 really counts as Spam.
  exec("CREATE TEMP TABLE neg AS SELECT * FROM message WHERE id = " + source +
       "; UPDATE neg SET id = -1, remote_id = 'neg'; INSERT INTO message SELECT * FROM neg; "
       "INSERT INTO message_label(message_id, label_id) SELECT -1, label_id FROM message_label "
       "WHERE message_id = " +
       source + "; DROP TABLE neg;");
  // 18446744073709551615 is 2^64 - 1. Converted to a signed 64-bit key it becomes -1, and its id
  // "neg" matches the copy, so a reader without a range check would find a complete and plausible
  // pair.
  const json wrapped = json::parse(R"({"ids":["neg"],"messages":[18446744073709551615]})");
  auto kept = read_job(db(), [&](const store::Connection& conn) {
    return delete_forever::still_spam(conn, wrapped);
  });
  EXPECT_THAT(kept, IsOkAndHolds(::testing::IsEmpty()));
  // The completion reads the keys by itself and needs the same check; the earlier one does not
  // cover it.
  auto done = write_job(db(), [&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(delete_forever::after_done(tx, 1, wrapped));
    return true;
  });
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = -1 AND deleted_at IS NULL"), 1);
  (void)conversation;
}

// A job names its action only by a UUID.
TEST_F(WritebackStateTest, AJobNamesItsActionOnlyByAUuid) {
  const std::string uuid = ActionId::generate().to_string();
  struct Case {
    std::string action;  // SQL value
    bool named;
  };
  const Case cases[] = {{"'" + uuid + "'", true}, {"''", false}, {"'not-a-uuid'", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The job always gets the key 9, so the old one is deleted first and the lookup below can use
    // a fixed number.
    exec(
        "DELETE FROM remote_job; INSERT INTO remote_job(id, account_id, kind, payload_json, "
        "action_id, state, next_at) VALUES (9, 1, 'gmail_delete_forever', '{}', " +
        c.action + ", 'pending', 0)");
    auto got = read_job(
        db(), [&](const store::Connection& conn) { return delete_forever::job_action(conn, 9); });
    EXPECT_THAT(got, IsOkAndHolds(c.named ? std::optional<std::string>(uuid) : std::nullopt));
  }
  // A job that does not exist gives no action as well. It is an empty answer and not an error, so
  // the caller cannot tell it from a job without a usable action id.
  auto missing = read_job(
      db(), [&](const store::Connection& conn) { return delete_forever::job_action(conn, 10); });
  EXPECT_THAT(missing, IsOkAndHolds(std::optional<std::string>()));
}

// ---- erase ---------------------------------------------------------------------------------

TEST_F(WritebackStateTest, EraseLeavesNoActionDataOfTheAccountButKeepsSharedActions) {
  add_account(2);
  auto [m1, c1] = both({});
  auto [m2, c2] = both({.account = 2, .thread = "other"});
  ASSERT_THAT(apply(on_messages(kind::Star{}, {m1})), IsOk());
  // This action touches a message of each account. Erasing account 1 must take its part out of the
  // record and leave the rest, as account 2 still needs its history and undo.
  auto shared = apply(on_messages(kind::Archive{}, {m1, m2}));
  ASSERT_THAT(shared, IsOk());
  ASSERT_THAT(apply(on_threads(kind::Pin{}, {c1})), IsOk());
  auto own2 = apply(on_messages(kind::Star{}, {m2}));
  ASSERT_THAT(own2, IsOk());
  queue_job("gmail_filter_create", {{"from", "x@y.test"}}, ActionId::generate().to_string());
  auto done = write_job(db(), [](store::WriteTx& tx) { return erase::erase_account(tx, 1); });
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM remote_job WHERE account_id = 1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE account_ids_json = '[1]'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = '" + shared->action_id.to_string() + "'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = '" + own2->action_id.to_string() + "'"),
            1);
  // Effects of messages are keyed "<message>:<label>" and those of conversations by the bare key,
  // so both spellings are searched. The effects of the shared action on m1 have to be gone
  // although the action itself stays.
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE entity_key LIKE '" +
                  std::to_string(m1) + ":%' OR entity_key = '" + std::to_string(c1) + "'"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE entity_key LIKE '" +
                  std::to_string(m1) + ":%' OR entity_key = '" + std::to_string(c1) + "'"),
            0);
  EXPECT_GT(count("SELECT count(*) FROM action_effect WHERE entity_key LIKE '" +
                  std::to_string(m2) + ":%'"),
            0);
  (void)c2;
}

// The erase by the rows' keys: an action goes only when its account list is exactly this
// account's, spelled "[1]"; an action of another account that undid it stays and forgets
// what it undid; outbox rows go with their field versions and give their frozen MIME back,
// those without one too; the account's remote jobs, answers and auto-archive marks go.
TEST_F(WritebackStateTest, EraseMatchesTheAccountsRowsByTheirKeys) {
  add_account(2);
  auto [m1, c1] = both({});
  auto [m2, c2] = both({.account = 2, .thread = "other"});
  const std::string k1 = std::to_string(m1), k2 = std::to_string(m2);
  // Rows made by hand get numbers above 100, for actions in seq and for effects in ord. The checks
  // at the end use this to tell them from anything else in the tables.
  int seq = 100;
  // undo_of is pasted in as SQL, so a caller passes NULL or an id with its quotes. The account
  // list goes in as it is, which lets a test store an unusual spelling.
  auto action = [&](const std::string& id, const std::string& accounts,
                    const std::string& undo_of) {
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, undo_of, device_id, created_at) VALUES('" +
        id + "', " + std::to_string(++seq) + ", 'star', 'user', 'ui', '" + accounts +
        "', '{}', '{}', 'none', 'applied', " + undo_of + ", 'dev', 0)");
  };
  auto effect = [&](const std::string& action_id, const std::string& entity,
                    const std::string& key) {
    exec(
        "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
        "VALUES('" +
        action_id + "', " + std::to_string(++seq) + ", '" + entity + "', '" + key + "', 'f', 1)");
  };
  auto version = [&](const std::string& entity, const std::string& key) {
    exec("INSERT INTO field_version(entity, entity_key, field, version) VALUES('" + entity +
         "', '" + key + "', 'f', 1)");
  };
  action("own", "[1]", "NULL");
  effect("own", "message_label", k1 + ":3");
  // The same account in a different spelling. The erase compares text and does not parse the list,
  // so this action stays.
  action("spaced", "[ 1]", "NULL");
  // Belongs to account 2 but points at an action that is about to go. The pointer must be cleared,
  // or it would name a row that no longer exists.
  action("undoer", "[2]", "'own'");
  action("both", "[1,2]", "NULL");
  effect("both", "message_label", k1 + ":3");
  effect("both", "rsvp", k1);
  effect("both", "conversation_state", std::to_string(c1));
  effect("both", "message_label", k2 + ":3");
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES (81, x'0a', "
      "'mime', 3, 'complete', 1, 0)");
  // The blob is SQL text too: a key, or NULL for a row whose message was never frozen. Each outbox
  // row also gets a field version, which has to disappear together with it.
  auto outbox = [&](const std::string& id, std::int64_t account, const std::string& blob) {
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) VALUES('" +
        id + "', 'd', 1, " + std::to_string(account) + ", 1, '<" + id + "@x>', 's-" + id + "', " +
        blob + ", x'00', 0, 'sent', 'a', 0)");
    version("outbox", id);
  };
  outbox("o-frozen", 1, "81");
  outbox("o-plain", 1, "NULL");
  outbox("o-other", 2, "NULL");
  const auto job1 = queue_job("gmail_filter_create", {{"from", "x@y.test"}}, "a");
  const auto job2 = queue_job("gmail_filter_create", {{"from", "x@y.test"}}, "a", 2);
  version("remote_job", std::to_string(job1));
  version("remote_job", std::to_string(job2));
  version("rsvp", k1);
  version("rsvp", k2);
  version("otp_auto_archive", std::to_string(c1));
  version("otp_auto_archive", std::to_string(c2));

  ASSERT_THAT(write_job(db(), [](store::WriteTx& tx) { return erase::erase_account(tx, 1); }),
              IsOk());
  // "own" is gone. "undoer" is kept with its undo_of empty, and "both" is kept because its list
  // names a second account.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || ifnull(undo_of, '-'), ',') FROM (SELECT * "
                 "FROM action WHERE seq > 100 ORDER BY id)"),
            "both:-,spaced:-,undoer:-");
  // Of the four effects of "both", the label, answer and conversation rows that belong to account
  // 1 are removed and the one on m2 is left.
  EXPECT_EQ(text("SELECT group_concat(action_id || ':' || entity_key, ',') FROM action_effect "
                 "WHERE ord > 100"),
            "both:" + k2 + ":3");
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM outbox"), "o-other");
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 81"), 0);
  // One version per kind is left, and each belongs to account 2. Such rows have no account column
  // and must be matched by key, so a kind forgotten in the erase would show up here as an extra
  // entry.
  EXPECT_EQ(text("SELECT group_concat(entity || ':' || entity_key, ',') FROM (SELECT * FROM "
                 "field_version WHERE field = 'f' ORDER BY entity, entity_key)"),
            "otp_auto_archive:" + std::to_string(c2) +
                ",outbox:o-other,remote_job:" + std::to_string(job2) + ",rsvp:" + k2);

  // An account without action data: nothing to remove, and no failure.
  const auto before = count("SELECT count(*) FROM action") + count("SELECT count(*) FROM outbox") +
                      count("SELECT count(*) FROM field_version");
  ASSERT_THAT(write_job(db(), [](store::WriteTx& tx) { return erase::erase_account(tx, 3); }),
              IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM action") + count("SELECT count(*) FROM outbox") +
                count("SELECT count(*) FROM field_version"),
            before);
}

// The account list an action must carry to go with the account is the key in decimal, a
// leading "-" when negative, at either end of the 64-bit range too; any other spelling stays.
TEST_F(WritebackStateTest, EraseMatchesTheActionsAccountListSpelledInDecimal) {
  struct Case {
    std::int64_t account;
    std::string gone;
    std::vector<std::string> kept;
  };
  // The kept spellings are near misses: a space, a leading zero, a second account, a minus before
  // zero. The largest key is set against its floating point form, which a numeric comparison could
  // take for equal, and the smallest against its neighbour, which differs in the last digit.
  const Case cases[] = {
      {-4, "[-4]", {"[4]", "[ -4]", "[-04]", "[-4,5]"}},
      {0, "[0]", {"[-0]", "[00]"}},
      {std::numeric_limits<std::int64_t>::max(),
       "[9223372036854775807]",
       {"[9.223372036854776e18]"}},
      {std::numeric_limits<std::int64_t>::min(),
       "[-9223372036854775808]",
       {"[-9223372036854775807]"}},
  };
  int seq = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gone);
    exec("DELETE FROM action_effect; DELETE FROM action");
    std::vector<std::string> all = c.kept;
    all.push_back(c.gone);
    for (const auto& accounts : all) {
      const std::string id = "a" + std::to_string(++seq);
      exec(
          "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
          "params_json, undo_class, status, device_id, created_at) VALUES('" +
          id + "', " + std::to_string(seq) + ", 'star', 'user', 'ui', '" + accounts +
          "', '{}', '{}', 'none', 'applied', 'dev', 0)");
      // The effect's key names a message that is not the account's, so it can be removed only
      // along with its action. The count of effects below therefore follows the count of actions.
      exec(
          "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
          "VALUES('" +
          id + "', 1, 'message_label', '999999:1', 'f', 1)");
    }
    const std::int64_t account = c.account;
    ASSERT_THAT(
        write_job(db(), [&](store::WriteTx& tx) { return erase::erase_account(tx, account); }),
        IsOk());
    EXPECT_EQ(count("SELECT count(*) FROM action WHERE account_ids_json = '" + c.gone + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM action"), static_cast<std::int64_t>(c.kept.size()));
    EXPECT_EQ(count("SELECT count(*) FROM action_effect"),
              static_cast<std::int64_t>(c.kept.size()));
  }
}

// Each of the account's outbox rows gives back its own reference: two rows sharing one frozen
// message release it twice, and another account's row keeps its reference.
TEST_F(WritebackStateTest, EraseReleasesOneReferencePerOutboxRow) {
  add_account(2);
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES (83, x'0c', "
      "'mime', 3, 'complete', 3, 0)");
  for (const auto& [id, account] :
       {std::pair{"o-a", 1}, std::pair{"o-b", 1}, std::pair{"o-c", 2}}) {
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) VALUES('" +
        std::string(id) + "', 'd', 1, " + std::to_string(account) + ", 1, '<" + id + "@x>', 's-" +
        id + "', 83, x'00', 0, 'sent', 'a', 0)");
  }
  ASSERT_THAT(write_job(db(), [](store::WriteTx& tx) { return erase::erase_account(tx, 1); }),
              IsOk());
  // Three references less one for each of the two erased rows leaves 1, held by account 2's row.
  // Releasing once per distinct blob would leave 2 and the blob could never be freed.
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 83"), 1);
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM outbox"), "o-c");
}

// A failing statement ends the erase at once with the one database error: what the steps
// before it removed is gone inside the transaction, what the steps after it would remove is
// still there (the coordinator that owns the transaction rolls it back).
TEST_F(WritebackStateTest, AFailingEraseStatementStopsTheEraseThere) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* done;  // count that the steps before the failure brought to 0
    const char* left;  // count that the steps after it have not touched
  };
  // The cases also fix the order of the erase: an outbox row's versions go before the row, outbox
  // rows before remote jobs, remote jobs before actions, and an action's effects before the
  // action. Moving a step changes which counts are zero at the failure.
  const Case cases[] = {
      {"outbox rows", "BEFORE DELETE ON outbox",
       "SELECT count(*) FROM field_version WHERE entity = 'outbox'",
       "SELECT count(*) FROM remote_job WHERE account_id = 1"},
      {"remote jobs", "BEFORE DELETE ON remote_job",
       "SELECT count(*) FROM outbox WHERE account_id = 1",
       "SELECT count(*) FROM action WHERE account_ids_json = '[1]'"},
      {"actions", "BEFORE DELETE ON action",
       "SELECT count(*) FROM action_effect WHERE action_id = 'own'",
       "SELECT count(*) FROM action WHERE account_ids_json = '[1]'"},
  };
  exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES('own', 900, 'star', 'user', "
      "'ui', '[1]', '{}', '{}', 'none', 'applied', 'dev', 0)");
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
      "VALUES('own', 1, 'message_label', '999999:1', 'f', 1)");
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) VALUES('o-1', "
      "'d', 1, 1, 1, '<o-1@x>', 's-o-1', NULL, x'00', 0, 'sent', 'a', 0)");
  exec(
      "INSERT INTO field_version(entity, entity_key, field, version) VALUES('outbox', 'o-1', 'f', "
      "1)");
  queue_job("gmail_filter_create", {{"from", "x@y.test"}}, "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RAISE(ABORT) undoes the failing statement alone and leaves the transaction open, so the
    // counts can still be taken inside it. The trigger is temporary and dropped after each case.
    exec(std::string("CREATE TEMP TRIGGER held ") + c.trigger +
         " BEGIN SELECT RAISE(ABORT, 'held'); END");
    ::orvel::testing::LogCapture logs;
    std::int64_t done = -1;
    std::int64_t left = -1;
    // The counts are read between the failure and the end of the job. Returning the error makes
    // the job roll back, after which the rows removed so far would be there again; that also gives
    // the next case its full set of rows.
    auto got = write_job(db(), [&](store::WriteTx& tx) -> Result<void> {
      auto erased = erase::erase_account(tx, 1);
      // The -1 stands for a count that gave no value, so a query that finds nothing cannot pass
      // for the expected 0.
      done = tx.conn().query_int64(c.done).value().value_or(-1);
      left = tx.conn().query_int64(c.left).value().value_or(-1);
      return erased;
    });
    exec("DROP TRIGGER held");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::kInternal);
    EXPECT_EQ(got.error().message, "database error");
    EXPECT_TRUE(logs.find("actions sql error").has_value());
    EXPECT_EQ(done, 0);
    EXPECT_EQ(left, 1);
  }
}

// A mail blob the erase cannot release ends the erase with the store's error and rolls it
// back: reported as done, the account's outgoing mail would stay in a blob nobody names.
TEST_F(WritebackStateTest, AnEraseThatCannotReleaseAMailBlobFailsAndKeepsEverything) {
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES (82, x'0b', "
      "'mime', 3, 'complete', 1, 0)");
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) "
      "VALUES('o-held', "
      "'d', 1, 1, 1, '<o-held@x>', 's-o-held', 82, x'00', 0, 'sent', 'a', 0)");
  // The trigger watches the count of this one blob, so the release is what fails and nothing else
  // in the erase is disturbed.
  exec(
      "CREATE TEMP TRIGGER held_blob BEFORE UPDATE OF refcount ON blob WHEN old.id = 82 "
      "BEGIN SELECT RAISE(ABORT, 'held'); END");
  auto done = write_job(db(), [](store::WriteTx& tx) { return erase::erase_account(tx, 1); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, ErrorCode::kInternal);
  // The outbox row is back and still holds its reference, so a later erase can find the blob
  // through it and try again.
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE id = 'o-held'"), 1);
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = 82"), 1);
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

TEST_F(WritebackStateTest, TheRuntimesStartUpReads) {
  // Passes each start-up query a read connection, so the same line serves functions with different
  // result types.
  auto read = [&](auto f) { return db().read([&](const store::Connection& c) { return f(c); }); };
  // Without an account there is nothing to carry over, whatever the marks say.
  exec("DELETE FROM account");
  EXPECT_THAT(read(runtime_jobs::carry_overs_pending), ::orvel::testing::IsOkAndHolds(false));
  // With no message stored the largest key is 0, not an error or an empty value.
  EXPECT_THAT(read(runtime_jobs::max_message_id), ::orvel::testing::IsOkAndHolds(0));
  add_account(3);
  add_account(2);
  add_account(4);
  exec("UPDATE account SET ord = 1 WHERE id = 3");
  exec("UPDATE account SET status = 'removing' WHERE id = 4");
  // Account 4 is being removed and is not started, but the retention list just below still
  // includes it, because its stored data is there until the removal ends. Account 3 was added
  // first and has ord 1, yet it comes after 2 in both lists.
  EXPECT_THAT(read(runtime_jobs::startup_account_ids),
              ::orvel::testing::IsOkAndHolds(std::vector<std::int64_t>{2, 3}));
  EXPECT_THAT(read(runtime_jobs::retention_account_ids),
              ::orvel::testing::IsOkAndHolds(std::vector<std::int64_t>{2, 3, 4}));
  // Sets five marks and leaves one out. A single missing mark keeps the carry-overs pending, and
  // only the sixth, written below, ends them.
  for (const char* mark : {"settings.aiFeaturesOff.r3", "assist.emptyAiDraftsCleanup.r4",
                           "triage.oneLinerGlanceable.v1", "people.relay_names_repaired",
                           "people.sender_names_repaired"}) {
    exec(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('") + mark + "', '1')");
  }
  EXPECT_THAT(read(runtime_jobs::carry_overs_pending), ::orvel::testing::IsOkAndHolds(true));
  exec("INSERT OR REPLACE INTO meta(key, value) VALUES('sync.previewRepair.signature.v1', '1')");
  EXPECT_THAT(read(runtime_jobs::carry_overs_pending), ::orvel::testing::IsOkAndHolds(false));
  auto [m, c] = both({.account = 2});
  EXPECT_THAT(read(runtime_jobs::max_message_id), ::orvel::testing::IsOkAndHolds(m));
}

// A message already stored changes nothing, even starred; one fetched on demand still pins its
// starred conversation; a reply after the no-reply return clears that return, once.
TEST_F(WritebackStateTest, OnlyNewMessagesPinAndARepliedReturnIsCleared) {
  auto [m, c] = both({.labels = {"INBOX", "STARRED"}});
  HookEvent old = arrived(m, c, std::nullopt);
  // The event now speaks of a message stored earlier. The conversation stays unpinned although the
  // message is starred, so a pin the user has removed does not come back with each new report.
  std::get<HookEvent::Message>(old.value).payload.metadata = false;
  ASSERT_THAT(ingest({old}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kPinnedAt).is_null());
  // A fetch on demand is still the first time this message is stored, so its star pins the
  // conversation, even though such a fetch wakes no snooze and resets no override.
  ASSERT_THAT(ingest({arrived(m, c, std::nullopt, false, "hydrate:x")}), IsOk());
  EXPECT_TRUE(col(c, states::Col::kPinnedAt).is_number());
  // The state after the waiting time ran out: the conversation came back as unanswered, with the
  // time of its return.
  exec(
      "UPDATE conversation_state SET track_status = 'no_reply', track_returned_at = 5 WHERE "
      "conversation_id = " +
      std::to_string(c));
  const HookEvent reply{
      HookEvent::ReplyDetected{{contract::ids::AccountId(1), contract::ids::ThreadId(c),
                                contract::ids::MessageId(m), contract::ids::ParticipantId(1)}}};
  // A late reply still counts. The status goes from no_reply to replied and the return time is
  // cleared, or the conversation would go on being shown as unanswered.
  ASSERT_THAT(ingest({reply}), IsOk());
  EXPECT_EQ(col(c, states::Col::kTrackStatus), "replied");
  EXPECT_TRUE(col(c, states::Col::kTrackReturnedAt).is_null());
  // The second delivery meets the status "replied" and queues nothing, so the notifier gets a
  // single note after the pass.
  ASSERT_THAT(ingest({reply}), IsOk());
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(notifier_->take().size(), 1u);
}

}  // namespace
}  // namespace orvel::actions::testing
