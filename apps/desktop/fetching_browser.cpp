/*
 * Plays the browser's part in a loopback sign-in by fetching the consent page and then the address
 * it redirects to. Each accepted open_url starts a Visit with its own thread and io_context, where
 * the visit_pages coroutine runs; its failure text goes to the log and to the callback. The mutex
 * guards the visit list and the closed flag. close() takes the list, cancels each visit and joins
 * its thread, after which open_url refuses.
 */
#include "fetching_browser.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "orvel/base/log.h"
#include "orvel/base/url.h"
#include "orvel/net/client.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kBrowserTarget = "orvel_desktop::browser";
// Used both as the client's timeout and in the text of a timeout failure, so the two agree.
constexpr auto kPageTimeout = std::chrono::seconds(30);

bool loopback_http(std::string_view url) {
  auto parsed = base::url::parse(url);
  return parsed && parsed->scheme == "http" && parsed->host &&
         (parsed->host->text == "127.0.0.1" || parsed->host->text == "localhost");
}

std::string failure_text(const net::client::TransportFailure& failure) {
  using Kind = net::client::TransportFailureKind;
  std::string text;
  switch (failure.kind) {
    case Kind::kOffline:
      text = "the server could not be reached";
      break;
    case Kind::kTimeout:
      text = "no answer within " + std::to_string(kPageTimeout.count()) + " s";
      break;
    case Kind::kOther:
      text = "the exchange failed";
      break;
  }
  // The detail is added in brackets: kOther with the detail "reset" gives "the exchange failed
  // (reset)".
  if (!failure.detail.empty()) text += " (" + failure.detail + ")";
  return text;
}

// The consent page, then the one redirect it answers with; the reason when either fails.
asio::awaitable<std::optional<std::string>> visit_pages(
    std::shared_ptr<net::client::ApiClient> http, std::string url) {
  // Hop 0 loads the consent page and hop 1 the address from its Location header. The loopback
  // check runs on both, so a redirect to another host is refused before a request is sent. On hop
  // 1 any HTTP answer counts as success, whatever its status.
  for (int hop = 0; hop < 2; ++hop) {
    if (!loopback_http(url)) {
      co_return "the consent page sent the browser away from this machine";
    }
    net::Request request;
    request.url = url;
    auto answer = co_await http->send(std::move(request));
    if (!answer) {
      co_return (hop == 0 ? "the consent page did not load: "
                          : "the sign-in's own address did not answer: ") +
          failure_text(answer.error());
    }
    // The sign-in's listener reports its own outcome to the sign-in.
    if (hop == 1) co_return std::nullopt;
    auto location = net::header_value(answer->headers, "Location");
    if (answer->status >= 400 || !location) {
      co_return "the consent page answered HTTP " + std::to_string(answer->status) +
          " without a redirect";
    }
    url = std::string(*location);
  }
  co_return std::nullopt;
}

}  // namespace

struct FetchingBrowser::Visit {
  asio::io_context io;
  asio::cancellation_signal stop;
  std::atomic<bool> closed{false};
  std::thread thread;
};

FetchingBrowser::FetchingBrowser(OnFailure on_failure) : on_failure_(std::move(on_failure)) {}

FetchingBrowser::~FetchingBrowser() { close(); }

std::expected<void, kernel::ApiError> FetchingBrowser::open_url(std::string_view url) {
  if (!loopback_http(url)) {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kUnsupported, "no shell"));
  }
  auto http = net::client::api_client({.timeout = kPageTimeout,
                                       .connect_timeout = std::chrono::seconds(5),
                                       .user_agent = "orvel/0.1.0",
                                       .https_only = false,
                                       .gzip = false,
                                       .ca_file = {}});
  if (!http) return std::unexpected(net::to_api_error(http.error()));
  // The lock covers both the closed check and the push into visits_, so close() either finds the
  // new visit in the list or makes this call fail.
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kUnsupported, "closed"));
  log::info(kBrowserTarget, "opening the consent page of the loopback sign-in server");
  auto visit = std::make_shared<Visit>();
  // The thread gets a plain pointer: the list keeps the Visit alive until close() has joined. With
  // a shared owner here, the thread could end up destroying its own std::thread. The url is copied
  // because the view may not outlive this call.
  visit->thread = std::thread([visit = visit.get(), http = std::move(*http),
                               target = std::string(url), on_failure = on_failure_] {
    std::optional<std::string> failure;
    asio::co_spawn(visit->io, visit_pages(http, target),
                   asio::bind_cancellation_slot(
                       visit->stop.slot(), [&failure](const std::exception_ptr& thrown,
                                                      std::optional<std::string> why) {
                         failure = thrown ? std::optional<std::string>("the visit was cut short")
                                          : std::move(why);
                       }));
    visit->io.run();
    // A visit cut short by close() also arrives here with a failure text; the flag keeps it from
    // being reported.
    if (!failure || visit->closed.load()) return;
    log::warn(kBrowserTarget, "consent page visit failed", {{"error", *failure}});
    // Runs on the visit's thread, so the callback must not call close(), which would join the
    // thread it is running on.
    if (on_failure) on_failure(*failure);
  });
  visits_.push_back(std::move(visit));
  return {};
}

void FetchingBrowser::close() {
  std::vector<std::shared_ptr<Visit>> visits;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The swap lets the joins happen without the mutex and leaves nothing for a second close(),
    // such as the destructor's.
    visits.swap(visits_);
  }
  for (const auto& visit : visits) {
    visit->closed.store(true);
    // The signal belongs to the visit's own thread.
    asio::post(visit->io,
               [visit = visit.get()] { visit->stop.emit(asio::cancellation_type::terminal); });
  }
  // All visits are signalled before the first join, so they wind down side by side.
  for (const auto& visit : visits) {
    if (visit->thread.joinable()) visit->thread.join();
  }
}

}  // namespace orvel::desktop
