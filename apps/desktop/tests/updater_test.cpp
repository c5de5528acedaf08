// The update back-end: minisign signatures (both forms) verified with OpenSSL, the feed
// record, version order and the endpoint choice; then the back-end against a loopback
// HTTPS feed signed with a key made at test time, alone and under the runtime's updates
// service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_update_feed.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "updater.h"

namespace orvel::desktop::updater {
namespace {

using orvel::testing::FakeUpdateFeed;
using Kind = UpdateFailureKind;

// The feed writes under the temporary directory's path, so `dir_` must stay declared before
// `feed_`: members are built in this order and torn down in reverse.
class Signing : public ::testing::Test {
 protected:
  orvel::testing::TempDir dir_;
  FakeUpdateFeed feed_{dir_.path()};
};

// Each refusal starts from a fresh copy of a signature that verifies and changes one part of it,
// so a failed check points at that part alone.
TEST_F(Signing, VerifiesBothFormsAndRefusesEveryAlteredPart) {
  const auto key = read_public_key(feed_.public_key());
  ASSERT_TRUE(key);
  // A public key is accepted as the bare encoded line or as the whole key file with its comment
  // line, and both must give the same key bytes.
  const auto file =
      read_public_key("untrusted comment: minisign public key\n" + feed_.public_key() + "\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->key, key->key);
  const std::string message = R"({"version":"0.2.0"})";
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    const auto good = read_signature(feed_.sign(message, "version:0.2.0", prehashed));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->prehashed, prehashed);
    EXPECT_EQ(good->trusted_comment, "version:0.2.0");
    EXPECT_TRUE(verify(*key, *good, message));
    // The signature covers the exact bytes, so even one space added at the end must fail; nothing
    // may trim the message before it is verified.
    EXPECT_FALSE(verify(*key, *good, message + " "));

    // In minisign a second signature covers the trusted comment. The updater takes the signed
    // version from that comment, so a changed comment has to fail although the message is
    // untouched.
    auto comment = *good;
    comment.trusted_comment = "version:9.9.9";
    EXPECT_FALSE(verify(*key, comment, message));
    // Flipping one bit of the id leaves the signature bytes as they were. Minisign signs neither
    // the message nor the comment together with the id, so the refusal has to come from comparing
    // it with the key's id.
    auto id = *good;
    id.key_id[0] ^= 1;
    EXPECT_FALSE(verify(*key, id, message));
    // The prehashed form signs a digest of the message and the other form the message itself, so
    // the same signature bytes read as the wrong form must not verify.
    auto form = *good;
    form.prehashed = !prehashed;
    EXPECT_FALSE(verify(*key, form, message));
  }
  const auto other = read_public_key(FakeUpdateFeed::other_public_key());
  ASSERT_TRUE(other);
  // The id is copied from the second key so that the id comparison passes; what has to refuse here
  // is the signature check itself.
  auto signature = read_signature(feed_.sign(message, "version:0.2.0"));
  signature->key_id = other->key_id;
  EXPECT_FALSE(verify(*other, *signature, message));
}

TEST_F(Signing, ReadsOnlyWellFormedFiles) {
  const std::string good = feed_.sign("x", "version:1.0.0");
  std::vector<std::string> lines;
  // Only text ended by a newline becomes a line, so four lines also means that the file ends with
  // a newline. The condition both finds the next newline and stores it in `cut`.
  for (std::size_t at = 0, cut; (cut = good.find('\n', at)) != std::string::npos; at = cut + 1) {
    lines.push_back(good.substr(at, cut - at));
  }
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](std::vector<std::string> parts) {
    std::string out;
    for (auto& p : parts) out += p + "\n";
    return out;
  };
  // The parts put back unchanged must still be read; otherwise the refusals below could come from
  // splitting and joining instead of from the altered part.
  EXPECT_TRUE(read_signature(join(lines)));
  auto crlf = good;
  // The step is two because the insertion moves the newline one place on: with a newline at 5, the
  // carriage return lands at 5, the newline at 6, and the search resumes at 7. A step of one would
  // find the same newline forever.
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.insert(at, "\r");
  }
  EXPECT_TRUE(read_signature(crlf));
  // In turn: a missing line, a wrong prefix on either comment, changed leading bytes where
  // minisign keeps the algorithm, and each encoded line cut short or outside the alphabet. Cutting
  // four characters removes one whole base64 group, so the rest still decodes and has to be
  // refused for what it holds.
  const std::vector<std::vector<std::string>> bad = {
      {lines[0], lines[1], lines[2]},
      {"comment: x", lines[1], lines[2], lines[3]},
      {lines[0], lines[1], "trusted: x", lines[3]},
      {lines[0], "RXQ" + lines[1].substr(3), lines[2], lines[3]},
      {lines[0], lines[1].substr(4), lines[2], lines[3]},
      {lines[0], lines[1], lines[2], lines[3].substr(4)},
      {lines[0], "!!" + lines[1].substr(2), lines[2], lines[3]},
  };
  for (const auto& parts : bad) EXPECT_FALSE(read_signature(join(parts))) << join(parts);
  for (const std::string key : {"", "RWQ", "untrusted comment: x\n", "not base64!"}) {
    EXPECT_FALSE(read_public_key(key)) << key;
  }
}

// Fields are separated by tabs or spaces and the name must match from its start, so "myversion:"
// does not count. A repeated field is accepted only when both values agree; with two different
// versions there is none.
TEST(UpdateFeed, SignedVersionField) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1\tfile:latest.json\tversion:0.2.0", "0.2.0"},
      {"version:1.0.0 file:x", "1.0.0"},
      {"version:1.0.0 version:1.0.0", "1.0.0"},
      {"version:1.0.0 version:2.0.0", std::nullopt},
      {"timestamp:1 file:latest.json", std::nullopt},
      {"version:", std::nullopt},
      {"myversion:1.0.0", std::nullopt},
  };
  for (const auto& [comment, expected] : cases) {
    EXPECT_EQ(signed_version(comment), expected) << comment;
  }
}

TEST(UpdateFeed, VersionOrder) {
  // The order is that of semantic versions: a pre-release comes before its release, numeric parts
  // compare as numbers (rc.2 before rc.10) and rank below words (1 before alpha), and build data
  // is ignored. A leading "v" is accepted, while text without three numeric parts has no order at
  // all.
  const std::vector<std::tuple<std::string, std::string, std::optional<int>>> cases = {
      {"0.2.0", "0.1.0", 1},
      {"0.1.0", "0.1.0", 0},
      {"0.1.0", "0.1.1", -1},
      {"v1.0.0", "1.0.0", 0},
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.x", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  for (const auto& [a, b, expected] : cases) {
    const auto got = compare_versions(a, b);
    // Presence is compared first and ends the test on a mismatch, so `expected` surely holds a
    // value when it is read below.
    ASSERT_EQ(got.has_value(), expected.has_value()) << a << " " << b;
    if (got) {
      // Only the sign of the result is part of the contract. The expression reduces it to -1, 0 or
      // 1: a result of 7 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
      EXPECT_EQ((*got > 0) - (*got < 0), *expected) << a << " " << b;
    }
  }
}

// A missing or blank candidate falls back to the first configured address, but one that is present
// and unusable gives nothing, even with a configured address at hand. Plain http passes this
// choice and is refused only later, when a check is made.
TEST(UpdateFeed, EndpointChoice) {
  const std::vector<std::string> configured = {"https://one.example/feed.json"};
  struct Case {
    std::optional<std::string> candidate;
    std::vector<std::string> configured;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {" \t\xe2\x80\x83", {}, std::nullopt},
      {" ", configured, configured[0]},
      {std::nullopt, configured, configured[0]},
      {"ftp://x.example/feed", configured, std::nullopt},
      {"HTTPS://Up.Example/pro/latest.json", {}, "https://up.example/pro/latest.json"},
      {" http://up.example/f ", {}, "http://up.example/f"},
      {"not a url", configured, std::nullopt},
      // Trimmed of any Unicode white space; the scheme is read after parsing.
      {"\u3000\u0085HtTpS://up.example/f\u2028\u00a0", configured, "https://up.example/f"},
      {"javascript:alert(1)", configured, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint(c.candidate, c.configured), c.expected) << c.candidate.value_or("(none)");
  }
}

TEST(UpdateFeed, FeedRecord) {
  const auto feed = read_feed(FakeUpdateFeed::feed_json("0.2.0"));
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->version, "0.2.0");
  EXPECT_EQ(feed->notes, "Release 0.2.0");
  EXPECT_EQ(feed->platforms.size(), 2u);
  EXPECT_TRUE(feed->platforms.contains("linux-x86_64"));
  // Notes may be left out and the platform table may be empty; a missing entry for the running
  // platform is a matter for the check, not for reading the feed.
  EXPECT_TRUE(read_feed(R"({"version":"1.0.0","platforms":{}})"));
  for (const char* bad : {R"([])", R"({"platforms":{}})", R"({"version":"","platforms":{}})",
                          R"({"version":1,"platforms":{}})", R"({"version":"1.0.0"})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":{}}})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})",
                          R"({"version":"1.0.0","notes":5,"platforms":{}})", "{",
                          // A key given twice, at the top or deeper, leaves no one reading.
                          R"({"version":"1.0.0","version":"2.0.0","platforms":{}})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":)"
                          R"({"url":"https://a/1","url":"https://b/2"}}})"}) {
    EXPECT_FALSE(read_feed(bad)) << bad;
  }
}

// A port nothing listens on: bound, then closed.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the system to pick a free one;
  // `getsockname` then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// The feed text with one platform's package address replaced.
std::string with_package_url(const std::string& feed, const std::string& platform,
                             const std::string& url) {
  // This has to match the address `feed_json` writes for 0.2.0. With a feed of another version the
  // search finds nothing and `replace` throws `std::out_of_range`.
  const std::string old = "https://updates.example/orvel-0.2.0-" + platform + ".tar.gz";
  std::string out = feed;
  out.replace(out.find(old), old.size(), url);
  return out;
}

class FeedCheck : public ::testing::Test {
 protected:
  // An empty endpoint means the fixture's own feed. The current version 0.1.0 is the baseline that
  // makes 0.2.0 newer, 0.1.0 the same and 0.0.9 older in the cases below.
  std::shared_ptr<FeedUpdater> backend(std::string endpoint = {},
                                       std::string platform = "linux-x86_64") {
    FeedOptions options;
    options.endpoint = endpoint.empty() ? feed_.url() : endpoint;
    options.public_key = feed_.public_key();
    options.current_version = "0.1.0";
    options.platform = platform;
    // The fake feed listens on loopback with a certificate of its own, so the backend needs both
    // this permission and that certificate as its authority to reach it.
    options.http.policy.allow_loopback = true;
    options.http.ca_file = feed_.tls().cert.string();
    return FeedUpdater::create(std::move(options));
  }
  using Found = std::expected<std::optional<ReleaseInfo>, Kind>;
  // Runs the coroutine to its end. The answer has three forms: a release, an empty optional when
  // there is nothing newer, or the kind of failure.
  Found check(FeedUpdater& updater) { return orvel::testing::run(updater.check()); }

  orvel::testing::TempDir dir_;
  FakeUpdateFeed feed_{dir_.path()};
};

TEST_F(FeedCheck, AnswersOfTheFeed) {
  const std::string newer = FakeUpdateFeed::feed_json("0.2.0");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Found expected;
  };
  // Several cases pass every earlier step so that one rule alone decides. The altered feed carries
  // the matching comment 0.3.0, so only the message signature can refuse it; "soon" is both signed
  // and announced, so only the version order can.
  const std::vector<Case> cases = {
      {"newer", [&] { feed_.publish(newer, "0.2.0"); },
       std::optional<ReleaseInfo>(ReleaseInfo{"0.2.0", "Release 0.2.0"})},
      {"newer, legacy signature", [&] { feed_.publish(newer, "0.2.0", false); },
       std::optional<ReleaseInfo>(ReleaseInfo{"0.2.0", "Release 0.2.0"})},
      {"same", [&] { feed_.publish(FakeUpdateFeed::feed_json("0.1.0"), "0.1.0"); },
       std::optional<ReleaseInfo>()},
      {"older", [&] { feed_.publish(FakeUpdateFeed::feed_json("0.0.9"), "0.0.9"); },
       std::optional<ReleaseInfo>()},
      {"no update (204)", [&] { feed_.answer_status(204); }, std::optional<ReleaseInfo>()},
      {"server error", [&] { feed_.answer_status(500); }, std::unexpected(Kind::kEndpoint)},
      {"signed by another key",
       [&] {
         FakeUpdateFeed other(dir_.path() / "other");
         feed_.serve(newer, other.sign(newer, "version:0.2.0"));
       },
       std::unexpected(Kind::kSignature)},
      {"feed altered after signing",
       [&] { feed_.serve(FakeUpdateFeed::feed_json("0.3.0"), feed_.sign(newer, "version:0.3.0")); },
       std::unexpected(Kind::kSignature)},
      {"signature not readable", [&] { feed_.serve(newer, "garbage"); },
       std::unexpected(Kind::kSignature)},
      {"another version signed", [&] { feed_.publish(newer, "0.9.0"); },
       std::unexpected(Kind::kSignature)},
      {"no version signed", [&] { feed_.publish(newer, ""); }, std::unexpected(Kind::kSignature)},
      {"no entry for this platform",
       [&] {
         const auto other = FakeUpdateFeed::feed_json("0.2.0", "darwin-aarch64");
         feed_.publish(other, "0.2.0");
       },
       std::unexpected(Kind::kEndpoint)},
      {"signed but not a feed", [&] { feed_.publish("[1]", "0.2.0"); },
       std::unexpected(Kind::kEndpoint)},
      {"announced version unreadable",
       [&] { feed_.publish(FakeUpdateFeed::feed_json("soon"), "soon"); },
       std::unexpected(Kind::kEndpoint)},
      {"package address of this platform unreadable",
       [&] { feed_.publish(with_package_url(newer, "linux-x86_64", "not a url"), "0.2.0"); },
       std::unexpected(Kind::kEndpoint)},
      {"package address of another platform unreadable",
       [&] { feed_.publish(with_package_url(newer, "linux-aarch64", "not a url"), "0.2.0"); },
       std::optional<ReleaseInfo>(ReleaseInfo{"0.2.0", "Release 0.2.0"})},
  };
  // The case with another key builds its second feed in this directory, and the cases are arranged
  // only inside the loop, so it has to exist by then.
  std::filesystem::create_directories(dir_.path() / "other");
  // One updater serves all cases in turn, so a release found by an earlier case must not show in
  // the answer of a later one.
  auto updater = backend();
  ASSERT_TRUE(updater);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(check(*updater), c.expected);
  }
}

TEST_F(FeedCheck, PicksTheRunningPlatformsEntry) {
  feed_.publish(FakeUpdateFeed::feed_json("0.2.0", "linux-aarch64"), "0.2.0");
  EXPECT_EQ(check(*backend({}, "linux-x86_64")), std::unexpected(Kind::kEndpoint));
  EXPECT_TRUE(check(*backend({}, "linux-aarch64")).value());
  ASSERT_TRUE(running_platform());
  EXPECT_THAT(std::string(*running_platform()), ::testing::AnyOf("linux-x86_64", "linux-aarch64"));
}

// A check that fails leaves the release found before in place, while one that succeeds without
// finding an update clears it.
TEST_F(FeedCheck, PendingReleaseFollowsChecks) {
  auto updater = backend();
  feed_.publish(FakeUpdateFeed::feed_json("0.2.0"), "0.2.0");
  ASSERT_TRUE(check(*updater).value());
  feed_.answer_status(500);
  EXPECT_FALSE(check(*updater));
  EXPECT_EQ(updater->pending(), (ReleaseInfo{"0.2.0", "Release 0.2.0"}));
  feed_.answer_status(204);
  EXPECT_EQ(check(*updater), Found(std::optional<ReleaseInfo>()));
  EXPECT_EQ(updater->pending(), std::nullopt);
}

TEST_F(FeedCheck, RefusesPlainHttpAndTellsConnectionFailures) {
  orvel::testing::LogCapture logs;
  // Dropping the five letters of "https" keeps everything from "://" on, so the same host, port
  // and path are asked for over plain http.
  auto http = backend("http" + feed_.url().substr(5));
  ASSERT_TRUE(http);
  EXPECT_EQ(check(*http), std::unexpected(Kind::kEndpoint));
  // No hit on the feed shows that the scheme was refused before any request went out.
  EXPECT_EQ(feed_.feed_hits(), 0);
  // Refused while the updater is set up: no line of its own.
  EXPECT_EQ(logs.line("update check failed"), "");

  auto refused = backend("https://127.0.0.1:" + std::to_string(closed_port()) + "/pro/latest.json");
  EXPECT_EQ(check(*refused), std::unexpected(Kind::kOffline));
  EXPECT_EQ(logs.line("update check failed"),
            "warning orvel_desktop::updater update check failed class=0");

  // Nothing pending: an install fails as an endpoint failure, unlogged, without a fetch.
  auto fresh = backend();
  EXPECT_EQ(orvel::testing::run(fresh->install([](std::uint64_t, std::optional<std::uint64_t>) {})),
            std::unexpected(Kind::kEndpoint));
  EXPECT_EQ(logs.line("update install failed"), "");
  EXPECT_EQ(feed_.feed_hits(), 0);
}

TEST_F(FeedCheck, UnderTheUpdatesService) {
  using contract::error::ErrorCode;
  using runtime::updates::Updates;
  // Refused connections while the machine is online mean the server is missing.
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(closed_port()) + "/pro/latest.json";
  // The updater reports both runs as the same connection failure; the service's online probe alone
  // decides which error the status shows.
  for (const bool online : {true, false}) {
    Updates updates(backend(refused), std::nullopt, "0.0.1", true);
    updates.set_online_probe([online] { return online; });
    const auto status = orvel::testing::run(updates.check(1000));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->error, online ? ErrorCode::kNotFound : ErrorCode::kOffline);
  }

  Updates updates(backend(), std::nullopt, "0.0.1", true);
  // The version comes from the backend, not from the "0.0.1" handed to the service.
  EXPECT_EQ(updates.status().current_version, "0.1.0");
  // Without a found release the install is an error of the call itself. Once a release is known,
  // the call succeeds and the failure is told inside the status it returns.
  const auto early = orvel::testing::run(updates.install());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ErrorCode::kValidationFailed);
  EXPECT_EQ(early.error().message, "no update to install: check first");

  feed_.publish(FakeUpdateFeed::feed_json("0.2.0"), "0.2.0");
  const auto status = orvel::testing::run(updates.check(1000));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->available_version, "0.2.0");
  // The package manager installs releases: the install is a failed one, told in the status,
  // the found release kept, and a second try fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    orvel::testing::LogCapture logs;
    const auto install = orvel::testing::run(updates.install());
    ASSERT_TRUE(install) << install.error().message;
    EXPECT_EQ(install->phase, runtime::updates::UpdatePhase::kError);
    EXPECT_EQ(install->error, ErrorCode::kInternal);
    EXPECT_EQ(install->available_version, "0.2.0");
    EXPECT_EQ(install->notes, "Release 0.2.0");
    EXPECT_EQ(install->downloaded, 0u);
    EXPECT_EQ(install->total, std::nullopt);
    EXPECT_EQ(logs.line("update install failed"),
              "warning orvel_desktop::updater update install failed class=3 version=0.2.0");
  }
  // The one hit is the successful check; neither the early install nor the two later attempts
  // asked the feed again.
  EXPECT_EQ(feed_.feed_hits(), 1);
  const auto restart = updates.restart();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().code, ErrorCode::kValidationFailed);
  EXPECT_EQ(restart.error().message, "no installed update to restart into");
}

// No current version is given here, so the backend falls back to the application's own; the
// literal has to follow whenever that version changes.
TEST_F(FeedCheck, ReportsTheApplicationsVersion) {
  FeedOptions options;
  options.public_key = feed_.public_key();
  const auto made = FeedUpdater::create(std::move(options));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->version(), "0.7.8");
}

TEST(UpdateFeed, ApplicationBackendNeedsAConfiguredKey) {
  // This build is configured without a key unless a packager gave one.
  const auto made = create();
  // The expectation follows the key this build was configured with, so the test holds for a plain
  // build and for a packager's.
  if (std::string_view(ORVEL_TEST_UPDATE_KEY).empty()) {
    EXPECT_EQ(made, nullptr);
  } else {
    ASSERT_NE(made, nullptr);
  }
}

}  // namespace
}  // namespace orvel::desktop::updater
