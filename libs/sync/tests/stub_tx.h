// A transaction for the sync tests whose store operations are not written yet: every
// operation records its name in `calls`; value operations fail with a store error until a
// test class gives them a body, notify operations only record. Tests derive from it and
// hold what they need in memory.
#pragma once

#include <string>
#include <vector>

#include "orvel/sync/repo.h"

namespace orvel::sync::testing {

// The text of every failure that comes from this class. Seeing it in a test result means the code
// under test reached an operation that the test class has not provided. The view refers to a
// string literal, so it stays valid for the whole run.
inline constexpr std::string_view kUnheld = "not held by this test transaction";

// A test class overrides just the operations its case needs and inherits failing or recording ones
// for the others. An override replaces the whole body, recording included, so it has to call
// note() itself if the call should still show up in `calls`.
class StubTx : public SyncTx {
 public:
  // Names in the order of the calls, repeats included. Arguments are not kept, so a test that
  // cares about them has to override the operation. A failed call is listed too, because the name
  // is recorded before the error is returned. Nothing in this class empties the list.
  std::vector<std::string> calls;

  // Fails instead of returning an empty list, which the caller could not tell from a store without
  // accounts and would simply carry on with.
  Result<std::vector<AccountRow>> accounts() override {
    note("accounts");
    return std::unexpected(unheld());
  }
  // An empty optional would be a successful answer saying that there is no such row. The error
  // keeps "not provided by the test" apart from "not found"; the same holds for the other lookups
  // here that return an optional.
  Result<std::optional<AccountRow>> account(AccountId /*id*/) override {
    note("account");
    return std::unexpected(unheld());
  }
  // A write fails as well: nothing is stored, and reporting success would let the caller go on as
  // if a later read could find the row.
  Result<void> put_account(const AccountRow& /*row*/) override {
    note("put_account");
    return std::unexpected(unheld());
  }
  Result<void> delete_account(AccountId /*id*/) override {
    note("delete_account");
    return std::unexpected(unheld());
  }
  Result<std::vector<ContextGroupRow>> context_groups() override {
    note("context_groups");
    return std::unexpected(unheld());
  }
  // Writes that return an id fail rather than invent one, since a made-up id could be passed on to
  // later calls and hide where the test went wrong.
  Result<ContextGroupId> put_context_group(const ContextGroupRow& /*row*/) override {
    note("put_context_group");
    return std::unexpected(unheld());
  }
  Result<void> delete_context_group(ContextGroupId /*id*/) override {
    note("delete_context_group");
    return std::unexpected(unheld());
  }
  // An empty cursor is a meaningful answer: the identities refresh, for one, counts as due without
  // a cursor. Code that reads it therefore gets an error until the test class supplies a row or an
  // explicit std::nullopt.
  Result<std::optional<CursorRow>> cursor(AccountId /*account*/) override {
    note("cursor");
    return std::unexpected(unheld());
  }
  Result<void> put_cursor(const CursorRow& /*row*/) override {
    note("put_cursor");
    return std::unexpected(unheld());
  }
  Result<std::vector<LabelRow>> labels(AccountId /*account*/) override {
    note("labels");
    return std::unexpected(unheld());
  }
  Result<LabelId> put_label(const LabelRow& /*row*/) override {
    note("put_label");
    return std::unexpected(unheld());
  }
  Result<void> delete_label(LabelId /*id*/) override {
    note("delete_label");
    return std::unexpected(unheld());
  }
  // Both label ids are ignored, and the call is recorded the same way whichever pair is asked for.
  Result<LabelCounts> label_counts(LabelId /*label*/, LabelId /*second*/) override {
    note("label_counts");
    return std::unexpected(unheld());
  }
  Result<std::vector<IdentityRow>> identities(AccountId /*account*/) override {
    note("identities");
    return std::unexpected(unheld());
  }
  Result<IdentityId> put_identity(const IdentityRow& /*row*/) override {
    note("put_identity");
    return std::unexpected(unheld());
  }
  Result<void> delete_identity(IdentityId /*id*/) override {
    note("delete_identity");
    return std::unexpected(unheld());
  }
  // The result is a bare id with no room for "none", so the error is the one answer that does not
  // claim a conversation exists.
  Result<ThreadId> conversation(AccountId /*account*/, std::string_view /*remote_id*/) override {
    note("conversation");
    return std::unexpected(unheld());
  }
  Result<void> set_conversation_subject(ThreadId /*id*/, std::string_view /*subject*/) override {
    note("set_conversation_subject");
    return std::unexpected(unheld());
  }
  Result<std::optional<MessageRow>> message(MessageId /*id*/) override {
    note("message");
    return std::unexpected(unheld());
  }
  // Recorded under a name of its own, apart from message(), so a test can tell which of the two
  // lookups the code used.
  Result<std::optional<MessageRow>> message_by_remote(AccountId /*account*/,
                                                      std::string_view /*remote_id*/) override {
    note("message_by_remote");
    return std::unexpected(unheld());
  }
  Result<MessageId> insert_message(const MessageRow& /*row*/) override {
    note("insert_message");
    return std::unexpected(unheld());
  }
  Result<void> update_message(const MessageRow& /*row*/) override {
    note("update_message");
    return std::unexpected(unheld());
  }
  // State, filter and limit leave no trace: a query for stubs and one for raw messages both add
  // the same entry. A test about the selection has to override this and look at the arguments.
  Result<std::vector<MessageRow>> messages_in_state(AccountId /*account*/, BodyState /*state*/,
                                                    const MessageFilter& /*filter*/,
                                                    std::uint64_t /*limit*/) override {
    note("messages_in_state");
    return std::unexpected(unheld());
  }
  Result<std::vector<MessageRow>> stale_label_messages(AccountId /*account*/,
                                                       std::uint64_t /*limit*/) override {
    note("stale_label_messages");
    return std::unexpected(unheld());
  }
  Result<std::vector<MessageIndexEntry>> message_index(AccountId /*account*/) override {
    note("message_index");
    return std::unexpected(unheld());
  }
  Result<std::vector<MessageWindowEntry>> message_window_index(AccountId /*account*/) override {
    note("message_window_index");
    return std::unexpected(unheld());
  }
  Result<TrimProtection> trim_protection(AccountId /*account*/, Ts /*recent_from*/) override {
    note("trim_protection");
    return std::unexpected(unheld());
  }
  // The span is not looked at, so even an empty list of ids fails. A count of 0 would have been a
  // success with nothing deleted.
  Result<std::uint64_t> delete_messages(std::span<const MessageId> /*ids*/) override {
    note("delete_messages");
    return std::unexpected(unheld());
  }
  Result<std::vector<MessageRow>> conversation_messages(ThreadId /*id*/) override {
    note("conversation_messages");
    return std::unexpected(unheld());
  }
  Result<std::vector<LabelId>> message_labels(MessageId /*id*/) override {
    note("message_labels");
    return std::unexpected(unheld());
  }
  // Like the other operations that take a span, this neither reads nor copies the elements, so the
  // caller's array need not outlive the call.
  Result<void> set_message_labels(MessageId /*id*/, std::span<const LabelId> /*labels*/) override {
    note("set_message_labels");
    return std::unexpected(unheld());
  }
  Result<std::vector<RecipientRow>> recipients(MessageId /*id*/) override {
    note("recipients");
    return std::unexpected(unheld());
  }
  Result<void> set_recipients(MessageId /*id*/, std::span<const RecipientRow> /*rows*/) override {
    note("set_recipients");
    return std::unexpected(unheld());
  }
  Result<std::vector<MessageRow>> messages_by_rfc_id(std::string_view /*rfc_id*/) override {
    note("messages_by_rfc_id");
    return std::unexpected(unheld());
  }
  Result<ParticipantId> participant(std::string_view /*address*/,
                                    std::optional<std::string_view> /*name*/) override {
    note("participant");
    return std::unexpected(unheld());
  }
  // Takes the same arguments as participant() but is recorded separately, so `calls` shows which
  // of the two was used for an address.
  Result<ParticipantId> sender_participant(std::string_view /*address*/,
                                           std::optional<std::string_view> /*name*/) override {
    note("sender_participant");
    return std::unexpected(unheld());
  }
  Result<std::optional<std::string>> participant_value(ParticipantId /*id*/) override {
    note("participant_value");
    return std::unexpected(unheld());
  }
  Result<void> bump_sent_recipient(AccountId /*account*/, ParticipantId /*participant*/,
                                   Ts /*at*/) override {
    note("bump_sent_recipient");
    return std::unexpected(unheld());
  }
  Result<std::optional<SentCount>> sent_recipient(AccountId /*account*/,
                                                  ParticipantId /*participant*/) override {
    note("sent_recipient");
    return std::unexpected(unheld());
  }
  Result<std::optional<Ts>> sent_archived_at(AccountId /*account*/,
                                             std::string_view /*remote_id*/) override {
    note("sent_archived_at");
    return std::unexpected(unheld());
  }
  Result<std::optional<LogicalRow>> logical(std::int64_t /*id*/) override {
    note("logical");
    return std::unexpected(unheld());
  }
  Result<std::int64_t> put_logical(const LogicalRow& /*row*/) override {
    note("put_logical");
    return std::unexpected(unheld());
  }
  Result<void> put_body(MessageId /*id*/, const BodyRow& /*row*/) override {
    note("put_body");
    return std::unexpected(unheld());
  }
  Result<std::optional<BodyRow>> body(MessageId /*id*/) override {
    note("body");
    return std::unexpected(unheld());
  }
  // The bytes are dropped. A test that writes a raw body and reads it back has to override both
  // this and raw(), sharing a member that holds the bytes.
  Result<void> put_raw(MessageId /*id*/, ByteView /*bytes*/) override {
    note("put_raw");
    return std::unexpected(unheld());
  }
  Result<std::optional<Bytes>> raw(MessageId /*id*/) override {
    note("raw");
    return std::unexpected(unheld());
  }
  // No rows are held, so attachments(), attachment_by_id() and the blob operations know nothing of
  // what was passed here; a test class has to back those it uses with the same data.
  Result<void> put_attachments(MessageId /*id*/, std::span<const AttachmentRow> /*rows*/) override {
    note("put_attachments");
    return std::unexpected(unheld());
  }
  Result<std::vector<AttachmentRow>> attachments(MessageId /*id*/) override {
    note("attachments");
    return std::unexpected(unheld());
  }
  Result<std::optional<std::pair<AttachmentRow, MessageId>>> attachment_by_id(
      AttachmentId /*id*/) override {
    note("attachment_by_id");
    return std::unexpected(unheld());
  }
  Result<void> put_attachment_blob(MessageId /*id*/, std::string_view /*part_id*/,
                                   ByteView /*bytes*/) override {
    note("put_attachment_blob");
    return std::unexpected(unheld());
  }
  Result<std::optional<Bytes>> attachment_blob(MessageId /*id*/,
                                               std::string_view /*part_id*/) override {
    note("attachment_blob");
    return std::unexpected(unheld());
  }
  Result<void> put_inline_image(MessageId /*id*/, std::string_view /*token*/,
                                std::string_view /*mime*/, ByteView /*bytes*/) override {
    note("put_inline_image");
    return std::unexpected(unheld());
  }
  Result<void> release_inline_images(MessageId /*id*/) override {
    note("release_inline_images");
    return std::unexpected(unheld());
  }
  Result<void> fts_put(MessageId /*id*/, const FtsRow& /*row*/) override {
    note("fts_put");
    return std::unexpected(unheld());
  }
  Result<void> fts_delete(MessageId /*id*/) override {
    note("fts_delete");
    return std::unexpected(unheld());
  }
  Result<void> put_remote_contact(AccountId /*account*/, std::string_view /*remote_id*/,
                                  std::string_view /*source*/,
                                  std::string_view /*payload_json*/) override {
    note("put_remote_contact");
    return std::unexpected(unheld());
  }
  // A plain number has no value that means "unknown": 0 would read as an account without contacts,
  // hence the error.
  Result<std::uint64_t> remote_contact_count(AccountId /*account*/) override {
    note("remote_contact_count");
    return std::unexpected(unheld());
  }
  Result<void> delete_remote_contact(AccountId /*account*/,
                                     std::string_view /*remote_id*/) override {
    note("delete_remote_contact");
    return std::unexpected(unheld());
  }
  // The set of ids to keep is ignored and nothing is removed; the failure stops the caller from
  // taking the cleanup as done.
  Result<std::uint64_t> retain_remote_contacts(AccountId /*account*/,
                                               const std::set<std::string>& /*keep*/) override {
    note("retain_remote_contacts");
    return std::unexpected(unheld());
  }
  Result<std::vector<CalendarRow>> calendars(std::optional<AccountId> /*account*/) override {
    note("calendars");
    return std::unexpected(unheld());
  }
  Result<std::optional<CalendarRow>> calendar(CalendarId /*id*/) override {
    note("calendar");
    return std::unexpected(unheld());
  }
  Result<CalendarId> put_calendar(const CalendarRow& /*row*/) override {
    note("put_calendar");
    return std::unexpected(unheld());
  }
  Result<EventId> put_event(const EventRow& /*row*/) override {
    note("put_event");
    return std::unexpected(unheld());
  }
  // The type allows three outcomes: an error, success without an id, and success with one. The
  // error is the one that claims nothing about the event.
  Result<std::optional<EventId>> put_event_if_changed(const EventRow& /*row*/) override {
    note("put_event_if_changed");
    return std::unexpected(unheld());
  }
  Result<std::optional<EventId>> delete_event(CalendarId /*calendar*/,
                                              std::string_view /*remote_id*/) override {
    note("delete_event");
    return std::unexpected(unheld());
  }
  Result<std::vector<EventSpan>> event_spans(CalendarId /*calendar*/) override {
    note("event_spans");
    return std::unexpected(unheld());
  }
  Result<std::vector<EventFingerprint>> event_fingerprints(CalendarId /*calendar*/) override {
    note("event_fingerprints");
    return std::unexpected(unheld());
  }
  // None of the arguments narrows anything here; with or without a list of remote ids the call is
  // recorded and fails alike.
  Result<std::vector<std::pair<std::string, PriorEvent>>> event_priors(
      CalendarId /*calendar*/, std::optional<std::vector<std::string>> /*remote_ids*/,
      Ts /*ending_after*/) override {
    note("event_priors");
    return std::unexpected(unheld());
  }
  Result<std::vector<EventId>> delete_calendar(CalendarId /*id*/) override {
    note("delete_calendar");
    return std::unexpected(unheld());
  }
  Result<std::vector<std::string>> series_missing(CalendarId /*calendar*/,
                                                  std::int64_t /*limit*/) override {
    note("series_missing");
    return std::unexpected(unheld());
  }
  Result<void> put_series(CalendarId /*calendar*/, std::string_view /*remote_id*/,
                          std::span<const std::string> /*recurrence*/,
                          std::optional<std::string_view> /*etag*/,
                          std::optional<std::string_view> /*master_json*/,
                          Ts /*fetched_at*/) override {
    note("put_series");
    return std::unexpected(unheld());
  }
  Result<std::vector<EventId>> drop_series_masters(
      CalendarId /*calendar*/, std::span<const std::string> /*remote_ids*/) override {
    note("drop_series_masters");
    return std::unexpected(unheld());
  }
  Result<void> retain_series(CalendarId /*calendar*/) override {
    note("retain_series");
    return std::unexpected(unheld());
  }
  // Fails rather than returning 0, which would tell the caller that no intent is waiting.
  Result<std::uint32_t> pending_intents(AccountId /*account*/) override {
    note("pending_intents");
    return std::unexpected(unheld());
  }
  // Here false is a successful answer, not a failure, so the error has to travel through
  // std::unexpected.
  Result<bool> settings_patch(const kernel::Caller& /*caller*/,
                              const SettingsPatchInput& /*patch*/) override {
    note("settings_patch");
    return std::unexpected(unheld());
  }
  // Returns void and so cannot report that nothing happened; the entry in `calls` is the only sign
  // of the call. The thread id is not part of it, so touching two conversations gives two equal
  // entries.
  void touch_conversation(ThreadId /*id*/) override { note("touch_conversation"); }
  void touch_sender(ParticipantId /*id*/) override { note("touch_sender"); }
  void touch_account(AccountId /*id*/) override { note("touch_account"); }
  // Stands among the notify operations but returns a Result, so it fails like the value
  // operations. Code that calls it needs a test class that overrides it, or has to cope with the
  // error.
  Result<void> record_gate_since(AccountId /*account*/, Ts /*at*/) override {
    note("record_gate_since");
    return std::unexpected(unheld());
  }
  Result<std::optional<std::int64_t>> remembered_hue(std::string_view /*address*/) override {
    note("remembered_hue");
    return std::unexpected(unheld());
  }
  // No job is queued or run. Three jobs of different kinds leave three entries "enqueue_job",
  // which is enough to count them but not to tell them apart; for the kind, subject or priority a
  // test has to override this.
  void enqueue_job(JobKind /*kind*/, std::string_view /*subject_key*/, std::uint8_t /*priority*/,
                   std::int64_t /*input_version*/) override {
    note("enqueue_job");
  }
  // Topic and account are dropped, so a test can see that a change was announced, and when
  // relative to other calls, but not which one.
  void changed(Topic /*topic*/, std::optional<AccountId> /*account*/) override { note("changed"); }
  // The event is discarded and no hook runs from here.
  void emit(HookEvent /*event*/) override { note("emit"); }
  // Recording calls such as changed() does not move a revision, as none is kept; a test class that
  // needs one has to count it itself.
  Result<Rev> rev() override {
    note("rev");
    return std::unexpected(unheld());
  }

 protected:
  // Takes the name by value and moves it into the list, so a literal is turned into a string once.
  // It is protected so that overrides in test classes can record their calls in the same list and
  // keep the common order.
  void note(std::string name) { calls.push_back(std::move(name)); }
  // Builds a fresh error for each call. It carries no value type, so wrapped in std::unexpected it
  // converts to the Result of any operation here, whatever that holds. It is a store error and not
  // not_found(), which code may treat as an ordinary answer.
  static SyncError unheld() { return SyncError::store(kUnheld); }
};

}  // namespace orvel::sync::testing
