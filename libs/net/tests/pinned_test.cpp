// Host pinning of API keys and the strict request-head reader of the sign-in listener.
#include "orvel/net/pinned.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/net/request_head.h"

namespace orvel::net {
namespace {

// A pin is a scheme, a host and a port, and a URL matches when all three agree and it carries no
// credentials. The comparison is on parsed parts, so a host that merely begins or ends with the
// pinned name does not match.
TEST(HostPin, MatchesOnlyItsOwnOrigin) {
  const auto pin = HostPin::https("API.Example.COM");
  // The host is lower-cased when the pin is made and the port defaults to 443, which lets
  // differently written URLs compare equal.
  EXPECT_EQ(pin, (HostPin{"https", "api.example.com", 443}));
  struct Case {
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat", true},
      {"https://API.EXAMPLE.com:443/", true},
      {"https://api.example.com:8443/", false},
      {"http://api.example.com/", false},
      {"https://user@api.example.com/", false},
      {"https://:pw@api.example.com/", false},
      {"https://evilapi.example.com/", false},
      {"https://api.example.com.evil.net/", false},
      {"https://api.example.com@evil.net/", false},
      {"wss://api.example.com/", false},
      // Empty user information carries no credentials: the address is the origin's own.
      {"https://@api.example.com/", true},
      {"https://:@api.example.com/", true},
      {"https://api.example.com./", false},
      {"https://api.example.com:0443/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pin.matches(*base::url::parse(c.url)), c.matches) << c.url;
  // An origin that is not https yields no pin, so a secret cannot be bound to a plain-text
  // address.
  EXPECT_FALSE(HostPin::from_origin(*base::url::parse("http://api.example.com/")));
  // An explicit port is kept, and the path and query are dropped.
  EXPECT_EQ(HostPin::from_origin(*base::url::parse("https://API.example.com:8443/x?y")),
            (HostPin{"https", "api.example.com", 8443}));
}

TEST(HostPinnedSecret, AttachesOnlyToThePinnedOrigin) {
  test::LogRecorder log;
  // Without a header name the secret goes into Authorization with the prefix "Bearer "; with one,
  // as in the next case, it is sent there as it stands.
  HostPinnedSecret bearer{HostPin::https("api.example.com"), Secret("sk-1"), std::nullopt};
  Request request{.method = "POST", .url = "https://api.example.com/v1", .headers = {}, .body = {}};
  EXPECT_EQ(bearer.authorize(request), AuthorizeOutcome::kAuthorized);
  EXPECT_EQ(header_value(request.headers, "authorization"), "Bearer sk-1");

  HostPinnedSecret keyed{HostPin::https("api.example.com"), Secret("sk-2"), "x-api-key"};
  Request replaced{.method = "GET",
                   .url = "https://api.example.com/",
                   .headers = {{"X-Api-Key", "old"}},
                   .body = {}};
  EXPECT_EQ(keyed.authorize(replaced), AuthorizeOutcome::kAuthorized);
  // The old "X-Api-Key" is replaced although its case differs, so the request never carries two
  // keys.
  EXPECT_EQ(replaced.headers.size(), 1u);
  EXPECT_EQ(header_value(replaced.headers, "x-api-key"), "sk-2");

  Request foreign{
      .method = "GET", .url = "https://api.example.com.evil.net/", .headers = {}, .body = {}};
  EXPECT_EQ(bearer.authorize(foreign), AuthorizeOutcome::kRefused);
  // A refusal leaves the request without the secret, and it is logged; the two calls authorized
  // before it add no such record.
  EXPECT_TRUE(foreign.headers.empty());
  EXPECT_EQ(log.with_message("pinned: secret refused for a foreign origin").size(), 1u);

  // A backslash before an "@" is a path to the URL reader but user information before
  // another host to the HTTP client: the secret goes with the URL as the reader read it.
  Request slanted{
      .method = "GET", .url = "https://api.example.com\\@evil.net/v1", .headers = {}, .body = {}};
  EXPECT_EQ(bearer.authorize(slanted), AuthorizeOutcome::kAuthorized);
  // Authorizing rewrites the URL of the request: the backslash comes back as "/", so the client
  // connects to the host that was checked.
  EXPECT_EQ(slanted.url, "https://api.example.com/@evil.net/v1");

  // A line break inside the value would end the header early and let the rest be read as another
  // header.
  HostPinnedSecret broken{HostPin::https("api.example.com"), Secret("sk\n3"), std::nullopt};
  Request untouched{.method = "GET", .url = "https://api.example.com/", .headers = {}, .body = {}};
  EXPECT_EQ(broken.authorize(untouched), AuthorizeOutcome::kInvalidHeader);
  EXPECT_TRUE(untouched.headers.empty());
  // Only control characters other than tab make a value that cannot be sent.
  const std::pair<const char*, AuthorizeOutcome> values[] = {
      {"sk\t4", AuthorizeOutcome::kAuthorized},
      {"sk\x7f"
       "5",
       AuthorizeOutcome::kInvalidHeader},
      {"sk\r6", AuthorizeOutcome::kInvalidHeader},
      {"sk\xc3\xa9"
       "7",
       AuthorizeOutcome::kAuthorized},
  };
  // The split literals above keep a digit out of the hexadecimal escape before it: "\x7f5" would
  // be read as one escape. Tab and the bytes from 0x80 up pass; 0x7f does not.
  for (const auto& [text, outcome] : values) {
    HostPinnedSecret keyed_value{HostPin::https("api.example.com"), Secret(text), "x-api-key"};
    Request sent{.method = "GET", .url = "https://api.example.com/", .headers = {}, .body = {}};
    EXPECT_EQ(keyed_value.authorize(sent), outcome) << text;
    // An invalid value adds no header, not even an empty one.
    EXPECT_EQ(sent.headers.size(), outcome == AuthorizeOutcome::kAuthorized ? 1u : 0u) << text;
  }
  HostPinnedSecret bad_name{HostPin::https("api.example.com"), Secret("k"), "bad header"};
  // A header name with a space is refused too, even though the secret itself is fine. The request
  // is reused because the earlier failure left it unchanged.
  EXPECT_EQ(bad_name.authorize(untouched), AuthorizeOutcome::kInvalidHeader);
}

// An incomplete head could still become valid with more bytes, so the reader asks for more; an
// invalid one cannot. A final "\r" is incomplete because "\n" may follow, whereas "\r" followed by
// "b" is invalid.
TEST(RequestHead, StrictReadingTable) {
  using request_head::State;
  struct Case {
    std::string bytes;
    State state;
  };
  const Case cases[] = {
      {"GET /?code=1 HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete},
      {"GET / HTTP/1.0\r\n\r\n", State::kComplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", State::kIncomplete},
      {"GET / HTTP/1.1\r", State::kIncomplete},
      {"GET / HTTP/1.1\nHost: a\n\n", State::kInvalid},
      {"GET / HTTP/2.0\r\n\r\n", State::kInvalid},
      {"GET  / HTTP/1.1\r\n\r\n", State::kInvalid},
      {"GET /\r\n\r\n", State::kInvalid},
      {"G(T / HTTP/1.1\r\n\r\n", State::kInvalid},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", State::kInvalid},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", State::kInvalid},
      {"GET / HTTP/1.1\r\nX: a\x01"
       "b\r\n\r\n",
       State::kInvalid},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", State::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(request_head::parse(c.bytes, 64).state, c.state) << c.bytes;
  const auto head = request_head::parse("GET /x?y HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\nbody", 64);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/x?y");
  EXPECT_EQ(head.header_count, 2u);
  // The length covers the head with its blank line and not the body: 19 bytes of request line, 6
  // for each of the two headers and 2 for the blank line make 33.
  EXPECT_EQ(head.length, 33u);
  std::string many = "GET / HTTP/1.1\r\n";
  // Repeating one name is enough, because the limit counts header lines and not distinct names: 64
  // are complete and a 65th makes the head invalid.
  for (int i = 0; i < 64; ++i) many += "H: v\r\n";
  EXPECT_EQ(request_head::parse(many + "\r\n", 64).state, State::kComplete);
  EXPECT_EQ(request_head::parse(many + "H: v\r\n\r\n", 64).state, State::kInvalid);
}

}  // namespace
}  // namespace orvel::net
