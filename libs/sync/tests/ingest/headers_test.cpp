// Header parsing: addresses, dates, ids, subjects, the trusted evidence and its stored
// form, the outgoing decision, and survival of hostile header values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/headers.h"

namespace orvel::sync::headers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the header parsing functions by feeding them literal header text and comparing whole
// results. Many tests walk a table of cases and print the input on a mismatch, so a failing row
// can be found without a debugger. The small parsers for addresses, dates, ids, subjects and
// encoded words are tried alone first, then together through parse on a header map. The evidence
// tests follow one value from the authentication headers through its stored JSON and its key to
// the outgoing decision. The tests share no mutable state, so their order does not matter.
ParsedAddress named(std::string email, std::string name) {
  return {std::move(email), std::move(name)};
}
// Leaves the name absent rather than empty. The tables compare whole ParsedAddress values, so an
// address without a display name must come back with no name at all.
ParsedAddress bare(std::string email) { return {std::move(email), std::nullopt}; }

TEST(HeaderAddresses, ListsSplitOnlyOutsideQuotesAndBrackets) {
  struct Case {
    std::string value;
    std::vector<ParsedAddress> want;
  };
  const std::vector<Case> cases = {
      {R"("Doe, Jane" <Jane.DOE@Example.com>, bob@x.org)",
       {named("jane.doe@example.com", "Doe, Jane"), bare("bob@x.org")}},
      {"Team:;", {}},
      {"Team: a@x.org, b@y.org;", {bare("a@x.org"), bare("b@y.org")}},
      {"carol@z.org (Carol at work)", {bare("carol@z.org")}},
      {"<dave@z.org>", {bare("dave@z.org")}},
      {"Eve <no-at-sign", {}},
      {"Frank <frank-without-at>", {}},
      {"", {}},
      {R"("A \"quoted\" name" <a@b.c>)", {named("a@b.c", R"(A "quoted" name)")}},
      {"=?utf-8?q?Caf=C3=A9_Owner?= <cafe@b.c>", {named("cafe@b.c", "Café Owner")}},
      {"x@a.b; x@a.b", {bare("x@a.b"), bare("x@a.b")}},
      {"<ÉLODIE@Exämple.fr>", {bare("élodie@exämple.fr")}},
      {"Odd <a@b.c> trailing <d@e.f>", {named("d@e.f", "Odd <a@b.c> trailing")}},
      // Trimming is Unicode white space, inside and outside the quotes and the brackets.
      {"\u3000\"\u00a0Ann\u00a0\"\u2007<\u00a0ANN@X.ORG\u00a0>\u3000", {named("ann@x.org", "Ann")}},
      {"Ann\u00a0ann@x.org", {bare("ann@x.org")}},
      // A colon after a quote or a bracket belongs to no group name.
      {R"("Team: A" <a@b.c>)", {named("a@b.c", "Team: A")}},
      {"undisclosed-recipients:;", {}},
      {"Ann <ANN@x.org", {bare("ann@x.org")}},  // no closing bracket: the token, stripped
      // Lower-casing is full Unicode: İ becomes i and a combining dot.
      {"\u00d6ZIL <\u00d6ZIL@X.ORG>; \u0130STANBUL@X",
       {named("\u00f6zil@x.org", "\u00d6ZIL"), bare("i\u0307stanbul@x")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_address_list(c.value), c.want) << c.value;
  }
}

TEST(HeaderDates, StrictRfc5322WithObsoleteForms) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> want;
  };
  // Wanted values are milliseconds since 1970 in UTC. 10:52:37 +0200 is 08:52:37 UTC, hence
  // 1057049557000; the same clock time in EDT is 14:52:37 UTC, six hours or 21600000 ms later.
  // Two-digit years up to 49 fall in the 2000s and from 50 in the 1900s, while 999 means 2899.
  // Offsets are applied even past the last four-digit year: 9999 with -9959 lands 99 hours 59
  // minutes later, in year 10000.
  const std::vector<Case> cases = {
      {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", 1057049557000},
      {"Wed, 1 Jul 2003 10:52:37 +0200", std::nullopt},  // wrong day name
      {"1 Jul 2003 10:52:37", std::nullopt},             // no zone
      {"1 jul 2003 08:52:37 GMT", 1057049557000},
      {"1 Jul 03 08:52 UT", 1057049520000},
      {"1 Jan 49 00:00:00 +0000", 2493072000000},
      {"1 Jan 50 00:00:00 +0000", -631152000000},
      {"1 Jan 103 00:00:00 +0000", 1041379200000},   // three digits: 1900 added
      {"31 Dec 1998 23:59:60 +0000", 915148799000},  // leap second read as :59
      {"30 Feb 2024 10:00:00 +0000", std::nullopt},
      {"29 Feb 2024 10:00:00 -0130", 1709206200000},
      {"1 Jul 2003 10:52:37 EDT", 1057071157000},
      {"1 Jul 2003 10:52:37 +0200 extra", std::nullopt},
      {"1 Jul 2003 10:52:37 +0200(CEST) ", 1057049557000},
      {"1 Jul 2003 24:00:00 +0000", std::nullopt},
      {"1 Jul 2003 10:52:37 +02", std::nullopt},
      {"1 Jul 2003 10:52:37 +0200 (CEST) and more", 1057049557000},  // cut at " ("
      {"1 Jul 2003 08:52:37 Z", 1057049557000},
      {"1 Jul 2003 08:52:37 J", std::nullopt},
      // Trailing white space is Unicode white space, also between trailing comments.
      {"1 Jul 2003 10:52:37 +0200\u00a0(CEST)", 1057049557000},
      {"1 Jul 2003 10:52:37 +0200(CEST)\u3000(x)\u2007", 1057049557000},
      {"1 Jul 2003 10:52:37 +0200\u2028(CEST)\u00a0extra", std::nullopt},
      {"", std::nullopt},
      // Day and month names in any case; no blank needed after the comma.
      {"tue,1 JUL 2003 08:52:37 gmt", 1057049557000},
      // Both ends of the two-digit and three-digit years, and the four-digit range with the
      // widest offsets; the day name is checked there too.
      {"1 Jan 00 00:00:00 +0000", 946684800000},
      {"1 Jan 99 00:00:00 +0000", 915148800000},
      {"1 Jan 999 00:00:00 +0000", 29316470400000},
      {"Sat, 1 Jan 0000 00:00:00 +0000", -62167219200000},
      {"Sun, 1 Jan 0000 00:00:00 +0000", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 -9959", 253402660739000},
      {"1 Jan 10000 00:00:00 +0000", std::nullopt},
      {"1 Jan 7 00:00:00 +0000", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date(c.value), c.want) << c.value;
  }
}

TEST(HeaderIds, BracketedFirstThenBareFallback) {
  EXPECT_THAT(parse_msg_ids("<a@b.c> <D@E.f>"), ElementsAre("a@b.c", "D@E.f"));
  EXPECT_THAT(parse_msg_ids("<>"), IsEmpty());
  EXPECT_THAT(parse_msg_ids("x@y.z <unclosed"), ElementsAre("x@y.z"));
  EXPECT_THAT(parse_msg_ids("< spaced@id >"), ElementsAre("spaced@id"));
}

TEST(HeaderSubjects, PrefixesAndListTagsDropped) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Prefixes and tags are stripped in turn until neither is left at the front. The first row loses
  // "Re:", "[list]", "AW:" and "Fwd(2):", then the inner blanks shrink to one and the rest is
  // lower-cased. An unknown word before a colon stays, so "Meeting:" is part of the subject, and a
  // bracket that never closes is ordinary text. A subject made only of prefixes or tags becomes
  // empty.
  const std::vector<Case> cases = {
      {"Re: [list] AW: Fwd(2): Hello   World", "hello world"},
      {"Meeting: tomorrow", "meeting: tomorrow"},
      {"RE[3]: ОТВ: Привет", "привет"},
      {"  [tag]  ", ""},
      {"Re:", ""},
      {"Ärger:  Über", "ärger: über"},
      {"[a:b] Re: x", "x"},
      {"Re: [a] [b] Fw: [c]Topic: y", "topic: y"},
      {"[x] [open", "[open"},
      {"AW\u00a0:\u3000Straße\u2028\u00a0ΣΟΦΙΑ", "straße σοφια"},
  };
  for (const Case& c : cases) EXPECT_EQ(norm_subject(c.in), c.want) << c.in;

  // A subject made of a long run of list tags or prefixes is read in one pass.
  std::string tags;
  std::string replies;
  // Builds 800,000 bytes of tags and 1,200,000 bytes of prefixes. Stripping that copied the
  // remainder after each match would take quadratic time here, and one level of recursion per
  // match could exhaust the stack.
  for (int i = 0; i < 400'000; ++i) {
    tags += "[]";
    replies += "Re:";
  }
  EXPECT_EQ(norm_subject(tags + "Hello"), "hello");
  EXPECT_EQ(norm_subject(replies + " Hello"), "hello");
}

TEST(HeaderWords, DecodedOrUnchanged) {
  // White space between two neighbouring encoded words is dropped, so the blank in the result
  // comes from the underscore in the second word, which stands for a space in the q encoding.
  EXPECT_EQ(decode_words("=?utf-8?B?SGVsbG8=?= =?utf-8?q?_W=C3=B6rld?="), "Hello Wörld");
  EXPECT_EQ(decode_words("plain =? no word"), "plain =? no word");
  EXPECT_EQ(decode_words("no marker"), "no marker");
  EXPECT_EQ(decode_words(""), "");
  // An encoded word with no content is left as it is. The literal is split in two because joined
  // it would contain the trigraph for the number sign, which older language modes replace before
  // literals are concatenated.
  EXPECT_EQ(decode_words("=?utf-8?q?"
                         "?="),
            "=?utf-8?q?"
            "?=");
}

TEST(HeaderParse, FieldsFromTheMap) {
  const HeaderMap map = {
      {"from", {"  ", "Ann <Ann@X.org>"}},
      {"to", {"a@b.c", "d@e.f, g@h.i"}},
      {"subject", {"  =?utf-8?q?Gr=C3=BC=C3=9Fe?=  "}},
      {"message-id", {"<Mixed.Case@Host>"}},
      {"in-reply-to", {"<p@q> <r@s>"}},
      {"references", {"<p@q> <r@s>"}},
      {"list-id", {" News <news.example.org> "}},
      {"auto-submitted", {"Auto-Generated"}},
      {"precedence", {"BULK"}},
      {"x-orvel-send-id", {"send-1"}},
      {"date", {"   "}},
  };
  const ParsedHeaders h = parse(map);
  // Blank first values count as absent; "from" takes the first address of all values.
  EXPECT_EQ(h.from, named("ann@x.org", "Ann"));
  // Both "to" values contribute, in order: one address from the first and two from the second.
  EXPECT_THAT(h.to, ElementsAre(bare("a@b.c"), bare("d@e.f"), bare("g@h.i")));
  EXPECT_EQ(h.subject, "Grüße");
  // The id loses its brackets but not its case, whereas auto_submitted and precedence below come
  // back lower-cased.
  EXPECT_EQ(h.message_id, "Mixed.Case@Host");
  // In-Reply-To names two ids and only the first is kept; References keeps both.
  EXPECT_EQ(h.in_reply_to, "p@q");
  EXPECT_THAT(h.references, ElementsAre("p@q", "r@s"));
  EXPECT_EQ(h.list_id, "News <news.example.org>");
  EXPECT_EQ(h.auto_submitted, "auto-generated");
  EXPECT_EQ(h.precedence, "bulk");
  EXPECT_EQ(h.send_id, "send-1");
  EXPECT_EQ(h.date, std::nullopt);
  // With no authentication results in the map the evidence is empty, and empty evidence has no
  // stored form, which differs from a stored form full of unknowns.
  EXPECT_EQ(h.auth, AuthEvidence{});
  EXPECT_EQ(h.auth.to_json(), std::nullopt);
}

constexpr const char* kSig =
    "v=1; a=rsa-sha256; d=news.example; s=s1; "
    "h=from:list-unsubscribe:list-unsubscribe-post; b=ABCDEFGHIJKLMN";

TEST(HeaderAuth, OnlyTheFirstTrustedResultCounts) {
  // The first value comes from another server name and is passed over, the second is used, and the
  // third is ignored although it says pass. Taking a later or better result would let the order of
  // headers change the verdict.
  const HeaderMap map = {
      {"authentication-results",
       {"evil.example; dkim=pass header.d=news.example; dmarc=pass",
        "mx.google.com; dkim=fail header.d=news.example; spf=softfail; dmarc=fail",
        "mx.google.com; dkim=pass header.d=news.example; spf=pass; dmarc=pass"}},
  };
  const AuthEvidence e = trusted_auth(map);
  EXPECT_EQ(e.dkim, "fail");
  EXPECT_EQ(e.spf, "softfail");
  EXPECT_EQ(e.dmarc, "fail");
  EXPECT_EQ(e.dkim_domain, "news.example");
  EXPECT_EQ(e.key(), "fail:fail");
  const auto json = nlohmann::json::parse(*e.to_json());
  EXPECT_EQ(json["ok"], false);

  // A pass from an unrecognised server leaves no trace: the evidence is entirely empty, not merely
  // without a verdict.
  EXPECT_EQ(trusted_auth({{"authentication-results", {"other.example; dkim=pass"}}}),
            AuthEvidence{});
}

TEST(HeaderAuth, UnsubscribeCoveredOnlyWhenEveryMatchingResultPasses) {
  struct Case {
    std::string results;
    std::string signature;
    bool want;
  };
  // A result is tied to the signature by domain, selector and the start of b=. Six characters of b
  // are enough and five are not; selector s2 does not match s1. In the fourth row both results
  // match the one signature, so the fail spoils the pass. In the last row the signature does not
  // list list-unsubscribe-post, so a passing result covers too little.
  const std::vector<Case> cases = {
      {"mx.google.com; dkim=pass header.d=news.example header.s=s1 header.b=ABCDEF", kSig, true},
      {"mx.google.com; dkim=pass header.d=news.example header.b=ABCDE", kSig, false},  // short b
      {"mx.google.com; dkim=pass header.d=news.example header.s=s2 header.b=ABCDEF", kSig, false},
      {"mx.google.com; dkim=pass header.d=news.example header.b=ABCDEF; "
       "dkim=fail header.d=news.example header.b=ABCDEFG",
       kSig, false},
      {"mx.google.com; dkim=pass header.d=news.example header.b=ABCDEF",
       "v=1; d=news.example; s=s1; h=from:list-unsubscribe; b=ABCDEFGHIJ", false},
  };
  for (const Case& c : cases) {
    const HeaderMap map = {{"authentication-results", {c.results}},
                           {"dkim-signature", {c.signature}}};
    EXPECT_EQ(trusted_auth(map).list_unsubscribe_covered, c.want) << c.results;
  }
}

TEST(HeaderAuth, StoredFormRoundTripsAndKeys) {
  const AuthEvidence full{.dkim = "pass",
                          .dkim_domain = "d.example",
                          .spf = "pass",
                          .dmarc = "none",
                          .list_unsubscribe_covered = true};
  // The domain is not part of the stored text, which is why from_json takes it as a second
  // argument. The text is compared exactly, so the key order matters to this test.
  EXPECT_EQ(
      *full.to_json(),
      R"({"authV":2,"dkim":"pass","dmarc":"none","listUnsubscribeCovered":true,"ok":true,"spf":"pass"})");
  EXPECT_EQ(AuthEvidence::from_json(full.to_json(), "d.example"), full);
  EXPECT_EQ(full.key(), "dkim:d.example");

  const AuthEvidence no_domain{.dkim = "pass"};
  // A DKIM pass without a domain names no signer, so the key falls into the fail group, followed
  // by the DKIM result. An absent result and the word "none" both give the key "none".
  EXPECT_EQ(no_domain.key(), "fail:pass");
  EXPECT_EQ(AuthEvidence{}.key(), "none");
  EXPECT_EQ(AuthEvidence{.dkim = "none"}.key(), "none");

  const AuthEvidence only_domain{.dkim_domain = "x.example"};
  EXPECT_EQ(
      *only_domain.to_json(),
      R"({"authV":2,"dkim":"unknown","dmarc":"unknown","listUnsubscribeCovered":false,"ok":true,"spf":"unknown"})");

  struct Case {
    std::optional<std::string> json;
    AuthEvidence want;
  };
  // The array form holds spf, dkim, dmarc and ok in that order, so "fail","neutral","none" gives
  // spf fail and dkim neutral. Reading is all or nothing for the results: a missing, null or
  // unknown one discards everything, including the domain. A coverage flag of the wrong type only
  // counts as false.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"spf":"pass"})", {}},
      {R"(["fail","neutral","none",false])",
       {.dkim = "neutral", .dkim_domain = "k.example", .spf = "fail", .dmarc = "none"}},
      // Words the summary reader does not know, in any case, leave the text unread.
      {R"(["fail","permerror","none",false])", {}},
      {R"(["fail","weird","none",false])", {}},
      {R"({"spf":"Pass","dkim":"pass","dmarc":"pass","ok":true})", {}},
      {R"({"spf":"none","dkim":"pass","dmarc":"pass","ok":true,"listUnsubscribeCovered":"yes"})",
       {.dkim = "pass", .dkim_domain = "k.example", .spf = "none", .dmarc = "pass"}},
      // A result may also be written as its name holding null, as the summary reader takes it.
      {R"({"spf":{"softfail":null},"dkim":"pass","dmarc":"none","ok":true})",
       {.dkim = "pass", .dkim_domain = "k.example", .spf = "softfail", .dmarc = "none"}},
      // Damaged texts: a key given twice, at any depth, or text after the value.
      {R"({"spf":"pass","dkim":"fail","dkim":"pass","dmarc":"none","ok":true})", {}},
      {R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true,"listUnsubscribeCovered":false,)"
       R"("listUnsubscribeCovered":true})",
       {}},
      {R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true,"authV":{"n":1,"n":2}})", {}},
      {R"(["pass",{"pass":null,"pass":null},"none",true])", {}},
      {R"({"spf":"pass","dkim":"pass","dmarc":"pass","ok":true} {})", {}},
      {R"({"spf":null,"dkim":"pass","dmarc":"pass","ok":true})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthEvidence::from_json(c.json, "k.example"),
              c.want.dkim || c.want.spf ? c.want : AuthEvidence{})
        << c.json.value_or("(none)");
  }
}

// "ok" is false for a failed DMARC verdict, or a failed DKIM with a failed or soft-failed
// SPF; every other mix is ok. A summary that reads keeps the domain it is given even when
// every result is unknown.
TEST(HeaderAuth, TheOkFlagAndTheDomainOfAnUnknownSummary) {
  struct Case {
    AuthEvidence evidence;
    bool ok;
  };
  // An absent result does not count as failed, so a DKIM fail alone is still ok, and a DKIM
  // softfail is not a DKIM fail.
  const std::vector<Case> cases = {
      {{.dmarc = "fail"}, false},
      {{.dkim = "pass", .spf = "pass", .dmarc = "fail"}, false},
      {{.dkim = "fail", .spf = "fail"}, false},
      {{.dkim = "fail", .spf = "softfail"}, false},
      {{.dkim = "fail", .spf = "neutral"}, true},
      {{.dkim = "fail"}, true},
      {{.spf = "fail"}, true},
      {{.dkim = "softfail", .spf = "fail"}, true},
      {{.dmarc = "softfail"}, true},
  };
  for (const Case& c : cases) {
    const auto text = c.evidence.to_json();
    // Stops the test before the text is dereferenced, since reading an empty optional is undefined
    // behaviour.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(nlohmann::json::parse(*text).at("ok"), c.ok) << *text;
  }
  const AuthEvidence unknown = AuthEvidence::from_json(
      R"({"spf":"unknown","dkim":"unknown","dmarc":"unknown","ok":true})", "k.example");
  // The word "unknown" is read back as an absent result, the reverse of how absent results are
  // written, so only the given domain remains.
  EXPECT_EQ(unknown, AuthEvidence{.dkim_domain = "k.example"});
  EXPECT_EQ(unknown.key(), "none");
}

TEST(HeaderOutgoing, OwnAddressNeedsTrustedEvidence) {
  // The own address is given with blanks, brackets and capitals while the From address is already
  // lower-case, so a match shows that the own list is normalised before comparing.
  const std::vector<std::string> own = {" <Me@Example.COM> "};
  const auto from = std::optional<ParsedAddress>(bare("me@example.com"));
  const AuthEvidence signed_by_own{.dkim = "pass", .dkim_domain = "example.com"};
  const AuthEvidence signed_elsewhere{.dkim = "pass", .dkim_domain = "attacker.example"};
  const AuthEvidence dmarc_pass{.dmarc = "pass"};
  struct Case {
    bool sent_label;
    std::optional<ParsedAddress> from;
    AuthEvidence auth;
    bool want;
  };
  // The sent label decides by itself, even without a From. Otherwise two things must hold: From is
  // an own address, and the evidence backs it, by a DMARC pass or a DKIM pass for the domain of
  // that address. The last row has matching DKIM but an address that is not in the own list.
  const std::vector<Case> cases = {
      {true, std::nullopt, {}, true},
      {false, from, {}, false},  // a forged From alone is not enough
      {false, from, signed_elsewhere, false},
      {false, from, signed_by_own, true},
      {false, from, dmarc_pass, true},
      {false, bare("other@example.com"), signed_by_own, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(is_outgoing(c.sent_label, c.from, own, c.auth), c.want) << "case " << i;
  }
}

TEST(HeaderHostile, HugeMalformedAndBombHeadersDegrade) {
  std::string bomb;
  // Gives 20,000 encoded words of 14 bytes each, 280,000 bytes in all, that decode to a run of the
  // letter a because the blanks between them vanish.
  for (int i = 0; i < 20000; ++i) bomb += "=?utf-8?q?a?= ";
  std::string nested(100000, '<');
  std::string invalid_utf8 = "\xff\xfe <\xc3@\x80> \xe2\x80";
  HeaderMap map = {
      {"subject", {bomb}},
      {"from", {nested, invalid_utf8}},
      {"to", {std::string(200000, ',')}},
      {"references", {nested}},
      {"date", {std::string(50000, '(')}},
      {"authentication-results", {"mx.google.com; " + std::string(100000, ';')}},
      {"dkim-signature", {std::string(100000, '=')}},
  };
  const ParsedHeaders h = parse(map);
  ASSERT_TRUE(h.subject.has_value());
  // Only the start is compared, so the test does not depend on how much of the long subject is
  // kept.
  EXPECT_EQ(h.subject->substr(0, 5), "aaaaa");
  EXPECT_EQ(h.date, std::nullopt);
  EXPECT_THAT(h.to, IsEmpty());
  EXPECT_THAT(h.references, IsEmpty());
  // Either outcome is accepted for these broken From values, no address or some address, but one
  // that is returned must still contain an at sign.
  if (h.from) {
    EXPECT_NE(h.from->email.find('@'), std::string::npos);
  }
}

}  // namespace
}  // namespace orvel::sync::headers
