// The one table from the network layer's OAuth failure kinds to operation errors, shared
// by the Google back-end and the hosted broker's consent.
#pragma once

#include "orvel/kernel/contract_types.h"
#include "orvel/net/oauth.h"

namespace orvel::runtime {

// For a refresh, a refused client also means that the account must be reconnected.
kernel::ApiError oauth_error(net::OAuthErrorKind kind, bool refresh);

}  // namespace orvel::runtime
