// Trim archives and the people erase. Before retention deletes a batch of old messages, in
// the same write transaction, the facts the address book needs of them are archived (who the
// owner wrote to and under which name; who wrote, and whether that mail was junk, personal
// or automated). Erasing an account hands its addresses over to another account that knows
// the person, or removes them with the contacts left with nothing.
//
//   ORVEL_TRY(auto received, trim::archive_received(tx, ids, false));
//   ORVEL_TRY(auto sent, trim::archive_sent(tx, ids, false, std::nullopt));
//   ORVEL_TRY_VOID(erase::erase_account(tx, account));
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvel/people/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::people {
namespace trim {

// One sent_archive row per outgoing message and recipient; the number inserted, summed over
// one run per id in the order given. Restricted keeps only rows at or after the cut-off, or
// whose recipient is a confirmed contact address.
[[nodiscard]] Result<std::uint64_t> archive_sent(store::WriteTx& tx,
                                                 std::span<const std::int64_t> message_ids,
                                                 bool restricted,
                                                 std::optional<std::int64_t> cut_off);
// One received_archive row per incoming message; the number written, summed over one run per
// id (an id given twice is written twice). Restricted keeps only senders with a confirmed
// contact address or whom the owner wrote to.
[[nodiscard]] Result<std::uint64_t> archive_received(store::WriteTx& tx,
                                                     std::span<const std::int64_t> message_ids,
                                                     bool restricted);

}  // namespace trim

namespace erase {
[[nodiscard]] Result<void> erase_account(store::WriteTx& tx, std::int64_t account);
}  // namespace erase
}  // namespace orvel::people
