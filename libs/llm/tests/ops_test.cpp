// The ten LLM operations through the kernel's dispatcher, over the LLM service with a real
// store and the fake providers: strict inputs, the spend report and its levels, the one-day
// override, the model listing, the key operations and the hosted-service status and sign-out.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <limits>

#include "orvel/contract/codec.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/ops.h"
#include "orvel/testing/browser_shell.h"
#include "orvel/testing/log_capture.h"
#include "service_fixture.h"

namespace orvel::llm::test {
namespace {

using kernel::ApiError;
using kernel::Caller;
using kernel::ErrorCode;
using nlohmann::json;
using orvel::testing::FakeLlmServer;

constexpr std::int64_t kDayMs = 86'400'000;

class LlmOps : public ServiceFixture {
 protected:
  kernel::OpResult call(const std::string& op, json input, Caller caller = Caller::ui("main")) {
    kernel::Registry registry;
    ops::register_operations(registry);
    auto builder = kernel::Ctx::builder();
    builder.provide<LlmService>(service_);
    if (broker_) builder.provide<hosted::OrvelBrokerAccounts>(broker_);
    asio::io_context io;
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    return orvel::testing::run(io, dispatcher.call(op, std::move(caller), std::move(input)));
  }

  // The runtime's mailboxes signed in through the hosted broker: how many, and how many
  // sign-out retired.
  class Broker final : public hosted::OrvelBrokerAccounts {
   public:
    explicit Broker(std::uint32_t n) : n_(n) {}
    asio::awaitable<std::uint32_t> count() override { co_return n_; }
    asio::awaitable<std::uint32_t> retire() override {
      ++retired;
      const std::uint32_t was = n_;
      n_ = 0;
      co_return was;
    }
    int retired = 0;

   private:
    std::uint32_t n_;
  };
  std::shared_ptr<Broker> broker_;

  json ok(const std::string& op, json input) {
    auto out = call(op, std::move(input));
    EXPECT_TRUE(out.has_value()) << op << ": " << (out ? "" : out.error().message);
    return out.value_or(json());
  }

  void ledger_row(std::int64_t at, std::uint64_t cost, Lane lane, CallStatus status,
                  std::optional<AccountId> account = std::nullopt) {
    CallRecord r{.task = Task::kClassify,
                 .provider = LlmProvider::kAnthropic,
                 .model = "m",
                 .account_id = account,
                 .cost_micro_usd = cost,
                 .status = std::move(status),
                 .lane = lane,
                 .created_at = at};
    ASSERT_TRUE(run(store_->record_call(std::move(r))).has_value());
  }

  void budget_row(const std::string& scope, std::uint64_t reserved, std::uint64_t spent,
                  std::uint64_t override_amount = 0) {
    exec("INSERT OR REPLACE INTO budget_day VALUES ('" + scope + "', '" + service_->today() +
         "', 0, " + std::to_string(reserved) + ", " + std::to_string(spent) + ", " +
         std::to_string(override_amount) + ")");
  }

  std::optional<std::string> secret(std::string_view name) {
    auto got = secrets_->get(name);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }

  // The first millisecond of the fixture's day (UTC).
  static constexpr std::int64_t kMidnight = kStart - kStart % kDayMs;
};

TEST_F(LlmOps, EveryOperationIsRegisteredWithTheCataloguesCallersAndScopes) {
  // The queries answer a print window; the changes only the main window; MCP never.
  const Caller print = Caller::ui("print");
  EXPECT_TRUE(call("llm.usage", json::object(), print).has_value());
  EXPECT_TRUE(call("llm.keyStatus", json::object(), print).has_value());
  EXPECT_EQ(call("llm.setKey", {{"provider", "openai"}, {"key", "sk-x"}}, print).error().code,
            ErrorCode::kPermissionDenied);
  EXPECT_EQ(call("budget.allowToday", json::object(), print).error().code,
            ErrorCode::kPermissionDenied);
  EXPECT_EQ(
      call("llm.models", json::object(), Caller::mcp(1, {kernel::Scope::kRead}, {})).error().code,
      ErrorCode::kPermissionDenied);
  kernel::Registry registry;
  ops::register_operations(registry);
  for (const char* name : {"llm.usage", "budget.allowToday", "llm.models", "llm.setKey",
                           "llm.deleteKey", "llm.keyStatus", "llm.verifyKey", "llm.orvelStatus",
                           "llm.orvelSignIn", "llm.orvelSignOut"}) {
    EXPECT_TRUE(registry.contains(name)) << name;
  }
}

TEST_F(LlmOps, InputsAreDecodedStrictly) {
  const ApiError mismatch(ErrorCode::kValidationFailed,
                          "input does not match the operation schema");
  struct Case {
    const char* op;
    json input;
  };
  const std::vector<Case> refused = {
      {"llm.usage", {{"refresh", true}}},
      {"llm.usage", {{"from", 1.5}}},
      {"llm.usage", {{"from", 9'223'372'036'854'775'808ULL}}},
      {"llm.usage", "{}"},
      {"llm.usage", {{"accountId", 4.0}}},
      {"budget.allowToday", {{"extraMicroUsd", 1000.0}}},
      {"llm.models", {{"accountId", "4"}}},
      {"budget.allowToday", {{"extraMicroUsd", -1}}},
      {"llm.keyStatus", {{"provider", "openai"}}},
      {"llm.setKey", {{"provider", "openai"}}},
      {"llm.setKey", {{"provider", "OpenAI"}, {"key", "sk-x"}}},
      {"llm.verifyKey", json::object()},
      {"llm.orvelStatus", {{"refresh", "yes"}}},
      {"llm.models", json::array({nullptr, nullptr})},
      {"llm.orvelStatus", json::array()},
      {"llm.orvelStatus", json::array({"yes"})},
      {"llm.orvelSignOut", {{"refresh", true}}},
      {"llm.orvelSignOut", json::array({nullptr})},
      {"llm.usage", {{"accountId", 9'223'372'036'854'775'808ULL}}},
      {"budget.allowToday", json::array({nullptr})},
      {"llm.keyStatus", nullptr},
      {"llm.usage", nullptr},
      {"llm.usage", 5},
      {"llm.usage", json::array({nullptr, nullptr})},
      {"llm.usage", json::array({nullptr, nullptr, nullptr, nullptr})},
      {"llm.models", {{"accountId", nullptr}, {"x", nullptr}}},
      {"budget.allowToday", {{"extraMicroUsd", "5"}}},
      {"llm.usage", {{"to", true}}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call(c.op, c.input).error(), mismatch) << c.op << " " << c.input.dump();
  }
  // The array form, with null for an absent optional value.
  EXPECT_TRUE(call("llm.usage", json::array({nullptr, nullptr, nullptr})).has_value());
  // Account ids and times are signed; an amount past the range is decoded, then refused.
  EXPECT_TRUE(call("llm.usage", {{"accountId", -3}, {"from", -5}, {"to", 0}}).has_value());
  EXPECT_EQ(
      call("budget.allowToday", {{"extraMicroUsd", std::numeric_limits<std::uint64_t>::max()}})
          .error(),
      ApiError(ErrorCode::kValidationFailed, "extra out of range"));
  EXPECT_TRUE(call("llm.keyStatus", json::array()).has_value());
  EXPECT_TRUE(
      call("llm.usage", {{"from", nullptr}, {"to", nullptr}, {"accountId", nullptr}}).has_value());
  EXPECT_TRUE(call("llm.models", json::array({4})).has_value());
  EXPECT_TRUE(call("budget.allowToday", json::array({nullptr, 600000})).has_value());
  EXPECT_TRUE(call("llm.orvelStatus", {{"refresh", nullptr}}).has_value());
  EXPECT_TRUE(call("llm.orvelStatus", json::array({false})).has_value());
  EXPECT_TRUE(call("llm.orvelSignOut", json::array()).has_value());
}

TEST_F(LlmOps, UsageGroupsTheLedgerByLocalDay) {
  ledger_row(kMidnight - 1, 100, Lane::kClassify, CallStatus::ok());
  ledger_row(kMidnight, 200, Lane::kCompose, CallStatus::ok());
  ledger_row(kMidnight + 5, 50, Lane::kClassify, CallStatus::cached());
  ledger_row(kMidnight + 6, 7, Lane::kClassify, CallStatus::failed(LlmError::offline()));
  budget_row("global/compose", 0, 200);
  const json report = ok("llm.usage", json::object());
  ASSERT_EQ(report["days"].size(), 2u);
  EXPECT_EQ(report["days"][0], (json{{"day", "2026-12-17"},
                                     {"spentMicroUsd", 100},
                                     {"budgetMicroUsd", 2'000'000},
                                     {"classifyMicroUsd", 100},
                                     {"composeMicroUsd", 0},
                                     {"calls", 1}}));
  // The cached call adds its cost but not a call; the failed one adds both.
  EXPECT_EQ(report["days"][1], (json{{"day", "2026-12-18"},
                                     {"spentMicroUsd", 257},
                                     {"budgetMicroUsd", 2'000'000},
                                     {"classifyMicroUsd", 57},
                                     {"composeMicroUsd", 200},
                                     {"calls", 2}}));
  EXPECT_EQ(report["todaySpentMicroUsd"], 200);
  EXPECT_EQ(report["todayBudgetMicroUsd"], 2'000'000);
  EXPECT_EQ(report["overrideUntil"], nullptr);
  EXPECT_TRUE(report.contains("overrideUntil")) << report.dump();
  EXPECT_EQ(report["level"], "normal");

  EXPECT_EQ(ok("llm.usage", {{"from", kMidnight}, {"to", kMidnight}})["days"], json::array());
  EXPECT_EQ(call("llm.usage", {{"from", kMidnight + 1}, {"to", kMidnight}}).error(),
            ApiError(ErrorCode::kValidationFailed, "from after to"));
  // A window reaching back before the smallest time saturates instead of wrapping.
  const auto lowest = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(ok("llm.usage", {{"to", lowest}})["days"], json::array());
  EXPECT_EQ(ok("llm.usage", {{"to", lowest + 5}})["days"], json::array());
}

TEST_F(LlmOps, UsageLevelFollowsTheMostUsedScope) {
  struct Case {
    std::uint64_t reserved;
    std::uint64_t spent;
    const char* level;
  };
  // The global limit 2,000,000 at share 500: the compose lane holds 1,000,000.
  const std::vector<Case> cases = {{0, 799'999, "normal"},
                                   {0, 800'000, "warning"},
                                   {300'000, 500'000, "warning"},
                                   {0, 1'000'000, "exceeded"}};
  for (const auto& c : cases) {
    budget_row("global/compose", c.reserved, c.spent);
    EXPECT_EQ(ok("llm.usage", json::object())["level"], c.level) << c.reserved << "+" << c.spent;
  }
  settings({{"ai.budget.dailyUsd", 0}});
  exec("DELETE FROM budget_day");
  EXPECT_EQ(ok("llm.usage", json::object())["level"], "exceeded");
}

// A past day's budget takes today's limits and that day's own override; today's override
// shows for an account without its own limit through the global compose scope.
TEST_F(LlmOps, PastDaysKeepTheirOwnOverride) {
  ledger_row(kMidnight - 1, 10, Lane::kCompose, CallStatus::ok(), AccountId(4));
  exec("INSERT INTO budget_day VALUES ('global/compose', '2026-12-17', 0, 0, 0, 300000)");
  json report = ok("llm.usage", {{"accountId", 4}});
  ASSERT_EQ(report["days"].size(), 1u);
  EXPECT_EQ(report["days"][0]["budgetMicroUsd"], 2'300'000);
  EXPECT_EQ(report["todayBudgetMicroUsd"], 2'000'000);
  EXPECT_EQ(report["overrideUntil"], nullptr);
  budget_row("global/compose", 0, 0, 1);
  report = ok("llm.usage", {{"accountId", 4}});
  EXPECT_EQ(report["overrideUntil"], kMidnight + kDayMs - 1);
  EXPECT_EQ(report["todayBudgetMicroUsd"], 2'000'001);
}

TEST_F(LlmOps, AccountWithoutItsOwnLimitCountsItsSpendAgainstTheGlobalBudget) {
  budget_row("account:4/classify", 0, 30);
  budget_row("global/classify", 0, 90);
  const json report = ok("llm.usage", {{"accountId", 4}});
  EXPECT_EQ(report["todaySpentMicroUsd"], 30);
  EXPECT_EQ(report["todayBudgetMicroUsd"], 2'000'000);
}

// An account with its own limit ($1 at share 500) is measured against its own scopes, and
// its override raises both compose scopes.
TEST_F(LlmOps, AnAccountWithItsOwnLimitIsMeasuredAgainstItsOwnScopes) {
  settings(json::object(), {{AccountId(4), SettingsMap{{"ai.budget.dailyUsd", 1.0}}}});
  budget_row("account:4/classify", 0, 30);
  budget_row("account:4/compose", 0, 399'999);
  budget_row("global/compose", 0, 50);
  json report = ok("llm.usage", {{"accountId", 4}});
  EXPECT_EQ(report["todaySpentMicroUsd"], 400'029);
  EXPECT_EQ(report["todayBudgetMicroUsd"], 1'000'000);
  EXPECT_EQ(report["level"], "normal");
  budget_row("account:4/compose", 0, 400'000);
  EXPECT_EQ(ok("llm.usage", {{"accountId", 4}})["level"], "warning");
  EXPECT_EQ(ok("llm.usage", json::object())["level"], "normal");

  EXPECT_EQ(ok("budget.allowToday", {{"accountId", 4}})["extraMicroUsd"], 500'000);
  EXPECT_EQ(row("global/compose", service_->today()).override_micro_usd, 500'000u);
  EXPECT_EQ(row("account:4/compose", service_->today()).override_micro_usd, 500'000u);
  report = ok("llm.usage", {{"accountId", 4}});
  EXPECT_EQ(report["todayBudgetMicroUsd"], 1'500'000);
  EXPECT_EQ(report["overrideUntil"], kMidnight + kDayMs - 1);
  EXPECT_EQ(report["level"], "normal");
  // Without the account: the global budget with its own override.
  EXPECT_EQ(ok("llm.usage", json::object())["todayBudgetMicroUsd"], 2'500'000);
}

TEST_F(LlmOps, AllowTodayGrantsAnExtraComposeAllowance) {
  struct Case {
    json global;
    json input;
    std::optional<std::uint64_t> granted;  // none: "extra out of range"
  };
  const std::vector<Case> cases = {
      {json::object(), json::object(), 1'000'000},
      {{{"ai.budget.dailyUsd", 0.6}}, json::object(), 500'000},
      {{{"ai.budget.dailyUsd", 0}}, json::object(), 500'000},
      {json::object(), {{"extraMicroUsd", 0}}, std::nullopt},
      {json::object(), {{"extraMicroUsd", 1'000'000'001}}, std::nullopt},
      {json::object(), {{"extraMicroUsd", 1'000'000'000}}, 1'000'000'000},
  };
  const std::int64_t end_of_day = kMidnight + kDayMs - 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global.dump() + c.input.dump());
    exec("DELETE FROM budget_day");
    settings(c.global);
    orvel::testing::LogCapture logs;
    auto out = call("budget.allowToday", c.input);
    if (!c.granted) {
      EXPECT_EQ(out.error(), ApiError(ErrorCode::kValidationFailed, "extra out of range"));
      EXPECT_EQ(count("SELECT COUNT(*) FROM budget_day"), 0);
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (json{{"until", end_of_day}, {"extraMicroUsd", *c.granted}}));
    const auto logged = logs.find("llm budget override granted for today");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->field("extra_micro_usd"), std::to_string(*c.granted));
    EXPECT_EQ(row("global/compose", service_->today()).override_micro_usd, *c.granted);
    EXPECT_EQ(ok("llm.usage", json::object())["overrideUntil"], end_of_day);
  }
  // An account without its own limit raises only the global compose scope.
  exec("DELETE FROM budget_day");
  settings(json::object());
  ok("budget.allowToday", {{"accountId", 4}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_day WHERE scope LIKE 'account:%'"), 0);
}

TEST_F(LlmOps, ModelsListsTheOfferedRowsAndEachTasksModel) {
  const json listing = ok("llm.models", json::object());
  const ModelListing expected = service_->models(std::nullopt);
  ASSERT_EQ(listing["models"].size(), expected.models.size());
  ASSERT_EQ(listing["assignments"].size(), expected.assignments.size());
  EXPECT_EQ(listing["assignments"][0]["task"], "classify");
  EXPECT_EQ(listing["assignments"][0]["model"], expected.assignments[0].model);
  for (const auto& m : listing["models"]) {
    EXPECT_EQ(m["priced"].get<bool>(), !m["inputMicroUsdPerMtok"].is_null()) << m.dump();
  }
  settings({{"ai.provider", "openrouter"}});
  for (const auto& a : ok("llm.models", json::object())["assignments"]) {
    EXPECT_EQ(a["provider"], "openrouter") << a.dump();
  }
}

TEST_F(LlmOps, KeyOperationsSetVerifyAndDelete) {
  openai_fake_.reply("/v1/models", 200, json{{"data", json::array()}});
  EXPECT_EQ(ok("llm.setKey", {{"provider", "openai"}, {"key", "  sk-new  "}}),
            (json{{"provider", "openai"},
                  {"configured", true},
                  {"verified", nullptr},
                  {"lastVerifiedAt", nullptr}}));
  EXPECT_EQ(secret("llm:openai"), "sk-new");
  EXPECT_EQ(ok("llm.verifyKey", {{"provider", "openai"}})["verified"], true);
  EXPECT_EQ(openai_fake_.requests().back().header("authorization"), "Bearer sk-new");
  const json listed = ok("llm.keyStatus", json::object());
  ASSERT_EQ(listed["providers"].size(), 4u);
  EXPECT_EQ(listed["providers"][1]["lastVerifiedAt"], kStart);
  EXPECT_EQ(ok("llm.deleteKey", {{"provider", "openai"}})["configured"], false);
  EXPECT_EQ(call("llm.setKey", {{"provider", "ollama"}, {"key", "x"}}).error(),
            ApiError(ErrorCode::kUnsupported, "local models need no key"));
  EXPECT_EQ(call("llm.verifyKey", {{"provider", "ollama"}}).error().code,
            ErrorCode::kLlmNotConfigured);
  EXPECT_EQ(call("llm.setKey", {{"provider", "openai"}, {"key", "a b"}}).error(),
            service::key_field_error("format"));
}

TEST_F(LlmOps, HostedStatusRefreshesAndSignOutDeletesTheKey) {
  FakeLlmServer hosted(FakeLlmServer::Kind::kHosted, tls_);
  settings({{"orvel.baseUrl", hosted.origin()}});
  hosted.reply("/health", 200, json{{"broker", true}});
  json status = ok("llm.orvelStatus", json::object());
  EXPECT_EQ(status["brokerAvailable"], nullptr);
  status = ok("llm.orvelStatus", {{"refresh", true}});
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(status["brokerAvailable"], true);
  EXPECT_EQ(status["baseUrl"], hosted.origin());
  // Never signed in: the account members are null and no mailbox is brokered.
  for (const char* member :
       {"email", "keyPrefix", "balanceMicroUsd", "availableMicroUsd", "keyMonthlyLimitMicroUsd",
        "keyMonthSpentMicroUsd", "keyOriginOther", "creditsExhausted"}) {
    EXPECT_TRUE(status.contains(member)) << member;
    EXPECT_EQ(status[member], nullptr) << member;
  }
  EXPECT_EQ(status["brokerAccounts"], 0);

  ASSERT_TRUE(ok("llm.setKey", {{"provider", "orvel"}, {"key", "orv_live_abcdef"}})["configured"]);
  hosted.reply("/desktop/revoke", 200, json{{"revoked", true}});
  status = ok("llm.orvelSignOut", json::object());
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(hosted.requests().back().path, "/api/orvel/v1/desktop/revoke");
  EXPECT_FALSE(secret("llm:orvel").has_value());
  EXPECT_FALSE(secret("orvel:key-origin").has_value());
}

// What the service answers to the revocation is only logged; the key goes in every case.
TEST_F(LlmOps, HostedSignOutLogsTheRevocationAndDeletesTheKeyWhateverTheAnswer) {
  FakeLlmServer hosted(FakeLlmServer::Kind::kHosted, tls_);
  settings({{"orvel.baseUrl", hosted.origin()}});
  struct Case {
    int status;
    json body;
    std::string logged;
  };
  const std::string revoked = "orvel key revoked revoked=";
  const std::string failed = "orvel key revoke failed; deleted here only code=";
  const std::vector<Case> cases = {
      {200, json{{"revoked", false}}, revoked + "false"},
      {200, json{{"revoked", "no"}}, revoked + "true"},
      {200, json{{"other", 1}}, revoked + "true"},
      {200, json("not an object"), revoked + "true"},
      {401, json{{"error", "invalid_key"}}, revoked + "false"},
      {403, json{{"error", {{"orvel_code", "insufficient_scope"}}}}, revoked + "false"},
      {401, json{{"error", "something_else"}}, failed},
      {500, json::object(), failed},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        ok("llm.setKey", {{"provider", "orvel"}, {"key", "orv_live_abcdef"}})["configured"]);
    hosted.reply("/desktop/revoke", c.status, c.body);
    orvel::testing::LogCapture logs;
    const json status = ok("llm.orvelSignOut", json::object());
    EXPECT_EQ(status["signedIn"], false) << c.body.dump();
    const std::string line = logs.line("orvel key revoke");
    EXPECT_NE(line.find(c.logged), std::string::npos) << c.body.dump() << ": " << line;
    EXPECT_EQ(line.rfind("info ", 0), 0u) << line;
    EXPECT_FALSE(secret("llm:orvel").has_value()) << c.body.dump();
  }
}

// A service that no longer answers at all (its port closed) is a failed revocation: logged,
// and the key is deleted here all the same.
TEST_F(LlmOps, HostedSignOutWithTheServiceGoneDeletesTheKeyHere) {
  {
    FakeLlmServer hosted(FakeLlmServer::Kind::kHosted, tls_);
    settings({{"orvel.baseUrl", hosted.origin()}});
    ASSERT_TRUE(
        ok("llm.setKey", {{"provider", "orvel"}, {"key", "orv_live_abcdef"}})["configured"]);
  }
  orvel::testing::LogCapture logs;
  const json status = ok("llm.orvelSignOut", json::object());
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(
      logs.line("orvel key revoke")
          .rfind("info orvel_llm::service orvel key revoke failed; deleted here only code=", 0),
      0u)
      << logs.line("orvel key revoke");
  EXPECT_FALSE(secret("llm:orvel").has_value());
  EXPECT_FALSE(secret("orvel:key-origin").has_value());
}

// A key issued by another base URL is not revoked at the configured one, nor at its own; it
// is deleted here all the same.
TEST_F(LlmOps, HostedSignOutOfAKeyOfAnotherBaseUrlSendsNothing) {
  FakeLlmServer issuer(FakeLlmServer::Kind::kHosted, tls_);
  FakeLlmServer current(FakeLlmServer::Kind::kHosted, tls_);
  settings({{"orvel.baseUrl", issuer.origin()}});
  ASSERT_TRUE(ok("llm.setKey", {{"provider", "orvel"}, {"key", "orv_live_abcdef"}})["configured"]);
  settings({{"orvel.baseUrl", current.origin("localhost")}});
  issuer.reply("/desktop/revoke", 200, json{{"revoked", true}});
  current.reply("/desktop/revoke", 200, json{{"revoked", true}});
  const json status = ok("llm.orvelSignOut", json::object());
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_EQ(issuer.count(), 0u);
  EXPECT_EQ(current.count(), 0u);
  EXPECT_FALSE(secret("llm:orvel").has_value());
  EXPECT_FALSE(secret("orvel:key-origin").has_value());
}

// Sign-out retires the brokered mailboxes after the key is gone and logs how many, also
// none; the status then counts the mailboxes left.
TEST_F(LlmOps, HostedSignOutRetiresBrokeredMailboxes) {
  FakeLlmServer hosted(FakeLlmServer::Kind::kHosted, tls_);
  settings({{"orvel.baseUrl", hosted.origin()}});
  hosted.reply("/desktop/revoke", 200, json{{"revoked", true}});
  for (const std::uint32_t mailboxes : {2U, 0U}) {
    broker_ = std::make_shared<Broker>(mailboxes);
    orvel::testing::LogCapture logs;
    const json status = ok("llm.orvelSignOut", json::object());
    EXPECT_EQ(status["signedIn"], false);
    EXPECT_EQ(broker_->retired, 1);
    EXPECT_EQ(logs.line("broker mailboxes need reconnect"),
              "info orvel_llm::ops orvel sign-out: broker mailboxes need reconnect retired=" +
                  std::to_string(mailboxes));
    EXPECT_FALSE(secret("llm:orvel").has_value());
  }
}

// While mailboxes use the hosted broker its key is neither replaced nor deleted, and that
// refusal comes before the new key's own form is looked at; other providers' keys are free.
TEST_F(LlmOps, TheBrokerGuardComesBeforeTheKeyForm) {
  FakeLlmServer hosted(FakeLlmServer::Kind::kHosted, tls_);
  settings({{"orvel.baseUrl", hosted.origin()}});
  ASSERT_TRUE(ok("llm.setKey", {{"provider", "orvel"}, {"key", "orv_live_abcdef"}})["configured"]);
  broker_ = std::make_shared<Broker>(1);
  const ApiError guarded = service::key_field_error("broker_mailboxes");
  for (const char* key : {"orv_live_other", "orv_live a", "sk-ant-x", ""}) {
    EXPECT_EQ(call("llm.setKey", {{"provider", "orvel"}, {"key", key}}).error(), guarded) << key;
  }
  EXPECT_EQ(call("llm.deleteKey", {{"provider", "orvel"}}).error(), guarded);
  EXPECT_EQ(secret("llm:orvel"), "orv_live_abcdef");
  EXPECT_EQ(call("llm.setKey", {{"provider", "openai"}, {"key", "a b"}}).error(),
            service::key_field_error("format"));
  broker_ = std::make_shared<Broker>(0);
  EXPECT_EQ(call("llm.setKey", {{"provider", "orvel"}, {"key", "orv_live a"}}).error(),
            service::key_field_error("format"));
  EXPECT_EQ(ok("llm.deleteKey", {{"provider", "orvel"}})["configured"], false);
}

// "llm.orvelSignIn" as a stream: progress frames, then the status of the linked key.
class HostedSignIn : public LlmOps {
 protected:
  HostedSignIn() { settings({{"orvel.baseUrl", hosted_.origin()}}); }

  // The stream's frame types and its final item.
  std::pair<std::vector<std::string>, kernel::StreamItem> sign_in(
      std::shared_ptr<kernel::ShellHost> shell, bool cancel_while_waiting = false) {
    auto [frames, last] = sign_in_frames(std::move(shell), cancel_while_waiting);
    std::vector<std::string> types;
    for (const auto& f : frames) types.push_back(f["type"]);
    return {types, last};
  }

  // The stream's frames and its final item.
  std::pair<std::vector<json>, kernel::StreamItem> sign_in_frames(
      std::shared_ptr<kernel::ShellHost> shell, bool cancel_while_waiting = false) {
    kernel::Registry registry;
    ops::register_operations(registry);
    auto builder = kernel::Ctx::builder();
    builder.provide<LlmService>(service_);
    if (shell) builder.provide<kernel::ShellHost>(shell);
    asio::io_context io;
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    auto [sink, rx] = kernel::ChannelSink::make();
    auto id = dispatcher.start_stream(Caller::ui("main"), "llm.orvelSignIn", {{"loginHint", hint_}},
                                      sink);
    EXPECT_TRUE(id.has_value());
    std::vector<json> types;
    std::optional<kernel::StreamItem> last;
    while (!last) {
      io.run_one_for(std::chrono::milliseconds(50));
      for (auto& [job, item] : rx.drain()) {
        if (const auto* frame = std::get_if<kernel::StreamFrame>(&item)) {
          types.push_back(*frame->value);
          if (cancel_while_waiting && types.back()["type"] == "waitingForConsent") {
            EXPECT_TRUE(dispatcher.cancel_stream(Caller::ui("main"), *id).has_value());
          }
        } else {
          last = item;
        }
      }
    }
    return {types, *last};
  }

  FakeLlmServer hosted_{FakeLlmServer::Kind::kHosted, tls_};
  json hint_ = "  ";
};

// The hint goes to the consent page trimmed of white space, Unicode's included, and not at all
// when nothing is left.
TEST_F(HostedSignIn, TheLoginHintIsTrimmedOrLeftOut) {
  struct Case {
    json hint;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"\u3000\t\u00a0\u2028", std::nullopt},
      {"\u0085", std::nullopt},
      {nullptr, std::nullopt},
      {"\u2007me@x.test\u3000", "login_hint=me%40x.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint.dump());
    hint_ = c.hint;
    auto silent = std::make_shared<orvel::testing::BrowserShell>(
        orvel::testing::BrowserShell::Mode::kSilent, tls_.cert);
    (void)sign_in(silent, true);
    ASSERT_FALSE(silent->opened().empty());
    const std::string url = silent->opened().at(0);
    if (c.sent) {
      const std::string query = "&" + url.substr(url.find('?') + 1) + "&";
      EXPECT_NE(query.find("&" + *c.sent + "&"), std::string::npos) << url;
    } else {
      EXPECT_EQ(url.find("login_hint"), std::string::npos) << url;
    }
  }
}

TEST_F(HostedSignIn, LinksThroughTheBrowserAndAnswersTheStatus) {
  hosted_.reply(
      "/desktop/token", 200,
      {{"orvel",
        {{"api_key", "orv_live_linked123456"}, {"scopes", "llm"}, {"email", "me@x.test"}}}});
  hosted_.reply("/health", 200, json{{"broker", false}});
  auto browser = std::make_shared<orvel::testing::BrowserShell>(
      orvel::testing::BrowserShell::Mode::kFollow, tls_.cert);
  auto [types, last] = sign_in(browser);
  EXPECT_EQ(types, (std::vector<std::string>{"openingBrowser", "waitingForConsent", "exchanging",
                                             "done"}));
  const auto* done = std::get_if<kernel::StreamDone>(&last);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ((*done->value)["signedIn"], true);
  EXPECT_EQ((*done->value)["email"], "me@x.test");
  EXPECT_EQ((*done->value)["brokerAvailable"], false);
  EXPECT_EQ(secret("llm:orvel"), "orv_live_linked123456");
  // A hint of spaces only is not passed on.
  EXPECT_EQ(browser->opened().at(0).find("login_hint"), std::string::npos);
}

TEST_F(HostedSignIn, CancelledWhileTheConsentPageIsOpen) {
  auto silent = std::make_shared<orvel::testing::BrowserShell>(
      orvel::testing::BrowserShell::Mode::kSilent, tls_.cert);
  auto [types, last] = sign_in(silent, true);
  EXPECT_EQ(types, (std::vector<std::string>{"openingBrowser", "waitingForConsent", "failed"}));
  const auto* failed = std::get_if<kernel::StreamError>(&last);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.code, ErrorCode::kCancelled);
  EXPECT_FALSE(secret("llm:orvel").has_value());
}

// A failed link sends the error itself in the "failed" frame and ends the stream with the
// same error: the cancelled page, and an exchange the service refuses.
TEST_F(HostedSignIn, TheFailedFrameCarriesTheErrorTheStreamEndsWith) {
  struct Case {
    const char* name;
    bool cancel;
    ApiError error;
  };
  const std::vector<Case> cases = {
      {"cancelled", true, ApiError(ErrorCode::kCancelled, "cancelled")},
      {"refused", false, ApiError(ErrorCode::kInternal, "orvel link refused this app")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosted_.reply("/desktop/token", 401, json{{"error", "unauthorized_client"}});
    auto browser = std::make_shared<orvel::testing::BrowserShell>(
        c.cancel ? orvel::testing::BrowserShell::Mode::kSilent
                 : orvel::testing::BrowserShell::Mode::kFollow,
        tls_.cert);
    auto [frames, last] = sign_in_frames(browser, c.cancel);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["type"], "failed");
    const auto* failed = std::get_if<kernel::StreamError>(&last);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.code, c.error.code);
    EXPECT_EQ(failed->error.message, c.error.message);
    auto sent = contract::to_value(failed->error);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(frames.back()["error"], *sent);
    EXPECT_EQ(frames.back()["error"]["message"], c.error.message);
  }
}

TEST_F(HostedSignIn, WithoutAShellTheOperationIsNotWired) {
  auto [types, last] = sign_in(nullptr);
  EXPECT_TRUE(types.empty());
  const auto* failed = std::get_if<kernel::StreamError>(&last);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, ApiError(ErrorCode::kInternal, "service not wired"));
}

}  // namespace
}  // namespace orvel::llm::test
