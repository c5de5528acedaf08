// RuntimeImageHost: serves the images of rendered message bodies to the webview's image
// scheme. A body never names an image's real location, only a token; the host finds the
// token's source in the stored body and answers local bytes (inline parts, decoded data
// images) at once, and remote ones only through the guarded client when the window's grant
// or the sender's image policy allows them. Remote images it fetched are kept in a small
// in-memory cache.
//
//   auto host = std::make_shared<RuntimeImageHost>(db, http);
//   host->thread_shown("main", conversation);
//   auto served = co_await host->serve("main", "12-0");   // status 200, 403, 404, 415 ...
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orvel/html/image_token.h"
#include "orvel/kernel/image_host.h"
#include "orvel/kernel/safe_http.h"
#include "orvel/store/db.h"

namespace orvel::runtime::image_host {

using kernel::ApiError;
template <class T>
using ApiResult = std::expected<T, ApiError>;

// Stored by these names in sender_policy, domain_policy and the "images.default" setting.
enum class ImagePolicy : std::uint8_t { kAlways, kPrimaryOnly, kNever };
std::optional<ImagePolicy> policy_of(std::string_view name);

// What serving one token needs to know of its message.
struct Lookup {
  std::optional<html::ImageSource> source;  // none: the token is not in the body's list
  std::int64_t account = 0;
  std::int64_t conversation = 0;
  bool primary = false;  // the conversation is placed in "primary"
  bool granted = false;  // set by serve from the window's grant
  ImagePolicy default_policy = ImagePolicy::kNever;
  std::optional<ImagePolicy> sender_policy;
  std::optional<ImagePolicy> domain_policy;
};

// The message id before the token's last '-' when digits follow it and the id is positive.
std::optional<std::int64_t> token_message(std::string_view token);
// The stored image list read strictly: one unreadable entry spoils the whole list.
std::optional<std::vector<html::ImageToken>> read_tokens(std::string_view json);
// None for a missing or deleted message.
ApiResult<std::optional<Lookup>> lookup(const store::Connection& conn, std::int64_t message,
                                        std::string_view token);
// The policy decision alone: the sender's, else the domain's, else the default.
bool policy_allows(const Lookup& found);
struct LocalImage {
  std::string mime;
  std::string bytes;
};
// The stored bytes of an inline or data image; none for remote sources and missing bytes.
ApiResult<std::optional<LocalImage>> local_bytes(const store::Connection& conn,
                                                 std::int64_t message, std::string_view token,
                                                 const html::ImageSource& source);
// The file extension an image of this type opens with; none for other types.
std::optional<std::string> open_image_ext(std::string_view mime);
// "main", "print", "compose-…" and "print-…" show message images; no other window does.
bool window_shows_images(std::string_view window);

}  // namespace orvel::runtime::image_host

namespace orvel::runtime {

class RuntimeImageHost final : public kernel::ImageHost {
 public:
  static constexpr std::size_t kCacheEntries = 256;
  static constexpr std::size_t kCacheableBytes = 2'097'152;

  RuntimeImageHost(store::Db db, std::shared_ptr<kernel::SafeHttp> http);

  asio::awaitable<std::expected<kernel::ServedImage, kernel::ApiError>> serve(
      std::string window, std::string token) override;
  void grant_once(std::string_view window, kernel::MessageId message) override;
  asio::awaitable<bool> remote_allowed(std::string window, kernel::MessageId message) override;

  // The window now shows this conversation (none: it shows none, its grants go).
  void thread_shown(std::string_view window, std::optional<std::int64_t> conversation);
  void forget_window(std::string_view window);
  // Every window's grants and every cached image.
  void clear();

  // A copy of a cached remote image; the cache is not changed.
  std::optional<image_host::LocalImage> cached(std::string_view token) const;
  std::size_t cached_count() const;
  const std::shared_ptr<kernel::SafeHttp>& http() const { return http_; }

 private:
  struct WindowGrants {
    std::optional<std::int64_t> conversation;
    std::set<std::int64_t> grants;
    bool bound = false;
  };
  struct Cached {
    std::string mime;
    std::string bytes;
    std::list<std::string>::iterator order;
  };

  bool granted(std::string_view window, std::int64_t message, std::int64_t conversation);
  bool allowed(std::string_view window, std::int64_t message, image_host::Lookup& found);
  std::optional<image_host::LocalImage> cache_get(const std::string& token);
  void cache_put(const std::string& token, const std::string& mime, const std::string& bytes);

  store::Db db_;
  std::shared_ptr<kernel::SafeHttp> http_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, WindowGrants, std::less<>> windows_;
  mutable std::mutex cache_mutex_;
  std::list<std::string> recent_;  // most recent first
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace orvel::runtime
