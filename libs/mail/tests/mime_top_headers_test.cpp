// Reading only the sender and subject of the message itself: those two fields exactly as the
// full read gives them, every other top-level field empty, the bodies and nested messages
// untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::mime {
namespace {

using ::orvel::mail::testing::crlf;
using ::orvel::testing::IsOk;

// The message is written with bare \n and passed through crlf before parsing; the name labels the
// row in failure output.
struct Case {
  const char* name;
  const char* message;
};

// The rows cover places where a reduced read could drift from the full one: repeated fields, a
// comma inside a quoted name, a folded subject, a group that gives several senders, a missing
// subject, and a nested message with its own To and Date.
const Case kCases[] = {
    {"plain",
     "From: Ann Lee <Ann@Example.org>\n"
     "To: bob@example.net\n"
     "Subject: Lunch\n"
     "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
     "Message-ID: <a1@example.org>\n"
     "\n"
     "Hello\n"},
    {"repeated fields, the last one counts",
     "From: First <first@example.org>\n"
     "Subject: one\n"
     "From: \"Last, Sender\" <last@example.org>\n"
     "Subject: two\n"
     "\n"
     "Body\n"},
    {"encoded words and folding",
     "From: =?utf-8?q?J=C3=B6rg?= <jorg@example.de>\n"
     "Subject: =?iso-8859-1?q?Gr=FC=DFe?=\n"
     " aus Berlin\n"
     "\n"
     "Text\n"},
    {"group and no subject",
     "From: Team: a@example.org, b@example.org;\n"
     "\n"
     "Text\n"},
    {"multipart with a nested message",
     "From: outer@example.org\n"
     "Subject: Fwd: inner\n"
     "Content-Type: multipart/mixed; boundary=\"b\"\n"
     "\n"
     "--b\n"
     "Content-Type: text/plain\n"
     "\n"
     "See below\n"
     "--b\n"
     "Content-Type: message/rfc822\n"
     "\n"
     "From: inner@example.org\n"
     "To: c@example.org\n"
     "Subject: inner\n"
     "Date: Wed, 2 Jul 2003 10:52:37 +0200\n"
     "\n"
     "Inner text\n"
     "--b--\n"},
};

TEST(MimeTopHeaders, SenderAndSubjectAsTheFullReadGivesThem) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string raw = crlf(c.message);
    const auto full = parse(raw, MimeLimits{});
    const auto some = parse(raw, MimeLimits{}, TopHeaders::kSenderAndSubject);
    ASSERT_THAT(full, IsOk());
    ASSERT_THAT(some, IsOk());
    // Starting from default headers and copying in two fields makes the comparison below cover the
    // rest as well: in the "plain" row, a To, Date or Message-ID that was filled in would fail it.
    ParsedHeaders expected;
    expected.from = full->headers.from;
    expected.subject = full->headers.subject;
    EXPECT_EQ(some->headers, expected);
    EXPECT_EQ(some->body, full->body);
    // The counts must match before the loop uses one index for both lists.
    ASSERT_EQ(some->nested.size(), full->nested.size());
    for (std::size_t i = 0; i < full->nested.size(); ++i) {
      // The reduced read applies to the outer message alone, so the inner To and Date must still
      // be there.
      EXPECT_EQ(some->nested[i].headers, full->nested[i].headers);
      EXPECT_EQ(some->nested[i].body, full->nested[i].body);
    }
    // Skipping header fields must not change how the structure is walked or which problems are
    // flagged.
    EXPECT_EQ(some->part_count, full->part_count);
    EXPECT_EQ(some->malformed, full->malformed);
    EXPECT_EQ(some->truncated, full->truncated);
  }
}

TEST(MimeTopHeaders, LimitsHoldAsForTheFullRead) {
  const std::string raw = crlf("From: a@example.org\nSubject: s\n\nText\n");
  MimeLimits tight;
  // The cap is derived from the size after CRLF conversion, so it is exactly one byte short.
  // Raising it by that byte below shows that the limit is inclusive and counts the body, even
  // though two header fields are all that is asked for.
  tight.max_bytes = raw.size() - 1;
  EXPECT_EQ(parse(raw, tight, TopHeaders::kSenderAndSubject).error(), MailError::kTooLarge);
  tight.max_bytes = raw.size();
  EXPECT_THAT(parse(raw, tight, TopHeaders::kSenderAndSubject), IsOk());
}

}  // namespace
}  // namespace orvel::mail::mime
