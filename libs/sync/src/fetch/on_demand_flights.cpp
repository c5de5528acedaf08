// One process-wide table of turns, keyed by what is fetched; an entry lives while someone
// holds or waits for its turn.
#include "on_demand_flights.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "orvel/kernel/async_mutex.h"

namespace orvel::sync::on_demand_detail {

struct FlightEntry {
  explicit FlightEntry(const asio::any_io_executor& executor) : lock(executor) {}
  kernel::AsyncMutex lock;
  std::size_t users = 0;  // guarded by the table's lock
};

namespace {

struct FlightTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FlightEntry>> entries;
};

FlightTable& table() {
  static FlightTable flights;
  return flights;
}

std::shared_ptr<FlightEntry> join(const std::string& key, const asio::any_io_executor& executor) {
  auto& flights = table();
  std::lock_guard lock(flights.mu);
  auto& entry = flights.entries[key];
  if (!entry) entry = std::make_shared<FlightEntry>(executor);
  ++entry->users;
  return entry;
}

void leave(const std::string& key) {
  auto& flights = table();
  std::lock_guard lock(flights.mu);
  const auto it = flights.entries.find(key);
  if (it != flights.entries.end() && --it->second->users == 0) flights.entries.erase(it);
}

}  // namespace

Turns& Turns::operator=(Turns&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
  }
  return *this;
}

Turns::~Turns() { release(); }

void Turns::add(std::string key, std::shared_ptr<FlightEntry> entry) {
  held_.emplace_back(std::move(key), std::move(entry));
}

void Turns::release() {
  for (auto& [key, entry] : held_) {
    entry->lock.unlock();
    leave(key);
  }
  held_.clear();
}

asio::awaitable<std::optional<Turns>> take_turns(std::vector<std::string> keys) {
  std::ranges::sort(keys);
  const auto [first, last] = std::ranges::unique(keys);
  keys.erase(first, last);
  const auto executor = co_await asio::this_coro::executor;
  Turns turns;
  for (auto& key : keys) {
    auto entry = join(key, executor);
    if (!co_await entry->lock.lock()) {
      leave(key);
      co_return std::nullopt;
    }
    turns.add(std::move(key), std::move(entry));
  }
  co_return std::optional<Turns>(std::move(turns));
}

std::size_t turn_users(const std::string& key) {
  auto& flights = table();
  std::lock_guard lock(flights.mu);
  const auto it = flights.entries.find(key);
  return it == flights.entries.end() ? 0 : it->second->users;
}

}  // namespace orvel::sync::on_demand_detail
