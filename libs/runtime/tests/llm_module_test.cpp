// The LLM module as the assembled runtime files it: the gated embedder behind the semantic
// search switch, the sync hook that queues one embedding job per message stored with its
// body while semantic search is on, the desktop shell and the brokered mailboxes for the
// hosted-service operations.
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "fixture.h"
#include "modules/llm_module.h"
#include "orvel/kernel/embedder.h"
#include "orvel/kernel/jobs.h"
#include "orvel/llm/service.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(LlmModule, TheAssembledRuntimeFilesTheEmbedderTheShellAndTheHook) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const kernel::Ctx& ctx = runtime->ctx();
  ASSERT_NE(ctx.get<llm::LlmService>(), nullptr);
  ASSERT_NE(ctx.get<kernel::ShellHost>(), nullptr);
  // The hosted broker reaches the language-model service's link once assembly set it.
  const auto& sign_in = runtime->services()->sign_in;
  ASSERT_TRUE(sign_in.has_value());
  EXPECT_EQ(sign_in->llm_link->origin(), std::optional<std::string>("https://api.orvel.app"));
  EXPECT_FALSE(sign_in->llm_link->key_bound());
  auto brokered = ctx.get<llm::hosted::OrvelBrokerAccounts>();
  ASSERT_NE(brokered, nullptr);
  auto embedder = ctx.get<kernel::Embedder>();
  ASSERT_NE(embedder, nullptr);

  // Semantic search is off by default: nothing reaches a provider.
  asio::io_context io;
  const kernel::EmbeddingSpace space{.id = 1, .model = "text-embedding-3-small", .dims = 512};
  auto refused = orvel::testing::run(io, embedder->embed(space, {"hello"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            kernel::ApiError(kernel::ErrorCode::kUnsupported,
                             "semantic search is off: the setting ai.semanticSearch turns it on"));

  EXPECT_EQ(orvel::testing::run(io, brokered->count()), 0u);

  // With semantic search on, one job per message stored with its body; a message stored
  // without it waits. While it is off nothing is queued: the job would do nothing.
  auto jobs = ctx.get<kernel::JobsHost>();
  ASSERT_NE(jobs, nullptr);
  auto hook = domains::embed_hook(jobs);
  auto db = ctx.get<store::Db>();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->vector_ready());
  auto written = db->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    kernel::IngestedMessage message;
    message.account = kernel::AccountId(3);
    message.message = kernel::MessageId(40);
    message.with_body = true;
    EXPECT_TRUE(hook->on_message(tx, message).has_value());  // semantic search is off
    EXPECT_TRUE(tx.conn()
                    .exec("INSERT INTO setting(scope, key, value_json, updated_at) "
                          "VALUES('global', 'ai.semanticSearch', 'true', 0)")
                    .has_value());
    message.message = kernel::MessageId(41);
    message.with_body = false;
    EXPECT_TRUE(hook->on_message(tx, message).has_value());
    message.message = kernel::MessageId(42);
    message.with_body = true;
    EXPECT_TRUE(hook->on_message(tx, message).has_value());
    EXPECT_TRUE(hook->on_message(tx, message).has_value());  // merged with the first
    return {};
  });
  ASSERT_TRUE(written.has_value());
  auto subjects = db->read([](const store::Connection& c) {
    return c.query_text(
        "SELECT group_concat(subject_key || '@' || account_id) FROM ai_job "
        "WHERE kind = 'embed'");
  });
  ASSERT_TRUE(subjects.has_value());
  EXPECT_EQ(*subjects, std::optional<std::string>("msg:42@3"));
  EXPECT_TRUE(runtime->shutdown(1s).timed_out.empty());
}

}  // namespace
}  // namespace orvel::runtime
