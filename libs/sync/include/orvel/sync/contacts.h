// The contacts import: every contact of the account's two provider listings (the owner's
// contacts, then the other contacts) becomes one remote-contact row with a normalised
// payload, each address a participant; contacts gone from a complete listing are deleted,
// and the people subsystem is asked to merge the account's contacts.
//
//   ORVEL_TRY_VOID(contacts::import_contacts(engine, account));
//   auto steps = phases::PhaseSteps{.contacts = contacts::import_step};
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/provider.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::contacts {

// Pages read per listing before a run counts as incomplete.
inline constexpr std::uint32_t kMaxPages = 1000;

// {"name": [...], "emails": [...], "organization": text or null, "other": flag}
[[nodiscard]] std::string payload(const kernel::provider::RemoteContact& contact);

// One page of a listing in one write transaction.
[[nodiscard]] Result<void> write_page(SyncTx& tx, AccountId account,
                                      const kernel::provider::ContactsPage& page);

// A full pass over both listings; nothing happens while "contacts.sync" is off.
[[nodiscard]] Result<void> import_contacts(engine::SyncEngine& engine, AccountId account);

// The import as a step of the phase machine.
asio::awaitable<Result<void>> import_step(engine::SyncEngine& engine, AccountId account);

}  // namespace orvel::sync::contacts
