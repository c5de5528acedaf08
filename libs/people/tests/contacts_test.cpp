// The address book's model and its Google and mail sources: store helpers, merge chains,
// single fields, the preference order of a participant's contacts, the RemotePayload
// reader, Google contacts from the fake server's People listings, derived contacts and
// Gmail alias folding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/contract/types/people.h"
#include "orvel/people/ingest.h"
#include "orvel/store/field_version.h"
#include "orvel/testing/log_capture.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(PeopleDb, CursorsAndIdLists) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"12:34", std::pair<std::int64_t, std::int64_t>{12, 34}},
      {"-5:+7", std::pair<std::int64_t, std::int64_t>{-5, 7}},
      {"9223372036854775807:-9223372036854775808",
       std::pair<std::int64_t, std::int64_t>{INT64_MAX, INT64_MIN}},
      {"+:1", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {"1:2:3", std::nullopt},
      {"a:1", std::nullopt},
      {"9223372036854775808:1", std::nullopt},
      {"12", std::nullopt},
      {"-9223372036854775808:+0", std::pair<std::int64_t, std::int64_t>{INT64_MIN, 0}},
      {"007:08", std::pair<std::int64_t, std::int64_t>{7, 8}},
      {"-9223372036854775809:0", std::nullopt},
      {"--5:1", std::nullopt},
      {"+-1:2", std::nullopt},
      {"-:1", std::nullopt},
      {" 1:2", std::nullopt},
      {"1:2 ", std::nullopt},
      {"\xd9\xa1:2", std::nullopt},  // a digit outside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(db::parse_cursor(c.text), c.want) << c.text;
  EXPECT_EQ(db::cursor(-5, 7), "-5:7");
  EXPECT_EQ(db::parse_cursor(db::cursor(-5, 7)), (std::pair<std::int64_t, std::int64_t>{-5, 7}));
  const std::vector<std::int64_t> ids = {3, 1, 2};
  EXPECT_EQ(comma_list(ids), "3,1,2");
  EXPECT_EQ(comma_list({}), "");
}

// Every database failure is the same INTERNAL "database error"; only the log tells an engine
// failure's kind from a failure of the query layer, which has none.
TEST(PeopleDb, DatabaseErrorsMapToOneErrorAndALogLine) {
  struct Case {
    std::string name;
    store::StoreError error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"busy", store::StoreError::sqlite({.engine = true, .primary = 5, .extended = 5}), "5"},
      {"constraint", store::StoreError::sqlite({.engine = true, .primary = 19, .extended = 2067}),
       "19"},
      {"no row", store::StoreError::sqlite({.engine = false, .message = "no row"}), ""},
      {"not found", store::StoreError::not_found(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::LogCapture logs;
    const auto e = db::sql(c.error);
    EXPECT_EQ(e.code, ErrorCode::kInternal);
    EXPECT_EQ(e.message, "database error");
    EXPECT_FALSE(e.retryable);
    EXPECT_FALSE(e.details.has_value());
    const auto line = logs.find("people sql error");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, log::Level::kWarn);
    EXPECT_EQ(line->target, "orvel_people::db");
    EXPECT_EQ(line->field("code"), c.code);
  }
}

TEST(PeoplePayload, ReadsTheStoredFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool reads;
    std::vector<std::string> names = {};
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"names": null})", false},
      {R"({"names": [], "emails": [], "organization": null, "photo": 1})", true},
      {R"({"names": ["a", 1]})", false},
      {R"({"emails": [2]})", false},
      {R"([[], [], null])", true},
      {R"([[], []])", false},
      {R"([[], [], null, 1])", false},
      {R"({"emails": null})", false},
      {R"([null, [], null])", false},
      {R"([["Ann"], ["a@x.org"], "Org"])", true, {"Ann"}},
      {R"([["Ann"], ["a@x.org"]])", false},
      {R"({"names": ["a"], "names": ["b"]})", false},
      // Keys the reader skips may repeat: only a key it reads counts twice.
      {R"({"photo": 1, "names": ["a"], "photo": 2})", true, {"a"}},
      {R"({"organization": 3})", false},
      {"not json", false},
      {R"({"name": ["Ann Lee"], "emails": ["a@x.org"]})", true, {"Ann Lee"}},
      {R"({"names": ["Bo"], "name": ["Ann"]})", true, {"Bo"}},
      // Only white space may stand around the value; a skipped value is read over whatever
      // it holds, an escaped lone surrogate or arrays nested past the typed budget included.
      {"\xEF\xBB\xBF{}", false},
      {"{} \xEF\xBB\xBF", false},
      {" \r\n{\"names\": [\"a\"]}\t\n", true, {"a"}},
      {R"({"photo": "\ud800", "names": ["a"]})", true, {"a"}},
      {R"({"photo": {"x": "\udc00"}, "names": ["a"]})", true, {"a"}},
      {R"({"names": ["\ud800"]})", false},
      {R"({"photo": )" + std::string(200, '[') + std::string(200, ']') + R"(, "names": ["a"]})",
       true,
       {"a"}},
  };
  for (const auto& c : cases) {
    auto read = contacts::read_remote_payload(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    if (read) {
      EXPECT_EQ(read->names, c.names) << c.text;
    }
  }
}

class Contacts : public PeopleTest {
 protected:
  Contacts() {
    add_account(1);
    add_account(2);
  }
  std::int64_t make(std::optional<std::string> name, std::string source = "derived",
                    json provenance = json::object()) {
    auto id = tx([&](store::WriteTx& t) {
      return contacts::insert_contact(t, name, std::nullopt, source, provenance);
    });
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  void link(std::int64_t contact, std::int64_t p, int google = 0, int user = 0,
            std::optional<std::int64_t> account = 1) {
    exec(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
        "google_confirmed, user_confirmed) VALUES (" +
        std::to_string(contact) + "," + std::to_string(p) + "," +
        std::to_string(std::max(google, user)) + "," +
        (account ? std::to_string(*account) : "NULL") + "," + std::to_string(google) + "," +
        std::to_string(user) + ")");
  }
  std::optional<std::int64_t> root_of(std::int64_t id) {
    auto r = look([&](const store::Connection& c) { return contacts::root(c, id); });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(Contacts, StoreHelpers) {
  EXPECT_EQ(look([](const store::Connection& c) -> Result<std::string> {
              return db::device_id(c);
            }).value_or(""),
            text("SELECT COALESCE((SELECT value FROM meta WHERE key='device_id'), 'local')"));
  exec("DELETE FROM meta WHERE key='device_id'");
  EXPECT_EQ(look([](const store::Connection& c) -> Result<std::string> {
              return db::device_id(c);
            }).value_or(""),
            "local");
  exec("UPDATE account SET status='removing' WHERE id=1");
  EXPECT_THAT(look([](const store::Connection& c) { return db::all_accounts(c); }),
              ::testing::Optional(ElementsAre(2)));
  // A field without a version row gets none; one with a last action loses it.
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
      "VALUES ('contact', '9', 'name', 'a-1', 3)");
  ASSERT_THAT(tx([](store::WriteTx& t) -> Result<void> {
                ORVEL_TRY_VOID(db::non_action_write(t.conn(), "contact", "9", "name"));
                return db::non_action_write(t.conn(), "contact", "9", "title");
              }),
              IsOk());
  EXPECT_EQ(n("SELECT version FROM field_version WHERE entity_key='9' AND field='name' AND "
              "last_action_id IS NULL"),
            4);
  EXPECT_EQ(n("SELECT COUNT(*) FROM field_version WHERE field='title'"), 0);
  // A Google contact is found through its index, not by reading every provenance.
  EXPECT_EQ(n("SELECT COUNT(*) FROM sqlite_master WHERE name='contact_remote'"), 1);
}

// The helpers' answers when the store cannot give the usual one: the device id falls back to
// "local", the account walk fails whole; the live accounts come in id order whatever order
// they were added in, and a field already last written outside an action still moves on.
TEST_F(Contacts, StoreHelpersWhenTheStoreFails) {
  add_account(7);
  add_account(4);
  add_account(5);
  exec("UPDATE account SET status='removing' WHERE id=5");
  EXPECT_THAT(look([](const store::Connection& c) { return db::all_accounts(c); }),
              ::testing::Optional(ElementsAre(1, 2, 4, 7)));
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
      "VALUES ('contact', '9', 'name', NULL, 1)");
  ASSERT_THAT(
      tx([](store::WriteTx& t) { return db::non_action_write(t.conn(), "contact", "9", "name"); }),
      IsOk());
  EXPECT_EQ(n("SELECT version FROM field_version WHERE entity_key='9' AND field='name' AND "
              "last_action_id IS NULL"),
            2);

  // Both run inside one write job that drops what they read, then rolls back.
  std::string device;
  std::optional<ApiError> accounts_error;
  orvel::testing::LogCapture logs;
  const auto done = tx([&](store::WriteTx& t) -> Result<void> {
    if (!t.conn().exec("DROP TABLE meta") || !t.conn().exec("DROP VIEW v_account")) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "setup"));
    }
    device = db::device_id(t.conn());
    auto listed = db::all_accounts(t.conn());
    if (!listed) accounts_error = listed.error();
    return std::unexpected(ApiError(ErrorCode::kInternal, "roll back"));
  });
  ASSERT_FALSE(done.has_value());
  ASSERT_EQ(done.error().message, "roll back");
  EXPECT_EQ(device, "local");
  ASSERT_TRUE(accounts_error.has_value());
  EXPECT_EQ(accounts_error->code, ErrorCode::kInternal);
  EXPECT_EQ(accounts_error->message, "database error");
  EXPECT_TRUE(logs.find("people sql error").has_value());
}

TEST_F(Contacts, MergeChainsResolveToTheirRoot) {
  const auto c = make("c");
  const auto b = make("b");
  const auto a = make("a");
  exec("UPDATE contact SET merged_into=" + std::to_string(c) + " WHERE id=" + std::to_string(b));
  exec("UPDATE contact SET merged_into=" + std::to_string(b) + " WHERE id=" + std::to_string(a));
  EXPECT_EQ(root_of(a), c);
  EXPECT_EQ(root_of(b), c);
  EXPECT_EQ(root_of(c), c);
  exec("UPDATE contact SET merged_into=99999 WHERE id=" + std::to_string(c));
  EXPECT_EQ(root_of(a), std::nullopt) << "a chain naming a deleted contact";
  EXPECT_EQ(root_of(424242), std::nullopt);

  // 40 contacts, each merged into the next: 32 reads end at the 33rd.
  std::vector<std::int64_t> chain;
  for (int i = 0; i < 40; ++i) chain.push_back(make("x" + std::to_string(i)));
  for (int i = 0; i + 1 < 40; ++i) {
    exec("UPDATE contact SET merged_into=" + std::to_string(chain[i + 1]) +
         " WHERE id=" + std::to_string(chain[i]));
  }
  EXPECT_EQ(root_of(chain[0]), chain[32]);
  EXPECT_EQ(root_of(chain[8]), chain[39]);
}

TEST_F(Contacts, FieldsByEnumerationAndConfirmations) {
  const auto id = make("Ann");
  exec("UPDATE contact SET updated_at=1, merged_into=7 WHERE id=" + std::to_string(id));
  auto read = [&](contacts::Field f) {
    auto v = look([&](const store::Connection& c) { return contacts::read_field(c, id, f); });
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  };
  EXPECT_EQ(read(contacts::Field::kNotes), std::nullopt);
  EXPECT_EQ(read(contacts::Field::kMergedInto), json(7));
  EXPECT_EQ(read(contacts::Field::kName), json("Ann"));
  EXPECT_THAT(contacts::parse_field("email"), ::testing::Not(IsOk()));
  EXPECT_EQ(contacts::parse_field("email").error().message, "unknown contact field");
  EXPECT_THAT(tx([&](store::WriteTx& t) {
                return contacts::write_field(t, id, contacts::Field::kTitle, json(true));
              }),
              ::testing::Not(IsOk()));
  ASSERT_THAT(tx([&](store::WriteTx& t) {
                return contacts::write_field(t, id, contacts::Field::kName, json(nullptr));
              }),
              IsOk());
  EXPECT_EQ(read(contacts::Field::kName), std::nullopt);
  EXPECT_EQ(n("SELECT updated_at FROM contact WHERE id=" + std::to_string(id)), kNow);

  const auto p = participant("ann@example.com");
  link(id, p);
  exec("UPDATE contact_address SET user_confirmed=1");
  auto synced = [&] {
    return tx([&](store::WriteTx& t) { return contacts::sync_confirmed(t, id, p); });
  };
  EXPECT_THAT(synced(), ::testing::Optional(true));
  EXPECT_EQ(n("SELECT confirmed FROM contact_address"), 1);
  EXPECT_THAT(synced(), ::testing::Optional(false));

  EXPECT_TRUE(contacts::manual_fields(json::array()).empty());
  EXPECT_THAT(contacts::manual_fields(json{{"manual", {"name", 3, "notes"}}}),
              ElementsAre("name", "notes"));
}

TEST_F(Contacts, APersonsContactFollowsThePreferenceOrder) {
  const auto p = participant("ann@example.com");
  letter({.from = "ann@example.com", .from_name = "Ann Smith", .at = 10});
  // Equal flags: the name the participant sends with wins over fewer addresses.
  const auto named = make("ann smith");
  const auto plain = make("Annie");
  link(named, p);
  link(plain, p);
  link(named, participant("other@example.com"));
  EXPECT_EQ(contact_of(p), named);
  // Without a name match, fewer addresses; with equal counts, the newer update.
  exec("UPDATE contact SET name='Someone' WHERE id=" + std::to_string(named));
  EXPECT_EQ(contact_of(p), plain);
  exec("DELETE FROM contact_address WHERE contact_id=" + std::to_string(named) +
       " AND participant_id<>" + std::to_string(p));
  exec("UPDATE contact SET updated_at=5 WHERE id=" + std::to_string(plain));
  exec("UPDATE contact SET updated_at=9 WHERE id=" + std::to_string(named));
  EXPECT_EQ(contact_of(p), named);
  // A confirmed row beats both; a user confirmation beats a Google one; a name typed by
  // hand beats confirmations.
  exec("UPDATE contact_address SET google_confirmed=1, confirmed=1 WHERE contact_id=" +
       std::to_string(plain));
  EXPECT_EQ(contact_of(p), plain);
  exec("UPDATE contact_address SET user_confirmed=1, confirmed=1 WHERE contact_id=" +
       std::to_string(named));
  EXPECT_EQ(contact_of(p), named);
  exec("UPDATE contact SET provenance_json='{\"manual\":[\"name\"]}' WHERE id=" +
       std::to_string(plain));
  EXPECT_EQ(contact_of(p), plain);
  // Live contacts before merged ones; one listed only by a merged contact gives its root.
  exec("UPDATE contact SET merged_into=" + std::to_string(named) +
       " WHERE id=" + std::to_string(plain));
  EXPECT_EQ(contact_of(p), named);
  exec("DELETE FROM contact_address WHERE contact_id=" + std::to_string(named));
  EXPECT_EQ(contact_of(p), named);
}

// A provenance that does not read counts as no keys, beside one that names a hand-set name.
TEST_F(Contacts, AnUnreadableProvenanceDoesNotStopTheChoice) {
  const auto p = participant("ann@example.com");
  const auto broken = make("Ann");
  const auto typed = make("Annie", "derived", json{{"manual", {"name"}}});
  exec("UPDATE contact SET provenance_json='{' WHERE id=" + std::to_string(broken));
  link(broken, p);
  link(typed, p);
  link(typed, participant("other@example.com"));
  EXPECT_EQ(contact_of(p), typed);
  EXPECT_THAT(
      look([&](const store::Connection& c) { return contacts::read_provenance(c, broken); }),
      ::testing::Optional(json::object()));
}

// The provenance is JSON text: only JSON's own white space about it, no mark or NUL, and the
// shared nesting limit; what reads only with another reader's leniency counts as no keys.
TEST_F(Contacts, OnlyAProvenanceThatReadsAsJsonHasKeys) {
  const auto c = make("Ann");
  struct Case {
    std::string sql;  // an SQL expression for provenance_json
    bool reads;
  };
  const std::string manual = R"({"manual":["name"],"x":)";
  const Case cases[] = {
      {"' \t\r\n{\"manual\":[\"name\"]}\r\n'", true},
      {"'" + manual + std::string(100, '[') + std::string(100, ']') + "}'", true},
      {"'" + manual + std::string(200, '[') + std::string(200, ']') + "}'", false},
      {"char(65279) || '{\"manual\":[\"name\"]}'", false},
      {"'{\"manual\":[\"name\"]}' || char(160)", false},
      {"'{\"manual\":[\"name\"]}' || char(0) || 'x'", false},
  };
  for (const auto& k : cases) {
    exec("UPDATE contact SET provenance_json=" + k.sql + " WHERE id=" + std::to_string(c));
    auto read =
        look([&](const store::Connection& conn) { return contacts::read_provenance(conn, c); });
    ASSERT_THAT(read, IsOk()) << k.sql;
    EXPECT_EQ(read->contains("manual"), k.reads) << k.sql;
  }
}

// The name the person sends with matches a contact's name in any case, beyond ASCII too, and
// whatever white space surrounds either.
TEST_F(Contacts, ThePersonsOwnNameMatchesInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Élodie Durand", "élodie durand"},
      {"\u2003Ann Smith\u00a0", "\u00a0ann smith\u3000"},
  };
  int i = 0;
  for (const auto& [sent, stored] : cases) {
    const std::string address = "person" + std::to_string(++i) + "@example.com";
    const auto p = participant(address);
    letter({.from = address, .from_name = sent, .at = 10});
    const auto named = make(stored);
    const auto plain = make("Someone");
    link(named, p);
    link(plain, p);
    link(named, participant("other" + std::to_string(i) + "@example.com"));
    EXPECT_EQ(contact_of(p), named) << "the name match outranks fewer addresses: " << sent;
  }
}

// The name the person last used comes from the group of their newest mail in an account the
// caller may see, then from the newest mail of that group that names them; deleted mail and
// blank names do not count.
TEST_F(Contacts, ThePersonsOwnNameComesFromTheGroupTheCallerSees) {
  exec("INSERT OR IGNORE INTO context_group(id, name) VALUES (1, 'First'), (2, 'Second')");
  exec("UPDATE account SET context_group_id = id");
  const auto p = participant("ann@example.com");
  letter({.account = 1, .from_name = "Ann Smith", .at = 10});
  letter({.account = 2, .from_name = "Annie", .at = 20});
  letter({.account = 2, .from_name = "\u00a0", .at = 30});
  const auto deleted = letter({.account = 1, .from_name = "Deleted Name", .at = 40});
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(deleted));
  const auto smith = make("Ann Smith");
  const auto annie = make("annie");
  link(smith, p);
  link(annie, p);
  link(smith, participant("one@example.com"));
  link(annie, participant("two@example.com"));
  exec("UPDATE contact SET updated_at = 5");
  const auto chosen = [&](store::AccountFilter filter) {
    auto c = look([&](const store::Connection& conn) {
      return contacts::contact_for_participant_in(conn, filter, p);
    });
    EXPECT_TRUE(c.has_value());
    return c && *c ? **c : -1;
  };
  EXPECT_EQ(chosen(store::AccountFilter::all()), annie) << "account 2 holds the newest mail";
  EXPECT_EQ(chosen(store::AccountFilter::only({1})), smith);
  EXPECT_EQ(chosen(store::AccountFilter::only({2})), annie);
  // One group for both accounts: the newest name of the group, whichever account it came in.
  exec("UPDATE account SET context_group_id = 1");
  EXPECT_EQ(chosen(store::AccountFilter::only({1})), annie);
}

// Google contacts through the fake server's People listings: added, changed, an address
// removed, the contact gone.
TEST_F(Contacts, GoogleContactsKeepInStep) {
  const auto ann = participant("ann.lee@example.com");
  const auto old = participant("ann@old.org");
  const auto bo = participant("bo@x.org");
  // Mail brought Bo in first: a derived contact that the Google contact absorbs.
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, bo, 1); }), IsOk());
  const auto derived_bo = contact_of(bo);
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.connections = {
        person("people/c1", "Ann Lee", {" <Ann.Lee@Example.COM> ", "ann@old.org"}, "Acme"),
        person("people/c2", "Bo", {"bo@x.org"})};
  });
  import_google(1);
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }),
              ::testing::Optional(0u));
  const auto google_ann = contact_of(ann);
  EXPECT_EQ(text("SELECT name || '/' || company || '/' || source FROM contact WHERE id=" +
                 std::to_string(google_ann)),
            "Ann Lee/Acme/google");
  EXPECT_EQ(contact_of(old), google_ann);
  EXPECT_EQ(n("SELECT google_confirmed + confirmed FROM contact_address WHERE participant_id=" +
              std::to_string(ann)),
            2);
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(derived_bo)),
            contact_of(bo));
  EXPECT_EQ(text("SELECT source FROM contact WHERE id=" + std::to_string(contact_of(bo))),
            "google");

  // The user confirms the old address (a merge did it); Google then drops it and renames.
  exec("UPDATE contact_address SET user_confirmed=1 WHERE participant_id=" + std::to_string(old));
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.connections = {person("people/c1", "Ann Lee-Smith", {"ann.lee@example.com"}, "Acme"),
                       person("people/c2", "Bo", {"bo@x.org"})};
  });
  import_google(1);
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + std::to_string(google_ann)),
            "Ann Lee-Smith");
  EXPECT_EQ(text("SELECT google_confirmed || user_confirmed || confirmed FROM contact_address "
                 "WHERE participant_id=" +
                 std::to_string(old)),
            "011")
      << "Google's confirmation withdrawn, the user's kept";

  // Bo's contact is gone from Google: demoted, its confirmation withdrawn.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.connections = {person("people/c1", "Ann Lee-Smith", {"ann.lee@example.com"}, "Acme")};
  });
  import_google(1);
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }),
              ::testing::Optional(1u));
  const auto google_bo = contact_of(bo);
  EXPECT_EQ(text("SELECT source || ':' || COALESCE(json_extract(provenance_json, '$.remote'), "
                 "'-') FROM contact WHERE id=" +
                 std::to_string(google_bo)),
            "derived:-");
  EXPECT_EQ(n("SELECT confirmed FROM contact_address WHERE contact_id=" +
              std::to_string(google_bo) + " AND participant_id=" + std::to_string(bo)),
            0);
}

// A Google confirmation stays while the contact itself, or a Google contact merged straight
// into it, still lists the address; a longer chain or a contact of another source does not
// hold it, and the user's own confirmation is never touched.
TEST_F(Contacts, AGoogleConfirmationIsHeldOnlyByDirectGoogleListings) {
  const auto pat = participant("pat@x.org");
  const auto root = make("Pat");
  const auto mid = make("Pat B", "google");
  const auto far = make("Pat G", "google");
  exec("UPDATE contact SET merged_into=" + std::to_string(root) +
       " WHERE id=" + std::to_string(mid));
  exec("UPDATE contact SET merged_into=" + std::to_string(mid) +
       " WHERE id=" + std::to_string(far));
  const auto lists = [&](std::int64_t c, bool listed, const std::string& source) {
    exec("UPDATE contact SET source='" + source + "', provenance_json='" +
         (listed ? R"({"emails":["other@x.org","pat@x.org"]})" : R"({"emails":[]})") +
         "' WHERE id=" + std::to_string(c));
  };
  struct Case {
    const char* what;
    bool root_lists;
    bool mid_lists;
    bool far_lists;
    std::string mid_source;
    std::string want;  // google_confirmed, user_confirmed, confirmed
  };
  const Case cases[] = {
      {"the root lists it", true, false, false, "google", "101"},
      {"a contact merged into it lists it", false, true, false, "google", "101"},
      {"only two merges away", false, false, true, "google", "011"},
      {"listed by a derived contact", false, true, true, "derived", "011"},
      {"nobody lists it", false, false, false, "google", "011"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM contact_address");
    link(root, pat, 1, 0);
    exec("UPDATE contact_address SET user_confirmed=1");
    lists(root, c.root_lists, "google");
    lists(mid, c.mid_lists, c.mid_source);
    lists(far, c.far_lists, "google");
    // The user's confirmation is dropped for the cases that keep the Google one, so that the
    // kept flag is not mistaken for the user's.
    if (c.want[0] == '1') exec("UPDATE contact_address SET user_confirmed=0");
    ASSERT_THAT(
        tx([&](store::WriteTx& t) { return contacts::clear_google_confirmation(t, root, pat); }),
        IsOk())
        << c.what;
    EXPECT_EQ(text("SELECT google_confirmed || user_confirmed || confirmed FROM contact_address "
                   "WHERE contact_id=" +
                   std::to_string(root)),
              c.want)
        << c.what;
  }
}

TEST_F(Contacts, AnUnreadablePayloadChangesNothing) {
  const auto p = participant("cy@y.org");
  remote(1, "people/c9", R"({"names":["Cy"],"emails":["cy@y.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto before = text(
                          "SELECT group_concat(contact_id || ':' || confirmed) FROM "
                          "contact_address") +
                      text("SELECT provenance_json FROM contact");
  ::orvel::testing::LogCapture logs;
  remote(1, "people/c9", R"({"names": null, "emails": ["cy@y.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || confirmed) FROM contact_address") +
                text("SELECT provenance_json FROM contact"),
            before);
  EXPECT_EQ(n("SELECT confirmed FROM contact_address WHERE participant_id=" + std::to_string(p)),
            1);
  EXPECT_TRUE(logs.find("unreadable remote contact payload skipped").has_value());
}

// Names and companies are trimmed of any Unicode white space; a Google contact that loses its
// name keeps the local one.
TEST_F(Contacts, RemoteNamesAreTrimmedAndALostNameIsKept) {
  struct Step {
    std::string payload;
    std::string want;
  };
  for (const auto& step : std::vector<Step>{
           {R"({"names":["\u3000\u2028","  Ann\u00a0"],"organization":" \u2007"})", "Ann/-"},
           {R"({"names":[" "],"organization":"\u3000Acme\u0085"})", "Ann/Acme"},
           {R"({"names":[],"emails":[]})", "Ann/Acme"},
       }) {
    remote(1, "people/c7", step.payload);
    ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
    EXPECT_EQ(text("SELECT COALESCE(name, '-') || '/' || COALESCE(company, '-') FROM contact"),
              step.want)
        << step.payload;
  }
}

// A Google contact lists each address once, trimmed and lower-cased (a blank one stays as the
// empty text); a field the user set by hand is kept when Google changes it, the others follow.
TEST_F(Contacts, GoogleRefreshesSpareFieldsSetByHand) {
  const auto dan = participant("dan@x.org");
  remote(1, "people/d",
         R"({"names":["Dan"],"organization":"A","emails":["\u00a0DAN@x.org\t","dan@x.org",""]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto id = std::to_string(contact_of(dan));
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.emails') FROM contact WHERE id=" + id),
            R"(["","dan@x.org"])");
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE contact_id=" + id), 1);
  exec(
      "UPDATE contact SET name='Danny', provenance_json=json_set(provenance_json, '$.manual', "
      "json('[\"name\"]')) WHERE id=" +
      id);
  remote(1, "people/d", R"({"names":["Daniel"],"organization":"B","emails":["dan@x.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(text("SELECT name || '/' || company FROM contact WHERE id=" + id), "Danny/B");
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.emails') FROM contact WHERE id=" + id),
            R"(["dan@x.org"])");
}

// A new sender is matched against the Google contacts as they are now, whether they were
// stored, changed or removed by this writer or by another connection to the file.
TEST_F(Contacts, NewSendersMatchTheGoogleContactsAsTheyAreNow) {
  PeopleIngest ingest;
  auto seen = [&](const std::string& address) {
    const auto p = participant(address);
    EXPECT_THAT(tx([&](store::WriteTx& t) {
                  return ingest.on_participant(
                      t, {sync::AccountId(1), sync::ParticipantId(p), sync::MessageId(1), 0});
                }),
                IsOk());
    return text(
        "SELECT c.source FROM contact c JOIN contact_address ca ON ca.contact_id = c.id "
        "WHERE ca.participant_id=" +
        std::to_string(p));
  };
  remote(1, "people/a", R"({"names":["Al"],"emails":["al@x.org","Al.Two@x.org"]})");
  remote(1, "people/a", R"({"names":["Al"],"emails":["al@x.org"]})");
  EXPECT_EQ(seen("al.two@x.org"), "derived") << "an address the contact no longer lists";
  EXPECT_EQ(seen("al@x.org"), "google");
  remote(1, "people/b", R"({"names":["Bo"],"emails":["bo@x.org", 7, {"v":"cy@x.org"}]})");

  auto other = store::Db::open(store::DbOptions(path(), sync::testing::sync_test_key()));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  auto changed = other->write([](store::WriteTx& t) {
    return t.conn().exec(
        "UPDATE remote_contact SET payload_json = '{\"emails\":[\"cy@x.org\"]}' "
        "WHERE remote_id = 'people/b'; DELETE FROM remote_contact WHERE remote_id = 'people/a'");
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(seen("cy@x.org"), "google") << "written by the other connection";
  EXPECT_EQ(seen("bo@x.org"), "derived");
}

// Participants keep their addresses lower-cased beyond ASCII: a Google address written with
// other capitals is still the same mailbox, on both ways in.
TEST_F(Contacts, GoogleAddressesMatchParticipantsBeyondAsciiCase) {
  const auto ola = participant("öla@x.org");
  remote(1, "people/u1", R"({"names":["Öla"],"emails":["ÖLA@X.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(text("SELECT source FROM contact WHERE id=" + std::to_string(contact_of(ola))),
            "google");

  PeopleIngest ingest;
  remote(1, "people/u2", R"({"names":["Émile"],"emails":["ÉMILE@x.org"]})");
  const auto emile = participant("émile@x.org");
  ASSERT_THAT(tx([&](store::WriteTx& t) {
                return ingest.on_participant(
                    t, {sync::AccountId(1), sync::ParticipantId(emile), sync::MessageId(1), 0});
              }),
              IsOk());
  EXPECT_EQ(text("SELECT c.source FROM contact c JOIN contact_address ca ON ca.contact_id = c.id "
                 "WHERE ca.participant_id=" +
                 std::to_string(emile)),
            "google");
}

TEST_F(Contacts, DerivedContactsAndGmailAliases) {
  // A Google contact's address arriving in mail links to it and makes nothing.
  remote(1, "people/c1", R"({"names":["Di"],"emails":["di@z.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto di = participant("di@z.org");
  PeopleIngest ingest;
  auto seen = [&](std::int64_t p, std::int64_t account = 1) {
    return tx([&](store::WriteTx& t) {
      return ingest.on_participant(
          t, {sync::AccountId(account), sync::ParticipantId(p), sync::MessageId(1), 0});
    });
  };
  ASSERT_THAT(seen(di), IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact"), 1);
  EXPECT_EQ(n("SELECT google_confirmed FROM contact_address"), 1);

  // An ordinary address without a seen name: a derived contact without name, "{}".
  const auto eve = participant("eve@z.org");
  ASSERT_THAT(seen(eve, 2), IsOk());
  EXPECT_EQ(text("SELECT COALESCE(c.name, '-') || c.provenance_json || ca.confirmed || "
                 "ca.source_account_id FROM contact c JOIN contact_address ca ON ca.contact_id = "
                 "c.id WHERE ca.participant_id=" +
                 std::to_string(eve)),
            "-{}02");
  ASSERT_THAT(seen(eve), IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE participant_id=" + std::to_string(eve)),
            1);

  // A dotted Gmail address joins the contact of its dotless form, unconfirmed.
  const auto plain = participant("johnsmith@googlemail.com", "John");
  ASSERT_THAT(seen(plain), IsOk());
  const auto dotted = participant("john.smith@gmail.com");
  ASSERT_THAT(seen(dotted, 2), IsOk());
  EXPECT_EQ(contact_of(dotted), contact_of(plain));
  EXPECT_EQ(n("SELECT confirmed * 10 + source_account_id FROM contact_address WHERE "
              "participant_id=" +
              std::to_string(dotted)),
            2);

  // Two derived contacts of one mailbox fold into the one at the primary domain.
  const auto a = participant("ma.ry@googlemail.com");
  const auto b = participant("mary@gmail.com");
  link(make("Mary"), a);
  const auto first = contact_of(a);
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, b, 1); }), IsOk());
  const auto second = contact_of(b);
  ASSERT_NE(first, second) << "different written forms are only folded by the pass";
  EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::fold_mailbox_aliases(t); }),
              ::testing::Optional(1u));
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(first)), second);
  EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::fold_mailbox_aliases(t); }),
              ::testing::Optional(0u));
  EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::backfill_derived(t); }),
              ::testing::Optional(0u));
}

// The other written forms of a Gmail mailbox are tried in a fixed order (the local part,
// the form without its tag, the form without dots; the primary domain first) and the first
// that has a contact wins; a new derived contact takes the seen name as stored.
TEST_F(Contacts, GmailFormsAreTriedInOrderAndNamesKeptAsSeen) {
  const auto bare = make("Bare");
  link(bare, participant("ab@gmail.com"));
  const auto untagged = make("Untagged");
  link(untagged, participant("a.b@googlemail.com"));
  const auto tagged = participant("a.b+x@gmail.com");
  ASSERT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, tagged, 2); }),
              ::testing::Optional(std::nullopt));
  EXPECT_EQ(contact_of(tagged), untagged);

  const auto spaced = participant("cy@z.org", "\u00a0Cy  Lee ");
  ASSERT_THAT(
      tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, spaced, std::nullopt); }),
      IsOk());
  EXPECT_EQ(text("SELECT (c.name IS p.display_name_seen) || COALESCE(ca.source_account_id, '-') "
                 "FROM contact c JOIN contact_address ca ON ca.contact_id = c.id JOIN "
                 "participant p ON p.id = ca.participant_id WHERE p.id=" +
                 std::to_string(spaced)),
            "1-");
}

// A participant gone between the backlog's read and its write (an account erase swept it)
// gets no contact: one would hold an address that names no one.
TEST_F(Contacts, AParticipantThatIsGoneGetsNoContact) {
  const auto gone = participant("gone@z.org");
  exec("DELETE FROM participant WHERE id=" + std::to_string(gone));
  for (const std::optional<std::int64_t> account :
       {std::optional<std::int64_t>(1), std::optional<std::int64_t>()}) {
    EXPECT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, gone, account); }),
                ::testing::Optional(std::nullopt));
  }
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact"), 0);
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address"), 0);
}

// The backfill gives each sender without a contact one, from the account of its mail, and
// leaves participants that only received mail to the ingest hook.
TEST_F(Contacts, BackfillCoversSendersOnly) {
  letter({.account = 2, .from = "sender@z.org", .to = {{.address = "reader@z.org"}}});
  EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::backfill_derived(t); }),
              ::testing::Optional(1u));
  EXPECT_EQ(text("SELECT group_concat(p.value_norm || '=' || c.source || ca.confirmed || "
                 "ca.source_account_id, ',') FROM contact_address ca JOIN contact c ON c.id = "
                 "ca.contact_id JOIN participant p ON p.id = ca.participant_id"),
            "sender@z.org=derived02");
  EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::backfill_derived(t); }),
              ::testing::Optional(0u));
}

// The survivor of a mailbox is a contact of another source before any derived one, whatever
// the ids; a derived contact with a second address stays as it is.
TEST_F(Contacts, MailboxFoldsPreferOtherSourcesAndSpareFullerContacts) {
  const auto derived = make(std::nullopt);
  link(derived, participant("joann@gmail.com"));
  const auto google = make("Jo Ann", "google");
  link(google, participant("jo.ann@googlemail.com"), 1);
  const auto fuller = make("Bob");
  link(fuller, participant("bo.b@googlemail.com"));
  link(fuller, participant("bob@z.org"));
  const auto single = make(std::nullopt);
  link(single, participant("bob@gmail.com"));
  EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::fold_mailbox_aliases(t); }),
              ::testing::Optional(1u));
  EXPECT_EQ(root_of(derived), google);
  EXPECT_EQ(root_of(fuller), fuller);
  EXPECT_EQ(root_of(single), single);
}

// A stored Google contact row that lists the address claims it, also when the rest of its
// payload does not read: the new participant gets no derived contact of its own.
TEST_F(Contacts, AListedGoogleRowWhosePayloadDoesNotReadStillClaimsTheAddress) {
  for (const std::string payload :
       {R"({"names":5,"emails":["ro@z.org"]})", R"({"emails":["ro@z.org"],"organization":[1]})"}) {
    exec("DELETE FROM contact_address");
    exec("DELETE FROM contact");
    exec("DELETE FROM remote_contact");
    remote(1, "people/ro", payload);
    const auto ro = participant("ro@z.org");
    auto made = tx([&](store::WriteTx& t) { return contacts::on_participant(t, ro, 1); });
    ASSERT_THAT(made, IsOk()) << payload;
    EXPECT_EQ(*made, std::nullopt) << payload;
    EXPECT_EQ(n("SELECT COUNT(*) FROM contact"), 0) << payload;
  }
}

// A text without "@" names no Gmail mailbox, even when it reads as a Gmail domain: two
// contacts sharing such a participant stay apart.
TEST_F(Contacts, MailboxFoldsSkipTextsWithoutAnAtSign) {
  for (const std::string value : {"gmail.com", "googlemail.com"}) {
    const auto shared = participant(value);
    const auto kept = make("Shop", "manual");
    link(kept, shared);
    const auto derived = make(std::nullopt);
    link(derived, shared);
    EXPECT_THAT(tx([](store::WriteTx& t) { return contacts::fold_mailbox_aliases(t); }),
                ::testing::Optional(0u))
        << value;
    EXPECT_EQ(root_of(derived), derived) << value;
  }
}

TEST_F(Contacts, TheEnrichWorkerMergesAnAccountsGoogleContacts) {
  participant("fa@z.org");
  remote(2, "people/f", R"({"names":["Fa"],"emails":["fa@z.org"]})");
  ContactEnrichWorker worker(db(), nullptr);
  auto ctx = kernel::Ctx::builder().clock(clock_).build();
  auto ran = ::orvel::testing::run(worker.run(ctx, {"remote:2", 1, 0, 1}));
  ASSERT_THAT(ran, IsOk());
  EXPECT_EQ(text("SELECT name FROM contact WHERE source='google'"), "Fa");
  auto bad = ::orvel::testing::run(worker.run(ctx, {"remote:x", 1, 0, 1}));
  EXPECT_THAT(bad, ::testing::Not(IsOk()));
  EXPECT_EQ(remote_subject("remote:12"), 12);
  EXPECT_EQ(remote_subject("remote:"), std::nullopt);
}

}  // namespace
}  // namespace orvel::people::testing
