// Each file of records registers its published types with the catalogue. The catalogue
// calls these in a fixed order, which is the order of the schema document's definitions.
#pragma once

namespace orvel::contract {

class Catalogue;

void register_engine_types(Catalogue& catalogue);
void register_settings_patch_types(Catalogue& catalogue);
void register_settings_value_types(Catalogue& catalogue);
void register_triage_types(Catalogue& catalogue);
void register_triage_op_types(Catalogue& catalogue);
void register_body_fact_types(Catalogue& catalogue);
void register_knowledge_types(Catalogue& catalogue);
void register_flow_types(Catalogue& catalogue);
void register_view_edit_types(Catalogue& catalogue);
void register_common_types(Catalogue& catalogue);
void register_people_types(Catalogue& catalogue);
void register_mcp_types(Catalogue& catalogue);
void register_query_types(Catalogue& catalogue);
void register_calendar_types(Catalogue& catalogue);
void register_action_types(Catalogue& catalogue);
void register_document_types(Catalogue& catalogue);
void register_compose_types(Catalogue& catalogue);
void register_shell_types(Catalogue& catalogue);
void register_runtime_op_types(Catalogue& catalogue);

}  // namespace orvel::contract
