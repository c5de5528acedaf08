// The time-stamp check: imprint, signer identity, signed attributes, signature, the
// signer's time-stamping use and validity, and a chain of at most five intermediates to
// the pinned root. Signatures verify only under the fixed set of algorithm pairs below;
// an algorithm the crypto library cannot check (ML-DSA under OpenSSL 3.0) never verifies.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "orvel/net/tsa_cms.h"
#include "orvel/net/tsa_der.h"
#include "tsa_oids.h"

namespace orvel::net::tsa::cms {
namespace {

// Decides whether a time-stamp token holds for given data under a pinned signer and root.
// verify_core() runs the checks in sequence and stops at the first failure, whose kind it returns;
// on success it returns the token's time. Signatures on the token and on certificates both go
// through verify_signature(), which picks rows from algorithm_pairs() by exact bytes and lets
// check() call OpenSSL. Validity periods are tested at the stamped time rather than the current
// time.
enum class Scheme { kEcdsa, kEd25519, kRsaPss, kRsaPkcs1, kUnsupported };

// Both algorithms are the DER content of an AlgorithmIdentifier, without the SEQUENCE header, so
// they compare directly with what the certificate and token readers keep. md is null where the
// scheme takes no separate hash.
struct AlgorithmPair {
  std::string key_algorithm;
  std::string signature_algorithm;
  Scheme scheme;
  const EVP_MD* (*md)();
};

std::string oid(std::string_view content) { return der::write(der::kOid, content); }
std::string with_null(std::string_view oid_content) {
  return oid(oid_content) + std::string("\x05\x00", 2);
}

// Builds the one PSS spelling that is accepted for each hash: the same hash for message and mask,
// and a salt as long as the digest. The trailer field is left out, since DER omits default values.
// Another salt length gives other bytes and so matches no row.
std::string pss_identifier(std::string_view hash_oid, int salt) {
  const auto hash = der::write(der::kSequence, with_null(hash_oid));
  const auto params =
      der::write(0xA0, hash) +
      der::write(0xA1, der::write(der::kSequence, oid(oids::kMgf1) + hash)) +
      der::write(0xA2, der::write(der::kInteger, std::string(1, static_cast<char>(salt))));
  return oid(oids::kRsaPss) + der::write(der::kSequence, params);
}

// The supported pairs, in the order they are tried.
const std::vector<AlgorithmPair>& algorithm_pairs() {
  // Built once on first use; C++ makes the initialisation of a local static thread-safe.
  static const std::vector<AlgorithmPair> pairs = [] {
    std::vector<AlgorithmPair> out;
    struct HashRow {
      std::string_view ecdsa, rsa, digest;
      const EVP_MD* (*md)();
      int length;
    };
    const HashRow hashes[] = {
        {oids::kEcdsaSha256, oids::kRsaSha256, oids::kSha256, EVP_sha256, 32},
        {oids::kEcdsaSha384, oids::kRsaSha384, oids::kSha384, EVP_sha384, 48},
        {oids::kEcdsaSha512, oids::kRsaSha512, oids::kSha512, EVP_sha512, 64}};
    for (auto curve : {oids::kP256, oids::kP384, oids::kP521}) {
      // Each curve goes with each hash, so P-256 with SHA-512 is also valid.
      for (const auto& h : hashes)
        out.push_back({oid(oids::kEcPublicKey) + oid(curve), oid(h.ecdsa), Scheme::kEcdsa, h.md});
    }
    out.push_back({oid(oids::kEd25519), oid(oids::kEd25519), Scheme::kEd25519, nullptr});
    const auto rsa = with_null(oids::kRsaEncryption);
    for (const auto& h : hashes)
      out.push_back({rsa, pss_identifier(h.digest, h.length), Scheme::kRsaPss, h.md});
    // PKCS #1 v1.5 identifiers are listed with a NULL parameter and, in the next loop, without
    // one, because the comparison is exact and both spellings occur.
    for (const auto& h : hashes) out.push_back({rsa, with_null(h.rsa), Scheme::kRsaPkcs1, h.md});
    for (const auto& h : hashes) out.push_back({rsa, oid(h.rsa), Scheme::kRsaPkcs1, h.md});
    for (auto ml : {oids::kMlDsa44, oids::kMlDsa65, oids::kMlDsa87}) {
      // These rows match but check() refuses them, so the outcome is the same as for an unknown
      // algorithm.
      out.push_back({oid(ml), oid(ml), Scheme::kUnsupported, nullptr});
    }
    return out;
  }();
  return pairs;
}

bool check(const AlgorithmPair& pair, EVP_PKEY* key, std::string_view message,
           std::string_view signature) {
  if (pair.scheme == Scheme::kUnsupported) return false;
  if (pair.scheme == Scheme::kRsaPss || pair.scheme == Scheme::kRsaPkcs1) {
    // RSA keys must have 2048 to 8192 bits; the upper bound also limits the cost of one check.
    const int bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || bits < 2048 || bits > 8192) return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // OpenSSL requires a null digest for Ed25519, which hashes the message itself.
  const EVP_MD* md = pair.md ? pair.md() : nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (pair.scheme == Scheme::kRsaPss) {
    // The padding mode has to be set first, as the salt length setting is valid only in PSS mode.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
      return false;
    }
  } else if (pair.scheme == Scheme::kRsaPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // Only 1 means a good signature; 0 is a mismatch and negative values are errors, so a test for
  // non-zero would accept failures.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The value of the one attribute `wanted` in the signed attributes.
std::expected<der::Element, VerifyFailure> attribute(std::string_view attrs,
                                                     std::string_view wanted) {
  der::Reader r(attrs);
  std::optional<der::Element> found;
  int count = 0;
  bool one_value = true;
  // Every attribute is read before a wrong value count is judged, so that a broken
  // attribute further on is reported as broken.
  while (!r.empty()) {
    auto attr = r.expect(der::kSequence);
    if (!attr) return std::unexpected(VerifyFailure::kMalformed);
    der::Reader ar(attr->content);
    auto type = ar.expect(der::kOid);
    auto values = ar.expect(der::kSet);
    if (!type || !values || !ar.empty()) return std::unexpected(VerifyFailure::kMalformed);
    if (type->content != wanted) continue;
    ++count;
    // An empty set is sound DER that holds no value: refused like one holding two.
    if (values->content.empty()) {
      one_value = false;
      continue;
    }
    der::Reader vr(values->content);
    auto value = vr.read_any();
    if (!value) return std::unexpected(VerifyFailure::kMalformed);
    if (!vr.empty()) one_value = false;
    found = value;
  }
  // The attribute must occur exactly once with exactly one value. A missing or repeated one is
  // reported as a signature failure, while broken DER was reported as malformed above.
  if (count != 1 || !one_value || !found) return std::unexpected(VerifyFailure::kSignature);
  return *found;
}

std::vector<std::string> candidates(const SignerInfo& signer, const Certificate& cert) {
  static constexpr std::string_view kRsa[] = {oids::kRsaSha256, oids::kRsaSha384, oids::kRsaSha512};
  static constexpr std::string_view kEcdsa[] = {oids::kEcdsaSha256, oids::kEcdsaSha384,
                                                oids::kEcdsaSha512};
  // The enumerator is used as an index, so the order of Hash must stay SHA-256, SHA-384, SHA-512,
  // like the two tables.
  const auto index = static_cast<std::size_t>(signer.digest);
  // A token may name just the key type as its signature algorithm. The hash then comes from the
  // signer's digest algorithm: rsaEncryption with SHA-256 is tried as the SHA-256 RSA signature,
  // with and without NULL.
  if (signer.signature_oid == oids::kRsaEncryption && cert.key_oid == oids::kRsaEncryption) {
    return {with_null(kRsa[index]), oid(kRsa[index])};
  }
  if (signer.signature_oid == oids::kEcPublicKey && cert.key_oid == oids::kEcPublicKey)
    return {oid(kEcdsa[index])};
  // Otherwise the token names a full algorithm, which has to match a row byte for byte.
  return {std::string(signer.signature_algorithm)};
}

// Both ends are inclusive, and t is in seconds like the certificate's times.
bool usable_at(const Certificate& cert, std::int64_t t) {
  return cert.not_before <= t && t <= cert.not_after;
}

// Rounds down for negative times too: -500 gives -(1499 / 1000) = -1, where plain division would
// give 0.
std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

std::string digest(Hash hash, std::string_view data) {
  const EVP_MD* md = hash == Hash::kSha256   ? EVP_sha256()
                     : hash == Hash::kSha384 ? EVP_sha384()
                                             : EVP_sha512();
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length, md,
             nullptr);
  out.resize(length);
  return out;
}

std::string_view log_name(VerifyFailure failure) {
  // Indexed by enumerator, so the names must follow the order of VerifyFailure.
  static constexpr std::string_view kNames[] = {"malformed", "not_granted", "imprint", "signature",
                                                "chain"};
  return kNames[static_cast<std::size_t>(failure)];
}

bool verify_signature(std::string_view message, std::string_view signature, std::string_view spki,
                      std::string_view key_algorithm, std::string_view algorithm) {
  // d2i_PUBKEY moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
  if (!key) return false;
  for (const auto& pair : algorithm_pairs()) {
    if (pair.key_algorithm != key_algorithm || pair.signature_algorithm != algorithm) continue;
    // A failed row does not end the search, as a later one might also match.
    if (check(pair, key.get(), message, signature)) return true;
  }
  return false;
}

std::expected<std::int64_t, VerifyFailure> verify_core(
    std::string_view token_bytes, std::string_view data, std::string_view signer_der,
    const std::vector<std::string>& intermediates, std::string_view root_der) {
  auto token = read_token(token_bytes);
  if (!token) return std::unexpected(token.error());
  const auto& tst = token->tst;
  // Uses the hash named in the token, so the data is hashed again with that algorithm.
  if (digest(tst.hash, data) != tst.hashed_message) return std::unexpected(VerifyFailure::kImprint);
  auto signer_cert = read_certificate(signer_der);
  if (!signer_cert) return std::unexpected(VerifyFailure::kMalformed);
  const auto& si = token->signer;
  // The test that the certificate has a key identifier is needed: two empty optionals would
  // compare equal.
  const bool named = si.issuer_serial ? si.issuer_serial->first == signer_cert->issuer &&
                                            si.issuer_serial->second == signer_cert->serial
                                      : signer_cert->key_id && si.key_id == signer_cert->key_id;
  if (!named) return std::unexpected(VerifyFailure::kSignature);
  auto content_type = attribute(si.signed_attrs_content, oids::kContentType);
  if (!content_type) return std::unexpected(content_type.error());
  // The signed content type must say time-stamp information, so a signature made over another kind
  // of content can't be passed off as a stamp.
  if (content_type->tag != der::kOid || content_type->content != oids::kTstInfo) {
    return std::unexpected(VerifyFailure::kSignature);
  }
  auto message_digest = attribute(si.signed_attrs_content, oids::kMessageDigest);
  if (!message_digest) return std::unexpected(message_digest.error());
  // Ties the signed attributes to the content. The signature below covers only the attributes, so
  // without this the stamped time and imprint could be changed freely.
  if (message_digest->tag != der::kOctetString ||
      message_digest->content != digest(si.digest, token->econtent)) {
    return std::unexpected(VerifyFailure::kSignature);
  }
  std::string signed_message(si.signed_attrs_whole);
  // The attributes travel under context tag 0, but CMS signs them encoded as a SET. Only the tag
  // byte differs; the length and content stay the same.
  signed_message[0] = static_cast<char>(der::kSet);
  const auto tried = candidates(si, *signer_cert);
  if (std::none_of(tried.begin(), tried.end(), [&](const std::string& algorithm) {
        return verify_signature(signed_message, si.signature, signer_cert->spki,
                                signer_cert->key_algorithm, algorithm);
      })) {
    return std::unexpected(VerifyFailure::kSignature);
  }
  const auto t = floor_seconds(tst.gen_time_ms);
  const auto& eku = signer_cert->extended_key_usage;
  const bool stamping =
      eku && std::find(eku->begin(), eku->end(), oids::kTimeStamping) != eku->end();
  // Bits 0 and 1 are digital signature and non-repudiation, and either will do. A certificate
  // without the extension is not restricted. The time-stamping purpose, in contrast, must be
  // stated.
  const bool usage_ok = !signer_cert->has_key_usage || (signer_cert->key_usage & 0b11) != 0;
  if (!stamping || !usage_ok || !usable_at(*signer_cert, t))
    return std::unexpected(VerifyFailure::kChain);
  auto root = read_certificate(root_der);
  if (!root) return std::unexpected(VerifyFailure::kMalformed);
  std::vector<Certificate> pool;
  for (const auto& der_bytes : intermediates) {
    auto cert = read_certificate(der_bytes);
    // One unreadable intermediate fails the whole check, even if the chain would not need it.
    if (!cert) return std::unexpected(VerifyFailure::kMalformed);
    pool.push_back(*cert);
  }
  // Keeps a certificate from being taken twice, so that intermediates which issued each other
  // can't form a loop. `current` points into the pool, which must not grow from here on.
  std::vector<bool> used(pool.size(), false);
  const Certificate* current = &*signer_cert;
  // Round 0 tests the signer against the root, and rounds 1 to 5 test up to five intermediates. A
  // sixth could be picked in the last round but is never tested against the root.
  for (int round = 0; round < 6; ++round) {
    // A matching name alone proves nothing, so the root's key must also verify the signature.
    if (current->issuer == root->subject &&
        verify_signature(current->tbs, current->signature, root->spki, root->key_algorithm,
                         current->signature_algorithm)) {
      return tst.gen_time_ms;
    }
    const Certificate* next = nullptr;
    for (std::size_t i = 0; i < pool.size() && !next; ++i) {
      const auto& candidate = pool[i];
      // A candidate must be a CA, be allowed to sign certificates (bit 5) if it states its usage,
      // be valid at the stamped time and carry the issuer's name. The signature comes last because
      // it is the costly test.
      if (used[i] || !candidate.ca ||
          (candidate.has_key_usage && !(candidate.key_usage & (1u << 5))) ||
          !usable_at(candidate, t) || candidate.subject != current->issuer ||
          !verify_signature(current->tbs, current->signature, candidate.spki,
                            candidate.key_algorithm, current->signature_algorithm)) {
        continue;
      }
      used[i] = true;
      next = &candidate;
    }
    if (!next) return std::unexpected(VerifyFailure::kChain);
    current = next;
  }
  return std::unexpected(VerifyFailure::kChain);
}

}  // namespace orvel::net::tsa::cms
