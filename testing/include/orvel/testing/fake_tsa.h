// An RFC 3161 time-stamping authority on loopback over TLS, for the tests of whatever asks
// for time stamps: it takes the real wire form (POST application/timestamp-query) and
// answers DER TimeStampResp tokens that the openssl tool signs with a throw-away authority,
// or, when told, a token gone wrong in one way.
//
//   FakeTsa tsa(dir.path());
//   tsa.answer(FakeTsa::Answer::kWrongNonce);
//   settings.ca_file = tsa.ca_file();  post to tsa.url(); verify against tsa.signer_der() and
//   tsa.root_der().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "orvel/testing/http_server.h"

namespace orvel::testing {

class FakeTsa {
 public:
  enum class Answer : std::uint8_t {
    kGranted,       // signed by the authority whose anchors signer_der() and root_der() are
    kOtherSigner,   // signed by an unrelated authority
    kBadSignature,  // the authority's token with its signature broken
    kWrongNonce,    // a token for the same imprint and another nonce
    kWrongImprint,  // a token for another imprint and the same nonce
    kRejected,      // a status of "rejection" and no token
    kOversize,      // a body of 131,073 bytes
    kHttpError,     // status 500
  };

  // Works in `dir`. The authority's keys are made once per build tree (they take seconds).
  explicit FakeTsa(const std::filesystem::path& dir);
  ~FakeTsa();
  FakeTsa(const FakeTsa&) = delete;
  FakeTsa& operator=(const FakeTsa&) = delete;

  void answer(Answer answer);
  // "https://127.0.0.1:<port>/tsr".
  std::string url() const;
  // The certificate of the server's TLS, for the client's trust.
  std::string ca_file() const;
  // DER certificates of the stamping authority and of its root.
  std::string signer_der() const;
  std::string root_der() const;
  // Requests so far, and the content type of the last.
  int requests() const;
  std::string last_content_type() const;

 private:
  std::string reply(std::string query, const std::string& section) const;

  std::filesystem::path dir_;
  TlsFiles tls_;
  std::unique_ptr<LoopbackHttpServer> server_;
  mutable std::mutex mutex_;
  Answer answer_ = Answer::kGranted;
  int requests_ = 0;
  std::string content_type_;
};

}  // namespace orvel::testing
