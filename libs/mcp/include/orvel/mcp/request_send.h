// Send requests of outside clients. A client never sends by itself: its request freezes the
// draft, opens a 24-hour mcp_send approval bound to the frozen message and waits in the
// send broker; the user's decision sends once or hands the draft back. Every end of a
// request is journaled exactly once (the decision row), also across restarts and sweeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/mcp/broker.h"
#include "orvel/mcp/clients.h"

namespace orvel::kernel {
class ActionsApi;
class DraftsApi;
}  // namespace orvel::kernel

namespace orvel::contract::types::compose {
struct Draft;
}  // namespace orvel::contract::types::compose

namespace orvel::mcp {

class McpService;

namespace request_send {

using contract::ids::ApprovalId;
using contract::ids::DraftId;

inline constexpr std::int64_t kValidityMs = 86'400'000;
inline constexpr std::string_view kDecisionTool = "request_send:decision";
inline constexpr std::string_view kMessage =
    "The user must approve this send in orvel; nothing has been sent yet.";

enum class Decision : std::uint8_t { kSent, kRejected, kRefused, kExpired };

// The draft's addresses: To, then Cc, then Bcc.
[[nodiscard]] std::vector<std::string> recipients(const contract::types::compose::Draft& draft);
[[nodiscard]] nlohmann::json requested_json(const ApprovalId& approval, AccountId account,
                                            std::int64_t expires_at, std::size_t recipients);
// The user's notification; a failure is only logged.
void notify(const kernel::Ctx& ctx, const ClientRecord& client, const ApprovalId& approval,
            AccountId account, const std::vector<std::string>& recipients);
// "To: " and the first three recipients in byte order, then " +N" for the rest.
[[nodiscard]] std::string shown_recipients(const std::vector<std::string>& recipients);

[[nodiscard]] Result<void> check_creator(const store::Connection& conn, const DraftId& draft,
                                         McpClientId client);
[[nodiscard]] Result<bool> decision_journaled(const store::Connection& conn,
                                              const ApprovalId& approval);
// The decision row of one request, in the caller's transaction; the new row's id.
[[nodiscard]] Result<std::int64_t> journal_decision(const store::Connection& conn,
                                                    McpClientId client, const ApprovalId& approval,
                                                    AccountId account, Decision decision,
                                                    std::optional<contract::ids::ActionId> action,
                                                    std::int64_t now);
[[nodiscard]] Result<bool> still_waiting(store::WriteTx& tx, kernel::ApprovalGate& gate,
                                         const PendingSend& entry);

struct Ask {
  kernel::Caller caller;
  McpClientId client;
  DraftId draft;
  AccountId account;
  std::uint32_t rev = 0;
  std::vector<std::string> recipients;
  std::int64_t expires_at = 0;
  std::string subject;
};

struct Requested {
  ApprovalId approval;
  std::int64_t expires_at = 0;
  bool created = false;
};

// The request's write job. A newly created approval's id goes to `slot` as soon as its
// broker entry exists, so that a failed commit can take the entry out again.
[[nodiscard]] Result<Requested> request(store::WriteTx& tx, McpService& service,
                                        kernel::ApprovalGate& gate, kernel::DraftsApi& drafts,
                                        const Ask& ask, std::optional<ApprovalId>& slot);

// The mcp_send decision handler; holds the service weakly.
[[nodiscard]] kernel::DecisionHandler on_decision(std::weak_ptr<McpService> service,
                                                  std::shared_ptr<kernel::ActionsApi> actions,
                                                  std::shared_ptr<kernel::DraftsApi> drafts);

enum class SweepAnswer : std::uint8_t { kKeep, kForget };
// One broker entry: settles a request whose approval ended without a decision row.
[[nodiscard]] Result<SweepAnswer> sweep(store::WriteTx& tx, McpService& service,
                                        kernel::ApprovalGate& gate, kernel::DraftsApi& drafts,
                                        const PendingSend& entry);
// One pass over every entry, each in its own write job; failures are logged.
asio::awaitable<void> sweep_pass(std::shared_ptr<McpService> service, kernel::Ctx ctx);

// At start: the pending approvals back into the broker; the latest expired request of each
// draft without a decision row is journaled as expired, and hands its draft back when the
// draft is still locked at the request's revision (a draft edited, sent or locked anew since
// is left alone; a draft that cannot be read now waits for the next start). A failed
// listing, a context without the store or drafts, or a hand-back that fails other than with
// NOT_FOUND fails the start.
[[nodiscard]] asio::awaitable<Result<void>> rebuild_pending(std::shared_ptr<McpService> service,
                                                            kernel::Ctx ctx);

}  // namespace request_send
}  // namespace orvel::mcp
