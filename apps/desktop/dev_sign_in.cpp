/*
 * Asks the account lister once and answers true just for an empty list; a missing list function or
 * a failed read becomes an error line that begins with kAccountsUnread.
 */
#include "dev_sign_in.h"

#include "orvel/contract/error.h"

namespace orvel::desktop {

std::expected<bool, std::string> sign_in_wanted(const runtime::AccountLister& accounts) {
  if (!accounts.list) return std::unexpected(std::string(kAccountsUnread) + ": no list");
  auto listed = accounts.list();
  if (!listed) {
    return std::unexpected(std::string(kAccountsUnread) + " (" +
                           contract::error::wire_name(listed.error().code) + ": " +
                           listed.error().message + "); no account is signed in over them");
  }
  return listed->empty();
}

}  // namespace orvel::desktop
