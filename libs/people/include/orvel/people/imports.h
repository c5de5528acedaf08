// The rows a data import writes into the people area's tables: sender and domain policies,
// contacts and their confirmed addresses. Each runs in the importer's write transaction;
// store failures come back mapped as the store maps them, so that the import reports them
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/people/db.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::people::imports {

using OptId = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// A sender's policy; `route` in its stored form (a category or "v:" and a view id).
struct SenderPolicy {
  std::int64_t participant = 0;
  bool vip = false, blocked = false, never_ai = false;
  std::string gate_decision;
  OptText route, image_policy;
  OptId decided_at;
};

struct DomainPolicy {
  std::string domain;
  OptText image_policy;
  bool never_ai = false;
};

// A contact's card fields; an absent field keeps what an existing contact has.
struct ContactFields {
  OptText name, company, title, notes;
};

// Inserts or replaces the sender's policy row, stamped with `device` and now.
[[nodiscard]] Result<void> put_sender_policy(store::WriteTx& tx, const SenderPolicy& policy,
                                             std::string_view device);

[[nodiscard]] Result<void> put_domain_policy(store::WriteTx& tx, const DomainPolicy& policy);

// Sets the fields that `fields` has on contact `id`, stamped with `device` and now.
[[nodiscard]] Result<void> update_contact(store::WriteTx& tx, std::int64_t id,
                                          const ContactFields& fields, std::string_view device);

// A new hand-made contact; answers its id.
[[nodiscard]] Result<std::int64_t> insert_contact(store::WriteTx& tx, const ContactFields& fields,
                                                  std::string_view device);

// Adds `names` to the contact's hand-set field names (its provenance's "manual" list), each
// once, after those it has.
[[nodiscard]] Result<void> add_manual_fields(store::WriteTx& tx, std::int64_t id,
                                             const std::vector<std::string>& names);

// Links the address to the contact as confirmed by the user, unless another contact that is
// not merged away holds it; answers whether it linked.
[[nodiscard]] Result<bool> confirm_address(store::WriteTx& tx, std::int64_t contact,
                                           std::int64_t participant);

}  // namespace orvel::people::imports
