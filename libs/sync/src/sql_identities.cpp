// Send-as identities and the provider's contacts of an account.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<std::vector<IdentityRow>> SqlTx::identities(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<IdentityId> SqlTx::put_identity(const IdentityRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::delete_identity(IdentityId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::put_remote_contact(AccountId /*account*/, std::string_view /*remote_id*/,
                                       std::string_view /*source*/,
                                       std::string_view /*payload_json*/) {
  return std::unexpected(not_implemented());
}

Result<std::uint64_t> SqlTx::remote_contact_count(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::delete_remote_contact(AccountId /*account*/, std::string_view /*remote_id*/) {
  return std::unexpected(not_implemented());
}

Result<std::uint64_t> SqlTx::retain_remote_contacts(AccountId /*account*/,
                                                    const std::set<std::string>& /*keep*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
