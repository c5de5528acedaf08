// The time-stamp client over the plain API client and the token check.
#include "orvel/net/tsa.h"

#include <openssl/rand.h>

#include <charconv>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/net/tsa_cms.h"
#include "orvel/net/tsa_der.h"
#include "tsa_default_trust.h"
#include "tsa_oids.h"

namespace orvel::net::tsa {
namespace {

// Asks a time-stamp server for a token over some data and later checks such tokens offline.
// timestamp() hashes the data, draws a nonce, builds the DER request, reads the answer piece by
// piece under a cap and hands it to check_response(), which compares imprint and nonce with what
// was sent. The signature is not judged on that path; verify() does that against a TsaTrust, which
// trust_for_url() supplies for the built-in server. Detailed causes go to the log, while callers
// get a TsaError.
constexpr std::string_view kLogTarget = "orvel_net::tsa";

// The nonce INTEGER's content: leading zero bytes dropped (one stays), a zero byte put
// in front of a top bit.
std::string nonce_content(std::string_view nonce) {
  // Gives 00 00 85 as 00 85, and eight zero bytes as a single 00. The request and check_response()
  // both go through here, because the nonce read back is raw INTEGER content and is compared byte
  // by byte.
  std::size_t skip = 0;
  while (skip + 1 < nonce.size() && nonce[skip] == 0) ++skip;
  std::string content(nonce.substr(skip));
  if (!content.empty() && (static_cast<std::uint8_t>(content[0]) & 0x80))
    content.insert(content.begin(), '\0');
  return content;
}

// The parts by which two server URLs count as the same; the defaulted comparison needs all five to
// match.
struct Origin {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> normalise(std::string_view text) {
  auto parsed = base::url::parse(text);
  if (!parsed) return std::nullopt;
  // The port is filled in by port_or_default(), so that a written default port need not make two
  // URLs differ.
  Origin origin{parsed->scheme, std::nullopt, parsed->port_or_default(), parsed->path,
                parsed->query};
  if (parsed->host) {
    // Host names are case-insensitive, so they are lowered before the comparison. Trailing slashes
    // go too: "/a//" becomes "/a" and "/" becomes an empty path.
    origin.host = base::ascii_lower(parsed->host->text);
  }
  while (!origin.path.empty() && origin.path.back() == '/') origin.path.pop_back();
  return origin;
}

// The exact body length a Content-Length header announces, or none.
std::optional<std::uint64_t> announced_length(const Headers& headers) {
  const auto value = header_value(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be digits: "12a" stops early and an overflowing number sets the error,
  // and both count as no announcement. The caller then relies on counting the pieces.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::unexpected<TsaError> failed(TsaError error) {
  log::info(kLogTarget, "tsa: request failed", {{"kind", std::string(log_name(error))}});
  return std::unexpected(error);
}

}  // namespace

std::string_view log_name(TsaError error) {
  switch (error) {
    case TsaError::kInvalidUrl:
    case TsaError::kClientSetup:
      return "client";
    case TsaError::kRequestFailed:
      return "request";
    case TsaError::kAnswerTooLarge:
      return "too_large";
    case TsaError::kBadResponse:
    case TsaError::kUnverified:
      return "response";
  }
  // Reached only for a value outside the enumerators.
  return "response";
}

client::ApiClientSettings TsaClient::default_settings() {
  client::ApiClientSettings settings;
  settings.timeout = std::chrono::seconds(30);
  settings.connect_timeout = std::chrono::seconds(10);
  settings.user_agent = "orvel/0.1.0";
  settings.https_only = true;
  settings.gzip = false;
  return settings;
}

std::expected<TsaClient, TsaError> TsaClient::create(std::string_view text,
                                                     client::ApiClientSettings settings) {
  // The checks run before the HTTP client is built, so a bad URL is reported as kInvalidUrl
  // whatever the settings are.
  auto parsed = base::url::parse(text);
  // An empty password is no password: "https://:@host/" is sent without user information.
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->text.empty() ||
      !parsed->username.empty() || (parsed->password && !parsed->password->empty())) {
    return std::unexpected(TsaError::kInvalidUrl);
  }
  auto http = client::api_client(std::move(settings));
  if (!http) return std::unexpected(TsaError::kClientSetup);
  return TsaClient(std::move(*parsed), std::move(*http));
}

std::expected<std::string, TsaError> random_nonce() {
  std::string nonce(8, '\0');
  // RAND_bytes returns 1 only on success. There is no fallback to a weaker source.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 8) != 1)
    return std::unexpected(TsaError::kClientSetup);
  return nonce;
}

std::string time_stamp_req(std::string_view imprint, std::string_view nonce) {
  // The explicit length 2 keeps the zero byte of the DER NULL, which a plain C string would lose.
  // With a 9-byte OID the content is 11 + 2 = 13 bytes.
  const auto algorithm =
      der::write(der::kSequence, der::write(der::kOid, oids::kSha256) + std::string("\x05\x00", 2));
  const auto message_imprint =
      der::write(der::kSequence, algorithm + der::write(der::kOctetString, imprint));
  // Version 1, imprint, nonce, then TRUE (0xff in DER) to ask for the signer's certificate in the
  // token. The order is fixed by the request syntax.
  return der::write(der::kSequence, der::write(der::kInteger, "\x01") + message_imprint +
                                        der::write(der::kInteger, nonce_content(nonce)) +
                                        der::write(der::kBoolean, "\xff"));
}

std::expected<void, TsaError> check_response(std::string_view answer, std::string_view imprint,
                                             std::string_view nonce) {
  auto token = cms::read_token(answer);
  if (!token) return std::unexpected(TsaError::kBadResponse);
  const auto& tst = token->tst;
  if (tst.hash_oid != oids::kSha256 || tst.hashed_message != imprint)
    return std::unexpected(TsaError::kBadResponse);
  // A missing nonce is refused as well: an answer without it can't be tied to this request.
  if (!tst.nonce || *tst.nonce != nonce_content(nonce))
    return std::unexpected(TsaError::kBadResponse);
  return {};
}

asio::awaitable<std::expected<std::string, TsaError>> TsaClient::timestamp(std::string data) const {
  // The imprint and nonce stay in the coroutine frame, since the answer is compared with them
  // after the awaits.
  const auto imprint = cms::digest(cms::Hash::kSha256, data);
  auto nonce = random_nonce();
  if (!nonce) co_return failed(nonce.error());
  Request request{.method = "POST",
                  .url = base::url::serialize(url_),
                  .headers = {{"Content-Type", "application/timestamp-query"},
                              {"Accept", "application/timestamp-reply"}},
                  .body = time_stamp_req(imprint, *nonce),
                  .timeout = std::nullopt};
  // The answer is opened rather than read whole so that a refused status wins over the size
  // of its body.
  // The cap is counted as pieces arrive, so no more than it is ever held.
  auto answer = co_await http_->open(std::move(request), kMaxAnswer);
  if (!answer) co_return failed(TsaError::kRequestFailed);
  if (answer->status < 200 || answer->status > 299) co_return failed(TsaError::kRequestFailed);
  // An announced length over the cap ends the call before any of the body is read.
  if (const auto length = announced_length(answer->headers); length && *length > kMaxAnswer)
    co_return failed(TsaError::kAnswerTooLarge);
  std::string body;
  while (true) {
    auto piece = co_await answer->body->next();
    if (!piece) {
      co_return failed(piece.error().too_large ? TsaError::kAnswerTooLarge
                                               : TsaError::kRequestFailed);
    }
    // An empty optional marks the end of the body; an error was already handled above.
    if (!*piece) break;
    // Tested before appending, so a body of exactly kMaxAnswer bytes still passes.
    if (body.size() + (*piece)->size() > kMaxAnswer) co_return failed(TsaError::kAnswerTooLarge);
    body += **piece;
  }
  if (!check_response(body, imprint, *nonce)) co_return failed(TsaError::kBadResponse);
  log::info(kLogTarget, "tsa: timestamp received", {{"bytes", body.size()}});
  co_return body;
}

TsaTrust default_trust() {
  // There are no intermediates, so verify_core() accepts the signer only if the root issued it
  // directly.
  return TsaTrust{std::string(detail::kDefaultSigner), {}, std::string(detail::kDefaultRoot)};
}

std::optional<TsaTrust> trust_for_url(std::string_view text) {
  const auto given = normalise(text);
  const auto builtin = normalise(kDefaultUrl);
  if (!given || !builtin || *given != *builtin) return std::nullopt;
  return default_trust();
}

std::expected<std::int64_t, TsaError> verify(std::string_view token, std::string_view data,
                                             const TsaTrust& trust) {
  // On success the result is the token's own time in milliseconds since 1970.
  auto result = cms::verify_core(token, data, trust.signer, trust.intermediates, trust.root);
  if (result) return *result;
  log::info(kLogTarget, "tsa: verification failed",
            {{"reason", std::string(cms::log_name(result.error()))}});
  return std::unexpected(TsaError::kUnverified);
}

}  // namespace orvel::net::tsa
