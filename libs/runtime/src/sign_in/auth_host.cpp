/*
 * Signs accounts in through OAuth, stores their refresh tokens and serves access tokens from a
 * cell per account. sign_in picks a back end, runs the consent, settles which account the reported
 * address belongs to and commits the grant to the store and a new cell. access_token answers from
 * the cell's state or refreshes under the cell's lock, so callers for one account wait for one
 * another. A cell is empty, Fresh, Failed until a retry time, or Reauth until it is replaced.
 * Store writes run under store_lock_, which is taken before the mutexes of the cell and client
 * maps.
 */
#include "orvel/runtime/auth_host.h"

#include <asio/this_coro.hpp>

#include <limits>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"

namespace orvel::runtime {
namespace {

using kernel::AuthStep;
using kernel::AuthStepKind;
using kernel::ErrorCode;
using kernel::TimeMs;
using kernel::TokenSet;

// Reports a problem with the choice of client as an error on the oauthClient field; reason is a
// fixed word such as "retired".
ApiError client_field(std::string_view reason) {
  return ApiError::fields({{"oauthClient", std::string(reason)}});
}

// The code matters more than the text: refresh_cell turns this code into the lasting Reauth state
// and other codes into a timed hold.
ApiError reconnect_required() {
  return ApiError(ErrorCode::kAuthReauthRequired, "reconnect required");
}

// When a token obtained at `now` expires. A lifetime that would pass the clock's largest
// moment ends there rather than wrapping into the past, which would refresh on every call.
TimeMs expiry(TimeMs now, const std::optional<std::chrono::milliseconds>& expires_in) {
  // A missing or negative lifetime gets the default, while zero is kept and expires at once. With
  // now at 1,000 and a lifetime of 3,600,000 ms the result is 3,601,000.
  const TimeMs validity = !expires_in || expires_in->count() < 0 ? RuntimeAuthHost::kDefaultValidity
                                                                 : expires_in->count();
  return base::sat_add(now, validity);
}

// Releases an account's token cell when the call holding it ends, on every path.
struct CellHold {
  // Held by reference, so the shared pointer to the cell must be declared before the hold and thus
  // be destroyed after it.
  kernel::AsyncMutex& lock;
  ~CellHold() { lock.unlock(); }
};

// Both addresses of the identity check in sign_in go through this, so they are compared in the
// same form.
std::string trim_lower(std::string_view text) { return normalize_address(text); }

}  // namespace

// Empties the pending-consent slot when its consent ends, unless a newer one took it; it
// never cancels. It also detaches the consent's token from the caller's.
class RuntimeAuthHost::ConsentGuard {
 public:
  ConsentGuard(std::shared_ptr<std::mutex> mutex,
               std::shared_ptr<std::optional<std::pair<std::uint64_t, CancelToken>>> slot,
               std::uint64_t generation, CancelToken caller, std::uint64_t callback)
      : mutex_(std::move(mutex)),
        slot_(std::move(slot)),
        generation_(generation),
        caller_(std::move(caller)),
        callback_(callback) {}
  ~ConsentGuard() {
    caller_.forget(callback_);
    std::lock_guard lock(*mutex_);
    auto& slot = *slot_;
    // If consent 1 is superseded by consent 2, the slot holds 2 by the time the guard of 1 ends.
    // The generations differ, so the newer entry stays and can still be superseded in turn.
    if (slot && slot->first == generation_) slot.reset();
  }

 private:
  // Shared ownership keeps the mutex and the slot alive for as long as a guard refers to them.
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::optional<std::pair<std::uint64_t, CancelToken>>> slot_;
  std::uint64_t generation_;
  CancelToken caller_;
  std::uint64_t callback_;
};

RuntimeAuthHost::RuntimeAuthHost(std::shared_ptr<OAuthBackend> embedded,
                                 std::shared_ptr<ShellHost> shell,
                                 std::shared_ptr<kernel::TokenStore> tokens,
                                 std::shared_ptr<AccountDirectory> directory,
                                 std::shared_ptr<const kernel::Clock> clock)
    : embedded_(std::move(embedded)),
      shell_(std::move(shell)),
      tokens_(std::move(tokens)),
      directory_(std::move(directory)),
      clock_(std::move(clock)) {}

// allowed governs new sign-ins only. refresh_backend looks at configured alone, so accounts
// already connected through the embedded client keep refreshing after it is disallowed.
void RuntimeAuthHost::set_embedded(bool configured, bool allowed) {
  embedded_configured_ = configured;
  embedded_allowed_ = allowed;
}

RuntimeAuthHost& RuntimeAuthHost::with_byo(std::shared_ptr<kernel::SecretStore> secrets,
                                           BackendFactory factory) {
  byo_secrets_ = std::move(secrets);
  byo_factory_ = std::move(factory);
  return *this;
}

RuntimeAuthHost& RuntimeAuthHost::with_orvel_backend(std::shared_ptr<OAuthBackend> backend) {
  broker_ = std::move(backend);
  return *this;
}

// ---- back-end choice -------------------------------------------------------------------

std::expected<std::optional<RuntimeAuthHost::Choice>, ApiError> RuntimeAuthHost::byo_backend(
    std::optional<std::string_view> issued) {
  // Own clients need both the secret store and the factory; with either one unset the answer is
  // "none", not an error.
  if (!byo_secrets_ || !byo_factory_) return std::optional<Choice>{};
  ORVEL_TRY(auto client, byo_client());
  if (!client) return std::optional<Choice>{};
  // With issued given, an own client under another id counts as none. Its secret is wiped here
  // because it has not yet moved into a Secret.
  if (issued && client->client_id != *issued) {
    base::wipe(client->client_secret);
    return std::optional<Choice>{};
  }
  OAuthClientRef ref{OAuthClientRef::Byo{client->client_id}};
  // Held through the factory call, so two callers cannot each build a back end for the same
  // client.
  std::lock_guard lock(byo_mutex_);
  // The secret read from the store never outlives this call in the clear, also when the
  // cached back end answers.
  Secret secret(std::move(client->client_secret));
  // The cache compares the id alone. A new secret under the same id would go unnoticed, which is
  // why set_byo_client calls forget_byo_backend.
  if (byo_cache_ && byo_cache_->first == client->client_id) {
    return std::optional<Choice>(Choice{byo_cache_->second, std::move(ref)});
  }
  ORVEL_TRY(auto backend, byo_factory_(OAuthClient{client->client_id, std::move(secret)}));
  byo_cache_ = std::make_pair(client->client_id, backend);
  return std::optional<Choice>(Choice{std::move(backend), std::move(ref)});
}

std::expected<RuntimeAuthHost::Choice, ApiError> RuntimeAuthHost::backend_for(
    std::optional<OAuthClientKind> kind) {
  // With no kind given, the user's own client wins over the embedded one, and the Orvel back end
  // is never chosen unasked.
  Choice embedded{embedded_, {OAuthClientRef::Embedded{}}};
  if (kind == OAuthClientKind::kOrvel) {
    if (!broker_) {
      return std::unexpected(
          ApiError(ErrorCode::kUnsupported,
                   "connecting through " + service_name_ + " is not available in this build"));
    }
    return Choice{broker_, {OAuthClientRef::Orvel{}}};
  }
  if (kind == OAuthClientKind::kEmbedded) {
    if (!embedded_allowed_) return std::unexpected(client_field("retired"));
    if (!embedded_configured_) return std::unexpected(client_field("not_configured"));
    return embedded;
  }
  ORVEL_TRY(auto own, byo_backend());
  if (own) return std::move(*own);
  // The reason depends on the request: asking for an own client that is absent gives
  // "not_configured", while asking for nothing in particular with nothing usable gives "required".
  if (kind == OAuthClientKind::kByo) return std::unexpected(client_field("not_configured"));
  if (embedded_allowed_ && embedded_configured_) return embedded;
  return std::unexpected(client_field("required"));
}

// ---- consent ---------------------------------------------------------------------------

std::pair<CancelToken, std::shared_ptr<RuntimeAuthHost::ConsentGuard>>
RuntimeAuthHost::begin_consent(const CancelToken& caller) {
  // Starts a consent and cancels the one still pending. The consent gets its own token: cancelling
  // the caller's token reaches it, but superseding it leaves the caller's token alone. The
  // returned guard must live until the consent ends.
  const std::uint64_t generation = ++consent_generation_;
  CancelToken token;
  const std::uint64_t callback = caller.on_cancel([token] { token.cancel(); });
  std::optional<std::pair<std::uint64_t, CancelToken>> previous;
  {
    std::lock_guard lock(*pending_mutex_);
    previous = std::exchange(*pending_, std::make_pair(generation, token));
  }
  if (previous) {
    log::info(log_target::kAuthHost, "oauth: a newer connect supersedes the pending consent");
    // Cancelled after the mutex is released. ConsentGuard's destructor takes the same mutex, so an
    // older consent that ended inside cancel() would otherwise block on it.
    previous->second.cancel();
  }
  return {token,
          std::make_shared<ConsentGuard>(pending_mutex_, pending_, generation, caller, callback)};
}

// Makes a grant the account's current one. The store is written first, so when that fails the old
// cell and the cached client stay as they were.
std::expected<void, ApiError> RuntimeAuthHost::commit_grant(AccountKey account,
                                                            const OAuthClientRef& ref,
                                                            TokenGrant grant, bool read_only) {
  TokenSet set{grant.scope, ref, std::move(grant.refresh_token), read_only};
  // Shared with keep_rotated, so its comparison and write cannot interleave with this replacement.
  std::lock_guard lock(store_lock_);
  ORVEL_TRY_VOID(tokens_->replace(account, std::move(set)));
  note_client(account, ref);
  const TimeMs now = clock_->now();
  // A new cell replaces the old one instead of being written into it. A refresh still running on
  // the old cell then cannot overwrite this token, and a previous Reauth or Failed state is gone.
  auto cell = std::make_shared<Cell>();
  cell->state = Fresh{std::move(grant.access_token), expiry(now, grant.expires_in), now};
  std::lock_guard cells(cells_mutex_);
  cells_[account] = std::move(cell);
  return {};
}

// The common path of connecting and reconnecting; account is set only for a reconnect. Nothing is
// written to the token store until the back end has reported the address and it has been matched
// to an account.
AuthResult<ConnectedAccount> RuntimeAuthHost::sign_in(std::optional<Reconnecting> account,
                                                      std::optional<OAuthClientKind> client,
                                                      bool read_only,
                                                      std::optional<std::string> login_hint,
                                                      CancelToken cancel,
                                                      std::shared_ptr<AuthProgress> progress) {
  auto choice = backend_for(client);
  if (!choice) co_return std::unexpected(choice.error());
  auto [token, guard] = begin_consent(cancel);
  auto grant = co_await choice->backend->authorize(read_only, std::move(login_hint), shell_, token,
                                                   progress);
  // The consent ends here, also when it failed. From now on a newer connect finds no pending
  // consent to cancel, and the caller's token is detached while the address is read and the grant
  // stored.
  guard.reset();
  if (!grant) co_return std::unexpected(grant.error());
  auto reported = co_await choice->backend->profile_address(grant->access_token);
  if (!reported) co_return std::unexpected(reported.error());
  const std::string address = trim_lower(*reported);
  if (progress) progress->emit(AuthStep{AuthStepKind::kProfile, address});

  AccountKey key = 0;
  if (account) {
    // The address read before the consent, the one the browser was asked to sign in.
    if (trim_lower(account->address) != address) {
      log::warn(log_target::kAuthHost, "reconnect identity mismatch", {{"account", account->key}});
      co_return std::unexpected(
          ApiError(ErrorCode::kPermissionDenied, "reconnected a different mailbox"));
    }
    key = account->key;
  } else {
    auto found = directory_->find(address);
    if (!found) co_return std::unexpected(found.error());
    // Connecting an address that is already known reuses its key, so the new grant replaces the
    // old one instead of making a second account.
    if (const auto& existing = *found; existing) {
      key = *existing;
    } else {
      auto reserved = directory_->reserve(address);
      if (!reserved) co_return std::unexpected(reserved.error());
      key = *reserved;
    }
  }
  // Read from the granted scope, which may be narrower than what was asked for, and before the
  // grant is moved into commit_grant.
  const bool can_write = auth_host::can_write(grant->scope);
  // A grant that cannot write is stored as read-only whatever was requested: read_only false
  // without a write scope gives stored_read_only true. With a write scope the request stands.
  const bool stored_read_only = can_write ? read_only : true;
  const auto kind = kernel::kind_of(choice->ref);
  auto committed = commit_grant(key, choice->ref, std::move(*grant), stored_read_only);
  if (!committed) co_return std::unexpected(committed.error());
  if (account) {
    log::info(log_target::kAuthHost, "account reconnected",
              {{"account", key}, {"client", kernel::wire_name(kind)}});
  } else {
    log::info(log_target::kAuthHost, "account connected",
              {{"account", key}, {"can_write", can_write}, {"client", kernel::wire_name(kind)}});
  }
  co_return ConnectedAccount{key, address, stored_read_only, can_write};
}

AuthResult<ConnectedAccount> RuntimeAuthHost::connect(bool read_only,
                                                      std::optional<std::string> login_hint,
                                                      CancelToken cancel,
                                                      std::shared_ptr<AuthProgress> progress) {
  return connect_with(std::nullopt, read_only, std::move(login_hint), std::move(cancel),
                      std::move(progress));
}

AuthResult<ConnectedAccount> RuntimeAuthHost::reconnect(AccountKey account, bool read_only,
                                                        CancelToken cancel,
                                                        std::shared_ptr<AuthProgress> progress) {
  return reconnect_with(account, std::nullopt, read_only, std::move(cancel), std::move(progress));
}

AuthResult<ConnectedAccount> RuntimeAuthHost::connect_with(std::optional<OAuthClientKind> client,
                                                           bool read_only,
                                                           std::optional<std::string> login_hint,
                                                           CancelToken cancel,
                                                           std::shared_ptr<AuthProgress> progress) {
  return sign_in(std::nullopt, client, read_only, std::move(login_hint), std::move(cancel),
                 std::move(progress));
}

AuthResult<ConnectedAccount> RuntimeAuthHost::reconnect_with(
    AccountKey account, std::optional<OAuthClientKind> client, bool read_only, CancelToken cancel,
    std::shared_ptr<AuthProgress> progress) {
  // Two failures are told apart: the directory lookup itself may fail, or it may succeed without
  // an address for this key.
  auto stored = directory_->address(account);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  if (!client) {
    if (auto issued = issuing_client(account)) {
      const bool embedded_usable = embedded_allowed_ && embedded_configured_;
      // The client that issued the old grant is used again, unless it is the embedded one and that
      // is no longer usable. client then stays empty, and backend_for looks for an own client or
      // answers "required".
      if (*issued != OAuthClientKind::kEmbedded || embedded_usable) client = issued;
    }
  }
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto signing = sign_in(Reconnecting{account, **stored}, client, read_only, *stored,
                         std::move(cancel), std::move(progress));
  co_return co_await std::move(signing);
}

// ---- access tokens ---------------------------------------------------------------------

std::shared_ptr<RuntimeAuthHost::Cell> RuntimeAuthHost::cell_for(AccountKey account) {
  // The mutex covers the map lookup, not the use of the cell. The returned shared pointer keeps
  // the cell valid even if invalidate or mark_reauth takes it out of the map meanwhile.
  std::lock_guard lock(cells_mutex_);
  auto& cell = cells_[account];
  if (!cell) cell = std::make_shared<Cell>();
  return cell;
}

void RuntimeAuthHost::note_client(AccountKey account, const OAuthClientRef& ref) {
  std::lock_guard lock(clients_mutex_);
  client_cache_.insert_or_assign(account, ref);
}

AuthResult<Secret> RuntimeAuthHost::access_token(AccountKey account) {
  auto cell = cell_for(account);
  // Waiting here is what merges refreshes: of several callers that find an expired token, the
  // first one refreshes, and the others then normally find the state Fresh.
  if (!co_await cell->lock.lock()) {
    co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  }
  CellHold hold{cell->lock};
  // Read after the wait for the lock, so that time spent waiting counts towards expiry.
  const TimeMs now = clock_->now();
  if (const auto& state = cell->state) {
    // The margin and the hold below stop at the clock's ends instead of wrapping, which
    // would serve an expired token or call the provider again during the hold.
    if (const auto* fresh = std::get_if<Fresh>(&*state);
        fresh && now < base::sat_sub(fresh->expires_at, kRefreshMargin)) {
      co_return fresh->token;
    }
    // During the hold the stored error is repeated without contacting the provider; once retry_at
    // is reached, control falls through to a refresh.
    if (const auto* failed = std::get_if<Failed>(&*state); failed && now < failed->retry_at) {
      co_return std::unexpected(failed->error);
    }
    if (std::holds_alternative<Reauth>(*state)) co_return std::unexpected(reconnect_required());
  }
  // The call is awaited here rather than returned, so hold keeps the cell locked until the refresh
  // has ended.
  co_return co_await refresh_cell(account, *cell);
}

std::expected<std::shared_ptr<OAuthBackend>, ApiError> RuntimeAuthHost::refresh_backend(
    const OAuthClientRef& ref) {
  std::shared_ptr<OAuthBackend> backend;
  if (std::holds_alternative<OAuthClientRef::Embedded>(ref.value)) {
    // Left null when the embedded client is not configured, which ends below as a needed
    // reconnect.
    if (embedded_configured_) backend = embedded_;
  } else if (std::holds_alternative<OAuthClientRef::Orvel>(ref.value)) {
    backend = broker_;
  } else {
    // Only the back end of the client that issued the grant: another own client's is not
    // made, so its failure cannot hold off the reconnect this grant needs.
    ORVEL_TRY(auto own, byo_backend(std::get<OAuthClientRef::Byo>(ref.value).client_id));
    if (own) backend = own->backend;
  }
  if (!backend) return std::unexpected(reconnect_required());
  return backend;
}

// Requires that the caller holds the cell's lock, since it writes cell.state on both sides of a
// suspension.
AuthResult<Secret> RuntimeAuthHost::refresh_cell(AccountKey account, Cell& cell) {
  auto loaded = tokens_->load(account);
  // A failed read of the store leaves the state alone, so the next call tries again without any
  // hold.
  if (!loaded) co_return std::unexpected(loaded.error());
  const auto& stored = *loaded;
  if (!stored) {
    // Held from now on: the account cannot sync until it is reconnected. Nothing was
    // refused, so there is nothing to warn about; the account's status says it.
    cell.state = Reauth{};
    co_return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired, "no token"));
  }
  // Refers into loaded, which lives in the coroutine frame and so survives the await. It records
  // the grant this refresh started from, and keep_rotated compares against it.
  const TokenSet& used = *stored;
  note_client(account, used.client);
  std::expected<RefreshedToken, ApiError> outcome = std::unexpected(reconnect_required());
  auto backend = refresh_backend(used.client);
  if (!backend) {
    // A back-end error takes the same path as a refused refresh: no usable client becomes Reauth,
    // and another failure, such as building the back end, becomes a timed Failed.
    outcome = std::unexpected(backend.error());
  } else {
    outcome = co_await (*backend)->refresh_rotating(used.refresh_token);
  }
  if (!outcome) {
    if (outcome.error().code == ErrorCode::kAuthReauthRequired) {
      log::warn(log_target::kAuthHost, "refresh token rejected; reconnect required",
                {{"account", account}});
      cell.state = Reauth{};
    } else {
      // The hold counts from the failed answer, so a slow failure still holds callers off
      // the provider for the whole back-off.
      cell.state = Failed{outcome.error(), base::sat_add(clock_->now(), kFailureHold)};
    }
    co_return std::unexpected(outcome.error());
  }
  if (auto& rotated = outcome->rotated_refresh_token) {
    // Saved before the access token is handed out, because the provider may stop accepting the old
    // refresh token once it has issued a new one.
    keep_rotated(account, used, std::move(*rotated));
  }
  const TimeMs now = clock_->now();
  // Copied first, as the next line moves the original into the cell.
  Secret token = outcome->access_token;
  cell.state = Fresh{std::move(outcome->access_token), expiry(now, outcome->expires_in), now};
  co_return token;
}

void RuntimeAuthHost::keep_rotated(AccountKey account, const TokenSet& used, Secret rotated) {
  // Stores the new refresh token only if the grant it came from is still the stored one. Say a
  // refresh starts with token A and a reconnect stores B meanwhile: the rotated token of A is then
  // dropped, since writing it would undo the reconnect. A failed load also counts as "not the
  // same".
  std::lock_guard lock(store_lock_);
  auto again = tokens_->load(account);
  bool same = false;
  if (again) {
    const auto& current = *again;
    same =
        current && current->client == used.client && current->refresh_token == used.refresh_token;
  }
  if (!same) {
    log::info(log_target::kAuthHost, "rotated refresh token dropped: the grant was replaced",
              {{"account", account}});
    return;
  }
  TokenSet next{used.scope, used.client, std::move(rotated), used.read_only};
  if (!tokens_->replace(account, std::move(next))) {
    // The failure is logged and not returned, so the caller still gets the access token just
    // obtained.
    log::warn(log_target::kAuthHost, "rotated refresh token not stored", {{"account", account}});
  }
}

// Makes the next access_token call refresh, for use after a token was rejected. It waits for a
// running refresh first, so it judges the newest state. Reauth is left in place, as dropping the
// token cannot cure a missing or refused grant.
asio::awaitable<void> RuntimeAuthHost::invalidate_access_token(AccountKey account) {
  auto cell = cell_for(account);
  if (!co_await cell->lock.lock()) co_return;
  CellHold hold{cell->lock};
  auto& state = cell->state;
  if (!state) co_return;
  if (const auto* fresh = std::get_if<Fresh>(&*state)) {
    // A burst of rejected requests right after a refresh must not refresh again.
    if (base::sat_sub(clock_->now(), fresh->fetched_at) < kInvalidationGrace) co_return;
    state.reset();
  } else if (std::holds_alternative<Failed>(*state)) {
    // Clears the hold, so the next call may contact the provider before retry_at.
    state.reset();
  }
}

std::optional<std::string> RuntimeAuthHost::granted_scope(AccountKey account) {
  auto loaded = tokens_->load(account);
  // A failed load, a missing token and a blank scope all give nullopt, so callers cannot tell them
  // apart. A scope that is present is returned untrimmed.
  if (!loaded) return std::nullopt;
  const auto& stored = *loaded;
  if (!stored) return std::nullopt;
  const std::string& scope = stored->scope;
  if (base::trim_unicode_space(scope).empty()) return std::nullopt;
  return scope;
}

std::optional<OAuthClientRef> RuntimeAuthHost::issuing_client_ref(AccountKey account) {
  {
    // The block ends before the store is read, because note_client below takes the same mutex.
    // Failed and empty loads are not cached, so a later call asks the store again.
    std::lock_guard lock(clients_mutex_);
    if (auto it = client_cache_.find(account); it != client_cache_.end()) return it->second;
  }
  auto loaded = tokens_->load(account);
  if (!loaded) return std::nullopt;
  const auto& stored = *loaded;
  if (!stored) return std::nullopt;
  note_client(account, stored->client);
  return stored->client;
}

std::optional<OAuthClientKind> RuntimeAuthHost::issuing_client(AccountKey account) {
  auto ref = issuing_client_ref(account);
  if (!ref) return std::nullopt;
  return kernel::kind_of(*ref);
}

void RuntimeAuthHost::invalidate(AccountKey account) {
  {
    // Forgets what is held in memory and leaves the token store alone: the next access_token call
    // starts with an empty cell and loads the stored grant. The two mutexes are taken in turn,
    // never nested.
    std::lock_guard lock(cells_mutex_);
    cells_.erase(account);
  }
  std::lock_guard lock(clients_mutex_);
  client_cache_.erase(account);
}

void RuntimeAuthHost::mark_reauth(AccountKey account) {
  // A refresh still running on the old cell finishes there, unseen by later calls.
  auto cell = std::make_shared<Cell>();
  // The cached client is kept, so reconnect_with can still find the client that issued the grant.
  cell->state = Reauth{};
  std::lock_guard lock(cells_mutex_);
  cells_[account] = std::move(cell);
}

// ---- the own client --------------------------------------------------------------------

std::expected<std::optional<ByoGoogleClient>, ApiError> RuntimeAuthHost::byo_client() {
  // The returned client carries its secret as a plain string, so the callers here wipe it or move
  // it into a Secret.
  if (!byo_secrets_) return std::optional<ByoGoogleClient>{};
  ORVEL_TRY(auto stored, byo_secrets_->get(kByoClientSecret));
  if (!stored) return std::optional<ByoGoogleClient>{};
  return ByoGoogleClient::from_secret(stored->view());
}

void RuntimeAuthHost::forget_byo_backend() {
  // Back ends already handed out stay alive through their shared pointers; the next byo_backend
  // call builds a new one.
  std::lock_guard lock(byo_mutex_);
  byo_cache_.reset();
}

// Stores the own client in place of any earlier one and returns the earlier id, even when it
// equals the new one. nullopt means that there was none.
std::expected<std::optional<std::string>, ApiError> RuntimeAuthHost::set_byo_client(
    ByoGoogleClient client) {
  // Moved out first, so that the early returns below also leave the secret in a Secret and not in
  // the parameter.
  Secret wiped_secret(std::move(client.client_secret));
  if (!byo_secrets_) {
    return std::unexpected(ApiError(ErrorCode::kUnsupported, "own Google client not available"));
  }
  ORVEL_TRY(auto current, byo_client());
  std::optional<std::string> previous;
  if (current) {
    base::wipe(current->client_secret);
    previous = current->client_id;
  }
  // to_secret works on a ByoGoogleClient with a plain secret, so that copy exists for one step and
  // is wiped right after.
  ByoGoogleClient next{client.client_id, std::string(wiped_secret.view())};
  Secret text(next.to_secret());
  base::wipe(next.client_secret);
  ORVEL_TRY_VOID(byo_secrets_->set(kByoClientSecret, std::move(text)));
  // Done after the write: if the cache were emptied earlier, a concurrent byo_backend call could
  // read the old client and cache it again.
  forget_byo_backend();
  log::info(log_target::kAuthHost, "oauth: own google client stored",
            {{"replaced", previous.has_value()}});
  return previous;
}

std::expected<std::optional<std::string>, ApiError> RuntimeAuthHost::delete_byo_client() {
  if (!byo_secrets_) {
    return std::unexpected(ApiError(ErrorCode::kUnsupported, "own Google client not available"));
  }
  ORVEL_TRY(auto current, byo_client());
  std::optional<std::string> previous;
  if (current) {
    base::wipe(current->client_secret);
    previous = current->client_id;
  }
  // Called even when nothing was stored. If the removal fails, the function returns before the
  // cached back end is dropped, so cache and store still agree.
  ORVEL_TRY_VOID(byo_secrets_->remove(kByoClientSecret));
  forget_byo_backend();
  log::info(log_target::kAuthHost, "oauth: own google client removed",
            {{"existed", previous.has_value()}});
  return previous;
}

}  // namespace orvel::runtime
