// The events the bus carries from the core to its listeners (chiefly the front end): data
// changed by a commit, progress of a long job, a toast, a front-end command and a new
// approval request.
//
//   bus.emit(ChangedEvent{.rev = Rev(7), .topics = {Topic::kThread}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/change.h"
#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

// The four kinds of user approval ("mcp_send", "workflow_step", "research_queries",
// "external_write").
enum class ApprovalKind : std::uint8_t {
  kMcpSend,
  kWorkflowStep,
  kResearchQueries,
  kExternalWrite
};
std::string_view to_text(ApprovalKind kind);

// The kinds of work that progress events report.
enum class ProgressKind : std::uint8_t {
  kSync,
  kBackfill,
  kBodies,
  kSentScan,
  kReconcile,
  kAiQueue,
  kExport,
  kNotarize,
  kStyleBuild,
};
std::string_view to_text(ProgressKind kind);

// Data changed: the contract's change event, as the store builds it from a commit.
using ChangedEvent = contract::ChangeEvent;

struct ProgressEvent {
  std::string job_key;
  ProgressKind kind = ProgressKind::kSync;
  std::optional<AccountId> account_id;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  // Set when the job failed: the code of its error.
  std::optional<ErrorCode> error;
  bool operator==(const ProgressEvent&) const = default;
};

struct ToastArg {
  std::string name;
  std::string value;
  bool operator==(const ToastArg&) const = default;
};

struct ToastEvent {
  std::string code;
  std::vector<ToastArg> args;
  std::optional<ActionId> action_id;
  bool undoable = false;
  bool operator==(const ToastEvent&) const = default;
};

// A command for the front end (a native menu command id).
struct ActionEvent {
  std::string command_id;
  bool operator==(const ActionEvent&) const = default;
};

struct ApprovalEvent {
  ApprovalId approval_id;
  ApprovalKind kind = ApprovalKind::kMcpSend;
  bool operator==(const ApprovalEvent&) const = default;
};

using Event = std::variant<ChangedEvent, ProgressEvent, ToastEvent, ActionEvent, ApprovalEvent>;

// Every topic in topic order: what a listener must treat as changed after events were lost.
std::vector<Topic> all_topics();

}  // namespace orvel::kernel
