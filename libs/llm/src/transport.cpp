// The transport checks the destination twice: the pin table when a client builds a keyed
// request, and here against the parsed URL right before the key is read, so that no URL,
// setting or redirect can carry a key to another host.
#include "orvel/llm/transport.h"

#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/base/secret.h"
#include "orvel/base/url.h"
#include "orvel/net/pinned.h"

namespace orvel::llm {
namespace {

using net::client::TransportFailure;
using net::client::TransportFailureKind;

// Adapts the network stream to the body interface, owns that stream, and narrows its failures to
// the two that can be told apart once an answer has begun.
class NetBody final : public ResponseBody {
 public:
  explicit NetBody(std::unique_ptr<net::client::BodyStream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next() override {
    auto piece = co_await stream_->next();
    if (!piece) {
      co_return std::unexpected(piece.error().kind == TransportFailureKind::kTimeout
                                    ? TransportError::kTimeout
                                    : TransportError::kConnectionReset);
    }
    // An empty optional is passed through unchanged; read_capped takes it as the end of the body.
    co_return std::move(*piece);
  }

 private:
  std::unique_ptr<net::client::BodyStream> stream_;
};

TransportError send_failure(const TransportFailure& failure) {
  // The two flags are tested before the kind, so a refused destination or redirect is not reported
  // as an ordinary send failure.
  if (failure.refused) return TransportError::kDestinationRefused;
  if (failure.redirect) return TransportError::kRedirectRefused;
  return failure.kind == TransportFailureKind::kTimeout ? TransportError::kTimeout
                                                        : TransportError::kSendFailed;
}

}  // namespace

LlmError to_llm_error(TransportError error) {
  switch (error) {
    case TransportError::kKeyUnavailable:
      return LlmError::not_configured();
    case TransportError::kDestinationRefused:
      return LlmError::unavailable("destination refused");
    case TransportError::kRedirectRefused:
      return LlmError::unavailable("redirect refused");
    case TransportError::kTimeout:
      return LlmError::unavailable("timeout");
    case TransportError::kSendFailed:
      return LlmError::offline();
    case TransportError::kConnectionReset:
      return LlmError::unavailable("connection reset");
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new one is left out.
  return LlmError::offline();
}

// The first part of each pair is the name under which send later asks the secret store for the
// key; the second is the only host that key may go to.
PinTable PinTable::production() {
  return PinTable({{"llm:anthropic", std::string(hosts::kAnthropic)},
                   {"llm:openai", std::string(hosts::kOpenAi)},
                   {"llm:openrouter", std::string(hosts::kOpenRouter)}});
}

// Needs a listed key name, https and an exact host match. url_scheme_host returns lower case, so
// table hosts must be lower case or they would not match. The port is not looked at here.
std::expected<PinnedKey, TransportError> PinTable::authorize(std::string_view url,
                                                             std::string_view key_name,
                                                             bool bearer) const {
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return e.first == key_name; });
  if (entry == entries_.end()) return std::unexpected(TransportError::kDestinationRefused);
  const auto target = url_scheme_host(url);
  if (!target || target->second != entry->second || target->first != "https") {
    return std::unexpected(TransportError::kDestinationRefused);
  }
  // The host comes from the table, not from the URL, so send compares against the pinned name.
  return PinnedKey{std::string(key_name), entry->second, bearer};
}

std::optional<std::pair<std::string, std::string>> url_scheme_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = url.substr(0, sep);
  auto rest = url.substr(sep + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // With user information before an "@", the real host comes after it, so a simple cut at ":"
  // could pick the wrong part; such a URL gives no result.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (authority.front() == '[') {
    // An IPv6 host is returned without its brackets. In "[::1]:443" the "]" is at index 4, so
    // three characters are taken from index 1, giving ::1.
    host = authority.substr(1, authority.find(']') == std::string_view::npos
                                   ? std::string_view::npos
                                   : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::pair{base::ascii_lower(scheme), base::ascii_lower(host)};
}

// Turns whole seconds into milliseconds: "120" gives 120000. The date form of the header contains
// letters and so gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  value = base::ascii_trim_blanks(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would otherwise wrap. 1844674407370955161 may still
    // be followed by the digit 5, which gives the 64-bit maximum, but not by 6.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Seconds too large to express in milliseconds give the maximum instead of wrapping to a short
  // wait.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// The body is held by reference across suspensions, so the caller must keep it alive until the
// read has finished.
asio::awaitable<std::expected<std::string, TransportError>> read_capped(ResponseBody& body,
                                                                        std::size_t cap) {
  // An answer may carry a key or tokens: no piece of it is freed unwiped.
  std::string out;
  while (true) {
    auto chunk = co_await body.next();
    if (!chunk) {
      base::wipe(out);
      co_return std::unexpected(chunk.error());
    }
    if (!*chunk) co_return out;
    // out never exceeds cap, so the subtraction cannot wrap. With cap 10 and 8 bytes read, a piece
    // of 2 fits and one of 3 ends the read; no truncated answer is returned.
    if ((*chunk)->size() > cap - out.size()) {
      base::wipe(out);
      base::wipe(**chunk);
      co_return std::unexpected(TransportError::kConnectionReset);
    }
    // A plain append could grow the string and free its old buffer with the contents still in it.
    base::append_wiping(out, **chunk);
    base::wipe(**chunk);
  }
}

NetTransport::NetTransport(std::shared_ptr<net::client::ApiClient> client,
                           std::shared_ptr<kernel::SecretStore> secrets)
    : client_(std::move(client)), secrets_(std::move(secrets)) {}

net::client::ApiClientSettings NetTransport::default_settings() {
  return {.timeout = std::chrono::seconds(900),
          .connect_timeout = std::chrono::seconds(10),
          .user_agent = "orvel/0.1.0",
          .https_only = true,
          .gzip = true,
          .ca_file = {}};
}

// Fails only if the client cannot be built. Settings that turn https_only off do not open plain
// http, because send checks the scheme itself.
std::expected<std::shared_ptr<NetTransport>, net::NetError> NetTransport::with_config(
    std::shared_ptr<kernel::SecretStore> secrets, net::client::ApiClientSettings settings) {
  auto client = net::client::api_client(std::move(settings));
  if (!client) return std::unexpected(client.error());
  return std::make_shared<NetTransport>(std::move(*client), std::move(secrets));
}

// The request is taken by value, so the coroutine owns it across suspensions. Any status outside
// 300 to 399 comes back as a response, errors such as 500 included, so the caller must judge it.
asio::awaitable<std::expected<HttpResponse, TransportError>> NetTransport::send(
    HttpRequest request) {
  const auto url = base::url::parse(request.url);
  // Plain http is refused everywhere, loopback included: keys and prompts travel only
  // over TLS.
  if (!url || url->scheme != "https" || !url->has_host()) {
    co_return std::unexpected(TransportError::kDestinationRefused);
  }
  net::Request out;
  out.method = request.post ? "POST" : "GET";
  out.url = request.url;
  for (auto& header : request.headers) out.headers.push_back(std::move(header));
  if (request.post) out.body = std::move(request.body);
  // A request without a pin goes out with no key added here.
  if (request.pinned) {
    const auto& pinned = *request.pinned;
    const auto& host = url->host->text;
    if (host.size() != pinned.host.size() || !base::ascii_iequals(host, pinned.host)) {
      co_return std::unexpected(TransportError::kDestinationRefused);
    }
    std::optional<net::HostPin> pin;
    // An absent port and 443 mean the same for https and share one pin. Any other port is pinned
    // from the parsed URL, whose host has just been matched.
    if (!url->port || *url->port == 443) {
      pin = net::HostPin::https(pinned.host);
    } else {
      pin = net::HostPin::from_origin(*url);
    }
    if (!pin) co_return std::unexpected(TransportError::kDestinationRefused);
    auto key = secrets_->get(pinned.key_name);
    // A failed lookup, an absent key and an empty one are all reported as unavailable, so no
    // request leaves with a blank credential.
    if (!key || !*key || (*key)->empty()) {
      co_return std::unexpected(TransportError::kKeyUnavailable);
    }
    net::HostPinnedSecret secret{
        *pin, std::move(**key),
        pinned.bearer ? std::nullopt : std::optional<std::string>("x-api-key")};
    // The method, URL and headers must be in place by now, since this works on the finished
    // request. Any outcome but authorized stops before the network is touched.
    if (secret.authorize(out) != net::AuthorizeOutcome::kAuthorized) {
      co_return std::unexpected(TransportError::kDestinationRefused);
    }
  }
  auto answer = co_await client_->open(std::move(out));
  if (!answer) co_return std::unexpected(send_failure(answer.error()));
  // A redirect that arrives as a normal answer is refused too, and its target is not followed.
  if (answer->status >= 300 && answer->status <= 399) {
    co_return std::unexpected(TransportError::kRedirectRefused);
  }
  HttpResponse response;
  response.status = answer->status;
  if (const auto retry = net::header_value(answer->headers, "retry-after")) {
    response.retry_after_ms = parse_retry_after(*retry);
  }
  // The body has not been read yet: the caller pulls it piece by piece, and a failure from here on
  // shows up in next, not in send.
  response.body = std::make_unique<NetBody>(std::move(answer->body));
  co_return response;
}

}  // namespace orvel::llm
