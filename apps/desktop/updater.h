// The update back-end of the desktop: it reads the signed release feed and tells the runtime
// whether a newer release exists. Installing stays with the system's package manager: an
// install downloads nothing and fails as an install that could not be done, so the update
// status says so ("error" phase) while the found release stays known. The feed is fetched over
// https only through the guarded client; its detached minisign signature (the feed URL with
// ".minisig" appended) must verify against the public key built in, and the signature's trusted
// comment must name the announced version
// ("version:0.2.0" among its fields).
//
//   auto backend = updater::create();          // none when this build has no update key
//   builder.update_backend = backend;
//   auto found = co_await backend->check();   // none, a newer release, or a failure kind
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/net/safe_http.h"
#include "orvel/runtime/shell_configuration.h"
#include "orvel/runtime/updates.h"

namespace orvel::desktop::updater {

using runtime::updates::ReleaseInfo;
using runtime::updates::UpdateFailureKind;

inline constexpr std::string_view kLog = "orvel_desktop::updater";
// Where the release feed of this build lives.
inline constexpr std::string_view kEndpoint = "https://updates.orvel.app/pro/latest.json";
inline constexpr std::chrono::milliseconds kTimeout{120'000};
inline constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = 16 << 10;

// ---- minisign ------------------------------------------------------------------------------

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the message is hashed with BLAKE2b-512 first
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key: its base64 line alone, or the key file (an "untrusted comment:" line first).
[[nodiscard]] std::optional<PublicKey> read_public_key(std::string_view text);
// A signature file: untrusted comment, signature line, "trusted comment: " line, global
// signature line.
[[nodiscard]] std::optional<Signature> read_signature(std::string_view text);
// Whether `signature` is the key's, over `message` and over its trusted comment.
[[nodiscard]] bool verify(const PublicKey& key, const Signature& signature,
                          std::string_view message);
// The value of the "version:" field of a trusted comment (fields split by blanks or tabs).
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

// ---- the feed ------------------------------------------------------------------------------

struct PlatformEntry {
  std::string url;
  std::optional<std::string> signature;
  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry, std::less<>> platforms;
  friend bool operator==(const Feed&, const Feed&) = default;
};

// {"version", "notes"?, "pub_date"?, "platforms": {name: {"url", "signature"?}}}; none for
// anything else.
[[nodiscard]] std::optional<Feed> read_feed(std::string_view json);
// "linux-x86_64" or "linux-aarch64"; none on other machines.
[[nodiscard]] std::optional<std::string_view> running_platform();
// Semantic versions ("1.2.3", "v1.2.3-rc.1", build metadata ignored): below zero when `a` is
// older than `b`, zero when equal, above zero when newer; none when either does not read.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);
// A non-blank candidate is used alone (http or https, compared after parsing; none for any
// other scheme or for text that is not a URL); otherwise the first configured endpoint.
[[nodiscard]] std::optional<std::string> endpoint(std::optional<std::string_view> candidate,
                                                  const std::vector<std::string>& configured);

// ---- the back-end --------------------------------------------------------------------------

struct FeedOptions {
  std::string endpoint = std::string(kEndpoint);
  std::string public_key;  // the minisign key text
  std::string current_version = runtime::app_version();
  std::optional<std::string> platform;  // running_platform() when none
  net::safe_http::SafeHttpConfig http;
  std::chrono::milliseconds timeout = kTimeout;
};

class FeedUpdater final : public runtime::updates::UpdateBackend {
 public:
  // None when the key does not read or the guarded client cannot be made.
  static std::shared_ptr<FeedUpdater> create(FeedOptions options);

  asio::awaitable<std::expected<std::optional<ReleaseInfo>, UpdateFailureKind>> check() override;
  // Nothing is ever installed here: with nothing pending the feed gave nothing to install
  // (kEndpoint); otherwise the package manager's work is not ours (kInstall, logged).
  asio::awaitable<std::expected<void, UpdateFailureKind>> install(
      runtime::updates::InstallProgress progress) override;
  // Never asked for: no install ever ends ready.
  void restart() override;
  std::optional<std::string> version() const override { return options_.current_version; }

  // The release the last successful check found.
  [[nodiscard]] std::optional<ReleaseInfo> pending() const;

 private:
  FeedUpdater(FeedOptions options, PublicKey key, net::safe_http::SafeHttp http)
      : options_(std::move(options)), key_(key), http_(std::move(http)) {}
  asio::awaitable<std::expected<std::optional<ReleaseInfo>, UpdateFailureKind>> check_inner();

  FeedOptions options_;
  PublicKey key_;
  net::safe_http::SafeHttp http_;
  mutable std::mutex mutex_;
  std::optional<ReleaseInfo> pending_;
};

// The application's back-end: the built-in endpoint and key, the running version, the
// guarded client's fixed settings. None when this build was configured without a key.
[[nodiscard]] std::shared_ptr<runtime::updates::UpdateBackend> create();

}  // namespace orvel::desktop::updater
