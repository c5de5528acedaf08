// The user's own Google OAuth client: google.setClient, google.deleteClient and
// google.clientStatus. A client pasted as a downloaded file or typed by hand is checked,
// handed to the sign-in host (which keeps it as a named secret), and the mailboxes that an
// earlier own client had signed in go into reauthentication. The secret is never returned.
//
//   auto done = google_client::set_client(*host, accounts, input);
//   done->status.byo_configured;   // true
//   done->retired;                 // accounts that must be reconnected
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/runtime/auth_host.h"

namespace orvel::runtime {

struct GoogleSetClientInput {
  std::optional<std::string> json;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  friend bool operator==(const GoogleSetClientInput&, const GoogleSetClientInput&) = default;
};
ORVEL_CONTRACT_TYPE(GoogleSetClientInput);

struct GoogleClientStatus {
  bool embedded_available = false;
  bool byo_configured = false;
  std::optional<std::string> byo_client_id_masked;
  std::uint32_t accounts_embedded = 0;
  std::uint32_t accounts_byo = 0;
  std::uint32_t accounts_orvel = 0;
  friend bool operator==(const GoogleClientStatus&, const GoogleClientStatus&) = default;
};
ORVEL_CONTRACT_TYPE(GoogleClientStatus);

// The accounts of this installation in list order; provided to the operation context by
// the runtime (by the synchronisation engine once it is wired). `nudge` asks an account's
// synchronisation for a pass now, so that it notices a changed sign-in.
struct AccountLister {
  std::function<std::expected<std::vector<AccountKey>, ApiError>()> list;
  std::function<void(AccountKey)> nudge;
};

namespace google_client {

// The registry's descriptions of the three operations, shared by their registration and its
// fallback.
inline constexpr std::string_view kSetClientDescription =
    " 0.7.7: store the user's own Google Cloud OAuth client (`google-client:byo`; the secret is "
    "never returned).";
inline constexpr std::string_view kDeleteClientDescription =
    " 0.7.7: forget the user's own Google client; the mailboxes it issued go into reauth.";
inline constexpr std::string_view kClientStatusDescription =
    " 0.7.7: the Google OAuth clients this Mac can use (built-in, own, orvel) and how many "
    "mailboxes each issued.";

struct Outcome {
  GoogleClientStatus status;
  std::vector<AccountKey> retired;
};

// Google's client-identifier form: letters, digits, '-', '.' and '_' before the fixed
// ".apps.googleusercontent.com", at most 256 characters in all.
bool client_id_ok(std::string_view id);
// The client from the pasted file or the typed fields; field errors otherwise.
std::expected<ByoGoogleClient, ApiError> parse_client(const GoogleSetClientInput& input);
// Accounts of an own client with another id than `new_client_id` (all own-client accounts
// when none) are marked for reauthentication and returned; same-id accounts only drop their
// cached tokens.
std::vector<AccountKey> retire_accounts(RuntimeAuthHost& host,
                                        const std::vector<AccountKey>& accounts,
                                        const std::optional<std::string>& new_client_id);
std::expected<GoogleClientStatus, ApiError> status(RuntimeAuthHost& host,
                                                   const std::vector<AccountKey>& accounts);
std::expected<Outcome, ApiError> set_client(RuntimeAuthHost& host,
                                            const std::vector<AccountKey>& accounts,
                                            const GoogleSetClientInput& input);
std::expected<Outcome, ApiError> delete_client(RuntimeAuthHost& host,
                                               const std::vector<AccountKey>& accounts);

}  // namespace google_client
}  // namespace orvel::runtime
