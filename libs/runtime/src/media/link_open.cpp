// Link verdicts and the two link-opening operations.
#include "orvel/runtime/link_open.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "media/file_workers.h"
#include "ops_bodies.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/join.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/service.h"
#include "orvel/contract/codec.h"
#include "orvel/html/linkify.h"
#include "orvel/html/links.h"
#include "orvel/html/render.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/mail/lookalike.h"
#include "orvel/mail/mime.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/sqlx.h"

namespace orvel::runtime::shell_ops {
namespace {

using Sql = store::Sqlx<&store::to_api_error>;
// Repeats the LIMIT of the domain query in link_source, so the two must change together. The
// account's own domain is appended after that loop, so a full list can hold 5001 entries.
constexpr std::size_t kKnownDomainLimit = 5000;

// Takes code points, not bytes, because bytes 0x80 to 0x9f also occur as continuation bytes inside
// ordinary UTF-8 letters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Any white space or control character, read leniently so damaged bytes count as neither.
bool has_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, i);
    if (base::is_unicode_space(ch.cp) || is_control(ch.cp)) return true;
    i += ch.length;
  }
  return false;
}

// Undoes %XX escapes once, so that "ex%61mple.com" is judged as "example.com". An escape that is
// cut short or not hexadecimal gives nullopt, and so do decoded bytes that are not valid UTF-8;
// url_verdict then rejects the whole URL.
std::optional<std::string> percent_decode(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      out.push_back(host[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the percent sign is at 1, and 1 + 2 equals the size 3, so
    // the escape is incomplete.
    if (i + 2 >= host.size()) return std::nullopt;
    const int hi = base::ascii_hex_value(host[i + 1]);
    const int lo = base::ascii_hex_value(host[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The WHATWG "ends in a number" test of a host.
bool ends_in_number(std::string_view host) {
  // One trailing dot must not hide the last label: "10.0.0.1." is tested on "1", not on an empty
  // string.
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // Needed because all_of is true for an empty range, so a host such as "a.." would otherwise
  // count as a number.
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), base::ascii_is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), base::ascii_is_hex_digit);
  }
  return false;
}

// inet_pton needs a terminated string, hence the std::string. The 16-byte buffer fits the larger
// result, an IPv6 address. Shorthand such as "127.1" fails here and is caught by ends_in_number.
bool is_ip(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool has_punycode_label(std::string_view host) {
  if (!base::is_ascii(host)) return true;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.size() >= 4 && base::ascii_istarts_with(label, "xn--")) return true;
    start = end + 1;
  }
  return false;
}

void add_once(std::vector<LinkWarning>& list, LinkWarning warning) {
  if (std::find(list.begin(), list.end(), warning) == list.end()) list.push_back(warning);
}

}  // namespace

std::optional<UrlVerdict> url_verdict(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  const bool https = base::ascii_iequals(scheme, "https");
  if (!https && !base::ascii_iequals(scheme, "http")) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  // The backslash ends the authority too, as browsers read it as a slash in http URLs. When no end
  // character is found, npos keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?\\#"));
  if (has_space_or_control(authority)) return std::nullopt;

  bool user_info = false;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    user_info = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::optional<std::string_view> port;
  // An IPv6 host contains colons itself, so the port is looked for only after the bracket.
  // "[::1]:8080" closes at 4, which gives the host "::1" and the port from position 6.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  std::string decoded(host);
  if (host.find('%') != std::string_view::npos) {
    auto unescaped = percent_decode(host);
    if (!unescaped) return std::nullopt;
    decoded = std::move(*unescaped);
  }
  UrlVerdict verdict;
  verdict.host = base::unicode_lower(decoded, base::IllFormedUtf8::kKeep);
  // The repeated test is for characters hidden by escapes: "a%20b.com" passes the first one and
  // shows its space only now.
  if (verdict.host.empty() || has_space_or_control(verdict.host)) return std::nullopt;

  if (is_ip(verdict.host) || ends_in_number(verdict.host)) {
    verdict.reasons.push_back(LinkWarning::kIpHost);
  } else if (has_punycode_label(verdict.host)) {
    verdict.reasons.push_back(LinkWarning::kPunycode);
  }
  // A written default port fits only its own scheme, 443 with https and 80 with http. The
  // comparison is on text, so "0443" counts as odd, while the empty port in "a.com:" does not.
  const bool odd_port = port && !port->empty() && *port != (https ? "443" : "80");
  if (user_info || odd_port) verdict.reasons.push_back(LinkWarning::kUntrusted);
  return verdict;
}

// Every signal that is not Punycode becomes kLookalike, so several signals may collapse into one
// warning.
std::vector<LinkWarning> host_reasons(std::string_view host,
                                      const std::vector<std::string>& known_domains) {
  std::vector<LinkWarning> out;
  for (const auto& signal : mail::lookalike::host_signals(host, known_domains).signals) {
    add_once(out, std::holds_alternative<mail::lookalike::Punycode>(signal)
                      ? LinkWarning::kPunycode
                      : LinkWarning::kLookalike);
  }
  return out;
}

// All or nothing: one entry with a missing field or a wrong type makes the whole result nullopt,
// because at() and get() throw.
std::optional<std::vector<StoredLink>> read_links(std::string_view json) {
  const auto parsed = contract::parse_json(json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const auto& list = *parsed;
  std::vector<StoredLink> out;
  out.reserve(list.size());
  try {
    for (const auto& entry : list) {
      // A link number that is no unsigned 32-bit integer is no entry (never a cut-down one).
      const auto& idx = entry.at("idx");
      if (!idx.is_number_unsigned() || idx.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
      out.push_back({.idx = idx.get<std::uint32_t>(),
                     .host = entry.at("host").get<std::string>(),
                     .mismatch = entry.at("mismatch").get<bool>(),
                     .suspicious = entry.at("suspicious").get<bool>()});
      // displayUrl is part of the entry even though opening does not read it.
      (void)entry.at("displayUrl").get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

// Gathers what open_link_body needs from the database. An empty optional means no live message; an
// unset stored means that the body row, a readable list or this link number is missing. The
// account is returned so that the caller can apply may_touch, which is not done here.
std::expected<std::optional<LinkSource>, kernel::ApiError> link_source(
    const store::Connection& conn, std::int64_t message, std::uint32_t idx) {
  ORVEL_TRY(auto st,
            Sql::query(conn,
                       "SELECT m.account_id, b.links_json, m.raw_blob_id FROM v_message m\n"
                       "JOIN v_account a ON a.id = m.account_id\n"
                       "LEFT JOIN v_message_body b ON b.message_id = m.id\n"
                       "WHERE m.id = ?1 AND m.deleted_at IS NULL AND a.status != "
                       "'removing'",
                       message));
  ORVEL_TRY(bool row, Sql::step(st));
  if (!row) return std::optional<LinkSource>();
  LinkSource out;
  out.account = st.column_int64(0);
  if (!st.is_null(2)) out.raw_blob = st.column_int64(2);
  if (!st.is_null(1)) {
    if (auto links = read_links(st.column_text(1))) {
      const auto found = std::find_if(links->begin(), links->end(),
                                      [idx](const StoredLink& l) { return l.idx == idx; });
      if (found != links->end()) out.stored = *found;
    }
  }
  // Domains this account has already written to are the familiar names that host_reasons compares
  // a link's host with.
  ORVEL_TRY(auto domains, Sql::query(conn,
                                     "SELECT DISTINCT p.registrable_domain FROM v_sent_recipient s "
                                     "JOIN v_participant p ON p.id = s.participant_id\n"
                                     "WHERE s.account_id = ?1 AND p.registrable_domain IS NOT "
                                     "NULL LIMIT 5000",
                                     out.account));
  for (;;) {
    ORVEL_TRY(bool next, Sql::step(domains));
    if (!next || out.known_domains.size() >= kKnownDomainLimit) break;
    out.known_domains.push_back(domains.column_text(0));
  }
  ORVEL_TRY(auto address,
            Sql::one_text(conn, "SELECT address FROM v_account WHERE id = ?1", out.account));
  if (address) {
    if (const auto at = address->rfind('@'); at != std::string::npos) {
      out.known_domains.push_back(address->substr(at + 1));
    }
  }
  return out;
}

namespace detail {

// The links of the raw message with their texts, in the order the stored list numbers them.
std::vector<html::links::FoundLink> found_links_of_raw(std::string_view raw, bool text_links) {
  auto parsed = mail::mime::parse(raw, mail::mime::MimeLimits{67'108'864, 32, 2'000, 3});
  if (!parsed) return {};
  const auto& body = parsed->body;
  // When there is an HTML part, the renderer alone decides which links exist and in which order.
  // Changing the separators or options here could shift the numbers away from the stored ones, and
  // open_link_body would then refuse links or miss them.
  if (!body.htmls.empty()) {
    const std::string markup = base::join(body.htmls, "\n");
    const std::string text = base::join(body.texts, "\n\n");
    html::RenderInput input{.html = markup, .key = "m", .text = std::nullopt};
    if (!body.texts.empty()) input.text = text;
    return html::render::render_links(input, html::RenderOptions{});
  }
  if (!text_links || body.texts.empty()) return {};
  const std::string text = base::join(body.texts, "\n\n");
  std::vector<html::links::FoundLink> found;
  for (const auto& hit : html::linkify::find(text)) {
    found.push_back({hit.href, text.substr(hit.start, hit.end - hit.start)});
  }
  return found;
}

std::optional<LinkEntry> link_at(const std::vector<html::links::FoundLink>& found,
                                 std::uint32_t idx) {
  // Only the clicked link is analysed; its number is its place in the list.
  if (idx >= found.size()) return std::nullopt;
  return html::links::analyse(idx, found[idx].href, found[idx].text);
}

}  // namespace detail

// Analyses the whole list, where link_from_raw pays only for the wanted entry. With text_links
// false, a message without HTML yields no links.
std::vector<LinkEntry> links_of_raw(std::string_view raw, bool text_links) {
  return html::links::analyse_all(detail::found_links_of_raw(raw, text_links), 0);
}

std::optional<LinkEntry> link_from_raw(std::string_view raw, std::uint32_t idx) {
  return detail::link_at(detail::found_links_of_raw(raw, true), idx);
}

}  // namespace orvel::runtime::shell_ops

namespace orvel::runtime {
namespace {

using Links = LinkCache::Links;
using SharedLinks = std::shared_ptr<const Links>;

// release() gives up ownership, so the pool is never destroyed and no static destructor can take
// it away from a running job at exit.
asio::thread_pool& link_workers() {
  // One background thread: finding links ahead of a click never crowds out file work.
  static auto* pool = kernel::named_pool("orvel-link-scan", 1).release();
  return *pool;
}

// An estimate without allocator overhead. The result is stored in the entry, and erase subtracts
// that stored number instead of computing it anew.
std::size_t links_bytes(const Links& links) {
  std::size_t total = 0;
  for (const auto& link : links) {
    total += sizeof(html::links::FoundLink) + link.href.size() + link.text.size();
  }
  return total;
}

// One list larger than this would push every other message out.
constexpr std::size_t kLargestLinkList = LinkCache::kBytes / 4;

// Gives a finished list the same type as a pending one, so find and holds need no second case.
std::shared_future<SharedLinks> ready_links(SharedLinks links) {
  std::promise<SharedLinks> promise;
  promise.set_value(std::move(links));
  return promise.get_future().share();
}

}  // namespace

LinkCache::LinkCache(store::Db db) : db_(std::move(db)) {}

// Returns at once; the work runs on the link worker. The weak pointer keeps a queued job from
// prolonging the cache's life, and lock() holds the cache while warm runs. The cache must be owned
// by a shared_ptr, otherwise weak_from_this is empty and nothing is warmed.
void LinkCache::thread_shown(std::int64_t conversation) {
  asio::post(link_workers(), [weak = weak_from_this(), conversation] {
    if (auto self = weak.lock()) self->warm(conversation);
  });
}

// Collects the keys of the newest messages in one read, then for each puts in a pending entry and
// finds the links with the mutex released. A click meanwhile meets the pending entry and can wait
// for it instead of repeating the work. Failures stay silent, because a click can still derive the
// links itself.
void LinkCache::warm(std::int64_t conversation) {
  using Listed = std::expected<std::vector<Key>, store::StoreError>;
  auto listed = db_.read([conversation](const store::Connection& conn) -> Listed {
    // Messages without stored links have nothing a click could ask for.
    auto st = conn.prepare_cached(
        "SELECT m.id, m.raw_blob_id FROM v_message m JOIN v_account a ON a.id = m.account_id "
        "JOIN v_message_body b ON b.message_id = m.id WHERE m.conversation_id = ?1 AND "
        "m.deleted_at IS NULL AND m.raw_blob_id IS NOT NULL AND a.status != 'removing' AND "
        "b.links_json IS NOT NULL AND b.links_json != '[]' ORDER BY m.sent_at DESC, m.id DESC "
        "LIMIT ?2");
    if (!st) return std::unexpected(st.error());
    if (auto bound = st->bind(1, conversation); !bound) return std::unexpected(bound.error());
    if (auto bound = st->bind(2, static_cast<std::int64_t>(kMessagesPerThread)); !bound) {
      return std::unexpected(bound.error());
    }
    // The blob lookups start only after the statement has been stepped to its end.
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.emplace_back(st->column_int64(0), st->column_int64(1));
    }
    std::vector<Key> keys;
    for (const auto& [message, blob] : rows) {
      auto meta = store::blob::meta(conn, blob);
      if (!meta) return std::unexpected(meta.error());
      // An incomplete blob would give the links of partial bytes. The digest is part of the key,
      // so changed raw bytes lead to another entry.
      if (*meta && (*meta)->complete) keys.push_back({message, blob, (*meta)->sha256});
    }
    return keys;
  });
  if (!listed) return;
  for (const auto& key : *listed) {
    std::promise<SharedLinks> promise;
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      if (entries_.contains(key)) continue;
      // Zero bytes for now, because the size is not known yet; the entry still counts towards
      // kEntries.
      serial = insert(key, promise.get_future().share(), 0);
    }
    SharedLinks found;
    auto raw = db_.read(
        [blob = key.blob](const store::Connection& conn) { return store::blob::read(conn, blob); });
    if (raw) {
      try {
        auto links = std::make_shared<const Links>(shell_ops::detail::found_links_of_raw(
            std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), true));
        if (links_bytes(*links) <= kLargestLinkList) found = std::move(links);
      } catch (const std::exception&) {  // the click finds the link itself
      }
    }
    // Set for a null result too, and before the lock is taken: a thread may be blocked in find on
    // this future, and a promise dropped unset would make its get() throw.
    promise.set_value(found);
    std::lock_guard lock(mutex_);
    auto at = entries_.find(key);
    // While the mutex was free, the entry may have been evicted, cleared or replaced by put. If
    // this job got serial 7 and put replaced the entry as 8, adding the bytes here would count
    // them twice.
    if (at == entries_.end() || at->second.serial != serial) continue;
    if (!found) {
      erase(at);
      continue;
    }
    // Counted now that its size is known; the bounds hold again after the newest is dropped
    // at worst.
    at->second.bytes = links_bytes(*found);
    bytes_ += at->second.bytes;
    while (bytes_ > kBytes && recent_.size() > 1) erase(entries_.find(recent_.back()));
  }
}

// The caller holds mutex_. Each entry owns one node in recent_, newest first, and bytes_ is the
// sum of the entries' bytes. An equal key is erased first, since emplace would not overwrite it
// and its old node would be left over.
std::uint64_t LinkCache::insert(const Key& key, std::shared_future<SharedLinks> links,
                                std::size_t bytes) {
  if (auto present = entries_.find(key); present != entries_.end()) erase(present);
  recent_.push_front(key);
  entries_.emplace(key, Entry{std::move(links), bytes, recent_.begin(), ++serial_});
  bytes_ += bytes;
  // The last condition keeps the newest entry even when it breaks a bound alone. Evicting a
  // pending entry does not disturb its waiters, who hold their own copy of the shared future.
  while ((entries_.size() > kEntries || bytes_ > kBytes) && recent_.size() > 1) {
    erase(entries_.find(recent_.back()));
  }
  return serial_;
}

// The caller holds mutex_ and passes a valid iterator. The map entry goes last because its bytes
// and list position are read first.
void LinkCache::erase(std::map<Key, Entry>::iterator at) {
  bytes_ -= at->second.bytes;
  recent_.erase(at->second.order);
  entries_.erase(at);
}

// Null means unknown, still pending when wait is false, or a search that yielded nothing. With
// wait set it can block, so it belongs on a worker thread.
SharedLinks LinkCache::find(const Key& key, bool wait) {
  std::shared_future<SharedLinks> links;
  {
    std::lock_guard lock(mutex_);
    auto at = entries_.find(key);
    if (at == entries_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, at->second.order);
    links = at->second.links;
  }
  // Works on a copy of the future with the mutex released; waiting under the lock would hold up
  // the other users of the cache for a whole parse.
  if (!wait && links.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return nullptr;
  }
  return links.get();
}

// Replaces an entry of the same key, even a pending one; warm then notices the new serial and
// leaves the entry alone.
void LinkCache::put(const Key& key, SharedLinks links) {
  if (!links) return;
  const std::size_t bytes = links_bytes(*links);
  if (bytes > kLargestLinkList) return;
  std::lock_guard lock(mutex_);
  insert(key, ready_links(std::move(links)), bytes);
}

// True only for a finished, non-null list. The key starts from more than the message number, so
// the map is scanned; get() cannot block after the ready test.
bool LinkCache::holds(std::int64_t message) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (key.message == message &&
        entry.links.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
        entry.links.get()) {
      return true;
    }
  }
  return false;
}

std::size_t LinkCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// serial_ keeps counting: a job still running from before must not mistake a later entry with the
// same key for its own.
void LinkCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  recent_.clear();
  bytes_ = 0;
}

}  // namespace orvel::runtime

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
namespace outcome = rt::link_outcome;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::frame::Call;
using shell_ops::LinkWarning;

constexpr std::string_view kShellOps = "orvel_runtime::shell_ops";

bool same_host(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_iequals(a, b);
}

// The URL is judged anew on each call, so confirmed skips the question but not a refusal.
// kUnsupportedScheme stands for every failure of url_verdict, not only for the scheme. The shell
// gets the URL as it came in, not the lower-cased host.
asio::awaitable<ApiResult<rt::OpenLinkOutput>> open_url_body(Call<kernel::ShellHost> call,
                                                             rt::OpenUrlInput in) {
  auto verdict = shell_ops::url_verdict(in.url);
  if (!verdict) co_return outcome::Refused{LinkWarning::kUnsupportedScheme};
  if (!verdict->reasons.empty() && !in.confirmed.value_or(false)) {
    co_return outcome::NeedsConfirmation{verdict->host, verdict->reasons};
  }
  ORVEL_CO_TRY_VOID(call.service->open_url(in.url));
  co_return outcome::Opened{};
}

// The link list of the raw message: the cache's when it holds the same raw bytes (waiting for
// the background worker when it is finding them now), else parsed and rendered again here.
asio::awaitable<ApiResult<std::shared_ptr<const LinkCache::Links>>> clicked_message_links(
    const store::Db& db, std::shared_ptr<LinkCache> cache, std::optional<LinkCache::Key> key,
    std::int64_t blob) {
  using Shared = std::shared_ptr<const LinkCache::Links>;
  if (cache && key) {
    // The quick look needs no worker. Only when it fails does the blocking find go to a file
    // worker, so the coroutine's own thread is not held up. If that gives null as well, the
    // message is parsed below.
    if (auto known = cache->find(*key, false)) co_return known;
    auto waiting =
        kernel::offload(file_workers(), [cache, key = *key] { return cache->find(key, true); });
    if (auto known = co_await std::move(waiting)) co_return known;
  }
  auto raw_reading = raw_bytes(db, blob);
  ORVEL_CO_TRY(auto raw, co_await std::move(raw_reading));
  using Found = std::expected<Shared, ApiError>;
  auto deriving = kernel::offload(file_workers(), [raw = std::move(raw)]() -> Found {
    try {
      return std::make_shared<const LinkCache::Links>(shell_ops::detail::found_links_of_raw(
          std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), true));
    } catch (const std::exception&) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "link lookup failed"));
    }
  });
  ORVEL_CO_TRY(auto links, co_await std::move(deriving));
  if (cache && key) cache->put(*key, links);
  co_return links;
}

// The stored row holds a link's host but not its target, so the target is derived again from the
// raw message and must agree with that host. A mailto link then becomes a draft, while a web link
// passes the warnings and a possible question before the shell opens it.
asio::awaitable<ApiResult<rt::OpenLinkOutput>> open_link_body(Call<> call, rt::OpenLinkInput in) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  const std::int64_t message = in.message_id.value();
  auto cache = call.ctx.get<LinkCache>();
  struct Source {
    std::optional<shell_ops::LinkSource> link;
    std::optional<LinkCache::Key> key;  // the raw message's identity, when a cache is kept
  };
  auto reading = kernel::frame::read<Source>(
      *db,
      [message, idx = in.idx,
       cached = cache != nullptr](const store::Connection& conn) -> ApiResult<Source> {
        ORVEL_TRY(auto link, shell_ops::link_source(conn, message, idx));
        Source out{std::move(link), std::nullopt};
        if (!cached || !out.link || !out.link->raw_blob) return out;
        auto meta = store::blob::meta(conn, *out.link->raw_blob);
        if (!meta) return std::unexpected(store::to_api_error(meta.error()));
        if (*meta && (*meta)->complete && (*meta)->sha256 != store::blob::Digest{}) {
          out.key = LinkCache::Key{message, *out.link->raw_blob, (*meta)->sha256};
        }
        return out;
      });
  ORVEL_CO_TRY(auto read, co_await std::move(reading));
  auto& source = read.link;
  // A missing message and one the caller may not touch get the same answer, so the caller cannot
  // tell them apart.
  if (!source || !kernel::frame::may_touch(call.caller, kernel::AccountId(source->account))) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
  }
  if (!source->stored) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "link not found"));
  if (!source->raw_blob) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "message body not cached"));
  }
  auto finding = clicked_message_links(*db, cache, read.key, *source->raw_blob);
  ORVEL_CO_TRY(auto links, co_await std::move(finding));
  const auto derived = shell_ops::detail::link_at(*links, in.idx);
  // The number alone is not enough. If the raw message yields another host at 2 than the one
  // stored under 2, the two lists disagree and the link is refused, even when confirmed.
  if (!derived || !same_host(derived->host, source->stored->host)) {
    co_return outcome::Refused{LinkWarning::kUntrusted};
  }

  if (derived->kind == contract::types::body::LinkKind::kMailto) {
    ORVEL_CO_TRY(auto compose, call.ctx.service<compose::Compose>());
    auto creating = kernel::frame::write<compose::DraftRow>(
        *db, [compose, target = derived->target, account = source->account,
              filter = call.accounts](store::WriteTx& tx) {
          return compose->create_from_mailto(tx, target, account, filter);
        });
    ORVEL_CO_TRY(auto draft, co_await std::move(creating));
    // Woken only after the write has succeeded, so a failed draft causes no signal.
    compose->signals().wake();
    co_return outcome::Compose{draft.id};
  }

  auto verdict = shell_ops::url_verdict(derived->target);
  if (!verdict) co_return outcome::Refused{LinkWarning::kUnsupportedScheme};
  std::vector<LinkWarning> reasons = verdict->reasons;
  // Either side is enough to warn, and the mismatch goes to the front of the list. The host checks
  // add only reasons that are not there yet, as kPunycode can come from both sources.
  if (source->stored->mismatch || derived->mismatch) {
    reasons.insert(reasons.begin(), LinkWarning::kMismatch);
  }
  for (auto reason : shell_ops::host_reasons(verdict->host, source->known_domains)) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
      reasons.push_back(reason);
    }
  }
  if (!reasons.empty() && !in.confirmed.value_or(false)) {
    co_return outcome::NeedsConfirmation{mail::lookalike::to_unicode(verdict->host),
                                         std::move(reasons)};
  }
  ORVEL_CO_TRY(auto shell, call.ctx.service<kernel::ShellHost>());
  ORVEL_CO_TRY_VOID(shell->open_url(derived->target));
  log::info(kShellOps, "link opened", {{"message", message}, {"idx", in.idx}});
  co_return outcome::Opened{};
}

}  // namespace

void shell_open_link(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_link_body);
}
void shell_open_url(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_url_body);
}

}  // namespace orvel::runtime::ops::bodies
