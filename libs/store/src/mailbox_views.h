// The published views over the mailbox tables, made on every connection at open.
#pragma once

#include <string_view>

namespace orvel::store::detail {

// The statements that create the views on one connection (temporary, so a read-only
// connection can make them too).
std::string_view mailbox_views_sql();

}  // namespace orvel::store::detail
