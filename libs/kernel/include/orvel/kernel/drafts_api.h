// DraftsApi: what the outbox asks of the drafts side, inside the write transaction of the
// send it creates, ends or confirms: freeze a draft for sending, hand it back to editing,
// and learn which provider-side copy of a sent draft to remove; and, before a transaction,
// prepare a send again so that a large message never has to be rendered on the writer.
//
//   co_await drafts->prepare_send(draft, rev);                     // outside any transaction
//   ORVEL_TRY(auto frozen, drafts->lock_for_send(tx, draft, rev));   // MIME stored, locked
//   ORVEL_TRY_VOID(drafts->unlock(tx, draft));                      // back to editing
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvel/contract/docv1.h"
#include "orvel/kernel/contract_types.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::kernel {

// A draft frozen for sending: its rendered MIME is stored as a blob the caller now holds.
struct FrozenSend {
  std::int64_t account_id = 0;
  std::int64_t mime_blob_id = 0;
  std::int64_t mime_size = 0;
  std::string payload_hash;  // SHA-256 of the MIME, lower-case hexadecimal
  std::string rfc_message_id;
  std::string send_id;  // the X-Orvel-Send-Id header of the MIME
  std::uint32_t rev = 0;
  bool operator==(const FrozenSend&) const = default;
};

// The provider's copy of a sent draft that should be deleted.
struct RemoteDraftCopy {
  std::string draft_id;
  std::optional<std::string> message_id;
  std::uint32_t generation = 0;
  bool operator==(const RemoteDraftCopy&) const = default;
};

// A reply draft an AI job is about to write: compose picks the reply mode and prefills it.
struct NewAiDraft {
  std::int64_t account = 0;
  std::int64_t conversation = 0;
  std::optional<std::int64_t> message;  // the message replied to
  std::optional<std::string> instruction;
};

// How many nodes at the head of `body` are the authored text an AI write replaces: those
// before the first signature; without one, those before the line that introduces the first
// quote (none with the quote first); else all. The rest stays below what an AI write puts
// there, so the nodes handed to checkpoint_text and replace_ai_text are the new head alone.
[[nodiscard]] std::size_t authored_length(const contract::docv1::DocContent& body);

class DraftsApi {
 public:
  virtual ~DraftsApi() = default;
  // CONFLICT "draft is already queued for sending" among the drafts side's refusals.
  [[nodiscard]] virtual std::expected<FrozenSend, ApiError> lock_for_send(
      store::WriteTx& tx, const contract::ids::DraftId& draft, std::uint32_t expected_rev) = 0;
  // Refused while a live outbox row still owns the frozen MIME.
  [[nodiscard]] virtual std::expected<void, ApiError> unlock(
      store::WriteTx& tx, const contract::ids::DraftId& draft) = 0;
  // Marks the local draft sent; none when the provider holds no copy of it.
  [[nodiscard]] virtual std::expected<std::optional<RemoteDraftCopy>, ApiError>
  remote_cleanup_target(store::WriteTx& tx, const contract::ids::DraftId& draft) = 0;
  // Renders revision `rev` outside any transaction for the next lock of the draft; a draft
  // already frozen at `rev` needs nothing.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, ApiError>> prepare_send(
      contract::ids::DraftId draft, std::uint32_t rev) = 0;

  // AI drafts. A side that keeps no AI drafts answers INTERNAL "service not wired".
  [[nodiscard]] virtual std::expected<contract::ids::DraftId, ApiError> create_ai_draft(
      store::WriteTx& tx, const NewAiDraft& draft);
  // The text of a running job at `rev`, in place of the authored head; CONFLICT "draft was edited
  // by the user" once the user touched it, CONFLICT "draft changed since rev" on another revision.
  [[nodiscard]] virtual std::expected<std::uint32_t, ApiError> checkpoint_text(
      store::WriteTx& tx, const contract::ids::DraftId& draft, std::uint32_t rev,
      contract::docv1::DocContent body);
  // A rewrite the owner asked for: written also after the user's edits.
  [[nodiscard]] virtual std::expected<std::uint32_t, ApiError> replace_ai_text(
      store::WriteTx& tx, const contract::ids::DraftId& draft, std::uint32_t rev,
      contract::docv1::DocContent body);
  // On a reader, before the write transaction of checkpoint_text (or, with `replace`,
  // replace_ai_text) with the same draft, revision and body: reads the draft and makes that
  // write ready, so that the writer only checks that the row is still as read and stores it.
  // Only a help: the write does everything itself when nothing was made ready or the row
  // changed since. The default makes nothing ready.
  [[nodiscard]] virtual std::expected<void, ApiError> prepare_ai_text(
      const store::Connection& conn, const contract::ids::DraftId& draft, std::uint32_t rev,
      const contract::docv1::DocContent& body, bool replace);
  [[nodiscard]] virtual std::expected<void, ApiError> set_active_job(
      store::WriteTx& tx, const contract::ids::DraftId& draft, std::optional<JobId> job);
  // Marks that the facts behind an AI draft the user edited changed; false, and nothing
  // changed, for any other draft.
  [[nodiscard]] virtual std::expected<bool, ApiError> mark_facts_changed(
      store::WriteTx& tx, const contract::ids::DraftId& draft);
  // False, and nothing changed, unless the draft is an untouched proposal of the AI.
  [[nodiscard]] virtual std::expected<bool, ApiError> withdraw_ai_draft(
      store::WriteTx& tx, const contract::ids::DraftId& draft);
};

}  // namespace orvel::kernel
