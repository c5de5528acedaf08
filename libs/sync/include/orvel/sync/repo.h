// SyncStore and SyncTx: the only way from synchronisation to the sync tables. A store call
// runs one closure as one transaction; the closure sees the transaction as a SyncTx of 84
// operations in a fixed order. Writes commit with a new revision when they changed
// anything; reads see one consistent snapshot.
//
//   auto r = store->write_dyn(host.hooks(), [&](SyncTx& tx) -> Result<void> {
//     ORVEL_TRY(auto thread, tx.conversation(account, "18c2f..."));
//     tx.touch_conversation(thread);
//     tx.changed(Topic::kMessage, account);
//     return {};
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/types/settings_patch.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/kstore.h"
#include "orvel/store/rev.h"
#include "orvel/sync/error.h"
#include "orvel/sync/hook_host.h"
#include "orvel/sync/model.h"

namespace orvel::sync {

template <class T>
using Result = std::expected<T, SyncError>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using kernel::JobKind;
using kernel::PriorEvent;
using store::Rev;
using store::Topic;
using SettingsPatchInput = contract::types::runtime::SettingsPatchInput;

// One open sync transaction. Every operation takes the transaction exclusively. The six
// notify operations (touch_*, enqueue_job, changed, emit) report nothing; the others give
// their value or a SyncError. Writing operations refuse in a read-only transaction with
// SyncError::Store kWriteInReadOnly; notify operations do nothing there.
class SyncTx {
 public:
  virtual ~SyncTx() = default;

  // Accounts, context groups and cursors.
  virtual Result<std::vector<AccountRow>> accounts() = 0;
  virtual Result<std::optional<AccountRow>> account(AccountId id) = 0;
  virtual Result<void> put_account(const AccountRow& row) = 0;
  virtual Result<void> delete_account(AccountId id) = 0;
  virtual Result<std::vector<ContextGroupRow>> context_groups() = 0;
  virtual Result<ContextGroupId> put_context_group(const ContextGroupRow& row) = 0;
  virtual Result<void> delete_context_group(ContextGroupId id) = 0;
  virtual Result<std::optional<CursorRow>> cursor(AccountId account) = 0;
  virtual Result<void> put_cursor(const CursorRow& row) = 0;
  // Labels.
  virtual Result<std::vector<LabelRow>> labels(AccountId account) = 0;
  virtual Result<LabelId> put_label(const LabelRow& row) = 0;
  virtual Result<void> delete_label(LabelId id) = 0;
  virtual Result<LabelCounts> label_counts(LabelId label, LabelId second) = 0;
  // Identities.
  virtual Result<std::vector<IdentityRow>> identities(AccountId account) = 0;
  virtual Result<IdentityId> put_identity(const IdentityRow& row) = 0;
  virtual Result<void> delete_identity(IdentityId id) = 0;
  // Conversations and messages.
  virtual Result<ThreadId> conversation(AccountId account, std::string_view remote_id) = 0;
  virtual Result<void> set_conversation_subject(ThreadId id, std::string_view subject) = 0;
  virtual Result<std::optional<MessageRow>> message(MessageId id) = 0;
  virtual Result<std::optional<MessageRow>> message_by_remote(AccountId account,
                                                              std::string_view remote_id) = 0;
  virtual Result<MessageId> insert_message(const MessageRow& row) = 0;
  virtual Result<void> update_message(const MessageRow& row) = 0;
  virtual Result<std::vector<MessageRow>> messages_in_state(AccountId account, BodyState state,
                                                            const MessageFilter& filter,
                                                            std::uint64_t limit) = 0;
  virtual Result<std::vector<MessageRow>> stale_label_messages(AccountId account,
                                                               std::uint64_t limit) = 0;
  virtual Result<std::vector<MessageIndexEntry>> message_index(AccountId account) = 0;
  virtual Result<std::vector<MessageWindowEntry>> message_window_index(AccountId account) = 0;
  virtual Result<TrimProtection> trim_protection(AccountId account, Ts recent_from) = 0;
  virtual Result<std::uint64_t> delete_messages(std::span<const MessageId> ids) = 0;
  virtual Result<std::vector<MessageRow>> conversation_messages(ThreadId id) = 0;
  virtual Result<std::vector<LabelId>> message_labels(MessageId id) = 0;
  virtual Result<void> set_message_labels(MessageId id, std::span<const LabelId> labels) = 0;
  // Recipients and participants.
  virtual Result<std::vector<RecipientRow>> recipients(MessageId id) = 0;
  virtual Result<void> set_recipients(MessageId id, std::span<const RecipientRow> rows) = 0;
  virtual Result<std::vector<MessageRow>> messages_by_rfc_id(std::string_view rfc_id) = 0;
  virtual Result<ParticipantId> participant(std::string_view address,
                                            std::optional<std::string_view> name) = 0;
  virtual Result<ParticipantId> sender_participant(std::string_view address,
                                                   std::optional<std::string_view> name) = 0;
  virtual Result<std::optional<std::string>> participant_value(ParticipantId id) = 0;
  virtual Result<void> bump_sent_recipient(AccountId account, ParticipantId participant, Ts at) = 0;
  virtual Result<std::optional<SentCount>> sent_recipient(AccountId account,
                                                          ParticipantId participant) = 0;
  virtual Result<std::optional<Ts>> sent_archived_at(AccountId account,
                                                     std::string_view remote_id) = 0;
  // Logical messages.
  virtual Result<std::optional<LogicalRow>> logical(std::int64_t id) = 0;
  virtual Result<std::int64_t> put_logical(const LogicalRow& row) = 0;
  // Bodies, raw messages, attachments, inline images, full text.
  virtual Result<void> put_body(MessageId id, const BodyRow& row) = 0;
  virtual Result<std::optional<BodyRow>> body(MessageId id) = 0;
  virtual Result<void> put_raw(MessageId id, ByteView bytes) = 0;
  virtual Result<std::optional<Bytes>> raw(MessageId id) = 0;
  virtual Result<void> put_attachments(MessageId id, std::span<const AttachmentRow> rows) = 0;
  virtual Result<std::vector<AttachmentRow>> attachments(MessageId id) = 0;
  virtual Result<std::optional<std::pair<AttachmentRow, MessageId>>> attachment_by_id(
      AttachmentId id) = 0;
  virtual Result<void> put_attachment_blob(MessageId id, std::string_view part_id,
                                           ByteView bytes) = 0;
  virtual Result<std::optional<Bytes>> attachment_blob(MessageId id, std::string_view part_id) = 0;
  virtual Result<void> put_inline_image(MessageId id, std::string_view token, std::string_view mime,
                                        ByteView bytes) = 0;
  virtual Result<void> release_inline_images(MessageId id) = 0;
  virtual Result<void> fts_put(MessageId id, const FtsRow& row) = 0;
  virtual Result<void> fts_delete(MessageId id) = 0;
  // Remote contacts.
  virtual Result<void> put_remote_contact(AccountId account, std::string_view remote_id,
                                          std::string_view source,
                                          std::string_view payload_json) = 0;
  virtual Result<std::uint64_t> remote_contact_count(AccountId account) = 0;
  virtual Result<void> delete_remote_contact(AccountId account, std::string_view remote_id) = 0;
  virtual Result<std::uint64_t> retain_remote_contacts(AccountId account,
                                                       const std::set<std::string>& keep) = 0;
  // Calendars, events and series.
  virtual Result<std::vector<CalendarRow>> calendars(std::optional<AccountId> account) = 0;
  virtual Result<std::optional<CalendarRow>> calendar(CalendarId id) = 0;
  virtual Result<CalendarId> put_calendar(const CalendarRow& row) = 0;
  virtual Result<EventId> put_event(const EventRow& row) = 0;
  virtual Result<std::optional<EventId>> put_event_if_changed(const EventRow& row) = 0;
  virtual Result<std::optional<EventId>> delete_event(CalendarId calendar,
                                                      std::string_view remote_id) = 0;
  virtual Result<std::vector<EventSpan>> event_spans(CalendarId calendar) = 0;
  virtual Result<std::vector<EventFingerprint>> event_fingerprints(CalendarId calendar) = 0;
  virtual Result<std::vector<std::pair<std::string, PriorEvent>>> event_priors(
      CalendarId calendar, std::optional<std::vector<std::string>> remote_ids, Ts ending_after) = 0;
  virtual Result<std::vector<EventId>> delete_calendar(CalendarId id) = 0;
  virtual Result<std::vector<std::string>> series_missing(CalendarId calendar,
                                                          std::int64_t limit) = 0;
  virtual Result<void> put_series(CalendarId calendar, std::string_view remote_id,
                                  std::span<const std::string> recurrence,
                                  std::optional<std::string_view> etag,
                                  std::optional<std::string_view> master_json, Ts fetched_at) = 0;
  virtual Result<std::vector<EventId>> drop_series_masters(
      CalendarId calendar, std::span<const std::string> remote_ids) = 0;
  virtual Result<void> retain_series(CalendarId calendar) = 0;
  // Account lookups, settings and change tracking.
  virtual Result<std::uint32_t> pending_intents(AccountId account) = 0;
  virtual Result<bool> settings_patch(const kernel::Caller& caller,
                                      const SettingsPatchInput& patch) = 0;
  virtual void touch_conversation(ThreadId id) = 0;
  virtual void touch_sender(ParticipantId id) = 0;
  virtual void touch_account(AccountId id) = 0;
  virtual Result<void> record_gate_since(AccountId account, Ts at) = 0;
  virtual Result<std::optional<std::int64_t>> remembered_hue(std::string_view address) = 0;
  virtual void enqueue_job(JobKind kind, std::string_view subject_key, std::uint8_t priority,
                           std::int64_t input_version) = 0;
  virtual void changed(Topic topic, std::optional<AccountId> account) = 0;
  virtual void emit(HookEvent event) = 0;
  virtual Result<Rev> rev() = 0;
};

// The body of one sync transaction; called once with the transaction.
using TxBody = std::move_only_function<Result<void>(SyncTx&)>;
using HookSpan = std::span<const std::shared_ptr<kernel::IngestHooks>>;

class SyncStore {
 public:
  virtual ~SyncStore() = default;
  // One write transaction; its hook events run with `hooks` before the commit.
  [[nodiscard]] virtual Result<void> write_dyn(HookSpan hooks, TxBody body) = 0;
  // One read transaction (no hooks, no commit).
  [[nodiscard]] virtual Result<void> read_dyn(TxBody body) = 0;
  // A write that waits while the store holds background writes back.
  [[nodiscard]] virtual Result<void> write_background_dyn(HookSpan hooks, TxBody body) = 0;
  // Writes bytes above the one-transaction limit ahead of the transaction that claims them.
  [[nodiscard]] virtual Result<void> stage_blob(ByteView bytes) = 0;
  // Forgets one staging of these bytes; removes the blob when nobody claimed it.
  virtual void unstage_blob(ByteView bytes) = 0;
  // Whether each committed write publishes its own change event.
  virtual bool publishes_changes() const = 0;
};

// One staging of large bytes for the transactions that follow, given back when it goes, so
// that every way out of the caller (an error, a rolled-back write) releases it.
//
//   ORVEL_TRY(auto staged, StagedBytes::stage(store, raw));
//   ORVEL_TRY_VOID(store.write_dyn(hooks, ... tx.put_raw(id, raw) ...));
class StagedBytes {
 public:
  [[nodiscard]] static Result<StagedBytes> stage(SyncStore& store, ByteView bytes);
  StagedBytes(StagedBytes&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), bytes_(other.bytes_) {}
  StagedBytes& operator=(StagedBytes&&) = delete;
  ~StagedBytes() {
    if (store_) store_->unstage_blob(bytes_);
  }

 private:
  StagedBytes(SyncStore& store, ByteView bytes) : store_(&store), bytes_(bytes) {}
  SyncStore* store_;
  ByteView bytes_;  // the caller's bytes, which outlive this
};

}  // namespace orvel::sync
