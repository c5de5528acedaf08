/*
 * Checks how a link from a message is judged: its text is compared with its target, redirectors
 * and wrappers are peeled down to the destination, and the address gets a short display form. Many
 * cases go through analyse, which turns an index, an href, a text and the domain rules into one
 * LinkEntry; the others call the smaller functions directly, so a failure there points at one
 * step. The entry ties the steps together: a mismatch must also make it suspicious, and after
 * unwrapping its target and host are those of the destination.
 */
#include "orvel/html/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../fixture.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"

namespace orvel::html::links {
namespace {

using ::orvel::html::testing::test_domain_rules;

// Verdicts that use these rules rest on the fixture's tables; calls that pass no rules use the
// defaults instead.
const DomainRules& rules() { return test_domain_rules(); }

// A mismatch needs a domain claimed by the text and a target under another registrable domain. So
// mail.example.com passes for the text example.com, and plain words or report.pdf claim nothing
// even when the target is evil.net.
TEST(LinkMismatch, TextAgainstTarget) {
  struct Case {
    std::string_view text, href;
    bool mismatch;
  };
  // The last rows are the exceptions to a plain host comparison: youtu.be and youtube.com count as
  // one site, targets on a wrapper or click-tracking host are excused, and a mailto link is judged
  // by the domain after its @.
  const Case cases[] = {
      {"example.com", "https://example.com/a", false},
      {"www.example.com", "https://example.com/a", false},
      {"example.com", "https://mail.example.com/a", false},
      {"example.com", "https://evil.net/a", true},
      {"Click here to log in", "https://evil.net/a", false},
      {"report.pdf", "https://evil.net/a", false},
      {"site.test", "https://evil.net/a", true},
      {"youtu.be/x", "https://www.youtube.com/watch?v=x", false},
      {"example.com", "https://sub.mimecastprotect.com/s/abc?domain=example.com", false},
      {"example.com", "https://urldefense.com/x", false},
      {"example.com", "https://click.list-manage.com/track", false},
      {"paypal.com", "mailto:support@evil.net", true},
  };
  for (const auto& c : cases) {
    const LinkEntry entry = analyse(0, c.href, c.text, rules());
    EXPECT_EQ(entry.mismatch, c.mismatch) << c.text << " -> " << c.href;
    // Checked in one direction: a mismatch must raise suspicion, while nothing is asserted about
    // suspicion for the rows that match.
    if (c.mismatch) {
      EXPECT_TRUE(entry.suspicious);
    }
  }
}

// The default rules read the public-suffix list through the mail library, so a link whose
// text names another registrable domain than its target is caught without test tables.
TEST(LinkMismatch, DefaultRulesUseThePublicSuffixList) {
  // co.uk is a public suffix, so three labels stay. Keeping the last two would give co.uk and put
  // unrelated sites under one domain.
  EXPECT_EQ(registrable_domain("www.bank.co.uk"), "bank.co.uk");
  // The target holds the word bank but reduces to example.net, so likeness of names does not
  // count.
  EXPECT_TRUE(is_mismatch("www.bank.co.uk", "bank-secure.example.net"));
  EXPECT_FALSE(is_mismatch("www.bank.co.uk", "login.bank.co.uk"));
}

TEST(LinkUnwrap, RedirectorsAndWrappers) {
  EXPECT_EQ(decode_security_wrapper(
                "https://urldefense.proofpoint.com/v2/url?u=https-3A__example.com_a&d=x"),
            "https://example.com/a");
  // Here the target stands in clear between the two __ marks. Its ?b=1 must survive, although a
  // URL parser would take it for the wrapper's own query.
  EXPECT_EQ(decode_security_wrapper("https://urldefense.com/v3/__https://example.com/a?b=1__;!!x"),
            "https://example.com/a?b=1");
  // The destination is cut from the link as written; a path that only reads as "/v3/__"
  // once parsed gives none.
  for (const char* v3 : {"     https://urldefense.com/v3/./__https://example.com/a__;!!x",
                         "     https://urldefense.com\\v3\\__https://example.com/a__;!!x",
                         "  \t  https://urldefense.com/v3/\t__https://example.com/a__;!!x"}) {
    // Parsing drops the ./ segment, turns backslashes into slashes and strips the tab, so these
    // three would match if the parsed path were searched instead of the raw text.
    EXPECT_EQ(decode_security_wrapper(v3), std::nullopt) << v3;
  }
  const std::string inner = "https://www.google.com/url?q=https://example.com/final";
  // Three wrappers lie around the final address. Its colon is written %253A because two rounds of
  // query decoding pass over it before the last wrapper is read: %253A gives %3A, then the colon
  // itself.
  const std::string safe1 = "https://eur01.safelinks.protection.outlook.com/?url=" +
                            std::string(
                                "https%3A%2F%2Fwww.google.com%2Furl%3Fq%3Dhttps%3A%2F%2F"
                                "nam.safelinks.protection.outlook.com%2F%3Furl%3D"
                                "https%253A%252F%252Fexample.com%252Ffinal");
  EXPECT_EQ(unwrap_redirect(safe1), "https://example.com/final");
  EXPECT_EQ(unwrap_redirect(inner), "https://example.com/final");
  // A redirector whose parameter is no web address unwraps to nothing, so the script text is not
  // taken for a destination; the entry below must then leave its unwrapped flag false.
  EXPECT_EQ(unwrap_redirect("https://www.google.com/url?q=javascript:alert(1)"), std::nullopt);
  const LinkEntry js = analyse(1, "https://www.google.com/url?q=javascript:alert(1)", "x", rules());
  EXPECT_FALSE(js.unwrapped);
  const LinkEntry unwrapped = analyse(2, inner, "Go", rules());
  EXPECT_TRUE(unwrapped.unwrapped);
  EXPECT_EQ(unwrapped.target, "https://example.com/final");
  EXPECT_EQ(unwrapped.host, "example.com");
}

// Unwrapping peels three levels and then returns what it has. With four levels the result is still
// a redirector link, not an empty optional.
TEST(LinkUnwrap, FourthLevelStaysWrapped) {
  std::string url = "https://example.com/final";
  for (int i = 0; i < 4; ++i) {
    std::string encoded;
    for (char c : url) {
      // The percent sign is escaped too, so each round adds a layer: a colon becomes %3A, then
      // %253A. The cast is needed because isalnum is undefined for negative char values.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
        encoded += c;
      } else {
        // Three characters such as %3A plus the terminating zero that snprintf writes fill the
        // four bytes.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        encoded += buf;
      }
    }
    url = "https://www.google.com/url?q=" + encoded;
  }
  const auto result = unwrap_redirect(url);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->starts_with("https://www.google.com/url?q="));
}

TEST(LinkDisplay, ShortForm) {
  EXPECT_EQ(display_url("https://example.com/a?b=1"), "https://example.com/a?\u2026");
  EXPECT_EQ(display_url("https://example.com/a\u200bb"), "https://example.com/a\\u{200b}b");
  // Decoding is selective: the bytes of é are shown as the letter, while %20 stays encoded so that
  // no blank appears in the address.
  EXPECT_EQ(display_url("https://example.com/caf%C3%A9%20x"), "https://example.com/caf\u00e9%20x");
  // For mailto the query goes without an ellipsis, unlike the web address above.
  EXPECT_EQ(display_url("mailto:a@b.com?subject=x"), "mailto:a@b.com");
  EXPECT_EQ(display_url("https://example.com:8443/"), "https://example.com:8443/");
  // Input that does not parse is still cut at its question mark, here without an ellipsis, and its
  // invisible characters are still spelled out.
  EXPECT_EQ(display_url("no url?x"), "no url");
  EXPECT_EQ(display_url("bad\u200burl"), "bad\\u{200b}url");
  // A URL without a host shows an empty one.
  EXPECT_EQ(display_url("tel:+4912345"), "tel://+4912345");
  EXPECT_EQ(display_url("javascript:alert(1)?x"), "javascript://alert(1)?\u2026");
  const std::string long_url = "https://example.com/" + std::string(280, 'a');
  const std::string shown = display_url(long_url);
  // The address has 20 + 280 = 300 characters. The cut keeps 199 and adds the ellipsis, which
  // makes 200.
  EXPECT_EQ(shown, long_url.substr(0, 199) + "\u2026");
}

TEST(LinkSuspicious, UrlShapes) {
  EXPECT_TRUE(is_suspicious_url("https://user@example.com/"));
  EXPECT_TRUE(is_suspicious_url("http://192.168.0.1/"));
  EXPECT_TRUE(is_suspicious_url("http://[::1]/"));
  EXPECT_TRUE(is_suspicious_url("https://example.com:8443/"));
  EXPECT_TRUE(is_suspicious_url("https://xn--pypal-4ve.com/"));
  // An address that does not parse counts as suspicious, so a parse failure cannot pass for a
  // harmless link.
  EXPECT_TRUE(is_suspicious_url("::not a url"));
  // 443 is the default port of https, so writing it out changes nothing; 8443 above does count.
  EXPECT_FALSE(is_suspicious_url("https://example.com:443/"));
}

TEST(LinkAnalyse, MailtoAndText) {
  // Without an @ there is no domain to compare, so the host stays empty and even a text that names
  // a domain gives no mismatch.
  const LinkEntry no_at = analyse(4, "mailto:nobody", "example.com", rules());
  EXPECT_EQ(no_at.kind, LinkKind::kMailto);
  EXPECT_EQ(no_at.host, "");
  EXPECT_FALSE(no_at.mismatch);
  const LinkEntry entry = analyse(5, "https://example.com", "  a\u200b\n b  ", rules());
  // The zero-width space is removed, the newline and blank fold into one blank, and the ends are
  // trimmed.
  EXPECT_EQ(entry.text, "a b");
  EXPECT_EQ(entry.idx, 5u);
}

// Blank fillers (Hangul and braille blanks, the halfwidth filler) are letters to a tokenizer,
// so left in the text they glue onto a domain and make a claim the sender never wrote;
// bidi overrides and controls go as well.
TEST(LinkAnalyse, TextLosesFillersAndControls) {
  struct Case {
    std::string_view text, stored;
  };
  // The soft hyphen stands inside the name, so it must vanish without leaving a blank; otherwise
  // the text would claim ple.com.
  const Case cases[] = {
      {"\u3164example.com", "example.com"},         {"example.com\u2800", "example.com"},
      {"\uffa0www.example.com", "www.example.com"}, {"\u202eexample.com\u200f", "example.com"},
      {"exam\u00adple.com\x01", "example.com"},
  };
  for (const auto& c : cases) {
    const LinkEntry entry = analyse(1, "https://example.com/a", c.text, rules());
    EXPECT_EQ(entry.text, c.stored) << c.text;
    EXPECT_FALSE(entry.mismatch) << c.text;
  }
}

TEST(LinkAnalyse, BodyLinkListNumbersFromTheStart) {
  const std::vector<FoundLink> found = {
      {"https://a.example/", "a"}, {"mailto:b@c.example", "b"}, {"https://d.example/", "d"}};
  const auto list = analyse_all(found, 7, rules());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].idx, 7u);
  EXPECT_EQ(list[1].idx, 8u);
  EXPECT_EQ(list[1].kind, LinkKind::kMailto);
  EXPECT_EQ(list[2].text, "d");
  // The start is a 64-bit number, but the index is held at 0xFFFFFFFF. From 0xFFFFFFFE the three
  // entries get FFFFFFFE, FFFFFFFF and FFFFFFFF again, where plain 32-bit addition would wrap the
  // third to 0.
  const auto top = analyse_all(found, 0xFFFFFFFEull, rules());
  EXPECT_EQ(top[0].idx, 0xFFFFFFFEu);
  EXPECT_EQ(top[1].idx, 0xFFFFFFFFu);
  EXPECT_EQ(top[2].idx, 0xFFFFFFFFu);
  EXPECT_EQ(analyse_all(found, UINT64_MAX, rules())[0].idx, 0xFFFFFFFFu);
}

TEST(LinkDomainInText, Forms) {
  // A mail address claims its domain, lower-cased and without the sentence's punctuation.
  EXPECT_EQ(domain_in_text("Write to bob@Example.com!", rules()), "example.com");
  EXPECT_EQ(domain_in_text("see https://192.168.1.1/x", rules()), "192.168.1.1");
  // A file name has the shape of a domain but claims none.
  EXPECT_EQ(domain_in_text("file.zip and words", rules()), std::nullopt);
  EXPECT_EQ(domain_in_text("(Example.COM/path)", rules()), "example.com");
}

TEST(LinkEntryJson, KeysAndRoundTrip) {
  const LinkEntry entry = analyse(7, "https://example.com/a?b", "example.com", rules());
  const auto json = contract::to_value(entry);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["displayUrl"], "https://example.com/a?\u2026");
  EXPECT_EQ((*json)["kind"], "web");
  // The round trip catches a field that one direction of the codec drops, provided its value here
  // differs from the default.
  const auto back = contract::from_value<LinkEntry>(*json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, entry);
}

// Unicode white space and case in texts, characters (not bytes) in the display cut, and the
// wrappers' exact path and scheme rules.
TEST(LinkEdges, UnicodeTextsAndWrapperRules) {
  std::string many = "https://example.com/";
  for (int i = 0; i < 300; ++i) many += "\u00e9";
  const std::string shown = display_url(many);
  // Each é is two bytes, so 320 characters take 620 bytes; a cut by bytes would keep fewer letters
  // and could split one.
  EXPECT_EQ(base::utf8_char_count(shown), 200u);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_EQ(domain_in_text("see\u3000example.com", rules()), "example.com");
  EXPECT_EQ(domain_in_text("see\u00a0example.com", rules()), "example.com");
  EXPECT_EQ(domain_in_text("VISIT \u00d6BB.DE", rules()), "\u00f6bb.de");
  // The sequence -25 decodes to a percent sign and the result is not decoded again, so %zz stays
  // although it is no valid escape.
  EXPECT_EQ(decode_security_wrapper(
                "https://urldefense.proofpoint.com/v2/url?u=https-3A__example.com_a-25zz&d=1"),
            "https://example.com/a%zz");
  EXPECT_EQ(decode_security_wrapper("https://urldefense.com/v3/__https://example.com/x__;abc"),
            "https://example.com/x");
  // Without the closing __; the rest of the link is the target. The scheme matches in any case and
  // is kept as written.
  EXPECT_EQ(decode_security_wrapper("https://urldefense.com/v3/__HTTPS://example.com/x"),
            "HTTPS://example.com/x");
  // The declared value is percent-decoded, stripped of the ideographic space, trailing dots and
  // blank, and lower-cased.
  EXPECT_EQ(declared_domain(
                "https://protect-eu.mimecastprotect.com/s/x?domain=%E3%80%80Example.COM..%20"),
            "example.com");
  // The bare mimecast.com is not a wrapper host; a later test shows that eu.mimecast.com is.
  EXPECT_EQ(declared_domain("https://mimecast.com/s/x?domain=example.com"), std::nullopt);
  EXPECT_EQ(registrable_domain("\u3000WWW.Example.COM..", rules()), "example.com");
  // An IP address has no suffix to strip and comes back unchanged.
  EXPECT_EQ(registrable_domain("::1", rules()), "::1");
  EXPECT_EQ(unwrap_redirect(
                "https://www.google.com/url?url=https%3A%2F%2Fa.example%2F&q=https://b.example/"),
            "https://a.example/");
  EXPECT_EQ(unwrap_redirect("https://www.google.com/URL?q=https://b.example/"), std::nullopt);
  // A redirector's destination must have a lower-case scheme, unlike the wrapper target above.
  EXPECT_EQ(unwrap_redirect("https://www.google.com/url?q=HTTPS://b.example/"), std::nullopt);
  // The host comes from the address before the question mark; the cc address plays no part.
  const LinkEntry m =
      analyse(1, "MAILTO:a@B.Example?cc=x@y.example", "write to c.example", rules());
  EXPECT_EQ(m.host, "b.example");
  EXPECT_TRUE(m.mismatch);
  const LinkEntry w = analyse(2, "https://evil.example/", "paypal.com\u2028now", rules());
  EXPECT_EQ(w.text, "paypal.com now");
  EXPECT_TRUE(w.mismatch);
  EXPECT_FALSE(is_suspicious_url("https://example.com/"));
  EXPECT_TRUE(is_suspicious_url("https://a.xn--p1ai/"));
  EXPECT_EQ(domain_in_text("a.b.abcdefghijklmnopqrstuvwxy", rules()), std::nullopt);
  // A text that shows the wrapped form of the address claims the address it wraps as well.
  EXPECT_FALSE(analyse(3, "https://bank.com/x",
                       "https://urldefense.com/v3/__https://bank.com/x__;!!", rules())
                   .mismatch);
  EXPECT_FALSE(
      analyse(4, "https://bank.com/x",
              "See https://eu.safelinks.protection.outlook.com/?url=https%3A%2F%2Fbank.com",
              rules())
          .mismatch);
  // Neither the wrapper's own domain nor the bank.com it wraps fits evil.net, so the double claim
  // does not excuse the link.
  EXPECT_TRUE(analyse(5, "https://evil.net/x",
                      "https://urldefense.com/v3/__https://bank.com/x__;!!", rules())
                  .mismatch);
}

// An empty query or fragment still shows the ellipsis; a password alone makes a link suspicious;
// only the first 2,000 characters of the text are read for a claimed domain.
TEST(LinkEdges, EmptyQueryPasswordAndTheCheckTextCut) {
  struct Shown {
    std::string_view url, shown;
  };
  // Port 80 is the default for http and is dropped. The encoded zero-width space is decoded first
  // and then spelled out, so it cannot hide in the path.
  for (const Shown& c :
       {Shown{"https://example.com/?", "https://example.com/?\u2026"},
        Shown{"https://example.com/#", "https://example.com/?\u2026"},
        Shown{"http://example.com:80/a", "http://example.com/a"},
        Shown{"https://example.com/a%E2%80%8Bb", "https://example.com/a\\u{200b}b"}}) {
    EXPECT_EQ(display_url(c.url), c.shown) << c.url;
  }
  EXPECT_TRUE(is_suspicious_url("https://:pw@example.com/"));
  // An empty user name carries nothing and does not count.
  EXPECT_FALSE(is_suspicious_url("https://@example.com/"));
  // 1,995 letters and a blank leave room for four characters, payp, which is no domain. With 1,980
  // letters the text ends at 1,991 and the claim is read whole.
  EXPECT_FALSE(
      analyse(1, "https://evil.net/", std::string(1995, 'a') + " paypal.com", rules()).mismatch);
  EXPECT_TRUE(
      analyse(1, "https://evil.net/", std::string(1980, 'a') + " paypal.com", rules()).mismatch);
}

// The other wrappers' parameters, the one Trend Micro domain that is no wrapper host, query
// names read with form decoding, a Mimecast link inside a Proofpoint one, and a link that does
// not parse.
TEST(LinkEdges, WrapperParametersQueryDecodingAndNestedDeclarations) {
  struct Decoded {
    std::string_view link;
    std::optional<std::string> destination;
  };
  // Each host has its own parameter: cudasvc.com reads a, so the same link with u gives nothing.
  for (const Decoded& c : {
           Decoded{"https://x.cudasvc.com/url?a=https%3A%2F%2Fb.example%2F", "https://b.example/"},
           Decoded{"https://clicktime.symantec.com/x?u=https%3A%2F%2Fb.example%2F",
                   "https://b.example/"},
           Decoded{"https://x.trendmicro.eu/x?url=https%3A%2F%2Fb.example%2F",
                   "https://b.example/"},
           Decoded{"https://x.cudasvc.com/url?u=https%3A%2F%2Fb.example%2F", std::nullopt},
       }) {
    EXPECT_EQ(decode_security_wrapper(c.link), c.destination) << c.link;
  }
  struct Unwrap {
    std::string_view link;
    std::optional<std::string> destination;
  };
  // A plus reads as a blank, and a byte that is not UTF-8 turns into U+FFFD. The safelinks host
  // needs a label in front of it and reads url, not q.
  for (const Unwrap& c : {
           Unwrap{"https://www.google.com/url?%71=https://a.example/", "https://a.example/"},
           Unwrap{"https://www.google.com/url?q=https://a.example/x+y", "https://a.example/x y"},
           Unwrap{"https://www.google.com/url?q=https://a.example/%FF", "https://a.example/\ufffd"},
           Unwrap{"https://eu.safelinks.protection.outlook.com/?q=https://a.example/",
                  std::nullopt},
           Unwrap{"https://safelinks.protection.outlook.com/?url=https://a.example/", std::nullopt},
       }) {
    EXPECT_EQ(unwrap_redirect(c.link), c.destination) << c.link;
  }
  EXPECT_EQ(declared_domain("https://eu.mimecast.com/s/x?domain=Example.com"), "example.com");
  // The declaration counts under /s/ but not under /t/.
  EXPECT_EQ(declared_domain("https://eu.mimecast.com/t/x?domain=Example.com"), std::nullopt);
  struct Verdict {
    std::string_view text, link, host;
    bool mismatch;
  };
  // A host under trendmicro.com is excused, one under trendmicro.eu is not, although its url
  // parameter is decoded above. In the last two rows the domain declared by the inner link
  // decides: bank.com agrees with the text, evil.com does not.
  for (const Verdict& c : {
           Verdict{"example.com", "https://x.trendmicro.eu/", "x.trendmicro.eu", true},
           Verdict{"example.com", "https://x.trendmicro.com/", "x.trendmicro.com", false},
           Verdict{
               "bank.com",
               "https://urldefense.com/v3/__https://x.mimecastprotect.com/s/a?domain=bank.com__;!!",
               "urldefense.com", false},
           Verdict{
               "bank.com",
               "https://urldefense.com/v3/__https://x.mimecastprotect.com/s/a?domain=evil.com__;!!",
               "urldefense.com", true},
       }) {
    EXPECT_EQ(is_mismatch_url(c.text, c.link, c.host, rules()), c.mismatch) << c.link;
  }
  // The blank in the host makes the address unparsable, which leaves the host empty and raises
  // suspicion.
  const LinkEntry broken = analyse(1, "http://exa mple.com", "example.com", rules());
  EXPECT_EQ(broken.host, "");
  EXPECT_TRUE(broken.suspicious);
  EXPECT_EQ(analyse(2, "https://a.example/", "a\u0085b\u2007c\fd", rules()).text, "a b c d");
}

}  // namespace
}  // namespace orvel::html::links
