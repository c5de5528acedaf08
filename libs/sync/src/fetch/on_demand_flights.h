// Turns of the on-demand fetches: concurrent asks for the same message or attachment queue
// behind the first one, and each then finds in the store what the one before it stored, so
// that the provider is asked once.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sync::on_demand_detail {

struct FlightEntry;

// Held turns of a set of keys; released when it goes away.
class Turns {
 public:
  Turns() = default;
  Turns(Turns&& other) noexcept = default;
  Turns& operator=(Turns&& other) noexcept;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  ~Turns();

  void add(std::string key, std::shared_ptr<FlightEntry> entry);

 private:
  void release();
  std::vector<std::pair<std::string, std::shared_ptr<FlightEntry>>> held_;
};

// Waits for the turn of every key (taken in sorted order, so that overlapping asks never wait
// for each other in a circle); none when the waiting task was cancelled.
asio::awaitable<std::optional<Turns>> take_turns(std::vector<std::string> keys);

// How many asks hold or wait for the key's turn.
std::size_t turn_users(const std::string& key);

}  // namespace orvel::sync::on_demand_detail
