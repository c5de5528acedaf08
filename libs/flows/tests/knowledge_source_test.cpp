// Kept knowledge sources through the four source operations, the candidates page and the
// preview, on a real store with the real actions service and the real LLM service against
// the fake Anthropic server: exact undo of each edit with its blob claim, the admission
// errors in their order, when the model is asked (and when not), the repair request of the
// owner's extraction, the preview cache, candidate paging and group isolation.
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/core/time.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/flows/ops.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/blob.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using Answer = orvel::testing::FakeAnswer;
namespace tf = contract::types::flows;
namespace ks = knowledge_source;

constexpr std::string_view kLetter =
    "Hello, Anna moved to the Berlin office last week and Tom now leads the Paris team. Best, "
    "Carla";

Answer facts_answer(const json& items) {
  return {.tool = "facts", .tool_input = {json{{"items", items}}.dump()}};
}
// A text where the answer tool was asked for: the call fails as invalid output.
Answer failing_answer() { return {.text = {"no tool today"}}; }
// The answer billed for far more output than any daily budget covers.
Answer overspent(Answer answer) {
  answer.output_tokens = 500'000'000;
  return answer;
}

class KnowledgeSources : public testing::FlowsTest {
 protected:
  KnowledgeSources()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    add_account(1);
    add_account(2);
    set_global("ai.knowledge", "true");
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide<::orvel::store::Db>(
        std::shared_ptr<::orvel::store::Db>(std::shared_ptr<void>(), &db()));
    builder.provide<kernel::LlmClient>(
        orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_)));
    flows_ = std::make_shared<Flows>(db(), ports_);
    builder.provide(flows_);
    ops::register_operations(registry_);
    dispatcher_.emplace(registry_, builder.build(), io_.get_executor());
  }

  void set_global(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('global', '" +
         key + "', '" + value + "', 0)");
  }

  kernel::OpResult call(const std::string& name, json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    return orvel::testing::run(io_, dispatcher_->call(name, std::move(caller), std::move(input)));
  }
  json ok(const std::string& name, json input) {
    auto out = call(name, std::move(input));
    EXPECT_TRUE(out.has_value()) << name << ": " << (out ? "" : out.error().message);
    return out ? *out : json();
  }

  // A downloaded incoming message in the inbox with its raw blob (one reference held by the
  // message), its text and a sender.
  std::int64_t mail(std::int64_t account, const std::string& remote,
                    const std::string& text = std::string(kLetter), std::int64_t at = kNow - 1000,
                    const std::string& from = "ann@a.example") {
    const auto id = add_message(account, remote, "t-" + remote, at).value();
    const std::string raw = "Subject: Hi\r\n\r\n" + text;
    auto blob = writing([&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
      auto put = ::orvel::store::blob::put(
          tx, "eml", std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
      if (!put) return std::unexpected(db::sql(put.error()));
      return *put;
    });
    const std::string sid = std::to_string(id);
    exec(
        "INSERT OR IGNORE INTO participant(kind, value_norm, registrable_domain) VALUES "
        "('email', '" +
        from + "', '" + from.substr(from.find('@') + 1) + "')");
    exec("UPDATE message SET body_state = 'raw', subject = 'Hi " + remote +
         "', snippet = 'snip', raw_blob_id = " + std::to_string(*blob) +
         ", from_participant = (SELECT id FROM participant WHERE value_norm = '" + from +
         "') WHERE id = " + sid);
    exec(
        "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, text_plain) "
        "VALUES (" +
        sid + ", 1, 1, '" + text + "')");
    index_conversation(id);
    return id;
  }
  std::int64_t blob_of(std::int64_t message) {
    return count("SELECT raw_blob_id FROM message WHERE id = " + std::to_string(message));
  }
  json source_row(std::int64_t message) {
    return json::parse(reading([&](const ::orvel::store::Connection& c) {
                         return c.query_text(
                             "SELECT json_object('verdict', verdict, 'state', state, 'text', "
                             "text, 'raw_blob_id', raw_blob_id, 'note', note) FROM "
                             "knowledge_source WHERE message_id = " +
                             std::to_string(message));
                       })
                           .value()
                           .value_or("null"));
  }
  std::int64_t facts_of(std::int64_t message) {
    return count("SELECT count(*) FROM knowledge_item WHERE source_message_id = " +
                 std::to_string(message));
  }
  // The whole knowledge_source and knowledge_item tables and the blob counts, for undo.
  std::string tables() {
    return reading([&](const ::orvel::store::Connection& c) {
      return c
          .query_text(
              "SELECT json_array((SELECT json_group_array(json_array(id, account_id, "
              "message_id, verdict, state, subject, text, raw_blob_id, note, created_at, "
              "updated_at)) FROM (SELECT * FROM knowledge_source ORDER BY id)), (SELECT "
              "json_group_array(json_array(id, tier, content, valid_until, status, source_id, "
              "entity_id)) FROM (SELECT * FROM knowledge_item ORDER BY id)), (SELECT "
              "json_group_array(json_array(id, refcount, state)) FROM (SELECT * FROM blob ORDER "
              "BY id)))")
          ->value_or("");
    });
  }
  json add(std::int64_t message, std::optional<std::string> note = std::nullopt) {
    json in{{"messageId", message}};
    if (note) in["note"] = *note;
    return ok("knowledge.addSource", in);
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<Flows> flows_;
  kernel::Registry registry_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

TEST_F(KnowledgeSources, AddingExtractsOnceAndUndoPutsEverythingBack) {
  const auto m = mail(1, "a");
  const auto blob = blob_of(m);
  const auto clean = tables();
  model_.answer(facts_answer(json::array({{{"tier", "durable"},
                                           {"fact", "Anna works in the Berlin office now"},
                                           {"entityKind", "person"},
                                           {"entityName", " Anna "}},
                                          {{"tier", "current"},
                                           {"fact", "Tom leads the Paris team this quarter"},
                                           {"validDays", 90}}})));
  const auto requests = model_.count();
  auto out = add(m, "  Only   people\tfacts ");
  ASSERT_EQ(model_.count(), requests + 1);
  EXPECT_EQ(out.at("added"), 2);
  EXPECT_EQ(out.at("source").at("state"), "done");
  EXPECT_EQ(out.at("source").at("verdict"), "in");
  EXPECT_EQ(out.at("source").at("note"), "Only people facts");
  EXPECT_EQ(out.at("source").at("facts"), 2);
  EXPECT_FALSE(out.at("source").contains("text"));
  // The owner's note travels as a trusted line of the interactive request.
  const auto sent = model_.requests().back().json();
  EXPECT_EQ(sent.at("max_tokens"), 1536);
  EXPECT_NE(sent.dump().find("at most 12. The owner's note on this email (follow it when you "
                             "choose the facts): Only people facts"),
            std::string::npos);
  EXPECT_EQ(refcount(blob), 2);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_item WHERE status = 'accepted' AND origin = "
                  "'ai' AND source_id IS NOT NULL"),
            2);
  EXPECT_EQ(count("SELECT valid_until FROM knowledge_item WHERE tier = 'current'"),
            kNow + 90 * knowledge::kDayMs);
  // Kept and done, no note: no model call, nothing added, no row effect.
  const auto journal = count("SELECT count(*) FROM action_effect");
  EXPECT_EQ(add(m).at("added"), 0);
  EXPECT_EQ(model_.count(), requests + 1);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect"), journal);
  // Undo of the first add removes the row, its claim and its facts.
  const auto first = reading([](const ::orvel::store::Connection& c) {
    return c.query_text("SELECT id FROM action ORDER BY seq ASC LIMIT 1")->value_or("");
  });
  ASSERT_TRUE(undo(first).has_value());
  EXPECT_EQ(tables(), clean);
}

// On a message kept already, a note of nothing but white space is no note: no model call.
// A real note asks again; "added" counts only the facts the call added, never below 0.
TEST_F(KnowledgeSources, ANoteThatCleansToNothingOnAKeptMessageAsksNoModel) {
  const auto m = mail(1, "a");
  const json two =
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}},
                   {{"tier", "durable"}, {"fact", "Tom leads the Paris team in spring"}}});
  model_.answer(facts_answer(two));
  ASSERT_EQ(add(m).at("added"), 2);
  const auto calls = model_.count();
  for (const std::string blank : {"", "   ", "\u3000\u2028\u00a0\t", "\u0085\u2007"}) {
    const auto out = add(m, blank);
    EXPECT_EQ(out.at("added"), 0) << blank;
    EXPECT_EQ(out.at("source").at("state"), "done") << blank;
    EXPECT_EQ(model_.count(), calls) << blank;
  }
  const struct {
    const char* note;
    json items;
    std::int64_t added;
  } cases[] = {
      {"Only dates please",
       json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}},
                    {{"tier", "durable"}, {"fact", "Tom leads the Paris team in spring"}},
                    {{"tier", "durable"}, {"fact", "Carla writes from the head office"}}}),
       1},
      {"Only Anna",
       json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}}}), 0},
  };
  for (const auto& c : cases) {
    model_.answer(facts_answer(c.items));
    const auto before = model_.count();
    const auto out = add(m, c.note);
    EXPECT_EQ(model_.count(), before + 1) << c.note;
    EXPECT_EQ(out.at("added"), c.added) << c.note;
  }
}

TEST_F(KnowledgeSources, RatingAndRemovingUndoWithTheirClaims) {
  const auto m = mail(1, "a");
  const auto blob = blob_of(m);
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}}})));
  const auto source = add(m).at("source").at("knowledgeSourceId").get<std::int64_t>();
  ASSERT_EQ(refcount(blob), 2);
  // "Not for KB" keeping the facts: the copy and the claim go, the facts stay linked.
  auto kept = tables();
  auto rated = ok("knowledge.rate", {{"messageId", m}, {"verdict", "not"}});
  EXPECT_EQ(source_row(m), json({{"verdict", "not"},
                                 {"state", "skipped"},
                                 {"text", ""},
                                 {"raw_blob_id", nullptr},
                                 {"note", nullptr}}));
  EXPECT_EQ(refcount(blob), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM knowledge_item WHERE source_id = " + std::to_string(source)), 1);
  ASSERT_TRUE(undo(rated.at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(tables(), kept);
  // Removal takes the facts by default; undo brings row, claim and facts back.
  auto removed = ok("knowledge.removeSource", {{"knowledgeSourceId", source}});
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_source"), 0);
  EXPECT_EQ(facts_of(m), 0);
  EXPECT_EQ(refcount(blob), 1);
  ASSERT_TRUE(undo(removed.at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(tables(), kept);
  // Removed again with its facts left, and the blob swept meanwhile: the undone removal
  // restores the row without a claim.
  removed = ok("knowledge.removeSource", {{"knowledgeSourceId", source}, {"deleteFacts", false}});
  EXPECT_EQ(facts_of(m), 1);
  exec("UPDATE message SET raw_blob_id = NULL; DELETE FROM blob_chunk; DELETE FROM blob");
  ASSERT_TRUE(undo(removed.at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(source_row(m).at("raw_blob_id"), nullptr);
  EXPECT_EQ(source_row(m).at("verdict"), "in");
  // Every error in its words, and nothing journaled for them.
  const auto journal = count("SELECT count(*) FROM action");
  struct Case {
    std::string op;
    json input;
    ErrorCode code;
    std::string message;
  };
  const auto fresh = mail(1, "b");
  const std::vector<Case> cases = {
      {"knowledge.rate",
       {{"messageId", fresh}, {"verdict", "in"}},
       ErrorCode::kValidationFailed,
       "add the message to the knowledge base first"},
      {"knowledge.rate",
       {{"messageId", 999}, {"verdict", "not"}},
       ErrorCode::kNotFound,
       "message not found"},
      {"knowledge.removeSource",
       {{"knowledgeSourceId", 999}},
       ErrorCode::kNotFound,
       "knowledge source not found"},
      {"knowledge.rate",
       {{"messageId", fresh}, {"verdict", "maybe"}},
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
  };
  for (const auto& c : cases) {
    auto r = call(c.op, c.input);
    ASSERT_FALSE(r.has_value()) << c.input.dump();
    EXPECT_THAT(r.error(), ApiErrorIs(c.code, c.message)) << c.input.dump();
  }
  EXPECT_EQ(count("SELECT count(*) FROM action"), journal);
}

TEST_F(KnowledgeSources, UndoOfAnAddThatReaddedDroppedFactsIsExact) {
  const auto m = mail(1, "a");
  const auto blob = blob_of(m);
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}},
                   {{"tier", "durable"}, {"fact", "Tom leads the Paris team since May"}}})));
  add(m);
  const auto kept = tables();
  // "Not for KB" with its facts: the copy, the claim and both facts go.
  const auto rated =
      ok("knowledge.rate", {{"messageId", m}, {"verdict", "not"}, {"deleteFacts", true}});
  EXPECT_EQ(facts_of(m), 0);
  EXPECT_EQ(refcount(blob), 1);
  const auto dropped = tables();
  // Added again: one fact as before, one new, a new claim.
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}},
                   {{"tier", "durable"}, {"fact", "Carla joined the Vienna team"}}})));
  const auto again = add(m, "people only");
  EXPECT_EQ(again.at("added"), 2);
  EXPECT_EQ(refcount(blob), 2);
  ASSERT_TRUE(undo(again.at("action").at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(tables(), dropped);
  ASSERT_TRUE(undo(rated.at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(tables(), kept);
}

// A removal undone after the same message was kept again under a new row: the newer row,
// its claim and its facts stay until that keep is undone; then the removal undoes exactly.
TEST_F(KnowledgeSources, UndoingARemovalWaitsForTheNewerKeepOfTheMessage) {
  const auto m = mail(1, "a");
  const auto blob = blob_of(m);
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}}})));
  const auto first = add(m).at("source").at("knowledgeSourceId").get<std::int64_t>();
  const auto kept = tables();
  const auto removed = ok("knowledge.removeSource", {{"knowledgeSourceId", first}});
  const auto gone = tables();
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Tom leads the Paris team since May"}}})));
  const auto again = add(m);
  const auto second = again.at("source").at("knowledgeSourceId").get<std::int64_t>();
  ASSERT_NE(second, first);
  ASSERT_EQ(refcount(blob), 2);
  const auto newer = tables();

  auto refused = undo(removed.at("actionId").get<std::string>());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kUndoUnavailable);
  EXPECT_EQ(tables(), newer);
  EXPECT_EQ(refcount(blob), 2);

  ASSERT_TRUE(undo(again.at("action").at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(tables(), gone);
  ASSERT_TRUE(undo(removed.at("actionId").get<std::string>()).has_value());
  EXPECT_EQ(tables(), kept);
  EXPECT_EQ(refcount(blob), 2);
}

// A clean resynchronisation replaces the message row: the source is found again by its
// account and provider id, and the next add points it at the new row.
TEST_F(KnowledgeSources, AReplacedMessageRowFindsItsSourceByTheProviderId) {
  const auto old = mail(1, "a");
  model_.answer(facts_answer(json::array()));
  const auto source = add(old).at("source").at("knowledgeSourceId").get<std::int64_t>();
  exec("UPDATE message SET remote_id = 'gone', deleted_at = 1 WHERE id = " + std::to_string(old));
  const auto fresh = mail(1, "a", std::string(kLetter) + " again");
  // Another account's message of the same provider id is not that source's.
  const auto other = mail(2, "a", std::string(kLetter) + " elsewhere");
  model_.answer(facts_answer(json::array()));
  const auto again = add(fresh).at("source");
  EXPECT_EQ(again.at("knowledgeSourceId"), source);
  EXPECT_EQ(again.at("messageId"), fresh);
  EXPECT_EQ(again.at("deletedInGmail"), false);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_source"), 1);
  ok("knowledge.rate", {{"messageId", other}, {"verdict", "not"}});
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_source"), 2);
  EXPECT_EQ(source_row(fresh).at("verdict"), "in");
}

TEST_F(KnowledgeSources, RatingsKeepOrClearNotesAndDropFactsOfNeverKeptMail) {
  const auto m = mail(1, "a");
  // Facts the workflow stored for a message never kept are deleted with a "not" rating.
  auto inserted = writing([&](::orvel::store::WriteTx& tx) {
    return knowledge::insert_extracted(
        tx, 1, 1, m, {{.tier = "current", .text = "Anna is away from the office until Monday"}},
        core::time::TimeZone::utc());
  });
  ASSERT_TRUE(inserted.has_value());
  ok("knowledge.rate", {{"messageId", m},
                        {"verdict", "not"},
                        {"note", std::string(300, 'n')},
                        {"deleteFacts", true}});
  EXPECT_EQ(facts_of(m), 0);
  EXPECT_EQ(source_row(m).at("note"), std::string(280, 'n'));
  EXPECT_EQ(source_row(m).at("state"), "skipped");
  // A note of spaces clears the stored note on a rating, but not on an add.
  ok("knowledge.rate", {{"messageId", m}, {"verdict", "not"}, {"note", "   "}});
  EXPECT_EQ(source_row(m).at("note"), nullptr);
  ok("knowledge.rate", {{"messageId", m}, {"verdict", "not"}, {"note", "keep me"}});
  model_.answer(facts_answer(json::array()));
  add(m, "   ");
  EXPECT_EQ(source_row(m).at("note"), "keep me");
  EXPECT_EQ(source_row(m).at("verdict"), "in");
  EXPECT_EQ(refcount(blob_of(m)), 2);
  // "In KB" on a kept message only changes the note.
  ok("knowledge.rate", {{"messageId", m}, {"verdict", "in"}, {"note", "new"}});
  EXPECT_EQ(source_row(m).at("note"), "new");
  EXPECT_EQ(refcount(blob_of(m)), 2);
}

TEST_F(KnowledgeSources, AdmissionFailsInItsOrderBeforeAnyModelCall) {
  const auto m = mail(1, "a");
  const auto sid = std::to_string(m);
  const auto short_text = mail(1, "s", "Thanks!");
  const auto requests = model_.count();
  const auto field = [&](json input) -> std::string {
    auto r = call("knowledge.addSource", std::move(input));
    if (r) return "ok";
    if (r.error().message != "validation failed") return r.error().message;
    return contract::to_value(r.error())->dump();
  };
  // Every reason at once: the one-time code wins; then never-AI; then the feature; then text.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" + sid +
       ", 'otp', '{}', 1)");
  exec(
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT "
      "from_participant, 1, 'd', 0 FROM message WHERE id = " +
      sid);
  set_global("ai.knowledge", "false");
  exec("UPDATE message_body SET text_plain = '  ' WHERE message_id = " + sid);
  exec("UPDATE message SET body_state = 'metadata' WHERE id = " + sid);
  const std::vector<std::string> codes = {"one_time_code", "never_ai", "feature_off",
                                          "body_missing"};
  std::vector<std::string> seen;
  seen.push_back(field({{"messageId", m}}));
  exec("DELETE FROM extraction");
  seen.push_back(field({{"messageId", m}}));
  exec("DELETE FROM sender_policy");
  seen.push_back(field({{"messageId", m}}));
  set_global("ai.knowledge", "true");
  seen.push_back(field({{"messageId", m}}));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_NE(seen[i].find(codes[i]), std::string::npos) << seen[i];
  }
  EXPECT_EQ(field({{"messageId", 999}}), "message not found");
  EXPECT_EQ(model_.count(), requests);
  // A rating needs no admission: the one-time code message can still be rated "not".
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" + sid +
       ", 'otp', '{}', 1)");
  EXPECT_TRUE(call("knowledge.rate", {{"messageId", m}, {"verdict", "not"}}).has_value());
  // Too little text: kept as skipped with no model call.
  auto skipped = add(short_text);
  EXPECT_EQ(skipped.at("source").at("state"), "skipped");
  EXPECT_EQ(model_.count(), requests);
}

// A domain's never-AI rule is keyed by the sender's registrable domain, else by its literal
// domain: a sender whose domain has no registrable form is held by the rule too.
TEST_F(KnowledgeSources, NeverAiDomainRuleHoldsSendersWithoutARegistrableDomain) {
  struct Case {
    const char* from;
    const char* domain;       // the participant's literal domain
    const char* registrable;  // none: the domain has no registrable form
    const char* rule;         // the domain row that says never-AI
    bool held;
  };
  const Case cases[] = {
      {"ann@mail.a.example", "mail.a.example", "a.example", "a.example", true},
      {"bob@intranet", "intranet", nullptr, "intranet", true},
      {"cy@10.0.0.7", "10.0.0.7", nullptr, "10.0.0.7", true},
      {"dee@intranet2", "intranet2", nullptr, "intranet", false},
      {"eve@mail.b.example", "mail.b.example", "b.example", "mail.b.example", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const auto m = mail(1, "nd" + std::to_string(n++), std::string(kLetter), kNow - 1000, c.from);
    exec(std::string("UPDATE participant SET domain = '") + c.domain + "', registrable_domain = " +
         (c.registrable ? "'" + std::string(c.registrable) + "'" : std::string("NULL")) +
         " WHERE value_norm = '" + c.from + "'");
    exec(std::string("INSERT OR REPLACE INTO domain_policy(domain, never_ai) VALUES ('") + c.rule +
         "', 1)");
    if (!c.held) model_.answer(facts_answer(json::array()));
    auto r = call("knowledge.addSource", {{"messageId", m}});
    if (c.held) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(contract::to_value(r.error())->dump().find("never_ai"), std::string::npos)
          << contract::to_value(r.error())->dump();
    } else {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    }
    exec("DELETE FROM domain_policy");
  }
}

TEST_F(KnowledgeSources, RepairRetryOfTheOwnersExtraction) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::size_t calls;
    std::string state;
    std::int64_t added;
    bool logged = false;  // "knowledge repair retry failed"
  };
  const json faulty = json::array({{{"tier", "durable"}, {"fact", "Anna moved to Berlin office"}},
                                   {{"tier", "durable"}, {"fact", ""}},
                                   {{"tier", "current"},
                                    {"fact", "Tom leads the Paris team for now"},
                                    {"validUntil", "next Friday"}}});
  const json sound =
      json::array({{{"tier", "durable"}, {"fact", "Carla writes from the head office"}}});
  const std::vector<Case> cases = {
      {"sound", {facts_answer(sound)}, 1, "done", 1},
      {"faulty then sound", {facts_answer(faulty), facts_answer(sound)}, 2, "done", 1},
      // The repair gives nothing usable: the first answer's usable facts are kept.
      {"faulty then empty", {facts_answer(faulty), facts_answer(json::array())}, 2, "done", 2},
      {"faulty then failing", {facts_answer(faulty), failing_answer()}, 2, "done", 2, true},
      {"failing", {failing_answer()}, 1, "failed", 0},
      // The faulty answer spends the day's budget, so the service itself refuses the repair
      // before the provider: the first answer is kept and nothing is logged. Last, since the
      // budget stays spent.
      {"faulty then over budget", {overspent(facts_answer(faulty))}, 1, "done", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = mail(1, "r" + std::to_string(n++), std::string(kLetter) + " " + c.name);
    for (const auto& a : c.answers) model_.answer(a);
    const auto before = model_.count();
    orvel::testing::LogCapture logs;
    auto out = add(m);
    EXPECT_EQ(model_.count(), before + c.calls) << c.name;
    EXPECT_EQ(out.at("source").at("state"), c.state) << c.name;
    EXPECT_EQ(out.at("added"), c.added) << c.name;
    EXPECT_EQ(logs.find("knowledge repair retry failed").has_value(), c.logged) << c.name;
    if (c.calls == 2) {
      EXPECT_NE(model_.requests().back().body.find(
                    "Your previous answer was rejected: item 2 had an empty or unreadable text; "
                    "item 3 had a validUntil that is not a YYYY-MM-DD date. Answer again"),
                std::string::npos)
          << c.name;
    }
  }
}

TEST_F(KnowledgeSources, PreviewShowsStoredFactsElseCachesOneExtraction) {
  const auto m = mail(1, "a");
  model_.answer(failing_answer());
  const auto before = model_.count();
  // A failed preview is not cached: the next one asks again.
  EXPECT_EQ(ok("knowledge.preview", {{"messageId", m}}),
            json({{"origin", "failed"}, {"facts", json::array()}}));
  model_.answer(facts_answer(json::array({{{"tier", "current"},
                                           {"fact", "Anna is in the Berlin office this week"},
                                           {"entityKind", "person"},
                                           {"entityName", "Anna"},
                                           {"validUntil", "2027-03-05"}}})));
  const json expected = {{"origin", "preview"},
                         {"facts",
                          {{{"tier", "current"},
                            {"text", "Anna is in the Berlin office this week"},
                            {"entityKind", "person"},
                            {"entityName", "Anna"},
                            {"validUntil", 1'804'291'200'000}}}}};  // 2027-03-06 00:00 UTC
  EXPECT_EQ(ok("knowledge.preview", {{"messageId", m}}), expected);
  EXPECT_EQ(ok("knowledge.preview", {{"messageId", m}}), expected);
  EXPECT_EQ(model_.count(), before + 2);
  // Adding without a note stores exactly the previewed facts, with no further call.
  EXPECT_EQ(add(m).at("added"), 1);
  EXPECT_EQ(model_.count(), before + 2);
  // Now the base holds facts from it: shown as such, even with the feature off.
  set_global("ai.knowledge", "false");
  auto kb = ok("knowledge.preview", {{"messageId", m}});
  EXPECT_EQ(kb.at("origin"), "kb");
  EXPECT_EQ(kb.at("facts"), expected.at("facts"));
  // A caller of the other account never sees the message.
  const auto other = kernel::Caller::workflow(7, {AccountId(2)});
  auto hidden =
      reading([&](const ::orvel::store::Connection& c) { return ks::snapshot(c, other, m); });
  ASSERT_FALSE(hidden.has_value());
  EXPECT_THAT(hidden.error(), ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  EXPECT_TRUE(reading([&](const ::orvel::store::Connection& c) {
                return ks::kb_facts(c, other, m, kNow);
              })->empty());
}

// A note is followed only by a fresh extraction: the cached preview is passed over, and a
// failed ask still keeps the source, as failed and without facts. Without a note the
// failed source takes the cached preview.
TEST_F(KnowledgeSources, ANoteAsksPastTheCachedPreviewAndAFailedAskStillKeeps) {
  const auto m = mail(1, "a");
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}}})));
  ASSERT_EQ(ok("knowledge.preview", {{"messageId", m}}).at("origin"), "preview");
  const auto before = model_.count();
  model_.answer(failing_answer());
  orvel::testing::LogCapture logs;
  const auto failed = add(m, "Only people");
  EXPECT_EQ(model_.count(), before + 1);
  EXPECT_EQ(failed.at("added"), 0);
  EXPECT_EQ(failed.at("source").at("state"), "failed");
  EXPECT_EQ(facts_of(m), 0);
  const auto event = logs.find("knowledge add: extraction failed");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->message, "knowledge add: extraction failed");
  EXPECT_EQ(event->level, log::Level::kInfo);
  EXPECT_TRUE(event->field("error").has_value());
  const auto again = add(m);
  EXPECT_EQ(model_.count(), before + 1);
  EXPECT_EQ(again.at("added"), 1);
  EXPECT_EQ(again.at("source").at("state"), "done");
}

// Without a model service the call fails only when it has to ask the model, and then
// keeps nothing.
TEST_F(KnowledgeSources, AMissingModelServiceFailsOnlyTheCallsThatAsk) {
  const auto kept = mail(1, "a");
  model_.answer(facts_answer(
      json::array({{{"tier", "durable"}, {"fact", "Anna works in the Berlin office now"}}})));
  ASSERT_EQ(add(kept).at("source").at("state"), "done");
  const auto short_text = mail(1, "s", "Thanks!");
  const auto fresh = mail(1, "f");
  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder = kernel_.provide(std::move(builder));
  builder.provide<kernel::ActionsApi>(actions_);
  builder.provide(flows_);
  kernel::Dispatcher bare(registry_, builder.build(), io_.get_executor());
  const auto run = [&](json input) {
    return orvel::testing::run(
        io_, bare.call("knowledge.addSource", kernel::Caller::ui("main"), std::move(input)));
  };
  EXPECT_TRUE(run({{"messageId", kept}}).has_value());
  auto skipped = run({{"messageId", short_text}});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->at("source").at("state"), "skipped");
  const auto before = tables();
  for (const json& input : {json{{"messageId", fresh}}, json{{"messageId", kept}, {"note", "x"}}}) {
    auto r = run(input);
    ASSERT_FALSE(r.has_value()) << input.dump();
    EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kInternal, "service not wired")) << input.dump();
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(KnowledgeSources, CandidatesPageNewestFirstPastSkipsAndRatings) {
  constexpr std::int64_t kMinute = 60'000;
  const auto people = [&](int n) {
    return mail(1, "p" + std::to_string(n), std::string(kLetter), kNow - n * kMinute);
  };
  const auto p1 = people(1);
  const auto noreply =
      mail(1, "nr", std::string(kLetter), kNow - 2 * kMinute, "no-reply@shop.example");
  const auto p3 = people(3);
  const auto listed = people(4);
  exec("UPDATE message SET list_id = '<news.example>' WHERE id = " + std::to_string(listed));
  const auto trashed = people(5);
  exec(
      "UPDATE conv_index SET placement = 'trash' WHERE conversation_id = (SELECT "
      "conversation_id FROM message WHERE id = " +
      std::to_string(trashed) + ")");
  const auto old = mail(1, "old", std::string(kLetter), kNow - 40 * knowledge::kDayMs);
  const auto rated_old = mail(1, "ro", std::string(kLetter), kNow - 90 * knowledge::kDayMs);
  ok("knowledge.rate", {{"messageId", rated_old}, {"verdict", "not"}});
  ok("knowledge.rate", {{"messageId", noreply}, {"verdict", "not"}});
  const auto theirs = people(6);
  exec("UPDATE message SET account_id = 2 WHERE id = " + std::to_string(theirs));
  (void)old;
  const auto ids = [](const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& c : page.at("items")) out.push_back(c.at("messageId").get<std::int64_t>());
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Unrated mail from people of the last 30 days, newest first, across both accounts.

  auto first = ok("knowledge.candidates", json::object());
  EXPECT_EQ(ids(first), (V{p1, p3, theirs}));
  EXPECT_TRUE(first.at("nextCursor").is_null());
  EXPECT_EQ(first.at("rev"), 0);
  EXPECT_EQ(first.at("items")[0].at("from").at("address"), "ann@a.example");
  EXPECT_EQ(first.at("items")[0].at("source"), nullptr);
  EXPECT_EQ(ids(ok("knowledge.candidates", {{"filter", "not"}})), (V{noreply, rated_old}));
  EXPECT_EQ(ids(ok("knowledge.candidates", {{"filter", "all"}})),
            (V{p1, noreply, p3, theirs, rated_old}));
  EXPECT_TRUE(ids(ok("knowledge.candidates", {{"filter", "in"}})).empty());
  auto rated = ok("knowledge.candidates", {{"filter", "not"}}).at("items")[0];
  EXPECT_EQ(rated.at("source").at("verdict"), "not");
  // Pages of one row continue after the last row examined; a full last page still has a
  // cursor, and the page after it is empty without one.
  std::vector<std::int64_t> walked;
  std::optional<std::string> cursor;
  int pages = 0;
  for (;; ++pages) {
    json in{{"limit", 0}};
    if (cursor) in["cursor"] = *cursor;
    auto page = ok("knowledge.candidates", in);
    for (const auto id : ids(page)) walked.push_back(id);
    if (page.at("nextCursor").is_null()) {
      EXPECT_TRUE(page.at("items").empty());
      break;
    }
    cursor = page.at("nextCursor").get<std::string>();
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(walked, (V{p1, p3, theirs}));
  EXPECT_EQ(pages, 3);
  // A cursor that does not read starts at the newest message.
  // It splits at its first colon, and each half must fit in 64 bits.
  for (const char* bad : {"12345", "x:1", "1:y", "", "1:2:3", "9223372036854775808:1"}) {
    EXPECT_EQ(ids(ok("knowledge.candidates", {{"cursor", bad}})), (V{p1, p3, theirs})) << bad;
  }
  // Another account's caller sees only its own mail.
  auto limited = reading([&](const ::orvel::store::Connection& c) {
    return ks::candidates(c, kernel::Caller::workflow(7, {AccountId(2)}),
                          KnowledgeCandidateFilter::kAll, std::nullopt, std::nullopt, kNow);
  });
  ASSERT_TRUE(limited.has_value());
  ASSERT_EQ(limited->items.size(), 1u);
  EXPECT_EQ(limited->items[0].message_id.value(), theirs);
}

// The first page has no start position: mail at the far end of time, with the largest id,
// is listed first rather than passed over by a stand-in bound.
TEST_F(KnowledgeSources, TheFirstCandidatePageStartsPastTheFarEnd) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto near = mail(1, "near", std::string(kLetter), kNow - 60'000);
  // A copy of it at the largest id and time: ids are keys other rows point at, so the copy is
  // inserted rather than the row renumbered.
  exec("CREATE TEMP TABLE far AS SELECT * FROM message WHERE id = " + std::to_string(near));
  exec("UPDATE temp.far SET id = " + std::to_string(kLast) +
       ", sent_at = " + std::to_string(kLast) + ", remote_id = 'far'");
  exec("INSERT INTO message SELECT * FROM temp.far");
  std::vector<std::int64_t> listed;
  const auto page = ok("knowledge.candidates", json::object());
  for (const auto& c : page.at("items")) listed.push_back(c.at("messageId").get<std::int64_t>());
  EXPECT_EQ(listed, (std::vector<std::int64_t>{kLast, near})) << page.dump();
}

// A sender whose registrable domain is unknown falls under the domain row of its literal
// domain: its mail is no knowledge candidate either.
TEST_F(KnowledgeSources, CandidatesLeaveOutNeverAiDomainsByTheirKey) {
  struct Case {
    const char* from;
    const char* domain;       // the participant's literal domain
    const char* registrable;  // none: left unknown, as an imported row may be
    const char* rule;         // the domain row that says never-AI
    bool listed;
  };
  const Case cases[] = {
      {"ann@mail.a.example", "mail.a.example", "a.example", "a.example", false},
      {"bob@intranet", "intranet", nullptr, "intranet", false},
      {"cy@corp.example", "corp.example", nullptr, "corp.example", false},
      {"dee@intranet2", "intranet2", nullptr, "intranet", true},
      {"eve@mail.b.example", "mail.b.example", "b.example", "mail.b.example", true},
  };
  std::vector<std::int64_t> want;
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const auto m =
        mail(1, "cd" + std::to_string(n), std::string(kLetter), kNow - n * 60'000, c.from);
    exec(std::string("UPDATE participant SET domain = '") + c.domain + "', registrable_domain = " +
         (c.registrable ? "'" + std::string(c.registrable) + "'" : std::string("NULL")) +
         " WHERE value_norm = '" + c.from + "'");
    exec(std::string("INSERT OR REPLACE INTO domain_policy(domain, never_ai) VALUES ('") + c.rule +
         "', 1)");
    if (c.listed) want.push_back(m);
  }
  const json page = ok("knowledge.candidates", json::object());
  std::vector<std::int64_t> got;
  for (const auto& item : page.at("items")) got.push_back(item.at("messageId").get<std::int64_t>());
  EXPECT_EQ(got, want);
}

// The 30-day window is taken back from the moment asked about; at the clock's first moments
// it reaches back to the clock's start instead of wrapping to its far end.
TEST_F(KnowledgeSources, TheCandidateWindowAtTheClocksStartDoesNotWrap) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t at;
    std::int64_t now;
    bool listed;
  };
  const Case cases[] = {
      {kFirst + 10, kFirst + 1000, true},
      {kNow - 31 * knowledge::kDayMs, kNow, false},
      {kNow - 29 * knowledge::kDayMs, kNow, true},
  };
  // In this order each case's window holds at most the message it adds.
  int n = 0;
  for (const auto& c : cases) {
    const auto id = mail(1, "w" + std::to_string(++n), std::string(kLetter), c.at);
    auto page = reading([&](const ::orvel::store::Connection& conn) {
      return ks::candidates(conn, kernel::Caller::workflow(7, {AccountId(1)}),
                            KnowledgeCandidateFilter::kUnrated, std::nullopt, std::nullopt, c.now);
    });
    ASSERT_TRUE(page.has_value()) << n;
    std::vector<std::int64_t> got;
    for (const auto& item : page->items) got.push_back(item.message_id.value());
    EXPECT_EQ(got, c.listed ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{}) << n;
  }
}

// List and automation headers are blank, trimmed and lower-cased in the Unicode sense, not
// only around the ASCII space.
TEST_F(KnowledgeSources, CandidateHeadersTrimAndLowerCaseInUnicode) {
  struct Case {
    const char* column;
    const char* value;
    bool listed;
  };
  const Case cases[] = {
      {"list_id", "\u00a0", true},         {"list_unsubscribe", "\u3000\t", true},
      {"precedence", "bulk\u00a0", false}, {"precedence", " BULK", false},
      {"precedence", "BUL\u212a", false},  // KELVIN SIGN lower-cases to k
      {"precedence", "first-class", true}, {"auto_submitted", "\u2007", true},
      {"auto_submitted", "No", true},      {"auto_submitted", "auto-replied", false},
  };
  std::vector<std::int64_t> want;
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const auto id = mail(1, "h" + std::to_string(n), std::string(kLetter), kNow - n * 60'000);
    exec(std::string("UPDATE message SET ") + c.column + " = '" + c.value +
         "' WHERE id = " + std::to_string(id));
    if (c.listed) want.push_back(id);
  }
  const json page = ok("knowledge.candidates", json::object());
  std::vector<std::int64_t> got;
  for (const auto& item : page.at("items")) got.push_back(item.at("messageId").get<std::int64_t>());
  EXPECT_EQ(got, want);
}

TEST_F(KnowledgeSources, CandidatesStopAfterFiveQueriesOfNoReplyMail) {
  constexpr std::int64_t kMinute = 60'000;
  // Pages of one row read three rows a query: 16 no-reply messages outlast five queries.
  for (int i = 1; i <= 16; ++i) {
    mail(1, "n" + std::to_string(i), std::string(kLetter), kNow - i * kMinute,
         "noreply@shop.example");
  }
  const auto person = mail(1, "p", std::string(kLetter), kNow - 30 * kMinute);
  auto first = ok("knowledge.candidates", {{"limit", 1}});
  EXPECT_TRUE(first.at("items").empty());
  ASSERT_TRUE(first.at("nextCursor").is_string());
  // The cursor is the 15th message examined.
  EXPECT_EQ(first.at("nextCursor"), std::to_string(kNow - 15 * kMinute) + ":" +
                                        std::to_string(count("SELECT id FROM message WHERE "
                                                             "remote_id = 'n15'")));
  auto second = ok("knowledge.candidates", {{"limit", 1}, {"cursor", first.at("nextCursor")}});
  ASSERT_EQ(second.at("items").size(), 1u);
  EXPECT_EQ(second.at("items")[0].at("messageId"), person);
  // Exactly L rows left: a cursor; L + 1 rows: the page is cut with a cursor as well.
  EXPECT_TRUE(second.at("nextCursor").is_string());
  const auto more = mail(1, "q", std::string(kLetter), kNow - 31 * kMinute);
  auto two = ok("knowledge.candidates", {{"limit", 1}, {"cursor", first.at("nextCursor")}});
  EXPECT_EQ(two.at("items")[0].at("messageId"), person);
  auto last = ok("knowledge.candidates", {{"limit", 1}, {"cursor", two.at("nextCursor")}});
  EXPECT_EQ(last.at("items")[0].at("messageId"), more);
  // A limit above 200 reads as 200.
  EXPECT_EQ(ok("knowledge.candidates", {{"limit", 500}}).at("items").size(), 2u);
}

// Each condition of mail from people leaves an unrated message out on its own; the
// neighbouring values that do not say so keep it listed.
TEST_F(KnowledgeSources, CandidatesFromPeopleConditionByCondition) {
  struct Case {
    const char* change;  // run with {id} standing for the message
    bool listed;
  };
  const Case cases[] = {
      {"UPDATE message SET is_outgoing = 1 WHERE id = {id}", false},
      {"UPDATE message SET deleted_at = 1 WHERE id = {id}", false},
      {"UPDATE message SET body_state = 'metadata' WHERE id = {id}", false},
      {"INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES ({id}, 'otp', '{}', "
       "1)",
       false},
      {"INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES ({id}, "
       "'magic_link', '{}', 1)",
       false},
      {"INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES ({id}, 'invite', "
       "'{}', 1)",
       false},
      {"INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES ({id}, 'paper', "
       "'{}', 1)",
       true},
      {"INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES ({id}, 'meeting', "
       "'{}', 1)",
       true},
      {"INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT "
       "from_participant, 1, 'd', 0 FROM message WHERE id = {id}",
       false},
      {"INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT "
       "from_participant, 0, 'd', 0 FROM message WHERE id = {id}",
       true},
      {"UPDATE conv_index SET in_inbox = 0 WHERE conversation_id = (SELECT conversation_id FROM "
       "message WHERE id = {id})",
       false},
      {"UPDATE conv_index SET placement = 'spam' WHERE conversation_id = (SELECT "
       "conversation_id FROM message WHERE id = {id})",
       false},
      {"UPDATE conv_index SET placement = 'blocked' WHERE conversation_id = (SELECT "
       "conversation_id FROM message WHERE id = {id})",
       false},
      {"UPDATE conv_index SET placement = 'snoozed' WHERE conversation_id = (SELECT "
       "conversation_id FROM message WHERE id = {id})",
       false},
      {"UPDATE conv_index SET placement = 'ai_spam' WHERE conversation_id = (SELECT "
       "conversation_id FROM message WHERE id = {id})",
       false},
      {"UPDATE conv_index SET placement = 'out' WHERE conversation_id = (SELECT "
       "conversation_id FROM message WHERE id = {id})",
       false},
  };
  std::vector<std::int64_t> want;
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // A sender of its own, so that a sender policy touches this case only.
    const auto id = mail(1, "pc" + std::to_string(n), std::string(kLetter), kNow - n * 60'000,
                         "p" + std::to_string(n) + "@people.example");
    std::string change = c.change;
    for (auto at = change.find("{id}"); at != std::string::npos; at = change.find("{id}")) {
      change.replace(at, 4, std::to_string(id));
    }
    exec(change);
    if (c.listed) want.push_back(id);
  }
  const json page = ok("knowledge.candidates", {{"limit", 200}});
  std::vector<std::int64_t> got;
  for (const auto& item : page.at("items")) got.push_back(item.at("messageId").get<std::int64_t>());
  EXPECT_EQ(got, want);
}

// A row's facts are those from the message or from its source, less the current facts whose
// validity has ended by now; facts of other tiers count whatever their end.
TEST_F(KnowledgeSources, CandidateFactsCountLeavesOutOnlyEndedCurrentFacts) {
  const auto m = mail(1, "fc");
  const auto other = mail(1, "fo", std::string(kLetter), kNow - 5000);
  ok("knowledge.rate", {{"messageId", m}, {"verdict", "not"}});
  const auto source =
      count("SELECT id FROM knowledge_source WHERE message_id = " + std::to_string(m));
  struct Item {
    const char* tier;
    std::optional<std::int64_t> message;
    std::optional<std::int64_t> source;
    std::optional<std::int64_t> valid_until;
  };
  const auto sql = [](const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("NULL");
  };
  const Item items[] = {
      {"current", m, std::nullopt, kNow},              // ended now: left out
      {"current", m, std::nullopt, kNow + 1},          // still valid
      {"current", m, std::nullopt, std::nullopt},      // no end
      {"durable", m, std::nullopt, kNow - 1},          // not a current fact
      {"historical", std::nullopt, source, kNow - 1},  // from the source only
      {"current", std::nullopt, source, kNow - 1},     // ended: left out
      {"current", other, std::nullopt, std::nullopt},  // another message's
  };
  for (const auto& i : items) {
    exec(
        "INSERT INTO knowledge_item(context_group_id, account_id, tier, content, "
        "source_message_id, origin, valid_until, updated_at, source_id) SELECT "
        "context_group_id, 1, '" +
        std::string(i.tier) + "', 'fact', " + sql(i.message) + ", 'ai', " + sql(i.valid_until) +
        ", 0, " + sql(i.source) + " FROM knowledge_source WHERE id = " + std::to_string(source));
  }
  const json page = ok("knowledge.candidates", {{"filter", "all"}});
  std::map<std::int64_t, std::int64_t> facts;
  for (const auto& item : page.at("items")) {
    facts[item.at("messageId").get<std::int64_t>()] = item.at("facts").get<std::int64_t>();
  }
  EXPECT_EQ(facts, (std::map<std::int64_t, std::int64_t>{{m, 4}, {other, 1}}));
}

// The kept text is the first of plain text, reply text and (for a raw body) the snippet that
// is not blank in Unicode, cut to 65,536 bytes on a character boundary.
TEST_F(KnowledgeSources, TheSnapshotKeepsTheFirstTextThatIsNotBlank) {
  // 35,000 two-byte letters after one ASCII byte: 70,001 bytes.
  const std::string long_sql = "'a' || replace(hex(zeroblob(35000)), '00', '\u00e9')";
  std::string accents;
  for (int i = 0; i < 32767; ++i) accents += "\u00e9";
  std::string pairs;
  for (int i = 0; i < 32768; ++i) pairs += "xy";
  const struct {
    const char* plain;
    const char* reply;
    const char* state;
    std::string kept;
  } cases[] = {
      {"'\u00a0\u3000\u2028'", "'the reply'", "raw", "the reply"},
      {"NULL", "' \u0085\u2007'", "raw", "snip"},
      {"NULL", "NULL", "stub", ""},
      {"'  '", "NULL", "failed", ""},
      {long_sql.c_str(), "NULL", "raw", "a" + accents},
      // 65,536 bytes exactly are kept whole; one byte more is cut.
      {"replace(hex(zeroblob(32768)), '00', 'xy')", "NULL", "raw", pairs},
      {"replace(hex(zeroblob(32768)), '00', 'xy') || 'z'", "NULL", "raw", pairs},
  };
  int remote = 0;
  for (const auto& c : cases) {
    const auto m = mail(1, std::string("s") + std::to_string(remote++));
    const std::string sid = std::to_string(m);
    exec("UPDATE message_body SET text_plain = " + std::string(c.plain) +
         ", reply_text = " + c.reply + " WHERE message_id = " + sid);
    exec("UPDATE message SET body_state = '" + std::string(c.state) + "' WHERE id = " + sid);
    auto snap = reading([&](const ::orvel::store::Connection& conn) {
      return ks::snapshot(conn, kernel::Caller::ui("main"), m);
    });
    ASSERT_TRUE(snap.has_value()) << c.plain;
    EXPECT_EQ(snap->text, c.kept) << c.plain;
  }
}

// The AI switch of the data: the account's own column, then the stored
// "ai.enabled" of the account's scope, and only when that scope holds none the global one.
TEST_F(KnowledgeSources, TheAccountsAiSwitchDecidesBeforeTheProfiles) {
  const auto m = mail(1, "sw");
  struct Case {
    const char* name;
    const char* column;  // the account's ai_enabled
    const char* own;     // stored in "account:1"; null: nothing stored
    const char* global;  // stored in "global"; null: nothing stored
    bool never_ai;
  };
  const Case cases[] = {
      {"nothing stored", "1", nullptr, nullptr, false},
      {"the column off", "0", nullptr, nullptr, true},
      {"the profile off", "1", nullptr, "false", true},
      {"the account on over the profile off", "1", "true", "false", false},
      {"the account off over the profile on", "1", "false", "true", true},
      {"a value of another kind in the account", "1", "\"no\"", "false", false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM setting WHERE key = 'ai.enabled'");
    exec(std::string("UPDATE account SET ai_enabled = ") + c.column + " WHERE id = 1");
    if (c.own != nullptr) {
      exec(std::string("INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
                       "('account:1', 'ai.enabled', '") +
           c.own + "', 0)");
    }
    if (c.global != nullptr) set_global("ai.enabled", c.global);
    auto snap = reading([&](const ::orvel::store::Connection& conn) {
      return ks::snapshot(conn, kernel::Caller::ui("main"), m);
    });
    ASSERT_TRUE(snap.has_value()) << c.name;
    EXPECT_EQ(snap->never_ai, c.never_ai) << c.name;
  }
}

// The AI switch that cannot be read fails the snapshot: read as absent it would let a message
// of an account whose AI is off reach the knowledge base and the model.
TEST_F(KnowledgeSources, AnAiSwitchThatCannotBeReadFailsTheSnapshot) {
  const auto m = mail(1, "unread");
  for (const char* scope : {"account:1", "global"}) {
    // The one stored switch, in the scope whose read fails.
    unreadable_ai_switch(scope, "true");
    auto snap = reading([&](const ::orvel::store::Connection& conn) {
      return ks::snapshot(conn, kernel::Caller::ui("main"), m);
    });
    restore_settings();
    ASSERT_FALSE(snap.has_value()) << scope;
    EXPECT_THAT(snap.error(), ApiErrorIs(ErrorCode::kInternal, "database error")) << scope;
  }
}

// A claim is taken on a raw blob of at most 10 MiB; a larger one is kept without a claim.
TEST_F(KnowledgeSources, TheClaimStopsAtTenMebibytes) {
  const struct {
    std::int64_t size;
    bool claimed;
  } cases[] = {{10'485'760, true}, {10'485'761, false}};
  for (const auto& c : cases) {
    const auto m = mail(1, "big" + std::to_string(c.size),
                        std::string(kLetter) + " " + std::to_string(c.size));
    const auto blob = blob_of(m);
    exec("UPDATE blob SET size = " + std::to_string(c.size) +
         " WHERE id = " + std::to_string(blob));
    model_.answer(facts_answer(json::array()));
    add(m);
    EXPECT_EQ(source_row(m).at("raw_blob_id").is_null(), !c.claimed) << c.size;
    EXPECT_EQ(refcount(blob), c.claimed ? 2 : 1) << c.size;
  }
}

// The undo of a row effect names what it cannot read, before touching anything.
TEST_F(KnowledgeSources, RowUndoRefusesAnUnknownFieldOrAKeyThatIsNoNumber) {
  const auto m = mail(1, "u");
  model_.answer(facts_answer(json::array()));
  const auto id = add(m).at("source").at("knowledgeSourceId").get<std::int64_t>();
  const auto before = tables();
  const struct {
    std::string key;
    const char* field;
    const char* message;
  } cases[] = {
      {"x", "text", "unknown knowledge source field"},
      {std::to_string(id), "Row", "unknown knowledge source field"},
      {"", "row", "bad knowledge source key"},
      {"+", "row", "bad knowledge source key"},
      {"-", "row", "bad knowledge source key"},
      {" " + std::to_string(id), "row", "bad knowledge source key"},
      {std::to_string(id) + "a", "row", "bad knowledge source key"},
      {"\u0661", "row", "bad knowledge source key"},
      {"9223372036854775808", "row", "bad knowledge source key"},
  };
  for (const auto& c : cases) {
    auto r = writing(
        [&](::orvel::store::WriteTx& tx) { return ks::revert(tx, c.key, c.field, std::nullopt); });
    ASSERT_FALSE(r.has_value()) << c.key << " " << c.field;
    EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kInternal, c.message)) << c.key;
  }
  EXPECT_EQ(tables(), before);
  // An item edit handed to the source edits is refused, not applied.
  kernel::EffectLog log;
  auto other = writing([&](::orvel::store::WriteTx& tx) {
    return ks::apply(tx, kernel::Caller::ui("main"),
                     tf::KnowledgeEdit(tf::KnowledgeEditDelete{ids::KnowledgeItemId(1), {}}), log);
  });
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error(), ApiErrorIs(ErrorCode::kInternal, "not a knowledge source edit"));
  EXPECT_TRUE(log.empty());
  // A signed key reads: "+id" without an image deletes the row the add inserted.
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return ks::revert(tx, "+" + std::to_string(id), "row", std::nullopt);
              }).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_source"), 0);
}

// The before image's blob id is read only as an integer within 64 bits: a text, a real or an
// integer past the range restores the row without a claim, and the row's current claim goes.
TEST_F(KnowledgeSources, RowUndoTakesAClaimOnlyForASixtyFourBitBlobId) {
  const auto m = mail(1, "g");
  const auto blob = blob_of(m);
  model_.answer(facts_answer(json::array()));
  const auto id = add(m).at("source").at("knowledgeSourceId").get<std::int64_t>();
  const std::string image = reading([&](const ::orvel::store::Connection& c) {
                              return c.query_text(
                                  "SELECT json_object('id', id, 'account_id', account_id, "
                                  "'context_group_id', context_group_id, 'message_id', "
                                  "message_id, 'conversation_id', conversation_id, "
                                  "'remote_message_id', remote_message_id, 'rfc_message_id', "
                                  "rfc_message_id, 'verdict', verdict, 'state', state, "
                                  "'subject', subject, 'from_name', from_name, 'from_address', "
                                  "from_address, 'sent_at', sent_at, 'text', text, "
                                  "'raw_blob_id', 'HELD', 'note', note, 'created_at', "
                                  "created_at, 'updated_at', updated_at) FROM knowledge_source");
                            })
                                .value()
                                .value();
  // A blob whose id is where a read past the range would land.
  const std::string top = std::to_string(std::numeric_limits<std::int64_t>::max());
  exec("INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES (" + top +
       ", x'00', 'eml', 0, 'complete', 1, 0)");
  const std::string at = "\"raw_blob_id\":\"HELD\"";
  for (const std::string& held :
       std::vector<std::string>{"99999999999999999999", "9223372036854775808",
                                "\"" + std::to_string(blob) + "\"", std::to_string(blob) + ".0"}) {
    std::string before = image;
    before.replace(before.find(at), at.size(), "\"raw_blob_id\":" + held);
    // Each round starts from the row holding its claim on the message's blob.
    exec("UPDATE knowledge_source SET raw_blob_id = " + std::to_string(blob));
    exec("UPDATE blob SET refcount = 2 WHERE id = " + std::to_string(blob));
    exec("UPDATE blob SET refcount = 1 WHERE id = " + top);
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return ks::revert(tx, std::to_string(id), "row", std::string_view(before));
                }).has_value())
        << held;
    EXPECT_EQ(source_row(m).at("raw_blob_id"), nullptr) << held;
    EXPECT_EQ(refcount(blob), 1) << held;
    EXPECT_EQ(count("SELECT refcount FROM blob WHERE id = " + top), 1) << held;
  }
}

// The listed record: facts that ended by now do not count, stored texts map back by exact
// match, and a message row that is gone or deleted reads as deleted in Gmail.
TEST_F(KnowledgeSources, ListedSourcesCountLiveFactsAndReadStoredTexts) {
  const auto m = mail(1, "l");
  model_.answer(facts_answer(json::array()));
  const auto id = add(m).at("source").at("knowledgeSourceId").get<std::int64_t>();
  const std::string sid = std::to_string(id);
  const std::vector<std::string> items = {"'durable', NULL",
                                          "'current', NULL",
                                          "'current', " + std::to_string(kNow + 1),
                                          "'current', " + std::to_string(kNow),
                                          "'current', " + std::to_string(kNow - 1),
                                          "'historical', " + std::to_string(kNow - 1)};
  int n = 0;
  for (const auto& item : items) {
    exec(
        "INSERT INTO knowledge_item(context_group_id, tier, valid_until, content, origin, "
        "updated_at, source_id) VALUES (1, " +
        item + ", 'fact " + std::to_string(n++) + "', 'ai', 0, " + sid + ")");
  }
  const auto listed = [&] {
    auto r = reading([&](const ::orvel::store::Connection& c) {
      return ks::source(c, kernel::Caller::ui("main"), id, kNow);
    });
    EXPECT_TRUE(r.has_value());
    return r ? *contract::to_value(*r) : json();
  };
  EXPECT_EQ(listed().at("facts"), 4);
  EXPECT_EQ(listed().at("deletedInGmail"), false);
  const struct {
    const char* verdict;
    const char* state;
    const char* message;
    const char* verdict_read;
    const char* state_read;
    bool deleted;
  } cases[] = {
      {"in", "extracting", "message_id", "in", "extracting", false},
      {"IN", "Failed", "NULL", "not", "done", true},
      {"in ", "skipped ", "message_id + 1000", "not", "done", true},
      {"not", "failed", "message_id", "not", "failed", false},
  };
  for (const auto& c : cases) {
    // Stored texts outside the checks, as an older or damaged store may hold them.
    exec("PRAGMA ignore_check_constraints = ON");
    exec("UPDATE knowledge_source SET verdict = '" + std::string(c.verdict) + "', state = '" +
         c.state + "', message_id = " + c.message + " WHERE id = " + sid);
    exec("PRAGMA ignore_check_constraints = OFF");
    const auto out = listed();
    EXPECT_EQ(out.at("verdict"), c.verdict_read) << c.verdict;
    EXPECT_EQ(out.at("state"), c.state_read) << c.state;
    EXPECT_EQ(out.at("deletedInGmail"), c.deleted) << c.message;
    exec("UPDATE knowledge_source SET message_id = " + std::to_string(m) + " WHERE id = " + sid);
  }
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m));
  EXPECT_EQ(listed().at("deletedInGmail"), true);
}

TEST(KnowledgeSourceRules, FactInputsNotesAndTheCache) {
  constexpr std::int64_t now = 1'803'902'400'000;  // 2027-03-01 12:00 UTC
  const auto utc = core::time::TimeZone::utc();
  const auto fact = [](std::string tier, std::optional<std::int64_t> days,
                       std::optional<std::string> until) {
    return knowledge::ExtractedFact{.entity_kind = std::nullopt,
                                    .entity_name = std::nullopt,
                                    .tier = std::move(tier),
                                    .text = "  Anna is on leave until spring  ",
                                    .valid_days = days,
                                    .valid_until = std::move(until)};
  };
  struct Case {
    knowledge::ExtractedFact fact;
    std::optional<std::int64_t> valid_for;  // none: dropped; -1: durable
  };
  const std::vector<Case> cases = {
      {fact("current", 10, std::nullopt), 30 * knowledge::kDayMs},
      {fact("current", 1000, std::nullopt), 365 * knowledge::kDayMs},
      {fact("current", std::nullopt, std::nullopt), 30 * knowledge::kDayMs},
      {fact("current", std::nullopt, "2029-03-01"), 365 * knowledge::kDayMs},
      {fact("current", std::nullopt, "2027-02-28"), std::nullopt},
      {fact("current", 90, "soon"), 90 * knowledge::kDayMs},
      {fact("durable", 10, "2027-05-01"), -1},
  };
  for (const auto& c : cases) {
    const auto out = ks::fact_inputs({c.fact}, now, utc);
    if (!c.valid_for) {
      EXPECT_TRUE(out.empty()) << c.fact.valid_until.value_or("");
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "Anna is on leave until spring");
    if (*c.valid_for < 0) {
      EXPECT_EQ(out[0].tier, tf::KnowledgeTier::kDurable);
      EXPECT_FALSE(out[0].valid_until);
    } else {
      EXPECT_EQ(out[0].valid_until->value(), now + *c.valid_for) << c.fact.valid_days.value_or(0);
    }
  }
  // Near the end of time a current fact lasts until the last moment, not a moment long past.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  for (const auto& late : {fact("current", 90, std::nullopt), fact("current", {}, {})}) {
    const auto out = ks::fact_inputs({late}, kLast - 1000, utc);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].valid_until.has_value());
    EXPECT_EQ(out[0].valid_until->value(), kLast) << late.valid_days.value_or(0);
  }
  // The 13th usable fact is not kept; unusable ones do not count.
  std::vector<knowledge::ExtractedFact> many(13, fact("durable", std::nullopt, std::nullopt));
  many.insert(many.begin(), knowledge::ExtractedFact{.tier = "durable", .text = "tiny"});
  EXPECT_EQ(ks::fact_inputs(many, now, utc).size(), 12u);

  EXPECT_EQ(ks::clean_note(" a\tb \n c "), "a b c");
  EXPECT_EQ(ks::clean_note(" \t "), std::nullopt);
  EXPECT_EQ(ks::clean_note(std::string(279, 'x') + " y"), std::string(279, 'x'));
  // The note's limit counts characters, not bytes, and trims Unicode white space.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  EXPECT_EQ(ks::clean_note("\u3000" + accents), accents.substr(0, 560));
  EXPECT_FALSE(ks::worth_reading(std::string(39, 'a') + " !!! ---"));
  EXPECT_TRUE(ks::worth_reading(accents.substr(0, 78) + "\u00bd"));
  EXPECT_TRUE(ks::worth_reading(std::string(20, 'a') + " " + std::string(20, '7')));
}

// A fact names an entity only with one of the three kinds spelt exactly and a name that is
// not blank in Unicode; the name and the text lose white space of every kind at both ends.
TEST(KnowledgeSourceRules, FactEntitiesNeedAnExactKindAndAName) {
  constexpr std::int64_t now = 1'803'902'400'000;
  const auto fact = [](std::optional<std::string> kind, std::optional<std::string> name) {
    return knowledge::ExtractedFact{.entity_kind = std::move(kind),
                                    .entity_name = std::move(name),
                                    .tier = "durable",
                                    .text = "\u2007\u3000Anna leads the Paris team now\u00a0\t",
                                    .valid_days = std::nullopt,
                                    .valid_until = std::nullopt};
  };
  using Kind = tf::KnowledgeEntityKind;
  const struct {
    std::optional<std::string> kind, name;
    std::optional<tf::EntityRefNew> entity;
  } cases[] = {
      {"person", "\u3000Anna Berg\u00a0", tf::EntityRefNew{Kind::kPerson, "Anna Berg"}},
      {"company", "\u2007Acme\u2028", tf::EntityRefNew{Kind::kCompany, "Acme"}},
      {"project", "Apollo", tf::EntityRefNew{Kind::kProject, "Apollo"}},
      {"Person", "Anna", std::nullopt},
      {"person ", "Anna", std::nullopt},
      {"place", "Paris", std::nullopt},
      {"person", "\u00a0\u3000\u2007\t", std::nullopt},
      {"person", "", std::nullopt},
      {"person", std::nullopt, std::nullopt},
      {std::nullopt, "Anna", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = ks::fact_inputs({fact(c.kind, c.name)}, now, core::time::TimeZone::utc());
    ASSERT_EQ(out.size(), 1u) << c.kind.value_or("-");
    EXPECT_EQ(out[0].text, "Anna leads the Paris team now");
    if (!c.entity) {
      EXPECT_FALSE(out[0].entity.has_value()) << c.kind.value_or("-") << c.name.value_or("-");
      continue;
    }
    ASSERT_TRUE(out[0].entity.has_value()) << c.kind.value_or("-");
    const auto* fresh = std::get_if<tf::EntityRefNew>(&*out[0].entity);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(*fresh, *c.entity) << *c.kind;
  }
}

TEST_F(KnowledgeSources, ThePreviewCacheEmptiesWhenFull) {
  // A key stored again replaces its facts; a 257th distinct key empties the cache first.
  auto& flows = *flows_;
  const tf::KnowledgeFactInput one{.entity = std::nullopt,
                                   .tier = tf::KnowledgeTier::kDurable,
                                   .text = "one",
                                   .valid_until = std::nullopt};
  for (std::int64_t i = 0; i < 255; ++i) flows.preview_put({i, "r", 2}, {one});
  auto two = one;
  two.text = "two";
  flows.preview_put({5, "r", 2}, {two});
  EXPECT_EQ(flows.preview_get({5, "r", 2})->front().text, "two");
  flows.preview_put({255, "r", 2}, {one});
  EXPECT_TRUE(flows.preview_get({0, "r", 2}).has_value());
  EXPECT_FALSE(flows.preview_get({0, "r", 1}).has_value());
  EXPECT_FALSE(flows.preview_get({0, "s", 2}).has_value());
  flows.preview_put({999, "r", 2}, {one});
  EXPECT_FALSE(flows.preview_get({0, "r", 2}).has_value());
  EXPECT_FALSE(flows.preview_get({255, "r", 2}).has_value());
  EXPECT_TRUE(flows.preview_get({999, "r", 2}).has_value());
}

// The model reads the first 8,000 characters of the kept text, counted as characters, and
// the content counts as sensitive when either flag is set; nothing else is filled in.
TEST(KnowledgeSourceRules, TheExtractionContextCutsByCharacters) {
  std::string letters;
  for (int i = 0; i < 7999; ++i) letters += "\u00e9";
  const struct {
    std::string text;
    std::string seen;
    bool never_ai;
    bool one_time_code;
  } cases[] = {
      {letters + "\U0001F600" + "x", letters + "\U0001F600", false, false},
      {letters + "x", letters + "x", true, false},
      {letters, letters, false, true},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    ks::Snapshot snap{.message_id = 7,
                      .account_id = 2,
                      .group = 3,
                      .conversation_id = 4,
                      .remote_id = "r",
                      .subject = "Plans",
                      .from_address = "anna@example.com",
                      .sent_at = 1000,
                      .text = c.text,
                      .never_ai = c.never_ai,
                      .one_time_code = c.one_time_code};
    const auto ctx = ks::extraction_ctx(snap);
    EXPECT_EQ(ctx.text, c.seen) << c.text.size();
    EXPECT_EQ(ctx.ai_blocked, c.never_ai || c.one_time_code) << c.text.size();
    EXPECT_EQ(std::tuple(ctx.message_id, ctx.account_id, ctx.context_group_id, ctx.thread_id,
                         ctx.sent_at, ctx.subject),
              std::tuple(7, 2, 3, 4, 1000, std::string("Plans")));
    EXPECT_FALSE(ctx.from_address || ctx.from_participant || ctx.category || ctx.paper);
    EXPECT_TRUE(ctx.attachments.empty());
  }
}

// The facts a message already gave: by the message or by a kept source of it, within the
// caller's groups, without current facts that ended by now, in id order and at most 50.
TEST_F(KnowledgeSources, KbFactsOfAMessageByLinkGroupAndEnd) {
  const auto m = mail(1, "kb");
  const auto other = mail(1, "kb2");
  const auto g = count("SELECT context_group_id FROM account WHERE id = 1");
  const std::string sm = std::to_string(m);
  const std::string sg = std::to_string(g);
  exec(
      "INSERT INTO knowledge_source(id, account_id, context_group_id, message_id, verdict, "
      "state, created_at, updated_at) VALUES (900, 1, " +
      sg + ", " + sm + ", 'in', 'done', 0, 0)");
  const auto item = [&](int id, std::int64_t group, const char* tier, const char* text,
                        const std::string& message, const char* source, const std::string& until) {
    exec(
        "INSERT INTO knowledge_item(id, context_group_id, tier, content, source_message_id, "
        "source_id, origin, valid_until, updated_at) VALUES (" +
        std::to_string(id) + ", " + std::to_string(group) + ", '" + tier + "', '" + text + "', " +
        message + ", " + source + ", 'ai', " + until + ", 0)");
  };
  item(1, g, "durable", "by message", sm, "NULL", "NULL");
  item(2, g, "durable", "by source", "NULL", "900", "NULL");
  item(3, g, "current", "ends now", sm, "NULL", std::to_string(kNow));
  item(4, g, "current", "ends later", sm, "NULL", std::to_string(kNow + 1));
  item(5, g + 1000, "durable", "other group", sm, "NULL", "NULL");
  item(6, g, "durable", "other message", std::to_string(other), "NULL", "NULL");
  item(7, g, "current", "no end", sm, "NULL", "NULL");
  item(8, g, "historical", "ended long ago", sm, "NULL", std::to_string(kNow - 5));
  const auto texts = [&] {
    auto facts = reading([&](const ::orvel::store::Connection& c) {
      return ks::kb_facts(c, kernel::Caller::ui("main"), m, kNow);
    });
    std::vector<std::string> out;
    if (facts) {
      for (const auto& f : *facts) out.push_back(f.text);
    }
    return out;
  };
  const std::vector<std::string> want = {"by message", "by source", "ends later", "no end",
                                         "ended long ago"};
  EXPECT_EQ(texts(), want);
  for (int id = 10; id < 60; ++id) item(id, g, "durable", "more", sm, "NULL", "NULL");
  const auto many = texts();
  ASSERT_EQ(many.size(), 50u);
  EXPECT_EQ(std::vector<std::string>(many.begin(), many.begin() + 5), want);
}

}  // namespace
}  // namespace orvel::flows
