/*
 * Assembles the sign-in side of the runtime and connects accounts through it. build_sign_in picks
 * the credential store, wraps it in token and secret stores, chooses an OAuth backend, and makes
 * the auth host and the provider hub that draws tokens from it. connect_account asks that host for
 * a grant, writes the account row and then starts the account through AccountJoin, whose callbacks
 * can be set after assembly. provide publishes the finished parts to a context builder.
 */
#include "orvel/runtime/sign_in.h"

#include <nlohmann/json.hpp>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/net/oauth.h"
#include "orvel/store/api_error.h"
#include "orvel/store/key_store.h"
#include "orvel/store/settings.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/probe.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/sql_store.h"

namespace orvel::runtime {
namespace {

std::expected<std::vector<AccountKey>, ApiError> account_ids(const store::Db& db) {
  auto ids = db.read([](const store::Connection& conn)
                         -> std::expected<std::vector<AccountKey>, store::StoreError> {
    std::vector<AccountKey> out;
    // id settles the order of accounts with the same ord, so the list comes out the same each
    // time.
    ORVEL_TRY(auto st, conn.prepare("SELECT id FROM v_account ORDER BY ord, id"));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      out.push_back(st.column_int64(0));
    }
    return out;
  });
  if (!ids) return std::unexpected(store::to_api_error(ids.error()));
  return std::move(*ids);
}

std::shared_ptr<keychain::CredentialStore> own_credentials() {
  return store::open_credential_store(store::default_key_dir());
}

}  // namespace

// Without a desktop shell nothing can be chosen: this and the two pickers below answer at once
// with an empty result, not an error.
kernel::ShellAnswer<std::optional<std::string>> HeadlessShell::save_dialog(std::string) {
  co_return std::nullopt;
}
kernel::ShellAnswer<std::optional<std::string>> HeadlessShell::pick_folder() {
  co_return std::nullopt;
}
kernel::ShellAnswer<std::vector<std::string>> HeadlessShell::pick_files() {
  co_return std::vector<std::string>{};
}

// Reports success though nothing is shown, so a run without a notifier does not fail its callers.
std::expected<void, ApiError> NullNotifier::notify(const kernel::Notification& notification) {
  log::debug(log_target::kBuilder, "notification not shown: no shell notifier",
             {{"key", notification.identifier}});
  return {};
}

kernel::AuthResult<sync::AccountRow> SignIn::connect_account(
    std::optional<kernel::OAuthClientKind> client, bool read_only,
    std::optional<std::string> login_hint, kernel::CancelToken cancel,
    std::shared_ptr<kernel::AuthProgress> progress) const {
  namespace engine = sync::engine;
  // Members are used again after this wait, so the SignIn object must outlive the coroutine.
  auto grant = co_await host->connect_with(client, read_only, std::move(login_hint),
                                           std::move(cancel), std::move(progress));
  if (!grant) co_return std::unexpected(grant.error());
  // If the host has no scope recorded for the account, the default scope of the grant's profile is
  // stored instead.
  const std::string scopes =
      host->granted_scope(grant->account)
          .value_or(std::string(engine::default_scope_of(engine::profile_of(*grant))));
  sync::Result<sync::AccountRow> row;
  // A registration set on the join takes over the write and gets the grant as it came; with no
  // join or an empty callback, the row is written here with a normalized address.
  if (auto registration = join ? join->registration() : AccountJoin::Register{}) {
    row = registration(*grant, scopes);
  } else {
    const std::string address = engine::normalize_address(grant->address);
    // The store publishes its own change events, so the access needs no bus.
    engine::StoreAccess access(sync_store, std::make_shared<sync::HookHost>(), std::nullopt);
    row = access.write([&](sync::SyncTx& tx) {
      return engine::write_connect(tx, *grant, address, scopes, clock->now());
    });
  }
  if (!row) {
    log::warn(log_target::kBuilder, "connect: account row not written",
              {{"account", grant->account}, {"error", sync::to_text(row.error())}});
    co_return std::unexpected(sync::api_error_of(row.error()));
  }
  // Comes after the row is written, since the callback gets its id; a failed write has already
  // returned.
  if (join) join->start(row->id.value());
  co_return std::move(*row);
}

void AccountJoin::set_register(Register registration) {
  std::lock_guard lock(mu_);
  register_ = std::move(registration);
}

void AccountJoin::set_start(Start start) {
  std::lock_guard lock(mu_);
  start_ = std::move(start);
}

// Returns a copy taken under the lock, so the caller can run it without holding mu_.
AccountJoin::Register AccountJoin::registration() const {
  std::lock_guard lock(mu_);
  return register_;
}

void AccountJoin::set_nudge(Start nudge) {
  std::lock_guard lock(mu_);
  nudge_ = std::move(nudge);
}

void AccountJoin::start(std::int64_t account) const {
  Start start;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback runs with mu_ released; called under the lock, a callback that
    // came back to this object would block on it. nudge does the same.
    start = start_;
  }
  if (start) start(account);
}

void AccountJoin::nudge(std::int64_t account) const {
  Start nudge;
  {
    std::lock_guard lock(mu_);
    nudge = nudge_;
  }
  if (nudge) nudge(account);
}

void SignIn::provide(kernel::CtxBuilder& builder) const {
  // One host object is published under two types, so a lookup by either reaches the same state.
  builder.provide<RuntimeAuthHost>(host);
  builder.provide<kernel::AuthHost>(host);
  builder.provide<kernel::TokenStore>(tokens);
  builder.provide<kernel::SecretStore>(secrets);
  builder.provide<AccountLister>(accounts);
  if (shell) builder.provide<kernel::ShellHost>(shell);
  if (host) {
    builder.provide<llm::hosted::OrvelBrokerAccounts>(
        std::make_shared<BrokerAccounts>(host, accounts));
  }
  if (hub) {
    builder.provide<GoogleProviderHub>(hub);
    builder.provide<kernel::ProviderHub>(hub);
  }
}

std::optional<OAuthClient> embedded_google_client(const Paths& paths, const store::Db& db) {
  // A release start takes the client from the settings, any other from a file in the development
  // secrets folder. Each failure on the way ends as an empty result, with no log line here.
  if (paths.release) {
    auto values =
        db.read([](const store::Connection& conn)
                    -> std::expected<std::pair<nlohmann::json, nlohmann::json>, store::StoreError> {
          return std::make_pair(
              store::settings::value(conn, net::oauth::kBuiltinClientIdSetting, {}),
              store::settings::value(conn, net::oauth::kBuiltinClientSecretSetting, {}));
        });
    if (!values) return std::nullopt;
    auto builtin = net::oauth::builtin_google_client(values->first, values->second);
    if (!builtin) return std::nullopt;
    return OAuthClient{std::move(builtin->client_id), std::move(builtin->client_secret)};
  }
  if (!paths.dev_secrets_dir) return std::nullopt;
  auto client = OAuthClient::from_file(*paths.dev_secrets_dir / kGoogleClientFile);
  if (!client) return std::nullopt;
  return std::move(*client);
}

DefaultOAuth default_oauth(const Paths& paths, const store::Db& db,
                           std::optional<OAuthClient> handed_in,
                           const GoogleOAuthEndpoints& endpoints) {
  // A client handed in wins, and the embedded one is then not looked up. A client that
  // GoogleOAuth::create turns down ends at the unconfigured backend too, so the caller gets a
  // backend in each case.
  auto client = handed_in ? std::move(handed_in) : embedded_google_client(paths, db);
  if (client) {
    if (auto google = GoogleOAuth::create(std::move(*client), endpoints)) {
      return {.backend = std::move(*google), .configured = true};
    }
  }
  log::info(log_target::kBuilder, "built-in google oauth client not in this build");
  return {.backend = std::make_shared<UnconfiguredOAuth>(), .configured = false};
}

std::expected<SignIn, ApiError> build_sign_in(const Paths& paths, const store::Db& db,
                                              std::shared_ptr<AccountDirectory> directory,
                                              std::shared_ptr<const kernel::Clock> clock,
                                              asio::any_io_executor executor,
                                              SignInOptions options) {
  SignIn made;
  const std::string service(paths.release ? kBundleId : kDevBundleId);
  // The secret and token stores of the desktop's items belong to the release channel; a
  // development start works only with the items its shell hands in.
  if (!options.credentials && !paths.release) {
    return std::unexpected(
        ApiError(kernel::ErrorCode::kInternal, "dev channel in a release build"));
  }
  auto credentials = options.credentials ? options.credentials : own_credentials();
  made.directory = std::move(directory);
  made.clock = clock;
  made.join = std::make_shared<AccountJoin>();
  made.sync_store =
      options.sync_store ? std::move(options.sync_store) : std::make_shared<sync::SqlStore>(db);
  made.tokens = std::make_shared<KeychainTokenStore>(credentials, service, made.directory);
  made.secrets = std::make_shared<KeychainSecretStore>(credentials, service);
  // The lambdas hold copies of the db handle and the join pointer, not references to made, which
  // is returned from here. The join therefore has to exist before this step.
  made.accounts = std::make_shared<AccountLister>(
      AccountLister{[db] { return account_ids(db); },
                    [join = made.join](AccountKey account) { join->nudge(account); }});

  const auto oauth_endpoints = options.oauth_endpoints.value_or(GoogleOAuthEndpoints::defaults());
  auto [embedded, configured] =
      default_oauth(paths, db, std::move(options.embedded_client), oauth_endpoints);
  auto shell = options.shell ? options.shell : std::make_shared<HeadlessShell>();
  made.shell = shell;
  made.host =
      std::make_shared<RuntimeAuthHost>(embedded, shell, made.tokens, made.directory, clock);
  made.host->set_embedded(configured, !paths.release);
  made.host->with_byo(made.secrets, auth_host::google_backend_factory(oauth_endpoints));
  // The broker and the result share this one object, so a link set on it after assembly reaches
  // the broker as well.
  made.llm_link = std::make_shared<LateLlmLink>();
  // A missing broker costs only a warning and assembly goes on, unlike a hub failure below, which
  // ends the build.
  if (auto broker = OrvelBrokerOAuth::create(made.llm_link, made.secrets, oauth_endpoints.gmail)) {
    made.host->with_orvel_backend(std::move(*broker));
  } else {
    log::warn(log_target::kBuilder, "orvel broker unavailable in this build");
  }

  auto hub = GoogleProviderHub::create(
      std::move(executor), made.host, made.directory, clock,
      options.api_endpoints.value_or(google::Endpoints::defaults()), options.pace);
  if (!hub) return std::unexpected(hub.error());
  made.hub = std::move(*hub);
  return made;
}

}  // namespace orvel::runtime
