// The owner's earlier mails to a correspondent on a real encrypted database, their card and
// blocks, the signature tail cut, and the reply request and co-writing prompt carrying them.
#include <string>
#include <vector>

#include "../assist_fixture.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/draft_check.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/history.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/base/utf8.h"
#include "orvel/store/write_tx.h"

namespace orvel::assist {
namespace {

using history::HistoryMail;
using testing::AssistTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::Letter;
using ::testing::Not;
using testing::Stored;

// The sender address own() builds for account 1, so mail to kOwner is mail to the same person
// whose sent mail the selection reads.
const std::string kOwner = "owner1@example.com";

// Puts the given address first and adds p0 to p6, which makes eight distinct recipients. Outside
// the thread being answered a mail with seven or more To addresses is left out, so this list is
// over the bound; one pop_back() gives seven, still refused, and a second gives six, which is
// accepted.
std::vector<std::string> eight_with(const std::string& address) {
  std::vector<std::string> out{address};
  for (int i = 0; i < 7; ++i) out.push_back("p" + std::to_string(i) + "@example.com");
  return out;
}

// Stores mail, drafts and policies in the fixture's database and runs the selection on them as
// account 1. The tests compare message ids, so what matters in a stored mail is its thread, time,
// recipients and labels, and a test reads its expected order off the `at` values.
class History : public AssistTest {
 protected:
  // Account 2 exists so that a test can store a mail to the same correspondent from another
  // account and see it left out.
  void SetUp() override {
    add_account(1);
    add_account(2);
  }
  // Stores a sent mail of the owner. The snippet is the same for each mail made here; it shows up
  // in a result when `text` is nullopt, because the selection then has no body to read and falls
  // back to the preview.
  Stored own(const std::string& thread, std::int64_t at, std::vector<std::string> to,
             std::optional<std::string> text, std::int64_t account = 1) {
    return mail({.account = account,
                 .thread = thread,
                 .at = at,
                 .outgoing = true,
                 .labels = {"SENT"},
                 .from = "owner" + std::to_string(account) + "@example.com",
                 .snippet = "Thanks Ann, see you on Monday at the office",
                 .to = std::move(to),
                 .text = std::move(text)});
  }
  // Reads the id through count(), which hands back the number the query selects. The row comes
  // from a stored mail that names the address, so store that mail first, and write the address in
  // lower case because value_norm is compared as it stands.
  std::int64_t participant(const std::string& address) {
    return count("SELECT id FROM participant WHERE value_norm = '" + address + "'");
  }
  // Runs the selection for account 1. A nullopt thread means there is no mail being answered, a
  // nullopt correspondent restricts the result to the thread, and a nullopt scope sets no limit on
  // accounts.
  std::vector<HistoryMail> select(std::optional<std::int64_t> thread,
                                  std::optional<std::int64_t> correspondent, std::uint32_t n,
                                  std::optional<std::vector<std::int64_t>> scope = {}) {
    auto r = reading([&](const store::Connection& c) -> Result<std::vector<HistoryMail>> {
      ORVEL_TRY(auto account, context::account(c, 1));
      return history::select(c, account, thread, correspondent, scope, n);
    });
    // A failed read is recorded here as a test failure, and the empty list returned after it lets
    // the caller go on without touching a missing value. A test that expects an empty list
    // therefore cannot pass by way of an error.
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::vector<HistoryMail>{});
  }
  static std::vector<std::int64_t> ids(const std::vector<HistoryMail>& mails) {
    std::vector<std::int64_t> out;
    for (const auto& m : mails) out.push_back(m.id);
    return out;
  }
  // Adds the draft a sent message came from. The INSERT takes remote_id from the message row,
  // since that value links the two, and puts `untouched` in untouched_by_user. The draft id is 'd'
  // plus the message id, so a second call for the same message would repeat the id.
  void sent_draft(const Stored& message, bool untouched) {
    exec(
        "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at, "
        "remote_message_id, untouched_by_user) SELECT 'd" +
        std::to_string(message.message) +
        "', 1, 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'ai', 'sent', 'synced', 1, 0, "
        "remote_id, " +
        std::to_string(untouched ? 1 : 0) +
        " FROM message WHERE id = " + std::to_string(message.message));
  }
};

// The switch is off for the JSON value false alone: null, "no" and 1 all leave it on. The count is
// cut towards zero and held to 1 to 50, and a value that is not a number gives 10.
TEST_F(History, SettingsReadTheirRangesAndFallBack) {
  struct Case {
    nlohmann::json on;
    nlohmann::json count;
    bool enabled;
    std::uint32_t n;
  };
  // Worked values: 7.9 becomes 7, 50.99 becomes 50, and -0.5 becomes 0 and is then raised to 1.
  // 1e300 and 18446744073709551615 do not fit a 32-bit count, so the bound has to be applied
  // before the value is narrowed; converting an out-of-range double to an integer is undefined in
  // C++.
  const std::vector<Case> cases = {
      {true, 0, true, 1},      {nullptr, 120, true, 50},
      {"no", 7.9, true, 7},    {false, "five", false, 10},
      {1, -3.5, true, 1},      {true, nlohmann::json::array(), true, 10},
      {true, 50.99, true, 50}, {true, 1e300, true, 50},
      {true, -0.5, true, 1},   {true, 18446744073709551615ULL, true, 50},
  };
  for (const auto& c : cases) {
    set("ai.draftHistory", c.on);
    set("ai.draftHistoryCount", c.count);
    const auto got = reading([](const store::Connection& conn) { return history::settings(conn); });
    EXPECT_EQ(got.enabled, c.enabled) << c.on.dump();
    EXPECT_EQ(got.count, c.n) << c.count.dump();
  }
}

// Each stored mail breaks or meets one rule of the selection. The times rise with each mail, so
// the expected order is the mail of this thread followed by the others from the highest `at` down.
TEST_F(History, SelectTakesTheOwnersOwnMailsThisThreadFirstThenNewest) {
  // Stored first because it creates thread "t" and the participant row for Ann that the next line
  // looks up. It is incoming, so it is not in any result itself.
  const auto incoming = mail({.thread = "t", .at = 100, .to = {kOwner}, .text = "Can we meet?"});
  const auto ann = participant("ann@example.com");
  // In the thread a mail to eight people counts; elsewhere it does not.
  const auto in_thread = own("t", 200, eight_with("ann@example.com"), "Hi all,\nsure.");
  // The oldest mail that qualifies outside the thread. It marks how far the selection has to read
  // back past the mails it skips.
  const auto earlier = own("u", 300, {"ann@example.com"}, "Hi Ann,\nthe plan is fine.\nBest");
  own("u", 400, {"ann@example.com"}, "   \n ");  // blank: skipped, uses no count
  // Eight To addresses outside the thread: treated as a mail to a group and left out, although Ann
  // is one of them.
  own("w", 500, eight_with("ann@example.com"), "Dear all,\nagenda attached.");
  own("x", 600, {"bob@example.com"}, "Hello Bob,\nnot for Ann.");
  own("y", 650, {"ann@example.com"}, "Another account.", 2);
  const auto binned = own("z", 660, {"ann@example.com"}, "Binned thread.");
  // The placement is kept per conversation in conv_index, so moving the thread to the trash takes
  // the owner's mail in it out of the selection while the message row stays as it was.
  exec("UPDATE conv_index SET placement = 'trash' WHERE conversation_id = " +
       std::to_string(binned.conversation));
  // One recipient with a never-AI policy bars the whole mail, even though Ann, who has none, is
  // addressed too. The policy needs Carol's participant id, which exists once this mail is stored.
  own("v", 700, {"ann@example.com", "carol@example.com"}, "Carol is never-AI.");
  exec("INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) VALUES (" +
       std::to_string(participant("carol@example.com")) + ", 1, 'd', 0)");
  // The AI's reply sent unchanged is not the owner's writing; the edited one is.
  const auto ai_sent = own("a", 800, {"ann@example.com"}, "Machine text.");
  sent_draft(ai_sent, true);
  const auto edited = own("b", 900, {"ann@example.com"}, "Edited by me.");
  sent_draft(edited, false);
  // A mail without a stored body. It still qualifies, with its snippet as the text and
  // preview_only set.
  const auto preview = own("p", 950, {"ann@example.com"}, std::nullopt);

  // Ten are allowed and four qualify: 200 from the thread, then 950, 900 and 300.
  EXPECT_THAT(ids(select(incoming.conversation, ann, 10)),
              ElementsAre(in_thread.message, preview.message, edited.message, earlier.message));
  // The limit equals the number that qualify. Between 900 and 300 lie seven mails that are
  // skipped, so a limit applied to the rows before the filters would stop early and miss the one
  // at 300.
  EXPECT_THAT(ids(select(incoming.conversation, ann, 4)),
              ElementsAre(in_thread.message, preview.message, edited.message, earlier.message));
  // The mail of this thread uses up one of the two places, which leaves one for the newest other
  // mail.
  EXPECT_THAT(ids(select(incoming.conversation, ann, 2)),
              ElementsAre(in_thread.message, preview.message));
  // With no correspondent there is nobody to look up in other threads, so the thread's own mail is
  // the whole result.
  EXPECT_THAT(ids(select(incoming.conversation, std::nullopt, 10)), ElementsAre(in_thread.message));
  EXPECT_TRUE(select(incoming.conversation, ann, 0).empty());
  // The scope holds 2 while the fixture reads as account 1, so even the mail of this thread is
  // withheld.
  EXPECT_TRUE(select(incoming.conversation, ann, 10, std::vector<std::int64_t>{2}).empty());

  const auto got = select(incoming.conversation, ann, 10);
  // Stops the test on a wrong size, because the lines below index up to got[3].
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].this_thread);
  // The number of To addresses on the mail, here the eight of eight_with().
  EXPECT_EQ(got[0].to_count, 8);
  EXPECT_EQ(got[0].sent_at, 200);
  EXPECT_FALSE(got[1].this_thread);
  EXPECT_TRUE(got[1].preview_only);
  // The text is the snippet that own() gives each mail, taken because this one has no body.
  EXPECT_EQ(got[1].text, "Thanks Ann, see you on Monday at the office");
  EXPECT_FALSE(got[2].preview_only);
  EXPECT_EQ(got[3].text, "Hi Ann,\nthe plan is fine.\nBest");
  // A language that cannot be told is left empty in the mail itself. The word "unknown" appears
  // when blocks() or card_block() writes its text, and storing it here would let it pass for a
  // language code.
  for (const auto& m : got) EXPECT_NE(m.lang, std::optional<std::string>("unknown"));
}

// Both barred mails also go to Ann, so what keeps them out is the domain of the second recipient
// and nothing about Ann.
TEST_F(History, ADomainNeverAiPolicyCountsByTheLiteralDomainToo) {
  // A recipient whose registrable domain sync left unknown belongs to the domain row of its
  // literal domain; mail to it must not reach the model either.
  const auto incoming = mail({.thread = "t", .at = 100, .to = {kOwner}, .text = "Can we meet?"});
  const auto ann = participant("ann@example.com");
  const auto kept = own("u", 200, {"ann@example.com"}, "Hi Ann,\nfine.");
  // "corp.internal" is matched by the part after the @, since the update below clears the
  // registrable domain of this participant.
  own("v", 300, {"ann@example.com", "dan@corp.internal"}, "Dan's domain is never-AI.");
  own("w", 400, {"ann@example.com", "eve@other.example"}, "Eve's domain by its key.");
  exec("UPDATE participant SET registrable_domain = NULL WHERE value_norm = 'dan@corp.internal'");
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('corp.internal', 1)");
  // Writes the policy under whichever key the participant row holds: the registrable domain if
  // there is one, else the plain domain. The test thus does not depend on how "other.example" was
  // split when the mail was stored.
  exec(
      "INSERT INTO domain_policy(domain, never_ai) SELECT COALESCE(registrable_domain, domain), 1 "
      "FROM participant WHERE value_norm = 'eve@other.example'");
  // Just the mail at 200 is left, though the two barred ones are newer.
  EXPECT_THAT(ids(select(incoming.conversation, ann, 10)), ElementsAre(kept.message));
}

// Only To recipients name the correspondent and count towards the seven; mail still carrying
// the draft label and an outside client's draft sent unchanged are not the owner's writing.
TEST_F(History, SelectReadsToRecipientsAndLeavesDraftsOut) {
  const auto incoming = mail({.thread = "t", .at = 100, .to = {kOwner}, .text = "Can we meet?"});
  const auto ann = participant("ann@example.com");
  // Eight addresses less one: seven, the smallest number that is refused outside the thread.
  std::vector<std::string> seven = eight_with("ann@example.com");
  seven.pop_back();
  // Six addresses, Ann still the first, because pop_back() takes from the other end. This is the
  // largest number that is accepted.
  std::vector<std::string> six = seven;
  six.pop_back();
  const auto to_six = own("a", 200, six, "Hi all,\nsix of us.");
  own("b", 210, seven, "Hi all,\nseven of us.");
  // One To address and eight in Cc. It qualifies, so the Cc addresses are not added to the count.
  const auto copied = mail({.thread = "c",
                            .at = 220,
                            .outgoing = true,
                            .labels = {"SENT"},
                            .from = kOwner,
                            .to = {"ann@example.com"},
                            .cc = eight_with("q@example.com"),
                            .text = "Hi Ann,\nthe others in copy."});
  // Ann stands in Cc and Bob in To. Selecting for Ann leaves this mail out, because it was written
  // to Bob.
  mail({.thread = "d",
        .at = 230,
        .outgoing = true,
        .labels = {"SENT"},
        .from = kOwner,
        .to = {"bob@example.com"},
        .cc = {"ann@example.com"},
        .text = "Hi Bob,\nAnn only in copy."});
  // Has the SENT label as well, so testing for SENT alone would let this unfinished text in.
  mail({.thread = "e",
        .at = 240,
        .outgoing = true,
        .labels = {"SENT", "DRAFT"},
        .from = kOwner,
        .to = {"ann@example.com"},
        .text = "Hi Ann,\nstill a draft."});
  const auto by_client = own("f", 250, {"ann@example.com"}, "Written by a client.");
  sent_draft(by_client, true);
  // The update has no WHERE clause because the table holds the single draft sent_draft() just
  // added. It turns the row's origin from 'ai' to 'mcp' and leaves untouched_by_user at 1.
  exec("UPDATE draft SET origin = 'mcp'");
  // Newest first: the mail at 220, then the one at 200.
  EXPECT_THAT(ids(select(incoming.conversation, ann, 10)),
              ElementsAre(copied.message, to_six.message));
}

// A person can have several contact rows joined through merged_into, and mail to an address of one
// of them counts as mail to the person.
TEST_F(History, CorrespondentsWidenThroughMergedContacts) {
  // Each mail creates the participant row for its sender. The address serves as thread name too,
  // which keeps the mails in separate threads.
  for (const char* a : {"ann@example.com", "ann2@example.com", "ann3@example.com",
                        "ann4@example.com", "zed@example.com"}) {
    mail({.thread = a, .from = a, .to = {kOwner}});
  }
  const auto p = [&](const char* a) { return participant(a); };
  // Contact 3 points to 2 and 2 points to 1, so reaching all three takes two steps. Contact 4 is
  // joined to none of them.
  exec(
      "INSERT INTO contact(id, source, merged_into, device_id, updated_at) VALUES "
      "(1, 'manual', NULL, 'd', 0), (2, 'manual', 1, 'd', 0), (3, 'manual', 2, 'd', 0), "
      "(4, 'manual', NULL, 'd', 0)");
  const auto row = [&](int contact, const char* a, int confirmed) {
    return "(" + std::to_string(contact) + ", " + std::to_string(p(a)) + ", " +
           std::to_string(confirmed) + ")";
  };
  // Ann's address is on contact 1, ann2 on 2 and ann4 on 3. ann3 is on contact 2 but not
  // confirmed, which is why no list below holds it.
  exec("INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES " +
       row(1, "ann@example.com", 1) + ", " + row(2, "ann2@example.com", 1) + ", " +
       row(2, "ann3@example.com", 0) + ", " + row(3, "ann4@example.com", 1) + ", " +
       row(4, "zed@example.com", 1));
  // The list comes back with the asked participant first and the others in the order in which
  // their addresses were stored.
  const auto family = [&](const char* a) {
    auto r = reading(
        [&](const store::Connection& c) { return history::correspondent_participants(c, p(a)); });
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::vector<std::int64_t>{});
  };
  EXPECT_THAT(family("ann@example.com"),
              ElementsAre(p("ann@example.com"), p("ann2@example.com"), p("ann4@example.com")));
  // Starts at the far end of the chain: from contact 3 the lookup goes up to contact 1 and back
  // down to 2, so the set is the same as when it starts from Ann.
  EXPECT_THAT(family("ann4@example.com"),
              ElementsAre(p("ann4@example.com"), p("ann@example.com"), p("ann2@example.com")));
  // A contact that is not merged gives just the address asked for.
  EXPECT_THAT(family("zed@example.com"), ElementsAre(p("zed@example.com")));

  // A mail to another address of the same person counts.
  const auto to_alias = own("q", 10, {"ann4@example.com"}, "Hi,\nto the other address.");
  EXPECT_THAT(ids(select(std::nullopt, p("ann@example.com"), 5)), ElementsAre(to_alias.message));
}

// Repeats a whole piece, so with a two-byte letter the result has n characters and twice as many
// bytes. That tells a limit in characters from one in bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// One text is put to three readers: greeting_of() looks at the first line, signoff_of() at the
// last, register_of() at the wording. Each gives nullopt when it finds nothing it can rely on.
TEST(HistoryText, GreetingsSignOffsAndRegisters) {
  struct Case {
    std::string text;
    std::optional<std::string> greeting;
    std::optional<std::string> sign_off;
    std::optional<history::Register> reg;
  };
  using history::Register;
  // The bounds shown: a greeting has at most six words and 50 characters ("Добрый " is 7, plus
  // 43), a sign-off at most four words and 30 characters. A single line, as in "Hi Ann", yields
  // neither, though it still has a register. "What do you think?" has four words but is a
  // question, so it is no sign-off.
  const std::vector<Case> cases = {
      {"Hi Ann", std::nullopt, std::nullopt, Register::kInformal},
      {"Hi Ann,\nsee you.\nBest", "Hi Ann,", "Best", Register::kInformal},
      {"  Team,  \n\nnotes below\nWhat do you think?", "Team,", std::nullopt, std::nullopt},
      {"This first line is a long paragraph that goes on and on\nok\nBob", std::nullopt, "Bob",
       std::nullopt},
      {"one two three four five six seven\nok\nwith five words in it", std::nullopt, std::nullopt,
       std::nullopt},
      {"history of the plan\nok", "history of the plan", "ok", std::nullopt},
      {"Sehr geehrte Frau Roth,\nkönnen Sie morgen kommen?\nGruß", "Sehr geehrte Frau Roth,",
       "Gruß", Register::kFormal},
      {"Sie sagten es. Ihr Plan gilt.", std::nullopt, std::nullopt, std::nullopt},
      {"Привет!\nкак ты?\nПока", "Привет!", "Пока", Register::kInformal},
      {"Здравствуйте,\nВы придёте?\nС уважением", "Здравствуйте,", "С уважением",
       Register::kFormal},
      {"", std::nullopt, std::nullopt, std::nullopt},
      // Lengths in characters, words split and lines trimmed at any Unicode white space.
      {"Добрый " + repeat("я", 43) + "\n" + repeat("Ю", 30), "Добрый " + repeat("я", 43),
       repeat("Ю", 30), std::nullopt},
      {"Добрый " + repeat("я", 44) + "\n" + repeat("Ю", 31), std::nullopt, std::nullopt,
       std::nullopt},
      {"a b c d e f,\na\u3000b\u3000c\u3000d", "a b c d e f,", "a\u3000b\u3000c\u3000d",
       std::nullopt},
      {"a\u00a0b\u00a0c\u00a0d\u00a0e\u00a0f\u00a0g,\na\u3000b\u3000c\u3000d\u3000e", std::nullopt,
       std::nullopt, std::nullopt},
      {"\u00a0Hi Ann\u2007\n\u3000\nok\u00a0", "Hi Ann", "ok", Register::kInformal},
      {"Wie geht es Dir? Ihr Plan… Ihr Plan gilt, sagt Ihr Chef.", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history::greeting_of(c.text), c.greeting) << c.text;
    EXPECT_EQ(history::signoff_of(c.text), c.sign_off) << c.text;
    EXPECT_EQ(history::register_of(c.text), c.reg) << c.text;
  }
  // The flag tells whether a word opens a sentence, which the register needs: "Sie" or "Ihr" at
  // the start of a sentence may be an ordinary capital, so it says nothing about formality. The
  // ellipsis ends a sentence, so "yes" is flagged. A dash standing alone is a token, and the
  // apostrophe keeps "it's" in one piece.
  EXPECT_THAT(history::words("Hi - it's ok… yes.\nnew"),
              ElementsAre(history::WordToken{"Hi", true}, history::WordToken{"-", false},
                          history::WordToken{"it's", false}, history::WordToken{"ok", false},
                          history::WordToken{"yes", true}, history::WordToken{"new", true}));
  // The highest count comes first and equal counts keep the order in which they were first met: b
  // before a, both 2. c and d have 1 each, and with three places the earlier c stays.
  EXPECT_EQ(history::top({"b", "a", "b", "c", "a", "d"}, 3),
            (history::Counted{{"b", 2}, {"a", 2}, {"c", 1}}));
}

// Mail lines end in CR LF, words are cased beyond ASCII and numbers beyond ASCII digits.
TEST(HistoryText, LineEndsCaseAndNumbersBeyondAscii) {
  struct Case {
    std::string text;
    std::optional<std::string> greeting;
    std::optional<std::string> sign_off;
    std::optional<history::Register> reg;
  };
  using history::Register;
  // In "THANKS?" the trailing U+0085 has to be trimmed before the question mark can be seen, or
  // the line would pass for a sign-off. "SIE" after a full stop opens a sentence and gives no
  // register, while "DU" in mid-sentence does. In the last text nothing but the capitalised
  // Cyrillic greeting points to a formal register, so it depends on folding case beyond ASCII.
  const std::vector<Case> cases = {
      {"Hi Ann,\r\nsee you.\r\nBest\r\n", "Hi Ann,", "Best", Register::kInformal},
      {"HELLO TEAM\nnotes\nTHANKS?\u0085", "HELLO TEAM", std::nullopt, std::nullopt},
      {"\u0106AO Ana\nvidimo se\n\u0106ao", "\u0106AO Ana", "\u0106ao", Register::kInformal},
      {"\u00d6rjan\nkannst DU morgen?\nLG", std::nullopt, "LG", Register::kInformal},
      {"Gut. SIE kommen morgen?", std::nullopt, std::nullopt, std::nullopt},
      {"Gut\u2026 Sie kommen morgen?", std::nullopt, std::nullopt, std::nullopt},
      {"\u0417\u0414\u0420\u0410\u0412\u0421\u0422\u0412\u0423\u0419\u0422\u0415 "
       "\u0418\u0432\u0430\u043d\nok",
       "\u0417\u0414\u0420\u0410\u0412\u0421\u0422\u0412\u0423\u0419\u0422\u0415 "
       "\u0418\u0432\u0430\u043d",
       "ok", Register::kFormal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history::greeting_of(c.text), c.greeting) << c.text;
    EXPECT_EQ(history::signoff_of(c.text), c.sign_off) << c.text;
    EXPECT_EQ(history::register_of(c.text), c.reg) << c.text;
  }
  // A superscript digit, a fraction, Arabic-Indic digits and a Roman numeral character all stay in
  // the token list. None of the last three opens a sentence, since nothing before them ends one.
  EXPECT_THAT(
      history::words("x\u00b2 \u00bd \u0663\u0664 \u216b"),
      ElementsAre(history::WordToken{"x\u00b2", true}, history::WordToken{"\u00bd", false},
                  history::WordToken{"\u0663\u0664", false}, history::WordToken{"\u216b", false}));
  // Word counts split at every white space, the ones ASCII lacks too.
  const std::vector<HistoryMail> mails = {{.text = "a\u0085b\u2028c\u3000d"},
                                          {.text = "a\u00a0b\u2007c\fd\te"}};
  // The texts have 4 and 5 words. With an even number of mails the upper of the two middle values
  // is taken, which gives 5.
  EXPECT_EQ(history::card(mails).median_words, 5u);
  // The first mail alone gives its own count of 4: the U+0085, U+2028 and U+3000 between its
  // letters all separate words.
  EXPECT_EQ(history::card({mails[0]}).median_words, 4u);
}

// card() sums up a list of mails, and card_block() turns the sum into the text the model reads.
// The expected text is written out in full, so a changed word, quote mark or line order fails
// here.
TEST(HistoryText, CardVerdictsAndItsBlock) {
  // Builds mails with a text and a language and nothing else, which is all the card reads in this
  // test.
  const auto mails = [](std::vector<std::string> texts) {
    std::vector<HistoryMail> out;
    for (auto& t : texts) out.push_back({.text = std::move(t), .lang = "de"});
    return out;
  };
  // Reads as informal and has 6 words: 2 in the greeting, 3 in the question, 1 at the end.
  const std::string du = "Hallo Jan,\nkannst du kommen?\nLG";
  // Reads as formal and has 8 words, in a split of 4, 3 and 1.
  const std::string sie = "Sehr geehrter Herr Jan,\nkönnen Sie kommen?\nGruß";
  using history::CardRegister;
  struct Case {
    std::vector<std::string> texts;
    CardRegister reg;
  };
  // The side with more mails wins: 3 to 1 is informal, while 1 to 1 and 2 to 2 are mixed. In the
  // fourth case the plain text has no register and takes no part, so 2 formal against 1 informal
  // decides, though 2 is only half of the four mails.
  const std::vector<Case> cases = {
      {{du, sie}, CardRegister::kMixed},
      {{du, du, du, sie}, CardRegister::kInformal},
      {{du, du, sie, sie}, CardRegister::kMixed},
      {{sie, sie, du, "plain words only"}, CardRegister::kFormal},
      {{}, CardRegister::kUnclear},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history::card(mails(c.texts)).register_, c.reg) << c.texts.size();
  }
  // With no mails there is no middle value to take, and the result is 0.
  EXPECT_EQ(history::card({}).median_words, 0u);

  const auto card = history::card(mails({du, du, sie}));
  EXPECT_EQ(card.mails, 3u);
  EXPECT_EQ(card.informal, 2u);
  EXPECT_EQ(card.formal, 1u);
  EXPECT_EQ(card.median_words, 6u);  // word counts 6, 6, 8: the upper median
  // Entries with the higher count come first on the greeting and sign-off lines. The languages
  // line shows the one code all three mails share.
  const auto block = history::card_block(card);
  EXPECT_EQ(block.id, "card");
  // The card quotes lines from mail, so it goes to the model as an untrusted block and not as part
  // of the instruction. Its kind also sets it apart from the blocks that are mails.
  EXPECT_EQ(block.kind, kernel::UntrustedKind::kDocument);
  EXPECT_EQ(block.text,
            "How I wrote to this correspondent in my last 3 messages:\n"
            "- form of address: informal in 2, formal in 1\n"
            "- greetings I used: «Hallo Jan,» ×2, «Sehr geehrter Herr Jan,» ×1\n"
            "- sign-offs I used: «LG» ×2, «Gruß» ×1\n"
            "- languages: de ×3\n"
            "- typical length: about 6 words");

  // A card with one overlong greeting and everything else empty. The greeting is cut to 60 of its
  // 70 characters, and the empty lists still get their lines, with a wording of their own.
  history::HistoryCard bare;
  bare.greetings = {{std::string(70, 'g'), 1}};
  const auto text = history::card_block(bare).text;
  EXPECT_THAT(text, HasSubstr("«" + std::string(60, 'g') + "» ×1"));
  EXPECT_THAT(text, HasSubstr("- sign-offs I used: none seen\n- languages: unknown\n"));
}

// clip_middle() shortens one text by taking out its middle, and blocks() uses a character budget
// to decide how long each mail may be. Their limits are checked at the exact bound.
TEST(HistoryText, ClipMiddleAndBlockBudgets) {
  // White space at the ends goes before the length is measured, so the ten letters fit a limit of
  // ten and come back whole.
  EXPECT_EQ(history::clip_middle("  " + std::string(10, 'a') + " ", 10), std::string(10, 'a'));
  // Twelve characters against a limit of ten: the head gets three fifths, 6 characters, and the
  // marker with its two line feeds takes 5. That is already over ten, so nothing is left for the
  // tail.
  EXPECT_EQ(history::clip_middle(std::string(6, 'a') + std::string(6, 'b'), 10),
            "aaaaaa\n[…]\n");  // max 10: the tail is empty
  const std::string lined = "head line one\nhead two\n" + std::string(40, 'x') + "\ntail end";
  // The head is 24 characters and reaches one x into the third line, so it is drawn back to the
  // line feed before it. The tail is 40 - 24 - 5 = 11 characters, "xx" and the last line, and
  // starts after its line feed. Both cuts thus fall between lines.
  EXPECT_EQ(history::clip_middle(lined, 40), "head line one\nhead two\n[…]\ntail end");
  // The head's line feed is placed by its byte offset: after two two-byte letters it lies at
  // byte 4, past 15 * 3 / 15 = 3, though it is only the third character.
  EXPECT_EQ(history::clip_middle("\u00e9\u00e9\n" + std::string(20, 'x'), 15),
            "\u00e9\u00e9\n[…]\nx");

  // Each line feed rule at its bound and one below: the head's offset against 15 * 3 / 15 = 3,
  // the tail's remaining bytes against a third of its 11 bytes.
  const std::vector<std::pair<std::string, std::string>> bounds = {
      {"abc\n" + std::string(20, 'z'), "abc\n[…]\nz"},
      {"ab\n" + std::string(21, 'z'), "ab\nzzzzzz\n[…]\nz"},
  };
  for (const auto& [text, clipped] : bounds) EXPECT_EQ(history::clip_middle(text, 15), clipped);
  // Counted from the line feed on, the first tail has 3 bytes left and the second 2, against 11 /
  // 3 = 3. The first is cut to the text after the line feed and the second stays whole.
  const std::vector<std::pair<std::string, std::string>> tails = {
      {"xxxxxxxx\nab", "ab"},
      {"xxxxxxxxx\na", "xxxxxxxxx\na"},
  };
  for (const auto& [tail, kept] : tails) {
    // 30 letters and a tail of 11 make 41, one over the limit, so the text is clipped. The 24
    // letters are the head at three fifths of 40.
    EXPECT_EQ(history::clip_middle(std::string(30, 'y') + tail, 40),
              std::string(24, 'y') + "\n[…]\n" + kept);
  }

  // Makes n mails newest first, as the selection returns them, with ids from 1. Each has 2000
  // characters, more than a block may hold, so the length of a block shows the share it was given.
  const auto many = [](std::size_t n) {
    std::vector<HistoryMail> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({.text = std::string(2000, 'w'),
                     .id = static_cast<std::int64_t>(i + 1),
                     .sent_at = 5,
                     .to_count = 0});
    }
    return out;
  };
  const auto seven = history::blocks(many(7), {});
  ASSERT_EQ(seven.size(), 7u);
  // The ids are "h" plus the message id.
  EXPECT_EQ(seven.front().id, "h7");  // oldest first: the list's reverse
  EXPECT_EQ(seven.back().id, "h1");
  // The header ends at the first empty line, and everything after it is the mail's text.
  const auto body = seven.back().text.substr(seven.back().text.find("\n\n") + 2);
  // 9000 characters shared by seven mails give 1285 each, rounded down. The clipped text fills
  // that exactly: 771 for the head, 5 for the marker and 509 for the tail.
  EXPECT_EQ(base::utf8_char_count(body), 1285u);
  // The mail has to_count 0, yet the header says one recipient, so the number is never written as
  // less than 1. The missing language is spelled out as "unknown".
  EXPECT_EQ(seven.back().text.substr(0, seven.back().text.find("\n\n")),
            "From: me (my earlier email to this correspondent)\nTo: 1 recipient(s)\n"
            "Date-ms: 5\nLanguage: unknown");

  // Six mails of 1500 characters fill the 9000 exactly and all stay.
  EXPECT_EQ(history::blocks(many(6), {}).size(), 6u);
  // The tail's line feed is weighed in bytes too: eight two-byte letters before it keep the
  // whole tail, though by characters the line feed would cut it.
  EXPECT_EQ(history::clip_middle(std::string(30, 'x') + repeat("\u00e9", 8) + "\nab", 40),
            std::string(24, 'x') + "\n[…]\n" + repeat("\u00e9", 8) + "\nab");
  // No more than 30 mails become blocks. The list is newest first, so the 31st, the oldest, is
  // dropped, and the reversed result opens with h30.
  const auto thirty_one = history::blocks(many(31), {});
  EXPECT_EQ(thirty_one.size(), 30u);
  EXPECT_EQ(thirty_one.front().id, "h30");

  auto shown = many(3);
  shown[0].this_thread = true;
  shown[0].lang = "en";
  shown[1].preview_only = true;
  // The second argument names blocks already in the prompt. Mail 3 is there as "m3", so no "h3" is
  // made and the same text is not sent twice.
  const auto some = history::blocks(shown, {"m3"});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].id, "h2");
  // The preview line is the last of the header, so that the model does not take one line for the
  // whole mail.
  EXPECT_THAT(some[0].text,
              HasSubstr("Language: unknown\nText: preview only (its first line)\n\n"));
  EXPECT_THAT(some[1].text, HasSubstr("correspondent, this thread)\n"));
  // The empty line follows the language directly: a mail with its full text gets no preview line.
  EXPECT_THAT(some[1].text, HasSubstr("Language: en\n\nwww"));

  using contract::types::common::AddressRef;
  // To, Cc and Bcc are joined in that order. A missing name falls back to the part of the address
  // before the @, or to the whole of it when there is no @, as in "local". An empty name counts as
  // a name and stays empty.
  EXPECT_THAT(history::recipient_labels({{"Ann", "ann@x.org", {}}, {std::nullopt, "bob@x.org", {}}},
                                        {{"", "c@x.org", {}}}, {{std::nullopt, "local", {}}}),
              ElementsAre("Ann", "bob", "", "local"));
}

// The signature is added to the mail separately, so a model that writes the name again would
// double it. The cut works from the end upwards and stops at the first line that is neither a
// signature line nor the owner's name.
TEST(SignatureTail, CutsTheSignatureAndTheOwnersName) {
  struct Case {
    std::string text;
    std::string signatures;
    std::optional<std::string> name;
    std::string kept;
  };
  // In the last case both lines match the signature and one still stays, so the cut does not empty
  // the text. In the same way a dash line cuts only with content above it. The name is removed
  // when the saved signature holds it; with no signature, or just an initial in it, the mail would
  // otherwise go out without a name.
  const std::vector<Case> cases = {
      // The saved signature's lines and the owner's name go, the sign-off stays.
      {"Sounds good.\n\nBest regards,\nBob Smith\n+1 555 0100", "Bob Smith\n+1 555 0100",
       "Bob Smith", "Sounds good.\n\nBest regards,"},
      // A sign-off followed by the first name on one line is cut after the comma.
      {"Sounds good.\nViele Grüße, Bob", "Bob Smith", "Bob Smith", "Sounds good.\nViele Grüße,"},
      {"Sounds good.\nСпасибо, Bob", "Bob Smith\nACME", "Bob Smith", "Sounds good.\nСпасибо,"},
      // Without a saved signature only a dash line after content cuts; the name stays.
      {"See you.\n--\nBob Smith\nACME", "", std::nullopt, "See you."},
      {"See you.\nBob  \n\n", "", "Bob Smith", "See you.\nBob"},
      {"--\nonly a dash first", "", std::nullopt, "--\nonly a dash first"},
      // A sign-off that is also a signature line is kept.
      {"Fine.\nCheers", "Cheers\nBob", "Bob", "Fine.\nCheers"},
      // The name in the signature only as an initial does not count.
      {"Fine.\nBob", "B. Roe", "Bob", "Fine.\nBob"},
      {"See you.", "Bob Smith", "Bob Smith", "See you."},
      // The long dash cuts as the short one; any white space may stand between the comma and
      // the name.
      {"See you.\n\u2014\nBob", "", std::nullopt, "See you."},
      {"See you.\n\nBest,\u00a0Bob", "Bob Smith", "Bob Smith", "See you.\n\nBest,"},
      {"Bob Smith\nBob Smith", "Bob Smith", "Bob Smith", "Bob Smith"},
  };
  for (const auto& c : cases) {
    // The middle field is the message being answered, which plays no part in cutting the tail.
    draft_check::CheckContext ctx{c.signatures, std::nullopt, c.name};
    EXPECT_EQ(draft_check::strip_signature_tail(c.text, ctx), c.kept) << c.text;
    // Co-writing takes the same inputs as loose arguments and has to give the same result, so a
    // rule changed on one side alone fails here.
    EXPECT_EQ(cowrite::without_signoff_name(c.text, c.signatures, c.name), c.kept) << c.text;
  }
  // A single initial, a row of dashes or underscores, and a closing phrase with or without a name
  // after it all count, whatever the language.
  for (const char* line : {"A.", "Best regards, Bob", "Mit freundlichen Grüßen", "---", "__",
                           "Thanks!", "хвала", "Saludos cordiales Ana"}) {
    EXPECT_TRUE(draft_check::is_sign_off_line(line)) << line;
  }
  // The phrase has to end at a word boundary: "Bestätigt" and "Regardless" merely begin like one,
  // and the first needs the ä to be seen as a letter. "AB." is longer than one initial, and "Best
  // regards to all of you" has too many words after the phrase.
  for (const char* line : {"Best regards to all of you", "Bestätigt", "", "AB.", "Regardless"}) {
    EXPECT_FALSE(draft_check::is_sign_off_line(line)) << line;
  }
  // Lines are compared in this form, so quotes, outer punctuation, case and runs of spaces cannot
  // hide a match. The comma inside the line stays.
  EXPECT_EQ(draft_check::normalized_line("  «Hello,   World!»  "), "hello, world");

  // Tidying keeps the spans that end within what is kept.
  const std::string reply = "Fine by me.\n\nBest,\nBob Smith";
  const draft_check::CheckContext ctx{"Bob Smith", std::nullopt, "Bob Smith"};
  // Spans ending at 11 and 12 lie within the 18 and are returned.
  const auto [tidied, kept] =
      draft_check::tidy_reply(reply, {{0, 11, "agreement"}, {0, 12, "agreement"}}, ctx);
  EXPECT_EQ(tidied, "Fine by me.\n\nBest,");
  ASSERT_EQ(kept.size(), 2u);
  // A span ending at 19 reaches one past the kept text and would point at nothing, so it is
  // dropped.
  EXPECT_EQ(draft_check::tidy_reply(reply, {{0, 19, "agreement"}}, ctx).second.size(), 0u);
}

// The verdicts on edges of white space, invisible characters and lengths counted in
// characters rather than bytes.
TEST(DraftCheckVerdict, EdgesOfSpaceInvisiblesAndLengths) {
  // Letters of two bytes each, so that n characters take 2n bytes and a limit measured in bytes
  // would trip at half the length.
  const auto cyrillic = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "ж";
    return out;
  };
  // The same in capitals, because a bracketed placeholder is recognised by its upper-case letters.
  const auto upper = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "Ж";
    return out;
  };
  // Twenty characters with the final space, which is why the cases below subtract 20 to reach 400
  // and 401 in total.
  const std::string abstain = "Ответ не требуется. ";
  struct Case {
    std::string reply;
    std::string signatures;
    std::optional<std::string> target;
    std::optional<std::string> owner;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Thanks!", "", {}, {}, "greeting_only"},
      {"Hi Anna,\n\nBest,\nBob", "", {}, "Bob Smith", "greeting_only"},
      {"Hi\u00a0Anna,\u3000\nBest", "", {}, {}, "greeting_only"},
      {"Hello\tAnna\u2028dear", "", {}, {}, "greeting_only"},
      {"Bob Smith\n+1 555 0100", "Bob Smith\n+1 555 0100", {}, {}, "signature_only"},
      {"Bob Smith\n+1 555 0100\nBest", "Bob Smith\n+1 555 0100", {}, {}, "greeting_only"},
      {"\u200b\u00ad \u00a0", "", {}, {}, "empty"},
      {"Sure, see you [\u200b[then", "", {}, {}, "unfinished_marker"},
      // 400 characters (over 400 bytes) still abstain; 401 do not.
      {abstain + cyrillic(400 - 20), "", {}, {}, "abstention"},
      {abstain + cyrillic(401 - 20), "", {}, {}, std::nullopt},
      {"See you at [Your name]", "", {}, {}, "placeholder"},
      {"See you on <DATE>", "", {}, {}, "placeholder"},
      {"See you at [ABC]", "", {}, {}, "placeholder"},
      {"See you, [OK]", "", {}, {}, std::nullopt},
      {"See you at [ABC](https://x.org)", "", {}, {}, std::nullopt},
      {"Mail [ABC@x.org]", "", {}, {}, std::nullopt},
      {"Still TODO here", "", {}, {}, "placeholder"},
      {"Still todo here", "", {}, {}, std::nullopt},
      {"See you at [" + upper(40) + "]", "", {}, {}, "placeholder"},
      {"See you at [" + upper(41) + "]", "", {}, {}, std::nullopt},
      // Four of the body's eight five-word runs in the message: not an echo; six out of
      // ten: exactly 60 %, an echo.
      {"one two three four five six seven eight nine ten eleven twelve",
       "",
       "one two three four five six seven eight",
       {},
       std::nullopt},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
       "",
       "one two three four five six seven eight nine ten",
       {},
       "quote_echo"},
      {"one two three four five six", "", "one two three four five six", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const draft_check::CheckContext ctx{c.signatures, c.target, c.owner};
    const auto got = draft_check::check(c.reply, ctx);
    // The verdict is turned into a string so that two optionals are compared by their text, and a
    // missing verdict equals a missing expectation.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.reply;
  }
}

// Lines split at a line feed with the carriage return before it removed; a greeting takes at
// most three more words, a name line a word of two characters or more; a link target starts
// right after the closing bracket.
TEST(DraftCheckVerdict, LinesGreetingsNamesAndLinks) {
  struct Case {
    std::string reply;
    std::string signatures;
    std::optional<std::string> owner;
    std::optional<std::string> want;
  };
  // "Anna and Bob" is three words after the greeting and passes as one; "too" makes four and the
  // line becomes content. "X" is a name of one character and does not count as a name line, so
  // that reply is content as well. A space between the closing bracket and the parenthesis breaks
  // the link and leaves a placeholder, while a space inside the parenthesis does not.
  const std::vector<Case> cases = {
      {"Bob Smith\r\n+1 555 0100\r\n", "Bob Smith\r\n+1 555 0100", {}, "signature_only"},
      {"Hi Anna and Bob", "", {}, "greeting_only"},
      {"Hi Anna and Bob too", "", {}, std::nullopt},
      {"Hello,\nSmith", "", "Bob Smith", "greeting_only"},
      {"Hello,\nX", "", "Bo X", std::nullopt},
      {"See you at [ABC]( https://x.org)", "", {}, std::nullopt},
      {"See you at [ABC] (https://x.org)", "", {}, "placeholder"},
      {"See you at <your name>", "", {}, "placeholder"},
      {"Best regards,\nBOB", "", "Bob", "greeting_only"},
      {"Best\u2003regards,\nBob", "", "Bob", "greeting_only"},
      {"\u00d6.", "", {}, "greeting_only"},
      {"Danke\u3000sch\u00f6n, Anna", "", {}, "greeting_only"},
  };
  for (const auto& c : cases) {
    const draft_check::CheckContext ctx{c.signatures, std::nullopt, c.owner};
    const auto got = draft_check::check(c.reply, ctx);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.reply;
  }
  // Twelve words are still an acknowledgement, thirteen are not. From a sign-off line on, the text
  // is ignored, which is why the long line after "Best, Anna" does no harm. "Regards from the
  // whole team here" is too long to be a sign-off and so counts as content.
  const std::vector<std::pair<std::string, bool>> acks = {
      {"Ok\nThanks a lot, see you then", true},
      {"ok ok ok ok ok ok ok ok ok ok ok ok", true},
      {"ok ok ok ok ok ok ok ok ok ok ok ok ok", false},
      {"Ok\u00ad, got it\u200b.", true},
      {"Ok\nBest, Anna\nAnd one more long thing to say", true},
      {"Ok\nRegards from the whole team here", false},
  };
  for (const auto& [text, want] : acks) {
    EXPECT_EQ(draft_check::acknowledgement_only(text), want) << text;
  }
}

// A last line that looks like a name (one or two words, by white space) is left out before
// the acknowledgement words are counted.
TEST(AcknowledgementOnly, ANameLineOfOneOrTwoWordsIsLeftOut) {
  // A name line needs a capital at the start of its words. When it does not qualify, its words
  // stay in the text and the whole is no longer a mere acknowledgement. The last case shows that a
  // question is not one either, as it asks for an answer.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Thanks!\nAnna-Maria Smith", true},
      {"Ok, got it.\nJ. Smith", true},
      {"Ok\nMary-Jane", true},
      {"Thanks!\nAnna Maria Smith", false},  // three words: not a name line
      {"Thanks!\nanna smith", false},        // not capitalised
      {"Thanks!\nAnna-Maria", true},
      // Words of the name split at any white space; capitals beyond ASCII.
      {"Спасибо, до завтра\n\u00d6zlem\u3000Y\u0131lmaz", true},
      {"Спасибо, до завтра\n\u00f6zlem Y\u0131lmaz", false},
      {"Great, see you then?", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(draft_check::acknowledgement_only(text), want) << text;
  }
}

// The message answered is the one asked for unless it is hidden from AI, else the newest
// that is neither the owner's nor hidden; only a prepared reply to a stored acknowledgement is
// declined, and the echo test reads the same message.
TEST(DeclinedBeforeModel, TheAnsweredMessageDecides) {
  // Sets just the fields that decide which message is answered: who wrote it, whether it is hidden
  // from AI, and whether more than a preview of it is stored.
  const auto message = [](std::int64_t id, std::string text, bool from_me = false,
                          bool excluded = false, bool preview = false) {
    context::ThreadMessage m;
    m.id = id;
    m.text = std::move(text);
    m.from_me = from_me;
    m.excluded = excluded;
    m.preview_only = preview;
    return m;
  };
  // Eleven words give seven runs of five, enough for the echo test to judge. It is no
  // acknowledgement, so it also serves as the message that needs a reply.
  const std::string question = "Could you send the signed contract and the invoice by Friday";
  struct Case {
    std::vector<context::ThreadMessage> messages;
    std::optional<std::int64_t> target;
    bool prepared;
    std::optional<std::string> declined;
  };
  // The first three cases share one text: it is declined for a prepared reply, not for one the
  // owner asked for, and not when just a preview is stored, because the rest of the mail might ask
  // something. An empty thread has no message to judge and is not declined.
  const std::vector<Case> cases = {
      {{message(1, "Ok, thanks!")}, std::nullopt, true, "no_reply:ack_only"},
      {{message(1, "Ok, thanks!")}, std::nullopt, false, std::nullopt},
      {{message(1, "Ok, thanks!", false, false, true)}, std::nullopt, true, std::nullopt},
      // The asked message hidden from AI: the newest shown one that is not the owner's.
      {{message(1, question), message(2, "Ok, thanks!", false, true)}, 2, true, std::nullopt},
      {{message(1, "Ok, thanks!"), message(2, question, false, true)},
       2,
       true,
       "no_reply:ack_only"},
      // The owner's own acknowledgement counts only when it is the message asked for.
      {{message(1, question), message(2, "Ok, thanks!", true)}, std::nullopt, true, std::nullopt},
      {{message(1, question), message(2, "Ok, thanks!", true)}, 2, true, "no_reply:ack_only"},
      {{message(1, "Ok, thanks!", true)}, std::nullopt, true, std::nullopt},
      {{}, std::nullopt, true, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    reply::ReplyContext ctx;
    ctx.messages = cases[i].messages;
    ctx.target = cases[i].target;
    // target and reply_to are set to the same id, so the cases do not show what happens when the
    // two differ.
    ctx.reply_to = cases[i].target;
    ctx.prepared = cases[i].prepared;
    EXPECT_EQ(ai_draft::declined_before_model(ctx), cases[i].declined) << i;
  }
  // The echo test compares with the same message: a reply that repeats the asked message is
  // an echo unless that message is hidden, when the newest shown one is compared instead.
  reply::ReplyContext ctx;
  ctx.messages = {message(1, "Lunch is at noon as usual"), message(2, question)};
  ctx.target = 2;
  ctx.reply_to = 2;
  // All seven runs of the reply are in message 2, far over the 60 % that makes an echo.
  EXPECT_EQ(ai_draft::judge_reply(question, std::nullopt, std::nullopt, ctx), "quote_echo");
  ctx.messages[1].excluded = true;
  // With message 2 hidden the comparison moves to message 1, which shares no run with the reply.
  EXPECT_EQ(ai_draft::judge_reply(question, std::nullopt, std::nullopt, ctx), std::nullopt);
}

// The reply request and the co-writing prompt over a stored history.
class HistoryInRequests : public History {
 protected:
  // Takes the path of a prepared reply: a draft row, the refresh entry that ties it to the message
  // answered, then the context read back for that draft. The draft is stored first because both
  // later steps refer to it by id. Each call makes a new draft, so one test can load the same
  // thread again after changing settings or mail.
  reply::ReplyContext load(std::int64_t thread, std::optional<std::int64_t> reply_to) {
    const auto draft = contract::ids::DraftId::generate();
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
        "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
        "local_rev, updated_at) VALUES ('" +
        draft.to_string() + "', 1, " + std::to_string(thread) +
        ", 'reply', 'Re', '[]', '[]', '[]', '{\"type\":\"doc\",\"content\":[]}', 1, '[]', 'ai', "
        "'ai_proposed', 'local_only', 1, 0)");
    // The write callback can return nothing but a store error, so the result of the insert is
    // carried out through this variable and checked after the transaction.
    Result<void> inserted;
    (void)db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      inserted = refresh::insert(tx, draft, 1, thread, reply_to, std::nullopt);
      return {};
    });
    EXPECT_TRUE(inserted.has_value());
    auto ctx =
        reading([&](const store::Connection& c) { return reply::load_context(c, draft, kNow); });
    // GoogleTest evaluates the streamed part when the check fails, so error() is not read while
    // the context holds a value.
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message;
    return ctx.value_or(reply::ReplyContext{});
  }
  // The owner's own draft to the addresses of `to_json`, on a thread or not.
  contract::ids::DraftId user_draft(const std::string& to_json,
                                    std::optional<std::int64_t> thread = std::nullopt) {
    const auto id = contract::ids::DraftId::generate();
    // The thread decides two columns together: with one the draft is a 'reply' on that
    // conversation, without one it is 'new' and the conversation is NULL. to_json is placed inside
    // an SQL string, so it must not contain an apostrophe.
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
        "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
        "local_rev, updated_at) VALUES ('" +
        id.to_string() + "', 1, " + (thread ? std::to_string(*thread) : "NULL") + ", '" +
        (thread ? "reply" : "new") + "', 'S', '" + to_json +
        "', '[]', '[]', '{\"type\":\"doc\"}', 1, '[]', 'user', 'editing', 'local_only', 1, 0)");
    return id;
  }
  // Keeps the order of the blocks, which the tests check along with the ids.
  static std::vector<std::string> block_ids(const std::vector<kernel::Untrusted>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.id);
    return out;
  }
};

TEST_F(HistoryInRequests, TheReplyShowsEarlierMailsTheCardAndTheRegister) {
  // The bodies are real German sentences, because the language is read from the text and has to
  // come out as "de".
  const auto older =
      own("u", 100, {"ann@example.com"}, "Hallo Ann,\nkannst du mir die Unterlagen schicken?\nLG");
  const auto newer = own("u", 200, {"ann@example.com"}, "Hallo Ann,\ndanke dir, das passt so.\nLG");
  const auto asked = mail({.thread = "t",
                           .at = 300,
                           .to = {kOwner},
                           .text = "Hallo, wann hast du morgen Zeit für ein kurzes Gespräch?"});
  // Sent in the thread being answered and after the question. It therefore belongs to the history
  // and to the thread's own messages at once.
  const auto mine = own("t", 400, {"ann@example.com"}, "Hallo Ann,\nich schaue nach.\nLG");
  const auto m = [](const Stored& s) { return "m" + std::to_string(s.message); };
  const auto h = [](const Stored& s) { return "h" + std::to_string(s.message); };

  auto ctx = load(asked.conversation, asked.message);
  EXPECT_TRUE(ctx.history_on);
  // The thread's own mail first, then 200 and 100.
  EXPECT_EQ(ids(ctx.history),
            (std::vector<std::int64_t>{mine.message, newer.message, older.message}));
  EXPECT_EQ(ctx.language, std::optional<std::string>("de"));
  const auto request = reply::build_request(ctx);
  // The owner's mail of this thread is already a message block: no h block for it.
  EXPECT_THAT(block_ids(request.untrusted),
              ElementsAre(h(older), h(newer), m(asked), m(mine), "card"));
  EXPECT_EQ(request.untrusted[0].kind, kernel::UntrustedKind::kEmail);
  // The card is built from all three mails of the history, so it still counts the one that has no
  // h block of its own.
  EXPECT_EQ(request.untrusted.back(), history::card_block(history::card(ctx.history)));
  EXPECT_THAT(request.instruction, HasSubstr("Reply language: de.\n"
                                             "Blocks with ids h… are my own earlier emails to "
                                             "this correspondent (oldest first). The block "
                                             "id=card summarises how I write to this person."));
  EXPECT_THAT(request.instruction,
              HasSubstr("My register with this person: informal (ты / du / first name or "
                        "nickname, casual greeting).\n"));
  // The sentence stands in the oldest mail, not in the thread, so the text of earlier mails is
  // part of the link sources too.
  EXPECT_THAT(reply::link_sources(ctx), HasSubstr("kannst du mir die Unterlagen schicken?"));
  // No signature is saved yet, so the model is not told that one follows.
  EXPECT_THAT(request.instruction, Not(HasSubstr("My signature follows")));

  // A saved signature holding a word of the owner's name: the signature line, and the lines
  // of the signatures among the link sources.
  exec("UPDATE account SET sender_name = 'J. Roe' WHERE id = 1");
  // The first signature matches the sender name through the word "ROE" despite the different case.
  // The second row has a doc_json that is not JSON; it must neither stop the load nor add anything
  // to the signature text.
  exec(
      "INSERT INTO signature(account_id, name, doc_json, source, updated_at) VALUES (1, 's', "
      "'{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":"
      "[{\"type\":\"text\",\"text\":\"JANE ROE\"}]}]}', 'local', 0), (NULL, 'bad', 'x', "
      "'local', 0)");
  // Loaded anew, because a context holds what the database contained when it was read.
  auto signed_ctx = load(asked.conversation, asked.message);
  EXPECT_EQ(signed_ctx.signature_text, "JANE ROE");
  EXPECT_THAT(reply::build_request(signed_ctx).instruction,
              HasSubstr("My signature follows your text automatically.\nI am J. Roe; write as "
                        "me"));
  EXPECT_THAT(reply::link_sources(signed_ctx), HasSubstr("\nJANE ROE\n"));

  // History off: no earlier mails, no card; the owner wrote in the thread, so no first-contact.
  set("ai.draftHistory", false);
  auto off = load(asked.conversation, asked.message);
  EXPECT_FALSE(off.history_on);
  EXPECT_TRUE(off.history.empty());
  const auto plain = reply::build_request(off);
  // The same thread with neither h blocks nor a card; the messages of the thread do not depend on
  // the setting.
  EXPECT_THAT(block_ids(plain.untrusted), ElementsAre(m(asked), m(mine)));
  EXPECT_THAT(plain.instruction, Not(HasSubstr("register")));
  EXPECT_THAT(plain.instruction, Not(HasSubstr("I have not written to this person before")));
}

TEST_F(HistoryInRequests, AFirstContactAndTheLanguageFromTheHistory) {
  // A "?" gives no hint of a language, so the second half of the test has to get it from
  // elsewhere.
  const auto asked =
      mail({.thread = "t", .at = 300, .from = "new@example.com", .to = {kOwner}, .text = "?"});
  auto first = load(asked.conversation, asked.message);
  EXPECT_TRUE(first.history.empty());
  EXPECT_THAT(reply::build_request(first).instruction,
              HasSubstr("I have not written to this person before: follow the writing guide"));

  // A target whose language cannot be told takes the language of the earlier mails.
  const auto earlier = own("u", 100, {"new@example.com"},
                           "Hello,\nthank you for the documents, I will read them this week.\n"
                           "Best");
  // The second load sees the mail stored in between, so the first-contact line gives way to the
  // history.
  auto known = load(asked.conversation, asked.message);
  // Stops here on a mismatch, because the next line reads history[0].
  ASSERT_EQ(ids(known.history), std::vector<std::int64_t>{earlier.message});
  EXPECT_EQ(known.language, known.history[0].lang);
  ASSERT_TRUE(known.language.has_value());
  // Neither "Hello" nor "Best" settles the form of address, so the instruction says so openly
  // instead of picking one.
  EXPECT_THAT(reply::build_request(known).instruction,
              HasSubstr("My register with this person: not clear from the messages.\n"));
}

TEST_F(HistoryInRequests, ATurnForANewMailReadsTheHistoryOfItsFirstRecipient) {
  set("ai.replyOnDemand", true);
  // Makes a new draft for each turn, so the two turns share nothing but the stored mail.
  const auto new_draft = [&] { return user_draft(R"([{"address":"ann@example.com"}])"); };
  // The nullopt after the draft is the thread: without one the correspondent has to come from the
  // draft's To list.
  const auto turn = [&](const contract::ids::DraftId& draft) {
    auto r = reading([&](const store::Connection& c) {
      return cowrite::turn_read(c, kernel::Caller::ui("main"), draft, std::nullopt, {}, kNow,
                                false);
    });
    EXPECT_THAT(r, IsOk());
    return r ? r->context : cowrite::TurnContext{};
  };
  // Ann is known as a participant but was never written to: a first contact.
  mail({.thread = "in", .at = 10, .to = {kOwner}, .text = "Hello there"});
  const auto before = turn(new_draft());
  EXPECT_TRUE(before.history.empty());
  EXPECT_TRUE(before.first_contact);

  const auto earlier =
      own("u", 100, {"ann@example.com"}, "Hi Ann,\nsee you at the station tomorrow.\nCheers");
  // The same request after one mail to Ann: it fills the history and takes away the first-contact
  // flag together.
  const auto after = turn(new_draft());
  EXPECT_EQ(ids(after.history), std::vector<std::int64_t>{earlier.message});
  EXPECT_FALSE(after.first_contact);
  // A new mail has no message to take the language from, so the earlier mail supplies it.
  EXPECT_EQ(after.language, after.history[0].lang);
}

// The draft's first recipient is found however its address is written: the stored address is
// lower-cased in full Unicode, so a capital outside ASCII must not hide the person.
TEST_F(HistoryInRequests, TheFirstRecipientIsFoundWhateverItsCase) {
  set("ai.replyOnDemand", true);
  mail({.thread = "in", .at = 10, .from = "jörg@example.de", .to = {kOwner}, .text = "Hallo"});
  mail({.thread = "in2", .at = 20, .from = "ann@example.com", .to = {kOwner}, .text = "Hi"});
  // The address is put into the JSON text unescaped. A case written with a double backslash
  // therefore reaches the database as a JSON escape and becomes a tab or a line separator when the
  // list is parsed.
  const auto draft_to = [&](const std::string& address) {
    return user_draft(R"([{"address":")" + address + R"("}])");
  };
  struct Case {
    std::string to;
    bool found;
  };
  // The stored addresses are lower case. "JÖRG" matches only if the Ö is folded as well as the
  // ASCII letters, and the padded addresses match only after trimming.
  const Case cases[] = {
      {"jörg@example.de", true},
      {"JÖRG@example.de", true},
      {"Jörg@EXAMPLE.DE", true},
      {" ANN@example.com ", true},
      {"nobody@example.com", false},
      // Trimmed of Unicode white space, not only of ASCII spaces (JSON escapes in to_json).
      {"\u3000ANN@example.com\u00a0", true},
      {"\\tann@example.com\\u2028", true},
  };
  for (const auto& c : cases) {
    const auto draft = draft_to(c.to);
    // Never written to: the found recipient is a first contact; an unknown one is nobody.
    auto turn = reading([&](const store::Connection& conn) {
      return cowrite::turn_read(conn, kernel::Caller::ui("main"), draft, std::nullopt, {}, kNow,
                                false);
    });
    ASSERT_THAT(turn, IsOk());
    // Nobody here was ever written to, so first_contact is true exactly when the recipient was
    // found and stands in for that.
    EXPECT_EQ(turn->context.first_contact, c.found) << c.to;
    // The quick edit looks the recipient up by a path of its own, so the same addresses are put to
    // it as well.
    auto edit = reading([&](const store::Connection& conn) {
      return cowrite::edit_read(conn, kernel::Caller::ui("main"), draft,
                                CoWriteEditAction::kInstruct);
    });
    ASSERT_THAT(edit, IsOk());
    EXPECT_EQ(edit->first_contact, c.found) << c.to;
  }
}

// A turn looks past To addresses never seen for the first known one; a quick instruction
// asks only about the first To address.
TEST_F(HistoryInRequests, ATurnSkipsUnknownRecipientsAnInstructionDoesNot) {
  set("ai.replyOnDemand", true);
  mail({.thread = "in", .at = 10, .from = "ann@example.com", .to = {kOwner}, .text = "Hi"});
  // The unknown address comes first on purpose: the order is what separates the two behaviours.
  const auto draft =
      user_draft(R"([{"address":"nobody@example.com"},{"address":"ann@example.com"}])");
  auto turn = reading([&](const store::Connection& conn) {
    return cowrite::turn_read(conn, kernel::Caller::ui("main"), draft, std::nullopt, {}, kNow,
                              false);
  });
  ASSERT_THAT(turn, IsOk());
  // Ann, second in the list, was found and has never been written to.
  EXPECT_TRUE(turn->context.first_contact);
  auto edit = reading([&](const store::Connection& conn) {
    return cowrite::edit_read(conn, kernel::Caller::ui("main"), draft,
                              CoWriteEditAction::kInstruct);
  });
  ASSERT_THAT(edit, IsOk());
  // The first address is unknown, so there is no person who could be a first contact, and Ann is
  // not considered.
  EXPECT_FALSE(edit->first_contact);
}

// In a session on a thread the sender of the newest incoming message is the correspondent,
// whatever the draft's To list says.
TEST_F(HistoryInRequests, ATurnOnAThreadAnswersTheSenderNotTheDraftsRecipient) {
  set("ai.replyOnDemand", true);
  mail({.thread = "known", .at = 10, .from = "ann@example.com", .to = {kOwner}, .text = "Hi"});
  // Bob writes the newest incoming message of the thread that the session is opened on.
  const auto asked =
      mail({.thread = "r", .at = 50, .from = "bob@example.com", .to = {kOwner}, .text = "Hey"});
  // The one mail the owner sent, and it went to Bob. Had Ann been taken as the correspondent, the
  // history would be empty and first_contact true, so both checks below tell the two apart.
  const auto to_bob = own("old", 20, {"bob@example.com"}, "Hi Bob,\nsee you soon.\nCheers");
  const auto turn = [&](const contract::ids::DraftId& draft) {
    auto r = reading([&](const store::Connection& c) {
      return cowrite::turn_read(c, kernel::Caller::ui("main"), draft, asked.conversation, {}, kNow,
                                false);
    });
    EXPECT_THAT(r, IsOk());
    return r ? r->context : cowrite::TurnContext{};
  };
  const auto known = turn(user_draft(R"([{"address":"ann@example.com"}])", asked.conversation));
  EXPECT_EQ(ids(known.history), std::vector<std::int64_t>{to_bob.message});
  EXPECT_FALSE(known.first_contact);
}

// The order is the language asked for, that of the message answered, that of a mail in this
// thread, then the most frequent one among the earlier mails. The target and the list are changed
// step by step, so each check builds on the lines before it.
TEST(ReplyLanguage, FirstRuleThatGivesAValueWins) {
  context::ThreadMessage target;
  target.text = "?";
  // "de" occurs twice and "sr" once. "sr" stands first, so taking the first entry would give a
  // different answer.
  std::vector<HistoryMail> hist = {{.text = "a", .lang = "sr", .this_thread = false},
                                   {.text = "b", .lang = "de", .this_thread = false},
                                   {.text = "c", .lang = "de", .this_thread = false}};
  EXPECT_EQ(ai_draft::reply_language("fr", &target, hist), "fr");
  EXPECT_EQ(ai_draft::reply_language(std::nullopt, &target, hist), "de");
  // One mail from this thread outweighs the two in "de", although it is added at the end of the
  // list.
  hist.push_back({.text = "d", .lang = "en", .this_thread = true});
  EXPECT_EQ(ai_draft::reply_language(std::nullopt, &target, hist), "en");
  // An empty string is still a value: it stops the search and is returned, while nullopt would
  // have passed on to the history.
  target.lang = "";
  EXPECT_EQ(ai_draft::reply_language(std::nullopt, &target, hist), "");
  target.lang = "ru";
  EXPECT_EQ(ai_draft::reply_language(std::nullopt, &target, hist), "ru");
  // The target may be a null pointer, and with no history either there is no language to give.
  EXPECT_EQ(ai_draft::reply_language(std::nullopt, nullptr, {}), std::nullopt);
}

TEST(HistoryInCoWriting, TheTurnPromptShowsEarlierMailsAndTheCard) {
  cowrite::Session s;
  // The thread's mail 5 is already evidence as "m5", so the history entry with id 5 gets no h
  // block.
  s.add_evidence({"m5", "thread mail", kernel::UntrustedKind::kEmail});
  cowrite::TurnContext c;
  c.first_contact = true;  // a card wins over the first-contact line
  c.history = {{.text = "Hi Bo,\nok.\nCheers", .id = 5, .sent_at = 2},
               {.text = "Hi Bo,\nyes.\nCheers", .id = 4, .sent_at = 1}};
  const auto p = cowrite::assemble_prompt(s, c);
  std::vector<std::string> order;
  for (const auto& b : p.untrusted) order.push_back(b.id);
  // h4 comes before the evidence and the card goes last, the same layout as in the reply request.
  EXPECT_THAT(order, ElementsAre("h4", "m5", "card"));
  EXPECT_THAT(p.instruction, HasSubstr("Blocks with ids h… are my own earlier emails"));
  // The register comes from the card, which reads both mails, including the one that has no h
  // block.
  EXPECT_THAT(p.instruction, HasSubstr("My register with this person: informal"));
  EXPECT_THAT(p.instruction, Not(HasSubstr("has not written to this person before")));
}

}  // namespace
}  // namespace orvel::assist

namespace orvel::assist {
namespace {

// A reply is tidied against the saved signatures and the signature block of the draft it
// goes into: a line of the draft's body is no signature line.
TEST(TidyReply, CutsTheSavedAndTheDraftsSignatureLines) {
  using contract::docv1::node::Paragraph;
  using contract::docv1::node::Text;
  reply::ReplyContext ctx;
  ctx.owner_name = "Bob Smith";
  ctx.signature_text = "Bob Smith";
  // The phone number is found just in the draft's signature block and the name just in the saved
  // text, so the full cut needs both sources.
  contract::docv1::node::Signature signature;
  signature.content = {Paragraph{{Text{"+1 555 0100", {}}}}};
  // "Hi" is in the body of the draft. If body lines were taken for signature lines, a reply ending
  // in "Hi" would lose it.
  ctx.draft_doc.content = {Paragraph{{Text{"Hi", {}}}}, signature};

  const std::string reply = "Sounds good.\nHi\nBest,\nBob Smith\n+1 555 0100";
  const std::string kept = "Sounds good.\nHi\nBest,";
  // The kept text is 21 characters long. Spans ending at 12 and 21 lie within it, and the one
  // ending at 22 is dropped.
  const auto [tidied, spans] = ai_draft::tidy_reply(
      reply,
      {{0, 12, "agreement"}, {0, kept.size(), "agreement"}, {0, kept.size() + 1, "agreement"}},
      ctx);
  EXPECT_EQ(tidied, kept);
  ASSERT_EQ(spans.size(), 2u);
  // The end of a span that stays is not moved: here it is exactly the end of the text.
  EXPECT_EQ(spans[1].end, kept.size());
  // The last line equals the body line "Hi" and is still there afterwards.
  EXPECT_EQ(ai_draft::tidy_reply("Sounds good.\nHi", {}, ctx).first, "Sounds good.\nHi");
}

}  // namespace
}  // namespace orvel::assist
