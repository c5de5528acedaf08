/*
 * Checks how a model call is turned into the texts and ids of an audit entry. Requests and
 * responses are built in memory, passed to the audit functions, and the results compared with
 * literal strings, so the section headers, blank lines and trimming are pinned byte for byte. The
 * pieces are tested first: ids, prompt, response, then the character cap. The last test covers the
 * entry that joins them, where a switch decides whether texts are kept at all.
 */
#include "orvel/llm/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvel::llm::test {
namespace {

// The part text is a constant because only the ids vary here. The names are taken by value so that
// each can be moved into its part.
LlmRequest ids(std::vector<std::string> names) {
  LlmRequest request;
  for (auto& name : names) request.untrusted.push_back({.id = std::move(name), .text = "x"});
  return request;
}

TEST(Audit, MessageIdsKeepFirstSeenOrderAndSkipWhatIsNoMessage) {
  // The prefix is "m" or "msg" and the rest must be a positive decimal number. The second "msg42"
  // is a duplicate, "x9" has another prefix, "msg" has no digits and "m-3" has a sign, which
  // leaves 42 and 7.
  EXPECT_EQ(audit::message_ids(ids({"msg42", "m7", "msg42", "x9", "msg", "m-3"})),
            (std::vector<std::int64_t>{42, 7}));
  // Zero, a missing number, a trailing letter, twenty nines (too large for 64 bits), a plus sign
  // and an inner space each disqualify an id. Leading zeros do not, so "msg007" gives 7.
  EXPECT_EQ(audit::message_ids(
                ids({"m0", "m", "m12a", "m99999999999999999999", "m+5", "msg 6", "msg007"})),
            (std::vector<std::int64_t>{7}));
  // Only the value can overflow: leading zeros past nineteen digits still read; the largest
  // signed value is kept and one more is skipped.
  EXPECT_EQ(audit::message_ids(ids({"m" + std::string(30, '0') + "5", "m9223372036854775807",
                                    "msg9223372036854775808", "m\xD9\xA3"})),
            (std::vector<std::int64_t>{5, 9223372036854775807}));
}

TEST(Audit, APromptRendersEveryPartInItsFixedOrder) {
  // Parts that are not set produce no section, not even an empty header: only system, instruction
  // and output remain. The missing schema shows as "text" in the output line.
  LlmRequest bare{.instruction = "Sort it.  \n", .system = "Be brief.\t", .max_output = 64};
  EXPECT_EQ(audit::render_prompt(bare),
            "[system \xC2\xB7 task classify \xC2\xB7 prompt v0]\nBe brief.\n"
            "\n[instruction]\nSort it.\n"
            "\n[output \xC2\xB7 text \xC2\xB7 max 64 tokens]\n");
  // Only white space is trimmed: information separators are not white space.
  bare.system = "Be brief.\x1F \xE3\x80\x80";
  // Trimming works backwards from the end and stops at the first character that is not white
  // space. The ideographic space and the plain space go, and \x1F stays.
  EXPECT_TRUE(audit::render_prompt(bare).starts_with(
      "[system \xC2\xB7 task classify \xC2\xB7 prompt v0]\nBe brief.\x1F\n"));

  // Every optional part is set here, so this literal fixes the order of the sections. A document
  // is listed by id, type and size only ("12345" becomes "5 bytes"), never by content. The output
  // line names the tool "verdict" even though its schema pointer is null.
  LlmRequest full{
      .trusted = {{.label = "rules", .text = "No spam.\xC2\xA0"}},
      .untrusted = {{.id = "m5", .text = "Hi there \n", .kind = UntrustedKind::kWebResult}},
      .documents = {{.id = "d1", .media_type = "application/pdf", .bytes = "12345"}},
      .instruction = "Answer.",
      .web_search = {{.queries = {"a", "b"}, .max_uses = 2}},
      .output = OutputSpec{nullptr, "verdict"},
      .system = "S",
      .prompt_version = 3,
      .max_output = 10,
      .task = Task::kDraftReply};
  EXPECT_EQ(audit::render_prompt(full),
            "[system \xC2\xB7 task draft_reply \xC2\xB7 prompt v3]\nS\n"
            "\n[trusted \xC2\xB7 rules]\nNo spam.\n"
            "\n[untrusted web result \xC2\xB7 m5]\nHi there\n"
            "\n[document \xC2\xB7 d1 \xC2\xB7 application/pdf \xC2\xB7 5 bytes]\n"
            "\n[server tool \xC2\xB7 web search \xC2\xB7 max 2]\na\nb\n"
            "\n[instruction]\nAnswer.\n"
            "\n[output \xC2\xB7 tool verdict \xC2\xB7 max 10 tokens]\n");
}

// Trimmed texts lose trailing white space of every Unicode kind; an answer keeps its own.
TEST(Audit, TrimmedTextsLoseTrailingUnicodeWhiteSpace) {
  // In order: next line, line separator, figure space, form feed, and an ideographic space
  // followed by a space and a tab. The last shows that a mixed run is removed whole, not just its
  // final character.
  const std::vector<std::string> tails = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\x87", "\f",
                                          "\xE3\x80\x80 \t"};
  for (const auto& tail : tails) {
    const LlmRequest request{.instruction = "Do." + tail, .system = "S" + tail, .max_output = 1};
    EXPECT_EQ(audit::render_prompt(request),
              "[system \xC2\xB7 task classify \xC2\xB7 prompt v0]\nS\n"
              "\n[instruction]\nDo.\n"
              "\n[output \xC2\xB7 text \xC2\xB7 max 1 tokens]\n")
        << tail;
    EXPECT_EQ(audit::render_response(LlmResponse{.text = "A" + tail}), "A" + tail) << tail;
  }
}

TEST(Audit, ResponsesAreCutByCharactersAndMarked) {
  const std::string accented = "\xC3\xA9";  // two bytes, one character
  std::string exact;
  // Two-byte characters make the text twice as many bytes as the cap, so a cap that counted bytes
  // would cut it and fail the next check.
  for (std::size_t i = 0; i < audit::kMaxChars; ++i) exact += accented;
  LlmResponse answer{.text = exact};
  EXPECT_EQ(audit::render_response(answer), exact);
  answer.text = exact + "z";
  // The mark comes on top of the cap: the first kMaxChars characters stay whole and only the "z"
  // gives way to it.
  EXPECT_EQ(audit::render_response(answer), exact + std::string(audit::kCutMark));
  EXPECT_EQ(audit::kCutMark.size(), 44u);

  answer.text = "Half an ans";
  answer.truncated = true;
  EXPECT_EQ(audit::render_response(answer),
            "Half an ans\n[\xE2\x80\xA6 output stopped at the token limit]");
  // A response with neither text nor tool gives no value at all, which is distinct from an empty
  // string. A tool result alone is written as JSON indented by two spaces.
  answer = LlmResponse{};
  EXPECT_EQ(audit::render_response(answer), std::nullopt);
  answer.tool = std::make_shared<const nlohmann::json>(nlohmann::json{{"a", {1, 2}}, {"b", "c"}});
  EXPECT_EQ(audit::render_response(answer),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"c\"\n}");
}

// Damaged bytes read as one character each (U+FFFD), so they count towards the cap like
// any other character and cannot carry a text past it.
TEST(Audit, DamagedBytesCountTowardsTheCap) {
  std::string accented;
  for (std::size_t i = 0; i < audit::kMaxChars; ++i) accented += "\xC3\xA9";
  // A lone continuation byte is never valid UTF-8, so each of these counts as one character. The
  // expected texts still hold the raw bytes: the replacement affects the counting, not what is
  // returned.
  const std::string stray(audit::kMaxChars, '\x80');
  const std::string mark(audit::kCutMark);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stray bytes at the cap", stray, stray},
      {"one stray byte past the cap", stray + "\x80", stray + mark},
      {"a stray byte after full text", accented + "\x80", accented + mark},
      {"a cut sequence after full text", accented + "\xE2\x82", accented + mark},
  };
  for (const auto& c : cases) {
    // Compared whole, reported by size: the texts are too long to print.
    const auto got = audit::render_response(LlmResponse{.text = c.text});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(*got == c.want) << c.name << ": " << got->size() << " bytes, want "
                                << c.want.size();
  }
}

TEST(Audit, TheEntryHoldsTextsOnlyWhileTheLogIsOn) {
  const auto request = ids({"m3"});
  const LlmResponse answer{.text = "ok"};
  // Zero days still gives an expiry one day ahead: 1,000 + 86,400,000 ms. Without a response, as
  // in the calls below that pass null, the response text stays empty.
  const auto on = audit::call_log(request, &answer, true, 0, 1'000);
  EXPECT_EQ(on.expires_at, 1'000 + 86'400'000);
  EXPECT_EQ(on.response_text, "ok");
  EXPECT_TRUE(on.prompt_text.has_value());
  EXPECT_EQ(audit::call_log(request, nullptr, true, 14, 0).response_text, std::nullopt);
  // The longest expiry the days can ask for is far from overflowing the milliseconds.
  EXPECT_EQ(audit::call_log(request, nullptr, true, 4'294'967'295u, 5).expires_at,
            5 + 4'294'967'295LL * 86'400'000);
  // With the log off the message ids are still recorded, but both texts and the expiry keep their
  // default values, although an answer and 14 days were passed in.
  EXPECT_EQ(audit::call_log(request, &answer, false, 14, 1'000),
            (CallLog{.message_ids = {3}, .prompt_log_on = false}));
}

}  // namespace
}  // namespace orvel::llm::test
