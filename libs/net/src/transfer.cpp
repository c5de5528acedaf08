// libcurl as a bare transport. The multi interface is driven by our own loop so that the
// caller's deadline is checked every few milliseconds rather than at libcurl's progress
// ticks; the open-socket callback refuses any address outside the pinned set, so the
// addresses that were checked are the addresses connected to, whatever a later lookup
// would answer.
#include "transfer.h"

#include "offload.h"

#include <asio/thread_pool.hpp>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "orvel/base/secret.h"

namespace orvel::net::detail {
namespace {

// Moves on from kHead when a final head is complete. Only kDrain alters what on_body and perform
// do.
enum class Phase { kHead, kBody, kDrain, kEnded };

// Lives for one perform() call and is the user pointer of each callback. A callback can stop
// libcurl only with a generic failure, so the flags record the real reason for perform and
// classify.
struct State {
  const TransferRequest* request = nullptr;
  CURL* easy = nullptr;
  Response response;
  Phase phase = Phase::kHead;
  // Starts as the caller's deadline; head_complete replaces it when the body is to be drained.
  Clock::time_point deadline;
  bool blocked = false;
  bool too_large = false;
  bool ended_by_plan = false;
  std::uint64_t streamed = 0;  // body bytes handed to on_chunk
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive with their line ending, so CR and LF are stripped at this end too.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// The head is complete at its empty line; interim 1xx heads are skipped.
bool head_complete(State& state) {
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  // Returning true with the phase still kHead lets libcurl go on to the final head, which then
  // starts with no leftover headers.
  if (status < 200) {
    state.response.headers.clear();
    return true;
  }
  state.response.status = static_cast<std::uint16_t>(status);
  curl_off_t length = -1;
  curl_easy_getinfo(state.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> announced;
  // libcurl reports -1 for an unknown length; on_head then gets no value, which differs from an
  // announced length of 0.
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  const auto plan =
      state.request->on_head ? state.request->on_head(state.response, announced) : BodyPlan::kRead;
  switch (plan) {
    case BodyPlan::kRead:
      state.phase = Phase::kBody;
      return true;
    case BodyPlan::kDrain:
      state.phase = Phase::kDrain;
      // From here the loop in perform measures the drain time, no longer the caller's deadline.
      state.deadline = Clock::now() + state.request->drain_time;
      return true;
    // This and kSkip both abort the transfer by returning false, but the flags separate them:
    // too_large becomes an error, ended_by_plan a normal response.
    case BodyPlan::kTooLarge:
      state.too_large = true;
      return false;
    case BodyPlan::kSkip:
      state.ended_by_plan = true;
      state.phase = Phase::kEnded;
      return false;
  }
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<State*>(user);
  const std::string_view line(data, size * count);
  // Each status line opens a new head, so headers of an earlier one must not mix with it.
  if (line.starts_with("HTTP/")) {
    state.response.headers.clear();
    return line.size();
  }
  // Returning a count other than the line's length makes libcurl abort the transfer.
  if (line == "\r\n" || line == "\n") return head_complete(state) ? line.size() : 0;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    state.response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<State*>(user);
  const size_t n = size * count;
  if (state.phase == Phase::kDrain) {
    // The min keeps the unsigned subtraction from wrapping. With drain_bytes 100 and 90 counted,
    // room is 10: a piece of 10 is counted, one of 11 ends the drain.
    const auto room =
        state.request->drain_bytes -
        std::min<std::uint64_t>(state.response.body.size(), state.request->drain_bytes);
    if (n > room) {
      // Outgrowing the drain allowance is an expected end, so perform still returns the response.
      state.ended_by_plan = true;
      return 0;
    }
    state.response.body.append(n, '\0');  // counted, not kept
    return n;
  }
  // With on_chunk set, pieces go straight to the caller and response.body stays empty, which is
  // why streamed keeps its own count.
  if (state.request->on_chunk) {
    // Counted before the piece is handed on, so that a capped stream never queues more.
    if (n > state.request->max_body - std::min(state.streamed, state.request->max_body)) {
      state.too_large = true;
      return 0;
    }
    state.streamed += n;
    if (state.request->on_chunk(std::string_view(data, n))) return n;
    // A false from on_chunk means the caller has enough, and perform reports success.
    state.ended_by_plan = true;
    return 0;
  }
  auto& body = state.response.body;
  // Reaching the limit exactly is allowed: with max_body 1000 and 900 held, 100 more bytes fit and
  // 101 do not.
  if (body.size() + n > state.request->max_body) {
    state.too_large = true;
    return 0;
  }
  // An answer may carry tokens: the room it outgrows is wiped, not left in freed memory.
  base::append_wiping(body, std::string_view(data, n),
                      static_cast<std::size_t>(state.request->max_body));
  return n;
}

// An IPv4 address fills only the first four bytes, with v6 left unset. Any other family gives no
// value, which on_open_socket refuses when pinning is set.
std::optional<IpAddress> address_of(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    IpAddress ip;
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IpAddress ip;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// libcurl calls this before each connection attempt with the address it is about to use, so the
// check covers the real target and not just the lookup result. Without pinning, any address is
// accepted.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto& state = *static_cast<State*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (const auto& pinning = state.request->pinning) {
    const auto ip = address_of(&address->addr);
    if (!ip || std::find(pinning->addresses.begin(), pinning->addresses.end(), *ip) ==
                   pinning->addresses.end()) {
      // libcurl will only see a failed connection; this flag lets classify report kBlocked
      // instead.
      state.blocked = true;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Builds a CURLOPT_RESOLVE entry, such as "host:443:a,[b]" for an IPv4 address a and an IPv6
// address b. The brackets keep the colons of IPv6 apart from the separators.
std::string resolve_entry(const Pinning& pinning) {
  std::string entry = pinning.host + ":" + std::to_string(pinning.port) + ":";
  for (std::size_t i = 0; i < pinning.addresses.size(); ++i) {
    if (i > 0) entry += ",";
    const auto& ip = pinning.addresses[i];
    entry += ip.v6 ? "[" + ip.text() + "]" : ip.text();
  }
  return entry;
}

// Owns everything libcurl needs for one transfer. The easy handle leaves the multi handle before
// either is cleaned up, and the lists go last because libcurl keeps pointers to them instead of
// copies.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    // A header line may carry a key: its bytes go before the list is freed.
    for (curl_slist* item = headers; item != nullptr; item = item->next) {
      if (item->data != nullptr) explicit_bzero(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// The handle keeps raw pointers to the request body, the State and the lists in Handles, so these
// must stay in place until the transfer is over.
void configure(const TransferRequest& request, State& state, Handles& h) {
  CURL* easy = h.easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as an ordinary response, so its target is never contacted from here.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // With the next option, makes each transfer open its own connection, so none bypasses
  // on_open_socket.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (!request.use_system_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  // libcurl decodes before calling on_body, so the body limits count decoded bytes.
  if (request.gzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The explicit size lets a body contain zero bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  }
  // Drops the Expect header that libcurl may add to larger uploads, which would hold the body back
  // while waiting for an interim answer.
  h.headers = curl_slist_append(h.headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    // A header given empty is one the library must not add of its own ("Name:" drops it).
    std::string line = name;
    line += value.empty() ? ":" : ": ";
    line += value;
    h.headers = curl_slist_append(h.headers, line.c_str());
    // curl_slist_append made its own copy, which Handles clears later; this one has to be cleared
    // here.
    base::wipe(line);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h.headers);
  // libcurl takes the host's addresses from this entry instead of a DNS lookup. With an empty host
  // only the check in on_open_socket applies.
  if (request.pinning && !request.pinning->host.empty()) {
    h.resolve = curl_slist_append(h.resolve, resolve_entry(*request.pinning).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, h.resolve);
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
}

// The order of the tests matters: a refused socket or an oversized body also reaches here as a
// plain libcurl error code, so the flags are consulted before the code.
TransferError classify(CURLcode code, const State& state, bool deadline_passed) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(state.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  TransferError error;
  // The pretransfer time stays 0 until the connection is set up and the request is about to go
  // out, so a failed connect gives false.
  error.request_started = pretransfer > 0;
  error.detail = curl_easy_strerror(code);
  if (state.blocked) {
    error.fault = TransferFault::kBlocked;
  } else if (state.too_large) {
    error.fault = TransferFault::kTooLarge;
  } else if (deadline_passed) {
    error.fault = TransferFault::kDeadline;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    error.fault = TransferFault::kBadRequest;
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    error.fault = TransferFault::kRedirect;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    error.fault = TransferFault::kTimeout;
  } else {
    error.fault = TransferFault::kConnection;
  }
  return error;
}

}  // namespace

asio::thread_pool& transport_pool() {
  // Releasing the pointer means the pool is never destroyed, so no destructor runs for it at
  // process exit.
  static auto* pool = kernel::named_pool("orvel-net-transport", 8).release();
  return *pool;
}

// Global setup must happen once, before the first handle; call_once makes concurrent first callers
// wait for it.
void ensure_transport_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs one transfer on the calling thread and blocks until it completes, fails, is abandoned or
// runs out of time.
std::expected<Response, TransferError> perform(const TransferRequest& request) {
  ensure_transport_ready();
  Handles h;
  if (h.easy == nullptr || h.multi == nullptr) {
    return std::unexpected(
        TransferError{TransferFault::kBadRequest, false, "transport could not be set up"});
  }
  // The library writes header lines as given: a line break inside a name or value (a token
  // an endpoint answered, say) would send header lines nobody asked for.
  for (const auto& [name, value] : request.headers) {
    // The explicit length 3 puts the zero byte into the searched set; such a byte would cut the
    // line short when passed on as a C string.
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(
          TransferError{TransferFault::kBadRequest, false, "a header carries a line break"});
    }
  }
  State state;
  state.request = &request;
  state.easy = h.easy;
  state.deadline = request.deadline;
  configure(request, state, h);
  curl_multi_add_handle(h.multi, h.easy);

  bool deadline_passed = false;
  while (true) {
    int running = 0;
    curl_multi_perform(h.multi, &running);
    if (running == 0) break;
    const auto now = Clock::now();
    // Abandoning a request takes the same path as a missed deadline and is reported as kDeadline,
    // unless the body is being drained.
    if (now >= state.deadline || (request.abandoned && request.abandoned->load())) {
      deadline_passed = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.deadline - now).count();
    // Waits for socket activity, at most 50 ms so that abandonment is noticed soon. With 3000 ms
    // left it waits up to 50; a remainder under 1 ms truncates to 0 and is raised to 1, which
    // avoids a busy loop.
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 50)),
                    nullptr);
  }
  if (deadline_passed) {
    // Running out of drain time is no error, since on_head has already accepted the response. The
    // body holds only counting zeros, which must not reach the caller.
    if (state.phase == Phase::kDrain) {
      state.response.body.clear();
      return std::move(state.response);
    }
    return std::unexpected(classify(CURLE_OPERATION_TIMEDOUT, state, true));
  }
  int queued = 0;
  CURLcode code = CURLE_OK;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  // A planned stop leaves a failure code from the aborted callback, so the flag has to count as
  // success here.
  if (code == CURLE_OK || state.ended_by_plan) {
    if (state.phase == Phase::kDrain) state.response.body.clear();
    return std::move(state.response);
  }
  if (state.phase == Phase::kDrain && !state.too_large) {
    // A failure while draining changes nothing: the answer is already decided.
    state.response.body.clear();
    return std::move(state.response);
  }
  return std::unexpected(classify(code, state, false));
}

}  // namespace orvel::net::detail
