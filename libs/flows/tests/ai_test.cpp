// The workflow model requests: every builder's fields, the email as one untrusted block, and
// each request as the Anthropic client puts it on the wire (fixed nonce): the system prompt,
// the user line and the forced answer tool's schema byte for byte; reading the yes/no answer.
#include "orvel/flows/ai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/llm/anthropic.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/envelope.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
// The nonce stands in both the opening and the closing email tag, so it has to be fixed for the
// whole block to be compared as one string.
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

// The ids differ from one another so that a mix-up shows: 42 comes back in the block id "m42", 3
// as the account and 8 as the context group.
context::MsgCtx letter() {
  context::MsgCtx msg;
  msg.message_id = 42;
  msg.account_id = 3;
  msg.context_group_id = 8;
  msg.subject = "Offer";
  msg.text = "Please see the attached contract.";
  return msg;
}

// The body the Anthropic client would send for the request.
json wire(const kernel::LlmRequest& request) {
  // Static, so the catalog is built once and shared by all calls.
  static const llm::Catalog kCatalog = llm::Catalog::compiled_in();
  const auto* model = kCatalog.find(kernel::LlmProvider::kAnthropic, "claude-haiku-5-5");
  EXPECT_NE(model, nullptr);
  auto body = llm::anthropic::build_body(request, *model, kNonce, true);
  EXPECT_TRUE(body.has_value());
  // The ASSERT macros need a function returning void. A failed build is therefore recorded by
  // EXPECT_TRUE, and a null body goes back to the caller.
  return body.value_or(json());
}

std::string system_of(const json& body) { return body["system"][0]["text"].get<std::string>(); }
// The user line is the last content block of the first message; the email comes before it at index
// 0.
std::string last_user_text(const json& body) {
  return body["messages"][0]["content"].back()["text"].get<std::string>();
}

// Checks each builder twice: first the fields of the request, then the JSON body made from it. A
// new builder needs a row here with its user line, tool name and prompt length.
TEST(AiRequests, EveryBuilderOnTheWire) {
  const auto msg = letter();
  // The client adds this to the system prompt on the wire; the request's own system text does not
  // contain it.
  const std::string rule = "\n\n" + std::string(llm::envelope::kUntrustedRule);
  struct Case {
    const char* name;
    kernel::LlmRequest request;
    kernel::Task task;
    std::uint32_t max_output;
    std::string user;
    // None for a builder that wants free text, such as the brief; the request must then have no
    // output tool either.
    std::optional<std::string> tool;
    std::string schema;  // the input schema as the client sends it
    // Pins the prompt by its length, so a changed prompt shows up here unless its size stays the
    // same. Whoever edits a prompt has to adjust this number.
    std::size_t system_chars;
  };
  const std::vector<std::string> tags = {"contract", "invoice"};
  // The schemas are written with their members in name order, because that is how the JSON library
  // dumps an object. An empty schema string means that the schema is not compared for that row.
  const std::vector<Case> cases = {
      {"condition", ai::condition(msg, "Is it?"), kernel::Task::kWorkflow, 64, "Question: Is it?",
       "answer",
       R"({"additionalProperties":false,"properties":{"answer":{"type":"boolean"}},"required":["answer"],"type":"object"})",
       160},
      {"tags", ai::tags(msg, tags), kernel::Task::kWorkflow, 1024,
       "Allowed tags: contract, invoice. Pick the ones that apply and a title of at most 80 "
       "characters.",
       "file_documents",
       R"({"additionalProperties":false,"properties":{"tags":{"items":{"type":"string"},"type":"array"},"title":{"type":"string"}},"required":["tags","title"],"type":"object"})",
       155},
      {"no tags", ai::tags(msg, {}), kernel::Task::kWorkflow, 1024,
       "Allowed tags: . Pick the ones that apply and a title of at most 80 characters.",
       "file_documents", "", 155},
      {"brief", ai::brief(msg, "Claude Code"), kernel::Task::kWorkflow, 1024,
       "Write the brief for Claude Code.", std::nullopt, "", 255},
      {"queries", ai::queries(msg, 3), kernel::Task::kResearch, 1024, "Propose at most 3 queries.",
       "queries",
       R"({"additionalProperties":false,"properties":{"queries":{"items":{"type":"string"},"type":"array"}},"required":["queries"],"type":"object"})",
       250},
      {"knowledge", ai::knowledge(msg, "2027-03-01 (Monday)"), kernel::Task::kKnowledge, 1024,
       "The email was sent on 2027-03-01 (Monday). Extract at most 8 facts.", "facts", "", 2006},
  };
  for (const auto& c : cases) {
    const auto& r = c.request;
    EXPECT_EQ(r.task, c.task) << c.name;
    EXPECT_EQ(r.max_output, c.max_output) << c.name;
    EXPECT_EQ(r.timeout, std::chrono::seconds(60)) << c.name;
    EXPECT_FALSE(r.interactive) << c.name;
    EXPECT_EQ(r.prompt_version, 2u) << c.name;
    EXPECT_EQ(r.account, kernel::AccountId(3)) << c.name;
    EXPECT_EQ(r.context_group, 8) << c.name;
    EXPECT_EQ(r.instruction, c.user) << c.name;
    EXPECT_EQ(r.system.size(), c.system_chars) << c.name;
    // Stops the test here on a mismatch, since the next lines read element 0.
    ASSERT_EQ(r.untrusted.size(), 1u) << c.name;
    EXPECT_EQ(r.untrusted[0].id, "m42");
    EXPECT_EQ(r.untrusted[0].text, "Subject: Offer\n\nPlease see the attached contract.");
    EXPECT_EQ(r.output.has_value(), c.tool.has_value()) << c.name;
    const auto body = wire(r);
    EXPECT_EQ(system_of(body), r.system + rule) << c.name;
    EXPECT_EQ(last_user_text(body), c.user) << c.name;
    const auto email = body["messages"][0]["content"][0]["text"].get<std::string>();
    EXPECT_EQ(email,
              "<email id=\"m42\" nonce=\"" + std::string(kNonce) +
                  "\">\nSubject: Offer\n\nPlease see the attached contract.\n</email nonce=\"" +
                  std::string(kNonce) + "\">")
        << c.name;
    // A forced tool must be named in tool_choice as well; rows without a tool have nothing to look
    // up.
    if (c.tool) {
      EXPECT_EQ(body["tool_choice"]["name"], *c.tool) << c.name;
      if (!c.schema.empty()) {
        EXPECT_EQ(body["tools"][0]["input_schema"].dump(), c.schema) << c.name;
      }
    }
  }
  // The knowledge item schema, with its two descriptions.
  const auto facts = *ai::knowledge(msg, "d").output->schema;
  // The first "items" after "properties" is the name of the answer's list, the second is the JSON
  // Schema keyword for its elements.
  const auto& item = facts["properties"]["items"]["items"];
  // The other members, such as entityKind and validDays, may be left out by the model.
  EXPECT_EQ(item["required"], json::array({"fact", "tier"}));
  EXPECT_EQ(item["properties"]["entityKind"]["enum"],
            json::array({"person", "company", "project"}));
  EXPECT_EQ(item["properties"]["tier"]["enum"], json::array({"current", "durable"}));
  // Compared as a whole object, so this member must carry a type and nothing else.
  EXPECT_EQ(item["properties"]["validDays"], json({{"type", "integer"}}));
  EXPECT_TRUE(item["properties"]["fact"]["description"].get<std::string>().starts_with(
      "The fact itself as one full sentence"));
  EXPECT_TRUE(ai::knowledge(msg, "d").system.ends_with(
      "Return no item rather than an item without its fact."));
}

// The owner's extraction replaces the user line and adds his note, trimmed at any white
// space, only when something is left; the repair request quotes the faults after the line.
TEST(AiRequests, KnowledgeManualAndRetryLines) {
  const auto msg = letter();
  const std::string fixed =
      "The email was sent on d. The owner added this email to his knowledge base himself: "
      "extract the facts in it worth keeping, also from the quoted earlier messages in it, at "
      "most 12.";
  const std::string note =
      " The owner's note on this email (follow it when you choose the facts): ";
  // Notes that hold nothing but white space give the same line as no note at all. In the others
  // just the ends are trimmed: the double space in "only  people" and the line break in "a\nb"
  // stay.
  const struct {
    std::optional<std::string> note;
    std::string user;
  } cases[] = {
      {std::nullopt, fixed},
      {"", fixed},
      {"\u3000\t\u2028\u00a0\u0085\f", fixed},
      {"\u2007only  people\u3000", fixed + note + "only  people"},
      {"a\nb", fixed + note + "a\nb"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> given;
    // A view into the case's own string, which outlives the call.
    if (c.note) given = *c.note;
    const auto r = ai::knowledge_manual(msg, "d", given);
    EXPECT_EQ(r.instruction, c.user) << (c.note ? *c.note : "none");
    // The owner's extraction has a larger answer budget than the automatic one (1536 against 1024)
    // and is marked interactive, but shares its system prompt, as the last check of the loop
    // shows.
    EXPECT_EQ(r.max_output, 1536u);
    EXPECT_TRUE(r.interactive);
    EXPECT_EQ(r.task, kernel::Task::kKnowledge);
    EXPECT_EQ(r.system, ai::knowledge(msg, "d").system);
  }
  // The reason is passed without a full stop; the builder puts one after it before the sentence
  // "Answer again".
  EXPECT_EQ(ai::knowledge_retry(msg, "d", "item 2 had an empty or unreadable text").instruction,
            "The email was sent on d. Extract at most 8 facts. Your previous answer was "
            "rejected: item 2 had an empty or unreadable text. Answer again: every item states "
            "its fact as one full sentence in fact (never empty), and validUntil is a plain "
            "YYYY-MM-DD date or left out.");
}

TEST(AiRequests, ContractComparisonSendsTheVersionsOnly) {
  const auto msg = letter();
  // The two versions travel by different routes: the PDF as a document, the extracted text as an
  // untrusted block. The last two arguments name the previous and the new one by id, and the
  // instruction refers to them by these ids.
  auto r = ai::contract_diff(msg, {{"d1", "application/pdf", "%PDF"}},
                             {{"t2", "text", kernel::UntrustedKind::kDocument}}, "d1", "t2");
  EXPECT_EQ(r.task, kernel::Task::kContractDiff);
  EXPECT_EQ(r.max_output, 2048u);
  EXPECT_FALSE(r.output.has_value());
  EXPECT_EQ(r.account, kernel::AccountId(3));
  ASSERT_EQ(r.untrusted.size(), 1u);
  EXPECT_EQ(r.untrusted[0].id, "t2") << "the email itself is not sent";
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(r.instruction,
            "The block with id \"d1\" is the PREVIOUS version and the block with id \"t2\" is the "
            "NEW version. List the material differences from the previous to the new version.");
  EXPECT_EQ(r.system.size(), 230u);
}

// A null message is allowed: the request then has no email block, no account, and context group 0.
TEST(AiRequests, WithoutAMessageNoEmailAndNoAccount) {
  const auto r = ai::base(kernel::Task::kWorkflow, "s", nullptr, "u", std::nullopt);
  EXPECT_TRUE(r.untrusted.empty());
  EXPECT_FALSE(r.account.has_value());
  EXPECT_EQ(r.context_group, 0);
}

// Every allowed tag takes its place in the list, an empty one included: the separator
// stands between any two of them.
TEST(AiRequests, TagsLineJoinsEveryTag) {
  const auto msg = letter();
  const struct {
    std::vector<std::string> tags;
    const char* listed;
  } cases[] = {
      {{}, ""},
      {{"invoice"}, "invoice"},
      {{"", "invoice"}, ", invoice"},
      {{"invoice", ""}, "invoice, "},
      {{"", ""}, ", "},
      {{"a", "", "b"}, "a, , b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::tags(msg, c.tags).instruction,
              std::string("Allowed tags: ") + c.listed +
                  ". Pick the ones that apply and a title of at most 80 characters.")
        << c.listed;
  }
}

// A boolean "answer" from the tool decides, even against the text. Otherwise the trimmed,
// lower-cased text is judged by how it begins.
TEST(ParseYes, ToolFirstThenText) {
  auto answer = [](std::optional<std::string> text, std::optional<json> tool) {
    kernel::LlmResponse r;
    r.text = std::move(text);
    // Without a tool the pointer stays null, which is how a reply of plain text looks to
    // parse_yes.
    if (tool) r.tool = std::make_shared<const json>(*tool);
    return ai::parse_yes(r);
  };
  using ai::Yes;
  EXPECT_EQ(answer("Yes", json{{"answer", false}}), Yes::kNo);
  EXPECT_EQ(answer(std::nullopt, json{{"answer", true}}), Yes::kYes);
  EXPECT_EQ(answer("  Yes, it does", std::nullopt), Yes::kYes);
  EXPECT_EQ(answer("NO", std::nullopt), Yes::kNo);
  // The beginning "no" is enough, so "nope" is a no; a lone "n" is too short to decide.
  EXPECT_EQ(answer("nope", std::nullopt), Yes::kNo);
  EXPECT_EQ(answer("n", std::nullopt), Yes::kUndecided);
  EXPECT_EQ(answer("", std::nullopt), Yes::kUndecided);
  EXPECT_EQ(answer(" \n", std::nullopt), Yes::kUndecided);
  // Trimmed of any Unicode white space; lower-cased in ASCII only.
  EXPECT_EQ(answer("\u3000\u00a0Yes\u2028", std::nullopt), Yes::kYes);
  EXPECT_EQ(answer("\u3000\u2028", std::nullopt), Yes::kUndecided);
  // The capital letter with the tilde is outside ASCII, so it is not lowered and the text begins
  // with neither word.
  EXPECT_EQ(answer("\u00d1o", std::nullopt), Yes::kUndecided);
  // The string "yes" is not a boolean, and there is no text to fall back on.
  EXPECT_EQ(answer(std::nullopt, json{{"answer", "yes"}}), Yes::kUndecided);
  EXPECT_EQ(answer("maybe", json::array()), Yes::kUndecided);
  EXPECT_EQ(answer("\t\f\u0085\u2007no", std::nullopt), Yes::kNo);
  EXPECT_EQ(answer("\u0130yes", std::nullopt), Yes::kUndecided);
  // Arguments whose answer is not a boolean leave the reply text to decide.
  EXPECT_EQ(answer("Yes", json{{"answer", nullptr}}), Yes::kYes);
  EXPECT_EQ(answer("no", json{{"other", true}}), Yes::kNo);
}

}  // namespace
}  // namespace orvel::flows
