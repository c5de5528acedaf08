// Shared pieces of the people library's sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/people/sql_error.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/names.h"
#include "orvel/store/write_tx.h"

namespace orvel::people::detail {

// The sum of `sent_recipient` counts in SQL, held at the largest count shown: the engine's
// SUM() fails the whole statement when the sum passes 64 bits. Below 2^53 the sum is exact.
inline constexpr std::string_view kSentCountSum = "MIN(TOTAL(count), 4294967295)";

// A contact's provenance and whether its stored text failed to read as JSON. An unreadable
// provenance has lost its list of fields set by hand: writers that would overwrite a field
// treat every field as set by hand and never write the provenance back.
struct Provenance {
  nlohmann::json value = nlohmann::json::object();
  bool unreadable = false;
};
[[nodiscard]] Result<Provenance> read_provenance_checked(const store::Connection& conn,
                                                         std::int64_t contact);
// The fields an unreadable provenance stands for.
[[nodiscard]] std::vector<std::string> all_manual_fields();
void warn_unreadable_provenance(std::int64_t contact);

inline void changed_contact(store::WriteTx& tx, std::int64_t contact) {
  tx.changed_id(contract::enums::Topic::kContact, std::to_string(contact));
}

// A JSON value as compact text (invalid UTF-8 replaced).
[[nodiscard]] std::string dump(const nlohmann::json& value);

// The participants of the contact's addresses, confirmed first, then by id.
[[nodiscard]] Result<std::vector<std::int64_t>> contact_participants(const store::Connection& conn,
                                                                     std::int64_t contact);

// The participant's address as stored, naming the participant.
[[nodiscard]] Result<store::AddressRef> sender_ref(const store::Connection& conn,
                                                   std::int64_t participant);
// A stored action id; none for NULL or anything but the hyphenated UUID form.
[[nodiscard]] std::optional<contract::ids::ActionId> action_id_of(
    const std::optional<std::string>& text);

// The relay rules' own name for a relay or service sender; none for an ordinary address.
[[nodiscard]] Result<std::optional<std::string>> relay_neutral_name(const store::Connection& conn,
                                                                    std::int64_t participant);

// SQL: whether the message under `alias` is list, bulk or auto-submitted mail. Header values
// keep the white space that ends them (a tab, a no-break space), so each is trimmed of it all.
[[nodiscard]] std::string automated_mail_sql(std::string_view alias);

}  // namespace orvel::people::detail
