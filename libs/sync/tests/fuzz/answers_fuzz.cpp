// Fuzz target for the answers of the calendar and contacts listings written into the store:
// the first byte picks the listing, the rest is the provider's answer as it arrives. What
// reads is written in one transaction, as the import writes it, and rolled back, so the store
// stays the same for every input; the write either succeeds or fails with a sync error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/google/calendar.h"
#include "orvel/google/client.h"
#include "orvel/google/people.h"
#include "orvel/sync/calendar_import.h"
#include "orvel/sync/contacts.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/fuzz_store.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_sync_answers {

namespace {

namespace sy = orvel::sync;
namespace kp = orvel::kernel::provider;

constexpr sy::AccountId kAccount{1};

// One store for the whole run, with the account and calendar the answers belong to.
struct Scratch {
  orvel::testing::fuzz::ScratchStore scratch{"answers"};
  std::optional<sy::SqlStore> store;
  sy::CalendarId calendar{};

  Scratch() {
    auto seeded = scratch.db->write([](orvel::store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'group');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0)");
    });
    if (!seeded) std::abort();
    store.emplace(*scratch.db);
    auto made = store->write_dyn({}, [&](sy::SyncTx& tx) -> sy::Result<void> {
      sy::CalendarRow row;
      row.account_id = kAccount;
      row.remote_id = "primary";
      ORVEL_TRY(calendar, tx.put_calendar(row));
      return {};
    });
    if (!made) std::abort();
  }
  ~Scratch() { store.reset(); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Runs `body` in a write transaction that is always rolled back.
template <class Body>
void rolled_back(Body body) {
  (void)scratch().store->write_dyn({}, [&](sy::SyncTx& tx) -> sy::Result<void> {
    (void)body(tx);
    return std::unexpected(sy::SyncError::store("rolled back"));
  });
}

void events(std::string_view answer, bool full) {
  auto page = orvel::google::client::parse_json<orvel::google::calendar::EventsPage>(answer);
  if (!page) return;
  sy::calendar::ListedEvents listed{
      .account = kAccount, .calendar = scratch().calendar, .now = 1'700'000'000'000};
  listed.window = sy::calendar::event_window(listed.now, 30, 90);
  listed.full = full;
  for (auto& event : page->items)
    listed.events.push_back(orvel::google::calendar::into_remote(std::move(event), "primary"));
  listed.next_token = page->next_sync_token;
  rolled_back([&](sy::SyncTx& tx) { return sy::calendar::import_listing(tx, listed); });
}

void contacts(std::string_view answer, bool other) {
  auto page = orvel::google::client::parse_json<orvel::google::people::ConnectionsPage>(answer);
  if (!page) return;
  kp::ContactsPage contacts;
  for (auto& person : other ? page->other_contacts : page->connections) {
    if (auto contact = orvel::google::people::into_remote(std::move(person), other))
      contacts.contacts.push_back(std::move(*contact));
  }
  contacts.next_sync_token = page->next_sync_token;
  rolled_back([&](sy::SyncTx& tx) { return sy::contacts::write_page(tx, kAccount, contacts); });
}

}  // namespace

ORVEL_FUZZ_TARGET(sync_answers)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      events(answer, true);
      break;
    case 1:
      events(answer, false);
      break;
    case 2:
      contacts(answer, false);
      break;
    default:
      contacts(answer, true);
      break;
  }
  return 0;
}

}  // namespace fuzz_sync_answers
