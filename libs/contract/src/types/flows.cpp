// Declarations of the workflow records: parameter values and the journaled workflow edit.
#include "orvel/contract/types/flows.h"
#include "orvel/contract/catalogue.h"
#include "type_registration.h"

namespace orvel::contract::types::flows {

// Four variants use the same field name, value, so the field alone does not tell them apart. A
// number 3 and a text "3" differ by the variant name, and a reader must settle the variant before
// it interprets the value. A list holds texts and not further parameter values, so the type does
// not contain itself.
ORVEL_CONTRACT_TYPE(FlowParamValue) {
  static const TypeInfo info =
      // Not always buffered: inside a journaled edit it is read buffered with its parent
      // (a variant index is accepted there), while an operation input or a stored parameter
      // map names every variant by its name.
      UnionBuilder<FlowParamValue>("FlowParamValue")
          .variant<FlowParamText>("text", "Text")
          .field("value", &FlowParamText::value)
          .variant<FlowParamNumber>("number", "Number")
          .field("value", &FlowParamNumber::value)
          .variant<FlowParamBool>("bool", "Bool")
          .field("value", &FlowParamBool::value)
          .variant<FlowParamView>("view", "View")
          .field("value", &FlowParamView::value)
          .variant<FlowParamMcpTarget>("mcpTarget", "McpTarget")
          .field("serverId", &FlowParamMcpTarget::server_id)
          .field("tool", &FlowParamMcpTarget::tool)
          .variant<FlowParamFolder>("folder", "Folder")
          .field("path", &FlowParamFolder::path)
          .variant<FlowParamList>("list", "List")
          .field("values", &FlowParamList::values)
          .describe(
              "The typed value of one workflow template parameter: a text, a number, a "
              "switch, a view, a tool of an outside MCP server, a folder on disk or a "
              "list of texts. No parameter holds free JSON.")
          .build();
  return info;
}

// A created workflow records its identifier and name, while an update also carries the saved
// settings, so replaying or showing an update needs no second source for them. Variant order
// matters: where an index is accepted in place of a name, inserting a variant before "delete"
// would shift its position. Add new ones at the end.
ORVEL_CONTRACT_TYPE(FlowEdit) {
  static const TypeInfo info =
      UnionBuilder<FlowEdit>("FlowEdit")
          .always_buffered()
          .variant<FlowEditCreated>("created", "Created")
          .field("flowId", &FlowEditCreated::flow_id)
          .field("name", &FlowEditCreated::name)
          .variant<FlowEditUpdated>("updated", "Updated")
          .field("flowId", &FlowEditUpdated::flow_id)
          .field("name", &FlowEditUpdated::name)
          .field("enabled", &FlowEditUpdated::enabled)
          .field("params", &FlowEditUpdated::params)
          .field("accountIds", &FlowEditUpdated::account_ids)
          .field("switched", &FlowEditUpdated::switched)
          .variant<FlowEditDelete>("delete", "Delete")
          .field("flowId", &FlowEditDelete::flow_id)
          .field("name", &FlowEditDelete::name, Presence::kOmitEmpty)
          .describe(
              "The payload of the action kind flowEdit: a workflow created, updated (as "
              "saved, with switched true when only switched on or off) or deleted; name "
              "names the workflow in History.")
          .build();
  return info;
}

}  // namespace orvel::contract::types::flows

namespace orvel::contract {

// A type declared above is entered in the catalogue by its own add call here, so a new declaration
// needs a line in this function as well. The catalogue is the caller's and is changed in place.
void register_flow_types(Catalogue& catalogue) {
  namespace f = types::flows;
  // The parameter value comes before the edit whose params make use of it; keep new building
  // blocks ahead of the types that contain them.
  catalogue.add<f::FlowParamValue>();
  catalogue.add<f::FlowEdit>();
}

}  // namespace orvel::contract
