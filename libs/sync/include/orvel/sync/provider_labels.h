// labels: the provider's labels kept in the account's label table, the provider label ids
// of each message mapped to local label rows, and the label list with its counts.
//
//   ORVEL_TRY(auto ids, labels::resolve_labels(tx, account, remote.label_ids));
//   ORVEL_TRY_VOID(labels::import(tx, account, listed));   // the provider's whole list
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::labels {

using kernel::provider::RemoteLabel;

enum class LabelKind : std::uint8_t { kSystem, kUser, kCategory };

// One visible label of the label list with its message counts.
struct Label {
  LabelId label_id;
  AccountId account_id;
  std::string remote_id;
  std::string name;
  LabelKind kind = LabelKind::kUser;
  std::optional<std::string> color{};
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  friend bool operator==(const Label&, const Label&) = default;
};

// "system", "user", "category".
std::string_view to_text(LabelKind kind);
// The provider id in lower case for system labels and ids made of A-Z and "_", else "user".
std::string label_role(std::string_view remote_id, bool system);
LabelKind kind_of_role(std::string_view role);

// Local label ids for a message's provider label ids, in input order; missing labels are
// created (named after their id).
[[nodiscard]] Result<std::vector<LabelId>> resolve_labels(SyncTx& tx, AccountId account,
                                                          std::span<const std::string> remote_ids);
// The same over the account's labels as the caller read them in this transaction; each label
// created is added to `account_labels`, which then holds what a read of them would answer.
[[nodiscard]] Result<std::vector<LabelId>> resolve_labels(SyncTx& tx, AccountId account,
                                                          std::span<const std::string> remote_ids,
                                                          std::vector<LabelRow>& account_labels);
// Applies the provider's whole label list: updates or adds each label (keeping local ids and
// the hidden flag) and deletes user labels the provider no longer lists.
[[nodiscard]] Result<void> import(SyncTx& tx, AccountId account,
                                  std::span<const RemoteLabel> remote);
// The visible labels in store order with their counts.
[[nodiscard]] Result<std::vector<Label>> list(SyncTx& tx, AccountId account);
// The write of a label refresh: the import, then the cursor's labels refresh time.
[[nodiscard]] Result<void> stamp_labels_synced(SyncTx& tx, AccountId account,
                                               std::span<const RemoteLabel> remote, Ts now);

}  // namespace orvel::sync::labels
