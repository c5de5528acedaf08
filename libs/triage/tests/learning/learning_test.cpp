// The learning loops, notices and the digest through the kernel's dispatcher on a real
// encrypted database: the real LLM service talks to the fake Anthropic server on loopback,
// the real actions service journals what an acceptance writes, and undo puts it back.
#include <date/tz.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../actions_fixture.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/otp.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/service.h"
#include "orvel/store/sqlx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/db.h"
#include "orvel/triage/decisions.h"
#include "orvel/triage/digest_due.h"
#include "orvel/triage/learning.h"
#include "orvel/triage/learning_run.h"
#include "orvel/triage/notices.h"
#include "orvel/triage/ops.h"
#include "orvel/triage/preview.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/teach.h"
#include "orvel/triage/todo_learning.h"
#include "orvel/triage/track_learning.h"

namespace orvel::triage::testing {
namespace {

using json = nlohmann::json;
using kernel::LlmError;
using ::orvel::testing::FakeAnswer;
using tsql = store::Sqlx<&db::sql>;

// The settings write of a settingsPatch action as the settings service journals it: one
// field per key and scope, put back by its revert writer. The real one lives in the runtime,
// above this library.
void register_settings_effect(kernel::EffectRegistry& registry) {
  registry.add_hook(
      contract::actions::ActionKindTag::kSettingsPatch, "test-settings",
      [](store::WriteTx& tx, const actions::EffectCtx&, const actions::ResolvedTarget&,
         const contract::actions::ActionKind& kind,
         kernel::EffectLog& log) -> std::expected<void, ApiError> {
        const auto* patch = std::get_if<contract::actions::kind::SettingsPatch>(&kind);
        if (patch == nullptr) return {};
        std::string scope = "global";
        if (const auto* a =
                std::get_if<contract::types::runtime::scope::Account>(&patch->patch.scope)) {
          scope = "account:" + std::to_string(a->account_id.value());
        }
        for (const auto& change : patch->patch.changes) {
          const std::string key = scope + "|" + change.key;
          auto before =
              tsql::one_text(tx.conn(), "SELECT value_json FROM setting WHERE scope=?1 AND key=?2",
                             scope, change.key);
          if (!before) return std::unexpected(before.error());
          const std::string after = change.value ? change.value->json().dump() : "null";
          auto ok = tsql::run(tx.conn(),
                              "INSERT OR REPLACE INTO setting(scope, key, value_json, "
                              "updated_at) VALUES (?1, ?2, ?3, 0)",
                              scope, change.key, after);
          if (!ok) return std::unexpected(ok.error());
          log.push({"test.setting", key, "value", *before, after});
        }
        return {};
      });
  registry.register_revert(
      "test.setting", "test-settings",
      [](store::WriteTx& tx, std::string_view key, std::string_view,
         std::optional<std::string_view> before) -> std::expected<void, ApiError> {
        const auto bar = key.find('|');
        const std::string scope(key.substr(0, bar));
        const std::string name(key.substr(bar + 1));
        if (!before) {
          return tsql::run(tx.conn(), "DELETE FROM setting WHERE scope=?1 AND key=?2", scope, name);
        }
        return tsql::run(tx.conn(),
                         "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) "
                         "VALUES (?1, ?2, ?3, 0)",
                         scope, name, std::string(*before));
      });
}

class LearningOps : public EffectsTest {
 protected:
  // A quote the owner sent yesterday from the account, labelled "track" for 3 days.
  void label_sent_quote(std::int64_t account, const std::string& thread) {
    const auto sent = mail({.account = account,
                            .thread = thread,
                            .at = kNow - kDay,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .subject = "Quote",
                            .to = {"buyer@client.example"}});
    ASSERT_TRUE(call("trackLearning.label",
                     {{"messageId", sent.message}, {"verdict", "track"}, {"days", 3}})
                    .has_value());
  }
  // A learning run of a kind and group that decided nothing.
  void run_row(const std::string& kind, int group, std::int64_t at, const std::string& outcome) {
    exec(
        "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
        "VALUES ('" +
        kind + "', " + std::to_string(group) + ", " + std::to_string(at) + ", 0, '" + outcome +
        "')");
  }

  // Two pending proposals of one kind: 7 of group 1 without an expiry, 9 of group 2 expiring
  // at kNow.
  static std::string pending_proposal_rows(const std::string& kind) {
    const std::string payload =
        R"('{"type":"todosProposal","proposal":{"summary":"","before":"","after":"x",)"
        R"("corrections":1,"accountIds":null}}')";
    return "INSERT INTO system_notice(id, kind, dedup_key, payload_json, status, created_at, "
           "expires_at) VALUES (7, '" +
           kind + "', '" + kind + ":g1', " + payload + ", 'pending', 0, NULL), (9, '" + kind +
           "', '" + kind + ":g2', " + payload + ", 'pending', 0, " + std::to_string(kNow) + ")";
  }

  LearningOps()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_),
        openai_(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls_) {
    register_settings_effect(*registry_);
    auto peers = orvel::testing::llm_peers(anthropic_, tls_, &openai_);
    peers.keys = {"llm:anthropic"};
    peers.secrets = keys_;
    llm_ = orvel::testing::fake_llm_service(db(), clock_, std::move(peers));
    ops::register_operations(ops_);
    dispatcher_.emplace(ops_, context(), io_.get_executor());
  }

  kernel::Ctx context() {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide<kernel::LlmClient>(llm_);
    builder.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db()));
    return builder.build();
  }

  kernel::OpResult call(const std::string& name, json input) {
    return ::orvel::testing::run(
        io_, dispatcher_->call(name, kernel::Caller::ui("main"), std::move(input)));
  }
  // The handler alone, for a caller held to some accounts.
  kernel::OpResult as(const std::string& name, json input, std::vector<std::int64_t> accounts) {
    std::vector<kernel::AccountId> ids;
    for (auto a : accounts) ids.emplace_back(a);
    const auto& fn = *std::get<0>(ops_.find(name)->handler.fn);
    return ::orvel::testing::run(io_,
                                 fn(context(), kernel::Caller::workflow(1, ids), std::move(input)));
  }

  // n messages of the sender in account 1, each moved by the owner from the model's view.
  void decided(int n, const std::string& from, const std::string& owner_view,
               const std::string& ai_view, std::int64_t account = 1) {
    for (int i = 0; i < n; ++i) {
      const auto m = mail({.account = account,
                           .thread = from + std::to_string(i),
                           .at = kNow - (i + 1) * kDay,
                           .from = from,
                           .subject = "Weekly offer " + std::to_string(i),
                           .to = {"me@example.com"}});
      place(m, ai_view, "llm");
      exec_sql(
          "INSERT INTO view_decision(account_id, message_id, conversation_id, source, "
          "ai_view, user_view, created_at) VALUES (" +
          std::to_string(account) + ", " + std::to_string(m.message) + ", " +
          std::to_string(m.conversation) + ", 'move', '" + ai_view + "', '" + owner_view + "', " +
          std::to_string(kNow - 1000 + i) + ")");
    }
  }
  void exec_sql(const std::string& sql) { exec(sql); }
  // Three "done" corrections of to-do 1, which exists only when `left`.
  void todo_corrected(bool left) {
    if (left) {
      exec(
          "INSERT INTO todo(id, account_id, text, owner, status, created_at) VALUES "
          "(1, 1, 'Send the report', 'me', 'done', 0)");
    }
    for (int i = 0; i < 3; ++i) {
      exec(
          "INSERT INTO feedback(account_id, kind, note, created_at) VALUES (1, 'todo_done', "
          "'todo:1', " +
          std::to_string(kNow - 100 + i) + ")");
    }
  }
  std::int64_t count(const std::string& sql) {
    auto got = texts(sql);
    return got.empty() ? -1 : std::stoll(got.front());
  }
  // A stored setting as JSON; null when it is not set.
  json setting(const std::string& scope, const std::string& key) {
    auto got = texts("SELECT value_json FROM setting WHERE scope = '" + scope + "' AND key = '" +
                     key + "'");
    return got.empty() ? json() : json::parse(got.front());
  }

  json ok(const kernel::OpResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  // Pages through the teaching list to its end, the subjects in the order shown; a cursor
  // that never runs out fails after five pages.
  std::vector<std::string> track_list_subjects(int limit) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      json input = {{"limit", limit}};
      if (cursor) input["cursor"] = *cursor;
      const json page = ok(call("trackLearning.list", input));
      for (const auto& item : page["items"]) seen.push_back(item["thread"]["subject"]);
      cursor = page["nextCursor"].is_string() ? std::optional(page["nextCursor"].get<std::string>())
                                              : std::nullopt;
      if (++pages >= 6) {
        ADD_FAILURE() << "the teaching list does not end";
        break;
      }
    } while (cursor);
    return seen;
  }

  void undo_id(const std::string& id) {
    auto parsed = contract::Uuid::parse(id);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                  ORVEL_TRY_VOID(actions_->undo(tx, kernel::Caller::ui("main"),
                                                contract::ids::ActionId(*parsed)));
                  return {};
                }),
                IsOk());
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_;
  orvel::testing::FakeLlmServer openai_;
  std::shared_ptr<orvel::testing::MemoryKeys> keys_ =
      std::make_shared<orvel::testing::MemoryKeys>();
  std::shared_ptr<llm::LlmService> llm_;
  kernel::Registry ops_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

FakeAnswer views_answer(const json& input) {
  return {.tool = "propose_view_rules", .tool_input = {input.dump()}};
}

// A forced run proposes; the proposal is read strictly, accepted with the owner's edits as
// journaled actions, refused a second time, and undone action by action.
TEST_F(LearningOps, AForcedViewsRunProposesAndAnEditedAcceptanceIsJournaledAndUndone) {
  decided(6, "news@shop.example", "notifications", "primary");
  anthropic_.answer(views_answer(
      {{"summary", "Shop mail goes to notifications"},
       {"notes",
        {{{"view", "notifications"}, {"text", "Offers  from\u00a0www.s.ex shops https://s.ex/x"}},
         {{"view", "notifications"}, {"text", "a second note for the same view"}},
         {{"view", "v:9"}, {"text", "custom views take no notes"}}}},
       {"senders",
        {{{"entry", "news@shop.example"}, {"view", "notifications"}, {"why", "moved"}},
         {{"entry", "stranger@else.example"}, {"view", "notifications"}, {"why", "x"}},
         {{"entry", "a@shop.example, b@shop.example"},
          {"view", "notifications"},
          {"why", "x"}}}}}));

  const json proposed = ok(call("learning.propose", {{"force", true}}));
  EXPECT_EQ(proposed["outcome"], "proposed");
  const auto sent = anthropic_.requests().back().json();
  EXPECT_EQ(sent["tool_choice"]["name"], "propose_view_rules");
  EXPECT_NE(sent.dump().find("news@shop.example | shop.example | - | Weekly offer"),
            std::string::npos);

  const json list = ok(call("notice.list", json::object()));
  ASSERT_EQ(list["items"].size(), 1U);
  const json& p = list["items"][0]["payload"]["proposal"];
  EXPECT_EQ(list["items"][0]["noticeId"], proposed["noticeId"]);
  EXPECT_EQ(p["notes"], json::parse(R"([{"view":"notifications","before":"",
                                         "after":"Offers from shops"}])"));
  ASSERT_EQ(p["senders"].size(), 1U);
  EXPECT_EQ(p["senders"][0]["matcher"], "news@shop.example");
  EXPECT_EQ(p["senders"][0]["decisions"], 6);
  EXPECT_EQ(p["accountIds"], json::array({1}));
  EXPECT_EQ(p["decisions"], 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_run WHERE kind = 'views' AND outcome = "
                  "'proposed' AND context_group_id = 1"),
            1);

  set("ai.categoryNotes", {{"spam", "Scams"}}, 1);
  const json accepted =
      ok(call("learning.accept", {{"noticeId", proposed["noticeId"]},
                                  {"notes",
                                   {{{"view", "notifications"}, {"text", "  Shop\n offers "}},
                                    {{"view", "aside"}, {"text", "ignored"}}}}}));
  ASSERT_EQ(accepted["actionIds"].size(), 2U);
  EXPECT_EQ(setting("account:1", "ai.categoryNotes"),
            json({{"notifications", "Shop offers"}, {"spam", "Scams"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 1);
  EXPECT_EQ(call("learning.accept", {{"noticeId", proposed["noticeId"]}}).error().message,
            "notice already decided");

  undo_id(accepted["actionIds"][1]);
  undo_id(accepted["actionIds"][0]);
  EXPECT_EQ(setting("account:1", "ai.categoryNotes"), json({{"spam", "Scams"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 0);
}

// Accepting reads the owner's choice of sender entries; a proposal that keeps nothing is
// still accepted and changes nothing.
TEST_F(LearningOps, AcceptanceTakesTheChosenEntriesOnly) {
  decided(6, "news@shop.example", "notifications", "primary");
  anthropic_.answer(views_answer(
      {{"summary", ""},
       {"notes", json::array()},
       {"senders", {{{"entry", "news@shop.example"}, {"view", "notifications"}, {"why", "m"}}}}}));
  const json proposed = ok(call("learning.propose", {{"force", true}}));
  ASSERT_EQ(proposed["outcome"], "proposed");
  const json accepted =
      ok(call("learning.accept", {{"noticeId", proposed["noticeId"]}, {"senders", json::array()}}));
  EXPECT_EQ(accepted["actionIds"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_notice WHERE status = 'accepted'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 0);
}

// A proposed note is set against the current note with only its surrounding white space
// removed: a note that differs inside, even in its blanks or line breaks, is proposed; one
// that differs only around it is not.
TEST_F(LearningOps, ANoteIsComparedWithTheCurrentOneTrimmedOnly) {
  struct Case {
    std::string current;
    bool proposed;
  };
  const Case cases[] = {
      {"\u00a0Shop offers\u3000", false},
      {"Shop  offers", true},
      {"Shop\noffers", true},
  };
  decided(6, "news@shop.example", "notifications", "notifications");
  for (const auto& c : cases) {
    set("ai.categoryNotes", {{"notifications", c.current}}, 1);
    anthropic_.answer(
        views_answer({{"summary", "s"},
                      {"notes", {{{"view", "notifications"}, {"text", "Shop offers"}}}},
                      {"senders", json::array()}}));
    const json run = ok(call("learning.propose", {{"force", true}}));
    EXPECT_EQ(run["outcome"], c.proposed ? "proposed" : "no_change") << c.current;
    if (!c.proposed) continue;
    const json list = ok(call("notice.list", json::object()));
    ASSERT_FALSE(list["items"].empty()) << c.current;
    EXPECT_EQ(
        list["items"][0]["payload"]["proposal"]["notes"],
        json::array({{{"view", "notifications"}, {"before", c.current}, {"after", "Shop offers"}}}))
        << c.current;
    exec("DELETE FROM system_notice");
  }
}

// A note equal to the current one is dropped without taking its view from a later note, and
// words that name a web address go, in any letter case, at any white space.
TEST_F(LearningOps, NotesAreReadItemByItem) {
  decided(6, "news@shop.example", "notifications", "notifications");
  set("ai.categoryNotes", {{"primary", "People I work with"}}, 1);
  anthropic_.answer(views_answer(
      {{"summary", "s"},
       {"notes",
        {{{"view", "primary"}, {"text", "People I work with"}},
         {{"view", "primary"}, {"text", "Clients"}},
         {{"view", "urgent"}, {"text", "https://a.example\u00a0WWW.b.example"}},
         {{"view", "other"}, {"text", "Mail\u2028HTTPS://a.example from\u3000shops"}}}},
       {"senders", json::array()}}));
  const json run = ok(call("learning.propose", {{"force", true}}));
  ASSERT_EQ(run["outcome"], "proposed");
  const json list = ok(call("notice.list", json::object()));
  ASSERT_FALSE(list["items"].empty());
  EXPECT_EQ(
      list["items"][0]["payload"]["proposal"]["notes"],
      json::array({{{"view", "primary"}, {"before", "People I work with"}, {"after", "Clients"}},
                   {{"view", "other"}, {"before", ""}, {"after", "Mail from shops"}}}));
}

// A proposed note is cut at 600 characters, not bytes, after its link words are gone.
TEST_F(LearningOps, ProposedNotesAreCutAtSixHundredCharacters) {
  const auto o = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\u00f6";
    return s;
  };
  decided(6, "news@shop.example", "notifications", "notifications");
  anthropic_.answer(
      views_answer({{"summary", "s"},
                    {"notes",
                     {{{"view", "deliveries"}, {"text", o(600)}},
                      {{"view", "paper_trail"}, {"text", o(601)}},
                      {{"view", "bullshit"}, {"text", o(600) + "\u0085www.A.example"}}}},
                    {"senders", json::array()}}));
  ASSERT_EQ(ok(call("learning.propose", {{"force", true}}))["outcome"], "proposed");
  const json list = ok(call("notice.list", json::object()));
  ASSERT_FALSE(list["items"].empty());
  EXPECT_EQ(list["items"][0]["payload"]["proposal"]["notes"],
            json::array({{{"view", "deliveries"}, {"before", ""}, {"after", o(600)}},
                         {{"view", "paper_trail"}, {"before", ""}, {"after", o(599) + "\u2026"}},
                         {{"view", "bullshit"}, {"before", ""}, {"after", o(600)}}}));
}

// Sender entries are held against the current rules, cut in characters, and taken up to the
// fortieth.
TEST_F(LearningOps, SenderEntriesMeetTheCurrentRulesAndTheirLimits) {
  decided(3, "news@shop.example", "notifications", "primary");
  decided(3, "deals@shop.example", "notifications", "primary");
  for (const auto* matcher : {"news@shop.example", "deals@shop.example"}) {
    const bool same = std::string_view(matcher).starts_with("news");
    ASSERT_TRUE(ok(call("rule.upsert", {{"kind", "sender"},
                                        {"matcher", matcher},
                                        {"route", same ? "notifications" : "primary"},
                                        {"applyToPast", false}}))
                    .is_object());
  }
  std::string long_why;
  for (int i = 0; i < 200; ++i) long_why += "\u0436";
  std::string long_summary;
  for (int i = 0; i < 300; ++i) long_summary += "\u0436";
  anthropic_.answer(views_answer(
      {{"summary", long_summary},
       {"notes", json::array()},
       {"senders",
        {{{"entry", "news@shop.example"}, {"view", "notifications"}, {"why", "in place"}},
         {{"entry", "deals@shop.example"}, {"view", "notifications"}, {"why", long_why}}}}}));
  const json run = ok(call("learning.propose", {{"force", true}}));
  ASSERT_EQ(run["outcome"], "proposed");
  const json p = ok(call("notice.list", json::object()))["items"][0]["payload"]["proposal"];
  ASSERT_EQ(p["senders"].size(), 1U);
  EXPECT_EQ(p["senders"][0]["matcher"], "deals@shop.example");
  EXPECT_EQ(p["senders"][0]["existingRoute"], "primary");
  EXPECT_EQ(p["senders"][0]["decisions"], 3);
  EXPECT_EQ(base::utf8_char_count(p["senders"][0]["why"].get<std::string>()), 140U);
  EXPECT_EQ(base::utf8_char_count(p["summary"].get<std::string>()), 280U);
  // The model disagreed with every decision.
  EXPECT_NE(anthropic_.requests().back().json().dump().find(
                "The AI agreed with the owner on 0% of recent decisions."),
            std::string::npos);
  exec("DELETE FROM system_notice");

  json senders = json::array();
  for (int i = 0; i < 45; ++i) {
    const std::string from = "s" + std::to_string(i) + "@many.example";
    decided(2, from, "notifications", "primary");
    senders.push_back({{"entry", from}, {"view", "notifications"}, {"why", "w"}});
  }
  anthropic_.answer(
      views_answer({{"summary", "s"}, {"notes", json::array()}, {"senders", senders}}));
  ASSERT_EQ(ok(call("learning.propose", {{"force", true}}))["outcome"], "proposed");
  const json many = ok(call("notice.list", json::object()))["items"][0]["payload"]["proposal"];
  ASSERT_EQ(many["senders"].size(), 40U);
  EXPECT_EQ(many["senders"][39]["matcher"], "s39@many.example");
}

// An entry is read as the sender lists read it, must name one decided sender whose profile
// routes into the proposed view, and is left out once the owner has stopped such proposals.
TEST_F(LearningOps, SenderEntriesAreGroundedInTheDecisionsAndTheOwnersStops) {
  for (const auto* from : {"news@shop.example", "deals@shop.example", "info@shop.example"}) {
    decided(3, from, "notifications", "primary");
  }
  const auto params = contract::to_text(contract::actions::ActionKind(
      contract::actions::kind::RuleEdit{contract::types::triage::RuleEditUpsert{
          {.kind = RuleKind::kSender,
           .matcher = "deals@shop.example",
           .route = contract::enums::ViewKey("notifications")}}}));
  ASSERT_TRUE(params.has_value());
  for (int i = 0; i < 2; ++i) {
    exec(
        "INSERT INTO suggestion(account_id, kind, params_json, why, confidence, source_version, "
        "status, created_at) VALUES (1, 'create_sender_rule', '" +
        *params + "', 'w', 0.5, 0, 'rejected', " + std::to_string(i) + ")");
  }
  const auto entry = [](const char* text, const char* view) {
    return json{{"entry", text}, {"view", view}, {"why", "w"}};
  };
  anthropic_.answer(views_answer(
      {{"summary", "s"},
       {"notes", json::array()},
       {"senders",
        {entry("MAILTO:News@Shop.Example", "notifications"),
         entry("deals@shop.example", "notifications"),
         entry("info@shop.example, news@shop.example", "notifications"),
         entry("info@shop.example", "primary"), entry("other@shop.example", "notifications"),
         entry("news@shop.example", "notifications"), entry("info@shop.example", "Spam")}}}));
  ASSERT_EQ(ok(call("learning.propose", {{"force", true}}))["outcome"], "proposed");
  const json p = ok(call("notice.list", json::object()))["items"][0]["payload"]["proposal"];
  std::vector<std::string> matchers;
  for (const auto& s : p["senders"]) matchers.push_back(s["matcher"].get<std::string>());
  EXPECT_THAT(matchers, ::testing::ElementsAre("news@shop.example"));
}

// A proposal for two accounts posted for every account: a caller held to one of them cannot
// see it; the owner's acceptance writes each account's merged notes, clips a long edited
// note, and lets the second entry of one sender update the rule the first one made.
TEST_F(LearningOps, AcceptanceWritesEachScopeAndFindsTheRuleAnEarlierEntryMade) {
  contract::types::triage::ViewsProposal proposal;
  proposal.notes = {{"primary", "", "People I know"}};
  proposal.senders = {{RuleKind::kSender, "x@shop.example", "notifications", "w", 3, std::nullopt},
                      {RuleKind::kSender, "x@shop.example", "deliveries", "w", 3, std::nullopt}};
  proposal.account_ids = std::vector<contract::ids::AccountId>{contract::ids::AccountId(1),
                                                               contract::ids::AccountId(2)};
  auto payload = contract::to_text(contract::types::triage::NoticePayload{
      contract::types::triage::ViewsProposalPayload{proposal}});
  ASSERT_TRUE(payload.has_value());
  auto posted = writing([&](store::WriteTx& tx) {
    return notices::post(tx, {.dedup_key = "views_proposal:g1", .payload_json = *payload}, kNow);
  });
  ASSERT_THAT(posted, IsOk());
  set("ai.categoryNotes", {{"other", "Kept"}}, 1);

  EXPECT_EQ(as("learning.accept", {{"noticeId", *posted}}, {1}).error().message,
            "notice not found");
  const json accepted =
      ok(call("learning.accept", {{"noticeId", *posted},
                                  {"notes",
                                   {{{"view", "spam"}, {"text", std::string(1500, 's')}},
                                    {{"view", "aside"}, {"text", "ignored"}}}}}));
  EXPECT_EQ(accepted["actionIds"].size(), 4U);
  const std::string clipped = std::string(1199, 's') + "\u2026";
  EXPECT_EQ(setting("account:1", "ai.categoryNotes"),
            json({{"other", "Kept"}, {"primary", "People I know"}, {"spam", clipped}}));
  EXPECT_EQ(setting("account:2", "ai.categoryNotes"),
            json({{"primary", "People I know"}, {"spam", clipped}}));
  EXPECT_EQ(setting("global", "ai.categoryNotes"), json());
  EXPECT_EQ(texts("SELECT route FROM rule"), std::vector<std::string>{"deliveries"});
}

// A proposal for every account, seen by a caller held to account 1 while account 2 is being
// removed: a blank edited note stays an empty note, the global scope is written, and entries
// whose route names no view are passed over without an error.
TEST_F(LearningOps, AcceptanceSkipsRoutesThatNameNoViewAndKeepsBlankNotes) {
  contract::types::triage::ViewsProposal proposal;
  proposal.notes = {{"urgent", "", "Deadlines"}};
  proposal.senders = {{RuleKind::kSender, "a@shop.example", "v:999", "w", 3, std::nullopt},
                      {RuleKind::kSender, "b@shop.example", "nowhere", "w", 3, std::nullopt},
                      {RuleKind::kDomain, "shop.example", "deliveries", "w", 3, std::nullopt}};
  auto payload = contract::to_text(contract::types::triage::NoticePayload{
      contract::types::triage::ViewsProposalPayload{proposal}});
  ASSERT_TRUE(payload.has_value());
  auto posted = writing([&](store::WriteTx& tx) {
    return notices::post(tx, {.dedup_key = "views_proposal:all", .payload_json = *payload}, kNow);
  });
  ASSERT_THAT(posted, IsOk());
  EXPECT_EQ(as("learning.accept", {{"noticeId", *posted}}, {1}).error().message,
            "notice not found");
  exec("UPDATE account SET status = 'removing' WHERE id = 2");
  const json accepted = ok(
      as("learning.accept",
         {{"noticeId", *posted}, {"notes", {{{"view", "urgent"}, {"text", " \u3000\n "}}}}}, {1}));
  EXPECT_EQ(accepted["actionIds"].size(), 2U);
  EXPECT_EQ(setting("global", "ai.categoryNotes"), json({{"urgent", ""}}));
  EXPECT_EQ(texts("SELECT route FROM rule"), std::vector<std::string>{"deliveries"});
}

// An entry the rules refuse fails the whole acceptance: the notice stays pending and the notes
// patch applied before it is gone with it; the same notice then accepts without that entry.
TEST_F(LearningOps, AFailedApplyLeavesTheNoticePendingAndNothingWritten) {
  contract::types::triage::ViewsProposal proposal;
  proposal.notes = {{"primary", "", "People I know"}};
  proposal.senders = {{RuleKind::kSender, "x@shop.example", "notifications", "w", 3, std::nullopt},
                      {RuleKind::kSender, "not an address", "notifications", "w", 3, std::nullopt}};
  proposal.account_ids = std::vector<contract::ids::AccountId>{contract::ids::AccountId(1)};
  auto payload = contract::to_text(contract::types::triage::NoticePayload{
      contract::types::triage::ViewsProposalPayload{proposal}});
  ASSERT_TRUE(payload.has_value());
  auto posted = writing([&](store::WriteTx& tx) {
    return notices::post(tx, {.dedup_key = "views_proposal:g1", .payload_json = *payload}, kNow);
  });
  ASSERT_THAT(posted, IsOk());

  EXPECT_FALSE(call("learning.accept", {{"noticeId", *posted}}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_notice WHERE status = 'pending'"), 1);
  EXPECT_EQ(setting("account:1", "ai.categoryNotes"), json());
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action"), 0);

  const json accepted = ok(call(
      "learning.accept", {{"noticeId", *posted}, {"senders", json::array({"x@shop.example"})}}));
  EXPECT_EQ(accepted["actionIds"].size(), 2U);
  EXPECT_EQ(setting("account:1", "ai.categoryNotes"), json({{"primary", "People I know"}}));
  EXPECT_EQ(texts("SELECT route FROM rule"), std::vector<std::string>{"notifications"});
}

// The live accounts are read first, for every caller: an acceptance that cannot read them
// fails with the store's error and leaves the notice pending, even when the caller sees all.
TEST_F(LearningOps, AnUnreadableAccountListEndsTheAcceptance) {
  auto posted = writing([&](store::WriteTx& tx) {
    return notices::post(tx,
                         {.dedup_key = "todos_proposal:g1",
                          .payload_json = R"({"type":"todosProposal","proposal":{"summary":"",)"
                                          R"("before":"","after":"x","corrections":1,)"
                                          R"("accountIds":null}})",
                          .kind = NoticeKind::kTodosProposal},
                         kNow);
  });
  ASSERT_THAT(posted, IsOk());
  exec("DROP VIEW temp.v_account");
  const auto accepted = call("learning.accept", {{"noticeId", *posted}});
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().code, ErrorCode::kInternal) << accepted.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_notice WHERE status = 'pending'"), 1);
  EXPECT_EQ(setting("global", "ai.todoDefinition"), json());
}

// The owner's texts are measured in characters: an edited note keeps 1200 of them and an
// edited definition 2400; an edited definition is split at any Unicode white space, and one
// that is only white space still writes an empty definition.
TEST_F(LearningOps, EditedTextsAreSplitAtUnicodeSpaceAndClippedByCharacters) {
  struct Case {
    std::string definition;
    std::string stored;
  };
  const auto o = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\u00f6";
    return s;
  };
  const Case cases[] = {
      {"a\u3000b\u2028c\u0085d\te\ff\u00a0\u2007g", "a b c d e f g"},
      {" \u00a0\u3000\n ", ""},
      {o(2400), o(2400)},
      {o(2401), o(2399) + "\u2026"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto posted = writing([&](store::WriteTx& tx) {
      return notices::post(tx,
                           {.dedup_key = "todos_proposal:" + std::to_string(++n),
                            .payload_json = R"({"type":"todosProposal","proposal":{"summary":"",)"
                                            R"("before":"","after":"x","corrections":1,)"
                                            R"("accountIds":null}})",
                            .kind = NoticeKind::kTodosProposal},
                           kNow);
    });
    ASSERT_THAT(posted, IsOk());
    ok(call("learning.accept", {{"noticeId", *posted}, {"definition", c.definition}}));
    EXPECT_EQ(setting("global", "ai.todoDefinition"), json(c.stored));
  }

  contract::types::triage::ViewsProposal proposal;
  auto payload = contract::to_text(contract::types::triage::NoticePayload{
      contract::types::triage::ViewsProposalPayload{proposal}});
  ASSERT_TRUE(payload.has_value());
  for (const auto& [text, stored] : {std::pair{o(1200), o(1200)}, {o(1201), o(1199) + "\u2026"}}) {
    auto posted = writing([&](store::WriteTx& tx) {
      return notices::post(
          tx, {.dedup_key = "views_proposal:" + std::to_string(++n), .payload_json = *payload},
          kNow);
    });
    ASSERT_THAT(posted, IsOk());
    ok(call("learning.accept",
            {{"noticeId", *posted}, {"notes", {{{"view", "other"}, {"text", text}}}}}));
    EXPECT_EQ(setting("global", "ai.categoryNotes"), json({{"other", stored}}));
  }
}

// Near the end of time a proposal lives until the last moment instead of expiring before it
// was shown.
TEST_F(LearningOps, AProposalNearTheEndOfTimeLivesUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  decided(6, "news@shop.example", "notifications", "primary");
  anthropic_.answer(views_answer(
      {{"summary", ""},
       {"notes", json::array()},
       {"senders", {{{"entry", "news@shop.example"}, {"view", "notifications"}, {"why", "m"}}}}}));
  clock_->set(kLast - 1000);
  const json proposed = ok(call("learning.propose", {{"force", true}}));
  ASSERT_EQ(proposed["outcome"], "proposed");
  EXPECT_EQ(count("SELECT expires_at FROM system_notice"), kLast);
}

// A proposal lives 14 days: accepting it after that fails, and the next run's commit marks
// it expired.
TEST_F(LearningOps, AProposalExpiresAfterFourteenDays) {
  decided(6, "news@shop.example", "notifications", "primary");
  anthropic_.answer(views_answer(
      {{"summary", ""},
       {"notes", json::array()},
       {"senders", {{{"entry", "news@shop.example"}, {"view", "notifications"}, {"why", "m"}}}}}));
  const json proposed = ok(call("learning.propose", {{"force", true}}));
  ASSERT_EQ(proposed["outcome"], "proposed");
  EXPECT_EQ(count("SELECT expires_at FROM system_notice"), kNow + 14 * kDay);
  EXPECT_EQ(ok(call("learning.status", json::object()))["pendingNotice"], proposed["noticeId"]);

  clock_->set(kNow + 14 * kDay);
  EXPECT_EQ(call("learning.accept", {{"noticeId", proposed["noticeId"]}}).error().message,
            "notice expired");
  EXPECT_EQ(ok(call("learning.status", json::object()))["pendingNotice"], json());
  decided(1, "other@shop.example", "notifications", "primary");  // a new question to the model
  anthropic_.answer(
      views_answer({{"summary", ""}, {"notes", json::array()}, {"senders", json::array()}}));
  EXPECT_EQ(ok(call("learning.propose", {{"force", true}}))["outcome"], "no_change");
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_notice WHERE status = 'expired'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule"), 0);
}

// A caller who holds only part of a context group runs no learning for it and sees no run.
TEST_F(LearningOps, OnlyGroupsWhollyInsideTheCallersAccountsLearn) {
  exec("UPDATE account SET context_group_id = 1 WHERE id = 2");
  for (const char* op : {"learning.propose", "todoLearning.propose"}) {
    const auto r = as(op, {{"force", true}}, {1});
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().code, ErrorCode::kPermissionDenied) << op;
    EXPECT_EQ(r.error().message, "no context group fully inside the caller's accounts") << op;
  }
  EXPECT_EQ(as("trackLearning.collect", {{"mode", "update"}}, {1}).error().code,
            ErrorCode::kPermissionDenied);
  exec(
      "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) VALUES "
      "('views', 1, 5, 0, 'failed')");
  const json status = ok(as("learning.status", json::object(), {1}));
  EXPECT_EQ(status["lastRunAt"], json());
  EXPECT_EQ(ok(call("learning.status", json::object()))["lastOutcome"], "failed");
}

// Each LLM error kind maps to its outcome, differently for the two loops.
TEST(LearningOutcomes, EachLlmErrorKindHasItsOutcomePerLoop) {
  struct Case {
    LlmError error;
    LearnOutcome views;
    LearnOutcome todos;
  };
  const std::vector<Case> cases = {
      {LlmError::not_configured(), LearnOutcome::kFailed, LearnOutcome::kOff},
      {LlmError::budget_exceeded(), LearnOutcome::kBudget, LearnOutcome::kBudget},
      {LlmError::refused(), LearnOutcome::kInvalid, LearnOutcome::kFailed},
      {LlmError::invalid_output("x"), LearnOutcome::kInvalid, LearnOutcome::kInvalid},
      {LlmError::rate_limited(5), LearnOutcome::kFailed, LearnOutcome::kFailed},
      {LlmError::unavailable("down"), LearnOutcome::kFailed, LearnOutcome::kFailed},
      {LlmError::cancelled(), LearnOutcome::kFailed, LearnOutcome::kFailed},
      {LlmError::offline(), LearnOutcome::kFailed, LearnOutcome::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(learning::outcome_of(c.error), c.views) << c.error.kind_str();
    EXPECT_EQ(todo_learning::outcome_of(c.error), c.todos) << c.error.kind_str();
  }
}

// The first group that posts a notice fixes the answer; before it the higher rank wins.
TEST(LearningOutcomes, GroupsFoldByRankUntilANoticeIsPosted) {
  using O = LearnOutcome;
  struct Case {
    std::vector<learning::RunResult> groups;
    O outcome;
    std::optional<std::int64_t> notice;
  };
  const std::vector<Case> cases = {
      {{{O::kNotEnough}, {O::kProposed, 7, true}}, O::kProposed, 7},
      {{{O::kFailed, {}, true}, {O::kBudget, {}, true}}, O::kFailed, std::nullopt},
      {{{O::kProposed, 3, true}, {O::kFailed, {}, true}, {O::kProposed, 4, true}}, O::kProposed, 3},
      {{{O::kOff}, {O::kNoChange, {}, true}, {O::kInvalid, {}, true}}, O::kInvalid, std::nullopt},
      {{{O::kOff}, {O::kNotEnough}}, O::kOff, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    learning::RunResult out;
    for (const auto& g : cases[i].groups) learning::fold(out, g);
    EXPECT_EQ(out.outcome, cases[i].outcome) << i;
    EXPECT_EQ(out.notice, cases[i].notice) << i;
  }
}

// A forced run whose decisions all lie on one-time-code mail gathers none: it asks no model
// and is still recorded, as "not_enough".
TEST_F(LearningOps, ARunThatGathersNoDecisionIsRecordedWithoutAModelCall) {
  decided(5, "news@shop.example", "notifications", "primary");
  exec("UPDATE message SET subject = 'Your verification code'");
  const json out = ok(call("learning.propose", {{"force", true}}));
  EXPECT_EQ(out["outcome"], "not_enough");
  EXPECT_EQ(out["noticeId"], json());
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_run WHERE kind = 'views' AND outcome = "
                  "'not_enough'"),
            1);
}

// An answer without both lists is invalid; one whose every item is dropped changes nothing.
// Read as given: the model service may already have repaired what the model sent.
TEST_F(LearningOps, ViewsAnswersWithoutTheirListsAreInvalidAndEmptyOnesChangeNothing) {
  learning::Input in;
  in.lines.push_back({.sender = "news@shop.example",
                      .domain = "shop.example",
                      .subject = "Offer",
                      .owner_view = "notifications"});
  struct Case {
    std::optional<json> input;
    bool invalid;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {json::array(), true},
      {json("notes"), true},
      {json{{"summary", "s"}, {"notes", json::array()}}, true},
      {json{{"summary", "s"}, {"senders", json::array()}}, true},
      {json{{"notes", json::object()}, {"senders", json::array()}}, true},
      {json{{"notes", json::array()}, {"senders", "news@shop.example"}}, true},
      {json{{"summary", "s"}, {"notes", json::array()}, {"senders", json::array()}}, false},
      {json{{"notes",
             {{{"view", "primary"}, {"text", "http://a.example\u00a0www.b.example"}},
              {{"view", "v:3"}, {"text", "Clients"}},
              7}},
            {"senders", {{{"entry", "news@shop.example"}, {"view", "primary"}}, "x"}}},
       false},
  };
  for (const auto& c : cases) {
    const auto answer = reading([&](const store::Connection& conn) {
      return learning::interpret(conn, in, c.input ? &*c.input : nullptr);
    });
    ASSERT_TRUE(answer.has_value());
    if (c.invalid) {
      const auto* outcome = std::get_if<LearnOutcome>(&*answer);
      EXPECT_TRUE(outcome != nullptr && *outcome == LearnOutcome::kInvalid)
          << (c.input ? c.input->dump() : "none");
    } else {
      EXPECT_TRUE(std::holds_alternative<learning::NothingNew>(*answer)) << c.input->dump();
    }
  }
}

// A refusal of the model is recorded per loop; a run without a model configured too.
TEST_F(LearningOps, ModelFailuresAreRecordedAsOutcomes) {
  decided(6, "news@shop.example", "notifications", "primary");
  set("ai.todos", true);
  todo_corrected(true);
  anthropic_.answer({.text = {"no"}, .stop = "refusal"});
  EXPECT_EQ(ok(call("learning.propose", {{"force", true}}))["outcome"], "invalid");
  anthropic_.answer({.text = {"no"}, .stop = "refusal"});
  EXPECT_EQ(ok(call("todoLearning.propose", {{"force", true}}))["outcome"], "failed");
  (void)keys_->remove("llm:anthropic");
  EXPECT_EQ(ok(call("learning.propose", {{"force", true}}))["outcome"], "failed");
  EXPECT_EQ(ok(call("todoLearning.propose", {{"force", true}}))["outcome"], "off");
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_run"), 4);
}

// The due check of unforced and forced views runs.
TEST_F(LearningOps, ViewsRunsAreDueByScheduleAndCounts) {
  using O = LearnOutcome;
  const learning::Group g{.accounts = {1}, .context_group_id = 1};
  const auto due = [&](bool force) -> std::variant<O, DecisionStats> {
    auto r = reading([&](const store::Connection& c) { return learning::due(c, g, kNow, force); });
    EXPECT_THAT(r, IsOk());
    return r ? *r : std::variant<O, DecisionStats>(O::kFailed);
  };
  const auto is = [](const std::variant<O, DecisionStats>& v, O o) {
    return std::holds_alternative<O>(v) && std::get<O>(v) == o;
  };
  decided(4, "news@shop.example", "notifications", "primary");
  EXPECT_TRUE(is(due(false), O::kOff));  // views learning is off by default
  EXPECT_TRUE(is(due(true), O::kNotEnough));
  decided(1, "other@shop.example", "notifications", "primary");
  EXPECT_TRUE(std::holds_alternative<DecisionStats>(due(true)));
  set("ai.categorize", false);
  EXPECT_TRUE(is(due(true), O::kOff));
  set("ai.categorize", true);

  set("ai.viewsLearning", "weekly");
  decided(25, "bulk@list.example", "bullshit", "primary");
  EXPECT_TRUE(std::holds_alternative<DecisionStats>(due(false)));  // 30 new decisions
  const auto ran = [&](std::int64_t ago) {
    exec("DELETE FROM learning_run");
    exec(
        "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
        "VALUES ('views', 1, " +
        std::to_string(kNow - ago) + ", 0, 'failed')");
  };
  ran(learning::kPauseMs - 60'000);
  EXPECT_TRUE(is(due(false), O::kNotEnough));
  EXPECT_TRUE(std::holds_alternative<DecisionStats>(due(true)));
  ran(learning::kPauseMs);
  EXPECT_TRUE(std::holds_alternative<DecisionStats>(due(false)));
  // A run stored at the clock's far end started long ago, whatever its outcome.
  for (const char* outcome : {"failed", "proposed"}) {
    SCOPED_TRACE(outcome);
    exec("DELETE FROM learning_run");
    exec(
        "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
        "VALUES ('views', 1, -9223372036854775808, 0, '" +
        std::string(outcome) + "')");
    EXPECT_TRUE(std::holds_alternative<DecisionStats>(due(false)));
  }
  // Below the threshold the schedule counts from the last used run, the same way.
  exec("DELETE FROM view_decision WHERE id IN (SELECT id FROM view_decision LIMIT 5)");
  for (const std::int64_t started : {kNow - 30 * kDay, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(started);
    exec("DELETE FROM learning_run");
    exec(
        "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
        "VALUES ('views', 1, " +
        std::to_string(started) + ", 0, 'proposed')");
    EXPECT_TRUE(std::holds_alternative<DecisionStats>(due(false)));
  }
}

// Below 30 new decisions an unforced run needs a sample of ten, an agreement below 0.85, the
// schedule passed since the last used run and no proposal pending for the group.
TEST_F(LearningOps, ViewsRunsBelowTheThresholdWaitForDisagreementTheScheduleAndNoProposal) {
  using O = LearnOutcome;
  const learning::Group g{.accounts = {1}, .context_group_id = 1};
  struct Case {
    const char* name;
    int agree, disagree;
    const char* schedule;
    std::optional<std::int64_t> used_ago;  // last "no_change" run, this long ago
    bool pending;
    bool due;
  };
  const Case cases[] = {
      {"agreement 0.80, first run", 16, 4, "weekly", std::nullopt, false, true},
      {"agreement exactly 0.85", 17, 3, "weekly", std::nullopt, false, false},
      {"sample of nine", 0, 9, "weekly", std::nullopt, false, false},
      {"sample of ten", 0, 10, "weekly", std::nullopt, false, true},
      {"weekly, used 3 days ago", 16, 4, "weekly", 3 * kDay, false, false},
      {"weekly, used 8 days ago", 16, 4, "weekly", 8 * kDay, false, true},
      {"monthly, used 8 days ago", 16, 4, "monthly", 8 * kDay, false, false},
      {"monthly, used 30 days ago", 16, 4, "monthly", 30 * kDay, false, true},
      {"any other value is weekly", 16, 4, "daily", 8 * kDay, false, true},
      {"weekly passed, proposal pending", 16, 4, "weekly", 8 * kDay, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    exec("DELETE FROM view_decision");
    exec("DELETE FROM learning_run");
    exec("DELETE FROM system_notice");
    set("ai.viewsLearning", c.schedule);
    decided(c.agree, "same" + tag + "@a.example", "primary", "primary");
    decided(c.disagree, "diff" + tag + "@b.example", "notifications", "primary");
    if (c.used_ago) {
      exec(
          "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
          "VALUES ('views', 1, " +
          std::to_string(kNow - *c.used_ago) + ", 0, 'no_change')");
    }
    if (c.pending) {
      exec(
          "INSERT INTO system_notice(kind, dedup_key, payload_json, status, created_at) VALUES "
          "('views_proposal', 'views_proposal:g1', '{}', 'pending', 0)");
    }
    auto r =
        reading([&](const store::Connection& conn) { return learning::due(conn, g, kNow, false); });
    ASSERT_THAT(r, IsOk());
    if (c.due) {
      EXPECT_TRUE(std::holds_alternative<DecisionStats>(*r));
    } else {
      ASSERT_TRUE(std::holds_alternative<O>(*r));
      EXPECT_EQ(std::get<O>(*r), O::kNotEnough);
    }
  }
}

// The agreement reads the 200 newest decisions that carry a model view, newest by time and
// then by id; a decision without a model view or of another account is counted only where
// it belongs, and a decision made at the since-moment itself is not new.
TEST_F(LearningOps, TheAgreementReadsTheTwoHundredNewestDecisionsWithAModelView) {
  const auto row = [](std::int64_t account, const char* ai, const char* owner, std::int64_t at) {
    return "(" + std::to_string(account) + ", 1, 1, 'move', " + ai + ", '" + owner + "', " +
           std::to_string(at) + ")";
  };
  // Two at the oldest moment: the disagreeing one was written first, so the later id agrees.
  std::string rows =
      row(1, "'primary'", "notifications", 100) + "," + row(1, "'primary'", "primary", 100);
  for (int i = 0; i < 199; ++i) rows += "," + row(1, "'primary'", "primary", 200 + i);
  rows +=
      "," + row(1, "NULL", "primary", 10'000) + "," + row(2, "'primary'", "notifications", 20'000);
  exec(
      "INSERT INTO view_decision(account_id, message_id, conversation_id, source, ai_view, "
      "user_view, created_at) VALUES " +
      rows);
  struct Case {
    std::optional<std::int64_t> since;
    DecisionStats stats;
  };
  const Case cases[] = {
      {std::nullopt, {.agreement = 1.0F, .total = 202, .since = 202, .sample = 200}},
      {100, {.agreement = 1.0F, .total = 202, .since = 200, .sample = 200}},
      {99, {.agreement = 1.0F, .total = 202, .since = 202, .sample = 200}},
      {10'000, {.agreement = 1.0F, .total = 202, .since = 0, .sample = 200}},
  };
  for (const auto& c : cases) {
    auto got = reading([&](const store::Connection& conn) {
      return decisions::stats(conn, store::AccountFilter::only({1}), c.since);
    });
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.stats) << c.since.value_or(-1);
  }
}

// The status over two groups: the newest run of any group (the earlier group on a tie), new
// decisions counted from the earliest used run, and the highest unexpired pending proposal.
TEST_F(LearningOps, StatusFoldsTheGroupsRunsAndNotices) {
  exec("UPDATE account SET context_group_id = id");
  run_row("views", 1, kNow - 10 * kDay, "no_change");
  run_row("views", 1, kNow - 3'600'000, "failed");
  run_row("views", 2, kNow - 3 * kDay, "proposed");
  run_row("views", 2, kNow - 3'600'000, "budget");
  exec(
      "INSERT INTO view_decision(account_id, message_id, conversation_id, source, ai_view, "
      "user_view, created_at) VALUES (2, 1, 1, 'move', 'primary', 'primary', " +
      std::to_string(kNow - 5 * kDay) + "), (1, 2, 2, 'move', 'primary', 'notifications', " +
      std::to_string(kNow - 20 * kDay) + ")");
  exec(pending_proposal_rows("views_proposal"));
  auto got = reading([&](const store::Connection& conn) {
    return learning::status(conn, store::AccountFilter::all(), kNow);
  });
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->last_run_at, contract::wire::Ts(kNow - 3'600'000));
  EXPECT_EQ(got->last_outcome, LearnOutcome::kFailed);
  EXPECT_EQ(got->decisions_total, 2U);
  EXPECT_EQ(got->decisions_since_last, 1U);
  EXPECT_EQ(got->agreement_sample, 2U);
  ASSERT_TRUE(got->pending_notice.has_value());
  EXPECT_EQ(got->pending_notice->value(), 7);
  EXPECT_EQ(got->threshold, 30U);
  EXPECT_EQ(got->forced_min, 5U);
}

// Before any run whose answer was used every decision is new, one stamped at the clock's
// first moment too.
TEST_F(LearningOps, StatusCountsEveryDecisionNewBeforeAUsedRun) {
  run_row("views", 1, kNow - kDay, "failed");
  exec(
      "INSERT INTO view_decision(account_id, message_id, conversation_id, source, ai_view, "
      "user_view, created_at) VALUES (1, 1, 1, 'move', 'primary', 'primary', " +
      std::to_string(std::numeric_limits<std::int64_t>::min()) +
      "), (1, 2, 2, 'move', 'primary', 'other', " + std::to_string(kNow) + ")");
  const json status = ok(call("learning.status", json::object()));
  EXPECT_EQ(status["decisionsTotal"], 2);
  EXPECT_EQ(status["decisionsSinceLast"], 2);
}

// A stored outcome is read by its exact text. Any other text reads as too few decisions and
// is no used run, so every decision stays new; the run still counts as the group's last one.
TEST_F(LearningOps, AStoredOutcomeIsReadByItsExactText) {
  exec(
      "INSERT INTO view_decision(account_id, message_id, conversation_id, source, ai_view, "
      "user_view, created_at) VALUES (1, 1, 1, 'move', 'primary', 'primary', " +
      std::to_string(kNow - 2 * kDay) + ")");
  struct Case {
    std::string stored;
    const char* read;
    int since;
  };
  const Case cases[] = {
      {"no_change", "no_change", 0},
      {"proposed", "proposed", 0},
      {"off", "off", 1},
      {"Proposed", "not_enough", 1},
      {"NO_CHANGE", "not_enough", 1},
      {"no-change", "not_enough", 1},
      {"proposed ", "not_enough", 1},
      {"\u00a0proposed", "not_enough", 1},
      {"", "not_enough", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.stored + "]");
    exec("DELETE FROM learning_run");
    run_row("views", 1, kNow - kDay, c.stored);
    const json status = ok(call("learning.status", json::object()));
    EXPECT_EQ(status["lastOutcome"], c.read);
    EXPECT_EQ(status["lastRunAt"], kNow - kDay);
    EXPECT_EQ(status["decisionsSinceLast"], c.since);
  }
}

// A proposal of a group holding every account is scoped to none; any other group's names its
// accounts. The run row carries the notice, the counts and the agreement of the input.
TEST_F(LearningOps, ACommittedProposalIsScopedToItsGroup) {
  exec("UPDATE account SET context_group_id = id");
  struct Case {
    learning::Group group;
    const char* scope;  // account_ids_json, "NULL" for none
  };
  const Case cases[] = {
      {{.accounts = {1, 2}, .context_group_id = 1, .whole = true}, "NULL"},
      {{.accounts = {2}, .context_group_id = 2, .whole = false}, "[2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    learning::Input in;
    in.group = c.group;
    in.stats.total = 42;
    in.stats.agreement = 0.5F;
    const learning::Answer answer = ViewsProposal{.summary = "s"};
    auto done = writing([&](store::WriteTx& tx) { return learning::commit(tx, in, answer, kNow); });
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->first, LearnOutcome::kProposed);
    ASSERT_TRUE(done->second.has_value());
    const std::string id = std::to_string(*done->second);
    EXPECT_EQ(texts("SELECT COALESCE(account_ids_json, 'NULL') || '|' || dedup_key || '|' || "
                    "(expires_at - created_at) FROM system_notice WHERE id = " +
                    id),
              std::vector<std::string>{std::string(c.scope) + "|views_proposal:g" +
                                       std::to_string(c.group.context_group_id) + "|1209600000"});
    EXPECT_EQ(texts("SELECT kind || '|' || decisions || '|' || agreement || '|' || outcome FROM "
                    "learning_run WHERE notice_id = " +
                    id),
              std::vector<std::string>{"views|42|0.5|proposed"});
  }
}

// A run recorded at the far end of the clock started long ago: the pause and the schedule
// measure from it without wrapping.
TEST_F(LearningOps, ATodoRunAtTheClocksFarEndDoesNotHoldTheNextOneBack) {
  set("ai.todos", true);
  set("ai.todosLearning", "weekly");
  const learning::Group g{.accounts = {1}, .context_group_id = 1};
  struct Case {
    const char* name;
    const char* outcome;  // of the recorded run
    int corrections;      // all made after it
  };
  const Case cases[] = {
      {"any run, enough corrections for the threshold", "failed", 15},
      {"a used run, three corrections", "proposed", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM learning_run; DELETE FROM feedback");
    exec(
        "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
        "VALUES ('todos', 1, -9223372036854775808, 0, '" +
        std::string(c.outcome) + "')");
    for (int i = 0; i < c.corrections; ++i) {
      exec(
          "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, note, "
          "created_at) VALUES (1, NULL, 'todo_done', 'open', 'done', 'todo:" +
          std::to_string(i) + "', 10)");
    }
    auto due = reading(
        [&](const store::Connection& conn) { return todo_learning::due(conn, g, kNow, false); });
    ASSERT_THAT(due, IsOk());
    ASSERT_TRUE(std::holds_alternative<todo_learning::Counts>(*due))
        << static_cast<int>(std::get<LearnOutcome>(*due));
    EXPECT_EQ(std::get<todo_learning::Counts>(*due).fresh,
              static_cast<std::uint32_t>(c.corrections));
  }
}

// The due check of to-do runs: the switches, the six-hour pause, the threshold of 15, the
// schedule since the last used run and a pending proposal, unforced and forced.
TEST_F(LearningOps, TodoRunsAreDueBySwitchesPauseThresholdScheduleAndPendingProposal) {
  using O = LearnOutcome;
  const learning::Group g{.accounts = {1}, .context_group_id = 1};
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    const char* name;
    bool todos;                        // "ai.todos"
    const char* schedule;              // "ai.todosLearning"
    std::optional<std::int64_t> used;  // a "proposed" run this long ago
    std::optional<std::int64_t> any;   // a "failed" run this long ago
    bool pending;                      // a pending todos proposal of the group
    int old_corrections;               // made before every run
    int new_corrections;               // made after every run
    std::optional<O> unforced;         // none: due
    std::optional<O> forced;
  };
  const Case cases[] = {
      {"to-dos off", false, "weekly", {}, {}, false, 0, 20, O::kOff, O::kOff},
      {"no schedule", true, "off", {}, {}, false, 0, 20, O::kOff, std::nullopt},
      {"first run, three corrections, last try 7 h ago",
       true,
       "weekly",
       {},
       7 * kHour,
       false,
       0,
       3,
       std::nullopt,
       std::nullopt},
      {"first run, two corrections",
       true,
       "weekly",
       {},
       {},
       false,
       0,
       2,
       O::kNotEnough,
       O::kNotEnough},
      {"used 3 days ago, 14 new",
       true,
       "weekly",
       3 * kDay,
       {},
       false,
       0,
       14,
       O::kNotEnough,
       std::nullopt},
      {"used 3 days ago, 15 new",
       true,
       "weekly",
       3 * kDay,
       {},
       false,
       0,
       15,
       std::nullopt,
       std::nullopt},
      {"used 8 days ago, 3 new",
       true,
       "weekly",
       8 * kDay,
       {},
       false,
       0,
       3,
       std::nullopt,
       std::nullopt},
      {"used, 2 new of many",
       true,
       "weekly",
       8 * kDay,
       {},
       false,
       10,
       2,
       O::kNotEnough,
       O::kNotEnough},
      {"any run 5 h ago, 40 new",
       true,
       "weekly",
       {},
       5 * kHour,
       false,
       0,
       40,
       O::kNotEnough,
       std::nullopt},
      {"pending proposal, 14 new",
       true,
       "weekly",
       {},
       {},
       true,
       0,
       14,
       O::kNotEnough,
       std::nullopt},
      {"pending proposal, 15 new", true, "weekly", {}, {}, true, 0, 15, std::nullopt, std::nullopt},
  };
  const auto outcome = [&](bool force) -> std::optional<O> {
    auto due = reading(
        [&](const store::Connection& conn) { return todo_learning::due(conn, g, kNow, force); });
    EXPECT_THAT(due, IsOk());
    if (!due || std::holds_alternative<todo_learning::Counts>(*due)) return std::nullopt;
    return std::get<O>(*due);
  };
  const auto correction = [&](int n, std::int64_t at) {
    exec(
        "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, note, "
        "created_at) VALUES (1, NULL, 'todo_dismiss', NULL, NULL, 'todo:" +
        std::to_string(n) + "', " + std::to_string(at) + ")");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM learning_run; DELETE FROM feedback; DELETE FROM system_notice");
    set("ai.todos", c.todos);
    set("ai.todosLearning", c.schedule);
    std::int64_t oldest_run = kNow - kHour;
    for (const auto& [ago, outcome_text] : {std::pair{c.used, "proposed"}, {c.any, "failed"}}) {
      if (!ago) continue;
      oldest_run = std::min(oldest_run, kNow - *ago);
      exec(
          "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
          "VALUES ('todos', 1, " +
          std::to_string(kNow - *ago) + ", 0, '" + outcome_text + "')");
    }
    if (c.pending) {
      exec(
          "INSERT INTO system_notice(kind, dedup_key, payload_json, status, created_at) VALUES "
          "('todos_proposal', 'todos_proposal:g1', '{}', 'pending', 0)");
    }
    for (int i = 0; i < c.old_corrections; ++i) correction(i, oldest_run - 1);
    for (int i = 0; i < c.new_corrections; ++i) correction(100 + i, kNow - 60'000);
    EXPECT_EQ(outcome(false), c.unforced);
    EXPECT_EQ(outcome(true), c.forced);
  }
}

// Gathering: each correction kind makes its line, newest first; texts are cut in characters;
// corrections of a to-do that is gone drop out; at most 120 lines come of 240 rows read.
TEST_F(LearningOps, TodoCorrectionsGatherIntoLinesByKindNewestFirst) {
  const learning::Group g{.accounts = {1}, .context_group_id = 1};
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // 250 two-byte characters
  exec("DELETE FROM feedback; DELETE FROM todo");
  exec(
      "INSERT INTO todo(id, account_id, message_id, text, owner, status, created_at) VALUES "
      "(1, 1, NULL, 'Pay', 'me', 'open', 0), (2, 1, NULL, '" +
      long_text + "', 'them', 'open', 0)");
  const auto correction = [&](const std::string& kind, const std::string& note,
                              const std::string& from, const std::string& to, std::int64_t at) {
    exec(
        "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, note, "
        "created_at) VALUES (1, NULL, '" +
        kind + "', " + from + ", " + to + ", '" + note + "', " + std::to_string(at) + ")");
  };
  correction("todo_done", "todo:1", "'open'", "'done'", 10);
  correction("todo_dismiss", "todo:1", "NULL", "NULL", 11);
  correction("todo_text", "todo:1", "'Pay'", "'Pay rent'", 12);
  correction("todo_due", "todo:2", "'2025-03-07'", "'2025-03-14'", 13);
  correction("todo_done", "todo:9", "'open'", "'done'", 14);  // that to-do is gone
  auto gathered = reading([&](const store::Connection& conn) {
    return todo_learning::gather(conn, g, {5, 5}, false);
  });
  ASSERT_THAT(gathered, IsOk());
  const auto& lines = gathered->lines;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, "due_moved");
  EXPECT_EQ(lines[0].owner, "them");
  EXPECT_EQ(base::utf8_char_count(lines[0].text), 200u);
  EXPECT_EQ(lines[0].first, "2025-03-07");
  EXPECT_EQ(lines[0].second, "2025-03-14");
  EXPECT_EQ(lines[1].kind, "edited");
  EXPECT_EQ(lines[1].first, std::nullopt);
  EXPECT_EQ(lines[1].second, "Pay rent");
  EXPECT_EQ(lines[2].kind, "not_a_todo");
  EXPECT_EQ(lines[3].kind, "done");
  EXPECT_EQ(lines[3].second, std::nullopt);
  EXPECT_EQ(lines[3].subject, "");

  for (int i = 0; i < 300; ++i) correction("todo_done", "todo:1", "'open'", "'done'", 100 + i);
  auto many = reading([&](const store::Connection& conn) {
    return todo_learning::gather(conn, g, {305, 305}, false);
  });
  ASSERT_THAT(many, IsOk());
  EXPECT_EQ(many->lines.size(), 120u);
}

// The definition in force is part of what the model is asked to improve: a settings read that
// fails ends the gathering instead of passing for "no definition yet".
TEST_F(LearningOps, TodoGatheringEndsWhenTheDefinitionCannotBeRead) {
  exec("DELETE FROM feedback; DELETE FROM todo");
  exec(
      "INSERT INTO todo(id, account_id, message_id, text, owner, status, created_at) VALUES "
      "(1, 1, NULL, 'Pay', 'me', 'open', 0)");
  exec(
      "INSERT INTO feedback(account_id, message_id, kind, note, created_at) VALUES "
      "(1, NULL, 'todo_done', 'todo:1', 10)");
  exec("ALTER TABLE setting RENAME TO setting_away");
  for (const bool whole : {false, true}) {
    const learning::Group g{.accounts = {1}, .context_group_id = 1, .whole = whole};
    auto gathered = reading([&](const store::Connection& conn) {
      return todo_learning::gather(conn, g, {1, 1}, true);
    });
    EXPECT_FALSE(gathered.has_value()) << whole;
  }
}

// Corrections of mail kept from the AI, or of a subject or to-do that speaks of a one-time
// code, make no line; a run left with none records "not enough" without asking the model.
TEST_F(LearningOps, TodoCorrectionsOfMailKeptFromAiMakeNoLines) {
  set("ai.todos", true);
  const learning::Group g{.accounts = {1}, .context_group_id = 1};
  const auto plain = mail({.thread = "p", .at = kNow - kDay, .subject = "Quarterly report"});
  const auto coded = mail({.thread = "o", .at = kNow - kDay, .subject = "Your statement"});
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(coded.message) + ", 'otp', '{}', 1)");
  const auto asked = mail({.thread = "c", .at = kNow - kDay, .subject = "Your 2FA code"});
  exec("DELETE FROM feedback; DELETE FROM todo");
  exec(
      "INSERT INTO todo(id, account_id, message_id, text, owner, status, created_at) VALUES "
      "(1, 1, " +
      std::to_string(plain.message) + ", 'Send the report', 'me', 'open', 0), (2, 1, " +
      std::to_string(coded.message) + ", 'Pay the statement', 'me', 'open', 0), (3, 1, " +
      std::to_string(asked.message) + ", 'Log in', 'me', 'open', 0), (4, 1, NULL, " +
      "'Ваш код: 1234', 'me', 'open', 0)");
  for (const auto& [todo, message] :
       std::vector<std::pair<int, std::string>>{{1, std::to_string(plain.message)},
                                                {2, std::to_string(coded.message)},
                                                {3, std::to_string(asked.message)},
                                                {4, "NULL"}}) {
    exec(
        "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, note, "
        "created_at) VALUES (1, " +
        message + ", 'todo_dismiss', NULL, NULL, 'todo:" + std::to_string(todo) + "', " +
        std::to_string(10 + todo) + ")");
  }
  auto gathered = reading([&](const store::Connection& conn) {
    return todo_learning::gather(conn, g, {4, 4}, false);
  });
  ASSERT_THAT(gathered, IsOk());
  ASSERT_EQ(gathered->lines.size(), 1u);
  EXPECT_EQ(gathered->lines[0].text, "Send the report");

  exec("DELETE FROM feedback WHERE note = 'todo:1'");
  const auto before = anthropic_.requests().size();
  const json run = ok(call("todoLearning.propose", {{"force", true}}));
  EXPECT_EQ(run["outcome"], "not_enough");
  EXPECT_EQ(anthropic_.requests().size(), before);
  EXPECT_EQ(texts("SELECT outcome || '|' || decisions FROM learning_run WHERE kind = 'todos'"),
            std::vector<std::string>{"not_enough|3"});
}

// Moved due dates show their weekday only when they read as calendar dates; the definition
// in the request is the one in force, trimmed, its lines kept.
// The views request: its trusted views block, its untrusted blocks in order, the agreement
// named in the instruction and the request's settings.
TEST(ViewsLearningRequest, BlocksAgreementAndSettings) {
  learning::Input in;
  in.group = {.accounts = {2, 3}, .context_group_id = 5};
  in.views = {{"primary", "Primary"}, {"v:7", "Clients"}};
  in.notes = {{"spam", "Scams"}};
  in.sender_lists = {{"primary", {"a@x.example", "b@x.example"}},
                     {"notifications", {"shop.example"}}};
  in.lines.push_back(
      {.sender = "a@x.example", .domain = "x.example", .subject = "Hi", .owner_view = "primary"});
  in.forced = true;
  in.stats.agreement = 0.847F;
  auto r = learning::request(in);
  ASSERT_TRUE(r.account.has_value());
  EXPECT_EQ(r.account->value(), 2);
  EXPECT_EQ(r.task, kernel::Task::kViewPreview);
  EXPECT_TRUE(r.interactive);
  EXPECT_EQ(r.prompt_version, 6U);
  EXPECT_EQ(r.max_output, 4000U);
  ASSERT_EQ(r.trusted.size(), 1U);  // no comment, no comments block
  EXPECT_EQ(r.trusted[0].label, "views");
  const std::string& views = r.trusted[0].text;
  EXPECT_THAT(views, ::testing::StartsWith(
                         "Views (key: name):\nprimary: Primary\nv:7: Clients\n\n"
                         "Current notes (only these keys take notes):\nprimary: (none)\n"
                         "urgent: (none)\nother: (none)\nnotifications: (none)\n"
                         "deliveries: (none)\npaper_trail: (none)\nbullshit: (none)\n"
                         "spam: Scams\n\nNote language (write a proposed note in exactly this "
                         "language):\nprimary: "));
  EXPECT_THAT(views, ::testing::EndsWith("\n\nCurrent sender lists:\nnotifications: "
                                         "shop.example\nprimary: a@x.example, b@x.example\n"));
  std::vector<std::string> untrusted;
  for (const auto& u : r.untrusted) untrusted.push_back(u.id);
  EXPECT_THAT(untrusted, ::testing::ElementsAre("decisions", "view_evidence", "sender_profiles"));
  EXPECT_THAT(r.untrusted[0].text, ::testing::StartsWith("L1: a@x.example"));
  EXPECT_NE(r.instruction.find("The AI agreed with the owner on 85% of recent decisions."),
            std::string::npos);
  in.stats.agreement.reset();
  in.group.accounts.clear();
  r = learning::request(in);
  EXPECT_FALSE(r.account.has_value());
  EXPECT_NE(r.instruction.find("on unknown of recent decisions."), std::string::npos);
}

TEST(TodoLearningRequest, DueDatesReadAsDatesAndTheDefinitionKeepsItsLines) {
  const std::vector<std::pair<std::string, std::string>> dues = {
      {" 2025-03-07\u00a0", "Fri 2025-03-07"},
      {"tomorrow", "tomorrow"},
      {"2025-02-30", "2025-02-30"},
      {"2025- 3-07", "2025- 3-07"},
      {"2025-+3-07", "2025-+3-07"},
      {"-025-03-07", "-025-03-07"},
      {"2025-03-7x", "2025-03-7x"},
  };
  for (const auto& [value, want] : dues) {
    todo_learning::Line l{.kind = "due_moved",
                          .text = "Pay",
                          .owner = "me",
                          .subject = "Bill",
                          .first = value,
                          .second = "2025-03-14"};
    EXPECT_EQ(l.line_text(), "[me] \"Pay\" (mail: Bill) : due_moved " + want + " -> Fri 2025-03-14")
        << value;
  }
  todo_learning::Input in;
  in.group = {.accounts = {1}, .context_group_id = 1};
  in.definition = " \u3000A to-do for me:\n\n- work\n- chores\u00a0\n";
  const auto r = todo_learning::request(in);
  ASSERT_EQ(r.trusted.size(), 1U);
  EXPECT_EQ(r.trusted[0].text,
            "Current definition of a to-do: A to-do for me:\n\n- work\n- chores");
}

// A proposal posted at the clock's far end keeps its expiry at that end instead of wrapping
// into the past, so it stays pending.
TEST_F(LearningOps, AProposalPostedAtTheClocksFarEndStaysPending) {
  todo_learning::Input in;
  in.group = {.accounts = {1}, .context_group_id = 1};
  in.total = 3;
  todo_learning::TodosProposal proposal;
  proposal.after = "A to-do for me is work.";
  const std::int64_t late = std::numeric_limits<std::int64_t>::max() - 1'000;
  auto posted = writing([&](store::WriteTx& tx) {
    return todo_learning::commit(tx, in, todo_learning::Answer(proposal), late);
  });
  ASSERT_THAT(posted, IsOk());
  ASSERT_EQ(posted->first, LearnOutcome::kProposed);
  auto status = reading([&](const store::Connection& conn) {
    return todo_learning::status(conn, store::AccountFilter::all(), late);
  });
  ASSERT_THAT(status, IsOk());
  ASSERT_TRUE(status->pending_notice.has_value());
  EXPECT_EQ(status->pending_notice->value(), *posted->second);
}

// To-do learning: a forced run over the corrections proposes a definition that the owner
// accepts edited; the status counts the corrections.
TEST_F(LearningOps, ATodoDefinitionIsProposedAcceptedEditedAndCounted) {
  set("ai.todos", true);
  const auto m = mail({.thread = "r", .at = kNow - kDay, .subject = "Quarterly report"});
  exec(
      "INSERT INTO todo(id, account_id, message_id, text, owner, status, created_at) VALUES "
      "(1, 1, " +
      std::to_string(m.message) + ", 'Send the report', 'me', 'open', 0)");
  exec(
      "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, note, "
      "created_at) VALUES (1, " +
      std::to_string(m.message) +
      ", 'todo_due', '2025-03-07', '2025-03-14', 'todo:1', 10), (1, NULL, 'todo_dismiss', "
      "NULL, NULL, 'todo:1', 11), (1, NULL, 'todo_text', 'a', 'Send the final report', "
      "'todo:1', 12)");
  anthropic_.answer({.tool = "propose_todo_definition",
                     .tool_input = {R"({"definition": "A to-do for me is a report I owe.",
                                        "summary": "Reports count"})"}});
  const json proposed = ok(call("todoLearning.propose", {{"force", true}}));
  ASSERT_EQ(proposed["outcome"], "proposed");
  const auto sent = anthropic_.requests().back().json().dump();
  EXPECT_NE(sent.find("due_moved Fri 2025-03-07 -> Fri 2025-03-14"), std::string::npos);
  EXPECT_NE(sent.find("(none: built-in rule only)"), std::string::npos);

  const json status = ok(call("todoLearning.status", json::object()));
  EXPECT_EQ(status["correctionsTotal"], 3);
  EXPECT_EQ(status["correctionsSinceLast"], 0);
  EXPECT_EQ(status["threshold"], 15);
  EXPECT_EQ(status["lastOutcome"], "proposed");
  EXPECT_EQ(status["pendingNotice"], proposed["noticeId"]);

  const json accepted =
      ok(call("learning.accept", {{"noticeId", proposed["noticeId"]},
                                  {"definition", "A to-do  for me\n is   a report."}}));
  ASSERT_EQ(accepted["actionIds"].size(), 1U);
  EXPECT_EQ(setting("account:1", "ai.todoDefinition"), "A to-do for me is a report.");
  undo_id(accepted["actionIds"][0]);
  EXPECT_EQ(setting("account:1", "ai.todoDefinition"), json());
}

// The strict reading of a definition: links, addresses and new credential words refuse it,
// the current one word for word is nothing new.
TEST(TodoLearningAnswer, DefinitionsAreReadStrictly) {
  todo_learning::Input in;
  in.group = {.accounts = {1}, .context_group_id = 1};
  in.definition = "A to-do for me is   work.";
  struct Case {
    std::string definition;
    int want;  // 0 proposal, 1 nothing new, 2 invalid
  };
  const std::vector<Case> cases = {
      {"A to-do is work and chores.", 0},
      {"See www.example.org", 2},
      {"Mail me at a@b.example", 2},
      {"Never share a Password", 2},
      {"A to-do for me\nis work.", 1},
      {"", 2},
      // Credential words in any case and script, white space of any kind.
      {"Never share a \xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 2},  // Пароль
      {"NEVER A \xD0\x9F\xD0\x90\xD0\xA0\xD0\x9E\xD0\x9B\xD0\xAC", 2},        // ПАРОЛЬ
      {"Nunca la CONTRASE\xC3\x91\x41", 2},                                   // CONTRASEÑA
      {"A to-do for me\xC2\xA0is\xE2\x80\x83work.", 1},
  };
  for (const auto& c : cases) {
    const json answer = {{"definition", c.definition}, {"summary", "s"}};
    const auto got = todo_learning::interpret(in, &answer);
    EXPECT_EQ(static_cast<int>(got.index()), c.want) << c.definition;
  }
  in.definition = "Never my password resets";
  const json kept = {{"definition", "Never my password resets or logins"}};
  EXPECT_EQ(todo_learning::interpret(in, &kept).index(), 0U);
  EXPECT_EQ(todo_learning::interpret(in, nullptr).index(), 2U);
}

// The proposal shows the definition in force as the owner keeps it, only trimmed, next to the
// normalised new one; a summary with a link is dropped, any other is normalised and cut.
TEST(TodoLearningAnswer, TheProposalKeepsTheDefinitionInForceAndCutsTheSummary) {
  todo_learning::Input in;
  in.group = {.accounts = {1}, .context_group_id = 1};
  in.definition = " \u3000A to-do for me:\n\n- work\n- chores\u00a0\n";
  struct Case {
    std::string summary;
    std::string want;
  };
  const std::string long_words = std::string(150, 'a') + "\u2028" + std::string(150, 'b');
  const std::vector<Case> cases = {
      {" Drops\tnewsletters\u2007now ", "Drops newsletters now"},
      {"See https://x.example", ""},
      {long_words, std::string(150, 'a') + " " + std::string(128, 'b') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const json answer = {{"definition", "A to-do for me is work,\n  not chores."},
                         {"summary", c.summary}};
    const auto got = todo_learning::interpret(in, &answer);
    ASSERT_EQ(got.index(), 0U);
    const auto& proposal = std::get<todo_learning::TodosProposal>(got);
    EXPECT_EQ(proposal.before, "A to-do for me:\n\n- work\n- chores");
    EXPECT_EQ(proposal.after, "A to-do for me is work, not chores.");
    EXPECT_EQ(proposal.summary, c.want);
  }
}

// Collected rules are cut to 1,500 characters, and then at their last line end when that
// stands past byte 750 of the cut text: 700 two-byte characters put it at byte 1,400.
TEST(TrackRulesAnswer, LongRulesAreCutToCharactersThenAtALateLineEnd) {
  std::string accented;  // 700 two-byte characters
  for (int i = 0; i < 700; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string rules;
    std::string want;
  };
  const std::vector<Case> cases = {
      {accented + "\n" + std::string(900, 'a'), accented},
      {std::string(800, 'a') + "\n" + std::string(800, 'b'), std::string(800, 'a')},
      {std::string(750, 'a') + "\n" + std::string(800, 'b'),
       std::string(750, 'a') + "\n" + std::string(749, 'b')},
      {std::string(1600, 'c'), std::string(1500, 'c')},
  };
  const auto_track::CollectInput in;
  for (const auto& c : cases) {
    const json answer = {{"rules", c.rules}};
    const auto got = auto_track::interpret_rules(in, &answer);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.rules.size();
    EXPECT_EQ(std::get<std::string>(got), c.want) << c.rules.size();
  }
}

// An answer without a rules text, or one that carries a link or an address in any case, is
// unusable; a carriage return before a line feed is part of the line break.
TEST(TrackRulesAnswer, UnusableAnswersAreInvalid) {
  const auto_track::CollectInput in;
  const std::vector<json> invalid = {
      json::array({"- a"}),
      json::object(),
      {{"rules", 5}},
      {{"rules", "\r\n \r\n"}},
      {{"rules", "\u200b\n\u2028\u0085\n\f\t"}},
      {{"rules", "- Mail from WwW.Shop \u2192 don't track"}},
      {{"rules", "- HTTPS://x \u2192 track 2 days"}},
      {{"rules", "- Mail to a@b \u2192 track 2 days"}},
      // Checked after the cleaning: an invisible character does not hide a link.
      {{"rules", "- Mail from w\u200bww.shop \u2192 don't track"}},
      {{"rules", "- Mail to h\u200bttp://x \u2192 don't track"}},
  };
  EXPECT_EQ(std::get<LearnOutcome>(auto_track::interpret_rules(in, nullptr)),
            LearnOutcome::kInvalid);
  for (const auto& answer : invalid) {
    const auto got = auto_track::interpret_rules(in, &answer);
    ASSERT_TRUE(std::holds_alternative<LearnOutcome>(got)) << answer.dump();
    EXPECT_EQ(std::get<LearnOutcome>(got), LearnOutcome::kInvalid) << answer.dump();
  }
  const json crlf = {{"rules", "- a\r\n\r\n- b\r\n"}};
  const auto got = auto_track::interpret_rules(in, &crlf);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "- a\n- b");
}

// Rule lines, the current rules and the owner's notes are trimmed of white space of any
// kind: a no-break or ideographic space is no text.
TEST(TrackRulesAnswer, WhiteSpaceOfAnyKindIsTrimmed) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  auto_track::CollectInput in;
  const json spaced = {{"rules", "- a" + nbsp + "\n" + ideographic + "\n" + nbsp + "- b"}};
  auto got = auto_track::interpret_rules(in, &spaced);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "- a\n- b");
  const json blank = {{"rules", nbsp + "\n" + ideographic}};
  EXPECT_EQ(std::get<LearnOutcome>(auto_track::interpret_rules(in, &blank)),
            LearnOutcome::kInvalid);
  in.current_rules = ideographic + "- a\n- b" + nbsp;
  EXPECT_TRUE(
      std::holds_alternative<learning::NothingNew>(auto_track::interpret_rules(in, &spaced)));

  in.current_rules = nbsp;
  in.notes = ideographic + "short" + nbsp;
  const auto request = auto_track::rules_request(in, true);
  EXPECT_EQ(request.trusted.at(1).text, "Current rules text: (none)");
  EXPECT_EQ(request.trusted.at(2).text, "The owner's notes on tracking: short");
}

// The request of a rules collection: the group's first account and context group, the
// three trusted blocks in order, the label lines as one untrusted mail block, the tool and
// its exact schema, and the output and time limits.
TEST(TrackRulesRequest, BlocksToolAndLimits) {
  auto_track::CollectInput in;
  in.group = {.accounts = {4, 9}, .context_group_id = 7, .whole = false};
  in.current_rules = " - Quotes \u2192 track 3 days\n";
  in.rewrite = true;
  auto_track::RuleLine first{.day = "Mon 2026-01-05",
                             .recipients = "1 person at x.example",
                             .subject = "Offer",
                             .attachments = {"a.pdf", "b.pdf"},
                             .note = "clients \"always\"",
                             .track = true,
                             .days = 1};
  auto_track::RuleLine second{.day = "",
                              .recipients = "2 people at ?",
                              .subject = "",
                              .attachments = {},
                              .note = std::nullopt,
                              .track = false,
                              .days = 0};
  in.lines = {first, second};
  in.count = 2;
  const auto r = auto_track::rules_request(in, false);
  ASSERT_TRUE(r.account.has_value());
  EXPECT_EQ(*r.account, kernel::AccountId(4));
  EXPECT_EQ(r.context_group, 7);
  EXPECT_EQ(r.task, kernel::Task::kAutoTrack);
  EXPECT_FALSE(r.interactive);
  EXPECT_TRUE(auto_track::rules_request(in, true).interactive);
  EXPECT_EQ(r.max_output, 900u);
  EXPECT_EQ(r.timeout, std::chrono::seconds(60));
  const std::vector<kernel::TrustedBlock> trusted = {
      {"mode", "Mode: rewrite"},
      {"current", "Current rules text: - Quotes \u2192 track 3 days"},
      {"notes", "The owner's notes on tracking: (none)"}};
  EXPECT_EQ(r.trusted, trusted);
  ASSERT_EQ(r.untrusted.size(), 1u);
  EXPECT_EQ(r.untrusted[0].id, "labels");
  EXPECT_EQ(r.untrusted[0].kind, kernel::UntrustedKind::kEmail);
  EXPECT_EQ(r.untrusted[0].text,
            "[Mon 2026-01-05] to 1 person at x.example | \"Offer\" | attachments: a.pdf, b.pdf "
            "-> track 1 days (owner: \"clients \"always\"\")\n"
            "[] to 2 people at ? | \"\" -> don't track");
  EXPECT_EQ(r.instruction,
            "Label lines are `[day sent] to <recipients> | \"subject\" | attachments -> the "
            "owner's choice (his comment)`. Write the rules by calling write_track_rules.");
  ASSERT_TRUE(r.output.has_value());
  EXPECT_EQ(r.output->tool, "write_track_rules");
  ASSERT_NE(r.output->schema, nullptr);
  EXPECT_EQ(r.output->schema->dump(),
            json::parse(R"({"type":"object","properties":{"rules":{"type":"string",)"
                        R"("maxLength":6000}},"required":["rules"],"additionalProperties":false})")
                .dump());
  in.rewrite = false;
  in.group.whole = true;
  EXPECT_EQ(auto_track::rules_request(in, true).trusted.at(0).text, "Mode: update");
}

// A rules text of exactly 1,500 characters is kept whole; one more character cuts it.
TEST(TrackRulesAnswer, TheCutStartsPastFifteenHundredCharacters) {
  const auto_track::CollectInput in;
  const std::string head(800, 'a');
  const json at_limit = {{"rules", head + "\n" + std::string(699, 'b')}};
  const json past_limit = {{"rules", head + "\n" + std::string(700, 'b')}};
  auto got = auto_track::interpret_rules(in, &at_limit);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), head + "\n" + std::string(699, 'b'));
  got = auto_track::interpret_rules(in, &past_limit);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), head);
}

// Notices: listed for the accounts a caller holds, dismissed once, and a notice of another
// account is answered as missing.
TEST_F(LearningOps, NoticesAreListedAndDismissedWithinTheCallersAccounts) {
  const auto post = [&](std::string key, std::optional<std::vector<std::int64_t>> accounts,
                        std::optional<std::int64_t> expires) {
    return writing([&](store::WriteTx& tx) {
             return notices::post(
                 tx,
                 {.expires_at = expires,
                  .dedup_key = std::move(key),
                  .account_ids = std::move(accounts),
                  .payload_json = R"({"type":"todosProposal","proposal":{"summary":"",)"
                                  R"("before":"","after":"x","corrections":1,"accountIds":null}})",
                  .kind = NoticeKind::kTodosProposal},
                 kNow);
           })
        .value_or(0);
  };
  const auto one = post("a", std::vector<std::int64_t>{1}, std::nullopt);
  const auto two = post("b", std::vector<std::int64_t>{2}, std::nullopt);
  const auto all = post("c", std::nullopt, kNow + 5);
  (void)post("d", std::nullopt, kNow);  // expires now: neither listed nor dismissable

  const auto ids = [](const json& out) {
    std::vector<std::int64_t> v;
    for (const auto& n : out["items"]) v.push_back(n["noticeId"].get<std::int64_t>());
    return v;
  };
  EXPECT_EQ(ids(ok(call("notice.list", json::object()))), (std::vector{all, two, one}));
  EXPECT_EQ(ids(ok(call("notice.list", {{"accountIds", {2}}}))), (std::vector{all, two}));
  EXPECT_EQ(ids(ok(call("notice.list", {{"accountIds", json::array()}}))),
            std::vector<std::int64_t>{});
  EXPECT_EQ(ids(ok(as("notice.list", json::object(), {1}))), std::vector{one});

  EXPECT_EQ(as("notice.dismiss", {{"noticeId", two}}, {1}).error().message, "notice not found");
  EXPECT_EQ(as("notice.dismiss", {{"noticeId", all}}, {1}).error().message, "notice not found");
  EXPECT_TRUE(as("notice.dismiss", {{"noticeId", one}}, {1}).has_value());
  EXPECT_EQ(call("notice.dismiss", {{"noticeId", one}}).error().message, "notice already decided");
  EXPECT_EQ(call("notice.dismiss", {{"noticeId", all + 1}}).error().message, "notice expired");
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_notice WHERE status = 'dismissed'"), 1);
}

// The digest operations in a fixed zone: the 07:00 boundary of digest.get, marking seen,
// "Archive all" as one undoable action, and a partial archive when a mailbox is read-only.
class DigestOps : public LearningOps {
 protected:
  static constexpr std::int64_t kAt0659 = 1'799'992'740'000;  // 2027-01-15 06:59 in Berlin
  static constexpr std::int64_t kAt0700 = 1'799'992'800'000;

  DigestOps() {
    add_account(3, false);
    clock_->set_tz(date::locate_zone("Europe/Berlin"));
  }
  Stored junk(std::string thread, std::int64_t account = 1) {
    auto s = mail({.account = account,
                   .thread = std::move(thread),
                   .at = kAt0659 - kDay / 2,
                   .from = "deals@shop.example",
                   .subject = "Sale",
                   .list_id = "<deals.shop.example>"});
    place(s, "bullshit", "llm", false, std::nullopt, std::string("A sale"));
    return s;
  }
};

TEST_F(DigestOps, GetBuildsFromSevenMarksSeenAndArchivesAsOneUndoableAction) {
  const auto a = junk("a");
  const auto b = junk("b");
  struct Case {
    std::int64_t now;
    bool built;
  };
  for (const Case c : {Case{kAt0659, false}, Case{kAt0700, true}}) {
    clock_->set(c.now);
    const json got = ok(call("digest.get", json::object()));
    EXPECT_EQ(got["digest"].is_object(), c.built) << c.now;
  }
  const json got = ok(call("digest.get", json::object()));
  const auto id = got["digest"]["digestId"].get<std::int64_t>();
  ASSERT_EQ(got["digest"]["items"].size(), 2U);
  EXPECT_EQ(got["digest"]["seen"], false);
  EXPECT_EQ(ok(call("digest.get", {{"digestId", id + 100}}))["digest"], json());
  EXPECT_TRUE(call("digest.markSeen", {{"digestId", id}}).has_value());
  EXPECT_EQ(ok(call("digest.get", {{"digestId", id}}))["digest"]["seen"], true);
  EXPECT_EQ(call("digest.markSeen", {{"digestId", id + 100}}).error().message, "digest not found");

  const json archived = ok(call("digest.archive", {{"digestId", id}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM action"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action WHERE idempotency_key = 'digest:" +
                  std::to_string(id) + ":archive:" + std::to_string(kAt0700) + "'"),
            1);
  EXPECT_EQ(call("digest.archive", {{"digestId", id}}).error().message, "digest not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM digest WHERE archived_at IS NOT NULL"), 1);
  // Marking an archived digest seen again moves its seen time to now.
  clock_->set(kAt0700 + 60'000);
  EXPECT_TRUE(call("digest.markSeen", {{"digestId", id}}).has_value());
  EXPECT_EQ(count("SELECT seen_at FROM digest WHERE id = " + std::to_string(id)), kAt0700 + 60'000);
  undo_id(archived["actionId"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM digest WHERE archived_at IS NOT NULL"), 0);
  EXPECT_EQ(ok(call("digest.get", {{"digestId", id}}))["digest"]["items"].size(), 2U);
  (void)a;
  (void)b;
}

TEST_F(DigestOps, ArchiveLeavesTheReadOnlyMailInAnOpenDigest) {
  (void)junk("w", 1);
  const auto ro = junk("r", 3);
  clock_->set(kAt0700);
  const auto id = ok(call("digest.get", json::object()))["digest"]["digestId"].get<std::int64_t>();
  const json archived = ok(call("digest.archive", {{"digestId", id}}));
  EXPECT_TRUE(archived.contains("actionId"));
  const json after = ok(call("digest.get", {{"digestId", id}}));
  ASSERT_EQ(after["digest"]["items"].size(), 1U);
  EXPECT_EQ(after["digest"]["items"][0]["messageId"], ro.message);
  EXPECT_EQ(count("SELECT COUNT(*) FROM digest WHERE archived_at IS NULL"), 1);
  const auto again = call("digest.archive", {{"digestId", id}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::kReadOnlyAccount);
  EXPECT_EQ(again.error().message, "every message of the digest is in a read-only mailbox");
}

// A message without subject whose one-liner is blank is stored with an empty text; the item
// still carries that text, as every stored item does, not a missing one.
TEST_F(DigestOps, AnItemWithoutTextCarriesItsEmptyText) {
  auto s = mail({.account = 1,
                 .thread = "e",
                 .at = kAt0659 - kDay / 2,
                 .from = "deals@shop.example",
                 .subject = "",
                 .list_id = "<deals.shop.example>"});
  place(s, "bullshit", "llm", false, std::nullopt, std::string("\u00a0"));
  clock_->set(kAt0700);
  const json got = ok(call("digest.get", json::object()));
  ASSERT_EQ(got["digest"]["items"].size(), 1U);
  const json& item = got["digest"]["items"][0];
  EXPECT_EQ(item["subject"], "");
  EXPECT_EQ(item["oneLiner"], "");
}

// The daily timer runs the learning loops after the digest: a group with 30 new decisions
// is due on the weekly schedule and records its run; a group without decisions records none.
TEST_F(LearningOps, TheDailyTimerRunsTheDueViewsLearning) {
  set("ai.viewsLearning", "weekly");
  decided(30, "news@shop.example", "notifications", "primary");
  anthropic_.answer(
      views_answer({{"summary", ""}, {"notes", json::array()}, {"senders", json::array()}}));
  DigestDue handler;
  auto fired = ::orvel::testing::run(
      io_, handler.fire(context(), kernel::DueKind::kDigestBuild, "digest", 1));
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(texts("SELECT context_group_id || ':' || kind || ':' || outcome FROM learning_run"),
            std::vector<std::string>{"1:views:no_change"});
}

// What one firing records of each loop: nothing while both schedules are off; "not_enough"
// without a model call when the corrections gathered name no to-do that is left; "failed" for
// views but "off" for to-dos when no model is configured; nothing learnt at all when the
// digest cannot be built; a views record that cannot be written loses only that record; and
// a views run whose decisions cannot be read records nothing while the to-do run goes on.
TEST_F(LearningOps, TheDailyTimerRecordsEachDueLoopsOutcome) {
  decided(30, "news@shop.example", "notifications", "primary");
  set("ai.todos", true);
  struct Case {
    const char* name;
    const char* schedule;  // both "ai.viewsLearning" and "ai.todosLearning"
    bool todo_left;        // the corrected to-do still exists
    const char* refused;   // the insert a trigger refuses: "table" or "table WHEN ..."
    const char* dropped;   // a table the run cannot read from then on
    bool configured;       // the model has its key
    bool fires;
    std::vector<std::string> runs;
    std::size_t asked;
  };
  const Case cases[] = {
      {"both off", "off", true, nullptr, nullptr, true, true, {}, 0},
      {"no to-do left",
       "weekly",
       false,
       nullptr,
       nullptr,
       true,
       true,
       {"1:todos:not_enough", "1:views:no_change"},
       1},
      {"the digest is refused", "weekly", true, "digest", nullptr, true, false, {}, 0},
      {"the views record is refused",
       "weekly",
       false,
       "learning_run WHEN NEW.kind = 'views'",
       nullptr,
       true,
       true,
       {"1:todos:not_enough"},
       1},
      {"no model configured",
       "weekly",
       true,
       nullptr,
       nullptr,
       false,
       true,
       {"1:todos:off", "1:views:failed"},
       0},
      // Last: the table stays gone.
      {"the views decisions cannot be read",
       "weekly",
       false,
       nullptr,
       "view_decision",
       false,
       true,
       {"1:todos:not_enough"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM learning_run; DELETE FROM system_notice; DELETE FROM feedback; "
        "DELETE FROM todo; DELETE FROM digest_item; DELETE FROM digest; DELETE FROM llm_cache");
    set("ai.viewsLearning", c.schedule);
    set("ai.todosLearning", c.schedule);
    todo_corrected(c.todo_left);
    if (c.refused != nullptr) {
      exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.refused +
           " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    if (c.dropped != nullptr) exec(std::string("DROP TABLE ") + c.dropped);
    if (!c.configured) (void)keys_->remove("llm:anthropic");
    const auto asked = anthropic_.requests().size();
    for (std::size_t i = 0; i < c.asked; ++i) {
      anthropic_.answer(
          views_answer({{"summary", ""}, {"notes", json::array()}, {"senders", json::array()}}));
    }
    auto fired = ::orvel::testing::run(
        io_, DigestDue().fire(context(), kernel::DueKind::kDigestBuild, "digest", 1));
    EXPECT_EQ(fired.has_value(), c.fires);
    EXPECT_EQ(texts("SELECT context_group_id || ':' || kind || ':' || outcome FROM learning_run "
                    "ORDER BY kind"),
              c.runs);
    EXPECT_EQ(anthropic_.requests().size() - asked, c.asked);
    if (c.refused != nullptr) exec("DROP TRIGGER refuse");
  }
}

// Track labels: only sent mail takes one, a relabel keeps the comment unless a new one is
// given, clearing falls back to what the owner did by hand, and no label ever tracks.
TEST_F(LearningOps, TrackLabelsAreCheckedAndMergedWithImplicitOnes) {
  const auto in = mail({.thread = "in", .at = kNow - kDay});
  const auto out = mail({.thread = "out", .at = kNow - kDay, .outgoing = true, .labels = {"SENT"}});
  struct Case {
    json input;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{{"messageId", out.message + 100}, {"verdict", "clear"}}, "message not found"},
      {{{"messageId", in.message}, {"verdict", "not_track"}},
       "only mail the owner sent can be labelled"},
      {{{"messageId", out.message}, {"verdict", "track"}}, "Track needs its days"},
      {{{"messageId", out.message}, {"verdict", "track"}, {"days", 0}}, "days must be 1\u2013365"},
      {{{"messageId", out.message}, {"verdict", "track"}, {"days", 366}},
       "days must be 1\u2013365"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("trackLearning.label", c.input).error().message, c.error) << c.input.dump();
  }
  EXPECT_EQ(as("trackLearning.label", {{"messageId", out.message}, {"verdict", "clear"}}, {2})
                .error()
                .message,
            "message not found");

  json got = ok(call("trackLearning.label", {{"messageId", out.message},
                                             {"verdict", "track"},
                                             {"days", 5},
                                             {"note", "  waiting  for the quote "}}));
  EXPECT_EQ(got["label"]["days"], 5);
  EXPECT_EQ(got["label"]["note"], "waiting for the quote");
  got = ok(call("trackLearning.label", {{"messageId", out.message}, {"verdict", "not_track"}}));
  EXPECT_EQ(got["label"]["days"], json());
  EXPECT_EQ(got["label"]["note"], "waiting for the quote");
  EXPECT_EQ(got["label"]["source"], "teach");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_state WHERE track_status = 'waiting'"), 0);
  // An empty note replaces the comment and reads as none.
  got = ok(call("trackLearning.label",
                {{"messageId", out.message}, {"verdict", "track"}, {"days", 2}, {"note", ""}}));
  EXPECT_EQ(got["label"]["note"], json()) << got.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_label WHERE note = ''"), 1);

  // An untrack by hand of a waiting conversation is the label once the explicit one goes.
  exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES ('0190a1b2-0000-7000-"
      "8000-000000000001', 1, 'untrack', 'user', 'ui', '[1]', '{}', '{}', 'reversible', "
      "'applied', 'd', " +
      std::to_string(kNow) + ")");
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
      "after_json, after_version) VALUES ('0190a1b2-0000-7000-8000-000000000001', 0, "
      "'conversation_state', '" +
      std::to_string(out.conversation) + "', 'track_status', '\"waiting\"', '\"none\"', 1)");
  got = ok(call("trackLearning.label", {{"messageId", out.message}, {"verdict", "clear"}}));
  EXPECT_EQ(got["label"]["source"], "manual");
  EXPECT_EQ(got["label"]["days"], json());
}

// What the owner did by hand and how he answered the AI's tracks, read as labels of the sent
// message: days held to 1..365, an untrack counts only while waiting, and of two labels of
// one moment the later source wins while a later moment always wins.
TEST_F(LearningOps, ImplicitTrackLabelsComeFromTheJournalAndTheReviews) {
  const auto out = mail({.thread = "out", .at = kNow - kDay, .outgoing = true, .labels = {"SENT"}});
  const std::string conversation = std::to_string(out.conversation);
  const auto track = [](int days) {
    return contract::to_value(contract::actions::ActionKind(
                                  contract::actions::kind::Track{static_cast<std::uint16_t>(days)}))
        ->dump();
  };
  int actions = 0;
  // A user's applied track or untrack of the conversation, `before` its track status.
  const auto by_hand = [&](const std::string& kind, const std::string& params, std::int64_t at,
                           const std::string& key, const std::string& before) {
    const std::string id = "0190a1b2-0000-7000-8000-00000000000" + std::to_string(++actions);
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES ('" +
        id + "', " + std::to_string(actions) + ", '" + kind + "', 'user', 'ui', '[1]', '{}', '" +
        params + "', 'reversible', 'applied', 'd', " + std::to_string(at) + ")");
    exec(
        "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, before_json, "
        "after_json, after_version) VALUES ('" +
        id + "', 0, 'conversation_state', '" + key + "', 'track_status', " +
        ::orvel::testing::sql_text(before) + ", '\"x\"', 1)");
  };
  // The AI's track of the message, with the owner's answer to its suggestion.
  const auto reviewed = [&](int days, const std::string& status, std::int64_t at) {
    exec(
        "INSERT INTO suggestion(id, account_id, kind, source_version, status, created_at, "
        "decided_at) VALUES (1, 1, 'action', 1, '" +
        status + "', 0, " + std::to_string(at) + ")");
    exec(
        "INSERT INTO ai_track_check(message_id, account_id, checked_at, outcome, days, "
        "suggestion_id) VALUES (" +
        std::to_string(out.message) + ", 1, 0, 'track', " + std::to_string(days) + ", 1)");
  };
  // Track chosen when the message was sent, found by its send id.
  const auto composed = [&](int days) {
    exec("UPDATE message SET send_id = 's1' WHERE id = " + std::to_string(out.message));
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, payload_hash, send_at, state, track_days, action_id, created_at) VALUES "
        "('o1', 'd1', 1, 1, 1, '<o1@x>', 's1', x'00', 0, 'sent', " +
        std::to_string(days) + ", 'a', 0)");
  };
  // The AI's own track of the message, undone by the owner.
  const auto undone = [&](std::int64_t at) {
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES ('0190a1b2-0000-7000-"
        "8000-0000000000ff', 99, 'track', 'ai', 'ai', '[1]', '{}', '{}', 'reversible', "
        "'undone', 'd', " +
        std::to_string(at) + ")");
    exec(
        "INSERT INTO ai_track_check(message_id, account_id, checked_at, outcome, days, "
        "action_id) VALUES (" +
        std::to_string(out.message) +
        ", 1, 0, 'track', 4, '0190a1b2-0000-7000-8000-0000000000ff')");
  };
  const std::int64_t t = kNow;
  const std::int64_t sent = kNow - kDay;
  struct Case {
    std::string name;
    std::function<void()> rows;
    std::string want;  // "source days-or-no at", "-" for no label
  };
  std::vector<Case> cases = {
      {"a track of 0 days", [&] { by_hand("track", track(0), t, conversation, "null"); },
       "manual 1 " + std::to_string(t)},
      {"a track of 400 days", [&] { by_hand("track", track(400), t, conversation, "null"); },
       "manual 365 " + std::to_string(t)},
      {"an untrack while waiting",
       [&] { by_hand("untrack", "{}", t, conversation, "\"waiting\""); },
       "manual no " + std::to_string(t)},
      {"an untrack of a conversation not waiting",
       [&] { by_hand("untrack", "{}", t, conversation, "\"none\""); }, "-"},
      {"a key that is no number", [&] { by_hand("track", track(3), t, "c1", "null"); }, "-"},
      {"before the mail was sent",
       [&] { by_hand("track", track(3), kNow - 2 * kDay, conversation, "null"); }, "-"},
      {"an accepted suggestion", [&] { reviewed(900, "accepted", t); },
       "review 365 " + std::to_string(t)},
      {"a rejected suggestion", [&] { reviewed(4, "rejected", t); },
       "review no " + std::to_string(t)},
      {"a pending suggestion", [&] { reviewed(4, "pending", t); }, "-"},
      {"a review at the same moment as a track by hand",
       [&] {
         by_hand("track", track(3), t, conversation, "null");
         reviewed(4, "rejected", t);
       },
       "review no " + std::to_string(t)},
      {"a track by hand after the review",
       [&] {
         by_hand("track", track(3), t + 1, conversation, "null");
         reviewed(4, "rejected", t);
       },
       "manual 3 " + std::to_string(t + 1)},
      {"a track chosen at send for 0 days", [&] { composed(0); },
       "compose 1 " + std::to_string(sent)},
      {"a track chosen at send for 500 days", [&] { composed(500); },
       "compose 365 " + std::to_string(sent)},
      {"a send choice at the same moment as a track by hand",
       [&] {
         composed(6);
         by_hand("track", track(3), sent, conversation, "null");
       },
       "compose 6 " + std::to_string(sent)},
      {"an undone AI track", [&] { undone(t); }, "undo no " + std::to_string(t)},
  };
  // A before status in a text that is no JSON text is not "waiting".
  for (const auto& d : ::orvel::testing::not_json_copies("\"waiting\"")) {
    cases.push_back({std::string("an untrack with ") + d.what,
                     [&, before = d.text] { by_hand("untrack", "{}", t, conversation, before); },
                     "-"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    exec("DELETE FROM action_effect");
    exec("DELETE FROM action");
    exec("DELETE FROM ai_track_check");
    exec("DELETE FROM suggestion");
    c.rows();
    const auto labels = reading([](const store::Connection& conn) {
      return auto_track::labels(conn, store::AccountFilter::all());
    });
    ASSERT_THAT(labels, IsOk());
    std::string got = "-";
    if (auto it = labels->find(out.message); it != labels->end()) {
      const auto& l = it->second;
      got = std::string(contract::enums::wire_name(l.source)) + " " +
            (l.track ? std::to_string(l.days) : std::string("no")) + " " +
            std::to_string(l.labeled_at);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The teaching list at its smallest page, the AI's days clamped and a reason of white space
// only shown as none; a note of white space only is no note; the page's rev is always 0;
// status without any run.
TEST_F(LearningOps, TrackListPageOfOneClampsTheAiDecision) {
  const auto a = mail({.thread = "a", .at = kNow - kDay, .outgoing = true, .labels = {"SENT"}});
  const auto b = mail({.thread = "b", .at = kNow - 2 * kDay, .outgoing = true, .labels = {"SENT"}});
  exec(
      "INSERT INTO ai_track_check(message_id, account_id, checked_at, outcome, days, why) VALUES(" +
      std::to_string(a.message) + ", 1, 0, 'track', 900, '\u00a0\u3000')");
  exec(
      "INSERT INTO ai_track_check(message_id, account_id, checked_at, outcome, days, why) VALUES(" +
      std::to_string(b.message) + ", 1, 0, 'no_track', 5, ' why ')");
  json got = ok(call(
      "trackLearning.label",
      {{"messageId", a.message}, {"verdict", "not_track"}, {"days", 999}, {"note", "\u3000"}}));
  EXPECT_EQ(got["label"]["note"], json()) << got.dump();
  EXPECT_EQ(got["label"]["days"], json());
  const json page = ok(call("trackLearning.list", {{"limit", 0}}));
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["rev"], 0) << page.dump();
  EXPECT_EQ(page["items"][0]["ai"]["days"], 365) << page.dump();
  EXPECT_EQ(page["items"][0]["ai"]["why"], json()) << page.dump();
  EXPECT_TRUE(page["nextCursor"].is_string());
  const json page2 = ok(call("trackLearning.list", {{"limit", 0}, {"cursor", page["nextCursor"]}}));
  ASSERT_EQ(page2["items"].size(), 1u) << page2.dump();
  EXPECT_EQ(page2["items"][0]["ai"]["days"], json()) << page2.dump();
  EXPECT_EQ(page2["items"][0]["ai"]["why"], " why ") << page2.dump();
  const json status = ok(call("trackLearning.status", json::object()));
  EXPECT_EQ(status["labelsTotal"], 1) << status.dump();
  EXPECT_EQ(status["labelsSince"], 1);
  EXPECT_EQ(status["through"], json());
  EXPECT_EQ(status["lastRunAt"], json());
}

// The teaching list pages by send time within 30-day windows and skips empty stretches.
TEST_F(LearningOps, TheTrackListPagesThroughWindowsOfSentMail) {
  for (int i = 0; i < 3; ++i) {
    (void)mail({.thread = "n" + std::to_string(i),
                .at = kNow - (i + 1) * 60'000,
                .outgoing = true,
                .labels = {"SENT"},
                .subject = "new " + std::to_string(i)});
  }
  (void)mail({.thread = "old",
              .at = kNow - 90 * kDay,
              .outgoing = true,
              .labels = {"SENT"},
              .subject = "old"});
  (void)mail({.thread = "draft",
              .at = kNow - 60'000,
              .outgoing = true,
              .labels = {"DRAFT"},
              .subject = "draft"});
  EXPECT_EQ(track_list_subjects(2), (std::vector<std::string>{"new 0", "new 1", "new 2", "old"}));
  // A full page of this window moves on to the window that ends at the old message, whose
  // page holds it and ends the list.
  const json full = ok(call("trackLearning.list", {{"limit", 3}}));
  EXPECT_EQ(full["items"].size(), 3u);
  const std::int64_t old_at = kNow - 90 * kDay;
  EXPECT_EQ(full["nextCursor"], std::to_string(kNow - 2'592'000'000) + ":" +
                                    std::to_string(std::numeric_limits<std::int64_t>::min()) + ":" +
                                    std::to_string(old_at - 2'591'999'999));
  const json last = ok(call("trackLearning.list", {{"limit", 3}, {"cursor", full["nextCursor"]}}));
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["items"][0]["sentAt"], old_at);
  EXPECT_EQ(last["nextCursor"], json());
  for (const char* bad : {"1:2", "1:2:+-3", "+-1:2:3", "1: 2:3", "", "1:2:3:4",
                          "::", "1:2:9223372036854775808", "1:2:3\u00a0"}) {
    const auto got = call("trackLearning.list", {{"cursor", bad}});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().code, ErrorCode::kValidationFailed) << bad;
    EXPECT_EQ(got.error().message, "bad cursor") << bad;
  }
}

// A page holds at most 200 rows whatever the limit asked; a comment keeps 280 characters,
// counted in characters rather than bytes.
TEST_F(LearningOps, TheTrackListCapsItsPageAndALabelClipsItsComment) {
  std::int64_t first = 0;
  for (int i = 0; i < 201; ++i) {
    const auto m = mail({.thread = "t" + std::to_string(i),
                         .at = kNow - (i + 1) * 60'000,
                         .outgoing = true,
                         .labels = {"SENT"}});
    if (i == 0) first = m.message;
  }
  for (const int limit : {200, 201, 500}) {
    const json page = ok(call("trackLearning.list", {{"limit", limit}}));
    EXPECT_EQ(page["items"].size(), 200u) << limit;
    EXPECT_TRUE(page["nextCursor"].is_string()) << limit;
  }
  std::string note;
  for (int i = 0; i < 300; ++i) note += "\u00df";
  const json got =
      ok(call("trackLearning.label",
              {{"messageId", first}, {"verdict", "track"}, {"days", 365}, {"note", note}}));
  const std::string kept = got["label"]["note"].get<std::string>();
  EXPECT_EQ(base::utf8_char_count(kept), 280u) << kept;
  EXPECT_EQ(got["label"]["days"], 365);
}

// Mail dated at the far edge of time still ends the paging: the next window's start is held
// at the earliest moment rather than wrapping round to the newest mail again.
TEST_F(LearningOps, TheTrackListEndsAtMailOfTheEarliestMoment) {
  (void)mail({.thread = "new",
              .at = kNow - 60'000,
              .outgoing = true,
              .labels = {"SENT"},
              .subject = "new"});
  (void)mail({.thread = "first",
              .at = std::numeric_limits<std::int64_t>::min() + 10,
              .outgoing = true,
              .labels = {"SENT"},
              .subject = "first"});
  EXPECT_EQ(track_list_subjects(5), (std::vector<std::string>{"new", "first"}));
}

// A Track chosen at send labels the message only through a sent outbox row of its own
// account, found by the send id or by the remote id the send got.
TEST_F(LearningOps, ASendChoiceLabelsOnlyThroughASentOutboxRowOfTheAccount) {
  const auto out = mail({.thread = "out", .at = kNow - kDay, .outgoing = true, .labels = {"SENT"}});
  exec("UPDATE message SET send_id = 's1', remote_id = 'r1' WHERE id = " +
       std::to_string(out.message));
  const struct {
    const char* name;
    std::string account, send_id, state, remote_id;
    bool labelled;
  } cases[] = {
      {"the send id", "1", "'s1'", "sent", "NULL", true},
      {"the remote id alone", "1", "'s9'", "sent", "'r1'", true},
      {"another account's row", "2", "'s1'", "sent", "'r1'", false},
      {"a row not sent yet", "1", "'s1'", "queued", "NULL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, payload_hash, send_at, state, track_days, action_id, created_at, "
        "sent_remote_id) VALUES ('o1', 'd1', 1, " +
        c.account + ", 1, '<o1@x>', " + c.send_id + ", x'00', 0, '" + c.state + "', 4, 'a', 0, " +
        c.remote_id + ")");
    const auto labels = reading([](const store::Connection& conn) {
      return auto_track::labels(conn, store::AccountFilter::all());
    });
    ASSERT_THAT(labels, IsOk());
    EXPECT_EQ(labels->contains(out.message), c.labelled);
  }
}

// Sent mail whose conversation has no thread row is left off the page, and the cursor still
// moves past it; a deleted message cannot be labelled.
TEST_F(LearningOps, TheTrackListPagesPastMailWithoutAThreadRow) {
  const auto a = mail(
      {.thread = "a", .at = kNow - kDay, .outgoing = true, .labels = {"SENT"}, .subject = "A"});
  (void)mail(
      {.thread = "b", .at = kNow - 2 * kDay, .outgoing = true, .labels = {"SENT"}, .subject = "B"});
  exec("DELETE FROM conv_index WHERE conversation_id = " + std::to_string(a.conversation));
  const json page = ok(call("trackLearning.list", {{"limit", 1}}));
  EXPECT_EQ(page["items"].size(), 0u) << page.dump();
  ASSERT_TRUE(page["nextCursor"].is_string()) << page.dump();
  const json next = ok(call("trackLearning.list", {{"limit", 1}, {"cursor", page["nextCursor"]}}));
  ASSERT_EQ(next["items"].size(), 1u) << next.dump();
  EXPECT_EQ(next["items"][0]["thread"]["subject"], "B");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(a.message));
  const auto gone = call("trackLearning.label", {{"messageId", a.message}, {"verdict", "clear"}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(gone.error().message, "message not found");
}

// Collect rules over two groups journals one patch per group scope; the answer names every
// action, and undoing them all restores every scope.
TEST_F(LearningOps, CollectJournalsEveryScopeAndItsUndoRestoresThemAll) {
  for (std::int64_t account : {1, 2}) {
    label_sent_quote(account, "q" + std::to_string(account));
  }
  set("ai.trackRules", "- Old rule", 2);
  const auto rules = [](std::string text) {
    return FakeAnswer{.tool = "write_track_rules",
                      .tool_input = {json({{"rules", std::move(text)}}).dump()}};
  };
  anthropic_.answer(rules("- Quotes \u2192 track 3 days  \n\n"));
  anthropic_.answer(rules("- Quotes \u2192 track 3 days"));
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "proposed");
  EXPECT_EQ(done["rules"], "- Quotes \u2192 track 3 days");
  // The answer names the first of the two patches only.
  EXPECT_FALSE(done.contains("actionIds"));
  const auto patches = texts("SELECT id FROM v_action WHERE kind = 'settings_patch' ORDER BY seq");
  ASSERT_EQ(patches.size(), 2U);
  EXPECT_EQ(done["actionId"], patches[0]);
  EXPECT_NE(anthropic_.requests().back().json().dump().find("1 person at client.example"),
            std::string::npos);
  EXPECT_EQ(setting("account:2", "ai.trackRules"), "- Quotes \u2192 track 3 days");

  const json status = ok(call("trackLearning.status", json::object()));
  EXPECT_EQ(status["labelsTotal"], 2);
  EXPECT_EQ(status["labelsSince"], 0);
  EXPECT_EQ(status["lastOutcome"], "proposed");
  // Nothing labelled since: no model call.
  EXPECT_EQ(ok(call("trackLearning.collect", {{"mode", "update"}}))["outcome"], "not_enough");

  for (const auto& id : patches) undo_id(id);
  EXPECT_EQ(setting("account:1", "ai.trackRules"), json());
  EXPECT_EQ(setting("account:2", "ai.trackRules"), "- Old rule");

  set("ai.autonomy", {{"track", "off"}});
  EXPECT_EQ(ok(call("trackLearning.collect", {{"mode", "range"}}))["outcome"], "off");
}

// A mark at the clock's far end leaves nothing after it: the next update finds no label
// instead of wrapping round to take every label again.
TEST_F(LearningOps, AnUpdateAfterAMarkAtTheClocksFarEndFindsNothing) {
  label_sent_quote(1, "q");
  exec(
      "INSERT OR REPLACE INTO meta(key, value) SELECT 'ai.trackRulesThrough:g' || "
      "context_group_id, '9223372036854775807' FROM account");
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "not_enough");
  EXPECT_EQ(done["labels"], 0);
  EXPECT_TRUE(anthropic_.requests().empty());
}

// Labels of an account with AI off, of deleted mail, of one-time-code mail and of mail to a
// never-AI person give no line and do not move the mark, even when newer than the rest.
TEST_F(LearningOps, CollectLeavesOutLabelsTheModelMayNotSee) {
  exec("UPDATE account SET context_group_id = 1 WHERE id = 2");
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 2");
  const auto label = [&](const Letter& l) {
    Letter sent = l;
    sent.at = kNow - kDay;
    sent.outgoing = true;
    sent.labels = {"SENT"};
    if (sent.to.empty()) sent.to = {"buyer@client.example"};
    const auto m = mail(sent);
    EXPECT_TRUE(
        call("trackLearning.label", {{"messageId", m.message}, {"verdict", "track"}, {"days", 3}})
            .has_value())
        << l.subject;
    clock_->advance(1000);
    return m;
  };
  label({.thread = "good", .subject = "Kept"});
  const std::int64_t kept_at = count("SELECT max(labeled_at) FROM track_label");
  label({.account = 2, .thread = "off", .subject = "AI off"});
  const auto gone = label({.thread = "gone", .subject = "Deleted"});
  label({.thread = "code", .subject = "Your verification code 492011"});
  label({.thread = "quiet", .subject = "Quiet", .to = {"quiet@private.example"}});
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.message));
  exec(
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT id, 1, "
      "'d', 0 FROM participant WHERE value_norm = 'quiet@private.example'");
  anthropic_.answer(
      FakeAnswer{.tool = "write_track_rules",
                 .tool_input = {json({{"rules", "- Quotes \u2192 track 3 days"}}).dump()}});
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "proposed");
  EXPECT_EQ(done["labels"], 1);
  EXPECT_EQ(done["through"], kept_at);
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  const std::string sent = anthropic_.requests().back().json().dump();
  EXPECT_NE(sent.find("\\\"Kept\\\""), std::string::npos) << sent;
  for (const char* left : {"AI off", "Deleted", "492011", "Quiet"}) {
    EXPECT_EQ(sent.find(left), std::string::npos) << left;
  }
}

// Mode "range" rewrites from the labels between both bounds, inclusive, and sets the mark to
// the newest of them even when that moves it back.
TEST_F(LearningOps, CollectOverARangeRewritesAndMovesTheMarkBack) {
  std::vector<std::int64_t> at;
  for (const char* subject : {"Older quote", "Newer quote"}) {
    const auto sent = mail({.thread = subject,
                            .at = kNow - kDay,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .subject = subject,
                            .to = {"buyer@client.example"}});
    ASSERT_TRUE(call("trackLearning.label",
                     {{"messageId", sent.message}, {"verdict", "track"}, {"days", 3}})
                    .has_value());
    at.push_back(count("SELECT max(labeled_at) FROM track_label"));
    clock_->advance(1000);
  }
  const auto rules = [](std::string text) {
    return FakeAnswer{.tool = "write_track_rules",
                      .tool_input = {json({{"rules", std::move(text)}}).dump()}};
  };
  anthropic_.answer(rules("- Quotes \u2192 track 3 days"));
  EXPECT_EQ(ok(call("trackLearning.collect", {{"mode", "update"}}))["through"], at[1]);
  anthropic_.answer(rules("- Older quotes \u2192 track 3 days"));
  const json done =
      ok(call("trackLearning.collect", {{"mode", "range"}, {"from", at[0]}, {"to", at[0]}}));
  EXPECT_EQ(done["outcome"], "proposed");
  EXPECT_EQ(done["labels"], 1);
  EXPECT_EQ(done["through"], at[0]);
  ASSERT_FALSE(anthropic_.requests().empty());
  const std::string sent = anthropic_.requests().back().json().dump();
  EXPECT_NE(sent.find("Mode: rewrite"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Older quote"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Newer quote"), std::string::npos) << sent;
  // The same rules again, in other white space, change nothing but still move the mark on.
  const auto actions = count("SELECT count(*) FROM v_action WHERE kind = 'settings_patch'");
  anthropic_.answer(rules("\u00a0- Older quotes \u2192 track 3 days\n\u3000"));
  const json same = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(same["outcome"], "no_change");
  EXPECT_EQ(same["through"], at[1]);
  EXPECT_EQ(same["actionId"], json());
  EXPECT_EQ(count("SELECT count(*) FROM v_action WHERE kind = 'settings_patch'"), actions);
}

// Of two groups, one unchanged and one over its budget, the answer is the budget's group.
TEST_F(LearningOps, CollectAnswersWithTheGroupWhoseOutcomeRanksHighest) {
  for (std::int64_t account : {1, 2}) {
    label_sent_quote(account, "q" + std::to_string(account));
  }
  set("ai.trackRules", "- Quotes \u2192 track 3 days", 1);
  // The first group's answer repeats its rules and is billed far past the day's budget.
  anthropic_.answer(
      FakeAnswer{.tool = "write_track_rules",
                 .tool_input = {json({{"rules", "- Quotes \u2192 track 3 days"}}).dump()},
                 .output_tokens = 500'000'000});
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "budget");
  EXPECT_EQ(done["through"], json());
  EXPECT_EQ(texts("SELECT outcome FROM learning_run WHERE kind = 'track_rules' ORDER BY id"),
            (std::vector<std::string>{"no_change", "budget"}));
}

// A run takes the 200 newest labels of its range; the mark moves to the newest one. A group
// whose tracking is off makes no model call but still records its run with the lines it
// gathered, and leaves the mark where it was.
TEST_F(LearningOps, CollectTakesTheNewestTwoHundredLabelsAndRecordsAnOffRun) {
  for (int i = 0; i <= 200; ++i) {
    const auto sent = mail({.thread = "n" + std::to_string(i),
                            .at = kNow - kDay,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .subject = "n" + std::to_string(i),
                            .to = {"buyer@client.example"}});
    exec(
        "INSERT INTO track_label(message_id, account_id, days, note, source, labeled_at) "
        "VALUES (" +
        std::to_string(sent.message) + ", 1, 3, NULL, 'teach', " + std::to_string(kNow - 1000 * i) +
        ")");
  }
  anthropic_.answer(
      FakeAnswer{.tool = "write_track_rules",
                 .tool_input = {json({{"rules", "- Quotes \u2192 track 3 days"}}).dump()}});
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "proposed");
  EXPECT_EQ(done["labels"], 200);
  EXPECT_EQ(done["through"], kNow);
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  const std::string sent = anthropic_.requests().back().json().dump();
  EXPECT_NE(sent.find("\\\"n0\\\""), std::string::npos);
  EXPECT_NE(sent.find("\\\"n199\\\""), std::string::npos);
  EXPECT_EQ(sent.find("\\\"n200\\\""), std::string::npos);

  set("ai.autonomy", {{"track", "off"}});
  const json off = ok(call("trackLearning.collect", {{"mode", "range"}, {"to", kNow - 1000}}));
  EXPECT_EQ(off["outcome"], "off");
  EXPECT_EQ(off["labels"], 200);
  EXPECT_EQ(off["through"], kNow);
  EXPECT_EQ(anthropic_.requests().size(), 1U);
  EXPECT_EQ(texts("SELECT decisions || ' ' || outcome FROM learning_run WHERE kind = "
                  "'track_rules' AND context_group_id = (SELECT context_group_id FROM account "
                  "WHERE id = 1) ORDER BY id"),
            (std::vector<std::string>{"200 proposed", "200 off"}));
}

// An update starts after the mark (a label set at the mark itself was used already), a
// one-time code in the snippet alone keeps a label out, and an answer without the tool call
// is "invalid": recorded, with the mark left where it was.
TEST_F(LearningOps, CollectStartsAfterTheMarkAndAnAnswerWithoutTheToolIsInvalid) {
  const auto label = [&](const Letter& l, std::int64_t at) {
    Letter sent = l;
    sent.at = kNow - kDay;
    sent.outgoing = true;
    sent.labels = {"SENT"};
    sent.to = {"buyer@client.example"};
    const auto m = mail(sent);
    exec(
        "INSERT INTO track_label(message_id, account_id, days, note, source, labeled_at) "
        "VALUES (" +
        std::to_string(m.message) + ", 1, 3, NULL, 'teach', " + std::to_string(at) + ")");
  };
  label({.thread = "used", .subject = "At the mark"}, kNow - 2000);
  label({.thread = "new", .subject = "After the mark"}, kNow - 1000);
  label({.thread = "code", .subject = "Sign-in", .snippet = "Your verification code 492011"},
        kNow - 500);
  exec(
      "INSERT OR REPLACE INTO meta(key, value) SELECT 'ai.trackRulesThrough:g' || "
      "context_group_id, '" +
      std::to_string(kNow - 2000) + "' FROM account WHERE id = 1");
  anthropic_.answer(FakeAnswer{.text = {"- Quotes \u2192 track 3 days"}});
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "invalid");
  EXPECT_EQ(done["labels"], 1);
  EXPECT_EQ(done["through"], kNow - 2000);
  EXPECT_EQ(done["actionId"], json());
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  const std::string sent = anthropic_.requests().back().json().dump();
  EXPECT_NE(sent.find("After the mark"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("At the mark"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Sign-in"), std::string::npos) << sent;
  EXPECT_EQ(texts("SELECT decisions || ' ' || outcome FROM learning_run WHERE kind = "
                  "'track_rules' AND context_group_id = (SELECT context_group_id FROM account "
                  "WHERE id = 1)"),
            (std::vector<std::string>{"1 invalid"}));
}

// A label line counts every recipient but names only the domains the mail showed, once each
// in the order met.
TEST_F(LearningOps, CollectLabelLinesCountRecipientsAndNameShownDomainsOnce) {
  struct Case {
    Letter letter;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{.to = {"a@x.example"}}, "to 1 person at x.example | \\\"r0\\\""},
      {{.to = {"a@x.example"}, .cc = {"b@x.example"}, .bcc = {"c@y.example"}},
       "to 3 people at x.example | \\\"r1\\\""},
      {{.to = {"a@z.example"}, .cc = {"b@x.example", "c@z.example"}},
       "to 3 people at z.example, x.example | \\\"r2\\\""},
      {{.bcc = {"c@y.example"}}, "to 1 person at ? | \\\"r3\\\""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Letter l = cases[i].letter;
    l.thread = "r" + std::to_string(i);
    l.subject = l.thread;
    if (l.at == 1) l.at = kNow - kDay;
    l.outgoing = true;
    l.labels = {"SENT"};
    const auto sent = mail(l);
    ASSERT_TRUE(call("trackLearning.label",
                     {{"messageId", sent.message}, {"verdict", "track"}, {"days", 3}})
                    .has_value());
  }
  anthropic_.answer(
      FakeAnswer{.tool = "write_track_rules",
                 .tool_input = {json({{"rules", "- Mail \u2192 track 3 days"}}).dump()}});
  ASSERT_EQ(ok(call("trackLearning.collect", {{"mode", "update"}}))["outcome"], "proposed");
  ASSERT_FALSE(anthropic_.requests().empty());
  const std::string sent = anthropic_.requests().back().json().dump();
  for (const auto& c : cases) EXPECT_NE(sent.find(c.line), std::string::npos) << c.line;
}

// Labels set at the same moment keep message order; a line names the files that are not
// inline, each cut to 60 characters, says "days" also for one day and quotes the owner's note.
TEST_F(LearningOps, CollectLinesKeepMessageOrderAndNameOnlyAttachedFiles) {
  const auto first = mail({.thread = "a",
                           .at = kNow - kDay,
                           .outgoing = true,
                           .labels = {"SENT"},
                           .subject = "First",
                           .to = {"a@x.example"}});
  const auto second = mail({.thread = "b",
                            .at = kNow - kDay,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .subject = "Second",
                            .to = {"b@x.example"}});
  const std::string long_name = std::string(70, 'f');
  exec("INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) VALUES (" +
       std::to_string(first.message) + ", '1', 'logo.png', 1, 'openable'), (" +
       std::to_string(first.message) + ", '2', '" + long_name + "', 0, 'openable'), (" +
       std::to_string(first.message) + ", '3', 'b.pdf', 0, 'openable')");
  ASSERT_TRUE(
      call("trackLearning.label",
           {{"messageId", second.message}, {"verdict", "not_track"}, {"note", "thanks only"}})
          .has_value());
  ASSERT_TRUE(
      call("trackLearning.label", {{"messageId", first.message}, {"verdict", "track"}, {"days", 1}})
          .has_value());
  anthropic_.answer(
      FakeAnswer{.tool = "write_track_rules",
                 .tool_input = {json({{"rules", "- Mail \u2192 track 1 days"}}).dump()}});
  ASSERT_EQ(ok(call("trackLearning.collect", {{"mode", "update"}}))["outcome"], "proposed");
  ASSERT_FALSE(anthropic_.requests().empty());
  const std::string sent = anthropic_.requests().back().json().dump();
  const std::string first_line =
      "] to 1 person at x.example | \\\"First\\\" | attachments: " + std::string(59, 'f') +
      "\u2026, b.pdf -> track 1 days";
  const std::string second_line =
      "] to 1 person at x.example | \\\"Second\\\" -> don't track (owner: \\\"thanks only\\\")";
  const auto at_first = sent.find(first_line);
  const auto at_second = sent.find(second_line);
  ASSERT_NE(at_first, std::string::npos) << sent;
  ASSERT_NE(at_second, std::string::npos) << sent;
  EXPECT_LT(at_first, at_second);
}

// A model call that fails is no error of the operation: a rate limit or a refusal is
// "failed", an answer that does not fit the tool's schema "invalid"; each run is recorded and
// the mark stays, so the same labels are offered again.
TEST_F(LearningOps, CollectRecordsAFailedModelCallByItsKindAndKeepsTheMark) {
  label_sent_quote(1, "q");
  struct Case {
    const char* name;
    orvel::testing::FakeAnswer answer;
    const char* outcome;
  };
  const Case cases[] = {
      {"rate limited",
       {.status = 429,
        .error_body = R"({"type":"error","error":{"type":"rate_limit_error","message":"x"}})",
        .retry_after = "1"},
       "failed"},
      {"refused",
       {.tool = "write_track_rules", .tool_input = {R"({"rules":"- a"})"}, .stop = "refusal"},
       "failed"},
      {"rules not a text",
       {.tool = "write_track_rules", .tool_input = {R"({"rules":5})"}},
       "invalid"},
  };
  std::vector<std::string> runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    anthropic_.answer(c.answer);
    const auto done = call("trackLearning.collect", {{"mode", "update"}});
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ((*done)["outcome"], c.outcome);
    EXPECT_EQ((*done)["labels"], 1);
    EXPECT_EQ((*done)["through"], json());
    EXPECT_EQ((*done)["actionId"], json());
    runs.push_back(std::string("1 ") + c.outcome);
  }
  EXPECT_EQ(texts("SELECT decisions || ' ' || outcome FROM learning_run WHERE kind = "
                  "'track_rules' AND context_group_id = (SELECT context_group_id FROM account "
                  "WHERE id = 1) ORDER BY id"),
            runs);
  EXPECT_EQ(count("SELECT count(*) FROM v_action WHERE kind = 'settings_patch'"), 0);
}

// A line's day is the owner's (his time zone, not UTC); a run takes labels up to the clock's
// now and none set after it; a line names at most twenty files and clips its subject to 120
// characters.
TEST_F(LearningOps, CollectLinesUseTheOwnersDayAndTakeLabelsUpToNow) {
  clock_->set_tz(date::locate_zone("Asia/Tokyo"));
  // Monday 23:50 in UTC is Tuesday morning in Tokyo.
  const auto late = mail({.thread = "late",
                          .at = 1'767'657'000'000,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .subject = std::string(130, 's'),
                          .to = {"a@x.example"}});
  const auto ahead = mail({.thread = "ahead",
                           .at = kNow - kDay,
                           .outgoing = true,
                           .labels = {"SENT"},
                           .subject = "Ahead",
                           .to = {"b@x.example"}});
  std::string files;
  std::string named;
  for (int i = 0; i < 21; ++i) {
    const std::string name = "f" + std::to_string(10 + i) + ".pdf";
    files += std::string(i ? ", (" : "(") + std::to_string(late.message) + ", '" +
             std::to_string(i) + "', '" + name + "', 0, 'openable')";
    if (i < 20) named += (named.empty() ? "" : ", ") + name;
  }
  exec("INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) VALUES " +
       files);
  for (const auto& [message, at] :
       {std::pair{late.message, kNow}, std::pair{ahead.message, kNow + 1}}) {
    exec(
        "INSERT INTO track_label(message_id, account_id, days, note, source, labeled_at) "
        "VALUES (" +
        std::to_string(message) + ", 1, 3, NULL, 'teach', " + std::to_string(at) + ")");
  }
  anthropic_.answer(
      FakeAnswer{.tool = "write_track_rules",
                 .tool_input = {json({{"rules", "- Mail \u2192 track 3 days"}}).dump()}});
  const json done = ok(call("trackLearning.collect", {{"mode", "update"}}));
  EXPECT_EQ(done["outcome"], "proposed");
  EXPECT_EQ(done["labels"], 1);
  EXPECT_EQ(done["through"], kNow);
  ASSERT_FALSE(anthropic_.requests().empty());
  const std::string sent = anthropic_.requests().back().json().dump();
  const std::string line = "[Tue 2026-01-06] to 1 person at x.example | \\\"" +
                           std::string(119, 's') + "\u2026\\\" | attachments: " + named +
                           " -> track 3 days";
  EXPECT_NE(sent.find(line), std::string::npos) << sent;
  EXPECT_EQ(sent.find("f30.pdf"), std::string::npos);
  EXPECT_EQ(sent.find("Ahead"), std::string::npos);
}

// The day of a label line is written for every moment of the civil calendar and is empty
// beyond it, at both ends and at the ends of the 64-bit range.
TEST(TrackRuleLine, TheDayIsEmptyOutsideTheCalendar) {
  using core::time::kMaxMoment;
  using core::time::kMinMoment;
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {kMaxMoment, "Thu 9999-12-30"},
      {kMaxMoment + 1, ""},
      {kMinMoment, "Tue -9999-01-02"},
      {kMinMoment - 1, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const auto& [at, want] : cases) {
    EXPECT_EQ(auto_track::date_label(at, core::time::TimeZone::utc()), want) << at;
  }
}

// The to-do status over two groups: corrections counted per group from its own last
// successful run (all of them without one), only the four to-do kinds, the newest run with
// the earlier group kept on a tie, and a pending proposal only while it has not expired.
TEST_F(LearningOps, TodoStatusFoldsTheGroupsCorrectionsRunsAndNotices) {
  exec("UPDATE account SET context_group_id = id");
  run_row("todos", 1, kNow - 10 * kDay, "proposed");
  run_row("todos", 1, kNow - 3'600'000, "failed");
  run_row("todos", 2, kNow - 3'600'000, "budget");
  exec("DELETE FROM feedback");
  const auto correction = [&](int account, const char* kind, std::int64_t at) {
    exec("INSERT INTO feedback(account_id, kind, note, created_at) VALUES (" +
         std::to_string(account) + ", '" + kind + "', 'todo:1', " + std::to_string(at) + ")");
  };
  correction(1, "todo_done", kNow - 20 * kDay);
  correction(1, "todo_due", kNow - 5 * kDay);
  correction(1, "draft_edit", kNow - 5 * kDay);
  correction(2, "todo_text", kNow - 20 * kDay);
  exec(pending_proposal_rows("todos_proposal"));
  auto got = reading([&](const store::Connection& conn) {
    return todo_learning::status(conn, store::AccountFilter::all(), kNow);
  });
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->corrections_total, 3U);
  EXPECT_EQ(got->corrections_since_last, 2U);
  EXPECT_EQ(got->threshold, 15U);
  EXPECT_EQ(got->last_run_at, contract::wire::Ts(kNow - 3'600'000));
  EXPECT_EQ(got->last_outcome, LearnOutcome::kFailed);
  ASSERT_TRUE(got->pending_notice.has_value());
  EXPECT_EQ(got->pending_notice->value(), 7);

  // Without a run whose answer was used every correction is new, one stamped at the clock's
  // first moment too.
  exec("DELETE FROM learning_run");
  correction(1, "todo_done", std::numeric_limits<std::int64_t>::min());
  got = reading([&](const store::Connection& conn) {
    return todo_learning::status(conn, store::AccountFilter::all(), kNow);
  });
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->corrections_total, 4U);
  EXPECT_EQ(got->corrections_since_last, 4U);
}

// Each group counts its labels against its own mark; the status shows the latest mark of all.
TEST_F(LearningOps, TrackStatusCountsEachGroupAgainstItsOwnMarkAndShowsTheLatest) {
  ASSERT_EQ(count("SELECT COUNT(DISTINCT context_group_id) FROM account"), 2);
  for (std::int64_t account : {1, 2}) {
    const auto sent = mail({.account = account,
                            .thread = "s" + std::to_string(account),
                            .at = kNow - kDay,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .subject = "Quote",
                            .to = {"buyer@client.example"}});
    ASSERT_TRUE(call("trackLearning.label", {{"messageId", sent.message}, {"verdict", "not_track"}})
                    .has_value());
  }
  // Group of account 1 took everything in; that of account 2 nothing yet.
  exec(
      "INSERT OR REPLACE INTO meta(key, value) SELECT 'ai.trackRulesThrough:g' || "
      "context_group_id, CASE id WHEN 1 THEN '" +
      std::to_string(kNow + kDay) + "' ELSE '1000' END FROM account");
  const json status = ok(call("trackLearning.status", json::object()));
  EXPECT_EQ(status["through"], kNow + kDay);
  EXPECT_EQ(status["labelsTotal"], 2);
  EXPECT_EQ(status["labelsSince"], 1);
  EXPECT_EQ(status["oldestLabel"], kNow);
  EXPECT_EQ(status["lastRunAt"], json());
  EXPECT_EQ(status["enabledSince"], json());
  // Runs of the same moment: the first group's wins, and an outcome text it does not know
  // reads as not enough. The earliest start of automatic tracking over all accounts shows.
  exec(
      "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) SELECT "
      "'track_rules', context_group_id, 50, 0, CASE id WHEN 1 THEN 'odd' ELSE 'proposed' END "
      "FROM account");
  exec(
      "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) SELECT "
      "'views', context_group_id, 90, 0, 'proposed' FROM account");
  exec(
      "INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '70'), ('ai.trackSince:2', "
      "'60')");
  const json later = ok(call("trackLearning.status", json::object()));
  EXPECT_EQ(later["lastRunAt"], 50) << later.dump();
  EXPECT_EQ(later["lastOutcome"], "not_enough") << later.dump();
  EXPECT_EQ(later["enabledSince"], 60) << later.dump();
}

// view.preview as one stream job: what its receiver gets, in order, with their numbers.
class PreviewOps : public LearningOps {
 protected:
  struct Run {
    std::vector<json> frames;
    std::vector<std::uint64_t> seqs;
    std::optional<json> done;
    std::optional<ApiError> error;
  };

  // Inbox mail of account 1, newest first by subject number.
  void inbox(int n) {
    for (int i = 0; i < n; ++i) {
      (void)mail({.thread = "p" + std::to_string(i),
                  .at = kNow - (i + 1) * 60'000,
                  .subject = "Invoice " + std::to_string(i),
                  .text = "Please pay invoice " + std::to_string(i)});
    }
  }
  void answers(const std::vector<bool>& yes) {
    for (bool y : yes) {
      anthropic_.answer(
          {.tool = "match_view",
           .tool_input = {json({{"yes", y}, {"confidence", 0.75}, {"why", "x"}}).dump()}});
    }
  }
  // Runs the stream; `on_frame` may cancel it.
  Run stream(json input,
             const std::function<void(const json&, const kernel::JobId&)>& on_frame = nullptr) {
    auto [sink, rx] = kernel::ChannelSink::make();
    auto id = dispatcher_->start_stream(kernel::Caller::ui("main"), "view.preview",
                                        std::move(input), sink);
    EXPECT_TRUE(id.has_value());
    Run out;
    const bool ended = ::orvel::testing::run_until(io_, [&] {
      while (auto item = rx.try_recv()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item->second)) {
          out.frames.push_back(*f->value);
          out.seqs.push_back(f->seq);
          if (on_frame) on_frame(*f->value, item->first);
        } else if (const auto* d = std::get_if<kernel::StreamDone>(&item->second)) {
          out.done = *d->value;
        } else if (const auto* e = std::get_if<kernel::StreamError>(&item->second)) {
          out.error = e->error;
        }
      }
      return out.done || out.error;
    });
    EXPECT_TRUE(ended);
    return out;
  }
  static std::vector<std::string> types(const Run& r) {
    std::vector<std::string> out;
    for (const auto& f : r.frames) out.push_back(f["type"]);
    return out;
  }
};

TEST_F(PreviewOps, FramesComeInOrderWithTheKernelsNumbers) {
  inbox(3);
  answers({true, false, true});
  const auto r = stream({{"prompt", "  Invoices to pay  "}, {"sampleSize", 3}});
  ASSERT_TRUE(r.done.has_value());
  EXPECT_EQ(types(r), (std::vector<std::string>{"cost", "match", "progress", "progress", "match",
                                                "progress", "done"}));
  EXPECT_EQ(r.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.frames[1]["item"]["subject"], "Invoice 0");
  EXPECT_EQ(r.frames[1]["item"]["sender"]["address"], "ann@example.com");
  EXPECT_FLOAT_EQ(r.frames[1]["item"]["confidence"].get<float>(), 0.75F);
  EXPECT_EQ(r.frames[4]["item"]["subject"], "Invoice 2");
  EXPECT_EQ(r.frames[5], json({{"type", "progress"}, {"done", 3}, {"total", 3}}));
  EXPECT_EQ((*r.done)["matched"], 2);
  EXPECT_EQ((*r.done)["sampled"], 3);
  EXPECT_EQ((*r.done)["costEstimateMicroUsd"], r.frames[0]["estimateMicroUsd"]);
  EXPECT_EQ(anthropic_.requests().back().json()["tool_choice"]["name"], "match_view");
}

TEST_F(PreviewOps, TheSampleSizeIsClampedAndAnEmptyInboxEndsAtOnce) {
  const auto empty = stream({{"prompt", "Invoices"}});
  ASSERT_TRUE(empty.done.has_value());
  EXPECT_EQ(types(empty), (std::vector<std::string>{"cost", "done"}));
  EXPECT_EQ(*empty.done, json({{"matched", 0}, {"sampled", 0}, {"costEstimateMicroUsd", 0}}));

  inbox(55);
  struct Case {
    json size;
    int sampled;
  };
  for (const auto& c : {Case{0, 1}, Case{nullptr, 20}, Case{500, 50}}) {
    answers(std::vector<bool>(static_cast<std::size_t>(c.sampled), false));
    json input = {{"prompt", "Invoices"}};
    if (!c.size.is_null()) input["sampleSize"] = c.size;
    const auto r = stream(input);
    ASSERT_TRUE(r.done.has_value()) << c.size;
    EXPECT_EQ((*r.done)["sampled"], c.sampled) << c.size;
  }
}

// Only accounts of the caller's scope, narrowed by the input's list, whose AI features are
// on give samples: an account switched off, one whose "ai.enabled" is false, and an empty
// list of accounts give none.
TEST_F(PreviewOps, OnlyAccountsInScopeWithAiOnAreSampled) {
  add_account(3);
  exec("UPDATE account SET ai_enabled = 1");
  for (int account = 1; account <= 3; ++account) {
    (void)mail({.account = account,
                .thread = "s" + std::to_string(account),
                .at = kNow - account * 60'000,
                .subject = "Invoice " + std::to_string(account),
                .text = "Please pay"});
  }
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 2");
  set("ai.enabled", false, 3);
  struct Case {
    const char* name;
    json accounts;
    std::vector<std::string> subjects;
  };
  const Case cases[] = {
      {"every account", nullptr, {"Invoice 1"}},           {"the account switched off", {2}, {}},
      {"the account whose setting is off", {3}, {}},       {"an empty list", json::array(), {}},
      {"both that are on and off", {1, 2}, {"Invoice 1"}},
  };
  for (const auto& c : cases) {
    answers(std::vector<bool>(c.subjects.size(), true));
    json input = {{"prompt", std::string("Invoices ") + c.name}, {"sampleSize", 10}};
    if (!c.accounts.is_null()) input["accountIds"] = c.accounts;
    const auto r = stream(input);
    ASSERT_TRUE(r.done.has_value()) << c.name;
    std::vector<std::string> matched;
    for (const auto& f : r.frames) {
      if (f["type"] == "match") matched.push_back(f["item"]["subject"]);
    }
    EXPECT_EQ(matched, c.subjects) << c.name;
    EXPECT_EQ((*r.done)["sampled"], c.subjects.size()) << c.name;
  }
}

// The rows read for a sample (twice the size and ten) are counted without wrapping, so a
// size near the 32-bit end still reads the Inbox.
TEST_F(PreviewOps, AHugeSampleSizeStillReadsTheInbox) {
  inbox(3);
  for (const std::uint32_t n : {2'147'483'643U, std::numeric_limits<std::uint32_t>::max()}) {
    auto got = reading([&](const store::Connection& c) {
      return prompt_views::sample(c, store::AccountFilter::all(), n);
    });
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->size(), 3U) << n;
  }
}

// Mail that speaks of a one-time code (in its subject, snippet or body) is never sampled, yet
// its rows count against the rows read: twice the size and ten.
TEST_F(PreviewOps, OneTimeCodeMailIsSkippedWithinTheRowsRead) {
  const std::string code = "Your verification code is 492011";
  for (int i = 0; i < 12; ++i) {
    const int where = i % 3;
    (void)mail({.thread = "c" + std::to_string(i),
                .at = kNow - (i + 1) * 60'000,
                .subject = where == 0 ? code : "Hello " + std::to_string(i),
                .snippet = where == 1 ? code : "",
                .text = where == 2 ? code : "Nothing to see"});
  }
  (void)mail({.thread = "plain", .at = kNow - 100 * 60'000, .subject = "Invoice", .text = "Pay"});
  struct Case {
    std::uint32_t n;
    std::size_t sampled;
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}}) {
    auto got = reading([&](const store::Connection& conn) {
      return prompt_views::sample(conn, store::AccountFilter::all(), c.n);
    });
    ASSERT_THAT(got, IsOk());
    ASSERT_EQ(got->size(), c.sampled) << c.n;
    if (c.sampled == 1) {
      EXPECT_EQ(got->front().subject, "Invoice");
    }
  }
}

TEST_F(PreviewOps, APromptOutsideItsLengthIsAFailedFrame) {
  inbox(5);
  // A blank prompt, after the sample was read.
  const auto r = stream({{"prompt", "   "}});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "view prompt must be 1\u20131000 characters");
  EXPECT_EQ(types(r), std::vector<std::string>{"failed"});
  EXPECT_EQ(r.frames[0]["error"]["code"], "VALIDATION_FAILED");
  EXPECT_EQ(anthropic_.count(), 0U);
  answers({false});
  EXPECT_TRUE(stream({{"prompt", std::string(1000, 'x')}, {"sampleSize", 0}}).done.has_value());
  EXPECT_EQ(stream({{"prompt", std::string(1001, 'x')}}).error->code, ErrorCode::kValidationFailed);
  // Characters, not bytes, are counted, and only the ends are trimmed: white space inside
  // counts as written.
  struct Case {
    std::string prompt;
    bool accepted;
  };
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\u00E9";
  const Case cases[] = {
      {"\u3000\t" + std::string(1000, 'x') + "\u00A0\n", true},
      {wide, true},
      {std::string(500, 'x') + "  " + std::string(499, 'x'), false},
      {std::string(500, 'x') + "\n\n" + std::string(499, 'x'), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) answers({false});
    const auto r = stream({{"prompt", c.prompt}, {"sampleSize", 0}});
    EXPECT_EQ(r.done.has_value(), c.accepted) << c.prompt.size();
    if (!c.accepted) {
      ASSERT_TRUE(r.error.has_value()) << c.prompt.size();
      EXPECT_EQ(r.error->code, ErrorCode::kValidationFailed);
    }
  }
}

// A match names its sender only when the message has one, and a failed frame carries the
// whole error the run ends with.
TEST_F(PreviewOps, AMatchWithoutASenderAndTheFailedFramesError) {
  inbox(1);
  exec("UPDATE message SET from_participant = NULL");
  answers({true});
  const auto r = stream({{"prompt", "Invoices without a sender"}, {"sampleSize", 1}});
  ASSERT_TRUE(r.done.has_value());
  ASSERT_EQ(types(r), (std::vector<std::string>{"cost", "match", "progress", "done"}));
  EXPECT_TRUE(r.frames[1]["item"]["sender"].is_null());
  EXPECT_EQ(r.frames[1]["item"]["subject"], "Invoice 0");

  const auto failed = stream({{"prompt", "\u2028\u3000"}});
  ASSERT_EQ(types(failed), std::vector<std::string>{"failed"});
  EXPECT_EQ(failed.frames[0]["error"],
            json({{"code", "VALIDATION_FAILED"},
                  {"message", "view prompt must be 1\u20131000 characters"},
                  {"details", nullptr},
                  {"retryable", false}}));
}

// The sample is read before the prompt is judged: when that read fails, a blank prompt
// gets the store's error and no frame at all.
// An input that does not read ends the stream with the schema refusal before any mail is
// read or any model is asked.
TEST_F(PreviewOps, AnInputThatDoesNotReadEndsTheStreamUnrun) {
  inbox(2);
  const json bad[] = {
      {{"prompt", "x"}, {"sampleSize", -1}},
      {{"prompt", "x"}, {"sampleSize", 4294967296LL}},
      {{"prompt", "x"}, {"sampleSize", 2.5}},
      {{"prompt", "x"}, {"extra", nullptr}},
      {{"sampleSize", 3}},
      json::array({"x"}),
      json::array({"x", nullptr, nullptr, nullptr}),
      {{"prompt", nullptr}},
  };
  for (const auto& input : bad) {
    const auto r = stream(input);
    ASSERT_TRUE(r.error.has_value()) << input.dump();
    EXPECT_EQ(r.error->code, ErrorCode::kValidationFailed) << input.dump();
    EXPECT_EQ(r.error->message, "input does not match the operation schema") << input.dump();
    EXPECT_THAT(r.frames, ::testing::IsEmpty()) << input.dump();
  }
  EXPECT_EQ(anthropic_.count(), 0U);
}

TEST_F(PreviewOps, AnUnreadableSampleComesBeforeTheBlankPrompt) {
  inbox(2);
  exec("DROP TABLE message_body");
  const auto r = stream({{"prompt", "   "}});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, ErrorCode::kInternal);
  EXPECT_THAT(r.frames, ::testing::IsEmpty());
  EXPECT_EQ(anthropic_.count(), 0U);
}

// An answer that does not read (a reason with a link) is no match and no failure.
TEST_F(PreviewOps, AnAnswerThatDoesNotReadIsNoMatch) {
  inbox(2);
  anthropic_.answer(
      {.tool = "match_view",
       .tool_input = {
           json({{"yes", true}, {"confidence", 0.9}, {"why", "see https://x.example"}}).dump()}});
  answers({true});
  const auto r = stream({{"prompt", "Invoices"}, {"sampleSize", 2}});
  ASSERT_TRUE(r.done.has_value());
  EXPECT_EQ(types(r), (std::vector<std::string>{"cost", "progress", "match", "progress", "done"}));
  EXPECT_EQ(r.frames[2]["item"]["subject"], "Invoice 1");
  EXPECT_EQ((*r.done)["matched"], 1);
  EXPECT_EQ((*r.done)["sampled"], 2);
}

// An answer the model layer already refuses against the tool's schema (out of range or
// incomplete) is no match either: the run goes on to the next message.
TEST_F(PreviewOps, AnAnswerOutsideTheToolSchemaIsNoMatch) {
  inbox(2);
  struct Case {
    const char* name;
    json input;
  };
  const Case cases[] = {
      {"confidence past one", {{"yes", true}, {"confidence", 1.5}, {"why", "x"}}},
      {"confidence below zero", {{"yes", true}, {"confidence", -0.25}, {"why", "x"}}},
      {"no yes", {{"confidence", 0.9}, {"why", "x"}}},
      {"no confidence", {{"yes", true}, {"why", "x"}}},
  };
  for (const auto& c : cases) {
    anthropic_.answer({.tool = "match_view", .tool_input = {c.input.dump()}});
    answers({true});
    // A prompt of its own per case, so no answer of an earlier case comes from the cache.
    const auto r = stream({{"prompt", std::string("Invoices, ") + c.name}, {"sampleSize", 2}});
    if (!r.done) {
      ADD_FAILURE() << c.name << " " << json(types(r)).dump();
      continue;
    }
    EXPECT_EQ(types(r), (std::vector<std::string>{"cost", "progress", "match", "progress", "done"}))
        << c.name;
    EXPECT_EQ((*r.done)["matched"], 1) << c.name;
    EXPECT_EQ((*r.done)["sampled"], 2) << c.name;
  }
}

TEST_F(PreviewOps, ACancelledRunKeepsWhatItSent) {
  inbox(5);
  answers({true, false, true});
  anthropic_.answer({.tool = "match_view",
                     .tool_input = {R"({"yes": true, "confidence": 0.5, "why": "x"})"},
                     .gap = std::chrono::milliseconds(300)});
  const auto r = stream(
      {{"prompt", "Invoices"}, {"sampleSize", 5}}, [&](const json& f, const kernel::JobId& id) {
        if (f["type"] == "progress" && f["done"] == 3) {
          EXPECT_TRUE(dispatcher_->cancel_stream(kernel::Caller::ui("main"), id).has_value());
        }
      });
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, ErrorCode::kCancelled);
  EXPECT_EQ(types(r), (std::vector<std::string>{"cost", "match", "progress", "progress", "match",
                                                "progress", "failed"}));
}

TEST_F(PreviewOps, AModelErrorInTheMiddleEndsTheRun) {
  inbox(5);
  answers({true});
  anthropic_.answer({.status = 400,
                     .error_body = R"({"type":"error","error":{"type":)"
                                   R"("invalid_request_error","message":"no"}})"});
  const auto r = stream({{"prompt", "Invoices"}, {"sampleSize", 3}});
  ASSERT_TRUE(r.error.has_value()) << json(types(r)).dump();
  EXPECT_EQ(types(r), (std::vector<std::string>{"cost", "match", "progress", "failed"}));
  EXPECT_EQ(r.frames.back()["error"]["code"], contract::error::wire_name(r.error->code));
}

// The first answer is billed far past the day's budget, so the LLM service itself refuses
// the second call before the provider: the match already sent stands, then "failed".
TEST_F(PreviewOps, ABudgetSpentInTheMiddleEndsTheRunWithTheBudgetError) {
  inbox(5);
  anthropic_.answer(
      {.tool = "match_view",
       .tool_input = {json({{"yes", true}, {"confidence", 0.9}, {"why", "x"}}).dump()},
       .output_tokens = 500'000'000});
  answers({true, true});
  const auto r = stream({{"prompt", "Invoices"}, {"sampleSize", 3}});
  ASSERT_TRUE(r.error.has_value()) << json(types(r)).dump();
  EXPECT_EQ(r.error->code, ErrorCode::kLlmBudgetExceeded);
  EXPECT_EQ(r.error->message, "llm budget exceeded");
  EXPECT_EQ(types(r), (std::vector<std::string>{"cost", "match", "progress", "failed"}));
  EXPECT_EQ(r.frames.back()["error"]["code"], "LLM_BUDGET_EXCEEDED");
  EXPECT_EQ(anthropic_.count(), 1U);
}

// A plain move proposes routing the sender once; decisions into two views withdraw it.
TEST_F(LearningOps, APlainMoveProposesASenderRuleUntilTheDecisionsDisagree) {
  std::vector<Stored> shop;
  for (int i = 0; i < 3; ++i) {
    shop.push_back(mail(
        {.thread = "s" + std::to_string(i), .at = kNow - i * kDay, .from = "news@shop.example"}));
    place(shop.back(), "primary", "llm");
  }
  const auto pending = [&] {
    return texts(
        "SELECT why FROM suggestion WHERE kind = 'create_sender_rule' AND status = "
        "'pending'");
  };
  ASSERT_THAT(move({shop[0]}, "notifications"), IsOk());
  ASSERT_EQ(pending().size(), 1U);
  EXPECT_TRUE(pending()[0].starts_with("Always route news@shop.example to ")) << pending()[0];
  ASSERT_THAT(move({shop[1]}, "notifications"), IsOk());
  EXPECT_EQ(pending().size(), 1U);  // the same proposal is not made twice
  ASSERT_THAT(move({shop[2]}, "other"), IsOk());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM suggestion WHERE status = 'superseded'"), 1);
}

// The sender of a list whose id no rule could take (empty once normalised, or longer than a
// matcher may be) is still looked up for rejected proposals: the move goes through.
TEST_F(LearningOps, AMoveOfMailFromAListNoRuleCanNameStillGoesThrough) {
  const std::vector<std::string> lists = {"<>", "<" + std::string(600, 'l') + ".example>"};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto m = mail({.thread = "odd" + std::to_string(i), .list_id = lists[i]});
    place(m, "primary", "llm");
    EXPECT_THAT(move({m}, "notifications"), IsOk()) << lists[i].size();
  }
}

// The other categories the model leaned to: scored ones only, clamped, highest first, ties
// in the fixed order.
TEST(TeachAlternatives, ScoredCategoriesComeHighestFirst) {
  const auto scores = [](json cats) { return std::optional<std::string>(cats.dump()); };
  const json yes = {{"yes", true}, {"confidence", 0.7}, {"why", ""}};
  struct Case {
    std::optional<std::string> scores;
    std::string picked;
    std::vector<std::pair<std::string, float>> want;
  };
  const json base = {
      {"primary", yes},
      {"notifications", json::object({{"yes", false}, {"confidence", 0.0}, {"why", ""}})},
      {"paper_trail", {{"yes", false}, {"confidence", 0}, {"why", ""}}},
      {"bullshit", {{"yes", false}, {"confidence", 0}, {"why", ""}}},
      {"spam", {{"yes", true}, {"confidence", 1.5}, {"why", "x"}}},
      {"other", yes}};
  const std::vector<Case> cases = {
      {scores(base), "primary", {{"spam", 1.0F}, {"other", 0.7F}}},
      {std::nullopt, "primary", {}},
      {std::string("not json"), "primary", {}},
      // Equal scores keep the fixed order; a negative zero sorts below zero.
      {scores({{"primary", yes},
               {"notifications", {{"yes", false}, {"confidence", 0.4}, {"why", "n"}}},
               {"paper_trail", {{"yes", false}, {"confidence", -0.0}, {"why", "p"}}},
               {"bullshit", {{"yes", false}, {"confidence", 0.0}, {"why", "b"}}},
               {"spam", {{"yes", false}, {"confidence", 0}, {"why", ""}}},
               {"other", {{"yes", false}, {"confidence", 0.4}, {"why", "o"}}}}),
       "primary",
       {{"other", 0.4F}, {"notifications", 0.4F}, {"bullshit", 0.0F}, {"paper_trail", 0.0F}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, float>> got;
    for (const auto& v : teach::alternatives(c.scores, c.picked)) {
      got.emplace_back(v.view, v.confidence.value_or(-1));
    }
    EXPECT_EQ(got, c.want) << c.scores.value_or("none");
  }
}

// The Teach AI list pages through what the model or a rule placed, by filter, with the
// owner's latest decision, and refuses a cursor it cannot read.
TEST_F(LearningOps, TheTeachListPagesThroughPlacementsWithTheOwnersDecision) {
  const auto ai = mail({.thread = "ai", .at = kNow - 1000, .subject = "ai"});
  place(ai, "bullshit", "llm", false, std::string("looks like a promotion"));
  const auto rule = mail({.thread = "rule", .at = kNow - 2000, .subject = "rule"});
  place(rule, "notifications", "rule");
  const auto user = mail({.thread = "user", .at = kNow - 3000, .subject = "user"});
  place(user, "other", "user");
  exec(
      "INSERT INTO view_decision(id, account_id, message_id, conversation_id, source, "
      "ai_view, user_view, created_at) VALUES (9, 1, " +
      std::to_string(ai.message) + ", " + std::to_string(ai.conversation) +
      ", 'sort', 'bullshit', 'bullshit', 5)");
  exec(
      "INSERT INTO feedback(account_id, kind, from_value, note, created_at) VALUES (1, "
      "'teach_note', 'decision:9', 'always junk', 6)");

  const auto subjects = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& i : page["items"]) out.push_back(i["thread"]["subject"]);
    return out;
  };
  json page = ok(call("learning.decided", json::object()));
  EXPECT_EQ(subjects(page), (std::vector<std::string>{"ai", "rule", "user"}));
  EXPECT_EQ(page["nextCursor"], json());
  EXPECT_GT(page["rev"].get<std::int64_t>(), 0);
  const json& first = page["items"][0];
  EXPECT_EQ(first["aiView"], "bullshit");
  EXPECT_EQ(first["decidedBy"], "llm");
  EXPECT_EQ(first["why"], "looks like a promotion");
  EXPECT_EQ(first["review"]["decisionId"], 9);
  EXPECT_EQ(first["review"]["source"], "sort");
  EXPECT_EQ(first["review"]["note"], "always junk");
  EXPECT_EQ(page["items"][2]["aiView"], json());

  EXPECT_EQ(subjects(ok(call("learning.decided", {{"by", "ai"}}))), std::vector<std::string>{"ai"});
  EXPECT_EQ(subjects(ok(call("learning.decided", {{"by", "rule"}}))),
            std::vector<std::string>{"rule"});
  page = ok(call("learning.decided", {{"limit", 0}}));
  EXPECT_EQ(subjects(page), std::vector<std::string>{"ai"});
  ASSERT_TRUE(page["nextCursor"].is_string());
  page = ok(call("learning.decided", {{"limit", 1}, {"cursor", page["nextCursor"]}}));
  EXPECT_EQ(subjects(page), std::vector<std::string>{"rule"});

  for (const char* bad :
       {"12", "12:", ":5", "1a:5", "12:5:7", "+-12:5", "12:+-5", "-:5", "9223372036854775808:5",
        "12:-9223372036854775809", " 12:5", "12:5\u00a0", "\uff11\uff12:5"}) {
    const auto got = call("learning.decided", {{"cursor", bad}});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, "bad cursor") << bad;
  }
  for (const char* good :
       {"12:5", "+12:-5", "-9223372036854775808:9223372036854775807", "007:-0"}) {
    EXPECT_TRUE(call("learning.decided", {{"cursor", good}}).has_value()) << good;
  }
}

// Who placed the mail, as the list names it and as each filter keeps it; the model's view of
// an urgent primary message and of its spam.
TEST_F(LearningOps, TheTeachListNamesWhoPlacedEachMessage) {
  struct Case {
    const char* by;
    const char* category;
    bool urgent;
    json decided_by;
    json ai_view;
  };
  const std::vector<Case> cases = {
      {"rule", "notifications", false, "rule", json()},
      {"llm", "primary", true, "llm", "urgent"},
      {"ai", "ai_spam", false, "llm", "spam"},
      {"user", "other", false, "user", json()},
      {"gate", "notifications", false, "gate", json()},
      {"vip", "primary", false, "vip", json()},
      {"fallback", "notifications", false, "fallback", json()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto m = mail({.thread = cases[i].by,
                         .at = kNow - 1000 * static_cast<std::int64_t>(i + 1),
                         .subject = cases[i].by});
    place(m, cases[i].category, cases[i].by, cases[i].urgent);
  }
  const auto listed = [&](const json& filter) {
    std::vector<std::string> out;
    const json got = ok(call("learning.decided", filter));
    for (const auto& i : got["items"]) {
      out.push_back(i["thread"]["subject"]);
    }
    return out;
  };
  const json page = ok(call("learning.decided", json::object()));
  ASSERT_EQ(page["items"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(page["items"][i]["decidedBy"], cases[i].decided_by) << cases[i].by;
    EXPECT_EQ(page["items"][i]["aiView"], cases[i].ai_view) << cases[i].by;
  }
  EXPECT_EQ(listed({{"by", "ai"}}), (std::vector<std::string>{"llm", "ai"}));
  EXPECT_EQ(listed({{"by", "rule"}}), (std::vector<std::string>{"rule", "vip"}));
}

// The list is about a conversation's latest inbound message: the owner's own later mail and
// a deleted newer message are passed over, and of two sent at once the later stored counts,
// also for the filter the query narrows by.
TEST_F(LearningOps, TheTeachListJudgesTheLatestInboundMessage) {
  const auto older = mail({.thread = "mixed", .at = kNow - 3000, .subject = "mixed"});
  const auto gone = mail({.thread = "mixed", .at = kNow - 2000, .subject = "mixed"});
  const auto mine = mail({.thread = "mixed",
                          .at = kNow - 1000,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .subject = "mixed"});
  place(mine, "primary", "rule");
  place(gone, "other", "rule");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.message));
  place(older, "bullshit", "llm");
  const auto first = mail({.thread = "tie", .at = kNow - 5000, .subject = "tie"});
  const auto second = mail({.thread = "tie", .at = kNow - 5000, .subject = "tie"});
  place(first, "bullshit", "llm");
  place(second, "notifications", "rule");

  struct Case {
    const char* by;
    std::vector<std::pair<std::int64_t, std::string>> want;  // message and who placed it
  };
  const std::vector<Case> cases = {
      {"all", {{older.message, "llm"}, {second.message, "rule"}}},
      {"ai", {{older.message, "llm"}}},
      {"rule", {{second.message, "rule"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::int64_t, std::string>> got;
    const json page = ok(call("learning.decided", {{"by", c.by}}));
    for (const auto& i : page["items"]) {
      got.emplace_back(i["messageId"].get<std::int64_t>(), i["decidedBy"].get<std::string>());
    }
    EXPECT_EQ(got, c.want) << c.by;
  }
}

// The placement's reason is shown whenever the stored text is not blank, cleaned and cut to
// 140 characters; only a missing or blank text shows none, for a rule's placement too.
TEST_F(LearningOps, TheTeachListShowsEveryReasonThatIsNotBlank) {
  struct Case {
    const char* name;
    std::optional<std::string> why;
    json want;
  };
  const std::string long_why(200, 'w');
  const std::vector<Case> cases = {
      {"none", std::nullopt, json()},
      {"blank in other scripts", std::string("\u3000\u00a0\u2028 "), json()},
      {"invisible only", std::string("\u200b"), ""},
      {"trimmed", std::string("\u3000spam\u00a0"), "spam"},
      {"cut", long_why, std::string(139, 'w') + "\u2026"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto m = mail({.thread = "why" + std::to_string(i),
                         .at = kNow - 1000 * static_cast<std::int64_t>(i + 1),
                         .subject = cases[i].name});
    place(m, "notifications", "rule", false, cases[i].why);
  }
  const json page = ok(call("learning.decided", json::object()));
  ASSERT_EQ(page["items"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(page["items"][i]["why"], cases[i].want) << cases[i].name;
  }
}

// With ccOnly the list keeps the owner's personal Cc mail: a mailing list's Cc is left out,
// group mail stays. A scan that passes over a thousand conversations stops there and hands
// back a cursor, even with fewer items than asked for.
TEST_F(LearningOps, TheCcOnlyTeachListKeepsPersonalCcMailAndStopsAfterAThousand) {
  std::vector<std::string> crowd;
  for (int i = 0; i < 10; ++i) crowd.push_back("p" + std::to_string(i) + "@example.org");
  const auto listed = mail({.thread = "list",
                            .at = kNow - 4000,
                            .subject = "list",
                            .list_id = "<team.example>",
                            .to = {"x@example.org"},
                            .cc = {"owner1@example.com"}});
  const auto group = mail({.thread = "group",
                           .at = kNow - 3000,
                           .subject = "group",
                           .to = crowd,
                           .cc = {"owner1@example.com"}});
  const auto plain = mail({.thread = "plain",
                           .at = kNow - 2000,
                           .subject = "plain",
                           .to = {"x@example.org"},
                           .cc = {"owner1@example.com"}});
  const auto direct = mail({.thread = "direct",
                            .at = kNow - 1000,
                            .subject = "direct",
                            .to = {"owner1@example.com"},
                            .cc = {"x@example.org"}});
  for (const auto& m : {listed, group, plain, direct}) place(m, "other", "llm");
  const auto subjects = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& i : page["items"]) out.push_back(i["thread"]["subject"]);
    return out;
  };
  EXPECT_EQ(subjects(ok(call("learning.decided", json::object()))),
            (std::vector<std::string>{"direct", "plain", "group", "list"}));
  json page = ok(call("learning.decided", {{"ccOnly", true}}));
  EXPECT_EQ(subjects(page), (std::vector<std::string>{"plain", "group"}));
  EXPECT_EQ(page["nextCursor"], json());

  // Newer Cc mail that never reaches the owner through Cc: examined, never listed.
  std::vector<Letter> others;
  for (int i = 0; i < 1005; ++i) {
    others.push_back({.thread = "o" + std::to_string(i),
                      .at = kNow - 900 + i,
                      .subject = "o",
                      .to = {"owner1@example.com"},
                      .cc = {"x@example.org"}});
  }
  const auto stored = mails(others);
  ASSERT_EQ(stored.size(), others.size());
  for (const auto& s : stored) place(s, "other", "llm");
  page = ok(call("learning.decided", {{"ccOnly", true}}));
  EXPECT_THAT(subjects(page), ::testing::IsEmpty());
  // The thousandth newest of the 1005: the one sent at kNow - 900 + 5.
  const auto sixth = stored[5];
  EXPECT_EQ(page["nextCursor"],
            std::to_string(kNow - 900 + 5) + ":" + std::to_string(sixth.conversation));
  page = ok(call("learning.decided", {{"ccOnly", true}, {"cursor", page["nextCursor"]}}));
  EXPECT_EQ(subjects(page), (std::vector<std::string>{"plain", "group"}));
  EXPECT_EQ(page["nextCursor"], json());
}

// Each item's own reading of its message: the owner's place among the recipients, and the
// model's other leanings only for the model's own placement, scored against the pick after
// its spam rename; a rule's stored scores and confidence are not shown.
TEST_F(LearningOps, TheTeachListReadsTheOwnersPlaceAndTheModelsLeanings) {
  const std::string scores = R"({"primary":{"yes":false,"confidence":0.2,"why":""},)"
                             R"("notifications":{"yes":false,"confidence":0.6,"why":""},)"
                             R"("paper_trail":{"yes":false,"confidence":0,"why":""},)"
                             R"("bullshit":{"yes":false,"confidence":0,"why":""},)"
                             R"("spam":{"yes":true,"confidence":0.9,"why":"x"},)"
                             R"("deliveries":{"yes":false,"confidence":0,"why":""},)"
                             R"("other":{"yes":false,"confidence":0,"why":""}})";
  struct Case {
    const char* name;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    const char* category;
    const char* by;
    const char* role;
    std::vector<std::pair<std::string, int>> alternatives;  // scores in thousandths
    int confidence;                                         // -1: none
  };
  const std::vector<Case> cases = {
      {"to",
       {"owner1@example.com"},
       {},
       "ai_spam",
       "llm",
       "to",
       {{"notifications", 600}, {"primary", 200}},
       500},
      {"cc",
       {"x@example.org"},
       {"owner1@example.com"},
       "primary",
       "ai",
       "cc",
       {{"spam", 900}, {"notifications", 600}},
       500},
      {"neither", {"x@example.org"}, {}, "other", "rule", "other", {}, -1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto m = mail({.thread = cases[i].name,
                         .at = kNow - 1000 * static_cast<std::int64_t>(i + 1),
                         .subject = cases[i].name,
                         .to = cases[i].to,
                         .cc = cases[i].cc});
    place(m, cases[i].category, cases[i].by);
    exec("UPDATE classification SET confidence = 0.5, scores_json = '" + scores +
         "' WHERE message_id = " + std::to_string(m.message));
  }
  const auto thousandths = [](const json& v) {
    return v.is_null() ? -1 : static_cast<int>(std::lround(v.get<double>() * 1000));
  };
  const json page = ok(call("learning.decided", json::object()));
  ASSERT_EQ(page["items"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& item = page["items"][i];
    EXPECT_EQ(item["thread"]["subject"], cases[i].name);
    EXPECT_EQ(item["ownerRole"], cases[i].role) << cases[i].name;
    std::vector<std::pair<std::string, int>> leanings;
    for (const auto& a : item["alternatives"]) {
      leanings.emplace_back(a["view"], thousandths(a["confidence"]));
    }
    EXPECT_EQ(leanings, cases[i].alternatives) << cases[i].name;
    EXPECT_EQ(thousandths(item["confidence"]), cases[i].confidence) << cases[i].name;
  }
}

// Without a cursor nothing is passed over: a conversation at the clock's far end with the
// largest id there is is listed first.
TEST_F(LearningOps, TheFirstTeachPageStartsPastTheFarEnd) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto near = mail({.thread = "near", .at = kNow - 1000, .subject = "near"});
  place(near, "other", "rule");
  exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (" + std::to_string(kMax - 1) +
       ", 1, 'pad')");
  const auto far = mail({.thread = "far", .at = kNow, .subject = "far"});
  ASSERT_EQ(far.conversation, kMax);
  place(far, "other", "rule");
  exec("UPDATE conv_index SET last_inbound_at = " + std::to_string(kMax) +
       " WHERE conversation_id = " + std::to_string(kMax));
  const json page = ok(call("learning.decided", json::object()));
  std::vector<std::string> subjects;
  for (const auto& i : page["items"]) subjects.push_back(i["thread"]["subject"]);
  EXPECT_EQ(subjects, (std::vector<std::string>{"far", "near"}));
}

// Page sizes at their bounds, conversations that share an instant paged one by one, the
// model's confidence held to [0, 1], the newest decision and note, and a conversation whose
// latest inbound message was never placed.
TEST_F(LearningOps, TheTeachListAtItsPageBoundsAndTies) {
  std::vector<Letter> letters;
  for (int i = 0; i < 205; ++i) {
    letters.push_back({.thread = "p" + std::to_string(i), .at = kNow - 10'000 + i, .subject = "p"});
  }
  const auto stored = mails(letters);
  for (const auto& m : stored) place(m, "other", "rule");
  const auto key = [&](std::size_t i) {
    return std::to_string(kNow - 10'000 + static_cast<std::int64_t>(i)) + ":" +
           std::to_string(stored[i].conversation);
  };
  json page = ok(call("learning.decided", json::object()));
  EXPECT_EQ(page["items"].size(), 100u);
  EXPECT_EQ(page["nextCursor"], key(105));
  page = ok(call("learning.decided", {{"limit", 500}}));
  EXPECT_EQ(page["items"].size(), 200u);
  EXPECT_EQ(page["nextCursor"], key(5));
  page = ok(call("learning.decided", {{"limit", 200}, {"cursor", page["nextCursor"]}}));
  EXPECT_EQ(page["items"].size(), 5u);
  EXPECT_EQ(page["nextCursor"], json());
  page = ok(call("learning.decided", {{"limit", 5}, {"cursor", key(5)}}));
  EXPECT_EQ(page["items"].size(), 5u);
  EXPECT_EQ(page["nextCursor"], json()) << "exactly the limit left: no further page";

  // Three conversations at one instant, newer than all of the above.
  std::vector<Stored> tied;
  for (const char* t : {"tie-a", "tie-b", "tie-c"}) {
    tied.push_back(mail({.thread = t, .at = kNow, .subject = t}));
    place(tied.back(), "primary", "llm");
  }
  exec("UPDATE classification SET confidence = 1.5 WHERE message_id = " +
       std::to_string(tied[2].message));
  exec("UPDATE classification SET confidence = -0.25 WHERE message_id = " +
       std::to_string(tied[1].message));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int i = 0; i < 3; ++i) {
    json in = {{"limit", 1}};
    if (cursor) in["cursor"] = *cursor;
    page = ok(call("learning.decided", in));
    ASSERT_EQ(page["items"].size(), 1u);
    seen.push_back(page["items"][0]["thread"]["subject"]);
    cursor = page["nextCursor"].get<std::string>();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"tie-c", "tie-b", "tie-a"}));
  EXPECT_EQ(*cursor, std::to_string(kNow) + ":" + std::to_string(tied[0].conversation));
  page = ok(call("learning.decided", {{"limit", 3}}));
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_EQ(page["items"][0]["confidence"], 1.0);
  EXPECT_EQ(page["items"][1]["confidence"], 0.0);
  EXPECT_EQ(page["items"][2]["confidence"], json());

  // The newest decision wins (a tie on created_at goes to the larger id) and the newest note
  // of that decision is its comment.
  const auto& m = tied[2];
  for (const auto& [id, source, at] :
       {std::tuple{20, "sort", 7}, std::tuple{21, "move", 7}, std::tuple{19, "review", 6}}) {
    exec(
        "INSERT INTO view_decision(id, account_id, message_id, conversation_id, source, "
        "ai_view, user_view, created_at) VALUES (" +
        std::to_string(id) + ", 1, " + std::to_string(m.message) + ", " +
        std::to_string(m.conversation) + ", '" + source + "', 'primary', 'v" + std::to_string(id) +
        "', " + std::to_string(at) + ")");
  }
  for (const char* note : {"first", "second"}) {
    exec(
        "INSERT INTO feedback(account_id, kind, from_value, note, created_at) VALUES (1, "
        "'teach_note', 'decision:21', '" +
        std::string(note) + "', 9)");
  }
  exec(
      "INSERT INTO feedback(account_id, kind, from_value, note, created_at) VALUES (1, "
      "'teach_note', 'decision:20', 'other decision', 10)");
  page = ok(call("learning.decided", {{"limit", 1}}));
  const json& review = page["items"][0]["review"];
  EXPECT_EQ(review["decisionId"], 21);
  EXPECT_EQ(review["view"], "v21");
  EXPECT_EQ(review["source"], "move");
  EXPECT_EQ(review["at"], 7);
  EXPECT_EQ(review["note"], "second");
  EXPECT_EQ(page["items"][0]["ownerRole"], "other");

  // A newer inbound message without a placement hides the older placed one.
  (void)mail({.thread = "tie-c", .at = kNow + 1, .subject = "tie-c"});
  page = ok(call("learning.decided", {{"limit", 1}}));
  EXPECT_EQ(page["items"][0]["thread"]["subject"], "tie-b");
}

// Sender profiles decide which entries an answer may hold.
TEST(NoteLanguage, ShortNotesAreJudgedByTheirLettersOnly) {
  // Too short for the detector: the letters decide, and dashes, quotes and digits are none.
  const std::pair<const char*, const char*> cases[] = {
      {"Bills \u2014 \u201cpaid\u201d", "en"},
      {"\u0414\u0430 \u2014 \u00ab\u043e\u043a\u00bb", "ru"},
      {"\u0408\u0435\u0441, \u2116 5", "sr"},
      {"\u0404 \u2026 \u0442\u0430\u043a", "uk"},
      {"Caf\u00e9 \u2014 ok", ""},
      {"\u2014 42 \u2026", ""},
      // Letters of the Cyrillic supplement block are Cyrillic too.
      {"\u0525\u0430\u0525\u0430", "ru"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(learning::note_language(text), want) << text;
}

TEST(ViewsLearningProfiles, VerdictsFollowTheMailOfTheSender) {
  using learning::NoRule;
  const auto line = [](std::string sender, std::string view, std::string kind = "newsletter",
                       std::string role = "to", std::string name = "Shop") {
    learning::Line l;
    l.sender = sender;
    l.domain = sender.substr(sender.find('@') + 1);
    l.owner_view = std::move(view);
    l.kind = std::move(kind);
    l.role = std::move(role);
    l.display_name = std::move(name);
    return l;
  };
  const auto placement = [](std::string sender, std::string kind, std::string role = "to",
                            std::string name = "Shop") {
    learning::Placement p;
    p.sender = sender;
    p.domain = sender.substr(sender.find('@') + 1);
    p.kind = std::move(kind);
    p.role = std::move(role);
    p.display_name = std::move(name);
    p.view = "primary";
    return p;
  };
  struct Case {
    std::string name;
    learning::Input in;
    learning::ProfileKind kind;
    std::string value;
    std::variant<std::string, NoRule> want;
  };
  std::vector<Case> cases;
  {
    learning::Input in;
    for (int i = 0; i < 3; ++i) in.lines.push_back(line("n@shop.example", "notifications"));
    for (int i = 0; i < 10; ++i) in.placements.push_back(placement("n@shop.example", "newsletter"));
    cases.push_back({"rule", in, learning::ProfileKind::kSender, "n@shop.example",
                     std::string("notifications")});
    for (int i = 0; i < 3; ++i) in.placements[i].kind = "receipt";
    cases.push_back(
        {"other kinds", in, learning::ProfileKind::kSender, "n@shop.example", NoRule::kOtherKinds});
  }
  {
    learning::Input in;
    in.lines.push_back(line("n@shop.example", "notifications"));
    in.lines.push_back(line("n@shop.example", "bullshit"));
    cases.push_back({"several views", in, learning::ProfileKind::kSender, "n@shop.example",
                     NoRule::kSeveralViews});
    in.lines.pop_back();
    cases.push_back(
        {"too few", in, learning::ProfileKind::kSender, "n@shop.example", NoRule::kTooFew});
    in.lines.push_back(line("n@shop.example", "notifications"));
    cases.push_back(
        {"one address", in, learning::ProfileKind::kDomain, "shop.example", NoRule::kOneAddress});
  }
  {
    learning::Input in;
    for (int i = 0; i < 2; ++i) {
      in.lines.push_back(line("team@list.example", "other", "personal", "cc",
                              "Author " + std::to_string(i) + " via Team"));
    }
    for (int i = 0; i < 10; ++i) {
      in.placements.push_back(placement("team@list.example", "personal", "cc",
                                        "Author " + std::to_string(i % 5) + " via Team"));
    }
    cases.push_back({"many authors", in, learning::ProfileKind::kSender, "team@list.example",
                     NoRule::kManyAuthors});
  }
  // The shares are inclusive: other kinds in a fifth of the mail refuse a rule, and decisions
  // on half of a group's mail make one.
  {
    learning::Input in;
    for (int i = 0; i < 3; ++i) in.lines.push_back(line("n@shop.example", "notifications"));
    for (int i = 0; i < 7; ++i) {
      in.placements.push_back(placement("n@shop.example", i < 2 ? "receipt" : "newsletter"));
    }
    cases.push_back({"other kinds in a fifth", in, learning::ProfileKind::kSender, "n@shop.example",
                     NoRule::kOtherKinds});
    in.placements.push_back(placement("n@shop.example", "newsletter"));
    cases.push_back({"other kinds below a fifth", in, learning::ProfileKind::kSender,
                     "n@shop.example", std::string("notifications")});
  }
  {
    learning::Input in;
    for (int i = 0; i < 2; ++i) {
      in.lines.push_back(line("team@list.example", "other", "personal", "to",
                              "Author " + std::to_string(i) + " via Team"));
    }
    for (int i = 0; i < 2; ++i) {
      in.placements.push_back(placement("team@list.example", "personal", "to",
                                        "Author " + std::to_string(i + 2) + " via Team"));
    }
    cases.push_back({"decisions on half of a group's mail", in, learning::ProfileKind::kSender,
                     "team@list.example", std::string("other")});
    in.placements.push_back(placement("team@list.example", "personal", "to", "Author 9 via Team"));
    cases.push_back({"decisions on less than half", in, learning::ProfileKind::kSender,
                     "team@list.example", NoRule::kManyAuthors});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.profile(c.kind, c.value).verdict, c.want) << c.name;
  }
}

// The profile line: counts by view, kind and role, the authors only when several, and the
// verdict; mail not yet classified counts under the empty view.
TEST(ViewsLearningProfiles, TheProfileLineNamesItsCountsAndVerdict) {
  learning::Input in;
  for (const char* name : {"\"\u00d6LAF\"", "\u00f6laf"}) {
    learning::Line l;
    l.sender = "c@x.example";
    l.domain = "x.example";
    l.owner_view = "notifications";
    l.kind = "newsletter";
    l.role = "cc";
    l.display_name = name;
    in.lines.push_back(l);
  }
  for (const char* view : {"", "", "notifications"}) {
    learning::Placement p;
    p.sender = "c@x.example";
    p.domain = "x.example";
    p.view = view;
    p.kind = "newsletter";
    p.role = std::string(view).empty() ? "to" : "cc";
    p.display_name = "\u00d6laf";
    in.placements.push_back(p);
  }
  EXPECT_EQ(in.profile(learning::ProfileKind::kSender, "c@x.example").text(),
            "sender (c@x.example): decided notifications 2 \u00b7 other mail:  2, notifications 1 "
            "\u00b7 kinds: newsletter 5 \u00b7 roles: cc 3, to 2 \u00b7 verdict: no rule (also "
            "writes to the owner directly, he decided only copies)");
}

// An author is the display name lower-cased, before any " via ", without quotes and blanks
// of any kind around it: typographic quotation marks are quotes as the straight ones are.
TEST(ViewsLearningProfiles, AuthorsAreTheNamesWithoutTheirQuotesAndBlanks) {
  learning::Input in;
  for (const char* name : {"Ann", "\u00a0\"ANN\"\u3000", "'ann' via Team", "\tAnn\u2007",
                           "\u00abAnn\u00bb", "\u201cANN\u201d\u00a0", "\u201eAnn\u201c",
                           "\u2018ann\u2019 via Team", "\u300c\"Ann\"\u300d"}) {
    learning::Line l;
    l.sender = "team@x.example";
    l.domain = "x.example";
    l.owner_view = "other";
    l.display_name = name;
    in.lines.push_back(l);
  }
  const auto p = in.profile(learning::ProfileKind::kSender, "team@x.example");
  EXPECT_EQ(p.authors, 1U);
  EXPECT_TRUE(p.via_group);
}

// The texts a views run sends: decision lines, per-view evidence and the owner's comments.
TEST(ViewsLearningTexts, LinesEvidenceAndCommentsReadAsTheModelSeesThem) {
  learning::Line plain;
  plain.sender = "a@x.example";
  plain.domain = "x.example";
  plain.subject = "Hello";
  plain.owner_view = "primary";
  plain.kind = "personal";
  EXPECT_EQ(plain.text(), "a@x.example | x.example | - | Hello : - -> primary");
  learning::Line full = plain;
  full.list_id = "news.x.example";
  full.model_view = "bullshit";
  full.placed_by = "ai";
  full.role = "cc";
  full.kind = "newsletter";
  full.review = true;
  full.comment = "see https://x.example/why  I read these www.x.example daily";
  full.written_to = true;
  EXPECT_EQ(full.text(),
            "a@x.example | x.example | news.x.example | Hello : bullshit -> primary | by: ai | "
            "cc | kind: newsletter [review]");
  EXPECT_EQ(learning::view_evidence({plain, full}),
            "primary: 2 decisions \u00b7 1 senders \u00b7 owner role: cc 1 \u00b7 senders he "
            "writes to: 1 \u00b7 VIP senders: 0 \u00b7 kinds: newsletter 1, personal 1 \u00b7 "
            "owner comments: 1");
  EXPECT_EQ(learning::comments_block({plain, full}), "L2: see I read these daily");
  EXPECT_EQ(learning::comments_block({plain}), std::nullopt);
  // Words are split at any white space, so a link after a no-break space is still a word.
  learning::Line spaced = plain;
  spaced.comment = "see\u00a0www.x.example\u2003daily";
  EXPECT_EQ(learning::comments_block({spaced}), "L1: see daily");
  // A word that holds a web address anywhere, in any case, is dropped, and so is one that
  // begins with "www."; the numbering skips lines without comments.
  const std::vector<std::pair<std::string, std::string>> comments = {
      {"why (https://x.example) here", "L2: why here"},
      {"see:http://x.example now", "L2: now"},
      {"x.www.example stays", "L2: x.www.example stays"},
      {"HTTPS://X.EXAMPLE Http://y.example wWw.z.example kept", "L2: kept"},
      {"a\u3000https://x.example\u0085b\u2028c", "L2: a b c"},
      {"\u00a0 https://x.example\t", ""},
  };
  for (const auto& [comment, want] : comments) {
    learning::Line commented = plain;
    commented.comment = comment;
    const auto block = learning::comments_block({plain, commented});
    EXPECT_EQ(block.value_or(""), want) << comment;
  }

  struct Kind {
    std::optional<std::string> method;
    bool otp, paper, unsubscribe;
    std::optional<std::string> precedence, auto_submitted;
    std::string subject, want;
  };
  const std::vector<Kind> kinds = {
      {"reply", false, false, false, {}, {}, "Re: x", "calendar_reply"},
      {std::nullopt, false, false, false, {}, {}, "Accepted: Board", "calendar_reply"},
      {std::nullopt,
       false,
       false,
       false,
       {},
       {},
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9D\xD0\xAF\xD0\xA2\xD0\x9E: x",
       "calendar_reply"},  // ПРИНЯТО:
      {std::nullopt,
       false,
       false,
       false,
       {},
       {},
       "ACCEPT\xC3\x89 : R\xC3\xA9union",
       "calendar_reply"},
      {"REQUEST", false, false, false, {}, {}, "Board", "invite"},
      // Upper-cased in full: a dotless i becomes I.
      {"decl\xC4\xB1necounter", false, false, false, {}, {}, "Board", "calendar_reply"},
      {std::nullopt, true, false, false, {}, {}, "Code", "otp"},
      {std::nullopt, false, true, false, {}, {}, "Receipt", "receipt"},
      {std::nullopt, false, false, false, "Bulk", {}, "News", "newsletter"},
      // Precedence is only lower-cased, never trimmed.
      {std::nullopt, false, false, false, " list ", {}, "News", "personal"},
      {std::nullopt, false, false, false, {}, " auto-generated ", "Report", "automated"},
      {std::nullopt, false, false, false, {}, "No", "Hi", "personal"},
      {std::nullopt, false, false, false, {}, "\xC2\xA0no\xE2\x80\x83", "Hi", "personal"},
      {std::nullopt, false, false, false, {}, "\xC2\xA0", "Hi", "personal"},
      {std::nullopt, false, false, false, {}, "\v\f", "Hi", "personal"},
  };
  for (const auto& k : kinds) {
    const auto opt = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    EXPECT_EQ(learning::message_kind(opt(k.method), k.otp, k.paper, k.unsubscribe,
                                     opt(k.precedence), opt(k.auto_submitted), k.subject),
              k.want)
        << k.subject;
  }
}

// What a views run reads: the owner's decisions newest first, a legacy move only where no
// decision repeats it, nothing of an account with AI off or of mail with a one-time code,
// the other mail of the decided senders and lists, and the sender lists of the group.
TEST_F(EffectsTest, TheViewsRunGathersTheDecisionsAndTheMailAroundThem) {
  const auto ann = mail(
      {.thread = "a", .at = kNow - 50, .from = "ann@shop.example", .subject = "Order shipped"});
  const auto bob = mail({.thread = "b",
                         .at = kNow - 40,
                         .from = "bob@news.example",
                         .subject = "Weekly",
                         .list_id = "Weekly <Weekly.News.Example>"});
  const std::string code_subject = "Your verification code is 123456";
  ASSERT_TRUE(extract::otp::has_trigger(code_subject, ""));
  const auto code =
      mail({.thread = "c", .at = kNow - 30, .from = "id@bank.example", .subject = code_subject});
  const auto far = mail({.account = 2, .thread = "d", .at = kNow - 20, .from = "eve@far.example"});
  const auto again = mail(
      {.thread = "e", .at = kNow - 10, .from = "ann@shop.example", .subject = "Order delivered"});
  const auto listed = mail({.thread = "f",
                            .at = kNow - 5,
                            .from = "x@other.example",
                            .subject = "Issue 2",
                            .list_id = "<weekly.news.example>"});
  place(ann, "primary", "llm");
  place(again, "notifications", "rule");
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 2");
  auto decide = [&](const Stored& m, std::int64_t account, std::string view,
                    std::optional<std::string> ai, std::int64_t at) {
    auto r = writing([&](store::WriteTx& tx) {
      return decisions::record(tx,
                               {.account_id = account,
                                .message_id = m.message,
                                .conversation_id = m.conversation,
                                .source = DecisionSource::kReview,
                                .ai_view = std::move(ai),
                                .user_view = std::move(view)},
                               at, nullptr);
    });
    ASSERT_THAT(r, IsOk());
  };
  auto moved = [&](const Stored& m, std::string view, std::int64_t at) {
    auto r = writing([&](store::WriteTx& tx) {
      return feedback::record(tx,
                              {.account_id = 1,
                               .message_id = m.message,
                               .kind = "recategorize",
                               .to_value = std::move(view)},
                              at);
    });
    ASSERT_THAT(r, IsOk());
  };
  decide(ann, 1, "notifications", "primary", kNow - 9);
  moved(ann, "notifications", kNow - 8);  // the decision says so already
  moved(bob, "bullshit", kNow - 7);
  decide(code, 1, "notifications", std::nullopt, kNow - 6);
  decide(far, 2, "other", std::nullopt, kNow - 5);
  auto rule = [&](RuleKind kind, std::string matcher, std::string route,
                  std::optional<std::vector<contract::ids::AccountId>> accounts) {
    kernel::EffectLog log;
    auto r = writing([&](store::WriteTx& tx) {
      return rules::upsert(tx,
                           RuleInput{.kind = kind,
                                     .matcher = std::move(matcher),
                                     .route = contract::enums::ViewKey(std::move(route)),
                                     .account_ids = std::move(accounts)},
                           Origin::kUser, false, kNow, log);
    });
    ASSERT_THAT(r, IsOk());
  };
  rule(RuleKind::kSender, "ann@shop.example", "notifications", std::nullopt);
  rule(RuleKind::kDomain, "far.example", "other", std::vector{contract::ids::AccountId(2)});
  rule(RuleKind::kQuery, "from:shop.example", "notifications", std::nullopt);

  const learning::Group group{.accounts = {1, 2}, .context_group_id = 0, .whole = true};
  auto in = reading([&](const store::Connection& c) {
    return learning::gather(c, group, DecisionStats{}, false);
  });
  ASSERT_THAT(in, IsOk());
  std::vector<std::string> lines;
  for (const auto& l : in->lines) lines.push_back(l.text());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "bob@news.example | news.example | weekly.news.example | Weekly : - -> "
                       "bullshit | other",
                       "ann@shop.example | shop.example | - | Order shipped : primary -> "
                       "notifications | by: ai | other [review]",
                   }));
  std::vector<std::string> placed;
  for (const auto& p : in->placements) {
    placed.push_back(std::to_string(p.message_id) + ":" + p.view + ":" + p.placed_by.value_or("-"));
  }
  std::ranges::sort(placed);
  std::vector<std::string> want = {std::to_string(ann.message) + ":primary:ai",
                                   std::to_string(bob.message) + "::-",
                                   std::to_string(again.message) + ":notifications:rule",
                                   std::to_string(listed.message) + "::-"};
  std::ranges::sort(want);
  EXPECT_EQ(placed, want);
  EXPECT_EQ(in->sender_lists,
            (std::map<std::string, std::vector<std::string>>{
                {"notifications", {"ann@shop.example"}}, {"other", {"far.example"}}}));
}

// An invitation whose stored data does not read counts as one without a method: the run still
// reads every decision and the mail around them, and the invitation that reads keeps its kind.
TEST_F(EffectsTest, AnInvitationWhoseDataDoesNotReadIsNoInvitation) {
  const auto good =
      mail({.thread = "g", .at = kNow - 20, .from = "ann@x.example", .subject = "Board"});
  const auto bad =
      mail({.thread = "b", .at = kNow - 10, .from = "bob@y.example", .subject = "Board"});
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(good.message) + ", 'invite', '{\"method\":\"REQUEST\"}', 1), (" +
       std::to_string(bad.message) + ", 'invite', '{', 1)");
  for (const auto* m : {&good, &bad}) {
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return decisions::record(tx,
                                           {.account_id = 1,
                                            .message_id = m->message,
                                            .conversation_id = m->conversation,
                                            .source = DecisionSource::kReview,
                                            .user_view = "other"},
                                           kNow - 5, nullptr);
                }),
                IsOk());
  }
  const learning::Group group{.accounts = {1}, .context_group_id = 0, .whole = true};
  auto in = reading([&](const store::Connection& c) {
    return learning::gather(c, group, DecisionStats{}, false);
  });
  ASSERT_THAT(in, IsOk());
  std::map<std::int64_t, std::string> kinds;
  for (const auto& l : in->lines) kinds[l.message_id] = l.kind.value_or("-");
  for (const auto& p : in->placements) kinds[p.message_id] += "/" + p.kind.value_or("-");
  EXPECT_EQ(kinds, (std::map<std::int64_t, std::string>{{good.message, "invite/invite"},
                                                        {bad.message, "personal/personal"}}));
}

}  // namespace
}  // namespace orvel::triage::testing

namespace orvel::triage::testing {
namespace {

// Tracking and untracking by hand through the action journal read back as the sent
// message's label: the days of the track, then not track once a waiting conversation is
// untracked.
TEST_F(LearningOps, TracksByHandThroughTheJournalBecomeLabels) {
  const auto out = mail({.thread = "out", .at = kNow - kDay, .outgoing = true, .labels = {"SENT"}});
  const contract::actions::target::Threads thread{{contract::ids::ThreadId(out.conversation)}};
  const auto label = [&]() -> std::string {
    const auto labels = reading([](const store::Connection& conn) {
      return auto_track::labels(conn, store::AccountFilter::all());
    });
    if (!labels) return "error";
    const auto it = labels->find(out.message);
    if (it == labels->end()) return "-";
    return std::string(contract::enums::wire_name(it->second.source)) + " " +
           (it->second.track ? std::to_string(it->second.days) : std::string("no"));
  };
  ASSERT_THAT(apply(contract::actions::kind::Track{5}, thread), IsOk());
  EXPECT_EQ(label(), "manual 5");
  clock_->advance(1000);
  ASSERT_THAT(apply(contract::actions::kind::Untrack{}, thread), IsOk());
  EXPECT_EQ(label(), "manual no");
}

}  // namespace
}  // namespace orvel::triage::testing
