// The image host: per-window grants, the sender's image policy, local bytes from the store,
// remote bytes through the guarded client and a bounded cache of what was fetched.
#include "orvel/runtime/image_host.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/json_int.h"
#include "orvel/html/render.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/sqlx.h"
#include "settings/settings.h"

namespace orvel::runtime::image_host {
namespace {

using Sql = store::Sqlx<&store::to_api_error>;

// Empty text is false, so a token part that is missing counts as malformed. Signs are refused here
// as well, which matters because from_chars would itself accept a leading minus.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A null column and a name policy_of does not know both come out as none, so policy_allows moves
// on to the next broader policy instead of failing the lookup.
std::optional<ImagePolicy> stored_policy(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return policy_of(st.column_text(column));
}

// The caller must already be inside a reader job, since the whole blob is read through its
// connection. A failed read is an error here, not an absent image.
ApiResult<std::string> blob_text(const store::Connection& conn, std::int64_t blob) {
  auto bytes = store::blob::read(conn, blob);
  if (!bytes) return std::unexpected(store::to_api_error(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

// The decoded-image entry of the body for the token: its type and blob.
std::optional<std::pair<std::string, std::int64_t>> image_blob(const store::Connection& conn,
                                                               std::int64_t message,
                                                               std::string_view token) {
  // A failed query and a missing value are both treated as no entry, so callers go on to their own
  // fallback or answer none.
  auto text = Sql::one_text(
      conn, "SELECT image_blobs_json FROM v_message_body WHERE message_id = ?1", message);
  if (!text || !*text) return std::nullopt;
  // With exceptions switched off, bad JSON yields a discarded value, which the array test below
  // turns into none.
  const auto list = nlohmann::json::parse(**text, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (const auto& entry : list) {
    // Each entry is checked before its token is compared, so an ill-formed entry ends the search
    // with none even when a matching one follows it. Entries are taken in order and the first
    // match wins.
    if (!entry.is_object()) return std::nullopt;
    const auto t = entry.find("token");
    const auto mime = entry.find("mime");
    const auto blob = entry.find("blob");
    const auto id = blob == entry.end() ? std::nullopt : contract::json_i64(*blob);
    if (t == entry.end() || !t->is_string() || mime == entry.end() || !mime->is_string() || !id) {
      return std::nullopt;
    }
    if (t->get<std::string>() == token) return std::pair(mime->get<std::string>(), *id);
  }
  return std::nullopt;
}

ApiResult<std::optional<LocalImage>> cid_bytes(const store::Connection& conn, std::int64_t message,
                                               std::string_view token, std::string_view cid) {
  // Angle brackets are stripped from both sides of the comparison: here in code, and by trim in
  // the query. A reference of "<logo@x>" becomes "logo@x" and matches a stored id with or without
  // brackets. Text of nothing but brackets has no first position, hence the npos case.
  const auto first = cid.find_first_not_of("<>");
  const auto last = cid.find_last_not_of("<>");
  const std::string key(first == std::string_view::npos ? std::string_view{}
                                                        : cid.substr(first, last - first + 1));
  // An attachment whose bytes are not stored has a null blob_id and is passed over. When several
  // share a content id, the lowest attachment id is taken, so repeated requests get the same
  // image.
  ORVEL_TRY(auto st, Sql::query(conn,
                                "SELECT blob_id, mime_sniffed, mime_declared FROM v_attachment "
                                "WHERE message_id = ?1 AND blob_id IS NOT NULL "
                                "AND trim(content_id, '<>') = ?2 ORDER BY id LIMIT 1",
                                message, key));
  ORVEL_TRY(bool row, Sql::step(st));
  if (row) {
    // The sniffed type wins over the declared one. With neither, the type stays empty, and
    // image_reply then answers 415 because it lacks the "image/" prefix.
    std::string mime;
    if (!st.is_null(1)) {
      mime = st.column_text(1);
    } else if (!st.is_null(2)) {
      mime = st.column_text(2);
    }
    const std::int64_t blob = st.column_int64(0);
    ORVEL_TRY(auto bytes, blob_text(conn, blob));
    return LocalImage{std::move(mime), std::move(bytes)};
  }
  // No stored attachment carries this id, so the body's own list of decoded images is tried by
  // token before giving up.
  auto entry = image_blob(conn, message, token);
  if (!entry) return std::optional<LocalImage>();
  ORVEL_TRY(auto bytes, blob_text(conn, entry->second));
  return LocalImage{std::move(entry->first), std::move(bytes)};
}

// Looks in the body's list first and then for a blob filed under the token itself. In both cases
// an empty stored type is replaced by the one named in the data source.
ApiResult<std::optional<LocalImage>> data_bytes(const store::Connection& conn, std::int64_t message,
                                                std::string_view token,
                                                const html::DataImage& source) {
  if (auto entry = image_blob(conn, message, token)) {
    ORVEL_TRY(auto bytes, blob_text(conn, entry->second));
    return LocalImage{entry->first.empty() ? source.mime : std::move(entry->first),
                      std::move(bytes)};
  }
  const std::string kind = "img:" + std::string(token);
  // A blob's kind is the key alone or the key, a bar and the type: for token "42-0", either
  // "img:42-0" or "img:42-0|image/png". Requiring the bar keeps "img:42-0" from matching
  // "img:42-01". Blobs in any state other than complete are ignored.
  ORVEL_TRY(auto st, Sql::query(conn,
                                "SELECT id, kind FROM v_blob WHERE (kind = ?1 OR kind LIKE ?1 || "
                                "'|%') AND state = 'complete' LIMIT 1",
                                kind));
  ORVEL_TRY(bool row, Sql::step(st));
  if (!row) return std::optional<LocalImage>();
  const std::int64_t blob = st.column_int64(0);
  const std::string stored = st.column_text(1);
  const auto bar = stored.find('|');
  // From "img:42-0|image/png" this takes "image/png"; without a bar the type is empty and the next
  // line falls back to the source's.
  std::string mime = bar == std::string::npos ? std::string() : stored.substr(bar + 1);
  if (mime.empty()) mime = source.mime;
  ORVEL_TRY(auto bytes, blob_text(conn, blob));
  return LocalImage{std::move(mime), std::move(bytes)};
}

}  // namespace

// Names are matched exactly, including case. An unknown name gives none rather than a default,
// leaving the fallback to the caller.
std::optional<ImagePolicy> policy_of(std::string_view name) {
  if (name == "always") return ImagePolicy::kAlways;
  if (name == "primary_only") return ImagePolicy::kPrimaryOnly;
  if (name == "never") return ImagePolicy::kNever;
  return std::nullopt;
}

// A token is a message id, a dash and a run of digits, and the last dash is the divider. "42-3"
// gives 42; "42-" and "42" give none. "-42-3" parses its sign but is refused with zero, since ids
// must be positive.
std::optional<std::int64_t> token_message(std::string_view token) {
  const auto dash = token.rfind('-');
  if (dash == std::string_view::npos || !all_digits(token.substr(dash + 1))) return std::nullopt;
  std::string_view id = token.substr(0, dash);
  bool negative = false;
  // from_chars does not accept a plus sign, so the sign is taken off by hand; the digit test that
  // follows then also rejects a second sign.
  if (!id.empty() && (id.front() == '+' || id.front() == '-')) {
    negative = id.front() == '-';
    id.remove_prefix(1);
  }
  if (!all_digits(id)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // Digits too many for 64 bits set an error code here, so an oversized id is refused instead of
  // wrapping.
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  if (negative || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::vector<html::ImageToken>> read_tokens(std::string_view json) {
  return html::image_tokens_from_text(json);
}

ApiResult<std::optional<Lookup>> lookup(const store::Connection& conn, std::int64_t message,
                                        std::string_view token) {
  // The left join keeps a message that has no body row: it is found, with no source. A deleted or
  // unknown message gives no lookup at all.
  ORVEL_TRY(auto st, Sql::query(conn,
                                "SELECT m.account_id, b.image_tokens_json, m.from_participant, "
                                "m.conversation_id FROM v_message m LEFT JOIN v_message_body b ON "
                                "b.message_id = m.id WHERE m.id = ?1 AND m.deleted_at IS NULL",
                                message));
  ORVEL_TRY(bool row, Sql::step(st));
  if (!row) return std::optional<Lookup>();
  Lookup found;
  found.account = st.column_int64(0);
  found.conversation = st.column_int64(3);
  if (!st.is_null(1)) {
    if (auto tokens = read_tokens(st.column_text(1))) {
      for (auto& entry : *tokens) {
        if (entry.token == token) {
          found.source = std::move(entry.source);
          break;
        }
      }
    }
  }
  if (!st.is_null(2)) {
    const std::int64_t sender = st.column_int64(2);
    ORVEL_TRY(auto sp,
              Sql::query(conn, "SELECT image_policy FROM v_sender_policy WHERE participant_id = ?1",
                         sender));
    ORVEL_TRY(bool has_sender, Sql::step(sp));
    if (has_sender) found.sender_policy = stored_policy(sp, 0);
    // The registrable domain is preferred, so a policy kept for example.com also covers a sender
    // at mail.example.com when that column is filled. The address's own domain is used only when
    // it is null.
    ORVEL_TRY(auto dp,
              Sql::query(conn,
                         "SELECT d.image_policy FROM v_participant p JOIN v_domain_policy d "
                         "ON d.domain = COALESCE(p.registrable_domain, p.domain) "
                         "WHERE p.id = ?1",
                         sender));
    ORVEL_TRY(bool has_domain, Sql::step(dp));
    if (has_domain) found.domain_policy = stored_policy(dp, 0);
  }
  ORVEL_TRY(auto placement,
            Sql::one_text(conn, "SELECT placement FROM v_conv_index WHERE conversation_id = ?1",
                          found.conversation));
  found.primary = placement && *placement == "primary";
  ORVEL_TRY(auto setting, settings::effective(conn, "images.default", found.account));
  // An unknown name in the setting falls to never, the strictest choice. A setting that is not a
  // string leaves the default Lookup was built with.
  if (setting.is_string()) {
    found.default_policy = policy_of(setting.get<std::string>()).value_or(ImagePolicy::kNever);
  }
  return found;
}

// The most specific policy decides alone: sender, then domain, then default. A sender set to never
// is refused even when its domain is set to always. Window grants are not considered here;
// allowed() adds those.
bool policy_allows(const Lookup& found) {
  const ImagePolicy policy =
      found.sender_policy.value_or(found.domain_policy.value_or(found.default_policy));
  switch (policy) {
    case ImagePolicy::kAlways:
      return true;
    case ImagePolicy::kPrimaryOnly:
      return found.primary;
    case ImagePolicy::kNever:
      return false;
  }
  return false;
}

// Remote sources give none: their bytes come from the network, which serve() handles outside the
// reader job.
ApiResult<std::optional<LocalImage>> local_bytes(const store::Connection& conn,
                                                 std::int64_t message, std::string_view token,
                                                 const html::ImageSource& source) {
  if (const auto* cid = std::get_if<html::CidImage>(&source)) {
    return cid_bytes(conn, message, token, cid->content_id);
  }
  if (const auto* data = std::get_if<html::DataImage>(&source)) {
    return data_bytes(conn, message, token, *data);
  }
  return std::optional<LocalImage>();
}

std::optional<std::string> open_image_ext(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/pjpeg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/bmp", "bmp"},
      {"image/tiff", "tiff"},
      {"image/heic", "heic"},
  }};
  // Case and surrounding space are ignored, so " IMAGE/PJPEG " gives "jpg". The rest must match a
  // listed type in full; a type followed by parameters gives none.
  const std::string lowered = base::ascii_lower(base::trim_unicode_space(mime));
  for (const auto& [type, ext] : kTypes) {
    if (lowered == type) return std::string(ext);
  }
  return std::nullopt;
}

bool window_shows_images(std::string_view window) {
  return window == "main" || window == "print" || window.starts_with("compose-") ||
         window.starts_with("print-");
}

}  // namespace orvel::runtime::image_host

namespace orvel::runtime {
namespace {

using image_host::LocalImage;
using kernel::ServedImage;
using Served = std::expected<ServedImage, kernel::ApiError>;

ServedImage refusal(std::uint16_t status) { return ServedImage{"text/plain", {}, status}; }

// Every successful answer passes through here, so bytes whose type lacks the "image/" prefix are
// refused with 415 whichever source they came from.
ServedImage image_reply(std::string mime, std::string bytes) {
  if (!mime.starts_with("image/")) return refusal(415);
  return ServedImage{std::move(mime), std::move(bytes), 200};
}

// The guarded fetch's failure kinds, in their fixed order, as scheme statuses.
std::uint16_t failure_status(kernel::HttpFailureKind kind) {
  // Indexed by the numeric value of the kind, so this order must follow the enum: value 2 answers
  // 504. A value past the end answers 502, which means a kind inserted in the middle would
  // silently shift the statuses after it.
  static constexpr std::array<std::uint16_t, 8> kStatus = {403, 413, 504, 502, 415, 403, 502, 502};
  const auto i = static_cast<std::size_t>(kind);
  return i < kStatus.size() ? kStatus[i] : 502;
}

}  // namespace

// The client may be null; serve() then answers 502 for a remote image that is not cached.
RuntimeImageHost::RuntimeImageHost(store::Db db, std::shared_ptr<kernel::SafeHttp> http)
    : db_(std::move(db)), http_(std::move(http)) {}

// This is more than a test: asking about a message of another conversation resets an unbound
// window's record. With grants held for conversation 7, a request from conversation 8 leaves the
// record at 8 with no grants, and going back to 7 needs a new grant. A record without a
// conversation is judged by message id alone.
bool RuntimeImageHost::granted(std::string_view window, std::int64_t message,
                               std::int64_t conversation) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(window);
  if (found == windows_.end()) return false;
  WindowGrants& record = found->second;
  if (record.conversation && *record.conversation != conversation) {
    // A bound window keeps following its own conversation; an unbound one moves on.
    if (!record.bound) record = WindowGrants{conversation, {}, false};
    return false;
  }
  return record.grants.contains(message);
}

bool RuntimeImageHost::allowed(std::string_view window, std::int64_t message,
                               image_host::Lookup& found) {
  // Called before the policy is consulted, and not skipped when the policy allows, because
  // granted() also moves an unbound window's record on to the conversation now asked about.
  found.granted = granted(window, message, found.conversation);
  return found.granted || image_host::policy_allows(found);
}

std::optional<LocalImage> RuntimeImageHost::cache_get(const std::string& token) {
  std::lock_guard lock(cache_mutex_);
  auto hit = cache_.find(token);
  if (hit == cache_.end()) return std::nullopt;
  // Splicing moves the list node to the front without invalidating iterators, so the position
  // stored in the cache entry stays good.
  recent_.splice(recent_.begin(), recent_, hit->second.order);
  return LocalImage{hit->second.mime, hit->second.bytes};
}

void RuntimeImageHost::cache_put(const std::string& token, const std::string& mime,
                                 const std::string& bytes) {
  std::lock_guard lock(cache_mutex_);
  // Two requests for one token can both miss and both fetch, so the token may already be here. Its
  // list node goes first, while the entry holding the iterator still exists; otherwise the token
  // would be listed twice.
  if (auto present = cache_.find(token); present != cache_.end()) {
    recent_.erase(present->second.order);
    cache_.erase(present);
  }
  // Evicts from the least recently used end until there is room for one more, so the count never
  // exceeds kCacheEntries. The map entry is erased before the list node because the node holds the
  // key.
  while (cache_.size() >= kCacheEntries && !recent_.empty()) {
    cache_.erase(recent_.back());
    recent_.pop_back();
  }
  // The list node must exist before the entry, which stores its position.
  recent_.push_front(token);
  cache_.emplace(token, Cached{mime, bytes, recent_.begin()});
}

// Unlike cache_get, this leaves the recency order alone, so looking does not affect what is
// evicted next.
std::optional<LocalImage> RuntimeImageHost::cached(std::string_view token) const {
  std::lock_guard lock(cache_mutex_);
  auto hit = cache_.find(std::string(token));
  if (hit == cache_.end()) return std::nullopt;
  return LocalImage{hit->second.mime, hit->second.bytes};
}

std::size_t RuntimeImageHost::cached_count() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

// Cheap checks on window and token come first, then one store read. Local images are answered
// without consulting grants or policy; those govern remote images only.
asio::awaitable<Served> RuntimeImageHost::serve(std::string window, std::string token) {
  if (!image_host::window_shows_images(window)) co_return refusal(403);
  const auto message = image_host::token_message(token);
  if (!message) co_return refusal(404);
  // A local image's bytes come in the same read as its lookup: one hand-off to the reader
  // pool per image, of the twenty or so a message view asks for at once.
  struct Found {
    std::optional<image_host::Lookup> lookup;
    std::optional<LocalImage> local;
  };
  auto looking = kernel::frame::read<Found>(
      db_, [message = *message, token](const store::Connection& conn) -> kernel::ApiResult<Found> {
        Found out;
        ORVEL_TRY(out.lookup, image_host::lookup(conn, message, token));
        if (out.lookup && out.lookup->source &&
            !std::holds_alternative<html::RemoteImage>(*out.lookup->source)) {
          ORVEL_TRY(out.local, image_host::local_bytes(conn, message, token, *out.lookup->source));
        }
        return out;
      });
  ORVEL_CO_TRY(auto read, co_await std::move(looking));
  auto& found = read.lookup;
  if (!found || !found->source) co_return refusal(404);

  // Points into the read result held in this coroutine's frame, so it stays valid across the fetch
  // below as long as that result is not moved from.
  const auto* remote = std::get_if<html::RemoteImage>(&*found->source);
  if (!remote) {
    if (!read.local) co_return refusal(404);
    co_return image_reply(std::move(read.local->mime), std::move(read.local->bytes));
  }

  // Must precede the cache lookup: the cache is keyed by token alone and shared by all windows, so
  // a hit says nothing about whether this window may show the image.
  if (!allowed(window, *message, *found)) co_return refusal(403);
  if (auto hit = cache_get(token)) {
    co_return image_reply(std::move(hit->mime), std::move(hit->bytes));
  }
  if (!http_) co_return refusal(502);
  auto fetching = http_->get_image(remote->url);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return refusal(failure_status(fetched.error().kind));
  if (!fetched->content_type || !fetched->content_type->starts_with("image/")) {
    co_return refusal(415);
  }
  // A larger body is still served, just fetched again next time. The put comes before the reply
  // because the reply moves the type and body away.
  if (fetched->body.size() <= kCacheableBytes) {
    cache_put(token, *fetched->content_type, fetched->body);
  }
  co_return image_reply(std::move(*fetched->content_type), std::move(fetched->body));
}

void RuntimeImageHost::grant_once(std::string_view window, kernel::MessageId message) {
  std::optional<std::int64_t> conversation;
  // The store is read before the lock is taken, so other windows do not wait on it. A failed read
  // leaves the conversation unknown.
  auto read = queries::conversation_of_message(db_, message.value());
  if (read && *read) conversation = **read;

  std::lock_guard lock(windows_mutex_);
  WindowGrants& record = windows_[std::string(window)];
  // A grant for the recorded conversation is added to those present. For another or unknown one,
  // an unbound window starts afresh with this grant alone, while a window bound by thread_shown
  // ignores it.
  if (record.conversation) {
    if (conversation && *conversation == *record.conversation) {
      record.grants.insert(message.value());
    } else if (!record.bound) {
      record = WindowGrants{conversation, {}, false};
      record.grants.insert(message.value());
    }
    return;
  }
  // The record had no conversation until now. Adopting one drops grants made without it, so the
  // insert must come after.
  if (conversation) record = WindowGrants{conversation, {}, false};
  record.grants.insert(message.value());
}

asio::awaitable<bool> RuntimeImageHost::remote_allowed(std::string window,
                                                       kernel::MessageId message) {
  if (!image_host::window_shows_images(window)) co_return false;
  auto looking = kernel::frame::read<std::optional<image_host::Lookup>>(
      db_, [id = message.value()](const store::Connection& conn) {
        // No particular image is wanted: allowed() reads the conversation, policies and placement,
        // and never the source.
        return image_host::lookup(conn, id, "");
      });
  auto found = co_await std::move(looking);
  // A failed read and a message not found both count as not allowed.
  if (!found || !*found) co_return false;
  co_return allowed(window, message.value(), **found);
}

void RuntimeImageHost::thread_shown(std::string_view window,
                                    std::optional<std::int64_t> conversation) {
  std::lock_guard lock(windows_mutex_);
  if (!conversation) {
    if (auto found = windows_.find(window); found != windows_.end()) windows_.erase(found);
    return;
  }
  WindowGrants& record = windows_[std::string(window)];
  // Showing the same conversation again keeps its grants, including those made before the window
  // was bound; a different one starts with none. Binding then stops grant_once and granted from
  // moving the record elsewhere.
  if (record.conversation != conversation) record = WindowGrants{conversation, {}, false};
  record.bound = true;
}

void RuntimeImageHost::forget_window(std::string_view window) {
  std::lock_guard lock(windows_mutex_);
  if (auto found = windows_.find(window); found != windows_.end()) windows_.erase(found);
}

// The two locks are taken one after the other and never held together. The cache map and its
// recency list are emptied under one lock, since each entry points into the list.
void RuntimeImageHost::clear() {
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
  recent_.clear();
}

}  // namespace orvel::runtime
