// The context reads every assist feature prompts from, on a real encrypted database filled
// through the sync store.
#include <functional>
#include <string>
#include <vector>

#include "assist_fixture.h"
#include "orvel/assist/context.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/style_build.h"
#include "orvel/assist/translate.h"
#include "orvel/kernel/caller.h"

namespace orvel::assist {
namespace {

using testing::ApiErrorIs;
using testing::AssistTest;
using testing::IsOk;
using testing::Letter;
using testing::Stored;

// Accounts 1 and 2 exist before a test body runs, and the literal ids in the tests rely on that.
// Policies, labels and odd rows are then written by direct SQL on top of mail stored through the
// fixture.
class AssistContext : public AssistTest {
 protected:
  void SetUp() override {
    add_account(1);
    add_account(2);
  }
  // Uses count as a one-value read, so what comes back is the participant's id. The comparison is
  // exact: pass the address in its stored, lower-cased form.
  std::int64_t participant(const std::string& address) {
    return count("SELECT id FROM participant WHERE value_norm = '" + address + "'");
  }
  // The policy row points at a participant id, so mail involving the address has to be stored
  // before this is called.
  void never_ai_sender(const std::string& address) {
    exec("INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
         std::to_string(participant(address)) + ", 1, 'd', 0)");
  }
  // Keyed by the domain's text, so unlike a sender policy it needs no participant and can be
  // written before or after the mail.
  void never_ai_domain(const std::string& domain) {
    exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('" + domain + "', 1)");
  }
  std::vector<context::ThreadMessage> messages(std::int64_t thread) {
    auto r =
        reading([&](const store::Connection& c) { return context::thread_messages(c, thread); });
    // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
    // value. A failed read is reported here and goes on as an empty list, so callers check the
    // size before indexing.
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<context::ThreadMessage>{});
  }
};

// The order is the account's sender name, then the identities with the default one first, then the
// display name; blank values are passed over. The at-sign check comes after the choice, so a
// refused name yields nothing instead of moving on to the next source.
TEST_F(AssistContext, OwnerNameFallsBackAndIsGuarded) {
  struct Case {
    const char* sender_name;
    const char* display_name;
    std::vector<std::pair<const char*, int>> identities;  // name, is_default
    std::optional<std::string> expected;
  };
  const std::string eighty(80, 'n');
  const std::vector<Case> cases = {
      {"  Ann Smith ", nullptr, {{"Other", 1}}, "Ann Smith"},
      {" ", nullptr, {{"", 1}, {"Second", 0}}, "Second"},
      {nullptr, nullptr, {{"Later", 0}, {"Default", 1}}, "Default"},
      {nullptr, "Display", {}, "Display"},
      {"ann@example.com", nullptr, {{"Ann", 1}}, std::nullopt},
      // The chosen name is an identity's with an at sign: none, not the display name.
      {nullptr, "Display", {{"ann@home", 1}}, std::nullopt},
      {nullptr, nullptr, {}, std::nullopt},
  };
  // The cases share account 1, so each one clears the identities and rewrites both name columns.
  // Otherwise a name left by an earlier case could satisfy a later one.
  for (const auto& c : cases) {
    exec("DELETE FROM identity");
    // A null pointer becomes SQL NULL, which keeps an absent name apart from a blank one such as "
    // ".
    auto quoted = [](const char* v) {
      return v ? "'" + std::string(v) + "'" : std::string("NULL");
    };
    exec("UPDATE account SET sender_name = " + quoted(c.sender_name) +
         ", display_name = " + quoted(c.display_name) + " WHERE id = 1");
    int n = 0;
    for (const auto& [name, is_default] : c.identities) {
      exec("INSERT INTO identity(account_id, address, name, is_default, verified) VALUES (1, 'i" +
           std::to_string(n++) + "@example.com', '" + name + "', " + std::to_string(is_default) +
           ", 1)");
    }
    auto got = reading([](const store::Connection& conn) { return context::owner_name(conn, 1); });
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.expected) << (c.sender_name ? c.sender_name : "(null)");
  }
  exec("DELETE FROM identity");
  exec("UPDATE account SET sender_name = '" + eighty + "' WHERE id = 1");
  // The first star opens the Result, the second the optional name. A name of exactly 80 characters
  // comes back whole.
  EXPECT_EQ(**reading([](const store::Connection& conn) { return context::owner_name(conn, 1); }),
            eighty);
  // One é more makes 81 characters in 82 bytes. The result must end before it, with neither of its
  // two bytes left behind.
  exec("UPDATE account SET sender_name = '" + eighty + "\xc3\xa9' WHERE id = 1");
  EXPECT_EQ(**reading([](const store::Connection& conn) { return context::owner_name(conn, 1); }),
            eighty);
}

TEST_F(AssistContext, AccountAndThreadLookups) {
  // Stored in account 2, so a lookup that just answered with the first account would fail.
  const auto stored = mail({.account = 2, .thread = "x"});
  EXPECT_EQ(*reading([&](const store::Connection& c) {
    return context::thread_account(c, stored.conversation);
  }),
            2);
  EXPECT_THAT(
      reading([](const store::Connection& c) { return context::thread_account(c, 999); }).error(),
      ApiErrorIs(ErrorCode::kNotFound, "thread not found"));
  auto account = reading([](const store::Connection& c) { return context::account(c, 2); });
  ASSERT_THAT(account, IsOk());
  EXPECT_EQ(account->address, "owner2@example.com");
  EXPECT_EQ(account->context_group_id, 2);
  EXPECT_THAT(reading([](const store::Connection& c) { return context::account(c, 9); }).error(),
              ApiErrorIs(ErrorCode::kNotFound, "account not found"));
  exec(
      "INSERT INTO identity(account_id, address, name, is_default, verified) VALUES "
      "(2, 'Alias@Example.com', NULL, 0, 1), (2, 'owner2@example.com', NULL, 1, 1), "
      "(2, '\u00D6rn@Example.com', NULL, 0, 1), (2, '\u00F6RN@example.com', NULL, 0, 1)");
  // Lower-cased in full, as participant addresses are stored: capitals beyond ASCII too, and
  // two spellings that differ only in their case are one address.
  auto addresses =
      reading([](const store::Connection& c) { return context::sendable_addresses(c, 2); });
  ASSERT_THAT(addresses, IsOk());
  EXPECT_THAT(*addresses, ::testing::UnorderedElementsAre("alias@example.com", "owner2@example.com",
                                                          "\u00F6rn@example.com"));
  set("ai.userDetails", "  ");
  set("ai.generalInstruction", "Be brief.", 2);
  // The blank user details produce no block at all, not an empty one, so the instruction set for
  // account 2 is the whole result.
  auto blocks = reading([](const store::Connection& c) { return context::personalization(c, 2); });
  ASSERT_THAT(blocks, IsOk());
  EXPECT_EQ(*blocks, (std::vector<context::TrustedBlock>{{"Be brief.", "general_instruction"}}));
}

// Being excluded and being left out are different outcomes. Excluded messages stay in the list
// with a flag, while drafts and deleted messages do not appear. The mails below each trigger one
// rule, and those stored without a thread name share one conversation.
TEST_F(AssistContext, ThreadMessagesInOrderWithTheirExclusions) {
  const auto first = mail({.at = 10,
                           .from = "ann@example.com",
                           .subject = "Plan",
                           .to = {"owner1@example.com"},
                           .cc = {"cc@example.com"},
                           .text = "Body one"});
  // Same time as the first mail, so the expected order also settles ties: the one stored earlier
  // comes first.
  const auto same_time = mail({.at = 10, .from = "bob@partner.example", .text = "Body two"});
  const auto blocked_domain = mail({.at = 20, .from = "eve@sub.blocked.example", .text = "x"});
  const auto code = mail({.at = 30, .from = "ann@example.com", .text = "code mail"});
  const auto trashed = mail({.at = 40, .from = "ann@example.com", .text = "gone"});
  // This mail has a snippet but no text, which is what makes it preview-only. It gets no
  // extraction row either, so its exclusion has to come from the code in the snippet itself.
  const auto preview =
      mail({.at = 50,
            .from = "svc@service.example",
            .subject = "Sign in",
            .snippet = "Your verification code is 482913\xc2\xa0\xe2\xa0\x80 now"});
  const auto pending_trash = mail({.at = 60, .from = "ann@example.com", .text = "soon gone"});
  const auto spam = mail({.at = 65, .labels = {"SPAM"}, .from = "ann@example.com", .text = "s"});
  mail({.at = 70, .labels = {"DRAFT"}, .text = "a draft"});
  const auto deleted = mail({.at = 80, .text = "deleted"});
  // At time 5 this would sort to the front if messages of another thread leaked into the list.
  mail({.account = 1, .thread = "other", .at = 5, .text = "elsewhere"});
  // Deletion is a timestamp on a row that stays in the table, so the reader has to filter it out.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(deleted.message));
  never_ai_domain("blocked.example");
  // The policy names blocked.example while the address sits on a subdomain. The participant's
  // registrable domain is the link between them, so it is set explicitly here.
  exec(
      "UPDATE participant SET registrable_domain = 'blocked.example' WHERE value_norm = "
      "'eve@sub.blocked.example'");
  // The text "code mail" holds no code, so this extraction row is the reason for the exclusion.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" +
       std::to_string(code.message) + ", 'otp', '{}', 1)");
  // Exclusion goes by a label's role. An UPDATE adds no rows, so both labels must already exist at
  // this point.
  exec("UPDATE label SET role = 'trash' WHERE account_id = 1 AND remote_id = 'TRASH'");
  exec("UPDATE label SET role = 'spam' WHERE account_id = 1 AND remote_id = 'SPAM'");
  const auto trash = count("SELECT id FROM label WHERE account_id = 1 AND role = 'trash'");
  exec("INSERT INTO message_label(message_id, label_id) VALUES (" +
       std::to_string(trashed.message) + ", " + std::to_string(trash) + ")");
  // The label is wanted but not yet applied: there is a pending intent and no message_label row.
  // The trashed mail above covers the applied case.
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES (" +
      std::to_string(pending_trash.message) + ", " + std::to_string(trash) +
      ", 1, 'a', 1, 'pending', 0)");

  const auto list = messages(first.conversation);
  std::vector<std::int64_t> ids;
  for (const auto& m : list) ids.push_back(m.id);
  // Ten mails went into this conversation; the draft and the deleted one are missing, which leaves
  // eight.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{first.message, same_time.message,
                                            blocked_domain.message, code.message, trashed.message,
                                            preview.message, pending_trash.message, spam.message}));
  // ASSERT stops the test on a wrong size, since the checks below index up to list[7].
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].text, "Body one");
  EXPECT_EQ(list[0].to, (std::vector<std::string>{"owner1@example.com"}));
  EXPECT_EQ(list[0].cc, (std::vector<std::string>{"cc@example.com"}));
  EXPECT_EQ(list[0].from_address, "ann@example.com");
  EXPECT_FALSE(list[0].excluded);
  EXPECT_FALSE(list[0].preview_only);
  EXPECT_FALSE(list[1].excluded);
  EXPECT_TRUE(list[2].excluded) << "never-AI domain";
  EXPECT_TRUE(list[3].excluded) << "one-time code extracted";
  EXPECT_TRUE(list[4].excluded) << "in trash";
  EXPECT_TRUE(list[5].preview_only);
  EXPECT_TRUE(list[5].excluded) << "code found in the snippet";
  // The run of special blanks and the plain space after the code collapse into a single space.
  EXPECT_EQ(list[5].text, "Your verification code is 482913 now");
  EXPECT_TRUE(list[6].excluded) << "trash pending in the effective labels";
  EXPECT_TRUE(list[7].excluded) << "in spam";
  // An unknown conversation is an empty list here, whereas thread_account reports it as an error.
  EXPECT_TRUE(messages(999).empty());

  // A never-AI sender excludes its messages; its participant bars the thread even when its
  // only message is deleted.
  never_ai_sender("bob@partner.example");
  // Index 1 is bob's mail, which was not excluded before the policy row was written.
  EXPECT_TRUE(messages(first.conversation)[1].excluded);
  const auto lone = mail({.thread = "lone", .from = "carl@example.com", .text = "t"});
  mail({.thread = "lone", .from = "dora@example.com", .text = "t"});
  // Reads afresh on every call, so each check sees the policy and deletion rows as they stand at
  // that moment.
  auto barred = [&] {
    return *reading([&](const store::Connection& c) {
      return context::never_ai_participant(c, lone.conversation);
    });
  };
  // The baseline: carl and dora are both in the thread, and neither has a policy yet.
  EXPECT_FALSE(barred());
  never_ai_sender("carl@example.com");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(lone.message));
  EXPECT_TRUE(barred());
}

// The label falls back from the trimmed name to the address, then "me", then "unknown sender". One
// message is stripped step by step, and from_me counts once name and address are both gone.
TEST_F(AssistContext, SenderLabels) {
  context::ThreadMessage m;
  m.from_name = "  Ann ";
  m.from_address = "ann@example.com";
  EXPECT_EQ(context::sender_label(m), "Ann");
  m.from_name = " ";
  EXPECT_EQ(context::sender_label(m), "ann@example.com");
  m.from_address.clear();
  m.from_me = true;
  EXPECT_EQ(context::sender_label(m), "me");
  m.from_me = false;
  EXPECT_EQ(context::sender_label(m), "unknown sender");
}

// One barred address is enough to bar the whole list, while blank entries and entries without an
// at sign do no harm.
TEST_F(AssistContext, NeverAiAddressesByPolicyDomainAndParent) {
  mail({.from = "vip@example.com"});
  never_ai_sender("vip@example.com");
  // No mail from this domain is stored, so its cases must match on the typed address alone,
  // without a participant.
  never_ai_domain("secret.example");
  struct Case {
    std::vector<std::string> addresses;
    bool barred;
  };
  // Addresses are trimmed, wide and no-break spaces included, and lower-cased before the lookup. A
  // policy on secret.example reaches deep.sub.secret.example through its parents, but matching
  // goes by whole labels: notsecret.example merely ends in the same letters and stays free.
  const std::vector<Case> cases = {
      {{}, false},
      {{"", "  "}, false},
      {{"someone@example.com"}, false},
      {{"  VIP@Example.COM "}, true},
      {{"\u3000VIP@Example.COM\u00a0"}, true},
      {{"a@secret.example"}, true},
      {{"a@deep.sub.secret.example"}, true},
      {{"a@notsecret.example"}, false},
      {{"nobody", "x@open.example", "b@secret.example"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*reading([&](const store::Connection& conn) {
      return context::never_ai_addresses(conn, c.addresses);
    }),
              c.barred)
        << ::testing::PrintToString(c.addresses);
  }
}

// Addresses typed with capitals beyond ASCII meet their participant and their domain's
// policy, both kept fully lower-cased; ß has no single-letter lower-case change.
TEST_F(AssistContext, NeverAiAddressesWithCapitalsBeyondAscii) {
  // İ lower-cases to two code points, an i and a combining dot, so a conversion that maps one
  // letter to one letter would miss that participant.
  const struct {
    const char* stored;
    const char* typed;
  } senders[] = {
      {"émile@exämple.org", "ÉMILE@EXÄMPLE.ORG"},
      {"σοφία@example.gr", " ΣΟΦΊΑ@example.gr"},
      {"дмитрий@example.ru", "ДМИТРИЙ@EXAMPLE.RU"},
      {"i\u0307nci@example.com.tr", "İNCI@EXAMPLE.COM.TR"},
      {"straße@example.de", "STRAßE@EXAMPLE.DE"},
  };
  for (const auto& c : senders) {
    SCOPED_TRACE(c.typed);
    mail({.thread = c.stored, .from = c.stored});
    // Finds the sender through the stored message instead of by address, so the test does not
    // depend on how the participant was spelled. NOT IN skips the senders that earlier rounds
    // already gave a policy.
    exec(
        "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT "
        "from_participant, 1, 'd', 0 FROM message WHERE from_participant IS NOT NULL AND "
        "from_participant NOT IN (SELECT participant_id FROM sender_policy)");
    EXPECT_THAT(reading([&](const store::Connection& conn) {
                  return context::never_ai_addresses(conn, std::vector<std::string>{c.typed});
                }),
                ::orvel::testing::IsOkAndHolds(true));
  }
  // Domain rows alone, with no mail behind them. The last typed address adds a subdomain and mixed
  // case, so parent lookup and lower-casing have to work together.
  never_ai_domain("geheimnis.de");
  never_ai_domain("тайна.рф");
  for (const char* typed : {"x@GEHEIMNIS.DE", "x@ТАЙНА.РФ", "x@почта.ТАЙНА.рф"}) {
    EXPECT_THAT(reading([&](const store::Connection& conn) {
                  return context::never_ai_addresses(conn, std::vector<std::string>{typed});
                }),
                ::orvel::testing::IsOkAndHolds(true))
        << typed;
  }
}

// An address whose registrable domain is unknown (an imported row keeps it as given) falls
// under the domain row of its literal domain: no reader may hand its mail to the model.
TEST_F(AssistContext, NeverAiDomainHoldsAddressesWithoutARegistrableDomain) {
  // AI is switched on for both accounts, so that a refusal below can be put down to the domain
  // policy and not to the account setting.
  exec("UPDATE account SET ai_enabled = 1");
  struct Person {
    std::string address;
    Stored in;   // a mail from the address, in account 1
    Stored out;  // the owner's mail to the address, from account 2
  };
  std::vector<Person> people;
  // Both people get the same pair of mails. Ann is the control: a reader that withheld everything
  // would pass for dan and fail for her.
  for (const std::string a : {"dan@corp.internal", "ann@example.com"}) {
    people.push_back({a, mail({.thread = "in " + a, .at = 10, .from = a, .text = "Hi"}),
                      mail({.account = 2,
                            .thread = "out " + a,
                            .at = 20,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .from = "owner2@example.com",
                            .to = {a},
                            .text = "Hello"})});
  }
  // Has to follow the mails, which create the participant. With the column NULL, only the literal
  // domain corp.internal can match the policy.
  exec("UPDATE participant SET registrable_domain = NULL WHERE value_norm = 'dan@corp.internal'");
  never_ai_domain("corp.internal");
  using Conn = const store::Connection&;
  struct Case {
    const char* reader;
    // True means the reader kept the person's mail or address back. An error means the read itself
    // failed, and it fails the test for either person.
    std::function<Result<bool>(Conn, const Person&)> held;
  };
  // The readers refuse in different ways: a flag, an empty list, a missing entry or an error. Each
  // lambda turns its reader's way into the same yes or no. A new reader of mail belongs in this
  // table.
  const Case cases[] = {
      {"thread messages",
       [](Conn c, const Person& p) -> Result<bool> {
         ORVEL_TRY(auto list, context::thread_messages(c, p.in.conversation));
         // The message must be listed and flagged; an empty list does not count as held.
         return list.size() == 1 && list[0].excluded;
       }},
      {"thread participants",
       [](Conn c, const Person& p) {
         // Uses the outgoing conversation, where the person is a recipient, so people written to
         // count as participants as well as senders.
         return context::never_ai_participant(c, p.out.conversation);
       }},
      {"typed addresses",
       [](Conn c, const Person& p) {
         return context::never_ai_addresses(c, std::vector<std::string>{p.address});
       }},
      {"co-writing known address",
       [](Conn c, const Person& p) -> Result<bool> {
         ORVEL_TRY(auto known, cowrite::known_address(c, {1}, p.address));
         return !known;
       }},
      {"co-writing people",
       [](Conn c, const Person& p) -> Result<bool> {
         // Searches by the first three letters, "dan" or "ann", in account 2, where the person
         // appears as a recipient.
         ORVEL_TRY(auto found, cowrite::participants(c, {2}, p.address.substr(0, 3)));
         return found.empty();
       }},
      {"co-writing named participants",
       [this](Conn c, const Person& p) -> Result<bool> {
         cowrite::Named named;
         // The id is already in hand here, so this checks that names picked earlier are filtered
         // again when they are read later.
         named.participants = {participant(p.address)};
         ORVEL_TRY(auto still, cowrite::still_readable(c, {1}, named));
         return still.participants.empty();
       }},
      {"translation",
       [](Conn c, const Person& p) -> Result<bool> {
         auto loaded = translate::load_message(c, kernel::Caller::ui("main"), p.in.message);
         if (loaded) return false;
         // Only this message counts as held. Any other error is passed on, so an unrelated failure
         // cannot pass for the policy at work.
         if (loaded.error().message == "this message is excluded from AI") return true;
         return std::unexpected(loaded.error());
       }},
      {"style samples",
       [](Conn c, const Person& p) -> Result<bool> {
         ORVEL_TRY(auto got,
                   style::samples(c, scope::Account{contract::ids::AccountId(2)}, 0, 100));
         // Looks for the one message instead of expecting no samples: account 2 also holds the
         // mail to the other person, which may rightly be among them.
         for (const auto& s : got) {
           if (s.message_id == p.out.message) return false;
         }
         return true;
       }},
  };
  for (const auto& c : cases) {
    for (const auto& p : people) {
      const bool barred = p.address == "dan@corp.internal";
      EXPECT_THAT(reading([&](Conn conn) { return c.held(conn, p); }),
                  ::orvel::testing::IsOkAndHolds(barred))
          << c.reader << ": " << p.address;
    }
  }
}

// Known addresses: sent to, received from in readable mail, or an account's own; only within
// the given accounts.
TEST_F(AssistContext, KnownAddressesComeFromReadableMailOfTheAccounts) {
  // An outgoing mail makes its recipient known, although that person has never written.
  mail({.outgoing = true,
        .labels = {"SENT"},
        .from = "owner1@example.com",
        .to = {"sent@example.com"}});
  mail({.from = "wrote@example.com"});
  mail({.thread = "ö", .from = "jörg@example.de"});
  // Spam is not readable mail, so writing to the account is not enough to make this sender known.
  mail({.thread = "s", .labels = {"SPAM"}, .from = "spam@example.com"});
  mail({.thread = "x", .from = "hidden@example.com"});
  never_ai_sender("hidden@example.com");
  mail({.account = 2, .thread = "o", .from = "other@example.com"});
  struct Case {
    std::string address;
    bool known;
  };
  const Case cases[] = {
      {"sent@example.com", true},    {" Wrote@Example.COM ", true}, {"spam@example.com", false},
      {"hidden@example.com", false}, {"other@example.com", false},  {"owner1@example.com", true},
      {"owner2@example.com", false}, {"nobody@example.com", false}, {"JÖRG@Example.de", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*reading([&](const store::Connection& conn) {
      return cowrite::known_address(conn, {1}, c.address);
    }),
              c.known)
        << c.address;
  }
}

class AssistDrafts : public AssistContext {
 protected:
  // Writes the row by SQL so that its JSON can be malformed on purpose. The commitments argument
  // goes in as an SQL expression, so callers add their own quotes; the other JSON arguments are
  // quoted here. Every draft gets a NULL subject, an unreadable bcc list and revision 3.
  contract::ids::DraftId put_draft(std::int64_t account, const std::string& to_json,
                                   const std::string& doc_json,
                                   const std::string& attachments = "[]",
                                   const std::string& commitments = "NULL",
                                   std::optional<std::int64_t> conversation = std::nullopt) {
    const auto id = contract::ids::DraftId::generate();
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
        "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
        "local_rev, commitments_json, updated_at) VALUES ('" +
        id.to_string() + "', " + std::to_string(account) + ", " +
        (conversation ? std::to_string(*conversation) : std::string("NULL")) +
        ", 'reply', NULL, '" + to_json + "', '[]', 'not json', '" + doc_json + "', 1, '" +
        attachments + "', 'ai', 'ai_proposed', 'local_only', 3, " + commitments + ", 0)");
    return id;
  }
  // Three outcomes to tell apart: an error, a successful read that found no draft, and a row.
  Result<std::optional<context::DraftRow>> load(const contract::ids::DraftId& id) {
    return reading([&](const store::Connection& c) { return context::draft(c, id); });
  }
};

// Lenient applies to the lists and the revision, which fall back to empty or 0 when unreadable.
// The document body is strict, and a bad one fails the whole read.
TEST_F(AssistDrafts, DraftRowsReadLeniently) {
  // Of the three commitments only c1 is resolved: c2 says false, and c3 lacks the field, which
  // counts as unresolved.
  const auto id = put_draft(
      1, R"([{"address":"ann@example.com","name":"Ann"}])", R"({"type":"doc"})", "[1,2]",
      R"('[{"commitmentId":"c1","resolved":true},{"commitmentId":"c2","resolved":false},{"commitmentId":"c3"}]')");
  auto row = load(id);
  ASSERT_THAT(row, IsOk());
  ASSERT_TRUE(row->has_value());
  const auto& d = **row;
  EXPECT_EQ(d.account_id, 1);
  EXPECT_EQ(d.subject, "");
  EXPECT_EQ(d.to.size(), 1u);
  EXPECT_EQ(d.to[0].name, "Ann");
  EXPECT_TRUE(d.bcc.empty());
  EXPECT_EQ(d.local_rev, 3u);
  EXPECT_EQ(d.attachment_count, 2u);
  EXPECT_EQ(d.resolved_commitments, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(d.origin, "ai");
  EXPECT_TRUE(d.untouched_by_user);

  // An unreadable attachment list counts as 0, which is what EXPECT_FALSE tests here.
  EXPECT_FALSE(load(put_draft(1, "[]", R"({"type":"doc"})", "not json"))->value().attachment_count);
  // A stored revision outside 32 bits reads as 0; the largest 32-bit value is kept.
  const struct {
    const char* stored;
    // The -1 case shows that the range is checked: a plain narrowing cast would turn it into
    // 4294967295. The value 4294967296 is one past the largest that fits.
    std::uint32_t read;
  } revisions[] = {{"-1", 0u}, {"4294967296", 0u}, {"4294967295", 4294967295u}, {"0", 0u}};
  for (const auto& r : revisions) {
    SCOPED_TRACE(r.stored);
    exec("UPDATE draft SET local_rev = " + std::string(r.stored) + " WHERE id = '" +
         id.to_string() + "'");
    auto reread = load(id);
    ASSERT_THAT(reread, IsOk());
    ASSERT_TRUE(reread->has_value());
    EXPECT_EQ((*reread)->local_rev, r.read);
  }
  // This is valid JSON, but its root type is not "doc", so the shape is refused as well as broken
  // text.
  EXPECT_THAT(load(put_draft(1, "[]", R"({"type":"paragraph"})")).error(),
              ApiErrorIs(ErrorCode::kInternal, "stored json is invalid"));
  // At this level an absent draft is a success with no value; draft_for is what turns it into a
  // "not found" error.
  auto missing = load(contract::ids::DraftId::generate());
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());

  // draft_for: another account's draft is as missing as an absent one.
  const auto caller = kernel::Caller::workflow(1, {contract::ids::AccountId(2)});
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return context::draft_for(c, caller, id);
              }).error(),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return context::draft_for(c, kernel::Caller::ui("main"), id);
              }),
              IsOk());
}

// Stored lists that are no JSON text (a byte-order mark before the value, a NUL after it) are
// unreadable: no recipients, no attachments, no resolved commitments.
TEST_F(AssistDrafts, StoredListsThatAreNoJsonTextReadAsEmpty) {
  const std::string bom = "\xEF\xBB\xBF";
  // The document body stays well-formed so that the row still loads. Without the mark, the same
  // lists would give one recipient, two attachments and c1.
  const auto id = put_draft(1, bom + R"(["ann@example.com"])", R"({"type":"doc"})", bom + "[1,2]",
                            "'" + bom + R"([{"commitmentId":"c1","resolved":true}]')");
  auto row = load(id);
  ASSERT_THAT(row, IsOk());
  ASSERT_TRUE(row->has_value());
  EXPECT_TRUE((*row)->to.empty());
  EXPECT_EQ((*row)->attachment_count, 0u);
  EXPECT_TRUE((*row)->resolved_commitments.empty());

  const std::string list = R"(["a@x.org", 3])";
  const struct {
    std::string text;
    // The number 3 is skipped as no address, which leaves 1. The text is a std::string, so the
    // appended NUL counts towards its length and reaches the parser.
    std::size_t read;
  } cases[] = {{list, 1u}, {bom + list, 0u}, {list + '\0', 0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(context::parse_addresses(c.text).size(), c.read);
  }
}

TEST_F(AssistDrafts, DraftAiAllowed) {
  const auto thread = mail({.from = "peer@example.com", .to = {"owner1@example.com"}});
  // Tied to the thread, so the check has both the draft's recipient and the people in the
  // conversation to consider.
  const auto open = put_draft(1, R"([{"address":"friend@example.com"}])", R"({"type":"doc"})", "[]",
                              "NULL", thread.conversation);
  auto allowed = [&](const contract::ids::DraftId& id) {
    return *reading([&](const store::Connection& c) -> Result<bool> {
      ORVEL_TRY(auto row, context::draft(c, id));
      return context::draft_ai_allowed(c, *row);
    });
  };
  EXPECT_TRUE(allowed(open));
  // This one row covers the draft's recipient as well as the people in its thread.
  never_ai_domain("example.com");
  EXPECT_FALSE(allowed(open));
}

// A plain TEST without the fixture: these helpers work on text alone and need no database.
TEST(AssistContextText, ParseAddressesClipAndPreview) {
  // A bare string and an object with an "email" key both count as addresses, as does the "address"
  // key used in the drafts above; the number is dropped without spoiling the rest.
  EXPECT_EQ(context::parse_addresses(R"(["a@x.org", {"email": "b@x.org", "name": "B"}, 3])").size(),
            2u);
  const auto mixed =
      context::parse_addresses(R"(["a@x.org", {"email": "b@x.org", "name": "B"}, 3])");
  EXPECT_EQ(mixed[1].address, "b@x.org");
  EXPECT_EQ(mixed[1].name, "B");
  EXPECT_TRUE(context::parse_addresses("not json").empty());
  // An object is no list, even when it holds a usable address.
  EXPECT_TRUE(context::parse_addresses(R"({"address": "a@x.org"})").empty());

  std::string long_text;
  // 2001 letters of two bytes each make 4002 bytes. Clipping to 2000 leaves 4000 bytes, which
  // proves that the limit counts characters and not bytes.
  for (int i = 0; i < 2001; ++i) long_text += "\xc3\xa9";
  const auto clipped = context::clip(long_text, 2000);
  EXPECT_EQ(clipped.size(), 4000u);
  EXPECT_EQ(context::clip("short", 2000), "short");

  // The literal is split because b is a hex digit: written together, it would be read as part of
  // the escape before it. Runs of blanks and line breaks become one space, and those at the end
  // vanish.
  EXPECT_EQ(context::clean_preview("a\xc2\xa0"
                                   "b\n\n c\xe2\xa0\x80"),
            "a b c");
  // A preview made up only of blank characters comes out empty, not as a single space.
  EXPECT_EQ(context::clean_preview("\xe3\x85\xa4  \xe2\xa0\x80 "), "");
}

}  // namespace
}  // namespace orvel::assist
