#include <algorithm>
#include <set>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/sync/account_write.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {

Result<bool> refresh_identities(SyncTx& tx, AccountId account,
                                std::span<const RemoteIdentity> remote, Ts now) {
  ORVEL_TRY(const auto stored, tx.identities(account));
  std::set<std::int64_t> kept;
  std::optional<IdentityId> new_default;
  for (const RemoteIdentity& identity : remote) {
    std::string address = engine::normalize_address(identity.address);
    // Stored rows are compared in their normalised form too: a row kept before addresses
    // were normalised is the same identity and keeps its id. A row already holding the
    // normalised address comes first, so the rewrite never collides with it.
    auto found = std::find_if(stored.begin(), stored.end(),
                              [&](const IdentityRow& row) { return row.address == address; });
    if (found == stored.end()) {
      found = std::find_if(stored.begin(), stored.end(), [&](const IdentityRow& row) {
        return engine::normalize_address(row.address) == address;
      });
    }
    IdentityRow row;
    if (found != stored.end()) row.id = found->id;
    row.account_id = account;
    row.address = address;
    row.name = identity.display_name;
    row.reply_to = identity.reply_to;
    row.is_default = identity.is_default;
    row.verified = identity.verified;
    row.remote_signature_html = identity.signature;
    row.fetched_at = now;
    ORVEL_TRY(const auto id, tx.put_identity(row));
    if (identity.is_default) new_default = id;
    kept.insert(id.value());
  }
  // Every stored row no listed address was written to goes, an old spelling of a listed
  // address that another row already holds included: it is a copy nothing refreshes.
  for (const IdentityRow& row : stored) {
    if (!kept.contains(row.id.value())) {
      ORVEL_TRY_VOID(tx.delete_identity(row.id));
    }
  }

  ORVEL_TRY(auto owner, tx.account(account));
  if (owner) {
    ORVEL_TRY(const auto kept, tx.identities(account));
    const bool still_there = owner->default_identity_id &&
                             std::any_of(kept.begin(), kept.end(), [&](const IdentityRow& row) {
                               return row.id == *owner->default_identity_id;
                             });
    if (!still_there) {
      owner->default_identity_id = new_default;
      ORVEL_TRY_VOID(tx.put_account(*owner));
    }
  }
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (cursor) {
    cursor->identities_synced_at = now;
    ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  }
  tx.changed(Topic::kAccount, account);
  return true;
}

}  // namespace orvel::sync::phases
