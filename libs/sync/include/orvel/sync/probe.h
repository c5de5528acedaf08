// The engine's way to the store. Every engine step writes through one of these access
// operations: the step's closure runs exactly once inside one store transaction, sees the
// transaction through a Probe that records which topics and accounts it changed, and after
// the commit a change notice goes to the event bus when the store publishes none itself.
//
//   StoreAccess access(store, hooks, bus);
//   ORVEL_TRY(auto id, access.write([&](SyncTx& tx) { return tx.put_label(row); }));
//   ORVEL_TRY(auto rows, access.read([&](SyncTx& tx) { return tx.labels(account); }));
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel/kernel/event_bus.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::engine {

// A SyncTx that forwards every operation to the store's transaction and notes the topics
// (and accounts) changed, in call order with repeats; a deletion that removed messages
// counts as a change of the message topic.
class Probe final : public SyncTx {
 public:
  Probe(SyncTx& inner, std::vector<Topic>& topics, std::vector<AccountId>& accounts)
      : inner_(inner), topics_(topics), accounts_(accounts) {}

  Result<std::vector<AccountRow>> accounts() override;
  Result<std::optional<AccountRow>> account(AccountId id) override;
  Result<void> put_account(const AccountRow& row) override;
  Result<void> delete_account(AccountId id) override;
  Result<std::vector<ContextGroupRow>> context_groups() override;
  Result<ContextGroupId> put_context_group(const ContextGroupRow& row) override;
  Result<void> delete_context_group(ContextGroupId id) override;
  Result<std::optional<CursorRow>> cursor(AccountId account) override;
  Result<void> put_cursor(const CursorRow& row) override;
  Result<std::vector<LabelRow>> labels(AccountId account) override;
  Result<LabelId> put_label(const LabelRow& row) override;
  Result<void> delete_label(LabelId id) override;
  Result<LabelCounts> label_counts(LabelId label, LabelId second) override;
  Result<std::vector<IdentityRow>> identities(AccountId account) override;
  Result<IdentityId> put_identity(const IdentityRow& row) override;
  Result<void> delete_identity(IdentityId id) override;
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
  Result<std::optional<LogicalRow>> logical(std::int64_t id) override;
  Result<std::int64_t> put_logical(const LogicalRow& row) override;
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
  Result<void> put_remote_contact(AccountId account, std::string_view remote_id,
                                  std::string_view source, std::string_view payload_json) override;
  Result<std::uint64_t> remote_contact_count(AccountId account) override;
  Result<void> delete_remote_contact(AccountId account, std::string_view remote_id) override;
  Result<std::uint64_t> retain_remote_contacts(AccountId account,
                                               const std::set<std::string>& keep) override;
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
  SyncTx& inner_;
  std::vector<Topic>& topics_;
  std::vector<AccountId>& accounts_;
};

class StoreAccess {
 public:
  StoreAccess(std::shared_ptr<SyncStore> store, std::shared_ptr<const HookHost> hooks,
              std::optional<kernel::EventBus> bus)
      : store_(std::move(store)), hooks_(std::move(hooks)), bus_(std::move(bus)) {}

  SyncStore& store() const { return *store_; }

  // One write transaction through a Probe, then the change notice. The step's value or the
  // first error.
  template <class F>
  auto write(F&& step) {
    return run_step(std::forward<F>(step), kWriteNotRun,
                    [&](TxBody body) { return write_body(false, std::move(body)); });
  }
  // The same for writes the caller marks as background work.
  template <class F>
  auto write_background(F&& step) {
    return run_step(std::forward<F>(step), kWriteNotRun,
                    [&](TxBody body) { return write_body(true, std::move(body)); });
  }
  // Stages each blob first (a failed staging gives back those staged before it and opens no
  // transaction), writes, and gives back every staging on every path.
  template <class F>
  auto write_with_blobs(std::span<const ByteView> blobs, F&& step) {
    using R = std::invoke_result_t<F&, SyncTx&>;
    if (auto staged = stage_all(blobs); !staged)
      return R(std::unexpected(std::move(staged).error()));
    auto result = write(std::forward<F>(step));
    unstage_all(blobs, blobs.size());
    return result;
  }
  // One read transaction; the step sees the store's transaction directly.
  template <class F>
  auto read(F&& step) {
    return run_step(std::forward<F>(step), kReadNotRun,
                    [&](TxBody body) { return read_body(std::move(body)); });
  }

 private:
  // Runs the step through `run` (which opens the transaction) and takes its value out of
  // the slot the closure filled.
  template <class F, class Run>
  auto run_step(F&& step, std::string_view not_run, Run&& run) {
    using R = std::invoke_result_t<F&, SyncTx&>;
    using T = typename R::value_type;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> slot;
    auto status = run([&](SyncTx& tx) -> Result<void> {
      auto value = step(tx);
      if (!value) return std::unexpected(std::move(value).error());
      if constexpr (std::is_void_v<T>) {
        slot.emplace();
      } else {
        slot.emplace(std::move(*value));
      }
      return {};
    });
    if (!status) return R(std::unexpected(std::move(status).error()));
    if (!slot) return R(std::unexpected(SyncError::internal(not_run)));
    if constexpr (std::is_void_v<T>) {
      return R();
    } else {
      return R(std::move(*slot));
    }
  }

  // Each runs the body once (a second call fails) and, for writes, sends the notice.
  Result<void> write_body(bool background, TxBody body);
  Result<void> read_body(TxBody body);
  Result<void> stage_all(std::span<const ByteView> blobs);
  void unstage_all(std::span<const ByteView> blobs, std::size_t count);
  void publish(std::vector<Topic> topics, std::vector<AccountId> accounts);

  std::shared_ptr<SyncStore> store_;
  std::shared_ptr<const HookHost> hooks_;
  std::optional<kernel::EventBus> bus_;
};

}  // namespace orvel::sync::engine
