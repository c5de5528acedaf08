// Workflow records: the typed value of a template parameter (`FlowParamValue`) and the
// journaled edit of a workflow (`FlowEdit`, the payload of the flowEdit action kind).
//
//   auto edit = contract::from_value<types::flows::FlowEdit>(json["edit"]);
//   auto text = contract::to_text(edit.value());   // the journal's stored form
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::types::flows {

struct FlowParamText {
  std::string value;
  friend bool operator==(const FlowParamText&, const FlowParamText&) = default;
};
struct FlowParamNumber {
  double value = 0.0;  // not finite is written as null, which does not read again
  friend bool operator==(const FlowParamNumber&, const FlowParamNumber&) = default;
};
struct FlowParamBool {
  bool value = false;
  friend bool operator==(const FlowParamBool&, const FlowParamBool&) = default;
};
struct FlowParamView {
  enums::ViewKey value;
  friend bool operator==(const FlowParamView&, const FlowParamView&) = default;
};
struct FlowParamMcpTarget {
  ids::McpServerId server_id;
  std::string tool;
  friend bool operator==(const FlowParamMcpTarget&, const FlowParamMcpTarget&) = default;
};
struct FlowParamFolder {
  std::string path;
  friend bool operator==(const FlowParamFolder&, const FlowParamFolder&) = default;
};
struct FlowParamList {
  std::vector<std::string> values;
  friend bool operator==(const FlowParamList&, const FlowParamList&) = default;
};
// The value of one workflow template parameter; parameters never hold free JSON.
using FlowParamValue = std::variant<FlowParamText, FlowParamNumber, FlowParamBool, FlowParamView,
                                    FlowParamMcpTarget, FlowParamFolder, FlowParamList>;

// Parameter values by name, in byte order of the names.
using FlowParams = std::map<std::string, FlowParamValue>;

struct FlowEditCreated {
  ids::FlowId flow_id;
  std::string name;
  friend bool operator==(const FlowEditCreated&, const FlowEditCreated&) = default;
};
struct FlowEditUpdated {
  ids::FlowId flow_id;
  std::string name;
  bool enabled = false;
  FlowParams params;
  std::vector<ids::AccountId> account_ids;
  bool switched = false;  // the edit only switched the workflow on or off
  friend bool operator==(const FlowEditUpdated&, const FlowEditUpdated&) = default;
};
struct FlowEditDelete {
  ids::FlowId flow_id;
  std::optional<std::string> name;  // for History only; left out when absent
  friend bool operator==(const FlowEditDelete&, const FlowEditDelete&) = default;
};
// The payload of the flowEdit action kind.
using FlowEdit = std::variant<FlowEditCreated, FlowEditUpdated, FlowEditDelete>;

ORVEL_CONTRACT_TYPE(FlowParamValue);
ORVEL_CONTRACT_TYPE(FlowEdit);

}  // namespace orvel::contract::types::flows
