// SqlTx: the sync transaction over one open database transaction, writable (over the
// store's WriteTx, on the writer thread) or read-only (over a reader connection). The sync
// store builds one per transaction; callers that already hold a store write transaction
// (sync control, erase) build one over it directly.
//
//   SqlTx tx = SqlTx::writer(write_tx);                 // fresh staging registry, no ports
//   ORVEL_TRY(auto id, tx.conversation(account, "18c2f..."));
//   auto events = tx.take_events();                      // for HookHost::run
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "orvel/sync/repo.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::kernel {
class Jobs;
class ActionsApi;
}  // namespace orvel::kernel

namespace orvel::sync {

class Staged;

struct TxPorts {
  std::shared_ptr<Staged> staged;  // none: a fresh empty registry
  std::shared_ptr<kernel::Jobs> jobs;
  std::shared_ptr<kernel::ActionsApi> actions;
};

class SqlTx final : public SyncTx {
 public:
  static SqlTx writer(store::WriteTx& tx, TxPorts ports = {});
  // A read transaction keeps the ports only to answer as a store with them would.
  static SqlTx reader(const store::Connection& conn, TxPorts ports = {});

  SqlTx(SqlTx&&) noexcept;
  SqlTx& operator=(SqlTx&&) = delete;
  ~SqlTx() override;

  bool writable() const { return write_ != nullptr; }
  const store::Connection& conn() const { return conn_; }
  // The store's write transaction; null in a read-only transaction.
  store::WriteTx* write_tx() const { return write_; }
  // Success in write mode; SyncError::Store kWriteInReadOnly otherwise.
  Result<void> require_write() const;
  // Stores bytes as one referenced blob in this transaction (the caller owns the reference):
  // directly up to the one-transaction limit, above it by claiming the staged blob.
  Result<std::int64_t> store_blob(std::string_view kind, ByteView bytes);

  // The hook events emitted so far, in emit order, handed over once.
  std::vector<HookEvent> take_events();
  // The first failure of a notify operation, if any.
  const std::optional<SyncError>& deferred_error() const { return deferred_; }

  // Accounts, context groups and cursors.
  Result<std::vector<AccountRow>> accounts() override;
  Result<std::optional<AccountRow>> account(AccountId id) override;
  Result<void> put_account(const AccountRow& row) override;
  Result<void> delete_account(AccountId id) override;
  Result<std::vector<ContextGroupRow>> context_groups() override;
  Result<ContextGroupId> put_context_group(const ContextGroupRow& row) override;
  Result<void> delete_context_group(ContextGroupId id) override;
  Result<std::optional<CursorRow>> cursor(AccountId account) override;
  Result<void> put_cursor(const CursorRow& row) override;
  // Labels.
  Result<std::vector<LabelRow>> labels(AccountId account) override;
  Result<LabelId> put_label(const LabelRow& row) override;
  Result<void> delete_label(LabelId id) override;
  Result<LabelCounts> label_counts(LabelId label, LabelId second) override;
  // Identities.
  Result<std::vector<IdentityRow>> identities(AccountId account) override;
  Result<IdentityId> put_identity(const IdentityRow& row) override;
  Result<void> delete_identity(IdentityId id) override;
  // Conversations and messages.
  Result<ThreadId> conversation(AccountId account, std::string_view remote_id) override;
  Result<void> set_conversation_subject(ThreadId id, std::string_view subject) override;
  Result<std::optional<MessageRow>> message(MessageId id) override;
  Result<std::optional<MessageRow>> message_by_remote(AccountId account,
                                                      std::string_view remote_id) override;
  Result<MessageId> insert_message(const MessageRow& row) override;
  Result<void> update_message(const MessageRow& row) override;
  Result<std::vector<MessageRow>> messages_in_state(AccountId account, BodyState state,
                                                    const MessageFilter& filter,
                                                    std::uint64_t limit) override;
  Result<std::vector<MessageRow>> stale_label_messages(AccountId account,
                                                       std::uint64_t limit) override;
  Result<std::vector<MessageIndexEntry>> message_index(AccountId account) override;
  Result<std::vector<MessageWindowEntry>> message_window_index(AccountId account) override;
  Result<TrimProtection> trim_protection(AccountId account, Ts recent_from) override;
  Result<std::uint64_t> delete_messages(std::span<const MessageId> ids) override;
  Result<std::vector<MessageRow>> conversation_messages(ThreadId id) override;
  Result<std::vector<LabelId>> message_labels(MessageId id) override;
  Result<void> set_message_labels(MessageId id, std::span<const LabelId> labels) override;
  // Recipients and participants.
  Result<std::vector<RecipientRow>> recipients(MessageId id) override;
  Result<void> set_recipients(MessageId id, std::span<const RecipientRow> rows) override;
  Result<std::vector<MessageRow>> messages_by_rfc_id(std::string_view rfc_id) override;
  Result<ParticipantId> participant(std::string_view address,
                                    std::optional<std::string_view> name) override;
  Result<ParticipantId> sender_participant(std::string_view address,
                                           std::optional<std::string_view> name) override;
  Result<std::optional<std::string>> participant_value(ParticipantId id) override;
  Result<void> bump_sent_recipient(AccountId account, ParticipantId participant, Ts at) override;
  Result<std::optional<SentCount>> sent_recipient(AccountId account,
                                                  ParticipantId participant) override;
  Result<std::optional<Ts>> sent_archived_at(AccountId account,
                                             std::string_view remote_id) override;
  // Logical messages.
  Result<std::optional<LogicalRow>> logical(std::int64_t id) override;
  Result<std::int64_t> put_logical(const LogicalRow& row) override;
  // Bodies, raw messages, attachments, inline images, full text.
  Result<void> put_body(MessageId id, const BodyRow& row) override;
  Result<std::optional<BodyRow>> body(MessageId id) override;
  Result<void> put_raw(MessageId id, ByteView bytes) override;
  Result<std::optional<Bytes>> raw(MessageId id) override;
  Result<void> put_attachments(MessageId id, std::span<const AttachmentRow> rows) override;
  Result<std::vector<AttachmentRow>> attachments(MessageId id) override;
  Result<std::optional<std::pair<AttachmentRow, MessageId>>> attachment_by_id(
      AttachmentId id) override;
  Result<void> put_attachment_blob(MessageId id, std::string_view part_id, ByteView bytes) override;
  Result<std::optional<Bytes>> attachment_blob(MessageId id, std::string_view part_id) override;
  Result<void> put_inline_image(MessageId id, std::string_view token, std::string_view mime,
                                ByteView bytes) override;
  Result<void> release_inline_images(MessageId id) override;
  Result<void> fts_put(MessageId id, const FtsRow& row) override;
  Result<void> fts_delete(MessageId id) override;
  // Remote contacts.
  Result<void> put_remote_contact(AccountId account, std::string_view remote_id,
                                  std::string_view source, std::string_view payload_json) override;
  Result<std::uint64_t> remote_contact_count(AccountId account) override;
  Result<void> delete_remote_contact(AccountId account, std::string_view remote_id) override;
  Result<std::uint64_t> retain_remote_contacts(AccountId account,
                                               const std::set<std::string>& keep) override;
  // Calendars, events and series.
  Result<std::vector<CalendarRow>> calendars(std::optional<AccountId> account) override;
  Result<std::optional<CalendarRow>> calendar(CalendarId id) override;
  Result<CalendarId> put_calendar(const CalendarRow& row) override;
  Result<EventId> put_event(const EventRow& row) override;
  Result<std::optional<EventId>> put_event_if_changed(const EventRow& row) override;
  Result<std::optional<EventId>> delete_event(CalendarId calendar,
                                              std::string_view remote_id) override;
  Result<std::vector<EventSpan>> event_spans(CalendarId calendar) override;
  Result<std::vector<EventFingerprint>> event_fingerprints(CalendarId calendar) override;
  Result<std::vector<std::pair<std::string, PriorEvent>>> event_priors(
      CalendarId calendar, std::optional<std::vector<std::string>> remote_ids,
      Ts ending_after) override;
  Result<std::vector<EventId>> delete_calendar(CalendarId id) override;
  Result<std::vector<std::string>> series_missing(CalendarId calendar, std::int64_t limit) override;
  Result<void> put_series(CalendarId calendar, std::string_view remote_id,
                          std::span<const std::string> recurrence,
                          std::optional<std::string_view> etag,
                          std::optional<std::string_view> master_json, Ts fetched_at) override;
  Result<std::vector<EventId>> drop_series_masters(
      CalendarId calendar, std::span<const std::string> remote_ids) override;
  Result<void> retain_series(CalendarId calendar) override;
  // Account lookups, settings and change tracking.
  Result<std::uint32_t> pending_intents(AccountId account) override;
  Result<bool> settings_patch(const kernel::Caller& caller,
                              const SettingsPatchInput& patch) override;
  void touch_conversation(ThreadId id) override;
  void touch_sender(ParticipantId id) override;
  void touch_account(AccountId id) override;
  Result<void> record_gate_since(AccountId account, Ts at) override;
  Result<std::optional<std::int64_t>> remembered_hue(std::string_view address) override;
  void enqueue_job(JobKind kind, std::string_view subject_key, std::uint8_t priority,
                   std::int64_t input_version) override;
  void changed(Topic topic, std::optional<AccountId> account) override;
  void emit(HookEvent event) override;
  Result<Rev> rev() override;

 private:
  SqlTx(const store::Connection& conn, store::WriteTx* write, TxPorts ports);

  const store::Connection& conn_;
  store::WriteTx* write_;
  TxPorts ports_;
  std::vector<HookEvent> events_;
  std::optional<SyncError> deferred_;
};

}  // namespace orvel::sync
