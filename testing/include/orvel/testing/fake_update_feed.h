// A loopback HTTPS release feed for the updater's tests: it serves a feed and its detached
// minisign signature, signed with an Ed25519 key made when the feed is made. Tests choose
// what it answers: a signed feed, a status, a tampered or wrongly versioned signature.
//
//   FakeUpdateFeed feed(dir.path());
//   feed.publish(FakeUpdateFeed::feed_json("0.2.0"), "0.2.0");
//   options.endpoint = feed.url();           // "https://127.0.0.1:<port>/pro/latest.json"
//   options.public_key = feed.public_key();
//   options.http.ca_file = feed.tls().cert;
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvel/testing/http_server.h"
#include "orvel/testing/tls_files.h"

namespace orvel::testing {

class FakeUpdateFeed {
 public:
  explicit FakeUpdateFeed(const std::filesystem::path& dir);
  ~FakeUpdateFeed();
  FakeUpdateFeed(const FakeUpdateFeed&) = delete;
  FakeUpdateFeed& operator=(const FakeUpdateFeed&) = delete;

  // The public key as the base64 line of a minisign key file.
  std::string public_key() const;
  // The same line for another key made now (its signatures are never accepted).
  static std::string other_public_key();
  const TlsFiles& tls() const { return tls_; }
  std::string url() const;

  // A minisign signature file over `message` with this feed's key.
  std::string sign(std::string_view message, std::string_view trusted_comment,
                   bool prehashed = true) const;
  // A feed with entries for both Linux platforms (or only `platform` when given).
  static std::string feed_json(std::string_view version, std::string_view platform = {});

  // Serves `feed` signed with the trusted comment "timestamp:1 file:latest.json version:"
  // followed by `signed_version` (no version field when it is empty).
  void publish(std::string feed, std::string_view signed_version, bool prehashed = true);
  // Serves exactly these bodies (a signature that is not this feed's, for example).
  void serve(std::string feed, std::string signature);
  // Answers the feed with this status and no body (204: no update).
  void answer_status(int status);
  int feed_hits() const { return hits_; }

 private:
  struct Key;
  TlsFiles tls_;
  std::unique_ptr<Key> key_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string feed_;
  std::string signature_;
  std::atomic<int> hits_{0};
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace orvel::testing
