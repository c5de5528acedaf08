// RemoteTx: the transaction as a sync closure sees it. Each operation is packaged with
// owned copies of its arguments, sent to the thread that serves the transaction, and (for
// all but the six notify operations) answered with the operation's whole result, whose
// type is checked before it is handed back. It keeps nothing between calls.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "orvel/sync/repo.h"
#include "tx_channel.h"

namespace orvel::sync {

// A method wraps its operation in a closure and hands it to call, which waits for the answer, or
// to fire, which does not. Replies carry no mark of the request they belong to, so a caller takes
// the next one as its own. Use from two threads at once could therefore swap answers, and nothing
// here locks against it.
class RemoteTx final : public SyncTx {
 public:
  // Both channels are held by shared pointer, so they stay alive here even if the serving side
  // lets go of its own references first.
  RemoteTx(std::shared_ptr<RequestChannel> requests, std::shared_ptr<ReplyChannel> replies)
      : requests_(std::move(requests)), replies_(std::move(replies)) {}
  // The destructor closes the request channel, so a copy going out of scope would cut off the
  // object it was copied from.
  RemoteTx(const RemoteTx&) = delete;
  RemoteTx& operator=(const RemoteTx&) = delete;
  // Closing the requests tells the serving side that the closure is done with them.
  ~RemoteTx() override { requests_->close(); }

  Result<std::vector<AccountRow>> accounts() override {
    return call([](SyncTx& tx) { return tx.accounts(); });
  }
  Result<std::optional<AccountRow>> account(AccountId id) override {
    return call([id](SyncTx& tx) { return tx.account(id); });
  }
  // The closure takes a full copy of the row and so holds no reference to the caller's object. The
  // other methods that take a row do the same.
  Result<void> put_account(const AccountRow& row) override {
    return call([row = AccountRow(row)](SyncTx& tx) { return tx.put_account(row); });
  }
  Result<void> delete_account(AccountId id) override {
    return call([id](SyncTx& tx) { return tx.delete_account(id); });
  }
  Result<std::vector<ContextGroupRow>> context_groups() override {
    return call([](SyncTx& tx) { return tx.context_groups(); });
  }
  Result<ContextGroupId> put_context_group(const ContextGroupRow& row) override {
    return call([row = ContextGroupRow(row)](SyncTx& tx) { return tx.put_context_group(row); });
  }
  Result<void> delete_context_group(ContextGroupId id) override {
    return call([id](SyncTx& tx) { return tx.delete_context_group(id); });
  }
  // Three outcomes come back through one value: an error, success without a cursor row, and
  // success with one. The wrapper passes the nesting on unchanged.
  Result<std::optional<CursorRow>> cursor(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.cursor(account); });
  }
  Result<void> put_cursor(const CursorRow& row) override {
    return call([row = CursorRow(row)](SyncTx& tx) { return tx.put_cursor(row); });
  }
  Result<std::vector<LabelRow>> labels(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.labels(account); });
  }
  // The id exists only in the answer. The caller's row is const and is not filled in, so a caller
  // that keeps the row must store the id itself.
  Result<LabelId> put_label(const LabelRow& row) override {
    return call([row = LabelRow(row)](SyncTx& tx) { return tx.put_label(row); });
  }
  Result<void> delete_label(LabelId id) override {
    return call([id](SyncTx& tx) { return tx.delete_label(id); });
  }
  Result<LabelCounts> label_counts(LabelId label, LabelId second) override {
    return call([label, second](SyncTx& tx) { return tx.label_counts(label, second); });
  }
  Result<std::vector<IdentityRow>> identities(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.identities(account); });
  }
  Result<IdentityId> put_identity(const IdentityRow& row) override {
    return call([row = IdentityRow(row)](SyncTx& tx) { return tx.put_identity(row); });
  }
  Result<void> delete_identity(IdentityId id) override {
    return call([id](SyncTx& tx) { return tx.delete_identity(id); });
  }
  // A string_view owns nothing, so its characters are copied into a string inside the closure.
  // When the operation runs, that string converts back to a view, which stays valid for as long as
  // the closure does.
  Result<ThreadId> conversation(AccountId account, std::string_view remote_id) override {
    return call([account, remote_id = std::string(remote_id)](SyncTx& tx) {
      return tx.conversation(account, remote_id);
    });
  }
  Result<void> set_conversation_subject(ThreadId id, std::string_view subject) override {
    return call([id, subject = std::string(subject)](SyncTx& tx) {
      return tx.set_conversation_subject(id, subject);
    });
  }
  Result<std::optional<MessageRow>> message(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.message(id); });
  }
  Result<std::optional<MessageRow>> message_by_remote(AccountId account,
                                                      std::string_view remote_id) override {
    return call([account, remote_id = std::string(remote_id)](SyncTx& tx) {
      return tx.message_by_remote(account, remote_id);
    });
  }
  Result<MessageId> insert_message(const MessageRow& row) override {
    return call([row = MessageRow(row)](SyncTx& tx) { return tx.insert_message(row); });
  }
  Result<void> update_message(const MessageRow& row) override {
    return call([row = MessageRow(row)](SyncTx& tx) { return tx.update_message(row); });
  }
  // The account, state and limit are captured by value, and the filter is copied as a whole
  // object, so a later change to the caller's filter does not reach the request.
  Result<std::vector<MessageRow>> messages_in_state(AccountId account, BodyState state,
                                                    const MessageFilter& filter,
                                                    std::uint64_t limit) override {
    return call([account, state, filter = MessageFilter(filter), limit](SyncTx& tx) {
      return tx.messages_in_state(account, state, filter, limit);
    });
  }
  Result<std::vector<MessageRow>> stale_label_messages(AccountId account,
                                                       std::uint64_t limit) override {
    return call([account, limit](SyncTx& tx) { return tx.stale_label_messages(account, limit); });
  }
  Result<std::vector<MessageIndexEntry>> message_index(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.message_index(account); });
  }
  Result<std::vector<MessageWindowEntry>> message_window_index(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.message_window_index(account); });
  }
  Result<TrimProtection> trim_protection(AccountId account, Ts recent_from) override {
    return call(
        [account, recent_from](SyncTx& tx) { return tx.trim_protection(account, recent_from); });
  }
  // A span is only a pointer and a length, so the ids are copied into a vector that the closure
  // owns. An empty span gives an empty vector and still makes the round trip; there is no shortcut
  // for it here.
  Result<std::uint64_t> delete_messages(std::span<const MessageId> ids) override {
    return call([ids = std::vector<MessageId>(ids.begin(), ids.end())](SyncTx& tx) {
      return tx.delete_messages(ids);
    });
  }
  Result<std::vector<MessageRow>> conversation_messages(ThreadId id) override {
    return call([id](SyncTx& tx) { return tx.conversation_messages(id); });
  }
  Result<std::vector<LabelId>> message_labels(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.message_labels(id); });
  }
  Result<void> set_message_labels(MessageId id, std::span<const LabelId> labels) override {
    return call([id, labels = std::vector<LabelId>(labels.begin(), labels.end())](SyncTx& tx) {
      return tx.set_message_labels(id, labels);
    });
  }
  Result<std::vector<RecipientRow>> recipients(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.recipients(id); });
  }
  // The copy covers whole rows, not just the span, so the strings held in them belong to the
  // closure as well.
  Result<void> set_recipients(MessageId id, std::span<const RecipientRow> rows) override {
    return call([id, rows = std::vector<RecipientRow>(rows.begin(), rows.end())](SyncTx& tx) {
      return tx.set_recipients(id, rows);
    });
  }
  Result<std::vector<MessageRow>> messages_by_rfc_id(std::string_view rfc_id) override {
    return call(
        [rfc_id = std::string(rfc_id)](SyncTx& tx) { return tx.messages_by_rfc_id(rfc_id); });
  }
  // The name is optional, and a missing name must not turn into an empty one. The owned helper
  // keeps that difference when copying, and view restores it when the operation runs.
  Result<ParticipantId> participant(std::string_view address,
                                    std::optional<std::string_view> name) override {
    return call([address = std::string(address), name = owned(name)](SyncTx& tx) {
      return tx.participant(address, view(name));
    });
  }
  Result<ParticipantId> sender_participant(std::string_view address,
                                           std::optional<std::string_view> name) override {
    return call([address = std::string(address), name = owned(name)](SyncTx& tx) {
      return tx.sender_participant(address, view(name));
    });
  }
  Result<std::optional<std::string>> participant_value(ParticipantId id) override {
    return call([id](SyncTx& tx) { return tx.participant_value(id); });
  }
  Result<void> bump_sent_recipient(AccountId account, ParticipantId participant, Ts at) override {
    return call([account, participant, at](SyncTx& tx) {
      return tx.bump_sent_recipient(account, participant, at);
    });
  }
  Result<std::optional<SentCount>> sent_recipient(AccountId account,
                                                  ParticipantId participant) override {
    return call(
        [account, participant](SyncTx& tx) { return tx.sent_recipient(account, participant); });
  }
  Result<std::optional<Ts>> sent_archived_at(AccountId account,
                                             std::string_view remote_id) override {
    return call([account, remote_id = std::string(remote_id)](SyncTx& tx) {
      return tx.sent_archived_at(account, remote_id);
    });
  }
  Result<std::optional<LogicalRow>> logical(std::int64_t id) override {
    return call([id](SyncTx& tx) { return tx.logical(id); });
  }
  Result<std::int64_t> put_logical(const LogicalRow& row) override {
    return call([row = LogicalRow(row)](SyncTx& tx) { return tx.put_logical(row); });
  }
  Result<void> put_body(MessageId id, const BodyRow& row) override {
    return call([id, row = BodyRow(row)](SyncTx& tx) { return tx.put_body(id, row); });
  }
  Result<std::optional<BodyRow>> body(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.body(id); });
  }
  // The bytes are copied once into the closure, so for the length of the call the message exists
  // twice in memory. The copy is then moved, not repeated, as the closure is boxed.
  Result<void> put_raw(MessageId id, ByteView bytes) override {
    return call([id, bytes = Bytes(bytes.begin(), bytes.end())](SyncTx& tx) {
      return tx.put_raw(id, bytes);
    });
  }
  // The bytes come back inside the reply and are moved out of it, so a large message is not copied
  // again on the way to the caller.
  Result<std::optional<Bytes>> raw(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.raw(id); });
  }
  Result<void> put_attachments(MessageId id, std::span<const AttachmentRow> rows) override {
    return call([id, rows = std::vector<AttachmentRow>(rows.begin(), rows.end())](SyncTx& tx) {
      return tx.put_attachments(id, rows);
    });
  }
  Result<std::vector<AttachmentRow>> attachments(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.attachments(id); });
  }
  // The attachment row and the id of its message arrive as one pair in a single answer, so no
  // second request is needed to learn the message.
  Result<std::optional<std::pair<AttachmentRow, MessageId>>> attachment_by_id(
      AttachmentId id) override {
    return call([id](SyncTx& tx) { return tx.attachment_by_id(id); });
  }
  // Both the part id and the bytes are borrowed from the caller, so each needs its own copy; the
  // message id is captured by value.
  Result<void> put_attachment_blob(MessageId id, std::string_view part_id,
                                   ByteView bytes) override {
    return call([id, part_id = std::string(part_id), bytes = Bytes(bytes.begin(), bytes.end())](
                    SyncTx& tx) { return tx.put_attachment_blob(id, part_id, bytes); });
  }
  Result<std::optional<Bytes>> attachment_blob(MessageId id, std::string_view part_id) override {
    return call([id, part_id = std::string(part_id)](SyncTx& tx) {
      return tx.attachment_blob(id, part_id);
    });
  }
  // Token, type and bytes are three separate borrowed ranges. Leaving one of them as a view would
  // tie the request to storage it does not own.
  Result<void> put_inline_image(MessageId id, std::string_view token, std::string_view mime,
                                ByteView bytes) override {
    return call([id, token = std::string(token), mime = std::string(mime),
                 bytes = Bytes(bytes.begin(), bytes.end())](SyncTx& tx) {
      return tx.put_inline_image(id, token, mime, bytes);
    });
  }
  Result<void> release_inline_images(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.release_inline_images(id); });
  }
  Result<void> fts_put(MessageId id, const FtsRow& row) override {
    return call([id, row = FtsRow(row)](SyncTx& tx) { return tx.fts_put(id, row); });
  }
  Result<void> fts_delete(MessageId id) override {
    return call([id](SyncTx& tx) { return tx.fts_delete(id); });
  }
  // Each of the three texts is copied in full, the JSON payload included. The wrapper does not
  // parse it or check it.
  Result<void> put_remote_contact(AccountId account, std::string_view remote_id,
                                  std::string_view source, std::string_view payload_json) override {
    return call([account, remote_id = std::string(remote_id), source = std::string(source),
                 payload_json = std::string(payload_json)](SyncTx& tx) {
      return tx.put_remote_contact(account, remote_id, source, payload_json);
    });
  }
  Result<std::uint64_t> remote_contact_count(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.remote_contact_count(account); });
  }
  Result<void> delete_remote_contact(AccountId account, std::string_view remote_id) override {
    return call([account, remote_id = std::string(remote_id)](SyncTx& tx) {
      return tx.delete_remote_contact(account, remote_id);
    });
  }
  // The whole set is copied, one string per contact to keep, so the cost of the call grows with
  // the size of the address list and not with the number of contacts removed.
  Result<std::uint64_t> retain_remote_contacts(AccountId account,
                                               const std::set<std::string>& keep) override {
    return call([account, keep = std::set<std::string>(keep)](SyncTx& tx) {
      return tx.retain_remote_contacts(account, keep);
    });
  }
  // An empty account is passed on as empty, not replaced by a default, so the serving operation
  // sees exactly the choice the caller made.
  Result<std::vector<CalendarRow>> calendars(std::optional<AccountId> account) override {
    return call([account](SyncTx& tx) { return tx.calendars(account); });
  }
  Result<std::optional<CalendarRow>> calendar(CalendarId id) override {
    return call([id](SyncTx& tx) { return tx.calendar(id); });
  }
  Result<CalendarId> put_calendar(const CalendarRow& row) override {
    return call([row = CalendarRow(row)](SyncTx& tx) { return tx.put_calendar(row); });
  }
  Result<EventId> put_event(const EventRow& row) override {
    return call([row = EventRow(row)](SyncTx& tx) { return tx.put_event(row); });
  }
  // The optional inside the result is separate from failure: an empty one is still a successful
  // answer and must not be handled as an error.
  Result<std::optional<EventId>> put_event_if_changed(const EventRow& row) override {
    return call([row = EventRow(row)](SyncTx& tx) { return tx.put_event_if_changed(row); });
  }
  Result<std::optional<EventId>> delete_event(CalendarId calendar,
                                              std::string_view remote_id) override {
    return call([calendar, remote_id = std::string(remote_id)](SyncTx& tx) {
      return tx.delete_event(calendar, remote_id);
    });
  }
  Result<std::vector<EventSpan>> event_spans(CalendarId calendar) override {
    return call([calendar](SyncTx& tx) { return tx.event_spans(calendar); });
  }
  Result<std::vector<EventFingerprint>> event_fingerprints(CalendarId calendar) override {
    return call([calendar](SyncTx& tx) { return tx.event_fingerprints(calendar); });
  }
  // The id list is taken by value, so it can be moved into the closure and from there into the
  // operation without copying the strings. That second move is why the lambda is mutable, and it
  // leaves the closure fit to run only once. A missing list stays distinct from an empty one.
  Result<std::vector<std::pair<std::string, PriorEvent>>> event_priors(
      CalendarId calendar, std::optional<std::vector<std::string>> remote_ids,
      Ts ending_after) override {
    return call([calendar, remote_ids = std::move(remote_ids), ending_after](SyncTx& tx) mutable {
      return tx.event_priors(calendar, std::move(remote_ids), ending_after);
    });
  }
  Result<std::vector<EventId>> delete_calendar(CalendarId id) override {
    return call([id](SyncTx& tx) { return tx.delete_calendar(id); });
  }
  Result<std::vector<std::string>> series_missing(CalendarId calendar,
                                                  std::int64_t limit) override {
    return call([calendar, limit](SyncTx& tx) { return tx.series_missing(calendar, limit); });
  }
  // Four arguments borrow from the caller in different ways: a view, a span of strings and two
  // optional views. Each gets an owned copy, and the two optional ones are turned back into views
  // only inside the operation, where they point at the closure's own strings.
  Result<void> put_series(CalendarId calendar, std::string_view remote_id,
                          std::span<const std::string> recurrence,
                          std::optional<std::string_view> etag,
                          std::optional<std::string_view> master_json, Ts fetched_at) override {
    return call([calendar, remote_id = std::string(remote_id),
                 recurrence = std::vector<std::string>(recurrence.begin(), recurrence.end()),
                 etag = owned(etag), master_json = owned(master_json), fetched_at](SyncTx& tx) {
      return tx.put_series(calendar, remote_id, recurrence, view(etag), view(master_json),
                           fetched_at);
    });
  }
  Result<std::vector<EventId>> drop_series_masters(
      CalendarId calendar, std::span<const std::string> remote_ids) override {
    return call(
        [calendar, remote_ids = std::vector<std::string>(remote_ids.begin(), remote_ids.end())](
            SyncTx& tx) { return tx.drop_series_masters(calendar, remote_ids); });
  }
  Result<void> retain_series(CalendarId calendar) override {
    return call([calendar](SyncTx& tx) { return tx.retain_series(calendar); });
  }
  Result<std::uint32_t> pending_intents(AccountId account) override {
    return call([account](SyncTx& tx) { return tx.pending_intents(account); });
  }
  // The caller's identity travels with the patch as a copy, so the serving side applies the patch
  // under the identity given here and not one of its own.
  Result<bool> settings_patch(const kernel::Caller& caller,
                              const SettingsPatchInput& patch) override {
    return call([caller = kernel::Caller(caller), patch = SettingsPatchInput(patch)](SyncTx& tx) {
      return tx.settings_patch(caller, patch);
    });
  }
  // Returns once the request is handed over, possibly before the operation has run. The return
  // type is void, so a failure cannot be reported here.
  void touch_conversation(ThreadId id) override {
    fire([id](SyncTx& tx) { tx.touch_conversation(id); });
  }
  void touch_sender(ParticipantId id) override {
    fire([id](SyncTx& tx) { tx.touch_sender(id); });
  }
  void touch_account(AccountId id) override {
    fire([id](SyncTx& tx) { tx.touch_account(id); });
  }
  Result<void> record_gate_since(AccountId account, Ts at) override {
    return call([account, at](SyncTx& tx) { return tx.record_gate_since(account, at); });
  }
  Result<std::optional<std::int64_t>> remembered_hue(std::string_view address) override {
    return call(
        [address = std::string(address)](SyncTx& tx) { return tx.remembered_hue(address); });
  }
  // The copy of the key matters more here than in a waiting call: the caller goes on at once and
  // may free its text before the job request is served.
  void enqueue_job(JobKind kind, std::string_view subject_key, std::uint8_t priority,
                   std::int64_t input_version) override {
    fire([kind, subject_key = std::string(subject_key), priority, input_version](SyncTx& tx) {
      tx.enqueue_job(kind, subject_key, priority, input_version);
    });
  }
  void changed(Topic topic, std::optional<AccountId> account) override {
    fire([topic, account](SyncTx& tx) { tx.changed(topic, account); });
  }
  // The event is moved twice, from the parameter into the closure and from the closure into the
  // operation, so it is not copied here. The lambda must be mutable for the second move, and can
  // deliver the event only once.
  void emit(HookEvent event) override {
    fire([event = std::move(event)](SyncTx& tx) mutable { tx.emit(std::move(event)); });
  }
  // Nothing is cached, so each use costs a full round trip, and two uses may give different
  // values.
  Result<Rev> rev() override {
    return call([](SyncTx& tx) { return tx.rev(); });
  }

 private:
  // A missing text stays missing, and an empty text becomes an empty string, so the serving side
  // can still tell the two apart.
  static std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  // The result points into the given string, so that string must outlive it. In the closures it is
  // a captured copy, which lives until the operation has returned.
  static std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }

  // The reply type is worked out from the closure itself, so the type boxed on the serving side
  // and the type expected here come from one place. It must be copyable, because std::any accepts
  // nothing else.
  template <class F>
  auto call(F op) -> std::invoke_result_t<F&, SyncTx&> {
    using R = std::invoke_result_t<F&, SyncTx&>;
    // The whole Result goes into the box, so an operation's own error travels like a value and
    // reaches the caller unchanged. The lambda is mutable because some operations move out of what
    // they captured.
    BoxedOp boxed = [op = std::move(op)](SyncTx& tx) mutable { return std::any(op(tx)); };
    // A request that could not be sent will get no reply, so the method must return here; going on
    // to recv would mean waiting for an answer nobody was asked for.
    if (!requests_->send({TxRequest::Kind::kCall, std::move(boxed)})) {
      return R(std::unexpect, SyncError::store(kTxAborted));
    }
    auto reply = replies_->recv();
    // An empty reply gives the same error as a failed send, so the caller cannot tell from it
    // whether the operation had already run.
    if (!reply) return R(std::unexpect, SyncError::store(kTxAborted));
    // The pointer form of any_cast yields null on a mismatch where the other form would throw. The
    // match is exact: a box holding a plain LabelId does not pass for a Result of LabelId.
    auto* value = std::any_cast<R>(&*reply);
    if (value == nullptr) return R(std::unexpect, SyncError::internal(kReplyType));
    // The value lives inside the local reply and is reached through a pointer, so without the
    // explicit move the whole result, such as a long list of rows, would be copied.
    return std::move(*value);
  }

  // The operation's effect is all that counts. The empty std::any only satisfies the common
  // closure type, and this method does not read a reply, so the serving side must not send one for
  // this kind or the next call would take it as its own.
  template <class F>
  void fire(F op) {
    BoxedOp boxed = [op = std::move(op)](SyncTx& tx) mutable {
      op(tx);
      return std::any();
    };
    // The outcome of the send is dropped because the notify operations return void. If the channel
    // is closed, the notice is lost, and the next call is the one that reports the abort.
    requests_->send({TxRequest::Kind::kFire, std::move(boxed)});
  }

  // The destructor closes this channel alone; the reply channel is merely released.
  std::shared_ptr<RequestChannel> requests_;
  std::shared_ptr<ReplyChannel> replies_;
};

}  // namespace orvel::sync
