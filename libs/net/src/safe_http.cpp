// The guarded client. Every hop is resolved and judged here, then handed to the transport
// with the approved addresses pinned, so no second lookup can swap in another address
// (DNS rebinding); the transport's open-socket check refuses anything else.
#include "orvel/net/safe_http.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "offload.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating_time.h"
#include "orvel/net/sniff.h"
#include "transfer.h"

namespace orvel::net {

std::expected<std::vector<IpAddress>, std::error_code> SystemDns::lookup(
    std::string_view host) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const int code = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return std::unexpected(std::error_code(code, std::system_category()));
  }
  std::vector<IpAddress> addresses;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    IpAddress ip;
    if (ai->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(ip);
  }
  freeaddrinfo(found);
  return addresses;
}

namespace safe_http {

using kernel::Fetched;
using kernel::HttpFailure;
using kernel::HttpFailureKind;

namespace {

constexpr std::string_view kSafeHttpLog = "orvel_net::safe_http";

std::optional<IpAddress> literal_address(const base::url::Host& host) {
  if (host.kind == base::url::HostKind::kIpv4) return IpAddress::v4(host.ipv4);
  if (host.kind == base::url::HostKind::kIpv6) return IpAddress::v6_groups(host.ipv6);
  return std::nullopt;
}

HttpFailure fail(HttpFailureKind kind) { return HttpFailure::of(kind); }

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// The failure kind of a transport error; `idempotent` is false for the one-click POST,
// where a failure after the request started may have reached the server.
HttpFailureKind map_send_error(const detail::TransferError& error, bool idempotent) {
  using detail::TransferFault;
  switch (error.fault) {
    case TransferFault::kBlocked:
    case TransferFault::kBadRequest:
      return HttpFailureKind::kBlocked;
    case TransferFault::kRedirect:
      return HttpFailureKind::kRedirect;
    case TransferFault::kTooLarge:
      return HttpFailureKind::kTooLarge;
    case TransferFault::kDeadline:
      return idempotent ? HttpFailureKind::kTimeout : HttpFailureKind::kOutcomeUnknown;
    case TransferFault::kTimeout:
      if (!error.request_started || idempotent) return HttpFailureKind::kTimeout;
      return HttpFailureKind::kOutcomeUnknown;
    case TransferFault::kConnection:
      if (!error.request_started || idempotent) return HttpFailureKind::kNetwork;
      return HttpFailureKind::kOutcomeUnknown;
  }
  return HttpFailureKind::kNetwork;
}

}  // namespace

struct SafeHttp::Inner {
  SafeHttpConfig config;

  // The policy for one host name: loopback answers only for the names set aside for tests.
  IpPolicy policy_for(std::string_view host) const {
    IpPolicy policy = config.policy;
    if (std::find(config.loopback_hosts.begin(), config.loopback_hosts.end(), host) !=
        config.loopback_hosts.end()) {
      policy.allow_loopback = true;
    }
    return policy;
  }

  // The system resolver cannot be cancelled, so the lookup runs on a thread of its own and a
  // fetch whose deadline passes first stops waiting for it; the answer, when it comes, is
  // dropped with the thread.
  std::expected<std::vector<IpAddress>, HttpFailure> lookup(
      const std::string& host, detail::Clock::time_point deadline) const {
    using Answer = std::expected<std::vector<IpAddress>, std::error_code>;
    auto task = std::make_shared<std::packaged_task<Answer()>>(
        [dns = config.dns, host] { return dns->lookup(host); });
    auto answer = task->get_future();
    try {
      std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
      (*task)();  // no thread to spare: the lookup runs here, unbounded
    }
    if (answer.wait_until(deadline) != std::future_status::ready)
      return std::unexpected(fail(HttpFailureKind::kTimeout));
    auto got = answer.get();
    if (!got) return std::unexpected(fail(HttpFailureKind::kNetwork));
    return std::move(*got);
  }

  // The addresses a request to `target` may connect to, all judged by the policy.
  std::expected<detail::Pinning, HttpFailure> resolve(const base::url::Url& target,
                                                      detail::Clock::time_point deadline) const {
    // Validated URLs are http(s) and always carry a host; refuse rather than trust that here.
    if (!target.host) return std::unexpected(fail(HttpFailureKind::kBlocked));
    detail::Pinning pinning;
    pinning.port = target.port_or_default().value_or(80);
    if (auto literal = literal_address(*target.host)) {
      pinning.addresses.push_back(*literal);
      return pinning;
    }
    auto answer = lookup(target.host->text, deadline);
    if (!answer) return std::unexpected(answer.error());
    const IpPolicy policy = policy_for(target.host->text);
    const bool refused =
        answer->empty() || std::any_of(answer->begin(), answer->end(),
                                       [&](const IpAddress& ip) { return !policy.allows(ip); });
    if (refused) {
      log::warn(kSafeHttpLog, "safe_http: dns answer refused",
                {{"answers", static_cast<std::int64_t>(answer->size())}});
      return std::unexpected(fail(HttpFailureKind::kBlocked));
    }
    pinning.host = target.host->text;
    pinning.addresses = std::move(*answer);
    return pinning;
  }

  detail::TransferRequest base_request(const base::url::Url& target, detail::Pinning pinning,
                                       detail::Clock::time_point deadline) const {
    detail::TransferRequest request;
    auto without_fragment = target;
    without_fragment.fragment.reset();
    request.url = base::url::serialize(without_fragment);
    request.user_agent = std::string(kBrowserUserAgent);
    request.connect_timeout = config.connect_timeout;
    request.ca_file = config.ca_file;
    request.deadline = deadline;
    request.pinning = std::move(pinning);
    return request;
  }

  // `abandoned` is raised once the caller has stopped waiting (its operation was cancelled).
  std::expected<Fetched, HttpFailure> get(const SafeHttp& self, const std::string& text,
                                          const std::string& accept,
                                          detail::Clock::time_point deadline,
                                          std::uint64_t max_bytes, std::uint8_t max_hops,
                                          const std::atomic<bool>& abandoned) const {
    auto current = self.validate(text);
    if (!current) return std::unexpected(fail(HttpFailureKind::kBlocked));
    std::uint8_t hops = 0;
    while (true) {
      if (abandoned.load() || detail::Clock::now() >= deadline)
        return std::unexpected(fail(HttpFailureKind::kTimeout));
      auto pinning = resolve(*current, deadline);
      if (!pinning) return std::unexpected(pinning.error());
      if (detail::Clock::now() >= deadline) return std::unexpected(fail(HttpFailureKind::kTimeout));
      auto request = base_request(*current, std::move(*pinning), deadline);
      request.abandoned = &abandoned;
      request.headers.emplace_back("Accept", accept);
      request.max_body = max_bytes;
      request.on_head = [max_bytes](const Response& head, std::optional<std::uint64_t> length) {
        if (head.status < 200 || head.status > 299) return detail::BodyPlan::kSkip;
        if (length && *length > max_bytes) return detail::BodyPlan::kTooLarge;
        return detail::BodyPlan::kRead;
      };
      auto answer = detail::perform(request);
      if (!answer) return std::unexpected(fail(map_send_error(answer.error(), true)));
      const auto status = answer->status;
      if (status >= 300 && status <= 399) {
        if (status == 304) return std::unexpected(HttpFailure::of_status(304));
        if (hops >= max_hops) return std::unexpected(fail(HttpFailureKind::kRedirect));
        const auto location = header_value(answer->headers, "location");
        if (!location || !visible_ascii(*location))
          return std::unexpected(fail(HttpFailureKind::kRedirect));
        const auto next = base::url::parse(*location, *current);
        if (!next) return std::unexpected(fail(HttpFailureKind::kRedirect));
        auto checked = self.validate(base::url::serialize(*next));
        if (!checked) return std::unexpected(fail(HttpFailureKind::kBlocked));
        ++hops;
        log::debug(kSafeHttpLog, "safe_http: following redirect",
                   {{"hop", static_cast<std::int64_t>(hops)}});
        current = std::move(checked);
        continue;
      }
      if (status < 200 || status > 299) return std::unexpected(HttpFailure::of_status(status));
      Fetched fetched;
      if (auto type = sniff::sniff(answer->body)) fetched.content_type = std::string(*type);
      fetched.body = std::move(answer->body);
      fetched.status = status;
      return fetched;
    }
  }

  std::expected<std::uint16_t, HttpFailure> post(const SafeHttp& self,
                                                 const std::string& text) const {
    auto target = self.validate(text);
    if (!target) return std::unexpected(fail(HttpFailureKind::kBlocked));
    if (config.one_click_https_only && target->scheme != "https")
      return std::unexpected(fail(HttpFailureKind::kBlocked));
    const auto deadline = base::sat_after(detail::Clock::now(), config.timeout);
    auto pinning = resolve(*target, deadline);
    if (!pinning) return std::unexpected(pinning.error());
    auto request = base_request(*target, std::move(*pinning), deadline);
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "");  // nothing beside the type and the agent
    request.body = "List-Unsubscribe=One-Click";
    request.drain_bytes = 65'536;
    request.drain_time = std::chrono::seconds(2);
    request.on_head = [](const Response& head, std::optional<std::uint64_t>) {
      return head.status >= 300 && head.status <= 399 ? detail::BodyPlan::kSkip
                                                      : detail::BodyPlan::kDrain;
    };
    auto answer = detail::perform(request);
    if (!answer) return std::unexpected(fail(map_send_error(answer.error(), false)));
    const auto status = answer->status;
    const std::vector<log::Field> fields = {{"status", status}};
    if (status >= 300 && status <= 399) {
      log::info(kSafeHttpLog, "one_click: redirect refused", fields);
      return std::unexpected(fail(HttpFailureKind::kRedirect));
    }
    if (status >= 200 && status <= 299) {
      log::info(kSafeHttpLog, "one_click: accepted", fields);
      return status;
    }
    if (status == 500 || status == 502 || status == 504) {
      log::info(kSafeHttpLog, "one_click: server error, outcome unknown", fields);
      return std::unexpected(fail(HttpFailureKind::kOutcomeUnknown));
    }
    log::info(kSafeHttpLog, "one_click: refused by server", fields);
    return std::unexpected(HttpFailure::of_status(status));
  }
};

std::expected<SafeHttp, NetError> SafeHttp::create(SafeHttpConfig config) {
  detail::ensure_transport_ready();
  if (!config.dns) config.dns = std::make_shared<SystemDns>();
  auto inner = std::make_shared<Inner>();
  inner->config = std::move(config);
  return SafeHttp(std::move(inner));
}

std::optional<base::url::Url> SafeHttp::validate(std::string_view text) const {
  auto parsed = base::url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  if (!parsed->username.empty() || parsed->password) return std::nullopt;
  if (!parsed->host || parsed->host->text.empty()) return std::nullopt;
  if (auto literal = literal_address(*parsed->host);
      literal && !inner_->config.policy.allows(*literal)) {
    return std::nullopt;
  }
  return parsed;
}

asio::awaitable<std::expected<Fetched, HttpFailure>> SafeHttp::get_inner(
    std::string url, std::string accept, std::uint64_t timeout_ms, std::uint64_t max_bytes,
    std::uint8_t max_hops) const {
  // The deadline runs from here: the transport's workers serve every client of the process,
  // and a fetch that waited for one past its deadline ends with Timeout as soon as it is taken
  // up, instead of starting afresh. (Racing a timer here would leave a strand executor with
  // the worker after the caller's context may be gone.)
  const auto deadline =
      base::sat_after(detail::Clock::now(),
                      std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                          timeout_ms, std::numeric_limits<std::int64_t>::max()))));
  return kernel::offload_abandonable(
      detail::transport_pool(),
      [self = *this, url = std::move(url), accept = std::move(accept), deadline, max_bytes,
       max_hops](const std::atomic<bool>& abandoned) {
        return self.inner_->get(self, url, accept, deadline, max_bytes, max_hops, abandoned);
      },
      std::expected<Fetched, HttpFailure>(std::unexpected(fail(HttpFailureKind::kTimeout))));
}

asio::awaitable<std::expected<std::uint16_t, HttpFailure>> SafeHttp::post_one_click(
    std::string url) const {
  return kernel::offload(detail::transport_pool(), [self = *this, url = std::move(url)] {
    return self.inner_->post(self, url);
  });
}

asio::awaitable<std::expected<Fetched, HttpFailure>> SafeHttp::get_image(std::string url) const {
  // Named first, like every awaitable whose call makes temporaries (the accept text).
  const auto deadline = static_cast<std::uint64_t>(inner_->config.image_timeout.count());
  auto getting = get_inner(std::move(url), "image/*", deadline, 10'485'760, 3);
  auto fetched = co_await std::move(getting);
  if (!fetched) co_return fetched;
  if (!sniff::is_image(fetched->content_type))
    co_return std::unexpected(fail(HttpFailureKind::kNotImage));
  co_return fetched;
}

asio::awaitable<std::expected<Fetched, HttpFailure>> SafeHttp::fetch_bounded(
    std::string url, kernel::FetchLimits limits) const {
  auto getting =
      get_inner(std::move(url), "*/*", limits.timeout_ms, limits.max_bytes, limits.max_hops);
  co_return co_await std::move(getting);
}

}  // namespace safe_http

std::expected<std::shared_ptr<NetSafeHttp>, NetError> NetSafeHttp::create() {
  auto client = safe_http::SafeHttp::create({});
  if (!client) return std::unexpected(client.error());
  return std::make_shared<NetSafeHttp>(std::move(*client));
}

asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> NetSafeHttp::get_image(
    std::string url) {
  co_return co_await client_.get_image(std::move(url));
}

asio::awaitable<std::expected<std::uint16_t, kernel::HttpFailure>> NetSafeHttp::post_one_click(
    std::string url) {
  co_return co_await client_.post_one_click(std::move(url));
}

asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> NetSafeHttp::fetch_bounded(
    std::string url, kernel::FetchLimits limits) {
  co_return co_await client_.fetch_bounded(std::move(url), limits);
}

}  // namespace orvel::net
