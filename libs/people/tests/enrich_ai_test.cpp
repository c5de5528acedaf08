// AI contact enrichment through the real LLM service against the fake Anthropic server on
// loopback: what is asked, how answers are read, the fingerprint that keeps a question from
// being asked twice, a commit whose inputs changed, and which model errors retry the job.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/jobs.h"
#include "orvel/llm/service.h"
#include "orvel/people/enrich_ai.h"
#include "orvel/people/ingest.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/suggestions.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

constexpr std::int64_t kAiDay = 86'400'000;

TEST(EnrichAiAnswers, InterpretTakesOnlyWhatTheSignatureHolds) {
  enrich_ai::Prepared p;
  p.contact = 1;
  p.signature = "Jane Doe\nHead of Sales\nAcme GmbH";
  p.ask = {"name", "title"};
  p.candidates = {{10, "Jane D", {"jd@x.org"}}, {11, "J Doe", {"j@y.org"}}};
  const auto base = [] {
    return json{{"name", nullptr},
                {"title", nullptr},
                {"company", nullptr},
                {"same_person", json::array()}};
  };
  struct Case {
    json answer;
    bool usable;
  };
  std::vector<Case> cases;
  cases.push_back({json::array(), false});
  cases.push_back({json{{"name", nullptr}}, false});
  for (const json& bad :
       {json{{"candidate", 2}, {"confidence", 0.9}}, json{{"candidate", 0}, {"confidence", 1.5}},
        json{{"candidate", 0.0}, {"confidence", 0.9}}, json{{"candidate", -1}, {"confidence", 0.9}},
        json{{"candidate", json::parse("0e0")}, {"confidence", 0.9}},
        json{{"candidate", "0"}, {"confidence", 0.9}}, json{{"candidate", 0}}}) {
    auto a = base();
    a["same_person"] = json::array({bad});
    cases.push_back({a, false});
  }
  auto wrong_type = base();
  wrong_type["title"] = 5;
  cases.push_back({wrong_type, false});
  for (const auto& c : cases) {
    EXPECT_EQ(enrich_ai::interpret(p, &c.answer).has_value(), c.usable) << c.answer.dump();
  }
  EXPECT_FALSE(enrich_ai::interpret(p, nullptr));

  auto a = base();
  a["name"] = " Jane Doe ";
  a["title"] = "Chief of Everything";  // not in the signature: dropped
  a["company"] = "Acme GmbH";          // not asked: dropped
  a["same_person"] = json::array({json{{"candidate", 1}, {"confidence", 0.69}},
                                  json{{"candidate", 0}, {"confidence", 0.7}},
                                  json{{"candidate", 0}, {"confidence", 0.95}}});
  auto got = enrich_ai::interpret(p, &a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fields, (std::vector<std::pair<std::string, std::string>>{{"name", "Jane Doe"}}));
  EXPECT_EQ(got->same, (std::vector<std::pair<std::int64_t, double>>{{10, 0.7}}));
  a["name"] = "Jane Doe Jane Doe Jane Doe Jane";  // seven words
  a["title"] = "Head of Sales";
  got = enrich_ai::interpret(p, &a);
  EXPECT_EQ(got->fields,
            (std::vector<std::pair<std::string, std::string>>{{"title", "Head of Sales"}}));
  // Without a signature the field values are ignored.
  p.signature.reset();
  got = enrich_ai::interpret(p, &a);
  EXPECT_TRUE(got->fields.empty());
}

// One field at a time: white space and case beyond ASCII, limits in characters, words split at
// any white space, links in any case.
TEST(EnrichAiAnswers, FieldValuesAreCheckedInCharactersAndUnicode) {
  enrich_ai::Prepared p;
  p.contact = 1;
  std::string umlauts;
  for (int i = 0; i < 81; ++i) umlauts += "\u00fc";
  p.signature = "Jane Doe\n\u00d6LWERK GMBH\nA\u2003B\u2003C\u2003D\u2003E\u2003F\u2003G\n" +
                umlauts + "\nWww.Acme.example\nHTTP://acme.example";
  p.ask = {"name", "title", "company"};
  struct Case {
    std::string field;
    std::string value;
    std::optional<std::string> kept;
  };
  const std::string eighty = umlauts.substr(0, 160);
  const std::vector<Case> cases = {
      {"company", "\u00d6lwerk GmbH", "\u00d6lwerk GmbH"},
      {"name", "\u3000Jane Doe\u00a0", "Jane Doe"},
      {"title", "Jane\u3000Doe", std::nullopt},  // the signature has a plain space there
      {"name", "A\u2003B\u2003C\u2003D\u2003E\u2003F", "A\u2003B\u2003C\u2003D\u2003E\u2003F"},
      {"name", "A\u2003B\u2003C\u2003D\u2003E\u2003F\u2003G", std::nullopt},  // seven words
      {"title", eighty, eighty},
      {"title", umlauts, std::nullopt},  // 81 characters
      {"company", "Www.Acme.example", std::nullopt},
      {"company", "HTTP://acme.example", std::nullopt},
      {"company", "\u2028", std::nullopt},
  };
  for (const auto& c : cases) {
    json a{{"name", nullptr},
           {"title", nullptr},
           {"company", nullptr},
           {"same_person", json::array()}};
    a[c.field] = c.value;
    const auto got = enrich_ai::interpret(p, &a);
    ASSERT_TRUE(got) << c.value;
    std::optional<std::string> kept;
    for (const auto& [field, value] : got->fields) {
      if (field == c.field) {
        kept = value;
      }
    }
    EXPECT_EQ(kept, c.kept) << c.field << ": " << c.value;
  }
}

TEST(EnrichAiAnswers, TheFingerprintAndTheRequest) {
  enrich_ai::Prepared p;
  p.contact = 1;
  p.account = 1;
  p.context_group = 1;
  p.name = "Jane Doe";
  p.addresses = {"jane@acme.org"};
  p.candidates = {{10, "Jane D", {"jd@x.org"}}};
  const auto fp = enrich_ai::fingerprint(p);
  // FNV-1a 64 over the inputs, each followed by 0xFF, computed independently.
  EXPECT_EQ(fp, "1:695224e98b05e864");
  EXPECT_EQ(enrich_ai::fingerprint(p), fp);
  auto changed = p;
  changed.candidates[0].addresses.push_back("x@y.org");
  EXPECT_NE(enrich_ai::fingerprint(changed), fp);
  changed = p;
  changed.ask = {"title"};
  EXPECT_NE(enrich_ai::fingerprint(changed), fp);
  const auto r = enrich_ai::request(p);
  EXPECT_EQ(r.instruction,
            "Fields to copy from block signature: none (answer null for name, title and "
            "company). Candidates: 1 (blocks candidate-0 \u2026 candidate-0); answer by index.");
  EXPECT_EQ(r.max_output, 300U);
  EXPECT_EQ(r.output->tool, "contact_enrich");
  ASSERT_EQ(r.untrusted.size(), 2U);
  EXPECT_EQ(r.untrusted[0].text, "name: Jane Doe\naddresses: jane@acme.org");
  EXPECT_EQ(r.untrusted[1].id, "candidate-0");
}

class AiEnrichment : public PeopleTest {
 protected:
  AiEnrichment()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_),
        openai_(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls_) {
    add_account(1);
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.contactEnrich', 'true', 0), ('global', 'runtime.peopleDedupVersion', '4', 0)");
    auto peers = orvel::testing::llm_peers(anthropic_, tls_, &openai_);
    peers.keys = {"llm:anthropic"};
    service_ = orvel::testing::fake_llm_service(db(), clock_, std::move(peers));
    // Jane's derived contact, her signed mail of yesterday.
    const auto p = participant("jane@acme.org", "Jane Doe");
    EXPECT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
    contact_ = contact_of(p);
    exec("UPDATE contact SET name='Jane Doe' WHERE id=" + std::to_string(contact_));
    mail_ = letter({.from = "jane@acme.org", .at = kNow - kAiDay, .thread = "j"});
    // The company is the fourth line after the name: beyond what the signature rules read.
    const std::string body =
        "Hi.\n\nJane Doe\nHead of Sales\none two three four five six seven eight nine\n"
        "one two three four five six seven eight nine\nAcme Widgets";
    auto r = write([&](sync::SyncTx& t) {
      sync::BodyRow row;
      row.text_plain = body;
      row.signature_span_json = json{{"start", 5}, {"end", body.size()}}.dump();
      return t.put_body(sync::MessageId(mail_), row);
    });
    EXPECT_TRUE(r.has_value());
    // The mail is in the inbox: current for the AI.
    exec(
        "UPDATE conv_index SET in_inbox=1 WHERE conversation_id=(SELECT conversation_id FROM "
        "message WHERE id=" +
        std::to_string(mail_) + ")");
  }

  std::expected<void, ApiError> run_job(std::optional<std::int64_t> input_version = {}) {
    ContactEnrichWorker worker(db(), nullptr);
    auto ctx = kernel::Ctx::builder()
                   .clock(clock_)
                   .provide<kernel::LlmClient>(service_)
                   .provide<kernel::SuggestionsApi>(std::make_shared<triage::TriageSuggestions>())
                   .build();
    return ::orvel::testing::run(
        worker.run(ctx, {"contact:" + std::to_string(contact_), 1, input_version.value_or(mail_), 1,
                         kernel::JobKind::kContactEnrich}));
  }

  void answer(const json& tool) {
    anthropic_.answer({.tool = "contact_enrich", .tool_input = {tool.dump()}});
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_;
  orvel::testing::FakeLlmServer openai_;
  std::shared_ptr<llm::LlmService> service_;
  std::int64_t contact_ = 0;
  std::int64_t mail_ = 0;
};

TEST_F(AiEnrichment, TheModelCopiesAFieldOnceUntilTheInputsChange) {
  // The signature rules find the title but not the company; the model is asked for it.
  answer({{"name", nullptr},
          {"title", nullptr},
          {"company", "Acme Widgets"},
          {"same_person", json::array()}});
  ASSERT_THAT(run_job(), IsOk());
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  const auto sent = anthropic_.requests()[0].json();
  EXPECT_EQ(sent["tool_choice"]["name"], "contact_enrich");
  EXPECT_NE(sent.dump().find("Fields to copy from block signature: company."), std::string::npos);
  EXPECT_EQ(text("SELECT company FROM contact WHERE id=" + std::to_string(contact_)),
            "Acme Widgets");
  EXPECT_EQ(text("SELECT title FROM contact WHERE id=" + std::to_string(contact_)),
            "Head of Sales");
  const std::string fp =
      text("SELECT json_extract(provenance_json, '$.ai.fp') FROM contact WHERE id=" +
           std::to_string(contact_));
  EXPECT_TRUE(fp.starts_with("1:"));
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.enriched.from') FROM contact WHERE id=" +
                 std::to_string(contact_)),
            "ai");
  // Nothing left to ask: no second request.
  ASSERT_THAT(run_job(), IsOk());
  EXPECT_EQ(anthropic_.requests().size(), 1U);
}

// The model is asked only when the job's input version names a message that is not deleted
// and AI enrichment is on; otherwise the job ends well after its write pass.
TEST_F(AiEnrichment, TheModelIsAskedOnlyForALiveTriggeringMessage) {
  const std::string m = std::to_string(mail_);
  const struct {
    const char* name;
    std::string change;
    std::string undo;
    std::int64_t input_version;
    bool asked;
  } cases[] = {
      {"no such message", "SELECT 1", "SELECT 1", mail_ + 1000, false},
      {"a deleted message", "UPDATE message SET deleted_at=1 WHERE id=" + m,
       "UPDATE message SET deleted_at=NULL WHERE id=" + m, mail_, false},
      {"enrichment switched off",
       "UPDATE setting SET value_json='false' WHERE key='ai.contactEnrich'",
       "UPDATE setting SET value_json='true' WHERE key='ai.contactEnrich'", mail_, false},
      {"as set up", "SELECT 1", "SELECT 1", mail_, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    exec(k.change);
    const auto before = anthropic_.count();
    if (k.asked) {
      answer({{"name", nullptr},
              {"title", nullptr},
              {"company", "Acme Widgets"},
              {"same_person", json::array()}});
    }
    EXPECT_THAT(run_job(k.input_version), IsOk());
    EXPECT_EQ(anthropic_.count() - before, k.asked ? 1U : 0U);
    exec(k.undo);
  }
}

TEST_F(AiEnrichment, ASamePersonAnswerFilesOneMergeSuggestion) {
  const auto p = participant("janie@home.org", "Janie Doe");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
  const auto other = contact_of(p);
  exec("UPDATE contact SET name='Janie Doe' WHERE id=" + std::to_string(other));
  answer({{"name", nullptr},
          {"title", nullptr},
          {"company", nullptr},
          {"same_person", json::array({json{{"candidate", 0}, {"confidence", 0.8}}})}});
  ASSERT_THAT(run_job(), IsOk());
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  EXPECT_NE(anthropic_.requests()[0].body.find("candidate-0"), std::string::npos);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE kind='contact_merge' AND status='pending'"),
            1);
  EXPECT_EQ(text("SELECT why FROM suggestion"), "AI: likely the same person on another address");
  // Jane has the mail, so she survives; the other contact notes the proposal.
  EXPECT_NE(text("SELECT params_json FROM suggestion").find(std::to_string(contact_)),
            std::string::npos);
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.proposed') FROM contact WHERE id=" +
                 std::to_string(other)),
            "[" + std::to_string(contact_) + "]");
}

// Two candidates both judged the same person: the one whose last mail is over a year old is
// left out of the proposal, the one written to lately is proposed into Jane.
TEST_F(AiEnrichment, ASamePersonAnswerLeavesOutACandidateGoneQuiet) {
  std::vector<std::int64_t> others;
  for (const auto& [address, name, days] : {std::tuple{"janie@home.org", "Janie Doe", 400},
                                            std::tuple{"jana@home.org", "Jana Doe", 10}}) {
    const auto p = participant(address, name);
    ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
    others.push_back(contact_of(p));
    exec(std::string("UPDATE contact SET name='") + name +
         "' WHERE id=" + std::to_string(others.back()));
    letter({.from = address, .at = kNow - days * kAiDay, .thread = address});
  }
  answer({{"name", nullptr},
          {"title", nullptr},
          {"company", nullptr},
          {"same_person", json::array({json{{"candidate", 0}, {"confidence", 0.9}},
                                       json{{"candidate", 1}, {"confidence", 0.8}}})}});
  ASSERT_THAT(run_job(), IsOk());
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  EXPECT_NE(anthropic_.requests()[0].body.find("candidate-1"), std::string::npos);
  ASSERT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE kind='contact_merge' AND status='pending'"),
            1);
  const std::string proposed_of =
      "SELECT COALESCE(json_extract(provenance_json, '$.proposed'), "
      "'none') FROM contact WHERE id=";
  EXPECT_EQ(text(proposed_of + std::to_string(others[0])), "none");
  EXPECT_EQ(text(proposed_of + std::to_string(others[1])), "[" + std::to_string(contact_) + "]");
}

// The fingerprint goes into a provenance that is missing or an object; JSON of another kind
// keeps its text. The answer fills the field either way.
TEST_F(AiEnrichment, TheFingerprintIsStoredOnlyInAnObject) {
  const std::string c = std::to_string(contact_);
  const struct {
    const char* stored;  // SQL
    const char* after;   // the stored text afterwards, "fp" for {"ai":{"fp":...}}
  } cases[] = {{"NULL", "fp"}, {"'[1]'", "[1]"}, {"'\"x\"'", "\"x\""}, {"'null'", "null"}};
  const enrich_ai::Answer answer{{{"company", "Acme Widgets"}}, {}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stored);
    exec(std::string("UPDATE contact SET company=NULL, provenance_json=") + k.stored +
         " WHERE id=" + c);
    auto prepared =
        look([&](const store::Connection& conn) { return enrich_ai::prepare(conn, contact_); });
    ASSERT_THAT(prepared, IsOk());
    ASSERT_TRUE(prepared->has_value());
    auto outcome =
        tx([&](store::WriteTx& t) { return enrich_ai::commit(t, **prepared, answer, mail_, {}); });
    ASSERT_THAT(outcome, IsOk());
    EXPECT_TRUE(outcome->filled);
    EXPECT_EQ(text("SELECT company FROM contact WHERE id=" + c), "Acme Widgets");
    const std::string after = text("SELECT provenance_json FROM contact WHERE id=" + c);
    if (std::string_view(k.after) == "fp") {
      EXPECT_EQ(json::parse(after).at("ai").at("fp"), (*prepared)->fingerprint) << after;
    } else {
      EXPECT_EQ(after, k.after);
    }
  }
}

// A provenance that does not read may have held the owner's hand-set fields: no field is asked,
// and the answer leaves the stored text as it was.
TEST_F(AiEnrichment, AnUnreadableProvenanceIsNeitherAskedFromNorRewritten) {
  const auto p = participant("janie@home.org", "Janie Doe");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
  exec("UPDATE contact SET name='Janie Doe' WHERE id=" + std::to_string(contact_of(p)));
  exec("UPDATE contact SET provenance_json='{' WHERE id=" + std::to_string(contact_));
  answer({{"company", "Acme Widgets"},
          {"name", nullptr},
          {"same_person", json::array({json{{"candidate", 0}, {"confidence", 0.2}}})},
          {"title", nullptr}});
  ASSERT_THAT(run_job(), IsOk());
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  EXPECT_NE(anthropic_.requests()[0].body.find("Fields to copy from block signature: none"),
            std::string::npos);
  EXPECT_EQ(n("SELECT company IS NULL FROM contact WHERE id=" + std::to_string(contact_)), 1);
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(contact_)), "{");

  // Nor is one a document parser would take but that is no JSON text.
  const std::string id = std::to_string(contact_);
  for (const auto& d : ::orvel::testing::not_json_copies("{}")) {
    SCOPED_TRACE(d.what);
    const std::string stored = ::orvel::testing::sql_text(d.text);
    exec("UPDATE contact SET provenance_json=" + stored + " WHERE id=" + id);
    answer({{"company", "Acme Widgets"},
            {"name", nullptr},
            {"same_person", json::array({json{{"candidate", 0}, {"confidence", 0.2}}})},
            {"title", nullptr}});
    ASSERT_THAT(run_job(), IsOk());
    EXPECT_EQ(n("SELECT company IS NULL FROM contact WHERE id=" + id), 1);
    EXPECT_EQ(n("SELECT provenance_json = " + stored + " FROM contact WHERE id=" + id), 1);
  }
}

// Which other contacts are put to the model beside Jane Doe (jane@acme.org): a shared name
// piece of three characters or more, split at anything that is no letter or digit and
// compared in lower case, or a shared address key; never one of the same name, nor one that
// shares only a common local part or short pieces; at most five, the first by id.
TEST_F(AiEnrichment, CandidatesShareANamePieceOrAnAddressKey) {
  const auto other = [&](const std::string& address, const std::string& name) {
    const auto p = participant(address);
    EXPECT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
    const auto id = contact_of(p);
    exec("UPDATE contact SET name='" + name + "' WHERE id=" + std::to_string(id));
    return id;
  };
  const auto candidates = [&] {
    std::vector<std::int64_t> ids;
    auto prepared =
        look([&](const store::Connection& c) { return enrich_ai::prepare(c, contact_); });
    EXPECT_THAT(prepared, IsOk());
    if (prepared && *prepared) {
      for (const auto& c : (*prepared)->candidates) ids.push_back(c.contact);
    }
    return ids;
  };
  const auto drop = [&](std::int64_t id) {
    exec("DELETE FROM contact_address WHERE contact_id=" + std::to_string(id));
    exec("DELETE FROM contact WHERE id=" + std::to_string(id));
  };
  struct Case {
    std::string address;
    std::string name;
    bool candidate;
  };
  const Case cases[] = {
      {"mary@home.org", "Mary Doe", true},      {"mary@home.org", "MARY DOE", true},
      {"mary@home.org", "Mary-Doe", true},      {"mary@home.org", "Mary\u00a0Doe", true},
      {"mary@home.org", "Mary_Doe", true},      {"mary@home.org", "Janes Smith", false},
      {"mary@home.org", "Jo Do", false},        {"jane@other.org", "Someone Else", true},
      {"JANE@other.org", "Someone Else", true}, {"info@acme.org", "Someone Else", false},
      {"mary@home.org", "Jane Doe", false},     {"mary@home.org", "JANE\u3000DOE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.name);
    const auto id = other(c.address, c.name);
    const auto ids = candidates();
    EXPECT_EQ(std::ranges::find(ids, id) != ids.end(), c.candidate);
    drop(id);
  }
  // Others that share the name piece "doe", and those of them left out for what they are.
  add_account(2);
  exec("INSERT INTO context_group(id, name) VALUES (77, 'elsewhere')");
  exec("UPDATE account SET context_group_id = 77 WHERE id = 2");
  const struct {
    const char* why;
    std::string address;
    std::string change;  // {id} and {p} stand for the other contact and its participant
    bool candidate;
  } sharing[] = {
      {"as it is", "pat@home.org", "SELECT 1", true},
      {"never-AI", "nina@home.org",
       "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES ({p}, 1, "
       "'d', 0)",
       false},
      {"only a no-reply address", "noreply@home.org", "SELECT 1", false},
      {"known through another context group", "gus@home.org",
       "UPDATE contact_address SET source_account_id = 2 WHERE contact_id = {id}", false},
      {"already proposed into Jane", "pia@home.org",
       "UPDATE contact SET provenance_json = json_object('proposed', json_array(" +
           std::to_string(contact_) + ")) WHERE id = {id}",
       false},
  };
  for (const auto& k : sharing) {
    SCOPED_TRACE(k.why);
    const auto id = other(k.address, "Pat Doe");
    std::string change = k.change;
    for (const auto& [mark, value] :
         {std::pair{std::string("{id}"), std::to_string(id)},
          std::pair{std::string("{p}"), std::to_string(participant(k.address))}}) {
      for (auto at = change.find(mark); at != std::string::npos; at = change.find(mark)) {
        change.replace(at, mark.size(), value);
      }
    }
    exec(change);
    const auto ids = candidates();
    EXPECT_EQ(std::ranges::find(ids, id) != ids.end(), k.candidate);
    drop(id);
  }
  std::vector<std::int64_t> six;
  for (const std::string first : {"ann", "bea", "cat", "dot", "eve", "fay"}) {
    six.push_back(other(first + "@home.org", first + " Doe"));
  }
  EXPECT_EQ(candidates(), std::vector<std::int64_t>(six.begin(), six.begin() + 5));
}

// What makes the preparation ask nothing: each change is made, then undone.
TEST_F(AiEnrichment, ThePreparationAsksNothingOfThoseItMustNotAsk) {
  const std::string c = std::to_string(contact_);
  // Jane's mail is in account 1; account 2 is in another context group.
  add_account(2);
  exec("INSERT INTO context_group(id, name) VALUES (77, 'elsewhere')");
  exec("UPDATE account SET context_group_id = 77 WHERE id = 2");
  const std::string jane = std::to_string(participant("jane@acme.org"));
  const struct {
    const char* name;
    std::string change;
    std::string undo;
    bool asked;
  } cases[] = {
      {"as set up", "SELECT 1", "SELECT 1", true},
      {"AI switched off",
       "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
       "'ai.enabled', 'false', 0)",
       "DELETE FROM setting WHERE key='ai.enabled'", false},
      {"AI on by a value that is no boolean",
       "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
       "'ai.enabled', '0', 0)",
       "DELETE FROM setting WHERE key='ai.enabled'", true},
      {"a never-AI sender",
       "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
           jane + ", 1, 'd', 0)",
       "DELETE FROM sender_policy WHERE participant_id=" + jane, false},
      {"known through accounts of two context groups",
       "UPDATE contact_address SET source_account_id=2 WHERE contact_id=" + c,
       "UPDATE contact_address SET source_account_id=1 WHERE contact_id=" + c, false},
      {"a role name", "UPDATE contact SET name='Sales Team http' WHERE id=" + c,
       "UPDATE contact SET name='Jane Doe' WHERE id=" + c, false},
      {"only automated mail, never written to",
       "UPDATE message SET list_id='<news.acme.org>' WHERE id=" + std::to_string(mail_),
       "UPDATE message SET list_id=NULL WHERE id=" + std::to_string(mail_), false},
      {"every field filled and no candidate",
       "UPDATE contact SET company='Acme', title='Head' WHERE id=" + c,
       "UPDATE contact SET company=NULL, title=NULL WHERE id=" + c, false},
      {"the blank fields set by hand",
       "UPDATE contact SET provenance_json=json_set(COALESCE(provenance_json, '{}'), '$.manual', "
       "json_array('company', 'title')) WHERE id=" +
           c,
       "UPDATE contact SET provenance_json=json_remove(provenance_json, '$.manual') WHERE id=" + c,
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    exec(k.change);
    auto prepared =
        look([&](const store::Connection& conn) { return enrich_ai::prepare(conn, contact_); });
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(prepared->has_value(), k.asked);
    exec(k.undo);
  }
}

// The user's sends to the contact, summed past 64 bits, still make it no automated sender.
TEST_F(AiEnrichment, SentCountsPast64BitsDoNotFailThePreparation) {
  const auto work = participant("jane@work.org", "Jane Doe");
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
      "VALUES (" +
      std::to_string(contact_) + ", " + std::to_string(work) + ", 0, 1)");
  for (const auto p : {participant("jane@acme.org", "Jane Doe"), work}) {
    exec(
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "VALUES (1, " +
        std::to_string(p) + ", 1, 1, 6000000000000000000)");
  }
  auto prepared = look([&](const store::Connection& c) { return enrich_ai::prepare(c, contact_); });
  ASSERT_THAT(prepared, IsOk());
  EXPECT_TRUE(prepared->has_value());
}

TEST_F(AiEnrichment, ACommitWhoseInputsChangedWritesNothing) {
  const std::string before = text(
      "SELECT COALESCE(provenance_json, 'none') FROM contact WHERE id=" + std::to_string(contact_));
  auto prepared = look([&](const store::Connection& c) { return enrich_ai::prepare(c, contact_); });
  ASSERT_THAT(prepared, IsOk());
  ASSERT_TRUE(prepared->has_value());
  exec("UPDATE contact SET name='Janet Doe' WHERE id=" + std::to_string(contact_));
  const enrich_ai::Answer answer{{{"company", "X"}}, {}};
  auto outcome =
      tx([&](store::WriteTx& t) { return enrich_ai::commit(t, **prepared, answer, mail_, {}); });
  ASSERT_THAT(outcome, IsOk());
  EXPECT_FALSE(outcome->filled);
  EXPECT_EQ(text("SELECT COALESCE(provenance_json, 'none') FROM contact WHERE id=" +
                 std::to_string(contact_)),
            before);
  EXPECT_EQ(
      text("SELECT COALESCE(company, 'null') FROM contact WHERE id=" + std::to_string(contact_)),
      "null");
}

TEST_F(AiEnrichment, OnlyPassingModelErrorsRetryTheJob) {
  // A refusal finishes the job; nothing is stored, so the next run asks again.
  anthropic_.answer({.stop = "refusal"});
  EXPECT_THAT(run_job(), IsOk());
  EXPECT_EQ(text("SELECT COALESCE(json_extract(provenance_json, '$.ai.fp'), 'none') FROM contact "
                 "WHERE id=" +
                 std::to_string(contact_)),
            "none");
  // A rate limit fails the job for a retry.
  for (int i = 0; i < 4; ++i) anthropic_.answer({.status = 429, .retry_after = "0"});
  auto limited = run_job();
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().retryable);
  // A provider that keeps failing is unavailable: the job fails for a retry too.
  for (int i = 0; i < 8; ++i) anthropic_.answer({.status = 503});
  auto down = run_job();
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().retryable);
}

// Through the kernel's lanes, the run's last write (the rule pass when no model pass follows,
// else the model's commit) also records the job's outcome, so the lane writes nothing of its
// own for it; a write that rolls back leaves the outcome to the lane, which records it.
TEST_F(AiEnrichment, TheLastWriteFinishesTheJobAndARollBackLeavesItToTheLane) {
  kernel_.jobs->register_worker(kernel::JobKind::kContactEnrich,
                                std::make_shared<ContactEnrichWorker>(db(), kernel_.jobs));
  auto ctx = kernel_.provide(kernel::Ctx::builder().clock(clock_).bus(bus_))
                 .provide<kernel::LlmClient>(service_)
                 .provide<kernel::SuggestionsApi>(std::make_shared<triage::TriageSuggestions>())
                 .build();
  kernel::CancelToken shutdown;
  auto lanes = kernel_.jobs->spawn(io_.get_executor(), ctx, shutdown);
  struct Case {
    const char* name;
    bool ai_on;
    const char* refused;  // the trigger's condition that rolls the write back, if any
    const char* company;  // the contact's afterwards
    const char* job;
    std::uint64_t in_worker;
    std::uint64_t by_lane;
  };
  const Case cases[] = {
      {"rule pass", false, nullptr, "null", "done", 1, 0},
      {"model's commit rolled back", true, "NEW.company IS NOT NULL", "null", "failed", 0, 1},
      {"model's commit", true, nullptr, "Acme Widgets", "done", 1, 0},
  };
  const auto kind = static_cast<std::size_t>(kernel::JobKind::kContactEnrich);
  for (const auto& c : cases) {
    exec(std::string("UPDATE setting SET value_json = '") + (c.ai_on ? "true" : "false") +
         "' WHERE key = 'ai.contactEnrich'");
    if (c.ai_on) {
      answer({{"name", nullptr},
              {"title", nullptr},
              {"company", "Acme Widgets"},
              {"same_person", json::array()}});
    }
    if (c.refused) {
      exec(std::string("CREATE TRIGGER refuse_contact BEFORE UPDATE ON contact WHEN ") + c.refused +
           " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    const auto before = kernel_.jobs->counts();
    EXPECT_THAT(tx([&](store::WriteTx& t) {
                  return kernel_.jobs->enqueue(t, kernel::JobKind::kContactEnrich,
                                               "contact:" + std::to_string(contact_), 1, mail_);
                }),
                IsOk());
    std::string job;
    ASSERT_TRUE(::orvel::testing::run_until(io_, [&] {
      job =
          text("SELECT COALESCE((SELECT state FROM ai_job WHERE kind = 'contact_enrich'), 'done')");
      // The row is gone at the commit; the finish is counted just after it, on the lanes' side.
      const auto now = kernel_.jobs->counts();
      return job != "queued" && job != "running" &&
             now.worker_finished[kind] + now.lane_finished[kind] >
                 before.worker_finished[kind] + before.lane_finished[kind];
    })) << c.name;
    const auto after = kernel_.jobs->counts();
    EXPECT_EQ(job, c.job) << c.name;
    EXPECT_EQ(
        text("SELECT COALESCE(company, 'null') FROM contact WHERE id=" + std::to_string(contact_)),
        c.company)
        << c.name;
    EXPECT_EQ(after.worker_finished[kind] - before.worker_finished[kind], c.in_worker) << c.name;
    EXPECT_EQ(after.lane_finished[kind] - before.lane_finished[kind], c.by_lane) << c.name;
    if (c.refused) exec("DROP TRIGGER refuse_contact");
    exec("DELETE FROM ai_job");
  }
  shutdown.cancel();
  EXPECT_TRUE(::orvel::testing::run_until(
      io_, [&] { return std::ranges::all_of(lanes, [](const auto& t) { return t.finished(); }); }));
}

// The survivor is chosen by source before mail: a Google contact without a single message
// survives Jane, who has the mail; she is the one proposed, under her own account.
TEST_F(AiEnrichment, ASamePersonAnswerKeepsTheGoogleContactAsTheSurvivor) {
  const auto p = participant("janie@home.org", "Janie Doe");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, 1); }), IsOk());
  const auto other = contact_of(p);
  exec("UPDATE contact SET name='Janie Doe', source='google' WHERE id=" + std::to_string(other));
  answer({{"name", nullptr},
          {"title", nullptr},
          {"company", nullptr},
          {"same_person", json::array({json{{"candidate", 0}, {"confidence", 0.75}}})}});
  ASSERT_THAT(run_job(), IsOk());
  EXPECT_EQ(text("SELECT json_object('into', json_extract(params_json, '$.into'), 'account', "
                 "account_id, 'confidence', confidence) FROM suggestion"),
            "{\"into\":" + std::to_string(other) + ",\"account\":1,\"confidence\":0.75}");
  const std::string proposed_of =
      "SELECT COALESCE(json_extract(provenance_json, '$.proposed'), 'none') FROM contact WHERE id=";
  EXPECT_EQ(text(proposed_of + std::to_string(contact_)), "[" + std::to_string(other) + "]");
  EXPECT_EQ(text(proposed_of + std::to_string(other)), "none");
}

// The signature put to the model is its first 1500 characters, not bytes.
TEST_F(AiEnrichment, TheSignatureIsCutAtFifteenHundredCharacters) {
  std::string signature;
  for (int i = 0; i < 1501; ++i) signature += "\u00e9";
  const std::string body = "Hi.\n\n" + signature;
  exec("UPDATE message_body SET text_plain='" + body +
       "', signature_span_json='{\"start\":5,\"end\":" + std::to_string(body.size()) +
       "}' WHERE message_id=" + std::to_string(mail_));
  auto prepared = look([&](const store::Connection& c) { return enrich_ai::prepare(c, contact_); });
  ASSERT_THAT(prepared, IsOk());
  ASSERT_TRUE(prepared->has_value());
  EXPECT_EQ((*prepared)->signature, signature.substr(0, 3000));
}
}  // namespace
}  // namespace orvel::people::testing
