// The kernel's interfaces to account sign-in and credentials: the token and named-secret
// stores, the sign-in host that connects accounts and hands out access tokens (it opens
// consent pages through the ShellHost of shell_host.h), and the progress a sign-in
// reports. Secrets travel as base::Secret, whose bytes are wiped when dropped.
//
//   auto token = co_await auth->access_token(account);        // Secret or ApiError
//   auto done = co_await auth->connect(false, std::nullopt, cancel, progress);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/secret.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/oauth_client.h"
#include "orvel/kernel/shell_host.h"

namespace orvel::kernel {

using base::Secret;

// An account's internal id, as the account table numbers it.
using AccountKey = std::int64_t;

// The kind of an OAuthClientRef without its data.
enum class OAuthClientKind : std::uint8_t { kEmbedded = 0, kByo = 1, kOrvel = 2 };
// "embedded", "byo", "orvel".
std::string_view wire_name(OAuthClientKind kind);
std::optional<OAuthClientKind> client_kind_from_wire(std::string_view text);
OAuthClientKind kind_of(const OAuthClientRef& ref);

// One account's stored grant. It holds no access token and no address.
struct TokenSet {
  std::string scope;
  OAuthClientRef client;
  Secret refresh_token;
  bool read_only = false;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::expected<std::optional<TokenSet>, ApiError> load(AccountKey account) = 0;
  virtual std::expected<void, ApiError> replace(AccountKey account, TokenSet set) = 0;
  virtual std::expected<void, ApiError> remove(AccountKey account) = 0;
};

// Named secrets (provider keys, the own Google client, bearer tokens of MCP servers).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::optional<Secret>, ApiError> get(std::string_view name) = 0;
  virtual std::expected<void, ApiError> set(std::string_view name, Secret value) = 0;
  virtual std::expected<void, ApiError> remove(std::string_view name) = 0;
};

enum class AuthStepKind : std::uint8_t {
  kOpeningBrowser,
  kWaitingForConsent,
  kExchanging,
  kProfile
};
// "openingBrowser", "waitingForConsent", "exchanging", "profile".
std::string_view wire_name(AuthStepKind kind);

struct AuthStep {
  AuthStepKind kind = AuthStepKind::kOpeningBrowser;
  std::string address;  // kProfile only
  bool operator==(const AuthStep&) const = default;
};

// Where a sign-in reports its steps; emitting never fails.
class AuthProgress {
 public:
  virtual ~AuthProgress() = default;
  virtual void emit(const AuthStep& step) = 0;
};

struct ConnectedAccount {
  AccountKey account = 0;
  std::string address;  // trimmed, lower case
  bool read_only = false;
  bool can_write = false;
};

template <class T>
using AuthResult = asio::awaitable<std::expected<T, ApiError>>;

// Account sign-in and tokens. `client` none means the automatic choice.
class AuthHost {
 public:
  virtual ~AuthHost() = default;
  virtual AuthResult<ConnectedAccount> connect(bool read_only,
                                               std::optional<std::string> login_hint,
                                               CancelToken cancel,
                                               std::shared_ptr<AuthProgress> progress) = 0;
  virtual AuthResult<ConnectedAccount> reconnect(AccountKey account, bool read_only,
                                                 CancelToken cancel,
                                                 std::shared_ptr<AuthProgress> progress) = 0;
  virtual AuthResult<Secret> access_token(AccountKey account) = 0;
  virtual asio::awaitable<void> invalidate_access_token(AccountKey account) = 0;
  virtual std::optional<std::string> granted_scope(AccountKey account) = 0;
  virtual AuthResult<ConnectedAccount> connect_with(std::optional<OAuthClientKind> client,
                                                    bool read_only,
                                                    std::optional<std::string> login_hint,
                                                    CancelToken cancel,
                                                    std::shared_ptr<AuthProgress> progress) = 0;
  virtual AuthResult<ConnectedAccount> reconnect_with(AccountKey account,
                                                      std::optional<OAuthClientKind> client,
                                                      bool read_only, CancelToken cancel,
                                                      std::shared_ptr<AuthProgress> progress) = 0;
  virtual std::optional<OAuthClientKind> issuing_client(AccountKey account) = 0;
};

}  // namespace orvel::kernel
