// RFC 3161 time-stamp tokens (a CMS SignedData over a TSTInfo) and the X.509
// certificates their check needs, read strictly over borrowed bytes, and the check that
// a token was signed by one pinned time-stamping certificate chaining to a pinned root.
//
//   auto token = cms::read_token(answer);            // or VerifyFailure::kNotGranted, ...
//   auto ms = cms::verify_core(token_bytes, data, signer_der, {}, root_der);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::net::tsa::cms {

enum class Hash : std::uint8_t { kSha256 = 0, kSha384 = 1, kSha512 = 2 };

// SHA-256, SHA-384 or SHA-512 of `data`.
std::string digest(Hash hash, std::string_view data);

enum class VerifyFailure : std::uint8_t {
  kMalformed = 0,
  kNotGranted = 1,
  kImprint = 2,
  kSignature = 3,
  kChain = 4,
};

// "malformed", "not_granted", "imprint", "signature", "chain".
std::string_view log_name(VerifyFailure failure);

struct TstInfo {
  Hash hash = Hash::kSha256;
  std::string_view hash_oid;  // the OID's content bytes
  std::string_view hashed_message;
  std::int64_t gen_time_ms = 0;
  std::optional<std::string_view> nonce;  // INTEGER content bytes
};

struct SignerInfo {
  // issuerAndSerialNumber (issuer Name's whole encoding, serial content) or a key id.
  std::optional<std::pair<std::string_view, std::string_view>> issuer_serial;
  std::optional<std::string_view> key_id;
  Hash digest = Hash::kSha256;
  std::string_view signed_attrs_whole;
  std::string_view signed_attrs_content;
  std::string_view signature_oid;
  std::string_view signature_algorithm;  // the AlgorithmIdentifier's content
  std::string_view signature;
};

struct Token {
  std::string_view econtent;  // the DER of the TSTInfo
  TstInfo tst;
  SignerInfo signer;
};

// A TimeStampResp (granted or granted with modifications) or a bare token.
std::expected<Token, VerifyFailure> read_token(std::string_view bytes);

struct Certificate {
  std::string_view tbs;                  // the whole TBSCertificate, the signed message
  std::string_view signature_algorithm;  // AlgorithmIdentifier content
  std::string_view signature;            // BIT STRING content after the unused-bits byte
  std::string_view serial;
  std::string_view issuer;  // whole Name encodings
  std::string_view subject;
  std::int64_t not_before = 0;  // seconds since 1970
  std::int64_t not_after = 0;
  std::string_view spki;           // the whole SubjectPublicKeyInfo
  std::string_view key_algorithm;  // its AlgorithmIdentifier content
  std::string_view key_oid;
  std::string_view key;
  std::optional<std::string_view> key_id;
  bool has_key_usage = false;
  std::uint16_t key_usage = 0;  // bit n = RFC 5280 bit n
  bool ca = false;
  std::optional<std::vector<std::string_view>> extended_key_usage;
};

std::optional<Certificate> read_certificate(std::string_view bytes);

// Parses a GeneralizedTime of a token (fractions allowed) into milliseconds.
std::optional<std::int64_t> gen_time_ms(std::string_view text);

// Whether `signature` over `message` verifies with the key of `spki` under the
// algorithm identifier content `algorithm`, by the fixed set of supported pairs.
bool verify_signature(std::string_view message, std::string_view signature, std::string_view spki,
                      std::string_view key_algorithm, std::string_view algorithm);

// The token's generation time in milliseconds, or why it was refused.
std::expected<std::int64_t, VerifyFailure> verify_core(
    std::string_view token, std::string_view data, std::string_view signer,
    const std::vector<std::string>& intermediates, std::string_view root);

}  // namespace orvel::net::tsa::cms
