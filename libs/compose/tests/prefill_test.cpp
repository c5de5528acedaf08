// Reply and forward prefill: subjects with their prefix words, recipient plans, the sending
// identity, lead-in dates across time zones and the starting body.
#include <date/tz.h>

#include "fixture.h"
#include "orvel/compose/prefill.h"

namespace orvel::compose {
namespace {

namespace node = contract::docv1::node;
using prefill::IdentityRow;
using prefill::Mailbox;
using prefill::SourceMessage;

// In UTF-8 each of these letters takes two bytes, so a subject built from n of them is 2n bytes
// long. That is how the length cases below tell a limit in bytes from one in characters.
std::string e_acute(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u00e9";
  return out;
}

// A leading word counts only for its own kind of answer: "Re:" satisfies a reply but not a
// forward, which turns it into "Fwd: Re: Lunch", and "Fwd:" does not satisfy a reply. A word that
// does count is kept as the sender wrote it, so "FW:" and "AW:" are not rewritten.
TEST(PrefillSubject, PrefixWordsAreKeptOrAdded) {
  struct Case {
    std::string subject;
    ReplyMode mode;
    std::string want;
  };
  // For the length rows, "Re[" plus 36 letters plus "]" is 3 + 36 + 1 = 40 bytes, so the colon
  // starts at byte 40 and the prefix counts; with 37 letters it starts at 41 and "Re: " is added.
  // Eighteen two-byte letters give 40 again, nineteen give 42. White space is trimmed from the
  // subject before the prefix goes on, so an empty subject keeps the blank of "Re: ".
  const std::vector<Case> cases = {
      {"  Re: Lunch ", ReplyMode::kReply, "Re: Lunch"},
      {"Lunch", ReplyMode::kReplyAll, "Re: Lunch"},
      {"Re: Lunch", ReplyMode::kForward, "Fwd: Re: Lunch"},
      {"FW: Lunch", ReplyMode::kForward, "FW: Lunch"},
      {"AW: x", ReplyMode::kReply, "AW: x"},
      {"Re[2]: x", ReplyMode::kReply, "Re[2]: x"},
      {"Fwd: x", ReplyMode::kReply, "Re: Fwd: x"},
      {"[EXT] Re: x", ReplyMode::kReply, "Re: [EXT] Re: x"},
      {std::string(41, 'a') + " Re: x", ReplyMode::kReply,
       "Re: " + std::string(41, 'a') + " Re: x"},
      {"", ReplyMode::kReply, "Re: "},
      {"", ReplyMode::kForward, "Fwd: "},
      {"  New  ", ReplyMode::kNew, "New"},
      // Full-width colon, Unicode white space at the ends, a prefix word lower-cased beyond
      // ASCII.
      {"\u56de\u590d\uff1ax", ReplyMode::kReply, "\u56de\u590d\uff1ax"},
      {"\u3000Lunch\u00a0", ReplyMode::kReply, "Re: Lunch"},
      {"V\u00c1: x", ReplyMode::kReplyAll, "V\u00c1: x"},
      {"WEITERGELEITET: x", ReplyMode::kForward, "WEITERGELEITET: x"},
      // The colon may start at byte 40 at most: two-byte letters count twice.
      {"Re[" + std::string(36, 'x') + "]: x", ReplyMode::kReply,
       "Re[" + std::string(36, 'x') + "]: x"},
      {"Re[" + std::string(37, 'x') + "]: x", ReplyMode::kReply,
       "Re: Re[" + std::string(37, 'x') + "]: x"},
      {"Re[" + e_acute(18) + "]: x", ReplyMode::kReply, "Re[" + e_acute(18) + "]: x"},
      {"Re[" + e_acute(19) + "]: x", ReplyMode::kReply, "Re: Re[" + e_acute(19) + "]: x"},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, and the subject printed with it tells which row failed.
    EXPECT_EQ(prefill::subject_for(c.subject, c.mode), c.want) << c.subject;
  }
}

// The message the tests here start from and then alter. Neither the outgoing mark nor a Reply-To
// is set, so a case that needs one has to add it itself.
SourceMessage incoming() {
  SourceMessage s;
  s.id = 5;
  s.from = Mailbox{"ann@x.org", "Ann"};
  // The user's own address and one mailbox listed twice in different ASCII case, under two names.
  // A reply to all has to drop the first and merge the other two, and the name that survives is
  // the earlier one, "Bob".
  s.to = {{"me@x.org", std::nullopt}, {"bob@x.org", "Bob"}, {"BOB@x.org", "Other"}};
  // The no-reply address is left out of a reply to all, and a name made only of blanks comes back
  // as no name.
  s.cc = {{"noreply@x.org", std::nullopt}, {"cat@x.org", "  "}};
  return s;
}

// Each plan is compared as a whole, so the order of the recipients and their names count as well
// as the addresses.
TEST(PrefillRecipients, PlansForEachMode) {
  const std::vector<std::string> mine = {"Me@X.org", "\u00f6z@x.org"};
  using V = std::vector<Mailbox>;
  struct Case {
    const char* name;
    SourceMessage source;
    ReplyMode mode;
    V to;
    V cc;
  };
  // Reply-To takes the sender's place instead of joining it: Ann is in neither list of the
  // expected plan, while the To and Cc lines are handled as before.
  SourceMessage with_reply_to = incoming();
  with_reply_to.reply_to = {{"list@x.org", std::nullopt}};
  // The sender stays Ann, who is not one of the user's addresses, so it is the outgoing mark alone
  // that turns the reply towards the To line.
  SourceMessage sent_to_bob = incoming();
  sent_to_bob.is_outgoing = true;
  sent_to_bob.to = {{"bob@x.org", "Bob"}, {"me@x.org", std::nullopt}};
  // Copied from the outgoing message, so it keeps that mark. Dropping the user's own address here
  // would leave nobody to write to, and so it stays.
  SourceMessage to_myself = sent_to_bob;
  to_myself.to = {{"me@x.org", std::nullopt}};
  SourceMessage no_sender = incoming();
  no_sender.from.reset();
  // Built from an empty message. Of its four recipients the first is the user and goes, and the
  // second equals the sender but for ASCII case and is not added twice. The last two differ in a
  // non-ASCII letter and both stay, the one named with an ideographic space losing that name.
  SourceMessage non_ascii;
  non_ascii.from = Mailbox{"\u00d6z@x.org", "Oz"};
  non_ascii.to = {{"\u00f6z@x.org", std::nullopt},
                  {"\u00d6z@X.ORG", "Z"},
                  {"\u00f6b@x.org", "\u3000"},
                  {"\u00d6b@x.org", std::nullopt}};
  const std::vector<Case> cases = {
      {"reply to the sender", incoming(), ReplyMode::kReply, V{{"ann@x.org", "Ann"}}, V{}},
      {"reply all", incoming(), ReplyMode::kReplyAll, V{{"ann@x.org", "Ann"}, {"bob@x.org", "Bob"}},
       V{{"cat@x.org", std::nullopt}}},
      {"reply-to only", with_reply_to, ReplyMode::kReplyAll,
       V{{"list@x.org", std::nullopt}, {"bob@x.org", "Bob"}}, V{{"cat@x.org", std::nullopt}}},
      {"own message to Bob", sent_to_bob, ReplyMode::kReply, V{{"bob@x.org", "Bob"}}, V{}},
      {"own message to myself", to_myself, ReplyMode::kReply, V{{"me@x.org", std::nullopt}}, V{}},
      {"forward", incoming(), ReplyMode::kForward, V{}, V{}},
      // No sender and no Reply-To: no targets, and reply-all still takes the To line.
      {"no sender reply", no_sender, ReplyMode::kReply, V{}, V{}},
      {"no sender reply all", no_sender, ReplyMode::kReplyAll, V{{"bob@x.org", "Bob"}},
       V{{"cat@x.org", std::nullopt}}},
      // Only ASCII letter case is ignored: a sender differing in a non-ASCII letter is not the
      // user, and two such addresses are two recipients.
      {"non-ASCII case", non_ascii, ReplyMode::kReplyAll,
       V{{"\u00d6z@x.org", "Oz"}, {"\u00f6b@x.org", std::nullopt}, {"\u00d6b@x.org", std::nullopt}},
       V{}},
  };
  for (const auto& c : cases) {
    auto plan = prefill::plan_recipients(c.source, c.mode, mine);
    EXPECT_EQ(plan.to, c.to) << c.name;
    EXPECT_EQ(plan.cc, c.cc) << c.name;
  }
}

TEST(PrefillIdentity, TheAliasMailCameToUnlessTheDefaultIsAsked) {
  // The rows differ in their two closing flags. Mail sent to row 3, where both are false, does not
  // select it, while row 2, with only the last one true, can be chosen.
  const std::vector<IdentityRow> identities = {{1, "me@x.org", std::nullopt, true, true},
                                               {2, "alias@x.org", std::nullopt, false, true},
                                               {3, "unverified@x.org", std::nullopt, false, false}};
  SourceMessage source = incoming();
  source.to = {{"ALIAS@x.org", std::nullopt}};
  EXPECT_EQ(prefill::choose_identity_with(identities, &source, 1, false), 2);
  // Same message and same rows as the line before: only the last argument changes, and it makes
  // the given default, 1, win over the alias the mail was sent to.
  EXPECT_EQ(prefill::choose_identity_with(identities, &source, 1, true), 1);
  source.to = {{"unverified@x.org", std::nullopt}};
  // No default id is passed here, so the 1 in the answer has to come from the rows themselves.
  EXPECT_EQ(prefill::choose_identity_with(identities, &source, std::nullopt, false), 1);
  // Without rows there is no answer, although a default id of 1 is passed: the id is not handed
  // back unless a row carries it.
  EXPECT_EQ(prefill::choose_identity_with({}, &source, 1, false), std::nullopt);
  // A reply to one's own message: the address the thread came in on wins over the sender.
  SourceMessage sent = incoming();
  sent.is_outgoing = true;
  sent.from = Mailbox{"me@x.org", std::nullopt};
  sent.to = {{"alias@x.org", std::nullopt}};
  // Bob's address belongs to no identity, so a match must not be given up at the first entry. The
  // alias is in capitals and is still recognised.
  sent.thread_received = {{"bob@x.org", std::nullopt}, {"ALIAS@X.ORG", std::nullopt}};
  EXPECT_EQ(prefill::choose_identity_with(identities, &sent, std::nullopt, false), 2);
  // With no received addresses left, the sender is what remains to go by, again without regard to
  // ASCII case.
  sent.thread_received.clear();
  sent.from = Mailbox{"Alias@x.org", std::nullopt};
  EXPECT_EQ(prefill::choose_identity_with(identities, &sent, std::nullopt, false), 2);
}

TEST(PrefillBody, LeadInDatesFollowTheZoneAndTheClock) {
  const std::int64_t at = 1'767'621'780'000;  // 2026-01-05 14:03 UTC, a Monday
  // The 24-hour form pads the hour to two digits, as in "03:03" further down, while the
  // twelve-hour form does not, as in "2:03 PM".
  EXPECT_EQ(prefill::format_date_with(at, date::locate_zone("UTC"), false),
            "Mon, Jan 5, 2026 at 14:03");
  EXPECT_EQ(prefill::format_date_with(at, date::locate_zone("UTC"), true),
            "Mon, Jan 5, 2026 at 2:03 PM");
  // Auckland is 13 hours ahead in January: 14:03 becomes 27:03, that is 03:03 of the next day, so
  // the weekday and the day of the month have to come from the local time too.
  EXPECT_EQ(prefill::format_date_with(at, date::locate_zone("Pacific/Auckland"), false),
            "Tue, Jan 6, 2026 at 03:03");
  EXPECT_EQ(prefill::format_date_with(at, date::locate_zone("America/New_York"), true),
            "Mon, Jan 5, 2026 at 9:03 AM");
  // Midnight and noon on the twelve-hour clock are 12, not 0.
  EXPECT_EQ(prefill::format_date_with(1'767'571'200'000, date::locate_zone("UTC"), true),
            "Mon, Jan 5, 2026 at 12:00 AM");
  // This is 43,259,999 ms after the midnight above, or 12:00:59.999. The seconds are cut off and
  // not rounded, otherwise it would read 12:01.
  EXPECT_EQ(prefill::format_date_with(1'767'614'459'999, date::locate_zone("UTC"), true),
            "Mon, Jan 5, 2026 at 12:00 PM");
  // The accepted range ends 26 hours before the year 10000, and one millisecond past that end
  // gives an empty string instead of a date. The next line does the same at the early end.
  EXPECT_EQ(prefill::format_date_with(253'402'207'200'001, date::locate_zone("UTC"), false), "");
  EXPECT_EQ(prefill::format_date_with(-377'705'023'201'001, date::locate_zone("UTC"), false), "");
  // Both ends belong to the range. The margin there is wider than a zone's offset: at the late end
  // Kiritimati, 14 hours ahead, reads noon on 31 December 9999, so the local year still has four
  // digits.
  for (const std::int64_t edge :
       {std::int64_t{253'402'207'200'000}, std::int64_t{-377'705'023'201'000}}) {
    EXPECT_FALSE(
        prefill::format_date_with(edge, date::locate_zone("Pacific/Kiritimati"), true).empty());
    EXPECT_FALSE(
        prefill::format_date_with(edge, date::locate_zone("Pacific/Honolulu"), false).empty());
  }
  // A zone whose offset has seconds (Monrovia kept -0:44:30 until 1972): the minute is that
  // of the exact local time, not of the UTC minute moved by the offset.
  EXPECT_EQ(prefill::format_date_with(44'625'640'000, date::locate_zone("Africa/Monrovia"), false),
            "Tue, Jun 1, 1971 at 11:16");
  // The year is always written with four digits, also in the first millennium and before it.
  EXPECT_EQ(prefill::format_date_with(-30'636'111'300'000, date::locate_zone("UTC"), false),
            "Thu, Mar 7, 0999 at 09:05");
  EXPECT_EQ(prefill::format_date_with(-63'549'327'300'000, date::locate_zone("UTC"), true),
            "Thu, Mar 15, -0044 at 9:05 AM");

  SourceMessage source = incoming();
  source.sent_at = at;
  source.subject = "Plans";
  auto reply = prefill::body_for_with(&source, ReplyMode::kReply, date::locate_zone("UTC"), false);
  // The size is asserted before the blocks are indexed, since reading past the end of the vector
  // would be undefined and not a plain test failure.
  ASSERT_EQ(reply.size(), 3u);
  const auto& lead_in = std::get<node::Paragraph>(reply[1]);
  EXPECT_EQ(std::get<node::Text>(lead_in.content[0]).text,
            "On Mon, Jan 5, 2026 at 14:03, Ann <ann@x.org> wrote:");
  EXPECT_TRUE(std::get<node::Quote>(reply[2]).attrs.collapsed);
  auto forward =
      prefill::body_for_with(&source, ReplyMode::kForward, date::locate_zone("UTC"), false);
  // The forward's blocks are read by position: the banner is at 1, the To line at 5 and the quote
  // at 6. A header line added or dropped in the body shifts these indexes.
  ASSERT_EQ(forward.size(), 7u);
  EXPECT_EQ(std::get<node::Text>(std::get<node::Paragraph>(forward[1]).content[0]).text,
            "---------- Forwarded message ---------");
  // The forwarded header repeats the To line as it was: the user's own address and both spellings
  // of Bob's are listed, unlike in a recipient plan. A recipient without a name is printed as the
  // bare address.
  EXPECT_EQ(std::get<node::Text>(std::get<node::Paragraph>(forward[5]).content[0]).text,
            "To: me@x.org, Bob <bob@x.org>, Other <BOB@x.org>");
  EXPECT_FALSE(std::get<node::Quote>(forward[6]).attrs.collapsed);
  // With no source there is no date to format, so the null zone is acceptable, and the body is a
  // single block.
  EXPECT_EQ(prefill::body_for_with(nullptr, ReplyMode::kReply, nullptr, false).size(), 1u);
}

// Gives each test a conversation, 10, with one incoming message, 5, from Ann to the account's own
// address. Tests that add messages share that conversation, so message 5, sent at time 100, takes
// part in their searches too.
class PrefillStore : public testing::ComposeTest {
 protected:
  PrefillStore() {
    add_account(1);
    add_identity(11, 1, "alias@one.org");
    exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1')");
    exec(
        "INSERT INTO participant(id, kind, value_norm) VALUES (1, 'email', 'ann@x.org'), "
        "(2, 'email', 'owner1@example.com')");
    exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
        "from_participant, from_name, sent_at, internal_at, subject, is_outgoing, body_state) "
        "VALUES (5, 1, 10, 'r5', ' <orig@x.org> ', 1, '  Ann Marguerite Featherstonehaugh  ', 100, "
        "100, NULL, 0, 'metadata')");
    exec(
        "INSERT INTO message_recipient(message_id, role, ord, participant_id, name) VALUES "
        "(5, 'to', 0, 2, NULL)");
  }

  // A message of conversation 10 from Ann with its recipient rows, each a role and a participant.
  void add_message(std::int64_t id, std::int64_t sent_at, bool outgoing,
                   const std::vector<std::pair<std::string, std::int64_t>>& rows) {
    // The sender is participant 1 even when the message is outgoing, so code under test can tell
    // the user's own mail only by its outgoing flag. Both time columns get the same value.
    exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
        "sent_at, internal_at, subject, is_outgoing, body_state) VALUES (" +
        std::to_string(id) + ", 1, 10, 'r" + std::to_string(id) + "', 1, " +
        std::to_string(sent_at) + ", " + std::to_string(sent_at) + ", 's', " +
        (outgoing ? "1" : "0") + ", 'metadata')");
    // One counter runs over all roles, so `ord` is the position in the given list: for to, bcc,
    // reply_to, cc, to the two To rows get 0 and 4.
    int ord = 0;
    for (const auto& [role, participant] : rows) {
      exec("INSERT INTO message_recipient(message_id, role, ord, participant_id) VALUES (" +
           std::to_string(id) + ", '" + role + "', " + std::to_string(ord++) + ", " +
           std::to_string(participant) + ")");
    }
  }
};

TEST_F(PrefillStore, TheSourceAndTheFromMailbox) {
  auto source = read([](const store::Connection& c) { return prefill::load_source(c, 5); });
  ASSERT_TRUE(source.has_value()) << source.error().message;
  EXPECT_EQ(source->rfc_message_id, "orig@x.org");
  EXPECT_EQ(source->subject, "");
  ASSERT_TRUE(source->from.has_value());
  EXPECT_EQ(source->from->address, "ann@x.org");
  // A header name longer than a short-string buffer comes back whole and trimmed.
  EXPECT_EQ(source->from->name, "Ann Marguerite Featherstonehaugh");
  ASSERT_EQ(source->to.size(), 1u);
  EXPECT_EQ(source->to[0].address, "owner1@example.com");
  EXPECT_THAT(read([](const store::Connection& c) { return prefill::load_source(c, 99); }),
              testing::ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  auto from = read([](const store::Connection& c) { return prefill::from_mailbox(c, 1, 11); });
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(*from, (Mailbox{"alias@one.org", "Owner 1"}));
  auto own = read([](const store::Connection& c) { return prefill::my_addresses(c, 1); });
  // The account's own address comes first and the identity's after it.
  EXPECT_EQ(*own, (std::vector<std::string>{"owner1@example.com", "alias@one.org"}));
  EXPECT_THAT(read([](const store::Connection& c) { return prefill::account(c, 9); }),
              testing::ApiErrorIs(ErrorCode::kNotFound, "account not found"));
}

TEST_F(PrefillStore, AiReplyModeAndTheReplyTargetOfADraft) {
  exec(
      "INSERT INTO participant(id, kind, value_norm) VALUES (3, 'email', 'bob@x.org'), "
      "(4, 'email', 'noreply@x.org'), (5, 'email', '\u00fcnal@one.org')");
  add_identity(12, 1, "\u00dcnal@one.org");
  // Message 6 names Bob beside the user on the To line, which makes it a reply to all. In 7 the
  // only other recipient is a no-reply address, and in 8 the user is merely on Cc, so both get a
  // plain reply.
  add_message(6, 200, false, {{"to", 2}, {"to", 3}});
  add_message(7, 300, false, {{"to", 2}, {"to", 4}});
  add_message(8, 400, false, {{"cc", 2}, {"to", 3}});
  // An identity address stored with a capital beyond ASCII still puts the user on the To line.
  add_message(9, 500, false, {{"to", 5}, {"cc", 3}});
  add_message(13, 600, true, {{"to", 3}});
  struct Case {
    std::optional<std::int64_t> message;
    ReplyMode want;
  };
  for (const auto& c : std::vector<Case>{{6, ReplyMode::kReplyAll},
                                         {7, ReplyMode::kReply},
                                         {8, ReplyMode::kReply},
                                         {9, ReplyMode::kReplyAll},
                                         {std::nullopt, ReplyMode::kReplyAll}}) {
    auto mode = read([&](const store::Connection& conn) {
      return prefill::ai_reply_mode(conn, 1, 10, c.message);
    });
    EXPECT_THAT(mode, testing::IsOkAndHolds(c.want)) << c.message.value_or(0);
  }
  // A draft-labelled message answers the conversation's latest other message.
  exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (1, 1, 'DRAFT', 'Drafts', "
      "'draft')");
  // The draft is the newest message at 700, so a search for the latest one must leave it out. The
  // next is 13 at 600, which is taken although the user sent it.
  add_message(14, 700, true, {});
  exec("INSERT INTO message_label(message_id, label_id) VALUES (14, 1)");
  auto target = read(
      [](const store::Connection& conn) { return prefill::reply_target(conn, 14, std::nullopt); });
  EXPECT_THAT(target, testing::IsOkAndHolds(std::optional<std::int64_t>(13)));
  // A message without the draft label is its own target, even with the later message 13 in the
  // conversation.
  auto plain = read(
      [](const store::Connection& conn) { return prefill::reply_target(conn, 9, std::nullopt); });
  EXPECT_THAT(plain, testing::IsOkAndHolds(std::optional<std::int64_t>(9)));
}

TEST_F(PrefillStore, RecipientRolesAndTheAddressesTheThreadCameTo) {
  exec(
      "INSERT INTO participant(id, kind, value_norm) VALUES (3, 'email', 'bob@x.org'), "
      "(4, 'email', 'cat@x.org'), (6, 'email', 'dan@x.org')");
  // Each role to its list in `ord` order; Bcc never shows in a reply.
  add_message(6, 200, false, {{"to", 3}, {"bcc", 4}, {"reply_to", 6}, {"cc", 2}, {"to", 4}});
  // Here the Cc row comes before the To row, so the expected "cat" then "dan" shows that the role
  // decides the order first and `ord` only within a role.
  add_message(7, 900, false, {{"cc", 6}, {"to", 4}});
  add_message(8, 500, true, {{"to", 3}});
  add_message(9, 100, false, {{"to", 2}});
  // The deleted message must neither load nor be taken for mail the thread received.
  exec("UPDATE message SET deleted_at=1 WHERE id=9");
  auto source = read([](const store::Connection& c) { return prefill::load_source(c, 6); });
  ASSERT_TRUE(source.has_value()) << source.error().message;
  auto addresses = [](const std::vector<Mailbox>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.address);
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(addresses(source->to), (S{"bob@x.org", "cat@x.org"}));
  EXPECT_EQ(addresses(source->cc), (S{"owner1@example.com"}));
  EXPECT_EQ(addresses(source->reply_to), (S{"dan@x.org"}));
  // The received addresses are looked up only for the user's own messages; this one is incoming,
  // so the list stays empty.
  EXPECT_TRUE(source->thread_received.empty());
  // The user's own message: the latest incoming mail at or before it (message 6, To rows
  // first), although a later one exists.
  auto sent = read([](const store::Connection& c) { return prefill::load_source(c, 8); });
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  // Message 8 was sent at 500. The incoming mail up to then is 5 at 100 and 6 at 200, so 6 is
  // used: its To rows, then its Cc row. Its Bcc and Reply-To rows add nothing, and message 7 at
  // 900 is too late.
  EXPECT_EQ(addresses(sent->thread_received), (S{"bob@x.org", "cat@x.org", "owner1@example.com"}));
  // Before every incoming message: the latest one after it.
  auto early = read([](const store::Connection& c) { return prefill::thread_received(c, 10, 50); });
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(addresses(*early), (S{"cat@x.org", "dan@x.org"}));
  EXPECT_THAT(read([](const store::Connection& c) { return prefill::load_source(c, 9); }),
              testing::ApiErrorIs(ErrorCode::kNotFound, "message not found"));
}

}  // namespace
}  // namespace orvel::compose
