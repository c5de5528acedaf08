// The approvals host: outbound work of outside callers waits for a user approval bound to
// the SHA-256 digest of its payload. A requester asks (request, or require for the caller's
// own operation); the user approves or rejects in the main window; the requester checks
// or consumes the approval once with the digest of what it is about to do, so an approval
// for one payload can never release another. Expiry is applied whenever a row is read.
// Every call runs inside the write transaction its caller opened.
//
//   auto id = gate->request(tx, ApprovalRequest{caller, ApprovalKind::kMcpSend, ...});
//   ORVEL_TRY_VOID(gate->consume(tx, caller, id, digest));   // once approved
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvel/kernel/approval.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kstore.h"

namespace orvel::kernel {

struct ApprovalRequest {
  Caller caller;
  ApprovalKind kind = ApprovalKind::kMcpSend;
  std::optional<AccountId> account_id;
  ApprovalSummary summary;
  Digest payload_hash{};
  TimeMs expires_at = 0;  // chosen by the requester; must lie in the future
};

enum class ApprovalCheck : std::uint8_t {
  kApproved,
  kPending,
  kRejected,
  kExpired,
  kMismatch,
  kConsumed
};

// What decision handlers learn when the user decides.
struct ApprovalDecided {
  ApprovalId approval_id;
  ApprovalKind kind = ApprovalKind::kMcpSend;
  ApprovalDecision decision = ApprovalDecision::kApprove;
  Digest payload_hash{};  // as stored after any edit
  std::optional<std::vector<std::string>> edited_queries;
};

// Runs inside the approval.decide transaction; a failure rolls the decision back.
using DecisionHandler =
    std::function<std::expected<void, ApiError>(store::WriteTx&, const ApprovalDecided&)>;

class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  [[nodiscard]] virtual std::expected<ApprovalId, ApiError> request(store::WriteTx& tx,
                                                                    const ApprovalRequest& ask) = 0;
  [[nodiscard]] virtual std::expected<ApprovalCheck, ApiError> check(store::WriteTx& tx,
                                                                     const ApprovalId& id,
                                                                     const Digest& digest) = 0;
  // Marks an approved approval consumed and sets the caller's approval-consumed flag.
  [[nodiscard]] virtual std::expected<void, ApiError> consume(store::WriteTx& tx,
                                                              const Caller& caller,
                                                              const ApprovalId& id,
                                                              const Digest& digest) = 0;
  virtual void on_decided(ApprovalKind kind, DecisionHandler handler) = 0;
};

class ApprovalHost final : public ApprovalGate {
 public:
  static constexpr TimeMs kApprovedAtLeastMs = 900'000;

  ApprovalHost(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
               std::shared_ptr<const Clock> clock, EventBus bus);

  std::expected<ApprovalId, ApiError> request(store::WriteTx& tx,
                                              const ApprovalRequest& ask) override;
  std::expected<ApprovalCheck, ApiError> check(store::WriteTx& tx, const ApprovalId& id,
                                               const Digest& digest) override;
  std::expected<void, ApiError> consume(store::WriteTx& tx, const Caller& caller,
                                        const ApprovalId& id, const Digest& digest) override;
  void on_decided(ApprovalKind kind, DecisionHandler handler) override;

  // For the caller's own outbound operation: a front-end caller needs no approval (inner
  // success); any other gets a new approval and the inner error APPROVAL_REQUIRED with its
  // id, inside an outer success, so that it commits the approval and still fails.
  [[nodiscard]] std::expected<std::expected<void, ApiError>, ApiError> require(
      store::WriteTx& tx, const ApprovalRequest& ask);
  // Marks a pending or approved row whose expiry has come as expired (a pending one with
  // decided_at = now) and stores it; other rows come back unchanged.
  [[nodiscard]] std::expected<ApprovalRow, ApiError> refresh_expiry(store::WriteTx& tx,
                                                                    ApprovalRow row, TimeMs now);
  std::vector<DecisionHandler> handlers_for(ApprovalKind kind) const;

  KernelRows& rows() const { return *rows_; }
  const std::shared_ptr<KernelDb>& db() const { return db_; }
  const Clock& clock() const { return *clock_; }

 private:
  [[nodiscard]] std::expected<void, ApiError> check_summary(const ApprovalRequest& ask) const;

  std::shared_ptr<KernelRows> rows_;
  std::shared_ptr<KernelDb> db_;
  std::shared_ptr<const Clock> clock_;
  EventBus bus_;
  mutable std::shared_mutex handlers_mutex_;
  std::map<ApprovalKind, std::vector<DecisionHandler>> handlers_;
};

// Registers "approval.list" and "approval.decide".
class Registry;
void register_approval_ops(Registry& registry);

}  // namespace orvel::kernel
