// Lookalike domains: host-name forms, public suffixes, and the host and sender checks.
#include "orvel/mail/lookalike.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::mail::lookalike {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

TEST(LookalikeHost, AsciiAndUnicodeForms) {
  EXPECT_THAT(to_ascii("  Example.COM.  "), Optional(std::string("example.com")));
  EXPECT_EQ(to_ascii("my_host.example.com"), "my_host.example.com");
  EXPECT_EQ(to_ascii("-lead.example.com"), "-lead.example.com");
  EXPECT_THAT(to_ascii("bücher.de"), Optional(std::string("xn--bcher-kva.de")));
  EXPECT_EQ(to_unicode("xn--bcher-kva.de."), "bücher.de");
  EXPECT_EQ(to_ascii(std::string(64, 'a') + ".com"), std::nullopt);
  std::string long_host;
  for (int i = 0; i < 26; ++i) long_host += "abcdefghi.";
  long_host += "com";  // 263 bytes
  EXPECT_EQ(to_ascii(long_host), std::nullopt);
  EXPECT_EQ(registrable_domain(long_host), std::nullopt);
  EXPECT_EQ(to_ascii("   "), std::nullopt);
  EXPECT_EQ(to_ascii(std::string(1013, 'a')), std::nullopt);
  // The 1012-byte cap is on the trimmed input, before soft hyphens map to nothing.
  std::string soft = "exampl.com";
  while (soft.size() < 1012) soft.insert(0, "\u00ad");
  EXPECT_THAT(to_ascii("\u3000" + soft + ".\u00a0"), Optional(std::string("exampl.com")));
  EXPECT_EQ(to_ascii("\u00ad" + soft), std::nullopt);
}

// A joiner outside the script context that allows it, and a label breaking the bidi rule,
// are IDNA errors: such hosts have no ASCII form (an invisible joiner would otherwise hide
// inside a trusted-looking name).
TEST(LookalikeHost, JoinersAndBidiRulesAreChecked) {
  EXPECT_EQ(to_ascii("pay\u200dpal.com"), std::nullopt);
  EXPECT_EQ(to_ascii("pay\u200cpal.com"), std::nullopt);
  EXPECT_EQ(to_ascii("a\u05d0.com"), std::nullopt);
  EXPECT_EQ(registrable_domain("pay\u200dpal.com"), std::nullopt);
  EXPECT_THAT(host_signals("pay\u200dpal.com", {"paypal.com"}).signals, IsEmpty());
  // Allowed joiner (after a virama) and a well-formed right-to-left label still convert.
  EXPECT_TRUE(to_ascii("\u0915\u094d\u200d\u0937.com").has_value());
  EXPECT_TRUE(to_ascii("\u05d0\u05d1.com").has_value());
}

TEST(LookalikeHost, RegistrableDomainsAndSuffixes) {
  EXPECT_THAT(registrable_domain("www.example.co.uk"), Optional(std::string("example.co.uk")));
  EXPECT_THAT(registrable_domain("a.b.example.com"), Optional(std::string("example.com")));
  EXPECT_THAT(registrable_domain("mail.corp.notatld"), Optional(std::string("corp.notatld")));
  EXPECT_EQ(registrable_domain("192.168.1.20"), std::nullopt);
  EXPECT_EQ(registrable_domain("localhost"), std::nullopt);
  EXPECT_EQ(registrable_domain("co.uk"), std::nullopt);
  EXPECT_TRUE(has_known_suffix("www.example.co.uk"));
  EXPECT_FALSE(has_known_suffix("mail.corp.notatld"));
  EXPECT_FALSE(has_known_suffix(""));
}

TEST(LookalikeHost, Signals) {
  const std::vector<std::string> known = {"www.apple.com", "example.com", "paypal.com", "ab.io"};
  // Cyrillic "а" in place of the Latin one.
  const HostSignals cyrillic = host_signals("\xD0\xB0pple.com", known);
  EXPECT_THAT(cyrillic.signals,
              ElementsAre(LookalikeSignal(Punycode{}), LookalikeSignal(MixedScript{}),
                          LookalikeSignal(Confusable{"apple.com"})));
  EXPECT_THAT(cyrillic.registrable_domain, Optional(std::string("xn--pple-43d.com")));

  EXPECT_THAT(host_signals("mail.exmaple.com", known).signals,
              ElementsAre(LookalikeSignal(NearMiss{"example.com", 1})));
  EXPECT_THAT(host_signals("paypai1.com", known).signals,
              ElementsAre(LookalikeSignal(NearMiss{"paypal.com", 2})));
  EXPECT_THAT(host_signals("ab.iox", known).signals, IsEmpty());  // short known domains skipped
  EXPECT_THAT(host_signals("ac.io", known).signals, IsEmpty());
  // A trusted domain itself is clean even with another trusted domain one edit away.
  EXPECT_THAT(host_signals("examples.com", {"example.com", "examples.com"}).signals, IsEmpty());
  EXPECT_THAT(host_signals("日本語.jp", known).signals, ElementsAre(LookalikeSignal(Punycode{})));
  const HostSignals none = host_signals("not a host!", known);
  EXPECT_THAT(none.signals, IsEmpty());
  EXPECT_EQ(none.registrable_domain, std::nullopt);
}

// A list prepared once answers as the list itself does: hosts given as sub-domains, repeated
// and out of order still compare by their sorted registrable domains.
TEST(LookalikeHost, PreparedKnownDomainsAnswerAsTheList) {
  const std::vector<std::string> known = {"shop.paypal.com", "www.apple.com", "paypal.com",
                                          "paypa1.com",      "not a host!",   "example.com"};
  const KnownDomains prepared(known);
  EXPECT_THAT(prepared.registrable(),
              ElementsAre("apple.com", "example.com", "paypa1.com", "paypal.com"));
  for (const char* host : {"\xD0\xB0pple.com", "paypal.com", "mail.paypa1.com", "paypai1.com",
                           "exmaple.com", "payqal.com", "elsewhere.org", ""}) {
    EXPECT_EQ(host_signals(host, prepared).signals, host_signals(host, known).signals) << host;
    LookalikeInput input{.address = std::string("x@") + host, .known_domains = known};
    EXPECT_EQ(check(input, prepared).signals, check(input).signals) << host;
  }
  // The closest wins, and the earliest in sorted order among equal distances.
  EXPECT_THAT(host_signals("paypall.com", prepared).signals,
              ElementsAre(LookalikeSignal(NearMiss{"paypal.com", 1})));
  EXPECT_THAT(host_signals("paypa.com", prepared).signals,
              ElementsAre(LookalikeSignal(NearMiss{"paypa1.com", 1})));
  EXPECT_THAT(host_signals("paypal.com", KnownDomains()).signals, IsEmpty());
}

TEST(LookalikeSender, DisplayNameChecks) {
  LookalikeInput input;
  input.address = " Alice@Example.com ";
  input.protected_names = {"Bob  Builder"};
  input.protected_addresses = {"bob@builder.example"};

  input.display_name = "Alice <alice@example.com>";
  EXPECT_THAT(check(input).signals, IsEmpty());
  input.display_name = "\"ceo@bank.example\" <x> then other@else.example";
  EXPECT_THAT(check(input).signals, ElementsAre(LookalikeSignal(AddressInName{})));
  input.display_name = "@handle and a.b@c and mail@host.";
  EXPECT_THAT(check(input).signals, IsEmpty());
  input.display_name = " bob   BUILDER ";
  EXPECT_THAT(check(input).signals, ElementsAre(LookalikeSignal(NameMatch{})));
  input.address = "BOB@builder.example";
  EXPECT_THAT(check(input).signals, IsEmpty());

  // Unicode white space splits and trims, and both sides lower-case by Unicode.
  struct Case {
    const char* address;
    const char* name;
    std::vector<LookalikeSignal> want;
  };
  const Case cases[] = {
      {"\u3000\u00D6MER@Example.com\u00A0", "\u00F6MER@example.COM", {}},
      {"a@example.com", "Bob\u3000\u2028BUILDER", {NameMatch{}}},
      {"a@example.com", "x\u2028ceo@bank.example\u0085y", {AddressInName{}}},
      {"a@example.com", "\u0130nfo@\u0130.example", {AddressInName{}}},
  };
  for (const Case& c : cases) {
    input.address = c.address;
    input.display_name = c.name;
    EXPECT_EQ(check(input).signals, c.want) << c.name;
  }

  LookalikeInput no_domain;
  no_domain.address = "nobody";
  no_domain.protected_names = {"Bob Builder"};
  no_domain.display_name = "Bob Builder";
  const LookalikeFinding finding = check(no_domain);
  EXPECT_THAT(finding.signals, ElementsAre(LookalikeSignal(NameMatch{})));
  EXPECT_EQ(finding.registrable_domain, std::nullopt);
}

// The length limits at their edges, a wildcard suffix rule, and the order that breaks a tie.
TEST(LookalikeHost, LimitsWildcardsAndTies) {
  const std::string label63(63, 'a');
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  EXPECT_THAT(to_ascii(host253), Optional(host253));
  EXPECT_EQ(to_ascii(host253 + "c"), std::nullopt);
  EXPECT_THAT(to_ascii(label63 + ".com"), Optional(label63 + ".com"));
  EXPECT_THAT(registrable_domain("Example.COM.."), Optional(std::string("example.com")));
  // "*.ck": every second-level name is a suffix of its own.
  EXPECT_THAT(registrable_domain("a.b.ck"), Optional(std::string("a.b.ck")));
  EXPECT_TRUE(has_known_suffix("a.b.ck"));
  // "!www.ck" excepts one name from it; the private section counts as well.
  EXPECT_THAT(registrable_domain("mail.www.ck"), Optional(std::string("www.ck")));
  EXPECT_TRUE(has_known_suffix("www.ck"));
  EXPECT_THAT(registrable_domain("a.b.github.io"), Optional(std::string("b.github.io")));
  // Two trusted domains one edit away: the first in byte order is named.
  EXPECT_THAT(host_signals("abcdefx.com", {"abcdefz.com", "abcdefy.com"}).signals,
              ElementsAre(LookalikeSignal(NearMiss{"abcdefy.com", 1})));
  // Transpositions are unrestricted: "ca" to "abc" is two edits (three without them).
  EXPECT_THAT(host_signals("zca.com", {"zabc.com"}).signals,
              ElementsAre(LookalikeSignal(NearMiss{"zabc.com", 2})));
}

// Tokens of a display name: the apostrophe splits, colons are stripped only at the ends.
TEST(LookalikeSender, AddressTokensTable) {
  struct Case {
    const char* name;
    std::vector<LookalikeSignal> want;
  };
  const Case cases[] = {
      {":a@x.example:", {}},
      {"mail:a@x.example", {AddressInName{}}},
      {"o'b@y.example", {AddressInName{}}},
      {"b@y.example.", {}},
      {"b@y\u3000.example", {}},
  };
  for (const Case& c : cases) {
    LookalikeInput input;
    input.address = "a@x.example";
    input.display_name = c.name;
    EXPECT_EQ(check(input).signals, c.want) << c.name;
  }
}

// Blanks of any kind around hosts, addresses and names, and inside names, count as blanks.
TEST(LookalikeSender, UnicodeBlanksTable) {
  EXPECT_THAT(to_ascii("\t\fExample.com.\u0085"), Optional(std::string("example.com")));
  EXPECT_THAT(to_ascii("\u2028example.com.\u2007"), Optional(std::string("example.com")));
  EXPECT_THAT(host_signals("exmaple.com", {" Example.COM. "}).signals,
              ElementsAre(LookalikeSignal(NearMiss{"example.com", 1})));
  struct Case {
    const char* address;
    const char* name;
    std::vector<LookalikeSignal> want;
  };
  const Case cases[] = {
      {"a@x.example", "b@y.example:", {AddressInName{}}},
      {"a@x.example", "b@y.example.:", {AddressInName{}}},
      {"a@x.example", "x\fb@y.example", {AddressInName{}}},
      {"a@x.example", "x\u2007b@y.example", {AddressInName{}}},
      {"\u2028a@x.example\u0085", "A@X.example", {}},
      {"a@x.example", "bob\tbuilder", {NameMatch{}}},
      {"a@x.example", "\u00a0bob\u3000\u3000builder\f", {NameMatch{}}},
      {"a@x.example", "\u3000", {}},
  };
  for (const Case& c : cases) {
    LookalikeInput input;
    input.address = c.address;
    input.display_name = c.name;
    input.protected_names = {"Bob\u0085Builder"};
    EXPECT_EQ(check(input).signals, c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvel::mail::lookalike
