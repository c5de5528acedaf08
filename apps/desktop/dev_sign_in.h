// The development sign-in of a run against a loopback Google server signs an account in
// only when there is none. Accounts that cannot be read are not "none": signing in again
// over them would connect a second account; the failure is said instead.
//
//   auto wanted = desktop::sign_in_wanted(*sign_in->accounts);
//   if (!wanted) std::fprintf(stderr, "%s\n", wanted.error().c_str());
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orvel/runtime/google_client.h"

namespace orvel::desktop {

// The start of the line that says the accounts could not be read.
inline constexpr std::string_view kAccountsUnread = "orvel: the accounts cannot be read";

// Whether no account is there yet; otherwise the line to say, when the list failed.
std::expected<bool, std::string> sign_in_wanted(const runtime::AccountLister& accounts);

}  // namespace orvel::desktop
