/*
 * Connects the Google providers to the network and to their quota. Requests go through a transport
 * that accepts only hosts taken from the configured endpoints and reduces HTTP failures to a few
 * kinds. Gates reserve quota for a call, and the metered one wraps another gate to record what was
 * granted. The build step at the end joins transport, tokens and gates into two clients and hands
 * these to the mail, calendar and contacts providers.
 */
#include "orvel/google/providers.h"

#include <algorithm>
#include <chrono>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/secret.h"
#include "orvel/base/url.h"
#include "orvel/google/calendar.h"
#include "orvel/google/gmail.h"
#include "orvel/google/people.h"

namespace orvel::google {
namespace {

// Indexed by the enum's numeric value, so the names must keep the order of the HttpVerb
// enumerators.
std::string_view verb_name(HttpVerb verb) {
  static constexpr std::string_view kNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return kNames[static_cast<int>(verb)];
}

std::expected<std::shared_ptr<GoogleTransport>, net::NetError> make(std::vector<std::string> hosts,
                                                                    bool https_only) {
  // These are the client's general limits; `send` also sets a time-out of its own on each request.
  auto client = net::client::api_client({.timeout = std::chrono::seconds(120),
                                         .connect_timeout = std::chrono::seconds(10),
                                         .user_agent = "orvel/0.1.0",
                                         .https_only = https_only,
                                         .gzip = true,
                                         .ca_file = {}});
  if (!client) return std::unexpected(client.error());
  return std::make_shared<GoogleTransport>(std::move(hosts), std::move(*client));
}

}  // namespace

std::expected<std::shared_ptr<GoogleTransport>, net::NetError> GoogleTransport::google() {
  return for_endpoints(Endpoints::defaults(), true);
}

// The list of allowed hosts is fixed here. An endpoint that does not parse or has no host adds
// nothing and raises no error, so requests to it are refused later in `send`.
std::expected<std::shared_ptr<GoogleTransport>, net::NetError> GoogleTransport::for_endpoints(
    const Endpoints& endpoints, bool https_only) {
  std::vector<std::string> hosts;
  for (const auto* base : {&endpoints.gmail, &endpoints.people, &endpoints.www}) {
    if (auto u = base::url::parse(*base); u && u->host) hosts.push_back(u->host->text);
  }
  return make(std::move(hosts), https_only);
}

asio::awaitable<std::expected<HttpResponse, TransportFailure>> GoogleTransport::send(
    HttpRequest request) {
  auto u = base::url::parse(request.url);
  bool allowed = false;
  // The whole host must equal a listed one, ignoring ASCII case; a subdomain of a listed host does
  // not match. With `https_only`, a plain http URL is refused even for a listed host.
  if (u && u->host && (!client_->settings().https_only || u->scheme == "https")) {
    for (const auto& host : hosts_) allowed = allowed || base::ascii_iequals(host, u->host->text);
  }
  if (!allowed) {
    // The headers hold the account's token: wiped here, as the API client wipes a sent one.
    for (auto& header : request.headers) base::wipe(header.second);
    log::warn("orvel_google::net", "google transport refused a non-Google host");
    // The false tells the caller that nothing was sent.
    co_return std::unexpected(TransportFailure{TransportFailureKind::kOffline, false});
  }
  net::Request out;
  out.method = std::string(verb_name(request.verb));
  // The URL as the parser read it, not as written: the HTTP client reads some texts (a
  // backslash before an "@") with another host than the one just checked.
  out.url = base::url::serialize(*u);
  out.headers = std::move(request.headers);
  if (request.body) out.body = *request.body;
  // Converted as it is, a time-out past 2^63 ms would turn negative and end the request at once.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  out.timeout = std::chrono::milliseconds(std::min(request.timeout_ms, kLongest));
  auto answer = co_await client_->send(std::move(out));
  if (!answer) {
    const auto& f = answer.error();
    // The order of these tests matters. Connection is the fallback, offline or refused replaces
    // it, and a time-out is tested last so that it wins over both.
    TransportFailureKind kind = TransportFailureKind::kConnection;
    // A request the HTTP client could not build never left: offline, not a connection error
    // worth retrying.
    if (f.kind == net::client::TransportFailureKind::kOffline || f.refused)
      kind = TransportFailureKind::kOffline;
    if (f.kind == net::client::TransportFailureKind::kTimeout)
      kind = TransportFailureKind::kTimeout;
    co_return std::unexpected(TransportFailure{kind, f.may_have_been_sent});
  }
  HttpResponse response;
  response.status = answer->status;
  for (auto& [name, value] : answer->headers) {
    // One byte outside tab and printable ASCII drops the whole header; the value is not cleaned
    // up. An empty value is kept.
    bool visible = true;
    for (char c : value) {
      const auto b = static_cast<unsigned char>(c);
      visible = visible && (c == '\t' || (b >= 32 && b <= 126));
    }
    if (visible) response.headers.emplace_back(base::ascii_lower(name), std::move(value));
  }
  // The status is not judged here: an error status with a body is still a successful send.
  response.body = std::move(answer->body);
  co_return response;
}

asio::awaitable<std::expected<Permit, AcquireError>> SchedulerGate::acquire(
    Priority priority, ApiMethod method, MessageFormat, std::vector<std::uint32_t> part_costs) {
  auto permit = co_await scheduler_.acquire(priority, std::move(part_costs));
  // A caller that gave up on its wait is not a refusal worth a warning.
  if (!permit && permit.error() == net::QuotaError::kCancelled) {
    co_return std::unexpected(AcquireError::kClosed);
  }
  if (!permit) {
    log::warn("orvel_google::net", "quota reservation refused; request not sent",
              {{"endpoint", method_name(method)}});
    // Only an invalid cost keeps its own error. Every other refusal is reported as a closed gate.
    co_return std::unexpected(permit.error() == net::QuotaError::kInvalidCost
                                  ? AcquireError::kInvalidCost
                                  : AcquireError::kClosed);
  }
  // The permit is handed out with its type erased. The shared pointer still destroys the real
  // QuotaPermit when its last copy goes, so the caller must hold it for as long as the reservation
  // should last.
  co_return std::static_pointer_cast<void>(std::make_shared<net::QuotaPermit>(std::move(*permit)));
}

void SchedulerGate::freeze(std::uint64_t ms) {
  // A wait longer than nanoseconds can count (some 292 years) is held at that longest one:
  // converted as it is, it would wrap round to no freeze at all.
  constexpr std::uint64_t kLongestMs = std::chrono::nanoseconds::max().count() / 1'000'000;
  // The limit works out at 9,223,372,036,854 ms; values up to that convert exactly.
  scheduler_.freeze_for(ms > kLongestMs ? std::chrono::nanoseconds::max()
                                        : std::chrono::nanoseconds(std::chrono::milliseconds(ms)));
}

asio::awaitable<std::expected<Permit, AcquireError>> MeteredGate::acquire(
    Priority priority, ApiMethod method, MessageFormat format,
    std::vector<std::uint32_t> part_costs) {
  // Units and part count are taken before the costs are moved into the inner gate. They are summed
  // in 64 bits: costs of 5, 20 and 20 are recorded as 45 units in 3 parts.
  std::uint64_t units = 0;
  for (auto c : part_costs) units += c;
  const std::size_t parts = part_costs.size();
  auto permit = co_await inner_->acquire(priority, method, format, std::move(part_costs));
  // Only granted reservations are metered; a refusal goes back to the caller unrecorded.
  if (permit) meter_->record_units(method, format, parts, units);
  co_return permit;
}

void MeteredGate::freeze(std::uint64_t ms) {
  // Records the length as requested, before the inner gate may shorten it.
  meter_->record_freeze(ms, std::chrono::system_clock::now());
  inner_->freeze(ms);
}

GoogleProviders GoogleProviders::build(const ProviderConfig& config) {
  // Each call makes a separate client with the same endpoints, transport, tokens and retry
  // settings. Only the gate differs, which keeps mail quota apart from calendar quota.
  auto client_with = [&](std::shared_ptr<QuotaGate> gate) {
    auto c = std::make_shared<GoogleClient>();
    c->endpoints = config.endpoints;
    c->transport = config.transport;
    c->tokens = config.tokens;
    c->gate = std::move(gate);
    c->base_delay_ms = config.base_delay_ms;
    c->max_delay_ms = config.max_delay_ms;
    c->max_retry_after_ms = config.max_retry_after_ms;
    c->timeout_ms = config.timeout_ms;
    c->send_timeout_ms = config.send_timeout_ms;
    c->max_attempts = config.max_attempts;
    return c;
  };
  auto mail_client = client_with(config.mail_gate);
  auto calendar_client = client_with(config.calendar_gate);
  GoogleProviders out;
  // Only the mail provider is told whether the account is writable.
  out.mail = std::make_shared<GmailProvider>(mail_client, config.writable);
  out.calendar = std::make_shared<GoogleCalendar>(calendar_client);
  // Contacts share the calendar's client, so their requests draw on the calendar gate and a freeze
  // of that gate holds up both.
  out.contacts = std::make_shared<PeopleProvider>(calendar_client);
  return out;
}

}  // namespace orvel::google
