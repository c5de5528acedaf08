/*
 * Serves an update feed and its detached minisign-style signature over loopback TLS, signed by an
 * Ed25519 key made afresh for each instance. publish() signs a feed and hands the pair to serve(),
 * which takes any signature as given, so a test can also offer a mismatched one. The request
 * handlers read the feed, signature and status under the mutex that the setters take.
 */
#include "orvel/testing/fake_update_feed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "orvel/base/base64.h"

namespace orvel::testing {
namespace {

std::string raw_public(EVP_PKEY* key) {
  std::string out(32, '\0');
  std::size_t size = out.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &size);
  return out;
}

std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  std::string out(64, '\0');
  std::size_t size = out.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestSign, having no update step.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("no Ed25519 key");
  return key;
}

std::string public_line(EVP_PKEY* key, const std::string& id) {
  // The line encodes 2 + 8 + 32 = 42 bytes: algorithm tag, key id and raw key, which makes 56
  // base64 characters.
  return base::base64("Ed" + id + raw_public(key));
}

}  // namespace

struct FakeUpdateFeed::Key {
  EVP_PKEY* pkey = nullptr;
  std::string id = std::string(8, '\0');
  ~Key() { EVP_PKEY_free(pkey); }
};

FakeUpdateFeed::FakeUpdateFeed(const std::filesystem::path& dir)
    : tls_(make_self_signed_cert(dir)), key_(std::make_unique<Key>()) {
  key_->pkey = new_key();
  RAND_bytes(reinterpret_cast<unsigned char*>(key_->id.data()), 8);
  server_ = std::make_unique<LoopbackHttpServer>(tls_);
  server_->routes().Get("/pro/latest.json",
                        [this](const httplib::Request&, httplib::Response& res) {
                          // Counted before the status is looked at, so error answers count too.
                          // Fetches of the signature do not.
                          ++hits_;
                          std::lock_guard lock(mutex_);
                          res.status = status_;
                          if (status_ == 200) res.set_content(feed_, "application/json");
                        });
  server_->routes().Get("/pro/latest.json.minisig",
                        [this](const httplib::Request&, httplib::Response& res) {
                          // This route ignores status_: after answer_status(500) the feed fails
                          // but its signature is still served.
                          std::lock_guard lock(mutex_);
                          res.set_content(signature_, "text/plain");
                        });
  server_->start();
}

// Stopping the server first joins its thread while the mutex and strings the handlers use still
// exist, whatever order the members are declared in.
FakeUpdateFeed::~FakeUpdateFeed() { server_.reset(); }

std::string FakeUpdateFeed::public_key() const { return public_line(key_->pkey, key_->id); }

// Gives a well-formed key line that does not verify what sign() produces. The private half is
// freed at once, and the id is eight fixed bytes.
std::string FakeUpdateFeed::other_public_key() {
  EVP_PKEY* key = new_key();
  std::string id(8, '\x07');
  std::string line = public_line(key, id);
  EVP_PKEY_free(key);
  return line;
}

std::string FakeUpdateFeed::url() const { return server_->url("/pro/latest.json"); }

std::string FakeUpdateFeed::sign(std::string_view message, std::string_view trusted_comment,
                                 bool prehashed) const {
  std::string signed_bytes(message);
  // In prehashed mode the signature covers the 64-byte BLAKE2b-512 digest instead of the message,
  // and the tag becomes "ED" so that a verifier knows which to check.
  if (prehashed) {
    std::string digest(64, '\0');
    unsigned int size = 0;
    EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()),
               &size, EVP_blake2b512(), nullptr);
    signed_bytes = digest;
  }
  const std::string signature = ed25519_sign(key_->pkey, signed_bytes);
  // The second signature covers the raw 64 signature bytes followed by the comment text, without
  // its "trusted comment: " label. It ties the comment to this signature, so neither can be
  // swapped alone.
  const std::string global = ed25519_sign(key_->pkey, signature + std::string(trusted_comment));
  return "untrusted comment: signature from the test key\n" +
         base::base64((prehashed ? "ED" : "Ed") + key_->id + signature) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + base::base64(global) + "\n";
}

std::string FakeUpdateFeed::feed_json(std::string_view version, std::string_view platform) {
  nlohmann::json platforms = nlohmann::json::object();
  for (const char* name : {"linux-x86_64", "linux-aarch64"}) {
    if (!platform.empty() && platform != name) continue;
    platforms[name] = {{"url", std::string("https://updates.example/orvel-") +
                                   std::string(version) + "-" + name + ".tar.gz"},
                       {"signature", "c2lnbmF0dXJl"}};
  }
  // An unknown platform gets an entry of its own with a url but no signature. An empty platform
  // lists both Linux builds, and a known name lists just that one.
  if (!platform.empty() && platforms.empty()) {
    platforms[std::string(platform)] = {{"url", "https://updates.example/orvel.pkg"}};
  }
  return nlohmann::json{{"version", version},
                        {"notes", "Release " + std::string(version)},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", platforms}}
      .dump();
}

// The version in the signed comment is independent of the one inside the feed, so a test can make
// them disagree. Passing "1.2.0" appends a tab and "version:1.2.0"; an empty one leaves the field
// out.
void FakeUpdateFeed::publish(std::string feed, std::string_view signed_version, bool prehashed) {
  std::string comment = "timestamp:1\tfile:latest.json";
  if (!signed_version.empty()) comment += "\tversion:" + std::string(signed_version);
  serve(feed, sign(feed, comment, prehashed));
}

void FakeUpdateFeed::serve(std::string feed, std::string signature) {
  // Feed and signature change under one lock, so no handler sees a half-made update. Setting 200
  // also ends an earlier answer_status().
  std::lock_guard lock(mutex_);
  status_ = 200;
  feed_ = std::move(feed);
  signature_ = std::move(signature);
}

void FakeUpdateFeed::answer_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

}  // namespace orvel::testing
