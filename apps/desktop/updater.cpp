// The signed release feed: minisign reading and verification with OpenSSL, the feed record,
// version order, and the back-end that checks for a newer release.
#include "updater.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "desktop_ops.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/contract/codec.h"

#ifndef ORVEL_UPDATE_PUBLIC_KEY
#define ORVEL_UPDATE_PUBLIC_KEY ""
#endif

namespace orvel::desktop::updater {
namespace updater_detail {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The returned views point into `text`, so the caller's text must outlive them. Empty lines inside
// are kept and those at the end are dropped: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit a last line with no line feed would loop forever: npos + 1 wraps to 0 and
    // nothing would be removed.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Reads N bytes with no check of its own, so callers must have proved the length first, as the 42,
// 74 and 64 byte tests in the readers do.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

// Ed25519 over `message` with a raw public key.
bool ed25519_ok(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the message goes through in one call.
  // `signature` must point to 64 readable bytes.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The result is the 64 raw digest bytes, not hex, because verify() hands them to Ed25519 as the
// message.
std::optional<std::string> blake2b512(std::string_view message) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &size, EVP_blake2b512(), nullptr) != 1 ||
      size != 64) {
    return std::nullopt;
  }
  return digest;
}

// Numbers of a version's core: digits only, no more than 18 of them.
std::optional<std::uint64_t> number(std::string_view text) {
  // Eighteen digits stay below 10^18, which fits 64 bits, so the multiplication below cannot
  // overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// `pre` holds views into the text given to read_version(), so a Version must not outlive that
// text.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string_view> pre;
};

// Empty parts are kept and the result has at least one part: "1..2" gives "1", "" and "2".
// read_version() relies on this to refuse missing numbers and identifiers.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = text.find(by);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

std::optional<Version> read_version(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  // Build metadata goes before the dash is looked for, since it may hold dashes itself:
  // "1.2.3+a-b" is plain 1.2.3, not a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    text = text.substr(0, plus);
  }
  Version v;
  const auto dash = text.find('-');
  // With no dash, npos makes this the whole text. "v1.2.3-rc.1" splits into the core 1, 2, 3 and
  // the identifiers "rc" and "1"; later dashes stay inside an identifier.
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  if (dash != std::string_view::npos) {
    // A dash with nothing after it yields one empty identifier, which the loop refuses, so
    // "1.2.3-" does not pass as 1.2.3.
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return std::nullopt;
      }
    }
  }
  return v;
}

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // A version with no pre-release part is newer than one with it when the cores match: 1.2.3 comes
  // after 1.2.3-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const auto na = number(a[i]);
    const auto nb = number(b[i]);
    if (na && nb) {
      // Numeric identifiers compare by value, so rc.10 is newer than rc.9, where a text comparison
      // would say the opposite.
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else if (const int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  // All shared identifiers are equal here, so the longer list is newer: "rc" comes before "rc.1".
  return a.size() < b.size() ? -1 : 1;
}

bool is_https(std::string_view url) {
  auto parsed = base::url::parse(url);
  return parsed && parsed->scheme == "https" && parsed->host;
}

// Only a timeout or a network failure counts as being offline; the other failures are put down to
// the endpoint.
UpdateFailureKind kind_of(const kernel::HttpFailure& failure) {
  switch (failure.kind) {
    case kernel::HttpFailureKind::kTimeout:
    case kernel::HttpFailureKind::kNetwork:
      return UpdateFailureKind::kOffline;
    default:
      return UpdateFailureKind::kEndpoint;
  }
}

// The log carries the enumerator's number, so reordering UpdateFailureKind changes what logged
// classes mean.
std::int64_t class_number(UpdateFailureKind kind) { return static_cast<std::int64_t>(kind); }

}  // namespace updater_detail

using namespace updater_detail;

std::optional<PublicKey> read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // A second line is accepted only below an untrusted comment. That comment is dropped without
  // being looked at further, as no signature covers it.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::nullopt;
  auto bytes = ops::decode_base64(base::trim_unicode_space(lines[0]), 42);
  // The 42 bytes are the two-byte algorithm mark, 8 of key id and 32 of key. The exact size is
  // what makes the fixed offsets below valid.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) return std::nullopt;
  PublicKey key;
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::optional<Signature> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  auto sig = ops::decode_base64(lines[1], 74);
  auto global = ops::decode_base64(lines[3], 64);
  // The signature line holds 2 + 8 + 64 = 74 bytes: mark, key id and signature. The global line is
  // a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  Signature out;
  // Only the case of the second letter differs: "ED" signs the BLAKE2b-512 digest of the message,
  // "Ed" the message itself.
  if (sig->starts_with("ED")) {
    out.prehashed = true;
  } else if (!sig->starts_with("Ed")) {
    return std::nullopt;
  }
  copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(out.signature, std::string_view(*sig).substr(10, 64));
  // Kept without its prefix, because verify() checks the global signature over exactly this text.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(out.global_signature, *global);
  return out;
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  // The id only tells which key was meant and proves nothing; the two signature checks below do
  // that.
  if (key.key_id != signature.key_id) return false;
  std::optional<std::string> digest;
  if (signature.prehashed) {
    digest = blake2b512(message);
    if (!digest) return false;
    // `message` now views the digest's bytes, so `digest` is declared outside this block to live
    // until the check.
    message = *digest;
  }
  if (!ed25519_ok(key.key, signature.signature.data(), message)) return false;
  // The trusted comment is signed together with the signature it travels with.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  // The signed bytes are the 64 signature bytes followed by the comment, used directly even when
  // the message was prehashed. Without this check the version in the comment could not be relied
  // on.
  return ed25519_ok(key.key, signature.global_signature.data(), global);
}

// Call it on a comment that verify() has accepted. "timestamp:1\tversion:0.2.0" gives "0.2.0"; the
// same version repeated is accepted, an empty one is not.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::optional<std::string> found;
  for (auto field : split(trusted_comment, ' ')) {
    for (auto part : split(field, '\t')) {
      if (!part.starts_with("version:")) continue;
      part.remove_prefix(8);
      // Two different versions in one comment name none.
      if (part.empty() || (found && *found != part)) return std::nullopt;
      found = std::string(part);
    }
  }
  return found;
}

std::optional<Feed> read_feed(std::string_view json) {
  // A key given twice, at any depth, makes the feed unreadable: no reading of two may win.
  const auto read = contract::from_outside_text<contract::AnyValue>(json);
  if (!read) return std::nullopt;
  const nlohmann::json& doc = read->json();
  if (!doc.is_object()) return std::nullopt;
  // The outer optional says whether the member is acceptable, the inner one whether it is there. A
  // missing or null optional member gives a filled outer and an empty inner; a wrong type empties
  // the outer and so refuses the feed.
  const auto text_at = [](const nlohmann::json& object, const char* key,
                          bool required) -> std::optional<std::optional<std::string>> {
    auto at = object.find(key);
    if (at == object.end() || at->is_null()) {
      if (required) return std::nullopt;
      return std::optional<std::string>();
    }
    if (!at->is_string()) return std::nullopt;
    return std::optional<std::string>(at->get<std::string>());
  };
  Feed feed;
  auto version = text_at(doc, "version", true);
  auto notes = text_at(doc, "notes", false);
  auto date = text_at(doc, "pub_date", false);
  // With `required` set the inner optional is filled on success, so this tests the version string
  // itself for emptiness and the double dereference below is valid.
  if (!version || !notes || !date || (*version)->empty()) return std::nullopt;
  feed.version = std::move(**version);
  feed.notes = std::move(*notes);
  feed.pub_date = std::move(*date);
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::nullopt;
  for (const auto& [name, entry] : platforms->items()) {
    // One malformed entry refuses the whole feed, even when it belongs to a platform other than
    // the running one.
    if (!entry.is_object()) return std::nullopt;
    auto url = text_at(entry, "url", true);
    auto signature = text_at(entry, "signature", false);
    if (!url || !signature) return std::nullopt;
    feed.platforms.emplace(name, PlatformEntry{std::move(**url), std::move(*signature)});
  }
  return feed;
}

// Chosen when the program is compiled, so it names the build's target.
std::optional<std::string_view> running_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return std::nullopt;
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = read_version(a);
  auto vb = read_version(b);
  if (!va || !vb) return std::nullopt;
  // The arrays compare number by number from the left: 0.10.0 is newer than 0.9.5 because 10
  // exceeds 9.
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

std::optional<std::string> endpoint(std::optional<std::string_view> candidate,
                                    const std::vector<std::string>& configured) {
  if (candidate) {
    const auto text = base::trim_unicode_space(*candidate);
    if (!text.empty()) {
      auto parsed = base::url::parse(text);
      if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
        // An unusable candidate ends in none and does not fall back to the configured list; only a
        // missing or blank one does.
        return std::nullopt;
      }
      return base::url::serialize(*parsed);
    }
  }
  if (configured.empty()) return std::nullopt;
  return configured.front();
}

std::shared_ptr<FeedUpdater> FeedUpdater::create(FeedOptions options) {
  auto key = read_public_key(options.public_key);
  if (!key) return nullptr;
  auto http = net::safe_http::SafeHttp::create(options.http);
  if (!http) return nullptr;
  if (!options.platform) {
    // Where no platform is known the option stays empty, and a check that gets as far as the
    // platform lookup ends as kEndpoint.
    if (auto running = running_platform()) options.platform = std::string(*running);
  }
  return std::shared_ptr<FeedUpdater>(new FeedUpdater(std::move(options), *key, std::move(*http)));
}

std::optional<ReleaseInfo> FeedUpdater::pending() const {
  // The copy is made under the lock, so the caller can use it while another check replaces the
  // stored release.
  std::lock_guard lock(mutex_);
  return pending_;
}

asio::awaitable<std::expected<std::optional<ReleaseInfo>, UpdateFailureKind>> FeedUpdater::check() {
  // An endpoint without a secure protocol fails before anything is sent, unlogged.
  if (!is_https(options_.endpoint)) co_return std::unexpected(UpdateFailureKind::kEndpoint);
  auto checking = check_inner();
  auto found = co_await std::move(checking);
  if (!found) {
    log::warn(kLog, "update check failed", {{"class", class_number(found.error())}});
    co_return found;
  }
  // Locked only after the last co_await: a coroutine may resume on another thread, and a mutex
  // must be unlocked by the thread that locked it.
  std::lock_guard lock(mutex_);
  // A successful check that finds nothing newer clears the earlier release, while a failed one
  // returned above and leaves it in place.
  pending_ = *found;
  co_return found;
}

// Fetches the feed and its signature, verifies the raw bytes, and only then parses, matches the
// signed version, finds the platform and compares versions. It leaves `pending_` alone; check()
// stores the result.
asio::awaitable<std::expected<std::optional<ReleaseInfo>, UpdateFailureKind>>
FeedUpdater::check_inner() {
  const auto timeout = static_cast<std::uint64_t>(options_.timeout.count());
  const auto started = std::chrono::steady_clock::now();
  auto fetching = http_.get_inner(options_.endpoint, "application/json", timeout, kMaxFeedBytes, 0);
  auto feed_bytes = co_await std::move(fetching);
  if (!feed_bytes) co_return std::unexpected(kind_of(feed_bytes.error()));
  // No content means no release is announced, so there is no body to verify and no signature is
  // fetched.
  if (feed_bytes->status == 204) co_return std::optional<ReleaseInfo>();

  // The signature shares the feed's deadline.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // With 120000 ms allowed and 30000 spent, 90000 remain. Once the time is used up 1 ms is passed,
  // since a negative rest would become a huge number in the unsigned cast below.
  const auto left =
      spent < options_.timeout ? options_.timeout - spent : std::chrono::milliseconds(1);
  auto signing = http_.get_inner(options_.endpoint + ".minisig", "*/*",
                                 static_cast<std::uint64_t>(left.count()), kMaxSignatureBytes, 0);
  auto signature_bytes = co_await std::move(signing);
  if (!signature_bytes) co_return std::unexpected(kind_of(signature_bytes.error()));

  // Nothing of the feed is read before its signature holds.
  auto signature = read_signature(signature_bytes->body);
  // Verification runs over the body exactly as received; parsing and writing it out again first
  // would change the signed bytes.
  if (!signature || !verify(key_, *signature, feed_bytes->body)) {
    co_return std::unexpected(UpdateFailureKind::kSignature);
  }
  auto feed = read_feed(feed_bytes->body);
  if (!feed) co_return std::unexpected(UpdateFailureKind::kEndpoint);
  // The texts must match exactly: "v0.2.0" against "0.2.0" fails although compare_versions() calls
  // them equal. A comment that names no version fails here too.
  if (signed_version(signature->trusted_comment) != feed->version) {
    co_return std::unexpected(UpdateFailureKind::kSignature);
  }
  // An unknown platform and one absent from the feed both become end(), so one test covers them.
  const auto entry =
      options_.platform ? feed->platforms.find(*options_.platform) : feed->platforms.end();
  if (entry == feed->platforms.end()) co_return std::unexpected(UpdateFailureKind::kEndpoint);
  // A release whose package address does not read could never be fetched: not a release.
  if (!base::url::parse(entry->second.url)) {
    co_return std::unexpected(UpdateFailureKind::kEndpoint);
  }
  // Tested alone first, so that a failed comparison below can only come from the running version,
  // which is reported as kInstall.
  if (!read_version(feed->version)) co_return std::unexpected(UpdateFailureKind::kEndpoint);
  auto order = compare_versions(feed->version, options_.current_version);
  if (!order) co_return std::unexpected(UpdateFailureKind::kInstall);
  // An equal or older release counts as nothing new: a feed at 0.2.0-rc.1 offers nothing to a
  // running 0.2.0.
  if (*order <= 0) co_return std::optional<ReleaseInfo>();
  co_return std::optional<ReleaseInfo>(ReleaseInfo{feed->version, feed->notes});
}

asio::awaitable<std::expected<void, UpdateFailureKind>> FeedUpdater::install(
    runtime::updates::InstallProgress progress) {
  // Releases the callback at once, as no progress will be reported.
  progress = nullptr;
  const auto release = pending();
  if (!release) co_return std::unexpected(UpdateFailureKind::kEndpoint);
  // The system's package manager installs releases; there is no package to fetch here.
  log::warn(kLog, "update install failed",
            {{"class", class_number(UpdateFailureKind::kInstall)}, {"version", release->version}});
  co_return std::unexpected(UpdateFailureKind::kInstall);
}

void FeedUpdater::restart() {
  log::info(kLog, "restart not offered: the package manager installs updates");
}

std::shared_ptr<runtime::updates::UpdateBackend> create() {
  const std::string_view key = ORVEL_UPDATE_PUBLIC_KEY;
  if (key.empty()) return nullptr;
  // The built-in address goes in as the candidate with no configured list behind it, so one that
  // does not parse leaves no back-end at all.
  auto chosen = endpoint(kEndpoint, {});
  if (!chosen) return nullptr;
  // Fields not set here keep their defaults: the running application's version, the 120 s timeout
  // and the client's own settings. The platform is filled in by FeedUpdater::create().
  FeedOptions options;
  options.endpoint = std::move(*chosen);
  options.public_key = std::string(key);
  auto backend = FeedUpdater::create(std::move(options));
  if (!backend) log::warn(kLog, "update key does not read; updates are off");
  return backend;
}

}  // namespace orvel::desktop::updater
