// Message images, attachments, links and copies through the dispatcher, on a real encrypted
// database filled by sync ingest from the fake Google server, with the recording shell and a
// loopback image server reached through the guarded client.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "media/attachments.h"
#include "orvel/compose/draft_row.h"
#include "orvel/compose/service.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/net/safe_http.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/image_host.h"
#include "orvel/runtime/link_open.h"
#include "orvel/runtime/ops.h"
#include "orvel/store/blob.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kernel::ApiError;
using kernel::ErrorCode;
using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using sync::testing::letter_raw;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Images of the loopback server's host name resolve to 127.0.0.1; every other name fails.
class ImageDns final : public net::DnsLookup {
 public:
  std::expected<std::vector<net::IpAddress>, std::error_code> lookup(
      std::string_view host) const override {
    if (host != "images.test")
      return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    // parse may fail, which is why its result is dereferenced; with this constant it always holds
    // a value.
    return std::vector<net::IpAddress>{*net::IpAddress::parse("127.0.0.1")};
  }
};

// Builds a body that starts like a PNG and has a chosen length. The header is built with an
// explicit count of 16 because it contains zero bytes: without the count the string would end at
// the first of them, after 8 bytes. A size below 16 is raised to 16, so png(10) gives 16 bytes
// while png(100) gives the header and 84 zero bytes.
std::string png(std::size_t size) {
  std::string body = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  body.resize(std::max(size, body.size()), '\0');
  return body;
}

// The fixture keeps the long-lived services as members, and call() wires them into a new
// dispatcher each time. A test can therefore replace shell_, saved_ or links_, or flip one of the
// with_ flags, between two calls, and the next call sees the change. State that must last from one
// call to the next, such as image grants or the record of saved files, has to live in these
// members.
class MediaOps : public sync::testing::BodyEngineTest {
 protected:
  MediaOps() {
    // Account 2 exists for callers made by limited_to(2), who must get "not found" for everything
    // that belongs to account 1, where the letters are ingested.
    seed_account(2);
    paths_.data_dir = dir_.path() / "data";
    paths_.caches_dir = dir_.path() / "caches";
    paths_.open_dir = paths_.caches_dir / "open";
    // Built from paths_, so the directories above must be filled in first.
    services_ = std::make_shared<RuntimeServices>(paths_, db());
    // The number in the path is the length of the body, which lets a test pick a size through the
    // address: /img/100.png is 100 bytes and /img/10.png is the 16-byte minimum of png().
    images_.routes().Get(R"(/img/(\d+)\.png)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           // This is the one route that counts its requests. A test that compares
                           // fetches_ before and after an action must therefore use /img
                           // addresses; requests for the other routes leave the number unchanged.
                           ++fetches_;
                           res.set_content(png(std::stoul(req.matches[1])), "image/png");
                         });
    // The header claims a PNG while the body is plain text, so the 415 a test expects for it can
    // come only from looking at the bytes.
    images_.routes().Get("/page.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("just text", "image/png");
    });
    // An image by its honest type, but one that message.openImage is expected to refuse.
    images_.routes().Get("/pic.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml");
    });
    images_.routes().Get("/gone.png",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Answers only once the test lets it go (or after 10 s), far past a short deadline.
    images_.routes().Get("/slow.png", [this](const httplib::Request&, httplib::Response& res) {
      // The loop is bounded so that the handler ends by itself, after 1000 waits of 10 ms, even
      // when a test never sets release_slow_.
      for (int i = 0; i < 1000 && !release_slow_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      res.set_content(png(64), "image/png");
    });
    // The routes are registered before the server starts, and image_url() needs the port that is
    // known once it runs.
    images_.start();
    net::safe_http::SafeHttpConfig config;
    config.dns = std::make_shared<ImageDns>();
    config.loopback_hosts = {"images.test"};
    http_ = std::make_shared<net::NetSafeHttp>(*net::safe_http::SafeHttp::create(config));
    host_ = std::make_shared<RuntimeImageHost>(db(), http_);
    ingest_ = std::make_shared<sync::SyncIngest>(engine_);
    // value_json holds JSON text, so the path is wrapped in double quotes inside the SQL string.
    // Later tests change the folder with a plain UPDATE of this key, which would touch nothing if
    // this row were not inserted for every test.
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'general.downloadsDir', '\"" +
        (dir_.path() / "Downloads").string() + "\"', 0)");
  }

  // The port differs from run to run, so addresses are put together at run time and only after the
  // constructor has started the server.
  std::string image_url(const std::string& path) {
    return "http://images.test:" + std::to_string(images_.port()) + path;
  }

  // Collects the services an operation can ask for. It is built again for each call, which makes
  // with_shell_, with_ingest_ and links_ take effect at once. Leaving a service out is how the
  // tests reach the "service not wired" and "attachment not downloaded" answers.
  kernel::Ctx ctx() {
    auto builder = kernel::Ctx::builder().clock(clock_);
    builder.provide<store::Db>(std::make_shared<store::Db>(db()));
    builder.provide<RuntimeServices>(services_);
    // Without this entry an operation that needs the shell fails with "service not wired".
    if (with_shell_) builder.provide<kernel::ShellHost>(shell_);
    builder.provide<attachments::SavedFiles>(saved_);
    // The same object is offered under its own type and under the ImageHost interface, so grants
    // and cached images are shared whichever of the two an operation asks for.
    builder.provide<RuntimeImageHost>(host_);
    builder.provide<kernel::ImageHost>(host_);
    builder.provide<compose::Compose>(compose_);
    // links_ is empty in every test but the one on held links, so elsewhere shell.openLink works
    // with no cache provided.
    if (links_) builder.provide<LinkCache>(links_);
    if (with_ingest_) builder.provide<kernel::MailIngestApi>(ingest_);
    return builder.build();
  }

  // Runs one operation to its end on io_ and returns its result. op must be a registered name,
  // since the lookup below is dereferenced without a check.
  kernel::OpResult call(const std::string& op, Json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    kernel::Registry registry;
    ops::register_operations(registry);
    kernel::Dispatcher d(std::move(registry), ctx(), io_.get_executor());
    // The operation is looked up through the dispatcher because the local registry has been moved
    // into it. Commands take a key and other operations do not, so the kind decides which call to
    // make.
    if (d.registry().find(op)->spec.kind == kernel::OpKind::kCommand) {
      // The counter gives each command of a test its own key: k1, k2 and so on. Two calls with
      // equal input are thus two separate commands, which the tests that expect "notes (1).txt"
      // after "notes.txt" depend on.
      return ::orvel::testing::run(
          io_, d.call_keyed(op, std::move(caller), std::move(input), "k" + std::to_string(++key_)));
    }
    return ::orvel::testing::run(io_, d.call(op, std::move(caller), std::move(input)));
  }

  // Asks the host directly, without the dispatcher, as one named window. Refusals such as 403 or
  // 404 arrive as a normal value with a status; an error result fails the test and yields an empty
  // ServedImage, so the caller's comparison can go on without dereferencing nothing.
  kernel::ServedImage serve(const std::string& window, const std::string& token) {
    auto served = ::orvel::testing::run(io_, host_->serve(window, token));
    EXPECT_TRUE(served.has_value());
    return served.value_or(kernel::ServedImage{});
  }

  // A message ingested from the fake server in raw form, with the body pipeline's columns.
  std::int64_t ingest(const std::string& id, const std::string& raw) {
    // The message must be on the fake server before the sync that names it, and the raw format is
    // what gives it a body row and a stored raw message. The result is the row id in the store,
    // not the service's id passed in.
    add_raw(id, raw);
    sync_in({id}, kernel::provider::MessageFormat::kRaw);
    return message(id)->id.value();
  }
  // Reads one text value. A failed query and an SQL NULL both come back as an empty string, so a
  // test that needs to tell them apart has to use another way.
  std::string column(const std::string& sql) {
    auto text = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    return text && *text ? **text : std::string();
  }
  // Returns the tokens in the order the stored list has them, which follows the order of the
  // images in the letter. Tests rely on that when they use tokens[0] for the first image and
  // tokens[1] for the second.
  std::vector<std::string> tokens_of(std::int64_t message) {
    std::vector<std::string> out;
    const auto list = Json::parse(column("SELECT image_tokens_json FROM message_body WHERE "
                                         "message_id = " +
                                         std::to_string(message)),
                                  nullptr, false);
    for (const auto& entry : list) out.push_back(entry["token"].get<std::string>());
    return out;
  }
  // Searches by the name as stored, which need not be the name in the letter: a file called
  // "../../evil.txt" has to be found with LIKE instead. The name goes into the SQL as it is, so it
  // must not contain a quote.
  std::int64_t attachment_of(std::int64_t message, const std::string& name) {
    return count("SELECT id FROM attachment WHERE message_id = " + std::to_string(message) +
                 " AND filename_safe = '" + name + "'");
  }
  // One message with two small text files: the ids of notes.txt and more.txt.
  std::pair<std::int64_t, std::int64_t> two_text_files() {
    const auto id = ingest("a1", letter_raw("Files", "See attached", std::nullopt,
                                            {{"notes.txt", "text/plain", "plain notes"},
                                             {"more.txt", "text/plain", "more notes"}}));
    return {attachment_of(id, "notes.txt"), attachment_of(id, "more.txt")};
  }
  // The same window as the default caller, but allowed to see one account only. The list is what
  // limits it: an empty list, used in one of the link tests, means no account at all.
  static kernel::Caller limited_to(std::int64_t account) {
    kernel::Caller caller = kernel::Caller::ui("main");
    caller.accounts = std::vector<kernel::AccountId>{kernel::AccountId(account)};
    return caller;
  }
  // Uses lstat so that a link would be reported as itself and not as the file it points to. The
  // mask keeps just the permission bits. If the path is missing, the zeroed struct gives 0, which
  // matches neither 0600 nor 0700, so the test fails as it should.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // A file that cannot be opened reads as an empty string, so comparing with the expected content
  // also covers a missing file.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The argument of the shell's last call of `slot`.
  std::string last(const std::string& slot) {
    // The recording shell keeps each call as the slot name, a space and the argument. The search
    // includes the space, so a slot is not mistaken for a longer name that begins the same way,
    // and later matches overwrite earlier ones. From "reveal /a/b" it returns "/a/b"; with no
    // matching call it returns an empty string.
    std::string out;
    for (const auto& entry : shell_->calls()) {
      if (entry.starts_with(slot + " ")) out = entry.substr(slot.size() + 1);
    }
    return out;
  }

  ::orvel::testing::TempDir dir_;
  // Filled in by the constructor; open_dir lies inside caches_dir, and the private copies made for
  // opening go under it, by account.
  Paths paths_;
  std::shared_ptr<RuntimeServices> services_;
  ::orvel::testing::LoopbackHttpServer images_;
  // Atomic because the handlers of the HTTP server run on its own threads while the test reads the
  // number.
  std::atomic<int> fetches_{0};
  // Set by the deadline test to let the /slow.png handler finish.
  std::atomic<bool> release_slow_{false};
  std::shared_ptr<net::NetSafeHttp> http_;
  // Holds grants per window and the cached images. It outlives the dispatchers made by call(), so
  // a grant given in a test still counts in the next call.
  std::shared_ptr<RuntimeImageHost> host_;
  std::shared_ptr<sync::SyncIngest> ingest_;
  // Records what the operations ask the desktop to do and can be told to refuse. A refusal stays
  // in force, which is why the table test on shell errors makes a new one for every case.
  std::shared_ptr<::orvel::testing::RecordingShell> shell_ =
      std::make_shared<::orvel::testing::RecordingShell>();
  // Remembers where attachments were saved, for attachment.reveal. Replacing it forgets all
  // earlier saves while the files stay on disk.
  std::shared_ptr<attachments::SavedFiles> saved_ = std::make_shared<attachments::SavedFiles>();
  std::shared_ptr<compose::Compose> compose_ = std::make_shared<compose::Compose>();
  // Null unless a test sets it; ctx() then leaves the link cache out.
  std::shared_ptr<LinkCache> links_;
  bool with_ingest_ = true;
  bool with_shell_ = true;
  asio::io_context io_;
  // Source of the command keys; it only grows, so no key comes twice within a test.
  int key_ = 0;
};

// ---- the image host -------------------------------------------------------------------------

TEST_F(MediaOps, RemoteImagesFollowWindowGrantsAndTheSendersPolicy) {
  const auto id = ingest("r1", letter_raw("Pictures", std::nullopt,
                                          "<p>Hi</p><img src=\"" + image_url("/img/100.png") +
                                              "\" width=\"200\" height=\"100\">"));
  // One image in the letter, so exactly one token; the rest of the test moves this same token
  // through the windows and policies.
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 1u);
  const std::string& token = tokens[0];

  EXPECT_EQ(serve("main", token).status, 403);  // the default policy is never
  host_->grant_once("main", kernel::MessageId(id));
  const auto shown = serve("main", token);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.mime, "image/png");
  EXPECT_EQ(shown.bytes.size(), 100u);
  // The image is already in the cache by now, and still refused: permission is checked per window
  // before the cached bytes are handed out.
  EXPECT_EQ(serve("compose-1", token).status, 403);  // the grant stays in its window
  EXPECT_EQ(serve("meeting", token).status, 403);

  // Token forms that name no message never reach the store.
  for (const char* bad : {"0-3", "-4-1", "12", "12-", "12-a"}) {
    EXPECT_EQ(serve("main", bad).status, 404) << bad;
  }
  // The message exists but has no image with this number, which gives the same 404 as a token that
  // cannot be read.
  EXPECT_EQ(serve("main", std::to_string(id) + "-99").status, 404);

  // Sender policy always wins over the domain's never; NULL falls through to the domain.
  const std::string sender =
      column("SELECT from_participant FROM message WHERE id = " + std::to_string(id));
  // A domain policy is looked up by the registrable domain if the sender has one, else by the
  // plain domain. The test has to store its row under the same value or the policy would not be
  // found.
  const std::string domain = column(
      "SELECT COALESCE(registrable_domain, domain) FROM "
      "participant WHERE id = " +
      sender);
  exec("INSERT INTO domain_policy(domain, image_policy) VALUES ('" + domain + "', 'never')");
  exec("INSERT INTO sender_policy(participant_id, image_policy, device_id, updated_at) VALUES (" +
       sender + ", 'always', 'd', 0)");
  // This and the following policy steps each use a window that was never given a grant. A 200 can
  // therefore come from the policy alone.
  EXPECT_EQ(serve("print", token).status, 200);
  EXPECT_TRUE(::orvel::testing::run(io_, host_->remote_allowed("print", kernel::MessageId(id))));
  // With the sender's policy NULL the domain is asked next, and it now says always.
  exec("UPDATE sender_policy SET image_policy = NULL");
  exec("UPDATE domain_policy SET image_policy = 'always'");
  EXPECT_EQ(serve("print-2", token).status, 200);
  // The sender's row still holds NULL and the domain row is gone, so only the global default is
  // left to decide.
  exec("DELETE FROM domain_policy");
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'images.default', '\"primary_only\"', 0)");
  // The test does not set where sync placed the conversation. It reads the placement and accepts
  // 200 or 403 accordingly, so it holds for either placement.
  const std::string placement = column(
      "SELECT placement FROM conv_index WHERE conversation_id "
      "= (SELECT conversation_id FROM message WHERE id = " +
      std::to_string(id) + ")");
  EXPECT_EQ(serve("print-3", token).status, placement == "primary" ? 200 : 403);
  // A cached image is still refused once the policy says never.
  exec("UPDATE setting SET value_json = '\"never\"' WHERE key = 'images.default'");
  EXPECT_EQ(serve("print-4", token).status, 403);
  EXPECT_FALSE(::orvel::testing::run(io_, host_->remote_allowed("print-4", kernel::MessageId(id))));
}

// Stored policy names are read exactly: a sender or domain name that is not one of the three
// leaves that policy unset, a default that is not one of them counts as never.
TEST_F(MediaOps, PolicyNamesThatDoNotReadFallThrough) {
  const auto id = ingest(
      "p1", letter_raw("Policies", std::nullopt, "<img src=\"" + image_url("/img/30.png") + "\">"));
  const std::string token = tokens_of(id).at(0);
  const std::string sender =
      column("SELECT from_participant FROM message WHERE id = " + std::to_string(id));
  const std::string domain =
      column("SELECT COALESCE(registrable_domain, domain) FROM participant WHERE id = " + sender);
  // One combination of stored policies and the status it must lead to; the first policy that can
  // be read decides, in the order sender, domain, default.
  struct Case {
    const char* sender;  // nullptr: no row
    const char* domain;
    const char* fallback;  // the global "images.default", nullptr: none stored
    int status;
  };
  // Some rows traced: "bogus" leaves the sender unset, so the domain's always gives 200. "ALWAYS"
  // is not "always", so the domain is unset, no default is stored, and the answer is 403. "
  // always" with its leading space is unset too, so the domain's never gives 403 before the
  // default's always is reached. "{" is not JSON and counts as never.
  const Case cases[] = {
      {"bogus", "always", nullptr, 200},       {"Always", nullptr, "\"always\"", 200},
      {nullptr, "ALWAYS", nullptr, 403},       {nullptr, nullptr, "\"sometimes\"", 403},
      {nullptr, nullptr, "\"always\"", 200},   {"never", "always", "\"always\"", 403},
      {" always", "never", "\"always\"", 403}, {nullptr, nullptr, "{", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender ? c.sender : "-") + "/" + (c.domain ? c.domain : "-") + "/" +
                 (c.fallback ? c.fallback : "-"));
    // Each case starts with no policy stored, so a value left over from the case before cannot
    // decide this one.
    exec("DELETE FROM sender_policy");
    exec("DELETE FROM domain_policy");
    exec("DELETE FROM setting WHERE key = 'images.default'");
    if (c.sender) {
      exec(
          "INSERT INTO sender_policy(participant_id, image_policy, device_id, updated_at) "
          "VALUES (" +
          sender + ", '" + c.sender + "', 'd', 0)");
    }
    if (c.domain) {
      exec("INSERT INTO domain_policy(domain, image_policy) VALUES ('" + domain + "', '" +
           c.domain + "')");
    }
    if (c.fallback) {
      exec(
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
          "'images.default', '" +
          std::string(c.fallback) + "', 0)");
    }
    // The first case loads the image and so may leave it cached; the later 403 cases show that a
    // refusal does not depend on whether the bytes are at hand. All cases use one window without a
    // grant.
    EXPECT_EQ(serve("main", token).status, c.status);
  }
}

// Grants belong to a window and to the conversation it shows. The test follows them through three
// kinds of loss: the window moves on, the window is forgotten, and the whole host is cleared.
TEST_F(MediaOps, GrantsFollowTheConversationTheWindowShows) {
  const auto a = ingest(
      "g1", letter_raw("First", std::nullopt, "<img src=\"" + image_url("/img/10.png") + "\">"));
  const auto b = ingest(
      "g2", letter_raw("Second", std::nullopt, "<img src=\"" + image_url("/img/11.png") + "\">"));
  const auto conv_a = message("g1")->conversation_id.value();
  const auto conv_b = message("g2")->conversation_id.value();
  // The checks below mean something only if the two letters landed in different conversations, so
  // the test stops here if they did not.
  ASSERT_NE(conv_a, conv_b);
  const auto token_a = tokens_of(a).at(0);
  const auto token_b = tokens_of(b).at(0);

  // Bound to a: a grant for b's message records nothing.
  host_->thread_shown("main", conv_a);
  host_->grant_once("main", kernel::MessageId(b));
  // The refusal shows that a bound window takes the grant for nothing when the message belongs to
  // another conversation.
  EXPECT_EQ(serve("main", token_b).status, 403);
  host_->grant_once("main", kernel::MessageId(a));
  EXPECT_EQ(serve("main", token_a).status, 200);
  host_->thread_shown("main", conv_a);  // the same conversation keeps its grants
  EXPECT_EQ(serve("main", token_a).status, 200);
  // Going to b and straight back to a is enough: the grants are dropped on the change and are not
  // restored on return.
  host_->thread_shown("main", conv_b);  // another drops them
  host_->thread_shown("main", conv_a);
  EXPECT_EQ(serve("main", token_a).status, 403);

  // An unbound window loses its grants once a message of another conversation is asked for.
  host_->grant_once("compose-1", kernel::MessageId(a));
  EXPECT_EQ(serve("compose-1", token_a).status, 200);
  EXPECT_EQ(serve("compose-1", token_b).status, 403);
  // The order of these three requests matters. a was served first, and the refused request for b
  // in between is what made the window lose its grant for a.
  EXPECT_EQ(serve("compose-1", token_a).status, 403);

  host_->grant_once("compose-2", kernel::MessageId(a));
  host_->forget_window("compose-2");
  EXPECT_EQ(serve("compose-2", token_a).status, 403);

  // clear forgets every grant and every cached image.
  host_->grant_once("print", kernel::MessageId(a));
  EXPECT_EQ(serve("print", token_a).status, 200);
  // Counted after the image has been served, so the later comparison sees nothing but what happens
  // after clear().
  const int before = fetches_.load();
  host_->clear();
  EXPECT_EQ(host_->cached_count(), 0u);
  EXPECT_EQ(serve("print", token_a).status, 403);
  host_->grant_once("print", kernel::MessageId(a));
  EXPECT_EQ(serve("print", token_a).status, 200);
  // With a new grant the image is shown again, but one more request reached the server. That
  // proves the cached copy was gone as well as the grant.
  EXPECT_EQ(fetches_.load(), before + 1);
}

// A grant whose message names no conversation (no such row) leaves the conversation
// unresolved: it replaces an unbound record of a conversation and is not recorded by a bound
// one.
TEST_F(MediaOps, AGrantOfAnUnresolvedConversation) {
  const auto a = ingest(
      "u1", letter_raw("First", std::nullopt, "<img src=\"" + image_url("/img/12.png") + "\">"));
  const auto token_a = tokens_of(a).at(0);
  const auto conv_a = message("u1")->conversation_id.value();
  // The database holds only what this test ingested, so an id 1000 higher has no message row.
  const kernel::MessageId missing(a + 1000);

  // No conversation yet: the unresolved grant is added, then a's conversation takes over.
  host_->grant_once("main", missing);
  host_->grant_once("main", kernel::MessageId(a));
  EXPECT_EQ(serve("main", token_a).status, 200);
  // Unbound record of a's conversation: reset to no conversation with only the new grant.
  host_->grant_once("main", missing);
  // The new grant took the place of the whole record, so the earlier grant for a went with it.
  EXPECT_EQ(serve("main", token_a).status, 403);
  // Bound: the unresolved grant records nothing and the window keeps a's grant.
  host_->thread_shown("print", conv_a);
  host_->grant_once("print", kernel::MessageId(a));
  host_->grant_once("print", missing);
  EXPECT_EQ(serve("print", token_a).status, 200);
}

// Puts many images into one letter so that tokens can be used by position: 0 to 256 are small
// images, 257 is 2 MiB, 258 is one byte more, 259 is text sent as an image, 260 is missing on the
// server, and 261 is at a private address. That makes the 262 tokens checked below.
TEST_F(MediaOps, FetchFailuresAndTheCacheBounds) {
  std::string html = "<p>Many</p>";
  // The sizes run from 20 to 276 bytes, one for each of the 257 addresses, so each image has an
  // address of its own and none can be a cache hit for another.
  for (int i = 0; i < 257; ++i)
    html += "<img src=\"" + image_url("/img/" + std::to_string(20 + i) + ".png") + "\">";
  html += "<img src=\"" + image_url("/img/2097152.png") + "\">";
  html += "<img src=\"" + image_url("/img/2097153.png") + "\">";
  html += "<img src=\"" + image_url("/page.txt") + "\">";
  html += "<img src=\"" + image_url("/gone.png") + "\">";
  html += "<img src=\"http://10.0.0.1/x.png\">";
  const auto id = ingest("c1", letter_raw("Many", std::nullopt, html));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 262u);
  host_->grant_once("main", kernel::MessageId(id));

  // The failures come first, while the cache is empty, so a count of 0 afterwards shows that none
  // of the three answers was kept.
  EXPECT_EQ(serve("main", tokens[259]).status, 415);  // not an image
  EXPECT_EQ(serve("main", tokens[260]).status, 502);  // the server said 404
  EXPECT_EQ(serve("main", tokens[261]).status, 403);  // an address the client refuses
  EXPECT_EQ(host_->cached_count(), 0u);

  // 2'097'152 bytes, which is 2 MiB, is the largest image that is kept; the next one is a single
  // byte longer and is only served.
  EXPECT_EQ(serve("main", tokens[257]).bytes.size(), 2'097'152u);
  EXPECT_EQ(host_->cached_count(), 1u);
  EXPECT_EQ(serve("main", tokens[258]).bytes.size(), 2'097'153u);
  EXPECT_EQ(host_->cached_count(), 1u);  // served, not kept

  // The cache already holds tokens[257]. These 256 images would make 257 entries, one more than
  // the limit of 256, so the oldest has to go. ASSERT stops at the first failure, which would
  // otherwise be reported for each image in turn.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(serve("main", tokens[i]).status, 200);
  EXPECT_EQ(host_->cached_count(), 256u);
  EXPECT_FALSE(host_->cached(tokens[257]));  // the least recently used went first
  const int before = fetches_.load();
  // The hit does more than save a request: it makes tokens[0] the most recently used entry. When
  // tokens[256] is then added to the full cache, tokens[1] is the oldest and is dropped, while
  // tokens[0] stays.
  EXPECT_EQ(serve("main", tokens[0]).status, 200);  // a hit
  EXPECT_EQ(fetches_.load(), before);
  EXPECT_EQ(serve("main", tokens[256]).status, 200);
  EXPECT_TRUE(host_->cached(tokens[0]));
  EXPECT_FALSE(host_->cached(tokens[1]));
}

// Checks that a slow server gives a normal answer with status 504 and no bytes, not an error
// result, and that nothing of it stays in the cache.
TEST_F(MediaOps, AnImageThatMissesTheDeadlineIs504AndNotCached) {
  const auto id = ingest(
      "s1", letter_raw("Slow", std::nullopt, "<img src=\"" + image_url("/slow.png") + "\">"));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 1u);
  // The application's client waits 10 s for an image; this one gives up after 200 ms.
  net::safe_http::SafeHttpConfig config;
  config.dns = std::make_shared<ImageDns>();
  config.loopback_hosts = {"images.test"};
  config.image_timeout = std::chrono::milliseconds(200);
  // A second host with its own client, grants and cache, reading the same database. The grant
  // therefore has to be given to this one; a grant on host_ would not count here.
  RuntimeImageHost host(
      db(), std::make_shared<net::NetSafeHttp>(*net::safe_http::SafeHttp::create(config)));
  host.grant_once("main", kernel::MessageId(id));
  auto served = ::orvel::testing::run(io_, host.serve("main", tokens[0]));
  // Set before the first ASSERT, so the waiting handler is let go even if the test stops at that
  // check.
  release_slow_ = true;
  ASSERT_THAT(served, IsOk());
  EXPECT_EQ(served->status, 504);
  EXPECT_TRUE(served->bytes.empty());
  EXPECT_EQ(host.cached_count(), 0u);
}

// A letter with one inline part named by its Content-ID and one decoded data: image.
constexpr std::string_view kInlineLetter =
    "From: Ann <ann@example.com>\r\nTo: owner1@example.com\r\nSubject: Inline\r\n"
    "Message-ID: <inline@example.com>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/related; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<p>Logo</p><img src=\"cid:logo@x\"><img src=\"data:image/gif;base64,"
    "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\">\r\n"
    "--b\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
    "Content-Disposition: inline; filename=\"logo.png\"\r\n"
    "Content-Transfer-Encoding: "
    "base64\r\n\r\niVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUA"
    "AAAABJRU5ErkJggg==\r\n"
    "--b--\r\n";

// Images that came with the letter are served from the database, so no policy and no grant is
// asked. For this letter tokens[0] is the part named by its Content-ID and tokens[1] the image
// written into the HTML.
TEST_F(MediaOps, LocalImagesComeFromTheStore) {
  const auto id = ingest("l1", std::string(kInlineLetter));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& token : tokens) {
    const auto served = serve("main", token);  // no grant needed
    EXPECT_EQ(served.status, 200) << token;
    EXPECT_THAT(served.mime, HasSubstr("image/")) << token;
    EXPECT_FALSE(served.bytes.empty()) << token;
  }
  // message.openImage writes an owner-only copy and opens it; a second open is numbered.
  const Json open = {{"messageId", id}, {"token", tokens[1]}};
  // The same image is opened twice on purpose: the checks below look at the second copy, whose
  // name carries the number because the first one is still there.
  ASSERT_THAT(call("message.openImage", open), IsOk());
  ASSERT_THAT(call("message.openImage", open), IsOk());
  const fs::path copy = last("open_path");
  // The folder is made of the account and the message, so copies of different messages cannot
  // meet, and numbering starts anew for each message.
  EXPECT_EQ(copy.parent_path(), paths_.open_dir_for(1) / ("img-" + std::to_string(id)));
  EXPECT_THAT(copy.filename().string(), HasSubstr(" (1)."));
  EXPECT_EQ(mode_of(copy.string()), 0600u);
  EXPECT_EQ(mode_of(copy.parent_path().string()), 0700u);
  // The copy that was marked must be the very file that was opened.
  EXPECT_EQ(last("set_quarantine"), copy.string());
  // A token of another message, or another account's caller, is simply not found.
  const ApiError not_found(ErrorCode::kNotFound, "image not found");
  // The token itself is valid but names a different message than the input does. It gets the same
  // answer as a token that does not exist.
  EXPECT_THAT(call("message.openImage", {{"messageId", id + 1}, {"token", tokens[1]}}),
              ErrorIs(not_found));
  EXPECT_THAT(call("message.openImage", open, limited_to(2)), ErrorIs(not_found));
  // A copy that cannot be written is an internal failure, and nothing is opened.
  fs::remove_all(copy.parent_path());
  { std::ofstream(copy.parent_path()) << "x"; }
  // An ordinary file now stands where the folder has to be, so the folder cannot be made. Counting
  // the shell calls before and after shows that the failed write stopped the operation before the
  // shell was asked for anything.
  const std::size_t shell_calls = shell_->calls().size();
  EXPECT_THAT(call("message.openImage", open),
              ErrorIs(ApiError(ErrorCode::kInternal, "could not write the file")));
  EXPECT_EQ(shell_->calls().size(), shell_calls);
}

// The shell's refusal to flag or to open the copy is the answer; the copy stays on disk, and
// nothing is opened after a refused flag.
TEST_F(MediaOps, OpenImageAnswersTheShellsRefusalAndKeepsTheCopy) {
  const auto id = ingest("l3", std::string(kInlineLetter));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 2u);
  // opened tells whether open_path is expected to be recorded: the shell records the call even if
  // it then refuses it, but a refused mark ends the operation before that call is made.
  const struct {
    const char* slot;
    ApiError error;
    bool opened;
  } cases[] = {
      // A refusal stays in place: the open's comes first, then the flag's goes before it.
      {"open_path", ApiError(ErrorCode::kUnsupported, "no shell"), true},
      {"set_quarantine", ApiError(ErrorCode::kInternal, "flag refused"), false},
  };
  const fs::path folder = paths_.open_dir_for(1) / ("img-" + std::to_string(id));
  // Grows by one with each case, because a refused open leaves its file behind. The folder is
  // compared with it, so a copy removed on failure would be noticed.
  std::size_t copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    shell_->fail(c.slot, c.error);
    // Counts open_path calls so far. The shell is shared by both cases, so the check afterwards
    // compares with this number and not with zero.
    const std::size_t open_calls = std::ranges::count_if(
        shell_->calls(), [](const std::string& e) { return e.starts_with("open_path "); });
    EXPECT_THAT(call("message.openImage", {{"messageId", id}, {"token", tokens[0]}}),
                ErrorIs(c.error));
    ++copies;
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
              copies);
    const std::size_t after = std::ranges::count_if(
        shell_->calls(), [](const std::string& e) { return e.starts_with("open_path "); });
    EXPECT_EQ(after, open_calls + (c.opened ? 1 : 0));
  }
}

// message.openImage takes a cached image as it is; otherwise the stored policy decides before
// anything is fetched. The test goes through both ways, using an image small enough to be kept and
// one that is not.
TEST_F(MediaOps, OpenImageUsesTheCacheElseThePolicy) {
  const auto id = ingest(
      "o1", letter_raw("Remote", std::nullopt, "<img src=\"" + image_url("/img/64.png") + "\">"));
  const auto token = tokens_of(id).at(0);
  const Json open = {{"messageId", id}, {"token", token}};
  EXPECT_THAT(call("message.openImage", open),
              ErrorIs(ApiError(ErrorCode::kPermissionDenied, "remote images are not loaded")));
  // Shown, cleared, and shown again: the second showing has to put the image back into the cache,
  // or the open below would fall under the policy.
  host_->grant_once("main", kernel::MessageId(id));
  ASSERT_EQ(serve("main", token).status, 200);
  host_->clear();
  host_->grant_once("main", kernel::MessageId(id));
  ASSERT_EQ(serve("main", token).status, 200);
  // Shown once, so it opens from the cache although the policy says never.
  ASSERT_THAT(call("message.openImage", open), IsOk());
  EXPECT_THAT(last("open_path"), HasSubstr(".png"));

  // One shown but too large to be kept is not a hit: the policy decides, then a new fetch.
  const auto big_id = ingest(
      "o3",
      letter_raw("Large", std::nullopt, "<img src=\"" + image_url("/img/2097153.png") + "\">"));
  const auto big = tokens_of(big_id).at(0);
  const Json open_big = {{"messageId", big_id}, {"token", big}};
  host_->grant_once("main", kernel::MessageId(big_id));
  ASSERT_EQ(serve("main", big).status, 200);
  ASSERT_FALSE(host_->cached(big));
  // Taken after the image was shown, so that the refused open can be seen to have made no request.
  const int shown = fetches_.load();
  // The window still has its grant for this message, and the image was just shown there. Neither
  // helps: a grant lets a window display images, while opening a copy goes by the cache and the
  // stored policy.
  EXPECT_THAT(call("message.openImage", open_big),
              ErrorIs(ApiError(ErrorCode::kPermissionDenied, "remote images are not loaded")));
  EXPECT_EQ(fetches_.load(), shown);
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'images.default', '\"always\"', 0)");
  ASSERT_THAT(call("message.openImage", open_big), IsOk());
  // The bytes shown before were not kept, so allowing the open costs exactly one new request.
  EXPECT_EQ(fetches_.load(), shown + 1);
  EXPECT_EQ(fs::file_size(last("open_path")), 2'097'153u);
}

// With the default at primary_only the placement of the conversation decides whether an image may
// be fetched for opening. The test sets the placement itself, then checks the name of the copy,
// the failures, and how the sender's policy outranks the rest.
TEST_F(MediaOps, OpenImageFetchesByPlacementAndNamesTheCopy) {
  const auto id = ingest("o2", letter_raw("Remote", std::nullopt,
                                          "<img src=\"" + image_url("/img/64.png") +
                                              "\"><img src=\"" + image_url("/gone.png") +
                                              "\"><img src=\"" + image_url("/pic.svg") + "\">"));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 3u);
  const std::string conv =
      "(SELECT conversation_id FROM message WHERE id = " + std::to_string(id) + ")";
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'images.default', '\"primary_only\"', 0)");
  exec("UPDATE conv_index SET placement = 'primary' WHERE conversation_id = " + conv);
  // Opens one image of this message; the tests of bad tokens below pass it strings that are no
  // tokens at all.
  const auto open = [&](const std::string& token) {
    return call("message.openImage", {{"messageId", id}, {"token", token}});
  };
  const int before = fetches_.load();
  ASSERT_THAT(open(tokens[0]), IsOk());
  EXPECT_EQ(fetches_.load(), before + 1);
  EXPECT_FALSE(host_->cached(tokens[0]));  // a fetch to open is not kept for display
  const fs::path copy = last("open_path");
  // The name is built from the message id and the number after the last dash of the token, with an
  // ending that fits the type. A token 7-0 would give image-7-0.png in the folder img-7.
  EXPECT_EQ(copy, paths_.open_dir_for(1) / ("img-" + std::to_string(id)) /
                      ("image-" + std::to_string(id) + "-" +
                       tokens[0].substr(tokens[0].rfind('-') + 1) + ".png"));
  EXPECT_EQ(read(copy), png(64));

  // The server's 404 becomes a retryable "could not be fetched": for the user it is a failure of
  // the moment, unlike the unsupported image after it, which would fail again.
  const auto gone = open(tokens[1]);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, ErrorCode::kProviderUnavailable);
  EXPECT_EQ(gone.error().message, "image could not be fetched");
  EXPECT_TRUE(gone.error().retryable);
  EXPECT_THAT(open(tokens[2]),
              ErrorIs(ApiError(ErrorCode::kUnsupported, "this image cannot be opened")));

  const ApiError not_found(ErrorCode::kNotFound, "image not found");
  // Four ways to miss: a number the message does not have, no number at all, an id that is not a
  // number, and a good token with a letter added. The last shows that the whole token must be
  // read, not just its beginning.
  for (const std::string& bad : {std::to_string(id) + "-99", std::to_string(id) + "-",
                                 std::string("x-1"), tokens[0] + "a"}) {
    EXPECT_THAT(open(bad), ErrorIs(not_found)) << bad;
  }

  // The same token was opened a moment ago. It is refused now because that fetch was not cached
  // and the conversation is no longer in the primary placement.
  exec("UPDATE conv_index SET placement = 'other' WHERE conversation_id = " + conv);
  EXPECT_THAT(open(tokens[0]),
              ErrorIs(ApiError(ErrorCode::kPermissionDenied, "remote images are not loaded")));

  // The sender's "always" wins over the domain's "never"; a deleted message has no images.
  const std::string sender =
      column("SELECT from_participant FROM message WHERE id = " + std::to_string(id));
  const std::string domain =
      column("SELECT COALESCE(registrable_domain, domain) FROM participant WHERE id = " + sender);
  exec("INSERT INTO domain_policy(domain, image_policy) VALUES ('" + domain + "', 'never')");
  exec("INSERT INTO sender_policy(participant_id, image_policy, device_id, updated_at) VALUES (" +
       sender + ", 'always', 'd', 0)");
  // Allowed although the placement is still "other" and the domain says never, since the sender's
  // own policy is asked first.
  ASSERT_THAT(open(tokens[0]), IsOk());
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(id));
  EXPECT_THAT(open(tokens[0]), ErrorIs(not_found));
}

// An image that belongs to the message itself is never looked for on the network: if its bytes are
// not in the store, the answer is "not downloaded".
TEST_F(MediaOps, OpenImageOfAPartNeverDownloadedStaysOffTheNetwork) {
  const auto id = ingest("l2", std::string(kInlineLetter));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 2u);
  // Both places that could lead to the stored bytes are emptied, the attachment's blob and the
  // body's list of decoded images. Leaving one filled could still give the image.
  exec("UPDATE attachment SET blob_id = NULL WHERE message_id = " + std::to_string(id));
  exec("UPDATE message_body SET image_blobs_json = '[]' WHERE message_id = " + std::to_string(id));
  const int before = fetches_.load();
  EXPECT_THAT(call("message.openImage", {{"messageId", id}, {"token", tokens[0]}}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "image not downloaded")));
  EXPECT_EQ(fetches_.load(), before);
}

// ---- links ----------------------------------------------------------------------------------

TEST_F(MediaOps, LinksOpenOnlyWhenStoredAndRawAgree) {
  // The five links are numbered from 0 in the order they stand, and the checks use these numbers:
  // an ordinary page, a bare address, a mail link, one with a user part and a port, and one with a
  // punycode host.
  const auto id = ingest("k1", letter_raw("Links", std::nullopt,
                                          "<p><a href=\"https://safe.example.org/a\">read</a> "
                                          "<a href=\"http://192.168.7.7/x\">router</a> "
                                          "<a href=\"mailto:bob@example.com?subject=Hi\">write</a> "
                                          "<a href=\"https://user@safe.example.org:8443/\">odd</a> "
                                          "<a href=\"https://xn--80ak6aa92e.com/\">fruit</a></p>"));
  // The confirmed member is left out altogether when no value is given, which is how a first click
  // arrives; a null value is covered by another test.
  const auto open = [&](std::uint32_t idx, std::optional<bool> confirmed = std::nullopt) {
    Json input = {{"messageId", id}, {"idx", idx}};
    if (confirmed) input["confirmed"] = *confirmed;
    return call("shell.openLink", input);
  };
  EXPECT_THAT(open(0), ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
  EXPECT_EQ(last("open_url"), "https://safe.example.org/a");

  // The first click only asks. The answer names the host and the reason, and the second call with
  // confirmed set opens the link.
  const auto ip = open(1);
  ASSERT_THAT(ip, IsOk());
  EXPECT_EQ((*ip)["type"], "needsConfirmation");
  EXPECT_EQ((*ip)["host"], "192.168.7.7");
  EXPECT_EQ((*ip)["reasons"], Json::array({"ip_host"}));
  EXPECT_FALSE(ip->dump().find("/x") != std::string::npos);  // never the address itself
  EXPECT_THAT(open(1, true), ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));

  const auto mail = open(2);
  ASSERT_THAT(mail, IsOk());
  EXPECT_EQ((*mail)["type"], "compose");
  // The mail link did not go to the shell; it left one draft in the account of the message.
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE account_id = 1"), 1);

  const auto odd = open(3);
  ASSERT_THAT(odd, IsOk());
  // The address has both a user part and port 8443, and the reason is still listed once.
  EXPECT_EQ((*odd)["reasons"], Json::array({"untrusted"}));

  // An internationalised host is shown decoded, and punycode is named once though both the
  // address check and the host check report it.
  EXPECT_THAT(open(4),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "needsConfirmation"},
                                                  {"host", "\u0430\u0440\u0440\u04cf\u0435.com"},
                                                  {"reasons", {"punycode"}}}));

  EXPECT_THAT(open(9), ErrorIs(ApiError(ErrorCode::kNotFound, "link not found")));
  // A caller of another account is told that the message is missing, not the link, so the answer
  // gives away nothing about it.
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}, limited_to(2)),
              ErrorIs(ApiError(ErrorCode::kNotFound, "message not found")));

  // A stored list that names another host than the raw message is refused, confirmed or not.
  const std::string links =
      column("SELECT links_json FROM message_body WHERE message_id = " + std::to_string(id));
  // The stored list is edited while the raw message stays as it is, which makes the two disagree
  // on purpose.
  auto tampered = Json::parse(links);
  tampered[0]["host"] = "SAFE.example.org";  // ASCII case alone still matches
  tampered[1]["host"] = "192.168.7.8";
  exec("UPDATE message_body SET links_json = '" + tampered.dump() +
       "' WHERE message_id = " + std::to_string(id));
  EXPECT_THAT(open(0), ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
  EXPECT_THAT(open(1, true),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "refused"}, {"reason", "untrusted"}}));
  // The mismatch the stored entry records comes first.
  tampered[0]["mismatch"] = true;
  exec("UPDATE message_body SET links_json = '" + tampered.dump() +
       "' WHERE message_id = " + std::to_string(id));
  const auto flagged = open(0);
  ASSERT_THAT(flagged, IsOk());
  // The link opened freely a moment ago; the flag in the stored entry alone is enough to make it
  // ask.
  EXPECT_EQ((*flagged)["reasons"], Json::array({"mismatch"}));

  // Without the raw message there is nothing to compare the stored entry with, so the link is not
  // opened on the word of the stored list.
  exec("UPDATE message SET raw_blob_id = NULL WHERE id = " + std::to_string(id));
  EXPECT_THAT(open(0), ErrorIs(ApiError(ErrorCode::kNotFound, "message body not cached")));
  // A stored list that does not read holds no link, and that is said before the missing body.
  exec("UPDATE message_body SET links_json = '{' WHERE message_id = " + std::to_string(id));
  EXPECT_THAT(open(0), ErrorIs(ApiError(ErrorCode::kNotFound, "link not found")));
}

// Only ASCII letters fold when the stored host is matched: a host that equals it only after
// Unicode lowering (the Kelvin sign lowers to "k"), or only in its decoded form, is not the link
// the reader showed.
TEST_F(MediaOps, StoredHostsMatchFoldingOnlyAsciiLetters) {
  const auto id = ingest("k9", letter_raw("Hosts", std::nullopt,
                                          "<p><a href=\"https://b\u00fccher.example/\">a</a></p>"));
  const std::string where = " WHERE message_id = " + std::to_string(id);
  auto links = Json::parse(column("SELECT links_json FROM message_body" + where));
  ASSERT_EQ(links.size(), 1u);
  // The stored host is the punycode form although the letter was written with the letter ü. The
  // table below varies this form, so its exact spelling is checked first.
  ASSERT_EQ(links[0]["host"], "xn--bcher-kva.example");
  const Json refused = {{"type", "refused"}, {"reason", "untrusted"}};
  const Json asks = {
      {"type", "needsConfirmation"}, {"host", "b\u00fccher.example"}, {"reasons", {"punycode"}}};
  // The first row passes the comparison and then asks for confirmation, with the host shown
  // decoded. The other three fail the comparison itself; the last differs by nothing but the dot
  // at its end.
  const struct {
    const char* stored;
    Json outcome;
  } cases[] = {
      {"XN--BCHER-KVA.Example", asks},
      {"xn--bcher-\u212ava.example", refused},
      {"b\u00fccher.example", refused},
      {"xn--bcher-kva.example.", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    links[0]["host"] = c.stored;
    exec("UPDATE message_body SET links_json = '" + links.dump() + "'" + where);
    EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}),
                ::orvel::testing::IsOkAndHolds(c.outcome));
  }
}

// Numbers 443 for https and 80 for http are the usual ports of their schemes and raise no warning.
// The letter also holds a link that is not counted, so that the numbering of the links after it
// can be checked.
TEST_F(MediaOps, DefaultPortsCarryNoReasonAndAMailLinkIgnoresTheConfirmation) {
  const auto id = ingest("k3", letter_raw("Ports", std::nullopt,
                                          "<p><a href=\"https://safe.example.org:443/a\">a</a> "
                                          "<a href=\"http://safe.example.org:80/b\">b</a> "
                                          "<a href=\"ftp://safe.example.org/c\">c</a> "
                                          "<a href=\"mailto:bob@example.com\">d</a></p>"));
  // Takes the confirmation as JSON so that null can be passed as well as true and false.
  const auto open = [&](std::uint32_t idx, Json confirmed) {
    return call("shell.openLink", {{"messageId", id}, {"idx", idx}, {"confirmed", confirmed}});
  };
  const Json opened = {{"type", "opened"}};
  // A null confirmation is accepted and means the same as none.
  EXPECT_THAT(open(0, nullptr), ::orvel::testing::IsOkAndHolds(opened));
  EXPECT_THAT(open(1, false), ::orvel::testing::IsOkAndHolds(opened));
  // The ftp link gets no number; the mail link after it is number 2 and makes a draft,
  // confirmed or not.
  const auto mail = open(2, true);
  ASSERT_THAT(mail, IsOk());
  EXPECT_EQ((*mail)["type"], "compose");
  // Four links in the letter, but only three have numbers, 0 to 2, so 3 is beyond the end.
  EXPECT_THAT(open(3, true), ErrorIs(ApiError(ErrorCode::kNotFound, "link not found")));
}

// The input's numbers hold only in their ranges, and the array form needs all three members;
// a message that is deleted or whose account is being removed is not found, and of two stored
// entries with one number the first is the one vouched for.
TEST_F(MediaOps, LinkInputsOutsideTheirRangesAndMessagesOnTheirWayOut) {
  const auto id = ingest("k7", letter_raw("Edges", std::nullopt,
                                          "<p><a href=\"https://safe.example.org/a\">a</a></p>"));
  const Json opened = {{"type", "opened"}};
  const ApiError schema(ErrorCode::kValidationFailed, "input does not match the operation schema");
  // Each input breaks one rule. 4294967296 is one more than an unsigned 32-bit number holds, and
  // 9223372036854775808 one more than a signed 64-bit number holds. The others are a negative and
  // a fractional index, a confirmation that is text, a member that does not belong, a missing
  // messageId, and an array of two.
  for (const Json& bad :
       {Json{{"messageId", id}, {"idx", -1}}, Json{{"messageId", id}, {"idx", 4294967296LL}},
        Json{{"messageId", id}, {"idx", 0.5}},
        Json{{"messageId", 9223372036854775808ULL}, {"idx", 0}},
        Json{{"messageId", id}, {"idx", 0}, {"confirmed", "yes"}},
        Json{{"messageId", id}, {"idx", 0}, {"url", "https://safe.example.org/a"}},
        Json{{"idx", 0}}, Json::array({id, 0})}) {
    EXPECT_THAT(call("shell.openLink", bad), ErrorIs(schema)) << bad.dump();
  }
  // In the array form the position gives the meaning: message id, index, confirmation. The third
  // place must be there even if it is null.
  EXPECT_THAT(call("shell.openLink", Json::array({id, 0, false})),
              ::orvel::testing::IsOkAndHolds(opened));
  EXPECT_THAT(call("shell.openLink", Json::array({id, 0, nullptr})),
              ::orvel::testing::IsOkAndHolds(opened));
  // A negative message id is within the range of its type, so it passes the schema and fails only
  // when the message is looked up.
  EXPECT_THAT(call("shell.openLink", {{"messageId", -1}, {"idx", 0}}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "message not found")));
  // The largest index the schema accepts; it gets as far as the list of links and is not found
  // there.
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 4294967295LL}}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "link not found")));

  const std::string where = " WHERE message_id = " + std::to_string(id);
  auto links = Json::parse(column("SELECT links_json FROM message_body" + where));
  ASSERT_EQ(links.size(), 1u);
  // Two entries with the same number, of which only the first names the right host. Swapping them
  // below turns the answer from opened to refused, which shows that the first match is used and no
  // later one is tried.
  Json doubled = Json::array({links[0], links[0]});
  doubled[1]["host"] = "other.example.org";
  exec("UPDATE message_body SET links_json = '" + doubled.dump() + "'" + where);
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}),
              ::orvel::testing::IsOkAndHolds(opened));
  std::swap(doubled[0], doubled[1]);
  exec("UPDATE message_body SET links_json = '" + doubled.dump() + "'" + where);
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "refused"}, {"reason", "untrusted"}}));

  const ApiError missing(ErrorCode::kNotFound, "message not found");
  const std::string account =
      " WHERE id = (SELECT account_id FROM message WHERE id = " + std::to_string(id) + ")";
  // The status is kept so that it can be put back. Otherwise the check of the deleted message
  // would pass merely because the account was still being removed.
  const std::string status = column("SELECT status FROM account" + account);
  exec("UPDATE account SET status = 'removing'" + account);
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}), ErrorIs(missing));
  exec("UPDATE account SET status = '" + status + "'" + account);
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(id));
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}), ErrorIs(missing));
  EXPECT_THAT(call("shell.openLink", {{"messageId", id + 1000}, {"idx", 0}}), ErrorIs(missing));
}

// The address operation needs the shell before it judges anything; a message link needs it
// only to open, so a link that asks first still asks.
TEST_F(MediaOps, WithoutAShellOnlyOpeningFails) {
  const auto id = ingest("k6", letter_raw("Shell", std::nullopt,
                                          "<p><a href=\"http://192.168.7.7/x\">router</a></p>"));
  // Takes effect with the next call, since the context is built anew each time.
  with_shell_ = false;
  // The address would be judged unsupported if it were looked at. The error about the missing
  // service shows that the shell is asked for first.
  EXPECT_THAT(call("shell.openUrl", {{"url", "ftp://example.com/"}}),
              ErrorIs(ApiError(ErrorCode::kInternal, "service not wired")));
  const auto asks = call("shell.openLink", {{"messageId", id}, {"idx", 0}});
  ASSERT_THAT(asks, IsOk());
  EXPECT_EQ((*asks)["type"], "needsConfirmation");
  // The same link, now confirmed, gets as far as opening and fails there for want of the shell.
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}, {"confirmed", true}}),
              ErrorIs(ApiError(ErrorCode::kInternal, "service not wired")));
}

// Warnings come in a fixed order: a shown text naming another domain first, then the address's
// own, then imitation of a domain the user knows (the account's own domain among them).
TEST_F(MediaOps, LinkWarningsComeInOrderAndPlainTextLinksCountFromZero) {
  // The first link shows the address of one site as its text and leads to another. The second has
  // a host that differs from example.com by a digit 1 in place of the letter l.
  const auto id = ingest("k4", letter_raw("Order", std::nullopt,
                                          "<p><a href=\"http://192.168.1.1:8080/\">"
                                          "https://safe.example.org/</a> "
                                          "<a href=\"https://examp1e.com/x\">here</a></p>"));
  const auto open = [&](std::int64_t message, std::uint32_t idx) {
    return call("shell.openLink", {{"messageId", message}, {"idx", idx}});
  };
  const auto first = open(id, 0);
  ASSERT_THAT(first, IsOk());
  // All three apply at once: the text names safe.example.org, the target is a bare address, and it
  // uses port 8080.
  EXPECT_EQ((*first)["reasons"], Json::array({"mismatch", "ip_host", "untrusted"}));
  const auto second = open(id, 1);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ((*second)["reasons"], Json::array({"lookalike"}));

  // A letter without HTML has no anchors, so its links are the addresses found in the text,
  // counted from 0 in the order they appear.
  const auto plain = ingest("k5", letter_raw("Plain",
                                             std::string("Read https://safe.example.org/a "
                                                         "then http://10.1.2.3/b"),
                                             std::nullopt));
  EXPECT_THAT(open(plain, 0), ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
  EXPECT_EQ(last("open_url"), "https://safe.example.org/a");
  const auto ip = open(plain, 1);
  ASSERT_THAT(ip, IsOk());
  EXPECT_EQ((*ip)["reasons"], Json::array({"ip_host"}));

  // A caller limited to no account at all sees no message.
  kernel::Caller none = kernel::Caller::ui("main");
  // An empty list is not the same as no list: it allows no account, and even a message that exists
  // is not found.
  none.accounts = std::vector<kernel::AccountId>{};
  EXPECT_THAT(call("shell.openLink", {{"messageId", id}, {"idx", 0}}, none),
              ErrorIs(ApiError(ErrorCode::kNotFound, "message not found")));
}

// A mail address that does not read is the draft's own error, never a refusal or a draft; a
// link the stored list leaves out is not found though the raw message still holds it.
TEST_F(MediaOps, AMailLinkThatDoesNotReadAndALinkTheStoredListLacks) {
  // "%zz" is not a valid percent escape, since z is no hexadecimal digit, so the mail address
  // cannot be read.
  const auto id = ingest("k8", letter_raw("Mail", std::nullopt,
                                          "<p><a href=\"mailto:bob@example.com?subject=%zz\">a</a> "
                                          "<a href=\"https://safe.example.org/b\">b</a></p>"));
  // Always confirmed, so that neither answer below can be a request for confirmation.
  const auto open = [&](std::uint32_t idx) {
    return call("shell.openLink", {{"messageId", id}, {"idx", idx}, {"confirmed", true}});
  };
  EXPECT_THAT(open(0), ErrorIs(ApiError(ErrorCode::kValidationFailed, "invalid mailto URL")));
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
  const std::string where = " WHERE message_id = " + std::to_string(id);
  auto links = Json::parse(column("SELECT links_json FROM message_body" + where));
  ASSERT_EQ(links.size(), 2u);
  // The stored list now ends after the mail link. Link 1 is still in the raw message, but the list
  // is what says which links the reader was shown.
  exec("UPDATE message_body SET links_json = '" + Json::array({links[0]}).dump() + "'" + where);
  EXPECT_THAT(open(1), ErrorIs(ApiError(ErrorCode::kNotFound, "link not found")));
  // Neither click reached the shell, in any of its slots.
  EXPECT_THAT(shell_->calls(), ::testing::IsEmpty());
}

// A link cache can work out the links of a conversation when it is shown and keep them for the
// clicks. The test checks that what it holds is used no longer once the message points to another
// raw text.
TEST_F(MediaOps, LinksFoundWhenTheThreadWasShownAnswerClicksUntilTheRawMessageChanges) {
  // Set before anything else so that each call in this test is given the cache; the fixture leaves
  // it empty.
  links_ = std::make_shared<LinkCache>(db());
  const auto id = ingest("k2", letter_raw("Links", std::nullopt,
                                          "<p><a href=\"https://safe.example.org/a\">read</a> "
                                          "<a href=\"http://192.168.7.7/x\">router</a></p>"));
  const auto open = [&](std::uint32_t idx) {
    return call("shell.openLink", {{"messageId", id}, {"idx", idx}});
  };
  // The links are found in the background, so the test polls for them, for at most 2000 waits of 5
  // ms. It returns what holds() says at the end, which makes a timeout fail the ASSERT below.
  const auto wait_held = [&] {
    for (int i = 0; i < 2000 && !links_->holds(id); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return links_->holds(id);
  };
  // The cache is told of a conversation, not of a message, so the id is looked up from the message
  // first.
  links_->thread_shown(
      count("SELECT conversation_id FROM message WHERE id = " + std::to_string(id)));
  ASSERT_TRUE(wait_held());
  EXPECT_THAT(open(0), ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
  const auto ip = open(1);
  ASSERT_THAT(ip, IsOk());
  EXPECT_EQ((*ip)["reasons"], Json::array({"ip_host"}));

  // Another raw message under the same message: its own links decide, not the held ones.
  const std::string moved = letter_raw("Links", std::nullopt,
                                       "<p><a href=\"https://safe.example.org/a\">read</a> "
                                       "<a href=\"http://elsewhere.example.net/x\">router</a></p>");
  // Only the raw text is replaced. The stored list of links keeps its old entries, which is what
  // lets the test tell the two sources apart.
  auto blob = db().write([&](store::WriteTx& tx) {
    return store::blob::put(tx, "eml",
                            {reinterpret_cast<const std::uint8_t*>(moved.data()), moved.size()});
  });
  ASSERT_TRUE(blob.has_value());
  exec("UPDATE message SET raw_blob_id = " + std::to_string(*blob) +
       " WHERE id = " + std::to_string(id));
  EXPECT_THAT(open(1),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "refused"}, {"reason", "untrusted"}}));
  EXPECT_THAT(open(0), ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
}

// Here there is no message and no stored list to compare with; scheme and host of the given
// address decide alone. The shell must receive the address exactly as it was given.
TEST_F(MediaOps, OpenUrlJudgesTheAddressAlone) {
  EXPECT_THAT(call("shell.openUrl", {{"url", "https://example.com/help"}}),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
  // Confirming changes nothing for a scheme that is not supported: the refusal is final.
  EXPECT_THAT(
      call("shell.openUrl", {{"url", "mailto:a@example.com"}, {"confirmed", true}}),
      ::orvel::testing::IsOkAndHolds(Json{{"type", "refused"}, {"reason", "unsupported_scheme"}}));
  EXPECT_THAT(call("shell.openUrl", {{"url", "https://10.0.0.1/"}}),
              ::orvel::testing::IsOkAndHolds(Json{
                  {"type", "needsConfirmation"}, {"host", "10.0.0.1"}, {"reasons", {"ip_host"}}}));
  // An application address keeps its host as written, only lower-cased, and opens unchanged.
  const std::string puny = "HTTPS://XN--80AK6AA92E.Com:443/A?b=C";
  EXPECT_THAT(call("shell.openUrl", {{"url", puny}}),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "needsConfirmation"},
                                                  {"host", "xn--80ak6aa92e.com"},
                                                  {"reasons", {"punycode"}}}));
  EXPECT_THAT(call("shell.openUrl", {{"url", puny}, {"confirmed", true}}),
              ::orvel::testing::IsOkAndHolds(Json{{"type", "opened"}}));
  // Two openings in the whole test, although four more answers were given: refusals and questions
  // never reach the shell. The second address keeps its capital letters and its port.
  EXPECT_THAT(shell_->calls(),
              ElementsAre("open_url https://example.com/help", "open_url " + puny));
}

// ---- copies ---------------------------------------------------------------------------------

TEST_F(MediaOps, CopyAsTextOrMarkdownWithRealTargets) {
  const auto id = ingest(
      "p1", letter_raw("Copy", std::nullopt,
                       "<p>See <a href=\"https://docs.example.org/guide\">the guide</a>.</p>"));
  const auto copy = [&](const char* format) {
    return call(
        "message.copyAs",
        {{"messageId", id}, {"format", format}, {"showQuoted", false}, {"showSignature", false}});
  };
  ASSERT_THAT(copy("markdown"), IsOk());
  // The Markdown carries the real address from the letter, which is taken from the raw message;
  // the text copy below keeps the words of the link only.
  EXPECT_THAT(last("copy_text"), HasSubstr("[the guide](https://docs.example.org/guide)"));
  ASSERT_THAT(copy("text"), IsOk());
  EXPECT_THAT(last("copy_text"), HasSubstr("See the guide"));

  // The line with two dashes and a space starts the signature. With showSignature off, that line
  // and the name after it are left out, and no empty line is left at the end.
  const auto plain = ingest("p2", letter_raw("Plain", "Hi\n\nBye\n-- \nJane\n", std::nullopt));
  ASSERT_THAT(call("message.copyAs", {{"messageId", plain},
                                      {"format", "markdown"},
                                      {"showQuoted", true},
                                      {"showSignature", false}}),
              IsOk());
  EXPECT_EQ(last("copy_text"), "Hi\n\nBye");

  // The clipboard takes exactly 1 MiB, not a byte more.
  const auto sized = [&](std::size_t n) {
    // Removes the HTML and the quote marks from the body row so that the plain text is the only
    // source and its length is exactly n.
    exec("UPDATE message_body SET html_sanitized = NULL, quote_spans_json = NULL, text_plain = '" +
         std::string(n, 'x') + "' WHERE message_id = " + std::to_string(plain));
    return call(
        "message.copyAs",
        {{"messageId", plain}, {"format", "text"}, {"showQuoted", true}, {"showSignature", true}});
  };
  EXPECT_THAT(sized(1'048'576), IsOk());
  EXPECT_THAT(sized(1'048'577),
              ErrorIs(ApiError(ErrorCode::kValidationFailed, "text too long to copy")));
  // A text of blanks counts as empty, so the clipboard is not overwritten with nothing.
  exec("UPDATE message_body SET text_plain = '  ' WHERE message_id = " + std::to_string(plain));
  EXPECT_THAT(call("message.copyAs", {{"messageId", plain},
                                      {"format", "text"},
                                      {"showQuoted", true},
                                      {"showSignature", true}}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "nothing to copy")));
  EXPECT_THAT(
      call("message.copyAs",
           {{"messageId", id}, {"format", "text"}, {"showQuoted", true}, {"showSignature", true}},
           limited_to(2)),
      ErrorIs(ApiError(ErrorCode::kNotFound, "message not found")));
}

// The raw message is read only for a Markdown copy of an HTML body: with its blob unreadable
// every other copy still goes to the clipboard, and a body with neither HTML nor text is not
// cached.
TEST_F(MediaOps, CopyAsReadsTheRawMessageOnlyForMarkdownOfHtml) {
  // The body row is made by the sync, before the raw blob is made unreadable in the next step, so
  // the body itself stays complete.
  const auto id = ingest(
      "r1", letter_raw("Raw", std::nullopt, "<p>See <a href=\"https://a.example/\">a</a>.</p>"));
  const std::string where = " WHERE message_id = " + std::to_string(id);
  exec("UPDATE blob SET state = 'partial' WHERE id = (SELECT raw_blob_id FROM message WHERE id = " +
       std::to_string(id) + ")");
  const auto copy = [&](const char* format) {
    return call(
        "message.copyAs",
        {{"messageId", id}, {"format", format}, {"showQuoted", true}, {"showSignature", true}});
  };
  const ApiError not_cached(ErrorCode::kNotFound, "message body not cached");
  struct Case {
    const char* name;
    const char* sql;  // applied to the message's body row
    const char* format;
    std::optional<ApiError> error;  // none: copied
  };
  // The order of the rows matters: each change stays for the rows after it. The first two use the
  // HTML from the letter, the third replaces it by plain text, the fourth takes that away too, and
  // the last deletes the row.
  const Case cases[] = {
      {"text of html", "", "text", std::nullopt},
      // The unreadable blob's own store error.
      {"markdown of html", "", "markdown", ApiError(ErrorCode::kNotFound, "not found")},
      {"markdown of plain text", "UPDATE message_body SET html_sanitized = NULL, text_plain = 'Hi'",
       "markdown", std::nullopt},
      {"neither", "UPDATE message_body SET html_sanitized = NULL, text_plain = NULL", "markdown",
       not_cached},
      {"no body row", "DELETE FROM message_body", "text", not_cached},
  };
  for (const auto& c : cases) {
    // The condition for this message is added here, so the SQL in a row must end where a WHERE can
    // follow. An empty string means that nothing is changed.
    if (*c.sql != '\0') exec(std::string(c.sql) + where);
    const auto out = copy(c.format);
    if (c.error) {
      EXPECT_THAT(out, ErrorIs(*c.error)) << c.name;
    } else {
      EXPECT_THAT(out, IsOk()) << c.name;
    }
  }
}

// Only a live message of a live account is copied, and the checks come in the operation's
// order: the input first, the shell only once there is text; the shell's failure is the
// answer.
TEST_F(MediaOps, CopyAsFindsLiveMessagesAndChecksInOrder) {
  const auto id = ingest("c1", letter_raw("Copy", "Kept text\n", std::nullopt));
  const std::string message = " WHERE id = " + std::to_string(id);
  const std::string account =
      " WHERE id = (SELECT account_id FROM message WHERE id = " + std::to_string(id) + ")";
  const std::string status = column("SELECT status FROM account" + account);
  // The valid input. It is tried once before the table, so that a refusal in a row is due to what
  // that row changes.
  const Json good = {
      {"messageId", id}, {"format", "text"}, {"showQuoted", true}, {"showSignature", true}};
  ASSERT_THAT(call("message.copyAs", good), IsOk());
  ASSERT_EQ(last("copy_text"), "Kept text");
  const ApiError not_found(ErrorCode::kNotFound, "message not found");
  const ApiError schema(ErrorCode::kValidationFailed, "input does not match the operation schema");
  const ApiError not_wired(ErrorCode::kInternal, "service not wired");
  struct Case {
    const char* name;
    Json input;
    std::string setup;  // SQL run before the call
    std::string undo;   // and after it
    bool shell;
    ApiError error;
  };
  Json unknown = good;
  unknown["messageId"] = id + 1000;
  // Made from the input with the unknown message, so two things are wrong with it. The schema
  // error in the table shows that the input is checked before the message is looked up.
  Json null_flag = unknown;
  null_flag["showQuoted"] = nullptr;
  Json extra = good;
  extra["limit"] = 1;
  // Each row puts the database back with its undo, so the rows do not depend on each other. The
  // row with only separators and wide blanks as text also runs without a shell: the answer
  // "nothing to copy" and not "service not wired" shows which check comes first.
  const Case cases[] = {
      {"unknown message", unknown, "", "", true, not_found},
      {"deleted message", good, "UPDATE message SET deleted_at = 1" + message,
       "UPDATE message SET deleted_at = NULL" + message, true, not_found},
      {"account being removed", good, "UPDATE account SET status = 'removing'" + account,
       "UPDATE account SET status = '" + status + "'" + account, true, not_found},
      {"null flag before the lookup", null_flag, "", "", true, schema},
      {"other member", extra, "", "", true, schema},
      {"nothing to copy before the shell", good,
       "UPDATE message_body SET text_plain = '\u2028 \u3000'" +
           std::string(" WHERE message_id = ") + std::to_string(id),
       "UPDATE message_body SET text_plain = 'Kept text' WHERE message_id = " + std::to_string(id),
       false, ApiError(ErrorCode::kNotFound, "nothing to copy")},
      {"no shell", good, "", "", false, not_wired},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) exec(c.setup);
    // Switched per row and set back right after the call, so the last row's missing shell does not
    // reach the checks after the loop.
    with_shell_ = c.shell;
    EXPECT_THAT(call("message.copyAs", c.input), ErrorIs(c.error)) << c.name;
    with_shell_ = true;
    if (!c.undo.empty()) exec(c.undo);
  }
  // The shell's own error is the answer.
  const ApiError busy(ErrorCode::kInternal, "clipboard unavailable");
  shell_->fail("copy_text", busy);
  exec("UPDATE message_body SET text_plain = 'Other text' WHERE message_id = " +
       std::to_string(id));
  EXPECT_THAT(call("message.copyAs", good), ErrorIs(busy));
}

// ---- attachments ----------------------------------------------------------------------------

TEST_F(MediaOps, AttachmentsSaveOpenAndRevealInsideTheCallersAccounts) {
  const auto id = ingest("a1", letter_raw("Files", "See attached", std::nullopt,
                                          {{"notes.txt", "text/plain", "plain notes"},
                                           {"../../evil.txt", "text/plain", "sneaky"},
                                           {"run.exe", "application/octet-stream", "MZ..."}}));
  // The three files play different parts: an ordinary one, one whose name tries to leave the
  // folder, and a program that may be saved but not opened.
  const auto notes = attachment_of(id, "notes.txt");
  ASSERT_GT(notes, 0);
  const Json save = {{"attachmentId", notes}, {"dest", "downloads"}};
  std::vector<std::string> saved;
  // The same file is saved three times into one folder. Nothing is overwritten there; each new
  // save takes the next free number in front of the ending.
  for (int i = 0; i < 3; ++i) {
    const auto out = call("attachment.save", save);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ((*out)["saved"], true);
    saved.push_back(fs::path((*out)["path"].get<std::string>()).filename().string());
  }
  EXPECT_THAT(saved, ElementsAre("notes.txt", "notes (1).txt", "notes (2).txt"));
  EXPECT_EQ(read(dir_.path() / "Downloads" / "notes.txt"), "plain notes");
  ASSERT_THAT(call("attachment.reveal", {{"attachmentId", notes}}), IsOk());
  // Reveal goes to the latest save, number 2, and not to the first file.
  EXPECT_EQ(last("reveal"), (dir_.path() / "Downloads" / "notes (2).txt").string());

  // A name with path steps stays inside the folder it is saved into.
  const auto sneaky = count("SELECT id FROM attachment WHERE message_id = " + std::to_string(id) +
                            " AND filename_safe LIKE '%evil%'");
  ASSERT_GT(sneaky, 0);
  const auto out = call("attachment.save", {{"attachmentId", sneaky}, {"dest", "downloads"}});
  ASSERT_THAT(out, IsOk());
  // The file lands directly in the chosen folder; the steps upward in its name have no effect.
  EXPECT_EQ(fs::path((*out)["path"].get<std::string>()).parent_path(), dir_.path() / "Downloads");

  // The save dialog's path replaces what is there; a cancelled dialog fetches nothing.
  const fs::path chosen = dir_.path() / "chosen.txt";
  // Here the user has picked the exact file, so the old content is replaced and no number is
  // added, unlike a save into the downloads folder.
  std::ofstream(chosen) << "old";
  shell_->answer_save_path(chosen.string());
  ASSERT_THAT(call("attachment.save", {{"attachmentId", notes}, {"dest", "choose"}}), IsOk());
  EXPECT_EQ(read(chosen), "plain notes");
  // No path stands for a cancelled dialog. That is a normal answer with saved set to false, not an
  // error.
  shell_->answer_save_path(std::nullopt);
  EXPECT_THAT(call("attachment.save", {{"attachmentId", notes}, {"dest", "choose"}}),
              ::orvel::testing::IsOkAndHolds(Json{{"path", nullptr}, {"saved", false}}));

  // Opening: a private copy, owner-only, marked and handed over; twice gives two copies.
  ASSERT_THAT(call("attachment.open", {{"attachmentId", notes}}), IsOk());
  ASSERT_THAT(call("attachment.quickLook", {{"attachmentId", notes}}), IsOk());
  const fs::path copy = last("quick_look");
  // The open before it made notes.txt in the same folder, so the quick look gets the numbered
  // name. The folder is named after the attachment's id.
  EXPECT_EQ(copy, paths_.open_dir_for(1) / std::to_string(notes) / "notes (1).txt");
  EXPECT_EQ(mode_of(copy.string()), 0600u);
  EXPECT_EQ(mode_of(copy.parent_path().string()), 0700u);
  const auto exe = attachment_of(id, "run.exe");
  EXPECT_THAT(call("attachment.open", {{"attachmentId", exe}}),
              ErrorIs(ApiError(ErrorCode::kUnsupported, "save it, then open it yourself")));

  // Another account's caller, and a removed account, get exactly "not found".
  const ApiError missing(ErrorCode::kNotFound, "attachment not found");
  for (const char* op : {"attachment.open", "attachment.reveal", "attachment.preview"}) {
    EXPECT_THAT(call(op, {{"attachmentId", notes}}, limited_to(2)), ErrorIs(missing)) << op;
  }
  EXPECT_THAT(call("attachment.save", save, limited_to(2)), ErrorIs(missing));

  // saveAll: duplicates once, a missing id counted as failed.
  shell_->answer_folder((dir_.path() / "all").string());
  // Four ids: notes appears twice and is saved once, exe is saved although it may not be opened,
  // and 999999 does not exist. That makes 2 saved and 1 failed, and the unknown id does not stop
  // the others.
  EXPECT_THAT(call("attachment.saveAll",
                   {{"attachmentIds", {notes, notes, 999999, exe}}, {"dest", "choose"}}),
              ::orvel::testing::IsOkAndHolds(
                  Json{{"dir", (dir_.path() / "all").string()}, {"saved", 2}, {"failed", 1}}));
  EXPECT_THAT(call("attachment.saveAll", {{"attachmentIds", Json::array()}, {"dest", "choose"}}),
              ErrorIs(ApiError(ErrorCode::kValidationFailed, "1 to 100 attachments")));
  // A cancelled folder dialog gives zero for both numbers and no folder; the file is not counted
  // as failed.
  shell_->answer_folder(std::nullopt);
  EXPECT_THAT(call("attachment.saveAll", {{"attachmentIds", {notes}}, {"dest", "choose"}}),
              ::orvel::testing::IsOkAndHolds(Json{{"dir", nullptr}, {"saved", 0}, {"failed", 0}}));

  exec("UPDATE account SET status = 'removing' WHERE id = 1");
  EXPECT_THAT(call("attachment.open", {{"attachmentId", notes}}), ErrorIs(missing));
}

// The bytes decide an open: a file stored as openable whose content is a program is refused
// before anything is written, and its stored class stays. saveAll counts the ids it is given
// before it drops repeats.
TEST_F(MediaOps, OpenJudgesTheBytesAndSaveAllCountsRepeats) {
  const auto id = ingest("a1", letter_raw("Files", "See attached", std::nullopt,
                                          {{"notes.txt", "text/plain", "plain notes"},
                                           {"fake.txt", "text/plain", "MZ\x90"}}));
  const auto notes = attachment_of(id, "notes.txt");
  const auto fake = attachment_of(id, "fake.txt");
  ASSERT_GT(fake, 0);
  // Pretends that an earlier judgement found the file harmless, so that only a fresh look at its
  // bytes can lead to the refusal below.
  exec("UPDATE attachment SET danger = 'openable' WHERE id = " + std::to_string(fake));
  EXPECT_THAT(call("attachment.open", {{"attachmentId", fake}}),
              ErrorIs(ApiError(ErrorCode::kUnsupported, "save it, then open it yourself")));
  // Not even the folder for the copy was made, so the refusal came before any writing.
  EXPECT_FALSE(fs::exists(paths_.open_dir_for(1) / std::to_string(fake)));
  EXPECT_EQ(column("SELECT danger FROM attachment WHERE id = " + std::to_string(fake)), "openable");

  Json ids = Json::array();
  // A hundred times the same id is the most that is accepted, and it gives one saved file. One
  // more is refused, although it still names just one attachment, because the limit is applied to
  // the list as given.
  for (int i = 0; i < 100; ++i) ids.push_back(notes);
  shell_->answer_folder((dir_.path() / "all").string());
  EXPECT_THAT(call("attachment.saveAll", {{"attachmentIds", ids}, {"dest", "choose"}}),
              ::orvel::testing::IsOkAndHolds(
                  Json{{"dir", (dir_.path() / "all").string()}, {"saved", 1}, {"failed", 0}}));
  ids.push_back(notes);
  EXPECT_THAT(call("attachment.saveAll", {{"attachmentIds", ids}, {"dest", "choose"}}),
              ErrorIs(ApiError(ErrorCode::kValidationFailed, "1 to 100 attachments")));
  EXPECT_THAT(call("attachment.saveAll", {{"attachmentIds", {notes}}, {"dest", "elsewhere"}}),
              ErrorIs(::orvel::testing::SchemaRefusal()));
}

// Reveal shows only a file saved in this run that can still be found: one deleted since, or
// replaced by a link that leads nowhere, is "not saved yet".
TEST_F(MediaOps, RevealNeedsTheSavedFileStillThere) {
  const auto id = ingest("a1", letter_raw("Files", "See attached", std::nullopt,
                                          {{"notes.txt", "text/plain", "plain notes"}}));
  const auto notes = attachment_of(id, "notes.txt");
  ASSERT_GT(notes, 0);
  const Json input = {{"attachmentId", notes}};
  const ApiError unsaved(ErrorCode::kNotFound, "attachment not saved yet");
  EXPECT_THAT(call("attachment.reveal", input), ErrorIs(unsaved)) << "before any save";

  // change gets the saved file and a path where nothing exists; found tells whether reveal must
  // still succeed. The functions capture nothing, so they fit a plain function pointer.
  struct Case {
    const char* what;
    void (*change)(const fs::path& saved, const fs::path& elsewhere);
    bool found;
  };
  const Case cases[] = {
      {"left as saved", [](const fs::path&, const fs::path&) {}, true},
      {"deleted", [](const fs::path& saved, const fs::path&) { fs::remove(saved); }, false},
      {"replaced by a link to nothing",
       [](const fs::path& saved, const fs::path& elsewhere) {
         fs::remove(saved);
         fs::create_symlink(elsewhere, saved);
       },
       false},
  };
  for (const auto& c : cases) {
    // Every case saves anew and is judged by that latest save. The file of the first case stays on
    // disk under its own name, and reveal must not fall back to it when the newer one is gone.
    const auto out = call("attachment.save", {{"attachmentId", notes}, {"dest", "downloads"}});
    ASSERT_THAT(out, IsOk()) << c.what;
    const fs::path saved = (*out)["path"].get<std::string>();
    c.change(saved, dir_.path() / "never-written");
    const auto revealed = call("attachment.reveal", input);
    if (c.found) {
      EXPECT_THAT(revealed, IsOk()) << c.what;
      EXPECT_EQ(last("reveal"), saved.string()) << c.what;
    } else {
      EXPECT_THAT(revealed, ErrorIs(unsaved)) << c.what;
    }
  }
}

// A place whose name is not UTF-8: the file is marked and shown at the place it was written
// to; only the answer's text has the bad byte replaced.
TEST_F(MediaOps, APlaceNamedInBytesThatAreNotUtf8IsMarkedWhereTheFileWasWritten) {
  const auto id = ingest("a1", letter_raw("Files", "See attached", std::nullopt,
                                          {{"notes.txt", "text/plain", "plain notes"}}));
  const auto notes = attachment_of(id, "notes.txt");
  ASSERT_GT(notes, 0);
  // The single byte E9 is no complete UTF-8 sequence but a valid byte in a file name on POSIX
  // systems.
  const fs::path odd = dir_.path() / "caf\xe9";
  // What the answer must contain instead: the three bytes EF BF BD are U+FFFD, the replacement
  // character, in place of the one bad byte.
  const std::string shown = dir_.path().string() + "/caf\xef\xbf\xbd";
  fs::create_directories(odd);

  shell_->answer_save_path((odd / "chosen.txt").string());
  EXPECT_THAT(
      call("attachment.save", {{"attachmentId", notes}, {"dest", "choose"}}),
      ::orvel::testing::IsOkAndHolds(Json{{"path", shown + "/chosen.txt"}, {"saved", true}}));
  // The marking and the later reveal use the path with the original byte. With the replaced text
  // they would name a folder that does not exist.
  EXPECT_EQ(last("set_quarantine"), (odd / "chosen.txt").string());
  ASSERT_THAT(call("attachment.reveal", {{"attachmentId", notes}}), IsOk());
  EXPECT_EQ(last("reveal"), (odd / "chosen.txt").string());

  shell_->answer_folder(odd.string());
  EXPECT_THAT(call("attachment.saveAll", {{"attachmentIds", {notes}}, {"dest", "choose"}}),
              ::orvel::testing::IsOkAndHolds(Json{{"dir", shown}, {"saved", 1}, {"failed", 0}}));
  EXPECT_EQ(last("set_quarantine"), (odd / "notes.txt").string());
  EXPECT_EQ(read(odd / "notes.txt"), "plain notes");
}

// The save panel may hand back a name of the longest length a folder takes, the name it was
// offered among them; saving there replaces what was there and leaves nothing beside it.
TEST_F(MediaOps, AChosenPlaceWithANameOfFullLengthIsSaved) {
  // Both names are 255 bytes long, which is what counts and not the number of characters: 251 + 4
  // for the first, and 244 + 3 + 4 + 4 for the second, where the euro sign takes three bytes.
  const std::string longest = std::string(251, 'a') + ".txt";
  const std::string wide = std::string(244, 'x') + "\u20ac" + std::string(4, 'y') + ".txt";
  const auto id = ingest("a1", letter_raw("Files", "See attached", std::nullopt,
                                          {{longest, "text/plain", "plain notes"}}));
  const auto notes = attachment_of(id, longest);
  ASSERT_GT(notes, 0);
  for (const std::string& name : {longest, wide}) {
    ASSERT_EQ(name.size(), 255u);
    const fs::path chosen = dir_.path() / "chosen" / name;
    // Each name gets a folder of its own with nothing but the old file in it, so that the count
    // below can reveal any helper file left behind.
    fs::create_directories(chosen.parent_path());
    std::ofstream(chosen) << "old";
    shell_->answer_save_path(chosen.string());
    EXPECT_THAT(call("attachment.save", {{"attachmentId", notes}, {"dest", "choose"}}),
                ::orvel::testing::IsOkAndHolds(Json{{"path", chosen.string()}, {"saved", true}}));
    EXPECT_EQ(read(chosen), "plain notes");
    // One entry, the saved file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), {}), 1);
    fs::remove_all(chosen.parent_path());
  }
}

// A folder that cannot be made fails a single save, and only counts as failed in saveAll.
TEST_F(MediaOps, AFolderThatCannotBeMadeFailsASaveAndCountsInSaveAll) {
  const auto [notes, more] = two_text_files();
  ASSERT_GT(more, 0);
  const fs::path blocked = dir_.path() / "blocked";
  std::ofstream(blocked) << "a file, not a folder";
  // The folder would have to be made inside something that is a file, which fails on every
  // attempt.
  exec("UPDATE setting SET value_json = '\"" + (blocked / "inner").string() +
       "\"' WHERE key = 'general.downloadsDir'");
  EXPECT_THAT(call("attachment.save", {{"attachmentId", notes}, {"dest", "downloads"}}),
              ErrorIs(ApiError(ErrorCode::kInternal, "could not write the file")));
  // The two real files and the unknown id fail alike, which gives 3. The answer still names the
  // folder it was meant to use.
  EXPECT_THAT(
      call("attachment.saveAll", {{"attachmentIds", {notes, 999999, more}}, {"dest", "downloads"}}),
      ::orvel::testing::IsOkAndHolds(
          Json{{"dir", (blocked / "inner").string()}, {"saved", 0}, {"failed", 3}}));
  EXPECT_THAT(call("attachment.reveal", {{"attachmentId", notes}}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "attachment not saved yet")));
}

// Every shell call's error comes back unchanged. A file already written stays where it is:
// unrecorded when its mark failed, a private copy until the next clean-up.
TEST_F(MediaOps, ShellErrorsComeBackAndWrittenFilesStay) {
  const auto [notes, more] = two_text_files();
  ASSERT_GT(more, 0);
  ApiError busy(ErrorCode::kProviderUnavailable, "shell busy");
  busy.retryable = true;
  const fs::path downloads = dir_.path() / "Downloads";
  const fs::path copies = paths_.open_dir_for(1) / std::to_string(notes);
  const Json one = {{"attachmentId", notes}};
  // slot is the shell call that refuses, op the operation that runs into it; written and absent
  // list the files that must and must not exist afterwards.
  struct Case {
    const char* slot;
    const char* op;
    Json input;
    std::vector<fs::path> written;
    std::vector<fs::path> absent;
  };
  // In saveAll the first file is written and then its mark is refused. That ends the whole
  // operation, so more.txt is never written. The two dialog cases fail before there is a place to
  // write to.
  const Case cases[] = {
      {"set_quarantine",
       "attachment.save",
       {{"attachmentId", notes}, {"dest", "downloads"}},
       {downloads / "notes.txt"},
       {}},
      {"set_quarantine",
       "attachment.saveAll",
       {{"attachmentIds", {notes, more}}, {"dest", "downloads"}},
       {downloads / "notes.txt"},
       {downloads / "more.txt"}},
      {"set_quarantine", "attachment.open", one, {copies / "notes.txt"}, {}},
      {"open_path", "attachment.open", one, {copies / "notes.txt"}, {}},
      {"save_dialog", "attachment.save", {{"attachmentId", notes}, {"dest", "choose"}}, {}, {}},
      {"pick_folder",
       "attachment.saveAll",
       {{"attachmentIds", {notes}}, {"dest", "choose"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Files, record of saves and shell are all made new for each case. Otherwise a numbered name,
    // an earlier save or a refusal still in force would carry over to the next one.
    fs::remove_all(downloads);
    fs::remove_all(paths_.open_dir);
    saved_ = std::make_shared<attachments::SavedFiles>();
    shell_ = std::make_shared<::orvel::testing::RecordingShell>();
    shell_->fail(c.slot, busy);
    const std::string what = std::string(c.op) + " " + c.slot;
    EXPECT_THAT(call(c.op, c.input), ErrorIs(busy)) << what;
    for (const auto& path : c.written) {
      EXPECT_TRUE(fs::exists(path)) << what << " " << path;
    }
    for (const auto& path : c.absent) {
      EXPECT_FALSE(fs::exists(path)) << what << " " << path;
    }
    // Holds for every case, including the opens: a file whose mark was refused and a private copy
    // are both no saved attachment.
    EXPECT_THAT(call("attachment.reveal", one),
                ErrorIs(ApiError(ErrorCode::kNotFound, "attachment not saved yet")))
        << what;
  }

  shell_ = std::make_shared<::orvel::testing::RecordingShell>();
  ASSERT_THAT(call("attachment.save", {{"attachmentId", notes}, {"dest", "downloads"}}), IsOk());
  shell_->fail("reveal", busy);
  EXPECT_THAT(call("attachment.reveal", one), ErrorIs(busy));
}

// Checks which stored values count as a downloads folder. Only a JSON string that begins with a
// slash does; for the rest the fallback is used, and without one the Downloads folder under HOME.
TEST_F(MediaOps, DownloadsFolderRules) {
  // stored is put into the column as JSON text, so a string needs its own quotes, while null, 5
  // and a list are passed bare.
  const auto folder = [&](const std::string& stored, std::optional<fs::path> fallback) {
    exec("UPDATE setting SET value_json = '" + stored + "' WHERE key = 'general.downloadsDir'");
    auto dir =
        db().read([&](const store::Connection& conn) -> std::expected<fs::path, store::StoreError> {
          auto found = attachments::downloads_dir(conn, fallback);
          // The read expects a store error, so another kind of failure is turned into one here;
          // the check below then fails whatever the cause was.
          if (!found) return std::unexpected(store::StoreError::not_found());
          return *found;
        });
    EXPECT_TRUE(dir.has_value());
    return dir.value_or(fs::path());
  };
  const fs::path xdg = dir_.path() / "xdg";
  // The folder need not exist for the setting to be accepted.
  EXPECT_EQ(folder("\"/not/there/yet\"", xdg), fs::path("/not/there/yet"));
  EXPECT_EQ(folder("\"relative/dir\"", xdg), xdg);
  // The tilde is not expanded, so this is a relative path like the one before it.
  EXPECT_EQ(folder("\"~/Downloads\"", xdg), xdg);
  EXPECT_EQ(folder("\"\"", xdg), xdg);
  EXPECT_EQ(folder("null", xdg), xdg);
  EXPECT_EQ(folder("\"/\"", xdg), fs::path("/"));
  EXPECT_EQ(folder("\" /lead/space\"", xdg), xdg);
  EXPECT_EQ(folder("[\"/in/a/list\"]", xdg), xdg);
  EXPECT_EQ(folder("5", xdg), xdg);
  // HOME comes from the environment of the test run; where it is unset or empty there is no
  // default to compare with and the check is left out.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(folder("null", std::nullopt), fs::path(home) / "Downloads");
  }
}

// The account's own address and its identities', lowered in Unicode after the union has
// removed exact repeats, so two spellings of one address both stay.
TEST_F(MediaOps, OwnAddressesAreLoweredAfterTheUnion) {
  exec(
      "INSERT INTO identity(account_id, address, name, is_default, verified) VALUES "
      "(2, 'Owner2@Example.com', 'a', 0, 1), (2, 'owner2@example.com', 'b', 0, 1), "
      "(2, '\u00d6STEN@Example.com', 'c', 0, 1), (2, '\u0130NCE@Example.com', 'd', 0, 1)");
  auto mine = db().read([](const store::Connection& conn)
                            -> std::expected<std::vector<std::string>, store::StoreError> {
    auto found = attachments::my_addresses(conn, 2);
    if (!found) return std::unexpected(store::StoreError::not_found());
    return *found;
  });
  ASSERT_TRUE(mine.has_value());
  EXPECT_THAT(*mine, UnorderedElementsAre("owner2@example.com", "owner2@example.com",
                                          "\u00f6sten@example.com", "i\u0307nce@example.com"));
}

// An attachment without stored bytes is fetched when it is needed. The test covers the three
// outcomes: no ingest service to ask, a successful fetch, and an account that disappears while the
// fetch is under way.
TEST_F(MediaOps, MissingBytesAreFetchedThroughIngest) {
  // A message whose one file is known only by its id at the service; its attachment row id.
  const auto remote_file = [&](const std::string& remote, const std::string& file,
                               const std::string& name) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = remote,
                       .thread_id = "t-" + remote,
                       .label_ids = {"INBOX"},
                       .raw = ::orvel::testing::FakeMailbox::make_raw({{"Subject", "Files"}}),
                       .internal_date = 1'700'000'000'000,
                       .attachments = {{.id = file, .data = "remote bytes"}}});
    });
    // Only the metadata is synced, so no file content reaches the store. The attachment row is
    // then written by hand with the service's id and no blob.
    sync_in({remote}, kernel::provider::MessageFormat::kMetadata);
    const auto message_id = message(remote)->id;
    sync::AttachmentRow row;
    row.part_id = "7";
    row.remote_attachment_id = file;
    row.filename_safe = name;
    row.mime_declared = "text/plain";
    EXPECT_TRUE(access()
                    .write([&](sync::SyncTx& tx) {
                      return tx.put_attachments(message_id, std::vector{row});
                    })
                    .has_value());
    return attachment_of(message_id.value(), name);
  };
  const auto id = remote_file("f1", "att-1", "data.txt");
  ASSERT_NE(id, 0);
  const Json save = {{"attachmentId", id}, {"dest", "downloads"}};

  // Without the ingest service the bytes cannot be fetched, and the answer is marked as retryable
  // because a later attempt may succeed.
  with_ingest_ = false;
  auto offline = call("attachment.save", save);
  ASSERT_THAT(offline, Not(IsOk()));
  EXPECT_EQ(offline.error().code, ErrorCode::kOffline);
  EXPECT_EQ(offline.error().message, "attachment not downloaded");
  EXPECT_TRUE(offline.error().retryable);

  with_ingest_ = true;
  const auto out = call("attachment.save", save);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(read((*out)["path"].get<std::string>()), "remote bytes");
  // One save, one request.
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/f1/attachments/att-1"), 1);

  // The account goes while the bytes are on their way: they are stored, but not handed out.
  const auto gone = remote_file("f2", "att-2", "gone.txt");
  ASSERT_NE(gone, 0);
  // The callback runs while the request is being held, so the account changes after the operation
  // has found the attachment and before its bytes arrive.
  google_.hold("GET /gmail/v1/users/me/messages/f2/attachments/att-2", [&] {
    exec(
        "UPDATE account SET status = 'removing' WHERE id = (SELECT m.account_id FROM message m "
        "JOIN attachment a ON a.message_id = m.id WHERE a.id = " +
        std::to_string(gone) + ")");
  });
  auto late = call("attachment.save", {{"attachmentId", gone}, {"dest", "downloads"}});
  ASSERT_THAT(late, Not(IsOk()));
  // The attachment is looked up again after the fetch. The failure is not retryable, because the
  // account is on its way out.
  EXPECT_EQ(late.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(late.error().message, "attachment not available");
  EXPECT_FALSE(late.error().retryable);
}

// A file of a draft opens from its own blob; a forwarded one that is still pending opens from the
// received attachment it stands for. The test also checks how a draft file's id becomes the name
// of a folder.
TEST_F(MediaOps, QuickLookOfDraftFiles) {
  const auto mail = ingest("d1", letter_raw("Fwd", "see file", std::nullopt,
                                            {{"notes.txt", "text/plain", "plain notes"}}));
  const auto received = attachment_of(mail, "notes.txt");
  // Goes through the compose service so that a complete draft row exists; its list of files is
  // then written over directly.
  auto made = ::orvel::testing::run(
      io_, kernel::frame::write<compose::DraftRow>(db(), [this](store::WriteTx& tx) {
        return compose_->create_from_mailto(tx, "mailto:bob@example.com", 1,
                                            store::AccountFilter::all());
      }));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string draft = made->id.to_string();
  auto blob = db().write([](store::WriteTx& tx) {
    const std::string bytes = "draft words";
    return store::blob::put(tx, "att",
                            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  });
  ASSERT_TRUE(blob.has_value());
  compose::StoredAttachment own;
  // The slash and the exclamation mark are left out of the folder name, so this id gives the
  // folder att1.
  own.id = "att/1!";
  own.filename = "draft.txt";
  own.mime = "text/plain";
  // The length in bytes of "draft words".
  own.size = 11;
  own.danger = compose::DangerClass::kOpenable;
  own.blob_id = *blob;
  compose::StoredAttachment forwarded;
  forwarded.id = "fwd";
  forwarded.filename = "notes.txt";
  forwarded.mime = "text/plain";
  // Points to the received attachment and sets no blob, which is the state of a forwarded file
  // before it is fetched.
  forwarded.pending_source = received;
  // The folder keeps at most 64 of the id's characters; an id with none of them leaves the
  // file in the draft's own folder; the class of the bytes decides, not the stored one.
  const auto file = [&](std::string id, std::string name, compose::DangerClass danger) {
    // Every file made here shares the blob of own, so differences between the cases come from id,
    // name and stored class, never from the content.
    compose::StoredAttachment a = own;
    a.id = std::move(id);
    a.filename = std::move(name);
    a.danger = danger;
    return a;
  };
  // 66 characters. Without the slash 65 remain, one more than the 64 that are kept, so the folder
  // is 60 times a and 4 times b.
  const std::string long_id = std::string(60, 'a') + "/" + std::string(5, 'b');
  const auto list = contract::to_value(
      std::vector{own, forwarded, file(long_id, "long.txt", compose::DangerClass::kOpenable),
                  file("/!", "bare.txt", compose::DangerClass::kOpenable),
                  file("stored-save-only", "words.txt", compose::DangerClass::kSaveOnly),
                  file("program", "setup.exe", compose::DangerClass::kOpenable)});
  ASSERT_TRUE(list.has_value());
  exec("UPDATE draft SET attachments_json = '" + list->dump() + "' WHERE id = '" + draft + "'");
  struct Case {
    std::string id;
    fs::path copy;  // empty: refused
  };
  const fs::path draft_dir = paths_.open_dir_for(1) / ("draft-" + draft);
  // words.txt is stored as save-only and opens all the same. setup.exe is stored as openable and
  // is refused although its bytes are the same plain words, so the name takes part in the
  // judgement.
  const Case cases[] = {
      {long_id, draft_dir / (std::string(60, 'a') + "bbbb") / "long.txt"},
      {"/!", draft_dir / "bare.txt"},
      {"stored-save-only", draft_dir / "stored-save-only" / "words.txt"},
      {"program", {}},
  };
  for (const auto& c : cases) {
    auto shown = call("attachment.quickLookDraft", {{"draftId", draft}, {"attachmentId", c.id}});
    if (c.copy.empty()) {
      EXPECT_THAT(shown,
                  ErrorIs(ApiError(ErrorCode::kUnsupported, "save it, then open it yourself")))
          << c.id;
      continue;
    }
    ASSERT_THAT(shown, IsOk()) << c.id;
    EXPECT_EQ(fs::path(last("quick_look")), c.copy) << c.id;
  }

  ASSERT_THAT(call("attachment.quickLookDraft", {{"draftId", draft}, {"attachmentId", "att/1!"}}),
              IsOk());
  const fs::path copy = last("quick_look");
  EXPECT_EQ(copy, paths_.open_dir_for(1) / ("draft-" + draft) / "att1" / "draft.txt");
  EXPECT_EQ(read(copy), "draft words");
  EXPECT_EQ(mode_of(copy.string()), 0600u);
  // A forwarded file not fetched yet opens from the received message's attachment.
  ASSERT_THAT(call("attachment.quickLookDraft", {{"draftId", draft}, {"attachmentId", "fwd"}}),
              IsOk());
  // The copy lies in the folder of the received attachment and not in the draft's, just as if the
  // file had been opened from the message.
  EXPECT_EQ(fs::path(last("quick_look")).parent_path(),
            paths_.open_dir_for(1) / std::to_string(received));
  EXPECT_THAT(call("attachment.quickLookDraft", {{"draftId", draft}, {"attachmentId", "none"}}),
              ErrorIs(ApiError(ErrorCode::kNotFound, "attachment not found")));
  // The draft is checked before its files, so a caller of another account does not learn whether
  // the attachment exists.
  EXPECT_THAT(call("attachment.quickLookDraft", {{"draftId", draft}, {"attachmentId", "fwd"}},
                   limited_to(2)),
              ErrorIs(ApiError(ErrorCode::kNotFound, "draft not found")));
}

TEST_F(MediaOps, PreviewOfAttachedInvitationsAndMessages) {
  // The moved occurrence stands first and has a RECURRENCE-ID; the event without one is the series
  // itself. A preview that simply took the first event would show "Moved one". The attendee line
  // names the account's own address.
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
      "RECURRENCE-ID:20300102T100000Z\r\nDTSTART:20300102T110000Z\r\nDTEND:20300102T120000Z\r\n"
      "SUMMARY:Moved one\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
      "DTSTART:20300101T100000Z\r\nDTEND:20300101T110000Z\r\nSUMMARY:Planning\r\n"
      "ORGANIZER:mailto:ann@example.com\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:owner1@example.com\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string eml =
      "From: Bob <bob@example.com>\r\nTo: Ann <ann@example.com>\r\nSubject: Inner\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Look <a href=\"https://x.example.com/\">here</a> <img "
      "src=\"https://t.example/p.png\"></p>\r\n";
  const auto id = ingest("v1", letter_raw("Preview", "two files", std::nullopt,
                                          {{"invite.ics", "text/calendar", ics},
                                           {"inner.eml", "message/rfc822", eml},
                                           {"scan.pdf", "application/pdf", "%PDF-1.4\n"}}));
  const auto invite =
      call("attachment.preview", {{"attachmentId", attachment_of(id, "invite.ics")}});
  ASSERT_THAT(invite, IsOk());
  EXPECT_EQ((*invite)["preview"]["type"], "invite");
  EXPECT_EQ((*invite)["preview"]["invite"]["title"], "Planning");  // the master, not the moved one
  // The file is a request and lists the account's address among the attendees, so an answer can be
  // given.
  EXPECT_EQ((*invite)["preview"]["invite"]["rsvpPossible"], true);

  const auto inner_id = attachment_of(id, "inner.eml");
  const auto inner = call("attachment.preview", {{"attachmentId", inner_id}});
  ASSERT_THAT(inner, IsOk());
  EXPECT_EQ((*inner)["attachmentId"], inner_id);
  const auto& view = (*inner)["preview"];
  EXPECT_EQ(view["type"], "eml");
  EXPECT_EQ(view["subject"], "Inner");
  EXPECT_EQ(view["from"],
            (Json{{"name", "Bob"}, {"address", "bob@example.com"}, {"participantId", nullptr}}));
  // The attached message has no row of its own, so its body is reported under the message it is
  // attached to.
  EXPECT_EQ(view["body"]["messageId"], id);
  const std::string html = view["body"]["html"].get<std::string>();
  // Links in the preview are marked as inert and carry no numbered target, unlike those of a
  // message in the reader.
  EXPECT_THAT(html, HasSubstr("data-inert-link=\""));
  EXPECT_THAT(html, Not(HasSubstr("href=\"#nl-")));
  EXPECT_THAT(html, Not(HasSubstr("https://t.example")));  // no remote load
  EXPECT_EQ(view["body"]["imagesAllowed"], false);

  // The refusal goes by the type: a PDF is a valid attachment but has no preview here.
  EXPECT_THAT(call("attachment.preview", {{"attachmentId", attachment_of(id, "scan.pdf")}}),
              ErrorIs(ApiError(ErrorCode::kUnsupported, "no in-app preview for this type")));
}

// A calendar is told by its type or by its name in any case; the stored class decides first.
TEST_F(MediaOps, PreviewOfCalendarFilesByTypeNameAndClass) {
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
      "DTSTART:20300101T100000Z\r\nDTEND:20300101T110000Z\r\nSUMMARY:Planning\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto id =
      ingest("v2", letter_raw("Calendars", "four files", std::nullopt,
                              {{"Invite.ICS", "application/octet-stream", ics},
                               {"stored.ics", "text/calendar", ics},
                               {"empty.ics", "text/calendar",
                                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"},
                               {"broken.ics", "text/calendar", "not a calendar at all"}}));
  // All files are first set to the class that allows a preview, then one calendar is taken out of
  // it again. The order matters, because the first statement has no condition and would overwrite
  // the second.
  exec("UPDATE attachment SET danger = 'in_app'");
  exec("UPDATE attachment SET danger = 'openable' WHERE filename_safe = 'stored.ics'");
  // Only the name tells this one: no type sniffed from its bytes.
  exec(
      "UPDATE attachment SET mime_sniffed = NULL, mime_declared = 'application/octet-stream' "
      "WHERE filename_safe = 'Invite.ICS'");
  struct Case {
    const char* file;
    std::optional<ApiError> error;
  };
  // stored.ics has the right type, name and content and is refused by its class alone. The last
  // two pass that check and fail on the content: one is a calendar without an event, the other
  // cannot be read as a calendar.
  const Case cases[] = {
      {"Invite.ICS", std::nullopt},
      {"stored.ics", ApiError(ErrorCode::kUnsupported, "no in-app preview for this type")},
      {"empty.ics", ApiError(ErrorCode::kValidationFailed, "calendar has no event")},
      {"broken.ics", ApiError(ErrorCode::kValidationFailed, "invalid calendar")},
  };
  for (const auto& c : cases) {
    const auto got = call("attachment.preview", {{"attachmentId", attachment_of(id, c.file)}});
    if (c.error) {
      EXPECT_THAT(got, ErrorIs(*c.error)) << c.file;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.file;
    EXPECT_EQ((*got)["preview"]["type"], "invite") << c.file;
    EXPECT_EQ((*got)["preview"]["invite"]["title"], "Planning") << c.file;
  }
}

// The type of a local image: an attachment's sniffed type, else its declared one, else none
// (not an image); a decoded image without its body entry comes from its blob, typed by the
// blob's kind, else by the token's source.
TEST_F(MediaOps, LocalImageTypesFallBackInTheirOrder) {
  // Of the two images tokens[0] is the inline part, served through its attachment row, and
  // tokens[1] the decoded one, served through the body's list or its blob.
  const auto id = ingest("l1", std::string(kInlineLetter));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 2u);
  const std::string m = std::to_string(id);
  // The inline part's bytes as if the attachment had been downloaded.
  exec("UPDATE attachment SET blob_id = (SELECT id FROM blob WHERE kind LIKE 'img:" + tokens[0] +
       "|%'), mime_sniffed = NULL, mime_declared = 'image/x-test' WHERE message_id = " + m);
  auto s = serve("main", tokens[0]);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.mime, "image/x-test");
  exec("UPDATE attachment SET mime_sniffed = NULL, mime_declared = NULL WHERE message_id = " + m);
  // The bytes are there, but without a type from either column they are not served as an image.
  EXPECT_EQ(serve("main", tokens[0]).status, 415);
  // A body entry whose blob id is past the signed 64-bit range does not read, like no entry.
  exec("UPDATE message_body SET image_blobs_json = '[{\"token\":\"" + tokens[1] +
       "\",\"mime\":\"image/png\",\"blob\":18446744073709551615}]' WHERE message_id = " + m);
  s = serve("main", tokens[1]);
  EXPECT_EQ(s.status, 200) << tokens[1];
  // The broken entry claims image/png. Getting image/gif shows that neither its blob nor its type
  // was used.
  EXPECT_EQ(s.mime, "image/gif");
  exec("UPDATE message_body SET image_blobs_json = '[]' WHERE message_id = " + m);
  s = serve("main", tokens[1]);
  EXPECT_EQ(s.status, 200) << tokens[1];
  EXPECT_EQ(s.mime, "image/gif");
  // The kind of such a blob is "img:", the token, a bar and the type. Each of the next steps
  // shortens or changes what follows the token to see where the type is taken from.
  exec("UPDATE blob SET kind = 'img:" + tokens[1] +
       "|image/webp' WHERE kind LIKE 'img:" + tokens[1] + "|%'");
  EXPECT_EQ(serve("main", tokens[1]).mime, "image/webp");
  exec("UPDATE blob SET kind = 'img:" + tokens[1] + "' WHERE kind LIKE 'img:" + tokens[1] + "|%'");
  // With no bar, and below with nothing after it, the type comes from the data: address in the
  // letter, which said image/gif.
  EXPECT_EQ(serve("main", tokens[1]).mime, "image/gif") << "the source's type";
  exec("UPDATE blob SET kind = 'img:" + tokens[1] + "|' WHERE kind = 'img:" + tokens[1] + "'");
  EXPECT_EQ(serve("main", tokens[1]).mime, "image/gif") << "nothing after the bar";
  // This window gets no images at all, not even those that came with the letter and need no grant
  // elsewhere.
  EXPECT_EQ(serve("meeting", tokens[1]).status, 403);
}

// A body entry whose blob is no signed 64-bit integer is unreadable, so the decoded image
// still comes from its blob rather than from a wrapped or clamped id.
TEST_F(MediaOps, ADecodedImageEntryWithAnUnreadableBlobFallsBackToItsBlob) {
  const auto id = ingest("l3", std::string(kInlineLetter));
  const auto tokens = tokens_of(id);
  ASSERT_EQ(tokens.size(), 2u);
  // The largest unsigned 64-bit number, the first one above the signed range, a fraction, and a
  // number written as text. The loop puts each into otherwise valid JSON, so it is the blob value
  // alone that cannot be read.
  for (const std::string blob : {"18446744073709551615", "9223372036854775808", "1.5", "\"5\""}) {
    exec("UPDATE message_body SET image_blobs_json = '[{\"token\":\"" + tokens[1] +
         "\",\"mime\":\"image/png\",\"blob\":" + blob +
         "}]' WHERE message_id = " + std::to_string(id));
    const auto s = serve("main", tokens[1]);
    EXPECT_EQ(s.status, 200) << blob;
    // The entry says image/png and the blob says image/gif, so the type tells which of the two was
    // used.
    EXPECT_EQ(s.mime, "image/gif") << blob;
  }
}

}  // namespace
}  // namespace orvel::runtime
