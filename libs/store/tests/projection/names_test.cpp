// Display names, thread rows and the AI gate predicates on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../mail_fixture.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/names.h"
#include "orvel/testing/expected.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using testing::kInbox;
using testing::kSpam;
using testing::kTrash;
using Message = testing::MailDb::Message;

// The ground the name tests share: two participants and one conversation in a real database. Tests
// add messages and contacts, bend single columns with plain SQL, then ask the names, own, rows and
// ai_gate functions through a read connection. Participant 10 has a person's address; 11 has a
// no-reply address with a person's name on it, which the relay test needs.
class NamesTest : public ::testing::Test {
 protected:
  NamesTest() {
    mail_.participant(10, "ann@example.org", "Annie");
    mail_.participant(11, "noreply@github.com", "Jane Doe");
    mail_.conversation(1);
  }

  std::optional<std::string> sender(std::int64_t account, std::int64_t participant,
                                    std::optional<std::string> display = std::nullopt) {
    // The address is looked up from the participant, and `display` fills both name slots beside
    // it. Without a display only stored data is left to name the sender: contacts, From lines and
    // the seen name.
    return mail_.read([&](const Connection& c) {
      auto address = names::address_ref(c, participant).value().address;
      return names::sender_name(c, account, participant, {display, address, display, {}}).value();
    });
  }

  // A contact of `source` named `name` holding participant 10.
  void contact(int id, const char* name, const char* source, const char* provenance = "NULL",
               int user_confirmed = 0, int confirmed = 1) {
    // The id doubles as updated_at, so a contact with a higher id is also the more recently
    // updated one; tests of ranking rely on this. `provenance` goes in as raw SQL: the default is
    // the keyword NULL, and a JSON text must bring its own quotes. `name` and `source` are quoted
    // here and must not contain a quote themselves.
    mail_.run(
        "INSERT INTO contact(id, name, source, provenance_json, device_id, updated_at) "
        "VALUES (" +
        std::to_string(id) + ", '" + name + "', '" + source + "', " + provenance + ", 'd', " +
        std::to_string(id) + ");" +
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
        "user_confirmed) VALUES (" +
        std::to_string(id) + ", 10, " + std::to_string(confirmed) + ", " +
        std::to_string(user_confirmed) + ")");
  }

  // GoogleTest builds a new fixture object for each test, so message and contact ids may start
  // from 1 again everywhere and one test's column edits do not reach the next.
  testing::MailDb mail_;
};

// Participant 10 has the seen name "Annie", yet the sender gets no name at first: a seen name
// needs a matching From line, and a derived contact does not count here. Composing takes the same
// contact as it is.
TEST_F(NamesTest, DerivedContactsNeedAHandSetNameExceptInCompose) {
  contact(1, "Derived Ann", "derived");
  EXPECT_EQ(sender(1, 10), std::nullopt);  // no From line, no display, seen name unmatched
  auto compose = mail_.read([](const Connection& c) {
    return names::compose_recipient_name(c, 1, 10, std::nullopt).value();
  });
  EXPECT_EQ(compose, "Derived Ann");
  // The source stays 'derived'; only the provenance now lists the name as set by hand. That alone
  // turns the sender's answer from nothing into the contact's name.
  mail_.run(R"(UPDATE contact SET provenance_json = '{"manual":["name"]}')");
  EXPECT_EQ(sender(1, 10), "Derived Ann");
}

TEST_F(NamesTest, GoogleContactsCountOnlyForTheirAccount) {
  // The contact is tied to an address book through its provenance: "google:1:p1" carries account 1
  // and the remote id p1, the same pair as the remote_contact row. All three rows have to agree
  // for the contact to count.
  mail_.run(R"sql(
    INSERT INTO remote_contact(account_id, remote_id, source, payload_json) VALUES (1, 'p1', 'connections', '{}');
    INSERT INTO contact(id, name, source, provenance_json, device_id, updated_at)
      VALUES (1, 'Google Ann', 'google', '{"remote":"google:1:p1"}', 'd', 0);
    INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (1, 10, 1);)sql");
  // For account 1 the contact outranks the display text handed in. For account 2 the contact drops
  // out, and the display answers instead.
  EXPECT_EQ(sender(1, 10, "Shown"), "Google Ann");
  EXPECT_EQ(sender(2, 10, "Shown"), "Shown");  // same group, another address book
}

TEST_F(NamesTest, ConfirmedAndSmallerContactsWin) {
  contact(1, "Only Confirmed", "manual", "NULL", 0);
  contact(2, "User Confirmed", "manual", "NULL", 1);
  EXPECT_EQ(sender(1, 10), "User Confirmed");
  // Contact 2 leaves the running and contact 1 becomes user-confirmed, so it stands level with
  // contact 3 below. What then differs is the address count, one against two. Contact 3 is the
  // more recently updated (3 against 1), so recency would have picked the other name.
  mail_.run(
      "DELETE FROM contact_address WHERE contact_id = 2; UPDATE contact_address SET "
      "user_confirmed = 1;");
  contact(3, "Two Addresses", "manual", "NULL", 1);
  mail_.run("INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (3, 11, 1)");
  EXPECT_EQ(sender(1, 10), "Only Confirmed");  // fewer addresses
}

TEST_F(NamesTest, SeenNameMatchingAFromLineIsKept) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 200});
  mail_.run(
      "UPDATE message SET from_name = ' annie ' WHERE id = 1;"
      "UPDATE message SET from_name = 'Ann Newer' WHERE id = 2;");
  auto own = [&] {
    return mail_.read([](const Connection& c) { return names::own_from_name(c, 1, 10).value(); });
  };
  // " annie " equals the seen "Annie" once trimmed and compared without case. The match beats the
  // newer From line of message 2, and the answer keeps the seen spelling, not the one in the
  // message.
  EXPECT_EQ(own(), "Annie");
  mail_.run("UPDATE message SET from_name = 'Someone' WHERE id = 1");
  // No From line matches the seen name any more, so the newest one, sent at 200, answers.
  EXPECT_EQ(own(), "Ann Newer");
  // With no account given the same From lines do not count, and the seen name does not stand on
  // its own, so there is no name at all.
  auto other_group = mail_.read(
      [](const Connection& c) { return names::own_from_name(c, std::nullopt, 10).value(); });
  EXPECT_EQ(other_group, std::nullopt);
}

// Names match whatever the case of their letters, beyond ASCII too: "Élodie" is "élodie".
TEST_F(NamesTest, NamesMatchInAnyCaseBeyondAscii) {
  // The seen name is put in lower case and the From line in upper, so the result shows which
  // spelling is returned. The two differ only in a letter outside ASCII, which SQLite's built-in
  // lower() leaves unchanged; a comparison resting on that alone would miss the match.
  mail_.run("UPDATE participant SET display_name_seen = 'élodie' WHERE id = 10");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 200});
  mail_.run(
      "UPDATE message SET from_name = 'Élodie' WHERE id = 1;"
      "UPDATE message SET from_name = 'Someone Else' WHERE id = 2;");
  EXPECT_EQ(mail_.read([](const Connection& c) { return names::own_from_name(c, 1, 10).value(); }),
            "élodie");
  // Of two contacts alike in every other way, the one named as the newest From line wins
  // over the more recently updated one.
  mail_.run("UPDATE message SET from_name = 'ÉLODIE' WHERE id = 2");
  // Both contacts have the same source, flags and address count. Contact 2 is the newer by
  // updated_at (2 against 1), while contact 1 matches "ÉLODIE", the From line sent at 200.
  contact(1, "élodie", "manual");
  contact(2, "Other Name", "manual");
  EXPECT_EQ(sender(1, 10), "élodie");
}

// The facts are gathered once for a list of people and then passed to the single-name lookups.
// They may change how an answer is reached but not the answer, so every lookup is made with and
// without them and compared.
TEST_F(NamesTest, WhatAPageKnowsOfItsPeopleLeavesEveryNameAsItIs) {
  mail_.participant(12, "archived@example.org");
  mail_.participant(13, "contact@example.org", "Seen Contact");
  mail_.participant(14, "nobody@example.org");
  mail_.participant(15, "gone@example.org");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 15, .sent_at = 200});
  mail_.run(
      "UPDATE message SET from_name = 'annie' WHERE id = 1;"
      "UPDATE message SET from_name = 'Gone Name', deleted_at = 5 WHERE id = 2;"
      "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, sent_at, "
      "internal_at) VALUES (1, 'r1', 12, ' Archived Al ', 50, 50);"
      "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES (1, 'Contact Cy', "
      "'manual', 'd', 1);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (1, 13, 1);");
  // One person for each source of a name: 10 a live From line, 11 a seen name only, 12 the
  // archive, 13 a contact, 14 nothing, 15 a deleted message only. 99 has no participant row, and
  // 10 comes twice to show that a repeated id is listed once in the facts.
  const std::vector<std::int64_t> people = {10, 11, 12, 13, 14, 15, 99, 10};
  const auto facts =
      mail_.read([&](const Connection& c) { return names::people_facts(c, people); });
  // An assertion that stops the test, because the facts are dereferenced from here on.
  ASSERT_TRUE(facts.has_value());
  EXPECT_THAT(facts->with_contact, ElementsAre(13));
  EXPECT_THAT(facts->with_archive, ElementsAre(12));
  EXPECT_THAT(facts->with_seen, ElementsAre(10, 11, 13));
  EXPECT_THAT(facts->with_named, ElementsAre(10));  // 15's named message is deleted
  for (std::int64_t person : people) {
    // Each person is asked about without a given name, so that stored data must answer, and with
    // one, so that its rank against the stored names is compared too.
    for (const std::optional<std::string>& given :
         {std::optional<std::string>(), std::optional<std::string>("Given")}) {
      mail_.read([&](const Connection& c) {
        const auto address = names::address_ref(c, person).value().address;
        const names::SenderFacts sender{given, address, given, {}};
        EXPECT_EQ(names::sender_name(c, 1, person, sender, &*facts).value(),
                  names::sender_name(c, 1, person, sender).value())
            << person;
        EXPECT_EQ(names::recipient_name(c, 1, person, given, &*facts).value(),
                  names::recipient_name(c, 1, person, given).value())
            << person;
        return 0;
      });
    }
  }
  // The answers the facts stand in for.
  mail_.read([&](const Connection& c) {
    // Equal answers could both be wrong, so the expected names are also spelled out: the seen
    // spelling for 10 although the From line says "annie", the trimmed archive name for 12, the
    // contact for 13, and nothing for 15.
    EXPECT_EQ(names::sender_name(c, 1, 10, {{}, "ann@example.org", {}, {}}, &*facts).value(),
              "Annie");
    EXPECT_EQ(names::sender_name(c, 1, 12, {{}, "archived@example.org", {}, {}}, &*facts).value(),
              "Archived Al");
    EXPECT_EQ(names::sender_name(c, 1, 13, {{}, "contact@example.org", {}, {}}, &*facts).value(),
              "Contact Cy");
    EXPECT_EQ(names::sender_name(c, 1, 15, {{}, "gone@example.org", {}, {}}, &*facts).value(),
              std::nullopt);
    return 0;
  });
}

TEST_F(NamesTest, RelayRecipientsIgnoreAPersonsName) {
  auto name = [&](std::optional<std::string> given) {
    return mail_.read(
        [&](const Connection& c) { return names::recipient_name(c, 1, 11, given).value(); });
  };
  EXPECT_EQ(name("Jane Doe"), "Jane Doe");  // the seen name
  EXPECT_EQ(name("builds"), "builds");
  // Once the seen name is cleared, the same given text no longer comes back. So the first "Jane
  // Doe" came from the stored column, while "builds", which does not look like a person, was taken
  // from the argument.
  mail_.run("UPDATE participant SET display_name_seen = NULL WHERE id = 11");
  EXPECT_NE(name("Jane Doe"), "Jane Doe");
}

// Names typed or seen with no-break, em or ideographic spaces around them (or nothing else)
// are trimmed like any other white space.
TEST_F(NamesTest, GivenAndSeenNamesAreTrimmedOfUnicodeWhiteSpace) {
  mail_.participant(12, "bob@example.org");
  mail_.participant(13, "noreply@gitlab.com", "\u2003Jane Roe\u00a0");
  struct Case {
    std::int64_t participant;
    std::optional<std::string> given;
    std::optional<std::string> expected;
  };
  // Participant 12 has no seen name, so a given name of nothing but white space ends in no name.
  // Participant 13 has one, so the blank given name falls through to it, and it is trimmed in its
  // turn.
  const Case cases[] = {
      {12, "\u2003Bob\u00a0", "Bob"},
      {12, "\u3000\v\f", std::nullopt},
      {12, "\u00a0Bob Smith\u2029", "Bob Smith"},
      {13, std::nullopt, "Jane Roe"},
      {13, "\u00a0", "Jane Roe"},
  };
  for (const auto& c : cases) {
    auto name = mail_.read([&](const Connection& conn) {
      return names::recipient_name(conn, 1, c.participant, c.given).value();
    });
    EXPECT_EQ(name, c.expected) << c.participant << " " << c.given.value_or("(none)");
  }
}

// From lines and contact names are trimmed of white space beyond the ASCII space, and one of
// nothing else is blank: the next From line, or the next contact, answers.
TEST_F(NamesTest, StoredNamesOfOnlyWhiteSpaceAreBlank) {
  mail_.participant(12, "bob@example.org");
  mail_.message({.id = 1, .conversation = 1, .from = 12, .sent_at = 100});
  mail_.message({.id = 2, .conversation = 1, .from = 12, .sent_at = 200});
  // The newest From line, at 200, holds only an ideographic and a no-break space. It must be
  // passed over rather than returned as an empty name, so the one at 100 answers without its tab
  // and no-break space.
  mail_.run(
      "UPDATE message SET from_name = '\tBob Older\u00a0' WHERE id = 1;"
      "UPDATE message SET from_name = '\u3000\u00a0' WHERE id = 2;");
  EXPECT_EQ(mail_.read([](const Connection& c) { return names::own_from_name(c, 1, 12).value(); }),
            "Bob Older");
  auto contact_name = [&] {
    return mail_.read(
        [](const Connection& c) { return names::contact_name(c, 1, 10, true).value(); });
  };
  contact(1, "\u2003\u00a0", "manual");
  EXPECT_EQ(contact_name(), std::nullopt);
  // This contact is stored as unconfirmed while the blank one is confirmed. The blank one still
  // gives way, as it has no name to offer.
  contact(2, "\u2003Ann Contact\t", "manual", "NULL", 0, 0);
  EXPECT_EQ(contact_name(), "Ann Contact");
}

TEST_F(NamesTest, OwnAddressesAreTrimmedLowerCasedTexts) {
  mail_.run(R"sql(
    INSERT INTO identity(account_id, address, is_default, verified) VALUES (1, 'Alias@Example.com', 0, 1);
    INSERT INTO identity(account_id, address, is_default, verified) VALUES (1, 'ÄRZTE@Example.com', 0, 1);
    INSERT INTO setting VALUES ('account:1', 'account.extraAddresses', '["  Extra@Example.COM ", 5, "", "\tÖl@Example.com ", "\u3000Wide@Example.com\u2028"]', 0);)sql");
  // The matcher fixes the order as well: ascending by bytes, so "ä" and "ö", which start with a
  // byte above any ASCII letter in UTF-8, come after "wide".
  auto mine = mail_.read([](const Connection& c) { return own::own_addresses(c, 1).value(); });
  // Lower-cased beyond ASCII, as participant addresses are; typed ones trimmed of any space.
  EXPECT_THAT(mine, ElementsAre("alias@example.com", "extra@example.com", "me@example.com",
                                "wide@example.com", "ärzte@example.com", "öl@example.com"));
  mail_.run("UPDATE setting SET value_json = 'not json' WHERE key = 'account.extraAddresses'");
  // Another setting whose text does not read stops nothing either.
  mail_.run("INSERT INTO setting VALUES ('account:2', 'compose.signature', '{', 0)");
  // Scopes are compared exactly: one in capitals is another scope. A lone text is no list:
  // it has no elements to add.
  mail_.run(R"sql(
    INSERT INTO setting VALUES ('ACCOUNT:1', 'account.extraAddresses', '["upper@example.com"]', 0);
    INSERT INTO setting VALUES ('account:2', 'account.extraAddresses', '"Solo@Example.com"', 0);)sql");
  EXPECT_THAT(mail_.read([](const Connection& c) { return own::own_addresses(c, 2).value(); }),
              ElementsAre("me@other.example"));
  auto all = mail_.read([](const Connection& c) { return own::all_own_addresses(c).value(); });
  EXPECT_THAT(all, ElementsAre("alias@example.com", "me@example.com", "me@other.example",
                               "ärzte@example.com"));
}

TEST_F(NamesTest, ThreadRowFields) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  mail_.run("UPDATE message SET from_name = 'Ann From' WHERE id = 1");
  mail_.touch(1);
  auto row = [&](std::int64_t id) {
    return mail_.read([&](const Connection& c) { return rows::thread_row(c, id).value(); });
  };
  auto r = row(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->thread_id.value(), 1);
  EXPECT_EQ(r->cluster_id, orvel::contract::ids::ThreadId(1));
  EXPECT_THAT(r->account_ids, ElementsAre(orvel::contract::ids::AccountId(1)));
  EXPECT_EQ(r->placement, orvel::contract::types::query::ThreadRowPlacement::kPrimary);
  ASSERT_EQ(r->participants.size(), 1u);
  EXPECT_EQ(r->participants[0].address, "ann@example.org");
  EXPECT_EQ(r->participants[0].name, "Ann From");
  EXPECT_EQ(r->archived, std::nullopt);
  EXPECT_EQ(r->stub, std::nullopt);
  EXPECT_EQ(r->rev.value(), mail_.db().current_rev().value());
  // Out of the inbox: archived unless placed out, trash or spam; sent time 0: a stub.
  mail_.run("UPDATE conv_index SET in_inbox = 0, last_message_at = 0, badges_json = 'x'");
  r = row(1);
  EXPECT_EQ(r->archived, true);
  EXPECT_EQ(r->stub, true);
  EXPECT_TRUE(r->badges.empty());
  mail_.run("UPDATE conv_index SET placement = 'out'");
  EXPECT_EQ(row(1)->archived, std::nullopt);
  // A placement text that is not known maps to kNone, so one odd value does not make the row
  // unreadable.
  mail_.run("UPDATE conv_index SET placement = 'weird'");
  EXPECT_EQ(row(1)->placement, orvel::contract::types::query::ThreadRowPlacement::kNone);
  // A count that does not fit 32 unsigned bits reads as 0, as does a negative one.
  const std::pair<const char*, std::uint32_t> counts[] = {
      {"4294967295", 4'294'967'295u}, {"4294967296", 0}, {"-1", 0}};
  for (const auto& [stored, shown] : counts) {
    mail_.run(std::string("UPDATE conv_index SET message_count = ") + stored);
    EXPECT_EQ(row(1)->message_count, shown) << stored;
  }
  // A conversation that does not exist is an empty optional inside a successful result, not an
  // error.
  EXPECT_EQ(row(2), std::nullopt);
}

TEST_F(NamesTest, JunkAndCurrentPredicates) {
  mail_.conversation(2);
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .labels = {kInbox}});
  mail_.message({.id = 2, .conversation = 2, .from = 10, .sent_at = 100, .labels = {kSpam}});
  auto not_junk = [&](std::int64_t id) {
    return mail_.read([&](const Connection& c) { return ai_gate::not_junk_message(c, id); });
  };
  auto current = [&](std::int64_t id) {
    return mail_.read([&](const Connection& c) { return ai_gate::current_message(c, id); });
  };
  EXPECT_TRUE(not_junk(1));
  EXPECT_TRUE(current(1));
  EXPECT_FALSE(not_junk(2));
  // A pending removal of the spam label: no longer junk by labels.
  mail_.touch(2,
              "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, "
              "state, next_at) VALUES (2, 6, 0, 'a', 1, 'pending', 0)");
  // The index agrees with the label rule: with the spam label's removal pending, the conversation
  // is placed as primary although the provider still reports spam.
  EXPECT_EQ(mail_.column(2, "placement"), "primary");
  EXPECT_TRUE(not_junk(2));
  // Only a removal under way counts: a failed one leaves the label junk, a delivered one not.
  for (const auto& [state, want] : {std::pair{"failed", false}, {"delivered", true}}) {
    mail_.run(std::string("UPDATE label_intent SET state = '") + state + "' WHERE message_id = 2");
    EXPECT_EQ(not_junk(2), want) << state;
  }
  // A pending move to trash makes the other one junk before the provider confirms it.
  mail_.touch(1,
              "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, "
              "state, next_at) VALUES (1, 5, 1, 'a', 1, 'in_flight', 0)");
  EXPECT_FALSE(not_junk(1));
  EXPECT_FALSE(current(1));
  // The loop above left the removal delivered, so message 2 is no longer junk by its labels and
  // the placement alone decides. 'ai_spam' makes it junk; 'snoozed' does not, but it is not
  // current either.
  mail_.run("UPDATE conv_index SET placement = 'ai_spam' WHERE conversation_id = 2");
  EXPECT_FALSE(not_junk(2));
  mail_.run("UPDATE conv_index SET placement = 'snoozed' WHERE conversation_id = 2");
  EXPECT_TRUE(not_junk(2));
  EXPECT_FALSE(current(2));
  // An unknown message or conversation is answered with false, as these predicates return a plain
  // bool.
  EXPECT_FALSE(current(99));
  EXPECT_FALSE(mail_.read([](const Connection& c) { return ai_gate::current_conversation(c, 7); }));
}

TEST_F(NamesTest, AlreadyClassifiedNeedsAModelAndThePromptVersion) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  auto classified = [&](std::uint32_t version) {
    return mail_.read(
        [&](const Connection& c) { return ai_gate::already_classified(c, 1, version); });
  };
  mail_.run(
      "INSERT INTO classification(message_id, category, urgent, decided_by, prompt_version, "
      "created_at) VALUES (1, 'primary', 0, 'llm', 10, 0)");
  // The row has the right prompt version, 10, but its model is NULL, so it does not count as
  // classified yet.
  EXPECT_FALSE(classified(10));
  mail_.run("UPDATE classification SET model = 'm'");
  EXPECT_TRUE(classified(10));
  // A row made with version 10 does not answer for 11: raising the prompt version makes the
  // message count as unclassified again.
  EXPECT_FALSE(classified(11));
}

// Without readable tables the yes-or-no questions answer no, the reads report the failure and
// a setting answers its default.
TEST(AiGateOnAnUnreadableStore, PredicatesAnswerFalseAndReadsFail) {
  // Declared before the connection and therefore destroyed after it, so the connection is gone by
  // the time the directory object goes.
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "bare.db");
  // A bool cannot carry an error, so a failed query becomes the answer that keeps a message out:
  // not known to be free of junk, not current, not classified. The reads below return a result
  // type and can report the failure.
  EXPECT_FALSE(ai_gate::not_junk_message(conn, 1));
  EXPECT_FALSE(ai_gate::current_message(conn, 1));
  EXPECT_FALSE(ai_gate::current_conversation(conn, 1));
  EXPECT_FALSE(ai_gate::already_classified(conn, 1, 1));
  EXPECT_FALSE(ai_gate::addressing(conn, 1).has_value());
  EXPECT_FALSE(ai_gate::recipients(conn, 1).has_value());
  EXPECT_EQ(ai_gate::effective(conn, "ai.myLanguages", 1), nlohmann::json({"en", "ru"}));
}

TEST_F(NamesTest, AddressingPosition) {
  mail_.participant(20, "me@example.com");
  mail_.participant(21, "list@lists.example");
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100});
  // Replaces all recipients on each call, so the cases do not build on one another. The result is
  // the enumerator's number, which ties the expectations to the enum's order, or -1 when there is
  // no addressing.
  auto position = [&](const std::string& recipients) {
    mail_.run("DELETE FROM message_recipient; " + recipients);
    return mail_.read([](const Connection& c) {
      auto a = ai_gate::addressing(c, 1).value();
      return a ? static_cast<int>(a->position) : -1;
    });
  };
  EXPECT_EQ(position("INSERT INTO message_recipient VALUES (1, 'to', 0, 20, NULL)"), 0);
  // Participant 20 holds account 1's own address. Here the To line names only the list and the own
  // address is in Cc, so the position is 1 and not 0.
  EXPECT_EQ(position("INSERT INTO message_recipient VALUES (1, 'to', 0, 21, NULL), "
                     "(1, 'cc', 0, 20, NULL)"),
            1);
  EXPECT_EQ(position("INSERT INTO message_recipient VALUES (1, 'bcc', 0, 20, NULL)"), 2);
  mail_.run("UPDATE message SET deleted_at = 1");
  EXPECT_EQ(position(""), -1);
}

TEST_F(NamesTest, EffectiveSettingHonoursPerAccountRows) {
  mail_.run(R"sql(INSERT INTO setting VALUES ('account:1', 'ai.enabled', 'false', 0),
    ('account:1', 'ai.categorize', 'true', 0), ('global', 'ai.categorize', 'false', 0),
    ('global', 'no.such.key', '1', 0);)sql");
  auto value = [&](const char* key, std::optional<std::int64_t> account) {
    return mail_.read([&](const Connection& c) { return ai_gate::effective(c, key, account); });
  };
  EXPECT_EQ(value("ai.enabled", 1), false);
  // The account row says true and the global row false. The answer is the global one, because the
  // account row is ignored for this key.
  EXPECT_EQ(value("ai.categorize", 1), false);  // not a per-account setting
  // A key the settings do not know reads as JSON null even though a row for it is stored.
  EXPECT_EQ(value("no.such.key", 1), nullptr);
  EXPECT_EQ(value("ai.myLanguages", std::nullopt), nlohmann::json({"en", "ru"}));
}

TEST(SqlFragments, AcceptOnlyIdentifiersAndColumns) {
  // These functions paste the alias into SQL text, so anything but a plain identifier is answered
  // with "(0)", a condition that no row meets.
  EXPECT_EQ(ai_gate::not_junk_sql("m; DROP TABLE message"), "(0)");
  EXPECT_EQ(ai_gate::knowledge_source_ok_sql("k) OR (1"), "(0)");
  EXPECT_NE(ai_gate::not_junk_sql("m_2").find("m_2.conversation_id"), std::string::npos);
  const auto filter = AccountFilter::only({3, 12});
  // A leading plus is accepted since it is meaningful in SQLite: it keeps the column from being
  // used with an index, without changing the comparison here.
  EXPECT_EQ(filter.clause("+m.account_id"), "+m.account_id IN (3,12)");
  EXPECT_EQ(filter.clause("account_id"), "account_id IN (3,12)");
  for (const char* bad : {"1=1 OR m.account_id", "m.account_id--", "", "a.b.c", "9x"}) {
    EXPECT_EQ(filter.clause(bad), "0") << bad;
    // The filter for all accounts refuses a bad column too. It would otherwise let every row
    // through, so a malformed name has to end in no rows instead.
    EXPECT_EQ(AccountFilter::all().clause(bad), "0") << bad;
  }
}

TEST_F(NamesTest, KnowledgeSourceCondition) {
  mail_.message({.id = 1, .conversation = 1, .from = 10, .sent_at = 100, .labels = {kTrash}});
  // Builds a one-row table k with the two columns the condition reads. The arguments are SQL text,
  // so "NULL" means a real NULL, and -1 would show a condition that came out as NULL instead of 0
  // or 1.
  auto ok = [&](const char* source_message, const char* source_id) {
    return mail_.read([&](const Connection& c) {
      return c
          .query_int64(std::string("SELECT ") + ai_gate::knowledge_source_ok_sql("k") +
                       " FROM (SELECT " + source_message + " AS source_message_id, " + source_id +
                       " AS source_id) k")
          .value()
          .value_or(-1);
    });
  };
  EXPECT_EQ(ok("NULL", "NULL"), 1);
  EXPECT_EQ(ok("1", "NULL"), 0);  // junk
  // The same trashed message passes once a source id is present, so the junk test matters only
  // when the message is the sole source.
  EXPECT_EQ(ok("1", "5"), 1);
  EXPECT_EQ(ok("2", "NULL"), 0);  // no such message
}

}  // namespace
}  // namespace orvel::store
