// Opening links: the verdict of an address (scheme, authority, warnings), the host checks
// against the domains an account writes to, and a message link found twice, from the list
// stored with the body and again from the raw message, so the front end never hands over
// the address itself.
//
//   auto verdict = shell_ops::url_verdict("https://user@example.com:8443/");
//   // verdict->host "example.com", reasons {"untrusted"}
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/errors.h"
#include "orvel/store/db.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::html::links {
struct FoundLink;
}  // namespace orvel::html::links

namespace orvel::runtime::shell_ops {

using contract::types::runtime::LinkWarning;
using LinkEntry = contract::types::body::LinkEntry;

struct UrlVerdict {
  std::string host;  // percent-decoded, lower case, IPv6 without brackets
  std::vector<LinkWarning> reasons;
  friend bool operator==(const UrlVerdict&, const UrlVerdict&) = default;
};

// None when the text is not a well-formed absolute http or https address.
std::optional<UrlVerdict> url_verdict(std::string_view url);
// "punycode" and "lookalike" from the host's lookalike signals, each once.
std::vector<LinkWarning> host_reasons(std::string_view host,
                                      const std::vector<std::string>& known_domains);

// One entry of a body's stored link list, as far as opening reads it.
struct StoredLink {
  std::uint32_t idx = 0;
  std::string host;
  bool mismatch = false;
  bool suspicious = false;
};
// The stored link list; none when the text is not a list of link entries.
std::optional<std::vector<StoredLink>> read_links(std::string_view json);

struct LinkSource {
  std::optional<std::int64_t> raw_blob;
  std::vector<std::string> known_domains;
  std::optional<StoredLink> stored;
  std::int64_t account = 0;
};
// None for a missing or deleted message and for an account being removed.
std::expected<std::optional<LinkSource>, kernel::ApiError> link_source(
    const store::Connection& conn, std::int64_t message, std::uint32_t idx);

// Every link of the raw message, numbered as the stored list numbers them: the rendered
// HTML's anchors, else (with `text_links`) the links of the plain text.
std::vector<LinkEntry> links_of_raw(std::string_view raw, bool text_links = true);
std::optional<LinkEntry> link_from_raw(std::string_view raw, std::uint32_t idx);

}  // namespace orvel::runtime::shell_ops

namespace orvel::runtime {

// The links of the messages on screen, found again from their raw messages on a background
// worker when their thread is shown, so a click on a large newsletter needs no second parse
// of its body. An entry is keyed by the message, its raw blob and that blob's digest: a raw
// message that changed is never answered from the list of the old one. A few messages are
// kept; the least recently used goes first.
class LinkCache : public std::enable_shared_from_this<LinkCache> {
 public:
  using Links = std::vector<html::links::FoundLink>;
  static constexpr std::size_t kEntries = 32;
  static constexpr std::size_t kBytes = 16'777'216;
  // The newest messages of a shown thread whose links are found ahead of a click.
  static constexpr std::size_t kMessagesPerThread = 8;

  struct Key {
    std::int64_t message = 0;
    std::int64_t blob = 0;
    std::array<std::uint8_t, 32> digest{};
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  explicit LinkCache(store::Db db);

  // Finds the links of the conversation's newest messages in the background.
  void thread_shown(std::int64_t conversation);
  // The list of `key` when it is known; when the background worker is finding it now, waits
  // for it if `wait` (blocking: call it off the asynchronous threads), else gives none.
  std::shared_ptr<const Links> find(const Key& key, bool wait);
  void put(const Key& key, std::shared_ptr<const Links> links);
  // Whether a finished list of the message is held (under any key).
  bool holds(std::int64_t message) const;
  std::size_t size() const;
  void clear();

 private:
  struct Entry {
    std::shared_future<std::shared_ptr<const Links>> links;
    std::size_t bytes = 0;
    std::list<Key>::iterator order;
    std::uint64_t serial = 0;  // tells a replaced entry from the one a worker fills
  };

  void warm(std::int64_t conversation);
  // Under the lock: places a new entry first, then drops the oldest until the bounds hold.
  std::uint64_t insert(const Key& key, std::shared_future<std::shared_ptr<const Links>> links,
                       std::size_t bytes);
  void erase(std::map<Key, Entry>::iterator at);

  store::Db db_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::list<Key> recent_;
  std::size_t bytes_ = 0;
  std::uint64_t serial_ = 0;
};

}  // namespace orvel::runtime
