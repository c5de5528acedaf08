/*
 * Talks to the hosted key service: builds its requests, bounds them in time and size, and turns
 * its JSON answers into accounts, links and errors. OrvelApi::make() fixes an origin and its pins
 * once, request() builds on that origin or refuses when there is none, and timed() sends the
 * result; fetch_account() runs that whole path. Linking is separate: parse_link() and
 * redeem_error() read an answer the caller already holds. Unknown scopes and optional fields of
 * the wrong kind are dropped, while a missing key or an incomplete set of mailbox tokens refuses
 * the whole link.
 */
#include "orvel/llm/hosted.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/secret.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/settings.h"
#include "orvel/kernel/race.h"
#include "orvel/llm/http_error.h"
#include "provider_common.h"

namespace orvel::llm::hosted {
namespace {

using detail::json;
using kernel::ApiError;
using kernel::ErrorCode;

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::optional<OrvelScope> scope_word(std::string_view word) {
  if (word == "llm") return OrvelScope::kLlm;
  if (word == "gmail") return OrvelScope::kGmail;
  return std::nullopt;
}

// Unknown words, the empty word included, are ignored and duplicates are dropped, so the list
// keeps the order of first mention.
void add_scope(std::vector<OrvelScope>& scopes, std::string_view word) {
  const auto scope = scope_word(word);
  if (scope && std::find(scopes.begin(), scopes.end(), *scope) == scopes.end()) {
    scopes.push_back(*scope);
  }
}

std::vector<OrvelScope> read_scopes_array(const json& value) {
  std::vector<OrvelScope> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (e.is_string()) add_scope(out, e.get_ref<const std::string&>());
  }
  return out;
}

// The service's own prefix is taken only as a string of 4 to 32 bytes that starts with
// kShortPrefix; anything else counts as not reported.
std::optional<std::string> reported_prefix(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() < 4 || text.size() > 32 || !text.starts_with(kShortPrefix)) return std::nullopt;
  return text;
}

// A micro-USD amount: negative integers read as 0; fractions and other kinds are absent.
std::optional<std::uint64_t> micros(const json* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned test must come first, because is_number_integer() is also true for unsigned
  // values. So 5 gives 5, -5 gives 0 and 2.5 gives nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) return std::uint64_t{0};
  return std::nullopt;
}

// Stricter than key_shape_ok(): the whole key must have at least 10 characters. The prefix test
// runs before all_of, which keeps the start iterator inside the key.
bool live_key(std::string_view key) {
  return key.size() >= 10 && key.starts_with(kLiveKeyPrefix) &&
         std::all_of(key.begin() + kLiveKeyPrefix.size(), key.end(), key_char);
}

bool device_id_ok(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), key_char);
}

ApiError validation(std::string message) {
  return ApiError(ErrorCode::kValidationFailed, std::move(message), false);
}

}  // namespace

std::vector<std::string> words(LinkScope scope) {
  if (scope == LinkScope::kLlm) return {"llm"};
  return {"llm", "gmail"};
}

// Gives the one spelling used to compare origins: trimmed, without one trailing slash and in lower
// case. Nothing is returned when the settings rule refuses the text, so callers must choose their
// own fallback.
std::optional<std::string> origin_of(std::string_view base_url) {
  std::string_view text = base::trim_unicode_space(base_url);
  if (!contract::settings::orvel_base_url_ok(text)) return std::nullopt;
  if (text.ends_with('/')) text.remove_suffix(1);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  return base::ascii_lower(text.substr(0, sep)) + "://" + base::ascii_lower(text.substr(sep + 3));
}

// Ties the "llm:orvel" item to the host of this origin. An origin that cannot be split gives a
// table without entries.
PinTable pins_for(std::string_view origin) {
  const auto target = url_scheme_host(origin);
  if (!target) return PinTable();
  return PinTable({{"llm:orvel", target->second}});
}

// Succeeds even for a refused base URL: the origin then stays empty and request() reports
// "destination refused" on each call. Callers therefore get an object in either case and meet the
// error where they already handle one.
std::shared_ptr<OrvelApi> OrvelApi::make(std::shared_ptr<HttpTransport> transport,
                                         std::string_view base_url) {
  auto api = std::make_shared<OrvelApi>();
  api->origin_ = origin_of(base_url);
  if (api->origin_) api->pins_ = pins_for(*api->origin_);
  api->transport_ = std::move(transport);
  return api;
}

std::expected<HttpRequest, LlmError> OrvelApi::request(bool post, std::string_view path,
                                                       bool with_key, const json* body) const {
  const std::string full = "/api/orvel/v1" + std::string(path);
  if (!origin_) return std::unexpected(LlmError::unavailable("destination refused"));
  HttpRequest out;
  out.url = *origin_ + full;
  // A request with the key must be authorized by the pin table for its URL, and carries the result
  // in pinned. One without the key has no pin to check, so https is demanded here directly.
  if (with_key) {
    auto pinned = pins_.authorize(out.url, "llm:orvel", false);
    if (!pinned) return std::unexpected(to_llm_error(pinned.error()));
    out.pinned = std::move(*pinned);
  } else {
    const auto target = url_scheme_host(out.url);
    if (!target || target->first != "https") {
      return std::unexpected(LlmError::unavailable("destination refused"));
    }
  }
  out.headers.emplace_back("accept", "application/json");
  if (post) out.headers.emplace_back("content-type", "application/json");
  if (body != nullptr) {
    auto text = detail::encode(*body);
    if (!text) return std::unexpected(text.error());
    out.body = std::move(*text);
  }
  out.post = post;
  return out;
}

namespace {

// The cap applies to answers of every status, so a successful account body must fit in
// kErrorBodyCap as well. The transport is a bare pointer; timed() keeps its owner alive meanwhile.
asio::awaitable<std::expected<TimedReply, LlmError>> exchange(HttpTransport* transport,
                                                              HttpRequest request) {
  auto answer = co_await transport->send(std::move(request));
  if (!answer) co_return std::unexpected(to_llm_error(answer.error()));
  auto body = co_await read_capped(*answer->body, kErrorBodyCap);
  if (!body) co_return std::unexpected(to_llm_error(body.error()));
  co_return TimedReply{answer->status, answer->retry_after_ms, std::move(*body)};
}

}  // namespace

// Holding api by value keeps the transport alive for as long as this coroutine is suspended, which
// exchange() relies on.
asio::awaitable<std::expected<TimedReply, LlmError>> timed(std::shared_ptr<OrvelApi> api,
                                                           HttpRequest request,
                                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator runs both sides together and cancels the loser, so the limit covers sending
  // and reading the body. Index 0 holds the exchange's result, index 1 means the timer ended
  // first.
  auto first = co_await kernel::on_strand(exchange(api->transport().get(), std::move(request)) ||
                                          timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::unexpected(LlmError::unavailable("timeout"));
  co_return std::move(std::get<0>(first));
}

// Has three outcomes: the account, KeyRefused when the service itself rejects the key, or an
// LlmError for everything else.
asio::awaitable<AccountCheck> fetch_account(std::shared_ptr<OrvelApi> api) {
  auto request = api->request(false, "/account", true, nullptr);
  if (!request) co_return request.error();
  auto reply = co_await timed(api, std::move(*request), std::chrono::seconds(10));
  if (!reply) co_return reply.error();
  if (reply->status == 200) {
    const json value = detail::read_peer(reply->body);
    if (value.is_discarded()) co_return LlmError::unavailable("bad account body");
    co_return account_info(value);
  }
  if (reply->status == 401 || reply->status == 403) {
    // A 401 or 403 alone does not condemn the key. Without one of the service's own codes in the
    // body, the answer may come from something in between, such as a proxy, so it is reported as
    // an unreachable host.
    if (key_refused(reply->body)) co_return KeyRefused{};
    const auto host = api->origin() ? url_scheme_host(*api->origin()) : std::nullopt;
    co_return LlmError::unavailable((host ? host->second : std::string(kServiceName)) +
                                    " unreachable");
  }
  co_return http_error(reply->status, reply->retry_after_ms, reply->body);
}

// Missing amounts become 0, except the monthly limit, which stays absent so that "no limit
// reported" differs from a limit of 0. Without a "key" object the scopes are empty, which
// store_account() takes as "keep the earlier ones".
OrvelAccount account_info(const json& value) {
  OrvelAccount out;
  if (const json* key = detail::member(value, "key"); key && key->is_object()) {
    if (const json* scopes = detail::member(*key, "scopes"))
      out.scopes = read_scopes_array(*scopes);
    out.key_prefix = reported_prefix(detail::member(*key, "prefix"));
    out.key_monthly_limit_micros = micros(detail::member(*key, "monthly_limit_micros"));
    out.month_spent_micros = micros(detail::member(*key, "month_spent_micros")).value_or(0);
  }
  out.email = detail::text_of(value, "email");
  out.balance_micros = micros(detail::member(value, "balance_micros")).value_or(0);
  out.available_micros = micros(detail::member(value, "available_micros")).value_or(0);
  return out;
}

namespace {

// Wipes every text of a read answer, which is freed with them otherwise.
void wipe_texts(json& value) {
  if (value.is_string()) {
    base::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_texts(item);
  }
}

}  // namespace

// Accepts the link as a whole or not at all. The "orvel" object with a live key is required;
// "google" may be absent or null, but once present it must hold both tokens and an email, or the
// key is refused with it.
std::expected<LinkReply, ApiError> parse_link(std::string_view body) {
  const auto bad = [] {
    return std::unexpected(
        ApiError(ErrorCode::kProviderUnavailable, "bad orvel link response", true));
  };
  json value = detail::read_peer(body);
  // It holds the service's key and the mailbox's tokens: wiped on every way out.
  struct Wiped {
    json& value;
    ~Wiped() { wipe_texts(value); }
  } wiped{value};
  const json* orvel = detail::member(value, "orvel");
  if (orvel == nullptr || !orvel->is_object()) return bad();
  const json* key = detail::member(*orvel, "api_key");
  if (key == nullptr || !key->is_string() || !live_key(key->get_ref<const std::string&>())) {
    return bad();
  }
  LinkReply out;
  out.api_key = base::Secret(key->get<std::string>());
  // Scopes come as one string or as an array. The default of kLlm applies when the field is absent
  // or of another kind; a list that names no known scope stays empty.
  if (const json* scopes = detail::member(*orvel, "scopes"); scopes && scopes->is_string()) {
    const std::u32string cps = base::lossy_code_points(scopes->get_ref<const std::string&>());
    std::string word;
    for (char32_t c : cps) {
      // Words are split at any Unicode space. In "llm  gmail llm" the doubled space yields an
      // empty word, which add_scope() ignores, and the result is kLlm, kGmail.
      if (base::is_unicode_space(c)) {
        add_scope(out.scopes, word);
        word.clear();
      } else {
        base::append_utf8(word, c);
      }
    }
    // The last word has no space after it to trigger the add inside the loop.
    add_scope(out.scopes, word);
  } else if (scopes && scopes->is_array()) {
    out.scopes = read_scopes_array(*scopes);
  } else {
    out.scopes = {OrvelScope::kLlm};
  }
  out.key_prefix = reported_prefix(detail::member(*orvel, "key_prefix"));
  // Without a usable reported prefix, one is cut from the key itself.
  if (!out.key_prefix) out.key_prefix = shown_prefix(out.api_key.view());
  if (auto email = detail::text_of(*orvel, "email"); email && !email->empty()) out.email = email;
  const json* google = detail::member(value, "google");
  if (google != nullptr && !google->is_null()) {
    if (!google->is_object()) return bad();
    auto access = detail::text_of(*google, "access_token");
    auto refresh = detail::text_of(*google, "refresh_token");
    auto email = detail::text_of(*google, "email");
    if (!access || access->empty() || !refresh || refresh->empty() || !email || email->empty()) {
      // These are copies, outside the reach of the wiper on value, so they need wiping by hand
      // before the refusal. On success they are moved into secrets instead.
      if (access) base::wipe(*access);
      if (refresh) base::wipe(*refresh);
      return bad();
    }
    BrokerTokens tokens;
    tokens.access_token = base::Secret(std::move(*access));
    tokens.refresh_token = base::Secret(std::move(*refresh));
    // A negative, fractional or textual lifetime is ignored and expires_in keeps its initial
    // value.
    if (const json* expires = detail::member(*google, "expires_in");
        expires && expires->is_number_unsigned()) {
      tokens.expires_in = expires->get<std::uint64_t>();
    }
    tokens.scope = detail::text_of(*google, "scope").value_or("");
    tokens.email = base::ascii_lower(*email);
    if (auto profile = detail::text_of(*google, "profile"); profile && !profile->empty()) {
      tokens.profile = std::move(profile);
    }
    out.google = std::move(tokens);
  }
  return out;
}

// Reads the code from either form of "error": a plain string, or an object with "orvel_code". A
// body that is not a JSON object, such as an HTML page, gives false.
bool key_refused(std::string_view body) {
  const json value = detail::read_peer(body);
  if (!value.is_object()) return false;
  const json* error = detail::member(value, "error");
  std::optional<std::string> code;
  if (error != nullptr && error->is_string()) code = error->get<std::string>();
  if (error != nullptr && error->is_object()) code = detail::text_of(*error, "orvel_code");
  return code && (*code == "invalid_key" || *code == "missing_key" || *code == "key_in_query" ||
                  *code == "insufficient_scope");
}

// The order of the tests decides. Too many devices is recognised by status 409 or by the error
// word under any status, so a 400 with "too_many_devices" names the device field instead of ending
// as a failed link.
ApiError redeem_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms,
                      std::string_view body) {
  const json value = detail::read_peer(body);
  const std::string error = detail::text_of(value, "error").value_or("");
  if (status == 409 || error == "too_many_devices") {
    return ApiError::fields({{"device", "too_many_devices"}});
  }
  // The body is left out, so status and waiting time alone shape this error.
  if (status == 429) return kernel::to_api_error(http_error(429, retry_after_ms, ""));
  if (status == 401) return ApiError(ErrorCode::kInternal, "orvel link refused this app", false);
  if (status == 400 && error == "invalid_grant") return validation("orvel link expired");
  if (status >= 500 && status <= 599) {
    return ApiError(ErrorCode::kProviderUnavailable, std::string(kServiceName) + " unavailable",
                    true);
  }
  return validation("orvel link failed");
}

// Works on bytes, so each byte of a non-ASCII letter is dropped: "Büro-Mac (2)" becomes "Bro-Mac
// 2". The limit of 40 is applied before the outer spaces are trimmed, and a name with nothing left
// becomes "Mac".
std::string device_label(std::string_view computer_name) {
  std::string kept;
  for (char c : computer_name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
    if (allowed) kept.push_back(c);
    if (kept.size() == 40) break;
  }
  const auto begin = kept.find_first_not_of(' ');
  if (begin == std::string::npos) return "Mac";
  const auto end = kept.find_last_not_of(' ');
  return kept.substr(begin, end - begin + 1);
}

// Returns the stored id when it is well formed and otherwise creates and saves a new one. A store
// that cannot be read is an error, not a missing id; treating it as missing would give this
// computer a new identity.
std::expected<std::string, ApiError> device_id(kernel::SecretStore& store, NonceSource& source) {
  auto stored = store.get("orvel:device-id");
  if (!stored) return std::unexpected(stored.error());
  if (*stored && device_id_ok((*stored)->view())) return std::string((*stored)->view());
  std::string fresh = source.nonce();
  // The source is an interface, so its output is checked like a stored id. RandomNonce's 32 hex
  // digits fit the range of 8 to 64.
  if (!device_id_ok(fresh)) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "device id unavailable", false));
  }
  // Saved before it is returned: an id that could not be stored would differ on the next call.
  if (auto saved = store.set("orvel:device-id", base::Secret(fresh)); !saved) {
    return std::unexpected(saved.error());
  }
  return fresh;
}

// Needs at least one character after the prefix, with no further minimum length.
bool key_shape_ok(std::string_view key) {
  return key.size() > kLiveKeyPrefix.size() && key.starts_with(kLiveKeyPrefix) &&
         std::all_of(key.begin() + kLiveKeyPrefix.size(), key.end(), key_char);
}

// Shows the first 13 characters of a key with at least 14, so some part stays hidden. The ASCII
// test makes bytes and characters the same, so the cut cannot split a character.
std::optional<std::string> shown_prefix(std::string_view key) {
  if (key.size() < 14 || !key.starts_with(kShortPrefix)) return std::nullopt;
  if (!std::all_of(key.begin(), key.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  return std::string(key.substr(0, 13));
}

// True means the key was accepted and false that it was refused; any other status is an error that
// says nothing about the key. Unlike fetch_account(), it takes every 401 or 403 as a refusal
// without reading the body, and it sets no time limit itself.
asio::awaitable<std::expected<bool, LlmError>> probe_key(std::shared_ptr<HttpTransport> transport,
                                                         HttpRequest request) {
  auto answer = co_await transport->send(std::move(request));
  if (!answer) co_return std::unexpected(to_llm_error(answer.error()));
  if (answer->status == 200) co_return true;
  if (answer->status == 401 || answer->status == 403) co_return false;
  auto body = co_await read_capped(*answer->body, kErrorBodyCap);
  // If the body cannot be read, the error is still built from the status, with empty text.
  co_return std::unexpected(
      http_error(answer->status, answer->retry_after_ms, body ? *body : std::string()));
}

}  // namespace orvel::llm::hosted
