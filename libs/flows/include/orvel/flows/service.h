// The workflow service the runtime puts into the kernel context: the store, the ports through
// which the workflow code reaches the kernel inside its write transactions, and the set of
// runs being executed. A run is executed by at most one task at a time: whoever claims it
// holds an ActiveGuard; a claim refused meanwhile asks the holder for one more pass, and
// any number of such requests during one pass collapse into one further pass.
//
//   auto flows = std::make_shared<Flows>(db, late_ports);
//   auto run = co_await flows->drive(ctx, FlowRunId(7));   // claims, passes, releases
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/types/knowledge.h"
#include "orvel/flows/context.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/store/db.h"

namespace orvel::flows {

class Flows;
namespace mcp_client {
class McpManager;
}

// Proof that its holder executes one run; destroying it releases the run.
class ActiveGuard {
 public:
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  ActiveGuard(ActiveGuard&& other) noexcept
      : flows_(std::exchange(other.flows_, nullptr)), run_(other.run_) {}
  ActiveGuard& operator=(ActiveGuard&&) = delete;
  ~ActiveGuard();

  [[nodiscard]] FlowRunId run() const { return run_; }
  // Whether another pass was asked for since the last call; clears the request.
  [[nodiscard]] bool take_rerun() noexcept;
  // Releases the run in one step, unless a pass was asked for since take_rerun last
  // answered: then the request is cleared, the claim kept and true returned.
  [[nodiscard]] bool release_or_rerun() noexcept;

 private:
  friend class Flows;
  ActiveGuard(Flows& flows, FlowRunId run) : flows_(&flows), run_(run) {}
  Flows* flows_;
  FlowRunId run_;
};

// One flow_step row's state names, as the executor reads and writes them.
namespace step_state {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace step_state

// Everything one pass needs, read once in one read transaction and kept current in memory.
struct RunEnv {
  RunRow run;
  FlowRow flow;
  FlowTemplate tpl;
  std::optional<context::MsgCtx> message;
  std::map<std::string, StepRow> steps;
  // Stored results by template index (compact JSON text).
  std::map<std::size_t, std::string> results;
  kernel::Caller caller;
  bool record_message = false;
};

// What the dispatcher reports for one step.
namespace outcome {
struct Done {
  std::string result;  // compact JSON
  std::optional<contract::ids::ActionId> action_id;
};
struct Finish {
  std::string result;
};
struct Skipped {};
struct Paused {};
struct Unknown {};
}  // namespace outcome
using StepOutcome = std::variant<outcome::Done, outcome::Finish, outcome::Skipped, outcome::Paused,
                                 outcome::Unknown>;

// The approval payload of an approve step's group as canonical JSON text, and its digest.
struct ApprovalPayload {
  std::string text;
  kernel::Digest digest{};
};

// The key of a knowledge preview: a message id, a text and the prompt version.
struct PreviewKey {
  std::int64_t id = 0;
  std::string text;
  std::uint32_t version = 0;
  friend auto operator<=>(const PreviewKey&, const PreviewKey&) = default;
};

class Flows {
 public:
  // Facts a knowledge preview extracted, kept for the owner adding the message afterwards.
  static constexpr std::size_t kPreviewLimit = 256;
  Flows(::orvel::store::Db db, std::shared_ptr<ports::FlowPorts> ports)
      : db_(std::move(db)), ports_(std::move(ports)) {}

  [[nodiscard]] const ::orvel::store::Db& db() const { return db_; }
  [[nodiscard]] ports::FlowPorts& ports() const { return *ports_; }
  [[nodiscard]] const std::shared_ptr<ports::FlowPorts>& ports_handle() const { return ports_; }
  // The manager of outside MCP servers; null until the runtime installs one.
  [[nodiscard]] const std::shared_ptr<mcp_client::McpManager>& mcp() const { return mcp_; }
  void set_mcp(std::shared_ptr<mcp_client::McpManager> mcp) { mcp_ = std::move(mcp); }

  // None when another task executes the run; that task then runs one more pass.
  [[nodiscard]] std::optional<ActiveGuard> claim(FlowRunId run) noexcept;

  // One pass over the run from its stored state; the run as stored after it. Failures of
  // the condition or of a step are recorded on the run, not returned. A cancelled `stop`
  // ends the pass before its next step; the step in progress always finishes.
  [[nodiscard]] asio::awaitable<Result<FlowRun>> execute_once(
      kernel::Ctx ctx, FlowRunId run, std::optional<kernel::CancelToken> stop = std::nullopt);
  // Passes under a claim while more are asked for; an already claimed run is read instead.
  // A run `stop` leaves unfinished is queued again for the workflow worker.
  [[nodiscard]] asio::awaitable<Result<FlowRun>> drive(
      kernel::Ctx ctx, FlowRunId run, std::optional<kernel::CancelToken> stop = std::nullopt);
  // The run with its steps, in one read transaction.
  [[nodiscard]] asio::awaitable<Result<FlowRun>> load_run(FlowRunId run) const;
  // Hands one step to its kind.
  [[nodiscard]] asio::awaitable<Result<StepOutcome>> run_step(std::size_t index, kernel::Ctx ctx,
                                                              RunEnv& env);

  // The data the step acts on; an approval covers exactly these.
  [[nodiscard]] asio::awaitable<Result<nlohmann::json>> step_inputs(const RunEnv& env,
                                                                    std::size_t index,
                                                                    kernel::Ctx ctx) const;
  [[nodiscard]] asio::awaitable<Result<ApprovalPayload>> approval_payload(std::size_t index,
                                                                          const RunEnv& env,
                                                                          kernel::Ctx ctx) const;
  // The "aiTask" steps: filing, briefs, research and contract comparison.
  [[nodiscard]] asio::awaitable<Result<StepOutcome>> ai_task(
      kernel::Ctx ctx, RunEnv& env, std::string_view task, std::size_t index,
      std::optional<contract::ids::ApprovalId> approval, std::optional<nlohmann::json> approved);
  // What the workflow or template would do on recent mail; writes nothing, asks no model.
  [[nodiscard]] asio::awaitable<Result<FlowDryRunOutput>> dry_run(kernel::Ctx ctx,
                                                                  kernel::Caller caller,
                                                                  FlowDryRunInput input) const;

  // Tests only: the step kinds replaced by the given ones.
  using StepKinds =
      std::function<asio::awaitable<Result<StepOutcome>>(std::size_t, kernel::Ctx, RunEnv&)>;
  void set_step_kinds(StepKinds kinds) { step_kinds_ = std::move(kinds); }

  // A copy of the facts stored under the key, if any.
  [[nodiscard]] std::optional<std::vector<contract::types::flows::KnowledgeFactInput>> preview_get(
      const PreviewKey& key) const noexcept;
  // Stores the facts under the key; a full cache is emptied first.
  void preview_put(PreviewKey key,
                   std::vector<contract::types::flows::KnowledgeFactInput> facts) noexcept;

  // Tests only: called by drive between the last take_rerun and the release.
  void on_release_for_test(std::function<void(FlowRunId)> hook) { release_hook_ = std::move(hook); }

 private:
  friend class ActiveGuard;
  bool take_rerun(FlowRunId run) noexcept;
  bool release_or_rerun(FlowRunId run) noexcept;
  void release(FlowRunId run) noexcept;
  asio::awaitable<Result<StepOutcome>> dispatch(std::size_t index, kernel::Ctx ctx, RunEnv& env);

  ::orvel::store::Db db_;
  std::shared_ptr<ports::FlowPorts> ports_;
  std::shared_ptr<mcp_client::McpManager> mcp_;
  std::mutex active_mutex_;
  std::unordered_map<std::int64_t, bool> active_;  // run id -> another pass asked for
  std::function<void(FlowRunId)> release_hook_;
  StepKinds step_kinds_;
  mutable std::mutex preview_mutex_;
  std::map<PreviewKey, std::vector<contract::types::flows::KnowledgeFactInput>> previews_;
};

}  // namespace orvel::flows
