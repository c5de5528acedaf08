// The loopback sign-in listener. Connections are read concurrently, each bounded in time
// and size, so an idle browser pre-connection cannot hold up the real redirect; requests
// are handled one at a time on the flow's strand.
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <set>

#include "orvel/base/base64.h"
#include "orvel/base/log.h"
#include "orvel/net/oauth.h"
#include "orvel/net/request_head.h"

namespace orvel::net {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLoopbackLog = "orvel_net::oauth";
constexpr std::size_t kMaxHead = 16'384;
constexpr std::size_t kMaxHeaders = 64;
constexpr auto kReadLimit = std::chrono::seconds(5);

constexpr std::string_view kSuccessPage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>orvel</title></head><body style="font-family:-apple-system,system-ui,sans-serif;padding:3em"><h1>You can close this tab</h1><p>Return to orvel to finish connecting your account.</p></body></html>)";
constexpr std::string_view kFailurePage =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>orvel</title></head><body style="font-family:-apple-system,system-ui,sans-serif;padding:3em"><h1>Sign-in did not complete</h1><p>Return to orvel and try again.</p></body></html>)";

// Content-Length counts the body's bytes, and each answer announces that the connection closes.
// The no-referrer policy keeps the page's own address, which can carry the code, out of later
// Referer headers.
std::string answer(int status, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
         "close\r\n\r\n" +
         std::string(body);
}

// None when the random source fails, which start() turns into an error. The raw bytes are wiped
// once encoded.
std::optional<std::string> random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    return std::nullopt;
  auto token = base::base64url(raw);
  wipe(raw);
  return token;
}

// The sizes are compared first because CRYPTO_memcmp reads the given count from both sides; its
// time does not depend on where the bytes differ.
bool same_state(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// State shared by the flow object and the coroutines it spawns, which hold it through shared_ptr
// and so may outlive the flow. Once start() has returned, the listener, the sockets, outcome and
// ending are touched on the strand, which takes the place of a lock.
struct LoopbackFlow::Inner {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  base::url::Url redirect;
  std::string redirect_text;
  std::string authorize_url;
  std::string state;
  Secret pkce_verifier;
  // Set while a wait runs.
  std::optional<std::expected<Secret, OAuthError>> outcome;
  // Set when a request has ended the flow but its answer is still being written: no later
  // request is handled, and this becomes the outcome once the answer is out.
  std::optional<std::expected<Secret, OAuthError>> ending;
  // Both the time limit of a wait and its wake-up signal: finish() cancels it to resume the waiter
  // early.
  std::shared_ptr<asio::steady_timer> done;
  std::set<std::shared_ptr<tcp::socket>> open;

  explicit Inner(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), acceptor(strand) {}

  // The first result wins. wait_on_strand moves the value out but leaves the optional engaged, so
  // a connection that finishes after the wait changes nothing.
  void finish(std::expected<Secret, OAuthError> result) {
    if (outcome) return;
    outcome = std::move(result);
    if (done) done->cancel();
  }
  void close_all() {
    asio::error_code ignored;
    acceptor.close(ignored);
    for (const auto& socket : open) socket->close(ignored);
    open.clear();
  }
};

namespace {

// Reads one request head; none when it does not read as a GET with a target.
asio::awaitable<std::optional<std::string>> read_target(tcp::socket& socket) {
  std::string buffer;
  char chunk[2048];
  while (buffer.size() < kMaxHead) {
    asio::error_code ec;
    // The read is capped so that the buffer never passes kMaxHead: with 15,000 bytes held, at most
    // 1,384 more are taken. A head still incomplete at 16,384 bytes ends the loop and gives none.
    const auto room = std::min(sizeof chunk, kMaxHead - buffer.size());
    const auto n = co_await socket.async_read_some(asio::buffer(chunk, room),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    buffer.append(chunk, n);
    const auto head = request_head::parse(buffer, kMaxHeaders);
    if (head.state == request_head::State::kInvalid) co_return std::nullopt;
    if (head.state == request_head::State::kComplete) {
      if (head.method != "GET") co_return std::nullopt;
      co_return std::string(head.target);
    }
  }
  co_return std::nullopt;
}

// Discards input until the peer closes, an error occurs or about 64 KiB have passed; the caller
// adds a time limit.
asio::awaitable<void> drain(tcp::socket& socket) {
  char sink[4096];
  for (std::size_t total = 0; total < 65'536;) {
    asio::error_code ec;
    total += co_await socket.async_read_some(asio::buffer(sink),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

LoopbackFlow::Handled handle_request(const LoopbackFlow::Inner& inner,
                                     std::optional<std::string_view> target);

asio::awaitable<void> serve_connection(std::shared_ptr<LoopbackFlow::Inner> inner,
                                       std::shared_ptr<tcp::socket> socket) {
  asio::steady_timer limit(inner->strand, kReadLimit);
  // Whichever ends first cancels the other; index 1 means the time limit won. A failed read or a
  // bad head still gives index 0, with an empty target, and is answered with 400.
  auto read = co_await (read_target(*socket) || limit.async_wait(asio::use_awaitable));
  // Nothing suspends between this check and the setting of ending below, so on the strand just one
  // request can end the flow; later ones are closed without an answer.
  if (read.index() == 1 || inner->outcome || inner->ending) {
    asio::error_code ignored;
    socket->close(ignored);
    inner->open.erase(socket);
    co_return;
  }
  auto target = std::get<0>(std::move(read));
  auto handled =
      handle_request(*inner, target ? std::optional<std::string_view>(*target) : std::nullopt);
  const bool ends = handled.end.has_value();
  if (ends) inner->ending = std::move(handled.end);
  asio::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(handled.response),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Reading what the peer still sends keeps the kernel from resetting the connection
  // before the answer is read.
  socket->shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer linger(inner->strand, std::chrono::milliseconds(500));
  co_await (drain(*socket) || linger.async_wait(asio::use_awaitable));
  socket->close(ec);
  inner->open.erase(socket);
  // Finishing wakes the waiter, whose next step may be to close the flow, so it comes after the
  // answer has gone out. A new wait resets ending, and the result of the old one is then dropped.
  if (ends && inner->ending) {
    auto ended = std::move(*inner->ending);
    inner->ending.reset();
    inner->finish(std::move(ended));
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<LoopbackFlow::Inner> inner) {
  while (!inner->outcome && inner->acceptor.is_open()) {
    asio::error_code ec;
    auto socket = std::make_shared<tcp::socket>(inner->strand);
    co_await inner->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    inner->open.insert(socket);
    asio::co_spawn(inner->strand, serve_connection(inner, socket), asio::detached);
  }
}

}  // namespace

LoopbackFlow::LoopbackFlow(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
LoopbackFlow::LoopbackFlow(LoopbackFlow&&) noexcept = default;
LoopbackFlow& LoopbackFlow::operator=(LoopbackFlow&&) noexcept = default;

LoopbackFlow::~LoopbackFlow() {
  if (!inner_) return;
  // The sockets belong to the strand and the destructor may run elsewhere, so closing is posted;
  // the captured pointer keeps the state alive until then.
  asio::post(inner_->strand, [inner = inner_] { inner->close_all(); });
}

const std::string& LoopbackFlow::redirect_url() const { return inner_->redirect_text; }
const std::string& LoopbackFlow::authorize_url() const { return inner_->authorize_url; }
const std::string& LoopbackFlow::state() const { return inner_->state; }

std::expected<LoopbackFlow, OAuthError> LoopbackFlow::start(const asio::any_io_executor& executor,
                                                            const OAuthConfig& config) {
  auto inner = std::make_shared<Inner>(executor);
  asio::error_code ec;
  tcp::resolver resolver(executor);
  // Port 0 lets the system choose a free port, which is read back once the listener is bound.
  const auto endpoints = resolver.resolve("127.0.0.1", "0", ec);
  if (ec || endpoints.empty())
    return std::unexpected(
        OAuthError{OAuthErrorKind::kListener, "could not resolve to any address"});
  for (const auto& entry : endpoints) {
    // An earlier entry may have failed after open, and opening an acceptor that is already open is
    // an error. The result of this close is overwritten by open.
    inner->acceptor.close(ec);
    inner->acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) inner->acceptor.bind(entry.endpoint(), ec);
    // Listening starts before the authorize URL exists, so a redirect that arrives ahead of
    // wait_for_code is queued by the system.
    if (!ec) inner->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) return std::unexpected(OAuthError{OAuthErrorKind::kListener, ec.message()});
  const auto port = inner->acceptor.local_endpoint().port();
  inner->redirect_text = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto redirect = base::url::parse(inner->redirect_text);
  if (!redirect) return std::unexpected(OAuthError{OAuthErrorKind::kConfiguration, "redirect url"});
  inner->redirect = std::move(*redirect);
  // 32 random bytes fill 43 base64url characters, the shortest verifier PKCE accepts; the 16 bytes
  // of state fill 22.
  auto verifier = random_token(32);
  auto state = random_token(16);
  if (!verifier || !state)
    return std::unexpected(OAuthError{OAuthErrorKind::kListener, "no random bytes"});
  inner->pkce_verifier = Secret(std::move(*verifier));
  inner->state = std::move(*state);
  auto client = config.client(inner->redirect_text);
  if (!client) return std::unexpected(client.error());
  inner->authorize_url =
      client->authorize_url(inner->state, pkce::challenge_s256(inner->pkce_verifier.view()));
  return LoopbackFlow(std::move(inner));
}

LoopbackFlow::Handled LoopbackFlow::handle(std::optional<std::string_view> target) const {
  return handle_request(*inner_, target);
}

namespace {

LoopbackFlow::Handled handle_request(const LoopbackFlow::Inner& flow,
                                     std::optional<std::string_view> target) {
  if (!target) return {answer(400, kFailurePage), std::nullopt};
  // The target is normally just a path and query, so it is resolved against the redirect URL:
  // /?code=x&state=y gives the path /, while /favicon.ico fails the path test and gets a 404 that
  // leaves the flow running.
  const auto resolved = base::url::parse(*target, flow.redirect);
  if (!resolved) return {answer(400, kFailurePage), std::nullopt};
  if (resolved->path != flow.redirect.path) return {answer(404, ""), std::nullopt};
  std::optional<std::string> code, state, error;
  for (auto& [name, value] : base::url::parse_query(resolved->query.value_or(""))) {
    if (name == "code") {
      code = std::move(value);
    } else if (name == "state") {
      state = std::move(value);
    } else if (name == "error") {
      error = std::move(value);
    }
  }
  if (!code && !error) return {answer(404, ""), std::nullopt};
  // Checked before error is looked at, so a request without the right state cannot pass as a
  // denial or an outage; it ends the flow as a mismatch.
  if (!state || !same_state(*state, flow.state)) {
    log::warn(kLoopbackLog, "oauth: loopback state mismatch");
    if (code) wipe(*code);
    return {answer(400, kFailurePage),
            std::unexpected(OAuthError{OAuthErrorKind::kStateMismatch, {}})};
  }
  // An error outweighs a code sent along with it. Two values are reported as an outage; any other,
  // access_denied and invalid_scope alike, becomes consent denied.
  if (error) {
    if (code) wipe(*code);
    if (*error == "server_error" || *error == "temporarily_unavailable") {
      log::info(kLoopbackLog, "oauth: authorization server unavailable");
      return {answer(200, kFailurePage),
              std::unexpected(OAuthError{OAuthErrorKind::kServerUnavailable, *error})};
    }
    log::info(kLoopbackLog, "oauth: consent denied");
    return {answer(200, kFailurePage),
            std::unexpected(OAuthError{OAuthErrorKind::kConsentDenied, *error})};
  }
  // The code is present here: a request with neither value and one with an error have both
  // returned above.
  Secret secret(std::move(*code));
  return {answer(200, kSuccessPage), std::move(secret)};
}

asio::awaitable<std::expected<Secret, OAuthError>> wait_on_strand(
    std::shared_ptr<LoopbackFlow::Inner> inner, std::chrono::milliseconds limit) {
  // Results of an earlier wait are cleared, so the flow can be waited on again; the acceptor is
  // cancelled at the end of a wait, not closed.
  inner->outcome.reset();
  inner->ending.reset();
  inner->done = std::make_shared<asio::steady_timer>(inner->strand, limit);
  asio::co_spawn(inner->strand, accept_loop(inner), asio::detached);
  asio::error_code waited;
  co_await inner->done->async_wait(asio::redirect_error(asio::use_awaitable, waited));
  auto& outcome = inner->outcome;
  if (!outcome) {
    // An aborted wait without an outcome is the caller giving up (its own cancellation),
    // not the limit passing.
    if (waited != asio::error::operation_aborted) {
      log::info(kLoopbackLog, "oauth: loopback wait timed out");
    }
    outcome = std::unexpected(OAuthError{OAuthErrorKind::kTimedOut, {}});
  }
  auto result = std::move(*outcome);
  asio::error_code ignored;
  // Stop accepting; connections still open are closed with the flow.
  inner->acceptor.cancel(ignored);
  inner->done.reset();
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<Secret, OAuthError>> LoopbackFlow::wait_for_code(
    std::chrono::milliseconds limit) {
  return asio::co_spawn(inner_->strand, wait_on_strand(inner_, limit), asio::use_awaitable);
}

namespace {

asio::awaitable<void> close_on_strand(std::shared_ptr<LoopbackFlow::Inner> inner) {
  inner->close_all();
  co_return;
}

}  // namespace

asio::awaitable<void> LoopbackFlow::close() {
  // Once this has been awaited the sockets are closed, which the destructor does not promise. The
  // destructor later runs close_all again and finds nothing open.
  if (!inner_) co_return;
  auto inner = inner_;
  co_await asio::co_spawn(inner->strand, close_on_strand(inner), asio::use_awaitable);
}

// Consumes the flow: inner_ is null afterwards, so the destructor and close() do nothing and the
// accessors must not be called. close_all leaves the texts and the verifier alone, so they can be
// read here while it runs on the strand.
Redeem LoopbackFlow::into_redeem(Secret code) && {
  auto inner = std::move(inner_);
  asio::post(inner->strand, [inner] { inner->close_all(); });
  return Redeem{inner->redirect_text, std::move(code), inner->pkce_verifier};
}

}  // namespace orvel::net
