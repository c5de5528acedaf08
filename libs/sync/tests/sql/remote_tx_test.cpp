// The forwarding transactions: every operation reaches the same operation on the serving
// side (or the wrapped transaction) with owned copies of its arguments; calls wait for their
// typed reply, fires do not; a closed exchange or a reply of another type is reported, never
// mistaken.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orvel/sync/probe.h"
#include "orvel/testing/sync_fixture.h"
#include "sql/remote_tx.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;

// The serving side's transaction in these tests: it records which operation ran, in order,
// and answers each with an empty success.
class CallLog : public SyncTx {
 public:
  // Names in the order in which the operations ran. Behind a Serving object the serving thread
  // appends to this list, so a test joins that thread before it reads the list.
  std::vector<std::string> calls;

// The operation list applies this macro to each of its entries. The args parameter arrives with
// its own parentheses, so forward_as_tuple followed by args is a complete call, whose one use is
// to mark the parameters as used. Returning R() gives a default-constructed success, and it also
// compiles where R is void.
#define ORVEL_TEST_RECORD(R, name, params, args) \
  R name params override {                       \
    (void)std::forward_as_tuple args;            \
    calls.emplace_back(#name);                   \
    return R();                                  \
  }
  // Generating the overrides from the shared list keeps this class complete: an operation added to
  // the list is recorded here without further work.
  ORVEL_SYNC_TX_OPERATIONS(ORVEL_TEST_RECORD)
#undef ORVEL_TEST_RECORD
};

// The same, keeping the arguments of a few operations and giving answers of its own.
class RecordingTx final : public CallLog {
 public:
  // Arguments written out as text in call order. They are owned strings because string and byte
  // views are valid only while the call that passed them runs.
  std::vector<std::string> seen;
  std::vector<HookEvent> events;

  // The qualified call to the base logs the name without dispatching back to this override, so
  // calls stays complete for the overridden operations too. The fixed answer 41 differs from a
  // default id, which lets a test see that the result really came from here.
  Result<ThreadId> conversation(AccountId account, std::string_view remote_id) override {
    (void)CallLog::conversation(account, remote_id);
    seen.push_back(account.to_string() + "/" + std::string(remote_id));
    return ThreadId(41);
  }
  Result<ParticipantId> participant(std::string_view address,
                                    std::optional<std::string_view> name) override {
    (void)CallLog::participant(address, name);
    // A missing name is written as "-", so it cannot be taken for an empty one.
    seen.push_back(std::string(address) + "/" + std::string(name.value_or("-")));
    return ParticipantId(17);
  }
  Result<void> put_raw(MessageId id, ByteView bytes) override {
    (void)CallLog::put_raw(id, bytes);
    seen.push_back(id.to_string() + "/" + std::string(bytes.begin(), bytes.end()));
    return {};
  }
  Result<std::uint64_t> retain_remote_contacts(AccountId account,
                                               const std::set<std::string>& keep) override {
    (void)CallLog::retain_remote_contacts(account, keep);
    // A std::set iterates in sorted order, so the entries always land here in the same order,
    // whatever the order of insertion was.
    seen.insert(seen.end(), keep.begin(), keep.end());
    // The answer depends on the argument: two keys give 2, which shows that the whole set arrived.
    return keep.size();
  }
  void emit(HookEvent event) override {
    // The base gets its copy first. After the move below, the event would have nothing dependable
    // left to pass on.
    CallLog::emit(event);
    events.push_back(std::move(event));
  }
};

// Serves one transaction on its own thread, the way the store's job does.
class Serving {
 public:
  // The transaction is held by reference and used on the new thread, so it must outlive this
  // object or at least the join.
  explicit Serving(SyncTx& tx)
      : thread_([this, &tx] {
          // The result is stored before the replies are closed. The close then releases a caller
          // that still waits for an answer, since none can come after serve has returned.
          finished_ = serve(tx, *requests_, *replies_);
          replies_->close();
        }) {}
  // Destroying a std::thread that is still joinable ends the program, so the destructor joins even
  // when a test did not get that far.
  ~Serving() { join(); }
  void join() {
    // Closing the requests lets serve end when no finish request was sent; without it the join
    // could wait forever. Requests queued before the close are still handled, which the tests rely
    // on when they send kFinish, join at once and expect finished() to be true.
    requests_->close();
    // The check makes a second join harmless, as happens when a test joins and the destructor
    // follows.
    if (thread_.joinable()) thread_.join();
  }
  // True only if serve ended through a finish request. Read it after join(), because until then
  // the serving thread may not have set it.
  bool finished() const { return finished_; }
  std::shared_ptr<RequestChannel> requests() const { return requests_; }
  std::shared_ptr<ReplyChannel> replies() const { return replies_; }

 private:
  std::shared_ptr<RequestChannel> requests_ = std::make_shared<RequestChannel>();
  std::shared_ptr<ReplyChannel> replies_ = std::make_shared<ReplyChannel>();
  // Atomic because the serving thread writes it and the test thread reads it.
  std::atomic<bool> finished_ = false;
  // Must stay the last member. Members are built in the order of declaration, and the thread
  // starts using the channels and the flag as soon as it is built.
  std::thread thread_;
};

// Calls each operation once, in the order of kOperationOrder, on whichever forwarding transaction
// is under test. A new operation needs a call here and its name at the same place in that list.
// The checks are EXPECT, not ASSERT, so one failure does not cut off the calls after it, and the
// streamed name tells which one failed.
void call_every_operation(SyncTx& tx) {
  std::string text = "remote";
  Bytes bytes{1, 2, 3};
  // The lists have elements so that forwarding them has something to copy.
  std::vector<MessageId> message_ids{MessageId(1), MessageId(2)};
  std::vector<LabelId> label_ids{LabelId(3)};
  std::vector<RecipientRow> recipients(2);
  std::vector<AttachmentRow> attachments(1);
  std::vector<std::string> texts{"a", "b"};
  std::set<std::string> text_set{"x"};
  EXPECT_TRUE(tx.accounts().has_value()) << "accounts";
  // has_value() looks at the Result alone. CallLog answers with an empty optional or an empty list
  // where the type has one, and that still counts as success.
  EXPECT_TRUE(tx.account(AccountId(7)).has_value()) << "account";
  EXPECT_TRUE(tx.put_account(AccountRow{}).has_value()) << "put_account";
  EXPECT_TRUE(tx.delete_account(AccountId(7)).has_value()) << "delete_account";
  EXPECT_TRUE(tx.context_groups().has_value()) << "context_groups";
  EXPECT_TRUE(tx.put_context_group(ContextGroupRow{}).has_value()) << "put_context_group";
  EXPECT_TRUE(tx.delete_context_group(ContextGroupId(2)).has_value()) << "delete_context_group";
  EXPECT_TRUE(tx.cursor(AccountId(7)).has_value()) << "cursor";
  EXPECT_TRUE(tx.put_cursor(CursorRow{}).has_value()) << "put_cursor";
  EXPECT_TRUE(tx.labels(AccountId(7)).has_value()) << "labels";
  EXPECT_TRUE(tx.put_label(LabelRow{}).has_value()) << "put_label";
  EXPECT_TRUE(tx.delete_label(LabelId(3)).has_value()) << "delete_label";
  EXPECT_TRUE(tx.label_counts(LabelId(3), LabelId(3)).has_value()) << "label_counts";
  EXPECT_TRUE(tx.identities(AccountId(7)).has_value()) << "identities";
  EXPECT_TRUE(tx.put_identity(IdentityRow{}).has_value()) << "put_identity";
  EXPECT_TRUE(tx.delete_identity(IdentityId(4)).has_value()) << "delete_identity";
  EXPECT_TRUE(tx.conversation(AccountId(7), text).has_value()) << "conversation";
  EXPECT_TRUE(tx.set_conversation_subject(ThreadId(5), text).has_value())
      << "set_conversation_subject";
  EXPECT_TRUE(tx.message(MessageId(9)).has_value()) << "message";
  EXPECT_TRUE(tx.message_by_remote(AccountId(7), text).has_value()) << "message_by_remote";
  EXPECT_TRUE(tx.insert_message(MessageRow{}).has_value()) << "insert_message";
  EXPECT_TRUE(tx.update_message(MessageRow{}).has_value()) << "update_message";
  EXPECT_TRUE(tx.messages_in_state(AccountId(7), BodyState::kRaw, MessageFilter{}, 11).has_value())
      << "messages_in_state";
  EXPECT_TRUE(tx.stale_label_messages(AccountId(7), 11).has_value()) << "stale_label_messages";
  EXPECT_TRUE(tx.message_index(AccountId(7)).has_value()) << "message_index";
  EXPECT_TRUE(tx.message_window_index(AccountId(7)).has_value()) << "message_window_index";
  EXPECT_TRUE(tx.trim_protection(AccountId(7), 13).has_value()) << "trim_protection";
  EXPECT_TRUE(tx.delete_messages(message_ids).has_value()) << "delete_messages";
  EXPECT_TRUE(tx.conversation_messages(ThreadId(5)).has_value()) << "conversation_messages";
  EXPECT_TRUE(tx.message_labels(MessageId(9)).has_value()) << "message_labels";
  EXPECT_TRUE(tx.set_message_labels(MessageId(9), label_ids).has_value()) << "set_message_labels";
  EXPECT_TRUE(tx.recipients(MessageId(9)).has_value()) << "recipients";
  EXPECT_TRUE(tx.set_recipients(MessageId(9), recipients).has_value()) << "set_recipients";
  EXPECT_TRUE(tx.messages_by_rfc_id(text).has_value()) << "messages_by_rfc_id";
  EXPECT_TRUE(tx.participant(text, std::optional<std::string_view>(text)).has_value())
      << "participant";
  EXPECT_TRUE(tx.sender_participant(text, std::optional<std::string_view>(text)).has_value())
      << "sender_participant";
  EXPECT_TRUE(tx.participant_value(ParticipantId(6)).has_value()) << "participant_value";
  EXPECT_TRUE(tx.bump_sent_recipient(AccountId(7), ParticipantId(6), 13).has_value())
      << "bump_sent_recipient";
  EXPECT_TRUE(tx.sent_recipient(AccountId(7), ParticipantId(6)).has_value()) << "sent_recipient";
  EXPECT_TRUE(tx.sent_archived_at(AccountId(7), text).has_value()) << "sent_archived_at";
  EXPECT_TRUE(tx.logical(12).has_value()) << "logical";
  EXPECT_TRUE(tx.put_logical(LogicalRow{}).has_value()) << "put_logical";
  EXPECT_TRUE(tx.put_body(MessageId(9), BodyRow{}).has_value()) << "put_body";
  EXPECT_TRUE(tx.body(MessageId(9)).has_value()) << "body";
  EXPECT_TRUE(tx.put_raw(MessageId(9), bytes).has_value()) << "put_raw";
  EXPECT_TRUE(tx.raw(MessageId(9)).has_value()) << "raw";
  EXPECT_TRUE(tx.put_attachments(MessageId(9), attachments).has_value()) << "put_attachments";
  EXPECT_TRUE(tx.attachments(MessageId(9)).has_value()) << "attachments";
  EXPECT_TRUE(tx.attachment_by_id(AttachmentId(8)).has_value()) << "attachment_by_id";
  EXPECT_TRUE(tx.put_attachment_blob(MessageId(9), text, bytes).has_value())
      << "put_attachment_blob";
  EXPECT_TRUE(tx.attachment_blob(MessageId(9), text).has_value()) << "attachment_blob";
  EXPECT_TRUE(tx.put_inline_image(MessageId(9), text, text, bytes).has_value())
      << "put_inline_image";
  EXPECT_TRUE(tx.release_inline_images(MessageId(9)).has_value()) << "release_inline_images";
  EXPECT_TRUE(tx.fts_put(MessageId(9), FtsRow{}).has_value()) << "fts_put";
  EXPECT_TRUE(tx.fts_delete(MessageId(9)).has_value()) << "fts_delete";
  EXPECT_TRUE(tx.put_remote_contact(AccountId(7), text, text, text).has_value())
      << "put_remote_contact";
  EXPECT_TRUE(tx.remote_contact_count(AccountId(7)).has_value()) << "remote_contact_count";
  EXPECT_TRUE(tx.delete_remote_contact(AccountId(7), text).has_value()) << "delete_remote_contact";
  EXPECT_TRUE(tx.retain_remote_contacts(AccountId(7), text_set).has_value())
      << "retain_remote_contacts";
  EXPECT_TRUE(tx.calendars(std::optional<AccountId>(AccountId(7))).has_value()) << "calendars";
  EXPECT_TRUE(tx.calendar(CalendarId(10)).has_value()) << "calendar";
  EXPECT_TRUE(tx.put_calendar(CalendarRow{}).has_value()) << "put_calendar";
  EXPECT_TRUE(tx.put_event(EventRow{}).has_value()) << "put_event";
  EXPECT_TRUE(tx.put_event_if_changed(EventRow{}).has_value()) << "put_event_if_changed";
  EXPECT_TRUE(tx.delete_event(CalendarId(10), text).has_value()) << "delete_event";
  EXPECT_TRUE(tx.event_spans(CalendarId(10)).has_value()) << "event_spans";
  EXPECT_TRUE(tx.event_fingerprints(CalendarId(10)).has_value()) << "event_fingerprints";
  EXPECT_TRUE(tx.event_priors(CalendarId(10), std::optional<std::vector<std::string>>(texts), 13)
                  .has_value())
      << "event_priors";
  EXPECT_TRUE(tx.delete_calendar(CalendarId(10)).has_value()) << "delete_calendar";
  EXPECT_TRUE(tx.series_missing(CalendarId(10), 12).has_value()) << "series_missing";
  EXPECT_TRUE(tx.put_series(CalendarId(10), text, texts, std::optional<std::string_view>(text),
                            std::optional<std::string_view>(text), 13)
                  .has_value())
      << "put_series";
  EXPECT_TRUE(tx.drop_series_masters(CalendarId(10), texts).has_value()) << "drop_series_masters";
  EXPECT_TRUE(tx.retain_series(CalendarId(10)).has_value()) << "retain_series";
  EXPECT_TRUE(tx.pending_intents(AccountId(7)).has_value()) << "pending_intents";
  EXPECT_TRUE(tx.settings_patch(kernel::Caller::system(), SettingsPatchInput{}).has_value())
      << "settings_patch";
  // The touch operations return nothing, so there is no result to check. Whether they arrived
  // shows only in the list of recorded calls.
  tx.touch_conversation(ThreadId(5));
  tx.touch_sender(ParticipantId(6));
  tx.touch_account(AccountId(7));
  // These two calls stand between operations without a reply, so the recorded order also shows
  // that both kinds travel in one sequence.
  EXPECT_TRUE(tx.record_gate_since(AccountId(7), 13).has_value()) << "record_gate_since";
  EXPECT_TRUE(tx.remembered_hue(text).has_value()) << "remembered_hue";
  tx.enqueue_job(JobKind::kEmbed, text, std::uint8_t{2}, 12);
  // The Probe test expects to find exactly this topic and this account noted, so a change here
  // must be made there as well.
  tx.changed(Topic::kLabel, std::optional<AccountId>(AccountId(7)));
  tx.emit(HookEvent{});
  // A call that waits for its reply comes last. Requests are served in order, so its answer means
  // that the fires sent before it have run.
  EXPECT_TRUE(tx.rev().has_value()) << "rev";
}

// The expected sequence for both forwarding transactions. Each entry must be spelled as the
// operation's own name, because CallLog records the name as the macro turns it into text.
constexpr const char* kOperationOrder[] = {"accounts",
                                           "account",
                                           "put_account",
                                           "delete_account",
                                           "context_groups",
                                           "put_context_group",
                                           "delete_context_group",
                                           "cursor",
                                           "put_cursor",
                                           "labels",
                                           "put_label",
                                           "delete_label",
                                           "label_counts",
                                           "identities",
                                           "put_identity",
                                           "delete_identity",
                                           "conversation",
                                           "set_conversation_subject",
                                           "message",
                                           "message_by_remote",
                                           "insert_message",
                                           "update_message",
                                           "messages_in_state",
                                           "stale_label_messages",
                                           "message_index",
                                           "message_window_index",
                                           "trim_protection",
                                           "delete_messages",
                                           "conversation_messages",
                                           "message_labels",
                                           "set_message_labels",
                                           "recipients",
                                           "set_recipients",
                                           "messages_by_rfc_id",
                                           "participant",
                                           "sender_participant",
                                           "participant_value",
                                           "bump_sent_recipient",
                                           "sent_recipient",
                                           "sent_archived_at",
                                           "logical",
                                           "put_logical",
                                           "put_body",
                                           "body",
                                           "put_raw",
                                           "raw",
                                           "put_attachments",
                                           "attachments",
                                           "attachment_by_id",
                                           "put_attachment_blob",
                                           "attachment_blob",
                                           "put_inline_image",
                                           "release_inline_images",
                                           "fts_put",
                                           "fts_delete",
                                           "put_remote_contact",
                                           "remote_contact_count",
                                           "delete_remote_contact",
                                           "retain_remote_contacts",
                                           "calendars",
                                           "calendar",
                                           "put_calendar",
                                           "put_event",
                                           "put_event_if_changed",
                                           "delete_event",
                                           "event_spans",
                                           "event_fingerprints",
                                           "event_priors",
                                           "delete_calendar",
                                           "series_missing",
                                           "put_series",
                                           "drop_series_masters",
                                           "retain_series",
                                           "pending_intents",
                                           "settings_patch",
                                           "touch_conversation",
                                           "touch_sender",
                                           "touch_account",
                                           "record_gate_since",
                                           "remembered_hue",
                                           "enqueue_job",
                                           "changed",
                                           "emit",
                                           "rev"};

TEST(RemoteTx, EveryOperationReachesTheSameOperationInOrder) {
  RecordingTx served;
  Serving serving(served);
  {
    RemoteTx tx(serving.requests(), serving.replies());
    call_every_operation(tx);
    // The finish request is queued behind the operations, so serve handles all of them before it
    // returns true.
    serving.requests()->send({TxRequest::Kind::kFinish, {}});
  }
  // The recorded calls belong to the serving thread until it has ended, so the join comes before
  // the comparison.
  serving.join();
  EXPECT_TRUE(serving.finished());
  // An operation dropped from both the list and call_every_operation would still compare equal.
  // The fixed count makes such a change visible.
  ASSERT_EQ(std::size(kOperationOrder), 84u);
  EXPECT_THAT(served.calls, ElementsAreArray(kOperationOrder));
}

TEST(Probe, EveryOperationReachesTheInnerTransactionInOrder) {
  CallLog inner;
  std::vector<Topic> topics;
  std::vector<AccountId> accounts;
  // The probe fills both vectors as the operations pass through it. No second thread is involved
  // here, so everything can be read directly after the calls.
  engine::Probe probe(inner, topics, accounts);
  call_every_operation(probe);
  EXPECT_THAT(inner.calls, ElementsAreArray(kOperationOrder));
  // Of all the operations called, only changed() leaves an entry: writes such as put_label and the
  // call to touch_account add nothing to either vector.
  EXPECT_THAT(topics, ElementsAre(Topic::kLabel)) << "the change it watches is noted too";
  EXPECT_THAT(accounts, ElementsAre(AccountId(7)));
}

TEST(RemoteTx, ArgumentsAreOwnedCopiesAndResultsComeBack) {
  RecordingTx served;
  Serving serving(served);
  {
    RemoteTx tx(serving.requests(), serving.replies());
    std::string remote = "thread-1";
    // 41 is the answer of RecordingTx, so the value has crossed the exchange and was not made up
    // on the calling side.
    EXPECT_THAT(tx.conversation(AccountId(3), remote), IsOkAndHolds(ThreadId(41)));
    std::string name = "Ann";
    EXPECT_THAT(tx.participant("ann@example.com", name), IsOkAndHolds(ParticipantId(17)));
    Bytes raw{'r', 'a', 'w'};
    EXPECT_THAT(tx.put_raw(MessageId(2), raw), IsOk());
    std::set<std::string> keep{"c1", "c2"};
    EXPECT_THAT(tx.retain_remote_contacts(AccountId(3), keep), IsOkAndHolds(2u));
    // A fire's arguments are copied when it is sent: changing them afterwards changes
    // nothing on the serving side.
    kernel::LabelsObserved observed;
    observed.history_id = "100";
    HookEvent event{HookEvent::LabelsObserved{observed}};
    tx.emit(event);
    // Changes the caller's event after it was sent. If the request only referred to it, the
    // serving side could see "999".
    std::get<HookEvent::LabelsObserved>(event.value).payload.history_id = "999";
    remote = "changed";
    EXPECT_THAT(tx.rev(), IsOk());  // answered only after the fire before it ran
    // This can be read before the join because the reply to rev() came after the event was stored,
    // and no request sent since then could touch the list.
    EXPECT_EQ(served.events.size(), 1u);
  }
  // No finish request was sent here. The join closes the request channel and serve ends that way,
  // which is why finished() is not checked.
  serving.join();
  // One entry for each of the first three calls, then one for each key of the set: account 3 with
  // "thread-1" gives "3/thread-1", and message 2 with its three bytes gives "2/raw".
  EXPECT_THAT(served.seen, ElementsAre("3/thread-1", "ann@example.com/Ann", "2/raw", "c1", "c2"));
  ASSERT_EQ(served.events.size(), 1u);
  // Still the value from the time of sending, although the caller has set "999" since.
  EXPECT_EQ(std::get<HookEvent::LabelsObserved>(served.events[0].value).payload.history_id, "100");
}

TEST(RemoteTx, ClosedExchangeAbortsCallsAndDropsFires) {
  RecordingTx served;
  auto requests = std::make_shared<RequestChannel>();
  auto replies = std::make_shared<ReplyChannel>();
  // Both channels are closed before the transaction exists, so its first call already meets a
  // closed exchange and must return an error and not wait for a reply.
  requests->close();
  replies->close();
  {
    RemoteTx tx(requests, replies);
    EXPECT_THAT(tx.labels(AccountId(1)), ErrorIs(SyncStoreTextIs("sync transaction aborted")));
    // An operation without a reply has no way to report the closed exchange. The caller learns of
    // it from the next call that returns a result, here rev().
    tx.touch_account(AccountId(1));  // returns normally
    EXPECT_THAT(tx.rev(), ErrorIs(SyncStoreTextIs("sync transaction aborted")));
  }
  // Serving the exchange now would run whatever had been queued on it: nothing was.
  EXPECT_FALSE(serve(served, *requests, *replies));
  // serve returned false because the channel was closed without a finish request, and the dropped
  // touch_account left no trace either.
  EXPECT_TRUE(served.calls.empty());
}

TEST(RemoteTx, ServingSideGoneBeforeTheReplyAborts) {
  auto requests = std::make_shared<RequestChannel>();
  auto replies = std::make_shared<ReplyChannel>();
  // Stands in for a serving side that ends halfway: the request is taken off the channel, so
  // sending succeeds and the caller is left waiting for a reply.
  std::thread quits([&] {
    (void)requests->recv();  // takes the call and ends without answering
    replies->close();
  });
  RemoteTx tx(requests, replies);
  // The error is the same as for a request that could not be sent at all, so a caller cannot tell
  // from it whether the operation was taken up.
  EXPECT_THAT(tx.account(AccountId(1)), ErrorIs(SyncStoreTextIs("sync transaction aborted")));
  // The thread uses the local channels by reference and must end before they go out of scope.
  quits.join();
}

TEST(RemoteTx, ReplyOfAnotherTypeIsRefused) {
  auto requests = std::make_shared<RequestChannel>();
  auto replies = std::make_shared<ReplyChannel>();
  // Plays the serving side by hand so that it can send a wrong reply. Replies travel as std::any,
  // so the compiler cannot catch a mismatch, and the receiver has to compare the held type at run
  // time.
  std::thread answers([&] {
    // A list where an optional record was expected.
    if (requests->recv()) replies->send(std::any(Result<std::vector<AccountRow>>({AccountRow{}})));
    // The next call gets its own type back.
    if (requests->recv()) replies->send(std::any(Result<std::vector<AccountRow>>()));
  });
  RemoteTx tx(requests, replies);
  // A wrong type is an internal error and not the store error of an aborted exchange, because the
  // channels still work and the two sides merely disagree.
  EXPECT_THAT(tx.account(AccountId(1)),
              ErrorIs(Eq(SyncError::internal("sync transaction reply type"))));
  // The refused reply was consumed with its call, so this call gets the reply meant for it and the
  // two sides stay in step.
  EXPECT_THAT(tx.accounts(), IsOkAndHolds(::testing::IsEmpty()));
  answers.join();
}

// A read transaction of the real store served over the exchange: the serving side's refusal
// comes back unchanged, and the exchange goes on serving after it.
class RemoteReadTx : public SyncRowsTest {};

TEST_F(RemoteReadTx, RefusedWriteComesBackUnchangedAndTheNextCallWorks) {
  seed_account(1);
  LabelRow label;
  // The account exists and the row is filled in, so the refusal expected below is about the read
  // transaction and not about missing data.
  label.account_id = AccountId(1);
  label.remote_id = "Label_1";
  label.name = "Work";
  // The served transaction is valid only inside this callback, so the thread that uses it is
  // started and joined within it.
  auto r = read([&](SyncTx& served) -> Result<void> {
    Serving serving(served);
    RemoteTx tx(serving.requests(), serving.replies());
    // The whole error is compared, not just its text, to show that kind and text both survive the
    // way back.
    EXPECT_THAT(tx.put_label(label), ErrorIs(Eq(SyncError::store(kWriteInReadOnly))));
    // The empty list shows two things: the exchange still answers after an error, and the refused
    // label was not stored.
    EXPECT_THAT(tx.labels(AccountId(1)), IsOkAndHolds(::testing::IsEmpty()));
    serving.requests()->send({TxRequest::Kind::kFinish, {}});
    // Joined before the callback returns, because the store may end the transaction afterwards
    // while the thread would still hold a reference to it.
    serving.join();
    EXPECT_TRUE(serving.finished());
    return {};
  });
  // The refusal was handed to the remote caller alone. The callback returns success, so the
  // surrounding read succeeds as well.
  EXPECT_THAT(r, IsOk());
}

}  // namespace
}  // namespace orvel::sync::testing
