/*
 * Measures how much of a draft body is authored text and supplies DraftsApi method bodies that do
 * no store work. Those bodies ignore their arguments: they answer with the not-wired refusal,
 * except prepare_ai_text, which reports success.
 */
#include "orvel/kernel/drafts_api.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <variant>

#include "orvel/kernel/context.h"

namespace orvel::kernel {

namespace {

// Gives the index of the first node of the wanted type, or nothing when the body has none; an
// index of 0 is a real find, so test the optional and not the number.
template <class Node>
std::optional<std::size_t> first_of(const contract::docv1::DocContent& body) {
  const auto found = std::find_if(body.begin(), body.end(),
                                  [](const auto& n) { return std::holds_alternative<Node>(n); });
  if (found == body.end()) return std::nullopt;
  return static_cast<std::size_t>(found - body.begin());
}

}  // namespace

// Returns a count of leading nodes, not of characters. A signature decides the end even when a
// quote stands before it: with a quote at 1 and a signature at 3 the result is 3.
std::size_t authored_length(const contract::docv1::DocContent& body) {
  namespace node = contract::docv1::node;
  if (const auto signature = first_of<node::Signature>(body)) return *signature;
  // The node just before the quote is left out too: a quote at index 2 gives 1. A quote at index 0
  // is handled apart, because subtracting from an unsigned zero would wrap to a huge length.
  if (const auto quote = first_of<node::Quote>(body)) return *quote == 0 ? 0 : *quote - 1;
  return body.size();
}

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
  // Success here means only that there was nothing to prepare; the draft, version and content are
  // not looked at.
  return {};
}

std::expected<void, ApiError> DraftsApi::set_active_job(store::WriteTx&,
                                                        const contract::ids::DraftId&,
                                                        std::optional<JobId>) {
  return std::unexpected(Ctx::not_wired());
}

std::expected<bool, ApiError> DraftsApi::mark_facts_changed(store::WriteTx&,
                                                            const contract::ids::DraftId&) {
  return std::unexpected(Ctx::not_wired());
}

std::expected<bool, ApiError> DraftsApi::withdraw_ai_draft(store::WriteTx&,
                                                           const contract::ids::DraftId&) {
  return std::unexpected(Ctx::not_wired());
}

}  // namespace orvel::kernel
