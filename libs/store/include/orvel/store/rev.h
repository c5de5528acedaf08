// Revisions and change sets. The store revision grows by exactly one with every commit
// that recorded a change; the change set of that commit is broadcast to subscribers
// (Db::subscribe), which turn it into a bus event with ChangeSet::to_event.
//
//   auto rx = db.subscribe();
//   if (auto cs = rx.recv_for(std::chrono::seconds(1))) redraw((*cs)->threads);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvel/base/broadcast.h"
#include "orvel/contract/change.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

// The store revision (the database keeps its number in meta 'rev').
using Rev = orvel::contract::wire::Rev;
using ChangeEvent = orvel::contract::ChangeEvent;
using Topic = orvel::contract::enums::Topic;
using ActionId = orvel::contract::ids::ActionId;
using ThreadId = orvel::contract::ids::ThreadId;
using AccountId = orvel::contract::ids::AccountId;

// What one write transaction recorded about its changes (filled through WriteTx).
struct ChangeRecord {
  std::set<std::int64_t> touched_conversations;
  std::set<std::int64_t> touched_senders;
  std::set<std::int64_t> touched_accounts;
  std::set<Topic> topics;
  std::set<std::int64_t> accounts;
  std::map<Topic, std::set<std::string>> ids;
  std::uint64_t blob_bytes = 0;
  std::optional<ActionId> cause;
  bool changed = false;

  // Whether the commit carries a change set (and so a new revision). Accounts, ids and
  // the cause recorded alone do not count.
  bool has_changes() const {
    return !touched_conversations.empty() || !touched_senders.empty() ||
           !touched_accounts.empty() || !topics.empty() || changed;
  }
};

// What one committed write transaction changed. Immutable once broadcast.
struct ChangeSet {
  Rev rev;
  std::set<Topic> topics;
  std::set<std::int64_t> threads;
  std::set<std::int64_t> accounts;
  std::map<Topic, std::set<std::string>> ids;
  std::optional<ActionId> cause;

  // The bus's change event: lists in set order (ids ascending), thread and account ids
  // always present, the ids by topic left out.
  ChangeEvent to_event() const;
};

using ChangeSetPtr = std::shared_ptr<const ChangeSet>;

// One subscriber's end of the change feed (Db::subscribe). The feed keeps the last 1,024
// change sets; a receiver that falls further behind reads kLagged with the number missed.
using ChangeReceiver = orvel::base::BroadcastReceiver<ChangeSetPtr>;
inline constexpr std::size_t kChangeFeedCapacity = 1024;

namespace rev {

// The stored revision: meta 'rev' read as a decimal signed 64-bit number; no row or an
// unreadable value gives 0.
[[nodiscard]] std::expected<Rev, StoreError> current(const Connection& conn);
// Writes meta 'rev'; returns the number of rows written.
[[nodiscard]] std::expected<std::int64_t, StoreError> store(const Connection& conn, Rev revision);
// Reads "+5", "0012", "-3"; anything else (or out of range) is 0.
Rev parse(std::string_view text);

}  // namespace rev

}  // namespace orvel::store
