// Where credentials live: one token record per account ("token:" + account id) and named
// secrets, all as items of the credential store under the application's service name. A
// token record names its mailbox; one whose address differs from the account's is refused.
//
//   KeychainTokenStore tokens(items, "org.orvel.desktop", directory);
//   tokens.replace(7, std::move(set));
//   auto set = tokens.load(7);   // none when the account has no record
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/auth.h"
#include "orvel/runtime/directory.h"
#include "orvel/runtime/keychain.h"

namespace orvel::runtime {

using kernel::Secret;
using kernel::TokenSet;

// "token:" + the account id in decimal.
std::string token_item_name(AccountKey account);

// The JSON record of one account's token item.
struct TokenFile {
  std::string email;
  Secret refresh_token;
  std::string profile;  // "readonly" or "full"
  std::string scope;
  std::map<std::string, std::string> extra;  // other keys, as compact JSON text

  // INTERNAL "token record unreadable" for anything but a well-formed record.
  static std::expected<TokenFile, ApiError> parse(std::string_view text);
  // AUTH_REAUTH_REQUIRED "token client unknown" when the record names no known client.
  std::expected<TokenSet, ApiError> to_token_set() const;
  // INTERNAL "token record unreadable" when a text holds bytes that JSON cannot carry.
  static std::expected<TokenFile, ApiError> from_token_set(
      std::string address, const TokenSet& set, std::map<std::string, std::string> extra);
  // Compact JSON: email, refresh_token, profile, scope, then the extra keys in order;
  // INTERNAL "token record unreadable" when it cannot be written.
  std::expected<std::string, ApiError> to_json() const;
};

namespace tokens {
// Addresses compared trimmed and lower-cased; AUTH_REAUTH_REQUIRED "token belongs to
// another mailbox" (logged) when they differ.
std::expected<void, ApiError> check_identity(const TokenFile& file, std::string_view address);
}  // namespace tokens

class KeychainTokenStore final : public kernel::TokenStore {
 public:
  KeychainTokenStore(std::shared_ptr<keychain::CredentialStore> items, std::string service,
                     std::shared_ptr<AccountDirectory> directory)
      : items_(std::move(items)), service_(std::move(service)), directory_(std::move(directory)) {}

  std::expected<std::optional<TokenSet>, ApiError> load(AccountKey account) override;
  std::expected<void, ApiError> replace(AccountKey account, TokenSet set) override;
  std::expected<void, ApiError> remove(AccountKey account) override;

 private:
  std::shared_ptr<keychain::CredentialStore> items_;
  std::string service_;
  std::shared_ptr<AccountDirectory> directory_;
};

class KeychainSecretStore final : public kernel::SecretStore {
 public:
  KeychainSecretStore(std::shared_ptr<keychain::CredentialStore> items, std::string service)
      : items_(std::move(items)), service_(std::move(service)) {}

  std::expected<std::optional<Secret>, ApiError> get(std::string_view name) override;
  std::expected<void, ApiError> set(std::string_view name, Secret value) override;
  std::expected<void, ApiError> remove(std::string_view name) override;

 private:
  std::shared_ptr<keychain::CredentialStore> items_;
  std::string service_;
};

}  // namespace orvel::runtime
