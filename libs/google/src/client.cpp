// The Google call path: price, permit, token, send, one forced refresh on 401, mapped
// errors and back-off retries, with one diagnostic event per attempt.
#include "orvel/google/client.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/secret.h"
#include "orvel/base/url.h"
#include "orvel/google/errors.h"

namespace orvel::google {
namespace {

// Carries a described Call to the transport and back, hiding quota, tokens and retries from the
// caller. A per-method table supplies the name, the price and whether repeats are allowed.
// GoogleClient::execute drives the loop: it asks the gate for room, gets a token, lets build make
// the request, then either returns the answer or turns the failure into a PError and decides
// whether to wait and go round again. Rate limits feed back into the gate, and the jitter state is
// kept in the client across calls. The client helpers at the end encode path segments and query
// strings.
constexpr std::string_view kDiagTarget = "orvel_diag::provider";

// raw_units is the price when the raw message format is asked for, units the price otherwise.
// retried false limits a call to one attempt: when an answer is lost the request may already have
// taken effect, and repeating a send could deliver it twice.
struct MethodInfo {
  std::string_view name;
  std::uint32_t units;
  std::uint32_t raw_units;
  bool retried;
};

// Indexed by ApiMethod.
constexpr std::array<MethodInfo, 33> kMethods{{
    {"users.getProfile", 1, 1, true},
    {"labels.list", 1, 1, true},
    {"labels.get", 1, 1, true},
    {"labels.create", 5, 5, true},
    {"settings.sendAs.list", 1, 1, true},
    {"settings.sendAs.patch", 100, 100, true},
    {"settings.filters.list", 1, 1, true},
    {"settings.filters.create", 5, 5, false},
    {"settings.filters.delete", 5, 5, true},
    {"messages.list", 5, 5, true},
    {"messages.get", 20, 60, true},
    {"threads.get", 40, 120, true},
    {"history.list", 2, 2, true},
    {"messages.modify", 5, 5, true},
    {"messages.batchModify", 50, 50, true},
    {"messages.batchDelete", 50, 50, true},
    {"messages.send", 100, 100, false},
    {"attachments.get", 20, 20, true},
    {"drafts.list", 5, 5, true},
    {"drafts.get", 20, 60, true},
    {"drafts.create", 10, 10, false},
    {"drafts.update", 15, 15, true},
    {"drafts.delete", 10, 10, true},
    {"drafts.send", 100, 100, false},
    {"people.connections.list", 1, 1, true},
    {"people.otherContacts.list", 1, 1, true},
    {"calendar.calendarList.list", 1, 1, true},
    {"calendar.events.list", 1, 1, true},
    {"calendar.events.get", 1, 1, true},
    {"calendar.events.patch", 3, 3, false},
    {"calendar.freeBusy", 1, 1, true},
    {"calendar.events.insert", 3, 3, false},
    {"calendar.events.delete", 3, 3, false},
}};

// The enumerator's value is the table index and is not checked. A new ApiMethod needs its row at
// the same position; a row left out at the end would be value-initialized, with an empty name and
// zero units.
const MethodInfo& info(ApiMethod method) { return kMethods[static_cast<std::size_t>(method)]; }

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// These errors leave execute at once, without a retry. A refusal that needs a new sign-in stays
// distinct from being offline and from other failed refreshes.
PError from_token_error(TokenError error) {
  switch (error) {
    case TokenError::kReauth:
      return PError::reauth_required();
    case TokenError::kOffline:
      return PError::offline();
    case TokenError::kFailed:
      break;
  }
  return PError::transient("token refresh failed");
}

PError from_acquire_error(AcquireError error) {
  return error == AcquireError::kInvalidCost ? PError::permanent("invalid quota cost")
                                             : PError::transient("quota scheduler closed");
}

// Covers sends that produced no HTTP answer at all. All three kinds map to errors that execute may
// retry, if the method allows it.
PError from_transport(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailureKind::kOffline:
      return PError::offline();
    case TransportFailureKind::kTimeout:
      return PError::transient("timeout");
    case TransportFailureKind::kConnection:
      break;
  }
  return PError::transient("connection error");
}

// Picks the calls that ask for an uncompressed answer: attachments, and messages, threads or
// drafts fetched raw. The raw format on another method does not count.
bool needs_identity(const Call& call) {
  if (call.method == ApiMethod::kAttachmentsGet) return true;
  return call.format == MessageFormat::kRaw &&
         (call.method == ApiMethod::kMessagesGet || call.method == ApiMethod::kThreadsGet ||
          call.method == ApiMethod::kDraftsGet);
}

// Suspends the coroutine on its own executor, so no thread is blocked during the wait. The timer
// lives in the coroutine frame and must stay there until the wait completes.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Endpoints Endpoints::defaults() {
  return {"https://gmail.googleapis.com", "https://people.googleapis.com",
          "https://www.googleapis.com"};
}

// Points all three services at one origin. Braced initializers are evaluated left to right, so the
// two copies are made before the last element moves the string away.
Endpoints Endpoints::at(std::string origin) { return {origin, origin, std::move(origin)}; }

std::string_view method_name(ApiMethod method) { return info(method).name; }

// For example messages.get costs 20 units, or 60 in the raw format, while labels.list costs 1
// either way.
std::uint32_t method_units(ApiMethod method, MessageFormat format) {
  return format == MessageFormat::kRaw ? info(method).raw_units : info(method).units;
}

bool method_retried(ApiMethod method) { return info(method).retried; }

// The return after the switch catches values outside the enumeration. Keeping it out of a default
// label lets compilers warn when a new priority is not handled.
std::string_view priority_name(Priority priority) {
  switch (priority) {
    case Priority::kInteractive:
      return "Interactive";
    case Priority::kDelta:
      return "Delta";
    case Priority::kBootstrapCritical:
      return "BootstrapCritical";
    case Priority::kBackground:
      return "Background";
  }
  return "Background";
}

Call Call::make(HttpVerb verb, std::string url, ApiMethod method, Priority priority) {
  Call call;
  call.verb = verb;
  call.url = std::move(url);
  call.method = method;
  call.priority = priority;
  return call;
}

Call& Call::json(const nlohmann::json& value) {
  // nlohmann's object keeps its keys in byte order, so dump() is already canonical. Ids read
  // back from the store may not be UTF-8: they go out replaced rather than throwing here.
  return set_body("application/json",
                  value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The bytes sit behind a shared pointer to const, so copying the Call does not copy a large body.
// A second call replaces the earlier body.
Call& Call::set_body(std::string content_type, std::string bytes) {
  body.emplace(std::move(content_type), std::make_shared<const std::string>(std::move(bytes)));
  return *this;
}

// Appends without looking for an earlier header of the same name. Lowering the name matches the
// lower-case names that build writes.
Call& Call::header(std::string_view name, std::string value) {
  headers.emplace_back(base::ascii_lower(name), std::move(value));
  return *this;
}

// Explicit part costs replace the table price entirely. Otherwise the call is a single part priced
// by method and format.
std::vector<std::uint32_t> Call::costs() const {
  if (part_costs) return *part_costs;
  return {method_units(method, format)};
}

// Called afresh for each send, so a refreshed token reaches the repeated request. The call's own
// headers follow the fixed ones and do not replace them, and the call's timeout takes precedence
// over the client's.
HttpRequest GoogleClient::build(const Call& call, std::string_view token) const {
  HttpRequest request;
  request.url = call.url;
  request.headers.emplace_back("authorization", base::bearer(token));
  request.headers.emplace_back("accept", "application/json");
  if (needs_identity(call)) request.headers.emplace_back("accept-encoding", "identity");
  for (const auto& h : call.headers) request.headers.push_back(h);
  if (call.body) {
    request.headers.emplace_back("content-type", call.body->first);
    request.body = call.body->second;
  }
  request.timeout_ms = call.timeout_ms.value_or(timeout_ms);
  request.verb = call.verb;
  return request;
}

std::uint64_t GoogleClient::backoff_ms(std::uint32_t attempt) const {
  // The first attempt gets shift 0, the second 1, and so on up to 20. With a base of 500 ms, the
  // third attempt has shift 2 and a raw delay of 2000 ms.
  const std::uint32_t e = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 20);
  std::uint64_t raw = base_delay_ms;
  // Tests before shifting whether high bits would be lost. If so the delay is held at the maximum
  // instead of wrapping to a short one.
  if (raw > (std::numeric_limits<std::uint64_t>::max() >> e)) {
    raw = std::numeric_limits<std::uint64_t>::max();
  } else {
    raw <<= e;
  }
  const std::uint64_t d = std::min(max_delay_ms, raw);
  // One xorshift step yields the next pseudo-random value. Zero maps to zero, so the state must
  // start at something else for the jitter to vary. Load and store are separate, so two concurrent
  // calls may draw the same value.
  std::uint64_t x = jitter_state.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  jitter_state.store(x, std::memory_order_relaxed);
  // Adds less than a quarter of the delay: 2000 ms gets 0 to 499 ms more. Below 4 the quarter
  // would be 0 and the remainder a division by zero.
  const std::uint64_t jitter = d >= 4 ? x % (d / 4) : 0;
  // Saturating: near the top of the range the jitter must not wrap the wait to a short one.
  return std::min(max_delay_ms, base::sat_add(d, jitter));
}

asio::awaitable<std::expected<HttpResponse, PError>> GoogleClient::execute(Call call) const {
  const std::vector<std::uint32_t> costs = call.costs();
  std::uint64_t units = 0;
  for (auto c : costs) units += c;
  const std::size_t parts = call.part_costs ? call.part_costs->size() : 1;
  // At least one attempt is made even if max_attempts is 0. Methods that must not be repeated get
  // exactly one.
  const std::uint32_t budget =
      method_retried(call.method) ? std::max<std::uint32_t>(max_attempts, 1) : 1;
  const std::string_view endpoint = method_name(call.method);
  const std::string_view lane = priority_name(call.priority);
  std::uint32_t attempt = 0;
  // Lives outside the loop, so a call forces at most one token refresh however many attempts it
  // makes.
  bool refreshed = false;

  while (true) {
    ++attempt;
    const auto t0 = std::chrono::steady_clock::now();
    auto permit = co_await gate->acquire(call.priority, call.method, call.format, costs);
    if (!permit) co_return std::unexpected(from_acquire_error(permit.error()));
    const std::int64_t wait_ms = elapsed_ms(t0);
    // The token is fetched after the permit is granted, so time spent queuing at the gate does not
    // age it.
    auto token = co_await tokens->token(false);
    if (!token) co_return std::unexpected(from_token_error(token.error()));
    // Held as a secret, so that it is wiped whichever way this attempt ends.
    base::Secret bearer(std::move(*token));

    const auto t1 = std::chrono::steady_clock::now();
    auto answer = co_await transport->send(build(call, bearer.view()));
    // The permit is given up as soon as the send ends. The second acquire below would otherwise
    // wait while still holding the first.
    permit->reset();
    // The repeat after a refresh is part of the same attempt and is made even for methods limited
    // to one. It needs a permit of its own because it is another request. A second 401 falls
    // through and ends the call as needing a new sign-in.
    if (answer && answer->status == 401 && !refreshed) {
      refreshed = true;
      token = co_await tokens->token(true);
      if (!token) co_return std::unexpected(from_token_error(token.error()));
      bearer = base::Secret(std::move(*token));
      auto again = co_await gate->acquire(call.priority, call.method, call.format, costs);
      if (!again) co_return std::unexpected(from_acquire_error(again.error()));
      answer = co_await transport->send(build(call, bearer.view()));
      again->reset();
    }
    // This span includes a forced refresh and the second wait at the gate, while wait_ms covers
    // the first wait alone.
    const std::int64_t ms = elapsed_ms(t1);

    std::optional<std::uint64_t> hint;
    // A starting value only; one of the two branches after the success check overwrites it.
    PError error = PError::offline();
    if (answer && answer->status >= 200 && answer->status <= 299) {
      log::debug(kDiagTarget, "google call ok",
                 {{"endpoint", endpoint},
                  {"lane", lane},
                  {"status", answer->status},
                  {"attempt", attempt},
                  {"parts", parts},
                  {"units", units},
                  {"wait_ms", wait_ms},
                  {"ms", ms}});
      co_return std::move(*answer);
    }
    if (answer) {
      hint = errors::retry_after_ms(*answer);
      error = errors::map_response(*answer, call.error_context);
    } else {
      error = from_transport(answer.error());
    }
    log::debug(kDiagTarget, "google call failed",
               {{"endpoint", endpoint},
                {"lane", lane},
                {"attempt", attempt},
                {"parts", parts},
                {"units", units},
                {"wait_ms", wait_ms},
                {"ms", ms},
                {"error", kernel::to_text(error)}});
    // The gate is frozen before the decision to give up, so other calls sharing it hold back even
    // if this one ends here. The error's own wait becomes the hint since it is filled in even when
    // the answer named none.
    if (const auto* limited = std::get_if<PError::RateLimited>(&error.value)) {
      gate->freeze(limited->retry_after_ms);
      hint = limited->retry_after_ms;
    }
    const bool retryable_kind = error.is<PError::Offline>() || error.is<PError::Transient>() ||
                                error.is<PError::RateLimited>();
    // An asked-for wait above max_retry_after_ms ends the call at once and leaves the waiting to
    // the caller.
    if (attempt >= budget || !retryable_kind || (hint && *hint > max_retry_after_ms)) {
      co_return std::unexpected(std::move(error));
    }
    std::uint64_t delay = backoff_ms(attempt);
    // The longer wait wins. The hint is not cut to max_delay_ms, so the server's wish is kept up
    // to the limit tested above.
    if (hint) delay = std::max(delay, *hint);
    co_await sleep_ms(delay);
  }
}

namespace client {

// Encodes one path segment, leaving only the unreserved URL characters. A slash is encoded too, so
// an id cannot split the path: "a/b c" becomes "a%2Fb%20c".
std::string seg(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned form is needed for bytes above 127; a negative char would give a wrong index
    // into the hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (base::ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps order and repeated keys: a=1 and a=2 give "?a=1&a=2". No pairs give an empty text, so the
// result can always be appended to a URL without a query.
std::string query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += out.empty() ? '?' : '&';
    out += base::url::form_encode(k);
    out += '=';
    out += base::url::form_encode(v);
  }
  return out;
}

}  // namespace client
}  // namespace orvel::google
