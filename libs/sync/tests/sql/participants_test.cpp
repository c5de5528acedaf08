// Participants with the display-name rules, recipients and sent counts through the sync
// store.
#include <string>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// Runs the participant, recipient and sent-count operations of SyncTx in write or read
// transactions and checks the outcome through the transaction's own getters or by plain SQL. The
// helpers wrap one operation in one transaction, so each step of a test sees what the step before
// it stored. Several tests send one address through a series of sightings, and there the order of
// the steps decides the expected name. Another recurring check is that a read transaction may make
// a call that changes nothing, while one that needs a write gives kWriteInReadOnly.
class SyncParticipants : public SyncRowsTest {
 protected:
  // The address is compared with value_norm as given, so callers pass it in the form in which the
  // store keeps it.
  std::string column(const std::string& column, const std::string& address) {
    auto text = db().read([&](const store::Connection& c) {
      // SQL NULL becomes the text '<null>', which keeps a row without a value apart from a row
      // that does not exist.
      return c.query_text("SELECT coalesce(" + column +
                          ", '<null>') FROM participant WHERE "
                          "value_norm = '" +
                          address + "'");
    });
    // The outer test is for a failed query and the inner one for a query that found nothing. Both
    // give "<no row>", so an expectation cannot tell them apart.
    return text && *text ? **text : "<no row>";
  }
  // std::nullopt means that no name was given at all, while a string of blanks is a given name
  // that the store has to judge.
  Result<void> recipient(const std::string& address, std::optional<std::string> name) {
    return write([&](SyncTx& tx) { return done(tx.participant(address, name)); });
  }
  Result<void> sender(const std::string& address, std::optional<std::string> name) {
    return write([&](SyncTx& tx) { return done(tx.sender_participant(address, name)); });
  }
  std::vector<RecipientRow> recipients_of(MessageId m) {
    std::vector<RecipientRow> out;
    // A function that returns a value cannot use the ASSERT macros, so a failed read is recorded
    // as a test failure and the caller gets an empty list.
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(out, tx.recipients(m));
                  return {};
                }),
                IsOk());
    return out;
  }
};

TEST_F(SyncParticipants, DomainsAreCutAtTheLastAtSign) {
  struct Case {
    const char* address;
    const char* domain;
    const char* registrable;
  };
  const Case cases[] = {
      {"ann@mail.example.co.uk", "mail.example.co.uk", "example.co.uk"},
      {"odd@x@example.com", "example.com", "example.com"},
      {"nobody", "<null>", "<null>"},
      {"trailing@", "<null>", "<null>"},
      {"ann@localhost", "localhost", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_THAT(recipient(c.address, std::nullopt), IsOk());
    EXPECT_EQ(column("domain", c.address), c.domain);
    EXPECT_EQ(column("registrable_domain", c.address), c.registrable);
    // The kind is "email" even for "nobody", so it does not depend on a domain being found.
    EXPECT_EQ(column("kind", c.address), "email");
  }
}

TEST_F(SyncParticipants, SeenNamesFollowTheRecipientAndSenderRules) {
  seed_account(1);
  // Recipient lines only fill an empty name; blanks count as no name.
  ASSERT_THAT(recipient("ann@example.com", "   "), IsOk());
  // The blank name is stored as NULL, not as three spaces, and so the row stays open for the next
  // recipient line to fill.
  EXPECT_EQ(column("display_name_seen", "ann@example.com"), "<null>");
  ASSERT_THAT(recipient("ann@example.com", " Ann "), IsOk());
  // The name is stored with its blanks; they are left out only when names are compared.
  EXPECT_EQ(column("display_name_seen", "ann@example.com"), " Ann ");
  ASSERT_THAT(recipient("ann@example.com", "Annie"), IsOk());
  EXPECT_EQ(column("display_name_seen", "ann@example.com"), " Ann ");

  // A sender name equal but for blanks keeps; a new one replaces an unconfirmed name.
  ASSERT_THAT(sender("ann@example.com", "Ann"), IsOk());
  EXPECT_EQ(column("display_name_seen", "ann@example.com"), " Ann ");
  ASSERT_THAT(sender("ann@example.com", "Ann Smith"), IsOk());
  EXPECT_EQ(column("display_name_seen", "ann@example.com"), "Ann Smith");

  // A stored message of the sender with the seen name as From name confirms it.
  ParticipantId ann;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // The row exists by now and no name is passed, so this only fetches the id and
                // leaves "Ann Smith" as it is.
                ORVEL_TRY(ann, tx.participant("ann@example.com", std::nullopt));
                ORVEL_TRY(auto thread, tx.conversation(AccountId(1), "t"));
                auto row = message_row(AccountId(1), thread, "m1");
                row.from_participant = ann;
                // This differs from the seen name "Ann Smith" in case and outer blanks and still
                // confirms it, so the comparison ignores both.
                row.from_name = " ann smith ";
                return done(tx.insert_message(row));
              }),
              IsOk());
  // Before the message was stored, a new sender name such as this one would have replaced the seen
  // name, as "Ann Smith" replaced " Ann " above.
  ASSERT_THAT(sender("ann@example.com", "Mallory"), IsOk());
  EXPECT_EQ(column("display_name_seen", "ann@example.com"), "Ann Smith");

  // A relay address stores the relay's own name, whatever the header says.
  ASSERT_THAT(recipient("notifications@github.com", "Bob"), IsOk());
  EXPECT_EQ(column("display_name_seen", "notifications@github.com"), "GitHub");
  ASSERT_THAT(sender("notifications@github.com", "Bob"), IsOk());
  EXPECT_EQ(column("display_name_seen", "notifications@github.com"), "GitHub");
}

// Names come from headers and address books in every script: white space that is not ASCII
// is white space all the same, both for "no name" and for "the same name but for blanks".
TEST_F(SyncParticipants, BlanksOfAnyScriptCountAsBlanks) {
  // All steps act on one row in this order. The first two leave the name NULL, the third fills it,
  // and the last two are sender names equal to "Bo" but for blanks, so the stored "Bo" stays
  // without the padding.
  const struct {
    bool from_line;
    const char* name;
    const char* seen;
  } steps[] = {
      {false, "\u3000\u00a0", "<null>"},
      {false, "\u2028\u0085\t\f\u2007", "<null>"},
      {false, "Bo", "Bo"},
      {true, "\u00a0Bo\u3000", "Bo"},
      {true, "\u2007\u0085Bo\u2028\t\f", "Bo"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_THAT(step.from_line ? sender("bo@example.com", step.name)
                               : recipient("bo@example.com", step.name),
                IsOk());
    EXPECT_EQ(column("display_name_seen", "bo@example.com"), step.seen);
  }
}

TEST_F(SyncParticipants, ReadTransactionsMayFindButNotCreateOrRename) {
  ASSERT_THAT(recipient("ann@example.com", "Ann"), IsOk());
  ParticipantId found;
  std::optional<std::string> value;
  // Starts with a value so that the later std::nullopt must have come from the read.
  std::optional<std::string> missing = "x";
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                // "Other" is harmless in a read transaction because a recipient line does not
                // replace a name that is already filled, so nothing has to be written.
                ORVEL_TRY(found, tx.participant("ann@example.com", "Other"));
                ORVEL_TRY(value, tx.participant_value(found));
                // An unknown id is an empty optional, not an error; an error would end the lambda
                // here.
                ORVEL_TRY(missing, tx.participant_value(ParticipantId(999)));
                return {};
              }),
              IsOk());
  EXPECT_EQ(value, "ann@example.com");
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_THAT(
      read([&](SyncTx& tx) { return done(tx.participant("new@example.com", std::nullopt)); }),
      ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // No message has confirmed "Ann", so "Zed" would be a real rename, and that needs a write.
  EXPECT_THAT(
      read([&](SyncTx& tx) { return done(tx.sender_participant("ann@example.com", "Zed")); }),
      ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  EXPECT_EQ(count("SELECT count(*) FROM participant"), 1);
}

TEST_F(SyncParticipants, RecipientsAreReplacedOnlyWhenTheyDiffer) {
  seed_account(1);
  auto m = add_message(1, "m1");
  ParticipantId a;
  ParticipantId b;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(a, tx.participant("a@example.com", std::nullopt));
                ORVEL_TRY(b, tx.participant("b@example.com", std::nullopt));
                return {};
              }),
              IsOk());
  // The rows are given in the reverse of the read order, which goes To, Cc, Reply-To and by
  // position within a role. Participant b may stand under two roles at once.
  std::vector<RecipientRow> rows = {
      {RecipientRole::kReplyTo, 0, a, std::nullopt},
      {RecipientRole::kCc, 0, b, "Bee"},
      {RecipientRole::kTo, 1, b, std::nullopt},
      {RecipientRole::kTo, 0, a, "A"},
  };
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.set_recipients(m, rows); }), IsOk());
  std::vector<RecipientRow> back;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(back, tx.recipients(m));
                return {};
              }),
              IsOk());
  EXPECT_THAT(back, ElementsAre(rows[3], rows[2], rows[1], rows[0]));
  // The read order compares equal and writes nothing, even in a read transaction; any other
  // order is a change.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.set_recipients(m, back); }), IsOk());
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.set_recipients(m, rows); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // An empty list is a valid value and removes the recipients stored before.
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.set_recipients(m, {}); }), IsOk());
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(back, tx.recipients(m));
                return {};
              }),
              IsOk());
  EXPECT_THAT(back, IsEmpty());

  // Two given rows with the same role and position leave the later one.
  const std::vector<RecipientRow> repeated = {
      {RecipientRole::kCc, 0, a, "first"},
      {RecipientRole::kCc, 0, b, "second"},
  };
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.set_recipients(m, repeated); }), IsOk());
  EXPECT_THAT(recipients_of(m), ElementsAre(repeated[1]));
  // A stored role text that is none of the four reads as To.
  exec("UPDATE message_recipient SET role = 'sender'");
  // The row was stored as Cc, so reading To here can only come from the fallback for an unknown
  // role text.
  back = recipients_of(m);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].role, RecipientRole::kTo);
}

// A seen name that the relay rules would not give themselves (one a repair or an older
// version left) gives way to the relay's name on the next sight of the address.
TEST_F(SyncParticipants, RelaySeenNamesAreRepairedOnNextSight) {
  const struct {
    const char* stored;
    bool from_line;
    const char* seen;
  } cases[] = {
      {"Bob", false, "GitHub"},
      {"Bob", true, "GitHub"},
      {"GitHub", false, "GitHub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (c.from_line ? " from" : " to"));
    // Makes sure that the row exists, since the UPDATE below would otherwise match nothing in the
    // first round.
    ASSERT_THAT(recipient("notifications@github.com", std::nullopt), IsOk());
    exec(std::string("UPDATE participant SET display_name_seen = '") + c.stored +
         "' WHERE value_norm = 'notifications@github.com'");
    // No name is passed, so the repaired name can come only from the address itself.
    ASSERT_THAT(c.from_line ? sender("notifications@github.com", std::nullopt)
                            : recipient("notifications@github.com", std::nullopt),
                IsOk());
    EXPECT_EQ(column("display_name_seen", "notifications@github.com"), c.seen);
  }
}

TEST_F(SyncParticipants, SentCountsWidenTheirSpan) {
  seed_account(1);
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // The times arrive out of order on purpose: 500 opens the span, 100 moves its
                // start back, and 300 falls inside and raises only the count, which gives {100,
                // 500, 3}.
                ORVEL_TRY_VOID(tx.bump_sent_recipient(AccountId(1), ParticipantId(5), 500));
                ORVEL_TRY_VOID(tx.bump_sent_recipient(AccountId(1), ParticipantId(5), 100));
                return tx.bump_sent_recipient(AccountId(1), ParticipantId(5), 300);
              }),
              IsOk());
  std::optional<SentCount> sent;
  std::optional<SentCount> none = SentCount{};
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(sent, tx.sent_recipient(AccountId(1), ParticipantId(5)));
                ORVEL_TRY(none, tx.sent_recipient(AccountId(1), ParticipantId(6)));
                return {};
              }),
              IsOk());
  EXPECT_THAT(sent, Optional(SentCount{100, 500, 3}));
  EXPECT_EQ(none, std::nullopt);
  // A bump raises the count even for a pair already known, so it is refused in a read transaction.
  EXPECT_THAT(
      read([&](SyncTx& tx) { return tx.bump_sent_recipient(AccountId(1), ParticipantId(5), 1); }),
      ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

}  // namespace
}  // namespace orvel::sync::testing
