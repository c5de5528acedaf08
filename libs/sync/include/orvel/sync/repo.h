// SyncStore and SyncTx: the only way from synchronisation to the sync tables. A store call
// runs one closure as one transaction; the closure sees the transaction as a SyncTx of 89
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

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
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
// A SHA-256 digest, as the blob store keys content by it.
using Sha256 = std::array<std::uint8_t, 32>;
using kernel::JobKind;
using kernel::PriorEvent;
using store::Rev;
using store::Topic;
using SettingsPatchInput = contract::types::runtime::SettingsPatchInput;

// Two results carry a pair; named here so that the operation list below can spell them.
using AttachmentOfMessage = std::pair<AttachmentRow, MessageId>;
using RemotePrior = std::pair<std::string, PriorEvent>;

// The operations of one sync transaction in their fixed order, listed once: the interface,
// the database transaction, the forwarding wrappers and the test recorder are all expanded
// from this list, so none of them can leave an operation out or get one out of order.
// OP(result, name, (parameters), (argument names)); a `void` result marks a notify
// operation, which reports nothing and never waits.
#define ORVEL_SYNC_TX_OPERATIONS(OP)                                                               \
  /* Accounts, context groups and cursors */                                                       \
  OP(Result<std::vector<AccountRow>>, accounts, (), ())                                            \
  OP(Result<std::optional<AccountRow>>, account, (AccountId id), (id))                             \
  OP(Result<void>, put_account, (const AccountRow& row), (row))                                    \
  OP(Result<void>, delete_account, (AccountId id), (id))                                           \
  OP(Result<std::vector<ContextGroupRow>>, context_groups, (), ())                                 \
  OP(Result<ContextGroupId>, put_context_group, (const ContextGroupRow& row), (row))               \
  OP(Result<void>, delete_context_group, (ContextGroupId id), (id))                                \
  OP(Result<std::optional<CursorRow>>, cursor, (AccountId account), (account))                     \
  OP(Result<void>, put_cursor, (const CursorRow& row), (row))                                      \
  /* Labels */                                                                                     \
  OP(Result<std::vector<LabelRow>>, labels, (AccountId account), (account))                        \
  OP(Result<LabelId>, put_label, (const LabelRow& row), (row))                                     \
  OP(Result<void>, delete_label, (LabelId id), (id))                                               \
  OP(Result<LabelCounts>, label_counts, (LabelId label, LabelId second), (label, second))          \
  /* Identities */                                                                                 \
  OP(Result<std::vector<IdentityRow>>, identities, (AccountId account), (account))                 \
  OP(Result<IdentityId>, put_identity, (const IdentityRow& row), (row))                            \
  OP(Result<void>, delete_identity, (IdentityId id), (id))                                         \
  /* Conversations and messages */                                                                 \
  OP(Result<ThreadId>, conversation, (AccountId account, std::string_view remote_id),              \
     (account, remote_id))                                                                         \
  OP(Result<void>, set_conversation_subject, (ThreadId id, std::string_view subject),              \
     (id, subject))                                                                                \
  OP(Result<std::optional<MessageRow>>, message, (MessageId id), (id))                             \
  OP(Result<std::optional<MessageRow>>, message_by_remote,                                         \
     (AccountId account, std::string_view remote_id), (account, remote_id))                        \
  OP(Result<MessageId>, insert_message, (const MessageRow& row), (row))                            \
  OP(Result<void>, update_message, (const MessageRow& row), (row))                                 \
  OP(Result<std::vector<MessageRow>>, messages_in_state,                                           \
     (AccountId account, BodyState state, const MessageFilter& filter, std::uint64_t limit),       \
     (account, state, filter, limit))                                                              \
  OP(Result<std::vector<MessageRow>>, stale_label_messages,                                        \
     (AccountId account, std::uint64_t limit), (account, limit))                                   \
  OP(Result<std::vector<MessageIndexEntry>>, message_index, (AccountId account), (account))        \
  OP(Result<std::vector<MessageWindowEntry>>, message_window_index, (AccountId account),           \
     (account))                                                                                    \
  OP(Result<TrimProtection>, trim_protection, (AccountId account, Ts recent_from),                 \
     (account, recent_from))                                                                       \
  OP(Result<std::uint64_t>, delete_messages, (std::span<const MessageId> ids), (ids))              \
  OP(Result<std::vector<MessageRow>>, conversation_messages, (ThreadId id), (id))                  \
  OP(Result<std::vector<LabelId>>, message_labels, (MessageId id), (id))                           \
  OP(Result<void>, set_message_labels, (MessageId id, std::span<const LabelId> labels),            \
     (id, labels))                                                                                 \
  /* Recipients and participants */                                                                \
  OP(Result<std::vector<RecipientRow>>, recipients, (MessageId id), (id))                          \
  OP(Result<void>, set_recipients, (MessageId id, std::span<const RecipientRow> rows), (id, rows)) \
  OP(Result<std::vector<MessageRow>>, messages_by_rfc_id, (std::string_view rfc_id), (rfc_id))     \
  OP(Result<ParticipantId>, participant,                                                           \
     (std::string_view address, std::optional<std::string_view> name), (address, name))            \
  OP(Result<ParticipantId>, sender_participant,                                                    \
     (std::string_view address, std::optional<std::string_view> name), (address, name))            \
  OP(Result<std::optional<std::string>>, participant_value, (ParticipantId id), (id))              \
  OP(Result<void>, bump_sent_recipient, (AccountId account, ParticipantId participant, Ts at),     \
     (account, participant, at))                                                                   \
  OP(Result<std::optional<SentCount>>, sent_recipient,                                             \
     (AccountId account, ParticipantId participant), (account, participant))                       \
  OP(Result<std::optional<Ts>>, sent_archived_at, (AccountId account, std::string_view remote_id), \
     (account, remote_id))                                                                         \
  /* Logical messages */                                                                           \
  OP(Result<std::optional<LogicalRow>>, logical, (std::int64_t id), (id))                          \
  OP(Result<std::int64_t>, put_logical, (const LogicalRow& row), (row))                            \
  /* Bodies, raw messages, attachments, inline images, full text */                                \
  OP(Result<void>, put_body, (MessageId id, const BodyRow& row), (id, row))                        \
  OP(Result<std::optional<BodyRow>>, body, (MessageId id), (id))                                   \
  OP(Result<void>, put_raw, (MessageId id, ByteView bytes), (id, bytes))                           \
  OP(Result<std::optional<Bytes>>, raw, (MessageId id), (id))                                      \
  OP(Result<void>, put_attachments, (MessageId id, std::span<const AttachmentRow> rows),           \
     (id, rows))                                                                                   \
  OP(Result<std::vector<AttachmentRow>>, attachments, (MessageId id), (id))                        \
  OP(Result<std::optional<AttachmentOfMessage>>, attachment_by_id, (AttachmentId id), (id))        \
  OP(Result<void>, put_attachment_blob, (MessageId id, std::string_view part_id, ByteView bytes),  \
     (id, part_id, bytes))                                                                         \
  OP(Result<std::optional<Bytes>>, attachment_blob, (MessageId id, std::string_view part_id),      \
     (id, part_id))                                                                                \
  OP(Result<void>, put_inline_image,                                                               \
     (MessageId id, std::string_view token, std::string_view mime, ByteView bytes),                \
     (id, token, mime, bytes))                                                                     \
  OP(Result<void>, release_inline_images, (MessageId id), (id))                                    \
  OP(Result<void>, fts_put, (MessageId id, const FtsRow& row), (id, row))                          \
  OP(Result<void>, fts_delete, (MessageId id), (id))                                               \
  /* Remote contacts */                                                                            \
  OP(Result<void>, put_remote_contact,                                                             \
     (AccountId account, std::string_view remote_id, std::string_view source,                      \
      std::string_view payload_json),                                                              \
     (account, remote_id, source, payload_json))                                                   \
  OP(Result<std::uint64_t>, remote_contact_count, (AccountId account), (account))                  \
  OP(Result<void>, delete_remote_contact, (AccountId account, std::string_view remote_id),         \
     (account, remote_id))                                                                         \
  OP(Result<std::uint64_t>, retain_remote_contacts,                                                \
     (AccountId account, const std::set<std::string>& keep), (account, keep))                      \
  /* Calendars, events and series */                                                               \
  OP(Result<std::vector<CalendarRow>>, calendars, (std::optional<AccountId> account), (account))   \
  OP(Result<std::optional<CalendarRow>>, calendar, (CalendarId id), (id))                          \
  OP(Result<CalendarId>, put_calendar, (const CalendarRow& row), (row))                            \
  OP(Result<EventId>, put_event, (const EventRow& row), (row))                                     \
  OP(Result<std::optional<EventId>>, put_event_if_changed, (const EventRow& row), (row))           \
  OP(Result<std::optional<EventId>>, delete_event,                                                 \
     (CalendarId calendar, std::string_view remote_id), (calendar, remote_id))                     \
  OP(Result<std::vector<EventSpan>>, event_spans, (CalendarId calendar), (calendar))               \
  OP(Result<std::vector<EventFingerprint>>, event_fingerprints, (CalendarId calendar), (calendar)) \
  OP(Result<std::vector<RemotePrior>>, event_priors,                                               \
     (CalendarId calendar, std::optional<std::vector<std::string>> remote_ids, Ts ending_after),   \
     (calendar, remote_ids, ending_after))                                                         \
  OP(Result<std::vector<EventId>>, delete_calendar, (CalendarId id), (id))                         \
  OP(Result<std::vector<std::string>>, series_missing, (CalendarId calendar, std::int64_t limit),  \
     (calendar, limit))                                                                            \
  OP(Result<void>, put_series,                                                                     \
     (CalendarId calendar, std::string_view remote_id, std::span<const std::string> recurrence,    \
      std::optional<std::string_view> etag, std::optional<std::string_view> master_json,           \
      Ts fetched_at),                                                                              \
     (calendar, remote_id, recurrence, etag, master_json, fetched_at))                             \
  OP(Result<std::vector<EventId>>, drop_series_masters,                                            \
     (CalendarId calendar, std::span<const std::string> remote_ids), (calendar, remote_ids))       \
  OP(Result<void>, retain_series, (CalendarId calendar), (calendar))                               \
  OP(Result<void>, mark_series_stale,                                                              \
     (CalendarId calendar, std::span<const std::string> remote_ids), (calendar, remote_ids))       \
  /* Fetches recorded for a later step */                                                          \
  OP(Result<void>, record_pending_fetch,                                                           \
     (AccountId account, PendingFetch kind, std::string_view remote_id),                           \
     (account, kind, remote_id))                                                                   \
  OP(Result<std::vector<std::string>>, pending_fetches,                                            \
     (AccountId account, PendingFetch kind, std::uint64_t limit), (account, kind, limit))          \
  OP(Result<void>, drop_pending_fetch,                                                             \
     (AccountId account, PendingFetch kind, std::string_view remote_id),                           \
     (account, kind, remote_id))                                                                   \
  OP(Result<std::uint32_t>, pending_fetch_count, (AccountId account), (account))                   \
  /* Account lookups, settings and change tracking */                                              \
  OP(Result<std::uint32_t>, pending_intents, (AccountId account), (account))                       \
  OP(Result<bool>, settings_patch,                                                                 \
     (const kernel::Caller& caller, const SettingsPatchInput& patch), (caller, patch))             \
  OP(void, touch_conversation, (ThreadId id), (id))                                                \
  OP(void, touch_sender, (ParticipantId id), (id))                                                 \
  OP(void, touch_account, (AccountId id), (id))                                                    \
  OP(Result<void>, record_gate_since, (AccountId account, Ts at), (account, at))                   \
  OP(Result<std::optional<std::int64_t>>, remembered_hue, (std::string_view address), (address))   \
  OP(void, enqueue_job,                                                                            \
     (JobKind kind, std::string_view subject_key, std::uint8_t priority,                           \
      std::int64_t input_version),                                                                 \
     (kind, subject_key, priority, input_version))                                                 \
  OP(void, changed, (Topic topic, std::optional<AccountId> account), (topic, account))             \
  OP(void, emit, (HookEvent event), (event))                                                       \
  OP(Result<Rev>, rev, (), ())

// One open sync transaction. Every operation takes the transaction exclusively. The six
// notify operations (touch_*, enqueue_job, changed, emit) report nothing; the others give
// their value or a SyncError. Writing operations refuse in a read-only transaction with
// SyncError::Store kWriteInReadOnly; notify operations do nothing there.
class SyncTx {
 public:
  virtual ~SyncTx() = default;

#define ORVEL_SYNC_TX_DECLARE(R, name, params, args) virtual R name params = 0;
  ORVEL_SYNC_TX_OPERATIONS(ORVEL_SYNC_TX_DECLARE)
#undef ORVEL_SYNC_TX_DECLARE

  // Whether the sender has at most two live messages: only such a sender can look different
  // to its other conversations when one more of its messages is stored (the projection
  // widens to them by the same test). A transaction that cannot tell answers true.
  virtual Result<bool> few_messages_from(ParticipantId /*sender*/) { return true; }
  // The id the next insert_message of this transaction gives, so that a new row can be made
  // whole (its body's images are named by its id) and inserted once. None when the
  // transaction cannot tell: the row is then inserted first and written again once whole.
  virtual Result<std::optional<MessageId>> next_message_id() { return std::optional<MessageId>(); }
  // The latest live outgoing message of the conversation other than `except`, by sent time
  // and then id: what reply detection looks for among conversation_messages. Unknown
  // (`known` false) when the transaction cannot tell; the caller then reads those itself.
  struct LatestOutgoing {
    bool known = false;
    std::optional<MessageId> id;
    Ts sent_at = 0;
  };
  virtual Result<LatestOutgoing> latest_outgoing(ThreadId /*conversation*/, MessageId /*except*/) {
    return LatestOutgoing{};
  }
  // put_raw of bytes whose SHA-256 was computed before the write (`sha256` must be theirs),
  // so that the write does not compute it again. A transaction that cannot take it stores
  // the bytes as put_raw does.
  virtual Result<void> put_raw_digested(MessageId id, ByteView bytes, const Sha256& /*sha256*/) {
    return put_raw(id, bytes);
  }
  // Asks for the closure to be called once more, once this call succeeded, as the next step
  // of the same write, which may share its commit with this one; true when it will be (a
  // background write), false when the closure is not called again.
  virtual bool run_again() { return false; }
};

// Calls `op` on `to` with the arguments a wrapper received, passing on what the operation
// takes by value (the event of `emit`, the id list of `event_priors`) instead of copying it.
template <class R, class... P, class... A>
R relay(SyncTx& to, R (SyncTx::*op)(P...), std::tuple<A&...> args) {
  return std::apply([&](A&... a) -> R { return (to.*op)(std::forward<P>(a)...); }, args);
}

// A SyncTx that passes every operation unchanged to another one; a wrapper derives from it
// and overrides only the operations it watches.
class ForwardingTx : public SyncTx {
 public:
  explicit ForwardingTx(SyncTx& inner) : inner_(inner) {}

#define ORVEL_SYNC_TX_FORWARD(R, name, params, args) \
  R name params override { return relay(inner_, &SyncTx::name, std::forward_as_tuple args); }
  ORVEL_SYNC_TX_OPERATIONS(ORVEL_SYNC_TX_FORWARD)
#undef ORVEL_SYNC_TX_FORWARD
  Result<bool> few_messages_from(ParticipantId sender) override {
    return inner_.few_messages_from(sender);
  }
  Result<std::optional<MessageId>> next_message_id() override { return inner_.next_message_id(); }
  Result<LatestOutgoing> latest_outgoing(ThreadId conversation, MessageId except) override {
    return inner_.latest_outgoing(conversation, except);
  }
  Result<void> put_raw_digested(MessageId id, ByteView bytes, const Sha256& sha256) override {
    return inner_.put_raw_digested(id, bytes, sha256);
  }
  bool run_again() override { return inner_.run_again(); }

 protected:
  SyncTx& inner() { return inner_; }

 private:
  SyncTx& inner_;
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
  // The index terms the store gives a full-text row of `text`, computed on the caller's
  // thread ahead of a write; none when only the write itself can tell.
  virtual std::optional<std::string> index_terms(std::string_view /*text*/) const {
    return std::nullopt;
  }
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
