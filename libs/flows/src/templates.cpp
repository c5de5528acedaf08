/*
 * Builds the fixed catalogue of flow templates in code and merges a flow's stored parameters with
 * its template's defaults. A lookup constructs a fresh FlowTemplate from an id, so callers own
 * what they get and calls share no mutable state. A template ties a trigger, a condition and a
 * list of steps to parameter definitions, and steps refer to a parameter by its name as plain
 * text. The merge checks stored values and defaults against those definitions and returns either
 * the usable parameters or all refusals together.
 */
#include "orvel/flows/templates.h"

#include <algorithm>
#include <array>
#include <string>

#include "orvel/base/unicode_space.h"

namespace orvel::flows::templates {
namespace {

namespace tf = contract::types::flows;

// Fixes the order in which all() returns the templates. An id that build() knows but this list
// lacks can still be fetched with get() yet does not appear in all(); an id listed here without a
// branch in build() is skipped without an error.
constexpr std::array<std::string_view, 8> kCatalogueOrder = {
    "paper_trail_notion", "important_documents",  "background_knowledge", "new_contract",
    "error_log_brief",    "knowledge_extraction", "auto_track",           "todo_reminders"};

// The label key is derived from the name, so days gets flows.param.days. Templates that use the
// same parameter name therefore share one label, as the two with target do.
FlowParamDef param(std::string_view name, FlowParamKind kind, bool required,
                   std::optional<FlowParamValue> fallback) {
  return FlowParamDef{.name = std::string(name),
                      .label_key = "flows.param." + std::string(name),
                      .kind = kind,
                      .required = required,
                      .default_value = std::move(fallback)};
}

// Text keys come from the id: new_contract yields flows.template.new_contract.name and
// flows.template.new_contract.description. Changing an id also changes the keys under which its
// texts are looked up.
FlowTemplate make(std::string_view id, FlowTrigger trigger, FlowCondition condition,
                  std::vector<FlowStepDef> steps, std::vector<FlowParamDef> params) {
  const std::string key(id);
  return FlowTemplate{.id = key,
                      .version = 1,
                      .name_key = "flows.template." + key + ".name",
                      .description_key = "flows.template." + key + ".description",
                      .trigger = std::move(trigger),
                      .condition = std::move(condition),
                      .steps = std::move(steps),
                      .params = std::move(params)};
}

condition::Llm ask(std::string_view question) { return condition::Llm{std::string(question)}; }

std::optional<FlowTemplate> build(std::string_view id) {
  if (id == "paper_trail_notion") {
    std::vector<McpArgMapping> args = {
        {"vendor", "paper.counterparty"}, {"amount", "paper.amount"},
        {"currency", "paper.currency"},   {"date", "paper.date"},
        {"number", "paper.number"},       {"title", "message.subject"}};
    // Both names handed to McpCall are target, so one parameter supplies the server and the tool.
    // Because this step names it, effective_params refuses a folder as its value.
    return make(id, trigger::Classified{"paper_trail"}, condition::Always{},
                {step::Approve{}, step::McpCall{"target", "target", std::move(args)}},
                {param("target", FlowParamKind::kMcpTarget, true, std::nullopt)});
  }
  if (id == "important_documents") {
    // Here target feeds SaveFiles and no McpCall step, so effective_params accepts a folder path
    // for it too.
    return make(id, trigger::NewMessage{},
                ask("Does this message carry an important document (contract, invoice, "
                    "certificate, ID, statement) as an attachment?"),
                {step::AiTask{"workflow"}, step::Approve{}, step::SaveFiles{"target"}},
                {param("target", FlowParamKind::kMcpTarget, true, std::nullopt),
                 param("tags", FlowParamKind::kList, false,
                       tf::FlowParamList{{"contract", "invoice", "certificate", "id"}})});
  }
  if (id == "background_knowledge") {
    return make(id, trigger::Classified{"primary"},
                ask("Does this message ask the user a question that needs background knowledge "
                    "to answer?"),
                {step::AiTask{"research"}, step::Approve{}, step::AiTask{"research"}},
                {param("maxQueries", FlowParamKind::kNumber, false, tf::FlowParamNumber{3})});
  }
  if (id == "new_contract") {
    return make(id, trigger::NewMessage{},
                ask("Does this message carry a contract or agreement (or a new version of one) "
                    "as an attachment?"),
                {step::Approve{}, step::AiTask{"contract_diff"}}, {});
  }
  if (id == "error_log_brief") {
    return make(id, trigger::NewMessage{},
                ask("Is this an automated error, exception or failure report from a software "
                    "system?"),
                {step::AiTask{"workflow"}},
                {param("agent", FlowParamKind::kText, false, tf::FlowParamText{"Claude Code"})});
  }
  if (id == "knowledge_extraction") {
    return make(id, trigger::Classified{"primary"}, condition::Always{}, {step::Knowledge{}}, {});
  }
  if (id == "auto_track") {
    return make(id, trigger::Sent{},
                ask("Does this sent message ask the recipient for an answer or action, so a "
                    "reply is expected?"),
                {step::Action{"track"}},
                {param("days", FlowParamKind::kNumber, false, tf::FlowParamNumber{3})});
  }
  if (id == "todo_reminders") {
    // The time is written twice, in the trigger and as the default of at. Nothing here links the
    // two, so a change to one has to be repeated in the other.
    return make(id, trigger::Daily{"09:00"}, condition::Always{}, {step::Notify{}},
                {param("at", FlowParamKind::kText, false, tf::FlowParamText{"09:00"})});
  }
  // An id outside the catalogue gives an empty result, not an error; get() passes that on to its
  // caller.
  return std::nullopt;
}

// Which value kinds satisfy which parameter kind: a folder also serves an mcp_target.
bool accepts(FlowParamKind kind, const FlowParamValue& value) {
  // Goes by the position of the alternative inside FlowParamValue, so reordering or inserting
  // alternatives there shifts the meaning of these cases and can do so without a compile error.
  switch (value.index()) {
    case 0:
      return kind == FlowParamKind::kText;
    case 1:
      return kind == FlowParamKind::kNumber;
    case 2:
      return kind == FlowParamKind::kBool;
    case 3:
      return kind == FlowParamKind::kView;
    case 4:
    case 5:
      return kind == FlowParamKind::kMcpTarget;
    default:
      return kind == FlowParamKind::kList;
  }
}

bool names_server_or_tool(const FlowTemplate& tpl, std::string_view name) {
  return std::ranges::any_of(tpl.steps, [name](const FlowStepDef& s) {
    const auto* call = std::get_if<step::McpCall>(&s);
    return call != nullptr && (call->server_param == name || call->tool_param == name);
  });
}

// The emptiness test comes first because front() on an empty string is undefined. The path must be
// absolute: /home/a passes, while home/a and a path with a leading space are refused.
bool usable_folder(const std::string& path) {
  return !base::trim_unicode_space(path).empty() && path.front() == '/' &&
         path.find('\0') == std::string::npos;
}

}  // namespace

std::optional<FlowTemplate> get(std::string_view id) { return build(id); }

std::vector<FlowTemplate> all() {
  std::vector<FlowTemplate> out;
  out.reserve(kCatalogueOrder.size());
  for (auto id : kCatalogueOrder) {
    if (auto tpl = build(id)) out.push_back(std::move(*tpl));
  }
  return out;
}

// Goes through all stored names and all definitions before returning, so one call reports each
// refusal under a field such as params.target. With nothing stored, auto_track yields days = 3,
// while paper_trail_notion fails with params.target and the reason required.
Result<FlowParams> effective_params(const FlowTemplate& tpl, const FlowParams& stored) {
  using contract::error::FieldError;
  std::vector<FieldError> errors;
  auto refuse = [&errors](std::string_view name, std::string_view reason) {
    errors.push_back(FieldError{"params." + std::string(name), std::string(reason)});
  };
  for (const auto& [name, value] : stored) {
    const bool known = std::ranges::any_of(
        tpl.params, [&name = name](const FlowParamDef& def) { return def.name == name; });
    if (!known) refuse(name, "unknown");
  }
  FlowParams out;
  for (const auto& def : tpl.params) {
    const auto given = stored.find(def.name);
    // Points into stored or into the template; the copy is made only on emplace. The default steps
    // in only when the name is absent, so a stored value of the wrong kind is refused, not
    // replaced.
    const FlowParamValue* value = given != stored.end() ? &given->second : nullptr;
    if (value == nullptr && def.default_value) value = &*def.default_value;
    if (value == nullptr) {
      // An optional parameter with neither a value nor a default is left out of the result, so
      // readers must allow for the missing name.
      if (def.required) refuse(def.name, "required");
      continue;
    }
    if (const auto* folder = std::get_if<tf::FlowParamFolder>(value)) {
      // A server or tool parameter names an outside tool; a folder cannot stand in.
      if (names_server_or_tool(tpl, def.name)) {
        refuse(def.name, "invalid_kind");
        continue;
      }
      if (!usable_folder(folder->path)) {
        refuse(def.name, "invalid");
        continue;
      }
    }
    // Defaults pass through this check too: one whose kind did not match its definition would fail
    // each flow that leaves the parameter unset.
    if (!accepts(def.kind, *value)) {
      refuse(def.name, "invalid_kind");
      continue;
    }
    out.emplace(def.name, *value);
  }
  if (!errors.empty()) return std::unexpected(ApiError::fields(std::move(errors)));
  return out;
}

}  // namespace orvel::flows::templates
