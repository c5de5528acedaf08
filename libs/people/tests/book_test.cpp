// What the user does with the address book and what it shows: edits and the journaled merge
// with undo, the contact card under a restricted caller, the file browser, sender names,
// the trim archives and the people erase.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/contract/types/people.h"
#include "orvel/people/card.h"
#include "orvel/people/files.h"
#include "orvel/people/ingest.h"
#include "orvel/people/merge_preview.h"
#include "orvel/people/sender_names.h"
#include "orvel/people/trim.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/stored_json.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

using contract::types::people::ContactGetInput;
using contract::types::people::ContactMergeInput;
using contract::types::people::ContactUpdateInput;
using Patch = contract::wire::Patch<std::string>;

class Book : public PeopleTest {
 protected:
  Book() {
    add_account(1);
    add_account(2);
  }
  std::int64_t make(std::optional<std::string> name, std::string source = "derived",
                    std::string provenance = "{}") {
    auto id = tx([&](store::WriteTx& t) {
      return contacts::insert_contact(t, name, std::nullopt, source,
                                      json::parse(provenance, nullptr, false));
    });
    EXPECT_TRUE(id.has_value());
    if (provenance == "{}" || json::accept(provenance)) return id.value_or(0);
    exec("UPDATE contact SET provenance_json='" + provenance +
         "' WHERE id=" + std::to_string(id.value_or(0)));
    return id.value_or(0);
  }
  // Files of one message, as (name, declared type, stored danger).
  void attach(std::int64_t message,
              const std::vector<std::tuple<std::string, std::string, sync::DangerClass>>& files) {
    auto r = write([&](sync::SyncTx& t) {
      std::vector<sync::AttachmentRow> rows;
      int part = 0;
      for (const auto& [name, mime, danger] : files) {
        sync::AttachmentRow row;
        row.part_id = std::to_string(++part);
        row.filename_safe = name;
        row.mime_declared = mime;
        row.size = 10;
        row.danger = danger;
        rows.push_back(row);
      }
      return t.put_attachments(sync::MessageId(message), rows);
    });
    ASSERT_TRUE(r.has_value());
  }
  void link(std::int64_t contact, std::int64_t p, std::int64_t account = 1, int google = 0,
            int user = 0) {
    exec(
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
        "google_confirmed, user_confirmed) VALUES (" +
        std::to_string(contact) + "," + std::to_string(p) + "," +
        std::to_string(std::max(google, user)) + "," + std::to_string(account) + "," +
        std::to_string(google) + "," + std::to_string(user) + ")");
  }
  Result<contract::actions::ActionResult> merge(
      std::int64_t into, std::vector<std::int64_t> from,
      const kernel::Caller& caller = kernel::Caller::ui("main")) {
    ContactMergeInput in;
    in.into = contract::ids::ContactId(into);
    for (auto f : from) in.from.emplace_back(f);
    return tx([&](store::WriteTx& t) { return ops::contact_merge(t, actions(), caller, in); });
  }
  Result<std::int64_t> edit(std::int64_t id, Patch name, Patch company = Patch::keep(),
                            Patch title = Patch::keep(), Patch notes = Patch::keep()) {
    ContactUpdateInput in;
    in.contact_id = contract::ids::ContactId(id);
    in.display_name = std::move(name);
    in.company = std::move(company);
    in.title = std::move(title);
    in.notes = std::move(notes);
    return tx([&](store::WriteTx& t) { return contacts::update(t, in); });
  }
  std::string field(std::int64_t id, const std::string& col) {
    return text("SELECT COALESCE(" + col +
                ", '<null>') FROM contact WHERE id=" + std::to_string(id));
  }
  Result<card::ContactCard> card_of(std::int64_t id, const store::AccountFilter& accounts) {
    return look([&](const store::Connection& c) -> Result<card::ContactCard> {
      ContactGetInput in;
      in.contact_id = contract::ids::ContactId(id);
      ORVEL_TRY(auto resolved, card::resolve(c, accounts, in));
      return card::build(c, accounts, resolved);
    });
  }
};

TEST_F(Book, EditsMarkFieldsAsSetByHand) {
  const auto id = make("Ann");
  ASSERT_THAT(edit(id, Patch::set("   "), Patch::set("  Acme "), Patch::keep(), Patch::clear()),
              IsOk());
  EXPECT_EQ(field(id, "name"), "<null>");
  EXPECT_EQ(field(id, "company"), "Acme");
  EXPECT_EQ(field(id, "provenance_json"), R"({"manual":["name","company","notes"]})");

  // Over the limit: nothing of the request is written.
  auto long_title = edit(id, Patch::set("Bea"), Patch::keep(), Patch::set(std::string(201, 't')));
  EXPECT_THAT(long_title, ::testing::Not(IsOk()));
  EXPECT_EQ(long_title.error().message, "contact field too long");
  EXPECT_EQ(field(id, "name"), "<null>");
  EXPECT_THAT(edit(id, Patch::keep(), Patch::keep(), Patch::set(" " + std::string(200, 't'))),
              IsOk());
  // Limits count characters, not bytes, after Unicode trimming: 200 and 10000 pass, one more fails.
  auto repeated = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Limit {
    Patch title;
    Patch notes;
    bool accepted;
  };
  const Limit limits[] = {
      {Patch::set("\u3000" + repeated("\u00e9", 200) + "\u2028"), Patch::keep(), true},
      {Patch::set(repeated("\u00e9", 201)), Patch::keep(), false},
      {Patch::keep(), Patch::set(repeated("\u0436", 10000)), true},
      {Patch::keep(), Patch::set(repeated("\U0001F600", 10001)), false},
  };
  for (const auto& c : limits) {
    const auto done = edit(id, Patch::keep(), Patch::keep(), c.title, c.notes);
    EXPECT_EQ(done.has_value(), c.accepted);
    if (!c.accepted && !done) {
      EXPECT_EQ(done.error().message, "contact field too long");
    }
  }
  EXPECT_EQ(field(id, "title"), repeated("\u00e9", 200));
  // White space beyond ASCII is trimmed like a plain space, and blank alone clears a field.
  ASSERT_THAT(edit(id, Patch::set("\u00a0Bea\u2003"), Patch::set("\u3000")), IsOk());
  EXPECT_EQ(field(id, "name"), "Bea");
  EXPECT_EQ(field(id, "company"), "<null>");

  // An edit of a merged contact edits its root; keep everywhere still writes provenance.
  const auto other = make("Other");
  exec("UPDATE contact SET provenance_json=NULL WHERE id=" + std::to_string(other));
  exec("UPDATE contact SET merged_into=" + std::to_string(other) +
       " WHERE id=" + std::to_string(id));
  EXPECT_THAT(edit(id, Patch::keep()), ::testing::Optional(other));
  EXPECT_EQ(field(other, "provenance_json"), R"({"manual":[]})");

  // An unreadable provenance stands for every field set by hand.
  const auto broken = make("Broken", "derived", "{broken");
  ::orvel::testing::LogCapture logs;
  ASSERT_THAT(edit(broken, Patch::set("Fixed")), IsOk());
  EXPECT_EQ(field(broken, "provenance_json"), R"({"manual":["name","company","title","notes"]})");
}

// The edit operation builds the caller's card first: a contact the caller cannot see is not
// found and nothing is written; a merged contact's edit lands on its root, whose card comes back.
TEST_F(Book, TheEditOperationWritesOnlyWhatTheCallerSees) {
  const auto hidden = make("Hidden");
  link(hidden, participant("hidden@z.org"), 2);
  letter({.account = 2, .from = "hidden@z.org"});
  const auto root = make("Root");
  link(root, participant("root@z.org"));
  letter({.account = 1, .from = "root@z.org"});
  const auto merged = make("Merged");
  exec("UPDATE contact SET merged_into=" + std::to_string(root) +
       " WHERE id=" + std::to_string(merged));
  const auto update = [&](std::int64_t id, const store::AccountFilter& accounts) {
    ContactUpdateInput in;
    in.contact_id = contract::ids::ContactId(id);
    in.display_name = Patch::keep();
    in.company = Patch::set(" Co ");
    in.title = Patch::keep();
    in.notes = Patch::keep();
    return tx([&](store::WriteTx& t) { return ops::contact_update(t, accounts, in); });
  };
  EXPECT_THAT(update(hidden, store::AccountFilter::only({1})),
              Fails(ErrorCode::kNotFound, "contact not found"));
  EXPECT_EQ(field(hidden, "company"), "<null>");
  EXPECT_EQ(field(hidden, "provenance_json"), "{}");
  EXPECT_THAT(update(987654, store::AccountFilter::all()),
              Fails(ErrorCode::kNotFound, "contact not found"));

  auto card = update(merged, store::AccountFilter::only({1}));
  ASSERT_THAT(card, IsOk());
  EXPECT_EQ(card->contact_id, root);
  EXPECT_EQ(card->company, "Co");
  EXPECT_EQ(field(root, "company"), "Co");
  EXPECT_EQ(field(merged, "company"), "<null>");
  EXPECT_EQ(field(root, "provenance_json"), R"({"manual":["company"]})");
}

// A provenance that reads as JSON but is no object has no by-hand list to keep: the edit
// writes its fields and leaves the provenance's text as it read.
TEST_F(Book, AnEditKeepsAProvenanceThatIsNoObject) {
  for (const char* stored : {"[1]", "\"x\"", "null", "7"}) {
    SCOPED_TRACE(stored);
    const auto id = make("Ann", "derived", stored);
    ASSERT_THAT(edit(id, Patch::set("Bea")), IsOk());
    EXPECT_EQ(field(id, "name"), "Bea");
    EXPECT_EQ(field(id, "provenance_json"), stored);
  }
}

TEST_F(Book, MergeUndoAndTheFoldCascade) {
  const auto a = make("Ann");
  const auto b = make(std::nullopt);
  const auto pa = participant("ann@example.com");
  const auto pb = participant("ann@home.org");
  link(a, pa);
  link(b, pb, 2);
  exec("UPDATE contact SET company='Acme', notes='likes tea' WHERE id=" + std::to_string(b));
  exec("UPDATE contact SET notes='met in Rome' WHERE id=" + std::to_string(a));
  auto merged = merge(a, {b});
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(field(a, "company"), "Acme");
  EXPECT_EQ(field(a, "notes"), "met in Rome\n\nlikes tea");
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(b)), a);
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE contact_id=" + std::to_string(a) +
              " AND user_confirmed=1 AND confirmed=1"),
            2);
  EXPECT_EQ(n("SELECT source_account_id FROM contact_address WHERE contact_id=" +
              std::to_string(a) + " AND participant_id=" + std::to_string(pb)),
            2);
  EXPECT_EQ(contact_of(pb), a);

  // Merging again: "already merged" succeeds without change; A into A has nothing to merge.
  EXPECT_THAT(merge(a, {b}), IsOk());
  auto self = merge(a, {a});
  EXPECT_THAT(self, ::testing::Not(IsOk()));
  EXPECT_EQ(self.error().message, "nothing to merge");

  // The user edits the notes after the merge: undo leaves them and restores the rest.
  ASSERT_THAT(edit(a, Patch::keep(), Patch::keep(), Patch::keep(), Patch::set("mine")), IsOk());
  ASSERT_THAT(undo(merged->action_id), IsOk());
  EXPECT_EQ(field(a, "company"), "<null>");
  EXPECT_EQ(field(a, "notes"), "mine");
  EXPECT_EQ(field(b, "merged_into"), "<null>");
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE contact_id=" + std::to_string(a) +
              " AND participant_id=" + std::to_string(pb)),
            0);
  EXPECT_EQ(n("SELECT user_confirmed FROM contact_address WHERE contact_id=" + std::to_string(a) +
              " AND participant_id=" + std::to_string(pa)),
            0);

  // A confirmation a fold carried onward is withdrawn with the confirmation it came from.
  const auto c = make("Cy");
  const auto pc = participant("cy@y.org");
  link(c, pc);
  auto second = merge(c, {a});
  ASSERT_THAT(second, IsOk());
  remote(1, "people/g", R"({"names":["Cy G"],"emails":["cy@y.org"]})");
  exec("UPDATE contact SET source='derived' WHERE id=" + std::to_string(c));
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto google = n("SELECT id FROM contact WHERE source='google'");
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(c)), google);
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.folded.\"" + std::to_string(pa) +
                 "\"') FROM contact WHERE id=" + std::to_string(google)),
            std::to_string(c));
  ASSERT_THAT(undo(second->action_id), IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE contact_id=" + std::to_string(google) +
              " AND participant_id=" + std::to_string(pa)),
            0);
  EXPECT_EQ(text("SELECT COALESCE(json_extract(provenance_json, '$.folded.\"" + std::to_string(pa) +
                 "\"'), '-') FROM contact WHERE id=" + std::to_string(google)),
            "-");
}

// A merge joins roots: a named contact already merged into another named one is merged with
// it, once, and a survivor named through a contact merged into it is its root.
TEST_F(Book, AMergeJoinsEachRootOnce) {
  const auto a = make("Ann");
  const auto d = make("Dee");
  const auto b = make("Bea");
  const auto c = make("Cy");
  exec("UPDATE contact SET merged_into=" + std::to_string(a) + " WHERE id=" + std::to_string(d));
  exec("UPDATE contact SET merged_into=" + std::to_string(b) + " WHERE id=" + std::to_string(c));
  auto merged = merge(d, {b, c});
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(b)), a);
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(c)), b);
  EXPECT_EQ(n("SELECT COUNT(*) FROM field_version WHERE entity='contact' AND field='merged_into' "
              "AND last_action_id IS NOT NULL"),
            1);
  EXPECT_EQ(text("SELECT entity_key FROM field_version WHERE entity='contact' AND "
                 "field='merged_into' AND last_action_id IS NOT NULL"),
            std::to_string(b));
}

// What a merge copies: a present value of the survivor wins even when empty; notes join
// unless the survivor's hold the other's as they are, and blank ones count as none.
TEST_F(Book, MergeFillsOnlyAbsentFieldsAndJoinsNotes) {
  struct Case {
    const char* name;
    const char* into_sql;  // the survivor's company and notes, as SQL values
    const char* from_sql;
    std::string company;
    std::string notes;
  };
  const std::vector<Case> cases = {
      {"an empty company wins", "company='', notes=NULL", "company='Acme', notes=NULL", "",
       "<null>"},
      {"blank notes take the other's as stored", "company=NULL, notes=char(12288)",
       "company=NULL, notes=' tea '", "<null>", " tea "},
      {"blank notes of the other add nothing", "company=NULL, notes='mine'",
       "company=NULL, notes=char(160)", "<null>", "mine"},
      {"notes holding the other's stay", "company=NULL, notes='I like tea a lot'",
       "company=NULL, notes='tea'", "<null>", "I like tea a lot"},
      {"untrimmed notes are compared as they are", "company=NULL, notes='I like tea'",
       "company=NULL, notes=' tea '", "<null>", "I like tea\n\n tea "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = make("Ann");
    const auto b = make("Bea");
    exec(std::string("UPDATE contact SET ") + c.into_sql + " WHERE id=" + std::to_string(a));
    exec(std::string("UPDATE contact SET ") + c.from_sql + " WHERE id=" + std::to_string(b));
    ASSERT_THAT(merge(a, {b}), IsOk());
    EXPECT_EQ(field(a, "company"), c.company);
    EXPECT_EQ(field(a, "notes"), c.notes);
    EXPECT_EQ(field(a, "name"), "Ann");
  }
}

// A derived contact folded into a Google contact hands over the fields it has by hand where
// the Google contact has them not by hand, and its notes only where the Google contact has none.
TEST_F(Book, AFoldHandsOverFieldsSetByHand) {
  const auto p = participant("dee@x.org");
  remote(1, "people/dee", R"({"names":["Dee G"],"emails":[]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto google = n("SELECT id FROM contact WHERE source='google'");
  exec(
      "UPDATE contact SET company='GCo', provenance_json=json_set(provenance_json, '$.manual', "
      "json('[\"company\"]')) WHERE id=" +
      std::to_string(google));
  const auto derived = make("Dee", "derived", R"({"manual":["title","company"]})");
  exec("UPDATE contact SET title='CTO', company='DCo', notes='met in Rome' WHERE id=" +
       std::to_string(derived));
  link(derived, p, 1, 0, 1);

  remote(1, "people/dee", R"({"names":["Dee G"],"emails":["dee@x.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(field(google, "title"), "CTO");
  EXPECT_EQ(field(google, "company"), "GCo");
  EXPECT_EQ(field(google, "notes"), "met in Rome");
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.manual') FROM contact WHERE id=" +
                 std::to_string(google)),
            R"(["company","title"])");
  EXPECT_EQ(text("SELECT json_extract(provenance_json, '$.folded.\"" + std::to_string(p) +
                 "\"') FROM contact WHERE id=" + std::to_string(google)),
            std::to_string(derived));
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(derived)), google);
}

// Google contacts the user merged into a contact of their own: when one leaves Google, the
// merged contact keeps Google's confirmation while another Google contact merged into it still
// lists the address, and loses it with the last one.
TEST_F(Book, AGoogleConfirmationOfAMergedContactLastsWhileAGoogleContactListsIt) {
  const auto p = participant("ann@x.org");
  remote(1, "people/g1", R"({"names":["Ann One"],"emails":["ann@x.org"]})");
  remote(1, "people/g2", R"({"names":["Ann Two"],"emails":["ann@x.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto g1 = n("SELECT id FROM contact WHERE name='Ann One'");
  const auto g2 = n("SELECT id FROM contact WHERE name='Ann Two'");
  const auto mine = make("Ann");
  ASSERT_THAT(merge(mine, {g1, g2}), IsOk());
  // The next pass feeds the address to the contact they were merged into.
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto google_flag = [&](std::int64_t contact) {
    return n("SELECT google_confirmed FROM contact_address WHERE contact_id=" +
             std::to_string(contact) + " AND participant_id=" + std::to_string(p));
  };
  ASSERT_EQ(google_flag(mine), 1);

  exec("DELETE FROM remote_contact WHERE remote_id='people/g1'");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }),
              ::testing::Optional(1u));
  EXPECT_EQ(field(g1, "source"), "derived");
  EXPECT_EQ(google_flag(g1), 0);
  EXPECT_EQ(google_flag(g2), 1);
  EXPECT_EQ(google_flag(mine), 1) << "the other Google contact still lists it";

  exec("DELETE FROM remote_contact WHERE remote_id='people/g2'");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }),
              ::testing::Optional(1u));
  EXPECT_EQ(google_flag(mine), 0);
}

TEST_F(Book, GoogleNamesAreTrimmedOfAnyWhiteSpace) {
  const auto p = participant("cara@x.org");
  remote(1, "people/cara",
         R"({"names":["\u00a0","\u2003Cara Lind\u00a0"],"organization":"\u3000Acme\u00a0",)"
         R"("emails":["cara@x.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(field(contact_of(p), "name"), "Cara Lind");
  EXPECT_EQ(field(contact_of(p), "company"), "Acme");
}

// What undo hands the revert writers back: a signed decimal key is read, anything else of
// the key or the field is refused before a row is touched.
TEST_F(Book, RevertWritersReadOnlyTheKeysAndFieldsTheyWrite) {
  const auto a = make("Ann");
  const auto pa = participant("ann@example.com");
  link(a, pa);
  const std::string id = std::to_string(a);
  const std::string pair = id + ":" + std::to_string(pa);
  struct Case {
    bool address;
    std::string key;
    std::string field;
    std::optional<std::string> before;
    std::string error;  // empty: the write goes through
  };
  const std::vector<Case> cases = {
      {false, "+" + id, "name", R"("Bo")", ""},
      {false, "", "name", std::nullopt, "bad contact key"},
      {false, "--" + id, "name", std::nullopt, "bad contact key"},
      {false, "+-" + id, "name", std::nullopt, "bad contact key"},
      {false, " " + id, "name", std::nullopt, "bad contact key"},
      {false, "9223372036854775808", "name", std::nullopt, "bad contact key"},
      {false, id, "nickname", std::nullopt, "unknown contact field"},
      // A stored number that is no signed 64-bit integer is refused, not wrapped or cast.
      {false, id, "merged_into", "1e300", "unsupported contact value"},
      {false, id, "merged_into", "18446744073709551615", "unsupported contact value"},
      {false, id, "merged_into", "2.5", "unsupported contact value"},
      {true, pair, "confirmed", "0", ""},
      {true, pair, "google_confirmed", "0", "unknown contact_address field"},
      {true, "x:y", "other", "0", "unknown contact_address field"},
      {true, id + std::to_string(pa), "user_confirmed", "0", "bad contact_address key"},
      {true, pair + ":1", "user_confirmed", "0", "bad contact_address key"},
      {true, ":" + std::to_string(pa), "user_confirmed", "0", "bad contact_address key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.field);
    auto r = tx([&](store::WriteTx& t) {
      std::optional<std::string_view> before;
      if (c.before) before = *c.before;
      return c.address ? contacts::revert_contact_address(t, c.key, c.field, before)
                       : contacts::revert_contact(t, c.key, c.field, before);
    });
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, Fails(ErrorCode::kInternal, c.error));
    }
  }
  EXPECT_EQ(field(a, "name"), "Bo");

  // A before text a document parser would take but that is no JSON text restores NULL.
  for (const auto& d : ::orvel::testing::not_json_copies(R"("Cy")")) {
    SCOPED_TRACE(d.what);
    ASSERT_THAT(
        tx([&](store::WriteTx& t) { return contacts::revert_contact(t, id, "name", "\"Bo\""); }),
        IsOk());
    EXPECT_THAT(
        tx([&](store::WriteTx& t) { return contacts::revert_contact(t, id, "name", d.text); }),
        IsOk());
    EXPECT_EQ(field(a, "name"), "<null>");
  }
}

// Withdrawing a user confirmation: a row the merge inserted goes unless Google confirms the
// address, and a fold that carried the confirmation onward is undone with it, hop by hop,
// only where the folded entry names the contact it came from as an integer.
TEST_F(Book, WithdrawnConfirmationsUnfoldOnlyWhatTheyCarried) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the logged before text
    int own_google;                     // the withdrawn row's Google flag
    std::string folded;                 // n's entry for the address; "" for none
    std::string provenance;             // n's provenance other than "folded", or a whole text
    int n_google;                       // n's row's Google flag
    bool own_row;                       // the withdrawn row afterwards
    int own_user;
    bool n_row;       // n's row afterwards
    bool entry_left;  // n's folded entry afterwards
  };
  const std::vector<Case> cases = {
      {"inserted row goes, fold undone", std::nullopt, 0, "C", "", 0, false, 0, false, false},
      {"Google keeps both rows", std::nullopt, 1, "C", "", 1, true, 0, true, false},
      {"before 0 withdraws and unfolds", "0", 0, "C", "", 0, true, 0, false, false},
      {"before 1 keeps the fold", "1", 0, "C", "", 0, true, 1, true, true},
      {"entry names another contact", std::nullopt, 0, "999", "", 0, false, 0, true, true},
      {"entry as text", std::nullopt, 0, "\"C\"", "", 0, false, 0, true, true},
      {"entry as a whole double", std::nullopt, 0, "C.0", "", 0, false, 0, true, true},
      {"unreadable provenance", std::nullopt, 0, "C", "{broken", 0, false, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = participant(std::string("x") + std::to_string(&c - cases.data()) + "@y.org");
    const auto mine = make("Mine");
    const auto into = make("Into");
    const std::string cid = std::to_string(mine);
    auto entry = c.folded;
    for (auto at = entry.find('C'); at != std::string::npos; at = entry.find('C')) {
      entry.replace(at, 1, cid);
    }
    const std::string provenance =
        !c.provenance.empty()
            ? c.provenance
            : (entry.empty() ? std::string("{}")
                             : R"({"folded":{")" + std::to_string(p) + "\":" + entry + "}}");
    exec("UPDATE contact SET merged_into=" + std::to_string(into) + " WHERE id=" + cid +
         "; UPDATE contact SET provenance_json='" + provenance +
         "' WHERE id=" + std::to_string(into));
    link(mine, p, 1, c.own_google, 1);
    link(into, p, 1, c.n_google, 1);
    ASSERT_THAT(tx([&](store::WriteTx& t) {
                  std::optional<std::string_view> before;
                  if (c.before) before = *c.before;
                  return contacts::revert_contact_address(t, cid + ":" + std::to_string(p),
                                                          "user_confirmed", before);
                }),
                IsOk());
    const auto row_of = [&](std::int64_t contact) {
      return " FROM contact_address WHERE contact_id=" + std::to_string(contact) +
             " AND participant_id=" + std::to_string(p);
    };
    EXPECT_EQ(n("SELECT COUNT(*)" + row_of(mine)), c.own_row ? 1 : 0);
    if (c.own_row) {
      EXPECT_EQ(n("SELECT user_confirmed" + row_of(mine)), c.own_user);
      EXPECT_EQ(n("SELECT confirmed" + row_of(mine)), std::max(c.own_user, c.own_google));
    }
    EXPECT_EQ(n("SELECT COUNT(*)" + row_of(into)), c.n_row ? 1 : 0);
    if (c.n_row && !c.entry_left) {
      EXPECT_EQ(n("SELECT user_confirmed" + row_of(into)), 0);
      EXPECT_EQ(n("SELECT confirmed" + row_of(into)), c.n_google);
    }
    if (c.provenance.empty() && !entry.empty()) {
      EXPECT_EQ(
          text("SELECT COALESCE(json_extract(provenance_json, '$.folded.\"" + std::to_string(p) +
               "\"'), '-') FROM contact WHERE id=" + std::to_string(into)) != "-",
          c.entry_left);
    }
  }
}

// A fold carried along a chain is undone at every hop that carried it.
TEST_F(Book, AWithdrawnConfirmationUnfoldsAlongTheChain) {
  const auto p = participant("chain@y.org");
  const auto c = make("C");
  const auto n1 = make("N1");
  const auto n2 = make("N2");
  const std::string key = std::to_string(p);
  exec("UPDATE contact SET merged_into=" + std::to_string(n1) + " WHERE id=" + std::to_string(c) +
       "; UPDATE contact SET merged_into=" + std::to_string(n2) +
       ", provenance_json='{\"folded\":{\"" + key + "\":" + std::to_string(c) +
       "},\"manual\":[\"name\"]}' WHERE id=" + std::to_string(n1) +
       "; UPDATE contact SET provenance_json='{\"folded\":{\"" + key + "\":" + std::to_string(n1) +
       "}}' WHERE id=" + std::to_string(n2));
  for (auto contact : {c, n1, n2}) link(contact, p, 1, 0, 1);
  ASSERT_THAT(tx([&](store::WriteTx& t) {
                return contacts::revert_contact_address(t, std::to_string(c) + ":" + key,
                                                        "user_confirmed", std::nullopt);
              }),
              IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE participant_id=" + key), 0);
  EXPECT_EQ(field(n1, "provenance_json"), R"({"folded":{},"manual":["name"]})");
  EXPECT_EQ(field(n2, "provenance_json"), R"({"folded":{}})");
}

TEST_F(Book, ARestrictedMergeNeedsEveryMailbox) {
  const auto a = make("A");
  const auto b = make("B");
  link(a, participant("a@x.org"));
  link(b, participant("b@x.org"));
  letter({.account = 1, .from = "a@x.org"});
  letter({.account = 1, .from = "b@x.org"});
  kernel::Caller limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(1)};
  auto refused = merge(a, {b}, limited);
  ASSERT_THAT(refused, ::testing::Not(IsOk()));
  EXPECT_EQ(refused.error().message, "sender-scoped action needs access to all mailboxes");
  EXPECT_EQ(field(b, "merged_into"), "<null>");
  // A mailbox being removed is not one the caller needs.
  exec("UPDATE account SET status='removing' WHERE id=2");
  ASSERT_THAT(merge(a, {b}, limited), IsOk());
  EXPECT_EQ(n("SELECT merged_into FROM contact WHERE id=" + std::to_string(b)), a);
}

TEST_F(Book, TheCardWithinTheCallersAccounts) {
  const auto pa = participant("ann@example.com", "Ann Seen");
  const auto pb = participant("ann@private.org");
  remote(2, "people/a", R"({"names":["Ann Google"],"emails":["ann@example.com"],
                            "organization":"Acme"})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 2); }), IsOk());
  const auto id = contact_of(pa);
  link(id, pb, 2);
  letter({.account = 1, .from = "ann@example.com", .from_name = "Ann From Mail", .at = 50});
  letter({.account = 2, .from = "ann@private.org", .at = 60, .thread = "u"});
  letter({.account = 1,
          .from = "owner1@example.com",
          .to = {{"ann@example.com", "Annie"}},
          .at = 70,
          .outgoing = true,
          .thread = "s"});
  exec(
      "INSERT INTO identity(account_id, address, is_default, verified) VALUES "
      "(1, 'owner1@example.com', 1, 1)");

  auto all = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->display_name, "Ann Google");
  EXPECT_EQ(all->company, "Acme");
  EXPECT_EQ(all->source, "google");
  EXPECT_EQ(all->participants.size(), 2u);
  EXPECT_EQ(all->stats.received_count, 2u);
  EXPECT_EQ(all->account_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(all->write_to, "ann@example.com");
  EXPECT_EQ(all->write_account_id, 1);
  EXPECT_EQ(all->usual_identity_id, n("SELECT id FROM identity"));

  // Limited to account 1: the Google metadata of account 2 is hidden, the other address
  // and its mail disappear.
  auto one = card_of(id, store::AccountFilter::only({1}));
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->company, std::nullopt);
  EXPECT_EQ(one->display_name, "Ann From Mail");
  ASSERT_EQ(one->participants.size(), 1u);
  EXPECT_EQ(one->participants[0].participant_id, pa);
  EXPECT_EQ(one->stats.received_count, 1u);
  EXPECT_EQ(one->account_ids, (std::vector<std::int64_t>{1}));
  const auto only_two = make("Hidden");
  link(only_two, participant("hidden@z.org"), 2);
  auto none = card_of(only_two, store::AccountFilter::only({1}));
  ASSERT_THAT(none, ::testing::Not(IsOk()));
  EXPECT_EQ(none.error().message, "contact not found");

  // A contact merged into another shows the survivor, as "merged".
  const auto m = make("Merged");
  link(m, participant("m@z.org"));
  exec("UPDATE contact SET merged_into=" + std::to_string(only_two) +
       " WHERE id=" + std::to_string(m));
  auto survivor = card_of(m, store::AccountFilter::all());
  ASSERT_THAT(survivor, IsOk());
  EXPECT_EQ(survivor->contact_id, only_two);
  EXPECT_EQ(survivor->source, "merged");
  EXPECT_EQ(card::to_json(*survivor).value().at("source"), "merged");
}

// The stored name of a contact made from mail shows only when the owner typed it; a
// provenance that does not read is no error and marks nothing as typed.
TEST_F(Book, TheCardTrustsAStoredNameOnlyWhenTypedByHand) {
  struct Case {
    const char* source;
    const char* provenance;
    const char* shown;
  };
  const Case cases[] = {
      {"derived", "{}", "Ann From Mail"},
      {"derived", R"({"manual":["name"]})", "Stored Ann"},
      {"derived", R"({"manual":["title"]})", "Ann From Mail"},
      {"derived", R"({"manual":"name"})", "Ann From Mail"},
      {"derived", "{oops", "Ann From Mail"},
      {"ai", "{oops", "Ann From Mail"},
      {"manual", "{oops", "Stored Ann"},
  };
  const auto p = participant("ann@example.com", "Ann Seen");
  letter({.account = 1, .from = "ann@example.com", .from_name = "Ann From Mail", .at = 50});
  for (const auto& c : cases) {
    const auto id = make("Stored Ann", c.source, c.provenance);
    link(id, p);
    auto card = card_of(id, store::AccountFilter::all());
    ASSERT_THAT(card, IsOk()) << c.source << " " << c.provenance;
    EXPECT_EQ(card->display_name, c.shown) << c.source << " " << c.provenance;
    exec("DELETE FROM contact_address WHERE contact_id=" + std::to_string(id));
  }
}

// Addresses that drop mail are never written to, yet the account the owner wrote from stays.
TEST_F(Book, NoReplyAddressesKeepTheAccountToWriteFrom) {
  const auto id = make("Shop");
  const auto a = participant("noreply@shop.example");
  const auto b = participant("no-reply@shop.example");
  link(id, a);
  link(id, b, 2);
  letter({.account = 1, .from = "noreply@shop.example", .at = 40});
  auto received = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(received, IsOk());
  EXPECT_TRUE(received->no_reply);
  EXPECT_EQ(received->write_to, std::nullopt);
  EXPECT_EQ(received->write_account_id, 1);
  letter({.account = 2,
          .from = "owner2@example.com",
          .to = {{"no-reply@shop.example", std::nullopt}},
          .at = 30,
          .outgoing = true,
          .thread = "s"});
  auto sent = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(sent->write_to, std::nullopt);
  // The sent list leads even though the mail received is newer.
  EXPECT_EQ(sent->write_account_id, 2);
  auto encoded = card::to_json(*sent);
  ASSERT_THAT(encoded, IsOk());
  const auto& out = *encoded;
  EXPECT_EQ(out.at("noReply"), true);
  EXPECT_FALSE(out.contains("writeTo"));
}

// Names taken from mail are trimmed of any white space, beyond ASCII too.
TEST_F(Book, NamesFromMailAreTrimmedOfAnyWhiteSpace) {
  const auto p = participant("dana@example.com");
  letter({.account = 1, .from = "dana@example.com", .from_name = "\u2003Dana Holm\u00a0", .at = 5});
  const auto id = make(std::nullopt);
  link(id, p);
  auto card = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(card, IsOk());
  EXPECT_EQ(card->display_name, "Dana Holm");
}

// The identity written from is matched to the sender's address in any letter case.
TEST_F(Book, TheUsualIdentityMatchesTheSenderInAnyCase) {
  const auto kim = participant("kim@x.org");
  const auto id = make("Kim");
  link(id, kim);
  exec(
      "INSERT INTO identity(account_id, address, is_default, verified) VALUES "
      "(1, 'Åsa@Example.com', 0, 1)");
  letter({.account = 1,
          .from = "åsa@example.com",
          .to = {{"kim@x.org", "Kim"}},
          .at = 40,
          .outgoing = true,
          .thread = "k"});
  auto card = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(card, IsOk());
  EXPECT_EQ(card->usual_identity_id,
            n("SELECT id FROM identity WHERE address = 'Åsa@Example.com'"));
}

// Sent counts hold at the largest 32-bit count, also when their sum passes 64 bits.
TEST_F(Book, SentCountsHoldAtTheLargestCount) {
  const auto sent_to = [&](std::int64_t account, std::int64_t p, const std::string& count) {
    exec(
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "VALUES (" +
        std::to_string(account) + ", " + std::to_string(p) + ", 10, 20, " + count + ")");
  };
  const auto preview_of = [&](std::int64_t into, std::int64_t from) {
    contract::types::people::ContactMergePreviewInput in;
    in.into = contract::ids::ContactId(into);
    in.from.emplace_back(from);
    return look([&](const store::Connection& conn) {
      return merge_preview::preview(conn, store::AccountFilter::all(), in);
    });
  };
  const struct {
    const char* name;
    const char* first;
    const char* second;
    std::uint32_t want;
  } cases[] = {
      {"small", "2", "3", 5u},
      {"past 32 bits", "4294967295", "1", 4294967295u},
      {"past 64 bits", "4611686018427387904", "4611686018427387904", 4294967295u},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto p = participant("many" + std::to_string(++i) + "@x.org");
    sent_to(1, p, c.first);
    sent_to(2, p, c.second);
    const auto id = make("Many");
    link(id, p);
    auto card = card_of(id, store::AccountFilter::all());
    ASSERT_THAT(card, IsOk()) << c.name;
    EXPECT_EQ(card->stats.sent_count, c.want) << c.name;
    const auto other = make("Other");
    link(other, participant("other" + std::to_string(i) + "@x.org"));
    auto preview = preview_of(id, other);
    ASSERT_THAT(preview, IsOk()) << c.name;
    EXPECT_EQ(preview->addresses.front().sent_count, c.want) << c.name;
  }
}

TEST_F(Book, MergePreviewFlagsServiceAddresses) {
  const auto a = make("Acme");
  const auto b = make("Acme 2");
  const auto c = make("Other");
  const auto support = participant("support@acme.com");
  const auto billing = participant("billing@acme.com");
  const auto person_p = participant("jane@acme.com", "Jane Doe");
  link(a, support);
  link(b, billing, 2);
  link(b, support);
  link(c, person_p, 2);
  letter({.account = 1, .from = "support@acme.com", .from_name = "Acme Support", .at = 10});
  letter({.account = 1,
          .from = "support@acme.com",
          .from_name = "\u00a0Acme Support\u2003",
          .at = 11,
          .thread = "s2"});
  letter({.account = 2, .from = "billing@acme.com", .at = 20, .thread = "b"});
  letter({.account = 2,
          .from = "jane@acme.com",
          .from_name = "jane@acme.com",
          .at = 30,
          .thread = "j"});
  exec("UPDATE participant SET display_name_seen = '\u00a0Jane Doe\u2003' WHERE id=" +
       std::to_string(person_p));
  auto run = [&](std::int64_t into, std::vector<std::int64_t> from,
                 const store::AccountFilter& accounts = store::AccountFilter::all()) {
    contract::types::people::ContactMergePreviewInput in;
    in.into = contract::ids::ContactId(into);
    for (auto f : from) in.from.emplace_back(f);
    return look(
        [&](const store::Connection& conn) { return merge_preview::preview(conn, accounts, in); });
  };
  // The same contact twice and a missing one: each address once, one missing.
  auto shown = run(a, {b, b, 999999});
  ASSERT_THAT(shown, IsOk());
  ASSERT_EQ(shown->addresses.size(), 2u) << "support is reported once, under into";
  EXPECT_EQ(shown->addresses[0].contact_id, a);
  EXPECT_EQ(shown->addresses[0].names, std::vector<std::string>{"Acme Support"});
  EXPECT_EQ(shown->missing, 1u);
  EXPECT_TRUE(shown->organisation);
  EXPECT_EQ(merge_preview::to_json(*shown).value().at("into"), a);

  auto with_person = run(a, {b, c});
  ASSERT_THAT(with_person, IsOk());
  ASSERT_EQ(with_person->addresses.size(), 3u);
  EXPECT_FALSE(with_person->organisation);
  EXPECT_EQ(with_person->addresses[2].names, std::vector<std::string>{"Jane Doe"})
      << "a name equal to the address is dropped; the seen name stands in";
  EXPECT_THAT(look([&](const store::Connection& conn) {
                return merge_preview::is_service_participant(conn, person_p);
              }),
              ::testing::Optional(false));

  // Restricted to account 1: the other contact's addresses are not seen at all.
  auto limited = run(999999, {c, a}, store::AccountFilter::only({1}));
  ASSERT_THAT(limited, IsOk());
  EXPECT_EQ(limited->missing, 2u);
  EXPECT_EQ(limited->into, a);
  // Names that differ only in the case of their letters are one name, beyond ASCII too.
  const auto d = make("Élodie");
  const auto elodie = participant("elodie@acme.com");
  link(d, elodie);
  letter({.from = "elodie@acme.com", .from_name = "Élodie", .at = 40, .thread = "e1"});
  letter({.from = "elodie@acme.com", .from_name = "élodie", .at = 41, .thread = "e2"});
  letter({.from = "elodie@acme.com", .from_name = "Ellie", .at = 42, .thread = "e3"});
  auto cased = run(d, {a});
  ASSERT_THAT(cased, IsOk());
  ASSERT_FALSE(cased->addresses.empty());
  EXPECT_EQ(cased->addresses[0].names, (std::vector<std::string>{"Élodie", "Ellie"}));

  // Names: most sightings first, then the latest sighting; five at most.
  const auto e = make("Names");
  const auto many = participant("many@names.org");
  link(e, many);
  int at = 100;
  for (const char* name : {"Bo", "Bo", "Cy", "Al", "Di", "Ed", "Fay"}) {
    letter({.from = "many@names.org",
            .from_name = name,
            .at = ++at,
            .thread = "n" + std::to_string(at)});
  }
  auto named = run(e, {a});
  ASSERT_THAT(named, IsOk());
  EXPECT_EQ(named->addresses[0].names, (std::vector<std::string>{"Bo", "Fay", "Ed", "Di", "Al"}));

  // From holds 1 to 50 entries.
  for (const std::size_t size : {std::size_t{0}, std::size_t{51}}) {
    auto refused = run(a, std::vector<std::int64_t>(size, b));
    ASSERT_THAT(refused, ::testing::Not(IsOk())) << size;
    EXPECT_EQ(refused.error().code, ErrorCode::kValidationFailed) << size;
    EXPECT_EQ(refused.error().message, "merge preview needs 1\u201350 other contacts") << size;
  }
  EXPECT_THAT(run(a, std::vector<std::int64_t>(50, b)), IsOk());
}

// Which contacts the preview reports and counts as missing: merge chains and repeats are one
// contact; ids without a contact, and contacts a restricted caller cannot see, are missing; a
// seen contact whose address is already reported under another is neither.
TEST_F(Book, MergePreviewCountsEachContactOnce) {
  const auto a = make("Ann");
  const auto b = make("Bea");
  const auto merged = make("Ann old");
  const auto shared = make("Shared");
  const auto far = make("Far");
  const auto ann = participant("ann@x.org");
  link(a, ann);
  link(b, participant("bea@x.org"));
  link(merged, participant("ann.old@x.org"));
  link(shared, ann);
  link(far, participant("far@x.org"), 2);
  exec("UPDATE contact SET merged_into=" + std::to_string(a) +
       " WHERE id=" + std::to_string(merged));
  const std::int64_t none = 999999;
  struct Case {
    const char* name;
    std::int64_t into;
    std::vector<std::int64_t> from;
    store::AccountFilter accounts;
    std::int64_t want_into;
    std::vector<std::int64_t> reported;  // the contact of each address, in order
    std::uint32_t missing;
  };
  const auto all = store::AccountFilter::all();
  const auto one = store::AccountFilter::only({1});
  const std::vector<Case> cases = {
      {"into repeated in from", a, {a, b}, all, a, {a, b}, 0},
      {"merged into into", a, {merged}, all, a, {a}, 0},
      {"one missing id twice", a, {none, none}, all, a, {a}, 2},
      {"into missing", none, {b}, all, b, {b}, 1},
      {"address already reported", a, {shared}, all, a, {a}, 0},
      {"shared address first", shared, {a}, all, shared, {shared}, 0},
      {"out of the caller's accounts", a, {far}, one, a, {a}, 1},
  };
  for (const auto& c : cases) {
    contract::types::people::ContactMergePreviewInput in;
    in.into = contract::ids::ContactId(c.into);
    for (auto f : c.from) in.from.emplace_back(f);
    auto shown = look([&](const store::Connection& conn) {
      return merge_preview::preview(conn, c.accounts, in);
    });
    ASSERT_THAT(shown, IsOk()) << c.name;
    std::vector<std::int64_t> reported;
    for (const auto& address : shown->addresses) reported.push_back(address.contact_id);
    EXPECT_EQ(shown->into, c.want_into) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(shown->missing, c.missing) << c.name;
  }
}

// The names an address was seen with, from each of the four sources, at their edges: blank
// names in any white space, names that are the address in another case, deleted mail, and
// the seen name that stands in only when nothing else is left.
TEST_F(Book, MergePreviewNamesAtTheirEdges) {
  struct Sighting {
    char source;  // f: From of a message, d: of a deleted one, r: recipient, a/s: archives
    const char* name;
  };
  struct Case {
    const char* label;
    std::vector<Sighting> seen;
    const char* display;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all four sources",
       {{'f', "Ann From"}, {'r', "Ann To"}, {'a', "Ann Kept"}, {'s', "Ann Sent"}, {'d', "Gone"}},
       "Ann Seen",
       {"Ann From", "Ann Kept", "Ann Sent", "Ann To"}},
      {"blank and address names",
       {{'f', "\u3000"}, {'f', "\u0085\u2028"}, {'r', "\u00a0ANN{n}@X.ORG\u2007"}, {'d', "Gone"}},
       "\u2003Ann Seen\u00a0",
       {"Ann Seen"}},
      {"the seen name is the address", {}, "\u2007ANN{n}@X.ORG\u3000", {}},
      {"case groups report the smallest form", {{'f', "ann"}, {'a', "Ann"}}, "", {"Ann"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(++i);
    const auto fill = [&](std::string t) {
      const auto at = t.find("{n}");
      if (at != std::string::npos) t.replace(at, 3, n);
      return t;
    };
    const std::string address = "ann" + n + "@x.org";
    const auto p = participant(address);
    int at = 0;
    for (const auto& s : c.seen) {
      const std::string name = fill(s.name);
      const std::string thread = "nm" + n + "-" + std::to_string(++at);
      if (s.source == 'f' || s.source == 'd') {
        const auto m = letter({.from = address, .from_name = name, .at = at, .thread = thread});
        if (s.source == 'd') {
          exec("UPDATE message SET deleted_at = 1 WHERE id=" + std::to_string(m));
        }
      } else if (s.source == 'r') {
        letter({.from = "me@x.org",
                .to = {{.address = address, .name = name}},
                .at = at,
                .outgoing = true,
                .thread = thread});
      } else if (s.source == 'a') {
        exec(
            "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, "
            "sent_at, internal_at) VALUES (1, '" +
            thread + "', " + std::to_string(p) + ", '" + name + "', " + std::to_string(at) +
            ", 0)");
      } else {
        exec(
            "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, name, "
            "from_participant, sent_at, internal_at, archived_at) VALUES (1, '" +
            thread + "', " + std::to_string(p) + ", 'to', '" + name + "', " + std::to_string(p) +
            ", " + std::to_string(at) + ", 0, 0)");
      }
    }
    // After the mail, which records the latest name seen itself.
    exec("UPDATE participant SET display_name_seen = '" + fill(c.display) +
         "' WHERE id=" + std::to_string(p));
    const auto contact = make("Ann");
    link(contact, p);
    const auto other = make("Other");
    link(other, participant("other-nm" + n + "@x.org"));
    contract::types::people::ContactMergePreviewInput in;
    in.into = contract::ids::ContactId(contact);
    in.from.emplace_back(other);
    auto shown = look([&](const store::Connection& conn) {
      return merge_preview::preview(conn, store::AccountFilter::all(), in);
    });
    ASSERT_THAT(shown, IsOk()) << c.label;
    ASSERT_FALSE(shown->addresses.empty()) << c.label;
    auto names = shown->addresses.front().names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want) << c.label;
  }
}

// An address's figures in the preview: received mail and the received archive, the sent
// tallies, first and last contact, its mailboxes, its newest conversations and the names it
// was seen with, each within the caller's accounts.
TEST_F(Book, MergePreviewFiguresStayWithinTheCallersAccounts) {
  add_account(3);
  const auto p = participant("kai@x.org", "Kai");
  const auto kai = make("Kai");
  link(kai, p);
  const auto other = make("Other");
  link(other, participant("other@x.org"));
  letter({.account = 1, .from = "kai@x.org", .from_name = "Kai One", .at = 30, .thread = "k1"});
  letter({.account = 1, .from = "kai@x.org", .at = 10, .thread = "k2"});
  letter({.account = 2, .from = "kai@x.org", .from_name = "Kai Two", .at = 50, .thread = "k3"});
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, sent_at, "
      "internal_at) VALUES (3, 'old', " +
      std::to_string(p) + ", 'Kai', 5, 5)");
  exec("DELETE FROM sent_recipient WHERE participant_id = " + std::to_string(p));
  exec(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) VALUES "
      "(1, " +
      std::to_string(p) + ", 20, 60, 2)");
  const auto preview = [&](const store::AccountFilter& accounts) {
    contract::types::people::ContactMergePreviewInput in;
    in.into = contract::ids::ContactId(kai);
    in.from.emplace_back(other);
    return look(
        [&](const store::Connection& conn) { return merge_preview::preview(conn, accounts, in); });
  };
  struct Case {
    const char* name;
    store::AccountFilter accounts;
    std::uint32_t received, sent;
    std::optional<std::int64_t> first, last;
    std::vector<std::int64_t> account_ids;
    std::size_t examples;
    std::vector<std::string> names;  // sorted
  };
  const std::vector<Case> cases = {
      {"every account",
       store::AccountFilter::all(),
       4,
       2,
       5,
       60,
       {1, 2, 3},
       3,
       {"Kai", "Kai One", "Kai Two"}},
      {"account 1", store::AccountFilter::only({1}), 2, 2, 10, 60, {1}, 2, {"Kai One"}},
      {"account 2", store::AccountFilter::only({2}), 1, 0, 50, 50, {2}, 1, {"Kai Two"}},
  };
  for (const auto& c : cases) {
    auto shown = preview(c.accounts);
    ASSERT_THAT(shown, IsOk()) << c.name;
    ASSERT_FALSE(shown->addresses.empty()) << c.name;
    const auto& a = shown->addresses.front();
    EXPECT_EQ(a.participant_id, p) << c.name;
    EXPECT_EQ(a.received_count, c.received) << c.name;
    EXPECT_EQ(a.sent_count, c.sent) << c.name;
    EXPECT_EQ(a.first_seen, c.first) << c.name;
    EXPECT_EQ(a.last_seen, c.last) << c.name;
    EXPECT_EQ(a.account_ids, c.account_ids) << c.name;
    EXPECT_EQ(a.examples.size(), c.examples) << c.name;
    auto names = a.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.name;
  }
}

TEST_F(Book, SenderNamesFollowAndRepair) {
  auto follow = [&](std::int64_t p) {
    return tx([&](store::WriteTx& t) { return sender_names::follow(t, p); });
  };
  struct Case {
    std::string name;
    std::string source;
    std::string provenance;
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"Old", "derived", "{}", true},
      {"anna smith", "derived", "{}", false},
      {"Typed", "derived", R"({"manual":["name"]})", false},
      {"Typed", "derived", "{broken", false},
      {"G", "google", "{}", false},
      {"M", "manual", "{}", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string address = "anna" + std::to_string(++i) + "@x.org";
    const auto p = participant(address, "Anna Smith");
    letter({.from = address, .from_name = "Anna Smith", .at = 10 + i});
    link(make(c.name, c.source, c.provenance), p);
    EXPECT_THAT(follow(p), ::testing::Optional(c.renamed)) << c.name << " " << c.provenance;
  }
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact WHERE name='Typed'"), 2);
  // Only ASCII letters compare without case: a name that differs beyond ASCII follows.
  const auto zoe = participant("zoe@x.org", "\u00c5sa Zo\u00eb");
  letter({.from = "zoe@x.org", .from_name = "\u00c5sa Zo\u00eb", .at = 29});
  const auto zoe_contact = make("\u00e5SA ZO\u00cb");
  link(zoe_contact, zoe);
  EXPECT_THAT(follow(zoe), ::testing::Optional(true));
  EXPECT_EQ(field(zoe_contact, "name"), "\u00c5sa Zo\u00eb");
  // The name seen is trimmed of white space beyond ASCII before it is matched and taken.
  const auto spaced = participant("cara@x.org", "\u00a0Cara Lind\u2003");
  letter({.from = "cara@x.org", .from_name = "Cara Lind", .at = 30});
  const auto cara = make("Old");
  link(cara, spaced);
  exec("UPDATE participant SET display_name_seen='\u00a0Cara Lind\u2003' WHERE id=" +
       std::to_string(spaced));
  EXPECT_THAT(follow(spaced), ::testing::Optional(true));
  EXPECT_EQ(field(cara, "name"), "Cara Lind");
  // A relay sender changes no name.
  const auto relay = participant("notifications@github.com", "Jane via GitHub");
  letter({.from = "notifications@github.com", .from_name = "Jane via GitHub"});
  link(make("Keep"), relay);
  EXPECT_THAT(follow(relay), ::testing::Optional(false));

  // The repair puts the latest sender name into the participant, then the contact follows.
  const auto p = participant("bo@x.org", "Bo Stored");
  letter({.from = "bo@x.org", .from_name = "B. Smith", .at = 5});
  link(make("Bo Stored"), p);
  exec("UPDATE participant SET display_name_seen='Bo Stored' WHERE id=" + std::to_string(p));
  EXPECT_THAT(follow(p), ::testing::Optional(false));
  auto repaired = tx([](store::WriteTx& t) { return sender_names::repair(t); });
  ASSERT_THAT(repaired, IsOk());
  ASSERT_TRUE(repaired->has_value());
  EXPECT_GE((*repaired)->participants, 1u);
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(p)),
            "B. Smith");
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact WHERE name='B. Smith'"), 1);
  EXPECT_THAT(tx([](store::WriteTx& t) { return sender_names::repair(t); }),
              ::testing::Optional(std::optional<sender_names::Repaired>{}));
}

// A contact without a name, or with an empty one, takes the sender's name; one merged into
// another keeps its own. The repair counts each participant it renamed and each contact that
// followed, skips relay senders whole and passes over blank sender names.
TEST_F(Book, SenderNamesFillEmptyContactsAndTheRepairCounts) {
  auto follow = [&](std::int64_t p) {
    return tx([&](store::WriteTx& t) { return sender_names::follow(t, p); });
  };
  int i = 0;
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string address = "nia" + std::to_string(++i) + "@x.org";
    const auto p = participant(address, "Nia");
    letter({.from = address, .from_name = "Nia", .at = i});
    const auto contact = make(name);
    link(contact, p);
    EXPECT_THAT(follow(p), ::testing::Optional(true));
    EXPECT_EQ(field(contact, "name"), "Nia");
  }
  const auto mia = participant("mia@x.org", "Mia New");
  letter({.from = "mia@x.org", .from_name = "Mia New", .at = 3});
  const auto into = make("Into");
  const auto gone = make("Gone");
  link(gone, mia);
  exec("UPDATE contact SET merged_into=" + std::to_string(into) +
       " WHERE id=" + std::to_string(gone));
  ASSERT_THAT(follow(mia), IsOk());
  EXPECT_EQ(field(gone, "name"), "Gone");

  const auto seen = [&](std::int64_t p) {
    return text("SELECT COALESCE(display_name_seen, '<null>') FROM participant WHERE id=" +
                std::to_string(p));
  };
  const auto set_seen = [&](std::int64_t p, const char* name) {
    exec(std::string("UPDATE participant SET display_name_seen=") + name +
         " WHERE id=" + std::to_string(p));
  };
  const auto anna = participant("anna@x.org");
  letter({.from = "anna@x.org", .from_name = "A. Smith", .at = 5});
  set_seen(anna, "'Anna Smith'");
  const auto anna_contact = make("Anna Smith");
  link(anna_contact, anna);
  const auto bo = participant("bo@x.org");  // sends as Bo: its name seen stands
  letter({.from = "bo@x.org", .from_name = "Bo", .at = 6});
  set_seen(bo, "'bo'");
  const auto relay = participant("notifications@github.com");
  letter({.from = "notifications@github.com", .from_name = "Jane via GitHub", .at = 7});
  set_seen(relay, "'Stale via GitHub'");
  const auto cy = participant("cy@x.org");
  letter({.from = "cy@x.org", .from_name = "Cy", .at = 8});
  letter({.from = "cy@x.org", .from_name = "Cy Newer", .at = 9});
  letter({.from = "cy@x.org", .from_name = "\u00a0", .at = 10});
  set_seen(cy, "NULL");
  const auto cy_contact = make("Cy Newer");
  link(cy_contact, cy);
  auto repaired = tx([](store::WriteTx& t) { return sender_names::repair(t); });
  ASSERT_THAT(repaired, IsOk());
  EXPECT_EQ(*repaired, std::optional(sender_names::Repaired{.participants = 2, .contacts = 1}));
  EXPECT_EQ(seen(anna), "A. Smith");
  EXPECT_EQ(seen(bo), "bo");
  EXPECT_EQ(seen(relay), "Stale via GitHub");
  EXPECT_EQ(seen(cy), "Cy Newer");
  EXPECT_EQ(field(anna_contact, "name"), "A. Smith");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='people.sender_names_repaired'"), "1");
}

// Sender names in mail are matched and taken trimmed of any white space, beyond ASCII too.
TEST_F(Book, SenderNamesFromMailAreTrimmedOfAnyWhiteSpace) {
  auto follow = [&](std::int64_t p) {
    return tx([&](store::WriteTx& t) { return sender_names::follow(t, p); });
  };
  const auto seen_as = [&](std::int64_t p, const std::string& name) {
    exec("UPDATE participant SET display_name_seen='" + name + "' WHERE id=" + std::to_string(p));
  };
  // The name seen is one the participant really sends with.
  const auto dana = participant("dana@x.org");
  letter({.from = "dana@x.org", .from_name = "\u2003Dana Holm\u00a0", .at = 5});
  seen_as(dana, "Dana Holm");
  const auto dana_contact = make("Old");
  link(dana_contact, dana);
  EXPECT_THAT(follow(dana), ::testing::Optional(true));
  EXPECT_EQ(field(dana_contact, "name"), "Dana Holm");
  // The current name is one another address of the contact really sends with: it stays.
  const auto dee = participant("dee@x.org");
  const auto dee_new = participant("dee@new.org");
  letter({.from = "dee@x.org", .from_name = "\tDee\u00a0", .at = 6});
  letter({.from = "dee@new.org", .from_name = "Dee Fox", .at = 7});
  seen_as(dee_new, "Dee Fox");
  const auto dee_contact = make("Dee");
  link(dee_contact, dee);
  link(dee_contact, dee_new);
  EXPECT_THAT(follow(dee_new), ::testing::Optional(false));
  EXPECT_EQ(field(dee_contact, "name"), "Dee");

  // The repair takes the latest sender name trimmed, and a name of white space alone is none.
  const auto eve = participant("eve@x.org");
  letter({.from = "eve@x.org", .from_name = "\u3000Eve Park\u00a0", .at = 8});
  seen_as(eve, "Eve Stored");
  const auto blank = participant("blank@x.org");
  letter({.from = "blank@x.org", .from_name = "\u00a0", .at = 9});
  seen_as(blank, "Kept Name");
  ASSERT_THAT(tx([](store::WriteTx& t) { return sender_names::repair(t); }), IsOk());
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(eve)),
            "Eve Park");
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(blank)),
            "Kept Name");
}

TEST_F(Book, TrimArchives) {
  const auto sent = letter({.from = "owner1@example.com",
                            .to = {{"to@x.org", std::nullopt, sync::RecipientRole::kTo},
                                   {"cc@x.org", std::nullopt, sync::RecipientRole::kBcc},
                                   {"cc@x.org", "Cee", sync::RecipientRole::kCc},
                                   {"to@x.org", "Tee", sync::RecipientRole::kCc}},
                            .at = 100,
                            .outgoing = true});
  // A later letter to one of them, in a weaker role: each message keeps its own rows.
  const auto again = letter({.from = "owner1@example.com",
                             .to = {{"cc@x.org", "Cee Two", sync::RecipientRole::kBcc}},
                             .at = 150,
                             .outgoing = true,
                             .thread = "again"});
  const auto got = letter({.from = "news@x.org", .from_name = "News", .at = 200});
  exec("UPDATE message SET auto_submitted='auto-replied' WHERE id=" + std::to_string(got));
  const auto stranger = letter({.from = "stranger@x.org", .at = 300, .thread = "s"});
  const std::vector<std::int64_t> all = {again, sent, got, stranger};

  // Restricted: neither the recipients nor the senders are known people.
  EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_sent(t, all, true, 500); }),
              ::testing::Optional(0u));
  EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, all, true); }),
              ::testing::Optional(0u));
  link(make("Known"), participant("stranger@x.org"), 1, 0, 1);
  EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, all, true); }),
              ::testing::Optional(1u));

  EXPECT_THAT(
      tx([&](store::WriteTx& t) { return trim::archive_sent(t, all, false, std::nullopt); }),
      ::testing::Optional(3u));
  EXPECT_EQ(text("SELECT group_concat(role || ':' || COALESCE(name, '-'), ',') FROM (SELECT * "
                 "FROM sent_archive ORDER BY participant_id, sent_at)"),
            "to:Tee,cc:Cee,bcc:Cee Two");
  EXPECT_THAT(
      tx([&](store::WriteTx& t) { return trim::archive_sent(t, all, false, std::nullopt); }),
      ::testing::Optional(0u));
  EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, all, false); }),
              ::testing::Optional(2u));
  EXPECT_EQ(n("SELECT automated * 10 + personal FROM received_archive WHERE from_name='News'"), 11);
  EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, {}, false); }),
              ::testing::Optional(0u));
  // Each id given is one run: a received message given twice is written twice, a sent one
  // inserts its rows once.
  const std::vector<std::int64_t> twice = {got, got, again, again};
  EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, twice, false); }),
              ::testing::Optional(2u));
  exec("DELETE FROM sent_archive");
  EXPECT_THAT(
      tx([&](store::WriteTx& t) { return trim::archive_sent(t, twice, false, std::nullopt); }),
      ::testing::Optional(1u));
}

// The name a recipient was addressed by is its first one that holds more than white space
// (beyond ASCII too), trimmed.
TEST_F(Book, ArchivedRecipientNamesAreTrimmedOfAnyWhiteSpace) {
  const auto sent = letter({.from = "owner1@example.com",
                            .to = {{"ann@x.org", "\u00a0", sync::RecipientRole::kTo},
                                   {"ann@x.org", "\u2003Ann Lee\u00a0", sync::RecipientRole::kCc},
                                   {"bo@x.org", "\u3000", sync::RecipientRole::kTo}},
                            .at = 100,
                            .outgoing = true});
  const std::vector<std::int64_t> ids = {sent};
  ASSERT_THAT(
      tx([&](store::WriteTx& t) { return trim::archive_sent(t, ids, false, std::nullopt); }),
      ::testing::Optional(2u));
  EXPECT_EQ(text("SELECT group_concat(role || ':' || COALESCE(name, '-'), ',') FROM (SELECT * "
                 "FROM sent_archive ORDER BY participant_id)"),
            "to:Ann Lee,to:-");
}

// Whether archived mail was automated reads its header values trimmed of any white space and
// lower-cased beyond ASCII.
TEST_F(Book, ArchivedMailIsAutomatedByTrimmedHeaders) {
  const struct {
    const char* column;
    const char* value;
    int automated;
  } cases[] = {
      {"precedence", "bulk\t", 1},
      {"precedence", "\u00a0list", 1},
      {"auto_submitted", "\u00a0", 0},
      {"auto_submitted", "\tauto-replied", 1},
      {"auto_submitted", "\u2003no", 0},
      {"list_id", "\u3000", 0},
      // Lower-cased beyond ASCII: the Kelvin sign is a capital K.
      {"precedence", "BUL\u212a", 1},
      {"precedence", "JUN\u212a", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto got = letter({.from = "sender" + std::to_string(++i) + "@x.org",
                             .at = 100 + i,
                             .thread = "h" + std::to_string(i)});
    exec(std::string("UPDATE message SET ") + c.column + "='" + c.value +
         "' WHERE id=" + std::to_string(got));
    const std::vector<std::int64_t> ids = {got};
    ASSERT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, ids, false); }),
                ::testing::Optional(1u));
    EXPECT_EQ(n("SELECT automated FROM received_archive WHERE remote_id=(SELECT remote_id FROM "
                "message WHERE id=" +
                std::to_string(got) + ")"),
              c.automated)
        << c.column << " " << c.value;
  }
}

// Archived received mail is junk by its labels as pending write-backs leave them, or by its
// conversation's place in the spam or trash views.
TEST_F(Book, ArchivedMailIsJunkByItsEffectiveLabelsAndPlace) {
  // Roles as synchronisation gives them: system labels by their lower-cased ids.
  exec("UPDATE label SET role = lower(remote_id) WHERE remote_id IN ('TRASH', 'SPAM')");
  exec(
      "INSERT OR IGNORE INTO label(account_id, remote_id, name, role) VALUES (1, 'Label_1', "
      "'Work', 'user')");
  const struct {
    const char* name;
    const char* label;      // stored on the message, if any
    const char* intent;     // a write-back: label remote id, desired, state
    const char* placement;  // the conversation's place, if set
    int junk;
  } cases[] = {
      {"in Trash", "TRASH", nullptr, nullptr, 1},
      {"in Spam", "SPAM", nullptr, nullptr, 1},
      {"a user label", "Label_1", nullptr, nullptr, 0},
      {"being moved out of Trash", "TRASH", "'TRASH', 0, 'pending'", nullptr, 0},
      {"moved out of Trash, delivered", "TRASH", "'TRASH', 0, 'delivered'", nullptr, 0},
      {"a failed move out of Trash", "TRASH", "'TRASH', 0, 'failed'", nullptr, 1},
      {"being moved to Spam", nullptr, "'SPAM', 1, 'in_flight'", nullptr, 1},
      {"a failed move to Spam", nullptr, "'SPAM', 1, 'failed'", nullptr, 0},
      {"placed as AI spam", nullptr, nullptr, "ai_spam", 1},
      {"placed in trash", nullptr, nullptr, "trash", 1},
      {"placed as blocked", nullptr, nullptr, "blocked", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = letter({.from = "junk" + std::to_string(++i) + "@x.org",
                             .at = 100 + i,
                             .thread = "j" + std::to_string(i)});
    const std::string id = std::to_string(got);
    if (c.label != nullptr) {
      exec(std::string("INSERT INTO message_label(message_id, label_id) SELECT ") + id +
           ", id FROM label WHERE account_id=1 AND remote_id='" + c.label + "'");
    }
    if (c.intent != nullptr) {
      // The label's remote id, whether it is wanted, and the write-back's state.
      exec(
          "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
          "next_at) SELECT " +
          id + ", l.id, v.column2, 'a', 1, v.column3, 0 FROM (VALUES(" + std::string(c.intent) +
          ")) AS v JOIN label l ON l.account_id = 1 AND l.remote_id = v.column1");
    }
    if (c.placement != nullptr) {
      exec(std::string("UPDATE conv_index SET placement='") + c.placement +
           "' WHERE conversation_id=(SELECT conversation_id FROM message WHERE id=" + id + ")");
    }
    const std::vector<std::int64_t> ids = {got};
    ASSERT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, ids, false); }),
                ::testing::Optional(1u));
    EXPECT_EQ(n("SELECT junk FROM received_archive WHERE remote_id=(SELECT remote_id FROM message "
                "WHERE id=" +
                id + ")"),
              c.junk);
  }
}

// A restricted trim keeps sends at or after the cut-off and sends to confirmed addresses, and
// mail from confirmed addresses or from people the owner has written to at least once.
TEST_F(Book, RestrictedArchivesKeepRecentMailAndKnownPeople) {
  const auto known = participant("known@x.org");
  link(make("Known"), known, 1, 0, 1);
  link(make("Unconfirmed"), participant("loose@x.org"), 1);
  const auto written = participant("written@x.org");
  const auto never = participant("never@x.org");
  exec(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) VALUES "
      "(1, " +
      std::to_string(written) + ", 1, 1, 1), (1, " + std::to_string(never) + ", 1, 1, 0)");
  const struct {
    const char* to;
    std::optional<std::int64_t> cut_off;  // the send is at 100
    std::uint64_t archived;
  } sends[] = {
      {"a@x.org", std::nullopt, 1}, {"b@x.org", 100, 1},     {"c@x.org", 101, 0},
      {"known@x.org", 101, 1},      {"loose@x.org", 101, 0},
  };
  int i = 0;
  for (const auto& c : sends) {
    SCOPED_TRACE(c.to);
    const std::vector<std::int64_t> ids = {letter({.from = "owner1@example.com",
                                                   .to = {{c.to}},
                                                   .at = 100,
                                                   .outgoing = true,
                                                   .thread = "s" + std::to_string(++i)})};
    EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_sent(t, ids, true, c.cut_off); }),
                ::testing::Optional(c.archived));
  }
  const struct {
    const char* from;
    std::uint64_t archived;
  } received[] = {{"known@x.org", 1}, {"loose@x.org", 0}, {"written@x.org", 1}, {"never@x.org", 0}};
  for (const auto& c : received) {
    SCOPED_TRACE(c.from);
    const std::vector<std::int64_t> ids = {
        letter({.from = c.from, .at = 200, .thread = "r" + std::to_string(++i)})};
    EXPECT_THAT(tx([&](store::WriteTx& t) { return trim::archive_received(t, ids, true); }),
                ::testing::Optional(c.archived));
  }
}

TEST_F(Book, EraseHandsAddressesOver) {
  // Ann writes to both accounts; Zed only to account 1; Ann's address on account 2's Google
  // contact was confirmed by the user through account 1.
  letter({.account = 1, .from = "ann@x.org", .at = 1});
  letter({.account = 2, .from = "ann@x.org", .at = 2, .thread = "b"});
  letter({.account = 1, .from = "zed@x.org", .at = 3, .thread = "z"});
  const auto ann = participant("ann@x.org");
  const auto zed = participant("zed@x.org");
  const auto derived_ann = make("Ann");
  link(derived_ann, ann, 1);
  const auto only_zed = make("Zed");
  link(only_zed, zed, 1);
  const auto merged_into_zed = make("Z2");
  exec("UPDATE contact SET merged_into=" + std::to_string(only_zed) +
       " WHERE id=" + std::to_string(merged_into_zed));
  const auto google_two = make("Ann G", "google", R"({"remote":"google:2:people/a"})");
  link(google_two, ann, 1, 0, 1);
  const auto google_one = make("Zed G", "google", R"({"remote":"google:1:people/z"})");
  link(google_one, zed, 1, 1, 1);

  PeopleErase hook;
  ASSERT_THAT(
      tx([&](store::WriteTx& t) { return hook.erase_account(t, contract::ids::AccountId(1)); }),
      IsOk());
  EXPECT_EQ(n("SELECT source_account_id FROM contact_address WHERE contact_id=" +
              std::to_string(derived_ann)),
            2);
  EXPECT_EQ(n("SELECT user_confirmed * 10 + source_account_id FROM contact_address WHERE "
              "contact_id=" +
              std::to_string(google_two)),
            12)
      << "the user's confirmation on another account's Google contact is kept";
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact WHERE id IN (" + std::to_string(only_zed) + "," +
              std::to_string(google_one) + ")"),
            0);
  EXPECT_EQ(field(merged_into_zed, "merged_into"), "<null>");
}

// A person of the erased account's Google contacts whom other accounts still know keeps a
// derived contact under the smallest of them; one known nowhere else keeps none.
TEST_F(Book, EraseLeavesADerivedContactWhereThePersonIsStillKnown) {
  add_account(3);
  letter({.account = 3, .from = "ann@x.org", .at = 1, .thread = "a3"});
  letter({.account = 2, .from = "ann@x.org", .at = 2, .thread = "a2"});
  const auto ann = participant("ann@x.org");
  const auto zed = participant("zed@x.org");
  const auto google = make("G", "google", R"({"remote":"google:1:people/g"})");
  link(google, ann, 1, 1);
  link(google, zed, 1, 1);
  PeopleErase hook;
  ASSERT_THAT(
      tx([&](store::WriteTx& t) { return hook.erase_account(t, contract::ids::AccountId(1)); }),
      IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact WHERE source='google'"), 0);
  EXPECT_EQ(text("SELECT c.source || ':' || ca.source_account_id FROM contact_address ca JOIN "
                 "contact c ON c.id = ca.contact_id WHERE ca.participant_id=" +
                 std::to_string(ann)),
            "derived:2");
  EXPECT_EQ(n("SELECT COUNT(*) FROM contact_address WHERE participant_id=" + std::to_string(zed)),
            0);
}

// An address is handed over to another account that knows the person by any of its mail,
// live or archived, or its sends; a deleted message knows no one.
TEST_F(Book, EraseHandsAnAddressToAnyAccountThatKnowsThePerson) {
  const struct {
    const char* name;
    const char* address;
    bool known;
  } cases[] = {
      {"a live message from them", "live@x.org", true},
      {"only a deleted message from them", "gone@x.org", false},
      {"a send to them", "sent@x.org", true},
      {"archived mail from them", "recv@x.org", true},
      {"an archived send to them", "arch@x.org", true},
      {"a live message to them", "cc@x.org", true},
  };
  letter({.account = 2, .from = "live@x.org", .at = 1, .thread = "a"});
  const auto gone = letter({.account = 2, .from = "gone@x.org", .at = 2, .thread = "b"});
  exec("UPDATE message SET deleted_at = 5 WHERE id=" + std::to_string(gone));
  letter({.account = 2, .from = "someone@x.org", .to = {{"cc@x.org"}}, .at = 3, .thread = "c"});
  exec(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) VALUES "
      "(2, " +
      std::to_string(participant("sent@x.org")) + ", 1, 1, 1)");
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, internal_at) "
      "VALUES (2, 'r1', " +
      std::to_string(participant("recv@x.org")) + ", 1, 1)");
  const auto owner = participant("owner2@example.com");
  exec(
      "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, from_participant, "
      "sent_at, internal_at, archived_at) VALUES (2, 's1', " +
      std::to_string(participant("arch@x.org")) + ", 'to', " + std::to_string(owner) +
      ", 1, 1, 1)");
  std::vector<std::int64_t> contacts;
  for (const auto& c : cases) {
    contacts.push_back(make(std::string(c.name)));
    link(contacts.back(), participant(c.address), 1);
  }
  PeopleErase hook;
  ASSERT_THAT(
      tx([&](store::WriteTx& t) { return hook.erase_account(t, contract::ids::AccountId(1)); }),
      IsOk());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = std::to_string(contacts[i]);
    EXPECT_EQ(n("SELECT COUNT(*) FROM contact WHERE id=" + id), cases[i].known ? 1 : 0);
    if (cases[i].known) {
      EXPECT_EQ(n("SELECT source_account_id FROM contact_address WHERE contact_id=" + id), 2);
    }
  }
}

TEST_F(Book, TheFileBrowser) {
  const auto m1 = letter({.from = "ann@x.org", .at = 100, .subject = "files"});
  const auto m2 = letter({.account = 2, .from = "ann@x.org", .at = 200, .thread = "b"});
  using D = sync::DangerClass;
  attach(m1, {{"a.pdf", "application/pdf", D::kSaveOnly},
              {"notes.txt", "text/plain", D::kSaveOnly},
              {"invite.ics", "text/calendar", D::kOpenable},
              {"photo.pdf", "image/png", D::kOpenable}});
  attach(m2, {{"b.zip", "application/zip", D::kSaveOnly}});
  auto list = [&](contract::types::people::AttachmentListInput in,
                  const store::AccountFilter& accounts = store::AccountFilter::all()) {
    return look([&](const store::Connection& c) { return files::list(c, accounts, in); });
  };
  contract::types::people::AttachmentListInput in;
  in.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
  auto page = list(in);
  ASSERT_THAT(page, IsOk());
  std::vector<std::string> names;
  for (const auto& item : page->items)
    names.push_back(item.attachment.filename + "=" + item.attachment.danger);
  EXPECT_THAT(names,
              ::testing::ElementsAre("photo.pdf=openable", "notes.txt=openable", "a.pdf=save_only"))
      << "newest id first, no invitation, a stored save-only PDF stays, text now opens";
  in.kind = contract::types::people::AttachmentKindFilter::kImages;
  EXPECT_EQ(list(in)->items.size(), 1u);
  in.kind = contract::types::people::AttachmentKindFilter::kCalendar;
  EXPECT_EQ(list(in)->items.size(), 1u);
  in.kind.reset();

  // Keyset pages of one: every file once, across the shared date.
  in.limit = 0;
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 5; ++i) {
    auto p = list(in);
    ASSERT_THAT(p, IsOk());
    for (const auto& item : p->items) seen.push_back(item.attachment.attachment_id);
    if (!p->next_cursor) break;
    in.cursor = p->next_cursor;
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));

  // A contact's files across accounts; the caller's accounts limit them.
  const auto ann = make("Ann");
  link(ann, participant("ann@x.org"));
  contract::types::people::AttachmentListInput by_contact;
  by_contact.scope = contract::types::people::AttachmentScopeContact{contract::ids::ContactId(ann)};
  EXPECT_EQ(list(by_contact)->items.size(), 4u);
  EXPECT_EQ(list(by_contact, store::AccountFilter::only({2}))->items.size(), 1u);
  contract::types::people::AttachmentListInput hidden;
  hidden.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
  auto refused = list(hidden, store::AccountFilter::only({2}));
  ASSERT_THAT(refused, ::testing::Not(IsOk()));
  EXPECT_EQ(refused.error().message, "account not found");

  // Inline parts and the files of deleted mail are not listed.
  exec("UPDATE attachment SET is_inline=1 WHERE filename_safe='notes.txt'");
  exec("UPDATE message SET deleted_at=1 WHERE id=" + std::to_string(m2));
  in.limit.reset();
  in.cursor.reset();
  names.clear();
  for (const auto& item : list(in)->items) names.push_back(item.attachment.filename);
  EXPECT_THAT(names, ::testing::ElementsAre("photo.pdf", "a.pdf"));
  EXPECT_EQ(list(by_contact)->items.size(), 2u);
}

TEST_F(Book, FileKindsReadTheTypeAndNameLowerCased) {
  const auto m = letter({.from = "ann@x.org", .at = 100, .subject = "kinds"});
  struct Case {
    std::string name, mime, kind;
  };
  // U+212A KELVIN SIGN lower-cases to an ASCII "k": the one letter whose case a plain
  // ASCII fold misses in these endings and types.
  const std::vector<Case> cases = {
      {"SLIDES.\u212AEY", "application/octet-stream", "documents"},
      {"readme", "TEXT/MAR\u212ADOWN", "documents"},
      {"SCAN.PDF", "", "pdf"},
      {"photo", "Image/JPEG", "images"},
      {"x.\u0130CS", "", "other"},
  };
  std::vector<std::tuple<std::string, std::string, sync::DangerClass>> files;
  for (const auto& c : cases) files.emplace_back(c.name, c.mime, sync::DangerClass::kSaveOnly);
  attach(m, files);
  using K = contract::types::people::AttachmentKindFilter;
  for (const auto& [kind, text] :
       std::vector<std::pair<K, std::string>>{{K::kDocuments, "documents"},
                                              {K::kPdf, "pdf"},
                                              {K::kImages, "images"},
                                              {K::kOther, "other"}}) {
    contract::types::people::AttachmentListInput in;
    in.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
    in.kind = kind;
    auto page = look([&](const store::Connection& c) {
      return files::list(c, store::AccountFilter::all(), in);
    });
    ASSERT_THAT(page, IsOk());
    std::vector<std::string> got, want;
    for (const auto& item : page->items) got.push_back(item.attachment.filename);
    for (const auto& c : cases)
      if (c.kind == text) want.push_back(c.name);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << text;
  }
}

// Every type and name ending of the kind rule, and its order: the first kind that matches
// wins, a sniffed type goes before the declared one, and an empty sniffed type is none.
TEST_F(Book, FileKindsByEveryTypeAndEndingInTheirOrder) {
  const auto m = letter({.from = "ann@x.org", .at = 100, .subject = "kinds"});
  struct Case {
    std::string name, mime, kind;
  };
  std::vector<Case> cases = {
      {"a", "image/webp", "images"},
      {"a.pdf", "image/png", "images"},
      {"b", "application/pdf", "pdf"},
      {"b.pdf", "application/zip", "pdf"},
      {"b.ics", "application/pdf", "pdf"},
      {"c", "text/calendar", "calendar"},
      {"c2", "application/ics", "calendar"},
      {"c.ics", "text/plain", "calendar"},
      {"c.zip", "text/calendar", "calendar"},
      {"d.txt", "application/gzip", "archives"},
      {"e", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "documents"},
      {"e2", "application/vnd.oasis.opendocument.text", "documents"},
      {"f", "application/octet-stream", "other"},
      {"f.pdf.exe", "", "other"},
      {"f.zipx", "", "other"},
      {"f.docs", "", "other"},
      {"f", "application/vnd.ms-word", "other"},
      {"f", "text/html", "other"},
      {"f", "application/zipped", "other"},
  };
  for (const char* mime : {"application/zip", "application/x-zip-compressed",
                           "application/x-7z-compressed", "application/x-rar-compressed",
                           "application/vnd.rar", "application/gzip", "application/x-tar"}) {
    cases.push_back({"z", mime, "archives"});
  }
  for (const char* ending : {".zip", ".7z", ".rar", ".gz", ".tar"}) {
    cases.push_back({std::string("z") + ending, "", "archives"});
  }
  for (const char* mime :
       {"application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
        "application/rtf", "text/plain", "text/csv", "text/markdown"}) {
    cases.push_back({"y", mime, "documents"});
  }
  for (const char* ending : {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods",
                             ".txt", ".csv", ".rtf", ".pages", ".numbers", ".key"}) {
    cases.push_back({std::string("y") + ending, "", "documents"});
  }
  std::vector<std::tuple<std::string, std::string, sync::DangerClass>> files;
  for (const auto& c : cases) files.emplace_back(c.name, c.mime, sync::DangerClass::kSaveOnly);
  // Sniffed types: one over a declared type of another kind, one empty.
  files.emplace_back("s1", "application/pdf", sync::DangerClass::kSaveOnly);
  files.emplace_back("s2", "application/pdf", sync::DangerClass::kSaveOnly);
  attach(m, files);
  exec("UPDATE attachment SET mime_sniffed='image/png' WHERE filename_safe='s1'");
  exec("UPDATE attachment SET mime_sniffed='' WHERE filename_safe='s2'");
  cases.push_back({"s1", "image/png", "images"});
  cases.push_back({"s2", "application/pdf", "pdf"});

  using K = contract::types::people::AttachmentKindFilter;
  auto listed = [&](std::optional<K> kind) {
    contract::types::people::AttachmentListInput in;
    in.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
    in.kind = kind;
    in.limit = 200;
    auto page = look([&](const store::Connection& c) {
      return files::list(c, store::AccountFilter::all(), in);
    });
    EXPECT_THAT(page, IsOk());
    std::multiset<std::string> got;
    if (page) {
      for (const auto& item : page->items)
        got.insert(item.attachment.filename + "|" + item.attachment.mime);
    }
    return got;
  };
  const std::pair<std::optional<K>, std::string> kinds[] = {
      {K::kImages, "images"},         {K::kPdf, "pdf"},
      {K::kCalendar, "calendar"},     {K::kArchives, "archives"},
      {K::kDocuments, "documents"},   {K::kOther, "other"},
      {std::nullopt, "not calendar"},
  };
  for (const auto& [kind, text] : kinds) {
    std::multiset<std::string> want;
    for (const auto& c : cases) {
      const bool in_kind = kind ? c.kind == text : c.kind != "calendar";
      if (in_kind)
        want.insert(c.name + "|" + (c.mime.empty() ? "application/octet-stream" : c.mime));
    }
    EXPECT_EQ(listed(kind), want) << text;
  }
}

// The name from mail passes over a person-via-service name to the next address, and over
// live mail to the archive; an address known only from the archive counts and gives the
// accounts and the address to write to, but no conversation.
TEST_F(Book, TheCardsMailNameSkipsRelayedNamesAndReachesTheArchive) {
  const auto jane = make(std::nullopt);
  link(jane, participant("jane@x.org"));
  link(jane, participant("jane@y.org"));
  letter({.from = "jane@x.org", .from_name = "Jane Doe via Acme", .at = 10});
  letter({.from = "jane@y.org", .from_name = "Jane Y", .at = 5, .thread = "y"});
  auto relayed = card_of(jane, store::AccountFilter::all());
  ASSERT_THAT(relayed, IsOk());
  EXPECT_EQ(relayed->display_name, "Jane Y");

  const auto archived = make(std::nullopt);
  const auto p = participant("arch@z.org");
  link(archived, p, 2);
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, from_name, sent_at, "
      "internal_at) VALUES (2, 'r1', " +
      std::to_string(p) + ", '\u3000Arch Name\u00a0', 77, 77)");
  auto card = card_of(archived, store::AccountFilter::all());
  ASSERT_THAT(card, IsOk());
  EXPECT_EQ(card->display_name, "Arch Name");
  EXPECT_EQ(card->stats.received_count, 1u);
  EXPECT_EQ(card->stats.first_seen, 77);
  EXPECT_EQ(card->stats.last_seen, 77);
  EXPECT_EQ(card->account_ids, (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(card->recent_threads.empty());
  EXPECT_EQ(card->write_to, "arch@z.org");
  EXPECT_EQ(card->write_account_id, 2);
}

// The name from mail is read within the context group of the newest allowed message from
// the address, even when that message carries no name.
TEST_F(Book, TheCardsMailNameStaysInTheNewestMessagesContextGroup) {
  exec("INSERT INTO context_group(id, name) VALUES (77, 'Other')");
  exec("UPDATE account SET context_group_id=77 WHERE id=2");
  const auto cara = make(std::nullopt);
  link(cara, participant("cara@x.org"));
  letter({.account = 1, .from = "cara@x.org", .from_name = "Cara One", .at = 10});
  letter({.account = 2, .from = "cara@x.org", .from_name = "Cara Two", .at = 20, .thread = "b"});
  const auto shown = [&](const store::AccountFilter& accounts) {
    auto card = card_of(cara, accounts);
    return card ? card->display_name : card.error().message;
  };
  EXPECT_EQ(shown(store::AccountFilter::all()), "Cara Two");
  EXPECT_EQ(shown(store::AccountFilter::only({1})), "Cara One");
  letter({.account = 2, .from = "cara@x.org", .at = 30, .thread = "c"});
  EXPECT_EQ(shown(store::AccountFilter::all()), "Cara Two");
}

// The sender settings of every address: any VIP marks the card, the first image policy that
// is one of the three counts, and a blocked address blocks the whole card.
TEST_F(Book, TheCardsSenderSettingsOverAllAddresses) {
  struct Row {
    int vip;
    int blocked;
    const char* decision;
    std::optional<std::string> image;
  };
  struct Case {
    const char* name;
    Row first, second;
    bool vip, blocked;
    std::optional<std::string> image;
    const char* decision;
  };
  const Case cases[] = {
      {"null then never",
       {0, 0, "none", std::nullopt},
       {1, 0, "none", "never"},
       true,
       false,
       "never",
       "none"},
      {"unknown then always",
       {0, 0, "approved", "sometimes"},
       {0, 0, "none", "always"},
       false,
       false,
       "always",
       "approved"},
      {"first wins",
       {0, 0, "none", "primary_only"},
       {0, 0, "none", "never"},
       false,
       false,
       "primary_only",
       "none"},
      {"blocked flag",
       {0, 1, "approved", std::nullopt},
       {0, 0, "none", std::nullopt},
       false,
       true,
       std::nullopt,
       "blocked"},
      {"blocked decision",
       {0, 0, "none", std::nullopt},
       {0, 0, "blocked", std::nullopt},
       false,
       true,
       std::nullopt,
       "blocked"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto id = make("Pol");
    const std::string tag = std::to_string(++i);
    for (const auto* row : {&c.first, &c.second}) {
      const auto p = participant("pol" + tag + (row == &c.first ? "a" : "b") + "@x.org");
      link(id, p);
      exec(
          "INSERT INTO sender_policy(participant_id, device_id, updated_at, vip, blocked, "
          "gate_decision, image_policy) VALUES (" +
          std::to_string(p) + ", 'd', 0, " + std::to_string(row->vip) + ", " +
          std::to_string(row->blocked) + ", '" + row->decision + "', " +
          (row->image ? "'" + *row->image + "'" : std::string("NULL")) + ")");
    }
    auto card = card_of(id, store::AccountFilter::all());
    ASSERT_THAT(card, IsOk()) << c.name;
    EXPECT_EQ(card->vip, c.vip) << c.name;
    EXPECT_EQ(card->blocked, c.blocked) << c.name;
    EXPECT_EQ(card->image_policy, c.image) << c.name;
    EXPECT_EQ(card->gate_decision, c.decision) << c.name;
  }
}

// At most twenty conversations, the newest first; the counts take all the mail.
TEST_F(Book, TheCardShowsTheTwentyNewestConversations) {
  const auto id = make("Many", "manual");
  link(id, participant("many@t.org"));
  for (int i = 0; i < 23; ++i) {
    letter({.from = "many@t.org", .at = 100 + i, .thread = "th" + std::to_string(i)});
  }
  auto card = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(card, IsOk());
  ASSERT_EQ(card->recent_threads.size(), 20u);
  EXPECT_EQ(card->recent_threads.front().last_message_at.value(), 122);
  EXPECT_EQ(card->recent_threads.back().last_message_at.value(), 103);
  EXPECT_EQ(card->stats.received_count, 23u);
  EXPECT_EQ(card->display_name, "Many");
  EXPECT_EQ(card->source, "local");
}

// Pages of the file browser: sizes that do not read are 0, a message without sender or
// subject shows empty texts, an exact page has no next cursor, a cursor that does not read
// is the first page, and each scope that cannot be seen is refused by its own name.
TEST_F(Book, TheFileBrowsersItemsAndScopesAtTheirEdges) {
  const auto m1 = letter({.from = "ann@x.org", .from_name = "Ann Header", .at = 100});
  const auto m2 = letter({.from = "bob@x.org", .at = 200, .thread = "b"});
  participant("bob@x.org", "Bob Seen");
  auto attach = [&](std::int64_t message, std::vector<std::pair<std::string, std::string>> files) {
    auto r = write([&](sync::SyncTx& t) {
      std::vector<sync::AttachmentRow> rows;
      int part = 0;
      for (const auto& [name, mime] : files) {
        sync::AttachmentRow row;
        row.part_id = std::to_string(++part);
        row.filename_safe = name;
        row.mime_declared = mime;
        row.size = 5;
        row.danger = sync::DangerClass::kSaveOnly;
        rows.push_back(row);
      }
      return t.put_attachments(sync::MessageId(message), rows);
    });
    ASSERT_TRUE(r.has_value());
  };
  attach(m1, {{"run.bin", ""}, {"report.docx", ""}});
  attach(m2, {{"b.txt", "text/plain"}});
  exec("UPDATE attachment SET size=-4 WHERE filename_safe='run.bin'");
  exec("UPDATE message SET from_participant=NULL, subject=NULL WHERE id=" + std::to_string(m1));
  using contract::types::people::AttachmentListInput;
  auto list = [&](const AttachmentListInput& in,
                  const store::AccountFilter& accounts = store::AccountFilter::all()) {
    return look([&](const store::Connection& c) { return files::list(c, accounts, in); });
  };
  AttachmentListInput in;
  in.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
  auto page = list(in);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->items.size(), 3u);
  const auto& bob = page->items[0];
  EXPECT_EQ(bob.from.name, "Bob Seen");
  EXPECT_EQ(bob.from.address, "bob@x.org");
  EXPECT_EQ(bob.attachment.danger, "openable");
  const auto& doc = page->items[1];
  EXPECT_EQ(doc.attachment.filename, "report.docx");
  EXPECT_EQ(doc.attachment.mime, "application/octet-stream");
  EXPECT_EQ(doc.attachment.danger, "save_only");
  EXPECT_TRUE(doc.attachment.needs_inspection);
  const auto& run = page->items[2];
  EXPECT_EQ(run.attachment.size, 0);
  EXPECT_FALSE(run.attachment.needs_inspection);
  EXPECT_EQ(run.subject, "");
  EXPECT_EQ(run.from.name, "Ann Header");
  EXPECT_EQ(run.from.address, "");
  EXPECT_EQ(run.from.participant_id, std::nullopt);
  const auto shown = files::to_json(*page).at("items");
  EXPECT_TRUE(shown[1].at("attachment").at("needsInspection").get<bool>());
  EXPECT_FALSE(shown[2].at("attachment").contains("needsInspection"));
  EXPECT_TRUE(shown[2].at("from").at("participantId").is_null());

  in.limit = 3;
  auto exact = list(in);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->items.size(), 3u);
  EXPECT_EQ(exact->next_cursor, std::nullopt);
  in.limit.reset();
  for (const char* cursor : {"junk", "1:", "1:2:3"}) {
    in.cursor = cursor;
    EXPECT_EQ(list(in)->items.size(), 3u) << cursor;
  }
  in.cursor.reset();

  struct Refusal {
    const char* name;
    contract::types::people::AttachmentScope scope;
    store::AccountFilter accounts;
    const char* error;  // empty: an empty page
  };
  const auto conv = n("SELECT conversation_id FROM message WHERE id=" + std::to_string(m2));
  const auto empty = make("Empty", "manual");
  const auto ann = make("Ann");
  link(ann, participant("ann@x.org"));
  const Refusal refusals[] = {
      {"no such account",
       contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(99)},
       store::AccountFilter::all(), ""},
      {"hidden conversation",
       contract::types::people::AttachmentScopeThread{contract::ids::ThreadId(conv)},
       store::AccountFilter::only({2}), "conversation not found"},
      {"no conversation",
       contract::types::people::AttachmentScopeThread{contract::ids::ThreadId(9999)},
       store::AccountFilter::all(), "conversation not found"},
      {"contact without addresses",
       contract::types::people::AttachmentScopeContact{contract::ids::ContactId(empty)},
       store::AccountFilter::all(), ""},
      {"no contact",
       contract::types::people::AttachmentScopeContact{contract::ids::ContactId(9999)},
       store::AccountFilter::all(), "contact not found"},
      {"contact known only to another mailbox",
       contract::types::people::AttachmentScopeContact{contract::ids::ContactId(ann)},
       store::AccountFilter::only({2}), "contact not found"},
  };
  for (const auto& r : refusals) {
    AttachmentListInput scoped;
    scoped.scope = r.scope;
    auto got = list(scoped, r.accounts);
    if (std::string_view(r.error).empty()) {
      ASSERT_THAT(got, IsOk()) << r.name;
      EXPECT_TRUE(got->items.empty()) << r.name;
      EXPECT_EQ(got->next_cursor, std::nullopt) << r.name;
    } else {
      ASSERT_THAT(got, ::testing::Not(IsOk())) << r.name;
      EXPECT_EQ(got.error().message, r.error) << r.name;
    }
  }
}

// Pages of one walk every file once across dates before 1970 (negative cursor numbers); a
// cursor past 64 bits does not read and gives the first page.
TEST_F(Book, TheFileBrowsersPagesCrossNegativeDates) {
  using D = sync::DangerClass;
  const auto old = letter({.from = "ann@x.org", .at = -5000, .thread = "old"});
  const auto older = letter({.from = "ann@x.org", .at = -9000, .thread = "older"});
  attach(old, {{"a.txt", "text/plain", D::kOpenable}, {"b.txt", "text/plain", D::kOpenable}});
  attach(older, {{"c.txt", "text/plain", D::kOpenable}});
  contract::types::people::AttachmentListInput in;
  in.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
  in.limit = 1;
  auto list = [&] {
    return look([&](const store::Connection& c) {
      return files::list(c, store::AccountFilter::all(), in);
    });
  };
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto page = list();
    ASSERT_THAT(page, IsOk());
    for (const auto& item : page->items) seen.push_back(item.attachment.filename);
    if (!page->next_cursor) break;
    EXPECT_TRUE(page->next_cursor->starts_with("-")) << *page->next_cursor;
    in.cursor = page->next_cursor;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("b.txt", "a.txt", "c.txt"));
  in.cursor = "99999999999999999999:1";
  auto first = list();
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].attachment.filename, "b.txt");
}

// A stored save-only verdict is judged again on the name and the type as stored: the
// lower-casing of the kind rule (which folds U+212A KELVIN SIGN to "k") is not the
// classifier's, so "text/mar\u212Adown" is no text type there.
TEST_F(Book, TheFileBrowserJudgesAStoredSaveOnlyAgainOnTheStoredType) {
  struct Case {
    const char* name;
    const char* mime;
    const char* danger;
  };
  const Case cases[] = {
      {"notes.txt", "text/plain", "openable"},
      {"clip.mp4", "video/mp4", "openable"},
      {"a.pdf", "application/pdf", "save_only"},
      {"odd.txt", "text/mar\u212Adown", "save_only"},
  };
  const auto m = letter({.from = "ann@x.org", .at = 100});
  std::vector<std::tuple<std::string, std::string, sync::DangerClass>> files;
  for (const auto& c : cases) files.emplace_back(c.name, c.mime, sync::DangerClass::kSaveOnly);
  attach(m, files);
  contract::types::people::AttachmentListInput in;
  in.scope = contract::types::people::AttachmentScopeAccount{contract::ids::AccountId(1)};
  auto page = look(
      [&](const store::Connection& c) { return files::list(c, store::AccountFilter::all(), in); });
  ASSERT_THAT(page, IsOk());
  std::map<std::string, std::string> shown;
  for (const auto& item : page->items) shown[item.attachment.filename] = item.attachment.danger;
  for (const auto& c : cases) EXPECT_EQ(shown[c.name], c.danger) << c.name;
}

// Without a name from mail: the stored name even when not typed by hand, then the first seen
// name in address order, then the first address.
TEST_F(Book, TheCardsNameFallsBackToStoredThenSeenNamesThenTheAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> first_seen, second_seen;
    const char* shown;  // empty: the first address
  };
  const Case cases[] = {
      {"stored from mail", "Stored", std::nullopt, "Zed Seen", "Stored"},
      {"second seen", std::nullopt, std::nullopt, "Zed Seen", "Zed Seen"},
      {"first seen", std::nullopt, "Amy Seen", "Zed Seen", "Amy Seen"},
      {"address", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string tag = "fb" + std::to_string(++i);
    const auto id = make(c.stored);
    link(id, participant(tag + "a@x.org", c.first_seen));
    link(id, participant(tag + "b@x.org", c.second_seen));
    auto card = card_of(id, store::AccountFilter::all());
    ASSERT_THAT(card, IsOk()) << c.name;
    const std::string shown = *c.shown ? c.shown : tag + "a@x.org";
    EXPECT_EQ(card->display_name, shown) << c.name;
  }
}

// The usual identity: the most sends, then the latest; the address to write to passes over a
// newer exchange with an address that drops mail.
TEST_F(Book, TheCardsUsualIdentityAndAddressToWriteTo) {
  const auto id = make("Kit");
  const auto kit = participant("kit@x.org");
  const auto robot = participant("noreply@x.org");
  link(id, kit);
  link(id, robot);
  exec(
      "INSERT INTO identity(account_id, address, is_default, verified) VALUES "
      "(1, 'me@one.org', 1, 1), (2, 'me@two.org', 1, 1)");
  letter({.account = 1,
          .from = "me@one.org",
          .to = {{"kit@x.org", std::nullopt}},
          .at = 10,
          .outgoing = true,
          .thread = "a"});
  letter({.account = 2,
          .from = "me@two.org",
          .to = {{"kit@x.org", std::nullopt}},
          .at = 20,
          .outgoing = true,
          .thread = "b"});
  letter({.account = 1,
          .from = "me@one.org",
          .to = {{"noreply@x.org", std::nullopt}},
          .at = 30,
          .outgoing = true,
          .thread = "c"});
  auto card = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(card, IsOk());
  // Two sends from the first identity against one from the second.
  EXPECT_EQ(card->usual_identity_id, n("SELECT id FROM identity WHERE address='me@one.org'"));
  EXPECT_EQ(card->write_to, "kit@x.org");
  EXPECT_EQ(card->write_account_id, 1);
  letter({.account = 2,
          .from = "me@two.org",
          .to = {{"kit@x.org", std::nullopt}},
          .at = 40,
          .outgoing = true,
          .thread = "d"});
  auto tied = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(tied, IsOk());
  // Two each: the latest send decides.
  EXPECT_EQ(tied->usual_identity_id, n("SELECT id FROM identity WHERE address='me@two.org'"));
  EXPECT_EQ(tied->write_account_id, 2);
}

// With no sends the account comes from the newest mail received, archived rows included;
// a send stored and one archived at the same time: the stored one (archived rows rank as
// message 0) gives the account, whichever address gives the one to write to.
TEST_F(Book, TheCardsWriteAccountFromReceivedMailAndStoredSendsFirstOnATie) {
  const auto id = make("Kit");
  const auto kit = participant("kit@x.org");
  const auto robot = participant("noreply@x.org");
  link(id, kit);
  link(id, robot);
  letter({.account = 1, .from = "noreply@x.org", .at = 10, .thread = "r"});
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, internal_at) "
      "VALUES (2, 'r1', " +
      std::to_string(kit) + ", 60, 60)");
  auto received = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(received, IsOk());
  EXPECT_EQ(received->write_to, "kit@x.org");
  EXPECT_EQ(received->write_account_id, 2);

  const auto owner = participant("me@two.org");
  exec(
      "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, from_participant, "
      "sent_at, internal_at, archived_at) VALUES (2, 's1', " +
      std::to_string(robot) + ", 'to', " + std::to_string(owner) + ", 50, 50, 50)");
  letter({.account = 1,
          .from = "me@one.org",
          .to = {{"kit@x.org", std::nullopt}},
          .at = 50,
          .outgoing = true,
          .thread = "s"});
  auto sent = card_of(id, store::AccountFilter::all());
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(sent->write_to, "kit@x.org");
  EXPECT_EQ(sent->write_account_id, 1);
}

// A Google contact's fields show to a caller who may see the address book of the contact
// itself or of a Google contact merged into it.
TEST_F(Book, GoogleFieldsShowThroughAContactMergedIn) {
  const auto sam_address = participant("sam@x.org");
  const auto kay_address = participant("kay@x.org");
  remote(2, "people/s",
         R"({"names":["Sam Google"],"emails":["sam@x.org"],"organization":"SCorp"})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 2); }), IsOk());
  const auto sam = contact_of(sam_address);
  letter({.account = 1, .from = "sam@x.org", .at = 10});
  auto hidden = card_of(sam, store::AccountFilter::only({1}));
  ASSERT_THAT(hidden, IsOk());
  EXPECT_EQ(hidden->company, std::nullopt);
  remote(1, "people/k",
         R"({"names":["Kay Google"],"emails":["kay@x.org"],"organization":"KCorp"})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto kay = contact_of(kay_address);
  ASSERT_NE(kay, sam);
  exec("UPDATE contact SET merged_into=" + std::to_string(sam) +
       " WHERE id=" + std::to_string(kay));
  auto shown = card_of(sam, store::AccountFilter::only({1}));
  ASSERT_THAT(shown, IsOk());
  EXPECT_EQ(shown->company, "SCorp");
  EXPECT_EQ(shown->display_name, "Sam Google");
}

// A contact's files: what the contact sent and what the user sent to the contact, not what
// others sent to the contact.
TEST_F(Book, AContactsFilesAreThoseFromAndToTheContact) {
  const auto from_ann = letter({.from = "ann@x.org", .at = 10});
  const auto to_ann = letter({.from = "owner1@example.com",
                              .to = {{"ann@x.org", std::nullopt}},
                              .at = 20,
                              .outgoing = true,
                              .thread = "o"});
  const auto cc_ann =
      letter({.from = "bob@x.org", .to = {{"ann@x.org", std::nullopt}}, .at = 30, .thread = "c"});
  for (const auto& [message, name] : std::vector<std::pair<std::int64_t, std::string>>{
           {from_ann, "from.txt"}, {to_ann, "to.txt"}, {cc_ann, "cc.txt"}}) {
    auto r = write([&](sync::SyncTx& t) {
      sync::AttachmentRow row;
      row.part_id = "1";
      row.filename_safe = name;
      row.mime_declared = "text/plain";
      row.size = 1;
      row.danger = sync::DangerClass::kOpenable;
      return t.put_attachments(sync::MessageId(message), std::vector<sync::AttachmentRow>{row});
    });
    ASSERT_TRUE(r.has_value());
  }
  const auto ann = make("Ann");
  link(ann, participant("ann@x.org"));
  contract::types::people::AttachmentListInput in;
  in.scope = contract::types::people::AttachmentScopeContact{contract::ids::ContactId(ann)};
  auto page = look(
      [&](const store::Connection& c) { return files::list(c, store::AccountFilter::all(), in); });
  ASSERT_THAT(page, IsOk());
  std::vector<std::string> names;
  for (const auto& item : page->items) names.push_back(item.attachment.filename);
  EXPECT_THAT(names, ::testing::ElementsAre("to.txt", "from.txt"));
}

// An address Google drops loses Google's confirmation on the Google contact and on the contact
// it was merged into, unless another Google contact merged into that one still lists it; the
// user's confirmation stays.
TEST_F(Book, ADroppedAddressLeavesTheRootWhenNoMergedGoogleContactListsIt) {
  const auto kept = participant("ann@x.org");
  const auto dropped = participant("ann@y.org");
  remote(1, "people/g1", R"({"names":["Ann One"],"emails":["ann@x.org","ann@y.org"]})");
  remote(1, "people/g2", R"({"names":["Ann Two"],"emails":["ann@x.org"]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  const auto g1 = n("SELECT id FROM contact WHERE name='Ann One'");
  const auto g2 = n("SELECT id FROM contact WHERE name='Ann Two'");
  const auto mine = make("Ann");
  ASSERT_THAT(merge(mine, {g1, g2}), IsOk());
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  // google_confirmed, user_confirmed, confirmed
  const auto flags = [&](std::int64_t contact, std::int64_t participant) {
    return text(
        "SELECT google_confirmed || user_confirmed || confirmed FROM contact_address WHERE "
        "contact_id=" +
        std::to_string(contact) + " AND participant_id=" + std::to_string(participant));
  };
  ASSERT_EQ(flags(mine, dropped), "111");

  remote(1, "people/g1", R"({"names":["Ann One"],"emails":[]})");
  ASSERT_THAT(tx([](store::WriteTx& t) { return contacts::merge_remote(t, 1); }), IsOk());
  EXPECT_EQ(flags(g1, kept), "000");
  EXPECT_EQ(flags(g1, dropped), "000");
  EXPECT_EQ(flags(mine, kept), "111") << "Ann Two, merged into it, still lists the address";
  EXPECT_EQ(flags(mine, dropped), "011");
}

// A name counts as sent with only when the participant's own From line carries it, letter
// case ignored in ASCII alone; the repair keeps a stored name so sent, padding and all.
TEST_F(Book, ASenderNameCountsAsSentOnlyInItsFromLineAndInAsciiCase) {
  auto follow = [&](std::int64_t p) {
    return tx([&](store::WriteTx& t) { return sender_names::follow(t, p); });
  };
  // Sent with only in another case beyond ASCII: not sent with.
  const auto asa = participant("asa@x.org");
  letter({.from = "asa@x.org", .from_name = "\u00e5sa", .at = 3});
  exec("UPDATE participant SET display_name_seen='\u00c5SA' WHERE id=" + std::to_string(asa));
  const auto asa_contact = make("Old");
  link(asa_contact, asa);
  EXPECT_THAT(follow(asa), ::testing::Optional(false));
  EXPECT_EQ(field(asa_contact, "name"), "Old");
  // Sent with in another ASCII case: follows, taking the name seen.
  const auto bo = participant("bo2@x.org");
  letter({.from = "bo2@x.org", .from_name = "bo lund", .at = 4});
  exec("UPDATE participant SET display_name_seen='BO LUND' WHERE id=" + std::to_string(bo));
  const auto bo_contact = make("Old");
  link(bo_contact, bo);
  EXPECT_THAT(follow(bo), ::testing::Optional(true));
  EXPECT_EQ(field(bo_contact, "name"), "BO LUND");
  // A name only seen in a recipient header does not count.
  const auto cy = participant("cy2@x.org");
  const auto cy_contact = make("Old");
  link(cy_contact, cy);
  letter({.from = "z@x.org",
          .from_name = "Z",
          .to = {{"cy2@x.org", "Cy Rec", sync::RecipientRole::kTo}},
          .at = 5});
  exec("UPDATE participant SET display_name_seen='Cy Rec' WHERE id=" + std::to_string(cy));
  EXPECT_THAT(follow(cy), ::testing::Optional(false));
  // A padded stored name that the sender really sends with is left as it is by the repair.
  const auto di = participant("di@x.org");
  letter({.from = "di@x.org", .from_name = "Di", .at = 6});
  letter({.from = "di@x.org", .from_name = "Di Newer", .at = 7});
  exec("UPDATE participant SET display_name_seen='\u00a0Di ' WHERE id=" + std::to_string(di));
  ASSERT_THAT(tx([](store::WriteTx& t) { return sender_names::repair(t); }), IsOk());
  EXPECT_EQ(text("SELECT display_name_seen FROM participant WHERE id=" + std::to_string(di)),
            "\u00a0Di ");
}

}  // namespace
}  // namespace orvel::people::testing
