// The real LLM service of the workflow tests, reaching a fake Anthropic server on loopback
// through a TLS authority of the test's own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../llm/tests/fixture.h"  // the LLM tests' secret store
#include "orvel/kernel/clock.h"
#include "orvel/llm/anthropic.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/ledger.h"
#include "orvel/llm/openai.h"
#include "orvel/llm/service.h"
#include "orvel/store/db.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::flows::testing {

// The service against a model server at `base_url` whose certificate `ca_file` holds.
inline std::shared_ptr<llm::LlmService> model_service_at(
    const ::orvel::store::Db& db, const std::shared_ptr<kernel::ManualClock>& clock,
    const std::string& base_url, const std::string& ca_file, const llm::LlmConfig& config = {}) {
  auto secrets = std::make_shared<llm::test::MemorySecrets>();
  // Adding 4 to the pointer skips the "llm:" prefix, so "llm:openai" is stored with the value
  // "key-openai". A name added here needs a prefix of exactly four characters, or its value is cut
  // in the wrong place.
  for (const char* name : {"llm:anthropic", "llm:openai", "llm:openrouter"}) {
    (void)secrets->set(name, base::Secret(std::string("key-") + (name + 4)));
  }
  auto settings = llm::NetTransport::default_settings();
  settings.timeout = std::chrono::seconds(30);
  settings.ca_file = ca_file;
  auto transport = *llm::NetTransport::with_config(secrets, settings);
  auto catalog = std::make_shared<const llm::Catalog>(llm::Catalog::compiled_in());
  auto nonces = std::make_shared<llm::RandomNonce>();
  const llm::ProviderEndpoint endpoint{
      base_url, llm::PinTable(std::vector<std::pair<std::string, std::string>>{
                    {"llm:anthropic", "127.0.0.1"}})};
  // Both clients share one transport, catalogue and nonce source, and the service below gets the
  // same catalogue and secret store, so a key set above is the one seen throughout.
  auto anthropic = llm::AnthropicClient::direct(transport, catalog, nonces, endpoint);
  auto openai = llm::OpenAiClient::make(transport, catalog, nonces, endpoint);
  return llm::LlmService::make(catalog, anthropic, openai, secrets,
                               std::make_shared<llm::SqlLlmStore>(db), clock, config, endpoint);
}

inline std::shared_ptr<llm::LlmService> model_service(
    const ::orvel::store::Db& db, const std::shared_ptr<kernel::ManualClock>& clock,
    const orvel::testing::FakeLlmServer& model, const orvel::testing::TlsFiles& tls,
    const llm::LlmConfig& config = {}) {
  return model_service_at(db, clock, model.base_url("127.0.0.1"), tls.cert.string(), config);
}

}  // namespace orvel::flows::testing
