// The sign-in services of one runtime, made by the builder: the account directory, the
// credential items with the token and named-secret stores over them, the embedded Google
// client's back-end, the sign-in host and the provider hub. A builder that is handed a
// shell, credential items, endpoints, a client or a sync store uses them instead of its own.
// Connecting an account signs it in and records it in the sync store. What stands in for a
// missing shell, shell notifier or client: HeadlessShell, NullNotifier, UnconfiguredOAuth.
//
//   auto made = build_sign_in(paths, db, directory, clock, executor, options);
//   auto account = co_await made->connect_account(std::nullopt, false, std::nullopt, cancel,
//                                                 progress);
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel/google/client.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/notifier.h"
#include "orvel/runtime/auth_host.h"
#include "orvel/runtime/broker.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/keychain.h"
#include "orvel/runtime/paths.h"
#include "orvel/runtime/provider_hub.h"
#include "orvel/runtime/token_store.h"
#include "orvel/store/db.h"
#include "orvel/sync/error.h"
#include "orvel/sync/model.h"

namespace orvel::sync {
class SyncStore;
}  // namespace orvel::sync

namespace orvel::runtime {

// The client file that development builds read from their secrets folder.
inline constexpr std::string_view kGoogleClientFile = "google-oauth-client.json";

// The shell of a process without a desktop: it opens nothing (UNSUPPORTED "no shell"), and
// its dialogs answer at once as if the user had cancelled. Everything else keeps the
// interface's default answers.
class HeadlessShell final : public kernel::ShellHost {
 public:
  kernel::ShellAnswer<std::optional<std::string>> save_dialog(std::string suggested_name) override;
  kernel::ShellAnswer<std::optional<std::string>> pick_folder() override;
  kernel::ShellAnswer<std::vector<std::string>> pick_files() override;
};

// Where notifications go in a runtime without a shell notifier: nowhere, successfully; the
// clicks it would report never come.
class NullNotifier final : public kernel::Notifier {
 public:
  std::expected<void, ApiError> notify(const kernel::Notification& notification) override;
};

// Where a newly signed-in mailbox goes after its grant is stored: synchronisation registers
// it (once its module has joined) and the runtime starts its account services. Until the
// registration is set, connecting only records the account. Safe from any thread.
class AccountJoin {
 public:
  using Register = std::function<std::expected<sync::AccountRow, sync::SyncError>(
      const kernel::ConnectedAccount& grant, std::string_view scopes)>;
  using Start = std::function<void(std::int64_t account)>;

  void set_register(Register registration);
  void set_start(Start start);
  void set_nudge(Start nudge);
  Register registration() const;
  // Starts the account's services; nothing before a start is set.
  void start(std::int64_t account) const;
  // Asks the account's synchronisation for a pass now; nothing before a nudge is set.
  void nudge(std::int64_t account) const;

 private:
  mutable std::mutex mu_;
  Register register_;
  Start start_;
  Start nudge_;
};

struct SignInOptions {
  std::shared_ptr<kernel::ShellHost> shell;                // none: HeadlessShell
  std::shared_ptr<keychain::CredentialStore> credentials;  // none: this machine's own
  std::optional<GoogleOAuthEndpoints> oauth_endpoints;     // none: Google's
  std::optional<google::Endpoints> api_endpoints;          // none: Google's
  std::optional<OAuthClient> embedded_client;              // none: settings or client file
  std::shared_ptr<sync::SyncStore> sync_store;             // none: one over the database
  HubPace pace;                                            // the providers' quota pace
};

struct SignIn {
  std::shared_ptr<AccountDirectory> directory;  // the runtime's one
  std::shared_ptr<KeychainTokenStore> tokens;
  std::shared_ptr<KeychainSecretStore> secrets;
  std::shared_ptr<RuntimeAuthHost> host;
  // The desktop shell that opens consent pages (the hosted-service sign-in uses it too).
  std::shared_ptr<kernel::ShellHost> shell;
  std::shared_ptr<GoogleProviderHub> hub;
  std::shared_ptr<AccountLister> accounts;
  // Filled with the language-model service's hosted-service link once that service exists.
  std::shared_ptr<LateLlmLink> llm_link;
  // Where connected accounts are recorded.
  std::shared_ptr<sync::SyncStore> sync_store;
  std::shared_ptr<const kernel::Clock> clock;
  std::shared_ptr<AccountJoin> join;

  // Signs a mailbox in and records its account: a new account row with its context group
  // and a fresh sync cursor, or the new grant on the account that has the address already.
  // The account then joins synchronisation and starts.
  kernel::AuthResult<sync::AccountRow> connect_account(
      std::optional<kernel::OAuthClientKind> client, bool read_only,
      std::optional<std::string> login_hint, kernel::CancelToken cancel,
      std::shared_ptr<kernel::AuthProgress> progress) const;

  // Files each service in the context under its own type and its kernel interface.
  void provide(kernel::CtxBuilder& builder) const;
};

// The embedded client: on release builds from the settings "oauth.googleClientId" and
// "oauth.googleClientSecret", on other builds from the client file; none when absent.
std::optional<OAuthClient> embedded_google_client(const Paths& paths, const store::Db& db);

// The back-end of the built-in client: the Google one over the client handed in, else the
// embedded client; without a client, or when the back-end cannot be made, UnconfiguredOAuth
// (configured false, said in the log).
struct DefaultOAuth {
  std::shared_ptr<OAuthBackend> backend;
  bool configured = false;
};
DefaultOAuth default_oauth(const Paths& paths, const store::Db& db,
                           std::optional<OAuthClient> handed_in,
                           const GoogleOAuthEndpoints& endpoints);

std::expected<SignIn, ApiError> build_sign_in(const Paths& paths, const store::Db& db,
                                              std::shared_ptr<AccountDirectory> directory,
                                              std::shared_ptr<const kernel::Clock> clock,
                                              asio::any_io_executor executor,
                                              SignInOptions options);

}  // namespace orvel::runtime
