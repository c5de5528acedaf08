// RuntimeAuthHost: the sign-in host. It connects and reconnects Google accounts through an
// OAuth back-end chosen by the kind of client (the application's own client, the user's
// own client, the hosted broker), lets a newer sign-in cancel a consent still waiting for
// the browser, refuses a reconnect that signs in another mailbox, stores each grant in the
// token store, and keeps each account's access token, refreshing it once however many
// callers ask at the same time.
//
//   auto host = std::make_shared<RuntimeAuthHost>(embedded, shell, tokens, directory, clock);
//   host->with_byo(secrets, auth_host::google_backend_factory());
//   auto token = co_await host->access_token(7);
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/system_executor.hpp>

#include "orvel/kernel/async_mutex.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/clock.h"
#include "orvel/runtime/directory.h"
#include "orvel/runtime/oauth.h"

namespace orvel::runtime {

using kernel::ByoGoogleClient;
using kernel::ConnectedAccount;
using kernel::OAuthClientKind;

// The name under which the user's own Google client is kept.
inline constexpr std::string_view kByoClientSecret = "google-client:byo";

class RuntimeAuthHost final : public kernel::AuthHost {
 public:
  static constexpr kernel::TimeMs kRefreshMargin = 60'000;
  static constexpr kernel::TimeMs kDefaultValidity = 3'600'000;
  static constexpr kernel::TimeMs kFailureHold = 5'000;
  static constexpr kernel::TimeMs kInvalidationGrace = 2'000;

  RuntimeAuthHost(std::shared_ptr<OAuthBackend> embedded, std::shared_ptr<ShellHost> shell,
                  std::shared_ptr<kernel::TokenStore> tokens,
                  std::shared_ptr<AccountDirectory> directory,
                  std::shared_ptr<const kernel::Clock> clock);

  // Whether a client was found for the embedded back-end, and whether new sign-ins may use
  // it (not on release builds).
  void set_embedded(bool configured, bool allowed);
  bool embedded_configured() const { return embedded_configured_; }
  RuntimeAuthHost& with_byo(std::shared_ptr<kernel::SecretStore> secrets, BackendFactory factory);
  RuntimeAuthHost& with_orvel_backend(std::shared_ptr<OAuthBackend> backend);
  // The hosted service's name in messages.
  void set_service_name(std::string name) { service_name_ = std::move(name); }

  AuthResult<ConnectedAccount> connect(bool read_only, std::optional<std::string> login_hint,
                                       CancelToken cancel,
                                       std::shared_ptr<AuthProgress> progress) override;
  AuthResult<ConnectedAccount> reconnect(AccountKey account, bool read_only, CancelToken cancel,
                                         std::shared_ptr<AuthProgress> progress) override;
  AuthResult<Secret> access_token(AccountKey account) override;
  asio::awaitable<void> invalidate_access_token(AccountKey account) override;
  std::optional<std::string> granted_scope(AccountKey account) override;
  AuthResult<ConnectedAccount> connect_with(std::optional<OAuthClientKind> client, bool read_only,
                                            std::optional<std::string> login_hint,
                                            CancelToken cancel,
                                            std::shared_ptr<AuthProgress> progress) override;
  AuthResult<ConnectedAccount> reconnect_with(AccountKey account,
                                              std::optional<OAuthClientKind> client, bool read_only,
                                              CancelToken cancel,
                                              std::shared_ptr<AuthProgress> progress) override;
  std::optional<OAuthClientKind> issuing_client(AccountKey account) override;

  // The own client: store (giving the id it replaced), delete (giving the id removed), read.
  std::expected<std::optional<std::string>, ApiError> set_byo_client(ByoGoogleClient client);
  std::expected<std::optional<std::string>, ApiError> delete_byo_client();
  std::expected<std::optional<ByoGoogleClient>, ApiError> byo_client();
  std::optional<OAuthClientRef> issuing_client_ref(AccountKey account);
  // Forgets the account's token cell and cached issuing client.
  void invalidate(AccountKey account);
  // The account must be reconnected; no refresh is tried until then.
  void mark_reauth(AccountKey account);

 private:
  struct Fresh {
    Secret token;
    kernel::TimeMs expires_at = 0;
    kernel::TimeMs fetched_at = 0;
  };
  struct Reauth {};
  struct Failed {
    ApiError error;
    kernel::TimeMs retry_at = 0;
  };
  using TokenState = std::variant<Fresh, Reauth, Failed>;
  struct Cell {
    // The lock's waiters resume on their own executors, so the cell needs none of its own.
    Cell() : lock(asio::system_executor()) {}
    kernel::AsyncMutex lock;
    std::optional<TokenState> state;  // guarded by `lock`
  };
  struct Choice {
    std::shared_ptr<OAuthBackend> backend;
    OAuthClientRef ref;
  };
  class ConsentGuard;

  std::expected<Choice, ApiError> backend_for(std::optional<OAuthClientKind> kind);
  // `issued`: only the back end of that client identifier will do (none when another own
  // client is stored now).
  std::expected<std::optional<Choice>, ApiError> byo_backend(
      std::optional<std::string_view> issued = std::nullopt);
  std::pair<CancelToken, std::shared_ptr<ConsentGuard>> begin_consent(const CancelToken& caller);
  std::expected<void, ApiError> commit_grant(AccountKey account, const OAuthClientRef& ref,
                                             TokenGrant grant, bool read_only);
  // The account a reconnect signs in again, with its address as stored.
  struct Reconnecting {
    AccountKey key;
    std::string address;
  };
  AuthResult<ConnectedAccount> sign_in(std::optional<Reconnecting> account,
                                       std::optional<OAuthClientKind> client, bool read_only,
                                       std::optional<std::string> login_hint, CancelToken cancel,
                                       std::shared_ptr<AuthProgress> progress);
  AuthResult<Secret> refresh_cell(AccountKey account, Cell& cell);
  std::expected<std::shared_ptr<OAuthBackend>, ApiError> refresh_backend(const OAuthClientRef& ref);
  void keep_rotated(AccountKey account, const kernel::TokenSet& used, Secret rotated);
  std::shared_ptr<Cell> cell_for(AccountKey account);
  void note_client(AccountKey account, const OAuthClientRef& ref);
  void forget_byo_backend();

  std::shared_ptr<OAuthBackend> embedded_;
  bool embedded_configured_ = false;
  bool embedded_allowed_ = false;
  std::shared_ptr<OAuthBackend> broker_;
  std::shared_ptr<kernel::SecretStore> byo_secrets_;
  BackendFactory byo_factory_;
  std::mutex byo_mutex_;
  std::optional<std::pair<std::string, std::shared_ptr<OAuthBackend>>> byo_cache_;
  std::shared_ptr<ShellHost> shell_;
  std::shared_ptr<kernel::TokenStore> tokens_;
  std::shared_ptr<AccountDirectory> directory_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::string service_name_ = "orvel";
  std::mutex store_lock_;
  std::mutex clients_mutex_;
  std::map<AccountKey, OAuthClientRef> client_cache_;
  std::mutex cells_mutex_;
  std::map<AccountKey, std::shared_ptr<Cell>> cells_;
  std::atomic<std::uint64_t> consent_generation_{0};
  std::shared_ptr<std::mutex> pending_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::pair<std::uint64_t, CancelToken>>> pending_ =
      std::make_shared<std::optional<std::pair<std::uint64_t, CancelToken>>>();
};

}  // namespace orvel::runtime
