// The LLM module of the runtime: the one LLM service, filed in the context as itself and as
// the kernel's LlmClient, and the gated embedder as the kernel's Embedder. The start-up pass
// clears the budget reservations a previous run left behind and applies the stored AI
// settings; the maintenance applies them again whenever a setting changes.
#pragma once

#include <expected>
#include <memory>

#include "orvel/kernel/embedder.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/llm/transport.h"
#include "orvel/runtime/module.h"

namespace orvel::llm {
class LlmService;
}  // namespace orvel::llm

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> llm_module(
    const DomainInputs& inputs);

// Where the model providers are reached when not at their production hosts, and the
// certificate authority their TLS is checked against.
struct LlmEndpoints {
  std::optional<std::string> ca_file;
  std::optional<llm::ProviderEndpoint> anthropic;
  std::optional<llm::ProviderEndpoint> openai;
  std::optional<llm::ProviderEndpoint> openrouter;
};
[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> llm_module_at(
    const DomainInputs& inputs, LlmEndpoints endpoints);

// A development stand-in for all three model providers (orvel-fake-llm): every provider at
// `origin`, an https origin on the loopback address with a port and nothing after it, its
// TLS checked against `ca_file`. None for any other origin or without a certificate file,
// so a key never leaves the machine this way. `llm_module` reads ORVEL_LLM_ORIGIN and
// ORVEL_LLM_CA_FILE through it.
[[nodiscard]] std::optional<LlmEndpoints> loopback_llm_endpoints(std::string_view origin,
                                                                 std::string_view ca_file);

// Reads every stored setting through the reader pool and hands them to the service; false
// when the read failed, and the service keeps its configuration.
[[nodiscard]] bool apply_llm_settings(const store::Db& db, llm::LlmService& service);
asio::awaitable<bool> apply_llm_settings_async(store::Db db,
                                               std::shared_ptr<llm::LlmService> service);

// The sync hook that fills the semantic index: one "embed" job ("msg:<id>") for every message
// stored with its body, queued in the sync transaction. The embedding worker decides whether
// the message may be embedded at all (settings, junk, one-time codes).
[[nodiscard]] std::shared_ptr<kernel::IngestHooks> embed_hook(
    std::shared_ptr<kernel::JobsHost> jobs);

// The kernel's Embedder: embeddings only while semantic search is switched on, through the
// LLM service's embeddings path.
class GatedEmbedder final : public kernel::Embedder {
 public:
  GatedEmbedder(store::Db db, std::shared_ptr<llm::LlmService> service)
      : db_(std::move(db)), service_(std::move(service)) {}
  asio::awaitable<std::expected<std::vector<kernel::Embedding>, kernel::ApiError>> embed(
      kernel::EmbeddingSpace space, std::vector<std::string> texts) override;

 private:
  store::Db db_;
  std::shared_ptr<llm::LlmService> service_;
};

}  // namespace orvel::runtime::domains
