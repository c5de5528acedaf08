// The event-stream decoder: line ends, fields, limits, and the same events for every split
// of the same bytes.
#include "orvel/llm/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "transcripts.h"

namespace orvel::llm {
namespace {

std::expected<std::vector<SseEvent>, SseFailure> decode_chunks(
    const std::vector<std::string_view>& chunks, std::size_t max = kMaxEventBytes) {
  SseDecoder decoder(max);
  std::vector<SseEvent> all;
  for (const auto chunk : chunks) {
    auto events = decoder.push(chunk);
    if (!events) return std::unexpected(events.error());
    all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

std::vector<SseEvent> decode(std::string_view text) {
  auto events = decode_chunks({text});
  EXPECT_TRUE(events.has_value());
  return events.value_or(std::vector<SseEvent>{});
}

SseEvent ev(std::string event, std::string data, std::optional<std::string> id = std::nullopt) {
  return {std::move(event), std::move(data), std::move(id)};
}

TEST(SseDecoder, FieldsAndDispatch) {
  struct Case {
    std::string text;
    std::vector<SseEvent> want;
  };
  const Case cases[] = {
      {"data: a\ndata: b\n\n", {ev("message", "a\nb")}},
      {"data:x\n\ndata: x\n\ndata:  x\n\n",
       {ev("message", "x"), ev("message", "x"), ev("message", " x")}},
      {": comment\n\n\n", {}},
      {"event: ping\n\n", {ev("ping", "")}},
      {"data\n\n", {ev("message", "")}},
      {"id: 7\ndata: a\n\ndata: b\n\nid: 8\nevent: e\ndata: c\n\n",
       {ev("message", "a", "7"), ev("message", "b", "7"), ev("e", "c", "8")}},
      {"retry: 10\nfoo: bar\n\n", {}},
      {"data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {ev("message", "a"), ev("message", "b"), ev("message", "c")}},
      {"data: partial", {}},
      // An "event" line without a value still names the event: the empty name.
      {"event:\ndata: x\n\n", {ev("", "x")}},
      {"data\ndata\n\n", {ev("message", "\n")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text), c.want) << c.text;
  }
}

TEST(SseDecoder, CrLfSplitAcrossChunksIsOneLineEnd) {
  auto events = decode_chunks({"data: a\r", "\n\r", "\n"});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, (std::vector<SseEvent>{ev("message", "a")}));
  EXPECT_THAT(decode_chunks({"", "data: a\n", "", "\n"}).value(), ::testing::SizeIs(1));
  // An empty chunk between the two halves changes nothing: the LF still ends no second line.
  EXPECT_EQ(decode_chunks({"data: a\r", "", "\ndata: b\n\n"}).value(),
            (std::vector<SseEvent>{ev("message", "a\nb")}));
}

TEST(SseDecoder, FailuresAndLimits) {
  const auto bad = decode_chunks({"data: ok\n\ndata: \xC3\x28\n\n"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), SseFailure::kInvalidUtf8);
  EXPECT_EQ(to_llm_error(bad.error()), LlmError::unavailable("invalid utf-8 in stream"));
  // A multi-byte character split across chunks is fine.
  EXPECT_THAT(decode_chunks({"data: \xC3", "\xA9\n\n"}).value(),
              ::testing::ElementsAre(ev("message", "\xC3\xA9")));

  // A line over the limit fails before its end arrives.
  const std::string long_line = "data: " + std::string(kMaxEventBytes, 'x');
  SseDecoder decoder;
  EXPECT_TRUE(decoder.push(std::string_view(long_line).substr(0, kMaxEventBytes)).has_value());
  const auto over = decoder.push(std::string_view(long_line).substr(kMaxEventBytes, 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), SseFailure::kEventTooLarge);

  // The limit counts the event's lines, comments excluded, and resets at dispatch.
  EXPECT_TRUE(
      decode_chunks({"data: 12\n: " + std::string(64, 'c') + "\n\ndata: 34\n\n"}, 8).has_value());
  EXPECT_FALSE(decode_chunks({"data: 12\ndata: 3\n\n"}, 12).has_value());
  // A field that is ignored still counts, and an empty line with nothing assembled keeps the
  // count; a pending comment counts as well; the limit itself passes.
  EXPECT_FALSE(decode_chunks({"retry: 1\n\ndata: 1\n\n"}, 12).has_value());
  EXPECT_FALSE(decode_chunks({": 123456789"}, 8).has_value());
  EXPECT_TRUE(decode_chunks({"data:123"}, 8).has_value());
  EXPECT_FALSE(decode_chunks({"data:1234"}, 8).has_value());
  // Comments are lines of the stream too: they must be UTF-8.
  const auto bad_comment = decode_chunks({": \xFF\n"});
  ASSERT_FALSE(bad_comment.has_value());
  EXPECT_EQ(bad_comment.error(), SseFailure::kInvalidUtf8);
}

// Every ill-formed UTF-8 form fails the line, wherever the chunks split it; the largest
// scalar value and a character split across chunks pass.
TEST(SseDecoder, OnlyWellFormedUtf8LinesPass) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"\xED\xA0\x80", false},          // a UTF-16 surrogate
      {"\xC0\xAF", false},              // an overlong slash
      {"\xE0\x80\xAF", false},          // overlong in three bytes
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\x80", false},                  // a lone continuation byte
      {"\xF8\x88\x80\x80\x80", false},  // a five-byte form
      {"\xE2\x82", false},              // cut short by the line end
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xEF\xBB\xBF", true},           // U+FEFF inside a value
  };
  for (const auto& c : cases) {
    const std::string text = "data: a" + c.bytes + "\n\n";
    for (std::size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(::testing::PrintToString(c.bytes) + " split at " + std::to_string(at));
      const auto got =
          decode_chunks({std::string_view(text).substr(0, at), std::string_view(text).substr(at)});
      if (c.valid) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, (std::vector<SseEvent>{ev("message", "a" + c.bytes)}));
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), SseFailure::kInvalidUtf8);
      }
    }
  }
}

// Splits `text` at random points into chunks of random sizes.
std::vector<std::string_view> random_chunks(std::string_view text, std::mt19937& rng) {
  std::vector<std::string_view> chunks;
  std::size_t pos = 0;
  std::uniform_int_distribution<std::size_t> size(0, 24);
  while (pos < text.size()) {
    const std::size_t n = std::min(size(rng), text.size() - pos);
    chunks.push_back(text.substr(pos, n));
    pos += n;
  }
  return chunks;
}

TEST(SseDecoder, EverySplitOfRecordedTranscriptsGivesTheSameEvents) {
  std::mt19937 rng(20261218);
  for (const auto& [name, text] : test::transcripts()) {
    const auto whole = decode(text);
    ASSERT_FALSE(whole.empty()) << name;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      const auto two = decode_chunks({text.substr(0, at), text.substr(at)});
      ASSERT_TRUE(two.has_value()) << name << " split at " << at;
      ASSERT_EQ(*two, whole) << name << " split at " << at;
    }
    for (int round = 0; round < 200; ++round) {
      const auto chunks = random_chunks(text, rng);
      const auto got = decode_chunks(chunks);
      ASSERT_TRUE(got.has_value()) << name;
      ASSERT_EQ(*got, whole) << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace orvel::llm
