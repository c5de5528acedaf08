// Sender names: the names of contacts the system made itself follow the display names their
// addresses really send with; a one-time repair first puts right the stored display names of
// participants and then lets every contact follow. Names the owner typed, Google and manual
// contacts, and relay or service senders are never touched.
//
//   ORVEL_TRY(bool renamed, sender_names::follow(tx, participant));
//   ORVEL_TRY(auto repaired, sender_names::repair(tx));   // none when it ran before
#pragma once

#include <cstdint>
#include <optional>

#include "orvel/people/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::people::sender_names {

// The meta key set once the repair has run.
inline constexpr std::string_view kRepairedKey = "people.sender_names_repaired";

struct Repaired {
  std::uint64_t participants = 0;
  std::uint64_t contacts = 0;
  friend bool operator==(const Repaired&, const Repaired&) = default;
};

// True when the name of the participant's contact changed.
[[nodiscard]] Result<bool> follow(store::WriteTx& tx, std::int64_t participant);
[[nodiscard]] Result<std::optional<Repaired>> repair(store::WriteTx& tx);

}  // namespace orvel::people::sender_names
