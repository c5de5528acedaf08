/*
 * Turns a provider's label ids into stored label rows, and those rows into the labels listed for
 * an account. The role text saved with a row comes from the shape of the id or the provider's
 * system flag, and later decides both the label's kind and whether an import may delete it. A
 * message can name a label before the label list is imported: it then gets a placeholder row,
 * which an import that lists the label fills in under the same id. The work runs in the caller's
 * transaction and stops at the first error.
 */
#include "orvel/sync/provider_labels.h"

#include <algorithm>
#include <unordered_set>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "text_util.h"

namespace orvel::sync::labels {
namespace {

// The empty check is needed because all_of holds for an empty range. IMPORTANT passes, Label_7
// fails on its small letters and its digit.
bool system_shaped(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(),
                                    [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

constexpr std::string_view kUserRole = "user";
constexpr std::string_view kCategoryPrefix = "category_";

}  // namespace

std::string_view to_text(LabelKind kind) {
  switch (kind) {
    case LabelKind::kSystem:
      return "system";
    case LabelKind::kCategory:
      return "category";
    case LabelKind::kUser:
      break;
  }
  return "user";
}

// CATEGORY_SOCIAL becomes category_social even without the flag. Label_7 becomes user, or label_7
// when the flag is set.
std::string label_role(std::string_view remote_id, bool system) {
  if (system || system_shaped(remote_id)) return base::ascii_lower(remote_id);
  return std::string(kUserRole);
}

LabelKind kind_of_role(std::string_view role) {
  if (role == kUserRole) return LabelKind::kUser;
  if (role.size() > 8 && role.starts_with(kCategoryPrefix)) return LabelKind::kCategory;
  return LabelKind::kSystem;
}

Result<std::vector<LabelId>> resolve_labels(SyncTx& tx, AccountId account,
                                            std::span<const std::string> remote_ids) {
  if (remote_ids.empty()) return std::vector<LabelId>();
  ORVEL_TRY(auto rows, tx.labels(account));
  return resolve_labels(tx, account, remote_ids, rows);
}

// Gives one id per input in input order, so a repeated remote id yields the same label id again.
// Created rows are also added to the caller's list.
Result<std::vector<LabelId>> resolve_labels(SyncTx& tx, AccountId account,
                                            std::span<const std::string> remote_ids,
                                            std::vector<LabelRow>& rows) {
  std::vector<LabelId> out;
  out.reserve(remote_ids.size());
  for (const std::string& remote_id : remote_ids) {
    const auto found = std::find_if(
        rows.begin(), rows.end(), [&](const LabelRow& row) { return row.remote_id == remote_id; });
    if (found != rows.end()) {
      out.push_back(found->id);
      continue;
    }
    LabelRow created;
    created.account_id = account;
    created.remote_id = remote_id;
    // No display name is known here, so the remote id serves until an import brings one.
    created.name = remote_id;
    created.role = label_role(remote_id, system_shaped(remote_id));
    ORVEL_TRY(const LabelId id, tx.put_label(created));
    created.id = id;
    // A later entry with the same remote id must find this row, or it would be created a second
    // time.
    rows.push_back(std::move(created));
    out.push_back(id);
  }
  return out;
}

Result<void> import(SyncTx& tx, AccountId account, std::span<const RemoteLabel> remote) {
  ORVEL_TRY(const auto rows, tx.labels(account));
  // The views point into remote, which outlives the set.
  std::unordered_set<std::string_view> listed;
  for (const RemoteLabel& label : remote) {
    listed.insert(label.id);
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const LabelRow& row) { return row.remote_id == label.id; });
    LabelRow row;
    row.account_id = account;
    row.remote_id = label.id;
    row.name = label.name;
    row.role = label_role(label.id, label.system);
    row.color = label.color;
    // Keeping the stored id updates the known row. The hidden flag is not taken from the remote
    // label, so it has to be carried over or the import would reset it.
    if (found != rows.end()) {
      row.id = found->id;
      row.hidden = found->hidden;
    }
    ORVEL_TRY_VOID(tx.put_label(row));
  }
  // Rows with a system or category role stay even when unlisted. An empty remote list removes all
  // rows stored as user.
  for (const LabelRow& row : rows) {
    if (row.role == kUserRole && !listed.contains(row.remote_id)) {
      ORVEL_TRY_VOID(tx.delete_label(row.id));
    }
  }
  tx.changed(Topic::kLabel, account);
  return {};
}

Result<std::vector<Label>> list(SyncTx& tx, AccountId account) {
  ORVEL_TRY(const auto rows, tx.labels(account));
  const auto unread_row = std::find_if(rows.begin(), rows.end(),
                                       [](const LabelRow& row) { return row.role == "unread"; });
  const std::optional<LabelId> unread =
      unread_row == rows.end() ? std::nullopt : std::optional<LabelId>(unread_row->id);
  std::vector<Label> out;
  for (const LabelRow& row : rows) {
    if (row.hidden) continue;
    LabelCounts counts;
    if (unread) {
      ORVEL_TRY(counts, tx.label_counts(row.id, *unread));
    } else {
      // Without an unread label only the total is wanted: count against the label itself.
      ORVEL_TRY(counts, tx.label_counts(row.id, row.id));
      counts.with_second = 0;
    }
    out.push_back(Label{.label_id = row.id,
                        .account_id = account,
                        .remote_id = row.remote_id,
                        .name = row.name,
                        .kind = kind_of_role(row.role),
                        .color = row.color,
                        .unread = counts.with_second,
                        .total = counts.total});
  }
  return out;
}

Result<void> stamp_labels_synced(SyncTx& tx, AccountId account, std::span<const RemoteLabel> remote,
                                 Ts now) {
  ORVEL_TRY_VOID(import(tx, account, remote));
  ORVEL_TRY(auto cursor, tx.cursor(account));
  // Without a cursor row there is nowhere to keep the time, yet the import has succeeded.
  if (!cursor) return {};
  cursor->labels_synced_at = now;
  return tx.put_cursor(*cursor);
}

}  // namespace orvel::sync::labels
