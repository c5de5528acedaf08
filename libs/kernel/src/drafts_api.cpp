#include "orvel/kernel/drafts_api.h"

#include "orvel/kernel/context.h"

namespace orvel::kernel {

std::expected<contract::ids::DraftId, ApiError> DraftsApi::create_ai_draft(store::WriteTx&,
                                                                           const NewAiDraft&) {
  return std::unexpected(Ctx::not_wired());
}

std::expected<std::uint32_t, ApiError> DraftsApi::checkpoint_text(store::WriteTx&,
                                                                  const contract::ids::DraftId&,
                                                                  std::uint32_t,
                                                                  contract::docv1::DocContent) {
  return std::unexpected(Ctx::not_wired());
}

std::expected<std::uint32_t, ApiError> DraftsApi::replace_ai_text(store::WriteTx&,
                                                                  const contract::ids::DraftId&,
                                                                  std::uint32_t,
                                                                  contract::docv1::DocContent) {
  return std::unexpected(Ctx::not_wired());
}

std::expected<void, ApiError> DraftsApi::prepare_ai_text(const store::Connection&,
                                                         const contract::ids::DraftId&,
                                                         std::uint32_t,
                                                         const contract::docv1::DocContent&, bool) {
  return {};
}

std::expected<void, ApiError> DraftsApi::set_active_job(store::WriteTx&,
                                                        const contract::ids::DraftId&,
                                                        std::optional<JobId>) {
  return std::unexpected(Ctx::not_wired());
}

std::expected<bool, ApiError> DraftsApi::withdraw_ai_draft(store::WriteTx&,
                                                           const contract::ids::DraftId&) {
  return std::unexpected(Ctx::not_wired());
}

}  // namespace orvel::kernel
