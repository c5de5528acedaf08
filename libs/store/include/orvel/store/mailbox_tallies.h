// How much of one account's mailbox is stored, read from the maintained tallies: a few rows
// whatever the mailbox's size (message_count per body state, conv_count per combination).
//
//   auto tallies = projection::mailbox_tallies(conn, account);  // listed, headers, bodies, threads
#pragma once

#include <cstdint>
#include <expected>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace projection {

// The account's live messages, those of them with their headers (metadata or raw), those
// with their whole bodies (raw), and the conversations holding a live message.
struct MailboxTallies {
  std::int64_t listed = 0;
  std::int64_t headers = 0;
  std::int64_t bodies = 0;
  std::int64_t threads = 0;
  friend bool operator==(const MailboxTallies&, const MailboxTallies&) = default;
};
[[nodiscard]] std::expected<MailboxTallies, StoreError> mailbox_tallies(const Connection& conn,
                                                                        std::int64_t account);

}  // namespace projection
}  // namespace orvel::store
