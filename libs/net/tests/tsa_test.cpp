// Time-stamp tokens from a real authority (the openssl tool, set up afresh for the test
// run), tokens mutated by hand, the DER reader's edges, and the client against a TSA on
// loopback over TLS.
#include "orvel/net/tsa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/net/tsa_cms.h"
#include "orvel/net/tsa_der.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::net::tsa {
namespace {

using cms::VerifyFailure;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so a missing certificate or
// reply shows up later as bytes that do not read. Binary mode keeps DER bytes as they are.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary that is destroyed at the end of the statement, so the file is flushed
// and closed before the caller's next step. The openssl commands rely on that, since they read the
// file at once.
void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rebuilds `whole` (one DER element) with the element at `path` (child indices, -1 for
// the last child) replaced by `change` of it; parents get their lengths rewritten. Hand
// mutations of real tokens need no re-signing when the reader must refuse them first.
std::string replace_at(std::string_view whole, std::vector<int> path,
                       const std::function<std::string(std::string_view)>& change) {
  // The walk ends here: `change` receives the whole element with its tag and length and must
  // return a whole element too, not just new content.
  if (path.empty()) return change(whole);
  der::Reader reader(whole);
  // The result is used unchecked, so `whole` must be well-formed DER and every step of the path
  // must lead into an element whose content is itself DER. An OCTET STRING that wraps DER can be
  // entered like a SEQUENCE.
  const auto element = reader.read_any();
  std::vector<std::string_view> children;
  der::Reader inner(element->content);
  while (auto child = inner.read_any()) children.push_back(child->whole);
  // An index past the last child matches nothing in the loop below, and the element then comes
  // back with its children unchanged. A wrong path therefore shows as a token that still verifies,
  // not as a crash.
  const auto index =
      path.front() < 0 ? children.size() - 1 : static_cast<std::size_t>(path.front());
  // Siblings are copied byte for byte and only the elements along the path are written anew. If
  // the replaced element grows by three bytes, each ancestor's length is computed again from its
  // new content, on the way back out of the recursion.
  std::string content;
  for (std::size_t i = 0; i < children.size(); ++i) {
    content += i == index ? replace_at(children[i], {path.begin() + 1, path.end()}, change)
                          : std::string(children[i]);
  }
  return der::write(element->tag, content);
}

// Queries are made over these bytes and most verifications are given them again, so the imprint
// agrees unless a case passes other data on purpose.
const std::string kData = "exported thread, notarised";

// The helpers all work in one directory with fixed file names, so replies must be made one after
// another. Results are returned as strings, which is why a test can hold several replies at once
// although each call overwrites the files of the last.
class TsaAuthority : public ::testing::Test {
 protected:
  // Key generation takes seconds and every test runs in a process of its own, so the
  // authority is made once per build tree (under a lock, again whenever make_tsa.sh
  // changes) and each process works on its own copy: replies write files and a serial.
  static void SetUpTestSuite() {
    authority_dir = new orvel::testing::TempDir();
    const std::string script = std::string(ORVEL_NET_TEST_DATA) + "/make_tsa.sh";
    const std::string shared = ORVEL_NET_TSA_AUTHORITY;
    // The script's copy is put into the shared directory as the last step. If generation fails or
    // is interrupted, the copy is missing, `cmp` fails on the next run and the authority is built
    // from nothing again. The lock file lies beside the directory, not in it, because the rebuild
    // removes the directory. flock passes on the exit status of the inner shell, so the assertion
    // below sees a failed build.
    const auto command = "flock " + shared + ".lock sh -c 'cmp -s " + script + " " + shared +
                         "/make_tsa.sh || { rm -rf " + shared + " && mkdir -p " + shared + " && " +
                         script + " " + shared + " && cp " + script + " " + shared + "; }'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::copy(shared, authority_dir->path(), fs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    delete authority_dir;
    authority_dir = nullptr;
  }
  static fs::path path(const std::string& name) { return authority_dir->path() / name; }
  // A function and the namespace `der` share this name without clashing: lookup of a name before
  // `::` ignores functions, so `der::write` in a test still means the namespace while `der("tsa")`
  // reads a file.
  static std::string der(const std::string& name) { return slurp(path(name + ".der")); }

  // The authority's answer to `query` (DER TimeStampReq); the bare token when asked.
  static std::string reply(const std::string& query, const std::string& section = "tsa",
                           bool token_only = false) {
    // The query goes in as a file and the answer comes back as one. The command changes into the
    // authority's directory first, because the query, configuration and output are named relative
    // to it.
    spit(path("q.tsq"), query);
    const auto command = "cd " + authority_dir->path().string() +
                         " && openssl ts -reply -queryfile q.tsq -config tsa.cnf -section " +
                         section + (token_only ? " -token_out" : "") +
                         " -out r.tsr >/dev/null 2>&1";
    // ASSERT macros need a function returning void, so a failing openssl is recorded here and the
    // test goes on with whatever the output file holds. The first failure reported is then the one
    // to look at.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return slurp(path("r.tsr"));
  }
  // The default nonce starts with 0x11, so its top bit is clear and it is encoded as the same
  // eight bytes. Tests that care about other nonces build the request themselves.
  static std::string query_for(const std::string& data,
                               const std::string& nonce = "\x11\x22\x33\x44\x55\x66\x77\x88") {
    return time_stamp_req(cms::digest(cms::Hash::kSha256, data), nonce);
  }
  // The fields are the pinned signer, the intermediates and the root. This signer hangs directly
  // under the root, so the list between them stays empty.
  static TsaTrust trust() { return TsaTrust{der("tsa"), {}, der("root")}; }

  static orvel::testing::TempDir* authority_dir;
};
orvel::testing::TempDir* TsaAuthority::authority_dir = nullptr;

TEST_F(TsaAuthority, VerifiesRealTokens) {
  const auto answer = reply(query_for(kData));
  // The clock is read after the reply was made, so the stamp usually lies a little earlier than
  // this value. The comparison allows 120,000 milliseconds either way, which also covers a stamp
  // that carries whole seconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The answer here is a full response with its status in front; the last check of this test
  // passes the bare token. verify_core takes both, and on success gives the stamp's time in
  // milliseconds since 1970.
  auto stamped = cms::verify_core(answer, kData, der("tsa"), {}, der("root"));
  ASSERT_THAT(stamped, IsOk());
  EXPECT_NEAR(static_cast<double>(*stamped), static_cast<double>(before), 120'000.0);
  EXPECT_THAT(verify(answer, kData, trust()), IsOk());
  EXPECT_THAT(
      cms::verify_core(reply(query_for(kData), "tsa", true), kData, der("tsa"), {}, der("root")),
      IsOk());
}

// Each row changes one input of a verification that otherwise succeeds and names the failure
// expected. The kind matters as much as the refusal, since it shows which check stopped the token.
TEST_F(TsaAuthority, RefusalsTable) {
  const auto answer = reply(query_for(kData));
  const auto chained = reply(query_for(kData), "tsa2");
  const auto foreign = reply(query_for(kData), "other");
  struct Case {
    const char* label;
    std::string token, data, signer;
    std::vector<std::string> intermediates;
    std::string root;
    VerifyFailure failure;
  };
  // Some rows also fix which failure wins. The token of "tsa" checked against "tsa2" fails as a
  // signature although the intermediate of "tsa2" is missing too, so the signer is compared before
  // the chain is walked. A pinned certificate that does not read is malformed input, not a broken
  // chain, and that holds for signer, intermediate and root alike.
  const Case cases[] = {
      {"other data", answer, "other data", der("tsa"), {}, der("root"), VerifyFailure::kImprint},
      {"another pinned signer",
       answer,
       kData,
       der("tsa2"),
       {},
       der("root"),
       VerifyFailure::kSignature},
      {"another authority's token",
       foreign,
       kData,
       der("tsa"),
       {},
       der("root"),
       VerifyFailure::kSignature},
      {"signer without stamping use",
       answer,
       kData,
       der("noeku"),
       {},
       der("root"),
       VerifyFailure::kChain},
      {"unknown issuer", chained, kData, der("tsa2"), {}, der("root"), VerifyFailure::kChain},
      {"wrong root", answer, kData, der("tsa"), {}, der("other_root"), VerifyFailure::kChain},
      {"signer not a certificate",
       answer,
       kData,
       "garbage",
       {},
       der("root"),
       VerifyFailure::kMalformed},
      {"root not a certificate", answer, kData, der("tsa"), {}, "", VerifyFailure::kMalformed},
      {"intermediate not a certificate",
       chained,
       kData,
       der("tsa2"),
       {"x"},
       der("root"),
       VerifyFailure::kMalformed},
      {"trailing byte",
       answer + '\0',
       kData,
       der("tsa"),
       {},
       der("root"),
       VerifyFailure::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(cms::verify_core(c.token, c.data, c.signer, c.intermediates, c.root),
                ErrorIs(c.failure))
        << c.label;
  }
  // The same token that failed above for an unknown issuer passes once the missing link is pinned.
  // In the second call an unrelated certificate stands first and has to be passed over, not taken
  // as the end of the search.
  EXPECT_THAT(cms::verify_core(chained, kData, der("tsa2"), {der("inter")}, der("root")), IsOk());
  EXPECT_THAT(
      cms::verify_core(chained, kData, der("tsa2"), {der("other"), der("inter")}, der("root")),
      IsOk());
}

// The walk from the signer up to the root: at most five pinned intermediates between them,
// taken in any order, each one a CA allowed to sign certificates.
TEST_F(TsaAuthority, ChainWalkTable) {
  std::vector<std::string> chain;
  for (int i = 1; i <= 6; ++i) chain.push_back(der("chain" + std::to_string(i)));
  const std::vector<std::string> five(chain.begin(), chain.begin() + 5);
  const std::vector<std::string> reversed(five.rbegin(), five.rend());
  // The list lacks chain3: indices 0, 1, 3 and 4 are chain1, chain2, chain4 and chain5. The walk
  // up from "deep5" then finds no issuer for chain4.
  const std::vector<std::string> gap = {chain[0], chain[1], chain[3], chain[4]};
  struct Case {
    const char* label;
    std::string signer;
    std::vector<std::string> intermediates;
    std::optional<VerifyFailure> failure;  // none: accepted
  };
  // The limit counts the certificates used on the way up, not those pinned: "deep5" passes with
  // all six in the list because the sixth is not needed. "deep6" has every link present and is
  // still refused, so nothing but the length of the walk can be the reason.
  const Case cases[] = {
      {"five intermediates", "deep5", five, std::nullopt},
      {"five intermediates listed backwards", "deep5", reversed, std::nullopt},
      {"five intermediates and one more pinned", "deep5", chain, std::nullopt},
      {"six intermediates", "deep6", chain, VerifyFailure::kChain},
      {"a link left out", "deep5", gap, VerifyFailure::kChain},
      {"an issuer that is no CA", "undernotca", {der("notca")}, VerifyFailure::kChain},
      {"an issuer without certificate signing",
       "undernocertsign",
       {der("nocertsign")},
       VerifyFailure::kChain},
  };
  for (const auto& c : cases) {
    // One name serves twice: as the section of the openssl configuration that signs the reply and
    // as the file of the certificate pinned as signer. A new row needs both under the same name.
    const auto token = reply(query_for(kData), c.signer);
    const auto verified =
        cms::verify_core(token, kData, der(c.signer), c.intermediates, der("root"));
    if (c.failure) {
      EXPECT_THAT(verified, ErrorIs(*c.failure)) << c.label;
    } else {
      EXPECT_THAT(verified, IsOk()) << c.label;
    }
  }
}

TEST_F(TsaAuthority, HandMutatedTokensTable) {
  // The bare token is used so that the paths below start at the token itself. A full response
  // would need one more leading step, as the signer identifier's path in a later test shows.
  const auto token = reply(query_for(kData), "tsa", true);
  // The steps lead to the TSTInfo: the content field, the SignedData in it, its encapsulated
  // content, the explicit wrapper, the OCTET STRING and the SEQUENCE inside that string. In that
  // SEQUENCE child 0 is the version, child 2 the imprint and child 4 genTime.
  const std::vector<int> tst = {1, 0, 2, 1, 0, 0};
  // Each call starts again from the untouched token, so changes never add up from one case to the
  // next.
  auto at = [&](std::vector<int> path, std::function<std::string(std::string_view)> change) {
    return replace_at(token, std::move(path), change);
  };
  auto with = [](std::vector<int> base, std::initializer_list<int> more) {
    base.insert(base.end(), more);
    return base;
  };
  // The returned function ignores the old element and captures the pointer, not the text. That
  // works because the callers pass string literals, which outlive it.
  auto time = [](const char* text) {
    return [text](std::string_view) { return der::write(der::kGeneralizedTime, text); };
  };
  struct Case {
    const char* label;
    std::string token;
    VerifyFailure failure;
  };
  // Nothing here is signed again, so a kMalformed row shows that reading stops the token before
  // its signature is considered. The rows with kSignature still read as a token and are refused by
  // the later checks. The 26-byte genTime has ten fraction digits: 14 + 1 + 10 + 1.
  const Case cases[] = {
      {"two signer infos",
       at({1, 0, -1},
          [](std::string_view set) {
            auto element = der::single(set, der::kSet);
            return der::write(der::kSet,
                              std::string(element->content) + std::string(element->content));
          }),
       VerifyFailure::kMalformed},
      {"byte after the signer infos",
       at({1, 0},
          [](std::string_view sd) {
            // The two bytes added are an empty NULL element. It is well-formed DER, so the reader
            // must refuse it for standing after the last expected field, not for its encoding.
            auto element = der::single(sd, der::kSequence);
            return der::write(der::kSequence,
                              std::string(element->content) + std::string("\x05\x00", 2));
          }),
       VerifyFailure::kMalformed},
      {"TSTInfo version 2",
       at(with(tst, {0}), [](std::string_view) { return der::write(der::kInteger, "\x02"); }),
       VerifyFailure::kMalformed},
      {"genTime with an empty fraction", at(with(tst, {4}), time("20260101000000.Z")),
       VerifyFailure::kMalformed},
      {"genTime of 26 bytes", at(with(tst, {4}), time("20260101000000.1234567890Z")),
       VerifyFailure::kMalformed},
      {"digest algorithm with other parameters",
       at(with(tst, {2, 0}),
          [](std::string_view) {
            // The identifier is the one used for SHA-256 elsewhere in these tests, followed by an
            // INTEGER where NULL would stand. A known algorithm alone is therefore not enough; its
            // parameters are checked too.
            return der::write(
                der::kSequence,
                der::write(der::kOid, std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9)) +
                    der::write(der::kInteger, "\x01"));
          }),
       VerifyFailure::kMalformed},
      {"content type attribute twice",
       at({1, 0, -1, 0, 3},
          [](std::string_view attrs) {
            auto element = der::single(attrs, der::kContext0);
            der::Reader reader(element->content);
            std::string all(element->content);
            while (auto attr = reader.read_any()) {
              // An attribute's content begins with the identifier's tag and length, one byte each,
              // so a match at offset 2 means the identifier is the attribute's own type. The same
              // bytes found further in, inside a value, would not count.
              if (attr->content.find(std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03", 9)) == 2) {
                all += std::string(attr->whole);
              }
            }
            return der::write(der::kContext0, all);
          }),
       VerifyFailure::kSignature},
      {"content type attribute without a value",
       at({1, 0, -1, 0, 3},
          [](std::string_view attrs) {
            auto element = der::single(attrs, der::kContext0);
            der::Reader reader(element->content);
            std::string all;
            while (auto attr = reader.read_any()) {
              const std::string oid(std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03", 9));
              // The identifier stays and its SET of values becomes empty, while every other
              // attribute is copied whole. The attribute still reads, so the refusal comes as
              // kSignature and not as kMalformed.
              all += attr->content.find(oid) == 2
                         ? der::write(der::kSequence,
                                      der::write(der::kOid, oid) + der::write(der::kSet, ""))
                         : std::string(attr->whole);
            }
            return der::write(der::kContext0, all);
          }),
       VerifyFailure::kSignature},
      // The search reads every attribute: a broken one after the empty value is the fault.
      {"content type attribute without a value before a broken attribute",
       at({1, 0, -1, 0, 3},
          [](std::string_view attrs) {
            auto element = der::single(attrs, der::kContext0);
            const std::string oid(std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03", 9));
            // The empty attribute goes first, the original ones follow and the broken one, which
            // has an identifier but no SET, comes last. Stopping at the first content type would
            // give kSignature as in the row above; reading on to the end gives kMalformed.
            return der::write(
                der::kContext0,
                der::write(der::kSequence, der::write(der::kOid, oid) + der::write(der::kSet, "")) +
                    std::string(element->content) +
                    der::write(der::kSequence, der::write(der::kOid, "\x2a\x03")));
          }),
       VerifyFailure::kMalformed},
      {"not signed data",
       at({0}, [](std::string_view) { return der::write(der::kOid, "\x2a\x03"); }),
       VerifyFailure::kMalformed},
      // A changed genTime passes reading; the signature over the changed content fails.
      {"genTime changed", at(with(tst, {4}), time("20260101000000.5Z")), VerifyFailure::kSignature},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(cms::verify_core(c.token, kData, der("tsa"), {}, der("root")), ErrorIs(c.failure))
        << c.label;
  }
  // The row above expects a signature failure, which proves something only if the token reads.
  // This checks it directly and shows that the fraction survives: .5 after midnight on 1 January
  // 2026 ends in 500 milliseconds.
  ASSERT_THAT(cms::read_token(at(with(tst, {4}), time("20260101000000.5Z"))), IsOk());
  EXPECT_EQ(cms::read_token(at(with(tst, {4}), time("20260101000000.5Z")))->tst.gen_time_ms,
            1767225600500);
}

TEST_F(TsaAuthority, CertificateFieldsTable) {
  const auto tsa = cms::read_certificate(der("tsa"));
  const auto root = cms::read_certificate(der("root"));
  ASSERT_TRUE(tsa && root);
  // RFC 5280 numbering: bit 0 digitalSignature and 1 nonRepudiation; 5 keyCertSign, 6 cRLSign.
  EXPECT_TRUE(tsa->has_key_usage);
  // Bit n of the certificate's BIT STRING, counted from the top bit of its first byte, becomes `1
  // << n` here. A first byte of 0xC0 thus reads as 0b11.
  EXPECT_EQ(tsa->key_usage, 0b11);
  EXPECT_FALSE(tsa->ca);
  ASSERT_TRUE(tsa->extended_key_usage);
  // The length is given explicitly and the bytes are the identifier's content, without tag and
  // length. ElementsAre also requires it to be the single purpose listed.
  EXPECT_THAT(*tsa->extended_key_usage,
              ::testing::ElementsAre(std::string_view("\x2b\x06\x01\x05\x05\x07\x03\x08", 8)));
  EXPECT_EQ(root->key_usage, (1 << 5) | (1 << 6));
  EXPECT_TRUE(root->ca);
  // A missing extension is told apart from an empty list of purposes: the optional has no value at
  // all.
  EXPECT_FALSE(root->extended_key_usage);

  // The path leads to the algorithm inside the signed part, and the last two bytes of its content,
  // the NULL, are cut off. The outer algorithm keeps its NULL, so the two copies no longer agree
  // byte for byte.
  const auto inner_without_null = replace_at(der("tsa"), {0, 2}, [](std::string_view alg) {
    const auto content = der::single(alg, der::kSequence)->content;
    return der::write(der::kSequence, content.substr(0, content.size() - 2));
  });
  // The new extension is appended behind those already present, so a key usage added here is the
  // second one in the list. The certificate is not signed again, which is enough because these
  // cases just read it. `id` is the last byte of the identifier: 15 is key usage.
  auto extension_value = [&](std::uint8_t id, std::string value) {
    return replace_at(der("tsa"), {0, 7, 0}, [id, value](std::string_view list) {
      const auto content = der::single(list, der::kSequence)->content;
      return der::write(
          der::kSequence,
          std::string(content) +
              der::write(der::kSequence,
                         der::write(der::kOid, std::string("\x55\x1d") + static_cast<char>(id)) +
                             der::write(der::kOctetString, value)));
    });
  };
  struct Case {
    const char* label;
    std::string cert;
    std::optional<std::uint16_t> key_usage;  // none: the certificate does not read
  };
  // The first byte of a BIT STRING counts its unused bits and is not applied as a mask: with 7
  // declared unused, 0x20 still gives bit 2. That row also expects `1 << 2` alone, so the second
  // extension replaces the first value of 0b11 instead of being merged with it. A second byte of
  // 0x80 is bit 8.
  const Case cases[] = {
      {"inner signature algorithm without NULL", inner_without_null, std::nullopt},
      {"empty key usage", extension_value(15, der::write(der::kBitString, "")), std::nullopt},
      {"key usage of only the unused-bits byte",
       extension_value(15, der::write(der::kBitString, "\x07")), 0},
      {"later key usage replaces the first",
       extension_value(15, der::write(der::kBitString, std::string("\x07\x20", 2))), 1 << 2},
      {"decipherOnly in the second byte",
       extension_value(15, der::write(der::kBitString, std::string("\x07\x00\x80", 3))), 1 << 8},
      {"unknown extension is skipped", extension_value(99, "\x05\x00"), 0b11},
  };
  for (const auto& c : cases) {
    const auto cert = cms::read_certificate(c.cert);
    ASSERT_EQ(cert.has_value(), c.key_usage.has_value()) << c.label;
    if (cert) {
      EXPECT_EQ(cert->key_usage, *c.key_usage) << c.label;
    }
  }
}

// Validity times of a certificate: UTCTime with its century pivot at 50, GeneralizedTime of
// exactly fifteen bytes, leap seconds, and nothing else.
TEST_F(TsaAuthority, CertificateTimesTable) {
  // The two arguments are simply joined inside a new SEQUENCE, which is how the last row gets
  // three times into it: its first argument already holds two.
  auto with_validity = [&](std::string not_before, std::string not_after) {
    return replace_at(der("tsa"), {0, 4}, [&](std::string_view) {
      return der::write(der::kSequence, not_before + not_after);
    });
  };
  const auto utc = [](std::string text) { return der::write(der::kUtcTime, text); };
  const auto general = [](std::string text) { return der::write(der::kGeneralizedTime, text); };
  struct Case {
    const char* label;
    std::string cert;
    // These are seconds since 1970, unlike the genTime values, which are milliseconds.
    std::optional<std::pair<std::int64_t, std::int64_t>> validity;  // none: does not read
  };
  // Year 50 is read as 1950, hence the negative start, and year 49 as 2049, whose last second is
  // 2524607999. The leap second 23:59:60 at the end of 2016 counts as the following midnight,
  // 1483228800. Rows without a pair expect the whole certificate to be refused, not just the time.
  const Case cases[] = {
      {"UTCTime either side of the pivot",
       with_validity(utc("500101000000Z"), utc("491231235959Z")),
       std::pair<std::int64_t, std::int64_t>{-631152000, 2524607999}},
      {"GeneralizedTime and a leap second",
       with_validity(general("20000101000000Z"), utc("161231235960Z")),
       std::pair<std::int64_t, std::int64_t>{946684800, 1483228800}},
      {"GeneralizedTime with a fraction",
       with_validity(general("20000101000000.5Z"), utc("491231235959Z")), std::nullopt},
      {"UTCTime with an offset", with_validity(utc("0001011200+0000"), utc("491231235959Z")),
       std::nullopt},
      {"UTCTime without seconds", with_validity(utc("0001011200Z"), utc("491231235959Z")),
       std::nullopt},
      {"February 29 of a year that is not leap",
       with_validity(utc("230229000000Z"), utc("491231235959Z")), std::nullopt},
      {"a time of another type",
       with_validity(der::write(0x13, "000101000000Z"), utc("491231235959Z")), std::nullopt},
      {"three times",
       with_validity(utc("000101000000Z") + utc("000101000000Z"), utc("491231235959Z")),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cert = cms::read_certificate(c.cert);
    ASSERT_EQ(cert.has_value(), c.validity.has_value()) << c.label;
    if (cert) {
      EXPECT_EQ(cert->not_before, c.validity->first) << c.label;
      EXPECT_EQ(cert->not_after, c.validity->second) << c.label;
    }
  }
}

// Which certificate the token names as its signer, and that signer's own use and validity
// at the stamp's second, each bound inclusive. The signer
// certificate is changed and signed again with the root's key, so that only the property
// under test differs and the chain to the root still holds.
TEST_F(TsaAuthority, SignerIdentityUseAndValidityTable) {
  const auto token = reply(query_for(kData));
  auto read = cms::read_token(token);
  ASSERT_THAT(read, IsOk());
  // Validity bounds have whole seconds, so the stamp's milliseconds are dropped to build bounds
  // that lie exactly on it or one second beside it.
  const std::int64_t t = read->tst.gen_time_ms / 1000;
  // UTCTime has a two-digit year, so this holds for 1950 to 2049, the range the reader's pivot
  // gives back. gmtime_r keeps the local time zone out. The text is 13 characters and a
  // terminator, which fits the 16-byte buffer.
  auto utc = [](std::int64_t seconds) {
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[16];
    std::strftime(text, sizeof(text), "%y%m%d%H%M%SZ", &parts);
    return der::write(der::kUtcTime, text);
  };
  // The tbs of `cert` signed again by the root (sha256WithRSAEncryption, as it signed it).
  auto resigned = [&](const std::string& cert) {
    // A certificate is its signed part, the algorithm and the signature. The first two are kept
    // and the old signature is never read. The outer algorithm must stay as it is, because it has
    // to match the copy inside the signed part.
    der::Reader outer(der::single(cert, der::kSequence)->content);
    const auto tbs = outer.read_any();
    const auto alg = outer.read_any();
    spit(path("tbs.bin"), tbs->whole);
    const auto command = "cd " + authority_dir->path().string() +
                         " && openssl dgst -sha256 -sign root.key -out tbs.sig tbs.bin";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The zero byte in front of the signature is the BIT STRING's count of unused bits; a
    // signature fills whole bytes.
    return der::write(der::kSequence,
                      std::string(tbs->whole) + std::string(alg->whole) +
                          der::write(der::kBitString, '\0' + slurp(path("tbs.sig"))));
  };
  auto validity = [&](std::int64_t not_before, std::int64_t not_after) {
    return resigned(replace_at(der("tsa"), {0, 4}, [&](std::string_view) {
      return der::write(der::kSequence, utc(not_before) + utc(not_after));
    }));
  };
  // The extension list with those whose last OID byte is `drop` left out and `add` appended.
  auto extensions = [&](int drop, const std::string& add) {
    // The list is rebuilt inside the signed part and then signed again, so a refusal comes from
    // the extension and not from a broken signature. An empty `add` just removes the extension, as
    // in the row without key usage.
    return resigned(replace_at(der("tsa"), {0, 7, 0}, [&](std::string_view list) {
      der::Reader r(der::single(list, der::kSequence)->content);
      std::string kept;
      while (auto extension = r.read_any()) {
        const auto oid = der::Reader(extension->content).read_any()->content;
        // The identifiers dropped here are three bytes long. The length test keeps an extension
        // whose longer identifier happens to have `drop` as its third byte.
        if (oid.size() == 3 && static_cast<std::uint8_t>(oid[2]) == drop) continue;
        kept += extension->whole;
      }
      return der::write(der::kSequence, kept + add);
    }));
  };
  auto extension = [](char id, const std::string& value) {
    return der::write(der::kSequence, der::write(der::kOid, std::string("\x55\x1d") + id) +
                                          der::write(der::kOctetString, value));
  };
  // The first byte says that no bits are unused, the second holds the bits from the top: 0x20 is
  // bit 2 and 0x40 is bit 1.
  const auto key_usage = [&](char bits) {
    return extension(15, der::write(der::kBitString, std::string("\x00", 1) + bits));
  };
  const auto server_auth =
      der::write(der::kSequence, der::write(der::kOid, "\x2b\x06\x01\x05\x05\x07\x03\x01"));
  const std::int64_t year = 365 * 86400;
  // A bare token with its genTime replaced and signed again by the authority: the message
  // digest attribute follows the new content, the signature the new attributes.
  auto stamped_at = [&](const char* gen_time) {
    // This makes the token in a fixed order, as each step depends on the one before: new genTime,
    // digest of the changed content, new message digest attribute, signature over the changed
    // attributes. Doing them in another order would leave a digest or signature over old bytes.
    auto change = [&](std::string bytes, std::vector<int> at, std::string element) {
      return replace_at(bytes, std::move(at), [&](std::string_view) { return element; });
    };
    auto out = change(reply(query_for(kData), "tsa", true), {1, 0, 2, 1, 0, 0, 4},
                      der::write(der::kGeneralizedTime, gen_time));
    // The content is copied into a string of its own because `out` is replaced in the next step.
    const auto econtent = std::string(cms::read_token(out)->econtent);
    const std::string message_digest("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04", 9);
    out = replace_at(out, {1, 0, -1, 0, 3}, [&](std::string_view attrs) {
      der::Reader r(der::single(attrs, der::kContext0)->content);
      std::string all;
      while (auto attr = r.read_any()) {
        // The attribute is rebuilt with the digest algorithm the authority's first token named.
        // Both tokens come from the same section of the configuration, so that algorithm is right
        // for this one too.
        all +=
            attr->content.find(message_digest) == 2
                ? der::write(der::kSequence,
                             der::write(der::kOid, message_digest) +
                                 der::write(der::kSet,
                                            der::write(der::kOctetString,
                                                       cms::digest(read->signer.digest, econtent))))
                : std::string(attr->whole);
      }
      return der::write(der::kContext0, all);
    });
    std::string signed_message(cms::read_token(out)->signer.signed_attrs_whole);
    // In the token the attributes carry a context tag, but CMS signs them encoded as a SET.
    // Swapping the first byte is enough, since length and content stay the same; signing the bytes
    // as stored would give a signature that does not verify.
    signed_message[0] = static_cast<char>(der::kSet);
    spit(path("attrs.bin"), signed_message);
    const auto command = "cd " + authority_dir->path().string() +
                         " && openssl dgst -sha256 -sign tsa.key -out attrs.sig attrs.bin";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Child 5 of the signer info is the signature, after version, signer, digest algorithm,
    // attributes and signature algorithm. It is not covered by itself, so replacing it last leaves
    // the signed bytes untouched.
    return change(out, {1, 0, -1, 0, 5}, der::write(der::kOctetString, slurp(path("attrs.sig"))));
  };
  // The fraction .999 lies as close to the next second as milliseconds allow, so rounding up would
  // move the stamp to 1907755201 and turn both rows that use it around.
  const auto late = stamped_at("20300615120000.999Z");
  const std::int64_t late_second = 1907755200;
  // This is -500 milliseconds. Integer division by 1000 would give second 0, rounding down gives
  // -1, and the two rows with this stamp tell them apart: validity ending at -1 must hold and
  // validity starting at 0 must not.
  const auto before_1970 = stamped_at("19691231235959.5Z");
  // The answer with its signer named otherwise (the identifier is not signed).
  const std::vector<int> sid = {1, 1, 0, -1, 0, 1};
  const auto key_id = std::string(*cms::read_certificate(der("tsa"))->key_id);
  // The paths start with an extra 1 because `token` is a full response, whose second child is the
  // bare token. From there they lead to the first signer info and its identifier.
  auto named_by = [&](std::vector<int> at, std::string element) {
    return replace_at(token, std::move(at), [&](std::string_view) { return element; });
  };
  // 0x80 is context tag 0 in its primitive form, the CMS choice of naming a signer by key
  // identifier instead of by issuer and serial number.
  const auto by_key_id = named_by(sid, der::write(0x80, key_id));
  auto other_key_id = key_id;
  // Flipping one bit keeps the length, so the value still reads as a key identifier and differs
  // from the right one in the smallest way.
  other_key_id.back() = static_cast<char>(other_key_id.back() ^ 1);
  struct Case {
    const char* label;
    std::string signer;
    std::optional<VerifyFailure> failure;  // none: accepted
    std::string stamp = {};                // empty: the token as the authority gave it
  };
  // The first row is the control: a certificate signed again without change must pass, otherwise
  // the refusals below would say nothing. Key usage may be absent, but if present it needs
  // digitalSignature or nonRepudiation; the extended use must be present. A signer named wrongly
  // fails as a signature, a signer unfit for use or out of its validity as a chain.
  const Case cases[] = {
      {"signed again unchanged", resigned(der("tsa")), std::nullopt},
      {"valid up to the stamp's second", validity(t - year, t), std::nullopt},
      {"expired a second before", validity(t - year, t - 1), VerifyFailure::kChain},
      {"valid from the stamp's second", validity(t, t + year), std::nullopt},
      {"valid from a second after", validity(t + 1, t + year), VerifyFailure::kChain},
      {"key usage only keyEncipherment", extensions(15, key_usage('\x20')), VerifyFailure::kChain},
      {"key usage only nonRepudiation", extensions(15, key_usage('\x40')), std::nullopt},
      {"key usage of no bits",
       extensions(15, extension(15, der::write(der::kBitString, std::string(1, '\0')))),
       VerifyFailure::kChain},
      {"no key usage", extensions(15, ""), std::nullopt},
      {"no extended key usage", extensions(37, ""), VerifyFailure::kChain},
      {"another purpose only", extensions(37, extension(37, server_auth)), VerifyFailure::kChain},
      {"named by its key identifier", der("tsa"), std::nullopt, by_key_id},
      {"named by another key identifier", der("tsa"), VerifyFailure::kSignature,
       named_by(sid, der::write(0x80, other_key_id))},
      {"named by a key identifier it does not carry", extensions(14, ""), VerifyFailure::kSignature,
       by_key_id},
      {"named by another serial number", der("tsa"), VerifyFailure::kSignature,
       named_by({1, 1, 0, -1, 0, 1, 1}, der::write(der::kInteger, "\x16"))},
      // The stamp's time is rounded down to its second, also before 1970.
      {"signed again at another time", resigned(der("tsa")), std::nullopt, late},
      {"a fraction does not reach the next second", validity(late_second - year, late_second),
       std::nullopt, late},
      {"a fraction is still in its second", validity(late_second + 1, late_second + year),
       VerifyFailure::kChain, late},
      {"half a second before 1970 is in its second", validity(-1 - year, -1), std::nullopt,
       before_1970},
      {"half a second before 1970 is before 1970", validity(0, year), VerifyFailure::kChain,
       before_1970},
  };
  for (const auto& c : cases) {
    const auto verified =
        cms::verify_core(c.stamp.empty() ? token : c.stamp, kData, c.signer, {}, der("root"));
    if (c.failure) {
      EXPECT_THAT(verified, ErrorIs(*c.failure)) << c.label;
    } else {
      EXPECT_THAT(verified, IsOk()) << c.label;
    }
  }
}

// RSA signers count from 2048 bits: a signature by a key one bit shorter never verifies.
TEST_F(TsaAuthority, RsaSignerKeySizeTable) {
  // Both sizes go through the same steps, with a certificate issued by the trusted root and the
  // same extensions. The 2048-bit row must pass, which leaves the key's size as the reason for
  // refusing the other.
  for (const auto& [bits, failure] : std::vector<std::pair<int, std::optional<VerifyFailure>>>{
           {2047, VerifyFailure::kSignature}, {2048, std::nullopt}}) {
    const auto name = "rsa" + std::to_string(bits);
    // The command makes a key, a request and a certificate, then appends a section to tsa.cnf so
    // that `reply` can sign under the new name. The section is a copy of the one for "tsa" with
    // its name and files replaced. The copy has a new heading, so the first sed does not pick it
    // up even if it reads on into the appended lines, nor in the second round.
    const auto command =
        "cd " + authority_dir->path().string() +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
        " -out " + name + ".key 2>/dev/null && openssl req -new -key " + name + ".key -out " +
        name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
        ".csr -CA root.pem -CAkey root.key -set_serial " + std::to_string(bits) + " -out " + name +
        ".pem -days 3650 -sha256 -extfile tsa.ext 2>/dev/null && openssl x509 -in " + name +
        ".pem -outform DER -out " + name +
        ".der && sed -n '/^\\[ tsa \\]/,/^ess_cert_id_alg/p' tsa.cnf | sed 's/\\[ tsa \\]/[ " +
        name + " ]/; s/tsa\\.pem/" + name + ".pem/; s/tsa\\.key/" + name + ".key/' >> tsa.cnf";
    ASSERT_EQ(std::system(command.c_str()), 0) << bits;
    const auto verified =
        cms::verify_core(reply(query_for(kData), name), kData, der(name), {}, der("root"));
    if (failure) {
      EXPECT_THAT(verified, ErrorIs(*failure)) << bits;
    } else {
      EXPECT_THAT(verified, IsOk()) << bits;
    }
  }
}

// The length does not change and the altered byte is at the very end, so everything still reads
// and the imprint still agrees. Only the check of the signature value can refuse this token.
TEST_F(TsaAuthority, MutatedSignatureIsRefused) {
  auto answer = reply(query_for(kData));
  // The signature is the last large OCTET STRING; flipping its final byte breaks it.
  answer[answer.size() - 1] = static_cast<char>(answer[answer.size() - 1] ^ 0x01);
  EXPECT_THAT(cms::verify_core(answer, kData, der("tsa"), {}, der("root")),
              ErrorIs(VerifyFailure::kSignature));
}

// The request is made by openssl because time_stamp_req builds SHA-256 requests. verify_core
// hashes the data with the algorithm the token names and accepts it, while check_response measures
// the answer against a SHA-256 request and refuses it.
TEST_F(TsaAuthority, Sha384ImprintIsCheckedWithSha384) {
  spit(path("data"), kData);
  const auto command = "cd " + authority_dir->path().string() +
                       " && openssl ts -query -data data -sha384 -cert -out q384.tsq 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto answer = reply(slurp(path("q384.tsq")));
  EXPECT_THAT(cms::verify_core(answer, kData, der("tsa"), {}, der("root")), IsOk());
  EXPECT_THAT(check_response(answer, cms::digest(cms::Hash::kSha256, kData), "\x01"),
              ErrorIs(TsaError::kBadResponse));
}

TEST_F(TsaAuthority, CheckResponseMatchesImprintAndNonce) {
  const auto imprint = cms::digest(cms::Hash::kSha256, kData);
  // The three nonces cover what integer encoding does to eight bytes: leading zeros are dropped, a
  // set top bit gets a zero byte in front, and all zeros shrink to one byte. check_response has to
  // undo each of these to find the nonce equal.
  for (const std::string& nonce :
       {std::string("\x00\x00\x05\x06\x07\x08\x09\x0a", 8),
        std::string("\x80\x01\x02\x03\x04\x05\x06\x07", 8), std::string(8, '\0')}) {
    const auto answer = reply(time_stamp_req(imprint, nonce));
    EXPECT_THAT(check_response(answer, imprint, nonce), IsOk());
    auto other = nonce;
    // Changing the lowest bit shows that the nonces are really compared, also for the all-zero
    // one, where the answer says 0 and the caller expects 1.
    other[7] = static_cast<char>(other[7] ^ 1);
    EXPECT_THAT(check_response(answer, imprint, other), ErrorIs(TsaError::kBadResponse));
  }
  const auto answer = reply(time_stamp_req(imprint, "12345678"));
  EXPECT_THAT(check_response(answer, cms::digest(cms::Hash::kSha256, "x"), "12345678"),
              ErrorIs(TsaError::kBadResponse));
  // Sound tokens that echo the imprint and nonce they were asked for, but under SHA-384 or
  // without the nonce: refused all the same.
  using der::write;
  // Its first byte is the character 1, 0x31, so the top bit is clear and the eight bytes can be
  // written into an INTEGER below without a sign byte.
  const std::string nonce = "12345678";
  const auto imprint384 = cms::digest(cms::Hash::kSha384, kData);
  const auto algorithm = [](char last) {
    return write(der::kSequence,
                 write(der::kOid, std::string("\x60\x86\x48\x01\x65\x03\x04\x02", 8) + last) +
                     std::string("\x05\x00", 2));
  };
  const auto sha256 = algorithm('\x01');
  const auto sha384 = algorithm('\x02');
  // This writes a request by hand with version 1, the imprint, `rest` for the nonce or nothing,
  // and the flag that asks for the signer's certificate. It can express what time_stamp_req does
  // not: another hash or no nonce.
  const auto asked = [&](const std::string& algorithm, const std::string& digest,
                         const std::string& rest) {
    return write(der::kSequence,
                 write(der::kInteger, "\x01") +
                     write(der::kSequence, algorithm + write(der::kOctetString, digest)) + rest +
                     write(der::kBoolean, "\xff"));
  };
  const auto under384 = reply(asked(sha384, imprint384, write(der::kInteger, nonce)));
  EXPECT_THAT(cms::verify_core(under384, kData, der("tsa"), {}, der("root")), IsOk());
  EXPECT_THAT(check_response(under384, imprint384, nonce), ErrorIs(TsaError::kBadResponse));
  // The hand-written request equals the real one byte for byte when given the same parts. The
  // refusals around it are therefore due to the hash or the missing nonce and not to a slip in the
  // encoding.
  EXPECT_EQ(asked(sha256, imprint, write(der::kInteger, nonce)), time_stamp_req(imprint, nonce));
  const auto without_nonce = reply(asked(sha256, imprint, ""));
  EXPECT_THAT(cms::verify_core(without_nonce, kData, der("tsa"), {}, der("root")), IsOk());
  EXPECT_THAT(check_response(without_nonce, imprint, nonce), ErrorIs(TsaError::kBadResponse));
}

TEST(TsaRequest, EncodesTheNonceAsUnsignedInteger) {
  // The imprint stands in for a SHA-256 digest and needs its 32 bytes, because the lengths in the
  // prefix below are fixed.
  const std::string imprint(32, '\xab');
  // The explicit count of 24 does not depend on where a zero byte falls in the literal. The outer
  // length 0x3d fits only a nonce element of four bytes: 3 for the version, 51 for the imprint, 4
  // for the nonce and 3 for the flag make 61.
  const auto prefix = std::string(
                          "\x30\x3d\x02\x01\x01\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04"
                          "\x02\x01\x05\x00\x04\x20",
                          24) +
                      imprint;
  const auto small = time_stamp_req(imprint, std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8));
  // Six leading zero bytes are dropped and the nonce becomes the two bytes 01 02. The last three
  // bytes are the flag that asks for the certificate.
  EXPECT_EQ(small, prefix + std::string("\x02\x02\x01\x02\x01\x01\xff", 7));
  const auto high = time_stamp_req(imprint, std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8));
  // The nonce starts with 0x80, which an INTEGER would read as negative, so a zero byte goes in
  // front and the length is 9. The 14 bytes compared are 11 for the nonce and 3 for the flag.
  EXPECT_EQ(high.substr(high.size() - 14),
            std::string("\x02\x09\x00\x80\x00\x00\x00\x00\x00\x00\x01\x01\x01\xff", 14));
  const auto zero = time_stamp_req(imprint, std::string(8, '\0'));
  // Dropping all zeros would leave an INTEGER without content, which DER does not allow, so one
  // zero byte stays.
  EXPECT_EQ(zero.substr(zero.size() - 6), std::string("\x02\x01\x00\x01\x01\xff", 6));
}

TEST(TsaResponse, StatusTable) {
  using der::write;
  // The content is written as given, without making it minimal, so that the table can hold
  // integers that a correct encoder would not produce.
  const auto status = [](const std::string& content) {
    return write(der::kSequence, write(der::kInteger, content));
  };
  struct Case {
    const char* label;
    std::string bytes;
    VerifyFailure failure;
  };
  // A status that reads but grants nothing is kNotGranted; one that does not read is kMalformed.
  // The bytes 00 80 are 128 and need their sign byte, while 00 01 has a needless one and is
  // refused. A zero byte before eight value bytes still fits 64 bits; nine value bytes starting
  // with 01 are 2 to the power 64 and do not.
  const Case cases[] = {
      {"rejection", write(der::kSequence, status("\x02")), VerifyFailure::kNotGranted},
      {"waiting", write(der::kSequence, status("\x03")), VerifyFailure::kNotGranted},
      {"granted without token", write(der::kSequence, status(std::string(1, '\0'))),
       VerifyFailure::kNotGranted},
      {"negative status", write(der::kSequence, status("\xff")), VerifyFailure::kMalformed},
      {"sign byte before a high byte", write(der::kSequence, status(std::string("\x00\x80", 2))),
       VerifyFailure::kNotGranted},
      {"sign byte before a low byte", write(der::kSequence, status(std::string("\x00\x01", 2))),
       VerifyFailure::kMalformed},
      {"nine bytes after a sign byte",
       write(der::kSequence, status(std::string("\x00\x80", 2) + std::string(7, '\0'))),
       VerifyFailure::kNotGranted},
      {"nine value bytes", write(der::kSequence, status("\x01" + std::string(8, '\0'))),
       VerifyFailure::kMalformed},
      {"not a sequence", write(der::kSet, ""), VerifyFailure::kMalformed},
      {"empty", "", VerifyFailure::kMalformed},
  };
  for (const auto& c : cases) EXPECT_THAT(cms::read_token(c.bytes), ErrorIs(c.failure)) << c.label;
}

TEST(Der, HeaderRulesTable) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // Strings with a zero byte carry an explicit length, as the literal would otherwise end early.
  // The row with four 0xff length bytes claims 4,294,967,295 bytes with one left, so the length
  // has to be compared with what remains before it is used to move on.
  const Case cases[] = {
      {std::string("\x04\x02\x61\x62", 4), true},
      {std::string("\x04\x81\x05\x61\x62\x63\x64\x65", 8), false},  // long form below 128
      {std::string("\x04\x80\x61\x00\x00", 5), false},              // indefinite
      {std::string("\x04\x82\x00\x80", 4) + std::string(128, 'a'),
       false},  // leading zero length byte
      {std::string("\x04\x81\x80") + std::string(128, 'a'), true},
      {std::string("\x04\x85\x00\x00\x00\x00\x01\x61", 8), false},  // five length bytes
      {std::string("\x1f\x01\x00", 3), false},                      // high tag number
      {std::string("\x04\x05\x61", 3), false},                      // content past the end
      {std::string("\x04", 1), false},
      {std::string("\x04\x84\xff\xff\xff\xff\x61", 7), false},  // four bytes, far past the end
      {std::string("\x04\x82\x01", 3), false},                  // length bytes cut short
      {std::string("\xbf\x01\x00", 3), false},                  // high tag number, constructed
  };
  for (const auto& c : cases) {
    der::Reader reader(c.bytes);
    EXPECT_EQ(reader.read_any().has_value(), c.ok) << ::testing::PrintToString(c.bytes);
  }
  const std::string integer("\x02\x01\x05", 3);
  der::Reader optional(integer);
  // The result has two layers: the outer says whether the input could be read, the inner whether
  // an element with this tag came next. Here the INTEGER is sound but no BOOLEAN, so the outer
  // holds and the inner is empty.
  EXPECT_FALSE(*optional.optional(der::kBoolean));
  // A tag that does not match must consume nothing, so all three bytes are left for the next read
  // of a following field.
  EXPECT_EQ(optional.rest().size(), 3u);
  const std::string broken("\x02\x81\x05", 3);
  der::Reader bad(broken);
  // The length 5 is written in long form, which DER forbids below 128. An optional field that is
  // broken is an error, not an absent field, so the outer layer is empty.
  EXPECT_FALSE(bad.optional(der::kInteger).has_value());
  // `single` demands one element and nothing behind it; the extra zero byte is enough to refuse.
  EXPECT_FALSE(der::single(std::string("\x02\x01\x05\x00", 4), der::kInteger));
  // 200 is above 127, so the writer needs the long form with one length byte, 0x81 0xc8.
  EXPECT_EQ(der::write(der::kOctetString, std::string(200, 'x')).substr(0, 3),
            std::string("\x04\x81\xc8", 3));
}

TEST(Der, GenTimeTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Fractions have one to nine digits and are cut to milliseconds, not rounded: .123456789 gives
  // 123. A leap second counts as the next midnight. February 29 exists in 2000 and 2024 but not in
  // 1900 or 2023, which covers the century rule both ways.
  const Case cases[] = {
      {"20000101000000Z", 946684800000},
      {"20000101000000.5Z", 946684800500},
      {"20000101000000.123456789Z", 946684800123},
      {"20000101000000.Z", std::nullopt},
      {"20000101000000.1234567890Z", std::nullopt},
      {"20161231235960Z", 1483228800000},
      {"20240229120000Z", 1709208000000},
      {"20230229120000Z", std::nullopt},
      {"20001301000000Z", std::nullopt},
      {"20000101240000Z", std::nullopt},
      {"2000010100000Z", std::nullopt},
      {"20000101000000", std::nullopt},
      {"20000101000000.5aZ", std::nullopt},
      {"19000229000000Z", std::nullopt},
      {"20000229000000Z", 951782400000},
  };
  for (const auto& c : cases) EXPECT_EQ(cms::gen_time_ms(c.text), c.ms) << c.text;
}

// A token the default service issued for these bytes verifies against the built-in trust
// alone; a token of any other authority does not.
TEST_F(TsaAuthority, TheDefaultServiceIsVerifiedByItsOwnCertificates) {
  const std::string token = slurp(fs::path(ORVEL_NET_TEST_DATA) / "default_service_token.der");
  const std::string stamped = "occam-si15-test-vector";
  const auto trust = default_trust();
  // The size pins the built-in certificate, so a cut or exchanged one is noticed here before the
  // verification below fails for a less obvious reason.
  EXPECT_EQ(trust.signer.size(), 1636u);
  EXPECT_TRUE(trust.intermediates.empty());
  EXPECT_EQ(verify(token, stamped, trust), 1'783'041'250'000);  // 2026-07-03 01:14:10 UTC
  EXPECT_THAT(verify(token, stamped + ".", trust), ErrorIs(TsaError::kUnverified));
  // The capture starts after the refusal just above, so the record found below belongs to the
  // other authority's token.
  orvel::testing::LogCapture logs;
  const auto other = reply(query_for(kData), "tsa", true);
  EXPECT_THAT(verify(other, kData, trust), ErrorIs(TsaError::kUnverified));
  const auto refused = logs.find("tsa: verification failed");
  ASSERT_TRUE(refused.has_value());
  // `verify` reports every refusal in this test as kUnverified; the log record keeps the more
  // exact reason. It is the signature here, because the token was signed by someone other than the
  // pinned signer.
  EXPECT_EQ(refused->field("reason"), "signature");
}

TEST(TsaTrustForUrl, OnlyTheDefaultServiceTable) {
  struct Case {
    const char* url;
    bool trusted;
  };
  // Spellings that lead to the same service count as equal: case of scheme and host, the default
  // port, user information, a fragment and trailing slashes. The path's case, another port, plain
  // http and any query, even an empty one, make it a different URL.
  const Case cases[] = {
      {"https://freetsa.org/tsr", true},
      {"https://FreeTSA.ORG/tsr", true},
      {"https://freetsa.org:443/tsr", true},
      {"https://freetsa.org/tsr/", true},
      {"https://freetsa.org/tsr#frag", true},
      {"https://user@freetsa.org/tsr", true},
      {"HTTPS://freetsa.org/tsr", true},
      {"https://freetsa.org:443/tsr///", true},
      {"https://user:pw@FREETSA.org/tsr/#", true},
      {"https://freetsa.org/TSR", false},
      {"https://freetsa.org/tsr?", false},
      {"https://freetsa.org/", false},
      {"https://freetsa.org/other", false},
      {"https://freetsa.org:8443/tsr", false},
      {"https://freetsa.org/tsr?x=1", false},
      {"http://freetsa.org/tsr", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trust_for_url(c.url).has_value(), c.trusted) << c.url;
  const auto trust = default_trust();
  // The size pins the built-in root as the earlier test pins the signer, and the next line makes
  // sure that it reads as a certificate.
  EXPECT_EQ(trust.root.size(), 2051u);
  EXPECT_TRUE(cms::read_certificate(trust.root).has_value());
}

// Refused are plain http, a user name, a password without a user name, an empty host and a URL
// without a scheme. The accepted hosts below do not exist, so creating a client cannot depend on
// reaching the service.
TEST(TsaClientCreate, RefusesUnsafeUrls) {
  for (const char* url : {"http://tsa.example/tsr", "https://user@tsa.example/",
                          "https://:pw@tsa.example/", "https:///", "tsa.example"}) {
    EXPECT_THAT(TsaClient::create(url), ErrorIs(TsaError::kInvalidUrl)) << url;
  }
  // Empty user information carries neither a user name nor a password.
  for (const char* url :
       {"https://tsa.example:8443/tsr", "https://@tsa.example/tsr", "https://:@tsa.example/tsr"}) {
    EXPECT_THAT(TsaClient::create(url), IsOk()) << url;
  }
}

// A TSA on loopback over TLS that answers with the openssl authority.
TEST_F(TsaAuthority, StampsThroughAFakeTsa) {
  const auto tls = orvel::testing::make_self_signed_cert(authority_dir->path());
  orvel::testing::LoopbackHttpServer server(tls);
  // The handler fills these three strings while it serves a request. They are read after the
  // client has its answer, when the handler has already set them.
  std::string content_type;
  std::string accept;
  std::string user_agent;
  // The request body is the DER query and goes to openssl unchanged. `reply` uses fixed file
  // names, so this route must serve one request at a time, which the single client call to it
  // ensures.
  server.routes().Post("/tsr", [&](const httplib::Request& req, httplib::Response& res) {
    content_type = req.get_header_value("Content-Type");
    accept = req.get_header_value("Accept");
    user_agent = req.get_header_value("User-Agent");
    res.set_content(reply(req.body), "application/timestamp-reply");
  });
  // The body is one byte above the cap of 131,072 bytes and announces its length, so the client
  // can refuse it from the header or while reading.
  server.routes().Post("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(131'073, 'x'), "application/timestamp-reply");
  });
  // A chunked answer announces no length, so the cap has to be enforced by counting the bytes that
  // arrive. The provider ends with false past 200,000 bytes, well above the cap.
  server.routes().Post("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/timestamp-reply",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset > 200'000) return false;
                                       return sink.write(std::string(1000, 'x').data(), 1000);
                                     });
  });
  server.routes().Post("/error",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // A refused status wins over the size of its body, announced or streamed.
  server.routes().Post("/big-error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(std::string(200'000, 'x'), "text/html");
  });
  server.routes().Post("/chunked-error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 200'000) return false;
      return sink.write(std::string(1000, 'x').data(), 1000);
    });
  });
  // Exactly the cap is still allowed. The body is then judged as an answer and fails as
  // kBadResponse, which shows that the limit is inclusive.
  server.routes().Post("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(131'072, 'x'), "application/timestamp-reply");
  });
  // Streamed up to the cap and not past it: read whole, then judged as an answer.
  server.routes().Post("/chunked-exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/timestamp-reply",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // Calling `done` and returning true ends the stream
                                       // properly, whereas false would break it off and make the
                                       // client see a failed request instead of a complete body.
                                       if (offset >= 131'072) {
                                         sink.done();
                                         return true;
                                       }
                                       // Chunks of 1,000 bytes do not divide the cap: after 131 of
                                       // them 72 bytes are left, and the minimum keeps the last
                                       // chunk from going over.
                                       const size_t n = std::min<size_t>(1000, 131'072 - offset);
                                       return sink.write(std::string(n, 'x').data(), n);
                                     });
  });
  server.routes().Post("/junk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("junk", "x");
  });
  server.start();
  auto settings = TsaClient::default_settings();
  // The server's certificate is self-signed, so it is given to the client as its own authority;
  // otherwise the TLS handshake would be refused.
  settings.ca_file = tls.cert.string();
  auto client = TsaClient::create(server.url("/tsr"), settings);
  ASSERT_THAT(client, IsOk());
  orvel::testing::LogCapture logs;
  auto answer = test::run(client->timestamp(kData));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(content_type, "application/timestamp-query");
  EXPECT_EQ(accept, "application/timestamp-reply");
  EXPECT_EQ(user_agent, "orvel/0.1.0");
  // The body length is a count, written as one for the sinks that keep types.
  const auto received = logs.find("tsa: timestamp received");
  ASSERT_TRUE(received.has_value());
  const auto bytes = std::find_if(received->fields.begin(), received->fields.end(),
                                  [](const log::Field& f) { return f.name == "bytes"; });
  ASSERT_NE(bytes, received->fields.end());
  EXPECT_EQ(bytes->value, std::to_string(answer->size()));
  EXPECT_EQ(bytes->kind, log::Field::Kind::kInteger);
  // The client checks that the answer fits its request; whether the signer is trusted is decided
  // here, in a separate step with the test authority's certificates.
  EXPECT_THAT(verify(*answer, kData, trust()), IsOk());
  EXPECT_THAT(verify(*answer, "tampered", trust()), ErrorIs(TsaError::kUnverified));
  struct Case {
    const char* path;
    TsaError error;
  };
  for (const auto& c :
       {Case{"/big", TsaError::kAnswerTooLarge}, Case{"/chunked", TsaError::kAnswerTooLarge},
        Case{"/error", TsaError::kRequestFailed}, Case{"/big-error", TsaError::kRequestFailed},
        Case{"/chunked-error", TsaError::kRequestFailed}, Case{"/exact", TsaError::kBadResponse},
        Case{"/chunked-exact", TsaError::kBadResponse}, Case{"/junk", TsaError::kBadResponse}}) {
    auto other = TsaClient::create(server.url(c.path), settings);
    // A new capture for each path keeps a record of an earlier failure from satisfying the checks
    // of this one.
    orvel::testing::LogCapture failures;
    EXPECT_THAT(test::run(other->timestamp(kData)), ErrorIs(c.error)) << c.path;
    // Each failure is logged once with the error's log name.
    const auto failed = failures.find("tsa: request failed");
    ASSERT_TRUE(failed.has_value()) << c.path;
    EXPECT_EQ(failed->level, log::Level::kInfo) << c.path;
    const auto kind = std::find_if(failed->fields.begin(), failed->fields.end(),
                                   [](const log::Field& f) { return f.name == "kind"; });
    ASSERT_NE(kind, failed->fields.end()) << c.path;
    EXPECT_EQ(kind->value, log_name(c.error)) << c.path;
    EXPECT_FALSE(failures.find("tsa: timestamp received").has_value()) << c.path;
  }
  // A TSA that cannot be reached: the sending fails.
  const std::string closed = server.url("/tsr");
  // The URL was taken while the server still ran, so it names a port on which nothing listens any
  // more, and the connection itself fails.
  server.routes().stop();
  auto gone = TsaClient::create(closed, settings);
  EXPECT_THAT(test::run(gone->timestamp(kData)), ErrorIs(TsaError::kRequestFailed));
}

}  // namespace
}  // namespace orvel::net::tsa
