// The store's shared readers of people's names and of thread rows. Names are judged within
// a context group (the accounts sharing the group of the account asked about): what the
// person calls themselves in From lines, what the user's contacts call them, and whether
// the address is a relay that sends on behalf of others. thread_row turns a conversation's
// conv_index row into the row lists show. All only read, on any connection.
//
//   auto name = names::sender_name(conn, account, participant, {display, address, from, domain});
//   auto row = rows::thread_row(conn, conversation_id);  // none without a conv_index row
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/common.h"
#include "orvel/contract/types/query.h"
#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

using AddressRef = orvel::contract::types::common::AddressRef;
using ThreadRow = orvel::contract::types::query::ThreadRow;

namespace own {

// The account's own addresses, lower-cased: its address, its identities and the text
// elements of its "account.extraAddresses" (trimmed); no duplicates, none empty.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> own_addresses(
    const Connection& conn, std::int64_t account_id);
// The own addresses of every account.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> all_own_addresses(
    const Connection& conn);

}  // namespace own

namespace names {

// What the caller knows of a sender.
struct SenderFacts {
  std::optional<std::string> display;    // the name already resolved (relay-aware)
  std::string address;                   // normalised
  std::optional<std::string> from_name;  // the From-line name
  std::optional<std::string> domain;     // registrable domain
};

// What is known, before their names are asked, of the people one page of rows shows: who
// has a contact address, an archived From line, a seen name or a live message with a From
// name at all. The name rules skip the lookups that cannot find anything for the others;
// every answer stays the same.
struct PeopleFacts {
  std::set<std::int64_t> with_contact;
  std::set<std::int64_t> with_archive;
  std::set<std::int64_t> with_seen;
  std::set<std::int64_t> with_named;
};
[[nodiscard]] std::expected<PeopleFacts, StoreError> people_facts(
    const Connection& conn, std::span<const std::int64_t> participants);

// The participant as stored: its address and seen name; a missing one gives "".
[[nodiscard]] std::expected<AddressRef, StoreError> address_ref(const Connection& conn,
                                                                std::int64_t participant_id);
// The name the user's contacts give the participant. `strict` leaves out derived and AI
// names not set by hand.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> contact_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    bool strict);
// The name the participant uses in their own From lines.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> own_from_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id);
// `people`, when given, must hold the participant (people_facts of a list containing it).
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> sender_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    const SenderFacts& facts, const PeopleFacts* people = nullptr);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> recipient_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    std::optional<std::string> given, const PeopleFacts* people = nullptr);
// The senders one of whose messages carried a From name that, folded, contains `folded` (a
// text already lower-cased), in id order, found by the names' character pairs; none when
// `folded` has fewer than two characters (the caller then matches the names itself).
[[nodiscard]] std::expected<std::optional<std::vector<std::int64_t>>, StoreError> senders_named(
    const Connection& conn, std::string_view folded);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> compose_recipient_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    std::optional<std::string> given);
// The sender as one conversation shows it; none for a missing participant.
[[nodiscard]] std::expected<std::optional<AddressRef>, StoreError> conversation_sender(
    const Connection& conn, std::int64_t conversation_id, std::int64_t participant_id);

}  // namespace names

namespace rows {

// The list row of a conversation; none when it has no conv_index row.
[[nodiscard]] std::expected<std::optional<ThreadRow>, StoreError> thread_row(
    const Connection& conn, std::int64_t conversation_id);

}  // namespace rows

}  // namespace orvel::store
