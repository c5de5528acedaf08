// Revisions and change sets. The store revision grows by exactly one with every commit
// that recorded a change; the change set of that commit is broadcast to subscribers
// (Db::subscribe), which turn it into a bus event.
//
//   auto rx = db.subscribe();
//   if (auto cs = rx.recv_for(std::chrono::seconds(1))) redraw((*cs)->threads);
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

// The store revision as the database keeps it (the wire form wraps the same number).
using Rev = std::int64_t;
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

// The change kind of the event bus's event, as the store builds it: the runtime copies
// it into the kernel's event (the kernel sits above the store). Lists keep set order;
// the ids by topic are not carried.
struct ChangeEvent {
  std::vector<Topic> topics;
  std::vector<ThreadId> thread_ids;
  std::vector<AccountId> account_ids;
  Rev rev = 0;
  std::optional<ActionId> cause;
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// What one committed write transaction changed. Immutable once broadcast.
struct ChangeSet {
  Rev rev = 0;
  std::set<Topic> topics;
  std::set<std::int64_t> threads;
  std::set<std::int64_t> accounts;
  std::map<Topic, std::set<std::string>> ids;
  std::optional<ActionId> cause;

  ChangeEvent to_event() const;
};

using ChangeSetPtr = std::shared_ptr<const ChangeSet>;

namespace detail {
struct ChangeChannel;
}

// One subscriber's end of the change channel. The channel keeps the last 1,024 change
// sets; a receiver that falls further behind misses the oldest and is told how many.
class ChangeReceiver {
 public:
  explicit ChangeReceiver(std::shared_ptr<detail::ChangeChannel> channel);

  // The next change set, waiting at most `timeout`; none on timeout.
  std::optional<ChangeSetPtr> recv_for(std::chrono::milliseconds timeout);
  std::optional<ChangeSetPtr> try_recv() { return recv_for(std::chrono::milliseconds(0)); }
  // Change sets this receiver missed because it fell behind (reset when read).
  std::uint64_t take_missed();
  // True once the store has closed and every change set before that was received.
  bool closed();

 private:
  std::shared_ptr<detail::ChangeChannel> channel_;
  std::uint64_t next_ = 0;
  std::uint64_t missed_ = 0;
};

namespace detail {
// Broadcast ring of shared change sets.
struct ChangeChannel {
  explicit ChangeChannel(std::size_t capacity) : capacity(capacity) {}
  void send(ChangeSetPtr change);
  // No more change sets will come; waiting receivers wake up.
  void close();

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ChangeSetPtr> ring;
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  std::uint64_t next_seq = 0;   // sequence number the next send gets
  bool is_closed = false;
};
}  // namespace detail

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
