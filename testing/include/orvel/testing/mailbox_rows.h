// Rows a test or a benchmark starts its mailbox from, written through the sync store's
// transaction: an account in a context group of its own with its labels, and label ids
// looked up by provider id. Free of GoogleTest so that benchmarks use it too.
//
//   ORVEL_TRY_VOID(put_account(tx, {.id = 2, .writable = false}));
//   ORVEL_TRY(auto labels, label_ids(tx, AccountId(2), {"INBOX", "UNREAD"}));
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::testing {

// The provider's system labels with the role most tests give them.
inline std::vector<std::pair<std::string, std::string>> system_labels() {
  return {{"INBOX", "system"}, {"UNREAD", "system"}, {"STARRED", "system"},
          {"SENT", "system"},  {"TRASH", "system"},  {"SPAM", "system"}};
}

struct AccountSeed {
  std::int64_t id = 1;
  bool writable = true;
  std::int64_t ord = 0;
  std::string address;  // "owner<id>@example.com" when empty
  // Provider id and role of each label; every label is named after its provider id.
  std::vector<std::pair<std::string, std::string>> labels = system_labels();
};

inline Result<LabelId> put_label(SyncTx& tx, AccountId account, const std::string& remote,
                                 const std::string& role) {
  LabelRow row;
  row.account_id = account;
  row.remote_id = remote;
  row.name = remote;
  row.role = role;
  return tx.put_label(row);
}

// A healthy Gmail account whose context group has the account's id.
inline Result<void> put_account(SyncTx& tx, const AccountSeed& seed) {
  ORVEL_TRY(auto group, tx.put_context_group({ContextGroupId(seed.id), "group"}));
  AccountRow row;
  row.id = AccountId(seed.id);
  row.provider = "gmail";
  row.address =
      seed.address.empty() ? "owner" + std::to_string(seed.id) + "@example.com" : seed.address;
  row.ord = seed.ord;
  row.status = AccountStatus::kOk;
  row.can_write = seed.writable;
  row.context_group_id = group;
  ORVEL_TRY_VOID(tx.put_account(row));
  for (const auto& [remote, role] : seed.labels) {
    ORVEL_TRY_VOID(put_label(tx, row.id, remote, role));
  }
  return {};
}

// The ids of the account's labels among `remote_ids`, in the account's label order; unknown
// provider ids are left out.
inline Result<std::vector<LabelId>> label_ids(SyncTx& tx, AccountId account,
                                              const std::vector<std::string>& remote_ids) {
  std::vector<LabelId> out;
  ORVEL_TRY(auto all, tx.labels(account));
  for (const auto& label : all) {
    for (const auto& want : remote_ids) {
      if (label.remote_id == want) {
        out.push_back(label.id);
        break;
      }
    }
  }
  return out;
}

}  // namespace orvel::sync::testing
