// The user's own Google client: what google.setClient accepts, the status counts, and the
// mailboxes an own-client change puts into reauthentication.
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/ops.h"
#include "orvel/testing/coroutine.h"

namespace orvel::runtime {
namespace {

using contract::error::FieldError;
using kernel::ErrorCode;
using kernel::OAuthClientRef;
using orvel::testing::IsOk;
using testing::AuthWorld;
using testing::RefusalIs;

// Accepted rows below are checked against this one id, and its first four digits come back in the
// masked form.
const std::string kId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

// Gives the text of a client file: one object holding the members under the section name, so "web"
// in place of the default yields a file whose sole section is the web one.
std::string file_with(const nlohmann::json& section_members, const char* section = "installed") {
  return nlohmann::json{{section, section_members}}.dump();
}

TEST(GoogleClientParse, RefusalsAndTheirFields) {
  // A row pairs an input, given in the order file text, client id, client secret, with the field
  // and code pairs its refusal must carry.
  struct Case {
    const char* name;
    GoogleSetClientInput input;
    std::vector<FieldError> errors;  // empty: accepted
  };
  // The blanks and line breaks lie outside the object, so this file is accepted only if the text
  // is trimmed before it is read.
  const std::string padded_file =
      "  \n" + file_with({{"client_id", kId}, {"client_secret", "GOCSPX-s"}}) + "\n ";
  // A file of exactly the limit: white space inside the object counts, unlike around it.
  std::string at_limit = file_with({{"client_id", kId}, {"client_secret", "GOCSPX-s"}});
  // Position 1 is just after the opening brace. The plain file is 129 bytes, so 16255 blanks go in
  // and the text ends at 16384; the subtraction is unsigned and relies on the file being shorter
  // than the limit.
  at_limit.insert(1, 16384 - at_limit.size(), ' ');
  // Drops the brace and puts back a brace and a blank: 2 + 16383 = 16385 bytes. The extra blank is
  // inside the object, where trimming cannot reach it.
  const std::string over_limit = "{ " + at_limit.substr(1);
  // Problems in a file are reported once under "json", even when both id and secret are bad, while
  // typed fields each get their own error. A blank file counts as no file and the typed fields are
  // used. The size is judged after trimming and before the JSON is read: the "too long" row trims
  // to 16385 characters that are not JSON, yet gives too_long and not invalid. A repeated key is
  // refused although its last value alone would pass.
  const Case cases[] = {
      {"installed file", {padded_file, std::nullopt, std::nullopt}, {}},
      {"16384 bytes and white space around", {"\u00a0" + at_limit + "\n", {}, {}}, {}},
      {"16385 bytes", {over_limit, {}, {}}, {{"json", "too_long"}}},
      {"both sections, installed used",
       {nlohmann::json{{"installed", {{"client_id", kId}, {"client_secret", "s"}}}, {"web", 1}}
            .dump(),
        std::nullopt, std::nullopt},
       {}},
      {"web only", {file_with({{"client_id", kId}}, "web"), {}, {}}, {{"json", "web_client"}}},
      {"no secret", {file_with({{"client_id", kId}}), {}, {}}, {{"json", "invalid"}}},
      {"bad id and no secret", {file_with({{"client_id", "x y"}}), {}, {}}, {{"json", "invalid"}}},
      {"not an object", {"[1]", {}, {}}, {{"json", "invalid"}}},
      {"a key given twice",
       {std::string(R"({"installed":{"client_id":")") + kId +
            R"(","client_secret":"GOC SPX","client_secret":"GOCSPX-s"}})",
        {},
        {}},
       {{"json", "invalid"}}},
      {"too long",
       {std::string(16385, ' ') + "x" + std::string(16384, 'a'), {}, {}},
       {{"json", "too_long"}}},
      {"blank file, typed fields", {"   ", kId, " GOCSPX-s "}, {}},
      // Pasted from a web page: no-break and ideographic spaces are white space too.
      {"typed fields in Unicode white space",
       {"\u3000", "\u00a0" + kId + "\u2003", "\u00a0GOCSPX-s\u3000"},
       {}},
      {"file and members in Unicode white space",
       {"\u00a0" + file_with({{"client_id", kId + "\u00a0"}, {"client_secret", "\u2028GOCSPX-s"}}) +
            "\u3000",
        std::nullopt, std::nullopt},
       {}},
      {"typed: blank id, secret with a space",
       {std::nullopt, "  ", "GOC SPX"},
       {{"clientId", "required"}, {"clientSecret", "invalid"}}},
      {"typed: suffix alone",
       {std::nullopt, ".apps.googleusercontent.com", "s"},
       {{"clientId", "invalid"}}},
      {"typed: plus sign",
       {std::nullopt, "1+2.apps.googleusercontent.com", "s"},
       {{"clientId", "invalid"}}},
      {"typed: 257 characters",
       {std::nullopt, std::string(230, 'a') + ".apps.googleusercontent.com", "s"},
       {{"clientId", "invalid"}}},
      {"typed: secret of 256", {std::nullopt, kId, std::string(256, '~')}, {}},
      {"typed: secret of 257",
       {std::nullopt, kId, std::string(257, '~')},
       {{"clientSecret", "invalid"}}},
      {"nothing", {}, {{"clientId", "required"}, {"clientSecret", "required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = google_client::parse_client(c.input);
    if (c.errors.empty()) {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run; the trace
      // above names the row that stopped it.
      ASSERT_THAT(client, IsOk());
      // Padded ids must come out equal to the bare id, which shows the white space was removed and
      // not just tolerated.
      EXPECT_EQ(client->client_id, kId);
    } else {
      ASSERT_FALSE(client.has_value());
      // The whole error is compared, so a missing or an additional field error fails the row as
      // well.
      EXPECT_EQ(client.error(), kernel::ApiError::fields(c.errors));
    }
  }
  // The suffix has 27 characters: 229 + 27 = 256 is accepted here, and the row with 230 in the
  // table is refused at 257.
  EXPECT_TRUE(google_client::client_id_ok(std::string(229, 'a') + ".apps.googleusercontent.com"));
}

TEST(GoogleClient, SetStatusDeleteAndTheAccountsTheyRetire) {
  AuthWorld w;
  const std::string old_id = "1-old.apps.googleusercontent.com";
  // Mailboxes 1 and 4 both come from an own client but with different ids, so storing kId later
  // must tell them apart; 2 and 3 must stay untouched throughout.
  w.seed_grant(1, "a@x.org", {OAuthClientRef::Byo{old_id}});
  w.seed_grant(2, "b@x.org", {OAuthClientRef::Embedded{}});
  w.seed_grant(3, "c@x.org", {OAuthClientRef::Orvel{}});
  w.seed_grant(4, "d@x.org", {OAuthClientRef::Byo{kId}});
  w.add_account(5, "e@x.org");  // no token record: counted nowhere
  const std::vector<AccountKey> all = {1, 2, 3, 4, 5};

  auto before = google_client::status(*w.host, all);
  ASSERT_THAT(before, IsOk());
  // The three numbers are embedded, own and orvel: mailbox 2, mailboxes 1 and 4, mailbox 3.
  // Own-client mailboxes are counted although no own client is stored yet.
  EXPECT_EQ(*before, (GoogleClientStatus{true, false, std::nullopt, 1, 2, 1}));

  auto set = google_client::set_client(*w.host, all, {std::nullopt, kId, "GOCSPX-secret"});
  ASSERT_THAT(set, IsOk());
  // Mailbox 4 was issued by the id now being stored and keeps working; mailbox 1 belongs to
  // another id, whose tokens the new client cannot renew.
  EXPECT_EQ(set->retired, std::vector<AccountKey>{1});
  // The mask keeps the first four characters and the common suffix.
  EXPECT_EQ(set->status.byo_client_id_masked, "1234….apps.googleusercontent.com");
  // The status counts an earlier own client's mailbox as own-client still.
  EXPECT_EQ(set->status,
            (GoogleClientStatus{true, true, set->status.byo_client_id_masked, 1, 2, 1}));
  EXPECT_THAT(w.run(w.host->access_token(1)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));

  auto again = google_client::set_client(*w.host, all, {std::nullopt, kId, "GOCSPX-new"});
  // Mailbox 1 is listed a second time although it already needs a reconnect: the list follows from
  // the issuing client, not from what changed in this call.
  ASSERT_THAT(again, IsOk());
  // Only the earlier client's mailbox: the same client's own just drops its cached token.
  EXPECT_EQ(again->retired, std::vector<AccountKey>{1});

  auto removed = google_client::delete_client(*w.host, all);
  ASSERT_THAT(removed, IsOk());
  // With no own client left, mailbox 4 loses its issuer too and joins mailbox 1.
  EXPECT_EQ(removed->retired, (std::vector<AccountKey>{1, 4}));
  EXPECT_FALSE(removed->status.byo_configured);
  EXPECT_EQ(removed->status.byo_client_id_masked, std::nullopt);
  auto stored = w.secrets->get(kByoClientSecret);
  ASSERT_THAT(stored, IsOk());
  // The read succeeds and holds no value, which tells a deleted secret from a store that failed.
  EXPECT_FALSE(stored->has_value());
  // Deleting again with nothing stored is no error, and an empty account list is accepted.
  EXPECT_THAT(google_client::delete_client(*w.host, {}), IsOk());

  auto refused = google_client::set_client(*w.host, all, {"{}", std::nullopt, std::nullopt});
  EXPECT_THAT(refused, RefusalIs(ErrorCode::kValidationFailed, "validation failed"));
}

// Storing the client that issued a mailbox's tokens again drops the mailbox's cached access
// token: its next use refreshes with the client just stored, and it needs no reconnect.
TEST(GoogleClient, SettingTheSameClientAgainRefreshesItsMailboxes) {
  AuthWorld w;
  const orvel::testing::FakeOAuth fake;
  // The fake server has to know this refresh token, or the renewals below would be refused.
  w.google.oauth([](orvel::testing::FakeOAuth& o) {
    o.granted_refresh["1//seeded"] = "https://mail.google.com/";
  });
  w.seed_grant(1, "a@x.org", {OAuthClientRef::Byo{fake.client_id}});
  const std::vector<AccountKey> all = {1};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto set =
        google_client::set_client(*w.host, all, {std::nullopt, fake.client_id, fake.client_secret});
    ASSERT_THAT(set, IsOk());
    EXPECT_EQ(set->retired, std::vector<AccountKey>{});
    EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
    // The second request in a round must be answered from the cache, otherwise the count below
    // would be 2 after the first round.
    EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
    // The count runs on across rounds: 1, then 2. It would stay at 1 in the second round if
    // storing the client left the cached token in place.
    EXPECT_EQ(w.google.count("POST /token"), round) << "one refresh after each store";
  }
}

// The status counts the mailboxes the caller may see when it is limited to some; the two
// writes still look at every mailbox.
TEST(GoogleClient, StatusOperationCountsOnlyTheCallersAccounts) {
  AuthWorld w;
  w.seed_grant(1, "a@x.org", {OAuthClientRef::Embedded{}});
  w.seed_grant(2, "b@x.org", {OAuthClientRef::Orvel{}});
  w.seed_grant(3, "c@x.org", {OAuthClientRef::Byo{kId}});
  auto builder = kernel::Ctx::builder().clock(w.clock);
  builder.provide<RuntimeAuthHost>(w.host);
  // The lister names all three mailboxes whoever asks, so any narrowing seen below comes from the
  // caller's own account limit.
  builder.provide<AccountLister>(std::make_shared<AccountLister>(
      AccountLister{[]() -> std::expected<std::vector<AccountKey>, ApiError> {
                      return std::vector<AccountKey>{1, 2, 3};
                    },
                    nullptr}));
  kernel::Registry registry;
  // Registration comes first because the registry is moved into the dispatcher on the next line.
  ops::register_operations(registry);
  kernel::Dispatcher d(std::move(registry), builder.build(), w.io.get_executor());
  auto status_for = [&](kernel::Caller caller) {
    auto out = ::orvel::testing::run(
        w.io, d.call("google.clientStatus", std::move(caller), nlohmann::json::object()));
    // EXPECT is used since an ASSERT cannot return from a lambda that yields a value. After a
    // failure the null JSON makes the count checks fail too.
    EXPECT_THAT(out, IsOk());
    return out ? *out : nlohmann::json();
  };
  auto everyone = status_for(kernel::Caller::ui("main"));
  EXPECT_EQ(everyone["accountsEmbedded"], 1);
  EXPECT_EQ(everyone["accountsOrvel"], 1);
  EXPECT_EQ(everyone["accountsByo"], 1);
  kernel::Caller limited = kernel::Caller::ui("main");
  // Mailbox 2 was issued by the orvel client, so the expected counts are 0, 1 and 0.
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(2)};
  auto some = status_for(limited);
  EXPECT_EQ(some["accountsEmbedded"], 0);
  EXPECT_EQ(some["accountsOrvel"], 1);
  EXPECT_EQ(some["accountsByo"], 0);
}

TEST(GoogleClient, StatusOutputNamesEveryKey) {
  auto json = contract::encode_output(GoogleClientStatus{true, false, std::nullopt, 1, 0, 2});
  ASSERT_THAT(json, IsOk());
  // The dump orders keys by name, not by member order, and an absent masked id is written as null,
  // not left out.
  EXPECT_EQ(json->dump(),
            R"({"accountsByo":0,"accountsEmbedded":1,"accountsOrvel":2,)"
            R"("byoClientIdMasked":null,"byoConfigured":false,"embeddedAvailable":true})");
  // All three inputs are optional, so an unknown key has to be refused outright; otherwise this
  // would read as an empty input.
  EXPECT_THAT(contract::decode_input<GoogleSetClientInput>(nlohmann::json{{"other", 1}}),
              RefusalIs(ErrorCode::kValidationFailed, "input does not match the operation schema"));
}

// The three operations as registered: packed record, topics, owner, MCP tool and the stored
// description with its leading blank.
TEST(GoogleClient, OperationRecordsAsRegistered) {
  kernel::Registry registry;
  ops::register_operations(registry);
  using Bytes = std::array<std::uint8_t, 8>;
  using kernel::Topic;
  struct Case {
    const char* name;
    Bytes packed;
    std::vector<Topic> reads, writes;
    const char* description;
  };
  const Case cases[] = {
      {"google.setClient",
       {1, 4, 1, 1, 0, 0, 0, 0},
       {},
       {Topic::kAccount},
       " 0.7.7: store the user's own Google Cloud OAuth client (`google-client:byo`; the secret "
       "is never returned)."},
      {"google.deleteClient",
       {1, 4, 1, 1, 0, 0, 0, 0},
       {},
       {Topic::kAccount},
       " 0.7.7: forget the user's own Google client; the mailboxes it issued go into reauth."},
      {"google.clientStatus",
       {1, 0, 0, 0, 0, 0, 0, 0},
       {Topic::kAccount},
       {},
       " 0.7.7: the Google OAuth clients this Mac can use (built-in, own, orvel) and how many "
       "mailboxes each issued."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::OpEntry* entry = registry.find(c.name);
    // Stops the test before the null entry would be dereferenced below.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->spec.packed(), c.packed);
    EXPECT_EQ(entry->spec.reads, c.reads);
    EXPECT_EQ(entry->spec.writes, c.writes);
    EXPECT_EQ(entry->spec.owner, "WP-10");
    EXPECT_EQ(entry->spec.mcp, std::nullopt);
    EXPECT_EQ(entry->spec.description, c.description);
  }
}

}  // namespace
}  // namespace orvel::runtime
