// Relay senders in the stored people data: the neutral name of a relay or service address,
// the name of a contact made only of such addresses, and the one-time repair of names and
// contact links that relay senders spoiled (a service address merged into the contact of
// whoever sent through it last, or named after that person).
//
//   ORVEL_TRY(auto name, relay::neutral_name(conn, participant));
//   ORVEL_TRY(auto repaired, relay::repair(tx));   // none when it ran before
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/people/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::people::relay {

// The meta key set once the repair has run.
inline constexpr std::string_view kRepairedKey = "people.relay_names_repaired";

struct Repaired {
  std::uint64_t participants = 0;  // seen names replaced
  std::uint64_t contacts = 0;      // contacts renamed or cleared
  std::uint64_t links = 0;         // relay addresses taken out of a person's contact
  friend bool operator==(const Repaired&, const Repaired&) = default;
};

// None for an ordinary address and for a participant that is not an e-mail address.
[[nodiscard]] Result<std::optional<std::string>> neutral_name(const store::Connection& conn,
                                                              std::int64_t participant);
// The neutral name of the lowest address when every address of the contact has one.
[[nodiscard]] Result<std::optional<std::string>> relay_only_name(const store::Connection& conn,
                                                                 std::int64_t contact);
// Whether the contact changed: its name set to `name`, enriched company and title cleared,
// never a field the owner set.
[[nodiscard]] Result<bool> repair_contact_name(store::WriteTx& tx, std::int64_t contact,
                                               const std::string& name);
[[nodiscard]] Result<std::optional<Repaired>> repair(store::WriteTx& tx);

}  // namespace orvel::people::relay
