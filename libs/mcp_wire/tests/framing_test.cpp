// The stdio line framing: lines cut wherever the chunks end, blank lines passed over, and
// the bound of one message enforced before the bytes pile up.
#include "orvel/mcp_wire/framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::mcp_wire {
namespace {

// What one run of the framer gave: the lines read, whether a feed was refused, and whether an
// unfinished line was left at the end.
struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
  bool partial = false;
};

// Feeds the chunks in order and drains the complete lines after each one. A refused feed does not
// stop the loop, so lines completed before the breach are still collected and later chunks meet a
// framer that has already failed.
Outcome run(const std::vector<std::string>& chunks, std::size_t max_line) {
  LineFramer framer(max_line);
  Outcome out;
  for (const auto& chunk : chunks) {
    if (!framer.feed(chunk)) {
      EXPECT_EQ(framer.feed("x").error().kind, WireErrorKind::kTooLarge);  // stays failed
      out.failed = true;
    }
    while (auto line = framer.next()) out.lines.push_back(*line);
  }
  // Asked after the last drain, so it tells of bytes with no line end, not of lines still waiting
  // to be read.
  out.partial = framer.has_partial();
  return out;
}

TEST(LineFramer, CutsLinesAcrossChunksAndEnforcesTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max_line;
    std::vector<std::string> lines;
    bool failed;
    bool partial;
  };
  // The bound leaves out the newline: with 8, eight bytes and a "\n" pass while nine bytes fail
  // even before their end arrives. In small chunks of three, the third makes nine and fails. After
  // a breach nothing more comes out, so "later" is not among the lines, and has_partial is false.
  const Case cases[] = {
      {"one line per chunk",
       {"{\"a\":1}\n", "{\"b\":2}\n"},
       64,
       {"{\"a\":1}", "{\"b\":2}"},
       false,
       false},
      {"lines split anywhere", {"ab", "c\nd", "e", "\nf"}, 64, {"abc", "de"}, false, true},
      {"several lines in one chunk", {"a\nb\nc\n"}, 64, {"a", "b", "c"}, false, false},
      {"CRLF ends and blank lines", {"a\r\n\n  \r\n\t\nb\r", "\n"}, 64, {"a", "b"}, false, false},
      {"a line of exactly the bound",
       {std::string(8, 'x') + "\n"},
       8,
       {std::string(8, 'x')},
       false,
       false},
      {"an unfinished line past the bound fails at once",
       {std::string(9, 'x')},
       8,
       {},
       true,
       false},
      {"an endless line in small chunks", {"xxx", "xxx", "xxx", "xxx"}, 8, {}, true, false},
      {"a complete line past the bound",
       {"ok\n" + std::string(9, 'x') + "\nlater\n"},
       8,
       {"ok"},
       true,
       false},
      {"the bound counts each line, not the chunk",
       {"1234567\n1234567\n1234567\n"},
       8,
       {"1234567", "1234567", "1234567"},
       false,
       false},
      {"a cut message at the end of the stream", {"a\n{\"jsonrpc\""}, 64, {"a"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.chunks, c.max_line);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.partial, c.partial);
  }
}

// Wherever the stream is cut into two chunks, the same lines come out.
TEST(LineFramer, SameLinesWhereverTheStreamIsCut) {
  // These 33 bytes are about twice the bound of 16 used below, but the longest line, "second
  // line", has 11.
  const std::string stream = "first\r\n\nsecond line\n  \nthird\nrest";
  const std::vector<std::string> want = {"first", "second line", "third"};
  // Cuts 0 and 33 make one chunk empty, and cut 6 falls between the "\r" and its "\n".
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome got = run({stream.substr(0, cut), stream.substr(cut)}, 16);
    EXPECT_EQ(got.lines, want);
    EXPECT_TRUE(got.partial);
  }
  // The same stream one byte at a time, so each line end arrives alone.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes, 16).lines, want);
}

// A long session reads many lines without the buffer keeping the ones already read.
TEST(LineFramer, ReadLinesDoNotCountAgainstTheBound) {
  // A round feeds at least 19 bytes, 14 and then 5. If lines already read still counted, the
  // second round would reach 33 and pass the bound of 32.
  LineFramer framer(32);
  for (int k = 0; k < 1000; ++k) {
    ASSERT_TRUE(framer.feed("{\"n\":" + std::to_string(k) + "}\n{\"half"));
    ASSERT_EQ(framer.next(), "{\"n\":" + std::to_string(k) + "}");
    ASSERT_TRUE(framer.feed("\":1}\n"));
    ASSERT_EQ(framer.next(), "{\"half\":1}");
    ASSERT_EQ(framer.next(), std::nullopt);
  }
  EXPECT_FALSE(framer.has_partial());
}

// Tries the default bound from both sides: a line of exactly kMaxMessageBytes is taken, and one
// byte more is refused.
TEST(LineFramer, DefaultBoundIsSixteenMebibytes) {
  LineFramer framer;
  const std::string big(kMaxMessageBytes, 'x');
  ASSERT_TRUE(framer.feed(big));
  ASSERT_TRUE(framer.feed("\n"));
  const auto line = framer.next();
  EXPECT_EQ(line.value_or("").size(), kMaxMessageBytes);
  // Fits because the first line has been read; the "y" after it is then the byte too many.
  ASSERT_TRUE(framer.feed(big));
  EXPECT_FALSE(framer.feed("y"));
}

// The newline added here is the line end that LineFramer cuts at.
TEST(FrameLine, EndsTheTextWithOneNewline) { EXPECT_EQ(frame_line("{}"), "{}\n"); }

}  // namespace
}  // namespace orvel::mcp_wire
