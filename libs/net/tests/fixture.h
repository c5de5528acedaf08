// Shared helpers of the network library's tests: running a coroutine to its end, a fake
// resolver, a log recorder and raw TCP peers that accept and then say nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel/net/safe_http.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"

namespace orvel::net::test {

using orvel::testing::run;

// Answers from a fixed table; unknown names fail like a failed lookup.
class FakeDns final : public DnsLookup {
 public:
  explicit FakeDns(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  std::expected<std::vector<IpAddress>, std::error_code> lookup(
      std::string_view host) const override {
    std::lock_guard lock(mutex_);
    ++lookups_;
    auto found = table_.find(std::string(host));
    if (found == table_.end())
      return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    std::vector<IpAddress> out;
    for (const auto& text : found->second) out.push_back(*IpAddress::parse(text));
    return out;
  }
  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  mutable std::mutex mutex_;
  mutable int lookups_ = 0;
};

// Records every log event while alive; `with_message` picks the records of one message.
class LogRecorder {
 public:
  std::vector<log::Record> with_message(const std::string& message) const {
    std::vector<log::Record> out;
    for (auto& r : capture_.records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  orvel::testing::LogCapture capture_;
};

// A TCP listener on 127.0.0.1 that accepts connections, optionally writes `greeting`,
// and then keeps them open without a word until it is destroyed.
class SilentPeer {
 public:
  explicit SilentPeer(std::string greeting = {}) : greeting_(std::move(greeting)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "SilentPeer could not bind a loopback port";
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        if (!greeting_.empty()) (void)!write(client, greeting_.data(), greeting_.size());
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
      }
    });
  }
  ~SilentPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : clients_) close(c);
  }
  int port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "closed_port could not bind a loopback port";
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace orvel::net::test
