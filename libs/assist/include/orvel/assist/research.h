// Web research for one thread, in four stages that each end in a stored row: the model
// proposes queries; the owner approves their exact text (a kernel approval bound to their
// digest); the provider's web search runs exactly those queries; the model writes a short
// note citing the results. A run that stops resumes from the thread's open note.
//
//   ORVEL_TRY(auto open, research::latest_open(conn, thread));   // the note to resume
//   gate->on_decided(ApprovalKind::kResearchQueries, research::decision_handler(assist));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/assist/context.h"
#include "orvel/assist/db.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/records.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist {

class Assist;
class Waiters;

// The stage of a research run.
enum class ResearchStatus : std::uint8_t {
  kProposed,
  kAwaitingApproval,
  kSearching,
  kSynthesising,
  kDone,
  kRejected,
  kFailed,
};
ORVEL_CONTRACT_TYPE(ResearchStatus);

// One research run as it is stored and listed.
struct ResearchNote {
  contract::ids::ResearchId research_id;
  contract::ids::ThreadId thread_id;
  ResearchStatus status = ResearchStatus::kProposed;
  std::vector<std::string> queries;
  std::vector<std::string> reformulated;
  std::string summary;
  std::vector<Citation> citations;
  std::optional<contract::ids::ApprovalId> approval_id;
  std::int64_t created_at = 0;
  friend bool operator==(const ResearchNote&, const ResearchNote&) = default;
};
ORVEL_CONTRACT_TYPE(ResearchNote);

struct ResearchListOutput {
  std::vector<ResearchNote> notes;
};
ORVEL_CONTRACT_TYPE(ResearchListOutput);

namespace research_frame {
struct QueriesProposed {
  contract::ids::ResearchId research_id;
  std::vector<std::string> queries;
  contract::ids::ApprovalId approval_id;
};
struct Approved {
  std::vector<std::string> queries;
};
struct Searching {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};
struct Reformulated {
  std::string query;
};
struct Synthesising {};
struct Done {
  ResearchNote note;
};
struct Rejected {};
struct Failed {
  contract::error::ApiError error;
};
}  // namespace research_frame

// One frame of "research.run", tagged by "type".
using ResearchFrame = std::variant<research_frame::QueriesProposed, research_frame::Approved,
                                   research_frame::Searching, research_frame::Reformulated,
                                   research_frame::Synthesising, research_frame::Done,
                                   research_frame::Rejected, research_frame::Failed>;
namespace research_frame {
ORVEL_CONTRACT_TYPE(ResearchFrame);
}  // namespace research_frame

}  // namespace orvel::assist

namespace orvel::assist::research {

inline constexpr std::size_t kMaxQueries = 5;
inline constexpr std::size_t kMaxCitations = 20;
inline constexpr std::int64_t kApprovalLifeMs = 86'400'000;
inline constexpr std::int64_t kCheckEveryMs = 5'000;

// A note with the account it belongs to (for the caller's account check).
struct NoteRow {
  ResearchNote note;
  std::int64_t account_id = 0;
};

struct Proposed {
  std::vector<std::string> queries;
  std::optional<std::string> reason;
  friend bool operator==(const Proposed&, const Proposed&) = default;
};

[[nodiscard]] Result<ResearchListOutput> get(const store::Connection& conn,
                                             const kernel::Caller& caller,
                                             const ResearchGetInput& input);
[[nodiscard]] Result<std::optional<NoteRow>> note(const store::Connection& conn,
                                                  std::int64_t research);
// The thread's newest note still in progress.
[[nodiscard]] Result<std::optional<NoteRow>> latest_open(const store::Connection& conn,
                                                         std::int64_t thread);
[[nodiscard]] Result<void> set_status(store::WriteTx& tx, std::int64_t research,
                                      std::string_view status);
// The owner decided a research approval: the note moves on and its waiting run wakes.
[[nodiscard]] Result<void> on_decided(store::WriteTx& tx, const kernel::ApprovalDecided& decided,
                                      Waiters& waiters);
[[nodiscard]] kernel::DecisionHandler decision_handler(std::shared_ptr<Assist> assist);

// The proposal tool's arguments read; none when unreadable.
[[nodiscard]] std::optional<Proposed> parse_proposed(const nlohmann::json* arguments);
// At most 5 queries: one line each, cleaned, without addresses, long digit runs or repeats.
[[nodiscard]] std::vector<std::string> clean_queries(const std::vector<std::string>& proposed);

[[nodiscard]] kernel::LlmRequest propose_request(const context::Account& account,
                                                 const std::vector<context::ThreadMessage>& kept);
[[nodiscard]] kernel::LlmRequest search_request(const context::Account& account,
                                                const std::vector<std::string>& queries);
[[nodiscard]] kernel::LlmRequest synth_request(const context::Account& account,
                                               const std::vector<context::ThreadMessage>& kept,
                                               const std::string& answer,
                                               const std::vector<Citation>& citations);

// The bodies of "research.run" and "research.get" and their registrations.
asio::awaitable<Result<ResearchNote>> run(kernel::frame::Call<Assist> call, ResearchRunInput input,
                                          kernel::FrameSender frames, kernel::CancelToken cancel);
void add_run_op(kernel::Registry& registry, kernel::OpSpec spec);
void add_get_op(kernel::Registry& registry, kernel::OpSpec spec);

}  // namespace orvel::assist::research
