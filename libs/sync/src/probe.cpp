#include "orvel/sync/probe.h"

#include <algorithm>

namespace orvel::sync::engine {

void Probe::changed(Topic topic, std::optional<AccountId> account) {
  topics_.push_back(topic);
  if (account) accounts_.push_back(*account);
  inner_.changed(topic, account);
}

Result<std::uint64_t> Probe::delete_messages(std::span<const MessageId> ids) {
  auto deleted = inner_.delete_messages(ids);
  if (deleted && *deleted > 0) topics_.push_back(Topic::kMessage);
  return deleted;
}

Result<std::vector<AccountRow>> Probe::accounts() { return inner_.accounts(); }

Result<std::optional<AccountRow>> Probe::account(AccountId id) { return inner_.account(id); }

Result<void> Probe::put_account(const AccountRow& row) { return inner_.put_account(row); }

Result<void> Probe::delete_account(AccountId id) { return inner_.delete_account(id); }

Result<std::vector<ContextGroupRow>> Probe::context_groups() { return inner_.context_groups(); }

Result<ContextGroupId> Probe::put_context_group(const ContextGroupRow& row) {
  return inner_.put_context_group(row);
}

Result<void> Probe::delete_context_group(ContextGroupId id) {
  return inner_.delete_context_group(id);
}

Result<std::optional<CursorRow>> Probe::cursor(AccountId account) { return inner_.cursor(account); }

Result<void> Probe::put_cursor(const CursorRow& row) { return inner_.put_cursor(row); }

Result<std::vector<LabelRow>> Probe::labels(AccountId account) { return inner_.labels(account); }

Result<LabelId> Probe::put_label(const LabelRow& row) { return inner_.put_label(row); }

Result<void> Probe::delete_label(LabelId id) { return inner_.delete_label(id); }

Result<LabelCounts> Probe::label_counts(LabelId label, LabelId second) {
  return inner_.label_counts(label, second);
}

Result<std::vector<IdentityRow>> Probe::identities(AccountId account) {
  return inner_.identities(account);
}

Result<IdentityId> Probe::put_identity(const IdentityRow& row) { return inner_.put_identity(row); }

Result<void> Probe::delete_identity(IdentityId id) { return inner_.delete_identity(id); }

Result<ThreadId> Probe::conversation(AccountId account, std::string_view remote_id) {
  return inner_.conversation(account, remote_id);
}

Result<void> Probe::set_conversation_subject(ThreadId id, std::string_view subject) {
  return inner_.set_conversation_subject(id, subject);
}

Result<std::optional<MessageRow>> Probe::message(MessageId id) { return inner_.message(id); }

Result<std::optional<MessageRow>> Probe::message_by_remote(AccountId account,
                                                           std::string_view remote_id) {
  return inner_.message_by_remote(account, remote_id);
}

Result<MessageId> Probe::insert_message(const MessageRow& row) {
  return inner_.insert_message(row);
}

Result<void> Probe::update_message(const MessageRow& row) { return inner_.update_message(row); }

Result<std::vector<MessageRow>> Probe::messages_in_state(AccountId account, BodyState state,
                                                         const MessageFilter& filter,
                                                         std::uint64_t limit) {
  return inner_.messages_in_state(account, state, filter, limit);
}

Result<std::vector<MessageRow>> Probe::stale_label_messages(AccountId account,
                                                            std::uint64_t limit) {
  return inner_.stale_label_messages(account, limit);
}

Result<std::vector<MessageIndexEntry>> Probe::message_index(AccountId account) {
  return inner_.message_index(account);
}

Result<std::vector<MessageWindowEntry>> Probe::message_window_index(AccountId account) {
  return inner_.message_window_index(account);
}

Result<TrimProtection> Probe::trim_protection(AccountId account, Ts recent_from) {
  return inner_.trim_protection(account, recent_from);
}

Result<std::vector<MessageRow>> Probe::conversation_messages(ThreadId id) {
  return inner_.conversation_messages(id);
}

Result<std::vector<LabelId>> Probe::message_labels(MessageId id) {
  return inner_.message_labels(id);
}

Result<void> Probe::set_message_labels(MessageId id, std::span<const LabelId> labels) {
  return inner_.set_message_labels(id, labels);
}

Result<std::vector<RecipientRow>> Probe::recipients(MessageId id) { return inner_.recipients(id); }

Result<void> Probe::set_recipients(MessageId id, std::span<const RecipientRow> rows) {
  return inner_.set_recipients(id, rows);
}

Result<std::vector<MessageRow>> Probe::messages_by_rfc_id(std::string_view rfc_id) {
  return inner_.messages_by_rfc_id(rfc_id);
}

Result<ParticipantId> Probe::participant(std::string_view address,
                                         std::optional<std::string_view> name) {
  return inner_.participant(address, name);
}

Result<ParticipantId> Probe::sender_participant(std::string_view address,
                                                std::optional<std::string_view> name) {
  return inner_.sender_participant(address, name);
}

Result<std::optional<std::string>> Probe::participant_value(ParticipantId id) {
  return inner_.participant_value(id);
}

Result<void> Probe::bump_sent_recipient(AccountId account, ParticipantId participant, Ts at) {
  return inner_.bump_sent_recipient(account, participant, at);
}

Result<std::optional<SentCount>> Probe::sent_recipient(AccountId account,
                                                       ParticipantId participant) {
  return inner_.sent_recipient(account, participant);
}

Result<std::optional<Ts>> Probe::sent_archived_at(AccountId account, std::string_view remote_id) {
  return inner_.sent_archived_at(account, remote_id);
}

Result<std::optional<LogicalRow>> Probe::logical(std::int64_t id) { return inner_.logical(id); }

Result<std::int64_t> Probe::put_logical(const LogicalRow& row) { return inner_.put_logical(row); }

Result<void> Probe::put_body(MessageId id, const BodyRow& row) { return inner_.put_body(id, row); }

Result<std::optional<BodyRow>> Probe::body(MessageId id) { return inner_.body(id); }

Result<void> Probe::put_raw(MessageId id, ByteView bytes) { return inner_.put_raw(id, bytes); }

Result<std::optional<Bytes>> Probe::raw(MessageId id) { return inner_.raw(id); }

Result<void> Probe::put_attachments(MessageId id, std::span<const AttachmentRow> rows) {
  return inner_.put_attachments(id, rows);
}

Result<std::vector<AttachmentRow>> Probe::attachments(MessageId id) {
  return inner_.attachments(id);
}

Result<std::optional<std::pair<AttachmentRow, MessageId>>> Probe::attachment_by_id(
    AttachmentId id) {
  return inner_.attachment_by_id(id);
}

Result<void> Probe::put_attachment_blob(MessageId id, std::string_view part_id, ByteView bytes) {
  return inner_.put_attachment_blob(id, part_id, bytes);
}

Result<std::optional<Bytes>> Probe::attachment_blob(MessageId id, std::string_view part_id) {
  return inner_.attachment_blob(id, part_id);
}

Result<void> Probe::put_inline_image(MessageId id, std::string_view token, std::string_view mime,
                                     ByteView bytes) {
  return inner_.put_inline_image(id, token, mime, bytes);
}

Result<void> Probe::release_inline_images(MessageId id) { return inner_.release_inline_images(id); }

Result<void> Probe::fts_put(MessageId id, const FtsRow& row) { return inner_.fts_put(id, row); }

Result<void> Probe::fts_delete(MessageId id) { return inner_.fts_delete(id); }

Result<void> Probe::put_remote_contact(AccountId account, std::string_view remote_id,
                                       std::string_view source, std::string_view payload_json) {
  return inner_.put_remote_contact(account, remote_id, source, payload_json);
}

Result<std::uint64_t> Probe::remote_contact_count(AccountId account) {
  return inner_.remote_contact_count(account);
}

Result<void> Probe::delete_remote_contact(AccountId account, std::string_view remote_id) {
  return inner_.delete_remote_contact(account, remote_id);
}

Result<std::uint64_t> Probe::retain_remote_contacts(AccountId account,
                                                    const std::set<std::string>& keep) {
  return inner_.retain_remote_contacts(account, keep);
}

Result<std::vector<CalendarRow>> Probe::calendars(std::optional<AccountId> account) {
  return inner_.calendars(account);
}

Result<std::optional<CalendarRow>> Probe::calendar(CalendarId id) { return inner_.calendar(id); }

Result<CalendarId> Probe::put_calendar(const CalendarRow& row) { return inner_.put_calendar(row); }

Result<EventId> Probe::put_event(const EventRow& row) { return inner_.put_event(row); }

Result<std::optional<EventId>> Probe::put_event_if_changed(const EventRow& row) {
  return inner_.put_event_if_changed(row);
}

Result<std::optional<EventId>> Probe::delete_event(CalendarId calendar,
                                                   std::string_view remote_id) {
  return inner_.delete_event(calendar, remote_id);
}

Result<std::vector<EventSpan>> Probe::event_spans(CalendarId calendar) {
  return inner_.event_spans(calendar);
}

Result<std::vector<EventFingerprint>> Probe::event_fingerprints(CalendarId calendar) {
  return inner_.event_fingerprints(calendar);
}

Result<std::vector<std::pair<std::string, PriorEvent>>> Probe::event_priors(
    CalendarId calendar, std::optional<std::vector<std::string>> remote_ids, Ts ending_after) {
  return inner_.event_priors(calendar, remote_ids, ending_after);
}

Result<std::vector<EventId>> Probe::delete_calendar(CalendarId id) {
  return inner_.delete_calendar(id);
}

Result<std::vector<std::string>> Probe::series_missing(CalendarId calendar, std::int64_t limit) {
  return inner_.series_missing(calendar, limit);
}

Result<void> Probe::put_series(CalendarId calendar, std::string_view remote_id,
                               std::span<const std::string> recurrence,
                               std::optional<std::string_view> etag,
                               std::optional<std::string_view> master_json, Ts fetched_at) {
  return inner_.put_series(calendar, remote_id, recurrence, etag, master_json, fetched_at);
}

Result<std::vector<EventId>> Probe::drop_series_masters(CalendarId calendar,
                                                        std::span<const std::string> remote_ids) {
  return inner_.drop_series_masters(calendar, remote_ids);
}

Result<void> Probe::retain_series(CalendarId calendar) { return inner_.retain_series(calendar); }

Result<std::uint32_t> Probe::pending_intents(AccountId account) {
  return inner_.pending_intents(account);
}

Result<bool> Probe::settings_patch(const kernel::Caller& caller, const SettingsPatchInput& patch) {
  return inner_.settings_patch(caller, patch);
}

void Probe::touch_conversation(ThreadId id) { inner_.touch_conversation(id); }

void Probe::touch_sender(ParticipantId id) { inner_.touch_sender(id); }

void Probe::touch_account(AccountId id) { inner_.touch_account(id); }

Result<void> Probe::record_gate_since(AccountId account, Ts at) {
  return inner_.record_gate_since(account, at);
}

Result<std::optional<std::int64_t>> Probe::remembered_hue(std::string_view address) {
  return inner_.remembered_hue(address);
}

void Probe::enqueue_job(JobKind kind, std::string_view subject_key, std::uint8_t priority,
                        std::int64_t input_version) {
  inner_.enqueue_job(kind, subject_key, priority, input_version);
}

void Probe::emit(HookEvent event) { inner_.emit(std::move(event)); }

Result<Rev> Probe::rev() { return inner_.rev(); }

namespace {

// Wraps a body so that a second call fails instead of running the step again.
TxBody once(TxBody body, std::string_view twice_text) {
  return [body = std::move(body), taken = false, twice_text](SyncTx& tx) mutable -> Result<void> {
    if (taken) return std::unexpected(SyncError::internal(twice_text));
    taken = true;
    return body(tx);
  };
}

}  // namespace

Result<void> StoreAccess::write_body(bool background, TxBody body) {
  std::vector<Topic> topics;
  std::vector<AccountId> accounts;
  TxBody probed = once(
      [&, body = std::move(body)](SyncTx& tx) mutable {
        Probe probe(tx, topics, accounts);
        return body(probe);
      },
      kWriteRanTwice);
  const HookSpan hooks = hooks_ ? hooks_->hooks() : HookSpan{};
  auto status = background ? store_->write_background_dyn(hooks, std::move(probed))
                           : store_->write_dyn(hooks, std::move(probed));
  if (!status) return status;
  publish(std::move(topics), std::move(accounts));
  return {};
}

Result<void> StoreAccess::read_body(TxBody body) {
  return store_->read_dyn(once(std::move(body), kReadRanTwice));
}

Result<void> StoreAccess::stage_all(std::span<const ByteView> blobs) {
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (auto staged = store_->stage_blob(blobs[i]); !staged) {
      unstage_all(blobs, i);
      return staged;
    }
  }
  return {};
}

void StoreAccess::unstage_all(std::span<const ByteView> blobs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) store_->unstage_blob(blobs[i]);
}

void StoreAccess::publish(std::vector<Topic> topics, std::vector<AccountId> accounts) {
  if (topics.empty() || store_->publishes_changes() || !bus_) return;
  Rev rev{};
  bool ran = false;
  auto read = store_->read_dyn(once(
      [&](SyncTx& tx) -> Result<void> {
        auto current = tx.rev();
        if (!current) return std::unexpected(std::move(current).error());
        rev = *current;
        ran = true;
        return {};
      },
      kReadRanTwice));
  if (!read || !ran) rev = Rev{};
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  contract::ChangeEvent event{.rev = rev, .topics = std::move(topics)};
  if (!accounts.empty()) event.account_ids = std::move(accounts);
  bus_->emit(kernel::Event(std::move(event)));
}

}  // namespace orvel::sync::engine
