/*
 * Lets a user supply their own Google OAuth client, remove it, and see which clients issued their
 * mailboxes. Input is checked by parse_client, stored through RuntimeAuthHost, and then
 * retire_accounts decides which mailboxes must be reconnected. The operation bodies at the end
 * fetch the host and account list from the context with wired, run set_client, delete_client or
 * status, and, after a change, wake the retired accounts. Client secrets are wiped from working
 * buffers along the way, and only a masked client id appears in the status.
 */
#include "orvel/runtime/google_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "log_targets.h"
#include "ops_bodies.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/declare.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"

namespace orvel::runtime {

ORVEL_CONTRACT_TYPE(GoogleSetClientInput) {
  using contract::Presence;
  // All three fields are optional here because the file form and the typed form share one record;
  // parse_client decides which form was used and which fields are then required.
  static const contract::TypeInfo info =
      contract::RecordBuilder<GoogleSetClientInput>("GoogleSetClientInput",
                                                    contract::Strictness::kStrict)
          .field("json", &GoogleSetClientInput::json, Presence::kOptional)
          .field("clientId", &GoogleSetClientInput::client_id, Presence::kOptional)
          .field("clientSecret", &GoogleSetClientInput::client_secret, Presence::kOptional)
          .describe(
              "The user's own Google OAuth client: a downloaded client file, or its id "
              "and secret typed by hand.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(GoogleClientStatus) {
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<GoogleClientStatus>("GoogleClientStatus")
          .field("embeddedAvailable", &GoogleClientStatus::embedded_available)
          .field("byoConfigured", &GoogleClientStatus::byo_configured)
          .field("byoClientIdMasked", &GoogleClientStatus::byo_client_id_masked,
                 Presence::kOptional)
          .field("accountsEmbedded", &GoogleClientStatus::accounts_embedded)
          .field("accountsByo", &GoogleClientStatus::accounts_byo)
          .field("accountsOrvel", &GoogleClientStatus::accounts_orvel)
          .describe(
              "The Google OAuth clients this computer can use and how many mailboxes "
              "each issued.")
          .build();
  return info;
}

namespace google_client {
namespace {

using contract::error::FieldError;
using kernel::ErrorCode;

constexpr std::string_view kSuffix = ".apps.googleusercontent.com";
// Counted in bytes after trimming: 16384 passes and 16385 is refused as "too_long".
constexpr std::size_t kMaxJson = 16384;

// Pasted text: Unicode white space (a no-break space from a web page) is no part of it.
std::string trim(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// Accepts the visible ASCII characters, '!' (33) to '~' (126), so spaces and control characters
// fail. Bytes of a non-ASCII character fail whether char is signed (below 33) or unsigned (above
// 126). An empty secret passes, so both callers test for that separately.
bool secret_ok(std::string_view secret) {
  if (secret.size() > 256) return false;
  for (char c : secret) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Every buffer that held the secret is overwritten before it is let go: the parsed document
// and the copies made on the way.
std::expected<ByoGoogleClient, ApiError> parse_file(const std::string& text) {
  auto refuse = [](const char* reason) {
    return std::unexpected(ApiError::fields({{"json", reason}}));
  };
  // The size is checked before parsing, so an oversized paste costs no parse.
  if (text.size() > kMaxJson) return refuse("too_long");
  // A key given twice does not parse: neither of its values is taken.
  auto read = contract::from_outside_text<contract::AnyValue>(text);
  if (!read) return refuse("invalid");
  nlohmann::json& doc = read->json();
  // Runs on every return from here on, and before `read` is destroyed because it is declared
  // later. It repeats the shape checks since it also runs for documents that were refused for
  // their shape.
  struct WipeDoc {
    nlohmann::json& doc;
    ~WipeDoc() {
      if (!doc.is_object()) return;
      const auto section = doc.find("installed");
      if (section == doc.end() || !section->is_object()) return;
      const auto it = section->find("client_secret");
      if (it != section->end() && it->is_string()) base::wipe(it->get_ref<std::string&>());
    }
  } wipe_doc{doc};
  if (!doc.is_object()) return refuse("invalid");
  const auto section = doc.find("installed");
  // A file with only a "web" section gets its own reason, so the user can be told that it is the
  // wrong kind of client. When both sections are present, "installed" is used.
  if (section == doc.end()) return refuse(doc.contains("web") ? "web_client" : "invalid");
  // A section that is no object, an absent key and a value that is no string all give nullopt, and
  // so end in the same "invalid" answer below.
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!section->is_object()) return std::nullopt;
    auto it = section->find(key);
    if (it == section->end() || !it->is_string()) return std::nullopt;
    return trim(it->get_ref<const std::string&>());
  };
  auto id = member("client_id");
  auto secret = member("client_secret");
  const bool valid =
      id && !id->empty() && client_id_ok(*id) && secret && !secret->empty() && secret_ok(*secret);
  if (!valid) {
    // This is the trimmed copy made by `member`; the guard above wipes only the one inside the
    // document.
    if (secret) base::wipe(*secret);
    return refuse("invalid");
  }
  return ByoGoogleClient{std::move(*id), std::move(*secret)};
}

// Adds one, but stays at the largest value instead of wrapping to zero.
std::uint32_t saturating_add(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

struct Wired {
  std::shared_ptr<RuntimeAuthHost> host;
  std::vector<AccountKey> accounts;
};

// The host and the account list an operation needs.
std::expected<Wired, ApiError> wired(const kernel::Ctx& ctx) {
  auto host = ctx.get<RuntimeAuthHost>();
  if (!host) {
    return std::unexpected(
        ApiError(ErrorCode::kUnsupported, "Google client settings are not available here"));
  }
  std::vector<AccountKey> accounts;
  // Without a lister the list is simply empty, but a lister that fails ends the operation with its
  // error. Since this runs before any change, a failed listing leaves the stored client as it was.
  if (auto lister = ctx.get<AccountLister>(); lister && lister->list) {
    ORVEL_TRY(accounts, lister->list());
  }
  return Wired{std::move(host), std::move(accounts)};
}

}  // namespace

bool client_id_ok(std::string_view id) {
  // The length test also refuses the bare suffix. The suffix has 27 characters, which leaves 1 to
  // 229 for the part before it; "12-ab.apps.googleusercontent.com" passes, while "12/ab" with the
  // same suffix fails on the slash.
  if (id.size() > 256 || id.size() <= kSuffix.size() || !id.ends_with(kSuffix)) return false;
  for (char c : id.substr(0, id.size() - kSuffix.size())) {
    const bool ok = base::ascii_is_alnum(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<ByoGoogleClient, ApiError> parse_client(const GoogleSetClientInput& input) {
  // A file text that is not blank decides alone: the typed fields are not looked at, even when the
  // file is refused. A blank one counts as not given and falls through to them.
  if (input.json) {
    std::string text = trim(*input.json);
    if (!text.empty()) {
      auto parsed = parse_file(text);
      base::wipe(text);
      return parsed;
    }
  }
  const std::string id = input.client_id ? trim(*input.client_id) : std::string();
  std::string secret = input.client_secret ? trim(*input.client_secret) : std::string();
  // Both fields are checked before answering, so the user sees all problems at once. An empty id
  // with the secret "a b" reports clientId "required" and clientSecret "invalid".
  std::vector<FieldError> problems;
  if (id.empty()) {
    problems.push_back({"clientId", "required"});
  } else if (!client_id_ok(id)) {
    problems.push_back({"clientId", "invalid"});
  }
  if (secret.empty()) {
    problems.push_back({"clientSecret", "required"});
  } else if (!secret_ok(secret)) {
    problems.push_back({"clientSecret", "invalid"});
  }
  if (!problems.empty()) {
    base::wipe(secret);
    return std::unexpected(ApiError::fields(std::move(problems)));
  }
  return ByoGoogleClient{id, std::move(secret)};
}

// Looks only at accounts issued by a user-supplied client; those with an unknown or other issuer
// are skipped. With a new client id, accounts of that same id keep their grant and the rest are
// marked. With nullopt, as on deletion, every such account is marked. The returned list holds just
// the marked ones.
std::vector<AccountKey> retire_accounts(RuntimeAuthHost& host,
                                        const std::vector<AccountKey>& accounts,
                                        const std::optional<std::string>& new_client_id) {
  std::vector<AccountKey> retired;
  for (AccountKey account : accounts) {
    const auto ref = host.issuing_client_ref(account);
    if (!ref) continue;
    const auto* byo = std::get_if<kernel::OAuthClientRef::Byo>(&ref->value);
    if (!byo) continue;
    if (new_client_id && byo->client_id == *new_client_id) {
      host.invalidate(account);  // the next use refreshes with the new secret
      continue;
    }
    host.mark_reauth(account);
    retired.push_back(account);
  }
  return retired;
}

std::expected<GoogleClientStatus, ApiError> status(RuntimeAuthHost& host,
                                                   const std::vector<AccountKey>& accounts) {
  ORVEL_TRY(auto client, host.byo_client());
  GoogleClientStatus out;
  out.embedded_available = host.embedded_configured();
  out.byo_configured = client.has_value();
  if (client) {
    out.byo_client_id_masked = client->masked_id();
    // The host hands out the client with its secret, which is not needed once the masked id is
    // taken.
    base::wipe(client->client_secret);
  }
  for (AccountKey account : accounts) {
    // An account with no known issuer gets a value that matches none of the cases, so it is
    // counted nowhere and the three totals can add up to less than the number of accounts.
    switch (host.issuing_client(account).value_or(static_cast<OAuthClientKind>(255))) {
      case OAuthClientKind::kEmbedded:
        out.accounts_embedded = saturating_add(out.accounts_embedded);
        break;
      case OAuthClientKind::kByo:
        out.accounts_byo = saturating_add(out.accounts_byo);
        break;
      case OAuthClientKind::kOrvel:
        out.accounts_orvel = saturating_add(out.accounts_orvel);
        break;
    }
  }
  return out;
}

std::expected<Outcome, ApiError> set_client(RuntimeAuthHost& host,
                                            const std::vector<AccountKey>& accounts,
                                            const GoogleSetClientInput& input) {
  ORVEL_TRY(auto client, parse_client(input));
  // Copied before the move below, because retire_accounts still needs the id.
  const std::string id = client.client_id;
  // The new client must be stored before accounts are invalidated, since their next use is to
  // refresh with it. If storing fails, no account has been touched.
  ORVEL_TRY_VOID(host.set_byo_client(std::move(client)));
  auto retired = retire_accounts(host, accounts, id);
  log::info(log_target::kGoogleClient, "google: own client set", {{"retired", retired.size()}});
  ORVEL_TRY(auto now, status(host, accounts));
  return Outcome{std::move(now), std::move(retired)};
}

std::expected<Outcome, ApiError> delete_client(RuntimeAuthHost& host,
                                               const std::vector<AccountKey>& accounts) {
  // Removal comes first, so a failure here returns before any mailbox is marked for reconnection.
  ORVEL_TRY_VOID(host.delete_byo_client());
  auto retired = retire_accounts(host, accounts, std::nullopt);
  log::info(log_target::kGoogleClient, "google: own client removed", {{"retired", retired.size()}});
  ORVEL_TRY(auto now, status(host, accounts));
  return Outcome{std::move(now), std::move(retired)};
}

}  // namespace google_client

namespace ops::bodies {
namespace {

using Status = std::expected<GoogleClientStatus, ApiError>;
using kernel::frame::Call;

// Accounts put into reauthorisation sync again at once, to show that they need it.
void wake(const kernel::Ctx& ctx, const std::vector<AccountKey>& accounts) {
  // Without a sync engine in the context the accounts stay marked and are just not nudged.
  auto engine = ctx.get<sync::engine::SyncEngine>();
  if (!engine) return;
  for (AccountKey account : accounts) engine->supervisor().nudge(kernel::AccountId(account));
}

Status set_client_body(const Call<>& call, const GoogleSetClientInput& input) {
  ORVEL_TRY(auto w, google_client::wired(call.ctx));
  ORVEL_TRY(auto done, google_client::set_client(*w.host, w.accounts, input));
  // Runs after set_client has marked the accounts, so the sync it starts meets the new state.
  wake(call.ctx, done.retired);
  return done.status;
}

Status delete_client_body(const Call<>& call, contract::wire::Empty) {
  ORVEL_TRY(auto w, google_client::wired(call.ctx));
  ORVEL_TRY(auto done, google_client::delete_client(*w.host, w.accounts));
  wake(call.ctx, done.retired);
  return done.status;
}

// The counts cover the mailboxes the caller may see; the writes above look at every one.
Status client_status_body(const Call<>& call, contract::wire::Empty) {
  ORVEL_TRY(auto w, google_client::wired(call.ctx));
  // No list means the caller is not restricted and all accounts count. An empty list is a
  // restriction to nothing, so the three totals are then zero.
  if (const auto& allowed = call.caller.accounts) {
    std::erase_if(w.accounts, [&](AccountKey account) {
      return std::find(allowed->begin(), allowed->end(), kernel::AccountId(account)) ==
             allowed->end();
    });
  }
  return google_client::status(*w.host, w.accounts);
}

}  // namespace

// This and the two functions below tie an operation's spec to its body in the registry.
void google_set_client(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &set_client_body);
}
void google_delete_client(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &delete_client_body);
}
void google_client_status(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &client_status_body);
}

}  // namespace ops::bodies
}  // namespace orvel::runtime
