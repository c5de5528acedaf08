// Extraction when mail arrives: mail files synced from the fake Google server through the
// engine's ingest path with the triage hook; the sender, relay and link tests beside them.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/hooks.h"

namespace orvel::triage::testing {
namespace {

using extraction::LinkRef;
using extraction::MailFacts;
using ::orvel::testing::IsOk;

std::string mail_file(const std::string& name) {
  std::ifstream in("tests/mail/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

class SyncedIngest : public sync::testing::BodyEngineTest {
 protected:
  SyncedIngest() {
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
    return row ? row->id.value() : 0;
  }

  struct Row {
    std::string kind;
    bool trusted = false;
    nlohmann::json data;
  };
  std::vector<Row> rows(std::int64_t message) {
    std::vector<Row> out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT kind, trusted, data_json FROM extraction WHERE "
                                   "message_id = ?1 ORDER BY id"));
      ORVEL_TRY_VOID(st.bind(1, message));
      while (true) {
        ORVEL_TRY(bool more, st.step());
        if (!more) break;
        out.push_back(
            {st.column_text(0), st.column_int64(1) != 0, nlohmann::json::parse(st.column_text(2))});
      }
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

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
  EXPECT_EQ(found[0].data["otp"]["expiresAt"], 1'700'000'000'000 + 900'000);
  EXPECT_EQ(found[1].kind, "magic_link");
  EXPECT_EQ(found[1].data["otp"]["magicLinkHost"], "app.example.com");
  EXPECT_TRUE(found[1].data["otp"]["code"].is_null());
  // The stored row names the link by its index, never by its address.
  EXPECT_EQ(found[1].data.dump().find("token=abc"), std::string::npos);
  const auto idx = found[1].data["otp"]["magicLinkIdx"].get<std::int64_t>();
  EXPECT_EQ(
      count("SELECT count(*) FROM message_body, json_each(links_json) j WHERE message_id = " +
            std::to_string(id) + " AND json_extract(j.value, '$.idx') = " + std::to_string(idx) +
            " AND json_extract(j.value, '$.displayUrl') LIKE '%auth/magic%'"),
      1);
}

// A message time at the clock's end keeps its code and link until the end of time rather than
// wrapping to a moment long past.
TEST_F(SyncedIngest, CodesOfMailAtTheClocksEndDoNotExpireAtOnce) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto id = arrive("signin", "signin_authenticated.eml");
  auto r = writing([&](store::WriteTx& tx) -> std::expected<bool, ApiError> {
    auto st = tx.conn().prepare("UPDATE message SET internal_at = ?1 WHERE id = ?2");
    if (!st || !st->bind(1, kMax - 10) || !st->bind(2, id) || !st->run()) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "update"));
    }
    return extraction::extract_on_ingest(tx, id, 1, core::time::TimeZone::utc());
  });
  ASSERT_TRUE(r.has_value() && *r);
  const auto found = rows(id);
  ASSERT_EQ(found.size(), 2U);
  for (const auto& row : found) EXPECT_EQ(row.data["otp"]["expiresAt"], kMax) << row.kind;
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE message_id = " + std::to_string(id) +
                  " AND expires_at = 9223372036854775807"),
            2);
}

// The stored link list names the sign-in link: an entry without "displayUrl" takes no place,
// an index that is not a non-negative integer (a fraction, or past the 64-bit range, is a
// floating-point number, and one past the signed 64-bit range is no valid index either) reads
// as 0 and a large one keeps its low 32 bits; a list that does not read, or an empty one,
// gives way to the links of the text.
TEST_F(SyncedIngest, TheStoredLinkListNamesTheSignInLinkByItsIndex) {
  struct Case {
    std::string links;
    std::optional<std::int64_t> idx;
  };
  std::vector<Case> cases = {
      {R"([{"idx":3},{"displayUrl":"app.example.com/auth/magic?t=1","idx":-1}])", 0},
      {R"([{"displayUrl":"https://app.example.com/auth/magic","idx":4294967298}])", 2},
      {R"([{"displayUrl":"https://app.example.com/auth/magic","idx":"5"}])", 0},
      {R"([{"displayUrl":"https://app.example.com/auth/magic","idx":18446744073709551618}])", 0},
      {R"([{"displayUrl":"https://app.example.com/auth/magic","idx":9223372036854775810}])", 0},
      {R"([{"displayUrl":"https://app.example.com/auth/magic","idx":7.0}])", 0},
      {R"([{"displayUrl":"https://help.example.com/faq","idx":1},)"
       R"({"displayUrl":"https://app.example.com/auth/magic","idx":6}])",
       6},
      {R"([{"displayUrl":"http://app.example.com/auth/magic","idx":6}])", std::nullopt},
      {"[]", 1},
      {"{", 1},
  };
  // A list a document parser would take but that is no JSON text gives way too.
  for (const auto& d : ::orvel::testing::not_json_copies(
           R"([{"displayUrl":"https://app.example.com/auth/magic","idx":6}])")) {
    cases.push_back({d.text, 1});
  }
  // The plain text's links: the address counts as the first.
  const std::string text =
      "Your code is 482913\nHelp: help@example.com\nSign in:\nhttps://app.example.com/auth/m\n";
  const auto id = arrive("signin", "signin_authenticated.eml");
  for (const auto& c : cases) {
    exec("DELETE FROM extraction WHERE message_id = " + std::to_string(id));
    auto r = writing([&](store::WriteTx& tx) -> std::expected<bool, ApiError> {
      auto st = tx.conn().prepare(
          "UPDATE message_body SET links_json = ?1, html_sanitized = NULL, text_plain = ?3 "
          "WHERE message_id = ?2");
      if (!st || !st->bind(1, std::string_view(c.links)) || !st->bind(2, id) ||
          !st->bind(3, text) || !st->run()) {
        return std::unexpected(ApiError(ErrorCode::kInternal, "update"));
      }
      return extraction::extract_on_ingest(tx, id, 1, core::time::TimeZone::utc());
    });
    ASSERT_TRUE(r.has_value()) << c.links;
    std::optional<std::int64_t> idx;
    for (const auto& row : rows(id)) {
      if (row.kind == "magic_link") idx = row.data["otp"]["magicLinkIdx"].get<std::int64_t>();
    }
    EXPECT_EQ(idx, c.idx) << c.links;
  }
}

// The anchor's words that look like addresses say nothing: a link whose anchor holds only
// such words needs a bare sign-in word in its path, while other words must hold a sign-in
// phrase. Mail that reads as a conference call gets no link at all.
TEST_F(SyncedIngest, AnchorWordsThatLookLikeAddressesSayNothing) {
  struct Case {
    std::string anchor;
    std::string path;
    std::string text;
    bool link;
  };
  const std::string sign_in = "Your verification code is 482913\n\nUse the button to sign in.";
  const std::vector<Case> cases = {
      {"https://app.example.com/auth/go WWW.Example.com example.com/x", "/auth/go", sign_in, false},
      {"https://app.example.com/auth/go WWW.Example.com example.com/x", "/login", sign_in, true},
      {"https://app.example.com/auth/go WWW.Example.com example.com/x", "/log_in", sign_in, false},
      {"Sign in at www.example.com", "/auth/go", sign_in, true},
      {"Read more at WWW.EXAMPLE.COM", "/login", sign_in, false},
      {"Sign in", "/login", sign_in + "\nJoin Zoom Meeting, Meeting ID: 123 456 7890", false},
  };
  const auto id = arrive("signin", "signin_authenticated.eml");
  for (const auto& c : cases) {
    exec("DELETE FROM extraction WHERE message_id = " + std::to_string(id));
    const std::string links =
        R"([{"displayUrl":"https://app.example.com)" + c.path + R"(","idx":0}])";
    const std::string html = "<p><a href=\"#nl-0\">" + c.anchor + "</a></p>";
    auto r = writing([&](store::WriteTx& tx) -> std::expected<bool, ApiError> {
      auto st = tx.conn().prepare(
          "UPDATE message_body SET links_json = ?1, html_sanitized = ?3, text_plain = ?4 "
          "WHERE message_id = ?2");
      if (!st || !st->bind(1, std::string_view(links)) || !st->bind(2, id) ||
          !st->bind(3, std::string_view(html)) || !st->bind(4, std::string_view(c.text)) ||
          !st->run()) {
        return std::unexpected(ApiError(ErrorCode::kInternal, "update"));
      }
      return extraction::extract_on_ingest(tx, id, 1, core::time::TimeZone::utc());
    });
    ASSERT_TRUE(r.has_value()) << c.anchor;
    bool link = false;
    for (const auto& row : rows(id)) link = link || row.kind == "magic_link";
    EXPECT_EQ(link, c.link) << c.anchor << " " << c.path;
  }
  EXPECT_EQ(extraction::anchor_texts("<a href=\"#nl-0\">Sign in at www.example.com</a>").at(0),
            "Sign in at www.example.com");
}

TEST_F(SyncedIngest, UnauthenticatedMailKeepsAnUntrustedCodeAndNoLink) {
  const auto found = rows(arrive("plain", "signin_unauthenticated.eml"));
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
    const auto found = rows(arrive(c.file, c.file));
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(found.empty()) << c.file;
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
  EXPECT_EQ(sibling[0].data["otp"]["magicLinkIdx"], 1);

  const auto relay = rows(arrive("relay", "list_relay.eml"));
  ASSERT_EQ(relay.size(), 1U);
  EXPECT_EQ(relay[0].data["otp"]["magicLinkHost"], "acme.com");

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
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE expires_at IS NOT NULL"), 0);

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
    const auto synced = rows(id);
    auto again = db().write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
      ORVEL_TRY_VOID(
          tx.conn().exec("DELETE FROM extraction WHERE message_id = " + std::to_string(id)));
      auto done = extraction::extract_on_ingest(tx, id, tx.now(), core::time::TimeZone::utc());
      if (!done) return std::unexpected(store::StoreError::query(done.error().message));
      return *done;
    });
    ASSERT_THAT(again, IsOk()) << file;
    const auto reread = rows(id);
    ASSERT_EQ(reread.size(), synced.size()) << file;
    for (std::size_t i = 0; i < synced.size(); ++i) {
      EXPECT_EQ(reread[i].kind, synced[i].kind) << file;
      EXPECT_EQ(reread[i].trusted, synced[i].trusted) << file;
      EXPECT_EQ(reread[i].data, synced[i].data) << file;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM extraction WHERE kind = 'invite'"), 4);
}

// ---- the body searched before the write ---------------------------------------------------

// TriageIngest behind another hook: `prepare` says whether its body search is handed on to
// run before the write (and counts the searches), or withheld so that the write reads the
// stored body back and searches it there.
class Forwarded final : public kernel::IngestHooks {
 public:
  Forwarded(std::shared_ptr<TriageIngest> inner, bool prepare)
      : inner_(std::move(inner)), prepare_(prepare) {}
  std::shared_ptr<const kernel::PreparedContent> prepare_content(
      const kernel::MessageContent& content) const override {
    if (!prepare_) return nullptr;
    auto scan = inner_->prepare_content(content);
    if (scan) ++prepared_;
    return scan;
  }
  std::expected<void, ApiError> on_message(store::WriteTx& tx,
                                           const kernel::IngestedMessage& message) override {
    return inner_->on_message(tx, message);
  }
  std::expected<void, ApiError> on_labels_observed(
      store::WriteTx& tx, const kernel::LabelsObserved& observed) override {
    return inner_->on_labels_observed(tx, observed);
  }
  int prepared() const { return prepared_.load(); }

 private:
  std::shared_ptr<TriageIngest> inner_;
  bool prepare_;
  mutable std::atomic<int> prepared_{0};
};

// Sync prepares the bodies of messages it already holds a row for, and the hook's search of
// each body goes with them: the rows and jobs it leaves must be those of the search inside
// the write, for mail with a code in the text or in the subject only, a sign-in link, an
// invitation, a list relay and a newsletter from a sender a rule files.
TEST_F(SyncedIngest, ABodySearchedBeforeTheWriteLeavesWhatASearchInsideItLeaves) {
  const std::vector<std::string> files = {"signin_authenticated.eml",
                                          "signin_unauthenticated.eml",
                                          "emphasized_code.eml",
                                          "plain_codes.eml",
                                          "subject_code.eml",
                                          "sibling_domain.eml",
                                          "list_relay.eml",
                                          "http_link.eml",
                                          "invite.eml",
                                          "newsletter.eml"};
  exec(
      "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
      "created_at) VALUES ('{}', 100, "
      "'{\"kind\":\"Sender\",\"matcher\":\"weekly@news.example.org\"}', 'bullshit', 1, 'user', 0)");
  // What the hook left for one message: its extraction rows and its jobs.
  const auto left = [&](std::int64_t id) {
    std::vector<std::string> out;
    for (const Row& row : rows(id)) {
      out.push_back(row.kind + (row.trusted ? " trusted " : " ") + row.data.dump());
    }
    auto jobs = db().read([&](const store::Connection& c)
                              -> std::expected<std::vector<std::string>, store::StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT kind, priority, input_version, state FROM ai_job "
                                   "WHERE subject_key = ?1 ORDER BY kind"));
      ORVEL_TRY_VOID(st.bind(1, "msg:" + std::to_string(id)));
      std::vector<std::string> found;
      while (true) {
        ORVEL_TRY(bool more, st.step());
        if (!more) break;
        found.push_back(st.column_text(0) + " " + std::to_string(st.column_int64(1)) + " " +
                        std::to_string(st.column_int64(2)) + " " + st.column_text(3));
      }
      return found;
    });
    EXPECT_TRUE(jobs.has_value());
    for (auto& job : jobs.value_or(std::vector<std::string>{})) out.push_back("job " + job);
    return out;
  };
  // Each way gets its own copies of the files (their own ids and Message-IDs), first listed
  // with their headers and then fetched raw, as a first sync does.
  const auto sync_all = [&](bool prepare, const std::string& prefix) {
    auto hook =
        std::make_shared<Forwarded>(std::make_shared<TriageIngest>(kernel_.jobs, clock_), prepare);
    engine_ = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                  .settings(settings_)
                  .hooks({hook})
                  .build();
    std::vector<std::string> ids;
    for (const auto& file : files) {
      std::string raw = mail_file(file);
      const auto at = raw.find("Message-ID: <");
      EXPECT_NE(at, std::string::npos) << file;
      if (at != std::string::npos) raw.insert(at + 13, prefix);
      ids.push_back(prefix + file);
      google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
        box.add_message({.id = ids.back(),
                         .thread_id = "t-" + ids.back(),
                         .label_ids = {"INBOX"},
                         .raw = raw,
                         .internal_date = clock_->now() - 3'600'000});
      });
    }
    sync_in(ids, kernel::provider::MessageFormat::kMetadata);
    sync_in(ids, kernel::provider::MessageFormat::kRaw);
    std::vector<std::vector<std::string>> out;
    for (const auto& id : ids) {
      auto row = message(id);
      EXPECT_TRUE(row && row->body_state == sync::BodyState::kRaw) << id;
      out.push_back(row ? left(row->id.value()) : std::vector<std::string>{});
    }
    return std::pair(std::move(out), hook->prepared());
  };
  const auto [inside, none] = sync_all(false, "inside-");
  const auto [before, searched] = sync_all(true, "before-");
  EXPECT_EQ(none, 0);
  EXPECT_EQ(searched, static_cast<int>(files.size()));
  std::set<std::string> kinds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(before[i], inside[i]) << files[i];
    for (const auto& entry : inside[i]) kinds.insert(entry.substr(0, entry.find(' ')));
  }
  // The fixture reaches every kind of row the hook writes, and its classify jobs.
  EXPECT_EQ(kinds, (std::set<std::string>{"invite", "job", "magic_link", "otp"}));
}

// The account's own address first, then each identity not already listed; letters are
// lowered in ASCII only, so "Ä" stays as written.
TEST_F(SyncedIngest, TheOwnersAddressesPutTheAccountFirstAndListEachOnce) {
  exec("UPDATE account SET address = 'Owner@Example.COM' WHERE id = 1");
  exec(
      "INSERT INTO identity(account_id, address, is_default, verified) VALUES "
      "(1, 'OWNER@example.com', 1, 1), (1, '\u00c4RZTE@Example.com', 0, 1), "
      "(1, 'alias@example.com', 0, 1), (1, 'Alias@Example.com', 0, 1)");
  const auto addresses = [&](std::int64_t account) {
    std::optional<Result<std::vector<std::string>>> out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      out = extraction::my_addresses(c, account);
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out.value_or(std::vector<std::string>{});
  };
  auto mine = addresses(1);
  ASSERT_THAT(mine, IsOk());
  ASSERT_FALSE(mine->empty());
  EXPECT_EQ(mine->front(), "owner@example.com");
  // The identities come in the store's order.
  std::sort(mine->begin() + 1, mine->end());
  EXPECT_EQ(*mine, (std::vector<std::string>{"owner@example.com", "alias@example.com",
                                             "\u00c4rzte@example.com"}));
  const auto none = addresses(9);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

// ---- the tests the flow is made of --------------------------------------------------------

TEST(IngestRules, SenderTrustTable) {
  struct Case {
    std::optional<std::string> auth;
    std::optional<std::string> dkim;
    std::string from;
    bool trusted;
  };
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
  // Passing results in a text that is no JSON text are no results.
  for (const auto& d : ::orvel::testing::not_json_copies(R"({"dmarc":"pass"})")) {
    MailFacts f;
    f.auth_json = d.text;
    EXPECT_FALSE(extraction::trusted(f)) << d.what;
  }
}

TEST(IngestRules, RelayOriginTable) {
  struct Case {
    std::optional<std::string> list_id;
    std::string name;
    std::optional<std::string> reply_to;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<forum.example>", "Acme via Forum", "acme.com", "acme.com"},
      {"<forum.example>", "Ac Me via Forum", "mail.acme.com.", "mail.acme.com."},
      {std::nullopt, "Acme via Forum", "acme.com", std::nullopt},
      {"  ", "Acme via Forum", "acme.com", std::nullopt},
      {"<forum.example>", "Acme Forum", "acme.com", std::nullopt},
      {"<forum.example>", "Anna via Forum", "acme.com", std::nullopt},
      {"<forum.example>", "A via Forum", "a.com", std::nullopt},
      {"<forum.example>", "ACME VIA Forum", "acme.com", "acme.com"},
      {"<forum.example>", "Acme\u00a0via Forum", "acme.com", std::nullopt},
      {"\u00a0\u3000", "Acme via Forum", "acme.com", std::nullopt},
      {"<forum.example>", "Acme via Forum", std::nullopt, std::nullopt},
      // The words are runs of Unicode letters and digits, joined or one by one.
      {"<forum.example>", "Zo\u00eb\u00a0Acme via Forum", "acme.com", "acme.com"},
      {"<forum.example>", "Ac-Me\u00b7Mail via Forum", "acmemail.com", "acmemail.com"},
      {"<forum.example>", "Acme via Forum", "ACME.COM..", "ACME.COM.."},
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
      {"", "https://example.com/LOGIN", true},
      {"\u00a0https://example.com/q\u2028", "https://example.com/q", false},
      {"Sign in https://example.com/q", "https://example.com/q", true},
  };
  for (const auto& c : cases) {
    const std::vector<LinkRef> links = {{c.text, c.url}};
    EXPECT_EQ(extraction::magic_links(links, "example.com", true, std::nullopt).size(),
              c.qualifies ? 1U : 0U)
        << c.text << " " << c.url;
  }
  const std::vector<LinkRef> sibling = {{"Sign in", "https://claude.ai/settings"},
                                        {"Sign in", "https://claude.ai/magic-link"}};
  const auto chosen = extraction::magic_links(sibling, "mail.anthropic.com", true, std::nullopt);
  ASSERT_EQ(chosen.size(), 1U);
  EXPECT_EQ(chosen[0].index, 1U);
  EXPECT_TRUE(extraction::magic_links(sibling, "anthropic.com", false, std::nullopt).empty());
}

TEST(IngestRules, AnchorTextsByLinkIndex) {
  const auto texts = extraction::anchor_texts(
      "<a href=\"#nl-0\">Sign <b>in</b>\u200e</a> <a href=\"#nl-+2\">Two</a>"
      "<a href=\"https://x\">skip</a><a href=\"#nl-1\">outer <a href=\"#x\">inner</a></a>");
  EXPECT_EQ(texts.at(0), "Sign in");
  EXPECT_EQ(texts.at(2), "Two");
  EXPECT_FALSE(texts.contains(3));
  // Cut at 200 characters once the direction marks are gone; an index past 32 bits is none.
  std::string marked;
  for (int i = 0; i < 250; ++i) marked += "\u00e9\u200f";
  const auto cut = extraction::anchor_texts("<a href=\"#nl-7\">\u3000" + marked +
                                            "</a><a href=\"#nl-4294967296\">big</a>");
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\u00e9";
  EXPECT_EQ(cut.at(7), want);
  EXPECT_EQ(cut.size(), 1U);
}

// Each provider's sign-in mail may link to its own other domains, one way only unless the
// table names both; the sender's domain is matched in any letter case, and a relay's origin
// is one more allowed domain. Every such link needs a path word of the longer list.
TEST(IngestRules, SiblingAndRelayDomainsTable) {
  struct Case {
    const char* from;
    const char* url;
    std::optional<std::string> relay;
    bool qualifies;
  };
  const Case cases[] = {
      {"anthropic.com", "https://claude.com/magic", std::nullopt, true},
      {"claude.com", "https://anthropic.com/auth", std::nullopt, true},
      {"claude.com", "https://claude.ai/verify", std::nullopt, true},
      {"claude.ai", "https://claude.com/verify", std::nullopt, false},
      {"openai.com", "https://chatgpt.com/auth/login", std::nullopt, true},
      {"chatgpt.com", "https://openai.com/auth/login", std::nullopt, false},
      {"facebookmail.com", "https://www.facebook.com/login", std::nullopt, true},
      {"facebook.com", "https://facebookmail.com/login", std::nullopt, false},
      {"MAIL.Microsoft.COM", "https://login.live.com/log_in", std::nullopt, true},
      {"microsoft.com", "https://login.microsoftonline.com/x/token", std::nullopt, true},
      {"microsoft.com", "https://login.microsoftonline.com/welcome", std::nullopt, false},
      {"x.com", "https://twitter.com/i/emaillink", std::nullopt, true},
      {"twitter.com", "https://x.com/i/passwordless", std::nullopt, true},
      {"forum.example", "https://app.acme.com/email-link", "Mail.ACME.com.", true},
      {"forum.example", "https://app.acme.com/welcome", "Mail.ACME.com.", false},
      {"forum.example", "https://app.acme.com/email-link", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::vector<LinkRef> links = {{"Sign in", c.url}};
    EXPECT_EQ(extraction::magic_links(links, c.from, true, c.relay).size(), c.qualifies ? 1U : 0U)
        << c.from << " " << c.url;
  }
}

// Only "#nl-" and a decimal number that fits 32 bits (an optional "+") names a link; the
// direction controls go, other invisible characters stay.
TEST(IngestRules, AnchorIndexesAndDirectionControls) {
  struct Case {
    std::string href;
    std::optional<std::uint32_t> index;
  };
  const Case cases[] = {
      {"#nl-007", 7},
      {"#nl-4294967295", 4294967295U},
      {"#nl-+12", 12},
      {"#NL-1", std::nullopt},
      {"#nl-+", std::nullopt},
      {"#nl-", std::nullopt},
      {"#nl-1x", std::nullopt},
      {"#nl--1", std::nullopt},
      {"#nl-++1", std::nullopt},
      {"#nl-\u0661", std::nullopt},
      {"#nl- 1", std::nullopt},
      {"x#nl-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto texts = extraction::anchor_texts("<a href=\"" + c.href + "\">go</a>");
    if (c.index) {
      ASSERT_EQ(texts.size(), 1U) << c.href;
      EXPECT_EQ(texts.begin()->first, *c.index) << c.href;
    } else {
      EXPECT_TRUE(texts.empty()) << c.href;
    }
  }
  const auto marks = extraction::anchor_texts(
      "<a href=\"#nl-0\">\u061Ca\u202Ab\u202Ec\u2066d\u2069e\u200Df\u2065g\fh\u2028i</a>");
  EXPECT_EQ(marks.at(0), "abcde\u200Df\u2065g h i");
}

TEST(IngestRules, PlainTextLinksCarryTheirLines) {
  const auto links = extraction::text_links("Hello\nSign in here:\nhttps://example.com/a\n");
  ASSERT_EQ(links.size(), 1U);
  EXPECT_EQ(links[0].url, "https://example.com/a");
  EXPECT_NE(links[0].text.find("Sign in here:"), std::string::npos);
}

// An address the link finder reports is one of the message's links: the sign-in link after it
// keeps its place in the list, so its remembered index names the same link as the reader's.
TEST(IngestRules, PlainTextLinksKeepTheAddressesTheFinderReports) {
  const auto links =
      extraction::text_links("Questions: help@example.com\nSign in:\nhttps://example.com/a\n");
  ASSERT_EQ(links.size(), 2U);
  EXPECT_EQ(links[0].url, "help@example.com");
  EXPECT_EQ(links[1].url, "https://example.com/a");
  const auto found = extraction::magic_links(links, "example.com", true, std::nullopt);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].index, 1U);
}

}  // namespace
}  // namespace orvel::triage::testing
