// Contact enrichment over a real database: blank fields filled from signatures with their
// provenance, the signature span, the relay repair, merge candidates and their scores, merge
// suggestions filed through triage's suggestion store and expired when they no longer hold,
// the dedup version, and the job's subjects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "orvel/people/enrich.h"
#include "orvel/people/ingest.h"
#include "orvel/people/relay.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/suggestions.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

constexpr std::int64_t kEnrichDay = 86'400'000;

class Enrichment : public PeopleTest {
 protected:
  Enrichment() {
    add_account(1);
    add_account(2);
    // Enrichment is on.
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.contactEnrich', 'true', 0)");
  }

  // A derived contact for the address, named `name`; its id.
  std::int64_t person(const std::string& address, const std::optional<std::string>& name,
                      std::int64_t account = 1) {
    const auto p = participant(address, name);
    EXPECT_THAT(tx([&](store::WriteTx& t) { return contacts::ensure_derived(t, p, account); }),
                IsOk());
    const auto c = contact_of(p);
    exec("UPDATE contact SET name=" + (name ? "'" + *name + "'" : std::string("NULL")) +
         " WHERE id=" + std::to_string(c));
    return c;
  }

  // A received message with a body whose signature span is the given block.
  std::int64_t signed_mail(const std::string& from, const std::string& block, std::int64_t at,
                           std::int64_t account = 1, const std::string& thread = "") {
    const auto m = letter(
        {.account = account, .from = from, .at = at, .thread = thread.empty() ? from : thread});
    const std::string body = "Hello there.\n\n" + block;
    const json span = {{"start", 14}, {"end", body.size()}};
    auto r = write([&](sync::SyncTx& t) {
      sync::BodyRow row;
      row.text_plain = body;
      row.signature_span_json = span.dump();
      return t.put_body(sync::MessageId(m), row);
    });
    EXPECT_TRUE(r.has_value());
    return m;
  }

  void sent(std::int64_t participant_id, std::int64_t count, std::int64_t at) {
    exec(
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "VALUES (1, " +
        std::to_string(participant_id) + ", " + std::to_string(at) + ", " + std::to_string(at) +
        ", " + std::to_string(count) + ")");
  }

  enrich::Gate gate_ = [](const store::Connection&, std::optional<std::int64_t>) -> Result<bool> {
    return true;
  };
  std::shared_ptr<triage::TriageSuggestions> suggestions_ =
      std::make_shared<triage::TriageSuggestions>();
  enrich::ProposalHook hook_ = [this](store::WriteTx& t,
                                      const enrich::MergeProposal& p) -> Result<void> {
    kernel::SuggestionProposal k;
    k.account = contract::ids::AccountId(p.account);
    k.kind = "contact_merge";
    k.action = contract::actions::kind::ContactMerge{contract::ids::ContactId(p.into)};
    contract::actions::target::Contacts target;
    for (auto id : p.contacts) target.contact_ids.emplace_back(id);
    k.target = target;
    k.why = p.why;
    k.confidence = p.confidence;
    k.source_version = p.source_version;
    ORVEL_TRY_VOID(suggestions_->propose(t, k));
    return {};
  };
};

TEST_F(Enrichment, BlankFieldsAreFilledWithProvenanceNeverOverTheOwner) {
  const auto c = person("jane@acme.org", "Jane Doe");
  signed_mail("jane@acme.org", "Best regards,\nJane Doe\nHead of Sales\nAcme GmbH",
              kNow - kEnrichDay);
  // The owner set the title by hand; the company is filled.
  exec(
      "UPDATE contact SET provenance_json='{\"remote\":\"google:1:x\",\"manual\":[\"title\"]}' "
      "WHERE id=" +
      std::to_string(c));
  auto filled = tx([&](store::WriteTx& t) { return enrich::enrich_contact(t, c); });
  ASSERT_THAT(filled, IsOk());
  EXPECT_EQ(*filled, std::vector<std::string>{"company"});
  EXPECT_EQ(text("SELECT company FROM contact WHERE id=" + std::to_string(c)), "Acme GmbH");
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(c)),
            R"({"enriched":{"fields":["company"],"from":"signature"},"manual":["title"],)"
            R"("remote":"google:1:x"})");
  // A second fill of the title only replaces "enriched"; an empty text counts as set.
  exec("UPDATE contact SET provenance_json='{}', company='', title=NULL WHERE id=" +
       std::to_string(c));
  auto again = tx([&](store::WriteTx& t) {
    return enrich::fill_blanks(t, c, {{"company", "X"}, {"title", "CEO"}, {"title", "CTO"}}, "ai");
  });
  EXPECT_EQ(*again, std::vector<std::string>{"title"});
  EXPECT_EQ(text("SELECT title FROM contact WHERE id=" + std::to_string(c)), "CEO");
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(c)),
            R"({"enriched":{"fields":["title"],"from":"ai"}})");
  // An array document is written back unchanged; an unreadable one is left alone.
  exec("UPDATE contact SET provenance_json='[]', title=NULL WHERE id=" + std::to_string(c));
  EXPECT_THAT(tx([&](store::WriteTx& t) {
                return enrich::fill_blanks(t, c, {{"title", "A"}}, "ai");
              }),
              ::testing::Optional(std::vector<std::string>{"title"}));
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(c)), "[]");
  exec("UPDATE contact SET provenance_json='{oops', title=NULL WHERE id=" + std::to_string(c));
  EXPECT_THAT(tx([&](store::WriteTx& t) {
                return enrich::fill_blanks(t, c, {{"title", "A"}}, "ai");
              }),
              ::testing::Optional(std::vector<std::string>{}));
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(c)), "{oops");
  EXPECT_EQ(text("SELECT COALESCE(title, 'null') FROM contact WHERE id=" + std::to_string(c)),
            "null");
}

TEST_F(Enrichment, TheProposedNoteReadsOnlyAsAWholeListOfContactIds) {
  const auto c = person("kim@example.com", "Kim");
  struct Case {
    std::string stored;
    std::vector<std::int64_t> want;
  };
  std::vector<Case> cases = {
      {R"({"proposed":[3,4]})", {3, 4}},
      {R"({"proposed":[]})", {}},
      {R"({"proposed":[3,1.5]})", {}},
      {R"({"proposed":[3,"4"]})", {}},
      // Beyond the signed 64-bit range it names no contact, never a wrapped negative one.
      {R"({"proposed":[3,18446744073709551615]})", {}},
      {R"({"proposed":[3,9223372036854775808]})", {}},
      {R"({"proposed":3})", {}},
      {"[3]", {}},
      {"{oops", {}},
      {" \t\r\n{\"proposed\":[3,4]}\r\n", {3, 4}},
  };
  // A document a document parser would take but that is no JSON text holds no note.
  for (auto& d : ::orvel::testing::not_json_copies(R"({"proposed":[3,4]})")) {
    cases.push_back({std::move(d.text), {}});
  }
  for (const auto& k : cases) {
    exec("UPDATE contact SET provenance_json=" + ::orvel::testing::sql_text(k.stored) +
         " WHERE id=" + std::to_string(c));
    auto read = look([&](const store::Connection& conn) { return enrich::proposed_into(conn, c); });
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, k.want) << k.stored;
  }
}

TEST_F(Enrichment, SignatureSpans) {
  const std::string body = "ab\xC3\xA9z";  // "abéz": é is two bytes
  struct Case {
    std::string span;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"start":0,"end":2})", "ab"},
      {R"({"span":{"start":2,"end":4}})", "\xC3\xA9"},
      {R"({"start":10,"end":10})", std::nullopt},
      {R"({"start":2,"end":3})", std::nullopt},  // inside é
      {R"({"start":0,"end":6})", std::nullopt},
      {R"({"start":-1,"end":2})", std::nullopt},
      {R"({"start":0.5,"end":2})", std::nullopt},
      {R"({"start":"0","end":2})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"span":[0,2]})", std::nullopt},
      // The value itself is the span when it has a "start"; the end may be the text's end.
      {R"({"start":0,"end":2,"span":{"start":2,"end":4}})", "ab"},
      {R"({"span":{"start":2,"end":4},"end":1})", "\xC3\xA9"},
      {R"({"start":0,"end":5})", body},
      // The span is JSON text: JSON's own white space only, no mark or NUL, the shared nesting.
      {" \t\r\n{\"start\":0,\"end\":2}\r\n", "ab"},
      {R"({"start":0,"end":2})"
       "\u3000",
       std::nullopt},
      {"\xEF\xBB\xBF{\"start\":0,\"end\":2}", std::nullopt},
      {R"({"start":0,"end":2})" + std::string(1, '\0') + "x", std::nullopt},
      {R"({"start":0,"end":2,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enrich::span_text(body, c.span), c.want) << c.span;
}

// A provenance is JSON text: one that reads only with another reader's leniency (a mark
// before it, text past a NUL, nesting past the shared limit) is unreadable, so nothing is
// filled and the text stays as it was.
TEST_F(Enrichment, AProvenanceThatDoesNotReadAsJsonIsLeftAlone) {
  const auto c = person("lee@acme.org", "Lee");
  const std::string id = std::to_string(c);
  struct Case {
    std::string sql;  // an SQL expression for provenance_json
    bool reads;
  };
  const Case cases[] = {
      {"' \t{}\r\n'", true},
      {"'{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}'", true},
      {"'{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}'", false},
      {"char(65279) || '{}'", false},
      {"'{}' || char(12288)", false},
      {"'{}' || char(0) || 'x'", false},
  };
  for (const auto& k : cases) {
    exec("UPDATE contact SET title=NULL, provenance_json=" + k.sql + " WHERE id=" + id);
    const auto before = text("SELECT hex(provenance_json) FROM contact WHERE id=" + id);
    auto filled = tx([&](store::WriteTx& t) {
      return enrich::fill_blanks(t, c, {{"title", "A"}}, "ai");
    });
    ASSERT_THAT(filled, IsOk()) << k.sql;
    EXPECT_EQ(*filled, k.reads ? std::vector<std::string>{"title"} : std::vector<std::string>{})
        << k.sql;
    if (!k.reads) {
      EXPECT_EQ(text("SELECT hex(provenance_json) FROM contact WHERE id=" + id), before) << k.sql;
    }
  }
}

TEST_F(Enrichment, FactsOfAContact) {
  const auto c = person("f@x.org", "F Person");
  exec("UPDATE account SET sync_depth_months=6 WHERE id=1");
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return enrich::current_since(conn, 1, kNow); }),
      ::testing::Optional(kNow - 6 * 2'592'000'000LL));
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return enrich::current_since(conn, 9, kNow); }),
      ::testing::Optional(kNow - 31'536'000'000LL));
  // No depth of its own, a negative one or none stored: a year back, as without an account.
  for (const char* months : {"0", "-3", "NULL"}) {
    exec(std::string("UPDATE account SET sync_depth_months=") + months + " WHERE id=1");
    EXPECT_THAT(
        look([&](const store::Connection& conn) { return enrich::current_since(conn, 1, kNow); }),
        ::testing::Optional(kNow - 31'536'000'000LL))
        << months;
  }
  exec("UPDATE account SET sync_depth_months=6 WHERE id=1");
  EXPECT_THAT(look([&](const store::Connection& conn) { return enrich::home_account(conn, c); }),
              ::testing::Optional(std::optional<std::int64_t>(1)));
  EXPECT_THAT(look([&](const store::Connection& conn) { return enrich::never_ai(conn, c); }),
              ::testing::Optional(false));
  exec("UPDATE account SET ai_enabled=0 WHERE id=1");
  EXPECT_THAT(look([&](const store::Connection& conn) { return enrich::never_ai(conn, c); }),
              ::testing::Optional(true));
  // A message 200 days old in a six-month window is not current.
  const auto old = letter({.from = "f@x.org", .at = kNow - 200 * kEnrichDay, .thread = "o"});
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return enrich::trigger_current(conn, old, kNow); }),
      ::testing::Optional(false));
}

// The triggering mail's time is its arrival when above 0, else its sending; it is current from
// the start of its account's window on.
TEST_F(Enrichment, TheTriggeringMailIsCurrentFromTheWindowsStartOn) {
  person("f@x.org", "F Person");
  exec("UPDATE account SET sync_depth_months=6 WHERE id=1");
  const std::int64_t since = kNow - 6 * 2'592'000'000LL;
  const auto mail = letter({.from = "f@x.org", .at = kNow - kEnrichDay, .thread = "t"});
  const struct {
    std::int64_t internal;
    std::int64_t sent;
    bool deleted;
    bool current;
  } cases[] = {
      {since, 0, false, true},      {since - 1, kNow, false, false}, {0, since, false, true},
      {0, since - 1, false, false}, {-1, kNow, false, true},         {kNow, kNow, true, false},
  };
  for (const auto& c : cases) {
    exec("UPDATE message SET internal_at=" + std::to_string(c.internal) +
         ", sent_at=" + std::to_string(c.sent) + ", deleted_at=" + (c.deleted ? "1" : "NULL") +
         " WHERE id=" + std::to_string(mail));
    EXPECT_THAT(look([&](const store::Connection& conn) {
                  return enrich::trigger_current(conn, mail, kNow);
                }),
                ::testing::Optional(c.current))
        << c.internal << " " << c.sent;
  }
}

// At the clock's first moments the window reaches back to its start instead of wrapping to
// its far end, which would leave every message outside it.
TEST_F(Enrichment, TheSyncWindowAtTheClocksStartDoesNotWrap) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t months;
    std::int64_t since;
  };
  const std::vector<Case> cases = {
      {0, kFirst},  // no depth: a year back
      {6, kFirst},
  };
  for (const Case& c : cases) {
    exec("UPDATE account SET sync_depth_months=" + std::to_string(c.months) + " WHERE id=1");
    EXPECT_THAT(look([&](const store::Connection& conn) {
                  return enrich::current_since(conn, 1, kFirst + 1000);
                }),
                ::testing::Optional(c.since))
        << c.months;
  }
}

TEST_F(Enrichment, TheDeepestSyncWindowHoldsEveryMessage) {
  // The account record holds depths up to 2^32 - 1 months, whose span overflows 64-bit ms.
  person("f@x.org", "F Person");
  exec("UPDATE account SET sync_depth_months=4294967295 WHERE id=1");
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return enrich::current_since(conn, 1, kNow); }),
      ::testing::Optional(std::numeric_limits<std::int64_t>::min()));
  const auto old = letter({.from = "f@x.org", .at = kNow - 200 * kEnrichDay, .thread = "o"});
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return enrich::trigger_current(conn, old, kNow); }),
      ::testing::Optional(true));
}

TEST_F(Enrichment, TheRelayRepairRunsOnce) {
  // A person's contact that enrichment mixed a relay address into.
  const auto jane = person("jane@acme.org", "Jane Doe");
  const auto relay = participant("comments-noreply@docs.google.com", "Jane Doe (Google Docs)");
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
      "google_confirmed, user_confirmed) VALUES (" +
      std::to_string(jane) + ", " + std::to_string(relay) + ", 0, 1, 0, 0)");
  // A relay-only contact named after the last sender, with enriched company and title.
  const auto forms = person("forms-receipts-noreply@google.com", "Bob Smith");
  exec(
      "UPDATE contact SET company='Acme', title='CTO', provenance_json='{\"enriched\":{"
      "\"fields\":[\"company\",\"title\"],\"from\":\"signature\"},\"manual\":[\"title\"]}' "
      "WHERE id=" +
      std::to_string(forms));
  exec("UPDATE participant SET display_name_seen='Jane Doe (Google Docs)' WHERE id=" +
       std::to_string(relay));
  auto first = tx([&](store::WriteTx& t) { return relay::repair(t); });
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->links, 1U);
  EXPECT_GE((*first)->participants, 1U);
  EXPECT_NE(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(relay)),
            "Jane Doe (Google Docs)");
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE contact_id=" + std::to_string(jane)), 1);
  EXPECT_NE(contact_of(relay), jane);
  const auto forms_address =
      n("SELECT id FROM participant WHERE value_norm='forms-receipts-noreply@google.com'");
  const auto neutral =
      look([&](const store::Connection& conn) { return relay::neutral_name(conn, forms_address); });
  ASSERT_TRUE(neutral && *neutral);
  EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + std::to_string(forms)), **neutral);
  EXPECT_EQ(text("SELECT COALESCE(company, 'null') FROM contact WHERE id=" + std::to_string(forms)),
            "null");
  EXPECT_EQ(text("SELECT title FROM contact WHERE id=" + std::to_string(forms)), "CTO");
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(forms)),
            R"({"manual":["title"]})");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='people.relay_names_repaired'"), "1");
  // The second start changes nothing.
  exec("UPDATE contact SET name='Bob Smith' WHERE id=" + std::to_string(forms));
  auto second = tx([&](store::WriteTx& t) { return relay::repair(t); });
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + std::to_string(forms)), "Bob Smith");
  // Relay-only names: none with an ordinary address or without addresses.
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return relay::relay_only_name(conn, jane); }),
      ::testing::Optional(std::optional<std::string>()));
}

// A relay link that Google or the owner confirmed stays with the person's contact, and a name
// the owner set by hand on a relay-only contact is kept.
TEST_F(Enrichment, TheRelayRepairKeepsConfirmedLinksAndHandSetNames) {
  struct Case {
    const char* name;
    int google_confirmed, user_confirmed;
    int links_left;
  };
  const Case cases[] = {
      {"confirmed by Google", 1, 0, 2},
      {"confirmed by the owner", 0, 1, 2},
      {"confirmed by nobody", 0, 0, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meta WHERE key='people.relay_names_repaired'");
    const auto person_contact = person("p" + std::to_string(++i) + "@acme.org", "Pat Doe");
    const auto relay =
        participant("comments-noreply-" + std::to_string(i) + "@docs.google.com", "Pat Doe");
    exec(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
        "google_confirmed, user_confirmed) VALUES (" +
        std::to_string(person_contact) + ", " + std::to_string(relay) + ", 0, 1, " +
        std::to_string(c.google_confirmed) + ", " + std::to_string(c.user_confirmed) + ")");
    auto done = tx([&](store::WriteTx& t) { return relay::repair(t); });
    ASSERT_THAT(done, IsOk());
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE contact_id=" +
                std::to_string(person_contact)),
              c.links_left);
  }
  exec("DELETE FROM meta WHERE key='people.relay_names_repaired'");
  const auto forms = person("forms-receipts-noreply@google.com", "Bob Smith");
  exec("UPDATE contact SET provenance_json='{\"manual\":[\"name\"]}' WHERE id=" +
       std::to_string(forms));
  auto done = tx([&](store::WriteTx& t) { return relay::repair(t); });
  ASSERT_THAT(done, IsOk());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->contacts, 0U);
  EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + std::to_string(forms)), "Bob Smith");
}

// Every sender whose shown name the repair changes is named in its change set, whether its
// seen name changed or the name of its contact: their conversations are shown again.
TEST_F(Enrichment, TheRelayRepairTouchesTheSendersWhoseNamesChange) {
  const auto docs = participant("comments-noreply@docs.google.com", "Jane Doe (Google Docs)");
  exec("UPDATE participant SET display_name_seen='Jane Doe (Google Docs)' WHERE id=" +
       std::to_string(docs));
  const auto forms = person("forms-receipts-noreply@google.com", "Bob Smith");
  const auto forms_address =
      n("SELECT id FROM participant WHERE value_norm='forms-receipts-noreply@google.com'");
  // The forms address already shows its service; only its contact still has a person's name.
  const auto neutral =
      look([&](const store::Connection& conn) { return relay::neutral_name(conn, forms_address); });
  ASSERT_TRUE(neutral && *neutral);
  exec("UPDATE participant SET display_name_seen='" + **neutral +
       "' WHERE id=" + std::to_string(forms_address));
  std::set<std::int64_t> touched;
  auto repaired = tx([&](store::WriteTx& t) {
    auto r = relay::repair(t);
    touched = t.record().touched_senders;
    return r;
  });
  ASSERT_THAT(repaired, IsOk());
  ASSERT_TRUE(repaired->has_value());
  EXPECT_EQ((*repaired)->participants, 1U) << "the docs address alone";
  EXPECT_EQ((*repaired)->contacts, 1U);
  EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + std::to_string(forms)), **neutral);
  EXPECT_TRUE(touched.contains(docs)) << "its seen name changed";
  EXPECT_TRUE(touched.contains(forms_address)) << "its contact's name changed";
}

// A relay-only contact's provenance decides what the repair may change: a "manual" that is
// no list protects nothing, an enriched field already empty changes nothing, and the
// "enriched" member goes only when a change was made and it named fields.
TEST_F(Enrichment, TheRelayRepairReadsTheProvenanceShapes) {
  struct Case {
    std::string provenance;  // SQL literal
    std::string company;     // SQL literal
    std::string name;        // "relay": the neutral name already
    std::string want_name;   // "relay": the neutral name
    std::string want_company;
    std::string want_provenance;
  };
  std::vector<Case> cases = {
      {"'{\"manual\":\"name\"}'", "NULL", "Bob Smith", "relay", "<none>", R"({"manual":"name"})"},
      {"'{\"enriched\":{\"fields\":[\"company\"]}}'", "NULL", "relay", "relay", "<none>",
       R"({"enriched":{"fields":["company"]}})"},
      {"'{\"enriched\":{\"fields\":[\"company\"]}}'", "'Acme'", "relay", "relay", "<none>", "{}"},
      {"'{\"enriched\":{\"fields\":[]},\"manual\":[]}'", "'Acme'", "Bob Smith", "relay", "Acme",
       R"({"enriched":{"fields":[]},"manual":[]})"},
      {"'{\"enriched\":\"company\"}'", "'Acme'", "Bob Smith", "relay", "Acme",
       R"({"enriched":"company"})"},
      {"NULL", "'Acme'", "Bob Smith", "relay", "Acme", "<none>"},
  };
  // A document that is no JSON text may have named any field as the owner's: nothing changes.
  for (auto& d : ::orvel::testing::not_json_copies(R"({"enriched":{"fields":["company"]}})")) {
    cases.push_back(
        {::orvel::testing::sql_text(d.text), "'Acme'", "Bob Smith", "Bob Smith", "Acme", d.text});
  }
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provenance + " " + c.company + " " + c.name);
    exec("DELETE FROM meta WHERE key='people.relay_names_repaired'");
    const std::string address = "noreply-" + std::to_string(++i) + "@shop.example";
    const auto contact = person(address, "Bob Smith");
    const auto p = n("SELECT id FROM participant WHERE value_norm='" + address + "'");
    const auto neutral =
        look([&](const store::Connection& conn) { return relay::neutral_name(conn, p); });
    ASSERT_TRUE(neutral && *neutral);
    const std::string name = c.name == "relay" ? **neutral : c.name;
    exec("UPDATE contact SET name='" + name + "', company=" + c.company +
         ", provenance_json=" + c.provenance + " WHERE id=" + std::to_string(contact));
    ASSERT_THAT(tx([&](store::WriteTx& t) { return relay::repair(t); }), IsOk());
    const std::string id = std::to_string(contact);
    EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + id),
              c.want_name == "relay" ? **neutral : c.want_name);
    EXPECT_EQ(text("SELECT company FROM contact WHERE id=" + id), c.want_company);
    EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + id), c.want_provenance);
  }
}

// Only e-mail addresses have a neutral name, and only the system's own live contacts
// (derived or AI, not merged away) take one; a seen name that differs in any byte, or is
// absent, is replaced and counted.
TEST_F(Enrichment, TheRelayRepairRenamesOnlyTheSystemsContactsOfEmailRelays) {
  struct Case {
    const char* what;
    const char* source;
    bool merged;
    bool renamed;
  };
  const Case cases[] = {
      {"derived", "derived", false, true},     {"ai", "ai", false, true},
      {"manual", "manual", false, false},      {"google", "google", false, false},
      {"merged away", "derived", true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM meta WHERE key='people.relay_names_repaired'");
    const std::string address = "noreply-" + std::to_string(++i) + "@shop.example";
    const auto contact = person(address, "Bob Smith");
    const auto p = n("SELECT id FROM participant WHERE value_norm='" + address + "'");
    const auto neutral =
        look([&](const store::Connection& conn) { return relay::neutral_name(conn, p); });
    ASSERT_TRUE(neutral && *neutral);
    exec(std::string("UPDATE contact SET source='") + c.source +
         "', merged_into=" + (c.merged ? "1" : "NULL") + " WHERE id=" + std::to_string(contact));
    ASSERT_THAT(tx([&](store::WriteTx& t) { return relay::repair(t); }), IsOk());
    EXPECT_EQ(text("SELECT name FROM contact WHERE id=" + std::to_string(contact)),
              c.renamed ? **neutral : std::string("Bob Smith"));
  }

  exec("DELETE FROM meta WHERE key='people.relay_names_repaired'");
  const auto docs = participant("comments-noreply@docs.google.com");
  const auto neutral =
      look([&](const store::Connection& conn) { return relay::neutral_name(conn, docs); });
  ASSERT_TRUE(neutral && *neutral);
  // The same address under another kind is no relay.
  exec(
      "INSERT INTO participant(kind, value_norm, registrable_domain, display_name_seen) "
      "VALUES ('phone', 'comments-noreply@docs.google.com', 'google.com', 'Jane Doe')");
  const auto phone = n("SELECT id FROM participant WHERE kind='phone'");
  EXPECT_THAT(look([&](const store::Connection& conn) { return relay::neutral_name(conn, phone); }),
              ::testing::Optional(std::optional<std::string>()));
  // Absent, and differing only in case: both replaced.
  const std::string upper = [&] {
    std::string s = **neutral;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  ASSERT_NE(upper, **neutral);
  const auto sites = participant("comments-noreply@sites.google.com");
  exec("UPDATE participant SET display_name_seen=NULL WHERE id=" + std::to_string(docs));
  exec("UPDATE participant SET display_name_seen='" + upper +
       "' WHERE id=" + std::to_string(sites));
  const auto site_neutral =
      look([&](const store::Connection& conn) { return relay::neutral_name(conn, sites); });
  ASSERT_TRUE(site_neutral && *site_neutral);
  auto done = tx([&](store::WriteTx& t) { return relay::repair(t); });
  ASSERT_THAT(done, IsOk());
  ASSERT_TRUE(done->has_value());
  EXPECT_GE((*done)->participants, 1U);
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(docs)),
            **neutral);
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(phone)),
            "Jane Doe");
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(sites)),
            **site_neutral);
  EXPECT_NE(**site_neutral, upper);
  // A contact without addresses has no relay-only name.
  exec(
      "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES (9999, 'X', "
      "'derived', 'd', 0)");
  EXPECT_THAT(
      look([&](const store::Connection& conn) { return relay::relay_only_name(conn, 9999); }),
      ::testing::Optional(std::optional<std::string>()));
}

class Merges : public Enrichment {
 protected:
  // Two contacts named `name`: one on a personal address the user wrote to and heard from,
  // one on another; both active.
  std::pair<std::int64_t, std::int64_t> pair(const std::string& name, const std::string& a,
                                             const std::string& b) {
    const auto x = person(a, name);
    const auto y = person(b, name);
    for (const auto& address : {a, b}) {
      letter({.from = address, .at = kNow - 10 * kEnrichDay, .thread = address});
      sent(participant(address), 1, kNow - 5 * kEnrichDay);
    }
    return {x, y};
  }
  enrich::RunReport dedup() {
    enrich::RunReport report;
    EXPECT_THAT(
        tx([&](store::WriteTx& t) { return enrich::dedup_contacts(t, 7, hook_, gate_, report); }),
        IsOk());
    return report;
  }
};

TEST_F(Merges, ScoresSurvivorsAndGroups) {
  // Same local part letters: 0.65 + 0.15 + 0.10 = 0.90; survivor the lower id (equal mail).
  const auto [x, y] = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  // No shared local part: 0.45 + 0.15 + 0.10 = 0.70.
  const auto [p, q] = pair("Paul Roe", "pr@gmail.com", "roep@yahoo.com");
  // An organisation's people on its own domain: no candidate.
  pair("Acme Person", "a1@acmeperson.com", "a2@acmeperson.com");
  // A contact whose only mail is over a year old is left out: no candidate.
  const auto old1 = person("z1@gmail.com", "Zed Old");
  const auto old2 = person("z2@yahoo.com", "Zed Old");
  (void)old1;
  (void)old2;
  letter({.from = "z1@gmail.com", .at = kNow - 400 * kEnrichDay, .thread = "z1"});
  letter({.from = "z2@yahoo.com", .at = kNow - 10 * kEnrichDay, .thread = "z2"});
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 2U);
  // Highest confidence first. The other side's dotted local part reduces to the survivor's.
  EXPECT_EQ((*all)[0].survivor, x);
  EXPECT_EQ((*all)[0].contacts, std::vector<std::int64_t>{y});
  EXPECT_FLOAT_EQ((*all)[0].confidence, 0.90F);
  EXPECT_EQ((*all)[0].reasons, (std::vector<std::string>{"same_name", "same_local_part",
                                                         "wrote_to_both", "both_wrote_to_me"}));
  EXPECT_EQ((*all)[1].survivor, p);
  EXPECT_EQ((*all)[1].contacts, std::vector<std::int64_t>{q});
  EXPECT_FLOAT_EQ((*all)[1].confidence, 0.70F);
}

// Scores add up in single precision: sums that reach 0.6 only as floats are candidates, and
// no score passes 0.95.
TEST_F(Merges, ScoresAddUpInSinglePrecisionToTheThreshold) {
  struct Side {
    std::string address;
    bool heard = false;  // one message from the address
    bool wrote = false;  // the user wrote to it
    bool book = false;
  };
  struct Case {
    std::string name;
    Side a;  // made first
    Side b;
    std::string company;  // of both, when given
    float confidence;     // 0: no candidate
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"Paul Roe",
       {"pr@gmail.com", false, true},
       {"roep@yahoo.com", false, true},
       "",
       0.6F,
       {"same_name", "wrote_to_both"}},
      {"Tom Ash",
       {"tomx@gmail.com", true},
       {"tomy@yahoo.com", false, true, true},
       "",
       0.6F,
       {"same_name", "name_in_address", "in_address_book"}},
      {"Ida Fay",
       {"if@gmail.com", true},
       {"fi@yahoo.com", true, false, true},
       "",
       0.6F,
       {"same_name", "both_wrote_to_me", "in_address_book"}},
      {"Ned Cox", {"nc@gmail.com", true}, {"cn@yahoo.com", true}, "", 0.0F, {}},
      {"Liv Orr",
       {"lo@kestrelworks.com", true},
       {"ol@kestrelworks.com", true},
       "Initech",
       0.8F,
       {"same_name", "same_company", "both_wrote_to_me", "same_domain"}},
      {"Eve Poe",
       {"evepoe@kestrelworks.com", true, true},
       {"eve.poe@kestrelworks.com", true, true},
       "Initech",
       0.95F,
       {"same_name", "same_local_part", "wrote_to_both", "same_company", "both_wrote_to_me",
        "same_domain"}},
      // The survivor's local part is taken as stored: a dotted one is not met by letters alone.
      {"Kim Lee",
       {"kim.lee@gmail.com", true, true},
       {"kimlee@yahoo.com", true, true},
       "",
       0.8F,
       {"same_name", "name_in_address", "wrote_to_both", "both_wrote_to_me"}},
  };
  std::map<std::int64_t, const Case*> by_contact;
  for (const auto& c : cases) {
    for (const Side* side : {&c.a, &c.b}) {
      const auto id = person(side->address, c.name);
      by_contact[id] = &c;
      if (side->heard) {
        letter({.from = side->address, .at = kNow - 10 * kEnrichDay, .thread = side->address});
      }
      if (side->wrote) sent(participant(side->address), 1, kNow - 5 * kEnrichDay);
      if (side->book) exec("UPDATE contact SET source='google' WHERE id=" + std::to_string(id));
      if (!c.company.empty()) {
        exec("UPDATE contact SET company='" + c.company + "' WHERE id=" + std::to_string(id));
      }
    }
  }
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  std::map<std::string, const enrich::MergeCandidate*> found;
  for (const auto& m : *all) found[by_contact.at(m.survivor)->name] = &m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = found.find(c.name);
    if (c.confidence == 0.0F) {
      EXPECT_EQ(it, found.end());
      continue;
    }
    ASSERT_NE(it, found.end());
    EXPECT_FLOAT_EQ(it->second->confidence, c.confidence);
    EXPECT_EQ(it->second->reasons, c.reasons);
  }
}

// A candidate stays within one context group: the survivor is known from exactly one, another
// side from the same group or from no account at all.
TEST_F(Merges, ACandidateStaysWithinOneContextGroup) {
  // Accounts 1 and 2 share a group; account 3 is in a group of its own.
  add_account(3);
  exec("INSERT INTO context_group(id, name) VALUES (90, 'work')");
  exec("UPDATE account SET context_group_id=(SELECT context_group_id FROM account WHERE id=1)");
  exec("UPDATE account SET context_group_id=90 WHERE id=3");
  const auto mailed = [&](const std::string& address, std::int64_t account) {
    letter({.account = account, .from = address, .at = kNow - 10 * kEnrichDay, .thread = address});
    sent(participant(address), 1, kNow - 5 * kEnrichDay);
  };
  // Sides in two groups.
  person("ann@gmail.com", "Ann Poe", 1);
  person("poe@yahoo.com", "Ann Poe", 3);
  mailed("ann@gmail.com", 1);
  mailed("poe@yahoo.com", 3);
  // The survivor known from both groups.
  person("cy@gmail.com", "Cy Orr", 1);
  person("orr@yahoo.com", "Cy Orr", 1);
  mailed("cy@gmail.com", 1);
  letter({.account = 3, .from = "cy@gmail.com", .at = kNow - 9 * kEnrichDay, .thread = "cy3"});
  mailed("orr@yahoo.com", 1);
  // Two accounts of one group.
  const auto dee = person("dee@gmail.com", "Dee Ray", 1);
  const auto ray = person("ray@yahoo.com", "Dee Ray", 2);
  mailed("dee@gmail.com", 1);
  mailed("ray@yahoo.com", 2);
  // The other side known from no account: it fits, and the survivor's account files it.
  const auto bea = person("bea@gmail.com", "Bea Fox", 2);
  const auto fox = person("fox@yahoo.com", "Bea Fox", 2);
  mailed("bea@gmail.com", 2);
  sent(participant("fox@yahoo.com"), 1, kNow - 5 * kEnrichDay);
  exec("UPDATE contact_address SET source_account_id=NULL WHERE contact_id=" + std::to_string(fox));
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  std::map<std::int64_t, std::pair<std::vector<std::int64_t>, std::int64_t>> got;
  for (const auto& m : *all) got[m.survivor] = {m.contacts, m.account};
  using Filed = std::pair<std::vector<std::int64_t>, std::int64_t>;
  EXPECT_EQ(got, (std::map<std::int64_t, Filed>{{dee, {{ray}, 2}}, {bea, {{fox}, 2}}}));
}

// The organisation test splits the names at any white space and at commas: a person named
// after the company on its own domain is the company, whatever space stands between the words.
TEST_F(Merges, AnOrganisationIsSeenWhateverSpaceSeparatesTheNames) {
  const struct {
    const char* separator;
    const char* company;
  } cases[] = {
      {" ", "acme"},   {"\u00A0", "zenith"}, {"\u3000", "orbit"},
      {"\t", "lumen"}, {",", "quarry"},      {"\u2007", "falcon"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("Bob") + c.separator + c.company;
    const std::string domain = std::string(c.company) + ".com";
    pair(name, "bob@" + domain, "robert@" + domain);
  }
  // Not named after its domain: examined as people.
  const auto [x, y] = pair("Bob Carter", "bob@kestrelworks.com", "robert@kestrelworks.com");
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0].survivor, x);
  EXPECT_EQ((*all)[0].contacts, std::vector<std::int64_t>{y});
}

// The organisation test's words count from three letters, reduced to letters as the label is,
// and the one domain is the registrable one, whatever host the addresses name.
TEST_F(Merges, AnOrganisationsNameWordCountsFromThreeLetters) {
  struct Case {
    std::string name;
    std::string a, b;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"Al Bergman", "al@alx.com", "berg@alx.com", true},
      {"Bob Bergman", "bob@bobx.com", "berg@bobx.com", false},
      {"Kay Van-Dyke", "kay@vandykelaw.com", "kvd@vandykelaw.com", false},
      {"Ed,Kayne Wu", "ed@wuedco.com", "kw@wuedco.com", true},
      {"Tim,Ross Ek", "tim@timberco.com", "re@timberco.com", false},
      {"Lou Fenn", "lou@mail.fennhaus.com", "lf@fennhaus.com", false},
  };
  std::map<std::int64_t, std::string> by_survivor;
  for (const auto& c : cases) {
    const auto [x, y] = pair(c.name, c.a, c.b);
    by_survivor[x] = c.name;
  }
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  std::set<std::string> found;
  for (const auto& m : *all) found.insert(by_survivor.at(m.survivor));
  for (const auto& c : cases) EXPECT_EQ(found.contains(c.name), c.candidate) << c.name;
}

// A candidate whose latest activity lies before its account's sync window is dropped; one at
// the window's first moment is kept.
TEST_F(Merges, ACandidateBeforeItsAccountsWindowIsDropped) {
  constexpr std::int64_t kMonth = 2'592'000'000;
  const auto x = person("gus.ek@gmail.com", "Gus Ek");
  const auto y = person("gusek@yahoo.com", "Gus Ek");
  letter({.from = "gus.ek@gmail.com", .at = kNow - 3 * kMonth, .thread = "g1"});
  letter({.from = "gusek@yahoo.com", .at = kNow - 2 * kMonth, .thread = "g2"});
  const std::pair<const char*, bool> cases[] = {{"0", true}, {"1", false}, {"2", true}};
  for (const auto& [months, kept] : cases) {
    SCOPED_TRACE(months);
    exec(std::string("UPDATE account SET sync_depth_months=") + months);
    auto all =
        look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
    ASSERT_THAT(all, IsOk());
    ASSERT_EQ(all->size(), kept ? 1U : 0U);
    if (kept) {
      EXPECT_EQ((*all)[0].survivor, x);
      EXPECT_EQ((*all)[0].contacts, std::vector<std::int64_t>{y});
      EXPECT_EQ((*all)[0].last_activity, kNow - 2 * kMonth);
    }
  }
}

// Sent counts whose sum passes 64 bits still count as mail the user sent, and fail no pass.
TEST_F(Merges, SentCountsPast64BitsStillYieldTheCandidate) {
  const auto [x, y] = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  exec(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) VALUES "
      "(2, " +
      std::to_string(participant("janedoe@gmail.com")) + ", 1, 1, 9223372036854775807)");
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0].survivor, x);
  EXPECT_EQ((*all)[0].contacts, std::vector<std::int64_t>{y});
}

TEST_F(Merges, AnAddressHeardFromOnlyInBulkJoinsNoMergeUntilPersonalMailCounts) {
  // Kim writes from a personal address; the other Kim contact's address only ever sent list
  // mail and was never written to, so its local part says nothing of a person.
  const auto kim = person("kim.lee@gmail.com", "Kim Lee");
  const auto bulk = person("kimlee@yahoo.com", "Kim Lee");
  letter({.from = "kim.lee@gmail.com", .at = kNow - 10 * kEnrichDay, .thread = "k1"});
  sent(participant("kim.lee@gmail.com"), 1, kNow - 5 * kEnrichDay);
  for (int i = 0; i < 2; ++i) {
    const auto m =
        letter({.from = "kimlee@yahoo.com", .at = kNow - (20 + i) * kEnrichDay, .thread = "b"});
    exec("UPDATE message SET list_id = 'news.example' WHERE id = " + std::to_string(m));
  }
  auto candidates = [&] {
    auto all =
        look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
    EXPECT_THAT(all, IsOk());
    return all ? *all : std::vector<enrich::MergeCandidate>{};
  };
  EXPECT_TRUE(candidates().empty());
  // One personal letter of theirs that retention trimmed is enough; the contact with more
  // mail survives.
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
      "internal_at, personal) SELECT 1, 'trimmed', id, " +
      std::to_string(kNow - 30 * kEnrichDay) +
      ", 0, 1 FROM participant WHERE value_norm = "
      "'kimlee@yahoo.com'");
  const auto found = candidates();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].survivor, bulk);
  EXPECT_EQ(found[0].contacts, std::vector<std::int64_t>{kim});
}

// Groups that never give a candidate, beside ones at the edge that do: one Gmail mailbox,
// more than four active people, the user's own name, a name that is its address's domain.
TEST_F(Merges, GroupsAtTheEdgesOfTheChecks) {
  const auto active = [&](const std::string& name, const std::string& address) {
    const auto c = person(address, name);
    letter({.from = address, .at = kNow - 10 * kEnrichDay, .thread = address});
    sent(participant(address), 1, kNow - 5 * kEnrichDay);
    return c;
  };
  // One mailbox, dots and a tag apart.
  pair("Gil Moss", "gil.moss@gmail.com", "gilmoss+news@googlemail.com");
  // Five active people of six: none; four active: one candidate of three contacts.
  for (int i = 1; i <= 5; ++i) active("Ola Berg", "ola" + std::to_string(i) + "@yahoo.com");
  person("ola6@yahoo.com", "Ola Berg");
  std::vector<std::int64_t> pia;
  for (int i = 1; i <= 4; ++i) {
    pia.push_back(active("Pia Lund", "pia" + std::to_string(i) + "@yahoo.com"));
  }
  // The user's own name, however spelled.
  exec("UPDATE account SET display_name='RITA  hall' WHERE id=1");
  pair("Rita Hall", "rita@gmail.com", "hall@yahoo.com");
  // A name that is the first label of its own domain: that person drops out.
  pair("Jo Kestrel", "jo@jokestrel.com", "jo.k@gmail.com");
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0].survivor, pia[0]);
  EXPECT_EQ((*all)[0].contacts, (std::vector<std::int64_t>{pia[1], pia[2], pia[3]}));
  EXPECT_EQ((*all)[0].reasons,
            (std::vector<std::string>{"same_name", "name_in_address", "wrote_to_both",
                                      "both_wrote_to_me", "same_domain"}));
}

// The survivor's order (Google, then manual, then the rest; more mail; the older contact)
// with the first active person moved to the front, and the one-sided activity rule: an
// inactive side pairs only when it is in the address book and the active side is not and has
// written to the user. "Recent" is a send row of count 0: inside the year, yet no activity.
TEST_F(Merges, TheSurvivorOrderAndTheOneSidedActivityRule) {
  struct Side {
    std::string address;
    std::string source = "derived";
    int heard = 0;  // messages from the address
    int wrote = 0;  // sends to it
    bool recent = false;
  };
  struct Case {
    std::string name;
    std::vector<Side> sides;  // made in this order
    int survivor;             // index into sides; -1: no candidate
    std::vector<int> joined;  // indices
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"Ann Lee",
       {{"annlee@outlook.com", "google", 0, 0, true}, {"ann.lee@yahoo.com", "derived", 1}},
       0,
       {1},
       {"same_name", "same_local_part", "in_address_book"}},
      // The active side only wrote to: it has no received message.
      {"Ben Lee",
       {{"benlee@outlook.com", "google", 0, 0, true}, {"ben.lee@yahoo.com", "derived", 0, 1}},
       -1},
      // The active side is in the address book itself.
      {"Cat Lee",
       {{"catlee@outlook.com", "google", 0, 0, true}, {"cat.lee@yahoo.com", "google", 1}},
       -1},
      // The inactive side is not in the address book.
      {"Dan Lee",
       {{"danlee@outlook.com", "manual", 0, 0, true}, {"dan.lee@yahoo.com", "derived", 1}},
       -1},
      // A Google contact beats a manual one with more mail.
      {"Bo Ek",
       {{"bo.ek@yahoo.com", "manual", 3}, {"boek@outlook.com", "google", 1}},
       1,
       {0},
       {"same_name", "same_local_part", "both_wrote_to_me", "in_address_book"}},
      // Of two derived contacts the one with more mail survives; on equal mail the older.
      {"Cy Orr",
       {{"cy.orr@yahoo.com", "derived", 1}, {"cyorr@outlook.com", "derived", 3}},
       1,
       {0},
       {"same_name", "same_local_part", "both_wrote_to_me"}},
      {"Dee Ray",
       {{"deeray@outlook.com", "derived", 2}, {"dee.ray@yahoo.com", "derived", 2}},
       0,
       {1},
       {"same_name", "same_local_part", "both_wrote_to_me"}},
      // The first in order is not active while two are: the first active one survives.
      {"Eve Ann",
       {{"eve.ann@outlook.com", "google", 0, 0, true},
        {"eveann@yahoo.com", "derived", 2},
        {"eve.ann@hotmail.com", "derived", 1}},
       1,
       {0, 2},
       {"same_name", "same_local_part", "in_address_book", "both_wrote_to_me"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids;
    for (const auto& side : c.sides) {
      const auto id = person(side.address, c.name);
      ids.push_back(id);
      exec("UPDATE contact SET source='" + side.source + "' WHERE id=" + std::to_string(id));
      for (int i = 0; i < side.heard; ++i) {
        letter({.from = side.address, .at = kNow - (10 + i) * kEnrichDay, .thread = side.address});
      }
      if (side.wrote > 0 || side.recent) {
        sent(participant(side.address), side.wrote, kNow - 5 * kEnrichDay);
      }
    }
    auto got = look([&](const store::Connection& conn) {
      return enrich::group_candidate(conn, ids, {}, kNow - 365 * kEnrichDay, {});
    });
    ASSERT_THAT(got, IsOk());
    if (c.survivor < 0) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->survivor, ids[static_cast<std::size_t>(c.survivor)]);
    std::vector<std::int64_t> joined;
    for (int i : c.joined) joined.push_back(ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ((*got)->contacts, joined);
    EXPECT_EQ((*got)->reasons, c.reasons);
  }
}

// A contact already proposed into the survivor joins again only as an allowed pair.
TEST_F(Merges, AProposedContactJoinsOnlyAsAnAllowedPair) {
  const auto [x, y] = pair("Cal Dunn", "cal@gmail.com", "dunn@yahoo.com");
  exec("UPDATE contact SET provenance_json='{\"proposed\":[" + std::to_string(x) +
       "]}' WHERE id=" + std::to_string(y));
  struct Case {
    enrich::AllowedPairs allowed;
    bool found;
  };
  const std::vector<Case> cases = {
      {{}, false}, {{{x, y}}, false}, {{{y, x}}, true}, {{{y, x + y + 1}}, false}};
  for (const auto& c : cases) {
    auto got = look([&](const store::Connection& conn) {
      return enrich::group_candidate(conn, {x, y}, {}, kNow - 365 * kEnrichDay, c.allowed);
    });
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->has_value(), c.found);
    if (*got) {
      EXPECT_EQ((*got)->survivor, x);
      EXPECT_EQ((*got)->contacts, std::vector<std::int64_t>{y});
    }
  }
}

TEST_F(Merges, AContactOnTheAddressesOfTwoOthersFoldsThemIntoOnePerson) {
  // Manual contacts rank first: Wes (most mail) survives; Xia and Yan come next, each on an
  // address of her own, and the derived contact on both addresses joins them into one person,
  // who is scored against Wes as one side.
  const auto w = person("wes.ann@gmail.com", "Ann Bell");
  const auto x = person("xia@yahoo.com", "Ann Bell");
  const auto y = person("yan@outlook.com", "Ann Bell");
  const auto z = person("zed@hotmail.com", "Ann Bell");
  exec("UPDATE contact SET source='manual' WHERE id IN (" + std::to_string(w) + ", " +
       std::to_string(x) + ", " + std::to_string(y) + ")");
  for (const auto& address : {"xia@yahoo.com", "yan@outlook.com"}) {
    exec(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
        "VALUES (" +
        std::to_string(z) + ", " + std::to_string(participant(address)) + ", 0, 1)");
  }
  const std::pair<std::string, int> mail[] = {
      {"wes.ann@gmail.com", 6}, {"xia@yahoo.com", 3}, {"yan@outlook.com", 2}};
  for (const auto& [address, count] : mail) {
    for (int i = 0; i < count; ++i) {
      letter({.from = address, .at = kNow - (10 + i) * kEnrichDay, .thread = address});
    }
    sent(participant(address), 1, kNow - 5 * kEnrichDay);
  }
  auto all =
      look([&](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0].survivor, w);
  EXPECT_EQ((*all)[0].contacts, (std::vector<std::int64_t>{x, y, z}));
  EXPECT_FLOAT_EQ((*all)[0].confidence, 0.70F);
}

TEST_F(Merges, SuggestionsAreFiledKeptAndExpiredAndTheVersionMovesToFour) {
  const auto [x, y] = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  EXPECT_THAT(look([](const store::Connection& c) { return enrich::dedup_version(c); }),
              ::testing::Optional(0));
  auto first = dedup();
  EXPECT_EQ(first.proposed, 1U);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE kind='contact_merge' AND status='pending'"),
            1);
  EXPECT_EQ(text("SELECT why FROM suggestion"), "Same name on different addresses");
  EXPECT_EQ(n("SELECT source_version FROM suggestion"), 7);
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE key='runtime.peopleDedupVersion'"), "4");
  EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(y)),
            R"({"merge_why":{")" + std::to_string(x) +
                R"(":["same_name","same_local_part","wrote_to_both","both_wrote_to_me"]},)"
                R"("proposed":[)" +
                std::to_string(x) + "]}");
  // Again: the same merge stays pending with fresh notes and is not filed twice.
  auto second = dedup();
  EXPECT_EQ(second.proposed, 0U);
  EXPECT_EQ(second.expired, 0U);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion"), 1);
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.proposed') FROM contact WHERE id=" +
                 std::to_string(y)),
            "[" + std::to_string(x) + "]");
  // A third Jane joins: the old suggestion expires, the new one is filed.
  person("jd@outlook.com", "Jane Doe");
  letter({.from = "jd@outlook.com", .at = kNow - 3 * kEnrichDay, .thread = "jd"});
  sent(participant("jd@outlook.com"), 1, kNow - 2 * kEnrichDay);
  auto third = dedup();
  EXPECT_EQ(third.expired, 1U);
  EXPECT_EQ(third.proposed, 1U);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='expired' AND decided_at=" +
              std::to_string(kNow)),
            1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending'"), 1);
  // The survivor of a pending merge merged elsewhere: that merge no longer holds.
  exec("UPDATE contact SET merged_into=" + std::to_string(y) + " WHERE id=" + std::to_string(x));
  dedup();
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending' AND params_json LIKE "
              "'%\"into\":" +
              std::to_string(x) + "%'"),
            0);
  // A suggestion not of the target form is never touched.
  exec(
      "INSERT INTO suggestion(account_id, kind, params_json, why, confidence, source_version, "
      "status, action_id, created_at) VALUES (1, 'contact_merge', '{}', 'x', 0.5, 0, 'pending', "
      "'nope', 0)");
  dedup();
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending' AND action_id='nope'"), 1);
}

// Expiring a merge takes its survivor out of the notes of a document that reads as an object
// (every copy in "proposed", its key in "merge_why", the owner's members kept); any other
// document, or none, stays as it was.
TEST_F(Merges, AnExpiredMergeWithdrawsItsNotesOnlyFromAnObject) {
  const auto w = person("w1@example.org", "Solo One");
  const auto v = person("v2@example.org", "Other Two");
  const std::string s = std::to_string(v);
  struct Case {
    std::string stored;  // SQL literal
    std::string want;
  };
  std::vector<Case> cases = {
      {R"('{"k":1,"merge_why":{")" + s + R"(":["same_name"],"9":["x"]},"proposed":[)" + s + "," +
           s + ",9]}'",
       R"({"k":1,"merge_why":{"9":["x"]},"proposed":[9]})"},
      {"'[" + s + "]'", "[" + s + "]"},
      {"'{\"proposed\":" + s + "'", "{\"proposed\":" + s},
      {R"('{"proposed":")" + s + R"("}')", R"({"proposed":")" + s + R"("})"},
      {"NULL", "<none>"},
  };
  // Nor is a document that is no JSON text, though a document parser would take it.
  for (auto& d : ::orvel::testing::not_json_copies(R"({"k":1,"merge_why":{")" + s +
                                                   R"(":["same_name"]},"proposed":[)" + s + "]}")) {
    cases.push_back({::orvel::testing::sql_text(d.text), d.text});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec("DELETE FROM suggestion");
    enrich::MergeProposal p;
    p.account = 1;
    p.contacts = {w};
    p.into = v;
    p.why = std::string(enrich::kSameNameWhy);
    p.confidence = 0.8F;
    p.source_version = 1;
    ASSERT_THAT(tx([&](store::WriteTx& t) { return hook_(t, p); }), IsOk());
    exec("UPDATE contact SET provenance_json=" + c.stored + " WHERE id=" + std::to_string(w));
    EXPECT_EQ(dedup().expired, 1U);
    EXPECT_EQ(text("SELECT status FROM suggestion"), "expired");
    EXPECT_EQ(text("SELECT provenance_json FROM contact WHERE id=" + std::to_string(w)), c.want);
  }
}

// The reasons of a proposal go into a "merge_why" object, made when the member is absent; a
// member of any other kind, null included, is the owner's and stays as it was.
TEST_F(Merges, TheReasonsNoteIsWrittenOnlyIntoAnObject) {
  const auto [x, y] = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  const struct {
    const char* stored;
    const char* want;
  } cases[] = {
      {"{}", "object"},
      {R"({"merge_why":{}})", "object"},
      {R"({"merge_why":null})", "null"},
      {R"({"merge_why":[1]})", "array"},
      {R"({"merge_why":5})", "integer"},
  };
  for (const auto& k : cases) {
    exec("DELETE FROM suggestion");
    exec("UPDATE contact SET provenance_json='" + std::string(k.stored) +
         "' WHERE id=" + std::to_string(y));
    EXPECT_EQ(dedup().proposed, 1U) << k.stored;
    EXPECT_EQ(text("SELECT json_type(provenance_json, '$.merge_why') FROM contact WHERE id=" +
                   std::to_string(y)),
              k.want)
        << k.stored;
    EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.proposed') FROM contact WHERE id=" +
                   std::to_string(y)),
              "[" + std::to_string(x) + "]")
        << k.stored;
  }
}

// The stored version is read as a signed decimal integer; anything else counts as 0.
TEST_F(Merges, TheDedupVersionReadsASignedDecimalAndOtherTextAsZero) {
  const struct {
    const char* stored;
    std::int64_t want;
  } cases[] = {
      {"4", 4}, {"+4", 4}, {"-1", -1}, {"3", 3}, {" 4", 0}, {"4.0", 0}, {"x", 0}, {"", 0},
  };
  for (const auto& k : cases) {
    exec("DELETE FROM setting WHERE key='runtime.peopleDedupVersion'");
    exec(std::string("INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
                     "'runtime.peopleDedupVersion', '") +
         k.stored + "', 0)");
    EXPECT_THAT(look([](const store::Connection& c) { return enrich::dedup_version(c); }),
                ::testing::Optional(k.want))
        << k.stored;
  }
}

TEST_F(Merges, TheJobSubjectsAndTheDedupVersion) {
  pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  const auto mail = letter({.from = "janedoe@gmail.com", .at = kNow - kEnrichDay, .thread = "now"});
  const auto run = [&](const std::string& subject) {
    enrich::RunReport report;
    auto r = tx([&](store::WriteTx& t) {
      return enrich::run_gated(t, subject, mail, hook_, gate_, report);
    });
    return r ? std::optional(report) : std::nullopt;
  };
  for (const std::string bad : {"contact:",
                                "contact:+",
                                "contact:12a",
                                "contact:99999999999999999999",
                                "ALL",
                                "all ",
                                "remote:",
                                "remote:-",
                                "x",
                                "contact:9223372036854775808",
                                "contact:-9223372036854775809",
                                "contact: 5",
                                "contact:5\u00a0",
                                "contact:\u0663",
                                "contact:\uff15",
                                "Contact:5",
                                "contact:5\t",
                                "remote:+",
                                "remote:1.0",
                                "all\u3000",
                                "contact:+-5"}) {
    enrich::RunReport report;
    EXPECT_THAT(
        tx([&](store::WriteTx& t) { return enrich::run_gated(t, bad, 0, hook_, gate_, report); }),
        Fails(ErrorCode::kValidationFailed, "bad job subject"))
        << bad;
  }
  // "4" stored as a JSON string counts as 0: the pass runs and stores the number 4.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'runtime.peopleDedupVersion', '\"4\"', 0)");
  auto one = run("contact:+" + std::to_string(contact_of(participant("janedoe@gmail.com"))));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->contacts, 1U);
  EXPECT_EQ(one->proposed, 1U);
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE key='runtime.peopleDedupVersion'"), "4");
  // A negative id names no contact and does nothing; the range's ends are ids too.
  for (const std::string nobody :
       {"contact:-5", "contact:9223372036854775807", "contact:-9223372036854775808",
        "remote:9223372036854775807", "remote:-0"}) {
    auto none = run(nobody);
    ASSERT_TRUE(none) << nobody;
    EXPECT_EQ(none->contacts, 0U) << nobody;
  }
  auto all = run("all");
  ASSERT_TRUE(all);
  EXPECT_GE(all->contacts, 2U);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending'"), 1);
}

// A one-contact job runs the dedup pass before the contact while the stored version, read as
// a signed decimal (any other text 0), is 3 or less; the pass stores 4.
TEST_F(Merges, AOneContactJobRunsTheDedupPassUpToVersionThree) {
  const struct {
    const char* stored;
    const char* after;
  } cases[] = {
      {"3", "4"},
      {"+3", "4"},
      {"-9223372036854775808", "4"},
      {"9223372036854775808", "4"},
      {"\"4\"", "4"},
      {"5", "5"},
      {"+5", "+5"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM setting WHERE key='runtime.peopleDedupVersion'");
    exec(std::string("INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
                     "'runtime.peopleDedupVersion', '") +
         c.stored + "', 0)");
    enrich::RunReport report;
    EXPECT_THAT(tx([&](store::WriteTx& t) {
                  return enrich::run_gated(t, "contact:-1", 0, hook_, gate_, report);
                }),
                IsOk());
    EXPECT_EQ(text("SELECT value_json FROM setting WHERE key='runtime.peopleDedupVersion'"),
              c.after)
        << c.stored;
  }
}

// What an "all" job leaves behind: the suggestions, the contacts' fields and notes, the
// lookalike marks and the dedup version.
std::string book_state(const store::Connection& c) {
  auto v = c.query_text(
      "SELECT json_array((SELECT json_group_array(json_array(id, status, params_json, "
      "action_id, why, confidence, source_version, decided_at)) FROM (SELECT * FROM suggestion "
      "ORDER BY id)), (SELECT json_group_array(json_array(id, name, company, title, "
      "provenance_json, merged_into)) FROM (SELECT * FROM contact ORDER BY id)), (SELECT "
      "json_group_array(json_array(participant_id, lookalike, lookalike_of)) FROM (SELECT * FROM "
      "sender_policy ORDER BY participant_id)), (SELECT value_json FROM setting WHERE "
      "key='runtime.peopleDedupVersion'))");
  return v && *v ? **v : "";
}

class WholeBook : public Merges {
 protected:
  // Two merges to find, one rule-based pending merge that still holds and one that no longer
  // does, and a contact whose signature fills its blank title and company.
  WholeBook() {
    std::tie(jane_, jane2_) = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
    std::tie(paul_, paul2_) = pair("Paul Roe", "pr@gmail.com", "roep@yahoo.com");
    const auto [kim, kim2] = pair("Kim Lee", "kim@gmail.com", "kimlee@yahoo.com");
    EXPECT_EQ(dedup().proposed, 3U);
    exec("UPDATE contact SET name='Kimberly Lee' WHERE id=" + std::to_string(kim2));
    exec("DELETE FROM suggestion WHERE params_json LIKE '%\"into\":" + std::to_string(jane_) +
         "%'");
    exec("UPDATE contact SET provenance_json='{}' WHERE id=" + std::to_string(jane2_));
    exec("DELETE FROM setting WHERE key='runtime.peopleDedupVersion'");
    const auto signer = person("ann@example.org", "Ann Example");
    (void)signer;
    signed_mail("ann@example.org", "Best regards,\nAnn Example\nHead of Research\nExample GmbH",
                kNow - 2 * kEnrichDay);
  }

  enrich::StillCurrent always_ = [](store::WriteTx&) -> Result<bool> { return true; };
  std::int64_t jane_ = 0, jane2_ = 0, paul_ = 0, paul2_ = 0;
};

TEST_F(WholeBook, InShortTransactionsItEndsAsTheOneTransactionWould) {
  // The whole book in one transaction, looked at and rolled back.
  std::string whole;
  enrich::RunReport in_one;
  auto rolled = tx([&](store::WriteTx& t) -> Result<void> {
    ORVEL_TRY_VOID(enrich::run_gated(t, "all", 9, hook_, gate_, in_one));
    whole = book_state(t.conn());
    return std::unexpected(ApiError(ErrorCode::kInternal, "rolled back"));
  });
  ASSERT_THAT(rolled, Fails(ErrorCode::kInternal, "rolled back"));
  ASSERT_NE(whole, look([](const store::Connection& c) -> Result<std::string> {
                     return book_state(c);
                   }).value_or(""));
  enrich::RunReport in_steps;
  ASSERT_THAT(enrich::run_book(db(), 9, hook_, gate_, always_, in_steps), IsOk());
  EXPECT_EQ(in_steps, in_one);
  EXPECT_EQ(in_steps.proposed, 1U) << "Jane's merge again";
  EXPECT_EQ(in_steps.expired, 1U) << "Kim's no longer holds";
  EXPECT_EQ(in_steps.enriched, 1U);
  EXPECT_EQ(look([](const store::Connection& c) -> Result<std::string> { return book_state(c); }),
            whole);
}

TEST_F(WholeBook, APlanThatWentStaleWritesNothing) {
  auto plan = look([](const store::Connection& c) { return enrich::plan_dedup(c, kNow); });
  ASSERT_THAT(plan, IsOk());
  ASSERT_EQ(plan->candidates.size(), 2U) << "Jane's and Paul's (pending, set aside)";
  const std::string j2 = std::to_string(jane2_);
  const std::string before = look([](const store::Connection& c) -> Result<std::string> {
                               return book_state(c);
                             }).value_or("");
  struct Case {
    const char* what;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"renamed", "UPDATE contact SET name='Janet Doe' WHERE id=" + j2},
      {"merged away",
       "UPDATE contact SET merged_into=" + std::to_string(jane_) + " WHERE id=" + j2},
      {"edited", "UPDATE contact SET updated_at=updated_at+1 WHERE id=" + j2},
      {"noted", "UPDATE contact SET provenance_json='{\"proposed\":[1]}' WHERE id=" + j2},
      {"a pending merge decided",
       "UPDATE suggestion SET status='accepted' WHERE id=(SELECT MIN(id) FROM suggestion WHERE "
       "status='pending')"},
      {"a merge filed",
       "INSERT INTO suggestion(account_id, kind, params_json, why, confidence, "
       "source_version, status, action_id, created_at) SELECT 1, kind, "
       "params_json, why, confidence, 0, 'pending', action_id, 0 FROM "
       "suggestion WHERE status='pending' LIMIT 1"},
      {"unchanged", "SELECT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool committed = true;
    std::string after;
    // The change and the commit in one transaction, rolled back afterwards.
    auto r = tx([&](store::WriteTx& t) -> Result<void> {
      if (auto done = t.conn().exec(c.sql); !done) return std::unexpected(db::sql(done.error()));
      const std::string changed = book_state(t.conn());
      enrich::RunReport report;
      ORVEL_TRY(committed, enrich::commit_dedup(t, *plan, 9, hook_, gate_, report));
      after = book_state(t.conn());
      if (!committed) {
        EXPECT_EQ(after, changed) << "nothing written";
      }
      return std::unexpected(ApiError(ErrorCode::kInternal, "rolled back"));
    });
    ASSERT_THAT(r, Fails(ErrorCode::kInternal, "rolled back"));
    EXPECT_EQ(committed, std::string_view(c.what) == "unchanged");
    if (committed) {
      EXPECT_THAT(after, ::testing::HasSubstr(R"(,"4"])")) << "the version stored";
    }
  }
  EXPECT_EQ(look([](const store::Connection& c) -> Result<std::string> { return book_state(c); }),
            before);
}

TEST_F(WholeBook, AContactChangingUnderEveryPlanEndsWithThePassInTheWriter) {
  // Every write transaction of the job edits Jane's other contact first, so no plan holds.
  int transactions = 0;
  const enrich::StillCurrent busy = [&](store::WriteTx& t) -> Result<bool> {
    ++transactions;
    if (auto done = t.conn().exec("UPDATE contact SET updated_at=updated_at+1 WHERE id=" +
                                  std::to_string(jane2_));
        !done) {
      return std::unexpected(db::sql(done.error()));
    }
    return true;
  };
  enrich::RunReport report;
  ASSERT_THAT(enrich::run_book(db(), 9, hook_, gate_, busy, report), IsOk());
  EXPECT_EQ(report.proposed, 1U);
  EXPECT_EQ(report.expired, 1U);
  EXPECT_GE(transactions, 6) << "three plans tried, then the pass";
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending'"), 2);
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE key='runtime.peopleDedupVersion'"), "4");
}

TEST_F(WholeBook, AJobNoLongerCurrentWritesNothing) {
  const std::string before = look([](const store::Connection& c) -> Result<std::string> {
                               return book_state(c);
                             }).value_or("");
  const enrich::StillCurrent gone = [](store::WriteTx&) -> Result<bool> { return false; };
  enrich::RunReport report;
  ASSERT_THAT(enrich::run_book(db(), 9, hook_, gate_, gone, report), IsOk());
  EXPECT_EQ(report, enrich::RunReport{});
  EXPECT_EQ(look([](const store::Connection& c) -> Result<std::string> { return book_state(c); }),
            before);
}

// The check of one contact's group read before its write ends as the check read inside the
// write; when a row it rests on changed in between, it writes nothing from the plan and the
// check is read again in the writer.
TEST_F(Merges, TheContactCheckReadBeforeItsWriteEndsAsTheCheckInTheWriter) {
  const auto [x, y] = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  EXPECT_EQ(dedup().proposed, 1U);
  // A third Jane: the pending merge of two no longer is the group's candidate.
  const auto z = person("jd@outlook.com", "Jane Doe");
  letter({.from = "jd@outlook.com", .at = kNow - 3 * kEnrichDay, .thread = "jd"});
  sent(participant("jd@outlook.com"), 1, kNow - 2 * kEnrichDay);
  auto plan =
      look([&](const store::Connection& c) { return enrich::plan_merge_for_contact(c, y, kNow); });
  ASSERT_THAT(plan, IsOk());
  ASSERT_TRUE(plan->candidate);
  ASSERT_EQ(plan->pending.size(), 1U);
  const auto id = [](std::int64_t v) { return std::to_string(v); };
  struct Case {
    const char* what;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"unchanged", "SELECT 1"},
      {"the contact edited", "UPDATE contact SET updated_at=updated_at+1 WHERE id=" + id(y)},
      {"another of the group renamed", "UPDATE contact SET name='Janet Doe' WHERE id=" + id(z)},
      {"another of the group noted",
       "UPDATE contact SET provenance_json='{\"proposed\":[1]}' WHERE id=" + id(x)},
      {"the pending merge decided", "UPDATE suggestion SET status='accepted'"},
      {"a merge filed",
       "INSERT INTO suggestion(account_id, kind, params_json, why, confidence, source_version, "
       "status, action_id, created_at) SELECT 1, kind, params_json, why, confidence, 0, "
       "'pending', action_id, 0 FROM suggestion LIMIT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each run: the change, then the check, looked at and rolled back.
    const auto run = [&](const enrich::ContactMergePlan* planned, bool* committed) {
      std::string state;
      enrich::RunReport report;
      auto r = tx([&](store::WriteTx& t) -> Result<void> {
        if (auto done = t.conn().exec(c.sql); !done) {
          return std::unexpected(db::sql(done.error()));
        }
        if (committed != nullptr) {
          const std::string changed = book_state(t.conn());
          enrich::RunReport unused;
          ORVEL_TRY(*committed, enrich::commit_merge_for_contact(t, *planned, 9, hook_, unused));
          if (!*committed) {
            EXPECT_EQ(book_state(t.conn()), changed) << "nothing written from the plan";
          }
          return std::unexpected(ApiError(ErrorCode::kInternal, "rolled back"));
        }
        ORVEL_TRY_VOID(enrich::merge_for_contact(t, y, 9, hook_, report, planned));
        state = book_state(t.conn());
        return std::unexpected(ApiError(ErrorCode::kInternal, "rolled back"));
      });
      EXPECT_THAT(r, Fails(ErrorCode::kInternal, "rolled back"));
      return std::pair(state, report);
    };
    bool committed = false;
    (void)run(&*plan, &committed);
    EXPECT_EQ(committed, std::string_view(c.what) == "unchanged");
    const auto in_writer = run(nullptr, nullptr);
    EXPECT_EQ(run(&*plan, nullptr), in_writer);
    if (std::string_view(c.what) == "unchanged") {
      EXPECT_EQ(in_writer.second.expired, 1U);
      EXPECT_EQ(in_writer.second.proposed, 1U);
    }
  }
}

// The check after one contact: the group's own pending merge stays and nothing is filed
// again; a group that yields no candidate expires nothing.
TEST_F(Merges, TheContactCheckKeepsTheGroupsOwnMergeAndWithoutACandidateExpiresNothing) {
  const auto y = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com").second;
  ASSERT_EQ(dedup().proposed, 1U);
  const auto check = [&] {
    enrich::RunReport report;
    EXPECT_THAT(tx([&](store::WriteTx& t) {
                  return enrich::merge_for_contact(t, y, 9, hook_, report, nullptr);
                }),
                IsOk());
    return std::pair(report.expired, report.proposed);
  };
  const std::string pending = "SELECT COUNT(*) FROM suggestion WHERE status='pending'";
  EXPECT_EQ(check(), std::pair(std::uint64_t{0}, std::uint64_t{0})) << "the same merge";
  EXPECT_EQ(n(pending), 1);
  // All of the group's mail more than a year old: no candidate.
  const std::string back = std::to_string(400 * kEnrichDay);
  exec("UPDATE message SET sent_at=sent_at-" + back + ", internal_at=internal_at-" + back);
  exec("UPDATE sent_recipient SET first_at=first_at-" + back + ", last_at=last_at-" + back);
  auto quiet =
      look([&](const store::Connection& c) { return enrich::plan_merge_for_contact(c, y, kNow); });
  ASSERT_THAT(quiet, IsOk());
  ASSERT_FALSE(quiet->candidate);
  ASSERT_EQ(quiet->pending.size(), 1U);
  EXPECT_EQ(check(), std::pair(std::uint64_t{0}, std::uint64_t{0})) << "no candidate";
  EXPECT_EQ(n(pending), 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion"), 1);
}

// Pending merges the pass retires whoever proposed them: all-service ones, overlapping ones
// (rule-based and older first), and the model's with a stale or organisation-like contact.
TEST_F(Merges, UnfitPendingMergesAreRetired) {
  const std::string model_why = "AI: likely the same person on another address";
  auto file = [&](std::int64_t into, std::vector<std::int64_t> others, const std::string& why) {
    enrich::MergeProposal p;
    p.account = 1;
    p.contacts = std::move(others);
    p.into = into;
    p.why = why;
    p.confidence = 0.8F;
    p.source_version = 1;
    EXPECT_THAT(tx([&](store::WriteTx& t) { return hook_(t, p); }), IsOk());
    return n("SELECT MAX(id) FROM suggestion");
  };
  auto active = [&](const std::string& address, const std::string& name, std::int64_t at) {
    const auto c = person(address, name);
    letter({.from = address, .at = at, .thread = address});
    return c;
  };
  auto status = [&](std::int64_t id) {
    return text("SELECT status FROM suggestion WHERE id=" + std::to_string(id));
  };
  const auto ann = active("ann.lee@gmail.com", "Ann Lee", kNow - 10 * kEnrichDay);
  const auto annie = active("annie.l@yahoo.com", "Annie L", kNow - 12 * kEnrichDay);
  const auto anna = active("anna.lee@fastmail.com", "Anna Lee", kNow - 14 * kEnrichDay);
  const auto old = active("a.lee@aol.com", "A Lee", kNow - 400 * kEnrichDay);
  const auto acme = active("bob@acme.com", "Acme", kNow - 3 * kEnrichDay);
  const auto bot1 = active("noreply@github.com", "GitHub", kNow - kEnrichDay);
  const auto bot2 = active("notifications@gitlab.com", "GitLab", kNow - kEnrichDay);
  const auto thomas = active("t.hay@outlook.com", "Thomas Hay", kNow - 5 * kEnrichDay);
  // A pair the search finds: its rule-based merge holds.
  const auto [tom, tom2] = pair("Tom Hay", "tom.hay@gmail.com", "tomhay@yahoo.com");

  const auto older_model = file(thomas, {tom2}, model_why);
  const auto kept = file(ann, {annie}, model_why);
  const auto newer_model = file(anna, {annie}, model_why);
  const auto stale = file(ann, {old}, model_why);
  const auto organisation = file(anna, {acme}, model_why);
  const auto service = file(bot1, {bot2}, model_why);
  const auto rule = file(tom, {tom2}, std::string(enrich::kSameNameWhy));

  const auto report = dedup();
  EXPECT_EQ(status(rule), "pending") << "the search still finds it";
  EXPECT_EQ(status(older_model), "expired") << "a rule-based merge claims Tom first";
  EXPECT_EQ(status(kept), "pending");
  EXPECT_EQ(status(newer_model), "expired") << "the older merge claims Annie";
  EXPECT_EQ(status(stale), "expired") << "no mail within a year";
  EXPECT_EQ(status(organisation), "expired") << "named like its domain";
  EXPECT_EQ(status(service), "expired") << "service addresses alone";
  EXPECT_EQ(report.expired, 5U);
  EXPECT_EQ(report.proposed, 0U);
}

// A model-proposed merge goes stale when its contact's latest activity is more than a year
// old; mail deleted or sent to nobody counted is no activity at all.
TEST_F(Merges, AModelsMergeIsStaleOnlyPastAYearOfActivity) {
  constexpr std::int64_t kYear = 365 * kEnrichDay;
  const struct {
    const char* name;
    std::int64_t mail_at;  // 0: none
    bool deleted;
    std::int64_t sent_count;
    std::int64_t sent_at;
    // A retained archive row: its internal time (0: none kept) and its sent time; none at all
    // when both are 0.
    std::int64_t archive_internal;
    std::int64_t archive_sent;
    const char* status;
  } cases[] = {
      {"Bea Moss", kNow - kYear, false, 0, 0, 0, 0, "pending"},
      {"Cid Park", kNow - kYear - 1, false, 0, 0, 0, 0, "expired"},
      {"Dot Rye", 0, false, 1, kNow - kYear - 1, 0, 0, "expired"},
      {"Eve Stone", 0, false, 1, kNow - kYear, 0, 0, "pending"},
      {"Fay Tull", 0, false, 0, kNow - 400 * kEnrichDay, 0, 0, "pending"},
      {"Gus Urban", kNow - 400 * kEnrichDay, true, 0, 0, 0, 0, "pending"},
      {"Hal Voss", kNow - 400 * kEnrichDay, false, 1, kNow - kEnrichDay, 0, 0, "pending"},
      // An archive row counts by its internal time when above 0, else by its sent time.
      {"Ida West", 0, false, 0, 0, 0, kNow - kYear - 1, "expired"},
      {"Jon Yale", 0, false, 0, 0, kNow - kEnrichDay, kNow - 400 * kEnrichDay, "pending"},
      {"Kai Zorn", 0, false, 0, 0, kNow - 400 * kEnrichDay, kNow - kEnrichDay, "expired"},
      {"Lou Amos", kNow - 400 * kEnrichDay, false, 0, 0, 0, kNow - kEnrichDay, "pending"},
  };
  const char* const kPartners[] = {"Ann Lee",   "Al Vance", "Ben Ward", "Cy Xu",
                                   "Di Young",  "Ed Zane",  "Flo Abel", "Gil Bray",
                                   "Hope Cain", "Ike Dow",  "Joy Eames"};
  std::vector<std::int64_t> filed;
  int k = 0;
  for (const auto& c : cases) {
    const std::string tag = std::to_string(k++);
    const std::string home = "ann.lee" + tag + "@fastmail.com";
    const auto partner = person(home, kPartners[k - 1]);
    letter({.from = home, .at = kNow - kEnrichDay, .thread = "p" + tag});
    const std::string address = "other" + tag + "@gmail.com";
    const auto other = person(address, std::string(c.name));
    if (c.mail_at != 0) {
      const auto m = letter({.from = address, .at = c.mail_at, .thread = "o" + tag});
      if (c.deleted) exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m));
    }
    if (c.sent_at != 0) sent(participant(address), c.sent_count, c.sent_at);
    if (c.archive_internal != 0 || c.archive_sent != 0) {
      exec(
          "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
          "internal_at, personal) VALUES (1, 'a" +
          tag + "', " + std::to_string(participant(address)) + ", " +
          std::to_string(c.archive_sent) + ", " + std::to_string(c.archive_internal) + ", 1)");
    }
    enrich::MergeProposal p;
    p.account = 1;
    p.contacts = {other};
    p.into = partner;
    p.why = "AI: likely the same person on another address";
    p.confidence = 0.8F;
    p.source_version = 1;
    EXPECT_THAT(tx([&](store::WriteTx& t) { return hook_(t, p); }), IsOk());
    filed.push_back(n("SELECT MAX(id) FROM suggestion"));
  }
  dedup();
  for (std::size_t i = 0; i < filed.size(); ++i) {
    EXPECT_EQ(text("SELECT status FROM suggestion WHERE id=" + std::to_string(filed[i])),
              cases[i].status)
        << cases[i].name;
  }
}

// A pass files at most 50 merges, in the candidates' order, counting only those the
// permission check lets through; the rest wait for the next pass.
TEST_F(Merges, APassFilesFiftyOfTheCandidatesItMayWorkOn) {
  const char* const firsts[] = {"Ann", "Bob", "Cora", "Dan", "Eva", "Finn", "Gia", "Hugo", "Ida"};
  const char* const lasts[] = {"Berg", "Cole", "Dunn", "Ekko", "Frey", "Gale"};
  auto lower = [](std::string t) {
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  int made = 0;
  for (const char* f : firsts) {
    for (const char* l : lasts) {
      const std::string name = std::string(f) + " " + l;
      const std::string a = lower(f) + "." + lower(l) + "@gmail.com";
      const std::string b = lower(l) + lower(f).substr(0, 1) + "@yahoo.com";
      // The last three pairs live in an account the check refuses.
      const std::int64_t account = made >= 51 ? 2 : 1;
      person(a, name, account);
      person(b, name, account);
      for (const auto& address : {a, b}) {
        letter(
            {.account = account, .from = address, .at = kNow - 10 * kEnrichDay, .thread = address});
        sent(participant(address), 1, kNow - 5 * kEnrichDay);
      }
      ++made;
    }
  }
  ASSERT_EQ(made, 54);
  auto found =
      look([](const store::Connection& c) { return enrich::all_merge_candidates(c, kNow); });
  ASSERT_THAT(found, IsOk());
  std::vector<enrich::MergeCandidate> allowed;
  std::size_t refused = 0;
  for (const auto& c : *found) {
    if (c.account == 2) {
      ++refused;
    } else {
      allowed.push_back(c);
    }
  }
  ASSERT_EQ(allowed.size(), 51U);
  ASSERT_EQ(refused, 3U);
  gate_ = [](const store::Connection&, std::optional<std::int64_t> account) -> Result<bool> {
    return account != 2;
  };
  const auto report = dedup();
  EXPECT_EQ(report.proposed, 50U);
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending'"), 50);
  auto filed_into = [&](std::int64_t survivor) {
    return n("SELECT COUNT(*) FROM suggestion WHERE json_extract(params_json, '$.into') = " +
             std::to_string(survivor));
  };
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    EXPECT_EQ(filed_into(allowed[i].survivor), i < 50 ? 1 : 0) << i;
  }
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE account_id = 2"), 0);
}

TEST_F(Merges, TheWorkerFilesThroughTheSuggestionsService) {
  const auto [x, y] = pair("Jane Doe", "janedoe@gmail.com", "jane.doe@yahoo.com");
  (void)y;
  const auto mail = letter({.from = "janedoe@gmail.com", .at = kNow - kEnrichDay, .thread = "now"});
  ContactEnrichWorker worker(db(), nullptr);
  auto ctx =
      kernel::Ctx::builder().clock(clock_).provide<kernel::SuggestionsApi>(suggestions_).build();
  auto ran = ::orvel::testing::run(worker.run(
      ctx, {"contact:" + std::to_string(x), 1, mail, 1, kernel::JobKind::kContactEnrich}));
  ASSERT_THAT(ran, IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending'"), 1);
  // The whole book through the worker: the pending merge holds and is not filed again.
  auto book =
      ::orvel::testing::run(worker.run(ctx, {"all", 3, 0, 1, kernel::JobKind::kContactEnrich}));
  ASSERT_THAT(book, IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM suggestion WHERE status='pending'"), 1);
  EXPECT_EQ(text("SELECT value_json FROM setting WHERE key='runtime.peopleDedupVersion'"), "4");
  auto bad = ::orvel::testing::run(worker.run(ctx, {"ALL", 2, 0, 1}));
  EXPECT_THAT(bad, Fails(ErrorCode::kValidationFailed, "bad job subject"));
}

// The signature block comes from the newest received message only among those that may feed
// enrichment: one-time codes, sign-in links, the user's own mail, deleted or junk mail and
// accounts without AI never do.
TEST_F(Enrichment, TheLatestSignatureSkipsMailThatMayNotFeedEnrichment) {
  const auto c = person("sig@acme.org", "Sig");
  signed_mail("sig@acme.org", "Old Block", kNow - 20 * kEnrichDay);
  const auto read = [&] {
    return look([&](const store::Connection& conn) { return enrich::latest_signature(conn, c); });
  };
  struct Case {
    const char* name;
    std::int64_t account;
    std::string sql;  // applied to the newer message, whose id stands for @
  };
  const Case cases[] = {
      {"one-time code", 1,
       "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (@, 'otp', '{}', 1)"},
      {"sign-in link", 1,
       "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (@, 'magic_link', "
       "'{}', 1)"},
      {"outgoing", 1, "UPDATE message SET is_outgoing=1 WHERE id=@"},
      {"deleted", 1, "UPDATE message SET deleted_at=1 WHERE id=@"},
      {"spam", 1,
       "UPDATE conv_index SET placement='spam' WHERE conversation_id=(SELECT conversation_id "
       "FROM message WHERE id=@)"},
      {"no AI", 2, "UPDATE account SET ai_enabled=0 WHERE id=2"},
  };
  int i = 0;
  for (const auto& k : cases) {
    const auto m = signed_mail("sig@acme.org", "New Block", kNow - (19 - i) * kEnrichDay, k.account,
                               "new" + std::to_string(i));
    ++i;
    std::string sql = k.sql;
    for (auto at = sql.find('@'); at != std::string::npos; at = sql.find('@')) {
      sql.replace(at, 1, std::to_string(m));
    }
    exec(sql);
    EXPECT_THAT(read(), ::testing::Optional(std::optional<std::string>("Old Block"))) << k.name;
  }
  signed_mail("sig@acme.org", "Newest", kNow - kEnrichDay);
  EXPECT_THAT(read(), ::testing::Optional(std::optional<std::string>("Newest")));
}

}  // namespace
}  // namespace orvel::people::testing
