// The contacts import: both listings page by page, one write per page, one finishing write.
#include "orvel/sync/contacts.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>
#include <vector>

#include "calendar_run.h"
#include "orvel/base/expected.h"
#include "orvel/sync/account_write.h"

namespace orvel::sync::contacts {
namespace {

using kernel::provider::ContactsPage;
using kernel::provider::ContactsProvider;
using kernel::provider::RemoteContact;

// An entry with no name, email or organization counts as a removal: write_page deletes it and
// import_listing leaves it out of the seen set.
bool is_empty(const RemoteContact& c) {
  return c.names.empty() && c.emails.empty() && !c.organization;
}

// One listing read to its end or given up on; whether it ended by itself.
Result<bool> import_listing(engine::SyncEngine& engine, AccountId account,
                            ContactsProvider& provider, bool other, std::set<std::string>& seen) {
  // Empty for the first page, so a first page that returns any token cannot be mistaken for a
  // repeated one.
  std::optional<std::string> token;
  for (std::uint32_t page = 1;; ++page) {
    auto listed = calendar::finish_call(provider.list(token, other));
    if (!listed) return std::unexpected(SyncError::provider(std::move(listed).error()));
    // Each page is its own write. If a later page fails, the import ends with an error but the
    // pages before it stay stored.
    ORVEL_TRY_VOID(
        engine.access().write([&](SyncTx& tx) { return write_page(tx, account, *listed); }));
    for (const auto& contact : listed->contacts) {
      if (!is_empty(contact)) seen.insert(contact.resource_name);
    }
    if (!listed->next_page_token) return true;
    // A listing that repeats its token or never ends cannot vouch for what it did not list.
    if (listed->next_page_token == token || page >= kMaxPages) return false;
    token = std::move(listed->next_page_token);
  }
}

}  // namespace

// Builds the compact JSON stored for a contact. An absent organization becomes null, and "name"
// holds all the names, not just the first.
std::string payload(const RemoteContact& contact) {
  // Starts as an explicit array so that a contact without emails gives [] and not null.
  nlohmann::json emails = nlohmann::json::array();
  for (const auto& email : contact.emails) emails.push_back(engine::normalize_address(email));
  nlohmann::json out = {
      {"name", contact.names},
      {"emails", std::move(emails)},
      {"organization",
       contact.organization ? nlohmann::json(*contact.organization) : nlohmann::json(nullptr)},
      {"other", contact.other_contact}};
  // Provider text is UTF-8 already; anything else is replaced rather than failing the page.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_page(SyncTx& tx, AccountId account, const ContactsPage& page) {
  for (const auto& contact : page.contacts) {
    if (is_empty(contact)) {
      ORVEL_TRY_VOID(tx.delete_remote_contact(account, contact.resource_name));
      continue;
    }
    ORVEL_TRY_VOID(tx.put_remote_contact(account, contact.resource_name,
                                         contact.other_contact ? "other" : "connections",
                                         payload(contact)));
    // A view into the page's own string, valid for the loop below because the page outlives it.
    // Without names the participant is passed with no name.
    std::optional<std::string_view> name;
    if (!contact.names.empty()) name = contact.names.front();
    for (const auto& email : contact.emails) {
      const std::string address = engine::normalize_address(email);
      // Something without an @ is no usable address; it remains in the stored payload but creates
      // no participant.
      if (address.find('@') == std::string::npos) continue;
      ORVEL_TRY_VOID(tx.participant(address, name));
    }
  }
  tx.changed(Topic::kContact, account);
  return {};
}

// Does nothing, successfully, when contact syncing is off for the account. An error in either
// listing returns before the finishing write, so no contact is removed and no sync time is set.
Result<void> import_contacts(engine::SyncEngine& engine, AccountId account) {
  if (!engine.settings(account).contacts_sync) return {};
  auto hub = engine.hub().contacts(account.value());
  if (!hub) return std::unexpected(SyncError::api(std::move(hub).error()));
  const std::shared_ptr<ContactsProvider> provider = *hub;
  bool complete = true;
  std::set<std::string> seen;
  // Both listings feed one seen set and both must end by themselves. If only one did, contacts
  // found solely in the other would look removed.
  for (const bool other : {false, true}) {
    ORVEL_TRY(const bool ended, import_listing(engine, account, *provider, other, seen));
    complete = complete && ended;
  }
  std::optional<std::set<std::string>> listed;
  // Left unset after an incomplete run, which tells write_contacts_finish to remove nothing.
  if (complete) listed = std::move(seen);
  const Ts now = engine.now();
  return engine.access().write(
      [&](SyncTx& tx) { return engine::write_contacts_finish(tx, account, listed, now); });
}

// There is no co_await inside, so once started the whole import runs through without suspending.
asio::awaitable<Result<void>> import_step(engine::SyncEngine& engine, AccountId account) {
  co_return import_contacts(engine, account);
}

}  // namespace orvel::sync::contacts
