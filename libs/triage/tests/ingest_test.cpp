// Extraction when mail arrives: mail files synced from the fake Google server through the
// engine's ingest path with the triage hook; the sender, relay and link tests beside them.
#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/hooks.h"

namespace orvel::triage::testing {
namespace {

using extraction::LinkRef;
using extraction::MailFacts;
using ::orvel::testing::IsOk;

// Gives the raw text of one mail file. The path is relative, so the tests must run from the
// directory that holds tests/mail. Binary mode keeps the line ends as stored. A missing file reads
// as empty text: the expectation then names it, but the test goes on.
std::string mail_file(const std::string& name) {
  std::ifstream in("tests/mail/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// Joins sync and triage in one fixture: arrive() brings a mail file in through the engine, the
// TriageIngest hook stores what it extracts, and rows() reads that back from the extraction table.
class SyncedIngest : public sync::testing::BodyEngineTest {
 protected:
  SyncedIngest() {
    // The kernel must be assigned before the engine is built, because the hook takes kernel_.jobs
    // from it.
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    engine_ = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                  .settings(settings_)
                  .hooks({std::make_shared<TriageIngest>(kernel_.jobs, clock_)})
                  .build();
  }

  // Syncs the mail file in and gives its message id.
  std::int64_t arrive(const std::string& id, const std::string& file) {
    add_raw(id, mail_file(file));
    sync_in({id}, kernel::provider::MessageFormat::kRaw);
    auto row = message(id);
    EXPECT_TRUE(row.has_value()) << id;
    // A message that was not stored has already been reported above, so 0 stands in for its id
    // instead of reading an empty optional.
    return row ? row->id.value() : 0;
  }

  struct Row {
    std::string kind;
    bool trusted = false;
    nlohmann::json data;
  };
  // Reads the rows in id order, the order they were inserted in. Tests that look at found[0] and
  // found[1] depend on this.
  std::vector<Row> rows(std::int64_t message) {
    std::vector<Row> out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT kind, trusted, data_json FROM extraction WHERE "
                                   "message_id = ?1 ORDER BY id"));
      ORVEL_TRY_VOID(st.bind(1, message));
      while (true) {
        ORVEL_TRY(bool more, st.step());
        if (!more) break;
        // Columns are taken by position, so this line and the SELECT list must change together.
        // The trusted flag is stored as an integer, and any value but 0 reads as true.
        out.push_back(
            {st.column_text(0), st.column_int64(1) != 0, nlohmann::json::parse(st.column_text(2))});
      }
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  // The kernel is built from the bus and the io context's executor. Members are destroyed in
  // reverse order, so kernel_ must stay declared after both to go before them.
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
};

TEST_F(SyncedIngest, AuthenticatedSignInMailGivesItsCodeAndFirstSignInLink) {
  const auto id = arrive("signin", "signin_authenticated.eml");
  const auto found = rows(id);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].kind, "otp");
  EXPECT_TRUE(found[0].trusted);
  EXPECT_EQ(found[0].data["code"], "482913");
  // The code expires 900,000 ms, which is 15 minutes, after the base moment.
  EXPECT_EQ(found[0].data["otp"]["expiresAt"], 1'700'000'000'000 + 900'000);
  EXPECT_EQ(found[1].kind, "magic_link");
  EXPECT_EQ(found[1].data["otp"]["magicLinkHost"], "app.example.com");
  // Code and link are separate rows: the link's row has the same otp object, but its code is null.
  EXPECT_TRUE(found[1].data["otp"]["code"].is_null());
  // The stored row names the link by its index, never by its address.
  EXPECT_EQ(found[1].data.dump().find("token=abc"), std::string::npos);
  // The index is only useful if it leads back to the link, so it is looked up in the links_json of
  // the same message. Exactly one entry must have this idx and show the sign-in path.
  const auto idx = found[1].data["otp"]["magicLinkIdx"].get<std::int64_t>();
  EXPECT_EQ(
      count("SELECT count(*) FROM message_body, json_each(links_json) j WHERE message_id = " +
            std::to_string(id) + " AND json_extract(j.value, '$.idx') = " + std::to_string(idx) +
            " AND json_extract(j.value, '$.displayUrl') LIKE '%auth/magic%'"),
      1);
}

TEST_F(SyncedIngest, UnauthenticatedMailKeepsAnUntrustedCodeAndNoLink) {
  const auto found = rows(arrive("plain", "signin_unauthenticated.eml"));
  // One row in all also shows that no link was kept, as a magic_link would be a second row.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].kind, "otp");
  EXPECT_FALSE(found[0].trusted);
}

// Two codes equally near the trigger: only the HTML's emphasis tells them apart.
TEST_F(SyncedIngest, TheHtmlEmphasisPicksTheCodeAmongEqualCandidates) {
  const struct {
    const char* file;
    const char* code;  // empty: no code row
  } cases[] = {{"emphasized_code.eml", "731560"}, {"plain_codes.eml", ""}};
  for (const auto& c : cases) {
    // The file name doubles as the message id, so the two files arrive as separate messages.
    const auto found = rows(arrive(c.file, c.file));
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(found.empty()) << c.file;
      // Without this the checks below would index into an empty vector.
      continue;
    }
    ASSERT_EQ(found.size(), 1U) << c.file;
    EXPECT_EQ(found[0].kind, "otp");
    EXPECT_EQ(found[0].data["code"], c.code);
  }
}

TEST_F(SyncedIngest, SiblingDomainsNeedAPathWordAndRelaysNameTheirOrigin) {
  const auto sibling = rows(arrive("sibling", "sibling_domain.eml"));
  ASSERT_EQ(sibling.size(), 1U);
  EXPECT_EQ(sibling[0].kind, "magic_link");
  EXPECT_EQ(sibling[0].data["otp"]["magicLinkHost"], "claude.ai");
  // Links count from 0, so the mail's second link was chosen. SignInLinkTable shows the same
  // choice on bare links.
  EXPECT_EQ(sibling[0].data["otp"]["magicLinkIdx"], 1);

  const auto relay = rows(arrive("relay", "list_relay.eml"));
  ASSERT_EQ(relay.size(), 1U);
  EXPECT_EQ(relay[0].data["otp"]["magicLinkHost"], "acme.com");

  // An http link leaves no row at all, in line with the http case of SignInLinkTable.
  EXPECT_TRUE(rows(arrive("http", "http_link.eml")).empty());
}

TEST_F(SyncedIngest, InvitationsKeepTheirLatestVersionForHome) {
  const auto first = arrive("inv1", "invite.eml");
  const auto found = rows(first);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].kind, "invite");
  EXPECT_TRUE(found[0].trusted);
  EXPECT_EQ(found[0].data["uid"], "plan-42@example.com");
  EXPECT_EQ(found[0].data["sequence"], 0);
  EXPECT_EQ(found[0].data["method"], "REQUEST");
  EXPECT_EQ(found[0].data["invite"]["title"], "Planning");
  // Invitations are stored without an expiry; the time window given to extraction::invites bounds
  // what is listed.
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE expires_at IS NOT NULL"), 0);

  // Gives the titles listed between two fixed moments 2,000,000,000 ms, or about 23 days, apart.
  // It is called again after each arrival to see how the new mail changes the list.
  auto listed = [&] {
    auto got = db().read([&](const store::Connection& c)
                             -> std::expected<std::vector<std::string>, store::StoreError> {
      auto entries = extraction::invites(c, store::AccountFilter::all(), 1'700'000'000'000,
                                         1'702'000'000'000, core::time::TimeZone::utc());
      std::vector<std::string> titles;
      if (entries) {
        for (const auto& e : *entries) titles.push_back(e.invite.title);
      }
      return titles;
    });
    return got.value_or(std::vector<std::string>{"read failed"});
  };
  EXPECT_EQ(listed(), std::vector<std::string>{"Planning"});
  clock_->advance(1000);
  arrive("inv2", "invite_update.eml");
  EXPECT_EQ(listed(), std::vector<std::string>{"Planning (moved)"});
  arrive("inv3", "invite_cancel.eml");
  EXPECT_TRUE(listed().empty());
  // Arriving last is not enough to bring a cancelled meeting back: the list must stay empty after
  // this mail too.
  arrive("inv4", "invite_stale.eml");
  EXPECT_TRUE(listed().empty());
}

// Sync hands the hook the calendar parts it read before its write, so that the raw message
// is not read and parsed again inside it: what is stored must be what reading the stored raw
// message gives, for every mail file.
TEST_F(SyncedIngest, CalendarPartsReadBeforeTheWriteStoreWhatTheRawMessageGives) {
  const std::vector<std::string> files = {"http_link.eml",
                                          "invite.eml",
                                          "invite_cancel.eml",
                                          "invite_stale.eml",
                                          "invite_update.eml",
                                          "list_relay.eml",
                                          "sibling_domain.eml",
                                          "signin_authenticated.eml",
                                          "signin_unauthenticated.eml"};
  int n = 0;
  for (const auto& file : files) {
    const auto id = arrive("file" + std::to_string(++n), file);
    // The rows written during sync must be copied now, since the transaction below deletes them.
    const auto synced = rows(id);
    // Deletes and extracts again in one write. Without the delete, the second reading could not be
    // told from the rows of the first. This call passes no calendar parts, so extraction has to go
    // back to the stored message.
    auto again = db().write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
      ORVEL_TRY_VOID(
          tx.conn().exec("DELETE FROM extraction WHERE message_id = " + std::to_string(id)));
      auto done = extraction::extract_on_ingest(tx, id, tx.now(), core::time::TimeZone::utc());
      // The write callback may only fail with a StoreError, so the extraction's error is wrapped
      // and keeps its message.
      if (!done) return std::unexpected(store::StoreError::query(done.error().message));
      return *done;
    });
    ASSERT_THAT(again, IsOk()) << file;
    const auto reread = rows(id);
    // This must stop the test on a mismatch, because the loop indexes both vectors by the size of
    // synced.
    ASSERT_EQ(reread.size(), synced.size()) << file;
    for (std::size_t i = 0; i < synced.size(); ++i) {
      EXPECT_EQ(reread[i].kind, synced[i].kind) << file;
      EXPECT_EQ(reread[i].trusted, synced[i].trusted) << file;
      EXPECT_EQ(reread[i].data, synced[i].data) << file;
    }
  }
  // The request, update, cancel and stale files each keep a row of their own. The current version
  // is therefore picked when invitations are listed, not when they are stored.
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'invite'"), 4);
}

// ---- the tests the flow is made of --------------------------------------------------------

TEST(IngestRules, SenderTrustTable) {
  struct Case {
    std::optional<std::string> auth;
    std::optional<std::string> dkim;
    std::string from;
    bool trusted;
  };
  // A DMARC pass is enough alone, even with an empty From domain, but only in lower case. A DKIM
  // pass also needs a signing domain that fits the sender: mail.example.com fits example.com,
  // while example.org or no domain does not. JSON that is missing or does not read means
  // untrusted, not an error.
  const Case cases[] = {
      {R"({"dmarc":"pass"})", std::nullopt, "", true},
      {R"({"dmarc":"PASS"})", std::nullopt, "example.com", false},
      {R"({"dkim":"pass","dmarc":"none"})", "mail.example.com", "example.com", true},
      {R"({"dkim":"pass"})", "example.org", "example.com", false},
      {R"({"dkim":"pass"})", std::nullopt, "example.com", false},
      {R"({})", std::nullopt, "example.com", false},
      {"not json", std::nullopt, "example.com", false},
      {std::nullopt, std::nullopt, "example.com", false},
  };
  for (const auto& c : cases) {
    MailFacts f;
    f.auth_json = c.auth;
    f.dkim_domain = c.dkim;
    f.from_domain = c.from;
    EXPECT_EQ(extraction::trusted(f), c.trusted) << c.auth.value_or("-");
  }
}

TEST(IngestRules, RelayOriginTable) {
  struct Case {
    std::optional<std::string> list_id;
    std::string name;
    std::optional<std::string> reply_to;
    std::optional<std::string> want;
  };
  // An origin needs a list id that is not blank, a "via" name and a reply domain that matches the
  // name. "Ac Me" matches acme once case and blanks are ignored, and the domain comes back as
  // written, with its final dot. "Anna" does not match acme, and "A" is refused for a.com although
  // the letters agree.
  const Case cases[] = {
      {"<forum.example>", "Acme via Forum", "acme.com", "acme.com"},
      {"<forum.example>", "Ac Me via Forum", "mail.acme.com.", "mail.acme.com."},
      {std::nullopt, "Acme via Forum", "acme.com", std::nullopt},
      {"  ", "Acme via Forum", "acme.com", std::nullopt},
      {"<forum.example>", "Acme Forum", "acme.com", std::nullopt},
      {"<forum.example>", "Anna via Forum", "acme.com", std::nullopt},
      {"<forum.example>", "A via Forum", "a.com", std::nullopt},
      {"<forum.example>", "Acme via Forum", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MailFacts f;
    f.list_id = c.list_id;
    f.from_name = c.name;
    f.reply_to_domain = c.reply_to;
    EXPECT_EQ(extraction::relayed_origin(f), c.want) << c.name;
  }
}

TEST(IngestRules, SignInLinkTable) {
  struct Case {
    const char* text;
    const char* url;
    bool qualifies;
  };
  // Link text is judged before the path: "Read more" fails on /login although the path alone would
  // do, as it does where the text merely repeats the address. With empty text the path decides,
  // and /magic/ counts while /log_in/ does not. Good text cannot save an http link or one on a
  // foreign domain. The last case is Russian for "Sign in", on a subdomain of the sender.
  const Case cases[] = {
      {"Sign in", "https://example.com/go", true},
      {"", "https://example.com/magic/abc", true},
      {"", "https://example.com/log_in/abc", false},
      {"https://example.com/login", "https://example.com/login", true},
      {"Read more", "https://example.com/login", false},
      {"Sign in", "http://example.com/login", false},
      {"Sign in", "https://other.example/login", false},
      {"Sign in", "https://claude.ai/magic-link", false},
      {"Войти", "https://app.example.com/x", true},
  };
  for (const auto& c : cases) {
    const std::vector<LinkRef> links = {{c.text, c.url}};
    EXPECT_EQ(extraction::magic_links(links, "example.com", true, std::nullopt).size(),
              c.qualifies ? 1U : 0U)
        << c.text << " " << c.url;
  }
  // Both links have the same text and the same sibling domain, so only the path word in the second
  // can decide between them.
  const std::vector<LinkRef> sibling = {{"Sign in", "https://claude.ai/settings"},
                                        {"Sign in", "https://claude.ai/magic-link"}};
  const auto chosen = extraction::magic_links(sibling, "mail.anthropic.com", true, std::nullopt);
  ASSERT_EQ(chosen.size(), 1U);
  // The index is the link's place in the list passed in, not among those chosen: the only result
  // still has index 1.
  EXPECT_EQ(chosen[0].index, 1U);
  // The third argument says whether the sender is trusted; when it is false, no link qualifies.
  EXPECT_TRUE(extraction::magic_links(sibling, "anthropic.com", false, std::nullopt).empty());
}

// Keys come from the number after "#nl-", not from an anchor's position: the second anchor is
// stored under 2, and a plus sign before the number is accepted. Inner tags and the invisible
// U+200E mark are gone from the text, and an anchor with an ordinary address adds no key.
TEST(IngestRules, AnchorTextsByLinkIndex) {
  const auto texts = extraction::anchor_texts(
      "<a href=\"#nl-0\">Sign <b>in</b>\u200e</a> <a href=\"#nl-+2\">Two</a>"
      "<a href=\"https://x\">skip</a><a href=\"#nl-1\">outer <a href=\"#x\">inner</a></a>");
  EXPECT_EQ(texts.at(0), "Sign in");
  EXPECT_EQ(texts.at(2), "Two");
  EXPECT_FALSE(texts.contains(3));
}

TEST(IngestRules, PlainTextLinksCarryTheirLines) {
  const auto links = extraction::text_links("Hello\nSign in here:\nhttps://example.com/a\n");
  ASSERT_EQ(links.size(), 1U);
  EXPECT_EQ(links[0].url, "https://example.com/a");
  // In plain text the wording often stands on the line above the address. The link has to carry
  // that line, since magic_links judges a link by its text.
  EXPECT_NE(links[0].text.find("Sign in here:"), std::string::npos);
}

}  // namespace
}  // namespace orvel::triage::testing
