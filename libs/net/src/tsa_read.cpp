// Reading time-stamp answers, tokens and certificates. Each structure is read in its
// fixed order; any element out of place is a fault, never a guess.
#include <algorithm>

#include "orvel/base/civil.h"
#include "orvel/net/tsa_cms.h"
#include "orvel/net/tsa_der.h"
#include "tsa_oids.h"

namespace orvel::net::tsa::cms {
namespace {

using der::Element;
using der::Reader;

// Turns DER bytes into the Token and Certificate structures that the verification works on.
// read_token() unwraps a full server answer or a bare token and passes it to read_content_info(),
// which reads the one signer and the time-stamp content; read_certificate() handles certificates
// on its own. Nothing here checks a signature. Several fields keep an element with its header and
// others only its content, depending on whether the bytes are later hashed, compared or parsed
// again.
template <typename T>
using Read = std::expected<T, VerifyFailure>;

auto malformed() { return std::unexpected(VerifyFailure::kMalformed); }

// True for empty text, so callers fix the length first.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that digits() has accepted, and short enough for an int; the longest piece passed
// here has four digits.
int number(std::string_view s) {
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

// Seconds since 1970 from year and the "MMDDhhmmss" digits that follow it.
std::optional<std::int64_t> civil_seconds(int year, std::string_view rest) {
  const int month = number(rest.substr(0, 2)), day = number(rest.substr(2, 2));
  const int hour = number(rest.substr(4, 2)), minute = number(rest.substr(6, 2)),
            second = number(rest.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  // 2000 is a leap year and 1900 is not.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int month_days = month == 2 && leap ? 29 : kDays[month - 1];
  // Second 60 is let through for leap seconds and simply added, so 23:59:60 gives the same value
  // as 00:00:00 of the next day.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
             86400 +
         hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> certificate_time(const Element& e) {
  const auto t = e.content;
  if (e.tag == der::kUtcTime) {
    // Only the form YYMMDDhhmmssZ is taken: seconds are required and offsets are refused.
    if (t.size() != 13 || t[12] != 'Z' || !digits(t.substr(0, 12))) return std::nullopt;
    const int yy = number(t.substr(0, 2));
    // Two-digit years split at 50, as X.509 has it: 49 is 2049 and 50 is 1950.
    return civil_seconds(yy < 50 ? 2000 + yy : 1900 + yy, t.substr(2, 10));
  }
  if (e.tag == der::kGeneralizedTime) {
    if (t.size() != 15 || t[14] != 'Z' || !digits(t.substr(0, 14))) return std::nullopt;
    return civil_seconds(number(t.substr(0, 4)), t.substr(4, 10));
  }
  return std::nullopt;
}

// A non-negative INTEGER of at most 8 value bytes (9 with a sign byte).
std::optional<std::uint64_t> small_unsigned(std::string_view content) {
  if (content.empty() || (static_cast<std::uint8_t>(content[0]) & 0x80)) return std::nullopt;
  if (content.size() > 1 && content[0] == 0) {
    // A leading zero is allowed only where it keeps the value from reading as negative: 00 80 is
    // 128, but 00 7f is refused as not minimal.
    if (!(static_cast<std::uint8_t>(content[1]) & 0x80)) return std::nullopt;
    content.remove_prefix(1);
  }
  // Tested after the sign byte is gone, so the shift below never pushes out a value bit.
  if (content.size() > 8) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : content) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

std::optional<Hash> digest_algorithm(const Element& seq, std::string_view* oid_out = nullptr) {
  if (seq.tag != der::kSequence) return std::nullopt;
  Reader r(seq.content);
  auto oid = r.expect(der::kOid);
  // The supported SHA-2 identifiers are all 9 bytes long; everything else ends here or at the test
  // for an empty hash.
  if (!oid || oid->content.size() != 9) return std::nullopt;
  std::optional<Hash> hash;
  if (oid->content == oids::kSha256) hash = Hash::kSha256;
  if (oid->content == oids::kSha384) hash = Hash::kSha384;
  if (oid->content == oids::kSha512) hash = Hash::kSha512;
  if (!hash) return std::nullopt;
  // The parameters may be left out or be a NULL with no content, since both spellings occur for
  // SHA-2.
  if (!r.empty()) {
    auto null = r.expect(der::kNull);
    if (!null || !null->content.empty() || !r.empty()) return std::nullopt;
  }
  // This is a view, so the bytes being parsed must outlive whoever keeps it.
  if (oid_out) *oid_out = oid->content;
  return hash;
}

Read<TstInfo> read_tst_info(std::string_view bytes) {
  auto seq = der::single(bytes, der::kSequence);
  if (!seq) return malformed();
  Reader r(seq->content);
  auto version = r.expect(der::kInteger);
  // An unreadable version gives an empty optional, which also differs from 1.
  if (!version || small_unsigned(version->content) != 1u) return malformed();
  // The policy identifier must be present, but its value is not kept.
  if (!r.expect(der::kOid)) return malformed();
  auto imprint = r.expect(der::kSequence);
  if (!imprint) return malformed();
  TstInfo info;
  Reader ir(imprint->content);
  auto alg = ir.read_any();
  // Fills info.hash_oid as well, which check_response() compares with the hash it asked for.
  auto hash = alg ? digest_algorithm(*alg, &info.hash_oid) : std::nullopt;
  auto message = ir.expect(der::kOctetString);
  if (!hash || !message || !ir.empty()) return malformed();
  info.hash = *hash;
  info.hashed_message = message->content;
  // The serial number is required but not kept.
  if (!r.expect(der::kInteger)) return malformed();
  auto gen = r.expect(der::kGeneralizedTime);
  auto ms = gen ? gen_time_ms(gen->content) : std::nullopt;
  if (!ms) return malformed();
  info.gen_time_ms = *ms;
  // The optional tail in its fixed order: accuracy, ordering, nonce, server name, extensions. Each
  // may be missing, but one out of order or repeated is left unread and fails the empty() test
  // below. Only the nonce is kept.
  for (auto tag : {der::kSequence, der::kBoolean, der::kInteger, der::kContext0, der::kContext1}) {
    auto element = r.optional(tag);
    if (!element) return malformed();
    const auto& present = *element;
    if (tag == der::kInteger && present) info.nonce = present->content;
  }
  if (!r.empty()) return malformed();
  return info;
}

Read<SignerInfo> read_signer_info(std::string_view bytes) {
  Reader r(bytes);
  SignerInfo info;
  if (!r.expect(der::kInteger)) return malformed();
  auto sid = r.read_any();
  if (!sid) return malformed();
  // The signer is named either by issuer and serial number or by a key identifier under context
  // tag 0. Exactly one of info.issuer_serial and info.key_id is therefore set, and verify_core()
  // relies on that.
  if (sid->tag == der::kSequence) {
    Reader sr(sid->content);
    auto issuer = sr.expect(der::kSequence);
    auto serial = sr.expect(der::kInteger);
    if (!issuer || !serial || !sr.empty()) return malformed();
    // The issuer keeps its header so that it can be compared byte for byte with
    // Certificate::issuer.
    info.issuer_serial = std::pair{issuer->whole, serial->content};
  } else if (sid->tag == 0x80) {
    info.key_id = sid->content;
  } else {
    return malformed();
  }
  auto alg = r.read_any();
  auto hash = alg ? digest_algorithm(*alg) : std::nullopt;
  if (!hash) return malformed();
  info.digest = *hash;
  // Signed attributes are mandatory here, although CMS lets some messages omit them.
  auto attrs = r.expect(der::kContext0);
  if (!attrs) return malformed();
  // The whole element is what the signature is computed over once its tag is changed; the content
  // is what attribute() walks through.
  info.signed_attrs_whole = attrs->whole;
  info.signed_attrs_content = attrs->content;
  auto sig_alg = r.expect(der::kSequence);
  if (!sig_alg) return malformed();
  Reader ar(sig_alg->content);
  auto oid = ar.expect(der::kOid);
  if (!oid) return malformed();
  // After the identifier there may be at most one parameters element.
  if (!ar.empty() && (!ar.read_any() || !ar.empty())) return malformed();
  info.signature_oid = oid->content;
  // Identifier and parameters together, without the SEQUENCE header, which is the form the
  // algorithm table is written in.
  info.signature_algorithm = sig_alg->content;
  auto signature = r.expect(der::kOctetString);
  if (!signature) return malformed();
  info.signature = signature->content;
  // Unsigned attributes may follow and are ignored.
  if (!r.optional(der::kContext1) || !r.empty()) return malformed();
  return info;
}

Read<Token> read_content_info(std::string_view content) {
  Reader r(content);
  auto type = r.expect(der::kOid);
  if (!type || type->content != oids::kSignedData) return malformed();
  auto wrapper = r.expect(der::kContext0);
  // The wrapper must be the last element of the outer sequence.
  if (!wrapper || !r.empty()) return malformed();
  auto signed_data = der::single(wrapper->content, der::kSequence);
  if (!signed_data) return malformed();
  Reader sd(signed_data->content);
  if (!sd.expect(der::kInteger) || !sd.expect(der::kSet)) return malformed();
  auto encap = sd.expect(der::kSequence);
  if (!encap) return malformed();
  Reader er(encap->content);
  auto etype = er.expect(der::kOid);
  if (!etype || etype->content != oids::kTstInfo) return malformed();
  auto explicit0 = er.expect(der::kContext0);
  if (!explicit0 || !er.empty()) return malformed();
  auto econtent = der::single(explicit0->content, der::kOctetString);
  if (!econtent) return malformed();
  // Embedded certificates and revocation lists are stepped over. The signer's certificate comes
  // from the caller's trust, not from the token.
  if (!sd.optional(der::kContext0) || !sd.optional(der::kContext1)) return malformed();
  auto signer_infos = sd.expect(der::kSet);
  if (!signer_infos || !sd.empty()) return malformed();
  // Exactly one signer is accepted; none or two both fail here.
  auto signer_seq = der::single(signer_infos->content, der::kSequence);
  if (!signer_seq) return malformed();
  Token token;
  // Kept as the bare OCTET STRING content, because the message-digest attribute is a hash of just
  // these bytes. The same bytes are parsed below, so what is read is what was hashed.
  token.econtent = econtent->content;
  auto signer = read_signer_info(signer_seq->content);
  if (!signer) return std::unexpected(signer.error());
  token.signer = *signer;
  auto tst = read_tst_info(token.econtent);
  if (!tst) return std::unexpected(tst.error());
  token.tst = *tst;
  return token;
}

// The extensions the check needs; every other one is skipped, critical or not.
bool read_extensions(std::string_view content, Certificate& cert) {
  auto list = der::single(content, der::kSequence);
  if (!list) return false;
  Reader r(list->content);
  while (!r.empty()) {
    auto extension = r.expect(der::kSequence);
    if (!extension) return false;
    Reader er(extension->content);
    auto oid = er.expect(der::kOid);
    // The critical flag may be present and is not looked at.
    if (!oid || !er.optional(der::kBoolean)) return false;
    auto value = er.expect(der::kOctetString);
    if (!value || !er.empty()) return false;
    // Standard certificate extensions have identifiers 2.5.29.n, encoded as 55 1d n; the switch
    // works on n.
    if (oid->content.size() != 3 || oid->content[0] != 0x55 || oid->content[1] != 0x1d) continue;
    switch (static_cast<std::uint8_t>(oid->content[2])) {
      case 14: {
        // The extension value is itself an OCTET STRING inside the outer one, so it is unwrapped
        // twice.
        auto id = der::single(value->content, der::kOctetString);
        if (!id) return false;
        cert.key_id = id->content;
        break;
      }
      case 15: {
        auto bits = der::single(value->content, der::kBitString);
        if (!bits || bits->content.empty()) return false;
        cert.has_key_usage = true;
        cert.key_usage = 0;
        // Byte 0 of a BIT STRING counts the unused bits, so the flags start at byte 1. Two flag
        // bytes are enough for the nine defined usages and fill the 16-bit field.
        for (std::size_t byte = 1; byte < std::min<std::size_t>(bits->content.size(), 3); ++byte) {
          const auto b = static_cast<std::uint8_t>(bits->content[byte]);
          for (int bit = 0; bit < 8; ++bit) {
            // DER numbers bits from the top, and here bit n becomes 1 << n. A flag byte of 06 has
            // bits 5 and 6 set and gives 0x60, certificate signing and CRL signing.
            if (b & (0x80 >> bit))
              cert.key_usage |= static_cast<std::uint16_t>(1u << ((byte - 1) * 8 + bit));
          }
        }
        break;
      }
      case 19: {
        auto constraints = der::single(value->content, der::kSequence);
        if (!constraints) return false;
        Reader cr(constraints->content);
        auto ca = cr.optional(der::kBoolean);
        if (!ca) return false;
        // A missing flag means not a CA, and TRUE must be the DER value 0xff. Whatever follows in
        // the sequence, such as a path length, is not read.
        cert.ca = *ca && (*ca)->content.size() == 1 &&
                  static_cast<std::uint8_t>((*ca)->content[0]) == 0xff;
        break;
      }
      case 37: {
        auto purposes = der::single(value->content, der::kSequence);
        if (!purposes) return false;
        std::vector<std::string_view> list_out;
        Reader pr(purposes->content);
        while (!pr.empty()) {
          auto purpose = pr.expect(der::kOid);
          if (!purpose) return false;
          list_out.push_back(purpose->content);
        }
        // Set even if the list is empty, which differs from a certificate without this extension.
        cert.extended_key_usage = std::move(list_out);
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> gen_time_ms(std::string_view t) {
  if (t.size() < 15 || t.back() != 'Z' || !digits(t.substr(0, 14))) return std::nullopt;
  std::int64_t ms = 0;
  if (t.size() != 15) {
    // From 17 to 25 characters means one to nine fraction digits after the point.
    if (t.size() < 17 || t.size() > 25 || t[14] != '.') return std::nullopt;
    const auto fraction = t.substr(15, t.size() - 16);
    if (!digits(fraction)) return std::nullopt;
    std::string three(fraction.substr(0, 3));
    // Pads or cuts to milliseconds: ".5" becomes 500 and ".1239" becomes 123.
    three.resize(3, '0');
    ms = number(three);
  }
  auto seconds = civil_seconds(number(t.substr(0, 4)), t.substr(4, 10));
  if (!seconds) return std::nullopt;
  // The fraction is always added, so half a second before 1970 is -1 * 1000 + 500 = -500.
  return *seconds * 1000 + ms;
}

std::expected<Token, VerifyFailure> read_token(std::string_view bytes) {
  auto outer = der::single(bytes, der::kSequence);
  if (!outer) return malformed();
  Reader r(outer->content);
  auto first = r.read_any();
  if (!first) return malformed();
  // A bare token starts with its content type identifier, a full answer with a status SEQUENCE.
  // Both end in read_content_info().
  if (first->tag == der::kOid) return read_content_info(outer->content);
  if (first->tag != der::kSequence) return malformed();
  Reader status_reader(first->content);
  auto status = status_reader.expect(der::kInteger);
  auto value = status ? small_unsigned(status->content) : std::nullopt;
  if (!value) return malformed();
  // Status 0 is granted and 1 is granted with changes; higher values carry no usable token.
  if (*value > 1) return std::unexpected(VerifyFailure::kNotGranted);
  auto token = r.expect(der::kSequence);
  if (!token) return std::unexpected(VerifyFailure::kNotGranted);
  if (!r.empty()) return malformed();
  return read_content_info(token->content);
}

std::optional<Certificate> read_certificate(std::string_view bytes) {
  auto outer = der::single(bytes, der::kSequence);
  if (!outer) return std::nullopt;
  Reader r(outer->content);
  auto tbs = r.expect(der::kSequence);
  auto alg = r.expect(der::kSequence);
  auto sig = r.expect(der::kBitString);
  // The first content byte of a BIT STRING is its unused-bit count. It must be 0, as a signature
  // is made of whole bytes, and it is dropped below.
  if (!tbs || !alg || !sig || !r.empty() || sig->content.empty() || sig->content[0] != 0)
    return std::nullopt;
  Reader ar(alg->content);
  if (!ar.expect(der::kOid) || (!ar.empty() && (!ar.read_any() || !ar.empty())))
    return std::nullopt;
  Certificate cert;
  // The header is kept because the issuer's signature covers the whole element.
  cert.tbs = tbs->whole;
  cert.signature_algorithm = alg->content;
  cert.signature = sig->content.substr(1);
  Reader t(tbs->content);
  if (!t.optional(der::kContext0)) return std::nullopt;
  auto serial = t.expect(der::kInteger);
  auto inner_alg = t.expect(der::kSequence);
  auto issuer = t.expect(der::kSequence);
  auto validity = t.expect(der::kSequence);
  auto subject = t.expect(der::kSequence);
  auto spki = t.expect(der::kSequence);
  if (!serial || !inner_alg || !issuer || !validity || !subject || !spki) return std::nullopt;
  // The algorithm is stated inside and outside the signed part, and only the inner copy is covered
  // by the signature, so the two must agree.
  if (inner_alg->content != alg->content) return std::nullopt;
  cert.serial = serial->content;
  // Both names keep their headers, so that chain building can match an issuer to a subject by
  // plain byte comparison.
  cert.issuer = issuer->whole;
  cert.subject = subject->whole;
  Reader vr(validity->content);
  auto nb = vr.read_any();
  auto na = vr.read_any();
  if (!nb || !na || !vr.empty()) return std::nullopt;
  auto not_before = certificate_time(*nb);
  auto not_after = certificate_time(*na);
  if (!not_before || !not_after) return std::nullopt;
  cert.not_before = *not_before;
  cert.not_after = *not_after;
  Reader kr(spki->content);
  auto key_alg = kr.expect(der::kSequence);
  auto key = kr.expect(der::kBitString);
  if (!key_alg || !key || !kr.empty() || key->content.empty() || key->content[0] != 0)
    return std::nullopt;
  Reader kar(key_alg->content);
  auto key_oid = kar.expect(der::kOid);
  if (!key_oid || (!kar.empty() && (!kar.read_any() || !kar.empty()))) return std::nullopt;
  // The key is kept in three forms: the whole element for OpenSSL to decode, the algorithm content
  // to look up in the pair table, and the identifier for choosing candidates.
  cert.spki = spki->whole;
  cert.key_algorithm = key_alg->content;
  cert.key_oid = key_oid->content;
  cert.key = key->content.substr(1);
  // The old issuer and subject unique identifiers are stepped over, which leaves the extensions as
  // the only thing that may follow.
  if (!t.optional(0x81) || !t.optional(0x82)) return std::nullopt;
  auto extensions = t.optional(0xA3);
  if (!extensions || !t.empty()) return std::nullopt;
  const auto& present = *extensions;
  if (present && !read_extensions(present->content, cert)) return std::nullopt;
  return cert;
}

}  // namespace orvel::net::tsa::cms
