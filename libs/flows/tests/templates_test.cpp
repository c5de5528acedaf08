// The built-in template catalogue as data: the golden JSON of every template, the exact
// lookup, the catalogue order, and the completion of parameters with their checks.
#include "orvel/flows/templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace orvel::flows {
namespace {

namespace tf = contract::types::flows;
using contract::error::FieldError;
using nlohmann::json;

// One line per template, keys in byte order as the writer sorts them.
const std::vector<std::pair<std::string, std::string>>& golden() {
  static const std::
      vector<std::pair<std::string, std::string>>
          rows =
              {
                  {"paper_trail_notion",
                   R"({"condition":{"type":"always"},"descriptionKey":"flows.template.paper_trail_notion.description","id":"paper_trail_notion","nameKey":"flows.template.paper_trail_notion.name","params":[{"default":null,"kind":"mcp_target","labelKey":"flows.param.target","name":"target","required":true}],"steps":[{"type":"approve"},{"argsMap":[{"arg":"vendor","source":"paper.counterparty"},{"arg":"amount","source":"paper.amount"},{"arg":"currency","source":"paper.currency"},{"arg":"date","source":"paper.date"},{"arg":"number","source":"paper.number"},{"arg":"title","source":"message.subject"}],"serverParam":"target","toolParam":"target","type":"mcpCall"}],"trigger":{"type":"classified","view":"paper_trail"},"version":1})"},
                  {"important_documents",
                   R"({"condition":{"question":"Does this message carry an important document (contract, invoice, certificate, ID, statement) as an attachment?","type":"llm"},"descriptionKey":"flows.template.important_documents.description","id":"important_documents","nameKey":"flows.template.important_documents.name","params":[{"default":null,"kind":"mcp_target","labelKey":"flows.param.target","name":"target","required":true},{"default":{"type":"list","values":["contract","invoice","certificate","id"]},"kind":"list","labelKey":"flows.param.tags","name":"tags","required":false}],"steps":[{"task":"workflow","type":"aiTask"},{"type":"approve"},{"targetParam":"target","type":"saveFiles"}],"trigger":{"type":"newMessage","view":null},"version":1})"},
                  {"background_knowledge",
                   R"({"condition":{"question":"Does this message ask the user a question that needs background knowledge to answer?","type":"llm"},"descriptionKey":"flows.template.background_knowledge.description","id":"background_knowledge","nameKey":"flows.template.background_knowledge.name","params":[{"default":{"type":"number","value":3.0},"kind":"number","labelKey":"flows.param.maxQueries","name":"maxQueries","required":false}],"steps":[{"task":"research","type":"aiTask"},{"type":"approve"},{"task":"research","type":"aiTask"}],"trigger":{"type":"classified","view":"primary"},"version":1})"},
                  {"new_contract",
                   R"({"condition":{"question":"Does this message carry a contract or agreement (or a new version of one) as an attachment?","type":"llm"},"descriptionKey":"flows.template.new_contract.description","id":"new_contract","nameKey":"flows.template.new_contract.name","params":[],"steps":[{"type":"approve"},{"task":"contract_diff","type":"aiTask"}],"trigger":{"type":"newMessage","view":null},"version":1})"},
                  {"error_log_brief",
                   R"({"condition":{"question":"Is this an automated error, exception or failure report from a software system?","type":"llm"},"descriptionKey":"flows.template.error_log_brief.description","id":"error_log_brief","nameKey":"flows.template.error_log_brief.name","params":[{"default":{"type":"text","value":"Claude Code"},"kind":"text","labelKey":"flows.param.agent","name":"agent","required":false}],"steps":[{"task":"workflow","type":"aiTask"}],"trigger":{"type":"newMessage","view":null},"version":1})"},
                  {"knowledge_extraction",
                   R"({"condition":{"type":"always"},"descriptionKey":"flows.template.knowledge_extraction.description","id":"knowledge_extraction","nameKey":"flows.template.knowledge_extraction.name","params":[],"steps":[{"type":"knowledge"}],"trigger":{"type":"classified","view":"primary"},"version":1})"},
                  {"auto_track",
                   R"({"condition":{"question":"Does this sent message ask the recipient for an answer or action, so a reply is expected?","type":"llm"},"descriptionKey":"flows.template.auto_track.description","id":"auto_track","nameKey":"flows.template.auto_track.name","params":[{"default":{"type":"number","value":3.0},"kind":"number","labelKey":"flows.param.days","name":"days","required":false}],"steps":[{"kind":"track","type":"action"}],"trigger":{"type":"sent"},"version":1})"},
                  {"todo_reminders",
                   R"({"condition":{"type":"always"},"descriptionKey":"flows.template.todo_reminders.description","id":"todo_reminders","nameKey":"flows.template.todo_reminders.name","params":[{"default":{"type":"text","value":"09:00"},"kind":"text","labelKey":"flows.param.at","name":"at","required":false}],"steps":[{"type":"notify"}],"trigger":{"at":"09:00","type":"daily"},"version":1})"},
              };
  return rows;
}

TEST(FlowTemplates, EveryTemplateWritesItsGoldenJson) {
  const auto all = templates::all();
  ASSERT_EQ(all.size(), golden().size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, golden()[i].first);
    EXPECT_EQ(contract::to_value(all[i])->dump(), golden()[i].second) << golden()[i].first;
  }
}

TEST(FlowTemplates, LookupIsExact) {
  for (const auto& [id, text] : golden()) {
    const auto tpl = templates::get(id);
    ASSERT_TRUE(tpl.has_value()) << id;
    EXPECT_EQ(tpl->name_key, "flows.template." + id + ".name");
    EXPECT_EQ(tpl->description_key, "flows.template." + id + ".description");
  }
  for (const std::string id : {"Auto_track", "auto_track ", "", "AUTO_TRACK", "auto"}) {
    EXPECT_FALSE(templates::get(id).has_value()) << id;
  }
  // Byte for byte: a NUL, a blank outside ASCII or a dotted capital does not fold away.
  for (const std::string& id :
       std::vector<std::string>{std::string("auto_track\0", 11), "\u00a0auto_track",
                                "auto_track\u3000", "\u0130mportant_documents"}) {
    EXPECT_FALSE(templates::get(id).has_value()) << id;
  }
}

TEST(FlowTemplates, EffectiveParamsCompleteAndCheckEveryParameter) {
  struct Case {
    std::string tpl;
    FlowParams stored;
    std::optional<FlowParams> out;
    std::vector<FieldError> errors;
  };
  const std::vector<Case> cases = {
      {"auto_track", {}, FlowParams{{"days", tf::FlowParamNumber{3}}}, {}},
      {"paper_trail_notion", {}, std::nullopt, {{"params.target", "required"}}},
      {"auto_track",
       {{"zzz", tf::FlowParamText{"x"}}, {"days", tf::FlowParamText{"3"}}},
       std::nullopt,
       {{"params.zzz", "unknown"}, {"params.days", "invalid_kind"}}},
      {"paper_trail_notion",
       {{"target", tf::FlowParamFolder{"/srv/papers"}}},
       std::nullopt,
       {{"params.target", "invalid_kind"}}},
      {"important_documents",
       {{"target", tf::FlowParamFolder{"/srv/docs"}}},
       FlowParams{{"target", tf::FlowParamFolder{"/srv/docs"}},
                  {"tags", tf::FlowParamList{{"contract", "invoice", "certificate", "id"}}}},
       {}},
      {"important_documents",
       {{"target", tf::FlowParamFolder{" /srv/docs"}}},
       std::nullopt,
       {{"params.target", "invalid"}}},
      {"important_documents",
       {{"target", tf::FlowParamFolder{"docs"}}},
       std::nullopt,
       {{"params.target", "invalid"}}},
      {"important_documents",
       {{"target", tf::FlowParamFolder{std::string("/srv/\0docs", 10)}}},
       std::nullopt,
       {{"params.target", "invalid"}}},
      // Names compare byte for byte; unknown ones come in byte order, before the rest.
      {"auto_track",
       {{"days", tf::FlowParamBool{true}},
        {"Days", tf::FlowParamNumber{3}},
        {"Zed", tf::FlowParamNumber{1}}},
       std::nullopt,
       {{"params.Days", "unknown"}, {"params.Zed", "unknown"}, {"params.days", "invalid_kind"}}},
      // The path's own first character must be the slash; blanks count in Unicode.
      {"important_documents",
       {{"target", tf::FlowParamFolder{"\u00a0/srv/docs"}}},
       std::nullopt,
       {{"params.target", "invalid"}}},
      {"important_documents",
       {{"target", tf::FlowParamFolder{"\u3000"}}},
       std::nullopt,
       {{"params.target", "invalid"}}},
      // The server/tool test comes before the path test, so a bad path on such a
      // parameter is still the wrong kind.
      {"paper_trail_notion",
       {{"target", tf::FlowParamFolder{"docs"}}},
       std::nullopt,
       {{"params.target", "invalid_kind"}}},
      {"important_documents",
       {{"target", tf::FlowParamFolder{"/"}}},
       FlowParams{{"target", tf::FlowParamFolder{"/"}},
                  {"tags", tf::FlowParamList{{"contract", "invoice", "certificate", "id"}}}},
       {}},
      // A folder's path is checked before its kind, whatever the parameter's kind.
      {"auto_track",
       {{"days", tf::FlowParamFolder{"days"}}},
       std::nullopt,
       {{"params.days", "invalid"}}},
      {"auto_track",
       {{"days", tf::FlowParamFolder{"/days"}}},
       std::nullopt,
       {{"params.days", "invalid_kind"}}},
      {"todo_reminders",
       {{"at", tf::FlowParamText{"07:30"}}},
       FlowParams{{"at", tf::FlowParamText{"07:30"}}},
       {}},
  };
  for (const auto& c : cases) {
    const auto tpl = templates::get(c.tpl);
    ASSERT_TRUE(tpl.has_value());
    const auto got = templates::effective_params(*tpl, c.stored);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.tpl << ": " << got.error().message;
      EXPECT_EQ(*got, *c.out) << c.tpl;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.tpl;
    EXPECT_EQ(got.error().message, "validation failed");
    ASSERT_TRUE(got.error().details.has_value());
    const auto* fields = std::get_if<contract::error::details::Fields>(&*got.error().details);
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->fields, c.errors) << c.tpl;
  }
}

}  // namespace
}  // namespace orvel::flows
