// The URL reader: host classification (every numeric IPv4 form, IPv6, IDNA), default
// ports, dot segments, backslashes and relative references.
#include "orvel/base/url.h"

#include <gtest/gtest.h>

namespace orvel::base::url {
namespace {

TEST(UrlParse, SerialisesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* serialized;  // nullptr: not a URL
  };
  const Case cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTPS://Example.COM:443/a/./b/../c?q=1#f", "https://example.com/a/c?q=1#f"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0x7f000001/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://169.254.169.254./latest", "http://169.254.169.254/latest"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {R"(http:\\example.com\a\b)", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"file:///tmp/a", "file:///tmp/a"},
      {"file://host/share", "file://host/share"},
      {" \thttp://exa\nmple.com/ ", "http://example.com/"},
      {"http://user:pw@example.com/", "http://user:pw@example.com/"},
      {"http://BÜCHER.example/", "http://xn--bcher-kva.example/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://a b.com/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:8a/", nullptr},
      {"http:///", nullptr},
      {"http://user@/", nullptr},
      {"no scheme", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"http://example.com/a^b", "http://example.com/a%5Eb"},
      {"http://example.com/a/%2e/b/%2E%2e/c", "http://example.com/a/c"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"http://example.com/a\\b/..\\c", "http://example.com/a/c"},
      {"http://example.com/.well-known/x", "http://example.com/.well-known/x"},
      {"http://example.com/a b/\"c\"?x y'#z w", "http://example.com/a%20b/%22c%22?x%20y%27#z%20w"},
      {"http://example.com\t/x\n", "http://example.com/x"},
      {"foo://host/a/../b", "foo://host/b"},
      {"file://localhost/x", "file:///x"},
      {"foo://:80/", nullptr},
      {"foo://a b/", nullptr},
      // The last "@" ends the user information; a "[" there does not hide the port's colon.
      {"http://u@h@i:1/", "http://u%40h@i:1/"},
      {"http://u[x]@h:1/", "http://u%5Bx%5D@h:1/"},
      {"http://a:b:c@example.com/", "http://a:b%3Ac@example.com/"},
      {"foo://[::1]:5/", "foo://[::1]:5/"},
      {"http://example.com:080/x", "http://example.com/x"},
      // "xn--" in any case goes through the mapper; bytes a domain may not hold fail it.
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://xn--a.example/", nullptr},
      {"http://a%7fb.com/", nullptr},
      {"file://LOCALHOST/x", "file:///x"},
      // Escaped dots in either place, and a segment that only looks like one.
      {"http://example.com/a/.%2E/c", "http://example.com/c"},
      {"http://example.com/a/%2e./c", "http://example.com/c"},
      {"http://example.com/a/..%2e/c", "http://example.com/a/..%2e/c"},
      // Only tab, LF and CR go from inside; a vertical tab is a byte to encode.
      {"http://exa\rmple.com/a\vb\f", "http://example.com/a%0Bb"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.input;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.input;
      EXPECT_EQ(serialize(*parsed), c.serialized) << c.input;
    }
  }
}

TEST(UrlParse, ClassifiesHosts) {
  EXPECT_EQ(parse("http://0x7f.1/")->host->kind, HostKind::kIpv4);
  EXPECT_EQ(parse("http://0x7f.1/")->host->ipv4, 0x7f000001u);
  EXPECT_EQ(parse("http://[::1]/")->host->kind, HostKind::kIpv6);
  EXPECT_EQ(parse("http://example.com/")->host->kind, HostKind::kDomain);
  EXPECT_EQ(parse("http://1.2.3.example/")->host->kind, HostKind::kDomain);
  EXPECT_FALSE(parse("http://example.1x/").has_value() &&
               parse("http://example.1x/")->host->kind == HostKind::kIpv4);
}

TEST(UrlParse, PresentHostOnlyWhenItHasText) {
  const struct {
    const char* input;
    const char* host;  // null: no host to read
  } cases[] = {
      {"http://Example.COM/a", "example.com"}, {"http://[::1]/", "[::1]"}, {"file:///x", nullptr},
      {"file://localhost/x", nullptr},         {"mailto:a@b.c", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.input);
    ASSERT_TRUE(parsed) << c.input;
    const Host* host = parsed->present_host();
    EXPECT_EQ(host != nullptr, parsed->has_host()) << c.input;
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr) << c.input;
    } else if (host != nullptr) {
      EXPECT_EQ(host->text, c.host) << c.input;
    } else {
      ADD_FAILURE() << c.input << " has no host";
    }
  }
}

TEST(UrlParse, KeepsAnEmptyPasswordVisible) {
  auto parsed = parse("http://:@example.com/");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->username.empty());
  EXPECT_TRUE(parsed->password.has_value());
  EXPECT_FALSE(parse("http://@example.com/")->password.has_value());
}

TEST(UrlParse, ResolvesReferences) {
  const auto base = *parse("https://a.example/dir/page?x=1#top");
  struct Case {
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {"other", "https://a.example/dir/other"},   {"../up", "https://a.example/up"},
      {"/root", "https://a.example/root"},        {"//b.example/p", "https://b.example/p"},
      {"?y=2", "https://a.example/dir/page?y=2"}, {"#frag", "https://a.example/dir/page?x=1#frag"},
      {"", "https://a.example/dir/page?x=1"},     {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"https:rel", "https://a.example/dir/rel"}, {R"(\\c.example\p)", "https://c.example/p"},
  };
  for (const auto& c : cases) {
    auto resolved = parse(c.reference, base);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(serialize(*resolved), c.expected) << c.reference;
  }
}

TEST(UrlQuery, ReadsAndWritesFormEncoding) {
  const auto pairs = parse_query("code=4%2F0Ab&state=a+b&empty&x=");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", "4/0Ab"}));
  EXPECT_EQ(pairs[1].second, "a b");
  EXPECT_EQ(pairs[2].first, "empty");
  EXPECT_EQ(form_encode("a b/c~*"), "a+b%2Fc%7E*");
}

}  // namespace
}  // namespace orvel::base::url
