/*
 * Brings up the LLM service, keeps its settings in step with the store and guards the embedding
 * path. The factory picks the provider endpoints from the environment, then builds the catalog,
 * transport, clients and service, which the module files in the context. At start-up one repair
 * step clears stale budget reservations and another applies the stored settings, through the same
 * reader that the coroutine variant uses later. Embedding is gated twice: the ingest hook queues
 * no job while it is off, and the embedder checks the settings again on each call.
 */
#include "modules/llm_module.h"

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/app_ops.h"
#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/settings.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/erase.h"
#include "orvel/llm/service.h"
#include "orvel/query/embed_worker.h"
#include "orvel/runtime/broker.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "settings/settings.h"
#include "sign_in/llm_link.h"

namespace orvel::runtime::domains {
namespace {

constexpr std::string_view kLogTarget = "orvel_runtime::llm";

// The two levels are kept apart and not merged here; the service receives both. An account appears
// in the map only if it has at least one stored setting.
struct StoredSettings {
  llm::SettingsMap global;
  std::map<llm::AccountId, llm::SettingsMap> accounts;
};

// Every stored setting: the global scope and each "account:<id>" scope.
std::expected<StoredSettings, store::StoreError> read_settings(const store::Connection& conn) {
  StoredSettings out;
  auto walked = store::settings::each_stored(
      conn, store::settings::StoredRows::kAll,
      [&](std::string_view scope, std::string_view key, const nlohmann::json& value) {
        // A row with scope "account:7" lands under account 7 by its key. Rows whose scope fits
        // neither form are passed over without an error.
        if (scope == "global") {
          out.global[std::string(key)] = value;
        } else if (const auto account = settings::scoped_id(scope, "account:")) {
          out.accounts[llm::AccountId(*account)][std::string(key)] = value;
        }
      });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

class EmbedIngest final : public kernel::IngestHooks {
 public:
  explicit EmbedIngest(std::shared_ptr<kernel::JobsHost> jobs) : jobs_(std::move(jobs)) {}
  std::expected<void, kernel::ApiError> on_message(
      store::WriteTx& tx, const kernel::IngestedMessage& message) override {
    // A message without a body, or a missing job host, counts as success, so the sync carries on.
    if (!message.with_body || !jobs_) return {};
    // While semantic search is off the worker would finish the job without work: queuing
    // it anyway costs a first sync two writer commits per message for nothing.
    if (!query::semantic::embedding_on(tx.conn(), tx.context().vector_ready)) return {};
    // Message 42 gets the key "msg:42". The job is queued through the caller's transaction, and a
    // failure to queue it is returned to the caller.
    return jobs_->enqueue_for(tx, kernel::JobKind::kEmbed,
                              "msg:" + std::to_string(message.message.value()), message.account, 1,
                              1);
  }

 private:
  std::shared_ptr<kernel::JobsHost> jobs_;
};

class LlmModule final : public Module {
 public:
  // The embedder is built from the members, since the parameters have been moved from by then.
  // Members are initialised in order of declaration, so embedder_ must stay declared after
  // service_ and db_.
  LlmModule(std::shared_ptr<llm::LlmService> service, store::Db db)
      : service_(std::move(service)),
        db_(std::move(db)),
        embedder_(std::make_shared<GatedEmbedder>(db_, service_)) {}

  std::string_view name() const override { return "llm"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<llm::LlmService>(service_);
    builder.provide<kernel::LlmClient>(service_);
    builder.provide<kernel::Embedder>(embedder_);
  }
  // Reservations of calls that were in flight when the last run ended can never settle;
  // the stored settings give the service its configuration.
  std::vector<RepairBody> repairs() const override {
    return {
        {.step = 1,
         .own = [service = service_](const RepairEnv&) -> RepairResult {
           // clear_stale is a coroutine but this body is a plain function, so it drives the
           // coroutine on a private io_context. run() blocks until the work is done, which keeps
           // the handler's reference to cleared valid.
           asio::io_context io;
           std::optional<llm::StoreResult<std::uint64_t>> cleared;
           asio::co_spawn(io, llm::budget::clear_stale(service->store()),
                          [&](std::exception_ptr, auto result) { cleared = std::move(result); });
           io.run();
           // Still empty means the handler was never called, which is a different case from an
           // error returned by clear_stale.
           if (!cleared) {
             return std::unexpected(
                 kernel::ApiError(kernel::ErrorCode::kInternal, "llm reservations"));
           }
           // The store's own error, so the warning carries its code.
           if (!*cleared) return std::unexpected(std::move(cleared->error()));
           // The first dereference opens the optional, the second the result inside it; both were
           // tested above.
           return counted("reservations", static_cast<std::int64_t>(**cleared));
         }},
        {.step = 5, .own = [service = service_](const RepairEnv& env) -> RepairResult {
           if (!apply_llm_settings(env.db, *service)) {
             return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "llm settings"));
           }
           return RepairCounts{};
         }}};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"llm", std::make_shared<llm::LlmErase>()}};
  }

 private:
  std::shared_ptr<llm::LlmService> service_;
  store::Db db_;
  std::shared_ptr<GatedEmbedder> embedder_;
};

}  // namespace

bool apply_llm_settings(const store::Db& db, llm::LlmService& service) {
  auto settings = db.read(read_settings);
  if (!settings) return false;
  service.apply_settings(settings->global, settings->accounts);
  return true;
}

// Both parameters are taken by value, so the coroutine frame owns them across the suspension, when
// a caller's references might be gone.
asio::awaitable<bool> apply_llm_settings_async(store::Db db,
                                               std::shared_ptr<llm::LlmService> service) {
  auto reading = kernel::frame::read<StoredSettings>(
      db, [](const store::Connection& conn) -> kernel::ApiResult<StoredSettings> {
        auto read = read_settings(conn);
        // The frame's reader expects an ApiError, so the store error is converted here, although
        // the caller below learns no more than false.
        if (!read) return std::unexpected(store::to_api_error(read.error()));
        return std::move(*read);
      });
  auto settings = co_await std::move(reading);
  if (!settings) co_return false;
  service->apply_settings(settings->global, settings->accounts);
  co_return true;
}

std::shared_ptr<kernel::IngestHooks> embed_hook(std::shared_ptr<kernel::JobsHost> jobs) {
  return std::make_shared<EmbedIngest>(std::move(jobs));
}

// The setting is read anew on each call, before any text reaches the service, so switching the
// feature off takes effect from the next call.
asio::awaitable<std::expected<std::vector<kernel::Embedding>, kernel::ApiError>>
GatedEmbedder::embed(kernel::EmbeddingSpace space, std::vector<std::string> texts) {
  // The refusal names the one setting in the way: the master switch or the feature's own.
  auto checking = kernel::frame::read<std::string>(db_, [](const store::Connection& conn) {
    return kernel::ApiResult<std::string>(std::string(
        contract::ai_features::first_off(contract::ai_features::AiFeature::kSemanticSearch,
                                         store::ai_gate::reader(conn, std::nullopt))));
  });
  auto off = co_await std::move(checking);
  if (!off) co_return std::unexpected(std::move(off.error()));
  // An empty name means that no setting stands in the way; a failed read has already returned its
  // own error.
  if (!off->empty()) {
    co_return std::unexpected(
        kernel::ApiError(kernel::ErrorCode::kUnsupported,
                         "semantic search is off: the setting " + *off + " turns it on"));
  }
  // The local copy keeps the service alive while the call is suspended. The member is not touched
  // after this line.
  auto service = service_;
  auto embedding = service->embed(std::move(space), std::move(texts));
  auto vectors = co_await std::move(embedding);
  if (!vectors) co_return std::unexpected(kernel::to_api_error(vectors.error()));
  co_return std::move(*vectors);
}

std::optional<LlmEndpoints> loopback_llm_endpoints(std::string_view origin,
                                                   std::string_view ca_file) {
  constexpr std::string_view kPrefixes[] = {"https://127.0.0.1:", "https://localhost:"};
  std::string_view port;
  std::string host;
  for (const auto prefix : kPrefixes) {
    if (origin.starts_with(prefix)) {
      port = origin.substr(prefix.size());
      host = std::string(prefix.substr(8, prefix.size() - 9));
    }
  }
  // The port is empty both when no prefix matched and when nothing follows the colon. Five
  // characters are enough for the highest TCP port, 65535.
  if (port.empty() || port.size() > 5 || ca_file.empty()) return std::nullopt;
  // Digits alone also rule out a path after the port: "8443/" passes the length test and fails
  // here.
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto at = [&](std::string_view key, std::string_view path) {
    return llm::ProviderEndpoint{
        std::string(origin) + std::string(path),
        llm::PinTable(std::vector<std::pair<std::string, std::string>>{{std::string(key), host}})};
  };
  return LlmEndpoints{.ca_file = std::string(ca_file),
                      .anthropic = at("llm:anthropic", ""),
                      .openai = at("llm:openai", ""),
                      .openrouter = at("llm:openrouter", "/api")};
}

std::expected<std::shared_ptr<Module>, kernel::ApiError> llm_module(const DomainInputs& inputs) {
  // getenv returns null for an unset variable, and a string_view must not be built from null. The
  // view points into the environment, so it holds only while that is left unchanged.
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start-up
    return std::string_view(value != nullptr ? value : "");
  };
  const auto origin = variable("ORVEL_LLM_ORIGIN");
  if (origin.empty()) return llm_module_at(inputs, LlmEndpoints{});
  auto stand_in = loopback_llm_endpoints(origin, variable("ORVEL_LLM_CA_FILE"));
  // A rejected origin does not stop the start-up: the module is built with default endpoints, as
  // if the variable were unset.
  if (!stand_in) {
    log::warn(kLogTarget,
              "ORVEL_LLM_ORIGIN ignored: it takes https://127.0.0.1:<port> with "
              "ORVEL_LLM_CA_FILE set");
    return llm_module_at(inputs, LlmEndpoints{});
  }
  log::info(kLogTarget, "model providers at a loopback stand-in", {{"origin", origin}});
  return llm_module_at(inputs, std::move(*stand_in));
}

std::expected<std::shared_ptr<Module>, kernel::ApiError> llm_module_at(const DomainInputs& inputs,
                                                                       LlmEndpoints endpoints) {
  // Secrets are required here, since the transport and the service are both built on them; without
  // them the module is refused before anything is made.
  if (!inputs.secrets) {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "service not wired"));
  }
  auto catalog = std::make_shared<const llm::Catalog>(llm::Catalog::compiled_in());
  auto settings = llm::NetTransport::default_settings();
  if (endpoints.ca_file) settings.ca_file = *endpoints.ca_file;
  auto transport = llm::NetTransport::with_config(inputs.secrets, settings);
  if (!transport) {
    return std::unexpected(
        kernel::ApiError(kernel::ErrorCode::kInternal, "llm transport unavailable"));
  }
  auto nonces = std::make_shared<llm::RandomNonce>();
  auto store = std::make_shared<llm::SqlLlmStore>(inputs.db);
  // The catalog and nonces are shared by both clients. Their endpoints go into the clients, while
  // the openrouter endpoint is passed to the service itself.
  auto service = llm::LlmService::make(
      catalog, llm::AnthropicClient::direct(*transport, catalog, nonces, endpoints.anthropic),
      llm::OpenAiClient::make(*transport, catalog, nonces, endpoints.openai), inputs.secrets, store,
      inputs.clock, llm::LlmConfig{}, endpoints.openrouter);
  // The label is optional: when the computer name cannot be had, the service goes on without one
  // being set here.
  if (auto name = app_ops::computer_name()) service->set_device_label(std::move(*name));

  // Until now the hosted broker answered that the hosted service is not available.
  if (inputs.llm_link) {
    // Reached only after the service is built, so an early error return leaves the link as it was.
    // It reads from service, so it must stay ahead of the move below.
    inputs.llm_link->set(std::make_shared<LlmGmailLink>(service->keys(), service->nonces()));
  }
  return std::make_shared<LlmModule>(std::move(service), inputs.db);
}

}  // namespace orvel::runtime::domains
