/*
 * Adapts the Compose service to the types the kernel works with, converting records on the way and
 * leaving the draft rules to Compose. Methods given a WriteTx work inside the caller's transaction
 * and do not commit it here; prepare_send takes none and runs as a coroutine. AI text goes through
 * two steps: prepare_ai_text works from a plain connection, then checkpoint_text or
 * replace_ai_text takes the prepared result for the same draft, revision and body and hands it to
 * the write.
 */
#include "orvel/compose/drafts_api.h"

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/compose/ops.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/store/db.h"

namespace orvel::compose {

std::expected<kernel::FrozenSend, ApiError> ComposeDrafts::lock_for_send(
    store::WriteTx& tx, const ids::DraftId& draft, std::uint32_t expected_rev) {
  // A failed lock returns here, so a FrozenSend is built only from a lock that was granted.
  ORVEL_TRY(auto lock, compose_->lock_for_send(tx, draft, expected_rev));
  kernel::FrozenSend out;
  out.account_id = lock.account;
  out.mime_blob_id = lock.blob_id;
  out.mime_size = lock.size;
  out.payload_hash = std::move(lock.hash);
  out.rfc_message_id = std::move(lock.message_id);
  out.send_id = std::move(lock.send_id);
  out.rev = lock.rev;
  return out;
}

std::expected<void, ApiError> ComposeDrafts::unlock(store::WriteTx& tx, const ids::DraftId& draft) {
  return Compose::unlock(tx, draft);
}

std::expected<std::optional<kernel::RemoteDraftCopy>, ApiError>
ComposeDrafts::remote_cleanup_target(store::WriteTx& tx, const ids::DraftId& draft) {
  ORVEL_TRY(auto target, compose_->remote_cleanup_target(tx, draft));
  // No remote copy is a success with an empty optional; callers must keep it apart from an error.
  if (!target) return std::optional<kernel::RemoteDraftCopy>{};
  return std::optional(kernel::RemoteDraftCopy{std::move(target->remote_draft_id),
                                               std::move(target->remote_message_id),
                                               target->pushed_rev});
}

asio::awaitable<std::expected<void, ApiError>> ComposeDrafts::prepare_send(ids::DraftId draft,
                                                                           std::uint32_t rev) {
  // Copied into the coroutine frame: nothing after this line touches a member of this object, also
  // not after the suspension below.
  auto compose = compose_;
  auto ctx = compose->context();
  // An unbound context ends as success with only a warning, whereas a context without a Db answers
  // not_wired.
  if (!ctx) {
    log::warn("orvel_compose::drafts_api",
              "prepare_send: compose not bound to the runtime context");
    co_return std::expected<void, ApiError>{};
  }
  if (!ctx->get<store::Db>()) co_return std::unexpected(kernel::Ctx::not_wired());
  auto preparing = ops::prepare_send(kernel::frame::open_call(*ctx, kernel::Caller::system()),
                                     compose, draft, rev, true);
  // An asio awaitable is move-only and awaited once, hence the move.
  co_return co_await std::move(preparing);
}

std::expected<ids::DraftId, ApiError> ComposeDrafts::create_ai_draft(
    store::WriteTx& tx, const kernel::NewAiDraft& draft) {
  return compose_->create_ai_draft(
      tx, AiDraftRequest{draft.account, draft.conversation, draft.message, std::nullopt,
                         draft.instruction});
}

std::expected<std::uint32_t, ApiError> ComposeDrafts::checkpoint_text(
    store::WriteTx& tx, const ids::DraftId& draft, std::uint32_t rev,
    contract::docv1::DocContent body) {
  // Must run before the next line, which moves the body away. The local keeps the prepared result
  // alive while Compose uses the raw pointer. The false here pairs with replace = false in
  // prepare_ai_text.
  const auto ready = compose_->take_ai_text(draft, rev, false, body);
  return Compose::checkpoint_text(tx, draft, rev, std::move(body), ready.get());
}

std::expected<std::uint32_t, ApiError> ComposeDrafts::replace_ai_text(
    store::WriteTx& tx, const ids::DraftId& draft, std::uint32_t rev,
    contract::docv1::DocContent body) {
  // The same order as in checkpoint_text, with true to take the text prepared for a replacement.
  const auto ready = compose_->take_ai_text(draft, rev, true, body);
  return Compose::replace_ai_text(tx, draft, rev, std::move(body), ready.get());
}

std::expected<void, ApiError> ComposeDrafts::prepare_ai_text(
    const store::Connection& conn, const ids::DraftId& draft, std::uint32_t rev,
    const contract::docv1::DocContent& body, bool replace) {
  return compose_->prepare_ai_text(conn, draft, rev, body, replace);
}

std::expected<void, ApiError> ComposeDrafts::set_active_job(store::WriteTx& tx,
                                                            const ids::DraftId& draft,
                                                            std::optional<ids::JobId> job) {
  return Compose::set_active_job(tx, draft, std::move(job));
}

std::expected<bool, ApiError> ComposeDrafts::mark_facts_changed(store::WriteTx& tx,
                                                                const ids::DraftId& draft) {
  return Compose::mark_facts_changed(tx, draft);
}

std::expected<bool, ApiError> ComposeDrafts::withdraw_ai_draft(store::WriteTx& tx,
                                                               const ids::DraftId& draft) {
  // The suggestion store sits beside compose; the runtime context carries its port.
  const auto ctx = compose_->context();
  // Null when there is no context or no suggestions port; the local holds the port for the length
  // of the call.
  const auto suggestions = ctx ? ctx->get<kernel::SuggestionsApi>() : nullptr;
  return Compose::withdraw_ai_draft(tx, draft, suggestions.get());
}

}  // namespace orvel::compose
