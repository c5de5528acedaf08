// The fallback operations of a build without the hosted service or the own Google client.
#include "orvel/runtime/wiring.h"
#include "orvel/runtime/ops.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/llm/ops.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"

namespace orvel::runtime {
namespace {

using orvel::testing::ErrorIs;

kernel::OpResult call(const kernel::Registry& registry, std::string_view name, nlohmann::json in) {
  const auto* entry = registry.find(name);
  EXPECT_NE(entry, nullptr) << name;
  asio::io_context io;
  auto ctx = kernel::Ctx::builder().build();
  auto outcome = std::visit(
      [&](const auto& fn) {
        using Fn = std::decay_t<decltype(*fn)>;
        if constexpr (std::is_same_v<Fn, kernel::UnaryFn>) {
          return orvel::testing::spawn_on(io,
                                          (*fn)(ctx, kernel::Caller::ui("main"), std::move(in)));
        } else {
          return orvel::testing::spawn_on(io, (*fn)(ctx, kernel::Caller::ui("main"), std::move(in),
                                                    kernel::FrameSender{}, kernel::CancelToken{}));
        }
      },
      entry->handler.fn);
  io.run();
  return outcome->get();
}

auto HasError(kernel::ErrorCode code, const std::string& message) {
  return ErrorIs(::testing::AllOf(::testing::Field(&kernel::ApiError::code, code),
                                  ::testing::Field(&kernel::ApiError::message, message),
                                  ::testing::Field(&kernel::ApiError::retryable, false)));
}

// An operation of the given name registered by someone else, described "own".
void insert_own(kernel::Registry& registry, const std::string& name) {
  kernel::OpSpec spec;
  spec.name = name;
  spec.owner = "WP-10";
  spec.description = "own";
  registry.insert(
      spec,
      kernel::OpHandler{std::make_shared<const kernel::UnaryFn>(
          [](kernel::Ctx, kernel::Caller, nlohmann::json) -> asio::awaitable<kernel::OpResult> {
            co_return nlohmann::json("own handler");
          })});
}

TEST(Wiring, EverySubsystemThatExistsThenTheFallbacks) {
  kernel::Registry registry;
  wiring::register_all(registry);
  EXPECT_EQ(registry.size(), 244u);
  EXPECT_NE(registry.find("home.brief"), nullptr);
  EXPECT_NE(registry.find("flow.create"), nullptr);
  EXPECT_NE(registry.find("mcpClient.create"), nullptr);
  EXPECT_NE(registry.find("approval.list"), nullptr);
  EXPECT_NE(registry.find("gate.list"), nullptr);
  EXPECT_NE(registry.find("proof.run"), nullptr);
  EXPECT_NE(registry.find("style.get"), nullptr);
  EXPECT_NE(registry.find("account.list"), nullptr);
  EXPECT_NE(registry.find("message.body"), nullptr);
  EXPECT_NE(registry.find("sync.status"), nullptr);
  EXPECT_NE(registry.find("thread.list"), nullptr);
  EXPECT_NE(registry.find("calendar.events"), nullptr);
  EXPECT_NE(registry.find("signature.list"), nullptr);
  EXPECT_NE(registry.find("approval.decide"), nullptr);
  EXPECT_NE(registry.find("llm.orvelStatus"), nullptr);
  EXPECT_NE(registry.find("llm.usage"), nullptr);
  // The language-model layer's hosted-service handlers, not the fallbacks: without the
  // service they answer that it is not wired.
  EXPECT_THAT(call(registry, "llm.orvelStatus", nlohmann::json::object()),
              HasError(kernel::ErrorCode::kInternal, "service not wired"));
  // The own-client operations are the real ones of the runtime's table, not their fallbacks.
  for (const char* name : {"google.setClient", "google.deleteClient", "google.clientStatus"}) {
    EXPECT_EQ(registry.find(name)->spec.description, ops::find_row(name)->description) << name;
  }
  EXPECT_EQ(registry.find("google.setClient")->spec.packed(),
            (std::array<std::uint8_t, 8>{1, 4, 1, 1, 0, 0, 0, 0}));
  EXPECT_THAT(
      call(registry, "google.clientStatus", nlohmann::json::object()),
      HasError(kernel::ErrorCode::kUnsupported, "Google client settings are not available here"));
}

// What the kernel enforces for each registered operation is its catalogue row, whoever
// registered it; and every row is registered.
TEST(Wiring, EveryRegisteredSpecIsItsCatalogueRow) {
  kernel::Registry registry;
  wiring::register_all(registry);
  EXPECT_EQ(registry.size(), kernel::catalogue::rows().size());
  for (const auto& row : kernel::catalogue::rows()) {
    SCOPED_TRACE(std::string(row.name));
    const auto* entry = registry.find(row.name);
    ASSERT_NE(entry, nullptr);
    const auto want = kernel::catalogue::spec(row.name);
    ASSERT_TRUE(want.has_value());
    const auto& got = entry->spec;
    EXPECT_EQ(got.owner, want->owner);
    EXPECT_EQ(got.callers, want->callers);
    EXPECT_EQ(got.scope, want->scope);
    EXPECT_EQ(got.kind, want->kind);
    EXPECT_EQ(got.main_only, want->main_only);
    EXPECT_EQ(got.account_check, want->account_check);
    EXPECT_EQ(got.outbound, want->outbound);
    EXPECT_EQ(got.streaming, want->streaming);
    EXPECT_EQ(entry->handler.is_stream(), want->streaming);
    EXPECT_EQ(got.mcp, want->mcp);
  }
  using kernel::Topic;
  const auto topics = [&](const char* name) {
    const auto& spec = registry.find(name)->spec;
    return std::pair{spec.reads, spec.writes};
  };
  using Topics = std::pair<std::vector<Topic>, std::vector<Topic>>;
  EXPECT_EQ(topics("approval.list"), (Topics{{Topic::kApproval}, {}}));
  EXPECT_THAT(topics("approval.decide").first, ::testing::IsEmpty());
  EXPECT_THAT(topics("approval.decide").second,
              ::testing::UnorderedElementsAre(Topic::kApproval, Topic::kOutbox, Topic::kFlow));
  for (const char* name : {"search.remote", "thread.loadHistory"}) {
    const auto& spec = registry.find(name)->spec;
    EXPECT_EQ(spec.kind, kernel::OpKind::kQuery) << name;
    EXPECT_THAT(spec.writes, ::testing::Contains(Topic::kMessage)) << name;
  }
}

// Every operation of every owner, the fallbacks among them, refuses an input that does not
// read as its record with the one schema error and nothing more.
TEST(Wiring, EveryOperationRefusesAnUnreadableInputAlike) {
  kernel::Registry registry;
  wiring::register_all(registry);
  for (const auto& [name, entry] : registry.entries()) {
    for (const nlohmann::json& input : {nlohmann::json(5), nlohmann::json{{"noSuchField", 1}}}) {
      EXPECT_THAT(call(registry, name, input), ErrorIs(orvel::testing::SchemaRefusal()))
          << name << " " << input.dump();
    }
  }
}

TEST(Fallbacks, SixEntriesInAnEmptyRegistry) {
  kernel::Registry registry;
  wiring::register_pending(registry);
  EXPECT_EQ(registry.size(), 6u);
  const auto* sign_in = registry.find("llm.orvelSignIn");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_TRUE(sign_in->handler.is_stream());
  EXPECT_EQ(sign_in->spec.packed(), (std::array<std::uint8_t, 8>{1, 4, 2, 1, 0, 0, 1, 0}));
  EXPECT_EQ(registry.find("llm.orvelStatus")->spec.packed(),
            (std::array<std::uint8_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(registry.find("google.clientStatus")->spec.packed(),
            (std::array<std::uint8_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
  for (const char* name : {"llm.orvelSignOut", "google.setClient", "google.deleteClient"}) {
    EXPECT_EQ(registry.find(name)->spec.packed(),
              (std::array<std::uint8_t, 8>{1, 4, 1, 1, 0, 0, 0, 0}))
        << name;
    EXPECT_FALSE(registry.find(name)->spec.mcp.has_value());
  }
  // A fallback is described as the operation it stands in for.
  for (const char* name : {"google.setClient", "google.deleteClient", "google.clientStatus"}) {
    EXPECT_EQ(registry.find(name)->spec.description, ops::find_row(name)->description) << name;
  }
  // The hosted-service fallbacks carry the language-model layer's own specs, field by field.
  kernel::Registry own;
  llm::ops::register_operations(own);
  for (const char* name : {"llm.orvelStatus", "llm.orvelSignIn", "llm.orvelSignOut"}) {
    SCOPED_TRACE(name);
    const auto& got = registry.find(name)->spec;
    const auto& want = own.find(name)->spec;
    EXPECT_EQ(got.reads, want.reads);
    EXPECT_EQ(got.writes, want.writes);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.owner, want.owner);
    EXPECT_EQ(got.mcp, want.mcp);
    EXPECT_EQ(got.packed(), want.packed());
  }
}

TEST(Fallbacks, RegisteredOperationsAreLeftAlone) {
  kernel::Registry registry;
  insert_own(registry, "google.setClient");
  wiring::register_pending(registry);
  EXPECT_EQ(registry.size(), 6u);
  EXPECT_EQ(registry.find("google.setClient")->spec.description, "own");
}

// Names differing only in letter case are other operations: the fallback still comes.
TEST(Fallbacks, ANameOfAnotherCaseIsAnotherOperation) {
  kernel::Registry registry;
  insert_own(registry, "Google.setClient");
  insert_own(registry, "google.setclient");
  wiring::register_pending(registry);
  EXPECT_EQ(registry.size(), 8u);
  EXPECT_EQ(registry.find("google.setClient")->spec.description,
            ops::find_row("google.setClient")->description);
  EXPECT_EQ(registry.find("Google.setClient")->spec.description, "own");
}

// The desktop shell may register an own-client operation before the rest: it keeps it, and
// the whole registration goes on without a second one of that name.
TEST(Wiring, AnOwnClientOperationRegisteredBeforeIsKept) {
  for (const char* name : {"google.clientStatus", "google.setClient", "google.deleteClient"}) {
    SCOPED_TRACE(name);
    kernel::Registry registry;
    insert_own(registry, name);
    wiring::register_all(registry);
    EXPECT_EQ(registry.size(), 244u);
    EXPECT_EQ(registry.find(name)->spec.description, "own");
  }
}

TEST(Fallbacks, AnswerUnsupportedAfterCheckingTheirInput) {
  kernel::Registry registry;
  wiring::register_pending(registry);
  const auto unsupported =
      HasError(kernel::ErrorCode::kUnsupported, "not available in this build yet");
  const auto invalid =
      HasError(kernel::ErrorCode::kValidationFailed, "input does not match the operation schema");
  EXPECT_THAT(call(registry, "llm.orvelStatus", nlohmann::json::object()), unsupported);
  EXPECT_THAT(call(registry, "llm.orvelStatus", {{"refresh", nullptr}}), unsupported);
  EXPECT_THAT(call(registry, "llm.orvelStatus", {{"refresh", "yes"}}), invalid);
  EXPECT_THAT(call(registry, "llm.orvelStatus", {{"other", 1}}), invalid);
  EXPECT_THAT(call(registry, "llm.orvelStatus", nullptr), invalid);
  EXPECT_THAT(call(registry, "google.clientStatus", {{"x", 1}}), invalid);
  EXPECT_THAT(call(registry, "google.clientStatus", nlohmann::json::object()), unsupported);
  EXPECT_THAT(call(registry, "google.setClient",
                   {{"json", "{}"}, {"clientId", "a"}, {"clientSecret", "b"}}),
              unsupported);
  EXPECT_THAT(call(registry, "llm.orvelSignIn", {{"loginHint", "a@b.c"}}), unsupported);
  EXPECT_THAT(call(registry, "llm.orvelSignIn", {{"loginHint", 3}}), invalid);
  // Null is no record; a nullable key may be null.
  EXPECT_THAT(call(registry, "google.deleteClient", nullptr), invalid);
  EXPECT_THAT(call(registry, "google.setClient", {{"json", nullptr}}), unsupported);
  EXPECT_THAT(call(registry, "google.setClient", {{"clientId", 1}}), invalid);
  EXPECT_THAT(call(registry, "llm.orvelSignIn", {{"loginHint", nullptr}}), unsupported);
  // A key the type does not have is refused even when null, and a JSON text holding an object
  // is a string, no record.
  for (const char* name : {"llm.orvelStatus", "llm.orvelSignIn", "llm.orvelSignOut",
                           "google.clientStatus", "google.setClient", "google.deleteClient"}) {
    for (const nlohmann::json& input :
         {nlohmann::json{{"unknown", nullptr}}, nlohmann::json("{}")}) {
      EXPECT_THAT(call(registry, name, input), invalid) << name << " " << input.dump();
    }
  }
}

}  // namespace
}  // namespace orvel::runtime
