/*
 * Checks how the status, body and headers of an HTTP answer become one PError, and how raw header
 * blocks and message ids are read. The functions are called directly, without a server, mostly
 * from tables whose loop prints the input of a failing row. The date tests pass the clock in as an
 * argument, so every expected wait is counted from one fixed instant. The steps meet in
 * map_response, which reads the Retry-After header and the error reasons and gives the error a
 * caller sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "orvel/google/errors.h"
#include "orvel/google/headers.h"

namespace orvel::google {
namespace {

// Builds an error body around the given reasons, so {"a", "b"} gives an "errors" array with two
// entries. The code in the body is 1 whatever status a row uses, so the expected error cannot come
// from it. The reasons are pasted in without escaping and must hold no quote or backslash.
std::string reasons(std::initializer_list<const char*> list) {
  std::string out = R"({"error":{"code":1,"errors":[)";
  // A comma goes before each entry except the first; an empty list would leave "errors" as an
  // empty but valid array.
  bool first = true;
  for (const char* r : list) {
    out += std::string(first ? "" : ",") + R"({"reason":")" + r + R"("})";
    first = false;
  }
  return out + "]}}";
}

// The rows also fix which sign wins when several are present. An invalid_grant body beats a 503, a
// rate-limit reason beats insufficientPermissions, and a missing scope beats domainPolicy,
// whatever order the reasons are listed in.
TEST(ErrorMapping, StatusTable) {
  using C = ErrorContext;
  struct Case {
    std::uint16_t status;
    std::string body;
    // In milliseconds. A given value replaces the default wait, which is 2000 for a plain rate
    // limit and 3600000 for quotaExceeded. Zero is a value too: 429 with 0 gives rate_limited(0),
    // not 2000.
    std::optional<std::uint64_t> retry_after;
    // The kind of call the answer belongs to. The same empty 404 means cursor_expired for kHistory
    // but not_found for kPlain and kCalendarSyncToken, so a cursor is given up only where the
    // status speaks about that cursor.
    C context;
    PError expected;
  };
  // The edges of the 5xx range are covered on both sides: 500 and 599 are transient server errors,
  // while 499 and 600 are permanent and unexpected. A change to the range check shows up in one of
  // these four rows.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", {}, C::kPlain, PError::reauth_required()},
      {503, R"({"error":"invalid_grant"})", {}, C::kPlain, PError::reauth_required()},
      // Bodies as the services write them, with the members that decide nothing.
      {400,
       R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       {},
       C::kPlain,
       PError::reauth_required()},
      {403,
       R"({"error":{"code":403,"message":"Quota exceeded","errors":[{"message":"Quota )"
       R"(exceeded","domain":"usageLimits","reason":"insufficientPermissions"}],"status":)"
       R"("PERMISSION_DENIED","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
       R"("reason":"RATE_LIMIT_EXCEEDED","metadata":{"quota_limit":"x"}}]}})",
       {},
       C::kPlain,
       PError::rate_limited(2000)},
      {403, reasons({"RateLimitExceeded"}), {}, C::kPlain, PError::rate_limited(2000)},
      {403, reasons({"rateLimitExceeded"}), 7000, C::kPlain, PError::rate_limited(7000)},
      {403, reasons({"quotaExceeded"}), {}, C::kPlain, PError::rate_limited(3'600'000)},
      {403,
       reasons({"insufficientPermissions", "userRateLimitExceeded"}),
       {},
       C::kPlain,
       PError::rate_limited(2000)},
      {403, reasons({"insufficientPermissions"}), {}, C::kPlain, PError::insufficient_scope()},
      {403,
       reasons({"domainPolicy"}),
       {},
       C::kPlain,
       PError::permanent("blocked by domain policy")},
      {403, "", {}, C::kPlain, PError::permanent("forbidden")},
      {404, "", {}, C::kHistory, PError::cursor_expired()},
      {404, "", {}, C::kPlain, PError::not_found()},
      {410, "", {}, C::kCalendarSyncToken, PError::cursor_expired()},
      {410, "", {}, C::kPlain, PError::not_found()},
      {400,
       reasons({"fullSyncRequired"}),
       {},
       C::kPeopleSyncToken,
       PError::permanent("bad request")},
      {400, reasons({"fullSyncRequired"}), {}, C::kCalendarSyncToken, PError::cursor_expired()},
      {400, reasons({"EXPIRED_SYNC_TOKEN"}), {}, C::kPeopleSyncToken, PError::cursor_expired()},
      {401, "", {}, C::kPlain, PError::reauth_required()},
      {408, "", {}, C::kPlain, PError::transient("request timeout")},
      {409, "", {}, C::kPlain, PError::permanent("conflict")},
      {412, "", {}, C::kPlain, PError::permanent("precondition failed")},
      {413, "", {}, C::kPlain, PError::permanent("payload too large")},
      {429, "not json", {}, C::kPlain, PError::rate_limited(2000)},
      {302, "", {}, C::kPlain, PError::permanent("unexpected status")},
      {405, "", {}, C::kPlain, PError::permanent("unexpected status")},
      {599, "", {}, C::kPlain, PError::transient("server error")},
      {500, "", {}, C::kPlain, PError::transient("server error")},
      {499, "", {}, C::kPlain, PError::permanent("unexpected status")},
      {600, "", {}, C::kPlain, PError::permanent("unexpected status")},
      // The plain-string error decides only when it is exactly "invalid_grant"; reasons
      // match in any ASCII case.
      {400, R"({"error":"Invalid_Grant"})", {}, C::kPlain, PError::permanent("bad request")},
      {503, R"({"error":"invalid_grant "})", {}, C::kPlain, PError::transient("server error")},
      {400, reasons({"INVALID_GRANT"}), {}, C::kPlain, PError::reauth_required()},
      {403, reasons({"invalid_grant"}), {}, C::kPlain, PError::permanent("forbidden")},
      // Each cursor reason counts only for the call whose cursor it names.
      {400,
       reasons({"EXPIRED_SYNC_TOKEN"}),
       {},
       C::kCalendarSyncToken,
       PError::permanent("bad request")},
      {400, reasons({"invalidsynctoken"}), {}, C::kCalendarSyncToken, PError::cursor_expired()},
      {400, reasons({"expiredSyncToken"}), {}, C::kHistory, PError::permanent("bad request")},
      {404, "", {}, C::kCalendarSyncToken, PError::not_found()},
      {410, "", {}, C::kPeopleSyncToken, PError::cursor_expired()},
      {410, "", {}, C::kHistory, PError::not_found()},
      // Reasons under "details" count as those under "errors"; "status" decides nothing.
      {403,
       R"({"error":{"details":[{"reason":"ACCESS_TOKEN_SCOPE_INSUFFICIENT"}]}})",
       {},
       C::kPlain,
       PError::insufficient_scope()},
      {403,
       R"({"error":{"status":"RESOURCE_EXHAUSTED"}})",
       {},
       C::kPlain,
       PError::permanent("forbidden")},
      {403, reasons({"dailyLimitExceeded"}), 5000, C::kPlain, PError::rate_limited(5000)},
      {403,
       reasons({"domainPolicy", "insufficientScopes"}),
       {},
       C::kPlain,
       PError::insufficient_scope()},
      {429, "", 0, C::kPlain, PError::rate_limited(0)},
  };
  for (const auto& c : cases) {
    // An EXPECT instead of an ASSERT lets the remaining rows run after a mismatch, so one run
    // shows every row that a change has moved.
    EXPECT_EQ(errors::map_status(c.status, c.body, c.retry_after, c.context), c.expected)
        << c.status << " " << c.body;
  }
}

// A value is either a count of seconds or a date, and both end as milliseconds from now. Nullopt
// means that the value could not be read, which is kept apart from a wait of zero.
TEST(ErrorMapping, RetryAfter) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  // White space around the number is dropped and the seconds are multiplied by 1000, so " 120 "
  // gives 120000. A plus sign is accepted below, a minus sign is not.
  EXPECT_EQ(errors::parse_retry_after(" 120 ", now), 120000u);
  EXPECT_EQ(errors::parse_retry_after("+5", now), 5000u);
  EXPECT_EQ(errors::parse_retry_after("-5", now), std::nullopt);
  EXPECT_EQ(errors::parse_retry_after("abc", now), std::nullopt);
  EXPECT_EQ(errors::parse_retry_after("Sun, 06 Nov 1994 08:49:47 GMT", now), 10000u);
  // A date that has passed is still a readable answer: 08:00:00 lies 2977 seconds before now, and
  // the wait is held at 0 instead of going negative.
  EXPECT_EQ(errors::parse_retry_after("Sun, 06 Nov 1994 08:00:00 GMT", now), 0u);
  // The wait is truncated to whole milliseconds: 9999.5 ms is 9999.
  EXPECT_EQ(errors::parse_retry_after("Sun, 06 Nov 1994 08:49:47 GMT",
                                      now + std::chrono::microseconds(500)),
            9999u);
  // The header appears twice under names that differ in case. The unreadable "x" comes first and
  // settles the matter; the later "3" is not tried, so the mapped error falls back to the default
  // of 2000.
  HttpResponse answer{429, {{"Retry-After", "x"}, {"retry-after", "3"}}, ""};
  EXPECT_EQ(errors::retry_after_ms(answer), std::nullopt);
  EXPECT_EQ(errors::map_response(answer, ErrorContext::kPlain), PError::rate_limited(2000));
}

// Only days the month has make a date; anything else is an unreadable value.
TEST(ErrorMapping, RetryAfterDateDaysTable) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  // The longest wait a date can give from this instant: the largest signed 64-bit millisecond
  // count minus now, which is 9223371252742998807.
  constexpr auto kDateMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                       std::int64_t{784111777000});
  // The waits are differences in seconds times 1000: 29 Feb 2000 is 167670623 seconds after now.
  // 1900 has no such day, being divisible by 100 but not by 400. The year 50 is read as 1950, when
  // 6 November was a Monday, so the row gives 0 and not a wait of decades.
  const struct {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"\u00a0120\u3000", 120000u},
      {"Sun, 06 Nov 1994 08:49:47 GMT\u2007", 10000u},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 167670623000u},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sat, 31 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Mon, 31 Apr 1995 00:00:00 GMT", std::nullopt},
      {"Sun, 30 Apr 1995 00:00:00 GMT", 15088223000u},
      // The obsolete forms a reader of the date syntax takes: a year of two or three
      // digits, a comment after the zone, a one-letter military zone.
      {"Sun, 06 Nov 94 08:49:47 GMT", 10000u},
      {"Sun, 06 Nov 094 08:49:47 GMT", 10000u},
      {"Sun, 06 Nov 1994 08:49:47 GMT (comment)", 10000u},
      {"Sun, 06 Nov 1994 08:49:47 A", 10000u},
      {"Mon, 06 Nov 50 08:49:47 GMT", 0u},
      {"Sun, 06 Nov 1994 (a (b) \\) c) 08:49:47 GMT", 10000u},
      {"Sun, 06 Nov 1994 08:49:47 GMT (open", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 J", std::nullopt},
      // A comma stands only after the day name, which it must follow; the day has one or
      // two digits.
      {"06 Nov 1994 08:49:47 GMT", 10000u},
      {"6 Nov 1994 08:49:47 GMT", 10000u},
      {"Sun,06 Nov 1994 08:49:47 GMT", 10000u},
      {"Sun (x) , 06 Nov 1994 08:49:47 GMT", 10000u},
      {"Sun 06 Nov 1994 08:49:47 GMT", std::nullopt},
      {"06 Nov 1994, 08:49:47 GMT", std::nullopt},
      {"Sun,, 06 Nov 1994 08:49:47 GMT", std::nullopt},
      {", 06 Nov 1994 08:49:47 GMT", std::nullopt},
      {"Sun, 06, Nov, 1994, 08:49:47, GMT", std::nullopt},
      {"Sun, 006 Nov 1994 08:49:47 GMT", std::nullopt},
      // A day name is the one the date falls on, however far away the year.
      {"Mon, 06 Nov 1994 08:49:47 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:47 GMT", 10000u},
      {"Sun, 06 Nov 2000 08:49:47 GMT", std::nullopt},
      {"Mon, 06 Nov 2000 08:49:47 GMT", 189388810000u},
      {"Mon, 06 Nov 292000000 08:49:37 GMT", 9214567059484800000u},
      {"Sun, 06 Nov 292000000 08:49:37 GMT", std::nullopt},
      {"Sat, 06 Nov 99999999999 08:49:37 GMT", kDateMax},
      {"Mon, 06 Nov 99999999999 08:49:37 GMT", std::nullopt},
      {"Tue, 06 Nov 0001 08:49:37 GMT", 0u},
      {"Sun, 06 Nov 0001 08:49:37 GMT", std::nullopt},
  };
  // The loop is shared by readable and unreadable values, since the optional result carries both
  // outcomes.
  for (const auto& c : cases) {
    EXPECT_EQ(errors::parse_retry_after(c.value, now), c.want) << c.value;
  }
}

// The zone of a date decides its instant: numeric offsets, the named zones of the syntax, a
// time without seconds; a zone outside the syntax, or none, leaves the value unreadable.
TEST(ErrorMapping, RetryAfterDateZonesAndTimes) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  // The offset is subtracted from the written time: 14:19:47 at +0530 is 08:49:47 in GMT, ten
  // seconds after now. EST is five hours behind, so 03:49:47 names the same instant. Without
  // seconds the minute starts at zero: 08:50 is 23 seconds ahead, while 08:49 is 37 seconds past
  // and gives 0. A numeric offset needs its sign and four digits.
  const struct {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 09:49:47 +0100", 10000u},
      {"Sun, 06 Nov 1994 07:49:47 -0100", 10000u},
      {"Sun, 06 Nov 1994 14:19:47 +0530", 10000u},
      {"Sun, 06 Nov 1994 08:49:47 -0000", 10000u},
      {"Sun, 06 Nov 1994 03:49:47 EST", 10000u},
      {"Sun, 06 Nov 1994 04:49:47 EDT", 10000u},
      {"Sun, 06 Nov 1994 00:49:47 PST", 10000u},
      {"Sun, 06 Nov 1994 01:49:47 PDT", 10000u},
      {"Sun, 06 Nov 1994 08:49:47 ut", 10000u},
      {"Sun, 06 Nov 1994 08:50 GMT", 23000u},
      {"Sun, 06 Nov 1994 08:49 GMT", 0u},
      {"Sun,\t06 Nov\t1994  08:49:47 GMT", 10000u},
      {"Sun, 06 Nov 1994 08:49:47 CET", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 +01", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 0100", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:47 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47\u00a0GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::parse_retry_after(c.value, now), c.want) << c.value;
  }
}

// Waits too long for 64 bits are held at the largest value instead of wrapping round.
TEST(ErrorMapping, RetryAfterSaturates) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  // The ceiling for waits given in seconds. 18446744073709551 times 1000 still fits below it,
  // while one second more would overflow and is held here.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A date: the date, then the difference, each held at the signed 64-bit ends.
  constexpr auto kDateMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                       std::int64_t{784111777000});
  // Seconds and dates have different ceilings, kMax and kDateMax. The year 292000000 still fits in
  // signed milliseconds and gives its exact wait, while 300000000 is past the end and is held. A
  // sign without digits, or "-0", is no number at all and gives nullopt instead of zero.
  const struct {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"18446744073709551", 18446744073709551000u},
      {"18446744073709552", kMax},
      {"+18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // not a 64-bit number, nor a date
      {"99999999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"-0", std::nullopt},
      {"06 Nov 292000000 08:49:37 GMT", 9214567059484800000u},
      {"06 Nov 300000000 08:49:37 GMT", kDateMax},
      {"06 Nov 2000000000 08:49:37 GMT", kDateMax},
      {"06 Nov 99999999999 08:49:37 GMT", kDateMax},
      {"06 Nov 99999999999999999999999 08:49:37 GMT", kDateMax},
      {"06 Nov 0001 08:49:37 GMT", 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::parse_retry_after(c.value, now), c.want) << c.value;
  }
}

// Fixes what the body reader hands to the status mapping: a list of reasons, an optional status
// and an optional plain error string.
TEST(ErrorMapping, ReasonsOfBodies) {
  auto r = GoogleReasons::parse(
      R"({"error":{"status":"X","errors":[{"reason":"a"},{}],"details":[{"reason":"b"}]}})");
  // The reasons of "errors" come before those of "details", and the empty entry between them is
  // skipped without spoiling the rest.
  EXPECT_THAT(r.reasons, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(r.status, "X");
  // A string under "error" is kept in its own field and not among the reasons. That lets the
  // mapping compare it exactly, while reasons are compared without regard to case.
  EXPECT_EQ(GoogleReasons::parse(R"({"error":"invalid_grant"})").error, "invalid_grant");
  EXPECT_TRUE(GoogleReasons::parse(R"({"error":5})").reasons.empty());
  EXPECT_TRUE(GoogleReasons::parse("<html>").reasons.empty());
  // A member of the wrong type leaves no shape that fits: nothing is read.
  for (const char* body : {R"({"error":{"errors":[{"reason":5}],"details":[{"reason":"b"}]}})",
                           R"({"error":{"status":7,"errors":[{"reason":"a"}]}})",
                           R"({"error":{"errors":{"reason":"a"}}})", R"({"error":null})"}) {
    const auto read = GoogleReasons::parse(body);
    // All three fields have to be empty, so a body that breaks in one member must not leave values
    // from the others: the valid "b" in the first body and the valid "a" in the second are dropped
    // as well.
    EXPECT_TRUE(read.reasons.empty() && !read.status && !read.error) << body;
  }
}

TEST(HeaderBlock, ParsingRules) {
  // One block holds most of the cases. A folded line is joined, a lone line feed ends a line as
  // well, and a name with an inner space is dropped together with its continuation. Lines without
  // a colon or without a name are skipped, and the blank line ends the block before "Body".
  auto map = headers::parse_header_block(
      "Subject: Hello\r\n world\r\nX-A: 1\nx-a: 2\r\nBad Name: v\r\n cont\r\nno colon\r\n"
      ": empty\r\nName  :   value  \r\nX-A: 3\r\n\r\nBody: no\r\n");
  EXPECT_EQ(map.at("subject").front(), "Hello world");
  // Names are stored in lower case, so the three spellings share one entry whose values keep the
  // order of the lines.
  EXPECT_THAT(map.at("x-a"), ::testing::ElementsAre("1", "2", "3"));
  // White space is removed before the value but kept after it, while the name loses the spaces in
  // front of its colon.
  EXPECT_EQ(map.at("name").front(), "value  ");
  EXPECT_FALSE(map.contains("bad name"));
  EXPECT_FALSE(map.contains("body"));
  EXPECT_EQ(headers::first(map, "X-a"), "1");
  EXPECT_EQ(headers::first(map, "missing"), std::nullopt);
  // A blank line at the very start ends the block at once, so the well-formed line behind it is
  // not a header.
  EXPECT_TRUE(headers::parse_header_block("\r\nA: b").empty());
  // Unfolding removes the line break and keeps the white space that follows it, here a tab; a fold
  // is not rewritten as a single space.
  EXPECT_EQ(headers::parse_header_block("T: a\r\n\tb").at("t").front(), "a\tb");

  // Names are trimmed as Unicode but lowered as ASCII; a tab inside a name is kept.
  auto wide =
      headers::parse_header_block("\u00a0X-\u00dc\u3000: \u2003v \r\nNa\tMe: t\r\nX-B: \xff\r\n");
  EXPECT_EQ(headers::first(wide, "x-\u00dc"), "v ");
  EXPECT_EQ(headers::first(wide, "NA\tme"), "t");
  EXPECT_EQ(headers::first(wide, "x-b"), "\ufffd");
  // The block is cut at 262144 bytes counted over all its lines, not per value. The first line
  // takes 6 bytes and "B: " takes 3, so 9 bytes are gone before the value starts and 262135 are
  // left for it.
  std::string big = "A: 1\r\nB: " + std::string(300'000, 'x');
  auto cut = headers::parse_header_block(big);
  EXPECT_EQ(cut.at("b").front().size(), 262'144u - 9);

  // Surrounding white space goes first, then every bracket at the two ends, doubled ones included.
  // An id without brackets stays as it is, and one made of brackets alone becomes empty.
  EXPECT_EQ(headers::normalize_msg_id("  <<id@x>> "), "id@x");
  EXPECT_EQ(headers::normalize_msg_id("id@x"), "id@x");
  EXPECT_EQ(headers::normalize_msg_id("<<>>"), "");
  // Only an opening bracket at the start and a closing one at the end are wrapping.
  EXPECT_EQ(headers::normalize_msg_id("id@x<"), "id@x<");
  EXPECT_EQ(headers::normalize_msg_id(">id@x"), ">id@x");
  EXPECT_EQ(headers::normalize_msg_id("\u00a0<id@x>\u2002"), "id@x");
}

}  // namespace
}  // namespace orvel::google
