/*
 * Pins down how message text is shortened and filtered: snippet folds white space and cuts to a
 * character limit, the strip functions take out placeholders, heading marks, fillers and controls,
 * and local_part_start finds where a mail address begins. Tables of input and exact output run in
 * a loop that prints the failing input. The effect of the filters shows in snippet too, so a
 * change to one can move its results.
 */
#include <gtest/gtest.h>

#include "orvel/html/text.h"
#include "orvel/html/text_clean.h"

namespace orvel::html::text {
namespace {

TEST(SnippetTest, CutsAtWordsWithAnEllipsis) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string out;
  };
  // The limit counts characters and includes the ellipsis: 15 leaves 14, "alpha beta gam", and the
  // cut goes back to the space at 10. It does so only if the space lies past half of the kept
  // bytes: "ab cd" has it at 2 of 5 and is kept. Punctuation and spaces before the ellipsis are
  // dropped.
  const Case cases[] = {
      {"  short \n text ", 200, "short text"},
      {"alpha beta gamma delta", 15, "alpha beta\u2026"},
      {"alphabetagammadelta x", 10, "alphabeta\u2026"},
      {"one two, three four", 10, "one two\u2026"},
      {"text", 0, "\u2026"},
      {std::string(500, 'a'), kNoLimit, std::string(500, 'a')},
      {"\u200b\u00ad\u200b", 200, ""},
      {"a\u0085b\u2028c\u3000\fd", 200, "a b c d"},  // split at every White_Space
      {"ab cdefgh", 6, "ab cd\u2026"},               // a space at exactly half stays
      {"\u00e9\u00e9 \u00e9\u00e9\u00e9x", 5,
       "\u00e9\u00e9\u2026"},  // half of the bytes, not chars
      {"a, ;: b", 6, "a\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.text, c.limit), c.out) << c.text;
}

TEST(SnippetTest, PlaceholdersAndHeadingMarks) {
  struct Case {
    std::string text;
    std::string out;
  };
  // A mark is one to six "#" at a line start, two to six inside a line, and the white space after
  // it goes too. Placeholders are taken out first, so "[image: a]# Title" leaves its "#" at a line
  // start, where it goes as well.
  const Case cases[] = {
      {"Hi [image: logo.png] there [CID:abc@x] you", "Hi  there  you"},
      {"[image: " + std::string(400, 'x') + "]", "[image: " + std::string(400, 'x') + "]"},
      {"# Title\nbody", "Title\nbody"},
      {"####### seven", "####### seven"},
      {"#word stays", "#word stays"},
      {"a ## b", "a b"},
      {"a # b", "a # b"},
      {"x[image: a]y[cid: b]z[Image: c]w", "xyzw"},
      {"[image:" + std::string(400, 'x') + "[image:q]!", "[image:" + std::string(400, 'x') + "!"},
      {"\u00a0# Title", "\u00a0Title"},
      {"a\u3000## b", "a\u3000b"},
      {"a\u00a0# b", "a\u00a0# b"},
      {"no marks\nat all\n", "no marks\nat all\n"},
      {"line [image: a]\nnext [cid:b]\n", "line \nnext \n"},
      {"plain\n[image: a]# Title", "plain\nTitle"},
      // The "]" may lie 300 bytes after the "[", not 301.
      {"a[cid:" + std::string(295, 'x') + "]b", "ab"},
      {"a[cid:" + std::string(296, 'x') + "]b", "a[cid:" + std::string(296, 'x') + "]b"},
      {"######\tsix\n##\n", "six\n##\n"},
      {"# # one mark per line start", "# one mark per line start"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_preview_markup(c.text), c.out) << c.text;
}

TEST(SnippetTest, LongRunsOfMarkersWithoutANearBracket) {
  // Each marker once searched on for its "]" to the far end: runs like these took seconds.
  for (std::string_view marker : {"[image:", "[CID:"}) {
    std::string text;
    for (int i = 0; i < 200'000; ++i) text += marker;
    EXPECT_EQ(strip_preview_markup(text), text) << marker;
    // The "]" lies 306 bytes after the last "[" for the shorter marker and 308 for the longer,
    // past the window of 300, so even the last marker stays.
    text += std::string(301, 'x') + "]";
    EXPECT_EQ(strip_preview_markup(text), text) << marker;
  }
}

TEST(SnippetTest, InvisibleFillersAndControls) {
  EXPECT_EQ(
      strip_invisible("a\u00ad\u034f\u180e\u200b\u200c\u200db\u2060\u2800\u3164\ufeff\uffa0c"),
      "abc");
  // Bidi controls are no fillers; they go with the controls.
  EXPECT_EQ(strip_invisible("a\u200e\u202eb\u0001"), "a\u200e\u202eb\u0001");
  // ASCII holds none; damaged bytes stay, a filler after them still goes.
  EXPECT_EQ(strip_invisible("plain\ttext\n"), "plain\ttext\n");
  // The literals are split because a \x escape takes in all hex digits that follow, and "b" is
  // one.
  EXPECT_EQ(strip_invisible("a\xC2"
                            "b\xE2\x80\x8B\xE2\x80"),
            "a\xC2"
            "b\xE2\x80");
  // Tab, the line breaks, NEL (U+0085) and U+2028 survive as white space, while DEL and the other
  // controls here go.
  EXPECT_EQ(strip_controls("a\u200e\u202e\u2066\u061cb\u0001\u007f\u0085\u009f\t\n\v\f\r\u2028"),
            "ab\u0085\t\n\v\f\r\u2028");
}

TEST(LocalPartTest, ScansBackFromTheAtSign) {
  // The scan runs backwards: start is a byte offset, last the character accepted there, or 0 if
  // none was.
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t start;
    char32_t last;
    LocalPartStop stop;
  };
  // With a maximum of 3, "abcdef" yields "def" and kLimit. In "x <@host" the "<" ends the scan at
  // once, so start is the position of the sign itself.
  const Case cases[] = {
      {"mail ann.o'neil+x@host", 65, 5, U'a', LocalPartStop::kOther},
      {"j\u00fcrgen@host", 65, 0, U'j', LocalPartStop::kTextStart},
      {"abcdef@host", 3, 3, U'd', LocalPartStop::kLimit},
      {"x <@host", 65, 3, 0, LocalPartStop::kOther},
      {"@host", 65, 0, 0, LocalPartStop::kTextStart},
      {"\xff\xfe"
       "ab@host",
       65, 2, U'a', LocalPartStop::kOther},
  };
  for (const auto& c : cases) {
    const auto at = c.text.find('@');
    const auto got = local_part_start(c.text, at, c.max);
    EXPECT_EQ(got.start, c.start) << c.text;
    EXPECT_EQ(got.last, c.last) << c.text;
    EXPECT_EQ(got.stop, c.stop) << c.text;
  }
}

}  // namespace
}  // namespace orvel::html::text

namespace orvel::html::text {
namespace {

// The limit at the text's length and one below it, white space beyond ASCII, and a two-byte
// text cut by characters.
TEST(SnippetTest, LimitsAndWhiteSpaceAtTheEdges) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string out;
  };
  // A limit of 1 has room for the ellipsis alone. U+180E and U+FEFF are fillers, not white space,
  // and leave no space behind. The removed placeholder leaves two spaces, which fold into one.
  const Case cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\u2026"},
      {"ab", 1, "\u2026"},
      {"a\u2007b\u1680c\u00a0d\u2029e", 200, "a b c d e"},
      {"a\u180eb\ufeff", 200, "ab"},
      {"# Title [image: x] body", 200, "Title body"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u00e9\u00e9\u2026"},
      {"word, next", 7, "word\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.text, c.limit), c.out) << c.text;
}

// Heading marks after any white space, once the line start is gone, and the placeholder
// window measured from the "[" of the longer marker.
TEST(SnippetTest, HeadingMarksAndPlaceholdersAtTheEdges) {
  struct Case {
    std::string text;
    std::string out;
  };
  // White space beyond ASCII counts before a mark, but a no-break space after "#" does not
  // complete one. "[IMAGE:" has 7 bytes, so 293 more put the "]" at 300, the last distance
  // accepted.
  const Case cases[] = {
      {"  ## Title", "  Title"},
      {"\t# T", "\tT"},
      {"a\t## b", "a\tb"},
      {"a ##\tb", "a b"},
      {"a ######## b", "a ######## b"},
      {"a ##", "a ##"},
      {"x ## y ## z", "x y z"},
      {"# a # b", "a # b"},
      {"\u3000# Title", "\u3000Title"},
      {"a\u0085## b", "a\u0085b"},
      {"#\u00a0Title", "#\u00a0Title"},
      {"a[IMAGE:" + std::string(293, 'x') + "]b", "ab"},
      {"a[IMAGE:" + std::string(294, 'x') + "]b", "a[IMAGE:" + std::string(294, 'x') + "]b"},
      {"[cid:a]# T", "T"},
      {"one\n  # two\n###### three\n", "one\n  two\nthree\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_preview_markup(c.text), c.out) << c.text;
}

// The ends of the removed ranges, and local parts in other scripts.
TEST(SnippetTest, FilterRangesAndLocalPartsAtTheEdges) {
  // U+2064 and U+2069 go while U+2065 between them stays: the removed range has a gap.
  EXPECT_EQ(strip_controls("a\u2064\u2065\u2069\u200f\u2010\u202f\u061c\u0600b\u0008\u000e"),
            "a\u2065\u2010\u202f\u0600b");
  EXPECT_EQ(strip_invisible("a\u2061\u200e\u034fb"), "a\u2061\u200eb");
  // Digits of other scripts belong to a local part, a combining mark does not: the scan below
  // stops at U+0301, leaving start at 3, after one byte of "e" and two of the mark.
  const std::string arabic = "\u0663\u0664@h";
  auto got = local_part_start(arabic, arabic.find('@'), 65);
  EXPECT_EQ(got.start, 0u);
  const std::string mark = "e\u0301x@h";
  got = local_part_start(mark, mark.find('@'), 65);
  EXPECT_EQ(got.start, 3u);
  EXPECT_EQ(got.stop, LocalPartStop::kOther);
  // Four characters use up the maximum just as the scan reaches offset 0; the text start is
  // reported, not the limit.
  got = local_part_start("ab%c@h", 4, 4);
  EXPECT_EQ(got.start, 0u);
  EXPECT_EQ(got.stop, LocalPartStop::kTextStart);
}

}  // namespace
}  // namespace orvel::html::text
