// IngestHooks: what other domains do inside the sync write transaction that stored new or
// changed mail, drafts, participants, labels or calendar events. Each operation receives
// the open write transaction and its event; the defaults do nothing and succeed, so a
// domain overrides only what it reacts to. The first error rolls the whole write back.
//
//   class PeopleIngest final : public IngestHooks {
//     std::expected<void, ApiError> on_participant(store::WriteTx& tx,
//                                                  const ParticipantSeen& seen) override;
//   };
//
// A hook may also read a message's own body before the write, on the sync's preparation
// threads (`prepare_content`); what it returns comes back to it in `on_message`, so that
// inside the write it only writes.
//
//   auto* mine = dynamic_cast<const MyScan*>(message.prepared_for(this));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/contract_types.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

using contract::ids::EventId;
using contract::ids::MessageId;
using contract::ids::ParticipantId;

class IngestHooks;

// The body of a message as sync stores it, read by the hooks before the write; the views
// live only for the call.
struct MessageContent {
  std::optional<std::string_view> text_plain;
  std::optional<std::string_view> reply_text;
  std::optional<std::string_view> html_sanitized;
  std::optional<std::string_view> links_json;
};

// What one hook worked out from a message's content ahead of its write.
struct PreparedContent {
  explicit PreparedContent(const IngestHooks* by) : hook(by) {}
  virtual ~PreparedContent() = default;
  const IngestHooks* hook;  // the hook that prepared it, the only one that reads it
};
using PreparedContents = std::vector<std::shared_ptr<const PreparedContent>>;

// A message row was written by sync ingest.
struct IngestedMessage {
  std::optional<ParticipantId> from_participant;
  std::string remote_id;
  // Why the message was written; "hydrate:" in front marks one that is not a new arrival.
  std::string source;
  AccountId account;
  MessageId message;
  ThreadId conversation;
  std::int64_t internal_at = 0;
  bool is_outgoing = false;
  bool metadata = false;   // the headers were stored for the first time
  bool with_body = false;  // the raw body was stored
  bool in_inbox = false;
  // The text/calendar parts of the stored raw message in part order, read by sync before its
  // write began, so that a hook needs not read and parse the raw bytes inside the write;
  // absent when sync did not read them.
  std::optional<std::vector<std::string>> calendar_parts;
  // What the hooks prepared from the stored body before the write (with_body only); a hook
  // without an entry works from the stored rows.
  PreparedContents prepared;
  [[nodiscard]] const PreparedContent* prepared_for(const IngestHooks* hook) const {
    for (const auto& one : prepared) {
      if (one && one->hook == hook) return one.get();
    }
    return nullptr;
  }
  friend bool operator==(const IngestedMessage&, const IngestedMessage&) = default;
};

// A provider draft was stored or removed.
struct IngestedDraft {
  std::string remote_message_id;
  std::optional<std::string> remote_draft_id;
  AccountId account;
  MessageId message;
  ThreadId conversation;
  bool removed = false;
  friend bool operator==(const IngestedDraft&, const IngestedDraft&) = default;
};

// An address was seen on a stored message. Role: 0 sender, 1 to, 2 cc, 3 bcc, 4 reply-to.
struct ParticipantSeen {
  AccountId account;
  ParticipantId participant;
  MessageId message;
  std::uint8_t role = 0;
  friend bool operator==(const ParticipantSeen&, const ParticipantSeen&) = default;
};

// An incoming message answers a conversation.
struct ReplyDetected {
  AccountId account;
  ThreadId conversation;
  MessageId message;
  ParticipantId participant;
  friend bool operator==(const ReplyDetected&, const ReplyDetected&) = default;
};

// The provider's labels of a message changed (local label row ids).
struct LabelsObserved {
  MessageId message;
  AccountId account;
  std::vector<std::int64_t> added;
  std::vector<std::int64_t> removed;
  std::string history_id;
  friend bool operator==(const LabelsObserved&, const LabelsObserved&) = default;
};

// The stored state of a calendar event before a change.
struct PriorEvent {
  EventId id;
  AccountId account;
  std::optional<std::string> ical_uid;
  bool busy = false;
  std::optional<std::int64_t> starts_at;
  std::optional<std::int64_t> ends_at;
  friend bool operator==(const PriorEvent&, const PriorEvent&) = default;
};

class IngestHooks {
 public:
  virtual ~IngestHooks() = default;
  // Called outside any transaction, on any thread and for several messages at once: it may
  // read only `content`. Null when the hook has nothing to prepare.
  [[nodiscard]] virtual std::shared_ptr<const PreparedContent> prepare_content(
      const MessageContent& /*content*/) const {
    return nullptr;
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_message(store::WriteTx&,
                                                                 const IngestedMessage&) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_draft(store::WriteTx&,
                                                               const IngestedDraft&) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_participant(store::WriteTx&,
                                                                     const ParticipantSeen&) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_reply_detected(store::WriteTx&,
                                                                        const ReplyDetected&) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_calendar_change(
      store::WriteTx&, std::span<const std::int64_t> /*event_ids*/) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_calendar_change_from(
      store::WriteTx&, std::span<const std::int64_t> /*event_ids*/,
      std::span<const PriorEvent> /*priors*/) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, ApiError> on_labels_observed(store::WriteTx&,
                                                                         const LabelsObserved&) {
    return {};
  }
};

}  // namespace orvel::kernel
