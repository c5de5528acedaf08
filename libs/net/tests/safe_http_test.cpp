// The guarded client against real HTTP servers on loopback and a fake resolver: every
// refusal class, redirects hop by hop, caps, deadlines and the one-click POST outcomes.
#include "orvel/net/safe_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"

namespace orvel::net::safe_http {
namespace {

using kernel::Fetched;
using kernel::HttpFailure;
using kernel::HttpFailureKind;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using test::run;
using ::testing::Field;
using namespace std::chrono_literals;

// Only the eight signature bytes are real PNG data and the rest is plain text, so a test that gets
// image/png for this body shows that the type comes from the leading bytes, not from decoding the
// image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

HttpFailure failure(HttpFailureKind kind) { return HttpFailure::of(kind); }

SafeHttp make_client(IpPolicy policy, std::shared_ptr<const DnsLookup> dns = nullptr,
                     bool https_only = true, std::chrono::milliseconds timeout = 10s) {
  // Without a resolver of its own a test gets a fake that knows no names, so lookups never leave
  // the process and any name fails as a failed lookup does.
  if (!dns)
    dns = std::make_shared<test::FakeDns>(std::map<std::string, std::vector<std::string>>{});
  // The result is dereferenced unchecked, so the settings passed here must be ones from which
  // create can build a client.
  return *SafeHttp::create({.connect_timeout = 2s,
                            .timeout = timeout,
                            .dns = std::move(dns),
                            .policy = policy,
                            .one_click_https_only = https_only});
}

// Hostile URLs that must never produce a request with loopback refused.
TEST(SafeHttpValidate, SsrfTableIsRefused) {
  const auto client = make_client(IpPolicy{});
  // The numeric forms are spellings of the same few destinations. For example 2130706433 is 127 *
  // 2^24 + 1, loopback as one integer, and 017700000001 and 0x7f000001 are that number in octal
  // and hex. The IPv6 rows hide an IPv4 address in mapped, 6to4 or NAT64 form: a00:1 at the end of
  // the NAT64 row is a private 10.x address.
  const char* hostile[] = {
      "http://127.0.0.1/",
      "http://2130706433/",
      "http://017700000001/",
      "http://0x7f000001/",
      "http://0x7f.0.0.1/",
      "http://0177.0.0.1/",
      "http://127.1/",
      "http://[::1]/",
      "http://[::ffff:127.0.0.1]/",
      "http://[::ffff:7f00:1]/",
      "http://[2002:7f00:1::]/",
      "http://[64:ff9b::a00:1]/",
      "http://169.254.169.254/latest/meta-data/",
      "http://2852039166/",
      "http://0xa9.0xfe.0xa9.0xfe/",
      "http://[::ffff:169.254.169.254]/",
      "http://10.1.2.3/",
      "http://[fd00::1]/",
      "http://[fe80::1]/",
      "http://[2001:db8::1]/",
      "http://0.0.0.0/",
      "http://user@example.com/",
      "http://:secret@example.com/",
      "http://:@example.com/",
      "http://example.com@127.0.0.1/",
      "http://127.0.0.1#@example.com/",
      "http://127.0.0.1\\@example.com/",
      "http://example.com:80@169.254.169.254/",
      "ftp://example.com/",
      "file:///etc/passwd",
      "gopher://example.com/",
      "javascript:alert(1)",
      "http:///",
      "not a url",
  };
  for (const char* url : hostile) {
    // Both entry points must refuse on their own: validate judges the text of the URL, and the
    // fetch has to reach the same verdict even if its caller skipped validate. Malformed URLs and
    // foreign schemes count as blocked too, not as network errors.
    EXPECT_FALSE(client.validate(url).has_value()) << url;
    EXPECT_THAT(run(client.get_inner(url, "*/*", 1000, 100, 0)),
                ErrorIs(failure(HttpFailureKind::kBlocked)))
        << url;
  }
}

TEST(SafeHttpValidate, AcceptsPublicTargets) {
  const auto client = make_client(IpPolicy{});
  // The two dotted IPv4 rows lie just past the reserved documentation blocks, so a range check
  // that is too wide fails here. An empty user part before the @ is accepted, while the table
  // above refuses one with a colon. The fake resolver knows none of the names, so validate must
  // accept a name without an answer for it.
  for (const char* url :
       {"https://example.com:8443/x", "http://203.0.114.1/", "http://198.51.101.1/",
        "http://[2a01:4f8::1]/", "http://@example.com/", "HTTPS://Example.COM/",
        "http://example.com./", "http://b\u00fccher.example/", "https://example.com:65535/"}) {
    EXPECT_TRUE(client.validate(url).has_value()) << url;
  }
  // Allowing loopback must also admit its mapped and 6to4 spellings, because the embedded IPv4
  // address is what gets judged. The same spellings are refused in the table above.
  const auto loopback = make_client(IpPolicy{.allow_loopback = true});
  for (const char* url : {"http://127.0.0.1/", "http://[::1]/", "http://[::ffff:127.0.0.1]/",
                          "http://[2002:7f00:1::]/"}) {
    EXPECT_TRUE(loopback.validate(url).has_value()) << url;
  }
}

TEST(SafeHttpResolver, RefusesMixedAndEmptyAnswersAsAWhole) {
  // One private address condemns an answer even next to a public one. Picking the public address
  // out of the mixed answer would let such a name through, so this row must end as blocked.
  auto dns = std::make_shared<test::FakeDns>(std::map<std::string, std::vector<std::string>>{
      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
      {"mapped.example", {"::ffff:192.168.0.1"}},
      {"empty.example", {}},
  });
  const auto client = make_client(IpPolicy{}, dns);
  test::LogRecorder log;
  EXPECT_THAT(run(client.get_inner("http://mixed.example/", "*/*", 1000, 100, 0)),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  EXPECT_THAT(run(client.get_inner("http://mapped.example/", "*/*", 1000, 100, 0)),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  EXPECT_THAT(run(client.get_inner("http://empty.example/", "*/*", 1000, 100, 0)),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  // A name the resolver cannot look up is a network failure, unlike an answer with no addresses,
  // which is blocked. The two must stay apart, and this one adds no warning to the three counted
  // below.
  EXPECT_THAT(run(client.get_inner("http://unknown.example/", "*/*", 1000, 100, 0)),
              ErrorIs(failure(HttpFailureKind::kNetwork)));
  const auto warnings = log.with_message("safe_http: dns answer refused");
  // This has to stop the test on a mismatch, because the lines below index into the records. They
  // come in the order of the fetches: the mixed answer first with its 2 addresses, the empty one
  // last with 0.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].fields.at(0).name, "answers");
  EXPECT_EQ(warnings[0].fields.at(0).value, "2");
  EXPECT_EQ(warnings[0].fields.at(0).kind, log::Field::Kind::kInteger);
  EXPECT_EQ(warnings[2].fields.at(0).value, "0");
}

// A resolver that does not answer until it is let go (or half a minute has passed).
class StuckDns final : public DnsLookup {
 public:
  // The wait takes a predicate, so a release that comes before the wait is not lost and a spurious
  // wake-up does not end it. The answer is a public address, so the policy would not refuse it and
  // a timeout in the test can only come from the deadline.
  std::expected<std::vector<IpAddress>, std::error_code> lookup(std::string_view) const override {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, 30s, [&] { return let_go_; });
    // Set on either way out, release or the 30 seconds running out, so a false value proves that
    // the lookup was still blocked when the test looked.
    answered_ = true;
    return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    // Wakes every waiter, since the GET and the POST of the test may each have left a lookup
    // blocked.
    released_.notify_all();
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  // The lookup is const in the interface but has to lock, wait and record its answer, which is why
  // these three members are mutable.
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable bool answered_ = false;
  bool let_go_ = false;
};

TEST(SafeHttpResolver, TheDeadlineBoundsAStuckLookup) {
  auto dns = std::make_shared<StuckDns>();
  // The 200 ms given here bounds the one-click POST, which takes no timeout of its own, while the
  // GET passes its own 200. HTTPS-only is off, as otherwise the plain http URL would be blocked
  // before any lookup started.
  const auto client = make_client(IpPolicy{}, dns, false, 200ms);
  EXPECT_THAT(run(client.get_inner("http://stuck.example/", "*/*", 200, 100, 0)),
              ErrorIs(failure(HttpFailureKind::kTimeout)));
  EXPECT_FALSE(dns->answered()) << "the fetch waited for the resolver past its deadline";
  EXPECT_THAT(run(client.post_one_click("http://stuck.example/")),
              ErrorIs(failure(HttpFailureKind::kTimeout)));
  EXPECT_FALSE(dns->answered()) << "the one-click POST waited for the resolver";
  // Releases the lookups that the timed-out calls left behind, so they do not sit blocked for the
  // rest of their 30 seconds.
  dns->let_go();
}

// A loopback server with one route per behaviour; the client reaches it by name through
// the fake resolver, with loopback allowed for the test.
class SafeHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.routes();
    // This route and /html declare the wrong type on purpose: a PNG sent as text/plain and a page
    // sent as image/png. A client that believed the header would get both wrong.
    r.Get("/png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPng, "text/plain");
    });
    r.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>hi</body></html>", "image/png");
    });
    r.Get("/svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<?xml version='1.0'?><svg xmlns='http://www.w3.org/2000/svg'/>",
                      "text/plain");
    });
    // Echoes four request headers joined by bars. A header that was not sent leaves its field
    // empty, so an absent header can be checked by comparing the whole string.
    r.Get("/accept", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("User-Agent") +
                          "|" + req.get_header_value("Accept-Encoding") + "|" +
                          req.get_header_value("Referer"),
                      "text/plain");
    });
    // /hop/n answers with n redirects and then the image: /hop/2 leads to /hop/1 and /hop/0, which
    // makes three requests and two redirects.
    r.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content(kPng, "image/png");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1), 302);
      }
    });
    // The port is read when a request comes in, so this route can be registered before the server
    // has started and has a port.
    r.Get("/absolute", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://files.example:" + std::to_string(server_.port()) + "/png", 301);
    });
    // The server percent-decodes the path before it matches, so whatever follows /to/ becomes the
    // Location after decoding: %2F arrives as a slash and %09 as a tab.
    r.Get(R"(/to/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.matches[1].str());
    });
    r.Get("/no-location",
          [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    r.Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/caf\xc3\xa9");
    });
    r.Get("/304", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    // The Location is sent with every status, even 200 or 400, so a test that varies the number
    // shows that the status alone decides whether it is followed.
    r.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/png");
      res.set_content("body", "text/plain");
    });
    r.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    // Chunked bodies carry no Content-Length, so the client can find out that they are too long
    // only while reading. They come in pieces of at most 100 bytes: 1001 is ten full pieces and
    // one of a single byte.
    r.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const auto total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider(
          "application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            const std::string piece(std::min<size_t>(100, total - offset), 'y');
            return sink.write(piece.data(), piece.size());
          });
    });
    // Ten bytes come at once and ten more every 300 ms, about a minute in all. No single gap is
    // long, so a limit on idle time alone would let the body trickle on.
    r.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(300ms);
        if (offset > 2000) {
          sink.done();
          return true;
        }
        return sink.write("0123456789", 10);
      });
    });
    // Keeps what the last POST carried for the test to read once the call has returned. The
    // counter tells whether a second request was made.
    r.Post(R"(/oc/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      last_post_body_ = req.body;
      last_post_type_ = req.get_header_value("Content-Type");
      last_post_headers_.clear();
      for (const auto& [name, value] : req.headers) {
        // The server's own notes of the connection are no request headers.
        if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) {
          last_post_headers_.insert(name);
        }
      }
      ++posts_;
      res.status = std::stoi(req.matches[1]);
      // Gives the client a target it could follow, so a refused redirect is its own decision and
      // not for want of a Location.
      if (res.status >= 300 && res.status < 400) res.set_header("Location", "/elsewhere");
    });
    // This body never ends by itself: it sends 4 bytes every 50 ms until a write fails because the
    // client has gone.
    r.Post("/oc-stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(50ms);
        return sink.write("data", 4);
      });
    });
    server_.start();
    // The last name mixes loopback, which this fixture allows, with a private address, so it stays
    // refused even here. The second name leads to the same server as the first and serves to tell
    // a rule about names from one about addresses.
    dns_ = std::make_shared<test::FakeDns>(std::map<std::string, std::vector<std::string>>{
        {"files.example", {"127.0.0.1"}},
        {"rebind.example", {"127.0.0.1"}},
        {"private.example", {"127.0.0.1", "192.168.1.20"}},
    });
    // Built here and not in the initializer because it needs the resolver above. The 1500 ms is
    // the settings' timeout, which the one-click calls use; the GET helpers pass their own.
    client_.emplace(make_client(IpPolicy{.allow_loopback = true}, dns_, false, 1500ms));
  }

  std::string url(const std::string& path) const {
    return "http://files.example:" + std::to_string(server_.port()) + path;
  }
  // The arguments after the path are timeout, body cap and redirect limit. The defaults, 5
  // seconds, 1 MiB and 3 hops, are wide enough that a test sets only the limit it is about.
  std::expected<Fetched, HttpFailure> get(const std::string& path, std::uint64_t timeout_ms = 5000,
                                          std::uint64_t max_bytes = 1 << 20,
                                          std::uint8_t hops = 3) {
    return run(client_->get_inner(url(path), "*/*", timeout_ms, max_bytes, hops));
  }

  orvel::testing::LoopbackHttpServer server_;
  std::shared_ptr<test::FakeDns> dns_;
  std::optional<SafeHttp> client_;
  std::string last_post_body_;
  std::string last_post_type_;
  std::set<std::string> last_post_headers_;
  // Atomic because the server's thread counts while the test's thread resets and reads it.
  std::atomic<int> posts_{0};
};

TEST_F(SafeHttpServerTest, TypesBodiesByTheirBytes) {
  EXPECT_THAT(run(client_->get_image(url("/png"))),
              IsOkAndHolds(Field(&Fetched::content_type, std::optional<std::string>("image/png"))));
  EXPECT_THAT(run(client_->get_image(url("/html"))), ErrorIs(failure(HttpFailureKind::kNotImage)));
  EXPECT_THAT(
      run(client_->get_image(url("/svg"))),
      IsOkAndHolds(Field(&Fetched::content_type, std::optional<std::string>("image/svg+xml"))));
  // A bounded fetch does not insist on an image, so the page that get_image refused comes through
  // here.
  auto page = run(client_->fetch_bounded(url("/html"), {5000, 1000, 0}));
  ASSERT_THAT(page, IsOk());
  // The server declared image/png, yet no type is reported: a declared type that the bytes do not
  // bear out is dropped, not passed on.
  EXPECT_EQ(page->content_type, std::nullopt);
  EXPECT_EQ(page->status, 200);
}

// An image follows three redirects, not four, and reads 10 MiB of body, not a byte more (a
// body of exactly 10 MiB is read whole, then refused as no image).
TEST_F(SafeHttpServerTest, ImagesKeepTheirHopAndSizeLimits) {
  EXPECT_THAT(run(client_->get_image(url("/hop/3"))), IsOk());
  EXPECT_THAT(run(client_->get_image(url("/hop/4"))), ErrorIs(failure(HttpFailureKind::kRedirect)));
  // 10485760 is 10 * 1024 * 1024. Both bodies are nothing but the letter x, so the error tells
  // which check spoke: not an image means the whole body was read, too large means the cap ended
  // it.
  EXPECT_THAT(run(client_->get_image(url("/sized/10485760"))),
              ErrorIs(failure(HttpFailureKind::kNotImage)));
  EXPECT_THAT(run(client_->get_image(url("/sized/10485761"))),
              ErrorIs(failure(HttpFailureKind::kTooLarge)));
}

TEST_F(SafeHttpServerTest, IgnoresProxiesFromTheEnvironment) {
  // Nothing listens on this port, so a client that honoured any of the variables would fail to
  // connect instead of getting the image.
  const auto closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  setenv("http_proxy", closed.c_str(), 1);
  setenv("HTTP_PROXY", closed.c_str(), 1);
  setenv("ALL_PROXY", closed.c_str(), 1);
  auto got = get("/png");
  // The environment belongs to the whole process, so the variables are cleared before the result
  // is checked and cannot reach later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_THAT(got, IsOk());
}

TEST(NetSafeHttp, RefusesLoopbackWithTheApplicationsSettings) {
  auto http = NetSafeHttp::create();
  ASSERT_THAT(http, IsOk());
  EXPECT_THAT(run((*http)->get_image("http://127.0.0.1/logo.png")),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  EXPECT_THAT(run((*http)->fetch_bounded("http://[::1]/", {1000, 10, 0})),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  // The host is public, so the refusal comes from the plain http scheme: the default settings take
  // one-click targets over HTTPS only.
  EXPECT_THAT(run((*http)->post_one_click("http://example.com/unsubscribe")),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  // Pins the length of the agent string, so an accidental edit to it shows up here.
  EXPECT_EQ(kBrowserUserAgent.size(), 117u);
}

TEST_F(SafeHttpServerTest, SendsOnlyAcceptAndTheBrowserAgent) {
  auto got = run(client_->get_inner(url("/accept"), "image/*", 5000, 1000, 0));
  ASSERT_THAT(got, IsOk());
  // The two empty fields at the end mean that neither Accept-Encoding nor Referer was sent.
  EXPECT_EQ(got->body, "image/*|" + std::string(kBrowserUserAgent) + "||");
}

TEST_F(SafeHttpServerTest, FollowsRedirectsOneCheckedHopAtATime) {
  {
    test::LogRecorder log;
    EXPECT_THAT(get("/hop/3", 5000, 1 << 20, 3), IsOk());
    const auto hops = log.with_message("safe_http: following redirect");
    ASSERT_EQ(hops.size(), 3u);
    for (std::size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].level, log::Level::kDebug);
      // The hop number, counted from 1, is the record's one field, so a field that also logged the
      // target would fail here.
      ASSERT_EQ(hops[i].fields.size(), 1u);
      EXPECT_EQ(hops[i].fields[0].name, "hop");
      EXPECT_EQ(hops[i].fields[0].value, std::to_string(i + 1));
      EXPECT_EQ(hops[i].fields[0].kind, log::Field::Kind::kInteger);
    }
  }
  EXPECT_THAT(get("/hop/4", 5000, 1 << 20, 3), ErrorIs(failure(HttpFailureKind::kRedirect)));
  EXPECT_THAT(get("/hop/1", 5000, 1 << 20, 0), ErrorIs(failure(HttpFailureKind::kRedirect)));
  EXPECT_THAT(get("/absolute"), IsOk());
  EXPECT_THAT(get("/no-location"), ErrorIs(failure(HttpFailureKind::kRedirect)));
  EXPECT_THAT(get("/bad-location"), ErrorIs(failure(HttpFailureKind::kRedirect)));
  // Decoded, this Location is an http URL whose IPv6 bracket never closes. A target that cannot be
  // read is a redirect failure, while a readable one that the policy refuses is blocked.
  EXPECT_THAT(get("/to/http:%2F%2F[::1"), ErrorIs(failure(HttpFailureKind::kRedirect)));
  // A tab may stand in a Location; the URL reader then drops it.
  EXPECT_THAT(get("/to/%2Fho%09p%2F0"), IsOk());
  // A 304 lies in the redirect range but names no new place, so it fails with its own code and not
  // as a broken redirect.
  EXPECT_THAT(get("/304"), ErrorIs(HttpFailure::of_status(304)));
  EXPECT_THAT(get("/404"), ErrorIs(HttpFailure::of_status(404)));
}

// Only 200 to 299 is a body; every status from 300 to 399 but 304 is a hop to follow, so a
// Location-bearing 300 or 399 moves on while any other status is the failure with its code.
TEST_F(SafeHttpServerTest, GetStatusRangeEdges) {
  // The limit of 0 hops turns the 300 and 399 rows into redirect failures, and a limit of 1 lets
  // the same statuses through. An empty failure means the fetch must succeed.
  const struct {
    int status;
    std::uint8_t hops;
    std::optional<HttpFailure> failure;
  } cases[] = {
      {200, 0, std::nullopt},
      {299, 0, std::nullopt},
      {300, 1, std::nullopt},
      {399, 1, std::nullopt},
      {300, 0, failure(HttpFailureKind::kRedirect)},
      {399, 0, failure(HttpFailureKind::kRedirect)},
      {400, 3, HttpFailure::of_status(400)},
      {201, 3, std::nullopt},
      {500, 3, HttpFailure::of_status(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto got = get("/status/" + std::to_string(c.status), 5000, 1 << 20, c.hops);
    if (c.failure) {
      EXPECT_THAT(got, ErrorIs(*c.failure));
    } else {
      ASSERT_THAT(got, IsOk());
      // A followed row ends at /png, so its final status is 200 and its body the image. The others
      // keep their own status and the text body.
      const bool followed = c.status >= 300;
      EXPECT_EQ(got->status, followed ? 200 : c.status);
      EXPECT_EQ(got->body, followed ? std::string(kPng) : std::string("body"));
    }
  }
}

TEST_F(SafeHttpServerTest, RedirectsToPrivateTargetsAreBlocked) {
  // The last two targets name a host that this client may reach, so only the scheme and the user
  // part can be the reason for the block. In the bracketed row a9fe:a9fe is the metadata address
  // in hex.
  for (const char* target :
       {"http://169.254.169.254/latest/meta-data/", "http://2852039166/", "http://10.0.0.1/",
        "http://[::ffff:a9fe:a9fe]/", "http://private.example/", "ftp://files.example/",
        "http://user:pw@files.example/"}) {
    EXPECT_THAT(get(std::string("/to/") + target), ErrorIs(failure(HttpFailureKind::kBlocked)))
        << target;
  }
}

// Loopback stays refused: only the test server's own name may answer with 127.0.0.1, so
// redirects from it to loopback or to the metadata address are judged like any target.
TEST_F(SafeHttpServerTest, RedirectsToLoopbackAndMetadataAreRefusedEndToEnd) {
  // The exception is granted to a name, not to an address: with loopback refused in the policy,
  // files.example may still resolve to it and nothing else gains by that.
  auto strict = *SafeHttp::create({.connect_timeout = 2s,
                                   .dns = dns_,
                                   .policy = IpPolicy{.allow_loopback = false},
                                   .loopback_hosts = {"files.example"}});
  const auto fetch = [&](const std::string& path) {
    return run(strict.get_inner(url(path), "*/*", 5000, 1 << 20, 3));
  };
  // These must pass first. If the server could not be reached at all, the refusals below would
  // prove nothing.
  ASSERT_THAT(fetch("/png"), IsOk());
  ASSERT_THAT(fetch("/absolute"), IsOk());
  const std::string port = std::to_string(server_.port());
  // Most of these carry the live server's port, where a loopback target would answer with the
  // image if it were followed. The rebind name resolves to the very same address as the excepted
  // one and is still refused.
  for (const std::string& target : std::vector<std::string>{
           "http://127.0.0.1:" + port + "/png", "http://[::1]:" + port + "/png",
           "http://rebind.example:" + port + "/png", "http://169.254.169.254/latest/meta-data/",
           "http://169.254.169.254:" + port + "/png"}) {
    EXPECT_THAT(fetch("/to/" + target), ErrorIs(failure(HttpFailureKind::kBlocked))) << target;
  }
  // The same URL fails with a client that has no excepted names, so it was the exception that let
  // it through above.
  EXPECT_THAT(run(make_client(IpPolicy{}, dns_).get_inner(url("/png"), "*/*", 5000, 1 << 20, 3)),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
}

TEST_F(SafeHttpServerTest, CapsTheBody) {
  constexpr std::uint64_t kCap = 1000;
  // The cap is inclusive: 1000 bytes pass and 1001 do not, whether the length is declared up front
  // or found out chunk by chunk.
  EXPECT_THAT(get("/sized/1000", 5000, kCap),
              IsOkAndHolds(Field(&Fetched::body, std::string(1000, 'x'))));
  EXPECT_THAT(get("/sized/1001", 5000, kCap), ErrorIs(failure(HttpFailureKind::kTooLarge)));
  EXPECT_THAT(get("/chunked/1000", 5000, kCap), IsOk());
  EXPECT_THAT(get("/chunked/1001", 5000, kCap), ErrorIs(failure(HttpFailureKind::kTooLarge)));
  EXPECT_THAT(get("/chunked/100000000", 5000, kCap), ErrorIs(failure(HttpFailureKind::kTooLarge)));
  // A cap of nothing takes an empty body only.
  EXPECT_THAT(get("/sized/0", 5000, 0), IsOkAndHolds(Field(&Fetched::body, std::string())));
  EXPECT_THAT(get("/sized/1", 5000, 0), ErrorIs(failure(HttpFailureKind::kTooLarge)));
  EXPECT_THAT(get("/chunked/1", 5000, 0), ErrorIs(failure(HttpFailureKind::kTooLarge)));
}

TEST_F(SafeHttpServerTest, DeadlineCoversTheWholeFetch) {
  // The pieces arrive at about 0, 300 and 600 ms, so each gap is shorter than 400 ms and only a
  // deadline over the whole fetch ends this one.
  EXPECT_THAT(get("/slow-body", 400), ErrorIs(failure(HttpFailureKind::kTimeout)));
  test::SilentPeer hang;
  auto hung = run(client_->get_inner("http://files.example:" + std::to_string(hang.port()) + "/",
                                     "*/*", 300, 100, 0));
  EXPECT_THAT(hung, ErrorIs(failure(HttpFailureKind::kTimeout)));
  // A closed port refuses at once, long before the 2 seconds are over, and must be told apart from
  // a timeout.
  auto refused = run(client_->get_inner(
      "http://files.example:" + std::to_string(test::closed_port()) + "/", "*/*", 2000, 100, 0));
  EXPECT_THAT(refused, ErrorIs(failure(HttpFailureKind::kNetwork)));
}

// A far timeout, a caller's or the settings', is a deadline at the clock's last moment
// instead of ticks that overflow into the past, where every fetch would time out at once.
TEST_F(SafeHttpServerTest, FarTimeoutsDoNotEndTheFetchAtOnce) {
  // The first value does not fit a signed 64-bit count of milliseconds, where a plain cast makes
  // it -1. The second fits, but overflows once it is multiplied by a million for a clock that
  // counts nanoseconds.
  for (const std::uint64_t timeout_ms :
       {std::numeric_limits<std::uint64_t>::max(),
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}) {
    EXPECT_THAT(get("/png", timeout_ms), IsOk()) << timeout_ms;
  }
  // The one-click call has no timeout argument, so this is how the settings' own value reaches the
  // deadline arithmetic.
  auto patient =
      make_client(IpPolicy{.allow_loopback = true}, dns_, false, std::chrono::milliseconds::max());
  EXPECT_THAT(run(patient.post_one_click(url("/oc/204"))), orvel::testing::IsOkAndHolds(204));
}

// The transport's workers serve every client of the process. A fetch that waits behind busy
// ones is bounded by its own deadline, counted from the call, not from when a worker takes it.
TEST_F(SafeHttpServerTest, AFetchWaitingForAWorkerEndsAtItsDeadline) {
  // The handler below captures these three by reference, so they are declared before the server
  // and outlive it.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  orvel::testing::LoopbackHttpServer busy;
  busy.routes().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    res.set_content("late", "text/plain");
  });
  busy.start();
  const std::string held_url = "http://files.example:" + std::to_string(busy.port()) + "/held";
  using Got = std::expected<Fetched, HttpFailure>;
  asio::io_context io;
  // More fetches than there are workers, all taken up before the one that waits.
  std::vector<std::shared_ptr<orvel::testing::Outcome<Got>>> held;
  // Each of these occupies a worker on a route that does not answer yet, with a deadline of 2
  // seconds against the 100 ms of the fetch behind them.
  for (int i = 0; i < 16; ++i) {
    held.push_back(orvel::testing::spawn_on(io, client_->get_inner(held_url, "*/*", 2000, 100, 0)));
  }
  // Spawned last so that it queues behind the held ones. If its time ran only from when a worker
  // took it, it would go on to fetch the image and succeed instead of timing out. The 60 seconds
  // below only guard the test against hanging.
  auto waiting = orvel::testing::spawn_on(io, client_->get_inner(url("/png"), "*/*", 100, 1000, 0));
  ASSERT_TRUE(orvel::testing::run_until(
      io, [&] { return waiting->done; }, 60s));
  {
    // The gate opens only after the waiting fetch has ended, so its result cannot come from a
    // worker set free early. It must open before the server is destroyed, as the handlers would
    // otherwise stay blocked.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(orvel::testing::run_until(
      io,
      [&] { return std::all_of(held.begin(), held.end(), [](const auto& h) { return h->done; }); },
      60s));
  // The held fetches are only run to their end. Their results are not checked, since each may
  // finish late or time out depending on how the threads run.
  EXPECT_THAT(waiting->get(), ErrorIs(failure(HttpFailureKind::kTimeout)));
}

TEST_F(SafeHttpServerTest, ConnectsOnlyToTheCheckedAddresses) {
  // The name resolves once per hop, and the connection goes to the approved answer.
  const int before = dns_->lookups();
  // Two redirects make three requests and so three lookups. A transport that resolved the name
  // again when connecting would add more.
  EXPECT_THAT(get("/hop/2"), IsOk());
  EXPECT_EQ(dns_->lookups() - before, 3);
}

TEST_F(SafeHttpServerTest, OneClickOutcomes) {
  auto post = [&](const std::string& path) { return run(client_->post_one_click(url(path))); };
  EXPECT_THAT(post("/oc/204"), orvel::testing::IsOkAndHolds(204));
  EXPECT_EQ(last_post_body_, "List-Unsubscribe=One-Click");
  EXPECT_EQ(last_post_type_, "application/x-www-form-urlencoded");
  // Besides the framing (host and length) only the content type and the client's agent.
  EXPECT_EQ(last_post_headers_,
            (std::set<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  // Clears the count left by the accepted POST, so the 1 below shows that the redirect was not
  // followed with a second request.
  posts_ = 0;
  EXPECT_THAT(post("/oc/301"), ErrorIs(failure(HttpFailureKind::kRedirect)));
  EXPECT_EQ(posts_, 1);
  // 503 and 501 are plain failures with their code, while 500, 502 and 504 leave it open whether
  // the server acted on the request, so they must not be reported as a definite refusal.
  EXPECT_THAT(post("/oc/503"), ErrorIs(HttpFailure::of_status(503)));
  EXPECT_THAT(post("/oc/501"), ErrorIs(HttpFailure::of_status(501)));
  EXPECT_THAT(post("/oc/404"), ErrorIs(HttpFailure::of_status(404)));
  for (const char* path : {"/oc/500", "/oc/502", "/oc/504"}) {
    EXPECT_THAT(post(path), ErrorIs(failure(HttpFailureKind::kOutcomeUnknown))) << path;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(post("/oc-stream"), orvel::testing::IsOkAndHolds(200));
  // The endless body brings about 80 bytes a second, far too little to reach the 64 KiB limit in
  // this time. The accepted status stands, and the client keeps draining for at least 1.9 seconds,
  // which is longer than the 1500 ms of its settings.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
}

// The edges of each status range decide as the range does.
TEST_F(SafeHttpServerTest, OneClickStatusRangeEdges) {
  using Outcome = std::expected<std::uint16_t, HttpFailure>;
  // The 505 and 599 rows show that an unknown outcome is not the rule for all of 5xx: these are
  // reported with their code.
  const std::pair<int, Outcome> cases[] = {
      {200, 200},
      {299, 299},
      {300, std::unexpected(failure(HttpFailureKind::kRedirect))},
      {399, std::unexpected(failure(HttpFailureKind::kRedirect))},
      {400, std::unexpected(HttpFailure::of_status(400))},
      {499, std::unexpected(HttpFailure::of_status(499))},
      {505, std::unexpected(HttpFailure::of_status(505))},
      {599, std::unexpected(HttpFailure::of_status(599))},
  };
  for (const auto& [status, want] : cases) {
    EXPECT_EQ(run(client_->post_one_click(url("/oc/" + std::to_string(status)))), want) << status;
  }
}

// Each answer is logged once at info level with the status code as a number, as the JSON log
// lines carry every other status.
TEST_F(SafeHttpServerTest, OneClickLogsTheStatusAsANumber) {
  // The status is text because the recorder holds field values as strings. That it was logged as a
  // number is checked separately through the field's kind.
  struct Case {
    std::string path;
    std::string message;
    std::string status;
  };
  const Case cases[] = {
      {"/oc/204", "one_click: accepted", "204"},
      {"/oc/301", "one_click: redirect refused", "301"},
      {"/oc/502", "one_click: server error, outcome unknown", "502"},
      {"/oc/404", "one_click: refused by server", "404"},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case, so that the count of one is not met by a record from an
    // earlier case.
    test::LogRecorder log;
    (void)run(client_->post_one_click(url(c.path)));
    const auto records = log.with_message(c.message);
    ASSERT_EQ(records.size(), 1u) << c.path;
    EXPECT_EQ(records[0].level, log::Level::kInfo) << c.path;
    ASSERT_EQ(records[0].fields.size(), 1u) << c.path;
    EXPECT_EQ(records[0].fields[0].name, "status") << c.path;
    EXPECT_EQ(records[0].fields[0].value, c.status) << c.path;
    EXPECT_EQ(records[0].fields[0].kind, log::Field::Kind::kInteger) << c.path;
  }
}
TEST_F(SafeHttpServerTest, OneClickSilentServerIsOutcomeUnknown) {
  test::SilentPeer silent;
  auto got =
      run(client_->post_one_click("http://files.example:" + std::to_string(silent.port()) + "/"));
  // A GET to a silent peer is a timeout, but a POST that has gone out may have taken effect, so
  // its silence is an unknown outcome. The closed port below received nothing, hence a plain
  // network error, just as the stuck lookup earlier stays a timeout.
  EXPECT_THAT(got, ErrorIs(failure(HttpFailureKind::kOutcomeUnknown)));
  auto refused = run(
      client_->post_one_click("http://files.example:" + std::to_string(test::closed_port()) + "/"));
  EXPECT_THAT(refused, ErrorIs(failure(HttpFailureKind::kNetwork)));
}

// A peer that reads one whole one-click request, writes a fixed answer and hangs up: the
// answer's body may end early or run past what is drained.
class OneAnswerPeer {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one, which getsockname
  // reads back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns and waits in the queue until it is accepted.
  explicit OneAnswerPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "OneAnswerPeer could not bind a loopback port";
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      // The destructor's shutdown makes a pending accept fail, which ends the thread when no
      // client ever came.
      if (client < 0) return;
      std::string seen;
      char buf[4096];
      // Head and body may arrive in several reads, so they are gathered until the form body shows
      // up. Answering before the request is complete would test something else.
      while (seen.find("List-Unsubscribe=One-Click") == std::string::npos) {
        const auto n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < answer_.size()) {
        // A send may take only part of the data, hence the loop. The client may hang up once it
        // has drained enough, and without MSG_NOSIGNAL the resulting SIGPIPE would end the whole
        // test process.
        const auto n = send(client, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // Closes only the sending side and then reads until the client is done. Closing outright
      // with data still unread could reset the connection and destroy answer bytes that the client
      // has yet to read.
      shutdown(client, SHUT_WR);
      while (recv(client, buf, sizeof buf, 0) > 0) {
      }
      close(client);
    });
  }
  ~OneAnswerPeer() {
    // Shutting down the listening socket comes first because it wakes a thread still blocked in
    // accept; the join would otherwise wait for ever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Once the status is in, the drained body decides nothing: a body cut short by the peer or
// one longer than the 64 KiB that is drained leaves the status's outcome as it is.
TEST_F(SafeHttpServerTest, OneClickBodyNeverChangesTheOutcome) {
  using Outcome = std::expected<std::uint16_t, HttpFailure>;
  // The declared length is independent of the body that is appended, which is how a case promises
  // 100 bytes and delivers the 3 of "cut".
  auto head = [](int status, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  };
  // 69,536 bytes, 4,000 more than the 65,536 that are drained, so the client stops before the end
  // of the body. One case below sits exactly on the limit.
  const std::string past_drain(65'536 + 4'000, 'z');
  const std::pair<std::string, Outcome> cases[] = {
      {head(200, 100) + "cut", 200},
      {head(204, 0), 204},
      {head(200, past_drain.size()) + past_drain, 200},
      {head(200, 65'536) + std::string(65'536, 'z'), 200},
      {head(503, 100) + "cut", std::unexpected(HttpFailure::of_status(503))},
      {head(404, past_drain.size()) + past_drain, std::unexpected(HttpFailure::of_status(404))},
      {head(502, 100) + "cut", std::unexpected(failure(HttpFailureKind::kOutcomeUnknown))},
      {head(500, past_drain.size()) + past_drain,
       std::unexpected(failure(HttpFailureKind::kOutcomeUnknown))},
  };
  for (const auto& [answer, want] : cases) {
    // A peer serves a single connection, so every case needs its own. Its destructor joins the
    // thread before the next one starts.
    OneAnswerPeer peer(answer);
    const auto got =
        run(client_->post_one_click("http://files.example:" + std::to_string(peer.port()) + "/"));
    // Only the first 40 characters go into the message, since some answers are nearly 70,000 bytes
    // long.
    EXPECT_EQ(got, want) << answer.substr(0, 40);
  }
}

TEST(SafeHttpOneClick, RefusesPlainHttpWhenHttpsOnly) {
  // Loopback is allowed here, so the first refusal can only come from the plain http scheme. The
  // second URL has the right scheme and is refused for its private address, so HTTPS does not
  // replace the address check.
  const auto client = make_client(IpPolicy{.allow_loopback = true});
  EXPECT_THAT(run(client.post_one_click("http://127.0.0.1:9/")),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
  EXPECT_THAT(run(client.post_one_click("https://10.0.0.1/")),
              ErrorIs(failure(HttpFailureKind::kBlocked)));
}

TEST(NetErrorMapping, EveryKindHasItsApiError) {
  using kernel::ErrorCode;
  EXPECT_EQ(to_api_error({NetErrorKind::kClientSetup, {}}),
            kernel::ApiError(ErrorCode::kInternal, "http client could not be built"));
  EXPECT_EQ(to_api_error({NetErrorKind::kInvalidUrl, {}}),
            kernel::ApiError(ErrorCode::kValidationFailed, "invalid url"));
  EXPECT_EQ(to_api_error({NetErrorKind::kAddressRefused, {}}),
            kernel::ApiError(ErrorCode::kPermissionDenied, "destination refused"));
  // Of the errors checked here this is the one that passes true as the third argument, so the
  // comparison pins that flag as well as the code and the text.
  EXPECT_EQ(to_api_error({NetErrorKind::kNetworkBody, {}}),
            kernel::ApiError(ErrorCode::kOffline, "network error", true));
  EXPECT_EQ(to_api_error({NetErrorKind::kOutcomeUnknown, {}}),
            kernel::ApiError(ErrorCode::kSendOutcomeUnknown, "outcome unknown"));
}

}  // namespace
}  // namespace orvel::net::safe_http
