// The eight built-in workflow templates and the completion of a workflow's parameters with
// a template's defaults. Templates are data: each lookup builds a fresh record.
//
//   auto tpl = templates::get("auto_track");                 // none for any other text
//   ORVEL_TRY(auto params, templates::effective_params(*tpl, stored));
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "orvel/flows/db.h"
#include "orvel/flows/records.h"

namespace orvel::flows::templates {

// The template whose id equals `id` byte for byte; the version is not part of the lookup.
[[nodiscard]] std::optional<FlowTemplate> get(std::string_view id);
// All eight, in the catalogue's order.
[[nodiscard]] std::vector<FlowTemplate> all();

// The stored map completed with the template's defaults and checked against its parameter
// definitions, or VALIDATION_FAILED "validation failed" with one field error per problem.
[[nodiscard]] Result<FlowParams> effective_params(const FlowTemplate& tpl,
                                                  const FlowParams& stored);

}  // namespace orvel::flows::templates
