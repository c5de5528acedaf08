/*
 * Checks a batch codec that packs several HTTP requests into one multipart/mixed body and sorts
 * the parts of the answer back into one slot per request. The encoding tests compare whole bodies
 * byte for byte, so headers, numbering and CRLF line ends are all fixed here. The decoding tests
 * write answers by hand with the boundary "z" and read slots that hold either a parsed response or
 * a failure text. A part that cannot be used costs its own slot, while a content type without a
 * boundary or a body without any delimiter fails the whole decode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/google/batch.h"
#include "orvel/testing/expected.h"

namespace orvel::google::batch {
namespace {

using orvel::testing::IsOk;

TEST(BatchEncode, GoldenBodies) {
  // Parts are numbered from zero in the order given, and the number goes into Content-ID, which is
  // what lets an answer be matched to its request. A request without a body ends with the empty
  // line of its own head, and the next delimiter follows directly.
  auto two = encode("b1", {{"GET", "/gmail/v1/users/me/messages/a?format=minimal", {}},
                           {"GET", "/gmail/v1/users/me/messages/b?format=raw", {}}});
  ASSERT_THAT(two, IsOk());
  EXPECT_EQ(two->content_type, "multipart/mixed; boundary=b1");
  EXPECT_EQ(two->body,
            "--b1\r\n"
            "Content-Type: application/http\r\n"
            "Content-ID: <item-0>\r\n"
            "\r\n"
            "GET /gmail/v1/users/me/messages/a?format=minimal HTTP/1.1\r\n"
            "\r\n"
            "--b1\r\n"
            "Content-Type: application/http\r\n"
            "Content-ID: <item-1>\r\n"
            "\r\n"
            "GET /gmail/v1/users/me/messages/b?format=raw HTTP/1.1\r\n"
            "\r\n"
            "--b1--\r\n");
  // A body brings its own type and length headers. "{}" is two bytes, so Content-Length is 2; the
  // CRLF after it introduces the delimiter and is not counted.
  auto with_body = encode("x", {{"POST", "/p", std::string("{}")}});
  ASSERT_THAT(with_body, IsOk());
  EXPECT_EQ(with_body->body,
            "--x\r\n"
            "Content-Type: application/http\r\n"
            "Content-ID: <item-0>\r\n"
            "\r\n"
            "POST /p HTTP/1.1\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 2\r\n"
            "\r\n"
            "{}\r\n"
            "--x--\r\n");
  // Both ends of the allowed part count: none is refused, 50 pass, 51 are refused.
  EXPECT_EQ(encode("b", {}).error(), BatchError::kNoParts);
  EXPECT_THAT(encode("b", std::vector<PartRequest>(50, {"GET", "/", {}})), IsOk());
  EXPECT_EQ(encode("b", std::vector<PartRequest>(51, {"GET", "/", {}})).error(),
            BatchError::kTooManyParts);
}

TEST(BatchBoundary, FromContentType) {
  EXPECT_EQ(boundary_from_content_type("multipart/mixed; boundary=\"abc\""), "abc");
  // The media type and the parameter name compare without regard to case, and the first boundary
  // wins, so the result is "abc" and not "z".
  EXPECT_EQ(boundary_from_content_type("Multipart/Mixed; BOUNDARY=abc; boundary=z"), "abc");
  EXPECT_EQ(boundary_from_content_type("text/plain; boundary=abc"), std::nullopt);
  // An empty quoted boundary counts as no boundary at all.
  EXPECT_EQ(boundary_from_content_type("multipart/mixed; boundary=\"\""), std::nullopt);
  EXPECT_EQ(boundary_from_content_type("multipart/mixed"), std::nullopt);
  // Unicode white space is trimmed around the media type, the parameter name and the value, here
  // an ideographic space, a no-break space, a figure space, a line separator and a next-line
  // character.
  EXPECT_EQ(boundary_from_content_type("\u3000multipart/mixed;\u00a0boundary\u2007=\u2028ab\u0085"),
            "ab");
  // A parameter without "=" is stepped over, and doubled quotes are stripped from both ends: ""x""
  // gives x.
  EXPECT_EQ(boundary_from_content_type("multipart/mixed; charset; boundary=\"\"x\"\""), "x");
}

// Builds one answer part, delimiter included, for the boundary "z". An empty content_id leaves
// that header out. Text in extra_headers must end in CRLF, because the empty line that closes the
// head is added straight after it. The closing "--z--" is left to the caller.
std::string part(std::string_view content_id, int status, std::string_view body,
                 std::string_view extra_headers = "") {
  std::string out = "--z\r\nContent-Type: application/http\r\n";
  if (!content_id.empty()) out += "Content-ID: " + std::string(content_id) + "\r\n";
  out += "\r\nHTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body) + "\r\n";
  return out;
}

// std::get throws on a slot that holds a failure, so call this where an answer is certain or where
// a throw may end the test.
const PartResponse& response(const Slot& slot) { return std::get<PartResponse>(slot); }
// Gives a fixed word for an answered slot instead of throwing, so a wrong outcome shows up as an
// ordinary text mismatch.
std::string failure(const Slot& slot) {
  return std::holds_alternative<std::string>(slot) ? std::get<std::string>(slot) : "answered";
}

TEST(BatchDecode, SlotsByContentIdOrder) {
  const std::string ct = "multipart/mixed; boundary=z";
  // The parts arrive in reverse order and the number in Content-ID puts them right. A 404 still
  // fills its slot as an answer, since a status inside a part is the caller's matter and not a
  // decoding failure.
  auto swapped = decode(ct,
                        part("<response-item-1>", 200, "B", "Retry-After: 5\r\n") +
                            part("<response-item-0>", 404, "A") + "--z--\r\n",
                        2);
  ASSERT_THAT(swapped, IsOk());
  EXPECT_EQ(response((*swapped)[0]).status, 404);
  EXPECT_EQ(response((*swapped)[0]).body, "A");
  EXPECT_EQ(response((*swapped)[1]).header("RETRY-AFTER"), "5");

  // No Content-ID (or bare numbers): by position; an unusable part keeps its position.
  auto ordered = decode(ct, part("", 200, "A") + "--z\r\ngarbage\r\n" + part("<7>", 200, "C"), 3);
  ASSERT_THAT(ordered, IsOk());
  EXPECT_EQ(response((*ordered)[0]).body, "A");
  EXPECT_EQ(failure((*ordered)[1]), "batch part missing");
  EXPECT_EQ(response((*ordered)[2]).body, "C");

  // Two usable parts claim index 1, so that slot reports the duplicate and keeps neither "A" nor
  // "B". The body also has no closing "--z--" and decodes all the same.
  auto duplicated =
      decode(ct, part("<response-item-1>", 200, "A") + part("<response-item-1>", 200, "B"), 3);
  ASSERT_THAT(duplicated, IsOk());
  EXPECT_EQ(failure((*duplicated)[0]), "batch part missing");
  EXPECT_EQ(failure((*duplicated)[1]), "batch part duplicated");
  EXPECT_EQ(failure((*duplicated)[2]), "batch part missing");
}

// What an index is, and which parts it places: only usable parts count as indexed, an index
// past the batch drops its part, and one too large for 64 bits is no index.
TEST(BatchDecode, IndexesAndWhatTheyPlaceTable) {
  const std::string ct = "multipart/mixed; boundary=z";
  // Names index 1, but its HTTP head has no status line, so the part is unusable.
  const std::string unusable_indexed =
      "--z\r\nContent-Type: application/http\r\nContent-ID: <response-item-1>\r\n\r\nno status\r\n";
  struct Case {
    std::string body;
    std::vector<std::string> want;  // a body, or the slot's failure
  };
  // 18446744073709551616 is 2^64, so the first part falls back to position 0; one less still fits
  // 64 bits, lies past the batch of two and fills nothing. Once a usable part has an index, parts
  // without one are dropped: "B" at position 1 does not clash with "A" in slot 1. After an
  // unusable indexed part, "B" is placed by position, which is 1 because the broken part still
  // takes position 0.
  const std::vector<Case> cases = {
      {part("<response-item-18446744073709551616>", 200, "A"), {"A", "batch part missing"}},
      {part("<response-item-18446744073709551615>", 200, "A"),
       {"batch part missing", "batch part missing"}},
      {part("<response-item-2>", 200, "A") + part("<response-item-0>", 200, "B"),
       {"B", "batch part missing"}},
      {part("<response-item-x1>", 200, "A"), {"A", "batch part missing"}},
      {part("<<response-item-1>>", 200, "A"), {"batch part missing", "A"}},
      {part("<item-1>", 200, "A"), {"batch part missing", "A"}},
      {part("<response-item-1>", 200, "A") + part("", 200, "B"), {"batch part missing", "A"}},
      {unusable_indexed + part("", 200, "B"), {"batch part missing", "B"}},
      // A value that is not UTF-8 is no index; only the first Content-ID is read.
      {part("<item-1\xff>", 200, "A"), {"A", "batch part missing"}},
      {"--z\r\nContent-ID: <x>\r\nContent-ID: <item-1>\r\n\r\nHTTP/1.1 200 OK\r\n\r\nA\r\n",
       {"A", "batch part missing"}},
  };
  for (const auto& c : cases) {
    auto slots = decode(ct, c.body + "--z--\r\n", 2);
    ASSERT_THAT(slots, IsOk()) << c.body;
    // Flattening each slot to one string lets a row state the whole outcome, answers and failures
    // alike.
    std::vector<std::string> got;
    for (const auto& slot : *slots) {
      got.push_back(std::holds_alternative<PartResponse>(slot) ? response(slot).body
                                                               : failure(slot));
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// The index and the stated length are read after trimming Unicode white space.
TEST(BatchDecode, UnicodeSpaceAroundIndexAndLengthTable) {
  const std::string ct = "multipart/mixed; boundary=z";
  struct Case {
    const char* content_id;
    const char* length_header;
    std::size_t slot;
    const char* body;
  };
  // Without a stated length the body stays "{}x"; a length of 2 cuts it to "{}". A leading plus
  // sign is accepted in the length.
  const Case cases[] = {
      {"<response-item-1>\u00a0", "", 1, "{}x"},
      {"\u3000<item-1>\u2007", "", 1, "{}x"},
      {"<response-item-0>", "Content-Length: \u00a02\u3000\r\n", 0, "{}"},
      {"<response-item-0>", "Content-Length: +2\u2028\r\n", 0, "{}"},
  };
  for (const auto& c : cases) {
    auto slots = decode(ct, part(c.content_id, 200, "{}x", c.length_header) + "--z--\r\n", 2);
    ASSERT_THAT(slots, IsOk());
    // Checked before response() because that would throw on a failed slot; this way the remaining
    // rows still run.
    if (!std::holds_alternative<PartResponse>((*slots)[c.slot])) {
      ADD_FAILURE() << "no answer in its slot: " << c.content_id;
      continue;
    }
    EXPECT_EQ(response((*slots)[c.slot]).body, c.body) << c.length_header;
  }
}

// Parts whose MIME block or HTTP response does not read leave their slot missing; the
// limits are 16 part headers and 64 response headers.
TEST(BatchDecode, PartsThatDoNotReadTable) {
  const std::string ct = "multipart/mixed; boundary=z";
  // Puts mime among the part headers and http in place of the whole response head. Both must end
  // in CRLF when not empty, since raw adds the empty line after each.
  auto raw = [](std::string_view mime, std::string_view http) {
    return "--z\r\nContent-Type: application/http\r\n" + std::string(mime) + "\r\n" +
           std::string(http) + "\r\n{}\r\n";
  };
  auto headers = [](std::string_view name, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(name) + std::to_string(i) + ": v\r\n";
    return out;
  };
  struct Case {
    std::string label;
    std::string body;
    bool usable;
  };
  // raw already writes one Content-Type, so 15 more headers make 16 and 16 more make 17; the
  // response head starts with none, so 64 means 64. The NUL is appended as a character because a
  // literal would end there. In the two rows without raw, the "--z--" added later lands in the
  // middle of a line, so it does not act as a delimiter.
  const std::vector<Case> cases = {
      {"16 part headers", raw(headers("X-M", 15), "HTTP/1.1 200 OK\r\n"), true},
      {"17 part headers", raw(headers("X-M", 16), "HTTP/1.1 200 OK\r\n"), false},
      {"64 response headers", raw("", "HTTP/1.1 200 OK\r\n" + headers("X-H", 64)), true},
      {"65 response headers", raw("", "HTTP/1.1 200 OK\r\n" + headers("X-H", 65)), false},
      {"HTTP/1.0 without reason", raw("", "HTTP/1.0 200\r\n"), true},
      {"HTTP/2", raw("", "HTTP/2 200 OK\r\n"), false},
      {"a version that is no digit", raw("", "HTTP/1.x 200 OK\r\n"), false},
      {"a four-digit status", raw("", "HTTP/1.1 2000 OK\r\n"), false},
      {"a response header without colon", raw("", "HTTP/1.1 200 OK\r\nNoColon\r\n"), false},
      {"a response header name with a blank", raw("", "HTTP/1.1 200 OK\r\nA B: v\r\n"), false},
      {"a response header name that is no token", raw("", "HTTP/1.1 200 OK\r\nA/B: v\r\n"), false},
      {"a part header name with a byte past ASCII", raw("X-\xc3\xa9: v\r\n", "HTTP/1.1 200 OK\r\n"),
       false},
      {"a response head without its empty line", "--z\r\n\r\nHTTP/1.1 200 OK\r\nA: b", false},
      {"a tab and bytes past ASCII in a response header value",
       raw("", "HTTP/1.1 200 OK\r\nA: b\tc \xc3\xa9\r\n"), true},
      {"a NUL in a response header value",
       raw("", std::string("HTTP/1.1 200 OK\r\nA: b") + '\0' + "c\r\n"), false},
      {"a bare carriage return in a response header value",
       raw("", "HTTP/1.1 200 OK\r\nA: b\rc\r\n"), false},
      {"a DEL in a response header value", raw("", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n"), false},
      {"a control byte in the reason phrase", raw("", "HTTP/1.1 200 O\x01K\r\n"), false},
      {"a part block without its empty line", "--z\r\nContent-Type: application/http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto slots = decode(ct, c.body + "--z--\r\n", 1);
    ASSERT_THAT(slots, IsOk());
    EXPECT_EQ(std::holds_alternative<PartResponse>((*slots)[0]), c.usable);
  }
}

TEST(BatchDecode, BodiesAndWholeFailures) {
  const std::string ct = "multipart/mixed; boundary=z";
  // The stated length of 2 wins over the seven bytes present.
  auto cut = decode(ct, part("<response-item-0>", 200, "{}extra", "Content-Length: 2\r\n"), 1);
  ASSERT_THAT(cut, IsOk());
  EXPECT_EQ(response((*cut)[0]).body, "{}");
  // A delimiter inside a line is not a delimiter.
  auto inline_delim = decode(ct, part("<response-item-0>", 200, "x --z y"), 1);
  EXPECT_EQ(response((*inline_delim)[0]).body, "x --z y");
  EXPECT_EQ(decode("text/plain", "--z\r\n", 1).error(), BatchError::kNoBoundary);
  EXPECT_EQ(decode(ct, "no delimiter here", 1).error(), BatchError::kNoDelimiter);
  // A body with just the closing delimiter is a valid answer without parts, so both slots are
  // missing and decode itself succeeds, unlike the body above that has no delimiter.
  auto closed = decode(ct, "--z--\r\n", 2);
  ASSERT_THAT(closed, IsOk());
  EXPECT_EQ(failure((*closed)[0]), "batch part missing");
  EXPECT_EQ(failure((*closed)[1]), "batch part missing");
}

}  // namespace
}  // namespace orvel::google::batch
