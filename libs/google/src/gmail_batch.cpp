// Messages fetched by id in batches of 20 (6 raw); failed parts are asked again in
// further passes while answered parts keep their results.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <limits>
#include <optional>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/google/batch.h"
#include "orvel/google/errors.h"
#include "orvel/google/gmail.h"
#include "orvel/google/wire.h"

namespace orvel::google {
namespace {

// Turns a list of message ids into a list with one item per id, holding either the message or a
// failure that names the id. get_many passes the ids to fetch, which cuts them into chunks and
// awaits fetch_chunk on one chunk after another. fetch_chunk sends a lone id as a plain GET and
// several ids as one multipart request, then asks again for parts whose failure may pass. Items
// come back in the order of the ids. A part's error stays inside its item, while an error of the
// whole batch request replaces the entire list.
kp::FetchedMessage fetched_from(std::string_view body, const std::string& id) {
  auto message = client::parse_json<wire::Message>(body);
  if (!message) return kp::FetchFailure{id, std::move(message).error()};
  auto remote = wire::into_remote(std::move(*message));
  if (!remote) return kp::FetchFailure{id, std::move(remote).error()};
  return std::move(*remote);
}

}  // namespace

namespace gmail {

// The list lives in a function-local static, so the reference stays valid while the coroutines
// that receive it are suspended. get_path uses it only for the metadata format.
const std::vector<std::string>& metadata_headers() {
  static const std::vector<std::string> kNames{"From",
                                               "To",
                                               "Cc",
                                               "Bcc",
                                               "Reply-To",
                                               "Subject",
                                               "Date",
                                               "Message-ID",
                                               "In-Reply-To",
                                               "References",
                                               "List-Id",
                                               "List-Unsubscribe",
                                               "List-Unsubscribe-Post",
                                               "Auto-Submitted",
                                               "Precedence",
                                               "Authentication-Results",
                                               "DKIM-Signature",
                                               "ARC-Seal",
                                               "X-Orvel-Send-Id",
                                               "Content-Type"};
  return kNames;
}

}  // namespace gmail

// Appends the counter as 16 hex digits, so counter value 26 with prefix "batch_orvel" gives
// "batch_orvel_000000000000001a". The 17th byte of the buffer holds the terminating zero.
// fetch_add hands each call its own number, so two requests built at the same time do not share a
// boundary.
std::string GmailProvider::next_boundary(std::string_view prefix) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(boundary_counter_.fetch_add(1)));
  return std::string(prefix) + "_" + hex;
}

kp::Result<std::vector<kp::FetchedMessage>> GmailProvider::get_many(std::vector<std::string> ids,
                                                                    MessageFormat format,
                                                                    Priority priority) {
  co_return co_await fetch(std::move(ids), format, priority, gmail::metadata_headers());
}

// The coroutine keeps headers as a reference across its suspensions, so the caller's vector must
// outlive the whole fetch. get_many and match_sent both pass static vectors.
kp::Result<std::vector<kp::FetchedMessage>> GmailProvider::fetch(
    std::vector<std::string> ids, MessageFormat format, Priority priority,
    const std::vector<std::string>& headers) {
  // Nothing to ask for: no call (a batch of no parts cannot be encoded).
  if (ids.empty()) co_return std::vector<kp::FetchedMessage>{};
  // 45 ids in a non-raw format go out as 20, 20 and 5. 13 raw ids go out as 6, 6 and 1, and that
  // last one takes the single-message path of fetch_chunk.
  const std::size_t chunk = format == MessageFormat::kRaw ? 6 : 20;
  // Chunks go one after another: a whole-request failure ends the fetch before later chunks
  // spend quota, and the boundaries follow the chunks' order.
  std::vector<kp::FetchedMessage> out;
  out.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    std::vector<std::string> part(
        ids.begin() + static_cast<std::ptrdiff_t>(start),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + chunk)));
    ORVEL_CO_TRY(auto items, co_await fetch_chunk(std::move(part), format, priority, headers));
    for (auto& item : items) out.push_back(std::move(item));
  }
  co_return out;
}

// Works with positions in ids rather than with the ids themselves, so an id listed twice gets two
// independent results. The returned list is as long as ids and in the same order.
kp::Result<std::vector<kp::FetchedMessage>> GmailProvider::fetch_chunk(
    std::vector<std::string> ids, MessageFormat format, Priority priority,
    const std::vector<std::string>& headers) {
  std::vector<kp::FetchedMessage> single;
  // No multipart wrapping is needed for one id. Here a failed request becomes a FetchFailure item,
  // so fetch goes on to its end; in the batch path below the same failure is returned as the error
  // of the whole chunk.
  if (ids.size() == 1) {
    Call call =
        Call::get(url(get_path(ids[0], format, headers)), ApiMethod::kMessagesGet, priority);
    call.format = format;
    auto answer = co_await client_->execute(std::move(call));
    if (!answer) {
      single.emplace_back(kp::FetchFailure{ids[0], std::move(answer).error()});
    } else {
      single.push_back(fetched_from(answer->body, ids[0]));
    }
    co_return single;
  }

  // Counts passes, the first included: with a limit of 3, passes 1 and 2 may schedule another one
  // and pass 3 may not. The floor of 1 matches the one pass that is made in any case.
  const std::uint32_t limit = std::max<std::uint32_t>(client_->max_attempts, 1);
  std::vector<std::optional<kp::FetchedMessage>> slots(ids.size());
  // Holds the positions in ids that the current pass asks for, starting with all of them.
  std::vector<std::size_t> pending(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) pending[k] = k;

  for (std::uint32_t pass = 1;; ++pass) {
    std::vector<batch::PartRequest> parts;
    parts.reserve(pending.size());
    for (std::size_t p : pending) {
      // A part names its target by path alone; the host comes from the outer request. That is why
      // url(), which prepends the endpoint, is not used here.
      parts.push_back({"GET", "/gmail/v1/users/me/" + get_path(ids[p], format, headers), {}});
    }
    auto encoded = batch::encode(next_boundary("batch_orvel"), parts);
    if (!encoded) co_return std::unexpected(PError::permanent("batch encode"));
    Call call = Call::make(HttpVerb::kPost, client_->endpoints.gmail + "/batch/gmail/v1",
                           ApiMethod::kMessagesGet, priority);
    call.format = format;
    call.set_body(std::move(encoded->content_type), std::move(encoded->body));
    // One entry per part, each at the price of a single get, so the batch is charged for the
    // messages it asks for and not as one call. A later pass is charged only for the parts it
    // repeats.
    call.part_costs =
        std::vector<std::uint32_t>(parts.size(), method_units(ApiMethod::kMessagesGet, format));
    ORVEL_CO_TRY(auto answer, co_await client_->execute(std::move(call)));

    std::string content_type;
    for (const auto& [name, value] : answer.headers) {
      if (base::ascii_iequals(name, "content-type")) {
        content_type = value;
        break;
      }
    }
    auto decoded = batch::decode(content_type, answer.body, parts.size());
    if (!decoded) co_return std::unexpected(PError::transient("batch response malformed"));

    int s429 = 0;
    int s403 = 0;
    int s5xx = 0;
    std::vector<std::size_t> retry;
    for (std::size_t i = 0; i < decoded->size(); ++i) {
      // Part i belongs to position pending[i]. If positions 1 and 4 are retried, part 1 of the
      // next pass fills slot 4. pending must therefore stay unchanged until this loop ends, and
      // retries are gathered in a separate list.
      const std::size_t p = pending[i];
      kp::FetchedMessage result;
      if (const auto* failure = std::get_if<std::string>(&(*decoded)[i])) {
        result = kp::FetchFailure{ids[p], PError::transient(*failure)};
      } else {
        const auto& part = std::get<batch::PartResponse>((*decoded)[i]);
        if (part.status == 429) ++s429;
        if (part.status == 403) ++s403;
        if (part.status >= 500) ++s5xx;
        if (part.status < 200 || part.status > 299) {
          std::optional<std::uint64_t> hint;
          if (auto v = part.header("retry-after")) {
            hint = errors::parse_retry_after(*v, std::chrono::system_clock::now());
          }
          result = kp::FetchFailure{
              ids[p], errors::map_status(part.status, part.body, hint, ErrorContext::kPlain)};
        } else {
          result = fetched_from(part.body, ids[p]);
          // Parts are matched to ids by order, so the id inside the message is compared as well. A
          // mismatch counts as transient and is asked for again while passes remain.
          if (const auto* m = std::get_if<kp::RemoteMessage>(&result); m && m->id != ids[p]) {
            result =
                kp::FetchFailure{ids[p], PError::transient("batch part answered for another id")};
          }
        }
      }
      if (auto* failure = std::get_if<kp::FetchFailure>(&result)) {
        const PError& e = failure->error;
        bool again = false;
        if (const auto* limited = std::get_if<PError::RateLimited>(&e.value)) {
          // The gate is frozen even when this part will not be repeated, because the limit
          // concerns the client's other calls too.
          client_->gate->freeze(limited->retry_after_ms);
          // A delay above max_retry_after_ms is not waited out here; the failure goes back to the
          // caller with its retry_after_ms.
          again = limited->retry_after_ms <= client_->max_retry_after_ms && pass < limit;
        } else if (e.is<PError::Transient>() || e.is<PError::Offline>()) {
          again = pass < limit;
        }
        if (again) retry.push_back(p);
      }
      // Failures are stored too. A later pass overwrites the slot, and when no pass is left the
      // last failure is what the caller gets.
      slots[p] = std::move(result);
    }
    if (retry.empty()) break;
    log::debug("orvel_diag::provider", "gmail batch parts retried",
               {{"parts", retry.size()},
                {"of", parts.size()},
                {"round", pass},
                {"s429", s429},
                {"s403", s403},
                {"s5xx", s5xx}});
    // The wait doubles with each pass. With a base of 500 ms and a maximum of 8000 ms it is 1000,
    // 2000, 4000, 8000 and then stays at 8000. The exponent stops at 16, which keeps the shifts
    // within the width of the type.
    const std::uint32_t e = std::min<std::uint32_t>(pass, 16);
    std::uint64_t wait = client_->base_delay_ms;
    // Checks before shifting whether wait << e would lose high bits. Without the check a large
    // base could wrap round to a short wait.
    wait = wait > (std::numeric_limits<std::uint64_t>::max() >> e)
               ? client_->max_delay_ms
               : std::min(client_->max_delay_ms, wait << e);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(wait));
    co_await timer.async_wait(asio::use_awaitable);
    pending = std::move(retry);
  }

  std::vector<kp::FetchedMessage> out;
  out.reserve(ids.size());
  for (std::size_t p = 0; p < ids.size(); ++p) {
    if (auto& slot = slots[p]) {
      out.push_back(std::move(*slot));
    } else {
      out.emplace_back(kp::FetchFailure{ids[p], PError::transient("batch part missing")});
    }
  }
  co_return out;
}

}  // namespace orvel::google
