// Authentication results: RFC 8601, RFC 6376 and RFC 8617 examples and the trust rules.
#include "orvel/mail/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::mail::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::SizeIs;

TEST(AuthenticationResults, Rfc8601Examples) {
  // Appendix B.3: SPF only.
  auto spf = parse_authentication_results("example.com;\r\n spf=pass smtp.mailfrom=example.net");
  // The ASSERT stops the test here, because the lines below dereference the optional and index its
  // lists.
  ASSERT_TRUE(spf.has_value());
  EXPECT_EQ(spf->authserv_id, "example.com");
  ASSERT_THAT(spf->spf, SizeIs(1));
  EXPECT_EQ(spf->spf[0].status, AuthStatus::kPass);
  EXPECT_THAT(spf->spf[0].properties, ElementsAre(Pair("smtp.mailfrom", "example.net")));

  // Appendix B.4: SMTP AUTH with a version and a comment in the head.
  auto auth = parse_authentication_results(
      "example.com; auth=pass (cram-md5) smtp.auth=sender@example.net;\r\n"
      " spf=pass smtp.mailfrom=example.net");
  ASSERT_TRUE(auth.has_value());
  // Methods without a list of their own, such as auth, are collected in other and keep their name
  // there.
  ASSERT_THAT(auth->other, SizeIs(1));
  EXPECT_EQ(auth->other[0].method, "auth");
  EXPECT_EQ(auth->other[0].comment, "cram-md5");

  // Appendix B.6: several methods, a comment with a nested parenthesis-free phrase.
  auto many = parse_authentication_results(
      "example.com;\r\n"
      "  dkim=pass (good signature) header.d=mail-router.example.net;\r\n"
      "  dkim=fail (bad signature) header.d=newyork.example.com");
  ASSERT_TRUE(many.has_value());
  ASSERT_THAT(many->dkim, SizeIs(2));
  EXPECT_EQ(many->dkim[1].status, AuthStatus::kFail);
  EXPECT_THAT(many->dkim[0].dkim_domain(), Optional(std::string("mail-router.example.net")));
  // One passing signature is enough: the failed second one does not pull the summary down.
  EXPECT_EQ(summarize(many).dkim, AuthStatus::kPass);
}

TEST(AuthenticationResults, HeadAndVersion) {
  // The first segment must be a server identifier. A field that starts straight with a result has
  // none and is rejected as a whole.
  EXPECT_FALSE(parse_authentication_results("spf=pass smtp.mailfrom=x").has_value());
  EXPECT_TRUE(parse_authentication_results("mta1 1; spf=pass").has_value());
  EXPECT_FALSE(parse_authentication_results("mta1 v1; spf=pass").has_value());
  // Words after a valid version are ignored, while a bad version such as "v1" above rejects the
  // field.
  EXPECT_TRUE(parse_authentication_results("mta1 1 extra; spf=pass").has_value());
  EXPECT_FALSE(parse_authentication_results("").has_value());
  EXPECT_FALSE(parse_authentication_results("mta!; spf=pass").has_value());
  // The head splits at any Unicode white space; the version is ASCII digits only.
  EXPECT_TRUE(parse_authentication_results("mta1\u30001; spf=pass").has_value());
  EXPECT_TRUE(parse_authentication_results("\u2028mta1\u00851\u00a0x; spf=pass").has_value());
  EXPECT_FALSE(parse_authentication_results("mta1\u3000v1; spf=pass").has_value());
  EXPECT_FALSE(parse_authentication_results("mta1 \uff11; spf=pass").has_value());
  for (const char* empty : {"mta1; none", "mta1;"}) {
    auto r = parse_authentication_results(empty);
    ASSERT_TRUE(r.has_value()) << empty;
    // A field without results still parses. The caller can tell it from a malformed one, which
    // gives nullopt, though both summaries come out as unknown and ok.
    EXPECT_EQ(*r, (AuthResults{"mta1", {}, {}, {}, {}}));
    EXPECT_EQ(summarize(r), (AuthSummary{AuthStatus::kUnknown, AuthStatus::kUnknown,
                                         AuthStatus::kUnknown, true}));
  }
}

TEST(AuthenticationResults, MethodResults) {
  auto r = parse_authentication_results(
      "mx; dkim/1=pass; DKIM=Pass;"
      " spf = pass (sender is (really) ok) smtp.mailfrom = x;"
      " dmarc=fail reason=\"a; b\" (x; y) header.from=Example.COM;"
      " dkim pass header.d=x; dkim=pass good header.d=y;"
      " spf=temperror; spf=permerror; iprev=policy; spf=hardfail");
  ASSERT_TRUE(r.has_value());
  // Of the four dkim segments, "dkim pass header.d=x" is dropped for its missing equals sign,
  // without spoiling the segments around it.
  ASSERT_THAT(r->dkim, SizeIs(3));
  // The method version in "dkim/1" is not part of the stored name.
  EXPECT_EQ(r->dkim[0].method, "dkim");
  EXPECT_EQ(r->dkim[1].result, "pass");
  // The stray word "good" is no property and is skipped, but the property after it is still read.
  EXPECT_THAT(r->dkim[2].properties, ElementsAre(Pair("header.d", "y")));
  ASSERT_THAT(r->spf, SizeIs(4));
  EXPECT_EQ(r->spf[0].comment, "sender is (really) ok");
  EXPECT_THAT(r->spf[0].properties, ElementsAre(Pair("smtp.mailfrom", "x")));
  EXPECT_EQ(r->spf[1].result, "temperror");
  // The raw result text is kept next to the status, so a temporary error can still be told from a
  // permanent one although both reduce to kUnknown.
  EXPECT_EQ(r->spf[1].status, AuthStatus::kUnknown);
  EXPECT_EQ(r->spf[2].status, AuthStatus::kUnknown);
  // The parser takes "hardfail" as a failure, even though auth_status_from_text does not know the
  // word.
  EXPECT_EQ(r->spf[3].status, AuthStatus::kFail);
  ASSERT_THAT(r->dmarc, SizeIs(1));
  // The reason is stored like a property, in the order of the field. Its quotes are removed and
  // its semicolon does not end the segment; the header.from value keeps its case.
  EXPECT_THAT(r->dmarc[0].properties,
              ElementsAre(Pair("reason", "a; b"), Pair("header.from", "Example.COM")));
  ASSERT_THAT(r->other, SizeIs(1));
  EXPECT_EQ(r->other[0].result, "policy");
}

// Inside a comment a quote is an ordinary character and an escaped parenthesis neither opens
// nor closes; outside, a quoted value keeps its parentheses and spaces.
TEST(AuthenticationResults, CommentsQuotesAndEscapes) {
  struct Case {
    const char* value;
    const char* comment;
    const char* property;  // the value of smtp.mailfrom
  };
  // Two comments are joined with one space, giving "one two". A backslash is resolved inside a
  // comment or a quoted string; in a bare value it stays in the text, yet still keeps the
  // parenthesis after it from opening a comment, as in "a\(b". The last row has a semicolon in a
  // comment of the head, which must not end the head early.
  const Case cases[] = {
      {"mx; spf=pass (say \"hi) smtp.mailfrom=x", "say \"hi", "x"},
      {"mx; spf=pass (a \\) b) smtp.mailfrom=x", "a ) b", "x"},
      {"mx; spf=pass (one) (two) smtp.mailfrom=x", "one two", "x"},
      {"mx; spf=pass smtp.mailfrom=\"a (b) c\"", "", "a (b) c"},
      {"mx; spf=pass\tsmtp.mailfrom=x", "", "x"},
      {"mx; spf=pass smtp.mailfrom=\"a\\\" (b\"", "", "a\" (b"},
      {"mx; spf=pass\u00a0(c) smtp.mailfrom=x", "c", "x"},
      {"mx; spf=pass smtp.mailfrom\r\n =\r\n x", "", "x"},
      {"mx; spf=pass smtp.mailfrom=a\\(b", "", "a\\(b"},
      {"mx (c; d) ; spf=pass (a \\( b) smtp.mailfrom=x", "a ( b", "x"},
  };
  for (const auto& c : cases) {
    // Adds the input to each failure message below, as the assertions do not print it themselves.
    SCOPED_TRACE(c.value);
    auto r = parse_authentication_results(c.value);
    ASSERT_TRUE(r.has_value());
    ASSERT_THAT(r->spf, SizeIs(1));
    EXPECT_EQ(r->spf[0].comment, c.comment);
    EXPECT_THAT(r->spf[0].properties, ElementsAre(Pair("smtp.mailfrom", c.property)));
  }
}

// A ';' splits only outside quotes and comments; a quote inside a comment opens nothing, and
// an escaped ';' stays in its segment.
TEST(AuthenticationResults, SegmentBoundaries) {
  struct Case {
    const char* value;
    const char* mailfrom;  // the SPF result's smtp.mailfrom, "" when none
  };
  // Each row ends in a dkim result that a wrong split would swallow or double. In the first one, a
  // quote opened inside the comment would run on past the semicolon and leave the dkim list empty.
  const Case cases[] = {
      {"mx; spf=pass (say \"hi); dkim=pass", ""},
      {"mx (a\"b); spf=pass; dkim=pass", ""},
      {"mx; spf=pass smtp.mailfrom=a\\;b; dkim=pass", "a\\;b"},
      {"mx; spf=pass smtp.mailfrom=\"a;b\"; dkim=pass", "a;b"},
      {"mx; spf=pass (a; (b;) c;) smtp.mailfrom=x; dkim=pass", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_authentication_results(c.value);
    ASSERT_TRUE(r.has_value());
    ASSERT_THAT(r->spf, SizeIs(1));
    EXPECT_THAT(r->dkim, SizeIs(1));
    const auto& props = r->spf[0].properties;
    // The conditional avoids indexing an empty list in the rows that have no property.
    EXPECT_EQ(props.empty() ? std::string() : props[0].second, c.mailfrom);
  }
}

TEST(AuthenticationResults, OnlyTheFirstTrustedFieldCounts) {
  // The first value has another identifier and is passed over. The second matches despite its
  // upper case, so its fail stands and the later pass is not consulted.
  const std::vector<std::string> values = {
      "evil.example; spf=pass",
      "MX.Google.com; spf=fail smtp.mailfrom=a",
      "mx.google.com; spf=pass smtp.mailfrom=a",
  };
  auto r = trusted_results(values, kTrustedAuthservId);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->spf[0].status, AuthStatus::kFail);
  // A field that carries the trusted identifier but does not parse ends the search: the good field
  // after it must not take its place.
  EXPECT_FALSE(
      trusted_results({"mx.google.com v1; spf=pass", "mx.google.com; spf=pass"}, kTrustedAuthservId)
          .has_value());
  // The wanted identifier equals the start of the text here, but the field has no valid head and
  // so cannot match.
  EXPECT_FALSE(trusted_results({"spf=pass smtp.mailfrom=mx.google.com"}, "spf=pass").has_value());
  EXPECT_FALSE(trusted_results({}, kTrustedAuthservId).has_value());
  // The authserv-id may be quoted and follow a comment.
  auto quoted = trusted_results({"(relay) \"MX.google.com\" 1; dkim=pass header.d=a.example"},
                                kTrustedAuthservId);
  ASSERT_TRUE(quoted.has_value());
  // The identifier is stored in lower case, with its quotes and the comment before it removed.
  EXPECT_EQ(quoted->authserv_id, "mx.google.com");
  ASSERT_THAT(quoted->dkim, SizeIs(1));
  // The whole identifier is compared, so a longer name that merely begins with the trusted one
  // does not match.
  EXPECT_FALSE(trusted_results({"mx.google.com.evil; spf=pass"}, kTrustedAuthservId).has_value());
  EXPECT_TRUE(
      trusted_results({"\u3000mx.google.com\u00a01; spf=pass"}, kTrustedAuthservId).has_value());
}

// Fills in only the method name and status and leaves the result text empty, so the reduction
// tests depend on the status alone.
AuthResults with_statuses(const std::vector<AuthStatus>& spf, const std::vector<AuthStatus>& dkim,
                          const std::vector<AuthStatus>& dmarc) {
  AuthResults r{"mx", {}, {}, {}, {}};
  for (auto s : spf) r.spf.push_back(MethodResult{"spf", "", {}, "", s});
  for (auto s : dkim) r.dkim.push_back(MethodResult{"dkim", "", {}, "", s});
  for (auto s : dmarc) r.dmarc.push_back(MethodResult{"dmarc", "", {}, "", s});
  return r;
}

TEST(AuthSummary, Reduction) {
  using S = AuthStatus;
  // The best status wins regardless of order: pass over fail, softfail over neutral, and an empty
  // list gives kUnknown.
  EXPECT_EQ(summarize(with_statuses({S::kFail, S::kPass}, {}, {})).spf, S::kPass);
  EXPECT_EQ(summarize(with_statuses({S::kSoftfail, S::kNeutral}, {}, {})).spf, S::kSoftfail);
  EXPECT_EQ(summarize(with_statuses({}, {}, {})).spf, S::kUnknown);
  // One reduced failure is enough to clear ok. It says that no failure was found, not that
  // anything passed, which is why missing results below also give true.
  EXPECT_FALSE(summarize(with_statuses({}, {S::kFail}, {})).ok);
  EXPECT_TRUE(summarize(with_statuses({}, {}, {S::kNone})).ok);
  EXPECT_EQ(summarize(std::nullopt), (AuthSummary{S::kUnknown, S::kUnknown, S::kUnknown, true}));
}

TEST(DmarcVerdict, ArcForgiveness) {
  // Ends in "; " so that the rows can append further results. The domain is written "Example.com"
  // to differ in case from the one in arc_ok.
  const std::string head = "mx.google.com; dmarc=fail header.from=Example.com; ";
  // The comment matters here: it carries the earlier dmarc result and the From domain that the
  // forgiveness rests on.
  const std::string arc_ok = "arc=pass (i=1 spf=pass dmarc=pass fromdomain=example.com)";
  const std::string seal = "i=1; a=rsa-sha256; d=google.com; s=arc; cv=none; b=xyz";
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> seals;
    AuthStatus expected;
  };
  // A dmarc failure is forgiven only with a single passing arc result whose comment reports
  // dmarc=pass for the same From domain; two such results, or a dmarc result without header.from,
  // leave it at fail. The seals then decide: with none at hand the verdict is kUnknown, with seals
  // from google.com it is kPass, and adding an i=2 seal from forwarder.example or giving one
  // without an instance number brings back kFail.
  const Case cases[] = {
      {"no dmarc", "mx.google.com; spf=pass", {}, AuthStatus::kUnknown},
      {"pass outweighs", "mx.google.com; dmarc=fail; dmarc=pass", {}, AuthStatus::kPass},
      {"softfail before none",
       "mx.google.com; dmarc=none; dmarc=softfail",
       {},
       AuthStatus::kSoftfail},
      {"temperror only", "mx.google.com; dmarc=temperror", {}, AuthStatus::kUnknown},
      {"fail without arc", head + "spf=pass", {seal}, AuthStatus::kFail},
      {"two arc results", head + arc_ok + "; " + arc_ok, {seal}, AuthStatus::kFail},
      {"arc failed",
       head + "arc=fail (dmarc=pass fromdomain=example.com)",
       {seal},
       AuthStatus::kFail},
      {"covered, no seals", head + arc_ok, {}, AuthStatus::kUnknown},
      {"covered, provider seals",
       head + arc_ok,
       {seal, "i=2; d=Google.com; b=q"},
       AuthStatus::kPass},
      {"covered, foreign seal",
       head + arc_ok,
       {seal, "i=2; d=forwarder.example"},
       AuthStatus::kFail},
      {"covered, seal without instance", head + arc_ok, {"d=google.com; b=x"}, AuthStatus::kFail},
      {"other from domain",
       head + "arc=pass (dmarc=pass fromdomain=other.example)",
       {seal},
       AuthStatus::kFail},
      {"comment split at any white space",
       head + "arc=pass (dmarc=pass,\u2028fromdomain=EXAMPLE.com;)",
       {seal},
       AuthStatus::kPass},
      {"dmarc without header.from",
       "mx.google.com; dmarc=fail; " + arc_ok,
       {seal},
       AuthStatus::kFail},
  };
  for (const Case& c : cases) {
    auto r = parse_authentication_results(c.value);
    // The name is printed because several rows share the same head and differ only in their seals.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(dmarc_verdict(*r, c.seals), c.expected) << c.name;
  }
}

TEST(DkimSignature, Rfc6376Example) {
  // RFC 6376 Appendix A.2, folded as sent.
  auto sig = parse_dkim_signature(
      "v=1; a=rsa-sha256; s=brisbane; d=example.com;\r\n"
      "      c=simple/simple; q=dns/txt; i=joe@football.example.com;\r\n"
      "      h=Received : From : To : Subject : Date : Message-ID;\r\n"
      "      bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
      "      b=AuUoFEfDxTDkHlLXSZEpZj79LICEps6eda7W3deTVFOk4yAUoqOB\r\n"
      "        4nujc7YopdG5dWLSdNg6xNAZpOPr+kHxt1IrE+NahM6L/LbvaHut\r\n"
      "        KVdkLLkpVaVVQPzeRDI009SO2Il5Lu7rDNH6mZckBdrIx0orEtZV\r\n"
      "        4bmp/YzhwvcubU4=;");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->d, "example.com");
  EXPECT_EQ(sig->s, "brisbane");
  // Header names are lower-cased and lose the blanks around the colons, while their order is kept.
  EXPECT_THAT(sig->h, ElementsAre("received", "from", "to", "subject", "date", "message-id"));
  EXPECT_THAT(sig->i, Optional(std::string("joe@football.example.com")));
  // Spans the first fold: "AUoqOB" ends one line and "4nujc7" starts the next, so the match shows
  // that line break and indent are both gone.
  EXPECT_TRUE(sig->b.starts_with("AuUoFEfDxTDkHlLXSZEpZj79LICEps6eda7W3deTVFOk4yAUoqOB4nujc7"));
  EXPECT_EQ(sig->b.find(' '), std::string::npos);

  MethodResult result{
      "dkim",
      "pass",
      {{"header.i", "@example.com"}, {"header.s", "brisbane"}, {"header.b", "AuUoFEfD"}},
      "",
      AuthStatus::kPass};
  // There is no header.d, so the domain comes from the part after the @ in header.i and is
  // compared with d=, not with the signature's own i= value.
  EXPECT_TRUE(matches_signature(result, *sig));
  // Selectors are compared with case, unlike domains, so one capital letter breaks the match.
  result.properties[1].second = "Brisbane";
  EXPECT_FALSE(matches_signature(result, *sig));
  result.properties = {{"header.d", "EXAMPLE.com"}, {"header.b", "AuUoF"}};
  EXPECT_FALSE(matches_signature(result, *sig));  // prefix of 5 characters is too short
  // The length counts characters: three two-byte characters are still too short.
  DkimSignature wide = *sig;
  wide.b = "\u00e9\u00e9\u00e9" + sig->b;
  result.properties = {{"header.d", "example.com"}, {"header.b", "\u00e9\u00e9\u00e9"}};
  EXPECT_FALSE(matches_signature(result, wide));
  // Six characters are the shortest prefix accepted here: three é and "AuU", which make nine
  // bytes.
  result.properties[1].second = "\u00e9\u00e9\u00e9AuU";
  EXPECT_TRUE(matches_signature(result, wide));
  // Any of the result's signature prefixes may name the signature, not only the first.
  result.properties = {{"header.d", "example.com"}, {"header.b", "AuU"}, {"header.b", "AuUoFEfD"}};
  EXPECT_TRUE(matches_signature(result, *sig));
  // The first prefix is long enough but wrong and the second is right but too short. A single
  // prefix has to meet both conditions.
  result.properties = {
      {"header.d", "example.com"}, {"header.b", "Zzzzzzzz"}, {"header.b", "AuUoF"}};
  EXPECT_FALSE(matches_signature(result, *sig));
  // Without an @ no domain can be derived, and the matching signature prefix does not make up for
  // that.
  result.properties = {{"header.i", "no-at-sign"}, {"header.b", "AuUoFEfD"}};
  EXPECT_EQ(result.dkim_domain(), std::nullopt);
  EXPECT_FALSE(matches_signature(result, *sig));

  // An empty b= is refused like a missing tag; the next line lacks h= altogether.
  EXPECT_FALSE(parse_dkim_signature("d=x; s=y; h=from; b=").has_value());
  EXPECT_FALSE(parse_dkim_signature("d=x; s=y; b=abc").has_value());
  auto upper = parse_dkim_signature("D=X.Example; s=y; H=From : To; b=abc; b=def");
  ASSERT_TRUE(upper.has_value());
  EXPECT_THAT(upper->h, ElementsAre("from", "to"));
  EXPECT_EQ(upper->d, "x.example");
  // When a tag is repeated the last value counts, so "abc" is replaced by "def".
  EXPECT_EQ(upper->b, "def");
  // Every white space character goes out of a tag value, not only ASCII blanks.
  auto spaced = parse_dkim_signature("d=x.example; s=s\u00a01; h=from; b=ab\tc\u3000d");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->s, "s1");
  EXPECT_EQ(spaced->b, "abcd");
}

TEST(ArcSeal, Rfc8617AndEdges) {
  auto seal = parse_arc_seal(
      "i=1; a=rsa-sha256; t=12345; d=example.org; s=dkim-20180101;\r\n"
      " cv=none; b=C3oVf6c0HJg3mI");
  ASSERT_TRUE(seal.has_value());
  // Only domain and instance are kept; the remaining tags of the seal are passed over.
  EXPECT_EQ(*seal, (ArcSeal{"example.org", 1}));
  // A leading plus is accepted in the instance number, but a plus without digits is refused
  // further down.
  EXPECT_EQ(parse_arc_seal("i=+2; d=ABC"), (ArcSeal{"abc", 2}));
  EXPECT_FALSE(parse_arc_seal("i=-1; d=abc").has_value());
  // The instance must fit 32 unsigned bits: 4294967296 is 2^32 and one too many, while 4294967295
  // on the next line is the largest accepted.
  EXPECT_FALSE(parse_arc_seal("i=4294967296; d=abc").has_value());
  EXPECT_TRUE(parse_arc_seal("i=4294967295; d=abc").has_value());
  EXPECT_FALSE(parse_arc_seal("i=1; d=").has_value());
  // The last d= wins here as well, so an empty repeat discards the valid one before it and the
  // seal is rejected.
  EXPECT_FALSE(parse_arc_seal("i=1; d=abc; d=").has_value());
  EXPECT_FALSE(parse_arc_seal("i=+; d=abc").has_value());
}

TEST(AuthStatusText, RoundTrip) {
  for (auto s : {AuthStatus::kPass, AuthStatus::kFail, AuthStatus::kSoftfail, AuthStatus::kNeutral,
                 AuthStatus::kNone, AuthStatus::kUnknown}) {
    // Parsing the text of each status must give the same status back, so a new wording has to be
    // changed in both directions.
    EXPECT_EQ(auth_status_from_text(to_text(s)), s);
  }
  EXPECT_EQ(to_text(AuthStatus::kSoftfail), "softfail");
  // An unknown word gives nullopt, not kUnknown, which has a text of its own.
  EXPECT_EQ(auth_status_from_text("hardfail"), std::nullopt);
}

}  // namespace
}  // namespace orvel::mail::auth
