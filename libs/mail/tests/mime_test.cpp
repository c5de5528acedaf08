// MIME reading: RFC 5322 Appendix A and RFC 2046/2047 examples, header rules, body
// classification, limits and hostile input.
#include "orvel/mail/mime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::mime {
namespace {

using ::orvel::mail::testing::crlf;
using ::orvel::mail::testing::read_message;
using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Optional;

// Limits left at their defaults; tests that need a tighter cap build their own MimeLimits instead
// of changing this one.
const MimeLimits kLimits{};

Mailbox mb(std::string address, std::optional<std::string> name = std::nullopt) {
  return Mailbox{std::move(address), std::move(name)};
}

TEST(MimeHeaders, Rfc5322AppendixA1_1) {
  const auto msg = read_message(
      "From: John Doe <jdoe@machine.example>\n"
      "To: Mary Smith <mary@example.net>\n"
      "Subject: Saying Hello\n"
      "Date: Fri, 21 Nov 1997 09:55:06 -0600\n"
      "Message-ID: <1234@local.machine.example>\n"
      "\n"
      "This is a message just to say hello.\n"
      "So, \"Hello\".\n");
  EXPECT_THAT(msg.headers.from, ElementsAre(mb("jdoe@machine.example", "John Doe")));
  EXPECT_THAT(msg.headers.to, ElementsAre(mb("mary@example.net", "Mary Smith")));
  EXPECT_THAT(msg.headers.subject, Optional(std::string("Saying Hello")));
  // The angle brackets around a message id are delimiters and are not part of the stored value.
  // In-Reply-To and References follow the same rule.
  EXPECT_THAT(msg.headers.message_id, Optional(std::string("1234@local.machine.example")));
  // 09:55:06 at -0600 is 15:55:06 UTC on 21 November 1997, which is 880127706 seconds after the
  // epoch, stored in milliseconds.
  EXPECT_THAT(msg.headers.date_ms, Optional(880127706000LL));
  // Line ends in the decoded text are CRLF, and the one that closes the last line is kept as part
  // of the text.
  EXPECT_THAT(msg.body.texts,
              ElementsAre("This is a message just to say hello.\r\nSo, \"Hello\".\r\n"));
  EXPECT_THAT(msg.body.htmls, IsEmpty());
  EXPECT_EQ(msg.part_count, 1u);
  EXPECT_FALSE(msg.malformed);
}

TEST(MimeHeaders, Rfc5322AppendixA1_3GroupsAndA2Replies) {
  const auto group = read_message(
      "From: \"Joe Q. Public\" <john.q.public@example.com>\n"
      "To: Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>\n"
      "Cc: <boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>\n"
      "Bcc: A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;\n"
      "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
      "Message-ID: <5678.21-Nov-1997@example.com>\n"
      "\n"
      "Hi everyone.\n");
  EXPECT_THAT(group.headers.from, ElementsAre(mb("john.q.public@example.com", "Joe Q. Public")));
  EXPECT_THAT(group.headers.to, ElementsAre(mb("mary@x.test", "Mary Smith"), mb("jdoe@example.org"),
                                            mb("one@y.test", "Who?")));
  EXPECT_THAT(group.headers.cc, ElementsAre(mb("boss@nil.test"),
                                            mb("sysservices@example.net", "Giant; \"Big\" Box")));
  // A group is flattened into its members: the label "A Group" is dropped, and the closing ";"
  // ends the list without adding an entry.
  EXPECT_THAT(group.headers.bcc, ElementsAre(mb("c@a.test", "Ed Jones"), mb("joe@where.test"),
                                             mb("jdoe@one.test", "John")));
  EXPECT_THAT(group.headers.date_ms, Optional(1057049557000LL));

  const auto reply = read_message(
      "From: Mary Smith <mary@example.net>\n"
      "To: John Doe <jdoe@machine.example>\n"
      "Reply-To: \"Mary Smith: Personal Account\" <smith@home.example>\n"
      "Subject: Re: Saying Hello\n"
      "Message-ID: <3456@example.net>\n"
      "In-Reply-To: <1234@local.machine.example>\n"
      "References: <1234@local.machine.example>\n"
      "  <3456@example.net>\n"
      "\n"
      "This is a reply to your hello.\n");
  // The colon in this name is quoted, so it must not be taken for the start of a group.
  EXPECT_THAT(reply.headers.reply_to,
              ElementsAre(mb("smith@home.example", "Mary Smith: Personal Account")));
  EXPECT_THAT(reply.headers.in_reply_to, ElementsAre("1234@local.machine.example"));
  // The second id sits on a folded line, so the field has to be unfolded before it is split into
  // ids.
  EXPECT_THAT(reply.headers.references,
              ElementsAre("1234@local.machine.example", "3456@example.net"));
  // The reply has no Date field. That must read as no value, not as zero or the current time.
  EXPECT_FALSE(reply.headers.date_ms.has_value());
}

TEST(MimeHeaders, Rfc5322AppendixA5WhiteSpaceAndComments) {
  const auto msg = read_message(
      "From: Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>\n"
      "To:A Group(Some people)\n"
      "     :Chris Jones <c@(Chris's host.)public.example>,\n"
      "         joe@example.org,\n"
      "  John <jdoe@one.test> (my dear friend); (the end of the group)\n"
      "Cc:(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;\n"
      "Date: Thu,\n"
      "      13\n"
      "        Feb\n"
      "          1969\n"
      "      23:32\n"
      "               -0330 (Newfoundland Time)\n"
      "Message-ID:              <testabcd.1234@silly.test>\n"
      "\n"
      "Testing.\n");
  // Comments in parentheses may appear inside an address as well as around it, and may hold an
  // escaped ")". Here they must neither split a mailbox nor add one, which is why the counts are
  // what is checked.
  EXPECT_EQ(msg.headers.from.size(), 1u);
  EXPECT_EQ(msg.headers.to.size(), 3u);
  // A group whose list holds nothing but a comment adds no mailbox, not even one made from the
  // label.
  EXPECT_THAT(msg.headers.cc, IsEmpty());
  // 1969-02-13 23:32 -0330 is 1969-02-14 03:02 UTC.
  EXPECT_THAT(msg.headers.date_ms, Optional(-27723480000LL));
  EXPECT_THAT(msg.headers.message_id, Optional(std::string("testabcd.1234@silly.test")));
}

TEST(MimeHeaders, Rfc2047EncodedWords) {
  const auto msg = read_message(
      "From: =?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>\n"
      "To: =?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>\n"
      "CC: =?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>\n"
      "Subject: =?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\n"
      "    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=\n"
      "\n"
      "body\n");
  EXPECT_THAT(msg.headers.from, ElementsAre(mb("moore@cs.utk.edu", "Keith Moore")));
  EXPECT_THAT(msg.headers.to, ElementsAre(mb("keld@dkuug.dk", "Keld Jørn Simonsen")));
  EXPECT_THAT(msg.headers.cc, ElementsAre(mb("PIRARD@vm1.ulg.ac.be", "André Pirard")));
  // The fold between two adjacent encoded words is dropped when they are joined, even though their
  // charsets differ. The blank between an encoded word and plain text stays, as in "André Pirard"
  // above.
  EXPECT_THAT(msg.headers.subject,
              Optional(std::string("If you can read this you understand the example.")));
}

// Every address field and file name is read from the bytes as written, as the Subject is: a
// raw 8-bit byte, inside an encoded word or outside one, decodes once, never as the bytes of
// a replacement character.
TEST(MimeHeaders, NamesDecodeAsTheSubjectDoes) {
  struct Row {
    const char* written;
    const char* seen;
  };
  // Bytes outside an encoded word carry no label: \xFC alone is not valid UTF-8 and reads as ü,
  // while the pair \xC3\x9C reads as Ü. In the last row the literal is split after \x93 because a
  // hex escape takes in all the hex digits that follow, and the B of "Bob" is one.
  const Row rows[] = {
      {"Heinz =?iso-8859-1?Q?M\xFCller?=", "Heinz Müller"},
      {"J\xFCrgen Schm\xFCrgen", "Jürgen Schmürgen"},
      {"=?utf-8?Q?Zo=C3=AB?= \xC3\x9Cnal", "Zoë Ünal"},
      {"=?utf-8?Q?M\xC3\xBCller?=", "Müller"},
      // Windows-1252 punctuation, labelled Latin-1 or written raw.
      {"=?iso-8859-1?Q?=93Bob=94?=", "“Bob”"},
      {"\x93"
       "Bob\x94",
       "“Bob”"},
  };
  for (const Row& row : rows) {
    // The same text is written to the address field and to the Subject of one message, so both
    // decoding paths face identical bytes.
    for (const char* field : {"From", "Sender", "To", "Cc", "Bcc", "Reply-To"}) {
      const auto msg = read_message(std::string(field) + ": " + row.written +
                                    " <x@example.com>\nSubject: " + row.written + "\n\nx\n");
      EXPECT_THAT(msg.headers.subject, Optional(std::string(row.seen))) << row.written;
      const ParsedHeaders& h = msg.headers;
      const std::string name(field);
      // A name that matches none of the tests falls through to reply_to, so a field added to the
      // loop above needs its own branch here, or the wrong list is checked.
      const auto& list = name == "From"     ? h.from
                         : name == "Sender" ? h.sender
                         : name == "To"     ? h.to
                         : name == "Cc"     ? h.cc
                         : name == "Bcc"    ? h.bcc
                                            : h.reply_to;
      // The size is asserted because list[0] is read next; an empty list would make that access
      // undefined.
      ASSERT_THAT(list, ::testing::SizeIs(1)) << field << ": " << row.written;
      EXPECT_THAT(list[0].name, Optional(std::string(row.seen))) << field << ": " << row.written;
    }
    // A file name may come from either parameter, so both are tried. The ".pdf" follows the
    // closing "?=" with no blank, and the encoded word must still be recognised:
    // "=?utf-8?Q?M\xC3\xBCller?=.pdf" gives "Müller.pdf".
    for (const char* param :
         {"Content-Type: application/pdf; name", "Content-Disposition: attachment; filename"}) {
      const auto msg = read_message(
          std::string("From: a@b.test\nContent-Type: multipart/mixed; boundary=b\n\n--b\n") +
          param + "=\"" + row.written + ".pdf\"\n\n%PDF\n--b--\n");
      ASSERT_THAT(msg.body.attachments, ::testing::SizeIs(1)) << param << row.written;
      EXPECT_THAT(msg.body.attachments[0].filename, Optional(std::string(row.seen) + ".pdf"))
          << param << row.written;
    }
  }
  // A byte its word's charset cannot read is marked once, the same way in every field.
  const auto bad = read_message(
      "From: =?utf-8?Q?M\xFCller?= <x@example.com>\n"
      "Subject: =?utf-8?Q?M\xFCller?=\n\nx\n");
  ASSERT_THAT(bad.headers.from, ::testing::SizeIs(1));
  EXPECT_EQ(bad.headers.from[0].name, bad.headers.subject);
}

TEST(MimeHeaders, Rfc2047Section8Subjects) {
  struct Case {
    const char* encoded;
    const char* decoded;
  };
  // White space between two encoded words vanishes whatever its length or folding, but a blank
  // next to plain text stays. A blank meant to survive between two words has to be encoded inside
  // one of them, as "_b" does: "_" stands for a space in Q encoding.
  const Case cases[] = {
      {"=?ISO-8859-1?Q?a?=", "a"},
      {"=?ISO-8859-1?Q?a?= b", "a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a?=\n       =?ISO-8859-1?Q?b?=", "ab"},
      {"=?ISO-8859-1?Q?a_b?=", "a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=", "a b"},
      {"=?UTF-8?B?8J+YgA==?= smile", "\xF0\x9F\x98\x80 smile"},
  };
  for (const Case& c : cases) {
    const auto msg = read_message(std::string("From: a@b.test\nSubject: ") + c.encoded + "\n\nx\n");
    EXPECT_THAT(msg.headers.subject, Optional(std::string(c.decoded))) << c.encoded;
  }
}

TEST(MimeHeaders, DateRules) {
  struct Case {
    const char* date;
    // No value means that the date must be rejected.
    std::optional<std::int64_t> ms;
  };
  // A lone letter after the time overrides a numeric offset: "10:00:00 -0500" is 15:00 UTC, but
  // with " A" added it is 10:00 UTC. "AB" and a letter in a comment have no such effect. The
  // weekday is not checked against the date, since 31 December 3000 is a Wednesday. Years run from
  // 1900 to 3000. Hour 24, minute 60, and offsets of 24 hours or 60 minutes are refused, while day
  // 31 of February 2024, which has 29 days, runs two days over.
  const Case cases[] = {
      {"Fri, 1 Mar 2024 10:00:00 -0500", 1709305200000LL},  // 15:00 UTC
      {"Fri, 1 Mar 2024 10:00:00 A", 1709287200000LL},      // military letter: UTC
      {"Fri, 1 Mar 2024 10:00:00 Z", 1709287200000LL},
      {"Fri, 1 Mar 2024 10:00:00 -0500 (A)", 1709305200000LL},      // comment words ignored
      {"Fri, 1 Mar 2024 10:00:00 -0500 A\u3000", 1709287200000LL},  // words end at any blank
      {"Fri, 1 Mar 2024 10:00:00 +0100 a", 1709287200000LL},
      {"Fri, 1 Mar 2024 10:00:00 -0500 AB", 1709305200000LL},
      {"Sat, 31 Feb 2024 00:00:00 +0000", 1709337600000LL},  // carries into 2 March
      {"Fri, 1 Mar 1899 10:00:00 +0000", std::nullopt},
      {"Fri, 1 Mar 2024 10:60:00 +0000", std::nullopt},
      {"not a date", std::nullopt},
      {"Tue, 31 Dec 3000 23:59:59 +2359", 32535129659000LL},  // every field at its top
      {"Wed, 1 Jan 3001 00:00:00 +0000", std::nullopt},
      {"Mon, 1 Jan 1900 00:00:00 -0000", -2208988800000LL},
      {"Fri, 1 Mar 2024 10:00:00 +2400", std::nullopt},
      {"Fri, 1 Mar 2024 10:00:00 +0060", std::nullopt},
      {"Fri, 1 Mar 2024 24:00:00 +0000", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto msg = read_message(std::string("From: a@b.test\nDate: ") + c.date + "\n\nx\n");
    EXPECT_EQ(msg.headers.date_ms, c.ms) << c.date;
  }
}

TEST(MimeHeaders, CleanedFieldsListIdAndUnsubscribe) {
  const auto msg = read_message(
      "From: a@b.test\n"
      "Authentication-Results: mx.example.com;\n"
      "  spf=pass smtp.mailfrom=b.test;\n"
      "\tdkim=pass header.d=b.test\n"
      "Authentication-Results:   \n"
      "DKIM-Signature: v=1; d=b.test;\n"
      "  s=sel; b=abc\n"
      "List-Id: Team News <News.Example.COM>\n"
      "List-Unsubscribe: <mailto:u@b.test>\n"
      "List-Unsubscribe: <https://b.test/u>\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
      "Precedence: bulk\n"
      "X-Orvel-Send-Id: s-1\n"
      "Subject:\n"
      "\n"
      "x\n");
  // Each fold and the blanks around it shrink to one space. The second Authentication-Results
  // field is blank and adds no entry to the list.
  EXPECT_THAT(
      msg.headers.authentication_results,
      ElementsAre("mx.example.com; spf=pass smtp.mailfrom=b.test; dkim=pass header.d=b.test"));
  EXPECT_THAT(msg.headers.dkim_signatures, ElementsAre("v=1; d=b.test; s=sel; b=abc"));
  // When the value has an id in angle brackets, the display text before it is dropped and the id
  // is lower-cased.
  EXPECT_THAT(msg.headers.list_id, Optional(std::string("news.example.com")));
  // With a repeated field the last value is the one kept.
  EXPECT_THAT(msg.headers.list_unsubscribe, Optional(std::string("<https://b.test/u>")));
  // Two List-Unsubscribe fields leave it unclear which link the one-click request belongs to, so
  // the Post value is withheld although the message has it. The message named single below shows
  // it reported when there is one field.
  EXPECT_FALSE(msg.headers.list_unsubscribe_post.has_value());
  EXPECT_THAT(msg.headers.precedence, Optional(std::string("bulk")));
  EXPECT_THAT(msg.headers.send_id, Optional(std::string("s-1")));
  // A Subject that is present but empty gives an empty string, which callers can tell apart from a
  // missing one. Auto-Submitted, absent here, gives no value.
  EXPECT_THAT(msg.headers.subject, Optional(std::string("")));
  EXPECT_FALSE(msg.headers.auto_submitted.has_value());

  struct ListIdCase {
    const char* value;
    const char* expected;
  };
  // Without a non-empty pair of brackets in the right order the value is kept whole, case
  // included: "a> b <c" and "<>" come back unchanged. Lower-casing covers more than ASCII, and
  // U+0130 grows into "i" plus the combining dot U+0307. Unicode blanks just inside the brackets
  // are trimmed.
  for (const auto& c :
       {ListIdCase{"Plain Name", "Plain Name"}, ListIdCase{"a> b <c", "a> b <c"},
        ListIdCase{"<>", "<>"},
        ListIdCase{"Liste <\u00D6L.\u0130STANBUL.Example>", "\u00F6l.i\u0307stanbul.example"},
        ListIdCase{"<\u00A0Id.Test\u3000>", "id.test"}}) {
    const auto m = read_message(std::string("From: a@b.test\nList-Id: ") + c.value + "\n\nx\n");
    EXPECT_THAT(m.headers.list_id, Optional(std::string(c.expected))) << c.value;
  }
  const auto single = read_message(
      "From: a@b.test\nList-Unsubscribe: <https://b.test/u>\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n\nx\n");
  EXPECT_THAT(single.headers.list_unsubscribe_post,
              Optional(std::string("List-Unsubscribe=One-Click")));
}

// Cleaning folds only space, tab, CR and LF; other control characters and other white space
// stay, encoded words stay encoded, and bad bytes become U+FFFD.
TEST(MimeHeaders, CleanedRawValuesTable) {
  struct Case {
    std::string value;
    std::optional<std::string> cleaned;
  };
  // A value of nothing but foldable blanks counts as absent, unlike an empty Subject.
  const Case cases[] = {
      {" \t auto-replied \t ", "auto-replied"}, {"a\fb\vc", "a\fb\vc"},
      {"\u00a0x\u3000", "\u00a0x\u3000"},       {"=?UTF-8?Q?caf=C3=A9?=", "=?UTF-8?Q?caf=C3=A9?="},
      {"a\xff b", "a\xef\xbf\xbd b"},           {" \t ", std::nullopt},
  };
  for (const Case& c : cases) {
    // The send id is followed by a continuation line of two spaces. That line belongs to the field
    // and does not end the header block, and cleaning must trim it away, so both fields give the
    // same result.
    const auto msg = read_message("From: a@b.test\nAuto-Submitted: " + c.value +
                                  "\nX-Orvel-Send-Id:" + c.value + "\n  \n\nx\n");
    EXPECT_EQ(msg.headers.auto_submitted, c.cleaned) << c.value;
    EXPECT_EQ(msg.headers.send_id, c.cleaned) << c.value;
  }
}

TEST(MimeHeaders, ParseHeadersReadsOnlyTheBlock) {
  auto headers =
      parse_headers(crlf("Subject: =?UTF-8?Q?caf=C3=A9?=\nFrom: x@y.test\n\nbody"), kLimits);
  ASSERT_THAT(headers, IsOk());
  EXPECT_THAT(headers->subject, Optional(std::string("café")));
  // Empty input is an error, not a set of empty headers.
  EXPECT_THAT(parse_headers("", kLimits), ErrorIs(MailError::kUnparseable));
}

TEST(MimeLimits, SizeLimitIsInclusive) {
  MimeLimits small;
  small.max_bytes = 40;
  std::string raw = crlf("From: a@b.test\n\n");
  // The header block takes 18 bytes with CRLF line ends, so 22 bytes of filler bring the message
  // to exactly 40.
  raw.resize(40, 'x');
  EXPECT_THAT(parse(raw, small), IsOk());
  EXPECT_THAT(parse_headers(raw, small), IsOk());
  raw += 'x';
  EXPECT_THAT(parse(raw, small), ErrorIs(MailError::kTooLarge));
  // The limit covers the whole input, not just the header block: the headers are still 18 bytes,
  // yet one more body byte makes parse_headers refuse the message.
  EXPECT_THAT(parse_headers(raw, small), ErrorIs(MailError::kTooLarge));
  // part_bytes reports an oversized message as no value, where the two parse functions return an
  // error.
  EXPECT_EQ(part_bytes(raw, 0, small), std::nullopt);
}

TEST(MimeLimits, DefaultSizeLimitBoundary) {
  std::string raw = crlf("From: a@b.test\n\n");
  // 67,108,864 bytes is 64 MiB (64 × 1024 × 1024). This pins the default in MimeLimits, so a
  // change to that default has to be made here too.
  raw.resize(67'108'864, 'x');
  EXPECT_THAT(parse_headers(raw, kLimits), IsOk());
  raw += 'x';
  EXPECT_THAT(parse_headers(raw, kLimits), ErrorIs(MailError::kTooLarge));
}

}  // namespace
}  // namespace orvel::mail::mime

namespace orvel::mail::mime {
namespace {

// Field names count in any case, so a repeated unsubscribe field written in two spellings
// still withholds one-click unsubscribing; addresses, names and ids are trimmed of any white
// space, and an id that is empty inside its brackets is dropped.
TEST(MimeHeaders, RepeatedFieldsInAnyCaseAndUnicodeTrimming) {
  const auto m = read_message(
      "From: \u3000Ann\u00a0 <\u2007a@b.test\u3000>\n"
      "LIST-UNSUBSCRIBE: <a>\n"
      "list-unsubscribe: <b>\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
      "In-Reply-To: <\u00a0x@y\u00a0> <> < >\n"
      "\n"
      "x\n");
  EXPECT_THAT(m.headers.from, ElementsAre(mb("a@b.test", "Ann")));
  // Both spellings feed one field in message order, so the later "<b>" wins.
  EXPECT_THAT(m.headers.list_unsubscribe, Optional(std::string("<b>")));
  EXPECT_FALSE(m.headers.list_unsubscribe_post.has_value());
  // "< >" is empty once its blank is trimmed, so it is dropped just as "<>" is, and one id is left
  // of the three.
  EXPECT_THAT(m.headers.in_reply_to, ElementsAre("x@y"));
}

}  // namespace
}  // namespace orvel::mail::mime
