// Who a restricted caller may learn about: a sender stays hidden from accounts that hold no
// trace of it.
//
//   ORVEL_TRY(bool seen, gate::visible(conn, accounts, participant));
#pragma once

#include <cstdint>

#include "orvel/people/sql_error.h"
#include "orvel/store/account_filter.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::people {

namespace gate {
// Whether the filter's accounts hold any trace of the participant: mail from or to it (a
// deleted message counts), archived mail, or a contact address sourced from them.
[[nodiscard]] Result<bool> visible(const store::Connection& conn,
                                   const store::AccountFilter& accounts, std::int64_t participant);
}  // namespace gate

}  // namespace orvel::people
