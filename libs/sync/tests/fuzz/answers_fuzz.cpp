// Fuzz target for the answers of the calendar and contacts listings written into the store,
// and for the inputs an outside client sends to the calendar, message and sync operations:
// the first byte picks which, the rest is the provider's answer or the client's input as it
// arrives. What reads of an answer is written in one transaction, as the import writes it,
// and rolled back, so the store stays the same for every input; the write either succeeds or
// fails with a sync error. An input, read by the strict text reader and as a parsed value,
// either fails cleanly or gives a record whose written value reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calendar/calendar_ops.h"
#include "ops_content.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/operation.h"

#include "loops/sync_status.h"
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

// Compares written values, not records: not every input record has an equality.
template <class T>
void read_back(std::string_view text, const std::optional<nlohmann::json>& value) {
  namespace contract = orvel::contract;
  using orvel::testing::fuzz::require;
  const auto check = [](const T& read) {
    auto written = contract::to_value(read);
    if (!written) return;  // text that is not UTF-8 cannot come from the reader
    auto again = contract::decode_input<T>(*written);
    require(again.has_value());
    auto rewritten = contract::to_value(*again);
    require(rewritten.has_value() && *rewritten == *written);
  };
  if (auto read = contract::decode_input_text<T>(text)) check(*read);
  if (value) {
    if (auto read = contract::decode_input<T>(*value)) check(*read);
  }
}

void inputs(std::string_view text) {
  std::optional<nlohmann::json> value;
  if (auto parsed = orvel::contract::parse_json(text)) value = std::move(*parsed);
  namespace ops = sy::ops;
  read_back<ops::CalendarUpdateInput>(text, value);
  read_back<ops::CalendarShownInput>(text, value);
  read_back<ops::PrefetchBodiesInput>(text, value);
  read_back<ops::SetPausedInput>(text, value);
  read_back<ops::SetActivityStoppedInput>(text, value);
}

}  // namespace

ORVEL_FUZZ_TARGET(sync_answers)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      events(answer, true);
      break;
    case 1:
      events(answer, false);
      break;
    case 2:
      contacts(answer, false);
      break;
    case 3:
      contacts(answer, true);
      break;
    default:
      inputs(answer);
      break;
  }
  return 0;
}

}  // namespace fuzz_sync_answers
