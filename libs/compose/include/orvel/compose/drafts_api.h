// The compose service as the kernel's drafts port: what the outbox reaches of drafts. Each
// call but prepare_send runs in the caller's write transaction; prepare_send runs the send
// preparation with the context the service was bound to, as the system caller.
//
//   deps.drafts = std::make_shared<compose::ComposeDrafts>(compose);
#pragma once

#include <memory>

#include "orvel/compose/service.h"
#include "orvel/kernel/drafts_api.h"

namespace orvel::compose {

class ComposeDrafts final : public kernel::DraftsApi {
 public:
  explicit ComposeDrafts(std::shared_ptr<Compose> compose) : compose_(std::move(compose)) {}

  std::expected<kernel::FrozenSend, ApiError> lock_for_send(store::WriteTx& tx,
                                                            const ids::DraftId& draft,
                                                            std::uint32_t expected_rev) override;
  std::expected<void, ApiError> unlock(store::WriteTx& tx, const ids::DraftId& draft) override;
  std::expected<std::optional<kernel::RemoteDraftCopy>, ApiError> remote_cleanup_target(
      store::WriteTx& tx, const ids::DraftId& draft) override;
  // Without a bound context nothing is prepared (a warning); without a store in it,
  // INTERNAL "service not wired".
  asio::awaitable<std::expected<void, ApiError>> prepare_send(ids::DraftId draft,
                                                              std::uint32_t rev) override;

  std::expected<ids::DraftId, ApiError> create_ai_draft(store::WriteTx& tx,
                                                        const kernel::NewAiDraft& draft) override;
  std::expected<std::uint32_t, ApiError> checkpoint_text(store::WriteTx& tx,
                                                         const ids::DraftId& draft,
                                                         std::uint32_t rev,
                                                         contract::docv1::DocContent body) override;
  std::expected<std::uint32_t, ApiError> replace_ai_text(store::WriteTx& tx,
                                                         const ids::DraftId& draft,
                                                         std::uint32_t rev,
                                                         contract::docv1::DocContent body) override;
  // Kept by the compose service for the next checkpoint or rewrite of that draft.
  std::expected<void, ApiError> prepare_ai_text(const store::Connection& conn,
                                                const ids::DraftId& draft, std::uint32_t rev,
                                                const contract::docv1::DocContent& body,
                                                bool replace) override;
  std::expected<void, ApiError> set_active_job(store::WriteTx& tx, const ids::DraftId& draft,
                                               std::optional<ids::JobId> job) override;
  std::expected<bool, ApiError> mark_facts_changed(store::WriteTx& tx,
                                                   const ids::DraftId& draft) override;
  std::expected<bool, ApiError> withdraw_ai_draft(store::WriteTx& tx,
                                                  const ids::DraftId& draft) override;

 private:
  std::shared_ptr<Compose> compose_;
};

}  // namespace orvel::compose
