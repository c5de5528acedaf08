// The send requests that wait for the user's approval, in memory: what is needed to carry
// out or refuse each send once the user decides, and two marks (decision carried out; may
// no longer be sent). Each collection has its own mutex; none is held across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/mcp/tokens.h"

namespace orvel::mcp {

struct PendingSend {
  std::vector<std::string> recipients;
  contract::ids::ApprovalId approval;
  contract::ids::McpClientId client;
  contract::ids::DraftId draft;
  contract::ids::AccountId account;
  Digest payload_digest{};
  contract::wire::Ts expires_at;
  std::uint32_t revision = 0;
  friend bool operator==(const PendingSend&, const PendingSend&) = default;
};

class SendBroker {
 public:
  using ApprovalId = contract::ids::ApprovalId;

  // Replaces an entry of the same approval; the request is pending again.
  void insert(PendingSend entry);
  std::vector<PendingSend> pending() const;
  // The first pending request of the draft.
  std::optional<PendingSend> waiting_for(const contract::ids::DraftId& draft) const;
  std::vector<PendingSend> entries_for(const contract::ids::DraftId& draft) const;
  std::vector<PendingSend> all() const;
  bool is_withdrawn(const ApprovalId& approval) const;
  bool is_handled(const ApprovalId& approval) const;
  void mark_handled(const ApprovalId& approval);
  void unmark_handled(const ApprovalId& approval);
  void forget(const ApprovalId& approval);
  // Every request of the account may no longer be sent; the entries stay.
  void withdraw_account(contract::ids::AccountId account);

 private:
  bool pending_locked(const ApprovalId& approval) const;

  mutable std::mutex entries_mutex_;
  std::map<ApprovalId, PendingSend> entries_;
  mutable std::mutex handled_mutex_;
  std::set<ApprovalId> handled_;
  mutable std::mutex withdrawn_mutex_;
  std::set<ApprovalId> withdrawn_;
};

}  // namespace orvel::mcp
