// The pieces that connect the Google clients to the rest of the system: the transport
// over the network layer's API client (limited to the configured API hosts), the quota
// scheduler as a QuotaGate, and the assembly of one account's providers over two clients.
//
//   auto transport = GoogleTransport::google();   // Google's hosts, https only
//   auto set = GoogleProviders::build({.endpoints = Endpoints::defaults(),
//                                      .transport = *transport, .tokens = tokens,
//                                      .mail_gate = mail, .calendar_gate = cal});
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "orvel/google/client.h"
#include "orvel/net/client.h"
#include "orvel/net/error.h"
#include "orvel/net/quota.h"

namespace orvel::google {

class GmailProvider;
class GoogleCalendar;
class PeopleProvider;

class GoogleTransport final : public Transport {
 public:
  GoogleTransport(std::vector<std::string> hosts, std::shared_ptr<net::client::ApiClient> client)
      : hosts_(std::move(hosts)), client_(std::move(client)) {}

  // Google's three API hosts over https.
  static std::expected<std::shared_ptr<GoogleTransport>, net::NetError> google();
  // The hosts of `endpoints`; `https_only` false lets a loopback fake answer over http.
  static std::expected<std::shared_ptr<GoogleTransport>, net::NetError> for_endpoints(
      const Endpoints& endpoints, bool https_only);

  asio::awaitable<std::expected<HttpResponse, TransportFailure>> send(HttpRequest request) override;

 private:
  std::vector<std::string> hosts_;
  std::shared_ptr<net::client::ApiClient> client_;
};

// The account's quota scheduler as the gate of the Google clients.
class SchedulerGate final : public QuotaGate {
 public:
  explicit SchedulerGate(net::QuotaScheduler scheduler) : scheduler_(std::move(scheduler)) {}
  asio::awaitable<std::expected<Permit, AcquireError>> acquire(
      Priority priority, ApiMethod method, MessageFormat format,
      std::vector<std::uint32_t> part_costs) override;
  void freeze(std::uint64_t ms) override;

 private:
  net::QuotaScheduler scheduler_;
};

// Where a metered gate records an account's use of quota.
class UnitMeter {
 public:
  virtual ~UnitMeter() = default;
  // One admitted request: its endpoint and format, its number of parts and their units.
  virtual void record_units(ApiMethod method, MessageFormat format, std::size_t parts,
                            std::uint64_t units) = 0;
  virtual void record_freeze(std::uint64_t ms, std::chrono::system_clock::time_point at) = 0;
};

// A gate that forwards to another and records the units of every admitted call and every
// freeze (before forwarding it) in the account's meter.
class MeteredGate final : public QuotaGate {
 public:
  MeteredGate(std::shared_ptr<QuotaGate> inner, std::shared_ptr<UnitMeter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}
  asio::awaitable<std::expected<Permit, AcquireError>> acquire(
      Priority priority, ApiMethod method, MessageFormat format,
      std::vector<std::uint32_t> part_costs) override;
  void freeze(std::uint64_t ms) override;

 private:
  std::shared_ptr<QuotaGate> inner_;
  std::shared_ptr<UnitMeter> meter_;
};

struct ProviderConfig {
  Endpoints endpoints;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<TokenSource> tokens;
  std::shared_ptr<QuotaGate> mail_gate;
  std::shared_ptr<QuotaGate> calendar_gate;
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_delay_ms = 30'000;
  std::uint64_t max_retry_after_ms = 30'000;
  std::uint64_t timeout_ms = 60'000;
  std::uint64_t send_timeout_ms = 120'000;
  std::uint32_t max_attempts = 4;
  bool writable = true;
};

struct GoogleProviders {
  std::shared_ptr<GmailProvider> mail;
  std::shared_ptr<PeopleProvider> contacts;
  std::shared_ptr<GoogleCalendar> calendar;
  static GoogleProviders build(const ProviderConfig& config);
};

}  // namespace orvel::google
