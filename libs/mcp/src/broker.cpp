#include "orvel/mcp/broker.h"

namespace orvel::mcp {

void SendBroker::insert(PendingSend entry) {
  {
    std::lock_guard lock(handled_mutex_);
    handled_.erase(entry.approval);
  }
  {
    std::lock_guard lock(withdrawn_mutex_);
    withdrawn_.erase(entry.approval);
  }
  std::lock_guard lock(entries_mutex_);
  const auto key = entry.approval;
  entries_.insert_or_assign(key, std::move(entry));
}

bool SendBroker::pending_locked(const ApprovalId& approval) const {
  return handled_.count(approval) == 0 && withdrawn_.count(approval) == 0;
}

std::vector<PendingSend> SendBroker::pending() const {
  std::scoped_lock lock(handled_mutex_, withdrawn_mutex_, entries_mutex_);
  std::vector<PendingSend> out;
  for (const auto& [id, entry] : entries_) {
    if (pending_locked(id)) out.push_back(entry);
  }
  return out;
}

std::optional<PendingSend> SendBroker::waiting_for(const contract::ids::DraftId& draft) const {
  for (auto& entry : entries_for(draft)) {
    if (!is_handled(entry.approval) && !is_withdrawn(entry.approval)) return std::move(entry);
  }
  return std::nullopt;
}

std::vector<PendingSend> SendBroker::entries_for(const contract::ids::DraftId& draft) const {
  std::lock_guard lock(entries_mutex_);
  std::vector<PendingSend> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.draft == draft) out.push_back(entry);
  }
  return out;
}

std::vector<PendingSend> SendBroker::all() const {
  std::lock_guard lock(entries_mutex_);
  std::vector<PendingSend> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

bool SendBroker::is_withdrawn(const ApprovalId& approval) const {
  std::lock_guard lock(withdrawn_mutex_);
  return withdrawn_.count(approval) != 0;
}

bool SendBroker::is_handled(const ApprovalId& approval) const {
  std::lock_guard lock(handled_mutex_);
  return handled_.count(approval) != 0;
}

void SendBroker::mark_handled(const ApprovalId& approval) {
  std::lock_guard lock(handled_mutex_);
  handled_.insert(approval);
}

void SendBroker::unmark_handled(const ApprovalId& approval) {
  std::lock_guard lock(handled_mutex_);
  handled_.erase(approval);
}

void SendBroker::forget(const ApprovalId& approval) {
  {
    std::lock_guard lock(entries_mutex_);
    entries_.erase(approval);
  }
  {
    std::lock_guard lock(handled_mutex_);
    handled_.erase(approval);
  }
  std::lock_guard lock(withdrawn_mutex_);
  withdrawn_.erase(approval);
}

void SendBroker::withdraw_account(contract::ids::AccountId account) {
  std::vector<ApprovalId> ids;
  {
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.account == account) ids.push_back(id);
    }
  }
  std::lock_guard lock(withdrawn_mutex_);
  withdrawn_.insert(ids.begin(), ids.end());
}

}  // namespace orvel::mcp
