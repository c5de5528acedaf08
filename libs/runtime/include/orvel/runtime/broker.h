// The hosted broker: Gmail accounts connected through the hosted key service. Their
// Google access tokens are refreshed by the hosted service, authenticated with the hosted-
// service key stored as "llm:orvel", and only while that key belongs to the configured
// origin. The consent runs through the language-model service's hosted-service link,
// reached through a set-once cell that is filled once that service exists.
//
//   auto broker = OrvelBrokerOAuth::create(link, secrets);
//   host->with_orvel_backend(*broker);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/llm/hosted.h"
#include "orvel/runtime/auth_host.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/oauth.h"

namespace orvel::runtime {

// The hosted-service link as the broker sees it.
class OrvelGmailLink {
 public:
  virtual ~OrvelGmailLink() = default;
  // The normalised origin of the hosted service, or none.
  virtual std::optional<std::string> origin() = 0;
  // Whether the stored key belongs to the configured origin.
  virtual bool key_bound() = 0;
  // Whether the hosted service offers Gmail; none while it has not said.
  virtual std::optional<bool> broker_available() = 0;
  virtual AuthResult<TokenGrant> link_gmail(bool read_only, std::optional<std::string> login_hint,
                                            std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                            std::shared_ptr<AuthProgress> progress) = 0;
};

// A link that exists before the language-model service does and forwards to it once set.
class LateLlmLink final : public OrvelGmailLink {
 public:
  explicit LateLlmLink(std::string service_name = "orvel") : service_(std::move(service_name)) {}
  // Fills the cell once; a later call leaves the first link in place.
  void set(std::shared_ptr<OrvelGmailLink> link);

  std::optional<std::string> origin() override;
  bool key_bound() override;
  std::optional<bool> broker_available() override;
  AuthResult<TokenGrant> link_gmail(bool read_only, std::optional<std::string> login_hint,
                                    std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                    std::shared_ptr<AuthProgress> progress) override;

 private:
  std::shared_ptr<OrvelGmailLink> bound();
  std::string service_;
  std::mutex mutex_;
  std::shared_ptr<OrvelGmailLink> link_;
};

// The hosted-service key's item name.
inline constexpr std::string_view kOrvelKeySecret = "llm:orvel";

namespace orvel_broker {
// A refresh reply: 200 with an access token, or the error of its status and "error" code.
// `rotating` keeps a non-empty "refresh_token" of the reply.
std::expected<RefreshedToken, ApiError> map_refresh(std::uint16_t status, std::string_view body,
                                                    bool rotating,
                                                    std::string_view service = "orvel");
// Marks every account the hosted broker issued for reconnection; gives those accounts.
std::vector<AccountKey> retire_broker(RuntimeAuthHost& host,
                                      const std::vector<AccountKey>& accounts);
// The number of accounts the hosted broker issued (saturating).
std::uint32_t count_broker(RuntimeAuthHost& host, const std::vector<AccountKey>& accounts);
}  // namespace orvel_broker

// The mailboxes the hosted broker signed in, as the language-model layer's hosted-service
// operations count and retire them.
class BrokerAccounts final : public llm::hosted::OrvelBrokerAccounts {
 public:
  BrokerAccounts(std::shared_ptr<RuntimeAuthHost> host, std::shared_ptr<AccountLister> accounts)
      : host_(std::move(host)), accounts_(std::move(accounts)) {}
  asio::awaitable<std::uint32_t> count() override;
  asio::awaitable<std::uint32_t> retire() override;

 private:
  std::vector<AccountKey> listed() const;
  std::shared_ptr<RuntimeAuthHost> host_;
  std::shared_ptr<AccountLister> accounts_;
};

class OrvelBrokerOAuth final : public OAuthBackend {
 public:
  static constexpr std::size_t kMaxReply = 65'536;

  static std::expected<std::shared_ptr<OrvelBrokerOAuth>, ApiError> create(
      std::shared_ptr<OrvelGmailLink> link, std::shared_ptr<kernel::SecretStore> secrets,
      std::string gmail_origin = GoogleOAuthEndpoints::defaults().gmail,
      std::string service_name = "orvel");

  AuthResult<TokenGrant> authorize(bool read_only, std::optional<std::string> login_hint,
                                   std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                   std::shared_ptr<AuthProgress> progress) override;
  AuthResult<RefreshedToken> refresh(Secret refresh_token) override;
  AuthResult<RefreshedToken> refresh_rotating(Secret refresh_token) override;
  AuthResult<std::string> profile_address(Secret access_token) override;
  OAuthClientRef client_ref() const override { return {OAuthClientRef::Orvel{}}; }

 private:
  OrvelBrokerOAuth(std::shared_ptr<OrvelGmailLink> link,
                   std::shared_ptr<kernel::SecretStore> secrets, std::string gmail_origin,
                   std::string service_name, std::shared_ptr<net::client::ApiClient> token_http,
                   std::shared_ptr<net::client::ApiClient> api_http);
  AuthResult<RefreshedToken> refresh_with(Secret refresh_token, bool rotating);

  std::shared_ptr<OrvelGmailLink> link_;
  std::shared_ptr<kernel::SecretStore> secrets_;
  std::string gmail_origin_;
  std::string service_;
  std::shared_ptr<net::client::ApiClient> token_http_;
  std::shared_ptr<net::client::ApiClient> api_http_;
};

}  // namespace orvel::runtime
